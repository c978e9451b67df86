#include "core/da_api/params.h"

#include <algorithm>
#include <array>

#include "core/da_api/commit.h"
#include "core/da_api/context.h"
#include "core/da_api/da_api.h"
#include "core/da_api/edits.h"
#include "core/da_api/engine.h"
#include "core/da_api/errors.h"
#include "core/da_api/fs_records.h"
#include "core/da_api/holder_data.h"
#include "core/da_api/journal.h"
#include "core/da_api/kind_map.h"
#include "core/da_api/property_table.h"
#include "core/da_api/snapshot_set.h"
#include "core/da_api/thinned_fs.h"
#include "core/da_api/volume_rebind.h"
#include "core/fdisk/computer.h"
#include "core/fdisk/gpt.h"
#include "core/fdisk/holder.h"
#include "core/fdisk/layouts.h"
#include "core/fdisk/mbr.h"
#include "core/fdisk/queries.h"
#include "core/fdisk/rebuild.h"
#include "core/fdisk/stddisk.h"
#include "core/fdisk/volume.h"
#include "core/resizer/generic/operation.h"
#include "properties/property_ids.h"

namespace {

using namespace DaProp;

// A refresh that asks for one more pass does so at most this often.
constexpr int kMaxRefreshPasses = 8;
// A region walk never needs more rounds than this.
constexpr int kMaxPlacementRounds = 64;
// Alignment rule kinds of the refresh.
constexpr int kRuleStartDown = 0;
constexpr int kRuleStartDownOther = 1;
constexpr int kRuleStartUp = 2;
constexpr int kRuleStartUpOther = 3;
constexpr int kRuleEndDown = 4;
constexpr int kRuleRegionBefore = 7;
constexpr int kRuleRegionAfter = 8;
constexpr int kRuleEndUp = 9;
// A planned length this much longer than the file system can hold is refused.
constexpr std::uint64_t kFsSizeSlack = 16065;
// Block size (sectors) that 134 marks.
constexpr std::uint32_t kBlockOf128 = 128;
// Store-resizes mode records the numbers 123 to 169.
constexpr std::uint32_t kFirstStored = 123, kLastStored = 169;
constexpr std::uint32_t kCheckSectionOn = 1, kCheckSectionOff = 0, kCheckSectionSkip = 2;
// Planning replays whose flush writes its check section.
constexpr std::uint32_t kReplayWithChecks = 2;

Common::Error Wrapped(const Common::ErrorLocation& where, Common::MessageId id, const Common::Error& cause) {
  Common::Error error = DaMakeError(where, id);
  if (cause.HasError()) error.AddError(cause);
  return error;
}

void Fail(DaContext& ctx, const Common::ErrorLocation& where, Common::MessageId id, const Common::Error& cause = {}) {
  DaSetLastError(ctx, Wrapped(where, id, cause));
}

// A table write of `disk` that failed, with its reason.
void FailTableWrite(DaContext& ctx, stddisk* disk) {
  const DaTableWriteFailure failure = DaTableWriteFailureOf(disk);
  Fail(ctx, CORVANE_HERE, failure.id, failure.cause);
}

stddisk* TargetDisk() { return FindDiskByNumber(DaParams().targetDisk); }

// The sectors that CHS addresses reach on the disk: a partition that ends
// beyond them needs a type with LBA addressing.
std::uint64_t ChsAddressableSectors(const stddisk& disk) {
  const DiskGeometry& g = *disk.GetGeometry();
  return (disk.GetChsCylinderLimit() + 1) * (g.highestHead + 1u) * g.sectorsPerTrack;
}

// The alignment in effect is used only when the placement changed since the
// last one that was applied, or the refresh runs again.
bool AlignmentApplies(bool againOnEntry, stddisk* disk) {
  const DaParamState& p = DaParams();
  if (againOnEntry || !p.placementApplied) return true;
  if (!disk || disk->GetDiskNumber() != p.lastDisk) return true;
  if (p.beginSet != p.lastBeginSet || p.sizeSet != p.lastSizeSet) return true;
  if ((p.beginSet && p.plannedBegin != p.lastBegin) || (p.sizeSet && p.plannedSize != p.lastSize)) return true;
  if (p.primary != p.lastOffsetZero) return true;
  return p.alignRequest != 0 || p.alignModeRequest != kAlignRequestDetected;
}

class Aligner {
 public:
  Aligner(stddisk* disk, bool applies) : disk_(disk), applies_(applies) {}
  bool Applies() const { return applies_; }
  // Moves the position by the rule; a rule that cannot be met leaves it.
  void Apply(int kind, std::uint64_t& position) const {
    if (!applies_ || !disk_) return;
    std::uint64_t moved = position;
    if (ApplyAlignmentRule(kind, moved, *disk_, DaParams().alignment)) position = moved;
  }
  // The length whose end (start + length - 1) the rule moves.
  void ApplyEnd(int kind, std::uint64_t start, std::uint64_t& length) const {
    if (length == 0) return;
    std::uint64_t end = start + length - 1;
    Apply(kind, end);
    if (end >= start) length = end - start + 1;
  }

 private:
  stddisk* disk_;
  bool applies_;
};

// ---- Regions ----

struct Region {
  std::uint64_t first = 0;
  std::uint64_t count = 0;
  bool found = false;
};

// How far a logical partition lies behind its EBR; 0 for any other partition.
std::uint64_t EbrGapOf(holder* h) {
  auto* mbr = dynamic_cast<MbrBaseHolder*>(h);
  if (!mbr || !mbr->ParentTable() || !mbr->ParentTable()->IsEbr()) return 0;
  return h->FirstSector() - mbr->ParentTable()->FirstSector();
}

// A logical partition that is the extended partition's only one: its EBR is
// the first of the chain and links to no other. The extended partition then
// goes wherever the partition goes (the disk model moves the first EBR with
// it), so the partition is not held inside the extended partition's extent.
bool IsOnlyLogical(holder* h) {
  auto* mbr = dynamic_cast<MbrBaseHolder*>(h);
  MbrTableHolder* ebr = mbr ? mbr->ParentTable() : nullptr;
  if (!ebr || !ebr->IsEbr() || ebr->ParentTable()->IsEbr()) return false;
  const auto& entries = ebr->Entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].IsEmpty() || entries[i].owned == h) continue;
    return false;
  }
  return true;
}

// The extended partition (first sector, count) that holds a logical partition.
bool ExtendedContainer(stddisk* disk, holder* h, std::uint64_t& first, std::uint64_t& count) {
  auto* mbr = dynamic_cast<MbrBaseHolder*>(h);
  if (!mbr || !mbr->ParentTable() || !mbr->ParentTable()->IsEbr()) return false;
  PartitionTableRecord* record = disk->GetTableRecord(kRecordCurrent);
  auto* top = record ? dynamic_cast<MbrTableHolder*>(record->mbrHolder) : nullptr;
  if (!top) return false;
  for (const MbrEntryRecord& e : top->Entries()) {
    if (!IsExtendedPartitionType(e.Type())) continue;
    first = e.Lba();
    count = e.Count();
    return h->FirstSector() >= first && h->FirstSector() - first < count;
  }
  return false;
}

bool IsAncestor(holder* maybe, holder* h) {
  for (holder* p = h ? h->Parent() : nullptr; p; p = p->Parent()) {
    if (p == maybe) return true;
  }
  return false;
}

