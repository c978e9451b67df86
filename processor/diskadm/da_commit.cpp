/*
 * Shows a running commit to the user: hook calls about locking, analysing, edits and progress
 * become ProgressState updates, and errors become trace entries and questions. Run builds the list
 * of pending operations, attaches this object if no handler is attached yet and clears the old
 * result; the hooks then select the current operation in that list and weigh the progress by it.
 * OnDaError leaves its code in result_, from which FinalState, together with the cancel marks,
 * derives the outcome. Wake drops the list and detaches the object. The restart methods stand
 * apart and work through the handlers passed to them.
 */
#include "processor/diskadm/da_commit.h"

#include <cmath>

#include "core/common/message_catalog.h"
#include "core/common/text_convert.h"
#include "core/common/utilities.h"
#include "core/da_api/da_api.h"
#include "core/fdisk/queries.h"
#include "core/fdisk/stddisk.h"
#include "core/platform/errlink/errlink.h"
#include "core/winex/winex.h"
#include "messages/core_da_api_ids.h"
#include "messages/core_fdisk_ids.h"
#include "messages/core_resizer.h"
#include "messages/processor_diskadm.h"
#include "processor/diskadm/names.h"
#include "processor/diskadm/pending.h"
#include "processor/diskadm/shared_helpers.h"
#include "processor/error_format.h"
#include "processor/facade_link.h"
#include "processor/utils/variant.h"
#include "properties/property_ids.h"

