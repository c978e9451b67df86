// Fuzz target: the disk, volume-group, partition-descriptor and
// file-system parameter records a host component hands over. Whatever the bytes, decoding either refuses them or gives a record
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
  PartitionDescriptor descriptor = MakeEmptyDescriptor();
  if (DecodeDaPartitionDescriptor(in, descriptor).IsOk()) {
    std::array<std::uint8_t, kDaDescriptorBytes> out{};
    EncodeDaPartitionDescriptor(descriptor, out);
  }
  resizer::PartitionParametersData parameters;
  if (DecodeDaPartitionParameters(in, parameters).IsOk()) {
    std::array<std::uint8_t, kDaParametersBytes> out{};
    EncodeDaPartitionParameters(parameters, out);
  }
  return 0;
}
