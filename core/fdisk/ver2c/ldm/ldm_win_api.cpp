// The configuration-library client of the Windows way. "dmconfig.dll" also
// patches one of its own imports on Windows (an access mask retried with
// SYNCHRONIZE); the stand-in library has no import table and needs no such
// hook, so there is none here.
#include "core/fdisk/ver2c/ldm/ldm_win_api.h"

#include <algorithm>
#include <new>

#include "core/fdisk/ver2c/ldm/ldm_database.h"
#include "core/fdisk/ver2c/ldm/ldm_trace.h"
#include "core/platform/system/modules.h"
#include "core/platform/system/service_control.h"
#include "messages/core_fdisk_ver2c_ldm_ways.h"

namespace Fdisk {

namespace DmConfig = Platform::DmConfig;

namespace {

constexpr auto kWinPollInterval = std::chrono::milliseconds(100);

// Guards the instance pointer alone, which the engine's thread and the library's callback threads
// both read. The flags inside the object are atomics and need no lock.
std::mutex winApiLock;
LdmWinApi* winApiInstance = nullptr;
// Kept as a plain millisecond count so that it can be atomic: 10 * 60 * 1000 = 600000 ms. A wait
// reads it once when it starts, so a later change affects only later waits.
std::atomic<std::int64_t> winWaitLimitMs{10 * 60 * 1000};

// Unlike Instance, this never creates the object. A callback that arrives while there is none gets
// null and does nothing, instead of bringing a fresh object to life.
LdmWinApi* CurrentWinApi() {
  std::lock_guard<std::mutex> guard(winApiLock);
  return winApiInstance;
}

Common::Error WinStartFailure(const Common::ErrorLocation& where) {
  return Common::Error(where, Msg::Id::WayWinCannotStart, Msg::WayWinCannotStart);
}

}  // namespace

LdmWinApi* LdmWinApi::Instance() {
  std::lock_guard<std::mutex> guard(winApiLock);
  // The nothrow form turns a failed allocation into a null pointer, which LdmWinInit reports as a
  // start failure. A later call tries again, because the pointer is still null.
  if (!winApiInstance) winApiInstance = new (std::nothrow) LdmWinApi();
  return winApiInstance;
}

void LdmWinApi::ResetForTesting() {
  LdmWinApi* old = nullptr;
  {
    // Only the detaching is done under the lock. The destructor joins the configuration thread,
    // and a callback running on that thread needs this same lock in CurrentWinApi, so deleting
    // inside the block could deadlock.
    std::lock_guard<std::mutex> guard(winApiLock);
    old = winApiInstance;
    winApiInstance = nullptr;
  }
  delete old;
}

void LdmWinApi::SetWaitLimitForTesting(std::chrono::milliseconds limit) { winWaitLimitMs = limit.count(); }
std::chrono::milliseconds LdmWinApi::WaitLimit() { return std::chrono::milliseconds(winWaitLimitMs.load()); }

LdmWinApi::~LdmWinApi() {
  {
    // Setting the flag under the lock keeps the configuration thread from missing it between
    // testing its predicate and going to sleep. The join is required, as destroying a joinable
    // std::thread terminates the process.
    std::lock_guard<std::mutex> guard(stopLock_);
    stop_ = true;
  }
  stopSignal_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// The flag is tested before the deadline, so a flag already set succeeds even with a limit of 0.
// The limit can be overrun by about one interval: with 250 ms the tests fall near 0, 100, 200 and
// 300 ms, and the last one gives up.
bool LdmWinApi::PollFlag(const std::atomic<bool>& flag) {
  const auto deadline = std::chrono::steady_clock::now() + WaitLimit();
  while (!flag) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kWinPollInterval);
  }
  return true;
}

// --- Callbacks (the library's threads) ------------------------------------

