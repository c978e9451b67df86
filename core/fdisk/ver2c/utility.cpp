/*
 * Finds engine objects by id, and locks or unlocks the disks behind a portion. The lookups throw
 * Fdisk::Error for an id they do not find. A DiskLocker collects its disk ids while it is
 * constructed, by visiting the portion's location; for an LDM location the seeker widens them to a
 * whole disk group, using the installed query. Lock and Unlock then walk that list. LockDisks and
 * UnlockDisks wrap one locker each and turn its exceptions into returned errors.
 */
#include "core/fdisk/ver2c/utility.h"

#include <algorithm>
#include <vector>

#include "core/fdisk/ver2c/master.h"
#include "core/fdisk/ver2c/raw/ps_raw_driver.h"
#include "messages/core_fdisk.h"
#include "messages/core_fdisk_ver2c.h"

namespace Fdisk::Utility {

Disk& GetDisk(Computer& computer, ObjectId diskId) {
  auto it = computer.GetDisks().find(diskId);
  if (it == computer.GetDisks().end()) throw Fdisk::Error(Common::Error(CORVANE_HERE, Msg::Id::PsDiskNotFound, Msg::PsDiskNotFound));
  return *it->second;
}

// Searches the head layer only, so a portion of another layer counts as not found. The result
// refers to the entry in the layer's own map and is good only as long as that entry exists.
PSPortion& GetHeadPortion(Computer& computer, ObjectId portionId) {
  PortionMap& head = computer.GetPSManager()->GetHeadLayer();
  auto it = head.find(portionId);
  if (it == head.end()) throw Fdisk::Error(Common::Error(CORVANE_HERE, Msg::Id::PsPartitionNotFound, Msg::PsPartitionNotFound));
  return it->second;
}

Volume& GetVolume(Computer& computer, ObjectId volumeId) {
  auto it = computer.GetVolumes().find(volumeId);
  if (it == computer.GetVolumes().end())
    throw Fdisk::Error(Common::Error(CORVANE_HERE, Msg::Id::PsVolumeNotFound, Msg::PsVolumeNotFound));
  return *it->second;
}

Computer& GetComputerByIds(ObjectId stageId, ObjectId computerId) { return LookUpComputer(stageId, computerId); }

Disk& GetDiskByIds(ObjectId stageId, ObjectId computerId, ObjectId diskId) {
  return GetDisk(GetComputerByIds(stageId, computerId), diskId);
}

PSPortion& GetHeadPortionByIds(ObjectId stageId, ObjectId computerId, ObjectId portionId) {
  return GetHeadPortion(GetComputerByIds(stageId, computerId), portionId);
}

Volume& GetVolumeByIds(ObjectId stageId, ObjectId computerId, ObjectId volumeId) {
  return GetVolume(GetComputerByIds(stageId, computerId), volumeId);
}

namespace {
// One query for the whole process, empty until it is set. As a function-local static it is built
// on first use, so it can be installed even during static initialization.
DiskGroupsQuery& GroupsQuery() {
  static DiskGroupsQuery query;
  return query;
}
}  // namespace

void SetDiskGroupsQuery(DiskGroupsQuery query) { GroupsQuery() = std::move(query); }

// The location is visited first because Match needs the wanted ids. Without a query, or when the
// query has no answer for this driver, group stays empty and a locker has nothing to lock.
LdmDiskGroupSeeker::LdmDiskGroupSeeker(PSDriver& driver, PSPortion& portion) {
  portion.GetLocation().Accept(*this);
  if (!GroupsQuery()) return;
  if (std::optional<DiskGroups> groups = GroupsQuery()(driver)) Match(*groups);
}

void LdmDiskGroupSeeker::VisitLdm(LdmLocation& location) {
  for (const auto& [key, extent] : location.GetExtents()) wanted.push_back(extent.diskId);
}

// Groups are tried in ascending id order and the first match wins. Without a match, group is left
// as it was.
void LdmDiskGroupSeeker::Match(const DiskGroups& groups) {
  std::vector<ObjectId> want(wanted.begin(), wanted.end());
  std::sort(want.begin(), want.end());
  for (const auto& [groupId, disks] : groups) {
    std::vector<ObjectId> sorted(disks.begin(), disks.end());
    std::sort(sorted.begin(), sorted.end());
    const bool match = want.empty() ? !sorted.empty()
                                    : std::search(sorted.begin(), sorted.end(), want.begin(), want.end()) != sorted.end();
    if (match) {
      // The sorted copy is stored, so the disks are locked in ascending id order whatever order
      // the query reported.
      group.assign(sorted.begin(), sorted.end());
      return;
    }
  }
}

class DiskLocker::Impl : public LocationVisitor {
 public:
  Impl(ObjectId stageId, ObjectId computerId) : computer(GetComputerByIds(stageId, computerId)) {
    // The map is copied, so disks added to the computer later are unknown to this locker. The
    // entries are plain pointers and do not keep the disks alive.
    disks = computer.GetDisks();
  }
  void Visit(PSPortion& visited) {
    // Portion and driver must be set before Accept, since VisitLdm uses both.
    portion = &visited;
    driver = &computer.GetDriverFactory()->GetDriver(visited.GetDriverId());
    visited.GetLocation().Accept(*this);
  }
  void VisitMbr(MbrLocation& l) override { diskIds = {l.GetDiskId()}; }
  void VisitGpt(GptLocation& l) override { diskIds = {l.GetDiskId()}; }
  void VisitRaw(RawLocation& l) override;
  void VisitLdm(LdmLocation&) override {
    diskIds.clear();
    LdmDiskGroupSeeker seeker(*driver, *portion);
    diskIds = seeker.group;
  }

