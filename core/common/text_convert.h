// Text conversions between UTF-8, UTF-16, the ANSI and OEM code pages and plain
// byte widening, and case mapping of UTF-16 text.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace Common {

// Code pages that the ANSI and OEM conversions use: 1252 and 437 unless the
// environment (CORVANE_ANSI_CODEPAGE, CORVANE_OEM_CODEPAGE) or these setters
// choose others.
inline constexpr std::uint32_t kCodePageAnsi = 0;  // CP_ACP
inline constexpr std::uint32_t kCodePageOem = 1;   // CP_OEMCP
inline constexpr std::uint32_t kCodePageUtf8 = 65001;
std::uint32_t AnsiCodePage();
std::uint32_t OemCodePage();
void SetAnsiCodePage(std::uint32_t codePage);
void SetOemCodePage(std::uint32_t codePage);

// Decodes until a zero byte or `length` bytes. Over-long two- and three-byte
// forms and four-byte forms below 0x10000 are kept but make the result false;
// a bad lead byte, a missing continuation byte or a value above 0x10FFFF gives
// U+FFFD for one byte and false.
bool Utf8ToUtf16(std::u16string& out, const char* bytes, std::size_t length);
// Encodes until a zero unit or `length` units; an unpaired surrogate is
// encoded by its value. Always true.
bool Utf16ToUtf8(std::string& out, const char16_t* units, std::size_t length);
std::string WideToUtf8(const std::u16string& text);
std::u16string NarrowToWide(const std::string& utf8);

// Each byte becomes the UTF-16 unit of the same value (and back, keeping the
// low byte of each unit).
std::unique_ptr<char16_t[]> WidenBytes(const char* bytes, std::size_t count);
std::unique_ptr<char[]> AnsiString(const char16_t* units, std::size_t count);
std::u16string WidenBytesToString(const char* bytes, std::size_t count);
std::unique_ptr<char[]> DuplicateString(const char* text);
std::unique_ptr<char16_t[]> DuplicateWideString(const char16_t* text);
// Copies `count` units into `target` of `capacity` units and terminates it.
// False (target left empty when it has room for the terminator) when it does
// not fit.
bool CopyWideText(char16_t* target, std::size_t capacity, const char16_t* source, std::size_t count);

// Bytes of a code page (kCodePageAnsi, kCodePageOem or a number) to UTF-16.
// Empty input gives empty text and true; an unknown code page gives false.
bool CodePageToWide(std::uint32_t codePage, std::u16string& out, const char* bytes, std::size_t count);
// The bytes up to the first zero byte (at most `length`) in the OEM code page.
bool OemToWide(std::u16string& out, const char* bytes, std::size_t length);
// UTF-16 units up to a zero unit (at most `maximum`) to a code page. A
// character without a mapping, or an unknown code page, gives empty output and
// false.
bool WideToCodePage(std::uint32_t codePage, std::string& out, const char16_t* units, std::size_t maximum);
bool WideToOem(std::string& out, const char16_t* units, std::size_t maximum);

// Simple (one unit for one unit) lower and upper case mapping in place.
bool ToLowerW(std::u16string& text);
bool ToUpperW(std::u16string& text);

}  // namespace Common
