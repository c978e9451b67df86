// The store pass in a commit of the façade over a drive-table image: the
// boot restore runs after the queued operations, on the live model; boot.ini
// follows a partition number that the commit changed, and the ESP's BCD
// store of a GPT disk keeps its GUIDs. Judged by sleuthkit (the files'
// bytes), hivexregedit, hivexget and fsck.fat.
#include <gtest/gtest.h>

#include "core/da_api/layout.h"
#include "core/da_api/tests/facade_fixture.h"
#include "core/products/zarn/cfg_os/boot_restore.h"
#include "core/products/zarn/cfg_os/failed_repairs.h"
#include "core/products/zarn/processor_link.h"
#include "processor/bitlocker.h"
#include "processor/boot_restore.h"
#include "testing/boot_fixture.h"
#include "testing/hive_fixture.h"
#include "testing/images.h"
#include "testing/testkit.h"

namespace {

using namespace DaProp;

std::uint64_t Set(std::uint32_t n, std::uint64_t v) { return DaSetProperty(n, v); }

class StorePassLive : public FacadeTest {
 protected:
  void SetUp() override {
    FacadeTest::SetUp();
    zarn::InstallIntoProcessor();
    zarn::InstallRepairPasses(zarn::DefaultRepairPasses());
    (void)zarn::TakeFailedRepairs();
  }
  void TearDown() override {
    Processor::InstallBootRestorerFactory(nullptr);
    Processor::InstallOsPartitionFinder(nullptr);
    FacadeTest::TearDown();
  }
};

// Three FAT partitions (the second FAT12); the third holds an NT 5 loader and
// its boot.ini, which names the Windows beside it as partition 3. The commit
// deletes the second, and in one case also moves the third into its place:
// either way the Windows becomes partition 2, and the line (and "default")
// follow, the description and load options kept; the other line stays. A
// commit that only deletes changes no partition's place, but it renumbers
// the ones behind, so its disk's computer is repaired all the same.
class StorePassDelete : public StorePassLive, public ::testing::WithParamInterface<bool> {};

TEST_P(StorePassDelete, BootIniFollowsAPartitionNumberTheCommitChanged) {
  const bool moves = GetParam();
  const auto image = dir_ / "disk.img";
  testkit::MakeSparseFile(image, 64 * testkit::kMiB);
  testkit::WriteMbrTable(image, {{2048, 32768, "6"}, {34816, 16384, "1"}, {51200, 65536, "6"}});
  const std::string bootIni =
      "[boot loader]\r\ntimeout=30\r\ndefault=multi(0)disk(0)rdisk(0)partition(3)\\WINDOWS\r\n"
      "[operating systems]\r\n"
      "multi(0)disk(0)rdisk(0)partition(3)\\WINDOWS=\"Microsoft Windows XP Professional\" /fastdetect "
      "/NoExecute=OptIn\r\n"
      "C:\\=\"Previous Operating System on C:\"\r\n";
  {
    testkit::TempDir scratch;
    for (const auto& [start, sectors, label] :
         {std::tuple{2048u, 32768u, "FIRST"}, std::tuple{34816u, 16384u, "SECOND"}, std::tuple{51200u, 65536u, "XP"}}) {
      const auto volume = scratch / label;
      testkit::MakeFat(volume, std::uint64_t{sectors} * 512, label, start == 34816 ? 12 : 16, start);
      if (start == 51200)
        testkit::AddFatFiles(volume, {{"boot.ini", bootIni},
                                      {"ntldr", std::string(4096, '\0').replace(0x100, 14, "OS Loader V5.1")}});
      testkit::CopyInto(image, std::uint64_t{start} * 512, volume);
    }
  }
  Drives("image " + image.string() + " bus=usb\n");
  Start();
  Set(kTmp, 0);
  Set(kId, SelectStart(34816));
  Set(kDelete, 0);
  if (moves) {
    // The Windows moves into the place it left, as the main job moves its
    // donor.
    Set(kId, SelectStart(51200));
    Set(kContextNone, 0);
    Set(kBegin, 34816);
  }
  Set(kFlush, 0);
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();
  const Common::Error committed = DaCommitWithBootRestore();
  ASSERT_TRUE(committed.IsOk()) << std::hex << committed.GetCode();

  const testkit::TableDump table = testkit::ReadTable(image);
  ASSERT_EQ(table.partitions.size(), 2u);
  const std::uint64_t windows = moves ? 34816 : 51200;
  EXPECT_EQ(table.partitions[1].start, windows);
  const auto files = testkit::ReadAllFiles(image, windows);
  ASSERT_TRUE(files.count("boot.ini"));
  // The rewritten path is written in lower case, as the loader reads it.
  EXPECT_EQ(files.at("boot.ini"),
            "[boot loader]\r\ntimeout=30\r\ndefault=multi(0)disk(0)rdisk(0)partition(2)\\windows\r\n"
            "[operating systems]\r\n"
            "multi(0)disk(0)rdisk(0)partition(2)\\windows=\"Microsoft Windows XP Professional\" /fastdetect "
            "/NoExecute=OptIn\r\n"
            "C:\\=\"Previous Operating System on C:\"\r\n");
  testkit::TempDir scratch;
  const testkit::Verdict fat = testkit::CheckFatAt(image, windows, 65536, scratch.path());
  EXPECT_TRUE(fat.ok) << fat.output;
  EXPECT_TRUE(zarn::TakeFailedRepairs().empty());
}

INSTANTIATE_TEST_SUITE_P(Commits, StorePassDelete, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "DeleteAndMove" : "DeleteOnly";
});

