// Snapshots of the local computer's volumes through the disk access library,
// and the write cache behind bitmap-mode snapshots.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "core/fdisk/disk_w.h"
#include "core/fdisk/holder.h"
#include "core/fdisk/stddisk.h"
#include "testing/windows_fixture.h"
#include "core/fdisk/volume_w.h"
#include "core/fdisk/win_snapshot.h"

namespace {

constexpr std::uint32_t kSectors = 2048;  // the part of the volume the tests use

// Changing the tag changes every byte, so a single sector of the wrong write is noticed. With tag
// 0xA0, byte 0 is 0xA0 and byte 512 is 0xA0 ^ 1 ^ 0 = 0xA1, which tells neighbouring sectors
// apart. Only the low eight bits of the sector number count, so the pattern repeats after 256
// sectors.
std::vector<std::uint8_t> Pattern(std::uint8_t tag, std::uint64_t sectors) {
  std::vector<std::uint8_t> data(sectors * 512);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(tag ^ (i / 512) ^ (i * 7));
  return data;
}

// Loads a computer with one disk image of two adjoining partitions (2048 + 40960 = 43008) and
// fills the start of the first with pattern 0xA0, the old contents that the snapshots are measured
// against.
class WinSnapshotTest : public WindowsModelTest {
 protected:
  void SetUp() override {
    WindowsModelTest::SetUp();
    image_ = dir_ / "usb.img";
    testkit::MakeSparseFile(image_, 64 * testkit::kMiB);
    testkit::WriteMbrTable(image_, {{2048, 40960, "c"}, {43008, 0, "7"}});
    Table("image " + image_.string() + " bus=usb\n");
    computer_ = Load();
    ASSERT_NE(computer_, nullptr);
    std::vector<holder*> parts = Partitions(computer_->FirstDisk());
    ASSERT_EQ(parts.size(), 2u);
    first_ = parts[0];
    // The holders own these handlers and the fixture only borrows them, so it does not release
    // them.
    volume_ = dynamic_cast<win_vol_handler*>(parts[0]->VolHandler());
    other_ = dynamic_cast<win_vol_handler*>(parts[1]->VolHandler());
    ASSERT_NE(volume_, nullptr);
    ASSERT_TRUE(volume_->OpInt(Fdisk::kIoWrite, 0, Pattern(0xA0, kSectors).data(), kSectors).IsOk());
  }

  // CreateSnapshotVolume hands over a raw pointer that the caller must delete, and may return
  // null.
  std::unique_ptr<Fdisk::SnapshotVolume> Snapshot(win_vol_handler* volume) {
    return std::unique_ptr<Fdisk::SnapshotVolume>(volume->CreateSnapshotVolume());
  }

