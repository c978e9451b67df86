/*
 * Two formatting templates and one parser do the work for narrow and UTF-16 text; the exported
 * functions choose the character type, the value's width and, for decimals, the field width.
 * Formatting works out the room it needs before it stores anything, so a buffer that is too small
 * stays untouched. Parsing runs from left to right and stores the running value in `out` after
 * each digit.
 */
#include "core/common/number_text.h"

namespace Common {

namespace {

template <typename Char, typename Value>
std::size_t FormatHex(Char* buffer, std::size_t capacity, Value value, unsigned flags) {
  // The value's type sets the digit count, so a uint8_t gives two. 0x2A becomes "0x2A" with
  // kHexPrefix and "02Ah" with kHexSuffix, four characters each; a NUL counts in `need` but not in
  // the result.
  constexpr int digits = static_cast<int>(sizeof(Value) * 2);
  const bool affix = (flags & (kHexPrefix | kHexSuffix)) != 0;
  const std::size_t need = digits + (affix ? 1 : 0) + ((flags & kHexPrefix) ? 1 : 0) +
                           ((flags & kHexSuffix) ? 1 : 0) + ((flags & kTerminate) ? 1 : 0);
  if (!buffer || capacity < need) return 0;
  const bool upper = (flags & kHexUpperAffix) != 0;
  std::size_t n = 0;
  // The leading 0 keeps a number that starts with a letter readable as a number
  // ("0FFh"); with the prefix it is the 0 of "0x".
  if (affix) buffer[n++] = Char('0');
  if (flags & kHexPrefix) buffer[n++] = Char(upper ? 'X' : 'x');
  for (int i = digits - 1; i >= 0; --i)
    buffer[n++] = Char("0123456789ABCDEF"[(static_cast<std::uint64_t>(value) >> (4 * i)) & 0xF]);
  if (flags & kHexSuffix) buffer[n++] = Char(upper ? 'H' : 'h');
  if (flags & kTerminate) buffer[n] = Char(0);
  return n;
}

template <typename Char>
std::size_t FormatDecimal(Char* buffer, std::size_t capacity, std::uint64_t value, unsigned flags, int width) {
  // Twenty digits hold the largest 64-bit value. They are collected last digit first, and the do
  // loop runs once for 0 so that it still gives a digit.
  Char digits[20];
  int count = 0;
  do {
    digits[count++] = Char('0' + value % 10);
    value /= 10;
  } while (value != 0);
  const bool field = (flags & (kDecRightAlign | kDecBlankField)) != 0;
  // Either field flag demands room for the full width. For 42 in a field of 5, kDecRightAlign
  // writes three blanks and the digits and returns 5; kDecBlankField alone puts the digits first
  // and returns 2.
  const std::size_t body = field ? static_cast<std::size_t>(width) : static_cast<std::size_t>(count);
  if (!buffer || capacity < body + ((flags & kTerminate) ? 1 : 0)) return 0;
  if (flags & kDecBlankField)
    for (int i = 0; i < width; ++i) buffer[i] = Char(' ');
  std::size_t n = 0;
  // `width` must not be below `count`, or the difference would turn into a huge size_t. The
  // callers' 5, 10 and 20 fit the longest 16, 32 and 64-bit values.
  if (flags & kDecRightAlign)
    for (; n < static_cast<std::size_t>(width - count); ++n) buffer[n] = Char(' ');
  while (count > 0) buffer[n++] = digits[--count];
  if (flags & kTerminate) buffer[n] = Char(0);
  return n;
}

template <typename Char>
bool Parse(std::uint64_t& out, const Char* text, unsigned base) {
  if (base < 2 || base > 36) return false;
  if (base == 10 && (!text || text[0] == 0)) return false;
  out = 0;
  if (!text) return false;
  const Char* p = text;
  while (*p == Char(' ')) ++p;
  const Char* end = p;
  while (*end) ++end;
  while (end > p && end[-1] == Char(' ')) --end;
  // Only base 10 looks for the hexadecimal marks: "0x1F" and "1Fh" both give 31, while an explicit
  // base 16 fails at the x. A lone "0x" or "h" leaves no digits and fails.
  if (base == 10) {
    const bool prefix = end - p >= 2 && p[0] == Char('0') && (p[1] == Char('x') || p[1] == Char('X'));
    const bool suffix = end > p && (end[-1] == Char('h') || end[-1] == Char('H'));
    if (prefix && suffix) return false;
    if (prefix) {
      base = 16;
      p += 2;
    } else if (suffix) {
      base = 16;
      --end;
    }
  }
  bool any = false;
  std::uint64_t v = 0;
  for (; p < end; ++p) {
    const Char c = *p;
    unsigned d;
    if (c >= Char('0') && c <= Char('9'))
      d = static_cast<unsigned>(c - Char('0'));
    else if (c >= Char('a') && c <= Char('z'))
      d = static_cast<unsigned>(c - Char('a')) + 10;
    else if (c >= Char('A') && c <= Char('Z'))
      d = static_cast<unsigned>(c - Char('A')) + 10;
    else
      return false;  // a blank inside, or any other character
    if (d >= base) return false;
    // Tested before multiplying, since the product itself could wrap. In base 10, after
    // 1844674407370955161 a 5 still fits and a 6 fails.
    if (v > (UINT64_MAX - d) / base) return false;
    v = v * base + d;
    out = v;
    any = true;
  }
  return any;
}

}  // namespace

std::size_t FormatHex8(char* b, std::size_t c, std::uint8_t v, unsigned f) { return FormatHex(b, c, v, f); }
std::size_t FormatHex16(char* b, std::size_t c, std::uint16_t v, unsigned f) { return FormatHex(b, c, v, f); }
std::size_t FormatHex32(char* b, std::size_t c, std::uint32_t v, unsigned f) { return FormatHex(b, c, v, f); }
std::size_t FormatHex32W(char16_t* b, std::size_t c, std::uint32_t v, unsigned f) { return FormatHex(b, c, v, f); }
std::size_t FormatHex64(char* b, std::size_t c, std::uint64_t v, unsigned f) { return FormatHex(b, c, v, f); }
std::size_t FormatHex64W(char16_t* b, std::size_t c, std::uint64_t v, unsigned f) { return FormatHex(b, c, v, f); }

std::size_t FormatDecimal16(char* b, std::size_t c, std::uint16_t v, unsigned f) { return FormatDecimal(b, c, v, f, 5); }
std::size_t FormatDecimal32(char* b, std::size_t c, std::uint32_t v, unsigned f) {
  return FormatDecimal(b, c, v, f, 10);
}
std::size_t FormatDecimal32W(char16_t* b, std::size_t c, std::uint32_t v, unsigned f) {
  return FormatDecimal(b, c, v, f, 10);
}
std::size_t FormatDecimal64(char* b, std::size_t c, std::uint64_t v, unsigned f) {
  return FormatDecimal(b, c, v, f, 20);
}
std::size_t FormatDecimal64W(char16_t* b, std::size_t c, std::uint64_t v, unsigned f) {
  return FormatDecimal(b, c, v, f, 20);
}

bool ParseNumber64(std::uint64_t& out, const char* text, unsigned base) { return Parse(out, text, base); }
bool ParseNumber64W(std::uint64_t& out, const char16_t* text, unsigned base) { return Parse(out, text, base); }

}  // namespace Common
