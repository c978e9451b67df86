// Windows drive letters over temporary folders for the Win32 file stand-in:
// writes a drive map and points CORVANE_WINDRIVES at it for the object's
// lifetime. Drive C: exists from the start.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "testing/scoped_env.h"
#include "testing/testkit.h"

namespace testkit {

class WinDrives {
 public:
  WinDrives();
  // Maps `letter` to a new folder (or rewrites its line) with extra words
  // ("removable", "label=DATA"); returns the folder.
  std::filesystem::path Map(char letter, const std::string& extra = {});
  // An extra line of the map ("TEMP C:\tmp\").
  void AddLine(const std::string& line);
  std::filesystem::path Root(char letter = 'C') const;

 private:
  void Write();

  TempDir dir_;
  std::string lines_[26];
  std::string extra_;
  std::unique_ptr<ScopedEnv> env_;
};

}  // namespace testkit
