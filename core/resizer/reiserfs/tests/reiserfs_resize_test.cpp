// ReiserFS shrinks: in place, packed where it stands, moved right and
// shrunk over itself (the main job's donor), moved left, and packed onto
// another disk, and grows while moving onto another disk or over itself,
// from a clean guest-made volume and from one whose journal still holds
// transactions. Judged by reiserfsck --check and debugreiserfs on
// the result, by the disk recorder (nothing written over a sector not yet
// read, sectors written as counted) and by the Linux guest's md5 sums and
// listing of the files.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/resizer/generic/kinds.h"
#include "core/resizer/generic/operation.h"
#include "core/resizer/library/errors.h"
#include "core/resizer/reiserfs/tests/reiserfs_test_images.h"
#include "testing/images.h"
#include "testing/linux_guest.h"
#include "testing/recording_disk.h"
#include "testing/resizer_records.h"
#include "testing/scoped_env.h"

namespace resizer::reiserfs_resize_test {
namespace {

namespace fs = std::filesystem;
using namespace reiserfs_tests;
constexpr std::uint64_t kSectors = kVolumeBytes / 512;

// One resize: the source and where it goes.
struct Change {
  const char* what;
  const char* source;         // guest image
  std::uint64_t from;         // sector of the source
  std::uint64_t to;           // sector of the destination
  std::uint64_t sectors;      // destination length
  bool otherDisk = false;
  bool minimal = false;
  bool packed = false;  // in place, but used blocks lie past the new end
  // With a stay region (the start moves by whole blocks): the used blocks
  // that lie where the destination's fixed area or end is, and must move.
  std::uint32_t moved = 0;
};

struct Outcome {
  Common::Error error;
  std::uint64_t bytesWritten = 0;
  std::size_t violations = 0;
  std::uint32_t freeBlocks = 0;
  std::uint32_t blockCount = 0;
  std::uint32_t logged = 0;  // journal blocks written home first
  std::uint32_t sourceBlocks = 0;
};

// The populated volume with one block of file data moved by hand to the
// last free block (its pointer and both bitmap bits changed): still sound,
// but used up to its end, so no smaller size fits it in place.
fs::path FragmentedImage() {
  const fs::path folder = testkit::SharedFixture("reiserfs-fragmented", "1", [](const fs::path& dir) {
    const fs::path image = dir / "fragmented.img";
    testkit::CopyImage(GuestImage("populated"), image);
    const std::uint64_t pointer = IndirectPointerAt(image, LeafWithIndirect(ReadDebugTree(image)));
    const std::uint32_t from = PointedBlock(image, pointer);
    const std::uint32_t to = FreeBlock(image);
    const std::vector<std::uint8_t> data = testkit::ReadBytes(image, from * kBlock, kBlock);
    testkit::WriteBytes(image, to * kBlock, data.data(), data.size());
    SetPointedBlock(image, pointer, to);
    std::vector<std::uint8_t> bits = testkit::ReadBytes(image, 17 * kBlock, kBlock);
    bits[from / 8] = static_cast<std::uint8_t>(bits[from / 8] & ~(1u << (from % 8)));
    bits[to / 8] = static_cast<std::uint8_t>(bits[to / 8] | (1u << (to % 8)));
    testkit::WriteBytes(image, 17 * kBlock, bits.data(), bits.size());
  });
  return folder / "fragmented.img";
}

// The populated volume grown by resize_reiserfs to 160 MiB: two bitmap
// blocks, the second at block 32768.
fs::path WideImage() {
  const fs::path folder = testkit::SharedFixture("reiserfs-wide", "1", [](const fs::path& dir) {
    const fs::path image = dir / "wide.img";
    testkit::CopyImage(GuestImage("populated"), image);
    fs::resize_file(image, 160 * kMiB);
    testkit::RunOk({testkit::FindTool("resize_reiserfs"), "-f", image.string()});
  });
  return folder / "wide.img";
}

fs::path SourceImage(const std::string& name) {
  if (name == "fragmented") return FragmentedImage();
  if (name == "wide") return WideImage();
  return GuestImage(name);
}

// A move left by this many blocks puts the wide volume's data block 8500 on
// the destination's second bitmap position.
constexpr std::uint64_t kWideShift = 32768 - 8500;
constexpr std::uint64_t kWideSectors = 160 * kMiB / 512;

class ReiserfsResize : public testing::Test {
 protected:
  void SetUp() override { RegisterReiserFSProcessor(); }

