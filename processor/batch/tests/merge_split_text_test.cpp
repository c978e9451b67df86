// A merge and a split planned through the façade's properties, written as
// batch text by one engine and replayed by another: the replay commits what
// committing the plan directly gives (sfdisk --dump of both disks, the files
// of every partition read back with sleuthkit, fsck.fat -n). Hand-written
// lines that give a parameter block as a plain number, or a block of the
// wrong length, end the replay as corrupted before the façade sees them.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>

#include "core/da_api/commit.h"
#include "core/da_api/da_api.h"
#include "core/da_api/merge_split.h"
#include "core/da_api/operation/facade_operations.h"
#include "core/da_api/tests/facade_fixture.h"
#include "core/file/filesys/mount/mount.h"
#include "processor/batch/batch_text.h"
#include "processor/batch/tokens.h"
#include "testing/fat_images.h"
#include "testing/images.h"
#include "testing/fixture_cache.h"

namespace merge_split_text_test {
namespace {

using namespace DaProp;
using namespace batch;

constexpr std::uint64_t kFirst = 2048;
constexpr std::uint64_t kPartSectors = 48 * 2048;
constexpr std::uint64_t kSecond = kFirst + kPartSectors;

std::uint64_t Address(const std::unique_ptr<std::uint8_t[]>& block) {
  return reinterpret_cast<std::uintptr_t>(block.get());
}
std::unique_ptr<std::uint8_t[]> Owned(std::uint64_t result) {
  return std::unique_ptr<std::uint8_t[]>(reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(result)));
}
std::uint64_t Text(const std::u16string& text) { return reinterpret_cast<std::uintptr_t>(text.c_str()); }

class MergeSplitText : public FacadeTest {
 protected:
  void TearDown() override {
    DaSetFileOperationFactory(nullptr);
    FlushMountMap();
    FacadeTest::TearDown();
  }

  // The engine over `image` alone, with the journal on.
  void StartOn(const std::filesystem::path& image) {
    Drives("image " + image.string() + " bus=usb\n");
    Start();
    parter_operation::InstallFacadeOperations();
    DaSetProperty(kTmp, 0);
  }
  // The engine stopped; the next StartOn starts a fresh one.
  void Stop() {
    DaSetFileOperationFactory(nullptr);
    FlushMountMap();
    FacadeTest::TearDown();
    FacadeTest::SetUp();
  }

  // Two FAT32 partitions of 48 MiB: the first holds its own file, the
  // second the sample files (under GO/ and KEEP/).
  void MakeTwoPartitions() {
    testkit::MakeSparseFile(image_, 128 * testkit::kMiB);
    testkit::WriteMbrTable(image_, {{kFirst, kPartSectors, "c"}, {kSecond, kPartSectors, "c"}});
    AddVolume(kFirst, kPartSectors, "DEST", {{"OWN.TXT", "destination's own"}});
    AddVolume(kSecond, kPartSectors, "SOURCE", files_);
  }
  // One FAT32 partition of 96 MiB holding the sample files.
  void MakeOnePartition() {
    testkit::MakeSparseFile(image_, (kFirst + 2 * kPartSectors) * 512 + 8 * testkit::kMiB);
    testkit::WriteMbrTable(image_, {{kFirst, 2 * kPartSectors, "c"}});
    AddVolume(kFirst, 2 * kPartSectors, "WHOLE", files_);
  }
  void AddVolume(std::uint64_t start, std::uint64_t sectors, const std::string& label,
                 const std::map<std::string, std::string>& files) {
    const auto volume = dir_ / "part.vol";
    testkit::MakeFat(volume, sectors * 512, label, 32, start);
    testkit::AddFatFiles(volume, files);
    testkit::CopyInto(image_, start * 512, volume);
    std::filesystem::remove(volume);
  }

