#include "core/da_api/thinned_fs.h"

#include <algorithm>
#include <list>
#include <new>
#include <utility>

#include "core/da_api/context.h"
#include "core/da_api/fs_records.h"
#include "core/da_api/holder_data.h"
#include "core/da_api/snapshot_set.h"
#include "core/fdisk/holder.h"
#include "core/fdisk/volume.h"
#include "core/resizer/generic/operation.h"
#include "core/resizer/generic/snapshot_bitmap.h"
#include "core/resizer/library/errors.h"

namespace thinned_fs_list {
namespace {

// Bits of a holder's volume lock state.
constexpr std::uint32_t kLockKinds = 0x3;
constexpr std::uint32_t kLockSpecial = 0x4;
// The filtered copy reports its progress in this many steps.
constexpr std::uint32_t kCopyProgressSteps = 1000;

// Shared, so that façade data linked to one sees it go at engine reset.
std::list<std::shared_ptr<thinned_fs>>& List() {
  static std::list<std::shared_ptr<thinned_fs>> list;
  return list;
}

bool ReadCounter(holder* h, std::uint64_t& counter) {
  vol_handler* volume = h ? h->VolHandler() : nullptr;
  return volume && volume->VolGetWriteCounter(counter).IsOk();
}

// Runs a resizer call; what it throws comes back as the error.
template <typename Body>
Common::Error CatchResizer(Body body) {
  try {
    body();
  } catch (const Common::Error& error) {
    return error;
  } catch (const std::bad_alloc&) {
    return resizer::NotEnoughMemory(CORVANE_HERE);
  }
  return {};
}

}  // namespace
}  // namespace thinned_fs_list

std::uint32_t ThinnedFilterHash(std::span<const std::uint8_t> rules) {
  std::uint32_t h = 0;
  for (const std::uint8_t b : rules) h ^= b + 0x9E3779B9u + h * 64u + h / 4u;
  return h;
}

thinned_fs::thinned_fs(std::shared_ptr<DaFsRecord> source, std::uint32_t hash)
    : hash_(hash), source_(std::move(source)) {}

thinned_fs::~thinned_fs() = default;

bool thinned_fs::SourceChanged(std::uint32_t flags) {
  holder* h = source_ ? source_->owner.Resolve() : nullptr;
  bool changed = false;
  std::uint64_t counter = 0;
  if (thinned_fs_list::ReadCounter(h, counter) && counter != lastWriteCounter_) changed = true;
  if (lastWriteCounter_ == 0) {
    // Never computed against a counter: only a source that nobody holds
    // locked or reads through a snapshot can be taken as it stands.
    changed = (flags & kThinnedAnySourceState) != 0 ||
              (h && (h->GetVolumeLockState() & thinned_fs_list::kLockKinds) == 0 &&
               !DaSnapshots().Contains(h->GetId()));
  }
  if (changed && (flags & kThinnedForget)) {
    lastWriteCounter_ = 0;
    informationValid = 0;
  }
  return changed;
}

void thinned_fs::Compute() {
  holder* h = source_->owner.Resolve();
  // The source's figures, with its error, as the starting point.
  DaCopyPartitionParameters(*this, source_->params);
  informationValid = 0;

  // The resizer walks the partition through a read-only view of its own
  // sectors and asks the filter about every item; the blocks the kept items
  // and the metadata use come back in `blocks`.
  resizer::SnapshotEmulation emulation(*this);
  resizer::PartitionParameters walked = *this;
  walked.disk = &emulation;
  walked.startSector = 0;
  auto state = std::make_unique<ResizerState>();
  resizer::Bitmap blocks;
  resizer::Operation walk;
  walk.flags = resizer::kOpUpdateSnapshot;
  walk.source = &walked;
  walk.destination = &walked;
  walk.visitor = &filter_;
  walk.fileFilter = &state->arg;
  walk.bitmap = &blocks;
  walk.startId = h ? h->GetId() : 0;
  walk.Execute();

  // The walk's figures; the placement stays the partition's own.
  Fdisk::SimpleDisk* disk = this->disk;
  const std::uint64_t start = startSector;
  resizer::PartitionParametersData& data = *this;
  data = walked;
  this->disk = disk;
  startSector = start;
  const std::uint32_t end =
      blockCount == ~std::uint64_t{0} ? blocks.BitCount() : static_cast<std::uint32_t>(std::min<std::uint64_t>(blockCount, 0xFFFFFFFFu));
  const std::uint64_t used = blocks.CountUsed(0, end);
  freeBlocks = blockCount > used ? blockCount - used : 0;
  state_ = std::move(state);
}

