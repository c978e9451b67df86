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

struct DaContext;
class stddisk;
class holder;

void DaSetActive(DaContext& ctx);
void DaSetBootcampActive(DaContext& ctx);
void DaSetHidden(DaContext& ctx, bool hidden);
void DaSetIndex(DaContext& ctx, std::uint32_t index);
void DaSetTypeByte(DaContext& ctx, std::uint8_t type);
void DaSetTypeGuid(DaContext& ctx, const GuidBytes& type);
void DaSetLetter(DaContext& ctx, std::uint8_t letter);
void DaSetLabel(DaContext& ctx, const std::u16string& label);
void DaSetForceCheckFlag(DaContext& ctx);
void DaSetRestored(DaContext& ctx, std::uint32_t value);
// Deletes the current partition (flags as the disk clear and copy pass them).
std::uint64_t DaDeleteCurPart(DaContext& ctx, std::uint32_t flags);
void DaWipe(DaContext& ctx, std::uint32_t passes);
void DaSetLbaFlag(DaContext& ctx, bool on);
void DaApplyGeometry(DaContext& ctx);
void DaSetUserProperty(DaContext& ctx, std::uint64_t value);

// Writes the tables that hold a partition (its parent table; for GPT both
// areas); false when a write failed.
bool DaWriteTablesOf(holder* h);

// Clears the write-failed marks of a disk's tables; true when a table write
// failed since.
void DaClearWriteFailures(stddisk* disk);
bool DaTableWriteFailed(stddisk* disk);
// Why a table write of `disk` failed, as a façade id and its cause: a disk
// that went away under it (DaDiskGone, with the disk access library's
// status), else an internal error.
struct DaTableWriteFailure {
  Common::MessageId id;
  Common::Error cause;
};
DaTableWriteFailure DaTableWriteFailureOf(stddisk* disk);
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
Common::Error WipeArea(DaContext& ctx, stddisk* disk, std::uint64_t first, std::uint64_t count, std::uint32_t passes);
