// Dynamic disks through the façade: a basic MBR or GPT disk made by sfdisk
// or sgdisk, with FAT and NTFS volumes made by mkfs.fat and mkntfs, becomes
// a dynamic disk by the deploy command and a basic disk again by a clear;
// ldmtool, sfdisk and sgdisk judge the tables and databases, fsck.fat,
// ntfsresize and sleuthkit the volumes. A refused command leaves the image
// byte for byte as it was.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/da_api/commit.h"
#include "core/da_api/context.h"
#include "core/da_api/engine.h"
#include "core/da_api/tests/facade_fixture.h"
#include "core/fdisk/refresh.h"
#include "core/fdisk/stddisk.h"
#include "core/fdisk/ver2c/ldm/ps_ldm_driver.h"
#include "messages/core_da_api.h"
#include "messages/core_fdisk_ver2c_ldm.h"
#include "testing/archive_fixture.h"
#include "testing/images.h"
#include "testing/ldm_images.h"

namespace {

using namespace DaProp;
using testkit::PartitionLayout;

std::uint64_t Get(std::uint32_t n) { return DaGetProperty(n); }
std::uint64_t Set(std::uint32_t n, std::uint64_t v) { return DaSetProperty(n, v); }

struct Reported {
  std::uint32_t operation = 0;
  Common::MessageId id = 0;
};
std::vector<Reported> g_reported;

std::uint32_t OnError(std::uint32_t, std::uint32_t, std::uint32_t operation, const Common::Error& error) {
  g_reported.push_back({operation, error.GetCode()});
  return 0;
}

bool IsPrivHead(const std::filesystem::path& image, std::uint64_t sector) {
  const auto bytes = testkit::ReadBytes(image, sector * 512, 8);
  return std::string(bytes.begin(), bytes.end()) == "PRIVHEAD";
}

// One partition or volume the façade shows.
struct Shown {
  std::uint64_t id = 0;
  std::uint64_t size = 0;
  bool dynamic = false;  // on an easy-volume disk: a volume of the dynamic-disk layer
  bool operator==(const Shown&) const = default;
};

class DynamicDiskTest : public FacadeTest {
 protected:
  void SetUp() override {
    FacadeTest::SetUp();
    Fdisk::InstallLdmDriver();
    g_reported.clear();
    DaSetErrorHook(OnError);
  }
  void TearDown() override {
    DaSetErrorHook(nullptr);
    FacadeTest::TearDown();
  }

  // Lists the images as USB drives and starts the engine with the
  // partition-scheme engine and the dynamic disks in the façade's walk.
  void Open(const std::vector<std::filesystem::path>& images) {
    std::string lines;
    for (const auto& image : images) lines += "image " + image.string() + " bus=usb\n";
    Drives(lines);
    Start(kSchemeEngine | kDaIncludeDynamicDisks);
    numbers_.clear();
    Set(kPush, kTmp);
    Set(kTmp, 1);
    Set(kCurDisk, 0);
    for (Set(kDiskNextFull, 0); Get(kCurDisk) != 0; Set(kDiskNextFull, 0))
      if (Get(kEasyVolDisk) == 0) numbers_.push_back(Get(kCurDisk));
    Set(kPop, kTmp);
    Set(kTmp, 0);
    ASSERT_EQ(numbers_.size(), images.size());
  }

  // Every partition and volume of the walk with a size, by its id.
  std::map<std::uint64_t, Shown> Partitions() {
    std::map<std::uint64_t, Shown> out;
    Set(kPush, kTmp);
    Set(kTmp, 1);
    Set(kCurDisk, 0);
    for (Set(kDiskNextFull, 0); Get(kCurDisk) != 0; Set(kDiskNextFull, 0)) {
      const bool easy = Get(kEasyVolDisk) != 0;
      Set(kCurrent, 0);
      for (Set(kNextDisk, 0); Get(kHolder) != 0; Set(kNextDisk, 0))
        if (Get(kIsPartition) && Get(kSize) != 0) out[Get(kId)] = {Get(kId), Get(kSize), easy};
    }
    Set(kPop, kTmp);
    return out;
  }