void LdmWinApi::OnConfigStatus(std::uint32_t status, std::uint32_t subStatus) {
  LdmTraceF("**** LDM ***: CONFIG STATUS = %u/%u", status, subStatus);
  // Only this pair of values counts as ready; other statuses are just traced. OnNoWork sets the
  // same flag, so whichever comes first releases WaitReady.
  if (status == 4 && subStatus == 4)
    if (LdmWinApi* api = CurrentWinApi()) api->ready_ = true;
}
void LdmWinApi::OnNewGroup(std::uintptr_t) { LdmTraceF("**** LDM ****: New Disk Group"); }
void LdmWinApi::OnGroupRemoved(std::uintptr_t, std::uintptr_t) { LdmTraceF("**** LDM ****: Remove Disk Group"); }
void LdmWinApi::OnUpdateStart(std::uintptr_t, std::uintptr_t, std::uintptr_t) {
  LdmTraceF("**** LDM ****: Dg Update Start");
}
void LdmWinApi::OnUpdateEnd(std::uintptr_t, std::uintptr_t, std::uintptr_t, std::uintptr_t) {
  LdmTraceF("**** LDM ****: Dg Update Finish");
}
void LdmWinApi::OnNewEvent(std::uint32_t code) { LdmTraceF("**** LDM ****: New Event = %x", code); }
void LdmWinApi::OnLogMessage(std::uintptr_t, std::uintptr_t, const char* text) {
  LdmTraceF("**** LDM ****: S_LogVoldMsg");
  if (text) LdmTraceText(0, text);
}
void LdmWinApi::OnTaskStatus(std::uint32_t word16, std::uint32_t word24) {
  LdmTraceF("**** LDM ****: Task status %u/%u", word24, word16);
}
void LdmWinApi::OnTaskCompletion(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  LdmTraceF("**** LDM ****: Task completion %x:%x:%x:%x", a, b, c, d);
  // The flag stays set until ClearTaskCompletion. A caller has to clear it before starting the
  // work it means to wait for, or WaitTaskCompletion returns at once on an older completion.
  if (LdmWinApi* api = CurrentWinApi()) api->taskCompleted_ = true;
}
void LdmWinApi::OnDeviceRescan() { LdmTraceF("**** LDM ****: PmDoRescanForDeviceChanges()"); }
void LdmWinApi::OnNoWork() {
  LdmTraceF("*** LDM ***: NO WORK");
  if (LdmWinApi* api = CurrentWinApi()) api->ready_ = true;
}

// The awaited request is handed over once, by an exchange that either this
// callback or the wait's time-out wins: a completion of a request given up
// on (or of an earlier one) finds another request or none there and is
// dropped, so it can never be taken for the request awaited now. The winner
// writes the status before the done flag; the engine's thread reads the
// status only once it sees the flag.
void LdmWinApi::OnRequestComplete(DmConfig::Request* request, std::uint32_t status, void* result) {
  LdmWinApi* api = CurrentWinApi();
  if (!api) return;
  // The result is released before the request is matched, so a completion that is dropped below
  // does not leak its result. Only the status is passed on to the waiting thread.
  if (result && api->api_.freeResult) api->api_.freeResult(result);
  LdmTraceF("**** LDM ****: Request callback status = %u", status);
  // A failed exchange overwrites its first argument with the pointer found in pending_, so a copy
  // is handed in.
  DmConfig::Request* awaited = request;
  if (!api->pending_.compare_exchange_strong(awaited, nullptr)) return;
  api->requestStatus_ = status;
  api->requestDone_ = true;
}

// --- Start-up -----------------------------------------------------------

