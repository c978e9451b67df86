// Resizes of guest-made JFS aggregates into a partition of another size, over
// themselves on one image and onto another image: shrunk and grown in place,
// moved right while shrinking (the donor's case: its end stays), moved left
// while growing. Judged by fsck.jfs -n and our full check, by the recording
// disk (no source block the resize still reads is written before it was
// read), and by the resize's own count of the sectors it writes, which it
// checks at its end.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/codec/jfs/jfs_codec.h"
#include "core/resizer/jfs/jfs_processor.h"
#include "core/resizer/jfs/tests/jfs_guest_images.h"
#include "core/resizer/library/errors.h"
#include "testing/image_disk.h"
#include "testing/images.h"
#include "testing/recording_disk.h"
#include "testing/scoped_env.h"
#include "testing/testkit.h"

namespace resizer::jfs_resize_test {
namespace {

namespace fs = std::filesystem;
using jfs_tests::Failure;
using jfs_tests::FsckJfs;
using jfs_tests::GuestImage;
using jfs_tests::JfsResizeCall;
using jfs_tests::Opened;
constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kMiBSectors = kMiB / 512;
constexpr std::uint64_t kNone = ~std::uint64_t{0};

// A recording disk that starts to watch the source's needed sectors when the
// resize has decided: it reads everything once to decide, then reads the
// partition's first 32 KiB (a boot loader it carries over) just before its
// first write, and from there on whatever it reads again must still be
// there. A source left mounted first has its log written home through the
// source; then watching starts at that read after the replay's last write
// (the secondary superblock).
class WatchOnceDecided : public testkit::RecordingDisk {
 public:
  WatchOnceDecided(Fdisk::SimpleDisk& inner, std::uint64_t start,
                   std::vector<std::pair<std::uint64_t, std::uint64_t>> needed, std::uint64_t replayEndsAt)
      : RecordingDisk(inner), start_(start), needed_(std::move(needed)), replayEndsAt_(replayEndsAt) {}

  Common::Error IoOp(std::uint32_t op, std::uint64_t firstSector, void* buffer, std::uint64_t count) override {
    Common::Error result = RecordingDisk::IoOp(op, firstSector, buffer, count);
    if (armed_) return result;
    if (op == Fdisk::kIoWrite && firstSector <= replayEndsAt_ && replayEndsAt_ < firstSector + count)
      replayEndsAt_ = kNone;
    if (op == Fdisk::kIoRead && replayEndsAt_ == kNone && firstSector == start_ && count == 0x8000 / 512) {
      armed_ = true;
      for (const auto& [first, sectors] : needed_) MarkNeeded(first, sectors);
    }
    return result;
  }
  bool Armed() const { return armed_; }

 private:
  std::uint64_t start_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> needed_;
  std::uint64_t replayEndsAt_;
  bool armed_ = false;
};

class JfsResize : public testing::Test {
 protected:
  void SetUp() override { RegisterJFSProcessor(); }

  // A copy of a guest image with random bytes in its first 32 KiB, where a
  // boot loader may live.
  fs::path Prepared(const std::string& name) { return jfs_tests::PreparedGuestImage(dir_.path(), name, 11); }

