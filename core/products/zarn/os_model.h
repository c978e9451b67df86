// The OS-side disk model as far as the boot-restore step and the BitLocker
// probe use it: identifiers of computers, archive pits and partitions, and a
// workspace over the live disk model (the façade) with its partitions, their
// volume extents and the disks they lie on. A workspace is a view of the
// moment it is made; it reads, never writes.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/common/error.h"
#include "processor/bitlocker.h"

namespace zarn {

class da1_computer_identifier {
 public:
  explicit da1_computer_identifier(std::uint64_t computer) : computer_(computer) {}
  std::uint64_t ComputerId() const { return computer_; }

 private:
  std::uint64_t computer_;
};

class da1_pit_identifier {
 public:
  da1_pit_identifier(std::uint64_t computer, std::uint64_t pit) : computer_(computer), pit_(pit) {}
  std::uint64_t ComputerId() const { return computer_; }
  std::uint64_t Pit() const { return pit_; }

 private:
  std::uint64_t computer_;
  std::uint64_t pit_;
};

class da1_partition_identifier {
 public:
  explicit da1_partition_identifier(std::uint64_t partition) : partition_(partition) {}
  std::uint64_t PartitionId() const { return partition_; }

 private:
  std::uint64_t partition_;
};

// Identifiers of objects of the live model; all ids are the façade's.
class da1_object_creator {
 public:
  static std::shared_ptr<da1_computer_identifier> CreateComputerIdentifier(std::uint64_t computer);
  static std::shared_ptr<da1_pit_identifier> CreatePitIdentifier(std::uint64_t computer, std::uint64_t pit);
  static std::shared_ptr<da1_partition_identifier> CreatePartitionIdentifier(std::uint64_t partition);
};

// Sector operations of disk_info::IoOp.
inline constexpr std::uint32_t kDiskRead = 2;

// A disk of the model, found again by its façade disk number at each read.
class disk_info : public Processor::OsDisk {
 public:
  disk_info(std::uint64_t diskNumber, std::uint32_t sectorSize) : number_(diskNumber), sectorSize_(sectorSize) {}
  std::uint32_t GetSectorSize() override { return sectorSize_; }
  std::uint64_t Number() const { return number_; }
  // Operation kDiskRead reads `count` sectors; any other operation is
  // refused: the workspace never writes.
  void IoOp(Common::Error& error, std::uint32_t operation, std::uint64_t first, void* buffer, std::uint32_t count,
            std::uint32_t flags);
  Common::Error Read(std::uint64_t first, std::span<std::uint8_t> buffer) override;

 private:
  std::uint64_t number_;
  std::uint32_t sectorSize_;
};

class volume_location : public Processor::OsVolumeExtent {
 public:
  volume_location(std::shared_ptr<disk_info> disk, std::uint64_t start) : disk_(std::move(disk)), start_(start) {}
  std::shared_ptr<Processor::OsDisk> GetDisk() override { return disk_; }
  std::uint64_t GetStart() override { return start_; }

 private:
  std::shared_ptr<disk_info> disk_;
  std::uint64_t start_;
};

class partition_info : public Processor::OsPartition {
 public:
  partition_info(std::uint64_t id, std::int32_t kind, std::vector<std::shared_ptr<Processor::OsVolumeExtent>> extents)
      : id_(id), kind_(kind), extents_(std::move(extents)) {}
  std::uint64_t Id() const { return id_; }
  // The file-system kind (the façade's "fs").
  std::int32_t GetKind() override { return kind_; }
  std::vector<std::shared_ptr<Processor::OsVolumeExtent>> GetVolumeLocations() override { return extents_; }

 private:
  std::uint64_t id_;
  std::int32_t kind_;
  std::vector<std::shared_ptr<Processor::OsVolumeExtent>> extents_;
};

// The computers of the live model as the façade shows them when the
// workspace is made.
class computers_workspace {
 public:
  // The partition with the façade id, or null. The façade's selection is
  // given back afterwards.
  std::shared_ptr<partition_info> FindPartition(std::uint64_t facadeId);
};

std::shared_ptr<computers_workspace> CreateDa1ComputersWorkspace();

}  // namespace zarn
