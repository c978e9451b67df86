#include "core/da_api/archive_records.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "core/codec/le.h"
#include "messages/core_da_api.h"

namespace {

using Codec::LoadLe32;
using Codec::LoadLe64;
using Codec::StoreLe32;
using Codec::StoreLe64;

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
  Codec::StoreUtf16Le(field, std::u16string_view(text).substr(0, n));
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
    const char16_t c = Codec::LoadLe16(field + 2 * i);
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

namespace {

// Offsets of the parameter record.
constexpr std::size_t kParSectorSize = 4;
constexpr std::size_t kParStart = 8;
constexpr std::size_t kParSectors = 16;
constexpr std::size_t kParTracked = 24;
constexpr std::size_t kParKind = 36;
constexpr std::size_t kParCandidates = 40;
constexpr std::size_t kParFlags = 44;
constexpr std::size_t kParFsSectors = 48;
constexpr std::size_t kParDeclared = 56;
constexpr std::size_t kParPerBlock = 64;
constexpr std::size_t kParBlocks = 72;
constexpr std::size_t kParFreeBlocks = 80;
constexpr std::size_t kParReserved = 88;
constexpr std::size_t kParFatFlags = 92;
constexpr std::size_t kParFatSectors = 96;
constexpr std::size_t kParFatCount = 100;
constexpr std::size_t kParRootSectors = 104;
constexpr std::size_t kParRootEntries = 108;
constexpr std::size_t kParClustersBySize = 112;  // 8 words
constexpr std::size_t kParActiveFat = 144;
constexpr std::size_t kParRecordSize = 148;
constexpr std::size_t kParMftRecords = 152;
constexpr std::size_t kParFeature = 160;
constexpr std::size_t kParShort = 164;
constexpr std::size_t kParLong = 168;
constexpr std::size_t kParInodes = 176;
constexpr std::size_t kParCounters = 184;  // 13 64-bit counters
constexpr std::size_t kParFsWord = 288;
constexpr std::size_t kParUsedEnd = 296;
constexpr std::size_t kParHfsJournal = 304;
constexpr std::size_t kParHfsWords = 312;  // 10 words
constexpr std::size_t kParLabel = 352;
constexpr std::size_t kParVolumeId = 864;
constexpr std::size_t kParInfoValid = 880;
constexpr std::size_t kParFileBytes = 888;
constexpr std::size_t kParBadBlocks = 896;
constexpr std::size_t kParFreeMft = 904;
constexpr std::size_t kParFileCount = 912;
constexpr std::size_t kParDirCount = 920;
constexpr std::size_t kParExtraLinks = 928;
constexpr std::size_t kParLogClusters = 936;
constexpr std::size_t kParBackupBoot = 944;
static_assert(kParClustersBySize + 8 * 4 <= kParActiveFat);
static_assert(kParCounters + 13 * 8 == kParFsWord);
static_assert(kParHfsWords + 10 * 4 == kParLabel);
static_assert(kParLabel + 2 * resizer::kLabelUnits == kParVolumeId);
static_assert(kParBackupBoot < kDaParametersBytes);
static_assert(sizeof(resizer::PartitionParametersData{}.counters) == 13 * 8);
static_assert(sizeof(resizer::PartitionParametersData{}.hfsWords) == 10 * 4);
static_assert(sizeof(resizer::PartitionParametersData{}.clustersNeededBySize) == 8 * 4);
static_assert(sizeof(resizer::PartitionParametersData{}.volumeId) == 16);

bool FitsBytes(std::uint64_t a, std::uint64_t b, std::uint32_t unit) {
  if (a > std::numeric_limits<std::uint64_t>::max() - b) return false;
  return unit == 0 || a + b <= std::numeric_limits<std::uint64_t>::max() / unit;
}

}  // namespace

void EncodeDaPartitionParameters(const resizer::PartitionParametersData& r,
                                 std::span<std::uint8_t, kDaParametersBytes> out) {
  std::uint8_t* p = out.data();
  std::memset(p, 0, out.size());
  StoreLe32(p + kParSectorSize, r.sectorSize);
  StoreLe64(p + kParStart, r.startSector);
  StoreLe64(p + kParSectors, r.partitionSectors);
  StoreLe64(p + kParTracked, r.trackedSector);
  StoreLe32(p + kParKind, r.kind);
  StoreLe32(p + kParCandidates, r.candidateKinds);
  StoreLe32(p + kParFlags, r.flags);
  StoreLe64(p + kParFsSectors, r.fsSectors);
  StoreLe64(p + kParDeclared, r.declaredSectors);
  StoreLe32(p + kParPerBlock, r.sectorsPerBlock);
  StoreLe64(p + kParBlocks, r.blockCount);
  StoreLe64(p + kParFreeBlocks, r.freeBlocks);
  StoreLe32(p + kParReserved, r.reservedSectors);
  StoreLe32(p + kParFatFlags, r.fatFlags);
  StoreLe32(p + kParFatSectors, r.fatSectors);
  p[kParFatCount] = r.fatCount;
  StoreLe32(p + kParRootSectors, r.rootDirSectors);
  StoreLe32(p + kParRootEntries, r.rootEntriesNeeded);
  for (std::size_t i = 0; i < 8; ++i) StoreLe32(p + kParClustersBySize + 4 * i, r.clustersNeededBySize[i]);
  p[kParActiveFat] = r.activeFat;
  StoreLe32(p + kParRecordSize, r.fileRecordSize);
  StoreLe64(p + kParMftRecords, r.mftRecordCount);
  StoreLe32(p + kParFeature, r.featureWord);
  Codec::StoreLe16(p + kParShort, r.shortWord);
  StoreLe32(p + kParLong, r.longWord);
  StoreLe64(p + kParInodes, r.inodeCount);
  for (std::size_t i = 0; i < 13; ++i) StoreLe64(p + kParCounters + 8 * i, r.counters[i]);
  StoreLe64(p + kParFsWord, r.fsWord);
  StoreLe64(p + kParUsedEnd, r.usedEndSectors);
  StoreLe64(p + kParHfsJournal, r.hfsJournalBlocks);
  for (std::size_t i = 0; i < 10; ++i) StoreLe32(p + kParHfsWords + 4 * i, r.hfsWords[i]);
  const std::u16string label(r.label, std::find(r.label, r.label + resizer::kLabelUnits, u'\0'));
  PutWide(p + kParLabel, resizer::kLabelUnits, label);
  std::memcpy(p + kParVolumeId, r.volumeId, sizeof r.volumeId);
  p[kParInfoValid] = r.informationValid;
  StoreLe64(p + kParFileBytes, r.fileBytes);
  StoreLe64(p + kParBadBlocks, r.badBlocks);
  StoreLe64(p + kParFreeMft, r.freeMftRecordCount);
  StoreLe64(p + kParFileCount, r.fileCount);
  StoreLe64(p + kParDirCount, r.directoryCount);
  StoreLe64(p + kParExtraLinks, r.extraLinkCount);
  StoreLe64(p + kParLogClusters, r.logFileClusters);
  p[kParBackupBoot] = r.backupBootInMiddle;
}

Common::Error DecodeDaPartitionParameters(std::span<const std::uint8_t> in, resizer::PartitionParametersData& r) {
  r = resizer::PartitionParametersData{};
  if (in.size() < kDaParametersBytes) return Damaged(CORVANE_HERE);
  const std::uint8_t* p = in.data();
  resizer::PartitionParametersData d;
  d.sectorSize = LoadLe32(p + kParSectorSize);
  d.startSector = LoadLe64(p + kParStart);
  d.partitionSectors = LoadLe64(p + kParSectors);
  d.kind = LoadLe32(p + kParKind);
  d.sectorsPerBlock = LoadLe32(p + kParPerBlock);
  d.blockCount = LoadLe64(p + kParBlocks);
  if (d.sectorSize == 0 || !std::has_single_bit(d.sectorSize) || d.kind >= resizer::kFSKindCount ||
      !FitsBytes(d.startSector, d.partitionSectors, d.sectorSize)) {
    return Damaged(CORVANE_HERE);
  }
  const std::uint64_t blockBytes = std::uint64_t{d.sectorsPerBlock} * d.sectorSize;
  if (blockBytes != 0 && d.blockCount > std::numeric_limits<std::uint64_t>::max() / blockBytes) {
    return Damaged(CORVANE_HERE);
  }
  std::u16string label;
  if (!GetWide(p + kParLabel, resizer::kLabelUnits, label)) return Damaged(CORVANE_HERE);
  std::copy(label.begin(), label.end(), d.label);
  d.trackedSector = LoadLe64(p + kParTracked);
  d.candidateKinds = LoadLe32(p + kParCandidates);
  d.flags = LoadLe32(p + kParFlags);
  d.fsSectors = LoadLe64(p + kParFsSectors);
  d.declaredSectors = LoadLe64(p + kParDeclared);
  d.freeBlocks = LoadLe64(p + kParFreeBlocks);
  d.reservedSectors = LoadLe32(p + kParReserved);
  d.fatFlags = LoadLe32(p + kParFatFlags);
  d.fatSectors = LoadLe32(p + kParFatSectors);
  d.fatCount = p[kParFatCount];
  d.rootDirSectors = LoadLe32(p + kParRootSectors);
  d.rootEntriesNeeded = LoadLe32(p + kParRootEntries);
  for (std::size_t i = 0; i < 8; ++i) d.clustersNeededBySize[i] = LoadLe32(p + kParClustersBySize + 4 * i);
  d.activeFat = p[kParActiveFat];
  d.fileRecordSize = LoadLe32(p + kParRecordSize);
  d.mftRecordCount = LoadLe64(p + kParMftRecords);
  d.featureWord = LoadLe32(p + kParFeature);
  d.shortWord = Codec::LoadLe16(p + kParShort);
  d.longWord = LoadLe32(p + kParLong);
  d.inodeCount = LoadLe64(p + kParInodes);
  for (std::size_t i = 0; i < 13; ++i) d.counters[i] = LoadLe64(p + kParCounters + 8 * i);
  d.fsWord = LoadLe64(p + kParFsWord);
  d.usedEndSectors = LoadLe64(p + kParUsedEnd);
  d.hfsJournalBlocks = LoadLe64(p + kParHfsJournal);
  for (std::size_t i = 0; i < 10; ++i) d.hfsWords[i] = LoadLe32(p + kParHfsWords + 4 * i);
  std::memcpy(d.volumeId, p + kParVolumeId, sizeof d.volumeId);
  d.informationValid = p[kParInfoValid];
  d.fileBytes = LoadLe64(p + kParFileBytes);
  d.badBlocks = LoadLe64(p + kParBadBlocks);
  d.freeMftRecordCount = LoadLe64(p + kParFreeMft);
  d.fileCount = LoadLe64(p + kParFileCount);
  d.directoryCount = LoadLe64(p + kParDirCount);
  d.extraLinkCount = LoadLe64(p + kParExtraLinks);
  d.logFileClusters = LoadLe64(p + kParLogClusters);
  d.backupBootInMiddle = p[kParBackupBoot];
  r = d;
  return {};
}
