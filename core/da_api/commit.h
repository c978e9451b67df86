// The commit: the journal is replayed once more in immediate mode, so that
// every recorded set call now acts on the disks, and the parameter flush
// hands file-system moves and resizes to the resizer. A boot-restore step of
// the layer above may run around it.
#pragma once

#include <cstdint>

#include "core/common/error.h"
#include "core/da_api/boot_restore_step.h"
#include "core/resizer/library/progress.h"

// Carries out the journal. The result is the last error (DaGetLastError):
// the commit stops at the first entry that leaves an error or sets the cancel
// flag, keeps that error, and still saves the model as it now is, unlocks
// the volumes and runs the step's finish.
// Every step ends with the written drives flushed to their media (a failed
// flush fails the step), and so does the whole commit.
void DaCommitOperations(da_api_boot_restore* step);

// The check a commit makes of the tables of every disk it changes before it
// writes anything, on the selected disk: DaTableDamaged with the fault (an
// MBR layout's, or the GPT entries' on a disk with a protective MBR) as its
// cause, or no error (also without a selected disk). A plan that fails on a
// damaged table gives it as its reason.
Common::Error DaCheckSelectedDiskTables();

// The partitions the latest commit moved (their start changed) whose file
// system and table entry reached the disk, flushed: a commit that failed
// after one left that partition whole in its new place, and a caller can
// tell the user that a second run goes on from there. The parameter flush
// notes each one (DaNoteFinishedMove).
std::uint32_t DaCommitMovesDone();
void DaNoteFinishedMove();

// Writes what was written to the drives so far out to their media (fsync of
// each image or block device written since the last flush); the first
// failure is the answer. The commit's steps end with it, and a resize that
// writes in stages runs it between them.
Common::Error DaFlushWrittenDrives();

// Asks the running commit, or the next one, to stop at its next safe point:
// a resizer that has written nothing yet stops at once, one that has started
// writing finishes its step, and no later step starts. The commit then ends
// with the stop's error; a stop that comes once every step has run changes
// nothing. The request ends with the commit it stopped. Safe to call from a
// signal handler.
void DaRequestStop() noexcept;

// The receiver of the resizer's progress and errors. Progress arrives on the
// resizer's report thread and goes straight to the progress hooks; nothing of
// the context is touched there.
class DaResizerCallBackClass : public ResizerCallback {
 public:
  void OnProgress(std::uint32_t step, std::uint32_t stepCount, std::uint64_t units, std::uint64_t current) override;
  void OnError(const Common::Error& error) override;
};

// The process-wide receiver while a progress hook is installed, else null.
ResizerCallback* DaGetProgressCallback();