// The area a partition of an MBR or GPT table may take when it is placed
// again: its own extent merged with the free sectors on both sides, up to the
// next partition or table area (and within its extended partition).
Region RegionAround(stddisk* disk, holder* self) {
  Region r;
  std::uint64_t lo = 0;
  std::uint64_t hi = disk->GetSize();
  if (disk->GetTableKind(kRecordCurrent) == kTableMbr) hi = std::min<std::uint64_t>(hi, 0xFFFFFFFFull);
  std::uint64_t extFirst = 0, extCount = 0;
  if (!IsOnlyLogical(self) && ExtendedContainer(disk, self, extFirst, extCount)) {
    lo = std::max(lo, extFirst);
    hi = std::min(hi, extFirst + extCount - 1);
  }
  const std::uint64_t selfFirst = self->FirstSector();
  const std::uint64_t selfLast = self->LastSector();
  for (holder* h = disk->CurrentHolders().first; h; h = h->Next()) {
    if (h == self || h->IsFreeSpace() || h->SectorCount() == 0 || IsAncestor(h, self)) continue;
    if (h->LastSector() < selfFirst) lo = std::max(lo, h->LastSector() + 1);
    if (h->FirstSector() > selfLast) hi = std::min(hi, h->FirstSector() - 1);
  }
  if (lo > selfFirst || hi < selfLast || hi < lo) return r;
  r.first = lo;
  r.count = hi - lo + 1;
  r.found = true;
  return r;
}

// The longest free-space holder (of equal ones the one nearer the disk's
// end), or the one that holds the requested placement.
Region LongestFreeRegion(stddisk* disk) {
  const DaParamState& p = DaParams();
  Region r;
  for (holder* h = disk->CurrentHolders().last; h; h = h->Prev()) {
    if (!h->IsFreeSpace() || h->SectorCount() == 0) continue;
    if (p.beginSet) {
      const std::uint64_t wanted = p.sizeSet && p.plannedSize ? p.plannedSize : 1;
      if (p.plannedBegin < h->FirstSector() || wanted - 1 > h->LastSector() - p.plannedBegin) continue;
    } else if (r.found && h->SectorCount() <= r.count) {
      continue;
    }
    r = {h->FirstSector(), h->SectorCount(), true};
    if (p.beginSet) break;
  }
  return r;
}

// ---- The resizer's figures for the planned placement ----

// Fills the computed block for `start` and `length`; a failure leaves the
// planned length (1 while limits are computed) as the file-system size.
Common::Error GetResizeParams(DaContext& ctx, stddisk* disk, std::uint64_t start, std::uint64_t length) {
  DaParamState& p = DaParams();
  if (!ctx.data) return DaMakeError(CORVANE_HERE, Msg::Id::DaNoVirtualFs);
  resizer::PartitionParameters dest;
  dest.disk = disk;
  dest.sectorSize = disk ? disk->GetSectorSize() : 0;
  dest.startSector = start;
  dest.partitionSectors = length;
  dest.fsSectors = length;
  dest.declaredSectors = length;
  dest.sectorsPerBlock = 1;
  resizer::TargetParameters target = ctx.target;
  target.minimalSize = p.limitsState ? 1 : 0;
  Common::Error error;
  DaFsRecord* record = ctx.data->Description();
  if (record && !p.noFs) {
    resizer::PartitionParameters source = record->params;
    error = resizer::CalculateCopyParameters(dest, source, target);
  } else {
    error = resizer::CalculateParameters(dest, target);
  }
  p.computed = dest;
  if (error.HasError()) {
    p.computed.fsSectors = p.limitsState ? 1 : length;
    p.computed.error = error;
    return Wrapped(CORVANE_HERE, Msg::Id::DaInvalidFormatParams, error);
  }
  return {};
}

// The smallest and largest lengths the file system may take from `start` to
// the region's end; false (and the last error) when they cannot be had.
bool GetMinMax(DaContext& ctx, stddisk* disk, const Aligner& align, std::uint64_t start, std::uint64_t regionEnd,
               std::uint64_t& minimum, std::uint64_t* maximum, std::uint64_t* rawMaximum) {
  DaParamState& p = DaParams();
  const std::uint64_t length = regionEnd > start ? regionEnd - start : 0;
  p.limitsState = true;
  Common::Error error = GetResizeParams(ctx, disk, start, length);
  p.limitsState = false;
  if (error.HasError()) {
    DaSetLastError(ctx, error);
    return false;
  }
  minimum = p.computed.fsSectors;
  align.ApplyEnd(kRuleEndUp, start, minimum);
  if (!maximum && !rawMaximum) return true;
  error = GetResizeParams(ctx, disk, start, length);
  std::uint64_t size = p.computed.fsSectors;
  std::uint64_t max = size;
  align.ApplyEnd(kRuleEndUp, start, max);
  std::uint64_t raw = size;
  const std::uint32_t block = p.computed.sectorsPerBlock ? p.computed.sectorsPerBlock : 1;
  if (ctx.target.kind == resizer::kFSFAT16 && !p.bigend && p.alignment.mode != kAlignWholeDisk && max >= size + block) {
    max = size;
    align.ApplyEnd(kRuleEndDown, start, max);
    raw = std::min(max, size);
  }
  if (maximum) *maximum = max;
  if (rawMaximum) *rawMaximum = raw;
  if (error.HasError()) {
    DaSetLastError(ctx, error);
    return false;
  }
  return true;
}

// ---- Write-back ----

void WriteBackWorkingState(DaContext& ctx, virt_fs& data) {
  const DaParamState& p = DaParams();
  data.target = ctx.target;
  data.flagByte1 = p.bigend;
  data.flagByte2 = p.retain;
  data.typeGuid = p.typeGuid;
  data.typeByte = p.typeByte;
  data.fullFirst = p.fullBegin;
  data.fullCount = p.fullSize;
  data.alignValue = p.alignRequest;
  data.alignKind = p.alignModeRequest;
}

// A disk of the dynamic-disk layer (an easy-volume disk, which has no
// table): volumes are made in its free space by the LDM driver.
bool IsDynamicLayerDisk(stddisk* disk) { return disk && disk->IsDynamic() && !disk->GetTableRecord(kRecordCurrent); }

// The table holder that creates partitions of the disk's layout: the GPT
// behind a protective MBR when there is one (the record's kind may still say
// MBR after a walk has passed the protective MBR), else the MBR. On a disk
// of the dynamic-disk layer, the free space that holds the placed extent.
holder* CreatingTable(stddisk* disk) {
  PartitionTableRecord* record = disk->GetTableRecord(kRecordCurrent);
  if (!record && IsDynamicLayerDisk(disk)) {
    const DaParamState& p = DaParams();
    for (holder* h = disk->CurrentHolders().first; h; h = h->Next())
      if (h->IsFreeSpace() && p.fullBegin >= h->FirstSector() && p.fullSize <= h->SectorCount() &&
          p.fullBegin - h->FirstSector() <= h->SectorCount() - p.fullSize)
        return h;
    return nullptr;
  }
  if (!record) return nullptr;
  if (dynamic_cast<GptTableHolder*>(record->schemeHolder)) return record->schemeHolder;
  return record->mbrHolder;
}

// Places the parameter partition at the placed extent: the disk model drops
// its holder and makes a new one with the same identity there. On failure the
// partition is made again where it was.
// Makes the holder of a new partition (or of a copy without a target) at
// the placed extent of the target disk and gives it the parameter data.
void PlaceNewPartition(DaContext& ctx, virt_fs& data) {
  DaParamState& p = DaParams();
  stddisk* disk = TargetDisk();
  holder* table = disk ? CreatingTable(disk) : nullptr;
  if (!table) {
    Fail(ctx, CORVANE_HERE, Msg::Id::DaNoDisk);
    p.filled = false;
    return;
  }
  WriteBackWorkingState(ctx, data);
  HolderInfoRecord record;
  record.primary = p.primary;
  record.mbrType = p.typeByte != 0
                       ? p.typeByte
                       : DaMbrTypeForFsKind(ctx.target.kind, true, p.fullSize, ctx.working.fatFlags);
  record.typeGuid = IsZeroGuid(p.typeGuid) ? PartitionTypeGuid(kGuidBasicData) : p.typeGuid;
  // A dynamic volume is made for real (its records stored) in immediate
  // mode; a table's partition is written below.
  const bool dynamic = IsDynamicLayerDisk(disk);
  holder* placed = table->CreatePartition(p.fullBegin, p.fullBegin, p.fullSize, record, dynamic && ctx.immediate);
  if (!placed) {
    Fail(ctx, CORVANE_HERE, dynamic ? Msg::Id::DaNoFreeSpace : Msg::Id::DaNoFreeTableSlot);
    p.filled = false;
    return;
  }
  SetHolderUserData(placed, ctx.data);
  ctx.paramPartition = DaHolderRef::Of(placed);
  if (ctx.immediate && !dynamic && !DaWriteTablesOf(placed)) {
    FailTableWrite(ctx, placed->Disk());
    p.filled = false;
  }
}

