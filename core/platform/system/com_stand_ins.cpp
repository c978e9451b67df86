// The loaders of the Virtual Disk Service and the disk-management server:
// each hands out what a test installed, else "class not registered".
#include <mutex>

#include "core/platform/system/dm_admin.h"
#include "core/platform/system/vds.h"

namespace Platform {

namespace {
std::mutex standInLock;
std::shared_ptr<Vds::Service> vdsService;
std::shared_ptr<DmAdmin::Server> dmServer;
}  // namespace

Vds::HResult Vds::LoadService(std::shared_ptr<Service>& out) {
  std::lock_guard<std::mutex> guard(standInLock);
  out = vdsService;
  return out ? kOk : kClassNotRegistered;
}

void Vds::SetServiceForTesting(std::shared_ptr<Service> service) {
  std::lock_guard<std::mutex> guard(standInLock);
  vdsService = std::move(service);
}

Vds::HResult DmAdmin::CreateServer(std::shared_ptr<Server>& out) {
  std::lock_guard<std::mutex> guard(standInLock);
  out = dmServer;
  return out ? Vds::kOk : Vds::kClassNotRegistered;
}

void DmAdmin::SetServerForTesting(std::shared_ptr<Server> server) {
  std::lock_guard<std::mutex> guard(standInLock);
  dmServer = std::move(server);
}

}  // namespace Platform
