// The façade over the local computer of a drive table of image files in a
// temporary folder, started as the program starts it, and put back to nothing
// after each test (tests share one process).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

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

  testkit::TempDir dir_;
  std::unique_ptr<testkit::ScopedEnv> env_;
};