// A new volume of the dynamic-disk layer planned again at its new size:
// its space goes back to the group's free space, which takes it anew (or, when
// that fails, at its former size).
void PlanDynamicVolumeAgain(DaContext& ctx, holder* self) {
  DaParamState& p = DaParams();
  stddisk* disk = self->Disk();
  const bool wasCurrent = DaCurrentHolder(ctx) == self;
  const std::uint64_t oldCount = self->SectorCount();
  std::shared_ptr<virt_fs> data = ctx.data;
  SetHolderUserData(self, nullptr);
  HolderInfoRecord record;
  if (!self->DeletePartition(0, &record)) {
    SetHolderUserData(self, data);
    Fail(ctx, CORVANE_HERE, Msg::Id::DaInternalError);
    p.filled = false;
    return;
  }
  // The free space was made again with the volume's sectors.
  holder* free = CreatingTable(disk);
  holder* placed = free ? free->CreatePartition(p.fullBegin, p.fullBegin, p.fullSize, record, false) : nullptr;
  const bool placedOk = placed != nullptr;
  if (!placed) {
    const std::uint64_t wanted = p.fullSize;
    p.fullSize = oldCount;
    free = CreatingTable(disk);
    placed = free ? free->CreatePartition(p.fullBegin, p.fullBegin, oldCount, record, false) : nullptr;
    p.fullSize = wanted;
  }
  if (placed) {
    SetHolderUserData(placed, data);
    ctx.paramPartition = DaHolderRef::Of(placed);
    if (wasCurrent) DaSelectPartition(ctx, placed);
  }
  if (!placedOk) {
    Fail(ctx, CORVANE_HERE, placed ? Msg::Id::DaInternalError : Msg::Id::DaNoFreeSpace);
    p.filled = false;
  }
}

void RefreshPartition(DaContext& ctx) {
  DaParamState& p = DaParams();
  std::shared_ptr<virt_fs> data = ctx.data;
  holder* self = DaParameterHolder(ctx);
  if (data && !self && ctx.initKind != kInitEdit && !p.copyTarget.Resolve()) return PlaceNewPartition(ctx, *data);
  if (!data || !self || !self->Disk()) return;
  WriteBackWorkingState(ctx, *data);
  stddisk* disk = self->Disk();
  // A resize that changes the FAT's width (another cluster size for the new
  // length, or FAT16 turned into FAT32) gives the entry the new width's type.
  auto* mbr = dynamic_cast<MbrBaseHolder*>(self);
  const std::uint8_t fatType =
      mbr ? DaFatTypeAfterResize(self->GetMbrType(), data->params.kind, data->params.fatFlags, p.fullSize,
                                 p.fullBegin + p.fullSize > ChsAddressableSectors(*disk))
          : 0;
  if (self->FirstSector() == p.fullBegin && self->SectorCount() == p.fullSize) {
    if (mbr && fatType != self->GetMbrType() && self->SetType(fatType, false) && ctx.immediate &&
        !DaWriteTablesOf(self)) {
      FailTableWrite(ctx, disk);
      p.filled = false;
    }
    return;
  }

  if (IsDynamicLayerDisk(disk) && !ctx.immediate && ctx.initKind != kInitEdit) return PlanDynamicVolumeAgain(ctx, self);
  holder* table = CreatingTable(disk);
  if (!table) {
    Fail(ctx, CORVANE_HERE, Msg::Id::DaNoDisk);
    p.filled = false;
    return;
  }
  const bool wasCurrent = DaCurrentHolder(ctx) == self;
  const std::uint64_t oldFirst = self->FirstSector();
  const std::uint64_t oldCount = self->SectorCount();
  // A logical partition keeps its distance from its EBR.
  const bool logical = mbr && mbr->ParentTable() && mbr->ParentTable()->IsEbr();
  const std::uint64_t ebrGap = logical ? oldFirst - mbr->ParentTable()->FirstSector() : 0;

  // The model drops the holder and makes it again at the new place, both in
  // memory; the commit then writes the table once, so that the disk never
  // holds a table without the partition.
  SetHolderUserData(self, nullptr);
  HolderInfoRecord record;
  // The partition is made again at once: the first EBR stays (empty for a
  // moment), so that the extended partition is still there to take it.
  const bool firstLogical = logical && !mbr->ParentTable()->ParentTable()->IsEbr();
  if (!self->DeletePartition(firstLogical ? kDeleteToPlaceAgain : 0, &record)) {
    SetHolderUserData(self, data);
    Fail(ctx, CORVANE_HERE, Msg::Id::DaInternalError);
    p.filled = false;
    return;
  }
  if (mbr) record.mbrType = fatType;
  const std::uint64_t relative = logical ? std::min(ebrGap, p.fullBegin) : p.fullBegin;
  holder* placed = table->CreatePartition(p.fullBegin, relative, p.fullSize, record, false);
  bool placedOk = placed != nullptr;
  if (!placed) placed = table->CreatePartition(oldFirst, logical ? ebrGap : oldFirst, oldCount, record, false);
  if (placed) {
    SetHolderUserData(placed, data);
    ctx.paramPartition = DaHolderRef::Of(placed);
    if (wasCurrent) DaSelectPartition(ctx, placed);
  }
  if (placed && ctx.immediate && !DaWriteTablesOf(placed)) placedOk = false;
  if (!placedOk) {
    if (placed) {
      FailTableWrite(ctx, disk);
    } else {
      Fail(ctx, CORVANE_HERE, Msg::Id::DaNoFreeTableSlot);
    }
    p.filled = false;
  }
}

// ---- The refresh ----

void ClearLimits() {
  DaParamState& p = DaParams();
  p.tableVariant = false;
  p.unallocBegin = p.unallocSize = 0;
  p.unallocValid = false;
  p.maximum = p.minimum = 0;
  p.limitsValid = false;
  p.fullBegin = p.fullSize = 0;
  p.fullValid = false;
  p.filled = false;
  p.primaryLocked = true;
}

void NotePlacementApplied(stddisk* disk) {
  DaParamState& p = DaParams();
  p.placementApplied = true;
  p.lastDisk = disk->GetDiskNumber();
  p.lastBegin = p.plannedBegin;
  p.lastSize = p.plannedSize;
  p.lastBeginSet = p.beginSet;
  p.lastSizeSet = p.sizeSet;
  p.lastOffsetZero = p.plannedOffset == 0;
}

// Checks the placed length against what the computed file system can hold
// and reports what the resizer could not compute.
bool CheckComputedParameters(DaContext& ctx, const Common::Error& error, std::uint64_t length) {
  const DaParamState& p = DaParams();
  const bool noFsObject = !ctx.data || !ctx.data->Description() || p.noFs;
  if (!p.bigend && (noFsObject || DaFsKindCompatible(ctx.working.kind, p.computed.kind)) &&
      length >= p.computed.fsSectors + kFsSizeSlack) {
    Fail(ctx, CORVANE_HERE, Msg::Id::DaNoFsLimits);
    return false;
  }
  if (error.HasError()) {
    Fail(ctx, CORVANE_HERE, Msg::Id::DaInternalError, error);
    return false;
  }
  return true;
}

// The region the partition may take: a copy target's own extent, the region
// around the parameter partition, or the disk's longest free region.
Region ChooseRegion(stddisk* disk, holder* placement, holder* self) {
  if (placement) return {placement->FirstSector(), placement->SectorCount(), true};
  // A planned volume of the dynamic-disk layer may take its own sectors and
  // every free sector of its group again.
  if (self && self->Disk() == disk && IsDynamicLayerDisk(disk)) {
    std::uint64_t count = self->SectorCount();
    for (holder* h = disk->CurrentHolders().first; h; h = h->Next())
      if (h->IsFreeSpace()) count += h->SectorCount();
    return {0, count, true};
  }
  if (self && self->Disk() == disk) return RegionAround(disk, self);
  return LongestFreeRegion(disk);
}