Common::Error LdmWinApi::LoadDmService() {
  if (!Platform::OpenServiceManager()) {
    LdmTraceF("WIN_LDM_INIT: LoadDmService(): Can't open service manager");
    return WinStartFailure(CORVANE_HERE);
  }
  Platform::ServiceHandle service = Platform::OpenService("dmio");
  if (!service) {
    LdmTraceF("WIN_LDM_INIT: LoadDmService(): Can't open DMIO service");
    return WinStartFailure(CORVANE_HERE);
  }
  Platform::ServiceStatus status;
  if (!Platform::QueryServiceStatus(service, status)) {
    LdmTraceF("WIN_LDM_INIT: LoadDmService(): Can't open query DMIO service status");
    return WinStartFailure(CORVANE_HERE);
  }
  if (status.state == Platform::kServiceRunning) return {};
  if (!Platform::StartService(service)) return WinStartFailure(CORVANE_HERE);
  if (!Platform::QueryServiceStatus(service, status)) return WinStartFailure(CORVANE_HERE);
  // Wait while the service says it is starting, as long as its check point
  // advances within its wait hint, and no longer than the wait limit in all.
  const auto deadline = std::chrono::steady_clock::now() + WaitLimit();
  auto lastAdvance = std::chrono::steady_clock::now();
  std::uint32_t checkPoint = status.checkPoint;
  while (status.state == Platform::kServiceStartPending) {
    // A tenth of the service's own wait hint, held between 1 and 10 seconds: a hint of 30000 gives
    // 3000 ms, 5000 gives 1000 ms and 200000 gives 10000 ms.
    const std::uint32_t pause = std::clamp<std::uint32_t>(status.waitHint / 10, 1000, 10000);
    std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    if (!Platform::QueryServiceStatus(service, status)) break;
    if (status.state == Platform::kServiceStartPending && std::chrono::steady_clock::now() >= deadline) {
      LdmTraceF("WIN_LDM_INIT: LoadDmService(): DMIO service still starting at the wait limit");
      return WinStartFailure(CORVANE_HERE).AddError(
          Common::Error(CORVANE_HERE, Msg::Id::WayWaitTimedOut, Msg::WayWaitTimedOut));
    }
    // Each advance of the check point restarts the hint period, so a slow start may last many
    // hints as long as it progresses. Without an advance for longer than the hint the loop ends,
    // and the state check below turns that into a failure.
    if (status.checkPoint > checkPoint) {
      checkPoint = status.checkPoint;
      lastAdvance = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - lastAdvance > std::chrono::milliseconds(status.waitHint)) {
      break;
    }
  }
  // Judges every way out of the loop by the last known state: a start that stalled, a service that
  // stopped again, or a status query that failed.
  if (status.state != Platform::kServiceRunning) {
    LdmTraceF("WIN_LDM_INIT: LoadDmService(): failed to run DMIO service");
    return WinStartFailure(CORVANE_HERE);
  }
  return {};
}

Common::Error LdmWinApi::LoadApiInterface() {
  // The table is filled once per object. The mark is set only after the check of the entries, so a
  // failed attempt is repeated in full by the next call.
  if (apiLoaded_) return {};
  Platform::ModuleHandle module = Platform::LoadLibrary(DmConfig::kLibraryName);
  if (!module) {
    LdmTraceF("WIN_LDM_INIT: LoadApiInterface(): Can't load DMCONFIG.DLL");
    return WinStartFailure(CORVANE_HERE);
  }
  Platform::Proc proc = Platform::GetProcAddress(module, DmConfig::kGetApiCallsExport);
  if (!proc) {
    LdmTraceF("WIN_LDM_INIT: LoadApiInterface(): Can't find export 'cs_get_api_calls' in DMCONFIG.DLL");
    return WinStartFailure(CORVANE_HERE);
  }
  // The export was registered as a CsGetApiCalls; the library stays loaded
  // for the rest of the process.
  reinterpret_cast<DmConfig::CsGetApiCalls>(proc)(&api_);
  // Only these two entries are indispensable. The others may be null and are tested where they are
  // used, so keep such a test when calling a further entry.
  if (!api_.createConfigThread || !api_.request) return WinStartFailure(CORVANE_HERE);
  apiLoaded_ = true;
  return {};
}

// Body of thread_. The callback block is a member, not a local, because the library is given its
// address and calls through it from its own threads.
void LdmWinApi::ConfigurationThread() {
  callbacks_ = DmConfig::CallbackBlock{};
  callbacks_.configStatus = &OnConfigStatus;
  callbacks_.newGroup = &OnNewGroup;
  callbacks_.groupRemoved = &OnGroupRemoved;
  callbacks_.updateStart = &OnUpdateStart;
  callbacks_.updateEnd = &OnUpdateEnd;
  callbacks_.newEvent = &OnNewEvent;
  callbacks_.logMessage = &OnLogMessage;
  callbacks_.taskStatus = &OnTaskStatus;
  callbacks_.taskCompletion = &OnTaskCompletion;
  callbacks_.deviceRescan = &OnDeviceRescan;
  callbacks_.noWork = &OnNoWork;
  // Cleared before the library is called, since a callback may report readiness while that call is
  // still running. Clearing it afterwards could wipe out that report and leave WaitReady to run
  // into its limit.
  ready_ = false;
  api_.createConfigThread(&callbacks_, 0, 0);
  LdmTraceF("***** cs_create_config_thread() returned");
  // Nothing asks the thread to stop but the object's end (a test's reset).
  std::unique_lock<std::mutex> guard(stopLock_);
  stopSignal_.wait(guard, [this] { return stop_; });
}

