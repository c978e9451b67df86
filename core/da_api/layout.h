// The layout rebuild: the model goes back to its loaded state and the
// journal is replayed, so that the layout shows the plan up to the cursor.
#pragma once

#include <cstdint>

struct DaContext;

// Replay modes: 0 journals the replayed calls again (never used for a
// rebuild); any other value suppresses journalling; 2 also clears the flags
// of every file-system description first.
inline constexpr std::uint32_t kReplayPlain = 1;
inline constexpr std::uint32_t kReplayFresh = 2;

void DaRebuildLayout(std::uint32_t mode);
// Drops the rolled-back entries, the planned operations and the
// layout-current flag.
void DaInvalidateLayout();
// Moves the journal cursor (forward or back, whole journal or n marks) and
// rebuilds the layout.
void DaMoveJournalCursor(bool forward, bool whole, std::uint32_t n);
void DaTrimJournal();
bool DaIsLayoutCurrent();
void DaClearLayoutCurrent();
// Replays the journal up to the cursor (or all of it) on the loaded model.
void DaReplayJournal(DaContext& ctx, std::uint32_t mode, bool all);
