// Reads arbitrary bytes as a BCD device record and rewrites it from a record
// of parameters taken from the input's first bytes. A failed rewrite must
// leave the bytes; a successful one keeps their length and reads back the
// disk signature it wrote.
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <vector>

#include "core/products/zarn/cfg_os/bcd_device.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t flags = data[0];
  zarn::nt_boot_parameters p;
  std::uint8_t numbers[40] = {};
  std::memcpy(numbers, data + 1, std::min<std::size_t>(size - 1, sizeof numbers));
  p.hasBiosDisk = flags & 1;
  p.hasPartitionNumber = flags & 2;
  p.hasNtSignature = flags & 4;
  p.hasStartSector = flags & 8;
  p.hasDiskGuid = flags & 16;
  p.hasPartitionGuid = flags & 32;
  std::memcpy(&p.ntSignature, numbers, 4);
  std::memcpy(&p.partitionNumber, numbers + 4, 4);
  std::memcpy(&p.startSector, numbers + 8, 8);
  p.startSector &= 0x007FFFFFFFFFFFFFull;
  p.diskGuid = Common::Guid::FromBytes(numbers + 16);
  p.partitionGuid = Common::Guid::FromBytes(numbers + 24);

  const std::vector<std::uint8_t> bytes(data + (size > 41 ? 41 : size), data + size);
  zarn::Bcd::ElementDeviceData record(bytes);
  zarn::nt_boot_device_kinds kinds;
  record.GetKinds(kinds);
  zarn::nt_boot_parameters read;
  record.GetParameters(read);
  const Common::Error e = record.SetParameters(p);
  if (!e.IsEmpty()) {
    if (record.Bytes() != bytes) __builtin_trap();
    return 0;
  }
  if (record.Bytes().size() != bytes.size()) __builtin_trap();
  zarn::nt_boot_parameters back;
  record.GetParameters(back);
  if (p.hasNtSignature && (!back.hasNtSignature || back.ntSignature != p.ntSignature)) __builtin_trap();
  if (p.hasStartSector && (!back.hasStartSector || back.startSector != p.startSector)) __builtin_trap();
  return 0;
}
