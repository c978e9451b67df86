#include "core/da_api/archive_records.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "core/codec/le.h"
#include "messages/core_da_api.h"

namespace {

using Fdisk::Codec::LoadLe32;
using Fdisk::Codec::LoadLe64;
using Fdisk::Codec::StoreLe32;
using Fdisk::Codec::StoreLe64;

// Offsets of the disk record.
constexpr std::size_t kDiskDrive = 0;
constexpr std::size_t kDiskSectors = 8;
constexpr std::size_t kDiskGeometry = 16;  // sectors per track, highest head, cylinders at +8
constexpr std::size_t kDiskSectorSize = 32;
constexpr std::size_t kDiskBiosPresent = 36;
constexpr std::size_t kDiskBios = 37;
constexpr std::size_t kDiskBus = 40;
constexpr std::size_t kDiskAddress = 44;
constexpr std::size_t kDiskModel = 56;
constexpr std::size_t kDiskOs = 120;
constexpr std::size_t kDiskFirstName = 124;
constexpr std::size_t kDiskSignature = 636;
constexpr std::size_t kDiskGptGuid = 640;
constexpr std::size_t kDiskTableBytes = 656;
constexpr std::size_t kDiskNoTable = 664;
constexpr std::size_t kDiskFirmware = 668;
constexpr std::size_t kDiskPlainMissing = 672;
constexpr std::size_t kDiskNamePresent = 673;
constexpr std::size_t kDiskName = 674;
constexpr std::size_t kDiskSecondGuid = 1186;
static_assert(kDiskFirstName + 2 * kDaDeviceNameUnits == kDiskSignature);
static_assert(kDiskName + 2 * kDaDeviceNameUnits == kDiskSecondGuid);
static_assert(kDiskSecondGuid + 16 <= kDaDiskRecordBytes);

// Offsets of the volume-group record.
constexpr std::size_t kGroupOs = 0;
constexpr std::size_t kGroupCount = 4;
constexpr std::size_t kGroupKind = 12;
constexpr std::size_t kGroupGuid = 16;
constexpr std::size_t kGroupId = 16;
constexpr std::size_t kGroupWideName = 32;
constexpr std::size_t kGroupNarrowName = 49;
static_assert(kGroupWideName + 2 * kDaGroupWideNameUnits <= kDaGroupRecordBytes);
static_assert(kGroupNarrowName + kDaGroupNarrowNameUnits <= kDaGroupRecordBytes);

// Offsets of the partition descriptor.
constexpr std::size_t kDescWhole = 0;
constexpr std::size_t kDescPrimary = 3;
constexpr std::size_t kDescActive = 4;
constexpr std::size_t kDescHidden = 8;
constexpr std::size_t kDescType = 12;
constexpr std::size_t kDescLetters = 13;
constexpr std::size_t kDescNumbers = 24;
constexpr std::size_t kDescGuid = 36;
constexpr std::size_t kDescAltName = 52;
constexpr std::size_t kDescStyle = 564;
constexpr std::size_t kDescArea = 568;  // the style's own fields
constexpr std::size_t kDescGroupName = kDescArea;
constexpr std::size_t kDescVolumeName = kDescArea + 33;
constexpr std::size_t kDescGptType = kDescArea + 74;
constexpr std::size_t kDescGptAttributes = kDescArea + 90;
constexpr std::size_t kDescLayoutCode = 864;
constexpr std::size_t kDescMemberCount = 868;
constexpr std::size_t kDescAltNameUnits = 256;
constexpr std::size_t kDescGroupNameUnits = 33;
constexpr std::size_t kDescVolumeNameUnits = 256;
static_assert(kDescAltName + 2 * kDescAltNameUnits == kDescStyle);
static_assert(kDescVolumeName + kDescVolumeNameUnits <= kDescLayoutCode);
static_assert(kDescGptAttributes + 8 <= kDescLayoutCode);
static_assert(kDescMemberCount + 12 == kDaDescriptorBytes);  // table address, then the path list's
static_assert(sizeof(PartitionDescriptor{}.altName) / sizeof(char16_t) == kDescAltNameUnits);
static_assert(sizeof(PartitionDescriptor{}.area.named.groupName) == kDescGroupNameUnits);
static_assert(sizeof(PartitionDescriptor{}.area.named.volumeName) == kDescVolumeNameUnits);

Common::Error Damaged(const Common::ErrorLocation& where) {
  return Common::Error(where, Msg::Id::DaBadHostRecord, Msg::DaBadHostRecord);
}

void PutNarrow(std::uint8_t* field, std::size_t units, const std::string& text) {
  const std::size_t n = std::min(text.size(), units - 1);
  std::memcpy(field, text.data(), n);
}

void PutWide(std::uint8_t* field, std::size_t units, const std::u16string& text) {
  const std::size_t n = std::min(text.size(), units - 1);
  for (std::size_t i = 0; i < n; ++i) Fdisk::Codec::StoreLe16(field + 2 * i, text[i]);
}

// A text that must end inside its field.
bool GetNarrow(const std::uint8_t* field, std::size_t units, std::string& out) {
  const auto* end = std::find(field, field + units, std::uint8_t{0});
  if (end == field + units) return false;
  out.assign(reinterpret_cast<const char*>(field), static_cast<std::size_t>(end - field));
  return true;
}

bool GetWide(const std::uint8_t* field, std::size_t units, std::u16string& out) {
  out.clear();
  for (std::size_t i = 0; i < units; ++i) {
    const char16_t c = Fdisk::Codec::LoadLe16(field + 2 * i);
    if (c == 0) return true;
    out.push_back(c);
  }
  out.clear();
  return false;
}

void PutGuid(std::uint8_t* field, const GuidBytes& guid) { std::memcpy(field, guid.data(), guid.size()); }
void GetGuid(const std::uint8_t* field, GuidBytes& guid) { std::memcpy(guid.data(), field, guid.size()); }

}  // namespace