namespace DaProcessor {

namespace {

using namespace DaProp;
using Processor::ProgressState;
using Processor::QuestionInfo;
using Processor::Variant;
namespace Bit = Processor::ProgressBit;

using Shared::Catalogue;
using Shared::Pattern;
// Copies by length and so does not depend on a terminator in the source buffer. Callers that go on
// with c_str() still see the text only up to its first null unit.
std::u16string Wide(const String& text) { return std::u16string(text.getBuffer(), static_cast<std::size_t>(text.length())); }

// Trace of the commit: category 1; codes for analysing, a pending operation
// started, and locking.
constexpr std::uint32_t kTraceCategory = 1;
constexpr std::uint32_t kTraceAnalysing = 503;
constexpr std::uint32_t kTraceOperationStarted = 504;
constexpr std::uint32_t kTraceLocking = 506;
using Shared::kTraceErrorLevel;

// Progress kinds (the state's kind field) and the running state.
constexpr std::int32_t kKindItem = 1;
// Used while the step bar measures the current operation or nothing in particular; kKindItem goes
// with a single volume or a newly started operation.
constexpr std::int32_t kKindOverall = 2;
constexpr std::int32_t kRunning = Processor::ProgressStateCode::kRunning;

// The edit event the façade's commit sends after its journal has run.
constexpr std::uint32_t kEventJournalDone = 411;
// This edit event also resets the overall bar to count operations, see OnEdit.
constexpr std::uint32_t kEventCreate = 17;

// Answer flags of the questions.
constexpr std::uint32_t kIoErrorAnswers = 0x20E01;
constexpr std::uint32_t kComputerLockedAnswers = 0x22;
constexpr std::uint32_t kComputerErrorAnswers = 0x21;
constexpr std::uint32_t kDynamicDiskAnswers = 0x31;
constexpr std::uint32_t kRestartQuestionAnswers = 0x20113;
constexpr std::uint32_t kRestartNoticeAnswers = 0x113;

// The answers of the disk model's I/O-error prompt.
constexpr int kIoAbort = 1, kIoIgnore = 2, kIoIgnoreAll = 3, kIoRetry = 5;

// Report-field keys of a question.
constexpr std::uint32_t kFieldEventCode = 15;
// A key in reportFields, unrelated to the event number 17 above.
constexpr std::uint32_t kFieldBranding = 17;

// maskA names the fields that the caller fills next. A field set without its bit, or a bit without
// its field, makes the state say something other than intended, so the two have to be changed
// together.
ProgressState Status(std::uint32_t mask) {
  ProgressState s;
  s.maskA = mask;
  return s;
}

// One line per record of the chain ("text (0xID)").
String PlainErrorText(const Common::Error& error) {
  String text;
  // An empty chain leaves the text empty; the result says only that.
  (void)Processor::ErrorPlainFormatImpl().Format(text, error);
  return text;
}

// The chain behind the head record, with a reference of its own.
Common::Error CauseOf(const Common::Error& error) {
  // Adopt takes over the reference added here. Without AddRef both chains would release the same
  // cause, and the reported error would lose it.
  Common::ErrorRecord* cause = error.Head() ? error.Head()->cause : nullptr;
  Common::AddRef(cause);
  return Common::Error::Adopt(cause);
}

// A copy of the reported chain's head with another text, its causes behind it.
Common::Error WithText(const Common::Error& error, const String& text) {
  const Common::ErrorRecord* head = error.Head();
  const std::u16string wide = Wide(text);
  // Location and message id are taken from the old head, so that the copy still points to the
  // place where the error arose. Without a head the location stays empty and the id is 0.
  Common::ErrorLocation where;
  if (head) where = {head->locationCode, head->fileNumber, head->sourceFile, head->function, head->line};
  Common::Error copy(where, head ? head->messageId : 0, wide.c_str());
  const Common::Error cause = CauseOf(error);
  if (!copy.IsEmpty() && !cause.IsEmpty()) copy.AddError(cause);
  return copy;
}

// Answers 0 when there is no head or no cause, so comparing with a real id is enough and callers
// need no null test of their own.
Common::MessageId FirstCauseId(const Common::Error& error) {
  const Common::ErrorRecord* head = error.Head();
  return head && head->cause ? head->cause->messageId : 0;
}

// Describes this program to the help-link library; AttachHelpLink builds it anew for each of its
// three calls.
KbLink::ProductProperty MakeProductProperty() {
  KbLink::ProductProperty product;
  product.major = 26;
  product.minor = 1;
  product.build = 39823;
  std::string name;
  Common::Utf16ToUtf8(name, Common::LocalizeText(Msg::ProductNameNoBreak), static_cast<std::size_t>(-1));
  product.productName = name;
  product.language = static_cast<std::uint32_t>(Common::GetLocalizedInt());
  product.osName = "Windows";
  return product;
}

}  // namespace

// --- Texts of errors ------------------------------------------------------------------

String ErrorTextForCommit(const Common::Error& error) {
  // The resizer's ids that get a fixed catalogue text; the others keep the
  // record's own text.
  static const Common::IdText kResizerTexts[] = {
      {Msg::Id::ResizerNotEnoughMemory, Msg::ResizerNotEnoughMemory},
      {Msg::Id::ResizerReadError, Msg::ResizerReadError},
      {Msg::Id::ResizerWriteError, Msg::ResizerWriteError},
      {Msg::Id::ResizerInvalidFormat, Msg::ResizerInvalidFormat},
      {Msg::Id::ResizerInvalidPartitionSize, Msg::ResizerInvalidPartitionSize},
      {Msg::Id::ResizerFormatImpossible, Msg::ResizerFormatImpossible},
      {Msg::Id::ResizerResizeImpossible, Msg::ResizerResizeImpossible},
      {Msg::Id::ResizerCannotSetLabel, Msg::ResizerCannotSetLabel},
      {Msg::Id::ResizerUnsupportedVersion, Msg::ResizerUnsupportedVersion},
      {Msg::Id::ResizerCorruptFat, Msg::ResizerCorruptFat},
      {Msg::Id::ResizerCorruptDirectory, Msg::ResizerCorruptDirectory},
      {Msg::Id::ResizerInvalidFileSize, Msg::ResizerInvalidFileSize},
      {Msg::Id::ResizerUnsupportedFs, Msg::ResizerUnsupportedFs},
      {Msg::Id::ResizerCorruptInode, Msg::ResizerCorruptInode},
      {Msg::Id::ResizerInconsistentLinkCount, Msg::ResizerInconsistentLinkCount},
      {Msg::Id::ResizerInvalidBlockList, Msg::ResizerInvalidBlockList},
      {Msg::Id::ResizerDiskFull, Msg::ResizerDiskFull},
      {Msg::Id::ResizerCorruptBlockBitmap, Msg::ResizerCorruptBlockBitmap},
      {Msg::Id::ResizerCorruptInodeBitmap, Msg::ResizerCorruptInodeBitmap},
      {Msg::Id::ResizerCorruptMftBitmap, Msg::ResizerCorruptMftBitmap},
      {Msg::Id::ResizerCorruptFileRecord, Msg::ResizerCorruptFileRecord},
      {Msg::Id::ResizerInvalidFileReference, Msg::ResizerInvalidFileReference},
      {Msg::Id::ResizerCorruptAttributeList, Msg::ResizerCorruptAttributeList},
      {Msg::Id::ResizerCorruptRunList, Msg::ResizerCorruptRunList},
      {Msg::Id::ResizerCorruptNode, Msg::ResizerCorruptNode},
      {Msg::Id::ResizerUnfinishedTransactions, Msg::ResizerUnfinishedTransactions},
      {Msg::Id::ResizerNewerArchive, Msg::ResizerNewerArchive},
      {Msg::Id::ResizerArchiveCorrupted, Msg::ResizerArchiveCorrupted},
      {Msg::Id::ResizerSnapshotFailed, Msg::ResizerSnapshotFailed},
      {Msg::Id::ResizerCanceled, Msg::ResizerCanceled},
      {Msg::Id::ResizerBadBlocks, Msg::ResizerBadBlocks},
      {Msg::Id::ResizerCorruptIndex, Msg::ResizerCorruptIndex},
  };
  // Code 0 counts as no error and gives an empty text. Otherwise the table is searched from the
  // top, so its order does not matter as long as an id appears once.
  const Common::MessageId id = error.GetCode();
  if (id == 0) return String();
  for (const Common::IdText& row : kResizerTexts)
    if (row.id == id) return Catalogue(row.text);
  // Reached for ids outside the table, which come with a text of their own.
  const std::u16string own = error.GetText();
  return String(own.data(), static_cast<std::int32_t>(own.size()));
}

// Fills the link, the report fields and the event text of the question from the head record, which
// is null for an empty chain. The help bit is added to the flags already there, so a later plain
// assignment to answerFlags overwrites it.
void AttachHelpLink(const Common::Error& error, QuestionInfo& question) {
  question.answerFlags |= Processor::Answer::kHelpLink;
  const void* record = error.Head();
  std::string link;
  // "No article" leaves the link empty; the library never goes online here.
  (void)KbLink::GetLinkByError(record, link, MakeProductProperty(), false);
  (void)KbLink::SendSerPostQueryToKb(record, MakeProductProperty(), false);
  // US_INV converts without a codepage and is meant for ICU's invariant characters, a subset of
  // ASCII; a link must not contain others.
  question.helpLink = String(link.c_str(), static_cast<std::int32_t>(link.size()), US_INV);
  KbLink::RawInfo raw;
  (void)KbLink::GetRawInfoByError(record, raw, MakeProductProperty());
  // The whole map is replaced here, so the event code and the branding have to be entered
  // afterwards or they would be lost.
  question.reportFields = raw.fields;
  question.reportFields[kFieldEventCode] = raw.eventCode;
  // Keeps the low byte of each unit: U+0041 becomes 0x41, and U+0141 would become 0x41 as well, so
  // the resource has to stay within Latin-1. If the resource is missing, the key is entered with
  // an empty value.
  std::string branding;
  if (const char16_t* value = Common::GetResourceXmlString("registry_smart_error_report_cnformation"))
    for (; *value; ++value) branding.push_back(static_cast<char>(*value & 0xFF));
  question.reportFields[kFieldBranding] = branding;
  question.eventText = Pattern(Msg::EventCodeText, {Variant(raw.eventCode)});
}

// --- The commit ---------------------------------------------------------------------------

CommitImpl::CommitImpl() = default;
CommitImpl::~CommitImpl() = default;

Processor::Ref<Commit> CommitFactory() { return Processor::Ref<Commit>(Processor::MakeRef<CommitImpl>()); }

// Passes the question as a bare address. It lives on the caller's stack, so the receiver may use
// it only until this call returns.
std::int32_t CommitImpl::Ask(QuestionInfo& question) {
  return SendMessage(reinterpret_cast<std::uintptr_t>(&question));
}

// Without the reset of result_ FinalState would go on reporting the failure of an earlier run.
bool CommitImpl::Begin() {
  flags_.fetch_and(~kCancelRequested);
  result_.store(0);
  return true;
}

std::int32_t CommitImpl::Run(std::uint8_t flag) {
  if (Processor::Ref<CallbackHandler> delegate = GetDelegate()) {
    // A delegate that is itself a Commit does the whole run: this object then neither builds a
    // list nor attaches itself, and the delegate's answer is returned unchanged.
    if (Processor::Ref<Commit> other = Processor::QueryAs<Commit>(delegate.get())) return other->Run(flag);
  }
  Processor::ProtectedLock hold(*this);
  // The list has to exist before the hooks are in place, because OnEdit and OnProgress read it.
  BuildPendingOperations(flag);
  Processor::Ref<CallbackController> controller = CallbackController::Get(true);
  if (!controller || controller->IsEmpty()) {
    Install();
    // Remembers that the attaching was done here. A handler that was attached beforehand stays
    // current, and Wake and Cancel then leave the controller alone.
    flags_.fetch_or(kInstalledByRun);
  }
  return Begin() ? 0 : 2;
}

// Ends what Run set up. The list is cleared under the same lock under which OnProgress reads it,
// so a late report from another thread does not meet a half-cleared list.
void CommitImpl::Wake() {
  Processor::ProtectedLock hold(*this);
  ClearPendingOperations();
  if (flags_.load() & kInstalledByRun) Uninstall();
}

void CommitImpl::Cancel() {
  Processor::ProtectedLock hold(*this);
  // Cancelling is marked twice, as a property and as a bit in flags_; IsCancelled accepts either.
  // The pending operations stay until Wake.
  Set(kCancelFlag, 1);
  Processor::CommitImpl::Cancel();
  flags_.fetch_or(kCancelRequested);
  if (flags_.load() & kInstalledByRun) Uninstall();
}

bool CommitImpl::IsCancelled() {
  Processor::ProtectedLock hold(*this);
  return (flags_.load() & kCancelRequested) != 0 || Get(kCancelFlag) != 0;
}

std::int32_t CommitImpl::FinalState() {
  // Cancelling takes precedence: a run that was cancelled after an error ends as cancelled, not as
  // failed.
  if (IsCancelled()) return Processor::ProgressStateCode::kCancelled;
  return result_.load() != 0 ? Processor::ProgressStateCode::kFailed : Processor::ProgressStateCode::kDone;
}

// Progress may come from the resizer's report thread: the pending operations
// are read, and the state pushed, under the commit's lock.
void CommitImpl::OnProgress(std::uint32_t done, std::uint32_t total, std::uint32_t processedLow,
                            std::uint32_t processedHigh, std::uint32_t savedLow, std::uint32_t savedHigh) {
  Processor::ProtectedLock hold(*this);
  const PendingOperationList& list = PendingOperations();
  const double scale = kProgressScale;
  // t is the finished share of the current operation; a total of 0 counts as nothing done, which
  // avoids a division by zero.
  const double t = total != 0 ? static_cast<double>(done) / static_cast<double>(total) : 0.0;
  const double totalWeight = static_cast<double>(list.totalWeight);
  const double weight = static_cast<double>(list.CurrentWeight());
  const double weightDone = static_cast<double>(list.weightDone);
  ProgressState s = Status(Bit::kTotalRange | Bit::kTotalPosition | Bit::kStepRange | Bit::kStepPosition | Bit::kKind);
  s.kind = kKindOverall;
  s.stepRange = kProgressScale;
  // Taking a scale of 1000 as an example, done 1 of total 4 gives t = 0.25 and a step position of
  // 250.
  s.stepPosition = static_cast<std::uint32_t>(std::trunc(scale * t));
  s.totalRange = kProgressScale;
  // The current operation contributes its share by weight. With scale 1000, t = 0.25, weight 2 of
  // 8 and weightDone 4, inside is 62 (62.5 cut off) and the total position is 500 + 62 = 562.
  // Without any weight the quotient would not be a number, and converting that to an integer is
  // undefined.
  if (totalWeight > 0) {
    const auto inside = static_cast<std::uint32_t>(std::trunc(scale * ((t * weight) / totalWeight)));
    s.totalPosition = static_cast<std::uint32_t>(std::trunc(scale * (weightDone / totalWeight) + inside));
  }
  // The halves are widened before the shift, since shifting a 32-bit value by 32 is undefined.
  // High 1 and low 5 give 4294967301.
  s.SetXmlValue(Processor::kXmlBytesProcessed, std::uint64_t{processedHigh} << 32 | processedLow);
  s.SetXmlValue(Processor::kXmlBytesSaved, std::uint64_t{savedHigh} << 32 | savedLow);
  Update(s);
}

void CommitImpl::OnVolumeLock(std::uint32_t holderId, std::uint32_t done, std::uint32_t total, int) {
  // After a cancel the display is left alone, although locking may still report.
  if (IsCancelled()) return;
  ProgressState s;
  // The last report carries neither range nor kind, only the neutral text. A total of 0 with done
  // 0 also counts as finished.
  if (done == total) {
    s = Status(Bit::kStepText | Bit::kStepPosition);
    s.stepText = Catalogue(Msg::CommitCurrentProgress);
  } else {
    s = Status(Bit::kStepRange | Bit::kStepPosition | Bit::kStepText | Bit::kKind);
    s.stepRange = total;
    s.stepPosition = done;
    String name;
    PartitionDisplayName(name, holderId);
    s.stepText = Pattern(Msg::CommitLocking, {Variant(name)});
    Processor::TraceText(1, kTraceCategory, kTraceLocking, s.stepText, nullptr, 0);
    s.kind = kKindItem;
  }
  Update(s);
}

// Same scheme as OnVolumeLock, for the analysis of one object. The answer is 0 on every path,
// whether cancelled or not.
std::uint32_t CommitImpl::Notify(std::uint32_t objectId, std::uint32_t, std::uint32_t done, std::uint32_t total) {
  if (IsCancelled()) return 0;
  ProgressState s;
  if (done == total) {
    s = Status(Bit::kRequestAll | Bit::kKind | Bit::kStepText | Bit::kStepPosition);
    s.stepText = Catalogue(Msg::CommitCurrentProgress);
    s.kind = kKindOverall;
  } else {
    s = Status(Bit::kRequestAll | Bit::kKind | Bit::kStepRange | Bit::kStepPosition | Bit::kStepText);
    s.state = kRunning;
    s.kind = kKindItem;
    s.stepPosition = done;
    s.stepRange = total;
    String name;
    PartitionDisplayName(name, objectId);
    // The text with the object's name goes to the trace only; the display gets the general text
    // without a name.
    const String analysing = Pattern(Msg::CommitAnalyzingOne, {Variant(name)});
    Processor::TraceText(1, kTraceCategory, kTraceAnalysing, analysing, nullptr, 0);
    s.stepText = Catalogue(Msg::CommitAnalyzing);
  }
  Update(s);
  return 0;
}

std::uint32_t CommitImpl::OnEdit(std::uint32_t number, std::uint32_t worker) {
  // Handled before anything else, because this event belongs to no single operation: the selection
  // in the list stays as it is and the worker number is not looked at.
  if (number == kEventJournalDone) {
    ProgressState s = Status(Bit::kKind | Bit::kState | Bit::kStepText | Bit::kHeading);
    s.state = kRunning;
    s.kind = kKindOverall;
    s.heading = Catalogue(Msg::CommitSynchronizing);
    s.stepText = Catalogue(Msg::CommitCurrentProgress);
    Update(s);
    return 0;
  }
  Processor::ProtectedLock hold(*this);  // against progress reports from other threads
  // Must come before the list is read: index, title, kind and weight all refer to the selected
  // operation, and later OnProgress calls use the same selection.
  SelectPendingByKey(worker);
  const PendingOperationList& list = PendingOperations();
  ProgressState s = Status(Bit::kKind | Bit::kState | Bit::kStepText | Bit::kHeading | Bit::kStepPosition);
  // "1 of 3 - title" takes the message format's choice clauses; until the
  // formatting is installed the heading is the title alone.
  if (Processor::HasMessageFormat()) {
    s.heading = Pattern(Msg::CommitOperationHeader,
                        {Variant::ULong(static_cast<std::uint32_t>(list.publishedNumberOffset) + list.currentIndex),
                         Variant::ULong(static_cast<std::uint32_t>(list.publishedCountOffset) + list.Count()),
                         Variant::ULong(0), Variant(list.CurrentTitle())});
  } else {
    s.heading = list.CurrentTitle();
  }
  s.stepText = Catalogue(Msg::CommitCurrentProgress);
  s.stepPosition = 0;
  s.state = kRunning;
  s.kind = kKindItem;
  // Here the overall bar counts whole operations. currentIndex starts at 1, with 0 for none, so
  // the second of three gives range 3 and position 1: one is finished. OnProgress sends its own
  // range with its position, so the two scales do not mix.
  if (number == kEventCreate) {
    s.maskA |= Bit::kTotalRange | Bit::kTotalPosition;
    s.totalRange = list.Count();
    s.totalPosition = list.currentIndex != 0 ? list.currentIndex - 1 : 0;
  }
  Update(s);
  // An operation without a title gets no trace entry.
  if (const String title = list.CurrentTitle(); !title.isEmpty()) {
    const Variant arguments[] = {Variant::ULong(list.CurrentKind()), Variant(title)};
    Processor::TraceText(2, kTraceCategory, kTraceOperationStarted, Catalogue(Msg::CommitOperationStarted), arguments,
                         2);
  }
  return 0;
}

// Traces each reported error and keeps its code; the user is asked about one combination only. The
// hook's three numbers are not used.
std::uint32_t CommitImpl::OnDaError(std::uint32_t, std::uint32_t, std::uint32_t, const Common::Error& error) {
  String text = ErrorTextForCommit(error);
  // This cause calls for the disk-management text, which replaces whatever the table or the record
  // supplied.
  if (FirstCauseId(error) == Msg::Id::FdiskEasyVolAccess) text = Catalogue(Msg::CommitDiskManagement);
  // The user-readable text goes on a copy with the original id and causes, which is then hung
  // below a record of the commit's own, so the trace shows both levels.
  const Common::Error described = WithText(error, text);
  Common::Error logged(CORVANE_HERE, Msg::Id::CommitFacadeError, Wide(text).c_str());
  if (!described.IsEmpty()) logged.AddError(described);
  Processor::TraceError(kTraceErrorLevel, logged);
  // A later report overwrites this, so FinalState sees the code of the last one.
  result_.store(error.GetCode());
  if (error.GetCode() == Msg::Id::DaCannotConvertDynamic && FirstCauseId(error) == Msg::Id::CommitDiskNoSpace) {
    QuestionInfo question;
    const std::u16string head = error.GetText();
    question.title = String(head.data(), static_cast<std::int32_t>(head.size()));
    // Head and cause can be used without a test: FirstCauseId has just matched a real id, while it
    // answers 0 if either is absent.
    const std::u16string cause = error.Head()->cause->GetText();
    question.message = String(cause.data(), static_cast<std::int32_t>(cause.size()));
    question.eventCode = kDynamicDiskEvent;
    question.answerFlags = kDynamicDiskAnswers;
    (void)Ask(question);  // a notice: the answer changes nothing
  }
  return 0;
}

int CommitImpl::OnFdiskErrorCallBack(std::uint32_t diskNumber, std::uint32_t op, std::uint64_t sector, std::uint32_t,
                                     Common::Error error) {
  Common::WideMessage title{0}, pattern{0};
  // An operation code outside the list leaves the title empty, and the message then consists only
  // of a line break and the error's own text.
  bool known = true;
  switch (op) {
    case 2: title = Msg::IoReadTitle; pattern = Msg::IoReadMessage; break;
    case 3: title = Msg::IoWriteTitle; pattern = Msg::IoWriteMessage; break;
    case 5: title = Msg::IoVerifyTitle; pattern = Msg::IoVerifyMessage; break;
    case 4:
    // Codes 4 and 6 share one pair of texts.
    case 6: title = Msg::IoSyncTitle; pattern = Msg::IoSyncMessage; break;
    default: known = false; break;
  }
  stddisk* disk = FindDiskByNumber(diskNumber);
  // A disk number that is not found gives 0 instead of a handle, so the message can still be
  // built.
  const auto platformValue = static_cast<std::int32_t>(disk ? disk->GetHandle() : 0);
  QuestionInfo question;
  if (known) {
    question.title = Catalogue(title);
    question.message = Pattern(pattern, {Variant::ULong64(sector), Variant::Long(platformValue)});
  }
  question.message += String(u"\n") + PlainErrorText(error);
  question.eventCode = kIoErrorEvent;
  Common::Error logged(CORVANE_HERE, Msg::Id::CommitDiskIoError, Wide(question.title).c_str());
  if (error.HasError()) logged.AddError(error);
  AttachHelpLink(logged, question);
  // Traced before the question is put, so the entry exists while the user is still deciding.
  Processor::TraceError(kTraceErrorLevel, logged);
  question.answerFlags = kIoErrorAnswers;
  // Translates the answer into the disk model's own numbers, for example kRetry into 5. Whatever
  // is not listed, an unexpected value included, aborts.
  switch (static_cast<std::uint32_t>(Ask(question))) {
    case Processor::Answer::kRetry: return kIoRetry;
    case Processor::Answer::kIgnore: return kIoIgnore;
    case Processor::Answer::kIgnoreAll: return kIoIgnoreAll;
    default: return kIoAbort;
  }
}

bool CommitImpl::DescribeError(String& title, String& message, const Common::Error& error) {
  if (error.GetCode() != 0) {
    title = Catalogue(Msg::ComponentFailedTitle);
    message = Processor::StringFromError(error);
  } else {
    // Clears both texts, so strings that the caller uses again do not show an earlier error.
    title.remove();
    message.remove();
  }
  return true;
}

// Answers true only if a computer is set and neither the passed error nor the façade reports one.
// No computer set gives false without a question, and a reported error gives false after it.
bool CommitImpl::ProcessComputerErrors(Common::Error error, std::uint8_t flag) {
  if (Get(kComputer) == 0) return false;
  // An empty argument means that the error has to be fetched from the façade; the parameter is a
  // copy, so the caller's chain is not changed.
  if (error.GetCode() == 0) error = DaGetComputerError();
  if (error.GetCode() == 0) return true;
  QuestionInfo question;
  DescribeError(question.title, question.message, error);
  // Done before asking, so the property is already 0 while the question is open.
  if (flag) Set(kCloseComputer, 0);
  question.eventCode = kComputerErrorEvent;
  // Locked disks get fixed texts in place of those from DescribeError, and neither a trace entry
  // nor a help link.
  if (error.GetCode() == Msg::Id::CommitDisksLocked) {
    question.title = Catalogue(Msg::ComputerNoAccessTitle);
    question.message = Catalogue(Msg::ComputerNoAccessMessage);
    question.answerFlags = kComputerLockedAnswers;
  } else {
    // Assigned before AttachHelpLink, which adds its bit to this value.
    question.answerFlags = kComputerErrorAnswers;
    Common::Error logged(CORVANE_HERE, Msg::Id::CommitComputerError, Wide(question.title).c_str());
    logged.AddError(error);
    AttachHelpLink(logged, question);
    Processor::TraceError(kTraceErrorLevel, logged);
  }
  (void)Ask(question);  // the question informs; its answer changes nothing
  return false;
}

namespace {

// The handler is told first, then the request goes to the platform. True means that this path was
// taken, not that the machine restarts.
bool Restart(Processor::RebootHandler* reboot) {
  if (reboot) reboot->HandleReboot();
  // The platform records the request and refuses it: the program never
  // restarts the machine.
  (void)Common::RebootSystem(false);
  return true;
}

// Question and notice differ only in message and answers; both carry the same event code.
QuestionInfo RestartQuestion(Common::WideMessage message, std::uint32_t answers) {
  QuestionInfo question;
  question.caption = Catalogue(Msg::RestartCaption);
  question.title = Catalogue(Msg::RestartTitle);
  question.message = Catalogue(message);
  question.eventCode = kRestartEvent;
  question.answerFlags = answers;
  return question;
}

}  // namespace

// A restart happens only on the user's answer: without anybody to ask there
// is no restart.
bool CommitImpl::ReportRestartQuestion(Processor::Messenger* handler, Processor::RebootHandler* reboot) {
  if (!handler) return false;
  // Any answer other than kRestartNow returns false, and the reboot handler is not called.
  QuestionInfo question = RestartQuestion(Msg::RestartQuestion, kRestartQuestionAnswers);
  if (static_cast<std::uint32_t>(handler->Message(reinterpret_cast<std::uintptr_t>(&question))) !=
      Processor::Answer::kRestartNow)
    return false;
  return Restart(reboot);
}

// Unlike the question, the notice ignores the answer: once it has been shown, Restart follows in
// any case. Without a handler nothing happens.
bool CommitImpl::ReportRestartNotice(Processor::Messenger* handler, Processor::RebootHandler* reboot) {
  if (!handler) return false;
  QuestionInfo question = RestartQuestion(Msg::RestartNotice, kRestartNoticeAnswers);
  (void)handler->Message(reinterpret_cast<std::uintptr_t>(&question));
  return Restart(reboot);
}

// Two base classes answer queries. The ids of the Processor commit and progress interfaces go to
// Processor::CommitImpl and the rest to CallbackDelegator, so an interface newly added on the
// progress side needs its own case here.
Processor::InterfacePair CommitImpl::QueryInterface(std::uint32_t id) {
  switch (id) {
    case Commit::kInterfaceId: return Processor::AnswerAs<Commit>(this);
    case Processor::Commit::kInterfaceId:
    case Processor::ProgressCommit::kInterfaceId:
    case Processor::Progress::kInterfaceId:
    case Processor::ProgressHandler::kInterfaceId: return Processor::CommitImpl::QueryInterface(id);
    default: return CallbackDelegator::QueryInterface(id);
  }
}

}  // namespace DaProcessor
