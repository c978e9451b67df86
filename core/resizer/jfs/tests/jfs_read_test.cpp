// The JFS processor on aggregates that mkfs.jfs made: the superblock and the
// block map read through the resizer's operations and compared with what
// jfs_tune -l and fsck.jfs -n -v report; superblocks edited into the faults a
// damaged or foreign header shows, each with the error detection must give;
// the label written into both superblocks, read back by jfs_tune and judged
// clean by fsck.jfs.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "core/codec/jfs/jfs_codec.h"
#include "core/resizer/generic/kinds.h"
#include "core/resizer/generic/operation.h"
#include "core/resizer/jfs/jfs_processor.h"
#include "core/resizer/jfs/tests/jfs_tool_output.h"
#include "core/resizer/library/errors.h"
#include "testing/fixture_cache.h"
#include "testing/image_disk.h"
#include "testing/ntfs_images.h"
#include "testing/resizer_records.h"
#include "testing/scoped_env.h"
#include "testing/testkit.h"

namespace resizer::jfs_read_test {
namespace {

namespace fs = std::filesystem;
using jfs_tests::Field;
namespace J = Codec::Jfs;
constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kVolumeBytes = 32 * kMiB;

// mkfs.jfs images shared by the tests of this program: a plain one of 32 MiB,
// one of 48 MiB with a label and a 4 MiB log (the log may take a tenth of the
// aggregate at most).
fs::path Fixture(const std::string& name) {
  const fs::path folder = testkit::SharedFixture("mkfs", "1", [](const fs::path& dir) {
    const struct {
      const char* file;
      std::uint64_t bytes;
      std::vector<std::string> options;
    } made[] = {{"plain", kVolumeBytes, {}}, {"labelled", 48 * kMiB, {"-L", "JFSLABEL", "-s", "4"}}};
    for (const auto& [file, bytes, options] : made) {
      const fs::path image = dir / (std::string(file) + ".img");
      testkit::MakeSparseFile(image, bytes);
      std::vector<std::string> argv = {testkit::FindTool("mkfs.jfs"), "-q"};
      argv.insert(argv.end(), options.begin(), options.end());
      argv.push_back(image.string());
      testkit::RunOk(argv);
    }
  });
  return folder / (name + ".img");
}

class JfsRead : public testing::Test {
 protected:
  void SetUp() override { RegisterJFSProcessor(); }

  // Detection and (with `quick`) the quick read of `image`, with the given
  // sector size of the disk and partition length (0: the whole image).
  Common::Error Query(const fs::path& image, PartitionParameters& record, bool quick = false,
                      std::uint32_t sectorSize = 512, std::uint64_t bytes = 0) {
    if (bytes == 0) bytes = fs::file_size(image);
    testkit::ImageDisk disk(image, sectorSize);
    record = testkit::PlaceRecord(&disk, 0, bytes / sectorSize);
    record.candidateKinds = 1u << kFSJFS;
    Common::Error e = quick ? ReadControlStructuresMode1(record) : QueryPartitionInfo(record);
    record.disk = nullptr;
    return e;
  }

  fs::path Copy(const std::string& name) {
    const fs::path to = dir_ / (name + ".img");
    testkit::CopyImage(Fixture(name), to);
    return to;
  }

