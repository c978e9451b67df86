// The batch text's writer: the façade's plan as "[state]" and "[commands]".
#include <string>

#include "core/da_api/da_api.h"
#include "core/da_api/engine.h"
#include "core/da_api/errors.h"
#include "core/da_api/facade_state.h"
#include "core/da_api/journal.h"
#include "core/da_api/layout.h"
#include "core/fdisk/computer.h"
#include "core/fdisk/holder_ev.h"
#include "core/fdisk/layout_summary.h"
#include "core/fdisk/queries.h"
#include "processor/batch/archive_queries.h"
#include "processor/batch/batch_text.h"
#include "processor/batch/commands.h"
#include "processor/batch/model_walk.h"
#include "processor/batch/tokens.h"

namespace batch {

namespace {

using namespace DaProp;

// Refreshing a record before the text is written: always, the full
// detection when it was asked for before, no error report.
constexpr std::uint32_t kWriterRefreshFlags = kFsCheckNoErrorReport | kFsCheckAlways | kFsCheckFullIfAsked;
// A pending check counts as a step of the writer's refresh when its record
// would be detected again.
constexpr std::uint32_t kWriterModifiedMask = kFsCheckAlways | kFsCheckFullIfAsked;

bool IsEmulatedComputer(const da_computer* c) {
  std::string description;
  return GetEmulatedDescription(c, description);
}

// Puts the façade's plan back as it was on every way out: the check
// sections the fresh layout added go again (the text keeps them) and the
// cursor returns to the end. Asking for the text never changes the plan.
class PlanBackOnExit {
 public:
  PlanBackOnExit() = default;
  PlanBackOnExit(const PlanBackOnExit&) = delete;
  PlanBackOnExit& operator=(const PlanBackOnExit&) = delete;
  ~PlanBackOnExit() {
    DaTrimJournal();
    DaMoveJournalCursor(true, true, 0);
  }
};

void Line(std::string& out, std::initializer_list<std::string> fields) {
  bool first = true;
  for (const std::string& field : fields) {
    if (!first) out.push_back(' ');
    out += field;
    first = false;
  }
  out.push_back('\n');
}

std::string Number(std::uint64_t value) { return std::to_string(value); }

// The computer whose disks the text describes: the one with locked volumes,
// else the only computer that is neither an archive nor emulated. Null with
// kBatchManyComputers when two computers qualify.
int ChooseTarget(da_computer*& target, da_computer*& archive) {
  target = nullptr;
  archive = nullptr;
  for (stddisk* d = NextDisk(nullptr); d; d = NextDisk(d)) {
    da_computer* c = d->GetComputer();
    if (IsEmulatedComputer(c)) continue;
    if (!archive && IsArchiveComputer(c)) archive = c;
    bool twoComputers = false;
    ForEachHolder(d, [&](holder* h) {
      if (!HasLockedVolume(h)) return;
      if (target && target != c) twoComputers = true;
      target = c;
    });
    if (holder* table = d->GetTableHolder(kRecordCurrent); table && HasLockedVolume(table)) {
      if (target && target != c) twoComputers = true;
      target = c;
    }
    if (twoComputers) return kBatchManyComputers;
  }
  if (target) return kBatchOk;
  for (da_computer* c = da_computer::GetFirst(); c; c = da_computer::NextComputer(c)) {
    if (IsArchiveComputer(c) || IsEmulatedComputer(c)) continue;
    if (target) return kBatchManyComputers;
    target = c;
  }
  return kBatchOk;
}

// The pending checks that the refresh below will run again, over every disk
// but those of emulated computers: the active operation's step count.
std::uint32_t CountPendingChecks() {
  std::uint32_t count = 0;
  for (stddisk* d = NextDisk(nullptr); d; d = NextDisk(d)) {
    if (IsEmulatedComputer(d->GetComputer())) continue;
    ForEachHolder(d, [&](holder* h) {
      DaFsRecord* record = FsRecordOf(h);
      if (record && (record->checkState & kBatchCheckPending) != 0 &&
          DaPartitionDataIsModified(record, kWriterModifiedMask)) {
        ++count;
      }
    });
  }
  return count;
}

// Partitions whose check is pending are looked at again, so that the text
// records what their file systems are now.
void RefreshPendingChecks(da_computer* target, std::uint32_t steps) {
  if (!target) return;
  DaSetActiveOperationCount(steps);
  for (stddisk* d = target->FirstDisk(); d; d = d->NextDisk()) {
    ForEachHolder(d, [](holder* h) {
      DaFsRecord* record = FsRecordOf(h);
      if (!record || (record->checkState & kBatchCheckPending) == 0) return;
      bool refreshed = false;
      // The refresh only updates the record; its error is kept in the record
      // and written as the check flags.
      Common::Error ignored = RefreshDaFsRecord(record, kWriterRefreshFlags, &refreshed);
    });
  }
  DaSetActiveOperation(0);
}

void WriteDiskLine(std::string& out, stddisk* d, bool onArchive) {
  const std::uint32_t number = d->GetDiskNumber();
  if (d->IsDynamic()) {
    if (onArchive) {
      Line(out, {"easy_volumes", Number(number), Number(GetArchiveDiskData(d))});
    } else {
      Line(out, {"easy_volumes", Number(number)});
    }
    return;
  }
  if (onArchive) {
    Line(out, {"disk", Number(number), Number(d->GetSectorSize()), Number(GetArchiveDiskData(d))});
    return;
  }
  const DaDiskState& state = DaDiskStateOf(number);
  const std::uint8_t bios = state.biosEmuActive ? state.biosEmu : d->BiosNumber();
  const DiskGeometry* geometry = d->GetGeometry();
  Line(out, {"disk", Number(number), Number(d->GetSectorSize()), Number(ComputeMbrLayoutChecksum(d)), Number(bios),
             Number(geometry ? geometry->sectorsPerTrack : 0), Number(geometry ? geometry->highestHead : 0),
             Number(d->GetSize()), Number(d->PhysicalAlignmentOffset()), Number(d->PhysicalSectorBytes())});
}

std::string LetterField(const holder* h) {
  const std::uint8_t letter = h->GetLetter();
  if ((letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z')) return std::string(1, char(letter));
  return "*";
}

void WriteVolumeLines(std::string& out, stddisk* d, bool onArchive) {
  if (holder* table = d->GetTableHolder(kRecordCurrent); table && HasLockedVolume(table)) Line(out, {"lock_mbr"});
  ForEachHolder(d, [&](holder* h) {
    if (!h->OccupiesSpace()) return;
    std::uint32_t lock = 0;
    if (onArchive) {
      lock = GetArchivePartitionData(h);
    } else {
      if (HasLockedVolume(h)) lock |= kBatchLocked;
      if (IsHolderInArchiveIndex(h)) lock |= kBatchInArchiveIndex;
      if (h->VolHandler() && h->VolHandler()->SpecialLock()) lock |= kBatchSpecialLock;
    }
    std::uint32_t check = 0;
    if (DaFsRecord* record = FsRecordOf(h)) {
      if (record->checkState != 0) check |= kBatchCheckPending;
      if (record->params.error.IsOk()) check |= kBatchCheckStopsOnError;
    }
    if (d->IsDynamic()) {
      const GuidBytes identifier = PartitionIdentifierOf(h);
      if (identifier == GuidBytes{}) return;
      std::string letters;
      DaEncodeLetters(letters, identifier);
      Line(out, {Number(h->GetId()), letters, LetterField(h), Number(lock), Number(check)});
      return;
    }
    Line(out, {Number(h->GetId()), Number(h->GetMbrType()), Number(h->FirstSector()), Number(h->SectorCount()),
               LetterField(h), Number(lock), Number(check)});
  });
}

// A description goes into the text in double quotes, on one line.
bool FitsInQuotes(const std::string& text) {
  for (const char c : text) {
    if (c == '"' || c == '\n' || c == '\r' || c == '\0') return false;
  }
  return true;
}

// False when a computer's description cannot be written so that it reads
// back the same.
bool WriteState(std::string& out, da_computer* target, da_computer* archive, std::uint32_t computerId) {
  Line(out, {"[state]"});
  Line(out, {"version", "2"});
  Line(out, {"id_new", Number(HolderIdCounterValue(kIdsMade))});
  const da_computer* lastComputer = nullptr;
  for (stddisk* d = NextDisk(nullptr); d; d = NextDisk(d)) {
    da_computer* c = d->GetComputer();
    std::string description;
    const bool emulated = GetEmulatedDescription(c, description);
    if (c != target && c != archive && !emulated && da_computer::GetId(c) != computerId) continue;
    if (c != lastComputer) {
      const std::string id = Number(da_computer::GetId(c));
      if (c == archive) {
        Line(out, {"archive", id});
      } else if (emulated) {
        if (!FitsInQuotes(description)) return false;
        Line(out, {"emulated", id, "\"" + description + "\""});
      } else {
        Line(out, {"computer", id});
      }
      lastComputer = c;
    }
    WriteDiskLine(out, d, c == archive);
    WriteVolumeLines(out, d, c == archive);
  }
  Line(out, {"trace", Number(DaGetProperty(kTraceDisk)), Number(DaGetProperty(kTraceSector))});
  return true;
}

}  // namespace

int DaWriteBatchText(std::string& text, std::uint32_t computerId) {
  DaInvalidateLayout();
  DaRebuildLayout(kReplayFresh);
  PlanBackOnExit restore;
  // The model as it stands before the plan's edits.
  DaMoveJournalCursor(false, true, 0);

  da_computer* target = nullptr;
  da_computer* archive = nullptr;
  const std::uint32_t steps = CountPendingChecks();
  if (const int code = ChooseTarget(target, archive); code != kBatchOk) return code;
  RefreshPendingChecks(target, steps);

  // A plan whose check sections no longer hold cannot be written.
  DaMoveJournalCursor(true, true, 0);
  if (DaGetLastError().FindCode(Msg::Id::DaConsistency).HasError()) return kBatchInconsistent;
  DaMoveJournalCursor(false, true, 0);

  std::string out;
  if (!WriteState(out, target, archive, computerId)) return kBatchInconsistent;
  Line(out, {"[commands]"});
  // An entry the text cannot hold would replay as a different plan.
  if (!DaForEachJournalEntry([&out](const DaJournalEntry& entry) { return DaWriteBatchCommand(out, entry); })) {
    return kBatchInconsistent;
  }
  Line(out, {"commit"});
  text += out;
  return kBatchOk;
}

}  // namespace batch
