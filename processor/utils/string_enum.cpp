/*
 * Turns declaration texts into numbered items and finds the name of a value again by a linear
 * search. MakeItem has to be called in declaration order with one shared counter, since an item
 * without a number takes its value from the ones before it. A failed search in ToString raises an
 * error whose record carries the value and the enumeration's name as narrow fields beside the wide
 * message.
 */
#include "processor/utils/string_enum.h"

#include <cstddef>
#include <cstring>

#include "core/common/format_message.h"
#include "core/common/message_catalog.h"
#include "messages/processor_utils.h"

namespace Processor::StringEnum {

namespace {

// The enumeration error: the wide-text record with two narrow named fields.
struct EnumRecord {
  Common::ErrorRecord header;
  std::uintptr_t valueRef;
  std::uintptr_t typeNameRef;
};

void EnumGetText(std::u16string& out, const Common::ErrorRecord* record) {
  out.clear();
  Common::detail::AppendText(out, record, record->textRef, true);
}

const char* EnumField(const Common::ErrorRecord* record, const char* name) {
  // The cast holds because kEnumOps is attached only in MakeEnumError, to a block of
  // sizeof(EnumRecord).
  const auto* r = reinterpret_cast<const EnumRecord*>(record);
  if (std::strcmp(name, "ErrorValue") == 0) return static_cast<const char*>(record->ResolveText(r->valueRef));
  if (std::strcmp(name, "EnumTypeName") == 0) return static_cast<const char*>(record->ResolveText(r->typeNameRef));
  return Common::Error::LookupModuleName(record, name);
}

const char* EnumFieldNames(const Common::ErrorRecord*) { return "ErrorValue,EnumTypeName,$module"; }

const Common::ErrorRecordOps kEnumOps = {Common::detail::DestroyBlock,   Common::detail::CloneBlock,
                                         EnumGetText,                    Common::detail::NoNumberFields,
                                         EnumField,                      Common::detail::NoOtherFields,
                                         EnumFieldNames};

Common::Error MakeEnumError(const Common::ErrorLocation& where, const std::string& value,
                            const std::string& typeName) {
  Fdisk::FormatMessage text(Common::LocalizeText(Msg::EnumValueToString));
  text.AddArgument(value);
  text.AddArgument(typeName);
  // Each text belongs to the offset at the same index below, so the two arrays must keep one
  // order; the flag marks the wide text.
  Common::detail::TextArg texts[3] = {{text.Text().c_str(), true}, {value.c_str(), false}, {typeName.c_str(), false}};
  const std::size_t offsets[3] = {offsetof(Common::ErrorRecord, textRef), offsetof(EnumRecord, valueRef),
                                  offsetof(EnumRecord, typeNameRef)};
  return Common::Error::Adopt(
      Common::detail::MakeRecord(&kEnumOps, where, Msg::Id::EnumValueError, sizeof(EnumRecord), texts, offsets, 3));
}

bool IsNameEnd(char c) { return c == ' ' || c == '\t' || c == '='; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Item MakeItem(const char* text, std::int32_t& counter) {
  const char* p = text;
  while (*p && !IsNameEnd(*p)) ++p;
  Item item;
  item.name.assign(text, p);
  // Everything up to the first digit is skipped, a minus sign included.
  while (*p && !IsDigit(*p)) ++p;
  if (*p) {
    // Unsigned arithmetic makes an overlong number wrap instead of overflowing a signed type.
    std::uint32_t number = 0;
    for (; IsDigit(*p); ++p) number = number * 10 + static_cast<std::uint32_t>(*p - '0');
    counter = static_cast<std::int32_t>(number);
  }
  // Without a digit the counter is still where the previous item left it: after "B = 5" it is 6,
  // so a plain "C" becomes 6.
  item.value = counter;
  counter = static_cast<std::int32_t>(static_cast<std::uint32_t>(counter) + 1);
  return item;
}

std::string ToString(const EnumItems& items, std::int32_t value) {
  // Several items may share a value; the one declared first gives the name.
  for (std::int32_t i = 0; i < items.Count(); ++i)
    if (items.Items()[i].value == value) return items.Items()[i].name;
  throw MakeEnumError(CORVANE_HERE, std::to_string(value), items.TypeName());
}

}  // namespace Processor::StringEnum
