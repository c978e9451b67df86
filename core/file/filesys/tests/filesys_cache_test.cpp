// The driver base's sector-buffer cache and transfers, on image files: what
// reaches the image is read back from the file itself and from the image's
// transfer recorder.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "core/file/filesys/filesys.h"
#include "testing/fake_fs_driver.h"
#include "testing/image_disk.h"
#include "testing/testkit.h"

namespace filesys_cache_test {

using Driver = FileSystemDriver;
constexpr std::uint32_t kSector = 512;

std::uint8_t PatternByte(std::uint64_t sector, std::size_t i) { return static_cast<std::uint8_t>(sector * 7 + i * 3 + 1); }

// An image of `sectors` sectors, each filled with its own pattern.
std::filesystem::path PatternImage(const testkit::TempDir& dir, std::uint64_t sectors) {
  const auto path = dir / "volume.img";
  std::vector<std::uint8_t> bytes(sectors * kSector);
  for (std::uint64_t s = 0; s < sectors; ++s)
    for (std::size_t i = 0; i < kSector; ++i) bytes[s * kSector + i] = PatternByte(s, i);
  testkit::WriteFile(path, bytes.data(), bytes.size());
  return path;
}

std::vector<std::uint8_t> PatternOf(std::uint64_t sector, std::uint64_t count) {
  std::vector<std::uint8_t> out(count * kSector);
  for (std::uint64_t s = 0; s < count; ++s)
    for (std::size_t i = 0; i < kSector; ++i) out[s * kSector + i] = PatternByte(sector + s, i);
  return out;
}

std::uint64_t Charge(std::uint64_t count) { return (count + 1) * kSector + Driver::kBufferHeaderAllowance; }

Common::MessageId CauseOf(const Common::Error& e) {
  return e.Head() && e.Head()->cause ? e.Head()->cause->messageId : 0;
}

template <typename F>
Common::Error Caught(F&& f) {
  return ScopedNewHandler::Run(std::forward<F>(f));
}

// The volume starts at sector 8 of the image, so every transfer must add it.
constexpr std::uint64_t kStart = 8;

struct Volume {
  testkit::TempDir dir;
  std::filesystem::path image;
  std::unique_ptr<testkit::ImageDisk> disk;
  std::unique_ptr<testkit::FakeFsDriver> driver;

  explicit Volume(std::uint64_t sectors = 256, std::uint32_t key = 1) {
    image = PatternImage(dir, sectors);
    disk = std::make_unique<testkit::ImageDisk>(image, kSector);
    driver = std::make_unique<testkit::FakeFsDriver>(disk.get(), kStart, sectors - kStart, key);
  }
  const std::vector<testkit::Transfer>& Transfers() { return disk->Image().Transfers(); }
  std::vector<std::uint8_t> ImageBytes(std::uint64_t volumeSector, std::uint64_t count) {
    return testkit::ReadBytes(image, (kStart + volumeSector) * kSector, count * kSector);
  }
};

TEST(FilesysCache, ABufferIsCachedByItsStartSectorWhateverCountIsAskedLater) {
  Volume v;
  Driver::Buffer first = v.driver->GetBuffer(10, 4);
  EXPECT_EQ(std::vector<std::uint8_t>(first.Data(), first.Data() + 4 * kSector), PatternOf(kStart + 10, 4));
  const auto reads = v.disk->Reads();
  Driver::Buffer again = v.driver->GetBuffer(10, 2);
  EXPECT_EQ(again.Header(), first.Header());
  EXPECT_EQ(again.Count(), 4u);
  EXPECT_EQ(v.disk->Reads(), reads);
  EXPECT_EQ(v.driver->CacheBytes(), Charge(4));
}

TEST(FilesysCache, NoReadDoesNoIoAndTheTailIsZero) {
  Volume v;
  v.driver->tailBytes = 24;
  Driver::Buffer b = v.driver->GetBuffer(3, 2, true);
  EXPECT_EQ(v.disk->Reads(), 0u);
  EXPECT_TRUE(v.Transfers().empty());
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.Data()) % kSector, 0u);
  for (std::size_t i = 0; i < 24; ++i) EXPECT_EQ(b.Data()[2 * kSector + i], 0) << i;
}

