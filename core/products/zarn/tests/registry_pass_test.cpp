// The offline registry pass and the product mark after a commit over an
// OS-side model held in memory whose file systems are folders: a USB donor
// Windows that moved and an internal Windows that mounts it, with SYSTEM and
// SOFTWARE hives made by hivexregedit and read back with hivexregedit after
// the pass. The moved Windows gets its drive letter's new offset, a device
// key for its new place beside the old one and its boot status reset; the
// internal Windows only its MountedDevices value that names the donor.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/da_api/zarn/zarn_da/da1_model.h"
#include "core/products/zarn/cfg_os/boot_restore.h"
#include "core/products/zarn/cfg_os/offline_registry.h"
#include "core/products/zarn/os_enum/letter_setter.h"
#include "core/products/zarn/os_enum/system_hive.h"
#include "testing/boot_fixture.h"
#include "testing/fake_os_model.h"
#include "testing/fixture_cache.h"
#include "testing/hive_fixture.h"
#include "testing/scoped_env.h"
#include "testing/testkit.h"
#include "testing/trace_recorder.h"

namespace registry_pass_test {

namespace fs = std::filesystem;
using testkit::FakeComputer;
using testkit::FakeDisk;
using testkit::FakeModel;
using testkit::FakePartition;

constexpr std::uint32_t kUsb = 0x5CA1AB1E;
constexpr std::uint32_t kInternal = 0x1D2C3B4A;
constexpr std::uint64_t kDonorStart = 133120, kDonorMoved = 264192, kDonorLength = 4000000;
constexpr std::uint64_t kInternalStart = 2048, kInternalLength = 500000;
constexpr char kClass[] = "{71A27CDD-812A-11D0-BEC7-08002BE2092F}";

std::string ReadText(const fs::path& file) {
  const std::vector<std::uint8_t> bytes = testkit::ReadFile(file);
  return std::string(bytes.begin(), bytes.end());
}

std::vector<std::uint8_t> BootSector(const char* loader) {
  std::vector<std::uint8_t> sector(512, 0);
  std::memcpy(sector.data() + 0x1A0, loader, std::strlen(loader));
  sector[510] = 0x55;
  sector[511] = 0xAA;
  return sector;
}

std::string Hex(const std::vector<std::uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out = "hex:";
  for (std::uint8_t b : bytes) out += {digits[b >> 4], digits[b & 15], ','};
  out.pop_back();
  return out;
}

std::string DeviceKey(std::uint32_t signature, std::uint64_t offset, std::uint64_t length) {
  char name[96];
  std::snprintf(name, sizeof name, "1&30a96598&0&Signature%XOffset%llXLength%llX", signature,
                static_cast<unsigned long long>(offset), static_cast<unsigned long long>(length));
  return name;
}

// A Windows folder: kernel, SYSTEM with the letters given and a device key
// for each, SOFTWARE with the maker's settings key, bootstat.dat; and the
// boot manager with a store naming the Windows' own partition.
void MakeWindows(const fs::path& root, const fs::path& kernel, std::uint32_t signature, std::uint64_t start,
                 const std::vector<std::pair<char, std::pair<std::uint32_t, std::uint64_t>>>& letters,
                 std::uint64_t length, std::uint64_t storeStart) {
  fs::create_directories(root / "Windows" / "system32" / "config");
  fs::copy_file(kernel, root / "Windows" / "system32" / "ntoskrnl.exe");
  const std::string hive = "[HKEY_LOCAL_MACHINE\\HIVE";
  std::string reg = hive + "\\Select]\n\"Current\"=dword:00000001\n\n" + hive + "\\ControlSet001\\Control\\Class\\" +
                    kClass + "\\0000]\n\"Class\"=\"Volume\"\n\n" + hive + "\\MountedDevices]\n";
  for (const auto& [letter, where] : letters) {
    reg += std::string("\"\\\\DosDevices\\\\") + letter + ":\"=" +
           Hex(zarn::MakeSignatureOffsetData(where.first, where.second * 512)) + "\n";
  }
  // A value of 16 bytes whose first 12 would name the first letter's
  // partition: no form the repair knows, never touched.
  std::vector<std::uint8_t> odd = zarn::MakeSignatureOffsetData(letters[0].second.first, letters[0].second.second * 512);
  odd.insert(odd.end(), {1, 2, 3, 4});
  reg += "\"\\\\??\\\\Volume{0d1f2e3c-4b5a-6978-8796-a5b4c3d2e1f0}\"=" + Hex(odd) + "\n";
  reg += "\n" + hive + "\\ControlSet001\\Enum\\STORAGE\\Volume\\" + DeviceKey(signature, start * 512, length * 512) +
         "]\n\"Driver\"=\"" + kClass + "\\\\0000\"\n\n";
  testkit::MakeMergedHive(root / "Windows" / "system32" / "config" / "System", reg);
  testkit::MakeMergedHive(root / "Windows" / "system32" / "config" / "Software",
                          "[HKEY_LOCAL_MACHINE\\HIVE\\Corvane\\Tessaly\\Settings]\n\"Version\"=\"1\"\n\n");
  testkit::WriteFile(root / "Windows" / "bootstat.dat", std::string(64, '\0'));
  testkit::WriteFile(root / "bootmgr", std::string(4096, 0).replace(0, 7, "BOOTMGR"));
  fs::create_directories(root / "Boot");
  testkit::BcdWindowsEntry entry;
  entry.osDevice = entry.appDevice = testkit::BcdMbrDevice(signature, storeStart * 512);
  testkit::MakeMergedHive(root / "Boot" / "BCD", testkit::BcdStoreText(entry));
}

class RegistryPass : public ::testing::Test {
 protected:
  void SetUp() override {
    // The kernel and both Windows folders are made once per build; each test
    // changes its own copies.
    shared_ = testkit::SharedFixture("registry_pass_windows", "1", [](const fs::path& made) {
      const fs::path kernel = made / "ntoskrnl.exe";
      testkit::MakeVersionedPe(kernel, 10, 0, 19041, 1);
      // The donor mounts itself as C:; the internal Windows itself as C: and
      // the donor as E:. The donor's store names where it moves to, as the
      // boot-store repair (which runs before this pass) leaves it.
      MakeWindows(made / "donor", kernel, kUsb, kDonorStart, {{'C', {kUsb, kDonorStart}}}, kDonorLength, kDonorMoved);
      MakeWindows(made / "internal", kernel, kInternal, kInternalStart,
                  {{'C', {kInternal, kInternalStart}}, {'E', {kUsb, kDonorStart}}}, kInternalLength, kInternalStart);
    });
    fs::copy(shared_ / "donor", Donor(), fs::copy_options::recursive);
    fs::copy(shared_ / "internal", Internal(), fs::copy_options::recursive);
    model_ = std::make_shared<FakeModel>();
    FakeDisk usb{.number = 1, .size = 1 << 23, .biosNumber = 0x81, .signature = kUsb};
    FakePartition donor{.id = 12, .start = kDonorStart, .length = kDonorLength, .number = 1, .kind = zarn::kKindNtfs};
    donor.root = Donor();
    donor.bootSector = BootSector("BOOTMGR    ");
    usb.partitions = {donor};
    FakeDisk internal{.number = 2, .size = 1 << 20, .biosNumber = 0x80, .signature = kInternal};
    FakePartition windows{
        .id = 21, .start = kInternalStart, .length = kInternalLength, .number = 1, .kind = zarn::kKindNtfs};
    windows.root = Internal();
    windows.bootSector = BootSector("BOOTMGR    ");
    internal.partitions = {windows};
    // A GPT disk whose partition moves too: its NT signature is 0, so no
    // Windows gets a basic device key for it.
    FakeDisk gpt{.number = 3, .size = 1 << 20, .style = zarn::kStyleGpt, .signature = 0};
    gpt.partitions = {FakePartition{.id = 31, .start = 2048, .length = 4096, .number = 1, .kind = zarn::kKindFat32,
                                    .guid = {0x31, 0x31}}};
    FakeComputer computer{.id = 1, .disks = {internal, usb, gpt}};
    model_->computers = {computer};
    workspace_ = testkit::MakeFakeWorkspace(model_);
  }
  fs::path Donor() const { return dir_.path() / "donor"; }
  fs::path Internal() const { return dir_.path() / "internal"; }
  // Named as the inspection context asks for them: the folders stand for
  // file systems that compare names without regard to case.
  fs::path System(const fs::path& root) const { return root / "Windows" / "system32" / "config" / "System"; }
  fs::path Software(const fs::path& root) const { return root / "Windows" / "system32" / "config" / "Software"; }

