/*
 * Changes the selected partition or its disk's table: marks, slot, type, letter, label, deletion,
 * wiping and geometry. Most edits run inside DaGuarded and take one of two roads. If the selected
 * partition is the one whose parameters are being prepared, the value goes into the shared
 * parameter state; otherwise the model changes, planning queues an operation and immediate mode
 * writes. Table edits reach the disk through ApplyEdit and DaWriteTablesOf, labels through the
 * resizer and wipes through WipeArea. The order of a table edit matters: lock, snapshot, notice,
 * edit, then queue, because the snapshot must show the state before the edit.
 */
#include "core/da_api/edits.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "core/common/status_error.h"
#include "core/da_api/command_guard.h"
#include "core/da_api/context.h"
#include "core/da_api/engine.h"
#include "core/da_api/errors.h"
#include "core/da_api/fs_records.h"
#include "core/da_api/holder_data.h"
#include "core/da_api/journal.h"
#include "core/da_api/kind_map.h"
#include "core/da_api/params.h"
#include "core/da_api/planned_ops.h"
#include "core/fdisk/computer.h"
#include "core/fdisk/gpt.h"
#include "core/fdisk/holder.h"
#include "core/fdisk/mbr.h"
#include "core/fdisk/plaindisk.h"
#include "core/fdisk/queries.h"
#include "core/fdisk/rebuild.h"
#include "core/fdisk/stddisk.h"
#include "core/fdisk/ver2/alignbuf.h"
#include "core/fdisk/volume.h"
#include "core/platform/drvgate/drvgate.h"
#include "core/resizer/generic/operation.h"
#include "core/resizer/library/errors.h"
#include "properties/property_ids.h"

namespace {

using namespace DaProp;

// The lock kind an edit takes on the volume it changes.
constexpr std::uint32_t kLockForChange = 2;
// Labels are kept to this many characters.
constexpr std::size_t kMaxLabelChars = 32;
// The wipe writes through one buffer of this size.
constexpr std::uint32_t kWipeBufferBytes = 32u << 20;
// Delete flags.
constexpr std::uint32_t kDeleteForClear = 1;
// A mask of two bits, not a single flag: a delete with 1 or 2 set skips both the queued operation
// and the notice, so a delete for a clear (1) is quiet as well.
constexpr std::uint32_t kDeleteQuiet = 3;
// Makes the queued delete carry the id of the parameters' source partition instead of 0.
constexpr std::uint32_t kDeleteKeepRecord = 4;
// Modes of the disk model's delete.
constexpr std::uint32_t kModelDeleteWrite = 1;
constexpr std::uint32_t kModelDeleteVolume = 2;
constexpr std::uint32_t kModelDeleteClear = 4;

// Planning and immediate mode come from two separate context fields, so edits test each on its own
// and must not take one for the opposite of the other.
bool Planning(DaContext& ctx) { return ctx.suppress != 0; }
bool Immediate(DaContext& ctx) { return ctx.immediate; }

// True when the selection is the partition whose parameters are still being prepared. Edits then
// store the value in DaParams() or ctx.target and refresh the parameters, without touching the
// model or queueing anything.
bool IsParameterCase(DaContext& ctx, holder* h) { return ctx.data && h && h == DaParameterHolder(ctx); }

// A missing disk gets the same read-only error as one that is not online in the active computer,
// so callers may pass h->Disk() unchecked.
void RequireWritable(stddisk* disk) {
  if (!disk || !disk->IsOnlineInActiveComputer()) DaFail(Msg::Id::DaDiskReadOnly);
}

// The lock for change: the partition's own volume, or its disk's table.
void LockForChange(DaContext& ctx, holder* h, bool table) {
  if (ctx.tmp || !h) return;
  // A lock that cannot be taken is found by the commit's own checks.
  if (table) {
    // The table is locked through the disk's first current record, whichever partition is
    // selected; an empty record list means no lock is taken.
    holder* first = h->Disk() ? h->Disk()->GetFirstHolder(kRecordCurrent) : nullptr;
    if (first) (void)first->LockVolume(kLockForChange, true);
  } else {
    (void)h->LockVolume(kLockForChange, false);
  }
}

// Call this before the edit: it captures the state that the queued operation keeps as its
// "before". Outside planning it costs nothing and returns null, which QueueIfPlanning then
// ignores.
std::unique_ptr<DaHolderSnapshot> SnapshotIfPlanning(DaContext& ctx, holder* h) {
  if (!Planning(ctx) || !h) return nullptr;
  return std::make_unique<DaHolderSnapshot>(DaHolderSnapshot::Of(h));
}

void QueueIfPlanning(DaContext& ctx, std::uint32_t kind, std::unique_ptr<DaHolderSnapshot> before, holder* after) {
  if (!Planning(ctx)) return;
  DaQueueOperation(kind, std::move(before),
                   after ? std::make_unique<DaHolderSnapshot>(DaHolderSnapshot::Of(after)) : nullptr, 0, 0);
}

// ---- Writing a changed table ----

}  // namespace

