/*
 * Converts disks, volume groups, partition descriptors and file-system parameters between structs
 * and byte blocks of fixed size. Each kind has an encoder and a decoder over the same layout: the
 * encoder zeroes the block and then sets the fields, the decoder resets its result and reports a
 * damaged record when the bytes are too few or a check fails. Shared helpers cut texts on the way
 * out and insist on their terminating zero on the way in. Nothing is kept between calls, and a
 * decoded result counts only when the returned error is empty.
 */
#include "core/da_api/archive_records.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <optional>

#include "core/codec/host_records.h"
#include "messages/core_da_api.h"

namespace {

namespace layout = Codec::HostRecord;

// The sizes and text lengths exist twice, in the public header and in the layout; a change on one
// side alone stops the build here.
static_assert(kDaDiskRecordBytes == layout::DiskView::kSize);
static_assert(kDaGroupRecordBytes == layout::GroupView::kSize);
static_assert(kDaDescriptorBytes == layout::DescriptorView::kSize);
static_assert(kDaParametersBytes == layout::ParametersView::kSize);
static_assert(kDaModelTextUnits == layout::kModelUnits);
static_assert(kDaDeviceNameUnits == layout::kDeviceNameUnits);
static_assert(kDaGroupIdUnits == layout::kGroupIdUnits);
static_assert(kDaGroupWideNameUnits == layout::kGroupWideNameUnits);
static_assert(kDaGroupNarrowNameUnits == layout::kGroupNarrowNameUnits);
// The code below takes a loop bound or copy length from one side and indexes the other, so equal
// sizes are what keeps it in bounds. The three 32-bit words of address take 12 bytes, so the count
// must be 12 / 4 = 3.
static_assert(sizeof(DaDiskRecord{}.address) == 4 * layout::DiskView::kAddressCount);
static_assert(sizeof(PartitionDescriptor{}.letters) == layout::DescriptorView::kLettersSize);
static_assert(sizeof(PartitionDescriptor{}.numbers) == 4 * layout::DescriptorView::kNumberCount);
static_assert(sizeof(PartitionDescriptor{}.altName) / sizeof(char16_t) == layout::kAltNameUnits);
static_assert(sizeof(PartitionDescriptor{}.area.named.groupName) == layout::kLvmGroupNameUnits);
static_assert(sizeof(PartitionDescriptor{}.area.named.volumeName) == layout::kLvmVolumeNameUnits);
static_assert(resizer::kLabelUnits == layout::kLabelUnits);
static_assert(sizeof(resizer::PartitionParametersData{}.counters) == 8 * layout::ParametersView::kCounterCount);
static_assert(sizeof(resizer::PartitionParametersData{}.hfsWords) == 4 * layout::ParametersView::kHfsWordCount);
static_assert(sizeof(resizer::PartitionParametersData{}.clustersNeededBySize) ==
              4 * layout::ParametersView::kClustersNeededBySizeCount);
static_assert(sizeof(resizer::PartitionParametersData{}.volumeId) == layout::ParametersView::kVolumeIdSize);

Common::Error Damaged(const Common::ErrorLocation& where) {
  return Common::Error(where, Msg::Id::DaBadHostRecord, Msg::DaBadHostRecord);
}

// Texts go into fixed fields (one byte or one UTF-16 unit each), cut to
// leave room for the zero that ends them; the fields were zeroed.
void PutNarrow(std::span<std::uint8_t> field, const std::string& text) {
  // One byte is held back for the zero: a 70-byte model in a 64-byte field keeps its first 63
  // bytes. The field must not be empty, or size() - 1 would wrap around.
  const std::size_t n = std::min(text.size(), field.size() - 1);
  std::memcpy(field.data(), text.data(), n);
}

void PutWide(std::span<std::uint8_t> field, const std::u16string& text) {
  // The field's size is in bytes, the limit in units: 512 bytes are 256 units, of which 255 may
  // carry text.
  const std::size_t n = std::min(text.size(), field.size() / 2 - 1);
  Codec::StoreUtf16Le(field.data(), std::u16string_view(text).substr(0, n));
}

// A text that must end inside its field.
bool GetNarrow(std::span<const std::uint8_t> field, std::string& out) {
  // The search stops at the field's end, so a text without a zero is refused instead of running on
  // into the next field. Bytes behind the first zero are ignored, and out stays as it was on
  // failure.
  const auto end = std::find(field.begin(), field.end(), std::uint8_t{0});
  if (end == field.end()) return false;
  out.assign(reinterpret_cast<const char*>(field.data()), static_cast<std::size_t>(end - field.begin()));
  return true;
}

bool GetWide(std::span<const std::uint8_t> field, std::u16string& out) {
  // The zero has to be looked for in decoded units, not in bytes: a single zero byte is common
  // inside UTF-16 text, 'A' being stored as 41 00.
  out = Codec::LoadUtf16Le(field.data(), field.size() / 2);
  const std::size_t end = out.find(u'\0');
  if (end == std::u16string::npos) {
    out.clear();
    return false;
  }
  out.resize(end);
  return true;
}

// GUIDs travel as 16 bytes in the order GuidBytes holds them, without swapping; GetGuid must
// mirror this.
void PutGuid(std::span<std::uint8_t, 16> field, const GuidBytes& guid) {
  static_assert(std::tuple_size_v<GuidBytes> == 16);
  std::memcpy(field.data(), guid.data(), guid.size());
}
void GetGuid(std::span<const std::uint8_t, 16> field, GuidBytes& guid) {
  std::memcpy(guid.data(), field.data(), guid.size());
}

}  // namespace