  // Prepared before the commit, the donor moved, the registry pass run for
  // the computers listed (by default the one computer).
  std::unique_ptr<zarn::boot_restore_impl> MoveDonorAndRepair(bool listComputer = true) {
    zarn::RepairPasses passes;
    passes.fixRegistries = zarn::FixOfflineRegistries;
    auto driver = std::make_unique<zarn::boot_restore_impl>(passes);
    const zarn::ComputerList listed = {zarn::da1_object_creator::Instance().CreateComputerIdentifier(1)};
    driver->PrepareRestore(workspace_, listed, {}, {});
    model_->computers[0].disks[1].partitions[0].start = kDonorMoved;
    model_->computers[0].disks[2].partitions[0].start = 8192;
    driver->RestoreBootability(workspace_, listComputer ? listed : zarn::ComputerList{}, {});
    return driver;
  }

  testkit::TempDir dir_;
  fs::path shared_;
  std::shared_ptr<FakeModel> model_;
  std::shared_ptr<zarn::computers_workspace> workspace_;
};

TEST_F(RegistryPass, MovedDonorAndTheInternalWindowsThatMountsIt) {
  const testkit::HiveExport donorBefore = testkit::ExportHive(System(Donor()));
  const testkit::HiveExport internalBefore = testkit::ExportHive(System(Internal()));
  const std::string softwareBefore = ReadText(Software(Donor()));
  const std::string internalStat = ReadText(Internal() / "Windows" / "bootstat.dat");
  auto driver = MoveDonorAndRepair();

  const testkit::HiveExport donorAfter = testkit::ExportHive(System(Donor()));
  const std::string moved = "\\ControlSet001\\Enum\\STORAGE\\Volume\\" +
                            DeviceKey(kUsb, kDonorMoved * 512, kDonorLength * 512);
  const std::string instance = std::string("\\ControlSet001\\Control\\Class\\") + kClass + "\\0001";
  const std::vector<std::string> donorChanges = {instance, moved, "\\MountedDevices \\\\DosDevices\\\\C:"};
  EXPECT_EQ(testkit::HiveDifferences(donorBefore, donorAfter), donorChanges);
  EXPECT_EQ(donorAfter.at("\\MountedDevices").at("\\\\DosDevices\\\\C:"),
            "hex(3):" + Hex(zarn::MakeSignatureOffsetData(kUsb, kDonorMoved * 512)).substr(4));
  const std::string stat = ReadText(Donor() / "Windows" / "bootstat.dat");
  EXPECT_EQ(stat.substr(10, 2), std::string("\x01\x01", 2));
  EXPECT_EQ(ReadText(Software(Donor())), softwareBefore) << "the pass sets no mark";

  const testkit::HiveExport internalAfter = testkit::ExportHive(System(Internal()));
  const std::vector<std::string> internalChanges = {"\\MountedDevices \\\\DosDevices\\\\E:"};
  EXPECT_EQ(testkit::HiveDifferences(internalBefore, internalAfter), internalChanges);
  EXPECT_EQ(ReadText(Internal() / "Windows" / "bootstat.dat"), internalStat);
}

// After a commit that lists no computer, no hive and no boot status is
// touched.
TEST_F(RegistryPass, AnEmptyComputerListRepairsNothing) {
  const std::vector<fs::path> files = {System(Donor()), System(Internal()), Donor() / "Windows" / "bootstat.dat"};
  std::vector<std::vector<std::uint8_t>> before;
  for (const fs::path& file : files) before.push_back(testkit::ReadFile(file));
  MoveDonorAndRepair(false);
  for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(testkit::ReadFile(files[i]), before[i]) << files[i];
}

// The mark goes only to systems whose Windows partition the test accepts
// (the driver's: restored or a restored pair); a moved-only one gets none.
TEST_F(RegistryPass, ProductMarkOnlyForAffectedWindows) {
  auto driver = MoveDonorAndRepair();
  std::shared_ptr<zarn::computer_info> computer = workspace_->GetLocalComputer();
  const std::string before = ReadText(Software(Donor()));
  zarn::MarkProductRestored(computer, [&](const std::shared_ptr<zarn::partition_info>& p) {
    return driver->IsAffectedPartition(p);
  });
  EXPECT_EQ(ReadText(Software(Donor())), before);

  zarn::MarkProductRestored(computer, [](const std::shared_ptr<zarn::partition_info>& p) {
    return testkit::PartitionIdOf(p) == 12;
  });
  EXPECT_EQ(testkit::RunOk({"hivexget", Software(Donor()).string(), "\\Corvane\\Tessaly\\Settings", "Restored"}),
            "1\n");
  EXPECT_EQ(testkit::ExportHive(Software(Internal())).at("\\Corvane\\Tessaly\\Settings").count("Restored"), 0u);

  // The finishing step marks again: a system marked already keeps its hive
  // file as it is (not even the hive's sequence numbers move).
  const std::vector<std::uint8_t> marked = testkit::ReadFile(Software(Donor()));
  zarn::MarkProductRestored(computer, [](const std::shared_ptr<zarn::partition_info>& p) {
    return testkit::PartitionIdOf(p) == 12;
  });
  EXPECT_EQ(testkit::ReadFile(Software(Donor())), marked);
}

// The passes this program installs, after a commit that moved the donor and
// put a copy in the internal Windows' place (the restored pair the commit
// step hands over): the copy's Windows gets "Restored" = 1 in the maker's
// settings, the Windows that only moved gets no mark.
TEST_F(RegistryPass, TheInstalledMarkGoesToACopyNotToAMovedWindows) {
  zarn::RepairPasses passes;
  const zarn::RepairPasses installed = zarn::DefaultRepairPasses();
  passes.markProduct = installed.markProduct;
  passes.fixRegistries = installed.fixRegistries;
  zarn::boot_restore_impl driver(passes);
  auto& ids = zarn::da1_object_creator::Instance();
  const zarn::ComputerList listed = {ids.CreateComputerIdentifier(1)};
  driver.PrepareRestore(workspace_, listed, {}, {});
  model_->computers[0].disks[1].partitions[0].start = kDonorMoved;
  model_->computers[0].disks[0].partitions[0].id = 22;
  const zarn::RestoredPartitions restored = {{ids.CreatePartitionIdentifier(22), ids.CreatePartitionIdentifier(21)}};
  const std::vector<std::uint8_t> donorSoftware = testkit::ReadFile(Software(Donor()));
  driver.RestoreBootability(workspace_, listed, restored);
  driver.Finish(workspace_, listed, restored);

  EXPECT_EQ(testkit::RunOk({"hivexget", Software(Internal()).string(), "\\Corvane\\Tessaly\\Settings", "Restored"}),
            "1\n");
  EXPECT_EQ(testkit::ReadFile(Software(Donor())), donorSoftware);
}

// Two copies of the donor on the USB disk, each a Windows whose store names
// its own partition: each copy's letter follows that copy, not the first
// copy found.
TEST_F(RegistryPass, EachCopyOfAWindowsKeepsItsOwnLetter) {
  const fs::path kernel = shared_ / "ntoskrnl.exe";
  constexpr std::uint64_t kFirst = 264192, kSecond = 2400000, kCopyLength = 2000000;
  const fs::path first = dir_.path() / "first", second = dir_.path() / "second";
  MakeWindows(first, kernel, kUsb, kDonorStart, {{'C', {kUsb, kDonorStart}}}, kDonorLength, kFirst);
  MakeWindows(second, kernel, kUsb, kDonorStart, {{'C', {kUsb, kDonorStart}}}, kDonorLength, kSecond);
  zarn::RepairPasses passes;
  passes.fixRegistries = zarn::FixOfflineRegistries;
  zarn::boot_restore_impl driver(passes);
  const zarn::ComputerList listed = {zarn::da1_object_creator::Instance().CreateComputerIdentifier(1)};
  driver.PrepareRestore(workspace_, listed, {}, {});
  FakePartition copy{.start = kFirst, .length = kCopyLength, .kind = zarn::kKindNtfs, .restoredFrom = 12};
  copy.bootSector = BootSector("BOOTMGR    ");
  std::vector<FakePartition>& usb = model_->computers[0].disks[1].partitions;
  usb.assign(2, copy);
  usb[0].id = 13, usb[0].number = 1, usb[0].root = first;
  usb[1].id = 14, usb[1].number = 2, usb[1].start = kSecond, usb[1].root = second;
  driver.RestoreBootability(workspace_, listed, {});

  for (const auto& [root, start] : {std::pair{first, kFirst}, std::pair{second, kSecond}}) {
    SCOPED_TRACE(root.filename().string());
    EXPECT_EQ(testkit::ExportHive(System(root)).at("\\MountedDevices").at("\\\\DosDevices\\\\C:"),
              "hex(3):" + Hex(zarn::MakeSignatureOffsetData(kUsb, start * 512)).substr(4));
  }
}

// Where the maker's settings key is, or is not, in the first Windows found
// (the internal one): the mark goes below "Corvane" when that key opens,
// else below "Wow6432Node\Corvane"; a Windows without the settings key is
// left byte for byte, no key made, and the next Windows is marked all the
// same.
TEST_F(RegistryPass, ProductMarkFindsTheMakersSettingsKey) {
  const std::string settings = "\\Tessaly\\Settings]\n\"Version\"=\"1\"\n\n";
  const std::string native = "[HKEY_LOCAL_MACHINE\\HIVE\\Corvane" + settings;
  const std::string wow = "[HKEY_LOCAL_MACHINE\\HIVE\\Wow6432Node\\Corvane" + settings;
  const std::string other = "[HKEY_LOCAL_MACHINE\\HIVE\\Corvane\\Other]\n\"Version\"=\"1\"\n\n";
  const std::string version = "[HKEY_LOCAL_MACHINE\\HIVE\\Microsoft]\n\"Version\"=\"1\"\n\n";
  struct Case {
    const char* name;
    std::string hive;
    const char* marked;  // the key that gets "Restored", or null
  };
  const Case cases[] = {
      {"no maker key", version, nullptr},
      {"below Wow6432Node only", wow, "\\Wow6432Node\\Corvane\\Tessaly\\Settings"},
      {"both", native + wow, "\\Corvane\\Tessaly\\Settings"},
      {"maker key without settings", other, nullptr},
      {"maker key without settings, settings below Wow6432Node", other + wow, nullptr},
  };
  MoveDonorAndRepair();  // the donor's store names it where it moves to
  std::shared_ptr<zarn::computer_info> computer = workspace_->GetLocalComputer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::MakeMergedHive(Software(Internal()), c.hive);
    testkit::MakeMergedHive(Software(Donor()), native);
    const testkit::HiveExport before = testkit::ExportHive(Software(Internal()));
    const std::vector<std::uint8_t> bytes = testkit::ReadFile(Software(Internal()));
    zarn::MarkProductRestored(computer, [](const std::shared_ptr<zarn::partition_info>&) { return true; });
    EXPECT_EQ(testkit::RunOk({"hivexget", Software(Donor()).string(), "\\Corvane\\Tessaly\\Settings", "Restored"}),
              "1\n");
    if (!c.marked) {
      EXPECT_EQ(testkit::ReadFile(Software(Internal())), bytes);
      continue;
    }
    EXPECT_EQ(testkit::HiveDifferences(before, testkit::ExportHive(Software(Internal()))),
              (std::vector<std::string>{std::string(c.marked) + " Restored"}));
    EXPECT_EQ(testkit::RunOk({"hivexget", Software(Internal()).string(), c.marked, "Restored"}), "1\n");
  }
}

