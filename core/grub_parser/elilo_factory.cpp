// ELILO ("elilo.conf"): every line is keyword "=" value; sections start at
// "image" and end at the first empty line or the next "image".
#include "core/grub_parser/common.h"
#include "core/grub_parser/config_parser.h"
#include "core/grub_parser/entry_impl.h"
#include "core/grub_parser/factory.h"
#include "messages/core_grub_parser.h"

namespace Grub {

namespace {

constexpr KeywordRecord kEliloTable[] = {
    {CommandType::Chooser, Keyword::kChooser},
    {CommandType::Timeout, Keyword::kDelay},
    {CommandType::Prompt, Keyword::kPrompt},
    {CommandType::Relocatable, Keyword::kRelocatable},
    {CommandType::Title, Keyword::kLabel},
    {CommandType::Kernel, Keyword::kImage},
    {CommandType::EntryEnd, ""},
    {CommandType::Root, Keyword::kRoot},
};

Common::Error NotThisKind(const Common::ErrorLocation& where, const Common::Error& cause) {
  Common::Error e = Common::Error::ErrorNoText(where, Msg::Id::GrubNotThisKind);
  if (cause.HasError()) e.AddError(cause);
  return e;
}

}  // namespace

Common::Error EliloFactory::NameToType(const std::string& name, CommandType& type) const {
  if (LookUpType(kEliloTable, name, type)) return {};
  // Options of no table keep their own keyword.
  if (CommonFactory::NameToType(name, type).HasError()) type = CommandType::Option;
  return {};
}

Common::Error EliloFactory::TypeToName(CommandType type, std::string& name) const {
  if (LookUpKeyword(kEliloTable, type, name)) return {};
  return CommonFactory::TypeToName(type, name);
}

bool EliloFactory::StartsSection(const std::string& line) const {
  StrTok tokens(line);
  std::string keyword;
  return !tokens.NextOneOf(Keyword::kNameEnds, keyword).HasError() && keyword == Keyword::kImage;
}

Common::Error EliloFactory::CreateCommand(LineReader& reader, std::shared_ptr<StringEntry>& entry) {
  const std::string& line = reader.GetLine();
  StrTok tokens(line);
  std::string keyword;
  // A word alone on its line ("prompt") stays verbatim.
  if (Common::Error e = tokens.NextOneOf(Keyword::kNameEnds, keyword); e.HasError())
    return NotThisKind(CORVANE_HERE, e);
  if (keyword == Keyword::kImage) return NotThisKind(CORVANE_HERE, {});
  if (keyword.empty() || keyword.starts_with(Keyword::kComment))
    return Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::GrubNotACommand);
  std::string value;
  if (tokens.GetRestOfString(value).HasError()) value.clear();  // "keyword=" has the empty value
  auto command = CreateAssignment(line, keyword, value);
  entry = command;
  return CommonFactory::ValidateCommand(*command);
}

Common::Error EliloFactory::CreateMenuEntity(LineReader& reader, std::shared_ptr<StringEntry>& entry) {
  const std::string line = reader.GetLine();
  StrTok tokens(line);
  if (Common::Error e = ExpectKeyword(tokens, Keyword::kNameEnds, Keyword::kImage, CORVANE_HERE); e.HasError())
    return e;
  std::string path;
  if (Common::Error e = tokens.GetRestOfString(path); e.HasError()) return e;

  auto menu = CreateImageEntry(line, path);
  entry = menu;
  return ReadSectionBody(reader, *menu);
}

Common::Error EliloFactory::CommandToString(CommandImpl& command, std::string& text) {
  if (Common::Error e = ValidateCommand(command); e.HasError()) return e;
  std::string keyword;
  if (Common::Error e = WrittenKeyword(command, keyword); e.HasError()) return e;
  // ELILO takes every option as keyword "=" value; the end of a section is an
  // empty line.
  if (keyword.empty()) return {};
  text += keyword;
  text += Keyword::kEquals;
  if (command.IsAssignment()) {
    if (!command.Arguments().empty()) text += command.Arguments().front();
    return {};
  }
  bool first = true;
  for (const std::string& argument : command.Arguments()) {
    if (!first) text += Keyword::kBlank;
    text += argument;
    first = false;
  }
  return {};
}

Common::Error EliloFactory::MenuEntryToString(MenuEntryImpl& entry, std::string& text) {
  // Sections are written as read, a section without "label" too, so that an
  // edited file can always be saved; the "image" line is its own command.
  EntryList lines = WrittenChildren(entry, nullptr);
  return ConfigToString(lines.begin(), lines.end(), text);
}

}  // namespace Grub
