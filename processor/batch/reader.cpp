// The batch text's reader: binds the recorded state to the live model, takes
// the recorded locks, checks what was to be checked and replays the
// commands. The text is untrusted: every line is read and checked whole
// before it changes anything, and the first bad line ends the replay.
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "core/da_api/da_api.h"
#include "core/da_api/engine.h"
#include "core/da_api/errors.h"
#include "core/da_api/facade_state.h"
#include "core/da_api/holder_data.h"
#include "core/da_api/layout.h"
#include "core/da_api/merge_split.h"
#include "core/fdisk/computer.h"
#include "core/fdisk/diskcopy.h"
#include "core/fdisk/engine.h"
#include "core/fdisk/holder_ev.h"
#include "core/fdisk/layout_summary.h"
#include "core/fdisk/layouts.h"
#include "core/fdisk/queries.h"
#include "core/fdisk/volumelock.h"
#include "processor/batch/archive_queries.h"
#include "processor/batch/batch_text.h"
#include "processor/batch/commands.h"
#include "processor/batch/model_walk.h"
#include "processor/batch/tokens.h"

namespace batch {

namespace {

using namespace DaProp;

// The check before the commands: no error report, the full detection when
// it was asked for before.
constexpr std::uint32_t kReaderCheckFlags = kFsCheckNoErrorReport | kFsCheckFullIfAsked;
// A recorded check counts as a step of the replay when its record would be
// detected again.
constexpr std::uint32_t kReaderModifiedMask = kFsCheckFullIfAsked;
// The lock kind the replay takes and the one every release gives back.
constexpr std::uint32_t kReplayLock = kVolLockKind0;
// A recorded computer or disk id that no line bound: matches nothing live.
constexpr std::uint32_t kUnboundId = 0xFFFFFFFF;
// The computer option under which the model keeps the volumes' letters itself.
constexpr std::uint32_t kComputerKeepsLetters = kOptNativeVolumeRefresher;

bool IsDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// What the state section bound and asked for.
struct ReplayState {
  da_computer* computer = nullptr;
  bool computerIsArchive = false;
  stddisk* disk = nullptr;
  bool diskIsDynamic = false;
  bool versionSeen = false;
  // Recorded ids to the live ones (the model's computer and disk ids are
  // its own; commands that name them are translated).
  std::map<std::uint32_t, std::uint32_t> computerIds;
  std::map<std::uint32_t, std::uint32_t> diskIds;
  std::set<std::uint32_t> boundHolderIds;
  // Holder id to the lock flags of its volume line; disks whose table holder
  // is to be locked.
  std::map<std::uint32_t, std::uint32_t> locks;
  std::set<std::uint32_t> tableLocks;
};

std::uint32_t Translate(const std::map<std::uint32_t, std::uint32_t>& ids, std::uint64_t value) {
  if (value == 0) return 0;
  auto it = ids.find(static_cast<std::uint32_t>(value));
  return (value > 0xFFFFFFFFu || it == ids.end()) ? kUnboundId : it->second;
}

// --- The live model before the state lines ----------------------------------

// Every partition loses its id: the recorded ids are bound to the partitions
// the lines describe, the rest are numbered afresh afterwards.
void UnbindModel() {
  for (stddisk* d = NextDisk(nullptr); d; d = NextDisk(d)) {
    if (!IsArchiveDisk(d) && !d->IsDynamic()) {
      DaDiskStateOf(d->GetDiskNumber()).data = ComputeMbrLayoutChecksum(d);
    }
    ForEachHolder(d, [](holder* h) {
      if (h->OccupiesSpace()) h->SetId(0);
    });
  }
}

// Partitions no line bound take odd ids above every odd id in use, so ids of
// existing objects stay odd and those of new objects (id_new) even.
void RenumberModel() {
  std::uint32_t counter = 1;
  for (stddisk* d = NextDisk(nullptr); d; d = NextDisk(d)) {
    ForEachHolder(d, [&](holder* h) {
      if (h->OccupiesSpace() && (h->GetId() & 1) != 0 && h->GetId() > counter) counter = h->GetId();
    });
  }
  for (stddisk* d = NextDisk(nullptr); d; d = NextDisk(d)) {
    ForEachHolder(d, [&](holder* h) {
      if (!h->OccupiesSpace() || h->GetId() != 0) return;
      counter += 2;
      h->SetId(counter);
    });
  }
  SetHolderIdCounter(kIdsFound, counter);
}

// --- State lines -------------------------------------------------------------

int ReadComputerLine(const std::string& keyword, BatchTokenReader& reader, ReplayState& state) {
  std::uint32_t id = 0;
  if (const int code = ReadBatchField32(reader, id); code != kBatchOk) return code;
  if (id == 0) return kBatchCorrupted;
  da_computer* selected = nullptr;
  if (keyword == "emulated") {
    if (!reader.NextToken()) return kBatchUnexpectedEnd;
    for (da_computer* c = da_computer::GetFirst(); c && !selected; c = da_computer::NextComputer(c)) {
      std::string description;
      if (GetEmulatedDescription(c, description) && description == reader.Token()) selected = c;
    }
  } else if (keyword == "archive") {
    for (da_computer* c = da_computer::GetFirst(); c && !selected; c = da_computer::NextComputer(c)) {
      if (IsArchiveComputer(c)) selected = c;
    }
  } else {
    selected = da_computer::GetFirst();
  }
  state.computer = selected;
  state.computerIsArchive = selected && IsArchiveComputer(selected);
  state.disk = nullptr;
  if (selected) state.computerIds[id] = da_computer::GetId(selected);
  return kBatchOk;
}

int ReadDiskLine(bool dynamic, BatchTokenReader& reader, ReplayState& state) {
  BatchDiskKey key;
  if (const int code = DaParseDiskLine(dynamic, state.computerIsArchive, reader, key); code != kBatchOk) return code;
  state.disk = nullptr;
  state.diskIsDynamic = dynamic;
  if (!state.computer) return kBatchOk;
  // Two lines that give the same id would bind one id to two disks.
  if (state.diskIds.count(key.id) != 0) return kBatchCorrupted;
  std::set<std::uint32_t> bound;
  for (const auto& [recorded, live] : state.diskIds) bound.insert(live);
  for (stddisk* d = state.computer->FirstDisk(); d; d = d->NextDisk()) {
    if (bound.count(d->GetDiskNumber()) != 0) continue;
    if (!dynamic && d->GetSectorSize() != key.sectorSize) continue;
    bool matches = false;
    if (state.computerIsArchive) {
      matches = GetArchiveDiskData(d) == key.archiveLink;
    } else if (dynamic) {
      matches = d->IsDynamic();
    } else {
      matches = !d->IsDynamic() && DaDiskStateOf(d->GetDiskNumber()).data == key.layoutChecksum;
    }
    if (!matches) continue;
    state.disk = d;
    state.diskIds[key.id] = d->GetDiskNumber();
    if (!dynamic && !state.computerIsArchive) {
      d->SetReportedBiosNumber(key.biosNumber);
      d->SetCHSGeometry(key.sectorsPerTrack, key.highestHead);
      d->SetPhysicalSectorOverride(key.logicalSectorOffset, key.physicalSectorSize);
    }
    return kBatchOk;
  }
  return kBatchOk;
}

struct VolumeLine {
  std::uint32_t id = 0;
  GuidBytes identifier{};
  std::uint32_t kind = 0;
  std::uint64_t first = 0;
  std::uint64_t count = 0;
  char letter = '*';
  std::uint32_t lock = 0;
  std::uint32_t check = 0;
};

int ParseVolumeLine(const std::string& idToken, BatchTokenReader& reader, const ReplayState& state,
                    VolumeLine& line) {
  std::uint64_t id = 0;
  if (!ParseBatchNumber(idToken, id) || id == 0 || id > 0xFFFFFFFFu) return kBatchCorrupted;
  line.id = static_cast<std::uint32_t>(id);
  int code = kBatchOk;
  if (state.disk && state.diskIsDynamic) {
    if (!reader.NextToken()) return kBatchUnexpectedEnd;
    if (CountLetters(reader.Token()) < 2 * line.identifier.size()) return kBatchCorrupted;
    DaDecodeLetters(reader.Token(), line.identifier);
  } else {
    if ((code = ReadBatchField32(reader, line.kind)) != kBatchOk) return code;
    if ((code = ReadBatchField64(reader, line.first)) != kBatchOk) return code;
    if ((code = ReadBatchField64(reader, line.count)) != kBatchOk) return code;
  }
  if (!reader.NextToken()) return kBatchUnexpectedEnd;
  line.letter = reader.Token()[0];
  if ((code = ReadBatchField32(reader, line.lock)) != kBatchOk) return code;
  return ReadBatchField32(reader, line.check);
}

bool VolumeMatches(holder* h, const VolumeLine& line, const ReplayState& state) {
  if (!h->OccupiesSpace() || h->GetId() != 0) return false;
  if (state.diskIsDynamic) {
    if (PartitionIdentifierOf(h) != line.identifier) return false;
  } else if (h->GetMbrType() != line.kind || h->FirstSector() != line.first || h->SectorCount() != line.count) {
    return false;
  }
  return !state.computerIsArchive || GetArchivePartitionData(h) == line.lock;
}

int ReadVolumeLine(const std::string& idToken, BatchTokenReader& reader, ReplayState& state) {
  VolumeLine line;
  if (const int code = ParseVolumeLine(idToken, reader, state, line); code != kBatchOk) return code;
  const std::uint32_t lock = state.computerIsArchive ? 0 : line.lock;
  if (!state.disk) return lock != 0 ? kBatchDiskMissing : kBatchOk;
  holder* found = nullptr;
  ForEachHolder(state.disk, [&](holder* h) {
    if (!found && VolumeMatches(h, line, state)) found = h;
  });
  if (!found) return lock != 0 ? kBatchPartitionMissing : kBatchOk;
  // One id for two partitions would make every command on it ambiguous.
  if (!state.boundHolderIds.insert(line.id).second) return kBatchCorrupted;
  found->SetId(line.id);
  if ((state.computer->Options() & kComputerKeepsLetters) == 0 && IsDriveLetter(line.letter)) {
    const auto letter = static_cast<std::uint8_t>(line.letter & ~0x20);
    found->SetLetter(letter);
    if (!state.computerIsArchive && found->VolHandler()) {
      std::uint8_t pending = 0;
      // A letter the volume cannot take now leaves the volume as it is; the
      // plan does not depend on it.
      Common::Error ignored = found->VolHandler()->VolSetLetter(letter, pending);
    }
  }
  if (lock != 0) {
    state.locks[line.id] = lock;
    ++GetLockProgressCounter()->total;
  }
  if (DaFsRecord* record = FsRecordOf(found)) {
    record->checkState = line.check;
    // The checks to come count as the active operation's steps.
    if ((line.check & kBatchCheckPending) != 0 && DaPartitionDataIsModified(record, kReaderModifiedMask)) {
      DaSetActiveOperationCount(DaGetActiveOperation().count + 1);
    }
  }
  return kBatchOk;
}

int ReadStateLine(BatchTokenReader& reader, ReplayState& state) {
  const std::string keyword = reader.Token();
  if (keyword == "version") {
    std::uint64_t version = 0;
    if (const int code = ReadBatchField64(reader, version); code != kBatchOk) return code;
    if (version != 2) return kBatchWrongVersion;
    state.versionSeen = true;
    return kBatchOk;
  }
  if (keyword == "id_new") {
    std::uint32_t next = 0;
    if (const int code = ReadBatchField32(reader, next); code != kBatchOk) return code;
    // New objects' ids are even; an odd counter would hand out ids that
    // existing partitions may hold.
    if ((next & 1) != 0) return kBatchCorrupted;
    SetHolderIdCounter(kIdsMade, next);
    return kBatchOk;
  }
  if (keyword == "computer" || keyword == "archive" || keyword == "emulated") {
    return ReadComputerLine(keyword, reader, state);
  }
  if (keyword == "disk" || keyword == "easy_volumes") return ReadDiskLine(keyword == "easy_volumes", reader, state);
  if (keyword == "lock_mbr") {
    if (!state.disk) return kBatchDiskMissing;
    if (holder* table = state.disk->GetTableHolder(kRecordCurrent)) {
      state.tableLocks.insert(state.disk->GetDiskNumber());
      // Only a table the system holds takes a platform lock whose progress
      // the lock hook reports.
      if (table->VolHandler() && table->VolHandler()->GetLiveVolume()) ++GetLockProgressCounter()->total;
    }
    return kBatchOk;
  }
  if (keyword == "trace") {
    std::uint32_t disk = 0;
    std::uint64_t sector = 0;
    if (const int code = ReadBatchField32(reader, disk); code != kBatchOk) return code;
    if (const int code = ReadBatchField64(reader, sector); code != kBatchOk) return code;
    (void)DaSetProperty(kTraceDisk, Translate(state.diskIds, disk));
    (void)DaSetProperty(kTraceSector, sector);
    return kBatchOk;
  }
  return ReadVolumeLine(keyword, reader, state);
}

// --- After the state lines ---------------------------------------------------

bool Cancelled() { return DaGetProperty(kCancelFlag) != 0; }

// Locks what the text recorded as locked; on a failure every lock taken is
// given back. `cancelled` is set when the user cancelled in between.
int LockRecordedVolumes(const ReplayState& state, bool& cancelled) {
  cancelled = false;
  auto lock = [&](holder* h) -> int {
    if (!h->LockVolume(kReplayLock, false)) {
      UnlockAllVolumes(kReplayLock);
      return kBatchNoLock;
    }
    if (Cancelled()) {
      UnlockAllVolumes(kReplayLock);
      cancelled = true;
    }
    return kBatchOk;
  };
  for (stddisk* d = NextDisk(nullptr); d && !cancelled; d = NextDisk(d)) {
    if (state.tableLocks.count(d->GetDiskNumber()) != 0) {
      if (holder* table = d->GetTableHolder(kRecordCurrent)) {
        if (const int code = lock(table); code != kBatchOk) return code;
      }
    }
    int code = kBatchOk;
    ForEachHolder(d, [&](holder* h) {
      if (code != kBatchOk || cancelled || !h->OccupiesSpace()) return;
      auto it = state.locks.find(h->GetId());
      if (it == state.locks.end()) return;
      std::uint32_t flags = it->second;
      if ((flags & kBatchInArchiveIndex) != 0 && !ArchiveHolderFilterAccepts(h)) flags |= kBatchLocked;
      if ((flags & kBatchLocked) == 0) return;
      if ((flags & kBatchSpecialLock) != 0 && h->VolHandler()) h->VolHandler()->SetSpecialLock(true);
      code = lock(h);
    });
    if (code != kBatchOk) return code;
  }
  return kBatchOk;
}

// Checks the file systems whose check was recorded as pending: one whose
// error stops the plan ends the replay with that error.
int CheckPendingFileSystems(Common::Error& error, bool& cancelled) {
  cancelled = false;
  for (holder* h = NextHolder(nullptr); h; h = NextHolder(h)) {
    DaFsRecord* record = FsRecordOf(h);
    if (!record || (record->checkState & kBatchCheckPending) == 0) continue;
    bool refreshed = false;
    // The check's outcome is the record's error, read below.
    Common::Error ignored = RefreshDaFsRecord(record, kReaderCheckFlags, &refreshed);
    if (refreshed) {
      if (std::shared_ptr<virt_fs> data = GetHolderUserData(h)) DaHolderDataTakeDescription(*data);
    }
    if (Cancelled()) {
      cancelled = true;
      return kBatchOk;
    }
    if (record->params.error.HasError() && (record->checkState & kBatchCheckStopsOnError) != 0) {
      error = record->params.error;
      return kBatchFsError;
    }
  }
  return kBatchOk;
}

// The façade as the command loop sees it: commands naming a computer or a
// disk by its recorded id reach the live one.
class FacadeSink final : public BatchCommandSink {
 public:
  explicit FacadeSink(const ReplayState& state) : state_(state) {}

