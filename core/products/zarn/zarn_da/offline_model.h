// The offline model: a snapshot of an OS-side disk model taken before a
// commit, which keeps answering with the layout as it was while the live
// model already shows the new one. The boot restore takes one before the
// queued operations run and finds, by identifier, what a changed disk or
// partition was before.
//
// Every value is copied when the snapshot is taken, except the MBR signature
// of a disk of a non-local computer, which is asked of the kept source disk
// at each call. The snapshot answers identity, position, names and
// file-system facts; it does no sector I/O, mounts nothing and resolves no
// text identifier (those answer 0x600000 "Unsupported").
//
// Ownership: one workspace holder owns every holder record of the snapshot
// (computers own their disks, disks their partitions). Holders refer upwards
// by plain pointers, and every model object handed out keeps the workspace
// holder alive together with a plain pointer to its own holder, so the
// snapshot is freed with the last object made from it and no reference cycle
// keeps it.
#pragma once

#include <memory>
#include <vector>

#include "core/include/zarn/disk_model.h"

namespace zarn {

struct offline_workspace_holder;
struct offline_computer_holder;
struct offline_disk_holder;

struct offline_volume_location_holder {
  const offline_computer_holder* computer = nullptr;  // of the partition's disk
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  std::shared_ptr<disk_identifier> disk;  // the disk the extent lies on; empty when it had none
};

struct offline_partition_holder {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  std::uint32_t numbers[3] = {};  // GetNumber under schemes 0, 1 and 2
  // The place in the partition table: a firmware boot entry names an MBR
  // partition by it, so the entries of the layout before are found by it.
  std::uint64_t index = 0;
  std::shared_ptr<partition_identifier> identifier;
  Guid partitionGuid{};
  Guid auxGuid{};
  Guid typeGuid{};
  std::u16string deviceName;
  std::u16string alternativeName;
  std::string fsSerial;
  std::u16string label;
  const offline_disk_holder* disk = nullptr;
  std::uint32_t volumeSectorSize = 0;
  bool partOfComposite = false;
  std::uint32_t kind = 0;
  std::vector<offline_volume_location_holder> locations;
  std::uint32_t fsOptions = 0;
  Guid apfsGroupGuid{};
};

struct offline_disk_holder {
  std::uint64_t size = 0;
  std::uint32_t number = 0;
  std::uint32_t biosNumber = 0;
  std::uint32_t ntSignature = 0;  // copied only on the local computer
  std::uint32_t sectorSize = 0;
  std::shared_ptr<disk_identifier> identifier;
  std::shared_ptr<pit_identifier> pit;
  const offline_computer_holder* computer = nullptr;
  std::vector<std::unique_ptr<offline_partition_holder>> partitions;
  std::shared_ptr<disk_info> source;  // kept only on a non-local computer
  Guid gptGuid{};
  std::uint32_t partitionStyle = 0;
  std::uint8_t unsupported = 0;
  std::uint8_t ldmUnderlayer = 0;
  std::string groupName;
  Guid compositeDiskGuid{};
};

struct offline_computer_holder {
  bool local = false;
  bool archive = false;
  bool emulated = false;
  bool uefi = false;
  Common::Error firmwareError;
  std::uint32_t firmwareType = 0;
  std::shared_ptr<computer_identifier> identifier;
  const offline_workspace_holder* workspace = nullptr;
  std::vector<std::unique_ptr<offline_disk_holder>> disks;
};

struct offline_workspace_holder {
  std::vector<std::unique_ptr<offline_computer_holder>> computers;
};

// The snapshot of the computers of `source` that the identifiers accept; on
// an archive computer, with a non-empty point-in-time list, only the disks
// of those points in time. Errors of the source model are not caught.
std::shared_ptr<computers_workspace> CreateOfflineWorkspace(
    const std::shared_ptr<computers_workspace>& source,
    const std::vector<std::shared_ptr<computer_identifier>>& computers,
    const std::vector<std::shared_ptr<pit_identifier>>& pits);

}  // namespace zarn
