// The write side of the façade: DaSetProperty, its entry checks, the
// selection commands, the settings stack, modes, stores and locks, and the
// journalling at its exit.
#include <cstring>
#include <iterator>
#include <optional>
#include <string>

#include "core/codec/le.h"
#include "core/common/guid.h"
#include "core/da_api/archive_computer.h"
#include "core/da_api/backup.h"
#include "core/da_api/context.h"
#include "core/da_api/context_disk.h"
#include "core/da_api/da_api.h"
#include "core/da_api/edits.h"
#include "core/da_api/emulated_computer.h"
#include "core/da_api/engine.h"
#include "core/da_api/file_replacement.h"
#include "core/da_api/errors.h"
#include "core/da_api/holder_data.h"
#include "core/da_api/holder_query.h"
#include "core/da_api/journal.h"
#include "core/da_api/layout.h"
#include "core/da_api/merge_split.h"
#include "core/da_api/params.h"
#include "core/da_api/planned_ops.h"
#include "core/da_api/property_ids.h"
#include "core/da_api/strid.h"
#include "core/fdisk/computer.h"
#include "core/fdisk/engine.h"
#include "core/fdisk/holder.h"
#include "core/fdisk/layouts.h"
#include "core/fdisk/mbr.h"
#include "core/fdisk/queries.h"
#include "core/fdisk/rebuild.h"
#include "core/fdisk/virtual/archive_emulated_computer_reader.h"
#include "core/fdisk/refresh.h"
#include "core/fdisk/stddisk.h"
#include "core/fdisk/volume.h"
#include "core/fdisk/volumelock.h"
#include "core/fdisk/walker.h"

namespace {

using namespace DaProp;

// Lock kind 1, with the volumes locked so far given back when one fails.
constexpr std::uint32_t kLockKind1 = 1;
constexpr std::uint32_t kUnlockPlanning = 2;
// The largest parameter block a command takes.
constexpr std::uint32_t kMaxParameterBlock = 16u << 20;
// Numbers that are never journalled.
constexpr std::uint32_t kFirstUnjournalled = 32, kLastUnjournalled = 45;
constexpr std::uint32_t kFirstModeSetting = 172, kLastModeSetting = 224;

struct Failed {
  Common::MessageId id;
};

// What a set call leaves for the exit.
struct Outcome {
  std::uint64_t result = 0;
  std::uint32_t number = 0;  // the number to journal
  std::uint64_t value = 0;
  DaOwnedValue owned;
  bool journal = true;
};

bool IsModeSetting(std::uint32_t n) { return n >= kFirstModeSetting && n <= kLastModeSetting; }

// ---- Values passed by address ----

std::optional<std::u16string> ReadText(std::uint64_t address) {
  const auto* p = reinterpret_cast<const char16_t*>(static_cast<std::uintptr_t>(address));
  if (!p) return std::nullopt;
  std::u16string text;
  for (std::size_t i = 0; p[i] != 0; ++i) {
    if (i >= kMaxStrIdUnits) return std::nullopt;
    text.push_back(p[i]);
  }
  return text;
}

// A length-prefixed block (a 32-bit total length, then the contents) passed
// by address, copied into the journal's entry; null for address 0.
const std::uint8_t* ReadBlock(std::uint64_t address, Outcome& out) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(static_cast<std::uintptr_t>(address));
  if (!p) return nullptr;
  const std::uint32_t length = Fdisk::Codec::LoadLe32(p);
  if (length < 4 || length > kMaxParameterBlock) throw Failed{DaError::kInvalidProperty};
  std::vector<std::uint8_t> copy(p, p + length);
  out.owned = std::move(copy);
  return std::get<std::vector<std::uint8_t>>(out.owned).data();
}

// ---- Selection helpers ----

bool WalkSkips(holder* h) { return h->IsTableHolder(); }

// The holder after `from` in the disk's list that a walk shows (the first
// when `from` is not on the disk).
holder* NextOnDisk(stddisk* disk, holder* from) {
  holder* h = (from && from->Disk() == disk) ? from->Next() : disk->CurrentHolders().first;
  while (h && WalkSkips(h)) h = h->Next();
  return h;
}

