/*
 * Routes the hook calls of the disk model and the façade to reference-counted handler objects. A
 * call enters one of the free entry routines, which takes a reference to the front handler under
 * the lock, lets the lock go and then calls the handler. Push and Remove keep the list and swap
 * the hook slots when it stops or starts being empty, so saving comes before installing and
 * restoring comes last. CallbackDelegator can itself be attached; it resolves its delegate for the
 * call and forwards, or gives a fixed answer.
 */
#include "processor/diskadm/callback.h"

#include <algorithm>
#include <mutex>

#include "core/common/message_catalog.h"
#include "core/da_api/engine.h"
#include "core/fdisk/engine.h"

namespace DaProcessor {

namespace {

using Processor::Ref;

// The controller's process-wide state, under one re-entrant lock. Handlers
// are called outside it: a handler may attach or detach from its callback.
struct ControllerState {
  // Guards the members below. Being recursive, it lets a thread that already holds it enter Push,
  // Remove or a query again, where a plain mutex would deadlock.
  std::recursive_mutex lock;
  Ref<CallbackController> controller;
  // The front element is the current handler and gets the hook calls; those behind it wait until
  // it is detached. The Ref keeps a handler alive while it is attached, and Push sees to it that
  // none is listed twice.
  std::list<Ref<CallbackHandler>> handlers;  // attached last first
  // Holds what the slots contained before the first handler came, null for an empty slot.
  // kEntryRoutines fills the same type by position, so a field moved or inserted here must be
  // moved or inserted there too.
  struct Hooks {
    IoErrorPromptHook ioErrorPrompt = nullptr;
    VolumeLockPromptHook volumeLockPrompt = nullptr;
    LockProgressHook lockProgress = nullptr;
    ModelChangeHook modelChange = nullptr;
    DiskErrorPromptHook diskErrorPrompt = nullptr;
    ErrorTextHook errorText = nullptr;
    SnapshotEventHook snapshotEvent = nullptr;
    SnapshotLockHook snapshotLock = nullptr;
    DaNotifyHook notify = nullptr;
    DaEditHook edit = nullptr;
    DaErrorHook error = nullptr;
    DaProgressHook progress = nullptr;
    DaUserPropertyHook userProperty = nullptr;
    DaJournalReleaseHook journalRelease = nullptr;
    DaUserPropertyQueryHook userPropertyQuery = nullptr;
  } saved;
};

// The local static is built once even when two threads come first together. The object is never
// deleted, so handlers still attached at exit are not released through it.
ControllerState& State() {
  static auto* state = new ControllerState;  // lives to the very end: hooks may fire during exit
  return *state;
}

// Answers a reference of its own, taken under the lock. The caller can then work without the lock,
// and another thread may detach the handler meanwhile without destroying it under the running
// call.
Ref<CallbackHandler> Current() {
  ControllerState& s = State();
  std::lock_guard<std::recursive_mutex> hold(s.lock);
  return s.handlers.empty() ? Ref<CallbackHandler>() : s.handlers.front();
}

// --- Entry routines: one per hook, each calls the current handler ---------------------

int HookIoErrorPrompt(std::uint32_t disk, std::uint32_t op, std::uint64_t sector, std::uint32_t holderId,
                      Common::Error error) {
  // h lives until the handler has returned, so a handler that detaches itself inside the callback
  // is not destroyed in the middle of its own method. The same holds for the routines below.
  Ref<CallbackHandler> h = Current();
  return h ? h->OnFdiskErrorCallBack(disk, op, sector, holderId, std::move(error)) : kPromptDefault;
}

int HookVolumeLockPrompt(std::uint32_t holderId, std::uint32_t flags, const char16_t* openFiles, Common::Error error) {
  Ref<CallbackHandler> h = Current();
  return h ? h->OnVolumeLockErrorCallBack(holderId, flags, openFiles, std::move(error)) : kPromptDefault;
}

void HookLockProgress(std::uint32_t holderId, std::uint32_t done, std::uint32_t total, int starting) {
  if (Ref<CallbackHandler> h = Current()) h->OnVolumeLock(holderId, done, total, starting);
}

void HookModelChange() {
  if (Ref<CallbackHandler> h = Current()) h->OnModelChanged();
}

// Fills the diskErrorPrompt slot, whose name differs from the handler operation it reaches.
int HookDiskLockPrompt(std::uint32_t disk, const char16_t* ownerText, Common::Error error) {
  Ref<CallbackHandler> h = Current();
  return h ? h->OnDiskLockErrorCallBack(disk, ownerText, std::move(error)) : kPromptDefault;
}

// Fills the errorText slot. The flag is cleared first, so a caller does not free anything when no
// handler is attached or when the handler leaves the flag alone.
char16_t* HookProductName(std::uint8_t* mustFree) {
  if (mustFree) *mustFree = 0;
  Ref<CallbackHandler> h = Current();
  return h ? h->ProductName(mustFree) : nullptr;
}

int HookSnapshotEvent(std::uint32_t progress, void* snapshot, int eventCode) {
  Ref<CallbackHandler> h = Current();
  return h ? h->OnSnapshotEvent(progress, snapshot, eventCode) : 0;
}

// Without a handler the answer is false, so a failed snapshot is not tried again.
bool HookSnapshotLock(void* snapshot) {
  Ref<CallbackHandler> h = Current();
  return h ? h->OnSnapshotRetry(snapshot) : false;
}

std::uint32_t HookNotify(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  Ref<CallbackHandler> h = Current();
  return h ? h->Notify(a, b, c, d) : 0;
}

std::uint32_t HookEdit(std::uint32_t number, std::uint32_t worker) {
  Ref<CallbackHandler> h = Current();
  return h ? h->OnEdit(number, worker) : 0;
}

// Unlike the prompts, this hook passes the chain by reference: a handler that wants to keep it
// beyond the call needs its own copy.
std::uint32_t HookError(std::uint32_t disk, std::uint32_t holderId, std::uint32_t operation,
                        const Common::Error& error) {
  Ref<CallbackHandler> h = Current();
  return h ? h->OnDaError(disk, holderId, operation, error) : 0;
}

void HookProgress(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d, std::uint32_t e,
                  std::uint32_t f) {
  if (Ref<CallbackHandler> h = Current()) h->OnProgress(a, b, c, d, e, f);
}

std::uint32_t HookUserProperty(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  Ref<CallbackHandler> h = Current();
  return h ? h->UserProperty(a, b, c, d) : 0;
}

void HookJournalRelease(std::uint32_t entryId) {
  if (Ref<CallbackHandler> h = Current()) h->JournalRelease(entryId);
}

// Without a handler *out is not written, so the caller has to give it a value beforehand.
void HookUserPropertyQuery(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d, std::uint64_t* out) {
  if (Ref<CallbackHandler> h = Current()) h->UserPropertyQuery(a, b, c, d, out);
}

// Saving, installing and restoring, in one order: the disk model's eight
// hooks, then the façade's seven. Called under the controller lock.
void SaveHooks(ControllerState::Hooks& saved) {
  // May run only while the entry routines are not installed. Otherwise they would be saved as the
  // previous values, and the last detach would put them back instead of removing them.
  saved.ioErrorPrompt = GetIoErrorPromptHook();
  saved.volumeLockPrompt = GetVolumeLockPromptHook();
  saved.lockProgress = GetLockProgressHook();
  saved.modelChange = FdiskGetModelChangeHook();
  saved.diskErrorPrompt = FdiskGetDiskErrorPrompt();
  saved.errorText = FdiskGetErrorTextHook();
  saved.snapshotEvent = FdiskGetSnapshotEventHook();
  saved.snapshotLock = GetSnapshotLockHook();
  saved.notify = DaGetNotifyHook();
  saved.edit = DaGetEditHook();
  saved.error = DaGetErrorHook();
  saved.progress = DaGetProgressHook();
  saved.userProperty = DaGetUserPropertyHook();
  saved.journalRelease = DaGetJournalReleaseHook();
  saved.userPropertyQuery = DaGetUserPropertyQueryHook();
}

// Writes all the slots, null values included, and so serves both for installing kEntryRoutines and
// for restoring the saved set.
void SetHooks(const ControllerState::Hooks& hooks) {
  SetIoErrorPromptHook(hooks.ioErrorPrompt);
  SetVolumeLockPromptHook(hooks.volumeLockPrompt);
  SetLockProgressHook(hooks.lockProgress);
  SetModelChangeHook(hooks.modelChange);
  SetDiskErrorPromptHook(hooks.diskErrorPrompt);
  SetErrorTextHook(hooks.errorText);
  SetSnapshotEventHook(hooks.snapshotEvent);
  SetSnapshotLockHook(hooks.snapshotLock);
  DaSetNotifyHook(hooks.notify);
  DaSetEditHook(hooks.edit);
  DaSetErrorHook(hooks.error);
  DaSetProgressHook(hooks.progress);
  DaSetUserPropertyHook(hooks.userProperty);
  DaSetJournalReleaseHook(hooks.journalRelease);
  DaSetUserPropertyQueryHook(hooks.userPropertyQuery);
}

// Matched to the fields of Hooks by position alone. HookNotify and HookUserProperty have the same
// signature, so the compiler would not notice if those two were exchanged.
constexpr ControllerState::Hooks kEntryRoutines = {
    HookIoErrorPrompt, HookVolumeLockPrompt, HookLockProgress, HookModelChange,  HookDiskLockPrompt,
    HookProductName,   HookSnapshotEvent,    HookSnapshotLock, HookNotify,       HookEdit,
    HookError,         HookProgress,         HookUserProperty, HookJournalRelease, HookUserPropertyQuery};

}  // namespace

// --- The controller ---------------------------------------------------------------------

Ref<CallbackController> CallbackController::Get(bool create) {
  // Looking and creating happen under one lock, so two threads asking at once get the same
  // controller. With create false the answer may be null and has to be tested.
  ControllerState& s = State();
  std::lock_guard<std::recursive_mutex> hold(s.lock);
  if (!s.controller && create) s.controller = Processor::MakeRef<CallbackController>();
  return s.controller;
}

void CallbackController::Push(CallbackHandler* handler) {
  // A null entry at the front would make Current answer null and hide the handlers behind it.
  if (!handler) return;
  ControllerState& s = State();
  Ref<CallbackHandler> dropped;  // released after the lock
  // Locals are destroyed in reverse order, so declaring the lock after dropped releases it first;
  // a handler's destructor, which may call back into the controller, then runs outside it.
  std::lock_guard<std::recursive_mutex> hold(s.lock);
  // Only the step from empty to one handler touches the slots; saving again later would record the
  // entry routines themselves.
  if (s.handlers.empty()) {
    SaveHooks(s.saved);
    SetHooks(kEntryRoutines);
  }
  auto found = std::find_if(s.handlers.begin(), s.handlers.end(),
                            [&](const Ref<CallbackHandler>& h) { return h.get() == handler; });
  if (found != s.handlers.end()) {
    // The old reference is moved out rather than erased with the node: it may be the only one, and
    // the handler must survive until Share below has taken a new one.
    dropped = std::move(*found);
    s.handlers.erase(found);
  }
  s.handlers.push_front(Ref<CallbackHandler>::Share(handler));
}

void CallbackController::Remove(CallbackHandler* handler) {
  // A handler may leave from any place in the list. With A, B, C attached and A in front, removing
  // B leaves A current, while removing A makes B current.
  ControllerState& s = State();
  Ref<CallbackHandler> dropped;
  std::lock_guard<std::recursive_mutex> hold(s.lock);
  auto found = std::find_if(s.handlers.begin(), s.handlers.end(),
                            [&](const Ref<CallbackHandler>& h) { return h.get() == handler; });
  if (found != s.handlers.end()) {
    dropped = std::move(*found);
    s.handlers.erase(found);
  }
  // Also when the handler was not attached: before any save, the saved
  // values are the empty ones.
  if (s.handlers.empty()) SetHooks(s.saved);
}

Ref<CallbackHandler> CallbackController::CurrentHandler() { return Current(); }

bool CallbackController::IsEmpty() {
  ControllerState& s = State();
  std::lock_guard<std::recursive_mutex> hold(s.lock);
  return s.handlers.empty();
}

bool CallbackController::Contains(CallbackHandler* handler) {
  ControllerState& s = State();
  std::lock_guard<std::recursive_mutex> hold(s.lock);
  return std::any_of(s.handlers.begin(), s.handlers.end(),
                     [&](const Ref<CallbackHandler>& h) { return h.get() == handler; });
}

void CallbackController::ResetForTest() {
  // As in Push, the containers are declared before the lock, so the handlers and the controller
  // are released after it. The slots are restored only if handlers were attached; otherwise the
  // last Remove has already done it.
  ControllerState& s = State();
  std::list<Ref<CallbackHandler>> handlers;
  Ref<CallbackController> controller;
  std::lock_guard<std::recursive_mutex> hold(s.lock);
  if (!s.handlers.empty()) SetHooks(s.saved);
  handlers.swap(s.handlers);
  controller = std::move(s.controller);
  s.saved = {};
}

// --- The delegator ----------------------------------------------------------------------

void CallbackDelegator::Install() {
  // The list takes a strong reference, so an attached delegator stays alive until Uninstall even
  // if nobody else holds it.
  if (Ref<CallbackController> controller = CallbackController::Get(true)) controller->Push(this);
}

void CallbackDelegator::Uninstall() {
  if (Ref<CallbackController> controller = CallbackController::Get(true)) controller->Remove(this);
}

bool CallbackDelegator::IsInstalled() {
  // Asks with create false, so that a mere query does not bring the controller into being; no
  // controller means not installed.
  Ref<CallbackController> controller = CallbackController::Get(false);
  return controller && controller->Contains(this);
}

// No entry routine leads here; it is reached through the RebootHandler interface, as Restart in
// da_commit.cpp does.
void CallbackDelegator::HandleReboot() {
  if (Ref<CallbackHandler> d = GetDelegate()) d->HandleReboot();
}

std::uint32_t CallbackDelegator::Reserved0() {
  Ref<CallbackHandler> d = GetDelegate();
  return d ? d->Reserved0() : 0;
}

// The default is 1 here, but 0 in Reserved0.
std::uint32_t CallbackDelegator::Reserved1() {
  Ref<CallbackHandler> d = GetDelegate();
  return d ? d->Reserved1() : 1;
}

int CallbackDelegator::OnFdiskErrorCallBack(std::uint32_t diskNumber, std::uint32_t op, std::uint64_t sector,
                                            std::uint32_t holderId, Common::Error error) {
  // The resolved reference keeps the delegate alive for the call although the link itself is weak.
  // If the delegate is already gone, the prompt gets kPromptDefault, the same number that
  // da_commit.cpp returns as kIoAbort.
  Ref<CallbackHandler> d = GetDelegate();
  return d ? d->OnFdiskErrorCallBack(diskNumber, op, sector, holderId, std::move(error)) : kPromptDefault;
}

int CallbackDelegator::OnVolumeLockErrorCallBack(std::uint32_t holderId, std::uint32_t volumeFlags,
                                                 const char16_t* openFiles, Common::Error error) {
  Ref<CallbackHandler> d = GetDelegate();
  return d ? d->OnVolumeLockErrorCallBack(holderId, volumeFlags, openFiles, std::move(error)) : kPromptDefault;
}

void CallbackDelegator::OnVolumeLock(std::uint32_t holderId, std::uint32_t done, std::uint32_t total, int starting) {
  if (Ref<CallbackHandler> d = GetDelegate()) d->OnVolumeLock(holderId, done, total, starting);
}

void CallbackDelegator::OnModelChanged() {
  if (Ref<CallbackHandler> d = GetDelegate()) d->OnModelChanged();
}

int CallbackDelegator::OnDiskLockErrorCallBack(std::uint32_t diskNumber, const char16_t* ownerText,
                                               Common::Error error) {
  Ref<CallbackHandler> d = GetDelegate();
  return d ? d->OnDiskLockErrorCallBack(diskNumber, ownerText, std::move(error)) : kPromptDefault;
}

char16_t* CallbackDelegator::ProductName(std::uint8_t* mustFree) {
  if (Ref<CallbackHandler> d = GetDelegate()) return d->ProductName(mustFree);
  // The branding string stays with the resource library: the caller must
  // not free it, so the flag is left as the entry routine set it (0).
  return const_cast<char16_t*>(Common::GetResourceXmlString("product_name"));
}

int CallbackDelegator::OnSnapshotEvent(std::uint32_t progress, void* snapshot, int eventCode) {
  Ref<CallbackHandler> d = GetDelegate();
  return d ? d->OnSnapshotEvent(progress, snapshot, eventCode) : 0;
}

bool CallbackDelegator::OnSnapshotRetry(void* snapshot) {
  Ref<CallbackHandler> d = GetDelegate();
  return d ? d->OnSnapshotRetry(snapshot) : false;
}

// CommitImpl overrides this and several of its neighbours with versions that do not ask the
// delegate, so the forwarding applies to plain delegators.
std::uint32_t CallbackDelegator::Notify(std::uint32_t objectId, std::uint32_t flag, std::uint32_t done,
                                        std::uint32_t total) {
  Ref<CallbackHandler> d = GetDelegate();
  return d ? d->Notify(objectId, flag, done, total) : 0;
}

std::uint32_t CallbackDelegator::OnEdit(std::uint32_t number, std::uint32_t worker) {
  Ref<CallbackHandler> d = GetDelegate();
  return d ? d->OnEdit(number, worker) : 0;
}

std::uint32_t CallbackDelegator::OnDaError(std::uint32_t disk, std::uint32_t holderId, std::uint32_t operation,
                                           const Common::Error& error) {
  Ref<CallbackHandler> d = GetDelegate();
  return d ? d->OnDaError(disk, holderId, operation, error) : 0;
}

void CallbackDelegator::OnProgress(std::uint32_t done, std::uint32_t total, std::uint32_t processedLow,
                                   std::uint32_t processedHigh, std::uint32_t savedLow, std::uint32_t savedHigh) {
  if (Ref<CallbackHandler> d = GetDelegate()) d->OnProgress(done, total, processedLow, processedHigh, savedLow, savedHigh);
}

// The user-property registry of this program holds no entries, so without a
// delegate a change is refused, a release finds nothing and a query leaves
// its result as it is.
std::uint32_t CallbackDelegator::UserProperty(std::uint32_t key, std::uint32_t oldLow, std::uint32_t oldHigh,
                                              std::uint32_t newValue) {
  Ref<CallbackHandler> d = GetDelegate();
  return d ? d->UserProperty(key, oldLow, oldHigh, newValue) : 0;
}

void CallbackDelegator::JournalRelease(std::uint32_t entryId) {
  if (Ref<CallbackHandler> d = GetDelegate()) d->JournalRelease(entryId);
}

void CallbackDelegator::UserPropertyQuery(std::uint32_t key, std::uint32_t oldAddress, std::uint32_t newAddress,
                                          std::uint32_t recordAddress, std::uint64_t* result) {
  if (Ref<CallbackHandler> d = GetDelegate()) d->UserPropertyQuery(key, oldAddress, newAddress, recordAddress, result);
}

// An id outside these three gets an empty pair. CommitImpl passes the ids it does not handle
// itself on to this method.
Processor::InterfacePair CallbackDelegator::QueryInterface(std::uint32_t id) {
  switch (id) {
    case Callback::kInterfaceId: return Processor::AnswerAs<Callback>(this);
    case CallbackHandler::kInterfaceId: return Processor::AnswerAs<CallbackHandler>(this);
    case Processor::RebootHandler::kInterfaceId: return Processor::AnswerAs<Processor::RebootHandler>(this);
    default: return {};
  }
}

}  // namespace DaProcessor
