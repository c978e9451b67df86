// The fixture of tests of the FAT processors: the raw-copy and both FAT kinds
// registered, and a temporary folder for the images (header only, so the
// test kit does not link the resizer).
#pragma once

#include <gtest/gtest.h>

#include "core/resizer/generic/kinds.h"
#include "testing/testkit.h"

namespace testkit {

class FatProcessorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resizer::RegisterNoFSProcessor();
    resizer::RegisterFAT16Processor();
    resizer::RegisterFAT32Processor();
  }
  TempDir dir;
};

}  // namespace testkit
