#include "core/fdisk/ver2c/old_fdisk/bridges.h"

#include "core/fdisk/descriptor.h"
#include "core/fdisk/holder.h"
#include "core/fdisk/ldm_volumes.h"
#include "core/fdisk/queries.h"
#include "core/fdisk/stddisk.h"
#include "core/fdisk/ver2c/classic_model.h"
#include "core/fdisk/ver2c/old_fdisk/composite_volume.h"
#include "core/fdisk/vollocat.h"
#include "core/include/fdisk/ver2c/guid.h"
#include "messages/core_fdisk.h"

namespace Fdisk::Old {

namespace {

constexpr std::uint32_t kLayoutMirrored = 5;

}  // namespace

Common::Error TestLdmMirror(holder* volume, bool& mirror) {
  mirror = false;
  if (!volume) return Common::Error(CORVANE_HERE, Msg::Id::FdiskLocLdmType, Msg::FdiskLocLdmType);
  PartitionDescriptor d = MakeEmptyDescriptor();
  const bool filled = volume->FillDescriptor(d);
  bool oneExtentEach = true;
  for (std::uint32_t i = 0; i < d.memberTable.memberCount && d.memberTable.members; ++i)
    if (d.memberTable.members[i].extentCount != 1) oneExtentEach = false;
  mirror = filled && (d.styleWord & kStyleDynamic) != 0 && d.area.dynamic.layoutCode == kLayoutMirrored &&
           oneExtentEach;
  FreePartitionDescriptor(d);
  return {};
}

bool IsEasyVolumeGptLocation(const GptLocation& location) {
  const Guid type = location.GetTypeGuid();
  if (type == GptTypes::kMicrosoftReserved || type.IsZero() || location.GetGuid().IsZero()) return false;
  stddisk* disk = FindDiskByNumber(static_cast<std::uint32_t>(location.GetDiskId()));
  if (!disk) return false;
  // A GPT disk whose table the classic model read carries scheme code 0
  // there (the table replaced the protective MBR); it counts as 0xEE.
  const std::uint32_t code =
      disk->GetSchemeCode() == 0 && disk->GetTableKind(kRecordCurrent) == kTableGpt ? 0xEE : disk->GetSchemeCode();
  return code == 0xEE || code == 0x42;
}

void InstallOldInterface() {
  SetLdmMirrorTest(&TestLdmMirror);
  SetMappedDiskFactory(&BuildMappedDisk);
}

}  // namespace Fdisk::Old
