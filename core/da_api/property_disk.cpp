// The disk group of the property rows: what the current disk answers, its
// stores and locks, and the disk-wide commands.
#include <algorithm>
#include <optional>

#include "core/codec/host_records.h"
#include "core/da_api/archive_computer.h"
#include "core/da_api/context.h"
#include "core/da_api/context_disk.h"
#include "core/da_api/edits.h"
#include "core/da_api/errors.h"
#include "core/da_api/journal.h"
#include "core/da_api/params.h"
#include "core/da_api/property_table.h"
#include "core/da_api/strid.h"
#include "core/fdisk/align.h"
#include "core/fdisk/computer.h"
#include "core/fdisk/disk_w.h"
#include "core/fdisk/holder.h"
#include "core/fdisk/layouts.h"
#include "core/fdisk/rebuild.h"
#include "core/fdisk/nt_signature.h"
#include "core/fdisk/plaindisk.h"
#include "core/fdisk/stddisk.h"
#include "core/fdisk/volume.h"
#include "core/fdisk/volumelock.h"
#include "properties/property_ids.h"

namespace DaProperty {

using namespace DaProp;

namespace {

// Lock kind 1 of the disk and table locks.
constexpr std::uint32_t kDiskLockKind = 1;
// Alignment rule that cuts a disk size to the whole-disk unit.
constexpr int kRuleDiskSizeUnit = 11;

// State is looked up by disk number and not by object, so disk objects that carry the same number
// share one state.
DaDiskState& StateOf(stddisk* d) { return DaDiskStateOf(d->GetDiskNumber()); }

// No volume reads as 2, which keeps it apart from the 0 that GetLockMbrBootCode gives for a disk
// without a table.
std::uint32_t VolumeLockStateOf(vol_handler* volume) { return volume ? volume->LockState() : 2; }

// Holders without a volume cannot be locked and are passed over, so a disk without volumes counts
// as fully locked.
bool AllVolumesLocked(stddisk* d) {
  for (holder* h = d->CurrentHolders().first; h; h = h->Next()) {
    if (h->VolHandler() && !h->IsVolumeLocked()) return false;
  }
  return true;
}

// The filter answers true for holders that take part, which is every one except the holder in
// data. With null data nothing is left out.
bool SkipHolder(holder* h, void* data) { return h != static_cast<holder*>(data); }

// Locks (any value) or unlocks (0) the volumes of the disk, all or all but
// the current partition; 1 when every lock was taken.
std::uint64_t LockDisk(DaContext& ctx, stddisk* d, std::uint64_t value, bool skipCurrent) {
  // With no partition selected, skip is null and the filter lets every holder through, so the
  // skipping form then covers the whole disk.
  holder* skip = skipCurrent ? DaCurrentHolder(ctx) : nullptr;
  HolderFilter filter = skipCurrent ? SkipHolder : nullptr;
  if (value == 0) {
    UnlockVolumesUpTo(d, kDiskLockKind, filter, skip, nullptr);
    return 0;
  }
  // The lock call takes a stop flag by address. This one stays false, so it does not cut the
  // locking short.
  const bool stop = false;
  const bool locked = LockVolumesOfDisk(d, kDiskLockKind, &stop, false, filter, skip);
  // A lock that could not be taken stops what would follow it.
  if (!locked) ctx.cancel = 1;
  // An unlock answers 0 as well, but only a failed lock raises the cancel flag. That flag stays up
  // until something clears it, for instance SetCancelFlag with 0.
  return locked ? 1 : 0;
}

// Locks or unlocks the table's volume, or the volume of its boot code.
std::uint64_t LockTableVolume(stddisk* d, std::uint64_t value, bool bootCode) {
  holder* table = d->GetTableHolder(kRecordCurrent);
  // With no table there is nothing to hold, so a lock request counts as granted and an unlock
  // answers 0. A missing boot code volume is treated the same way below.
  if (!table) return value ? 1 : 0;
  if (!bootCode) {
    if (value == 0) {
      table->UnlockVolume(kDiskLockKind);
      return 0;
    }
    return table->LockVolume(kDiskLockKind, false) ? 1 : 0;
  }
  vol_handler* volume = table->GetTableVolHandler();
  if (!volume) return value ? 1 : 0;
  if (value == 0) {
    Common::Error dropped = volume->ReleaseLockFlags(kDiskLockKind);  // nothing is left to give back on failure
    stddisk::ReleaseLocks(d);
    return 0;
  }
  // The lock is taken in the name of the table's holder, by its id, and a failure is answered as 0
  // without an error.
  return volume->SmartLock(kDiskLockKind, table->GetId(), false).IsOk() ? 1 : 0;
}

}  // namespace

// ---- Reads ----

std::uint64_t One(const GetCall&) { return 1; }

std::uint64_t GetDiskBootcamp(const GetCall& call) { return DaBootcampSetting(call.disk->GetDiskNumber()); }

std::uint64_t GetDiskBiosNum(const GetCall& call) {
  const DaDiskState& state = StateOf(call.disk);
  // Active emulation hides the disk's own number even when no emulated number was ever set.
  // GetDiskHasBiosNum is the read that tells whether the number counts.
  return state.biosEmuActive ? state.biosEmu : call.disk->BiosNumber();
}

std::uint64_t GetDiskData(const GetCall& call) { return StateOf(call.disk).data; }

std::uint64_t GetDiskNum(const GetCall& call) {
  const std::uint32_t handle = call.disk->GetHandle();
  // A handle of 0 means the disk has none, and its position in the list is given instead.
  return handle != 0 ? handle : call.disk->GetListPosition();
}

std::uint64_t GetDiskDrvgateNum(const GetCall& call) { return call.disk->GetId(); }

std::uint64_t GetDiskStorageSpaceName(const GetCall& call) {
  std::u16string name;
  // Disks of other types have no such name and answer an empty text. Only a failed lookup on a
  // disk_w is an error.
  if (auto* disk = dynamic_cast<disk_w*>(call.disk)) {
    if (Common::Error error = disk->GetStorageSpaceName(name); error.HasError())
      DaFail(Msg::Id::DaInternalError, error);
  }
  return Address(DaNewWideText(name));
}

std::uint64_t GetLbaFlag(const GetCall& call) {
  auto* plain = dynamic_cast<plain_disk*>(call.disk);
  // Disks that are not plain_disk answer 0, as if the flag were clear.
  return plain ? plain->LbaFlag() : 0;
}

std::uint64_t GetStridDisk(const GetCall& call) { return Address(FormatDiskStrId(call.disk, false, true)); }

std::uint64_t GetBackupDisk(const GetCall& call) { return StateOf(call.disk).backupMode; }

std::uint64_t GetDiskBiosNumEmu(const GetCall& call) { return StateOf(call.disk).biosEmu; }

std::uint64_t GetDiskBiosNumEmuActive(const GetCall& call) { return Flag(StateOf(call.disk).biosEmuActive); }

std::uint64_t GetDiskHasBiosNumEmu(const GetCall& call) { return Flag(StateOf(call.disk).biosEmuValid); }

std::uint64_t GetDiskLock(const GetCall& call) { return Flag(AllVolumesLocked(call.disk)); }

std::uint64_t GetDiskRestored(const GetCall& call) { return StateOf(call.disk).restored; }

std::uint64_t GetLockMbrBootCode(const GetCall& call) {
  holder* table = call.disk->GetTableHolder(kRecordCurrent);
  // 0 means no table, while a table without a volume gives 2 from VolumeLockStateOf.
  return table ? VolumeLockStateOf(table->GetTableVolHandler()) : 0;
}

std::uint64_t GetLockPartStruc(const GetCall& call) {
  holder* table = call.disk->GetTableHolder(kRecordCurrent);
  return table ? table->GetVolumeLockState() : 0;
}

std::uint64_t GetDiskArchivePit(const GetCall& call) {
  const archive_disk* archive = AsArchiveDisk(call.disk);
  // 0 for a disk that does not come from an archive.
  return archive ? archive->GetArchivePitIndex() : 0;
}

std::uint64_t GetDiskCounterRead(const GetCall& call) { return call.disk->SectorsRead(); }

std::uint64_t GetDiskDevname(const GetCall& call) {
  const char16_t* name = nullptr;
  // A name that cannot be fetched reads as 0, and the call itself does not fail.
  if (call.disk->GetName(name).HasError()) return 0;
  return Address(name);
}

std::uint64_t GetDiskFlag(const GetCall& call) { return Flag(call.disk->UserMark()); }

std::uint64_t GetDiskGptGuid(const GetCall& call) {
  DaContext& ctx = call.ctx;
  // The GUID is written to the context's scratch space, so reading another disk's GUID overwrites
  // it. A client that needs two of them must copy the first before asking for the second.
  if (!DiskGptGuid(call.disk, ctx.scratchGuid)) return 0;
  return Address(ctx.scratchGuid.data());
}

// The group of an archive's group disk as the backup recorded it (a software
// RAID array's or a volume group's name, as its metadata holds it); empty
// for a disk outside a group.
std::uint64_t GetDiskGroupName(const GetCall& call) {
  archive_disk* disk = AsArchiveDisk(call.disk);
  return Address(DaNewNarrowText(disk && disk->IsDynamic() ? disk->GetEasyVolumeName() : std::string()));
}

std::uint64_t GetDiskGroupUniqueId(const GetCall& call) {
  archive_disk* disk = AsArchiveDisk(call.disk);
  return Address(DaNewNarrowText(disk && disk->IsDynamic() ? disk->GetEasyVolumeText() : std::string()));
}

std::uint64_t GetDiskHasBiosNum(const GetCall& call) {
  const DaDiskState& state = StateOf(call.disk);
  // The source switches together with GetDiskBiosNum: under emulation the number counts only once
  // it was set as valid, otherwise the disk's own answer stands.
  return Flag(state.biosEmuActive ? state.biosEmuValid : call.disk->IsBiosDisk());
}

std::uint64_t GetDiskHasMsr(const GetCall& call) { return Flag(call.disk->HasMsReservedPartition()); }

std::uint64_t GetDiskIfaceType(const GetCall& call) { return call.disk->BusType(); }

std::uint64_t GetDiskIfaceHost(const GetCall& call) { return call.disk->Address1(); }

std::uint64_t GetDiskIfaceBus(const GetCall& call) { return call.disk->Address2(); }

std::uint64_t GetDiskIfaceTarget(const GetCall& call) { return call.disk->Address3(); }

std::uint64_t GetDiskIsCopied(const GetCall& call) { return Flag(dynamic_cast<plain_disk*>(call.disk) != nullptr); }

std::uint64_t GetDiskIsLegacyAtaEncrypted(const GetCall& call) { return Flag(call.disk->IsSecurityLocked()); }

std::uint64_t GetDiskIsPresent(const GetCall& call) { return Flag(call.disk->IsPresent()); }

std::uint64_t GetDiskIsReadWrite(const GetCall& call) { return Flag(call.disk->IsOnlineInActiveComputer()); }

std::uint64_t GetDiskIsRemovable(const GetCall& call) {
  auto* disk = dynamic_cast<disk_w*>(call.disk);
  // A disk that is no disk_w reads as not removable.
  return Flag(disk && disk->IsFlaggedDrive());
}

std::uint64_t GetDiskIsStorageSpace(const GetCall& call) {
  auto* disk = dynamic_cast<disk_w*>(call.disk);
  return Flag(disk && disk->IsStorageSpace());
}

std::uint64_t GetDiskIsTcgEncryptionCapable(const GetCall& call) { return Flag(call.disk->HasTrustedComputing()); }

std::uint64_t GetDiskLogicalSectorOffset(const GetCall& call) { return call.disk->PhysicalAlignmentOffset(); }

std::uint64_t GetDiskModel(const GetCall& call) {
  // An empty model name is answered as 0, so clients see no address rather than an empty text.
  return call.disk->ModelName().empty() ? 0 : Address(call.disk->ModelName().c_str());
}

std::uint64_t GetDiskMsdosSize1(const GetCall& call) {
  const DiskGeometry* g = call.disk->GetGeometry();
  // Heads are numbered from 0, so one is added to get their count. 1024 cylinders, highest head
  // 254 and 63 sectors per track give 1024 * 255 * 63 = 16450560 sectors. A disk without geometry
  // answers 0.
  return g ? g->cylinders * (std::uint64_t{g->highestHead} + 1) * g->sectorsPerTrack : 0;
}

// 304, 305. Asked for explicitly: a signature that another disk of the
// computer also carries is replaced by a new one (sector 0 is rewritten).
std::uint64_t GetDiskNtSignature(const GetCall& call) {
  std::uint32_t signature = 0;
  // Whatever makes the call fail, the client is told that the disk is read-only.
  if (!RegenerateNtSignature(call.disk, signature)) DaFail(Msg::Id::DaDiskReadOnly);
  return signature;
}

std::uint64_t GetDiskNtSize1(const GetCall& call) {
  std::uint64_t size = call.disk->SectorCount();
  // The rule changes the size in place, with default alignment settings.
  ApplyAlignmentRule(kRuleDiskSizeUnit, size, *call.disk, AlignmentSetting{});
  return size;
}

std::uint64_t GetDiskObject(const GetCall& call) { return Address(call.disk); }

std::uint64_t GetDiskPhysicalSectorSize(const GetCall& call) { return call.disk->PhysicalSectorBytes(); }

std::uint64_t GetDiskPsType(const GetCall& call) { return call.disk->GetTableKind(kRecordCurrent); }

std::uint64_t GetDiskSize1(const GetCall& call) { return call.disk->GetSize(); }

std::uint64_t GetDiskSysname(const GetCall& call) {
  const char16_t* name = nullptr;
  if (call.disk->GetAltName(name).HasError()) return 0;
  return Address(name);
}

std::uint64_t GetDiskUnderlayerLdmPartStruc(const GetCall& call) { return call.disk->GetSecondarySchemeCode(); }

std::uint64_t GetDiskUnsup(const GetCall& call) { return call.disk->GetSchemeCode(); }

std::uint64_t GetEasyVolDisk(const GetCall& call) { return Flag(call.disk->IsDynamic()); }

std::uint64_t GetMaxCyl(const GetCall& call) {
  const DiskGeometry* g = call.disk->GetGeometry();
  return g ? g->cylinders : 0;
}

std::uint64_t GetMaxCylPts(const GetCall& call) {
  const DiskGeometry* g = call.disk->GetGeometry();
  if (!g) return 0;
  // The cap on cylinders depends on the head range. With highest head 254, 2000 cylinders read as
  // 1023; with highest head 15 they stay 2000, and 5000 would read as 4095. GetMaxCyl gives the
  // uncapped figure.
  const std::uint64_t cap = g->highestHead > 63 ? 1023 : 4095;
  return std::min<std::uint64_t>(g->cylinders, cap);
}

std::uint64_t GetMaxHead(const GetCall& call) {
  const DiskGeometry* g = call.disk->GetGeometry();
  // This is the highest head number and not a count: a disk with 255 heads reads as 254.
  return g ? g->highestHead : 0;
}

std::uint64_t GetMaxSect(const GetCall& call) {
  const DiskGeometry* g = call.disk->GetGeometry();
  return g ? g->sectorsPerTrack : 0;
}

std::uint64_t GetSectorSize(const GetCall& call) { return call.disk->GetSectorSize(); }

// ---- Stores and locks ----

void SetDiskData(SetCall& call) { StateOf(call.disk).data = call.value; }

// The backup mode keeps the low 32 bits of the value, unlike the client data above, which keeps
// all 64.
void SetBackupDisk(SetCall& call) { StateOf(call.disk).backupMode = static_cast<std::uint32_t>(call.value); }

void SetDiskRestored(SetCall& call) { StateOf(call.disk).restored = static_cast<std::uint32_t>(call.value); }

// The BIOS number the disk shows under emulation (184 to 186); the disks are
// read again when the number in effect changes.
void SetDiskBiosNumEmu(SetCall& call) {
  DaDiskState& s = StateOf(call.disk);
  // Only the low byte is kept, so 0x180 is stored as 0x80.
  const std::uint8_t number = static_cast<std::uint8_t>(call.value);
  // Validity is tested too: the first call must mark the number as set even when it equals the one
  // already stored.
  if (s.biosEmuValid && s.biosEmu == number) return;
  s.biosEmu = number;
  s.biosEmuValid = true;
  // While emulation is off, the disk still shows its own number, so storing another one needs no
  // new reading.
  if (s.biosEmuActive) RescanChangedDisks(call.disk->GetComputer(), false);
}

void SetDiskBiosNumEmuActive(SetCall& call) {
  stddisk* d = call.disk;
  DaDiskState& s = StateOf(d);
  const bool on = call.value != 0;
  if (s.biosEmuActive == on) return;
  // Taken before the flag changes, since the same expression gives the number afterwards. A disk
  // with its own number 0x81 and an emulated 0x80 is read again; with 0x81 for both, the switch
  // changes nothing visible and no reading follows.
  const std::uint8_t before = s.biosEmuActive ? s.biosEmu : d->BiosNumber();
  s.biosEmuActive = on;
  const std::uint8_t after = s.biosEmuActive ? s.biosEmu : d->BiosNumber();
  if (before != after) RescanChangedDisks(d->GetComputer(), false);
}

void SetDiskHasBiosNumEmu(SetCall& call) {
  DaDiskState& s = StateOf(call.disk);
  const bool on = call.value != 0;
  if (s.biosEmuValid == on) return;
  // Only the validity changes. The stored number is kept, so switching it on again brings the same
  // number back.
  s.biosEmuValid = on;
  if (s.biosEmuActive) RescanChangedDisks(call.disk->GetComputer(), false);
}

// 187, 188: 188 leaves the current partition out.
void SetDiskLock(SetCall& call) {
  // The result is 1 only when every lock was taken; a failure is reported in it and in the cancel
  // flag, not as an exception.
  call.result = LockDisk(call.ctx, call.disk, call.value, call.number == kDiskLockSkip);
}

// 196, 197: the lock of the table's boot code or of the table itself.
void SetTableLock(SetCall& call) {
  call.result = LockTableVolume(call.disk, call.value, call.number == kLockMbrBootCode);
}

// ---- Disk-wide commands: a failed command is not journalled ----

void SetClearDisk(SetCall& call) {
  DaClearDisk(call.ctx, static_cast<std::uint32_t>(call.value), false, 0);
  // The command leaves its failure in the context. Turning that into an exception is what keeps
  // the failed call out of the journal, and the commands below end the same way.
  ThrowLastError(call.ctx);
}

void SetDiskInit(SetCall& call) {
  // Initialising is the clear command with its first argument at 0 and the value passed as the
  // last one.
  DaClearDisk(call.ctx, 0, false, static_cast<std::uint32_t>(call.value));
  ThrowLastError(call.ctx);
}

// 62 to 65.
void SetCopyMbr(SetCall& call) {
  // The property number goes along because four numbers share this setter and the command has to
  // tell them apart.
  DaCopyMbr(call.ctx, static_cast<std::uint32_t>(call.value), call.number);
  ThrowLastError(call.ctx);
}

void SetCopyGeometry(SetCall& call) {
  DaCopyGeometry(call.ctx, static_cast<std::uint32_t>(call.value));
  ThrowLastError(call.ctx);
}

// 56 to 59.
void SetCopyDisk(SetCall& call) {
  DaCopyDisk(call.ctx, static_cast<std::uint32_t>(call.value), call.number);
  ThrowLastError(call.ctx);
}

// A replayed copy goes through the filter it was planned with; a new one
// takes the context's and keeps it in its journal entry.
void SetCopyEx(SetCall& call) {
  std::optional<DaCopyFilterScope> planned;
  // A replay may be under way for an entry of another kind, whose filter has no place here, so the
  // number is checked too.
  if (const DaJournalEntry* entry = DaJournal().ReplayedEntry(); entry && entry->number == kCopyEx) {
    // The scope is held in an optional outside the condition so that it lives to the end of the
    // function. Ended earlier, the planned filter would no longer be in force for the copy and for
    // the description read below.
    planned.emplace(DaEntryCopyFilter(*entry));
  }
  DaCopyEx(call.ctx, static_cast<std::uint32_t>(call.value));
  if (DaCopyFilterHasRules(call.ctx)) {
    const std::span<const std::uint8_t> filter = DaCopyFilterDescription(call.ctx);
    // The description is a view, so its bytes are copied into the journal attachment. Without
    // rules nothing is attached.
    call.owned = DaCopyFilterAttachment{{filter.begin(), filter.end()}};
  }
  ThrowLastError(call.ctx);
}

// The outcome of the check is the call's result, and no last error is thrown here.
void SetDiskCheck(SetCall& call) { call.result = DaCheckDisk(call.ctx, true); }

void SetDeploy(SetCall& call) {
  DaDeploy(call.ctx, call.value);
  ThrowLastError(call.ctx);
}

void SetDiskBootcamp(SetCall& call) {
  DaToggleBootcamp(call.ctx, call.value);
  ThrowLastError(call.ctx);
}

// 4, 32.
void SetArchiveCheck(SetCall& call) {
  // One number checks at once and the other plans the check; the null list means that no archive
  // parts are singled out.
  DaCheckArchive(call.ctx, call.number == kArchiveCheckNow, nullptr);
  ThrowLastError(call.ctx);
}

// 49, 172. A client's list (a block made with new[]) is the command's: it is
// freed here, and a planned check keeps a copy in its journal entry. A
// replayed entry's list is the journal's, a loaded plan's the loader's.
void SetArchiveCheckPits(SetCall& call) {
  const DaContext& ctx = call.ctx;
  auto* list = reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(call.value));
  // During a replay the list belongs to the journal entry, so it must be neither copied nor freed
  // below.
  const bool replaying = DaJournal().Replaying();
  DaCheckArchive(call.ctx, call.number == kArchiveCheckPitsNow, list);
  if (list && !replaying) {
    // The count stands in the head of the list, so it has to be read before the block is freed.
    const std::uint32_t count = Codec::ViewOver<Codec::HostRecord::ConstPitListHeadView>(list).Count();
    // Only a planned check outside temporary mode needs a copy. A list over the limit has already
    // been passed to the check, but no copy is attached.
    if (call.number == kArchiveCheckPits && !ctx.tmp && count <= kDaMaxPitListEntries) {
      call.owned = std::vector<std::uint8_t>(list, list + Codec::HostRecord::PitListBytes(count));
    }
    // Comes after the copy, which reads the block, and before the throw, so that a check that
    // reports an error still gives the block back. While a plan is loading, the loader keeps its
    // list.
    if (!ctx.batchLoading) delete[] list;
  }
  ThrowLastError(call.ctx);
}

void SetLbaFlag(SetCall& call) { DaSetLbaFlag(call.ctx, call.value != 0); }

void SetRefreshChs(SetCall& call) {
  DaContext& ctx = call.ctx;
  // The call's value is not read; the context alone says what the geometry is applied to.
  DaApplyGeometry(ctx);
}

}  // namespace DaProperty
