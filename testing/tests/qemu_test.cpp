#include "testing/qemu.h"

#include <gtest/gtest.h>

#include "testing/testkit.h"

namespace {

// A boot sector that spins for ever: the run must end at its time limit with
// qemu stopped, not hang the test.
TEST(BootInQemu, StopsAGuestThatHangsAtTheTimeLimit) {
  testkit::TempDir dir;
  auto image = dir / "hang.img";
  testkit::MakeSparseFile(image, 1024 * 1024);
  const std::uint8_t spin[] = {0xEB, 0xFE};  // jmp $
  const std::uint8_t signature[] = {0x55, 0xAA};
  testkit::WriteBytes(image, 0, spin, sizeof spin);
  testkit::WriteBytes(image, 510, signature, sizeof signature);

  auto run = testkit::BootInQemu({.hardDisks = {image}, .timeLimit = std::chrono::seconds(3)}, dir.path());
  EXPECT_TRUE(run.timedOut) << run.log;
  EXPECT_FALSE(run.guestExited) << run.log;
}

}  // namespace
