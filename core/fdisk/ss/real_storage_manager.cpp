/*
 * Turns classic disks into a Windows storage pool. CreateStoragePool first has MapPhysicalDisks
 * index the subsystem's physical disks by drive id, then looks up each given disk by its GetId and
 * hands the matches to the subsystem. A failed call ends the work at once, and Wrap puts the cause
 * beneath an error that names the step.
 */
#include "core/fdisk/ss/real_storage_manager.h"

#include "core/common/number_text.h"
#include "core/fdisk/stddisk.h"
#include "messages/core_fdisk_windows.h"

namespace Fdisk::StorageSpaces {

namespace {

constexpr std::uint64_t kDefaultLogicalSectorSize = 512;

// The location is passed in so that the error points at the failing call and not at this helper.
Common::Error Wrap(const Common::ErrorLocation& where, Common::MessageId id, Common::WideMessage text,
                   const Common::Error& cause) {
  Common::Error e(where, id, text);
  e.AddError(cause);
  return e;
}

}  // namespace

Common::Error RealStorageManager::MapPhysicalDisks(std::map<std::uint32_t, std::shared_ptr<Wmi::PhysicalDisk>>& out) {
  std::vector<std::shared_ptr<Wmi::PhysicalDisk>> disks;
  if (Common::Error e = subsystem_->GetPhysicalDisks(disks); e.HasError())
    return Wrap(CORVANE_HERE, Msg::Id::SsPropertyValue, Msg::SsPropertyValue, e);
  for (const auto& disk : disks) {
    std::u16string deviceId;
    if (Common::Error e = disk->GetDeviceId(deviceId); e.HasError())
      return Wrap(CORVANE_HERE, Msg::Id::SsPropertyValue, Msg::SsPropertyValue, e);
    std::uint64_t number = 0;
    // Drive ids are 32-bit and count from 1: a number past them names no drive.
    if (!Common::ParseNumber64W(number, deviceId.c_str(), 10) || number >= 0xFFFFFFFFu) continue;
    // DeviceId "0" becomes drive id 1. The check above lets through at most 0xFFFFFFFE, so adding
    // 1 cannot wrap round to id 0.
    out.emplace(static_cast<std::uint32_t>(number + 1), disk);
  }
  return {};
}

Common::Error RealStorageManager::CreateStoragePool(const std::u16string& friendlyName,
                                                    const std::vector<stddisk*>& disks,
                                                    const std::u16string& otherUsageDescription) {
  std::map<std::uint32_t, std::shared_ptr<Wmi::PhysicalDisk>> map;
  if (Common::Error e = MapPhysicalDisks(map); e.HasError())
    return Wrap(CORVANE_HERE, Msg::Id::SsMapDisks, Msg::SsMapDisks, e);
  std::vector<std::shared_ptr<Wmi::PhysicalDisk>> pooled;
  for (stddisk* disk : disks) {
    if (!disk) continue;
    // Both sides of this lookup count from 1. A disk without an entry in the map adds nothing to
    // the pool's list.
    if (auto it = map.find(disk->GetId()); it != map.end()) pooled.push_back(it->second);
  }
  std::shared_ptr<Wmi::StoragePool> created;
  if (Common::Error e = subsystem_->CreateStoragePool(friendlyName, otherUsageDescription, pooled,
                                                      kDefaultLogicalSectorSize, created);
      e.HasError())
    return Wrap(CORVANE_HERE, Msg::Id::SsCreatePool, Msg::SsCreatePool, e);
  return {};
}

}  // namespace Fdisk::StorageSpaces
