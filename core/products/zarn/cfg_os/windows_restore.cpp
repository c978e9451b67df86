#include "core/products/zarn/cfg_os/windows_restore.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <span>
#include <vector>

#include "core/codec/fat/fat_codec.h"
#include "core/codec/ntfs/ntfs_codec.h"
#include "core/common/format_message.h"
#include "core/common/message_catalog.h"
#include "core/common/trace.h"
#include "core/fdisk/bootcode/bootcode.h"
#include "core/file/copy.h"
#include "core/file/file.h"
#include "core/file/replace_file.h"
#include "core/products/zarn/cfg_os/bcd_store.h"
#include "core/products/zarn/cfg_os/boot_restore.h"
#include "core/products/zarn/cfg_os/boot_store_pass.h"
#include "core/products/zarn/cfg_os/repair_errors.h"
#include "core/products/zarn/cfg_os/win_esp_fixer.h"
#include "core/products/zarn/cfg_os/wimboot_fix.h"
#include "core/products/zarn/os_enum/file_readers.h"
#include "core/products/zarn/os_enum/mounted_partition.h"
#include "core/products/zarn/os_enum/os_detect.h"
#include "core/products/zarn/os_enum/os_types.h"
#include "core/products/zarn/os_enum/pe_version.h"
#include "core/products/zarn/zarn_da/partition_visitor.h"
#include "core/resizer/ntfs/bootcode/ntfs_bootcode.h"
#include "messages/core_products_zarn.h"

namespace zarn {

namespace {

// Bytes 3 to 83 of an NTFS boot sector (OEM name, BIOS parameter block and
// the NTFS extended block) belong to the volume, not to the boot program.
constexpr std::size_t kVolumeFieldsFirst = 3;
constexpr std::size_t kVolumeFieldsEnd = 84;
// The MBR's code area; the advanced-boot record, signature, table and 55 AA
// follow it and are never written here.
constexpr std::size_t kMbrCodeBytes = Fdisk::kBuiltinMbrBootCodeSize;
// BIOS numbers stop below this.
constexpr std::uint32_t kNoBiosNumber = 256;

Common::Error RestoreFailure(const Common::ErrorLocation& where, Common::MessageId id, const Common::Error& cause = {}) {
  return RepairError::WithCause(where, id, cause);
}

// A buffer of whole sectors; the model's transfers take any address.
std::vector<std::uint8_t> RestoreSectorBuffer(std::uint64_t sectors, std::uint32_t sectorSize) {
  return std::vector<std::uint8_t>(static_cast<std::size_t>(sectors) * sectorSize, 0);
}

// The visitors of the two migrations: the first candidate the search offers
// gets the restore, whose result stays inside (the walk's own answer is what
// the migration reads), and the walk ends.
class FindActiveFatOrNtfsPartitionAndRestoreBiosBootability : public FindActiveFatOrNtfsPartition {
 public:
  FindActiveFatOrNtfsPartitionAndRestoreBiosBootability(boot_restore_impl& driver,
                                                         std::shared_ptr<partition_info> windows,
                                                         bool requireFirstBiosDisk)
      : FindActiveFatOrNtfsPartition(requireFirstBiosDisk), driver_(driver), windows_(std::move(windows)) {}
  std::uint32_t OnFound(const std::shared_ptr<partition_info>& partition) override {
    driver_.RunPass("BIOS bootability", [&] { return RestoreBiosBootability(driver_, partition, windows_); });
    return kVisitStop;
  }

 private:
  boot_restore_impl& driver_;
  std::shared_ptr<partition_info> windows_;
};

class FindEfiSystemPartitionAndRestoreUefiBootability : public FindEfiSystemPartitionFunctor {
 public:
  FindEfiSystemPartitionAndRestoreUefiBootability(boot_restore_impl& driver, std::shared_ptr<partition_info> windows)
      : driver_(driver), windows_(std::move(windows)) {}
  std::uint32_t OnFound(const std::shared_ptr<partition_info>& partition) override {
    driver_.RunPass("UEFI bootability", [&] { return RestoreUefiBootability(driver_, partition, windows_); });
    return kVisitStop;
  }

