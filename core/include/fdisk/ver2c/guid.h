// 16-byte GUIDs in the byte order GPT stores them: the first three groups of
// the text form little-endian, the last two in text order.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace Fdisk {

struct Guid {
  std::array<std::uint8_t, 16> bytes{};

  bool IsZero() const {
    for (auto b : bytes)
      if (b) return false;
    return true;
  }
  bool operator==(const Guid&) const = default;
  auto operator<=>(const Guid&) const = default;
};
static_assert(sizeof(Guid) == 16);

// Parses "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" (hex digits of either case).
// Returns false, and leaves `out` all zero, for any other text.
bool StringToGuid(const std::string& text, Guid& out);
// The same, returning the zero GUID on a text that does not parse.
Guid GuidFromString(const std::string& text);
// Upper-case text in the form above.
std::string FormatGuid(const Guid& guid);
// 16 random bytes with the version-4 and variant bits set.
Guid GenerateGuid();

// Well-known GPT partition types.
namespace GptTypes {
extern const Guid kEfiSystem;         // C12A7328-F81F-11D2-BA4B-00A0C93EC93B
extern const Guid kLegacyMbr;         // 024DEE41-33E7-11D3-9D69-0008C781F39F
extern const Guid kBasicData;         // EBD0A0A2-B9E5-4433-87C0-68B6B72699C7
extern const Guid kMicrosoftReserved; // E3C9E316-0B5C-4DB8-817D-F92DF00215AE
extern const Guid kLdmMetadata;       // 5808C8AA-7E8F-42E0-85D2-E1E90434CFB3
extern const Guid kLdmData;           // AF9B60A0-1431-4F62-BC68-3311714A69AD
}  // namespace GptTypes

}  // namespace Fdisk
