// The change journal: every set call that changes the plan is recorded as
// {property number, value} with a serial id. The model is never edited
// step by step for planning; whenever the layout has to be current, the model
// goes back to its loaded state and the journal is replayed. Trial edits end
// with a rollback of the cursor; the commit replays the journal once more in
// immediate mode, which carries the edits out.
//
// Values that a caller passes by address (texts, GUIDs, parameter blocks) are
// copied into the entry, which owns the copy and hands its address to the
// replayed call. A queued operation object (user_op) is handed over: the
// entry owns it from then on.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/fdisk/parttypes.h"

// An operation queued by the layer above (user_op): undone when the cursor
// moves back over its entry, destroyed with the entry.
class DaQueuedOperation {
 public:
  virtual ~DaQueuedOperation() = default;
  virtual void Undo() = 0;
};

// The file filter a filtered disk copy (copy_ex) was planned with: its
// filter description (a 32-bit little-endian total length, then the UTF-16
// rules text). It travels beside the entry's value, which stays the number
// of the disk the copy goes to, so that a replay copies through the same
// filter whatever the context's filter is by then.
struct DaCopyFilterAttachment {
  std::vector<std::uint8_t> description;
};

// What an entry owns.
using DaOwnedValue = std::variant<std::monostate, std::u16string, GuidBytes, std::vector<std::uint8_t>,
                                  std::unique_ptr<DaQueuedOperation>, DaCopyFilterAttachment>;

struct DaJournalEntry {
  std::uint32_t number = 0;
  // For values passed by address the address of the entry's copy; a copy
  // filter attachment leaves the value as it was given.
  std::uint64_t value = 0;
  std::uint32_t id = 0;
  DaOwnedValue owned;
};

class DaChangeJournal {
 public:
  using Iterator = std::list<DaJournalEntry>::iterator;

  // Appends with the merging rule of attribute edits; returns the new id.
  std::uint32_t Append(std::uint32_t number, std::uint64_t value, DaOwnedValue owned);
  // Links a new entry directly before the replay position (at the end when
  // none); the cursor does not change.
  std::uint32_t InsertAtReplay(std::uint32_t number, std::uint64_t value, DaOwnedValue owned);

  std::size_t Count() const { return entries_.size(); }
  bool Empty() const { return entries_.empty(); }
  Iterator Begin() { return entries_.begin(); }
  Iterator End() { return entries_.end(); }
  // The first rolled-back entry; End() when every entry is in effect.
  Iterator Cursor() const { return cursor_; }
  bool CursorSet() const { return cursor_ != entries_.end(); }

  // The value of the n-th mark before the cursor (0 the nearest); 0 when none.
  std::uint64_t MarkBefore(std::uint32_t n);
  // The value of the mark at the cursor (n = 0) or of the n-th mark after it.
  std::uint64_t MarkAtOrAfter(std::uint32_t n);
  // With true: 1 when nothing is rolled back; with false: 1 when no mark
  // stands before the cursor.
  bool CanUndoRedo(bool redo);

  // Moves the cursor (see DaMoveJournalCursor).
  void MoveCursor(bool forward, bool whole, std::uint32_t n);
  // Removes the first entry (the commit consumes the journal from the front).
  void EraseFront();
  // Removes every entry from the cursor to the end.
  void DropRolledBack();
  // Removes the check sections (consistency entries and what lies between).
  void Trim();
  // Removes every entry; ids go on counting.
  void Clear();

  // The entry being replayed (insertion point of InsertAtReplay).
  void SetReplayPosition(Iterator position) { replay_ = position; }
  void ClearReplayPosition() { replay_ = entries_.end(); }
  // An entry is being carried out (its owned values are the journal's).
  bool Replaying() const { return replay_ != entries_.end(); }
  // The entry being carried out; null when none.
  const DaJournalEntry* ReplayedEntry() const { return Replaying() ? &*replay_ : nullptr; }

  // The id source back to 1 (tests).
  void ResetIdsForTest() { nextId_ = 1; }

 private:
  Iterator Link(Iterator before, std::uint32_t number, std::uint64_t value, DaOwnedValue owned);
  void Erase(Iterator from, Iterator to);
  // Undoes the queued operations of the entries in [from, to).
  void UndoRange(Iterator from, Iterator to);
  void MergeAttributeEdit(std::uint32_t number);

  std::list<DaJournalEntry> entries_;
  Iterator cursor_ = entries_.end();
  Iterator replay_ = entries_.end();
  std::uint32_t nextId_ = 1;
};

// The address an owned value is handed on with (0 for none and for a copy
// filter attachment).
std::uint64_t DaOwnedAddress(const DaOwnedValue& owned);
// The copy filter description an entry carries; empty when it has none.
std::span<const std::uint8_t> DaEntryCopyFilter(const DaJournalEntry& entry);
// Whether `description` is a filter description: its 32-bit little-endian
// total length is its size (at least the 4 bytes of the length itself) and a
// whole number of UTF-16 units follows.
bool DaIsCopyFilterDescription(std::span<const std::uint8_t> description);
