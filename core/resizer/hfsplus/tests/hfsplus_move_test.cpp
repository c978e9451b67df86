// Moves of HFS+ volumes through the resizer's operation: up and down over
// themselves on one image and to another image. The moved volume is judged
// by sleuthkit (every file's contents), 7zz's listing, the B-tree and catalog
// checker of the test kit, and the processor reading it again; the recording
// disk shows that no sector was written before it was read and that exactly
// the used blocks were written. A volume whose journal still holds an
// allocation-file change keeps, in the copy, the blocks the disk's allocation
// file marks used.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/codec/hfsplus/hfsplus_codec.h"
#include "core/resizer/generic/kinds.h"
#include "core/resizer/generic/operation.h"
#include "core/resizer/hfsplus/hfsplus_processor.h"
#include "testing/fixture_cache.h"
#include "testing/hfsplus_btree_check.h"
#include "testing/hfsplus_images.h"
#include "testing/image_disk.h"
#include "testing/images.h"
#include "testing/recording_disk.h"
#include "testing/resizer_records.h"
#include "testing/scoped_env.h"
#include "testing/testkit.h"

namespace resizer::hfsplus_move_test {
namespace {

namespace fs = std::filesystem;
namespace H = Codec::HfsPlus;
constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kVolumeBytes = 16 * kMiB;
constexpr std::uint64_t kVolumeSectors = kVolumeBytes / 512;

// A 16 MiB xorriso volume with a few dozen files in folders.
fs::path Sample() {
  return testkit::SharedFixture("hfsplus-move", "1", [](const fs::path& dir) {
           const fs::path tree = dir / "tree";
           testkit::WriteSampleHfsTree(tree);
           std::size_t i = 0;
           for (const auto& [name, contents] : testkit::SampleFiles(40, 60000)) {
             const fs::path folder = tree / ("d" + std::to_string(i++ % 4));
             fs::create_directories(folder);
             testkit::WriteFile(folder / name, contents);
           }
           testkit::MakeHfsPlus(dir / "volume.hfs", tree, kVolumeBytes, true);
         }) /
         "volume.hfs";
}

class HfsMove : public testing::Test {
 protected:
  void SetUp() override {
    RegisterHFSPlusProcessor();
    RegisterHFSXProcessor();
    env_ = std::make_unique<testkit::ScopedEnv>("CORVANE_DRIVES", (dir_ / "drives").string());
  }

  // The volume at `startSector` of `image` cut out into its own file.
  fs::path CutOut(const fs::path& image, std::uint64_t startSector, const std::string& name) {
    const fs::path to = dir_ / name;
    fs::remove(to);
    testkit::CopyOut(image, startSector * 512, kVolumeBytes, to);
    return to;
  }

  // What the checks compare: every file with its contents, and 7zz's list.
  struct Contents {
    std::map<std::string, std::string> files;
    std::map<std::string, std::uint64_t> listed;
    bool operator==(const Contents&) const = default;
  };
  Contents Read(const fs::path& volume) { return {testkit::ReadAllFiles(volume), testkit::ListHfsWith7zz(volume)}; }

  void ExpectSound(const fs::path& volume, const Contents& expected) {
    EXPECT_TRUE(Read(volume) == expected);
    for (const std::uint32_t id : {H::FileId::kExtentsFile, H::FileId::kCatalogFile}) {
      const testkit::HfsBTreeReport report = testkit::CheckHfsBTree(volume, id);
      EXPECT_TRUE(report.ok) << report.problems;
    }
    const testkit::HfsCatalogReport catalog = testkit::CheckHfsCatalog(volume);
    EXPECT_TRUE(catalog.ok) << catalog.problems;
  }

