// Lookups of engine objects by id, and the disk lock of an edit: every disk a
// portion lies on is locked before the edit and unlocked after it.
#pragma once

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>

#include "core/fdisk/ver2c/computer.h"

namespace Fdisk::Utility {

Disk& GetDisk(Computer& computer, ObjectId diskId);
PSPortion& GetHeadPortion(Computer& computer, ObjectId portionId);
Volume& GetVolume(Computer& computer, ObjectId volumeId);
Computer& GetComputerByIds(ObjectId stageId, ObjectId computerId);
Disk& GetDiskByIds(ObjectId stageId, ObjectId computerId, ObjectId diskId);
PSPortion& GetHeadPortionByIds(ObjectId stageId, ObjectId computerId, ObjectId portionId);
Volume& GetVolumeByIds(ObjectId stageId, ObjectId computerId, ObjectId volumeId);

// Dynamic-disk groups as the dynamic-disk driver reports them: group id to
// the ids of the group's disks. The dynamic-disk code installs the query; it
// answers nothing for a driver of another kind.
using DiskGroups = std::map<ObjectId, std::list<ObjectId>>;
using DiskGroupsQuery = std::function<std::optional<DiskGroups>(PSDriver&)>;
void SetDiskGroupsQuery(DiskGroupsQuery query);

// Finds the disk group whose disks hold an LDM portion, so that a portion of
// a dynamic disk locks its whole group.
class LdmDiskGroupSeeker : public LocationVisitor {
 public:
  LdmDiskGroupSeeker(PSDriver& driver, PSPortion& portion);
  LdmDiskGroupSeeker() = default;
  void VisitLdm(LdmLocation& location) override;
  // The group whose sorted disk ids hold the sorted wanted ids as one run.
  void Match(const DiskGroups& groups);
  std::list<ObjectId> wanted;
  std::list<ObjectId> group;
};

class DiskLocker {
 public:
  // The disks of one head-layer portion.
  DiskLocker(ObjectId stageId, ObjectId computerId, ObjectId portionId);
  // The disks of the last portion of the list (portions of any layer).
  DiskLocker(ObjectId stageId, ObjectId computerId, const std::list<ObjectId>& portionIds);
  virtual ~DiskLocker();
  DiskLocker(const DiskLocker&) = delete;
  DiskLocker& operator=(const DiskLocker&) = delete;

  // Locks every disk; when one fails, the disks locked so far are unlocked
  // again and the failure is returned. An unlock failure of that roll-back
  // is thrown.
  Common::Error Lock();
  // Unlocks every disk; the first failure is thrown (the disks after it stay
  // locked).
  void Unlock();
  const std::list<ObjectId>& DiskIds() const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

Common::Error LockDisks(ObjectId stageId, ObjectId computerId, ObjectId portionId);
Common::Error UnlockDisks(ObjectId stageId, ObjectId computerId, ObjectId portionId);

}  // namespace Fdisk::Utility