// Run before a write, so that a failure bit found afterwards belongs to that write and not to an
// earlier one. A null disk is a no-op.
void DaClearWriteFailures(stddisk* disk) {
  for (holder* h = disk ? disk->CurrentHolders().first : nullptr; h; h = h->Next()) {
    h->ClearStateBits(kHolderWriteFailed);
  }
}

// Looks at table holders alone; the failure bit on an ordinary partition record does not count as
// a failed table.
bool DaTableWriteFailed(stddisk* disk) {
  for (holder* h = disk ? disk->CurrentHolders().first : nullptr; h; h = h->Next()) {
    if (h->IsTableHolder() && (h->StateFlags() & kHolderWriteFailed) != 0) return true;
  }
  return false;
}

namespace {

[[noreturn]] void FailTableWrite(stddisk* disk) {
  DaTableWriteFailure failure = DaTableWriteFailureOf(disk);
  DaFail(failure.id, std::move(failure.cause));
}

// Applies a holder edit in the model and, in immediate mode, writes the
// tables that hold the partition. A table that could not be written is an
// error (the commit then reads the disk again, so the change the user was
// told failed does not stay in the model).
template <typename Edit>
void ApplyEdit(DaContext& ctx, holder* h, Edit&& edit) {
  // The edit is called with direct set to false, so the disk write is left to DaWriteTablesOf,
  // which can check the outcome for the whole disk.
  edit(false);
  if (Immediate(ctx) && !DaWriteTablesOf(h)) FailTableWrite(h->Disk());
}

// ---- Letters ----

bool IsLetter(std::uint8_t l) { return l >= 'A' && l <= 'Z'; }

// Type bytes the system gives a letter by itself.
bool TypeIsMounted(holder* h) {
  // The type byte is tried first and settles the answer for the FAT types and 0x07; any other byte
  // falls through to the GUID, where basic data depends on NTFS being mountable.
  const std::uint8_t t = h->GetMbrType();
  if (IsFat16TypeByte(t)) return true;
  if (IsFat32TypeByte(t)) return DaFat32Mountable();
  if (t == 0x07) return DaNtfsMountable();
  return IsBasicDataTypeGuid(h->GetGptTypeGuid()) && DaNtfsMountable();
}

// Chooses the partition's letter again from its façade data: an explicit
// letter only when it is free, an automatic one (the stored letter first,
// else the first free one from C) only for a type the system mounts.
void ReassignLetter(DaContext& ctx, holder* h) {
  std::shared_ptr<virt_fs> data = GetHolderUserData(h);
  da_computer* computer = h->GetComputer();
  if (!data || !computer) return;
  std::uint32_t free = 0;
  // If the free letters cannot be read, none counts as free, and the partition can at best keep
  // the letter it has.
  if (computer->SbGetFreeLetters(free).HasError()) free = 0;
  const std::uint8_t present = h->GetLetter();
  // The partition's own letter is in use by itself, so it is added back to the free ones. With D
  // present and E and F free, the choice is among D, E and F, and an automatic choice with no
  // stored letter gives D rather than moving to E.
  if (IsLetter(present)) free |= DaFreeLetterBit(present);
  const std::uint8_t wanted = data->letter;
  const bool wantedFree = IsLetter(wanted) && (free & DaFreeLetterBit(wanted)) != 0;
  std::uint8_t letter = 0;
  // An explicit letter has no fallback: if it is taken, or is 0, the partition ends up with no
  // letter instead of another one.
  if (data->explicitLetter) {
    if (wantedFree) letter = wanted;
  } else if (TypeIsMounted(h)) {
    if (wantedFree) {
      letter = wanted;
    } else {
      for (std::uint8_t l = 'C'; l <= 'Z' && letter == 0; ++l) {
        if (free & DaFreeLetterBit(l)) letter = l;
      }
    }
  }
  h->SetLetter(letter != 0 ? letter : kNoLetter);
  // The volume is told only when the choice differs from the letter it had on entry, so an
  // unchanged letter causes no call.
  if (Immediate(ctx) && h->VolHandler() && letter != present) {
    std::uint8_t pending = 0;
    // The library keeps the letter; a refusal leaves the model's choice.
    if (Common::Error error = h->VolHandler()->VolSetLetter(letter, pending); error.HasError()) {
      DaReportError(0, h->GetId(), kLetter, error);
    }
  }
}

// Turns a stored letter back into a mere preference, so that a changed type or hidden state may
// drop or replace it. An explicit "no letter" (0) keeps its mark, so such a partition does not
// gain a letter from a later edit.
void ClearExplicitLetter(holder* h) {
  std::shared_ptr<virt_fs> data = GetHolderUserData(h);
  if (data && IsLetter(data->letter)) data->explicitLetter = 0;
}

// ---- Label ----

std::u16string Cut(const std::u16string& label) { return label.substr(0, kMaxLabelChars); }

// The array is zeroed first so that a shorter label leaves no tail of the old one. The label must
// already have gone through Cut, as no length is checked here.
void CopyLabel(char16_t (&to)[resizer::kLabelUnits], const std::u16string& label) {
  std::fill(std::begin(to), std::end(to), 0);
  std::copy(label.begin(), label.end(), to);
}

// The sectors per physical block when the partition starts on one, else 0.
std::uint32_t PhysicalAlignment(holder* h) {
  stddisk* disk = h->Disk();
  if (!disk) return 0;
  const std::uint32_t sector = disk->GetSectorSize();
  const std::uint32_t physical = disk->PhysicalSectorBytes();
  // Equal sector sizes give 0 too, since there is then nothing to align to; a physical size that
  // is no multiple of the sector size is treated the same way.
  if (sector == 0 || physical <= sector || physical % sector != 0) return 0;
  const std::uint64_t perBlock = physical / sector;
  // With 512-byte sectors, 4096-byte blocks and no offset, a block is 8 sectors: a partition at
  // sector 2048 gives 8, while one at 63 leaves a remainder of 7 and gives 0.
  return (h->FirstSector() + disk->PhysicalAlignmentOffset()) % perBlock == 0 ? static_cast<std::uint32_t>(perBlock)
                                                                              : 0;
}

// The engine's route of a label or force-check change: lock, dismount and
// let the resizer write the file system.
void WriteLabelThroughResizer(holder* h, virt_fs& data, bool withAlignment) {
  (void)h->LockVolume(kLockForChange, false);
  // The result of the lock call is ignored and the state asked for instead, because the resizer
  // may write the file system only while the volume is held.
  if (!h->IsVolumeLocked()) DaFail(Msg::Id::DaNoLock);
  if (vol_handler* volume = h->VolHandler()) Common::Error dropped = volume->VolUmount();  // nothing is mounted here
  DaFsRecord* description = data.Description();
  if (!description) DaFail(Msg::Id::DaCannotSetLabel);
  // The alignment travels inside the target parameters, so it must be set before the resizer call;
  // a force-check change passes 0.
  data.target.alignmentSectors = withAlignment ? PhysicalAlignment(h) : 0;
  bool changed = false;
  Common::Error error = resizer::SetVolumeLabel(description->params, data.target, &changed);
  if (error.HasError()) {
    DaReportError(0, h->GetId(), kLabel, error);
    DaFail(Msg::Id::DaCannotSetLabel, error);
  }
}

}  // namespace

