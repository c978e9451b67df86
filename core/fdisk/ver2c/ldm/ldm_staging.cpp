// Staging of a disk group's edits: new records carry a mark, a volume about
// to change is copied first, and a rollback drops the marked records, puts
// the copies back and relinks everything from the records' RID fields, so
// that a failed edit leaves the records and every disk's free space as they
// were.
#include <algorithm>
#include <atomic>
#include <unordered_map>

#include "core/fdisk/ver2c/ldm/ldm_database.h"
#include "core/fdisk/ver2c/ldm/ldm_trace.h"

namespace Fdisk {

using namespace Codec::Ldm;

// Starts at 1 and counts up, so the first call returns 1 and no two calls share a number, even
// from different threads.
std::uint64_t NewRecordIdentity() {
  static std::atomic<std::uint64_t> next{1};
  return next++;
}

// The trace text goes through "%s", so a percent sign in it prints as is and is not read as a
// format.
Common::Error LdmDgAccess::Fail(const Common::ErrorLocation& where, Common::MessageId id, Common::WideMessage text,
                                const char* trace) {
  LdmTraceF("%s", trace);
  return Common::Error(where, id, text);
}

LdmVblkRecord* LdmDgAccess::FindRecord(std::uint64_t rid) {
  for (auto& r : records_)
    if (r.fields.rid == rid) return &r;
  return nullptr;
}

// Rollback erases a backed-up volume's record and puts a copy in its place, so a pointer held
// across it dangles. The copy carries the same identity and is found again here.
LdmVblkRecord* LdmDgAccess::FindVolumeByIdentity(std::uint64_t identity) {
  for (auto& r : records_)
    if (r.fields.kind == Kind::kVolume && r.identity == identity) return &r;
  return nullptr;
}

// The length is the furthest end, not the sum of sizes: subdisks of 100 at offset 0 and 50 at
// offset 100 give 150, while two columns of 100 both at offset 0 give 100. A plex without subdisks
// gives 0.
std::uint64_t LdmDgAccess::GetPlexLength(const LdmVblkRecord& plex) const {
  std::uint64_t length = 0;
  for (const LdmVblkRecord* sd : plex.children) length = std::max(length, sd->fields.vol_offset + sd->fields.size);
  return length;
}

LdmVblkRecord& LdmDgAccess::AddNewRecord(Kind kind) {
  // A list insertion moves no existing record, so the pointers in the child lists stay valid.
  records_.push_front(LdmVblkRecord{});
  LdmVblkRecord& r = records_.front();
  r.fields.kind = kind;
  r.fields.revision = kind == Kind::kVolume ? 5 : 3;
  r.fields.rid = NextRid();
  r.isNew = true;
  return r;
}

void LdmDgAccess::LinkChild(LdmVblkRecord& parent, LdmVblkRecord& child) {
  // Newest first, the order Relink also produces, since new records join the head of the list.
  parent.children.insert(parent.children.begin(), &child);
}

LdmVblkRecord& LdmDgAccess::AddSubdisk(LdmVblkRecord& plex, LdmVblkRecord& diskRecord, std::uint64_t start,
                                       std::uint64_t size, std::uint64_t volOffset, std::uint64_t column,
                                       std::uint32_t flags) {
  LdmVblkRecord& sd = AddNewRecord(Kind::kSubdisk);
  sd.fields.disk_rid = diskRecord.fields.rid;
  NameSubdiskRecord(sd.fields);
  sd.fields.sd_flags = flags;
  sd.fields.commit_id = NextCommitId();
  sd.fields.start = start;
  sd.fields.size = size;
  sd.fields.vol_offset = volOffset;
  sd.fields.plex_rid = plex.fields.rid;
  sd.fields.column = column;
  LinkChild(plex, sd);
  diskRecord.diskSubdisks.insert(diskRecord.diskSubdisks.begin(), &sd);
  return sd;
}

void LdmDgAccess::AcceptChanges() {
  for (auto& r : records_) r.isNew = false;
  backup_.clear();
}

// Call this before adding the edit's records: it accepts everything pending, so records added
// earlier lose their mark and survive a rollback.
void LdmDgAccess::BackupVolume(LdmVblkRecord& volume) {
  AcceptChanges();
  auto keep = [&](LdmVblkRecord& r) {
    // Links are not copied; Relink rebuilds them from the RID fields.
    LdmVblkRecord copy;
    copy.fields = r.fields;
    copy.identity = r.identity;
    backup_.push_back(std::move(copy));
    // Marks the original so that Rollback drops it; otherwise it would stand beside its copy under
    // the same RID.
    r.isNew = true;
  };
  keep(volume);
  for (LdmVblkRecord* plex : volume.children) {
    keep(*plex);
    for (LdmVblkRecord* sd : plex->children) keep(*sd);
  }
}

// Indexing finishes before any linking, because a child can precede its parent in the list. A
// record whose parent RID is not found, or names a record of another kind, stays unlinked.
void LdmDgAccess::Relink() {
  std::unordered_map<std::uint64_t, LdmVblkRecord*> byRid;
  for (auto& r : records_) {
    r.children.clear();
    r.diskSubdisks.clear();
    byRid.emplace(r.fields.rid, &r);  // the first record of a RID in list order
  }
  auto find = [&](std::uint64_t rid, Kind kind) -> LdmVblkRecord* {
    auto it = byRid.find(rid);
    return it != byRid.end() && it->second->fields.kind == kind ? it->second : nullptr;
  };
  for (auto& r : records_) {
    if (r.fields.kind == Kind::kPlex) {
      if (LdmVblkRecord* volume = find(r.fields.parent, Kind::kVolume)) volume->children.push_back(&r);
    } else if (r.fields.kind == Kind::kSubdisk) {
      if (LdmVblkRecord* plex = find(r.fields.plex_rid, Kind::kPlex)) plex->children.push_back(&r);
      if (LdmVblkRecord* disk = find(r.fields.disk_rid, Kind::kDisk)) disk->diskSubdisks.push_back(&r);
    }
  }
}

void LdmDgAccess::RebuildVolumeObjects() {
  // Every entry is made anew, so pointers into volumes_ do not survive this call.
  volumes_.clear();
  for (const auto& r : records_) {
    if (r.fields.kind != Kind::kVolume) continue;
    LdmVolume v;
    v.rid = r.fields.rid;
    v.name = r.fields.name;
    v.kind = GetVolumeKind(r);
    v.size = r.fields.vol_size;
    v.health = GetVolumeState(r);
    v.guid = r.fields.vol_guid;
    volumes_.push_back(v);
    LdmTraceF("VOLUME: '%s' rid %llx kind %d health %d", v.name.c_str(), static_cast<unsigned long long>(v.rid),
              static_cast<int>(v.kind), static_cast<int>(v.health));
  }
}

void LdmDgAccess::Rollback() {
  LdmTraceF("Rollback LDM changes");
  // Links are dropped before the records they point at are erased.
  for (auto& r : records_) {
    r.children.clear();
    r.diskSubdisks.clear();
  }
  records_.remove_if([](const LdmVblkRecord& r) { return r.isNew; });
  // The copies go to the head of the list, in the order they were taken.
  records_.splice(records_.begin(), backup_);
  Relink();
  for (LdmDisk* disk : members_) RecomputeFreeSpace(*disk);
  RebuildVolumeObjects();
}

}  // namespace Fdisk
