/*
 * Builds the list of operating systems on a computer's disks, either from records stored with a
 * point in time or by examining the disks. Detection runs entirely inside the DetectOsIteratorImpl
 * constructor, so the list is complete before a caller sees the iterator. For each disk it follows
 * EFI system partitions, then BIOS loaders, then single partitions; results pass through AddOs,
 * where the earlier of two equal descriptions stays. Windows systems already located are also kept
 * in windowsFound_, which later boot entries are resolved with. GRUB systems are found only if
 * InstallGrubDetection ran before the iterator is created.
 */
#include "core/products/zarn/os_enum/os_detect.h"

#include <string>
#include <vector>

#include "core/common/message_catalog.h"
#include "core/common/trace.h"
#include "core/da_api/archive_computer.h"
#include "core/da_api/zarn/zarn_da/da1_model.h"
#include "core/products/zarn/cfg_os/bcd_store.h"
#include "core/products/zarn/cfg_os/boot_ini.h"
#include "core/products/zarn/os_enum/file_readers.h"
#include "core/products/zarn/os_enum/mounted_partition.h"
#include "core/products/zarn/os_enum/os_enum_trace.h"
#include "core/products/zarn/os_enum/os_types.h"
#include "core/products/zarn/os_enum/partition_helper.h"
#include "core/products/zarn/os_enum/serialize.h"
#include "core/products/zarn/os_enum/wimboot_resolver.h"
#include "messages/core_products_zarn.h"

