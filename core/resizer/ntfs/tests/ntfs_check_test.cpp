// The metadata check on damaged copies of a volume that mkntfs made and
// wimapply filled: each fault stops the read with its own error, and nothing is
// ever written. Clusters marked used that no file owns are dropped with a flag.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "core/codec/ntfs/ntfs_codec.h"
#include "core/resizer/ntfs/tests/ntfs_volume.h"
#include "testing/ntfs_images.h"
#include "testing/fixture_cache.h"

namespace resizer::ntfs_test {
namespace {

namespace fs = std::filesystem;
namespace ntfs = Codec::Ntfs;
constexpr std::uint64_t kMiB = 1024 * 1024;

// The fixture every case damages a copy of: folders with files of some KiB
// (non-resident data) and a folder with enough entries for an index of more
// than one level.
class NtfsCheck : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testkit::TempDir;
    base_ = *dir_ / "base.img";
    testkit::MakeNtfsVolume(base_, 32 * kMiB, {512, 4096, "CHECK"});
    testkit::NtfsTreeShape shape;
    shape.folders = 2;
    shape.filesPerFolder = 3;
    shape.bigFolderEntries = 300;
    shape.maxFileBytes = 30000;
    testkit::WriteNtfsTree(*dir_ / "tree", shape);
    testkit::ApplyTreeToNtfs(base_, *dir_ / "tree", dir_->path());
    for (const auto& e : testkit::ListNtfsTree(base_)) records_[e.path] = e.record;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  fs::path Copy(const std::string& name) {
    const fs::path copy = scratch_ / (name + ".img");
    testkit::CopyImage(base_, copy);
    return copy;
  }
  static std::uint64_t Record(const std::string& path) { return records_.at(path); }

  // Reads the copy in full (0x800C) and returns the error; nothing may have
  // been written.
  Common::Error ReadAll(const fs::path& volume, PartitionParameters* out = nullptr) {
    Volume v(volume);
    Common::Error error = ReadControlStructures(v.record);
    EXPECT_EQ(v.Writes(), 0u);
    if (out) *out = v.record;
    return error;
  }

  // Changes `bits` bits of a bitmap stream (given by its runs) at bit `bit`.
  static void FlipStreamBit(const fs::path& volume, const std::vector<testkit::NtfsRun>& runs, std::uint64_t bit,
                            bool value) {
    const std::uint64_t cluster = testkit::NtfsClusterBytes(volume);
    std::uint64_t byte = bit / 8;
    for (const auto& run : runs) {
      if (byte < run.length * cluster) {
        const std::uint64_t at = run.lcn * cluster + byte;
        std::uint8_t b = testkit::ReadBytes(volume, at, 1)[0];
        b = value ? (b | (1u << (bit % 8))) : (b & ~(1u << (bit % 8)));
        testkit::WriteBytes(volume, at, &b, 1);
        return;
      }
      byte -= run.length * cluster;
    }
    FAIL() << "bit beyond the stream";
  }