std::uint32_t DaPhysicalAlignment(holder* h) { return PhysicalAlignment(h); }

bool DaTypeGetsAutoLetter(holder* h) { return h && TypeIsMounted(h); }

// A disk unplugged under the write is said so, rather than as an internal
// error.
DaTableWriteFailure DaTableWriteFailureOf(stddisk* disk) {
  if (disk && disk->IsGone())
    return {Msg::Id::DaDiskGone, Common::MakeStatusError(drvgate::kDeviceNotConnected, CORVANE_HERE)};
  return {Msg::Id::DaInternalError, {}};
}

// Returns true only if the tables took the change and the disk read back as expected. Null or a
// holder without a disk gives false.
bool DaWriteTablesOf(holder* h) {
  stddisk* disk = h ? h->Disk() : nullptr;
  if (!disk) return false;
  // The table to write must be marked as modified before the rescan. A GPT record marks the
  // leading table, any other record its parent.
  if (auto* gpt = dynamic_cast<GptBaseHolder*>(h)) {
    if (GptTableHolder* leading = gpt->Leading()) leading->SetModified(true);
  } else if (holder* parent = h->Parent()) {
    parent->SetModified(true);
  }
  DaClearWriteFailures(disk);
  // Table kind and partition id are noted before the rescan, to be compared with what is read
  // back. An id of 0 cannot be looked up, so that check is then left out.
  const std::uint32_t kind = disk->GetTableKind(kRecordCurrent);
  const std::uint32_t id = h->GetId();
  bool failed = false;
  RescanHoldersWithFlags(disk->GetComputer(), true, disk, 0, &failed);
  // A disk that could not even be read back (it went away) has not taken
  // the change either.
  if (disk->IsGone() || disk->GetTableKind(kRecordCurrent) != kind) failed = true;
  if (id != 0 && !FindHolderById(id)) failed = true;
  return !failed && !DaTableWriteFailed(disk);
}

void DaSetActive(DaContext& ctx) {
  DaGuarded(ctx, CORVANE_HERE, [&ctx] {
    holder* h = DaRequireHolder(ctx);
    // Planning may go on with a disk that is not writable here; DaSetIndex, SetType and DaSetLabel
    // demand a writable one in both modes.
    if (Immediate(ctx)) RequireWritable(h->Disk());
    LockForChange(ctx, h, true);
    if (IsParameterCase(ctx, h)) {
      DaParams().plannedActive = true;
      DaRefreshParameters(ctx);
      return;
    }
    auto before = SnapshotIfPlanning(ctx, h);
    if (Immediate(ctx)) DaNotifyEdit(kActive, 0);
    ApplyEdit(ctx, h, [h](bool direct) { h->SetActive(direct); });
    // The selection is looked up again after the edit, so the second snapshot shows what the
    // context now selects, or is absent if nothing is.
    QueueIfPlanning(ctx, kActive, std::move(before), DaCurrentHolder(ctx));
  });
}

