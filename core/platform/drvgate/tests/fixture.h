// A drive table of image files made with sfdisk/sgdisk in a temporary folder,
// and the library started over it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/platform/drvgate/drvgate.h"
#include "core/platform/drvgate/drvgate_test.h"
#include "testing/fdisk_images.h"
#include "testing/images.h"
#include "testing/scoped_env.h"
#include "testing/testkit.h"

namespace drvgate::testing {

inline std::string GuidText(const std::uint8_t* g) {
  char text[40];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", g[3], g[2],
                g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
  return text;
}

class DrvgateTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (started_) sbDoneLib();
    test::Reset();
  }

  // A USB image with an MBR: a FAT32-typed partition and an NTFS-typed one.
  std::string UsbMbrImage(const std::string& name = "usb.img") {
    std::string path = (dir_ / name).string();
    testkit::MakeSparseFile(path, 64 << 20);
    testkit::WriteMbrTable(path, {{2048, 40960, "c"}, {43008, 0, "7"}});
    return path;
  }

  // A GPT image made with sgdisk: a Linux partition and a basic-data one.
  std::string GptImage(const std::string& name = "sata.img") {
    std::string path = (dir_ / name).string();
    testkit::MakeSparseFile(path, 64 << 20);
    testkit::WriteGptTable(path, {{2048, 20480, "8300", "linux data"}, {0, 0, "0700", "data"}});
    return path;
  }

  void Table(const std::string& text) {
    table_ = (dir_ / "drives.txt").string();
    testkit::WriteFile(table_, text);
    env_.reset();  // the old value comes back before the new one is set
    env_ = std::make_unique<testkit::ScopedEnv>("CORVANE_DRIVES", table_);
  }

  void Start() {
    InitOptions options;
    InitStatus status;
    ASSERT_EQ(sbInitLibEx(&options, &status), kSuccess);
    started_ = true;
  }

  Handle OpenDrive(std::uint32_t number) {
    Handle h = 0;
    EXPECT_EQ(sbOpenDrive(number, &h), kSuccess);
    return h;
  }

  Handle OpenVolume(std::uint32_t index) {
    Handle h = 0;
    EXPECT_EQ(sbOpenVolume(index, &h), kSuccess);
    return h;
  }

  VolumeInfo Info(Handle volume) {
    VolumeInfo info;
    EXPECT_EQ(sbGetVolumeInfo(volume, &info), kSuccess);
    return info;
  }

  testkit::TempDir dir_;
  std::string table_;
  std::unique_ptr<testkit::ScopedEnv> env_;
  bool started_ = false;
};

}  // namespace drvgate::testing
