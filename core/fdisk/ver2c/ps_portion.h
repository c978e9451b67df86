// Portions: the pieces of the disks as one scheme layer sees them, each with a
// location (the scheme's record of where it lies) and a window (the sector
// device through which its sectors are reached).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/fdisk/ver2c/contiguous_portion_disk.h"
#include "core/fdisk/ver2c/engine_object.h"
#include "core/include/fdisk/ver2c/guid.h"
#include "core/include/fdisk/ver2c/simple_disk_restricted.h"

namespace Fdisk {

class MbrLocation;
class GptLocation;
class LdmLocation;
class RawLocation;

// Dispatch on location kinds; every visit does nothing unless overridden.
class LocationVisitor {
 public:
  virtual ~LocationVisitor() = default;
  virtual void VisitMbr(MbrLocation&) {}
  virtual void VisitGpt(GptLocation&) {}
  virtual void VisitLdm(LdmLocation&) {}
  virtual void VisitOther() {}
  virtual void VisitRaw(RawLocation&) {}
};

class PSPortion : public IdObject {
 public:
  class Location {
   public:
    virtual ~Location() = default;
    virtual void Accept(LocationVisitor& visitor) = 0;
    virtual std::unique_ptr<Location> Clone() const = 0;
    // The device through which the portion's sectors are reached; not owned
    // by the caller.
    virtual SimpleDisk* GetSimpleDisk() = 0;
    virtual bool HasVolumeFlag21() const { return false; }
    virtual bool HasVolumeFlag22() const { return false; }
  };

  // Takes ownership of the location and makes a window of `mode` over it.
  PSPortion(ObjectId driverId, std::unique_ptr<Location> location, bool isFree, std::int32_t mode);
  // A copy keeps the id and owns a clone of the location and a new window.
  PSPortion(const PSPortion& other);
  PSPortion& operator=(const PSPortion& other);
  // A default portion has no scheme: it always fails with 0x100401, so a
  // layer map cannot make up an entry for a missing key.
  PSPortion();
  ~PSPortion() override;

  ObjectId GetDriverId() const { return driverId_; }
  bool IsFree() const { return isFree_; }
  Location& GetLocation() const { return *location_; }
  SimpleDiskRestricted& GetWindow() const { return *window_; }

 private:
  ObjectId driverId_ = 0;
  bool isFree_ = true;
  std::unique_ptr<Location> location_;
  std::unique_ptr<SimpleDiskRestricted> window_;
};

// A layer: portions by id, held by value.
using PortionMap = std::map<ObjectId, PSPortion>;

// Shared device of a location: every copy of the location reaches it; the last
// copy deletes it. The counts are atomic.
template <typename T>
using SharedPointer = std::shared_ptr<T>;

class DummyLocation : public PSPortion::Location {
 public:
  void Accept(LocationVisitor&) override;
  std::unique_ptr<Location> Clone() const override { return std::make_unique<DummyLocation>(); }
  SimpleDisk* GetSimpleDisk() override;
};

class MbrLocation : public PSPortion::Location {
 public:
  MbrLocation(ObjectId diskId, std::uint64_t start, std::uint64_t length, std::uint64_t entryLength,
              std::uint64_t relativeStart, std::int32_t type, SimpleDisk* below, std::int32_t isLogical,
              bool isActive, const std::int32_t* numbers);
  MbrLocation(const MbrLocation&) = default;

  void Accept(LocationVisitor& v) override { v.VisitMbr(*this); }
  std::unique_ptr<Location> Clone() const override { return std::make_unique<MbrLocation>(*this); }
  SimpleDisk* GetSimpleDisk() override { return disk_.get(); }

  ObjectId GetDiskId() const { return diskId_; }
  std::uint64_t GetStart() const { return start_; }
  void SetStart(std::uint64_t v) { start_ = v; }
  std::uint64_t GetLength() const { return length_; }
  std::uint64_t GetEntryLength() const { return entryLength_; }
  // Sets both lengths. The window keeps the extent it was made with.
  void SetLength(std::uint64_t v) { length_ = entryLength_ = v; }
  std::uint64_t GetRelativeStart() const { return relativeStart_; }
  std::int32_t GetType() const { return type_; }
  void SetType(std::int32_t v) { type_ = v; }
  bool IsLogical() const { return isLogical_ != 0; }
  bool IsActive() const { return isActive_; }
  std::int32_t GetNumber(int i) const { return numbers_[i]; }
  const SharedPointer<ContiguousDisk>& GetDisk() const { return disk_; }

