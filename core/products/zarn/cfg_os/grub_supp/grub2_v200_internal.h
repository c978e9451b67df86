// The boot information of GRUB 2.00 and later core images: sizes in the
// header, the compressed part after a marker in the decompressor's code, and
// the prefix as a module of the decompressed part's module area.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/products/zarn/cfg_os/grub_supp/grub2_internal.h"

namespace zarn::Grub2 {

// Where the marker that ends the decompressor's code starts in `bytes`;
// nothing when it is not there.
std::optional<std::size_t> FindV3Marker(const std::uint8_t* bytes, std::size_t length);

// The data of the first prefix module (offset and length within `bytes`),
// found through the first module area from the start; nothing without one.
struct ModuleData {
  std::size_t offset = 0;
  std::size_t length = 0;
};
std::optional<ModuleData> FindPrefixModule(const std::uint8_t* bytes, std::size_t length);

}  // namespace zarn::Grub2
