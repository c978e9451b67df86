// MD5, CRC-32C and Adler-32.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/codec/crc32c.h"

namespace Common {

// MD5 (RFC 1321) over data given in pieces. Final clears the context; call
// Init before reusing it.
class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;

  void Init();
  void Update(const void* data, std::size_t length);
  void Final(std::uint8_t digest[16]);

 private:
  void* context_ = nullptr;  // the library's digest context
};

// The digest of the string's bytes.
void ComputeStringMd5(const std::string& text, std::uint8_t digest[16]);

// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78) in its finished form:
// start with 0; a result passed in again continues over more data.
inline std::uint32_t Crc32cUpdate(const void* data, std::size_t length, std::uint32_t crc) {
  return Codec::Crc32cUpdate(data, length, crc);
}

namespace detail {
// The table-driven path alone (the public function uses the processor's CRC-32C
// instruction when it has one).
inline std::uint32_t Crc32cUpdateSoftware(const void* data, std::size_t length, std::uint32_t crc) {
  return Codec::Crc32cUpdateSoftware(data, length, crc);
}
}  // namespace detail

// Adler-32 continuing from `adler` (1 to start).
std::uint32_t Adler32(const void* data, std::size_t length, std::uint32_t adler);

}  // namespace Common
