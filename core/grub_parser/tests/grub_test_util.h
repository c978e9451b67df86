// Helpers of the configuration tests: memory files and parsing a text as one
// dialect.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/file/memfile/memfile.h"
#include "core/grub_parser/config.h"
#include "core/grub_parser/config_impl.h"
#include "core/grub_parser/config_parser.h"
#include "core/grub_parser/entry_impl.h"
#include "core/grub_parser/tests/grub_picture.h"
#include "testing/testkit.h"

namespace grub_test {

// Turns files into strings, strings into memory files or parsed configurations, and configurations
// back into text, so that tests can compare whole texts.
inline std::string ReadText(const std::filesystem::path& file) {
  const std::vector<std::uint8_t> bytes = testkit::ReadFile(file);
  return std::string(bytes.begin(), bytes.end());
}

inline std::unique_ptr<Common::MemoryFile> MemoryFileWith(const std::string& bytes) {
  std::unique_ptr<Common::MemoryFile> file(Common::CreateMemoryFile());
  // The qualified call picks o_file's Write without virtual dispatch. An empty text needs no
  // write.
  if (!bytes.empty()) file->o_file::Write(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  // Writing moves the position to the end, and a reader has to start at the first byte.
  file->Rewind();
  return file;
}

// Reads `text` as `dialect`, without detection.
inline Common::Error ParseAs(int dialect, const std::string& text, std::shared_ptr<Grub::ConfigImpl>& config) {
  auto file = MemoryFileWith(text);
  // The tree is created before parsing, so `config` is set even when an error is returned.
  config = std::make_shared<Grub::ConfigImpl>();
  Grub::ConfigurationParser parser(*file);
  return parser.Parse(dialect, *config);
}

inline std::string Text(Grub::Config& config) {
  std::string text;
  const Common::Error e = config.ToString(text);
  EXPECT_FALSE(e.HasError()) << std::hex << e.GetCode();
  return text;
}

}  // namespace grub_test