  std::uint64_t Get(std::uint32_t number) override { return DaGetProperty(number); }
  void Set(std::uint32_t number, std::uint64_t value) override { (void)DaSetProperty(number, value); }
  void Replay(std::uint32_t number, std::uint64_t value) override {
    switch (number) {
      case kComputer:
      case kSortComputer:
        value = Translate(state_.computerIds, value);
        break;
      case kCurDisk:
      case kSortDisk:
      case kTraceDisk:
      // The disk copies, the MBR copies and the geometry copy name the disk
      // they read from.
      case kCopyDisk:
      case kCopyDiskDangerous:
      case kCopyDiskLite:
      case kCopyDiskNewSign:
      case kCopyMbr:
      case kCopyMbrDangerous:
      case kCopyMbrLite:
      case kCopyMbrNewSign:
      case kCopyGeometry:
      // A planned partition's target disk.
      case kDisk:
        value = Translate(state_.diskIds, value);
        break;
      default:
        break;
    }
    Issue(number, value);
  }
  void ReplayFilteredCopy(std::uint64_t destination, std::span<const std::uint8_t> filter) override {
    // The copy takes the recorded filter, not the one the context has now.
    DaCopyFilterScope planned(filter);
    Issue(kCopyEx, Translate(state_.diskIds, destination));
  }
  bool Inconsistent() override { return DaGetLastError().FindCode(Msg::Id::DaConsistency).HasError(); }
  bool Cancelled() override { return batch::Cancelled(); }
  void TrimJournal() override { DaTrimJournal(); }
  void ResetEngine() override { DaResetEngineState(); }
  std::uint32_t RecordSize(std::uint32_t number) override { return DaParameterBlockBytes(number); }

