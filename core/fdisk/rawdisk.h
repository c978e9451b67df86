// Disks without a partition table of a known scheme: a raw disk (a file
// system written straight onto the disk) is one pseudo-table with one
// partition covering the whole disk; any disk no stage claims gets the
// unsupported marker, with a code that names a foreign disk label.
#pragma once

#include <cstdint>
#include <memory>

#include "core/fdisk/holder.h"
#include "core/fdisk/walker.h"

// Scheme codes of foreign disk labels.
enum ForeignLabelCode : std::uint32_t {
  kSchemeIbmLabel = 0x1005,
  kSchemeAppleMap = 0x1006,
  kSchemeSunLabel = 0x1007,
};

class RawBaseHolder : public virtual holder {
 public:
  void RefreshAlignmentState() override;
};

class RawPartitionHolder;

class RawMetaHolder : public RawBaseHolder, public BaseMetaHolder {
 public:
  explicit RawMetaHolder(stddisk* disk);
  ~RawMetaHolder() override;
  RawPartitionHolder* Partition() const { return partition_; }
  void SetPartition(RawPartitionHolder* partition) { partition_ = partition; }
  holder* CreatePartition(std::uint64_t firstSector, std::uint64_t relativeStart, std::uint64_t count,
                          HolderInfoRecord& record, bool notify) override;
  // Erases the raw disk's file system through the engine's wipe hook.
  Common::Error WipeTable(std::uint32_t* oldSignature) override;
  holder* CopyToDisk(stddisk* target, PartitionTableRecord* targetRecord, holder* targetParent) override;

 private:
  RawPartitionHolder* partition_ = nullptr;  // owned
};

class RawPartitionHolder : public RawBaseHolder, public BasePartitionHolder {
 public:
  RawPartitionHolder(stddisk* disk, holder* meta, std::uint32_t id);
  bool IsPrimary() const override { return true; }
  bool DeletePartition(std::uint32_t flags, HolderInfoRecord* out) override;
  void SetPlaceholder(bool on) override;
  // A copy under the target's raw meta holder, when that has no partition yet.
  holder* CopyToDisk(stddisk* target, PartitionTableRecord* targetRecord, holder* targetParent) override;
};

class UnsupHolder : public BaseMetaHolder {
 public:
  explicit UnsupHolder(stddisk* disk);
  holder* CopyToDisk(stddisk* target, PartitionTableRecord* targetRecord, holder* targetParent) override;
};

std::unique_ptr<BaseHolderIterator> MakeRawHolderIterator(HolderWalker& walker);
std::unique_ptr<BaseHolderIterator> MakeUnsupHolderIterator(HolderWalker& walker);

// A raw layout (pseudo-table without a partition) or the unsupported marker
// in the disk's current record.
Common::Error ClearToRaw(stddisk* disk);
Common::Error ClearToUnsupported(stddisk* disk);
