// The per-Windows restore over a model held in memory whose file systems are
// folders: a Windows copied from one disk to another is made bootable for
// the firmware its new disk needs. One table runs the decision (style of the
// disk now x style before x the disk's unsupported code) and looks at what
// each repair leaves behind: the EFI loader on the ESP, our MBR loader in
// sector 0, our NTFS boot program on the active partition, the boot
// sector's geometry fields. Loader files are PE images with version
// resources (mingw-w64 binutils), stores BCD hives made by hivexregedit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/codec/fat/fat_codec.h"
#include "core/da_api/zarn/zarn_da/da1_model.h"
#include "core/fdisk/bootcode/bootcode.h"
#include "core/products/zarn/cfg_os/boot_restore.h"
#include "core/products/zarn/cfg_os/failed_repairs.h"
#include "core/products/zarn/cfg_os/windows_restore.h"
#include "core/products/zarn/os_enum/file_readers.h"
#include "core/resizer/ntfs/bootcode/ntfs_bootcode.h"
#include "messages/core_products_zarn_ids.h"
#include "core/grub_parser/uefi_bootvars/load_options.h"
#include "core/platform/efivars/efivars_test.h"
#include "core/platform/system/security.h"
#include "core/products/zarn/cfg_os/win_esp_fixer.h"
#include "testing/boot_fixture.h"
#include "testing/efivars.h"
#include "testing/fat_driver_mount.h"
#include "testing/fat_images.h"
#include "testing/images.h"
#include "testing/hive_fixture.h"
#include "testing/fake_os_model.h"
#include "testing/faulty_dir.h"
#include "testing/ntfs_driver_mount.h"
#include "testing/ntfs_images.h"
#include "testing/testkit.h"

