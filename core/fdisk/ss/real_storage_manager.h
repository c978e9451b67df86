// The real stage's storage manager: creates a storage pool on the live system
// through Windows Storage Management, from the physical disks that match the
// classic disks it is given.
#pragma once
#include <map>
#include <memory>

#include "core/fdisk/ss/wmi/storage_subsystem_impl.h"
#include "core/fdisk/stage.h"

namespace Fdisk::StorageSpaces {

class RealStorageManager : public StorageManager {
 public:
  explicit RealStorageManager(std::shared_ptr<Wmi::StorageSubsystem> subsystem) : subsystem_(std::move(subsystem)) {}

  Common::Error CreateStoragePool(const std::u16string& friendlyName, const std::vector<stddisk*>& disks,
                                  const std::u16string& otherUsageDescription) override;
  // The physical disks by drive id (their DeviceId plus 1); the first disk of
  // an id wins, a DeviceId that is not a number is left out.
  Common::Error MapPhysicalDisks(std::map<std::uint32_t, std::shared_ptr<Wmi::PhysicalDisk>>& out);

 private:
  std::shared_ptr<Wmi::StorageSubsystem> subsystem_;
};

}  // namespace Fdisk::StorageSpaces
