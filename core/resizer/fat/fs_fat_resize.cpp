// The copy of a FAT source into a destination FAT processor whose geometry is
// fixed: a move, shrink, growth or kind change, on the same disk or another.
//
// The data are cut into units of one destination cluster (a file's cluster,
// a part of it when the destination's clusters are smaller, or several
// clusters of one chain when they are larger); a directory is one unit of as
// many destination clusters as its entries need. Units are listed in the order
// of their source position and grouped into batches that fit the copy buffer.
// Planning places every unit before anything is written: a destination
// cluster is given to a unit of batch b only if all source data lying under it
// belong to batches up to b. A batch is read whole before any of its clusters
// is written, so no write ever lands on source data that is still to be read.
// A unit whose data already lie exactly where a destination cluster begins
// (same cluster size, coinciding grids) stays where it is. The FATs, the boot
// area and the FAT12/16 root are written last, when every unit is in place.
#include <algorithm>
#include <cstring>
#include <functional>
#include <queue>

#include "core/resizer/fat/fat_processor.h"
#include "core/resizer/library/errors.h"
#include "messages/core_resizer.h"
#include "messages/core_resizer_fat.h"

namespace resizer {

namespace fat = Codec::Fat;

namespace {
constexpr std::uint64_t kBatchBytes = 16ull << 20;
constexpr std::uint32_t kNone = 0xFFFFFFFFu;
}  // namespace

class FATResizePlan {
 public:
  FATResizePlan(FATProcessor& d, FATProcessor& s) : d_(d), s_(s) {}
  void Run();

 private:
  struct Unit {
    std::uint64_t position = 0;  // device sector of its first source sector
    std::uint32_t source = 0;    // file: first source cluster; directory: directory index
    std::uint32_t dest = kNone;  // first destination cluster
    std::uint32_t next = kNone;  // the following unit of the same file
    std::uint32_t sub = 0;       // smaller destination clusters: the block inside the source cluster
    std::uint32_t count = 1;     // larger: source clusters; directory: destination clusters
    bool directory = false;
    bool kept = false;
    bool intoFixedRoot = false;  // the root directory going into a FAT12/16 root area
  };

  void MakeUnits();
  void MarkBadDestinationClusters();
  void KeepExactUnits();
  void MakeBatches();
  void Place();
  void PlaceInOneBatch();
  // Gives unit u the destination clusters `got` (claimed here).
  void Assign(Unit& u, std::vector<std::uint32_t> got);
  void LinkDestination();
  void Copy();
  std::uint32_t UsedSectors(std::uint32_t cluster) const {
    return s_.tail_.empty() ? 1 : std::uint32_t{s_.tail_[cluster]} + 1;
  }
  std::uint64_t UnitBytes(const Unit& u) const { return std::uint64_t{u.directory ? u.count : 1} * destClusterBytes_; }
  static std::uint32_t MapCluster(const void* context, std::int64_t sourceCluster);