  std::filesystem::path image_;
  LocalComputerWithWindowsImpl* computer_ = nullptr;
  holder* first_ = nullptr;
  win_vol_handler* volume_ = nullptr;
  win_vol_handler* other_ = nullptr;
};

TEST_F(WinSnapshotTest, ReadsKeepTheOldContentsWhileWritesGoToTheLiveVolume) {
  ASSERT_TRUE(volume_->CanSnapshot());
  auto snapshot = Snapshot(volume_);
  ASSERT_NE(snapshot, nullptr);
  EXPECT_EQ(snapshot->GetSectorSize(), 512u);
  EXPECT_EQ(snapshot->GetSize(), volume_->GetSize());
  ASSERT_TRUE(snapshot->Control(kSnapControlBegin | kSnapControlLock).IsOk());
  // A block count of 0 with a null bitmap sets no blocks, which leaves the snapshot without bitmap
  // mode.
  ASSERT_TRUE(snapshot->SetBitmap(0, 1, 0, nullptr).IsOk());
  EXPECT_FALSE(snapshot->IsBitmapSupported());
  std::u16string path;
  EXPECT_TRUE(snapshot->GetInternalPath(path).IsOk());

  const std::vector<std::uint8_t> before = Pattern(0xA0, kSectors);
  // Shared by the two threads, so it has to be atomic: the writer sets it once and the reading
  // loop polls it.
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // Overwrite the volume piece by piece, several times over.
    for (int round = 0; round < 3; ++round) {
      // The rounds use the tags 0xB0, 0xB1 and 0xB2, each written in 32 pieces of 64 sectors. None
      // equals 0xA0, so new data in a snapshot read shows as a difference.
      const std::vector<std::uint8_t> data = Pattern(static_cast<std::uint8_t>(0xB0 + round), kSectors);
      for (std::uint32_t s = 0; s < kSectors; s += 64) {
        ASSERT_TRUE(volume_->OpInt(Fdisk::kIoWrite, s, const_cast<std::uint8_t*>(data.data()) + s * 512, 64).IsOk());
      }
    }
    done = true;
  });
  std::vector<std::uint8_t> read(kSectors * 512);
  int passes = 0;
  // The minimum of three passes makes sure the snapshot is read even if the writer finishes before
  // the loop starts.
  while (!done || passes < 3) {
    ASSERT_TRUE(snapshot->IoOp(Fdisk::kIoRead, 0, read.data(), kSectors).IsOk());
    ASSERT_EQ(read, before);
    ++passes;
  }
  // The thread uses locals of this test by reference, so it must have ended before they go. Only
  // then is the live content final.
  writer.join();
  // The live volume, and the image file, hold the last round.
  const std::vector<std::uint8_t> last = Pattern(0xB2, kSectors);
  // The image is read directly at the partition's offset, past the volume handler, to show that
  // the writes reached the disk while the snapshot stood.
  EXPECT_EQ(testkit::ReadBytes(image_, first_->FirstSector() * 512, last.size()), last);
  ASSERT_TRUE(snapshot->IoOp(Fdisk::kIoRead, 0, read.data(), kSectors).IsOk());
  EXPECT_EQ(read, before);
  // Released, the snapshot reads nothing more from the library.
  ASSERT_TRUE(snapshot->Control(kSnapControlClose).IsOk());
  EXPECT_EQ(snapshot->GetSnapshotHandle(), 0u);
}

TEST_F(WinSnapshotTest, BeforeItIsTakenTheSnapshotReadsTheLiveVolume) {
  auto snapshot = Snapshot(volume_);
  std::vector<std::uint8_t> read(8 * 512);
  ASSERT_TRUE(snapshot->IoOp(Fdisk::kIoRead, 0, read.data(), 8).IsOk());
  EXPECT_EQ(read, Pattern(0xA0, 8));
  // No Control call was made, so nothing is frozen yet and the second read must follow this write
  // from 0xA0 to 0xC0.
  ASSERT_TRUE(volume_->OpInt(Fdisk::kIoWrite, 0, Pattern(0xC0, 8).data(), 8).IsOk());
  ASSERT_TRUE(snapshot->IoOp(Fdisk::kIoRead, 0, read.data(), 8).IsOk());
  EXPECT_EQ(read, Pattern(0xC0, 8));
}

TEST_F(WinSnapshotTest, TheSnapshotIsReadOnlyAndRefusesOutOfOrderCalls) {
  auto snapshot = Snapshot(volume_);
  std::vector<std::uint8_t> data = Pattern(0xEE, 1);
  EXPECT_EQ(snapshot->IoOp(Fdisk::kIoWrite, 0, data.data(), 1).GetCode(), 0x102009u);
  EXPECT_EQ(snapshot->IoOp(Fdisk::kIoInvalidate, 0, nullptr, 0).GetCode(), 0x102009u);
  // An error code alone would not show that the refused write left the data alone, so the image is
  // looked at as well.
  EXPECT_EQ(testkit::ReadBytes(image_, first_->FirstSector() * 512, 512), Pattern(0xA0, 1));
  // A bitmap before the snapshot is taken, and a second one, are refused.
  EXPECT_EQ(snapshot->SetBitmap(0, 1, 0, nullptr).GetCode(), 0x102008u);
  ASSERT_TRUE(snapshot->Control(kSnapControlLock).IsOk());
  EXPECT_EQ(snapshot->Control(kSnapControlLock).GetCode(), 0x102004u);
  ASSERT_TRUE(snapshot->SetBitmap(0, 1, 0, nullptr).IsOk());
  EXPECT_EQ(snapshot->SetBitmap(0, 1, 0, nullptr).GetCode(), 0x102008u);
  // Starts with a valid pointer so the test can see it being cleared. A null volume with a sector
  // of all ones means that there is no next sector.
  Fdisk::SnapshotVolume* next = snapshot.get();
  std::uint64_t sector = 0;
  ASSERT_TRUE(snapshot->GetNextSector(next, sector).IsOk());
  EXPECT_EQ(next, nullptr);
  EXPECT_EQ(sector, ~std::uint64_t{0});
  // Filled beforehand, so that an empty list afterwards proves it was cleared. The forced status
  // applies to one library call, and GetOpenFiles still reports success.
  std::vector<std::uint64_t> ids{1, 2};
  drvgate::test::ForceStatus("sbGetVolumeOpenedFileIDs", 87, 1);
  EXPECT_TRUE(snapshot->GetOpenFiles(ids).IsOk());
  EXPECT_TRUE(ids.empty());
  std::vector<Fdisk::SectorRange> changed{{1, 1}};
  EXPECT_EQ(snapshot->GetChangedSectors("", {0, 1}, changed).GetCode(), 0x10200Cu);
  EXPECT_TRUE(changed.empty());
  EXPECT_TRUE(snapshot->GetTrackingId().empty());
  EXPECT_EQ(snapshot->AllocateSharedMemory().GetCode(), 0x102005u);
  EXPECT_FALSE(snapshot->IsVirtual());
  EXPECT_EQ(snapshot->QueryReservedValue(), -1);
}