// Where a partition placed in free space may start, and the file-system
// limits found there.
struct StartLimits {
  std::uint64_t lowest = 0;    // the lowest start
  std::uint64_t fallback = 0;  // the start taken when the wanted one is too low
  std::uint64_t passMin = 0;
  std::uint64_t maximum = 0;
  std::uint64_t rawMaximum = 0;
};

// Finds the lowest start of a partition placed in the region and the limits
// there, and records the minimum and maximum. False after failing.
bool FindStartLimits(DaContext& ctx, stddisk* disk, const Aligner& align, const Region& region,
                     std::uint64_t regionLast, holder* self, StartLimits& s) {
  DaParamState& p = DaParams();
  const std::uint64_t regionEnd = regionLast + 1;
  s.lowest = s.fallback = region.first;
  if (p.primary || !self) {
    p.plannedOffset = 0;
    align.Apply(kRuleRegionBefore, s.fallback);
    if (!GetMinMax(ctx, disk, align, s.fallback, regionEnd, s.passMin, &s.maximum, &s.rawMaximum)) {
      Fail(ctx, CORVANE_HERE, Msg::Id::DaNoFsLimits, DaGetLastError());
      return false;
    }
    s.lowest = s.fallback;
    align.Apply(kRuleRegionAfter, s.lowest);
    if (s.lowest != s.fallback) {
      std::uint64_t again = 0;
      if (GetMinMax(ctx, disk, align, s.lowest, regionEnd, again, nullptr, nullptr)) {
        s.passMin = again;
      } else {
        ctx.lastError = Common::Error();
        s.lowest = s.fallback;
      }
    }
  } else {
    // An existing logical partition: its start is its own first sector and
    // its EBR keeps the distance in front of it, so the lowest start leaves
    // room for the EBR at the region's first sector. The file system starts
    // where the partition starts.
    s.lowest = region.first + EbrGapOf(self);
    align.Apply(p.tableVariant ? kRuleStartUpOther : kRuleStartUp, s.lowest);
    s.fallback = s.lowest;
    p.plannedOffset = 0;
    if (!GetMinMax(ctx, disk, align, s.lowest, regionEnd, s.passMin, &s.maximum, &s.rawMaximum)) {
      Fail(ctx, CORVANE_HERE, Msg::Id::DaNoFsLimits, DaGetLastError());
      return false;
    }
    s.passMin += p.plannedOffset;
    s.maximum += p.plannedOffset;
    s.rawMaximum += p.plannedOffset;
  }
  p.minimum = s.passMin;
  p.maximum = s.maximum;
  return true;
}

enum class Placement { kPlaced, kAgain, kFailed };

// Places the wanted start and length in the free region: aligned, not below
// the lowest start, within what the file system can take, never past the
// region. kAgain when the next pass must apply alignment.
Placement PlaceInFreeRegion(DaContext& ctx, const Aligner& align, const StartLimits& s, std::uint64_t regionLast,
                            std::uint64_t regionFirst, std::uint64_t& start, std::uint64_t& length) {
  DaParamState& p = DaParams();
  const std::uint64_t regionEnd = regionLast + 1;
  start = p.beginSet ? p.plannedBegin : regionFirst;
  length = p.sizeSet ? p.plannedSize : p.unallocSize;
  const std::uint32_t block = ctx.working.sectorsPerBlock ? ctx.working.sectorsPerBlock : 1;
  bool atFallback = false;
  for (int round = 0; round < kMaxPlacementRounds; ++round) {
    align.Apply(p.tableVariant ? kRuleStartDownOther : kRuleStartDown, start);
    if (start < s.lowest || atFallback) {
      start = s.fallback;
      atFallback = true;
    }
    if (align.Applies()) {
      length = std::min(length, s.rawMaximum);
    } else if (length >= s.rawMaximum + block) {
      p.again = true;
      return Placement::kAgain;
    }
    length = std::max(length, atFallback ? p.minimum : s.passMin);
    if (length == 0) length = 1;
    if (start + length - 1 > regionLast && !atFallback && length <= regionEnd) {
      start = regionEnd - length;
      continue;
    }
    break;
  }
  align.ApplyEnd(kRuleEndUp, start, length);
  // Never past the region: the partition must not reach its neighbour.
  if (start > regionLast) {
    Fail(ctx, CORVANE_HERE, Msg::Id::DaNoFreeSpace);
    return Placement::kFailed;
  }
  length = std::min(length, regionLast - start + 1);
  return Placement::kPlaced;
}

// Records the placed extent, computes the file system's share of it and
// refreshes the partition with what the resizer computed.
void ApplyPlacedExtent(DaContext& ctx, stddisk* disk, std::uint64_t start, std::uint64_t length, bool existingLogical) {
  DaParamState& p = DaParams();
  p.fullBegin = start;
  p.fullSize = length;
  p.fullValid = true;
  p.limitsValid = true;
  NotePlacementApplied(disk);
  // An existing logical partition counts as placed with its EBR's distance
  // in front, so that its next refresh aligns only when the placement
  // changes, as for a primary partition.
  if (existingLogical) p.lastOffsetZero = false;
  const std::uint64_t fsStart = start + p.plannedOffset;
  const std::uint64_t fsLength = length > p.plannedOffset ? length - p.plannedOffset : 0;
  Common::Error error = GetResizeParams(ctx, disk, fsStart, fsLength);
  if (!CheckComputedParameters(ctx, error, fsLength)) return;

  p.filled = true;
  if (ctx.tmp || ctx.immediate) return;
  if (ctx.data) DaCopyPartitionParameters(ctx.data->params, p.computed);
  RefreshPartition(ctx);
}

// One pass; sets the again flag when the next pass must apply alignment.
void RefreshPass(DaContext& ctx) {
  DaParamState& p = DaParams();
  const bool againOnEntry = p.again;
  p.again = false;
  ClearLimits();
  if (ctx.lastError.HasError()) return;

  stddisk* disk = TargetDisk();
  if (!disk) return Fail(ctx, CORVANE_HERE, Msg::Id::DaNoDisk);
  if (!ctx.tmp) {
    // A lock that cannot be taken leaves planning to the checks of the commit.
    if (holder* first = disk->GetFirstHolder(kRecordCurrent)) (void)first->LockVolume(kDaLockPlanning, true);
  }
  // The volumes of the dynamic-disk layer change with its active computer.
  const bool writable = IsDynamicLayerDisk(disk) ? disk->GetComputer() && disk->GetComputer()->IsActive()
                                                 : disk->IsOnlineInActiveComputer();
  if (!writable) return Fail(ctx, CORVANE_HERE, Msg::Id::DaDiskReadOnly);

  const Aligner align(disk, AlignmentApplies(againOnEntry, disk));
  holder* placement = p.copyTarget.Resolve();
  holder* self = DaParameterHolder(ctx);

  const Region region = ChooseRegion(disk, placement, self);
  if (!region.found) return Fail(ctx, CORVANE_HERE, Msg::Id::DaNoFreeSpace);
  std::uint64_t regionLast = region.first + region.count - 1;
  if (!p.createMode) {
    std::uint64_t alignedLast = regionLast;
    align.Apply(kRuleEndDown, alignedLast);
    if (alignedLast >= region.first) regionLast = alignedLast;
  }
  p.unallocBegin = region.first;
  p.unallocSize = regionLast - region.first + 1;
  p.maximum = p.unallocSize;
  p.unallocValid = true;

  std::uint64_t start = 0;
  std::uint64_t length = 0;
  if (placement) {
    // A copy target keeps its own extent.
    start = placement->FirstSector();
    length = placement->SectorCount();
    p.maximum = p.minimum = length;
    p.plannedOffset = 0;
  } else {
    StartLimits limits;
    if (!FindStartLimits(ctx, disk, align, region, regionLast, self, limits)) return;
    if (limits.lowest > regionLast) return Fail(ctx, CORVANE_HERE, Msg::Id::DaNoFreeSpace);
    // The lowest start the partition can take.
    p.unallocBegin = limits.lowest;
    p.unallocSize = regionLast - limits.lowest + 1;
    if (PlaceInFreeRegion(ctx, align, limits, regionLast, region.first, start, length) != Placement::kPlaced) return;
  }
  ApplyPlacedExtent(ctx, disk, start, length, !placement && !p.primary && self);
}

