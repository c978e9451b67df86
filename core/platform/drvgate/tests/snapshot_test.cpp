/*
 * Checks that a snapshot keeps returning a volume's contents as they were when it was started,
 * whatever is written afterwards. SetUp puts a known pattern on the volume, and each test then
 * builds its snapshot by create and add; reads from it succeed once sbStart has run. One test
 * races a writer thread against snapshot reads, one marks a sector unreadable, and the last two
 * compare the library without and with a snapshot provider. With a provider the order is lock, set
 * bitmap, start, unlock; saved blocks are then announced through an event and collected by reads.
 */
#include <atomic>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include "core/platform/drvgate/tests/fixture.h"

namespace drvgate::testing {
namespace {

constexpr std::uint64_t kSpan = 2048;  // sectors of the volume the tests work on

std::vector<std::uint8_t> Pattern(std::uint64_t sectors, std::uint8_t seed) {
  std::vector<std::uint8_t> data(sectors * 512);
  // i * 31 repeats every 256 bytes, so without the i >> 9 term all sectors would be equal. The
  // term adds the sector number: sector 0 begins with seed, sector 1 with seed + 1, and a read of
  // the wrong neighbour shows up in a compare.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(seed + i * 31 + (i >> 9));
  return data;
}

class SnapshotTest : public DrvgateTest {
 protected:
  void SetUp() override {
    usb_ = UsbMbrImage();
    Table("image " + usb_ + "\n");
    std::filesystem::create_directory(dir_ / "tmp");
    // TMPDIR is redirected before Start, to a folder that is still empty, so a test can later tell
    // whether the library left a visible file there.
    tmp_ = std::make_unique<testkit::ScopedEnv>("TMPDIR", (dir_ / "tmp").string());
    Start();
    volume_ = OpenVolume(1);
    original_ = Pattern(kSpan, 1);
    ASSERT_EQ(sbWriteVolume(volume_, 0, kSpan, original_.data()), kSuccess);
  }

  Status Read(Handle snap, std::uint64_t first, std::uint32_t count, std::uint8_t* out, std::uint32_t flags = 0,
              ReadRequest* result = nullptr) {
    ReadRequest r;
    r.buffer = out;
    r.bufferLength = count * 512;
    r.startSector = first;
    r.sectorCount = count;
    r.requestFlags = flags;
    r.volume = volume_;
    Status s = sbRead(snap, &r);
    if (result) *result = r;
    return s;
  }

  // Returns the snapshot unstarted, because the lock and bitmap calls have to come before sbStart.
  // The checks are EXPECT since ASSERT cannot be used in a function that returns a value.
  Handle PlainSnapshot() {
    Handle snap = 0;
    EXPECT_EQ(sbCreateSnapshotEx(0, &snap, 0), kSuccess);
    EXPECT_EQ(sbAddSnapshotVolumeEx(snap, volume_, 0, 0), kSuccess);
    return snap;
  }

