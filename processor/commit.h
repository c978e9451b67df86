// The commit: the object through which the processor carries out a planned
// set of changes and through which everybody else follows it. It keeps the
// run's progress (ProgressCommitImpl), tells its registered listeners of every
// change of that progress, and carries the cancel request. CommitImpl is the
// base of every commit; the disk-operation commit derives from it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "processor/progress.h"

namespace Processor {

class Commit : public virtual ProgressCommit {
 public:
  static constexpr std::uint32_t kInterfaceId = 0x2CF68610;
  static constexpr const char* kInterfaceName = "Processor::Commit";
  using BaseInterface = ProgressCommit;
  virtual bool IsActive() = 0;
  virtual void Wake() = 0;
  virtual void Cancel() = 0;
  virtual void AddHandler(ProgressHandler* handler) = 0;
  virtual void RemoveHandler(ProgressHandler* handler) = 0;
  virtual bool IsCancelled() = 0;
};

class CommitImpl : public ProgressCommitImpl, public virtual Commit {
 public:
  CommitImpl() = default;
  ~CommitImpl() override;

  bool IsActive() override { return true; }
  void Wake() override {}
  // Sets the cancel flag (never cleared again) and tells every listener.
  void Cancel() override;
  // A listener registered twice is held once.
  void AddHandler(ProgressHandler* handler) override;
  void RemoveHandler(ProgressHandler* handler) override;
  bool IsCancelled() override { return cancelled_.load() != 0; }

  // Tells every listener, in ascending address order, outside the listener lock.
  void OnProgress(const ProgressState& state) override;
  void OnCancel() override {}
  // Drops every listener.
  void OnClose() override;

  // The state code with which a run of this commit ends.
  virtual std::int32_t FinalState() { return ProgressStateCode::kDone; }

  InterfacePair QueryInterface(std::uint32_t id) override;

  std::size_t ListenerCount() const;

 private:
  // One per registered listener: an owning member holding the listener.
  struct ListenerHolder {
    explicit ListenerHolder(ProgressHandler* handler) : member(handler), handler(handler) {}
    OwningMember<ProgressHandler> member;
    ProgressHandler* handler;
  };
  template <class Call>
  void Broadcast(Call&& call);

  std::map<ProgressHandler*, std::unique_ptr<ListenerHolder>> listeners_;  // under the listener lock
  std::atomic<std::uint8_t> cancelled_{0};
};

}  // namespace Processor
