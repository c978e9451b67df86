// File-system descriptions of partitions: for every partition the façade has
// looked at, what the file-system layer knows about it, how complete that is
// and at which write counter of the volume it was taken, so that the costly
// detection runs only for a partition that is new or was written since. The
// records sit in one process-wide list, keyed by disk number, first sector
// and length; a partition's façade data points to its record and the record
// back to the holder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/common/error.h"
#include "core/da_api/holder_ref.h"
#include "core/resizer/generic/partition_parameters.h"

struct DaContext;
class holder;
class vol_handler;
namespace resizer {
class KeptRead;
}

// States of a description.
enum DaFsState : std::uint32_t {
  kFsStateFresh = 1,     // fresh or invalid
  kFsStateQuick = 2,     // taken quickly from the mounted volume
  kFsStateDetected = 3,  // detected
  kFsStateFull = 4,      // detected fully
};

// Flag bits of a description.
enum DaFsFlag : std::uint32_t {
  kFsFlagRefreshed = 1u << 0,
  kFsFlagFullAsked = 1u << 2,
};

// Flag bits of the modification test and the refresh.
enum DaFsCheck : std::uint32_t {
  kFsCheckNoErrorReport = 1u << 1,  // do not report a detection error
  kFsCheckAlways = 1u << 2,         // a pending write counter is not needed
  kFsCheckFull = 1u << 3,           // ask for full detection
  kFsCheckTake = 1u << 4,           // take the new counter when the answer is true
  kFsCheckFullIfAsked = 1u << 5,    // full when the record asked for it before
};

inline constexpr int kFsAttributeSlots = 9;
inline constexpr int kFsNumberSlots = 3;

struct DaFsRecord {
  resizer::PartitionParameters params;
  std::uint32_t diskNumber = 0;  // the key: disk, params.startSector, params.partitionSectors
  std::uint32_t computerId = 0;
  std::uint8_t letters[kFsAttributeSlots] = {127, 127, 127, 127, 127, 127, 127, 127, 127};
  std::uint32_t letterFlags[kFsAttributeSlots] = {};
  std::uint32_t numbers[kFsNumberSlots] = {0xFFFF, 0xFFFF, 0xFFFF};
  std::uint32_t state = kFsStateFresh;
  std::uint32_t flags = 0;
  std::uint64_t lastWriteCounter = 0;
  std::uint64_t pendingWriteCounter = 0;
  DaHolderRef owner;  // the holder the record belongs to (empty: none)
  // A replayed plan's check request: bit 0 the file system is checked before
  // the plan goes on, bit 1 an error found by that check stops the plan.
  std::uint32_t checkState = 0;

  // The resizer's full read, made while the plan's lock held the volume,
  // for the commit's resize (DaTakeKeptRead): the volume handler that held
  // it, the volume's write counter at the read and the read's place in the
  // order of kept reads (the oldest goes first when the set is full).
  std::shared_ptr<resizer::KeptRead> keptRead;
  const vol_handler* keptReadVolume = nullptr;
  std::uint64_t keptReadCounter = 0;
  std::uint64_t keptReadOrder = 0;
};

// How many kept reads the records hold at most, one per volume: the main job
// resizes two volumes (the donor and the rescue partition), and each kept
// read holds a whole model of its file system.
inline constexpr std::size_t kMaxKeptReads = 2;

// The holder's description: found by key (a record of the same disk and
// first sector, no longer than the holder and owned by no other holder), or
// made and detected. With `quick`, a record that was only detected is read
// further (the quick read of the control structures).
std::shared_ptr<DaFsRecord> GetDaFsRecord(holder* h, bool quick);
// The record of the holder's key that no other holder owns (none when none).
std::shared_ptr<DaFsRecord> LookupDaFsRecord(holder* h);
// Whether the record must be detected again (kFsCheck flags).
bool DaPartitionDataIsModified(DaFsRecord* record, std::uint32_t flags);
// Detects again when needed; `refreshed` tells whether it did.
Common::Error RefreshDaFsRecord(DaFsRecord* record, std::uint32_t flags, bool* refreshed);
// Leaves the record to be read whole by its next user (the resizer reads a
// record that is not marked complete in full): placed on its holder's
// current extent and marked neither read nor complete.
void ForgetDaFsRecordContents(DaFsRecord* record);
// The record's kept read, when it still shows the volume as it is: the
// lock under which it was read has held the volume since (the lock was
// neither released nor taken anew) and no write reached the volume (its
// write counter is the one of the read). Else null. Either way the record
// keeps none.
std::shared_ptr<resizer::KeptRead> DaTakeKeptRead(DaFsRecord* record);
void DropDaFsKeptRead(DaFsRecord* record);
// Runs the detection: quick reads the control structures in mode 1, else the
// partition query fills the record.
void DetectDaFsRecord(DaFsRecord* record, bool quick);
Common::Error FormatDaFsRecord(DaFsRecord* record, const resizer::TargetParameters& target);

// Write-counter tracking (nothing changes while the journal is replayed).
void ResetDaFsCounter(DaContext& ctx, DaFsRecord* record);
void ResyncDaFsCounter(DaContext& ctx, DaFsRecord* record);

// The list.
std::uint32_t DaFsRecordCount();
bool IsDaFsRecord(const DaFsRecord* record);
// Deletes the records of a disk whose range overlaps; start and length 0 mean all.
void DropDaFsRecordsInRange(std::uint32_t diskNumber, std::uint64_t first, std::uint64_t count);
// Deletes the records that no holder owns.
void DropOrphanDaFsRecords();
void DetachAllDaFsRecords();
void ClearAllDaFsRecordFlags();
void DeleteAllDaFsRecords();
// Puts a record into the list (the commit's destination records).
void DaRegisterFsRecord(std::shared_ptr<DaFsRecord> record);
// Removes one record from the list (holders that point to it lose it).
void DeleteDaFsRecord(DaFsRecord* record);
void SetDaFsState(DaFsRecord* record);