 private:
  boot_restore_impl& driver_;
  std::shared_ptr<partition_info> windows_;
};

// The source's bytes as the whole of `name` in `target`, through a
// temporary file in the same folder renamed over the old one: a copy that
// fails on the way leaves the old boot manager or store as it was, never one
// cut short. The source is read to its end whatever size it claims.
Common::Error ReplaceWithCopy(ri_file& source, o_dir& target, const char16_t* name) {
  constexpr std::uint32_t kChunk = 512 * 1024;
  std::string bytes;
  for (;;) {
    const std::size_t have = bytes.size();
    bytes.resize(have + kChunk);
    std::uint32_t done = 0;
    source.Read(bytes.data() + have, kChunk, done);
    bytes.resize(have + done);
    if (source.Failed()) return source.TakeError();
    if (done == 0) break;
  }
  return ReplaceFileContents(target, name, bytes);
}

// The source store "BCD" of the loader partition's Microsoft boot folder
// (mode 0: Boot, mode 1: EFI\Microsoft\Boot, the other one when the
// partition has only that) copied as "BCD" into `target`.
// 0x390013 without that folder; 0x390015 with the file's name when it has
// no store, or with the cause when the copy fails.
Common::Error CopySourceBcd(const std::shared_ptr<os_info>& os, int mode, o_dir& target) {
  std::shared_ptr<partition_info> loader = os->GetBootPartition();
  std::unique_ptr<i_dir> boot;
  // A loader partition of the other firmware keeps its store in the other
  // folder (a GPT Windows copied to GPT has no BIOS Boot folder).
  if (!loader || (!OpenMicrosoftBootDirectory(*loader, mode, boot) && !OpenMicrosoftBootDirectory(*loader, 1 - mode, boot)))
    return RestoreFailure(CORVANE_HERE, Msg::Id::ZarnNoBootStore);
  std::unique_ptr<ri_file> store(boot->OpenI(u"BCD", true));
  if (!store || store->Failed()) {
    boot->ClearError();
    std::u16string path = boot->GetPath();
    if (!path.empty() && !boot->IsSeparator(path.back())) path += boot->GetSeparator();
    const Common::Error missing = MakeErrorWithWideArg(CORVANE_HERE, Msg::Id::ZarnLoaderFileMissing,
                                                       Common::LocalizeText(Msg::ZarnLoaderFileMissing), path + u"BCD");
    Common::Trace::LogError(RepairError::kFailureLevel, missing);
    return missing;
  }
  if (Common::Error e = ReplaceWithCopy(*store, target, u"BCD"); e.HasError())
    return RestoreFailure(CORVANE_HERE, Msg::Id::ZarnLoaderFileNotOpened, e);
  return {};
}

// The sectors of an NTFS volume's boot area. The model's boot figure when it
// has one; the live model has none for NTFS (the boot sector keeps no
// reserved-sector count there), and then the length of $Boot's data, read
// from its file record (7, in the first extent of $MFT) through the
// partition's sectors. 0 when neither is known or the record does not read
// cleanly: nothing is written then.
std::uint64_t NtfsBootAreaSectors(partition_info& partition, std::uint32_t sectorSize,
                                  std::span<const std::uint8_t> sector0) {
  namespace ntfs = Codec::Ntfs;
  if (const std::uint64_t reserved = partition.GetReservedSectors(); reserved != 0) return reserved;
  const ntfs::BootSector boot = ntfs::DecodeBootSector(sector0.first(ntfs::kBootSectorSize));
  ntfs::BootGeometry geometry;
  if (ntfs::CheckBootSector(boot, sectorSize, geometry) != ntfs::BootProblem::None) return 0;
  const std::uint64_t offset = boot.mftLcn * geometry.clusterBytes + std::uint64_t{ntfs::kBootRecord} * geometry.fileRecordSize;
  const std::uint64_t first = offset / sectorSize;
  const std::uint64_t count = (offset % sectorSize + geometry.fileRecordSize + sectorSize - 1) / sectorSize;
  std::vector<std::uint8_t> bytes = RestoreSectorBuffer(count, sectorSize);
  if (partition.IoOp(kModelRead, first, bytes.data(), count).HasError()) return 0;
  const std::span<std::uint8_t> record(bytes.data() + offset % sectorSize, geometry.fileRecordSize);
  if (!ntfs::RemoveFixups(record, ntfs::kRecordUsaMinimum)) return 0;
  const ntfs::FileRecordHeader head = ntfs::DecodeFileRecordHeader(record);
  for (std::size_t at = head.firstAttributeOffset; at + ntfs::AttributeHeadView::kSize <= record.size();) {
    const ntfs::AttributeHeader attribute = ntfs::DecodeAttributeHeader(record.subspan(at));
    if (attribute.type == ntfs::kEndOfAttributes || attribute.length == 0 || attribute.length > record.size() - at)
      return 0;
    if (attribute.type == ntfs::kData && attribute.nameLength == 0 && attribute.nonResident)
      return attribute.dataSize / sectorSize;
    at += attribute.length;
  }
  return 0;
}

// Our NTFS boot program as the n sectors of the partition's boot area, with
// the partition's own bytes 3 to 83; 0x390011 when it is not NTFS, sector 0
// does not read, or the boot area is smaller than the program.
Common::Error BuildBootManagerRecord(partition_info& partition, std::vector<std::uint8_t>& record) {
  if (partition.GetKind() != kKindNtfs) return RestoreFailure(CORVANE_HERE, Msg::Id::ZarnBootSectorNotWritten);
  std::shared_ptr<disk_info> disk = partition.GetDisk();
  const std::uint32_t sectorSize = disk ? disk->GetSectorSize() : 0;
  if (sectorSize < kVolumeFieldsEnd) return RestoreFailure(CORVANE_HERE, Msg::Id::ZarnBootSectorNotWritten);
  std::vector<std::uint8_t> current = RestoreSectorBuffer(1, sectorSize);
  if (Common::Error e = partition.IoOp(kModelRead, 0, current.data(), 1); e.HasError())
    return RestoreFailure(CORVANE_HERE, Msg::Id::ZarnBootSectorNotWritten, e);

  const auto program = resizer::NtfsBootProgram();
  const std::uint64_t sectors = (program.size() + sectorSize - 1) / sectorSize;
  // The boot area ($Boot) must hold the whole program.
  if (NtfsBootAreaSectors(partition, sectorSize, current) < sectors)
    return RestoreFailure(CORVANE_HERE, Msg::Id::ZarnBootSectorNotWritten);

  record = RestoreSectorBuffer(sectors, sectorSize);
  std::copy(program.begin(), program.end(), record.begin());
  std::copy(current.begin() + kVolumeFieldsFirst, current.begin() + kVolumeFieldsEnd,
            record.begin() + kVolumeFieldsFirst);
  return {};
}

// The child folder, made when it is missing.
std::unique_ptr<i_dir> OpenOrMakeFolder(i_dir& parent, const char16_t* name) {
  std::unique_ptr<i_dir> child = OpenSubdirectory(&parent, name);
  if (child) return child;
  if (auto* writable = dynamic_cast<o_dir*>(&parent)) writable->CreateDir(name, nullptr);
  parent.ClearError();
  return OpenSubdirectory(&parent, name);
}

}  // namespace

// ---------------------------------------------------------------- the decision

Common::Error MakeFixWimbootError(const std::shared_ptr<partition_info>& partition, const Common::Error& cause) {
  Common::Error error = MakeErrorWithWideArg(CORVANE_HERE, Msg::Id::ZarnWimbootNotFixed,
                                             Common::LocalizeText(Msg::ZarnWimbootNotFixed),
                                             partition ? partition->GetStrid() : std::u16string());
  if (!cause.IsEmpty()) error.AddError(cause);
  return error;
}

Common::Error RestorePartitionBootability(boot_restore_impl& driver, const std::shared_ptr<partition_info>& partition) {
  if (!partition) return {};
  if (Common::Error e = FixWimboot(driver, partition); e.HasError()) return MakeFixWimbootError(partition, e);

  std::shared_ptr<partition_info> source = driver.FindSourcePartition(partition);
  std::shared_ptr<disk_info> sourceDisk = source ? source->GetDisk() : nullptr;
  const std::uint32_t sourceStyle = sourceDisk ? sourceDisk->GetPartitionStyle() : kStyleNone;
  std::shared_ptr<disk_info> disk = partition->GetDisk();
  const std::uint32_t currentStyle = disk ? disk->GetPartitionStyle() : kStyleNone;

  if (currentStyle == kStyleGpt && sourceStyle == kStyleMbr) return BiosToUefiMigration(driver, partition);
  if (currentStyle == kStyleGpt && sourceStyle == kStyleGpt) return UefiToUefiBootabilityRestore(driver, partition);
  if (currentStyle == kStyleMbr && sourceStyle == kStyleGpt) return UefiToBiosMigration(driver, partition);
  if (disk && (disk->IsUnsupported() & 0xFF) != 0) return FixRetainedBootSector(partition);
  return {};
}

Common::Error BiosToUefiMigration(boot_restore_impl& driver, const std::shared_ptr<partition_info>& partition) {
  FindEfiSystemPartitionAndRestoreUefiBootability visitor(driver, partition);
  std::shared_ptr<disk_info> disk = partition->GetDisk();
  if (IterateDisk(disk, visitor).IsOk()) return {};
  const Common::Error walked = IterateComputer(disk ? disk->GetComputer() : nullptr, visitor);
  if (walked.HasError()) return RestoreFailure(CORVANE_HERE, Msg::Id::ZarnRepairPartitionNotFound, walked);
  return {};
}

Common::Error UefiToBiosMigration(boot_restore_impl& driver, const std::shared_ptr<partition_info>& partition) {
  std::shared_ptr<disk_info> disk = partition->GetDisk();
  if (Common::Error e = FixMbrBootCode(disk); e.HasError())
    return RestoreFailure(CORVANE_HERE, Msg::Id::ZarnRepairPartitionNotFound, e);
  FindActiveFatOrNtfsPartitionAndRestoreBiosBootability onDisk(driver, partition, false);
  if (IterateDisk(disk, onDisk).IsOk()) return {};
  // Only the first BIOS disk's active partition starts anything.
  FindActiveFatOrNtfsPartitionAndRestoreBiosBootability onFirstDisk(driver, partition, true);
  const Common::Error walked = IterateComputer(disk ? disk->GetComputer() : nullptr, onFirstDisk);
  if (walked.HasError()) return RestoreFailure(CORVANE_HERE, Msg::Id::ZarnRepairPartitionNotFound, walked);
  return {};
}

Common::Error UefiToUefiBootabilityRestore(boot_restore_impl& driver,
                                           const std::shared_ptr<partition_info>& partition) {
  const bool espByContent =
      partition->GetTypeByte() == 0xEF || (partition->GetKind() == kKindFat32 && HasEfiDirectory(partition));
  if (partition->IsPrimary() && espByContent) {
    if (Common::Error e = RunEspFixers(partition); e.HasError())
      return RestoreFailure(CORVANE_HERE, Msg::Id::ZarnEspFixersFailed, e);
    return {};
  }
  if (IsSourceOfInstalledWindows(driver, partition)) {
    FindEfiSystemPartitionAndRestoreUefiBootability visitor(driver, partition);
    return IterateDisk(partition->GetDisk(), visitor);
  }
  return {};
}

bool HasEfiDirectory(const std::shared_ptr<partition_info>& partition) {
  MountedRootHolder root(partition ? partition->OpenRootDirectory(false) : nullptr);
  if (!root) return false;
  return OpenSubdirectory(root.get(), u"EFI") != nullptr;
}

bool FindInstalledWindows(const std::shared_ptr<partition_info>& partition, std::shared_ptr<os_info>& os) {
  os.reset();
  std::shared_ptr<disk_info> disk = partition ? partition->GetDisk() : nullptr;
  std::shared_ptr<computer_info> computer = disk ? disk->GetComputer() : nullptr;
  if (!computer) return false;
  const std::shared_ptr<partition_identifier> wanted = partition->GetIdentifier();
  std::shared_ptr<os_iterator> it = CreateOsIterator(computer, disk->GetPit());
  for (; it && it->IsValid(); it->Next()) {
    std::shared_ptr<os_info> candidate = it->Get();
    if (!candidate) continue;
    std::shared_ptr<partition_info> loader = candidate->GetBootPartition();
    std::shared_ptr<partition_info> system = candidate->GetSystemPartition();
    if (!loader || !system || loader->GetRestoredFrom() || system->GetRestoredFrom()) continue;
    if (IsNtOsType(candidate->GetType()) && IdentifierAccepts(wanted, system->GetIdentifier())) {
      os = std::move(candidate);
      return true;
    }
  }
  return false;
}

bool IsSourceOfInstalledWindows(boot_restore_impl& driver, const std::shared_ptr<partition_info>& partition) {
  std::shared_ptr<partition_info> source = driver.FindSourceInCurrentModel(partition);
  std::shared_ptr<os_info> os;
  return source && FindInstalledWindows(source, os);
}

bool OpenWindowsBootFiles(boot_restore_impl& driver, const std::shared_ptr<partition_info>& windows, int mode,
                          std::unique_ptr<i_dir>& directory) {
  directory.reset();
  if (mode != kBootFilesBios && mode != kBootFilesUefi) return false;
  std::shared_ptr<partition_info> source = driver.FindSourceInCurrentModel(windows);
  std::shared_ptr<os_info> os;
  if (!source || !FindInstalledWindows(source, os)) return false;
  // The copy carries the same Windows folder as its source.
  std::unique_ptr<i_dir> system;
  if (OpenSystemDirectory(*windows, os->GetSystemRoot(), system).HasError()) return false;
  std::unique_ptr<i_dir> boot = OpenSubdirectory(system.get(), u"Boot");
  directory = OpenSubdirectory(boot.get(), mode == kBootFilesBios ? u"PCAT" : u"EFI");
  return directory != nullptr;
}

// ---------------------------------------------------------------- BIOS

Common::Error RestoreBiosBootability(boot_restore_impl& driver, const std::shared_ptr<partition_info>& active,
                                     const std::shared_ptr<partition_info>& windows) {
  // A partition that cannot take the boot record (not NTFS, a boot area too
  // small) is refused before any file is copied onto it; the record itself
  // is built again from sector 0 as it is when it is written.
  std::vector<std::uint8_t> probe;
  if (Common::Error e = BuildBootManagerRecord(*active, probe); e.HasError()) return e;
  {
    MountedRootHolder root(active->OpenRootDirectory(false));
    if (!root) return RestoreFailure(CORVANE_HERE, Msg::Id::ZarnRepairPartitionNotFound);
    if (Common::Error e = TryCopyBiosLoader(driver, *root.get(), windows); e.HasError()) return e;
    std::shared_ptr<nt_boot_parser> store = OpenBcdParser(root.get(), kBcdBios, false);
    if (!store) return RestoreFailure(CORVANE_HERE, Msg::Id::ZarnNoBootStore);
    const Common::Error fixed = FixNtBootDatabase(driver, store, windows, active);
    store.reset();  // closed before its volume is flushed
    if (fixed.HasError()) return fixed;
  }
  // The boot record that asks for the boot manager goes last, once the boot
  // manager and its store are in place and the volume is let go: a repair
  // refused on the way leaves the partition's old boot record, which still
  // starts what it started before.
  return SetBootManagerBootSector(active);
}

Common::Error SetBootManagerBootSector(const std::shared_ptr<partition_info>& partition) {
  if (!partition) return RestoreFailure(CORVANE_HERE, Msg::Id::ZarnBootSectorNotWritten);
  std::vector<std::uint8_t> record;
  if (Common::Error e = BuildBootManagerRecord(*partition, record); e.HasError()) return e;
  const std::uint64_t sectors = record.size() / partition->GetDisk()->GetSectorSize();
  if (Common::Error e = partition->IoOp(kModelWrite, 0, record.data(), sectors); e.HasError())
    return RestoreFailure(CORVANE_HERE, Msg::Id::ZarnBootSectorNotWritten, e);
  return {};
}

Common::Error TryCopyBiosLoader(boot_restore_impl& driver, i_dir& target,
                                const std::shared_ptr<partition_info>& windows) {
  std::unique_ptr<i_dir> pcat;
  if (!OpenWindowsBootFiles(driver, windows, kBootFilesBios, pcat)) return RestoreFailure(CORVANE_HERE, Msg::Id::ZarnNoSystemDirectory);
  int order = 0;
  if (CompareFileVersions(&target, u"bootmgr", pcat.get(), u"bootmgr", order) && order >= 0) return {};

  auto* writable = dynamic_cast<o_dir*>(&target);
  if (!writable) return RestoreFailure(CORVANE_HERE, Msg::Id::ZarnLoaderFileNotOpened);
  // A Boot folder that can neither be opened nor made has nowhere to take
  // the store: refused before anything is copied.
  std::unique_ptr<i_dir> boot = OpenOrMakeFolder(target, u"Boot");
  auto* bootWritable = dynamic_cast<rio_dir*>(boot.get());
  if (!bootWritable) return RestoreFailure(CORVANE_HERE, Msg::Id::ZarnNoSystemDirectory);

  std::unique_ptr<i_dir::iterator> it(pcat->GetIterator());
  if (!it) return RestoreFailure(CORVANE_HERE, Msg::Id::ZarnNoSystemDirectory, pcat->TakeError());
  for (; !it->Failed(); it->Next()) {
    if (it->FileName() != u"bootmgr") continue;
    std::unique_ptr<ri_file> source(pcat->OpenI(u"bootmgr", true));
    if (!source || source->Failed())
      return RestoreFailure(CORVANE_HERE, Msg::Id::ZarnLoaderFileNotOpened, source ? source->TakeError() : pcat->TakeError());
    if (Common::Error e = ReplaceWithCopy(*source, *writable, u"bootmgr"); e.HasError())
      return RestoreFailure(CORVANE_HERE, Msg::Id::ZarnLoaderFileNotOpened, e);
    break;
  }
  pcat->ClearError();

  std::shared_ptr<partition_info> source = driver.FindSourceInCurrentModel(windows);
  if (!source) return RestoreFailure(CORVANE_HERE, Msg::Id::ZarnRepairPartitionNotFound);
  std::shared_ptr<os_info> os;
  if (!FindInstalledWindows(source, os)) return RestoreFailure(CORVANE_HERE, Msg::Id::ZarnOsDetectFailed);
  if (Common::Error e = CopySourceBcd(os, 1, *bootWritable); e.HasError()) return e;
  bool restart = false;
  if (Common::Error e = AdvancedCopyDirs(pcat.get(), bootWritable, &restart, nullptr); e.HasError() || restart)
    return RestoreFailure(CORVANE_HERE, Msg::Id::ZarnLoaderFileNotOpened, e);
  return {};
}

Common::Error FixMbrBootCode(const std::shared_ptr<disk_info>& disk) {
  const std::uint32_t sectorSize = disk ? disk->GetSectorSize() : 0;
  if (sectorSize < 512) return RestoreFailure(CORVANE_HERE, Msg::Id::ZarnBootSectorNotWritten);
  std::vector<std::uint8_t> sector = RestoreSectorBuffer(1, sectorSize);
  if (Common::Error e = disk->IoOp(kModelRead, 0, sector.data(), 1); e.HasError())
    return RestoreFailure(CORVANE_HERE, Msg::Id::ZarnBootSectorNotWritten, e);
  // Any code there is someone's loader, and stays.
  if (std::any_of(sector.begin(), sector.begin() + kMbrCodeBytes, [](std::uint8_t b) { return b != 0; })) return {};
  const auto code = Fdisk::BuiltinMbrBootCode();
  std::copy(code.begin(), code.end(), sector.begin());
  if (Common::Error e = disk->IoOp(kModelWrite, 0, sector.data(), 1); e.HasError())
    return RestoreFailure(CORVANE_HERE, Msg::Id::ZarnBootSectorNotWritten, e);
  return {};
}

Common::Error FixRetainedBootSector(const std::shared_ptr<partition_info>& partition) {
  const std::uint32_t kind = partition ? partition->GetKind() : 0;
  if (kind != kKindNtfs && kind != kKindFat16 && kind != kKindFat32) return {};
  std::shared_ptr<volume_location> location;
  std::shared_ptr<disk_info> disk;
  std::uint32_t lowest = kNoBiosNumber;
  for (const std::shared_ptr<volume_location>& each : partition->GetLocations()) {
    std::shared_ptr<disk_info> on = each ? each->GetDisk() : nullptr;
    const std::uint32_t bios = on ? on->GetBiosNumber() : kNoBiosNumber;
    if (bios < lowest) {
      lowest = bios;
      location = each;
      disk = std::move(on);
    }
  }
  if (!location || location->GetStart() == 0 || disk->GetSectorSize() < Codec::Fat::kBootSectorSize) return {};
  const std::uint64_t start = location->GetStart();
  DiskGeometry geometry;
  disk->GetGeometry(geometry);

  std::vector<std::uint8_t> sector = RestoreSectorBuffer(1, disk->GetSectorSize());
  if (Common::Error e = partition->IoOp(kModelRead, 0, sector.data(), 1); e.HasError())
    return RestoreFailure(CORVANE_HERE, Msg::Id::ZarnBootSectorNotWritten, e);
  const auto fields = Codec::ViewOver<Codec::Fat::BootGeometryView>(sector.data());
  if (fields.HiddenSectors() == start && start <= std::numeric_limits<std::uint32_t>::max() &&
      fields.SectorsPerTrack() == geometry.sectorsPerTrack)
    return {};
  // Beyond 2^32 the field keeps the low half: what a loader reading it gets
  // is wrong either way, and the other fields still become right.
  fields.SetHiddenSectors(static_cast<std::uint32_t>(start));
  fields.SetSectorsPerTrack(geometry.sectorsPerTrack);
  fields.SetHeads(static_cast<std::uint16_t>(geometry.highestHead + 1));
  if (Common::Error e = partition->IoOp(kModelWrite, 0, sector.data(), 1); e.HasError())
    return RestoreFailure(CORVANE_HERE, Msg::Id::ZarnBootSectorNotWritten, e);
  return {};
}

// ---------------------------------------------------------------- UEFI

std::u16string EfiLoaderPath(const std::u16string& vendor, const std::u16string& file) {
  std::u16string path = u"\\EFI\\";
  if (!vendor.empty()) path += vendor + u"\\";
  path += u"Boot\\" + file;
  for (char16_t& c : path) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  }
  return path;
}