void DaSetBootcampActive(DaContext& ctx) {
  DaGuarded(ctx, CORVANE_HERE, [&ctx] {
    holder* h = DaRequireHolder(ctx);
    if (Immediate(ctx)) RequireWritable(h->Disk());
    // GPT disks of this system carry no hybrid MBR entry to mark.
  });
}

void DaSetHidden(DaContext& ctx, bool hidden) {
  DaGuarded(ctx, CORVANE_HERE, [&ctx, hidden] {
    holder* h = DaRequireHolder(ctx);
    if (Immediate(ctx)) RequireWritable(h->Disk());
    LockForChange(ctx, h, false);
    if (IsParameterCase(ctx, h)) {
      DaParams().plannedHidden = hidden ? 1 : 0;
      ClearExplicitLetter(h);
      DaRefreshParameters(ctx);
      return;
    }
    auto before = SnapshotIfPlanning(ctx, h);
    if (Immediate(ctx)) DaNotifyEdit(kHidden, 0);
    ApplyEdit(ctx, h, [h, hidden](bool direct) { h->SetHiddenState(hidden ? 1 : 0, direct); });
    holder* after = DaCurrentHolder(ctx);
    // The letter is chosen after the edit because the choice reads the partition's type as it then
    // stands. The explicit mark goes first, or the old letter would be kept whatever the new type.
    if (after) {
      ClearExplicitLetter(after);
      ReassignLetter(ctx, after);
    }
    QueueIfPlanning(ctx, kHidden, std::move(before), after);
  });
}

void DaSetIndex(DaContext& ctx, std::uint32_t index) {
  DaGuarded(ctx, CORVANE_HERE, [&ctx, index] {
    holder* h = DaRequireHolder(ctx);
    RequireWritable(h->Disk());
    LockForChange(ctx, h, false);
    if (IsParameterCase(ctx, h)) {
      DaParams().plannedIndex = index;
      DaRefreshParameters(ctx);
      return;
    }
    auto before = SnapshotIfPlanning(ctx, h);
    if (Immediate(ctx)) DaNotifyEdit(kIndex, 0);
    ApplyEdit(ctx, h, [h, index](bool direct) { h->MoveToSlot(index, direct); });
    QueueIfPlanning(ctx, kIndex, std::move(before), DaCurrentHolder(ctx));
  });
}

namespace {

// Shared by the byte and the GUID form. Just the given form is stored in the partition's data; the
// value for the table is then worked out from both, and the record's class decides which one is
// written.
void SetType(DaContext& ctx, bool guidForm, std::uint8_t byte, const GuidBytes& guid) {
  holder* h = DaRequireHolder(ctx);
  RequireWritable(h->Disk());
  LockForChange(ctx, h, false);
  if (IsParameterCase(ctx, h)) {
    if (guidForm) {
      DaParams().typeGuid = guid;
    } else {
      DaParams().typeByte = byte;
    }
    ClearExplicitLetter(h);
    DaRefreshParameters(ctx);
    return;
  }
  std::shared_ptr<virt_fs> data = GetHolderUserData(h);
  if (!data) DaFail(Msg::Id::DaNoCurrentPartition);
  if (guidForm) {
    data->typeGuid = guid;
  } else {
    data->typeByte = byte;
  }
  // An ordinary stored GUID wins; otherwise the GUID is derived from the type byte, so a byte set
  // on a GPT disk still yields a usable type.
  const GuidBytes effectiveGuid = IsOrdinaryGptType(data->typeGuid) ? data->typeGuid : MbrTypeToGptType(data->typeByte);
  // The byte for an MBR entry also depends on the partition's length and its file system, so it
  // can differ from the byte just stored.
  const std::uint8_t effectiveByte =
      DaEffectiveMbrType(data->typeByte, data->typeGuid, h->SectorCount(), data->params.kind, data->params.fatFlags);
  auto before = SnapshotIfPlanning(ctx, h);
  if (Immediate(ctx)) DaNotifyEdit(kType, 0);
  ApplyEdit(ctx, h, [h, effectiveGuid, effectiveByte](bool direct) {
    if (auto* gpt = dynamic_cast<GptPartitionHolder*>(h)) {
      (void)gpt->SetGptType(effectiveGuid, direct);  // a zero type is not written
    } else {
      (void)h->SetType(effectiveByte, direct);  // a refused byte leaves the entry
    }
  });
  holder* after = DaCurrentHolder(ctx);
  if (after) {
    ClearExplicitLetter(after);
    ReassignLetter(ctx, after);
  }
  QueueIfPlanning(ctx, kType, std::move(before), after);
}

}  // namespace

