// The GPT scheme driver: replaces the protective MBR partition of each GPT
// disk in the layer below by that disk's GPT partitions and free ranges, and
// passes every other portion through unchanged.
#pragma once

#include <list>
#include <map>
#include <memory>

#include "core/fdisk/ver2c/gpt/gpt_partitions.h"
#include "core/fdisk/ver2c/ps_driver.h"

namespace Fdisk {

class PSGptDriver : public PSTableDriver {
 public:
  // Which disks hold the driver's GPTs, and in which sectors.
  class StoreGptContext : public PSDriver::Location {
   public:
    explicit StoreGptContext(PSGptDriver& driver) : driver_(driver) {}
    PortionMap GetStoredPortions() const override;
    std::map<ObjectId, std::list<std::uint64_t>> GetStoredSectors() const override;

   private:
    PSGptDriver& driver_;
  };

  PSGptDriver();
  ~PSGptDriver() override;

  void Accept(PSDriverVisitor& visitor) override { visitor.VisitGpt(*this); }
  Common::Error ProcessDisks(const PortionMap& raw, const PortionMap& lower) override;
  PSDriver::Location* GetLocation() override { return context_.get(); }
  Common::Error Deploy(PSDriverFactory* factory, const PortionMap& lower, const PortionMap& portions,
                       const NamedVars::Bag& params) override;
  // Lays a new, empty GPT with its protective MBR on each disk; nothing is
  // written before Commit.
  Common::Error Deploy(PSDriverFactory* factory, const DiskMap& disks, const PortionMap& portions,
                       const NamedVars::Bag& params) override;
  // Takes the GPT and the protective MBR off each disk at the next Commit.
  Common::Error Remove(PSDriverFactory* factory, const DiskMap& disks, const PortionMap& portions,
                       const NamedVars::Bag& params) override;
  // The same for every disk that a given portion of this layer lies on.
  Common::Error Remove(PSDriverFactory* factory, const PortionMap& raw, const PortionMap& portions,
                       const NamedVars::Bag& params) override;
  Common::Error SiftRefresh(const PortionMap& lower) override { return ProcessDisks(raw_, lower); }
  Common::Result CreatePortion(const NamedVars::Bag& params) override;
  Common::Error DeletePortion(const NamedVars::Bag& params) override;
  Common::Error ChangePortion(const NamedVars::Bag& params) override;
  Common::Error Commit() override;
  Common::Error Reach(ObjectId diskId) override;
  bool Unreachable(ObjectId diskId) const override { return unreachable_.count(diskId) != 0; }
  void TakeKnownTables(PSDriver& before, const std::set<ObjectId>& disks) override;

  void Clear() override;
  Gpt::GptPartitions* GetArray(ObjectId diskId);

 private:
  struct Named {
    PSPortion* portion;
    Guid unique;
    ObjectId diskId;
    std::uint64_t start, length;
    Gpt::GptPartitions* array;
  };
  Common::Error RebuildPortions();
  void RemoveFrom(const std::map<ObjectId, SimpleDisk*>& devices);
  // Puts the portions of a disk's table into `into`, reading the table first
  // when the driver holds none; partitions whose GUID is in `keepIds` keep
  // the portion id found there.
  Common::Error LoadDisk(PortionMap& into, ObjectId diskId, std::uint64_t first, std::uint64_t length,
                         const std::map<Codec::GuidBytes, ObjectId>* keepIds = nullptr);
  // Reads every table of the driver again after a failed commit.
  void ReloadDisks();
  // Makes the disk's portions anew: its GPT's when the driver holds an array
  // for it (partitions keep their ids by GUID), else the layer below's.
  void ShowDisk(ObjectId diskId);
  void RefuseIfUnreachable(ObjectId diskId, const Common::ErrorLocation& where) const override;
  PSPortion& GetPortion(const NamedVars::Bag& params);
  Named NameGptPartition(const NamedVars::Bag& params, const Common::ErrorLocation& where);
  PSPortion MakePortion(ObjectId diskId, const Gpt::GptEntry& element, std::uint32_t index);
  void Move(const NamedVars::Bag& params);
  void SetType(const NamedVars::Bag& params);
  void SetName(const NamedVars::Bag& params);
  void SetFlagPartitionAsHardwarePart(const NamedVars::Bag& params);

  std::map<ObjectId, std::unique_ptr<Gpt::GptPartitions>> arrays_;
  std::list<std::unique_ptr<PSDriver>> pending_;
  std::map<ObjectId, SimpleDisk*> windows_;
  std::unique_ptr<StoreGptContext> context_;
  PortionMap raw_;
  // Each disk's table as last read from or written to the disk.
  std::map<ObjectId, std::unique_ptr<Gpt::GptPartitions>> known_;
  // Disks whose GPT could not be read after a failure, and where to read it.
  struct Unread {
    SimpleDisk* window;
    std::uint64_t first, length;
  };
  std::map<ObjectId, Unread> unreachable_;
};

}  // namespace Fdisk
