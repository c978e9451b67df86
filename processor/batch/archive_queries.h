// The façade's questions about archive and emulated computers that the batch
// text asks. Archive computers, disks and partitions answer from the façade's
// archive model (core/da_api/archive_computer.h): a disk's archive link is its
// archive item, a partition's the item of its stored partition. The façade
// keeps no index of holders beside the archive's own items, so no holder is
// "in the archive index" and the filter of such holders accepts none. An
// emulated computer is described by its reader's name.
#pragma once

#include <cstdint>
#include <string>

#include "core/da_api/archive_computer.h"
#include "core/da_api/emulated_computer.h"
#include "core/fdisk/archive_holder.h"

class stddisk;
class holder;

namespace batch {

inline bool IsArchiveComputer(const da_computer* computer) {
  return dynamic_cast<const archive_computer*>(computer) != nullptr;
}
// The description text of the computer's emulated data (its reader's name);
// false for a computer that is not emulated.
inline bool GetEmulatedDescription(const da_computer* computer, std::string& description) {
  description.clear();
  const auto* emulated = dynamic_cast<const emulated_computer*>(computer);
  if (!emulated) return false;
  if (emulated->Reader()) description = emulated->Reader()->GetName();
  return true;
}
inline bool IsArchiveDisk(const stddisk* disk) { return dynamic_cast<const archive_disk*>(disk) != nullptr; }
// The archive item of an archive disk; 0 for other disks.
inline std::uint32_t GetArchiveDiskData(const stddisk* disk) {
  const auto* archive = dynamic_cast<const archive_disk*>(disk);
  return archive ? archive->Item() : 0;
}
// The archive item of an archive partition; 0 for other holders.
inline std::uint32_t GetArchivePartitionData(const holder* h) {
  const auto* archive = dynamic_cast<const archive_partition_holder*>(h);
  return archive ? archive->ItemIndex() : 0;
}
inline bool IsHolderInArchiveIndex(const holder*) { return false; }
inline bool ArchiveHolderFilterAccepts(const holder*) { return false; }

}  // namespace batch
