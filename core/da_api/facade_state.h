// What the layers above read and set of the façade's state besides the
// property calls: the per-disk values, the current partition, the journal's
// entries and marks, the batch loader's flag and the working modes. Each call
// reaches the process-wide context itself; nothing here hands it out.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

class holder;
struct DaJournalEntry;

// What the façade keeps per disk (by engine disk number).
struct DaDiskState {
  std::uint64_t data = 0;        // 71
  std::uint32_t backupMode = 0;  // 175
  std::uint32_t restored = 0;    // 192
  std::uint8_t biosEmu = 0;      // 184
  bool biosEmuActive = false;    // 185
  bool biosEmuValid = false;     // 186
  std::uint8_t bootcamp = 0;     // 52: the hybrid-MBR setting
  // The engine number of the disk this one was copied from (0: none).
  std::uint32_t ancestor = 0;
};
DaDiskState& DaDiskStateOf(std::uint32_t diskNumber);

// The current partition, looked up again; null when none is selected or it is
// gone.
holder* DaCurrentHolder();

// Calls `visit` for every journal entry, oldest first, until it answers false;
// answers whether every entry was visited.
bool DaForEachJournalEntry(const std::function<bool(const DaJournalEntry&)>& visit);
// The value of the n-th mark before the journal cursor (0 the nearest); 0 when
// none.
std::uint64_t DaJournalMarkBefore(std::uint32_t n);

// Whether set calls come from a batch text being loaded; returns the previous
// setting.
bool DaSetBatchLoading(bool loading);

// The working modes a caller must know to tell what a set call hands back.
struct DaWorkingModes {
  bool tmp = false;
  bool immediate = false;
  std::uint32_t suppress = 0;
};
DaWorkingModes DaGetWorkingModes();

// Puts a filter description (empty, or one without rules: no filter) in the
// place of the context's copy filter while it lives; the context's own comes
// back afterwards. Replays copy through the filter a copy was planned with.
class DaCopyFilterScope {
 public:
  explicit DaCopyFilterScope(std::span<const std::uint8_t> description);
  ~DaCopyFilterScope();
  DaCopyFilterScope(const DaCopyFilterScope&) = delete;
  DaCopyFilterScope& operator=(const DaCopyFilterScope&) = delete;

 private:
  std::vector<std::uint8_t> saved_;
};
