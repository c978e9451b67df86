// What the boot-repair layer installs into the operations processor at
// start-up: the boot restorer of the commit's boot-restore step and the
// lookup of an OS-side partition by façade id for the BitLocker probe.
#pragma once

namespace zarn {

// Each commit's boot-restore step then gets a new driver (CreateBootRestore)
// and a fresh live workspace for each of its three calls.
void InstallIntoProcessor();

}  // namespace zarn
