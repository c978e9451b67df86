// Copies, moves and shrinks of guest-made JFS aggregates through the
// resizer's operation: to the right and to the left over themselves on one
// image, and to another image. The result is judged by fsck.jfs -n, byte for byte
// against the source's used blocks (for the crash image: against the source
// with its log replayed in place), by the recording disk (no sector written
// before it was read, exactly the used blocks written), and by the Linux
// guest reading the files.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/codec/jfs/jfs_codec.h"
#include "core/resizer/generic/kinds.h"
#include "core/resizer/generic/operation.h"
#include "core/resizer/jfs/jfs_processor.h"
#include "core/resizer/jfs/tests/jfs_guest_images.h"
#include "core/resizer/library/errors.h"
#include "messages/core_resizer_jfs.h"
#include "testing/image_disk.h"
#include "testing/images.h"
#include "testing/linux_guest.h"
#include "testing/recording_disk.h"
#include "testing/resizer_records.h"
#include "testing/scoped_env.h"
#include "testing/testkit.h"

namespace resizer::jfs_move_test {
namespace {

namespace fs = std::filesystem;
namespace J = Codec::Jfs;
using jfs_tests::Failure;
using jfs_tests::FsckJfs;
using jfs_tests::GuestImage;
using jfs_tests::JfsResizeCall;
using jfs_tests::Opened;
constexpr std::uint64_t kMiB = 1024 * 1024;

class JfsMove : public testing::Test {
 protected:
  void SetUp() override { RegisterJFSProcessor(); }

  // A copy of a guest image with random bytes in its first 32 KiB, where a
  // boot loader may live.
  fs::path Prepared(const std::string& name) { return jfs_tests::PreparedGuestImage(dir_.path(), name, 7); }

  // The blocks the full check finds in use, and the sectors per block.
  static Bitmap UsedBlocks(const fs::path& image) {
    Opened o(image);
    Bitmap used;
    o.processor.GetBitmap(used);
    return used;
  }

