// The name tables of the batch text: the façade's property names (kept by
// the façade, core/da_api/property_names.h) and the file-system kind names,
// with the lookups both directions use.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace batch {

struct BatchName {
  const char* name;
  std::uint64_t number;
};

// {name, kind} rows in their fixed order (kind 14 is written "fat"), closed by
// a row without a name whose number is all ones.
std::span<const BatchName> DaFsKindNames();
inline constexpr std::uint64_t kUnknownFsKind = ~std::uint64_t{0};

// The name of the first row with the number; null when no row has it.
const char* DaFsKindNameOf(std::uint64_t kind);
// The kind of the first row with the name; all ones when none has it.
std::uint64_t DaFsKindOf(std::string_view name);

// The property lookups; false (or null) when no row matches.
const char* BatchPropertyName(std::uint64_t number);
bool BatchPropertyNumber(std::string_view name, std::uint64_t& number);

}  // namespace batch