 private:
  ObjectId diskId_;
  std::uint64_t start_;
  std::uint64_t length_;
  std::uint64_t entryLength_;
  std::uint64_t relativeStart_;
  std::int32_t type_;
  SharedPointer<ContiguousDisk> disk_;
  std::int32_t isLogical_;
  bool isActive_;
  std::int32_t numbers_[3] = {0, 0, 0};
};

class GptLocation : public PSPortion::Location {
 public:
  GptLocation(ObjectId diskId, std::uint64_t start, std::uint64_t size, std::uint32_t index, const Guid& guid,
              const Guid& typeGuid, SimpleDisk* below);
  GptLocation(const GptLocation&) = default;

  void Accept(LocationVisitor& v) override { v.VisitGpt(*this); }
  std::unique_ptr<Location> Clone() const override { return std::make_unique<GptLocation>(*this); }
  SimpleDisk* GetSimpleDisk() override { return disk_.get(); }

  ObjectId GetDiskId() const { return diskId_; }
  std::uint64_t GetStart() const { return start_; }
  void SetStart(std::uint64_t v) { start_ = v; }
  std::uint64_t GetSize() const { return size_; }
  void SetSize(std::uint64_t v) { size_ = v; }
  std::uint32_t GetIndex() const { return index_; }
  Guid GetGuid() const { return guid_; }
  Guid GetTypeGuid() const { return typeGuid_; }
  const SharedPointer<ContiguousDisk>& GetDisk() const { return disk_; }

 private:
  ObjectId diskId_;
  std::uint64_t start_;
  std::uint64_t size_;
  std::uint32_t index_;
  Guid guid_;
  Guid typeGuid_;
  SharedPointer<ContiguousDisk> disk_;
};

// One piece of a dynamic volume on a member disk. For a volume's pieces the
// dynamic-disk layer also records where the piece sits in the volume: the
// rank of its plex among the volume's plexes, its column, its offset inside
// the column and whether it serves I/O.
struct LdmExtent {
  ObjectId diskId = 0;
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  std::uint32_t plex = 0;
  std::uint32_t column = 0;
  std::uint64_t volOffset = 0;
  bool present = true;
};

class LdmLocation : public PSPortion::Location {
 public:
  // Takes ownership of the volume device.
  LdmLocation(std::map<std::uint32_t, LdmExtent> extents, std::unique_ptr<SimpleDisk> volumeDisk, bool flag21,
              bool flag22);
  LdmLocation(const LdmLocation&) = default;

  void Accept(LocationVisitor& v) override { v.VisitLdm(*this); }
  std::unique_ptr<Location> Clone() const override { return std::make_unique<LdmLocation>(*this); }
  SimpleDisk* GetSimpleDisk() override { return disk_.get(); }
  bool HasVolumeFlag21() const override { return flag21_; }
  bool HasVolumeFlag22() const override { return flag22_; }

  void SetVolumeGuid(const Guid& g) { volumeGuid_ = g; }
  void SetGroupGuid(const Guid& g) { groupGuid_ = g; }
  void SetLdmSector(std::uint64_t v) { ldmSector_ = v; }
  void SetVolumeType(std::int32_t v) { volumeType_ = v; }
  void SetVolumeState(std::int32_t v) { volumeState_ = v; }
  void SetVolumeLength(std::uint64_t v) { volumeLength_ = v; }
  void SetStripeSize(std::uint64_t v) { stripeSize_ = v; }
  void SetName(const std::string& v) { name_ = v; }
  void SetAttachment(void* p) { attachment_ = p; }

  const std::map<std::uint32_t, LdmExtent>& GetExtents() const { return extents_; }
  Guid GetVolumeGuid() const { return volumeGuid_; }
  Guid GetGroupGuid() const { return groupGuid_; }
  std::uint64_t GetLdmSector() const { return ldmSector_; }
  std::int32_t GetVolumeType() const { return volumeType_; }
  std::int32_t GetVolumeState() const { return volumeState_; }
  std::uint64_t GetVolumeLength() const { return volumeLength_; }
  std::uint64_t GetStripeSize() const { return stripeSize_; }
  const std::string& GetName() const { return name_; }
  void* GetAttachment() const { return attachment_; }

 private:
  std::map<std::uint32_t, LdmExtent> extents_;
  Guid volumeGuid_;
  Guid groupGuid_;
  std::uint64_t ldmSector_ = 0;
  std::int32_t volumeType_ = 0;
  std::int32_t volumeState_ = 0;
  std::uint64_t volumeLength_ = 0;
  std::uint64_t stripeSize_ = 0;
  SharedPointer<SimpleDisk> disk_;
  void* attachment_ = nullptr;
  std::string name_;
  bool flag21_;
  bool flag22_;
};

}  // namespace Fdisk