  // Carries the plan out; the next plan is journalled again.
  void Commit() {
    DaCommitOperations(nullptr);
    const Common::Error result = DaGetLastError();
    Set(kTmp, 0);
    DaSetLastError(DaCtx(), result);
  }

  // The volumes ldmtool reads from the images: name -> {absolute start, size}
  // of each of its partitions.
  struct LdmView {
    std::size_t groups = 0;
    std::size_t disks = 0;
    std::multiset<std::pair<std::uint64_t, std::uint64_t>> partitions;
  };
  static LdmView ReadLdm(const std::vector<std::filesystem::path>& images) {
    testkit::LdmTool tool(images);
    LdmView view;
    const auto groups = tool.Scan();
    view.groups = groups.size();
    if (groups.size() != 1) return view;
    const std::string guid = groups[0].get<std::string>();
    const auto group = tool.Show({"diskgroup", guid});
    view.disks = group["disks"].size();
    std::map<std::string, std::uint64_t> dataStart;
    for (const auto& d : group["disks"]) {
      const auto disk = tool.Show({"disk", guid, d.get<std::string>()});
      dataStart[d.get<std::string>()] = disk["data-start"].get<std::uint64_t>();
    }
    for (const auto& v : group["volumes"]) {
      const auto volume = tool.Show({"volume", guid, v.get<std::string>()});
      EXPECT_EQ(volume["type"].get<std::string>(), "simple");
      for (const auto& p : volume["partitions"]) {
        const auto part = tool.Show({"partition", guid, p.get<std::string>()});
        const std::uint64_t start = part["start"].get<std::uint64_t>() + dataStart[part["disk"].get<std::string>()];
        view.partitions.insert({start, part["size"].get<std::uint64_t>()});
      }
    }
    return view;
  }

