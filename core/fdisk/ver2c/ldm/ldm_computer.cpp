// The LDM computer beyond its scan: deep copies, the state of a disk on
// demand, the default group of a first dynamic disk, the admission of a disk
// after the scan, the group lookups; and the small helpers the LDM code
// shares (GUID trace, new GUIDs).
#include <algorithm>
#include <cctype>

#include "core/fdisk/ver2c/ldm/ldm_database.h"
#include "core/fdisk/ver2c/ldm/ldm_platform.h"
#include "core/fdisk/ver2c/ldm/ldm_trace.h"

namespace Fdisk {

using namespace Codec::Ldm;

// Prints the bytes in stored order in four groups of four, which differs from the usual 8-4-4-4-12
// GUID text.
void LdmTraceGuid(const char* prefix, const Guid& guid) {
  const auto& b = guid.bytes;
  LdmTraceF("%s%02X%02X%02X%02X-%02X%02X%02X%02X-%02X%02X%02X%02X-%02X%02X%02X%02X", prefix, b[0], b[1], b[2], b[3],
            b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

Guid NewGuid() { return GenerateGuid(); }

// Keeps only the disk id, the device and `lower_`; everything else returns to its freshly
// constructed value, so the state is determined anew on the next request.
void LdmDisk::Reset() {
  LdmDisk fresh(diskId_, device_);
  fresh.lower_ = lower_;
  *this = fresh;
}

// Makes a new group without members. The name is cut to 31 characters, and the group's own record
// is created at once.
LdmDgAccess::LdmDgAccess(const std::string& name, const std::string& hostGuid, int number)
    : name_(name.substr(0, 31)), hostGuid_(hostGuid), number_(number) {
  // Group GUID texts are lower case.
  guid_ = FormatGuid(NewGuid());
  std::transform(guid_.begin(), guid_.end(), guid_.begin(), [](unsigned char c) { return std::tolower(c); });
  // Both counters must be set before NextRid and NextCommitId draw on them for the group record.
  nextRid_ = 1028;
  nextCommit_ = 1028;
  Record group;
  group.kind = Kind::kDiskGroup;
  group.revision = 3;
  group.flags = 0x08;
  group.rid = NextRid();
  group.name = name_;
  group.guid_text = guid_;
  group.dk_flags = 0;
  group.commit_id = NextCommitId();
  group.ncopy1 = 0xFFFFFFFF;
  group.ncopy2 = 0xFFFFFFFF;
  records_.push_front(LdmVblkRecord{std::move(group), {}, {}});
}

// Copies a group for another computer. The plain copy still points at the source's disks and
// records, so each pointer is replaced; `disks` maps source disks to their copies, and a member
// without a copy is dropped.
LdmDgAccess::LdmDgAccess(const LdmDgAccess& other, const std::map<const LdmDisk*, LdmDisk*>& disks)
    : LdmDgAccess(other) {
  auto mapped = [&](const LdmDisk* d) -> LdmDisk* {
    auto it = disks.find(d);
    return it == disks.end() ? nullptr : it->second;
  };
  members_.clear();
  for (const LdmDisk* d : other.members_)
    if (LdmDisk* copy = mapped(d)) members_.push_back(copy);
  primary_ = mapped(other.primary_);
  // The copied records still name the source's records; each link is
  // turned to the copy of the record it names.
  std::map<const LdmVblkRecord*, LdmVblkRecord*> copies;
  // Both lists have the same order and length, so walking them in step pairs each record with its
  // copy.
  auto from = other.records_.begin();
  for (LdmVblkRecord& r : records_) copies[&*from++] = &r;
  auto relink = [&](std::vector<LdmVblkRecord*>& links) {
    std::vector<LdmVblkRecord*> out;
    for (LdmVblkRecord* l : links)
      if (auto it = copies.find(l); it != copies.end()) out.push_back(it->second);
    links = std::move(out);
  };
  for (LdmVblkRecord& r : records_) {
    relink(r.children);
    relink(r.diskSubdisks);
  }
}

// Clears the primary pointer too when it names this disk, but chooses no successor. The disk's own
// link to the group is left to the caller.
void LdmDgAccess::RemoveMember(const LdmDisk* disk) {
  members_.erase(std::remove(members_.begin(), members_.end(), disk), members_.end());
  if (primary_ == disk) primary_ = nullptr;
}

// Disks and groups point at each other, so the copy takes three passes: the disks, then the groups
// with their members mapped, then each disk's link to its group.
LdmComputer::LdmComputer(const LdmComputer& other)
    : lower_(other.lower_), hostGuid_(other.hostGuid_), groupNumber_(other.groupNumber_) {
  std::map<const LdmDisk*, LdmDisk*> disks;
  // Missing disks are copied as well, because groups can hold them as members.
  for (const auto* list : {&other.disks_, &other.missing_}) {
    auto& mine = list == &other.disks_ ? disks_ : missing_;
    for (const auto& d : *list) {
      mine.push_back(std::make_unique<LdmDisk>(*d));
      disks[d.get()] = mine.back().get();
    }
  }
  std::map<const LdmDgAccess*, LdmDgAccess*> groups;
  for (const auto& g : other.groups_) {
    groups_.push_back(std::make_unique<LdmDgAccess>(*g, disks));
    groups_.back()->SetComputer(this);
    groups[g.get()] = groups_.back().get();
  }
  for (auto& [from, to] : disks) {
    // The copied disk must not keep a link into the source computer; a disk without a group finds
    // no entry and gets null.
    auto it = groups.find(from->GetGroup());
    to->SetGroup(it == groups.end() ? nullptr : it->second);
  }
}

LdmComputer& LdmComputer::operator=(const LdmComputer& other) {
  if (this == &other) return *this;
  // The full copy is made first, so an exception while copying leaves this computer unchanged.
  LdmComputer copy(other);
  disks_ = std::move(copy.disks_);
  missing_ = std::move(copy.missing_);
  groups_ = std::move(copy.groups_);
  // The moved groups still name the temporary `copy` as their computer, which is about to be
  // destroyed.
  for (const auto& g : groups_) g->SetComputer(this);
  lower_ = std::move(copy.lower_);
  hostGuid_ = std::move(copy.hostGuid_);
  groupNumber_ = copy.groupNumber_;
  return *this;
}

void LdmComputer::MarkRootGroups() {
  std::uint32_t word = 0;
  try {
    word = LdmPlatformFlags();
  } catch (const Common::Error&) {
    // A system that cannot be asked has no Windows way; the registry decides.
  }
  MarkRootGroups(word);
}

// The kind is determined only while still undetermined. A failure is not returned; callers learn
// the outcome from the state.
LdmDiskState LdmComputer::GetDiskState(LdmDisk& disk) {
  if (disk.GetState() == LdmDiskState::kUndetermined) static_cast<void>(disk.DetermineKind(lower_));
  return disk.GetState();
}

LdmDgAccess& LdmComputer::CreateDefaultDiskGroup() {
  // Emptied before the group is built, as the group takes its host GUID from here.
  hostGuid_.clear();
  groups_.push_front(std::make_unique<LdmDgAccess>("VelloranDg0", hostGuid_, ++groupNumber_));
  LdmDgAccess& group = *groups_.front();
  group.SetComputer(this);
  group.SetNew();
  group.SetRoot();
  return group;
}

// The computer keeps the disk whatever the outcome: on a null return it is still in the list,
// without a group.
LdmDgAccess* LdmComputer::AddDisk(std::unique_ptr<LdmDisk> disk) {
  LdmDisk& admitted = *disk;
  disks_.push_front(std::move(disk));
  return AddDisk(admitted);
}

// Admits a disk already in the list, or admits it again after a change. Returns null when the disk
// turns out not to be dynamic.
LdmDgAccess* LdmComputer::AddDisk(LdmDisk& disk) {
  // Must come before Reset, which drops the disk's link to its group and would leave the group
  // with a stale member.
  if (LdmDgAccess* before = disk.GetGroup()) before->RemoveMember(&disk);
  disk.Reset();
  if (GetDiskState(disk) == LdmDiskState::kCorrupted) LdmTraceF("LDM disk PRIVHEADs corrupted");
  if (disk.GetState() != LdmDiskState::kDynamic) return nullptr;
  disk.ComputePartitionalSpace(lower_);
  LdmDgAccess* group = FindGroupForDisk(disk);
  if (!group) {
    groups_.push_front(std::make_unique<LdmDgAccess>(disk, ++groupNumber_));
    group = groups_.front().get();
    group->SetComputer(this);
    group->SetNew();
    LdmTraceF("Detect Disk Group = '%s'", group->GetName().c_str());
  }
  // The absent member that stood for this disk in its group gives way to it.
  for (auto it = missing_.begin(); it != missing_.end();) {
    if ((*it)->GetGroup() == group && (*it)->GetName() == disk.GetName()) {
      // The group forgets the member before the erase destroys it; otherwise its member list and
      // primary pointer would dangle.
      group->RemoveMember(it->get());
      it = missing_.erase(it);
    } else {
      ++it;
    }
  }
  group->AddMember(&disk);
  disk.SetGroup(group);
  group->ScanDatabase(missing_);
  MarkRootGroups();
  return group;
}

// The first match wins, and newly made groups stand at the front of the list.
LdmDgAccess* LdmComputer::FindGroupForDisk(const LdmDisk& disk) const {
  for (const auto& g : groups_)
    if (g->Matches(disk)) return g.get();
  return nullptr;
}

LdmDgAccess* LdmComputer::FindGroupByGuid(const Guid& guid) const {
  for (const auto& g : groups_)
    if (GuidFromString(g->GetGuid()) == guid) return g.get();
  return nullptr;
}

}  // namespace Fdisk