namespace zarn {
namespace {

// A missing partition is passed on as a null identifier, so how two absent partitions compare is
// decided by IdentifierAccepts alone.
bool SamePartitionId(const std::shared_ptr<partition_info>& a, const std::shared_ptr<partition_info>& b) {
  std::shared_ptr<partition_identifier> ia = a ? a->GetIdentifier() : nullptr;
  std::shared_ptr<partition_identifier> ib = b ? b->GetIdentifier() : nullptr;
  return IdentifierAccepts(ia, ib);
}

}  // namespace

// Name and type take no part. One Windows started from two boot partitions therefore stays two
// entries, while a second find with the same partitions and root is dropped even if its type
// differs. Roots compare by exact characters, so "Windows" and "WINDOWS" count as different.
bool IsSameOs(os_info& a, os_info& b) {
  return SamePartitionId(a.GetBootPartition(), b.GetBootPartition()) &&
         SamePartitionId(a.GetSystemPartition(), b.GetSystemPartition()) && a.GetSystemRoot() == b.GetSystemRoot();
}

namespace {

// The systems a backup stored with a point in time: every record with both
// a boot and a system partition, or with a disk, in record order. `error`
// is the list reader's.
class MetaInfoOsIteratorImpl : public OsIteratorImpl {
 public:
  MetaInfoOsIteratorImpl(Common::Error& error, const ComputerRef& computer, const std::string& text) {
    std::vector<OsSerializedInfo> records;
    error = DeserializeOses(records, computer, text);
    for (const OsSerializedInfo& record : records) {
      // A record with only one of the two partitions is traced and skipped, unless it names a
      // disk; a disk alone is enough.
      if ((record.bootPartition && record.systemPartition) || record.disk) {
        list_.push_back(std::make_shared<os_info_impl>(record));
      } else {
        OsEnumTracef("Invalid serialized OS info for %s", WideToNarrow(record.name).c_str());
      }
    }
    Rewind();
  }
};

}  // namespace

std::shared_ptr<os_iterator> CreateOsIterator(const std::shared_ptr<computer_info>& computer,
                                              const std::shared_ptr<pit_identifier>& filter) {
  // A point in time of an archive computer may carry the list of the systems
  // the backup found: it is taken as stored. A list the archive does not
  // have, or one that does not read, leaves the systems to detection.
  const std::uint64_t reader = filter && computer ? computer->GetArchiveReader() : 0;
  if (reader != 0) {
    std::string text;
    if (reinterpret_cast<DaArchiveReader*>(reader)->ReadSerializedOses(filter->GetPitNumber(), text).IsOk()) {
      Common::Error error;
      auto stored = std::make_shared<MetaInfoOsIteratorImpl>(error, ComputerRef{computer, filter}, text);
      // Only the error decides. A stored list that reads well but holds no usable record is still
      // returned, as an empty iterator, and no detection follows.
      if (error.IsOk()) return stored;
    }
  }
  return std::make_shared<DetectOsIteratorImpl>(computer, filter);
}

// A null computer gives a valid iterator over an empty list. The inner block closes the trace
// scope before the iterator is rewound.
DetectOsIteratorImpl::DetectOsIteratorImpl(const std::shared_ptr<computer_info>& computer,
                                           const std::shared_ptr<pit_identifier>& filter)
    : computer_{computer, filter}, partitionSet_(CreatePartitionSet(ROPartitionMounter::Instance())) {
  {
    OsEnumTraceScope scope("Operating systems detect %s", DescribeComputer(computer).c_str());
    if (computer) {
      // All disks go into the set before the first detector runs, because a GRUB menu on one disk
      // may name partitions of another.
      partitionSet_->AddDisks(computer_.GetDisks());
      for (auto disks = computer_.GetDisks(); disks && disks->IsValid(); disks->Next()) {
        std::shared_ptr<disk_info> disk = disks->Get();
        if (!disk) continue;
        // The order of the three passes decides which description survives. If the same Linux
        // system is reached from the MBR and from a partition's boot sector, the MBR find comes
        // first and its type stays.
        DetectEspOses(disk);
        DetectBiosLoaders(disk);
        DetectPartitions(disk);
      }
    }
  }
  Rewind();
}

// The search is linear and compares with each listed system. A null description is ignored, so
// callers need not test for it.
void DetectOsIteratorImpl::AddOs(const std::shared_ptr<os_info>& os) {
  if (!os) return;
  for (const auto& listed : list_) {
    if (IsSameOs(*listed, *os)) return;
  }
  list_.push_back(os);
  OsEnumTracef("New OS added - %s", WideToNarrow(os->GetName()).c_str());
}

void DetectOsIteratorImpl::AddVisitedWindows(const std::shared_ptr<partition_info>& system,
                                             const std::u16string& root) {
  windowsFound_.push_back({system, root});
}

// The result of the walk is dropped: a disk that cannot be walked adds no systems here, and the
// passes after this one still run.
void DetectOsIteratorImpl::DetectEspOses(const std::shared_ptr<disk_info>& disk) {
  EspOsDetector detector(*this);
  static_cast<void>(IterateDisk(disk, detector));
}

// On an MBR disk the loader is looked for at once. On a GPT disk this happens only after a BIOS
// boot partition is found, and a disk of another style is left alone.
void DetectOsIteratorImpl::DetectBiosLoaders(const std::shared_ptr<disk_info>& disk) {
  OsEnumTraceScope scope("Detect OSes in Bios %s", DescribeDisk(disk).c_str());
  const std::uint32_t style = disk->GetPartitionStyle();
  if (style == kStyleMbr) {
    DetectGrubOsesOnDisk(disk);
  } else if (style == kStyleGpt) {
    BiosBootPartitionDetector detector(*this);
    // A disk that cannot be walked has no BIOS boot partition to follow.
    static_cast<void>(IterateDisk(disk, detector));
  }
}

void DetectOsIteratorImpl::DetectPartitions(const std::shared_ptr<disk_info>& disk) {
  OsEnumTraceScope scope("Detect partitions %s", DescribeDisk(disk).c_str());
  std::unique_ptr<FdiskErrorCallBackPreserver> guard = CreateFdiskErrorCallBackPreserver();
  for (auto parts = disk->GetPartitions(); parts && parts->IsValid(); parts->Next()) {
    std::shared_ptr<partition_info> partition = parts->Get();
    if (partition) DetectPartition(disk, partition);
  }
}

void DetectOsIteratorImpl::DetectPartition(const std::shared_ptr<disk_info>& disk,
                                           const std::shared_ptr<partition_info>& partition) {
  OsEnumTraceScope scope("Detect partition %s", DescribePartition(partition).c_str());
  // The boot sector picks exactly one Microsoft path. Whatever is not recognised as one of the
  // three falls to the default, where GRUB and ESX are both tried, since neither excludes the
  // other.
  switch (GetBootLoaderKind(*partition)) {
    case kLoaderMsDos:
      DetectWin9x(partition);
      break;
    case kLoaderNtldr:
      DetectNtldr(disk, partition);
      break;
    case kLoaderBootmgr:
      DetectBootmgr(disk, partition);
      break;
    default:
      DetectGrubOsesOnPartition(disk, partition);
      // The error is dropped on purpose: a partition that cannot be inspected simply counts as no
      // ESX partition.
      static_cast<void>(DetectEsxBootPartition(disk, partition));
      break;
  }
}

void DetectOsIteratorImpl::DetectNtldr(const std::shared_ptr<disk_info>& disk,
                                       const std::shared_ptr<partition_info>& partition) {
  std::unique_ptr<i_dir> root = partition->OpenRootDirectory(false);
  if (!root) {
    OsEnumTrace("Root folder not mounted!");
    return;
  }
  DetectNtldrOses(disk, partition, root.get(), u"ntldr");
}

void DetectOsIteratorImpl::DetectBootmgr(const std::shared_ptr<disk_info>& disk,
                                         const std::shared_ptr<partition_info>& partition) {
  std::unique_ptr<i_dir> root = partition->OpenRootDirectory(false);
  if (!root) {
    OsEnumTrace("Root folder not mounted!");
    return;
  }
  DetectBootmgrOses(disk, partition, root.get());
}

// Reached from a partition's root with the fixed name "ntldr", and again from
// DetectNtFromBootStore with the path a boot entry gives. In both cases boot.ini is read from
// `directory`, and a missing or empty loader ends the search before boot.ini is looked at.
void DetectOsIteratorImpl::DetectNtldrOses(const std::shared_ptr<disk_info>& disk,
                                           const std::shared_ptr<partition_info>& partition, i_dir* directory,
                                           const std::u16string& loader) {
  if (GetFileSize(directory, loader.c_str()) == 0) {
    OsEnumTrace("ntldr is absent or empty");
    return;
  }
  std::vector<std::uint8_t> text;
  const std::uint32_t length = ReadWholeFile(directory, u"boot.ini", text);
  if (length == 0) {
    OsEnumTrace("boot.ini is absent or empty");
    return;
  }
  {
    OsEnumTraceScope scope("boot.ini file content");
    std::size_t position = 0;
    // `position` carries the reading place from line to line. This pass only feeds the trace; the
    // parser below opens boot.ini for itself.
    for (std::string line; ReadTextLine(line, text.data(), position, length);) OsEnumTracef("%s", line.c_str());
  }
  std::shared_ptr<nt_boot_parser> parser = OpenBootIni(directory);
  if (parser) DetectNtFromBootStore(disk, partition, *parser, directory);
}

void DetectOsIteratorImpl::DetectBootmgrOses(const std::shared_ptr<disk_info>& disk,
                                             const std::shared_ptr<partition_info>& partition, i_dir* directory) {
  bool present = false;
  {
    // The inner block closes the file before the directory is used again. The directory's error is
    // then cleared, so that a failed probe is not carried into the reads that follow.
    std::unique_ptr<ri_file> bootmgr(directory->OpenI(u"bootmgr", true));
    present = bootmgr && !bootmgr->Failed();
    directory->ClearError();
  }
  // The boot sector may ask for BOOTMGR although the file is gone, so an NTLDR installation in the
  // same root is still given a chance.
  if (!present) {
    OsEnumTrace("Bootmgr is absent. Try to detect ntldr");
    DetectNtldrOses(disk, partition, directory, u"ntldr");
    return;
  }
  std::shared_ptr<nt_boot_parser> parser = OpenBcdParser(directory, kBcdBios, true);
  if (parser) DetectNtFromBootStore(disk, partition, *parser, directory);
}

void DetectOsIteratorImpl::DetectEfiMicrosoftOses(const std::shared_ptr<disk_info>& disk,
                                                  const std::shared_ptr<partition_info>& partition, i_dir* efi) {
  std::unique_ptr<i_dir> microsoft = OpenSubdirectory(efi, u"Microsoft");
  if (!microsoft) return;
  std::shared_ptr<nt_boot_parser> parser = OpenBcdParser(microsoft.get(), kBcdUefi, true);
  if (parser) DetectNtFromBootStore(disk, partition, *parser, microsoft.get());
}

// Walks the entries of one boot store, whichever loader it belongs to. An entry is handled in one
// of three ways: followed to another NTLDR, resolved to a Windows NT system, or followed to a boot
// sector file that may start Windows 9x. A `continue` gives up one entry only, and the rest of the
// store is still read.
void DetectOsIteratorImpl::DetectNtFromBootStore(const std::shared_ptr<disk_info>& disk,
                                                 const std::shared_ptr<partition_info>& partition,
                                                 nt_boot_parser& parser, i_dir* directory) {
  std::unique_ptr<nt_boot_iterator> entries(parser.CreateIterator());
  if (!entries) return;
  const std::uint32_t generation = parser.GetLoaderGeneration();
  if (generation >= 3) return;
  for (; entries->IsValid(); entries->Next()) {
    std::unique_ptr<nt_boot_entry> entry(entries->Get());
    if (!entry) {
      OsEnumTrace("Null NT boot entry!");
      continue;
    }
    std::u16string ntldr;
    // Tested first, so an entry that names an NTLDR leads to the systems in boot.ini and is never
    // listed as a system itself.
    if (entry->GetNtldrPath(ntldr)) {
      DetectNtldrOses(disk, partition, directory, ntldr);
    } else if (entry->IsWindowsEntry()) {
      // The description is filled in step by step and handed to AddOs only at the end. Each
      // `continue` on the way discards it, so no system without a partition, root or type gets
      // listed from here.
      auto os = std::make_shared<os_info_impl>(OsTypeNone);
      os->SetName(entry->GetDescription());
      os->SetBootPartition(partition);
      // The Windows systems found so far, on this disk and on those before it, are given to the
      // resolver, which makes the order of the entries matter.
      NtEntryLocation location(windowsFound_);
      location.FromEntry(*entry, generation, kOsDevice);
      std::shared_ptr<partition_info> system = location.Resolve(disk, partition);
      if (!system) {
        OsEnumTrace("System partition not defined!");
        continue;
      }
      os->SetSystemPartition(system);
      const std::u16string root = entry->GetSystemRoot();
      if (root.empty()) {
        OsEnumTrace("System root not defined!");
        continue;
      }
      os->SetSystemRoot(root);
      std::unique_ptr<i_dir> systemRoot = OpenWimbootRoot(system);
      if (!systemRoot) {
        OsEnumTrace("System root folder not mounted!");
        continue;
      }
      std::uint16_t major = 0, minor = 0;
      // The type comes from the kernel file's version, not from the entry's description, which is
      // free text that a user can edit.
      const bool versioned = GetNtoskrnlVersion(systemRoot.get(), root, major, minor);
      // Nothing below reads from this directory, so it is closed before the system is recorded.
      systemRoot.reset();
      if (!versioned) continue;
      const std::int32_t type = OsTypeFromWindowsVersion(major, minor);
      if (type == OsTypeNone) continue;
      os->SetType(type);
      // Recorded before AddOs and independently of it, so a Windows that AddOs drops as a
      // duplicate still helps to resolve later entries.
      AddVisitedWindows(system, root);
      AddOs(os);
    } else if (entry->IsDosPathEntry()) {
      std::uint32_t scheme = 0;
      // Drive letters need a scheme that fits the loader. A generation other than 1 or 2 has none
      // here, and its DOS entries are skipped.
      if (generation == 1) {
        scheme = 6;
      } else if (generation == 2) {
        scheme = 7;
      } else {
        continue;
      }
      const std::u16string path = entry->GetBootSectorFile();
      // Four characters are the least that can name a file on a drive. "C:\bootsect.dos" splits
      // into the letter C and, from index 3 on, "bootsect.dos"; "C:\" has three characters and is
      // skipped.
      if (path.size() < 4) continue;
      std::shared_ptr<partition_info> target;
      if (computer_.computer->GetPartitionByLetter(computer_.filter, static_cast<char>(path[0] & 0xFF), scheme,
                                                   target).HasError() ||
          !target) {
        continue;
      }
      std::unique_ptr<i_dir> targetRoot = target->OpenRootDirectory(false);
      std::vector<std::uint8_t> sector;
      const std::uint32_t size = ReadWholeFile(targetRoot.get(), path.substr(3).c_str(), sector);
      // Only whole sectors are accepted: 512 or 1024 bytes pass, 700 do not. The classifier thus
      // gets at least one full sector.
      if (size == 0 || size % 512 != 0) continue;
      if (ClassifyBootSector(sector.data(), target->GetKind()) == kLoaderMsDos) DetectWin9x(partition);
    }
  }
}

// The texts are tried from the newest system down, and the first hit wins. A loader holding both
// "Windows 98" and "FAT32" gives 9; with the tests reversed it would give 8. A file that cannot be
// read has length 0, fails each test and gives 5.
std::int32_t DetectWin9xVersion(i_dir* root, const char16_t* loader) {
  std::vector<std::uint8_t> bytes;
  const std::uint32_t length = ReadWholeFile(root, loader, bytes);
  auto has = [&](const char* text) {
    const std::string needle(text);
    return length >= needle.size() &&
           std::search(bytes.begin(), bytes.begin() + length, needle.begin(), needle.end()) != bytes.begin() + length;
  };
  if (has("MSCM")) return 11;
  if (has("Windows 98")) return 9;
  if (has("FAT32")) return 8;
  return 5;
}

// The loader must be present and large enough, a configuration file must name the Windows folder,
// and that folder's drive letter must resolve to a partition. If one of these steps fails, nothing
// is added.
void DetectOsIteratorImpl::DetectWin9x(const std::shared_ptr<partition_info>& partition) {
  OsEnumTraceScope scope("DetectWin9x");
  std::unique_ptr<i_dir> root = partition->OpenRootDirectory(false);
  if (!root) {
    OsEnumTrace("Root folder not mounted!");
    return;
  }
  // While an earlier MS-DOS is booted, Windows 95 keeps its own IO.SYS as WINBOOT.SYS and its
  // MSDOS.SYS as MSDOS.W40. The renamed files are tried first, as the plain names may then belong
  // to the old DOS.
  const char16_t* loader = u"winboot.sys";
  std::uint64_t loaderSize = GetFileSize(root.get(), loader);
  if (loaderSize == 0) {
    loader = u"io.sys";
    loaderSize = GetFileSize(root.get(), loader);
  }
  if (loaderSize == 0) {
    OsEnumTrace("io.sys is absent or empty");
    return;
  }
  OsEnumTracef("io.sys size is %llu", static_cast<unsigned long long>(loaderSize));
  // Tells the Windows loader from that of plain MS-DOS, whose IO.SYS in version 6 is only about 40
  // KB. A size of exactly 100000 still passes.
  if (loaderSize < 100000) return;
  const char16_t* config = nullptr;
  // The first file that is not empty is used alone; a value missing from it is not looked up in
  // the others.
  for (const char16_t* name : {u"winboot.ini", u"msdos.w40", u"msdos.sys"}) {
    if (GetFileSize(root.get(), name) != 0) {
      config = name;
      break;
    }
  }
  if (!config) {
    OsEnumTrace("msdos.sys is absent");
    return;
  }
  const std::string windir = ReadIniValue(root.get(), config, "Paths", "WinDir");
  if (windir.empty()) {
    OsEnumTrace("windir is absent");
    return;
  }
  OsEnumTracef("windir is %s", windir.c_str());
  const std::int32_t type = DetectWin9xVersion(root.get(), loader);
  auto os = std::make_shared<os_info_impl>(type);
  os->SetBootPartition(partition);
  std::shared_ptr<partition_info> system;
  // The scheme depends on the detected type, so the version has to be known before the letter can
  // be resolved.
  if (computer_.computer->GetPartitionByLetter(computer_.filter, windir[0], DriveLetterSchemeForOsType(type), system)
          .HasError() ||
      !system) {
    OsEnumTrace("System partition not defined");
    return;
  }
  os->SetSystemPartition(system);
  // With WinDir "C:\WINDOWS" the letter C gives the system partition and the text from index 3,
  // "WINDOWS", the root. A value of three characters or fewer gives an empty root, which is
  // accepted here, unlike for NT entries.
  os->SetSystemRoot(NarrowToWide(windir.size() > 3 ? windir.substr(3) : std::string()));
  AddOs(os);
}

// ---------------------------------------------------------------- GRUB and ESX

namespace {

// A static inside the function is built on first use, so the table can be installed even while
// other units are still being initialised. Until then its entries are null and the GRUB detectors
// find nothing.
GrubDetection& GrubServices() {
  static GrubDetection services;
  return services;
}

// A failure inside a GRUB detector: traced at level 3 below "Failed to
// detect OS." and dropped, so that detection goes on.
void LogGrubDetectFailure(const Common::ErrorLocation& where, const Common::Error& cause) {
  Common::Error error(where, Msg::Id::ZarnOsDetectFailed, Common::LocalizeText(Msg::ZarnOsDetectFailed));
  error.AddError(cause);
  Common::Trace::LogError(3, error);
}

Common::Error NoSectorDevice(const Common::ErrorLocation& where) {
  return Common::Error::ErrorNoText(where, Msg::Id::ZarnGrubNoDevice);
}

}  // namespace

// Replaces the whole table. An entry left null in `services` switches its step off, even if an
// earlier call had set it.
void InstallGrubDetection(const GrubDetection& services) { GrubServices() = services; }
const GrubDetection& InstalledGrubDetection() { return GrubServices(); }

void DetectOsIteratorImpl::AddGrubSystems(const std::shared_ptr<GrubLoader>& loader, std::int32_t type) {
  if (!GrubServices().listSystems) return;
  for (const std::shared_ptr<os_info>& system : GrubServices().listSystems(loader, partitionSet_)) {
    if (!system) continue;
    if (type == OsTypeNone) {
      AddOs(system);
      continue;
    }
    // The type is changed on a copy, so the description handed out by listSystems, which others
    // may share, keeps its own.
    auto copy = std::make_shared<os_info_impl>(*system);
    copy->SetType(type);
    AddOs(copy);
  }
}

void DetectOsIteratorImpl::DetectGrubOsesOnDisk(const std::shared_ptr<disk_info>& disk) {
  try {
    std::shared_ptr<Fdisk::SimpleDisk> device = disk->GetSimpleDisk();
    // Thrown only to reach the handler below, so that a missing device is traced in the same way
    // as a failure inside the loader code.
    if (!device) throw NoSectorDevice(CORVANE_HERE);
    if (!GrubServices().biosLoader) return;
    std::shared_ptr<GrubLoader> loader = GrubServices().biosLoader(disk, device);
    if (loader) AddGrubSystems(loader, kOsTypeLinuxMbr);
  } catch (const Common::Error& error) {
    LogGrubDetectFailure(CORVANE_HERE, error);
  }
}

void DetectOsIteratorImpl::DetectGrubOsesOnPartition(const std::shared_ptr<disk_info>& disk,
                                                     const std::shared_ptr<partition_info>& partition) {
  try {
    std::unique_ptr<PartitionHelper> helper = CreatePartitionHelper(partition, ROPartitionMounter::Instance());
    if (!helper) throw NoSectorDevice(CORVANE_HERE);
    // An offline description has no boot sectors to read.
    std::shared_ptr<computer_info> computer = helper->GetComputer();
    if (!computer || computer->IsOffline()) return;
    std::shared_ptr<Fdisk::SimpleDisk> device = partition->GetSimpleDisk();
    if (!device) throw NoSectorDevice(CORVANE_HERE);
    if (!GrubServices().biosLoader) return;
    // The same service as for a whole disk, but `device` is now the partition, so its sector 0 is
    // the partition's boot sector.
    std::shared_ptr<GrubLoader> loader = GrubServices().biosLoader(disk, device);
    if (loader) AddGrubSystems(loader, OsTypeNone);
  } catch (const Common::Error& error) {
    LogGrubDetectFailure(CORVANE_HERE, error);
  }
}

void DetectOsIteratorImpl::DetectEfiGrubOses(const std::shared_ptr<disk_info>& disk,
                                             const std::shared_ptr<partition_info>& partition, i_dir* efi) {
  if (!efi) return;
  std::unique_ptr<i_dir::iterator> entries(efi->GetIterator());
  if (!entries) {
    efi->ClearError();
    return;
  }
  // Looks only at the direct subfolders of EFI. Microsoft is among them and gets no special
  // treatment.
  for (; !entries->Failed(); entries->Next()) {
    if (entries->FileType() != FileType::kDirectory) continue;
    std::unique_ptr<i_dir> directory(efi->OpenDir(entries.get()));
    // Cleared after each attempt, so that a folder that does not open leaves no error on `efi` for
    // the next one.
    efi->ClearError();
    if (directory) DetectEfiGrubOsesInDirectory(disk, partition, *directory);
  }
}

void DetectOsIteratorImpl::DetectEfiGrubOsesInDirectory(const std::shared_ptr<disk_info>& disk,
                                                        const std::shared_ptr<partition_info>& partition,
                                                        i_dir& directory) {
  // Caught like the other GRUB detectors: one folder that cannot be read
  // must not end the enumeration (and with it the boot restore's later
  // passes).
  try {
    if (!GrubServices().uefiLoader) return;
    std::shared_ptr<GrubLoader> loader = GrubServices().uefiLoader(disk, partition, directory);
    if (loader) AddGrubSystems(loader, kOsTypeLinuxUefi);
  } catch (const Common::Error& error) {
    LogGrubDetectFailure(CORVANE_HERE, error);
  }
}

// Runs once per disk, since stopping ends the search at the first BIOS boot partition. The nested
// walk tries GRUB on partitions with Microsoft boot sectors too, which DetectPartition would not.
// Partitions visited again in that later pass add nothing new, as AddOs drops the repeats.
std::uint32_t BiosBootPartitionDetector::OnFound(const std::shared_ptr<partition_info>& partition) {
  std::shared_ptr<disk_info> disk = partition->GetDisk();
  if (!disk) return kVisitStop;
  owner_.DetectGrubOsesOnDisk(disk);
  PartitionGrubDetector partitions(owner_, disk);
  // A walk that cannot start finds nothing more; the pass is over either way.
  static_cast<void>(IterateDisk(disk, partitions));
  return kVisitStop;
}

std::uint32_t PartitionGrubDetector::Visit(const std::shared_ptr<partition_info>& partition) {
  owner_.DetectGrubOsesOnPartition(disk_, partition);
  return 0;
}

// Needs nothing but the partition's description, so it can be asked before anything is mounted.
// The label match respects case: "ESXi-5" passes, "esxi" does not.
bool IsEsxBootPartitionCandidate(const std::shared_ptr<disk_info>& disk,
                                 const std::shared_ptr<partition_info>& partition) {
  const std::uint32_t style = disk->GetPartitionStyle();
  if (style == kStyleMbr) {
    if (!partition->IsActive()) return false;
  } else if (style == kStyleGpt) {
    if (partition->GetTypeGuid() != kEfiSystemPartitionType) return false;
  } else {
    return false;
  }
  if (partition->GetKind() != kKindFat16) return false;
  const std::u16string label = partition->GetLabel();
  return label.find(u"Hypervisor") != std::u16string::npos || label.find(u"ESXi") != std::u16string::npos;
}

// The tests run from cheap to costly, and the root is opened only for a candidate. The default
// entry of syslinux.cfg must be exactly "safeboot.c32", and that file must also be there.
Common::Error DetectOsIteratorImpl::DetectEsxBootPartition(const std::shared_ptr<disk_info>& disk,
                                                           const std::shared_ptr<partition_info>& partition) {
  std::unique_ptr<PartitionHelper> helper = CreatePartitionHelper(partition, ROPartitionMounter::Instance());
  if (!helper) return Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::ZarnNoPartitionHelper);
  std::shared_ptr<computer_info> computer = helper->GetComputer();
  if (!computer || computer->IsOffline()) return {};
  if (!IsEsxBootPartitionCandidate(disk, partition)) return {};
  MountedRootHolder root(partition->OpenRootDirectory(false));
  if (!root) return {};
  if (ReadConfigValue(root.get(), u"syslinux.cfg", "default") != "safeboot.c32") return {};
  bool present = false;
  {
    std::unique_ptr<ri_file> file(root.get()->OpenI(u"safeboot.c32", false));
    present = file != nullptr;
  }
  root.get()->ClearError();
  if (!present) return {};
  auto esx = std::make_shared<os_info_impl>(kOsTypeEsx);
  esx->SetBootPartition(partition);
  // ESX boots and runs from the same partition here. No system root is set, so the partition alone
  // tells two ESX finds apart.
  esx->SetSystemPartition(partition);
  AddOs(esx);
  return {};
}

// Returns 0 on failure too, so that a second EFI system partition on the disk is still examined
// when the first does not mount.
std::uint32_t EspOsDetector::OnFound(const std::shared_ptr<partition_info>& partition) {
  std::unique_ptr<i_dir> root = partition->OpenRootDirectory(false);
  if (!root) {
    OsEnumTrace("EFI system partition not mounted!");
    return 0;
  }
  std::unique_ptr<i_dir> efi = OpenSubdirectory(root.get(), u"EFI");
  if (!efi) {
    OsEnumTrace("EFI dir is absent");
    return 0;
  }
  std::shared_ptr<disk_info> disk = partition->GetDisk();
  owner_.DetectEfiMicrosoftOses(disk, partition, efi.get());
  owner_.DetectEfiGrubOses(disk, partition, efi.get());
  return 0;
}

}  // namespace zarn
