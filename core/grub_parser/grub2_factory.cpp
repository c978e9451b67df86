// GRUB 2 ("grub.cfg"): "set" assignments, and "menuentry" blocks that end at
// the first line that is "}".
#include "core/grub_parser/common.h"
#include "core/grub_parser/config_parser.h"
#include "core/grub_parser/entry_impl.h"
#include "core/grub_parser/factory.h"
#include "messages/core_grub_parser.h"

namespace Grub {

namespace {

// Searched before the common table. EntryEnd has no row, because its text depends on the line
// ending; TypeToName builds it.
constexpr KeywordRecord kGrub2Table[] = {
    {CommandType::Kernel, Keyword::kLinux},       {CommandType::Find, Keyword::kSearch},
    {CommandType::Title, Keyword::kMenuEntry},    {CommandType::Linux16, Keyword::kLinux16},
    {CommandType::Initrd16, Keyword::kInitrd16},  {CommandType::LinuxEfi, Keyword::kLinuxEfi},
    {CommandType::InitrdEfi, Keyword::kInitrdEfi}, {CommandType::Root, Keyword::kRoot},
    {CommandType::BlsConfig, Keyword::kBlsCfg},
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Counts the menu entries being read, one inside the other.
class DepthGuard {
 public:
  // The destructor undoes the count on every way out of CreateMenuEntity, failures included, so
  // the factory can go on to read further entries. A copy would count down twice, hence the
  // deleted copy operations.
  explicit DepthGuard(int& depth) : depth_(depth) { ++depth_; }
  ~DepthGuard() { --depth_; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;

 private:
  int& depth_;
};

}  // namespace

// ---------------------------------------------------------------- quoting

namespace Grub2Words {

namespace {

// The index after the quote that `open` opens; npos when it is not closed.
std::size_t SkipQuoted(std::string_view line, std::size_t open, std::string* word) {
  // Expects line[open] to be a quote. Nothing is escaped between apostrophes, so the next one
  // closes the piece: for 'ab' at 0, close is 3, two bytes are appended and 4 is returned.
  if (line[open] == '\'') {
    const std::size_t close = line.find('\'', open + 1);
    if (close == std::string_view::npos) return close;
    if (word) word->append(line.substr(open + 1, close - open - 1));
    return close + 1;
  }
  for (std::size_t i = open + 1; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') return i + 1;
    // Before other bytes the backslash is an ordinary character and stays in the word. An escaped
    // double quote is consumed here, so it cannot close the piece.
    if (c == '\\' && i + 1 < line.size() && std::string_view("\\\"$\n").find(line[i + 1]) != std::string_view::npos) {
      ++i;
      if (word) word->push_back(line[i]);
      continue;
    }
    if (word) word->push_back(c);
  }
  // The quote was never closed; `word` may already hold part of the text.
  return std::string_view::npos;
}

}  // namespace

bool ReadWord(std::string_view line, std::size_t start, std::string& word, std::size_t& end) {
  word.clear();
  std::size_t i = start;
  while (i < line.size()) {
    const char c = line[i];
    // The stopping byte is not consumed, so a word that starts on a blank or "{" comes back empty
    // with true. CreateMenuEntity tests for an empty title itself.
    if (IsBlank(c) || c == '{') break;
    if (c == '\\') {
      if (i + 1 >= line.size()) return false;
      word.push_back(line[i + 1]);
      i += 2;
    } else if (c == '\'' || c == '"') {
      // A quoted piece joins what stands next to it: a'b c'd is the single word "ab cd".
      i = SkipQuoted(line, i, &word);
      // `end` is not set on failure, so callers must test the result before using it.
      if (i == std::string_view::npos) return false;
    } else {
      word.push_back(c);
      ++i;
    }
  }
  end = i;
  return true;
}

std::size_t FindUnquotedBrace(std::string_view line, std::size_t start) {
  std::size_t i = start;
  while (i < line.size()) {
    const char c = line[i];
    if (c == '{') return i;
    if (c == '\\') {
      // May step beyond the end after a trailing backslash; the loop condition then stops the
      // search and npos is returned.
      i += 2;
    } else if (c == '\'' || c == '"') {
      i = SkipQuoted(line, i, nullptr);
      if (i == std::string_view::npos) return i;
    } else {
      ++i;
    }
  }
  return std::string_view::npos;
}

std::string Quote(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      // Closes the quoted piece, adds an escaped apostrophe and opens a new piece: it's becomes
      // 'it'\''s', which ReadWord reads back as it's.
      quoted += "'\\''";
    } else {
      quoted.push_back(c);
    }
  }
  quoted += "'";
  return quoted;
}

}  // namespace Grub2Words

// ---------------------------------------------------------------- keywords

Common::Error Grub2Factory::NameToType(const std::string& name, CommandType& type) const {
  if (LookUpType(kGrub2Table, name, type)) return {};
  return CommonFactory::NameToType(name, type);
}

Common::Error Grub2Factory::TypeToName(CommandType type, std::string& name) const {
  if (LookUpKeyword(kGrub2Table, type, name)) return {};
  if (type == CommandType::EntryEnd) {
    // The line ending is part of the name, and ConfigToString adds its own between entries, so an
    // end command named this way is followed by an empty line when another entry comes after it.
    name = std::string(Keyword::kCloseBrace) + GetLineEnding();
    return {};
  }
  return CommonFactory::TypeToName(type, name);
}

Common::Error Grub2Factory::ValidateCommand(CommandImpl& command) {
  if (!command.IsAssignment()) return CommonFactory::ValidateCommand(command);
  // A "set" line of root is the Root command; any other name is a variable
  // that keeps its name.
  std::string name = command.StoredName();
  // An assignment made from a type alone has no name yet, so its keyword decides whether it is the
  // root case.
  if (name.empty() && command.StoredType() != CommandType::Unknown) {
    if (Common::Error e = TypeToName(command.StoredType(), name); e.HasError()) return e;
  }
  // Has to come before the Variable step: an unresolved root assignment would otherwise be stored
  // as Variable and never reach the table lookup.
  if (name == Keyword::kRoot) return CommonFactory::ValidateCommand(command);
  if (command.StoredType() == CommandType::Unknown) command.SetStoredType(CommandType::Variable);
  return {};
}

// ---------------------------------------------------------------- recognisers

Common::Error Grub2Factory::CreateCommand(LineReader& reader, std::shared_ptr<StringEntry>& entry) {
  const std::string& line = reader.GetLine();
  // These tokens are separate from the reader, so the fallback to CommonFactory::CreateCommand
  // starts again from the beginning of the line.
  StrTok tokens(line);
  std::string word;
  if (tokens.NextOneOf(Keyword::kBlanks, word).HasError() || word != Keyword::kSet)
    return CommonFactory::CreateCommand(reader, entry);

  std::string name;
  // "set" without "=" fails the file.
  if (Common::Error e = tokens.Next(Keyword::kEquals, name); e.HasError()) return e;
  std::string value;
  // The failure only means that nothing follows the "=".
  if (tokens.GetRestOfString(value).HasError()) value.clear();  // "set name=" assigns the empty text
  auto command = CreateAssignment(line, name, value);
  entry = command;
  return ValidateCommand(*command);
}

Common::Error Grub2Factory::CreateMenuEntity(LineReader& reader, std::shared_ptr<StringEntry>& entry) {
  const std::string line = reader.GetLine();
  StrTok tokens(line);
  if (Common::Error e = ExpectKeyword(tokens, Keyword::kBlanks, Keyword::kMenuEntry, CORVANE_HERE); e.HasError())
    return e;

  // The title is the next word, read with the shell's quoting; the options
  // run from its end to the first "{" outside quotes.
  std::string title;
  // A negative position has to be ruled out before the cast, which would turn it into a huge
  // index. An open quote or an empty title makes the line something other than a menu entry, and
  // CreateCommand gets it next.
  std::size_t titleEnd = 0;
  if (tokens.Position() < 0 ||
      !Grub2Words::ReadWord(line, static_cast<std::size_t>(tokens.Position()), title, titleEnd) || title.empty())
    return Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::GrubNotThisKind);
  const std::size_t brace = Grub2Words::FindUnquotedBrace(line, titleEnd);
  // The blanks around the options are kept: in "menuentry 'A' --id x {" the title ends at 13 and
  // the brace is at 21, which gives the 8 bytes " --id x ". Without a brace the options are empty.
  const std::string options = brace == std::string::npos ? std::string() : line.substr(titleEnd, brace - titleEnd);

