// The callback controller: the disk model's and the façade's hook slots hold
// plain function pointers, the processor answers with objects. While at least
// one handler is attached, the controller keeps fifteen hook slots filled
// with entry routines that pass every call on to the handler attached last;
// the last detach puts the previous hook values back. A delegator passes
// every operation on to a delegate it holds through a weak link and answers
// with fixed defaults while it has none.
#pragma once

#include <cstdint>
#include <list>

#include "core/common/error.h"
#include "processor/ref/ref.h"

namespace Processor {

class RebootHandler : public virtual Interface {
 public:
  static constexpr std::uint32_t kInterfaceId = 0x20A680F2;
  static constexpr const char* kInterfaceName = "Processor::RebootHandler";
  using BaseInterface = void;
  virtual void HandleReboot() = 0;
};

}  // namespace Processor

namespace DaProcessor {

// Answers of the prompts while nobody is there to ask.
inline constexpr int kPromptDefault = 1;

// The handler of every hook call. The operations take the hooks' own
// arguments; error chains come by value (the handler's own reference).
class CallbackHandler : public virtual Processor::RebootHandler {
 public:
  static constexpr std::uint32_t kInterfaceId = 0x20A00464;
  static constexpr const char* kInterfaceName = "DaProcessor::CallbackHandler";
  using BaseInterface = Processor::RebootHandler;

  virtual std::uint32_t Reserved0() = 0;
  virtual std::uint32_t Reserved1() = 0;
  // A sector read or write failed (the disk model's I/O-error prompt).
  virtual int OnFdiskErrorCallBack(std::uint32_t diskNumber, std::uint32_t op, std::uint64_t sector,
                                   std::uint32_t holderId, Common::Error error) = 0;
  // A volume cannot be locked.
  virtual int OnVolumeLockErrorCallBack(std::uint32_t holderId, std::uint32_t volumeFlags, const char16_t* openFiles,
                                        Common::Error error) = 0;
  // The volumes of a disk are being locked.
  virtual void OnVolumeLock(std::uint32_t holderId, std::uint32_t done, std::uint32_t total, int starting) = 0;
  virtual void OnModelChanged() = 0;
  // A disk cannot be locked.
  virtual int OnDiskLockErrorCallBack(std::uint32_t diskNumber, const char16_t* ownerText, Common::Error error) = 0;
  // The text a disk lock carries; *mustFree set to 1 when the caller frees it
  // with delete[].
  virtual char16_t* ProductName(std::uint8_t* mustFree) = 0;
  virtual int OnSnapshotEvent(std::uint32_t progress, void* snapshot, int eventCode) = 0;
  // A snapshot attempt failed; true tries again.
  virtual bool OnSnapshotRetry(void* snapshot) = 0;
  virtual std::uint32_t Notify(std::uint32_t objectId, std::uint32_t flag, std::uint32_t done,
                               std::uint32_t total) = 0;
  virtual std::uint32_t OnEdit(std::uint32_t number, std::uint32_t worker) = 0;
  virtual std::uint32_t OnDaError(std::uint32_t disk, std::uint32_t holderId, std::uint32_t operation,
                                  const Common::Error& error) = 0;
  virtual void OnProgress(std::uint32_t done, std::uint32_t total, std::uint32_t processedLow,
                          std::uint32_t processedHigh, std::uint32_t savedLow, std::uint32_t savedHigh) = 0;
  // A user-property change; true accepts it.
  virtual std::uint32_t UserProperty(std::uint32_t key, std::uint32_t oldLow, std::uint32_t oldHigh,
                                     std::uint32_t newValueAddress) = 0;
  virtual void JournalRelease(std::uint32_t entryId) = 0;
  virtual void UserPropertyQuery(std::uint32_t key, std::uint32_t oldAddress, std::uint32_t newAddress,
                                 std::uint32_t recordAddress, std::uint64_t* result) = 0;
};

class Callback : public virtual CallbackHandler {
 public:
  static constexpr std::uint32_t kInterfaceId = 0x12070464;
  static constexpr const char* kInterfaceName = "DaProcessor::Callback";
  using BaseInterface = CallbackHandler;
  // Makes this object the current handler.
  virtual void Install() = 0;
  virtual void Uninstall() = 0;
  virtual bool IsInstalled() = 0;
  virtual void SetDelegate(CallbackHandler* delegate) = 0;
  virtual Processor::Ref<CallbackHandler> GetDelegate() = 0;
};

// Passes every operation on to its delegate (a weak link: the delegate is
// not kept alive), or answers the defaults without one. The delegate is
// resolved once per call.
class CallbackDelegator : public virtual Callback {
 public:
  explicit CallbackDelegator(CallbackHandler* delegate = nullptr) : delegate_(delegate) {}

