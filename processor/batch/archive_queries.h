// The façade's questions about archive and emulated computers that the batch
// text asks. The façade opens no archive computers, so every archive answer
// here is "none": no computer is an archive one, no disk or partition carries
// an archive link and no holder is in an archive index. An emulated computer
// is described by its reader's name.
#pragma once

#include <cstdint>
#include <string>

#include "core/da_api/emulated_computer.h"

class stddisk;
class holder;

namespace batch {

inline bool IsArchiveComputer(const da_computer*) { return false; }
// The description text of the computer's emulated data (its reader's name);
// false for a computer that is not emulated.
inline bool GetEmulatedDescription(const da_computer* computer, std::string& description) {
  description.clear();
  const auto* emulated = dynamic_cast<const emulated_computer*>(computer);
  if (!emulated) return false;
  if (emulated->Reader()) description = emulated->Reader()->GetName();
  return true;
}
inline bool IsArchiveDisk(const stddisk*) { return false; }
inline std::uint32_t GetArchiveDiskData(const stddisk*) { return 0; }
inline std::uint32_t GetArchivePartitionData(const holder*) { return 0; }
inline bool IsHolderInArchiveIndex(const holder*) { return false; }
inline bool ArchiveHolderFilterAccepts(const holder*) { return false; }

}  // namespace batch
