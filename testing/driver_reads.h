// Readers the tests of the engine's file-system drivers share: a whole file
// read through a directory adapter (in odd piece sizes that cross block
// boundaries), pseudo-random file contents, and UTF-8 names as UTF-16.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "core/common/text_convert.h"
#include "core/file/dir.h"

namespace testkit {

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
