#include "core/da_api/context_disk.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "core/codec/host_records.h"
#include "core/common/guid.h"
#include "core/common/trace.h"
#include "core/da_api/archive_computer.h"
#include "core/da_api/command_guard.h"
#include "core/da_api/commit.h"
#include "core/da_api/context.h"
#include "core/da_api/edits.h"
#include "core/da_api/emulated_computer.h"
#include "core/da_api/engine.h"
#include "core/da_api/errors.h"
#include "core/da_api/fs_records.h"
#include "core/da_api/holder_data.h"
#include "core/da_api/kind_map.h"
#include "core/da_api/params.h"
#include "core/da_api/planned_ops.h"
#include "core/da_api/snapshot_set.h"
#include "core/da_api/thinned_fs.h"
#include "core/fdisk/computer.h"
#include "core/fdisk/disk_deploy.h"
#include "core/fdisk/disk_w.h"
#include "core/fdisk/diskcopy.h"
#include "core/fdisk/gpt.h"
#include "core/fdisk/holder.h"
#include "core/fdisk/mbr.h"
#include "core/fdisk/nt_signature.h"
#include "core/fdisk/plaindisk.h"
#include "core/fdisk/queries.h"
#include "core/fdisk/rebuild.h"
#include "core/fdisk/refresh.h"
#include "core/fdisk/stddisk.h"
#include "core/fdisk/table_record.h"
#include "core/fdisk/ver2/alignbuf.h"
#include "core/fdisk/volume.h"
#include "core/fdisk/volumelock.h"
#include "core/fdisk/walker.h"
#include "core/resizer/generic/operation.h"
#include "core/resizer/library/errors.h"
#include "messages/core_da_api.h"
#include "messages/core_fdisk.h"
#include "properties/property_ids.h"

namespace {

using namespace DaProp;

// The lock kind the commands take on the volumes they change.
constexpr std::uint32_t kLockForChange = 2;
// Flags of the delete that the clear runs for each partition.
constexpr std::uint32_t kDeleteForClear = 1;
// ClearDiskData flags.
constexpr std::uint32_t kClearWrite = 1;
constexpr std::uint32_t kClearNoReserved = 2;
// The MBR copy copies at most this many bytes behind sector 0 ...
constexpr std::uint32_t kMbrCopyBytes = 262144;
// ... and onto a dynamic disk without a dynamic-disk database underneath at
// most the sectors before this one.
constexpr std::uint64_t kDynamicCopyLimit = 6;
// Copies move this many bytes per transfer.
constexpr std::uint32_t kCopyChunkBytes = 1u << 20;
// GPT signature modes of the disk copies: keep, new, source's, destination's own.
constexpr int kGptSignaturesKeep = 0;
constexpr int kGptSignaturesNew = 1;
constexpr int kGptSignaturesSource = 2;
constexpr int kGptSignaturesOwn = 3;

bool Planning(DaContext& ctx) { return ctx.suppress != 0; }
bool Immediate(DaContext& ctx) { return ctx.immediate; }

stddisk* RequireDisk(DaContext& ctx) {
  stddisk* d = DaCurrentDisk(ctx);
  if (!d) DaFail(Msg::Id::DaNoCurrentDisk);
  return d;
}

void RequireWritable(stddisk* disk) {
  if (!disk->IsOnlineInActiveComputer()) DaFail(Msg::Id::DaDiskReadOnly);
}

std::unique_ptr<DaHolderSnapshot> Snapshot(holder* h) {
  return h ? std::make_unique<DaHolderSnapshot>(DaHolderSnapshot::Of(h)) : nullptr;
}

void LockFirstHolderVolume(DaContext& ctx, stddisk* disk) {
  if (ctx.tmp) return;
  // A lock that cannot be taken is found by the commit's own checks.
  (void)disk->LockFirstHolderVolume(kLockForChange);
}

bool ParameterDataOn(DaContext& ctx, stddisk* disk) {
  holder* h = DaParameterHolder(ctx);
  return h && h->Disk() == disk;
}

bool HasPartition(stddisk* disk) {
  for (holder* h = disk->CurrentHolders().first; h; h = h->Next()) {
    if (h->OccupiesSpace()) return true;
  }
  return false;
}

// The disk the destination descends from: the source's own ancestor when it
// has one.
void RecordAncestor(stddisk* destination, stddisk* source) {
  const DaDiskState& from = DaDiskStateOf(source->GetDiskNumber());
  DaDiskStateOf(destination->GetDiskNumber()).ancestor = from.ancestor != 0 ? from.ancestor : source->GetDiskNumber();
}

// Copies sectors [first, first + count) of `from` to the same sectors of
// `to`. A transfer that still fails after the disk model's I/O-error prompt
// (abort is its answer when nobody is asked) ends the copy with its error:
// a copy with holes must not pass for a good one.
Common::Error CopySectors(DaContext& ctx, stddisk* from, stddisk* to, std::uint64_t first, std::uint64_t count) {
  const std::uint32_t sectorSize = to->GetSectorSize();
  const std::uint64_t chunk = std::max<std::uint64_t>(1, kCopyChunkBytes / sectorSize);
  Fdisk::AlignedBuffer buffer(static_cast<std::size_t>(chunk) * sectorSize, sectorSize);
  for (std::uint64_t done = 0; done < count;) {
    if (ctx.cancel) return resizer::Canceled(CORVANE_HERE);
    const std::uint64_t n = std::min(chunk, count - done);
    if (Common::Error error = from->IoOp(Fdisk::kIoRead, first + done, buffer.Data(), n); error.HasError()) {
      return error;
    }
    if (Common::Error error = to->IoOp(Fdisk::kIoWrite, first + done, buffer.Data(), n); error.HasError()) {
      return error;
    }
    done += n;
  }
  return {};
}

// ---- Clear ----

// A dynamic disk leaves its group before it takes a new layout, so that the
// group's other members no longer name it and no database stays behind on
// it. A disk that still holds part of a volume is refused as it is.
void GiveBackDynamicDisk(stddisk* disk) {
  if (Common::Error cause = UndeployDisk(disk); cause.HasError()) {
    Common::Error error(CORVANE_HERE, Msg::Id::DaCannotConvertBasic, Msg::DaCannotConvertBasic);
    error.AddError(cause);
    DaReportError(disk->GetDiskNumber(), 0, kClearDisk, error);
    throw error;
  }
  // The disk was written outside the model: its layout is read again, and
  // the volumes of the dynamic-disk layer with it.
  disk->RescanHolders();
  RebuildHolderLists(nullptr, 0, disk, nullptr);
  if (auto* plain = dynamic_cast<plain_computer*>(disk->GetComputer())) (void)RefreshHolders(plain);
}

void ClearDiskImpl(DaContext& ctx, std::uint32_t passes, bool internal, std::uint32_t scheme, bool noReserved) {
  stddisk* disk = RequireDisk(ctx);
  RequireWritable(disk);
  if (Immediate(ctx) && !internal && disk->GetSchemeCode() == kDaSchemeDynamic) GiveBackDynamicDisk(disk);
  if (scheme == 0) scheme = disk->GetTableKind(kRecordCurrent);
  holder* first = disk->GetFirstHolder(kRecordCurrent);
  if (!first) throw Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::DaNoCurrentDisk);
  LockFirstHolderVolume(ctx, disk);
  if (!internal && ParameterDataOn(ctx, disk)) DaFlush(ctx);
  const bool hadPartition = HasPartition(disk);
  std::unique_ptr<DaHolderSnapshot> before = (!internal && Planning(ctx)) ? Snapshot(first) : nullptr;

  // The partitions go one by one, the parameter partition first, so that
  // each delete keeps the model and the façade data consistent.
  if (holder* param = DaParameterHolder(ctx); param && param->Disk() == disk) {
    DaSelectPartition(ctx, param);
    (void)DaDeleteCurPart(ctx, kDeleteForClear);  // its failure is the last error
    if (ctx.lastError.HasError()) return;
  }
  for (;;) {
    holder* occupied = nullptr;
    for (holder* h = disk->CurrentHolders().last; h && !occupied; h = h->Prev()) {
      if (h->OccupiesSpace()) occupied = h;
    }
    if (!occupied) break;
    DaSelectPartition(ctx, occupied);
    (void)DaDeleteCurPart(ctx, kDeleteForClear);  // its failure is the last error
    if (ctx.lastError.HasError()) return;
  }
  ctx.partition = {};