  Computer& computer;
  DiskMap disks;
  std::list<ObjectId> diskIds;
  PSPortion* portion = nullptr;
  PSDriver* driver = nullptr;
};

void DiskLocker::Impl::VisitRaw(RawLocation& l) { diskIds = {l.GetDiskId()}; }

DiskLocker::DiskLocker(ObjectId stageId, ObjectId computerId, ObjectId portionId)
    : impl_(std::make_unique<Impl>(stageId, computerId)) {
  impl_->Visit(GetHeadPortion(impl_->computer, portionId));
}

DiskLocker::DiskLocker(ObjectId stageId, ObjectId computerId, const std::list<ObjectId>& portionIds)
    : impl_(std::make_unique<Impl>(stageId, computerId)) {
  // Each visit replaces the disk ids of the one before, and an empty list of portions leaves no
  // ids, in which case Lock succeeds without locking anything.
  for (ObjectId id : portionIds) impl_->Visit(impl_->computer.GetPSManager()->FindPortion(id));
}

// Defined here because unique_ptr can delete Impl only where its type is complete.
DiskLocker::~DiskLocker() = default;

const std::list<ObjectId>& DiskLocker::DiskIds() const { return impl_->diskIds; }

Common::Error DiskLocker::Lock() {
  // Keyed by id, so the roll-back runs in ascending id order, not in reverse order of locking.
  std::map<ObjectId, Disk*> locked;
  for (ObjectId id : impl_->diskIds) {
    auto it = impl_->disks.find(id);
    // An id without a disk in the copied map is skipped, not reported: for ids 1, 2 and 9 on a
    // computer without disk 9, disks 1 and 2 are locked.
    if (it == impl_->disks.end()) continue;
    Common::Error e = it->second->Lock();
    if (e.IsOk()) {
      locked.emplace(id, it->second);
      continue;
    }
    for (auto& [lockedId, disk] : locked) {
      Common::Error undo = disk->Unlock();
      if (undo.HasError()) throw Fdisk::Error(undo);
    }
    return e;
  }
  return Common::Error();
}

void DiskLocker::Unlock() {
  for (ObjectId id : impl_->diskIds) {
    auto it = impl_->disks.find(id);
    if (it == impl_->disks.end()) continue;
    ThrowIfError(it->second->Unlock());
  }
}

Common::Error LockDisks(ObjectId stageId, ObjectId computerId, ObjectId portionId) {
  // The try block covers the constructor too, so an unknown computer or portion comes back as an
  // error like a failed lock.
  try {
    DiskLocker locker(stageId, computerId, portionId);
    return locker.Lock();
  } catch (const Fdisk::Error& e) {
    return e;
  }
}

Common::Error UnlockDisks(ObjectId stageId, ObjectId computerId, ObjectId portionId) {
  try {
    // The disk ids are worked out afresh, not remembered from LockDisks. The two calls cover the
    // same disks only if portion, group and computer still give the same answer.
    DiskLocker locker(stageId, computerId, portionId);
    locker.Unlock();
    return Common::Error();
  } catch (const Fdisk::Error& e) {
    return e;
  }
}

}  // namespace Fdisk::Utility
