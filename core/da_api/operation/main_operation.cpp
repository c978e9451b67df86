/*
 * Holds what merge and split share: running a check, a plan or a commit, and the façade calls,
 * parameter blocks, progress arithmetic and restoring scopes beneath them. Check and commit set
 * the phase and call Start; a check turns the resulting status into an error, while a commit steps
 * the mover until it stops and then judges success by the status. That status links the parts: the
 * free-space, lock and resize helpers write it, and the error builders read it. Hooks and the
 * façade's selection are global, so the scopes here save what they replace and put it back.
 */
#include "core/da_api/operation/main_operation.h"

#include <cmath>
#include <cstring>

#include "core/common/format_message.h"
#include "core/common/message_catalog.h"
#include "core/da_api/context.h"
#include "core/da_api/da_api.h"
#include "core/da_api/engine.h"
#include "core/da_api/errors.h"
#include "core/da_api/layout.h"
#include "core/da_api/volume_rebind.h"
#include "core/fdisk/computer.h"
#include "core/fdisk/engine.h"
#include "core/fdisk/holder.h"
#include "core/fdisk/layouts.h"
#include "core/fdisk/queries.h"
#include "core/fdisk/refresh.h"
#include "core/fdisk/stddisk.h"
#include "core/fdisk/volume.h"
#include "core/file/filesys/mount/mount.h"
#include "core/resizer/library/errors.h"
#include "messages/core_da_api.h"