  if (Immediate(ctx) && !internal) DaNotifyEdit(kClearDisk, 0);
  DiskClearKeeping keeping;
  Common::Error kept;
  if (Common::Error error = ClearDiskHolders(disk, &keeping, Immediate(ctx)); error.HasError() && Immediate(ctx)) {
    kept = error;
  }
  const std::uint64_t last = disk->GetSize();
  if (Immediate(ctx)) {
    if (passes != 0) {
      // The wipe must reach sector 0 itself.
      disk->SetSectorZeroRedirect(false);
      if (Common::Error error = WipeArea(ctx, disk, 0, last + 1, passes); error.HasError()) {
        Common::Error wipe = DaMakeError(CORVANE_HERE, Msg::Id::DaWipeError);
        wipe.AddError(error);
        ctx.lastError = wipe;
      }
    }
    if (!hadPartition) {
      if (auto* drive = dynamic_cast<disk_w*>(disk)) {
        // The empty layout below is written whatever the drive library made
        // of the initialisation.
        Common::Error ignored = drive->InitializeInt(scheme);
      }
    }
  }
  DaClearWriteFailures(disk);
  const std::uint32_t flags = (Immediate(ctx) ? kClearWrite : 0) | (noReserved ? kClearNoReserved : 0);
  Common::Error layout = ClearDiskData(scheme, disk, &keeping, flags);
  if (Immediate(ctx) && kept.IsOk()) {
    if (layout.HasError()) {
      kept = layout;
    } else if (DaTableWriteFailed(disk) || disk->IsGone()) {
      kept = DaMakeError(CORVANE_HERE, Msg::Id::DaInternalError);
    }
  }
  if (!internal && Planning(ctx)) {
    DaQueueOperation(kClearDisk, std::move(before), Snapshot(disk->GetFirstHolder(kRecordCurrent)), last, passes);
  }
  if (kept.HasError()) {
    // The disk holds neither its old layout nor the new one: the caller must
    // hear it.
    DaReportError(disk->GetDiskNumber(), 0, kClearDisk, kept);
    ctx.lastError = kept;
  }
}

// ---- MBR copy ----

std::uint32_t MbrSignatureFlags(DaContext& ctx, std::uint32_t mode, bool same) {
  switch (mode) {
    case kCopyMbrOwnSignature:
      return 0;
    case kCopyMbrSourceSignature:
      return kMbrCodeTemplateSig;
    case kCopyMbrNewSignature:
      return kMbrCodeNewSig;
    default:
      if (same) return 0;
      return ctx.bootRestore ? kMbrCodeNewSig : kMbrCodeTemplateSig;
  }
}

// How many sectors from sector 0 on the MBR copy may touch.
std::uint64_t MbrCopyLimit(stddisk* source, stddisk* destination) {
  const std::uint32_t sectorSize = destination->GetSectorSize();
  std::uint64_t limit = std::min(source->GetGeometry()->sectorsPerTrack, destination->GetGeometry()->sectorsPerTrack);
  limit = std::max<std::uint64_t>(limit, kMbrCopyBytes / sectorSize);
  const std::uint32_t scheme = destination->GetSchemeCode();
  if (scheme != kDaSchemeMbr) {
    if (scheme == kDaSchemeDynamic && destination->GetSecondarySchemeCode() == 0) {
      return std::min(limit, kDynamicCopyLimit);
    }
    return 1;
  }
  // Nothing that lies behind sector 0 and belongs to a partition or another
  // table is overwritten (a GPT header starts at sector 1).
  for (holder* h = destination->CurrentHolders().first; h; h = h->Next()) {
    if (h->IsFreeSpace() || dynamic_cast<MbrTableHolder*>(h)) continue;
    limit = std::min(limit, h->FirstSector());
  }
  return std::max<std::uint64_t>(limit, 1);
}

void CopyMbrImpl(DaContext& ctx, std::uint32_t sourceNumber, std::uint32_t mode) {
  stddisk* destination = DaCurrentDisk(ctx);
  if (!destination || !destination->GetTableHolder(kRecordCurrent)) DaFail(Msg::Id::DaNoCurrentDisk);
  RequireWritable(destination);
  stddisk* source = FindDiskByNumber(sourceNumber);
  if (!source || source->GetSectorSize() != destination->GetSectorSize()) DaFail(Msg::Id::DaNoDisk);
  holder* sourceTable = source->GetFirstHolder(kRecordCurrent);
  if (!dynamic_cast<MbrTableHolder*>(sourceTable)) DaFail(Msg::Id::DaNoDisk);
  if (holder* table = destination->GetTableHolder(kRecordCurrent); table && !ctx.tmp) {
    if (!table->LockVolume(kLockForChange, true)) DaFail(Msg::Id::DaNoLock);
  }
  if (holder* param = DaParameterHolder(ctx); param && (param->Disk() == destination || param->Disk() == source)) {
    DaFlush(ctx);
  }
  if (Immediate(ctx)) {
    const bool same = source->GetNtSignature() == destination->GetNtSignature();
    DaNotifyEdit(kCopyMbr, 0);
    const std::uint32_t sectorSize = destination->GetSectorSize();
    Fdisk::AlignedBuffer sector(sectorSize, sectorSize);
    // A failed read or write leaves the command failed with the disk
    // model's error: the caller must not believe the boot code was copied.
    if (Common::Error error = source->IoOp(Fdisk::kIoRead, 0, sector.Data(), 1); error.HasError()) throw error;
    const std::uint32_t flags = kMbrCodeTail | MbrSignatureFlags(ctx, mode, same);
    if (Common::Error error = WriteMbrCodeChecked(sector.Data(), destination, flags, 0); error.HasError()) throw error;
    RescanChangedDisks(destination->GetComputer(), false);
    if (mode != kCopyMbrOwnSignature) {
      if (Common::Error error = RefreshStatusInfo(destination, true); error.HasError()) throw error;
    }
    const std::uint64_t limit = MbrCopyLimit(source, destination);
    if (limit > 1) {
      if (Common::Error error = CopySectors(ctx, source, destination, 1, limit - 1); error.HasError()) throw error;
    }
    RecordAncestor(destination, source);
  }
  if (Planning(ctx)) {
    DaQueueOperation(kCopyMbr, Snapshot(sourceTable), Snapshot(destination->GetTableHolder(kRecordCurrent)), 0, 0);
  }
}

// Reports a failure of the command to the error hook (once) and keeps it.
void ReportLastError(DaContext& ctx, std::uint32_t disk, std::uint32_t holderId, std::uint32_t operation) {
  const Common::Error error = ctx.lastError;
  if (error.HasError()) DaReportError(disk, holderId, operation, error);
}

// ---- Disk copy ----

bool IsPartitionWise(stddisk* disk) { return DaSchemeHasPartitions(disk->GetSchemeCode()); }

// The archive writes a disk it stored whole (one archive partition over the
// disk) onto the destination.
void RestoreArchiveDisk(DaContext& ctx, archive_computer& archive, stddisk* source, stddisk* destination) {
  const HolderList& list = source->CurrentHolders();
  auto* stored = dynamic_cast<archive_partition_holder*>(list.first);
  if (!stored || list.first != list.last || !archive.Reader()) DaFail(Msg::Id::DaRecoverError);
  resizer::PartitionParameters whole;
  whole.disk = destination;
  whole.sectorSize = destination->GetSectorSize();
  whole.startSector = 0;
  whole.partitionSectors = destination->SectorCount();
  whole.cancelFlag = &ctx.cancel;
  resizer::TargetParameters target;
  target.progressReceiver = DaGetProgressCallback();
  target.progressCounter = &ctx.restoreProgress;
  std::unique_ptr<Fdisk::SnapshotVolume> changes;
  if (ctx.restoreMode == 1) {
    Common::Trace::Log(2, 54, 0, u"context::CopyDisk(): Runnning incremental restore");
    // A destination whose changes are tracked (a disk of an emulated
    // computer) hands out its whole-disk snapshot as the change file.
    if (destination->CanSnapshot()) changes.reset(destination->CreateSnapshotVolume());
  }
  Common::Error error = archive.Reader()->RestoreItem(stored->ItemIndex(), whole, target, ctx.restoreMode, changes.get());
  if (error.HasError()) DaFail(Msg::Id::DaRecoverError, error);
}

