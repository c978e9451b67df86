// Raw LZMA streams (no header, no end mark) through the LZMA SDK's one-call
// encoder and decoder. The answers carry the SDK's result code (0 = success)
// so that callers can report it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Common::Lzma {

// The SDK's result codes the callers name.
inline constexpr int kOk = 0;
inline constexpr int kOutputFull = 7;  // the output buffer is too small

struct EncodeSettings {
  int level = 5;
  std::uint32_t dictionarySize = 0x10000;
  int lc = 3;
  int lp = 0;
  int pb = 2;
  int fb = -1;  // -1: the level's default
};

struct Coded {
  int result = kOk;
  std::size_t produced = 0;  // bytes written to the output
  std::size_t consumed = 0;  // bytes taken from the input
};

// Encodes the input into at most `capacity` bytes, one thread, without an
// end mark; the five property bytes are not written.
Coded Encode(const std::uint8_t* input, std::size_t length, std::uint8_t* output, std::size_t capacity,
             const EncodeSettings& settings = {});

// Decodes a stream made with the five property bytes `properties` into at
// most `capacity` bytes; stops when the output is full or the input ends.
Coded Decode(const std::uint8_t* input, std::size_t length, std::uint8_t* output, std::size_t capacity,
             const std::uint8_t (&properties)[5]);

}  // namespace Common::Lzma
