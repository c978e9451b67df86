// Reads a branding file of string elements.
#include <cstdint>
#include <string_view>

#include "core/platform/resources/resource_xml.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto table = ResourceApi::ParseStringTable(std::string_view(reinterpret_cast<const char*>(data), size));
  if (table)
    for (const auto& [key, value] : *table)
      if (key.empty()) __builtin_trap();  // every string element has its key
  return 0;
}
