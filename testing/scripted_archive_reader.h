// An archive reader that reads no archive: a test lists its items (points in
// time, disks with their records, volume groups, partitions) and the reader
// answers from that script. Stored sectors come from image files, so that
// what the façade reads can be compared with the image byte for byte.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/da_api/archive_computer.h"
#include "core/da_api/archive_records.h"
#include "core/fdisk/descriptor.h"
#include "core/fdisk/stddisk.h"
#include "testing/archive_fixture.h"
#include "testing/image_disk.h"

namespace testkit {

struct ScriptedArchiveItem {
  std::uint32_t kind = kArchiveItemPit;
  // Points in time.
  std::optional<GuidBytes> pitGuid;
  std::u16string pitDescription;
  std::uint64_t pitTime = 0;
  std::uint32_t pitType = 0;
  // Disks: the record, or bytes that stand for it as they are (a damaged
  // record), and the image with the disk's sectors (none: not stored).
  DaDiskRecord disk;
  std::vector<std::uint8_t> rawDiskRecord;
  std::filesystem::path image;
  // Volume groups.
  DaGroupRecord group;
  // Partitions: the stored extent, the descriptor's style and type byte, and
  // the sectors of `image` from `first` that hold its data.
  std::uint64_t first = 0, sectors = 0;
  std::uint32_t style = 0;
  std::uint8_t type = 0;
  // A logical partition of an MBR (the descriptor's primary byte clear).
  bool logical = false;
  // The drive letter the partition had when it was stored (0: none).
  std::uint8_t letter = 0;
  // The descriptor's marks: stored as a whole-partition copy (byte 0) and
  // byte 2.
  bool storedWhole = false;
  bool byte2 = false;
  // The file-system figures the archive recorded (fsSectors 0: none).
  std::uint32_t fsKind = 0;
  std::uint64_t fsSectors = 0;
  std::uint32_t sectorsPerBlock = 0;
  std::uint64_t freeBlocks = 0;
  // Disks whose table and outside areas were stored without the partitions'
  // data: the extents of `image` that a restore of the outside areas writes,
  // and the used-size count the archive reports.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> outsideAreas;
  std::uint64_t usedSectors = 0;
  // Style 8 (GPT): the partition's type, its own GUID and attribute word.
  GuidBytes typeGuid{};
  GuidBytes partitionGuid{};
  std::uint64_t gptAttributes = 0;
  std::vector<BootEntryInformation> bootEntries;
  // A volume of a volume group: its extents on the member disks, each disk
  // named by its list position among the disks of its point in time.
  std::vector<DescriptorExtent> members;
  // The path text by which StrIDs name the item (empty: none).
  std::u16string path;
};

class ScriptedArchiveReader : public DaArchiveReader {
 public:
  explicit ScriptedArchiveReader(std::vector<ScriptedArchiveItem> script, bool* deleted = nullptr)
      : items(std::move(script)), deleted_(deleted) {}
  ~ScriptedArchiveReader() override {
    if (deleted_) *deleted_ = true;
  }

  std::uint32_t GetItemCount() override { return static_cast<std::uint32_t>(items.size()); }
  std::uint32_t GetItemKind(std::uint32_t item) override { return item < items.size() ? items[item].kind : 0; }

  Common::Error GetDiskInfo(std::uint32_t item, std::span<std::uint8_t, kDaDiskRecordBytes> record) override {
    if (item >= items.size()) return Missing();
    const ScriptedArchiveItem& it = items[item];
    if (!it.rawDiskRecord.empty()) {
      std::copy_n(it.rawDiskRecord.begin(), std::min(it.rawDiskRecord.size(), record.size()), record.begin());
    } else {
      EncodeDaDiskRecord(it.disk, record);
    }
    return {};
  }

  Common::Error GetGroupInfo(std::uint32_t item, std::span<std::uint8_t, kDaGroupRecordBytes> record) override {
    if (item >= items.size()) return Missing();
    EncodeDaGroupRecord(items[item].group, record);
    return {};
  }

  const GuidBytes* GetPitGuid(std::uint32_t pit) override {
    return pit < items.size() && items[pit].pitGuid ? &*items[pit].pitGuid : nullptr;
  }
  std::u16string GetPitDescription(std::uint32_t pit) override {
    return pit < items.size() ? items[pit].pitDescription : std::u16string();
  }
  std::uint64_t GetPitTime(std::uint32_t pit) override { return pit < items.size() ? items[pit].pitTime : 0; }
  std::uint32_t GetPitType(std::uint32_t pit) override { return pit < items.size() ? items[pit].pitType : 0; }