namespace parter_operation {

using namespace DaProp;

// ---------------------------------------------------------------------------
// Façade calls

namespace facade {

std::uint64_t Get(std::uint32_t number) { return DaGetProperty(number); }
std::uint64_t Set(std::uint32_t number, std::uint64_t value) { return DaSetProperty(number, value); }
void Select(std::uint64_t holderId) { Set(kId, holderId); }

bool Initialise() {
  Set(kContext, 0);
  return LimitsFilled();
}

bool LimitsFilled() { return Get(kIsContextFilled) != 0; }

void Flush() { Set(kFlush, 0); }

void UnlockAfterFlush(std::uint64_t holderId) {
  Select(holderId);
  holder* h = DaCurrentHolder();
  if (!h) return;
  h->UnlockVolume(3);
  Set(kFlushCache, 0);
}

PartitionFacts ReadPartition() {
  PartitionFacts facts;
  facts.disk = Get(kDisk);
  facts.begin = Get(kBegin);
  facts.size = Get(kSize);
  facts.fullBegin = Get(kFullBegin);
  facts.region = Get(kUnallocatedBegin);
  facts.regionLength = Get(kUnallocatedSize);
  facts.kind = Get(kFs);
  facts.blocks = Get(kBlocks);
  facts.freeBlocks = Get(kBlocksFree);
  facts.block = Get(kBlock);
  return facts;
}

// Holders that take no space or have no disk are passed over first, so the disk number is read
// only through a valid pointer.
std::uint64_t PartitionAt(std::uint64_t disk, std::uint64_t first) {
  for (holder* h = NextHolder(nullptr); h; h = NextHolder(h)) {
    if (!h->OccupiesSpace() || !h->Disk() || h->Disk()->GetDiskNumber() != disk) continue;
    if (h->FirstSector() == first) return h->GetId();
  }
  return 0;
}

void CommitLayouts() {
  SaveAllDiskLayouts();
  ResetAllDisks();
}

}  // namespace facade

// ---------------------------------------------------------------------------
// Parameter blocks

std::uint8_t* NewParameterBlock(std::uint32_t length) {
  // The trailing parentheses zero the block, so a field that nobody fills reads as 0. The length
  // counts its own four bytes and must therefore be at least 4.
  auto* block = new std::uint8_t[length]();
  std::memcpy(block, &length, 4);
  return block;
}

// A missing block has length 0, so a caller can compare the length with the one it expects before
// it reads further.
std::uint32_t ParameterBlockLength(const std::uint8_t* block) {
  std::uint32_t length = 0;
  if (block) std::memcpy(&length, block, 4);
  return length;
}

// The order of the five counts is the block's layout: ReadCounts must use the same one, and 20
// bytes must be free at the target.
void WriteCounts(std::uint8_t* at, const OperationStatistics& statistics) {
  const std::uint32_t counts[5] = {statistics.sparse, statistics.links, statistics.encrypted, statistics.compressed,
                                   statistics.notOpened};
  std::memcpy(at, counts, sizeof counts);
}

// The list of objects is not part of the block, so its pointer stays null in the result.
OperationStatistics ReadCounts(const std::uint8_t* at) {
  std::uint32_t counts[5] = {};
  if (at) std::memcpy(counts, at, sizeof counts);
  OperationStatistics statistics;
  statistics.sparse = counts[0];
  statistics.links = counts[1];
  statistics.encrypted = counts[2];
  statistics.compressed = counts[3];
  statistics.notOpened = counts[4];
  return statistics;
}

// ---------------------------------------------------------------------------
// Progress

std::size_t ProgressTracker::AddRange(double weight) {
  // A new range has a total of 0 and so adds no open work until its first report. Ranges are only
  // ever appended, which keeps the returned index valid.
  ranges_.push_back({0, 0, weight});
  return ranges_.size() - 1;
}

// While a range's total stays the same, progress moves the position by weight times scale. A new
// total instead recomputes the scale, spreading the remaining position over all open work. With
// weight 1, a report of 0 of 100 sets the scale to 0.01, and 50 of 100 then moves the position to
// 0.5. If a second range now reports 0 of 100, 150 units are open and each is worth 0.5 / 150.
double ProgressTracker::Update(std::size_t index, std::uint64_t done, std::uint64_t total) {
  Range& range = ranges_[index];
  // Without this limit the unsigned subtraction of done from total below would wrap to a huge
  // amount of open work.
  if (done > total) done = total;
  if (total == range.total) {
    // A range that reports less than before keeps its count.
    if (done > range.done) {
      position_ += range.weight * scale_ * static_cast<double>(done - range.done);
      range.done = done;
    }
  } else {
    // Work already done when the total changes is not credited: a first report of 30 of 100 leaves
    // the position at 0 and spreads it over the other 70.
    range.done = done;
    range.total = total;
    double open = 0;
    for (const Range& r : ranges_) open += static_cast<double>(r.total - r.done);
    // With no open work the old scale stays, which avoids a division by zero.
    if (open > 0) scale_ = (1.0 - position_) / open;
  }
  return position_;
}

ProgressScope::ProgressScope(ProgressTracker& tracker, OperationProgress callback, double weight)
    : tracker_(tracker), callback_(callback), range_(tracker.AddRange(weight)) {}

void ProgressScope::Update(std::uint64_t done, std::uint64_t total, std::uint32_t a, std::uint32_t b,
                           std::uint32_t c, std::uint32_t d) {
  const double position = tracker_.Update(range_, done, total);
  const double scaled = position * 2147483647.0;
  // The comparison is negated so that a NaN, like a position at or past 1, becomes the end value
  // before the cast. A position of 0.5 gives 1073741823.
  const std::uint32_t value =
      !(scaled < 2147483647.0) ? 2147483647u : static_cast<std::uint32_t>(scaled > 0 ? scaled : 0);
  // The test for 0 lets the first report through even when its value is 0; after a value above 0,
  // only growth is reported.
  if (value > last_ || last_ == 0) {
    if (callback_) callback_(value, 0x7FFFFFFF, a, b, c, d);
    last_ = value;
  }
}

namespace {
// The façade's hook is a plain function without a context argument, so the innermost living scope
// has to be found through this pointer.
ResizeProgressScope* g_resizeScope = nullptr;
}  // namespace

ResizeProgressScope::ResizeProgressScope(ProgressTracker& tracker, OperationProgress callback, double weight)
    : scope_(tracker, callback, weight), outer_(g_resizeScope), formerHook_(DaGetProgressOverrideHook()) {
  // The outer scope and the former hook were saved by the initialisers, before these lines replace
  // them. Nested scopes must end in reverse order, or an ended scope could become current again.
  g_resizeScope = this;
  DaSetProgressOverrideHook(&ResizeProgressScope::Forward);
}

ResizeProgressScope::~ResizeProgressScope() {
  DaSetProgressOverrideHook(formerHook_);
  g_resizeScope = outer_;
}

// The first two arguments of the façade's report are taken as the done and total counts of the
// scope's range; the other four pass through unchanged.
void ResizeProgressScope::Forward(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d,
                                  std::uint32_t e, std::uint32_t f) {
  if (g_resizeScope) g_resizeScope->scope_.Update(a, b, c, d, e, f);
}

// ---------------------------------------------------------------------------
// Selection and journal scopes

UndoDaApiParametrs::UndoDaApiParametrs()
    : armed_(true), computer_(DaGetProperty(kComputer)), disk_(DaGetProperty(kCurDisk)),
      partition_(DaGetProperty(kId)) {}

UndoDaApiParametrs::~UndoDaApiParametrs() { Restore(); }

void UndoDaApiParametrs::Restore() {
  // The derived destructor calls this and the base destructor calls it again; the flag makes the
  // second call do nothing.
  if (!armed_) return;
  armed_ = false;
  DaSetProperty(kTmp, 1);
  DaSetProperty(kId, partition_);
  DaSetProperty(kCurDisk, disk_);
  DaSetProperty(kComputer, computer_);
}

UndoDaApi::UndoDaApi(bool rollback) : rollback_(rollback) {
  if (rollback_) {
    // The base constructor has already saved the selection here, so it is the one from before the
    // mark.
    DaSetProperty(kTmp, 0);
    DaSetProperty(kOpMark, 0);
  }
}

UndoDaApi::~UndoDaApi() {
  if (rollback_) {
    // The cursor goes back first, so that the undone edits count as redo when the redo is
    // discarded. The selection follows last, when the model again holds what it held when the ids
    // were saved.
    DaMoveJournalCursor(false, false, 0);
    rollback_ = false;
    DaSetProperty(kDiscardRedo, 0);
    DaSetProperty(kTmp, 1);
  }
  Restore();
}

// ---------------------------------------------------------------------------
// The lock question

namespace {
bool g_lockHookSaved = false;
VolumeLockPromptHook g_formerLockHook = nullptr;

// Takes itself out before it answers, so one installation answers one question; a further one goes
// to the former hook.
int AnswerLockQuestion(std::uint32_t, std::uint32_t, const char16_t*, Common::Error) {
  RemoveLockQuestionHook();
  return kVolLockDismount;
}
}  // namespace

void InstallLockQuestionHook() {
  // A second installation must not save this hook as its own predecessor, or removal could never
  // bring back the real one.
  if (!g_lockHookSaved) {
    g_formerLockHook = GetVolumeLockPromptHook();
    g_lockHookSaved = true;
  }
  SetVolumeLockPromptHook(&AnswerLockQuestion);
}

void RemoveLockQuestionHook() {
  // LockVolumes calls this after each lock, whether or not a question came up and already removed
  // the hook.
  if (!g_lockHookSaved) return;
  SetVolumeLockPromptHook(g_formerLockHook);
  g_lockHookSaved = false;
  g_formerLockHook = nullptr;
}

// ---------------------------------------------------------------------------
// The operation

MainOperation::MainOperation(OperationProgress progress)
    : MoverListImpl(nullptr, nullptr),
      progress_(progress),
      sourceVolume_(std::make_unique<Mounter>()),
      destinationVolume_(std::make_unique<Mounter>()),
      firstId_(DaGetProperty(kId)) {
  // The base is built before the mounters exist and therefore starts with null volumes; it gets
  // the real ones here.
  SetVolumes(sourceVolume_.get(), destinationVolume_.get());
}

MainOperation::~MainOperation() {
  // The list belongs to the base and would otherwise outlive the mounters, which are members of
  // this class and are destroyed first.
  list_.reset();
  ReleaseCopyBuffers();
}

void MainOperation::ReplaceVolumes(std::unique_ptr<Mounter> source, std::unique_ptr<Mounter> destination) {
  list_.reset();
  sourceVolume_ = std::move(source);
  destinationVolume_ = std::move(destination);
  // The base holds plain pointers, which the two assignments above have just made stale.
  SetVolumes(sourceVolume_.get(), destinationVolume_.get());
}

void MainOperation::SetUpVolumes() {
  sourceVolume_->SetVolume(firstId_);
  destinationVolume_->SetVolume(secondId_);
  options_.fullSize = false;
  options_.trackLinks = true;
  std::uint64_t firstKind = 0, firstBlock = 0, secondBlock = 0;
  auto read = [](std::uint64_t id, std::uint64_t& kind, std::uint64_t& block) {
    // The push and pop around the reading keep the caller's selection.
    facade::Set(kPush, kStackMark);
    facade::Select(id);
    kind = facade::Get(kFs);
    block = facade::Get(kBlock);
    facade::Set(kPop, kStackMark);
    facade::Flush();
  };
  if (firstId_) read(firstId_, firstKind, firstBlock);
  if (secondId_) read(secondId_, secondKind_, secondBlock);
  if (firstId_ && secondId_) {
    const bool ext = firstKind == 4 || firstKind == 5 || firstKind == 6;
    // Security data is copied only between equal kinds other than 14 and 15, with both volumes
    // accessed in the same way. For the ext kinds the destination's clusters must also be no
    // smaller: from 8 sectors per cluster to 8 it is on, from 8 to 4 it is off. With either id
    // missing the option keeps its former value.
    options_.copySecurity = firstKind == secondKind_ && firstKind != 14 && firstKind != 15 &&
                            sourceVolume_->IsDirectAccess() == destinationVolume_->IsDirectAccess() &&
                            (!ext || secondBlock >= firstBlock);
  }
}

void MainOperation::CloseVolumes() {
  sourceVolume_->Close();
  destinationVolume_->Close();
}

bool MainOperation::LockVolumes() {
  for (std::uint64_t id : {firstId_, secondId_}) {
    facade::Select(id);
    facade::Set(kFlushCache, 0);
    // Installed anew for each volume, because answering a question removes the hook.
    InstallLockQuestionHook();
    const std::uint64_t locked = facade::Set(kLock, 1);
    RemoveLockQuestionHook();
    if (locked == 0) {
      status_ = ListStatus::kLockFailed;
      return false;
    }
  }
  return true;
}

bool MainOperation::ReleaseVolumesForResize() {
  CloseVolumes();
  for (std::uint64_t id : {firstId_, secondId_}) {
    if (id != 0 && FindMountedHandler(static_cast<std::uint32_t>(id)) != nullptr) {
      status_ = OperationStatus::kResizeFailed;
      return false;
    }
  }
  return true;
}

bool MainOperation::RebindVolumes() {
  for (std::uint64_t id : {firstId_, secondId_}) {
    if (id != 0 && !DaRebindVolume(id)) {
      status_ = OperationStatus::kResizeFailed;
      return false;
    }
  }
  // Set only after both partitions are tied again; on an earlier return the flag keeps its value,
  // so after FlushResize nothing gets mounted to put an object back.
  volumesBound_ = true;
  return true;
}

bool MainOperation::FlushResize(std::uint64_t holderId) {
  // Cleared before the write, since even a write that fails may have changed the disk.
  volumesBound_ = false;
  facade::Flush();
  // Read at once, because the façade calls of the unlocking could replace the last error.
  const bool written = DaGetLastError().IsOk();
  facade::UnlockAfterFlush(holderId);
  return written;
}

void MainOperation::StopMovingIfBound() {
  if (volumesBound_) StopMoving();
}

void MainOperation::FillStatistics(OperationStatistics& statistics) {
  // Without a list the statistics keep their former values. The object list filled in below still
  // belongs to the list and must not be used after it is dropped.
  if (!list_) return;
  statistics.objects = list_->GetObjectsList();
  statistics.sparse = list_->SparseCount();
  statistics.links = list_->LinkCount();
  statistics.encrypted = list_->EncryptedCount();
  statistics.compressed = list_->CompressedCount();
  statistics.notOpened = list_->NotOpenedCount();
}

Common::Error MainOperation::Check(bool first) {
  phase_ = first ? Phase::kFirstCheck : Phase::kSecondCheck;
  DaNotify(static_cast<std::uint32_t>(firstId_), 0, 0, 1);
  const bool prepared = Start();
  DaNotify(static_cast<std::uint32_t>(firstId_), 0, 1, 1);
  const OperationStatistics* statistics = GetStatistics();
  // Encrypted files stop only the second check, and they do so even when the preparation
  // succeeded.
  if (phase_ == Phase::kSecondCheck && statistics && statistics->encrypted != 0) {
    status_ = ListStatus::kGatherFailed;
    return DaMakeError(CORVANE_HERE, Msg::Id::DaSplitMergeEfs);
  }
  return StatusError(prepared);
}

Common::Error MainOperation::StatusError(bool prepared) const {
  // A shortage of space outranks the flag: it gives an error even after a successful preparation.
  switch (status_) {
    case OperationStatus::kBelowMinimum:
      return DaMakeError(CORVANE_HERE, Msg::Id::DaSplitMergeNoSpace);
    case OperationStatus::kReserveHalf:
    case OperationStatus::kReserveQuarter:
    case OperationStatus::kReserveLess:
      return DaMakeError(CORVANE_HERE, Msg::Id::DaSplitMergeNoSpaceRun);
    default:
      return prepared ? Common::Error() : DaMakeError(CORVANE_HERE, Msg::Id::DaSplitMergePrepare);
  }
}

Common::Error MainOperation::ObjectsLeftError() const {
  Common::Error failed = Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::ResizerResizeImpossible);
  // Links that the destination's file system cannot hold are the one cause
  // the user can act on: named, so that it reaches the caller.
  if (list_ && list_->RefusedSymbolicLinks() != 0)
    failed.AddError(DaMakeError(CORVANE_HERE, Msg::Id::DaSplitMergeSymlinks));
  // So is every file left under a temporary name: the user finds it there.
  if (list_) {
    for (const std::u16string& path : list_->KeptTemporaries()) {
      Fdisk::FormatMessage text(Common::LocalizeText(Msg::DaSplitMergeKeptTemporary));
      text.AddArgumentW(path);
      failed.AddError(Common::Error(CORVANE_HERE, Msg::Id::DaSplitMergeKeptTemporary, text.Text().c_str()));
    }
  }
  return failed;
}

