// The dialects of a configuration file. A factory maps the dialect's keywords
// to command types and back, recognises the lines of a file and writes entries
// that cannot give back their own line. Every entry of a tree shares the
// factory of its tree.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/grub_parser/config.h"

namespace Grub {

class CommandImpl;
class LineReader;
class StrTok;
class MenuEntryImpl;

// One row of a keyword table; tables are searched from the first row.
struct KeywordRecord {
  CommandType type;
  std::string_view keyword;
};
// The type of the first row spelled `keyword` (case matters).
bool LookUpType(std::span<const KeywordRecord> table, std::string_view keyword, CommandType& type);
// The keyword of the first row of `type`.
bool LookUpKeyword(std::span<const KeywordRecord> table, CommandType type, std::string& keyword);

// Line-ending modes.
inline constexpr std::int32_t kCrLfMode = 0;
inline constexpr std::int32_t kLfMode = 1;

class CommonFactory {
 public:
  virtual ~CommonFactory() = default;

  // Recognisers: each reads the reader's current line (a menu entry also reads
  // its body). GrubNotThisKind and GrubNotACommand mean "not this kind of
  // line"; any other failure ends the reading of the file.
  [[nodiscard]] virtual Common::Error CreateStringEntry(LineReader& reader, std::shared_ptr<StringEntry>& entry);
  [[nodiscard]] virtual Common::Error CreateCommand(LineReader& reader, std::shared_ptr<StringEntry>& entry);
  [[nodiscard]] virtual Common::Error CreateMenuEntity(LineReader& reader, std::shared_ptr<StringEntry>& entry) = 0;

  // Writers, for entries that cannot give back the line they were read from.
  [[nodiscard]] virtual Common::Error MenuEntryToString(MenuEntryImpl& entry, std::string& text) = 0;
  [[nodiscard]] virtual Common::Error CommandToString(CommandImpl& command, std::string& text);

  // Resolves a command's type from its keyword when it has none yet.
  [[nodiscard]] virtual Common::Error ValidateCommand(CommandImpl& command);
  virtual int GetType() const = 0;
  [[nodiscard]] virtual Common::Error NameToType(const std::string& name, CommandType& type) const;
  [[nodiscard]] virtual Common::Error TypeToName(CommandType type, std::string& name) const;

  // A new factory of dialect kGrubLegacy, kGrub2 or kElilo, writing LF.
  [[nodiscard]] static Common::Error CreateFactory(int dialect, std::shared_ptr<CommonFactory>& factory);
  // Fails with GrubNoTitle when the entry has no Title command.
  [[nodiscard]] Common::Error ValidateMenu(MenuEntryImpl& entry);
  // Takes the line-ending mode of the reader's file.
  void DetectLineEnding(LineReader& reader);
  std::string GetLineEnding() const;
  std::int32_t LineEndingMode() const { return lineEndingMode_; }
  // The texts of the entries [first, last), each followed by the line ending
  // but the last; stops at the first entry that cannot be written.
  [[nodiscard]] Common::Error ConfigToString(EntryIterator first, EntryIterator last, std::string& text);

 protected:
  // The keyword a command is written with.
  [[nodiscard]] Common::Error WrittenKeyword(CommandImpl& command, std::string& keyword);
  // Reads the body of a GRUB legacy or ELILO section into `entry`: it ends at
  // an empty line or before the next line that starts a section.
  [[nodiscard]] Common::Error ReadSectionBody(LineReader& reader, MenuEntryImpl& entry);
  // A menu entry as its header line, the line ending and the body: every child
  // but the header command and an implied end, each on its own line.
  [[nodiscard]] Common::Error WriteMenuEntry(MenuEntryImpl& entry, const CommandImpl& header,
                                             const std::string& headerLine, std::string& text);
  // The children of `entry` that are written as lines of their own: all but
  // `header` (may be null) and an implied end.
  static EntryList WrittenChildren(MenuEntryImpl& entry, const CommandImpl* header);
  // Whether a line starts a section of this dialect (GRUB legacy and ELILO).
  virtual bool StartsSection(const std::string& /*line*/) const { return false; }