// After a restore to new hardware every repaired Windows that has the
// maker's scheduler key gets "BareMetal" = 1 in it (below Wow6432Node when
// only there); one without it keeps its SOFTWARE hive byte for byte.
TEST_F(RegistryPass, ARestoreToNewHardwareMarksTheScheduler) {
  testkit::MakeMergedHive(Software(Donor()),
                          "[HKEY_LOCAL_MACHINE\\HIVE\\Wow6432Node\\Corvane\\Schedule2]\n\"Tasks\"=dword:00000003\n\n");
  const testkit::HiveExport donorBefore = testkit::ExportHive(Software(Donor()));
  const std::vector<std::uint8_t> internalBefore = testkit::ReadFile(Software(Internal()));
  model_->bareMetal = true;
  MoveDonorAndRepair();
  EXPECT_EQ(testkit::HiveDifferences(donorBefore, testkit::ExportHive(Software(Donor()))),
            (std::vector<std::string>{"\\Wow6432Node\\Corvane\\Schedule2 BareMetal"}));
  EXPECT_EQ(testkit::RunOk({"hivexget", Software(Donor()).string(), "\\Wow6432Node\\Corvane\\Schedule2", "BareMetal"}),
            "1\n");
  EXPECT_EQ(testkit::ReadFile(Software(Internal())), internalBefore);
}

