/*
 * Checks the transfer, cancel, placement and overlap rules of a file system processor, the generic
 * part of its information record, and the conversion of volume labels. The processor tests share
 * one setup: a 200-sector image, a recorder around it, and a processor placed on disk sectors 10
 * to 109, so sector n of the file system appears in the log as 10 + n. The placement has to be set
 * before any transfer or comparison. Internal errors are told apart by their text.
 */
#include "core/resizer/generic/fs_processor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "core/resizer/generic/tests/test_processor.h"
#include "core/resizer/library/errors.h"
#include "core/resizer/library/labels.h"
#include "testing/image_disk.h"
#include "testing/recording_disk.h"
#include "testing/testkit.h"

namespace resizer {
namespace {

// Members are destroyed in reverse order, so the processor goes before the recorder it was given,
// the recorder before the image it wraps, and the directory last.
struct Placed {
  Placed() {
    testkit::MakeSparseFile(dir / "disk.img", 200 * 512);
    image = std::make_unique<testkit::ImageDisk>(dir / "disk.img");
    disk = std::make_unique<testkit::RecordingDisk>(*image);
    p.SetPlacement(disk.get(), 0, 10, 100, nullptr, 0);
  }
  testkit::TempDir dir;
  std::unique_ptr<testkit::ImageDisk> image;
  std::unique_ptr<testkit::RecordingDisk> disk;
  test::TestProcessor<3> p;
  AlignedBuffer buffer{101 * 512, 512};
};

// A call that throws nothing yields "(none)", so a refusal that fails to happen shows up as a text
// mismatch; exceptions of other types pass through and fail the test.
std::u16string InternalText(const std::function<void()>& f) {
  try {
    f();
  } catch (const Common::Error& e) {
    return e.GetText();
  }
  return u"(none)";
}

TEST(ResizerFSProcessor, TransfersStayInsideTheFileSystem) {
  Placed t;
  t.p.Read(0, 100, t.buffer.Span());  // ends exactly at fsSectors
  EXPECT_EQ(t.disk->Transfers().back().firstSector, 10u);
  const std::u16string outside = u"Internal error: attempt to read outside partition";
  EXPECT_EQ(InternalText([&] { t.p.Read(1, 100, t.buffer.Span()); }), outside);
  // The sum wraps round to 1, which a plain comparison with 100 would accept.
  EXPECT_EQ(InternalText([&] { t.p.Read(~std::uint64_t{0}, 2, t.buffer.Span()); }), outside);  // first + count overflows
  EXPECT_EQ(InternalText([&] { t.p.Write(99, 2, t.buffer.Span()); }),
            u"Internal error: attempt to write outside partition");
  // Unaligned buffers are refused before any transfer.
  t.disk->ClearLog();
  EXPECT_EQ(InternalText([&] { t.p.Read(0, 1, t.buffer.Span().subspan(1)); }), u"Internal error: unaligned read");
  EXPECT_EQ(InternalText([&] { t.p.Write(0, 1, t.buffer.Span().subspan(8)); }), u"Internal error: unaligned write");
  // Three sectors need 1536 bytes and the span offers 1024.
  EXPECT_EQ(InternalText([&] { t.p.Read(0, 3, t.buffer.Span().first(1024)); }),
            u"Internal error: buffer too small for the transfer");
  EXPECT_TRUE(t.disk->Transfers().empty());
}

TEST(ResizerFSProcessor, CancelIsSeenAfterTheTransferAndCounted) {
  Placed t;
  std::uint8_t cancel = 1;
  t.p.SetPlacement(t.disk.get(), 512, 10, 100, &cancel, 0);
  EXPECT_THROW(t.p.Write(0, 4, t.buffer.Span()), Canceled);
  EXPECT_EQ(t.p.SectorsWritten(), 4u);  // the sectors are on the disk
  EXPECT_EQ(t.disk->Transfers().size(), 1u);
  // The flag is still 1 here; the second write passes only because cancelling is off, and its 4
  // sectors add to the 4 already counted.
  t.p.DisableCancel();
  t.p.Write(0, 4, t.buffer.Span());
  EXPECT_EQ(t.p.SectorsWritten(), 8u);
}

TEST(ResizerFSProcessor, PlacementChecksTheSectorSize) {
  Placed t;
  EXPECT_EQ(InternalText([&] { t.p.SetPlacement(t.disk.get(), 4096, 0, 1, nullptr, 0); }),
            u"Internal error: sector size does not match in SetPlacement");
  EXPECT_EQ(InternalText([&] { t.p.SetPlacement(nullptr, 0, 0, 1, nullptr, 0); }),
            u"Internal error: sector size not specified");
}

TEST(ResizerFSProcessor, BlockListsCoalesceRuns) {
  Placed t;
  t.disk->ClearLog();
  const std::uint32_t blocks[] = {7, 8, 9, 20};
  // Blocks 7 to 9 go out as one transfer at disk sector 10 + 7 = 17, and block 20 needs its own at
  // 30.
  t.p.WriteBlockList(blocks, t.buffer.Span().first(4 * 512));
  const auto transfers = t.disk->Transfers();
  ASSERT_EQ(transfers.size(), 2u);
  EXPECT_EQ(transfers[0].firstSector, 17u);
  EXPECT_EQ(transfers[0].count, 3u);
  EXPECT_EQ(transfers[1].firstSector, 30u);
}

TEST(ResizerFSProcessor, InformationRecords) {
  Placed t;
  PartitionParameters r;
  t.p.GetInformation(r);
  EXPECT_EQ(r.cancelFlag, nullptr);  // the never-set flag is not handed out
  EXPECT_EQ(r.kind, 3u);
  EXPECT_EQ(r.fsSectors, 100u);
  r.sectorSize = 512;
  r.fsSectors = 100;
  r.blockCount = std::uint64_t{1} << 32;
  EXPECT_THROW(t.p.LoadInformation(r), LimitOf32Bit);
  r.blockCount = 10;
  r.badBlocks = 4;
  // 4 bad and 7 free blocks exceed the 10 there are; with 6 free the sum is exactly 10 and the
  // record is accepted.
  r.freeBlocks = 7;
  EXPECT_EQ(InternalText([&] { t.p.LoadInformation(r); }),
            u"Internal error: invalid generic partition information");
  r.freeBlocks = 6;
  t.p.LoadInformation(r);
  EXPECT_EQ(t.p.BlockCount(), 10u);
}

TEST(ResizerFSProcessor, OverlapComparesWhatTheDisksReach) {
  Placed t;
  // A second object over the same image is the same disk.
  testkit::ImageDisk other(t.dir / "disk.img");
  test::TestProcessor<3> q;
  q.SetPlacement(&other, 0, 50, 100, nullptr, 0);
  EXPECT_TRUE(t.p.OverlapsWith(q));
  // The first processor ends at sector 109, so a range starting at 110 touches it without
  // overlapping.
  q.SetPlacement(&other, 0, 110, 50, nullptr, 0);
  EXPECT_FALSE(t.p.OverlapsWith(q));
  testkit::MakeSparseFile(t.dir / "b.img", 200 * 512);
  testkit::ImageDisk elsewhere(t.dir / "b.img");
  q.SetPlacement(&elsewhere, 0, 50, 100, nullptr, 0);
  EXPECT_FALSE(t.p.OverlapsWith(q));
}

TEST(ResizerLabels, EncodeNeverSplitsACharacter) {
  std::uint8_t out[5];
  // The second two-byte character would need bytes 5 and 6, so it is dropped whole and the last
  // byte is zero.
  EncodeVolumeLabel(out, u"ab\u00e9\u00e9");  // "ab" + two 2-byte characters = 6 bytes
  EXPECT_EQ(std::memcmp(out, "ab\xc3\xa9\0", 5), 0);
  char16_t label[256];
  const std::uint8_t text[] = {'D', 'A', 'T', 'A'};
  DecodeVolumeLabel(label, text);
  EXPECT_EQ(std::u16string(label), u"DATA");
  std::vector<std::uint8_t> longText(300, 'x');
  DecodeVolumeLabel(label, longText);
  EXPECT_EQ(std::u16string(label).size(), 255u);
  EXPECT_EQ(label[255], 0);
}

}  // namespace
}  // namespace resizer