void DaSetTypeByte(DaContext& ctx, std::uint8_t type) {
  DaGuarded(ctx, CORVANE_HERE, [&ctx, type] { SetType(ctx, false, type, GuidBytes{}); });
}

void DaSetTypeGuid(DaContext& ctx, const GuidBytes& type) {
  DaGuarded(ctx, CORVANE_HERE, [&ctx, &type] { SetType(ctx, true, 0, type); });
}

void DaSetLetter(DaContext& ctx, std::uint8_t letter) {
  DaGuarded(ctx, CORVANE_HERE, [&ctx, letter] {
    // Anything outside A to Z, lower-case letters included, becomes 0, which means no letter.
    const std::uint8_t normal = IsLetter(letter) ? letter : 0;
    holder* h = DaRequireHolder(ctx);
    // The parameter partition still holds the letter it is to give up.
    if (ctx.data && normal != 0) {
      holder* self = DaParameterHolder(ctx);
      // Flushing lets the parameter partition give up the letter first; otherwise ReassignLetter
      // would find it taken and leave this partition without one. The selection is fetched again
      // afterwards, as the flush may have changed it.
      if (self && self->GetLetter() != DaParams().plannedLetter && self->GetLetter() == normal) DaFlush(ctx);
      h = DaRequireHolder(ctx);
    }
    LockForChange(ctx, h, false);
    if (IsParameterCase(ctx, h)) {
      DaParams().plannedLetter = normal;
      ctx.paramsEdited = true;
      DaRefreshParameters(ctx);
      return;
    }
    auto before = SnapshotIfPlanning(ctx, h);
    if (Immediate(ctx)) DaNotifyEdit(kLetter, 0);
    std::shared_ptr<virt_fs> data = GetHolderUserData(h);
    // The wish is stored even if the letter is taken; ReassignLetter decides whether it is
    // granted. With 0 the explicit mark means "keep it without a letter".
    if (data) {
      data->letter = normal;
      data->explicitLetter = 1;
    }
    ReassignLetter(ctx, h);
    QueueIfPlanning(ctx, kLetter, std::move(before), h);
  });
}

void DaSetLabel(DaContext& ctx, const std::u16string& label) {
  DaGuarded(ctx, CORVANE_HERE, [&ctx, &label] {
    holder* h = DaRequireHolder(ctx);
    const bool parameterCase = IsParameterCase(ctx, h);
    // A partition still being prepared need not occupy space yet, so this check is for the others.
    if (!parameterCase && !h->OccupiesSpace()) DaFail(Msg::Id::DaNoCurrentPartition);
    RequireWritable(h->Disk());
    const std::u16string cut = Cut(label);
    if (parameterCase) {
      CopyLabel(ctx.target.label, cut);
      ctx.target.setLabel = 1;
      DaRefreshParameters(ctx);
      return;
    }
    DaSetLastError(ctx, Common::Error());
    std::shared_ptr<virt_fs> data = GetHolderUserData(h);
    // A longest label of 0 marks a file system kind that takes no label.
    if (!data || DaFsMaxLabelLength(data->params.kind) == 0) DaFail(Msg::Id::DaCannotSetLabel);
    auto before = SnapshotIfPlanning(ctx, h);
    // The target is filled before the write because the resizer takes the new label from it. The
    // label shown by the model and the one in the description follow after the write, so a failed
    // write leaves those two unchanged.
    CopyLabel(data->target.label, cut);
    data->target.setLabel = 1;
    if (Immediate(ctx)) {
      DaNotifyEdit(kLabel, 0);
      // The platform has no label function of its own here: the engine writes it.
      WriteLabelThroughResizer(h, *data, true);
    }
    DaHolderDataApplyLabel(*data);
    if (DaFsRecord* description = data->Description()) CopyLabel(description->params.label, cut);
    QueueIfPlanning(ctx, kLabel, std::move(before), h);
  });
}

void DaSetForceCheckFlag(DaContext& ctx) {
  DaGuarded(ctx, CORVANE_HERE, [&ctx] {
    holder* h = DaRequireHolder(ctx);
    const bool parameterCase = IsParameterCase(ctx, h);
    if (!parameterCase && !h->OccupiesSpace()) DaFail(Msg::Id::DaNoCurrentPartition);
    RequireWritable(h->Disk());
    if (parameterCase) {
      ctx.target.forceCheck = 1;
      DaRefreshParameters(ctx);
      return;
    }
    DaSetLastError(ctx, Common::Error());
    std::shared_ptr<virt_fs> data = GetHolderUserData(h);
    if (!data) DaFail(Msg::Id::DaCannotSetLabel);
    auto before = SnapshotIfPlanning(ctx, h);
    // The flag goes through the same resizer call as a label, and the notice and the queued
    // operation also use the label's property number.
    data->target.forceCheck = 1;
    if (Immediate(ctx)) {
      DaNotifyEdit(kLabel, 0);
      WriteLabelThroughResizer(h, *data, false);
    }
    QueueIfPlanning(ctx, kLabel, std::move(before), h);
  });
}

