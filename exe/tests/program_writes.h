// What a run of the program wrote outside its disk images, as strace records
// it: the command that runs the program under strace, and the recorded calls
// that opened a file for writing or made, renamed or removed one.
#pragma once

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testing/testkit.h"

namespace program_writes {

inline std::vector<std::string> Lines(const std::filesystem::path& file) {
  const std::vector<std::uint8_t> bytes =
      std::filesystem::exists(file) ? testkit::ReadFile(file) : std::vector<std::uint8_t>{};
  std::istringstream in(std::string(bytes.begin(), bytes.end()));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline std::vector<std::string> StraceCommand(const std::string& strace, const std::string& log,
                                              const std::string& program) {
  return {strace, "-f", "-qq", "-o", log, "-e",
          "trace=open,openat,creat,truncate,rename,renameat,renameat2,unlink,unlinkat,mkdir,mkdirat,link,linkat,"
          "symlink,symlinkat",
          program};
}

// The recorded calls that changed a file other than `allowed` (and
// /dev/null); refused calls changed nothing.
inline std::vector<std::string> WritesOutside(const std::filesystem::path& log,
                                              const std::vector<std::string>& allowed) {
  static const std::regex kWritingOpen(R"re(open(at)?\(.*"([^"]*)", [^)]*(O_WRONLY|O_RDWR|O_CREAT|O_TRUNC))re");
  static const std::regex kChange(
      R"re(^\d+ +(creat|truncate|rename|renameat2?|unlink|unlinkat|mkdir|mkdirat|link|linkat|symlink|symlinkat)\()re");
  std::vector<std::string> written;
  for (const std::string& line : Lines(log)) {
    std::smatch m;
    if (line.find("= -1") != std::string::npos) continue;
    if (std::regex_search(line, m, kWritingOpen)) {
      const std::string path = m[2].str();
      bool known = path == "/dev/null";
      for (const std::string& a : allowed) known = known || path == a;
      if (!known) written.push_back(line);
    } else if (std::regex_search(line, m, kChange)) {
      written.push_back(line);
    }
  }
  return written;
}

}  // namespace program_writes