// ---- Alignment choice ----

bool LayoutDiffers(stddisk* disk) {
  const std::uint32_t sector = disk->GetSectorSize();
  const std::uint32_t physical = disk->PhysicalSectorBytes();
  const bool large = sector != 0 && physical >= 2 * sector && physical % sector == 0;
  return large || disk->GetTableHolder(kRecordCurrent) != disk->CurrentHolders().first;
}

bool IsMisaligned(holder* h) {
  if (!h) return false;
  if (h->FirstSector() == 0) return true;
  stddisk* disk = h->Disk();
  if (!disk) return false;
  std::uint64_t last = h->LastSector();
  std::uint64_t first = h->FirstSector();
  const bool lastMb = ApplyAlignmentRuleWithMode(19, last, *disk, kAlignMegabyte);
  last = h->LastSector();
  const bool lastChs = ApplyAlignmentRuleWithMode(19, last, *disk, kAlignChs);
  if (lastMb && !lastChs) return true;
  const bool firstChs = ApplyAlignmentRuleWithMode(16, first, *disk, kAlignChs);
  first = h->FirstSector();
  const bool firstMb = ApplyAlignmentRuleWithMode(16, first, *disk, kAlignMegabyte);
  if (firstChs && !firstMb) return false;
  return true;
}

constexpr std::uint32_t kKindMegabyte = kAlignMegabyte;
std::uint32_t AsKind(std::uint32_t detected) { return detected == kAlignRequestNone ? kKindMegabyte : detected; }

// The alignment class of a partition: 3 megabyte, 1 otherwise, 80 without one.
std::uint32_t AlignmentClass(holder* h) {
  if (!h || !h->Disk()) return kAlignRequestNone;
  return DetectAlignment(h) == kAlignMegabyte ? kKindMegabyte : std::uint32_t{kAlignChs};
}

// ---- Initialisation ----

bool IsStoredNumber(std::uint32_t n) { return n >= kFirstStored && n <= kLastStored; }

}  // namespace

DaParamState& DaParams() {
  static DaParamState state;
  return state;
}

void DaResetParamState() { DaParams() = DaParamState{}; }

AlignmentSetting DaChooseAlignment(DaContext& ctx) {
  DaParamState& p = DaParams();
  if (p.alignRequest != 0) return {p.alignRequest, static_cast<std::int32_t>(p.alignModeRequest)};
  const std::uint32_t r = p.alignModeRequest;
  stddisk* target = TargetDisk();
  stddisk* reference = FindDiskByNumber(p.referenceDisk);
  std::uint32_t kind = kKindMegabyte;
  if (r < kAlignRequestNone || r > kAlignRequestDetected) {
    kind = r < 4 ? r : kKindMegabyte;
  } else if (r == kAlignRequestLikeReference) {
    const bool same =
        target && reference &&
        (target == reference || (target->PhysicalSectorBytes() == reference->PhysicalSectorBytes() &&
                                 target->GetSectorSize() == reference->GetSectorSize() &&
                                 target->PhysicalAlignmentOffset() == reference->PhysicalAlignmentOffset()));
    kind = same ? AsKind(p.detectedAlign) : kKindMegabyte;
  } else if (r == kAlignRequestDetected) {
    kind = AsKind(p.detectedAlign);
  } else if (target && target != reference && LayoutDiffers(target)) {
    kind = kKindMegabyte;
  } else {
    bool any = false, misaligned = false;
    holder* self = DaParameterHolder(ctx);
    if (target) {
      for (holder* h = target->CurrentHolders().first; h; h = h->Next()) {
        if (!h->OccupiesSpace() || h == self) continue;
        any = true;
        misaligned = misaligned || IsMisaligned(h);
      }
    }
    if (misaligned) {
      kind = kKindMegabyte;
    } else if (any) {
      kind = std::uint32_t{kAlignChs};
    } else if (target == reference) {
      switch (r) {
        case kAlignRequestNone:
          kind = AsKind(p.detectedAlign);
          break;
        case 83:
          kind = std::uint32_t{kAlignSector};
          break;
        case 84:
          kind = std::uint32_t{kAlignChs};
          break;
        case 85:
          kind = std::uint32_t{kAlignMixed};
          break;
        default:
          kind = kKindMegabyte;
          break;
      }
    }
  }
  return {0, static_cast<std::int32_t>(kind)};
}

namespace {

// Takes the selected partition for an edit or a copy: it must be a partition
// of a disk, online for an edit, with a file system the engine can use; it is
// held for planning. False after failing.
bool HoldSelectedPartition(DaContext& ctx, holder* current, std::uint32_t kind) {
  DaParamState& p = DaParams();
  if (!current || !current->OccupiesSpace() || !current->Disk()) {
    Fail(ctx, CORVANE_HERE, Msg::Id::DaNoCurrentPartition);
    return false;
  }
  if (kind == kInitEdit && !current->Disk()->IsOnlineInActiveComputer()) {
    Fail(ctx, CORVANE_HERE, Msg::Id::DaDiskReadOnly);
    return false;
  }
  std::shared_ptr<virt_fs> existing = GetHolderUserData(current);
  if (existing && existing->unusableFs) {
    Fail(ctx, CORVANE_HERE, Msg::Id::DaSplitMergeUnknown);
    return false;
  }
  const std::uint32_t lockState = current->GetVolumeLockState();
  p.inPlaceCandidate = (lockState & 4) != 0 && (lockState & 2) == 0;
  // Planning holds its partitions with a lock of its own kind; one that
  // cannot be taken is left to the checks of the commit.
  if (!ctx.tmp) (void)current->LockVolume(kDaLockPlanning, true);
  if (ctx.suppress != 0) p.pending = std::make_unique<DaHolderSnapshot>(DaHolderSnapshot::Of(current));
  p.plannedHidden = current->GetHiddenState();
  return true;
}

// Forgets the placement of the previous parameters.
void ResetPlacement(holder* current) {
  DaParamState& p = DaParams();
  p.sourcePartition = {};
  p.plannedLetter = 0;
  p.detectedAlign = AlignmentClass(current);
  p.referenceDisk = current && current->Disk() ? current->Disk()->GetDiskNumber() : 0;
  p.targetDisk = p.referenceDisk;
  p.noFs = false;
  p.createMode = false;
  p.holderReplaced = false;
  p.placementApplied = false;
  p.copyTarget = {};
  p.secondLock = {};
}

// The façade data of a partition being edited (made when it has none), with
// its file system's full metadata read for the limits.
std::shared_ptr<virt_fs> EditedPartitionData(DaContext& ctx, holder* current) {
  std::shared_ptr<virt_fs> data = GetHolderUserData(current);
  if (!data) {
    data = std::make_shared<virt_fs>();
    data->fullFirst = current->FirstSector();
    data->fullCount = current->SectorCount();
    SetHolderUserData(current, data);
  }
  ctx.paramPartition = DaHolderRef::Of(current);
  DaParams().plannedIndex = current->EntryIndex();
  if (DaFsRecord* record = data->Description()) {
    if (record->state < kFsStateFull && record->params.error.IsOk()) {
      Common::Error refreshed = RefreshDaFsRecord(record, kFsCheckFull, nullptr);
      if (refreshed.IsOk()) DaHolderDataTakeDescription(*data);
    }
  }
  ctx.paramsEdited = false;
  return data;
}

// The façade data of a new partition, or of a copy of the selected one (its
// data and letter; a copy without its file system when the source has none
// the engine recognised, which turns `kind` into a copy without one).
std::shared_ptr<virt_fs> NewPartitionData(DaContext& ctx, holder* current, std::uint32_t& kind) {
  DaParamState& p = DaParams();
  auto data = std::make_shared<virt_fs>();
  if (kind != kInitCreate) {
    std::shared_ptr<virt_fs> source = GetHolderUserData(current);
    if (source) DaCopyHolderData(*data, *source);
    p.sourcePartition = DaHolderRef::Of(current);
    const DaFsRecord* description = data->Description();
    const bool hasFs = description && description->params.error.IsOk() && description->params.kind != 0;
    if (kind == kInitCopyNoFs || !hasFs) {
      kind = kInitCopyNoFs;
      ctx.initKind = kind;
      data->description.reset();
    }
    const std::uint8_t letter = current->GetLetter();
    p.plannedLetter = letter >= 'A' && letter <= 'Z' ? letter : 0;
  }
  ctx.partition = {};
  ctx.paramPartition = {};
  ctx.paramsEdited = true;
  return data;
}

// Starts the planned values from the partition's data: its kind, size and
// placement for an edit, none for a new partition or a copy, and the
// alignment, type and flags the data carries.
void StartPlannedValues(DaContext& ctx, const virt_fs& data, holder* current, std::uint32_t kind) {
  DaParamState& p = DaParams();
  ctx.target = data.target;
  if (kind == kInitCreate) {
    ctx.target.kind = resizer::kFSFAT16;
    p.plannedSize = 0;
  } else {
    if (data.params.kind >= resizer::kFSKindCount) ctx.target.kind = resizer::kFSNone;
    p.plannedSize = kind == kInitEdit ? current->SectorCount() : data.fullCount;
    p.block128 = data.params.sectorsPerBlock == kBlockOf128 ? 1 : 0;
  }
  p.plannedBegin = kind == kInitEdit ? current->FirstSector() : 0;
  p.beginSet = kind == kInitEdit;
  p.sizeSet = kind == kInitEdit;
  p.alignRequest = data.alignValue;
  p.alignModeRequest = data.alignKind;
  p.alignment = DaChooseAlignment(ctx);
  if (kind == kInitEdit) {
    p.primary = current->IsPrimary() || !current->IsMbrScheme();
    p.plannedActive = current->IsActive();
  } else {
    p.primary = true;
    p.plannedActive = false;
  }
  p.bigend = data.flagByte1;
  p.retain = data.flagByte2;
  p.typeGuid = data.typeGuid;
  p.typeByte = data.typeByte;
  DaCopyPartitionParameters(ctx.working, data.params);
}

}  // namespace

