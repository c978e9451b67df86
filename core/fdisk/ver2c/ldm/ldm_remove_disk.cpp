// A disk leaving its disk group: every volume that uses it loses what lay
// there (a mirror the plexes on it, a RAID-5 volume the column), a volume
// that cannot do without it is deleted, then the disk's record goes and the
// disk is detached from the group. Only records change; the caller stores.
#include <algorithm>
#include <set>

#include "core/fdisk/ver2c/ldm/ldm_database.h"
#include "core/fdisk/ver2c/ldm/ldm_trace.h"
#include "messages/core_fdisk_ver2c_ldm.h"

namespace Fdisk {

using namespace Codec::Ldm;

namespace {

bool UsesDisk(const LdmVblkRecord& volume, std::uint64_t diskRid) {
  for (const LdmVblkRecord* plex : volume.children)
    for (const LdmVblkRecord* sd : plex->children)
      if (sd->fields.disk_rid == diskRid) return true;
  return false;
}

}  // namespace

std::uint32_t LdmPlexNumber(const std::string& name) {
  const auto dash = name.rfind('-');
  if (dash == std::string::npos || dash + 1 == name.size()) return 0;
  std::uint64_t n = 0;
  for (std::size_t i = dash + 1; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9' || n > 0xFFFFFFFFu / 10) return 0;
    n = n * 10 + static_cast<std::uint64_t>(name[i] - '0');
  }
  return n > 0xFFFFFFFFu ? 0 : static_cast<std::uint32_t>(n);
}

LdmVblkRecord* LdmDgAccess::FindVolumeByGuid(const Codec::Ldm::Guid& guid) {
  for (auto& r : records_)
    if (r.fields.kind == Kind::kVolume && r.fields.vol_guid == guid) return &r;
  return nullptr;
}

LdmVblkRecord* LdmDgAccess::FindPlexByNumber(const LdmVblkRecord& volume, std::uint32_t number) const {
  for (LdmVblkRecord* plex : volume.children)
    if (LdmPlexNumber(plex->fields.name) == number) return plex;
  return nullptr;
}

Common::Error LdmDgAccess::RemoveDiskFromVolume(const LdmVblkRecord& volume, std::uint64_t diskRid) {
  const std::uint64_t volumeRid = volume.fields.rid;
  const LdmVolumeKind kind = GetVolumeKind(volume);
  LdmTraceF("RemoveDiskFromVolume: '%s' disk %llx", volume.fields.name.c_str(),
            static_cast<unsigned long long>(diskRid));
  if (IsMirrorKind(kind)) {
    // Only a plex off the disk that is intact and needs no resync holds a
    // current copy: without one the volume cannot do without the disk, and
    // keeping it on a stale copy would present never-synchronised data.
    const bool currentStays =
        std::any_of(volume.children.begin(), volume.children.end(), [&](const LdmVblkRecord* plex) {
          return !std::any_of(plex->children.begin(), plex->children.end(),
                              [&](const LdmVblkRecord* sd) { return sd->fields.disk_rid == diskRid; }) &&
                 !IsPlexBroken(*plex) && !PlexNeedsResync(*plex);
        });
    if (!currentStays) {
      DeleteVolume(volume);
      return Common::Error();
    }
    // Each deletion changes the plex list: look again from its start.
    for (;;) {
      const auto on = std::find_if(volume.children.begin(), volume.children.end(), [&](const LdmVblkRecord* plex) {
        return std::any_of(plex->children.begin(), plex->children.end(),
                           [&](const LdmVblkRecord* sd) { return sd->fields.disk_rid == diskRid; });
      });
      if (on == volume.children.end()) break;
      DeletePlex(**on);
    }
    if (volume.children.empty()) {
      DeleteVolume(volume);
      return Common::Error();
    }
    LdmVblkRecord* kept = FindRecord(volumeRid);
    if (kept) kept->fields.commit_id = NextCommitId();
  } else if (IsParityKind(kind)) {
    const LdmVblkRecord& plex = *volume.children.front();
    const auto first = std::find_if(plex.children.begin(), plex.children.end(),
                                    [&](const LdmVblkRecord* sd) { return sd->fields.disk_rid == diskRid; });
    if (first != plex.children.end()) DeleteColumn(plex, (*first)->fields.column);
    // Parity rebuilds one missing column: with fewer than NumCol - 1 whole
    // columns left the volume's data is gone. A column counts only when
    // every subdisk of it lies on a present dynamic member and none is
    // marked for regeneration.
    const std::uint64_t intact = CountIntactColumns(plex);
    if (plex.fields.columns == 0 || intact + 1 < plex.fields.columns) {
      DeleteVolume(volume);
      return Common::Error();
    }
    if (LdmVblkRecord* p = FindRecord(plex.fields.rid)) p->fields.commit_id = NextCommitId();
    if (LdmVblkRecord* kept = FindRecord(volumeRid)) kept->fields.commit_id = NextCommitId();
  } else {
    DeleteVolume(volume);
    return Common::Error();
  }
  RebuildVolumeObjects();
  const LdmVblkRecord* kept = FindRecord(volumeRid);
  if (kept && UsesDisk(*kept, diskRid)) {
    LdmTraceF("RemoveDiskFromVolume: the volume still uses the disk");
    return Common::Error(CORVANE_HERE, Msg::Id::LdmDatabaseDamaged, Msg::LdmDatabaseDamaged);
  }
  return Common::Error();
}

Common::Error LdmDgAccess::RemoveDiskFromVolumes(const LdmDisk& disk) {
  const std::uint64_t diskRid = disk.GetRid();
  LdmTraceF("RemoveDiskFromVolumes: disk %llx", static_cast<unsigned long long>(diskRid));
  if (diskRid == 0) return Common::Error();
  Common::Error first;
  // A volume whose removal failed may still use the disk: it is passed over
  // from then on, so that the search ends.
  std::set<std::uint64_t> passedOver;
  for (;;) {
    const LdmVblkRecord* next = nullptr;
    for (const auto& r : records_)
      if (r.fields.kind == Kind::kVolume && !passedOver.count(r.fields.rid) && UsesDisk(r, diskRid)) {
        next = &r;
        break;
      }
    if (!next) break;
    const std::uint64_t rid = next->fields.rid;
    Common::Error e = RemoveDiskFromVolume(*next, diskRid);
    const LdmVblkRecord* still = FindRecord(rid);
    if (e.HasError() || (still && UsesDisk(*still, diskRid))) {
      passedOver.insert(rid);
      if (!e.HasError()) e = Common::Error(CORVANE_HERE, Msg::Id::LdmDatabaseDamaged, Msg::LdmDatabaseDamaged);
      if (!first.HasError()) first = e;
    }
  }
  return first;
}

void LdmDgAccess::DeleteRecordByRid(std::uint64_t rid) {
  const LdmVblkRecord* record = FindRecord(rid);
  if (!record) return;
  const bool volume = record->fields.kind == Kind::kVolume;
  FreeRecord(*record);
  if (volume) std::erase_if(volumes_, [&](const LdmVolume& v) { return v.rid == rid; });
}

void LdmDgAccess::RemoveDiskFromGroup(LdmDisk& disk) {
  LdmTraceF("RemoveDiskFromGroup: '%s'", disk.GetName().c_str());
  DeleteRecordByRid(disk.GetRid());
  if (primary_ == &disk && ReselectPrimaryDisk().HasError()) primary_ = nullptr;
  RemoveMember(&disk);
  disk.SetGroup(nullptr);
  disk.SetRid(0);
  disk.SetState(LdmDiskState::kBasic);
}

}  // namespace Fdisk
