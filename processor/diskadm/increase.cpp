#include "processor/diskadm/increase.h"

#include <algorithm>
#include <limits>

#include "core/common/fs_kind_traits.h"
#include "core/common/message_catalog.h"
#include "core/da_api/commit.h"
#include "core/da_api/da_api.h"
#include "core/da_api/holder_data.h"
#include "core/da_api/layout.h"
#include "core/resizer/generic/partition_parameters.h"
#include "messages/processor_diskadm.h"
#include "processor/diskadm/shared_helpers.h"

namespace DaProcessor {

using namespace DaProp;
using Processor::Ref;

namespace {

// Trial marks carry the address of this text as their tag.
constexpr char kTrialMarkText[] = "MARK";
std::uint64_t TrialTag() { return reinterpret_cast<std::uintptr_t>(kTrialMarkText); }

// A source's floor is 1.1 times the smallest length of its file system.
constexpr double kFloorFactor = 1.1;

using Shared::DirectGet;
using Shared::DirectSet;
void Mark(std::uint64_t tag) { DirectSet(kOpMark, tag); }
// Rolls the journal back to the nearest mark, that mark included.
void Rollback() { DaMoveJournalCursor(false, false, 0); }

// A sector count from double arithmetic: nothing for a result that is not
// above 0, the whole range for one past it, else truncated towards zero.
std::uint64_t ToSectors(double value) {
  if (!(value > 0)) return 0;
  constexpr double kAll = 18446744073709551616.0;  // 2^64
  if (value >= kAll) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

double D(std::uint64_t value) { return static_cast<double>(value); }

// Why a plan on disk `disk` failed: a damaged table there (one the commit
// would refuse) rather than `why`, which the figures read from it gave:
// partitions that overlap, for one, leave the target a region as large as
// the disk and no neighbour to move, and so no layout.
Common::Error PlanFailure(std::uint64_t disk, Common::Error why) {
  DirectSet(kCurDisk, disk);
  Common::Error table = DaCheckSelectedDiskTables();
  return table.HasError() ? table : why;
}

}  // namespace

// The plan's building blocks over the façade's current selection. Partitions
// are numbered 1 to n in the order the façade walks the disk's items.
class IncreasePlan {
 public:
  explicit IncreasePlan(SizeOperationImpl& op) : op_(op) {}

  bool IsSource() { return op_.IsSelectedSource(); }

  // Initialises the selected partition's parameters: in place for a source,
  // without file-system processing for any other partition.
  void Init() {
    const bool source = IsSource();
    DirectSet(source ? kContext : kContextNone, 0);
    // A source whose parameters cannot be made (its file system refused
    // the analysis) says why here, not in the figures read later.
    if (source) {
      if (const Common::Error error = DaGetLastError(); error.HasError()) contextError_ = error;
    }
  }

  // After a trial's rollback: writes again what the façade accepted in it.
  void Rewrite(bool moved, std::uint64_t start, bool lengthSet, std::uint64_t length) {
    if (!moved && !lengthSet) return;
    Init();
    if (moved) DirectSet(kBegin, start);
    if (lengthSet) DirectSet(kSize, length);
  }

  // The selected source's floor; false when the source may not shrink
  // (its file system's smallest length cannot be read).
  bool ReadFloor(std::uint64_t& floor, double& product) {
    const std::uint64_t minimum = DirectGet(kMinimum);
    if (minimum == 0 || DaGetLastError().HasError()) {
      // The first source whose file system cannot say how far it shrinks
      // is the reason a plan that needs its space fails.
      if (unshrinkable_.IsEmpty()) {
        unshrinkable_ = DaGetPartitionFsError();
        if (unshrinkable_.IsOk()) unshrinkable_ = contextError_;
        if (unshrinkable_.IsOk()) unshrinkable_ = DaGetLastError();
      }
      return false;
    }
    product = D(minimum) * kFloorFactor;
    floor = ToSectors(product);
    return true;
  }