  auto menu = CreateMenuEntryFromLine(line, title, std::string(Keyword::kApostrophe), options);
  entry = menu;

  // With 64 entries open the next one is refused. GrubNoEntry does not count as "not this kind",
  // so CreateEntry passes it on and the reading of the file ends.
  if (depth_ >= kMaxMenuDepth) return Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::GrubNoEntry);
  DepthGuard guard(depth_);
  while (reader.NextLine()) {
    std::shared_ptr<StringEntry> child;
    // A nested "menuentry" comes back into this method on the same factory, which is how depth_
    // counts the levels.
    if (Common::Error e = CreateEntry(reader, *this, child); e.HasError()) return e;
    // The first line that is "}" closes the entry, whatever block it closes.
    if (child->GetKind() == EntryKind::Verbatim &&
        TrimBlanks(static_cast<StringEntryImpl&>(*child).Text()) == Keyword::kCloseBrace)
      return menu->AddEntry(CreateEntryEnd(std::string(Keyword::kCloseBrace)));
    if (Common::Error e = menu->AddEntry(child); e.HasError()) return e;
  }
  // A file that ends before the "}" still gives an entry, without an end command.
  return {};
}

// ---------------------------------------------------------------- writing

Common::Error Grub2Factory::CommandToString(CommandImpl& command, std::string& text) {
  // Validated first because an unresolved root assignment or plain command gets its type here.
  if (Common::Error e = ValidateCommand(command); e.HasError()) return e;
  if (!command.IsAssignment()) return CommonFactory::CommandToString(command, text);
  std::string name;
  if (Common::Error e = command.GetName(name); e.HasError()) return e;
  text += std::string(Keyword::kSet) + std::string(Keyword::kBlank) + name + std::string(Keyword::kEquals);
  // Only the first argument is the value; without arguments the line is "set name=", which reads
  // back as the empty text.
  if (!command.Arguments().empty()) text += command.Arguments().front();
  return {};
}

