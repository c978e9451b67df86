// The Mac restore over an OS-side model held in memory whose volumes' roots
// are FAT images (made by mkfs.fat and mtools, mounted with the engine's FAT
// driver, read back with mdir and sha256): an APFS container's disk never
// occurs in the live model, so its Preboot and Recovery volumes are stood in
// for here.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/common/guid.h"
#include "core/file/filesys/fat.h"
#include "core/file/filesys/hfsplus/hfsplus.h"
#include "core/products/zarn/cfg_os/failed_repairs.h"
#include "core/restore_aw/bootability/bootability.h"
#include "core/restore_aw/bootability/mac/mac_bootability.h"
#include "testing/fake_os_model.h"
#include "testing/fat_images.h"
#include "testing/hfsplus_images.h"
#include "testing/image_disk.h"
#include "testing/images.h"
#include "testing/scoped_env.h"
#include "testing/testkit.h"
#include "testing/trace_recorder.h"

namespace mac_bootability_test {

namespace fs = std::filesystem;
using testkit::FakeComputer;
using testkit::FakeDisk;
using testkit::FakeModel;
using testkit::FakePartition;

constexpr std::uint32_t kApfsKind = 23;
constexpr char kPlist[] = "Library/Preferences/SystemConfiguration/com.apple.Boot.plist";

// A former volume U1 replaced by N1, U2 by N2; U3 was replaced by nothing.
const char* const kU1 = "3f1c2b4a-5d6e-4f70-8192-a3b4c5d6e7f8";
const char* const kU2 = "0a1b2c3d-4e5f-4061-9273-8495a6b7c8d9";
const char* const kU3 = "ffeeddcc-bbaa-4998-8776-655443322110";
const char* const kN1 = "C0FFEE00-1234-4567-89AB-CDEF01234567";
const char* const kN2 = "DEADBEEF-0000-4111-A222-333344445555";

std::string SerialOf(const char* text) {
  Common::Guid guid;
  EXPECT_TRUE(Common::StringToGuid(guid, text)) << text;
  const auto bytes = guid.ToBytes();
  return std::string(bytes.begin(), bytes.end());
}

// Opens a partition's `root`, a FAT image, with the engine's FAT driver.
// The image devices live as long as the model's records do.
std::function<std::unique_ptr<i_dir>(const fs::path&)> FatRoot(std::uint32_t cacheKey) {
  auto disks = std::make_shared<std::map<fs::path, std::shared_ptr<testkit::ImageDisk>>>();
  return [disks, cacheKey](const fs::path& volume) {
    std::shared_ptr<testkit::ImageDisk>& disk = (*disks)[volume];
    if (!disk) disk = std::make_shared<testkit::ImageDisk>(volume, 512);
    auto* driver = new FATDriver(disk.get(), 0, disk->SectorCount(), cacheKey);  // owned by its references
    return std::unique_ptr<i_dir>(driver->OpenRootDirectory());
  };
}

// Opens a partition's `root`, an HFS+ image, with the engine's HFS+ driver
// (writable, as the restore asks for it).
std::function<std::unique_ptr<i_dir>(const fs::path&)> HfsRoot(std::uint32_t cacheKey) {
  auto disks = std::make_shared<std::map<fs::path, std::shared_ptr<testkit::ImageDisk>>>();
  return [disks, cacheKey](const fs::path& volume) {
    std::shared_ptr<testkit::ImageDisk>& disk = (*disks)[volume];
    if (!disk) disk = std::make_shared<testkit::ImageDisk>(volume, 512);
    auto* driver = new hfsplus::HFSPlusDriver(disk.get(), 0, disk->SectorCount(), cacheKey, nullptr, 0, 0);
    return std::unique_ptr<i_dir>(driver->OpenRootDirectory());
  };
}

// As HfsRoot, but once the root is open every write to the image fails: what
// a repair changes can stay only in the driver's cache.
std::function<std::unique_ptr<i_dir>(const fs::path&)> HfsRootRefusingWrites(std::uint32_t cacheKey) {
  auto disks = std::make_shared<std::map<fs::path, std::shared_ptr<testkit::ImageDisk>>>();
  return [disks, cacheKey](const fs::path& volume) {
    std::shared_ptr<testkit::ImageDisk>& disk = (*disks)[volume];
    if (!disk) disk = std::make_shared<testkit::ImageDisk>(volume, 512);
    auto* driver = new hfsplus::HFSPlusDriver(disk.get(), 0, disk->SectorCount(), cacheKey, nullptr, 0, 0);
    std::unique_ptr<i_dir> root(driver->OpenRootDirectory());
    for (std::uint64_t sector = 0; sector < disk->SectorCount(); ++sector)
      disk->Image().AddBadSector(sector, -1, Fdisk::kIoWrite);
    return root;
  };
}

std::set<std::string> RootFolders(const fs::path& volume) {
  std::set<std::string> names;
  for (const testkit::FatListing& entry : testkit::ListFat(volume)) {
    const std::string name = entry.path.substr(entry.path.rfind('/') + 1);
    if (entry.directory && "/" + name == entry.path) names.insert(name);
  }
  return names;
}

class MacRestore : public ::testing::Test {
 protected:
  void TearDown() override { (void)zarn::TakeFailedRepairs(); }

