// GRUB legacy, GRUB 2 and ELILO configuration files as a tree of entries.
//
// A configuration is a list of entries in file order: verbatim lines (text no
// rule of the dialect recognises), commands and menu entries (a header command,
// the body's entries and an end command). Every line keeps the bytes it was
// read with, so an unchanged tree is written back as it was read; only commands
// that were changed or created are written anew from keyword and arguments.
// Text is bytes: no character set is assumed or converted.
//
// Entry lists are std::list, so a position stays valid while other entries are
// inserted or erased. Insert stores a deep copy carrying the tree's dialect:
// callers that want to change an inserted entry look it up again.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "core/common/error.h"

class ri_file;

namespace Grub {

enum class EntryKind : std::int32_t { Command = 0, Verbatim = 1, MenuEntry = 2 };

// What a command does, whatever keyword the dialect spells it with. Values from
// 0x100 up are kept in the command but reported by Command::GetType as Unknown.
enum class CommandType : std::int32_t {
  Unknown = 0,
  Kernel = 1,
  Initrd = 2,
  Chainloader = 3,
  Find = 4,
  Title = 5,
  Root = 6,
  SplashImage = 7,
  Module = 8,
  Linux16 = 9,
  Initrd16 = 10,
  LinuxEfi = 11,
  InitrdEfi = 12,
  Variable = 13,
  BlsConfig = 14,
  Default = 0x100,
  Option = 0x101,  // an ELILO option of no table; keeps its own keyword
  EntryEnd = 0x102,
  Timeout = 0x103,
  Device = 0x104,
  Chooser = 0x105,
  Prompt = 0x106,
  Relocatable = 0x107,
  GfxMenu = 0x108,
};

// Dialects, as Config::GetType answers them.
inline constexpr int kGrubLegacy = 0;
inline constexpr int kGrub2 = 1;
inline constexpr int kElilo = 2;
// The answer of a configuration that has no dialect yet.
inline constexpr int kNoDialect = -1;

class StringEntry;
using EntryList = std::list<std::shared_ptr<StringEntry>>;
using EntryIterator = EntryList::iterator;

class StringEntry {
 public:
  virtual ~StringEntry() = default;
  // The entry's text without a final line ending (a menu entry spans lines).
  [[nodiscard]] virtual Common::Error ToString(std::string& text) = 0;
  virtual EntryKind GetKind() const = 0;
};

class Command : public StringEntry {
 public:
  // The keyword (a GRUB 2 variable's name); the dialect's keyword for the type
  // when the command keeps none.
  [[nodiscard]] virtual Common::Error GetName(std::string& name) = 0;
  // The single argument; an error unless there is exactly one.
  [[nodiscard]] virtual Common::Error GetValue(std::string& value) = 0;
  // Replaces the arguments; from then on the line is written anew.
  [[nodiscard]] virtual Common::Error SetValue(const std::string& value) = 0;
  [[nodiscard]] virtual Common::Error GetValues(std::vector<std::string>& values) = 0;
  [[nodiscard]] virtual Common::Error SetValues(const std::vector<std::string>& values) = 0;
  virtual CommandType GetType() = 0;
};

class MenuEntry : public StringEntry {
 public:
  virtual EntryIterator Begin() = 0;
  virtual EntryIterator End() = 0;
  // `position` must designate an element.
  [[nodiscard]] virtual Common::Error Erase(EntryIterator position) = 0;
  // Stores a copy of `entry` before `position`.
  [[nodiscard]] virtual Common::Error Insert(EntryIterator position, const std::shared_ptr<StringEntry>& entry) = 0;
  [[nodiscard]] virtual Common::Error GetCommandByName(const std::string& name, EntryIterator& position) = 0;
  // Asked for Kernel it falls back to Linux16 and LinuxEfi, for Initrd to
  // Initrd16 and InitrdEfi.
  [[nodiscard]] virtual Common::Error GetCommandByType(CommandType type, EntryIterator& position) = 0;
};

class Config {
 public:
  virtual ~Config() = default;
  virtual EntryIterator Begin() = 0;
  virtual EntryIterator End() = 0;
  [[nodiscard]] virtual Common::Error Erase(EntryIterator position) = 0;
  [[nodiscard]] virtual Common::Error Insert(EntryIterator position, const std::shared_ptr<StringEntry>& entry) = 0;
  [[nodiscard]] virtual Common::Error GetCommandByName(const std::string& name, EntryIterator& position) = 0;
  [[nodiscard]] virtual Common::Error GetCommandByType(CommandType type, EntryIterator& position) = 0;
  // kGrubLegacy, kGrub2, kElilo, or kNoDialect before a dialect was set.
  virtual int GetType() = 0;
  // Gives the configuration a new writer of that dialect; entries already in
  // the list keep theirs.
  [[nodiscard]] virtual Common::Error SetType(int dialect) = 0;
  // The whole file: entries joined by the line ending the file used, none after
  // the last one.
  [[nodiscard]] virtual Common::Error ToString(std::string& text) = 0;
};

// Reads a configuration file, finding its dialect first. `config` receives a
// new configuration at once and keeps it on failure, with the entries read
// before the failure. A file whose reads fail answers the file's own error.
[[nodiscard]] Common::Error ParseConfiguration(ri_file& file, std::shared_ptr<Config>& config);
// The same over the file's bytes.
[[nodiscard]] Common::Error ParseConfiguration(const std::string& text, std::shared_ptr<Config>& config);

// A new command of `type` without keyword or factory: it takes the keyword of
// the tree it is inserted into. Arguments are taken in order up to the first
// empty one.
void CreateCommand(CommandType type, const std::string& first, const std::string& second,
                   const std::string& third, std::shared_ptr<Command>& command);
// A new verbatim line.
std::shared_ptr<StringEntry> CreateVerbatimEntry(const std::string& text);
// A new menu entry whose only child is its header: a Title command with the
// arguments title, quote and options.
std::shared_ptr<MenuEntry> CreateMenuEntry(const std::string& title, const std::string& quote,
                                           const std::string& options);
std::shared_ptr<MenuEntry> CreateMenuEntry(const std::string& title);

// Searches over an entry list (Config and MenuEntry use them on their own).
// The first command whose name is `name`, byte for byte.
[[nodiscard]] Common::Error GetCommandByName(EntryList& list, const std::string& name, EntryIterator& position);
// The first command whose type, as stored, is `type`.
[[nodiscard]] Common::Error GetCommandByType(EntryList& list, CommandType type, EntryIterator& position);
// GetCommandByType with the kernel and initrd fallbacks.
[[nodiscard]] Common::Error GetCommandByTypeWithFallback(EntryList& list, CommandType type,
                                                         EntryIterator& position);

}  // namespace Grub