  testkit::ScopedEnv drives_{"CORVANE_DRIVES", "none"};
  testkit::TempDir dir_;
};

TEST_F(JfsRead, SuperblockAndBlockMapAgreeWithJfsutils) {
  for (const char* name : {"plain", "labelled"}) {
    SCOPED_TRACE(name);
    const fs::path image = Fixture(name);
    const std::string tune = testkit::RunOk({testkit::FindTool("jfs_tune"), "-l", image.string()});
    const std::string check = testkit::Run({testkit::FindTool("fsck.jfs"), "-n", "-v", image.string()}).out;
    PartitionParameters record;
    ASSERT_TRUE(Query(image, record, true).IsOk());
    EXPECT_EQ(record.kind, kFSJFS);
    EXPECT_EQ(record.sectorsPerBlock, 8u);
    // jfs_tune gives the aggregate size in physical blocks (sectors).
    EXPECT_EQ(record.blockCount * 8, Field(tune, "Aggregate size"));
    EXPECT_EQ(record.freeBlocks, Field(check, "Free block count"));
    // fsck.jfs counts the aggregate's own 32 inodes too.
    EXPECT_EQ(record.inodeCount + 32, Field(check, "Inode count"));
    // fsck.jfs counts the fsck area and the log in its block count.
    EXPECT_EQ(record.fsSectors / 8, Field(check, "Block count"));
    EXPECT_EQ(record.counters[9] * 4096, name == std::string("plain") ? 256 * 4096u : 4 * kMiB);
    EXPECT_EQ(record.shortWord, 1u);
    EXPECT_EQ(record.longWord, 512u);
    const std::u16string label(record.label);
    EXPECT_EQ(label, name == std::string("plain") ? u"" : u"JFSLABEL");
  }
}

// A superblock edit and the error detection gives for it.
struct Fault {
  const char* what;
  std::function<void(J::SuperblockView)> edit;
  Common::MessageId code;
  std::uint64_t partitionBytes = kVolumeBytes;
};

TEST_F(JfsRead, DamagedOrForeignSuperblocks) {
  const Fault faults[] = {
      {"version 2 is read", [](auto sb) { sb.SetVersion(2); }, 0},
      {"version 3", [](auto sb) { sb.SetVersion(3); }, Msg::Id::ResizerUnsupportedVersion},
      {"no inline log", [](auto sb) { sb.SetFlags(sb.Flags() & ~J::SuperFlag::kInlineLog); },
       Msg::Id::ResizerUnsupportedVersion},
      {"only the magic", [](auto sb) { std::memset(sb.Bytes().data() + 4, 0, sb.kSize - 4); },
       Msg::Id::ResizerInvalidFormat},
      {"block size 3000", [](auto sb) { sb.SetBlockSize(3000); }, Msg::Id::ResizerInvalidFormat},
      {"block size below the sector", [](auto sb) { sb.SetPhysBlockSize(4096), sb.SetBlockSize(2048); },
       Msg::Id::ResizerInvalidFormat},
      {"allocation group of 0", [](auto sb) { sb.SetAgSize(0); }, Msg::Id::ResizerInvalidFormat},
      {"allocation group 3 x 8192", [](auto sb) { sb.SetAgSize(3 * 8192); }, Msg::Id::ResizerInvalidFormat},
      {"128 allocation groups", [](auto sb) { sb.SetAgSize(61); }, Msg::Id::ResizerInvalidFormat},
      {"fsck area not at the end of the map",
       [](auto sb) { sb.Fsck().Set(sb.Fsck().Length(), sb.Fsck().Address() + 1); }, Msg::Id::ResizerInvalidFormat},
      {"log not after the fsck area",
       [](auto sb) { sb.Log().Set(sb.Log().Length(), sb.Log().Address() - 1); }, Msg::Id::ResizerInvalidFormat},
      {"larger than its partition",
       [](auto sb) {
         sb.SetSize(sb.Size() + 8 * 1024);
         sb.Fsck().Set(sb.Fsck().Length(), sb.Fsck().Address() + 1024);
         sb.Log().Set(sb.Log().Length(), sb.Log().Address() + 1024);
       },
       Msg::Id::ResizerInvalidPartitionSize},
      {"partition shorter than the superblock page", [](auto) {}, Msg::Id::ResizerInvalidFormat, 36 * 1024 - 512},
      // 2^29 + 7884 blocks: the size's high half and the descriptors' high
      // address bytes are read, so the geometry holds and the aggregate is
      // larger than the partition.
      {"2 TiB aggregate",
       [](auto sb) {
         const std::uint64_t n = (std::uint64_t{1} << 29) + sb.Fsck().Address();
         sb.SetSize(n * 8);
         sb.SetAgSize(1u << 23);
         sb.Fsck().Set(sb.Fsck().Length(), n);
         sb.Log().Set(sb.Log().Length(), n + sb.Fsck().Length());
       },
       Msg::Id::ResizerInvalidPartitionSize},
      {"2^32 blocks",
       [](auto sb) {
         const std::uint64_t n = std::uint64_t{1} << 32;
         sb.SetSize(n * 8);
         sb.SetAgSize(1u << 26);
         sb.Fsck().Set(sb.Fsck().Length(), n);
         sb.Log().Set(sb.Log().Length(), n + sb.Fsck().Length());
       },
       Msg::Id::ResizerLimitOf32Bit},
  };
  const fs::path image = Copy("plain");
  const auto original = testkit::ReadBytes(image, J::kSuperblockOffset, J::kSuperblockSize);
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.what);
    auto bytes = original;
    f.edit(J::SuperblockView(std::span<std::uint8_t, J::kSuperblockSize>(bytes.data(), bytes.size())));
    testkit::WriteBytes(image, J::kSuperblockOffset, bytes.data(), bytes.size());
    PartitionParameters record;
    EXPECT_EQ(Query(image, record, false, 512, f.partitionBytes).GetCode(), f.code);
    if (f.code != Msg::Id::ResizerInvalidFormat) {
      EXPECT_EQ(record.kind, kFSJFS);
    }
  }
}