  testkit::TempDir dir_;
  std::unique_ptr<testkit::ScopedEnv> env_;
};

TEST_F(HfsMove, MovesUpDownAndToAnotherImage) {
  const Contents expected = Read(Sample());
  ASSERT_FALSE(expected.files.empty());
  const fs::path image = dir_ / "disk.img";
  testkit::MakeSparseFile(image, 40 * kMiB);
  testkit::CopyInto(image, 2048 * 512, Sample());
  const fs::path other = dir_ / "other.img";
  testkit::MakeSparseFile(other, 20 * kMiB);

  struct Step {
    const char* what;
    std::uint64_t from, to;
    bool otherImage;
  };
  const Step steps[] = {
      {"up over itself", 2048, 2048 + 6144, false},
      {"down over itself", 2048 + 6144, 1024, false},
      {"to another image", 1024, 100, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    testkit::ImageDisk disk(image);
    testkit::RecordingDisk recorder(disk);
    testkit::ImageDisk otherDisk(other);
    testkit::RecordingDisk otherRecorder(otherDisk);
    PartitionParameters source = testkit::PlaceRecord(&recorder, s.from, kVolumeSectors);
    source.candidateKinds = (1u << kFSHFSPlus) | (1u << kFSHFSX);
    ASSERT_TRUE(ReadControlStructures(source).IsOk());
    ASSERT_EQ(source.kind, kFSHFSPlus);
    EXPECT_EQ(std::u16string(source.label), u"ISOIMAGE");
    // The old contents of every used block are needed until read.
    {
      std::unique_ptr<FSProcessor> p = InitSourceFSProcessor(source, kFSHFSPlus);
      Bitmap used;
      p->GetBitmap(used);
      for (std::uint32_t b = 0; b < used.BitCount(); ++b)
        if (used.IsSet(b)) recorder.MarkNeeded(s.from + std::uint64_t{b} * 4, 4);
    }
    testkit::RecordingDisk& target = s.otherImage ? otherRecorder : recorder;
    PartitionParameters destination = testkit::PlaceRecord(&target, s.to, kVolumeSectors);
    TargetParameters wanted;
    wanted.kind = kFSHFSPlus;
    recorder.ClearLog();
    ASSERT_TRUE(ResizePartition(destination, source, wanted, nullptr).IsOk());
    EXPECT_TRUE(recorder.Violations().empty());
    // Exactly the used blocks are written (and a shift's record).
    testkit::ExpectMovedBytes(target.BytesWritten(), (source.blockCount - source.freeBlocks) * 2048,
                              !s.otherImage && s.to > s.from, kVolumeSectors, s.to - s.from);
    EXPECT_EQ(destination.kind, kFSHFSPlus);

    const fs::path moved = CutOut(s.otherImage ? other : image, s.to, "moved.hfs");
    ExpectSound(moved, expected);
    PartitionParameters again = testkit::PlaceRecord(&disk, s.to, kVolumeSectors);
    if (s.otherImage) again.disk = &otherDisk;
    again.candidateKinds = 1u << kFSHFSPlus;
    ASSERT_TRUE(ReadControlStructures(again).IsOk());
    EXPECT_EQ(again.freeBlocks, source.freeBlocks);
    EXPECT_EQ(std::u16string(again.label), std::u16string(source.label));
  }
}

// A journal that frees a file's blocks in the allocation file (the change not
// yet written home): the copy still carries the file's data, so a copy that
// is read without replaying its journal reads what the source did.
TEST_F(HfsMove, ACopyWithAPendingJournalKeepsTheBlocksUsedOnDisk) {
  // A first journal on a probe copy shows the allocation file as it will be
  // once the journal's own blocks are taken (the kit takes them the same way
  // on every copy).
  const fs::path probe = dir_ / "probe.hfs";
  testkit::CopyImage(Sample(), probe);
  testkit::AddHfsJournal(probe, {});
  const std::vector<std::uint8_t> head = testkit::ReadBytes(probe, 1024, 512);
  const H::ConstVolumeHeaderView vh(std::span<const std::uint8_t, 512>(head.data(), 512));
  const std::uint64_t allocationAt = std::uint64_t{vh.AllocationFile().Extent(0).StartBlock()} * 2048;
  std::vector<std::uint8_t> allocation = testkit::ReadBytes(probe, allocationAt, 2048);
  // The journaled copy frees the blocks of sub/b.bin (70,000 bytes of 'b').
  const std::vector<std::uint8_t> all = testkit::ReadBytes(probe, 0, kVolumeBytes);
  std::uint32_t freed = 0;
  for (std::uint32_t b = 0; b < kVolumeBytes / 2048; ++b)
    if (std::all_of(all.begin() + b * 2048, all.begin() + (b + 1) * 2048, [](std::uint8_t c) { return c == 'b'; })) {
      allocation[b / 8] &= static_cast<std::uint8_t>(~(0x80u >> (b % 8)));
      ++freed;
    }
  ASSERT_EQ(freed, 70000u / 2048);

  const fs::path volume = dir_ / "journaled.hfs";
  testkit::CopyImage(Sample(), volume);
  testkit::HfsJournalPlan plan;
  plan.transactions = {{{allocationAt / 512, allocation}}};
  testkit::AddHfsJournal(volume, plan);
  const Contents expected = Read(volume);  // sleuthkit reads the disk as it is
  ASSERT_EQ(expected.files.at("sub/b.bin"), std::string(70000, 'b'));

  testkit::ImageDisk disk(volume);
  PartitionParameters source = testkit::PlaceRecord(&disk, 0, kVolumeSectors);
  source.candidateKinds = 1u << kFSHFSPlus;
  ASSERT_TRUE(ReadControlStructures(source).IsOk());  // the free count after the replay
  const fs::path other = dir_ / "other.img";
  testkit::MakeSparseFile(other, 20 * kMiB);
  testkit::ImageDisk otherDisk(other);
  testkit::RecordingDisk recorder(otherDisk);
  PartitionParameters destination = testkit::PlaceRecord(&recorder, 64, kVolumeSectors);
  TargetParameters wanted;
  wanted.kind = kFSHFSPlus;
  ASSERT_TRUE(ResizePartition(destination, source, wanted, nullptr).IsOk());
  // The replayed allocation counts the freed blocks as free; the copy takes
  // them all the same.
  EXPECT_EQ(recorder.BytesWritten(), (std::uint64_t{source.blockCount} - source.freeBlocks + freed) * 2048);
  EXPECT_TRUE(Read(CutOut(other, 64, "copy.hfs")) == expected);
}

}  // namespace
}  // namespace resizer::hfsplus_move_test
