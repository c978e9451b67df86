// Installs the firmware boot variables into the disk model: the probe that
// sets the local computer's boot-firmware word and the provider through
// which it reads and makes the boot entries of its partitions.
#pragma once

namespace Uefi {

void InstallIntoLocalComputer();

}  // namespace Uefi
