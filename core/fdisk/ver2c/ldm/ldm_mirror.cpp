// Adding a mirror to a dynamic volume in a disk group's records: one more
// plex laid out like the first (concatenated for simple, spanned and
// mirrored volumes, striped with the same stripe and columns for striped and
// RAID 0+1 volumes) on disks the caller offers. No data is copied here: the
// new plex carries the not-synchronised mark, so that readers keep to the
// old plexes until a resynchronisation has copied the volume onto it.
#include <algorithm>

#include "core/fdisk/ver2c/ldm/ldm_database.h"
#include "core/fdisk/ver2c/ldm/ldm_trace.h"
#include "messages/core_fdisk_ver2c_ldm.h"

namespace Fdisk {

using namespace Codec::Ldm;

// Clears the stalled state from the disks an edit touches: first those under the volume, then
// those named in the requests. The edit's name serves only the trace lines. An empty request list
// or an unknown disk already fails here, before ValidateRequestSpaceArray gets to see it.
Common::Error LdmDgAccess::ReactivateForEdit(const LdmVblkRecord& volume, const std::vector<LdmOpRequest>& requests,
                                             const char* edit) {
  if (Common::Error e = ReactivateVolumeDisks(volume); e.HasError()) {
    LdmTraceF("%s: Failed to reactivate stalled disks by volume", edit);
    return e;
  }
  if (Common::Error e = ReactivateRequestSpaceArray(requests); e.HasError()) {
    LdmTraceF("%s: Failed to reactivate stalled disks by space request", edit);
    return e;
  }
  return Common::Error();
}

// Wraps the edit in a transaction: the volume is backed up, AddMirrorPlex changes the records, and
// the outcome is either Rollback or AcceptChanges. AddMirrorPlex cleans up nothing itself, so a
// caller without this frame would keep a half-built plex.
Common::Error LdmDgAccess::AddMirror(LdmVblkRecord& volume, const std::vector<LdmOpRequest>& requests,
                                     std::uint32_t options) {
  LdmTraceF("AddMirror LDM");
  const LdmVolumeKind kind = GetVolumeKind(volume);
  // This one flag picks the layout of the new plex and how the requests are read: one disk per
  // column when true, a run of sized pieces when false.
  const bool striped = kind == LdmVolumeKind::kStriped || kind == LdmVolumeKind::kRaid01;
  if (!striped && kind != LdmVolumeKind::kSimple && kind != LdmVolumeKind::kSpanned &&
      kind != LdmVolumeKind::kMirrored)
    return Fail(CORVANE_HERE, Msg::Id::LdmWrongParameters, Msg::LdmWrongParameters,
                "AddMirror: Invalid volume type for add mirror");
  // Has to come before the plex is built: ValidateRequestSpaceArray lets stalled disks through,
  // but AddMirrorPlex refuses them.
  if (options & kLdmReactivateStalled)
    if (Common::Error e = ReactivateForEdit(volume, requests, "AddMirror"); e.HasError()) return e;
  if (Common::Error e = ValidateRequestSpaceArray(requests); e.HasError()) return e;
  // The rid is kept so that the volume can be looked up afresh once the edit has added records.
  const std::uint64_t rid = volume.fields.rid;
  BackupVolume(volume);
  Common::Error e = AddMirrorPlex(volume, requests, striped);
  if (e.HasError()) {
    Rollback();
    return e;
  }
  // The volume's child list has changed, so its record gets a new commit id too; the new plex was
  // given its own in AddMirrorPlex.
  FindRecord(rid)->fields.commit_id = NextCommitId();
  AcceptChanges();
  RebuildVolumeObjects();
  LdmTraceF("AddMirror: success");
  return Common::Error();
}

// Runs all its checks first and collects the disks in request order, then adds the plex record and
// fills it with subdisks. The volume must have at least one plex, because the first one is the
// pattern for the new one.
Common::Error LdmDgAccess::AddMirrorPlex(LdmVblkRecord& volume, const std::vector<LdmOpRequest>& requests,
                                         bool striped) {
  // Two copies on one disk would be lost together, so a disk under any existing plex is refused.
  // This looks at every request, even those beyond the column count of a striped volume.
  for (const LdmVblkRecord* plex : volume.children)
    for (const LdmVblkRecord* sd : plex->children)
      for (const LdmOpRequest& r : requests)
        if (sd->fields.disk_rid == r.rid)
          return FailRid(CORVANE_HERE, Msg::Id::LdmDiskNotInGroup, Msg::LdmDiskNotInGroup,
                        "AddMirror: Can't make mirror on disk (rid=%llx), which is already in volume", r.rid);
  const LdmVblkRecord& first = *volume.children.front();
  // For a striped plex this is the length each column needs on its disk; for the other layouts it
  // is the length of the whole plex.
  const std::uint64_t length = GetPlexLength(first);
  std::vector<LdmDisk*> disks;
  std::uint64_t columns = 0;
  if (!striped) {
    std::uint64_t total = 0;
    for (const LdmOpRequest& r : requests) {
      LdmDisk* disk = FindDiskByRid(r.rid);
      if (!disk)
        return FailRid(CORVANE_HERE, Msg::Id::LdmRecordMissing, Msg::LdmRecordMissing,
                      "AddMirror: No Disk access object for disk with rid=%llx", r.rid);
      if (disk->GetState() == LdmDiskState::kStalled)
        return Fail(CORVANE_HERE, Msg::Id::LdmDiskStalled, Msg::LdmDiskStalled, "AddMirror: Can't add mirror on stalled disk");
      // The free space is worked out again so that the comparison below sees the records as they
      // are now.
      RecomputeFreeSpace(*disk);
      if (disk->GetTotalFreeSpace() < r.size)
        return FailRid(CORVANE_HERE, Msg::Id::LdmNotEnoughSpace, Msg::LdmNotEnoughSpace,
                      "AddMirror: No enough free space on disk with rid=%llx", r.rid);
      // Sizes come from the caller: a sum past 64 bits is enough for any plex.
      total = r.size > ~std::uint64_t{0} - total ? ~std::uint64_t{0} : total + r.size;
      // Keeps disks[i] paired with requests[i], which the placement loop relies on.
      disks.push_back(disk);
    }
    // With a length of 1000, requests of 600 and 300 give 900 and are refused, while 600 and 500
    // give 1100 and pass; the surplus is simply not used.
    if (total < length)
      return Fail(CORVANE_HERE, Msg::Id::LdmNotEnoughSpace, Msg::LdmNotEnoughSpace,
                  "AddMirror: No enough total space on disks");
  } else {
    columns = first.fields.columns;
    // Requests beyond the column count are allowed and ignored. Zero columns would otherwise pass
    // the size test and produce a plex without subdisks.
    if (requests.size() < columns || columns == 0)
      return Fail(CORVANE_HERE, Msg::Id::LdmTooFewDisks, Msg::LdmTooFewDisks, "AddMirror: Too few disks to create mirror");
    for (std::uint64_t j = 0; j < columns; ++j) {
      const std::uint64_t diskRid = requests[j].rid;
      LdmDisk* disk = FindDiskByRid(diskRid);
      if (!disk)
        return FailRid(CORVANE_HERE, Msg::Id::LdmRecordMissing, Msg::LdmRecordMissing,
                      "AddMirror: No Disk access object for disk with rid=%llx", diskRid);
      if (disk->GetState() == LdmDiskState::kStalled)
        return Fail(CORVANE_HERE, Msg::Id::LdmDiskStalled, Msg::LdmDiskStalled, "AddMirror: Can't add mirror to stalled disk");
      RecomputeFreeSpace(*disk);
      // The size in the request plays no part for striped layouts: each chosen disk must hold a
      // full column.
      if (disk->GetTotalFreeSpace() < length)
        return FailRid(CORVANE_HERE, Msg::Id::LdmNotEnoughSpace, Msg::LdmNotEnoughSpace,
                      "AddMirror: No enough free space on disk with rid=%llx", diskRid);
      disks.push_back(disk);
    }
  }

  LdmVblkRecord& plex = AddNewRecord(Kind::kPlex);
  // The parent must be set before naming, since NamePlexRecord finds the volume through it and
  // leaves the name alone when it finds none.
  plex.fields.parent = volume.fields.rid;
  NamePlexRecord(plex.fields);
  plex.fields.plex_state = "ACTIVE";
  // The new copy holds whatever its disks held until a resynchronisation.
  plex.fields.plex_flags = kPlexFlagNotSynced;
  plex.fields.layout = striped ? 1 : 2;
  if (striped) {
    plex.fields.stripe_size = first.fields.stripe_size;
    plex.fields.columns = columns;
  }
  plex.fields.commit_id = NextCommitId();
  // After the plexes already there: the first plex stays the volume's first.
  volume.children.push_back(&plex);

  static constexpr PlaceTexts kTexts{"AddMirror: can't retrive disk record for disk with rid = ",
                                     "AddMirror: free space not found"};
  if (!striped) {
    // For a length of 1000 and requests of 600 and 500, the first disk takes 600 and the second
    // min(500, 400) = 400. The loop then stops, and later disks stay untouched. The offset is
    // shared by all the pieces, which lie in column 0.
    std::uint64_t left = length, offset = 0;
    for (std::size_t i = 0; i < requests.size() && left != 0; ++i) {
      const std::uint64_t amount = std::min(requests[i].size, left);
      if (Common::Error e = PlaceSubdisks(plex, *disks[i], amount, LdmOpRequest{}, offset, 0, kTexts); e.HasError())
        return e;
      left -= amount;
    }
  } else {
    for (std::uint64_t j = 0; j < columns; ++j) {
      // Each column counts its offsets from 0 again, unlike the concatenated case above.
      std::uint64_t offset = 0;
      if (Common::Error e = PlaceSubdisks(plex, *disks[j], length, LdmOpRequest{}, offset, j, kTexts); e.HasError())
        return e;
    }
  }
  return Common::Error();
}

}  // namespace Fdisk
