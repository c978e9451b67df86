// The journal-replay view: reads see the replayed volume, and the replayed
// blocks reach the device before the first change, whichever way it is made.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "core/file/filesys/filesys.h"
#include "testing/fake_fs_driver.h"
#include "testing/image_disk.h"
#include "testing/testkit.h"

namespace filesys_journal_test {

constexpr std::uint32_t kSector = 512;

// A view that answers replayed sectors from memory and writes them below at Commit.
class OverlayView : public JournalReplayView {
 public:
  explicit OverlayView(Fdisk::SimpleDisk* below) : below_(below) {
    SetSectorSize(below->GetSectorSize());
    SetSize(below->GetSize());
  }
  std::map<std::uint64_t, std::vector<std::uint8_t>> replayed;  // by device sector
  bool failCommit = false;
  int commits = 0;

  // Writes pass straight down and leave the replayed map alone. Anything else is first answered by
  // the disk below, then patched in place: with first = 8 and count = 2, a replayed sector 9
  // overwrites the buffer from byte 512. A failed read returns before any patching.
  Common::Error IoOp(std::uint32_t op, std::uint64_t first, void* buffer, std::uint64_t count) override {
    if (op == Fdisk::kIoWrite) return below_->IoOp(op, first, buffer, count);
    Common::Error e = below_->IoOp(op, first, buffer, count);
    if (e.HasError()) return e;
    for (std::uint64_t s = 0; s < count; ++s) {
      auto it = replayed.find(first + s);
      if (it != replayed.end()) std::memcpy(static_cast<std::uint8_t*>(buffer) + s * kSector, it->second.data(), kSector);
    }
    return {};
  }
  // Sectors go down in ascending order and the first failing write ends the loop, leaving earlier
  // ones written. The failCommit check comes before the loop, so a forced failure leaves the
  // device untouched.
  Common::Error Commit() override {
    ++commits;
    if (failCommit) return MakeFileError(CORVANE_HERE, Msg::Id::FileWriteError);
    for (auto& [sector, bytes] : replayed) {
      Common::Error e = below_->IoOp(Fdisk::kIoWrite, sector, bytes.data(), 1);
      if (e.HasError()) return e;
    }
    return {};
  }

 private:
  Fdisk::SimpleDisk* below_;
};

// Borrowed pointer: OpenOverlay hands ownership to its caller, so this is usable only while that
// view is alive.
OverlayView* g_lastView = nullptr;
JournalReplayRequest g_lastRequest;

Common::Error OpenOverlay(const JournalReplayRequest& request, std::unique_ptr<JournalReplayView>& view) {
  g_lastRequest = request;
  auto made = std::make_unique<OverlayView>(request.disk);
  // Replays volume sector 5. With the volume starting at device sector 4, that is device sector 9,
  // the one the tests read from the image.
  made->replayed[request.startSector + 5] = std::vector<std::uint8_t>(kSector, 0x77);
  g_lastView = made.get();
  view = std::move(made);
  return {};
}

// Members are destroyed in reverse order, so the driver goes before the disk it points to, and the
// disk before the directory with its image.
struct Fixture {
  testkit::TempDir dir;
  std::unique_ptr<testkit::ImageDisk> disk;
  std::unique_ptr<testkit::FakeFsDriver> driver;
  Fixture() {
    testkit::MakeSparseFile(dir / "v.img", 64 * kSector);
    disk = std::make_unique<testkit::ImageDisk>(dir / "v.img");
    driver = std::make_unique<testkit::FakeFsDriver>(disk.get(), 4, 60, 3);
  }
  // The opener is global; clearing it keeps the next test from inheriting it, which the test
  // without an opener depends on.
  ~Fixture() { SetJournalReplayOpener(nullptr); }
  std::vector<std::uint8_t> Image(std::uint64_t sector) {
    return testkit::ReadBytes(dir / "v.img", sector * kSector, kSector);
  }
};

TEST(FilesysJournal, WithoutAnOpenerReplayIsRefusedAsACorruptedVolume) {
  Fixture f;
  Common::Error e = ScopedNewHandler::Run([&] { f.driver->VirtualJournalReplay(0x30); });
  EXPECT_EQ(e.GetCode(), Msg::Id::FileCorrupted);
  ASSERT_NE(e.Head()->cause, nullptr);
  EXPECT_EQ(f.driver->Device(), f.driver->BaseDevice());
}

TEST(FilesysJournal, ReadsSeeTheReplayAndTheFirstChangeCommitsIt) {
  struct Case {
    const char* how;
    bool direct;
  } cases[] = {{"through a cached buffer", false}, {"by an uncached write", true}};
  for (const Case& c : cases) {
    Fixture f;
    SetJournalReplayOpener(&OpenOverlay);
    f.driver->VirtualJournalReplay(0x30);
    EXPECT_EQ(g_lastRequest.startSector, 4u);
    EXPECT_EQ(g_lastRequest.sectorCount, 60u);
    EXPECT_EQ(g_lastRequest.kindMask, 0x30u);
    {
      FileSystemDriver::Buffer b = f.driver->GetBuffer(5, 1);
      EXPECT_EQ(b.Data()[0], 0x77) << c.how;
    }
    EXPECT_EQ(f.Image(9)[0], 0) << c.how;  // nothing written yet
    // A newer change of the replayed sector must not be overwritten later.
    const std::vector<std::uint8_t> newer(kSector, 0x99);
    if (c.direct) {
      // The read above went through the cache, so the sector is released before being written past
      // it.
      f.driver->ReleaseCachedRange(5);
      f.driver->WriteNoCache(newer.data(), 5, 1);
    } else {
      FileSystemDriver::Buffer b = f.driver->GetBuffer(5, 1);
      b.PrepareToWrite();
      std::memcpy(b.Data(), newer.data(), kSector);
      b.SetDirty();
    }
    // Checked before Flush, so the commit must come from the change itself and not from writing
    // out the cache.
    EXPECT_EQ(f.driver->Device(), f.driver->BaseDevice()) << c.how;
    f.driver->Flush();
    // Had the replay been committed after the change, this sector would hold 0x77 again.
    EXPECT_EQ(f.Image(9), newer) << c.how;
  }
}

TEST(FilesysJournal, AFailedCommitKeepsTheViewAndChangesNothing) {
  Fixture f;
  SetJournalReplayOpener(&OpenOverlay);
  f.driver->VirtualJournalReplay(0x30);
  // The view exists only once the replay has been requested, so the failure can't be armed
  // earlier.
  g_lastView->failCommit = true;
  const std::vector<std::uint8_t> data(kSector, 0x42);
  Common::Error e = ScopedNewHandler::Run([&] { f.driver->WriteNoCache(data.data(), 20, 1); });
  EXPECT_EQ(e.GetCode(), Msg::Id::FileWriteError);
  EXPECT_NE(f.driver->Device(), f.driver->BaseDevice());
  // Volume sector 20 is device sector 24: the refused write must not reach it.
  EXPECT_EQ(f.Image(24)[0], 0);
  EXPECT_FALSE(f.driver->Written());
}

}  // namespace filesys_journal_test
