// The LDM driver takes basic disks under its scheme (Deploy: each becomes a
// member of one disk group) and gives dynamic disks back (Remove: back to
// basic, or, as a cleanup, dropped from their group's database without
// touching the disks). Both rebuild the driver's portions at the end.
#include <set>

#include "core/fdisk/ver2c/ldm/ldm_convert.h"
#include "core/fdisk/ver2c/ldm/ldm_trace.h"
#include "core/fdisk/ver2c/ldm/ps_ldm_driver.h"
#include "core/fdisk/ver2c/raw/ps_raw_driver.h"
#include "core/fdisk/ver2c/utility.h"
#include "core/include/fdisk/ver2c/named_var_keys.h"
#include "core/include/fdisk/ver2c/named_vars_tools.h"
#include "messages/core_fdisk_ver2c_ldm.h"

namespace Fdisk {

namespace {

// The engine disks of the raw-disk portions of a layer.
DiskMap DisksOfLayer(const PortionMap& layer, const NamedVars::Bag& driverProperties) {
  const ObjectId stageId = NamedVars::GetVerified<NamedVars::ULong>(driverProperties, Keys::kStageID);
  const ObjectId computerId = NamedVars::GetVerified<NamedVars::ULong>(driverProperties, Keys::kComputerID);
  DiskMap disks;
  for (const auto& [id, portion] : layer) {
    const LdmLowerPortion p = DescribeLowerPortion(portion);
    if (p.kind != LdmLowerPortion::kRaw) continue;
    LdmTraceF("ProcessDisks: One more disk to check");
    disks[p.diskId] = &Utility::GetDiskByIds(stageId, computerId, p.diskId);
  }
  return disks;
}

bool IsEmulated(const Disk& disk) {
  return NamedVars::GetOrDefault<bool>(disk.Properties(), Keys::kEmulated, false);
}

}  // namespace

Common::Error PSLdmDriver::Deploy(PSDriverFactory* factory, const PortionMap& lower, const PortionMap& portions,
                                  const NamedVars::Bag& params) {
  try {
    return Deploy(factory, DisksOfLayer(lower, Properties()), portions, params);
  } catch (const Common::Error& e) {
    return e;
  }
}

Common::Error PSLdmDriver::Deploy(PSDriverFactory* factory, const DiskMap& disks, const PortionMap& portions,
                                  const NamedVars::Bag& params) {
  if (!factory) return Common::Error(CORVANE_HERE, Msg::Id::LdmWrongParameters, Msg::LdmWrongParameters);
  Common::Error result;
  try {
    result = DeployOnDisks(*factory, disks, portions, params);
  } catch (const Common::Error& e) {
    result = e;
  }
  // What was converted before a failure stays converted; the portions show
  // the disks as they now are.
  const Common::Error rebuilt = RebuildFromDisks(*factory);
  return result.HasError() ? result : rebuilt;
}

Common::Error PSLdmDriver::DeployOnDisks(PSDriverFactory& factory, const DiskMap& disks, const PortionMap& portions,
                                         const NamedVars::Bag& params) {
  // A disk that carries a dynamic-disk database already offers no portion
  // of the layer below: it is named as what it is.
  for (const auto& [id, disk] : disks) {
    LdmDisk* member = disk ? ldm_.FindDisk(id) : nullptr;
    if (member && static_cast<int>(ldm_.GetDiskState(*member)) > static_cast<int>(LdmDiskState::kBasic))
      return Common::Error(CORVANE_HERE, Msg::Id::LdmNotDynamicMember, Msg::LdmNotDynamicMember);
  }
  // A disk without a partition table offers no portion: nothing would be
  // converted, which must not pass for a converted disk.
  if (portions.empty()) return Common::Error(CORVANE_HERE, Msg::Id::LdmDiskNotInGroup, Msg::LdmDiskNotInGroup);
  // Every disk handed over is to be converted: one that no target portion
  // lies on would be left basic while the call answers success. The whole
  // request is refused before the first disk is touched.
  std::set<ObjectId> targeted;
  for (const auto& [id, portion] : portions) targeted.insert(DescribeLowerPortion(portion).diskId);
  for (const auto& [id, disk] : disks)
    if (disk && !targeted.count(id)) {
      LdmTraceF("Deploy: disk %u has no target portion", static_cast<unsigned>(id));
      return Common::Error(CORVANE_HERE, Msg::Id::LdmDiskNotInGroup, Msg::LdmDiskNotInGroup);
    }
  // 1. The way: an emulated disk leaves the change to the group's own
  // database; otherwise a Windows service would be asked first.
  bool emulated = false;
  for (const auto& [id, disk] : disks)
    if (disk && IsEmulated(*disk)) emulated = true;
  const int way = emulated ? kLdmWayOwnDatabase : (InitVdsWay() == kLdmWayVds ? kLdmWayVds : InitWinWay());

  // 2. The group: the one the caller names, else the computer's first.
  LdmDgAccess* group = nullptr;
  if (params.Has(Keys::kGroupGuid)) {
    const Guid wanted = params.Get<Guid>(Keys::kGroupGuid);
    if (!wanted.IsZero()) group = ldm_.FindGroupByGuid(wanted);
  }
  if (!group && !ldm_.GetGroups().empty()) group = ldm_.GetGroups().front().get();

  // 3. Every target portion lies on a basic disk the LDM layer knows.
  for (const auto& [id, portion] : portions) {
    LdmDisk* disk = ldm_.FindDisk(DescribeLowerPortion(portion).diskId);
    if (!disk) return Common::Error(CORVANE_HERE, Msg::Id::LdmDiskNotInGroup, Msg::LdmDiskNotInGroup);
    if (ldm_.GetDiskState(*disk) != LdmDiskState::kBasic)
      return Common::Error(CORVANE_HERE, Msg::Id::LdmNotDynamicMember, Msg::LdmNotDynamicMember);
  }

  // 4. Each disk once: on its first portion that is not free space, or on
  // its first portion when all of them are.
  std::map<ObjectId, ObjectId> pending;  // portion id -> disk id
  for (const auto& [id, portion] : portions) pending[id] = DescribeLowerPortion(portion).diskId;
  for (const auto& [id, portion] : portions) {
    const ObjectId diskId = pending.count(id) ? pending[id] : 0;
    if (!pending.count(id)) continue;
    bool allFree = true;
    for (const auto& [otherId, otherDisk] : pending)
      if (otherDisk == diskId && !portions.at(otherId).IsFree()) allFree = false;
    if (portion.IsFree() && !allFree) continue;
    for (auto it = pending.begin(); it != pending.end();) it = it->second == diskId ? pending.erase(it) : std::next(it);

    LdmDisk* disk = ldm_.FindDisk(diskId);
    if (way != kLdmWayOwnDatabase) {
      if (Common::Error e = ConvertThroughService(way, group, *disk, !portion.IsFree()); e.HasError()) return e;
      continue;
    }
    const bool existed = group != nullptr;
    if (!group) group = &ldm_.CreateDefaultDiskGroup();
    LdmTraceF("Deploy: convert disk %u into '%s'", static_cast<unsigned>(diskId), group->GetName().c_str());
    if (Common::Error e = group->ConvertDiskToDynamic(*disk, true, &factory); e.HasError()) return e;
    if (existed)
      if (Common::Error e = group->StoreDatabase(); e.HasError()) return e;
  }
  return Common::Error();
}

Common::Error PSLdmDriver::Remove(PSDriverFactory* factory, const PortionMap& raw, const PortionMap& layer,
                                  const NamedVars::Bag& params) {
  try {
    return Remove(factory, DisksOfLayer(raw, Properties()), layer, params);
  } catch (const Common::Error& e) {
    return e;
  }
}

Common::Error PSLdmDriver::Remove(PSDriverFactory* factory, const DiskMap& disks, const PortionMap& layer,
                                  const NamedVars::Bag& params) {
  if (!factory) return Common::Error(CORVANE_HERE, Msg::Id::LdmWrongParameters, Msg::LdmWrongParameters);
  MarkOutOfSync();
  Common::Error result;
  try {
    result = RemoveFromDisks(*factory, disks, layer, params);
  } catch (const Common::Error& e) {
    result = e;
  }
  // A cleanup changed the records only (and stored them or not): the
  // portions come from the records as they now are. A disk made basic
  // changed its table: the tables are read again.
  if (NamedVars::GetOrDefault<bool>(params, Keys::kRemoveCleanup, false)) {
    BuildPortions();
    return result;
  }
  const Common::Error rebuilt = RebuildFromDisks(*factory);
  return result.HasError() ? result : rebuilt;
}

Common::Error PSLdmDriver::RemoveFromDisks(PSDriverFactory& factory, const DiskMap& disks, const PortionMap& layer,
                                           const NamedVars::Bag& params) {
  const bool windowsLdm = NamedVars::GetOrDefault<bool>(params, Keys::kWindowsLdm, false);
  const bool initWindowsLdm = NamedVars::GetOrDefault<bool>(params, Keys::kInitWindowsLdm, false);
  const bool realOperation = NamedVars::GetOrDefault<bool>(params, Keys::kRealOperation, false);
  const bool cleanup = NamedVars::GetOrDefault<bool>(params, Keys::kRemoveCleanup, false);
  if (initWindowsLdm) {
    LdmTraceF("INIT WINDOWS LDM");
    static_cast<void>(InitWinWay());  // a way that cannot start refuses "WindowsLdm" below
  }
  // The disks an LDM portion of the layer lies on, in disk order.
  std::set<ObjectId> concerned;
  for (const auto& [id, portion] : layer) {
    const auto* location = dynamic_cast<const LdmLocation*>(&portion.GetLocation());
    if (!location) continue;
    for (const auto& [index, extent] : location->GetExtents())
      if (disks.count(extent.diskId)) concerned.insert(extent.diskId);
  }
  if (cleanup) {
    LdmTraceF("REMOVE CLEANUP");
    for (ObjectId diskId : concerned) {
      LdmDisk* disk = FindMemberById(diskId);
      LdmDgAccess* group = disk ? disk->GetGroup() : nullptr;
      if (!group) continue;
      // A volume whose part on the disk cannot be dropped stays as it is;
      // the disk leaves all the same.
      if (group->RemoveDiskFromVolumes(*disk).HasError()) LdmTraceF("REMOVE CLEANUP: a volume kept the disk");
      group->DeleteRecordByRid(disk->GetRid());
      // Out of the group before the store, so that no sector of the disk is
      // written: it is no longer a member the store replicates to.
      group->RemoveDiskFromGroup(*disk);
      if (realOperation)
        if (Common::Error e = group->StoreDatabase(); e.HasError()) return e;
    }
    return Common::Error();
  }
  LdmTraceF("CONVERT DYNAMIC DISK TO BASIC");
  // A member without a volume and without a free extent large enough for a
  // portion carries no portion of the layer; it is given back all the same,
  // rather than left dynamic under an answer of success.
  for (const auto& [id, disk] : disks)
    if (const LdmDisk* member = ldm_.FindDisk(id); disk && member && member->GetGroup()) concerned.insert(id);
  for (ObjectId diskId : concerned) {
    LdmDisk* disk = ldm_.FindDisk(diskId);
    if (!disk || !disk->GetGroup())
      return Common::Error(CORVANE_HERE, Msg::Id::LdmDiskNotInGroup, Msg::LdmDiskNotInGroup);
    if (windowsLdm) {
      if (Common::Error e = ConvertToBasicThroughWindows(*disk); e.HasError()) return e;
      continue;
    }
    if (Common::Error e = disk->GetGroup()->ConvertDiskToBasic(*disk, &factory); e.HasError()) return e;
  }
  return Common::Error();
}

LdmDisk* PSLdmDriver::FindMemberById(ObjectId diskId) const {
  if (LdmDisk* disk = ldm_.FindDisk(diskId)) return disk;
  for (const auto& [disk, id] : missingIds_)
    if (id == diskId) return const_cast<LdmDisk*>(disk);
  return nullptr;
}

Common::Error PSLdmDriver::RebuildFromDisks(PSDriverFactory& factory) {
  return ProcessDisks(factory.GetRawDriver().GetPortions(), LayerBelowLdm(factory));
}

}  // namespace Fdisk
