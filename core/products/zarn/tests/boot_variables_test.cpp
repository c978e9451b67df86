// Firmware boot entries after a commit through the façade: USB disks of
// image files (sfdisk, sgdisk, mkfs.fat, mtools) whose partitions the
// entries of a test's own variables folder name; the commit moves or deletes
// partitions and its boot restore updates the entries, which efibootmgr
// reads back.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/da_api/tests/facade_fixture.h"
#include "core/platform/efivars/efivars_test.h"
#include "core/platform/system/security.h"
#include "core/products/zarn/cfg_os/boot_restore.h"
#include "core/products/zarn/cfg_os/boot_variables.h"
#include "core/products/zarn/cfg_os/failed_repairs.h"
#include "core/products/zarn/cfg_os/repair_errors.h"
#include "core/products/zarn/processor_link.h"
#include "messages/core_grub_parser_ids.h"
#include "processor/boot_restore.h"
#include "testing/efivars.h"
#include "testing/fixture_cache.h"
#include "testing/images.h"

namespace {

namespace fs = std::filesystem;
using namespace DaProp;
using testkit::EfiHardDrive;

std::uint64_t Set(std::uint32_t n, std::uint64_t v) { return DaSetProperty(n, v); }

constexpr std::uint32_t kSignature = 0x5CA1AB1E;
constexpr std::uint64_t kPartSectors = 8192;
constexpr std::uint64_t kStarts[] = {2048, 12288, 22528};
// Where P2 moves: into the free space before P3.
constexpr std::uint64_t kMovedStart = 14336;
const std::vector<std::uint8_t> kWakg = {'W', 'A', 'K', 'G'};

// The FAT volume of each partition: P1 holds \EFI\one.efi, P2 the loader
// \EFI\Corvane\loader.efi, P3 \EFI\three.efi.
const std::map<std::string, std::string> kFiles[] = {
    {{"EFI/one.efi", "one"}}, {{"EFI/Corvane/loader.efi", "loader"}}, {{"EFI/three.efi", "three"}}};

// mbr.img (three partitions, signature kSignature) and gpt.img (two), made
// once per build.
fs::path Images() {
  return testkit::SharedFixture("firmware_entries_images", "1", [](const fs::path& folder) {
    for (const bool gpt : {false, true}) {
      const fs::path image = folder / (gpt ? "gpt.img" : "mbr.img");
      const int parts = gpt ? 2 : 3;
      testkit::MakeSparseFile(image, 64 * testkit::kMiB);
      std::vector<testkit::PartitionLayout> layout;
      for (int i = 0; i < parts; ++i) layout.push_back({kStarts[i], kPartSectors, gpt ? "0700" : "1"});
      if (gpt) {
        testkit::WriteGptTable(image, layout);
      } else {
        testkit::WriteMbrTable(image, layout);
        testkit::RunOk({"sfdisk", "--quiet", "--disk-id", image.string(), "0x5ca1ab1e"});
      }
      for (int i = 0; i < parts; ++i) {
        const fs::path volume = folder / "volume";
        testkit::MakeFat(volume, kPartSectors * 512, "PART" + std::to_string(i + 1), 0, kStarts[i]);
        testkit::AddFatFiles(volume, kFiles[i]);
        testkit::CopyInto(image, kStarts[i] * 512, volume);
        fs::remove(volume);
      }
    }
  });
}

// The entries each row starts with, BootOrder 0 to 4:
//   Boot0000 "One"      P1 \EFI\one.efi
//   Boot0001 "Corvane"  P2 \EFI\Corvane\loader.efi, optional data "WAKG"
//   Boot0002 "NoPath"   P2, no file path
//   Boot0003 "Gone"     P2 \EFI\gone.efi, a loader that is not there
//   Boot0004 "Three"    P3 \EFI\three.efi (on GPT: another disk's partition)
struct Layout {
  bool gpt;
  std::vector<testkit::TableEntry> partitions;
};
EfiHardDrive DriveOf(const Layout& l, std::size_t i) {
  if (i >= l.partitions.size()) return {1, 2048, 2048, false, 0x11111111, ""};
  const testkit::TableEntry& p = l.partitions[i];
  return {static_cast<std::uint32_t>(i + 1), p.start, p.size, l.gpt, kSignature, p.uuid};
}
void WriteEntries(const testkit::EfiVarFolder& vars, const Layout& l) {
  const auto write = [&](const char* name, const std::vector<std::uint8_t>& value) { vars.Write(name, 7, value); };
  write("Boot0000", testkit::LoadOptionBytes("One", DriveOf(l, 0), "\\EFI\\one.efi"));
  write("Boot0001", testkit::LoadOptionBytes("Corvane", DriveOf(l, 1), "\\EFI\\Corvane\\loader.efi", kWakg));
  write("Boot0002", testkit::LoadOptionBytes("NoPath", DriveOf(l, 1), ""));
  write("Boot0003", testkit::LoadOptionBytes("Gone", DriveOf(l, 1), "\\EFI\\gone.efi"));
  write("Boot0004", testkit::LoadOptionBytes("Three", DriveOf(l, 2), "\\EFI\\three.efi"));
  vars.Write("BootOrder", 7, testkit::BootOrderBytes({0, 1, 2, 3, 4}));
}

std::string Hex(std::uint64_t value) {
  std::ostringstream text;
  text << "0x" << std::hex << value;
  return text.str();
}
std::string MbrNode(std::uint32_t number, std::uint64_t start, const std::string& file) {
  return "HD(" + std::to_string(number) + ",MBR,0x5ca1ab1e," + Hex(start) + "," + Hex(kPartSectors) + ")" +
         (file.empty() ? "" : "/File(" + file + ")");
}

// The drive sectors of a FAT folder's first cluster, from mtools.
std::vector<std::uint64_t> FolderSectors(const fs::path& image, std::uint64_t partStart, const std::string& folder) {
  const std::string at = image.string() + "@@" + std::to_string(partStart * 512);
  const std::string chain = testkit::RunOk({"mshowfat", "-i", at, "::" + folder});
  const std::uint64_t cluster = std::stoull(chain.substr(chain.find('<') + 1));
  const std::string info = testkit::RunOk({"minfo", "-i", at, "::"});
  const auto field = [&](const std::string& name) {
    return std::stoull(info.substr(info.find(name) + name.size()));
  };
  const std::uint64_t perCluster = field("cluster size: ");
  const std::uint64_t data = field("reserved (boot) sectors: ") + field("fats: ") * field("sectors per fat: ") +
                             field("max available root directory slots: ") * 32 / 512;
  std::vector<std::uint64_t> sectors;
  for (std::uint64_t i = 0; i < perCluster; ++i) sectors.push_back(partStart + data + (cluster - 2) * perCluster + i);
  return sectors;
}

class FirmwareEntriesTest : public FacadeTest {
 protected:
  void SetUp() override {
    FacadeTest::SetUp();
    Platform::SetProcessTokenForTesting(true);
    zarn::InstallIntoProcessor();
    // The firmware pass alone; an entry made after the recording (on P1)
    // shows that only recorded entries are deleted.
    zarn::RepairPasses passes;
    passes.obtainBootEntries = [](zarn::boot_restore_impl& driver) {
      Common::Error recorded = zarn::ObtainBootEntriesBeforeRestore(driver);
      if (gMadeAfterRecording) gVars->Write("Boot0005", 7, *gMadeAfterRecording);
      return recorded;
    };
    passes.updateBootVariables = zarn::UpdateBootVariables;
    zarn::InstallRepairPasses(passes);
    (void)zarn::TakeFailedRepairs();
    gVars = &vars_;
  }
  void TearDown() override {
    gVars = nullptr;
    gMadeAfterRecording.reset();
    zarn::InstallRepairPasses(zarn::DefaultRepairPasses());
    Processor::InstallBootRestorerFactory(nullptr);
    FacadeTest::TearDown();
  }

