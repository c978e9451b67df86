// Reading jfsutils' reports in the JFS tests.
#pragma once

#include <cstdint>
#include <regex>
#include <string>

namespace resizer::jfs_tests {

// The number after "NAME:" in a report of jfs_tune -l or fsck.jfs -v; all
// ones when the report has no such line.
inline std::uint64_t Field(const std::string& text, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(name + ":\\s+(\\d+)"))) return ~std::uint64_t{0};
  return std::stoull(m[1]);
}

}  // namespace resizer::jfs_tests
