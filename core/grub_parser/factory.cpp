/*
 * Reads configuration lines into entries and writes entries back as text, as far as the dialects
 * share the work. CreateEntry offers the reader's current line to three recognisers in turn, and a
 * GrubNotThisKind or GrubNotACommand result passes the line on to the next. Section bodies go
 * through CreateEntry again, so reading recurses, and a dialect changes a step by overriding a
 * virtual method. Writing joins the entries' texts with the line ending held by the factory. That
 * mode starts as LF, so DetectLineEnding has to run before writing if the file's own ending is to
 * be kept.
 */
#include "core/grub_parser/factory.h"

#include "core/grub_parser/common.h"
#include "core/grub_parser/config_parser.h"
#include "core/grub_parser/entry_impl.h"
#include "messages/core_grub_parser.h"

namespace Grub {

namespace {

// Keywords every dialect knows, searched after the dialect's own table.
constexpr KeywordRecord kCommonTable[] = {
    {CommandType::Chainloader, Keyword::kChainloader},
    {CommandType::Initrd, Keyword::kInitrd},
    {CommandType::Default, Keyword::kDefault},
    {CommandType::Timeout, Keyword::kTimeout},
    {CommandType::Module, Keyword::kModule},
};

// "Not this kind of line": the next recogniser is tried.
bool IsOtherKind(const Common::Error& e) {
  // A result without an error has to give false here too, because CreateEntry takes false as the
  // final answer.
  const Common::MessageId code = e.GetCode();
  return code == Msg::Id::GrubNotThisKind || code == Msg::Id::GrubNotACommand;
}

}  // namespace

bool LookUpType(std::span<const KeywordRecord> table, std::string_view keyword, CommandType& type) {
  for (const KeywordRecord& record : table) {
    if (record.keyword == keyword) {
      type = record.type;
      return true;
    }
  }
  // On a miss `type` keeps its old value, so a caller can go on to search a second table with the
  // same variable.
  return false;
}

bool LookUpKeyword(std::span<const KeywordRecord> table, CommandType type, std::string& keyword) {
  for (const KeywordRecord& record : table) {
    if (record.type == type) {
      keyword = record.keyword;
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------- creation and tables

Common::Error CommonFactory::CreateFactory(int dialect, std::shared_ptr<CommonFactory>& factory) {
  switch (dialect) {
    case kGrubLegacy:
      factory = std::make_shared<GrubLegacyFactory>();
      return {};
    case kGrub2:
      factory = std::make_shared<Grub2Factory>();
      return {};
    case kElilo:
      factory = std::make_shared<EliloFactory>();
      return {};
    // `factory` is left as it was when the dialect is unknown.
    default:
      return Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::GrubUnknownDialect);
  }
}

Common::Error CommonFactory::NameToType(const std::string& name, CommandType& type) const {
  // Dialect overrides fall back to this table: Grub2Factory finds no kTimeout in its own table and
  // gets the answer here.
  if (LookUpType(kCommonTable, name, type)) return {};
  return Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::GrubUnknownKeyword);
}

Common::Error CommonFactory::TypeToName(CommandType type, std::string& name) const {
  if (LookUpKeyword(kCommonTable, type, name)) return {};
  return Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::GrubUnknownKeyword);
}

// ---------------------------------------------------------------- validation

Common::Error CommonFactory::ValidateCommand(CommandImpl& command) {
  // A type that is already set wins over the keyword, which is not looked up again; repeated
  // validation therefore changes nothing.
  if (command.StoredType() != CommandType::Unknown) return {};
  Common::Error resolved = command.NameToType(*this);
  if (!resolved.HasError()) return {};
  // The lookup's own code, GrubUnknownKeyword, would end the reading of the file. Wrapped in
  // GrubNotACommand, it lets CreateEntry keep the line as a verbatim one.
  Common::Error e = Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::GrubNotACommand);
  e.AddError(resolved);
  return e;
}

