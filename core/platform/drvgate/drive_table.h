// Where the library's drives come from: the drive table that CORVANE_DRIVES
// names, or, without it, the USB-attached block devices of the machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace drvgate::detail {

// A drive table is refused above these sizes: it lists a few drives, and a
// larger file is a mistake that must not cost the memory of its size.
inline constexpr std::size_t kMaxDriveTableBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxDriveTableLineBytes = 4096;

struct DriveSource {
  enum Kind { kImage, kDevice } kind = kImage;
  std::string path;
  std::uint32_t line = 0;         // the table line it comes from (0: found on the USB bus)
  std::uint32_t bus = 7;          // USB unless the line says otherwise
  std::uint32_t sectorSize = 0;   // 0: 512 for images, the device's own for devices
  std::uint32_t physical = 0;     // 0: the logical size for images, the device's own for devices
  std::string model;
  std::uint32_t bios = 0;         // BIOS drive number 0x80..0xFF; 0: the drive has none
};

// Parses the table text. A line is words separated by blanks; a word may be
// quoted ("a b", with \" and \\ inside the quotes); outside quotes '#' starts
// a comment. On a malformed line (or a table above the size limits) returns
// false with `error` saying what is wrong ("line N: ..."); nothing is opened.
// A BIOS number (bios=0x80..0xFF, or the same in decimal) names one drive
// only: a number given on two lines refuses the table at the second.
bool ParseDriveTable(const std::string& text, std::vector<DriveSource>* drives, std::string* error);

// Reads the table file: only a regular file of at most kMaxDriveTableBytes,
// opened without waiting (a FIFO named by mistake must not block). False with
// `error` saying why.
bool ReadDriveTableFile(const std::string& path, std::string* text, std::string* error);

// The bus type of a block device from its resolved sysfs path.
std::uint32_t BusFromSysfsPath(const std::string& resolved);

// The USB-attached whole-disk block devices listed under `sysBlock`
// (normally /sys/block), as device sources whose path is devRoot/NAME.
std::vector<DriveSource> DiscoverUsbDevices(const std::string& sysBlock, const std::string& devRoot);

// Facts of a block device read from sysfs (no open): its sysfs folder,
// whether it is a partition, logical and physical sector sizes, model text.
// False when it is not a block device or sysfs does not know it.
struct DeviceFacts {
  std::string sysfsDir;
  bool partition = false;
  std::uint32_t bus = 0;
  std::uint32_t logical = 0;
  std::uint32_t physical = 0;
  std::uint32_t alignment = 0;
  std::string model;
};
bool ReadDeviceFacts(const std::string& devicePath, DeviceFacts* facts);

}  // namespace drvgate::detail
