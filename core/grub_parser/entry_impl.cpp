/*
 * Implements the entries of a configuration tree and the functions that build them. A built entry
 * has no factory; inserting it into a tree goes through DoClone, which copies it and hands the
 * tree's factory to the copy and its children. On writing, a command gives back the line it was
 * read from while it still has one, and otherwise asks the factory to spell it from its type and
 * arguments. Setting values drops the stored line, which is what switches a command from the first
 * way to the second.
 */
#include "core/grub_parser/entry_impl.h"

#include "core/grub_parser/common.h"
#include "core/grub_parser/factory.h"
#include "messages/core_grub_parser.h"

namespace Grub {

namespace {

Common::Error NoFactory(const Common::ErrorLocation& where) {
  return Common::Error::ErrorNoText(where, Msg::Id::GrubNoFactory);
}

}  // namespace

// ---------------------------------------------------------------- verbatim lines

Common::Error StringEntryImpl::ToString(std::string& text) {
  // Needs no factory, so a verbatim line can be written before it is in a tree.
  text = text_;
  return {};
}

void StringEntryImpl::Clone(std::shared_ptr<StringEntry>& copy) {
  auto clone = std::make_shared<StringEntryImpl>(text_);
  clone->factory_ = factory_;
  copy = std::move(clone);
}

Common::Error StringEntryImpl::SetFactory(const std::shared_ptr<CommonFactory>& factory) {
  factory_ = factory;
  return {};
}

// ---------------------------------------------------------------- commands

Common::Error CommandImpl::ToString(std::string& text) {
  if (!factory_) return NoFactory(CORVANE_HERE);
  text.clear();
  // An untouched line goes back exactly as read, with its own spacing and quoting, but still only
  // once a factory is set.
  if (!lineText_.empty()) {
    text = lineText_;
    return {};
  }
  return factory_->CommandToString(*this, text);
}

Common::Error CommandImpl::GetName(std::string& name) {
  // A stored name wins over the type's spelling; NameToType clears it when the dialect can spell
  // the type.
  if (!name_.empty()) {
    name = name_;
    return {};
  }
  if (!factory_) return NoFactory(CORVANE_HERE);
  return factory_->TypeToName(type_, name);
}

Common::Error CommandImpl::GetValue(std::string& value) {
  // Exactly one argument counts as a value: a menu header built from title, quote and options has
  // three and fails here, as does a command with none.
  if (arguments_.size() != 1) return Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::GrubNotOneValue);
  value = arguments_.front();
  return {};
}

Common::Error CommandImpl::SetValue(const std::string& value) {
  // Without this ToString would keep returning the old line and the new value would be lost.
  lineText_.clear();
  arguments_.assign(1, value);
  return {};
}

Common::Error CommandImpl::GetValues(std::vector<std::string>& values) {
  values = arguments_;
  return {};
}

Common::Error CommandImpl::SetValues(const std::vector<std::string>& values) {
  lineText_.clear();
  arguments_ = values;
  return {};
}

CommandType CommandImpl::GetType() {
  // Types from 0x100 up stay internal: 0xFF is answered as it is, 0x100 as Unknown. Code that
  // needs the real type uses StoredType.
  return static_cast<std::int32_t>(type_) < 0x100 ? type_ : CommandType::Unknown;
}

void CommandImpl::Clone(std::shared_ptr<StringEntry>& copy) {
  // The copy constructor also takes over the stored line and the implied-end mark, so a copy is
  // written just like its source.
  auto clone = std::make_shared<CommandImpl>(*this);
  copy = std::move(clone);
}

Common::Error CommandImpl::SetFactory(const std::shared_ptr<CommonFactory>& factory) {
  factory_ = factory;
  return {};
}

Common::Error CommandImpl::NameToType(const CommonFactory& factory) {
  CommandType type = CommandType::Unknown;
  if (Common::Error e = factory.NameToType(name_, type); e.HasError()) return e;
  // Set before the argument check, so an option refused for having no value already has the type
  // Option.
  type_ = type;
  if (type == CommandType::Option) {
    if (arguments_.empty()) return Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::GrubNotThisKind);
  } else {
    name_.clear();
  }
  return {};
}

// ---------------------------------------------------------------- menu entries

Common::Error MenuEntryImpl::ToString(std::string& text) {
  if (!factory_) return NoFactory(CORVANE_HERE);
  // An entry is always written closed: one that ran to the end of the file, or
  // was made by a program, gets its end command now.
  bool closed = false;
  // Only the last child is looked at. An implied end has the type EntryEnd too, so it counts as
  // closed and no second end is added.
  if (!children_.empty() && children_.back()->GetKind() == EntryKind::Command) {
    auto* last = dynamic_cast<CommandImpl*>(children_.back().get());
    closed = last && last->StoredType() == CommandType::EntryEnd;
  }
  if (!closed) {
    // The end stays in the tree, so a second ToString finds it and adds nothing. AddEntry gives it
    // this entry's factory, which then spells it, as it has no line of its own.
    if (Common::Error e = AddEntry(CreateEntryEnd({})); e.HasError()) return e;
  }
  text.clear();
  return factory_->MenuEntryToString(*this, text);
}

Common::Error MenuEntryImpl::Erase(EntryIterator position) {
  children_.erase(position);
  return {};
}

Common::Error MenuEntryImpl::Insert(EntryIterator position, const std::shared_ptr<StringEntry>& entry) {
  std::shared_ptr<StringEntry> copy;
  // The copy is made before the list is touched, so an entry that cannot be copied leaves the
  // children as they were.
  if (Common::Error e = DoClone(entry, factory_, copy); e.HasError()) return e;
  children_.insert(position, std::move(copy));
  return {};
}

