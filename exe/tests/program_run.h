// The built program on USB disk images: its run with a drive table and a
// registry file that asks for a size, the lines it prints, and a digest of
// an image's contents that reads only its data extents.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "testing/testkit.h"

namespace program_run {

inline constexpr const char* kStarted =
    "The process of increasing the size of the Ombrik partition has started. Please wait...\n";
inline constexpr const char* kSuccess =
    "Operation completed successfully.\nPlease run Corvane Tessaly and update Ombrik.\n";
inline constexpr const char* kNothingToIncrease = "Nothing to increase. Current size is sufficient.\n";

inline std::string Program() { return OMBRIK_SIZE_PROGRAM; }

// A registry file that asks for `gib` GiB (0: no value, the default applies).
inline void WriteRegistry(const std::filesystem::path& file, std::uint32_t gib) {
  std::ostringstream text;
  text << "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\Corvane\\Tessaly\\Settings]\n";
  if (gib != 0) {
    char value[16];
    std::snprintf(value, sizeof value, "%08x", gib);
    text << "\"OmbrikSize\"=dword:" << value << "\n";
  }
  testkit::WriteFile(file, text.str());
}

// Runs ombrik_size with the drive table and the registry file in `dir`.
inline testkit::RunResult RunProgram(const std::filesystem::path& dir, const std::string& driveLines,
                                     std::uint32_t gib) {
  testkit::WriteFile(dir / "drives.txt", driveLines);
  WriteRegistry(dir / "settings.reg", gib);
  return testkit::Run(
      {Program()}, "",
      {"CORVANE_DRIVES=" + (dir / "drives.txt").string(), "CORVANE_REGISTRY=" + (dir / "settings.reg").string()});
}

inline std::string UsbDriveLine(const std::filesystem::path& image) { return "image " + image.string() + " bus=usb\n"; }

// A digest of a sparse image's contents that reads only its data extents:
// every 4 KiB block that is not all zeros goes in with its offset, so two
// images of one length have the same digest exactly when their bytes are
// the same (as far as a 64-bit hash tells them apart). The blocks are hashed
// by the standard library's byte hash, not by a byte loop of this sanitized
// test program: the images hold tens of MiB of data.
inline std::string ImageDigest(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "cannot open " + file.string();
  std::uint64_t digest = 14695981039346656037ull;
  const std::hash<std::string_view> hash;
  constexpr std::size_t kBlock = 4096;
  std::vector<char> chunk(1 << 20);
  const off_t size = ::lseek(fd, 0, SEEK_END);
  for (off_t at = ::lseek(fd, 0, SEEK_DATA); at >= 0 && at < size;) {
    const off_t end = ::lseek(fd, at, SEEK_HOLE);
    for (off_t pos = at; pos < end;) {
      const ssize_t got = ::pread(fd, chunk.data(), std::min<off_t>(chunk.size(), end - pos), pos);
      if (got <= 0) break;
      for (ssize_t k = 0; k < got; k += kBlock) {
        const std::size_t n = std::min<std::size_t>(kBlock, static_cast<std::size_t>(got - k));
        const char* block = chunk.data() + k;
        if (block[0] == 0 && std::memcmp(block, block + 1, n - 1) == 0) continue;
        const std::uint64_t offset = static_cast<std::uint64_t>(pos + k);
        digest = (digest ^ offset) * 1099511628211ull;
        digest = (digest ^ hash(std::string_view(block, n))) * 1099511628211ull;
      }
      pos += got;
    }
    at = ::lseek(fd, end, SEEK_DATA);
  }
  ::close(fd);
  return std::to_string(size) + ":" + std::to_string(digest);
}

}  // namespace program_run
