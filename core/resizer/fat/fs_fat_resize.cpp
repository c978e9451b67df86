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
//
// A FAT32 volume that grows where it lies switches to its new layout without
// ever leaving a volume that reads wrong, when there is room for it (see
// PlanBridge): the units go only where the old volume has free space, the old
// volume then gives up all but one FAT copy, a bridge layout (the new one
// with a single FAT that counts only the clusters below what that room
// holds) takes over, and the new FATs and boot sector follow. Each switch is
// one boot-sector write after a write barrier. Where the bridge does not fit
// with a new cluster size, the growth keeps the source's.
//
// A move over itself to a later place (a shrink that moves the start, as the
// donor's) writes nothing the old volume uses, when there is room for that
// (see PlanSpare): the new boot area and FATs must lie on sectors the old
// volume leaves free, every unit that moves (every directory among them) goes
// to a destination cluster over the old volume's free space, and units already
// on the new grid stay. Until the partition table names the new place, a cut
// leaves the old volume as it was, and the new one is whole once the resize is
// done. Where that does not fit with a new cluster size, the move keeps the
// source's, so that the units on the grid stay.
#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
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
// The fewest clusters a bridge layout counts: fewer would make it FAT16 by
// its cluster count.
constexpr std::uint32_t kMinBridgeClusters = 0x10000;
// The source's FAT copies are compared in pieces of this size.
constexpr std::uint64_t kComparePieceBytes = 0x40000;
}  // namespace

class FATResizePlan {
 public:
  FATResizePlan(FATProcessor& d, FATProcessor& s) : d_(d), s_(s) {}
  // Places the units for a switch through a bridge; false (nothing written)
  // when there is none.
  bool PlanThroughBridge();
  // Whether the resize is a FAT32 growth where the volume lies (with
  // `partition`, into a partition at least as large as the source, whatever
  // the destination's geometry gives).
  bool GrowsInPlace(bool partition = false) const;
  // Whether the destination overlaps the source on one disk at a later place.
  bool MovesOverItself() const;
  // Places what the bridge did not, copies the data and writes the metadata.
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

  // The layout between the source and the destination of a growth in place:
  // the destination's data area and cluster size with a single FAT at the
  // start of one of the destination's FAT copies (so that the destination's
  // FAT there begins with the same bytes), counting only the clusters below
  // what the room there holds.
  struct Bridge {
    std::uint64_t keptStart = 0;    // the source's FAT copy that stays in use alone
    std::uint64_t fatStart = 0;     // the bridge's FAT
    std::uint32_t maxClusters = 0;  // clusters the room at fatStart can count
    std::uint32_t clusters = 0;     // clusters the bridge counts
    std::uint32_t sourceBackup = 0; // the source's backup boot sector (0: none)
  };