Common::Error MenuEntryImpl::AddEntry(const std::shared_ptr<StringEntry>& entry) {
  return Insert(children_.end(), entry);
}

Common::Error MenuEntryImpl::GetCommandByName(const std::string& name, EntryIterator& position) {
  // The qualifier is needed: the member of the same name hides the free function.
  return Grub::GetCommandByName(children_, name, position);
}

Common::Error MenuEntryImpl::GetCommandByType(CommandType type, EntryIterator& position) {
  return GetCommandByTypeWithFallback(children_, type, position);
}

CommandImpl* MenuEntryImpl::Header() {
  EntryIterator position;
  // An image section starts with a Kernel command instead of a Title, so this finds nothing there
  // until a Title child exists.
  if (Grub::GetCommandByType(children_, CommandType::Title, position).HasError()) return nullptr;
  return dynamic_cast<CommandImpl*>(position->get());
}

void MenuEntryImpl::Clone(std::shared_ptr<StringEntry>& copy) {
  auto clone = std::make_shared<MenuEntryImpl>();
  clone->factory_ = factory_;
  for (const auto& child : children_) {
    // Children only ever enter through DoClone, so each can copy itself.
    std::shared_ptr<StringEntry> childCopy;
    // Each child copy keeps the child's own factory; DoClone replaces the factories of the whole
    // copy afterwards.
    dynamic_cast<FactorySetter&>(*child).Clone(childCopy);
    clone->children_.push_back(std::move(childCopy));
  }
  copy = std::move(clone);
}

Common::Error MenuEntryImpl::SetFactory(const std::shared_ptr<CommonFactory>& factory) {
  factory_ = factory;
  for (const auto& child : children_) {
    auto* setter = dynamic_cast<FactorySetter*>(child.get());
    if (!setter) return Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::GrubNotThisKind);
    // Nested entries pass the factory on in turn. A failure stops midway with earlier children
    // already changed; DoClone runs this on a fresh copy, so the source is not affected.
    if (Common::Error e = setter->SetFactory(factory); e.HasError()) return e;
  }
  return {};
}

// ---------------------------------------------------------------- free functions

Common::Error DoClone(const std::shared_ptr<StringEntry>& entry, const std::shared_ptr<CommonFactory>& factory,
                      std::shared_ptr<StringEntry>& copy) {
  // The cast also yields null for a null entry, which therefore ends in the same error.
  auto* setter = dynamic_cast<FactorySetter*>(entry.get());
  if (!setter) return Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::GrubNotThisKind);
  std::shared_ptr<StringEntry> clone;
  setter->Clone(clone);
  auto* cloneSetter = dynamic_cast<FactorySetter*>(clone.get());
  if (!cloneSetter) return Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::GrubNotThisKind);
  if (Common::Error e = cloneSetter->SetFactory(factory); e.HasError()) return e;
  // Assigned last, so `copy` is untouched on failure.
  copy = std::move(clone);
  return {};
}

void CreateCommand(CommandType type, const std::string& first, const std::string& second, const std::string& third,
                   std::shared_ptr<Command>& command) {
  std::vector<std::string> arguments;
  for (const std::string* argument : {&first, &second, &third}) {
    // The first empty argument ends the list: "a", "", "c" gives just "a".
    if (argument->empty()) break;
    arguments.push_back(*argument);
  }
  command = std::make_shared<CommandImpl>(std::string(), std::string(), false, std::move(arguments), type);
}

std::shared_ptr<StringEntry> CreateVerbatimEntry(const std::string& text) {
  return std::make_shared<StringEntryImpl>(text);
}

std::shared_ptr<CommandImpl> CreateAssignment(const std::string& lineText, const std::string& name,
                                              const std::string& value) {
  // An empty value still counts as one argument, so GetValue succeeds on "keyword=". The type
  // stays Unknown until NameToType resolves the name.
  return std::make_shared<CommandImpl>(lineText, name, true, std::vector<std::string>{value}, CommandType::Unknown);
}

std::shared_ptr<MenuEntryImpl> CreateMenuEntryFromLine(const std::string& lineText, const std::string& title,
                                                       const std::string& quote, const std::string& options) {
  auto entry = std::make_shared<MenuEntryImpl>();
  // All three arguments are stored even when empty, so that each keeps its position. The header
  // goes straight into the list without a factory and gets one when the entry is inserted.
  entry->Children().push_back(std::make_shared<CommandImpl>(
      lineText, std::string(), false, std::vector<std::string>{title, quote, options}, CommandType::Title));
  return entry;
}

std::shared_ptr<MenuEntry> CreateMenuEntry(const std::string& title, const std::string& quote,
                                           const std::string& options) {
  return CreateMenuEntryFromLine({}, title, quote, options);
}

std::shared_ptr<MenuEntry> CreateMenuEntry(const std::string& title) {
  return CreateMenuEntryFromLine({}, title, std::string(Keyword::kDoubleQuote), {});
}

std::shared_ptr<MenuEntryImpl> CreateImageEntry(const std::string& lineText, const std::string& path) {
  auto entry = std::make_shared<MenuEntryImpl>();
  entry->Children().push_back(std::make_shared<CommandImpl>(lineText, std::string(), false,
                                                            std::vector<std::string>{path}, CommandType::Kernel));
  return entry;
}

std::shared_ptr<CommandImpl> CreateEntryEnd(const std::string& lineText) {
  return std::make_shared<CommandImpl>(lineText, std::string(), false, std::vector<std::string>{},
                                       CommandType::EntryEnd);
}

std::shared_ptr<CommandImpl> CreateImpliedEnd() {
  auto end = CreateEntryEnd({});
  // The mark tells this end apart from a real one, since both have the same type and no line text.
  end->SetImpliedEnd();
  return end;
}

}  // namespace Grub
