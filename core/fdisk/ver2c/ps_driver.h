// Partition-scheme drivers and the per-computer factory that makes and keeps
// them. A driver reads its scheme's structures from the layer below, presents
// them as portions, and creates, changes, deletes and writes partitions.
#pragma once

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>

#include "core/fdisk/ver2c/disk.h"
#include "core/fdisk/ver2c/engine_object.h"
#include "core/fdisk/ver2c/ps_portion.h"

namespace Fdisk {

class PSDriverFactory;
class PSRawDriver;
class PSMbrDriver;
class PSGptDriver;
class PSLdmDriver;

using DiskMap = std::map<ObjectId, Disk*>;

// Whether a failed read of a partition table failed because its sectors
// could not be read, rather than because they hold no table: a disk that
// cannot be read still has the tables it had.
bool IsUnreadable(const Common::Error& e);
// 0x100410 "The drive is not reachable.", with the read failure behind it.
Common::Error NotReachable(const Common::ErrorLocation& where, const Common::Error& cause);

class PSDriverVisitor {
 public:
  virtual ~PSDriverVisitor() = default;
  virtual void VisitOther() {}
  virtual void VisitMbr(PSMbrDriver&) {}
  virtual void VisitLdm(PSLdmDriver&) {}
  virtual void VisitGpt(PSGptDriver&) {}
  virtual void VisitRaw(PSRawDriver&) {}
};

class PSDriver : public IdObject, public PropertyObject {
 public:
  // Which lower portions (whole disks) hold the driver's structures, and in
  // which sectors.
  class Location {
   public:
    virtual ~Location() = default;
    virtual PortionMap GetStoredPortions() const = 0;
    virtual std::map<ObjectId, std::list<std::uint64_t>> GetStoredSectors() const = 0;
  };

  PSDriver() = default;
  ~PSDriver() override = default;

  virtual std::unique_ptr<PSDriver> Clone() const;
  virtual void Accept(PSDriverVisitor& visitor) = 0;
  // Builds the driver's portions from the computer's disks (bottom driver).
  virtual Common::Error ProcessDisks(const DiskMap& disks, const PortionMap& lower);
  // Builds the driver's portions from the raw layer and the layer below.
  virtual Common::Error ProcessDisks(const PortionMap& raw, const PortionMap& lower);
  virtual PortionMap& GetPortions() = 0;
  virtual Location* GetLocation() { return nullptr; }
  Common::Error ProcessDisksDefault(const PortionMap& raw, const PortionMap& lower) {
    return ProcessDisks(raw, lower);
  }
  virtual Common::Error SiftRefresh(const PortionMap& lower);
  // Lay the driver's empty structures on whole disks.
  virtual Common::Error Deploy(PSDriverFactory* factory, const PortionMap& lower, const PortionMap& portions,
                               const NamedVars::Bag& params);
  virtual Common::Error Deploy(PSDriverFactory* factory, const DiskMap& disks, const PortionMap& portions,
                               const NamedVars::Bag& params);
  // Take the driver's structures off whole disks.
  virtual Common::Error Remove(PSDriverFactory* factory, const PortionMap& raw, const PortionMap& portions,
                               const NamedVars::Bag& params);
  virtual Common::Error Remove(PSDriverFactory* factory, const DiskMap& disks, const PortionMap& portions,
                               const NamedVars::Bag& params);
  virtual Common::Result CreatePortion(const NamedVars::Bag& params) = 0;
  virtual Common::Error DeletePortion(const NamedVars::Bag& params) = 0;
  virtual Common::Error ChangePortion(const NamedVars::Bag& params) = 0;
  // Writes the driver's pending changes to the disks.
  virtual Common::Error Commit() = 0;
  // A disk whose tables the driver could not read after a failure keeps the
  // tables the driver last read or wrote, and the driver refuses its edits
  // until it can read them again. Reach reads such a disk again (and
  // rebuilds the driver's portions of it); while the disk still cannot be
  // read it fails with 0x100410 "The drive is not reachable." A disk the
  // driver can read answers success without a read.
  virtual Common::Error Reach(ObjectId) { return Common::Error(); }
  // Whether the driver holds the disk as one it could not read after a failure.
  virtual bool Unreachable(ObjectId) const { return false; }
  // Takes over what the driver of the same kind that `before` is (the one
  // of the refresh before) last read or wrote of the tables of `disks`: a
  // disk that this driver cannot read then keeps those tables instead of
  // showing none. Drivers of other kinds are passed over.
  virtual void TakeKnownTables(PSDriver& before, const std::set<ObjectId>& disks) { (void)before, (void)disks; }
  virtual bool IsDeferred() const { return false; }
  virtual DiskMap& GetDisks() { return disks_; }

 private:
  DiskMap disks_;
};

// The base of the scheme drivers that keep a partition table per disk (MBR,
// GPT). Each reads the tables of the disks of the layer below that hold its
// scheme, shows their partitions and free ranges as its portions and passes
// every other portion through; it lays and takes off its structures, creates,
// deletes and changes partitions, and writes its changes at Commit. A disk
// whose tables it could not read after a failure is refused edits until
// Reach reads it again.
class PSTableDriver : public PSDriver {
 public:
  using PSDriver::Deploy;
  using PSDriver::ProcessDisks;
  using PSDriver::Remove;

