// The façade's questions about archive and emulated computers that the batch
// text asks. This program opens neither kind (the façade refuses both), so
// every answer here is "none": no computer is an archive or emulated one, no
// disk or partition carries an archive link and no holder is in an archive
// index. The day the façade opens archives, these answers come from it.
#pragma once

#include <cstdint>
#include <string>

class da_computer;
class stddisk;
class holder;

namespace batch {

inline bool IsArchiveComputer(const da_computer*) { return false; }
// The description text of the computer's emulated data; false for a
// computer that is not emulated.
inline bool GetEmulatedDescription(const da_computer*, std::string& description) {
  description.clear();
  return false;
}
inline bool IsArchiveDisk(const stddisk*) { return false; }
inline std::uint32_t GetArchiveDiskData(const stddisk*) { return 0; }
inline std::uint32_t GetArchivePartitionData(const holder*) { return 0; }
inline bool IsHolderInArchiveIndex(const holder*) { return false; }
inline bool ArchiveHolderFilterAccepts(const holder*) { return false; }

}  // namespace batch
