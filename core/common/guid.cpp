/*
 * Makes random version 4 GUIDs and converts GUIDs between host fields, the 16-byte record and
 * text. GenerateGuid draws its bytes through GenerateRandomBytes, which tries the system source
 * first and, for non-strict callers, falls back to one process-wide engine guarded by
 * fallbackLock. The two outer forms differ in order: Data1 to Data3 are little-endian in the
 * record but printed as numbers, while Data4 keeps its byte order in both.
 */
#include "core/common/guid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>

namespace Common {

std::array<std::uint8_t, 16> Guid::ToBytes() const {
  std::array<std::uint8_t, 16> b{};
  for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(Data1 >> (8 * i));
  b[4] = static_cast<std::uint8_t>(Data2);
  b[5] = static_cast<std::uint8_t>(Data2 >> 8);
  b[6] = static_cast<std::uint8_t>(Data3);
  b[7] = static_cast<std::uint8_t>(Data3 >> 8);
  std::memcpy(b.data() + 8, Data4.data(), 8);
  return b;
}

Guid Guid::FromBytes(const std::uint8_t* b) {
  Guid g;
  // Widened first, since a byte of 0x80 or more shifted by 24 would not fit the int it is promoted
  // to. The caller must supply 16 readable bytes.
  g.Data1 = std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
  g.Data2 = static_cast<std::uint16_t>(b[4] | b[5] << 8);
  g.Data3 = static_cast<std::uint16_t>(b[6] | b[7] << 8);
  std::memcpy(g.Data4.data(), b + 8, 8);
  return g;
}

namespace {

bool OsRandom(void* buffer, std::size_t length) {
  auto* p = static_cast<unsigned char*>(buffer);
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
  // on until the rest is filled.
  while (length > 0) {
    ssize_t n = getrandom(p, length, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

// The fallback generator for non-strict requests when the operating system's
// source fails. It is seeded once from whatever entropy std::random_device
// offers, so identifiers made from it do not repeat across runs the way a
// clock-seeded rand() would.
std::mutex fallbackLock;
// The engine is built on first use and changes with each number drawn, so callers must hold
// fallbackLock.
std::mt19937_64& Fallback() {
  static std::mt19937_64 engine = [] {
    std::random_device device;
    std::seed_seq seq{device(), device(), device(), device(), device(), device()};
    return std::mt19937_64(seq);
  }();
  return engine;
}

}  // namespace

bool GenerateRandomBytes(void* buffer, std::size_t length, bool strict) {
  if (length == 0) return true;
  if (!buffer) return false;
  if (OsRandom(buffer, length)) return true;
  if (strict) return false;
  std::lock_guard<std::mutex> hold(fallbackLock);
  auto* p = static_cast<unsigned char*>(buffer);
  // Starts at the first byte again, overwriting what a failed OsRandom may have left, and takes
  // the top byte of each 64-bit number.
  for (std::size_t i = 0; i < length; ++i) p[i] = static_cast<unsigned char>(Fallback()() >> 56);
  return true;
}

bool GenerateGuid(Guid& out) {
  std::uint8_t bytes[16];
  GenerateRandomBytes(bytes, sizeof bytes, false);
  out = Guid::FromBytes(bytes);
  // Sets the version to 4 and, on the next line, the variant bits to binary 10: 0xABCD becomes
  // 0x4BCD, and a first Data4 byte of 0xFF becomes 0xBF.
  out.Data3 = static_cast<std::uint16_t>((out.Data3 & 0x0FFF) | 0x4000);
  out.Data4[0] = static_cast<std::uint8_t>((out.Data4[0] & 0x3F) | 0x80);
  return true;
}

char* GuidToBuffer(char* buffer, std::size_t capacity, const Guid& g) {
  if (!buffer || capacity < kGuidTextLength + 1) return nullptr;
  std::snprintf(buffer, capacity, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, unsigned{g.Data2},
                unsigned{g.Data3}, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                g.Data4[7]);
  return buffer;
}

std::string GuidToString(const Guid& guid) {
  char text[kGuidTextLength + 1];
  GuidToBuffer(text, sizeof text, guid);
  return text;
}

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

bool StringToGuid(Guid& out, const char* text) {
  if (!text) return false;
  // The eleven fields of the text form: digits per field and whether a dash
  // follows. Every field must carry its full number of hexadecimal digits, so a
  // short or signed field cannot shift the fields that follow it.
  static constexpr int kDigits[11] = {8, 4, 4, 2, 2, 2, 2, 2, 2, 2, 2};
  static constexpr bool kDash[11] = {true, true, true, false, true, false, false, false, false, false, false};
  const char* p = text;
  while (*p == ' ' || *p == '\t' || *p == '\n') ++p;
  std::uint64_t fields[11];
  for (int f = 0; f < 11; ++f) {
    std::uint64_t v = 0;
    for (int d = 0; d < kDigits[f]; ++d) {
      int h = HexValue(*p);
      // The terminator is no hex digit, so a short text stops here before p moves past its end.
      // out is still untouched, as the fields are stored only after all eleven were read.
      if (h < 0) return false;
      v = v << 4 | static_cast<unsigned>(h);
      ++p;
    }
    fields[f] = v;
    if (kDash[f]) {
      if (*p != '-') return false;
      ++p;
    }
  }
  out.Data1 = static_cast<std::uint32_t>(fields[0]);
  out.Data2 = static_cast<std::uint16_t>(fields[1]);
  out.Data3 = static_cast<std::uint16_t>(fields[2]);
  for (int i = 0; i < 8; ++i) out.Data4[i] = static_cast<std::uint8_t>(fields[3 + i]);
  return true;
}

}  // namespace Common

// Not the order of the stored bytes: a Data1 of 1 sorts before 256, though in the record 256
// begins with 00 and 1 with 01. Equal GUIDs give false, as a strict ordering for sorted containers
// needs.
bool GuidLess(const Common::Guid& a, const Common::Guid& b) {
  if (a.Data1 != b.Data1) return a.Data1 < b.Data1;
  if (a.Data2 != b.Data2) return a.Data2 < b.Data2;
  if (a.Data3 != b.Data3) return a.Data3 < b.Data3;
  std::uint64_t x = 0, y = 0;
  for (int i = 0; i < 8; ++i) {
    x = x << 8 | a.Data4[i];
    y = y << 8 | b.Data4[i];
  }
  return x < y;
}
