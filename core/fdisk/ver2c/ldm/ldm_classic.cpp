// The classic model's conversions of one of its disks between basic and
// dynamic (core/fdisk/disk_deploy.h), carried out by the LDM driver of the
// disk's engine computer: Deploy makes it a member of a disk group, Remove
// gives an empty member back.
#include "core/fdisk/disk_deploy.h"
#include "core/fdisk/ver2c/ldm/ldm_trace.h"
#include "core/fdisk/ver2c/ldm/ps_ldm_driver.h"
#include "core/fdisk/ver2c/local_computer.h"
#include "core/include/fdisk/ver2c/named_var_keys.h"
#include "messages/core_fdisk.h"
#include "messages/core_fdisk_ver2c_ldm.h"

namespace Fdisk {

namespace {

PSLdmDriver* LdmDriverOf(Computer& computer) {
  for (const auto& [id, driver] : computer.GetDriverFactory()->GetDrivers())
    if (auto* ldm = dynamic_cast<PSLdmDriver*>(driver.get())) return ldm;
  return nullptr;
}

Common::Error DeployClassic(stddisk* disk, std::uint64_t, const GuidBytes& groupGuid) {
  Guid group;
  group.bytes = groupGuid;
  try {
    return DeployLdmOnClassicDisk(disk, group);
  } catch (const Common::Error& e) {
    return e;
  }
}

Common::Error RemoveClassic(stddisk* disk) {
  ClassicDiskAccess* access = GetClassicDiskAccess();
  Computer* computer = access ? access->EngineComputer(disk) : nullptr;
  if (!computer) return Common::Error(CORVANE_HERE, Msg::Id::PsDiskNotFound, Msg::PsDiskNotFound);
  try {
    computer->Refresh();
    // A computer whose disks hold no database the driver read has dropped
    // the driver: the disk is no dynamic disk.
    PSLdmDriver* driver = LdmDriverOf(*computer);
    const ObjectId number = access->Number(disk);
    LdmDisk* member = driver ? driver->GetLdmComputer().FindDisk(number) : nullptr;
    if (!member || !member->GetGroup())
      return Common::Error(CORVANE_HERE, Msg::Id::LdmNotDynamicMember, Msg::LdmNotDynamicMember);
    DiskMap disks;
    for (const auto& [id, engineDisk] : computer->GetDisks())
      if (id == number) disks.emplace(id, engineDisk);
    NamedVars::Bag params;
    ThrowIfError(params.Set(Keys::kRealOperation, true));
    const PortionMap head = computer->GetPSManager()->GetHeadLayer();
    const Common::Error result = driver->Remove(computer->GetDriverFactory(), disks, head, params);
    // Whatever came of it, the holders show the disks as they now are.
    computer->Refresh();
    access->RefreshHolders(disk);
    return result;
  } catch (const Common::Error& e) {
    return e;
  }
}

}  // namespace

void InstallClassicConversions() { SetDiskDeployers(&DeployClassic, &RemoveClassic); }

}  // namespace Fdisk
