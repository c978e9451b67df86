// Installed boot code and its configuration name partitions as they were
// before the operation: by BIOS drive and partition number, device name,
// label, file-system UUID, partition GUID, disk GUID or disk sector. The
// finder keeps the pairs of the disk map and the partition map (current and
// former objects) and answers such names in the former layout, translated
// into the current one; the mapped layout is the GRUB layout built on it for
// one disk of the current layout. The finder also tells the loader search
// which disks and partitions to leave out.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/include/zarn/disk_model.h"
#include "core/products/zarn/cfg_os/grub_supp/grub_internal.h"
#include "core/products/zarn/cfg_os/other_systems.h"
#include "core/restore_aw/bootability/partitions_dispatcher.h"

namespace RestoreAnywhere {

// (current, former) pairs in the order the current computer lists its disks
// and partitions.
using DiskMap = zarn::DiskMap;
using PartitionMap = zarn::PartitionMap;

// A question is matched against A by identifier (fetched once) and answered
// with B.
template <typename T, typename Id>
struct MappedObjectRecord {
  std::shared_ptr<T> a;
  std::shared_ptr<Id> aId;
  bool fetched = false;
  std::shared_ptr<T> b;

  bool Matches(const std::shared_ptr<Id>& id) {
    if (!fetched) {
      aId = a ? a->GetIdentifier() : nullptr;
      fetched = true;
    }
    return zarn::IdentifierAccepts(aId, id);
  }
};

class MappedObjectsFinder {
 public:
  MappedObjectsFinder(const DiskMap& disks, const PartitionMap& partitions);

  // Current disk -> former disk; empty when its identity now belongs to a
  // replaced disk; the disk itself when the maps do not know it.
  std::shared_ptr<zarn::disk_info> TranslateDisk(const std::shared_ptr<zarn::disk_info>& disk);
  // Former partition -> current partition; empty when a changed current
  // partition carries its identity; the partition itself when unknown.
  std::shared_ptr<zarn::partition_info> TranslatePartition(const std::shared_ptr<zarn::partition_info>& partition);
  bool IsSkippedDisk(const std::shared_ptr<zarn::disk_info>& disk);
  bool IsSkippedPartition(const std::shared_ptr<zarn::partition_info>& partition);

  std::shared_ptr<zarn::disk_info> GetDiskByBiosNumber(std::uint32_t number,
                                                       const std::shared_ptr<zarn::computer_info>& former);
  // A zero GUID matches nothing.
  std::shared_ptr<zarn::disk_info> GetDiskByGuid(const zarn::Guid& guid);
  std::shared_ptr<zarn::partition_info> GetPartitionByIndex(const std::shared_ptr<zarn::disk_info>& disk,
                                                            std::uint64_t index);
  std::shared_ptr<zarn::partition_info> FindPartitionByDiskSector(const std::shared_ptr<zarn::disk_info>& disk,
                                                                  std::uint64_t sector);

  // Looked up on the former computer and translated: the lookup's error, or
  // 0x600003 when nothing (current) is found.
  Common::Error FindPartitionByDeviceName(const std::string& name, const zarn::ComputerRef& former,
                                          std::shared_ptr<zarn::partition_info>& partition);
  Common::Error FindPartitionByFSLabel(const std::u16string& label, const zarn::ComputerRef& former,
                                       std::shared_ptr<zarn::partition_info>& partition);
  Common::Error FindPartitionByFSUuid(const std::string& uuid, const zarn::ComputerRef& former,
                                      std::shared_ptr<zarn::partition_info>& partition);
  Common::Error FindPartitionByGuid(const zarn::Guid& guid, const zarn::ComputerRef& former,
                                    std::shared_ptr<zarn::partition_info>& partition);

 private:
  template <typename Lookup>
  Common::Error Translated(Lookup lookup, std::shared_ptr<zarn::partition_info>& partition);

  std::vector<MappedObjectRecord<zarn::disk_info, zarn::disk_identifier>> diskRecords_;
  UniqueDiskList changedFormerDisks_;
  std::vector<MappedObjectRecord<zarn::partition_info, zarn::partition_identifier>> partitionRecords_;
  UniquePartitionList changedCurrentPartitions_;
};

// The GRUB layout of one current disk that answers in the former layout and
// translates back. The finder and the device must outlive it.
class MappedLayout : public zarn::GrubLayout {
 public:
  MappedLayout(MappedObjectsFinder* finder, std::shared_ptr<zarn::disk_info> disk, Fdisk::SimpleDisk* device)
      : finder_(finder), disk_(std::move(disk)), device_(device) {}
  Fdisk::SimpleDisk* GetDiskDevice() override { return device_; }
  std::shared_ptr<zarn::disk_info> GetDisk() override { return disk_; }
  std::shared_ptr<zarn::partition_info> GetBiosBootPartition(const std::shared_ptr<zarn::disk_info>& disk) override;
  std::shared_ptr<zarn::disk_info> GetDiskByBiosNumber(std::uint8_t number) override;
  std::shared_ptr<zarn::disk_info> GetDiskByGuid(const zarn::Guid& guid) override;
  std::shared_ptr<zarn::partition_info> FindPartitionByDiskSector(const std::shared_ptr<zarn::disk_info>& disk,
                                                                  std::uint64_t sector) override;
  std::shared_ptr<zarn::partition_info> GetPartitionByIndex(const std::shared_ptr<zarn::disk_info>& disk,
                                                            std::uint64_t index) override;
  std::shared_ptr<zarn::disk_info> GetDiskOfPartition(const std::shared_ptr<zarn::partition_info>& partition) override;
  Common::Error FindPartitionByDeviceName(const std::string& name,
                                          std::shared_ptr<zarn::partition_info>& partition) override;
  Common::Error FindPartitionByGuid(const zarn::Guid& guid, std::shared_ptr<zarn::partition_info>& partition) override;
  Common::Error FindPartitionByFSUuid(const std::string& uuid,
                                      std::shared_ptr<zarn::partition_info>& partition) override;
  Common::Error FindPartitionByFSLabel(const std::u16string& label,
                                       std::shared_ptr<zarn::partition_info>& partition) override;

 private:
  // The former computer of the layout's disk, or the error that says why
  // there is none.
  Common::Error FormerComputer(zarn::ComputerRef& former);

  MappedObjectsFinder* finder_;
  std::shared_ptr<zarn::disk_info> disk_;
  Fdisk::SimpleDisk* device_;
};

}  // namespace RestoreAnywhere
