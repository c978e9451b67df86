// Parses the fuzz input as the drive table that CORVANE_DRIVES names; every
// drive of a table that parses has sector sizes the library accepts and a
// whole path.
#include <cstdint>
#include <string>
#include <vector>

#include "core/platform/drvgate/drive_table.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<drvgate::detail::DriveSource> drives;
  std::string error;
  if (!drvgate::detail::ParseDriveTable(text, &drives, &error)) {
    if (error.empty()) __builtin_trap();  // a refusal names the line
    return 0;
  }
  auto valid = [](std::uint32_t s) { return s == 0 || (s >= 512 && s <= 65536 && (s & (s - 1)) == 0); };
  for (const auto& d : drives) {
    if (!valid(d.sectorSize) || !valid(d.physical) || d.model.size() > 255) __builtin_trap();
    // A path reaches the system whole: no NUL cuts it, no line was longer than the limit.
    if (d.path.empty() || d.path.find('\0') != std::string::npos || d.path.size() > drvgate::detail::kMaxDriveTableLineBytes)
      __builtin_trap();
  }
  return 0;
}
