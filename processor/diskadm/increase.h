// The increase operation: enlarges one partition (the target) to a wanted
// size in bytes by taking space from other partitions of its disk (the
// sources). It plans through the façade only: every proposal of a start or a
// length is a trial between a journal mark and a rollback, and the values the
// façade accepted are written again for good. The plan leaves, behind a mark
// with tag 80, exactly the edits of the final layout; the commit of the
// operation base carries them out.
#pragma once

#include <cstdint>
#include <vector>

#include "processor/diskadm/holder.h"
#include "processor/diskadm/operation.h"

namespace DaProcessor {

class SizeOperation : public virtual Operation {
 public:
  static constexpr std::uint32_t kInterfaceId = 0x2D093713;
  static constexpr const char* kInterfaceName = "DaProcessor::SizeOperation";
  using BaseInterface = Operation;
  // True when the target could be made longer than it is.
  virtual bool CanIncrease() = 0;
  virtual bool IsSelectedSource() = 0;
  virtual bool SetTargets(const std::vector<Holder*>& holders) = 0;
  virtual bool SetTarget(Holder* holder) = 0;
  // The target without a new reference; null when none.
  virtual Holder* GetTarget() = 0;
  virtual void ClearTarget() = 0;
  virtual bool AddSources(const std::vector<Holder*>& holders) = 0;
  virtual bool AddSource(Holder* holder) = 0;
  virtual void ClearSources() = 0;
  // Appends every source with a new reference; false without sources.
  virtual bool GetSources(std::vector<Processor::Ref<Holder>>& out) = 0;
  virtual bool TouchesLinuxFileSystem() = 0;
  virtual void SetSize(std::uint64_t bytes) = 0;
  virtual std::uint64_t GetSize() = 0;
  virtual std::uint64_t GetCurrentBytes() = 0;
  virtual std::uint64_t GetMaximumBytes() = 0;
  virtual std::uint64_t GetCurrentLength() = 0;
  virtual std::uint64_t GetMaximumLength() = 0;
  virtual std::uint32_t GetSectorSize() = 0;
  virtual void UndoPlan() = 0;
};

// The tag of the plan's opening journal mark.
inline constexpr std::uint64_t kPlanMarkTag = 80;
// The current length CanIncrease reports when it fails before reading the target.
inline constexpr std::uint64_t kUnreadCurrentLength = 102400;

class SizeOperationImpl : public OperationImpl, public virtual SizeOperation, public virtual Processor::TextInterface {
 public:
  SizeOperationImpl() = default;
  ~SizeOperationImpl() override;

  bool CanIncrease() override;
  bool IsSelectedSource() override;
  bool SetTargets(const std::vector<Holder*>& holders) override;
  bool SetTarget(Holder* holder) override;
  Holder* GetTarget() override;
  void ClearTarget() override;
  bool AddSources(const std::vector<Holder*>& holders) override;
  bool AddSource(Holder* holder) override;
  void ClearSources() override { sources_.clear(); }
  bool GetSources(std::vector<Processor::Ref<Holder>>& out) override;
  bool TouchesLinuxFileSystem() override { return touched_; }
  void SetSize(std::uint64_t bytes) override { wantedBytes_ = bytes; }
  std::uint64_t GetSize() override { return wantedBytes_; }
  std::uint64_t GetCurrentBytes() override { return currentLength_ * GetSectorSize(); }
  std::uint64_t GetMaximumBytes() override { return maximumLength_ * GetSectorSize(); }
  std::uint64_t GetCurrentLength() override { return currentLength_; }
  std::uint64_t GetMaximumLength() override { return maximumLength_; }
  std::uint32_t GetSectorSize() override;
  void UndoPlan() override;

  // DaProcessor::Operation overrides.
  bool Capture() override;
  bool CommitChanges(Commit* commit) override;
  void Undo() override { UndoPlan(); }
  std::uint32_t ProgressScale() override { return 100; }

  bool GetItemText(std::int32_t, String&, std::uint32_t) override { return false; }

  Processor::InterfacePair QueryInterface(std::uint32_t id) override;

  bool IsPlanned() const { return planned_; }
  std::uint32_t ChosenKind() const { return chosenKind_; }

 protected:
  friend class IncreasePlan;
  Processor::Ref<Partition> target_;
  Processor::Ref<Disk> targetDisk_;
  std::vector<Processor::Ref<Partition>> sources_;
  std::uint64_t wantedBytes_ = 0;
  std::uint64_t maximumLength_ = 0;
  std::uint64_t currentLength_ = 0;
  std::uint32_t sectorSize_ = 0;
  std::uint32_t chosenKind_ = 0;
  bool planned_ = false;
  bool touched_ = false;
};

class IncreaseImpl final : public SizeOperationImpl {
 public:
  // "Increase Size" for kind 1.
  bool GetTitle(std::int32_t kind, String& out);

 protected:
  bool _Prepare(Commit* commit) override { return Plan(commit); }

 private:
  bool Plan(Commit* commit);
  bool LockTargetDisk();
};

// A new increase operation, handed over with one reference.
Processor::Ref<SizeOperation> CreateIncreaseOperation();

}  // namespace DaProcessor
