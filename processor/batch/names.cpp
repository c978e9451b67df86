/*
 * Finds file-system kinds by a linear search through a fixed table in which the first match wins,
 * and hands property lookups on to the façade's own table.
 */
#include "processor/batch/names.h"

#include <string>

#include "core/da_api/property_names.h"

namespace batch {

namespace {

// "fat" stands before "fat16", so kind 14 is written "fat" while both names read back as 14.
constexpr BatchName kFsKinds[] = {
    {"bitlock", 22}, {"exfat", 16}, {"ext2", 6},   {"ext3", 5},     {"ext4", 4},   {"fat", 14},   {"fat16", 14},
    {"fat32", 15},   {"gfs2", 18},  {"hfs+", 7},   {"hfsx", 8},     {"hpfs", 13},  {"jfs", 3},    {"lswap", 17},
    {"lvmpv", 19},   {"none", 0},   {"ntfs", 10},  {"oracle", 20},  {"refs", 11},  {"refs1", 12}, {"reiser", 2},
    {"reiser4", 1},  {"vinum", 21}, {"xfs", 9},    {"apfs", 23},    {nullptr, kUnknownFsKind},
};

}  // namespace

std::span<const BatchName> DaFsKindNames() { return kFsKinds; }

const char* DaFsKindNameOf(std::uint64_t kind) {
  for (const BatchName& row : kFsKinds) {
    // The name test keeps the closing row from matching a kind of all ones.
    if (row.name && row.number == kind) return row.name;
  }
  return nullptr;
}

std::uint64_t DaFsKindOf(std::string_view name) {
  for (const BatchName& row : kFsKinds) {
    if (row.name && name == row.name) return row.number;
  }
  return kUnknownFsKind;
}

const char* BatchPropertyName(std::uint64_t number) { return DaPropertyNameOf(number); }

// The copy into a string supplies the closing NUL that a view lacks.
bool BatchPropertyNumber(std::string_view name, std::uint64_t& number) {
  // The façade's lookup compares NUL-terminated names: a token with a NUL
  // inside cannot reach here (the text ends at its first NUL).
  return DaPropertyNumberOf(std::string(name).c_str(), number);
}

}  // namespace batch