 private:
  std::int32_t lineEndingMode_ = kLfMode;
};

class GrubLegacyFactory final : public CommonFactory {
 public:
  [[nodiscard]] Common::Error CreateMenuEntity(LineReader& reader, std::shared_ptr<StringEntry>& entry) override;
  [[nodiscard]] Common::Error MenuEntryToString(MenuEntryImpl& entry, std::string& text) override;
  int GetType() const override { return kGrubLegacy; }
  [[nodiscard]] Common::Error NameToType(const std::string& name, CommandType& type) const override;
  [[nodiscard]] Common::Error TypeToName(CommandType type, std::string& name) const override;

 protected:
  bool StartsSection(const std::string& line) const override;
};

class Grub2Factory final : public CommonFactory {
 public:
  // Menu entries nested deeper than this are refused: each level is read by a
  // call of its own.
  static constexpr int kMaxMenuDepth = 64;

  [[nodiscard]] Common::Error CreateCommand(LineReader& reader, std::shared_ptr<StringEntry>& entry) override;
  [[nodiscard]] Common::Error CreateMenuEntity(LineReader& reader, std::shared_ptr<StringEntry>& entry) override;
  [[nodiscard]] Common::Error MenuEntryToString(MenuEntryImpl& entry, std::string& text) override;
  [[nodiscard]] Common::Error CommandToString(CommandImpl& command, std::string& text) override;
  [[nodiscard]] Common::Error ValidateCommand(CommandImpl& command) override;
  int GetType() const override { return kGrub2; }
  [[nodiscard]] Common::Error NameToType(const std::string& name, CommandType& type) const override;
  [[nodiscard]] Common::Error TypeToName(CommandType type, std::string& name) const override;

 private:
  int depth_ = 0;  // menu entries being read, one inside the other
};

class EliloFactory final : public CommonFactory {
 public:
  [[nodiscard]] Common::Error CreateCommand(LineReader& reader, std::shared_ptr<StringEntry>& entry) override;
  [[nodiscard]] Common::Error CreateMenuEntity(LineReader& reader, std::shared_ptr<StringEntry>& entry) override;
  [[nodiscard]] Common::Error MenuEntryToString(MenuEntryImpl& entry, std::string& text) override;
  [[nodiscard]] Common::Error CommandToString(CommandImpl& command, std::string& text) override;
  int GetType() const override { return kElilo; }
  // Keywords of no table are options.
  [[nodiscard]] Common::Error NameToType(const std::string& name, CommandType& type) const override;
  [[nodiscard]] Common::Error TypeToName(CommandType type, std::string& name) const override;

 protected:
  bool StartsSection(const std::string& line) const override;
};

// GrubNotThisKind, raised at `where`, unless the next word of `tokens` (up to a
// byte of `set`) is `wanted`; the tokenizer's failure is its cause.
[[nodiscard]] Common::Error ExpectKeyword(StrTok& tokens, std::string_view set, std::string_view wanted,
                                          const Common::ErrorLocation& where);

// Recognises the reader's current line: a menu entry, else a command, else a
// verbatim line.
[[nodiscard]] Common::Error CreateEntry(LineReader& reader, CommonFactory& factory,
                                        std::shared_ptr<StringEntry>& entry);

// GRUB 2 quoting, for the title of a "menuentry" line.
namespace Grub2Words {
// Reads one word of `line` from `start`: unquoted bytes, '…' pieces taken
// literally and "…" pieces where a backslash escapes \, ", $ and a newline;
// outside quotes a backslash escapes the next byte. The word ends at an
// unquoted blank, tab or "{". False when a quote is left open or the line ends
// in an escaping backslash. `end` is the index after the word.
bool ReadWord(std::string_view line, std::size_t start, std::string& word, std::size_t& end);
// The index of the first "{" at or after `start` outside quotes; npos if none.
std::size_t FindUnquotedBrace(std::string_view line, std::size_t start);
// `text` as one single-quoted word (an apostrophe becomes '\'').
std::string Quote(std::string_view text);
}  // namespace Grub2Words

}  // namespace Grub