 private:
  static void Issue(std::uint32_t number, std::uint64_t value) {
    const bool saved = DaSetBatchLoading(true);
    // A command that fails leaves its error as the façade's last error, as
    // the same call made directly would; only an inconsistent plan or a
    // cancel ends the replay.
    const bool owned = ReturnsOwnedBlock(DaGetWorkingModes(), number, value);
    const std::uint64_t result = DaSetProperty(number, value);
    DaSetBatchLoading(saved);
    // Nobody reads what the check handed back: it is freed as a caller must.
    if (owned && result != 0 && result != value) {
      delete[] reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(result));
    }
  }

  // In temporary mode the merge and split checks hand back a parameter block
  // made with new[] that is the caller's: merge_init's, split_init's when it
  // is given no block of its own, and a start's that is given one (outside
  // planning and the commit, where a start answers with a partition).
  static bool ReturnsOwnedBlock(const DaWorkingModes& modes, std::uint32_t number, std::uint64_t value) {
    if (!modes.tmp) return false;
    switch (number) {
      case kMergeInit:
        return true;
      case kSplitInit:
        return value == 0;
      case kMergeStart:
      case kSplitStart:
        return value != 0 && modes.suppress == 0 && !modes.immediate;
      default:
        return false;
    }
  }

  const ReplayState& state_;
};

}  // namespace