  // Walks the selected disk's partitions with journalling off; `visit` gets
  // each partition's number and returns true to stop there.
  template <class Visit>
  static std::uint32_t Walk(Visit visit) {
    DirectSet(kPush, kStackMark);
    DirectSet(kPush, kTmp);
    DirectSet(kTmp, 1);
    DirectSet(kCurrent, 0);
    std::uint32_t count = 0;
    for (DirectSet(kNextDisk, 0); DirectGet(kHolder) != 0; DirectSet(kNextDisk, 0)) {
      if (DirectGet(kIsPartition) == 0) continue;  // free space
      ++count;
      if (visit(count)) break;
    }
    // The flag is given back by its own pop; the marker's pop only ends the frame.
    DirectSet(kPop, kTmp);
    DirectSet(kPop, kStackMark);
    return count;
  }

  static std::uint32_t CountPartitions() {
    return Walk([](std::uint32_t) { return false; });
  }

  // Selects partition i (journalled while journalling is on); nothing for a
  // number no partition has.
  static void SelectPartition(std::uint32_t i) {
    if (i == 0) return;
    bool found = false;
    Walk([&](std::uint32_t number) { return found = number == i; });
    if (found) DirectSet(kId, DirectGet(kId));
  }

  // Tries a new start for the selected partition; true (and the start set)
  // when the façade accepted a different one.
  bool MoveStart(std::uint64_t start) {
    Mark(TrialTag());
    const bool initialised = DirectGet(kIsContext) != 0;
    if (!initialised) Init();
    const std::uint64_t old = DirectGet(kFullBegin);
    bool moved = false;
    if (old != start) {
      DirectSet(kBegin, start);
      moved = DirectGet(kFullBegin) != old;
    }
    Rollback();
    if (initialised) Init();
    if (moved) {
      // A file system the façade could not analyse is moved as raw sectors.
      const Common::Error fsError = DaGetPartitionFsError();
      const Common::ErrorRecord* head = fsError.Head();
      if (head && head->messageId != 0) DirectSet(kFs, resizer::kFSNone);
      DirectSet(kBegin, start);
    }
    return moved;
  }

  // Pushes every partition in front of the target to its lowest start and
  // every one behind it to the end of its region, with `shrink` cutting each
  // source that may shrink to its floor; then measures the longest length
  // the target can reach (0 when the target was not found).
  std::uint64_t ArrangeNeighbours(std::uint64_t targetId, std::uint32_t n, bool shrink) {
    for (std::uint32_t i = 1; i <= n; ++i) {
      SelectPartition(i);
      if (DirectGet(kId) == targetId) break;
      Mark(TrialTag());
      Init();
      const std::uint64_t lowest = DirectGet(kUnallocatedBegin);
      (void)DirectSet(kDiskLock, 1);  // a refused lock shows later, in the commit
      const bool moved = MoveStart(lowest);
      bool lengthSet = false;
      std::uint64_t floor = 0;
      double product = 0;
      if (shrink && IsSource() && ReadFloor(floor, product) && floor < DirectGet(kSize) && DirectGet(kFs) != resizer::kFSLinuxSwap) {
        DirectSet(kSize, floor);
        lengthSet = true;
      }
      Rollback();
      Rewrite(moved, lowest, lengthSet, floor);
    }
    for (std::uint32_t i = n; i >= 1; --i) {
      SelectPartition(i);
      if (DirectGet(kId) == targetId) break;
      Mark(TrialTag());
      Init();
      std::uint64_t floor = 0;
      double product = 0;
      bool moved = false;
      bool lengthSet = false;
      std::uint64_t newStart = 0;
      if (shrink && IsSource() && ReadFloor(floor, product) && floor < DirectGet(kSize) && DirectGet(kFs) != resizer::kFSLinuxSwap) {
        const std::uint64_t regionBegin = DirectGet(kUnallocatedBegin);
        const std::uint64_t regionSize = DirectGet(kUnallocatedSize);
        DirectSet(kSize, floor);
        newStart = ToSectors(D(regionBegin) + D(regionSize) - product);
        moved = true;
        lengthSet = true;
      } else {
        newStart = ToSectors(D(DirectGet(kUnallocatedBegin)) + D(DirectGet(kUnallocatedSize)) - D(DirectGet(kSize)));
        moved = MoveStart(newStart);
      }
      Rollback();
      Rewrite(moved, newStart, lengthSet, floor);
    }
    return Measure(targetId);
  }

