// What the ext resizer tests share: the three ext kinds registered and
// offered as candidates, and a file written with its folders made first.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/resizer/generic/kinds.h"
#include "core/resizer/generic/partition_parameters.h"
#include "testing/ext_images.h"
#include "testing/testkit.h"

namespace resizer::ext_tests {

inline constexpr std::uint32_t kExtKinds = (1u << kFSExt2) | (1u << kFSExt3) | (1u << kFSExt4);

inline void RegisterExtKinds() {
  RegisterExt2Processor();
  RegisterExt3Processor();
  RegisterExt4Processor();
}

inline void WriteFile(const std::filesystem::path& file, const std::string& bytes) {
  std::filesystem::create_directories(file.parent_path());
  testkit::WriteFile(file, bytes);
}

// `size` bytes of noise from `seed`.
inline std::string Pattern(std::size_t size, std::uint32_t seed) {
  const std::vector<std::uint8_t> bytes = testkit::NoiseBytes(size, seed);
  return {bytes.begin(), bytes.end()};
}

// What differs between two sets of files (path -> contents): "" when none.
inline std::string Differences(const std::map<std::string, std::string>& now,
                               const std::map<std::string, std::string>& want) {
  std::string out;
  for (const auto& [name, data] : want) {
    const auto it = now.find(name);
    if (it == now.end())
      out += " missing:" + name;
    else if (it->second != data)
      out += " changed:" + name;
  }
  for (const auto& [name, data] : now)
    if (!want.count(name)) out += " extra:" + name;
  return out;
}

// The ranges (first, count) dumpe2fs lists as "a-b" or single numbers
// separated by commas, in group 1 of `place`'s matches ("Free blocks: 1-5, 9").
inline std::vector<std::pair<std::uint64_t, std::uint64_t>> DumpedRanges(const std::string& dump,
                                                                         const std::regex& place) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (auto it = std::sregex_iterator(dump.begin(), dump.end(), place); it != std::sregex_iterator(); ++it) {
    std::istringstream ranges((*it)[1].str());
    for (std::string range; std::getline(ranges, range, ',');) {
      if (range.find_first_of("0123456789") == std::string::npos) continue;
      const std::uint64_t first = std::stoull(range);
      const std::size_t dash = range.find('-');
      const std::uint64_t last = dash == std::string::npos ? first : std::stoull(range.substr(dash + 1));
      out.emplace_back(first, last + 1 - first);
    }
  }
  return out;
}

// The numbers of those ranges, one by one.
inline std::set<std::uint64_t> DumpedNumbers(const std::string& dump, const std::regex& place) {
  std::set<std::uint64_t> out;
  for (const auto& [first, count] : DumpedRanges(dump, place))
    for (std::uint64_t n = first; n < first + count; ++n) out.insert(n);
  return out;
}

// The data blocks of a file as debugfs lists them.
inline std::vector<std::uint32_t> BlocksOf(const std::filesystem::path& volume, const std::string& path) {
  std::istringstream in(testkit::Debugfs(volume, "blocks /" + path));
  std::vector<std::uint32_t> out;
  for (std::uint32_t b; in >> b;) out.push_back(b);
  return out;
}

// One field of debugfs stat ("Inode", "Links", "File ACL", "Blockcount").
inline std::string StatField(const std::filesystem::path& volume, const std::string& path, const std::string& field) {
  const std::string out = testkit::Debugfs(volume, "stat /" + path);
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(field + ":\\s*(\\S+)"))) return {};
  return m[1];
}

}  // namespace resizer::ext_tests
