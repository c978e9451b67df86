/*
 * Keeps the progress of a commit as one merged record and tracks which of its fields changed when.
 * A pushed state goes from SetProgress to Merge, which compares its present fields with the stored
 * ones, gives the changed ones the current change number and notifies; GetProgress copies
 * requested fields back. Both walk the same field table, so they agree on bits and members.
 * Pushing, merging and notifying happen under the main lock, while messages to the messenger are
 * sent outside it. The XML part is parsed and rewritten whole for each value set.
 */
#include "processor/progress.h"

#include <algorithm>

#include "core/common/xml/xml_document.h"
#include "core/file/memfile/memfile.h"

namespace Processor {

namespace {

// Says which mask a bit belongs to, since the same bit value occurs in both: 0x1 is the total
// range in A and a counter in B.
enum Mask { kMaskA, kMaskB };

// Every field with a presence bit except the XML document, which has rules
// of its own. The order is the record's order.
template <class F>
void ForEachField(F&& f) {
  using S = ProgressState;
  namespace A = ProgressBit;
  namespace B = ProgressBitB;
  // The visitor receives a pointer to member whose type varies from line to line, so it has to be
  // a generic lambda. A new field takes part in merging and reading only once it has a line here.
  f(kMaskA, A::kState, &S::state);
  f(kMaskA, A::kKind, &S::kind);
  f(kMaskA, A::kTotalRange, &S::totalRange);
  f(kMaskA, A::kTotalPosition, &S::totalPosition);
  f(kMaskA, A::kStepRange, &S::stepRange);
  f(kMaskA, A::kStepPosition, &S::stepPosition);
  f(kMaskA, A::kNumber8000, &S::number8000);
  f(kMaskA, A::kNumber20000, &S::number20000);
  f(kMaskA, A::kCounter40000, &S::counter40000);
  f(kMaskA, A::kCounter100000, &S::counter100000);
  f(kMaskB, B::kCounter1, &S::counterB1);
  f(kMaskB, B::kCounter2, &S::counterB2);
  f(kMaskB, B::kCounter4, &S::counterB4);
  f(kMaskA, A::kNumber80000, &S::number80000);
  f(kMaskA, A::kFlag40, &S::flag40);
  f(kMaskA, A::kStartTime, &S::startTime);
  f(kMaskA, A::kTime2000000, &S::time2000000);
  f(kMaskA, A::kHeading, &S::heading);
  f(kMaskA, A::kStepText, &S::stepText);
  f(kMaskA, A::kText2000, &S::text2000);
  f(kMaskA, A::kText10000, &S::text10000);
  f(kMaskA, A::kText200, &S::text200);
  f(kMaskA, A::kNumber800, &S::number800);
  f(kMaskA, A::kFlag4000, &S::flag4000);
  f(kMaskA, A::kFlag4000000, &S::flag4000000);
  f(kMaskA, A::kFlag200000, &S::flag200000);
  f(kMaskA, A::kNumber40000000, &S::number40000000);
  f(kMaskA, A::kNumber80000000, &S::number80000000);
  f(kMaskA, A::kNumber800000, &S::number800000);
  f(kMaskA, A::kText400000, &S::text400000);
  f(kMaskA, A::kText8000000, &S::text8000000);
}

std::uint32_t& MaskOf(ProgressState& state, Mask mask) { return mask == kMaskA ? state.maskA : state.maskB; }
std::uint32_t MaskOf(const ProgressState& state, Mask mask) { return mask == kMaskA ? state.maskA : state.maskB; }

// Merge passes the state of a push whether or not its bit is set. A push without a state carries
// 0, which is not among these codes and so does not end the run.
bool IsFinalState(std::int32_t state) {
  return state == ProgressStateCode::kCancelled || state == ProgressStateCode::kDone ||
         state == ProgressStateCode::kFailed;
}

// The root is always there, so callers can search and extend the tree without a null check.
std::unique_ptr<xml_parser::tag> EmptyDocument() { return std::make_unique<xml_parser::tag>(kProgressXmlRoot); }

// Writer options of the state's document: byte-order mark, declaration,
// indentation from level 0.
constexpr std::uint32_t kXmlWriteOptions = xml_parser::kWriteByteOrderMark | xml_parser::kWriteIndent;

}  // namespace

// --- The XML document ---------------------------------------------------------------

std::unique_ptr<xml_parser::tag> ProgressState::GetXmlDocument() const {
  if (xmlDocument.empty()) return EmptyDocument();
  std::unique_ptr<Common::MemoryFile> input(Common::CreateMemoryFile());
  if (!input) return EmptyDocument();
  input->Write(xmlDocument.data(), static_cast<std::uint32_t>(xmlDocument.size()));
  // Writing has moved the position to the end; the parser must start at the beginning.
  input->SeekSet(0);
  xml_parser::Document document;
  int line = 0, column = 0;
  if (!xml_parser::ParseDocument(document, *input, line, column) || !document.Root()) return EmptyDocument();
  // The root is released from the local document because it has to outlive it; the caller owns a
  // tree whose changes do not reach the stored bytes by themselves.
  return std::unique_ptr<xml_parser::tag>(document.ReleaseRoot());
}

void ProgressState::SetXmlElement(xml_parser::tag* element) {
  // Ownership is taken at once, so the element is freed even if a later step throws.
  std::unique_ptr<xml_parser::tag> added(element);
  maskA |= ProgressBit::kXmlDocument;
  std::unique_ptr<xml_parser::tag> root = GetXmlDocument();
  // The old child of that name goes first, which keeps a single value per key. It is detached
  // before it is deleted, so the root holds no dangling pointer.
  if (xml_parser::tag* old = root->FindChild(added->name)) {
    root->RemoveChild(old);
    delete old;
  }
  root->AppendChild(added.release());
  xml_parser::Document document;
  document.SetRoot(root.release());
  std::unique_ptr<Common::MemoryFile> output(Common::CreateMemoryFile());
  // When writing fails, the stored document keeps its previous bytes.
  if (!output || !xml_parser::WriteDocument(document, *output, kXmlWriteOptions)) return;
  const std::uint64_t size = output->GetSize();
  const std::uint8_t* data = output->GetData();
  xmlDocument.assign(data, data + size);
}

std::uint64_t ProgressState::GetXmlValue(const char* key, std::uint64_t defaultValue) const {
  std::unique_ptr<xml_parser::tag> root = GetXmlDocument();
  const xml_parser::tag* child = root->FindChild(key);
  return child ? child->GetAttributeUInt64("value", defaultValue) : defaultValue;
}

void ProgressState::SetXmlValue(const char* key, std::uint64_t value) {
  // The raw pointer is handed to SetXmlElement, which owns it from there on.
  auto* element = new xml_parser::tag(key);
  element->SetAttributeUInt64("value", value);
  SetXmlElement(element);
}

// --- ProgressCommitImpl ---------------------------------------------------------------

ProgressCommitImpl::~ProgressCommitImpl() = default;

bool ProgressCommitImpl::GetProgress(ProgressState& request) {
  ProtectedLock hold(*this);
  // The wishes are saved because the masks are reused for the answer. If state and heading are
  // asked for and only the state is stored, mask A comes back as 0x80. A caller who reuses the
  // record must set the masks again.
  const std::uint32_t wantedA = request.maskA, wantedB = request.maskB;
  request.maskA = 0;
  request.maskB = 0;
  std::uint32_t latest = 0;
  ForEachField([&](Mask mask, std::uint32_t bit, auto member) {
    const std::uint32_t wanted = mask == kMaskA ? wantedA : wantedB;
    if (!(MaskOf(stored_, mask) & bit) || !(wanted & bit)) return;
    request.*member = stored_.*member;
    MaskOf(request, mask) |= bit;
    latest = std::max(latest, changes_[bit]);
  });
  // Change numbers start at 1, so 0 means that no field was copied; the request's change number is
  // then left alone.
  if (latest != 0) request.changeNumber = latest;
  return latest != 0;
}

void ProgressCommitImpl::Merge(const ProgressState& state, bool notify) {
  const ProgressState incoming = state;
  // All fields changed by one merge share this number. Starting from 1, a first push with a state
  // and a heading gives both number 1, and GetChangeNumber then answers 1.
  const std::uint32_t counter = changeCounter_.load();
  bool changed = false;
  ForEachField([&](Mask mask, std::uint32_t bit, auto member) {
    if (!(MaskOf(incoming, mask) & bit)) return;
    std::uint32_t& storedMask = MaskOf(stored_, mask);
    // Presence is tested as well as equality: a field pushed for the first time with its default
    // value, such as a position of 0, still counts as a change.
    if ((storedMask & bit) && stored_.*member == incoming.*member) return;
    stored_.*member = incoming.*member;
    storedMask |= bit;
    changes_[bit] = counter;
    changed = true;
  });
  if ((incoming.maskA & ProgressBit::kXmlDocument) &&
      (!(stored_.maskA & ProgressBit::kXmlDocument) || stored_.xmlDocument != incoming.xmlDocument)) {
    stored_.xmlDocument = incoming.xmlDocument;
    stored_.maskA |= ProgressBit::kXmlDocument;
    changes_[ProgressBit::kXmlDocument] = counter;
    changed = true;
  }
  // The first push of a run notifies even if it changes nothing. The listener gets only the fields
  // of this push, not the merged record.
  if (changed || counter <= 1) {
    // Stored before the notification, so a listener that asks for the change number already sees
    // the new one.
    changeCounter_.store(counter + 1);
    if (notify) OnProgress(incoming);
  }
  // A final state ends the run: the next run notifies on its first push.
  if (IsFinalState(incoming.state)) changeCounter_.store(1);
}

void ProgressCommitImpl::SetProgress(const ProgressState& state) {
  ProtectedLock hold(*this);
  // A listener pushing from inside a notification on this thread is dropped.
  if (busy_) return;
  busy_ = true;
  // Clears the flag even when a notification throws; otherwise every later push would be dropped.
  // It is declared after the lock and so runs before the lock is released.
  struct ClearBusy {
    bool& flag;
    ~ClearBusy() { flag = false; }
  } clear{busy_};
  Merge(state, true);
}

// The counter holds the number for the next change, hence the subtraction. It is atomic, so no
// lock is needed.
std::int32_t ProgressCommitImpl::GetChangeNumber() { return static_cast<std::int32_t>(changeCounter_.load() - 1); }

Ref<Messenger> ProgressCommitImpl::GetMessenger() {
  ProtectedLock hold(*this);
  return messenger_.Resolve();
}

void ProgressCommitImpl::SetMessenger(Messenger* messenger) {
  ProtectedLock hold(*this);
  messenger_.Assign(messenger);
}

std::int32_t ProgressCommitImpl::SendMessage(std::uintptr_t message) {
  // The lock is released again once the reference is fetched, so a messenger that takes long to
  // answer does not block progress pushes.
  Ref<Messenger> messenger = GetMessenger();
  return messenger ? messenger->Message(message) : 0;
}

bool ProgressCommitImpl::Report(const ProgressReport& report) {
  constexpr std::uint32_t kFull = 100;
  ProgressState state;
  if (report.flags & ProgressReportFlag::kText) {
    state.maskA |= ProgressBit::kStepText | ProgressBit::kKind;
    state.stepText = report.stepText;
    state.kind = 2;
  }
  if (report.flags & ProgressReportFlag::kStepPercent) {
    state.maskA |= ProgressBit::kStepRange | ProgressBit::kStepPosition;
    state.stepRange = kFull;
    // The position is capped to the range of 100 set with it, so a reported 250 becomes 100.
    state.stepPosition = std::min(report.stepPercent, kFull);
  }
  if (report.flags & ProgressReportFlag::kTotalPercent) {
    state.maskA |= ProgressBit::kTotalRange | ProgressBit::kTotalPosition;
    state.totalRange = kFull;
    state.totalPosition = std::min(report.totalPercent, kFull);
  }
  // A report without known flags still pushes an empty state, which notifies at the start of a
  // run.
  SetProgress(state);
  return true;
}

InterfacePair ProgressCommitImpl::QueryInterface(std::uint32_t id) {
  switch (id) {
    case Messenger::kInterfaceId: {
      // This object is no messenger itself and hands out the one it holds. Detach passes the
      // reference on to the caller, who must release it.
      Ref<Messenger> messenger = GetMessenger();
      if (!messenger) return {};
      return {static_cast<void*>(messenger.Detach()), InterfaceMetaClass<Messenger>::Instance()};
    }
    case ProgressCommit::kInterfaceId:
      return AnswerAs<ProgressCommit>(this);
    case ProgressHandler::kInterfaceId:
      return AnswerAs<ProgressHandler>(this);
    case Progress::kInterfaceId:
      return AnswerAs<Progress>(this);
    default:
      return {};
  }
}

}  // namespace Processor
