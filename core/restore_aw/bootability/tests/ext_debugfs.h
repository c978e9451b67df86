// What debugfs shows of a file on an ext volume image, for the tests of the
// patchers that rewrite files there.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "testing/ext_images.h"

namespace ext_debugfs {

inline std::string Cat(const std::filesystem::path& volume, const std::string& path) {
  return testkit::Debugfs(volume, "cat " + path);
}

// Mode, owner and group.
inline std::string Owner(const std::filesystem::path& volume, const std::string& path) {
  const std::string stat = testkit::Debugfs(volume, "stat " + path);
  std::smatch mode, user;
  EXPECT_TRUE(std::regex_search(stat, mode, std::regex("Mode:\\s+(\\d+)")));
  EXPECT_TRUE(std::regex_search(stat, user, std::regex("User:\\s+(\\d+)\\s+Group:\\s+(\\d+)")));
  return mode[1].str() + " " + user[1].str() + " " + user[2].str();
}

}  // namespace ext_debugfs
