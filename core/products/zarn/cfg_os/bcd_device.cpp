/*
 * Reads and edits the bytes of a boot device element in place, through views laid over the byte
 * vector. Reading clears the result first and then fills in only the identifiers that the record's
 * type and partition style carry. Writing checks the type, then hands over to the setter for that
 * type; a locate-ex or recovery record goes through a copy of its nested basic record, which runs
 * through the same checks again. Among the functions here only SetType changes the length of the
 * bytes.
 */
#include "core/products/zarn/cfg_os/bcd_device.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <span>

#include "core/common/format_message.h"
#include "core/common/message_catalog.h"
#include "messages/core_products_zarn.h"

namespace zarn::Bcd {

namespace {

using Codec::Bcd::ConstDeviceRecordView;
using Codec::Bcd::DeviceRecordView;
using Codec::Bcd::kLocateNestedAt;
using Codec::Bcd::kLongLocateSize;
using Codec::Bcd::kRecoveryNestedAt;
using Codec::Bcd::kRecoverySize;
// Both the length of a record made by SetType and the length of the slice SetNested cuts out.
constexpr std::size_t kBasicRecordSize = DeviceRecordView::kSize;

// The basic record at `at` of the bytes; nothing when they end before it does.
std::optional<ConstDeviceRecordView> BasicAt(const std::vector<std::uint8_t>& b, std::size_t at) {
  return Codec::ViewAt<ConstDeviceRecordView>(std::span<const std::uint8_t>(b), at);
}
// Writes through this view change the vector itself, so the view must not be used after the vector
// is assigned or resized.
std::optional<DeviceRecordView> BasicAt(std::vector<std::uint8_t>& b, std::size_t at) {
  return Codec::ViewAt<DeviceRecordView>(std::span<std::uint8_t>(b), at);
}
void PutGuid(std::span<std::uint8_t, 16> out, const Common::Guid& guid) {
  const auto bytes = guid.ToBytes();
  std::copy(bytes.begin(), bytes.end(), out.begin());
}

// The text carries the refused type in hex: type 5 gives "0x5". The longest result is 2 + 16
// digits and the closing zero, 19 characters, which fits the buffer.
Common::Error TypeNotSupported(const Common::ErrorLocation& where, std::uint64_t type) {
  Fdisk::FormatMessage text(Common::LocalizeText(Msg::ZarnBcdDeviceTypeUnsupported));
  char number[24];
  std::snprintf(number, sizeof number, "0x%llx", static_cast<unsigned long long>(type));
  text.AddArgument(number);
  return Common::Error(where, Msg::Id::ZarnBcdDeviceTypeUnsupported, text.Text().c_str());
}
// For a record whose size, disk kind or style the setters do not handle, whatever fields the
// caller gave.
Common::Error FormatNotSupported(const Common::ErrorLocation& where) {
  return Common::Error(where, Msg::Id::ZarnBcdDeviceFormat, Msg::ZarnBcdDeviceFormat);
}
// For a field that has no place in this type of record, such as a partition number for a qualified
// partition.
Common::Error TypeMismatch(const Common::ErrorLocation& where) {
  return Common::Error(where, Msg::Id::ZarnBcdDeviceTypeMismatch, Msg::ZarnBcdDeviceTypeMismatch);
}
// For GPT identifiers meant for an MBR record, or the other way round.
Common::Error LayoutMismatch(const Common::ErrorLocation& where) {
  return Common::Error(where, Msg::Id::ZarnBcdDeviceLayoutMismatch, Msg::ZarnBcdDeviceLayoutMismatch);
}

// Fills the parameters from a basic record of the given type.
void ReadBasic(ConstDeviceRecordView r, std::uint64_t type, nt_boot_parameters& p) {
  // Another disk kind leaves the parameters empty, which tells the caller that nothing was
  // recognised.
  if (r.DiskKind() != 0) return;
  const std::uint32_t style = r.Style();
  if (type == kDevicePartitionNumber) {
    if (style != kStyleMbr) return;
    p.hasNtSignature = true;
    p.ntSignature = r.DiskSignature();
    p.hasPartitionNumber = true;
    p.partitionNumber = static_cast<std::int32_t>(r.PartitionNumber());
  } else if (type == kDeviceQualifiedPartition) {
    if (style == kStyleGpt) {
      p.hasDiskGuid = true;
      p.diskGuid = Common::Guid::FromBytes(r.DiskGuid().data());
      p.hasPartitionGuid = true;
      p.partitionGuid = Common::Guid::FromBytes(r.PartitionGuid().data());
    } else if (style == kStyleMbr) {
      p.hasNtSignature = true;
      p.ntSignature = r.DiskSignature();
      p.hasStartSector = true;
      // The record holds a byte offset and the parameters hold a sector: 1048576 / 512 = 2048.
      // SetQualifiedPartitionParameters does the reverse.
      p.startSector = r.PartitionOffset() / 512;
    }
  }
}

}  // namespace

bool ElementDeviceData::IsValid() const { return Codec::Bcd::IsWellFormed(bytes_); }

std::uint64_t ElementDeviceData::Type() const { return Codec::Bcd::DeviceType(bytes_); }

Common::Error ElementDeviceData::SetType(std::uint64_t type, std::uint32_t diskKind, std::uint32_t style) {
  if (type != kDevicePartitionNumber && type != kDeviceQualifiedPartition)
    return Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::ZarnBcdDeviceTypeUnsupported);
  // Wipes all old bytes and also sets the size, so a longer locate-ex or recovery record shrinks
  // to a basic one.
  bytes_.assign(kBasicRecordSize, 0);
  // The view is sure to exist, as the vector was just given exactly its size.
  const DeviceRecordView record = *BasicAt(bytes_, 0);
  record.Head().SetType(type);
  // The length field does not count the first 16 bytes of the record.
  record.Head().SetLengthLess16(kBasicRecordSize - 16);
  record.SetDiskKind(diskKind);
  record.SetStyle(style);
  return {};
}

