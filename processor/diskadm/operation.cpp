/*
 * Carries an operation from plan to commit. Prepare makes the commit, hooks the progress relay to
 * it and lets the virtual _Prepare do the planning; Run then commits and turns the outcome into a
 * result, and Finish takes relay and commit out again. Run needs the commit that Prepare stored,
 * since Execute raises on null. Stop requests, the commit's own cancellation and the façade's
 * cancel flag meet in IsStopped. The batch layer underneath replays captured text through the
 * installed codec.
 */
#include "processor/diskadm/operation.h"

#include <cmath>

#include "core/common/message_catalog.h"
#include "core/da_api/da_api.h"
#include "core/da_api/engine.h"
#include "core/da_api/facade_state.h"
#include "core/da_api/layout.h"
#include "messages/processor_diskadm.h"
#include "processor/boot_restore.h"
#include "processor/diskadm/pending.h"
#include "processor/diskadm/shared_helpers.h"
#include "processor/utils/variant.h"

namespace DaProcessor {

namespace {

using namespace DaProp;
using Processor::InterfacePair;
using Processor::ProgressState;
using Processor::Ref;
namespace Bit = Processor::ProgressBit;

// Answer to a volume that cannot be locked: go on without its lock.
constexpr int kGoOnWithoutLock = 4;
// The run step's outcomes and the operation's results.
constexpr std::int32_t kOutcomeStarted = 0;
constexpr std::int32_t kOutcomeCancelled = 1;
constexpr std::int32_t kOutcomePassedOn = 3;
constexpr std::int32_t kResultDone = 0;
constexpr std::int32_t kResultFailed = 1;
constexpr std::int32_t kResultStopped = 2;
constexpr std::int32_t kResultPassedOn = 4;
using Shared::kTraceErrorLevel;

// Shared by all batches and not owned, so an installed codec must outlive its use. While it is
// null, capturing fails and a non-empty text cannot be replayed.
const BatchTextCodec* gCodec = nullptr;

using Shared::DirectGet;
using Shared::DirectSet;

// The texts of the batch reader's outcome kinds 1 to 12 (kind 4 has none).
String KindText(std::uint32_t kind) {
  // The index is the kind minus 1, so kind 5 picks the fifth entry, BatchNullFile. Kind 4 and
  // values out of range give an empty text.
  static const Common::WideMessage* const kTexts[] = {
      &Msg::BatchNoComputer, &Msg::BatchManyComputers, &Msg::BatchInconsistent,    nullptr,
      &Msg::BatchNullFile,   &Msg::BatchWrongVersion,  &Msg::BatchDiskMissing,     &Msg::BatchPartitionMissing,
      &Msg::BatchUnexpectedEnd, &Msg::BatchFsError,    &Msg::BatchCorrupted,       &Msg::BatchNoLock};
  if (kind < 1 || kind > std::size(kTexts) || !kTexts[kind - 1]) return {};
  return String(Common::LocalizeText(*kTexts[kind - 1]));
}

// Rescales the commit's progress to the operation's own scale and passes it
// to the caller's progress sink.
class OperationProgress final : public virtual Processor::ProgressHandler {
 public:
  OperationProgress(Processor::ProgressHandler* downstream, std::uint32_t scale)
      : downstream_(downstream), scale_(scale) {}

