// The classic model's bridges to the dynamic-disk layer: the mirror test of
// a volume holder, the test for GPT partitions shown as easy volumes, and
// the installation of the hooks through which the classic model reaches
// this layer.
#pragma once

#include "core/common/error.h"
#include "core/fdisk/ver2c/ps_portion.h"

class holder;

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

// Installs the mirror test, the mapped-volume factory, the head-layer
// description and the volume creation into the classic model; the LDM
// driver's installation runs it.
void InstallOldInterface();

}  // namespace Fdisk::Old
