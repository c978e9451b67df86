// The property rows, generated from properties.txt, in one array indexed by
// number.
#include "core/da_api/property_table.h"

#include <array>

namespace DaProperty {
namespace {

constexpr Row kListed[] = {
#include "properties/property_rows.inc"
};

constexpr std::uint32_t kRowCount = [] {
  std::uint32_t count = 0;
  for (const Row& row : kListed) count = row.number >= count ? row.number + 1 : count;
  return count;
}();

constexpr std::array<Row, kRowCount> kRows = [] {
  std::array<Row, kRowCount> rows{};
  for (const Row& row : kListed) rows[row.number] = row;
  return rows;
}();

constexpr Row kUnlisted{};

}  // namespace

const Row& RowOf(std::uint32_t number) { return number < kRows.size() ? kRows[number] : kUnlisted; }

}  // namespace DaProperty