// A snapshot volume keeps one reference on its device for as long as it lives. The count is
// compared with its earlier value because the holder and the computer's own use are part of it.
TEST_F(WinSnapshotTest, TheLastSnapshotVolumeReleasesItsDevice) {
  const std::uint32_t refs = volume_->RefCount();
  {
    auto snapshot = Snapshot(volume_);
    EXPECT_EQ(volume_->RefCount(), refs + 1);
  }
  EXPECT_EQ(volume_->RefCount(), refs);
  // A handler that has not been given a volume yields null and no half-made object. The test owns
  // this handler and so releases it itself.
  auto fresh = computer_->CreateVolumeHandler();
  EXPECT_EQ(fresh->CreateSnapshotVolume(), nullptr);  // nothing to snapshot yet
  fresh->ReleaseRef();
}

TEST_F(WinSnapshotTest, JoinedVolumesFormOneSetTakenTogether) {
  // The two volumes get different contents, 0xA0 and 0x50, so a read served from the wrong member
  // of the set would be noticed.
  ASSERT_TRUE(other_->OpInt(Fdisk::kIoWrite, 0, Pattern(0x50, 16).data(), 16).IsOk());
  auto a = Snapshot(volume_);
  auto b = Snapshot(other_);
  ASSERT_TRUE(b->JoinSnapshot(a.get()));
  // A volume cannot join itself.
  EXPECT_FALSE(b->JoinSnapshot(b.get()));
  std::map<std::uint32_t, Fdisk::SnapshotVolume*> list;
  ASSERT_TRUE(a->GetVolumeList(list).IsOk());
  EXPECT_EQ(list.size(), 2u);
  // Called on one member only, yet it takes the snapshot for the whole set, so both then report
  // the same handle.
  ASSERT_TRUE(a->Control(kSnapControlLock).IsOk());
  EXPECT_EQ(a->GetSnapshotHandle(), b->GetSnapshotHandle());
  // Only the second bitmap starts the set.
  ASSERT_TRUE(a->SetBitmap(0, 1, 0, nullptr).IsOk());
  auto* set = dynamic_cast<win_snapshot_volume*>(a.get())->Set().get();
  // The set may not start while a member still lacks its bitmap, or that volume would run without
  // its settings.
  EXPECT_EQ(set->Flags() & kSetStarted, 0u);
  ASSERT_TRUE(b->SetBitmap(0, 1, 0, nullptr).IsOk());
  EXPECT_NE(set->Flags() & kSetStarted, 0u);
  ASSERT_TRUE(other_->OpInt(Fdisk::kIoWrite, 0, Pattern(0x51, 16).data(), 16).IsOk());
  ASSERT_TRUE(volume_->OpInt(Fdisk::kIoWrite, 0, Pattern(0x52, 16).data(), 16).IsOk());
  std::vector<std::uint8_t> read(16 * 512);
  ASSERT_TRUE(b->IoOp(Fdisk::kIoRead, 0, read.data(), 16).IsOk());
  EXPECT_EQ(read, Pattern(0x50, 16));
  ASSERT_TRUE(a->IoOp(Fdisk::kIoRead, 0, read.data(), 16).IsOk());
  EXPECT_EQ(read, Pattern(0xA0, 16));
  // A taken set takes no more volumes.
  auto c = Snapshot(other_);
  EXPECT_FALSE(c->JoinSnapshot(a.get()));
}

