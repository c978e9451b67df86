#include "core/products/zarn/cfg_os/boot_store_pass.h"

#include <string>

#include "core/common/format_message.h"
#include "core/common/message_catalog.h"
#include "core/products/zarn/cfg_os/bcd_store.h"
#include "core/products/zarn/cfg_os/boot_ini.h"
#include "core/products/zarn/cfg_os/boot_restore.h"
#include "core/products/zarn/cfg_os/nt_boot_db_fix.h"
#include "core/products/zarn/os_enum/file_readers.h"
#include "core/products/zarn/zarn_da/lookups.h"
#include "messages/core_products_zarn.h"

namespace zarn {

const Guid kEspPartitionType = [] {
  Common::Guid parsed;
  if (!Common::StringToGuid(parsed, "C12A7328-F81F-11D2-BA4B-00A0C93EC93B")) return Guid{};
  return parsed.ToBytes();
}();

namespace {

// The failure of one store, named for the user: which store, where.
Common::Error StoreNotUpdated(const Common::ErrorLocation& where, const char* store, partition_info& partition,
                              const Common::Error& cause) {
  std::shared_ptr<disk_info> disk = partition.GetDisk();
  Fdisk::FormatMessage text(Common::LocalizeText(Msg::ZarnBootStoreNotUpdated));
  text.AddArgument(store);
  text.AddArgument(std::to_string(partition.GetNumber(0)));
  text.AddArgument(disk ? std::to_string(disk->GetNumber()) : std::string("?"));
  Common::Error e(where, Msg::Id::ZarnBootStoreNotUpdated, text.Text().c_str());
  e.AddError(cause);
  return e;
}

// Runs the fix of one store; a failure goes to the driver's record.
void FixStore(boot_restore_impl& driver, const std::shared_ptr<nt_boot_parser>& store, const char* name,
              const std::shared_ptr<partition_info>& partition) {
  driver.RunPass("boot store", [&]() -> Common::Error {
    NtBootDBFix fix(driver, store, partition);
    Common::Error e = fix.FixEntries();
    // A store with nothing to change or naming no partition of the layout is
    // done; a store of another loader generation is none of this fix's
    // business.
    if (e.IsOk() || IsStoreFixOutcome(e) || !e.FindCode(NtBootFixError::kOtherLoader).IsOk()) return {};
    return StoreNotUpdated(CORVANE_HERE, name, *partition, e);
  });
}

bool IsStoreFileSystem(std::uint32_t kind) { return kind == kKindNtfs || kind == kKindFat16 || kind == kKindFat32; }

void FixPartitionStores(boot_restore_impl& driver, const std::shared_ptr<partition_info>& partition) {
  std::shared_ptr<disk_info> disk = partition->GetDisk();
  if (!disk) return;
  // The flag picks the drivers that may serve the volume; the stores below
  // are written through this root all the same. Declared first, released
  // last: the stores and folders close before the root is flushed.
  MountedRootHolder root(partition->OpenRootDirectory(false));
  if (!root) return;
  std::unique_ptr<i_dir> efi, microsoft;
  std::shared_ptr<nt_boot_parser> bootIni = OpenBootIni(root.get());
  std::shared_ptr<nt_boot_parser> bcd;
  const std::uint32_t style = disk->GetPartitionStyle();
  if (style == kStyleMbr || (style == kStyleGpt && disk->IsBootCamp())) {
    bcd = OpenBcdParser(root.get(), kBcdBios, false);
  } else if (style == kStyleGpt && partition->GetTypeGuid() == kEspPartitionType) {
    efi = OpenSubdirectory(root.get(), u"EFI");
    if (efi) microsoft = OpenSubdirectory(efi.get(), u"Microsoft");
    if (microsoft) bcd = OpenBcdParser(microsoft.get(), kBcdUefi, false);
  }
  if (bootIni) FixStore(driver, bootIni, "boot.ini", partition);
  if (bcd) FixStore(driver, bcd, style == kStyleGpt && !disk->IsBootCamp() ? "EFI\\Microsoft\\Boot\\BCD" : "Boot\\BCD",
                    partition);
  bcd.reset();
  bootIni.reset();
  microsoft.reset();
  efi.reset();
}

}  // namespace

Common::Error FixNtBootDatabase(boot_restore_impl& driver, const std::shared_ptr<nt_boot_parser>& store,
                                const std::shared_ptr<partition_info>& windows,
                                const std::shared_ptr<partition_info>& loader) {
  if (!store) return Common::Error::ErrorNoText(CORVANE_HERE, NtBootFixError::kNoStore);
  NtBootDBFix fix(driver, store, loader);
  if (std::shared_ptr<partition_info> source = driver.FindSourcePartition(windows)) {
    fix.SetSourceDisk(source->GetDisk());
    fix.SetSystemPartition(source);
  }
  return fix.FixEntries();
}

void FixComputerNtBootDatabases(boot_restore_impl& driver, const std::shared_ptr<computer_info>& computer) {
  for (const std::shared_ptr<partition_info>& partition : CollectUniquePartitions(computer)) {
    if (partition && IsStoreFileSystem(partition->GetKind())) FixPartitionStores(driver, partition);
  }
}

}  // namespace zarn