  testkit::TempDir dir_;
  testkit::ScopedEnv drives_{"CORVANE_DRIVES", "none"};
};

std::uint64_t CountUsed(const Bitmap& used) { return used.CountUsed(0, used.BitCount()); }

TEST_F(JfsMove, MovesRightLeftAndToAnotherImage) {
  struct Case {
    const char* what;
    const char* image;
    std::uint64_t from, to;  // sectors
    bool otherImage;
  };
  // Shifts by odd numbers of sectors: JFS numbers its blocks from the start
  // of the partition, which need not lie on a block of the disk.
  const Case cases[] = {
      {"populated, right over itself", "populated", 2048, 2048 + 10243, false},
      {"populated, left over itself", "populated", 40960, 40960 - 14337, false},
      {"populated, to another image", "populated", 2048, 4097, true},
      {"crash, right over itself", "crash", 2048, 2048 + 10243, false},
      {"crash, left over itself", "crash", 40960, 40960 - 14337, false},
      {"crash, to another image", "crash", 2048, 4097, true},
      {"bigdir, right over itself", "bigdir", 2048, 2048 + 10243, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path volume = Prepared(c.image);
    const std::uint64_t sectors = fs::file_size(volume) / 512;
    const Bitmap used = UsedBlocks(volume);
    // What the moved aggregate must hold: the source, its log replayed in
    // place when it was left mounted.
    const fs::path expected = dir_ / "expected.img";
    testkit::CopyImage(volume, expected);
    {
      Opened o(expected);
      ASSERT_EQ(Failure([&] { o.processor.FixAfterRestore(TargetParameters{}); }), "");
    }
    const bool crash = std::string(c.image) == "crash";
    ASSERT_EQ(testkit::Sha256File(expected) != testkit::Sha256File(volume), crash);

    const fs::path image = dir_ / "disk.img";
    const fs::path other = dir_ / "other.img";
    fs::remove(image);
    fs::remove(other);
    testkit::MakeSparseFile(image, 64 * kMiB);
    testkit::MakeSparseFile(other, 40 * kMiB);
    testkit::CopyInto(image, c.from * 512, volume);
    testkit::ImageDisk disk(image);
    testkit::RecordingDisk recorder(disk);
    testkit::ImageDisk otherDisk(other);
    testkit::RecordingDisk otherRecorder(otherDisk);
    testkit::RecordingDisk& target = c.otherImage ? otherRecorder : recorder;
    // A partition of the aggregate's size: it keeps its size and its blocks,
    // also off the source's block grid.
    JfsResizeCall call(&recorder, c.from, sectors, &target, c.to, sectors);
    ASSERT_TRUE(call.Read().IsOk());
    // From here on every used block must be read before it is overwritten.
    for (std::uint32_t b = 0; b < used.BitCount(); ++b)
      if (used.IsSet(b)) recorder.MarkNeeded(c.from + std::uint64_t{b} * 8, 8);
    recorder.ClearLog();
    const Common::Error result = call.Resize();
    ASSERT_TRUE(result.IsOk()) << std::hex << result.GetCode();
    PartitionParameters& destination = call.destination;
    // Only the replay's own writes home may land on a block before it was
    // read (it rebuilds the block map's control page from the maps, for
    // one): every such block holds replayed bytes, which the copy then reads.
    // The replayed source, read once for this and for the comparison below.
    const std::vector<std::uint8_t> replayed = testkit::ReadBytes(expected, 0, sectors * 512);
    const std::vector<std::uint8_t> pristine =
        recorder.Violations().empty() ? std::vector<std::uint8_t>{} : testkit::ReadBytes(volume, 0, sectors * 512);
    for (const auto& v : recorder.Violations()) {
      const std::uint64_t first = (v.firstSector - c.from) / 8, last = (v.firstSector + v.count - 1 - c.from) / 8;
      for (std::uint64_t b = first; b <= last; ++b)
        EXPECT_TRUE(crash && !c.otherImage &&
                    !std::equal(pristine.begin() + b * 4096, pristine.begin() + (b + 1) * 4096,
                                replayed.begin() + b * 4096))
            << "block " << b << " written before it was read";
    }
    if (!crash) EXPECT_EQ(target.BytesWritten(), CountUsed(used) * 4096);
    EXPECT_EQ(destination.kind, kFSJFS);
    EXPECT_EQ(destination.fsSectors, sectors);

    const fs::path moved = dir_ / "moved.img";
    fs::remove(moved);
    testkit::CopyOut(c.otherImage ? other : image, c.to * 512, sectors * 512, moved);
    const std::string fsck = FsckJfs(moved);
    EXPECT_EQ(fsck.substr(0, 2), "0\n") << fsck;
    EXPECT_EQ(fsck.find("dirty"), std::string::npos) << fsck;
    // Every used block, the first 32 KiB with the planted loader among them,
    // holds what the (replayed) source holds there.
    const std::vector<std::uint8_t>& want = replayed;
    const std::vector<std::uint8_t> got = testkit::ReadBytes(moved, 0, sectors * 512);
    std::uint32_t differing = 0;
    for (std::uint32_t b = 0; b < used.BitCount(); ++b)
      if (used.IsSet(b) && !std::equal(want.begin() + b * 4096, want.begin() + (b + 1) * 4096, got.begin() + b * 4096))
        ++differing;
    EXPECT_EQ(differing, 0u);
    EXPECT_TRUE(std::equal(want.begin(), want.begin() + 0x8000, got.begin()));
    // The moved aggregate passes our full check as well.
    Opened again(moved);
    EXPECT_EQ(Failure([&] { again.processor.ReadControlStructures(0, nullptr); }), "");
    EXPECT_EQ(again.processor.ReplayPieceCount(), 0u);
  }
}

// The guest sees the same files, links, attributes, holes and special files
// in the moved and in the shrunk aggregate as in their source, and in the
// aggregate resized over itself (shrunk and grown in place, moved right
// while shrinking, moved left while growing), the crash run's late files in
// the copied, the shrunk and the moved-and-shrunk crash image, and the same
// large directory in the shrunk one as in its source.
TEST_F(JfsMove, LinuxReadsTheMovedAndShrunkFiles) {
  const fs::path populated = Prepared("populated");
  const fs::path crash = Prepared("crash");
  const fs::path bigdir = Prepared("bigdir");
  const std::uint64_t sectors = fs::file_size(populated) / 512;
  const std::uint64_t smaller = 20 * kMiB / 512;
  const fs::path image = dir_ / "disk.img";
  testkit::MakeSparseFile(image, 40 * kMiB);
  testkit::CopyInto(image, 2048 * 512, populated);
  const fs::path other = dir_ / "other.img";
  testkit::MakeSparseFile(other, 120 * kMiB);
  // Where the results lie on the other image: the crash copy, the shrunk
  // aggregate, the shrunk crash image and the shrunk large directory.
  const std::uint64_t copyAt = 100, shrunkAt = copyAt + sectors + 100, shrunkCrashAt = shrunkAt + smaller + 100;
  const std::uint64_t shrunkBigAt = shrunkCrashAt + smaller + 100;
  {
    testkit::ImageDisk disk(image);
    testkit::ImageDisk otherDisk(other);
    testkit::ImageDisk crashDisk(crash);
    testkit::ImageDisk bigDisk(bigdir);
    auto run = [&](Fdisk::SimpleDisk* from, std::uint64_t fromAt, Fdisk::SimpleDisk* to, std::uint64_t toAt,
                   std::uint64_t length) { EXPECT_TRUE(JfsResizeCall(from, fromAt, sectors, to, toAt, length).Run().IsOk()); };
    // Shrunk from where it lies, then moved right over itself: the donor's
    // move; the crash image copied and shrunk elsewhere.
    run(&disk, 2048, &otherDisk, shrunkAt, smaller);
    run(&disk, 2048, &disk, 2048 + 8191, sectors);
    run(&crashDisk, 0, &otherDisk, copyAt, sectors);
    run(&crashDisk, 0, &otherDisk, shrunkCrashAt, smaller);
    run(&bigDisk, 0, &otherDisk, shrunkBigAt, smaller);
  }
  const fs::path moved = dir_ / "moved.img", copied = dir_ / "copied.img";
  const fs::path shrunk = dir_ / "shrunk.img", shrunkCrash = dir_ / "shrunk-crash.img";
  const fs::path shrunkBig = dir_ / "shrunk-bigdir.img";
  testkit::CopyOut(image, (2048 + 8191) * 512, sectors * 512, moved);
  testkit::CopyOut(other, copyAt * 512, sectors * 512, copied);
  testkit::CopyOut(other, shrunkAt * 512, smaller * 512, shrunk);
  testkit::CopyOut(other, shrunkCrashAt * 512, smaller * 512, shrunkCrash);
  testkit::CopyOut(other, shrunkBigAt * 512, smaller * 512, shrunkBig);
  // Resized over themselves on an image of their own (MiB the start moves
  // by and the partition grows by).
  auto overItself = [&](const fs::path& volume, std::int64_t move, std::int64_t grow, const std::string& name) {
    const fs::path disk = dir_ / "over.img";
    fs::remove(disk);
    testkit::MakeSparseFile(disk, 96 * kMiB);
    const std::uint64_t from = 16 * kMiB / 512 + 2048, to = from + move * static_cast<std::int64_t>(kMiB / 512);
    const std::uint64_t length = sectors + grow * static_cast<std::int64_t>(kMiB / 512);
    testkit::CopyInto(disk, from * 512, volume);
    {
      testkit::ImageDisk d(disk);
      EXPECT_TRUE(JfsResizeCall(&d, from, sectors, &d, to, length).Run().IsOk()) << name;
    }
    const fs::path out = dir_ / (name + ".img");
    testkit::CopyOut(disk, to * 512, length * 512, out);
    return out;
  };
  const fs::path shrunkInPlace = overItself(populated, 0, -8, "shrunk-in-place");
  const fs::path grownInPlace = overItself(populated, 0, 16, "grown-in-place");
  const fs::path donor = overItself(populated, 5, -5, "donor");
  const fs::path movedLeft = overItself(populated, -6, 6, "moved-left-grown");
  const fs::path crashDonor = overItself(crash, 5, -5, "crash-donor");

  // One process per step, not per file: the guest runs under TCG, slowly
  // while the rest of the suite keeps the machine busy. A rebuilt extent
  // tree may take another page than the old one, so the directories' block
  // totals are left out.
  const testkit::LinuxGuestRun run = testkit::LinuxGuest(900).Run(R"(set -e
list() {
  mount -t jfs -o ro $1 /mnt
  cd /mnt
  find . | sort
  find . -type f -exec md5sum {} + | sort -k 2
  ls -lnR --full-time . | grep -v '^total'
  for l in link100 link200 link300; do if [ -L $l ]; then readlink $l; fi; done
  getfattr -h -R -d . 2>/dev/null || true
  cd /
  umount /mnt
}
list $1 > /tmp/a
list $2 > /tmp/b
list $4 > /tmp/c
cmp /tmp/a /tmp/b && echo same
cmp /tmp/a /tmp/c && echo same
wc -l < /tmp/a
grep -c '^user\.' /tmp/a
for d in $3 $5; do
  mount -t jfs -o ro $d /mnt
  cd /mnt/late && md5sum f* > /tmp/late && cd / && umount /mnt
  cmp /tmp/late /job/crash-late.md5 && echo late
done
list $6 > /tmp/d
list $7 > /tmp/e
cmp /tmp/d /tmp/e && echo same
grep -c '^user\.big=' /tmp/d
for d in $8 $9 ${10} ${11}; do list $d > /tmp/f; cmp /tmp/a /tmp/f && echo same; done
mount -t jfs -o ro ${12} /mnt
cd /mnt/late && md5sum f* > /tmp/late && cd / && umount /mnt
cmp /tmp/late /job/crash-late.md5 && echo late
)",
                                                               {populated, moved, copied, shrunk, shrunkCrash, bigdir, shrunkBig,
                                                                shrunkInPlace, grownInPlace, donor, movedLeft, crashDonor},
                                                               {testkit::SourceDir() / "testing/fixtures/linux_guest/crash-late.md5"});
  ASSERT_TRUE(run.finished) << run.console;
  EXPECT_EQ(run.exitCode, 0) << run.console;
  ASSERT_EQ(run.output.substr(0, 10), "same\nsame\n") << run.output;
  // The listing is not empty: the 600-entry directory alone gives hundreds
  // of lines, and the three attributes are listed.
  std::istringstream lines(run.output.substr(10));
  std::uint64_t count = 0, attributes = 0;
  lines >> count >> attributes;
  EXPECT_GT(count, 1800u) << run.output;
  EXPECT_EQ(attributes, 3u) << run.output;
  std::string rest((std::istreambuf_iterator<char>(lines)), std::istreambuf_iterator<char>());
  // The large directory (its index table a tree) and the empty file's
  // attribute extent read the same after the shrink.
  EXPECT_EQ(rest, "\nlate\nlate\nsame\n1\nsame\nsame\nsame\nsame\nlate\n") << run.output;
}

// A shrink into a partition on another image: the source is not written,
// the result is clean for fsck.jfs and for our full check.
TEST_F(JfsMove, ShrinksToAnotherImage) {
  // The wide image has three allocation groups: its shrink spreads the inode
  // extents over them, one IAG each.
  const std::pair<const char*, std::uint64_t> cases[] = {{"populated", 20}, {"crash", 20}, {"wide", 72}, {"bigdir", 24}};
  for (const auto& [name, mib] : cases) {
    SCOPED_TRACE(name);
    const fs::path volume = Prepared(name);
    const std::string before = testkit::Sha256File(volume);
    const std::uint64_t sectors = fs::file_size(volume) / 512;
    const fs::path other = dir_ / "other.img";
    fs::remove(other);
    testkit::MakeSparseFile(other, 80 * kMiB);
    testkit::ImageDisk disk(volume);
    testkit::ImageDisk otherDisk(other);
    testkit::RecordingDisk recorder(otherDisk);
    const std::uint64_t smaller = mib * kMiB / 512;
    JfsResizeCall call(&disk, 0, sectors, &recorder, 2048, smaller);
    const Common::Error result = call.Run();
    const PartitionParameters& source = call.source;
    ASSERT_TRUE(result.IsOk()) << std::hex << result.GetCode() << " " << result.Head()->FunctionName() << ":" << std::dec << result.Head()->line;
    EXPECT_EQ(testkit::Sha256File(volume), before);
    const fs::path moved = dir_ / "moved.img";
    fs::remove(moved);
    testkit::CopyOut(other, 2048 * 512, smaller * 512, moved);
    const std::string fsck = FsckJfs(moved);
    EXPECT_EQ(fsck.substr(0, 2), "0\n") << fsck;
    // The loader planted in the first 32 KiB came along.
    EXPECT_EQ(testkit::ReadBytes(moved, 0, 0x8000), testkit::ReadBytes(volume, 0, 0x8000));
    Opened again(moved);
    EXPECT_EQ(Failure([&] { again.processor.ReadControlStructures(0, nullptr); }), "");
    EXPECT_LT(again.processor.BlockCount(), source.blockCount);
  }
}

// Aggregates of blocks below 4 KiB (only our format makes them, with an
// empty root; neither fsck.jfs nor Linux reads them, so our full check
// judges): moved with their size kept, shrunk and grown elsewhere and over
// themselves. The label comes along.
TEST_F(JfsMove, SmallBlocksOfOurFormatMoveAndResize) {
  struct Case {
    const char* what;
    std::uint64_t to, length;  // sectors
  };
  constexpr std::uint64_t kFrom = 16 * kMiB / 512, kSize = 24 * kMiB / 512;
  const Case cases[] = {
      {"moved elsewhere, size kept", 48 * kMiB / 512, kSize},
      {"shrunk elsewhere", 48 * kMiB / 512, 20 * kMiB / 512},
      {"shrunk in place", kFrom, 17 * kMiB / 512},
      {"grown in place", kFrom, 40 * kMiB / 512},
      {"moved right and shrunk, the end kept", kFrom + 4 * kMiB / 512, kSize - 4 * kMiB / 512},
      {"moved left and grown, the end kept", kFrom - 8 * kMiB / 512, kSize + 8 * kMiB / 512},
  };
  for (const std::uint32_t sectorsPerBlock : {1u, 2u, 4u}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(sectorsPerBlock * 512) + " bytes a block, " + c.what);
      const fs::path image = dir_ / "small.img";
      fs::remove(image);
      testkit::MakeSparseFile(image, 80 * kMiB);
      testkit::ImageDisk disk(image);
      PartitionParameters record = testkit::PlaceRecord(&disk, kFrom, kSize);
      TargetParameters target;
      target.kind = kFSJFS;
      target.wantedClusterSectors = sectorsPerBlock;
      target.setLabel = true;
      std::u16string label = u"smallblocks";
      std::copy(label.begin(), label.end(), target.label);
      ASSERT_TRUE(FormatPartition(record, target).IsOk());
      JfsResizeCall call(&disk, kFrom, kSize, &disk, c.to, c.length);
      const Common::Error result = call.Run();
      ASSERT_TRUE(result.IsOk()) << std::hex << result.GetCode() << " " << result.Head()->FunctionName() << ":"
                                 << std::dec << result.Head()->line;
      ASSERT_EQ(call.source.sectorsPerBlock, sectorsPerBlock);
      const fs::path moved = dir_ / "moved.img";
      fs::remove(moved);
      testkit::CopyOut(image, c.to * 512, c.length * 512, moved);
      Opened again(moved);
      EXPECT_EQ(Failure([&] { again.processor.ReadControlStructures(0, nullptr); }), "");
      PartitionParameters info;
      again.processor.GetInformation(info);
      EXPECT_EQ(std::u16string(info.label), label);
      EXPECT_EQ(info.sectorsPerBlock, sectorsPerBlock);
      if (c.length != kSize) EXPECT_NE(again.processor.BlockCount(), call.source.blockCount);
    }
  }
}