TEST_F(WinSnapshotTest, AFailedCreationNamesTheVolume) {
  // The last argument limits the forced status to one call, so the later attempts in this test get
  // past this step.
  drvgate::test::ForceStatus("sbCreateSnapshotEx", drvgate::kNotEnoughMemory, 1);
  auto snapshot = Snapshot(volume_);
  const Common::Error error = snapshot->Control(kSnapControlLock);
  EXPECT_EQ(error.GetCode(), 0x10C447u);
  std::uint8_t letter = 0;
  ASSERT_TRUE(volume_->VolGetLetter(letter).IsOk());
  EXPECT_EQ(error.GetText(), u"Failed to create a snapshot of volume '" + std::u16string(1, letter) + u":'.");
  // A failed add closes the set again: a later lock starts from scratch.
  drvgate::test::ForceStatus("sbAddSnapshotVolumeEx", drvgate::kAccessDenied, 1);
  EXPECT_EQ(snapshot->Control(kSnapControlLock).GetCode(), 0x10C448u);
  EXPECT_EQ(snapshot->GetSnapshotHandle(), 0u);
  // The handle went back to 0 after the failed add. If the half-built set had stayed open, this
  // lock would be refused as a second one.
  EXPECT_TRUE(snapshot->Control(kSnapControlLock).IsOk());
}

// Says every volume takes a block bitmap, as the system's snapshot service would.
class BitmapProvider : public drvgate::SnapshotProvider {
 public:
  drvgate::Status CreateVss(const drvgate::VssCreateParams&) override { return drvgate::kSuccess; }
  bool SupportsBitmap(const std::string&, std::uint64_t) override { return true; }
  drvgate::Status Lock() override { return drvgate::kSuccess; }
  drvgate::Status VssApiStatus(drvgate::VssStatus*) override { return drvgate::kSuccess; }
  std::vector<drvgate::VssStatus> WriterStatuses() override { return {}; }
};

TEST_F(WinSnapshotTest, BitmapModeSavesOldBlocksInTheCacheAndReadsThemBack) {
  drvgate::test::SetSnapshotProvider(std::make_shared<BitmapProvider>());
  testkit::TempDir cacheDir;
  // The folder is set before the snapshot is taken, so that the cache already finds it when it
  // makes its file.
  computer_->SetSnapshotCacheSettings(cacheDir.path().u16string().c_str(), 0);
  auto snapshot = Snapshot(volume_);
  ASSERT_TRUE(snapshot->Control(kSnapControlBegin | kSnapControlLock).IsOk());
  EXPECT_TRUE(snapshot->IsBitmapSupported());
  // Blocks of 4 sectors from sector 0; every block in use.
  ASSERT_TRUE(snapshot->SetBitmap(0, 4, volume_->SectorCount() / 4, nullptr).IsOk());
  EXPECT_EQ(snapshot->GetBlockSectors(), 4u);

  const std::vector<std::uint8_t> before = Pattern(0xA0, kSectors);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    const std::vector<std::uint8_t> data = Pattern(0xD0, kSectors);
    // A piece of 8 sectors covers two whole blocks of 4, so the writes line up with the blocks.
    // The unaligned case is left to the reads.
    for (std::uint32_t s = 0; s < kSectors; s += 8) {
      ASSERT_TRUE(volume_->OpInt(Fdisk::kIoWrite, s, const_cast<std::uint8_t*>(data.data()) + s * 512, 8).IsOk());
    }
    done = true;
  });
  std::vector<std::uint8_t> read(kSectors * 512);
  int passes = 0;
  while (!done || passes < 2) {
    ASSERT_TRUE(snapshot->IoOp(Fdisk::kIoRead, 0, read.data(), kSectors).IsOk());
    ASSERT_EQ(read, before);
    // A piece that starts inside a block: 8 sectors from sector 2.
    std::vector<std::uint8_t> piece(8 * 512);
    // Sectors 2 to 9 touch three blocks: the second half of block 0, all of block 1 and the first
    // half of block 2. The read has to cut the outer two correctly, even if some blocks come from
    // the cache and others from the volume.
    ASSERT_TRUE(snapshot->IoOp(Fdisk::kIoRead, 2, piece.data(), 8).IsOk());
    ASSERT_TRUE(std::equal(piece.begin(), piece.end(), before.begin() + 2 * 512));
    ++passes;
  }
  writer.join();
  EXPECT_EQ(testkit::ReadBytes(image_, first_->FirstSector() * 512, before.size()), Pattern(0xD0, kSectors));
  // The old blocks went through the cache: its file lies in the folder
  // given, without a name.
  auto* windows = dynamic_cast<win_snapshot_volume*>(snapshot.get());
  // 10 ms apart for up to a minute: a loaded machine may hold the library's thread back.
  for (int i = 0; i < 6000 && windows->CachedExtents() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Must hold before the final read, which would otherwise prove nothing about data coming back
  // out of the cache.
  EXPECT_GT(windows->CachedExtents(), 0u);
  ASSERT_NE(win_snapshot_cache::Current(), nullptr);
  EXPECT_TRUE(win_snapshot_cache::Current()->HasFile());
  EXPECT_TRUE(std::filesystem::is_empty(cacheDir.path()));
  // The whole range has been overwritten on the live volume by now, so the old contents can only
  // come from what was saved.
  ASSERT_TRUE(snapshot->IoOp(Fdisk::kIoRead, 0, read.data(), kSectors).IsOk());
  EXPECT_EQ(read, before);
  // Closing the set lets the cache go.
  ASSERT_TRUE(snapshot->Control(kSnapControlClose).IsOk());
  EXPECT_EQ(win_snapshot_cache::Current(), nullptr);
}

