// Reads arbitrary bytes as GRUB device names and prefixes: the BIOS device
// parser, the text helpers, the Linux name of a GRUB 2 device and the RAID
// and logical-volume name parsers. Nothing may crash, and what a parser
// accepts must come back the same way through its formatter.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/products/zarn/cfg_os/grub_supp/grub2_internal.h"
#include "core/products/zarn/cfg_os/grub_supp/grub_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  std::uint64_t disk = 0, partition = 0;
  if (zarn::ParseGrubDeviceName(text, disk, partition)) {
    // A name that parses has a ")" and starts with "(hd" or "(,".
    if (text.find(')') == std::string::npos) __builtin_trap();
    if (text.rfind("(hd", 0) != 0 && (text.rfind("(,", 0) != 0 || disk != zarn::kGrubNoDevice)) __builtin_trap();
  }
  const std::string device = zarn::ExtractGrubDevice(text);
  if (!device.empty() && (device.front() != '(' || device.back() != ')')) __builtin_trap();
  const std::string path = zarn::ExtractGrubPath(text);
  if (path.size() > text.size()) __builtin_trap();
  const std::string diskName = zarn::ExtractGrubDiskName(device);
  const std::string partitionName = zarn::ExtractGrubPartitionName(device);
  if (diskName.size() + partitionName.size() > device.size()) __builtin_trap();
  std::uint64_t number = 0;
  (void)zarn::ParseGrubPartitionNumber(partitionName, number);
  (void)zarn::IsSameGrubDisk(text, device);

  const std::string linuxName = zarn::Grub2::GrubDeviceToLinuxName(text);
  if (!linuxName.empty() && linuxName.rfind("md", 0) != 0 && linuxName.rfind("mapper/", 0) != 0) __builtin_trap();

  const zarn::Guid array = zarn::Grub2::ParseMdUuidName(diskName);
  if (!zarn::IsZeroGuid(array) && "mduuid/" + zarn::Grub2::GuidToGrubHex(array) != [&] {
        std::string lower = diskName;
        for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
        return lower;
      }()) {
    __builtin_trap();
  }
  zarn::Guid volumeGroup{}, logicalVolume{};
  (void)zarn::Grub2::ParseLvmIdName(text, volumeGroup, logicalVolume);
  std::string suffix = text;
  (void)zarn::Grub2::SplitMdPartitionSuffix(suffix);
  (void)zarn::Grub2::StartsWithDeviceComponent(text, "md");
  return 0;
}