  // Runs `s` on disk.img (one MiB longer than the source's and the
  // destination's ends) and writes the result to result.img.
  Outcome Run(const Change& s) {
    const fs::path image = dir_ / "disk.img";
    const fs::path other = dir_ / "other.img";
    fs::remove(image);
    fs::remove(other);
    const std::uint64_t sourceSectors = fs::file_size(SourceImage(s.source)) / 512;
    testkit::MakeSparseFile(image, std::max(s.from + sourceSectors, s.to + s.sectors) * 512 + kMiB);
    // Sparse copies in and out: the volumes are mostly free blocks.
    testkit::CopyInto(image, s.from * 512, SourceImage(s.source));
    testkit::MakeSparseFile(other, (s.to + s.sectors) * 512 + kMiB);
    Outcome out;
    Bitmap needed;
    {
      // Needed: the boot area, the superblock, the bitmap, every movable
      // block and the journal's copies of what it holds. Not needed: a block
      // the journal holds a newer copy of, the rest of the journal.
      Opened v(SourceImage(s.source));
      v.processor.LoadBitmap();
      needed.Create(v.processor.BlockCount());
      needed.Assign(v.processor.UsedBlocks());
      needed.SetRange(0, v.processor.JournalStart(), true);
      for (std::uint32_t b = 32768; b < needed.BitCount(); b += 32768) needed.Set(b, true);
      out.sourceBlocks = v.processor.BlockCount();
      const BlockRemapTable& table = v.processor.RemapTable();
      out.logged = table.CommittedCount();
      for (std::uint32_t i = 0; i < out.logged; ++i) needed.Set(table.Get(i), false);
      for (std::uint32_t i = 0; i < out.logged; ++i) needed.Set(table.GetWhere(i), true);
    }
    testkit::ImageDisk disk(image);
    testkit::RecordingDisk recorder(disk);
    testkit::ImageDisk otherDisk(other);
    testkit::RecordingDisk otherRecorder(otherDisk);
    PartitionParameters source = testkit::PlaceRecord(&recorder, s.from, sourceSectors);
    source.candidateKinds = 1u << kFSReiserFS;
    out.error = ReadControlStructures(source);
    if (out.error.HasError()) return out;
    for (std::uint32_t b = 0; b < needed.BitCount(); ++b)
      if (needed.IsSet(b)) recorder.MarkNeeded(s.from + std::uint64_t{b} * 8, 8);
    testkit::RecordingDisk& target = s.otherDisk ? otherRecorder : recorder;
    PartitionParameters destination = testkit::PlaceRecord(&target, s.to, s.sectors);
    TargetParameters wanted;
    wanted.kind = kFSReiserFS;
    wanted.minimalSize = s.minimal;
    recorder.ClearLog();
    otherRecorder.ClearLog();
    out.error = ResizePartition(destination, source, wanted, nullptr);
    out.violations = recorder.Violations().size();
    for (const auto& v : recorder.Violations()) ADD_FAILURE() << "written before read: sector " << v.firstSector << " +" << v.count;
    out.bytesWritten = recorder.BytesWritten() + otherRecorder.BytesWritten();
    out.freeBlocks = static_cast<std::uint32_t>(destination.freeBlocks);
    out.blockCount = static_cast<std::uint32_t>(destination.blockCount);
    if (out.error.HasError()) return out;
    testkit::CopyOut(s.otherDisk ? other : image, s.to * 512, std::uint64_t{out.blockCount} * 4096, dir_ / "result.img");
    return out;
  }

  // What reiserfsck, debugreiserfs and the recorder say of result.img after
  // `s` ran with the outcome `out`.
  void ExpectSound(const Change& s, const Outcome& out) {
    EXPECT_EQ(out.violations, 0u);
    const fs::path result = dir_ / "result.img";
    const testkit::RunResult check = Check(result);
    EXPECT_EQ(check.exitCode, 0) << check.out.substr(check.out.find("reiserfsck --check started"));
    EXPECT_NE(check.out.find("No corruptions found"), std::string::npos) << check.out.substr(check.out.find("reiserfsck --check started"));
    EXPECT_EQ(check.out.find("Trans replayed"), std::string::npos) << check.out;
    EXPECT_EQ(DebugField(result, "Count of blocks on the device"), out.blockCount);
    EXPECT_EQ(DebugField(result, kFreeLabel), out.freeBlocks);
    // The smallest size holds the used blocks exactly; any other is the
    // destination's blocks lowered to a multiple of 8.
    if (s.minimal)
      EXPECT_EQ(out.freeBlocks, 0u);
    else
      EXPECT_EQ(out.blockCount, s.sectors / 8 / 8 * 8);
    // Every block of the result that is used is written once (an in-place
    // resize writes only the superblock and the last bitmap block); a
    // journal that held transactions went home first, with its header.
    const std::uint64_t home = out.logged == 0 || s.otherDisk ? 0 : out.logged + 1;
    const std::uint64_t blocks =
        s.to == s.from && !s.otherDisk && !s.packed ? 2 : std::uint64_t{out.blockCount} - out.freeBlocks;
    if (s.moved == 0) {
      EXPECT_EQ(out.bytesWritten, (blocks + home) * 4096);
      return;
    }
    // Blocks that keep their sectors are not written: the fixed area, the
    // blocks that must move and at most every tree node rewritten in place.
    const std::uint64_t fixed = 16 + 2 + 8192 + 1 + (out.blockCount - 1) / 32768;
    EXPECT_GE(out.bytesWritten, (fixed + s.moved + home) * 4096);
    EXPECT_LE(out.bytesWritten, (fixed + s.moved + ReadDebugTree(SourceImage(s.source)).nodes.size() + home) * 4096);
  }

