/*
 * Sorts the dynamic disks into LDM disk groups, reads each group's database and works out the kind
 * and health of its volumes. LdmComputer::Init fills the groups first and then scans them: a scan
 * picks the member with the newest valid database, reads the records from it, and links them into
 * volumes, plexes and subdisks. Links and members are raw pointers, so the records and disks
 * behind them must keep their addresses while in use. The kind and health queries rely on these
 * links and on the RIDs that linking gives to the disks.
 */
#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "core/fdisk/ver2c/ldm/ldm_database.h"
#include "core/fdisk/ver2c/ldm/ldm_platform.h"
#include "core/fdisk/ver2c/ldm/ldm_trace.h"

namespace Fdisk {

using namespace Codec::Ldm;
using Codec::ViewOver;

// The first disk only lends the group its identity and does not become a member here; Init adds it
// with AddMember like the others.
LdmDgAccess::LdmDgAccess(const LdmDisk& first, int number)
    : name_(first.GetGroupName()), guid_(first.GetGroupGuid()), hostGuid_(first.GetHostGuid()), number_(number) {}

// All three values have to agree, so groups of equal name and GUID that come from different hosts
// stay apart.
bool LdmDgAccess::Matches(const LdmDisk& disk) const {
  return disk.GetHostGuid() == hostGuid_ && disk.GetGroupGuid() == guid_ && disk.GetGroupName() == name_;
}

LdmDisk* LdmDgAccess::FindDiskByRid(std::uint64_t rid) const {
  // RID 0 stands for no disk and finds nothing, even if a member's own RID is still 0.
  for (LdmDisk* d : members_)
    if (d->GetRid() == rid && rid != 0) return d;
  return nullptr;
}

const LdmVblkRecord* LdmDgAccess::FindRecord(std::uint64_t rid) const {
  for (const auto& r : records_)
    if (r.fields.rid == rid) return &r;
  return nullptr;
}

// The three steps depend on each other: ReadRecords uses primary_ without testing it, and
// LinkRecords works on what was read. Without a primary, the records stay as they were.
void LdmDgAccess::ScanDatabase(std::list<std::unique_ptr<LdmDisk>>& missing) {
  LdmTraceF("Scan Dg = '%s'", name_.c_str());
  ChoosePrimary();
  if (!primary_) {
    LdmTraceF("No primary disk selected");
    return;
  }
  LdmTraceF("Primary disk selected");
  ReadRecords();
  LinkRecords(missing);
}

// The newest database wins; among equal timestamps the first member. Every
// valid member whose database is older than the primary's is stalled, on a
// group's first scan too: its copy of the records is out of date, and a
// mirror plex on it must not be served as current.
void LdmDgAccess::ChoosePrimary() {
  primary_ = nullptr;
  for (LdmDisk* disk : members_) {
    LdmTraceF("Scan Disk = '%s'", disk->GetName().c_str());
    // Validation has to come first, as the state and the timestamp read below depend on it.
    static_cast<void>(disk->ValidateDB());
    if (disk->GetDbState() != LdmDbState::kValid) {
      LdmTraceF("Database is invalid");
      continue;
    }
    const std::uint64_t t = disk->GetVmdbTimestamp();
    // The test for a null primary_ lets the first valid member win whatever timestamp_ holds from
    // an earlier scan. With timestamps 5, 9 and 9 the second member becomes primary, the third
    // stays dynamic and the first is stalled below.
    if (!primary_ || t > timestamp_) {
      primary_ = disk;
      timestamp_ = t;
    }
  }
  // This needs a second pass, because the newest timestamp is known only after the last member has
  // been looked at.
  for (LdmDisk* disk : members_) {
    if (disk == primary_ || disk->GetDbState() != LdmDbState::kValid) continue;
    if (disk->GetState() == LdmDiskState::kDynamic && disk->GetVmdbTimestamp() < timestamp_) {
      LdmTraceF("Disk is stalled");
      disk->SetState(LdmDiskState::kStalled);
    }
  }
}

void LdmDgAccess::ReadRecords() {
  LdmTraceF("Read Database from primary disk");
  // Emptied before the first read, so a failure leaves the group without records instead of with
  // outdated ones.
  records_.clear();
  std::array<std::uint8_t, 512> vmdbBytes{};
  if (primary_->Read(primary_->GetConfigStart(), vmdbBytes.data(), 1).HasError()) {
    LdmTraceF("Error read VMDB");
    return;
  }
  vmdb_ = vmdbBytes;
  const auto vmdb = ViewOver<ConstVmdbView>(vmdbBytes.data());
  nextCommit_ = std::max(vmdb.CommittedSequence(), vmdb.PendingSequence());
  // ValidateDB bounded the count by the configuration area; a VMDB read
  // again must still lie inside it.
  const std::uint64_t count = vmdb.SlotCount();
  // There are four slots to a sector, hence the factor. The lower bound keeps the subtraction
  // below from wrapping round, and the upper one limits how much memory a damaged count can claim.
  if (count < kFirstRecordSlot || count > 4 * primary_->GetConfigSize()) return;
  // Slots 4 .. count - 1 follow the VMDB sector.
  const std::uint64_t slots = count - kFirstRecordSlot;
  // Rounded up to whole sectors: a count of 11 leaves 7 slots after the first four, which take 2
  // sectors.
  const std::uint64_t sectors = (slots * kSlotSize + kSectorSize - 1) / kSectorSize;
  std::vector<std::uint8_t> area(static_cast<std::size_t>(sectors * kSectorSize), 0);
  if (sectors != 0 && primary_->Read(primary_->GetConfigStart() + 1, area.data(), sectors).HasError()) {
    LdmTraceF("Error read VBLKs");
    // Zeroed slots carry no VBLK magic, so the loops below find nothing, and the group ends up
    // empty with lastSlotInUse_ at 0.
    std::fill(area.begin(), area.end(), std::uint8_t{0});
  }
  auto slotAt = [&](std::uint64_t i) { return area.data() + (i - kFirstRecordSlot) * kSlotSize; };

  // Where fragment k of group g lies: the first slot holding it.
  std::map<std::pair<std::uint32_t, std::uint16_t>, std::uint64_t> fragments;
  lastSlotInUse_ = 0;
  // Fragments may lie in any order, even ahead of the one that starts their record, so all of them
  // are indexed before a record is put together. lastSlotInUse_ ends at the highest used slot,
  // even if its record is dropped later.
  for (std::uint64_t i = kFirstRecordSlot; i < count; ++i) {
    const auto slot = ViewOver<ConstSlotView>(slotAt(i));
    if (!HasMagic(slot.Magic(), "VBLK") || slot.FragmentCount() == 0) continue;
    lastSlotInUse_ = static_cast<std::uint32_t>(i);
    fragments.emplace(std::make_pair(slot.Group(), slot.FragmentIndex()), i);
  }
  std::unordered_map<std::uint64_t, LdmVblkRecord*> byRid;
  for (std::uint64_t i = kFirstRecordSlot; i < count; ++i) {
    const auto slot = ViewOver<ConstSlotView>(slotAt(i));
    if (!HasMagic(slot.Magic(), "VBLK") || slot.FragmentCount() == 0 || slot.FragmentIndex() != 0 ||
        slot.Status() != 0 || slot.KindNumber() < 1 || slot.KindNumber() > 5)
      continue;
    const std::uint16_t n = slot.FragmentCount();
    // A record cannot have more fragments than there are slots.
    if (n > slots) continue;
    std::vector<std::uint8_t> bytes(slotAt(i), slotAt(i) + kSlotSize);
    bool complete = true;
    // Appends the fragments by index, not by position: if fragments 0, 1 and 2 lie in slots 9, 5
    // and 12, the bytes are joined in the order 9, 5, 12. One missing fragment drops the whole
    // record.
    for (std::uint16_t k = 1; k < n && complete; ++k) {
      auto it = fragments.find({slot.Group(), k});
      if (it == fragments.end()) {
        complete = false;
      } else {
        bytes.insert(bytes.end(), slotAt(it->second), slotAt(it->second) + kSlotSize);
      }
    }
    if (!complete) {
      LdmTraceF("  Record fragment missing, dropped");
      continue;
    }
    const auto data = GatherData(bytes);
    if (!data) continue;
    auto record = DecodeRecord(slot.KindRevision(), slot.Flags(), slot.Status(), *data);
    if (!record) continue;
    // A later record of the same RID replaces the earlier one whole.
    auto known = byRid.find(record->rid);
    if (known != byRid.end()) {
      // Overwritten in place, so the record keeps its position and its address.
      known->second->fields = std::move(*record);
      continue;
    }
    records_.push_back(LdmVblkRecord{std::move(*record), {}, {}});
    // The map stores addresses of elements, so records_ must be a container that does not move
    // them when it grows.
    byRid[records_.back().fields.rid] = &records_.back();
  }
  LdmTraceF("Dirty Region Mark = %x", lastSlotInUse_);
}

void LdmDgAccess::LinkRecords(std::list<std::unique_ptr<LdmDisk>>& missing) {
  std::unordered_map<std::uint64_t, LdmVblkRecord*> byRid;
  for (auto& r : records_) byRid[r.fields.rid] = &r;
  // The kind is checked along with the RID, so a damaged reference to a record of another kind
  // counts as not found.
  auto find = [&](std::uint64_t rid, Kind kind) -> LdmVblkRecord* {
    auto it = byRid.find(rid);
    return it != byRid.end() && it->second->fields.kind == kind ? it->second : nullptr;
  };
  std::uint64_t highest = 0;
  for (auto& r : records_) {
    highest = std::max(highest, r.fields.rid);
    switch (r.fields.kind) {
      case Kind::kPlex:
        if (LdmVblkRecord* vol = find(r.fields.parent, Kind::kVolume)) {
          // A child already in the list is not added twice. Children stand in the order of the
          // records, which decides the plex that GetVolumeKind treats as the first.
          if (std::find(vol->children.begin(), vol->children.end(), &r) == vol->children.end())
            vol->children.push_back(&r);
        } else {
          LdmTraceF("    PARENT VOLUME NOT FOUND");
        }
        break;
      case Kind::kSubdisk:
        if (LdmVblkRecord* plex = find(r.fields.plex_rid, Kind::kPlex)) {
          if (std::find(plex->children.begin(), plex->children.end(), &r) == plex->children.end())
            plex->children.push_back(&r);
        } else {
          LdmTraceF("    PARENT PLEX NOT FOUND");
        }
        if (LdmVblkRecord* disk = find(r.fields.disk_rid, Kind::kDisk)) {
          disk->diskSubdisks.push_back(&r);
        } else {
          LdmTraceF("    PARENT DISK NOT FOUND");
        }
        break;
      default: break;
    }
  }
  // Disk records bind the member disks by GUID text; one whose disk is not
  // present becomes a missing member.
  for (auto& r : records_) {
    if (r.fields.kind != Kind::kDisk) continue;
    LdmDisk* member = nullptr;
    for (LdmDisk* d : members_)
      if (d->GetName() == r.fields.guid_text) member = d;
    if (!member) {
      // The list passed in owns the missing disk and members_ only points to it, so the list must
      // live as long as the group uses its members.
      missing.push_back(std::make_unique<LdmDisk>(r.fields, *this));
      missing.back()->SetGroup(this);
      members_.push_back(missing.back().get());
      continue;
    }
    member->SetRid(r.fields.rid);
    // Stalled members get their RID too, so that subdisks can find them, but their free space is
    // not computed.
    if (member->GetState() == LdmDiskState::kDynamic) {
      std::vector<const Record*> subdisks;
      for (const LdmVblkRecord* sd : r.diskSubdisks) subdisks.push_back(&sd->fields);
      member->ComputeFreeSpace(subdisks);
    }
  }
  // One above the highest RID of any record, linked or not, so a new record cannot clash with an
  // existing one. Without records it starts at 1.
  nextRid_ = highest + 1;
  RebuildVolumeObjects();
}

// The number of plexes and the first plex's layout decide; the layouts of further plexes are not
// compared. Two plexes of layout 2 are a mirror, while a single one is simple or spanned,
// depending on whether its subdisks lie on one disk or several.
LdmVolumeKind LdmDgAccess::GetVolumeKind(const LdmVblkRecord& volume) const {
  if (volume.children.empty()) return LdmVolumeKind::kInvalid;
  const LdmVblkRecord& first = *volume.children.front();
  const std::uint8_t layout = first.fields.layout;
  if (volume.children.size() > 1) {
    if (layout == 2) return LdmVolumeKind::kMirrored;
    if (layout == 1) return LdmVolumeKind::kRaid01;
    return LdmVolumeKind::kInvalid;
  }
  switch (layout) {
    case 1: return LdmVolumeKind::kStriped;
    case 2: {
      std::set<std::uint64_t> disks;
      for (const LdmVblkRecord* sd : first.children) disks.insert(sd->fields.disk_rid);
      return disks.size() > 1 ? LdmVolumeKind::kSpanned : LdmVolumeKind::kSimple;
    }
    case 3:
      return (volume.fields.vol_flags & 0x100000) ? LdmVolumeKind::kStripeSetWithParity : LdmVolumeKind::kRaid5;
    default: return LdmVolumeKind::kInvalid;
  }
}

LdmHealth LdmDgAccess::GetVolumeState(const LdmVblkRecord& volume) const {
  const LdmVolumeKind kind = GetVolumeKind(volume);
  if (volume.children.empty()) {
    LdmTraceF("GetVolumeState: Plex not found");
    return LdmHealth::kInvalid;
  }
  switch (kind) {
    case LdmVolumeKind::kMirrored:
    case LdmVolumeKind::kRaid01: {
      // A copy marked for resynchronisation serves nothing until it is.
      int intact = 0, broken = 0;
      // A plex is intact only if it is synchronised and all its disks are dynamic. Two plexes with
      // one on a stalled disk give kFailedRedundancy, and with both affected kFailed. A subdisk
      // whose disk is unknown makes the whole volume invalid at once.
      for (const LdmVblkRecord* plex : volume.children) {
        bool ok = (plex->fields.plex_flags & kPlexFlagNotSynced) == 0;
        for (const LdmVblkRecord* sd : plex->children) {
          const LdmDisk* d = FindDiskByRid(sd->fields.disk_rid);
          if (!d) return LdmHealth::kInvalid;
          if (d->GetState() != LdmDiskState::kDynamic) ok = false;
        }
        ok ? ++intact : ++broken;
      }
      if (intact == 0) return LdmHealth::kFailed;
      return broken ? LdmHealth::kFailedRedundancy : LdmHealth::kHealthy;
    }
    case LdmVolumeKind::kRaid5:
    case LdmVolumeKind::kStripeSetWithParity: {
      const LdmVblkRecord& plex = *volume.children.front();
      for (const LdmVblkRecord* sd : plex.children)
        if (!FindDiskByRid(sd->fields.disk_rid)) return LdmHealth::kInvalid;
      if (plex.fields.columns == 0) return LdmHealth::kInvalid;
      // A column on a missing or stalled disk, marked for regeneration or
      // without any subdisk is as good as gone.
      const std::uint64_t down = plex.fields.columns - std::min(plex.fields.columns, CountIntactColumns(plex));
      // Parity makes up for one lost column: of 4 columns, 3 intact leave the volume readable
      // without redundancy, 2 intact mean it has failed.
      if (down == 0) return LdmHealth::kHealthy;
      return down == 1 ? LdmHealth::kFailedRedundancy : LdmHealth::kFailed;
    }
    default: {
      for (const LdmVblkRecord* sd : volume.children.front()->children) {
        const LdmDisk* d = FindDiskByRid(sd->fields.disk_rid);
        if (!d) {
          LdmTraceF("GetVolumeState: Disk not found");
          return LdmHealth::kInvalid;
        }
        // A stalled disk is accepted here, unlike in a mirror: these layouts hold a single copy,
        // so there is no other plex to prefer.
        if (d->GetState() != LdmDiskState::kDynamic && d->GetState() != LdmDiskState::kStalled)
          return LdmHealth::kFailed;
      }
      // An invalid kind is reported only after the disks were checked, so such a volume on a
      // failed disk comes out as kFailed.
      return kind == LdmVolumeKind::kInvalid ? LdmHealth::kInvalid : LdmHealth::kHealthy;
    }
  }
}

// A column counts only if all its subdisks are good, and one without subdisks has no entry at all.
// With 3 columns, a good subdisk in column 0, a good and a bad one in column 1 and none in column
// 2, the result is 1.
std::uint64_t LdmDgAccess::CountIntactColumns(const LdmVblkRecord& plex) const {
  std::map<std::uint64_t, bool> intact;
  for (const LdmVblkRecord* sd : plex.children) {
    if (sd->fields.column >= plex.fields.columns) continue;
    const LdmDisk* d = FindDiskByRid(sd->fields.disk_rid);
    const bool ok =
        d && d->GetState() == LdmDiskState::kDynamic && (sd->fields.sd_flags & kSubdiskFlagNotRebuilt) == 0;
    const auto [it, fresh] = intact.emplace(sd->fields.column, ok);
    if (!fresh) it->second = it->second && ok;
  }
  return static_cast<std::uint64_t>(
      std::count_if(intact.begin(), intact.end(), [](const auto& column) { return column.second; }));
}

// Searches the present disks only, not those in missing_. The pointer stays owned by disks_ and is
// void after the next Init.
LdmDisk* LdmComputer::FindDisk(ObjectId diskId) const {
  for (const auto& d : disks_)
    if (d->GetDiskId() == diskId) return d.get();
  return nullptr;
}

void LdmComputer::Init(const std::map<ObjectId, SimpleDisk*>& disks, const std::vector<LdmLowerPortion>& lower) {
  LdmTraceF("LDM start init");
  disks_.clear();
  missing_.clear();
  groups_.clear();
  lower_ = lower;
  groupNumber_ = 0;
  for (const auto& [id, device] : disks) {
    // The database code reckons in sectors of kSectorSize, so disks with another sector size are
    // left out.
    if (!device || device->GetSectorSize() != kSectorSize) continue;
    disks_.push_back(std::make_unique<LdmDisk>(id, device));
    static_cast<void>(disks_.back()->DetermineKind(lower));
  }
  LdmTraceF("Building List of Disk Groups");
  for (const auto& disk : disks_) {
    if (disk->GetState() != LdmDiskState::kDynamic) continue;
    disk->ComputePartitionalSpace(lower);
    LdmDgAccess* group = nullptr;
    for (const auto& g : groups_)
      if (g->Matches(*disk)) group = g.get();
    if (!group) {
      // Group numbers start at 1 and follow the order in which the disks are met.
      groups_.push_back(std::make_unique<LdmDgAccess>(*disk, ++groupNumber_));
      group = groups_.back().get();
      group->SetComputer(this);
      LdmTraceF("Detect Disk Group = '%s'", group->GetName().c_str());
    }
    group->AddMember(disk.get());
    disk->SetGroup(group);
  }
  // Scanning waits until every disk has joined its group, since choosing the primary compares all
  // the members.
  for (const auto& g : groups_) g->ScanDatabase(missing_);
  MarkRootGroups();
  LdmTraceF("LDM initialization complete");
}

void LdmComputer::MarkRootGroups(std::uint32_t platformWord) {
  // With this bit set the registry is not consulted at all.
  if (platformWord & kLdmPlatformAllGroupsRoot) {
    LdmTraceF("Mark All groups as Root Like Dgs");
    for (const auto& g : groups_) g->SetRoot();
    return;
  }
  const auto root = ReadRootDiskGroupFromRegistry();
  if (!root) {
    LdmTraceF("None Information about Root Dg available in registry");
    return;
  }
  // The loop goes on after a match: groups that differ only in their host GUID share name and
  // GUID, and all of them are marked.
  for (const auto& g : groups_) {
    if (g->GetName() == root->name && g->GetGuid() == root->id) {
      LdmTraceF("Group '%s' is Root Dg (from registry)", g->GetName().c_str());
      g->SetRoot();
    }
  }
}

}  // namespace Fdisk
