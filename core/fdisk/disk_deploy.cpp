/*
 * Keeps two function pointers for the whole process and forwards deploy and undeploy calls to
 * them, returning a not-implemented error while the pointer is null.
 */
#include "core/fdisk/disk_deploy.h"

#include "messages/core_fdisk.h"

namespace {

DiskDeployer g_deploy = nullptr;
DiskUndeployer g_undeploy = nullptr;

Common::Error NotImplemented(const Common::ErrorLocation& where) {
  return Common::Error(where, Msg::Id::CodeNotImplemented, Msg::CodeNotImplemented);
}

}  // namespace

// Replaces both pointers at once, so passing null for one makes that direction refuse again.
void SetDiskDeployers(DiskDeployer deploy, DiskUndeployer undeploy) {
  g_deploy = deploy;
  g_undeploy = undeploy;
}

Common::Error DeployDisk(stddisk* disk, std::uint64_t parameters, const GuidBytes& groupGuid) {
  if (!g_deploy) return NotImplemented(CORVANE_HERE);
  return g_deploy(disk, parameters, groupGuid);
}

Common::Error UndeployDisk(stddisk* disk) {
  if (!g_undeploy) return NotImplemented(CORVANE_HERE);
  return g_undeploy(disk);
}

bool CanDeployDisks() { return g_deploy != nullptr; }
