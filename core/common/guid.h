// GUIDs: creation from the random source, the upper-case text form without
// braces, the little-endian byte form of on-disk records, and their ordering.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace Common {

// The Windows GUID record. In memory the fields are host integers; on disk the
// record is 16 bytes with Data1, Data2 and Data3 little-endian (ToBytes/FromBytes).
struct Guid {
  std::uint32_t Data1 = 0;
  std::uint16_t Data2 = 0;
  std::uint16_t Data3 = 0;
  std::array<std::uint8_t, 8> Data4{};

  friend bool operator==(const Guid&, const Guid&) = default;

  std::array<std::uint8_t, 16> ToBytes() const;
  static Guid FromBytes(const std::uint8_t* bytes16);
  bool IsNull() const { return *this == Guid{}; }
};

// Fills `length` bytes from the operating system's random source. When that
// source fails, `strict` gives false; otherwise the bytes come from a fallback
// generator seeded from the random source (never from the clock) and the result
// is true.
bool GenerateRandomBytes(void* buffer, std::size_t length, bool strict);

// A version 4 GUID from the random source. Always true.
bool GenerateGuid(Guid& out);

// "%08lX-%04hX-%04hX-%02X%02X-%02X%02X%02X%02X%02X%02X": 36 characters.
inline constexpr std::size_t kGuidTextLength = 36;
std::string GuidToString(const Guid& guid);
// Writes the text and a NUL into a buffer of `capacity` bytes (at least 37).
// Returns the buffer, or null when the buffer is null or too small.
char* GuidToBuffer(char* buffer, std::size_t capacity, const Guid& guid);
// Reads the text form. True only when all eleven fields were read; braces,
// missing digits and a null text fail.
bool StringToGuid(Guid& out, const char* text);

}  // namespace Common

// Ordering of GUIDs: Data1, Data2, Data3 as unsigned numbers, then Data4 as one
// big-endian 64-bit number.
bool GuidLess(const Common::Guid& a, const Common::Guid& b);