void EncodeDaDiskRecord(const DaDiskRecord& r, std::span<std::uint8_t, kDaDiskRecordBytes> out) {
  std::uint8_t* p = out.data();
  std::memset(p, 0, out.size());
  StoreLe32(p + kDiskDrive, r.driveNumber);
  StoreLe64(p + kDiskSectors, r.sectors);
  p[kDiskGeometry] = r.sectorsPerTrack;
  p[kDiskGeometry + 1] = r.highestHead;
  StoreLe64(p + kDiskGeometry + 8, r.cylinders);
  StoreLe32(p + kDiskSectorSize, r.sectorSize);
  p[kDiskBiosPresent] = r.biosNumberPresent ? 1 : 0;
  p[kDiskBios] = r.biosNumber;
  StoreLe32(p + kDiskBus, r.busType);
  for (std::size_t i = 0; i < r.address.size(); ++i) StoreLe32(p + kDiskAddress + 4 * i, r.address[i]);
  PutNarrow(p + kDiskModel, kDaModelTextUnits, r.model);
  StoreLe32(p + kDiskOs, r.computerOs);
  PutWide(p + kDiskFirstName, kDaDeviceNameUnits, r.firstDeviceName);
  StoreLe32(p + kDiskSignature, r.ntSignature);
  PutGuid(p + kDiskGptGuid, r.gptDiskGuid);
  StoreLe64(p + kDiskTableBytes, r.tableBytes);
  p[kDiskNoTable] = r.noTable ? 1 : 0;
  StoreLe32(p + kDiskFirmware, r.firmwareType);
  p[kDiskPlainMissing] = r.plainSectorsMissing ? 1 : 0;
  p[kDiskNamePresent] = r.deviceNamePresent ? 1 : 0;
  PutWide(p + kDiskName, kDaDeviceNameUnits, r.deviceName);
  PutGuid(p + kDiskSecondGuid, r.secondGuid);
}