  Common::Error OpenPlainDisk(std::uint32_t item, std::unique_ptr<Fdisk::SimpleDisk>& device) override {
    ++plainOpens;
    if (item >= items.size()) return Missing();
    if (items[item].image.empty()) return {};
    const std::uint32_t sectorSize = items[item].disk.sectorSize ? items[item].disk.sectorSize : 512;
    device = std::make_unique<ImageDisk>(items[item].image, sectorSize);
    return {};
  }

  Common::Error ReadItem(std::uint32_t item, ArchiveItemData& data, PartitionDescriptor& d) override {
    if (item >= items.size() || items[item].kind != kArchiveItemPartition) return Missing();
    const ScriptedArchiveItem& it = items[item];
    data = {it.first, it.sectors};
    d.styleWord = it.style;
    d.partitionType = it.type;
    d.primary = it.logical ? 0 : 1;
    d.partitionGuid = it.partitionGuid;
    if (it.letter != 0) std::fill(std::begin(d.letters), std::end(d.letters), it.letter);
    d.styleFlag = it.storedWhole ? 1 : 0;
    d.reserved[1] = it.byte2 ? 1 : 0;
    if (it.style == 8) {
      d.area.gpt.typeGuid = it.typeGuid;
      d.area.gpt.attributes = it.gptAttributes;
    }
    if (!it.members.empty()) {
      AllocateMemberTable(d, 1, {static_cast<std::uint32_t>(it.members.size())});
      std::copy(it.members.begin(), it.members.end(), d.memberTable.members[0].extents);
    }
    return {};
  }

  // The serialized OS list of a point in time; none stored: the base's answer.
  Common::Error ReadSerializedOses(std::uint32_t pit, std::string& text) override {
    const auto it = serializedOses.find(pit);
    if (it == serializedOses.end()) return DaArchiveReader::ReadSerializedOses(pit, text);
    text = it->second;
    return {};
  }
  std::map<std::uint32_t, std::string> serializedOses;

  Common::Error ReadItemBootEntries(std::uint32_t item, std::vector<BootEntryInformation>& entries) override {
    if (item >= items.size()) return Missing();
    entries.insert(entries.end(), items[item].bootEntries.begin(), items[item].bootEntries.end());
    return {};
  }

  Common::Error OpenItemData(std::uint32_t item, std::shared_ptr<Fdisk::SimpleDisk>& device) override {
    if (item >= items.size() || items[item].image.empty()) return Missing();
    const ScriptedArchiveItem& it = items[item];
    device = std::make_shared<ImageWindowDisk>(it.image, it.first, it.sectors);
    return {};
  }

  // Writes the item's stored sectors onto the destination's device, as an
  // archive would restore them; a scripted failure instead when one is set.
  Common::Error RestoreItem(std::uint32_t item, const resizer::PartitionParameters& destination,
                            const resizer::TargetParameters&, std::uint32_t restoreMode,
                            Fdisk::SnapshotVolume* changes) override {
    restores.push_back({item, restoreMode, changes != nullptr});
    if (duringRestore) duringRestore(destination);
    if (restoreError.HasError()) return restoreError;
    if (item >= items.size() || items[item].image.empty() || !destination.disk) return Missing();
    const ScriptedArchiveItem& it = items[item];
    ImageWindowDisk stored(it.image, it.first, it.sectors);
    std::vector<std::uint8_t> buffer(512);
    for (std::uint64_t s = 0; s < it.sectors && s < destination.partitionSectors; ++s) {
      if (Common::Error e = stored.IoOp(Fdisk::kIoRead, s, buffer.data(), 1); e.HasError()) return e;
      if (Common::Error e = destination.disk->IoOp(Fdisk::kIoWrite, destination.startSector + s, buffer.data(), 1);
          e.HasError()) {
        return e;
      }
    }
    return {};
  }

  Common::Error ReadItemFileSystem(std::uint32_t item, resizer::PartitionParameters& fs) override {
    if (item >= items.size()) return Missing();
    const ScriptedArchiveItem& it = items[item];
    fs.kind = it.fsKind;
    fs.fsSectors = it.fsSectors;
    fs.sectorsPerBlock = it.sectorsPerBlock;
    fs.freeBlocks = it.freeBlocks;
    return {};
  }

  Common::Error GetUsedSize(std::uint32_t item, std::uint64_t& sectors) override {
    if (item >= items.size()) return Missing();
    sectors = items[item].usedSectors;
    return {};
  }

