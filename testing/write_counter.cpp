/*
 * Prepares the environment that preloads the write-counting library into a child program, and
 * reads back the list that library leaves. Call WriteCounterEnv first, run the program with its
 * entries, then pass the same log path to ReadWriteLog. The two functions share no state but that
 * file, and both throw std::runtime_error when theirs is missing.
 */
#include "testing/write_counter.h"

#include <link.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "testing/testkit.h"

namespace testkit {
namespace {

namespace fs = std::filesystem;

// The sanitizer runtimes loaded as shared libraries into this process, in
// load order (none when they are linked into the program, as with clang).
std::string SanitizerRuntimes() {
  std::string found;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        const std::string name = info->dlpi_name ? info->dlpi_name : "";
        const std::string base = fs::path(name).filename().string();
        // A prefix match, so that a versioned name such as libasan.so.8 counts too.
        if (base.rfind("libasan.so", 0) == 0 || base.rfind("libtsan.so", 0) == 0) {
          auto& list = *static_cast<std::string*>(data);
          // The trailing space separates LD_PRELOAD entries; with no runtime found, the library's
          // path stands alone.
          list += name + " ";
        }
        // A nonzero result would end the walk at this object.
        return 0;
      },
      &found);
  return found;
}

}  // namespace

std::vector<std::string> WriteCounterEnv(const WriteCount& count) {
  const fs::path library = BinaryDir() / "testing" / "libtesting_write_counter.so";
  // The dynamic loader merely warns about a preload it cannot find, and the program would run
  // uncounted.
  if (!fs::exists(library)) throw std::runtime_error(library.string() + " is missing: build testing_write_counter");
  std::vector<std::string> env = {"LD_PRELOAD=" + SanitizerRuntimes() + library.string(),
                                  "CORVANE_COUNT_FILE=" + count.file.string()};
  if (!count.log.empty()) env.push_back("CORVANE_COUNT_LOG=" + count.log.string());
  if (!count.data.empty()) env.push_back("CORVANE_COUNT_DATA=" + count.data.string());
  if (count.skipFlushes) env.push_back("CORVANE_COUNT_NOSYNC=1");
  // The library ignores a signal whose `at` is 0.
  if (count.signal != 0) {
    env.push_back("CORVANE_COUNT_SIGNAL=" + std::to_string(count.signal));
    env.push_back("CORVANE_COUNT_AT=" + std::to_string(count.at));
    env.push_back(std::string("CORVANE_COUNT_ONWARD=") + (count.onward ? "1" : "0"));
  }
  return env;
}

std::vector<CountedCall> ReadWriteLog(const fs::path& log) {
  std::ifstream in(log);
  if (!in) throw std::runtime_error("no write list at " + log.string());
  std::vector<CountedCall> calls;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    CountedCall c;
    if (!(fields >> c.call >> c.write >> c.outBytes >> c.offset >> c.length))
      throw std::runtime_error("bad line in the write list: " + line);
    calls.push_back(c);
  }
  return calls;
}

}  // namespace testkit
