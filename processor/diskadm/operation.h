// Disk operations of the processor. Every operation is a native batch: a set
// of façade edits planned first (kept in the façade's journal, and as batch
// text when it was captured) and committed later. OperationImpl adds the run
// protocol its callers use: load the disks, prepare (make the commit and the
// progress relay, then plan), run (commit), finish, stop, describe. Run's
// result is the exit code of the program: 0 committed, 1 failed, 2 stopped or
// cancelled, 4 the run step's own outcome 3.
#pragma once

#include <cstdint>
#include <string>

#include "processor/diskadm/callback.h"
#include "processor/diskadm/da_commit.h"
#include "processor/ref/ref.h"
#include "processor/utils/string.h"

namespace Processor {

class Operation : public virtual Interface {
 public:
  static constexpr std::uint32_t kInterfaceId = 0x2D093610;
  static constexpr const char* kInterfaceName = "Processor::Operation";
  using BaseInterface = void;
  // The caller may offer Processor::ProgressCommit (its progress sink and
  // question handler) and DaProcessor::CallbackHandler; null on the main road.
  virtual bool Prepare(Interface* caller) = 0;
  virtual std::int32_t Run(Interface* caller) = 0;
  // Run, with a result of 1 turned into an engine error.
  virtual Common::Error Start(Interface* caller) = 0;
  virtual bool Finish() = 0;
  virtual void Stop() = 0;
  virtual bool IsStopped() = 0;
  virtual void Describe(String& text) = 0;
  virtual std::uint32_t ProgressScale() = 0;
};

// Counting of the planned operations shown in summaries.
class BatchDummyInterface : public virtual Interface {
 public:
  static constexpr std::uint32_t kInterfaceId = 0x36FB9A10;
  static constexpr const char* kInterfaceName = "Processor::BatchDummyInterface";
  using BaseInterface = void;
  // Added to the total number of operations by the next build of the list.
  virtual void SetCountOffset(std::int32_t offset) = 0;
  // The number of operations of the latest build.
  virtual std::uint32_t GetOperationCount() = 0;
};

}  // namespace Processor

namespace DaProcessor {

class DaNativeBatch : public virtual Processor::Interface {
 public:
  static constexpr std::uint32_t kInterfaceId = 0x141B0064;
  static constexpr const char* kInterfaceName = "DaProcessor::DaNativeBatch";
  using BaseInterface = void;
  virtual bool RegenerateText() = 0;
  virtual void SetText(const std::string& text) = 0;
  virtual bool GetText(std::string& text) = 0;
};

class Operation : public virtual Processor::Operation {
 public:
  static constexpr std::uint32_t kInterfaceId = 0x2D093464;
  static constexpr const char* kInterfaceName = "DaProcessor::Operation";
  using BaseInterface = Processor::Operation;
  // True when the engine is usable (it is initialised on first use).
  virtual bool LoadDisks() = 0;
  // Flags of the engine's one-time initialisation.
  virtual std::uint32_t EngineFlags() = 0;
  virtual bool Capture() = 0;
  virtual bool Reprepare() = 0;
  // Commits the façade's journal; false when the commit failed or was cancelled.
  virtual bool CommitChanges(Commit* commit) = 0;
  virtual void Undo() = 0;
  virtual void OnFinish() = 0;
};

// The batch text codec: reads a batch into the façade's journal and writes
// the journal as text. It belongs to a layer that installs it; without it a
// batch cannot be captured or replayed (an operation planned directly needs
// neither).
struct BatchTextCodec {
  // Replays the text; the outcome kind (0 success, 1 to 12 the failures of
  // the batch reader) and the reader's error chain.
  std::uint32_t (*read)(const std::string& text, Common::Error& error) = nullptr;
  // Appends the journal's batch text; false when it could not be written.
  bool (*write)(std::string& text) = nullptr;
};
void InstallBatchTextCodec(const BatchTextCodec* codec);

class DaNativeBatchImpl : public virtual DaNativeBatch {
 public:
  bool RegenerateText() override;
  void SetText(const std::string& text) override { text_ = text; }
  bool GetText(std::string& text) override;

 protected:
  // Replays the batch text into the façade; true for an empty text.
  virtual bool _Prepare(Commit* commit);
  // Has the façade commit its journal with the boot-restore step around it;
  // the façade's error after the commit (null: committed).
  virtual Common::Error CommitWithRestore();

 private:
  std::string text_;
};

class OperationImpl : public DaNativeBatchImpl,
                      public virtual Operation,
                      public virtual Processor::BatchDummyInterface {
 public:
  OperationImpl();
  ~OperationImpl() override;

  // Processor::Operation.
  bool Prepare(Processor::Interface* caller) override;
  std::int32_t Run(Processor::Interface* caller) override;
  Common::Error Start(Processor::Interface* caller) override;
  bool Finish() override;
  void Stop() override;
  bool IsStopped() override;
  void Describe(String& text) override;
  std::uint32_t ProgressScale() override { return 1000; }

  // DaProcessor::Operation.
  bool LoadDisks() override;
  std::uint32_t EngineFlags() override { return 0; }
  bool Capture() override;
  bool Reprepare() override;
  bool CommitChanges(Commit* commit) override;
  void Undo() override;
  void OnFinish() override {}

  // Processor::BatchDummyInterface.
  void SetCountOffset(std::int32_t offset) override;
  std::uint32_t GetOperationCount() override;

  Processor::InterfacePair QueryInterface(std::uint32_t id) override;

  bool HasDescription() const { return !description_.isEmpty(); }
  // Why the latest prepare or commit failed (empty when it did not, or when
  // it gave no reason): the plan's refusal or the commit's error chain.
  const Common::Error& Failure() const { return failure_; }

 protected:
  // The plain operation's prepare: loads the disks, then replays the batch.
  bool _Prepare(Commit* commit) override;
  // The commit's run step; its outcome (0 started, other values failures).
  virtual std::int32_t Execute(Commit* commit);
  virtual bool IsBackupOperation() { return false; }
  // Rolls the journal back to and including the nearest mark with the tag.
  void RewindToMark(std::uint64_t tag);
  Processor::Ref<Commit> CurrentCommit() const { return commit_.Resolve(); }
  void SetFailure(const Common::Error& error) { failure_ = error; }

 private:
  Common::Error failure_;
  bool stopRequested_ = false;
  bool watchFacadeCancel_ = false;
  String description_;
  Processor::OwningMember<Commit> commit_;
  Processor::TrackingMember<Processor::ProgressHandler> progress_;
};

// The callback object of a plan or a replay: the defaults, except that a
// volume that cannot be locked does not stop the plan (answer 4: go on
// without that volume's lock).
class PlanCallback : public CallbackDelegator {
 public:
  int OnVolumeLockErrorCallBack(std::uint32_t holderId, std::uint32_t volumeFlags, const char16_t* openFiles,
                                Common::Error error) override;
};

// Installs a plan callback as the current handler for a scope and takes it
// out again on every way out.
class PlanCallbackScope {
 public:
  PlanCallbackScope();
  ~PlanCallbackScope();
  PlanCallbackScope(const PlanCallbackScope&) = delete;
  PlanCallbackScope& operator=(const PlanCallbackScope&) = delete;

 private:
  Processor::Ref<PlanCallback> callback_;
};

}  // namespace DaProcessor