std::uint64_t MainOperation::Commit() {
  const DaEditHook editHook = DaGetEditHook();
  const DaNotifyHook notifyHook = DaGetNotifyHook();
  const VolumeLockPromptHook lockHook = GetVolumeLockPromptHook();
  // The caller's hooks stay out until the end of the commit. The lock question hook installed
  // meanwhile saves and restores null, so the caller's own one comes back only below. A new early
  // return would have to restore all three.
  DaSetEditHook(nullptr);
  DaSetNotifyHook(nullptr);
  SetVolumeLockPromptHook(nullptr);

  phase_ = Phase::kCommit;
  failure_ = Common::Error();
  std::uint64_t result = 0;
  if (Start()) {
    SetUpVolumes();
    while (Step()) {
    }
    // The status decides, not the last step's answer: the loop also ends when the moves stop
    // short.
    if (status_ == ListStatus::kAllMoved) {
      result = secondId_;
    } else {
      // Objects that stayed (status 7) keep both partitions as they are.
      failure_ = ObjectsLeftError();
      DaReportError(0, static_cast<std::uint32_t>(firstId_), GetCommandNumber(), failure_);
    }
  } else {
    // Passing false guarantees an error even when the status names no shortage.
    failure_ = StatusError(false);
  }
  CloseVolumes();
  ReleaseCopyBuffers();

  DaSetEditHook(editHook);
  DaSetNotifyHook(notifyHook);
  SetVolumeLockPromptHook(lockHook);
  return result;
}

