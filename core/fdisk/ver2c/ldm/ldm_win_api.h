// The client of the Windows dynamic-disk configuration library: one
// process-wide object (LdmWinApi) that starts the dynamic-disk service
// "dmio", loads "dmconfig.dll" and its entry points, runs the library's
// configuration thread, waits until the library is ready, sends numbered
// requests and waits for their completion, locks and walks the library's
// configuration and finds the root disk group.
//
// The library calls back on its own threads; the callbacks only set flags
// (atomics) that the engine's thread polls every 100 ms. Every wait has a
// limit (10 minutes unless a test sets another) and ends in an error, so a
// library that never answers cannot hang the engine.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/common/error.h"
#include "core/platform/system/dm_config.h"

namespace Fdisk {

class LdmComputer;

// The status LdmWinApi::Request returns when the library did not complete
// the request within the wait limit.
inline constexpr std::uint32_t kLdmRequestTimedOut = 1460;  // ERROR_TIMEOUT

class LdmWinApi {
 public:
  // The process's object, made on first use; null when it cannot be made.
  static LdmWinApi* Instance();
  // Test hook: stops the configuration thread and forgets the object, so
  // that the next Instance starts from scratch (with the library a test
  // registered since).
  static void ResetForTesting();
  // The limit of every wait of the Windows way (default 10 minutes).
  static void SetWaitLimitForTesting(std::chrono::milliseconds limit);
  static std::chrono::milliseconds WaitLimit();

  // Sends `request` with `opcode` and waits for its completion: the status
  // (0 success, kLdmRequestTimedOut when the limit passed). A request that
  // timed out is kept alive here, as the library may still complete it.
  std::uint32_t Request(std::uint32_t opcode, std::unique_ptr<Platform::DmConfig::Request>& request);
  // Polls the task-completion flag; false when the limit passed first.
  bool WaitTaskCompletion();
  void ClearTaskCompletion() { taskCompleted_ = false; }

  // The root group's record (also stored, with its id); null for none.
  const Platform::DmConfig::GroupRecord* GetRootDga();
  std::uint64_t RootGroupId() const { return rootGroupId_; }
  void LockConfig();
  void UnlockConfig();
  const Platform::DmConfig::GroupRecord* FindGroupByName(const std::string& name);

  // The library's walks; each Next returns null at the end, then at once.
  void FirstGroup(Platform::DmConfig::GroupIterator& it);
  const Platform::DmConfig::GroupRecord* NextGroup(Platform::DmConfig::GroupIterator& it);
  void FirstRecord(const Platform::DmConfig::GroupRecord* group, Platform::DmConfig::RecordIterator& it);
  const Platform::DmConfig::ConfigRecord* NextRecord(Platform::DmConfig::RecordIterator& it);
  void FirstDiskRecord(Platform::DmConfig::DiskIterator& it);
  const Platform::DmConfig::DiskRecord* NextDiskRecord(Platform::DmConfig::DiskIterator& it);

  bool IsReady() const { return ready_; }
  bool IsStarted() const { return started_; }

  // Start-up steps of LdmWinInit.
  Common::Error LoadDmService();
  Common::Error LoadApiInterface();
  Common::Error StartConfigurationThread();
  // Polls the ready flag; false when the limit passed first.
  bool WaitReady();
  void MarkStarted() { started_ = true; }

  ~LdmWinApi();

 private:
  LdmWinApi() = default;
  void ConfigurationThread();
  // Polls `flag` every 100 ms until it is set or the limit passes.
  static bool PollFlag(const std::atomic<bool>& flag);

  // Callbacks of the library's threads.
  static void OnConfigStatus(std::uint32_t status, std::uint32_t subStatus);
  static void OnNewGroup(std::uintptr_t);
  static void OnGroupRemoved(std::uintptr_t, std::uintptr_t);
  static void OnUpdateStart(std::uintptr_t, std::uintptr_t, std::uintptr_t);
  static void OnUpdateEnd(std::uintptr_t, std::uintptr_t, std::uintptr_t, std::uintptr_t);
  static void OnNewEvent(std::uint32_t code);
  static void OnLogMessage(std::uintptr_t, std::uintptr_t, const char* text);
  static void OnTaskStatus(std::uint32_t word16, std::uint32_t word24);
  static void OnTaskCompletion(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t);
  static void OnDeviceRescan();
  static void OnNoWork();
  static void OnRequestComplete(Platform::DmConfig::Request* request, std::uint32_t status, void* result);

  Platform::DmConfig::ApiTable api_;
  bool apiLoaded_ = false;
  Platform::DmConfig::CallbackBlock callbacks_;
  std::thread thread_;
  std::mutex stopLock_;
  std::condition_variable stopSignal_;
  bool stop_ = false;
  const Platform::DmConfig::GroupRecord* rootGroup_ = nullptr;
  std::uint64_t rootGroupId_ = 0;
  bool started_ = false;

  std::atomic<bool> ready_{false};
  std::atomic<bool> taskCompleted_{false};
  std::atomic<bool> requestDone_{false};
  std::atomic<std::uint32_t> requestStatus_{0};
  std::atomic<Platform::DmConfig::Request*> pending_{nullptr};
  std::vector<std::unique_ptr<Platform::DmConfig::Request>> abandoned_;
};

// The start-up of the Windows way: service, library, configuration thread,
// ready, a rescan, the root group. Failures are 0x1090BB.
Common::Error LdmWinInit();
// LdmWinInit, then the first synchronisation of every disk group of
// `computer` and the reactivation of its non-redundant stalled disks.
Common::Error LdmWinInitExt(LdmComputer& computer);

}  // namespace Fdisk
