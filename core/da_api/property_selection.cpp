// The selection commands of the property rows: computers (and opening
// them), archive parts, disks and partitions by number, id, walk step, sector
// or text identity. A selection is journalled by the number and value that
// select the same object again at a replay (a partition by its id, a disk by
// its engine number).
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/da_api/archive_computer.h"
#include "core/da_api/context.h"
#include "core/da_api/emulated_computer.h"
#include "core/da_api/errors.h"
#include "core/da_api/holder_query.h"
#include "core/da_api/params.h"
#include "core/da_api/property_table.h"
#include "core/da_api/strid.h"
#include "core/fdisk/computer.h"
#include "core/fdisk/engine.h"
#include "core/fdisk/holder.h"
#include "core/fdisk/queries.h"
#include "core/fdisk/refresh.h"
#include "core/fdisk/stddisk.h"
#include "core/fdisk/virtual/archive_emulated_computer_reader.h"
#include "core/fdisk/walker.h"
#include "properties/property_ids.h"

namespace DaProperty {

using namespace DaProp;

namespace {

// ---- Walks ----

bool WalkSkips(holder* h) { return h->IsTableHolder(); }

// The holder after `from` in the disk's list that a walk shows (the first
// when `from` is not on the disk).
holder* NextOnDisk(stddisk* disk, holder* from) {
  holder* h = (from && from->Disk() == disk) ? from->Next() : disk->CurrentHolders().first;
  while (h && WalkSkips(h)) h = h->Next();
  return h;
}

holder* NextInModel(DaContext& ctx, holder* from) {
  for (holder* h = NextHolder(from); h; h = NextHolder(h)) {
    if (!WalkSkips(h) && DaDiskWalkable(ctx, h->Disk())) return h;
  }
  return nullptr;
}

holder* NextInWalkOrder(stddisk* disk, holder* from) {
  bool passed = !from || from->Disk() != disk;
  HolderWalker walker(disk, kWalkReadOnly);
  holder* found = nullptr;
  for (bool more = !walker.AtEnd(); more && !found; more = walker.Next()) {
    holder* h = walker.Current();
    if (!h) continue;
    // The walk runs over the current record: its holders are the listed ones.
    if (passed && !WalkSkips(h)) found = h;
    if (h == from) passed = true;
  }
  walker.Finish();
  return found;
}

stddisk* NextDiskOf(DaContext& ctx, da_computer* computer, stddisk* from) {
  stddisk* d =
      (from && from->GetComputer() == computer) ? from->NextDisk() : (computer ? computer->FirstDisk() : nullptr);
  while (d && !DaDiskWalkable(ctx, d)) d = d->NextDisk();
  return d;
}

stddisk* NextDiskInModel(DaContext& ctx, stddisk* from) {
  stddisk* d = NextDisk(from);
  while (d && !DaDiskWalkable(ctx, d)) d = NextDisk(d);
  return d;
}

// Selects the partition a walk step found; none leaves nothing selected.
void SelectWalkStep(DaContext& ctx, holder* h) {
  ctx.partition = {};
  if (h) DaSelectPartition(ctx, h);
}

// ---- Journalled selections ----

// Partitions are journalled by id; the parameter partition as 1.
std::uint64_t JournalIdOf(DaContext& ctx, holder* h) {
  if (!h) return 0;
  if (h == DaParameterHolder(ctx)) return 1;
  return h->GetId();
}

void SelectPartitionJournalled(SetCall& call, holder* h) {
  DaSelectPartition(call.ctx, h);
  call.journalNumber = kId;
  call.journalValue = JournalIdOf(call.ctx, h);
}

void SelectDiskJournalled(SetCall& call, stddisk* d) {
  DaSelectDisk(call.ctx, d);
  call.journalNumber = kCurDisk;
  call.journalValue = d->GetDiskNumber();
}

// Selects the next computer that `wanted` accepts after the current one.
template <typename Wanted>
void SelectNextComputer(DaContext& ctx, Wanted wanted) {
  da_computer* c = da_computer::NextComputer(DaCurrentComputer(ctx), wanted);
  DaSelectComputer(ctx, c);
  if (!c) DaFail(Msg::Id::DaNoCurrentMachine);
}

// Reads the disks of a computer an open command gave and makes it the
// selection. The refresh's error stays with the computer (DaGetComputerError);
// a computer that reported an error when it opened is refreshed only when
// `refreshAfterError`. Notifications wait until the model is whole.
void SelectOpenedComputer(SetCall& call, da_computer* computer, bool refreshAfterError) {
  DaContext& ctx = call.ctx;
  if (computer) {
    DaRefreshAllPartitions(false, 0);
    if (refreshAfterError || !computer->ErrorRecord().HasError()) {
      Common::Error refreshed = RefreshWithCallback(computer, ctx.engineFlags, 1);
      if (refreshed.HasError()) computer->AddToErrorRecord(refreshed);
    }
  }
  NotifySuspend(false);
  if (!computer) DaFail(Msg::Id::DaNoCurrentMachine);
  DaSelectComputer(call.ctx, computer);
  call.journalNumber = kComputer;
  call.journalValue = computer->Id();
}

void JournalArchiveIndex(SetCall& call) {
  call.journalNumber = kArchivePitCur;
  call.journalValue = static_cast<std::uint32_t>(call.ctx.archiveIndex);
}

void ReportStrIdFlags(const StrIdResolution& r) {
  if (r.unspecific && r.inaccurate) DaFail(Msg::Id::DaStrIdUnspecificInaccurate);
  if (r.unspecific) DaFail(Msg::Id::DaStrIdUnspecific);
  if (r.inaccurate) DaFail(Msg::Id::DaStrIdInaccurate);
}

// The first partition of the current disk that `matches` accepts.
template <typename Matches>
holder* FindOnCurrentDisk(DaContext& ctx, Matches matches) {
  stddisk* d = DaCurrentDisk(ctx);
  if (!d) DaFail(Msg::Id::DaNoCurrentDisk);
  for (holder* h = d->CurrentHolders().first; h; h = h->Next()) {
    if (matches(h)) return h;
  }
  return nullptr;
}

}  // namespace

// ---- Computers ----

void SelectComputer(SetCall& call) {
  da_computer* c = da_computer::FindById(static_cast<std::uint32_t>(call.value));
  DaSelectComputer(call.ctx, c);
  if (call.value != 0 && !c) DaFail(Msg::Id::DaNoCurrentMachine);
}

void SelectComputerRemote(SetCall& call) {
  da_computer* c = da_computer::FindByKey(static_cast<std::uintptr_t>(call.value), da_computer::GetFirst());
  DaSelectComputer(call.ctx, c);
  if (!c) DaFail(Msg::Id::DaNoCurrentMachine);
}

void SelectComputerArchive(SetCall& call) {
  SelectNextComputer(call.ctx, [](da_computer* candidate) { return AsArchiveComputer(candidate) != nullptr; });
}

void SelectComputerEmulated(SetCall& call) {
  SelectNextComputer(call.ctx, [](da_computer* candidate) { return AsEmulatedComputer(candidate) != nullptr; });
}

void SelectComputerLocal(SetCall& call) {
  DaSelectComputer(call.ctx, da_computer::GetFirst());
  if (!DaCurrentComputer(call.ctx)) DaFail(Msg::Id::DaNoCurrentMachine);
}

void OpenLocal(SetCall& call) {
  NotifySuspend(true);
  SelectOpenedComputer(call, GetLocalComputer(call.ctx.engineFlags), false);
}

// The value is the address of a reader object that the caller hands over:
// the new computer owns it from here on.
void OpenEmulated(SetCall& call) {
  auto* reader = reinterpret_cast<VirtualDisks::EmulatedComputerReader*>(static_cast<std::uintptr_t>(call.value));
  if (!reader) DaFail(Msg::Id::DaNoCurrentMachine);
  NotifySuspend(true);
  // A reader's failure to open one disk leaves the others to be read.
  SelectOpenedComputer(
      call, DaOpenEmulatedComputer(std::unique_ptr<VirtualDisks::EmulatedComputerReader>(reader), call.ctx.engineFlags),
      true);
}

// The value is the address of an archive reader that the caller hands over.
void OpenArchive(SetCall& call) {
  auto* reader = reinterpret_cast<DaArchiveReader*>(static_cast<std::uintptr_t>(call.value));
  if (!reader) DaFail(Msg::Id::DaNoCurrentMachine);
  NotifySuspend(true);
  SelectOpenedComputer(call, DaOpenArchiveComputer(std::unique_ptr<DaArchiveReader>(reader)), true);
}

// An emulated computer over the raw disk images of the current point in time
// of the current archive computer; without an archive computer (or when a
// disk there is not a raw image) the emulated computer has no disks.
void OpenArchiveEmulated(SetCall& call) {
  DaContext& ctx = call.ctx;
  archive_computer* archive = AsArchiveComputer(DaCurrentComputer(call.ctx));
  std::vector<stddisk*> disks;
  std::string name;
  if (!archive) {
    ctx.lastError = SetError(Msg::Id::DaNoCurrentMachine);
  } else {
    disks = DaArchiveRawDisks(archive, ctx.archiveIndex, ctx.includeDynamic);
    if (ctx.archiveIndex != -1 && archive->Reader()) {
      if (const GuidBytes* guid = archive->Reader()->GetPitGuid(static_cast<std::uint32_t>(ctx.archiveIndex))) {
        name = GuidText(*guid);
      }
    }
  }
  auto reader = std::make_unique<VirtualDisks::ArchiveEmulatedComputerReader>(disks, std::move(name));
  NotifySuspend(true);
  SelectOpenedComputer(call, DaOpenEmulatedComputer(std::move(reader), ctx.engineFlags), true);
}

// Nothing installs a remote-open callback in this program.
void OpenRemote(SetCall&) { DaFail(Msg::Id::DaNoCurrentMachine); }

// ---- Archive parts: edits of the current computer's archive index; on any
// other computer they fail with "No current machine." after the index is
// stored ----

void SelectArchivePitCur(SetCall& call) {
  DaContext& ctx = call.ctx;
  archive_computer* archive = AsArchiveComputer(call.computer);
  ctx.archiveIndex = static_cast<std::int32_t>(static_cast<std::uint32_t>(call.value));
  if (!archive) DaFail(Msg::Id::DaNoCurrentMachine);
}

// The value is the address of the 16 GUID bytes.
void SelectArchivePitUuid(SetCall& call) {
  DaContext& ctx = call.ctx;
  archive_computer* archive = AsArchiveComputer(call.computer);
  GuidBytes guid{};
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(static_cast<std::uintptr_t>(call.value));
  if (bytes) std::memcpy(guid.data(), bytes, guid.size());
  ctx.archiveIndex = archive && bytes ? DaArchivePitByGuid(archive, guid) : -1;
  JournalArchiveIndex(call);
  if (!archive) DaFail(Msg::Id::DaNoCurrentMachine);
}

void SelectArchivePitNext(SetCall& call) {
  DaContext& ctx = call.ctx;
  archive_computer* archive = AsArchiveComputer(call.computer);
  ctx.archiveIndex = archive ? DaNextArchivePit(archive, ctx.archiveIndex) : -1;
  JournalArchiveIndex(call);
  if (!archive) DaFail(Msg::Id::DaNoCurrentMachine);
}

// ---- Disks ----

void SelectCurDisk(SetCall& call) {
  DaContext& ctx = call.ctx;
  stddisk* d = FindDiskByNumber(static_cast<std::uint32_t>(call.value));
  if (call.value != 0 && !d) {
    ctx.diskNumber = 0;
    DaFail(Msg::Id::DaNoCurrentDisk);
  }
  if (d) {
    DaSelectDisk(call.ctx, d);
  } else {
    ctx.diskNumber = 0;
  }
}

// 70, 73, 74: the disk of the current computer whose BIOS number, disk
// number or library drive number is the value.
void SelectDiskByKey(SetCall& call) {
  stddisk* found = nullptr;
  for (stddisk* d = call.computer->FirstDisk(); d && !found; d = d->NextDisk()) {
    const DaDiskState& state = DaDiskStateOf(d->GetDiskNumber());
    std::uint64_t key = 0;
    if (call.number == kDiskBiosNum) key = state.biosEmuActive ? state.biosEmu : d->BiosNumber();
    if (call.number == kDiskNum) key = d->GetHandle() != 0 ? d->GetHandle() : d->GetListPosition();
    if (call.number == kDiskDrvgateNum) key = d->GetId();
    if (key == call.value) found = d;
  }
  if (!found) DaFail(Msg::Id::DaNoCurrentDisk);
  SelectDiskJournalled(call, found);
}

void SelectDiskNext(SetCall& call) {
  da_computer* c =
      call.value == 0 ? DaCurrentComputer(call.ctx) : da_computer::FindById(DaSortSettingsRecord().computer);
  stddisk* d = NextDiskOf(call.ctx, c, DaCurrentDisk(call.ctx));
  call.ctx.diskNumber = 0;
  if (d) DaSelectDisk(call.ctx, d);
}

void SelectDiskNextFull(SetCall& call) {
  stddisk* d = NextDiskInModel(call.ctx, DaCurrentDisk(call.ctx));
  call.ctx.diskNumber = 0;
  if (d) DaSelectDisk(call.ctx, d);
}

// ---- Partitions ----

// Only a holder the model still lists is taken: an address from before a
// rebuild may name freed memory.
void SelectHolder(SetCall& call) {
  auto* wanted = reinterpret_cast<holder*>(static_cast<std::uintptr_t>(call.value));
  holder* h = call.value ? FindHolder(wanted) : nullptr;
  if (call.value != 0 && !h) DaFail(Msg::Id::DaNoCurrentPartition);
  SelectPartitionJournalled(call, h);
}

// Id 1 is the parameter partition; 0 selects none.
void SelectId(SetCall& call) {
  holder* h = nullptr;
  if (call.value == 1) {
    h = DaParameterHolder(call.ctx);
  } else if (call.value != 0) {
    h = FindHolderById(static_cast<std::uint32_t>(call.value));
  }
  if (call.value != 0 && !h) {
    DaSelectPartition(call.ctx, nullptr);
    DaFail(Msg::Id::DaNoCurrentPartition);
  }
  DaSelectPartition(call.ctx, h);
}

// The partition in a slot of the current disk's scheme. Slot 0 names no
// partition: the next walk step starts at the first.
void SelectCurrent(SetCall& call) {
  if (call.value == 0) {
    SelectPartitionJournalled(call, nullptr);
    return;
  }
  holder* found = FindOnCurrentDisk(
      call.ctx, [&](holder* h) { return h->OccupiesSpace() && h->GetNumberInScheme(0) == call.value; });
  if (!found) DaFail(Msg::Id::DaNoCurrentPartition);
  SelectPartitionJournalled(call, found);
}

// Location records come from directories of mounted volumes; none here.
void SelectFindDir(SetCall&) { DaFail(Msg::Id::DaNoCurrentPartition); }

// The partition of the current disk that holds the sector of the value.
void SelectFindInterior(SetCall& call) {
  if (!call.ctx.tmp) DaFlush(call.ctx);
  const std::uint64_t sector = call.value;
  holder* found = FindOnCurrentDisk(call.ctx, [&](holder* h) {
    return !WalkSkips(h) && h->SectorCount() != 0 && sector >= h->FirstSector() &&
           sector - h->FirstSector() < h->SectorCount();
  });
  DaSelectPartition(call.ctx, found);
  if (!found) DaFail(Msg::Id::DaNoCurrentPartition);
}

void SelectNextDisk(SetCall& call) {
  stddisk* d = DaCurrentDisk(call.ctx);
  if (!d) DaFail(Msg::Id::DaNoCurrentDisk);
  SelectWalkStep(call.ctx, NextOnDisk(d, DaCurrentHolder(call.ctx)));
}

void SelectNextFull(SetCall& call) { SelectWalkStep(call.ctx, NextInModel(call.ctx, DaCurrentHolder(call.ctx))); }

void SelectNextIter(SetCall& call) {
  stddisk* d = DaCurrentDisk(call.ctx);
  if (!d) DaFail(Msg::Id::DaNoCurrentDisk);
  SelectWalkStep(call.ctx, NextInWalkOrder(d, DaCurrentHolder(call.ctx)));
}

// The next partition of the holder query's sorted list.
void SelectNextSort(SetCall& call) {
  call.journal = false;
  const auto& list = DaHolderQueryResult();
  holder* current = DaCurrentHolder(call.ctx);
  std::size_t at = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (current && list[i].Resolve() == current) {
      at = i + 1;
      break;
    }
  }
  holder* next = nullptr;
  for (; at < list.size() && !next; ++at) next = list[at].Resolve();
  SelectWalkStep(call.ctx, next);
}