  void OnProgress(const ProgressState& in) override {
    Ref<Processor::ProgressHandler> sink = downstream_.Resolve();
    if (!sink) return;
    ProgressState out;
    if (in.maskA & Bit::kXmlDocument) {
      out.SetXmlValue(Processor::kXmlBytesProcessed, in.GetXmlValue(Processor::kXmlBytesProcessed, 0));
      out.SetXmlValue(Processor::kXmlBytesSaved, in.GetXmlValue(Processor::kXmlBytesSaved, 0));
    }
    if (in.maskA & Bit::kStepRange) {
      stepTotal_ = in.stepRange;
      out.stepRange = in.stepRange;
      out.maskA |= Bit::kStepRange;
    }
    // Range and position may arrive in separate reports, so the range is remembered. It is not
    // forwarded: the sink gets positions on a scale that ends at scale_.
    if (in.maskA & Bit::kTotalRange) overallTotal_ = in.totalRange;
    if (in.maskA & Bit::kTotalPosition) {
      overallPosition_ = in.totalPosition;
      if (overallTotal_ != 0) {
        // With scale 1000, position 100 of 400 gives 250. The product is formed in double because
        // it can exceed 32 bits.
        out.totalPosition = static_cast<std::uint32_t>(std::trunc(
            static_cast<double>(scale_) * static_cast<double>(overallPosition_) / static_cast<double>(overallTotal_)));
        out.maskA |= Bit::kTotalPosition;
      }
    }
    // A step position says nothing without its range and is dropped until one is known; 0 may
    // pass, as it means the start on any range.
    if ((in.maskA & Bit::kStepPosition) && (in.stepPosition == 0 || stepTotal_ != 0)) {
      out.stepPosition = in.stepPosition;
      out.maskA |= Bit::kStepPosition;
    }
    const std::uint32_t copied = in.maskA & (Bit::kHeading | Bit::kStepText | Bit::kKind | Bit::kNumber8000 |
                                             Bit::kText10000 | Bit::kNumber20000 | Bit::kCounter40000 |
                                             Bit::kNumber80000);
    out.maskA |= copied;
    out.heading = in.heading;
    out.stepText = in.stepText;
    out.kind = in.kind;
    out.number8000 = in.number8000;
    out.text10000 = in.text10000;
    out.number20000 = in.number20000;
    out.counter40000 = in.counter40000;
    out.number80000 = in.number80000;
    if (out.maskA != 0) sink->OnProgress(out);
  }
  void OnCancel() override {}
  void OnClose() override {}