Common::Error DecodeDaDiskRecord(std::span<const std::uint8_t> in, DaDiskRecord& r) {
  r = DaDiskRecord{};
  if (in.size() < kDaDiskRecordBytes) return Damaged(CORVANE_HERE);
  const std::uint8_t* p = in.data();
  r.driveNumber = LoadLe32(p + kDiskDrive);
  r.sectors = LoadLe64(p + kDiskSectors);
  r.sectorsPerTrack = p[kDiskGeometry];
  r.highestHead = p[kDiskGeometry + 1];
  r.cylinders = LoadLe64(p + kDiskGeometry + 8);
  r.sectorSize = LoadLe32(p + kDiskSectorSize);
  if (r.sectorSize == 0 || !std::has_single_bit(r.sectorSize)) return Damaged(CORVANE_HERE);
  if (r.sectors > std::numeric_limits<std::uint64_t>::max() / r.sectorSize) return Damaged(CORVANE_HERE);
  r.biosNumberPresent = p[kDiskBiosPresent] != 0;
  r.biosNumber = p[kDiskBios];
  r.busType = LoadLe32(p + kDiskBus);
  for (std::size_t i = 0; i < r.address.size(); ++i) r.address[i] = LoadLe32(p + kDiskAddress + 4 * i);
  if (!GetNarrow(p + kDiskModel, kDaModelTextUnits, r.model)) return Damaged(CORVANE_HERE);
  r.computerOs = LoadLe32(p + kDiskOs);
  if (!GetWide(p + kDiskFirstName, kDaDeviceNameUnits, r.firstDeviceName)) return Damaged(CORVANE_HERE);
  r.ntSignature = LoadLe32(p + kDiskSignature);
  GetGuid(p + kDiskGptGuid, r.gptDiskGuid);
  r.tableBytes = LoadLe64(p + kDiskTableBytes);
  r.noTable = p[kDiskNoTable] != 0;
  r.firmwareType = LoadLe32(p + kDiskFirmware);
  r.plainSectorsMissing = p[kDiskPlainMissing] != 0;
  r.deviceNamePresent = p[kDiskNamePresent] != 0;
  if (!GetWide(p + kDiskName, kDaDeviceNameUnits, r.deviceName)) return Damaged(CORVANE_HERE);
  GetGuid(p + kDiskSecondGuid, r.secondGuid);
  return {};
}

void EncodeDaGroupRecord(const DaGroupRecord& r, std::span<std::uint8_t, kDaGroupRecordBytes> out) {
  std::uint8_t* p = out.data();
  std::memset(p, 0, out.size());
  StoreLe32(p + kGroupOs, r.computerOs);
  StoreLe32(p + kGroupCount, static_cast<std::uint32_t>(r.driveNumbers.size()));
  StoreLe32(p + kGroupKind, r.tableKind);
  if (r.tableKind == kDaGroupKindGuid) {
    PutGuid(p + kGroupGuid, r.groupGuid);
    PutWide(p + kGroupWideName, kDaGroupWideNameUnits, r.wideName);
    return;
  }
  PutNarrow(p + kGroupId, kDaGroupIdUnits, r.groupId);
  PutNarrow(p + kGroupNarrowName, kDaGroupNarrowNameUnits, r.narrowName);
}

Common::Error DecodeDaGroupRecord(std::span<const std::uint8_t> in, DaGroupRecord& r) {
  r = DaGroupRecord{};
  if (in.size() < kDaGroupRecordBytes) return Damaged(CORVANE_HERE);
  const std::uint8_t* p = in.data();
  r.computerOs = LoadLe32(p + kGroupOs);
  r.tableKind = LoadLe32(p + kGroupKind);
  if (r.tableKind == kDaGroupKindGuid) {
    GetGuid(p + kGroupGuid, r.groupGuid);
    if (!GetWide(p + kGroupWideName, kDaGroupWideNameUnits, r.wideName)) return Damaged(CORVANE_HERE);
    return {};
  }
  if (!GetNarrow(p + kGroupId, kDaGroupIdUnits, r.groupId)) return Damaged(CORVANE_HERE);
  if (!GetNarrow(p + kGroupNarrowName, kDaGroupNarrowNameUnits, r.narrowName)) return Damaged(CORVANE_HERE);
  return {};
}