Common::Error thinned_fs::Detect(std::uint32_t flags, bool& detected) {
  detected = false;
  if (!source_) return {};
  holder* h = source_->owner.Resolve();
  const bool changed = SourceChanged(flags);
  const bool special = h && (h->GetVolumeLockState() & thinned_fs_list::kLockSpecial) != 0;
  if (state_ && !(changed && !special)) return {};

  state_.reset();
  Common::Error error = thinned_fs_list::CatchResizer([this] { Compute(); });
  if (error.HasError()) {
    state_.reset();
    return error;
  }
  std::uint64_t counter = 0;
  if (thinned_fs_list::ReadCounter(h, counter)) lastWriteCounter_ = counter;
  computedAtCounter_ = lastWriteCounter_;
  detected = true;
  return {};
}

Common::Error thinned_fs::FilteredCopy(resizer::PartitionParameters& destination, resizer::PartitionParameters& source,
                                       const resizer::TargetParameters& target) {
  if (!state_) {
    // Without a detection the filter has recorded nothing: a copy now would
    // keep everything the rules leave out.
    bool detected = false;
    if (Common::Error error = Detect(kThinnedAnySourceState, detected); error.HasError()) return error;
  }
  return thinned_fs_list::CatchResizer([&] {
    resizer::FilteredCopy(destination, source, target, state_->arg, 0, thinned_fs_list::kCopyProgressSteps);
  });
}

void thinned_fs::ResetWriteCounter() {
  if (DaCtx().suppress == 0) lastWriteCounter_ = 0;
}

void thinned_fs::ResyncWriteCounter() {
  if (DaCtx().suppress != 0) return;
  lastWriteCounter_ = 0;
  std::uint64_t counter = 0;
  if (!source_ || !thinned_fs_list::ReadCounter(source_->owner.Resolve(), counter)) return;
  // Taking the counter as it stands would pass a write made since the
  // figures were computed off as one they hold: a locked volume is then
  // taken as unchanged, and a filtered copy would leave that write out.
  // Figures computed at another counter (or at an unknown one) go instead.
  if (state_ && (computedAtCounter_ == 0 || counter != computedAtCounter_)) state_.reset();
  lastWriteCounter_ = counter;
}

thinned_fs* GetThinnedFs(const std::shared_ptr<DaFsRecord>& source, std::span<const std::uint8_t> description,
                         std::uint64_t destinationValue) {
  if (!source || description.size() < 4) return nullptr;
  const std::uint32_t total = static_cast<std::uint32_t>(description[0]) |
                              static_cast<std::uint32_t>(description[1]) << 8 |
                              static_cast<std::uint32_t>(description[2]) << 16 |
                              static_cast<std::uint32_t>(description[3]) << 24;
  if (total < 4 || total > description.size()) return nullptr;
  const std::uint32_t hash = ThinnedFilterHash(description.subspan(4, total - 4));
  auto& list = thinned_fs_list::List();
  for (const std::shared_ptr<thinned_fs>& fs : list) {
    if (fs->FilterHash() == hash && fs->Source() == source) return fs.get();
  }
  auto made = std::make_unique<thinned_fs>(source, hash);
  if (!made->Filter().SetRulesFromDescription(description.first(total))) return nullptr;
  made->SetDestinationValue(destinationValue);
  list.push_front(std::move(made));
  return list.front().get();
}

std::shared_ptr<thinned_fs> DaShareThinnedFs(const thinned_fs* fs) {
  for (const std::shared_ptr<thinned_fs>& held : thinned_fs_list::List()) {
    if (held.get() == fs) return held;
  }
  return nullptr;
}

std::size_t DaThinnedFsCount() { return thinned_fs_list::List().size(); }

void DaReleaseAllThinnedFs() { thinned_fs_list::List().clear(); }