  std::shared_ptr<zarn::partition_info> Partition(std::uint64_t id) {
    for (auto computers = space_->GetComputers(); computers->IsValid(); computers->Next()) {
      for (auto disks = computers->Get()->GetDisks(); disks->IsValid(); disks->Next()) {
        for (auto parts = disks->Get()->GetPartitions(); parts->IsValid(); parts->Next()) {
          if (testkit::PartitionIdOf(parts->Get()) == id) return parts->Get();
        }
      }
    }
    return nullptr;
  }

  testkit::TempDir dir_;
  std::shared_ptr<FakeModel> model_ = std::make_shared<FakeModel>();
  std::shared_ptr<zarn::computers_workspace> space_;
  testkit::ScopedEnv drives_{"CORVANE_DRIVES", "/nonexistent/no-drives"};
};

// One walk over an APFS container's disk and a GPT disk with helper
// partitions:
// - the Preboot volume holds folders named after U1, U2 (lower case) and U3:
//   only the first, U1, is renamed, to N1 in upper case; U2 waits for the
//   next run, U3 has no replacement;
// - a volume without a Preboot or Recovery role keeps its U1 folder;
// - a Recovery volume whose root does not open is a failed repair, and the
//   walk goes on;
// - the helper partitions' property lists keep every byte of their volume;
//   a label that differs in letter case is no helper partition;
// - every partition gets its boot-cache line.
TEST_F(MacRestore, RenamesTheFirstReplacedVolumeFolder) {
  const fs::path preboot = dir_ / "preboot.img", plain = dir_ / "plain.img", recoveryHd = dir_ / "recovery-hd.img";
  testkit::MakeFat(preboot, 2 << 20, "PREBOOT");
  // In this order in the root folder.
  testkit::AddFatFiles(preboot, {{std::string(kU1) + "/boot.efi", "loader"}});
  testkit::RunOk({"mmd", "-i", preboot.string(), std::string("::") + kU2, "::Library", std::string("::") + kU3});
  testkit::MakeFat(plain, 2 << 20, "DATA");
  testkit::RunOk({"mmd", "-i", plain.string(), std::string("::") + kU1});
  testkit::MakeFat(recoveryHd, 2 << 20, "RECOVERY");
  testkit::AddFatFiles(recoveryHd, {{std::string("com.apple.boot.R/") + kPlist, "<plist>R</plist>\n"},
                                    {std::string("com.apple.boot.S/") + kPlist, "<plist>S</plist>\n"}});
  const std::string plainSum = testkit::Sha256File(plain), recoverySum = testkit::Sha256File(recoveryHd);
  const std::set<std::string> before = RootFolders(preboot);

  FakeDisk apfs{.number = 1, .style = RestoreAnywhere::kStyleApfs, .name = u"apfs"};
  apfs.partitions = {
      {.id = 11, .start = 100, .kind = kApfsKind, .root = preboot, .openRoot = FatRoot(301),
       .fsOptions = RestoreAnywhere::kApfsRolePreboot, .name = u"preboot"},
      {.id = 12, .start = 200, .kind = kApfsKind, .fsOptions = RestoreAnywhere::kApfsRoleRecovery, .name = u"recovery"},
      {.id = 13, .start = 300, .kind = kApfsKind, .root = plain, .openRoot = FatRoot(302), .name = u"data"},
      {.id = 14, .start = 400, .kind = kApfsKind, .serial = SerialOf(kN1), .name = u"system-1"},
      {.id = 15, .start = 500, .kind = kApfsKind, .serial = SerialOf(kN2), .name = u"system-2"}};
  FakeDisk gpt{.number = 2, .style = zarn::kStyleGpt, .name = u"gpt"};
  gpt.partitions = {
      {.id = 21, .start = 100, .kind = zarn::kKindFat16, .label = u"Recovery HD",
       .root = recoveryHd, .openRoot = FatRoot(303), .name = u"helper"},
      {.id = 22, .start = 200, .kind = zarn::kKindFat16, .label = u"recovery hd", .name = u"not-a-helper"},
      {.id = 23, .start = 300, .kind = zarn::kKindFat16, .label = u"Boot OS X",
       .root = plain, .openRoot = FatRoot(304), .name = u"empty-helper"}};
  FakeDisk formerDisk{.number = 3, .style = RestoreAnywhere::kStyleApfs, .name = u"before"};
  formerDisk.partitions = {{.id = 31, .start = 400, .kind = kApfsKind, .serial = SerialOf(kU1)},
                           {.id = 32, .start = 500, .kind = kApfsKind, .serial = SerialOf(kU2)}};
  model_->computers = {FakeComputer{.id = 1, .disks = {apfs, gpt}},
                       FakeComputer{.id = 2, .local = false, .disks = {formerDisk}}};
  space_ = testkit::MakeFakeWorkspace(model_);
  const zarn::PartitionMap partitions = {{Partition(14), Partition(31)}, {Partition(15), Partition(32)}};

  testkit::TraceRecorder trace;
  const Common::Error result =
      RestoreAnywhere::RestoreBootability({}, partitions, space_->GetLocalComputer(), RestoreAnywhere::kSystemMac);
  EXPECT_TRUE(result.IsOk());

  std::set<std::string> expected = before;
  expected.erase(kU1);
  expected.insert(kN1);
  EXPECT_EQ(RootFolders(preboot), expected);
  EXPECT_EQ(testkit::ReadFatFile(preboot, std::string(kN1) + "/boot.efi"), "loader");
  const testkit::FatCheck check = testkit::CheckFatCounting(preboot);
  EXPECT_TRUE(check.ok) << check.output;
  EXPECT_EQ(testkit::Sha256File(plain), plainSum);
  EXPECT_EQ(testkit::Sha256File(recoveryHd), recoverySum);

  std::vector<std::u16string> lines;
  for (const auto& line : trace.lines) {
    if (line.category == 29) lines.push_back(line.text);
  }
  auto restoring = [](const char16_t* name) {
    return u"Restoring OS X bootability on partition '" + std::u16string(name) + u"'.";
  };
  auto caches = [](const char16_t* name) {
    return u"Updating boot caches on volume '" + std::u16string(name) + u"'.";
  };
  const std::vector<std::u16string> wanted = {
      u"Fixing operating system bootability.",
      restoring(u"preboot"), restoring(u"recovery"), restoring(u"data"), restoring(u"system-1"),
      restoring(u"system-2"), restoring(u"helper"), restoring(u"empty-helper"),
      caches(u"preboot"), caches(u"recovery"), caches(u"data"), caches(u"system-1"), caches(u"system-2"),
      caches(u"helper"), caches(u"not-a-helper"), caches(u"empty-helper"),
      u"The operating system bootability has been fixed."};
  EXPECT_EQ(lines, wanted);

  ASSERT_EQ(trace.errors.size(), 1u);
  EXPECT_EQ(trace.errors[0].level, 3);
  const Common::Error& failed = trace.errors[0].error;
  EXPECT_EQ(failed.GetCode(), 0x1D0333u);
  EXPECT_EQ(failed.GetText(), u"Failed to restore OS X bootability on partition 'recovery'.");
  ASSERT_NE(failed.Head()->cause, nullptr);
  EXPECT_EQ(failed.Head()->cause->messageId, 0x40007u);
  EXPECT_EQ(failed.Head()->cause->GetText(), u"Error occurred while opening the file.");
  const std::vector<Common::Error> recorded = zarn::TakeFailedRepairs();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].GetText(), failed.GetText());

  // The next run renames the folder of U2.
  ASSERT_TRUE(RestoreAnywhere::RestoreMacBootability({}, partitions, space_->GetLocalComputer()).IsOk());
  expected.erase(kU2);
  expected.insert(kN2);
  EXPECT_EQ(RootFolders(preboot), expected);
}

