#include "core/da_api/merge_split.h"

#include <utility>

#include "core/da_api/context.h"
#include "core/da_api/da_api.h"
#include "core/da_api/errors.h"
#include "core/da_api/holder_data.h"
#include "core/da_api/params.h"
#include "core/da_api/planned_ops.h"
#include "core/fdisk/holder.h"
#include "core/fdisk/queries.h"
#include "properties/property_ids.h"

namespace merge_split {
namespace {

// Bits of the context flags word that a plan reports from its counts.
constexpr std::uint32_t kFlagEncrypted = 0x08;
constexpr std::uint32_t kFlagCompressed = 0x10;
constexpr std::uint32_t kFlagSparse = 0x20;
constexpr std::uint32_t kFlagLinks = 0x40;

struct State {
  DaFileOperationFactory factory = nullptr;
  std::unique_ptr<DaFileOperation> merge;
  std::unique_ptr<DaFileOperation> split;
  bool planRunning = false;
};

State& Commands() {
  static State state;
  return state;
}

void Fail(DaContext& ctx, const Common::ErrorLocation& where, Common::MessageId id) {
  DaSetLastError(ctx, DaMakeError(where, id));
}

std::uint64_t Address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// The current partition, when it occupies space.
holder* CurrentPartition(DaContext& ctx) {
  holder* h = DaCurrentHolder(ctx);
  return h && h->OccupiesSpace() ? h : nullptr;
}

std::unique_ptr<DaFileOperation> Create(DaFileOperationKind kind) {
  State& state = Commands();
  return state.factory ? state.factory(kind, DaGetProgressHook()) : nullptr;
}

// Sets a flag for the time of a scope and puts the old value back.
template <typename T>
class Scoped {
 public:
  Scoped(T& place, T value) : place_(place), saved_(place) { place_ = value; }
  ~Scoped() { place_ = saved_; }
  Scoped(const Scoped&) = delete;
  Scoped& operator=(const Scoped&) = delete;

 private:
  T& place_;
  T saved_;
};

// Holds an operation out of the context while it runs: the façade calls it
// makes may reset the context (a check rolls its edits back, and the layout
// rebuild that follows resets the modes), and a reset must not destroy an
// operation in the middle of its own call. It goes back when the call is over.
class Detached {
 public:
  explicit Detached(std::unique_ptr<DaFileOperation>& slot) : slot_(slot), op_(std::move(slot)) {}
  ~Detached() {
    if (!slot_) slot_ = std::move(op_);
  }
  Detached(const Detached&) = delete;
  Detached& operator=(const Detached&) = delete;
  DaFileOperation* operator->() const { return op_.get(); }

