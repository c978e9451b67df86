// The HFS+ records read and written in place on volumes that xorriso made,
// judged by sleuthkit's fsstat; the journal checksum on fixed bytes.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "core/codec/hfsplus/hfsplus_codec.h"
#include "testing/hfsplus_images.h"
#include "testing/fixture_cache.h"

namespace hfsplus_codec_test {

namespace fs = std::filesystem;
namespace H = Codec::HfsPlus;

// The image is built once and shared by the suite's tests. It has to stay as built, so a test that
// writes works on its own copy.
class HfsPlusCodec : public testing::Test {
 protected:
  // The tree must be on disk before the volume is made, since the image is filled from it.
  static void SetUpTestSuite() {
    dir_ = new testkit::TempDir;
    testkit::WriteSampleHfsTree(*dir_ / "tree");
    volume_ = *dir_ / "v.hfs";
    testkit::MakeHfsPlus(volume_, *dir_ / "tree");
  }
  static void TearDownTestSuite() { delete dir_; }

  // Static because the suite's set-up and tear-down are static functions; null until set-up has
  // run.
  static testkit::TempDir* dir_;
  static fs::path volume_;
};
testkit::TempDir* HfsPlusCodec::dir_ = nullptr;
fs::path HfsPlusCodec::volume_;

// Parses the header from raw bytes and compares each number as text with fsstat's report on the
// same image, so an offset or byte-order error in the view shows up as a mismatch.
TEST_F(HfsPlusCodec, TheVolumeHeaderReadsWhatFsstatReads) {
  const std::vector<std::uint8_t> bytes = testkit::ReadBytes(volume_, H::kVolumeHeaderOffset, H::kVolumeHeaderSize);
  const auto vh = Codec::ViewAt<H::ConstVolumeHeaderView>(std::span<const std::uint8_t>(bytes));
  ASSERT_TRUE(vh);
  const auto stat = testkit::HfsFsstat(volume_);
  EXPECT_TRUE(H::IsKnownVersion(vh->Signature(), vh->Version()));
  EXPECT_EQ(stat.at("File System Type"), "HFS+");
  EXPECT_EQ(std::to_string(vh->BlockSize()), stat.at("Allocation Block Size"));
  // fsstat prints an inclusive range, hence the minus one: 1000 blocks would read "0 - 999".
  EXPECT_EQ("0 - " + std::to_string(vh->TotalBlocks() - 1), stat.at("Block Range"));
  EXPECT_EQ(std::to_string(vh->FreeBlocks()), stat.at("Number of Free Blocks"));
  EXPECT_EQ(std::to_string(vh->FileCount()), stat.at("Number of files"));
  EXPECT_EQ(std::to_string(vh->FolderCount()), stat.at("Number of folders"));
  EXPECT_EQ(std::to_string(vh->WriteCount()), stat.at("Mount Count"));
  EXPECT_EQ(vh->Attributes(), H::VolumeAttribute::kUnmounted | H::VolumeAttribute::kSoftwareLock);

  // The catalog's header node: descriptor and header record in place.
  const H::ConstForkDataView catalog = vh->CatalogFile();
  // An empty first extent would give no place to read the header node from.
  ASSERT_NE(catalog.Extent(0).BlockCount(), 0u);
  const std::vector<std::uint8_t> node =
      testkit::ReadBytes(volume_, std::uint64_t{catalog.Extent(0).StartBlock()} * vh->BlockSize(), 512);
  // The first 512 bytes are enough for the descriptor and the header record, though the node
  // itself is 4096 bytes long.
  const H::ConstNodeDescriptorView nd(std::span<const std::uint8_t, 14>(node.data(), 14));
  EXPECT_EQ(nd.Kind(), H::NodeKind::kHeader);
  EXPECT_EQ(nd.Height(), 0);
  // A B-tree header node holds the header record, the user data record and the map record.
  EXPECT_EQ(nd.NumRecords(), 3);
  const H::ConstHeaderRecordView hr(std::span<const std::uint8_t, 106>(node.data() + H::kHeaderRecordOffset, 106));
  EXPECT_EQ(hr.NodeSize(), 4096);
  // The nodes fill the catalog file exactly. The count is widened first so that the product can't
  // wrap at 32 bits.
  EXPECT_EQ(std::uint64_t{hr.TotalNodes()} * hr.NodeSize(), catalog.LogicalSize());
}

TEST_F(HfsPlusCodec, FieldsWrittenInPlaceAreWhatFsstatReads) {
  const fs::path copy = *dir_ / "written.hfs";
  testkit::CopyImage(volume_, copy);
  std::vector<std::uint8_t> bytes = testkit::ReadBytes(copy, H::kVolumeHeaderOffset, H::kVolumeHeaderSize);
  // The view writes through to the vector, so the setters change bytes but not yet the image.
  const H::VolumeHeaderView vh(std::span<std::uint8_t, 512>(bytes.data(), 512));
  vh.SetWriteCount(0x01020304);
  vh.SetLastMountedVersion(H::kMountedVersionOurs);
  vh.SetAttributes(H::VolumeAttribute::kInconsistent);
  // The field next to the one written keeps its bytes.
  EXPECT_EQ(std::memcmp(bytes.data() + vh.kWriteCountOffset - 4,
                        testkit::ReadBytes(copy, H::kVolumeHeaderOffset + vh.kWriteCountOffset - 4, 4).data(), 4),
            0);
  // The comparison above needs the file's old bytes, so the write-back comes after it.
  testkit::WriteBytes(copy, H::kVolumeHeaderOffset, bytes.data(), bytes.size());
  const auto stat = testkit::HfsFsstat(copy);
  EXPECT_EQ(stat.at("Mount Count"), std::to_string(0x01020304));
  EXPECT_EQ(stat.at("Last Mounted By"), "Unknown (4352564e");
  // The new attributes leave out kUnmounted, so fsstat no longer prints this line.
  EXPECT_EQ(stat.count("Volume Unmounted Properly"), 0u);
  // Big-endian storage puts 0x43, 0x52, 0x56, 0x4E at offsets 8 to 11, which read as these
  // letters.
  EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 12), "CRVN");
}