  FATProcessor& d_;
  FATProcessor& s_;
  bool sameDisk_ = false;
  std::uint32_t ss_ = 0;
  std::uint32_t destSpc_ = 0, sourceSpc_ = 0;
  std::uint32_t split_ = 1;  // destination clusters per source cluster
  std::uint32_t merge_ = 1;  // source clusters per destination cluster
  std::uint64_t destClusterBytes_ = 0;
  std::int64_t sourceBase_ = 0, destBase_ = 0;  // device sectors of cluster 0
  std::vector<Unit> units_;
  std::vector<std::uint32_t> order_;       // unit indexes in listing order
  std::vector<std::uint32_t> batchEnds_;   // listing index after each batch
  std::vector<std::uint8_t> claimed_;      // destination clusters taken
  std::vector<std::uint32_t> firstDest_;   // source first cluster -> destination cluster
  std::vector<std::vector<std::uint32_t>> dirDest_;  // destination clusters of each directory
  std::uint64_t maxBatchBytes_ = 0;
  std::uint64_t placedClusters_ = 0;
};

void FATResizePlan::MakeUnits() {
  const std::uint64_t sectorBytes = ss_;
  // Directories, the root first.
  for (std::uint32_t j = 0; j < s_.directories_.size(); ++j) {
    const auto& dir = s_.directories_[j];
    Unit u;
    u.directory = true;
    u.source = j;
    const std::uint64_t sectors = (std::uint64_t{dir.counted} * fat::kDirEntrySize + sectorBytes - 1) / sectorBytes;
    u.count = static_cast<std::uint32_t>(std::max<std::uint64_t>(1, (sectors + destSpc_ - 1) / destSpc_));
    if (j == 0 && !d_.IsFat32()) {
      u.intoFixedRoot = true;
      u.count = 0;
    }
    if (dir.clusters.empty()) {
      u.position = 0;  // the FAT12/16 root is in memory: nothing lies under it
    } else {
      const std::uint32_t lowest = *std::min_element(dir.clusters.begin(), dir.clusters.end());
      u.position = static_cast<std::uint64_t>(sourceBase_ + std::int64_t{lowest} * sourceSpc_);
    }
    units_.push_back(u);
  }
  // Files, each in chain order.
  for (const std::uint32_t first : s_.files_) {
    std::uint32_t previous = kNone;
    auto add = [&](Unit u) {
      u.position = static_cast<std::uint64_t>(sourceBase_ + std::int64_t{u.source} * sourceSpc_ + std::int64_t{u.sub} * destSpc_);
      units_.push_back(u);
      const auto index = static_cast<std::uint32_t>(units_.size() - 1);
      if (previous != kNone) units_[previous].next = index;
      previous = index;
    };
    std::uint32_t c = first;
    std::uint32_t inGroup = 0;
    for (;;) {
      if (split_ > 1) {
        const std::uint32_t blocks = (UsedSectors(c) + destSpc_ - 1) / destSpc_;
        for (std::uint32_t j = 0; j < blocks; ++j) {
          Unit u;
          u.source = c;
          u.sub = j;
          add(u);
        }
      } else if (inGroup == 0) {
        Unit u;
        u.source = c;
        u.count = 1;
        add(u);
        inGroup = 1;
      } else {
        ++units_[previous].count;
        ++inGroup;
      }
      if (inGroup == merge_) inGroup = 0;
      const std::uint32_t l = s_.link_[c];
      if (l == FATProcessor::kLinkEnd) break;
      c = l - FATProcessor::kLinkNextBase;
    }
  }
}

void FATResizePlan::MarkBadDestinationClusters() {
  if (!sameDisk_) return;
  // Destination clusters over bad source clusters are left out and written bad.
  for (std::uint32_t c = 0; c < s_.blockCount_; ++c) {
    if (s_.link_[c] != FATProcessor::kLinkBad) continue;
    const std::int64_t from = sourceBase_ + std::int64_t{c} * sourceSpc_;
    const std::int64_t to = from + sourceSpc_;
    std::int64_t x = (from - destBase_) / static_cast<std::int64_t>(destSpc_) - 1;
    for (; x < static_cast<std::int64_t>(d_.blockCount_); ++x) {
      if (x < 0) continue;
      const std::int64_t at = destBase_ + x * destSpc_;
      if (at >= to) break;
      if (at + destSpc_ <= from) continue;
      if (!claimed_[x]) {
        claimed_[x] = 1;
        d_.link_[x] = FATProcessor::kLinkBad;
        ++d_.badBlocks_;
      }
    }
  }
}

void FATResizePlan::KeepExactUnits() {
  if (!sameDisk_ || destSpc_ != sourceSpc_) return;
  const std::int64_t delta = sourceBase_ - destBase_;
  if (delta % static_cast<std::int64_t>(destSpc_) != 0) return;
  for (Unit& u : units_) {
    if (u.directory) continue;
    const std::int64_t x = (delta + std::int64_t{u.source} * sourceSpc_) / static_cast<std::int64_t>(destSpc_);
    if (x < 0 || x >= static_cast<std::int64_t>(d_.blockCount_) || claimed_[x]) continue;
    u.kept = true;
    u.dest = static_cast<std::uint32_t>(x);
    claimed_[x] = 1;
  }
}

void FATResizePlan::MakeBatches() {
  order_.resize(units_.size());
  for (std::uint32_t i = 0; i < order_.size(); ++i) order_[i] = i;
  std::stable_sort(order_.begin(), order_.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return units_[a].position < units_[b].position; });
  std::uint64_t bytes = 0;
  for (std::uint32_t i = 0; i < order_.size(); ++i) {
    const Unit& u = units_[order_[i]];
    const std::uint64_t n = u.kept ? 0 : UnitBytes(u);
    if (bytes > 0 && bytes + n > kBatchBytes) {
      batchEnds_.push_back(i);
      maxBatchBytes_ = std::max(maxBatchBytes_, bytes);
      bytes = 0;
    }
    bytes += n;
  }
  batchEnds_.push_back(static_cast<std::uint32_t>(order_.size()));
  maxBatchBytes_ = std::max(maxBatchBytes_, bytes);
}