 private:
  std::unique_ptr<DaFileOperation>& slot_;
  std::unique_ptr<DaFileOperation> op_;
};

// Marks the partition's façade data as estimated and, outside immediate
// mode, gives it the free clusters the operation leaves.
void MarkEstimated(DaContext& ctx, holder* h, std::uint64_t usedSectors) {
  std::shared_ptr<virt_fs> data = h ? GetHolderUserData(h) : nullptr;
  if (!data) return;
  data->estimated = 1;
  if (ctx.immediate) return;
  const std::uint64_t length = h->SectorCount();
  const std::uint32_t perCluster = data->params.sectorsPerBlock;
  if (perCluster == 0) return;
  data->params.freeBlocks = (length > usedSectors ? length - usedSectors : 0) / perCluster;
}

// The start of a merge (kind 11) or a split (kind 112).
std::uint64_t Start(DaContext& ctx, std::unique_ptr<DaFileOperation>& op, std::uint32_t kind,
                    const std::uint8_t* block) {
  if (!op) {
    Fail(ctx, CORVANE_HERE, Msg::Id::DaInvalidProperty);
    return 0;
  }
  holder* current = CurrentPartition(ctx);
  const bool merge = kind == DaProp::kContext;
  if (!current || (merge && !FindHolderById(static_cast<std::uint32_t>(op->SourceId())))) {
    Fail(ctx, CORVANE_HERE, Msg::Id::DaNoCurrentPartition);
    return 0;
  }
  const std::uint32_t id = current->GetId();
  const bool planning = ctx.suppress != 0;
  std::uint64_t result = 0;
  std::unique_ptr<DaHolderSnapshot> before;
  Detached running(op);

  if (ctx.immediate) {
    DaNotifyEdit(kind, 0);
    result = running->Commit();
  } else if (planning) {
    before = std::make_unique<DaHolderSnapshot>(DaHolderSnapshot::Of(current));
    {
      Scoped<std::uint32_t> unsuppressed(ctx.suppress, 0);
      Scoped<bool> planRunning(Commands().planRunning, true);
      result = running->Plan();
    }
    const DaFileOperationCounts counts = running->GetCounts();
    if (merge) {
      if (counts.sparse) ctx.flags |= kFlagSparse;
      if (counts.links) ctx.flags |= kFlagLinks;
    } else {
      if (counts.encrypted) ctx.flags |= kFlagEncrypted;
      if (counts.compressed) ctx.flags |= kFlagCompressed;
    }
  } else if (ctx.tmp) {
    if (!block) return 0;
    running->SetResult(block);
    const Common::Error error = running->Check(false);
    if (error.HasError()) DaSetLastError(ctx, error);
    return Address(running->GetCheckParams());
  } else {
    Scoped<bool> planRunning(Commands().planRunning, true);
    result = running->Plan();
  }

  // Why it failed, before the selection below clears the last error: the
  // operation's own reason, else the error its last façade call left.
  Common::Error cause;
  if (result == 0) {
    cause = ctx.immediate ? running->Failure() : Common::Error();
    if (cause.IsOk()) cause = DaGetLastError();
  }
  // The model may have been rebuilt: the partition is found again by its id.
  holder* again = FindHolderById(id);
  if (again) DaSelectPartition(ctx, again);
  if (result == 0) {
    Common::Error failed = DaMakeError(CORVANE_HERE, Msg::Id::DaFormatResizeError);
    if (cause.HasError()) failed.AddError(cause);
    DaSetLastError(ctx, failed);
  } else {
    MarkEstimated(ctx, again, running->UsedSectorsAfter());
    if (!merge)
      MarkEstimated(ctx, FindHolderById(static_cast<std::uint32_t>(result)), running->NewPartitionUsedSectors());
  }
  if (planning) {
    holder* after = CurrentPartition(ctx);
    DaQueueOperation(kind, std::move(before),
                     after ? std::make_unique<DaHolderSnapshot>(DaHolderSnapshot::Of(after)) : nullptr,
                     running->GetResult(), 0);
  }
  return result;
}

// Properties 93 and 112: the start; a start without a block ends the
// operation's life.
std::uint64_t StartAndEnd(DaContext& ctx, std::unique_ptr<DaFileOperation>& op, std::uint32_t kind,
                          const std::uint8_t* block) {
  const std::uint64_t result = Start(ctx, op, kind, block);
  if (!block) op.reset();
  return result;
}

// The get side of properties 91 and 110: a new check-parameter block.
std::uint64_t CheckParamsOf(DaContext& ctx, const std::unique_ptr<DaFileOperation>& op) {
  if (!op) {
    Fail(ctx, CORVANE_HERE, Msg::Id::DaInvalidProperty);
    return 0;
  }
  return Address(op->GetCheckParams());
}

// The parameter and path commands: the operation, or null with the error set.
DaFileOperation* ForEdit(DaContext& ctx, std::unique_ptr<DaFileOperation>& op, Common::MessageId noPartition) {
  if (!op) {
    Fail(ctx, CORVANE_HERE, Msg::Id::DaInvalidProperty);
    return nullptr;
  }
  if (!CurrentPartition(ctx)) {
    Fail(ctx, CORVANE_HERE, noPartition);
    return nullptr;
  }
  return op.get();
}

}  // namespace
}  // namespace merge_split

using merge_split::Commands;

void DaSetFileOperationFactory(DaFileOperationFactory factory) { Commands().factory = factory; }

std::uint32_t DaParameterBlockBytes(std::uint32_t number) {
  switch (number) {
    case DaProp::kMergeParams:
      return kMergeCheckBlockBytes;
    case DaProp::kMergeStart:
      return kMergeParamsBlockBytes;
    case DaProp::kSplitParams:
      return kSplitCheckBlockBytes;
    case DaProp::kSplitInit:
    case DaProp::kSplitStart:
      return kSplitParamsBlockBytes;
    default:
      return 0;
  }
}

bool DaPlanRunning() { return Commands().planRunning; }

void DaDropFileOperations() {
  // The plan-running flag stays: a reset inside a plan must not let the
  // plan's remaining edits into the journal.
  Commands().merge.reset();
  Commands().split.reset();
}

