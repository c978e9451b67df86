// Registry hive fixtures: an empty regf hive holding only a root key, for
// tests to fill with hivexsh or with the engine's own code.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testkit {

// Writes an empty hive (one bin, the root key node and one security cell).
void MakeEmptyHive(const std::filesystem::path& file, const std::string& rootName = "ROOT",
                   std::uint32_t minorVersion = 5);

// Recomputes the base-block checksum of a hive file in place.
void FixHiveChecksum(const std::filesystem::path& file);

// Runs "hivexsh -w" on the hive with the given commands ("commit" is added).
void HivexshWrite(const std::filesystem::path& file, const std::vector<std::string>& commands);

}  // namespace testkit