void FATResizePlan::Assign(Unit& u, std::vector<std::uint32_t> got) {
  for (const std::uint32_t x : got) claimed_[x] = 1;
  placedClusters_ += got.size();
  if (u.directory) {
    u.dest = got.empty() ? kNone : got[0];
    dirDest_[u.source] = std::move(got);
  } else {
    u.dest = got[0];
  }
}

// One batch reads every source cluster before anything is written, so every
// free destination cluster is open from the start: the units take the free
// clusters lowest first, as the general placement would give them, without
// its tables of a volume's size.
void FATResizePlan::PlaceInOneBatch() {
  const std::uint32_t n = d_.blockCount_;
  std::uint32_t next = 0;
  for (const std::uint32_t i : order_) {
    Unit& u = units_[i];
    if (u.kept) continue;
    const std::uint32_t need = u.directory ? u.count : 1;
    std::vector<std::uint32_t> got;
    got.reserve(need);
    while (got.size() < need) {
      while (next < n && claimed_[next]) ++next;
      // No free destination cluster left: nothing has been written yet.
      if (next == n) throw NotEnoughMemory(CORVANE_HERE);
      got.push_back(next++);
    }
    Assign(u, std::move(got));
  }
}

void FATResizePlan::Place() {
  if (batchEnds_.size() == 1) return PlaceInOneBatch();
  const std::uint32_t n = d_.blockCount_;
  const std::uint32_t batches = static_cast<std::uint32_t>(batchEnds_.size());
  // The batch from which each free destination cluster may be written: the
  // batch that reads the last source data lying under it.
  std::vector<std::uint32_t> availableFrom(n, 0);
  if (sameDisk_) {
    std::vector<std::uint32_t> owner(s_.blockCount_, 0);  // listing index + 1 of the last unit reading it
    for (std::uint32_t i = 0; i < order_.size(); ++i) {
      const Unit& u = units_[order_[i]];
      if (u.kept) continue;
      if (u.directory) {
        for (const std::uint32_t c : s_.directories_[u.source].clusters) owner[c] = std::max(owner[c], i + 1);
        continue;
      }
      std::uint32_t c = u.source;
      for (std::uint32_t k = 0; k < u.count; ++k) {
        owner[c] = std::max(owner[c], i + 1);
        const std::uint32_t l = s_.link_[c];
        if (l < FATProcessor::kLinkNextBase) break;
        c = l - FATProcessor::kLinkNextBase;
      }
    }
    std::uint32_t batch = 0;
    std::vector<std::uint32_t> batchOf(order_.size() + 1, 0);
    for (std::uint32_t i = 1; i <= order_.size(); ++i) {
      while (batchEnds_[batch] < i) ++batch;
      batchOf[i] = batch;
    }
    for (std::uint32_t x = 0; x < n; ++x) {
      if (claimed_[x]) continue;
      const std::int64_t from = destBase_ + std::int64_t{x} * destSpc_ - sourceBase_;
      const std::int64_t to = from + destSpc_;  // exclusive
      if (to <= 0) continue;
      const std::int64_t first = std::max<std::int64_t>(0, from) / sourceSpc_;
      const std::int64_t last = std::min<std::int64_t>((to - 1) / sourceSpc_, std::int64_t{s_.blockCount_} - 1);
      std::uint32_t m = 0;
      for (std::int64_t c = first; c <= last; ++c) m = std::max(m, owner[static_cast<std::size_t>(c)]);
      availableFrom[x] = batchOf[m];
    }
  }
  // Free clusters by the batch they open at, each bucket in cluster order.
  std::vector<std::uint32_t> bucketStart(batches + 1, 0);
  for (std::uint32_t x = 0; x < n; ++x)
    if (!claimed_[x]) ++bucketStart[availableFrom[x] + 1];
  for (std::uint32_t b = 0; b < batches; ++b) bucketStart[b + 1] += bucketStart[b];
  std::vector<std::uint32_t> byBatch(bucketStart[batches]);
  {
    std::vector<std::uint32_t> fill(bucketStart.begin(), bucketStart.end() - 1);
    for (std::uint32_t x = 0; x < n; ++x)
      if (!claimed_[x]) byBatch[fill[availableFrom[x]]++] = x;
  }
  // The lowest open cluster comes next: the buckets opened so far are merged
  // through a heap of their heads (one entry per bucket, not per cluster), so
  // a volume whose few units need few clusters does not sort all of its
  // free clusters.
  struct Head {
    std::uint32_t cluster, at, end;  // byBatch[at] == cluster; the bucket ends at `end`
    bool operator>(const Head& other) const { return cluster > other.cluster; }
  };
  std::priority_queue<Head, std::vector<Head>, std::greater<>> open;
  std::uint64_t openCount = 0;
  std::uint32_t listed = 0;
  for (std::uint32_t b = 0; b < batches; ++b) {
    if (bucketStart[b] < bucketStart[b + 1]) {
      open.push({byBatch[bucketStart[b]], bucketStart[b], bucketStart[b + 1]});
      openCount += bucketStart[b + 1] - bucketStart[b];
    }
    for (; listed < batchEnds_[b]; ++listed) {
      Unit& u = units_[order_[listed]];
      if (u.kept) continue;
      const std::uint32_t need = u.directory ? u.count : 1;
      // No destination cluster free of unread source data: the order cannot
      // be planned within the copy buffer. Nothing has been written yet.
      if (openCount < need) throw NotEnoughMemory(CORVANE_HERE);
      std::vector<std::uint32_t> got;
      got.reserve(need);
      for (std::uint32_t k = 0; k < need; ++k) {
        const Head head = open.top();
        open.pop();
        got.push_back(head.cluster);
        if (head.at + 1 < head.end) open.push({byBatch[head.at + 1], head.at + 1, head.end});
      }
      openCount -= need;
      Assign(u, std::move(got));
    }
  }
}