  std::string usb_;
  std::unique_ptr<testkit::ScopedEnv> tmp_;
  Handle volume_ = 0;
  std::vector<std::uint8_t> original_;
};

TEST_F(SnapshotTest, ReadsReturnOldContentsWhileWritesGoOn) {
  Handle snap = PlainSnapshot();
  std::vector<std::uint8_t> buf(kSpan * 512);
  EXPECT_EQ(Read(snap, 0, 8, buf.data()), kNotReady);  // not taken yet
  ASSERT_EQ(sbStart(snap), kSuccess);

  // A second handle writes while the snapshot is read through the first.
  Handle writer = OpenVolume(1);
  std::atomic<bool> done{false};
  // Touched by the writer thread alone until w.join(), so it needs no lock. It repeats the writes
  // in their order, so where two overlap the later data wins, as on the volume.
  std::vector<std::uint8_t> live = original_;
  std::thread w([&] {
    std::mt19937 rng(42);
    for (int i = 0; i < 300; ++i) {
      // first is at most 1983 and count at most 64, so a write ends within the 2048 sectors that
      // original_ covers.
      std::uint64_t first = rng() % (kSpan - 64);
      std::uint64_t count = 1 + rng() % 64;
      std::vector<std::uint8_t> data = Pattern(count, static_cast<std::uint8_t>(100 + i));
      ASSERT_EQ(sbWriteVolume(writer, first, count, data.data()), kSuccess);
      std::memcpy(&live[first * 512], data.data(), data.size());
    }
    done = true;
  });
  int rounds = 0;
  std::mt19937 rng(7);
  // At least 20 rounds run even if the writer finishes first; reads after the last write must
  // return the old contents too.
  while (!done || rounds < 20) {
    std::uint64_t first = rng() % (kSpan - 128);
    std::uint32_t count = 1 + rng() % 128;
    ASSERT_EQ(Read(snap, first, count, buf.data()), kSuccess);
    ASSERT_EQ(std::memcmp(buf.data(), &original_[first * 512], count * 512), 0) << "round " << rounds;
    ++rounds;
  }
  w.join();
  ASSERT_EQ(Read(snap, 0, kSpan, buf.data()), kSuccess);
  EXPECT_EQ(buf, original_);
  // The live volume (and the image file) holds what was written.
  EXPECT_EQ(testkit::ReadBytes(usb_, 2048 * 512, live.size()), live);
  // The saved sectors live in a file without a name.
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "tmp"));
  ASSERT_EQ(sbClose(snap), kSuccess);
  std::vector<std::uint8_t> s(512);
  EXPECT_EQ(sbWriteVolume(writer, 0, 1, s.data()), kSuccess);
}

TEST_F(SnapshotTest, UnreadableSectorsFailOrReadAsZeros) {
  Handle snap = PlainSnapshot();
  ASSERT_EQ(sbStart(snap), kSuccess);
  // Bad sectors are numbered from the start of the image. The volume begins at image sector 2048,
  // so this is its sector 5.
  test::SetBadSectors(usb_, {2048 + 5});
  std::vector<std::uint8_t> buf(16 * 512);
  ReadRequest r;
  EXPECT_EQ(Read(snap, 0, 16, buf.data(), 0, &r), kCrcError);
  ASSERT_EQ(Read(snap, 0, 16, buf.data(), kReadZeroFill, &r), kSuccess);
  // The zero-filled sector counts as read: 16, not 15.
  EXPECT_EQ(r.sectorsRead, 16u);
  std::vector<std::uint8_t> expect(original_.begin(), original_.begin() + 16 * 512);
  std::fill(expect.begin() + 5 * 512, expect.begin() + 6 * 512, 0);
  EXPECT_EQ(buf, expect);
}

TEST_F(SnapshotTest, VssAndBitmapModesNeedAProvider) {
  Handle snap = PlainSnapshot();
  VolumeVssInfo info;
  ASSERT_EQ(sbGetVolumeVssInfo(snap, volume_, &info), kSuccess);
  EXPECT_EQ(info.bitmapSupport & 0xFF, 0u);
  EXPECT_EQ(sbLock(snap), kNotSupported);
  Handle vss = 0;
  VssCreateParams params;
  EXPECT_EQ(sbCreateVssSnapshotEx(0, &vss, 0, &params), kNotSupported);
  VssStatus status;
  EXPECT_EQ(sbGetVssApiStatus(snap, &status), kNotSupported);
  SnapshotParams sp;
  ASSERT_EQ(sbGetParams(snap, &sp), kSuccess);
  EXPECT_EQ(sp.event, nullptr);
}

class BitmapProvider : public SnapshotProvider {
 public:
  Status CreateVss(const VssCreateParams&) override { return kSuccess; }
  bool SupportsBitmap(const std::string&, std::uint64_t) override { return true; }
  Status Lock() override { return kSuccess; }
  Status VssApiStatus(VssStatus* s) override {
    // The constant does not fit a positive int32, hence the explicit cast.
    s->vssStatus = static_cast<std::int32_t>(0x80042316);
    return kSuccess;
  }
  std::vector<VssStatus> WriterStatuses() override { return {VssStatus{}, VssStatus{}}; }
};

