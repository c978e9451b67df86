// Fixed-width hexadecimal and decimal formatting into caller buffers, and the
// tolerant number reader used for texts of users and configuration files.
#pragma once
#include <cstddef>
#include <cstdint>

namespace Common {

// Hexadecimal flags.
inline constexpr unsigned kHexUpperAffix = 0x10;  // "0X" and "H" instead of "0x" and "h"
inline constexpr unsigned kHexPrefix = 0x20;      // "0x" before the digits
inline constexpr unsigned kHexSuffix = 0x40;      // leading "0", "h" after the digits
// Decimal flags.
inline constexpr unsigned kDecRightAlign = 0x1;   // leading zeros written as blanks
inline constexpr unsigned kDecBlankField = 0x2;   // the whole field width is blanked first
// Both.
inline constexpr unsigned kTerminate = 0x4;       // a NUL after the last character

// Each writes into `buffer` of `capacity` characters and returns the number of
// characters written before the NUL, or 0 (writing nothing) when the buffer is
// null or too small for what the flags ask. Digits are upper case and the
// hexadecimal forms are zero-padded to 2, 4, 8 or 16 digits.
std::size_t FormatHex8(char* buffer, std::size_t capacity, std::uint8_t value, unsigned flags);
std::size_t FormatHex16(char* buffer, std::size_t capacity, std::uint16_t value, unsigned flags);
std::size_t FormatHex32(char* buffer, std::size_t capacity, std::uint32_t value, unsigned flags);
std::size_t FormatHex32W(char16_t* buffer, std::size_t capacity, std::uint32_t value, unsigned flags);
std::size_t FormatHex64(char* buffer, std::size_t capacity, std::uint64_t value, unsigned flags);
std::size_t FormatHex64W(char16_t* buffer, std::size_t capacity, std::uint64_t value, unsigned flags);

// Decimal in fields of 5, 10 and 20 characters. Without kDecRightAlign the
// number starts at the buffer's start; the last digit is always written.
std::size_t FormatDecimal16(char* buffer, std::size_t capacity, std::uint16_t value, unsigned flags);
std::size_t FormatDecimal32(char* buffer, std::size_t capacity, std::uint32_t value, unsigned flags);
std::size_t FormatDecimal32W(char16_t* buffer, std::size_t capacity, std::uint32_t value, unsigned flags);
std::size_t FormatDecimal64(char* buffer, std::size_t capacity, std::uint64_t value, unsigned flags);
std::size_t FormatDecimal64W(char16_t* buffer, std::size_t capacity, std::uint64_t value, unsigned flags);

// Reads an unsigned 64-bit number. Blanks around it are skipped; a blank
// inside fails. With base 10, "0x" after a single leading 0 or a trailing "h"
// switches to hexadecimal (both together fail). Overflow fails. True when at
// least one digit was read and nothing failed. With base 10 an empty text fails
// before `out` is written; otherwise `out` is first set to 0 and holds the
// value of the digits read so far when reading stops.
bool ParseNumber64(std::uint64_t& out, const char* text, unsigned base = 10);
bool ParseNumber64W(std::uint64_t& out, const char16_t* text, unsigned base = 10);

}  // namespace Common