// ---------------------------------------------------------------- write cache

class SnapshotCacheTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The computers go first, while the factory that made them is still set. Both are process-wide
    // and would otherwise carry over into the next test.
    da_computer::ReleaseAll();
    SetLocalComputerFactory(nullptr);
  }
};

TEST_F(SnapshotCacheTest, AppendsAreReadBackFromAnAnonymousFileInTheConfiguredFolder) {
  testkit::TempDir dir;
  // Neither level of this path exists yet, so preparing the cache has to create both.
  const auto folder = dir / "not" / "yet";
  SetLocalComputerFactory([]() -> local_computer* { return new local_computer(); });
  local_computer* computer = GetLocalComputer(0);
  ASSERT_NE(computer, nullptr);
  computer->SetSnapshotCacheSettings(folder.u16string().c_str(), 0);

  win_snapshot_cache* cache = win_snapshot_cache::Obtain();
  ASSERT_TRUE(cache->Prepare().IsOk());
  EXPECT_EQ(cache->Folder(), folder.string());
  const std::string a(100, 'a'), b(100, 'b');
  // Starts at 1 so that the expected 0 shows that Append really set it.
  std::uint64_t offset = 1;
  ASSERT_TRUE(cache->Append(a.data(), a.size(), offset).IsOk());
  EXPECT_EQ(offset, 0u);
  ASSERT_TRUE(cache->Append(b.data(), b.size(), offset).IsOk());
  EXPECT_EQ(offset, 100u);
  std::string back(150, '\0');
  // Reads 150 bytes from offset 50, that is bytes 50 to 199: the last 50 of the first append and
  // all 100 of the second. The same length from offset 100 would end at 250, past the 200 bytes
  // written, and is refused as a whole.
  ASSERT_TRUE(cache->Read(back.data(), 150, 50).IsOk());
  EXPECT_EQ(back, std::string(50, 'a') + std::string(100, 'b'));
  EXPECT_EQ(cache->Read(back.data(), 150, 100).GetCode(), 0x10C459u);  // past the end
  // The folder was made, and the file has no name in it.
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_TRUE(std::filesystem::is_empty(folder));
  // One process-wide cache, counted.
  win_snapshot_cache* again = win_snapshot_cache::Obtain();
  EXPECT_EQ(again, cache);
  // Obtain adds a count on the one shared cache, so each needs its own Release. After this one the
  // cache still stands, and the next one removes it.
  again->Release();
  EXPECT_EQ(win_snapshot_cache::Current(), cache);
  cache->Release();
  EXPECT_EQ(win_snapshot_cache::Current(), nullptr);
}

}  // namespace
