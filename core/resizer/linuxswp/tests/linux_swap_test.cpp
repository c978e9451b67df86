// Swap areas made by mkswap and by hand, read and rewritten by kind 17, and
// judged by blkid, swaplabel and the transfer log.
#include "core/resizer/linuxswp/linux_swap_processor.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/codec/le.h"
#include "core/codec/linux_swap_codec.h"
#include "core/resizer/generic/kinds.h"
#include "core/resizer/generic/operation.h"
#include "core/resizer/library/errors.h"
#include "testing/image_disk.h"
#include "testing/images.h"
#include "testing/ntfs_images.h"
#include "testing/recording_disk.h"
#include "testing/resizer_records.h"
#include "testing/testkit.h"

namespace resizer {
namespace {

constexpr std::uint64_t kAreaSectors = 10 * 2048;  // 10 MiB
constexpr std::uint64_t kStart = 2048;
const char* kUuid = "0d1c2b3a-4958-6776-8594-a3b2c1d0e0f1";

class Swap : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterNoFSProcessor();
    RegisterLinuxSwapProcessor();
    image = dir / "disk.img";
    // Room for two areas behind the start, plus slack that lets the second begin a little after
    // the end of the first.
    testkit::MakeSparseFile(image, (kStart + 2 * kAreaSectors + 4096) * 512);
  }
  PartitionParameters Record(Fdisk::SimpleDisk* disk, std::uint64_t start, std::uint64_t sectors) {
    PartitionParameters r = testkit::PlaceRecord(disk, start, sectors);
    // Limits detection to the swap kind, one bit per kind number.
    r.candidateKinds = 1u << kFSLinuxSwap;
    return r;
  }
  // A header page written by hand at sector kStart.
  void WriteHeader(const char* signature, std::uint32_t version, std::uint32_t lastPage,
                   std::vector<std::uint32_t> bad = {}) {
    using Page = Codec::LinuxSwap::HeaderPageView;
    std::vector<std::uint8_t> page(Page::kSize, 0);
    const auto header = Codec::ViewOver<Page>(page.data());
    header.SetVersion(version);
    header.SetLastPage(lastPage);
    // The count as given; the list holds what fits before the signature.
    header.SetBadPageCount(static_cast<std::uint32_t>(bad.size()));
    for (std::size_t i = 0; i < bad.size() && i < Page::kBadPageCount; ++i) header.SetBadPage(i, bad[i]);
    std::memcpy(header.Signature().data(), signature, Page::kSignatureSize);
    testkit::WriteBytes(image, kStart * 512, page.data(), page.size());
  }
  testkit::TempDir dir;
  std::filesystem::path image;
};