namespace windows_restore_test {

namespace fs = std::filesystem;
using testkit::FakeComputer;
using testkit::FakeDisk;
using testkit::FakeModel;
using testkit::FakePartition;

constexpr char kSourceDiskGuid[] = "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F1";
constexpr char kSourceWindowsGuid[] = "21436587-A9CB-4DFE-8123-456789ABCDEF";
constexpr char kSourceEspGuid[] = "31425364-7586-4A9B-8CDE-F0123456789A";
constexpr char kTargetDiskGuid[] = "5A6B7C8D-1E2F-4A3B-8C4D-5E6F7A8B9C0D";
constexpr char kTargetEspGuid[] = "6B7C8D9E-2F3A-4B4C-9D5E-6F7A8B9C0D1E";
constexpr char kCopyGuid[] = "7C8D9E0F-3A4B-4C5D-8E6F-7A8B9C0D1E2F";
constexpr std::uint32_t kSourceSignature = 0x11223344;
constexpr std::uint32_t kTargetSignature = 0x55667788;
constexpr std::uint64_t kSourceWindowsStart = 300000;
constexpr std::uint64_t kCopyStart = 400000;

void Write(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  testkit::WriteFile(file, bytes);
}

// A FAT32 boot sector whose code names BOOTMGR, as the boot manager's does.
std::vector<std::uint8_t> BootmgrBootSector() {
  std::vector<std::uint8_t> sector(512, 0);
  const std::uint8_t head[] = {0xEB, 0x58, 0x90, 'M', 'S', 'W', 'I', 'N', '4', '.', '1'};
  std::memcpy(sector.data(), head, sizeof head);
  std::memcpy(sector.data() + 82, "FAT32   ", 8);
  std::memcpy(sector.data() + 0x1A0, "BOOTMGR    ", 11);
  sector[510] = 0x55;
  sector[511] = 0xAA;
  return sector;
}

// An NTFS boot sector whose volume fields (3 to 83) are a recognisable pattern.
std::vector<std::uint8_t> NtfsBootSector() {
  std::vector<std::uint8_t> sector(512, 0xCC);
  std::memcpy(sector.data(), "\xEB\x52\x90NTFS    ", 11);
  for (std::size_t i = 11; i < 84; ++i) sector[i] = static_cast<std::uint8_t>(i);
  sector[510] = 0x55;
  sector[511] = 0xAA;
  return sector;
}

// The loader files and stores, made once: each PE takes a link.
struct Files {
  testkit::TempDir dir;
  fs::path bootmgr, oldBootmgr, bootmgfw, oldBootmgfw, kernel, gptStore, mbrStore;
  Files() {
    bootmgr = dir / "bootmgr";
    oldBootmgr = dir / "bootmgr-old";
    bootmgfw = dir / "bootmgfw";
    oldBootmgfw = dir / "bootmgfw-old";
    kernel = dir / "kernel";
    testkit::MakeVersionedPe(bootmgr, 10, 0, 19041, 1, true);
    testkit::MakeVersionedPe(oldBootmgr, 6, 1, 7601, 0, true);
    testkit::MakeVersionedPe(bootmgfw, 10, 0, 19041, 1);
    testkit::MakeVersionedPe(oldBootmgfw, 6, 1, 7601, 0);
    testkit::MakeVersionedPe(kernel, 10, 0, 19041, 1);
    testkit::BcdWindowsEntry gpt;
    gpt.osDevice = gpt.appDevice = testkit::BcdGptDevice(kSourceDiskGuid, kSourceWindowsGuid);
    gpt.loader = "\\Windows\\system32\\winload.efi";
    gptStore = dir / "gpt-BCD";
    testkit::MakeMergedHive(gptStore, testkit::BcdStoreText(gpt));
    testkit::BcdWindowsEntry mbr;
    mbr.osDevice = mbr.appDevice = testkit::BcdMbrDevice(kSourceSignature, kSourceWindowsStart * 512);
    mbrStore = dir / "mbr-BCD";
    testkit::MakeMergedHive(mbrStore, testkit::BcdStoreText(mbr));
  }
};

const Files& SharedFiles() {
  static const Files* files = new Files;
  return *files;
}

void Copy(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

// The run's failed repairs are one, with `code` in its chain.
void ExpectOnlyFailure(Common::MessageId code) {
  const std::vector<Common::Error> failed = zarn::TakeFailedRepairs();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_FALSE(failed[0].FindCode(code).IsOk()) << std::hex << failed[0].GetCode();
}

// The entries of a host folder, sorted.
std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

zarn::Guid G(const char* text) { return testkit::GuidOfText(text); }

// An NTFS partition of 100000 sectors whose file system is `root`.
FakePartition Part(std::uint64_t id, std::uint64_t number, std::uint64_t start, const fs::path& root) {
  FakePartition p;
  p.id = id;
  p.number = number;
  p.start = start;
  p.length = 100000;
  p.kind = zarn::kKindNtfs;
  p.root = root;
  return p;
}

struct Layout {
  std::uint32_t currentStyle;
  std::uint32_t sourceStyle;
  std::uint64_t unsupported = 0;
  bool copied = true;       // the Windows partition has a source identifier
  bool pairOnly = false;    // named only by a restored pair
  bool loaderPartition = true;  // the current disk has an ESP (GPT) or an active partition (MBR)
};

// Computer 1: disk 2 holds the Windows as it was (its loader partition 201,
// the Windows 202) in `sourceStyle`; disk 3 (`currentStyle`, BIOS 0x80)
// holds the loader partition 301 (an ESP on GPT, the active NTFS partition
// on MBR) and the Windows copy 302, restored from 202.
struct Scenario {
  testkit::TempDir dir;
  std::shared_ptr<FakeModel> model = std::make_shared<FakeModel>();
  fs::path sourceLoader, sourceWindows, target, copy;

  explicit Scenario(const Layout& layout) {
    const Files& f = SharedFiles();
    sourceLoader = dir / "source-loader";
    sourceWindows = dir / "source-windows";
    target = dir / "target";
    copy = dir / "copy";
    fs::create_directories(target);
    for (const fs::path& windows : {sourceWindows, copy}) {
      Copy(f.kernel, windows / "Windows" / "system32" / "ntoskrnl.exe");
      Copy(f.bootmgr, windows / "Windows" / "Boot" / "PCAT" / "bootmgr");
      Write(windows / "Windows" / "Boot" / "PCAT" / "memtest.exe", "memtest");
      Copy(f.bootmgfw, windows / "Windows" / "Boot" / "EFI" / "bootmgfw.efi");
      Write(windows / "Windows" / "Boot" / "EFI" / "memtest.efi", "memtest");
    }

    FakeDisk source;
    source.number = 2;
    source.biosNumber = 0x81;
    source.style = layout.sourceStyle;
    FakePartition loader = Part(201, 1, 2048, sourceLoader);
    FakePartition windows = Part(202, 2, kSourceWindowsStart, sourceWindows);
    if (layout.sourceStyle == zarn::kStyleGpt) {
      source.guid = G(kSourceDiskGuid);
      loader.kind = zarn::kKindFat32;
      loader.typeByte = 0xEF;
      loader.guid = G(kSourceEspGuid);
      windows.guid = G(kSourceWindowsGuid);
      Copy(f.bootmgfw, sourceLoader / "EFI" / "Microsoft" / "Boot" / "bootmgfw.efi");
      Copy(f.gptStore, sourceLoader / "EFI" / "Microsoft" / "Boot" / "BCD");
    } else {
      source.signature = kSourceSignature;
      loader.kind = zarn::kKindFat32;
      loader.active = true;
      loader.bootSector = BootmgrBootSector();
      Copy(f.bootmgr, sourceLoader / "bootmgr");
      Copy(f.mbrStore, sourceLoader / "Boot" / "BCD");
    }
    source.partitions = {loader, windows};

    FakeDisk current;
    current.number = 3;
    current.biosNumber = 0x80;
    current.style = layout.currentStyle;
    current.unsupported = layout.unsupported;
    current.sector0.assign(512, 0);
    current.sector0[510] = 0x55;
    current.sector0[511] = 0xAA;
    current.geometry.sectorsPerTrack = 63;
    current.geometry.highestHead = 254;
    FakePartition targetLoader = Part(301, 1, 2048, target);
    FakePartition windowsCopy = Part(302, 2, kCopyStart, copy);
    windowsCopy.restoredFrom = layout.copied ? 202 : 0;
    windowsCopy.bootSector = NtfsBootSector();
    windowsCopy.bootWritable = true;
    windowsCopy.located = true;
    if (layout.currentStyle == zarn::kStyleGpt) {
      current.guid = G(kTargetDiskGuid);
      targetLoader.kind = layout.loaderPartition ? zarn::kKindFat32 : zarn::kKindNtfs;
      targetLoader.typeByte = layout.loaderPartition ? 0xEF : 0x07;
      targetLoader.guid = G(kTargetEspGuid);
      windowsCopy.guid = G(kCopyGuid);
    } else {
      current.signature = kTargetSignature;
      targetLoader.kind = zarn::kKindNtfs;
      targetLoader.active = layout.loaderPartition;
      targetLoader.bootSector = NtfsBootSector();
      targetLoader.bootWritable = true;
      targetLoader.reservedSectors = 16;
    }
    current.partitions = {targetLoader, windowsCopy};

    FakeComputer computer;
    computer.id = 1;
    computer.disks = {source, current};
    model->computers.push_back(computer);
  }

  // The Windows pass alone over the layout, as the commit runs it.
  void Restore(const Layout& layout) {
    zarn::RepairPasses passes;
    passes.restoreWindows = zarn::RestorePartitionBootability;
    zarn::boot_restore_impl driver(passes);
    auto workspace = testkit::MakeFakeWorkspace(model);
    driver.PrepareRestoreDefault(workspace);
    zarn::RestoredPartitions pairs;
    if (layout.pairOnly) {
      auto& creator = zarn::da1_object_creator::Instance();
      pairs.emplace_back(creator.CreatePartitionIdentifier(302), creator.CreatePartitionIdentifier(202));
    }
    driver.RestoreBootability(workspace, {}, pairs);
  }

  FakePartition& P(std::uint64_t id) { return *model->FindPartition(id); }
  FakeDisk& D(std::uint64_t number) { return *model->FindDisk(number); }
};

struct Effects {
  bool espLoader = false;   // EFI\Microsoft\Boot\bootmgfw.efi on the disk's ESP
  bool mbrCode = false;     // our MBR loader in sector 0
  bool bootRecord = false;  // our NTFS boot program on the active partition
  bool retained = false;    // the copy's boot sector got its start and geometry
  bool operator==(const Effects&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Effects& e) {
  return out << "esp loader " << e.espLoader << ", MBR code " << e.mbrCode << ", boot record " << e.bootRecord
             << ", retained boot sector " << e.retained;
}

Effects Observe(Scenario& s) {
  Effects e;
  e.espLoader = fs::exists(s.target / "EFI" / "Microsoft" / "Boot" / "bootmgfw.efi");
  const auto code = Fdisk::BuiltinMbrBootCode();
  e.mbrCode = std::equal(code.begin(), code.end(), s.D(3).sector0.begin());
  const auto program = resizer::NtfsBootProgram();
  const std::vector<std::uint8_t>& record = s.P(301).bootSector;
  e.bootRecord = record.size() >= program.size() && std::equal(program.begin() + 84, program.end(), record.begin() + 84);
  const auto fields = Codec::ViewOver<Codec::Fat::ConstBootGeometryView>(s.P(302).bootSector.data());
  e.retained = fields.HiddenSectors() == kCopyStart;
  return e;
}

struct DecisionCase {
  const char* name;
  Layout layout;
  Effects expected;
};

class Decision : public ::testing::TestWithParam<DecisionCase> {};

TEST_P(Decision, PicksTheRepairByTheStylesAndTheUnsupportedCode) {
  const DecisionCase& c = GetParam();
  (void)zarn::TakeFailedRepairs();
  Scenario s(c.layout);
  s.Restore(c.layout);
  EXPECT_EQ(Observe(s), c.expected);
  // A disk without a loader partition is no failure either.
  EXPECT_TRUE(zarn::TakeFailedRepairs().empty());
  // Whatever the repair, the partition table, signature and the Windows
  // copy's own files stay.
  EXPECT_EQ(s.D(3).sector0[510], 0x55);
  EXPECT_TRUE(fs::exists(s.copy / "Windows" / "Boot" / "PCAT" / "bootmgr"));
}

constexpr std::uint32_t kGpt = zarn::kStyleGpt;
constexpr std::uint32_t kMbr = zarn::kStyleMbr;

INSTANTIATE_TEST_SUITE_P(
    Table, Decision,
    ::testing::Values(
        DecisionCase{"BiosToUefi", {kGpt, kMbr}, {.espLoader = true}},
        DecisionCase{"UefiToUefi", {kGpt, kGpt}, {.espLoader = true}},
        DecisionCase{"UefiToBios", {kMbr, kGpt}, {.mbrCode = true, .bootRecord = true}},
        DecisionCase{"BiosToBiosOnAnUnsupportedDisk", {kMbr, kMbr, 1}, {.retained = true}},
        DecisionCase{"BiosToBios", {kMbr, kMbr}, {}},
        DecisionCase{"OnlyTheLowByteOfTheCodeCounts", {kMbr, kMbr, 0x100}, {}},
        DecisionCase{"UefiToUefiOnAnUnsupportedDisk", {kGpt, kGpt, 1}, {.espLoader = true}},
        // A partition that only moved has no source: never migrated, not
        // even visited.
        DecisionCase{"MovedOnly", {kGpt, kMbr, 1, false}, {}},
        // Named by a restored pair without a source identifier: no style
        // before, so only the boot sector of an unsupported disk.
        DecisionCase{"PairWithoutSourceUnsupported", {kMbr, kGpt, 1, false, true}, {.retained = true}},
        DecisionCase{"PairWithoutSource", {kGpt, kMbr, 0, false, true}, {}},
        // Without a loader partition nothing is found to repair; the MBR
        // code goes in all the same.
        DecisionCase{"BiosToUefiWithoutAnEsp", {kGpt, kMbr, 0, true, false, false}, {}},
        DecisionCase{"UefiToBiosWithoutAnActivePartition", {kMbr, kGpt, 0, true, false, false}, {.mbrCode = true}}),
    [](const auto& p) { return std::string(p.param.name); });

// UEFI to BIOS in full: the active partition gets our boot program with its
// own volume fields, bootmgr and Boot from the Windows' PCAT folder, the
// ESP's store as Boot\BCD, repaired for BIOS.
TEST(UefiToBios, PutsTheBootManagerAndItsStoreOnTheActivePartition) {
  (void)zarn::TakeFailedRepairs();
  const Layout layout{kMbr, kGpt};
  Scenario s(layout);
  s.Restore(layout);
  const std::vector<std::uint8_t>& record = s.P(301).bootSector;
  const auto program = resizer::NtfsBootProgram();
  ASSERT_EQ(record.size(), 8u * 512);
  const std::vector<std::uint8_t> fields = NtfsBootSector();
  EXPECT_TRUE(std::equal(program.begin(), program.begin() + 3, record.begin()));
  EXPECT_TRUE(std::equal(fields.begin() + 3, fields.begin() + 84, record.begin() + 3)) << "the volume's own fields";
  EXPECT_EQ(testkit::ReadFile(s.target / "bootmgr"), testkit::ReadFile(SharedFiles().bootmgr));
  EXPECT_TRUE(fs::exists(s.target / "Boot" / "memtest.exe"));
  EXPECT_TRUE(fs::exists(s.target / "Boot" / "BCD"));
  // The store was repaired where it now lies: its Windows loads for BIOS.
  EXPECT_EQ(testkit::RunOk({"hivexget", (s.target / "Boot" / "BCD").string(),
                            "\\Objects\\{3f6a8e4c-1b2d-4c5e-9f70-81a2b3c4d5e6}\\Elements\\12000002", "Element"}),
            "\\Windows\\system32\\winload.exe\n");
  EXPECT_TRUE(zarn::TakeFailedRepairs().empty());
}

// What the active partition already holds decides what is copied: an equal
// bootmgr keeps it and its Boot folder, whose store is still repaired for
// BIOS; a "Boot" that is a file can take no store, and nothing is copied.
TEST(UefiToBios, AnEqualBootManagerStaysAndItsStoreIsRepaired) {
  (void)zarn::TakeFailedRepairs();
  const Layout layout{kMbr, kGpt};
  Scenario s(layout);
  Copy(SharedFiles().bootmgr, s.target / "bootmgr");
  Copy(SharedFiles().gptStore, s.target / "Boot" / "BCD");
  s.Restore(layout);
  EXPECT_TRUE(zarn::TakeFailedRepairs().empty());
  EXPECT_EQ(Names(s.target / "Boot"), std::vector<std::string>{"BCD"}) << "nothing copied";
  EXPECT_EQ(testkit::RunOk({"hivexget", (s.target / "Boot" / "BCD").string(),
                            "\\Objects\\{3f6a8e4c-1b2d-4c5e-9f70-81a2b3c4d5e6}\\Elements\\12000002", "Element"}),
            "\\Windows\\system32\\winload.exe\n");
}

// An active partition that cannot take our boot record (FAT, or an NTFS
// boot area smaller than the program) is refused with 0x390011 before any
// file is copied onto it.
struct UnfitActiveCase {
  const char* name;
  std::uint32_t kind;
  std::uint64_t reservedSectors;
};

class UnfitActivePartition : public ::testing::TestWithParam<UnfitActiveCase> {};

TEST_P(UnfitActivePartition, GetsNoFiles) {
  const UnfitActiveCase& c = GetParam();
  (void)zarn::TakeFailedRepairs();
  const Layout layout{kMbr, kGpt};
  Scenario s(layout);
  s.P(301).kind = c.kind;
  s.P(301).reservedSectors = c.reservedSectors;
  const std::vector<std::uint8_t> oldRecord = s.P(301).bootSector;
  s.Restore(layout);
  ExpectOnlyFailure(Msg::Id::ZarnBootSectorNotWritten);
  EXPECT_TRUE(Names(s.target).empty()) << "no file copied";
  EXPECT_EQ(s.P(301).bootSector, oldRecord);
}

INSTANTIATE_TEST_SUITE_P(Cases, UnfitActivePartition,
                         ::testing::Values(UnfitActiveCase{"Fat32", zarn::kKindFat32, 32},
                                           UnfitActiveCase{"BootAreaTooSmall", zarn::kKindNtfs, 7}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(UefiToBios, ABootFolderThatCannotBeMadeRefusesTheCopy) {
  (void)zarn::TakeFailedRepairs();
  const Layout layout{kMbr, kGpt};
  Scenario s(layout);
  Copy(SharedFiles().oldBootmgr, s.target / "bootmgr");
  const std::string notAFolder = "a file, not a folder";
  Write(s.target / "Boot", notAFolder);
  const std::vector<std::uint8_t> oldRecord = s.P(301).bootSector;
  s.Restore(layout);
  ExpectOnlyFailure(Msg::Id::ZarnNoSystemDirectory);
  EXPECT_EQ(testkit::ReadFile(s.target / "bootmgr"), testkit::ReadFile(SharedFiles().oldBootmgr));
  EXPECT_EQ(testkit::ReadFile(s.target / "Boot"), std::vector<std::uint8_t>(notAFolder.begin(), notAFolder.end()));
  EXPECT_EQ(s.P(301).bootSector, oldRecord);
}

// The boot manager and its store replace older ones on the active partition
// only whole: a write that fails halfway in the root (bootmgr) or in Boot
// (BCD) leaves that file as it was, no temporary file beside it, and the old
// boot record, which still starts the old boot manager.
class FailingFolder : public testkit::FaultyDir {
 public:
  FailingFolder(const fs::path& root, std::u16string failing)
      : FaultyDir(root.string()), failing_(std::move(failing)) {
    if (failing_.empty()) fileFault = FileFault::Write;
  }
  using FaultyDir::OpenDir;
  i_dir* OpenDir(const char16_t* name) override {
    i_dir* dir = FaultyDir::OpenDir(name);
    if (auto* faulty = dynamic_cast<FaultyDir*>(dir); faulty && !failing_.empty() && name == failing_)
      faulty->fileFault = FileFault::Write;
    return dir;
  }

 private:
  std::u16string failing_;  // empty: the root
};

struct HalfWriteCase {
  const char* name;
  std::u16string failing;  // the folder whose file writes fail
  bool bootmgrReplaced;    // bootmgr went in before the failure
};

class HalfWrittenBootFiles : public ::testing::TestWithParam<HalfWriteCase> {};

TEST_P(HalfWrittenBootFiles, LeaveTheOldFilesWhole) {
  const HalfWriteCase& c = GetParam();
  (void)zarn::TakeFailedRepairs();
  const Layout layout{kMbr, kGpt};
  Scenario s(layout);
  Copy(SharedFiles().oldBootmgr, s.target / "bootmgr");
  Copy(SharedFiles().mbrStore, s.target / "Boot" / "BCD");
  const std::vector<std::uint8_t> oldStore = testkit::ReadFile(s.target / "Boot" / "BCD");
  const std::vector<std::uint8_t> oldRecord = s.P(301).bootSector;
  s.P(301).openRoot = [&c](const fs::path& root) { return std::unique_ptr<i_dir>(new FailingFolder(root, c.failing)); };
  s.Restore(layout);

  EXPECT_FALSE(zarn::TakeFailedRepairs().empty()) << "the failure is reported";
  EXPECT_EQ(testkit::ReadFile(s.target / "bootmgr"),
            testkit::ReadFile(c.bootmgrReplaced ? SharedFiles().bootmgr : SharedFiles().oldBootmgr));
  EXPECT_EQ(testkit::ReadFile(s.target / "Boot" / "BCD"), oldStore);
  EXPECT_EQ(Names(s.target), (std::vector<std::string>{"Boot", "bootmgr"})) << "no temporary file";
  EXPECT_EQ(Names(s.target / "Boot"), std::vector<std::string>{"BCD"}) << "no temporary file";
  EXPECT_EQ(s.P(301).bootSector, oldRecord);
}

INSTANTIATE_TEST_SUITE_P(Folders, HalfWrittenBootFiles,
                         ::testing::Values(HalfWriteCase{"Bootmgr", u"", false},
                                           HalfWriteCase{"Store", u"Boot", true}),
                         [](const auto& p) { return std::string(p.param.name); });

// On an NTFS volume made by mkntfs and served by our NTFS driver, an older
// bootmgr and store are replaced: ntfs-3g reads the new bytes, the store is
// the repaired hive, no temporary file is left and ntfsresize finds the
// volume consistent.
TEST(UefiToBios, ReplacesTheBootManagerAndStoreOnNtfs) {
  (void)zarn::TakeFailedRepairs();
  const Layout layout{kMbr, kGpt};
  Scenario s(layout);
  const fs::path volume = s.dir / "active.ntfs";
  testkit::MakeNtfs(volume, 16 * testkit::kMiB, "ACTIVE");
  const std::vector<std::uint8_t> old = testkit::ReadFile(SharedFiles().oldBootmgr);
  const std::vector<std::uint8_t> store = testkit::ReadFile(SharedFiles().mbrStore);
  testkit::ApplyNtfsFiles(volume, {{"bootmgr", std::string(old.begin(), old.end())},
                                   {"Boot/BCD", std::string(store.begin(), store.end())}});
  {
    testkit::NtfsDriverMount mount(volume, 0x87);
    s.P(301).openRoot = [&mount](const fs::path&) {
      return std::unique_ptr<i_dir>(mount.driver->OpenRootDirectory());
    };
    s.Restore(layout);
    s.P(301).openRoot = nullptr;
  }
  EXPECT_TRUE(zarn::TakeFailedRepairs().empty());

  const std::vector<std::uint8_t> bootmgr = testkit::ReadFile(SharedFiles().bootmgr);
  EXPECT_EQ(testkit::NtfsCat(volume, testkit::NtfsInodeOf(volume, "/bootmgr")),
            std::string(bootmgr.begin(), bootmgr.end()));
  const fs::path repaired = s.dir / "BCD";
  testkit::WriteFile(repaired, testkit::NtfsCat(volume, testkit::NtfsInodeOf(volume, "/Boot/BCD")));
  EXPECT_EQ(testkit::RunOk({"hivexget", repaired.string(),
                            "\\Objects\\{3f6a8e4c-1b2d-4c5e-9f70-81a2b3c4d5e6}\\Elements\\12000002", "Element"}),
            "\\Windows\\system32\\winload.exe\n");
  for (const testkit::FlsEntry& entry : testkit::ListNtfsTree(volume))
    EXPECT_EQ(entry.path.find(".TMP"), std::string::npos) << entry.path;
  const testkit::Verdict check = testkit::CheckNtfs(volume);
  EXPECT_TRUE(check.ok) << check.output;
}

// To UEFI in full: the ESP gets the Windows' EFI folder, a default loader
// that is the boot manager, and the store of the Windows' loader partition.
class ToUefi : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(ToUefi, FillsTheEspFromTheWindowsEfiFolder) {
  (void)zarn::TakeFailedRepairs();
  const Layout layout{kGpt, GetParam()};
  Scenario s(layout);
  s.Restore(layout);
  const fs::path boot = s.target / "EFI" / "Microsoft" / "Boot";
  EXPECT_EQ(testkit::ReadFile(boot / "bootmgfw.efi"), testkit::ReadFile(SharedFiles().bootmgfw));
  EXPECT_TRUE(fs::exists(boot / "memtest.efi"));
  EXPECT_TRUE(fs::exists(boot / "BCD"));
  EXPECT_EQ(testkit::ReadFile(s.target / "EFI" / "Boot" / "bootx64.efi"), testkit::ReadFile(SharedFiles().bootmgfw));
  EXPECT_TRUE(zarn::TakeFailedRepairs().empty());
}

// From an MBR disk the store comes from the loader partition's Boot folder,
// from a GPT disk from its ESP's EFI\Microsoft\Boot.
INSTANTIATE_TEST_SUITE_P(Sources, ToUefi, ::testing::Values(kMbr, kGpt),
                         [](const auto& p) { return p.param == kMbr ? std::string("FromMbr") : std::string("FromGpt"); });

// The ESP's own state decides how much is copied.
struct EspCase {
  const char* name;
  std::string existingLoader;  // "", "old", "new"
  bool existingDefault;
  bool windowsHasEfiFolder;
  bool lrsOnly;  // the Microsoft boot folder holds only LrsBootMgr.efi
  // What the ESP holds afterwards.
  bool loaderIsNew, defaultIsOurs, storeCopied;
};

class EspCopy : public ::testing::TestWithParam<EspCase> {};

TEST_P(EspCopy, CopiesOnlyWhatIsMissingOrOlder) {
  const EspCase& c = GetParam();
  (void)zarn::TakeFailedRepairs();
  const Layout layout{kGpt, kMbr};
  Scenario s(layout);
  const fs::path boot = s.target / "EFI" / "Microsoft" / "Boot";
  if (c.existingLoader == "old") Copy(SharedFiles().oldBootmgfw, boot / "bootmgfw.efi");
  if (c.existingLoader == "new") Copy(SharedFiles().bootmgfw, boot / "bootmgfw.efi");
  if (c.existingDefault) Write(s.target / "EFI" / "Boot" / "bootx64.efi", "firmware's own");
  if (c.lrsOnly) Write(boot / "LrsBootMgr.efi", "oem");
  if (!c.windowsHasEfiFolder) fs::remove_all(s.copy / "Windows" / "Boot" / "EFI");
  s.Restore(layout);
  EXPECT_EQ(fs::exists(boot / "bootmgfw.efi") &&
                testkit::ReadFile(boot / "bootmgfw.efi") == testkit::ReadFile(SharedFiles().bootmgfw),
            c.loaderIsNew);
  const fs::path fallback = s.target / "EFI" / "Boot" / "bootx64.efi";
  EXPECT_EQ(fs::exists(fallback) && testkit::ReadFile(fallback) == testkit::ReadFile(SharedFiles().bootmgfw),
            c.defaultIsOurs);
  if (fs::exists(fallback)) EXPECT_GT(fs::file_size(fallback), 0u) << "never an empty default loader";
  EXPECT_EQ(fs::exists(boot / "BCD"), c.storeCopied);
}

INSTANTIATE_TEST_SUITE_P(
    States, EspCopy,
    ::testing::Values(EspCase{"EmptyEsp", "", false, true, false, true, true, true},
                      EspCase{"OlderLoaderRefreshedStoreNotCopied", "old", false, true, false, true, true, false},
                      EspCase{"EqualLoaderLeftAlone", "new", false, true, false, true, false, false},
                      EspCase{"DefaultLoaderNeverOverwritten", "", true, true, false, true, false, true},
                      EspCase{"OemRecoveryLayoutLeftAlone", "", false, true, true, false, false, false},
                      EspCase{"NoEfiFolderInTheWindows", "", false, false, false, false, false, false}),
    [](const auto& p) { return std::string(p.param.name); });

// The loader path a UEFI store names for its Windows.
std::string StoreLoaderPath(const fs::path& store) {
  return testkit::RunOk({"hivexget", store.string(),
                         "\\Objects\\{3f6a8e4c-1b2d-4c5e-9f70-81a2b3c4d5e6}\\Elements\\12000002", "Element"});
}

// An ESP that already has the same boot manager gets no copy, but its store
// and that of a loader its maker placed in EFI\Maker are repaired for UEFI;
// folders named like Microsoft's or the default one in another case are no
// maker's loaders and stay as they are.
TEST(ToUefi, AnEqualLoaderStaysAndEveryWindowsStoreOnTheEspIsRepaired) {
  (void)zarn::TakeFailedRepairs();
  const Layout layout{kGpt, kMbr};
  Scenario s(layout);
  const Files& f = SharedFiles();
  const fs::path efi = s.target / "EFI";
  for (const char* vendor : {"Microsoft", "Maker", "MICROSOFT", "boot"}) {
    Copy(f.bootmgfw, efi / vendor / "Boot" / "bootmgfw.efi");
    Copy(f.mbrStore, efi / vendor / "Boot" / "BCD");
  }
  s.Restore(layout);
  EXPECT_TRUE(zarn::TakeFailedRepairs().empty());
  EXPECT_EQ(Names(efi / "Microsoft" / "Boot"), (std::vector<std::string>{"BCD", "bootmgfw.efi"})) << "nothing copied";
  EXPECT_FALSE(fs::exists(efi / "Boot")) << "no default loader for a loader that was there";
  EXPECT_EQ(StoreLoaderPath(efi / "Microsoft" / "Boot" / "BCD"), "\\Windows\\system32\\winload.efi\n");
  EXPECT_EQ(StoreLoaderPath(efi / "Maker" / "Boot" / "BCD"), "\\Windows\\system32\\winload.efi\n");
  for (const char* other : {"MICROSOFT", "boot"})
    EXPECT_EQ(testkit::ReadFile(efi / other / "Boot" / "BCD"), testkit::ReadFile(f.mbrStore)) << other;
}

// An ESP whose "Microsoft" is a file and cannot become a folder: the restore
// fails with its own error and writes nothing, whether or not the Windows
// has loader files to copy (without them the step that needs the folder is
// the store's repair).
struct NoMicrosoftCase {
  const char* name;
  bool windowsHasEfiFolder;
  Common::MessageId expected;
};

class NoMicrosoftFolder : public ::testing::TestWithParam<NoMicrosoftCase> {};

TEST_P(NoMicrosoftFolder, FailsWithoutWriting) {
  const NoMicrosoftCase& c = GetParam();
  (void)zarn::TakeFailedRepairs();
  const Layout layout{kGpt, kMbr};
  Scenario s(layout);
  Write(s.target / "EFI" / "Microsoft", "not a folder");
  if (!c.windowsHasEfiFolder) fs::remove_all(s.copy / "Windows" / "Boot" / "EFI");
  s.Restore(layout);
  ExpectOnlyFailure(c.expected);
  EXPECT_EQ(Names(s.target / "EFI"), std::vector<std::string>{"Microsoft"});
}

INSTANTIATE_TEST_SUITE_P(Cases, NoMicrosoftFolder,
                         ::testing::Values(NoMicrosoftCase{"WithLoaderFiles", true, Msg::Id::ZarnNoSystemDirectory},
                                           NoMicrosoftCase{"WithoutLoaderFiles", false, Msg::Id::ZarnNoBootStore}),
                         [](const auto& p) { return std::string(p.param.name); });

// A restored partition that stays on GPT is an ESP by its type, or by being
// a FAT32 partition with an EFI folder whatever its type: the ESP fixers
// give it the default loader.
struct EspByContentCase {
  const char* name;
  std::uint8_t typeByte;
  std::uint32_t kind;
  bool efiFolder;
  bool fixed;
};

class EspByContent : public ::testing::TestWithParam<EspByContentCase> {};

TEST_P(EspByContent, GetsTheEspFixers) {
  const EspByContentCase& c = GetParam();
  (void)zarn::TakeFailedRepairs();
  const Layout layout{kGpt, kGpt, 0, false};
  Scenario s(layout);
  s.P(301).restoredFrom = 201;
  s.P(301).typeByte = c.typeByte;
  s.P(301).kind = c.kind;
  // The fixers look the loader up by its upper-case path, which a host
  // folder (unlike FAT) takes only in that case.
  if (c.efiFolder) Copy(SharedFiles().bootmgfw, s.target / "EFI" / "MICROSOFT" / "BOOT" / "BOOTMGFW.EFI");
  s.Restore(layout);
  EXPECT_TRUE(zarn::TakeFailedRepairs().empty());
  EXPECT_EQ(fs::exists(s.target / "EFI" / "Boot" / "bootx64.efi"), c.fixed);
}

INSTANTIATE_TEST_SUITE_P(Cases, EspByContent,
                         ::testing::Values(EspByContentCase{"TypeEf", 0xEF, zarn::kKindFat32, true, true},
                                           EspByContentCase{"Fat32WithEfiFolder", 0x07, zarn::kKindFat32, true, true},
                                           EspByContentCase{"Fat32WithoutEfiFolder", 0x07, zarn::kKindFat32, false, false},
                                           EspByContentCase{"NtfsWithEfiFolder", 0x07, zarn::kKindNtfs, true, false}),
                         [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------- boot sectors

struct SectorCase {
  const char* name;
  std::uint32_t kind;
  std::uint32_t sectorSize;
  std::uint64_t reserved;
  bool written;
};

class BootManagerRecord : public ::testing::TestWithParam<SectorCase> {};

TEST_P(BootManagerRecord, WritesTheProgramOverTheVolumesBootArea) {
  const SectorCase& c = GetParam();
  auto model = std::make_shared<FakeModel>();
  FakeDisk disk;
  disk.number = 1;
  disk.sectorSize = c.sectorSize;
  FakePartition p;
  p.id = 11;
  p.kind = c.kind;
  p.reservedSectors = c.reserved;
  p.bootSector = NtfsBootSector();
  p.bootSector.resize(c.sectorSize, 0xCC);
  p.bootWritable = true;
  disk.partitions = {p};
  FakeComputer computer;
  computer.id = 1;
  computer.disks = {disk};
  model->computers.push_back(computer);
  auto partition = testkit::MakeFakeWorkspace(model)->GetLocalComputer()->GetDisks()->Get()->GetPartitions()->Get();

  const std::vector<std::uint8_t> before = model->FindPartition(11)->bootSector;
  const Common::Error e = zarn::SetBootManagerBootSector(partition);
  const std::vector<std::uint8_t>& after = model->FindPartition(11)->bootSector;
  if (!c.written) {
    EXPECT_EQ(e.GetCode(), Msg::Id::ZarnBootSectorNotWritten);
    EXPECT_EQ(after, before);
    return;
  }
  ASSERT_TRUE(e.IsOk()) << std::hex << e.GetCode();
  const auto program = resizer::NtfsBootProgram();
  ASSERT_EQ(after.size(), program.size());  // 8 sectors of 512, one of 4096
  EXPECT_TRUE(std::equal(before.begin() + 3, before.begin() + 84, after.begin() + 3));
  EXPECT_TRUE(std::equal(program.begin(), program.begin() + 3, after.begin()));
  EXPECT_TRUE(std::equal(program.begin() + 84, program.end(), after.begin() + 84));
}

INSTANTIATE_TEST_SUITE_P(Cases, BootManagerRecord,
                         ::testing::Values(SectorCase{"Ntfs512", zarn::kKindNtfs, 512, 16, true},
                                           SectorCase{"Ntfs4096", zarn::kKindNtfs, 4096, 1, true},
                                           SectorCase{"BootAreaTooSmall", zarn::kKindNtfs, 512, 7, false},
                                           SectorCase{"Fat", zarn::kKindFat32, 512, 32, false}),
                         [](const auto& p) { return std::string(p.param.name); });

// The geometry fields of a boot sector whose partition lies where the disk
// says: rewritten unless hidden sectors and sectors per track already match
// a start that fits in 32 bits.
struct RetainedCase {
  const char* name;
  std::uint32_t kind;
  bool located;
  std::uint64_t start;
  std::uint32_t hidden;
  std::uint16_t sectorsPerTrack;
  bool rewritten;
};

class RetainedBootSector : public ::testing::TestWithParam<RetainedCase> {};

TEST_P(RetainedBootSector, IsRewrittenOnlyWhereItNamesAnotherPlace) {
  const RetainedCase& c = GetParam();
  auto model = std::make_shared<FakeModel>();
  FakeDisk disk;
  disk.number = 1;
  disk.biosNumber = 0x80;
  disk.size = std::uint64_t{1} << 34;
  disk.geometry.sectorsPerTrack = 63;
  disk.geometry.highestHead = 254;
  FakePartition p = Part(11, 1, c.start, {});
  p.kind = c.kind;
  p.located = c.located;
  p.bootWritable = true;
  p.bootSector = NtfsBootSector();
  const auto fields = Codec::ViewOver<Codec::Fat::BootGeometryView>(p.bootSector.data());
  fields.SetHiddenSectors(c.hidden);
  fields.SetSectorsPerTrack(c.sectorsPerTrack);
  fields.SetHeads(16);
  disk.partitions = {p};
  model->computers.push_back({.id = 1, .disks = {disk}});
  auto partition = testkit::MakeFakeWorkspace(model)->GetLocalComputer()->GetDisks()->Get()->GetPartitions()->Get();
  const std::vector<std::uint8_t> before = model->FindPartition(11)->bootSector;

  ASSERT_TRUE(zarn::FixRetainedBootSector(partition).IsOk());
  const std::vector<std::uint8_t>& after = model->FindPartition(11)->bootSector;
  if (!c.rewritten) {
    EXPECT_EQ(after, before);
    return;
  }
  const auto now = Codec::ViewOver<Codec::Fat::ConstBootGeometryView>(after.data());
  EXPECT_EQ(now.HiddenSectors(), static_cast<std::uint32_t>(c.start));
  EXPECT_EQ(now.SectorsPerTrack(), 63);
  EXPECT_EQ(now.Heads(), 255);
  std::vector<std::uint8_t> rest = after;
  std::copy(before.begin() + 24, before.begin() + 32, rest.begin() + 24);
  EXPECT_EQ(rest, before) << "only the geometry fields";
}

constexpr std::uint64_t kBeyond32Bits = (std::uint64_t{1} << 32) + 2048;

INSTANTIATE_TEST_SUITE_P(
    Cases, RetainedBootSector,
    ::testing::Values(RetainedCase{"MovedNtfs", zarn::kKindNtfs, true, 409600, 2048, 63, true},
                      RetainedCase{"MovedFat32", zarn::kKindFat32, true, 409600, 2048, 63, true},
                      RetainedCase{"OtherSectorsPerTrack", zarn::kKindFat16, true, 2048, 2048, 32, true},
                      RetainedCase{"AlreadyRight", zarn::kKindNtfs, true, 2048, 2048, 63, false},
                      // The field keeps the low half of a start beyond 2^32,
                      // and such a start is always written.
                      RetainedCase{"StartBeyond32Bits", zarn::kKindNtfs, true, kBeyond32Bits, 2048, 63, true},
                      RetainedCase{"OtherFileSystem", 7, true, 409600, 2048, 63, false},
                      RetainedCase{"NoLocation", zarn::kKindNtfs, false, 409600, 2048, 63, false}),
    [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------- UEFI on a FAT ESP, firmware entries

// The Windows Boot Manager's load-option data, from its record layout.
std::vector<std::uint8_t> ExpectedWindowsOptionalData() {
  std::vector<std::uint8_t> d = {'W', 'I', 'N', 'D', 'O', 'W', 'S', 0, 1, 0, 0, 0, 136, 0, 0, 0, 120, 0, 0, 0};
  for (char c : std::string("BCDOBJECT={9dea862c-5cdd-4e70-acc1-f32b344d4795}")) {
    d.push_back(static_cast<std::uint8_t>(c));
    d.push_back(0);
  }
  d.insert(d.end(), {0, 0, 0, 0});  // the text's NUL, then two zero bytes
  d.insert(d.end(), {1, 0, 0, 0, 16, 0, 0, 0, 4, 0, 0, 0, 0x7F, 0xFF, 0x04, 0x00});
  return d;
}

TEST(WindowsOptionalData, IsTheBootManagersRecord) {
  EXPECT_EQ(zarn::WindowsBootManagerOptionalData(), ExpectedWindowsOptionalData());
}

// A UEFI machine whose firmware variables are a test folder, and a copied
// Windows whose new disk's ESP is a FAT volume served by our FAT driver.
class UefiOnFat : public ::testing::Test {
 protected:
  void SetUp() override {
    Platform::SetProcessTokenForTesting(true);
    efivars::test::Reset();
    (void)zarn::TakeFailedRepairs();
    testkit::MakeFat(volume_, 64 * testkit::kMiB, "ESP", 32);
    // Boot0000 of another loader, the only one in BootOrder.
    auto other = std::make_shared<Uefi::LoadOptionsImpl>();
    (void)other->SetDescription(u"Other");
    (void)other->SetNtSignature(0x11111111);
    (void)other->SetPartitionNumber(1);
    (void)other->SetPartitionStart(2048);
    (void)other->SetPartitionSize(2048);
    (void)other->SetPath(u"\\EFI\\other.efi");
    std::vector<std::uint8_t> record;
    other->Serialize(record);
    vars_.Write("Boot0000", 7, record);
    vars_.Write("BootOrder", 7, testkit::BootOrderBytes({0}));
  }
  void TearDown() override { efivars::test::Reset(); }

  // The scenario with the FAT volume as partition 301.
  void Run(Scenario& s, const Layout& layout) {
    s.model->computers[0].firmwareType = 1;
    testkit::FatDriverMount mount(volume_);
    s.P(301).openRoot = [&mount](const fs::path&) {
      return std::unique_ptr<i_dir>(mount.driver->OpenRootDirectory());
    };
    s.Restore(layout);
    s.P(301).openRoot = nullptr;
  }

  testkit::TempDir dir_;
  fs::path volume_ = dir_ / "esp.fat";
  testkit::EfiVarFolder vars_;
};

TEST_F(UefiOnFat, TheEspIsFilledAndTheBootManagerBootsFirst) {
  const Layout layout{kGpt, kMbr};
  Scenario s(layout);
  Run(s, layout);
  EXPECT_TRUE(zarn::TakeFailedRepairs().empty());

  std::vector<std::string> listed;
  for (const testkit::FatListing& entry : testkit::ListFat(volume_)) listed.push_back(entry.path);
  for (const char* path : {"/EFI/Microsoft/Boot/bootmgfw.efi", "/EFI/Microsoft/Boot/memtest.efi",
                           "/EFI/Microsoft/Boot/BCD", "/EFI/Boot/bootx64.efi"})
    EXPECT_NE(std::find(listed.begin(), listed.end(), path), listed.end()) << path;
  const auto files = testkit::ReadFatFiles(volume_);
  const std::vector<std::uint8_t> loader = testkit::ReadFile(SharedFiles().bootmgfw);
  EXPECT_EQ(files.at("EFI/Microsoft/Boot/bootmgfw.efi"), std::string(loader.begin(), loader.end()));
  EXPECT_EQ(files.at("EFI/Boot/bootx64.efi"), std::string(loader.begin(), loader.end()));
  const testkit::Verdict fat = testkit::CheckFat(volume_);
  EXPECT_TRUE(fat.ok) << fat.output;

  const testkit::RunResult run = vars_.Efibootmgr({"-v"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const testkit::EfibootmgrListing listing = testkit::ParseEfibootmgr(run.out);
  ASSERT_TRUE(listing.bootOrder);
  ASSERT_EQ(listing.bootOrder->size(), 2u);
  EXPECT_EQ(listing.bootOrder->back(), 0) << "the new entry comes first";
  const testkit::EfibootmgrEntry* entry = listing.Find(listing.bootOrder->front());
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->description, "Windows Boot Manager");
  EXPECT_EQ(entry->devicePath.rfind("HD(1,GPT,6b7c8d9e-2f3a-4b4c-9d5e-6f7a8b9c0d1e,0x800,0x186a0)/"
                                    "File(\\EFI\\MICROSOFT\\BOOT\\BOOTMGFW.EFI)", 0),
            0u)
      << entry->devicePath;
}

// A firmware that refuses its variables: the files are still placed and the
// restore does not fail.
TEST_F(UefiOnFat, AFirmwareThatRefusesVariablesDoesNotFailTheRestore) {
  efivars::test::ForceStatus("NtSetSystemEnvironmentValueEx", 0xC0000454);
  const auto before = vars_.Snapshot();
  const Layout layout{kGpt, kMbr};
  Scenario s(layout);
  Run(s, layout);
  EXPECT_TRUE(zarn::TakeFailedRepairs().empty());
  EXPECT_EQ(testkit::ReadFatFiles(volume_).count("EFI/Microsoft/Boot/bootmgfw.efi"), 1u);
  EXPECT_EQ(vars_.Snapshot(), before);
}

// ---------------------------------------------------------------- the ESP's own fixers

struct FixerCase {
  const char* name;
  std::vector<std::string> files;  // below the ESP's root
  std::string description;         // of the entry made; empty: none
  std::string path;
  bool second;                     // placed second in BootOrder
  std::string defaultFrom;         // the file bootx64.efi is a copy of; empty: none made
  bool withData;                   // the boot manager's load-option data
  bool emptyOrder = false;         // BootOrder holds no entry before the fix
};

class EspFixers : public ::testing::TestWithParam<FixerCase> {};

TEST_P(EspFixers, TheFirstLoaderPresentGetsItsEntryAndTheDefaultPlace) {
  const FixerCase& c = GetParam();
  Platform::SetProcessTokenForTesting(true);
  testkit::EfiVarFolder vars;
  vars.Write("BootOrder", 7, testkit::BootOrderBytes(c.emptyOrder ? std::vector<std::uint16_t>{} : std::vector<std::uint16_t>{7}));
  // A FAT ESP (mtools puts the files; our FAT driver serves it): names are
  // found whatever their case, as the firmware finds them.
  testkit::TempDir dir;
  const fs::path volume = dir / "esp.fat";
  testkit::MakeFat(volume, 64 * testkit::kMiB, "ESP", 32);
  std::map<std::string, std::string> files;
  for (const std::string& file : c.files) files[file] = "loader " + file;
  testkit::AddFatFiles(volume, files);
  auto mount = std::make_unique<testkit::FatDriverMount>(volume);

  auto model = std::make_shared<FakeModel>();
  FakeDisk disk;
  disk.number = 1;
  disk.style = kGpt;
  disk.guid = G(kTargetDiskGuid);
  FakePartition esp = Part(11, 1, 2048, dir.path());
  esp.openRoot = [fat = mount.get()](const fs::path&) { return std::unique_ptr<i_dir>(fat->driver->OpenRootDirectory()); };
  esp.kind = zarn::kKindFat32;
  esp.typeByte = 0xEF;
  esp.guid = G(kTargetEspGuid);
  disk.partitions = {esp};
  model->computers.push_back({.id = 1, .local = true, .firmwareType = 1, .disks = {disk}});
  auto partition = testkit::MakeFakeWorkspace(model)->GetLocalComputer()->GetDisks()->Get()->GetPartitions()->Get();

  const Common::Error e = zarn::RunEspFixers(partition);
  ASSERT_TRUE(e.IsOk()) << std::hex << e.GetCode();
  partition.reset();
  mount.reset();  // flushed: the tools read the volume file

  const std::map<std::string, std::string> after = testkit::ReadFatFiles(volume);
  const auto fallback = after.find("EFI/Boot/bootx64.efi");
  if (c.defaultFrom.empty()) {
    EXPECT_EQ(fallback, after.end());
  } else {
    ASSERT_NE(fallback, after.end());
    EXPECT_EQ(fallback->second, "loader " + c.defaultFrom);
  }
  const testkit::Verdict fat = testkit::CheckFat(volume);
  EXPECT_TRUE(fat.ok) << fat.output;
  const testkit::RunResult run = vars.Efibootmgr({"-v"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const testkit::EfibootmgrListing listing = testkit::ParseEfibootmgr(run.out);
  std::vector<const testkit::EfibootmgrEntry*> made;
  for (const auto& entry : listing.entries) made.push_back(&entry);
  if (c.description.empty()) {
    EXPECT_TRUE(made.empty()) << run.out;
    return;
  }
  const testkit::EfibootmgrEntry* entry = nullptr;
  for (const auto* each : made)
    if (each->devicePath.find(c.path) != std::string::npos) entry = each;
  ASSERT_NE(entry, nullptr) << run.out;
  EXPECT_EQ(entry->description, c.description);
  ASSERT_TRUE(listing.bootOrder);
  const std::vector<std::uint16_t>& order = *listing.bootOrder;
  // A second place in an empty order is the first.
  EXPECT_EQ(order.at(c.second && !c.emptyOrder ? 1 : 0), entry->number) << run.out;
  char name[16];
  std::snprintf(name, sizeof name, "Boot%04X", entry->number);
  const auto value = vars.Read(name);
  ASSERT_TRUE(value);
  const std::vector<std::uint8_t> data = ExpectedWindowsOptionalData();
  const bool hasData = value->data.size() >= data.size() && std::equal(data.begin(), data.end(), value->data.end() - data.size());
  EXPECT_EQ(hasData, c.withData);
}

INSTANTIATE_TEST_SUITE_P(
    Esps, EspFixers,
    ::testing::Values(
        FixerCase{"WindowsBootManager", {"EFI/Microsoft/Boot/bootmgfw.efi"}, "Windows Boot Manager",
                  "File(\\EFI\\MICROSOFT\\BOOT\\BOOTMGFW.EFI)", false, "EFI/Microsoft/Boot/bootmgfw.efi", true},
        FixerCase{"BothTheWindowsFixerWins",
                  {"EFI/Microsoft/Boot/bootmgfw.efi", "EFI/Microsoft/Boot/LrsBootMgr.efi"}, "Windows Boot Manager",
                  "File(\\EFI\\MICROSOFT\\BOOT\\BOOTMGFW.EFI)", false, "EFI/Microsoft/Boot/bootmgfw.efi", true},
        FixerCase{"OemRecoveryInTheMicrosoftFolder", {"EFI/Microsoft/Boot/LrsBootMgr.efi"}, "Lenovo Recovery System",
                  "File(\\EFI\\MICROSOFT\\BOOT\\LRSBOOTMGR.EFI)", true, "EFI/Microsoft/Boot/LrsBootMgr.efi", false},
        FixerCase{"OemRecoveryInTheDefaultFolder", {"EFI/Boot/lenovookr.efi"}, "Lenovo Recovery System",
                  "File(\\EFI\\BOOT\\LENOVOOKR.EFI)", true, "EFI/Boot/lenovookr.efi", false},
        FixerCase{"OemRecoveryFirstInAnEmptyOrder", {"EFI/Microsoft/Boot/LrsBootMgr.efi"}, "Lenovo Recovery System",
                  "File(\\EFI\\MICROSOFT\\BOOT\\LRSBOOTMGR.EFI)", true, "EFI/Microsoft/Boot/LrsBootMgr.efi", false,
                  true},
        FixerCase{"ADefaultLoaderIsKept",
                  {"EFI/Boot/bootx64.efi", "EFI/Microsoft/Boot/bootmgfw.efi"}, "Windows Boot Manager",
                  "File(\\EFI\\MICROSOFT\\BOOT\\BOOTMGFW.EFI)", false, "EFI/Boot/bootx64.efi", true},
        FixerCase{"CustomPlacedLoaderGetsItsEntry",
                  {"EFI/Microsoft/Boot/bootmgfw.efi", "EFI/Maker/Boot/bootmgfw.efi", "EFI/Maker/Boot/BCD"},
                  "Windows Boot Manager", "File(\\EFI\\MAKER\\BOOT\\BOOTMGFW.EFI)", true,
                  "EFI/Microsoft/Boot/bootmgfw.efi", false},
        FixerCase{"NoLoaderNothingDone", {"EFI/Other/grubx64.efi"}, "", "", false, "", false}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace windows_restore_test