Common::Error LdmWinApi::StartConfigurationThread() {
  // A joinable thread was started by an earlier call and still serves this object, so a repeated
  // start-up does not create a second one.
  if (thread_.joinable()) return {};
  try {
    thread_ = std::thread([this] { ConfigurationThread(); });
  } catch (const std::system_error&) {
    return WinStartFailure(CORVANE_HERE);
  }
  return {};
}

bool LdmWinApi::WaitReady() { return PollFlag(ready_); }

// --- Requests and the configuration ------------------------------------

std::uint32_t LdmWinApi::Request(std::uint32_t opcode, std::unique_ptr<DmConfig::Request>& request) {
  request->opcode = opcode;
  request->completion = &OnRequestComplete;
  LdmTraceF("LdmWinApi::Request(): start, OPCODE=%x, address=%p", opcode, static_cast<void*>(request.get()));
  // Both steps must come before the call into the library, which may complete the request before
  // that call returns. If the slot were set later, the completion would find no match, be dropped,
  // and the wait would end as a time-out.
  requestDone_ = false;
  pending_ = request.get();
  api_.request(opcode, request.get());
  LdmTraceF("LdmWinApi::Request(): wait for task completion");
  if (!PollFlag(requestDone_)) {
    DmConfig::Request* awaited = request.get();
    // Emptying the slot settles the race with OnRequestComplete. If this side wins, a late
    // completion no longer matches, and the request object is kept because the library still holds
    // its address.
    if (pending_.compare_exchange_strong(awaited, nullptr)) {
      LdmTraceF("LdmWinApi::Request(): no completion within the wait limit");
      abandoned_.push_back(std::move(request));
      return kLdmRequestTimedOut;
    }
    // The completion took the request just before the time-out: its status
    // follows at once.
    while (!requestDone_) std::this_thread::yield();
  }
  const std::uint32_t status = requestStatus_;
  if (status == 0)
    LdmTraceF("LdmWinApi::Request(): success complete");
  else
    LdmTraceF("LdmWinApi::Request(): complete with failed code");
  return status;
}

bool LdmWinApi::WaitTaskCompletion() { return PollFlag(taskCompleted_); }

// Asks the library directly and, failing that, takes the first group of a walk. An id of 0 stands
// for no root group, which is traced but is not an error here.
const DmConfig::GroupRecord* LdmWinApi::GetRootDga() {
  const DmConfig::GroupRecord* root = api_.queryRootGroup ? api_.queryRootGroup() : nullptr;
  if (!root) {
    LdmTraceF("GetRootDga: *********** FIRST ATTEMPT FAILED ****************");
    DmConfig::GroupIterator it;
    FirstGroup(it);
    root = NextGroup(it);
  }
  rootGroup_ = root;
  rootGroupId_ = root ? root->id : 0;
  if (rootGroupId_ == 0) LdmTraceF("GetRootDga: ***************** ROOT DGA FAILED ****************");
  return root;
}

void LdmWinApi::LockConfig() {
  LdmTraceF("WE LOCK LDM CONFIG");
  if (api_.lockConfig) api_.lockConfig();
}

void LdmWinApi::UnlockConfig() {
  LdmTraceF("WE UNLOCK LDM CONFIG");
  if (api_.unlockConfig) api_.unlockConfig();
}

const DmConfig::GroupRecord* LdmWinApi::FindGroupByName(const std::string& name) {
  return api_.findGroupByName ? api_.findGroupByName(name.c_str()) : nullptr;
}

void LdmWinApi::FirstGroup(DmConfig::GroupIterator& it) {
  it = DmConfig::GroupIterator{};
  if (api_.firstGroup) api_.firstGroup(&it);
}

const DmConfig::GroupRecord* LdmWinApi::NextGroup(DmConfig::GroupIterator& it) {
  // Once the end is reached the library is not asked again with a finished iterator. A missing
  // entry point looks like an empty walk. The record and disk walks below follow the same pattern.
  if (it.done) return nullptr;
  const DmConfig::GroupRecord* r = api_.nextGroup ? api_.nextGroup(&it) : nullptr;
  if (!r) it.done = true;
  return r;
}