  testkit::ScopedEnv drives_{"CORVANE_DRIVES", "none"};
  testkit::TempDir dir_;
};

constexpr std::uint64_t k36MiB = 36 * kMiB / 512;

TEST_F(ReiserfsResize, ShrinksAreSoundAndWriteWhatTheyCount) {
  {
    Opened wide(WideImage());
    wide.processor.LoadBitmap();
    ASSERT_TRUE(wide.processor.UsedBlocks().IsSet(8500));
  }
  const testkit::RunResult fragmented = Check(FragmentedImage());
  ASSERT_EQ(fragmented.exitCode, 0) << fragmented.out;
  {
    Opened v(FragmentedImage());
    v.processor.LoadBitmap();
    ASSERT_EQ(v.processor.UsedEnd(), FreeBlock(GuestImage("populated")) + 1);
  }
  const Change rows[] = {
      {"in place, above the used end", "populated", 0, 0, k36MiB},
      {"in place to the smallest size, every used block below it", "populated", 0, 0, kSectors, false, true},
      {"in place to the smallest size: packed where it stands", "fragmented", 0, 0, kSectors, false, true, true, 1},
      {"moved right by 2 MiB and shrunk over itself", "populated", 0, 4096, kSectors - 4096, false, false, false, 512},
      {"moved right by 3 sectors and shrunk over itself", "populated", 0, 3, kSectors - 2048},
      {"moved left by whole blocks, a staying block on a new bitmap position", "wide", 2048 + kWideShift * 8, 2048,
       kWideSectors - 2048, false, false, false, 1},
      {"the donor case from a volume with a journal to replay", "crash", 0, 4096, kSectors - 4096},
      {"moved left by 5 sectors and shrunk over itself", "crash", 2048, 2043, k36MiB},
      {"packed onto another disk", "populated", 0, 2048, k36MiB, true},
      {"packed onto another disk, smallest size", "crash", 0, 0, kSectors, true, true},
  };
  for (const Change& s : rows) {
    SCOPED_TRACE(s.what);
    const Outcome out = Run(s);
    ASSERT_TRUE(out.error.IsOk()) << out.error.GetCode();
    ExpectSound(s, out);
    EXPECT_LT(out.blockCount, out.sourceBlocks);
  }
}

// A larger destination elsewhere gets the volume at its own size, its used
// blocks packed: onto another disk, and over itself on one disk with and
// without a stay region.
TEST_F(ReiserfsResize, GrowsWhileMovingToTheDestinationsSize) {
  const Change rows[] = {
      {"grown onto another disk", "populated", 0, 2048, 100 * kMiB / 512, true},
      {"grown onto another disk from a volume with a journal to replay", "crash", 0, 0, 64 * kMiB / 512, true},
      {"moved right by 2 MiB and grown over itself", "populated", 0, 4096, kSectors + 20 * kMiB / 512, false, false,
       false, 512},
      {"moved left by 3 sectors and grown over itself", "crash", 2048, 2045, kSectors + 8 * kMiB / 512 + 5},
  };
  for (const Change& s : rows) {
    SCOPED_TRACE(s.what);
    const Outcome out = Run(s);
    ASSERT_TRUE(out.error.IsOk()) << out.error.GetCode();
    ExpectSound(s, out);
    EXPECT_GT(out.blockCount, out.sourceBlocks);
  }
}

// Not enough room for the used blocks: refused before anything is written.
TEST_F(ReiserfsResize, TooSmallIsRefusedBeforeAnyWrite) {
  for (const bool other : {false, true}) {
    SCOPED_TRACE(other);
    const std::string before = testkit::Sha256File(GuestImage("crash"));
    const Outcome out = Run({"too small", "crash", 0, 4096, 30 * kMiB / 512, other});
    EXPECT_EQ(out.error.GetCode(), Msg::Id::ResizerResizeImpossible);
    EXPECT_EQ(out.bytesWritten, 0u);
    testkit::CopyOut(dir_ / "disk.img", 0, kVolumeBytes, dir_ / "source.img");
    EXPECT_EQ(testkit::Sha256File(dir_ / "source.img"), before);
  }
}


// A packed move over itself whose blocks would not all fit its destination
// stops before its first write: the journal the source still holds is not
// written home either (the source's bytes stay as they were).
TEST_F(ReiserfsResize, PackedMoveThatDoesNotFitWritesNothing) {
  const fs::path image = dir_ / "crash.img";
  testkit::CopyImage(GuestImage("crash"), image);
  const std::string before = testkit::Sha256File(image);
  {
    Opened source(image);
    source.processor.RecoverJournal();
    ASSERT_GT(source.processor.RemapTable().CommittedCount(), 0u);
    PartitionParameters info;
    source.processor.GetInformation(info);
    // Room for the fixed area (8211 blocks) and 5 more: fewer than the
    // used blocks take.
    info.blockCount = 8216;
    info.freeBlocks = 0;
    info.fsSectors = info.declaredSectors = info.partitionSectors = 8216 * 8;
    ReiserFSProcessor destination;
    destination.SetPlacement(&source.disk, 512, 4096, 8216 * 8, nullptr, 0);
    destination.LoadInformation(info);
    EXPECT_ANY_THROW(source.processor.PackTo(destination));
  }
  EXPECT_EQ(testkit::Sha256File(image), before);
}

// The resized volumes as Linux mounts them: the same files, contents and
// listing as the source, one per kind of shrink and grow while moving; the
// crash volume's late files as the guest wrote them before it stopped (its
// journal written home by the move).
TEST_F(ReiserfsResize, ResizedVolumesMountWithTheSameFiles) {
  const Change rows[] = {
      {"in place", "populated", 0, 0, k36MiB},
      {"packed where it stands", "fragmented", 0, 0, kSectors, false, true, true},
      {"moved right over itself, blocks staying", "populated", 0, 4096, kSectors - 4096},
      {"moved right by 3 sectors over itself", "populated", 0, 3, kSectors - 2048},
      {"moved left, a block displaced by a new bitmap block", "wide", 2048 + kWideShift * 8, 2048, kWideSectors - 2048},
      {"onto another disk", "populated", 0, 2048, k36MiB, true},
      {"grown onto another disk", "populated", 0, 2048, 100 * kMiB / 512, true},
      {"moved right and grown over itself", "populated", 0, 4096, kSectors + 20 * kMiB / 512},
      {"the donor case from a volume with a journal to replay", "crash", 0, 4096, kSectors - 4096},
  };
  std::vector<fs::path> results;
  for (const Change& s : rows) {
    SCOPED_TRACE(s.what);
    ASSERT_TRUE(Run(s).error.IsOk());
    results.push_back(dir_ / ("result-" + std::to_string(results.size()) + ".img"));
    fs::rename(dir_ / "result.img", results.back());
  }
  const fs::path source = dir_ / "source.img";
  testkit::CopyImage(GuestImage("populated"), source);
  std::vector<fs::path> images = {source};
  images.insert(images.end(), results.begin(), results.end());
  // Nine listings and a mount in one guest: on a loaded two-core machine
  // this run takes minutes, not the usual limit's seconds.
  const testkit::LinuxGuestRun run = testkit::LinuxGuest(600).Run(std::string(kGuestList) + R"(list $1 > /tmp/source
for image in $2 $3 $4 $5 $6 $7 $8 $9; do list $image > /tmp/copy; cmp /tmp/source /tmp/copy && echo same; done
mount -t reiserfs ${10} /mnt
cd /mnt/late && md5sum f*
)",
                                                               images);
  ASSERT_TRUE(run.finished) << run.console;
  EXPECT_EQ(run.exitCode, 0) << run.console;
  const auto md5 = testkit::ReadFile(testkit::SourceDir() / "testing/fixtures/linux_guest/reiserfs-crash-late.md5");
  EXPECT_EQ(run.output, "same\nsame\nsame\nsame\nsame\nsame\nsame\nsame\n" + std::string(md5.begin(), md5.end()));
}

}  // namespace
}  // namespace resizer::reiserfs_resize_test