  testkit::TempDir dir_;
  testkit::ScopedEnv drives_{"CORVANE_DRIVES", "none"};
};

// The source blocks a resize reads after it has decided, as sector ranges at
// `at`: the used blocks of the data area (the inode-map pages it keeps in
// memory left out) and the first inode extent.
std::vector<std::pair<std::uint64_t, std::uint64_t>> NeededSectors(const fs::path& volume, std::uint64_t at) {
  Opened o(volume);
  o.processor.ReadControlStructures(0, nullptr);
  Bitmap used;
  o.processor.GetBitmap(used);
  const JFSProcessor& p = o.processor;
  for (const std::uint32_t page : p.InodeMapPages()) used.Set(page, false);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  const std::uint64_t perBlock = p.BlockSize() / 512;
  out.emplace_back(at + std::uint64_t{p.FixedAreaEnd()} * perBlock, Codec::Jfs::kInodeExtentBytes / 512);
  for (std::uint32_t b = p.MetadataAreaEnd(); b < p.BlockCount(); ++b)
    if (used.IsSet(b)) out.emplace_back(at + b * perBlock, perBlock);
  return out;
}

// The inode map's tree in the fileset inode of one aggregate inode table
// (primary at 0xB000, secondary ending at the fixed area's end): the root's
// flag and its first entry's block.
std::pair<std::uint8_t, std::uint64_t> InodeMapRoot(const fs::path& image, std::uint64_t table) {
  namespace J = Codec::Jfs;
  const std::vector<std::uint8_t> inode =
      testkit::ReadBytes(image, table + J::kFilesetInodeMapInode * J::kInodeSize, J::kInodeSize);
  const auto view = Codec::ViewOver<const J::ConstInodeView>(inode.data());
  const auto entry = Codec::ViewOver<const J::ConstXadView>(inode.data() + J::kInodeTreeRootOffset +
                                                             J::kXtreeFirstEntry * J::kXtreeEntrySize);
  return {view.TreeHeader().Flag(), entry.Extent().Address()};
}

TEST_F(JfsResize, OverItselfAndOntoAnotherImage) {
  struct Operation {
    const char* what;
    std::int64_t move;  // MiB the start moves by
    std::int64_t grow;  // MiB the partition grows by
    bool otherImage;
  };
  // Growing by 1 GiB gives the new aggregate 32 more block-map pages, so its
  // fixed area and first inode extent cover what were the source's inode
  // extents (the crash image's first extent written early overwrites
  // inodes not yet copied); the large shrink of the wide image drops two,
  // so the new data area begins on the source's inode-map pages.
  const Operation operations[] = {
      {"shrink in place", 0, -8, false},
      {"grow in place", 0, 1024, false},
      {"move right and shrink, the end kept", 5, -5, false},
      {"move left and grow, the end kept", -6, 6, false},
      {"move left and shrink", -3, -4, false},
      {"move right and grow", 3, 12, false},
      {"grow onto another image", 0, 8, true},
  };
  const Operation wide[] = {
      {"shrink in place past two block-map pages", 0, -50, false},
      {"move right and shrink, the end kept", 40, -40, false},
  };
  struct Row {
    const char* image;
    std::span<const Operation> operations;
  };
  const Row rows[] = {{"populated", operations}, {"crash", operations}, {"bigdir", operations}, {"wide", wide}};
  const std::uint64_t from = 16 * kMiBSectors + 2048;
  for (const Row& row : rows) {
    const std::string name = row.image;
    const fs::path volume = Prepared(name);
    const std::uint64_t sectors = fs::file_size(volume) / 512;
    const bool crash = name == "crash";
    std::uint32_t sourceBlocks = 0;
    {
      Opened o(volume);
      sourceBlocks = static_cast<std::uint32_t>(o.processor.BlockCount());
    }
    for (const Operation& op : row.operations) {
      SCOPED_TRACE(name + ": " + op.what);
      const fs::path image = dir_ / "disk.img", other = dir_ / "other.img";
      fs::remove(image);
      fs::remove(other);
      testkit::MakeSparseFile(image, 1100 * kMiB);
      testkit::MakeSparseFile(other, 64 * kMiB);
      testkit::CopyInto(image, from * 512, volume);
      const std::uint64_t to = op.otherImage ? 2048 : from + op.move * kMiBSectors;
      const std::uint64_t length = sectors + op.grow * kMiBSectors;
      testkit::ImageDisk disk(image), otherDisk(other);
      WatchOnceDecided recorder(disk, from, NeededSectors(volume, from), crash ? from + 0xF000 / 512 : kNone);
      JfsResizeCall call(&recorder, from, sectors,
                         op.otherImage ? static_cast<Fdisk::SimpleDisk*>(&otherDisk) : &recorder, to, length);
      const Common::Error result = call.Run();
      ASSERT_TRUE(result.IsOk()) << std::hex << result.GetCode() << " " << result.Head()->FunctionName() << ":"
                                 << std::dec << result.Head()->line;
      if (!op.otherImage) EXPECT_TRUE(recorder.Armed());
      for (const testkit::Transfer& v : recorder.Violations())
        ADD_FAILURE() << "sectors " << v.firstSector << "+" << v.count << " written before they were read";

      const fs::path result_image = dir_ / "resized.img";
      fs::remove(result_image);
      testkit::CopyOut(op.otherImage ? other : image, to * 512, length * 512, result_image);
      const std::string fsck = FsckJfs(result_image);
      EXPECT_EQ(fsck.substr(0, 2), "0\n") << fsck;
      EXPECT_EQ(fsck.find("dirty"), std::string::npos) << fsck;
      Opened again(result_image);
      EXPECT_EQ(Failure([&] { again.processor.ReadControlStructures(0, nullptr); }), "");
      if (op.grow > 0)
        EXPECT_GT(again.processor.BlockCount(), sourceBlocks);
      else
        EXPECT_LT(again.processor.BlockCount(), sourceBlocks);
      EXPECT_EQ(again.processor.RegularFiles(), call.source.counters[1]);
      // Past 17 inode-map pages the inode map's tree no longer fits its
      // root: each aggregate inode table's copy gets a leaf page of its own.
      // Growing by 1 GiB gives the populated and large-directory images more
      // allocation groups than inode extents, one extent and so one IAG
      // each.
      namespace J = Codec::Jfs;
      const std::size_t mapPages = again.processor.InodeMapPages().size();
      const auto primary = InodeMapRoot(result_image, J::kAggregateInodeTableOffset);
      const auto secondary =
          InodeMapRoot(result_image, std::uint64_t{again.processor.FixedAreaEnd()} * 4096 - 0x4000);
      if (op.grow == 1024 && !crash) EXPECT_GT(mapPages, 18u);
      EXPECT_EQ((primary.first & J::TreeFlag::kLeaf) != 0, mapPages <= 17);
      EXPECT_EQ((secondary.first & J::TreeFlag::kLeaf) != 0, mapPages <= 17);
      if (mapPages > 17) EXPECT_NE(primary.second, secondary.second);
      // The loader planted in the first 32 KiB came along.
      EXPECT_EQ(testkit::ReadBytes(result_image, 0, 0x8000), testkit::ReadBytes(volume, 0, 0x8000));
    }
  }
}

// Refusals over itself leave the disk as it was: too little room (the
// destination layout's room check), and a new start off the source's block
// grid, also
// for a source left mounted, whose log is written home only once every
// decision is made.
TEST_F(JfsResize, RefusalsOverItselfChangeNothing) {
  struct Case {
    const char* image;
    std::uint64_t move, length;  // sectors
    Common::MessageId code;
    const char16_t* text;
  };
  const Case cases[] = {
      {"wide", kMiBSectors, 16 * kMiBSectors, Msg::Id::ResizerResizeImpossible, u"Resizing is unavailable."},
      {"crash", kMiBSectors + 1, 24 * kMiBSectors, Msg::Id::ResizerResizeImpossible, u"Resizing is unavailable."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    const fs::path volume = Prepared(c.image);
    const std::uint64_t sectors = fs::file_size(volume) / 512;
    const fs::path image = dir_ / "disk.img";
    fs::remove(image);
    testkit::MakeSparseFile(image, 96 * kMiB);
    testkit::CopyInto(image, 2048 * 512, volume);
    const std::string before = testkit::Sha256File(image);
    testkit::ImageDisk disk(image);
    testkit::RecordingDisk recorder(disk);
    bool dataChanged = true;
    const Common::Error result =
        JfsResizeCall(&recorder, 2048, sectors, &recorder, 2048 + c.move, c.length).Run(&dataChanged);
    EXPECT_EQ(result.GetCode(), c.code);
    EXPECT_EQ(result.GetText(), c.text);
    EXPECT_FALSE(dataChanged);
    EXPECT_EQ(recorder.BytesWritten(), 0u);
    EXPECT_EQ(testkit::Sha256File(image), before);
  }
}

// The limits the façade asks for while it plans: the source is known by its
// information record alone (no drive), the destination is a size. The
// smallest size holds what the source brings along, a larger region is
// filled, one too small is refused as a resize that cannot be made; and a
// resize onto another image at the size the plan would take (a tenth above
// the smallest) succeeds and checks clean. (The image with attribute
// extents is left out: its shrinks split them and are refused, see
// JfsMove.AShrinkThatWouldSplitAnAttributeExtentIsRefusedBeforeWriting.)
TEST_F(JfsResize, LimitsFromTheInformationRecordAlone) {
  for (const char* name : {"populated", "wide", "bigdir", "crash"}) {
    SCOPED_TRACE(name);
    const fs::path volume = Prepared(name);
    const std::uint64_t sectors = fs::file_size(volume) / 512;
    testkit::ImageDisk disk(volume);
    PartitionParameters source = testkit::PlaceRecord(&disk, 0, sectors);
    source.candidateKinds = 1u << kFSJFS;
    ASSERT_TRUE(ReadControlStructures(source).IsOk());
    const std::uint64_t used = (source.blockCount - source.freeBlocks) * source.sectorsPerBlock;
    TargetParameters target;
    target.kind = kFSJFS;
    auto limit = [&](std::uint64_t length, bool minimal, PartitionParameters& out) {
      out = testkit::PlaceRecord(&disk, 4096, length);
      target.minimalSize = minimal ? 1 : 0;
      return CalculateCopyParameters(out, source, target);
    };
    PartitionParameters smallest, largest, same, tooSmall;
    const Common::Error least = limit(sectors, true, smallest);
    ASSERT_TRUE(least.IsOk()) << std::hex << least.GetCode() << " " << least.Head()->FunctionName();
    EXPECT_LT(smallest.fsSectors, sectors);
    EXPECT_GT(smallest.fsSectors, used);
    ASSERT_TRUE(limit(sectors + 40 * kMiBSectors, false, largest).IsOk());
    EXPECT_EQ(largest.fsSectors, sectors + 40 * kMiBSectors);
    ASSERT_TRUE(limit(sectors, false, same).IsOk());
    EXPECT_EQ(same.fsSectors, sectors);
    EXPECT_EQ(limit(used, false, tooSmall).GetCode(), Msg::Id::ResizerResizeImpossible);

    const std::uint64_t planned = smallest.fsSectors + smallest.fsSectors / 10;
    const fs::path other = dir_ / "other.img";
    fs::remove(other);
    testkit::MakeSparseFile(other, planned * 512 + kMiB);
    testkit::ImageDisk otherDisk(other);
    const Common::Error resized = JfsResizeCall(&disk, 0, sectors, &otherDisk, 2048, planned).Run();
    ASSERT_TRUE(resized.IsOk()) << std::hex << resized.GetCode() << " " << resized.Head()->FunctionName();
    const fs::path result = dir_ / "resized.img";
    fs::remove(result);
    testkit::CopyOut(other, 2048 * 512, planned * 512, result);
    const std::string fsck = FsckJfs(result);
    EXPECT_EQ(fsck.substr(0, 2), "0\n") << fsck;
  }
}

}  // namespace
}  // namespace resizer::jfs_resize_test
