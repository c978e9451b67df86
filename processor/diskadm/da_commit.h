// The commit object of a disk-administrator operation. It does not run the
// queued changes itself (the façade's commit does); while they run it is the
// callback controller's current handler and turns the façade's and the disk
// model's reports into progress records, questions and logged errors. It
// owns the numbering of the pending operations and records the result code
// the operation reads.
#pragma once

#include <cstdint>

#include "core/common/error.h"
#include "core/common/sync.h"
#include "messages/processor_diskadm_ids.h"
#include "processor/commit.h"
#include "processor/diskadm/callback.h"
#include "processor/diskadm/question.h"

namespace DaProcessor {

using Processor::String;

class Commit : public virtual Processor::Commit, public virtual Callback {
 public:
  static constexpr std::uint32_t kInterfaceId = 0x2CF68464;
  static constexpr const char* kInterfaceName = "DaProcessor::Commit";
  using BaseInterface = Processor::Commit;
  // 0 when the run started; 2 when it could not.
  virtual std::int32_t Run(std::uint8_t flag) = 0;
  virtual std::uint64_t GetResult() = 0;
  // True when the current computer exists and reports no error.
  virtual bool ProcessComputerErrors(Common::Error error, std::uint8_t flag) = 0;
  virtual bool DescribeError(String& title, String& message, const Common::Error& error) = 0;
  virtual void SetResult(std::uint64_t result) = 0;
};

// Event codes of the questions (the two errors the commit logs name theirs).
inline constexpr std::uint32_t kIoErrorEvent = Msg::Id::CommitDiskIoError;
inline constexpr std::uint32_t kComputerErrorEvent = Msg::Id::CommitComputerError;
inline constexpr std::uint32_t kDynamicDiskEvent = 0x21E0027;
inline constexpr std::uint32_t kRestartEvent = 0xB03EB;

// The progress scale of the commit's reports.
inline constexpr std::uint32_t kProgressScale = 1000;

class CommitImpl : public CallbackDelegator, public Processor::CommitImpl, public virtual Commit {
 public:
  CommitImpl();
  ~CommitImpl() override;

  // DaProcessor::Commit.
  std::int32_t Run(std::uint8_t flag) override;
  std::uint64_t GetResult() override { return result_.load(); }
  bool ProcessComputerErrors(Common::Error error, std::uint8_t flag) override;
  bool DescribeError(String& title, String& message, const Common::Error& error) override;
  void SetResult(std::uint64_t result) override { result_.store(result); }

  // Processor::Commit: Wake closes a run (clears the pending operations and
  // takes the commit out of the controller when its run put it there).
  bool IsActive() override { return true; }
  void Wake() override;
  void Close() { Wake(); }
  void Cancel() override;
  bool IsCancelled() override;
  std::int32_t FinalState() override;
  // Clears the cancel bit and the result code; always true.
  bool Begin();

  // Handler operations the commit answers itself.
  int OnFdiskErrorCallBack(std::uint32_t diskNumber, std::uint32_t op, std::uint64_t sector, std::uint32_t holderId,
                           Common::Error error) override;
  void OnVolumeLock(std::uint32_t holderId, std::uint32_t done, std::uint32_t total, int starting) override;
  std::uint32_t Notify(std::uint32_t objectId, std::uint32_t flag, std::uint32_t done, std::uint32_t total) override;
  std::uint32_t OnEdit(std::uint32_t number, std::uint32_t worker) override;
  std::uint32_t OnDaError(std::uint32_t disk, std::uint32_t holderId, std::uint32_t operation,
                          const Common::Error& error) override;
  void OnProgress(std::uint32_t done, std::uint32_t total, std::uint32_t processedLow, std::uint32_t processedHigh,
                  std::uint32_t savedLow, std::uint32_t savedHigh) override;
  // The progress listener side of the base (the commit listens to itself).
  void OnProgress(const Processor::ProgressState& state) override { Processor::CommitImpl::OnProgress(state); }

  // The restart prompts of the operation's commit step: true when the
  // computer restart was asked for.
  bool ReportRestartQuestion(Processor::Messenger* handler, Processor::RebootHandler* reboot);
  bool ReportRestartNotice(Processor::Messenger* handler, Processor::RebootHandler* reboot);

  Processor::InterfacePair QueryInterface(std::uint32_t id) override;

 private:
  static constexpr std::uint32_t kCancelRequested = 0x1;
  static constexpr std::uint32_t kInstalledByRun = 0x2;

  std::int32_t Ask(Processor::QuestionInfo& question);
  void Update(const Processor::ProgressState& state) { SetProgress(state); }

  std::atomic<std::uint32_t> flags_{0};
  std::atomic<std::uint64_t> result_{0};
};

// A new commit, handed over as its DaProcessor::Commit interface.
Processor::Ref<Commit> CommitFactory();

// The text of an error in commit messages: the fixed texts of resizer errors,
// else the head record's own text.
String ErrorTextForCommit(const Common::Error& error);
// Fills the help fields of a question (link, report fields, event text).
void AttachHelpLink(const Common::Error& error, Processor::QuestionInfo& question);

}  // namespace DaProcessor
