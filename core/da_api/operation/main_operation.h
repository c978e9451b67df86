// The base of merge and split: the three ways in which the façade runs them
// (a check on the model that is undone, a plan that leaves the result in the
// model, a commit that moves the files and resizes the partitions), the
// free-space test, progress, the volume locks and the scope that puts the
// façade's selection and journal back after a check.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/common/error.h"
#include "core/da_api/operation/mounter.h"
#include "core/da_api/operation/object_list.h"

namespace parter_operation {

// Phases of an operation.
namespace Phase {
inline constexpr std::uint32_t kNone = 0;
inline constexpr std::uint32_t kCommit = 1;
inline constexpr std::uint32_t kFirstCheck = 2;
inline constexpr std::uint32_t kSecondCheck = 3;
inline constexpr std::uint32_t kPlan = 4;
}  // namespace Phase

// Operation statuses beyond those of the list.
namespace OperationStatus {
inline constexpr std::uint32_t kReserveHalf = 10;     // free space short of the reserve
inline constexpr std::uint32_t kReserveQuarter = 11;
inline constexpr std::uint32_t kReserveLess = 12;
inline constexpr std::uint32_t kBelowMinimum = 13;    // less than 23 MiB free
inline constexpr std::uint32_t kMeasureFailed = 15;
inline constexpr std::uint32_t kResizeFailed = 16;
inline constexpr std::uint32_t kGatherFailed = 17;
}  // namespace OperationStatus

// The smallest free space an operation starts with: 23 MiB.
inline constexpr std::uint64_t kMinimumFree = 0x1700000;

// The five counts of the gathered objects and the report list.
struct OperationStatistics {
  ObjectsList* objects = nullptr;
  std::uint32_t sparse = 0;
  std::uint32_t links = 0;  // symbolic links and reparse points
  std::uint32_t encrypted = 0;
  std::uint32_t compressed = 0;
  std::uint32_t notOpened = 0;
};

// Parameter blocks: a 32-bit total length, then the contents. They are
// allocated with new[] and freed with delete[] by whoever takes them.
std::uint8_t* NewParameterBlock(std::uint32_t length);
std::uint32_t ParameterBlockLength(const std::uint8_t* block);
// The five counts as 20 bytes, and back (zeros without a block).
void WriteCounts(std::uint8_t* at, const OperationStatistics& statistics);
OperationStatistics ReadCounts(const std::uint8_t* at);

// The progress position over every range of work that reported so far.
class ProgressTracker {
 public:
  struct Range {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    double weight = 0;
  };
  std::size_t AddRange(double weight);
  // Moves the position for a range's new counts; the position (0 to 1).
  double Update(std::size_t range, std::uint64_t done, std::uint64_t total);
  double Position() const { return position_; }

 private:
  double position_ = 0;
  double scale_ = 1;
  std::vector<Range> ranges_;
};

using OperationProgress = void (*)(std::uint32_t position, std::uint32_t end, std::uint32_t a, std::uint32_t b,
                                   std::uint32_t c, std::uint32_t d);

// One range of the tracker; reports a position over 0x7FFFFFFF only when it
// grows.
class ProgressScope {
 public:
  ProgressScope(ProgressTracker& tracker, OperationProgress callback, double weight);
  void Update(std::uint64_t done, std::uint64_t total, std::uint32_t a = 0, std::uint32_t b = 0,
              std::uint32_t c = 0, std::uint32_t d = 0);
  std::uint32_t LastReported() const { return last_; }

 private:
  ProgressTracker& tracker_;
  OperationProgress callback_;
  std::size_t range_;
  std::uint32_t last_ = 0;
};

// Routes the façade's progress reports of a resize into a scope of its own
// while it lives.
class ResizeProgressScope {
 public:
  ResizeProgressScope(ProgressTracker& tracker, OperationProgress callback, double weight);
  ~ResizeProgressScope();
  ResizeProgressScope(const ResizeProgressScope&) = delete;
  ResizeProgressScope& operator=(const ResizeProgressScope&) = delete;

