// The hooked volume refresh of a computer: every partition holder gets a
// volume handler of the platform, drive letters are given in a fixed order
// (ordinary partitions, then volumes of dynamic disks, then Linux
// partitions), an operating system's own letter choice wins when a
// single-OS letter setter is installed; the volumes of dynamic disks keep
// their handlers through the rebuild of their holder lists.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/fdisk/holder.h"

class da_computer;
class plain_computer;
class stddisk;

namespace zarn {

// Installed by the OS-side model when it finds exactly one operating system:
// it reserves that system's letters and knows which letter it gives a holder.
class SingleOsLetterSetter {
 public:
  virtual ~SingleOsLetterSetter() = default;
  // Prepares the setter for the computer; an error means it is not used.
  virtual Common::Error Init(da_computer* computer) = 0;
  // Clears the letters the system reserves (bit 0 stands for C).
  virtual void RestrictMask(std::uint32_t& mask) = 0;
  // The letter the system gives the holder; an error means none.
  virtual Common::Error GetHolderLetter(holder* h, std::uint8_t& letter) = 0;
};

}  // namespace zarn

// The process-wide letter setter (none at start; not owned).
void SetSingleOsLetterSetter(zarn::SingleOsLetterSetter* setter);
zarn::SingleOsLetterSetter* GetSingleOsLetterSetter();

// A holder matches an identity when it is not free space, has the partition
// identifier (unless the kind is 256 or no identifier is given), a table
// kind that does not contradict the request's, and the same locations.
bool HolderMatchesIdentity(holder* h, const GuidBytes* identifier, std::uint32_t locationCount,
                           const HolderLocation* locations, std::uint32_t kind);
// The first matching holder of the list that has no volume yet, or whose
// volume agrees with the name (kind 256) or the size (0: not known).
holder* FindHolderByIdentity(const HolderList& list, const GuidBytes* identifier,
                             const std::vector<HolderLocation>& locations, std::uint32_t kind, std::uint64_t size,
                             const std::u16string& name);
// Same letter under the current scheme and the same identity.
bool SameHolderIdentity(holder* h, holder* other);

// Takes the volume handlers off the holders of present disks that are gone.
void ReleaseGoneVolumes(da_computer* computer);
// The façade's per-computer step before a rescan: ReleaseGoneVolumes unless
// the native volume refresher serves the computer.
Common::Error ComputerRefreshStep(da_computer* computer);

// The holder lists of the dynamic disks, kept across the volume step of a
// holders refresh: construction keeps clones of them (dropping free space
// and marking the saved holders stale); Merge puts them back into the new
// lists and numbers the easy volumes.
class DynamicListsKeeper {
 public:
  explicit DynamicListsKeeper(plain_computer* computer);
  ~DynamicListsKeeper();
  DynamicListsKeeper(const DynamicListsKeeper&) = delete;
  DynamicListsKeeper& operator=(const DynamicListsKeeper&) = delete;
  // Only for computers that use the partition-scheme engine.
  void Merge();

 private:
  struct Kept {
    HolderList saved;
    HolderList current;
  };
  plain_computer* computer_;
  std::map<stddisk*, Kept> kept_;
};

// Rebuilds a dynamic disk's lists from what was kept (both kept lists stay
// the caller's).
void MergeDynamicLists(stddisk* disk, HolderList& keptSaved, HolderList& keptCurrent);
// Numbers the easy volumes of the dynamic disks: by their locations' text,
// then by partition identifier, then in list order.
void NumberEasyVolumes(da_computer* computer);
// Deletes every holder of a list that is not linked anywhere else.
void DeleteHolderList(HolderList& list);