// The partition that entry 0 to 3 of the current table holder describes.
void SelectSupIndex(SetCall& call) {
  holder* h = DaCurrentHolder(call.ctx);
  if (!h) DaFail(Msg::Id::DaNoCurrentPartition);
  auto* entries = h->GetTableEntries();
  if (!entries || call.value > 3 || !(*entries)[call.value].owned) DaFail(Msg::Id::DaNoCurrentPartition);
  SelectPartitionJournalled(call, (*entries)[call.value].owned);
}

// ---- Text identities (the value is the address of the text) ----

void SelectStridComputer(SetCall& call) {
  DaContext& ctx = call.ctx;
  const std::optional<std::u16string> text = ReadText(call.value);
  StrIdResolution r;
  da_computer* c = text ? FindComputerByStrId(DaCurrentComputer(call.ctx), *text, r) : nullptr;
  DaSelectComputer(call.ctx, c);
  ctx.archiveIndex = r.pit;
  if (!c) DaFail(Msg::Id::DaNoCurrentMachine);
  if (ctx.archiveIndex != -1) {
    JournalArchiveIndex(call);
  } else {
    call.journalNumber = kComputer;
    call.journalValue = c->Id();
  }
  ReportStrIdFlags(r);
}

void SelectStridDisk(SetCall& call) {
  const std::optional<std::u16string> text = ReadText(call.value);
  StrIdResolution r;
  stddisk* d = text ? FindDiskByStrId(DaCurrentComputer(call.ctx), *text, r) : nullptr;
  if (!d) {
    DaSelectDisk(call.ctx, nullptr);
    DaFail(Msg::Id::DaNoCurrentDisk);
  }
  SelectDiskJournalled(call, d);
  ReportStrIdFlags(r);
}

