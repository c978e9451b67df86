// Bringing disks and volumes of a disk group back, and the edits of
// existing redundant volumes: removing a mirror's plex, moving a RAID-5
// column to another disk, reactivating a volume. Only records change; the
// data a resynchronisation or regeneration would copy is not touched, so
// the marks that say a copy is not current (plex flag 0x02, subdisk flag
// 0x08) are set here and never cleared here.
#include <algorithm>
#include <cstring>

#include "core/fdisk/ver2c/ldm/ldm_database.h"
#include "core/fdisk/ver2c/ldm/ldm_trace.h"
#include "messages/core_fdisk_ver2c_ldm.h"

namespace Fdisk {

using namespace Codec::Ldm;

namespace {

// Plex flag that MarkVolumeActive clears, unlike the not-synchronised flag, which it leaves
// standing.
constexpr std::uint32_t kPlexNotActive = 0x08;
constexpr std::uint32_t kDiskRecordRegenerate = 0x200;
// Made up of 0x200, 0x10 and 0x04. A disk record asks for regeneration when 0x200 is set without
// both of the others; with all three set it does not.
constexpr std::uint32_t kDiskRecordRegenerateMask = 0x214;

// Compares a fixed field that has no terminator when the text fills all 14 bytes. The check of the
// byte after the text keeps "ACTIVE" from matching a longer word. The text must not be longer than
// the field.
bool TextIs(const std::array<std::uint8_t, 14>& field, const char* text) {
  const std::size_t n = std::strlen(text);
  return std::memcmp(field.data(), text, n) == 0 && (n == field.size() || field[n] == 0);
}

}  // namespace

// Checks that the requested disks belong to the group and are in a state an edit can start from;
// the first one that fails decides the error. Stalled disks pass, so callers that cannot use them
// have to test for that state themselves.
Common::Error LdmDgAccess::ValidateRequestSpaceArray(const std::vector<LdmOpRequest>& requests) const {
  if (requests.empty()) return Common::Error(CORVANE_HERE, Msg::Id::LdmTooFewDisks, Msg::LdmTooFewDisks);
  for (const LdmOpRequest& r : requests) {
    const LdmDisk* disk = FindDiskByRid(r.rid);
    if (!disk) return Common::Error(CORVANE_HERE, Msg::Id::LdmDiskNotInGroup, Msg::LdmDiskNotInGroup);
    switch (disk->GetState()) {
      case LdmDiskState::kDynamic:
      case LdmDiskState::kForeign:
      case LdmDiskState::kStalled: break;
      case LdmDiskState::kMissing: return Common::Error(CORVANE_HERE, Msg::Id::LdmDiskMissing, Msg::LdmDiskMissing);
      case LdmDiskState::kIncompatible:
        return Common::Error(CORVANE_HERE, Msg::Id::LdmDatabaseVersion, Msg::LdmDatabaseVersion);
      case LdmDiskState::kCorrupted:
        return Common::Error(CORVANE_HERE, Msg::Id::LdmDatabaseDamaged, Msg::LdmDatabaseDamaged);
      default: return Common::Error(CORVANE_HERE, Msg::Id::LdmNotDynamicMember, Msg::LdmNotDynamicMember);
    }
  }
  return Common::Error();
}

// Changes only stalled disks. Other unsuitable states are passed over without an error and left to
// ValidateRequestSpaceArray.
Common::Error LdmDgAccess::ReactivateRequestSpaceArray(const std::vector<LdmOpRequest>& requests) {
  if (requests.empty()) return Common::Error(CORVANE_HERE, Msg::Id::LdmTooFewDisks, Msg::LdmTooFewDisks);
  for (const LdmOpRequest& r : requests) {
    LdmDisk* disk = FindDiskByRid(r.rid);
    if (!disk) return Common::Error(CORVANE_HERE, Msg::Id::LdmDiskNotInGroup, Msg::LdmDiskNotInGroup);
    if (disk->GetState() == LdmDiskState::kStalled)
      if (Common::Error e = ReactivateDisk(*disk); e.HasError()) return e;
  }
  return Common::Error();
}

// Subdisks whose disk is not found are skipped, so a damaged volume can still have its remaining
// disks reactivated. A disk holding several subdisks is handled once, because its state is no
// longer stalled the second time.
Common::Error LdmDgAccess::ReactivateVolumeDisks(const LdmVblkRecord& volume) {
  for (const LdmVblkRecord* plex : volume.children)
    for (const LdmVblkRecord* sd : plex->children) {
      LdmDisk* disk = FindDiskByRid(sd->fields.disk_rid);
      if (disk && disk->GetState() == LdmDiskState::kStalled)
        if (Common::Error e = ReactivateDisk(*disk); e.HasError()) return e;
    }
  return Common::Error();
}

// Before the disk counts as dynamic again, the redundant copies on it are marked as out of date,
// in all volumes that use it and not just the one being edited. Until then the stalled state
// itself told readers this; without the marks that knowledge would be lost with the state change.
Common::Error LdmDgAccess::ReactivateDisk(LdmDisk& disk) {
  LdmTraceF("ReactivateDisk: '%s'", disk.GetName().c_str());
  for (auto& sd : records_) {
    // The test for rid 0 keeps a disk without a record from claiming subdisks whose disk_rid is
    // also 0.
    if (sd.fields.kind != Kind::kSubdisk || sd.fields.disk_rid != disk.GetRid() || disk.GetRid() == 0) continue;
    LdmVblkRecord* plex = FindRecord(sd.fields.plex_rid);
    if (!plex || plex->fields.kind != Kind::kPlex) continue;
    const LdmVblkRecord* volume = FindRecord(plex->fields.parent);
    if (!volume || volume->fields.kind != Kind::kVolume) continue;
    const LdmVolumeKind kind = GetVolumeKind(*volume);
    // A mirror is marked by whole plex, a parity volume by single subdisk. Other kinds have no
    // second copy to bring the data up to date from, so nothing is marked.
    if (IsMirrorKind(kind)) plex->fields.plex_flags |= kPlexFlagNotSynced;
    if (IsParityKind(kind)) sd.fields.sd_flags |= kSubdiskFlagNotRebuilt;
  }
  disk.SetState(LdmDiskState::kDynamic);
  RecomputeFreeSpace(disk);
  RebuildVolumeObjects();
  return Common::Error();
}

// Sets the plexes and the volume to "ACTIVE" and gives a new commit id only to records that really
// change, so a second call leaves the records as they are.
void LdmDgAccess::MarkVolumeActive(LdmVblkRecord& volume) {
  for (LdmVblkRecord* plex : volume.children) {
    // Subdisk flag 0x08 and plex flag 0x02 stay: the copies they mark were
    // not regenerated or resynchronised, and readers must keep them out.
    if (plex->fields.plex_flags & kPlexNotActive) {
      plex->fields.commit_id = NextCommitId();
      plex->fields.plex_flags &= ~kPlexNotActive;
    }
    if (plex->fields.plex_state != "ACTIVE") {
      plex->fields.plex_state = "ACTIVE";
      plex->fields.commit_id = NextCommitId();
    }
  }
  // The volume's state is a fixed byte field and not a string like the plex state, hence the
  // different comparison.
  if (!TextIs(volume.fields.vol_state, "ACTIVE")) {
    SetVolumeActive(volume.fields);
    volume.fields.commit_id = NextCommitId();
  }
  RebuildVolumeObjects();
}

// Stricter than what MarkVolumeActive sets up: a volume with a plex still to be synchronised or a
// subdisk still to be rebuilt is not active, even if all its states say "ACTIVE".
bool LdmDgAccess::IsVolumeActive(const LdmVblkRecord& volume) const {
  if (!TextIs(volume.fields.vol_state, "ACTIVE")) return false;
  for (const LdmVblkRecord* plex : volume.children) {
    if (plex->fields.plex_state != "ACTIVE" || (plex->fields.plex_flags & (kPlexFlagNotSynced | kPlexNotActive)))
      return false;
    for (const LdmVblkRecord* sd : plex->children)
      if (sd->fields.sd_flags & kSubdiskFlagNotRebuilt) return false;
  }
  return true;
}

// Looks at the first plex only. One subdisk on an absent disk is enough to make the whole column
// missing, even if its other subdisks are present.
bool LdmDgAccess::IsColumnMissing(const LdmVblkRecord& volume, std::uint64_t column) const {
  if (volume.children.empty()) return false;
  bool held = false;
  for (const LdmVblkRecord* sd : volume.children.front()->children) {
    if (sd->fields.column != column) continue;
    held = true;
    const LdmDisk* disk = FindDiskByRid(sd->fields.disk_rid);
    if (!disk || disk->GetState() == LdmDiskState::kMissing) return true;
  }
  // A column that no subdisk holds is missing too.
  return !held;
}

// A column is not current when its disk is stalled, its disk record asks
// for regeneration, or one of its subdisks carries the regeneration mark.
bool LdmDgAccess::ColumnNeedsRegeneration(const LdmVblkRecord& volume, std::uint64_t column) const {
  if (volume.children.empty()) return false;
  for (const LdmVblkRecord* sd : volume.children.front()->children) {
    if (sd->fields.column != column) continue;
    const LdmDisk* disk = FindDiskByRid(sd->fields.disk_rid);
    // An absent disk is reported by IsColumnMissing and not here, so a column is current only when
    // both methods answer false.
    if (!disk) return false;
    if (disk->GetState() == LdmDiskState::kStalled) return true;
    if (sd->fields.sd_flags & kSubdiskFlagNotRebuilt) return true;
    const LdmVblkRecord* record = FindRecord(sd->fields.disk_rid);
    // Flags of 0x200 leave 0x200 under the mask and ask for regeneration; flags of 0x214 equal the
    // mask and do not.
    if (record && (record->fields.dk_flags & kDiskRecordRegenerate) &&
        (record->fields.dk_flags & kDiskRecordRegenerateMask) != kDiskRecordRegenerateMask)
      return true;
  }
  return false;
}

// A stalled disk does not break a plex: its data is there but may be old, which PlexNeedsResync
// reports instead.
bool LdmDgAccess::IsPlexBroken(const LdmVblkRecord& plex) const {
  for (const LdmVblkRecord* sd : plex.children) {
    const LdmDisk* disk = FindDiskByRid(sd->fields.disk_rid);
    if (!disk || disk->GetState() == LdmDiskState::kMissing || disk->GetState() == LdmDiskState::kCorrupted)
      return true;
  }
  return false;
}

// Answers false for a broken plex, since nothing can be copied onto it. False therefore does not
// mean the plex is current; callers looking for a good copy test IsPlexBroken as well.
bool LdmDgAccess::PlexNeedsResync(const LdmVblkRecord& plex) const {
  if (IsPlexBroken(plex)) return false;
  if (plex.fields.plex_flags & kPlexFlagNotSynced) return true;
  for (const LdmVblkRecord* sd : plex.children) {
    const LdmDisk* disk = FindDiskByRid(sd->fields.disk_rid);
    if (!disk) return false;
    if (disk->GetState() == LdmDiskState::kStalled) return true;
  }
  return false;
}

// Returns the first plex, in child order, that can serve as the source of current data. Beyond
// being whole and synchronised, each of its subdisks needs a disk record that does not ask for
// regeneration and a disk that is dynamic or foreign.
const LdmVblkRecord* LdmDgAccess::FindFirstUsablePlex(const LdmVblkRecord& volume) const {
  for (const LdmVblkRecord* plex : volume.children) {
    if (IsPlexBroken(*plex) || PlexNeedsResync(*plex)) continue;
    bool usable = true;
    for (const LdmVblkRecord* sd : plex->children) {
      const LdmVblkRecord* record = FindRecord(sd->fields.disk_rid);
      const LdmDisk* disk = FindDiskByRid(sd->fields.disk_rid);
      const std::uint32_t flags = record ? record->fields.dk_flags : 0;
      // Flags without 0x200 pass, 0x214 passes, and 0x200 alone fails. A missing record fails
      // whatever the flags.
      const bool recordOk = record && (!(flags & kDiskRecordRegenerate) || flags == kDiskRecordRegenerateMask);
      const bool diskOk =
          disk && (disk->GetState() == LdmDiskState::kDynamic || disk->GetState() == LdmDiskState::kForeign);
      if (!recordOk || !diskOk) usable = false;
    }
    if (usable) return plex;
  }
  return nullptr;
}

// Passing null starts at the first plex; passing the plex returned last continues behind it, so
// repeated calls walk through all plexes that need copying. A previous plex that has left the
// volume ends the walk with null.
const LdmVblkRecord* LdmDgAccess::FindNextPlexToResync(const LdmVblkRecord& volume,
                                                       const LdmVblkRecord* previous) const {
  auto it = volume.children.begin();
  if (previous) {
    it = std::find(volume.children.begin(), volume.children.end(), previous);
    if (it == volume.children.end()) return nullptr;
    ++it;
  }
  for (; it != volume.children.end(); ++it)
    if (PlexNeedsResync(**it)) return *it;
  return nullptr;
}

// Follows each subdisk on the disk up to its volume. A volume passes when it has exactly one plex
// and its vol_type is not 4, however many subdisks it has. Subdisks without a volume are skipped,
// and a disk without subdisks gives true.
bool LdmDgAccess::DiskHasOnlySimpleVolumes(const LdmDisk& disk) const {
  for (const auto& sd : records_) {
    if (sd.fields.kind != Kind::kSubdisk || sd.fields.disk_rid != disk.GetRid()) continue;
    const LdmVblkRecord* plex = FindRecord(sd.fields.plex_rid);
    const LdmVblkRecord* volume = plex ? FindRecord(plex->fields.parent) : nullptr;
    if (!volume) continue;
    if (volume->children.size() != 1 || volume->fields.vol_type == 4) return false;
  }
  return true;
}

bool LdmDgAccess::HasGptDisk() const {
  return std::any_of(members_.begin(), members_.end(), [](const LdmDisk* d) { return d->IsGpt(); });
}

void LdmDgAccess::SetDriveHint(LdmVblkRecord& volume, const std::string* hint) {
  // The field holds 255 bytes and a terminator; the reader keeps 254 of them.
  volume.fields.mount_name = hint ? hint->substr(0, 254) : std::string(" ");
  // An empty hint is stored as a single space, just like a null one, so the field is never empty.
  if (volume.fields.mount_name.empty()) volume.fields.mount_name = " ";
}

// Apart from the optional reactivation, all refusals come before the first record is changed,
// which is why no backup is taken here.
Common::Error LdmDgAccess::RemoveMirror(LdmVblkRecord& volume, LdmVblkRecord& plex, std::uint32_t options) {
  if (!IsMirrorKind(GetVolumeKind(volume)))
    return Fail(CORVANE_HERE, Msg::Id::LdmWrongParameters, Msg::LdmWrongParameters,
                "RemoveMirror: Try to remove mirror on non-mirror volume");
  if (plex.fields.kind != Kind::kPlex || plex.fields.parent != volume.fields.rid ||
      std::find(volume.children.begin(), volume.children.end(), &plex) == volume.children.end())
    return Fail(CORVANE_HERE, Msg::Id::LdmTooFewDisks, Msg::LdmTooFewDisks, "RemoveMirror: Plex is not child of volume");
  // Reactivation does not turn an old copy into a current one for the check below: before it the
  // stalled state rules the plex out, and after it the mark set by ReactivateDisk does.
  if (options & kLdmReactivateStalled) {
    if (Common::Error e = ReactivateVolumeDisks(volume); e.HasError()) {
      LdmTraceF("AddMirror: Failed to reactivate stalled disks by volume");
      return e;
    }
  }
  // The plexes that stay must hold a current copy: removing the only one
  // would leave the volume on data that was never brought up to date.
  bool currentStays = false;
  for (const LdmVblkRecord* other : volume.children)
    if (other != &plex && !IsPlexBroken(*other) && !PlexNeedsResync(*other)) currentStays = true;
  if (!currentStays)
    return Fail(CORVANE_HERE, Msg::Id::LdmVolumeUnrecoverable, Msg::LdmVolumeUnrecoverable,
                "RemoveMirror: no current copy would stay");
  DeletePlex(plex);
  volume.fields.commit_id = NextCommitId();
  RebuildVolumeObjects();
  return Common::Error();
}

// Moves a column by freeing its subdisks and adding new ones with the same column number on the
// target. The data is not carried over; the new subdisks are marked so that parity has to rebuild
// them. The target may be the disk that holds the column now, but not one that holds another
// column.
Common::Error LdmDgAccess::ReplaceRAID5Column(LdmVblkRecord& volume, std::uint64_t column, std::uint64_t targetRid,
                                              std::uint32_t options) {
  LdmTraceF("ReplaceRAID5Column LDM");
  if (GetVolumeState(volume) == LdmHealth::kFailed)
    return Fail(CORVANE_HERE, Msg::Id::LdmVolumeUnrecoverable, Msg::LdmVolumeUnrecoverable,
                "ReplaceRAID5Column - can't replace column on failed volume");
  // Only a parity layout can regenerate the moved column's data.
  if (!IsParityKind(GetVolumeKind(volume)) || volume.children.empty() ||
      column >= volume.children.front()->fields.columns)
    return Fail(CORVANE_HERE, Msg::Id::LdmWrongParameters, Msg::LdmWrongParameters,
                "ReplaceRAID5Column: not a column of a RAID-5 volume");
  LdmVblkRecord& plex = *volume.children.front();
  // Used as the length of one column: the placement loop fills exactly this much under a single
  // column number.
  const std::uint64_t length = GetPlexLength(plex);
  LdmDisk* target = FindDiskByRid(targetRid);
  if (!target) {
    LdmTraceF("ReplaceRAID5Column: No Disk access object for disk with rid=%llx",
              static_cast<unsigned long long>(targetRid));
    return Common::Error(CORVANE_HERE, Msg::Id::LdmRecordMissing, Msg::LdmRecordMissing);
  }
  // A missing target is refused at once, while a stalled one may still become usable through the
  // reactivation further down.
  if (target->GetState() == LdmDiskState::kMissing)
    return Fail(CORVANE_HERE, Msg::Id::LdmDiskMissing, Msg::LdmDiskMissing,
                "ReplaceRAID5Column: Can't replace column to missing disk");
  // A disk that already holds another column would carry two of them.
  for (const LdmVblkRecord* sd : plex.children)
    if (sd->fields.disk_rid == targetRid && sd->fields.column != column)
      return Fail(CORVANE_HERE, Msg::Id::LdmDiskNotInGroup, Msg::LdmDiskNotInGroup,
                  "ReplaceRAID5Column: target disk already holds a column of the volume");
  // Parity rebuilds one column: while another column is missing or out of
  // date, the column asked for holds data that exists nowhere else, and
  // freeing its space would lose it.
  for (const LdmVblkRecord* sd : plex.children) {
    const std::uint64_t other = sd->fields.column;
    // The column being replaced may itself be missing or out of date, which is the usual reason to
    // move it. With columns 0, 1 and 2, replacing 1 requires 0 and 2 to be current.
    if (other != column && (IsColumnMissing(volume, other) || ColumnNeedsRegeneration(volume, other)))
      return Fail(CORVANE_HERE, Msg::Id::LdmVolumeUnrecoverable, Msg::LdmVolumeUnrecoverable,
                  "ReplaceRAID5Column: another column of the volume is not current");
  }
  // The check above has already refused stalled disks under the other columns, so among the
  // volume's disks only that of the replaced column can still be stalled here.
  if (options & kLdmReactivateStalled) {
    if (Common::Error e = ReactivateVolumeDisks(volume); e.HasError()) {
      LdmTraceF("AddMirror: Failed to reactivate stalled disks by volume");
      return e;
    }
    // The target need not belong to the volume yet, in which case the call above has not reached
    // it.
    if (target->GetState() == LdmDiskState::kStalled)
      if (Common::Error e = ReactivateDisk(*target); e.HasError()) {
        LdmTraceF("AddMirror: Failed to reactivate stalled disks by space request");
        return e;
      }
  }
  if (target->GetState() == LdmDiskState::kStalled)
    return Fail(CORVANE_HERE, Msg::Id::LdmDiskStalled, Msg::LdmDiskStalled,
                "ReplaceRAID5Column: Can't replace column to stalled disk");
  // Narrower than ValidateRequestSpaceArray: a foreign disk is refused as a target too.
  if (target->GetState() != LdmDiskState::kDynamic)
    return Common::Error(CORVANE_HERE, Msg::Id::LdmNotDynamicMember, Msg::LdmNotDynamicMember);
  // Measured before the old column is freed, so a target that already holds this column needs the
  // full length free besides it.
  RecomputeFreeSpace(*target);
  if (target->GetTotalFreeSpace() < length) {
    LdmTraceF("ReplaceRAID5Column: No enough free space on disk with rid=%llx",
              static_cast<unsigned long long>(targetRid));
    return Common::Error(CORVANE_HERE, Msg::Id::LdmNotEnoughSpace, Msg::LdmNotEnoughSpace);
  }
  // Looked up before the backup so that a missing disk record can be refused without a rollback.
  LdmVblkRecord* diskRecord = FindRecord(targetRid);
  if (!diskRecord || diskRecord->fields.kind != Kind::kDisk)
    return Common::Error(CORVANE_HERE, Msg::Id::LdmRecordMissing, Msg::LdmRecordMissing);

  BackupVolume(volume);
  DeleteColumn(plex, column);
  std::uint64_t offset = 0;
  // The column may be split over several free extents. For a length of 1000 and extents of 700 and
  // 500, the first pass takes 700 at offset 0, and the second asks for 300 and takes 300 at offset
  // 700.
  while (offset < length) {
    const auto extent = target->FindFreeSpace(length - offset);
    // An extent of length 0 would not move the offset and the loop would never end, so it counts
    // as no space. The old column is already deleted at this point, and the rollback brings it
    // back.
    if (!extent || extent->length == 0) {
      Rollback();
      return Common::Error(CORVANE_HERE, Msg::Id::LdmNoFreeExtent, Msg::LdmNoFreeExtent);
    }
    // The extent may be longer than what is left, so the amount is cut to the remainder. The
    // subdisk's start is stored relative to the disk's public region, hence the subtraction below.
    const std::uint64_t take = std::min(extent->length, length - offset);
    // The new column holds whatever the disk held: it needs regeneration.
    AddSubdisk(plex, *diskRecord, extent->start - target->GetPublicStart(), take, offset, column,
               kSubdiskFlagNotRebuilt);
    offset += take;
    // The space just taken has to leave the free list before the next search, or the same extent
    // could be found again.
    RecomputeFreeSpace(*target);
  }
  plex.fields.commit_id = NextCommitId();
  volume.fields.commit_id = NextCommitId();
  AcceptChanges();
  RebuildVolumeObjects();
  return Common::Error();
}

// Makes a volume active again when enough current data is left, without claiming that every copy
// is current. All its disks must be present first; then a mirror needs one usable plex and a
// parity volume all columns but one.
Common::Error LdmDgAccess::ReactivateVolume(LdmVblkRecord& volume) {
  LdmTraceF("ReactivateVolume: LDM");
  if (IsVolumeActive(volume)) return Common::Error();
  for (const LdmVblkRecord* plex : volume.children)
    for (const LdmVblkRecord* sd : plex->children) {
      const LdmDisk* disk = FindDiskByRid(sd->fields.disk_rid);
      if (!disk) {
        LdmTraceF("ReactivateVolume: Disk not found - can't reactivate");
        return Common::Error(CORVANE_HERE, Msg::Id::LdmDiskMissing, Msg::LdmReactivateNoDisk);
      }
      const LdmDiskState s = disk->GetState();
      // Stalled disks get past this test but do not count as current below, so they can only be
      // the part that redundancy makes up for.
      if (s != LdmDiskState::kDynamic && s != LdmDiskState::kForeign && s != LdmDiskState::kStalled) {
        LdmTraceF("ReactivateVolume: Disk not found - can't reactivate");
        return Common::Error(CORVANE_HERE, Msg::Id::LdmDiskMissing, Msg::LdmReactivateDisksGone);
      }
    }
  const LdmVolumeKind kind = GetVolumeKind(volume);
  BackupVolume(volume);
  if (IsMirrorKind(kind)) {
    // One good plex is enough; the others become active too, but keep their marks until they are
    // synchronised.
    if (!FindFirstUsablePlex(volume)) {
      AcceptChanges();  // nothing changed yet: the records stay as they are
      return Common::Error(CORVANE_HERE, Msg::Id::LdmVolumeUnrecoverable, Msg::LdmVolumeUnrecoverable);
    }
    MarkVolumeActive(volume);
  } else if (IsParityKind(kind)) {
    // The column count comes from disk: a plex that names more columns than
    // it has subdisks (plus the one parity can rebuild) cannot be whole.
    const LdmVblkRecord& plex = *volume.children.front();
    const std::uint64_t columns = plex.fields.columns;
    std::uint64_t good = 0;
    // The bound also limits the loop: with 3 subdisks at most 4 columns are believed. A record
    // that names a million leaves good at 0 and is refused below without the columns being walked.
    if (columns != 0 && columns <= plex.children.size() + 1)
      for (std::uint64_t c = 0; c < columns; ++c)
        if (!IsColumnMissing(volume, c) && !ColumnNeedsRegeneration(volume, c)) ++good;
    // With 4 columns, 3 good ones pass because 3 + 1 is not less than 4, while 2 good ones are
    // refused.
    if (columns == 0 || good + 1 < columns) {
      // Nothing has been changed, so accepting merely closes the backup opened above.
      AcceptChanges();
      return Common::Error(CORVANE_HERE, Msg::Id::LdmVolumeUnrecoverable, Msg::LdmVolumeUnrecoverable);
    }
    MarkVolumeActive(volume);
  }
  AcceptChanges();
  RebuildVolumeObjects();
  return Common::Error();
}

}  // namespace Fdisk