Common::Error CommonFactory::ValidateMenu(MenuEntryImpl& entry) {
  EntryIterator position;
  // Only the presence of a title matters, so the position found is dropped.
  Common::Error found = GetCommandByType(entry.Children(), CommandType::Title, position);
  if (!found.HasError()) return {};
  Common::Error e = Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::GrubNoTitle);
  e.AddError(found);
  return e;
}

// ---------------------------------------------------------------- recognisers

Common::Error CommonFactory::CreateStringEntry(LineReader& reader, std::shared_ptr<StringEntry>& entry) {
  // Takes whatever line it is given and never fails, which is why CreateEntry can try it last
  // without checking for another kind.
  entry = CreateVerbatimEntry(reader.GetLine());
  return {};
}

Common::Error CommonFactory::CreateCommand(LineReader& reader, std::shared_ptr<StringEntry>& entry) {
  const std::string& line = reader.GetLine();
  StrTok tokens(line);
  std::string keyword;
  // Without a blank, tab or "=" the whole rest of the line is the keyword.
  (void)tokens.NextOneOf(Keyword::kNameEnds, keyword);
  // An empty or blank line has no keyword: it stays a verbatim line, which is
  // what ends a GRUB legacy section.
  if (keyword.empty() || keyword == Keyword::kComment)
    return Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::GrubNotACommand);

  // Quotes mean nothing here: a quoted text with blanks is several arguments.
  std::vector<std::string> arguments;
  std::string argument;
  while (!tokens.NextOneOf(Keyword::kBlanks, argument).HasError()) arguments.push_back(argument);
  // The last word has no separator after it, so NextOneOf reports an error but still hands over
  // the word. For "name a b" the loop stores "a" and this line stores "b".
  if (!argument.empty()) arguments.push_back(argument);

  auto command = std::make_shared<CommandImpl>(line, keyword, false, std::move(arguments), CommandType::Unknown);
  // `entry` is set even if validation then fails; CreateEntry replaces it with the verbatim entry
  // in that case.
  entry = command;
  return ValidateCommand(*command);
}

Common::Error CommonFactory::ReadSectionBody(LineReader& reader, MenuEntryImpl& entry) {
  while (reader.NextLine()) {
    // Taken before CreateEntry runs, since a child that is a menu entry moves the reader past its
    // own body.
    const std::uint64_t position = reader.GetLinePosition();
    // The next section's header ends this one; it is read again by the caller.
    // Looking at its keyword, instead of reading that section as a child,
    // keeps long runs of sections from nesting one call per section.
    if (StartsSection(reader.GetLine())) {
      reader.SeekToLine(position);
      return entry.AddEntry(CreateImpliedEnd());
    }
    std::shared_ptr<StringEntry> child;
    // Failures that reach this point are real ones: "not this kind" has already been used up
    // inside CreateEntry.
    if (Common::Error e = CreateEntry(reader, *this, child); e.HasError()) return e;
    // Catches a section that StartsSection did not announce. The child is thrown away and the
    // reader goes back to its header, so the section becomes a sibling and not a child.
    if (child->GetKind() == EntryKind::MenuEntry) {
      reader.SeekToLine(position);
      return entry.AddEntry(CreateImpliedEnd());
    }
    // The kind is tested first because the static_cast relies on it. The text is not trimmed,
    // unlike in the closing brace test of Grub2Factory.
    if (child->GetKind() == EntryKind::Verbatim && static_cast<StringEntryImpl&>(*child).Text().empty())
      return entry.AddEntry(CreateEntryEnd({}));
    if (Common::Error e = entry.AddEntry(child); e.HasError()) return e;
  }
  // The end of the file also ends the section, but adds no end entry.
  return {};
}

Common::Error ExpectKeyword(StrTok& tokens, std::string_view set, std::string_view wanted,
                            const Common::ErrorLocation& where) {
  std::string keyword;
  Common::Error cause = tokens.NextOneOf(set, keyword);
  // A wanted word that ends the line without a separator is refused as well, because the tokenizer
  // then reports an error.
  if (!cause.HasError() && keyword == wanted) return {};
  Common::Error e = Common::Error::ErrorNoText(where, Msg::Id::GrubNotThisKind);
  if (cause.HasError()) e.AddError(cause);
  return e;
}

