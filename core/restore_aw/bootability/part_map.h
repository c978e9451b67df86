// Which partition of today's layout stands for each identity a Linux
// system's configuration gave a partition before the operation: its device
// name (/dev/sda1), GRUB device ((hd0,0)), file-system label and UUID, GPT
// partition GUID. Each restored partition is described by a PartitionInfo
// (its identities, its disk, and the role it plays in the Linux system,
// found by looking at the files at its root). Building the mapping only
// reads: roots are opened through the read-only mounter, and nothing, not
// even a label, is written.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/file/dir.h"
#include "core/include/zarn/disk_model.h"
#include "core/products/zarn/cfg_os/other_systems.h"
#include "core/products/zarn/os_enum/partition_helper.h"
#include "core/restore_aw/bootability/disk_numbers.h"
#include "core/restore_aw/bootability/location_parser.h"

namespace RestoreAnywhere {

// What a partition is to the Linux system it belongs to.
enum PartitionRole : std::uint32_t {
  kRoleNone = 0,
  kRoleRoot = 1,
  kRoleBoot = 2,
  kRoleHome = 3,
  kRoleVar = 4,
  kRoleUsr = 5,
  kRoleSwap = 6,
  kRoleEsp = 7,
};

// Disk styles beyond MBR and GPT: a software-RAID array disk, and a disk
// whose partitions are logical volumes of the device mapper.
inline constexpr std::uint32_t kDiskStyleRaidArray = 32;
inline constexpr std::uint32_t kDiskStyleLvm = 64;

using GrubLocationSet = std::set<GrubDeviceLocation, GrubDeviceLocation::Less>;

// The identity of a partition, compared through the model's identifiers.
class PartitionID {
 public:
  explicit PartitionID(std::shared_ptr<zarn::partition_identifier> id) : id_(std::move(id)) {}
  virtual ~PartitionID() = default;
  virtual bool IsSame(const std::shared_ptr<PartitionID>& other) const;

 private:
  std::shared_ptr<zarn::partition_identifier> id_;
};

class PartitionInfo {
 public:
  virtual ~PartitionInfo() = default;
  virtual GrubLocationSet GetLocations() = 0;
  // Without "/dev/".
  virtual std::string GetDeviceName() = 0;
  virtual std::u16string GetLabel() = 0;
  // As Linux tools show it ("1b2c...-...", "ABCD-1234", 16 hex digits for NTFS).
  virtual std::string GetUuid() = 0;
  // All zero off GPT disks.
  virtual zarn::Guid GetPartitionGuid() = 0;
  // The file system's root, opened read-only on first use and kept; null
  // when it cannot be opened. The object owns it.
  virtual i_dir* GetRootDirectory() = 0;
  // The same root opened for writing, for a patcher that saves files there
  // (BLS entries); null when it cannot be opened. The object owns it.
  virtual i_dir* GetWritableRootDirectory() { return GetRootDirectory(); }
  virtual PartitionRole GetRole() = 0;
  virtual std::uint32_t GetFileSystemKind() = 0;
  // Empty when the partition has no disk.
  virtual std::u16string GetDiskName() = 0;
  virtual std::uint32_t GetDiskStyle() = 0;
  virtual std::string GetArrayName() = 0;
  virtual std::shared_ptr<PartitionID> GetPartitionID() = 0;
  virtual Common::Error SetLabel(const std::u16string& label) = 0;
};

class PartitionInfoImpl : public PartitionInfo {
 public:
  PartitionInfoImpl(const std::shared_ptr<zarn::partition_info>& partition, const GrubLocationSet& locations,
                    PartitionRole role);

  GrubLocationSet GetLocations() override { return locations_; }
  std::string GetDeviceName() override;
  std::u16string GetLabel() override;
  std::string GetUuid() override;
  zarn::Guid GetPartitionGuid() override { return partitionGuid_; }
  i_dir* GetRootDirectory() override;
  i_dir* GetWritableRootDirectory() override;
  PartitionRole GetRole() override { return role_; }
  std::uint32_t GetFileSystemKind() override;
  std::u16string GetDiskName() override { return diskName_; }
  std::uint32_t GetDiskStyle() override { return diskStyle_; }
  std::string GetArrayName() override { return arrayName_; }
  std::shared_ptr<PartitionID> GetPartitionID() override { return id_; }
  Common::Error SetLabel(const std::u16string& label) override;

  void SetRole(PartitionRole role) { role_ = role; }

 private:
  GrubLocationSet locations_;
  std::unique_ptr<zarn::PartitionHelper> helper_;
  std::shared_ptr<zarn::partition_info> partition_;
  std::unique_ptr<zarn::PartitionHelper> writableHelper_;
  PartitionRole role_;
  std::u16string diskName_;
  std::uint32_t diskStyle_ = 0;
  std::string arrayName_;
  zarn::Guid partitionGuid_{};
  std::shared_ptr<PartitionID> id_;
};

// Every GRUB device under which the partition can be named, with the BIOS
// numbers and UEFI nodes of the mapper. Empty when the partition's disk has
// no computer or no usable number (the latter logged on a BIOS computer).
GrubLocationSet CreatePartitionLocations(const std::shared_ptr<zarn::partition_info>& partition,
                                         DiskNumbersMapper& mapper);
// The location a configuration is written with: the smallest, preferring a
// RAID array by UUID, an LVM volume by names, and a UEFI-named drive over a
// BIOS drive. Empty for a partition without locations.
GrubDeviceLocation SelectPartitionLocation(PartitionInfo& partition);

// The role the files at the partition's root show (none when the root does
// not open).
PartitionRole ProbePartitionRole(const std::shared_ptr<zarn::partition_info>& partition);

// 15 characters of a fresh random GUID's text, for a swap that needs a
// label to be named by; empty when no GUID can be drawn.
std::u16string GenerateVolumeLabel();

class PartitionMapping {
 public:
  // Maps every pair (today's partition, the same partition before) of the
  // map. A pair missing either side is left out. Errors of the disk model
  // reach the caller.
  static std::shared_ptr<PartitionMapping> Create(const zarn::PartitionMap& partitions);