// The internal Windows is the running one (Windows 10 in C:\\Windows, booted
// from the active partition of BIOS disk 0x80, its registry the stand-in
// file): its hive files and boot status keep every byte and it gets no mark,
// but the running registry's MountedDevices value that names the moved
// donor follows the move (hivexregedit merges the registry file as written
// and hivexget reads the value back); the donor is repaired and marked as
// ever.
TEST_F(RegistryPass, TheRunningWindowsRegistryFollowsTheMoveButItsFilesKeepTheirBytes) {
  const fs::path live = dir_.path() / "live.reg";
  const std::string value = "\"\\\\DosDevices\\\\E:\"=";
  const std::string system = "[HKEY_LOCAL_MACHINE\\SYSTEM";
  const std::string registry =
      "Windows Registry Editor Version 5.00\n\n" + system +
      "\\Select]\n"
      "\"Current\"=dword:00000001\n\n" +
      system + "\\ControlSet001\\Control\\Class\\" + kClass + "\\0000]\n\"Class\"=\"Volume\"\n\n" + system +
      "\\ControlSet001\\Enum\\STORAGE\\Volume\\" + DeviceKey(kInternal, kInternalStart * 512, kInternalLength * 512) +
      "]\n\"Driver\"=\"" + kClass + "\\\\0000\"\n\n" + system + "\\MountedDevices]\n" + value +
      Hex(zarn::MakeSignatureOffsetData(kUsb, kDonorStart * 512)) + "\n\n";
  testkit::WriteFile(live, registry);
  testkit::ScopedEnv liveRegistry("CORVANE_REGISTRY", live.string());
  testkit::ScopedEnv version("CORVANE_OS_VERSION", "10.0.19041");
  FakePartition& internal = model_->computers[0].disks[0].partitions[0];
  internal.active = true;
  internal.letter = 'C';
  const std::vector<fs::path> files = {System(Internal()), Software(Internal()),
                                       Internal() / "Windows" / "bootstat.dat"};
  std::vector<std::vector<std::uint8_t>> before;
  for (const fs::path& file : files) before.push_back(testkit::ReadFile(file));
  const std::vector<std::uint8_t> donorStat = testkit::ReadFile(Donor() / "Windows" / "bootstat.dat");

  MoveDonorAndRepair();
  zarn::MarkProductRestored(workspace_->GetLocalComputer(),
                            [](const std::shared_ptr<zarn::partition_info>&) { return true; });
  for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(testkit::ReadFile(files[i]), before[i]) << files[i];
  // The registry file as hivexregedit reads it: its keys below a hive root.
  std::string text = ReadText(live);
  ASSERT_TRUE(text.starts_with("Windows Registry Editor Version 5.00")) << text;
  text = text.substr(text.find('\n') + 1);
  for (std::size_t at = 0; (at = text.find("[HKEY_LOCAL_MACHINE\\SYSTEM", at)) != std::string::npos;)
    text.replace(at, 26, "[HKEY_LOCAL_MACHINE\\HIVE");
  const fs::path merged = dir_.path() / "live.hive";
  testkit::MakeMergedHive(merged, text);
  EXPECT_EQ(testkit::ExportHive(merged).at("\\MountedDevices").at("\\\\DosDevices\\\\E:"),
            "hex(3):" + Hex(zarn::MakeSignatureOffsetData(kUsb, kDonorMoved * 512)).substr(4));
  EXPECT_EQ(testkit::RunOk({"hivexget", merged.string(), "\\Select", "Current"}), "1\n");
  EXPECT_NE(testkit::ReadFile(Donor() / "Windows" / "bootstat.dat"), donorStat);
  EXPECT_EQ(testkit::RunOk({"hivexget", Software(Donor()).string(), "\\Corvane\\Tessaly\\Settings", "Restored"}),
            "1\n");
}

