// Names between the framework and the catalog: the framework's ':' is the
// catalog's '/', and new names are stored decomposed, as the format requires
// (canonical decomposition, with U+2000..U+2FFF, U+F900..U+FAFF and
// U+2F800..U+2FAFF left as they are).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace hfsplus {

// The catalog's spelling of a framework name; over 255 units is 0x4000E.
std::u16string ToCatalogName(std::u16string_view name);
// The framework's spelling of a stored name.
std::u16string FromCatalogName(std::u16string_view name);
// The decomposed form of a name (a name ICU cannot read comes back as it is).
std::u16string DecomposeName(std::u16string_view name);

// A BSD mode set by a caller: permission bits alone keep the entry's type
// bits (a chmod must not turn a folder or a link into something else);
// a mode that carries type bits is stored as given.
inline std::uint16_t MergeMode(std::uint16_t old, std::uint32_t mode) {
  if ((mode & 0xF000) == 0) mode |= old & 0xF000;
  return static_cast<std::uint16_t>(mode);
}

}  // namespace hfsplus