void EncodeDaDiskRecord(const DaDiskRecord& r, std::span<std::uint8_t, kDaDiskRecordBytes> out) {
  // Has to come first: the text helpers write no terminator, and bytes that no setter covers would
  // otherwise carry old memory contents to the reader.
  std::memset(out.data(), 0, out.size());
  const layout::DiskView v(out);
  v.SetDriveNumber(r.driveNumber);
  v.SetSectors(r.sectors);
  v.SetSectorsPerTrack(r.sectorsPerTrack);
  v.SetHighestHead(r.highestHead);
  v.SetCylinders(r.cylinders);
  v.SetSectorSize(r.sectorSize);
  v.SetBiosNumberPresent(r.biosNumberPresent ? 1 : 0);
  v.SetBiosNumber(r.biosNumber);
  v.SetBusType(r.busType);
  for (std::size_t i = 0; i < r.address.size(); ++i) v.SetAddress(i, r.address[i]);
  PutNarrow(v.Model(), r.model);
  v.SetComputerOs(r.computerOs);
  PutWide(v.FirstDeviceName(), r.firstDeviceName);
  v.SetNtSignature(r.ntSignature);
  PutGuid(v.GptDiskGuid(), r.gptDiskGuid);
  v.SetTableBytes(r.tableBytes);
  v.SetNoTable(r.noTable ? 1 : 0);
  v.SetFirmwareType(r.firmwareType);
  v.SetPlainSectorsMissing(r.plainSectorsMissing ? 1 : 0);
  v.SetDeviceNamePresent(r.deviceNamePresent ? 1 : 0);
  PutWide(v.DeviceName(), r.deviceName);
  PutGuid(v.SecondGuid(), r.secondGuid);
}