  static constexpr std::uint32_t kSchemeEngine = 0x10;
  std::vector<std::uint64_t> numbers_;
};

// The disks of the round trip: a FAT and an NTFS partition, on MBR (the
// last whole track ends at 200,024: the private region ends there) or on
// GPT behind a reserved partition whose tail takes the LDM metadata.
struct RoundTrip {
  const char* name;
  bool gpt;
  std::vector<PartitionLayout> parts;
  std::uint64_t fat, ntfs;  // starts of the two volumes, 60,000 sectors each
  std::vector<std::uint64_t> privHeads;
};

class DynamicRoundTripTest : public DynamicDiskTest, public ::testing::WithParamInterface<RoundTrip> {};

TEST_P(DynamicRoundTripTest, ABasicDiskBecomesDynamicWithItsFilesAndBasicAgain) {
  const RoundTrip& c = GetParam();
  const auto image = dir_ / "disk.img";
  testkit::MakeSparseFile(image, 200061 * 512);
  if (c.gpt)
    testkit::WriteGptTable(image, c.parts);
  else
    testkit::WriteMbrTable(image, c.parts);
  const auto fatFiles = testkit::SampleFiles(12, 20000, 1);
  const auto ntfsFiles = testkit::SampleFiles(12, 20000, 2);
  testkit::PutFatVolume(image, c.fat, 60000, fatFiles, dir_.path(), 16);
  testkit::PutNtfsVolume(image, c.ntfs, 60000, ntfsFiles, dir_.path());
  Open({image});
  const std::uint64_t fatId = SelectStart(c.fat), ntfsId = SelectStart(c.ntfs);
  ASSERT_NE(fatId, 0u);
  ASSERT_NE(ntfsId, 0u);

  Set(kCurDisk, numbers_[0]);
  Set(kDeploy, 0);
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();
  Commit();
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();
  EXPECT_TRUE(g_reported.empty());

  const LdmView ldm = ReadLdm({image});
  EXPECT_EQ(ldm.groups, 1u);
  EXPECT_EQ(ldm.disks, 1u);
  EXPECT_EQ(ldm.partitions, (std::multiset<std::pair<std::uint64_t, std::uint64_t>>{{c.fat, 60000}, {c.ntfs, 60000}}));
  for (std::uint64_t s : c.privHeads) EXPECT_TRUE(IsPrivHead(image, s)) << s;
  const testkit::TableDump table = testkit::ReadTable(image);
  for (const auto& p : table.partitions) {
    if (c.gpt) {
      EXPECT_TRUE(p.type == "AF9B60A0-1431-4F62-BC68-3311714A69AD" || p.type == "5808C8AA-7E8F-42E0-85D2-E1E90434CFB3" ||
                  p.type == "E3C9E316-0B5C-4DB8-817D-F92DF00215AE")
          << p.type;
    } else {
      EXPECT_EQ(p.type, "42") << p.start;
    }
  }
  const testkit::Verdict verified = c.gpt ? testkit::VerifyGpt(image) : testkit::VerifyMbr(image);
  EXPECT_TRUE(verified.ok) << verified.output;
  const testkit::TempDir scratch;
  EXPECT_TRUE(testkit::CheckFatAt(image, c.fat, 60000, scratch.path()).ok);
  EXPECT_TRUE(testkit::CheckNtfsAt(image, c.ntfs, 60000, scratch.path()).ok);
  EXPECT_EQ(testkit::ReadAllFiles(image, c.fat), fatFiles);
  EXPECT_EQ(testkit::ReadAllFiles(image, c.ntfs), ntfsFiles);
  // The façade shows the two volumes of the dynamic-disk layer under the
  // ids the partitions had.
  const auto shown = Partitions();
  ASSERT_TRUE(shown.count(fatId) && shown.count(ntfsId));
  EXPECT_EQ(shown.at(fatId), (Shown{fatId, 60000, true}));
  EXPECT_EQ(shown.at(ntfsId), (Shown{ntfsId, 60000, true}));

  // Back: the volumes are deleted, then the clear takes the disk out of its
  // group and gives it an empty table of its own kind.
  for (std::uint64_t id : {fatId, ntfsId}) {
    Set(kId, id);
    Set(kDelete, 0);
    ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();
  }
  Set(kCurDisk, numbers_[0]);
  Set(kDiskInit, 0);
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();
  Commit();
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();
  EXPECT_TRUE(g_reported.empty());

  EXPECT_EQ(ReadLdm({image}).groups, 0u);
  for (std::uint64_t s : c.privHeads) EXPECT_FALSE(IsPrivHead(image, s)) << s;
  const testkit::TableDump basic = testkit::ReadTable(image);
  EXPECT_EQ(basic.label, c.gpt ? "gpt" : "dos");
  for (const auto& p : basic.partitions) EXPECT_NE(p.type, c.gpt ? "AF9B60A0-1431-4F62-BC68-3311714A69AD" : "42");
  const testkit::Verdict again = c.gpt ? testkit::VerifyGpt(image) : testkit::VerifyMbr(image);
  EXPECT_TRUE(again.ok) << again.output;
  Set(kCurDisk, numbers_[0]);
  EXPECT_EQ(Get(kDiskPsType), static_cast<std::uint64_t>(c.gpt ? kTableGpt : kTableMbr));
  for (const auto& [id, p] : Partitions()) EXPECT_FALSE(p.dynamic) << id;
}

INSTANTIATE_TEST_SUITE_P(
    Tables, DynamicRoundTripTest,
    ::testing::Values(RoundTrip{"Mbr", false, {{2048, 60000, "e"}, {62048, 60000, "7"}}, 2048, 62048,
                                {6, 197977 + 1856, 197977 + 2047}},
                      RoundTrip{"Gpt",
                                true,
                                {{2048, 65536, "0c01"}, {67584, 60000, "0700"}, {129024, 60000, "0700"}},
                                67584,
                                129024,
                                {67583}}),
    [](const auto& p) { return std::string(p.param.name); });

// Two deployments of one plan make one disk group; a disk that leaves it
// is no longer named by the member that stays.
TEST_F(DynamicDiskTest, TwoDeploymentsMakeOneGroupThatAClearedDiskLeaves) {
  std::vector<std::filesystem::path> images;
  for (const char* name : {"a.img", "b.img"}) {
    images.push_back(dir_ / name);
    testkit::MakeSparseFile(images.back(), 200061 * 512);
    testkit::WriteMbrTable(images.back(), {{2048, 60000, "7"}});
  }
  Open(images);
  const std::uint64_t firstId = SelectStart(2048);
  for (std::uint64_t number : numbers_) {
    Set(kCurDisk, number);
    Set(kDeploy, 0);
  }
  Commit();
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();
  const LdmView both = ReadLdm(images);
  EXPECT_EQ(both.groups, 1u);
  EXPECT_EQ(both.disks, 2u);
  EXPECT_EQ(both.partitions.size(), 2u);

  Set(kId, firstId);
  Set(kDelete, 0);
  Set(kCurDisk, numbers_[0]);
  Set(kClearDisk, 0);
  Commit();
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();
  EXPECT_EQ(ReadLdm({images[0]}).groups, 0u);
  const LdmView left = ReadLdm({images[1]});
  EXPECT_EQ(left.groups, 1u);
  EXPECT_EQ(left.disks, 1u);
  EXPECT_EQ(left.partitions, (std::multiset<std::pair<std::uint64_t, std::uint64_t>>{{2048, 60000}}));
  EXPECT_TRUE(g_reported.empty());
}

// A disk of an emulated computer is opened in the partition-scheme engine
// as it opens, marked emulated: the engine converts it on the disk group's
// own database, even when the façade's computers do not use the engine.
TEST_F(DynamicDiskTest, AnEmulatedDiskIsConvertedThroughTheEngineThatOpenedIt) {
  const auto image = dir_ / "emulated.img";
  testkit::MakeSparseFile(image, 200061 * 512);
  testkit::WriteMbrTable(image, {{2048, 60000, "e"}});
  const auto files = testkit::SampleFiles(6, 20000, 3);
  testkit::PutFatVolume(image, 2048, 60000, files, dir_.path(), 16);
  Drives("");
  Start();
  auto reader = std::make_unique<testkit::CmpEmulatedReader>();
  reader->Add(std::make_shared<testkit::CmpTrackedDisk>(image, image, "state-1"));
  Set(kOpenEmulated, reinterpret_cast<std::uintptr_t>(reader.release()));
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();
  ASSERT_EQ(Get(kComputerEmulated), 1u);
  Set(kCurDisk, 0);
  Set(kDiskNextFull, 0);
  const std::uint64_t number = Get(kCurDisk);
  ASSERT_NE(number, 0u);
  Set(kTmp, 0);
  Set(kCurDisk, number);
  Set(kDeploy, 0);
  Commit();
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();

  const LdmView ldm = ReadLdm({image});
  EXPECT_EQ(ldm.groups, 1u);
  EXPECT_EQ(ldm.partitions, (std::multiset<std::pair<std::uint64_t, std::uint64_t>>{{2048, 60000}}));
  EXPECT_EQ(testkit::ReadAllFiles(image, 2048), files);
  EXPECT_TRUE(testkit::VerifyMbr(image).ok);
}

// A volume created in the free space of a disk group through the façade:
// planned as a volume of the dynamic-disk layer, made by the LDM driver at
// the commit (ldmtool reads it beside the volume that was there) and
// formatted through its own device (fsck.fat), the old volume's files intact.
TEST_F(DynamicDiskTest, ANewVolumeInTheGroupsFreeSpaceIsMadeAndFormatted) {
  const auto image = dir_ / "disk.img";
  testkit::MakeSparseFile(image, 200061 * 512);
  testkit::WriteMbrTable(image, {{2048, 60000, "e"}});
  const auto files = testkit::SampleFiles(6, 20000, 4);
  testkit::PutFatVolume(image, 2048, 60000, files, dir_.path(), 16);
  Open({image});
  Set(kCurDisk, numbers_[0]);
  Set(kDeploy, 0);
  Commit();
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();

  // The group's free space is the unallocated holder of an easy-volume disk.
  std::uint64_t freeDisk = 0;
  Set(kPush, kTmp);
  Set(kTmp, 1);
  Set(kCurDisk, 0);
  for (Set(kDiskNextFull, 0); Get(kCurDisk) != 0 && freeDisk == 0; Set(kDiskNextFull, 0)) {
    if (Get(kEasyVolDisk) == 0) continue;
    Set(kCurrent, 0);
    for (Set(kNextDisk, 0); Get(kHolder) != 0; Set(kNextDisk, 0))
      if (Get(kIsUnallocated) && Get(kSize) != 0) freeDisk = Get(kCurDisk);
  }
  Set(kPop, kTmp);
  ASSERT_NE(freeDisk, 0u);
  Set(kCurDisk, freeDisk);
  Set(kCurrent, 0);
  for (Set(kNextDisk, 0); Get(kHolder) != 0 && !(Get(kIsUnallocated) && Get(kSize) != 0);) Set(kNextDisk, 0);
  Set(kCreate, 0);
  Set(kSize, 40960);
  Set(kFlush, 0);
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();
  Commit();
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();
  EXPECT_TRUE(g_reported.empty());

  const LdmView ldm = ReadLdm({image});
  ASSERT_EQ(ldm.groups, 1u);
  ASSERT_EQ(ldm.partitions.size(), 2u);
  EXPECT_EQ(ldm.partitions.count({2048, 60000}), 1u);
  std::pair<std::uint64_t, std::uint64_t> made{};
  for (const auto& part : ldm.partitions)
    if (part.first != 2048) made = part;
  EXPECT_EQ(made.second, 40960u);
  const testkit::TempDir scratch;
  EXPECT_TRUE(testkit::CheckFatAt(image, made.first, made.second, scratch.path()).ok);
  EXPECT_EQ(testkit::ReadAllFiles(image, 2048), files);
  EXPECT_TRUE(testkit::VerifyMbr(image).ok);
}

// A command that cannot be carried out writes nothing: the image stays
// byte for byte as it was, the error names the reason, the disk is not
// marked as changed, and what the façade shows is unchanged.
struct Refusal {
  const char* name;
  std::vector<PartitionLayout> parts;
  bool deployFirst;  // the disk is made dynamic by a first commit
  std::uint32_t command;
  std::uint32_t reportedAs;  // the operation the error hook hears of
  Common::MessageId error, cause;
};

class DynamicRefusalTest : public DynamicDiskTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(DynamicRefusalTest, ChangesNothing) {
  const Refusal& c = GetParam();
  const auto image = dir_ / "disk.img";
  testkit::MakeSparseFile(image, 200061 * 512);
  testkit::WriteMbrTable(image, c.parts);
  Open({image});
  if (c.deployFirst) {
    Set(kCurDisk, numbers_[0]);
    Set(kDeploy, 0);
    Commit();
    ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();
  }
  const std::string before = testkit::Sha256File(image);
  const auto shown = Partitions();

