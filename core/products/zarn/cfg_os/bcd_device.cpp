#include "core/products/zarn/cfg_os/bcd_device.h"

#include <algorithm>
#include <cstdio>

#include "core/common/format_message.h"
#include "core/common/message_catalog.h"
#include "messages/core_products_zarn.h"

namespace zarn::Bcd {

namespace {

constexpr std::size_t kTypeAt = 16, kLengthAt = 24, kReservedAt = 28, kPartitionIdAt = 32, kDiskKindAt = 48,
                      kStyleAt = 52, kDiskIdAt = 56;

std::uint32_t Get32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
         std::uint32_t(b[at + 3]) << 24;
}
std::uint64_t Get64(const std::vector<std::uint8_t>& b, std::size_t at) {
  return Get32(b, at) | std::uint64_t(Get32(b, at + 4)) << 32;
}
void Put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void Put64(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v) {
  Put32(b, at, static_cast<std::uint32_t>(v));
  Put32(b, at + 4, static_cast<std::uint32_t>(v >> 32));
}
void PutGuid(std::vector<std::uint8_t>& b, std::size_t at, const Common::Guid& guid) {
  const auto bytes = guid.ToBytes();
  std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
}

Common::Error TypeNotSupported(const Common::ErrorLocation& where, std::uint64_t type) {
  Fdisk::FormatMessage text(Common::LocalizeText(Msg::ZarnBcdDeviceTypeUnsupported));
  char number[24];
  std::snprintf(number, sizeof number, "0x%llx", static_cast<unsigned long long>(type));
  text.AddArgument(number);
  return Common::Error(where, Msg::Id::ZarnBcdDeviceTypeUnsupported, text.Text().c_str());
}
Common::Error FormatNotSupported(const Common::ErrorLocation& where) {
  return Common::Error(where, Msg::Id::ZarnBcdDeviceFormat, Msg::ZarnBcdDeviceFormat);
}
Common::Error TypeMismatch(const Common::ErrorLocation& where) {
  return Common::Error(where, Msg::Id::ZarnBcdDeviceTypeMismatch, Msg::ZarnBcdDeviceTypeMismatch);
}
Common::Error LayoutMismatch(const Common::ErrorLocation& where) {
  return Common::Error(where, Msg::Id::ZarnBcdDeviceLayoutMismatch, Msg::ZarnBcdDeviceLayoutMismatch);
}

// Fills the record from a basic record starting at `at` of `b`.
void ReadBasic(const std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t type, nt_boot_parameters& p) {
  if (b.size() < at + kBasicRecordSize) return;
  const std::uint32_t kind = Get32(b, at + kDiskKindAt);
  const std::uint32_t style = Get32(b, at + kStyleAt);
  if (kind != 0) return;
  if (type == kDevicePartitionNumber) {
    if (style != kStyleMbr) return;
    p.hasNtSignature = true;
    p.ntSignature = Get32(b, at + kDiskIdAt);
    p.hasPartitionNumber = true;
    p.partitionNumber = static_cast<std::int32_t>(Get32(b, at + kPartitionIdAt));
  } else if (type == kDeviceQualifiedPartition) {
    if (style == kStyleGpt) {
      p.hasDiskGuid = true;
      p.diskGuid = Common::Guid::FromBytes(b.data() + at + kDiskIdAt);
      p.hasPartitionGuid = true;
      p.partitionGuid = Common::Guid::FromBytes(b.data() + at + kPartitionIdAt);
    } else if (style == kStyleMbr) {
      p.hasNtSignature = true;
      p.ntSignature = Get32(b, at + kDiskIdAt);
      p.hasStartSector = true;
      p.startSector = Get64(b, at + kPartitionIdAt) / 512;
    }
  }
}

}  // namespace

bool ElementDeviceData::IsValid() const {
  return bytes_.size() >= 32 && Get32(bytes_, kLengthAt) == bytes_.size() - 16 && Get32(bytes_, kReservedAt) == 0;
}

std::uint64_t ElementDeviceData::Type() const { return bytes_.size() >= 24 ? Get64(bytes_, kTypeAt) : 0; }

Common::Error ElementDeviceData::SetType(std::uint64_t type, std::uint32_t diskKind, std::uint32_t style) {
  if (type != kDevicePartitionNumber && type != kDeviceQualifiedPartition)
    return Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::ZarnBcdDeviceTypeUnsupported);
  bytes_.assign(kBasicRecordSize, 0);
  Put64(bytes_, kTypeAt, type);
  Put32(bytes_, kLengthAt, kBasicRecordSize - 16);
  Put32(bytes_, kDiskKindAt, diskKind);
  Put32(bytes_, kStyleAt, style);
  return {};
}

void ElementDeviceData::GetKinds(nt_boot_device_kinds& kinds) const {
  kinds = {};
  if (!IsValid()) return;
  const std::uint64_t type = Type();
  if (type == kDeviceBoot) kinds.bootDevice = true;
  if (type == kDeviceLocateEx) (bytes_.size() >= kLongLocateSize ? kinds.longLocate : kinds.shortLocate) = true;
  if (type == kDeviceRecovery) kinds.recovery = true;
}

