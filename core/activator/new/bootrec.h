// Our recovery loader's boot record program (bootrec.asm), 512 bytes before
// the activator patches it: it loads the stage file from the sector list
// that its patch record names and starts it (see bootrec.asm).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace LoaderActivator {

inline constexpr std::size_t kBuiltinBootRecordSize = 512;

std::span<const std::uint8_t, kBuiltinBootRecordSize> BuiltinBootRecord();

}  // namespace LoaderActivator
