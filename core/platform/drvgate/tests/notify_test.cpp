#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "core/platform/drvgate/tests/fixture.h"

namespace drvgate::testing {
namespace {

struct Seen {
  std::mutex mu;
  std::vector<EventRecord> events;
  std::thread::id thread;
};
Seen seen;
Seen other;

void Record(const EventRecord* e) {
  std::lock_guard<std::mutex> lock(seen.mu);
  seen.events.push_back(*e);
  seen.thread = std::this_thread::get_id();
}
void RecordOther(const EventRecord* e) {
  std::lock_guard<std::mutex> lock(other.mu);
  other.events.push_back(*e);
}

// Polls 10 ms apart for up to a minute: the watcher thread answers within
// milliseconds, but a heavily loaded machine may keep it waiting for seconds.
constexpr int kPolls = 6000;

bool WaitFor(Seen& s, std::uint32_t code, std::uint32_t number = 0) {
  for (int i = 0; i < kPolls; ++i) {
    {
      std::lock_guard<std::mutex> lock(s.mu);
      for (auto& e : s.events)
        if (e.code == code && e.number == number) return true;
    }
    usleep(10000);
  }
  return false;
}

class NotifyTest : public DrvgateTest {
 protected:
  void SetUp() override {
    std::lock_guard<std::mutex> a(seen.mu);
    seen.events.clear();
    std::lock_guard<std::mutex> b(other.mu);
    other.events.clear();
  }
};

TEST_F(NotifyTest, OutsideTableChangeIsReportedOnALibraryThread) {
  std::string usb = UsbMbrImage();
  std::string sata = GptImage();
  Table("image " + sata + " bus=sata\nimage " + usb + "\n");
  Start();
  ASSERT_EQ(sbAddNotification(Record, 0x5F, 0), kSuccess);
  Handle before = OpenVolume(3);  // the first USB volume
  ASSERT_EQ(Info(before).letter, 'E');

  // Another program shrinks the NTFS partition and adds one behind it.
  testkit::RunOk({"sfdisk", "-q", "--no-reread", "--no-tell-kernel", "-N", "2", usb}, "43008,20000\n");
  testkit::RunOk({"sfdisk", "-q", "--no-reread", "--no-tell-kernel", "--append", usb}, "70000,10000,83\n");
  ASSERT_TRUE(WaitFor(seen, kEventDriveChanged, 2));
  ASSERT_TRUE(WaitFor(seen, kEventVolumesChanged));
  {
    std::lock_guard<std::mutex> lock(seen.mu);
    EXPECT_NE(seen.thread, std::this_thread::get_id());
  }

  // The watcher may have reported the first edit before the second one was
  // written; wait until it has caught up with both.
  testkit::TableDump t = testkit::ReadTable(usb);
  std::uint32_t count = 0;
  for (int i = 0; i < kPolls; ++i) {
    ASSERT_EQ(sbGetVolumes(&count), kSuccess);
    if (count == 2 + t.partitions.size()) break;
    usleep(10000);
  }
  ASSERT_EQ(count, 2 + t.partitions.size());
  for (std::size_t i = 0; i < t.partitions.size(); ++i) {
    VolumeInfo info = Info(OpenVolume(3 + static_cast<std::uint32_t>(i)));
    EXPECT_EQ(info.firstSector, t.partitions[i].start);
    EXPECT_EQ(info.sectorCount, t.partitions[i].size);
  }
  // The unchanged partition is still the same volume, letter and all.
  VolumeInfo kept = Info(before);
  EXPECT_EQ(kept.letter, 'E');
  EXPECT_EQ(kept.sectorCount, 40960u);
  EXPECT_EQ(sbRemoveNotification(Record), kSuccess);
}

TEST_F(NotifyTest, SentEventsReachTheCallbacksWhoseMaskHasThem) {
  std::string usb = UsbMbrImage();
  Table("image " + usb + "\n");
  Start();
  ASSERT_EQ(sbAddNotification(Record, kEventVolumeChanged | kEventDriveRangeChanged, 0), kSuccess);
  ASSERT_EQ(sbAddNotification(RecordOther, kEventDrivesChanged, 0), kSuccess);
  EventRecord e;
  e.code = kEventVolumeChanged;
  e.number = 2;
  ASSERT_EQ(sbNotify(&e), kSuccess);
  e = EventRecord{};
  e.code = kEventDriveRangeChanged;
  e.number = 1;
  e.drive = 1;
  e.firstSector = 2048;
  e.sectorCount = 16;
  ASSERT_EQ(sbNotify(&e), kSuccess);
  e = EventRecord{};
  e.code = kEventDrivesChanged;
  ASSERT_EQ(sbNotify(&e), kSuccess);
  ASSERT_TRUE(WaitFor(seen, kEventVolumeChanged, 2));
  ASSERT_TRUE(WaitFor(seen, kEventDriveRangeChanged, 1));
  ASSERT_TRUE(WaitFor(other, kEventDrivesChanged));
  {
    std::lock_guard<std::mutex> lock(seen.mu);
    for (auto& ev : seen.events) EXPECT_NE(ev.code, kEventDrivesChanged);
    EXPECT_EQ(seen.events.back().firstSector, 2048u);
  }

  EventRecord bad;
  bad.size = 520;
  EXPECT_EQ(sbNotify(&bad), kInvalidParameter);
  bad = EventRecord{};
  bad.code = 32;
  EXPECT_EQ(sbNotify(&bad), kInvalidParameter);
  bad.code = kEventDriveChanged;
  bad.number = 9;
  EXPECT_EQ(sbNotify(&bad), kInvalidParameter);

  // Once removed, a callback is never called again.
  ASSERT_EQ(sbRemoveNotification(Record), kSuccess);
  std::size_t before;
  {
    std::lock_guard<std::mutex> lock(seen.mu);
    before = seen.events.size();
  }
  std::size_t otherBefore;
  {
    std::lock_guard<std::mutex> lock(other.mu);
    otherBefore = other.events.size();
  }
  e = EventRecord{};
  e.code = kEventVolumeChanged;
  e.number = 1;
  ASSERT_EQ(sbNotify(&e), kSuccess);
  e.code = kEventDrivesChanged;
  e.number = 0;
  ASSERT_EQ(sbNotify(&e), kSuccess);
  // Events go out in order: once the later one arrived, the earlier is done.
  for (int i = 0; i < kPolls; ++i) {
    std::lock_guard<std::mutex> lock(other.mu);
    if (other.events.size() > otherBefore) break;
    usleep(10000);
  }
  std::lock_guard<std::mutex> lock(seen.mu);
  EXPECT_EQ(seen.events.size(), before);
  EXPECT_EQ(sbRemoveNotification(Record), kInvalidParameter);
}

TEST_F(NotifyTest, EditedDriveTableBringsAndTakesDrives) {
  std::string usb = UsbMbrImage();
  std::string sata = GptImage();
  Table("image " + usb + "\n");
  Start();
  ASSERT_EQ(sbAddNotification(Record, kEventDrivesChanged, 0), kSuccess);
  testkit::WriteFile(table_, "image " + sata + " bus=sata\nimage " + usb + "\n");
  ASSERT_TRUE(WaitFor(seen, kEventDrivesChanged));
  std::uint32_t count = 0;
  ASSERT_EQ(sbGetDrives(&count), kSuccess);
  ASSERT_EQ(count, 2u);
  DriveInfo info;
  ASSERT_EQ(sbGetDriveInfo(OpenDrive(1), &info), kSuccess);
  EXPECT_EQ(info.busType, kBusSata);

  // A table that no longer parses is ignored; the drives stay as they were.
  {
    std::lock_guard<std::mutex> lock(seen.mu);
    seen.events.clear();
  }
  testkit::WriteFile(table_, "image " + usb + " bus=floppy\n");
  usleep(300000);
  ASSERT_EQ(sbGetDrives(&count), kSuccess);
  EXPECT_EQ(count, 2u);
  // Removing the image file takes its drive away.
  std::filesystem::remove(sata);
  testkit::WriteFile(table_, "image " + sata + " bus=sata\nimage " + usb + "\n");
  ASSERT_TRUE(WaitFor(seen, kEventDrivesChanged));
  ASSERT_EQ(sbGetDrives(&count), kSuccess);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(sbRemoveNotification(Record), kSuccess);
}

}  // namespace
}  // namespace drvgate::testing
