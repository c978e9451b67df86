// UTF-8 <-> UTF-16 conversions (through ICU) for names, paths and texts at
// the edges of the platform layer. Ill-formed input gives nothing.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace PlatformText {

std::optional<std::u16string> Utf8ToUtf16(std::string_view s);
std::optional<std::string> Utf16ToUtf8(std::u16string_view s);

}  // namespace PlatformText
