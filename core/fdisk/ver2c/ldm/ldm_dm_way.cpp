// The disk-management server way ("DMADMIN"): the connection to the server,
// the creation of volumes through it, making a disk dynamic, and the
// synchronisation of a group's records with the server's view. The way
// selection never proposes this way; it is carried out when forced.
#include <cstdio>
#include <mutex>

#include "core/fdisk/ver2c/ldm/ldm_database.h"
#include "core/fdisk/ver2c/ldm/ldm_trace.h"
#include "core/fdisk/ver2c/ldm/ldm_windows_ways.h"
#include "messages/core_fdisk_ver2c_ldm_ways.h"

namespace Fdisk {

namespace DmAdmin = Platform::DmAdmin;
using Codec::Ldm::Kind;

namespace {

Common::Error DmNotInitialized(const Common::ErrorLocation& where) {
  return Common::Error(where, Msg::Id::WayDmNotInitialized, Msg::WayDmNotInitialized);
}

// The server's layout code of a volume kind.
std::uint32_t DmServerLayout(LdmVolumeKind kind) {
  // The default also takes in kinds that are neither listed nor RAID-5, so the caller has to
  // filter the kind first. DmCreateVolume does so with its kRaid01 test and its range check.
  switch (kind) {
    case LdmVolumeKind::kSimple: return 2;
    case LdmVolumeKind::kSpanned: return 3;
    case LdmVolumeKind::kStriped: return 5;
    case LdmVolumeKind::kMirrored: return 4;
    default: return 6;  // RAID-5, both layouts
  }
}

// Walks an array of equal entries with the stride total / count; the count
// is checked first. False when the walk cannot reach every entry: a zero
// stride, or a stride that does not fit the bytes.
template <typename Visit>
bool WalkDmEntries(const DmAdmin::EntryArray& array, Visit visit) {
  // An empty array counts as a complete walk, and leaving here also keeps the division below from
  // dividing by zero.
  if (array.count == 0) return true;
  // The entry size is not stored, so it is derived: 300 bytes for 3 entries give a stride of 100,
  // with entries at 0, 100 and 200. If the buffer holds just 250 bytes, the third entry fails the
  // bounds test and the walk returns false after two visits, so a visitor may have run before a
  // failure.
  const std::size_t stride = array.totalBytes / array.count;
  if (stride == 0) return false;
  for (std::uint32_t i = 0; i < array.count; ++i) {
    const std::size_t at = static_cast<std::size_t>(i) * stride;
    if (at + stride > array.bytes.size()) return false;
    visit(std::span<const std::uint8_t>(array.bytes.data() + at, stride));
  }
  return true;
}

// Every entry of the array, decoded; false when one cannot be reached or
// decoded, as a record left out would be taken for one the server removed.
template <typename T>
bool DecodeDmEntries(const DmAdmin::EntryArray& array, Kind kind, std::vector<T>& out) {
  // An undecodable entry does not stop the walk. The good entries still land in out, so a caller
  // that gets false must throw the list away.
  bool whole = true;
  const bool walked = WalkDmEntries(array, [&](std::span<const std::uint8_t> entry) {
    if (auto r = Codec::Ldm::DecodeLibraryBody(kind, entry)) out.emplace_back(std::move(*r));
    else whole = false;
  });
  return walked && whole;
}

}  // namespace

// The function-local static is built on the first call and shared by the whole process, so Open,
// Close and the operations all work on the same server_ connection.
DmApi& DmApi::Instance() {
  static DmApi api;
  return api;
}

Common::Error DmApi::Open() {
  LdmTraceF("Try INIT WINDOWS DMADMIN: DM WAY");
  if (server_) return {};
  // A failed connection is not returned as an error. Close leaves server_ null, and the later
  // operations then answer with DmNotInitialized. A second Open on a live connection keeps it.
  if (Platform::Vds::Failed(DmAdmin::CreateServer(server_))) Close();
  return {};
}

void DmApi::Close() { server_.reset(); }

Common::Error DmApi::EnumDisks(std::vector<DmDiskInfo>& out) {
  if (!server_) return DmNotInitialized(CORVANE_HERE);
  // The list is emptied after the connection test, so without a server the caller's old entries
  // stay in place.
  out.clear();
  if (Platform::Vds::Failed(server_->EnumDisks(out)))
    return Common::Error(CORVANE_HERE, Msg::Id::WayDmEnumFailed, Msg::WayDmEnumFailed);
  return {};
}

Common::Error DmApi::GetRawDaRecords(std::vector<DmDaRecord>& out) {
  if (!server_) return DmNotInitialized(CORVANE_HERE);
  out.clear();
  DmAdmin::EntryArray array;
  if (Platform::Vds::Failed(server_->GetRawDaRecords(array)))
    return Common::Error(CORVANE_HERE, Msg::Id::WayDmBindFailed, Msg::WayDmBindFailed);
  WalkDmEntries(array, [&](std::span<const std::uint8_t> entry) {
    auto v = Codec::ViewAt<Codec::Ldm::ConstDaRecordEntryView>(entry);
    if (!v) return;
    // The order of the four texts matters: SynchronizeDmAndRawLdm takes index 2 as the disk name
    // when it looks up the disk. Entries that do not fit the view were skipped just before.
    out.push_back({{Codec::Ldm::FieldText(v->Text0()), Codec::Ldm::FieldText(v->Text1()),
                    Codec::Ldm::FieldText(v->DiskName()), Codec::Ldm::FieldText(v->Text3())}});
  });
  return {};
}

Common::Error DmApi::GetRawDiskGroups(std::vector<DmRawGroup>& out) {
  if (!server_) return DmNotInitialized(CORVANE_HERE);
  out.clear();
  DmAdmin::EntryArray array;
  // A refused call gives an empty list and no error, so the caller cannot tell it from a server
  // that has no groups.
  if (Platform::Vds::Failed(server_->GetRawDiskGroups(array))) return {};  // no groups
  WalkDmEntries(array, [&](std::span<const std::uint8_t> entry) {
    if (auto g = Codec::Ldm::DecodeLibraryBody(Kind::kDiskGroup, entry))
      out.push_back({g->name, g->serverId, g->rid, g->commitId});
  });
  return {};
}

// An unknown name, a missing connection and a refused call all give a default DmRawGroup, whose
// empty name is what the caller tests. Among groups of equal name the first wins.
DmRawGroup DmApi::FindDiskGroup(const std::string& name) {
  std::vector<DmRawGroup> groups;
  if (GetRawDiskGroups(groups).HasError()) return {};
  for (const auto& g : groups)
    if (g.name == name) return g;
  return {};
}

Common::Error DmApi::GetRawDiskGroupContents(const DmRawGroup& group, std::vector<VolumeRecord>& volumes,
                                             std::vector<PlexRecord>& plexes, std::vector<SubDiskRecord>& subdisks,
                                             std::vector<DiskRecord>& disks) {
  if (!server_) return DmNotInitialized(CORVANE_HERE);
  DmAdmin::EntryArray v, p, s, d;
  if (Platform::Vds::Failed(server_->GetRawDiskGroupContents(group.serverId, v, p, s, d)))
    return Common::Error(CORVANE_HERE, Msg::Id::WayDmContentsFailed, Msg::WayDmContentsFailed);
  // Decoding appends to the caller's lists, so they have to come in empty. It stops at the first
  // array that fails, and the lists filled until then must not be used.
  if (!DecodeDmEntries(v, Kind::kVolume, volumes) || !DecodeDmEntries(p, Kind::kPlex, plexes) ||
      !DecodeDmEntries(s, Kind::kSubdisk, subdisks) || !DecodeDmEntries(d, Kind::kDisk, disks)) {
    LdmTraceF("DmApi::GetRawDiskGroupContents(): an entry of the server cannot be decoded");
    return Common::Error(CORVANE_HERE, Msg::Id::WayDmContentsFailed, Msg::WayDmContentsFailed);
  }
  return {};
}

Common::Error DmApi::VolRidToLdmId(std::uint64_t rid, std::uint64_t& id) {
  if (!server_) return DmNotInitialized(CORVANE_HERE);
  if (Platform::Vds::Failed(server_->VolRidToLdmId(rid, id)))
    return Common::Error(CORVANE_HERE, Msg::Id::WayDmRidFailed, Msg::WayDmRidFailed);
  return {};
}

Common::Error DmApi::CreateVolume(const DmAdmin::VolumeParameters& parameters,
                                  const std::vector<DmAdmin::RequestEntry>& requests) {
  if (!server_) return DmNotInitialized(CORVANE_HERE);
  DmAdmin::ResultBlock result;
  // The result block goes in with the disk of the first request already set, or 0 when there are
  // no requests.
  result.diskId = requests.empty() ? 0 : requests.front().diskId;
  // A successful status is not enough: the server must also have filled in a non-zero id for the
  // new object.
  if (Platform::Vds::Failed(server_->CreateVolume(parameters, requests, result)) || result.newId == 0)
    return Common::Error(CORVANE_HERE, Msg::Id::WayDmCreateFailed, Msg::WayWinCreateFailed);
  return {};
}

// An empty error means that the disk was found in the server's list and the requests were sent,
// not that the server carried them out.
Common::Error DmApi::Deploy(const LdmDisk& disk) {
  if (!server_) return DmNotInitialized(CORVANE_HERE);
  const auto number = disk.GetDiskNumber();
  char name[80];
  // Disk numbers here count from 1 and device names from 0: number 1 becomes \Device\Harddisk0. A
  // disk without a number gives Harddisk-1, which no real disk carries.
  std::snprintf(name, sizeof name, "\\Device\\Harddisk%d", number ? static_cast<int>(*number) - 1 : -1);
  // The name is plain ASCII, so widening it character by character gives correct UTF-16.
  const std::u16string wanted(name, name + std::char_traits<char>::length(name));
  std::vector<DmDiskInfo> disks;
  if (Common::Error e = EnumDisks(disks); e.HasError()) return e;
  for (const auto& d : disks) {
    // Just the first 64 characters are compared. The wanted name has at most 27, so the cut
    // matters for the server's name alone.
    if (d.deviceName.substr(0, 64) != wanted.substr(0, 64)) continue;
    static_cast<void>(server_->PrepareDeploy());  // the server's answers are not examined
    DmAdmin::ResultBlock block;
    block.diskId = d.id;
    static_cast<void>(server_->DeployDisk(d, block));
    return {};
  }
  return Common::Error(CORVANE_HERE, Msg::Id::WayDmContentsFailed, Msg::WayDmContentsFailed);
}

// --- The group's operations ----------------------------------------------

Common::Error LdmDgAccess::DmCreateVolume(LdmVolumeKind kind, std::uint64_t size,
                                          const std::vector<LdmAutoExtent>& extents, std::uint64_t* identity) {
  // Cleared before the first check, so the caller sees 0 after any failure, and also when the
  // synchronisation brings in no new volume.
  if (identity) *identity = 0;
  if (kind == LdmVolumeKind::kRaid01)
    return Common::Error(CORVANE_HERE, Msg::Id::WayForcedWayRestricted, Msg::WayForcedWayRestricted);
  const int k = static_cast<int>(kind);
  if (k < 2 || k > 8) return Common::Error(CORVANE_HERE, Msg::Id::WayInvalidVolumeType, Msg::WayInvalidVolumeType);
  DmApi& api = DmApi::Instance();
  std::vector<DmDiskInfo> disks;
  if (Common::Error e = api.EnumDisks(disks); e.HasError()) return e;
  std::vector<DmAdmin::RequestEntry> requests;
  const DmDiskInfo* first = nullptr;
  for (const auto& e : extents) {
    std::uint64_t id = 0;
    // The extents name disks by the database's RID while the server's disk list uses ids of its
    // own, so each RID is translated before the disk can be found in the list.
    if (Common::Error err = api.VolRidToLdmId(e.rid, id); err.HasError()) return err;
    const DmDiskInfo* disk = nullptr;
    for (const auto& d : disks)
      if (d.id == id) disk = &d;
    if (!disk) return Common::Error(CORVANE_HERE, Msg::Id::WayDmDiskNotFound, Msg::WayDmDiskNotFound);
    // A disk entry without a sector size is damaged: nothing can be sized on it.
    if (disk->bytesPerSector == 0)
      return Common::Error(CORVANE_HERE, Msg::Id::WayDmEnumFailed, Msg::WayDmEnumFailed);
    // The extent in bytes must fit the disk's free space; the request
    // carries the extent's own size, not the whole free space.
    if (e.size > disk->freeSpace / disk->bytesPerSector)
      return Common::Error(CORVANE_HERE, Msg::Id::WayDmNoSpace, Msg::WayDmNoSpace);
    // The product cannot overflow, because the check above divided instead of multiplying. With
    // 1,000,000 free bytes and 512-byte sectors the limit is 1953 sectors: 1953 pass as 999,936
    // bytes, 1954 are refused.
    requests.push_back({.diskId = disk->id, .size = e.size * disk->bytesPerSector, .word80 = disk->word80});
    // The disk of the first extent supplies the sector size by which the volume's size is turned
    // into bytes. The pointer aims into disks, so that list must not change before it is used.
    if (!first) first = disk;
  }
  DmAdmin::VolumeParameters parameters;
  parameters.layout = DmServerLayout(kind);
  const std::uint32_t bytesPerSector = first ? first->bytesPerSector : 512;
  // Guards the multiplication below against wrapping round: with 512-byte sectors the largest size
  // accepted is 2^55 - 1 sectors.
  if (size > ~std::uint64_t{0} / bytesPerSector)
    return Common::Error(CORVANE_HERE, Msg::Id::WayDmNoSpace, Msg::WayDmNoSpace);
  parameters.size = size * bytesPerSector;
  if (Common::Error e = api.CreateVolume(parameters, requests); e.HasError()) return e;
  // The server made the volume, so the group's own records learn of it here. The search below
  // relies on the isNew marks this leaves, which is why ClearNewFlags may run only after it.
  SynchronizeDmAndRawLdm();
  for (const auto& r : records_) {
    if (r.isNew && r.fields.kind == Kind::kVolume) {
      if (identity) *identity = r.identity;
      break;
    }
  }
  RebuildVolumeObjects();
  ClearNewFlags();
  return {};
}

Common::Error LdmDgAccess::DmDeleteVolume(const LdmVblkRecord& volume) {
  DeleteVolume(volume, 0);
  RebuildVolumeObjects();
  return {};
}

Common::Error LdmDgAccess::DmDeploy(const LdmDisk& disk) {
  // The group's records are touched only when the deploy call gave no error. Unlike in
  // DmCreateVolume, no new record has to be picked out afterwards, so the marks are dropped at
  // once.
  if (Common::Error e = DmApi::Instance().Deploy(disk); e.HasError()) return e;
  SynchronizeDmAndRawLdm();
  ClearNewFlags();
  return {};
}

void LdmDgAccess::DmMergeRecord(const LdmDmRecord& record) { MergeLibraryRecord(*this, record.Values()); }

// Brings records_ in line with the server by mark and sweep: records are marked unseen, the
// server's four lists are merged in, and those still unseen are removed. The early returns come
// before the first merge, so a server that fails to answer costs the group no records.
void LdmDgAccess::SynchronizeDmAndRawLdm() {
  LdmTraceF("LdmDgAccess::SynchronizeDmAndRawLdm(): Start records processing");
  DmApi& api = DmApi::Instance();
  const DmRawGroup server = api.FindDiskGroup(name_);
  if (server.name.empty()) {
    LdmTraceF("LdmDgAccess::SynchronizeDmAndRawLdm(): Group '%s' is not found in LDM", name_.c_str());
    return;
  }
  // The disks the server knows; those of another group it refuses.
  std::vector<DmDaRecord> da;
  if (api.GetRawDaRecords(da).HasError()) {
    LdmTraceF("LdmDgAccess::SynchronizeDmAndRawLdm(): Bind disks via dmadmin failed.");
    return;
  }
  for (const auto& r : da) {
    LdmDisk* disk = computer_ ? computer_->FindDiskByName(r.texts[2]) : nullptr;
    if (!disk) continue;
    disk->windows.knownToWindows = true;
    // A disk is refused when it has no group or its group's name differs from the server's.
    // HasNoForeignDisk reads this flag. Disks the server does not list keep their earlier flags.
    disk->windows.windowsRefuses = !disk->GetGroup() || disk->GetGroup()->GetName() != server.name;
  }
  // The server hands out no disk-group record: the group's own stays (a
  // database without it would not be read again).
  for (auto& r : records_) {
    // Old marks are wiped before the merges, so that a mark found afterwards can only belong to a
    // record that came in during this run.
    r.isNew = false;
    r.seen = r.fields.kind == Kind::kDiskGroup;
  }
  // The links are plain pointers between records, so they must be gone before RemoveUnseenRecords
  // can take away a record that another one points to.
  ClearRecordLinks();
  std::vector<VolumeRecord> volumes;
  std::vector<PlexRecord> plexes;
  std::vector<SubDiskRecord> subdisks;
  std::vector<DiskRecord> disks;
  if (api.GetRawDiskGroupContents(server, volumes, plexes, subdisks, disks).HasError()) {
    LdmTraceF("LdmDgAccess::SynchronizeDmAndRawLdm(): Bind disk group objects via dmadmin failed.");
    RelinkRecords();  // the records stay as they were, linked again
    return;
  }
  for (const auto& r : volumes) DmMergeRecord(r);
  for (const auto& r : plexes) DmMergeRecord(r);
  for (const auto& r : subdisks) DmMergeRecord(r);
  for (const auto& r : disks) DmMergeRecord(r);
  // This has to wait until all four lists are merged, or records still to come would count as
  // gone.
  RemoveUnseenRecords();
  LdmTraceF("LdmDgAccess::SynchronizeDmAndRawLdm(): Complete");
}

// A RID that matches no member disk does not count as foreign, so true does not prove that every
// extent has a disk.
bool LdmDgAccess::HasNoForeignDisk(const std::vector<LdmAutoExtent>& extents) const {
  for (const auto& e : extents) {
    const LdmDisk* disk = FindDiskByRid(e.rid);
    if (disk && disk->windows.windowsRefuses) return false;
  }
  return true;
}

// Follows the links from the volume through its plexes to their subdisks, so it needs linked
// records. A volume without plexes passes.
bool LdmDgAccess::HasNoForeignDisk(const LdmVblkRecord& volume) const {
  for (const LdmVblkRecord* plex : volume.children)
    for (const LdmVblkRecord* sd : plex->children) {
      const LdmDisk* disk = FindDiskByRid(sd->fields.disk_rid);
      if (disk && disk->windows.windowsRefuses) return false;
    }
  return true;
}

}  // namespace Fdisk
