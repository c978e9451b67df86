// The store pass in a commit of the façade over a drive-table image: the
// boot restore runs after the queued operations, on the live model, and
// boot.ini follows a partition number that the commit changed; judged by
// sleuthkit (the file's bytes) and fsck.fat.
#include <gtest/gtest.h>

#include "core/da_api/layout.h"
#include "core/da_api/tests/facade_fixture.h"
#include "core/products/zarn/cfg_os/boot_restore.h"
#include "core/products/zarn/cfg_os/failed_repairs.h"
#include "core/products/zarn/processor_link.h"
#include "processor/bitlocker.h"
#include "processor/boot_restore.h"
#include "testing/images.h"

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

// Three FAT partitions (the second FAT12); the third holds an NT 5 loader and its boot.ini,
// which names the Windows beside it as partition 3. The commit deletes the
// second and moves the third into its place: the Windows becomes partition
// 2, and the line (and "default") follow, the description and load options
// kept; the other line stays.
TEST_F(StorePassLive, BootIniFollowsAPartitionNumberTheCommitChanged) {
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
  // The Windows moves into the place it left, as the main job moves its
  // donor: the commit then has a disk it writes, whose computer the boot
  // restore repairs.
  Set(kId, SelectStart(51200));
  Set(kContextNone, 0);
  Set(kBegin, 34816);
  Set(kFlush, 0);
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();
  const Common::Error committed = DaCommitWithBootRestore();
  ASSERT_TRUE(committed.IsOk()) << std::hex << committed.GetCode();

  const testkit::TableDump table = testkit::ReadTable(image);
  ASSERT_EQ(table.partitions.size(), 2u);
  EXPECT_EQ(table.partitions[1].start, 34816u);
  const auto files = testkit::ReadAllFiles(image, 34816);
  ASSERT_TRUE(files.count("boot.ini"));
  // The rewritten path is written in lower case, as the loader reads it.
  EXPECT_EQ(files.at("boot.ini"),
            "[boot loader]\r\ntimeout=30\r\ndefault=multi(0)disk(0)rdisk(0)partition(2)\\windows\r\n"
            "[operating systems]\r\n"
            "multi(0)disk(0)rdisk(0)partition(2)\\windows=\"Microsoft Windows XP Professional\" /fastdetect "
            "/NoExecute=OptIn\r\n"
            "C:\\=\"Previous Operating System on C:\"\r\n");
  testkit::TempDir scratch;
  const testkit::Verdict fat = testkit::CheckFatAt(image, 34816, 65536, scratch.path());
  EXPECT_TRUE(fat.ok) << fat.output;
  EXPECT_TRUE(zarn::TakeFailedRepairs().empty());
}

}  // namespace
