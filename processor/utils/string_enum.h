// String enumerations: the values of an enumeration with readable names,
// declared as a table of texts ("TDate", "Name = 7", ...), and the way back
// from a value to its name.
#pragma once

#include <cstdint>
#include <string>

#include "core/common/error.h"
#include "core/common/noncopyable.h"

namespace Processor::StringEnum {

struct Item {
  std::string name;
  std::int32_t value = 0;
};

// One item from a declaration text. The name is the text up to the first
// blank, tab or "="; a number after it restarts the running counter there.
// The item takes the counter's value and the counter moves on by one.
Item MakeItem(const char* text, std::int32_t& counter);

// The description of one enumeration: its items (a table owned elsewhere) and
// the enumeration's name used in errors.
class EnumItems : public Common::NonCopyable {
 public:
  EnumItems(const Item* items, std::int32_t count, std::string typeName)
      : items_(items), count_(count), typeName_(std::move(typeName)) {}
  const Item* Items() const { return items_; }
  std::int32_t Count() const { return count_; }
  const std::string& TypeName() const { return typeName_; }

 private:
  const Item* items_;
  std::int32_t count_;
  std::string typeName_;
};

// The name of the first item with the value. A value no item has throws the
// error Msg::Id::EnumValueError, whose record answers the fields "ErrorValue" (the
// value in decimal) and "EnumTypeName".
std::string ToString(const EnumItems& items, std::int32_t value);

}  // namespace Processor::StringEnum
