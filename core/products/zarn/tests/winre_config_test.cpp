// WinRE's ReAgent.xml after a commit moved partitions, over a model held in
// memory whose NTFS partitions mount host folders: the boot restore runs its
// WinRE pass and xmllint reads what it left (offsets, disk GUIDs, the
// recovery BCD object), sha256sum tells an untouched file.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/products/zarn/cfg_os/boot_restore.h"
#include "core/products/zarn/cfg_os/failed_repairs.h"
#include "core/products/zarn/cfg_os/repair_errors.h"
#include "core/products/zarn/cfg_os/winre_config.h"
#include "testing/fake_os_model.h"
#include "testing/faulty_dir.h"
#include "testing/hive_fixture.h"
#include "testing/images.h"
#include "testing/testkit.h"

namespace {

namespace fs = std::filesystem;
using namespace zarn;
using testkit::FakeComputer;
using testkit::FakeDisk;
using testkit::FakeModel;

// The GPT disk's GUID 7A3C9E12-4B5D-4F60-8A71-92B3C4D5E6F7 as stored.
const Guid kDiskGuid = {0x12, 0x9E, 0x3C, 0x7A, 0x5D, 0x4B, 0x60, 0x4F,
                        0x8A, 0x71, 0x92, 0xB3, 0xC4, 0xD5, 0xE6, 0xF7};
constexpr char kDiskGuidText[] = "{7A3C9E12-4B5D-4F60-8A71-92B3C4D5E6F7}";
constexpr char kMbrGuidText[] = "{6C1E2A3B-4D5F-4071-8293-A4B5C6D7E8F9}";
constexpr char kOldBcd[] = "{0D1C2B3A-4958-4776-8594-A3B2C1D0E9F8}";
constexpr char kRecovery[] = "{aaaaaaaa-1111-4222-8333-444444444444}";
constexpr char kRecovery2[] = "{bbbbbbbb-1111-4222-8333-444444444444}";
constexpr char kRecoveryUpper[] = "{AAAAAAAA-1111-4222-8333-444444444444}";
constexpr char kLoaderObject[] = "{cccccccc-1111-4222-8333-444444444444}";
constexpr char kLoaderObjectUpper[] = "{CCCCCCCC-1111-4222-8333-444444444444}";

constexpr char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n";

// The donor (partition 12, NTFS) moves from sector 4096 to 8192 of the GPT
// disk; partition 21 (NTFS) from 2048 to 6144 of the MBR disk.
constexpr std::uint64_t kOldOffset = 4096 * 512, kNewOffset = 8192 * 512;
constexpr std::uint64_t kMbrOldOffset = 2048 * 512, kMbrNewOffset = 6144 * 512;

struct Location {
  std::string offset;  // empty: no attribute
  std::string guid;    // empty: no attribute
};

std::string Element(const std::string& name, const Location& l) {
  std::string text = "  <" + name + " path=\"\\Recovery\\WindowsRE\" id=\"0\"";
  if (!l.offset.empty()) text += " offset=\"" + l.offset + "\"";
  if (!l.guid.empty()) text += " guid=\"" + l.guid + "\"";
  return text + "/>\r\n";
}

// ReAgent.xml as the recovery agent writes it.
std::string ReAgent(const Location& winre, const Location& image, const Location& os, const std::string& bcd) {
  return "<?xml version='1.0' encoding='utf-8' standalone='yes'?>\r\n<WindowsRE version=\"2.0\">\r\n"
         "  <WinreBCD id=\"" + bcd + "\"/>\r\n" + Element("WinreLocation", winre) + Element("ImageLocation", image) +
         Element("OsInstallLocation", os) + "  <ScheduledOperation state=\"4\"/>\r\n</WindowsRE>\r\n";
}

// The value xmllint finds, without the line end it prints after it.
std::string Xpath(const fs::path& file, const std::string& expression) {
  std::string value = testkit::RunOk({"xmllint", "--xpath", "string(" + expression + ")", file.string()});
  if (!value.empty() && value.back() == '\n') value.pop_back();
  return value;
}

std::string Sha(const fs::path& file) { return testkit::Sha256File(file); }

// A BCD store in the layout of the ESP's Microsoft folder: Boot\bootmgfw.efi
// and Boot\BCD with the objects given (name, recovery device or not).
void MakeEspStore(const fs::path& esp, const std::vector<std::pair<std::string, bool>>& objects) {
  const fs::path boot = esp / "EFI" / "Microsoft" / "Boot";
  fs::create_directories(boot);
  testkit::WriteFile(boot / "bootmgfw.efi", "loader");
  std::string reg = "Windows Registry Editor Version 5.00\n\n[\\Objects]\n\n";
  for (const auto& [name, recovery] : objects) {
    const std::string key = "[\\Objects\\" + name;
    reg += key + "]\n\n" + key + "\\Description]\n\"Type\"=dword:10200003\n\n" + key + "\\Elements]\n\n";
    // The application device: a nested (recovery) record of 140 bytes
    // around a partition record, or a plain partition record of 88.
    std::vector<std::uint8_t> device(recovery ? 140 : 88, 0);
    const std::size_t at = recovery ? 52 : 0;
    device[16] = recovery ? 0 : 6;
    if (recovery) device[20] = 1;  // type 0x100000000
    device[24] = static_cast<std::uint8_t>(device.size() - 16);
    if (recovery) device[at + 16] = 6, device[at + 24] = 72;
    device[at + 52] = 1;  // MBR
    std::string hex = "hex:";
    char byte[4];
    for (std::size_t i = 0; i < device.size(); ++i) {
      std::snprintf(byte, sizeof byte, "%s%02x", i ? "," : "", device[i]);
      hex += byte;
    }
    reg += key + "\\Elements\\11000001]\n\"Element\"=" + hex + "\n\n";
  }
  testkit::MakeEmptyHive(boot / "BCD");
  testkit::WriteFile(esp / "store.reg", reg);
  testkit::RunOk({"hivexregedit", "--merge", (boot / "BCD").string(), (esp / "store.reg").string()});
  fs::remove(esp / "store.reg");
}

class WinReTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)TakeFailedRepairs();
    model_ = std::make_shared<FakeModel>();
    FakeDisk gpt{.number = 1, .style = kStyleGpt, .guid = kDiskGuid};
    Guid espGuid{}, donorGuid{};
    espGuid[0] = 1, donorGuid[0] = 2;
    gpt.partitions = {{.id = 11, .start = 2048, .length = 2048, .number = 1, .kind = kKindFat32, .typeByte = 0xEF,
                       .guid = espGuid, .root = dir_ / "esp"},
                      {.id = 12, .start = 4096, .length = 4096, .number = 2, .index = 1, .kind = kKindNtfs,
                       .guid = donorGuid, .root = dir_ / "donor"}};
    FakeDisk mbr{.number = 2, .style = kStyleMbr, .signature = 0x5CA1AB1E};
    mbr.partitions = {{.id = 21, .start = 2048, .length = 2048, .number = 1, .kind = kKindNtfs,
                       .root = dir_ / "mbr"}};
    model_->computers = {FakeComputer{.id = 1, .firmwareType = 1, .disks = {gpt, mbr}}};
    workspace_ = testkit::MakeFakeWorkspace(model_);
    for (const char* name : {"esp", "donor", "mbr"}) fs::create_directories(dir_ / name);
  }

  fs::path File(const char* partition) { return dir_ / partition / "Recovery" / "WindowsRE" / "ReAgent.xml"; }
  void Put(const char* partition, const std::string& text) {
    fs::create_directories(File(partition).parent_path());
    testkit::WriteFile(File(partition), text);
  }

  // The boot restore with its WinRE pass, around a commit that moved the
  // donor and partition 21 (unless `move` is false).
  void RunRestore(bool move = true) {
    RepairPasses passes;
    passes.fixWinRE = FixWinRE;
    boot_restore_impl driver(passes);
    driver.PrepareRestoreAllComputers(workspace_, {});
    if (move) {
      model_->FindPartition(12)->start = kNewOffset / 512;
      model_->FindPartition(21)->start = kMbrNewOffset / 512;
    }
    driver.RestoreBootabilityAllComputers(workspace_);
  }

  testkit::TempDir dir_;
  std::shared_ptr<FakeModel> model_;
  std::shared_ptr<computers_workspace> workspace_;
};