// A GPT disk: the ESP's EFI\Microsoft\Boot\BCD names the Windows behind it
// by the disk's and its partition's GUIDs (as sfdisk reads them) and loads
// winload.exe. The commit moves the Windows: the GUIDs stay, so the devices
// keep every byte; the loader becomes winload.efi, the only change
// hivexregedit finds.
TEST_F(StorePassLive, TheEspStoreOfAGptDiskKeepsItsGuidsAndLoadsEfi) {
  const auto image = dir_ / "disk.img";
  testkit::MakeSparseFile(image, 64 * testkit::kMiB);
  testkit::WriteGptTable(image, {{2048, 65536, "ef00", "ESP"}, {67584, 32768, "0700", "Windows"}});
  const testkit::TableDump table = testkit::ReadTable(image);
  ASSERT_EQ(table.partitions.size(), 2u);
  testkit::TempDir scratch;
  const testkit::RegBytes device = testkit::BcdGptDevice(table.id, table.partitions[1].uuid);
  testkit::MakeMergedHive(scratch / "BCD", testkit::BcdStoreText({device, device}));
  const std::vector<std::uint8_t> hive = testkit::ReadFile(scratch / "BCD");
  testkit::MakeFat(scratch / "esp", 65536ull * 512, "ESP", 16, 2048);
  testkit::AddFatFiles(scratch / "esp", {{"EFI/Microsoft/Boot/bootmgfw.efi", "BOOTMGFW"},
                                         {"EFI/Microsoft/Boot/BCD", std::string(hive.begin(), hive.end())}});
  testkit::CopyInto(image, 2048 * 512, scratch / "esp");
  testkit::MakeFat(scratch / "windows", 32768ull * 512, "WINDOWS", 16, 67584);
  testkit::CopyInto(image, 67584 * 512, scratch / "windows");

  Drives("image " + image.string() + " bus=usb\n");
  Start();
  Set(kTmp, 0);
  Set(kId, SelectStart(67584));
  Set(kContextNone, 0);
  Set(kBegin, 90112);
  Set(kFlush, 0);
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();
  const Common::Error committed = DaCommitWithBootRestore();
  ASSERT_TRUE(committed.IsOk()) << std::hex << committed.GetCode();
  EXPECT_EQ(testkit::ReadTable(image).partitions.at(1).start, 90112u);

  const auto files = testkit::ReadAllFiles(image, 2048);
  ASSERT_TRUE(files.count("EFI/Microsoft/Boot/BCD"));
  testkit::WriteFile(scratch / "after", files.at("EFI/Microsoft/Boot/BCD"));
  const std::string elements = "\\Objects\\{3f6a8e4c-1b2d-4c5e-9f70-81a2b3c4d5e6}\\Elements\\";
  EXPECT_EQ(testkit::HiveDifferences(testkit::ExportHive(scratch / "BCD"), testkit::ExportHive(scratch / "after")),
            std::vector<std::string>{elements + "12000002 Element"});
  EXPECT_EQ(testkit::RunOk({"hivexget", (scratch / "after").string(), elements + "12000002", "Element"}),
            "\\Windows\\system32\\winload.efi\n");
  const testkit::Verdict fat = testkit::CheckFatAt(image, 2048, 65536, scratch.path());
  EXPECT_TRUE(fat.ok) << fat.output;
  EXPECT_TRUE(zarn::TakeFailedRepairs().empty());
}

}  // namespace