// Attribute extents of three blocks in a volume whose shrink places the new
// inode extents among the blocks that move: an extent that would be split is
// found before anything is written, and the shrink is refused.
TEST_F(JfsMove, AShrinkThatWouldSplitAnAttributeExtentIsRefusedBeforeWriting) {
  const fs::path volume = Prepared("xattr");
  const std::uint64_t sectors = fs::file_size(volume) / 512;
  const fs::path other = dir_ / "other.img";
  testkit::MakeSparseFile(other, 80 * kMiB);
  testkit::ImageDisk disk(volume);
  testkit::ImageDisk otherDisk(other);
  testkit::RecordingDisk recorder(otherDisk);
  EXPECT_EQ(JfsResizeCall(&disk, 0, sectors, &recorder, 2048, 48 * kMiB / 512).Run().GetCode(),
            Msg::Id::ResizerResizeImpossible);
  EXPECT_EQ(recorder.BytesWritten(), 0u);
}

// A volume shrunk to the smallest size the limits give (its data area just
// holds what it brings along) and then moved over itself with that size
// kept: both succeed, and the moved volume is clean for fsck.jfs with the
// same files.
TEST_F(JfsMove, AVolumeAtItsSmallestSizeMovesOverItselfWithItsSize) {
  const fs::path volume = Prepared("wide");
  const std::uint64_t sectors = fs::file_size(volume) / 512;
  testkit::ImageDisk disk(volume);
  PartitionParameters source = testkit::PlaceRecord(&disk, 0, sectors);
  source.candidateKinds = 1u << kFSJFS;
  ASSERT_TRUE(ReadControlStructures(source).IsOk());
  PartitionParameters smallest = testkit::PlaceRecord(&disk, 4096, sectors);
  TargetParameters target;
  target.kind = kFSJFS;
  target.minimalSize = 1;
  ASSERT_TRUE(CalculateCopyParameters(smallest, source, target).IsOk());
  const std::uint64_t full = smallest.fsSectors;
  const fs::path other = dir_ / "other.img";
  testkit::MakeSparseFile(other, full * 512 + 16 * kMiB);
  {
    testkit::ImageDisk otherDisk(other);
    const Common::Error shrunk = JfsResizeCall(&disk, 0, sectors, &otherDisk, 2048, full).Run();
    ASSERT_TRUE(shrunk.IsOk()) << std::hex << shrunk.GetCode() << " " << shrunk.Head()->FunctionName();
  }
  const fs::path shrunkVolume = dir_ / "shrunk.vol";
  testkit::CopyOut(other, 2048 * 512, full * 512, shrunkVolume);
  const fs::path image = dir_ / "disk.img";
  testkit::MakeSparseFile(image, full * 512 + 16 * kMiB);
  testkit::CopyInto(image, 2048 * 512, shrunkVolume);
  testkit::ImageDisk imageDisk(image);
  JfsResizeCall move(&imageDisk, 2048, full, &imageDisk, 2048 + 8192, full);
  const Common::Error moved = move.Run();
  ASSERT_TRUE(moved.IsOk()) << std::hex << moved.GetCode() << " " << moved.Head()->FunctionName();
  const fs::path result = dir_ / "moved.vol";
  testkit::CopyOut(image, (2048 + 8192) * 512, full * 512, result);
  const std::string fsck = FsckJfs(result);
  EXPECT_EQ(fsck.substr(0, 2), "0\n") << fsck;
  Opened before(shrunkVolume), after(result);
  ASSERT_EQ(Failure([&] { before.processor.ReadControlStructures(0, nullptr); }), "");
  ASSERT_EQ(Failure([&] { after.processor.ReadControlStructures(0, nullptr); }), "");
  EXPECT_EQ(after.processor.RegularFiles(), before.processor.RegularFiles());
  EXPECT_EQ(after.processor.DataBlocks(), before.processor.DataBlocks());
}

