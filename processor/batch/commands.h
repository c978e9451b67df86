// The "[commands]" section of the batch text: one line per façade journal
// entry (a property name, and a value for every number outside 1 to 47),
// closed by "commit". The writer encodes an entry's value by its number; the
// reader checks and decodes each value before it issues the command, so a
// bad line ends the replay with no façade call made for it.
//
// The parameter blocks of merge and split (merge_params, merge_start,
// split_init, split_params, split_start) are written as their bytes in
// letters, the block's own 32-bit length first; "aaaaaaaa" (length 0) stands
// for no block. The reader takes only a block of the length the façade gives
// for that command.
//
// A disk copy (copy_ex) is written as a record of letters: its 32-bit size,
// the 32-bit number of the disk the copy goes to, and the filter description
// the copy was planned with (its own 32-bit length, then the UTF-16 rules;
// a length of 4 when the copy has no filter). All numbers little-endian.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/da_api/journal.h"
#include "processor/batch/tokens.h"

namespace batch {

// Numbers 1 to 47 are commands without a value.
bool IsValuelessCommand(std::uint64_t number);

// What the command loop needs of the façade.
class BatchCommandSink {
 public:
  virtual ~BatchCommandSink() = default;
  virtual std::uint64_t Get(std::uint32_t number) = 0;
  virtual void Set(std::uint32_t number, std::uint64_t value) = 0;
  // Issues one replayed command (the façade knows it is being replayed).
  virtual void Replay(std::uint32_t number, std::uint64_t value) = 0;
  // Issues a replayed disk copy (copy_ex) to disk `destination` through the
  // filter description `filter` (one without rules keeps every file).
  virtual void ReplayFilteredCopy(std::uint64_t destination, std::span<const std::uint8_t> filter) = 0;
  // The last command left the façade's "script is inconsistent" error.
  virtual bool Inconsistent() = 0;
  virtual bool Cancelled() = 0;
  // Drops the check sections from the replayed journal.
  virtual void TrimJournal() = 0;
  virtual void ResetEngine() = 0;
  // The size in bytes of the record a command takes by address
  // (merge_params, merge_start, split_init, split_params, split_start); 0
  // when the façade has no such record.
  virtual std::uint32_t RecordSize(std::uint32_t number) = 0;
};

// Reads command lines up to "commit" and issues them: 0 after "commit" or a
// cancel, kBatchInconsistent, kBatchUnexpectedEnd, kBatchCorrupted.
int DaReplayBatchCommands(BatchTokenReader& reader, BatchCommandSink& sink);

// Appends the entry's line (with "\n"); false when the entry cannot be
// written (a number, property or kind without a name, or a value whose bytes
// the entry does not hold).
bool DaWriteBatchCommand(std::string& text, const DaJournalEntry& entry);

}  // namespace batch