std::uint64_t DaMergeInit(DaContext& ctx, std::uint64_t sourceId) {
  using namespace merge_split;
  std::unique_ptr<DaFileOperation>& merge = Commands().merge;
  if (merge) {
    Fail(ctx, CORVANE_HERE, Msg::Id::DaInvalidProperty);
    return 0;
  }
  if (!CurrentPartition(ctx) || !FindHolderById(static_cast<std::uint32_t>(sourceId))) {
    Fail(ctx, CORVANE_HERE, Msg::Id::DaNoCurrentPartition);
    return 0;
  }
  DaFlush(ctx);
  merge = Create(DaFileOperationKind::kMerge);
  if (!merge) {
    Fail(ctx, CORVANE_HERE, Msg::Id::DaSplitMergeUnknown);
    return 0;
  }
  merge->SetSource(sourceId);
  if (!ctx.tmp) return 0;
  Common::Error error;
  std::uint8_t* params = nullptr;
  {
    Detached running(merge);
    error = running->Check(true);
    // A failed check ends the merge; like every failed call it returns 0,
    // so that no block is handed to a caller who only looks at the error.
    if (error.IsOk()) params = running->GetParams();
  }
  if (error.HasError()) DaSetLastError(ctx, error);
  if (!params) merge.reset();
  return Address(params);
}

void DaMergeSetParams(DaContext& ctx, const std::uint8_t* block) {
  using namespace merge_split;
  DaFileOperation* merge = ForEdit(ctx, Commands().merge, Msg::Id::DaNoCurrentPartition);
  if (!merge) return;
  if (!FindHolderById(static_cast<std::uint32_t>(merge->SourceId()))) {
    Fail(ctx, CORVANE_HERE, Msg::Id::DaNoCurrentPartition);
    return;
  }
  merge->SetCheckParams(block);
}

void DaMergeSetPath(DaContext& ctx, const std::u16string& folder) {
  using namespace merge_split;
  if (DaFileOperation* merge = ForEdit(ctx, Commands().merge, Msg::Id::DaInvalidProperty))
    merge->SetDestinationFolder(folder);
}

std::uint64_t DaMergeStart(DaContext& ctx, const std::uint8_t* block) {
  return merge_split::StartAndEnd(ctx, Commands().merge, DaProp::kContext, block);
}

std::uint64_t DaMergeGetParams(DaContext& ctx) { return merge_split::CheckParamsOf(ctx, Commands().merge); }

std::uint64_t DaSplitInit(DaContext& ctx, const std::uint8_t* block) {
  using namespace merge_split;
  std::unique_ptr<DaFileOperation>& split = Commands().split;
  if (split) {
    Fail(ctx, CORVANE_HERE, Msg::Id::DaInvalidProperty);
    return 0;
  }
  if (!CurrentPartition(ctx)) {
    Fail(ctx, CORVANE_HERE, Msg::Id::DaNoCurrentPartition);
    return 0;
  }
  DaFlush(ctx);
  split = Create(DaFileOperationKind::kSplit);
  if (!split) {
    Fail(ctx, CORVANE_HERE, Msg::Id::DaSplitMergeUnknown);
    return 0;
  }
  if (!ctx.tmp) return 0;
  Common::Error error;
  std::uint64_t result = 0;
  {
    Detached running(split);
    error = running->Check(true);
    // As for the merge: a failed check ends the split and returns 0.
    if (error.IsOk() && block) {
      running->SetResult(block);
      result = Address(block);
    } else if (error.IsOk()) {
      result = Address(running->GetParams());
    }
  }
  if (error.HasError()) DaSetLastError(ctx, error);
  if (result == 0) split.reset();
  return result;
}

void DaSplitAddPath(DaContext& ctx, const std::u16string& path) {
  using namespace merge_split;
  if (DaFileOperation* split = ForEdit(ctx, Commands().split, Msg::Id::DaNoCurrentPartition)) split->AddPath(path);
}

void DaSplitDelPath(DaContext& ctx, const std::u16string& path) {
  using namespace merge_split;
  if (DaFileOperation* split = ForEdit(ctx, Commands().split, Msg::Id::DaNoCurrentPartition)) split->AddExclusion(path);
}

void DaSplitSetParams(DaContext& ctx, const std::uint8_t* block) {
  using namespace merge_split;
  if (DaFileOperation* split = ForEdit(ctx, Commands().split, Msg::Id::DaNoCurrentPartition))
    split->SetCheckParams(block);
}

void DaSplitSetPercent(DaContext& ctx, std::uint64_t hundredths) {
  using namespace merge_split;
  if (DaFileOperation* split = ForEdit(ctx, Commands().split, Msg::Id::DaNoCurrentPartition)) {
    split->SetFraction(static_cast<float>(static_cast<double>(hundredths) / 10000.0));
  }
}

std::uint64_t DaSplitStart(DaContext& ctx, const std::uint8_t* block) {
  return merge_split::StartAndEnd(ctx, Commands().split, DaProp::kSplitStart, block);
}

std::uint64_t DaSplitGetParams(DaContext& ctx) { return merge_split::CheckParamsOf(ctx, Commands().split); }