// Writes one header after another to the same place and compares the error of each query. Then it
// does the same with an old-format bitmap, first usable and then empty.
TEST_F(Swap, HeaderChecks) {
  struct Case {
    const char* what;
    std::uint32_t version, lastPage;
    std::vector<std::uint32_t> bad;
    Common::MessageId error;  // 0: valid
  };
  std::vector<std::uint32_t> tooMany(638);
  // The entries are distinct and lie within the 2000 pages of their case, so the count alone can
  // be the reason for the refusal.
  for (std::uint32_t i = 0; i < 638; ++i) tooMany[i] = i + 1;
  // The partition holds 20480 / 8 = 2560 pages, so 2559 is the highest last page that fits; 2560
  // means 2561 pages, or 20488 sectors. With last page 1 marked bad, 2 pages are fewer than the 1
  // + 2 required, as no usable page is left.
  const Case cases[] = {
      {"version 2", 2, 100, {}, Msg::Id::ResizerUnsupportedVersion},
      {"version 0", 0, 100, {}, Msg::Id::ResizerInvalidFormat},
      {"638 bad pages", 1, 2000, tooMany, Msg::Id::ResizerInvalidFormat},
      {"bad page 0", 1, 100, {0}, Msg::Id::ResizerInvalidFormat},
      {"bad page past the end", 1, 100, {101}, Msg::Id::ResizerInvalidFormat},
      {"the same bad page twice", 1, 100, {7, 7}, Msg::Id::ResizerInvalidFormat},
      {"last page 1 and it is bad", 1, 1, {1}, Msg::Id::ResizerInvalidFormat},
      {"last page 1", 1, 1, {}, 0},
      {"last page wraps to 0 pages", 1, 0xFFFFFFFF, {}, Msg::Id::ResizerInvalidFormat},
      {"more pages than the partition", 1, 2560, {}, Msg::Id::ResizerInvalidPartitionSize},
  };
  testkit::ImageDisk disk(image);
  for (const Case& c : cases) {
    WriteHeader("SWAPSPACE2", c.version, c.lastPage, c.bad);
    // Read as kind 17 alone: over candidates, a refused header would end in
    // the raw-copy processor instead.
    PartitionParameters r = Record(&disk, kStart, kAreaSectors);
    r.kind = kFSLinuxSwap;
    r.candidateKinds = 0;
    const Common::Error e = QueryPartitionInfo(r);
    EXPECT_EQ(e.GetCode(), c.error) << c.what;
    // Here the signature and the fields were accepted and just the size is wrong, so the kind must
    // stay recognised.
    if (c.error == Msg::Id::ResizerInvalidPartitionSize)
      EXPECT_EQ(r.kind, kFSLinuxSwap) << c.what;  // a damaged header of kind 17
    if (c.error == 0) {
      // The one valid case has last page 1: the header and a single free page.
      EXPECT_EQ(r.blockCount, 2u);
      EXPECT_EQ(r.freeBlocks, 1u);
    }
  }
  // Old format: pages 1 to 10 usable except 5.
  std::vector<std::uint8_t> page(4096, 0);
  // Bit n stands for page n, lowest bit first: page 10 is bit 2 of byte 1. Bit 0, the header page,
  // stays clear.
  for (int bit = 1; bit <= 10; ++bit)
    if (bit != 5) page[bit / 8] |= static_cast<std::uint8_t>(1 << (bit % 8));
  // 0xFF6 is 4086, which puts the ten signature bytes at the very end of the 4096-byte page.
  std::memcpy(&page[0xFF6], "SWAP-SPACE", 10);
  testkit::WriteBytes(image, kStart * 512, page.data(), page.size());
  PartitionParameters old = Record(&disk, kStart, kAreaSectors);
  old.kind = kFSLinuxSwap;
  ASSERT_TRUE(QueryPartitionInfo(old).IsOk());
  EXPECT_EQ(old.blockCount, 11u);
  EXPECT_EQ(old.badBlocks, 1u);
  // 11 pages less the header and the one bad page.
  EXPECT_EQ(old.freeBlocks, 9u);
  // Clears the bitmap but keeps the signature in the last 10 bytes. The header is still taken for
  // the old format, and is refused because it has no usable page.
  std::memset(page.data(), 0, 4086);
  testkit::WriteBytes(image, kStart * 512, page.data(), page.size());
  PartitionParameters none = Record(&disk, kStart, kAreaSectors);
  none.kind = kFSLinuxSwap;
  none.candidateKinds = 0;
  EXPECT_EQ(QueryPartitionInfo(none).GetCode(), Msg::Id::ResizerInvalidFormat);
}