// A partition too small for the files: the shrink is refused by the room
// check of the destination's layout before anything is written, the source
// unchanged.
TEST_F(JfsMove, TooLittleRoomRefusesTheShrinkBeforeWriting) {
  const std::pair<const char*, std::uint64_t> cases[] = {{"wide", 17}, {"xattr", 24}};
  for (const auto& [name, mib] : cases) {
    SCOPED_TRACE(name);
    const fs::path volume = Prepared(name);
    const std::string before = testkit::Sha256File(volume);
    const std::uint64_t sectors = fs::file_size(volume) / 512;
    const fs::path other = dir_ / "other.img";
    fs::remove(other);
    testkit::MakeSparseFile(other, 40 * kMiB);
    testkit::ImageDisk disk(volume);
    testkit::ImageDisk otherDisk(other);
    testkit::RecordingDisk recorder(otherDisk);
    const Common::Error result = JfsResizeCall(&disk, 0, sectors, &recorder, 2048, mib * kMiB / 512).Run();
    EXPECT_EQ(result.GetCode(), Msg::Id::ResizerResizeImpossible);
    EXPECT_EQ(result.GetText(), u"Resizing is unavailable.");
    EXPECT_EQ(recorder.BytesWritten(), 0u);
    EXPECT_EQ(testkit::Sha256File(volume), before);
  }
}

