// Merge of ext4 partitions through the façade on drive-table images: the
// partitions are made by sfdisk and mke2fs -d, the resizer grows the ext4
// destination over the source, and e2fsck -fn, sfdisk and sleuthkit judge the
// result byte for byte.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "core/da_api/commit.h"
#include "core/da_api/context.h"
#include "core/da_api/merge_split.h"
#include "core/da_api/operation/merge_operation.h"
#include "core/da_api/operation/tests/driver_volume.h"
#include "core/da_api/tests/facade_fixture.h"
#include "core/fdisk/volumelock.h"
#include "core/file/filesys/mount/mount.h"
#include "testing/ext_images.h"
#include "testing/images.h"

namespace ext_merge_test {
namespace {

using namespace parter_operation;

constexpr std::uint64_t kSectorsPerMiB = testkit::kMiB / 512;
constexpr std::uint64_t kFirst = 2048;


// An ext4 volume file holding `files` (paths with '/'), made by mke2fs -d.
void MakeExt4(const std::filesystem::path& dir, const std::filesystem::path& volume, std::uint64_t sectors,
              const std::map<std::string, std::string>& files) {
  const auto tree = dir / (volume.filename().string() + ".tree");
  for (const auto& [path, data] : files) {
    std::filesystem::create_directories((tree / path).parent_path());
    std::ofstream(tree / path, std::ios::binary) << data;
  }
  std::filesystem::create_directories(tree);
  testkit::MakeExt(volume, sectors * 512, {"-t", "ext4"}, tree);
  std::filesystem::remove_all(tree);
}

testkit::Verdict CheckExtAt(const std::filesystem::path& image, std::uint64_t start, std::uint64_t sectors,
                            const std::filesystem::path& scratch) {
  const auto volume = scratch / "check.vol";
  testkit::CopyOut(image, start * 512, sectors * 512, volume);
  testkit::Verdict verdict = testkit::CheckExt(volume);
  std::filesystem::remove(volume);
  return verdict;
}

class ExtFacadeTest : public FacadeTest {
 protected:
  void TearDown() override {
    DaSetErrorHook(nullptr);
    optest::FacadeErrors().clear();
    FacadeTest::TearDown();
  }

  // Runs `body` as the façade's commit does and collects the errors.
  template <typename Body>
  std::uint64_t Committing(Body body) {
    return optest::CommitImmediately(body, lastError_);
  }

  std::filesystem::path image_;
  Common::Error lastError_;
};

TEST_F(ExtFacadeTest, MergeMovesEverythingAndGrowsOverTheSource) {
  const std::uint64_t partSectors = 64 * kSectorsPerMiB;
  const std::uint64_t second = kFirst + partSectors;
  image_ = dir_ / "disk.img";
  testkit::MakeSparseFile(image_, (second + partSectors) * 512 + 16 * testkit::kMiB);
  testkit::WriteMbrTable(image_, {{kFirst, partSectors, "83"}, {second, partSectors, "83"}});
  auto files = testkit::SampleFiles(20, 300000, 7);
  files["DIR/SUB/DEEP.TXT"] = "deep";
  files["DIR/BIG.BIN"] = std::string(9 * testkit::kMiB, 'q');
  const auto destination = dir_ / "dst.vol", source = dir_ / "src.vol";
  MakeExt4(dir_.path(), destination, partSectors, {{"OWN.TXT", "destination's own"}});
  MakeExt4(dir_.path(), source, partSectors, files);
  testkit::CopyInto(image_, kFirst * 512, destination);
  testkit::CopyInto(image_, second * 512, source);
  Drives("image " + image_.string() + " bus=usb\n");
  Start();
  const std::uint64_t destinationId = SelectStart(kFirst);
  const std::uint64_t sourceId = SelectStart(second);
  ASSERT_NE(destinationId, 0u);
  ASSERT_NE(sourceId, 0u);

  const auto newMerge = [&] {
    DaSetProperty(DaProp::kId, destinationId);
    auto merge = std::make_unique<Merge>(nullptr);
    merge->SetSource(sourceId);
    merge->SetDestinationFolder(u"MERGED");
    return merge;
  };
  {
    auto check = newMerge();
    const Common::Error first = check->Check(true);
    ASSERT_TRUE(first.IsOk()) << std::hex << first.GetCode();
    const Common::Error secondCheck = check->Check(false);
    ASSERT_TRUE(secondCheck.IsOk()) << std::hex << secondCheck.GetCode();
  }
  auto merge = newMerge();
  EXPECT_EQ(Committing([&] { return merge->Commit(); }), destinationId);
  EXPECT_EQ(merge->GetStatus(), ListStatus::kAllMoved);
  for (const Common::Error& e : optest::FacadeErrors()) ADD_FAILURE() << std::hex << e.GetCode();
  EXPECT_TRUE(lastError_.IsOk()) << std::hex << lastError_.GetCode();

  const testkit::TableDump table = testkit::ReadTable(image_);
  ASSERT_EQ(table.partitions.size(), 1u);
  EXPECT_EQ(table.partitions[0].start, kFirst);
  EXPECT_EQ(table.partitions[0].size, 2 * partSectors);
  EXPECT_TRUE(testkit::VerifyMbr(image_).ok);
  const auto check = CheckExtAt(image_, kFirst, 2 * partSectors, dir_.path());
  EXPECT_TRUE(check.ok) << check.output;
  const auto merged = testkit::ReadAllFiles(image_, kFirst);
  EXPECT_EQ(merged.at("OWN.TXT"), "destination's own");
  for (const auto& [path, data] : files) {
    ASSERT_TRUE(merged.count("MERGED/" + path)) << path;
    EXPECT_TRUE(merged.at("MERGED/" + path) == data) << path;
  }
}

}  // namespace
}  // namespace ext_merge_test
