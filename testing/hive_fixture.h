// Registry hive fixtures: an empty regf hive holding only a root key, for
// tests to fill with hivexsh or with the engine's own code.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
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

// The whole hive as hivexregedit --export lists it: key path ("\\Objects\\...")
// -> value name -> the value as exported ("hex(3):06,00,...").
using HiveExport = std::map<std::string, std::map<std::string, std::string>>;
HiveExport ExportHive(const std::filesystem::path& file);
// What differs between two exports, in key order: "KEY" for a key only one
// of them has, "KEY VALUE" for a value added, gone or changed.
std::vector<std::string> HiveDifferences(const HiveExport& before, const HiveExport& after);

}  // namespace testkit
