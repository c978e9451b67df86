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
  std::size_t total = 0;
  for (std::uint32_t slot = 0; slot < Common::kCatalogSlots; ++slot) {
    const void* text = Common::CatalogText(block.get(), slot);
    if (kinds[slot] == 2)
      total += std::char_traits<char16_t>::length(static_cast<const char16_t*>(text));
    else
      total += std::strlen(static_cast<const char*>(text));
  }
  if (total > size) __builtin_trap();  // every text lies inside the block
  return 0;
}