  // The longest length the target can reach; the kind that reaches it becomes
  // the chosen kind (a FAT16 target may have to become FAT32).
  std::uint64_t Measure(std::uint64_t targetId) {
    std::uint64_t result = 0;
    Walk([&](std::uint32_t) {
      if (DirectGet(kId) != targetId) return false;
      DirectSet(kContext, 0);
      std::uint32_t chosen = static_cast<std::uint32_t>(DirectGet(kFs));
      const std::uint64_t limit = DirectGet(kMaximum);
      const std::uint64_t span = DirectGet(kUnallocatedSize);
      if (span <= limit) {
        result = span;
      } else {
        result = limit;
        for (std::uint32_t k = 0; k < resizer::kFSKindCount; ++k) {
          if (!IsFsTypeCompatible(static_cast<std::int32_t>(chosen), static_cast<std::int32_t>(k))) continue;
          DirectSet(kFs, k);
          const std::uint64_t reach = DirectGet(kMaximum);
          if (reach <= result) continue;
          chosen = k;
          if (reach >= span) {
            result = span;
            break;
          }
          result = reach;
        }
      }
      op_.chosenKind_ = chosen;
      DirectSet(kFlush, 0);
      return true;
    });
    return result;
  }

  // Packs the partitions in front of the target against its new start and
  // those behind it against its new end, each at its planned length.
  void PackAroundTarget(const std::vector<std::uint64_t>& C, std::uint32_t t) {
    for (std::uint32_t p = t - 1; p >= 1; --p) {
      SelectPartition(p);
      Mark(TrialTag());
      Init();
      const bool lengthSet = IsSource() && C[p] != DirectGet(kSize);
      if (lengthSet) DirectSet(kSize, C[p]);
      const std::uint64_t newStart = ToSectors(D(DirectGet(kUnallocatedBegin)) + D(DirectGet(kUnallocatedSize)) - D(C[p]));
      const bool moved = MoveStart(newStart);
      Rollback();
      Rewrite(moved, newStart, lengthSet, C[p]);
    }
    const std::uint32_t n = CountPartitions();
    for (std::uint32_t p = t + 1; p <= n && p < C.size(); ++p) {
      SelectPartition(p);
      Mark(TrialTag());
      Init();
      const std::uint64_t lowest = DirectGet(kUnallocatedBegin);
      const bool moved = MoveStart(lowest);
      const bool lengthSet = IsSource() && C[p] != DirectGet(kSize);
      if (lengthSet) DirectSet(kSize, C[p]);
      Rollback();
      Rewrite(moved, lowest, lengthSet, C[p]);
    }
  }

  // The layout the plan works on: per partition 1 to n its length now (A),
  // its planned length (C) and its start (Dv); t is the target's number.
  struct Layout {
    std::uint32_t n = 0;
    std::uint32_t t = 0;
    std::uint64_t wanted = 0;
    std::vector<std::uint64_t> A, C, Dv;
  };

  // Reads every partition's length and start, with the neighbours first
  // pushed away from the target; the target's planned length is the wanted
  // one, or its own where that is longer. Leaves t at 0 when the target is not on the disk.
  void ReadLayout(std::uint64_t targetId, Layout& l) {
    l.A.assign(l.n + 1, 0);
    l.C.assign(l.n + 1, 0);
    l.Dv.assign(l.n + 1, 0);
    (void)ArrangeNeighbours(targetId, l.n, false);
    for (std::uint32_t i = 1; i <= l.n; ++i) {
      SelectPartition(i);
      l.A[i] = DirectGet(kSize);
      if (DirectGet(kId) == targetId) {
        l.t = i;
        // The target never shrinks: a rescue counted at its file system's
        // length (shorter than its partition) that is wanted at a size
        // between the two keeps its partition, and its file system grows
        // into the whole of it.
        l.C[i] = std::max(l.wanted, l.A[i]);
      } else {
        l.C[i] = l.A[i];
      }
      l.Dv[i] = DirectGet(kBegin);
    }
  }