// Stores the value in the partition's data without notice or queue entry; without such data the
// value is dropped.
void DaSetRestored(DaContext& ctx, std::uint32_t value) {
  DaGuarded(ctx, CORVANE_HERE, [&ctx, value] {
    holder* h = DaRequireHolder(ctx);
    std::shared_ptr<virt_fs> data = GetHolderUserData(h);
    if (data) data->restored = value;
    if (!ctx.tmp) (void)h->LockVolume(kLockForChange, false);  // a refusal shows at the commit
  });
}

// Drops the parameter data if the selection is the parameter partition, then queues, detaches the
// partition's data and deletes it from the model. In immediate mode the partition must really be
// locked; in planning a refused lock is passed over.
std::uint64_t DaDeleteCurPart(DaContext& ctx, std::uint32_t flags) {
  std::uint64_t result = 0;
  DaGuarded(ctx, CORVANE_HERE, [&ctx, flags, &result] {
    DaParamState& p = DaParams();
    holder* h = DaCurrentHolder(ctx);
    holder* self = DaParameterHolder(ctx);
    // With parameter data present and no partition on either side, both pointers are null and
    // equal, so this is still the parameter case: the data is dropped and the model is left alone.
    const bool parameterCase = ctx.data && h == self;
    if (!parameterCase && (!h || !h->OccupiesSpace())) DaFail(Msg::Id::DaNoCurrentPartition);
    // Dynamic disks are let through here even when they are not online in the active computer.
    if (h && h->Disk() && !h->Disk()->IsOnlineInActiveComputer() && !h->Disk()->IsDynamic()) {
      DaFail(Msg::Id::DaDiskReadOnly);
    }
    std::unique_ptr<DaHolderSnapshot> pending;
    if (parameterCase) {
      // Taken out before the parameter data is dropped, because it becomes the "before" state of
      // the queued delete below: it shows the partition as it was before its parameters were
      // edited.
      pending = std::move(p.pending);
      if (Immediate(ctx) && self && ctx.data->Description()) DeleteDaFsRecord(ctx.data->Description());
      DaDropParameterData(ctx);
    }
    if (h) {
      if (ctx.tmp) DaFail(Msg::Id::DaNotInTemporaryMode);
      (void)h->LockVolume(kLockForChange, false);
      if (Immediate(ctx) && !h->IsVolumeLocked()) DaFail(Msg::Id::DaNoLock);
      // Pending parameters that draw on this partition must be applied while it still exists.
      if (ctx.data && h == p.sourcePartition.Resolve()) DaFlush(ctx);
      if (Planning(ctx) && (flags & kDeleteQuiet) == 0) {
        std::unique_ptr<DaHolderSnapshot> before =
            parameterCase ? std::move(pending) : std::make_unique<DaHolderSnapshot>(DaHolderSnapshot::Of(h));
        // Deleting a parameter partition is queued just for the edit and format kinds; for other
        // kinds the delete leaves no operation of its own.
        const bool queue = !parameterCase || ctx.initKind == kInitEdit || ctx.initKind == kOpFormatKind;
        const std::uint64_t source = (flags & kDeleteKeepRecord) ? p.sourcePartition.id : 0;
        if (queue) DaQueueOperation(kDelete, std::move(before), nullptr, 0, source);
      }
      std::shared_ptr<virt_fs> data = GetHolderUserData(h);
      if (Immediate(ctx)) {
        if ((flags & kDeleteQuiet) == 0) DaNotifyEdit(kDelete, 0);
        if (data && data->Description()) DeleteDaFsRecord(data->Description());
      } else if (data) {
        if (DaFsRecord* description = data->Description(); description && description->owner.Resolve() == h) {
          description->owner = {};
        }
      }
      stddisk* disk = h->Disk();
      // Immediate mode gives 3 (write and volume) for a plain delete and 6 (volume and clear) for
      // a clear, which leaves the table write out. Outside immediate mode the values are 0 and 4.
      std::uint32_t mode = 0;
      if (flags & kDeleteForClear) mode |= kModelDeleteClear;
      if (Immediate(ctx)) mode |= kModelDeleteVolume;
      if (!(flags & kDeleteForClear) && Immediate(ctx)) mode |= kModelDeleteWrite;
      SetHolderUserData(h, nullptr);
      if (Immediate(ctx)) DaClearWriteFailures(disk);
      if (!h->DeletePartition(mode, nullptr)) DaFail(Msg::Id::DaInternalError);
      // The selection is emptied before the write is checked, so it does not point at the deleted
      // partition even when the table write failed.
      ctx.partition = {};
      if (Immediate(ctx) && DaTableWriteFailed(disk)) FailTableWrite(disk);
    }
    result = 0;
  });
  return result;
}

