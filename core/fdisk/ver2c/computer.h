// Engine computers: the disks the engine sees, the volumes made through it,
// the scheme manager and the driver factory.
#pragma once

#include <list>
#include <map>
#include <memory>

#include "core/fdisk/ver2c/disk.h"
#include "core/fdisk/ver2c/ps_driver.h"
#include "core/fdisk/ver2c/ps_manager.h"

namespace Fdisk {

// A volume made by the create request.
class Volume : public IdObject, public PropertyObject {
 public:
  ~Volume() override = default;
  // Called with 1 just before the volume leaves its computer.
  virtual Common::Error OnRemove(std::uint32_t) { return Common::Error(); }
};

class Computer : public IdObject, public PropertyObject {
 public:
  explicit Computer(ObjectId stageId);
  ~Computer() override;
  Computer(const Computer&) = delete;
  Computer& operator=(const Computer&) = delete;

  virtual void Refresh() {}

  // Takes ownership; a disk already registered under the same id is replaced.
  ObjectId AddDisk(std::unique_ptr<Disk> disk);
  void RemoveDisk(ObjectId id);
  void RemoveAllDisks();
  ObjectId AddVolume(std::unique_ptr<Volume> volume);
  void RemoveVolume(ObjectId id);
  void RemoveAllVolumes();
  // Disks that a driver contributes; not owned, never replace a registered id.
  void AddDriverDisks(const DiskMap& disks);

  DiskMap& GetDisks() { return disks_; }
  const std::list<ObjectId>& GetDiskOrder() const { return diskOrder_; }
  std::map<ObjectId, std::unique_ptr<Volume>>& GetVolumes() { return volumes_; }
  PSManager* GetPSManager() { return manager_.get(); }
  PSDriverFactory* GetDriverFactory() { return factory_.get(); }
  ObjectId GetStageId() const { return stageId_; }

 protected:
  // Lets a derived computer put a wrapper in place of a disk being added.
  virtual std::unique_ptr<Disk> WrapDisk(std::unique_ptr<Disk> disk) { return disk; }

 private:
  ObjectId stageId_;
  DiskMap disks_;
  std::map<ObjectId, std::unique_ptr<Disk>> owned_;
  std::list<ObjectId> diskOrder_;
  std::map<ObjectId, std::unique_ptr<Volume>> volumes_;
  std::unique_ptr<PSManager> manager_;
  std::unique_ptr<PSDriverFactory> factory_;
};

}  // namespace Fdisk
