// The GRUB configuration patcher: after a loader was re-pointed at its boot
// partition's new place, the configuration it reads (with device.map,
// grubenv and the BLS entries it loads) is rewritten so that every device it
// names is the restored partition: the splash image and gfxmenu devices,
// each entry's root device, search commands, kernel and initrd devices and
// its "root=" and "resume=" parameters. A hypervisor console gains
// "console=tty0", and dracut parameters that keep an initial RAM disk from
// assembling LVM, MD RAID or device-mapper volumes are removed.
//
// The rule that writes a device for a Linux configuration (MakeDeviceSpec)
// also serves the fstab patcher; the kernel version reader tells which
// kernels are too old for anything but labels.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/common/error.h"
#include "core/file/file.h"
#include "core/restore_aw/bootability/part_map.h"

namespace zarn {
class GrubLoader;
}

namespace RestoreAnywhere {

class LinuxBoot;

// ---------------------------------------------------------------- kernel version

// The release text of a kernel image ("6.1.0-9-amd64"): for a Xen kernel
// started as a module (a name hint holding "xen") from the hint, without
// reading; otherwise from the image's setup header and version text, which
// ends at its first blank or NUL. "Unknown" when the image names none or the
// text has no end within its 512 bytes, empty for a file that is no kernel
// image. The file's read errors are thrown.
std::string ReadKernelVersion(ri_file& file, const std::string& nameHint);
bool IsXenKernelName(const std::string& name);
// From the digits before the name's first "." to its end; empty without a
// "." after the first character.
std::string KernelVersionFromName(const std::string& name);

// Both texts read as three numbers (the version's third cut at its first
// non-digit) and the version is not below the reference; false when either
// does not read so.
bool IsVersionAtLeast(const std::string& version, const std::string& reference);
// A version that reads as three numbers and is below 2.6.18. "Unknown", an
// empty or unreadable text is no old kernel: only a kernel known to be old
// has its root named by a label.
bool IsOldKernelVersion(const std::string& version);

// ---------------------------------------------------------------- device texts

// The form an old device text was written in, from its prefix.
enum DeviceSpecKind : std::uint32_t {
  kDeviceTextOther = 0,
  kDeviceTextPath = 2,       // "/dev/"
  kDeviceTextLabel = 8,      // "LABEL="
  kDeviceTextUuid = 9,       // "UUID="
  kDeviceTextPartUuid = 10,  // "PARTUUID="
};

// How a Linux configuration names `partition` now: "/dev/<name>" when asked
// to or for an LVM volume; "PARTUUID=<guid>" for kind 10 on GPT;
// "LABEL=<wanted>" when a label is wanted; otherwise "UUID=<uuid>" as blkid
// shows it, and for a swap without UUID its label, or without either its
// device path.
std::string MakeDeviceSpec(PartitionInfo& partition, std::uint32_t kind, const std::u16string& wantedLabel,
                           bool forceDevice);

// ---------------------------------------------------------------- the patcher

// What the patch needs of the loader's boot volume.
struct GrubPatchScope {
  // Name of the loader's disk: chooses among partitions that had one label,
  // UUID or GUID.
  std::u16string diskHint;
  // A kernel file of an entry on the boot volume; null when it is missing.
  std::function<std::unique_ptr<ri_file>(const std::string& path)> openKernel;
  // The 1-based number of the partition under the boot volume; 0 when unknown.
  std::function<std::uint64_t()> bootPartitionNumber;
};

// Rewrites the configuration's devices through the mapping; saving is the
// caller's. Errors of the configuration model and of reading a kernel are
// thrown.
void PatchBootConfiguration(LinuxBoot& config, PartitionMapping& mapping, const GrubPatchScope& scope);

// The loader's configuration on its boot volume (opened for writing), patched
// and saved. 0x1D032B over the cause; nothing is saved after a failure.
Common::Error FixGrubConfiguration(const std::shared_ptr<zarn::GrubLoader>& loader, PartitionMapping& mapping);

}  // namespace RestoreAnywhere