  // Writes the disk item's outside areas from its image onto the
  // destination; a scripted failure instead when one is set.
  Common::Error RestoreOutsidePartitions(std::uint32_t item, stddisk* destination, std::uint32_t restoreMode,
                                         const resizer::TargetParameters&, const std::uint8_t*) override {
    outsideRestores.push_back({item, restoreMode, false});
    if (outsideError.HasError()) return outsideError;
    if (item >= items.size() || items[item].image.empty() || !destination) return Missing();
    const ScriptedArchiveItem& it = items[item];
    std::vector<std::uint8_t> buffer(512);
    for (const auto& [first, count] : it.outsideAreas) {
      ImageWindowDisk stored(it.image, first, count);
      for (std::uint64_t s = 0; s < count; ++s) {
        if (Common::Error e = stored.IoOp(Fdisk::kIoRead, s, buffer.data(), 1); e.HasError()) return e;
        if (Common::Error e = destination->IoOp(Fdisk::kIoWrite, first + s, buffer.data(), 1); e.HasError()) return e;
      }
    }
    return {};
  }

  bool FindItemByPath(const std::u16string& path, std::uint32_t& item) override {
    for (std::uint32_t i = 0; i < items.size(); ++i) {
      if (!items[i].path.empty() && items[i].path == path) {
        item = i;
        return true;
      }
    }
    return false;
  }
  std::uint64_t GetSize() override { return archiveBytes; }
  Common::Error CheckWholeArchive(const std::uint8_t*, ResizerCallback*) override {
    checks.push_back({});
    return checkError;
  }
  Common::Error CheckPits(std::span<const std::uint32_t> pits, const std::uint8_t*, ResizerCallback*) override {
    checks.emplace_back(pits.begin(), pits.end());
    return checkError;
  }

  // The partitions a commit hands over: each batch as (stored item, first
  // sector of the new holder, its disk's number).
  Common::Error CompleteOperation() override {
    ++completions;
    return completeError;
  }
  Common::Error FinishPartitionRestores(std::span<const DaArchiveRestorePair> pairs, ResizerCallback*) override {
    std::vector<FinishedRestore> batch;
    for (const DaArchiveRestorePair& p : pairs) {
      batch.push_back({p.source->ItemIndex(), p.target->FirstSector(), p.target->Disk()->GetDiskNumber()});
    }
    finishedRestores.push_back(std::move(batch));
    return finishError;
  }

  struct FinishedRestore {
    std::uint32_t item;
    std::uint64_t targetFirst;
    std::uint32_t targetDisk;
    bool operator==(const FinishedRestore&) const = default;
  };
  std::vector<std::vector<FinishedRestore>> finishedRestores;
  Common::Error finishError;
  int completions = 0;
  Common::Error completeError;

  struct Restore {
    std::uint32_t item;
    std::uint32_t mode;
    bool withChanges;
  };
  std::vector<ScriptedArchiveItem> items;
  std::vector<Restore> restores;
  std::vector<Restore> outsideRestores;
  Common::Error restoreError;
  Common::Error outsideError;
  // Called at the start of every restore (a client cancelling, for one).
  std::function<void(const resizer::PartitionParameters&)> duringRestore;
  // The checks asked for: the PIT list of each (empty: the whole archive).
  std::vector<std::vector<std::uint32_t>> checks;
  Common::Error checkError;
  std::uint64_t archiveBytes = 0;
  int plainOpens = 0;

 private:
  static Common::Error Missing() { return Common::Error(CORVANE_HERE, 0x10FFF2, u"No such scripted item."); }
  bool* deleted_;
};

// Script pieces.
inline ScriptedArchiveItem ScriptPit(std::uint8_t guidByte) {
  ScriptedArchiveItem it;
  it.kind = kArchiveItemPit;
  GuidBytes guid{};
  guid.fill(guidByte);
  it.pitGuid = guid;
  return it;
}

inline ScriptedArchiveItem ScriptDisk(std::uint32_t driveNumber, std::uint64_t sectors,
                                      std::filesystem::path image = {}, std::uint64_t tableBytes = 0) {
  ScriptedArchiveItem it;
  it.kind = kArchiveItemDisk;
  it.disk.driveNumber = driveNumber;
  it.disk.sectors = sectors;
  it.disk.sectorSize = 512;
  it.disk.tableBytes = tableBytes;
  it.disk.plainSectorsMissing = image.empty();
  it.image = std::move(image);
  return it;
}

inline ScriptedArchiveItem ScriptPartition(std::uint64_t first, std::uint64_t sectors, std::uint8_t type,
                                           std::filesystem::path image = {}) {
  ScriptedArchiveItem it;
  it.kind = kArchiveItemPartition;
  it.first = first;
  it.sectors = sectors;
  it.type = type;
  it.style = type ? 2 : 0;
  it.image = std::move(image);
  return it;
}

}  // namespace testkit
