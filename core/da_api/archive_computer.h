// A backup archive shown as a computer of the disk model: the disks, volume
// groups and partitions that the archive stored, grouped by point in time
// (PIT, a backup version). The archive is read by a reader object that the
// host hands over; the model is built from what the reader reports, and
// sector data is fetched through it only when a disk is actually read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/da_api/archive_records.h"
#include "core/fdisk/archive_holder.h"
#include "core/fdisk/computer.h"
#include "core/fdisk/plaindisk.h"
#include "core/fdisk/ver2/snapshot_volume.h"
#include "core/include/fdisk/ver2/simpdisk.h"
#include "core/resizer/generic/partition_parameters.h"

class ResizerCallback;
class archive_partition_holder;

// A partition restored from an archive during a commit: the stored partition
// and the new holder that now holds its data.
struct DaArchiveRestorePair {
  archive_partition_holder* source = nullptr;
  holder* target = nullptr;
};

// Kinds of the reader's items.
inline constexpr std::uint32_t kArchiveItemPit = 1;        // a point in time begins here
inline constexpr std::uint32_t kArchiveItemDisk = 2;       // a disk with a partition table or raw data
inline constexpr std::uint32_t kArchiveItemGroupDisk = 3;  // a volume-group disk
inline constexpr std::uint32_t kArchiveItemPartition = 4;  // a partition or volume

// The item of a disk that no item of the archive stands for.
inline constexpr std::uint32_t kNoArchiveItem = 0xFFFFFFFFu;

// Table kind and scheme code of a disk that is one raw image.
inline constexpr std::uint32_t kArchiveRawTableKind = 0x8000;
inline constexpr std::uint32_t kArchiveRawSchemeCode = 0x1001;

// The host's reader of an archive. Everything it reports is outside input:
// records arrive as bytes and are decoded with every field checked.
// ReadItem (the partition's extent and descriptor), ReadItemBootEntries and
// OpenItemData (the device of one partition's stored data) come from the
// holder-side reader interface.
class DaArchiveReader : public ArchiveReader {
 public:
  // Items are numbered from 0.
  virtual std::uint32_t GetItemCount() = 0;
  virtual std::uint32_t GetItemKind(std::uint32_t item) = 0;
  // Fills the zeroed 1208-byte disk record of a kind-2 item.
  virtual Common::Error GetDiskInfo(std::uint32_t item, std::span<std::uint8_t, kDaDiskRecordBytes> record) = 0;
  // Fills the zeroed 308-byte record of a kind-3 item.
  virtual Common::Error GetGroupInfo(std::uint32_t item, std::span<std::uint8_t, kDaGroupRecordBytes> record) = 0;
  // The values of a point in time (its item number). The GUID stays the
  // reader's; null when the point in time has none.
  virtual const GuidBytes* GetPitGuid(std::uint32_t pit) = 0;
  virtual std::u16string GetPitDescription(std::uint32_t pit) = 0;
  virtual std::uint64_t GetPitTime(std::uint32_t pit) = 0;
  virtual std::uint32_t GetPitType(std::uint32_t pit) = 0;
  // A sector device over the whole stored disk of an item; `device` stays
  // empty when the archive holds none.
  virtual Common::Error OpenPlainDisk(std::uint32_t item, std::unique_ptr<Fdisk::SimpleDisk>& device) = 0;
  // Writes an item's stored data onto what `destination` describes (its
  // device, sector size, first sector and length, the cancel flag).
  // Restore mode 1 restores incrementally over `changes` (null: no tracker).
  virtual Common::Error RestoreItem(std::uint32_t item, const resizer::PartitionParameters& destination,
                                    const resizer::TargetParameters& target, std::uint32_t restoreMode,
                                    Fdisk::SnapshotVolume* changes) = 0;
  // The file-system figures the archive recorded for a partition item: its
  // kind, size, cluster size and free clusters go into `fs` (the other
  // fields stay). An archive that recorded none leaves them zero.
  virtual Common::Error ReadItemFileSystem(std::uint32_t item, resizer::PartitionParameters& fs) {
    (void)item;
    (void)fs;
    return {};
  }
  // The sectors of a disk item that a restore of it writes (its areas outside
  // the partitions and the partitions' used data).
  virtual Common::Error GetUsedSize(std::uint32_t item, std::uint64_t& sectors) = 0;
  // Writes the areas of a disk item that lie outside its partitions (tables,
  // boot code, gaps) onto `destination`. Restore mode 1 restores
  // incrementally; `target` carries the progress settings and `cancel` is
  // set when the client asks to stop.
  virtual Common::Error RestoreOutsidePartitions(std::uint32_t item, stddisk* destination, std::uint32_t restoreMode,
                                                 const resizer::TargetParameters& target,
                                                 const std::uint8_t* cancel) = 0;
  // The item of the disk or partition that a path text names ("\\" component
  // 1 "\\" component 2 of a StrID); false when none.
  virtual bool FindItemByPath(const std::u16string& path, std::uint32_t& item) = 0;
  // The archive's size in bytes (the weight of a planned check).
  virtual std::uint64_t GetSize() = 0;
  // Check the metadata of the whole archive, or of the listed points in
  // time. `cancel` is set when the client asks to stop; `progress` is null
  // without a progress hook.
  virtual Common::Error CheckWholeArchive(const std::uint8_t* cancel, ResizerCallback* progress) = 0;
  virtual Common::Error CheckPits(std::span<const std::uint32_t> pits, const std::uint8_t* cancel,
                                  ResizerCallback* progress) = 0;
  // The archive's backup work after a commit: completes what the archive
  // still has open, then receives the partitions the commit restored from it
  // (its own pairs only, in restore order) so that it can finish them.
  // Archives with nothing to finish accept both.
  virtual Common::Error CompleteOperation() { return {}; }
  // The list of operating systems the archive stored with a point in time
  // (its serialized OS list, narrow text); an archive that stored none
  // answers 0x101C01.
  virtual Common::Error ReadSerializedOses(std::uint32_t pit, std::string& text);
  virtual Common::Error FinishPartitionRestores(std::span<const DaArchiveRestorePair> pairs,
                                                ResizerCallback* progress) {
    (void)pairs;
    (void)progress;
    return {};
  }
};