  virtual ~PartitionMapping() = default;
  // `path` is "/dev/" + the device name before the operation.
  virtual std::shared_ptr<PartitionInfo> FindByDeviceName(const std::string& path) = 0;
  virtual std::shared_ptr<PartitionInfo> FindByLocation(const GrubDeviceLocation& location) = 0;
  // Among partitions that had the identity, the first on the disk named
  // `hint`; else the first added; empty when none had it.
  virtual std::shared_ptr<PartitionInfo> FindByLabel(const std::string& label, const std::u16string& hint) = 0;
  virtual std::shared_ptr<PartitionInfo> FindByUuid(const std::string& uuid, const std::u16string& hint) = 0;
  virtual std::shared_ptr<PartitionInfo> FindByGuid(const zarn::Guid& guid, const std::u16string& hint) = 0;
  // "/", "/boot", "/home", "/var", "/usr", "/boot/efi" exactly; anything
  // else finds nothing.
  virtual std::shared_ptr<PartitionInfo> FindByMountPoint(const std::string& mountPoint,
                                                          const std::u16string& hint) = 0;
  // Whether two partitions of the mapping have the role of the mount point
  // (FindByMountPoint then answers only the first of them).
  virtual bool IsMountPointShared(const std::string& mountPoint) {
    (void)mountPoint;
    return false;
  }
  // The mapping's object of a partition of today's layout; none when the
  // mapping does not hold it.
  virtual std::shared_ptr<PartitionInfo> FindCurrent(const std::shared_ptr<zarn::partition_info>& partition) {
    (void)partition;
    return nullptr;
  }
  virtual std::vector<std::shared_ptr<PartitionInfo>> GetSwapPartitions() = 0;
  // Whether `partition` of today's layout is one the operation moved,
  // resized, renumbered or replaced (PartitionMoved of its pair).
  virtual bool IsMovedPartition(const std::shared_ptr<zarn::partition_info>& partition) {
    (void)partition;
    return true;
  }
};

// A pair of the partition map whose partition now lies elsewhere, has
// another size or number, or is another partition; a pair missing a side
// counts as moved.
bool PartitionMoved(const std::shared_ptr<zarn::partition_info>& current,
                    const std::shared_ptr<zarn::partition_info>& former);

// ---------------------------------------------------------------- OS meta

// Switches for Linux releases whose boot configuration is written
// differently: kFlagNoOldKernelLabel keeps "root=" out of the LABEL= form an
// old kernel otherwise gets; together with kFlagDeviceNames "root=" names
// the device ("/dev/sda1").
using BootRestoreFlags = std::uint32_t;
inline constexpr BootRestoreFlags kFlagDeviceNames = 1;
inline constexpr BootRestoreFlags kFlagNoOldKernelLabel = 2;

// A probe for one Linux release, by a version file of its root.
class LinuxVersionInfo {
 public:
  virtual ~LinuxVersionInfo() = default;
  virtual BootRestoreFlags GetFlags() const { return 0; }
  // Relative to the root, "/"-separated.
  virtual std::u16string GetVersionFile() const = 0;
  virtual std::string GetVersionMarker() const = 0;
  // The version file's first line is the marker, or the marker followed by
  // a character that is not a digit ("4.0" matches "4.0" and "4.0.1", not
  // "14.0" or "4.01"). False without a directory or a readable file.
  bool Matches(i_dir* root) const;
};

// Debian 4.0 (etc/debian_version): flags 3.
class Debian4Info final : public LinuxVersionInfo {
 public:
  BootRestoreFlags GetFlags() const override { return kFlagDeviceNames | kFlagNoOldKernelLabel; }
  std::u16string GetVersionFile() const override { return u"etc/debian_version"; }
  std::string GetVersionMarker() const override { return "4.0"; }
};

// The probes in the order they are tried.
std::vector<std::shared_ptr<LinuxVersionInfo>> CreateLinuxVersionProbes();

// The flags of Linux root partitions, each found once and kept for the
// provider's life; a partition no probe matches is probed again next time.
class OSMetaProvider {
 public:
  virtual ~OSMetaProvider() = default;
  // Never throws: a failure is traced (0x1D0348) and gives 0.
  virtual BootRestoreFlags GetBootRestoreFlags(const std::shared_ptr<PartitionInfo>& partition);

 private:
  std::vector<std::pair<std::shared_ptr<PartitionID>, BootRestoreFlags>> cache_;
};

}  // namespace RestoreAnywhere
