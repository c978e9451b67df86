#include "core/include/fdisk/ver2c/guid.h"

#include <cstdio>
#include <random>

namespace Fdisk {

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

bool StringToGuid(const std::string& text, Guid& out) {
  out = Guid{};
  // Group lengths of the text form and whether the group is stored little-endian.
  static constexpr int kLengths[] = {8, 4, 4, 4, 12};
  static constexpr bool kLittle[] = {true, true, true, false, false};
  if (text.size() != 36) return false;
  Guid parsed;
  std::size_t pos = 0;
  int byte = 0;
  for (int group = 0; group < 5; ++group) {
    if (group > 0) {
      if (text[pos] != '-') return false;
      ++pos;
    }
    const int count = kLengths[group] / 2;
    std::uint8_t values[6] = {};
    for (int i = 0; i < count; ++i) {
      const int hi = HexValue(text[pos]);
      const int lo = HexValue(text[pos + 1]);
      if (hi < 0 || lo < 0) return false;
      values[i] = static_cast<std::uint8_t>(hi << 4 | lo);
      pos += 2;
    }
    for (int i = 0; i < count; ++i) parsed.bytes[byte + i] = kLittle[group] ? values[count - 1 - i] : values[i];
    byte += count;
  }
  out = parsed;
  return true;
}

Guid GuidFromString(const std::string& text) {
  Guid g;
  StringToGuid(text, g);
  return g;
}

std::string FormatGuid(const Guid& g) {
  const auto& b = g.bytes;
  char text[37];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[3], b[2],
                b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

Guid GenerateGuid() {
  static std::random_device device;
  Guid g;
  for (std::size_t i = 0; i < 16; i += 4) {
    const std::uint32_t r = device();
    for (int k = 0; k < 4; ++k) g.bytes[i + k] = static_cast<std::uint8_t>(r >> (8 * k));
  }
  g.bytes[7] = static_cast<std::uint8_t>((g.bytes[7] & 0x0F) | 0x40);  // version 4
  g.bytes[8] = static_cast<std::uint8_t>((g.bytes[8] & 0x3F) | 0x80);  // variant 10
  return g;
}

namespace GptTypes {
const Guid kEfiSystem = GuidFromString("C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
const Guid kLegacyMbr = GuidFromString("024DEE41-33E7-11D3-9D69-0008C781F39F");
const Guid kBasicData = GuidFromString("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
const Guid kMicrosoftReserved = GuidFromString("E3C9E316-0B5C-4DB8-817D-F92DF00215AE");
const Guid kLdmMetadata = GuidFromString("5808C8AA-7E8F-42E0-85D2-E1E90434CFB3");
const Guid kLdmData = GuidFromString("AF9B60A0-1431-4F62-BC68-3311714A69AD");
}  // namespace GptTypes

}  // namespace Fdisk