// What the fix leaves in ReAgent.xml, as xmllint reads it.
TEST_F(WinReTest, LocationsFollowTheirPartitions) {
  const std::string old = std::to_string(kOldOffset), now = std::to_string(kNewOffset);
  const struct {
    const char* name;
    const char* partition;
    std::string text;
    // Expected attributes after the run: (XPath, value).
    std::vector<std::pair<std::string, std::string>> expected;
  } cases[] = {
      {"GPT: offsets, the OS by its old place",
       "donor",
       ReAgent({old, kDiskGuidText}, {old, kDiskGuidText}, {old, kDiskGuidText}, kOldBcd),
       {{"/WindowsRE/WinreLocation/@offset", now},
        {"/WindowsRE/WinreLocation/@guid", kDiskGuidText},
        {"/WindowsRE/ImageLocation/@offset", now},
        {"/WindowsRE/OsInstallLocation/@offset", now},
        {"/WindowsRE/OsInstallLocation/@guid", kDiskGuidText},
        {"/WindowsRE/WinreBCD/@id", kOldBcd},
        {"/WindowsRE/ScheduledOperation/@state", "4"},
        {"/WindowsRE/@version", "2.0"}}},
      {"GPT: a stale GUID in lower case without braces becomes the disk's",
       "donor",
       ReAgent({old, "01234567-89ab-4def-8123-456789abcdef"}, {old, "7a3c9e12-4b5d-4f60-8a71-92b3c4d5e6f7"},
               {"123", kDiskGuidText}, kOldBcd),
       {{"/WindowsRE/WinreLocation/@guid", kDiskGuidText},
        {"/WindowsRE/ImageLocation/@guid", "7a3c9e12-4b5d-4f60-8a71-92b3c4d5e6f7"},  // the same GUID: kept
        {"/WindowsRE/OsInstallLocation/@offset", "123"}}},                         // nothing lay there
      {"GPT: a missing offset stays missing, a GUID that does not parse stays",
       "donor",
       ReAgent({"", kDiskGuidText}, {old, "not a GUID"}, {old, ""}, kOldBcd),
       {{"count(/WindowsRE/WinreLocation/@offset)", "0"},
        {"/WindowsRE/ImageLocation/@offset", now},
        {"/WindowsRE/ImageLocation/@guid", "not a GUID"},
        {"/WindowsRE/OsInstallLocation/@offset", old}}},  // no GUID: no place to look up
      {"MBR: offsets rewritten, the stored GUID kept",
       "mbr",
       ReAgent({std::to_string(kMbrOldOffset), kMbrGuidText}, {std::to_string(kMbrOldOffset), kMbrGuidText},
               {std::to_string(kMbrOldOffset), kMbrGuidText}, kOldBcd),
       {{"/WindowsRE/WinreLocation/@offset", std::to_string(kMbrNewOffset)},
        {"/WindowsRE/WinreLocation/@guid", kMbrGuidText},
        {"/WindowsRE/ImageLocation/@offset", std::to_string(kMbrNewOffset)},
        {"/WindowsRE/ImageLocation/@guid", kMbrGuidText}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Put(c.partition, c.text);
    RunRestore();
    EXPECT_TRUE(TakeFailedRepairs().empty());
    const fs::path file = File(c.partition);
    EXPECT_EQ(testkit::Run({"xmllint", "--noout", file.string()}).exitCode, 0);
    for (const auto& [path, value] : c.expected) EXPECT_EQ(Xpath(file, path), value) << path;
    const std::vector<std::uint8_t> bytes = testkit::ReadFile(file);
    const std::string text(bytes.begin(), bytes.end());
    EXPECT_EQ(text.rfind(kDeclaration, 0), 0u) << text;  // no byte-order mark, CR LF
    EXPECT_EQ(text.substr(text.size() - 14), "</WindowsRE>\r\n");
  }
}

// Where nothing is to change the file keeps every byte: right values, a
// non-NTFS partition, a computer that boots by BIOS, no file at all, a file
// that is no ReAgent.xml (a failed repair).
TEST_F(WinReTest, FilesWithNothingToChangeAreLeftAlone) {
  const std::string now = std::to_string(kNewOffset);
  const std::string right = ReAgent({now, kDiskGuidText}, {now, kDiskGuidText}, {now, kDiskGuidText}, kOldBcd);
  const struct {
    const char* name;
    std::string text;
    std::function<void(FakeModel&)> change;
    Common::MessageId failure;
  } cases[] = {
      {"values already right", right, [](FakeModel&) {}, 0},
      {"FAT partition", ReAgent({"1", kDiskGuidText}, {"1", kDiskGuidText}, {"1", kDiskGuidText}, kOldBcd),
       [](FakeModel& m) { m.FindPartition(12)->kind = kKindFat32; }, 0},
      {"BIOS computer", ReAgent({"1", kDiskGuidText}, {"1", kDiskGuidText}, {"1", kDiskGuidText}, kOldBcd),
       [](FakeModel& m) { m.computers[0].firmwareType = 0; }, 0},
      {"another root element", "<?xml version=\"1.0\"?>\r\n<WindowsPE><WinreLocation offset=\"1\"/></WindowsPE>\r\n",
       [](FakeModel&) {}, RepairError::kWinReFailed},
      {"not XML", "<WindowsRE><WinreLocation offset=\"1\">", [](FakeModel&) {}, RepairError::kWinReFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Put("donor", c.text);
    c.change(*model_);
    const std::string before = Sha(File("donor"));
    RunRestore();
    EXPECT_EQ(Sha(File("donor")), before);
    const std::vector<Common::Error> failed = TakeFailedRepairs();
    if (c.failure == 0) {
      EXPECT_TRUE(failed.empty());
    } else {
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_EQ(failed[0].GetCode(), c.failure);
      EXPECT_FALSE(failed[0].FindCode(RepairError::kWinReDocument).IsOk());
    }
  }
  // No file: nothing made.
  SetUp();
  fs::remove_all(dir_ / "donor" / "Recovery");
  fs::create_directories(dir_ / "donor" / "Recovery" / "WindowsRE");
  RunRestore();
  EXPECT_TRUE(fs::is_empty(dir_ / "donor" / "Recovery" / "WindowsRE"));
  EXPECT_TRUE(TakeFailedRepairs().empty());
}

// WinreBCD names the recovery environment's BCD object: it is changed only
// when the object it names is in no ESP store and exactly one recovery
// entry is there to take its place.
TEST_F(WinReTest, TheRecoveryObjectIsTakenOnlyWhenItIsUnambiguous) {
  const std::string old = std::to_string(kOldOffset);
  const struct {
    const char* name;
    std::vector<std::pair<std::string, bool>> objects;  // empty: no store
    std::string present;
    std::string expected;
  } cases[] = {
      {"one recovery entry, the id names nothing", {{kLoaderObject, false}, {kRecovery, true}}, kOldBcd,
       kRecoveryUpper},
      {"the id names an object of the store", {{kLoaderObject, false}, {kRecovery, true}}, kLoaderObjectUpper,
       kLoaderObjectUpper},
      {"two recovery entries", {{kRecovery, true}, {kRecovery2, true}}, kOldBcd, kOldBcd},
      {"no recovery entry", {{kLoaderObject, false}}, kOldBcd, kOldBcd},
      {"no store", {}, kOldBcd, kOldBcd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (!c.objects.empty()) MakeEspStore(dir_ / "esp", c.objects);
    Put("donor", ReAgent({old, kDiskGuidText}, {old, kDiskGuidText}, {old, kDiskGuidText}, c.present));
    RunRestore();
    EXPECT_TRUE(TakeFailedRepairs().empty());
    EXPECT_EQ(Xpath(File("donor"), "/WindowsRE/WinreBCD/@id"), c.expected);
  }
}

// A write that fails on the way leaves ReAgent.xml as it was and no
// temporary file beside it; the failure names the document.
TEST_F(WinReTest, AFailedWriteLeavesTheFileWhole) {
  const std::string old = std::to_string(kOldOffset);
  Put("donor", ReAgent({old, kDiskGuidText}, {old, kDiskGuidText}, {old, kDiskGuidText}, kOldBcd));
  const fs::path folder = File("donor").parent_path();
  const std::string before = Sha(File("donor"));
  for (int fault = 0; fault < 3; ++fault) {
    SCOPED_TRACE(fault);
    testkit::FaultyDir dir(folder.string());
    if (fault == 0) dir.fileFault = testkit::FaultyDir::FileFault::Write;
    if (fault == 1) dir.fileFault = testkit::FaultyDir::FileFault::Flush;
    if (fault == 2) dir.renameFaults = {Msg::Id::FileAccessDenied, Msg::Id::FileAccessDenied, Msg::Id::FileAccessDenied};
    ReAgentConfig config(dir, u"ReAgent.xml");
    ASSERT_TRUE(config.GetError().IsOk());
    std::shared_ptr<partition_info> donor;
    for (auto parts = workspace_->GetLocalComputer()->GetDisks()->Get()->GetPartitions(); parts->IsValid(); parts->Next())
      if (testkit::PartitionIdOf(parts->Get()) == 12) donor = parts->Get();
    model_->FindPartition(12)->start = kNewOffset / 512;
    config.SetLocation("WinreLocation", donor);
    ASSERT_TRUE(config.IsModified());
    const Common::Error error = config.Commit();
    EXPECT_EQ(error.GetCode(), RepairError::kWinReDocument);
    EXPECT_EQ(Sha(File("donor")), before);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"ReAgent.xml"});
  }
}

}  // namespace
