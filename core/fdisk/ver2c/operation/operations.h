// The engine's requests: create, delete and change a partition, clear a disk.
// Each is an object that the stage builds and destroys at once; the disks
// involved stay locked from the check to the end of the request.
#pragma once

#include <memory>

#include "core/fdisk/ver2c/operation/format.h"
#include "core/fdisk/ver2c/utility.h"

namespace Fdisk::Operation {

// The volume that a create makes: the new portion and its size.
class PartitionVolume : public Volume {
 public:
  PartitionVolume(const PSPortion& portion, std::uint64_t sectors);
  // The region to format: the whole portion, through its window.
  PartitionParameters GetFormatTarget();

 private:
  PSPortion portion_;
};

class Create {
 public:
  // Creates, commits and formats; a failure is thrown after the partition
  // made by this request has been taken off the disk again.
  explicit Create(const NamedVars::Bag& params);
  virtual ~Create();
  ObjectId GetVolumeId() const { return volumeId_; }

 private:
  void Format(Computer& computer, const NamedVars::Bag& params);
  void RollBack(Computer& computer, Common::Error& cause);

  ObjectId stageId_ = 0, computerId_ = 0, portionId_ = 0, volumeId_ = 0;
  std::unique_ptr<Utility::DiskLocker> locker_;
};

class Delete {
 public:
  // Checks the request and locks the disks.
  explicit Delete(const NamedVars::Bag& params);
  // Deletes the volume's partition; the volume leaves the computer only when
  // that succeeded. Unlocks.
  Common::Error Finish();
  virtual ~Delete();

 private:
  NamedVars::Bag params_;
  std::unique_ptr<Utility::DiskLocker> locker_;
  bool finished_ = false;
};

class Change {
 public:
  explicit Change(const NamedVars::Bag& params);
  virtual ~Change();

 private:
  ObjectId stageId_ = 0, computerId_ = 0, portionId_ = 0;
  std::unique_ptr<Utility::DiskLocker> locker_;
};

// Tells every disk under a changed portion that its layout changed.
class InvalidateDiskVisitor : public LocationVisitor {
 public:
  explicit InvalidateDiskVisitor(DiskMap& disks) : disks_(disks) {}
  void VisitMbr(MbrLocation& l) override;
  void VisitGpt(GptLocation& l) override;
  void VisitRaw(RawLocation& l) override;
  void VisitLdm(LdmLocation& l) override;
  void Invalidate(ObjectId diskId);

 private:
  DiskMap& disks_;
};

class ClearDisk {
 public:
  // Removes what every layer above the raw one holds on the disk, writes it,
  // and rebuilds the layers. A driver that fails to remove or write its
  // structures fails the request.
  explicit ClearDisk(const NamedVars::Bag& params);
  virtual ~ClearDisk();

 private:
  std::unique_ptr<Utility::DiskLocker> locker_;
};

}  // namespace Fdisk::Operation
