// GRUB legacy ("menu.lst", "grub.conf"): sections start at "title" and end at
// the first empty line or the next "title".
#include "core/grub_parser/common.h"
#include "core/grub_parser/config_parser.h"
#include "core/grub_parser/entry_impl.h"
#include "core/grub_parser/factory.h"
#include "messages/core_grub_parser.h"

namespace Grub {

namespace {

constexpr KeywordRecord kLegacyTable[] = {
    {CommandType::Kernel, Keyword::kKernel},
    {CommandType::Find, Keyword::kFind},
    {CommandType::Title, Keyword::kTitle},
    {CommandType::EntryEnd, ""},
    {CommandType::Root, Keyword::kRoot},
    {CommandType::Root, Keyword::kRootNoVerify},
    {CommandType::SplashImage, Keyword::kSplashImage},
    {CommandType::Device, Keyword::kDevice},
    {CommandType::GfxMenu, Keyword::kGfxMenu},
};

}  // namespace

Common::Error GrubLegacyFactory::NameToType(const std::string& name, CommandType& type) const {
  if (LookUpType(kLegacyTable, name, type)) return {};
  return CommonFactory::NameToType(name, type);
}

Common::Error GrubLegacyFactory::TypeToName(CommandType type, std::string& name) const {
  if (LookUpKeyword(kLegacyTable, type, name)) return {};
  return CommonFactory::TypeToName(type, name);
}

bool GrubLegacyFactory::StartsSection(const std::string& line) const {
  StrTok tokens(line);
  std::string keyword;
  return !tokens.NextOneOf(Keyword::kBlanks, keyword).HasError() && keyword == Keyword::kTitle;
}

Common::Error GrubLegacyFactory::CreateMenuEntity(LineReader& reader, std::shared_ptr<StringEntry>& entry) {
  const std::string line = reader.GetLine();
  StrTok tokens(line);
  if (Common::Error e = ExpectKeyword(tokens, Keyword::kBlanks, Keyword::kTitle, CORVANE_HERE); e.HasError())
    return e;
  // The title is the rest of the line, trailing blanks included; a "title"
  // followed by blanks only fails the file.
  std::string title;
  if (Common::Error e = tokens.GetRestOfString(title); e.HasError()) return e;

  auto menu = CreateMenuEntryFromLine(line, title, std::string(Keyword::kDoubleQuote), {});
  entry = menu;
  return ReadSectionBody(reader, *menu);
}

Common::Error GrubLegacyFactory::MenuEntryToString(MenuEntryImpl& entry, std::string& text) {
  if (Common::Error e = ValidateMenu(entry); e.HasError()) return e;
  const CommandImpl& header = *entry.Header();
  // The header keeps the line it was read from until its title changes.
  std::string line = header.LineText();
  if (line.empty()) {
    line = std::string(Keyword::kTitle) + std::string(Keyword::kBlank);
    if (!header.Arguments().empty()) line += header.Arguments().front();
  }
  return WriteMenuEntry(entry, header, line, text);
}

}  // namespace Grub
