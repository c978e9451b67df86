/*
 * Registers disks and volumes by object id and owns the scheme manager and driver factory created
 * with the computer. A disk passed to AddDisk is recorded three times: a plain pointer in disks_,
 * the owner in owned_ and its place in diskOrder_. Driver disks appear in disks_ alone, so their
 * lifetime is managed elsewhere.
 */
#include "core/fdisk/ver2c/computer.h"

#include <algorithm>

#include "core/include/fdisk/ver2c/named_var_keys.h"
#include "messages/core_fdisk.h"
#include "messages/core_fdisk_ver2c.h"

namespace Fdisk {

Computer::Computer(ObjectId stageId) : stageId_(stageId) {
  manager_ = std::make_unique<PSManager>(stageId_, GetId());
  factory_ = std::make_unique<PSDriverFactory>(stageId_, GetId());
  ThrowIfError(Properties().Set(Keys::kStageID, NamedVars::ULong(stageId_)));
}

Computer::~Computer() {
  RemoveAllDisks();
  RemoveAllVolumes();
  errorSimulation_.clear();
  // Drivers first: their portions reach the disks' devices, never the reverse.
  factory_.reset();
  manager_.reset();
}

ObjectId Computer::AddDisk(std::unique_ptr<Disk> disk) {
  // Wrapping comes before the id is read, so the disk is registered under the id of the object
  // actually stored.
  if (!errorSimulation_.empty()) disk = WrapSimulatedDisk(std::move(disk));
  const ObjectId id = disk->GetId();
  if (disks_.count(id)) {
    RemoveDisk(id);
    if (disks_.count(id)) throw Fdisk::Error(Common::Error(CORVANE_HERE, Msg::Id::PsDiskNotFound, Msg::PsDiskNotFound));
  }
  // The plain pointer must be taken before the move on the next line empties `disk`.
  disks_[id] = disk.get();
  owned_[id] = std::move(disk);
  diskOrder_.push_back(id);
  return id;
}

std::unique_ptr<Disk> Computer::WrapSimulatedDisk(std::unique_ptr<Disk> disk) {
  auto entry = errorSimulation_.find(ErrorSimulation::AddressOf(*disk));
  if (entry == errorSimulation_.end()) return disk;
  return ErrorSimulation::WrapInSimulator(std::move(disk), entry->second);
}

// An id without an owner, such as a driver's disk, only loses its map entry; an unknown id changes
// nothing.
void Computer::RemoveDisk(ObjectId id) {
  auto owned = owned_.find(id);
  if (owned != owned_.end()) {
    disks_.erase(id);
    owned_.erase(owned);
  } else {
    disks_.erase(id);
  }
  auto pos = std::find(diskOrder_.begin(), diskOrder_.end(), id);
  if (pos != diskOrder_.end()) diskOrder_.erase(pos);
}

void Computer::RemoveAllDisks() {
  // Destroys the disks in the order they were added; clearing owned_ alone would go by id.
  for (ObjectId id : diskOrder_) owned_.erase(id);
  owned_.clear();
  diskOrder_.clear();
  disks_.clear();
}

ObjectId Computer::AddVolume(std::unique_ptr<Volume> volume) {
  const ObjectId id = volume->GetId();
  RemoveVolume(id);
  volumes_[id] = std::move(volume);
  return id;
}

void Computer::RemoveVolume(ObjectId id) { volumes_.erase(id); }

void Computer::RemoveAllVolumes() { volumes_.clear(); }

void Computer::AddDriverDisks(const DiskMap& disks) {
  // insert leaves an existing key alone, so a registered disk wins over a driver's.
  for (const auto& entry : disks) disks_.insert(entry);
}

}  // namespace Fdisk
