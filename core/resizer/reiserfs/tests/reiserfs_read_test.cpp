// The ReiserFS processor's detection, superblock, bitmap and label on volumes
// that mkreiserfs and the Linux guest made, compared with what debugreiserfs
// and reiserfsck say of them; superblocks edited into the faults a damaged or
// foreign header shows, each with the error detection must give.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "core/codec/reiserfs/reiserfs_codec.h"
#include "core/resizer/generic/kinds.h"
#include "core/resizer/generic/operation.h"
#include "core/resizer/library/errors.h"
#include "core/resizer/reiserfs/tests/reiserfs_test_images.h"
#include "testing/resizer_records.h"
#include "testing/scoped_env.h"

namespace resizer::reiserfs_read_test {
namespace {

namespace fs = std::filesystem;
namespace R = Codec::Reiserfs;
using namespace reiserfs_tests;

// GoogleTest builds a new fixture object for each test, so the environment setting and the
// temporary directory last for one test and no edited image carries over to the next.
class ReiserfsRead : public testing::Test {
 protected:
  // The query functions take a record and no processor, so the ReiserFS one has to be registered
  // before the first query.
  void SetUp() override { RegisterReiserFSProcessor(); }

  // Detection and (with `quick`) the bitmap read of `image` as a partition of
  // `bytes` bytes (0: the whole image).
  Common::Error Query(const fs::path& image, PartitionParameters& record, bool quick = false, std::uint64_t bytes = 0) {
    // The partition may be given smaller than the image file. That is how a volume that overruns
    // its partition is staged without cutting the file.
    if (bytes == 0) bytes = fs::file_size(image);
    testkit::ImageDisk disk(image);
    record = testkit::PlaceRecord(&disk, 0, bytes / 512);
    // The candidates are a bit mask indexed by kind. With the ReiserFS bit alone set, an error in
    // the record's query is the verdict on this one file system.
    record.candidateKinds = 1u << kFSReiserFS;
    Common::Error e = quick ? ReadControlStructuresMode1(record) : QueryPartitionInfo(record);
    // The disk is a local object that ends with this call while the record belongs to the caller,
    // so the pointer is cleared rather than left dangling. A caller that needs the disk afterwards
    // must place its own record, as the label test does.
    record.disk = nullptr;
    return e;
  }

  // Tests that write to an image do so on a copy, which leaves `from` as it was. The same name
  // gives the same path, so a loop that reuses a name starts each round from fresh contents.
  fs::path Copy(const fs::path& from, const std::string& name) {
    const fs::path to = dir_ / (name + ".img");
    testkit::CopyImage(from, to);
    return to;
  }

