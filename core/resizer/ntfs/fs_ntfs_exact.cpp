// Clusters left in place when the cluster grows on one disk. A destination
// cluster whose R source clusters already lie, in order, on its sectors need
// not be copied. Which destination clusters can be such depends on where the
// destination's cluster grid lies on the disk; moving the destination's
// start forward by a few sectors (less than one of its clusters) picks the
// grid that leaves the most of them in place. The other destination
// clusters, then the new metadata and the attribute lists, fill the
// clusters between them in order.
#include <algorithm>

#include "core/resizer/library/copy_pipeline.h"
#include "core/resizer/ntfs/ntfs_processor.h"
#include "messages/core_resizer_ntfs.h"

namespace resizer {

namespace {

constexpr std::uint64_t kExactMaxClusters = 0xFFFFFF00u;

}  // namespace

bool NTFSProcessor::IsExactCluster(std::uint32_t cluster) const {
  return exactIndex_ && cluster < exactClusters_.BitCount() && exactClusters_.IsSet(cluster);
}

std::uint32_t NTFSProcessor::CompactCluster(std::uint32_t n) const {
  return exactIndex_ ? exactIndex_->FindNthFree(0, n) : n;
}

std::vector<std::int64_t> NTFSProcessor::ExactCandidateRows() const {
  const NTFSProcessor& d = *resizeDestination_;
  const std::uint32_t r = clustersPerUnit_;
  const std::uint32_t rows = usedOutsideKeep_;
  const std::uint64_t mftHead = (std::uint64_t{fileRecordSize_} * mftHeadRecords_ + ClusterBytes() - 1) / ClusterBytes();
  const std::uint64_t mirr = (std::uint64_t{fileRecordSize_} * mftMirrRecordCount_ + ClusterBytes() - 1) / ClusterBytes();
  auto pinned = [&](std::uint64_t first) {
    const std::uint64_t end = first + r;
    return (first < std::uint64_t{mftLcn_} + mftHead && end > mftLcn_) ||
           (first < std::uint64_t{mftMirrLcn_} + mirr && end > mftMirrLcn_);
  };
  std::vector<std::int64_t> firstCluster(rows, -1);
  for (std::uint32_t i = d.bootFileClusters_; i < rows; ++i) {
    const std::uint32_t* slots = srcBlockTable_.data() + std::size_t{i} * r;
    bool whole = slots[0] != kNone32;
    for (std::uint32_t j = 1; whole && j < r; ++j) whole = slots[j] == slots[0] + j;
    if (!whole || pinned(slots[0])) continue;
    if (!rowUnpack_.empty() && rowUnpack_[i] != RowUnpack{}) continue;
    firstCluster[i] = slots[0];
  }
  return firstCluster;
}

bool NTFSProcessor::CalculateExactBlockBitmap() {
  NTFSProcessor& d = *resizeDestination_;
  UndoExactBlockBitmap();
  if (!SameDisk(disk_, d.disk_)) return false;
  const std::uint32_t r = clustersPerUnit_;
  const std::int64_t sSpc = sectorsPerBlock_;
  const std::int64_t dSpc = d.sectorsPerBlock_;
  const auto sStart = static_cast<std::int64_t>(DeviceByteOffset() / sectorSize_);
  const auto dStart = static_cast<std::int64_t>(d.DeviceByteOffset() / sectorSize_);

  // w puts the destination's start on the source's cluster grid; h more
  // source clusters choose among the R grids of destination clusters.
  const std::int64_t w = ((sStart % sSpc - dStart % sSpc) % sSpc + sSpc) % sSpc;
  const std::int64_t used = std::int64_t{d.blockCount_} - d.freeBlocks_;
  const std::int64_t room = d.fixedStart_ ? 0 : static_cast<std::int64_t>(d.fsSectors_) - used * dSpc - 1;
  if (room < w) return false;
  const std::int64_t hMax = std::min<std::int64_t>(r - 1, (room - w) / sSpc);

  // Rows that may stay: R consecutive source clusters, data that is not
  // changed on its way, not $Boot (which must begin the volume and may get
  // new boot code) nor the head of $MFT or $MFTMirr (which must stay
  // contiguous).
  const std::uint32_t rows = usedOutsideKeep_;
  const std::vector<std::int64_t> firstCluster = ExactCandidateRows();

  // For the start moved by w + h source clusters, a row whose first source
  // cluster is s lands on destination cluster (s - h + base) / R when that
  // divides.
  const std::int64_t base = (sStart - dStart - w) / sSpc;
  auto blockCountFor = [&](std::int64_t shift) {
    return static_cast<std::int64_t>(
        std::min<std::uint64_t>((d.fsSectors_ - static_cast<std::uint64_t>(shift) - 1) / dSpc, kExactMaxClusters));
  };
  auto destinationOf = [&](std::int64_t s, std::int64_t h, std::int64_t clusters) -> std::int64_t {
    const std::int64_t offset = s - h + base;
    if (offset < 0 || offset % r != 0) return -1;
    const std::int64_t g = offset / r;
    return g >= d.bootFileClusters_ && g < clusters ? g : -1;
  };
  std::int64_t bestH = -1;
  std::uint32_t bestGain = 0;
  for (std::int64_t h = 0; h <= hMax; ++h) {
    const std::int64_t clusters = blockCountFor(w + h * sSpc);
    if (clusters < static_cast<std::int64_t>(d.NeededClusters())) continue;
    std::uint32_t gain = 0;
    for (std::uint32_t i = 0; i < rows; ++i) {
      if (firstCluster[i] >= 0 && destinationOf(firstCluster[i], h, clusters) >= 0) ++gain;
    }
    if (gain > bestGain) {
      bestGain = gain;
      bestH = h;
    }
  }
  if (bestGain == 0) return false;

  // Move the destination's start; the caller reads it back.
  const std::int64_t shift = w + bestH * sSpc;
  exactShift_ = static_cast<std::uint64_t>(shift);
  exactSavedBlockCount_ = d.blockCount_;
  exactSavedFreeBlocks_ = d.freeBlocks_;
  d.MoveStartIn(exactShift_);
  d.blockCount_ = static_cast<std::uint32_t>(blockCountFor(0));
  d.freeBlocks_ = static_cast<std::uint32_t>(d.blockCount_ - d.NeededClusters());

  exactClusters_.Create(d.blockCount_);
  rowDest_.assign(rows, kNone32);
  for (std::uint32_t i = 0; i < rows; ++i) {
    if (firstCluster[i] < 0) continue;
    const std::int64_t g = destinationOf(firstCluster[i], bestH, d.blockCount_);
    if (g < 0) continue;
    exactClusters_.Set(static_cast<std::uint32_t>(g), true);
    rowDest_[i] = static_cast<std::uint32_t>(g);
    ++exactRowCount_;
  }
  exactIndex_ = std::make_unique<BitmapIndex>(exactClusters_);
  // The other rows fill the clusters between, in order.
  std::uint32_t next = 0;
  for (std::uint32_t i = 0; i < rows; ++i) {
    if (rowDest_[i] != kNone32) continue;
    while (next < d.blockCount_ && exactClusters_.IsSet(next)) ++next;
    if (next >= d.blockCount_) ThrowInternalError(CORVANE_HERE, Msg::NtfsIntPlacementOutside);
    rowDest_[i] = next++;
  }
  // $Boot begins the volume.
  for (std::uint32_t i = 0; i < d.bootFileClusters_ && i < rows; ++i) {
    if (rowDest_[i] != i) ThrowInternalError(CORVANE_HERE, Msg::NtfsIntPlacementOutside);
  }
  return true;
}

void NTFSProcessor::UndoExactBlockBitmap() {
  if (!exactIndex_) return;
  NTFSProcessor& d = *resizeDestination_;
  d.MoveStartBack(exactShift_);
  d.blockCount_ = exactSavedBlockCount_;
  d.freeBlocks_ = exactSavedFreeBlocks_;
  exactShift_ = 0;
  exactRowCount_ = 0;
  exactIndex_.reset();
  exactClusters_ = Bitmap();
  rowDest_.clear();
}

}  // namespace resizer