  Layout StartOn(bool gpt) {
    image_ = dir_ / (gpt ? "gpt.img" : "mbr.img");
    testkit::CopyImage(Images() / image_.filename(), image_);
    Drives("image " + image_.string() + " bus=usb\n");
    Start();
    Set(kTmp, 0);
    return {gpt, testkit::ReadTable(image_).partitions};
  }

  testkit::EfibootmgrListing Listing() {
    const testkit::RunResult run = vars_.Efibootmgr({"-v"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    return testkit::ParseEfibootmgr(run.out);
  }

  static inline testkit::EfiVarFolder* gVars = nullptr;
  static inline std::optional<std::vector<std::uint8_t>> gMadeAfterRecording;
  testkit::EfiVarFolder vars_;
  fs::path image_;
};

// One table over the edits: a move that keeps what the firmware matches on
// changes no variable. P1 deleted and P2 put into its slot: P2's entries get
// the new number (and start and size) and keep everything else, an entry
// whose loader is gone is deleted, one whose loader folder cannot be read is
// kept as it was (and named as a failed repair); of P1's entries only those
// recorded before the repair are deleted, and P2's entries, which now carry
// P1's old number, are not taken for P1's.
TEST_F(FirmwareEntriesTest, EntriesFollowTheCommit) {
  enum class Edit { kMoveSecond, kDeleteFirst };
  const struct {
    const char* name;
    bool gpt;
    Edit edit;
    bool unreadableLoaderFolder;
    bool unchanged;  // every variable keeps its bytes
  } rows[] = {
      {"GPT: P2 moved", true, Edit::kMoveSecond, false, true},
      {"MBR: P2 moved, its index kept", false, Edit::kMoveSecond, false, true},
      {"MBR: P1 deleted, P2 into its slot", false, Edit::kDeleteFirst, false, false},
      {"MBR: P1 deleted, P2 into its slot, its loader folder unreadable", false, Edit::kDeleteFirst, true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TearDown();
    SetUp();
    const Layout layout = StartOn(row.gpt);
    for (const std::string& name : vars_.Names()) fs::remove(vars_.File(name));
    WriteEntries(vars_, layout);
    if (row.edit == Edit::kDeleteFirst)
      gMadeAfterRecording = testkit::LoadOptionBytes("After", DriveOf(layout, 0), "\\EFI\\one.efi");
    const auto before = vars_.Snapshot();
    const auto boot1Before = vars_.Read("Boot0001");
    const testkit::EfibootmgrListing listed = Listing();

    if (row.edit == Edit::kMoveSecond) {
      Set(kId, SelectStart(kStarts[1]));
      Set(kContextNone, 0);
      Set(kBegin, kMovedStart);
      Set(kFlush, 0);
    } else {
      Set(kId, SelectStart(kStarts[0]));
      Set(kDelete, 0);
      Set(kId, SelectStart(kStarts[1]));
      Set(kIndex, 0);
    }
    ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();
    if (row.unreadableLoaderFolder)
      drvgate::test::SetBadSectors(image_.string(), FolderSectors(image_, kStarts[1], "/EFI/Corvane"));
    const Common::Error committed = DaCommitWithBootRestore();
    drvgate::test::SetBadSectors(image_.string(), {});
    ASSERT_TRUE(committed.IsOk()) << std::hex << committed.GetCode();

    const std::vector<testkit::TableEntry> table = testkit::ReadTable(image_).partitions;
    const std::vector<Common::Error> failed = zarn::TakeFailedRepairs();
    if (row.unchanged) {
      ASSERT_EQ(table.size(), layout.partitions.size());
      EXPECT_EQ(table[1].start, kMovedStart);
      EXPECT_EQ(vars_.Snapshot(), before);
      EXPECT_TRUE(failed.empty());
      continue;
    }
    // P2 in the first slot, P3 in its own.
    ASSERT_EQ(table.size(), 2u);
    ASSERT_EQ(table[0].number, 1);
    ASSERT_EQ(table[0].start, kStarts[1]);
    ASSERT_EQ(table[1].number, 3);
    const testkit::EfibootmgrListing now = Listing();
    const auto path = [&](const testkit::EfibootmgrListing& l, std::uint16_t n) {
      const testkit::EfibootmgrEntry* e = l.Find(n);
      return e ? e->description + "\t" + e->devicePath : std::string("(none)");
    };
    EXPECT_EQ(path(now, 0), "(none)");  // the deleted partition's, recorded before
    EXPECT_EQ(path(now, 5), "After\t" + MbrNode(1, kStarts[0], "\\EFI\\one.efi"));  // made after the recording
    EXPECT_EQ(path(now, 2), "NoPath\t" + MbrNode(1, kStarts[1], ""));
    EXPECT_EQ(path(now, 3), "(none)");  // its loader is not on the partition
    EXPECT_EQ(path(now, 4), "Three\t" + MbrNode(3, kStarts[2], "\\EFI\\three.efi"));
    if (row.unreadableLoaderFolder) {
      EXPECT_EQ(vars_.Read("Boot0001"), boot1Before);
      EXPECT_EQ(path(now, 1), path(listed, 1));
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_EQ(failed[0].GetCode(), zarn::RepairError::kBootVariablesFailed);
    } else {
      // Number, start and size anew; description, path and optional data kept.
      EXPECT_EQ(path(now, 1).rfind("Corvane\t" + MbrNode(1, kStarts[1], "\\EFI\\Corvane\\loader.efi"), 0), 0u)
          << path(now, 1);
      const auto value = vars_.Read("Boot0001");
      ASSERT_TRUE(value);
      EXPECT_EQ(std::vector<std::uint8_t>(value->data.end() - 4, value->data.end()), kWakg);
      EXPECT_TRUE(failed.empty());
    }
    ASSERT_TRUE(now.bootOrder);
    std::vector<std::uint16_t> expectedOrder = {1, 2, 4};
    EXPECT_EQ(*now.bootOrder, expectedOrder);
  }
}

// The firmware's entries cannot be listed when the pass that re-points them
// runs: the commit still succeeds, no variable changes (efibootmgr lists
// them as before), and the pass is a failed repair, not a job done.
TEST_F(FirmwareEntriesTest, EntriesThatCannotBeListedAreAFailedRepair) {
  const Layout layout = StartOn(false);
  for (const std::string& name : vars_.Names()) fs::remove(vars_.File(name));
  WriteEntries(vars_, layout);
  const auto before = vars_.Snapshot();
  const std::string listedBefore = vars_.Efibootmgr({"-v"}).out;
  // Recorded first; every enumeration after that fails.
  zarn::RepairPasses passes;
  passes.obtainBootEntries = [](zarn::boot_restore_impl& driver) {
    Common::Error recorded = zarn::ObtainBootEntriesBeforeRestore(driver);
    efivars::test::ForceStatus("NtEnumerateBootEntries", 0xC0000001);
    return recorded;
  };
  passes.updateBootVariables = zarn::UpdateBootVariables;
  zarn::InstallRepairPasses(passes);

  Set(kId, SelectStart(kStarts[0]));
  Set(kDelete, 0);
  Set(kId, SelectStart(kStarts[1]));
  Set(kIndex, 0);
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();
  const Common::Error committed = DaCommitWithBootRestore();
  efivars::test::Reset();
  ASSERT_TRUE(committed.IsOk()) << std::hex << committed.GetCode();

  EXPECT_EQ(vars_.Snapshot(), before);
  EXPECT_EQ(vars_.Efibootmgr({"-v"}).out, listedBefore);
  const std::vector<Common::Error> failed = zarn::TakeFailedRepairs();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].GetCode(), zarn::RepairError::kBootVariablesFailed);
  EXPECT_FALSE(failed[0].FindCode(Msg::Id::UefiBootEntryError).IsOk()) << "the enumeration's own failure as the cause";
}

}  // namespace