void WholeDiskCopy(DaContext& ctx, stddisk* source, stddisk* destination) {
  // Every sector lands at the same number: the destination must have room.
  if (source->SectorCount() > destination->SectorCount()) DaFail(Msg::Id::DaNoDisk);
  LockFirstHolderVolume(ctx, destination);
  if (Planning(ctx)) {
    DaQueueOperation(kCopyDisk, Snapshot(source->GetFirstHolder(kRecordCurrent)),
                     Snapshot(destination->GetFirstHolder(kRecordCurrent)), source->SectorCount(), 0);
  }
  if (!Immediate(ctx)) return;
  DaNotifyEdit(kCopyDisk, 0);
  if (archive_computer* archive = AsArchiveComputer(source->GetComputer())) {
    RestoreArchiveDisk(ctx, *archive, source, destination);
  } else if (Common::Error error = CopySectors(ctx, source, destination, 0, source->SectorCount()); error.HasError()) {
    throw error;
  }
  // The model reads the copied disk afresh.
  destination->RescanHolders();
  RescanChangedDisks(destination->GetComputer(), false);
}

std::uint32_t GptSignatureMode(std::uint32_t mode) {
  switch (mode) {
    case kCopyDiskDangerous:
      return kGptSignaturesSource;
    case kCopyDiskLite:
      return kGptSignaturesOwn;
    case kCopyDiskNewSign:
      return kGptSignaturesNew;
    default:
      return kGptSignaturesKeep;
  }
}

// Lock filter of the disk copy: every holder but those whose ids the set holds.
bool SkipHolderSetFilter(holder* h, void* data) {
  return static_cast<const std::set<std::uint32_t>*>(data)->count(h->GetId()) == 0;
}

// The source partition that a destination partition takes its data from:
// the one at the same start that fits into it.
holder* SourcePartitionAt(stddisk* source, holder* target) {
  // A disk that carries only some of its recorded partitions gives those.
  if (archive_disk* stored = AsArchiveDisk(source); stored && stored->CarriesOutsideAreas()) {
    return stored->CarriedPartitionAt(target->FirstSector(), target->SectorCount());
  }
  for (holder* h = source->CurrentHolders().first; h; h = h->Next()) {
    if (h->OccupiesSpace() && h->FirstSector() == target->FirstSector() && h->SectorCount() <= target->SectorCount()) {
      return h;
    }
  }
  return nullptr;
}

std::vector<holder*> Partitions(stddisk* disk) {
  std::vector<holder*> out;
  for (holder* h = disk->CurrentHolders().first; h; h = h->Next()) {
    if (h->OccupiesSpace()) out.push_back(h);
  }
  return out;
}

// The letters the copied partitions may take: those the destination's
// computer has free, and those of the destination's own partitions, which
// the copy replaces.
std::uint32_t CopyFreeLetters(stddisk* destination) {
  std::uint32_t free = 0;
  da_computer* computer = destination->GetComputer();
  if (!computer || computer->SbGetFreeLetters(free).HasError()) free = 0;
  for (holder* h : Partitions(destination)) {
    const std::uint8_t l = h->GetLetter();
    if (l >= 'A' && l <= 'Z') free |= DaFreeLetterBit(l);
  }
  return free;
}

// A copied partition's letter: `wanted` when it is free, else the first
// free one from C; none when none is wanted or none is free. The letter
// chosen is no longer free for the partitions after it.
std::uint8_t ChooseCopyLetter(std::uint8_t wanted, std::uint32_t& free) {
  if (wanted < 'A' || wanted > 'Z') return 0;
  std::uint8_t letter = (free & DaFreeLetterBit(wanted)) != 0 ? wanted : 0;
  for (std::uint8_t l = 'C'; l <= 'Z' && letter == 0; ++l) {
    if (free & DaFreeLetterBit(l)) letter = l;
  }
  if (letter != 0) free &= ~DaFreeLetterBit(letter);
  return letter;
}

// Gives a copied partition its letter: the source partition's, or "C" for a
// partition without a source unless the system would give it none by itself.
// The explicit flag records a choice the system would not make on its own:
// no letter for a partition it mounts, a letter for one it does not.
// A kept partition keeps its own letter unless the system would give it none.
void GiveCopyLetter(holder* target, holder* from, const std::uint8_t* keptLetter, virt_fs& data,
                    std::uint32_t& free) {
  const bool noAutoLetter = !DaTypeGetsAutoLetter(target);
  std::uint8_t wanted = noAutoLetter ? 0 : 'C';
  if (from) {
    wanted = from->GetLetter();
  } else if (keptLetter) {
    wanted = noAutoLetter ? 0 : *keptLetter;
  }
  const std::uint8_t letter = ChooseCopyLetter(wanted, free);
  data.letter = letter;
  data.explicitLetter = noAutoLetter ? (letter != 0) : (letter == 0);
  target->SetLetter(letter != 0 ? letter : kNoLetter);
}

// A disk of an archive that stored its partitions without the disk's own
// sectors (no table, no boot code, no gaps): the copy lays the partitions
// out afresh and restores each through the archive.
bool HoldsStoredPartitionsOnly(stddisk* disk) {
  archive_disk* stored = AsArchiveDisk(disk);
  if (!stored || stored->Partitions().empty() || stored->LoadPlainDisk()) return false;
  for (holder* h : Partitions(disk)) {
    if (!dynamic_cast<archive_partition_holder*>(h)) return false;
  }
  return true;
}

// The table a disk of stored partitions gets: GPT when the archive said so,
// else MBR.
std::uint32_t StoredLayoutKind(stddisk* source) {
  return source->GetTableKind(kRecordCurrent) == kTableGpt ? kTableGpt : kTableMbr;
}

// An extended partition of an MBR that holds logical partitions (LBA type).
constexpr std::uint8_t kExtendedLbaType = 0x0F;
// The most sectors an EBR is put in front of its logical partition.
constexpr std::uint64_t kEbrGapSectors = 2048;

// Gives the cleared destination the stored partitions: each at its stored
// extent with its stored type (GPT: type GUID, own GUID, attribute word).
// On an MBR the logical partitions get an extended partition around them,
// each EBR in the gap in front of its partition; a layout that cannot be
// made so (no gap for an EBR, no free entry, an unusable type) is refused
// as "No disk.".
void LayOutStoredPartitions(stddisk* source, stddisk* destination) {
  PartitionTableRecord* record = destination->GetTableRecord(kRecordCurrent);
  if (!record) DaFail(Msg::Id::DaNoDisk);
  const std::vector<holder*> stored = Partitions(source);
  if (auto* gpt = dynamic_cast<GptTableHolder*>(record->schemeHolder)) {
    for (holder* p : stored) {
      HolderInfoRecord info;
      info.typeGuid = p->GetGptTypeGuid();
      if (IsZeroGuid(info.typeGuid)) info.typeGuid = MbrTypeToGptType(p->GetMbrType());
      if (IsZeroGuid(info.typeGuid)) info.typeGuid = PartitionTypeGuid(kGuidBasicData);
      info.uniqueGuid = p->GetPartitionGuid().value_or(GuidBytes{});
      info.gptAttributes = p->GetGptAttributes();
      info.mbrType = p->GetMbrType();
      if (!gpt->CreatePartition(p->FirstSector(), p->FirstSector(), p->SectorCount(), info, false)) {
        DaFail(Msg::Id::DaNoDisk);
      }
    }
    return;
  }
  holder* mbr = record->mbrHolder;
  if (!mbr) DaFail(Msg::Id::DaNoDisk);
  // Where each stored partition's gap in front of it begins: the end of the
  // partition before it, or sector 1 behind the MBR.
  std::vector<holder*> logical;
  std::vector<std::uint64_t> gaps;
  std::uint64_t previousEnd = 1;
  for (holder* p : stored) {
    if (p->FirstSector() < previousEnd) DaFail(Msg::Id::DaNoDisk);
    if (!p->IsPrimary()) {
      logical.push_back(p);
      gaps.push_back(std::min(kEbrGapSectors, p->FirstSector() - previousEnd));
    }
    previousEnd = p->FirstSector() + p->SectorCount();
  }
  for (holder* p : stored) {
    if (!p->IsPrimary()) continue;
    HolderInfoRecord info;
    info.primary = true;
    info.mbrType = p->GetMbrType();
    if (!mbr->CreatePartition(p->FirstSector(), p->FirstSector(), p->SectorCount(), info, false)) {
      DaFail(Msg::Id::DaNoDisk);
    }
  }
  if (logical.empty()) return;
  for (std::uint64_t gap : gaps) {
    if (gap == 0) DaFail(Msg::Id::DaNoDisk);
  }
  const std::uint64_t extendedFirst = logical.front()->FirstSector() - gaps.front();
  const std::uint64_t extendedEnd = logical.back()->FirstSector() + logical.back()->SectorCount();
  HolderInfoRecord extended;
  extended.primary = true;
  extended.mbrType = kExtendedLbaType;
  if (!mbr->CreatePartition(extendedFirst, extendedFirst, extendedEnd - extendedFirst, extended, false)) {
    DaFail(Msg::Id::DaNoDisk);
  }
  for (std::size_t i = 0; i < logical.size(); ++i) {
    HolderInfoRecord info;
    info.mbrType = logical[i]->GetMbrType();
    if (!mbr->CreatePartition(logical[i]->FirstSector(), gaps[i], logical[i]->SectorCount(), info, false)) {
      DaFail(Msg::Id::DaNoDisk);
    }
  }
}