void LdmWinApi::FirstRecord(const DmConfig::GroupRecord* group, DmConfig::RecordIterator& it) {
  it = DmConfig::RecordIterator{};
  // Set after the reset, which would otherwise clear it, and before the library sees the iterator.
  it.group = group;
  if (api_.firstRecord) api_.firstRecord(group, &it);
}

const DmConfig::ConfigRecord* LdmWinApi::NextRecord(DmConfig::RecordIterator& it) {
  if (it.done) return nullptr;
  const DmConfig::ConfigRecord* r = api_.nextRecord ? api_.nextRecord(&it) : nullptr;
  if (!r) it.done = true;
  return r;
}

void LdmWinApi::FirstDiskRecord(DmConfig::DiskIterator& it) {
  it = DmConfig::DiskIterator{};
  if (api_.firstDiskRecord) api_.firstDiskRecord(&it);
}

const DmConfig::DiskRecord* LdmWinApi::NextDiskRecord(DmConfig::DiskIterator& it) {
  if (it.done) return nullptr;
  const DmConfig::DiskRecord* r = api_.nextDiskRecord ? api_.nextDiskRecord(&it) : nullptr;
  if (!r) it.done = true;
  return r;
}

// --- LdmWinInit ----------------------------------------------------------

Common::Error LdmWinInit() {
  LdmTraceF("LdmWinInit: Create signleton");
  LdmWinApi* api = LdmWinApi::Instance();
  if (!api) return WinStartFailure(CORVANE_HERE);
  LdmTraceF("LdmWinInit: Start DM service");
  if (Common::Error e = api->LoadDmService(); e.HasError()) return e;
  LdmTraceF("LdmWinInit: Load API interface");
  if (Common::Error e = api->LoadApiInterface(); e.HasError()) return e;
  LdmTraceF("LdmWinInit: Create Configuration thread");
  if (Common::Error e = api->StartConfigurationThread(); e.HasError()) return e;
  LdmTraceF("LdmWinInit: Wait for LDM config thread ready....");
  if (!api->WaitReady())
    return WinStartFailure(CORVANE_HERE).AddError(
        Common::Error(CORVANE_HERE, Msg::Id::WayWaitTimedOut, Msg::WayWaitTimedOut));
  // A rescan first; its status does not matter.
  std::unique_ptr<DmConfig::Request> rescan = std::make_unique<DmConfig::DiskRequest>(DmConfig::kRescan);
  // Even a time-out is ignored here, so a library that does not answer the rescan delays the start
  // by up to the wait limit without failing it.
  static_cast<void>(api->Request(DmConfig::kRescan, rescan));
  LdmTraceF("LdmWinInit: Initialization complete");
  api->GetRootDga();
  // Reached only when every required step has succeeded; a missing root group does not prevent it.
  api->MarkStarted();
  return {};
}

// Only a failure of LdmWinInit is returned. What goes wrong with a single disk afterwards leaves
// that disk stalled and the result a success.
Common::Error LdmWinInitExt(LdmComputer& computer) {
  if (Common::Error e = LdmWinInit(); e.HasError()) return e;
  for (const auto& group : computer.GetGroups()) group->SynchronizeWinAndRawLdm();
  LdmTraceF("LdmWinInitExt: Reactivate Stalled disks");
  for (const auto& disk : computer.GetDisks()) {
    // A stalled disk without a group is passed over too, because the reactivation goes through its
    // group.
    if (disk->GetState() != LdmDiskState::kStalled || !disk->GetGroup()) continue;
    LdmDgAccess& group = *disk->GetGroup();
    if (!group.IsNonRedundantDisk(*disk)) {
      LdmTraceF("LdmWinInitExt: Redundant disk - skip reactivation");
      continue;
    }
    LdmTraceF("LdmWinInitExt: Non-Redundant stalled disk - try to reactivate");
    if (group.WinReactivateDisk(*disk).HasError()) {
      LdmTraceF("LdmWinInitExt: Stalled Disk Reactivation failed");
      continue;  // the way starts all the same; the disk stays stalled
    }
    LdmTraceF("LdmWinInitExt: Stalled Disk Reactivation success");
    // The group is synchronised again after the reactivation, and the disk is marked dynamic only
    // then, so a disk whose reactivation failed keeps its stalled state.
    group.SynchronizeWinAndRawLdm();
    disk->SetState(LdmDiskState::kDynamic);
  }
  return {};
}

}  // namespace Fdisk
