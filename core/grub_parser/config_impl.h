// One configuration file in memory: its top-level entries and the factory of
// its dialect.
#pragma once

#include <memory>
#include <string>

#include "core/grub_parser/config.h"

namespace Grub {

class CommonFactory;
class LineReader;

class ConfigImpl final : public Config {
 public:
  EntryIterator Begin() override { return entries_.begin(); }
  EntryIterator End() override { return entries_.end(); }
  [[nodiscard]] Common::Error Erase(EntryIterator position) override;
  [[nodiscard]] Common::Error Insert(EntryIterator position, const std::shared_ptr<StringEntry>& entry) override;
  [[nodiscard]] Common::Error GetCommandByName(const std::string& name, EntryIterator& position) override;
  [[nodiscard]] Common::Error GetCommandByType(CommandType type, EntryIterator& position) override;
  int GetType() override;
  [[nodiscard]] Common::Error SetType(int dialect) override;
  [[nodiscard]] Common::Error ToString(std::string& text) override;

  // Insert at the end.
  [[nodiscard]] Common::Error AddEntry(const std::shared_ptr<StringEntry>& entry);
  // The configuration's factory takes the line ending of the reader's file.
  void DetectLineEnding(LineReader& reader);

 private:
  EntryList entries_;
  std::shared_ptr<CommonFactory> factory_;
};

}  // namespace Grub