  // When the target's region falls short by `shortfall`, the sources shrink
  // to give it, each in proportion to what it can give (never below its
  // floor), and the target is placed between them; the planned lengths and
  // starts are read back. An error when the sources together cannot give it.
  Common::Error ShareShortfall(std::uint64_t targetId, std::uint64_t shortfall, Layout& l) {
    (void)ArrangeNeighbours(targetId, l.n, true);
    // What each source can give at most, and in all.
    std::vector<std::uint64_t> canGive(l.n + 1, 0);
    std::uint64_t available = 0;
    for (std::uint32_t i = 1; i <= l.n; ++i) {
      SelectPartition(i);
      const std::uint64_t floorLength = DirectGet(kSize);
      if (i != l.t && IsSource() && l.A[i] > floorLength) {
        canGive[i] = l.A[i] - floorLength;
        available += canGive[i];
      }
    }
    // The sources together cannot make the wanted size: plan nothing rather
    // than a smaller target that would read as success.
    if (shortfall > available) {
      // A source that refused its file system's analysis is the reason, not
      // the sizes.
      if (Unshrinkable().HasError()) {
        Common::Error why(CORVANE_HERE, Msg::Id::PlanSourceRefused, Msg::PlanSourceRefused);
        why.AddError(Unshrinkable());
        return why;
      }
      return Common::Error(CORVANE_HERE, Msg::Id::PlanSizeOutOfReach, Msg::PlanSizeOutOfReach);
    }
    for (std::uint32_t i = 1; i <= l.n; ++i) {
      l.C[i] = l.A[i];
      if (i == l.t) {
        l.C[i] = l.wanted;
        continue;
      }
      if (canGive[i] == 0) continue;
      std::uint64_t give = ToSectors(D(canGive[i]) * D(shortfall) / D(available));
      if (give > canGive[i]) give = canGive[i];
      l.C[i] = l.A[i] - give;
    }
    PlaceTarget(l);
    for (std::uint32_t i = 1; i <= l.n; ++i) {
      SelectPartition(i);
      l.C[i] = DirectGet(kSize);
      l.Dv[i] = DirectGet(kBegin);
    }
    return {};
  }

  // The target is packed against the partitions in front of it. With no
  // source in front, nothing there shrinks: the target keeps its start
  // rather than moving towards the disk's start for nothing.
  void PlaceTarget(const Layout& l) {
    std::uint64_t pos = 0;
    bool sourceInFront = false;
    for (std::uint32_t i = 1; i < l.t; ++i) {
      pos += l.C[i];
      SelectPartition(i);
      sourceInFront = sourceInFront || IsSource();
    }
    if (!sourceInFront) pos = l.Dv[l.t];
    SelectPartition(l.t);
    DirectSet(kContext, 0);
    DirectSet(kBegin, pos);
    DirectSet(kSize, l.wanted);
    PackAroundTarget(l.C, l.t);
  }

  // Why a source could not shrink (empty when each one could).
  const Common::Error& Unshrinkable() const { return unshrinkable_; }

  void NoteTouched() {
    if (FsKindIsLinuxNative(static_cast<std::int32_t>(DirectGet(kFs)))) op_.touched_ = true;
  }

  // Writes the layout in an order in which no partition passes over another:
  // shrinks first, then moves (towards the disk's start front to back,
  // towards its end back to front), then grows.
  void ApplyLayout(std::uint32_t n, const std::vector<std::uint64_t>& starts, const std::vector<std::uint64_t>& C,
                   std::uint32_t t) {
    op_.touched_ = false;
    if (n == 0) return;
    for (std::uint32_t i = 1; i <= n; ++i) {
      SelectPartition(i);
      if ((IsSource() || i == t) && C[i] < DirectGet(kSize)) {
        DirectSet(kSize, C[i]);
        NoteTouched();
      }
    }
    for (std::uint32_t k = 1; k <= n; ++k) {
      const std::uint32_t i = k, j = n + 1 - k;
      SelectPartition(i);
      if (DirectGet(kBegin) > starts[i]) {
        (void)DirectSet(kDiskLock, 1);
        if (MoveStart(starts[i])) NoteTouched();
      }
      SelectPartition(j);
      if (DirectGet(kBegin) < starts[j]) {
        (void)DirectSet(kDiskLock, 1);
        if (MoveStart(starts[j])) NoteTouched();
      }
    }
    for (std::uint32_t i = 1; i <= n; ++i) {
      SelectPartition(i);
      // A target whose file system did not grow with its partition grows
      // into it, the partition's length kept.
      const std::uint64_t size = DirectGet(kSize);
      const bool fsShort = i == t && size == C[i] &&
                           resizer::FileSystemShortOfPartition(DirectGet(kFsSize), size, op_.GetSectorSize());
      if ((IsSource() || i == t) && (size < C[i] || fsShort)) {
        (void)DirectSet(kDiskLock, 1);
        DirectSet(kSize, C[i]);
        NoteTouched();
      }
    }
  }