// The helper partitions of a Mac are HFS+ volumes: their property lists are
// opened for writing through the HFS+ driver and keep every byte, and the
// volume is left sound and marked unmounted.
TEST_F(MacRestore, PropertyListsOnAnHfsPlusHelperKeepTheirBytes) {
  const fs::path tree = dir_ / "tree", volume = dir_ / "recovery.hfs";
  const std::map<std::string, std::string> plists = {
      {std::string("com.apple.boot.R/") + kPlist, "<plist>R</plist>\n"},
      {std::string("com.apple.boot.S/") + kPlist, std::string(9000, 'S') + "\n"}};
  for (const auto& [path, text] : plists) {
    fs::create_directories((tree / path).parent_path());
    testkit::WriteFile(tree / path, text);
  }
  testkit::MakeHfsPlus(volume, tree, 8 << 20, true);

  FakeDisk gpt{.number = 1, .style = zarn::kStyleGpt, .name = u"gpt"};
  auto opened = std::make_shared<int>(0);
  auto open = [opened, hfs = HfsRoot(305)](const fs::path& root) {
    ++*opened;
    return hfs(root);
  };
  gpt.partitions = {{.id = 21, .start = 100, .kind = zarn::kKindFat16, .label = u"Recovery HD", .root = volume,
                     .openRoot = open, .name = u"helper"}};
  model_->computers = {FakeComputer{.id = 1, .disks = {gpt}}};
  space_ = testkit::MakeFakeWorkspace(model_);

  testkit::TraceRecorder trace;
  ASSERT_TRUE(RestoreAnywhere::RestoreMacBootability({}, {}, space_->GetLocalComputer()).IsOk());
  EXPECT_TRUE(trace.errors.empty());
  EXPECT_TRUE(zarn::TakeFailedRepairs().empty());
  EXPECT_GT(*opened, 0) << "the helper volume was never opened";
  for (const auto& [path, text] : plists)
    EXPECT_EQ(testkit::RunOk({"grub-fstest", volume.string(), "cat", "/" + path}), text) << path;
  const testkit::Verdict check = testkit::CheckHfsPlus(volume);
  EXPECT_TRUE(check.ok) << check.output;
  EXPECT_EQ(testkit::HfsFsstat(volume).count("Volume Unmounted Properly"), 1u);
}