// A destination partition that the copy keeps as it is: it lies exactly
// where the source's recorded table has a partition that the archive did not
// carry. It keeps its data, id, façade data, volume and letter.
struct KeptPartition {
  std::uint32_t id = 0;
  std::uint64_t first = 0;
  std::uint64_t count = 0;
  std::shared_ptr<virt_fs> data;
  vol_handler* volume = nullptr;  // one extra use while kept
  std::uint8_t letter = 0;
};

// The kept partitions of one copy; the volumes lose their extra use when the
// copy ends.
class KeptPartitions {
 public:
  KeptPartitions() = default;
  KeptPartitions(const KeptPartitions&) = delete;
  KeptPartitions& operator=(const KeptPartitions&) = delete;
  ~KeptPartitions() {
    for (KeptPartition& k : kept_) {
      if (k.volume) k.volume->ReleaseRef();
    }
  }

  // Every destination partition at the exact place of a recorded partition
  // of `source` that the archive does not carry.
  void Collect(stddisk* source, stddisk* destination) {
    archive_disk* stored = AsArchiveDisk(source);
    if (!stored || !stored->CarriesOutsideAreas()) return;
    for (holder* recorded : Partitions(source)) {
      if (stored->CarriedPartitionAt(recorded->FirstSector(), ~std::uint64_t{0})) continue;
      for (holder* h : Partitions(destination)) {
        if (h->FirstSector() != recorded->FirstSector() || h->SectorCount() != recorded->SectorCount()) continue;
        KeptPartition k;
        k.id = h->GetId();
        k.first = h->FirstSector();
        k.count = h->SectorCount();
        k.data = GetHolderUserData(h);
        if (k.data) {
          k.data->params.startSector = k.first;
          k.data->params.partitionSectors = k.count;
        }
        k.volume = h->VolHandler();
        if (k.volume) k.volume->AddRef();
        const std::uint8_t letter = h->GetLetter();
        k.letter = letter >= 'A' && letter <= 'Z' ? letter : 0;
        kept_.push_back(std::move(k));
      }
    }
  }

  const KeptPartition* At(std::uint64_t first) const {
    for (const KeptPartition& k : kept_) {
      if (k.first == first) return &k;
    }
    return nullptr;
  }

 private:
  std::vector<KeptPartition> kept_;
};

// Adds what copying a partition moves to the context's copy-data total: its
// used bytes, read once and written once.
void DaAddCopyEstimate(DaContext& ctx, const resizer::PartitionParameters& fs) {
  const std::uint64_t free = std::uint64_t{fs.sectorsPerBlock} * fs.freeBlocks;
  const std::uint64_t used = fs.fsSectors > free ? fs.fsSectors - free : 0;
  ctx.copyDataTotal += 2 * used * fs.sectorSize;
}

// The figures a filtered copy of a partition will move: its file system
// once the filter has left its files out. None when the filter cannot be
// applied (the full figures stand then).
std::optional<resizer::PartitionParameters> ThinnedFigures(DaContext& ctx, const virt_fs& sourceData,
                                                           stddisk* destination) {
  std::shared_ptr<DaFsRecord> record = sourceData.description.lock();
  if (!record || record->params.error.HasError()) return std::nullopt;
  thinned_fs* thinned = GetThinnedFs(record, DaCopyFilterDescription(ctx), destination->GetDiskNumber());
  bool detected = false;
  if (!thinned || thinned->Detect(0, detected).HasError()) return std::nullopt;
  resizer::PartitionParameters figures;
  DaCopyPartitionParameters(figures, *thinned);
  return figures;
}

// Queues the planned copy of source partition `from` into `target`: a clone
// of the file system, or for an archive partition stored by its data a new
// partition whose files the commit's restore brings back (its size counts
// into the copy-data total). `figures` stands for the source's file system
// in a filtered copy.
void QueuePlannedCopy(DaContext& ctx, holder* from, holder* target, const resizer::PartitionParameters* figures) {
  auto* stored = dynamic_cast<archive_partition_holder*>(from);
  if (ctx.suppress == 2 || !stored || !DaArchivePartitionStoredByData(stored)) {
    std::unique_ptr<DaHolderSnapshot> before = Snapshot(from);
    if (figures) {
      before->params.fsSectors = figures->fsSectors;
      before->params.sectorsPerBlock = figures->sectorsPerBlock;
      before->params.freeBlocks = figures->freeBlocks;
    }
    if (stored || before->params.error.HasError()) before->params.kind = resizer::kFSNone;
    const std::uint64_t byte2 = stored && DaArchivePartitionByte2Set(stored) ? 1 : 0;
    DaQueueOperation(kClone, std::move(before), Snapshot(target), byte2, 0);
    return;
  }
  if (std::shared_ptr<virt_fs> data = GetHolderUserData(from)) DaAddCopyEstimate(ctx, data->params);
  DaQueueOperation(kCreate, nullptr, Snapshot(target), 1, 0);
}

// Writes the areas of an archive disk outside its partitions onto the
// destination through the archive, then clears the destination's copy marker.
void RestoreOutsideAreas(DaContext& ctx, archive_disk* source, stddisk* destination) {
  archive_computer* archive = AsArchiveComputer(source->GetComputer());
  if (!archive || !archive->Reader()) DaFail(Msg::Id::DaRecoverError);
  resizer::TargetParameters target;
  target.progressReceiver = DaGetProgressCallback();
  target.progressCounter = &ctx.restoreProgress;
  Common::Error error =
      archive->Reader()->RestoreOutsidePartitions(source->Item(), destination, ctx.restoreMode, target, &ctx.cancel);
  if (error.IsOk()) error = ClearPartitionMarkerSector(destination);
  if (error.HasError()) DaFail(Msg::Id::DaRecoverError, error);
}

// Points the copy's source at the partition's snapshot. When the snapshots
// cannot be taken the volume is locked instead: an in-use volume read while
// it changes would give a damaged copy.
void ReadThroughSnapshot(DaContext& ctx, holder* sourcePartition, resizer::PartitionParameters& from) {
  DaSnapshotSet& set = DaSnapshots();
  Common::Error taken = set.TakeAll(ctx.snapCopyFlags);
  Fdisk::SimpleDisk* snapshot = set.DiskOf(sourcePartition->GetId());
  if (taken.IsOk() && snapshot) {
    from.disk = snapshot;
    from.startSector = 0;
    return;
  }
  if (!sourcePartition->LockVolume(kLockForChange, false)) {
    set.Release(sourcePartition->GetId());
    DaFail(Msg::Id::DaFormatResizeError,
           taken.HasError() ? std::move(taken) : DaMakeError(CORVANE_HERE, Msg::Id::DaNoLock));
  }
}

