/*
 * Passes a stage's request for a pool to a storage manager and supplies the manager that works in
 * memory. Stage::CreateStoragePool gets a manager through GetManager, which falls back on the
 * concrete stage's GetManagerInternal. For a virtual stage, the call then returns to that stage as
 * a new entry in its list.
 */
#include "core/fdisk/stage.h"

#include <atomic>

#include "messages/core_fdisk_windows.h"

namespace {

// The last pool id given out; every virtual pool of the process takes it plus 2.
std::atomic<std::uint32_t> g_lastPoolId{0};

}  // namespace

Common::Error Stage::CreateStoragePool(const std::u16string& name) {
  std::shared_ptr<Fdisk::StorageSpaces::StorageManager> manager;
  if (Common::Error e = GetManager(manager); e.HasError()) {
    // The cause is added to a general error, so the caller can see both.
    Common::Error failure = Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::SsNoManager);
    failure.AddError(e);
    return failure;
  }
  return manager->CreateStoragePool(name, {}, u"");
}

Common::Error Stage::GetManager(std::shared_ptr<Fdisk::StorageSpaces::StorageManager>& out) {
  if (manager_) {
    out = manager_;
    return {};
  }
  return GetManagerInternal(out);
}

// A shared_ptr must own the stage: without one, weak_from_this() in GetManagerInternal would be
// empty and creating a pool would fail.
std::shared_ptr<VirtualStage> VirtualStage::Create() { return std::shared_ptr<VirtualStage>(new VirtualStage); }

Common::Error VirtualStage::GetManagerInternal(std::shared_ptr<Fdisk::StorageSpaces::StorageManager>& out) {
  out = std::make_shared<Fdisk::StorageSpaces::VirtualStorageManager>(weak_from_this());
  return {};
}

namespace Fdisk::StorageSpaces {

Common::Error VirtualStorageManager::CreateStoragePool(const std::u16string&, const std::vector<stddisk*>&,
                                                       const std::u16string&) {
  // The locked pointer keeps the stage alive until the pool is appended.
  std::shared_ptr<VirtualStage> stage = stage_.lock();
  if (!stage) return Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::SsNoManager);
  // The atomic += returns the new value, so concurrent calls get different ids; the first is 0 + 2
  // = 2.
  stage->AppendPool(std::make_shared<StoragePool>(g_lastPoolId += 2));
  return {};
}

}  // namespace Fdisk::StorageSpaces
