// Little-endian loads and stores for on-disk records.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace Codec {

inline std::uint16_t LoadLe16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t LoadLe32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}
inline std::uint64_t LoadLe64(const std::uint8_t* p) {
  return std::uint64_t{LoadLe32(p)} | (std::uint64_t{LoadLe32(p + 4)} << 32);
}
inline void StoreLe16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void StoreLe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void StoreLe64(std::uint8_t* p, std::uint64_t v) {
  StoreLe32(p, static_cast<std::uint32_t>(v));
  StoreLe32(p + 4, static_cast<std::uint32_t>(v >> 32));
}
// Stores the UTF-16 code units of `text` from `p` on, two little-endian bytes
// each and no terminator: names and labels as the on-disk records hold them.
inline void StoreUtf16Le(std::uint8_t* p, std::u16string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) StoreLe16(p + 2 * i, text[i]);
}
// The `units` UTF-16 code units stored from `p` on, two little-endian bytes
// each: the reverse of StoreUtf16Le.
inline void LoadUtf16Le(const std::uint8_t* p, std::size_t units, char16_t* out) {
  for (std::size_t i = 0; i < units; ++i) out[i] = static_cast<char16_t>(LoadLe16(p + 2 * i));
}
inline std::u16string LoadUtf16Le(const std::uint8_t* p, std::size_t units) {
  std::u16string text(units, u'\0');
  LoadUtf16Le(p, units, text.data());
  return text;
}

}  // namespace Codec
