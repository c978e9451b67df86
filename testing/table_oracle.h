// Partition tables of image files as the partitioning library behind sfdisk
// and fdisk reads, checks and writes them, in the test's own process (a tool
// run per look would be too slow for long random sequences), with any
// logical sector size. Beside the library's verdict it lists what that
// verdict leaves out and a disk must not have either: a primary partition
// inside the extended partition, an EBR on a data sector or outside the
// extended partition.
#pragma once

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace testkit {

struct OraclePartition {
  int number = 0;  // 1-based
  std::uint64_t start = 0;
  std::uint64_t size = 0;
  std::string type;        // MBR: the type byte in hex ("7", "83"); GPT: the type GUID in upper case
  bool bootable = false;   // MBR boot flag (the library sets none on GPT partitions: see attrs)
  bool container = false;  // the extended partition
  bool logical = false;
  std::uint64_t attrs = 0;  // GPT attribute bits
  std::string name;         // GPT partition name, UTF-8
  bool operator==(const OraclePartition&) const = default;
};

struct OracleView {
  std::string label;  // "dos", "gpt" or empty without a table
  std::vector<OraclePartition> partitions;  // in the library's order (by number)
  // The sectors that hold the tables: sector 0, every EBR (found by
  // following the chain), the GPT headers and entry arrays.
  std::vector<std::uint64_t> tableSectors;
  // The library's verify messages and our own findings; empty when sound.
  std::vector<std::string> problems;
};

// A partition's first sector and size.
struct Extent {
  std::uint64_t start = 0, size = 0;
  bool operator==(const Extent&) const = default;
  bool operator<(const Extent& o) const { return start < o.start || (start == o.start && size < o.size); }
};
std::ostream& operator<<(std::ostream& out, const Extent& e);
// The data partitions of a view by start: no extended partition, and no
// entry of type 0 (a partition hidden by a cleared type, which other tools
// do not show either).
std::vector<Extent> DataExtents(const OracleView& view);

// Reads the image with the given logical sector size.
OracleView InspectTables(const std::filesystem::path& image, std::uint32_t sectorSize = 512);

// Writes a new table from an sfdisk script ("label: dos\n,8M,83\n...") with
// the given logical sector size, as sfdisk (or fdisk -b) would, through our
// tool over the same library (testing/table_script). Throws when refused.
void ApplyTableScript(const std::filesystem::path& image, const std::string& script, std::uint32_t sectorSize = 512);

std::string Describe(const OraclePartition& p);
std::string Describe(const OracleView& view);

}  // namespace testkit