 private:
  Processor::TrackingMember<Processor::ProgressHandler> downstream_;
  std::uint32_t scale_;
  std::uint32_t stepTotal_ = 0;
  std::uint32_t overallTotal_ = 0;
  std::uint32_t overallPosition_ = 0;
};

}  // namespace

void InstallBatchTextCodec(const BatchTextCodec* codec) { gCodec = codec; }

// --- Native batch -----------------------------------------------------------------------

bool DaNativeBatchImpl::RegenerateText() {
  // The old text goes first, so a failed write cannot leave the earlier batch behind for a replay.
  text_.clear();
  return gCodec && gCodec->write && gCodec->write(text_);
}

// Held text wins over the journal. Without it the journal is written out for the caller, and text_
// stays empty.
bool DaNativeBatchImpl::GetText(std::string& text) {
  if (!text_.empty()) {
    text = text_;
    return true;
  }
  text.clear();
  return gCodec && gCodec->write && gCodec->write(text);
}

bool DaNativeBatchImpl::_Prepare(Commit*) {
  if (text_.empty()) return true;
  Common::Error readerError;
  std::uint32_t kind = 0;
  if (gCodec && gCodec->read) {
    kind = gCodec->read(text_, readerError);
  } else {
    kind = 5;  // nothing can read the text: as if the reader had no file
  }
  if (kind == 0) return true;
  const Common::ErrorRecord* head = readerError.Head();
  // An empty reader error has no head; the id is then 0, and so is the third argument, which flags
  // an extended id.
  const std::uint64_t extendedId = head ? head->messageId : 0;
  const Processor::Variant arguments[] = {Processor::Variant::ULong(kind), Processor::Variant(KindText(kind)),
                                          Processor::Variant::ULong(extendedId != 0 ? 1 : 0),
                                          Processor::Variant::ULong64(extendedId),
                                          Processor::Variant(Processor::StringFromError(readerError))};
  const String message =
      Processor::FormatPattern(String(Common::LocalizeText(Msg::BatchPrepareFailed)), arguments, 5);
  std::u16string wide(message.getBuffer(), static_cast<std::size_t>(message.length()));
  Common::Error error(CORVANE_HERE, Msg::Id::OperationReplayError, wide.c_str());
  if (!readerError.IsEmpty()) error.AddError(readerError);
  // The replay's failure is the operation's false result; the error itself
  // only goes to the trace.
  Processor::TraceError(kTraceErrorLevel, error);
  return false;
}

Common::Error DaNativeBatchImpl::CommitWithRestore() { return DaCommitWithBootRestore(); }

// --- Operation ---------------------------------------------------------------------------

OperationImpl::OperationImpl() = default;

OperationImpl::~OperationImpl() {
  progress_.Assign(nullptr);
  commit_.Assign(nullptr);
}

bool OperationImpl::LoadDisks() {
  if (!DaIsEngineInitialised()) {
    DaInitEngine(EngineFlags());
  } else if (DaGetEngineFlags() & kDaNoLocalComputer) {
    DirectSet(kComputerLocal, 0);
    // An engine already running is not initialised again; kOpenLocal is set only when kComputer
    // still reads 0 after the write above.
    if (DirectGet(kComputer) == 0) DirectSet(kOpenLocal, 0);
  }
  return !IsStopped();
}

bool OperationImpl::Prepare(Processor::Interface* caller) {
  // Traces of an earlier round are cleared first, so the same object can be prepared again. From
  // here on the façade's cancel flag counts too.
  SetFailure({});
  description_.remove();
  stopRequested_ = false;
  watchFacadeCancel_ = true;
  Ref<Processor::ProgressCommit> sink = Processor::QueryAs<Processor::ProgressCommit>(caller);
  Ref<OperationProgress> progress = Processor::MakeRef<OperationProgress>(sink.get(), ProgressScale());
  Ref<Commit> commit = CommitFactory();
  if (!commit) Processor::RaiseNullReferenceException();
  // Stored before planning, because IsStopped and CurrentCommit look it up while _Prepare runs.
  commit_.Assign(commit.get());
  commit->Install();
  commit->AddHandler(progress.get());
  Ref<CallbackHandler> delegate = Processor::QueryAs<CallbackHandler>(caller);
  commit->SetDelegate(delegate.get());
  if (sink) commit->SetMessenger(sink->GetMessenger().get());
  progress_.Assign(progress.get());
  return _Prepare(commit.get());
}

bool OperationImpl::_Prepare(Commit* commit) {
  // The lock answer of the plan callback holds for planning only: the scope ends on return, before
  // Run.
  PlanCallbackScope callback;
  return LoadDisks() && DaNativeBatchImpl::_Prepare(commit);
}

std::int32_t OperationImpl::Execute(Commit* commit) {
  if (!commit) Processor::RaiseNullReferenceException();
  return commit->Run(IsBackupOperation() ? 1 : 0);
}

std::int32_t OperationImpl::Run(Processor::Interface*) {
  Ref<Commit> commit = commit_.Resolve();
  const std::int32_t outcome = Execute(commit.get());
  std::int32_t result = kResultFailed;
  if (outcome == kOutcomeStarted) {
    if (IsStopped()) {
      result = kResultFailed;
    } else {
      result = CommitChanges(commit.get()) ? kResultDone : kResultFailed;
    }
    // An error recorded on the commit overrides a true answer from CommitChanges.
    if (commit->GetResult() != 0) result = kResultFailed;
    if (auto* impl = dynamic_cast<CommitImpl*>(commit.get())) impl->Close();
    if (result == kResultDone) return kResultDone;
  } else if (outcome == kOutcomeCancelled) {
    result = kResultStopped;
  } else if (outcome == kOutcomePassedOn) {
    result = kResultPassedOn;
  }
  // Tells a stop from a failure: a cancelled commit arrives here as 1 and leaves as 2. A completed
  // commit has already returned 0, so a later stop cannot change it.
  if (IsStopped()) result = kResultStopped;
  return result;
}

// Only result 1 becomes an error. Results 2 and 4 give the same empty error as success, so a
// caller who must tell them apart needs Run.
Common::Error OperationImpl::Start(Processor::Interface* caller) {
  if (Run(caller) == kResultFailed) return Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::OperationStartError);
  return {};
}

bool OperationImpl::CommitChanges(Commit* commit) {
  // The façade's error after the commit decides: a commit that stopped at a
  // failed entry must never read as done.
  const Common::Error error = CommitWithRestore();
  SetFailure(error);
  if (!error.IsEmpty() && commit) {
    const Common::ErrorRecord* head = error.Head();
    // The value must not be 0, since Run reads 0 as no error; a head without an id therefore gets
    // CommitFailed.
    commit->SetResult(head && head->messageId != 0 ? head->messageId : Msg::Id::CommitFailed);
  }
  if (auto* impl = dynamic_cast<CommitImpl*>(commit)) {
    // The questions go to whoever drives the commit (its messenger); the
    // restart itself is only ever asked of the commit's reboot handler.
    Ref<Processor::Messenger> messenger = impl->GetMessenger();
    // Both flags are read after the commit, even a failed one, and the answers do not change the
    // result.
    if (DirectGet(kNeedRebootAfter) != 0) (void)impl->ReportRestartQuestion(messenger.get(), impl);
    if (DirectGet(kNeedRebootObligatoryAfter) != 0) (void)impl->ReportRestartNotice(messenger.get(), impl);
  }
  return error.IsEmpty() && !IsStopped();
}