void FATResizePlan::LinkDestination() {
  for (const Unit& u : units_) {
    if (u.directory) {
      const auto& chain = dirDest_[u.source];
      for (std::size_t k = 0; k < chain.size(); ++k)
        d_.link_[chain[k]] = k + 1 < chain.size() ? FATProcessor::kLinkNextBase + chain[k + 1] : FATProcessor::kLinkEnd;
      const auto& dir = s_.directories_[u.source];
      if (dir.first >= 0 && !chain.empty()) firstDest_[static_cast<std::size_t>(dir.first)] = chain[0];
    } else {
      d_.link_[u.dest] = u.next == kNone ? FATProcessor::kLinkEnd : FATProcessor::kLinkNextBase + units_[u.next].dest;
    }
  }
  // A file's first cluster is the source of its first unit.
  for (const Unit& u : units_)
    if (!u.directory && u.sub == 0 && firstDest_[u.source] == kNone) firstDest_[u.source] = u.dest;
  if (d_.IsFat32()) d_.rootCluster_ = dirDest_[0].at(0);
  // The tracked sector follows the cluster it begins.
  const std::uint64_t tracked = s_.trackedSector_;
  const std::uint64_t first = s_.FirstDataSector();
  if (tracked >= first && (tracked - first) % sourceSpc_ == 0) {
    const std::uint64_t c = (tracked - first) / sourceSpc_;
    if (c < s_.blockCount_ && firstDest_[c] != kNone)
      d_.trackedSector_ = d_.FirstDataSector() + std::uint64_t{firstDest_[c]} * destSpc_;
  }
}