void EncodeDaPartitionDescriptor(const PartitionDescriptor& d, std::span<std::uint8_t, kDaDescriptorBytes> out) {
  std::uint8_t* p = out.data();
  std::memset(p, 0, out.size());
  p[kDescWhole] = d.styleFlag;
  p[kDescPrimary] = d.primary;
  p[kDescActive] = d.active;
  StoreLe32(p + kDescHidden, d.hiddenState);
  p[kDescType] = d.partitionType;
  std::memcpy(p + kDescLetters, d.letters, sizeof d.letters);
  for (std::size_t i = 0; i < 3; ++i) StoreLe32(p + kDescNumbers + 4 * i, d.numbers[i]);
  PutGuid(p + kDescGuid, d.partitionGuid);
  const std::u16string altName(d.altName, std::find(d.altName, d.altName + kDescAltNameUnits, u'\0'));
  PutWide(p + kDescAltName, kDescAltNameUnits, altName);
  StoreLe32(p + kDescStyle, d.styleWord);
  switch (d.styleWord) {
    case kStyleLvm:
      PutNarrow(p + kDescGroupName, kDescGroupNameUnits,
                std::string(d.area.named.groupName, strnlen(d.area.named.groupName, kDescGroupNameUnits)));
      PutNarrow(p + kDescVolumeName, kDescVolumeNameUnits,
                std::string(d.area.named.volumeName, strnlen(d.area.named.volumeName, kDescVolumeNameUnits)));
      break;
    case kStyleGuidVolume:
      PutGuid(p + kDescArea, d.area.storedVolumeGuid);
      break;
    case kStyleGpt:
      PutGuid(p + kDescGptType, d.area.gpt.typeGuid);
      StoreLe64(p + kDescGptAttributes, d.area.gpt.attributes);
      break;
    default:
      if ((d.styleWord & kStylesWithMembers) != 0) StoreLe32(p + kDescArea, d.area.dynamic.layoutCode);
      break;
  }
  StoreLe32(p + kDescLayoutCode, d.memberTable.layoutCode);
}

Common::Error DecodeDaPartitionDescriptor(std::span<const std::uint8_t> in, PartitionDescriptor& d) {
  d = MakeEmptyDescriptor();
  if (in.size() < kDaDescriptorBytes) return Damaged(CORVANE_HERE);
  const std::uint8_t* p = in.data();
  d.styleFlag = p[kDescWhole];
  d.primary = p[kDescPrimary];
  d.active = p[kDescActive];
  d.hiddenState = LoadLe32(p + kDescHidden);
  d.partitionType = p[kDescType];
  std::memcpy(d.letters, p + kDescLetters, sizeof d.letters);
  for (std::size_t i = 0; i < 3; ++i) d.numbers[i] = LoadLe32(p + kDescNumbers + 4 * i);
  GetGuid(p + kDescGuid, d.partitionGuid);
  std::u16string altName;
  if (!GetWide(p + kDescAltName, kDescAltNameUnits, altName)) return Damaged(CORVANE_HERE);
  std::copy(altName.begin(), altName.end(), d.altName);
  d.styleWord = LoadLe32(p + kDescStyle);
  switch (d.styleWord) {
    case kStyleLvm: {
      std::string group, volume;
      if (!GetNarrow(p + kDescGroupName, kDescGroupNameUnits, group) ||
          !GetNarrow(p + kDescVolumeName, kDescVolumeNameUnits, volume)) {
        d = MakeEmptyDescriptor();
        return Damaged(CORVANE_HERE);
      }
      std::memcpy(d.area.named.groupName, group.data(), group.size());
      std::memcpy(d.area.named.volumeName, volume.data(), volume.size());
      break;
    }
    case kStyleGuidVolume:
      GetGuid(p + kDescArea, d.area.storedVolumeGuid);
      break;
    case kStyleGpt:
      GetGuid(p + kDescGptType, d.area.gpt.typeGuid);
      d.area.gpt.attributes = LoadLe64(p + kDescGptAttributes);
      break;
    default:
      if ((d.styleWord & kStylesWithMembers) != 0) d.area.dynamic.layoutCode = LoadLe32(p + kDescArea);
      break;
  }
  // The member table itself does not travel in the bytes.
  d.memberTable.layoutCode = LoadLe32(p + kDescLayoutCode);
  return {};
}