TEST(FilesysCache, AFailedReadCachesNothing) {
  Volume v;
  Driver::Buffer kept = v.driver->GetBuffer(0, 1);
  v.disk->FailSector(kStart + 21);
  const auto bytes = v.driver->CacheBytes();
  Common::Error e = Caught([&] { Driver::Buffer b = v.driver->GetBuffer(20, 4); });
  EXPECT_EQ(e.GetCode(), Msg::Id::FileReadError);
  EXPECT_EQ(CauseOf(e), testkit::kImageIoErrorId);
  EXPECT_EQ(v.driver->CachedBufferCount(), 1u);
  EXPECT_EQ(v.driver->CacheBytes(), bytes);
  EXPECT_FALSE(v.driver->IsCached(20));
}

TEST(FilesysCache, RequestsPastTheVolumeFailWithoutTouchingTheDevice) {
  Volume v(64);
  const std::uint64_t sectors = v.driver->SectorCount();
  std::vector<std::uint8_t> buffer(8 * kSector);
  struct Case {
    const char* what;
    std::function<void()> call;
    Common::MessageId id;
  } cases[] = {
      {"buffer over the end", [&] { Driver::Buffer b = v.driver->GetBuffer(sectors - 2, 4); }, Msg::Id::FileReadError},
      {"read over the end", [&] { v.driver->ReadNoCacheAligned(buffer.data(), sectors - 1, 2); },
       Msg::Id::FileReadError},
      {"read past a wrapping count", [&] { v.driver->ReadNoCacheAligned(buffer.data(), 2, ~std::uint64_t{0}); },
       Msg::Id::FileReadError},
      {"write over the end", [&] { v.driver->WriteNoCache(buffer.data(), sectors, 1); }, Msg::Id::FileWriteError},
  };
  for (auto& c : cases) {
    EXPECT_EQ(Caught(c.call).GetCode(), c.id) << c.what;
  }
  EXPECT_TRUE(v.Transfers().empty());
}

// Fills the cache of one key to exactly the budget with released buffers:
// 473 buffers of 15 sectors and 39 of 14 are charged 0x400000 bytes.
std::vector<std::uint64_t> FillToBudget(Driver& driver) {
  std::vector<std::uint64_t> starts;
  std::uint64_t sector = 0;
  for (int i = 0; i < 512; ++i) {
    const std::uint64_t count = i < 473 ? 15 : 14;
    driver.GetBuffer(sector, count, true);
    starts.push_back(sector);
    sector += 16;
  }
  return starts;
}

TEST(FilesysCache, TrimmingStartsWhenAnAllocationCrossesTheBudgetAndSparesUsedBuffers) {
  Volume v(8192 + 64 + kStart);
  Driver& d = *v.driver;
  const auto starts = FillToBudget(d);
  ASSERT_EQ(d.CacheBytes(), Driver::kCacheBudget);
  EXPECT_EQ(d.CachedBufferCount(), 512u);  // at the budget nothing is trimmed

  // The least recently released buffer is in use again: the crossing
  // allocation frees the next one instead.
  Driver::Buffer held = d.GetBuffer(starts[0], 15);
  Driver::Buffer crossing = d.GetBuffer(8192, 1, true);
  EXPECT_TRUE(d.IsCached(starts[0]));
  EXPECT_FALSE(d.IsCached(starts[1]));
  EXPECT_TRUE(d.IsCached(starts[2]));
  EXPECT_EQ(d.CacheBytes(), Driver::kCacheBudget - Charge(15) + Charge(1));
}

