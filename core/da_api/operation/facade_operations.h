// Hands the façade's merge and split commands (core/da_api/merge_split.h)
// the operations of this folder: the program installs the factory at
// start-up, tests where they run the commands.
#pragma once

namespace parter_operation {

void InstallFacadeOperations();

}  // namespace parter_operation
