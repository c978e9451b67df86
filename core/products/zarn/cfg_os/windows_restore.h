// The per-Windows restore of the boot restore's Windows pass: a Windows
// whose partition was copied or restored is made bootable on the disk it now
// lies on, for BIOS or UEFI.
//
// RestorePartitionBootability first repairs WIMBoot (wimboot_fix.h), then
// compares the style of the partition's disk now with that of the disk its
// source lay on:
//   GPT now, MBR before   BIOS to UEFI: the ESP of the disk gets the EFI
//                         loader files, the BCD store and a firmware entry
//   GPT now, GPT before   the ESP's fixers (when the partition is an ESP),
//                         else the UEFI restore for the Windows on it
//   MBR now, GPT before   UEFI to BIOS: MBR boot code when sector 0 has none,
//                         the boot manager's boot record, bootmgr and the
//                         BCD store on the active partition
//   anything else         the boot sector's geometry fields, only on a disk
//                         the model calls unsupported
// A partition that only moved has no source and never migrates.
//
// BIOS side: the boot record is our NTFS boot program (the one the NTFS
// format writes), with the partition's own parameter fields; the MBR code is
// our MBR loader, written only over a code area that is all zero. UEFI side:
// loader files are copied, never modified.
#pragma once

#include <cstdint>
#include <memory>

#include "core/common/error.h"
#include "core/file/dir.h"
#include "core/include/zarn/disk_model.h"

namespace zarn {

class boot_restore_impl;
class os_info;

// ---------------------------------------------------------------- the decision (and WIMBoot first)

Common::Error RestorePartitionBootability(boot_restore_impl& driver, const std::shared_ptr<partition_info>& partition);
Common::Error BiosToUefiMigration(boot_restore_impl& driver, const std::shared_ptr<partition_info>& partition);
Common::Error UefiToBiosMigration(boot_restore_impl& driver, const std::shared_ptr<partition_info>& partition);
Common::Error UefiToUefiBootabilityRestore(boot_restore_impl& driver, const std::shared_ptr<partition_info>& partition);

// The Windows installed on `partition` (its system partition), found by the
// OS enumeration of the partition's computer; descriptions whose loader or
// system partition is a copy the operation made are left out.
bool FindInstalledWindows(const std::shared_ptr<partition_info>& partition, std::shared_ptr<os_info>& os);
// The partition's source, in the current model, holds a Windows.
bool IsSourceOfInstalledWindows(boot_restore_impl& driver, const std::shared_ptr<partition_info>& partition);
// The partition mounts and has an "EFI" folder.
bool HasEfiDirectory(const std::shared_ptr<partition_info>& partition);

// Boot\PCAT (BIOS) or Boot\EFI (UEFI) of the Windows folder on `windows`,
// the Windows being the one installed on its source.
inline constexpr int kBootFilesBios = 0;
inline constexpr int kBootFilesUefi = 1;
bool OpenWindowsBootFiles(boot_restore_impl& driver, const std::shared_ptr<partition_info>& windows, int mode,
                          std::unique_ptr<i_dir>& directory);

// The WIMBoot failure of a partition: 0x39004B naming it, the cause behind.
Common::Error MakeFixWimbootError(const std::shared_ptr<partition_info>& partition, const Common::Error& cause);

// ---------------------------------------------------------------- BIOS

// The boot record, the boot manager and its BCD store on the active
// partition `active`, for the Windows on `windows`.
Common::Error RestoreBiosBootability(boot_restore_impl& driver, const std::shared_ptr<partition_info>& active,
                                     const std::shared_ptr<partition_info>& windows);
// Our NTFS boot program over the first sectors of an NTFS partition, with
// the partition's own bytes 3 to 83 (OEM name and parameter blocks).
// 0x390011: not NTFS, a read or write failed, or the boot area is smaller
// than the program.
Common::Error SetBootManagerBootSector(const std::shared_ptr<partition_info>& partition);
// bootmgr and Boot (with the BCD store of the Windows' loader partition)
// copied to the root `target` unless an equal or newer bootmgr is there.
Common::Error TryCopyBiosLoader(boot_restore_impl& driver, i_dir& target, const std::shared_ptr<partition_info>& windows);
// Our MBR loader into bytes 0-425 of sector 0 when they are all zero; the
// table and signature are never touched. 0x390011 on a read or write failure.
Common::Error FixMbrBootCode(const std::shared_ptr<disk_info>& disk);
// Hidden sectors, sectors per track and heads of a FAT or NTFS boot sector
// set from where the partition lies now. 0x390011 on a read or write failure.
Common::Error FixRetainedBootSector(const std::shared_ptr<partition_info>& partition);

// ---------------------------------------------------------------- UEFI

// The EFI loader files, the BCD store and the firmware entry on the ESP for
// the Windows on `windows`, and every BCD store on the ESP repaired.
Common::Error RestoreUefiBootability(boot_restore_impl& driver, const std::shared_ptr<partition_info>& esp,
                                     const std::shared_ptr<partition_info>& windows);
Common::Error TryCopyEfiLoader(boot_restore_impl& driver, const std::shared_ptr<partition_info>& esp, i_dir& efi,
                               const std::shared_ptr<partition_info>& windows);
// The BCD store below `directory` (a vendor folder of EFI) repaired;
// 0x390013 when it has none.
Common::Error FixUefiNtBootDatabaseInDir(boot_restore_impl& driver, i_dir* directory,
                                         const std::shared_ptr<partition_info>& windows,
                                         const std::shared_ptr<partition_info>& esp);
Common::Error FixCustomPlacedWindowsBootDatabases(boot_restore_impl& driver, const std::shared_ptr<partition_info>& esp,
                                                  const std::shared_ptr<partition_info>& windows);

// A vendor folder V of EFI (not "Microsoft", not "Boot") whose Boot holds
// both bootmgfw.efi and BCD: a Windows loader placed by its maker.
class UefiLoaderDirVisitor {
 public:
  explicit UefiLoaderDirVisitor(std::shared_ptr<partition_info> esp) : esp_(std::move(esp)) {}
  virtual ~UefiLoaderDirVisitor() = default;
  virtual Common::Error Visit(i_dir& efi, const std::u16string& vendor) = 0;
  const std::shared_ptr<partition_info>& Esp() const { return esp_; }

 private:
  std::shared_ptr<partition_info> esp_;
};
// Every such folder in EFI's order; what a visit answers is dropped.
// 0x39000A when the ESP does not mount, 0x39000E without EFI.
Common::Error IterateCustomPlacedWindowsLoadersOnEsp(const std::shared_ptr<partition_info>& esp,
                                                     UefiLoaderDirVisitor& visitor);

// "\EFI\" [vendor "\"] "Boot\" file, upper-cased: the form the firmware gets.
std::u16string EfiLoaderPath(const std::u16string& vendor, const std::u16string& file);

// The Windows, OEM recovery Lrs and OEM recovery okr fixers of the ESP, the
// first whose loader is there runs.
Common::Error RunEspFixers(const std::shared_ptr<partition_info>& esp);

}  // namespace zarn