// The letter setter over the same computer: before the donor moves its
// store names a place where no partition lies, so the internal Windows is
// the only system, mounting itself as C: and the donor's partition as E:;
// once the donor sits where its store says, there are two and it refuses.
TEST_F(RegistryPass, SingleOsLettersComeFromTheOnlyWindows) {
  auto sawLine = [](const testkit::TraceRecorder& trace, const std::u16string& text) {
    for (const auto& line : trace.lines)
      if (line.text.find(text) != std::u16string::npos) return true;
    return false;
  };
  // The folder stands for NTFS, which finds the hive under any spelling;
  // the mount points are read through SYSTEM32/CONFIG/SYSTEM.
  fs::create_directories(Internal() / "Windows" / "SYSTEM32" / "CONFIG");
  fs::copy_file(System(Internal()), Internal() / "Windows" / "SYSTEM32" / "CONFIG" / "SYSTEM");
  zarn::SingleOsLetterSetterImpl setter([this] { return workspace_; });
  {
    testkit::TraceRecorder trace;
    ASSERT_TRUE(setter.InitForComputerId(1).IsOk());
    EXPECT_TRUE(sawLine(trace, u"SingleOsLetterSetterImpl::Init"));
    EXPECT_TRUE(sawLine(trace, u"Only one OS is found"));
  }
  std::uint32_t mask = 0xFFFFFF;
  setter.RestrictMask(mask);
  EXPECT_EQ(mask, 0xFFFFFAu);
  std::uint8_t letter = 0;
  ASSERT_TRUE(setter.GetLetterOfPartitionId(21, letter).IsOk());
  EXPECT_EQ(letter, 'C');
  ASSERT_TRUE(setter.GetLetterOfPartitionId(12, letter).IsOk());
  EXPECT_EQ(letter, 'E');
  EXPECT_EQ(setter.GetLetterOfPartitionId(31, letter).GetCode(), 0x390021u);  // mounted by nobody
  EXPECT_EQ(setter.GetHolderLetter(nullptr, letter).GetCode(), 0x390021u);
  EXPECT_EQ(setter.InitForComputerId(7).GetCode(), 0x600005u);  // no such computer

  model_->computers[0].disks[1].partitions[0].start = kDonorMoved;
  zarn::SingleOsLetterSetterImpl both([this] { return workspace_; });
  {
    testkit::TraceRecorder trace;
    EXPECT_EQ(both.InitForComputerId(1).GetCode(), 0x390008u);
    EXPECT_TRUE(sawLine(trace, u"More then one OS is found"));
    EXPECT_FALSE(sawLine(trace, u"Only one OS is found"));
  }
  std::uint32_t untouched = 0xFFFFFF;
  both.RestrictMask(untouched);
  EXPECT_EQ(untouched, 0xFFFFFFu);

  // No system at all: neither partition has a loader.
  for (auto& disk : model_->computers[0].disks)
    for (auto& partition : disk.partitions) partition.bootSector.clear();
  std::shared_ptr<zarn::os_info> os;
  EXPECT_EQ(zarn::FindSingleOsOnComputer(workspace_->GetLocalComputer(), os).GetCode(), 0x390008u);
  EXPECT_EQ(os, nullptr);
}

TEST(SingleOsLetters, LetterOfAMountPoint) {
  struct Case {
    std::u16string mountPoint;
    Common::MessageId code;
    std::uint8_t letter;  // what is stored (0: nothing)
  };
  const Case cases[] = {{u"D:", 0, 'D'},
                        {u"C:\\", 0, 'C'},
                        {u"Z:", 0, 'Z'},
                        {u"\\??\\Volume{0d1f2e3c-4b5a-6978-8796-a5b4c3d2e1f0}", 0x390021, '\\'},
                        {u"d:", 0x390021, 'd'},
                        {u"B:", 0x390021, 'B'},
                        {u"", 0x390021, 0}};
  for (const Case& c : cases) {
    std::uint8_t letter = 0;
    EXPECT_EQ(zarn::ObtainLetterFromMountPoint(c.mountPoint, letter).GetCode(), c.code) << c.letter;
    EXPECT_EQ(letter, c.letter) << c.letter;
  }
}

}  // namespace registry_pass_test
