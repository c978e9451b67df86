// Volume labels and time stamps as file systems store them.
#pragma once

#include <cstdint>
#include <span>

namespace resizer {

// A UTF-8 label of `bytes` into a 256-unit buffer: at most 255 units are kept
// and the rest is zero-filled, so the last unit is always zero.
void DecodeVolumeLabel(char16_t (&out)[256], std::span<const std::uint8_t> bytes);
// At most 255 units of `label` (up to its first zero) as UTF-8 into `out`;
// a text longer than `out` is cut so that no character is split, and the rest
// of `out` is zero-filled.
void EncodeVolumeLabel(std::span<std::uint8_t> out, const char16_t* label);
// The low 32 bits of the current time in seconds since 1970.
std::uint32_t CurrentUnixTime();

}  // namespace resizer