  Set(kCurDisk, numbers_[0]);
  Set(c.command, 0);
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();
  Commit();

  const Common::Error error = DaGetLastError();
  EXPECT_EQ(error.GetCode(), c.error) << std::hex << error.GetCode();
  EXPECT_TRUE(error.FindCode(c.cause).HasError()) << std::hex << c.cause;
  ASSERT_EQ(g_reported.size(), 1u);
  EXPECT_EQ(g_reported[0].operation, c.reportedAs);
  EXPECT_EQ(testkit::Sha256File(image), before);
  Set(kCurDisk, numbers_[0]);
  EXPECT_EQ(DaCurrentDisk(DaCtx())->GetFlags() & kDiskFlagLayoutChanged, 0u);
  EXPECT_EQ(Partitions(), shown);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, DynamicRefusalTest,
    ::testing::Values(
        // A partition up to the last sector leaves no room for the private region.
        Refusal{"DeployWithoutRoomForTheDatabase", {{2048, 0, "7"}}, false, kDeploy, kDeploy,
                Msg::Id::DaCannotConvertDynamic, Msg::Id::LdmNoPlaceForDatabase},
        Refusal{"DeployOfADynamicDisk", {{2048, 60000, "7"}}, true, kDeploy, kDeploy, Msg::Id::DaCannotConvertDynamic,
                Msg::Id::LdmNotDynamicMember},
        // Its volume must be deleted first.
        Refusal{"ClearOfADynamicDiskWithAVolume", {{2048, 60000, "7"}}, true, kDiskInit, kClearDisk,
                Msg::Id::DaCannotConvertBasic, Msg::Id::LdmDiskNotEmpty}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
