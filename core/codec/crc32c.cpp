/*
 * Computes CRC-32C over a buffer, choosing at run time between the SSE4.2 instruction and lookup
 * tables. Both paths work on the inverted register, and the public functions invert it on the way
 * in and out, so a finished result can be passed back in to continue.
 */
#include "core/codec/crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <nmmintrin.h>
#define CORVANE_CRC32C_HW 1
#endif

namespace Codec {

namespace {

// Slicing-by-8 tables for the software path.
struct Crc32cTables {
  std::array<std::array<std::uint32_t, 256>, 8> t{};
  Crc32cTables() {
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      t[0][i] = c;
    }
    // t[s][i] is byte i's remainder followed by s zero bytes, so each table needs the one before
    // it.
    for (std::uint32_t i = 0; i < 256; ++i)
      for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
  }
};

std::uint32_t Crc32cSoftware(const unsigned char* p, std::size_t n, std::uint32_t c) {
  static const Crc32cTables tables;
  const auto& t = tables.t;
  while (n >= 8) {
    // The register folds into the first four bytes. Byte 0 has seven more behind it and uses t[7];
    // byte 7 uses t[0].
    std::uint32_t lo = c ^ (std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
                            std::uint32_t{p[3]} << 24);
    c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^ t[3][p[4]] ^
        t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    p += 8;
    n -= 8;
  }
  while (n--) c = (c >> 8) ^ t[0][(c ^ *p++) & 0xFF];
  return c;
}

#ifdef CORVANE_CRC32C_HW
// The attribute enables the instruction for this function alone, so call it only after HasSse42
// returns true.
__attribute__((target("sse4.2"))) std::uint32_t Crc32cHardware(const unsigned char* p, std::size_t n,
                                                                std::uint32_t c) {
#if defined(__x86_64__)
  std::uint64_t c64 = c;
  while (n >= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    c64 = _mm_crc32_u64(c64, v);
    p += 8;
    n -= 8;
  }
  // The instruction leaves the upper 32 bits zero, so nothing is lost.
  c = static_cast<std::uint32_t>(c64);
#endif
  while (n--) c = _mm_crc32_u8(c, *p++);
  return c;
}

bool HasSse42() {
  static const bool has = __builtin_cpu_supports("sse4.2");
  return has;
}
#endif

}  // namespace

std::uint32_t Crc32cUpdate(const void* data, std::size_t length, std::uint32_t crc) {
  const auto* p = static_cast<const unsigned char*>(data);
  std::uint32_t c = ~crc;
#ifdef CORVANE_CRC32C_HW
  if (HasSse42()) return ~Crc32cHardware(p, length, c);
#endif
  return ~Crc32cSoftware(p, length, c);
}

std::uint32_t Crc32cUpdateSoftware(const void* data, std::size_t length, std::uint32_t crc) {
  return ~Crc32cSoftware(static_cast<const unsigned char*>(data), length, ~crc);
}

}  // namespace Codec