void SelectStridPartition(SetCall& call) {
  const std::optional<std::u16string> text = ReadText(call.value);
  StrIdResolution r;
  holder* h = text ? FindPartitionByStrId(DaCurrentComputer(call.ctx), *text, r) : nullptr;
  if (!h) DaFail(Msg::Id::DaNoCurrentPartition);
  SelectPartitionJournalled(call, h);
  ReportStrIdFlags(r);
}

// 218: every level the text names; not journalled.
void SelectStrid(SetCall& call) {
  DaContext& ctx = call.ctx;
  call.journal = false;
  const std::optional<std::u16string> text = ReadText(call.value);
  const std::u16string strid = text.value_or(std::u16string());
  // The text is read relative to the computer selected before the call.
  da_computer* current = DaCurrentComputer(call.ctx);
  ctx.computerId = 0;
  ctx.diskNumber = 0;
  ctx.partition = {};
  StrIdResolution r;
  da_computer* c = text ? FindComputerByStrId(current, strid, r) : nullptr;
  if (!c) DaFail(Msg::Id::DaNoCurrentMachine);
  DaSelectComputer(call.ctx, c);
  ctx.archiveIndex = r.pit;
  if (GetStrIdComponent(strid, 2, nullptr)) {
    StrIdResolution rd;
    stddisk* d = FindDiskByStrId(c, strid, rd);
    r = rd;
    bool more = false;
    const bool hasPartition = GetStrIdComponent(strid, 3, &more).has_value();
    if (d) {
      DaSelectDisk(call.ctx, d);
    } else if (!((rd.volumeFlag || rd.archiveItem) && hasPartition)) {
      DaFail(Msg::Id::DaNoCurrentDisk);
    }
    if (hasPartition) {
      StrIdResolution rp;
      holder* h = FindPartitionByStrId(c, strid, rp);
      if (!h) DaFail(Msg::Id::DaNoCurrentPartition);
      DaSelectPartition(call.ctx, h);
      r.unspecific = rp.unspecific;
      r.inaccurate = r.inaccurate || rp.inaccurate;
    }
  }
  ReportStrIdFlags(r);
}

}  // namespace DaProperty