class archive_computer : public da_computer, public ArchiveReaderOwner {
 public:
  explicit archive_computer(std::unique_ptr<DaArchiveReader> reader);
  ~archive_computer() override;

  ArchiveReader* GetArchiveReader() override { return reader_.get(); }
  DaArchiveReader* Reader() const { return reader_.get(); }
  // The model is the archive's: nothing on the platform changes it.
  Common::Error Refresh(std::uint32_t& changes) override {
    changes = 0;
    return {};
  }
  // The last PIT item met while building (-1 without one).
  std::int32_t LastPit() const { return lastPit_; }
  std::uint32_t OsKind() const { return osKind_; }
  std::uint32_t FirmwareType() const { return firmwareType_; }

  // Reads the reader's items and builds the disks and partitions.
  void Build();

  // Remembers that the commit restored stored partition `sourceId` of this
  // computer into holder `targetId`; the pairs wait for the commit's end.
  void QueueRestoredPartition(std::uint32_t sourceId, std::uint32_t targetId) {
    pendingRestores_.push_back({sourceId, targetId});
  }
  // Hands the waiting pairs whose holders still exist to the reader and
  // forgets them all.
  Common::Error FinishRestoredPartitions(ResizerCallback* progress);
  void DropRestoredPartitions() { pendingRestores_.clear(); }

  // The boot entries stored with an archive partition of this computer;
  // 0x101C01 for any other holder.
  Common::Error GetUefiBootVariables(holder* h, std::vector<BootEntryInformation>& out) override;
  Common::Error SetUefiBootVariables(holder* h, const std::vector<BootEntryInformation>& entries) override;

 private:
  friend class ArchiveModelBuilder;
  std::unique_ptr<DaArchiveReader> reader_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pendingRestores_;
  std::int32_t lastPit_ = -1;
  std::uint32_t osKind_ = 0;
  std::uint32_t firmwareType_ = 0;
};

class archive_disk : public plain_disk, public ArchivePitIndexed {
 public:
  archive_disk(std::uint32_t item, std::uint32_t pit);
  ~archive_disk() override;

  std::uint32_t GetArchivePitIndex() const override { return pit_; }
  Common::Error OpInt(std::uint32_t op, std::uint64_t firstSector, void* buffer, std::uint64_t count) override;
  std::uint32_t GetNtSignature() override;
  std::uint32_t GetHandle() override { return driveNumber_; }
  std::uint32_t GetTableKind(int which) override;
  std::uint32_t GetSchemeCode() override;
  bool IsDynamic() override { return dynamic_; }
  std::string GetEasyVolumeName() override { return groupName_; }
  std::string GetEasyVolumeText() override { return groupId_; }
  // The device name the archive recorded for the disk, when it recorded one.
  Common::Error GetAltName(const char16_t*& out) override;

