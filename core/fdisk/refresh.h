// Refresh of a computer's disks and volumes: the disk list (drives gone and
// new), the holders of changed disks (ids of partitions that kept their
// extents are kept), and the volumes of the platform tied to the holders.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/fdisk/computer.h"
#include "core/fdisk/holder.h"
#include "core/fdisk/stddisk.h"

class vol_handler;

// Disk flag word bits used by the refresh.
inline constexpr std::uint32_t kDiskFlagGone = 0x2;
inline constexpr std::uint32_t kDiskFlagDynamicPending = 0x4;
inline constexpr std::uint32_t kDiskFlagLayoutChanged = 0x8;

// Result bits of RefreshDisks.
inline constexpr std::uint32_t kRefreshDisksChanged = 0x1;
inline constexpr std::uint32_t kRefreshVolumesChanged = 0x2;

// Drives gone are closed and flagged; drives not known yet are opened and
// appended (or inserted in bus order with option 0x40). True when a disk was added.
bool PlainRefreshDiskList(plain_computer* computer, std::uint32_t argument);
// Consumes the computer's change events and rebuilds what changed.
std::uint32_t RefreshDisks(da_computer* computer, std::uint32_t argument);
// Ties the platform's volumes to the holders; true when anything changed.
bool RefreshHolders(plain_computer* computer);
// With the partition-scheme engine: rebuilds the engine's view of the
// computer and finds the volumes of its dynamic-disk layer.
void SchemeVolumeStep(plain_computer* computer);

// Forgets the layout and the saved record of a disk.
void RescanFromSaved(stddisk* disk);
// Runs the disk's restore step; a disk whose saved record holds no table
// takes a copy of its layout there (same ids, shared volumes).
void ReconcileTableRecords(stddisk* disk);
// Saves (restore false) or restores the volume states of the dynamic disks' holders.
void KeepVolumeStates(da_computer* computer, bool restore);
// The saved list becomes a copy of the free space of the current list.
void RebuildSavedFreeSpace(stddisk* disk);
void RebuildAllSavedFreeSpace();
// The computer's volume refresh; with flags bit 0 every present disk then
// fills an empty saved record from the disk and has its layout rebuilt.
Common::Error RefreshWithCallback(da_computer* computer, std::uint32_t argument, std::uint32_t flags);
// Takes the physical-sector overrides of every present disk; when one was
// set and `flag` is not 0, the computer's changed disks are rebuilt.
void RescanAllChangedComputers(std::uint8_t flag);
// Drops the cached data of every disk of every computer that asked for it.
void FlushPendingInvalidations();

// Calls f(disk, holder) for every holder of the current lists of the
// computer's present disks until f answers false. The next holder is taken
// before the call, so f may unlink the one it is given.
template <typename F>
void ForEachPresentHolder(da_computer* computer, F&& f) {
  for (stddisk* disk = computer->FirstDisk(); disk; disk = disk->NextDisk()) {
    if (!disk->IsPresent()) continue;
    for (holder* h = disk->CurrentHolders().first; h;) {
      holder* next = h->Next();
      if (!f(disk, h)) return;
      h = next;
    }
  }
}

// The partition GUID of a GPT partition holder (zero for other holders).
GuidBytes PartitionGuidOf(const holder* h);
// The locations of a partition holder: its extent on its disk.
std::vector<HolderLocation> HolderLocationsOf(holder* h);

// Ties the library's volumes to the holders of a computer in one run.
class NativeVolumesRefresher {
 public:
  struct NewVolumeItem {
    vol_handler* volume = nullptr;  // one reference owned
    std::vector<HolderLocation> locations;
    std::uint32_t kind = 0;
    ~NewVolumeItem();
  };

  explicit NativeVolumesRefresher(plain_computer* computer) : computer_(computer) {}
  void Run();
  bool Changed() const { return changed_; }

 private:
  void Register(std::shared_ptr<NewVolumeItem> item);
  bool Match(NewVolumeItem& item);
  // Puts a volume that is not a plain partition on the holder of a dynamic
  // disk that stands for it, or adds a volume holder for it to the disk that
  // carries it (only with the partition-scheme engine).
  bool PlaceOnPseudoDisk(NewVolumeItem& item, stddisk* remembered);

  plain_computer* computer_;
  bool changed_ = false;
  std::vector<std::shared_ptr<NewVolumeItem>> items_;
};

// Releases the volumes a computer's volume map keeps alive.
void ReleaseVolumeMap(da_computer* computer);
