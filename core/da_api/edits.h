// The context's edits of the current partition and its disk: attributes
// (active, hidden, slot, type, letter, label, force-check, restored value),
// delete, wipe, the disk's LBA flag and geometry, and the user property.
// Each works in one of three ways: on the parameter partition it only changes
// the working state; during planning it edits the model and queues a planned
// operation; in immediate mode (the commit) it writes the disk at once. A
// failure is left as the last error.
#pragma once

#include <cstdint>
#include <string>

#include "core/common/error.h"
#include "core/fdisk/parttypes.h"

class stddisk;
class holder;

void DaSetActive();
void DaSetBootcampActive();
void DaSetHidden(bool hidden);
void DaSetIndex(std::uint32_t index);
void DaSetTypeByte(std::uint8_t type);
void DaSetTypeGuid(const GuidBytes& type);
void DaSetLetter(std::uint8_t letter);
void DaSetLabel(const std::u16string& label);
void DaSetForceCheckFlag();
void DaSetRestored(std::uint32_t value);
// Deletes the current partition (flags as the disk clear and copy pass them).
std::uint64_t DaDeleteCurPart(std::uint32_t flags);
void DaWipe(std::uint32_t passes);
void DaSetLbaFlag(bool on);
void DaApplyGeometry();
void DaSetUserProperty(std::uint64_t value);

// Writes the tables that hold a partition (its parent table; for GPT both
// areas); false when a write failed.
bool DaWriteTablesOf(holder* h);

// Clears the write-failed marks of a disk's tables; true when a table write
// failed since.
void DaClearWriteFailures(stddisk* disk);
bool DaTableWriteFailed(stddisk* disk);
// The sectors per physical block when the partition starts on one, else 0.
std::uint32_t DaPhysicalAlignment(holder* h);
// Whether the system gives the partition a letter by itself: its type byte
// is one the system mounts (FAT16 always, FAT32 and NTFS by the mountable
// settings).
bool DaTypeGetsAutoLetter(holder* h);

// Overwrites sectors [first, first + count) of a disk `passes` times with
// alternating fill bytes, the last pass with zeros, reporting progress. A
// cancel set meanwhile stops it with the resizer's "Operation is canceled.";
// what was written stays written.
Common::Error WipeArea(stddisk* disk, std::uint64_t first, std::uint64_t count, std::uint32_t passes);