Common::Error DecodeDaDiskRecord(std::span<const std::uint8_t> in, DaDiskRecord& r) {
  // Reset before the first check, so a short buffer leaves a default record and not the caller's
  // old values. A later failure leaves the fields read up to that point, so the error must be
  // looked at before r is used.
  r = DaDiskRecord{};
  const std::optional<layout::ConstDiskView> view = Codec::ViewAt<layout::ConstDiskView>(in);
  if (!view) return Damaged(CORVANE_HERE);
  const layout::ConstDiskView& v = *view;
  r.driveNumber = v.DriveNumber();
  r.sectors = v.Sectors();
  r.sectorsPerTrack = v.SectorsPerTrack();
  r.highestHead = v.HighestHead();
  r.cylinders = v.Cylinders();
  r.sectorSize = v.SectorSize();
  if (r.sectorSize == 0 || !std::has_single_bit(r.sectorSize)) return Damaged(CORVANE_HERE);
  // Dividing the maximum avoids a product that could wrap. With 512-byte sectors the limit is 2^55
  // - 1; a count of 2^55 would be 2^64 bytes and is refused. The test for a zero sector size must
  // stay ahead of this division.
  if (r.sectors > std::numeric_limits<std::uint64_t>::max() / r.sectorSize) return Damaged(CORVANE_HERE);
  r.biosNumberPresent = v.BiosNumberPresent() != 0;
  r.biosNumber = v.BiosNumber();
  r.busType = v.BusType();
  for (std::size_t i = 0; i < r.address.size(); ++i) r.address[i] = v.Address(i);
  if (!GetNarrow(v.Model(), r.model)) return Damaged(CORVANE_HERE);
  r.computerOs = v.ComputerOs();
  if (!GetWide(v.FirstDeviceName(), r.firstDeviceName)) return Damaged(CORVANE_HERE);
  r.ntSignature = v.NtSignature();
  GetGuid(v.GptDiskGuid(), r.gptDiskGuid);
  r.tableBytes = v.TableBytes();
  r.noTable = v.NoTable() != 0;
  r.firmwareType = v.FirmwareType();
  r.plainSectorsMissing = v.PlainSectorsMissing() != 0;
  r.deviceNamePresent = v.DeviceNamePresent() != 0;
  if (!GetWide(v.DeviceName(), r.deviceName)) return Damaged(CORVANE_HERE);
  GetGuid(v.SecondGuid(), r.secondGuid);
  return {};
}

void EncodeDaGroupRecord(const DaGroupRecord& r, std::span<std::uint8_t, kDaGroupRecordBytes> out) {
  std::memset(out.data(), 0, out.size());
  const layout::GroupView v(out);
  v.SetComputerOs(r.computerOs);
  v.SetDriveCount(static_cast<std::uint32_t>(r.driveNumbers.size()));
  v.SetTableKind(r.tableKind);
  // The kind chooses which identifier and name are stored. A GUID group's narrow texts are not
  // written even if r has them, nor are the GUID and wide name of other kinds.
  if (r.tableKind == kDaGroupKindGuid) {
    PutGuid(v.Guid(), r.groupGuid);
    PutWide(v.WideName(), r.wideName);
    return;
  }
  PutNarrow(v.GroupId(), r.groupId);
  PutNarrow(v.NarrowName(), r.narrowName);
}

Common::Error DecodeDaGroupRecord(std::span<const std::uint8_t> in, DaGroupRecord& r) {
  // driveNumbers ends up empty: the count in the bytes is not read, so the caller fills the list
  // from what came beside the block.
  r = DaGroupRecord{};
  const std::optional<layout::ConstGroupView> view = Codec::ViewAt<layout::ConstGroupView>(in);
  if (!view) return Damaged(CORVANE_HERE);
  const layout::ConstGroupView& v = *view;
  r.computerOs = v.ComputerOs();
  r.tableKind = v.TableKind();
  // The branch must match the encoder's. Only the texts of the chosen form are checked for an end,
  // and a kind other than the GUID one is read in the narrow form.
  if (r.tableKind == kDaGroupKindGuid) {
    GetGuid(v.Guid(), r.groupGuid);
    if (!GetWide(v.WideName(), r.wideName)) return Damaged(CORVANE_HERE);
    return {};
  }
  if (!GetNarrow(v.GroupId(), r.groupId)) return Damaged(CORVANE_HERE);
  if (!GetNarrow(v.NarrowName(), r.narrowName)) return Damaged(CORVANE_HERE);
  return {};
}