  static inline testkit::TempDir* dir_ = nullptr;
  static inline fs::path base_;
  static inline std::map<std::string, std::uint64_t> records_;
  testkit::TempDir scratchDir_;
  fs::path scratch_ = scratchDir_.path();
};

TEST_F(NtfsCheck, TheUndamagedVolumePasses) {
  PartitionParameters record;
  const Common::Error error = ReadAll(Copy("clean"), &record);
  ASSERT_TRUE(error.IsOk()) << std::hex << error.GetCode();
  EXPECT_EQ(record.flags & NTFSProcessor::kFlagUnownedClusters, 0u);
}

struct Damage {
  const char* name;
  Common::MessageId expected;
  std::function<void(const fs::path& volume)> apply;
};

TEST_F(NtfsCheck, EachFaultStopsTheReadWithItsError) {
  const std::uint64_t fileA = Record("folder0/file0.bin");
  const std::uint64_t fileB = Record("folder0/file1.bin");
  const std::vector<Damage> damages = {
      {"torn record", Msg::Id::ResizerCorruptFileRecord,
       [&](const fs::path& v) {
         // The second stride of the record was not written with the first.
         const std::uint64_t at = testkit::NtfsRecordOffset(v, fileB) + 1022;
         const std::uint8_t byte = testkit::ReadBytes(v, at, 1)[0] ^ 0x5A;
         testkit::WriteBytes(v, at, &byte, 1);
       }},
      {"one cluster claimed twice", Msg::Id::ResizerCorruptRunList,
       [&](const fs::path& v) {
         const std::uint64_t lcnA = testkit::NtfsAttributeRuns(v, fileA, ntfs::kData).at(0).lcn;
         testkit::PatchNtfsRecord(v, fileB, [&](std::span<std::uint8_t> r) {
           // B's first run now starts at A's first cluster.
           const std::size_t at = testkit::FindNtfsAttribute(r, ntfs::kData);
           const ntfs::AttributeHeader h = ntfs::DecodeAttributeHeader(r.subspan(at));
           std::uint8_t* pairs = r.data() + at + h.mappingPairsOffset;
           const std::size_t l = pairs[0] & 0x0F, o = pairs[0] >> 4;
           ASSERT_GE(ntfs::SignedByteCount(static_cast<std::int64_t>(lcnA)), 1u);
           ASSERT_LE(ntfs::SignedByteCount(static_cast<std::int64_t>(lcnA)), o);
           for (std::size_t i = 0; i < o; ++i) pairs[1 + l + i] = static_cast<std::uint8_t>(lcnA >> (8 * i));
         });
       }},
      {"used cluster free in $Bitmap", Msg::Id::ResizerCorruptBlockBitmap,
       [&](const fs::path& v) {
         const std::uint64_t lcnA = testkit::NtfsAttributeRuns(v, fileA, ntfs::kData).at(0).lcn;
         FlipStreamBit(v, testkit::NtfsAttributeRuns(v, ntfs::kBitmapRecord, ntfs::kData), lcnA, false);
       }},
      {"record in use but free in the MFT bitmap", Msg::Id::ResizerCorruptMftBitmap,
       [&](const fs::path& v) {
         FlipStreamBit(v, testkit::NtfsAttributeRuns(v, ntfs::kMftRecord, ntfs::kBitmap), fileA, false);
       }},
      {"index block without a parent", Msg::Id::ResizerCorruptIndex,
       [&](const fs::path& v) {
         // The root of "many" leads to one block whose entries lead to the
         // leaves; the first of those entries goes, and its leaf with it.
         const std::uint64_t dirRecord = Record("many");
         const auto runs = testkit::NtfsAttributeRuns(v, dirRecord, ntfs::kIndexAllocation, u"$I30");
         const std::uint64_t cluster = testkit::NtfsClusterBytes(v);
         std::uint64_t topVcn = ~0ull;
         testkit::PatchNtfsRecord(v, dirRecord, [&](std::span<std::uint8_t> r) {
           const std::size_t at = testkit::FindNtfsAttribute(r, ntfs::kIndexRoot, u"$I30");
           const auto value = ntfs::ResidentValue(std::span<const std::uint8_t>(r).subspan(
               at, ntfs::DecodeAttributeHeader(r.subspan(at)).length));
           (void)ntfs::WalkIndexNode(value.subspan(16), static_cast<std::uint32_t>(value.size() - 16), 1,
                                     [&](std::size_t, const ntfs::IndexEntry& e) {
                                       topVcn = e.subnodeVcn;
                                       return true;
                                     });
         });
         ASSERT_NE(topVcn, ~0ull);
         const std::uint64_t offset = runs.at(0).lcn * cluster + topVcn * 4096;  // 4 KiB blocks and clusters
         auto block = testkit::ReadBytes(v, offset, 4096);
         ASSERT_TRUE(ntfs::RemoveFixups(block, ntfs::kIndexUsaMinimum));
         const std::span<std::uint8_t> node = std::span(block).subspan(ntfs::kIndexBlockHeaderOffset);
         ntfs::IndexNodeHeader h = ntfs::DecodeIndexNodeHeader(node);
         ASSERT_TRUE(h.flags & ntfs::kIndexNodeHasChildren);
         const std::uint16_t length =
             Codec::ViewOver<ntfs::ConstIndexEntryHeaderView>(node.data() + h.firstEntryOffset).Length();
         std::memmove(node.data() + h.firstEntryOffset, node.data() + h.firstEntryOffset + length,
                      h.bytesInUse - h.firstEntryOffset - length);
         h.bytesInUse -= length;
         ntfs::EncodeIndexNodeHeader(h, node);
         ASSERT_TRUE(ntfs::ApplyFixups(block));
         testkit::WriteBytes(v, offset, block.data(), block.size());
       }},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    const fs::path copy = Copy(d.name);
    d.apply(copy);
    const Common::Error error = ReadAll(copy);
    EXPECT_EQ(error.GetCode(), d.expected) << std::hex << error.GetCode();
  }
}

TEST_F(NtfsCheck, AnUnownedUsedClusterIsDroppedWithAFlag) {
  const fs::path copy = Copy("unowned");
  PartitionParameters before;
  ASSERT_TRUE(ReadAll(copy, &before).IsOk());
  // The last cluster is free on a new volume of this size.
  const std::uint64_t last = before.blockCount - 1;
  FlipStreamBit(copy, testkit::NtfsAttributeRuns(copy, ntfs::kBitmapRecord, ntfs::kData), last, true);
  PartitionParameters after;
  const Common::Error error = ReadAll(copy, &after);
  ASSERT_TRUE(error.IsOk()) << std::hex << error.GetCode();
  EXPECT_NE(after.flags & NTFSProcessor::kFlagUnownedClusters, 0u);
  EXPECT_FALSE(after.backupBootInMiddle);
  // $Bitmap's own count is reported; the cluster is not among those to copy.
  EXPECT_EQ(after.freeBlocks, before.freeBlocks - 1);
  EXPECT_EQ(after.reqBlocks[0], before.reqBlocks[0]);
}

}  // namespace
}  // namespace resizer::ntfs_test