void ElementDeviceData::GetParameters(nt_boot_parameters& parameters) const {
  parameters = {};
  if (!IsValid()) return;
  const std::uint64_t type = Type();
  if (type == kDevicePartitionNumber || type == kDeviceQualifiedPartition) {
    ReadBasic(bytes_, 0, type, parameters);
  } else if ((type == kDeviceLocateEx && bytes_.size() >= kLongLocateSize) ||
             (type == kDeviceRecovery && bytes_.size() >= kRecoverySize)) {
    const std::size_t at = type == kDeviceLocateEx ? kLocateNestedAt : kRecoveryNestedAt;
    ElementDeviceData nested(std::vector<std::uint8_t>(bytes_.begin() + static_cast<std::ptrdiff_t>(at),
                                                       bytes_.begin() + static_cast<std::ptrdiff_t>(at + kBasicRecordSize)));
    ReadBasic(nested.bytes_, 0, nested.Type(), parameters);
  }
}

Common::Error ElementDeviceData::SetParameters(const nt_boot_parameters& parameters) {
  if (parameters.Empty()) return {};
  const std::uint64_t type = Type();
  if (!IsValid() || (type != kDevicePartitionNumber && type != kDeviceQualifiedPartition &&
                     type != kDeviceLocateEx && type != kDeviceRecovery))
    return TypeNotSupported(CORVANE_HERE, type);
  if (type == kDeviceLocateEx) {
    if (bytes_.size() < kLongLocateSize) return FormatNotSupported(CORVANE_HERE);
    return SetNested(kLocateNestedAt, parameters);
  }
  if (type == kDeviceRecovery) {
    if (bytes_.size() < kRecoverySize) return FormatNotSupported(CORVANE_HERE);
    return SetNested(kRecoveryNestedAt, parameters);
  }
  if (type == kDevicePartitionNumber) return SetPartitionParameters(parameters);
  return SetQualifiedPartitionParameters(parameters);
}

Common::Error ElementDeviceData::SetNested(std::size_t at, const nt_boot_parameters& parameters) {
  const auto first = bytes_.begin() + static_cast<std::ptrdiff_t>(at);
  ElementDeviceData nested(std::vector<std::uint8_t>(first, first + static_cast<std::ptrdiff_t>(kBasicRecordSize)));
  if (Common::Error e = nested.SetParameters(parameters); !e.IsEmpty()) return e;
  std::copy(nested.bytes_.begin(), nested.bytes_.end(), first);
  return {};
}

Common::Error ElementDeviceData::SetPartitionParameters(const nt_boot_parameters& p) {
  if (bytes_.size() < kBasicRecordSize) return FormatNotSupported(CORVANE_HERE);
  const std::uint32_t kind = Get32(bytes_, kDiskKindAt);
  const std::uint32_t style = Get32(bytes_, kStyleAt);
  if (kind == 0 && style == kStyleGpt) return LayoutMismatch(CORVANE_HERE);
  if (kind != 0 || style != kStyleMbr) return FormatNotSupported(CORVANE_HERE);
  // Refused before anything changes, so a failed call leaves the record.
  if (p.hasBiosDisk || p.hasStartSector || p.hasDiskGuid || p.hasPartitionGuid) return TypeMismatch(CORVANE_HERE);
  if (p.hasNtSignature) Put32(bytes_, kDiskIdAt, p.ntSignature);
  if (p.hasPartitionNumber) Put32(bytes_, kPartitionIdAt, static_cast<std::uint32_t>(p.partitionNumber));
  return {};
}

Common::Error ElementDeviceData::SetQualifiedPartitionParameters(const nt_boot_parameters& p) {
  if (bytes_.size() < kBasicRecordSize) return FormatNotSupported(CORVANE_HERE);
  const std::uint32_t kind = Get32(bytes_, kDiskKindAt);
  const std::uint32_t style = Get32(bytes_, kStyleAt);
  if (kind != 0 || (style != kStyleGpt && style != kStyleMbr)) return FormatNotSupported(CORVANE_HERE);
  if (style == kStyleGpt && (p.hasNtSignature || p.hasStartSector)) return LayoutMismatch(CORVANE_HERE);
  if (style == kStyleMbr && (p.hasDiskGuid || p.hasPartitionGuid)) return LayoutMismatch(CORVANE_HERE);
  if (p.hasBiosDisk || p.hasPartitionNumber) return TypeMismatch(CORVANE_HERE);
  if (style == kStyleGpt) {
    if (p.hasDiskGuid) PutGuid(bytes_, kDiskIdAt, p.diskGuid);
    if (p.hasPartitionGuid) PutGuid(bytes_, kPartitionIdAt, p.partitionGuid);
  } else {
    if (p.hasNtSignature) Put32(bytes_, kDiskIdAt, p.ntSignature);
    if (p.hasStartSector) Put64(bytes_, kPartitionIdAt, p.startSector * 512);
  }
  return {};
}

}  // namespace zarn::Bcd