// A new description of a destination partition: `from`'s parameters (none
// for a fresh one) placed at the partition, with the cancel flag; and what the
// copy into it wants: its physical alignment and the progress hook.
std::shared_ptr<DaFsRecord> PlacedRecord(DaContext& ctx, stddisk* destination, holder* target, const DaFsRecord* from,
                                         resizer::TargetParameters& wanted) {
  auto record = std::make_shared<DaFsRecord>();
  if (from) record->params = from->params;
  record->params.disk = destination;
  record->params.sectorSize = destination->GetSectorSize();
  record->params.startSector = target->FirstSector();
  record->params.partitionSectors = target->SectorCount();
  record->params.cancelFlag = &ctx.cancel;
  record->diskNumber = destination->GetDiskNumber();
  wanted.alignmentSectors = DaPhysicalAlignment(target);
  wanted.progressReceiver = DaGetProgressCallback();
  return record;
}

// Copies a source partition's file system through the context's copy
// filter. The files the filter leaves out are worked out again while the
// volume is locked, so that the copy follows the volume as it is read.
Common::Error FilteredPartitionCopy(DaContext& ctx, stddisk* destination, holder* sourcePartition, virt_fs& sourceData,
                                    resizer::PartitionParameters& to, resizer::PartitionParameters& from,
                                    const resizer::TargetParameters& wanted) {
  thinned_fs* thinned =
      GetThinnedFs(sourceData.description.lock(), DaCopyFilterDescription(ctx), destination->GetDiskNumber());
  if (!thinned) return DaMakeError(CORVANE_HERE, Msg::Id::DaInternalError);
  // The walk reads the live volume: the copy must read the same one, not a
  // snapshot taken at another moment.
  if (sourcePartition && !ctx.tmp && !sourcePartition->LockVolume(kLockForChange, false)) {
    return DaMakeError(CORVANE_HERE, Msg::Id::DaNoLock);
  }
  bool detected = false;
  if (Common::Error error = thinned->Detect(kThinnedAnySourceState | kThinnedForget, detected); error.HasError()) {
    return error;
  }
  return thinned->FilteredCopy(to, from, wanted);
}

// Copies one partition's file system (immediate mode): through the resizer
// when the source has a description, else a new file system of the kind the
// type byte implies; `filtered` copies through the context's copy filter.
// Returns the new description.
std::shared_ptr<DaFsRecord> CopyPartitionData(DaContext& ctx, stddisk* destination, holder* target,
                                              holder* sourcePartition, virt_fs* sourceData, bool filtered) {
  DaFsRecord* sourceRecord = sourceData ? sourceData->Description() : nullptr;
  DaNotifyEdit(sourceRecord ? kClone : kCreate, 0);
  resizer::TargetParameters wanted;
  std::shared_ptr<DaFsRecord> record = PlacedRecord(ctx, destination, target, sourceRecord, wanted);
  std::uint64_t progressTotal = 0;
  wanted.progressCounter = &progressTotal;
  Common::Error error;
  if (sourceRecord && sourceRecord->params.error.IsOk()) {
    wanted.kind = sourceRecord->params.kind;
    resizer::PartitionParameters from = sourceRecord->params;
    from.cancelFlag = &ctx.cancel;
    if (filtered) {
      if (sourcePartition) DaSnapshots().Release(sourcePartition->GetId());
      error = FilteredPartitionCopy(ctx, destination, sourcePartition, *sourceData, record->params, from, wanted);
    } else {
      const std::uint32_t snapshotId =
          sourcePartition && DaSnapshots().Contains(sourcePartition->GetId()) ? sourcePartition->GetId() : 0;
      if (snapshotId != 0) ReadThroughSnapshot(ctx, sourcePartition, from);
      bool changed = false;
      error = resizer::ResizePartition(record->params, from, wanted, &changed);
      if (snapshotId != 0) DaSnapshots().Release(snapshotId);
    }
    if (error.HasError()) DaFail(Msg::Id::DaFormatResizeError, error);
  } else {
    wanted.kind = DaFsKindFromMbrType(target->GetMbrType());
    error = FormatDaFsRecord(record.get(), wanted);
    if (error.HasError()) throw error;
  }
  record->params.error = Common::Error();
  if (sourcePartition) {
    // The partition it came from: by its partition number, or by its id
    // when it has none.
    std::shared_ptr<virt_fs> targetData = GetHolderUserData(target);
    const std::uint32_t number = sourcePartition->GetNumber();
    if (targetData) targetData->restored = number != 0 ? number : sourcePartition->GetId();
  }
  DaRegisterFsRecord(record);
  record->owner = DaHolderRef::Of(target);
  return record;
}

// Restores a stored partition from the archive onto a destination partition
// (immediate mode) and reads the file system that landed there. Returns the
// new description.
std::shared_ptr<DaFsRecord> RestorePartitionData(DaContext& ctx, stddisk* destination, holder* target,
                                                 archive_partition_holder* stored) {
  archive_computer* archive = AsArchiveComputer(stored->Disk() ? stored->Disk()->GetComputer() : nullptr);
  if (!archive || !archive->Reader()) DaFail(Msg::Id::DaNoDisk);
  DaNotifyEdit(kClone, 0);
  resizer::TargetParameters wanted;
  std::shared_ptr<DaFsRecord> record = PlacedRecord(ctx, destination, target, nullptr, wanted);
  wanted.progressCounter = &ctx.restoreProgress;
  std::unique_ptr<Fdisk::SnapshotVolume> changes;
  if (ctx.restoreMode == 1) {
    Common::Trace::Log(2, 54, 0, u"context::CopyDisk(): Runnning incremental restore (2)");
    // A destination whose changes are tracked tells the archive what changed
    // in this partition since the restored state.
    if (auto* tracked = dynamic_cast<emulated_disk*>(destination)) {
      changes = tracked->CreateSnapshotOf(target->FirstSector(), target->SectorCount());
    }
  }
  Common::Error error =
      archive->Reader()->RestoreItem(stored->ItemIndex(), record->params, wanted, ctx.restoreMode, changes.get());
  if (error.HasError()) DaFail(Msg::Id::DaFormatResizeError, error);
  // The description tells what the archive wrote; a file system this engine
  // does not know stays an analysis error of the partition, not of the copy.
  record->owner = DaHolderRef::Of(target);
  DetectDaFsRecord(record.get(), false);
  if (std::shared_ptr<virt_fs> targetData = GetHolderUserData(target)) targetData->restored = stored->GetId();
  // The archive finishes its restores once the commit is through.
  archive->QueueRestoredPartition(stored->GetId(), target->GetId());
  DaRegisterFsRecord(record);
  return record;
}

// Gives a destination partition back what it had before the copy: its
// façade data, letter and volume. Nothing is written to it.
void KeepPartition(holder* target, const KeptPartition& k, std::uint32_t& freeLetters) {
  std::shared_ptr<virt_fs> data = k.data ? k.data : std::make_shared<virt_fs>();
  data->params.disk = target->Disk();
  data->params.startSector = target->FirstSector();
  data->params.partitionSectors = target->SectorCount();
  GiveCopyLetter(target, nullptr, &k.letter, *data, freeLetters);
  SetHolderUserData(target, data);
  if (k.volume) {
    k.volume->AddRef();
    target->SetVolHandler(k.volume);
  }
}

// Refuses a copy whose source layout does not fit the destination, before
// anything of the destination is cleared.
void CheckLayoutFits(stddisk* source, stddisk* destination) {
  for (holder* h : Partitions(source)) {
    if (h->FirstSector() + h->SectorCount() > destination->SectorCount()) DaFail(Msg::Id::DaNoDisk);
  }
}

// The destination's GPT signatures as they are before the copy, for the modes
// that keep them; null when there are none to keep.
std::unique_ptr<GptDiskSignaturesState> SaveDestinationGptSignatures(DaContext& ctx, stddisk* destination,
                                                                     std::uint32_t mode) {
  if (ctx.cancel || mode == kCopyDiskDangerous || mode == kCopyDiskNewSign) return nullptr;
  holder* first = destination->GetFirstHolder(kRecordCurrent);
  if (!first) return nullptr;
  auto state = std::make_unique<GptDiskSignaturesState>();
  if (!first->SaveSignatures(*state)) return nullptr;
  return state;
}

