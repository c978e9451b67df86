// Text conversions of the XML readers and writers.
#pragma once

#include <string>

namespace xml_parser {

// Strict UTF-8 for XML text: no over-long forms, no encoded surrogates, nothing
// above U+10FFFF, not U+FFFE or U+FFFF, no control characters but tab, line
// feed and carriage return. Appends to `out`; false on the first fault.
bool AppendStrictUtf8(const char* data, std::size_t length, std::u16string& out);
// Appends one code point (surrogate pair above U+FFFF).
void AppendCodePoint(char32_t cp, std::u16string& out);
// Lenient conversions of binary XML: invalid UTF-8 becomes U+FFFD.
std::u16string Utf8ToUtf16(const std::string& text);
std::string Utf16ToUtf8(const std::u16string& text);

}  // namespace xml_parser