int DaReadBatchText(const char* text, Common::Error& error) {
  error = Common::Error();
  if (!text) return kBatchNullText;
  const std::size_t length = strnlen(text, kMaxBatchTextBytes + 1);
  if (length > kMaxBatchTextBytes) return kBatchCorrupted;
  BatchTokenReader reader(std::string_view(text, length));

  DaResetEngineState();
  for (;;) {
    if (!reader.NextToken()) return kBatchUnexpectedEnd;
    if (reader.Token() == "[state]") break;
  }

  UnbindModel();
  GetLockProgressCounter()->total = 0;
  DaSetActiveOperation(0);
  ReplayState state;
  int code = kBatchOk;
  for (;;) {
    if (!reader.NextToken()) {
      code = kBatchUnexpectedEnd;
      break;
    }
    if (reader.Token() == "[commands]") break;
    if ((code = ReadStateLine(reader, state)) != kBatchOk) break;
  }
  if (!state.versionSeen) code = kBatchWrongVersion;

  // Whatever the state lines gave, the model keeps consistent ids.
  RenumberModel();
  SaveAllDiskLayouts();
  SaveGlobalCounters();
  DaRefreshAllPartitions(false, 0);
  if (code != kBatchOk) return code;

  bool cancelled = false;
  code = LockRecordedVolumes(state, cancelled);
  // Locks that never reached the platform leave the progress unfinished:
  // report it complete once. A failed or cancelled pass reports nothing, but
  // leaves no count behind for later locks either.
  if (LockProgressCounter* progress = GetLockProgressCounter(); progress->total != 0) {
    if (code == kBatchOk && !cancelled) FdiskHooks::LockProgress(0, progress->total, progress->total, 0);
    *progress = LockProgressCounter{};
  }
  if (code != kBatchOk || cancelled) return code;
  if ((code = CheckPendingFileSystems(error, cancelled)) != kBatchOk || cancelled) return code;
  DaSetActiveOperation(0);

  FacadeSink sink(state);
  return DaReplayBatchCommands(reader, sink);
}

}  // namespace batch
