// The classic model's bridges to the dynamic-disk layer: the mirror test of
// a volume holder, the test for GPT partitions shown as easy volumes, and
// the installation of the hooks through which the classic model reaches
// this layer.
#pragma once

#include <vector>

#include "core/common/error.h"
#include "core/fdisk/descriptor.h"
#include "core/fdisk/holder.h"
#include "core/fdisk/ver2c/old_fdisk/layout_record.h"
#include "core/fdisk/ver2c/ps_portion.h"

class stddisk;

namespace Fdisk {
class Computer;
}

namespace Fdisk::Old {

// The mirror test the classic model's IsLdmMirror runs (installed by
// InstallOldInterface): `mirror` is true when the holder describes a dynamic mirror (flag 0x10,
// layout 5) whose every side is one extent. A null holder is refused with
// 0x100159; any holder gives success.
Common::Error TestLdmMirror(holder* volume, bool& mirror);

// A GPT partition shown as an easy volume: neither a Microsoft reserved nor
// a typeless partition, with a unique GUID, on a disk of the classic model
// whose scheme is GPT (0xEE) or dynamic (0x42).
bool IsEasyVolumeGptLocation(const GptLocation& location);

// What the description of a head-layer portion found: the holder kind (8 a
// GPT easy volume, 16 a dynamic volume, 0 nothing), the extents on classic
// disks, the size, the volume (or partition) GUID, the disk group, the
// descriptor and, for a volume of several extents, its layout record.
struct PortionDescription {
  PortionDescription();
  ~PortionDescription();
  PortionDescription(const PortionDescription&) = delete;
  PortionDescription& operator=(const PortionDescription&) = delete;

  std::uint32_t kind = 0;
  std::vector<HolderLocation> extents;
  std::uint64_t size = 0;
  GuidBytes guid{};
  GuidBytes group{};
  PartitionDescriptor descriptor;
  VolumeLayoutRecord record;
};

// Describes a location: a GPT location as a GPT easy volume (extent and
// unique GUID only when IsEasyVolumeGptLocation), an LDM location of a
// healthy volume or one with failed redundancy as a dynamic volume whose
// member table holds one entry per plex, with the volume record's flag bits
// 21 and 22 and, for a simple or mirrored volume, what the engine's MBR or
// GPT partition under its first extent says (boot flag, logical mark and
// numbers, or unique GUID; nothing without `engine`). Volumes in any other
// state, and extents on disks the classic model does not have, are left out.
void FillDescriptorFromPortion(PSPortion::Location& location, PortionDescription& out, Computer* engine = nullptr);

// Shows one head-layer portion on the easy-volume disk that stands for it:
// a free LDM portion joins its group's free-space holder, any other
// described portion gets (or reuses) its easy-volume holder.
void PortionFillGuid(Computer& engine, PSPortion& portion, stddisk* easyDisk);

// Installs the mirror test, the mapped-volume factory, the head-layer
// description and the volume creation into the classic model; the LDM
// driver's installation runs it.
void InstallOldInterface();

}  // namespace Fdisk::Old
