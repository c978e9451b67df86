// Where the volume of a directory lies on the disks: the volume locations that
// a directory's location request (PhysLocationRecord, "GSYP", declared with
// the other control blocks in core/file/control_blocks.h) resolves to and the
// physical extents of the classic model they stand for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/common/error.h"
#include "core/fdisk/holder.h"
#include "core/file/control_blocks.h"
#include "core/file/file.h"

class i_dir;
class da_computer;
class stddisk;
class vol_handler;

// One extent of a volume as holders and volume handlers give it: the engine
// disk number and the library disk id (each 0 when not known), first sector
// and count. HolderLocation keeps the library disk id in its second word.
using VolumeLocation = HolderLocation;
static_assert(sizeof(VolumeLocation) == 24);

// One extent of a volume on a disk of the classic model.
struct PhysLocation {
  stddisk* disk = nullptr;
  std::uint64_t firstSector = 0;
  std::uint64_t sectorCount = 0;
  bool operator==(const PhysLocation&) const = default;
};

// Scheme bytes of volumes that are not partitions of one disk.
inline constexpr std::uint8_t kSchemeByteSoftRaid = 0xFD;
inline constexpr std::uint8_t kSchemeByteLvm = 0x8E;

// The extents of the volume that holds `dir`, and a byte that tells how the
// volume is laid out (0xFD software RAID, 0x8E LVM, else the partition-scheme
// code of the disk of the first extent). A holder id that no longer names a
// holder gives success with no extents.
Common::Error GetVolLocationsByDir(i_dir* dir, std::vector<VolumeLocation>& locations, std::uint8_t& schemeByte);

// The extents of the volume that holds `dir` on which a boot sector can be
// activated: one extent, or every side of a dynamic-disk mirror.
Common::Error GetVolActivatablePhysLocations(i_dir* dir, std::vector<PhysLocation>& physLocations);

// Turns volume extents into extents of the model's disks. Several extents are
// taken only for a mirror of the local computer's dynamic disks; `volume` may
// be null (then it is no mirror). `path` is not used.
Common::Error GetVolPhysLocationsByVolLocs(da_computer* computer, holder* volume, const VolumeLocation* locations,
                                           std::size_t count, const char16_t* path,
                                           std::vector<PhysLocation>& physLocations);

// Sends the location request to `dir` and gives the error the directory
// then holds.
Common::Error SendLocationRequest(file_object* dir, PhysLocationRecord& request);
// The computer a location request names: the local computer for id 0.
da_computer* FindLocationComputer(std::uint32_t computerId);

// The directory that an installed provider opens for a volume. No provider is
// installed in this program: always null.
i_dir* OpenVolumeDirectoryHook(vol_handler* volume);

namespace Fdisk::Old {
// The dynamic-disk layer's mirror test of a volume holder: `mirror` is true
// for a mirrored volume whose sides are one extent each; a null holder is
// handed to the test as well (which refuses it). Until that layer installs
// its test, no holder is a mirror.
using LdmMirrorTest = Common::Error (*)(holder* volume, bool& mirror);
void SetLdmMirrorTest(LdmMirrorTest test);
Common::Error IsLdmMirror(holder* volume, bool& mirror);
}  // namespace Fdisk::Old
