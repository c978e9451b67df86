// What the boot fixers ask about the partitions of an inspected computer:
// which of them an offline Windows mounts and where (read from its SYSTEM
// hive), which one holds a usable EFI system partition, and at which disk
// sector a byte of a file lies; plus copying a file into a directory and
// testing that an entry exists.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/file/dir.h"
#include "core/include/zarn/disk_model.h"
#include "core/products/zarn/os_enum/system_hive.h"
#include "core/products/zarn/zarn_da/partition_visitor.h"

namespace zarn {

// A partition with the mount point an offline Windows gives it.
class MountedPartition {
 public:
  virtual ~MountedPartition() = default;
  virtual std::shared_ptr<partition_info> GetPartition() const = 0;
  virtual std::u16string GetMountPoint() const = 0;
};

class MountedPartitionImpl : public MountedPartition {
 public:
  MountedPartitionImpl(std::shared_ptr<partition_info> partition, std::u16string mountPoint)
      : partition_(std::move(partition)), mountPoint_(std::move(mountPoint)) {}
  std::shared_ptr<partition_info> GetPartition() const override { return partition_; }
  std::u16string GetMountPoint() const override { return mountPoint_; }

 private:
  std::shared_ptr<partition_info> partition_;
  std::u16string mountPoint_;
};

using MountedPartitions = std::vector<std::shared_ptr<MountedPartition>>;

// The mount points of one offline Windows, read once from its SYSTEM hive.
class MountPointsManager {
 public:
  MountPointsManager() = default;
  MountPointsManager(const MountPointsManager&) = delete;
  MountPointsManager& operator=(const MountPointsManager&) = delete;
  ~MountPointsManager() { mountPoints_.entries.clear(); }

  // Reads MountedDevices from SYSTEM32\CONFIG\SYSTEM below `systemRoot` (the
  // Windows folder without drive) on the system partition. Reads once; a
  // failure (root, folder or hive missing: id 1, no text) leaves the manager
  // unread so that the next call tries again. A hive without usable values
  // counts as read.
  Common::Error Init(partition_info& systemPartition, const std::u16string& systemRoot);
  bool IsInitialized() const { return initialized_; }
  const MountedDevicesList& MountPoints() const { return mountPoints_; }

  // Every partition of the computer that has a drive root or volume path in
  // the list, in walk order. Call Init first.
  MountedPartitions GetMountedPartitions(const std::shared_ptr<computer_info>& computer) const;

 private:
  bool initialized_ = false;
  MountedDevicesList mountPoints_;
};

// Collects the partitions that have a mount point in the list.
class MountVisitor : public PartitionVisitor {
 public:
  explicit MountVisitor(const MountedDevicesList* mountPoints) : mountPoints_(mountPoints) {}
  // Never ends the walk.
  std::uint32_t Visit(const std::shared_ptr<partition_info>& partition) override;
  const MountedPartitions& Found() const { return found_; }

 private:
  const MountedDevicesList* mountPoints_;
  MountedPartitions found_;
};

// GPT type of the EFI system partition, C12A7328-F81F-11D2-BA4B-00A0C93EC93B.
extern const Guid kEfiSystemPartitionType;

// The EFI system partition a boot fix can use: a GPT partition with an "EFI"
// folder. Each such partition replaces what `output` held; one of the EFI
// system partition type ends the walk. MBR partitions (zero type GUID) are
// never taken.
class EspDetector : public FindEfiSystemPartitionFunctor {
 public:
  explicit EspDetector(std::shared_ptr<partition_info>* output) : output_(output) {}
  std::uint32_t OnFound(const std::shared_ptr<partition_info>& partition) override;

 private:
  std::shared_ptr<partition_info>* output_;
};

// Creates `name` in `target` and copies the source from its position into
// it in chunks of at most 512 KiB, then flushes it. The error of the side
// that failed (creation, read, write or flush); an empty source gives an
// empty file.
Common::Error CopyFileToStream(ri_file& source, o_dir& target, const char16_t* name);

// True when the entry (file or directory) at the relative path exists.
bool FileExistsAt(i_dir& directory, const std::u16string& path);

// The disk sector that holds byte `offset` of a file on the partition: what
// the file system answers ("GSEC", counted from the volume's first sector,
// or from the FAT data area when it says so) plus the partition's start.
Common::Error GetMountPointDiskPosition(partition_info& partition, raccess_file& file, std::uint64_t offset,
                                       std::uint64_t& sector);
Common::Error GetFileDiskPosition(std::uint64_t base, std::uint64_t dataAreaBase, raccess_file& file,
                                  std::uint64_t offset, std::uint64_t& sector);

}  // namespace zarn