TEST(FilesysCache, AboveTheBudgetOnlyTheCrossingAllocationTrimsAndAFailedWriteBackKeepsTheData) {
  Volume v(8192 + 64 + kStart);
  Driver& d = *v.driver;
  const auto starts = FillToBudget(d);
  // Every buffer held: the crossing allocation finds nothing to free.
  std::vector<Driver::Buffer> holds;
  for (std::uint64_t s : starts) holds.push_back(d.GetBuffer(s, 1));
  Driver::Buffer over = d.GetBuffer(8192, 1, true);
  EXPECT_EQ(d.CacheBytes(), Driver::kCacheBudget + Charge(1));

  // A changed buffer whose write-back fails, released above the budget: its
  // driver tries to write it once, and it stays cached and dirty.
  holds[0].PrepareToWrite();
  Driver::Buffer& changed = holds[5];
  std::memset(changed.Data(), 0xC5, 15 * kSector);
  changed.SetDirty();
  v.disk->Image().AddBadSector(kStart + starts[5] + 3, -1, Fdisk::kIoWrite);
  const int flushesBefore = v.driver->flushBufferCalls;
  changed.Reset();
  EXPECT_EQ(v.driver->flushBufferCalls, flushesBefore + 1);
  EXPECT_TRUE(d.IsCached(starts[5]));

  // Still above the budget: a new buffer does not trim, so the unused dirty
  // buffer is not looked at again.
  Driver::Buffer another = d.GetBuffer(8208, 1, true);
  EXPECT_EQ(v.driver->flushBufferCalls, flushesBefore + 1);
  EXPECT_TRUE(d.IsCached(starts[5]));

  // Clean buffers released above the budget are freed at once.
  holds[7].Reset();
  EXPECT_FALSE(d.IsCached(starts[7]));

  // Flush reports the lost write-back, with the device's error as cause, and
  // the data is still there to write once the device takes it.
  Common::Error e = Caught([&] { d.Flush(); });
  EXPECT_EQ(e.GetCode(), Msg::Id::FileWriteError);
  EXPECT_EQ(CauseOf(e), testkit::kImageIoErrorId);
  EXPECT_EQ(v.ImageBytes(starts[5], 1), PatternOf(kStart + starts[5], 1));
  ControlBlock dismount{MakeControlCode("DMNT")};
  EXPECT_EQ(Caught([&] { d.IOCTL(&dismount); }).GetCode(), Msg::Id::FileWriteError);

  v.disk->Image().ClearBadSectors();
  EXPECT_TRUE(Caught([&] { d.Flush(); }).IsOk());
  EXPECT_EQ(v.ImageBytes(starts[5], 15), std::vector<std::uint8_t>(15 * kSector, 0xC5));
}

TEST(FilesysCache, ReleasingADirtyBufferAboveTheBudgetWritesItsDriversBuffersThenFreesIt) {
  Volume v(8192 + 64 + kStart);
  Driver& d = *v.driver;
  const auto starts = FillToBudget(d);
  std::vector<Driver::Buffer> holds;
  for (std::uint64_t s : starts) holds.push_back(d.GetBuffer(s, 1));
  Driver::Buffer over = d.GetBuffer(8192, 1, true);
  holds[0].PrepareToWrite();
  std::memset(holds[1].Data(), 0x11, kSector);
  holds[1].SetDirty();
  std::memset(holds[2].Data(), 0x22, kSector);
  holds[2].SetDirty();
  holds[2].Reset();
  EXPECT_FALSE(d.IsCached(starts[2]));
  // Both dirty buffers of the driver were written, in ascending order.
  EXPECT_EQ(v.ImageBytes(starts[1], 1), std::vector<std::uint8_t>(kSector, 0x11));
  EXPECT_EQ(v.ImageBytes(starts[2], 1), std::vector<std::uint8_t>(kSector, 0x22));
  EXPECT_FALSE(holds[1].Dirty());
}

TEST(FilesysCache, DriversWithOneKeyShareACacheThatGoesWithTheLast) {
  testkit::TempDir dir;
  const auto image = PatternImage(dir, 64);
  testkit::ImageDisk disk(image, kSector);
  const std::size_t before = Driver::CacheCount();
  auto a = std::make_unique<testkit::FakeFsDriver>(&disk, 0, 32, 77);
  auto b = std::make_unique<testkit::FakeFsDriver>(&disk, 32, 32, 77);
  auto c = std::make_unique<testkit::FakeFsDriver>(&disk, 0, 64, 78);
  EXPECT_EQ(a->SharedCache(), b->SharedCache());
  EXPECT_NE(a->SharedCache(), c->SharedCache());
  EXPECT_EQ(Driver::CacheCount(), before + 2);
  { Driver::Buffer x = a->GetBuffer(0, 2); }
  { Driver::Buffer y = b->GetBuffer(0, 1); }
  EXPECT_EQ(b->CacheBytes(), Charge(2) + Charge(1));
  a.reset();
  EXPECT_EQ(b->CacheBytes(), Charge(1));
  EXPECT_EQ(Driver::CacheCount(), before + 2);
  b.reset();
  EXPECT_EQ(Driver::CacheCount(), before + 1);
  c.reset();
  EXPECT_EQ(Driver::CacheCount(), before);
}