namespace {

Common::Error RestoreUefiBootabilityBelow(boot_restore_impl& driver, i_dir& root,
                                          const std::shared_ptr<partition_info>& esp,
                                          const std::shared_ptr<partition_info>& windows) {
  std::unique_ptr<i_dir> efi = OpenOrMakeFolder(root, u"EFI");
  if (!efi) return RestoreFailure(CORVANE_HERE, Msg::Id::ZarnNoSystemDirectory);
  std::unique_ptr<i_dir> microsoft = OpenOrMakeFolder(*efi, u"Microsoft");
  if (Common::Error e = TryCopyEfiLoader(driver, esp, *efi, windows); e.HasError()) return e;
  driver.RunPass("custom-placed Windows loaders",
                 [&] { return FixCustomPlacedWindowsBootDatabases(driver, esp, windows); });
  // Without a Microsoft folder there is no store to repair.
  if (!microsoft) return RestoreFailure(CORVANE_HERE, Msg::Id::ZarnNoBootStore);
  return FixUefiNtBootDatabaseInDir(driver, microsoft.get(), windows, esp);
}

}  // namespace

Common::Error RestoreUefiBootability(boot_restore_impl& driver, const std::shared_ptr<partition_info>& esp,
                                     const std::shared_ptr<partition_info>& windows) {
  MountedRootHolder root(esp->OpenRootDirectory(false));
  if (!root) return RestoreFailure(CORVANE_HERE, Msg::Id::ZarnRepairPartitionNotFound);
  Common::Error restored = RestoreUefiBootabilityBelow(driver, *root.get(), esp, windows);
  // Folders and loaders made on the ESP are in its cache until the root's
  // flush: a flush that fails is the restore's failure.
  Common::Error flushed = root.Release();
  if (restored.HasError()) return restored;
  return flushed;
}