namespace resizer::ntfs_test {
namespace {

// Older volumes keep their backup boot sector in the first sector of the
// middle cluster, marked used with no owner: that cluster is not copied and is
// remembered as the backup's place, without the flag of unowned clusters.
// mkntfs puts $MFTMirr there, so the volume is one we format.
TEST(NtfsCheckMiddle, TheMiddleClusterIsTheBackupBootSector) {
  testkit::TempDir dir;
  const fs::path volume = dir / "ntfs.img";
  testkit::MakeSparseFile(volume, 64 * kMiB);
  TargetParameters target;
  target.kind = kFSNTFS;
  {
    Volume v(volume);
    ASSERT_TRUE(FormatPartition(v.record, target).IsOk());
  }
  PartitionParameters before;
  {
    Volume v(volume);
    ASSERT_TRUE(ReadControlStructures(v.record).IsOk());
    before = v.record;
  }
  const auto runs = testkit::NtfsAttributeRuns(volume, ntfs::kBitmapRecord, ntfs::kData);
  const std::uint64_t middle = before.blockCount / 2;
  const std::uint64_t cluster = testkit::NtfsClusterBytes(volume);
  const std::uint64_t at = runs.at(0).lcn * cluster + middle / 8;
  std::uint8_t byte = testkit::ReadBytes(volume, at, 1)[0];
  ASSERT_EQ(byte & (1u << (middle % 8)), 0u);
  byte |= static_cast<std::uint8_t>(1u << (middle % 8));
  testkit::WriteBytes(volume, at, &byte, 1);

  Volume v(volume);
  const Common::Error error = ReadControlStructures(v.record);
  ASSERT_TRUE(error.IsOk()) << std::hex << error.GetCode();
  EXPECT_TRUE(v.record.backupBootInMiddle);
  EXPECT_EQ(v.record.flags & NTFSProcessor::kFlagUnownedClusters, 0u);
  EXPECT_EQ(v.record.reqBlocks[0], before.reqBlocks[0]);
  EXPECT_EQ(v.Writes(), 0u);
}

}  // namespace
}  // namespace resizer::ntfs_test
