// Engine computers: the disks the engine sees, the volumes made through it,
// the scheme manager and the driver factory.
#pragma once

#include <list>
#include <map>
#include <memory>

#include "core/fdisk/ver2c/disk.h"
#include "core/fdisk/ver2c/ps_driver.h"
#include "core/fdisk/ver2c/ps_manager.h"
#include "core/fdisk/ver2c/simpdisk_error_mapper.h"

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
  // Disks whose address has an entry here are added behind an I/O error
  // simulator (from the next refresh on).
  ErrorSimulation::ErrorSimulationTable& GetErrorSimulationTable() { return errorSimulation_; }
  void AddErrorRegion(const ErrorSimulation::DiskInterfaceAddress& address, const ErrorSimulation::ErrorRegion& region) {
    errorSimulation_[address].push_back(region);
  }
  ObjectId GetStageId() const { return stageId_; }

 private:
  // The disk, or a simulator around it when the table names its address.
  std::unique_ptr<Disk> WrapSimulatedDisk(std::unique_ptr<Disk> disk);

 private:
  ObjectId stageId_;
  DiskMap disks_;
  std::map<ObjectId, std::unique_ptr<Disk>> owned_;
  std::list<ObjectId> diskOrder_;
  std::map<ObjectId, std::unique_ptr<Volume>> volumes_;
  std::unique_ptr<PSManager> manager_;
  std::unique_ptr<PSDriverFactory> factory_;
  ErrorSimulation::ErrorSimulationTable errorSimulation_;
};

}  // namespace Fdisk
