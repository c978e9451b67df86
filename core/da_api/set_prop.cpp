// The write side of the façade: DaSetProperty, its entry checks, the
// dispatch to the number's row (the object it needs, its value, its setter in
// the property_*.cpp file of its group) and the journalling at its exit.
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "core/codec/host_records.h"
#include "core/da_api/backup.h"
#include "core/da_api/context.h"
#include "core/da_api/da_api.h"
#include "core/da_api/errors.h"
#include "core/da_api/journal.h"
#include "core/da_api/layout.h"
#include "core/da_api/merge_split.h"
#include "core/da_api/params.h"
#include "core/da_api/property_table.h"
#include "core/da_api/strid.h"
#include "core/fdisk/computer.h"
#include "core/fdisk/layouts.h"
#include "core/fdisk/rebuild.h"
#include "core/fdisk/stddisk.h"
#include "core/fdisk/volumelock.h"
#include "properties/property_ids.h"

namespace DaProperty {

using namespace DaProp;

namespace {

// Planning's locks are given back when the journal gets its first entry.
constexpr std::uint32_t kUnlockPlanning = 2;
// The largest parameter block a command takes.
constexpr std::uint32_t kMaxParameterBlock = 16u << 20;

// A length-prefixed block (a 32-bit total length, then the contents) passed
// by address, copied into the journal's entry; null for address 0.
void TakeBlock(SetCall& call) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(static_cast<std::uintptr_t>(call.value));
  if (!p) return;
  const std::uint32_t length = Codec::ViewOver<Codec::HostRecord::ConstBlockHeadView>(p).Length();
  if (length < 4 || length > kMaxParameterBlock) DaFail(Msg::Id::DaInvalidProperty);
  call.owned = std::vector<std::uint8_t>(p, p + length);
  call.block = std::get<std::vector<std::uint8_t>>(call.owned).data();
}

// The copy of a value passed by address, checked before the setter runs.
void TakeValue(const Row& row, SetCall& call) {
  switch (row.value) {
    case Value::kNumber:
      return;
    case Value::kTextOrZero:
      if (call.value == 0) return;  // the empty text; nothing to keep
      [[fallthrough]];
    case Value::kText: {
      std::optional<std::u16string> text = ReadText(call.value);
      if (!text) DaFail(Msg::Id::DaInvalidProperty);
      call.text = *text;
      call.owned = std::move(*text);
      return;
    }
    case Value::kBlock:
      TakeBlock(call);
      return;
    case Value::kGuid: {
      const auto* p = reinterpret_cast<const std::uint8_t*>(static_cast<std::uintptr_t>(call.value));
      if (!p) DaFail(Msg::Id::DaInvalidProperty);
      std::copy(p, p + call.guid.size(), call.guid.begin());
      call.owned = call.guid;
      return;
    }
  }
}

// An edit of the working parameters initialises them first (a failed
// initialisation leaves the last error, and the call is journalled all the
// same) and computes the placement and limits again after.
void RunEdit(const Row& row, SetCall& call) {
  DaContext& ctx = call.ctx;
  DaContextInit(ctx, kInitEdit);
  if (ctx.lastError.HasError()) return;
  ctx.paramsEdited = true;
  row.set(call);
  DaRefreshParameters(ctx);
}

void Dispatch(SetCall& call) {
  const Row& row = RowOf(call.number);
  switch (row.write) {
    case Write::kNone:
      DaFail(Msg::Id::DaInvalidProperty);
    case Write::kComputer:
      call.computer = DaRequireComputer(call.ctx);
      break;
    case Write::kDisk:
      call.disk = DaRequireDisk(call.ctx);
      break;
    case Write::kPartition:
      call.partition = DaRequireHolder(call.ctx);
      break;
    case Write::kEdit:
    case Write::kAny:
      break;
  }
  TakeValue(row, call);
  if (row.write == Write::kEdit) {
    RunEdit(row, call);
  } else {
    row.set(call);
  }
}

bool Journalled(const SetCall& call) {
  const DaContext& ctx = call.ctx;
  if (!call.journal) return false;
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
void JournalRestoreModeOfCopy(const DaContext& ctx, DaChangeJournal& journal) {
  const std::uint32_t mode = ctx.restoreMode;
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

// Appends a set call that succeeded to the journal; the first entry gives
// planning's locks back and reads the changed disks again.
std::uint64_t AppendToJournal(SetCall& call) {
  const DaContext& ctx = call.ctx;
  DaChangeJournal& journal = DaJournal();
  DaInvalidateLayout();
  if (journal.Empty()) {
    if (!ctx.noRelock) UnlockAllVolumes(kUnlockPlanning);
    if (!ctx.batchLoading) {
      for (da_computer* c = da_computer::GetFirst(); c; c = da_computer::NextComputer(c)) RescanChangedDisks(c, false);
    }
  }
  if (IsDiskCopy(call.journalNumber)) JournalRestoreModeOfCopy(ctx, journal);
  return journal.Append(call.journalNumber, call.journalValue, std::move(call.owned));
}

}  // namespace

Common::Error SetError(Common::MessageId id) { return DaMakeError(CORVANE_HERE, id); }

void ThrowLastError(const DaContext& ctx) {
  const Common::Error& error = ctx.lastError;
  if (error.HasError()) throw error;
}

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

}  // namespace DaProperty

std::uint64_t DaSetProperty(std::uint32_t number, std::uint64_t value) {
  DaContext& ctx = DaCtx();
  if (number != DaProp::kCancelFlag) ctx.lastError = Common::Error();
  ctx.cancel = 0;

  // Consistency mode checks instead of changing anything.
  if (ctx.consistency && number != DaProp::kConsistency) {
    const std::uint64_t present = DaGetProperty(number);
    ctx.lastError = present == value ? Common::Error() : DaMakeError(CORVANE_HERE, Msg::Id::DaConsistency);
    return 0;
  }

  DaRecordStoredResize(number, value);
  DaProperty::SetCall call(ctx);
  call.number = number;
  call.value = value;
  call.journalNumber = number;
  call.journalValue = value;
  call.journal = DaProperty::RowOf(number).journal == DaProperty::Journal::kJournal;
  try {
    DaProperty::Dispatch(call);
  } catch (const DaFailed& failed) {
    ctx.lastError = DaMakeError(CORVANE_HERE, failed.id);
    if (failed.cause.HasError()) ctx.lastError.AddError(failed.cause);
    return 0;
  } catch (const Common::Error& error) {
    ctx.lastError = error;
    return 0;
  }
  if (!DaProperty::Journalled(call)) return call.result;
  return DaProperty::AppendToJournal(call);
}
