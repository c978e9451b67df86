// The names of the façade's property numbers, as the batch text writes and
// reads them: one constant table of {name, number} rows sorted by name (byte
// order) and closed by a row without a name.
#pragma once

#include <cstdint>
#include <span>

struct DaPropertyName {
  const char* name;
  std::uint64_t number;
};

// The whole table, closing row included.
std::span<const DaPropertyName> DaPropertyNames();
// The name of the first row with the number; null when none has it.
const char* DaPropertyNameOf(std::uint64_t number);
// The number of the first row whose name equals `name` byte for byte.
bool DaPropertyNumberOf(const char* name, std::uint64_t& number);