  // The merge of the second partition into the first as a client plans it:
  // the checks in temporary mode, then the plan with the check's results.
  void PlanMerge() {
    const std::uint64_t destination = SelectStart(kFirst), source = SelectStart(kSecond);
    ASSERT_NE(destination, 0u);
    ASSERT_NE(source, 0u);
    DaSetProperty(kTmp, 1);
    DaSetProperty(kId, destination);
    const std::unique_ptr<std::uint8_t[]> measured = Owned(DaSetProperty(kMergeInit, source));
    ASSERT_TRUE(measured) << std::hex << DaGetLastError().GetCode();
    const std::unique_ptr<std::uint8_t[]> checked = Owned(DaSetProperty(kMergeStart, Address(measured)));
    ASSERT_TRUE(checked) << std::hex << DaGetLastError().GetCode();
    DaSetProperty(kMergeStart, 0);

    DaSetProperty(kTmp, 0);
    const std::u16string folder = u"MERGED";
    DaSetProperty(kId, destination);
    DaSetProperty(kMergeInit, source);
    DaSetProperty(kMergeSetPath, Text(folder));
    DaSetProperty(kMergeParams, Address(checked));
    DaSetProperty(kMergeStart, 0);
    ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();
  }

  // The split of GO/ out of the partition, the same way.
  void PlanSplit() {
    const std::uint64_t id = SelectStart(kFirst);
    ASSERT_NE(id, 0u);
    const std::u16string go = u"GO";
    DaSetProperty(kTmp, 1);
    DaSetProperty(kId, id);
    const std::unique_ptr<std::uint8_t[]> layouts = Owned(DaSetProperty(kSplitInit, 0));
    ASSERT_TRUE(layouts) << std::hex << DaGetLastError().GetCode();
    DaSetProperty(kSplitAddPath, Text(go));
    DaSetProperty(kSplitPercent, 4000);
    const std::unique_ptr<std::uint8_t[]> checked = Owned(DaSetProperty(kSplitStart, Address(layouts)));
    ASSERT_TRUE(checked) << std::hex << DaGetLastError().GetCode();
    DaSetProperty(kSplitStart, 0);

    DaSetProperty(kTmp, 0);
    DaSetProperty(kId, id);
    DaSetProperty(kSplitInit, Address(layouts));
    DaSetProperty(kSplitAddPath, Text(go));
    DaSetProperty(kSplitParams, Address(checked));
    DaSetProperty(kSplitPercent, 4000);
    DaSetProperty(kSplitStart, 0);
    ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();
  }

  // sfdisk's dump of an image, without the image's name.
  static std::string Dump(const std::filesystem::path& image) {
    const std::string dump = testkit::RunOk({testkit::FindTool("sfdisk"), "--dump", image.string()});
    return std::regex_replace(dump, std::regex(std::regex_replace(image.string(), std::regex(R"([.^$|()\[\]{}*+?\\])"),
                                                                  R"(\$&)")),
                              "IMAGE");
  }

  // Commits the plan directly on a copy of the disk, then writes the same
  // plan as text on the disk itself and replays it in a fresh engine: both
  // disks end alike, partition by partition.
  void ExpectReplayCommitsLikeTheDirectPlan(const std::function<void()>& plan, const std::string& records) {
    const auto direct = dir_ / "direct.img";
    testkit::CopyImage(image_, direct);
    StartOn(direct);
    ASSERT_NO_FATAL_FAILURE(plan());
    DaCommitOperations(nullptr);
    ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();
    Stop();

    StartOn(image_);
    ASSERT_NO_FATAL_FAILURE(plan());
    std::string text;
    ASSERT_EQ(DaWriteBatchText(text, 0), kBatchOk);
    EXPECT_NE(text.find(records), std::string::npos) << text;
    Stop();

    StartOn(image_);
    Common::Error error;
    ASSERT_EQ(DaReadBatchText(text.c_str(), error), kBatchOk) << text;
    DaCommitOperations(nullptr);
    ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();
    FlushMountMap();

    EXPECT_EQ(Dump(image_), Dump(direct));
    const testkit::TableDump table = testkit::ReadTable(image_);
    for (const auto& part : table.partitions) {
      const testkit::Verdict fsck = testkit::CheckFatAt(image_, part.start, part.size, dir_.path());
      EXPECT_TRUE(fsck.ok) << part.start << ": " << fsck.output;
      EXPECT_TRUE(testkit::ReadAllFiles(image_, part.start) == testkit::ReadAllFiles(direct, part.start))
          << part.start;
    }
  }

