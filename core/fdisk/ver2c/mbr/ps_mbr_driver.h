// The MBR scheme driver: one partition list per MBR disk of the layer below;
// its portions are the data partitions and free regions of those disks, and
// every other portion of the layer below passes through unchanged.
#pragma once

#include <map>
#include <memory>

#include "core/fdisk/ver2c/mbr/partitions.h"
#include "core/fdisk/ver2c/ps_driver.h"

namespace Fdisk {

class PSMbrDriver : public PSTableDriver {
 public:
  class StoreMbrLocation : public PSDriver::Location {
   public:
    explicit StoreMbrLocation(PSMbrDriver& driver) : driver_(driver) {}
    PortionMap GetStoredPortions() const override;
    std::map<ObjectId, std::list<std::uint64_t>> GetStoredSectors() const override;

   private:
    PSMbrDriver& driver_;
  };

  PSMbrDriver();
  ~PSMbrDriver() override;

  void Accept(PSDriverVisitor& visitor) override { visitor.VisitMbr(*this); }
  Common::Error ProcessDisks(const PortionMap& raw, const PortionMap& lower) override;
  PSDriver::Location* GetLocation() override { return location_.get(); }
  Common::Error Deploy(PSDriverFactory* factory, const PortionMap& lower, const PortionMap& portions,
                       const NamedVars::Bag& params) override;
  Common::Error Deploy(PSDriverFactory* factory, const DiskMap& disks, const PortionMap& portions,
                       const NamedVars::Bag& params) override;
  Common::Error Remove(PSDriverFactory* factory, const PortionMap& raw, const PortionMap& portions,
                       const NamedVars::Bag& params) override;
  Common::Error Remove(PSDriverFactory* factory, const DiskMap& disks, const PortionMap& portions,
                       const NamedVars::Bag& params) override;
  Common::Result CreatePortion(const NamedVars::Bag& params) override;
  Common::Error DeletePortion(const NamedVars::Bag& params) override;
  Common::Error ChangePortion(const NamedVars::Bag& params) override;
  Common::Error Commit() override;
  Common::Error Reach(ObjectId diskId) override;
  bool Unreachable(ObjectId diskId) const override { return unreachable_.count(diskId) != 0; }
  void TakeKnownTables(PSDriver& before, const std::set<ObjectId>& disks) override;
  Common::Error SiftRefresh(const PortionMap& lower) override { return ProcessDisks(lower, lower); }
  // Puts an empty MBR list on a device; a disk that has a list keeps it.
  void AddEmptyList(ObjectId diskId, SimpleDisk* device);

  // Creates a partition on a disk; returns the new portion's id.
  ObjectId CreatePortion(ObjectId diskId, std::uint64_t start, std::uint64_t size, std::uint32_t type, bool primary,
                         bool beginAligned, bool endAligned);
  void Clear() override;
  // The list of a disk; null when the driver holds none.
  Mbr::Partitions* GetList(ObjectId diskId);

 private:
  void SyncPortions();
  std::unique_ptr<MbrLocation> MakeLocation(ObjectId diskId, const Mbr::Partitions& list,
                                            const Mbr::PartitionInfo& r, bool limitLength) const;
  PSPortion& OwnPortion(const NamedVars::Bag& params, const Common::ErrorLocation& where);
  // Reads a disk's list again after a failed write.
  void ReloadDisk(ObjectId diskId, SimpleDisk* device);
  // The disk's portions from `list`, which becomes its list and what the
  // driver knows of it; without one the disk passes through this layer.
  void Show(ObjectId diskId, std::unique_ptr<Mbr::Partitions> list);
  // A copy of the list last read from or written to the disk, over `device`.
  std::unique_ptr<Mbr::Partitions> LastKnown(ObjectId diskId, SimpleDisk* device) const;
  void RefuseIfUnreachable(ObjectId diskId, const Common::ErrorLocation& where) const override;

  std::map<ObjectId, std::map<std::uint64_t, ObjectId>> starts_;
  std::map<ObjectId, std::unique_ptr<Mbr::Partitions>> lists_;
  // Lists whose table was taken off the disk; the next Commit writes their
  // cleared sector 0 and drops them.
  std::list<std::pair<ObjectId, std::unique_ptr<Mbr::Partitions>>> cleared_;
  // Each disk's list as last read from or written to the disk.
  std::map<ObjectId, std::unique_ptr<Mbr::Partitions>> known_;
  // Disks whose tables could not be read after a failure, with the device
  // to read them from again.
  std::map<ObjectId, SimpleDisk*> unreachable_;
  std::unique_ptr<StoreMbrLocation> location_;
};

}  // namespace Fdisk
