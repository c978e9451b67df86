// The LDM driver's volume operations: creating a volume, changing one
// (growing, shrinking, adding or removing a mirror, moving a RAID-5 column,
// reactivating it, setting its drive hint) and deleting one. Each reads its
// named variables, checks them against the LDM state, edits the group's
// records or hands the change to a Windows service (ldm_way.cpp), rebuilds
// the portions and, for a real change on the own database, stores the
// group's database.
#include <algorithm>
#include <list>
#include <map>
#include <optional>
#include <set>

#include "core/fdisk/ver2c/devicemapper/fast_plextor_io.h"
#include "core/fdisk/ver2c/ldm/ldm_simple_disk.h"
#include "core/fdisk/ver2c/ldm/ldm_trace.h"
#include "core/fdisk/ver2c/ldm/ps_ldm_driver.h"
#include "core/include/fdisk/ver2c/named_var_keys.h"
#include "core/include/fdisk/ver2c/named_vars_tools.h"
#include "messages/core_fdisk.h"
#include "messages/core_fdisk_ver2c_ldm.h"

namespace Fdisk {

namespace {

using NamedVars::GetOrDefault;
using NamedVars::GetVerified;
using NamedVars::ULong;

// A volume record's flag that keeps its deletion away from the Windows
// services.
constexpr std::uint32_t kVolumeFlagOwnWayOnly = 1u << 22;

[[noreturn]] void Raise(const Common::ErrorLocation& where, Common::MessageId id, Common::WideMessage text) {
  throw Common::Error(where, id, text);
}

void RaiseIfError(Common::Error e) {
  if (e.HasError()) throw e;
}

LdmDgAccess* FindRootGroup(const LdmComputer& computer) {
  for (const auto& g : computer.GetGroups())
    if (g->IsRoot()) return g.get();
  return nullptr;
}

// Where the shortest column of a striped plex ends: the rows from there on
// are those a growth adds (or completes).
std::uint64_t ShortestColumn(const LdmVblkRecord& volume) {
  if (volume.children.empty()) return 0;
  const LdmVblkRecord& plex = *volume.children.front();
  std::map<std::uint64_t, std::uint64_t> ends;
  for (std::uint64_t c = 0; c < plex.fields.columns; ++c) ends[c] = 0;
  for (const LdmVblkRecord* sd : plex.children)
    ends[sd->fields.column] = std::max(ends[sd->fields.column], sd->fields.vol_offset + sd->fields.size);
  std::uint64_t shortest = ~std::uint64_t{0};
  for (const auto& [column, end] : ends) shortest = std::min(shortest, end);
  return ends.empty() ? 0 : shortest;
}

}  // namespace

void PSLdmDriver::TakeBack(LdmDgAccess& group, std::list<LdmVblkRecord> before) {
  group.RestoreRecords(std::move(before));
  BuildPortions();
}

Common::Error PSLdmDriver::StoreChange(LdmDgAccess& group, std::list<LdmVblkRecord> before) {
  // Volumes with parity made in memory only are stored with this change:
  // their parity is written first.
  if (!group.ParityOwed().empty()) return WriteParityAndStore(group, {}, std::move(before));
  bool committed = false;
  return StoreRecords(group, std::move(before), committed);
}

Common::Error PSLdmDriver::StoreRecords(LdmDgAccess& group, std::list<LdmVblkRecord> before, bool& committed) {
  Common::Error e = group.StoreDatabase(committed);
  // Once a member holds the new records they are the group's: memory keeps
  // them, and the error of a member that missed them is returned.
  if (!committed) TakeBack(group, std::move(before));
  return e;
}

Common::Error PSLdmDriver::WriteParityFrom(LdmDgAccess& group, std::uint64_t volumeRid, std::uint64_t from) {
  const LdmVblkRecord* volume = group.FindRecord(volumeRid);
  DM::LdmSimpleDisk* device = nullptr;
  for (auto& [id, portion] : portions_) {
    auto* location = dynamic_cast<LdmLocation*>(&portion.GetLocation());
    if (!volume || !location || portion.GetDriverId() != GetId()) continue;
    if (ldm_.FindGroupByGuid(location->GetGroupGuid()) != &group ||
        group.FindVolumeByGuid(ToGuid(location->GetVolumeGuid().bytes).bytes) != volume)
      continue;
    device = dynamic_cast<DM::LdmSimpleDisk*>(location->GetSimpleDisk());
  }
  DM::Plextor* plextor = device ? device->GetPlextor() : nullptr;
  if (!plextor || plextor->GetPlexes().empty() || !plextor->GetPlexes().begin()->second->GetIO())
    return Common::Error(CORVANE_HERE, Msg::Id::LdmVolumeIoUnsupported, Msg::LdmVolumeIoUnsupported);
  DM::PlexIO& plex = *plextor->GetPlexes().begin()->second->GetIO();
  DM::RecommendedGranularity row(0);
  plex.Accept(row);
  const std::uint64_t stripe = volume->children.front()->fields.stripe_size;
  const std::uint64_t rowSectors = row.Granularity();
  if (!row.Found() || rowSectors == 0 || stripe == 0)
    return Common::Error(CORVANE_HERE, Msg::Id::LdmDatabaseDamaged, Msg::LdmDatabaseDamaged);
  // Row k holds column offsets [k * stripe, (k + 1) * stripe) of every
  // column and volume sectors [k * rowSectors, (k + 1) * rowSectors).
  const std::uint64_t size = volume->fields.vol_size;
  const std::uint64_t rows = size / rowSectors + (size % rowSectors != 0);
  try {
    for (std::uint64_t k = from / stripe; k < rows; ++k) {
      DM::RangeLock::Guard hold(plextor->GetIO().GetRangeLock(), k * rowSectors, rowSectors);
      DM::RecalculaterParity recalculate(k * rowSectors);
      plex.Accept(recalculate);
      if (recalculate.Error().HasError()) {
        LdmTraceF("GrowVolume: the parity of row %llu cannot be written", static_cast<unsigned long long>(k));
        return recalculate.Error();
      }
    }
  } catch (const Common::Error& e) {
    return e;  // a sector past a column's end is raised below
  }
  return Common::Error();
}

bool PSLdmDriver::HoldBackFailure(const std::string& groupGuid, std::uint64_t subdiskRid) {
  if (holdingFailuresOf_.empty() || groupGuid != holdingFailuresOf_) return false;
  // The records of the change are still in memory: the subdisk's extent is
  // what names the same member once the change is stored or taken back.
  for (const auto& g : ldm_.GetGroups()) {
    if (g->GetGuid() != groupGuid) continue;
    const LdmVblkRecord* subdisk = g->FindRecord(subdiskRid);
    if (subdisk && subdisk->fields.kind == Codec::Ldm::Kind::kSubdisk)
      heldFailures_.emplace_back(subdisk->fields.disk_rid, subdisk->fields.start);
  }
  LdmTraceF("Subdisk %llx failed while a change is written: recorded after it",
            static_cast<unsigned long long>(subdiskRid));
  return true;
}

Common::Error PSLdmDriver::WriteParityAndStore(LdmDgAccess& group, std::map<std::uint64_t, std::uint64_t> rows,
                                               std::list<LdmVblkRecord> before) {
  // The volumes whose parity is owed get it over all their rows.
  const std::set<std::uint64_t> owed = group.ParityOwed();
  for (std::uint64_t rid : owed) rows[rid] = 0;
  holdingFailuresOf_ = group.GetGuid();
  heldFailures_.clear();
  Common::Error e;
  try {
    for (const auto& [volumeRid, from] : rows) {
      e = WriteParityFrom(group, volumeRid, from);
      if (e.HasError()) break;
    }
    if (e.HasError()) {
      TakeBack(group, std::move(before));
    } else {
      bool committed = false;
      group.SetParityOwed({});
      e = StoreRecords(group, std::move(before), committed);
      // Records taken back keep the volumes in memory only: their parity
      // is owed again, the free space under them being anyone's meanwhile.
      if (!committed) group.SetParityOwed(owed);
    }
  } catch (...) {
    holdingFailuresOf_.clear();
    throw;
  }
  holdingFailuresOf_.clear();
  // The failures are recorded against the records that now stand: the
  // subdisk that begins where the failed one began, on the same disk.
  const auto held = std::move(heldFailures_);
  heldFailures_.clear();
  for (const auto& [diskRid, start] : held) {
    std::uint64_t rid = 0;
    for (const LdmVblkRecord& r : group.GetRecords())
      if (r.fields.kind == Codec::Ldm::Kind::kSubdisk && r.fields.disk_rid == diskRid && r.fields.start == start)
        rid = r.fields.rid;
    if (rid == 0) continue;  // the failed extent went with the change
    if (Common::Error recorded = RecordFailedSubdisk(group.GetGuid(), rid); recorded.HasError())
      LdmTraceF("The failed subdisk %llx could not be recorded (0x%X)", static_cast<unsigned long long>(rid),
                recorded.GetCode());
  }
  return e;
}

std::pair<LdmDgAccess*, LdmVblkRecord*> PSLdmDriver::FindVolumeOfPortion(ObjectId portionId) {
  auto it = portions_.find(portionId);
  if (it == portions_.end() || it->second.IsFree())
    Raise(CORVANE_HERE, Msg::Id::PsPartitionNotFound, Msg::PsPartitionNotFound);
  const auto* location = dynamic_cast<const LdmLocation*>(&it->second.GetLocation());
  // A portion of the layer below passes through this layer unchanged: it
  // has no LDM location and is no volume of this driver.
  if (!location || it->second.GetDriverId() != GetId())
    Raise(CORVANE_HERE, Msg::Id::PsDriverNotFound, Msg::PsDriverNotFound);
  LdmDgAccess* group = ldm_.FindGroupByGuid(location->GetGroupGuid());
  LdmVblkRecord* volume = group ? group->FindVolumeByGuid(ToGuid(location->GetVolumeGuid().bytes).bytes) : nullptr;
  if (!volume) Raise(CORVANE_HERE, Msg::Id::LdmVolumeIoUnsupported, Msg::LdmVolumeIoUnsupported);
  return {group, volume};
}

std::vector<LdmOpRequest> PSLdmDriver::ResolveRequestDisks(const LdmOpRequestQueue& queue, bool stalledToo,
                                                           bool wholeElements, LdmDgAccess** group) {
  std::vector<LdmOpRequest> out;
  // Without a group the first disk's decides, and a later disk of another
  // group is a request across groups; with one, such a disk is no member.
  const bool given = *group != nullptr;
  for (const LdmOpRequest& element : queue) {
    LdmDisk* disk = ldm_.FindDisk(static_cast<ObjectId>(element.rid));
    if (!disk) Raise(CORVANE_HERE, Msg::Id::PsDiskNotFound, Msg::PsDiskNotFound);
    const LdmDiskState state = disk->GetState();
    if (state != LdmDiskState::kDynamic && !(stalledToo && state == LdmDiskState::kStalled))
      Raise(CORVANE_HERE, Msg::Id::LdmNotDynamicMember, Msg::LdmNotDynamicMember);
    // RIDs are unique within one group only: a disk of another group would
    // be taken for the member that shares its RID.
    if (!*group) *group = disk->GetGroup();
    if (disk->GetGroup() != *group) {
      if (!given) Raise(CORVANE_HERE, Msg::Id::LdmGroupsDiffer, Msg::LdmGroupsDiffer);
      Raise(CORVANE_HERE, Msg::Id::LdmDiskNotInGroup, Msg::LdmDiskNotInGroup);
    }
    LdmOpRequest r;
    if (wholeElements) r = element;
    r.rid = disk->GetRid();
    r.size = element.size;
    r.reserved = element.reserved;
    out.push_back(r);
  }
  return out;
}

Common::Result PSLdmDriver::CreatePortion(const NamedVars::Bag& params) {
  try {
    const bool real = GetOrDefault<bool>(params, Keys::kRealOperation, false);
    LdmVolType kind = GetVerified<LdmVolType>(params, Keys::kVolumeType);
    const std::uint64_t size = GetVerified<std::uint64_t>(params, Keys::kVolumeSize);
    const std::uint32_t mirrors = GetOrDefault<ULong>(params, Keys::kNumberOfMirrors, ULong(1));
    const std::uint32_t stripe = GetOrDefault<ULong>(params, Keys::kStripeSize, ULong(128));
    const std::uint32_t partType = GetOrDefault<ULong>(params, Keys::kType, ULong(7));
    const bool primary = GetOrDefault<bool>(params, Keys::kPrimaryFlag, true);
    const bool boot = GetOrDefault<bool>(params, Keys::kActiveBootStatus, false);
    const bool retaining = GetOrDefault<bool>(params, Keys::kRetainingVolume, false);
    bool automatic = GetOrDefault<bool>(params, Keys::kAutomaticLayout, false);
    const std::uint32_t strategy = GetOrDefault<ULong>(params, Keys::kAutoStrategy, ULong(4));
    PSDriverFactory* factory = GetOrDefault<PSDriverFactory*>(params, Keys::kPSDriverFactory, nullptr);
    const LdmOpRequestQueue queue = GetOrDefault<LdmOpRequestQueue>(params, Keys::kOpRequest, {});
    const std::string hint = GetOrDefault<std::string>(params, Keys::kDriveHint, std::string());
    LdmTraceF("CREATE VOLUME");

    LdmDgAccess* group = nullptr;
    if (queue.empty()) {
      automatic = true;
      group = FindRootGroup(ldm_);
      if (!group) Raise(CORVANE_HERE, Msg::Id::LdmNoRootGroup, Msg::LdmNoRootGroup);
      if (kind == LdmVolumeKind::kInvalid) kind = LdmVolumeKind::kSimple;
    }
    std::vector<LdmOpRequest> disks = ResolveRequestDisks(queue, true, true, &group);
    if (automatic) {
      std::vector<LdmAutoExtent> given, chosen;
      for (const LdmOpRequest& r : disks) given.push_back({r.rid, r.size, 0, 0});
      RaiseIfError(group->AutoSizeCreateVolume(kind, size, mirrors, stripe, given, strategy, chosen));
      disks.clear();
      for (const LdmAutoExtent& e : chosen) disks.push_back({.rid = e.rid, .size = e.size});
    }
    LdmCreateRequest request;
    request.kind = kind;
    request.size = size;
    request.mirrors = mirrors;
    request.stripe = stripe;
    request.disks = disks;
    request.partType = partType;
    request.retaining = retaining;
    request.primary = primary;
    request.boot = boot;
    request.factory = factory;
    // A real creation may go to a Windows service; without one (always, but
    // for the stand-ins tests install) the group's own database makes it.
    if (auto served = CreateThroughService(*group, request, hint, params)) return *served;
    // The records from before the creation, put back when it cannot be
    // written in full.
    std::list<LdmVblkRecord> before;
    if (real) before = group->SnapshotRecords();
    std::uint64_t identity = 0;
    RaiseIfError(group->CreateVolume(request, &identity));
    if (real) MarkOutOfSync();
    if (!hint.empty()) {
      LdmTraceF("SET DRIVE HINT");
      LdmVblkRecord* volume = group->FindVolumeByIdentity(identity);
      if (!volume) {
        LdmTraceF("CreatePortion(): Failed to find volume record for set drive hint");
        Raise(CORVANE_HERE, Msg::Id::LdmVolumeIoUnsupported, Msg::LdmVolumeIoUnsupported);
      }
      group->SetDriveHint(*volume, &hint);
    }
    BuildPortions();
    if (!real) {
      // Kept in memory, a new parity volume's columns hold whatever the free
      // space holds: its parity is written by the store that takes it to
      // the disks.
      const LdmVblkRecord* made = group->FindVolumeByIdentity(identity);
      if (made && IsParityKind(group->GetVolumeKind(*made))) group->OweParity(made->fields.rid);
    } else {
      // The columns of a new parity volume hold whatever the free space
      // held: the parity of every row is computed over it before the store,
      // so that a column lost later is rebuilt to what was read before.
      const LdmVblkRecord* made = group->FindVolumeByIdentity(identity);
      if (made && IsParityKind(group->GetVolumeKind(*made))) {
        RaiseIfError(WriteParityAndStore(*group, {{made->fields.rid, 0}}, std::move(before)));
      } else {
        RaiseIfError(StoreChange(*group, std::move(before)));
      }
    }
    return Common::Result{static_cast<std::int32_t>(identity), Common::Error()};
  } catch (const Common::Error& e) {
    return Common::MakeErrorResult(e);
  }
}

Common::Error PSLdmDriver::DeletePortion(const NamedVars::Bag& params) {
  try {
    LdmTraceF("DELETE VOLUME");
    const bool real = GetOrDefault<bool>(params, Keys::kRealOperation, false);
    const ObjectId portionId = GetVerified<ULong>(params, Keys::kPortionID);
    auto [group, volume] = FindVolumeOfPortion(portionId);
    LdmWayRequest request;
    request.capable = (volume->fields.vol_flags & kVolumeFlagOwnWayOnly) == 0;
    request.group = group;
    request.volume = volume;
    const int way = ChooseDeleteWay(request, real);
    RaiseIfError(LdmWayError(way));
    if (way != kLdmWayOwnDatabase) {
      RaiseIfError(DeleteThroughService(way, *group, *volume));
      BuildPortions();
      return Common::Error();
    }
    std::list<LdmVblkRecord> before;
    if (real) before = group->SnapshotRecords();
    group->DeleteVolume(*volume);
    BuildPortions();
    // Without a real operation the deletion stays in memory: nothing of the
    // volume is lost on the disks.
    if (real) RaiseIfError(StoreChange(*group, std::move(before)));
    return Common::Error();
  } catch (const Common::Error& e) {
    return e;
  }
}

Common::Error PSLdmDriver::ChangePortion(const NamedVars::Bag& params) {
  try {
    MarkOutOfSync();
    const bool windowsLdm = GetOrDefault<bool>(params, Keys::kWindowsLdm, false);
    const bool real = GetOrDefault<bool>(params, Keys::kRealOperation, false);
    // With "WindowsLdm" a real change whose check passes goes to the
    // configuration library (when its way starts), which also stores it.
    bool byWindows = false;
    const ObjectId portionId = GetVerified<ULong>(params, Keys::kPortionBareName);
    const auto found = FindVolumeOfPortion(portionId);
    LdmDgAccess* const group = found.first;
    LdmVblkRecord* const volume = found.second;
    const std::uint64_t changedRid = volume->fields.rid;
    const bool removeMirror = GetOrDefault<bool>(params, Keys::kRemoveMirror, false);
    const bool addMirror = GetOrDefault<bool>(params, Keys::kAddMirror, false);
    const bool replaceColumn = GetOrDefault<bool>(params, Keys::kReplaceColumn, false);
    const bool reactivate = GetOrDefault<bool>(params, Keys::kReactivateVolume, false);
    const LdmOpRequestQueue queue = GetOrDefault<LdmOpRequestQueue>(params, Keys::kOpRequest, {});
    if (addMirror && (removeMirror || replaceColumn))
      Raise(CORVANE_HERE, Msg::Id::LdmTooFewDisks, Msg::LdmTooFewDisks);
    auto requestDisks = [&] {
      if (queue.empty()) Raise(CORVANE_HERE, Msg::Id::LdmTooFewDisks, Msg::LdmTooFewDisks);
      LdmDgAccess* of = group;
      return ResolveRequestDisks(queue, false, false, &of);
    };
    // The records from before the change, put back when it cannot be
    // written in full.
    std::list<LdmVblkRecord> before;
    if (real) before = group->SnapshotRecords();
    // A grown parity volume: its column length before the growth.
    std::optional<std::uint64_t> parityRowsFrom;

    if (reactivate) {
      if (Common::Error e = group->ReactivateVolume(*volume); e.HasError()) return e;
    } else if (removeMirror) {
      LdmTraceF("REMOVE MIRROR");
      const std::uint32_t number = GetVerified<ULong>(params, Keys::kPlexIndex);
      LdmVblkRecord* plex = group->FindPlexByNumber(*volume, number);
      if (!plex) Raise(CORVANE_HERE, Msg::Id::LdmPlexNotFound, Msg::LdmPlexNotFound);
      byWindows = ChangesThroughWindows(windowsLdm, real, [&](std::uint32_t word) {
        return group->WinCheckRemoveMirror(*volume, *plex, word);
      });
      RaiseIfError(byWindows ? group->WinRemoveMirror(*volume, *plex) : group->RemoveMirror(*volume, *plex, 0));
    } else if (replaceColumn) {
      LdmTraceF("REPLACE RAID5 COLUMN");
      const std::uint32_t column = GetVerified<ULong>(params, Keys::kStripeIndex);
      const std::vector<LdmOpRequest> disks = requestDisks();
      byWindows = ChangesThroughWindows(windowsLdm, real, nullptr);
      RaiseIfError(byWindows ? group->WinReplaceRAID5Column(*volume, column, disks.front().rid)
                             : group->ReplaceRAID5Column(*volume, column, disks.front().rid, 0));
    } else if (!addMirror) {
      const std::string hint = GetOrDefault<std::string>(params, Keys::kDriveHint, std::string());
      const std::uint64_t size = GetOrDefault<std::uint64_t>(params, Keys::kVolumeSize, 0);
      // The size is checked before anything changes, the hint included: a
      // hint left in memory after a refusal would reach the disks with the
      // next unrelated store.
      if (size == 0) Raise(CORVANE_HERE, Msg::Id::LdmTooFewDisks, Msg::LdmTooFewDisks);
      const std::uint64_t current = group->GetVolumeSize(*volume);
      const std::uint64_t volumeRid = volume->fields.rid;
      if (size == current && hint.empty()) return Common::Error();
      if (size == current) byWindows = ChangesThroughWindows(windowsLdm, real, nullptr);
      if (size > current) {
        LdmTraceF("VOLUME GROW");
        const std::vector<LdmOpRequest> disks = requestDisks();
        const bool modifyType = GetOrDefault<bool>(params, Keys::kModifyVolumeType, false);
        byWindows = ChangesThroughWindows(windowsLdm, real, [&](std::uint32_t) {
          return group->WinCheckGrowVolume(*volume, size, LdmAutoExtentsOf(disks));
        });
        if (!byWindows && IsParityKind(group->GetVolumeKind(*volume))) {
          // The rows a growth adds hold whatever the free space held; their
          // parity is written before the records are stored, which only a
          // real operation does. Kept in memory, the growth would reach the
          // disks with a later store and no parity.
          if (!real) Raise(CORVANE_HERE, Msg::Id::LdmWrongParameters, Msg::LdmParityGrowthNotReal);
          parityRowsFrom = ShortestColumn(*volume);
        }
        // Where the dynamic-disk service knows the group but does not make
        // the change, existing subdisks keep their extents and RIDs: the
        // growth comes as new subdisks only.
        const bool onlyNewSubdisks = windowsLdm && !byWindows;
        const std::uint32_t growOptions = onlyNewSubdisks ? kLdmGrowNeverInPlace : 0;
        RaiseIfError(byWindows ? group->WinGrowVolume(*volume, size, LdmAutoExtentsOf(disks))
                               : group->GrowVolume(*volume, size, disks, modifyType, growOptions));
      } else if (size < current) {
        LdmTraceF("SHRINK VOLUME");
        RaiseIfError(group->ShrinkVolume(*volume, size, 0));
      }
      if (!hint.empty()) {
        LdmTraceF("SET DRIVE HINT");
        LdmVblkRecord* changed = group->FindRecord(volumeRid);
        if (!changed) Raise(CORVANE_HERE, Msg::Id::LdmVolumeIoUnsupported, Msg::LdmVolumeIoUnsupported);
        if (byWindows) {
          RaiseIfError(group->WinSetDriveHint(*changed, hint));
        } else {
          group->SetDriveHint(*changed, &hint);
        }
      }
    } else {
      LdmTraceF("ADD MIRROR");
      const std::vector<LdmOpRequest> disks = requestDisks();
      byWindows = ChangesThroughWindows(windowsLdm, real, [&](std::uint32_t word) {
        return group->WinCheckAddMirror(*volume, LdmAutoExtentsOf(disks), word);
      });
      RaiseIfError(byWindows ? group->WinAddMirror(*volume, LdmAutoExtentsOf(disks))
                             : group->AddMirror(*volume, disks, 0));
    }
    BuildPortions();
    if (!real || byWindows) return Common::Error();
    if (parityRowsFrom) return WriteParityAndStore(*group, {{volume->fields.rid, *parityRowsFrom}}, std::move(before));
    RaiseIfError(StoreChange(*group, std::move(before)));
    // A copy the change left out of date (a plex added, a disk back, a
    // column moved) is brought up to date now that the change is stored.
    if (addMirror || reactivate || replaceColumn) return ResyncVolume(*group, changedRid);
    return Common::Error();
  } catch (const Common::Error& e) {
    return e;
  }
}

}  // namespace Fdisk