  Common::Error ProcessDisks(const PortionMap& raw, const PortionMap& lower) override = 0;
  PortionMap& GetPortions() final { return portions_; }
  Common::Error Deploy(PSDriverFactory* factory, const PortionMap& lower, const PortionMap& portions,
                       const NamedVars::Bag& params) override = 0;
  Common::Error Deploy(PSDriverFactory* factory, const DiskMap& disks, const PortionMap& portions,
                       const NamedVars::Bag& params) override = 0;
  Common::Error Remove(PSDriverFactory* factory, const PortionMap& raw, const PortionMap& portions,
                       const NamedVars::Bag& params) override = 0;
  Common::Error Remove(PSDriverFactory* factory, const DiskMap& disks, const PortionMap& portions,
                       const NamedVars::Bag& params) override = 0;
  Common::Result CreatePortion(const NamedVars::Bag& params) override = 0;
  Common::Error DeletePortion(const NamedVars::Bag& params) override = 0;
  Common::Error ChangePortion(const NamedVars::Bag& params) override = 0;
  Common::Error Commit() override = 0;
  Common::Error Reach(ObjectId diskId) override = 0;
  bool Unreachable(ObjectId diskId) const override = 0;
  // Forgets every table and portion the driver holds.
  virtual void Clear() = 0;

 protected:
  // Throws the driver's error 0x100410 "The drive is not reachable." for an
  // edit on a disk that Unreachable names.
  virtual void RefuseIfUnreachable(ObjectId diskId, const Common::ErrorLocation& where) const = 0;

  PortionMap portions_;  // the driver's portions
  PortionMap lower_;     // the portions of the layer below, as last given
};

class PSDriverFactory {
 public:
  using DriverMaker = std::function<std::unique_ptr<PSDriver>()>;

  PSDriverFactory(ObjectId stageId, ObjectId computerId);
  virtual ~PSDriverFactory();
  PSDriverFactory(const PSDriverFactory&) = delete;
  PSDriverFactory& operator=(const PSDriverFactory&) = delete;

  // Deletes every driver and makes a new raw driver. The drivers of before
  // are kept until CreateDrivers has handed the tables they knew of the
  // disks KeepKnownTables named to the new ones.
  void Reset();
  // The disks whose tables the next Reset and CreateDrivers carry over from
  // the drivers of before to the new ones (the disks of a refresh that are
  // the disks of the refresh before).
  void KeepKnownTables(std::set<ObjectId> disks) { keep_ = std::move(disks); }
  // The raw driver when the id is its id, else the upper driver; throws
  // 0x101C0A "Object 'Driver' cannot be found." when it holds neither.
  PSDriver& GetDriver(ObjectId id);
  // Makes one MBR, one GPT and one dynamic-disk driver, in this order.
  std::list<PSDriver*> CreateDrivers();
  // Deletes the drivers whose storage record lists no portion.
  void DropEmptyDrivers();

  PSRawDriver& GetRawDriver() { return *raw_; }
  const std::map<ObjectId, std::unique_ptr<PSDriver>>& GetDrivers() const { return drivers_; }
  ObjectId GetStageId() const { return stageId_; }
  ObjectId GetComputerId() const { return computerId_; }

  // The makers of the three upper kinds. Until the dynamic-disk code installs
  // its driver, the third slot holds a driver that passes the layer below up
  // unchanged.
  static void SetMaker(int slot, DriverMaker maker);
  static DriverMaker GetMaker(int slot);
  static constexpr int kMbrSlot = 0;
  static constexpr int kGptSlot = 1;
  static constexpr int kLdmSlot = 2;

 private:
  std::map<ObjectId, std::unique_ptr<PSDriver>> drivers_;
  std::unique_ptr<PSRawDriver> raw_;
  std::map<ObjectId, std::unique_ptr<PSDriver>> retired_;  // the drivers of before, until CreateDrivers
  std::set<ObjectId> keep_;
  ObjectId stageId_;
  ObjectId computerId_;
};

// The dynamic-disk slot until the dynamic-disk driver exists: its layer is a
// copy of the layer below, it holds no structures of its own and edits nothing.
class PSPassThroughDriver : public PSDriver {
 public:
  void Accept(PSDriverVisitor& visitor) override { visitor.VisitOther(); }
  Common::Error ProcessDisks(const PortionMap& raw, const PortionMap& lower) override;
  using PSDriver::ProcessDisks;
  Common::Error SiftRefresh(const PortionMap& lower) override { return ProcessDisks(lower, lower); }
  PortionMap& GetPortions() override { return portions_; }
  Common::Result CreatePortion(const NamedVars::Bag& params) override;
  Common::Error DeletePortion(const NamedVars::Bag& params) override;
  Common::Error ChangePortion(const NamedVars::Bag& params) override;
  Common::Error Commit() override { return Common::Error(); }

 private:
  PortionMap portions_;
};

}  // namespace Fdisk