// Overwrites `count` sectors from `first` in `passes` rounds. Zero sectors or zero passes is a
// success that writes nothing; a cancel or write error stops at once and leaves the sectors
// already written as they are.
Common::Error WipeArea(DaContext& ctx, stddisk* disk, std::uint64_t first, std::uint64_t count, std::uint32_t passes) {
  if (!disk) return DaMakeError(CORVANE_HERE, Msg::Id::DaNoDisk);
  if (count == 0 || passes == 0) return {};
  const std::uint32_t sectorSize = disk->GetSectorSize();
  if (sectorSize == 0 || first > disk->GetSize() || count - 1 > disk->GetSize() - first) {
    return DaMakeError(CORVANE_HERE, Msg::Id::DaNoDisk);
  }
  // Progress is counted in pairs of sectors, so 2048 sectors are reported as 1024 units.
  const std::uint64_t half = count >> 1;
  DaReportProgress(0, static_cast<std::uint32_t>(half), 0, 0, 0, 0);
  Fdisk::AlignedBuffer buffer(kWipeBufferBytes, sectorSize);
  // Sectors per write: 65536 for 512-byte sectors, 8192 for 4096-byte ones. The last write of a
  // pass may be shorter.
  const std::uint64_t chunk = kWipeBufferBytes / sectorSize;
  // The last pass writes zeros: the first byte is 0x00 for an odd number of
  // passes and 0xFF for an even one, inverted after every pass.
  std::uint8_t fill = (passes % 2) != 0 ? 0x00 : 0xFF;
  // Three passes write 0x00, 0xFF, 0x00; two write 0xFF, 0x00.
  for (std::uint32_t pass = 0; pass < passes; ++pass) {
    std::memset(buffer.Data(), fill, kWipeBufferBytes);
    for (std::uint64_t done = 0; done < count;) {
      // Asked before each chunk, so a cancel waits for at most one write of the buffer.
      if (ctx.cancel) return resizer::Canceled(CORVANE_HERE);
      const std::uint64_t n = std::min(chunk, count - done);
      if (Common::Error error = disk->IoOp(Fdisk::kIoWrite, first + done, buffer.Data(), n); error.HasError()) {
        return error;
      }
      done += n;
      // Spreads one scale over all passes. In the second of two passes over 1000 sectors, with 500
      // done, (1000 + 500) / 2 = 750, reported as 375 of 500.
      const std::uint64_t progress = (std::uint64_t{pass} * count + done) / passes;
      DaReportProgress(static_cast<std::uint32_t>(progress >> 1), static_cast<std::uint32_t>(half), 0, 0, 0, 0);
    }
    fill = static_cast<std::uint8_t>(~fill);
  }
  return {};
}

void DaWipe(DaContext& ctx, std::uint32_t passes) {
  // Returns before DaGuarded, so zero passes leave the context untouched.
  if (passes == 0) return;
  DaGuarded(ctx, CORVANE_HERE, [&ctx, passes] {
    // Pending parameters are applied before the selection is read, so the wipe works on the
    // partition as it stands afterwards.
    DaFlush(ctx);
    holder* h = DaCurrentHolder(ctx);
    if (!h || !(h->OccupiesSpace() || h->IsFreeSpace())) DaFail(Msg::Id::DaNoCurrentPartition);
    stddisk* disk = h->Disk();
    if (!disk) DaFail(Msg::Id::DaNoDisk);
    RequireWritable(disk);
    // Free space has no volume of its own to lock, so the disk's table is locked instead.
    LockForChange(ctx, h, !h->OccupiesSpace());
    if (Planning(ctx)) {
      // Queued before the data is blanked below, so the snapshot still shows the old file system;
      // the last argument carries the number of passes.
      DaQueueOperation(kWipe, std::make_unique<DaHolderSnapshot>(DaHolderSnapshot::Of(h)), nullptr, 0, passes);
    }
    std::shared_ptr<virt_fs> data = GetHolderUserData(h);
    resizer::TargetParameters blank;
    blank.alignmentSectors = PhysicalAlignment(h);
    // Refills the parameters with the partition's present place and size before marking them as
    // having no file system, so no stale position stays behind.
    auto recomputeBlank = [&](resizer::PartitionParameters& params) {
      params.disk = disk;
      params.sectorSize = disk->GetSectorSize();
      params.startSector = h->FirstSector();
      params.partitionSectors = h->SectorCount();
      // Shown as an unformatted area; a figure the resizer cannot give stays.
      Common::Error ignored = resizer::CalculateParameters(params, blank);
      params.kind = resizer::kFSNone;
    };
    if (Immediate(ctx)) {
      DaNotifyEdit(kWipe, 0);
      if (vol_handler* volume = h->VolHandler()) Common::Error dropped = volume->VolUmount();  // nothing is mounted
      Common::Error error = WipeArea(ctx, disk, h->FirstSector(), h->SectorCount(), passes);
      if (error.HasError()) {
        // A cancel keeps its own message; any other failure is a wipe error.
        if (error.FindCode(Msg::Id::ResizerCanceled).HasError()) throw DaFailed{Msg::Id::ResizerCanceled, {}};
        DaFail(Msg::Id::DaWipeError, error);
      }
      // Reached only after a complete wipe, as a failure has already left by exception. Planning
      // leaves the description alone and blanks just the partition's own data.
      if (data && data->Description()) recomputeBlank(data->Description()->params);
    }
    if (data) recomputeBlank(data->params);
  });
}