// The same aggregate seen through a disk of 4096-byte sectors: a sound JFS
// made for 512-byte sectors.
TEST_F(JfsRead, OtherSectorSizeIsAMismatch) {
  PartitionParameters record;
  EXPECT_EQ(Query(Fixture("plain"), record, false, 4096).GetCode(), Msg::Id::ResizerSectorSizeMismatch);
}

TEST_F(JfsRead, DmapFreeCountMustMatchItsMap) {
  const fs::path image = Copy("plain");
  // The first dmap is page 4 of the block-map file.
  const std::uint64_t dmap = J::kBlockMapOffset + 4 * J::kPageSize;
  auto bytes = testkit::ReadBytes(image, dmap, J::kPageSize);
  const J::DmapView view(std::span<std::uint8_t, J::kPageSize>(bytes.data(), bytes.size()));
  view.SetFreeCount(view.FreeCount() - 1);
  testkit::WriteBytes(image, dmap, bytes.data(), bytes.size());
  PartitionParameters record;
  EXPECT_EQ(Query(image, record, true).GetCode(), Msg::Id::ResizerCorruptBlockBitmap);
}

// One dmap converted: block 32k + j is bit 31 - j of word k, and only the
// blocks below the limit reach the bitmap.
TEST(JfsDmap, ConvertsBitOrderUpToTheLimit) {
  std::vector<std::uint8_t> page(J::kPageSize, 0);
  const J::DmapView dmap(std::span<std::uint8_t, J::kPageSize>(page.data(), page.size()));
  dmap.SetStart(8192);
  dmap.SetBlockCount(40);
  dmap.SetWorking(0, 0x80000001u);  // blocks 8192 and 8223
  dmap.SetWorking(1, 0xC0000000u);  // blocks 8224 and 8225
  JFSProcessor processor;
  Bitmap bitmap;
  bitmap.Create(8192 + 64);
  processor.DMapToBitmap(bitmap, 8192 + 33, std::span<const std::uint8_t, 4096>(page.data(), page.size()));
  EXPECT_EQ(bitmap.CountUsed(0, bitmap.BitCount()), 3u);
  EXPECT_TRUE(bitmap.IsSet(8192));
  EXPECT_TRUE(bitmap.IsSet(8223));
  EXPECT_TRUE(bitmap.IsSet(8224));
  EXPECT_FALSE(bitmap.IsSet(8225));  // at the limit
}

TEST_F(JfsRead, LabelGoesIntoBothSuperblocks) {
  const fs::path image = Copy("plain");
  testkit::ImageDisk disk(image);
  PartitionParameters record = testkit::PlaceRecord(&disk, 0, kVolumeBytes / 512);
  record.candidateKinds = 1u << kFSJFS;
  TargetParameters target;
  target.kind = kFSJFS;
  target.setLabel = 1;
  std::memcpy(target.label, u"ABCDEFGHIJKLMNOP", 32);
  bool changed = false;
  ASSERT_TRUE(SetVolumeLabel(record, target, &changed).IsOk());
  for (std::uint64_t at : {J::kSuperblockOffset, J::kSecondarySuperblockOffset}) {
    const auto sb = testkit::ReadBytes(image, at, J::kSuperblockSize);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&sb[101]), 11), "ABCDEFGHIJK");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&sb[152]), 16), "ABCDEFGHIJKLMNOP");
  }
  // jfs_tune shows the 11-byte copy, blkid the 16-byte one.
  EXPECT_NE(testkit::RunOk({testkit::FindTool("jfs_tune"), "-l", image.string()}).find("'ABCDEFGHIJK'"),
            std::string::npos);
  EXPECT_EQ(testkit::ProbeBlkid(image).at("LABEL"), "ABCDEFGHIJKLMNOP");
  EXPECT_EQ(testkit::Run({testkit::FindTool("fsck.jfs"), "-n", image.string()}).exitCode, 0);
}

}  // namespace
}  // namespace resizer::jfs_read_test