  // Opens the stored sectors once (none for a disk of partitions only); false
  // when there are none.
  bool LoadPlainDisk();
  // One-time settings from outside.
  void SetTableKindOverride(std::uint32_t kind);
  void SetSchemeCodeOverride(std::uint32_t code);
  void SetDriveNumber(std::uint32_t number) { driveNumber_ = number; }
  // The GPT's protective MBR carries a second entry.
  bool IsHybridMbr();

  std::uint32_t Item() const { return item_; }
  std::uint32_t DriveNumber() const { return driveNumber_; }
  bool HasOwnLayout() const { return ownLayout_; }
  bool PlainSectorsPresent() const { return plainPresent_; }
  const std::optional<GuidBytes>& GptDiskGuid() const { return gptGuid_; }
  const std::optional<GuidBytes>& SecondGuid() const { return secondGuid_; }
  const std::u16string& DeviceName() const { return deviceName_; }
  bool DeviceNamePresent() const { return deviceNamePresent_; }
  std::uint32_t OwnTableKind() const { return tableKind_; }
  // The partitions built from the archive's partition items, in list order.
  const std::vector<std::unique_ptr<archive_partition_holder>>& Partitions() const { return partitions_; }
  // The archive recorded the disk's table and the areas outside its
  // partitions, but not the disk whole: the partitions come from the
  // partition items that follow the disk (the partitions the backup carries),
  // while the disk's own list shows the recorded table. A copy restores the
  // outside areas through the reader.
  bool CarriesOutsideAreas() const { return carriesOutside_; }
  // The carried partition at `first` whose length is at most `count`
  // (disks that carry their outside areas); null when none.
  archive_partition_holder* CarriedPartitionAt(std::uint64_t first, std::uint64_t count) const;

 private:
  friend class ArchiveModelBuilder;
  // Whether sectors [first, first + count) touch a partition of the list.
  bool InsidePartition(std::uint64_t first, std::uint64_t count);
  std::unique_ptr<Fdisk::SimpleDisk> plain_;
  std::vector<std::unique_ptr<archive_partition_holder>> partitions_;
  std::uint32_t item_;
  std::uint32_t pit_;
  std::uint32_t driveNumber_ = 0;
  std::uint32_t ntSignature_ = 0;
  std::uint32_t tableKind_ = 0;
  std::uint32_t tableKindOverride_ = 0;
  std::uint32_t schemeCode_ = 0;
  bool schemeCodeSet_ = false;
  bool recorded_ = false;  // built from a disk record
  bool ownLayout_ = false;
  bool dynamic_ = false;
  bool plainPresent_ = false;
  bool plainAllowed_ = false;
  bool plainFailed_ = false;
  bool carriesOutside_ = false;
  bool deviceNamePresent_ = false;
  std::optional<bool> hybrid_;
  std::optional<GuidBytes> gptGuid_;
  std::optional<GuidBytes> secondGuid_;
  std::u16string deviceName_;
  std::string groupId_;
  std::string groupName_;
};

archive_computer* AsArchiveComputer(da_computer* computer);
archive_disk* AsArchiveDisk(stddisk* disk);
// The archive item of an archive partition (0 for other holders).
std::uint32_t DaArchivePartitionItem(holder* h);
// The two marks of an archive partition's stored descriptor: stored by its
// data rather than as a whole-partition copy (byte 0 clear; restoring it
// restores its files), and byte 2 set. Both false for other holders.
bool DaArchivePartitionStoredByData(holder* h);
bool DaArchivePartitionByte2Set(holder* h);

// A new archive computer over the reader (taken over), built and registered;
// null without a reader.
archive_computer* DaOpenArchiveComputer(std::unique_ptr<DaArchiveReader> reader);

// After a commit, for every archive computer in list order: let its reader
// complete its open work. Then hand every archive computer its partitions
// restored by the commit. Each walk stops at the first failure, reported as
// 0x2160008 with the reader's error through the error hook, or when the
// cancel flag is set; the result is that failure.
Common::Error DaCompleteArchiveOperations(const std::uint8_t& cancel);
Common::Error DaFinishArchiveRestores(const std::uint8_t& cancel, ResizerCallback* progress);

// The point in time after `current` in disk-list order (the first one for
// -1); -1 after the last.
std::int32_t DaNextArchivePit(archive_computer* computer, std::int32_t current);
// The point in time whose GUID is `guid`; -1 when none has it.
std::int32_t DaArchivePitByGuid(archive_computer* computer, const GuidBytes& guid);
// The raw disk images of one point in time (-1: every one) that an emulated
// computer can show; empty when any disk there is not a raw image. Dynamic
// disks count only with `withDynamic`.
std::vector<stddisk*> DaArchiveRawDisks(archive_computer* computer, std::int32_t pit, bool withDynamic);