// Volumes of the source that can be snapshotted are read through their
// snapshots and stay usable; the others are locked for the copy.
void HoldSourceVolumes(DaContext& ctx, stddisk* source) {
  if (ctx.tmp) return;
  std::set<std::uint32_t> snapshotted;
  for (holder* h : Partitions(source)) {
    if (DaSnapshots().Register(h)) snapshotted.insert(h->GetId());
  }
  const bool stop = false;
  // A lock that cannot be taken is found by the commit's own checks.
  (void)LockVolumesOfDisk(source, kLockForChange, &stop, false, SkipHolderSetFilter, &snapshotted);
}

// Reads the source's file systems as they are now (an archive's partitions
// are as the archive stored them).
void RefreshSourceFileSystems(stddisk* source, const archive_disk* carrier) {
  for (holder* h : Partitions(source)) {
    // The recorded table of a disk that carries only some partitions has no
    // data behind it to read.
    if (carrier || dynamic_cast<archive_partition_holder*>(h)) continue;
    if (std::shared_ptr<virt_fs> data = GetHolderUserData(h)) {
      Common::Error refreshed = DaPartitionDataRefreshFs(*data, nullptr);  // an error stays in the description
    }
  }
}

// Clears the destination and gives it the source's layout (or lays stored
// partitions out afresh), then rescans it. False when the clearing failed
// (the context's last error says why).
bool TakeSourceLayout(DaContext& ctx, stddisk* source, stddisk* destination, bool storedOnly) {
  const std::uint32_t sourceKind = storedOnly ? StoredLayoutKind(source) : source->GetTableKind(kRecordCurrent);
  // Stored partitions are laid out where they were: a new GPT gets no
  // reserved partition that could stand in their way.
  ClearDiskImpl(ctx, 0, true, sourceKind, storedOnly);
  if (ctx.lastError.HasError()) return false;
  if (storedOnly) {
    // No table was stored: the partitions are laid out afresh and the
    // destination keeps its own signature.
    LayOutStoredPartitions(source, destination);
  } else {
    if (!CopyHolderTree(destination->GetComputer(), destination->GetTableRecord(kRecordCurrent), source,
                        source->GetTableRecord(kRecordCurrent), destination)) {
      DaFail(Msg::Id::DaNoDisk);
    }
    // The written table carries the source's signature until the mode says
    // otherwise; the model alone is not touched outside the commit.
    if (Immediate(ctx)) destination->SetNtSignature(source->GetNtSignature());
  }
  {
    HolderWalker walker(destination, kWalkReadOnly);
    for (bool more = !walker.AtEnd(); more; more = walker.Next()) {
      if (holder* h = walker.Current(); h && h->IsTableHolder() && Immediate(ctx)) h->SetModified(true);
    }
    walker.Finish();
  }
  DaClearWriteFailures(destination);
  bool writeFailed = false;
  RescanHoldersWithFlags(destination->GetComputer(), Immediate(ctx), destination, 0, &writeFailed);
  if (Immediate(ctx) && (writeFailed || DaTableWriteFailed(destination))) DaFail(Msg::Id::DaInternalError);
  return true;
}

// What the partition-by-partition copy carries from one destination
// partition to the next.
struct PartitionCopyPass {
  stddisk* source = nullptr;
  stddisk* destination = nullptr;
  const KeptPartitions* kept = nullptr;
  std::uint32_t freeLetters = 0;
  // The copy leaves out what the context's copy filter names.
  bool filtered = false;
  // First sectors of the destination partitions made afresh: no source
  // partition, not kept.
  std::vector<std::uint64_t> madeAfresh;
};

// Gives one destination partition its data: what it kept, or a copy (or a
// restore) of the source partition at its place, or a new file system; in
// planning mode the operation is queued instead.
void CopyPartitionInto(DaContext& ctx, PartitionCopyPass& pass, holder* target, std::uint32_t& failedHolder) {
  holder* from = SourcePartitionAt(pass.source, target);
  const KeptPartition* keptHere = from ? nullptr : pass.kept->At(target->FirstSector());
  if (keptHere) {
    if (keptHere->id != 0) target->SetId(keptHere->id);
    KeepPartition(target, *keptHere, pass.freeLetters);
    return;
  }
  if (!from) pass.madeAfresh.push_back(target->FirstSector());
  auto* stored = dynamic_cast<archive_partition_holder*>(from);
  if (stored && DaArchivePartitionStoredByData(stored) && ctx.suppress != 2) ctx.restoreFiles = true;
  std::shared_ptr<virt_fs> sourceData = from ? GetHolderUserData(from) : nullptr;
  auto data = std::make_shared<virt_fs>();
  if (sourceData) DaCopyHolderData(*data, *sourceData);
  std::optional<resizer::PartitionParameters> figures;
  if (pass.filtered && sourceData && Planning(ctx)) figures = ThinnedFigures(ctx, *sourceData, pass.destination);
  if (Immediate(ctx)) {
    SetHolderUserData(target, data);
    failedHolder = from ? from->GetId() : 0;
    std::shared_ptr<DaFsRecord> record =
        stored ? RestorePartitionData(ctx, pass.destination, target, stored)
               : CopyPartitionData(ctx, pass.destination, target, from, sourceData.get(), pass.filtered);
    failedHolder = 0;
    data->description = record;
    DaHolderDataTakeDescription(*data);
  } else if (sourceData && sourceData->Description()) {
    data->description = sourceData->description;
  }
  data->params.disk = pass.destination;
  data->params.startSector = target->FirstSector();
  data->params.partitionSectors = target->SectorCount();
  if (figures) {
    // The destination will hold what the filter keeps.
    data->params.fsSectors = figures->fsSectors;
    data->params.sectorsPerBlock = figures->sectorsPerBlock;
    data->params.freeBlocks = figures->freeBlocks;
  }
  DaHolderDataTakeType(*data, target);
  GiveCopyLetter(target, from, nullptr, *data, pass.freeLetters);
  SetHolderUserData(target, data);
  if (Planning(ctx)) {
    if (from) {
      QueuePlannedCopy(ctx, from, target, figures ? &*figures : nullptr);
    } else {
      DaQueueOperation(kCreate, nullptr, Snapshot(target), 0, 0);
    }
  }
}

// Queues the copy of what lies outside the partitions (boot code, gaps),
// sized by the sectors it covers.
void QueueOutsideAreasCopy(stddisk* source, stddisk* destination, archive_disk* carrier) {
  std::uint64_t outsideSectors = 0;
  if (carrier) {
    archive_computer* archive = AsArchiveComputer(source->GetComputer());
    if (archive && archive->Reader() && archive->Reader()->GetUsedSize(carrier->Item(), outsideSectors).HasError()) {
      outsideSectors = 0;
    }
  } else {
    for (holder* h = source->CurrentHolders().first; h; h = h->Next()) {
      if (h->IsFreeSpace()) outsideSectors += h->SectorCount();
    }
  }
  DaQueueOperation(kCopyDisk, Snapshot(source->GetFirstHolder(kRecordCurrent)),
                   Snapshot(destination->GetTableHolder(kRecordCurrent)), outsideSectors, 0);
}

// Copies what lies outside the partitions (immediate mode). A disk of stored
// partitions has no sectors outside them to copy, one that carries them has
// them restored by the archive.
void CopyOutsideAreas(DaContext& ctx, stddisk* source, stddisk* destination, archive_disk* carrier, bool storedOnly) {
  if (carrier) RestoreOutsideAreas(ctx, carrier, destination);
  for (holder* h = storedOnly || carrier ? nullptr : source->CurrentHolders().first; h; h = h->Next()) {
    if (!h->IsFreeSpace() || h->SectorCount() == 0) continue;
    if (Common::Error error = CopySectors(ctx, source, destination, h->FirstSector(), h->SectorCount());
        error.HasError()) {
      throw error;
    }
  }
}

