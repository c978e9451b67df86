// The bottom scheme layer: one portion per disk, covering the whole disk.
#pragma once

#include <cstdint>

#include "core/fdisk/ver2c/ps_driver.h"

namespace Fdisk {

// Where a raw portion lies: a whole disk, with the scheme signature found in
// its first sector when the location was made.
class RawLocation : public PSPortion::Location {
 public:
  enum SchemeKind : std::int32_t {
    kNone = 0,
    kMbrType42 = 1,  // boot signature and an entry of type 0x42
    kMbrType44 = 2,
    kMbrType54 = 3,
    kMbrType55 = 4,
    kMbrTypeEE = 5,  // protective MBR of a GPT disk
    kER = 6,         // no boot signature, sector starts with "ER"
  };

  // Reads sector 0 of the device; a failed read is thrown as Common::Error.
  RawLocation(ObjectId diskId, SimpleDisk* device);
  // The kind known from a read before, without reading.
  RawLocation(ObjectId diskId, SimpleDisk* device, std::int32_t kind) : diskId_(diskId), device_(device), kind_(kind) {}
  RawLocation(const RawLocation&) = default;

  void Accept(LocationVisitor& v) override { v.VisitRaw(*this); }
  std::unique_ptr<Location> Clone() const override { return std::make_unique<RawLocation>(*this); }
  SimpleDisk* GetSimpleDisk() override { return device_; }

  ObjectId GetDiskId() const { return diskId_; }
  std::int32_t GetSchemeKind() const { return kind_; }

  // The signature of a first sector of at least 512 bytes.
  static std::int32_t ProbeKind(const std::uint8_t* sector);

 private:
  ObjectId diskId_;
  SimpleDisk* device_;
  std::int32_t kind_ = kNone;
};

// Tells on which disk a raw portion lies; other kinds leave it not found.
class GetRawLocationVisitor : public LocationVisitor {
 public:
  void VisitRaw(RawLocation& location) override {
    found = true;
    diskId = location.GetDiskId();
  }
  bool found = false;
  ObjectId diskId = 0;
};

// The raw portions of a layer by the id of their disk (the first one of a
// disk wins); portions of other kinds are left out.
std::map<ObjectId, const PSPortion*> RawPortionsByDisk(const PortionMap& layer);

class PSRawDriver : public PSDriver {
 public:
  void Accept(PSDriverVisitor& visitor) override { visitor.VisitRaw(*this); }
  Common::Error ProcessDisks(const DiskMap& disks, const PortionMap& lower) override;
  using PSDriver::ProcessDisks;
  PortionMap& GetPortions() override { return portions_; }
  // The raw layer edits nothing.
  Common::Result CreatePortion(const NamedVars::Bag& params) override;
  Common::Error DeletePortion(const NamedVars::Bag& params) override;
  Common::Error ChangePortion(const NamedVars::Bag& params) override;
  Common::Error Commit() override;
  void TakeKnownTables(PSDriver& before, const std::set<ObjectId>& disks) override;
  // The disks whose first sector could not be read by the last
  // ProcessDisks. One whose kind was known from the refresh before keeps a
  // portion of that kind; the others have none.
  const std::set<ObjectId>& Unread() const { return unread_; }

 private:
  PortionMap portions_;
  std::map<ObjectId, std::int32_t> known_;  // each disk's kind as last read
  std::set<ObjectId> unread_;
};

}  // namespace Fdisk