 private:
  ProgressScope scope_;
  ResizeProgressScope* outer_;
  void (*formerHook_)(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t);
  static void Forward(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d, std::uint32_t e,
                      std::uint32_t f);
};

// Saves the façade's selection (computer, disk, partition) and puts it back
// at destruction.
class UndoDaApiParametrs {
 public:
  UndoDaApiParametrs();
  ~UndoDaApiParametrs();
  UndoDaApiParametrs(const UndoDaApiParametrs&) = delete;
  UndoDaApiParametrs& operator=(const UndoDaApiParametrs&) = delete;

 protected:
  void Restore();
  bool armed_ = false;
  std::uint64_t computer_ = 0;
  std::uint64_t disk_ = 0;
  std::uint64_t partition_ = 0;
};

// With rollback, the edits made while it lives are journalled after a mark
// and rolled back at destruction; the selection is restored either way.
class UndoDaApi : public UndoDaApiParametrs {
 public:
  explicit UndoDaApi(bool rollback);
  ~UndoDaApi();

 private:
  bool rollback_ = false;
};

// The volume-lock question hook of the operations: asked during a volume
// lock, it takes itself out and answers "dismount".
void InstallLockQuestionHook();
void RemoveLockQuestionHook();

class MainOperation : public MoverListImpl {
 public:
  explicit MainOperation(OperationProgress progress);
  ~MainOperation() override;

  // Check (phase 2 with the flag, else 3): the error that tells why the
  // operation cannot run, none when it can.
  virtual Common::Error Check(bool first);
  // The second partition's id when the model now shows the result, else 0.
  virtual std::uint64_t Plan();
  // Moves the files and resizes the partitions; the second partition's id on
  // success, else 0 (the failure goes to the façade's error hook).
  virtual std::uint64_t Commit();
  bool IsWholeVolume() override { return false; }
  virtual std::uint64_t GetResult() { return 0; }
  virtual std::uint8_t* GetParams() { return nullptr; }
  virtual void SetResult(const std::uint8_t* /*block*/) {}
  virtual std::uint8_t* GetCheckParams() { return nullptr; }
  virtual void SetCheckParams(const std::uint8_t* /*block*/) {}
  virtual OperationStatistics* GetStatistics() { return nullptr; }
  // Sets the status; true when `freeBytes` leave room for the data and its
  // reserve.
  virtual bool CheckFreeSpace(std::uint64_t freeBytes);
  virtual std::uint32_t GetCommandNumber() = 0;
  // Why the last commit returned 0: the reason its preparation gave, or the
  // error it reported for the objects that did not move. None after a
  // successful commit.
  const Common::Error& Failure() const { return failure_; }

  double GetWeight() override { return 3.0; }
  void SetWeight(double) override {}

  std::uint64_t FirstId() const { return firstId_; }
  std::uint64_t SecondId() const { return secondId_; }
  std::uint32_t CurrentPhase() const { return phase_; }

  // Stands in for the mounters' volumes (tests); the operation owns them.
  void ReplaceVolumes(std::unique_ptr<Mounter> source, std::unique_ptr<Mounter> destination);

