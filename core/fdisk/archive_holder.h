// Partitions stored in a backup archive, shown to the disk model as holders
// of the archive's disks. Such a holder reads no partition table: it answers
// the holder interface from the descriptor that the archive recorded when the
// partition was backed up, plus a letter the layers above may impose and a
// mark that makes it stand for a whole disk of an unsupported style.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/fdisk/descriptor.h"
#include "core/fdisk/holder.h"
#include "core/fdisk/holder_bootvars.h"
#include "core/fdisk/queries.h"

namespace Fdisk {
class SimpleDisk;
}

// Where an archive item's stored data lay on its disk.
struct ArchiveItemData {
  std::uint64_t firstSector = 0;
  std::uint64_t sectorCount = 0;
};

// The reader of a backup archive that an archive computer keeps.
class ArchiveReader {
 public:
  virtual ~ArchiveReader() = default;
  // Fills the zeroed descriptor and the data record of an item. The
  // descriptor's member table (AllocateMemberTable) and path list (new) pass
  // to the caller, who frees them with FreePartitionDescriptor.
  virtual Common::Error ReadItem(std::uint32_t item, ArchiveItemData& data, PartitionDescriptor& descriptor) = 0;
  // Appends the firmware boot entries stored with an item.
  virtual Common::Error ReadItemBootEntries(std::uint32_t item, std::vector<BootEntryInformation>& entries) = 0;
  // A device that reads an item's stored data; `device` stays empty on failure.
  virtual Common::Error OpenItemData(std::uint32_t item, std::shared_ptr<Fdisk::SimpleDisk>& device) = 0;
};

// A computer that keeps an archive reader (the computer of an opened archive).
class ArchiveReaderOwner {
 public:
  virtual ~ArchiveReaderOwner() = default;
  virtual ArchiveReader* GetArchiveReader() = 0;
};

// A disk built from an archive: the index of the archive part it came from.
class ArchivePitIndexed {
 public:
  virtual ~ArchivePitIndexed() = default;
  virtual std::uint32_t GetArchivePitIndex() const = 0;
};

// The archive pit index of a disk built from an archive; none for other disks.
std::optional<std::uint32_t> GetArchiveDiskPitIndex(stddisk* disk);
// The archive reader a computer keeps; none for other computers.
ArchiveReader* GetComputerArchiveReader(da_computer* computer);

// Accepts the disks built from one archive part. Pit index 0 is a real index,
// so a disk that is not an archive disk is accepted only by the key that
// accepts every disk.
class ArchPitIndexDiskFilter : public FdiskDiskFilter {
 public:
  static constexpr std::uint32_t kAnyDisk = 0xFFFFFFFFu;
  explicit ArchPitIndexDiskFilter(std::uint32_t key) : key_(key) {}
  bool Accept(stddisk* disk) const override;
  std::uint32_t Key() const { return key_; }

 private:
  std::uint32_t key_;
};

class archive_partition_holder : public BasePartitionHolder {
 public:
  // Takes a new id and, with a reader, the item's descriptor, extent,
  // letters, numbers, locations and boot entries. The holder is not linked
  // into the disk's list. A failing reader leaves an empty holder; its error
  // is kept (LoadError).
  archive_partition_holder(stddisk* disk, ArchiveReader* reader, std::uint32_t item, std::u16string itemText = {});
  ~archive_partition_holder() override;

  // The first text of the stored path list; none without one.
  virtual std::optional<std::u16string> GetFirstVolumePath() const;
  // The archive recorded a partition type byte.
  virtual bool HasStoredType() const;

  bool FillDescriptor(PartitionDescriptor& out) override;
  std::shared_ptr<Fdisk::SimpleDisk> GetArchiveValue() const override;
  std::uint64_t GetGptAttributes() const override;
  GuidBytes GetGptTypeGuid() const override;
  smart_op_disk* GetDevice() const override { return nullptr; }
  std::uint8_t GetSchemeLetter(std::uint32_t scheme) const override;
  std::uint8_t GetArchiveFlag() const override { return imposedLetter_; }
  std::uint8_t GetMbrType() const override { return stored_.partitionType; }
  std::optional<GuidBytes> GetPartitionGuid() const override;
  Common::Error GetPartitionName(std::u16string& out) const override;
  Common::Error GetVolumePaths(std::vector<std::u16string>& out) const override;
  Common::Error GetVolumeText(std::u16string& out) const override;
  std::optional<GuidBytes> GetStoredVolumeGuid() override;
  std::optional<std::u16string> GetVolumeAltName() const override;
  bool IsActive() const override { return stored_.active != 0; }
  std::uint32_t GetHiddenState() const override { return stored_.hiddenState; }
  bool OccupiesSpace() const override { return tableMark_ == 0; }
  bool IsPrimary() const override { return stored_.primary != 0; }
  bool IsTableHolder() const override { return tableMark_ != 0; }
  void SetArchiveFlag(std::uint8_t letter) override { imposedLetter_ = letter; }
  void SetArchiveMark(std::uint32_t value) override { tableMark_ = static_cast<std::uint8_t>(value); }
  // A plain partition holder built through the holder interface: an imposed
  // letter becomes its letter under every scheme; the descriptor, the boot
  // entries and the mark stay behind.
  holder* Clone() override;

  std::uint32_t ItemIndex() const { return item_; }
  const std::u16string& ItemText() const { return itemText_; }
  const PartitionDescriptor& StoredDescriptor() const { return stored_; }
  const ArchiveItemData& ItemData() const { return data_; }
  const std::vector<BootEntryInformation>& BootEntries() const { return bootEntries_; }
  void SetBootEntries(std::vector<BootEntryInformation> entries) { bootEntries_ = std::move(entries); }
  const Common::Error& LoadError() const { return loadError_; }

 private:
  void Load(ArchiveReader& reader);
  void BuildLocations();

  std::uint32_t item_ = 0;
  std::u16string itemText_;
  PartitionDescriptor stored_;
  ArchiveItemData data_;
  std::uint8_t imposedLetter_ = 0;
  std::vector<BootEntryInformation> bootEntries_;
  std::uint8_t tableMark_ = 0;
  Common::Error loadError_;
};