// Directory structures the full check does not follow (a tree page's
// sibling link, a root's parent) are remapped in the shrink's counting pass
// too: one that names a free block or no inode refuses the shrink as a
// damaged directory before anything is written.
TEST_F(JfsMove, ABadDirectoryLinkRefusesTheShrinkBeforeWriting) {
  struct Case {
    const char* what;
    bool page;  // a tree page's next link, else the root's parent
  };
  for (const Case c : {Case{"a tree page's next link on a free block", true}, Case{"a root's parent past every inode", false}}) {
    SCOPED_TRACE(c.what);
    const fs::path volume = Prepared("populated");
    const Bitmap used = UsedBlocks(volume);
    std::uint64_t at = 0;  // byte offset of the mended field
    std::uint64_t value = 0;
    {
      Opened o(volume);
      o.processor.ReadControlStructures(0, nullptr);
      o.processor.VisitUsedInodes([&](std::uint32_t number, std::span<const std::uint8_t, 512> bytes) {
        const auto inode = Codec::ViewOver<const J::ConstInodeView>(bytes.data());
        if (at != 0 || (inode.Mode() & 0xF000) != J::Mode::kDirectory) return;
        const std::uint8_t* root = bytes.data() + J::kInodeTreeRootOffset;
        const auto head = Codec::ViewOver<const J::ConstDtreeHeaderView>(root);
        if (!c.page) {
          if (number != 2) return;
          at = inode.Extent().Address() * 4096 + (number % 32) * 512 + J::kInodeTreeRootOffset + 20;
          value = 100000;
          return;
        }
        if (head.Flag() & J::TreeFlag::kLeaf) return;
        const std::size_t slot = root[J::kDtreeRootTableOffset] * std::size_t{32};
        at = Codec::ViewOver<const J::ConstDtreeInteriorEntryView>(root + slot).ChildExtent().Address() * 4096;
        value = used.BitCount() - 1;
        while (used.IsSet(static_cast<std::uint32_t>(value))) --value;
      });
    }
    ASSERT_NE(at, 0u);
    // The next link is the page header's first 8 bytes, the parent the
    // 4 bytes at 20 in the root's header.
    std::vector<std::uint8_t> field(8);
    for (int k = 0; k < 8; ++k) field[k] = static_cast<std::uint8_t>(value >> (8 * k));
    testkit::WriteBytes(volume, at, field.data(), c.page ? 8 : 4);
    const std::uint64_t sectors = fs::file_size(volume) / 512;
    const fs::path other = dir_ / "other.img";
    fs::remove(other);
    testkit::MakeSparseFile(other, 40 * kMiB);
    testkit::ImageDisk disk(volume);
    testkit::ImageDisk otherDisk(other);
    testkit::RecordingDisk recorder(otherDisk);
    bool dataChanged = false;
    EXPECT_EQ(JfsResizeCall(&disk, 0, sectors, &recorder, 2048, 20 * kMiB / 512).Run(&dataChanged).GetCode(),
              Msg::Id::ResizerCorruptDirectory);
    EXPECT_EQ(recorder.BytesWritten(), 0u);
    EXPECT_FALSE(dataChanged);
  }
}