  void MakeUnits();
  void MarkBadDestinationClusters();
  void KeepExactUnits();
  // Places every unit for a switch through a bridge; false (nothing changed)
  // when this resize is no growth in place or there is no room for one.
  bool PlanBridge();
  // Places every unit for a move over itself that writes only where the
  // source has free space; false (nothing changed) when there is no room.
  bool PlanSpare();
  // Whether the sectors [first, first + count) of the destination hold
  // nothing the source uses (its fixed area, used, bad or broken clusters).
  bool FreeUnderSourceAtDestination(std::uint64_t first, std::uint64_t count) const;
  // Gives the units that move, in their listing order, the clusters of
  // `open` one after the other.
  void AssignInOrder(const std::vector<std::uint32_t>& open);
  bool SourceCopiesAgree(std::uint32_t a, std::uint32_t b);
  // Whether the sectors [first, first + count) of the volume's start hold
  // nothing the source uses: with `oneFat`, once it uses only its FAT copy
  // at keptStart.
  bool FreeUnderSource(std::uint64_t first, std::uint64_t count, bool oneFat) const;
  // How many sectors from `first` (up to `end`) are free under the source
  // with one FAT.
  std::uint64_t FreeRun(std::uint64_t first, std::uint64_t end) const;
  // The extra sectors the switch writes.
  std::uint64_t BridgeSectors() const;
  void WriteThroughBridge();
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
  std::optional<Bridge> bridge_;
  bool spare_ = false;           // placed by PlanSpare
  std::uint64_t keptStart_ = 0;  // the source's FAT copy kept by a switch through a bridge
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

// ---- the switch through a bridge ----

bool FATResizePlan::SourceCopiesAgree(std::uint32_t a, std::uint32_t b) {
  if (a == b) return true;
  const std::uint64_t sectors = s_.FatSectorsNeeded();
  const std::uint64_t piece = std::max<std::uint64_t>(1, kComparePieceBytes / ss_);
  AlignedBuffer one(piece * ss_, ss_), other(piece * ss_, ss_);
  for (std::uint64_t done = 0; done < sectors; done += piece) {
    const std::uint64_t n = std::min(piece, sectors - done);
    s_.Read(s_.reservedSectors_ + std::uint64_t{a} * s_.fatSectors_ + done, n, one.Span());
    s_.Read(s_.reservedSectors_ + std::uint64_t{b} * s_.fatSectors_ + done, n, other.Span());
    if (std::memcmp(one.Data(), other.Data(), n * ss_) != 0) return false;
  }
  return true;
}

bool FATResizePlan::FreeUnderSource(std::uint64_t first, std::uint64_t count, bool oneFat) const {
  const std::uint64_t end = first + count;
  const std::uint64_t data = s_.FirstDataSector();
  if (first < data) {
    // In front of the data area: the boot area and the FAT copy kept.
    if (!oneFat || first < FATProcessor::kFat32BootArea) return false;
    const std::uint64_t keptEnd = keptStart_ + s_.FatSectorsNeeded();
    if (first < keptEnd && std::min(end, data) > keptStart_) return false;
  }
  if (end > data) {
    const std::uint64_t from = (std::max(first, data) - data) / sourceSpc_;
    const std::uint64_t to = std::min<std::uint64_t>((end - 1 - data) / sourceSpc_ + 1, s_.blockCount_);
    // Bad, broken and lost clusters count as used as well.
    for (std::uint64_t c = from; c < to; ++c)
      if (s_.link_[c] != FATProcessor::kLinkFree) return false;
  }
  return true;
}

std::uint64_t FATResizePlan::FreeRun(std::uint64_t first, std::uint64_t end) const {
  const std::uint64_t data = s_.FirstDataSector();
  const std::uint64_t keptEnd = keptStart_ + s_.FatSectorsNeeded();
  std::uint64_t at = first;
  while (at < end) {
    if (at < data) {
      if (at < FATProcessor::kFat32BootArea || (at >= keptStart_ && at < keptEnd)) break;
      at = at < keptStart_ ? keptStart_ : data;
      continue;
    }
    const std::uint64_t c = (at - data) / sourceSpc_;
    if (c >= s_.blockCount_) return end - first;  // past the source's clusters
    if (s_.link_[c] != FATProcessor::kLinkFree) break;
    at = data + (c + 1) * sourceSpc_;
  }
  return std::min(at, end) - first;
}

bool FATResizePlan::MovesOverItself() const { return sameDisk_ && s_.DeviceByteOffset() < d_.DeviceByteOffset(); }

bool FATResizePlan::FreeUnderSourceAtDestination(std::uint64_t first, std::uint64_t count) const {
  // Destination sector x is the source's sector x + shift; in front of the
  // source nothing of it lies.
  const std::int64_t shift = destBase_ - static_cast<std::int64_t>(d_.FirstDataSector()) - sourceBase_ +
                             static_cast<std::int64_t>(s_.FirstDataSector());
  std::int64_t from = static_cast<std::int64_t>(first) + shift;
  const std::int64_t end = from + static_cast<std::int64_t>(count);
  if (end <= 0) return true;
  from = std::max<std::int64_t>(from, 0);
  return FreeUnderSource(static_cast<std::uint64_t>(from), static_cast<std::uint64_t>(end - from), false);
}

bool FATResizePlan::PlanSpare() {
  if (!MovesOverItself() || GrowsInPlace()) return false;
  // The boot area, the FATs and a FAT12/16 root go where the source keeps nothing.
  if (!FreeUnderSourceAtDestination(0, d_.FirstDataSector())) return false;
  std::uint64_t need = 0;
  for (const Unit& u : units_)
    if (!u.kept && !u.intoFixedRoot) need += u.directory ? u.count : 1;
  std::vector<std::uint32_t> open;
  open.reserve(static_cast<std::size_t>(need));
  const std::uint64_t destData = d_.FirstDataSector();
  for (std::uint32_t x = 0; x < d_.blockCount_ && open.size() < need; ++x)
    if (!claimed_[x] && FreeUnderSourceAtDestination(destData + std::uint64_t{x} * destSpc_, destSpc_))
      open.push_back(x);
  if (open.size() < need) return false;
  // No destination cluster lies over source data: the batches only share
  // out the copy buffer.
  AssignInOrder(open);
  spare_ = true;
  return true;
}

void FATResizePlan::AssignInOrder(const std::vector<std::uint32_t>& open) {
  MakeBatches();
  std::size_t next = 0;
  for (const std::uint32_t i : order_) {
    Unit& u = units_[i];
    if (u.kept || u.intoFixedRoot) continue;
    const std::uint32_t n = u.directory ? u.count : 1;
    Assign(u, std::vector<std::uint32_t>(open.begin() + static_cast<std::ptrdiff_t>(next),
                                         open.begin() + static_cast<std::ptrdiff_t>(next + n)));
    next += n;
  }
}

bool FATResizePlan::GrowsInPlace(bool partition) const {
  return sameDisk_ && s_.IsFat32() && d_.IsFat32() && s_.DeviceByteOffset() == d_.DeviceByteOffset() &&
         (partition ? d_.PartitionSectors() : d_.fsSectors_) >= s_.fsSectors_;
}

bool FATResizePlan::PlanBridge() {
  if (!GrowsInPlace()) return false;
  if (d_.reservedSectors_ < FATProcessor::kFat32BootArea || d_.blockCount_ < kMinBridgeClusters) return false;
  // The source's information sector and backup boot sector must lie where
  // the destination's do: each switch rewrites them in place.
  AlignedBuffer sector(ss_, ss_);
  s_.Read(0, 1, sector.Span());
  const fat::BootSector boot = fat::DecodeBootSector(sector.Span(), fat::Layout::kFat32);
  const bool backupInPlace = boot.backupBootSector == 0 || boot.backupBootSector == FATProcessor::kBackupBootSector;
  if (boot.fsInfoSector != FATProcessor::kFsInfoSector || !backupInPlace) return false;
  // The source's last FAT copy stays in use alone; the reserved-sector count
  // that makes it the only one has 16 bits.
  const std::uint32_t kept = s_.fatCount_ - 1u;
  keptStart_ = s_.reservedSectors_ + std::uint64_t{kept} * s_.fatSectors_;
  if (keptStart_ > 0xFFFF) return false;
  Bridge b;
  b.keptStart = keptStart_;
  b.sourceBackup = boot.backupBootSector;
  // The bridge's FAT begins where one of the destination's copies does, in
  // the largest room the source with one FAT copy leaves there.
  const std::uint64_t entriesPerSector = ss_ / 4;
  for (std::uint32_t copy = 0; copy < d_.fatCount_; ++copy) {
    const std::uint64_t start = d_.reservedSectors_ + std::uint64_t{copy} * d_.fatSectors_;
    if (start > 0xFFFF) break;
    const std::uint64_t entries = FreeRun(start, start + d_.fatSectors_) * entriesPerSector;
    const auto clusters = static_cast<std::uint32_t>(std::min<std::uint64_t>(entries > 2 ? entries - 2 : 0, d_.blockCount_));
    if (clusters > b.maxClusters) {
      b.maxClusters = clusters;
      b.fatStart = start;
    }
  }
  if (b.maxClusters < kMinBridgeClusters) return false;
  if (kept != s_.activeFat_ && !SourceCopiesAgree(kept, s_.activeFat_)) return false;

  // Every unit goes to a destination cluster below the bridge's limit that
  // holds nothing the source uses; units kept where they lie past the limit
  // move as well. Nothing is changed unless all of them find one.
  const std::uint32_t limit = b.maxClusters;
  std::uint64_t need = 0;
  for (const Unit& u : units_) {
    if (!u.kept) need += u.directory ? u.count : 1;
    else if (u.dest >= limit) need += 1;
  }
  std::vector<std::uint32_t> open;
  open.reserve(static_cast<std::size_t>(need));
  const std::uint64_t destData = d_.FirstDataSector();
  for (std::uint32_t x = 0; x < limit && open.size() < need; ++x)
    if (!claimed_[x] && FreeUnderSource(destData + std::uint64_t{x} * destSpc_, destSpc_, false)) open.push_back(x);
  if (open.size() < need) return false;
  for (Unit& u : units_) {
    if (!u.kept || u.dest < limit) continue;
    claimed_[u.dest] = 0;
    u.kept = false;
    u.dest = kNone;
  }
  AssignInOrder(open);
  bridge_ = b;
  return true;
}

std::uint64_t FATResizePlan::BridgeSectors() const {
  const Bridge& b = *bridge_;
  std::uint64_t n = 0;
  if (s_.fatCount_ > 1) n += b.sourceBackup ? 2 : 1;
  n += fat::FatSectorsNeeded(b.clusters, 32, ss_) + 1;  // the bridge's FAT and the information sector
  n += 2;                                               // the bridge's boot sector and its backup
  n += d_.reservedSectors_ > FATProcessor::kBackupFsInfoSector ? 2 : 1;  // the final free count and its backup
  return n;
}

// Each step leaves a sound volume: the source, the source with one FAT copy,
// the bridge or the destination. A write barrier comes before every boot
// sector that switches, so that a power cut never finds a boot sector on the
// medium whose FAT or data are not.
void FATResizePlan::WriteThroughBridge() {
  const Bridge& b = *bridge_;
  d_.progress_.Update();
  // While it lives, the destination describes the bridge: its one FAT at
  // b.fatStart, `fatSectors` long, counting b.clusters clusters.
  struct AsBridge {
    AsBridge(FATProcessor& p, const Bridge& b, std::uint64_t fatSectors)
        : p(p), reserved(p.reservedSectors_), fatSectors(p.fatSectors_), clusters(p.blockCount_), fats(p.fatCount_),
          fsSectors(p.fsSectors_) {
      p.reservedSectors_ = static_cast<std::uint32_t>(b.fatStart);
      p.fatSectors_ = static_cast<std::uint32_t>(fatSectors);
      p.fatCount_ = 1;
      p.blockCount_ = b.clusters;
      p.fsSectors_ = p.FirstDataSector() + std::uint64_t{b.clusters} * p.sectorsPerBlock_;
    }
    ~AsBridge() {
      p.reservedSectors_ = reserved;
      p.fatSectors_ = fatSectors;
      p.blockCount_ = clusters;
      p.fatCount_ = fats;
      p.fsSectors_ = fsSectors;
    }
    AsBridge(const AsBridge&) = delete;
    AsBridge& operator=(const AsBridge&) = delete;
    FATProcessor& p;
    std::uint32_t reserved, fatSectors, clusters;
    std::uint8_t fats;
    std::uint64_t fsSectors;
  };
  AlignedBuffer sector(ss_, ss_);
  auto freeCount = [&](std::uint32_t count) {
    std::memset(sector.Data(), 0, sector.Size());
    fat::EncodeFsInfo(sector.Span(), count, fat::kFsInfoUnknown);
  };
  // The units are on the medium before any boot sector names them.
  d_.WriteBarrier();

  // The source gives up every FAT copy but its last: the reserved area grows
  // over them, and the data area stays where it is.
  if (s_.fatCount_ > 1) {
    s_.Read(0, 1, sector.Span());
    fat::BootSector boot = fat::DecodeBootSector(sector.Span(), fat::Layout::kFat32);
    boot.reservedSectors = static_cast<std::uint16_t>(b.keptStart);
    boot.fatCount = 1;
    boot.extendedFlags = 0;
    fat::EncodeBootSector(boot, sector.Span(), fat::Layout::kFat32);
    d_.WriteSectorsAndAdvance(0, 1, sector.Span());
    if (b.sourceBackup != 0) d_.WriteSectorsAndAdvance(b.sourceBackup, 1, sector.Span());
    d_.WriteBarrier();
  }

  // The bridge's FAT in the room given up, the free count unknown (true of
  // both layouts), then the bridge's boot sector.
  {
    const AsBridge bridge(d_, b, fat::FatSectorsNeeded(b.clusters, 32, ss_));
    d_.WriteFat(0);
  }
  freeCount(fat::kFsInfoUnknown);
  d_.WriteSectorsAndAdvance(FATProcessor::kFsInfoSector, 1, sector.Span());
  d_.WriteBarrier();
  std::memcpy(sector.Data(), d_.reservedArea_.data(), ss_);
  {
    const AsBridge bridge(d_, b, d_.FirstDataSector() - b.fatStart);
    d_.FillBootSector(sector.Span());
  }
  d_.WriteSectorsAndAdvance(0, 1, sector.Span());
  // Where the source had no backup boot sector, sector 6 may still belong to
  // its FAT (one copy behind fewer than 7 reserved sectors): it is written
  // once the bridge's boot sector is on the medium.
  if (b.sourceBackup == 0 && b.keptStart <= FATProcessor::kBackupBootSector) d_.WriteBarrier();
  d_.WriteSectorsAndAdvance(FATProcessor::kBackupBootSector, 1, sector.Span());
  d_.WriteBarrier();

  // The destination's FATs (over the bridge's they begin with the same
  // entries) and its reserved area behind the boot sector, then its boot
  // sector, then its free count.
  for (std::uint32_t copy = 0; copy < d_.fatCount_; ++copy) d_.WriteFat(copy);
  {
    const AlignedBuffer area = d_.FillReservedArea(fat::kFsInfoUnknown);
    d_.WriteSectorsAndAdvance(1, d_.reservedSectors_ - 1, area.Span().subspan(ss_));
    d_.WriteBarrier();
    d_.WriteSectorsAndAdvance(0, 1, area.Span().first(ss_));
    d_.WriteBarrier();
  }
  freeCount(d_.freeBlocks_);
  d_.WriteSectorsAndAdvance(FATProcessor::kFsInfoSector, 1, sector.Span());
  if (d_.reservedSectors_ > FATProcessor::kBackupFsInfoSector) d_.WriteSectorsAndAdvance(FATProcessor::kBackupFsInfoSector, 1, sector.Span());
  d_.progress_.Update();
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

bool FATResizePlan::PlanThroughBridge() {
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
  return PlanBridge() || PlanSpare();
}

void FATResizePlan::Run() {
  if (!bridge_ && !spare_) {
    MakeBatches();
    Place();
  }
  LinkDestination();
  if (bridge_) {
    // The bridge counts every cluster in use, and never fewer than a FAT32
    // volume has.
    std::uint32_t highest = 0;
    for (std::uint32_t x = 0; x < d_.blockCount_; ++x)
      if (d_.link_[x] != FATProcessor::kLinkFree && d_.link_[x] != FATProcessor::kLinkBad) highest = x + 1;
    bridge_->clusters = std::max(highest, kMinBridgeClusters);
  }

  std::uint64_t used = 0;
  for (std::uint32_t x = 0; x < d_.blockCount_; ++x)
    if (claimed_[x] && d_.link_[x] != FATProcessor::kLinkBad) ++used;
  if (used + d_.badBlocks_ > d_.blockCount_) ThrowInternalError(CORVANE_HERE, Msg::FatIntUsedCount);
  d_.freeBlocks_ = static_cast<std::uint32_t>(d_.blockCount_ - used - d_.badBlocks_);
  d_.usedCount_ = static_cast<std::uint32_t>(used);
  d_.expectedSectors_ = placedClusters_ * destSpc_ + d_.FirstDataSector() + (bridge_ ? BridgeSectors() : 0);
  d_.progress_.Start(d_.expectedSectors_, ss_);
  Copy();
  if (bridge_)
    WriteThroughBridge();
  else
    d_.WriteMetadata();
  d_.CheckSectorsCopied();
}

void FATProcessor::Resize(FSProcessor& sourceBase) {
  auto* source = dynamic_cast<FATProcessor*>(&sourceBase);
  if (!source || source->link_.empty()) ThrowInternalError(CORVANE_HERE, Msg::FatIntNoSource);
  {
    FATResizePlan plan(*this, *source);
    if (plan.PlanThroughBridge() || !(plan.GrowsInPlace(true) || plan.MovesOverItself()) || !KeepClusterSize(*source))
      return plan.Run();
  }
  // A growth in place whose bridge does not fit with a new cluster size (a
  // nearly full volume has no room for copies of all its data), or a move
  // over itself whose units find no room over the source's free space with
  // it, tries the source's: the units that lie on the new grid stay, and
  // only those under the new FATs (or off the new extent) move.
  {
    FATResizePlan plan(*this, *source);
    if (plan.PlanThroughBridge()) return plan.Run();
  }
  fsSectors_ = partitionSectors_;
  CalculateParameters(target_, source);
  FATResizePlan plan(*this, *source);
  (void)plan.PlanThroughBridge();
  plan.Run();
}

bool FATProcessor::KeepClusterSize(const FATProcessor& source) {
  if (target_.wantedClusterSectors != 0 || sectorsPerBlock_ == source.sectorsPerBlock_) return false;
  const TargetParameters asked = target_;
  TargetParameters keep = asked;
  keep.wantedClusterSectors = source.sectorsPerBlock_;
  keep.allowLargeClusters = 1;  // the source's size was valid for it
  fsSectors_ = partitionSectors_;
  bool fits = true;
  try {
    CalculateParameters(keep, const_cast<FATProcessor*>(&source));
  } catch (const ResizerError&) {
    fits = false;  // no valid geometry with that cluster size
  }
  target_ = asked;
  // The volume must reach over the partition within the kind's cluster count.
  if (fits && blockCount_ < kMaxWrittenFat32Clusters) return true;
  fsSectors_ = partitionSectors_;
  CalculateParameters(asked, const_cast<FATProcessor*>(&source));
  return false;
}

}  // namespace resizer
