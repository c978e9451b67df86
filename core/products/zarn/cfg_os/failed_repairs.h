// The repairs of the boot restore that failed during this run, for the
// program to name: the boot restore keeps every failure inside (a failed
// repair never fails the commit), so without this list nobody would learn
// that a store or a loader still points at the old place.
#pragma once

#include <vector>

#include "core/common/error.h"

namespace zarn {

// Adds a failure (errors with message id 0 are not failures and are left out).
void RecordFailedRepair(const Common::Error& error);
// The failures recorded so far, oldest first; the list is empty afterwards.
std::vector<Common::Error> TakeFailedRepairs();

}  // namespace zarn