// A crash image moved over itself has its log written home through the
// source before the copy (off the block grid) or the resize (on it), once
// everything is decided. When the drive goes away part way, the operation
// says that data changed exactly when a write had reached the disk, and
// one that fails after the replay was written home says so.
TEST_F(JfsMove, AFailedMoveOverItselfSaysWhetherDataChanged) {
  const fs::path volume = Prepared("crash");
  const std::uint64_t sectors = fs::file_size(volume) / 512;
  const fs::path image = dir_ / "disk.img";
  // The replay's last write: the secondary superblock, marked clean.
  const std::uint64_t replayEnd = 2048 + J::kSecondarySuperblockOffset / 512;
  for (const std::uint64_t shift : {10243, 8192}) {
    // The move's transfers, counted once without a stop.
    std::size_t count = 0;
    {
      fs::remove(image);
      testkit::MakeSparseFile(image, 64 * kMiB);
      testkit::CopyInto(image, 2048 * 512, volume);
      testkit::ImageDisk disk(image);
      JfsResizeCall call(&disk, 2048, sectors, &disk, 2048 + shift, sectors);
      ASSERT_TRUE(call.Read().IsOk());
      const std::size_t before = disk.Image().Transfers().size();
      ASSERT_TRUE(call.Resize().IsOk());
      count = disk.Image().Transfers().size() - before;
    }
    for (const std::uint64_t transfers :
         {std::size_t{0}, std::size_t{1}, std::size_t{5}, count / 4, count / 2, count - 1}) {
      SCOPED_TRACE("moved by " + std::to_string(shift) + " sectors, gone after " + std::to_string(transfers) + " of " +
                   std::to_string(count));
      fs::remove(image);
      testkit::MakeSparseFile(image, 64 * kMiB);
      testkit::CopyInto(image, 2048 * 512, volume);
      testkit::ImageDisk disk(image);
      JfsResizeCall call(&disk, 2048, sectors, &disk, 2048 + shift, sectors);
      ASSERT_TRUE(call.Read().IsOk());
      const std::size_t before = disk.Image().Transfers().size();
      disk.Image().VanishAfter(transfers);
      bool dataChanged = false;
      const Common::Error result = call.Resize(&dataChanged);
      EXPECT_FALSE(result.IsOk());
      const std::vector<testkit::Transfer>& log = disk.Image().Transfers();
      const auto from = log.begin() + static_cast<std::ptrdiff_t>(before);
      const bool wrote =
          std::any_of(from, log.end(), [](const testkit::Transfer& t) { return t.op == Fdisk::kIoWrite && !t.failed; });
      const bool replayed = std::any_of(from, log.end(), [&](const testkit::Transfer& t) {
        return t.op == Fdisk::kIoWrite && !t.failed && t.firstSector == replayEnd;
      });
      EXPECT_EQ(dataChanged, wrote);
      EXPECT_EQ(result.GetCode() == Msg::Id::JfsLogWrittenHome, replayed) << std::hex << result.GetCode();
    }
  }
}