TEST(HfsPlusJournalCodec, ChecksumsAndTheLittleEndianRecords) {
  // sum = (sum << 8) ^ (sum + b) over the bytes, complemented.
  EXPECT_EQ(H::JournalChecksum({}), 0xFFFFFFFFu);
  // The first byte takes the sum from 0 to (0 << 8) ^ (0 + 1) = 1, where the trace below starts.
  const std::array<std::uint8_t, 3> three = {1, 2, 3};
  // 1 -> (1 << 8) ^ 3 = 0x103 -> (0x103 << 8) ^ 0x106 = 0x10206
  EXPECT_EQ(H::JournalChecksum(three), ~std::uint32_t{0x10206});

  std::array<std::uint8_t, 44> header{};
  const H::JournalHeaderView jh(header);
  jh.SetMagic(H::kJournalMagic);
  jh.SetEndian(H::kJournalEndian);
  jh.SetBlhdrSize(4096);
  // The journal view stores the low byte first, unlike the volume header.
  EXPECT_EQ(header[0], 0x78);  // "xLNJ" on disk
  EXPECT_EQ(header[3], 0x4A);
  const std::uint32_t sum = H::JournalHeaderChecksum(H::ConstJournalHeaderView(jh.Bytes()));
  jh.SetChecksum(sum);
  // The checksum field does not take part in its own sum.
  EXPECT_EQ(H::JournalHeaderChecksum(H::ConstJournalHeaderView(jh.Bytes())), sum);
  // Flipping one bit of the magic, 0x78 to 0x79, shows that the sum does cover the other fields.
  header[0] ^= 1;
  EXPECT_NE(H::JournalHeaderChecksum(H::ConstJournalHeaderView(jh.Bytes())), sum);

  // Room for a 32-byte list header and one 16-byte entry.
  std::array<std::uint8_t, 48> list{};
  const auto blhdr = Codec::ViewAt<H::BlockListHeaderView>(std::span<std::uint8_t>(list));
  const auto info = Codec::ViewAt<H::BlockInfoView>(std::span<std::uint8_t>(list), 32);
  ASSERT_TRUE(blhdr && info);
  // An entry at 33 would end at 49, one byte past the buffer, so no view is given.
  EXPECT_FALSE(Codec::ViewAt<H::BlockInfoView>(std::span<std::uint8_t>(list), 33));
  // Set before the sum is taken, leaving the later SetBsize as the only change between the two
  // sums.
  info->SetBnum(H::kSkippedBlock);
  blhdr->SetNumBlocks(2);
  const std::uint32_t listSum = H::BlockListHeaderChecksum(H::ConstBlockListHeaderView(blhdr->Bytes()));
  // Only the first 32 bytes count: the entries behind them do not.
  info->SetBsize(4096);
  EXPECT_EQ(H::BlockListHeaderChecksum(H::ConstBlockListHeaderView(blhdr->Bytes())), listSum);
}

}  // namespace hfsplus_codec_test