TEST(FilesysTransfers, AnAlignedUncachedReadTakesTheCachedMiddleAndReadsTheRest) {
  Volume v;
  Driver::Buffer middle = v.driver->GetBuffer(20, 4);
  std::memset(middle.Data(), 0xAB, 4 * kSector);  // cached data wins over the device
  v.disk->Image().ClearTransfers();
  auto* out = static_cast<std::uint8_t*>(::operator new(12 * kSector, std::align_val_t{kSector}));
  v.driver->ReadNoCacheAligned(out, 16, 12);
  std::vector<std::uint8_t> got(out, out + 12 * kSector);
  ::operator delete(out, std::align_val_t{kSector});
  auto want = PatternOf(kStart + 16, 12);
  std::memset(want.data() + 4 * kSector, 0xAB, 4 * kSector);
  EXPECT_EQ(got, want);
  ASSERT_EQ(v.Transfers().size(), 2u);
  EXPECT_EQ(v.Transfers()[0].firstSector, kStart + 16);
  EXPECT_EQ(v.Transfers()[0].count, 4u);
  EXPECT_EQ(v.Transfers()[1].firstSector, kStart + 24);
  EXPECT_EQ(v.Transfers()[1].count, 4u);
}

TEST(FilesysTransfers, AnUnalignedReadTakesWholeBlocksDirectlyAndTheLastBlockThroughTheCache) {
  Volume v;
  std::vector<std::uint8_t> space(6 * kSector);
  std::uint8_t* out = space.data() + 1;  // not sector-aligned
  v.driver->ReadNoCache(out, 2, 5, 4, 0);
  EXPECT_EQ(std::vector<std::uint8_t>(out, out + 5 * kSector), PatternOf(kStart + 2, 5));
  ASSERT_EQ(v.Transfers().size(), 2u);
  EXPECT_EQ(v.Transfers()[0].firstSector, kStart + 2);
  EXPECT_EQ(v.Transfers()[0].count, 2u);
  EXPECT_EQ(v.Transfers()[1].firstSector, kStart + 4);
  EXPECT_EQ(v.Transfers()[1].count, 4u);
  EXPECT_TRUE(v.driver->IsCached(4));
  EXPECT_FALSE(v.driver->IsCached(2));
}

TEST(FilesysTransfers, AnUncachedWriteIntoACachedRangeReachesTheImageAtFlush) {
  Volume v;
  { Driver::Buffer b = v.driver->GetBuffer(40, 4); }
  const std::vector<std::uint8_t> data(6 * kSector, 0x5A);
  v.driver->WriteNoCache(data.data(), 42, 6);
  // Sectors 44-47 went straight to the image; 42-43 wait in the buffer.
  EXPECT_EQ(v.ImageBytes(44, 4), std::vector<std::uint8_t>(4 * kSector, 0x5A));
  EXPECT_EQ(v.ImageBytes(42, 2), PatternOf(kStart + 42, 2));
  EXPECT_TRUE(v.driver->Written());
  v.driver->Flush();
  EXPECT_EQ(v.ImageBytes(40, 2), PatternOf(kStart + 40, 2));
  EXPECT_EQ(v.ImageBytes(42, 6), std::vector<std::uint8_t>(6 * kSector, 0x5A));
}

TEST(FilesysTransfers, TheFirstChangeWritesOneUnchangedSectorAndLaterOnesNone) {
  Volume v;
  Driver::Buffer a = v.driver->GetBuffer(30, 4);
  Driver::Buffer b = v.driver->GetBuffer(50, 2);
  v.disk->Image().ClearTransfers();
  a.PrepareToWrite();
  ASSERT_EQ(v.Transfers().size(), 1u);
  EXPECT_EQ(v.Transfers()[0].op, Fdisk::kIoWrite);
  EXPECT_EQ(v.Transfers()[0].firstSector, kStart + 30);
  EXPECT_EQ(v.Transfers()[0].count, 1u);
  EXPECT_EQ(v.ImageBytes(30, 4), PatternOf(kStart + 30, 4));
  a.PrepareToWrite();
  b.PrepareToWrite();
  EXPECT_EQ(v.Transfers().size(), 1u);
}

TEST(FilesysTransfers, AVolumeThatRefusesWritesIsReadOnlyAndStaysUnchanged) {
  Volume v;
  Driver::Buffer a = v.driver->GetBuffer(30, 4);
  v.disk->Image().AddBadSector(kStart + 30, -1, Fdisk::kIoWrite);
  Common::Error e = Caught([&] { a.PrepareToWrite(); });
  EXPECT_EQ(e.GetCode(), Msg::Id::FileReadOnly);
  EXPECT_EQ(CauseOf(e), testkit::kImageIoErrorId);
  EXPECT_FALSE(v.driver->Written());
  const std::vector<std::uint8_t> data(kSector, 1);
  EXPECT_EQ(Caught([&] { v.driver->WriteNoCache(data.data(), 31, 1); }).GetCode(), Msg::Id::FileReadOnly);
  EXPECT_EQ(v.ImageBytes(30, 4), PatternOf(kStart + 30, 4));
  EXPECT_FALSE(v.driver->Written());
}