void ElementDeviceData::GetKinds(nt_boot_device_kinds& kinds) const {
  kinds = {};
  if (!IsValid()) return;
  const std::uint64_t type = Type();
  if (type == kDeviceBoot) kinds.bootDevice = true;
  // Only the long form has a nested record, so a short locate is reported here but yields no
  // parameters below.
  if (type == kDeviceLocateEx) (bytes_.size() >= kLongLocateSize ? kinds.longLocate : kinds.shortLocate) = true;
  if (type == kDeviceRecovery) kinds.recovery = true;
}

void ElementDeviceData::GetParameters(nt_boot_parameters& parameters) const {
  parameters = {};
  if (!IsValid()) return;
  const std::uint64_t type = Type();
  if (type == kDevicePartitionNumber || type == kDeviceQualifiedPartition) {
    if (const auto record = BasicAt(bytes_, 0)) ReadBasic(*record, type, parameters);
  } else if ((type == kDeviceLocateEx && bytes_.size() >= kLongLocateSize) ||
             (type == kDeviceRecovery && bytes_.size() >= kRecoverySize)) {
    const std::size_t at = type == kDeviceLocateEx ? kLocateNestedAt : kRecoveryNestedAt;
    // The nested record's own type decides what is read. If that is neither of the two partition
    // types, the parameters stay empty.
    if (const auto nested = BasicAt(bytes_, at)) ReadBasic(*nested, nested->Head().Type(), parameters);
  }
}

Common::Error ElementDeviceData::SetParameters(const nt_boot_parameters& parameters) {
  // Nothing to write is a success even for an invalid record, because this comes before the type
  // check.
  if (parameters.Empty()) return {};
  const std::uint64_t type = Type();
  if (!IsValid() || (type != kDevicePartitionNumber && type != kDeviceQualifiedPartition &&
                     type != kDeviceLocateEx && type != kDeviceRecovery))
    return TypeNotSupported(CORVANE_HERE, type);
  if (type == kDeviceLocateEx) {
    // SetNested cuts its slice without a bounds check, so the size has to be checked before the
    // call.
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

// Works on a copy of the nested record and puts it back only on success, so a refused field leaves
// the outer record unchanged.
Common::Error ElementDeviceData::SetNested(std::size_t at, const nt_boot_parameters& parameters) {
  const auto first = bytes_.begin() + static_cast<std::ptrdiff_t>(at);
  ElementDeviceData nested(std::vector<std::uint8_t>(first, first + static_cast<std::ptrdiff_t>(kBasicRecordSize)));
  if (Common::Error e = nested.SetParameters(parameters); !e.IsEmpty()) return e;
  // The setters never resize the record, so this overwrites exactly the bytes that were copied
  // out.
  std::copy(nested.bytes_.begin(), nested.bytes_.end(), first);
  return {};
}

Common::Error ElementDeviceData::SetPartitionParameters(const nt_boot_parameters& p) {
  const auto record = BasicAt(bytes_, 0);
  if (!record) return FormatNotSupported(CORVANE_HERE);
  const std::uint32_t kind = record->DiskKind();
  const std::uint32_t style = record->Style();
  // A GPT record of disk kind 0 is told apart from the unknown forms on the next line, so that the
  // caller gets the more exact error.
  if (kind == 0 && style == kStyleGpt) return LayoutMismatch(CORVANE_HERE);
  if (kind != 0 || style != kStyleMbr) return FormatNotSupported(CORVANE_HERE);
  // Refused before anything changes, so a failed call leaves the record.
  if (p.hasBiosDisk || p.hasStartSector || p.hasDiskGuid || p.hasPartitionGuid) return TypeMismatch(CORVANE_HERE);
  // Absent fields keep their old value: with only a partition number given, the stored signature
  // stays.
  if (p.hasNtSignature) record->SetDiskSignature(p.ntSignature);
  if (p.hasPartitionNumber) record->SetPartitionNumber(static_cast<std::uint32_t>(p.partitionNumber));
  return {};
}

Common::Error ElementDeviceData::SetQualifiedPartitionParameters(const nt_boot_parameters& p) {
  const auto record = BasicAt(bytes_, 0);
  if (!record) return FormatNotSupported(CORVANE_HERE);
  const std::uint32_t kind = record->DiskKind();
  const std::uint32_t style = record->Style();
  if (kind != 0 || (style != kStyleGpt && style != kStyleMbr)) return FormatNotSupported(CORVANE_HERE);
  // All three checks come before the first write, as a record changed halfway could name the disk
  // of one system and the partition of another.
  if (style == kStyleGpt && (p.hasNtSignature || p.hasStartSector)) return LayoutMismatch(CORVANE_HERE);
  if (style == kStyleMbr && (p.hasDiskGuid || p.hasPartitionGuid)) return LayoutMismatch(CORVANE_HERE);
  if (p.hasBiosDisk || p.hasPartitionNumber) return TypeMismatch(CORVANE_HERE);
  if (style == kStyleGpt) {
    if (p.hasDiskGuid) PutGuid(record->DiskGuid(), p.diskGuid);
    if (p.hasPartitionGuid) PutGuid(record->PartitionGuid(), p.partitionGuid);
  } else {
    if (p.hasNtSignature) record->SetDiskSignature(p.ntSignature);
    // Sector 2048 is stored as byte offset 1048576.
    if (p.hasStartSector) record->SetPartitionOffset(p.startSector * 512);
  }
  return {};
}

}  // namespace zarn::Bcd
