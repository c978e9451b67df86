#include "testing/linux_guest.h"

#include <gtest/gtest.h>

#include <sstream>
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

std::vector<std::string> GuestListings(const std::string& type, const std::vector<std::filesystem::path>& volumes) {
  const std::filesystem::path script = SourceDir() / "testing/fixtures/linux_guest/guest_listing.sh";
  const LinuxGuestRun run = LinuxGuest().Run(". /job/guest_listing.sh\nfor d in \"$@\"; do\n  mount -t " + type +
                                                 " -o ro $d /mnt || exit 1\n  echo \"@@ $d\"\n  guest_listing /mnt\n"
                                                 "  umount /mnt\ndone\n",
                                             volumes, {script});
  EXPECT_TRUE(run.finished) << run.console;
  EXPECT_EQ(run.exitCode, 0) << run.console;
  std::vector<std::string> listings;
  std::istringstream lines(run.output);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("@@ "))
      listings.emplace_back();
    else if (!listings.empty())
      listings.back() += line + "\n";
  }
  return listings;
}

std::string FirstDifferingLine(const std::string& text, const std::string& other) {
  std::istringstream x(text), y(other);
  for (std::string l, m;;) {
    const bool more = static_cast<bool>(std::getline(x, l)), moreOther = static_cast<bool>(std::getline(y, m));
    if (!more && !moreOther) return "";
    if (l != m || more != moreOther) return "\"" + l + "\" against \"" + m + "\"";
  }
}

}  // namespace testkit