Common::Error TryCopyEfiLoader(boot_restore_impl& driver, const std::shared_ptr<partition_info>& esp, i_dir& efi,
                               const std::shared_ptr<partition_info>& windows) {
  std::unique_ptr<i_dir> source;
  if (!OpenWindowsBootFiles(driver, windows, kBootFilesUefi, source)) {
    // An ESP that was there before keeps the loader it has.
    if (driver.IsNewPartition(esp)) return RestoreFailure(CORVANE_HERE, Msg::Id::ZarnNoSystemDirectory);
    return {};
  }
  std::unique_ptr<i_dir> microsoft = OpenSubdirectory(&efi, u"Microsoft");
  if (!microsoft) return RestoreFailure(CORVANE_HERE, Msg::Id::ZarnNoSystemDirectory);
  std::unique_ptr<i_dir> boot = OpenOrMakeFolder(*microsoft, u"Boot");
  auto* target = dynamic_cast<rio_dir*>(boot.get());
  if (!target) return RestoreFailure(CORVANE_HERE, Msg::Id::ZarnNoSystemDirectory);

  bool newLoader = true;
  int order = 0;
  if (CompareFileVersions(boot.get(), u"bootmgfw.efi", source.get(), u"bootmgfw.efi", order)) {
    if (order >= 0) return {};
    newLoader = false;  // a refresh: the store and the firmware entry stay
  } else if (IsLrsLoaderDirectory(efi, *boot)) {
    return {};  // managed by the maker's recovery
  }

  bool restart = false;
  if (Common::Error e = AdvancedCopyDirs(source.get(), target, &restart, nullptr); e.HasError() || restart)
    return RestoreFailure(CORVANE_HERE, Msg::Id::ZarnLoaderFileNotOpened, e);

  std::unique_ptr<i_dir> defaultBoot = OpenOrMakeFolder(efi, u"Boot");
  auto* defaultTarget = dynamic_cast<o_dir*>(defaultBoot.get());
  if (!defaultTarget) return RestoreFailure(CORVANE_HERE, Msg::Id::ZarnNoSystemDirectory);
  if (!FileExistsAt(*defaultBoot, u"bootx64.efi")) {
    // Made only from a loader that opens: never an empty default loader.
    std::unique_ptr<ri_file> loader(source->OpenI(u"bootmgfw.efi", true));
    if (loader && !loader->Failed()) {
      if (Common::Error e = CopyFileToStream(*loader, *defaultTarget, u"bootx64.efi"); e.HasError()) {
        defaultTarget->Remove(u"bootx64.efi");
        defaultTarget->ClearError();
        return RestoreFailure(CORVANE_HERE, Msg::Id::ZarnLoaderFileNotOpened, e);
      }
    }
    source->ClearError();
  }
  if (!newLoader) return {};

  std::shared_ptr<partition_info> was = driver.FindSourceInCurrentModel(windows);
  std::shared_ptr<os_info> os;
  if (!was || !FindInstalledWindows(was, os)) return RestoreFailure(CORVANE_HERE, Msg::Id::ZarnRepairPartitionNotFound);
  if (Common::Error e = CopySourceBcd(os, 0, *target); e.HasError()) return e;
  const Common::Error entry = CreateLoaderBootEntry(esp, EfiLoaderPath(u"Microsoft", u"bootmgfw.efi"),
                                                    u"Windows Boot Manager", {}, kBootFirst);
  if (!entry.FindCode(Msg::Id::UefiStatusC0000454).IsOk() || !entry.FindCode(Msg::Id::UefiStatusRefused).IsOk())
    Common::Trace::LogError(RepairError::kFailureLevel, entry);
  return {};
}

