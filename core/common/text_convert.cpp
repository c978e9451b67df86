/*
 * Converts text between UTF-8, UTF-16 and Windows code pages, and maps the case of UTF-16 text.
 * UTF-8 is handled by hand-written loops that keep odd input and report it through their result,
 * while the code page functions go through an ICU converter opened for each call. The ANSI and OEM
 * pseudo numbers are resolved against two process-wide atomic settings just before a converter is
 * opened. Output strings are cleared first, so a code page conversion that fails leaves its output
 * empty.
 */
#include "core/common/text_convert.h"

#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>
#include <unicode/utf16.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

namespace Common {

namespace {

std::uint32_t CodePageFromEnvironment(const char* name, std::uint32_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  unsigned long n = std::strtoul(v, &end, 10);
  // The whole value must be a decimal number from 1 to 65535; something like "1252x", "0" or
  // "70000" gives the fallback.
  if (*end != 0 || n == 0 || n > 0xFFFF) return fallback;
  return static_cast<std::uint32_t>(n);
}

std::atomic<std::uint32_t>& AnsiSetting() {
  // A local static is set up once, on first use and thread-safely, so the environment is read a
  // single time and later changes to it have no effect.
  static std::atomic<std::uint32_t> value{CodePageFromEnvironment("CORVANE_ANSI_CODEPAGE", 1252)};
  return value;
}
std::atomic<std::uint32_t>& OemSetting() {
  static std::atomic<std::uint32_t> value{CodePageFromEnvironment("CORVANE_OEM_CODEPAGE", 437)};
  return value;
}

// Turns the two pseudo numbers into the current settings; any other number passes through
// unchanged.
std::uint32_t Resolve(std::uint32_t codePage) {
  if (codePage == kCodePageAnsi) return AnsiCodePage();
  if (codePage == kCodePageOem) return OemCodePage();
  return codePage;
}

// A converter of the library for a Windows code page number. Windows numbers
// map to the library's "windows-N", "ibm-N" or "cpN" names.
struct Converter {
  // Null when no converter could be opened, so callers must test it before use.
  UConverter* handle = nullptr;
  explicit Converter(std::uint32_t codePage) {
    if (codePage == kCodePageUtf8) {
      UErrorCode status = U_ZERO_ERROR;
      handle = ucnv_open("UTF-8", &status);
      if (U_FAILURE(status)) handle = nullptr;
      return;
    }
    // The first name that opens wins. Each attempt needs a fresh status, because ICU calls return
    // at once when the status already holds a failure.
    for (const char* prefix : {"windows-", "ibm-", "cp"}) {
      std::string name = prefix + std::to_string(codePage);
      UErrorCode status = U_ZERO_ERROR;
      handle = ucnv_open(name.c_str(), &status);
      // ICU warnings count as success here, so a converter opened with a warning is kept.
      if (U_SUCCESS(status)) return;
      if (handle) ucnv_close(handle);
      handle = nullptr;
    }
  }
  ~Converter() {
    if (handle) ucnv_close(handle);
  }
  // The handle is closed in the destructor; a copy would close it twice.
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
};

}  // namespace

std::uint32_t AnsiCodePage() { return AnsiSetting().load(); }
std::uint32_t OemCodePage() { return OemSetting().load(); }
void SetAnsiCodePage(std::uint32_t codePage) { AnsiSetting().store(codePage); }
void SetOemCodePage(std::uint32_t codePage) { OemSetting().store(codePage); }

bool Utf8ToUtf16(std::u16string& out, const char* bytes, std::size_t length) {
  out.clear();
  if (!bytes) return true;
  const auto* s = reinterpret_cast<const unsigned char*>(bytes);
  bool valid = true;
  std::size_t i = 0;
  // Tests that byte i + k exists before reading it, and that it has the form 10xxxxxx. It captures
  // i by reference, so it follows the loop.
  auto cont = [&](std::size_t k) { return i + k < length && (s[i + k] & 0xC0) == 0x80; };
  while (i < length && s[i] != 0) {
    const unsigned char b = s[i];
    if (b < 0x80) {
      out.push_back(b);
      ++i;
    } else if ((b & 0xE0) == 0xC0 && cont(1)) {
      // C3 A9 gives 0x03 << 6 | 0x29 = 0xE9. An over-long form such as C0 AF gives 0x2F, which is
      // stored but clears valid.
      char32_t v = (char32_t{b} & 0x1F) << 6 | (s[i + 1] & 0x3F);
      if (v < 0x80) valid = false;
      out.push_back(static_cast<char16_t>(v));
      i += 2;
    } else if ((b & 0xF0) == 0xE0 && cont(1) && cont(2)) {
      char32_t v = (char32_t{b} & 0x0F) << 12 | (char32_t{s[i + 1]} & 0x3F) << 6 | (s[i + 2] & 0x3F);
      if (v < 0x800) valid = false;
      // Values from 0xD800 to 0xDFFF pass through without clearing valid, so an unpaired surrogate
      // written by Utf16ToUtf8 reads back as it was.
      out.push_back(static_cast<char16_t>(v));
      i += 3;
    } else if ((b & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
      char32_t v = (char32_t{b} & 0x07) << 18 | (char32_t{s[i + 1]} & 0x3F) << 12 | (char32_t{s[i + 2]} & 0x3F) << 6 |
                   (s[i + 3] & 0x3F);
      if (v > 0x10FFFF) {
        out.push_back(0xFFFD);
        valid = false;
        // Skips the lead byte only. The three continuation bytes then reach the last branch one by
        // one, so F4 90 80 80 yields four U+FFFD.
        ++i;
        continue;
      }
      if (v < 0x10000) {
        valid = false;
        out.push_back(static_cast<char16_t>(v));
      } else {
        // Splits the value into a surrogate pair: 0x1F600 leaves 0xF600, whose upper bits 0x3D
        // give 0xD83D and whose lower ten bits 0x200 give 0xDE00.
        v -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
      }
      i += 4;
    } else {
      // Reached by a lone continuation byte, an impossible lead byte or a sequence that is cut
      // short. Moving on by one byte lets the next byte start a character of its own.
      out.push_back(0xFFFD);
      valid = false;
      ++i;
    }
  }
  return valid;
}

bool Utf16ToUtf8(std::string& out, const char16_t* units, std::size_t length) {
  out.clear();
  if (!units) return true;
  for (std::size_t i = 0; i < length && units[i] != 0; ++i) {
    char32_t v = units[i];
    // Only a high surrogate directly followed by a low one is joined; the bounds test comes before
    // the read of the next unit.
    if (v >= 0xD800 && v <= 0xDBFF && i + 1 < length && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step of i skips the
      // low surrogate.
      v = 0x10000 + ((v - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    }
    if (v < 0x80) {
      out.push_back(static_cast<char>(v));
    } else if (v < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (v >> 6)));
      out.push_back(static_cast<char>(0x80 | (v & 0x3F)));
    } else if (v < 0x10000) {
      // Example: U+20AC becomes E2 82 AC. An unpaired surrogate also lands here and takes three
      // bytes.
      out.push_back(static_cast<char>(0xE0 | (v >> 12)));
      out.push_back(static_cast<char>(0x80 | ((v >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (v & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (v >> 18)));
      out.push_back(static_cast<char>(0x80 | ((v >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((v >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (v & 0x3F)));
    }
  }
  return true;
}

std::string WideToUtf8(const std::u16string& text) {
  std::string out;
  // The result ends at the first zero unit, even when the string is longer.
  Utf16ToUtf8(out, text.data(), text.size());
  return out;
}

std::u16string NarrowToWide(const std::string& utf8) {
  std::u16string out;
  Utf8ToUtf16(out, utf8.data(), utf8.size());
  return out;
}

std::unique_ptr<char16_t[]> WidenBytes(const char* bytes, std::size_t count) {
  // The extra element is zero from make_unique and serves as the terminator.
  auto out = std::make_unique<char16_t[]>(count + 1);
  // Without the unsigned cast, byte 0xE9 could be sign-extended to 0xFFE9 instead of 0x00E9.
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<unsigned char>(bytes[i]);
  return out;
}

std::u16string WidenBytesToString(const char* bytes, std::size_t count) {
  std::u16string out(count, u'\0');
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<unsigned char>(bytes[i]);
  return out;
}

std::unique_ptr<char[]> AnsiString(const char16_t* units, std::size_t count) {
  auto out = std::make_unique<char[]>(count + 1);
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<char>(units[i] & 0xFF);
  return out;
}

std::unique_ptr<char[]> DuplicateString(const char* text) {
  // A null text counts as empty, so the caller gets an allocated empty string.
  const std::size_t n = text ? std::strlen(text) : 0;
  auto out = std::make_unique<char[]>(n + 1);  // zero-filled
  if (n) std::memcpy(out.get(), text, n);
  return out;
}

std::unique_ptr<char16_t[]> DuplicateWideString(const char16_t* text) {
  const std::size_t n = text ? std::char_traits<char16_t>::length(text) : 0;
  auto out = std::make_unique<char16_t[]>(n + 1);
  if (n) std::memcpy(out.get(), text, n * sizeof(char16_t));
  return out;
}

bool CopyWideText(char16_t* target, std::size_t capacity, const char16_t* source, std::size_t count) {
  if (!target || capacity == 0) return false;
  // A count equal to the capacity is refused, as the terminator needs a unit too. A null source is
  // accepted only with a count of zero.
  if (count >= capacity || (!source && count)) {
    target[0] = 0;
    return false;
  }
  if (count) std::memcpy(target, source, count * sizeof(char16_t));
  target[count] = 0;
  return true;
}

bool CodePageToWide(std::uint32_t codePage, std::u16string& out, const char* bytes, std::size_t count) {
  out.clear();
  if (!bytes || count == 0) return true;
  // Keeps count + 1 within int32_t, the type ICU uses for lengths.
  if (count > static_cast<std::size_t>(INT32_MAX / 2)) return false;
  Converter conv(Resolve(codePage));
  if (!conv.handle) return false;
  // A single-byte or UTF-8 source never needs more units than bytes.
  out.resize(count + 1);
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = ucnv_toUChars(conv.handle, reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()),
                            bytes, static_cast<int32_t>(count), &status);
  // On overflow ICU returns the length it needs, so one retry with that size and room for a
  // terminator is enough. The status must be reset first, or the second call would do nothing.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.resize(static_cast<std::size_t>(n) + 1);
    status = U_ZERO_ERROR;
    n = ucnv_toUChars(conv.handle, reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), bytes,
                      static_cast<int32_t>(count), &status);
  }
  if (U_FAILURE(status)) {
    out.clear();
    return false;
  }
  // Drops the spare units and the terminator; n counts text units only.
  out.resize(static_cast<std::size_t>(n));
  // The library's table of 437 reads byte 0xE6 as Greek mu; the system's table
  // (and every file written with it) means the micro sign.
  if (Resolve(codePage) == 437)
    for (char16_t& c : out)
      if (c == 0x03BC) c = 0x00B5;
  return true;
}

bool OemToWide(std::u16string& out, const char* bytes, std::size_t length) {
  std::size_t n = 0;
  while (bytes && n < length && bytes[n] != 0) ++n;
  // Null bytes leave n at 0, which gives empty text and true.
  return CodePageToWide(kCodePageOem, out, bytes, n);
}

bool WideToCodePage(std::uint32_t codePage, std::string& out, const char16_t* units, std::size_t maximum) {
  out.clear();
  std::size_t n = 0;
  while (units && n < maximum && units[n] != 0) ++n;
  if (n == 0) return true;
  // The buffer below takes n * 4 + 1 bytes, and that size must fit in int32_t.
  if (n > static_cast<std::size_t>(INT32_MAX / 4)) return false;
  Converter conv(Resolve(codePage));
  if (!conv.handle) return false;
  // Stop at the first character the code page lacks instead of substituting.
  UErrorCode status = U_ZERO_ERROR;
  ucnv_setFromUCallBack(conv.handle, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  if (U_FAILURE(status)) return false;
  // Works on a copy, because the micro sign is swapped below and the caller's units are const.
  std::u16string source(units, n);
  if (Resolve(codePage) == 437)  // the micro sign is byte 0xE6 (see CodePageToWide)
    for (char16_t& c : source)
      if (c == 0x00B5) c = 0x03BC;
  std::string buffer(n * 4 + 1, '\0');
  int32_t written = ucnv_fromUChars(conv.handle, buffer.data(), static_cast<int32_t>(buffer.size()),
                                    reinterpret_cast<const UChar*>(source.data()), static_cast<int32_t>(n), &status);
  // The output is still empty from the clear at the top, so a partly converted buffer is dropped
  // here.
  if (U_FAILURE(status)) return false;
  buffer.resize(static_cast<std::size_t>(written));
  out = std::move(buffer);
  return true;
}

bool WideToOem(std::string& out, const char16_t* units, std::size_t maximum) {
  return WideToCodePage(kCodePageOem, out, units, maximum);
}

namespace {
// Applies map to each code point in place, joining a surrogate pair before the call. Since no
// mapping may change the unit count, indexes into the text stay valid.
template <typename Map>
bool MapCase(std::u16string& text, Map map) {
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c = text[i];
    std::size_t len = 1;
    if (U16_IS_LEAD(c) && i + 1 < text.size() && U16_IS_TRAIL(text[i + 1])) {
      c = U16_GET_SUPPLEMENTARY(c, text[i + 1]);
      len = 2;
    }
    char32_t m = static_cast<char32_t>(map(static_cast<UChar32>(c)));
    // Keep the text's length: a mapping that would change the number of units
    // is not applied.
    if ((m > 0xFFFF ? 2u : 1u) == len) {
      if (len == 1) {
        text[i] = static_cast<char16_t>(m);
      } else {
        // With a length of 2 the mapped value is above 0xFFFF here, as the lead and trail macros
        // require.
        text[i] = U16_LEAD(m);
        text[i + 1] = U16_TRAIL(m);
      }
    }
    i += len;
  }
  return true;
}
}  // namespace

// The ICU functions used here and below map one code point at a time, independent of locale and of
// neighbouring characters.
bool ToLowerW(std::u16string& text) { return MapCase(text, u_tolower); }
bool ToUpperW(std::u16string& text) { return MapCase(text, u_toupper); }

}  // namespace Common
