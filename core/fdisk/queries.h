// Free functions through which the layers above walk the classic model and
// find disks and holders by number, id, signature or extent.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

class da_computer;
class stddisk;
class holder;

// A test that disk searches apply on top of their own condition.
class FdiskDiskFilter {
 public:
  virtual ~FdiskDiskFilter() = default;
  virtual bool Accept(stddisk* disk) const = 0;
};

// The next disk of the model (computers in list order, then disks); the
// first disk when none is given.
stddisk* NextDisk(stddisk* disk);
// The next holder of the current lists, over one computer or the model.
holder* NextHolder(holder* h, da_computer* computer = nullptr);
// The holder itself when it is still in some disk's current list.
holder* FindHolder(holder* h);
holder* FindHolderById(std::uint32_t id);
stddisk* FindDiskByNumber(std::uint32_t number);
// The disk at that list position that the filter (when given) accepts.
stddisk* FindDiskByPosition(da_computer* computer, std::uint32_t position, const FdiskDiskFilter* filter = nullptr);
// The first disk with the signature that the filter (when given) accepts;
// `duplicate` tells whether another accepted disk has it too.
stddisk* FindDiskBySignature(da_computer* computer, std::uint32_t signature, bool* duplicate,
                             const FdiskDiskFilter* filter = nullptr);
holder* FindHolderByNumber(stddisk* disk, std::uint32_t number, std::uint32_t numbering);
holder* FindHolderByExtent(stddisk* disk, std::uint64_t first, std::uint64_t count);

struct DiskRegion {
  std::uint64_t first;
  std::uint64_t count;
  bool operator==(const DiskRegion&) const = default;
};
// The gaps between the holders that occupy space, in disk order.
std::vector<DiskRegion> GetDiskGaps(stddisk* disk);

// The regions of a disk, none when the disk keeps no saved table record.
// With `gaps` the free gaps of the current list (GetDiskGaps). Otherwise the
// areas the partition tables take, from a walk of the saved layout: first the
// area of the MBR, from sector 0 up to the first partition or table but at
// most 256 KiB (at least one track); then the extent of every other main
// table (the GPT header and entry array, each EBR); with `topAreaOnly` only
// the MBR's.
std::optional<std::vector<DiskRegion>> GetDiskRegions(stddisk* disk, bool gaps, bool topAreaOnly);
// The sectors of all those regions together.
std::uint64_t GetRegionsTotal(stddisk* disk, bool gaps, bool topAreaOnly);

// With the computer's option 0x2, flips the bit of the holder's drive letter
// (A to Z) in the computer's saved free-letter mask (bit 0 for C, so A and B
// are bits 30 and 31): a placeholder keeps its letter taken.
void ToggleLetterBit(holder* h);

class file_object;
// The first holder of the computer's disks (a read-only walk of each current
// table record) whose volume has the platform volume id; none for 0.
holder* FindFirstHolder(da_computer* computer, std::uint32_t volumeId);
// The holder of the volume that a location object (a directory) lies on: by
// the holder id it answers, else by the platform volume of its path on the
// computer it names (the local computer for 0); none on any failure.
holder* FindHolderByLocation(file_object* location);