std::uint32_t DaContextInit(DaContext& ctx, std::uint32_t kind) {
  DaParamState& p = DaParams();
  holder* current = DaCurrentHolder(ctx);
  // Parameters already initialised for the selection: an existing partition
  // being edited, or a new partition or a copy (which leave nothing
  // selected) whose edits follow their initialisation.
  if (kind == kInitEdit && ctx.data && (current == DaParameterHolder(ctx) || (!current && ctx.initKind != kInitEdit))) {
    return kInitEdit;
  }

  DaFlushParameters(ctx);
  if (ctx.lastError.HasError()) return kind;
  ctx.initKind = kind;
  ctx.target = resizer::TargetParameters{};
  p.inPlaceCandidate = false;
  if (kind != kInitCreate && !HoldSelectedPartition(ctx, current, kind)) return kind;

  ResetPlacement(current);
  std::shared_ptr<virt_fs> data =
      kind == kInitEdit ? EditedPartitionData(ctx, current) : NewPartitionData(ctx, current, kind);
  ctx.data = data;
  StartPlannedValues(ctx, *data, current, kind);
  return kind;
}

void DaRefreshParameters(DaContext& ctx) {
  DaParams().again = false;
  for (int pass = 0; pass < kMaxRefreshPasses; ++pass) {
    RefreshPass(ctx);
    if (!DaParams().again) return;
  }
}

void DaSetCopyFilter(DaContext& ctx, std::u16string_view rules) {
  std::vector<std::uint8_t>& filter = ctx.copyFilter;
  filter.clear();
  if (rules.empty()) return;
  const std::size_t total = 4 + rules.size() * 2;
  if (total > 0xFFFFFFFFu) return;
  filter.reserve(total);
  for (int i = 0; i < 4; ++i) filter.push_back(static_cast<std::uint8_t>(total >> (8 * i)));
  for (char16_t c : rules) {
    filter.push_back(static_cast<std::uint8_t>(c & 0xFF));
    filter.push_back(static_cast<std::uint8_t>(c >> 8));
  }
}

std::span<const std::uint8_t> DaCopyFilterDescription(DaContext& ctx) {
  // A description of its own length and no rules: a filter that keeps all.
  static constexpr std::uint8_t kKeepAll[4] = {4, 0, 0, 0};
  const std::vector<std::uint8_t>& filter = ctx.copyFilter;
  if (filter.empty()) return kKeepAll;
  return filter;
}

bool DaCopyFilterHasRules(DaContext& ctx) {
  const std::vector<std::uint8_t>& filter = ctx.copyFilter;
  return filter.size() > 4;
}

DaCopyFilterScope::DaCopyFilterScope(std::span<const std::uint8_t> description) {
  std::vector<std::uint8_t>& filter = DaCtx().copyFilter;
  saved_ = std::move(filter);
  // A description without rules keeps every file, as no filter does.
  if (description.size() > 4) {
    filter.assign(description.begin(), description.end());
  } else {
    filter.clear();
  }
}

DaCopyFilterScope::~DaCopyFilterScope() { DaCtx().copyFilter = std::move(saved_); }

void DaUpdateCopyParams(DaContext& ctx, std::uint32_t diskNumber) {
  DaParamState& p = DaParams();
  if (!ctx.data) return Fail(ctx, CORVANE_HERE, Msg::Id::DaNoContext);
  if (diskNumber == 0) {
    p.copyFs = nullptr;
    return;
  }
  // A partition without a file system has nothing to thin: it is copied
  // sector by sector or laid out anew.
  std::shared_ptr<DaFsRecord> record = ctx.data->description.lock();
  if (!record || record->params.error.HasError()) {
    p.copyFs = nullptr;
    return;
  }
  // A builder that fails raises the cancel flag with its failure: a commit
  // replaying the copy stops there instead of going on with the next entry.
  // Success leaves the flag as it stands, so a client's cancel is not lost.
  thinned_fs* thinned = GetThinnedFs(record, DaCopyFilterDescription(ctx), diskNumber);
  if (!thinned) {
    p.copyFs = nullptr;
    ctx.cancel = 1;
    return Fail(ctx, CORVANE_HERE, Msg::Id::DaInternalError);
  }
  thinned->SetDestinationValue(diskNumber);
  bool detected = false;
  if (Common::Error error = thinned->Detect(0, detected); error.HasError()) {
    p.copyFs = nullptr;
    ctx.cancel = 1;
    return Fail(ctx, CORVANE_HERE, Msg::Id::DaInternalError, error);
  }
  p.copyFs = thinned;
  // The copy needs what the file system keeps once the filter has left its
  // files out; the placement stays the source's.
  resizer::PartitionParameters figures;
  DaCopyPartitionParameters(figures, *thinned);
  figures.disk = ctx.data->params.disk;
  figures.startSector = ctx.data->params.startSector;
  figures.partitionSectors = ctx.data->params.partitionSectors;
  DaCopyPartitionParameters(ctx.data->params, figures);
  DaCopyPartitionParameters(ctx.working, ctx.data->params);
}

// ---- Flush ----

