#include "testing/linux_guest.h"

#include <string>

#include "testing/testkit.h"

namespace testkit {

LinuxGuestRun LinuxGuest::Run(const std::string& script, const std::vector<std::filesystem::path>& images,
                              const std::vector<std::filesystem::path>& extra) const {
  TempDir job;
  WriteFile(job / "run.sh", script);
  for (const auto& file : extra) std::filesystem::copy_file(file, job / file.filename());
  std::vector<std::string> argv = {(SourceDir() / "testing/fixtures/linux_guest/linux_guest.sh").string(), "run",
                                   std::to_string(seconds_), job.path().string()};
  for (const auto& image : images) argv.push_back(image.string());
  const RunResult r = testkit::Run(argv);
  LinuxGuestRun out;
  out.console = r.out + r.err;
  // The console turns "\n" into "\r\n"; the markers may follow terminal
  // control bytes on their line.
  std::string text;
  for (char c : r.out)
    if (c != '\r') text += c;
  const std::string begin = "@@GUEST-BEGIN\n", end = "@@GUEST-END ";
  const std::size_t from = text.find(begin);
  const std::size_t to = from == std::string::npos ? std::string::npos : text.find(end, from);
  if (from == std::string::npos || to == std::string::npos) return out;
  out.output = text.substr(from + begin.size(), to - from - begin.size());
  out.finished = true;
  out.exitCode = std::stoi(text.substr(to + end.size()));
  return out;
}

}  // namespace testkit