holder* NextInModel(holder* from) {
  for (holder* h = NextHolder(from); h; h = NextHolder(h)) {
    if (!WalkSkips(h) && DaDiskWalkable(h->Disk())) return h;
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

stddisk* NextDiskOf(da_computer* computer, stddisk* from) {
  stddisk* d =
      (from && from->GetComputer() == computer) ? from->NextDisk() : (computer ? computer->FirstDisk() : nullptr);
  while (d && !DaDiskWalkable(d)) d = d->NextDisk();
  return d;
}

stddisk* NextDiskInModel(stddisk* from) {
  stddisk* d = NextDisk(from);
  while (d && !DaDiskWalkable(d)) d = NextDisk(d);
  return d;
}

// Partitions are journalled by id; the parameter partition as 1.
std::uint64_t JournalIdOf(holder* h) {
  if (!h) return 0;
  if (h == DaParameterHolder()) return 1;
  return h->GetId();
}

void SelectPartitionJournalled(Outcome& out, holder* h) {
  DaSelectPartition(h);
  out.number = kId;
  out.value = JournalIdOf(h);
}

// ---- Selection commands ----

void SelectById(Outcome& out, std::uint64_t value) {
  holder* h = nullptr;
  if (value == 1) {
    h = DaParameterHolder();
  } else if (value != 0) {
    h = FindHolderById(static_cast<std::uint32_t>(value));
  }
  if (value != 0 && !h) {
    DaSelectPartition(nullptr);
    throw Failed{DaError::kNoCurrentPartition};
  }
  DaSelectPartition(h);
  out.value = value;
}

void SelectHolderObject(Outcome& out, std::uint64_t value) {
  // Only a holder the model still lists is taken: an address from before a
  // rebuild may name freed memory.
  auto* wanted = reinterpret_cast<holder*>(static_cast<std::uintptr_t>(value));
  holder* h = value ? FindHolder(wanted) : nullptr;
  if (value != 0 && !h) throw Failed{DaError::kNoCurrentPartition};
  SelectPartitionJournalled(out, h);
}

// Reads the disks of a computer an open command gave and makes it the
// selection. The refresh's error stays with the computer (DaGetComputerError);
// a computer that reported an error when it opened is refreshed only when
// `refreshAfterError`. Notifications wait until the model is whole.
void SelectOpenedComputer(Outcome& out, da_computer* computer, bool refreshAfterError) {
  DaContext& ctx = DaCtx();
  if (computer) {
    DaRefreshAllPartitions(false, 0);
    if (refreshAfterError || !computer->ErrorRecord().HasError()) {
      Common::Error refreshed = RefreshWithCallback(computer, ctx.engineFlags, 1);
      if (refreshed.HasError()) computer->AddToErrorRecord(refreshed);
    }
  }
  NotifySuspend(false);
  if (!computer) throw Failed{DaError::kNoCurrentMachine};
  DaSelectComputer(computer);
  out.number = kComputer;
  out.value = computer->Id();
}

void OpenLocal(Outcome& out) {
  NotifySuspend(true);
  SelectOpenedComputer(out, GetLocalComputer(DaCtx().engineFlags), false);
}

// The value is the address of a reader object that the caller hands over:
// the new computer owns it from here on.
void OpenEmulated(Outcome& out, std::uint64_t value) {
  auto* reader = reinterpret_cast<VirtualDisks::EmulatedComputerReader*>(static_cast<std::uintptr_t>(value));
  if (!reader) throw Failed{DaError::kNoCurrentMachine};
  NotifySuspend(true);
  // A reader's failure to open one disk leaves the others to be read.
  SelectOpenedComputer(
      out, DaOpenEmulatedComputer(std::unique_ptr<VirtualDisks::EmulatedComputerReader>(reader), DaCtx().engineFlags),
      true);
}

// The value is the address of an archive reader that the caller hands over.
void OpenArchive(Outcome& out, std::uint64_t value) {
  auto* reader = reinterpret_cast<DaArchiveReader*>(static_cast<std::uintptr_t>(value));
  if (!reader) throw Failed{DaError::kNoCurrentMachine};
  NotifySuspend(true);
  SelectOpenedComputer(out, DaOpenArchiveComputer(std::unique_ptr<DaArchiveReader>(reader)), true);
}

// An emulated computer over the raw disk images of the current point in time
// of the current archive computer; without an archive computer (or when a
// disk there is not a raw image) the emulated computer has no disks.
void OpenArchiveEmulated(Outcome& out) {
  DaContext& ctx = DaCtx();
  archive_computer* archive = AsArchiveComputer(DaCurrentComputer());
  std::vector<stddisk*> disks;
  std::string name;
  if (!archive) {
    ctx.lastError = DaMakeError(CORVANE_HERE, DaError::kNoCurrentMachine);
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
  SelectOpenedComputer(out, DaOpenEmulatedComputer(std::move(reader), ctx.engineFlags), true);
}

// The archive computer that point-in-time edits work on; the others fail
// with "No current machine." after their value is stored.
archive_computer* PitComputer() {
  da_computer* c = DaCurrentComputer();
  if (!c) throw Failed{DaError::kNoCurrentMachine};
  return AsArchiveComputer(c);
}

void ReportStrIdFlags(const StrIdResolution& r) {
  if (r.unspecific && r.inaccurate) throw Failed{DaError::kStrIdUnspecificInaccurate};
  if (r.unspecific) throw Failed{DaError::kStrIdUnspecific};
  if (r.inaccurate) throw Failed{DaError::kStrIdInaccurate};
}

void SelectByStrId(Outcome& out, std::uint32_t n, std::uint64_t value) {
  DaContext& ctx = DaCtx();
  const std::optional<std::u16string> text = ReadText(value);
  const std::u16string strid = text.value_or(std::u16string());
  StrIdResolution r;
  da_computer* current = DaCurrentComputer();
  switch (n) {
    case kStridComputer: {
      da_computer* c = text ? FindComputerByStrId(current, strid, r) : nullptr;
      DaSelectComputer(c);
      ctx.archiveIndex = r.pit;
      if (!c) throw Failed{DaError::kNoCurrentMachine};
      out.number = ctx.archiveIndex != -1 ? kArchivePitCur : kComputer;
      out.value = ctx.archiveIndex != -1 ? static_cast<std::uint32_t>(ctx.archiveIndex) : c->Id();
      break;
    }
    case kStridDisk: {
      stddisk* d = text ? FindDiskByStrId(current, strid, r) : nullptr;
      DaSelectDisk(d);
      if (!d) throw Failed{DaError::kNoCurrentDisk};
      out.number = kCurDisk;
      out.value = d->GetDiskNumber();
      break;
    }
    case kStridPartition: {
      holder* h = text ? FindPartitionByStrId(current, strid, r) : nullptr;
      if (!h) throw Failed{DaError::kNoCurrentPartition};
      SelectPartitionJournalled(out, h);
      break;
    }
    default: {  // 218: every level the text names
      out.journal = false;
      ctx.computerId = 0;
      ctx.diskNumber = 0;
      ctx.partition = {};
      da_computer* c = text ? FindComputerByStrId(current, strid, r) : nullptr;
      if (!c) throw Failed{DaError::kNoCurrentMachine};
      DaSelectComputer(c);
      ctx.archiveIndex = r.pit;
      bool more = false;
      if (!GetStrIdComponent(strid, 2, nullptr)) break;
      StrIdResolution rd;
      stddisk* d = FindDiskByStrId(c, strid, rd);
      r = rd;
      const bool hasPartition = GetStrIdComponent(strid, 3, &more).has_value();
      if (d) {
        DaSelectDisk(d);
      } else if (!((rd.volumeFlag || rd.archiveItem) && hasPartition)) {
        throw Failed{DaError::kNoCurrentDisk};
      }
      if (hasPartition) {
        StrIdResolution rp;
        holder* h = FindPartitionByStrId(c, strid, rp);
        if (!h) throw Failed{DaError::kNoCurrentPartition};
        DaSelectPartition(h);
        r.unspecific = rp.unspecific;
        r.inaccurate = r.inaccurate || rp.inaccurate;
      }
      break;
    }
  }
  ReportStrIdFlags(r);
}

bool HandleSelection(std::uint32_t n, std::uint64_t value, Outcome& out) {
  DaContext& ctx = DaCtx();
  switch (n) {
    case kComputer: {
      da_computer* c = da_computer::FindById(static_cast<std::uint32_t>(value));
      DaSelectComputer(c);
      if (value != 0 && !c) throw Failed{DaError::kNoCurrentMachine};
      return true;
    }
    case kComputerRemote: {
      da_computer* c = da_computer::FindByKey(static_cast<std::uintptr_t>(value), da_computer::GetFirst());
      DaSelectComputer(c);
      if (!c) throw Failed{DaError::kNoCurrentMachine};
      return true;
    }
    case kComputerArchive: {
      da_computer* c = da_computer::NextComputer(DaCurrentComputer(), [](da_computer* candidate) {
        return AsArchiveComputer(candidate) != nullptr;
      });
      DaSelectComputer(c);
      if (!c) throw Failed{DaError::kNoCurrentMachine};
      return true;
    }
    case kComputerEmulated: {
      da_computer* c = da_computer::NextComputer(DaCurrentComputer(), [](da_computer* candidate) {
        return AsEmulatedComputer(candidate) != nullptr;
      });
      DaSelectComputer(c);
      if (!c) throw Failed{DaError::kNoCurrentMachine};
      return true;
    }
    case kComputerLocal:
      DaSelectComputer(da_computer::GetFirst());
      if (!DaCurrentComputer()) throw Failed{DaError::kNoCurrentMachine};
      return true;
    case kOpenLocal:
      OpenLocal(out);
      return true;
    case kOpenEmulated:
      OpenEmulated(out, value);
      return true;
    case kOpenArchive:
      OpenArchive(out, value);
      return true;
    case kOpenArchiveEmulated:
      OpenArchiveEmulated(out);
      return true;
    case kOpenRemote:
      // Nothing installs a remote-open callback in this program.
      throw Failed{DaError::kNoCurrentMachine};
    case kArchivePitCur: {
      archive_computer* archive = PitComputer();
      ctx.archiveIndex = static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
      if (!archive) throw Failed{DaError::kNoCurrentMachine};
      return true;
    }
    case kArchivePitUuid: {
      archive_computer* archive = PitComputer();
      // The value is the address of the 16 GUID bytes.
      GuidBytes guid{};
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(static_cast<std::uintptr_t>(value));
      if (bytes) std::memcpy(guid.data(), bytes, guid.size());
      ctx.archiveIndex = archive && bytes ? DaArchivePitByGuid(archive, guid) : -1;
      out.number = kArchivePitCur;
      out.value = static_cast<std::uint32_t>(ctx.archiveIndex);
      if (!archive) throw Failed{DaError::kNoCurrentMachine};
      return true;
    }
    case kArchivePitNext: {
      archive_computer* archive = PitComputer();
      ctx.archiveIndex = archive ? DaNextArchivePit(archive, ctx.archiveIndex) : -1;
      out.number = kArchivePitCur;
      out.value = static_cast<std::uint32_t>(ctx.archiveIndex);
      if (!archive) throw Failed{DaError::kNoCurrentMachine};
      return true;
    }
    case kCurDisk: {
      stddisk* d = FindDiskByNumber(static_cast<std::uint32_t>(value));
      if (value != 0 && !d) {
        ctx.diskNumber = 0;
        throw Failed{DaError::kNoCurrentDisk};
      }
      if (d) {
        DaSelectDisk(d);
      } else {
        ctx.diskNumber = 0;
      }
      return true;
    }
    case kDiskBiosNum:
    case kDiskNum:
    case kDiskDrvgateNum: {
      da_computer* c = DaCurrentComputer();
      if (!c) throw Failed{DaError::kNoCurrentMachine};
      stddisk* found = nullptr;
      for (stddisk* d = c->FirstDisk(); d && !found; d = d->NextDisk()) {
        const DaDiskState& state = DaDiskStateOf(d->GetDiskNumber());
        std::uint64_t key = 0;
        if (n == kDiskBiosNum) key = state.biosEmuActive ? state.biosEmu : d->BiosNumber();
        if (n == kDiskNum) key = d->GetHandle() != 0 ? d->GetHandle() : d->GetListPosition();
        if (n == kDiskDrvgateNum) key = d->GetId();
        if (key == value) found = d;
      }
      if (!found) throw Failed{DaError::kNoCurrentDisk};
      DaSelectDisk(found);
      out.number = kCurDisk;
      out.value = found->GetDiskNumber();
      return true;
    }
    case kDiskNext: {
      da_computer* c = value == 0 ? DaCurrentComputer() : da_computer::FindById(DaSortSettingsRecord().computer);
      stddisk* d = NextDiskOf(c, DaCurrentDisk());
      ctx.diskNumber = 0;
      if (d) DaSelectDisk(d);
      return true;
    }
    case kDiskNextFull: {
      stddisk* d = NextDiskInModel(DaCurrentDisk());
      ctx.diskNumber = 0;
      if (d) DaSelectDisk(d);
      return true;
    }
    case kHolder:
      SelectHolderObject(out, value);
      return true;
    case kId:
      SelectById(out, value);
      return true;
    case kCurrent: {
      // Slot 0 names no partition: the next walk step starts at the first.
      if (value == 0) {
        SelectPartitionJournalled(out, nullptr);
        return true;
      }
      stddisk* d = DaCurrentDisk();
      if (!d) throw Failed{DaError::kNoCurrentDisk};
      holder* found = nullptr;
      for (holder* h = d->CurrentHolders().first; h && !found; h = h->Next()) {
        if (h->OccupiesSpace() && h->GetNumberInScheme(0) == value) found = h;
      }
      if (!found) throw Failed{DaError::kNoCurrentPartition};
      SelectPartitionJournalled(out, found);
      return true;
    }
    case kFindDir:
      // Location records come from directories of mounted volumes; none here.
      throw Failed{DaError::kNoCurrentPartition};
    case kFindInterior: {
      if (!ctx.tmp) DaFlush();
      stddisk* d = DaCurrentDisk();
      if (!d) throw Failed{DaError::kNoCurrentDisk};
      holder* found = nullptr;
      for (holder* h = d->CurrentHolders().first; h && !found; h = h->Next()) {
        if (!WalkSkips(h) && h->SectorCount() != 0 && value >= h->FirstSector() &&
            value - h->FirstSector() < h->SectorCount()) {
          found = h;
        }
      }
      DaSelectPartition(found);
      if (!found) throw Failed{DaError::kNoCurrentPartition};
      return true;
    }
    case kNextDisk: {
      stddisk* d = DaCurrentDisk();
      if (!d) throw Failed{DaError::kNoCurrentDisk};
      holder* h = NextOnDisk(d, DaCurrentHolder());
      ctx.partition = {};
      if (h) DaSelectPartition(h);
      return true;
    }
    case kNextFull: {
      holder* h = NextInModel(DaCurrentHolder());
      ctx.partition = {};
      if (h) DaSelectPartition(h);
      return true;
    }
    case kNextIter: {
      stddisk* d = DaCurrentDisk();
      if (!d) throw Failed{DaError::kNoCurrentDisk};
      holder* h = NextInWalkOrder(d, DaCurrentHolder());
      ctx.partition = {};
      if (h) DaSelectPartition(h);
      return true;
    }
    case kNextSort: {
      out.journal = false;
      const auto& list = DaHolderQueryResult();
      holder* current = DaCurrentHolder();
      std::size_t at = 0;
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (current && list[i].Resolve() == current) {
          at = i + 1;
          break;
        }
      }
      holder* next = nullptr;
      for (; at < list.size() && !next; ++at) next = list[at].Resolve();
      ctx.partition = {};
      if (next) DaSelectPartition(next);
      return true;
    }
    case kSupIndex: {
      holder* h = DaCurrentHolder();
      if (!h) throw Failed{DaError::kNoCurrentPartition};
      auto* entries = h->GetTableEntries();
      if (!entries || value > 3 || !(*entries)[value].owned) throw Failed{DaError::kNoCurrentPartition};
      SelectPartitionJournalled(out, (*entries)[value].owned);
      return true;
    }
    case kStridComputer:
    case kStridDisk:
    case kStridPartition:
    case kStrid:
      SelectByStrId(out, n, value);
      return true;
    default:
      return false;
  }
}

// ---- Settings stack ----

void Push(Outcome& out, std::uint64_t number) {
  DaContext& ctx = DaCtx();
  DaStackRecord record;
  record.number = static_cast<std::uint32_t>(number);
  if (number != kStackMark) {
    if (number == kHolder) {
      record.holder = DaHolderRef::Of(DaCurrentHolder());
    } else {
      record.value = DaGetProperty(static_cast<std::uint32_t>(number));
      if (DaGetLastError().HasError()) throw DaGetLastError();
    }
  }
  ctx.stack.push_back(record);
  out.journal = !(IsModeSetting(record.number));
}

void Restore(const DaStackRecord& record, std::uint32_t number) {
  DaContext& ctx = DaCtx();
  if (number == kHolder) {
    holder* h = record.holder.Resolve();
    DaSelectPartition(h);
    return;
  }
  if (IsModeSetting(number)) {
    DaSetProperty(number, record.value);
    return;
  }
  const bool savedTmp = ctx.tmp;
  ctx.tmp = true;
  DaSetProperty(number, record.value);
  ctx.tmp = savedTmp;
}

void Pop(Outcome& out, std::uint64_t number) {
  DaContext& ctx = DaCtx();
  if (ctx.stack.empty()) throw Failed{DaError::kStackUnderflow};
  out.journal = !IsModeSetting(static_cast<std::uint32_t>(number)) && number != kStackMark;
  if (number == kStackMark) {
    while (!ctx.stack.empty()) {
      const bool marker = ctx.stack.back().number == kStackMark;
      ctx.stack.pop_back();
      if (marker) break;
    }
    return;
  }
  const DaStackRecord record = ctx.stack.back();
  ctx.stack.pop_back();
  if (record.number == kStackMark) return;
  const std::uint32_t target = number == 0 ? record.number : static_cast<std::uint32_t>(number);
  Restore(record, target);
  Common::Error error = DaGetLastError();
  if (error.HasError()) throw error;
}

// ---- Locks ----

bool SkipHolder(holder* h, void* data) { return h != static_cast<holder*>(data); }

std::uint64_t LockDisk(std::uint64_t value, bool skipCurrent) {
  DaContext& ctx = DaCtx();
  stddisk* d = DaCurrentDisk();
  if (!d) throw Failed{DaError::kNoCurrentDisk};
  holder* skip = skipCurrent ? DaCurrentHolder() : nullptr;
  HolderFilter filter = skipCurrent ? SkipHolder : nullptr;
  if (value == 0) {
    UnlockVolumesUpTo(d, kLockKind1, filter, skip, nullptr);
    return 0;
  }
  const bool stop = false;
  const bool locked = LockVolumesOfDisk(d, kLockKind1, &stop, false, filter, skip);
  // A lock that could not be taken stops what would follow it.
  if (!locked) ctx.cancel = 1;
  return locked ? 1 : 0;
}

std::uint64_t LockTableVolume(std::uint64_t value, bool bootCode) {
  stddisk* d = DaCurrentDisk();
  if (!d) throw Failed{DaError::kNoCurrentDisk};
  holder* table = d->GetTableHolder(kRecordCurrent);
  if (!table) return value ? 1 : 0;
  if (!bootCode) {
    if (value == 0) {
      table->UnlockVolume(kLockKind1);
      return 0;
    }
    return table->LockVolume(kLockKind1, false) ? 1 : 0;
  }
  vol_handler* volume = table->GetTableVolHandler();
  if (!volume) return value ? 1 : 0;
  if (value == 0) {
    Common::Error dropped = volume->ReleaseLockFlags(kLockKind1);  // nothing is left to give back on failure
    stddisk::ReleaseLocks(d);
    return 0;
  }
  return volume->SmartLock(kLockKind1, table->GetId(), false).IsOk() ? 1 : 0;
}

// ---- Everything else of the set side ----

holder* RequireHolder() {
  holder* h = DaCurrentHolder();
  if (!h) throw Failed{DaError::kNoCurrentPartition};
  return h;
}

stddisk* RequireDisk() {
  stddisk* d = DaCurrentDisk();
  if (!d) throw Failed{DaError::kNoCurrentDisk};
  return d;
}

da_computer* RequireComputer() {
  da_computer* c = DaCurrentComputer();
  if (!c) throw Failed{DaError::kNoCurrentMachine};
  return c;
}

void SetSort(std::uint32_t n, std::uint64_t value) {
  DaSortSettings& s = DaSortSettingsRecord();
  const std::uint32_t v = static_cast<std::uint32_t>(value);
  bool rerun = true;
  switch (n) {
    case kSortAdvanced:
      s.showAdvanced = value != 0;
      break;
    case kSortComputer:
      s.computer = v;
      break;
    case kSortDescending:
      s.descending = value != 0;
      break;
    case kSortDisk:
      s.disk = v;
      break;
    case kSortLetters:
      s.letterKind = v;
      rerun = s.kind == kSortByLetterOrNumber && !s.byNumber;
      break;
    case kSortMethod:
      s.kind = v;
      break;
    case kSortNumber:
      s.byNumber = value != 0;
      break;
    case kSortNumbers:
      s.numberSelector = v;
      rerun = s.kind == kSortByLetterOrNumber && s.byNumber;
      break;
    case kSortSkipUnallocated:
      s.skipUnallocated = value != 0;
      break;
    default:
      break;
  }
  if (rerun) DaRunHolderQuery();
}

void Dispatch(std::uint32_t n, std::uint64_t value, Outcome& out) {
  DaContext& ctx = DaCtx();
  if (DaSetParameterProperty(n, value, out.result, out.number, out.value)) return;
  if (HandleSelection(n, value, out)) return;
  switch (n) {
    // Partition attributes, delete and wipe; disk LBA flag and geometry.
    case kActive:
      DaSetActive();
      return;
    case kBootcampActive:
      DaSetBootcampActive();
      return;
    case kHidden:
      DaSetHidden(value != 0);
      return;
    case kIndex:
      DaSetIndex(static_cast<std::uint32_t>(value & 0xFF));
      return;
    case kType:
      DaSetTypeByte(static_cast<std::uint8_t>(value));
      return;
    case kGptType: {
      GuidBytes guid{};
      const auto* p = reinterpret_cast<const std::uint8_t*>(static_cast<std::uintptr_t>(value));
      if (!p) throw Failed{DaError::kInvalidProperty};
      std::copy(p, p + guid.size(), guid.begin());
      out.owned = guid;
      DaSetTypeGuid(guid);
      return;
    }
    case kLetter:
      DaSetLetter(static_cast<std::uint8_t>(value));
      return;
    case kLabel:
    case kLabelNow: {
      const std::optional<std::u16string> label = ReadText(value);
      if (!label) throw Failed{DaError::kInvalidProperty};
      if (n == kLabel) out.owned = *label;
      const bool savedImmediate = ctx.immediate;
      if (n == kLabelNow) ctx.immediate = true;
      DaSetLabel(*label);
      ctx.immediate = savedImmediate;
      return;
    }
    case kForceCheck:
      DaSetForceCheckFlag();
      return;
    case kRestored:
      RequireHolder();
      DaSetRestored(static_cast<std::uint32_t>(value));
      return;
    case kDelete:
      out.result = DaDeleteCurPart(0);
      return;
    case kWipe:
      DaWipe(static_cast<std::uint32_t>(value));
      return;
    case kLbaFlag:
      DaSetLbaFlag(value != 0);
      return;
    case kRefreshChs:
      DaApplyGeometry();
      return;
    case kUserProperty:
      DaSetUserProperty(value);
      return;
    case kFileDelete:
    case kFileRename: {
      const std::optional<std::u16string> path = ReadText(value);
      if (!path) throw Failed{DaError::kInvalidProperty};
      out.owned = *path;  // the journal replays the path at the commit
      if (n == kFileDelete) {
        DaAddFileReplacement(*path);
      } else {
        DaSetFileReplacementSource(*path);
      }
      return;
    }
    case kFileStart:
      DaApplyFileReplacements();
      return;

    // Merge and split.
    case kMergeInit:
      RequireHolder();
      out.result = DaMergeInit(value);
      return;
    case kMergeParams:
    case kMergeStart:
    case kSplitInit:
    case kSplitParams:
    case kSplitStart: {
      RequireHolder();
      const std::uint8_t* block = ReadBlock(value, out);
      if (n == kMergeParams) DaMergeSetParams(block);
      if (n == kMergeStart) out.result = DaMergeStart(block);
      if (n == kSplitInit) {
        // A block handed back is the caller's own, not the journal's copy.
        out.result = DaSplitInit(block);
        if (block && out.result == reinterpret_cast<std::uintptr_t>(block)) out.result = value;
      }
      if (n == kSplitParams) DaSplitSetParams(block);
      if (n == kSplitStart) out.result = DaSplitStart(block);
      return;
    }
    case kMergeSetPath:
    case kSplitAddPath:
    case kSplitDelPath: {
      RequireHolder();
      const std::optional<std::u16string> path = ReadText(value);
      if (!path) throw Failed{DaError::kInvalidProperty};
      out.owned = *path;
      if (n == kMergeSetPath) DaMergeSetPath(*path);
      if (n == kSplitAddPath) DaSplitAddPath(*path);
      if (n == kSplitDelPath) DaSplitDelPath(*path);
      return;
    }
    case kSplitPercent:
      RequireHolder();
      DaSplitSetPercent(value);
      return;

    // Partition stores and commands.
    case kFlag: {
      holder* h = RequireHolder();
      h->SetUserMark(true);
      if (h->Disk()) h->Disk()->SetUserMark(true);
      return;
    }
    case kCheck:
    case kCheckFull:
    case kFastCheck: {
      holder* h = RequireHolder();
      DaRefreshAllPartitions(false, h->GetId());
      Common::Error error = DaGetPartitionFsError();
      if (error.HasError()) throw error;
      return;
    }
    case kFlushCache: {
      std::shared_ptr<virt_fs> data = GetHolderUserData(RequireHolder());
      if (!data || !data->Description()) throw Failed{DaError::kNoCurrentPartition};
      return;
    }
    case kUserData: {
      holder* h = RequireHolder();
      std::shared_ptr<virt_fs> data = GetHolderUserData(h);
      if (h->OccupiesSpace() && data) data->userValue = value;
      return;
    }
    case kBackupPart:
      DaSetPartitionBackupMode(RequireHolder()->GetId(), static_cast<std::uint32_t>(value));
      return;
    case kMountLetter:
      // A letter imposed on an archive partition under every letter scheme
      // (other holders keep none).
      RequireHolder()->SetArchiveFlag(static_cast<std::uint8_t>(value));
      return;
    case kLock: {
      holder* h = RequireHolder();
      if (value == 0) {
        h->UnlockVolume(kLockKind1);
        return;
      }
      out.result = h->LockVolume(kLockKind1, false) ? 1 : 0;
      return;
    }

    // Disk stores and locks.
    case kDiskData:
      DaDiskStateOf(RequireDisk()->GetDiskNumber()).data = value;
      return;
    case kBackupDisk:
      DaDiskStateOf(RequireDisk()->GetDiskNumber()).backupMode = static_cast<std::uint32_t>(value);
      return;
    case kDiskRestored:
      DaDiskStateOf(RequireDisk()->GetDiskNumber()).restored = static_cast<std::uint32_t>(value);
      return;
    case kDiskBiosNumEmu: {
      stddisk* d = RequireDisk();
      DaDiskState& s = DaDiskStateOf(d->GetDiskNumber());
      const std::uint8_t number = static_cast<std::uint8_t>(value);
      if (s.biosEmuValid && s.biosEmu == number) return;
      s.biosEmu = number;
      s.biosEmuValid = true;
      if (s.biosEmuActive) RescanChangedDisks(d->GetComputer(), false);
      return;
    }
    case kDiskBiosNumEmuActive: {
      stddisk* d = RequireDisk();
      DaDiskState& s = DaDiskStateOf(d->GetDiskNumber());
      const bool on = value != 0;
      if (s.biosEmuActive == on) return;
      const std::uint8_t before = s.biosEmuActive ? s.biosEmu : d->BiosNumber();
      s.biosEmuActive = on;
      const std::uint8_t after = s.biosEmuActive ? s.biosEmu : d->BiosNumber();
      if (before != after) RescanChangedDisks(d->GetComputer(), false);
      return;
    }
    case kDiskHasBiosNumEmu: {
      stddisk* d = RequireDisk();
      DaDiskState& s = DaDiskStateOf(d->GetDiskNumber());
      const bool on = value != 0;
      if (s.biosEmuValid == on) return;
      s.biosEmuValid = on;
      if (s.biosEmuActive) RescanChangedDisks(d->GetComputer(), false);
      return;
    }
    case kDiskLock:
    case kDiskLockSkip:
      out.result = LockDisk(value, n == kDiskLockSkip);
      return;
    case kLockMbrBootCode:
    case kLockPartStruc:
      out.result = LockTableVolume(value, n == kLockMbrBootCode);
      return;

    // Disk-wide commands. A failed command is not journalled.
    case kClearDisk:
      DaClearDisk(static_cast<std::uint32_t>(value), false, 0);
      break;
    case kDiskInit:
      DaClearDisk(0, false, static_cast<std::uint32_t>(value));
      break;
    case kCopyMbr:
    case kCopyMbrDangerous:
    case kCopyMbrLite:
    case kCopyMbrNewSign:
      DaCopyMbr(static_cast<std::uint32_t>(value), n);
      break;
    case kCopyGeometry:
      DaCopyGeometry(static_cast<std::uint32_t>(value));
      break;
    case kCopyDisk:
    case kCopyDiskDangerous:
    case kCopyDiskLite:
    case kCopyDiskNewSign:
      DaCopyDisk(static_cast<std::uint32_t>(value), n);
      break;
    case kCopyEx: {
      // A replayed copy goes through the filter it was planned with; a new
      // one takes the context's and keeps it in its journal entry.
      std::optional<DaCopyFilterScope> planned;
      if (const DaJournalEntry* entry = DaJournal().ReplayedEntry(); entry && entry->number == kCopyEx) {
        planned.emplace(DaEntryCopyFilter(*entry));
      }
      DaCopyEx(static_cast<std::uint32_t>(value));
      if (DaCopyFilterHasRules()) {
        const std::span<const std::uint8_t> filter = DaCopyFilterDescription();
        out.owned = DaCopyFilterAttachment{{filter.begin(), filter.end()}};
      }
      break;
    }
    case kDiskCheck:
      out.result = DaCheckDisk(true);
      return;
    case kDeploy:
      DaDeploy(value);
      break;
    case kDiskBootcamp:
      DaToggleBootcamp(value);
      break;
    case kArchiveCheck:
    case kArchiveCheckNow:
      DaCheckArchive(n == kArchiveCheckNow, nullptr);
      break;
    case kArchiveCheckPits:
    case kArchiveCheckPitsNow: {
      // A client's list (a block made with new[]) is the command's: it is
      // freed here, and a planned check keeps a copy in its journal entry.
      // A replayed entry's list is the journal's, a loaded plan's the loader's.
      auto* list = reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(value));
      const bool replaying = DaJournal().Replaying();
      DaCheckArchive(n == kArchiveCheckPitsNow, list);
      if (list && !replaying) {
        const std::uint32_t count = Fdisk::Codec::LoadLe32(list);
        if (n == kArchiveCheckPits && !ctx.tmp && count <= kDaMaxPitListEntries) {
          out.owned = std::vector<std::uint8_t>(list, list + 4 + 4 * std::size_t{count});
        }
        if (!ctx.batchLoading) delete[] list;
      }
      break;
    }

    // Computer edits.
    case kComputerOs:
      RequireComputer();
      ctx.computerOs = static_cast<std::uint32_t>(value);
      return;
    case kEasyVolDisk:
      RequireComputer();
      return;
    case kAddPhysicalDisk:
      if (!FindDiskByNumber(static_cast<std::uint32_t>(value))) throw Failed{DaError::kNoCurrentDisk};
      // Storage pools are never available here; the call is journalled all the same.
      ctx.lastError = DaMakeError(CORVANE_HERE, DaError::kNoStoragePool);
      return;

    // Modes, settings and commands.
    case kClearFlags:
      ClearAllHolderMarks();
      return;
    case kCreateGroup: {
      Common::Guid guid;
      Common::GenerateGuid(guid);
      const auto bytes = guid.ToBytes();
      std::copy(bytes.begin(), bytes.end(), ctx.defaultGroup.begin());
      ctx.hasDefaultGroup = true;
      return;
    }
    case kCreatePool:
      ctx.lastError = DaMakeError(CORVANE_HERE, DaError::kNoStoragePool);
      return;
    case kFlush:
      out.result = DaFlush();
      return;
    case kBackupFastCheck:
      DaRefreshAllPartitions(true, 0);
      return;
    case kBackupDiscard:
      DaDiscardBackup();
      return;
    case kPushSort:
      Push(out, kStackMark);
      for (std::uint32_t s : {kSortAdvanced, kSortDescending, kSortDisk, kSortLetters, kSortMethod, kSortNumber,
                              kSortNumbers, kSortSkipUnallocated}) {
        Push(out, s);
      }
      out.journal = false;
      return;
    case kValidateOps:
      DaClearLayoutCurrent();
      DaRebuildLayout(kReplayPlain);
      return;
    case kIncludeDynamic:
      ctx.includeDynamic = value != 0;
      return;
    case kGptNoMsr:
      ctx.gptNoMsr = value != 0;
      return;
    case kOpMark:
    case kPoolNext:
      return;
    case kPop:
      Pop(out, value);
      return;
    case kPush:
      Push(out, value);
      return;
    case kRestoreMode:
      ctx.restoreMode = static_cast<std::uint32_t>(value);
      return;
    case kSnapCopyFlags:
      ctx.snapCopyFlags = static_cast<std::uint32_t>(value);
      return;
    case kAutoCloseArchive:
      DaSetBackupAutoClose(value != 0);
      return;
    case kBackupOpMode:
      DaSetBackupOpMode(value != 0);
      return;
    case kBackupParams:
      if (!DaSetBackupParameters(value)) throw Failed{DaError::kInvalidProperty};
      return;
    case kVssSnapshotParams:
      if (!DaSetSnapshotParameters(value)) throw Failed{DaError::kInvalidProperty};
      return;
    case kBackupCommit:
      DaCommitBackup(reinterpret_cast<DaBackupImageBuilder*>(static_cast<std::uintptr_t>(value)));
      return;
    case kCancelFlag:
      ctx.cancel = value != 0 ? 1 : 0;
      return;
    case kConsistency:
      ctx.consistency = value == 1;
      return;
    case kDiscardRedo:
      if (DaJournal().CursorSet() || value != 0) {
        DaInvalidateLayout();
        DaRebuildLayout(kReplayPlain);
      }
      return;
    case kLockForceReboot:
      out.result = 1;
      return;
    case kNoRelock:
      ctx.noRelock = value != 0;
      return;
    case kOpMode:
      if (value != 0) DaRebuildLayout(kReplayPlain);
      ctx.opMode = value != 0;
      return;
    case kOpNext: {
      const auto size = static_cast<std::int64_t>(DaPlannedOperations().size());
      if (value == 0) {
        ctx.opCursor = size > 0 ? 0 : -1;
      } else if (ctx.opCursor >= 0) {
        ctx.opCursor = ctx.opCursor + 1 < size ? ctx.opCursor + 1 : -1;
      }
      return;
    }
    case kOpPart:
      ctx.opPart = value != 0;
      return;
    case kOriginal:
      ctx.original = value != 0;
      return;
    case kProgressCheck:
      DaSetActiveOperation(static_cast<std::uint32_t>(value));
      return;
    case kRefreshAllow:
      if (value != 0 && GetNotifySuspendCount() < 0) {
        NotifyResumeEx(true);
      } else {
        NotifySuspend(false);
      }
      return;
    case kRefreshPrevent:
      NotifySuspend(value != 0);
      return;
    case kSortAdvanced:
    case kSortComputer:
    case kSortDescending:
    case kSortDisk:
    case kSortLetters:
    case kSortMethod:
    case kSortNumber:
    case kSortNumbers:
    case kSortSkipUnallocated:
      SetSort(n, value);
      return;
    case kTmp:
      ctx.tmp = value != 0;
      return;
    case kTraceDisk:
      ctx.traceDisk = static_cast<std::uint32_t>(value);
      return;
    case kTraceSector:
      ctx.traceSector = value;
      return;
    case kVolUnsupPs:
      return;
    case kUseBareMetal:
      ctx.useBareMetal = value != 0;
      return;
    default:
      throw Failed{DaError::kInvalidProperty};
  }
  if (ctx.lastError.HasError()) throw ctx.lastError;
}

bool Journalled(const Outcome& out) {
  const DaContext& ctx = DaCtx();
  const std::uint32_t n = out.number;
  if (!out.journal) return false;
  if (n >= kFirstUnjournalled && n <= kLastUnjournalled) return false;
  if (IsModeSetting(n)) return false;
  // The edits a merge or split makes while it plans are part of the one
  // journalled start: replayed on their own at the commit they would act on
  // the disks before the operation has moved the files.
  return ctx.suppress == 0 && !ctx.tmp && !ctx.immediate && !ctx.opMode && !DaBackupOpMode() && !DaPlanRunning();
}

bool IsDiskCopy(std::uint32_t n) { return n >= kCopyDisk && n <= kCopyEx; }

// Journals the restore mode in effect right before a disk copy, so that a
// replay (which starts from the context's reset, restore mode 0) restores
// in the mode the copy was planned in, also when the mode was set while
// nothing was journalled. Nothing is added while no restore mode was ever
// journalled and the mode is 0, nor when the entry before already sets it.
void JournalRestoreModeOfCopy(DaChangeJournal& journal) {
  const std::uint32_t mode = DaCtx().restoreMode;
  bool journalled = false;
  for (auto it = journal.Begin(); it != journal.End() && !journalled; ++it) {
    journalled = it->number == kRestoreMode;
  }
  if (!journalled && mode == 0) return;
  if (!journal.Empty()) {
    const DaJournalEntry& last = *std::prev(journal.End());
    if (last.number == kRestoreMode && last.value == mode) return;
  }
  (void)journal.Append(kRestoreMode, mode, {});
}

// Numbers whose set side is never journalled even outside the ranges.
bool NeverJournalled(std::uint32_t n) {
  switch (n) {
    case kCheck:
    case kCheckFull:
    case kFastCheck:
    case kFlag:
    case kFlushCache:
    case kBackupPart:
    case kLabelNow:
    case kLock:
    case kMountLetter:
    case kDiskCheck:
    case kDiskBiosNumEmu:
    case kDiskBiosNumEmuActive:
    case kDiskHasBiosNumEmu:
    case kDiskLock:
    case kDiskLockSkip:
    case kDiskMigrated:
    case kDiskRestored:
    case kLockMbrBootCode:
    case kLockPartStruc:
    case kBackupDisk:
    case kArchiveCheckNow:
    case kCloseComputer:
    case kArchiveCheckPitsNow:
    case kComputerOs:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::uint64_t DaSetProperty(std::uint32_t number, std::uint64_t value) {
  DaContext& ctx = DaCtx();
  if (number != kCancelFlag) ctx.lastError = Common::Error();
  ctx.cancel = 0;

  // Consistency mode checks instead of changing anything.
  if (ctx.consistency && number != kConsistency) {
    const std::uint64_t present = DaGetProperty(number);
    ctx.lastError = present == value ? Common::Error() : DaMakeError(CORVANE_HERE, DaError::kConsistency);
    return 0;
  }

  DaRecordStoredResize(number, value);
  Outcome out;
  out.number = number;
  out.value = value;
  out.journal = !NeverJournalled(number);
  try {
    Dispatch(number, value, out);
  } catch (const Failed& failed) {
    ctx.lastError = DaMakeError(CORVANE_HERE, failed.id);
    return 0;
  } catch (const Common::Error& error) {
    ctx.lastError = error;
    return 0;
  }

  if (!Journalled(out)) return out.result;
  DaChangeJournal& journal = DaJournal();
  DaInvalidateLayout();
  if (journal.Empty()) {
    if (!ctx.noRelock) UnlockAllVolumes(kUnlockPlanning);
    if (!ctx.batchLoading) {
      for (da_computer* c = da_computer::GetFirst(); c; c = da_computer::NextComputer(c)) RescanChangedDisks(c, false);
    }
  }
  if (IsDiskCopy(out.number)) JournalRestoreModeOfCopy(journal);
  return journal.Append(out.number, out.value, std::move(out.owned));
}
