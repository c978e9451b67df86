// The local Windows computer over a drive table of image files in a temporary
// folder, and its clean-up.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/fdisk/comput_l.h"
#include "core/fdisk/computer.h"
#include "core/fdisk/holder.h"
#include "core/fdisk/stddisk.h"
#include "core/fdisk/refresh.h"
#include "core/platform/drvgate/drvgate_test.h"
#include "testing/images.h"
#include "testing/scoped_env.h"
#include "testing/testkit.h"

// The partitions of a disk's current layout, in disk order.
inline std::vector<holder*> Partitions(stddisk* disk) {
  std::vector<holder*> parts;
  for (holder* h = disk->CurrentHolders().first; h; h = h->Next()) {
    if (h->OccupiesSpace()) parts.push_back(h);
  }
  return parts;
}

class WindowsModelTest : public ::testing::Test {
 protected:
  void SetUp() override { SetLocalComputerFactory(WindowsComputer::Create); }
  void TearDown() override {
    da_computer::ReleaseAll();
    drvgate::test::Reset();
    ResetWindowsComputerGlobalsForTest();
    SetLocalComputerFactory(nullptr);
  }

  void Table(const std::string& text) {
    const auto table = dir_ / "drives.txt";
    testkit::WriteFile(table, text);
    env_.reset();
    env_ = std::make_unique<testkit::ScopedEnv>("CORVANE_DRIVES", table.string());
  }

  // The local computer, started and refreshed once.
  LocalComputerWithWindowsImpl* Load(std::uint32_t options = 0) {
    auto* computer = dynamic_cast<LocalComputerWithWindowsImpl*>(GetLocalComputer(options));
    if (computer) RefreshDisks(computer, options);
    return computer;
  }

  testkit::TempDir dir_;
  std::unique_ptr<testkit::ScopedEnv> env_;
};
