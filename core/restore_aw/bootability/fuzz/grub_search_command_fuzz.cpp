// Reads arbitrary bytes as the words of a GRUB 2 "search" command (split at
// NUL bytes, so empty words occur) and as a text whose variables are
// expanded. Nothing may crash; a command that parses has a key inside one of
// its words and a known kind, and rewriting the key changes only that word.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/grub_parser/config.h"
#include "core/restore_aw/bootability/grub_search_command.h"
#include "core/restore_aw/bootability/grub_variables.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  std::vector<std::string> words(1);
  for (char c : text) {
    if (c == '\0') {
      words.emplace_back();
    } else {
      words.back().push_back(c);
    }
  }
  std::shared_ptr<Grub::Config> config;
  if (!Grub::ParseConfiguration("search --label x\nset a=A\nset b=${a}\n", config).HasError()) {
    for (auto it = config->Begin(); it != config->End(); ++it) {
      auto command = std::dynamic_pointer_cast<Grub::Command>(*it);
      if (!command || command->GetType() != Grub::CommandType::Find) continue;
      if (command->SetValues(words).HasError()) break;
      auto search = RestoreAnywhere::CreateGrubSearchCommand(command, Grub::kGrub2);
      if (!search) break;
      const int kind = search->GetSearchKind();
      if (kind < 1 || kind > 3) __builtin_trap();
      const std::string key = search->GetSpecString();
      bool inside = false;
      for (const std::string& word : words) inside = inside || (word.size() >= key.size() && word.ends_with(key));
      if (key.empty() || !inside) __builtin_trap();
      (void)search->GetVariableName();
      if (search->SetSpecString(key + "z").HasError()) __builtin_trap();
      if (search->GetSpecString() != key + "z") __builtin_trap();
      std::vector<std::string> after;
      if (command->GetValues(after).HasError() || after.size() != words.size()) __builtin_trap();
    }
    auto scope = RestoreAnywhere::CreateGrubVariables(config->Begin(), config->End(), nullptr);
    std::vector<std::string> names;
    const std::string expanded = RestoreAnywhere::ExpandVariables(text, scope.get(), names);
    // A value is at most four bytes long ("${a}" stands as written: a value
    // is not expanded again) and a reference takes at least two ("$b"), so
    // no expansion more than doubles the text.
    if (expanded.size() > 2 * text.size()) __builtin_trap();
    if (text == "$b" && expanded != "${a}") __builtin_trap();
  }
  return 0;
}