std::uint32_t FATResizePlan::MapCluster(const void* context, std::int64_t sourceCluster) {
  const auto* plan = static_cast<const FATResizePlan*>(context);
  const std::uint32_t x = plan->firstDest_[static_cast<std::size_t>(sourceCluster)];
  if (x == kNone) ThrowInternalError(CORVANE_HERE, Msg::FatIntBlockMap);
  return x + 2;
}

void FATResizePlan::Copy() {
  AlignedBuffer buffer(std::max<std::uint64_t>(maxBatchBytes_, destClusterBytes_), ss_);
  const std::uint64_t sourceFirst = s_.FirstDataSector();
  const std::uint64_t destFirst = d_.FirstDataSector();

  // Transfers gathered into runs of consecutive sectors and buffer bytes.
  struct Run {
    std::uint64_t sector = 0, count = 0;
    std::uint8_t* data = nullptr;
  };
  Run read, write;
  auto flushRead = [&] {
    if (read.count) s_.Read(read.sector, read.count, {read.data, read.count * ss_});
    read = {};
  };
  auto addRead = [&](std::uint64_t sector, std::uint64_t count, std::uint8_t* data) {
    if (read.count && read.sector + read.count == sector && read.data + read.count * ss_ == data) {
      read.count += count;
      return;
    }
    flushRead();
    read = {sector, count, data};
  };
  auto flushWrite = [&] {
    if (write.count) d_.WriteSectorsAndAdvance(write.sector, write.count, {write.data, write.count * ss_});
    write = {};
  };
  auto addWrite = [&](std::uint64_t sector, std::uint64_t count, std::uint8_t* data) {
    if (write.count && write.sector + write.count == sector && write.data + write.count * ss_ == data) {
      write.count += count;
      return;
    }
    flushWrite();
    write = {sector, count, data};
  };

  std::uint32_t listed = 0;
  for (const std::uint32_t end : batchEnds_) {
    const std::uint32_t begin = listed;
    // Read the whole batch first.
    std::uint8_t* slot = buffer.Data();
    for (std::uint32_t i = begin; i < end; ++i) {
      const Unit& u = units_[order_[i]];
      if (u.kept) continue;
      if (u.directory) {
        flushRead();
        std::vector<std::uint8_t> bytes = s_.ReadDirectoryBytes(u.source);
        std::span<std::uint8_t> out = u.intoFixedRoot ? std::span<std::uint8_t>(d_.rootBuffer_)
                                                      : std::span<std::uint8_t>(slot, UnitBytes(u));
        if (!d_.ConvertDirectory(bytes, out, u.source == 0, s_, &FATResizePlan::MapCluster, this))
          ThrowInternalError(CORVANE_HERE, Msg::FatIntDirectorySpace);
        if (!u.intoFixedRoot) slot += UnitBytes(u);
        continue;
      }
      std::memset(slot, 0, destClusterBytes_);
      if (split_ > 1) {
        const std::uint32_t used = UsedSectors(u.source);
        const std::uint32_t from = u.sub * destSpc_;
        addRead(sourceFirst + std::uint64_t{u.source} * sourceSpc_ + from, std::min(destSpc_, used - from), slot);
      } else {
        std::uint32_t c = u.source;
        for (std::uint32_t k = 0; k < u.count; ++k) {
          addRead(sourceFirst + std::uint64_t{c} * sourceSpc_, UsedSectors(c), slot + std::uint64_t{k} * sourceSpc_ * ss_);
          const std::uint32_t l = s_.link_[c];
          if (l < FATProcessor::kLinkNextBase) break;
          c = l - FATProcessor::kLinkNextBase;
        }
      }
      slot += destClusterBytes_;
    }
    flushRead();
    // Then write it.
    slot = buffer.Data();
    for (std::uint32_t i = begin; i < end; ++i) {
      const Unit& u = units_[order_[i]];
      if (u.kept || u.intoFixedRoot) continue;
      const std::uint32_t clusters = u.directory ? u.count : 1;
      for (std::uint32_t k = 0; k < clusters; ++k) {
        const std::uint32_t x = u.directory ? dirDest_[u.source][k] : u.dest;
        addWrite(destFirst + std::uint64_t{x} * destSpc_, destSpc_, slot);
        slot += destClusterBytes_;
      }
    }
    flushWrite();
    listed = end;
  }
}

