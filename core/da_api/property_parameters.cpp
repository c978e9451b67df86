// The parameter and limits groups of the property rows: the working
// parameters of the partition being prepared (initialised by 11 to 17, edited
// by 125 to 168) and the limits the refresh computes for it (244 to 391).
#include "core/da_api/context.h"
#include "core/da_api/errors.h"
#include "core/da_api/holder_data.h"
#include "core/da_api/params.h"
#include "core/da_api/property_table.h"
#include "core/fdisk/holder.h"
#include "core/fdisk/queries.h"
#include "core/fdisk/rebuild.h"
#include "core/fdisk/stddisk.h"
#include "properties/property_ids.h"

namespace DaProperty {

using namespace DaProp;

namespace {

// A limit the refresh has not computed is "The context parameter is not
// filled yet.".
std::uint64_t Limit(std::uint64_t value, bool valid) {
  if (!valid) DaFail(Msg::Id::DaContextNotFilled);
  return value;
}

// The façade data of a partition that is not being prepared.
std::shared_ptr<virt_fs> DataOfPartition(const GetCall& call) { return GetHolderUserData(call.partition); }

// The file-system flag bit of an edit (141 to 147): 0 leaves it to the
// file system, 1 clears it and 2 sets it.
void EditFsFlag(std::uint32_t bit, std::uint64_t value) {
  DaParamState& p = DaParams();
  if (value == 0) {
    p.flagMask &= ~bit;
    p.flagBits &= ~bit;
    return;
  }
  p.flagMask |= bit;
  p.flagBits = value == 2 ? (p.flagBits | bit) : (p.flagBits & ~bit);
}

}  // namespace

bool LimitsAvailable(const DaContext& ctx) {
  return DaParameterHolder(ctx) || (ctx.data && ctx.paramPartition.Empty());
}

// A new partition or a copy leaves nothing selected; once placed it has a
// parameter holder, and its working values are still these.
bool WorkingParametersAnswer(DaContext& ctx) {
  holder* self = DaParameterHolder(ctx);
  const bool planned = !self && ctx.data && ctx.paramPartition.Empty();
  holder* current = DaCurrentHolder(ctx);
  return (current && current == self) || (!current && (planned || (ctx.data && ctx.initKind != kInitEdit)));
}

// ---- Limits ----

std::uint64_t GetContextOp(const GetCall& call) {
  DaContext& ctx = call.ctx;
  return DaOperationKind(ctx);
}

std::uint64_t GetFullBegin(const GetCall&) { return Limit(DaParams().fullBegin, DaParams().fullValid); }

std::uint64_t GetFullSize(const GetCall&) { return Limit(DaParams().fullSize, DaParams().fullValid); }

std::uint64_t GetIsContextFilled(const GetCall&) { return Flag(DaParams().filled); }

std::uint64_t GetIsPrimaryLocked(const GetCall&) {
  return Limit(Flag(DaParams().primaryLocked), DaParams().unallocValid);
}

std::uint64_t GetMaximum(const GetCall&) { return Limit(DaParams().maximum, DaParams().limitsValid); }

std::uint64_t GetMinimum(const GetCall&) { return Limit(DaParams().minimum, DaParams().limitsValid); }

std::uint64_t GetUnallocatedBegin(const GetCall&) { return Limit(DaParams().unallocBegin, DaParams().unallocValid); }

std::uint64_t GetUnallocatedSize(const GetCall&) { return Limit(DaParams().unallocSize, DaParams().unallocValid); }

// ---- Parameters: the working value, or with `call.partition` what the
// partition itself has ----

std::uint64_t GetAlignCustom(const GetCall& call) { return call.partition ? 0 : DaParams().alignment.unit; }

std::uint64_t GetAlignMode(const GetCall& call) {
  if (!call.partition) return static_cast<std::uint32_t>(DaParams().alignment.mode);
  if (!call.partition->Disk()) return kDaAlignKindNone;
  return DetectAlignment(call.partition) == kAlignMegabyte ? std::uint64_t{kAlignMegabyte}
                                                            : std::uint64_t{kAlignChs};
}

std::uint64_t GetAlignModeForDisplaying(const GetCall& call) {
  if (!call.partition) return static_cast<std::uint32_t>(DaParams().alignment.mode);
  const int detected = DetectAlignment(call.partition);
  return detected == kDaAlignKindNone ? 0 : static_cast<std::uint64_t>(detected);
}

// 1 when the partition is (or becomes) one without a file system.
std::uint64_t GetFormat(const GetCall& call) {
  if (call.partition) {
    std::shared_ptr<virt_fs> data = DataOfPartition(call);
    return Flag(!data || !data->Description());
  }
  const DaContext& ctx = call.ctx;
  return Flag(!ctx.data || !ctx.data->Description() || DaParams().noFs);
}

std::uint64_t GetBigend(const GetCall& call) {
  if (!call.partition) return DaParams().bigend;
  std::shared_ptr<virt_fs> data = DataOfPartition(call);
  return data ? data->flagByte1 : 0;
}

std::uint64_t GetRetain(const GetCall& call) {
  if (!call.partition) return DaParams().retain;
  std::shared_ptr<virt_fs> data = DataOfPartition(call);
  return data ? data->flagByte2 : 0;
}

std::uint64_t GetBlock128(const GetCall& call) { return call.partition ? 0 : DaParams().block128; }

std::uint64_t GetFull(const GetCall& call) { return call.partition ? 0 : DaParams().full; }

std::uint64_t GetNofit(const GetCall& call) { return call.partition ? 0 : DaParams().nofit; }

std::uint64_t GetPrimary(const GetCall& call) {
  return Flag(call.partition ? call.partition->IsPrimary() : DaParams().primary);
}

std::uint64_t GetDesiredAlignCustom(const GetCall& call) {
  if (!call.partition) return DaParams().alignRequest;
  std::shared_ptr<virt_fs> data = DataOfPartition(call);
  return data ? data->alignValue : 0;
}

std::uint64_t GetDesiredAlignMode(const GetCall& call) {
  if (!call.partition) return DaParams().alignModeRequest;
  std::shared_ptr<virt_fs> data = DataOfPartition(call);
  return data ? data->alignKind : kDaAlignKindNone;
}

std::uint64_t GetDesiredBegin(const GetCall& call) { return call.partition ? 0 : DaParams().plannedBegin; }

std::uint64_t GetDesiredBlock(const GetCall& call) { return call.partition ? 0 : DaParams().block; }

std::uint64_t GetDesiredFats(const GetCall& call) { return call.partition ? 0 : DaParams().fats; }

std::uint64_t GetDesiredFs(const GetCall& call) { return call.partition ? 0 : call.ctx.target.kind; }

std::uint64_t GetDesiredInode(const GetCall& call) { return call.partition ? 0 : DaParams().inodeBytes; }

std::uint64_t GetDesiredRoot(const GetCall& call) {
  return call.partition ? 0 : std::uint64_t{DaParams().rootUnits} * 16;
}

std::uint64_t GetDesiredSize(const GetCall& call) { return call.partition ? 0 : DaParams().plannedSize; }

// 252 to 264: the choice an edit of 141 to 153 made; 0 when none was made.
std::uint64_t GetDesiredFsFlag(const GetCall& call) {
  if (call.partition) return 0;
  const DaParamState& p = DaParams();
  const std::uint32_t bit = DaFsFlagBit(call.number - kDesiredOptFat12 + kOptFat12);
  if (bit == 0 || (p.flagMask & bit) == 0) return 0;
  return (p.flagBits & bit) ? 2 : 1;
}

// ---- Initialisation of the working parameters ----

// 11 to 13: the current partition is edited in place; 12 copies every
// sector, 13 drops the file system. A partition without a file system is
// journalled as a format to the kind it gets.
void SetContext(SetCall& call) {
  DaContext& ctx = call.ctx;
  DaParamState& p = DaParams();
  DaContextInit(ctx, kInitEdit);
  if (ctx.lastError.HasError()) return;
  if (call.number == kContextFull) p.full = 1;
  if (call.number == kContextNone) ctx.target.kind = resizer::kFSNone;
  if (!ctx.data || !ctx.data->Description()) {
    p.noFs = true;
    call.journalNumber = kFormat;
    call.journalValue = ctx.target.kind;
  }
  DaRefreshParameters(ctx);
}

// 14 to 17: a copy of the current partition (16 with every sector) or a new
// partition, journalled as the initialisation kind in effect.
void SetCopy(SetCall& call) {
  DaContext& ctx = call.ctx;
  const std::uint32_t asked = call.number == kCopyFull ? kInitCopy : call.number;
  const std::uint32_t kind = DaContextInit(ctx, asked);
  if (ctx.lastError.HasError()) return;
  if (call.number == kCopyFull) DaParams().full = 1;
  call.journalNumber = kind;
  DaRefreshParameters(ctx);
}

// ---- Edits of the working parameters (after the initialisation, before the
// refresh) ----

void EditAlignCustom(SetCall& call) {
  DaParamState& p = DaParams();
  p.alignRequest = call.value;
  p.alignModeRequest = 0;
  p.alignment = DaChooseAlignment(call.ctx);
}

void EditAlignMode(SetCall& call) {
  DaParamState& p = DaParams();
  p.alignModeRequest = static_cast<std::uint32_t>(call.value);
  p.alignRequest = 0;
  p.alignment = DaChooseAlignment(call.ctx);
}

void EditClone(SetCall& call) { DaParams().clone = call.value != 0; }

// The partition gets a new file system of the kind of the value.
void EditFormat(SetCall& call) {
  DaContext& ctx = call.ctx;
  if (ctx.data) ctx.data->description.reset();
  DaParams().noFs = true;
  ctx.target.kind = static_cast<std::uint32_t>(call.value);
}

// The disk the partition goes to; its start is placed again.
void EditDisk(SetCall& call) {
  DaParamState& p = DaParams();
  const std::uint32_t number = static_cast<std::uint32_t>(call.value);
  stddisk* disk = FindDiskByNumber(number);
  if (!disk) DaFail(Msg::Id::DaNoDisk);
  DaSelectDisk(call.ctx, disk);
  p.targetDisk = number;
  p.alignment = DaChooseAlignment(call.ctx);
  p.beginSet = false;
}

// The partition a copy replaces (0: none): the copy takes its place,
// attributes and the alignment detected on it.
void EditTarget(SetCall& call) {
  DaContext& ctx = call.ctx;
  DaParamState& p = DaParams();
  const std::uint32_t id = static_cast<std::uint32_t>(call.value);
  holder* target = id ? FindHolderById(id) : nullptr;
  if (id != 0 && (!target || !target->OccupiesSpace() || target == p.sourcePartition.Resolve())) {
    DaFail(Msg::Id::DaNoCurrentPartition);
  }
  p.copyTarget = DaHolderRef::Of(target);
  if (target) {
    if (!target->Disk()->IsOnlineInActiveComputer()) DaFail(Msg::Id::DaDiskReadOnly);
    if (!ctx.tmp) (void)target->LockVolume(kDaLockPlanning, true);
    p.targetDisk = target->Disk()->GetDiskNumber();
    p.plannedBegin = target->FirstSector();
    p.plannedSize = target->SectorCount();
    p.beginSet = p.sizeSet = true;
    p.plannedHidden = target->GetHiddenState();
    p.plannedActive = target->IsActive();
    p.alignModeRequest = kAlignRequestDetected;
    p.alignRequest = 0;
  }
  p.alignment = DaChooseAlignment(ctx);
}

void EditBegin(SetCall& call) {
  DaParamState& p = DaParams();
  p.plannedBegin = call.value;
  p.beginSet = true;
}

void EditBigend(SetCall& call) { DaParams().bigend = call.value != 0; }

void EditBlock128(SetCall& call) { DaParams().block128 = call.value != 0; }

void EditBlock(SetCall& call) {
  const std::uint32_t sectors = static_cast<std::uint32_t>(call.value);
  DaParams().block = sectors;
  call.ctx.target.wantedClusterSectors = sectors;
}

void EditBoot(SetCall& call) { DaParams().boot = static_cast<std::uint16_t>(call.value); }

void EditFats(SetCall& call) {
  DaParamState& p = DaParams();
  p.fats = static_cast<std::uint8_t>(call.value);
  call.ctx.target.wantedFatCount = p.fats;
}

void EditFs(SetCall& call) { call.ctx.target.kind = static_cast<std::uint32_t>(call.value); }

void EditFull(SetCall& call) { DaParams().full = call.value != 0; }

void EditNofit(SetCall& call) { DaParams().nofit = call.value != 0; }

void EditRetain(SetCall& call) { DaParams().retain = call.value != 0; }

void EditInodeBytes(SetCall& call) { DaParams().inodeBytes = static_cast<std::uint32_t>(call.value); }

// 141 to 147.
void EditFsFlagChoice(SetCall& call) { EditFsFlag(DaFsFlagBit(call.number), call.value); }

void EditPrimary(SetCall& call) { DaParams().primary = call.value != 0; }

// Root entries in units of 16, rounded up.
void EditRootEntries(SetCall& call) { DaParams().rootUnits = static_cast<std::uint32_t>((call.value + 15) / 16); }

void EditSize(SetCall& call) {
  DaParamState& p = DaParams();
  p.plannedSize = call.value;
  p.sizeSet = true;
}

void EditUndelete(SetCall& call) { DaParams().undelete = static_cast<std::uint32_t>(call.value); }

}  // namespace DaProperty