TEST_F(JfsMove, RefusesBeforeWriting) {
  const fs::path volume = Prepared("populated");
  const std::uint64_t sectors = fs::file_size(volume) / 512;
  const fs::path image = dir_ / "disk.img";
  testkit::MakeSparseFile(image, 80 * kMiB);
  testkit::CopyInto(image, 2048 * 512, volume);
  const std::string before = testkit::Sha256File(image);
  struct Case {
    const char* what;
    std::uint64_t to, length;
    std::uint32_t wantedSectorsPerBlock;
  };
  const Case cases[] = {
      {"a shrink over itself off the source's block grid", 2048 + 4097, sectors - 4097, 0},
      {"a partition below the smallest JFS", 100000, 30000, 0},
      {"another block size", 2048 + 4096, sectors, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::ImageDisk disk(image);
    testkit::RecordingDisk recorder(disk);
    JfsResizeCall call(&recorder, 2048, sectors, &recorder, c.to, c.length);
    call.wanted.wantedClusterSectors = c.wantedSectorsPerBlock;
    EXPECT_EQ(call.Run().GetCode(), Msg::Id::ResizerResizeImpossible);
    EXPECT_EQ(recorder.BytesWritten(), 0u);
  }
  EXPECT_EQ(testkit::Sha256File(image), before);
}

}  // namespace
}  // namespace resizer::jfs_move_test
