// The pending operations of a commit: one per change the façade has planned,
// with its title, its summary, its kind, a weight and the façade object it
// changes. The commit numbers the running operations by them (3 of 5) and
// weights its overall progress with them. One list serves the process.
#pragma once

#include <cstdint>
#include <list>

#include "processor/utils/string.h"

namespace DaProcessor {

using Processor::String;

struct PendingOperation {
  String summary;
  String title;
  std::uint32_t kind = 0;    // the façade command that planned the change
  std::uint64_t weight = 0;  // the façade's work estimate, scaled by the list's divisor
  std::uint32_t key = 0;     // the façade object id of the change
};

struct PendingOperationList {
  std::list<PendingOperation> operations;
  const PendingOperation* current = nullptr;
  std::uint32_t currentIndex = 0;  // 1-based position of current; 0 when none
  std::uint32_t weightDivisor = 1;
  std::uint64_t totalWeight = 0;  // T of the progress
  std::uint64_t weightDone = 0;   // D: the weights of the operations before current
  std::int32_t countOffset = 0;   // added to the total shown; moved to the published one by a build
  std::int32_t publishedCountOffset = 0;
  std::int32_t numberOffset = 0;
  std::int32_t publishedNumberOffset = 0;

  std::uint32_t Count() const { return static_cast<std::uint32_t>(operations.size()); }
  std::uint32_t CurrentKind() const { return current ? current->kind : 0; }
  String CurrentTitle() const { return current ? current->title : String(); }
  std::uint64_t CurrentWeight() const { return current ? current->weight : 0; }
};

PendingOperationList& PendingOperations();

// Rebuilds the list from the façade's planned changes (flag 0: the operation
// view; otherwise the backup view). No operation is current afterwards.
void BuildPendingOperations(std::uint8_t flag);
void ClearPendingOperations();
// The operation with the key becomes current (0: the next one); a key no
// operation has changes nothing.
void SelectPendingByKey(std::uint32_t key);
void SelectNextPending();

}  // namespace DaProcessor
