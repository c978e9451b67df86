// The opener of journal-replay views that the drivers use for a volume whose
// journal still holds committed transactions: the resizer's replay disk of
// the volume's kind, read without writing until the driver commits it.
#pragma once

namespace resizer {

// Installs the opener into the driver framework (idempotent).
void InstallJournalReplayOpener();

}  // namespace resizer
