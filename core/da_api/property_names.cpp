#include "core/da_api/property_names.h"

#include <cstring>

namespace {

// The rows of properties.txt sorted by name, byte by byte (401 has two).
// The last row ends the table.
constexpr DaPropertyName kNames[] = {
#include "properties/property_names.inc"
    {nullptr, 0},
};

}  // namespace

std::span<const DaPropertyName> DaPropertyNames() { return {kNames, std::size(kNames)}; }

const char* DaPropertyNameOf(std::uint64_t number) {
  for (const DaPropertyName& row : kNames) {
    if (row.name && row.number == number) return row.name;
  }
  return nullptr;
}

bool DaPropertyNumberOf(const char* name, std::uint64_t& number) {
  if (!name) return false;
  for (const DaPropertyName& row : kNames) {
    if (row.name && std::strcmp(row.name, name) == 0) {
      number = row.number;
      return true;
    }
  }
  return false;
}
