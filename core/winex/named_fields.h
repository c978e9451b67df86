// An error-record kind with a text and up to three named fields, each a UTF-16
// text, a narrow text or a number. Error reports read the fields by name
// (GetOtherField for UTF-16 texts, GetStringField for narrow texts and
// "$module", GetNumberField for numbers) and list them with GetFieldNames.
// The delay-load failures, the WMI client's enumeration error ("Query") and
// the storage objects' property errors ("wmiClassName", "wmiPropertyName") are
// records of this kind.
#pragma once
#include <cstdint>
#include <initializer_list>

#include "core/common/error.h"

namespace Windows {

struct NamedField {
  enum class Kind { Wide, Narrow, Number };
  const char* name = nullptr;  // a string literal: the record keeps the pointer
  Kind kind = Kind::Wide;
  const void* text = nullptr;  // char16_t or char by kind; copied into the record
  std::uint64_t number = 0;

  static NamedField Wide(const char* n, const char16_t* t) { return {n, Kind::Wide, t, 0}; }
  static NamedField Narrow(const char* n, const char* t) { return {n, Kind::Narrow, t, 0}; }
  static NamedField Number(const char* n, std::uint64_t v) { return {n, Kind::Number, nullptr, v}; }
};

inline constexpr std::size_t kMaxNamedFields = 3;

// A record with the UTF-16 text and the fields (at most kMaxNamedFields; more
// are ignored). `fieldNames` is the list GetFieldNames answers, a literal such
// as "path,function,$module".
Common::Error MakeNamedFieldsError(const Common::ErrorLocation& where, Common::MessageId id, const char16_t* text,
                                   std::initializer_list<NamedField> fields, const char* fieldNames);

}  // namespace Windows