  std::filesystem::path image_ = dir_ / "disk.img";
  std::map<std::string, std::string> files_ = [] {
    std::map<std::string, std::string> files;
    for (const auto& [name, data] : testkit::SampleFiles(10, 300000, 5)) files["GO/" + name] = data;
    files["GO/DEEP/LAST.TXT"] = "last";
    files["KEEP/STAYS.TXT"] = "stays";
    return files;
  }();
};

// The letters of a block's length word: merge_params' 41-byte block and so on.
std::string LengthLetters(std::uint32_t length) {
  std::string letters;
  const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(length), 0, 0, 0};
  DaEncodeLetters(letters, bytes);
  return letters;
}

TEST_F(MergeSplitText, AMergeWrittenByOneEngineCommitsTheSameInAnother) {
  MakeTwoPartitions();
  ExpectReplayCommitsLikeTheDirectPlan([this] { PlanMerge(); },
                                       "\nmerge_params " + LengthLetters(kMergeCheckBlockBytes));
  const testkit::TableDump table = testkit::ReadTable(image_);
  ASSERT_EQ(table.partitions.size(), 1u);
  EXPECT_EQ(table.partitions[0].size, 2 * kPartSectors);
  const auto merged = testkit::ReadAllFiles(image_, kFirst);
  EXPECT_EQ(merged.size(), files_.size() + 1);
  for (const auto& [path, data] : files_) {
    ASSERT_TRUE(merged.count("MERGED/" + path)) << path;
    EXPECT_TRUE(merged.at("MERGED/" + path) == data) << path;
  }
}

TEST_F(MergeSplitText, ASplitWrittenByOneEngineCommitsTheSameInAnother) {
  MakeOnePartition();
  ExpectReplayCommitsLikeTheDirectPlan([this] { PlanSplit(); },
                                       "\nsplit_init " + LengthLetters(kSplitParamsBlockBytes));
  const testkit::TableDump table = testkit::ReadTable(image_);
  ASSERT_EQ(table.partitions.size(), 2u);
  const auto kept = testkit::ReadAllFiles(image_, table.partitions[0].start);
  const auto added = testkit::ReadAllFiles(image_, table.partitions[1].start);
  EXPECT_EQ(kept, (std::map<std::string, std::string>{{"KEEP/STAYS.TXT", "stays"}}));
  for (const auto& [path, data] : files_) {
    if (path.rfind("GO/", 0) != 0) continue;
    ASSERT_TRUE(added.count(path)) << path;
    EXPECT_TRUE(added.at(path) == data) << path;
  }
}

// A parameter block given as a number would be read from that address; one
// of another length than its command takes would be read past its end.
TEST_F(MergeSplitText, BlocksByNumberOrOfTheWrongLengthAreRefused) {
  MakeTwoPartitions();
  StartOn(image_);
  const std::uint64_t destination = SelectStart(kFirst), source = SelectStart(kSecond);
  DaSetProperty(kId, destination);
  std::string text;
  ASSERT_EQ(DaWriteBatchText(text, 0), kBatchOk);
  const std::string before = testkit::Sha256File(image_);
  std::string shortBlock;
  DaEncodeLetters(shortBlock, std::vector<std::uint8_t>{8, 0, 0, 0, 1, 2, 3, 4});
  const std::string selected = "id " + std::to_string(destination) + "\n";
  const std::string merging = selected + "merge_init " + std::to_string(source) + "\n";
  const std::string lines[] = {
      merging + "merge_start 12345\n",
      merging + "merge_params 140737488355328\n",
      merging + "merge_params " + shortBlock + "\n",
      selected + "split_init 4096\n",
      selected + "split_init aaaaaaaa\nsplit_start " + shortBlock + "\n",
  };
  for (const std::string& added : lines) {
    std::string hostile = text;
    const std::size_t commit = hostile.rfind("commit\n");
    ASSERT_NE(commit, std::string::npos);
    hostile.insert(commit, added);
    Common::Error error;
    EXPECT_EQ(DaReadBatchText(hostile.c_str(), error), kBatchCorrupted) << added;
    DaResetEngineState();
  }
  EXPECT_EQ(testkit::Sha256File(image_), before);
}

}  // namespace
}  // namespace merge_split_text_test