namespace {

// Writes the check section of a replay at the replay position: on the next
// replay the placement must come out the same, or the replay stops there.
void WriteCheckSection(DaContext& ctx) {
  DaChangeJournal& journal = DaJournal();
  const DaParamState& p = DaParams();
  holder* placement = p.copyTarget.Resolve();
  if (!placement) placement = DaParameterHolder(ctx);
  const bool locked = placement && (placement->GetVolumeLockState() & 4) != 0;
  const std::uint64_t filled = p.filled ? 1 : 0;
  if (filled && locked) {
    journal.InsertAtReplay(kConsistency, kCheckSectionSkip, {});
    const bool select = DaGetProperty(kIsContext) == 0;
    if (select) {
      journal.InsertAtReplay(kPush, kStackMark, {});
      journal.InsertAtReplay(kPush, kComputer, {});
      journal.InsertAtReplay(kPush, kCurDisk, {});
      journal.InsertAtReplay(kPush, kHolder, {});
      journal.InsertAtReplay(kId, 1, {});
    }
    journal.InsertAtReplay(kBegin, p.fullBegin, {});
    journal.InsertAtReplay(kSize, p.fullSize, {});
    if (select) journal.InsertAtReplay(kPop, kStackMark, {});
  }
  journal.InsertAtReplay(kConsistency, kCheckSectionOn, {});
  journal.InsertAtReplay(kIsContextFilled, filled, {});
  if (filled) {
    journal.InsertAtReplay(kContextOp, DaGetProperty(kContextOp), {});
    journal.InsertAtReplay(kFullBegin, DaGetProperty(kFullBegin), {});
    if (DaGetProperty(kEasyVolDisk) == 0) journal.InsertAtReplay(kFullSize, DaGetProperty(kFullSize), {});
  }
  journal.InsertAtReplay(kConsistency, kCheckSectionOff, {});
}

// Whether the extent lies inside one free region of the disk's current
// layout: a new partition's file system is never written over another.
bool ExtentIsFree(stddisk* disk, std::uint64_t first, std::uint64_t count) {
  if (count == 0) return false;
  for (holder* h = disk->CurrentHolders().first; h; h = h->Next()) {
    if (h->IsFreeSpace() && first >= h->FirstSector() && count <= h->SectorCount() &&
        first - h->FirstSector() <= h->SectorCount() - count) {
      return true;
    }
  }
  return false;
}

// The lock kinds the commit needs on the partitions it moves.
constexpr std::uint32_t kLockCommit = 1;

// A new volume of the dynamic-disk layer: the LDM driver makes it first (its
// records stored on the disks), then its file system is written through the
// volume's own device. A format that fails leaves the volume made, empty.
void FlushNewDynamicVolume(DaContext& ctx, std::uint32_t kind) {
  DaParamState& p = DaParams();
  RefreshPartition(ctx);
  if (ctx.lastError.HasError()) return;
  holder* placed = DaParameterHolder(ctx);
  vol_handler* volume = placed ? placed->VolHandler() : nullptr;
  if (!placed || !placed->Disk() || !volume) return Fail(ctx, CORVANE_HERE, Msg::Id::DaNoDisk);
  auto destination = std::make_shared<DaFsRecord>();
  destination->params.disk = volume;
  destination->params.sectorSize = volume->GetSectorSize();
  destination->params.startSector = 0;
  destination->params.partitionSectors = placed->SectorCount();
  destination->params.cancelFlag = &ctx.cancel;
  destination->diskNumber = placed->Disk()->GetDiskNumber();
  resizer::TargetParameters target = ctx.target;
  target.hiddenSectorsBase = 0;
  target.progressReceiver = DaGetProgressCallback();
  std::uint64_t progressTotal = 0;
  target.progressCounter = &progressTotal;
  target.writeBarrier = &DaFlushWrittenDrives;
  if (Common::Error error = resizer::FormatPartition(destination->params, target); error.HasError()) {
    DaReportError(placed->Disk()->GetDiskNumber(), placed->GetId(), kind, error);
    return Fail(ctx, CORVANE_HERE, Msg::Id::DaFormatResizeError, error);
  }
  destination->params.error = Common::Error();
  DaRegisterFsRecord(destination);
  if (ctx.data) {
    ctx.data->description = destination;
    DaCopyPartitionParameters(ctx.data->params, destination->params);
  }
  destination->owner = DaHolderRef::Of(placed);
  p.fullSize = placed->SectorCount();
}

// A write barrier of the commit: everything written before it is on the
// disk before anything after it is written (a USB disk's cache may put its
// writes on the medium in any order until a flush returns). False, with the
// error set, when the flush failed: nothing that depends on those writes may
// follow.
bool Fence(DaContext& ctx) {
  Common::Error flushed = DaFlushWrittenDrives();
  if (flushed.IsOk()) return true;
  DaSetLastError(ctx, flushed);
  return false;
}

// The commit's flush: the resizer moves, resizes or creates the file system
// at the placed extent, then the partition is written at its new place.
// The table is written only after the data is where it says, except for a
// partition that keeps its start and grows: its larger entry comes first, so
// that the file system never claims more than its partition holds (a
// partition larger than its file system reads as it did). Each table write
// is alone between two flushes: the volume it names is on the disk before
// it, and nothing written after it (a file system grown into the larger
// partition, the next step) reaches the disk before it.
void FlushImmediate(DaContext& ctx) {
  DaParamState& p = DaParams();
  holder* self = DaParameterHolder(ctx);
  const std::uint32_t kind = DaOperationKind(ctx);
  DaNotifyEdit(kind, 0);
  stddisk* disk = TargetDisk();
  holder* placement = p.copyTarget.Resolve();
  holder* locked = placement ? placement : self;
  // A new partition has no holder yet: its file system goes into free space
  // first, and its table entry follows.
  const bool fresh = !locked && ctx.initKind != kInitEdit;
  const std::uint64_t firstBefore = self ? self->FirstSector() : 0;
  if (!disk || (!locked && !fresh)) return Fail(ctx, CORVANE_HERE, Msg::Id::DaNoDisk);
  if (fresh && IsDynamicLayerDisk(disk)) return FlushNewDynamicVolume(ctx, kind);
  if (fresh && !ExtentIsFree(disk, p.fullBegin, p.fullSize)) return Fail(ctx, CORVANE_HERE, Msg::Id::DaNoFreeSpace);
  // Both partitions must be held; the volume of one that another program
  // holds is never written.
  if (locked) {
    (void)locked->LockVolume(kLockCommit, false);
    if (!locked->IsVolumeLocked() && locked->VolHandler()) return Fail(ctx, CORVANE_HERE, Msg::Id::DaNoLock);
  }
  if (holder* second = p.secondLock.Resolve()) {
    (void)second->LockVolume(kLockCommit, false);
    if (!second->IsVolumeLocked() && second->VolHandler()) return Fail(ctx, CORVANE_HERE, Msg::Id::DaNoLock);
  }

  // A description taken before the lock may no longer match the disk, and
  // the resizer trusts a record that says it is complete. The resizer reads
  // and checks the whole file system itself, now that its volume is held,
  // when the record does not say so: a read here as well would only read
  // every structure twice. A read made under the plan's lock that has held
  // the volume since, with no write in between, is the volume as it is: the
  // resize takes it instead of reading again.
  std::shared_ptr<resizer::KeptRead> keptRead;
  if (DaFsRecord* record = ctx.data ? ctx.data->Description() : nullptr; record && !p.noFs) {
    keptRead = DaTakeKeptRead(record);
    ForgetDaFsRecordContents(record);
  }

  // The destination: the file system at its planned place.
  const std::uint64_t fsStart = p.fullBegin + p.plannedOffset;
  const std::uint64_t fsLength = p.fullSize > p.plannedOffset ? p.fullSize - p.plannedOffset : 0;
  DaFsRecord* sourceRecord = ctx.data ? ctx.data->Description() : nullptr;
  auto destination = std::make_shared<DaFsRecord>();
  if (sourceRecord && !p.noFs) destination->params = sourceRecord->params;
  destination->params.disk = disk;
  destination->params.sectorSize = disk->GetSectorSize();
  destination->params.startSector = fsStart;
  destination->params.partitionSectors = fsLength;
  destination->params.cancelFlag = &ctx.cancel;
  destination->diskNumber = disk->GetDiskNumber();

  // The boot sector counts hidden sectors from the partition's own table:
  // for a primary partition from sector 0, so it holds the partition's LBA;
  // for a logical one from its EBR, so it holds the EBR's distance.
  resizer::TargetParameters target = ctx.target;
  target.hiddenSectorsBase = p.primary ? 0 : static_cast<std::uint32_t>(fsStart - EbrGapOf(DaParameterHolder(ctx)));
  target.progressReceiver = DaGetProgressCallback();
  std::uint64_t progressTotal = 0;
  target.progressCounter = &progressTotal;
  target.writeBarrier = &DaFlushWrittenDrives;
  if (vol_handler* volume = locked ? locked->VolHandler() : nullptr) {
    Common::Error dropped = volume->VolUmount();  // nothing is mounted
  }

  // A file system that grows where it lies: the table first.
  const bool growsInPlace = sourceRecord && !p.noFs && self && !placement && self->Disk() == disk &&
                            self->FirstSector() == p.fullBegin && p.fullSize > self->SectorCount() &&
                            sourceRecord->params.disk == disk && sourceRecord->params.startSector == fsStart;
  if (growsInPlace) {
    if (!Fence(ctx)) return;
    RefreshPartition(ctx);
    if (ctx.lastError.HasError() || !Fence(ctx)) return;
    // The partition was made again at its new extent.
    self = DaParameterHolder(ctx);
  }

  Common::Error error;
  if (!sourceRecord || p.noFs) {
    error = resizer::FormatPartition(destination->params, target);
  } else {
    resizer::PartitionParameters source = sourceRecord->params;
    source.cancelFlag = &ctx.cancel;
    bool changed = false;
    error = keptRead ? resizer::ResizePartition(destination->params, source, target, &changed, *keptRead)
                     : resizer::ResizePartition(destination->params, source, target, &changed);
    keptRead.reset();
  }
  if (error.HasError()) {
    DaReportError(disk->GetDiskNumber(), self ? self->GetId() : 0, kind, error);
    return Fail(ctx, CORVANE_HERE, Msg::Id::DaFormatResizeError, error);
  }
  // The file system is whole on the disk before the entry that names it.
  if (!Fence(ctx)) return;
  // A file system that had to start later than planned takes the partition's
  // start with it.
  if (destination->params.startSector > fsStart) {
    const std::uint64_t shift = destination->params.startSector - fsStart;
    p.fullBegin += shift;
    p.fullSize = p.fullSize > shift ? p.fullSize - shift : 0;
  }
  destination->params.error = Common::Error();
  DaRegisterFsRecord(destination);
  if (ctx.data) {
    ctx.data->description = destination;
    DaCopyPartitionParameters(ctx.data->params, destination->params);
  }
  if (sourceRecord) DeleteDaFsRecord(sourceRecord);
  RefreshPartition(ctx);
  if (ctx.lastError.IsOk() && !Fence(ctx)) return;
  holder* placed = DaParameterHolder(ctx);
  if (!placed) return;
  if (ctx.lastError.IsOk() && self && placed->FirstSector() != firstBefore) DaNoteFinishedMove();
  destination->owner = DaHolderRef::Of(placed);
  // Later commands of the commit (a file replacement, a merge, a label)
  // mount the partition: they must meet it at its new extent, never through
  // the volume of the old one.
  if (!DaRebindMovedVolume(placed->GetId())) Fail(ctx, CORVANE_HERE, Msg::Id::DaFormatResizeError);
}

}  // namespace

