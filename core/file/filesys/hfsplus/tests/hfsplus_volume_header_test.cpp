// Both copies of the volume header on volumes that xorriso made (and the
// test kit grew): what is accepted and refused, what a mount leaves on the
// disk, and what a flushed change writes, judged by fsstat.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <functional>

#include "core/file/file.h"
#include "core/file/filesys/hfsplus/hfsplus.h"
#include "testing/hfsplus_host.h"
#include "testing/hfsplus_images.h"
#include "testing/scoped_env.h"
#include "testing/thrown_code.h"
#include "testing/fixture_cache.h"

namespace hfsplus_volume_header_test {

namespace fs = std::filesystem;
namespace H = Codec::HfsPlus;
using hfsplus::HFSPlusVolumeHeader;

// The driver stamps dates from the system clock; std::time may read a coarser
// clock that lags it by a tick, so the bounds come from the same clock.
std::uint32_t NowInHfsSeconds() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // The duration is cut to whole seconds before the shift from the 1970 epoch to the HFS one of
  // 1904. The result is unsigned 32 bits, as the header stores it, and so can be compared with
  // ModifyDate directly.
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count() + H::kEpochTo1970);
}

// The sample volume is made once for the suite. Tests never mount original_ itself: they take a
// copy, so a patched header or a flushed change cannot leak into the next case.
class HfsPlusVolumeHeader : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testkit::TempDir;
    original_ = testkit::MakeSampleHfsPlus(dir_->path(), 4 * testkit::kMiB);
  }
  static void TearDownTestSuite() { delete dir_; }

  // A fresh copy of the grown, writable volume.
  static fs::path Copy(const std::string& name) {
    // The loops below pass the same name each round and rely on the new copy replacing the one the
    // previous round changed.
    const fs::path copy = *dir_ / name;
    testkit::CopyImage(original_, copy);
    return copy;
  }
  // Reads one big-endian word straight from the image, past the driver; the offset counts from the
  // start of the primary header, not of the volume.
  static std::uint32_t HeaderWord(const fs::path& volume, std::size_t at) {
    const auto bytes = testkit::ReadBytes(volume, H::kVolumeHeaderOffset + at, 4);
    return Codec::LoadBe32(bytes.data());
  }

  static testkit::TempDir* dir_;
  static fs::path original_;
};
testkit::TempDir* HfsPlusVolumeHeader::dir_ = nullptr;
fs::path HfsPlusVolumeHeader::original_;

TEST_F(HfsPlusVolumeHeader, BothCopiesAreAcceptedAndAMountThatChangesNothingWritesNothing) {
  for (const bool readOnly : {true, false}) {
    SCOPED_TRACE(readOnly ? "read-only" : "writable");
    const fs::path volume = Copy("clean.hfs");
    const std::string before = testkit::Sha256File(volume);
    {
      // The hash is taken after this block, so a write made while the metadata or the host is torn
      // down would be noticed too.
      testkit::HfsPlusHost host(volume);
      hfsplus::HFSPlusMetadata metadata = hfsplus::OpenMetadata(host.context, readOnly);
      EXPECT_EQ(host.context.readOnly, readOnly);
      EXPECT_FALSE(metadata.primary->IsAlternate());
      EXPECT_TRUE(metadata.alternate->IsAlternate());
      // 4 MiB in blocks of 2048 bytes gives 2048 blocks.
      EXPECT_EQ(metadata.alternate->View().TotalBlocks(), 2048u);
      // Nothing was marked modified, so these flushes must have nothing to write, even on the
      // writable mount.
      metadata.primary->Flush();
      metadata.alternate->Flush();
      host.driver->Flush();
    }
    EXPECT_EQ(testkit::Sha256File(volume), before);
  }
}

