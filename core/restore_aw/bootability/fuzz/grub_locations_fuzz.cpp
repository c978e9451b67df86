// Reads arbitrary bytes as GRUB device locations: the location parser with
// and without a device map read from the same bytes, the UEFI hard-drive
// node text and the LVM Linux names. Nothing may crash; a location that
// parses must come back equal through its GRUB text, and a UEFI node
// through its text.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

#include "core/restore_aw/bootability/location_parser.h"

namespace {

using RestoreAnywhere::GrubDeviceLocation;

void CheckRoundTrip(RestoreAnywhere::LocationParser& parser, const GrubDeviceLocation& location) {
  if (location.kind == GrubDeviceLocation::kLvmVolume) {
    // Names by UUID have no text; a logical volume starting with "-" cannot
    // be told from a volume group ending with one (LVM allows neither).
    if (location.lvmMode != GrubDeviceLocation::kLvmByNames || location.logicalVolume.front() == '-') return;
  }
  const std::string text = location.ToGrubText();
  if (text.empty()) {
    if (location.diskNumber != GrubDeviceLocation::kNoDrive || location.partitionNumber != GrubDeviceLocation::kNoDrive) {
      __builtin_trap();
    }
    return;
  }
  GrubDeviceLocation again;
  if (!parser.Parse(text, again) || !GrubDeviceLocation::IsEqual(location, again)) __builtin_trap();
  if (GrubDeviceLocation::IsLess(location, again) || GrubDeviceLocation::IsLess(again, location)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  RestoreAnywhere::GrubLocationParserImpl plain;
  GrubDeviceLocation location;
  if (plain.Parse(text, location)) CheckRoundTrip(plain, location);

  auto parser = RestoreAnywhere::CreateGrubLocationParser(std::make_unique<std::istringstream>(text));
  auto* mapped = dynamic_cast<RestoreAnywhere::MappedGrubLocationParser*>(parser.get());
  if (!mapped) __builtin_trap();
  for (const auto& [device, drive] : mapped->DeviceMap()) {
    if (device.empty() || drive.size() > RestoreAnywhere::kDeviceMapLineLimit) __builtin_trap();
    GrubDeviceLocation viaMap;
    (void)mapped->Parse("(" + device + ",1)", viaMap);
  }
  GrubDeviceLocation mappedLocation;
  if (mapped->Parse(text, mappedLocation)) CheckRoundTrip(*mapped, mappedLocation);

  RestoreAnywhere::UefiLocationParameters uefi;
  if (RestoreAnywhere::ParseUefiLocationText(text, uefi)) {
    RestoreAnywhere::UefiLocationParameters again;
    if (!RestoreAnywhere::ParseUefiLocationText(uefi.ToText(), again) || !(again == uefi)) __builtin_trap();
  }

  GrubDeviceLocation lvm;
  if (RestoreAnywhere::ParseLvmLinuxName(text, lvm) && (lvm.volumeGroup.empty() || lvm.logicalVolume.empty())) {
    __builtin_trap();
  }
  return 0;
}
