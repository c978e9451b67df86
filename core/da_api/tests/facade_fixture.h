// The façade over the local computer of a drive table of image files in a
// temporary folder, started as the program starts it, and put back to nothing
// after each test (tests share one process).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/da_api/context.h"
#include "core/da_api/da_api.h"
#include "core/da_api/engine.h"
#include "core/fdisk/comput_l.h"
#include "core/fdisk/computer.h"
#include "core/fdisk/engine.h"
#include "core/fdisk/stddisk.h"
#include "core/fdisk/ver2c/classic_model.h"
#include "core/platform/drvgate/drvgate_test.h"
#include "testing/scoped_env.h"
#include "testing/testkit.h"

class FacadeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLocalComputerFactory(WindowsComputer::Create);
    Fdisk::InstallClassicModel();
  }
  void TearDown() override {
    DaResetForTest();
    da_computer::ReleaseAll();
    Fdisk::UninstallClassicModel();
    drvgate::test::Reset();
    ResetWindowsComputerGlobalsForTest();
    SetLocalComputerFactory(nullptr);
    ResetNotificationsForTest();
    stddisk::ResetDiskIgnoreAllForTest();
  }

  // Lists the drives ("image PATH bus=usb ..." lines) for the disk library.
  void Drives(const std::string& lines) {
    const auto table = dir_ / "drives.txt";
    testkit::WriteFile(table, lines);
    env_.reset();
    env_ = std::make_unique<testkit::ScopedEnv>("CORVANE_DRIVES", table.string());
  }

  // The engine started as the program starts it.
  void Start(std::uint32_t flags = 0) {
    DaProcessStartup();
    DaInitEngine(flags);
  }

  // Selects the partition that starts at `first` (searching every disk)
  // without journalling the walk; its id, 0 when none starts there.
  std::uint64_t SelectStart(std::uint64_t first) {
    using namespace DaProp;
    DaSetProperty(kPush, kTmp);
    DaSetProperty(kTmp, 1);
    DaSetProperty(kCurDisk, 0);
    std::uint64_t id = 0;
    for (DaSetProperty(kDiskNextFull, 0); id == 0 && DaGetProperty(kCurDisk) != 0; DaSetProperty(kDiskNextFull, 0)) {
      DaSetProperty(kCurrent, 0);
      for (DaSetProperty(kNextDisk, 0); DaGetProperty(kHolder) != 0; DaSetProperty(kNextDisk, 0)) {
        if (DaGetProperty(kIsPartition) && DaGetProperty(kBegin) == first) {
          id = DaGetProperty(kId);
          break;
        }
      }
    }
    DaSetProperty(kPop, kTmp);
    return id;
  }

  testkit::TempDir dir_;
  std::unique_ptr<testkit::ScopedEnv> env_;
};
