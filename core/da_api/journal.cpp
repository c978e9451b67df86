/*
 * Keeps property writes in order, as entries that can be stepped back over, replayed or dropped.
 * Append and InsertAtReplay both go through Link, which gives an entry its id and settles its
 * value; removal goes through Erase, which also undoes queued operations. The cursor separates the
 * entries in force from the rolled-back ones that start at it, and marks among the entries are the
 * stops it moves between.
 */
#include "core/da_api/journal.h"

#include <iterator>

#include "core/codec/host_records.h"
#include "core/da_api/context.h"
#include "core/da_api/engine.h"
#include "properties/property_ids.h"

namespace {

// Attribute edits that a later edit of the same partition replaces, and the
// selection they pair with.
std::uint32_t PairedSelection(std::uint32_t number) {
  switch (number) {
    case DaProp::kActive:
    case DaProp::kForceCheck:
    case DaProp::kHidden:
    case DaProp::kLabel:
    case DaProp::kType:
    case DaProp::kIndex:
      return DaProp::kId;
    case DaProp::kLbaFlag:
      return DaProp::kCurDisk;
    default:
      return 0;
  }
}

}  // namespace

DaChangeJournal& DaJournal() {
  static DaChangeJournal journal;
  return journal;
}

std::uint64_t DaOwnedAddress(const DaOwnedValue& owned) {
  struct Visit {
    std::uint64_t operator()(const std::monostate&) const { return 0; }
    std::uint64_t operator()(const std::u16string& text) const {
      return reinterpret_cast<std::uintptr_t>(text.c_str());
    }
    std::uint64_t operator()(const GuidBytes& guid) const { return reinterpret_cast<std::uintptr_t>(guid.data()); }
    std::uint64_t operator()(const std::vector<std::uint8_t>& block) const {
      return reinterpret_cast<std::uintptr_t>(block.data());
    }
    std::uint64_t operator()(const std::unique_ptr<DaQueuedOperation>& op) const {
      return reinterpret_cast<std::uintptr_t>(op.get());
    }
    std::uint64_t operator()(const DaCopyFilterAttachment&) const { return 0; }
  };
  return std::visit(Visit{}, owned);
}

std::span<const std::uint8_t> DaEntryCopyFilter(const DaJournalEntry& entry) {
  if (const auto* filter = std::get_if<DaCopyFilterAttachment>(&entry.owned)) return filter->description;
  return {};
}

bool DaIsCopyFilterDescription(std::span<const std::uint8_t> description) {
  const auto head = Codec::ViewAt<Codec::HostRecord::ConstBlockHeadView>(description);
  if (!head) return false;
  const std::uint32_t length = head->Length();
  // The length counts its own 4 bytes, and the rest must be whole UTF-16 units: 10 holds a text of
  // three units, 4 an empty one, and 11 is refused.
  return length == description.size() && (length - 4) % 2 == 0;
}

DaChangeJournal::Iterator DaChangeJournal::Link(Iterator before, std::uint32_t number, std::uint64_t value,
                                                DaOwnedValue owned) {
  Iterator it = entries_.insert(before, DaJournalEntry{});
  it->number = number;
  it->owned = std::move(owned);
  const bool keepsValue =
      std::holds_alternative<std::monostate>(it->owned) || std::holds_alternative<DaCopyFilterAttachment>(it->owned);
  // The address is taken only after the move into the entry: a short string or a GUID lies inside
  // the entry itself, so an earlier address would point into the moved-from object.
  it->value = keepsValue ? value : DaOwnedAddress(it->owned);
  it->id = nextId_++;
  return it;
}

void DaChangeJournal::Erase(Iterator from, Iterator to) {
  while (from != to) {
    if (from == cursor_) cursor_ = entries_.end();
    if (from == replay_) replay_ = entries_.end();
    if (from->number == DaProp::kUserProperty) DaJournalReleaseCallback(from->id);
    // An operation is undone before it is destroyed. One that the cursor has moved back over was
    // undone then already, so Undo has to bear a second call.
    UndoRange(from, std::next(from));
    from = entries_.erase(from);
  }
}

// Only the tail is looked at. After partition 5 selected, label set, mark, partition 5 selected
// again, a new label erases everything from the old label on, and Append leaves selection 5 with
// the new label. Another partition or another property in that place prevents the merge.
void DaChangeJournal::MergeAttributeEdit(std::uint32_t number) {
  const std::uint32_t selection = PairedSelection(number);
  if (selection == 0 || entries_.empty()) return;
  Iterator last = std::prev(entries_.end());
  if (last->number != selection || last == entries_.begin()) return;
  Iterator edit = std::prev(last);
  if (edit->number == DaProp::kOpMark && edit != entries_.begin()) edit = std::prev(edit);
  if (edit->number != number || edit == entries_.begin()) return;
  Iterator earlier = std::prev(edit);
  if (earlier->number != selection || earlier->value != last->value) return;
  Erase(edit, entries_.end());
}

