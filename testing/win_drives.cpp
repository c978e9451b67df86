/*
 * Keeps the drive map in memory and rewrites the whole file after each change. Letter lines come
 * first, in alphabetical order, then the added ones. The constructor maps C before setting the
 * variable, so the file already exists by then.
 */
#include "testing/win_drives.h"

#include <fstream>

namespace testkit {

WinDrives::WinDrives() {
  Map('C');
  env_ = std::make_unique<ScopedEnv>("CORVANE_WINDRIVES", (dir_.path() / "windrives.txt").string());
}

std::filesystem::path WinDrives::Root(char letter) const {
  return dir_.path() / std::string(1, static_cast<char>(std::tolower(letter)));
}

std::filesystem::path WinDrives::Map(char letter, const std::string& extra) {
  const std::filesystem::path folder = Root(letter);
  std::filesystem::create_directories(folder);
  // The slot is the letter's distance from A, so only letters A to Z are valid.
  lines_[std::toupper(letter) - 'A'] =
      std::string(1, static_cast<char>(std::toupper(letter))) + ": " + folder.string() + (extra.empty() ? "" : " " + extra);
  Write();
  return folder;
}

void WinDrives::AddLine(const std::string& line) {
  extra_ += line + "\n";
  Write();
}

void WinDrives::Write() {
  std::ofstream out(dir_.path() / "windrives.txt", std::ios::trunc);
  for (const std::string& l : lines_)
    if (!l.empty()) out << l << "\n";
  out << extra_;
}

}  // namespace testkit
