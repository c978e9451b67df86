// Marked images: every sector that holds no table gets a mark that names the
// sector, so that any write a test did not expect shows up afterwards,
// wherever it landed and whoever made it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <vector>

namespace testkit {

// Marks every sector of the image except `skip` (the table sectors).
void MarkSectors(const std::filesystem::path& image, std::uint32_t sectorSize, const std::set<std::uint64_t>& skip,
                 std::uint32_t seed = 1);

// The sectors outside `mayChange` whose mark is gone, in ascending order; at
// most `limit` of them.
std::vector<std::uint64_t> LostMarks(const std::filesystem::path& image, std::uint32_t sectorSize,
                                     const std::set<std::uint64_t>& mayChange, std::uint32_t seed = 1,
                                     std::size_t limit = 16);

}  // namespace testkit