// The entry goes to the very end even when the cursor stands earlier, so rolled-back entries must
// be dropped first or they would come before it.
std::uint32_t DaChangeJournal::Append(std::uint32_t number, std::uint64_t value, DaOwnedValue owned) {
  MergeAttributeEdit(number);
  return Link(entries_.end(), number, value, std::move(owned))->id;
}

// The replay position stays on its entry, so X and then Y inserted before R end up as X, Y, R.
std::uint32_t DaChangeJournal::InsertAtReplay(std::uint32_t number, std::uint64_t value, DaOwnedValue owned) {
  return Link(replay_, number, value, std::move(owned))->id;
}

// The entry under the cursor is not counted here, but MarkAtOrAfter counts it. With marks M1, M2,
// M3 and the cursor on M3, n = 0 gives the value of M2 and n = 1 that of M1; too few marks give 0.
std::uint64_t DaChangeJournal::MarkBefore(std::uint32_t n) {
  for (Iterator it = cursor_; it != entries_.begin();) {
    --it;
    if (it->number != DaProp::kOpMark) continue;
    if (n == 0) return it->value;
    --n;
  }
  return 0;
}

std::uint64_t DaChangeJournal::MarkAtOrAfter(std::uint32_t n) {
  for (Iterator it = cursor_; it != entries_.end(); ++it) {
    if (it->number != DaProp::kOpMark) continue;
    if (n == 0) return it->value;
    --n;
  }
  return 0;
}

// True means there is no step to take: for redo the cursor is at the end, for undo no mark lies
// before it.
bool DaChangeJournal::CanUndoRedo(bool redo) {
  if (redo) return cursor_ == entries_.end();
  for (Iterator it = entries_.begin(); it != cursor_; ++it) {
    if (it->number == DaProp::kOpMark) return false;
  }
  return true;
}

void DaChangeJournal::UndoRange(Iterator from, Iterator to) {
  for (Iterator it = from; it != to; ++it) {
    if (auto* op = std::get_if<std::unique_ptr<DaQueuedOperation>>(&it->owned); op && *op) (*op)->Undo();
  }
}

void DaChangeJournal::MoveCursor(bool forward, bool whole, std::uint32_t n) {
  if (whole) {
    const Iterator old = cursor_;
    cursor_ = forward ? entries_.end() : entries_.begin();
    // Only going back touches operations; going forward just moves the cursor.
    if (!forward) UndoRange(cursor_, old);
    return;
  }
  if (forward) {
    // To the (n + 1)-th mark after the cursor entry, or to the end.
    if (cursor_ == entries_.end()) return;
    Iterator it = std::next(cursor_);
    for (; it != entries_.end(); ++it) {
      if (it->number != DaProp::kOpMark) continue;
      if (n == 0) break;
      --n;
    }
    cursor_ = it;
    return;
  }
  // Back to the n-th mark before the cursor; none: the cursor stays.
  for (Iterator it = cursor_; it != entries_.begin();) {
    --it;
    if (it->number != DaProp::kOpMark) continue;
    if (n-- != 0) continue;
    const Iterator old = cursor_;
    cursor_ = it;
    UndoRange(cursor_, old);
    return;
  }
}

void DaChangeJournal::DropRolledBack() { Erase(cursor_, entries_.end()); }

void DaChangeJournal::EraseFront() {
  if (!entries_.empty()) Erase(entries_.begin(), std::next(entries_.begin()));
}

void DaChangeJournal::Trim() {
  bool inSection = false;
  for (Iterator it = entries_.begin(); it != entries_.end();) {
    Iterator next = std::next(it);
    // A nonzero value opens a section and zero closes it, and both ends are erased too: A, open,
    // B, close, D becomes A, D. An unclosed section is erased to the end of the journal.
    if (it->number == DaProp::kConsistency) {
      inSection = it->value != 0;
      Erase(it, next);
    } else if (inSection) {
      Erase(it, next);
    }
    it = next;
  }
}

void DaChangeJournal::Clear() {
  // Going through Erase releases the callbacks and undoes the operations, which emptying the list
  // directly would not do.
  Erase(entries_.begin(), entries_.end());
  cursor_ = entries_.end();
  replay_ = entries_.end();
}
