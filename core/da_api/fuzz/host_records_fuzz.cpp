// Fuzz target: the disk and volume-group records a host component hands
// over. Whatever the bytes, decoding either refuses them or gives a record
// that encodes back into the same fixed layout without reading past it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/da_api/archive_records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  DaDiskRecord disk;
  if (DecodeDaDiskRecord(in, disk).IsOk()) {
    std::array<std::uint8_t, kDaDiskRecordBytes> out{};
    EncodeDaDiskRecord(disk, out);
  }
  DaGroupRecord group;
  if (DecodeDaGroupRecord(in, group).IsOk()) {
    std::array<std::uint8_t, kDaGroupRecordBytes> out{};
    EncodeDaGroupRecord(group, out);
  }
  return 0;
}