 private:
  SizeOperationImpl& op_;
  Common::Error unshrinkable_;
  Common::Error contextError_;
};

// --- SizeOperationImpl ----------------------------------------------------------------------

SizeOperationImpl::~SizeOperationImpl() {
  // Drop an undone plan, then give the target disk's volumes back.
  DirectSet(kDiscardRedo, 0);
  std::uint64_t disk = 0;
  if (target_) disk = target_->GetDiskNumber();
  else if (targetDisk_) disk = targetDisk_->GetNumber();
  if (target_ || targetDisk_) {
    DirectSet(kCurDisk, disk);
    DirectSet(kDiskLock, 0);
  }
}

bool SizeOperationImpl::IsSelectedSource() {
  const std::uint64_t id = DirectGet(kId);
  for (const Ref<Partition>& source : sources_) {
    if (source && source->GetPartitionId() == id) return true;
  }
  return false;
}

bool SizeOperationImpl::SetTargets(const std::vector<Holder*>& holders) {
  return !holders.empty() && SetTarget(holders.front());
}

bool SizeOperationImpl::SetTarget(Holder* holder) {
  if (!holder) return false;
  target_ = Processor::QueryAs<Partition>(holder);
  if (!target_) targetDisk_ = Processor::QueryAs<Disk>(holder);
  return true;
}

Holder* SizeOperationImpl::GetTarget() {
  if (target_) return target_.get();
  return targetDisk_.get();
}

void SizeOperationImpl::ClearTarget() {
  target_.reset();
  targetDisk_.reset();
}

bool SizeOperationImpl::AddSources(const std::vector<Holder*>& holders) {
  if (holders.empty()) return false;
  for (Holder* holder : holders) (void)AddSource(holder);
  return true;
}

bool SizeOperationImpl::AddSource(Holder* holder) {
  if (!holder) return false;
  if (Ref<Partition> partition = Processor::QueryAs<Partition>(holder)) sources_.push_back(std::move(partition));
  return true;
}

bool SizeOperationImpl::GetSources(std::vector<Ref<Holder>>& out) {
  for (const Ref<Partition>& source : sources_) out.push_back(Ref<Holder>::Share(source.get()));
  return !sources_.empty();
}

std::uint32_t SizeOperationImpl::GetSectorSize() {
  return sectorSize_ != 0 ? sectorSize_ : static_cast<std::uint32_t>(DirectGet(kSectorSize));
}

bool SizeOperationImpl::CanIncrease() {
  PlanCallbackScope callback;
  maximumLength_ = 0;
  currentLength_ = kUnreadCurrentLength;
  sectorSize_ = 0;
  if (!target_) return false;
  const std::uint64_t disk = target_->GetDiskNumber();
  DirectSet(kCurDisk, disk);
  if (DirectGet(kDiskIsReadWrite) == 0 || DirectSet(kDiskLock, 1) == 0) return false;
  (void)target_->Select();
  sectorSize_ = static_cast<std::uint32_t>(DirectGet(kSectorSize));
  DirectSet(kContext, 0);
  currentLength_ = DirectGet(kFullSize);
  DirectSet(kFlush, 0);
  DirectSet(kSortDisk, disk);
  DirectSet(kTmp, 0);
  Mark(TrialTag());
  DirectSet(kCurDisk, disk);
  IncreasePlan plan(*this);
  const std::uint32_t n = IncreasePlan::CountPartitions();
  maximumLength_ = plan.ArrangeNeighbours(target_->GetPartitionId(), n, true);
  DirectSet(kTmp, 1);
  Rollback();
  return maximumLength_ > currentLength_;
}

void SizeOperationImpl::UndoPlan() {
  if (!planned_) return;
  RewindToMark(kPlanMarkTag);
  (void)Finish();
  planned_ = false;
}

bool SizeOperationImpl::Capture() {
  planned_ = false;
  return OperationImpl::Capture();
}

bool SizeOperationImpl::CommitChanges(Commit* commit) {
  planned_ = false;
  const Common::Error error = CommitWithRestore();
  SetFailure(error);
  if (!error.IsEmpty()) {
    // A commit that stopped at a failed entry is a failed run, whatever the
    // commit object recorded itself.
    const Common::ErrorRecord* head = error.Head();
    if (commit) commit->SetResult(head && head->messageId != 0 ? head->messageId : 1);
    return false;
  }
  return !(commit && commit->IsCancelled());
}

Processor::InterfacePair SizeOperationImpl::QueryInterface(std::uint32_t id) {
  switch (id) {
    case SizeOperation::kInterfaceId:
      return Processor::AnswerAs<SizeOperation>(this);
    case Processor::TextInterface::kInterfaceId:
      return Processor::AnswerAs<Processor::TextInterface>(this);
    default:
      return OperationImpl::QueryInterface(id);
  }
}

// --- IncreaseImpl ---------------------------------------------------------------------------

bool IncreaseImpl::GetTitle(std::int32_t kind, String& out) {
  if (kind != 1) return false;
  out = String(Common::LocalizeText(Msg::IncreaseSizeTitle));
  return true;
}

// Takes the target disk's lock for the plan; false (the failure set and the
// plan's edits rolled back) when it is refused.
bool IncreaseImpl::LockTargetDisk() {
  if (DirectSet(kDiskLock, 1) != 0) return true;
  Common::Error refused(CORVANE_HERE, Msg::Id::PlanDiskNotLocked, Msg::PlanDiskNotLocked);
  if (const Common::Error cause = DaGetLastError(); cause.HasError()) refused.AddError(cause);
  SetFailure(refused);
  Rollback();
  DirectSet(kTmp, 1);
  return false;
}

bool IncreaseImpl::Plan(Commit*) {
  PlanCallbackScope callback;
  planned_ = false;
  if (!target_ || wantedBytes_ == 0) return false;
  DirectSet(kFlush, 0);
  DirectSet(kTmp, 0);
  Mark(kPlanMarkTag);
  DirectSet(kCurDisk, target_->GetDiskNumber());
  if (!LockTargetDisk()) return false;
  IncreasePlan plan(*this);
  const std::uint64_t targetId = target_->GetPartitionId();
  Mark(TrialTag());
  IncreasePlan::Layout layout;
  layout.n = IncreasePlan::CountPartitions();
  const std::uint32_t sectorSize = GetSectorSize();
  layout.wanted = sectorSize != 0 ? wantedBytes_ / sectorSize : 0;

  // Gives up without leaving any edit: back to before the plan's mark.
  auto abandon = [&](Common::Error why) {
    SetFailure(PlanFailure(target_->GetDiskNumber(), why));
    RewindToMark(kPlanMarkTag);
    DirectSet(kTmp, 1);
    return false;
  };

  plan.ReadLayout(targetId, layout);
  const std::uint32_t t = layout.t;
  const std::uint64_t wanted = layout.wanted;
  if (t == 0 || wanted == 0) return abandon(Common::Error(CORVANE_HERE, Msg::Id::PlanNoLayout, Msg::PlanNoLayout));

  DirectSet(kTmp, 1);
  IncreasePlan::SelectPartition(t);
  DirectSet(kContext, 0);
  const std::uint64_t span = DirectGet(kUnallocatedSize);
  DirectSet(kFlush, 0);
  DirectSet(kTmp, 0);

  if (span < wanted) {
    if (Common::Error why = plan.ShareShortfall(targetId, wanted - span, layout); why.HasError()) {
      return abandon(why);
    }
  }

  Rollback();  // every trial and intermediate edit
  (void)DirectSet(kDiskLock, 1);
  plan.ApplyLayout(layout.n, layout.Dv, layout.C, t);
  IncreasePlan::SelectPartition(t);
  if (DirectGet(kFs) != chosenKind_) DirectSet(kFs, chosenKind_);
  // The façade places the target only where its neighbours leave room (a
  // table sector in the way stays there): a target short of the wanted size
  // is no plan, not a smaller success.
  if (DirectGet(kSize) < wanted) {
    return abandon(Common::Error(CORVANE_HERE, Msg::Id::PlanSizeOutOfReach, Msg::PlanSizeOutOfReach));
  }
  DirectSet(kTmp, 1);
  planned_ = true;
  if (DirectGet(kIsContextFilled) != 0) return true;
  SetFailure(PlanFailure(target_->GetDiskNumber(), Common::Error(CORVANE_HERE, Msg::Id::PlanNoLayout, Msg::PlanNoLayout)));
  return false;
}

Ref<SizeOperation> CreateIncreaseOperation() { return Ref<SizeOperation>(Processor::MakeRef<IncreaseImpl>()); }

}  // namespace DaProcessor