bool OperationImpl::Finish() {
  // The hook runs while the commit is still installed. The false below means that no commit
  // exists, as when Prepare was never called.
  OnFinish();
  Ref<Commit> commit = commit_.Resolve();
  if (!commit) return false;
  if (Ref<Processor::ProgressHandler> progress = progress_.Resolve()) commit->RemoveHandler(progress.get());
  commit->Uninstall();
  return true;
}

void OperationImpl::Stop() {
  // The operation's own flag is needed because Undo is virtual: the size operation replaces it
  // with UndoPlan, so the write to the façade's cancel flag in OperationImpl::Undo does not happen
  // there.
  stopRequested_ = true;
  Undo();
}

bool OperationImpl::IsStopped() {
  if (Ref<Commit> commit = commit_.Resolve()) {
    if (commit->IsCancelled()) return true;
  }
  if (stopRequested_) return true;
  return watchFacadeCancel_ && DirectGet(kCancelFlag) == 1;
}

void OperationImpl::Undo() { DirectSet(kCancelFlag, 1); }

void OperationImpl::Describe(String& text) {
  if (!description_.isEmpty()) {
    text.append(description_);
    return;
  }
  if (!text.isEmpty()) text.append(u'\n');
  BuildPendingOperations(IsBackupOperation() ? 1 : 0);
  for (const PendingOperation& op : PendingOperations().operations) {
    text.append(op.summary);
    text.append(u'\n');
  }
}

bool OperationImpl::Capture() {
  String text;
  // Describe returns a description already held, so a second capture keeps the first summary until
  // Prepare or Reprepare clears it.
  Describe(text);
  description_ = text;
  return RegenerateText();
}

bool OperationImpl::Reprepare() {
  description_.remove();
  Ref<Commit> commit = commit_.Resolve();
  // The qualified call goes round the virtual _Prepare: it replays the batch text alone, without
  // loading disks, installing a plan callback or running a derived plan.
  return DaNativeBatchImpl::_Prepare(commit.get());
}

void OperationImpl::SetCountOffset(std::int32_t offset) { PendingOperations().countOffset = offset; }

std::uint32_t OperationImpl::GetOperationCount() { return PendingOperations().Count(); }

void OperationImpl::RewindToMark(std::uint64_t tag) {
  const std::uint64_t savedTmp = DirectGet(kTmp);
  DirectSet(kTmp, 0);
  for (;;) {
    // With marks 10, 80, 5 and tag 80, the first pass sees 5 and rolls back past it, and the
    // second sees 80 and leaves the loop. The move after the loop then takes back mark 80 itself.
    const std::uint64_t before = DaJournalMarkBefore(0);
    if (before == tag) break;
    DaMoveJournalCursor(false, false, 0);
    if (DaJournalMarkBefore(0) == before) break;  // nothing more to roll back
  }
  DaMoveJournalCursor(false, false, 0);
  DirectSet(kTmp, savedTmp);
  DirectSet(kFlush, 0);
}

InterfacePair OperationImpl::QueryInterface(std::uint32_t id) {
  switch (id) {
    case DaNativeBatch::kInterfaceId:
      return Processor::AnswerAs<DaNativeBatch>(this);
    case Processor::Operation::kInterfaceId:
      return Processor::AnswerAs<Processor::Operation>(this);
    case Operation::kInterfaceId:
      return Processor::AnswerAs<Operation>(this);
    case Processor::BatchDummyInterface::kInterfaceId:
      return Processor::AnswerAs<Processor::BatchDummyInterface>(this);
    // An id not listed gives an empty pair; a derived class has to answer for the interfaces it
    // adds.
    default:
      return {};
  }
}

// --- Plan callback -----------------------------------------------------------------------

int PlanCallback::OnVolumeLockErrorCallBack(std::uint32_t, std::uint32_t, const char16_t*, Common::Error error) {
  error = Common::Error();  // the plan goes on without that volume's lock
  return kGoOnWithoutLock;
}

// The member holds its reference from before Install until after Uninstall, so the handler lives
// as long as it is current.
PlanCallbackScope::PlanCallbackScope() : callback_(Processor::MakeRef<PlanCallback>()) { callback_->Install(); }

PlanCallbackScope::~PlanCallbackScope() { callback_->Uninstall(); }

}  // namespace DaProcessor
