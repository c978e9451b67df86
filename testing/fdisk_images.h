// Images with another logical sector size than 512 bytes, which sfdisk and
// sgdisk cannot be told for a file: fdisk makes and lists them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "testing/images.h"

namespace testkit {

// Creates a sparse image of `bytes` and partitions it by feeding fdisk its
// commands (for example "g\nn\n1\n256\n+2047\nw\n") with the given sector size.
void MakeFdiskImage(const std::filesystem::path& image, std::uint64_t bytes, const std::string& commands,
                    std::uint32_t sectorSize);

// fdisk's listing of such an image: label, disk id, and per partition its
// number, start and size in the image's sectors, its type (the type byte in
// hex on MBR, the type GUID on GPT) and on GPT its GUID.
TableDump FdiskList(const std::filesystem::path& image, std::uint32_t sectorSize);

}  // namespace testkit
