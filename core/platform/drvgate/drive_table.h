// Where the library's drives come from: the drive table that CORVANE_DRIVES
// names, or, without it, the USB-attached block devices of the machine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace drvgate::detail {

struct DriveSource {
  enum Kind { kImage, kDevice } kind = kImage;
  std::string path;
  std::uint32_t bus = 7;          // USB unless the line says otherwise
  std::uint32_t sectorSize = 0;   // 0: 512 for images, the device's own for devices
  std::uint32_t physical = 0;     // 0: the logical size for images, the device's own for devices
  std::string model;
};

// Parses the table text. On a malformed line returns false with `error`
// naming the line; nothing is opened here.
bool ParseDriveTable(const std::string& text, std::vector<DriveSource>* drives, std::string* error);

// The bus type of a block device from its resolved sysfs path.
std::uint32_t BusFromSysfsPath(const std::string& resolved);

// The USB-attached whole-disk block devices listed under `sysBlock`
// (normally /sys/block), as device sources whose path is devRoot/NAME.
std::vector<DriveSource> DiscoverUsbDevices(const std::string& sysBlock, const std::string& devRoot);

// Facts of a block device read from sysfs (no open): its sysfs folder,
// logical and physical sector sizes, model text. False when it is not a
// whole-disk block device.
struct DeviceFacts {
  std::string sysfsDir;
  std::uint32_t bus = 0;
  std::uint32_t logical = 0;
  std::uint32_t physical = 0;
  std::uint32_t alignment = 0;
  std::string model;
};
bool ReadDeviceFacts(const std::string& devicePath, DeviceFacts* facts);

}  // namespace drvgate::detail
