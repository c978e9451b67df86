/*
 * Connects to the storage subsystem through WMI and wraps the connection in a new
 * RealStorageManager for the caller; when connecting fails, the cause travels inside a no-manager
 * error and `out` is not assigned, so the error must be checked first.
 */
#include "core/fdisk/ss/real_storage_manager.h"
#include "core/fdisk/ss/wmi/storage_subsystem_impl.h"
#include "core/fdisk/stage.h"
#include "messages/core_fdisk_windows.h"

std::shared_ptr<RealStage> RealStage::Create() { return std::shared_ptr<RealStage>(new RealStage); }

Common::Error RealStage::GetManagerInternal(std::shared_ptr<Fdisk::StorageSpaces::StorageManager>& out) {
  // Nothing is kept: every request connects anew.
  std::shared_ptr<Fdisk::StorageSpaces::Wmi::StorageSubsystem> subsystem;
  if (Common::Error e = Fdisk::StorageSpaces::Wmi::StorageSubsystemImpl::Create(subsystem); e.HasError()) {
    Common::Error failure = Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::SsNoManager);
    failure.AddError(e);
    return failure;
  }
  out = std::make_shared<Fdisk::StorageSpaces::RealStorageManager>(std::move(subsystem));
  return {};
}
