// The holders through which the classic model shows what the dynamic-disk
// layer describes: a dynamic volume (LdmHolder, kind 7), a GPT partition
// shown as an easy volume (GptHolder) and the free space of one disk group
// (LdmFreeSpace). They live in the holder list of the easy-volume disk that
// stands for them; a found volume is reached through a HookedVolHandler.
#pragma once

#include <cstdint>
#include <vector>

#include "core/common/error.h"
#include "core/fdisk/descriptor.h"
#include "core/fdisk/holder_ev.h"
#include "core/fdisk/ver2c/old_fdisk/layout_record.h"

namespace Fdisk {
class Computer;
}

namespace Fdisk::Old {

inline constexpr std::uint32_t kLdmHolderKind = 7;

class LdmHolder : public holder_easy_vol {
 public:
  // Over `extents` (classic disk numbers), `sectorCount` sectors, a copy of
  // the volume's descriptor and its GUID; `handler` (one reference, may be
  // null) is taken over. Id 0 takes a new id.
  LdmHolder(stddisk* disk, std::vector<HolderLocation> extents, std::uint64_t sectorCount,
            const PartitionDescriptor& descriptor, vol_handler* handler, const GuidBytes& volumeGuid,
            std::uint32_t id);
  ~LdmHolder() override;

  holder* Clone() override;
  bool IsDynamicVolume() const override { return true; }
  // The stored descriptor (its own copy of the member table).
  bool FillDescriptor(PartitionDescriptor& out) override;
  std::optional<GuidBytes> GetExtraGuid() const override;
  std::optional<GuidBytes> GetStoredVolumeGuid() override { return GetExtraGuid(); }
  // Deletes the volume through the LDM driver: 0x101C09 when the holder has
  // no location or no LDM portion of the head layer has it, 0x101C0A
  // without an LDM driver, else the driver's result.
  Common::Error DirectPartitionRemove() override;
  // Takes the holder out of its list: with flags bit 0 the volume is
  // deleted first (a failure ends with false and changes nothing);
  // `out`, when given, receives the id, number and volume handler; the
  // group's free space takes the holder's extents back. The holder is
  // deleted.
  bool Remove(std::uint32_t flags, HolderInfoRecord* out);
  bool DeletePartition(std::uint32_t flags, HolderInfoRecord* out) override { return Remove(flags, out); }

  const PartitionDescriptor& Descriptor() const { return descriptor_; }
  // The disk group the volume belongs to (zero when not known).
  const GuidBytes& GroupGuid() const { return groupGuid_; }
  void SetGroupGuid(const GuidBytes& guid) { groupGuid_ = guid; }

 private:
  LdmHolder(const LdmHolder& source);

  PartitionDescriptor descriptor_;
  GuidBytes volumeGuid_{};
  GuidBytes groupGuid_{};
};

class GptHolder : public holder_easy_vol {
 public:
  GptHolder(stddisk* disk, std::vector<HolderLocation> extents, std::uint64_t sectorCount, vol_handler* handler,
            const GuidBytes& uniqueGuid, std::uint32_t typeWord);
  holder* Clone() override;
  bool IsDynamicVolume() const override { return true; }
  // Style 8 with the partition's unique GUID.
  bool FillDescriptor(PartitionDescriptor& out) override;
  std::optional<GuidBytes> GetExtraGuid() const override { return GetPartitionGuid(); }
  // 131 on a computer of kind 3, else 0.
  std::uint32_t TypeWord() const { return typeWord_; }

 private:
  GptHolder(const GptHolder& source);
  std::uint32_t typeWord_ = 0;
};

// The free space of one disk group: its extents longer than 1 MiB and the
// group's whole free size.
class LdmFreeSpace : public holder {
 public:
  LdmFreeSpace(stddisk* disk, const GuidBytes& groupGuid, std::vector<HolderLocation> extents,
               std::uint64_t totalSectors);
  holder* Clone() override;
  std::optional<GuidBytes> GetExtraGuid() const override { return groupGuid_; }
  std::span<const HolderLocation> GetLocations() const override { return extents_; }
  // A dynamic volume of `count` sectors in the group's free space
  // (Fdisk::Old::CreatePartition with this holder as the source: a spanned
  // volume, or a simple one when one disk holds it): planned in memory, or
  // made through the LDM driver with `real`. The record's volume handler goes
  // to a planned volume and stays in the record otherwise. Null when it
  // cannot be made. This holder may be replaced (deleted) meanwhile.
  holder* CreatePartition(std::uint64_t firstSector, std::uint64_t relativeStart, std::uint64_t count,
                          HolderInfoRecord& record, bool real) override;
  const GuidBytes& GroupGuid() const { return groupGuid_; }
  std::uint64_t TotalSectors() const { return SectorCount(); }

 private:
  GuidBytes groupGuid_{};
  std::vector<HolderLocation> extents_;
};

// Makes or reuses the holder of one volume in the disk's list: kind 8 a
// GptHolder, kind 16 an LdmHolder (`record` builds the composed volume when
// the volume has several extents); a volume without extents adds nothing.
// Returns the holder made or reused (null when none).
holder* AddEasyVolumeHolder(stddisk* disk, const std::vector<HolderLocation>& extents, std::uint64_t volumeSize,
                         std::uint32_t kind, const PartitionDescriptor& descriptor, const GuidBytes& guid,
                         const VolumeLayoutRecord& record);

// Adds a free-space location's extents longer than 1 MiB to its group's
// free-space holder in the disk's list (replacing the holder).
void AddLdmFreeSpaceHolder(stddisk* disk, const GuidBytes& groupGuid, const std::vector<HolderLocation>& extents,
                           std::uint64_t locationSectors);

// Removes (and deletes) every free-space holder of the list with the group GUID.
void RemoveHolderByGuid(HolderList& list, const GuidBytes& groupGuid);

// Moves a volume holder's extents into (`removed`) or out of its group's
// free space, replacing the free-space holder (found in the list, else on
// another dynamic disk of the holder's computer), and takes the volume
// holder out of the list (removed) or adds it.
void UpdateLdmFreeSpace(HolderList& list, holder* volume, bool removed);

// Attaches a volume handler (one reference, taken over; null detaches) to a
// holder of a dynamic volume and gives the holder the volume's drive letter:
// the handler is asked from 127 (no letter) on, and a handler that knows no
// letter leaves the holder's own. False without a handler or when it cannot
// tell.
bool AttachVolumeHandler(holder& h, vol_handler* handler);

// The engine computer of a classic disk's computer (null without one).
Fdisk::Computer* EngineComputerOf(stddisk* disk);

}  // namespace Fdisk::Old
