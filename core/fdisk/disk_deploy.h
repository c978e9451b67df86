// The classic model's conversions of a disk between basic and dynamic. The
// dynamic-disk layer sits above the model and installs them; without it both
// refuse ("The code is not implemented.") and touch nothing.
#pragma once

#include <cstdint>

#include "core/common/error.h"
#include "core/fdisk/parttypes.h"

class stddisk;

// Makes a basic disk a member of the dynamic-disk group `groupGuid` names
// (the computer's first group when it names none, a new group when the
// computer has none). `parameters` is the caller's deployment object, handed
// on unread.
using DiskDeployer = Common::Error (*)(stddisk* disk, std::uint64_t parameters, const GuidBytes& groupGuid);
// Gives a dynamic disk without volumes back to basic: it leaves its group,
// whose other members learn it, and its dynamic-disk partitions and private
// headers go.
using DiskUndeployer = Common::Error (*)(stddisk* disk);

void SetDiskDeployers(DiskDeployer deploy, DiskUndeployer undeploy);

Common::Error DeployDisk(stddisk* disk, std::uint64_t parameters, const GuidBytes& groupGuid);
Common::Error UndeployDisk(stddisk* disk);
// A dynamic-disk layer is installed.
bool CanDeployDisks();