  void Install() override;
  void Uninstall() override;
  bool IsInstalled() override;
  void SetDelegate(CallbackHandler* delegate) override { delegate_.Assign(delegate); }
  Processor::Ref<CallbackHandler> GetDelegate() override { return delegate_.Resolve(); }

  void HandleReboot() override;
  std::uint32_t Reserved0() override;
  std::uint32_t Reserved1() override;
  int OnFdiskErrorCallBack(std::uint32_t diskNumber, std::uint32_t op, std::uint64_t sector, std::uint32_t holderId,
                           Common::Error error) override;
  int OnVolumeLockErrorCallBack(std::uint32_t holderId, std::uint32_t volumeFlags, const char16_t* openFiles,
                                Common::Error error) override;
  void OnVolumeLock(std::uint32_t holderId, std::uint32_t done, std::uint32_t total, int starting) override;
  void OnModelChanged() override;
  int OnDiskLockErrorCallBack(std::uint32_t diskNumber, const char16_t* ownerText, Common::Error error) override;
  char16_t* ProductName(std::uint8_t* mustFree) override;
  int OnSnapshotEvent(std::uint32_t progress, void* snapshot, int eventCode) override;
  bool OnSnapshotRetry(void* snapshot) override;
  std::uint32_t Notify(std::uint32_t objectId, std::uint32_t flag, std::uint32_t done, std::uint32_t total) override;
  std::uint32_t OnEdit(std::uint32_t number, std::uint32_t worker) override;
  std::uint32_t OnDaError(std::uint32_t disk, std::uint32_t holderId, std::uint32_t operation,
                          const Common::Error& error) override;
  void OnProgress(std::uint32_t done, std::uint32_t total, std::uint32_t processedLow, std::uint32_t processedHigh,
                  std::uint32_t savedLow, std::uint32_t savedHigh) override;
  std::uint32_t UserProperty(std::uint32_t key, std::uint32_t oldLow, std::uint32_t oldHigh,
                             std::uint32_t newValueAddress) override;
  void JournalRelease(std::uint32_t entryId) override;
  void UserPropertyQuery(std::uint32_t key, std::uint32_t oldAddress, std::uint32_t newAddress,
                         std::uint32_t recordAddress, std::uint64_t* result) override;

  Processor::InterfacePair QueryInterface(std::uint32_t id) override;

 private:
  Processor::TrackingMember<CallbackHandler> delegate_;
};

// The one controller of the process.
class CallbackController : public Processor::RefObjectPublic {
 public:
  // The controller; made on first use when `create` is set, else null until then.
  static Processor::Ref<CallbackController> Get(bool create);
  // Makes the handler the current one (moving it to the front when attached).
  void Push(CallbackHandler* handler);
  void Remove(CallbackHandler* handler);
  // The handler attached last, or null.
  Processor::Ref<CallbackHandler> CurrentHandler();
  bool IsEmpty();
  bool Contains(CallbackHandler* handler);

  // Detaches every handler (the saved hooks come back) and forgets the
  // controller; tests share one process.
  static void ResetForTest();
};

}  // namespace DaProcessor