Common::Error CreateEntry(LineReader& reader, CommonFactory& factory, std::shared_ptr<StringEntry>& entry) {
  // Menu entries have to come first: the GRUB 2 table also lists the menu keyword, as Title, so
  // CreateCommand would accept a header line as a plain command. A recogniser that declines must
  // leave the reader on the same line for the next one.
  Common::Error result = factory.CreateMenuEntity(reader, entry);
  if (!IsOtherKind(result)) return result;
  result = factory.CreateCommand(reader, entry);
  if (!IsOtherKind(result)) return result;
  return factory.CreateStringEntry(reader, entry);
}

// ---------------------------------------------------------------- writing

void CommonFactory::DetectLineEnding(LineReader& reader) { lineEndingMode_ = reader.DetectLineEnding(); }

std::string CommonFactory::GetLineEnding() const {
  // Every mode other than kLfMode is written as CR LF.
  return std::string(lineEndingMode_ == kLfMode ? Keyword::kLf : Keyword::kCrLf);
}

Common::Error CommonFactory::ConfigToString(EntryIterator first, EntryIterator last, std::string& text) {
  const std::string ending = GetLineEnding();
  // Collected apart from `text`, so a failing entry leaves the caller's text unchanged.
  std::string joined;
  for (auto it = first; it != last; ++it) {
    std::string part;
    if (Common::Error e = (*it)->ToString(part); e.HasError()) return e;
    joined += part;
    joined += ending;
  }
  // Drops the ending after the last entry: "a" and "b" with LF give "a\nb\n", cut from 4 bytes to
  // 3. An empty range has to be skipped, as 0 minus the ending's size would wrap round.
  if (first != last) joined.resize(joined.size() - ending.size());
  text += joined;
  return {};
}

EntryList CommonFactory::WrittenChildren(MenuEntryImpl& entry, const CommandImpl* header) {
  // The header is left out wherever a program put it.
  EntryList written;
  for (const auto& child : entry.Children()) {
    const auto* command = dynamic_cast<const CommandImpl*>(child.get());
    // Children that are not commands give a null pointer and are kept. The header is matched by
    // address, so another command with the same text stays.
    if (command && (command == header || command->IsImpliedEnd())) continue;
    written.push_back(child);
  }
  return written;
}

Common::Error CommonFactory::WriteMenuEntry(MenuEntryImpl& entry, const CommandImpl& header,
                                           const std::string& headerLine, std::string& text) {
  EntryList body = WrittenChildren(entry, &header);
  std::string bodyText;
  // The body is written before `text` is touched, so a failure leaves no lone header behind.
  if (Common::Error e = ConfigToString(body.begin(), body.end(), bodyText); e.HasError()) return e;
  text += headerLine;
  // A header straight before the next section's header has no body line.
  if (!body.empty()) {
    // The test is on the list and not on bodyText: a body of one empty line has an empty text but
    // still needs this line ending.
    text += GetLineEnding();
    text += bodyText;
  }
  return {};
}

Common::Error CommonFactory::WrittenKeyword(CommandImpl& command, std::string& keyword) {
  if (Common::Error e = command.GetName(keyword); e.HasError()) return e;
  // A command can have a type but no name of its own; the dialect's keyword for that type is used
  // then.
  if (keyword.empty()) return TypeToName(command.StoredType(), keyword);
  return {};
}

Common::Error CommonFactory::CommandToString(CommandImpl& command, std::string& text) {
  if (Common::Error e = ValidateCommand(command); e.HasError()) return e;
  std::string line;
  if (Common::Error e = WrittenKeyword(command, line); e.HasError()) return e;
  line += Keyword::kBlank;
  for (const std::string& argument : command.Arguments()) {
    line += argument;
    line += Keyword::kBlank;
  }
  // Each word was followed by a blank, so "name a b " loses its last one here, as does "name "
  // without arguments.
  text += TrimRight(line, Keyword::kBlank);
  return {};
}

}  // namespace Grub
