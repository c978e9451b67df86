// Helpers of the hive tests: open a hive of a temporary folder as a RegKey.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "core/common/registry/raw/reg_raw.h"
#include "core/file/posix_dir.h"
#include "testing/hive_fixture.h"
#include "testing/testkit.h"

namespace hivetest {

struct OpenHive {
  std::unique_ptr<posix_dir> dir;
  std::unique_ptr<Common::RegKey> root;
  Common::Error error;
};

inline OpenHive Open(const testkit::TempDir& tmp, const char16_t* name, bool readOnly) {
  OpenHive h;
  h.dir.reset(posix_dir::Open(tmp.path().string()));
  h.error = Common::CreateWindowsRawRegistry(*h.dir, name, readOnly, h.root);
  return h;
}

inline std::uint32_t Le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
         std::uint32_t(b[at + 3]) << 24;
}

}  // namespace hivetest
