/*
 * Renders name and value pairs as registry export text and keeps the environment pointing at that
 * file while the object lives. The variables are set before the first Write, which the constructor
 * makes itself.
 */
#include "testing/regional_settings.h"

#include <chrono>

namespace testkit {

RegionalValues GermanRegionalValues() {
  return {{"sDecimal", ","},          {"sThousand", "."},
          {"sShortDate", "dd.MM.yyyy"}, {"sLongDate", "dddd, d. MMMM yyyy"},
          {"sTimeFormat", "HH:mm:ss"},  {"s1159", ""},
          {"s2359", ""},                {"LocaleName", "de-DE"}};
}

RegionalSettings::RegionalSettings(const RegionalValues& values, const std::string& zone)
    : file_(dir_ / "registry.reg"), registry_("CORVANE_REGISTRY", file_.string()), zone_("TZ", zone) {
  Write(values);
}

// The text is built anew on each call, so a value left out is not carried over.
void RegionalSettings::Write(const RegionalValues& values) {
  std::string text = "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Control Panel\\International]\n";
  for (const auto& [name, value] : values) {
    std::string escaped;
    for (char c : value) {
      // The value a"b is stored as a\"b; names are written unescaped.
      if (c == '\\' || c == '"') escaped.push_back('\\');
      escaped.push_back(c);
    }
    text += "\"" + name + "\"=\"" + escaped + "\"\n";
  }
  WriteFile(file_, text);
  // A later modification time for every write, so that two writes of the same
  // size within one clock tick still differ.
  const auto when = std::filesystem::file_time_type::clock::now() + std::chrono::seconds(++writes_);
  // The first write is stamped one second ahead of the clock, the second two.
  std::filesystem::last_write_time(file_, when);
}

}  // namespace testkit
