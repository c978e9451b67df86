// The entry of the Linux and Mac bootability restore, which the commit's
// boot restore calls (through the hook the program installs) after
// partitions moved: RestoreBootability logs, runs the restore of the asked
// kind and turns any failure into one returned error; the caller logs it
// and goes on, so a failed restore never fails the operation.
//
// The Linux restore narrows the computer to the restored partitions,
// re-activates every installed loader and patches its configuration (the
// loader pass), then widens the view to every disk, collects the loaders
// again and repairs the fstab of each Linux system they start.
#pragma once

#include <cstdint>
#include <memory>

#include "core/common/error.h"
#include "core/include/zarn/disk_model.h"
#include "core/restore_aw/bootability/mapped_objects_finder.h"
#include "core/restore_aw/bootability/partitions_dispatcher.h"

namespace RestoreAnywhere {

// Which systems a call restores; other values restore nothing.
using SystemKind = std::uint32_t;
inline constexpr SystemKind kSystemLinux = 0;
inline constexpr SystemKind kSystemMac = 1;

// Texts the Linux configuration patchers look for or write.
namespace linux_keys {
inline constexpr char kDev[] = "/dev/";
inline constexpr char kUuid[] = "UUID=";
inline constexpr char kLabel[] = "LABEL=";
inline constexpr char kPartUuid[] = "PARTUUID=";
inline constexpr char kRootPath[] = "/";
inline constexpr char kHvc0[] = "hvc0";
inline constexpr char kBios[] = "BIOS";
inline constexpr char kUefi[] = "UEFI";
inline constexpr char kDeviceMap[] = "device.map";
inline constexpr char kGrubEnv[] = "grubenv";
inline constexpr char kRoot[] = "root=";
inline constexpr char kResume[] = "resume=";
inline constexpr char kConsole[] = "console=";
inline constexpr char kConsoleTty0[] = "console=tty0";
inline constexpr char kDevice[] = "device";
inline constexpr char kUnknown[] = "Unknown";
inline constexpr char kKernelOpts[] = "kernelopts";
inline constexpr char kAppend[] = "append";
inline constexpr char kFstabChangeMark[] = "# Bootability restore: Change id = ";
}  // namespace linux_keys

// The restores RestoreBootability chooses from by kind.
using KindRestore = Common::Error (*)(const DiskMap& disks, const PartitionMap& partitions,
                                      const std::shared_ptr<zarn::computer_info>& computer);
struct KindRestores {
  KindRestore linuxRestore = nullptr;
  KindRestore macRestore = nullptr;
};

// Success, or 0x1D0333 with the failure behind it. A restore that answers
// an error record with message id 0 has succeeded. The maps are only read.
Common::Error RestoreBootability(const DiskMap& disks, const PartitionMap& partitions,
                                 const std::shared_ptr<zarn::computer_info>& computer, SystemKind kind);
// The same over the given restores (an empty entry restores nothing).
Common::Error RestoreBootability(const DiskMap& disks, const PartitionMap& partitions,
                                 const std::shared_ptr<zarn::computer_info>& computer, SystemKind kind,
                                 const KindRestores& restores);

// Success, or 0x1D032B naming the disk of the first mapped partition with
// the raised error behind it. The computer walked is the dispatcher's; the
// argument is not used.
Common::Error RestoreLinuxBootability(const DiskMap& disks, const PartitionMap& partitions,
                                      const std::shared_ptr<zarn::computer_info>& computer);

// The dispatcher's one computer; throws an error with message id 1 (no
// text) when it shows none or more than one.
std::shared_ptr<zarn::computer_info> GetDispatchedComputer(PartitionsDispatcher& dispatcher);

}  // namespace RestoreAnywhere
