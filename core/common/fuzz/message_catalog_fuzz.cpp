// Checks the fuzz input as a catalogue file, the way a language's
// "ombrik_size.msg" is checked when it is loaded; a block that passes must
// then give a terminated text of the right kind in every slot.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "core/common/message_catalog.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A block of its own allocation, as the resource library hands it out.
  std::unique_ptr<unsigned char[]> block(new unsigned char[size ? size : 1]);
  if (size) std::memcpy(block.get(), data, size);
  if (!Common::IsAcceptableCatalog(block.get(), size)) return 0;
  const unsigned char* kinds = Common::BuiltinSlotKinds();
  const unsigned char* begin = block.get();
  const unsigned char* end = begin + size;
  for (std::uint32_t slot = 0; slot < Common::kCatalogSlots; ++slot) {
    const auto* text = static_cast<const unsigned char*>(Common::CatalogText(begin, slot));
    if (text < begin || text >= end) __builtin_trap();
    // Texts may be shared between slots; each one ends with its terminator inside the block.
    const std::size_t bytes =
        kinds[slot] == 2 ? 2 * (std::char_traits<char16_t>::length(reinterpret_cast<const char16_t*>(text)) + 1)
                         : std::strlen(reinterpret_cast<const char*>(text)) + 1;
    if (bytes > static_cast<std::size_t>(end - text)) __builtin_trap();
  }
  return 0;
}
