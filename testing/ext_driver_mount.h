// An ext volume file mounted with the engine's ext driver for a test, and the
// small readers the ext tests share: a whole file through the adapter (in odd
// piece sizes), a host file's bytes, and UTF-8 names as UTF-16.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "core/common/text_convert.h"
#include "core/file/dir.h"
#include "core/file/filesys/extfs/extfs.h"
#include "testing/ext_images.h"
#include "testing/image_disk.h"

namespace testkit {

// The driver on a volume file; it lives while the root adapter does.
struct ExtMount {
  explicit ExtMount(const std::filesystem::path& volume, std::uint32_t cacheKey = 160) {
    disk = std::make_unique<testkit::ImageDisk>(volume);
    driver = new extfs::ExtfsDriver(disk.get(), 0, disk->SectorCount(), cacheKey);
    root.reset(driver->OpenRootDirectory());
  }
  ~ExtMount() { root.reset(); }
  rio_dir& Root() { return dynamic_cast<rio_dir&>(*root); }

  std::unique_ptr<testkit::ImageDisk> disk;
  extfs::ExtfsDriver* driver = nullptr;  // owned by its references
  std::unique_ptr<i_dir> root;
};

// The whole contents of a file read through the adapter ("" and a failure
// recorded when it cannot be opened).
inline std::string ReadAll(i_dir& dir, const std::u16string& name) {
  std::unique_ptr<ri_file> f(dir.OpenI(name.c_str(), true));
  if (!f) {
    ADD_FAILURE() << "open failed: " << std::hex << dir.LastError().GetCode();
    return {};
  }
  std::string data(static_cast<std::size_t>(f->GetSize()), '\0');
  std::uint32_t done = 0;
  // Odd piece sizes cross block boundaries in every way.
  for (std::size_t at = 0; at < data.size(); at += done) {
    const auto want = static_cast<std::uint32_t>(std::min<std::size_t>(70001, data.size() - at));
    f->Read(data.data() + at, want, done);
    if (f->Failed() || done == 0) {
      ADD_FAILURE() << "read failed at " << at;
      return {};
    }
  }
  return data;
}

inline std::string FileBytes(const std::filesystem::path& path) {
  std::string data(static_cast<std::size_t>(std::filesystem::file_size(path)), '\0');
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f) {
    if (std::fread(data.data(), 1, data.size(), f) != data.size()) ADD_FAILURE() << "short read of " << path;
    std::fclose(f);
  }
  return data;
}

// Pseudo-random bytes that differ by seed, for file contents.
inline std::string Pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

inline std::u16string Wide(const std::string& s) {
  std::u16string out;
  static_cast<void>(Common::Utf8ToUtf16(out, s.data(), s.size()));
  return out;
}

}  // namespace testkit