// Moves an area made by mkswap and lets blkid and swaplabel confirm that UUID and label came
// along, while the recorder shows how little was written.
TEST_F(Swap, MoveWritesAFreshHeaderWithTheSameIdentity) {
  const auto area = dir / "swap.img";
  testkit::MakeSparseFile(area, kAreaSectors * 512);
  testkit::RunOk({testkit::FindTool("mkswap"), "-L", "backup-swap", "-U", kUuid, area.string()});
  testkit::CopyInto(image, kStart * 512, area);
  testkit::ImageDisk disk(image);
  testkit::RecordingDisk recorder(disk);
  PartitionParameters source = Record(&recorder, kStart, kAreaSectors);
  ASSERT_TRUE(QueryPartitionInfo(source).IsOk());
  EXPECT_EQ(source.kind, kFSLinuxSwap);
  EXPECT_EQ(source.blockCount, 2560u);

  // One page behind the end of the source, so the two areas do not overlap.
  const std::uint64_t newStart = kStart + kAreaSectors + 8;
  PartitionParameters destination = Record(&recorder, newStart, kAreaSectors);
  TargetParameters target;
  target.kind = kFSLinuxSwap;
  // Drops what was logged so far, so that the byte count below belongs to the move alone.
  recorder.ClearLog();
  ASSERT_TRUE(ResizePartition(destination, source, target, nullptr).IsOk());
  EXPECT_EQ(recorder.BytesWritten(), 8u * 512);  // the header page alone

  const auto moved = dir / "moved.img";
  // The tools look for the header at the start of a file, so the new area is cut out of the disk
  // image first.
  testkit::CopyOut(image, newStart * 512, kAreaSectors * 512, moved);
  const auto probe = testkit::ProbeBlkid(moved);
  EXPECT_EQ(probe.at("TYPE"), "swap");
  EXPECT_EQ(probe.at("VERSION"), "1");
  EXPECT_EQ(probe.at("UUID"), kUuid);
  EXPECT_EQ(probe.at("LABEL"), "backup-swap");
  const std::string label = testkit::RunOk({testkit::FindTool("swaplabel"), moved.string()});
  EXPECT_NE(label.find("LABEL: backup-swap"), std::string::npos) << label;
  EXPECT_NE(label.find(kUuid), std::string::npos) << label;
  // The last page is stored at byte 0x404 of the area, right after the version; 2560 pages make it
  // 2559.
  const auto head = testkit::ReadBytes(moved, 0x404, 4);
  EXPECT_EQ(Codec::LoadLe32(head.data()), 2559u);
}

TEST_F(Swap, FormatAndSectorSizes) {
  testkit::ImageDisk disk(image);
  testkit::RecordingDisk recorder(disk);
  TargetParameters target;
  target.kind = kFSLinuxSwap;
  target.setLabel = 1;
  // The 18 passed to memcpy is the UTF-16 size, nine units of two bytes; the UTF-8 form happens to
  // be as long, 2 more than the 16-byte field of the header holds.
  std::memcpy(target.label, u"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", 18);  // 18 UTF-8 bytes
  PartitionParameters area = Record(&recorder, kStart, kAreaSectors);
  ASSERT_TRUE(FormatPartition(area, target).IsOk());
  EXPECT_EQ(recorder.BytesWritten(), 8u * 512);
  EXPECT_EQ(area.blockCount, 2560u);
  EXPECT_EQ(area.freeBlocks, 2559u);
  // The label is cut at a character boundary: 8 characters in 16 bytes.
  EXPECT_EQ(std::u16string(area.label).size(), 9u);  // the record keeps the wanted label
  // A second query takes the label from the disk, so it shows the cut form that the formatted
  // record does not.
  PartitionParameters back = Record(&recorder, kStart, kAreaSectors);
  ASSERT_TRUE(QueryPartitionInfo(back).IsOk());
  EXPECT_EQ(std::u16string(back.label), u"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9");

  // Stays set for the rest of the test, so the later formats ask for two pages as well.
  target.minimalSize = 1;
  ASSERT_TRUE(FormatPartition(area, target).IsOk());
  EXPECT_EQ(area.blockCount, 2u);

  // 8192-byte sectors cannot hold a 4096-byte page; 2048 gives 2 per page.
  const auto big = dir / "big.img";
  testkit::MakeSparseFile(big, 4 * testkit::kMiB);
  testkit::ImageDisk wide(big, 8192);
  PartitionParameters w = Record(&wide, 0, 64);
  // 4096 is not a multiple of 8192, so CalculateParameters refuses before anything is written.
  EXPECT_EQ(FormatPartition(w, target).GetCode(), Msg::Id::ResizerFormatImpossible);
  testkit::ImageDisk mid(big, 2048);
  PartitionParameters m = Record(&mid, 0, 64);
  ASSERT_TRUE(FormatPartition(m, target).IsOk());
  EXPECT_EQ(m.sectorsPerBlock, 2u);
}

}  // namespace
}  // namespace resizer