void DaSetLbaFlag(DaContext& ctx, bool on) {
  DaGuarded(ctx, CORVANE_HERE, [&ctx, on] {
    stddisk* disk = DaRequireDisk(ctx);
    if (Immediate(ctx)) RequireWritable(disk);
    holder* table = disk->GetTableHolder(kRecordCurrent);
    if (!ctx.tmp && table) (void)table->LockVolume(kLockForChange, true);
    auto before = SnapshotIfPlanning(ctx, table);
    if (Immediate(ctx)) DaNotifyEdit(kLbaFlag, 0);
    if (auto* plain = dynamic_cast<plain_disk*>(disk)) plain->SetLbaFlag(on ? 1 : 0);
    if (Immediate(ctx)) DaClearWriteFailures(disk);
    // The flag alone changes no entry: this pass brings the partition types in line with it, and
    // its last argument asks for writing in immediate mode alone.
    NormalizePartitionTypes(disk->GetComputer(), on, disk, Immediate(ctx));
    if (Immediate(ctx) && DaTableWriteFailed(disk)) FailTableWrite(disk);
    QueueIfPlanning(ctx, kLbaFlag, std::move(before), disk->GetTableHolder(kRecordCurrent));
  });
}

void DaApplyGeometry(DaContext& ctx) {
  DaGuarded(ctx, CORVANE_HERE, [&ctx] {
    stddisk* disk = DaRequireDisk(ctx);
    if (Immediate(ctx)) RequireWritable(disk);
    if (ctx.tmp) return;
    // Only an MBR table passes the cast; for any other table the call ends without error or
    // change.
    auto* table = dynamic_cast<MbrTableHolder*>(disk->GetTableHolder(kRecordCurrent));
    if (!table) return;
    (void)table->LockVolume(kLockForChange, true);
    for (MbrEntryRecord& e : table->Entries()) {
      if (e.IsEmpty()) continue;
      UpdateEntryChs(e.raw.data(), e.Lba(), *disk, false);
      // Byte 4 of an entry is the type byte, followed by the CHS address of the last sector. An
      // entry at 2048 with 1000 sectors ends at 3047. The sum is widened to 64 bits so that it
      // cannot wrap near the 32-bit limit.
      UpdateEntryChs(e.raw.data() + 4, std::uint64_t{e.Lba()} + e.Count() - 1, *disk, true);
    }
    // Must come before the rescan, which is what carries the changed entries to the disk in
    // immediate mode.
    table->SetModified(true);
    if (Immediate(ctx)) DaClearWriteFailures(disk);
    RescanHoldersWithFlags(disk->GetComputer(), Immediate(ctx), disk, 0, nullptr);
    if (Immediate(ctx) && DaTableWriteFailed(disk)) FailTableWrite(disk);
  });
}

void DaSetUserProperty(DaContext& ctx, std::uint64_t value) {
  DaGuarded(ctx, CORVANE_HERE, [&ctx, value] {
    const std::uint64_t old = ctx.userProperty;
    const std::uint32_t entry = ctx.replayEntryId;
    if (Planning(ctx)) {
      // The answer to the query is stored with the queued operation. The value is passed as two
      // halves: 0x100000005 goes as 5 and then 1.
      const std::uint64_t answer =
          DaUserPropertyQuery(entry, static_cast<std::uint32_t>(old), static_cast<std::uint32_t>(value),
                              static_cast<std::uint32_t>(value >> 32));
      stddisk* disk = DaCurrentDisk(ctx);
      holder* table = disk ? disk->GetTableHolder(kRecordCurrent) : nullptr;
      // The two snapshots are not a before and an after here: the first holds the disk's table,
      // the second the selected partition, and either may be missing.
      DaPlannedOperation& op = DaQueueOperation(
          kUserProperty, table ? std::make_unique<DaHolderSnapshot>(DaHolderSnapshot::Of(table)) : nullptr,
          DaCurrentHolder(ctx) ? std::make_unique<DaHolderSnapshot>(DaHolderSnapshot::Of(DaCurrentHolder(ctx)))
                               : nullptr,
          0, answer);
      op.words[0] = static_cast<std::uint32_t>(old);
      op.words[1] = static_cast<std::uint32_t>(value);
    }
    if (Immediate(ctx)) {
      DaNotifyEdit(kUserProperty, 0);
      // A return of 0 is a refusal. It leaves through DaFail before the assignment below, so the
      // context keeps the old value.
      if (DaUserPropertyCallback(entry, static_cast<std::uint32_t>(old), static_cast<std::uint32_t>(value),
                                 static_cast<std::uint32_t>(value >> 32)) == 0) {
        DaFail(Msg::Id::DaUserPropertyError);
      }
    }
    ctx.userProperty = value;
  });
}