struct RecordingVolumeControl : VolumeControl {
  std::vector<std::pair<std::uint64_t, std::uint64_t>>* notified;
  int* unlocked;
  RecordingVolumeControl(std::vector<std::pair<std::uint64_t, std::uint64_t>>* n, int* u) : notified(n), unlocked(u) {}
  void Notify(std::uint64_t start, std::uint64_t count) override { notified->emplace_back(start, count); }
  Common::Error Unlock() override {
    ++*unlocked;
    return MakeFileError(CORVANE_HERE, Msg::Id::FileLockFailed);  // a failure is not reported
  }
};

TEST(FilesysDriver, DestructionDropsDirtyBuffersAndNotifiesOnlyAfterAWrite) {
  struct Case {
    bool write;
    std::uint32_t flags;
    bool notified;
  } cases[] = {{false, HandlerFlags::kNotifyAfterWrite, false},
               {true, HandlerFlags::kNotifyAfterWrite | HandlerFlags::kUnlockOnClose, true},
               {true, HandlerFlags::kUnlockOnClose, false}};
  for (const Case& c : cases) {
    Volume v;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> notified;
    int unlocked = 0;
    v.driver->SetVolumeControl(std::make_unique<RecordingVolumeControl>(&notified, &unlocked));
    v.driver->handlerFlags = c.flags;
    {
      Driver::Buffer b = v.driver->GetBuffer(12, 2);
      if (c.write) b.PrepareToWrite();
      std::memset(b.Data(), 0xEE, 2 * kSector);
      b.SetDirty();
    }
    const auto sectors = v.driver->SectorCount();
    v.driver.reset();
    EXPECT_EQ(v.ImageBytes(12, 2), PatternOf(kStart + 12, 2));
    EXPECT_EQ(notified.size(), c.notified ? 1u : 0u);
    if (c.notified) EXPECT_EQ(notified[0], std::make_pair(kStart, sectors));
    EXPECT_EQ(unlocked, (c.flags & HandlerFlags::kUnlockOnClose) ? 1 : 0);
  }
}

}  // namespace filesys_cache_test

namespace filesys_cache_test {

TEST(FilesysCache, AMovedBufferIsWrittenAtItsNewSectorAndNeverOverAnotherBuffer) {
  Volume v;
  Driver::Buffer a = v.driver->GetBuffer(60, 2);
  Driver::Buffer other = v.driver->GetBuffer(90, 2);
  a.PrepareToWrite();
  a.Move(70);
  EXPECT_TRUE(v.driver->IsCached(70));
  EXPECT_FALSE(v.driver->IsCached(60));
  EXPECT_EQ(ScopedNewHandler::Run([&] { a.Move(90); }).GetCode(), Msg::Id::FileWriteError);
  EXPECT_EQ(a.Sector(), 70u);
  v.driver->Flush();
  // The data read at 60 now lies at 70 as well; 60 itself is unchanged.
  EXPECT_EQ(v.ImageBytes(70, 2), PatternOf(kStart + 60, 2));
  EXPECT_EQ(v.ImageBytes(60, 2), PatternOf(kStart + 60, 2));
}

TEST(FilesysCache, AMoveDropsEveryOtherBufferOverItsDestinationSoThatNoSectorHasTwoBuffers) {
  // A buffer of sectors 60-61 moves to 70-71 over another cached buffer that
  // is dirty (0xEE) or clean and starts before, inside or at the destination.
  struct Case {
    std::uint64_t start, count;
    bool dirty;
  };
  const Case cases[] = {{69, 2, true}, {69, 2, false}, {71, 1, true}, {71, 1, false},
                        {70, 2, true}, {66, 8, true},  {64, 7, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "other buffer " << c.start << "+" << c.count << (c.dirty ? " dirty" : ""));
    Volume v;
    {
      Driver::Buffer other = v.driver->GetBuffer(c.start, c.count);
      if (c.dirty) {
        other.PrepareToWrite();
        std::memset(other.Data(), 0xEE, c.count * kSector);
        other.SetDirty();
      }
    }
    {
      Driver::Buffer moving = v.driver->GetBuffer(60, 2);
      moving.PrepareToWrite();
      moving.Move(70);
    }
    // The image holds the moved data at the destination, and the other
    // buffer's sectors outside it keep what that buffer held.
    v.driver->Flush();
    EXPECT_EQ(v.ImageBytes(70, 2), PatternOf(kStart + 60, 2));
    for (std::uint64_t s = c.start; s < c.start + c.count; ++s) {
      if (s >= 70 && s < 72) continue;
      const auto expected = c.dirty ? std::vector<std::uint8_t>(kSector, 0xEE) : PatternOf(kStart + s, 1);
      EXPECT_EQ(v.ImageBytes(s, 1), expected) << s;
    }
    // No stale copy of the destination is left in the cache to be read.
    Driver::Buffer again = v.driver->GetBuffer(c.start, c.count);
    EXPECT_EQ(std::vector<std::uint8_t>(again.Data(), again.Data() + c.count * kSector),
              v.ImageBytes(c.start, c.count));
  }
}

TEST(FilesysCache, AMoveOverABufferInUseIsRefusedAndChangesNothing) {
  Volume v;
  Driver::Buffer held = v.driver->GetBuffer(69, 2);
  Driver::Buffer moving = v.driver->GetBuffer(60, 2);
  moving.PrepareToWrite();
  EXPECT_EQ(Caught([&] { moving.Move(70); }).GetCode(), Msg::Id::FileWriteError);
  EXPECT_EQ(moving.Sector(), 60u);
  EXPECT_TRUE(v.driver->IsCached(69));
  EXPECT_TRUE(v.driver->IsCached(60));
  EXPECT_FALSE(v.driver->IsCached(70));
}

}  // namespace filesys_cache_test

