// Reader of the branding file: an XML text (UTF-8) whose root element holds
// one <string name="KEY">VALUE</string> element per key. Only this shape is
// read: a document type declaration (and with it any entity definition) is
// refused, and so is any other element.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ResourceApi {

using StringTable = std::map<std::string, std::u16string>;

// The key/value table, or nothing when the text is not a well-formed file of
// that shape. A key given twice keeps its first value.
std::optional<StringTable> ParseStringTable(std::string_view xml);

}  // namespace ResourceApi
