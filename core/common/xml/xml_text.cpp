/*
 * Converts between UTF-8 and UTF-16 in two manners: a strict decoder that stops at the first
 * fault, and lenient wrappers over the Common conversions that have no failure result. The strict
 * decoder sends multi-byte characters through AppendCodePoint and appends to the caller's string,
 * so a text can be built from pieces. After a fault that string keeps what was decoded before it.
 */
#include "core/common/xml/xml_text.h"

#include "core/common/text_convert.h"

namespace xml_parser {

void AppendCodePoint(char32_t cp, std::u16string& out) {
  if (cp > 0xFFFF) {
    // U+1F600 leaves 0xF600, whose upper bits 0x3D and lower bits 0x200 give D83D DE00.
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  } else {
    out.push_back(static_cast<char16_t>(cp));
  }
}

bool AppendStrictUtf8(const char* data, std::size_t length, std::u16string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  std::size_t i = 0;
  while (i < length) {
    const unsigned char b = p[i];
    char32_t cp;
    std::size_t extra;
    if (b < 0x80) {
      if (b < 0x20 && b != '\t' && b != '\n' && b != '\r') return false;
      out.push_back(b);
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      cp = b & 0x1F;
      extra = 1;
    } else if ((b & 0xF0) == 0xE0) {
      cp = b & 0x0F;
      extra = 2;
    } else if ((b & 0xF8) == 0xF0) {
      cp = b & 0x07;
      extra = 3;
    } else {
      return false;
    }
    if (length - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    static constexpr char32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
    // The bytes C0 80 decode to 0, below the 0x80 that one extra byte must reach.
    if (cp < kMinimum[extra]) return false;                    // over-long form
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;            // encoded surrogate
    if (cp > 0x10FFFF || cp == 0xFFFE || cp == 0xFFFF) return false;
    if (cp >= 0x80 && cp < 0xA0) return false;                 // C1 control characters
    AppendCodePoint(cp, out);
    i += extra + 1;
  }
  return true;
}

std::u16string Utf8ToUtf16(const std::string& text) {
  std::u16string out;
  Common::Utf8ToUtf16(out, text.data(), text.size());  // faults become U+FFFD
  return out;
}

std::string Utf16ToUtf8(const std::u16string& text) {
  std::string out;
  Common::Utf16ToUtf8(out, text.data(), text.size());
  return out;
}

}  // namespace xml_parser
