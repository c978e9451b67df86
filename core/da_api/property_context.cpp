// The context group of the property rows: the context's modes and settings,
// the sort settings, the settings stack, the planned-operation cursor and the
// façade-wide commands.
#include <algorithm>

#include "core/common/guid.h"
#include "core/da_api/backup.h"
#include "core/da_api/context.h"
#include "core/da_api/da_api.h"
#include "core/da_api/engine.h"
#include "core/da_api/errors.h"
#include "core/da_api/fs_records.h"
#include "core/da_api/holder_query.h"
#include "core/da_api/journal.h"
#include "core/da_api/layout.h"
#include "core/da_api/merge_split.h"
#include "core/da_api/params.h"
#include "core/da_api/planned_ops.h"
#include "core/da_api/property_table.h"
#include "core/da_api/strid.h"
#include "core/fdisk/engine.h"
#include "core/fdisk/holder.h"
#include "core/fdisk/layouts.h"
#include "properties/property_ids.h"

namespace DaProperty {

using namespace DaProp;

namespace {

// The planned operation under the cursor of op mode; null when none.
const DaPlannedOperation* OperationUnderCursor(const DaContext& ctx) {
  // The cursor is checked against the list on every use, because a replay or a free can change the
  // list after the cursor was placed. The pointer returned is good only while the list stays
  // unchanged.
  const auto& ops = DaPlannedOperations();
  if (ctx.opCursor < 0 || static_cast<std::size_t>(ctx.opCursor) >= ops.size()) return nullptr;
  return &ops[static_cast<std::size_t>(ctx.opCursor)];
}

// Pushes the present value of a number (the selection for 84, nothing for the
// marker 216) on the settings stack.
void PushSetting(SetCall& call, std::uint64_t number) {
  DaContext& ctx = call.ctx;
  DaStackRecord record;
  record.number = static_cast<std::uint32_t>(number);
  if (number != kStackMark) {
    // The selection is kept as a holder reference and resolved again when it is popped, so the
    // record does not rest on the holder's present address.
    if (number == kHolder) {
      record.holder = DaHolderRef::Of(DaCurrentHolder(call.ctx));
    } else {
      record.value = DaGetProperty(static_cast<std::uint32_t>(number));
      // A failed read is thrown before anything is pushed, so the stack stays as it was.
      if (DaGetLastError().HasError()) throw DaGetLastError();
    }
  }
  ctx.stack.push_back(record);
  // The decision follows the number that was pushed, and it overwrites whatever the call held
  // before. SetPushSort relies on setting the flag again afterwards.
  call.journal = !IsModeSetting(record.number);
}

// Sets `number` back to a pushed value: a mode setting as it is, any other
// number in temporary mode, so that the restore is not journalled.
void RestoreSetting(DaContext& ctx, const DaStackRecord& record, std::uint32_t number) {
  // The selection comes first because its record holds a reference and no value.
  if (number == kHolder) {
    DaSelectPartition(ctx, record.holder.Resolve());
    return;
  }
  if (IsModeSetting(number)) {
    DaSetProperty(number, record.value);
    return;
  }
  // The former mode is kept and put back, so a pop made while temporary mode is already on does
  // not switch it off.
  const bool savedTmp = ctx.tmp;
  ctx.tmp = true;
  DaSetProperty(number, record.value);
  ctx.tmp = savedTmp;
}

}  // namespace

// ---- Reads ----

std::uint64_t GetDefaultGroup(const GetCall& call) {
  DaContext& ctx = call.ctx;
  // The address points into the context itself, so SetCreateGroup changes the bytes behind an
  // address handed out earlier. Without a default group the answer is 0.
  return ctx.hasDefaultGroup ? Address(ctx.defaultGroup.data()) : 0;
}

std::uint64_t GetComputer(const GetCall& call) { return call.ctx.computerId; }

std::uint64_t GetCurDisk(const GetCall& call) { return call.ctx.diskNumber; }

std::uint64_t GetCurPool(const GetCall& call) { return call.ctx.pool; }

std::uint64_t GetIncludeDynamic(const GetCall& call) { return Flag(call.ctx.includeDynamic); }

std::uint64_t GetGptNoMsr(const GetCall& call) { return Flag(call.ctx.gptNoMsr); }

std::uint64_t GetHolder(const GetCall& call) { return Address(DaCurrentHolder(call.ctx)); }

std::uint64_t GetMergeParams(const GetCall& call) {
  DaContext& ctx = call.ctx;
  return DaMergeGetParams(ctx);
}

std::uint64_t GetSplitParams(const GetCall& call) {
  DaContext& ctx = call.ctx;
  return DaSplitGetParams(ctx);
}

// 100, 101: storage pools are never available here.
std::uint64_t GetPool(const GetCall&) { DaFail(Msg::Id::DaNoStoragePool); }

std::uint64_t GetRestoreMode(const GetCall& call) { return call.ctx.restoreMode; }

std::uint64_t GetSnapCopyFlags(const GetCall& call) { return call.ctx.snapCopyFlags; }

// In op mode: the length the operation under the cursor gives its partition.
std::uint64_t GetUserProperty(const GetCall& call) {
  // Outside op mode this is the stored number. In op mode, a cursor on no operation and an
  // operation without an after snapshot both read as 0.
  const DaContext& ctx = call.ctx;
  if (!ctx.opMode) return ctx.userProperty;
  const DaPlannedOperation* op = OperationUnderCursor(ctx);
  return op && op->after ? op->after->count : 0;
}

// The context plays no part in this read or the next three: the backup settings are kept outside
// it.
std::uint64_t GetAutoCloseArchive(const GetCall&) { return Flag(DaBackupAutoClose()); }

std::uint64_t GetBackupCommit(const GetCall&) { return Flag(DaBackupAnythingMarked()); }

std::uint64_t GetBackupOpMode(const GetCall&) { return Flag(DaBackupOpMode()); }

std::uint64_t GetBackupParams(const GetCall&) { return DaBackupParameters(); }

std::uint64_t GetCancelFlag(const GetCall& call) { return call.ctx.cancel; }

std::uint64_t GetConsistency(const GetCall& call) { return Flag(call.ctx.consistency); }

std::uint64_t GetDeactPart(const GetCall& call) { return call.ctx.deactPart; }

std::uint64_t GetNoRelock(const GetCall& call) { return Flag(call.ctx.noRelock); }

std::uint64_t GetOpMode(const GetCall& call) { return Flag(call.ctx.opMode); }

// Serves as the loop condition of a walk: send op_next 0, then read the entry and send a non-zero
// op_next for as long as this answers 1.
std::uint64_t GetOpNext(const GetCall& call) { return Flag(OperationUnderCursor(call.ctx) != nullptr); }

std::uint64_t GetOpPart(const GetCall& call) { return Flag(call.ctx.opPart); }

std::uint64_t GetOriginal(const GetCall& call) { return Flag(call.ctx.original); }

// A count of 0 or more reads as allowed, a negative one as held back.
std::uint64_t GetRefreshAllow(const GetCall&) { return Flag(GetNotifySuspendCount() >= 0); }

// Gives the raw count behind GetRefreshAllow. It can be negative, hence the sign extension.
std::uint64_t GetRefreshPrevent(const GetCall&) { return SignExtend(GetNotifySuspendCount()); }

// The sort reads answer from the same record that SetSort writes. PushSetting also goes through
// them, so what they return is what a later pop sets again.
std::uint64_t GetSortAdvanced(const GetCall&) { return DaSortSettingsRecord().showAdvanced; }

std::uint64_t GetSortComputer(const GetCall&) { return DaSortSettingsRecord().computer; }

std::uint64_t GetSortDescending(const GetCall&) { return DaSortSettingsRecord().descending; }

std::uint64_t GetSortDisk(const GetCall&) { return DaSortSettingsRecord().disk; }

std::uint64_t GetSortLetters(const GetCall&) { return DaSortSettingsRecord().letterKind; }

std::uint64_t GetSortMethod(const GetCall&) { return DaSortSettingsRecord().kind; }

std::uint64_t GetSortNumber(const GetCall&) { return DaSortSettingsRecord().byNumber; }

std::uint64_t GetSortNumbers(const GetCall&) { return DaSortSettingsRecord().numberSelector; }

std::uint64_t GetSortSkipUnallocated(const GetCall&) { return DaSortSettingsRecord().skipUnallocated; }

// The text identity of the selection's deepest level.
std::uint64_t GetStrid(const GetCall& call) {
  // A selected partition hides the disk and a selected disk hides the computer. The order of the
  // tests decides which identity is given.
  if (holder* h = DaCurrentHolder(call.ctx)) return Address(FormatPartitionStrId(h));
  if (stddisk* d = DaCurrentDisk(call.ctx)) return Address(FormatDiskStrId(d, false, true));
  return Address(FormatComputerStrId(DaCurrentComputer(call.ctx), call.ctx.archiveIndex));
}

std::uint64_t GetTmp(const GetCall& call) { return Flag(call.ctx.tmp); }

std::uint64_t GetTraceDisk(const GetCall& call) { return call.ctx.traceDisk; }

std::uint64_t GetTraceSector(const GetCall& call) { return call.ctx.traceSector; }

std::uint64_t GetFsLen(const GetCall&) { return DaFsRecordCount(); }

std::uint64_t GetHistoryLen(const GetCall&) { return DaJournal().Count(); }

std::uint64_t GetIsContext(const GetCall& call) {
  holder* h = DaCurrentHolder(call.ctx);
  // Both holders can be null at once; the first test keeps that from counting as a match.
  return Flag(h && h == DaParameterHolder(call.ctx));
}

std::uint64_t GetOpCode(const GetCall& call) {
  const DaPlannedOperation* op = OperationUnderCursor(call.ctx);
  return op ? op->code : 0;
}

std::uint64_t GetOpDuration(const GetCall& call) {
  const DaPlannedOperation* op = OperationUnderCursor(call.ctx);
  // A queued operation has a duration of at least 1, so 0 here means that the cursor is on no
  // operation.
  return op ? op->duration : 0;
}

// Counts the whole list, whatever the cursor or op mode says.
std::uint64_t GetOpLen(const GetCall&) { return DaPlannedOperations().size(); }

std::uint64_t GetSortSize(const GetCall&) { return DaHolderQueryCount(); }

// Markers are records too and are counted.
std::uint64_t GetStackLen(const GetCall& call) { return call.ctx.stack.size(); }

std::uint64_t GetUseBareMetal(const GetCall& call) { return Flag(call.ctx.useBareMetal); }

// ---- The settings stack ----

void SetPush(SetCall& call) { PushSetting(call, call.value); }

// Pushes a marker, then every sort setting.
void SetPushSort(SetCall& call) {
  // The marker goes in first, so it lies under the settings and one pop with the marker as its
  // value drops them together. Single pops restore them in reverse order, starting with
  // kSortSkipUnallocated.
  PushSetting(call, kStackMark);
  for (std::uint32_t s : {kSortAdvanced, kSortDescending, kSortDisk, kSortLetters, kSortMethod, kSortNumber,
                          kSortNumbers, kSortSkipUnallocated}) {
    PushSetting(call, s);
  }
  // Has to come after the loop, because each PushSetting call writes this flag anew.
  call.journal = false;
}

// Pops the top record and sets its number (or the number the value names)
// back; with the marker as the value, pops down to and with the last marker.
void SetPop(SetCall& call) {
  DaContext& ctx = call.ctx;
  const std::uint64_t number = call.value;
  // Checked for the marker form as well, so clearing an empty stack is an error too.
  if (ctx.stack.empty()) DaFail(Msg::Id::DaStackUnderflow);
  call.journal = !IsModeSetting(static_cast<std::uint32_t>(number)) && number != kStackMark;
  // Values dropped this way are thrown away, not restored. A stack of A, marker, B, C becomes just
  // A; with no marker in it, the stack ends up empty.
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
  // A marker on top is used up by a single pop and sets nothing, even when the call names a
  // number.
  if (record.number == kStackMark) return;
  // Naming a number carries the value over to another setting: a pushed kSortDisk of 3, popped
  // with kSortComputer as the value, sets the computer to 3. A value of 0 gives the record back to
  // its own number.
  const std::uint32_t target = number == 0 ? record.number : static_cast<std::uint32_t>(number);
  RestoreSetting(ctx, record, target);
  // The restore runs as a property call of its own and reports through the last error; throwing it
  // makes the pop fail as well. The record is already off the stack by then, so a second pop takes
  // the next one.
  Common::Error error = DaGetLastError();
  if (error.HasError()) throw error;
}

// ---- Sort settings: the holder query runs again when the order changes ----

void SetSort(SetCall& call) {
  DaSortSettings& s = DaSortSettingsRecord();
  const std::uint64_t value = call.value;
  // Selector settings keep the low 32 bits, while the on/off settings test the full value, so any
  // non-zero value turns them on.
  const std::uint32_t v = static_cast<std::uint32_t>(value);
  bool rerun = true;
  switch (call.number) {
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
      // The letter kind matters only while the list is ordered by letter. In other orders it is
      // stored for later and the query is left alone.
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
      // The counterpart of the letter case: the number selector matters only while ordering by
      // number.
      rerun = s.kind == kSortByLetterOrNumber && s.byNumber;
      break;
    case kSortSkipUnallocated:
      s.skipUnallocated = value != 0;
      break;
    default:
      break;
  }
  // Runs last, so that the query works with the new setting.
  if (rerun) DaRunHolderQuery();
}

// ---- Modes and settings ----

// Numbers that take the call and change nothing (94, 102, 223; 315 with a
// current computer).
void Ignore(SetCall&) {}

void SetClearFlags(SetCall&) { ClearAllHolderMarks(); }

void SetCreateGroup(SetCall& call) {
  DaContext& ctx = call.ctx;
  Common::Guid guid;
  Common::GenerateGuid(guid);
  const auto bytes = guid.ToBytes();
  // The bytes are in place before the flag makes GetDefaultGroup hand them out. A second call
  // replaces the group made by the first.
  std::copy(bytes.begin(), bytes.end(), ctx.defaultGroup.begin());
  ctx.hasDefaultGroup = true;
}

void SetFlush(SetCall& call) { call.result = DaFlush(call.ctx); }

void SetBackupFastCheck(SetCall&) { DaRefreshAllPartitions(true, 0); }

void SetBackupDiscard(SetCall& call) {
  DaContext& ctx = call.ctx;
  DaDiscardBackup(ctx);
}

void SetValidateOps(SetCall&) {
  // The layout's current state is cleared before the replay, so the plan is replayed rather than
  // taken as already up to date.
  DaClearLayoutCurrent();
  DaRebuildLayout(kReplayPlain);
}

void SetIncludeDynamic(SetCall& call) { call.ctx.includeDynamic = call.value != 0; }

void SetGptNoMsr(SetCall& call) { call.ctx.gptNoMsr = call.value != 0; }

void SetRestoreMode(SetCall& call) { call.ctx.restoreMode = static_cast<std::uint32_t>(call.value); }

void SetSnapCopyFlags(SetCall& call) { call.ctx.snapCopyFlags = static_cast<std::uint32_t>(call.value); }

void SetAutoCloseArchive(SetCall& call) { DaSetBackupAutoClose(call.value != 0); }

void SetBackupOpMode(SetCall& call) { DaSetBackupOpMode(call.value != 0); }

void SetBackupParams(SetCall& call) {
  if (!DaSetBackupParameters(call.value)) DaFail(Msg::Id::DaInvalidProperty);
}

void SetVssSnapshotParams(SetCall& call) {
  if (!DaSetSnapshotParameters(call.value)) DaFail(Msg::Id::DaInvalidProperty);
}

void SetBackupCommit(SetCall& call) {
  // The value is the address of an image builder; 0 becomes a null pointer.
  DaCommitBackup(call.ctx, reinterpret_cast<DaBackupImageBuilder*>(static_cast<std::uintptr_t>(call.value)));
}

// Kept as 0 or 1. LockDisk raises the same flag when a lock cannot be taken, and a client can
// lower it here.
void SetCancelFlag(SetCall& call) { call.ctx.cancel = call.value != 0 ? 1 : 0; }

// Only a value of exactly 1 turns this on; 2 turns it off, unlike the other flags in this group.
void SetConsistency(SetCall& call) { call.ctx.consistency = call.value == 1; }

void SetDiscardRedo(SetCall& call) {
  // Without a cursor in the journal and with a value of 0, the call leaves the layout alone. A
  // non-zero value forces the rebuild.
  if (DaJournal().CursorSet() || call.value != 0) {
    DaInvalidateLayout();
    DaRebuildLayout(kReplayPlain);
  }
}

void SetLockForceReboot(SetCall& call) { call.result = 1; }

void SetNoRelock(SetCall& call) { call.ctx.noRelock = call.value != 0; }

void SetOpMode(SetCall& call) {
  // The journal is replayed before the mode goes on, so the reads that depend on op mode find a
  // fresh list. The cursor is not placed here: a client sends op_next 0 to reach the first entry.
  if (call.value != 0) DaRebuildLayout(kReplayPlain);
  call.ctx.opMode = call.value != 0;
}

// Moves the cursor over the planned operations: 0 to the first, any other
// value to the next (past the last: none).
void SetOpNext(SetCall& call) {
  DaContext& ctx = call.ctx;
  // The size is made signed, since the cursor uses -1 for "none" and an unsigned comparison would
  // turn that into a huge number.
  const auto size = static_cast<std::int64_t>(DaPlannedOperations().size());
  // With three operations, 0 puts the cursor on 0 and later calls give 1, 2 and -1. Once at -1 it
  // stays there until a call with 0 starts again.
  if (call.value == 0) {
    ctx.opCursor = size > 0 ? 0 : -1;
  } else if (ctx.opCursor >= 0) {
    ctx.opCursor = ctx.opCursor + 1 < size ? ctx.opCursor + 1 : -1;
  }
}

void SetOpPart(SetCall& call) { call.ctx.opPart = call.value != 0; }

void SetOriginal(SetCall& call) { call.ctx.original = call.value != 0; }

void SetProgressCheck(SetCall& call) { DaSetActiveOperation(static_cast<std::uint32_t>(call.value)); }

void SetRefreshAllow(SetCall& call) {
  if (call.value != 0 && GetNotifySuspendCount() < 0) {
    NotifyResumeEx(true);
  } else {
    NotifySuspend(false);
  }
}

void SetRefreshPrevent(SetCall& call) { NotifySuspend(call.value != 0); }

// RestoreSetting raises the same flag for the length of one restore and then returns to the mode
// chosen here.
void SetTmp(SetCall& call) { call.ctx.tmp = call.value != 0; }

void SetTraceDisk(SetCall& call) { call.ctx.traceDisk = static_cast<std::uint32_t>(call.value); }

// Sectors keep all 64 bits of the value, while the disk number above is cut to 32.
void SetTraceSector(SetCall& call) { call.ctx.traceSector = call.value; }

void SetUseBareMetal(SetCall& call) { call.ctx.useBareMetal = call.value != 0; }

}  // namespace DaProperty