Common::Error Grub2Factory::MenuEntryToString(MenuEntryImpl& entry, std::string& text) {
  // Runs before the header is dereferenced, so an entry without a title is reported as an error.
  if (Common::Error e = ValidateMenu(entry); e.HasError()) return e;
  const CommandImpl& header = *entry.Header();
  // The header keeps the line it was read from until its title or options
  // change; then it is written with the title in single quotes.
  std::string line = header.LineText();
  if (line.empty()) {
    const auto& arguments = header.Arguments();
    const std::string title = arguments.empty() ? std::string() : arguments[0];
    // The arguments are in the order title, quote character, options, as CreateMenuEntity passes
    // them, hence index 2.
    std::string options = arguments.size() > 2 ? arguments[2] : std::string();
    // Keeps the options apart from the title and the brace: "--id x" becomes " --id x ", and empty
    // options become one blank. The insertion also guarantees that back() has a byte to look at.
    if (options.empty() || !IsBlank(options.front())) options.insert(0, Keyword::kBlank);
    if (!IsBlank(options.back())) options += Keyword::kBlank;
    line = std::string(Keyword::kMenuEntry) + std::string(Keyword::kBlank) + Grub2Words::Quote(title) + options +
           std::string(Keyword::kOpenBrace);
  }
  return WriteMenuEntry(entry, header, line, text);
}

}  // namespace Grub