// Writes the destination's disk signature as the mode wants it (immediate
// mode): a new one, its own, or the source's.
void WriteCopiedSignature(DaContext& ctx, stddisk* source, stddisk* destination, std::uint32_t mode,
                          std::uint32_t ownSignature) {
  if (!source->GetTableHolder(kRecordCurrent)) return;
  const std::uint32_t sourceSignature = source->GetNtSignature();
  const bool differs = sourceSignature != ownSignature;
  // Two disks with one signature would confuse the restored boot; a
  // filtered copy is a disk of its own and always gets a new one.
  const bool newSignature =
      mode == kCopyDiskNewSign || (((mode == kCopyDisk && ctx.bootRestore) || mode == kCopyEx) && differs);
  bool written = true;
  if (newSignature) {
    written = WriteMbrCode(nullptr, destination, kMbrCodeNewSig, ownSignature);
  } else if (mode == kCopyDiskLite && differs) {
    written = WriteMbrCode(nullptr, destination, kMbrCodeGivenSig, ownSignature);
  } else if (Common::Error error = RefreshStatusInfo(destination, false); error.HasError()) {
    throw error;
  }
  if (!written) DaFail(Msg::Id::DaInternalError);
}

// The disk's boot record may start code inside a partition made afresh:
// that code is gone, so the record is cleared and the partition noted.
void ClearBootCodeInNewPartitions(DaContext& ctx, stddisk* destination, const std::vector<std::uint64_t>& madeAfresh) {
  for (const std::uint64_t first : madeAfresh) {
    holder* made = nullptr;
    for (holder* h : Partitions(destination)) {
      if (h->FirstSector() == first) made = h;
    }
    if (!made) continue;
    adv_boot_ext boot(1);
    boot.CaptureForHolder(made, true);
    if (boot.Record().biosDisk == 0) continue;
    ctx.advBootPartition = made->GetId();
    if (Common::Error error = boot.ClearAndWrite(false, false); error.HasError()) throw error;
  }
}

void PartitionWiseCopy(DaContext& ctx, stddisk* source, stddisk* destination, std::uint32_t mode,
                       std::uint32_t& failedHolder) {
  CheckLayoutFits(source, destination);
  std::unique_ptr<GptDiskSignaturesState> savedGpt = SaveDestinationGptSignatures(ctx, destination, mode);
  const std::uint32_t ownSignature = destination->GetNtSignature();
  HoldSourceVolumes(ctx, source);
  if (holder* param = DaParameterHolder(ctx); param && (param->Disk() == destination || param->Disk() == source)) {
    DaFlush(ctx);
  }
  const bool storedOnly = HoldsStoredPartitionsOnly(source);
  archive_disk* carrier = AsArchiveDisk(source);
  if (carrier && !carrier->CarriesOutsideAreas()) carrier = nullptr;
  RefreshSourceFileSystems(source, carrier);

  PartitionCopyPass pass;
  pass.source = source;
  pass.destination = destination;
  pass.freeLetters = CopyFreeLetters(destination);
  KeptPartitions kept;
  kept.Collect(source, destination);
  pass.kept = &kept;

  if (!TakeSourceLayout(ctx, source, destination, storedOnly)) return;
  pass.filtered = mode == kCopyEx && DaCopyFilterHasRules(ctx);
  if (!(Immediate(ctx) && ctx.cancel)) {
    for (holder* target : Partitions(destination)) {
      // A cancelled copy ends here; the destination is cleared behind it.
      if (Immediate(ctx) && ctx.cancel) break;
      CopyPartitionInto(ctx, pass, target, failedHolder);
    }
  }
  if (Immediate(ctx) && ctx.cancel) return;

  if (Planning(ctx)) QueueOutsideAreasCopy(source, destination, carrier);
  if (Immediate(ctx)) {
    DaNotifyEdit(kCopyDisk, 0);
    CopyOutsideAreas(ctx, source, destination, carrier, storedOnly);
    WriteCopiedSignature(ctx, source, destination, mode, ownSignature);
    RecordAncestor(destination, source);
    ClearBootCodeInNewPartitions(ctx, destination, pass.madeAfresh);
  }
  if (auto* gpt = dynamic_cast<GptBaseHolder*>(destination->GetFirstHolder(kRecordCurrent))) {
    if (Common::Error error = gpt->CopyDiskSignatures(GptSignatureMode(mode), Immediate(ctx), savedGpt.get());
        error.HasError()) {
      throw error;
    }
  }
}

}  // namespace

void DaClearDisk(DaContext& ctx, std::uint32_t passes, bool internal, std::uint32_t scheme) {
  ctx.lastError = Common::Error();
  // Every clear consumes the setting.
  const bool noReserved = ctx.gptNoMsr;
  ctx.gptNoMsr = false;
  DaGuarded(ctx, CORVANE_HERE, [&] { ClearDiskImpl(ctx, passes, internal, scheme, noReserved); });
}

void DaCopyMbr(DaContext& ctx, std::uint32_t source, std::uint32_t mode) {
  DaGuarded(ctx, CORVANE_HERE, [&] { CopyMbrImpl(ctx, source, mode); });
  if (Immediate(ctx) && ctx.lastError.HasError()) {
    stddisk* destination = DaCurrentDisk(ctx);
    ReportLastError(ctx, destination ? destination->GetDiskNumber() : 0, 0, kCopyMbr);
  }
}

void DaCopyGeometry(DaContext& ctx, std::uint32_t sourceNumber) {
  DaGuarded(ctx, CORVANE_HERE, [&] {
    stddisk* destination = DaCurrentDisk(ctx);
    if (!destination) DaFail(Msg::Id::DaNoCurrentDisk);
    const DaDiskState& state = DaDiskStateOf(destination->GetDiskNumber());
    const bool biosNumber = state.biosEmuActive ? state.biosEmuValid : destination->IsBiosDisk();
    if (biosNumber) DaFail(Msg::Id::DaNoCurrentDisk);
    RequireWritable(destination);
    stddisk* source = FindDiskByNumber(sourceNumber);
    if (!source || !dynamic_cast<plain_disk*>(source) || source->GetSectorSize() != destination->GetSectorSize()) {
      DaFail(Msg::Id::DaNoDisk);
    }
    const DiskGeometry* g = source->GetGeometry();
    destination->SetCHSGeometry(g->sectorsPerTrack, g->highestHead);
  });
}

void DaDeploy(DaContext& ctx, std::uint64_t parameters) {
  DaGuarded(ctx, CORVANE_HERE, [&] {
    stddisk* disk = RequireDisk(ctx);
    if (ctx.tmp) return;
    holder* table = disk->GetTableHolder(kRecordCurrent);
    if (!table) DaFail(Msg::Id::DaNoCurrentDisk);
    if (Planning(ctx)) {
      ctx.flags |= kDaFlagDeployPlanned;
      DaQueueOperation(kDeploy, Snapshot(table), Snapshot(table), 4096, parameters);
      return;
    }
    if (!Immediate(ctx)) return;
    DaNotifyEdit(kDeploy, 0);
    if (!ctx.hasDefaultGroup) {
      Common::Guid guid;
      Common::GenerateGuid(guid);
      const auto bytes = guid.ToBytes();
      std::copy(bytes.begin(), bytes.end(), ctx.defaultGroup.begin());
      ctx.hasDefaultGroup = true;
    }
    GuidBytes group;
    std::copy(ctx.defaultGroup.begin(), ctx.defaultGroup.end(), group.begin());
    if (Common::Error cause = DeployDisk(disk, parameters, group); cause.HasError()) {
      // A refused conversion left the disk as it was: it is not marked as
      // converted.
      Common::Error error(CORVANE_HERE, Msg::Id::DaCannotConvertDynamic, Msg::DaCannotConvertDynamic);
      error.AddError(cause);
      ctx.lastError = error;
      DaReportError(disk->GetDiskNumber(), 0, kDeploy, error);
      return;
    }
    da_computer* computer = disk->GetComputer();
    if (computer) computer->OnDisksChanged();
    disk->SetFlags(disk->GetFlags() | kDiskFlagLayoutChanged);
    // The conversion wrote the disk outside the model: the model reads it again.
    if (computer) (void)RefreshDisks(computer, ctx.engineFlags);
  });
}