TEST_F(SnapshotTest, BitmapModeReportsSavedBlocksOfUsedSpaceOnly) {
  test::SetSnapshotProvider(std::make_shared<BitmapProvider>());
  Handle snap = PlainSnapshot();
  VolumeVssInfo info;
  ASSERT_EQ(sbGetVolumeVssInfo(snap, volume_, &info), kSuccess);
  ASSERT_EQ(info.bitmapSupport & 0xFF, 1u);
  ASSERT_EQ(sbLock(snap), kSuccess);
  EXPECT_EQ(sbLock(snap), kSnapshotAlreadyLocked);
  // Blocks of 8 sectors from sector 32: block 0 and 2 in use.
  const std::uint8_t bits[2] = {0x05, 0x00};
  // Bits count from the lowest: 0x05 sets bits 0 and 2. Block n starts at sector 32 + n * 8, so
  // sectors 32 to 39 and 48 to 55 are in use and 40 to 47 are free.
  BitmapRecord bm;
  bm.bitmap = bits;
  bm.firstDataSector = 32;
  bm.sectorsPerBlock = 8;
  bm.bitCount = 16;
  bm.bitmapBytes = 2;
  bm.volume = volume_;
  ASSERT_EQ(sbSetBitmap(snap, &bm), kSuccess);
  ASSERT_EQ(sbStart(snap), kSuccess);
  ASSERT_EQ(sbUnlock(snap), kSuccess);
  SnapshotParams sp;
  ASSERT_EQ(sbGetParams(snap, &sp), kSuccess);
  ASSERT_NE(sp.event, nullptr);

  std::vector<std::uint8_t> fresh = Pattern(8, 200);
  Handle writer = OpenVolume(1);
  ASSERT_EQ(sbWriteVolume(writer, 40, 8, fresh.data()), kSuccess);  // block 1: free, nothing kept
  ReadInfo ri;
  ASSERT_EQ(sbGetReadInfo(snap, &ri), kSuccess);
  EXPECT_EQ(ri.flags & kReadInfoPending, 0u);
  ASSERT_EQ(sbWriteVolume(writer, 48, 8, fresh.data()), kSuccess);  // block 2: in use
  // The event fires for the write to block 2, and the pending range is exactly that block: 32 + 2
  // * 8 = 48, 8 sectors.
  EXPECT_TRUE(sp.event->Wait(2000));
  ASSERT_EQ(sbGetReadInfo(snap, &ri), kSuccess);
  EXPECT_EQ(ri.flags & kReadInfoPending, kReadInfoPending);
  EXPECT_EQ(ri.startSector, 48u);
  EXPECT_EQ(ri.sectorCount, 8u);
  EXPECT_EQ(ri.volume, volume_);

  std::vector<std::uint8_t> buf(8 * 512);
  ReadRequest r;
  // Reading the range returns the contents from before the write, marked as old, and takes it off
  // the pending list.
  ASSERT_EQ(Read(snap, 48, 8, buf.data(), kReadKeep, &r), kSuccess);
  EXPECT_EQ(r.resultFlags & kReadResultOld, kReadResultOld);
  EXPECT_EQ(0, std::memcmp(buf.data(), &original_[48 * 512], buf.size()));
  ASSERT_EQ(sbGetReadInfo(snap, &ri), kSuccess);
  EXPECT_EQ(ri.flags & kReadInfoPending, 0u);

  // On the way in, count is the room in the array; on return it is the number of statuses, here
  // the provider's two.
  std::uint32_t count = 30;
  VssStatus writers[30];
  ASSERT_EQ(sbGetVssWriterStatuses(snap, &count, writers), kSuccess);
  EXPECT_EQ(count, 2u);
}

}  // namespace
}  // namespace drvgate::testing
