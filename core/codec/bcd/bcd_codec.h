// Byte layout of a boot store's device element: which disk and partition a
// boot file lives on. Little-endian. Every record starts with a 32-byte head
// (options object GUID, device type, length - 16, reserved 0); the basic
// record of a partition is 88 bytes. A locate-ex record of at least 190 bytes
// carries a whole basic record at 102, a recovery record of at least 140
// bytes one at 52. The views read and write the bytes in place; what a type
// may hold and what to refuse stays with the boot-store code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/codec/record_view.h"

namespace Codec::Bcd {

inline constexpr std::uint64_t kDevicePartitionNumber = 2;
inline constexpr std::uint64_t kDeviceBoot = 5;
inline constexpr std::uint64_t kDeviceQualifiedPartition = 6;
inline constexpr std::uint64_t kDeviceLocateEx = 8;
inline constexpr std::uint64_t kDeviceRecovery = 0x100000000ull;

inline constexpr std::uint32_t kStyleGpt = 0;
inline constexpr std::uint32_t kStyleMbr = 1;

inline constexpr std::size_t kLongLocateSize = 190;
inline constexpr std::size_t kLocateNestedAt = 102;
inline constexpr std::size_t kRecoverySize = 140;
inline constexpr std::size_t kRecoveryNestedAt = 52;

// The head every device record starts with.
CODEC_RECORD(DeviceHead, 32, Little)
  CODEC_BYTES(OptionsObject, 0, 16)
  CODEC_FIELD(Type, std::uint64_t, 16)
  CODEC_FIELD(LengthLess16, std::uint32_t, 24)  // the record's length - 16
  CODEC_FIELD(Reserved, std::uint32_t, 28)
CODEC_END(DeviceHead)

// The basic record of a partition (types 2 and 6, and nested in 8 and
// 0x100000000). The partition and disk fields are read by style: a GPT
// record holds GUIDs, an MBR record a partition number (type 2) or byte
// offset (type 6) and the disk signature.
CODEC_RECORD(DeviceRecord, 88, Little)
  DeviceHeadViewT<Byte> Head() const { return DeviceHeadViewT<Byte>(this->template Part<0, 32>()); }
  CODEC_BYTES(PartitionGuid, 32, 16)
  CODEC_FIELD(PartitionNumber, std::uint32_t, 32)
  CODEC_FIELD(PartitionOffset, std::uint64_t, 32)  // bytes from the disk's start
  CODEC_FIELD(DiskKind, std::uint32_t, 48)
  CODEC_FIELD(Style, std::uint32_t, 52)
  CODEC_BYTES(DiskGuid, 56, 16)
  CODEC_FIELD(DiskSignature, std::uint32_t, 56)
  CODEC_BYTES(Zero, 72, 16)
CODEC_END(DeviceRecord)

static_assert(DeviceHeadView::kReservedOffset + 4 == DeviceHeadView::kSize);
static_assert(DeviceRecordView::kPartitionGuidOffset == DeviceHeadView::kSize);
static_assert(DeviceRecordView::kDiskGuidOffset == DeviceRecordView::kStyleOffset + 4);
static_assert(DeviceRecordView::kZeroOffset + DeviceRecordView::kZeroSize == DeviceRecordView::kSize);
static_assert(kLocateNestedAt + DeviceRecordView::kSize <= kLongLocateSize);
static_assert(kRecoveryNestedAt + DeviceRecordView::kSize <= kRecoverySize);

// The device type of a record of any length; 0 when it is too short to hold one.
std::uint64_t DeviceType(std::span<const std::uint8_t> record);
// A head is in place, its length field agrees with the record's length and
// its reserved field is 0.
bool IsWellFormed(std::span<const std::uint8_t> record);

}  // namespace Codec::Bcd