// A rename that stays in the volume's cache because the volume cannot be
// written is a failed repair, not a success: the folder keeps its old name
// on the disk.
TEST_F(MacRestore, ARenameThatCannotReachTheDiskIsAFailedRepair) {
  const fs::path tree = dir_ / "tree", preboot = dir_ / "preboot.hfs";
  fs::create_directories(tree / kU1);
  testkit::WriteFile(tree / kU1 / "boot.efi", "loader");
  testkit::MakeHfsPlus(preboot, tree, 8 << 20, true);
  const std::string sum = testkit::Sha256File(preboot);

  FakeDisk apfs{.number = 1, .style = RestoreAnywhere::kStyleApfs, .name = u"apfs"};
  apfs.partitions = {{.id = 11, .start = 100, .kind = kApfsKind, .root = preboot,
                      .openRoot = HfsRootRefusingWrites(306), .fsOptions = RestoreAnywhere::kApfsRolePreboot,
                      .name = u"preboot"},
                     {.id = 14, .start = 400, .kind = kApfsKind, .serial = SerialOf(kN1), .name = u"system-1"}};
  FakeDisk formerDisk{.number = 3, .style = RestoreAnywhere::kStyleApfs, .name = u"before"};
  formerDisk.partitions = {{.id = 31, .start = 400, .kind = kApfsKind, .serial = SerialOf(kU1)}};
  model_->computers = {FakeComputer{.id = 1, .disks = {apfs}},
                       FakeComputer{.id = 2, .local = false, .disks = {formerDisk}}};
  space_ = testkit::MakeFakeWorkspace(model_);
  const zarn::PartitionMap partitions = {{Partition(14), Partition(31)}};

  testkit::TraceRecorder trace;
  ASSERT_TRUE(RestoreAnywhere::RestoreMacBootability({}, partitions, space_->GetLocalComputer()).IsOk());
  const std::vector<Common::Error> recorded = zarn::TakeFailedRepairs();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].GetText(), u"Failed to restore OS X bootability on partition 'preboot'.");
  EXPECT_EQ(testkit::Sha256File(preboot), sum);
}

}  // namespace mac_bootability_test