void EncodeDaPartitionDescriptor(const PartitionDescriptor& d, std::span<std::uint8_t, kDaDescriptorBytes> out) {
  std::memset(out.data(), 0, out.size());
  const layout::DescriptorView v(out);
  v.SetStyleFlag(d.styleFlag);
  v.SetPrimary(d.primary);
  v.SetActive(d.active);
  v.SetHiddenState(d.hiddenState);
  v.SetPartitionType(d.partitionType);
  std::memcpy(v.Letters().data(), d.letters, sizeof d.letters);
  for (std::size_t i = 0; i < v.kNumberCount; ++i) v.SetNumber(i, d.numbers[i]);
  PutGuid(v.PartitionGuid(), d.partitionGuid);
  // altName may fill its array without a zero, so the search is bounded. PutWide then drops the
  // last unit of such a full name to make room for the terminator.
  const std::u16string altName(d.altName, std::find(d.altName, d.altName + layout::kAltNameUnits, u'\0'));
  PutWide(v.AltName(), altName);
  v.SetStyleWord(d.styleWord);
  // styleWord says which member of area holds data, so only that one is stored. The decoder's
  // switch has to keep the same cases.
  switch (d.styleWord) {
    case kStyleLvm:
      PutNarrow(v.LvmGroupName(),
                std::string(d.area.named.groupName, strnlen(d.area.named.groupName, layout::kLvmGroupNameUnits)));
      PutNarrow(v.LvmVolumeName(),
                std::string(d.area.named.volumeName, strnlen(d.area.named.volumeName, layout::kLvmVolumeNameUnits)));
      break;
    case kStyleGuidVolume:
      PutGuid(v.StoredVolumeGuid(), d.area.storedVolumeGuid);
      break;
    case kStyleGpt:
      PutGuid(v.GptTypeGuid(), d.area.gpt.typeGuid);
      v.SetGptAttributes(d.area.gpt.attributes);
      break;
    default:
      // kStylesWithMembers is a mask: a style that shares a bit with it stores its layout code,
      // one that shares none stores nothing from area.
      if ((d.styleWord & kStylesWithMembers) != 0) v.SetDynamicLayoutCode(d.area.dynamic.layoutCode);
      break;
  }
  v.SetLayoutCode(d.memberTable.layoutCode);
}

Common::Error DecodeDaPartitionDescriptor(std::span<const std::uint8_t> in, PartitionDescriptor& d) {
  // The empty descriptor gives parts that are not read from the bytes a defined value and supplies
  // the zeros behind the copied texts.
  d = MakeEmptyDescriptor();
  const std::optional<layout::ConstDescriptorView> view = Codec::ViewAt<layout::ConstDescriptorView>(in);
  if (!view) return Damaged(CORVANE_HERE);
  const layout::ConstDescriptorView& v = *view;
  d.styleFlag = v.StyleFlag();
  d.primary = v.Primary();
  d.active = v.Active();
  d.hiddenState = v.HiddenState();
  d.partitionType = v.PartitionType();
  std::memcpy(d.letters, v.Letters().data(), sizeof d.letters);
  for (std::size_t i = 0; i < v.kNumberCount; ++i) d.numbers[i] = v.Number(i);
  GetGuid(v.PartitionGuid(), d.partitionGuid);
  std::u16string altName;
  if (!GetWide(v.AltName(), altName)) return Damaged(CORVANE_HERE);
  // Needs no length test: GetWide found a zero inside the field, so at most kAltNameUnits - 1
  // units are copied and the last one stays zero.
  std::copy(altName.begin(), altName.end(), d.altName);
  d.styleWord = v.StyleWord();
  switch (d.styleWord) {
    case kStyleLvm: {
      std::string group, volume;
      // Both names are read into locals before either reaches d, so area never holds just one of
      // them. On failure the fields set above are taken back as well.
      if (!GetNarrow(v.LvmGroupName(), group) || !GetNarrow(v.LvmVolumeName(), volume)) {
        d = MakeEmptyDescriptor();
        return Damaged(CORVANE_HERE);
      }
      std::memcpy(d.area.named.groupName, group.data(), group.size());
      std::memcpy(d.area.named.volumeName, volume.data(), volume.size());
      break;
    }
    case kStyleGuidVolume:
      GetGuid(v.StoredVolumeGuid(), d.area.storedVolumeGuid);
      break;
    case kStyleGpt:
      GetGuid(v.GptTypeGuid(), d.area.gpt.typeGuid);
      d.area.gpt.attributes = v.GptAttributes();
      break;
    default:
      if ((d.styleWord & kStylesWithMembers) != 0) d.area.dynamic.layoutCode = v.DynamicLayoutCode();
      break;
  }
  // The member table itself does not travel in the bytes.
  d.memberTable.layoutCode = v.LayoutCode();
  return {};
}