std::uint32_t DaOperationKind(DaContext& ctx) {
  const DaParamState& p = DaParams();
  if (p.createMode) return kOpCreateModeKind;
  if (p.noFs) return kOpFormatKind;
  return ctx.initKind;
}

void DaFlushParameters(DaContext& ctx) {
  DaParamState& p = DaParams();
  if (!ctx.data) return;
  if (!ctx.paramsEdited) {
    p.pending.reset();
    return;
  }
  if (ctx.suppress != 0) {
    if (!p.filled) p.operationError = DaMakeError(CORVANE_HERE, Msg::Id::DaOperationIncomplete);
    holder* h = DaParameterHolder(ctx);
    auto after = std::make_unique<DaHolderSnapshot>(h ? DaHolderSnapshot::Of(h, &p.computed) : DaHolderSnapshot{});
    if (!h) {
      after->diskNumber = p.targetDisk;
      after->first = p.fullBegin;
      after->count = p.fullSize;
      after->params = p.computed;
    }
    DaQueueOperation(DaOperationKind(ctx), std::move(p.pending), std::move(after), 0, 0);
    if (ctx.suppress == kReplayWithChecks) WriteCheckSection(ctx);
    return;
  }
  if (ctx.immediate) {
    FlushImmediate(ctx);
    p.pending.reset();
    return;
  }
  // Outside planning and the commit the pending record goes.
  p.pending.reset();
}

std::uint64_t DaFlush(DaContext& ctx) {
  DaCopySnapshotsUpdateFSNone(ctx);
  DaFlushParameters(ctx);
  DaParams().sourcePartition = {};
  DaDropParameterData(ctx);
  RescanComputerHolders();
  return 0;
}

// ---- Set and get sides ----

std::uint32_t DaFsFlagBit(std::uint32_t n) {
  switch (n) {
    case kOptFat12:
      return 0x1;
    case kOptExt2SparseSuper:
      return 0x2;
    case kOptExt2Filetype:
      return 0x4;
    case kOptExt2LargeFile:
      return 0x8;
    case kOptExt2ExtAttr:
      return 0x10;
    case kOptExt2DirPrealloc:
      return 0x20;
    case kOptExt2DirIndex:
      return 0x40;
    case kOptExt2MetaBg:
      return 0x80;
    case kOptExt2ResizeInode:
      return 0x100;
    case kOptReiserfs35:
      return 0x200;
    case kOptXfs4:
      return 0x400;
    case kOptApfsVolumeRolePreboot:
      return 0x80000;
    case kOptApfsVolumeRoleRecovery:
      return 0x100000;
    case kOptApfsVolumeRoleVm:
      return 0x200000;
    case kOptApfsVolumeRoleSystem:
      return 0x400000;
    case kOptApfsVolumeRoleData:
      return 0x800000;
    case kOptApfsVolumeRoleUpdate:
      return 0x1000000;
    case kOptApfsVolumeRoleBackup:
      return 0x2000000;
    case kOptApfsVolumeRoleXart:
      return 0x4000000;
    case kOptApfsVolumeRoleHardware:
      return 0x8000000;
    default:
      return 0;
  }
}

void DaRecordStoredResize(std::uint32_t number, std::uint64_t value) {
  DaParamState& p = DaParams();
  if (!p.storeResizes || !IsStoredNumber(number)) return;
  p.stored[number - kFirstStored] = true;
  p.storedValue[number - kFirstStored] = value;
  auto drop = [&p](std::uint32_t n) { p.stored[n - kFirstStored] = false; };
  if (number == kDisk) {
    drop(kIndex), drop(kBegin), drop(kPrimary);
  } else if (number == kTarget) {
    drop(kIndex), drop(kDisk), drop(kBegin), drop(kPrimary), drop(kSize);
  } else if (number == kPrimary) {
    drop(kIndex);
  }
}

namespace DaProperty {

// 41: ends store-resizes mode and sets every recorded number again, in
// number order.
void SetFlushResizes(SetCall&) {
  DaParamState& p = DaParams();
  p.storeResizes = false;
  for (std::uint32_t n = kFirstStored; n <= kLastStored; ++n) {
    if (!p.stored[n - kFirstStored]) continue;
    p.stored[n - kFirstStored] = false;
    DaSetProperty(n, p.storedValue[n - kFirstStored]);
  }
}

// 217: starts (non-zero) or ends store-resizes mode with nothing recorded.
void SetStoreResizes(SetCall& call) {
  DaParamState& p = DaParams();
  std::fill(std::begin(p.stored), std::end(p.stored), false);
  p.storeResizes = call.value != 0;
}

}  // namespace DaProperty
