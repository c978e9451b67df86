// A one-line picture of a configuration tree that tests and the fuzz target
// compare, and the menu entries of a tree.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "core/grub_parser/config.h"
#include "core/grub_parser/entry_impl.h"

namespace grub_test {

// "V<text>" for a verbatim line, "C<type>:<name>(<arg>|<arg>)" for a command
// (the stored type in hexadecimal; "." after an implied end), "M[...]" for a
// menu entry; entries separated by " ". `skipEmptyLines` leaves out empty
// verbatim lines.
inline std::string Picture(Grub::EntryList& list, bool skipEmptyLines = false);

inline std::string PictureOf(Grub::StringEntry& entry, bool skipEmptyLines = false) {
  if (auto* verbatim = dynamic_cast<Grub::StringEntryImpl*>(&entry)) return "V" + verbatim->Text();
  if (auto* command = dynamic_cast<Grub::CommandImpl*>(&entry)) {
    std::string name;
    if (command->GetName(name).HasError()) name = "?";
    char type[16];
    std::snprintf(type, sizeof type, "%x", static_cast<unsigned>(command->StoredType()));
    std::string text = std::string("C") + type + ":" + name + "(";
    for (std::size_t i = 0; i < command->Arguments().size(); ++i) text += (i ? "|" : "") + command->Arguments()[i];
    return text + ")" + (command->IsImpliedEnd() ? "." : "");
  }
  if (auto* menu = dynamic_cast<Grub::MenuEntryImpl*>(&entry))
    return "M[" + Picture(menu->Children(), skipEmptyLines) + "]";
  return "?";
}

inline std::string Picture(Grub::EntryList& list, bool skipEmptyLines) {
  std::string text;
  for (auto& entry : list) {
    auto* verbatim = dynamic_cast<Grub::StringEntryImpl*>(entry.get());
    if (skipEmptyLines && verbatim && verbatim->Text().empty()) continue;
    text += (text.empty() ? "" : " ") + PictureOf(*entry, skipEmptyLines);
  }
  return text;
}

inline std::string Picture(Grub::Config& config, bool skipEmptyLines = false) {
  Grub::EntryList list(config.Begin(), config.End());
  return Picture(list, skipEmptyLines);
}

// The menu entries of a tree, nested ones after their parent, in file order.
inline void CollectMenus(Grub::EntryList& list, std::vector<Grub::MenuEntryImpl*>& menus) {
  for (auto& entry : list) {
    if (auto* menu = dynamic_cast<Grub::MenuEntryImpl*>(entry.get())) {
      menus.push_back(menu);
      CollectMenus(menu->Children(), menus);
    }
  }
}

inline std::vector<Grub::MenuEntryImpl*> Menus(Grub::Config& config) {
  Grub::EntryList list(config.Begin(), config.End());
  std::vector<Grub::MenuEntryImpl*> menus;
  // The copied list shares the entries, so the pointers stay valid.
  CollectMenus(list, menus);
  return menus;
}

}  // namespace grub_test