namespace {

// Tells whether (a + b) * unit fits 64 bits without computing anything that could wrap: the sum is
// tested by subtraction, the product by division. For a = 2^64 - 1 and b = 1, max - b is 2^64 - 2,
// less than a, so the answer is no. A unit of 0 is let through before the division.
bool FitsBytes(std::uint64_t a, std::uint64_t b, std::uint32_t unit) {
  if (a > std::numeric_limits<std::uint64_t>::max() - b) return false;
  return unit == 0 || a + b <= std::numeric_limits<std::uint64_t>::max() / unit;
}

}  // namespace

void EncodeDaPartitionParameters(const resizer::PartitionParametersData& r,
                                 std::span<std::uint8_t, kDaParametersBytes> out) {
  std::memset(out.data(), 0, out.size());
  const layout::ParametersView v(out);
  v.SetSectorSize(r.sectorSize);
  v.SetStartSector(r.startSector);
  v.SetPartitionSectors(r.partitionSectors);
  v.SetTrackedSector(r.trackedSector);
  v.SetKind(r.kind);
  v.SetCandidateKinds(r.candidateKinds);
  v.SetFlags(r.flags);
  v.SetFsSectors(r.fsSectors);
  v.SetDeclaredSectors(r.declaredSectors);
  v.SetSectorsPerBlock(r.sectorsPerBlock);
  v.SetBlockCount(r.blockCount);
  v.SetFreeBlocks(r.freeBlocks);
  v.SetReservedSectors(r.reservedSectors);
  v.SetFatFlags(r.fatFlags);
  v.SetFatSectors(r.fatSectors);
  v.SetFatCount(r.fatCount);
  v.SetRootDirSectors(r.rootDirSectors);
  v.SetRootEntriesNeeded(r.rootEntriesNeeded);
  for (std::size_t i = 0; i < v.kClustersNeededBySizeCount; ++i)
    v.SetClustersNeededBySize(i, r.clustersNeededBySize[i]);
  v.SetActiveFat(r.activeFat);
  v.SetFileRecordSize(r.fileRecordSize);
  v.SetMftRecordCount(r.mftRecordCount);
  v.SetFeatureWord(r.featureWord);
  v.SetShortWord(r.shortWord);
  v.SetLongWord(r.longWord);
  v.SetInodeCount(r.inodeCount);
  for (std::size_t i = 0; i < v.kCounterCount; ++i) v.SetCounter(i, r.counters[i]);
  v.SetFsWord(r.fsWord);
  v.SetUsedEndSectors(r.usedEndSectors);
  v.SetHfsJournalBlocks(r.hfsJournalBlocks);
  for (std::size_t i = 0; i < v.kHfsWordCount; ++i) v.SetHfsWord(i, r.hfsWords[i]);
  // Bounded like altName, since a label may use its whole array without a terminator.
  const std::u16string label(r.label, std::find(r.label, r.label + resizer::kLabelUnits, u'\0'));
  PutWide(v.Label(), label);
  std::memcpy(v.VolumeId().data(), r.volumeId, sizeof r.volumeId);
  v.SetInformationValid(r.informationValid);
  v.SetFileBytes(r.fileBytes);
  v.SetBadBlocks(r.badBlocks);
  v.SetFreeMftRecordCount(r.freeMftRecordCount);
  v.SetFileCount(r.fileCount);
  v.SetDirectoryCount(r.directoryCount);
  v.SetExtraLinkCount(r.extraLinkCount);
  v.SetLogFileClusters(r.logFileClusters);
  v.SetBackupBootInMiddle(r.backupBootInMiddle);
}

