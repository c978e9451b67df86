/*
 * Passes a request for a partition's boot entries along from holder to disk to computer, and stops
 * with its own error at the first link that is missing; a null holder counts as a missing disk.
 */
#include "core/fdisk/holder_bootvars.h"

#include "core/common/error.h"
#include "core/fdisk/computer.h"
#include "core/fdisk/holder.h"
#include "core/fdisk/stddisk.h"
#include "messages/core_fdisk.h"

Common::Error GetUefiBootVariables(holder* h, std::vector<BootEntryInformation>& entries) {
  stddisk* disk = h ? h->Disk() : nullptr;
  if (!disk) return Common::Error(CORVANE_HERE, Msg::Id::PsDiskNotFound, Msg::PsDiskNotFound);
  da_computer* computer = disk->GetComputer();
  if (!computer) return Common::Error(CORVANE_HERE, Msg::Id::PsComputerNotFound, Msg::PsComputerNotFound);
  return computer->GetUefiBootVariables(h, entries);
}