namespace filesys_cache_test {

TEST(FilesysCache, AnotherDriversAllocationTrimsThroughTheSharedBudgetWritingDirtyDataFirst) {
  testkit::TempDir dir;
  const auto image = PatternImage(dir, 16384 + 64);
  testkit::ImageDisk disk(image, kSector);
  testkit::FakeFsDriver a(&disk, 0, 8192, 90);
  testkit::FakeFsDriver b(&disk, 8192, 8192, 90);
  // a fills the shared budget exactly, its oldest buffer changed.
  const auto starts = FillToBudget(a);
  {
    Driver::Buffer first = a.GetBuffer(starts[0], 15);
    first.PrepareToWrite();
    std::memset(first.Data(), 0x3C, 15 * kSector);
    first.SetDirty();
  }
  // Every other buffer used again since: the changed one is the least
  // recently released.
  for (std::size_t i = 1; i < starts.size(); ++i) a.GetBuffer(starts[i], 1);
  ASSERT_EQ(b.CacheBytes(), Driver::kCacheBudget);
  // b's first buffer crosses the budget: a's least recently released buffer
  // goes, but only after a wrote it back.
  Driver::Buffer own = b.GetBuffer(0, 1);
  EXPECT_FALSE(a.IsCached(starts[0]));
  EXPECT_TRUE(a.IsCached(starts[1]));
  EXPECT_TRUE(b.IsCached(0));
  EXPECT_EQ(testkit::ReadBytes(image, starts[0] * kSector, 15 * kSector), std::vector<std::uint8_t>(15 * kSector, 0x3C));
  EXPECT_LE(b.CacheBytes(), Driver::kCacheBudget);
}

}  // namespace filesys_cache_test

namespace filesys_cache_test {

TEST(FilesysCache, TrimLeavesTheBuffersOfADriverWhoseWriteBackIsRunning) {
  Volume v(8192 + 64 + kStart);
  Driver& d = *v.driver;
  const auto starts = FillToBudget(d);
  {
    Driver::Buffer b = d.GetBuffer(starts[3], 15);
    b.PrepareToWrite();
    b.SetDirty();
  }
  // The write-back itself needs a buffer, and that allocation crosses the budget.
  Driver::Buffer during;
  v.driver->duringFlushBuffers = [&] { during = d.GetBuffer(8192, 1, true); };
  d.Flush();
  EXPECT_EQ(v.driver->flushBufferCalls, 1);  // not entered again from the trim
  EXPECT_EQ(d.CachedBufferCount(), 513u);    // nothing freed under it
  EXPECT_GT(d.CacheBytes(), Driver::kCacheBudget);
}

}  // namespace filesys_cache_test