std::uint64_t MainOperation::Plan() {
  phase_ = Phase::kPlan;
  const OperationStatistics* statistics = GetStatistics();
  // With every file opened there is nothing to arrange. Otherwise the first volume on the same
  // computer that reports flag 2 is locked, and 0 is returned when there is none.
  if (!statistics || statistics->notOpened == 0) return 1;
  if (firstId_ == 0) return 0;
  holder* first = FindHolderById(static_cast<std::uint32_t>(firstId_));
  if (!first) return 0;
  da_computer* computer = first->GetComputer();
  if (!computer) return 0;
  for (holder* h = NextHolder(nullptr); h; h = NextHolder(h)) {
    if (h->GetComputer() != computer) continue;
    vol_handler* volume = h->VolHandler();
    std::uint32_t flags = 0;
    if (!volume || volume->VolGetFlags(flags).HasError() || (flags & 2) == 0) continue;
    h->LockVolume(2, true);
    return 1;
  }
  return 0;
}

// The reserve is the weight in percent of the allocated bytes, plus one. At weight 3,
// 1,000,000,000 bytes give 30,000,001, so 54,117,249 free bytes are needed. With 40,000,000 free
// the result is false and kReserveHalf, whose limit is 39,117,248.
bool MainOperation::CheckFreeSpace(std::uint64_t freeBytes) {
  const std::uint64_t allocated = list_ ? list_->GetAllocatedTotal() : 0;
  const double reserveValue = static_cast<double>(allocated) * GetWeight() / 100.0 + 1.0;
  const auto reserve = static_cast<std::uint64_t>(reserveValue);
  if (freeBytes < kMinimumFree) {
    status_ = OperationStatus::kBelowMinimum;
    return false;
  }
  if (freeBytes >= reserve + kMinimumFree) {
    status_ = ListStatus::kReady;
    return true;
  }
  // The grades matter although all return false: MoveObjects still goes on with a half or a
  // quarter of the reserve, but stops at kReserveLess.
  if (freeBytes >= reserve / 2 + kMinimumFree)
    status_ = OperationStatus::kReserveHalf;
  else if (freeBytes >= reserve / 4 + kMinimumFree)
    status_ = OperationStatus::kReserveQuarter;
  else
    status_ = OperationStatus::kReserveLess;
  return false;
}

}  // namespace parter_operation