 protected:
  // Points the volumes at the partitions and sets the list's options.
  void SetUpVolumes();
  void CloseVolumes();
  // Locks both partitions' volumes; status 5 and false when one refuses.
  bool LockVolumes();
  // Before a resize while files move: closes both volumes. False when a
  // driver of either partition stays mounted (someone else still holds it):
  // it knows the old geometry, so the partitions must not change under it.
  bool ReleaseVolumesForResize();
  // After a resize while files move: ties both partitions to the volumes the
  // platform now shows for their new extents. False when either partition's
  // volume does not match its extent; nothing may be mounted then.
  bool RebindVolumes();
  // Writes the edits of the selected partition to the disk and unlocks its
  // volume; false when the write reported an error.
  bool FlushResize(std::uint64_t holderId);
  // After the moves stopped short: the object on the move is put back whole,
  // unless a resize left the volumes untied from their partitions.
  void StopMovingIfBound();
  // The moves of merge and split, under one progress scope of `weight`: one
  // mover step at a time while the status lets the objects move; a status that
  // asks for room (or tells of a lock or resize that failed) calls `makeRoom`
  // first, and the moves stop when it answers false. Stopped short of every
  // object, the one on the move goes back whole (StopMovingIfBound).
  template <typename MakeRoom>
  void MoveObjects(double weight, MakeRoom makeRoom);
  // Fills the statistics from the current list.
  void FillStatistics(OperationStatistics& statistics);
  // The error that the status tells of after a preparation that returned
  // `prepared`; none when it succeeded and the status shows no shortage.
  Common::Error StatusError(bool prepared) const;
  // The commit's error for objects that stayed at the source.
  Common::Error ObjectsLeftError() const;

  OperationProgress progress_;
  std::unique_ptr<Mounter> sourceVolume_;
  std::unique_ptr<Mounter> destinationVolume_;
  std::uint64_t firstId_ = 0;
  std::uint64_t secondId_ = 0;
  std::uint64_t secondKind_ = 0;
  ProgressTracker tracker_;
  std::uint32_t phase_ = Phase::kNone;
  Common::Error failure_;
  // False from the first write of a resize until the volumes are tied to the
  // new extents: nothing may be mounted meanwhile.
  bool volumesBound_ = true;
};

template <typename MakeRoom>
void MainOperation::MoveObjects(double weight, MakeRoom makeRoom) {
  {
    ProgressScope scope(tracker_, progress_, weight);
    for (;;) {
      const std::uint32_t status = status_;
      if (status == ListStatus::kNeedsRoom || status == ListStatus::kNoRoom || status == ListStatus::kLockFailed ||
          status == OperationStatus::kResizeFailed) {
        if (!makeRoom()) break;
      } else if (status != ListStatus::kReady && status != OperationStatus::kReserveHalf &&
                 status != OperationStatus::kReserveQuarter) {
        break;
      }
      scope.Update(GetDoneBytes(), GetTotalBytes());
      if (!MoverListImpl::Step()) break;
    }
  }
  if (status_ != ListStatus::kAllMoved && status_ != ListStatus::kSomeLeft) StopMovingIfBound();
}

// The façade calls the operations make.
namespace facade {
// What the operations read of the selected partition.
struct PartitionFacts {
  std::uint64_t disk = 0;
  std::uint64_t begin = 0;
  std::uint64_t size = 0;
  std::uint64_t fullBegin = 0;
  std::uint64_t region = 0;  // the free region around the partition, with it
  std::uint64_t regionLength = 0;
  std::uint64_t kind = 0;
  std::uint64_t blocks = 0;  // clusters
  std::uint64_t freeBlocks = 0;
  std::uint64_t block = 0;   // sectors per cluster
};
PartitionFacts ReadPartition();
// The id of the partition that starts at `first` on disk number `disk`; 0
// when none does.
std::uint64_t PartitionAt(std::uint64_t disk, std::uint64_t first);
std::uint64_t Get(std::uint32_t number);
std::uint64_t Set(std::uint32_t number, std::uint64_t value);
void Select(std::uint64_t holderId);
// Initialises the current partition's parameters: false when the limits
// could not be worked out.
bool Initialise();
bool LimitsFilled();
void Flush();
// Unlocks a partition's volume after a flush (which leaves no partition
// selected): selects it again first.
void UnlockAfterFlush(std::uint64_t holderId);
// Saves and reloads every disk's layout after real resizes.
void CommitLayouts();
}  // namespace facade

}  // namespace parter_operation
