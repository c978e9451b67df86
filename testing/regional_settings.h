// Regional settings for tests: a registry file in a temporary folder holding
// values of HKEY_CURRENT_USER\Control Panel\International, named by
// CORVANE_REGISTRY for the fixture's lifetime, and TZ set to a zone.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "testing/scoped_env.h"
#include "testing/testkit.h"

namespace testkit {

using RegionalValues = std::vector<std::pair<std::string, std::string>>;

// The values of the German (Germany) settings that differ from the English
// (United States) defaults.
RegionalValues GermanRegionalValues();

class RegionalSettings {
 public:
  // An empty registry (English (United States) defaults) unless values are given.
  explicit RegionalSettings(const RegionalValues& values = {}, const std::string& zone = "America/New_York");
  // Rewrites the registry file with these values; the file's size or time
  // changes, so a settings stamp sees the change.
  void Write(const RegionalValues& values);
  const std::filesystem::path& File() const { return file_; }

 private:
  TempDir dir_;
  std::filesystem::path file_;
  ScopedEnv registry_;
  ScopedEnv zone_;
  int writes_ = 0;
};

}  // namespace testkit