Common::Error DecodeDaPartitionParameters(std::span<const std::uint8_t> in, resizer::PartitionParametersData& r) {
  // r is reset here and written again only after the last check, while the values gather in d. A
  // caller that gets an error sees a default record, not a half-filled one.
  r = resizer::PartitionParametersData{};
  const std::optional<layout::ConstParametersView> view = Codec::ViewAt<layout::ConstParametersView>(in);
  if (!view) return Damaged(CORVANE_HERE);
  const layout::ConstParametersView& v = *view;
  resizer::PartitionParametersData d;
  d.sectorSize = v.SectorSize();
  d.startSector = v.StartSector();
  d.partitionSectors = v.PartitionSectors();
  d.kind = v.Kind();
  d.sectorsPerBlock = v.SectorsPerBlock();
  d.blockCount = v.BlockCount();
  // The figures the checks need are read first. The extent test covers the end, not just the
  // length: with 512-byte sectors, start plus length may reach 2^55 - 1. A kind equal to
  // kFSKindCount is already out of range.
  if (d.sectorSize == 0 || !std::has_single_bit(d.sectorSize) || d.kind >= resizer::kFSKindCount ||
      !FitsBytes(d.startSector, d.partitionSectors, d.sectorSize)) {
    return Damaged(CORVANE_HERE);
  }
  // Widened before multiplying, so the product is not formed in 32 bits. 8 sectors of 512 bytes
  // make 4096, so blockCount may go up to 2^52 - 1. A block size of 0 is accepted and skips the
  // division.
  const std::uint64_t blockBytes = std::uint64_t{d.sectorsPerBlock} * d.sectorSize;
  if (blockBytes != 0 && d.blockCount > std::numeric_limits<std::uint64_t>::max() / blockBytes) {
    return Damaged(CORVANE_HERE);
  }
  std::u16string label;
  if (!GetWide(v.Label(), label)) return Damaged(CORVANE_HERE);
  std::copy(label.begin(), label.end(), d.label);
  // From here on the figures are copied as they stand; relations between them, such as free blocks
  // to block count, are left to the code that uses them.
  d.trackedSector = v.TrackedSector();
  d.candidateKinds = v.CandidateKinds();
  d.flags = v.Flags();
  d.fsSectors = v.FsSectors();
  d.declaredSectors = v.DeclaredSectors();
  d.freeBlocks = v.FreeBlocks();
  d.reservedSectors = v.ReservedSectors();
  d.fatFlags = v.FatFlags();
  d.fatSectors = v.FatSectors();
  d.fatCount = v.FatCount();
  d.rootDirSectors = v.RootDirSectors();
  d.rootEntriesNeeded = v.RootEntriesNeeded();
  for (std::size_t i = 0; i < v.kClustersNeededBySizeCount; ++i) d.clustersNeededBySize[i] = v.ClustersNeededBySize(i);
  d.activeFat = v.ActiveFat();
  d.fileRecordSize = v.FileRecordSize();
  d.mftRecordCount = v.MftRecordCount();
  d.featureWord = v.FeatureWord();
  d.shortWord = v.ShortWord();
  d.longWord = v.LongWord();
  d.inodeCount = v.InodeCount();
  for (std::size_t i = 0; i < v.kCounterCount; ++i) d.counters[i] = v.Counter(i);
  d.fsWord = v.FsWord();
  d.usedEndSectors = v.UsedEndSectors();
  d.hfsJournalBlocks = v.HfsJournalBlocks();
  for (std::size_t i = 0; i < v.kHfsWordCount; ++i) d.hfsWords[i] = v.HfsWord(i);
  std::memcpy(d.volumeId, v.VolumeId().data(), sizeof d.volumeId);
  d.informationValid = v.InformationValid();
  d.fileBytes = v.FileBytes();
  d.badBlocks = v.BadBlocks();
  d.freeMftRecordCount = v.FreeMftRecordCount();
  d.fileCount = v.FileCount();
  d.directoryCount = v.DirectoryCount();
  d.extraLinkCount = v.ExtraLinkCount();
  d.logFileClusters = v.LogFileClusters();
  d.backupBootInMiddle = v.BackupBootInMiddle();
  r = d;
  return {};
}
