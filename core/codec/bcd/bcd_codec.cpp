/*
 * Reads a device record's type and checks its head against the record's real length.
 */
#include "core/codec/bcd/bcd_codec.h"

namespace Codec::Bcd {

std::uint64_t DeviceType(std::span<const std::uint8_t> record) {
  constexpr std::size_t at = DeviceHeadView::kTypeOffset;
  return record.size() >= at + 8 ? LoadField<std::uint64_t, ByteOrder::kLittle>(record.data() + at) : 0;
}

bool IsWellFormed(std::span<const std::uint8_t> record) {
  // The length field excludes 16 bytes: an 88-byte record must store 72.
  const auto head = ViewAt<ConstDeviceHeadView>(record);
  return head && head->LengthLess16() == record.size() - 16 && head->Reserved() == 0;
}

}  // namespace Codec::Bcd