void FATResizePlan::Run() {
  ss_ = d_.sectorSize_;
  destSpc_ = d_.sectorsPerBlock_;
  sourceSpc_ = s_.sectorsPerBlock_;
  if (destSpc_ < sourceSpc_) split_ = sourceSpc_ / destSpc_;
  if (destSpc_ > sourceSpc_) merge_ = destSpc_ / sourceSpc_;
  destClusterBytes_ = std::uint64_t{destSpc_} * ss_;
  sameDisk_ = d_.OverlapsWith(s_);
  sourceBase_ = static_cast<std::int64_t>(s_.DeviceByteOffset() / ss_ + s_.FirstDataSector());
  destBase_ = static_cast<std::int64_t>(d_.DeviceByteOffset() / ss_ + d_.FirstDataSector());

  d_.PrepareMetadata();
  if (d_.GetType() == d_.otherKind_) {
    // The source's boot code and further reserved sectors stay; the fields
    // the destination owns are filled in when the metadata are written.
    const std::uint32_t n = std::min(s_.reservedSectors_, d_.reservedSectors_);
    AlignedBuffer area(std::uint64_t{n} * ss_, ss_);
    s_.Read(0, n, area.Span());
    std::memcpy(d_.reservedArea_.data(), area.Data(), area.Size());
  }
  claimed_.assign(d_.blockCount_, 0);
  firstDest_.assign(s_.blockCount_, kNone);
  dirDest_.assign(s_.directories_.size(), {});
  MakeUnits();
  MarkBadDestinationClusters();
  KeepExactUnits();
  MakeBatches();
  Place();
  LinkDestination();

  std::uint64_t used = 0;
  for (std::uint32_t x = 0; x < d_.blockCount_; ++x)
    if (claimed_[x] && d_.link_[x] != FATProcessor::kLinkBad) ++used;
  if (used + d_.badBlocks_ > d_.blockCount_) ThrowInternalError(CORVANE_HERE, Msg::FatIntUsedCount);
  d_.freeBlocks_ = static_cast<std::uint32_t>(d_.blockCount_ - used - d_.badBlocks_);
  d_.usedCount_ = static_cast<std::uint32_t>(used);
  d_.expectedSectors_ = placedClusters_ * destSpc_ + d_.FirstDataSector();
  d_.progress_.Start(d_.expectedSectors_, ss_);
  Copy();
  d_.WriteMetadata();
  d_.CheckSectorsCopied();
}

void FATProcessor::Resize(FSProcessor& sourceBase) {
  auto* source = dynamic_cast<FATProcessor*>(&sourceBase);
  if (!source || source->link_.empty()) ThrowInternalError(CORVANE_HERE, Msg::FatIntNoSource);
  FATResizePlan plan(*this, *source);
  plan.Run();
}

}  // namespace resizer