  testkit::ScopedEnv drives_{"CORVANE_DRIVES", "none"};
  testkit::TempDir dir_;
};

TEST_F(ReiserfsRead, SuperblockAndFreeCountAgreeWithDebugreiserfs) {
  const struct {
    fs::path image;
    bool format35;
    std::u16string label;
  } cases[] = {{MkfsImage("v36"), false, u"RLABEL"}, {MkfsImage("v35"), true, u""}, {GuestImage("populated"), false, u""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image.string());
    PartitionParameters record;
    ASSERT_TRUE(Query(c.image, record, true).IsOk());
    EXPECT_EQ(record.kind, kFSReiserFS);
    // 8 sectors of 512 bytes make the 4096-byte block.
    EXPECT_EQ(record.sectorsPerBlock, 8u);
    EXPECT_EQ(record.blockCount, DebugField(c.image, "Count of blocks on the device"));
    EXPECT_EQ(record.freeBlocks, DebugField(c.image, kFreeLabel));
    EXPECT_EQ(record.featureWord, c.format35 ? 512u : 0u);
    EXPECT_EQ(record.fsWord, 8192u);  // the journal without its header block
    EXPECT_EQ(std::u16string(record.label), c.label);
  }
  PartitionParameters record;
  ASSERT_TRUE(Query(MkfsImage("v36"), record).IsOk());
  const std::uint8_t uuid[16] = {0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78,
                                 0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0};
  // The identifier is compared as raw bytes in their stored order, and it has to be there after
  // detection alone, as this query leaves out the bitmap read.
  EXPECT_EQ(std::memcmp(record.volumeId, uuid, 16), 0);
}

// The used-block bitmap: every block the tree uses must be marked, and the
// fixed metadata (boot area, superblock, bitmap, journal) too.
TEST_F(ReiserfsRead, BitmapHoldsFixedMetadataAndTheTree) {
  Opened v(GuestImage("populated"));
  Bitmap used;
  v.processor.GetBitmap(used);
  ASSERT_EQ(used.BitCount(), v.processor.BlockCount());
  // 16 blocks of boot area (64 KiB), the superblock and one bitmap block, 8192 journal blocks and
  // the journal's header: data starts at block 8211.
  EXPECT_EQ(v.processor.FirstDataBlock(), 16u + 2 + 8192 + 1);
  // The count equals the length of the range, so not one block below the data area may be clear.
  EXPECT_EQ(used.CountUsed(0, v.processor.FirstDataBlock()), v.processor.FirstDataBlock());
  EXPECT_TRUE(used.IsSet(v.processor.RootBlock()));
  // The clear bits of the whole volume must add up to the processor's free count.
  EXPECT_EQ(used.BitCount() - used.CountUsed(0, used.BitCount()), v.processor.FreeBlocks());
  // The movable blocks alone, past the journal.
  EXPECT_FALSE(v.processor.UsedBlocks().IsSet(0));
  // This map differs from the one read above: block 0 is set there and clear here, while the root
  // is set in both.
  EXPECT_TRUE(v.processor.UsedBlocks().IsSet(v.processor.RootBlock()));
  EXPECT_GT(v.processor.UsedEnd(), v.processor.RootBlock());
}

// A superblock edit and the error detection gives for it.
struct Fault {
  const char* what;
  std::function<void(const fs::path&)> edit;
  // 0 means that detection must accept the volume.
  Common::MessageId code;
  // Rows that leave this out get a partition of the full volume size.
  std::uint64_t partitionBytes = kVolumeBytes;
};

// The view works on the buffer, so changes made through it reach the image only with the write at
// the end. Fields the edit leaves alone go back as they were read.
void EditSuperblock(const fs::path& image, const std::function<void(R::SuperblockView)>& edit) {
  std::vector<std::uint8_t> bytes = testkit::ReadBytes(image, R::kSuperblockOffset, R::kSuperblockSize36);
  edit(Codec::ViewOver<R::SuperblockView>(bytes.data()));
  testkit::WriteBytes(image, R::kSuperblockOffset, bytes.data(), bytes.size());
}

// Random bytes over the first MiB with `magic` at `offset`.
void Noise(const fs::path& image, std::uint64_t offset, std::string_view magic) {
  // The noise covers both places a superblock can stand, 8 KiB and 64 KiB. The magic is written
  // second, or the noise would erase it; no terminator is written, so the byte after it stays
  // random.
  const std::vector<std::uint8_t> noise = testkit::NoiseBytes(kMiB, 95);
  testkit::WriteBytes(image, 0, noise.data(), noise.size());
  testkit::WriteBytes(image, offset, magic.data(), magic.size());
}

TEST_F(ReiserfsRead, DamagedOrForeignSuperblocks) {
  // Turns a superblock edit into an edit of an image path. `f` is captured by value because the
  // returned function outlives this call.
  const auto sb = [](std::function<void(R::SuperblockView)> f) {
    return [f](const fs::path& image) { EditSuperblock(image, f); };
  };
  // Each row changes a sound 3.6 volume of 10240 blocks, and the first row shows that it passes
  // unchanged. The values are picked against that geometry: the journal starts at 18, so 19 is
  // wrong and root 100 lies inside it; 20000 journal blocks exceed the volume; one 4096-byte
  // bitmap block covers 32768 blocks, so a count of 2 is wrong.
  const Fault faults[] = {
      {"sound 3.6", [](const fs::path&) {}, 0},
      {"3.6 of version 1", sb([](auto s) { s.SetVersion(1); }), Msg::Id::ResizerUnsupportedVersion},
      {"3.6 of version 0", sb([](auto s) { s.SetVersion(0); }), 0},
      {"relocated journal magic", sb([](auto s) { std::memcpy(s.Magic().data(), "ReIsEr3Fs", 9); }),
       Msg::Id::ResizerUnsupportedVersion},
      {"3.5 magic with a version", sb([](auto s) {
         // Nine bytes are copied so that the zero after the eight letters replaces the last letter
         // of the longer 3.6 magic.
         std::memcpy(s.Magic().data(), "ReIsErFs\0", 9);
         s.SetVersion(2);
       }),
       Msg::Id::ResizerInvalidFormat},
      {"block size 3000", sb([](auto s) { s.SetBlockSize(3000); }), Msg::Id::ResizerInvalidFormat},
      {"journal elsewhere", sb([](auto s) { s.SetJournalFirstBlock(19); }), Msg::Id::ResizerInvalidFormat},
      {"journal past the volume", sb([](auto s) { s.SetJournalSize(20000); }), Msg::Id::ResizerInvalidFormat},
      {"wrong bitmap count", sb([](auto s) { s.SetBitmapCount(2); }), Msg::Id::ResizerInvalidFormat},
      {"root inside the journal", sb([](auto s) { s.SetRootBlock(100); }), Msg::Id::ResizerInvalidFormat},
      {"free count too large", sb([](auto s) { s.SetFreeBlocks(s.BlockCount()); }), Msg::Id::ResizerInvalidFormat},
      {"object-id map too large", sb([](auto s) { s.SetObjectIdMaxSize(2000); }), Msg::Id::ResizerInvalidFormat},
      {"volume larger than the partition", [](const fs::path&) {}, Msg::Id::ResizerInvalidPartitionSize,
       kVolumeBytes - kMiB},
      {"no magic anywhere", sb([](auto s) { std::memset(s.Magic().data(), 'x', 10); }), Msg::Id::ResizerInvalidFormat},
      // Eight bytes that any file can hold are no file system.
      {"ReIsEr3Fs among random bytes at 64 KiB",
       [](const fs::path& image) { Noise(image, R::kSuperblockOffset + 52, "ReIsEr3Fs"); }, Msg::Id::ResizerInvalidFormat},
      {"ReIsErFs among random bytes at 8 KiB",
       [](const fs::path& image) { Noise(image, R::kOldSuperblockOffset + 52, "ReIsErFs"); }, Msg::Id::ResizerInvalidFormat},
      {"ReIsErFs at 8 KiB + 20 among random bytes",
       [](const fs::path& image) { Noise(image, R::kOldSuperblockOffset + 20, "ReIsErFs"); }, Msg::Id::ResizerInvalidFormat},
      // The early layout with a plausible superblock at 8 KiB is recognised
      // and refused.
      {"early layout at 8 KiB",
       [](const fs::path& image) {
         std::vector<std::uint8_t> bytes = testkit::ReadBytes(image, R::kSuperblockOffset, R::kSuperblockSize35);
         // The literal is ten bytes with its implicit terminator, so nothing of the 3.6 magic
         // remains in the field.
         std::memcpy(bytes.data() + 52, "ReIsErFs\0", 10);
         testkit::WriteBytes(image, R::kOldSuperblockOffset, bytes.data(), bytes.size());
         // The magic at 64 KiB has to go, or the volume would still be found there as a sound 3.6
         // one.
         EditSuperblock(image, [](auto s) { std::memset(s.Magic().data(), 0, 10); });
       },
       Msg::Id::ResizerUnsupportedVersion},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.what);
    const fs::path image = Copy(MkfsImage("v36"), "fault");
    f.edit(image);
    PartitionParameters record;
    // Detection alone must give the error, without the bitmap being read.
    EXPECT_EQ(Query(image, record, false, f.partitionBytes).GetCode(), f.code);
  }
  PartitionParameters record;
  EXPECT_EQ(Query(MkfsImage("small-journal"), record).GetCode(), Msg::Id::ResizerUnsupportedVersion);
  // An unedited 3.5 volume passes, so the row with the 3.5 magic above fails for its version and
  // not for the magic.
  EXPECT_EQ(Query(MkfsImage("v35"), record).GetCode(), 0u);
}

// A bitmap that does not mark the fixed metadata or the root is refused.
TEST_F(ReiserfsRead, CorruptBitmapsAreRefused) {
  // One block of each kind: boot area, superblock, journal (blocks 18 to 8209) and the root at
  // 8211.
  for (const std::uint64_t bit : {std::uint64_t{0}, std::uint64_t{16}, std::uint64_t{5000}, std::uint64_t{8211}}) {
    SCOPED_TRACE(bit);
    const fs::path image = Copy(MkfsImage("v36"), "bitmap");
    Opened v(image);
    // The bitmap block follows the superblock. For bit 8211 the byte is 17 * 4096 + 1026 = 70658,
    // and the mask below clears its bit 3.
    const std::uint64_t at = std::uint64_t{v.processor.SuperblockBlock() + 1} * 4096 + bit / 8;
    std::uint8_t byte = testkit::ReadBytes(image, at, 1)[0];
    byte = static_cast<std::uint8_t>(byte & ~(1u << (bit % 8)));
    testkit::WriteBytes(image, at, &byte, 1);
    PartitionParameters record;
    // The bitmap is read only in the quick mode, so a plain query would not serve here.
    EXPECT_EQ(Query(image, record, true).GetCode(), Msg::Id::ResizerCorruptBlockBitmap);
  }
}

TEST_F(ReiserfsRead, LabelIsWrittenForReiserfsTools) {
  const fs::path image = Copy(MkfsImage("v36"), "label");
  // Declared before the record that points to it and alive until the label is written.
  testkit::ImageDisk disk(image);
  PartitionParameters record = testkit::PlaceRecord(&disk, 0, kVolumeBytes / 512);
  record.candidateKinds = 1u << kFSReiserFS;
  TargetParameters target;
  target.setLabel = 1;
  // Twelve characters and the terminator at two bytes each make 26.
  std::memcpy(target.label, u"Backups 2026", 26);
  ASSERT_TRUE(SetVolumeLabel(record, target, nullptr).IsOk());
  EXPECT_EQ(DebugText(image, "LABEL:"), "Backups 2026");
  EXPECT_EQ(Check(image).exitCode, 0);

  // Format 3.5 has no label: the request fails and nothing is written.
  const fs::path old = Copy(MkfsImage("v35"), "label35");
  const std::string before = testkit::Sha256File(old);
  testkit::ImageDisk disk35(old);
  PartitionParameters record35 = testkit::PlaceRecord(&disk35, 0, kVolumeBytes / 512);
  record35.candidateKinds = 1u << kFSReiserFS;
  EXPECT_EQ(SetVolumeLabel(record35, target, nullptr).GetCode(), Msg::Id::ResizerCannotSetLabel);
  // The hash covers the whole image, so even a partial write before the refusal would show.
  EXPECT_EQ(testkit::Sha256File(old), before);
}

}  // namespace
}  // namespace resizer::reiserfs_read_test
