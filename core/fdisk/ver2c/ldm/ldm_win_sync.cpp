// Synchronisation of a disk group's records with the Windows dynamic-disk
// configuration library: the library's records update or create the
// group's records field by field, disks Windows just made dynamic join
// their group, records Windows no longer has go, and the links between
// volumes, plexes, subdisks and disks are made again from the RID fields.
#include <cstdio>
#include <vector>

#include "core/fdisk/ver2c/ldm/ldm_database.h"
#include "core/fdisk/ver2c/ldm/ldm_trace.h"
#include "core/fdisk/ver2c/ldm/ldm_win_api.h"
#include "core/fdisk/ver2c/ldm/ldm_windows_ways.h"
#include "core/include/fdisk/ver2/named_vars.h"
#include "core/include/fdisk/ver2c/named_var_keys.h"

namespace Fdisk {

namespace DmConfig = Platform::DmConfig;
using Codec::Ldm::Kind;
using Codec::Ldm::LibraryRecord;

namespace {

// Disks are matched to Windows by a name built from their number, records by their RID.
// SynchronizeWinAndRawLdm works as a mark and sweep: it lowers the seen and new marks, empties the
// links, lets MergeLibraryRecord raise the marks again, and leaves the unmarked records to
// RemoveUnseenRecords, which then relinks the rest. The library's configuration stays locked from
// before the disk walk until after that sweep. The new marks outlive the call, so that an
// operation can find what it created.
constexpr std::uint32_t kWinDiskFlagsRefused = 0x20 | 0x40;

bool IsWinRecordKind(std::uint32_t kind) { return kind >= 1 && kind <= 5; }

}  // namespace

// The stored number counts from 1, so 0 means no number. A missing lower object, a missing
// property and a property of another type end the same way, as nullopt.
std::optional<unsigned> LdmDisk::GetDiskNumber() const {
  if (!lower_) return std::nullopt;
  try {
    const auto& props = lower_->Properties();
    if (!props.Has(Keys::kDiskNumber)) return std::nullopt;
    const unsigned n = props.Get<unsigned>(Keys::kDiskNumber);
    if (n == 0) return std::nullopt;
    return n;
  } catch (const Common::Error&) {
    return std::nullopt;  // a number of another type is no number
  }
}

std::optional<std::string> LdmDisk::GetWindowsName() const {
  const auto n = GetDiskNumber();
  if (!n) return std::nullopt;
  char text[32];
  // Disk number 1 gives Harddisk0. The subtraction cannot wrap, because GetDiskNumber turns 0 into
  // nullopt.
  std::snprintf(text, sizeof text, "Harddisk%u", *n - 1);
  return std::string(text);
}

LdmDisk* LdmComputer::FindDiskByName(const std::string& name) const {
  for (const auto& d : disks_) {
    const auto own = d->GetWindowsName();
    // Disks without a number have no name and can never match; the comparison is exact, including
    // case.
    if (own && *own == name) return d.get();
  }
  return nullptr;
}

bool UpdateFromWin(LdmVblkRecord& record, const LibraryRecord& library) {
  if (record.fields.kind != library.kind) return false;
  // The last argument is false because the record already has its header; MergeLibraryRecord
  // passes true for one it has just created.
  Codec::Ldm::FillFromLibrary(library, record.fields, false);
  return true;
}

LdmVblkRecord* MergeLibraryRecord(LdmDgAccess& group, const LibraryRecord& library) {
  for (auto& r : group.EditRecords()) {
    if (r.fields.rid != library.rid) continue;
    UpdateFromWin(r, library);  // a record whose kind changed stays as it was
    // Set even when UpdateFromWin refused the record: the library still lists this RID, so the
    // sweep must not take it.
    r.seen = true;
    return &r;
  }
  LdmVblkRecord& created = group.EditRecords().emplace_front();
  created.fields = Codec::Ldm::Record{};
  Codec::Ldm::FillFromLibrary(library, created.fields, true);
  created.seen = true;
  // WinCreateVolume finds its volume by this mark, which stays up until ClearNewFlags or the next
  // synchronisation.
  created.isNew = true;
  return &created;
}

void LdmDgAccess::RemoveUnseenRecords() {
  // Gathered first, so that no record is freed while the loop still walks records_.
  std::vector<const LdmVblkRecord*> gone;
  for (const auto& r : records_)
    if (!r.seen) gone.push_back(&r);
  for (const LdmVblkRecord* r : gone) {
    // Traced before the record is freed, since the text reads its fields.
    LdmTraceF("LdmDgAccess::SynchronizeWinAndRawLdm(): Remove record, rid = %u, type=%u",
              static_cast<unsigned>(r->fields.rid), static_cast<unsigned>(r->fields.kind));
    FreeRecord(*r);
  }
  // Relinking waits until the sweep is over, so the links are made from the surviving records and
  // their updated RID fields.
  RelinkRecords();
  for (LdmDisk* member : members_) RecomputeFreeSpace(*member);
}

void LdmDgAccess::ClearRecordLinks() {
  // From here until RelinkRecords both lists are empty, so code in between has to find related
  // records by RID.
  for (auto& r : records_) {
    r.children.clear();
    r.diskSubdisks.clear();
  }
}

void LdmDgAccess::RelinkRecords() { Relink(); }

// Climbs from each subdisk on the disk to its plex and volume by RID, without using the links. One
// volume with a plex count other than 1, or with vol_type 4, makes the answer false. A disk
// without subdisks gives true, and a subdisk whose plex or volume is not found does not count.
bool LdmDgAccess::IsNonRedundantDisk(const LdmDisk& disk) const {
  for (const auto& r : records_) {
    if (r.fields.kind != Kind::kSubdisk || r.fields.disk_rid != disk.GetRid()) continue;
    const LdmVblkRecord* plex = FindRecord(r.fields.plex_rid);
    const LdmVblkRecord* volume = plex ? FindRecord(plex->fields.parent) : nullptr;
    if (volume && (volume->fields.num_children != 1 || volume->fields.vol_type == 4)) return false;
  }
  return true;
}

void LdmDgAccess::SynchronizeWinAndRawLdm() {
  // Both early returns leave records, marks and links untouched, and only the trace tells of them.
  LdmWinApi* api = LdmWinApi::Instance();
  if (!api) {
    LdmTraceF("LdmDgAccess::SynchronizeWinAndRawLdm(): LDM API not available");
    return;
  }
  const DmConfig::GroupRecord* libraryGroup = api->FindGroupByName(name_);
  if (!libraryGroup) {
    LdmTraceF("LdmDgAccess::SynchronizeWinAndRawLdm(): Group '%s' is not found in LDM", name_.c_str());
    return;
  }
  // No guard object releases this lock, so a return added below must call UnlockConfig first.
  api->LockConfig();

  // The disks Windows knows, and those it refuses to change.
  DmConfig::DiskIterator disks;
  api->FirstDiskRecord(disks);
  while (const DmConfig::DiskRecord* d = api->NextDiskRecord(disks)) {
    LdmDisk* disk = computer_ ? computer_->FindDiskByName(d->deviceName) : nullptr;
    if (!disk) continue;
    disk->windows.knownToWindows = true;
    // Both bits must be set: flags 0x60 match, 0x20 alone does not. The state word counts only
    // when hasState says it is there.
    if ((d->flags & kWinDiskFlagsRefused) == kWinDiskFlagsRefused && d->hasState && d->stateWord == 0)
      disk->windows.windowsRefuses = true;
  }

  // Every mark has to be down before the walk, or a record Windows dropped would survive the sweep
  // on an old mark.
  for (auto& r : records_) r.isNew = r.seen = false;
  ClearRecordLinks();

  DmConfig::RecordIterator it;
  api->FirstRecord(libraryGroup, it);
  LdmTraceF("LdmDgAccess::SynchronizeWinAndRawLdm(): Start records processing");
  while (const DmConfig::ConfigRecord* c = api->NextRecord(it)) {
    LdmTraceF("LdmDgAccess::SynchronizeWinAndRawLdm(): Process element '%s'", c->name.c_str());
    // Only the low four bits select the kind: a word of 0x34 gives kind 4.
    const std::uint32_t kind = c->kindWord & 0x0F;
    if (!IsWinRecordKind(kind)) {
      // Nothing to take from it; a record of ours with its RID stays.
      if (LdmVblkRecord* r = FindRecord(c->rid)) r->seen = true;
      continue;
    }
    const auto library = Codec::Ldm::DecodeLibraryBody(static_cast<Kind>(kind), c->body);
    if (!library) {
      LdmTraceF("LdmDgAccess::SynchronizeWinAndRawLdm(): Short body, rid = %u", static_cast<unsigned>(c->rid));
      if (LdmVblkRecord* r = FindRecord(c->rid)) r->seen = true;  // kept unchanged
      continue;
    }
    if (library->lowLayout)
      LdmTraceF("LdmRecord::UpdateVolumeWin: Volume Object is 0x90 based");
    else if (kind == 1)
      LdmTraceF("LdmRecord::UpdateVolumeWin: Volume Object is 0x88 based");
    // Serves the trace only, and has to come before the merge, after which the RID would be found
    // in either case.
    if (!FindRecord(library->rid))
      LdmTraceF("LdmDgAccess::SynchronizeWinAndRawLdm(): Create record, rid = %u, type=%u",
                static_cast<unsigned>(library->rid), static_cast<unsigned>(c->kindWord));
    MergeLibraryRecord(*this, *library);

    // A basic disk Windows made dynamic joins the group the library names.
    if (kind == 4 && computer_) {
      LdmDisk* disk = computer_->FindDiskByName(library->deviceName);
      // The state test keeps a disk that is already dynamic from being added to a group again.
      if (disk && disk->GetState() == LdmDiskState::kBasic) {
        disk->SetState(LdmDiskState::kDynamic);
        disk->SetRid(library->rid);
        const Guid groupGuid = GuidFromString(libraryGroup->guidText);
        // With a zero GUID, or one no group has, the disk keeps its new state and RID but is given
        // no group here.
        LdmDgAccess* target = groupGuid == Guid{} ? nullptr : computer_->FindGroupByGuid(groupGuid);
        if (target) {
          target->AddMember(disk);
          disk->SetGroup(target);
        }
      }
    }
  }

  RemoveUnseenRecords();
  api->UnlockConfig();
  LdmTraceF("LdmDgAccess::SynchronizeWinAndRawLdm(): Complete");
}

}  // namespace Fdisk