TEST_F(HfsPlusVolumeHeader, HeadersTheFormatDoesNotAllowAreRefusedAndNothingIsWritten) {
  using Edit = std::function<void(H::VolumeHeaderView)>;
  // A row with just a name and an edit expects FileCorrupted on 512-byte sectors. An id of 0 means
  // that nothing was thrown and the volume was accepted.
  struct Case {
    const char* what;
    Edit edit;
    std::uint32_t sectorSize = 512;
    std::int64_t sectorsOff = 0;  // the driver's volume this many sectors smaller
    Common::MessageId id = Msg::Id::FileCorrupted;
  };
  // Describes 8 extents of 2 blocks, 16 of the fork's 40, so 24 blocks must be found elsewhere.
  // The catalog may keep them in the extents overflow file; that file cannot look up its own
  // extents in itself, so the same shape is refused there.
  auto eightShortExtents = [](H::ForkDataView fork) {
    for (std::uint32_t i = 0; i < 8; ++i) {
      fork.Extent(i).SetStartBlock(100 + 10 * i);
      fork.Extent(i).SetBlockCount(2);
    }
    fork.SetTotalBlocks(40);
  };
  const Case cases[] = {
      {"accepted as made", [](H::VolumeHeaderView) {}, 512, 0, 0},
      {"H+ with version 5", [](H::VolumeHeaderView h) { h.SetVersion(5); }},
      {"HX with version 4", [](H::VolumeHeaderView h) { h.SetSignature(H::kSignatureHfsx); }},
      {"HX with version 5 is accepted",
       [](H::VolumeHeaderView h) {
         // Signature and version must change together: HX goes with version 5 and H+ with version
         // 4, and the rows above change just one of the two.
         h.SetSignature(H::kSignatureHfsx);
         h.SetVersion(5);
       },
       512, 0, 0},
      {"block size 3072", [](H::VolumeHeaderView h) { h.SetBlockSize(3072); }},
      {"block size 0", [](H::VolumeHeaderView h) { h.SetBlockSize(0); }},
      {"512-byte blocks on a 1024-byte device", [](H::VolumeHeaderView h) { h.SetBlockSize(512); }, 1024},
      {"2048-byte blocks on a 4096-byte device: the header lies inside a sector", [](H::VolumeHeaderView) {}, 4096,
       0, Msg::Id::FileNotSupported},
      {"totalBlocks exactly the volume, on a 1024-byte device", [](H::VolumeHeaderView) {}, 1024, 0, 0},
      {"totalBlocks one sector over the volume", [](H::VolumeHeaderView) {}, 512, 1},
      {"an empty catalog fork", [](H::VolumeHeaderView h) { h.CatalogFile().SetLogicalSize(0); }},
      {"an empty allocation fork", [](H::VolumeHeaderView h) { h.AllocationFile().SetLogicalSize(0); }},
      {"an empty startup fork is accepted", [](H::VolumeHeaderView h) { h.StartupFile().SetLogicalSize(0); }, 512,
       0, 0},
      {"a catalog extent at block 0", [](H::VolumeHeaderView h) { h.CatalogFile().Extent(0).SetStartBlock(0); }},
      {"a catalog extent past totalBlocks",
       [](H::VolumeHeaderView h) { h.CatalogFile().Extent(0).SetStartBlock(h.TotalBlocks() - 1); }},
      {"an extent whose end wraps 32 bits",
       [](H::VolumeHeaderView h) {
         // 0xFFFFFFF0 + 0x20 is 0x100000010, which 32-bit arithmetic cuts to 0x10, a block well
         // inside the volume. The range check must therefore be done in wider arithmetic.
         h.CatalogFile().Extent(0).SetStartBlock(0xFFFFFFF0);
         h.CatalogFile().Extent(0).SetBlockCount(0x20);
         // Kept equal to the extent's block count, so that a mismatch of the totals is not what
         // gets the header refused.
         h.CatalogFile().SetTotalBlocks(0x20);
       }},
      {"catalog extents short of totalBlocks", [](H::VolumeHeaderView h) { h.CatalogFile().SetTotalBlocks(99); }},
      {"eight short catalog extents: the rest is in the extents overflow file",
       [&](H::VolumeHeaderView h) { eightShortExtents(h.CatalogFile()); }, 512, 0, 0},
      {"the same extents overflow fork", [&](H::VolumeHeaderView h) { eightShortExtents(h.ExtentsFile()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path volume = Copy("patched.hfs");
    testkit::PatchHfsHeaders(volume, [&](std::span<std::uint8_t, 512> bytes) { c.edit(H::VolumeHeaderView(bytes)); });
    const std::string before = testkit::Sha256File(volume);
    {
      // On 512-byte sectors the image has 8192 of them. With sectorsOff at 1 the driver sees 8191,
      // which is 512 bytes less than 2048 blocks of 2048 bytes need.
      const std::uint64_t sectors = fs::file_size(volume) / c.sectorSize - c.sectorsOff;
      testkit::HfsPlusHost host(volume, c.sectorSize, sectors);
      // The mount asks for write access, so an unchanged hash shows that a refusal came before any
      // write, not that writing was impossible.
      EXPECT_EQ(testkit::ThrownCode([&] { hfsplus::OpenMetadata(host.context, false); }), c.id);
      host.driver->Flush();
    }
    EXPECT_EQ(testkit::Sha256File(volume), before);
  }
}

TEST_F(HfsPlusVolumeHeader, EitherCopyMakesTheVolumeReadOnly) {
  struct Case {
    const char* what;
    bool alternate;
    // The set bits are added first and the clear bits removed afterwards, on top of the attributes
    // the image already has.
    std::uint32_t set, clear;
    bool readOnly;
  };
  namespace A = H::VolumeAttribute;
  // The inconsistent mark alone does not force read-only. It does so when the unmounted mark is
  // missing as well, which is why the last two rows differ in that bit alone.
  const Case cases[] = {
      {"software lock on the primary", false, A::kSoftwareLock, 0, true},
      {"hardware lock on the alternate", true, A::kHardwareLock, 0, true},
      {"inconsistent and not unmounted", false, A::kInconsistent, A::kUnmounted, true},
      {"inconsistent and unmounted", false, A::kInconsistent, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path volume = Copy("locked.hfs");
    // One copy is patched and the other stays as made, so a lock found in either copy has to be
    // enough.
    const std::uint64_t at = c.alternate ? testkit::HfsAlternateHeaderOffset(volume) : H::kVolumeHeaderOffset;
    auto bytes = testkit::ReadBytes(volume, at, 512);
    // The view works on the vector's own bytes, so the setter changes what is written back below.
    const H::VolumeHeaderView h(std::span<std::uint8_t, 512>(bytes.data(), 512));
    h.SetAttributes((h.Attributes() | c.set) & ~c.clear);
    testkit::WriteBytes(volume, at, bytes.data(), bytes.size());
    const std::string before = testkit::Sha256File(volume);
    {
      testkit::HfsPlusHost host(volume);
      // Write access is requested each time; the mount itself turns context.readOnly on when the
      // attributes demand it.
      hfsplus::HFSPlusMetadata metadata = hfsplus::OpenMetadata(host.context, false);
      EXPECT_EQ(host.context.readOnly, c.readOnly);
      // A change on a read-only volume never reaches the disk.
      metadata.primary->MarkModified();
      metadata.primary->Flush();
      host.driver->Flush();
    }
    // Works in both directions: a read-only volume must keep its hash, and a writable one must
    // change, because the flush of a modified header writes the mount marks.
    EXPECT_EQ(testkit::Sha256File(volume) == before, c.readOnly);
  }
}

TEST_F(HfsPlusVolumeHeader, AFlushedChangeWritesTheMountMarksWithAUtcModifyDate) {
  // Tokyo is nine hours ahead of UTC, so a date stamped in local time would lie 32400 seconds past
  // the upper bound taken below.
  const testkit::ScopedEnv tz("TZ", "Asia/Tokyo");
  tzset();
  const fs::path volume = Copy("changed.hfs");
  const std::uint32_t writeCount = HeaderWord(volume, H::VolumeHeaderView::kWriteCountOffset);
  const auto alternateBefore = testkit::ReadBytes(volume, testkit::HfsAlternateHeaderOffset(volume), 512);
  const std::uint32_t before = NowInHfsSeconds();
  {
    testkit::HfsPlusHost host(volume);
    hfsplus::HFSPlusMetadata metadata = hfsplus::OpenMetadata(host.context, false);
    ASSERT_FALSE(host.context.readOnly);
    const H::VolumeHeaderView h = metadata.primary->View();
    // The view edits the header in memory; MarkModified is what makes the following Flush write
    // it. The sample holds two files, so fsstat must report 3.
    h.SetFileCount(h.FileCount() + 1);
    metadata.primary->MarkModified();
    metadata.primary->Flush();
    EXPECT_TRUE(metadata.primary->WrittenAreas().empty());
    host.driver->Flush();
  }
  const std::uint32_t after = NowInHfsSeconds();
  const auto header = testkit::ReadBytes(volume, H::kVolumeHeaderOffset, 512);
  // Bytes 8 to 11 of the header name the implementation that last mounted the volume for writing.
  EXPECT_EQ(std::string(header.begin() + 8, header.begin() + 12), "CRVN");
  const H::ConstVolumeHeaderView h(std::span<const std::uint8_t, 512>(header.data(), 512));
  // A flushed change leaves the volume marked as in use: inconsistent is set and unmounted is
  // cleared.
  EXPECT_EQ(h.Attributes() & (H::VolumeAttribute::kInconsistent | H::VolumeAttribute::kUnmounted),
            H::VolumeAttribute::kInconsistent);
  EXPECT_GE(h.ModifyDate(), before);
  EXPECT_LE(h.ModifyDate(), after);
  const auto stat = testkit::HfsFsstat(volume);
  EXPECT_EQ(stat.at("Mount Count"), std::to_string(writeCount + 1));
  EXPECT_EQ(stat.at("Number of files"), "3");
  // fsstat prints this line for a volume with the unmounted mark, so its absence confirms that the
  // mark was cleared on the disk.
  EXPECT_EQ(stat.count("Volume Unmounted Properly"), 0u);
  // Only the primary copy was changed.
  EXPECT_EQ(testkit::ReadBytes(volume, testkit::HfsAlternateHeaderOffset(volume), 512), alternateBefore);
}

TEST_F(HfsPlusVolumeHeader, AVolumeThatRecordsABootFolderKeepsItsUnmountedMark) {
  const fs::path volume = Copy("blessed.hfs");
  // Word 5 of the Finder info holds the folder id of a bootable system; a value other than zero is
  // what makes this volume differ from the one in the test before.
  testkit::PatchHfsHeaders(volume, [](std::span<std::uint8_t, 512> bytes) { H::VolumeHeaderView(bytes).SetFinderInfo(5, 17); });
  {
    testkit::HfsPlusHost host(volume);
    hfsplus::HFSPlusMetadata metadata = hfsplus::OpenMetadata(host.context, false);
    metadata.primary->MarkModified();
    metadata.primary->Flush();
    host.driver->Flush();
  }
  const std::uint32_t attributes = HeaderWord(volume, H::VolumeHeaderView::kAttributesOffset);
  EXPECT_TRUE(attributes & H::VolumeAttribute::kUnmounted);
  // Inconsistent is still set beside the kept unmounted mark, a pair that the lock test above
  // shows can be mounted writable again.
  EXPECT_TRUE(attributes & H::VolumeAttribute::kInconsistent);
}

TEST(HfsPlusDates, ConversionsAroundBothEpochs) {
  // HFS time 0 is the start of 1904, before the Unix epoch, so the milliseconds must be signed.
  EXPECT_EQ(hfsplus::HfsTimeToUnixMs(0), -2082844800000);
  EXPECT_EQ(hfsplus::UnixMsToHfsTime(0), 2082844800u);
  // The largest HFS date is 2212122495 seconds after 1970, beyond a signed 32-bit count, and must
  // survive the round trip.
  EXPECT_EQ(hfsplus::UnixMsToHfsTime(hfsplus::HfsTimeToUnixMs(0xFFFFFFFF)), 0xFFFFFFFFu);
  EXPECT_EQ(hfsplus::BlocksToSectors(0, 4096, 512), 0u);
  // One 4096-byte block is 8 sectors of 512 bytes; the product needs more than 32 bits.
  EXPECT_EQ(hfsplus::BlocksToSectors(0xFFFFFFFF, 4096, 512), 0xFFFFFFFFull * 8);
  // 2^63 - 1 blocks times 8 does not fit 64 bits, and must throw instead of wrapping to a small
  // sector number.
  EXPECT_EQ(testkit::ThrownCode([] { hfsplus::BlocksToSectors(~0ull >> 1, 4096, 512); }), Msg::Id::FileCorrupted);
}

}  // namespace hfsplus_volume_header_test