void DaToggleBootcamp(DaContext& ctx, std::uint64_t value) {
  DaGuarded(ctx, CORVANE_HERE, [&] {
    stddisk* disk = RequireDisk(ctx);
    if (ctx.tmp) return;
    LockFirstHolderVolume(ctx, disk);
    if (Immediate(ctx)) DaNotifyEdit(kDiskBootcamp, 0);
    DaDiskStateOf(disk->GetDiskNumber()).bootcamp = value != 0 ? 1 : 0;
    if (Planning(ctx)) {
      holder* first = disk->GetFirstHolder(kRecordCurrent);
      DaQueueOperation(kDiskBootcamp, Snapshot(first), Snapshot(first), 0, 0);
    }
  });
}

std::uint64_t DaBootcampSetting(std::uint32_t diskNumber) { return DaDiskStateOf(diskNumber).bootcamp; }

void DaCheckArchive(DaContext& ctx, bool now, const std::uint8_t* pitList) {
  DaGuarded(ctx, CORVANE_HERE, [&] {
    archive_computer* archive = AsArchiveComputer(DaCurrentComputer(ctx));
    if (!archive || !archive->Reader()) DaFail(Msg::Id::DaNoCurrentMachine);
    DaArchiveReader& reader = *archive->Reader();
    if (Planning(ctx) && !now) {
      auto before = std::make_unique<DaHolderSnapshot>();
      before->computerId = archive->Id();
      DaQueueOperation(kArchiveCheck, std::move(before), nullptr, 0, 0).duration = std::max<std::uint64_t>(reader.GetSize(), 1);
    }
    if (!now) {
      if (!Immediate(ctx)) return;
      DaNotifyEdit(kArchiveCheck, 0);
    }
    namespace HR = Codec::HostRecord;
    const std::uint32_t count = pitList ? Codec::ViewOver<HR::ConstPitListHeadView>(pitList).Count() : 0;
    if (count > kDaMaxPitListEntries) {
      DaFail(Msg::Id::DaPitCheckError, Common::Error(CORVANE_HERE, Msg::Id::DaBadHostRecord, Msg::DaBadHostRecord));
    }
    if (count != 0) {
      std::vector<std::uint32_t> pits(count);
      for (std::uint32_t i = 0; i < count; ++i)
        pits[i] = Codec::ViewOver<HR::ConstPitListEntryView>(pitList + HR::PitListBytes(i)).Pit();
      Common::Error error = reader.CheckPits(pits, &ctx.cancel, DaGetProgressCallback());
      if (error.HasError()) DaFail(Msg::Id::DaPitCheckError, error);
    } else if (Common::Error error = reader.CheckWholeArchive(&ctx.cancel, DaGetProgressCallback());
               error.HasError()) {
      DaFail(Msg::Id::DaArchiveCheckError, error);
    }
  });
  ReportLastError(ctx, 0, 0, kArchiveCheck);
}

std::uint64_t DaCheckDisk(DaContext& ctx, bool honourCancel) {
  std::uint64_t result = 1;
  DaGuarded(ctx, CORVANE_HERE, [&] {
    stddisk* disk = RequireDisk(ctx);
    std::uint32_t pending = 0;
    for (holder* h : Partitions(disk)) {
      std::shared_ptr<virt_fs> data = GetHolderUserData(h);
      DaFsRecord* record = data ? data->Description() : nullptr;
      if (record && DaPartitionDataIsModified(record, 0)) ++pending;
    }
    // Listeners of the notify hook read how many file systems are analysed again.
    DaSetActiveOperationCount(pending);
    for (holder* h : Partitions(disk)) {
      if (honourCancel && ctx.cancel) {
        result = 0;
        break;
      }
      if (dynamic_cast<archive_partition_holder*>(h)) continue;  // as the archive stored it
      if (std::shared_ptr<virt_fs> data = GetHolderUserData(h)) {
        Common::Error refreshed = DaPartitionDataRefreshFs(*data, nullptr);  // an error stays in the description
      }
    }
    if (pending != 0) {
      DaNotify(0);
      DaSetActiveOperationCount(0);
    }
  });
  return result;
}

void DaCopyDisk(DaContext& ctx, std::uint32_t sourceNumber, std::uint32_t mode) {
  stddisk* source = nullptr;
  bool partitionWise = false;
  std::uint32_t failedHolder = 0;
  DaGuarded(ctx, CORVANE_HERE, [&] {
    stddisk* destination = RequireDisk(ctx);
    RequireWritable(destination);
    source = FindDiskByNumber(sourceNumber);
    if (!source || source == destination || !dynamic_cast<plain_disk*>(source) ||
        source->GetSectorSize() != destination->GetSectorSize()) {
      source = nullptr;
      DaFail(Msg::Id::DaNoDisk);
    }
    partitionWise = IsPartitionWise(source);
    // A partition-wise copy reads an archive disk through the sectors the
    // archive stored for it, or restores a disk stored as partitions only
    // partition by partition; a disk with neither is no source.
    if (archive_disk* stored = AsArchiveDisk(source);
        partitionWise && stored && !stored->LoadPlainDisk() && !HoldsStoredPartitionsOnly(source)) {
      source = nullptr;
      DaFail(Msg::Id::DaNoDisk);
    }
    if (partitionWise) {
      PartitionWiseCopy(ctx, source, destination, mode, failedHolder);
    } else {
      WholeDiskCopy(ctx, source, destination);
    }
  });
  if (!source) return;
  const Common::Error error = ctx.lastError;
  if (error.HasError() && Immediate(ctx)) DaReportError(source->GetDiskNumber(), failedHolder, kCopyDisk, error);
  if ((error.HasError() || ctx.cancel) && DaCurrentDisk(ctx)) {
    // A failed or cancelled copy leaves an empty destination, never a
    // half-copied layout that looks whole. After a whole-disk copy the
    // destination gets an empty MBR, so that no copied boot sector remains.
    const std::uint32_t kind = partitionWise ? source->GetTableKind(kRecordCurrent) : kTableMbr;
    const std::uint8_t cancel = ctx.cancel;
    ctx.cancel = 0;
    ctx.lastError = Common::Error();
    if (stddisk* destination = DaCurrentDisk(ctx); destination && Immediate(ctx)) {
      // The partitions are the copy's own: the disk gets the empty layout at
      // once, without a volume lock per partition.
      DiskClearKeeping keeping;
      Common::Error dropped = ClearDiskHolders(destination, &keeping, true);  // the new layout below counts
      Common::Error layout = ClearDiskData(kind, destination, &keeping, kClearWrite);
      if (layout.HasError()) Common::Trace::LogError(3, layout);
    } else {
      DaGuarded(ctx, CORVANE_HERE, [&] { ClearDiskImpl(ctx, 0, true, kind, false); });
    }
    ctx.cancel = cancel;
    ctx.lastError = error;
  }
}

void DaCopyEx(DaContext& ctx, std::uint32_t destinationNumber) {
  DaParamState& p = DaParams();
  // The current partition names the source disk; the value is the disk the
  // copy goes to.
  holder* current = DaCurrentHolder(ctx);
  stddisk* source = current ? current->Disk() : nullptr;
  (void)DaContextInit(ctx, kInitDiskCopy);
  // Whatever happens, no parameter data stays behind for a later flush: the
  // disk copy lays out the destination itself.
  auto dropParameters = [&] {
    p.copyFs = nullptr;
    p.pending.reset();
    p.sourcePartition = {};
    ctx.paramsEdited = false;
    DaDropParameterData(ctx);
  };
  if (ctx.lastError.HasError()) return dropParameters();
  stddisk* destination = FindDiskByNumber(destinationNumber);
  if (!source || !destination || destination == source) {
    dropParameters();
    ctx.lastError = DaMakeError(CORVANE_HERE, Msg::Id::DaNoDisk);
    return;
  }
  p.targetDisk = destinationNumber;
  DaUpdateCopyParams(ctx, destinationNumber);
  if (ctx.lastError.HasError()) return dropParameters();
  // The placement refresh of a single partition has nothing to do here: the
  // copy gives the destination the source's whole layout, and nothing is
  // placed on the source.
  dropParameters();
  DaSelectDisk(ctx, destination);
  DaCopyDisk(ctx, source->GetDiskNumber(), kCopyEx);
}
