/*
 * Finds firmware boot entries, deletes them and turns their load options into text. Two searches
 * walk the enumerator and compare load options with a template through MatchLoadOptions; the third
 * walks BootOrder and looks for a byte pattern in the optional data. Deletion goes through
 * BootOrder too, so the number leaves the list before the variable goes. A failure to list entries
 * is returned at once, while a single entry that cannot be read is skipped.
 */
#include "core/grub_parser/uefi_bootvars/utils.h"

#include <algorithm>

#include "core/common/guid.h"
#include "core/grub_parser/uefi_bootvars/boot_entries.h"
#include "core/grub_parser/uefi_bootvars/load_options.h"
#include "core/grub_parser/uefi_bootvars/win_helpers.h"
#include "messages/core_grub_parser.h"

namespace Uefi {
namespace {

constexpr char16_t kLineEnd[] = u"\r\n";
constexpr char16_t kUnknown[] = u"Unknown";
constexpr char16_t kTextEnd[] = u"----------------";

// The value is dropped when `error` is set, so callers may pass a leftover or default value after
// a failed getter.
void AppendLine(std::u16string& out, const char16_t* label, const Common::Error& error, const std::u16string& value) {
  out += label;
  out += u' ';
  out += error.IsOk() ? value : std::u16string(kUnknown);
  out += kLineEnd;
}

// Each char becomes one char16_t with no decoding, which is right for ASCII such as GUID text but
// would garble multi-byte UTF-8.
std::u16string Widen(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// A search has no entry name to give: the text names what was looked for,
// the template's path (empty for a search by optional data).
Common::Error NothingMatched(const Common::ErrorLocation& where, const std::u16string& sought) {
  return MakeTextError(where, Msg::Id::UefiEntryNotFound, Msg::UefiEntryNotFound, {sought});
}

}  // namespace

Common::Error InitUnicodeString(efivars::UnicodeString& target, const std::u16string& text) {
  Platform::Proc address = nullptr;
  Common::Error error = GetPointerToFunction(kNtdll, "RtlInitUnicodeString", address);
  if (error.HasError()) return error;
  // The native call stores the pointer and the lengths in bytes without copying, so `target`
  // dangles once `text` changes or dies. The name Boot0001 gives a Length of 16 and a
  // MaximumLength of 18.
  reinterpret_cast<InitUnicodeStringFunction>(address)(&target, text.c_str());
  return {};
}

Common::Error FindBootEntriesByLoadOptionsTemplate(const std::shared_ptr<LoadOptions>& templateOptions,
                                                   std::vector<std::shared_ptr<BootEntry>>& entries) {
  std::shared_ptr<BootEntriesEnumerator> enumerator;
  Common::Error error = CreateBootEntriesEnumerator(enumerator);
  // The entries could not be listed: that is the enumeration's failure, not
  // an entry that is missing, and it is answered as such.
  if (error.HasError()) return error;
  for (auto it = enumerator->Begin(); it != enumerator->End(); ++it) {
    std::shared_ptr<LoadOptions> options;
    if ((*it)->GetLoadOptions(options).HasError()) continue;
    if (MatchLoadOptions(options, templateOptions)) entries.push_back(*it);
  }
  return {};
}

Common::Error FindBootEntryByLoadOptions(const std::shared_ptr<LoadOptions>& templateOptions,
                                         std::shared_ptr<BootEntry>& entry) {
  std::shared_ptr<BootEntriesEnumerator> enumerator;
  Common::Error error = CreateBootEntriesEnumerator(enumerator);
  if (error.HasError()) return error;
  // Only a template that names both the file and its partition finds anything.
  std::u16string path;
  std::uint32_t diskType = 0;
  // The null test runs first, so a null template skips the loop and ends in the not-found error
  // with an empty name.
  const bool hasPath = templateOptions && templateOptions->GetPath(path).IsOk();
  // The disk type itself is not used; only the success of reading it counts.
  if (hasPath && templateOptions->GetDiskType(diskType).IsOk()) {
    for (auto it = enumerator->Begin(); it != enumerator->End(); ++it) {
      std::shared_ptr<LoadOptions> options;
      if ((*it)->GetLoadOptions(options).HasError()) continue;
      if (MatchLoadOptions(options, templateOptions)) {
        entry = *it;
        return {};
      }
    }
  }
  return NothingMatched(CORVANE_HERE, hasPath ? path : std::u16string());
}

Common::Error FindBootEntryByAdditionalInfo(const std::vector<std::uint8_t>& pattern,
                                            std::shared_ptr<BootEntry>& entry) {
  std::shared_ptr<BootOrder> order;
  Common::Error error = CreateBootOrder(order);
  if (error.HasError()) return error;
  // The earliest match in BootOrder wins, and an entry that is not in that list is not found here.
  for (auto it = order->Begin(); it != order->End(); ++it) {
    std::vector<std::uint8_t> info;
    if ((*it)->GetAdditionalInfo(info).HasError()) continue;
    if (info.empty()) continue;
    // An empty pattern matches at the start, so it selects the first entry that has any optional
    // data.
    if (std::search(info.begin(), info.end(), pattern.begin(), pattern.end()) != info.end()) {
      entry = *it;
      return {};
    }
  }
  return NothingMatched(CORVANE_HERE, {});
}

Common::Error DeleteBootEntry(const std::shared_ptr<BootEntry>& entry) {
  std::shared_ptr<BootOrder> order;
  Common::Error error = CreateBootOrder(order);
  if (error.HasError()) return error;
  // The variable goes even when BootOrder cannot be saved; that failure is
  // then what the caller hears.
  const Common::Error orderError = order->Remove(entry);
  error = entry->Delete();
  // When both steps fail, the deletion's error is returned and the BootOrder error is dropped.
  if (error.HasError()) return error;
  return orderError;
}

void AppendLoadOptionsText(LoadOptions& options, std::u16string& out) {
  std::u16string text;
  Common::Error error = options.GetDescription(text);
  AppendLine(out, u"Description:", error, text);

  error = options.GetPath(text);
  AppendLine(out, u"Path:", error, text);

  Common::Guid guid;
  error = options.GetPartitionGUID(guid);
  AppendLine(out, u"GUID:", error, error.IsOk() ? Widen(Common::GuidToString(guid)) : std::u16string());

  std::uint32_t number = 0;
  error = options.GetPartitionNumber(number);
  // Only the low 16 bits are shown: 0x10002 prints as 2.
  AppendLine(out, u"Partition number:", error, FormatDecimalU64(number & 0xFFFF));

  std::uint64_t value = 0;
  error = options.GetPartitionStart(value);
  AppendLine(out, u"Begin:", error, FormatDecimalU64(value));

  error = options.GetPartitionSize(value);
  AppendLine(out, u"Partition Size:", error, FormatDecimalU64(value));

  out += kLineEnd;
  out += kTextEnd;
  out += kLineEnd;
  out += kLineEnd;
}

std::u16string FormatDecimalU64(std::uint64_t value) {
  std::u16string digits;
  // Digits come out lowest first, so 205 is collected as 502 and then reversed; the do-while lets
  // zero still give one digit.
  do {
    digits += static_cast<char16_t>(u'0' + value % 10);
    value /= 10;
  } while (value != 0);
  std::reverse(digits.begin(), digits.end());
  return digits;
}

std::u16string MakeWideString(const char16_t* text) { return text ? std::u16string(text) : std::u16string(); }

}  // namespace Uefi
