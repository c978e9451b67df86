// The flush bookkeeping against writes and flushes of other threads: every
// write that returned before a flush was called is on the medium when that
// flush returns. The test hooks stop one thread at a chosen point of a
// write or a flush while another goes on, so that each interleaving is made
// on purpose rather than left to the scheduler.
#include <chrono>
#include <future>
#include <thread>

#include "core/platform/drvgate/tests/fixture.h"

namespace drvgate::testing {
namespace {

// A one-way signal between two threads.
class Gate {
 public:
  void Open() { promise_.set_value(); }
  void Wait() { future_.wait(); }

 private:
  std::promise<void> promise_;
  std::shared_future<void> future_ = promise_.get_future().share();
};

// A write whose data reaches the image while another thread's flush runs
// (the flush starts when the writer is about to transfer and has returned
// before the data goes): that flush may miss it, the next one must not.
TEST_F(DrvgateTest, AWriteThatLandsDuringAFlushIsCoveredByTheNextFlush) {
  const std::string usb = UsbMbrImage();
  Table("image " + usb + "\n");
  Start();
  const Handle h = OpenDrive(1);
  Gate writing, flushed;
  test::SetWriteTransferHook([&](const std::string&) {
    writing.Open();
    flushed.Wait();
  });
  std::vector<std::uint8_t> data(512, 0x5A);
  std::thread writer([&] { EXPECT_EQ(sbWriteDrive(h, 100, 1, data.data()), kSuccess); });
  writing.Wait();
  EXPECT_EQ(sbFlushDrives(), kSuccess);
  flushed.Open();
  writer.join();
  test::SetWriteTransferHook(nullptr);

  // The write has returned: a flush now must take it to the medium.
  const std::uint64_t before = test::FsyncCount(usb);
  EXPECT_EQ(sbFlushDrives(), kSuccess);
  EXPECT_EQ(test::FsyncCount(usb), before + 1) << "the write was left in the cache by every flush";
  // And with nothing written since, the next flush has nothing to do.
  EXPECT_EQ(sbFlushDrives(), kSuccess);
  EXPECT_EQ(test::FsyncCount(usb), before + 1);
}

// Two flushes at once: the second must not return while the first, which
// took the drive's mark, has not finished its fsync.
TEST_F(DrvgateTest, AFlushWaitsForTheFsyncOfAFlushAlreadyRunning) {
  const std::string usb = UsbMbrImage();
  Table("image " + usb + "\n");
  Start();
  const Handle h = OpenDrive(1);
  std::vector<std::uint8_t> data(512, 0xA5);
  ASSERT_EQ(sbWriteDrive(h, 100, 1, data.data()), kSuccess);
  Gate syncing, release;
  test::SetFsyncHook([&](const std::string&) {
    syncing.Open();
    release.Wait();
  });
  std::thread first([&] { EXPECT_EQ(sbFlushDrives(), kSuccess); });
  syncing.Wait();
  test::SetFsyncHook(nullptr);
  auto second = std::async(std::launch::async, [] { return sbFlushDrives(); });
  // The second flush may only return after the first one's fsync: while
  // that is held, it waits (a return here would answer for a write that is
  // still only in the cache).
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
      << "a flush returned before the fsync of the one already running";
  release.Open();
  first.join();
  EXPECT_EQ(second.get(), kSuccess);
  EXPECT_EQ(test::FsyncCount(usb), 1u);
}

}  // namespace
}  // namespace drvgate::testing