Common::Error FixUefiNtBootDatabaseInDir(boot_restore_impl& driver, i_dir* directory,
                                         const std::shared_ptr<partition_info>& windows,
                                         const std::shared_ptr<partition_info>& esp) {
  std::shared_ptr<nt_boot_parser> store = directory ? OpenBcdParser(directory, kBcdUefi, false) : nullptr;
  if (!store) return RestoreFailure(CORVANE_HERE, Msg::Id::ZarnNoBootStore);
  return FixNtBootDatabase(driver, store, windows, esp);
}

namespace {

class UefiNtBootDatabaseFixer : public UefiLoaderDirVisitor {
 public:
  UefiNtBootDatabaseFixer(boot_restore_impl& driver, std::shared_ptr<partition_info> esp,
                          std::shared_ptr<partition_info> windows)
      : UefiLoaderDirVisitor(std::move(esp)), driver_(driver), windows_(std::move(windows)) {}
  Common::Error Visit(i_dir& efi, const std::u16string& vendor) override {
    std::unique_ptr<i_dir> folder = OpenSubdirectory(&efi, vendor.c_str());
    if (!folder) return RestoreFailure(CORVANE_HERE, Msg::Id::ZarnNoSystemDirectory);
    return FixUefiNtBootDatabaseInDir(driver_, folder.get(), windows_, Esp());
  }

