/*
 * Partitions sparse image files by scripting fdisk, and parses fdisk's listing back into a
 * TableDump. Listing runs fdisk twice, since the label found by the first run decides which
 * columns the second one asks for.
 */
#include "testing/fdisk_images.h"

#include <sstream>

#include "testing/testkit.h"

namespace testkit {

void MakeFdiskImage(const std::filesystem::path& image, std::uint64_t bytes, const std::string& commands,
                    std::uint32_t sectorSize) {
  MakeSparseFile(image, bytes);
  RunOk({"fdisk", "-b", std::to_string(sectorSize), image.string()}, commands);
}

namespace {

TableDump FdiskListColumns(const std::filesystem::path& image, std::uint32_t sectorSize, const std::string& columns) {
  std::string out = RunOk({"fdisk", "-b", std::to_string(sectorSize), "-l", "-o", columns, image.string()});
  TableDump table;
  std::istringstream in(out);
  std::string line;
  bool rows = false;
  const std::string prefix = image.string();
  while (std::getline(in, line)) {
    if (line.rfind("Disklabel type: ", 0) == 0) table.label = line.substr(16);
    if (line.rfind("Disk identifier: ", 0) == 0) table.id = line.substr(17);
    if (line.rfind("Device ", 0) == 0) {
      rows = true;
      continue;
    }
    if (!rows || line.rfind(prefix, 0) != 0) continue;
    // A row starts with the image path and the partition number joined, so cutting the path off
    // "/tmp/a.img1 256 2047" leaves "1 256 2047". Columns that were not asked for leave their
    // fields as TableEntry sets them.
    std::istringstream row(line.substr(prefix.size()));
    TableEntry e;
    row >> e.number >> e.start >> e.size >> e.type >> e.uuid;
    table.partitions.push_back(e);
  }
  return table;
}

}  // namespace

TableDump FdiskList(const std::filesystem::path& image, std::uint32_t sectorSize) {
  // fdisk refuses the GPT columns on an MBR label, which lists its type byte.
  const bool dos = FdiskListColumns(image, sectorSize, "Device,Start,Sectors").label == "dos";
  return FdiskListColumns(image, sectorSize, dos ? "Device,Start,Sectors,Id" : "Device,Start,Sectors,Type-UUID,UUID");
}

}  // namespace testkit
