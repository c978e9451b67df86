/*
 * Exercises the change-notification service with real change handles on a temporary directory: how
 * ids are given out and reused, when a change is reported, and removal from inside a listener. The
 * service's state is process-wide, so the fixture demands that each test leaves no worker and no
 * group behind; a leftover would shift the ids the next test expects. Listeners run on worker
 * threads and pass their results to the test through a mutex or an atomic.
 */
#include "core/file/windows/change_notify.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/file/windows/winnt_dir.h"
#include "testing/testkit.h"
#include "testing/win_drives.h"

namespace change_notify_test {

namespace Service = ChangeNotificationService;

class RecordingListener : public ChangeListener {
 public:
  void OnChange(i_dir* directory) override {
    std::lock_guard<std::mutex> hold(lock);
    paths.push_back(directory->GetPath());
    threads.push_back(std::this_thread::get_id());
    changed.notify_all();
  }
  bool WaitForCalls(std::size_t n) {
    std::unique_lock<std::mutex> hold(lock);
    // Counts all calls so far, so a call that came before the wait is not missed. After 10 seconds
    // without enough calls the answer is false.
    return changed.wait_for(hold, std::chrono::seconds(10), [&] { return paths.size() >= n; });
  }
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::u16string> paths;
  std::vector<std::thread::id> threads;

 protected:
  void Destroy() override {}  // lives on the test's stack
};

// The last directory object holding an id may be the worker's own fresh one,
// so the workers end shortly after the last removal.
bool WorkersEnd() {
  // Polls for at least 10 seconds (1000 times 10 ms) before giving up.
  for (int i = 0; i < 1000 && Service::WorkerCountForTesting() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return Service::WorkerCountForTesting() == 0;
}

class ChangeNotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(drives_.Root() / "w");
    dir_.reset(static_cast<winnt_dir*>(list_->OpenWin32Dir(u"C:\\w\\")));
  }
  void TearDown() override {
    dir_.reset();
    EXPECT_TRUE(WorkersEnd());
    EXPECT_EQ(Service::GroupCountForTesting(), 0u);
  }
  WinFs::Handle Handle() { return dir_->OpenNotification(); }

  // Members are destroyed from the bottom up, so the drives outlive the directory objects. The
  // listener goes first, which works because TearDown has already reset `dir_` and waited for the
  // workers.
  testkit::WinDrives drives_;
  std::unique_ptr<win32_dir> list_{win32_dir::OpenDefault()};
  std::unique_ptr<winnt_dir> dir_;
  RecordingListener listener_;
};

TEST_F(ChangeNotifyTest, IdsFillGroupsOf63AndFreedSlotsComeBack) {
  std::vector<std::uint32_t> ids;
  // The first 63 registrations fill one group, and the 64th opens a second: 1 + slot 0 + 63 * 1 =
  // 64.
  for (int i = 0; i < 64; ++i) ids.push_back(Service::Register(0, Handle(), dir_.get(), &listener_));
  for (int i = 0; i < 64; ++i) EXPECT_EQ(ids[i], static_cast<std::uint32_t>(i + 1));
  EXPECT_EQ(Service::GroupCountForTesting(), 2u);
  EXPECT_EQ(Service::WorkerCountForTesting(), 2u);
  EXPECT_EQ(Service::Register(3, WinFs::kInvalidHandle, nullptr, nullptr), 0u);
  // A new registration takes the lowest free slot of the first group with room, hence 3 and not
  // 65.
  EXPECT_EQ(Service::Register(0, Handle(), dir_.get(), &listener_), 3u);
  // Replacing the listener keeps the id; an id of no slot is refused.
  RecordingListener other;
  EXPECT_EQ(Service::Register(64, WinFs::kInvalidHandle, dir_.get(), &other), 64u);
  // Two groups cover the ids 1 to 126, so 200 belongs to no slot.
  EXPECT_EQ(Service::Register(200, WinFs::kInvalidHandle, dir_.get(), &other), 0u);
  for (std::uint32_t id : ids) EXPECT_EQ(Service::Register(id, WinFs::kInvalidHandle, nullptr, nullptr), 0u);
  // The last removal stopped every worker; a new registration starts one again.
  EXPECT_EQ(Service::GroupCountForTesting(), 0u);
  // No polling is needed: the last removal comes from a thread that is not a worker, and Register
  // joins the workers before it returns.
  EXPECT_EQ(Service::WorkerCountForTesting(), 0u);
  EXPECT_EQ(Service::Register(0, Handle(), dir_.get(), &listener_), 1u);
  EXPECT_EQ(Service::WorkerCountForTesting(), 1u);
  EXPECT_EQ(Service::Register(1, WinFs::kInvalidHandle, nullptr, nullptr), 0u);
}

TEST_F(ChangeNotifyTest, AChangeCallsTheListenerOnTheWorkerUntilRearmed) {
  dir_->EnableNotification(&listener_);
  ASSERT_FALSE(dir_->Failed());
  ASSERT_EQ(dir_->NotificationId(), 1u);
  testkit::WriteFile(drives_.Root() / "w" / "new.txt", std::string("x"));
  ASSERT_TRUE(listener_.WaitForCalls(1));
  // Read without the lock, since the fired slot stays disarmed and no second call can come before
  // the resume.
  EXPECT_EQ(listener_.paths[0], u"C:\\w\\");
  EXPECT_NE(listener_.threads[0], std::this_thread::get_id());
  // Until the directory resumes, further changes are not reported.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  testkit::WriteFile(drives_.Root() / "w" / "second.txt", std::string("y"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    std::lock_guard<std::mutex> hold(listener_.lock);
    EXPECT_EQ(listener_.paths.size(), 1u);
  }
  dir_->ResumeNotification();
  testkit::WriteFile(drives_.Root() / "w" / "third.txt", std::string("z"));
  // The second call may stem from second.txt or third.txt; the test only needs one to arrive.
  ASSERT_TRUE(listener_.WaitForCalls(2));
  dir_->EnableNotification(nullptr);
  EXPECT_EQ(dir_->NotificationId(), 0u);
  EXPECT_TRUE(WorkersEnd());
}

// A listener that removes its own registration from the worker thread.
class SelfRemovingListener : public ChangeListener {
 public:
  void OnChange(i_dir* directory) override {
    auto* d = static_cast<win32_dir*>(directory);
    // The worker's fresh object counts as a second holder of the id, so this removal closes the
    // handle and lowers the count from 2 to 1. The slot is emptied only when the last holder lets
    // go.
    EXPECT_EQ(Service::Register(d->NotificationId(), WinFs::kInvalidHandle, nullptr, nullptr), 0u);
    done = true;
  }
  std::atomic<bool> done{false};

 protected:
  void Destroy() override {}
};

TEST_F(ChangeNotifyTest, AListenerMayRemoveTheLastRegistration) {
  SelfRemovingListener listener;
  dir_->EnableNotification(&listener);
  ASSERT_FALSE(dir_->Failed());
  testkit::WriteFile(drives_.Root() / "w" / "f", std::string("x"));
  for (int i = 0; i < 1000 && !listener.done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(listener.done);
  // The listener lives on this stack, so the worker has to be finished before the test returns.
  EXPECT_TRUE(WorkersEnd());
  // The directory's own id went with the fresh object's removal.
  dir_->SetNotificationId(0);
}

}  // namespace change_notify_test
