/*
 * Cuts configuration lines into words and finds commands in an entry list. StrTok walks its own
 * copy of a line with a single position that moves forward until it becomes -1, after which its
 * reading calls fail. The searches go from the front of the list and hand back an iterator, or the
 * list's end with GrubNotFound. They stay on the level of the given list: a menu entry is passed
 * over, not entered.
 */
#include "core/grub_parser/common.h"

#include <memory>

#include "core/grub_parser/config.h"
#include "core/grub_parser/entry_impl.h"
#include "messages/core_grub_parser.h"

namespace Grub {

namespace {

// The -1 for empty or all-blank text is also StrTok's mark for a used-up text.
std::int64_t SkipBlanks(const std::string& text, std::size_t from) {
  const std::size_t first = text.find_first_not_of(Keyword::kBlanks, from);
  return first == std::string::npos ? -1 : static_cast<std::int64_t>(first);
}

// The stored type of a command: values from 0x100 up are only visible there.
CommandType StoredType(Command& command) {
  // GetType would report Default or Timeout as Unknown, so a search for them has to compare the
  // stored value.
  if (auto* impl = dynamic_cast<CommandImpl*>(&command)) return impl->StoredType();
  return command.GetType();
}

}  // namespace

// ---------------------------------------------------------------- StrTok

StrTok::StrTok(std::string text) : text_(std::move(text)) { position_ = SkipBlanks(text_, 0); }

// Needs a position that is not -1 and an end at or after it; both callers search from the
// position, which ensures this.
void StrTok::Take(std::size_t end, std::size_t next, std::string& token) {
  const auto from = static_cast<std::size_t>(position_);
  token.assign(text_, from, end - from);
  position_ = next >= text_.size() ? -1 : static_cast<std::int64_t>(next);
}

void StrTok::TakeRest(std::string& token) {
  if (position_ < 0) {
    token.clear();
  } else {
    token.assign(text_, static_cast<std::size_t>(position_));
  }
  position_ = -1;
}

// With the set " \t=" the text "set  a=b" gives "set" and moves from 0 to 5. A separator at the
// very end still counts as success: "root " gives "root" and leaves the text used up.
Common::Error StrTok::NextOneOf(std::string_view set, std::string& token) {
  const std::size_t found = position_ < 0 || set.empty()
                                ? std::string::npos
                                : text_.find_first_of(set, static_cast<std::size_t>(position_));
  if (found == std::string::npos) {
    TakeRest(token);
    return Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::GrubNotFound);
  }
  std::size_t next = text_.find_first_not_of(set, found + 1);
  if (next == std::string::npos) next = text_.size();
  Take(found, next, token);
  return {};
}

// Adjacent delimiters are not merged: "a''b" cut at "'" gives "a", then an empty token, then "b"
// with GrubNotFound.
Common::Error StrTok::Next(std::string_view delimiter, std::string& token) {
  const std::size_t found = position_ < 0 || delimiter.empty()
                                ? std::string::npos
                                : text_.find(delimiter, static_cast<std::size_t>(position_));
  if (found == std::string::npos) {
    TakeRest(token);
    return Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::GrubNotFound);
  }
  Take(found, found + 1, token);
  return {};
}

// The position does not move, so a later call still reads the same text.
Common::Error StrTok::GetRestOfString(std::string& token) const {
  if (position_ < 0 || static_cast<std::size_t>(position_) >= text_.size())
    return Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::GrubNotFound);
  token.assign(text_, static_cast<std::size_t>(position_));
  return {};
}

// ---------------------------------------------------------------- trimming

std::string TrimBlanks(std::string_view text) {
  auto trim = [](std::string_view t, char c) {
    const std::size_t first = t.find_first_not_of(c);
    if (first == std::string_view::npos) return std::string_view();
    return t.substr(first, t.find_last_not_of(c) - first + 1);
  };
  // The order matters for mixed blanks: "\t a" becomes "a", but " \ta" keeps its tab, because the
  // tab pass has already run when the space goes.
  return std::string(trim(trim(text, '\t'), ' '));
}

std::string TrimRight(std::string_view text, std::string_view set) {
  const std::size_t last = text.find_last_not_of(set);
  return std::string(last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1));
}

// ---------------------------------------------------------------- searches

Common::Error GetCommandByName(EntryList& list, const std::string& name, EntryIterator& position) {
  for (auto it = list.begin(); it != list.end(); ++it) {
    if ((*it)->GetKind() != EntryKind::Command) continue;
    auto* command = dynamic_cast<Command*>(it->get());
    if (!command) continue;
    std::string candidate;
    // A command that cannot tell its name ends the search with its own error, and position keeps
    // its former value.
    if (Common::Error e = command->GetName(candidate); e.HasError()) return e;
    if (candidate == name) {
      position = it;
      return {};
    }
  }
  position = list.end();
  return Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::GrubNotFound);
}

Common::Error GetCommandByType(EntryList& list, CommandType type, EntryIterator& position) {
  for (auto it = list.begin(); it != list.end(); ++it) {
    if ((*it)->GetKind() != EntryKind::Command) continue;
    auto* command = dynamic_cast<Command*>(it->get());
    if (command && StoredType(*command) == type) {
      position = it;
      return {};
    }
  }
  position = list.end();
  return Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::GrubNotFound);
}

// Each type is searched through the whole list before the next is tried, so for Kernel a Linux16
// command wins over a LinuxEfi one that stands earlier. When all fail, position is the list's end
// and the last error is returned.
Common::Error GetCommandByTypeWithFallback(EntryList& list, CommandType type, EntryIterator& position) {
  Common::Error result = GetCommandByType(list, type, position);
  if (!result.HasError()) return result;
  CommandType fallbacks[2];
  if (type == CommandType::Kernel) {
    fallbacks[0] = CommandType::Linux16;
    fallbacks[1] = CommandType::LinuxEfi;
  } else if (type == CommandType::Initrd) {
    fallbacks[0] = CommandType::Initrd16;
    fallbacks[1] = CommandType::InitrdEfi;
  } else {
    return result;
  }
  for (CommandType fallback : fallbacks) {
    result = GetCommandByType(list, fallback, position);
    if (!result.HasError()) break;
  }
  return result;
}

}  // namespace Grub
