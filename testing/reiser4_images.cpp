/*
 * Runs the checker and searches its stdout and stderr joined, returning that text with the verdict
 * for failure messages.
 */
#include "testing/reiser4_images.h"

#include "testing/testkit.h"

namespace testkit {

Verdict CheckReiser4(const std::filesystem::path& volume) {
  const RunResult r = Run({FindTool("fsck.reiser4"), "--check", "--yes", volume.string()});
  const std::string output = r.out + r.err;
  return {r.exitCode == 0 && output.find("FS is consistent") != std::string::npos, output};
}

}  // namespace testkit