 private:
  boot_restore_impl& driver_;
  std::shared_ptr<partition_info> windows_;
};

}  // namespace

Common::Error FixCustomPlacedWindowsBootDatabases(boot_restore_impl& driver, const std::shared_ptr<partition_info>& esp,
                                                  const std::shared_ptr<partition_info>& windows) {
  UefiNtBootDatabaseFixer fixer(driver, esp, windows);
  return IterateCustomPlacedWindowsLoadersOnEsp(esp, fixer);
}

Common::Error IterateCustomPlacedWindowsLoadersOnEsp(const std::shared_ptr<partition_info>& esp,
                                                     UefiLoaderDirVisitor& visitor) {
  MountedRootHolder root(esp ? esp->OpenRootDirectory(false) : nullptr);
  if (!root) return RestoreFailure(CORVANE_HERE, Msg::Id::ZarnRepairPartitionNotFound);
  std::unique_ptr<i_dir> efi = OpenSubdirectory(root.get(), u"EFI");
  if (!efi) return RestoreFailure(CORVANE_HERE, Msg::Id::ZarnNoSystemDirectory);
  std::unique_ptr<i_dir::iterator> it(efi->GetIterator());
  if (!it) return RestoreFailure(CORVANE_HERE, Msg::Id::ZarnNoSystemDirectory, efi->TakeError());
  std::vector<std::u16string> vendors;
  for (; !it->Failed(); it->Next()) {
    const std::u16string name = it->FileName();
    if (it->FileType() != FileType::kDirectory || name.empty() || WideEqualsNoCase(name, u"Microsoft") ||
        WideEqualsNoCase(name, u"Boot") || name == u"." || name == u"..")
      continue;
    vendors.push_back(name);
  }
  it.reset();
  efi->ClearError();
  for (const std::u16string& vendor : vendors) {
    std::unique_ptr<i_dir> folder = OpenSubdirectory(efi.get(), vendor.c_str());
    std::unique_ptr<i_dir> boot = OpenSubdirectory(folder.get(), u"Boot");
    if (boot && FileExistsAt(*boot, u"bootmgfw.efi") && FileExistsAt(*boot, u"BCD"))
      static_cast<void>(visitor.Visit(*efi, vendor));  // each folder on its own
  }
  return {};
}

}  // namespace zarn
