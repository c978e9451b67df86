// The FAT driver object: the boot-sector checks that accept a volume, the
// three table handlers, cluster allocation, the free-cluster count with the
// FSInfo sector, the write-back of the table to every mirrored copy, and the
// volume-level requests.
#include "core/file/filesys/fat.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <new>
#include <span>

#include "core/common/balanced_tree.h"
#include "core/common/text_convert.h"
#include "core/file/control_blocks.h"
#include "core/file/filesys/fat_internal.h"

using namespace fat_detail;
namespace FatCodec = Codec::Fat;

namespace {

constexpr std::uint32_t kWindowSectors = 8;
// Tree nodes are allocated this many at a time by Insert, so filling the set of contiguous sectors
// does not cost one allocation per sector.
constexpr std::uint32_t kNodesPerBlock = 1023;
constexpr std::uint8_t kJumpShort = 0xEB;
constexpr std::uint8_t kJumpNear = 0xE9;
constexpr std::uint32_t kMaxFat12or16Clusters = 0xFFF5;

}  // namespace

// ---------------------------------------------------------------------------
// FAT12: the whole table in one buffer

class FATDriver::FAT12Handler : public FATDriver::FATHandler {
 public:
  explicit FAT12Handler(FATDriver* driver) : driver_(driver) {}

  // Yields the chain's next stretch of consecutive clusters as the half-open range start to end
  // and leaves the link that follows it in next. With 5 linking to 6, 6 to 7 and 7 to 20, the
  // result is start 5, end 8, next 20.
  bool NextRun(ChainRun& run) override {
    const std::uint32_t cc = driver_->clusterCount;
    // The subtraction is unsigned, so 0 and 1 wrap to huge values and fail together with
    // end-of-chain marks and links past the last cluster. One comparison thus ends the walk for an
    // empty chain, a finished one and a broken link.
    if (run.next - 2 >= cc) return false;
    Load();
    run.start = run.next;
    run.end = run.start + 1;
    while (run.end - 1 < cc + 1 && Entry(run.end - 1) == run.end) ++run.end;
    run.next = Entry(run.end - 1);
    return true;
  }

  // Searches at most one lap of the table, starting at the hint or at cluster 2 if the hint is out
  // of range. A run stops at the end of the table rather than wrapping to cluster 2.
  bool FindFreeRun(FreeRun& run) override {
    const std::uint32_t cc = driver_->clusterCount;
    Load();
    std::uint32_t p = run.hint - 2 < cc ? run.hint : 2;
    for (std::uint32_t n = 0; n < cc; ++n, ++p) {
      if (p >= cc + 2) p = 2;
      if (Entry(p) != 0) continue;
      run.start = p;
      run.end = p + 1;
      while (run.end < cc + 2 && Entry(run.end) == 0) ++run.end;
      // The entry at end has just been seen in use, so the next search can start one past it. When
      // the run reaches the table's end, the hint is out of range and the next search restarts at
      // 2.
      run.hint = run.end < cc + 2 ? run.end + 1 : run.end;
      return true;
    }
    return false;
  }

  void SetEntry(std::uint32_t cluster, std::uint32_t value) override {
    Load();
    table_.PrepareToWrite();
    // A 12-bit entry shares one of its bytes with a neighbour, so it goes through the codec
    // instead of a plain 16-bit store. The mask cuts wider values down to the entry's width.
    FatCodec::WriteFatEntry(table_.Bytes(), 12, cluster, value & 0xFFF);
    table_.SetDirty();
  }

  std::uint32_t CountFreeClusters() override {
    Load();
    std::uint32_t free = 0;
    // Entries 0 and 1 stand for no cluster, so valid numbers run from 2 to clusterCount + 1.
    for (std::uint32_t c = 2; c < driver_->clusterCount + 2; ++c)
      if (Entry(c) == 0) ++free;
    return free;
  }

  std::uint32_t GetEntry(std::uint32_t cluster) override {
    Load();
    return Entry(cluster);
  }

 private:
  std::uint32_t Entry(std::uint32_t cluster) const { return FatCodec::ReadFatEntry(table_.Bytes(), 12, cluster); }
  // Reads the table on first use and keeps it for the handler's lifetime. Entry does not load by
  // itself, so the public methods call this first.
  void Load() {
    if (table_) return;
    // The table's bytes, never more than one copy holds: the buffer is written
    // to every mirror, and a longer one would carry stale sectors of the next
    // copy (or of the root directory) along.
    const std::uint64_t wanted = (std::uint64_t{3} * driver_->clusterCount + 5) / 2 / driver_->SectorSize() + 1;
    // The table has clusterCount + 2 entries of one and a half bytes, and the sum above finds the
    // sector of its last byte. For 2847 clusters and 512-byte sectors that byte is 4273, in sector
    // 8, so 9 sectors are wanted.
    table_ = driver_->GetBuffer(driver_->fatStart, std::min<std::uint64_t>(wanted, driver_->fatSize));
  }

  FATDriver* driver_;
  FileSystemDriver::Buffer table_;
};

// ---------------------------------------------------------------------------
// FAT16 and FAT32: the table through windows of up to 8 sectors

template <typename EntryType, std::uint32_t Max>
class FATDriver::FATXXHandler : public FATDriver::FATHandler {
 public:
  explicit FATXXHandler(FATDriver* driver)
      : driver_(driver), perSector_(driver->SectorSize() / sizeof(EntryType)) {}
  ~FATXXHandler() override { contiguous_.Clear(); }

  // Works like the FAT12 walk, except that a run never crosses a table sector. A longer stretch
  // comes back as several runs, with next equal to end between them, so callers must not take a
  // new run for a gap on the disk.
  bool NextRun(ChainRun& run) override {
    const std::uint32_t cc = driver_->clusterCount;
    if (run.next - 2 >= cc) return false;
    run.start = run.next;
    run.end = run.start + 1;
    const std::uint32_t k = run.start / perSector_;
    const std::uint32_t i = run.start % perSector_;
    // Entries in a sector of this set all link to the following cluster, so the rest of the sector
    // is one run and the table need not be read.
    if (contiguous_.Find(k)) {
      run.end = run.next = run.start + (perSector_ - i);
      return true;
    }
    const std::uint8_t* sector = MapFatSector(k);
    std::uint32_t v = 0;
    for (;;) {
      v = Value(sector, (run.end - 1) % perSector_);
      run.next = v;
      if (v != run.end || v - 2 >= cc) break;
      if (run.end % perSector_ == 0) break;  // the next entry lies in the following sector
      ++run.end;
    }
    // A full-length run can only start at the sector's first entry, and v must also lead on into
    // the next sector. With 256 entries per sector, clusters 256 to 511 leading to 512 put sector
    // 1 in the set. Sector 0 never qualifies, because chains start at cluster 2 or later.
    if (run.end - run.start == perSector_ && v == run.end) Insert(k);
    return true;
  }

  // Goes through the table one sector at a time from the hint, wrapping once, until clusterCount
  // entries have been looked at. The run found ends at the sector boundary at the latest.
  bool FindFreeRun(FreeRun& run) override {
    const std::uint32_t cc = driver_->clusterCount;
    std::uint32_t remaining = cc;
    std::uint32_t p = run.hint;
    for (;;) {
      if (p >= cc + 2 || p < 2) p = 2;
      const std::uint32_t window = std::min(cc + 2 - p, perSector_ - p % perSector_);
      // The last step of a lap may cover just part of a sector, so the search for a first free
      // entry is limited by what remains. Extending a run already found may still use the whole
      // window.
      const std::uint32_t scan = std::min(window, remaining);
      const std::uint32_t k = p / perSector_;
      // A sector in the set holds nothing but links, so it has no free entry and is passed over
      // without being read.
      if (!contiguous_.Find(k)) {
        const std::uint8_t* sector = MapFatSector(k);
        const std::uint32_t base = p - p % perSector_;
        for (std::uint32_t q = p; q < p + scan; ++q) {
          if (Value(sector, q - base) != 0) continue;
          run.start = q;
          std::uint32_t e = q + 1;
          while (e < p + window && Value(sector, e - base) == 0) ++e;
          run.end = e;
          while (e < p + window && Value(sector, e - base) != 0) ++e;
          // The hint moves past the used entries behind the run, as far as this sector goes. If 10
          // to 12 are free, 13 to 20 used and 21 free, the run is 10 to 13 and the hint 21.
          run.hint = e;
          return true;
        }
      }
      p += scan;
      if (scan == remaining) return false;
      remaining -= scan;
    }
  }

  void SetEntry(std::uint32_t cluster, std::uint32_t value) override {
    const std::uint32_t k = cluster / perSector_;
    std::uint8_t* sector = MapFatSector(k);
    // A changed entry may break the sequence, so its sector leaves the set before the write;
    // otherwise NextRun would report links that no longer exist. A later full-length run can add
    // it again, and the node is kept for reuse.
    if (Common::BalancedTree::Link link = contiguous_.Find(k)) {
      Common::TreeNode* node = *link;
      contiguous_.Erase(link);
      freeNodes_.push_back(node);
    }
    window_.PrepareToWrite();
    std::uint8_t* at = sector + (cluster % perSector_) * sizeof(EntryType);
    if constexpr (sizeof(EntryType) == 2)
      ::Codec::ViewOver<FatCodec::Fat16EntryView>(at).SetValue(static_cast<std::uint16_t>(value));
    else
      ::Codec::ViewOver<FatCodec::Fat32EntryView>(at).SetValue(value & Max);  // the top four bits are written as 0
    window_.SetDirty();
  }

  std::uint32_t CountFreeClusters() override {
    const std::uint32_t last = driver_->clusterCount + 2;
    std::uint32_t free = 0;
    for (std::uint32_t c = 2; c < last;) {
      const std::uint8_t* sector = MapFatSector(c / perSector_);
      const std::uint32_t end = std::min(last, (c / perSector_ + 1) * perSector_);
      for (; c < end; ++c)
        if (Value(sector, c % perSector_) == 0) ++free;
    }
    return free;
  }

  std::uint32_t GetEntry(std::uint32_t cluster) override {
    return Value(MapFatSector(cluster / perSector_), cluster % perSector_);
  }

  // Number of table sectors currently known to be fully sequential.
  std::size_t ContiguousSectors() const { return contiguous_.GetSize(); }

 private:
  static std::uint32_t Value(const std::uint8_t* sector, std::uint32_t i) {
    if constexpr (sizeof(EntryType) == 2)
      return ::Codec::ViewOver<FatCodec::ConstFat16EntryView>(sector + i * sizeof(EntryType)).Value();
    else
      return ::Codec::ViewOver<FatCodec::ConstFat32EntryView>(sector + i * sizeof(EntryType)).Value() & Max;
  }

  // The address of FAT sector k inside the mapped window; windows are aligned
  // to 8 sectors from the volume's start and never leave the active copy.
  std::uint8_t* MapFatSector(std::uint32_t k) {
    const std::uint64_t sector = std::uint64_t{driver_->fatStart} + k;
    const std::uint64_t fatEnd = std::uint64_t{driver_->fatStart} + driver_->fatSize;
    // Refuses an entry beyond the table before any window is touched, so a bad cluster number
    // cannot reach into the next copy or the data area.
    if (k >= driver_->fatSize) RaiseCorrupted(CORVANE_HERE);
    // The first and last windows may be shorter than 8 sectors. With fatStart 6 and fatSize 20,
    // table sector 1 is volume sector 7 in window 6 to 8, and table sector 3 is sector 9 in window
    // 8 to 16.
    const std::uint64_t start = std::max<std::uint64_t>(driver_->fatStart, sector / kWindowSectors * kWindowSectors);
    if (!window_ || windowStart_ != start) {
      const std::uint64_t end = std::min<std::uint64_t>(fatEnd, (sector / kWindowSectors + 1) * kWindowSectors);
      window_ = driver_->GetBuffer(start, end - start);
      // Set only after GetBuffer has succeeded: if it raises, the old window and its start still
      // match. Pointers returned earlier belong to the old window and must not be used after a
      // switch.
      windowStart_ = start;
    }
    return window_.Data() + (sector - start) * driver_->SectorSize();
  }

  void Insert(std::uint32_t k) {
    if (freeNodes_.empty()) {
      auto* block = static_cast<Common::TreeNode*>(contiguous_.AllocateBlock(sizeof(Common::TreeNode) * kNodesPerBlock));
      if (!block) return;  // the set is an optimisation only
      for (std::uint32_t n = 0; n < kNodesPerBlock; ++n) freeNodes_.push_back(new (block + n) Common::TreeNode());
    }
    Common::TreeNode* node = freeNodes_.back();
    // Recycled nodes still carry the links of their last place in the tree.
    node->left = node->right = nullptr;
    node->key = k;
    bool inserted = false;
    contiguous_.Insert(node, inserted);
    // A node leaves the free list only once the tree has taken it; for a key already present it
    // stays available.
    if (inserted) freeNodes_.pop_back();
  }

  FATDriver* driver_;
  std::uint32_t perSector_;
  std::uint64_t windowStart_ = 0;
  FileSystemDriver::Buffer window_;
  // Keys are table sector numbers whose entries each link to the next cluster. It must never hold
  // a sector with any other entry, since NextRun and FindFreeRun trust it without reading the
  // table.
  Common::BalancedTree contiguous_;
  // Nodes not in the tree at the moment, either fresh from a block or taken out by SetEntry.
  std::vector<Common::TreeNode*> freeNodes_;
};

// ---------------------------------------------------------------------------
// Mounting

FATDriver::FATDriver(Fdisk::SimpleDisk* device, std::uint64_t startSector, std::uint64_t sectorCount,
                     std::uint32_t cacheKey, const std::uint8_t* firstSector, const std::uint8_t* filter,
                     std::uint32_t filterBits)
    : FileSystemDriverWindows(device, startSector, sectorCount, cacheKey),
      clusterFilter(filter),
      clusterFilterBits(filter ? filterBits : 0),
      tailRandom_(static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count())) {
  // Mount reads a full boot sector from one device sector, so a smaller sector size has to be
  // refused first. A raise here or in Mount leaves the constructor, so the destructor does not run
  // and a rejected volume gets no free count written.
  if (SectorSize() < FatCodec::kBootSectorSize) RaiseCorrupted(CORVANE_HERE);
  if (firstSector) {
    Mount(firstSector);
  } else {
    Buffer boot = GetBuffer(0, 1);
    Mount(boot.Data());
  }
}

// Turns a raised Common::Error into a null result; exceptions of other types pass through to the
// caller. The extra arguments carry the cluster bitmap and its length in bits.
FileSystemDriver* FATDriver::Probe(const ProbeArguments& a) {
  try {
    return new FATDriver(a.device, a.startSector, a.sectorCount, a.cacheKey, a.firstSector,
                         reinterpret_cast<const std::uint8_t*>(a.extra1), a.extra2);
  } catch (const Common::Error&) {
    return nullptr;  // not a FAT volume this driver accepts: the chain tries the next one
  }
}

void FATDriver::Mount(const std::uint8_t* bytes) {
  const std::span<const std::uint8_t> sector(bytes, FatCodec::kBootSectorSize);
  const FatCodec::Layout layout = FatCodec::LayoutOf(sector);
  const FatCodec::BootSector boot = FatCodec::DecodeBootSector(sector, layout);
  const std::uint32_t ss = SectorSize();

  if (boot.jump[0] != kJumpNear && boot.jump[0] != kJumpShort) RaiseCorrupted(CORVANE_HERE);
  // The table and every cluster are laid out in units of the formatted sector
  // size: on a device of another sector size every offset would be wrong.
  if (boot.bytesPerSector != ss) RaiseCorrupted(CORVANE_HERE);
  const std::uint32_t spc = boot.sectorsPerCluster;
  // A power of two has a single bit set, so clearing the lowest bit must leave 0: 8 & 7 is 0,
  // while 6 & 5 is 4 and is refused.
  if (spc == 0 || spc > 128 || (spc & (spc - 1)) != 0) RaiseCorrupted(CORVANE_HERE);
  if (boot.reservedSectors == 0 || boot.fatCount == 0 || boot.fatCount > 127) RaiseCorrupted(CORVANE_HERE);
  sectorsPerCluster = spc;
  reservedSectors = boot.reservedSectors;
  fatCount = boot.fatCount;
  const std::uint64_t total = boot.totalSectors32 ? boot.totalSectors32 : boot.totalSectors16;

  // A zero 16-bit table size marks FAT32, whose size is in the 32-bit field. The sums below are
  // done in 64 bits, so large header values cannot wrap past the checks.
  if (boot.fatSectors16 == 0) {
    if (boot.version != 0) RaiseCorrupted(CORVANE_HERE);
    fatSize = boot.fatSectors32;
    const std::uint64_t dataStart = std::uint64_t{fatCount} * fatSize + reservedSectors;
    if (fatSize == 0 || dataStart > std::numeric_limits<std::uint32_t>::max() || dataStart >= total)
      RaiseCorrupted(CORVANE_HERE);
    firstDataSector = static_cast<std::uint32_t>(dataStart);
    const std::uint64_t clusters = (total - firstDataSector) / spc;
    if (clusters == 0 || clusters > FatCodec::kMaxFat32Clusters) RaiseCorrupted(CORVANE_HERE);
    clusterCount = static_cast<std::uint32_t>(clusters);
    // A table too short for every cluster limits the clusters to what it holds.
    if ((std::uint64_t{clusterCount} + 1) / (ss / 4) >= fatSize)
      clusterCount = static_cast<std::uint32_t>(std::uint64_t{ss / 4} * fatSize - 2);
    // Checked after the trimming above, so a volume is judged by the clusters that can really be
    // used, not by the total its header claims.
    if (std::uint64_t{clusterCount} * spc + firstDataSector > SectorCount()) RaiseCorrupted(CORVANE_HERE);
    rootCluster = boot.rootCluster;
    if (!ValidCluster(rootCluster)) RaiseCorrupted(CORVANE_HERE);
    const std::uint32_t active = boot.extendedFlags & FatCodec::kActiveFatMask;
    if (active >= fatCount) RaiseCorrupted(CORVANE_HERE);
    // Table access goes to the active copy, which need not be the first; FlushBuffers works out
    // the places of the others from here.
    fatStart = reservedSectors + fatSize * active;
    // Zero means there is no usable FSInfo sector, and the free count then comes from the table
    // alone.
    fsInfoSector = boot.fsInfoSector < reservedSectors ? boot.fsInfoSector : 0;
    mirrorFats = fatCount > 1 && (boot.extendedFlags & FatCodec::kFatNotMirrored) == 0;
    rootDirSectors = 0;
    fatBits = 32;
    handler = std::make_unique<FATXXHandler<std::uint32_t, 0x0FFFFFFF>>(this);
    std::copy_n(bytes + FatCodec::LabelOffset(FatCodec::Layout::kFat32), bootLabel_.size(), bootLabel_.begin());
  } else {
    const std::uint32_t perSector = ss / FatCodec::kDirEntrySize;
    // The root directory must fill whole sectors, or the data area would start in the middle of
    // one. With 512-byte sectors, 224 entries at 16 per sector make 14 sectors.
    if (boot.rootEntries == 0 || boot.rootEntries % perSector != 0) RaiseCorrupted(CORVANE_HERE);
    rootDirSectors = boot.rootEntries / perSector;
    fatSize = boot.fatSectors16;
    const std::uint64_t dataStart = std::uint64_t{fatCount} * fatSize + rootDirSectors + reservedSectors;
    if (dataStart >= total) RaiseCorrupted(CORVANE_HERE);
    firstDataSector = static_cast<std::uint32_t>(dataStart);
    const std::uint64_t clusters = (total - firstDataSector) / spc;
    if (clusters == 0 || clusters > kMaxFat12or16Clusters) RaiseCorrupted(CORVANE_HERE);
    clusterCount = static_cast<std::uint32_t>(clusters);
    // FAT12 only below 4085 clusters, as every other reader and checker decides.
    auto bitsFor = [](std::uint64_t n) { return n < FatCodec::kFat16MinClusters ? 12u : 16u; };
    fatBits = bitsFor(clusterCount);
    // Counting in half bytes lets one formula serve both widths, 3 per FAT12 entry and 4 per FAT16
    // entry. A FAT12 table of 9 sectors of 512 bytes holds 9216 / 3 = 3072 entries, hence at most
    // 3070 clusters.
    const std::uint32_t nibbles = fatBits / 4;
    if (((std::uint64_t{clusterCount} + 2) * nibbles - 1) / (2 * ss) >= fatSize) {
      const std::uint64_t fits = std::uint64_t{2} * ss * fatSize / nibbles;
      if (fits < 3) RaiseCorrupted(CORVANE_HERE);
      clusterCount = static_cast<std::uint32_t>(fits - 2);
      // Trimming must not change the table type, as the entries would then be read at the wrong
      // width. A FAT16 table of 15 sectors of 512 bytes leaves 3838 clusters, below 4085, and is
      // refused.
      if (bitsFor(clusterCount) != fatBits) RaiseCorrupted(CORVANE_HERE);
    }
    if (std::uint64_t{clusterCount} * spc + firstDataSector > SectorCount()) RaiseCorrupted(CORVANE_HERE);
    fatStart = reservedSectors;
    mirrorFats = fatCount > 1;
    // Zero tells that the root is a fixed area and not a cluster chain; FilteredOut also uses it
    // to tell FAT32 from the older types.
    rootCluster = 0;
    fsInfoSector = 0;
    if (fatBits == 12)
      handler = std::make_unique<FAT12Handler>(this);
    else
      handler = std::make_unique<FATXXHandler<std::uint16_t, 0xFFFF>>(this);
    std::copy_n(bytes + FatCodec::LabelOffset(FatCodec::Layout::kFat16), bootLabel_.size(), bootLabel_.begin());
  }
}

// The order matters: the free count dirties the FSInfo buffer, so it comes before the flush that
// writes it out.
FATDriver::~FATDriver() {
  WriteFreeCountAtUnmount();
  // Nothing is left to report a failed write-back to at this point; what the
  // device refused stays as it was on the volume.
  Common::Error flushed = ScopedNewHandler::Run([&] { Flush(); });
  static_cast<void>(flushed);
  // The directory objects hold buffers and point at this driver: they go
  // while it is whole.
  ClearObjectMap();
  handler.reset();
}

void FATDriver::WriteFreeCountAtUnmount() {
  // An unchanged count needs no write, so a volume on which nothing was allocated or freed on
  // balance keeps its FSInfo sector untouched.
  if (freeClusters == freeAtMount || fsInfoSector == 0) return;
  // A FSInfo sector with a bad signature is not ours to rewrite; the strict
  // count raises then, and the sector stays as it was.
  Common::Error e = ScopedNewHandler::Run([&] {
    // Strict is essential here. A lenient call would answer a bad signature by setting
    // fsInfoSector to 0, and the lines below would then put the count into the boot sector.
    const std::uint32_t count = GetAvailableClusters(true);
    Buffer info = GetBuffer(fsInfoSector, 1);
    info.PrepareToWrite();
    ::Codec::ViewOver<FatCodec::FsInfoSectorView>(info.Data()).SetFreeClusters(count);
    info.SetDirty();
  });
  static_cast<void>(e);  // a count left stale is corrected by the next full count
}

// ---------------------------------------------------------------------------
// Allocation and the free count

std::uint32_t FATDriver::AllocateCluster() {
  if (freeRun.start == freeRun.end && !handler->FindFreeRun(freeRun)) RaiseDiskFull(CORVANE_HERE);
  const std::uint32_t c = freeRun.start++;
  handler->SetEntry(c, EndOfChain());
  // May wrap below zero while the stored count has not been read yet; GetAvailableClusters makes
  // up for that.
  --freeClusters;
  return c;
}

// Frees run by run. NextRun has stored the following link in run.next before the entries are
// cleared, so the walk can go on. A first cluster of 0 frees nothing.
void FATDriver::FreeClusterChain(std::uint32_t first) {
  ChainRun run;
  run.next = first;
  std::uint64_t walked = 0;
  while (handler->NextRun(run)) {
    for (std::uint32_t c = run.start; c < run.end; ++c) {
      // A cluster already free means the chain ran into released space (a
      // loop or a cross link): nothing past it belongs to this chain.
      if (handler->GetEntry(c) == 0) return;
      ReleaseCachedRange(ClusterSector(c));
      handler->SetEntry(c, 0);
      ++freeClusters;
    }
    walked += run.end - run.start;
    // A chain cannot hold more clusters than the volume has, so a longer walk means a damaged
    // table.
    if (walked > clusterCount) RaiseCorrupted(CORVANE_HERE);
  }
}

// Takes the count from FSInfo where that is plausible and otherwise counts the table once. Strict
// decides only whether a bad FSInfo signature raises or is passed over.
std::uint32_t FATDriver::GetAvailableClusters(bool strict) {
  if (fsInfoSector != 0) {
    if (!freeCountValid) {
      Buffer info = GetBuffer(fsInfoSector, 1);
      const auto fsInfo = ::Codec::ViewOver<FatCodec::ConstFsInfoSectorView>(info.Data());
      if (fsInfo.LeadSignature() == FatCodec::kFsInfoLeadSignature &&
          fsInfo.StructSignature() == FatCodec::kFsInfoStructSignature) {
        const std::uint32_t stored = fsInfo.FreeClusters();
        // Carries over changes made before the stored count was read. With freeAtMount 0, three
        // allocations leave freeClusters at minus 3 in unsigned terms; a stored 1000 then gives
        // 997.
        freeClusters += stored - freeAtMount;
        freeAtMount = stored;
        // A FAT32 root directory occupies at least one cluster, so a stored count of clusterCount
        // or more cannot be right. This also catches the all-ones value for an unknown count.
        freeCountValid = stored < clusterCount;
      } else {
        fsInfoSector = 0;
        if (strict) RaiseCorrupted(CORVANE_HERE);
      }
    }
    if (freeClusters >= clusterCount) freeCountValid = false;
  }
  if (!freeCountValid) {
    // freeAtMount keeps the stored value, so a recount that differs from it is written back at
    // unmount.
    freeClusters = handler->CountFreeClusters();
    freeCountValid = true;
  }
  return freeClusters;
}

// ---------------------------------------------------------------------------
// Writing the table to its copies

void FATDriver::FlushBuffers() {
  if (mirrorFats) {
    // The end of the last table copy, since firstDataSector also includes the fixed root
    // directory.
    const std::uint64_t tableEnd = firstDataSector - rootDirSectors;
    const auto& buffers = CachedBuffers();
    for (auto it = buffers.begin(); it != buffers.end() && it->first < tableEnd; ++it) {
      BufferHeader* header = it->second;
      if (!header->dirty) continue;
      if (header->sector < reservedSectors) {
        Common::Error e = WriteBuffer(header);
        static_cast<void>(e);  // kept by the base and reported by Flush
        continue;
      }
      // From the first changed table buffer on, every cached table buffer goes
      // to every copy, so the copies stay equal.
      bool allWritten = true;
      for (std::uint32_t copy = 0; copy < fatCount; ++copy) {
        for (auto jt = it; jt != buffers.end() && jt->first < tableEnd; ++jt) {
          // Shifts the buffer from the active copy to the one being written. With 32 reserved
          // sectors, fatSize 1000 and fatStart 1032, sector 1040 goes to 40 for copy 0 and stays
          // 1040 for copy 1.
          const std::uint64_t target = jt->first + reservedSectors + std::uint64_t{copy} * fatSize - fatStart;
          if (WriteBufferAt(jt->second, target).HasError()) allWritten = false;
        }
      }
      // The dirty marks go only when all copies were written; after a failure the buffers stay
      // dirty for the base flush below.
      if (allWritten)
        for (auto jt = it; jt != buffers.end() && jt->first < tableEnd; ++jt) jt->second->dirty = false;
      break;
    }
  }
  FileSystemDriver::FlushBuffers();
}

// ---------------------------------------------------------------------------
// Volume requests

void FATDriver::GetSizes(std::uint64_t* total, std::uint64_t* free, std::uint64_t* available) {
  const std::uint64_t ss = SectorSize();
  const std::uint64_t freeBytes = std::uint64_t{GetAvailableClusters(false)} * sectorsPerCluster * ss;
  if (total) *total = (std::uint64_t{clusterCount} * sectorsPerCluster + firstDataSector) * ss;
  if (free) *free = freeBytes;
  if (available) *available = freeBytes;
}

// Prefers the label entry in the root directory and falls back to the boot sector's text. Size
// counts characters including the terminator, and a failed conversion leaves an empty string.
void FATDriver::GetVolumeLabel(char16_t* buffer, std::uint32_t size) {
  if (!buffer || size == 0) return;
  buffer[0] = 0;
  const std::uint8_t* label = bootLabel_.data();
  // Must stay in scope until the conversion, because label may point into this directory's
  // entries.
  DirectoryHold root(GetDirectory(0));
  auto* dir = static_cast<FATDirectory*>(root.get());
  for (std::uint32_t i = 0; i < dir->entryCount; ++i) {
    const std::uint8_t* e = dir->Entry(i);
    if (e[0] == FatCodec::kEntryEnd) break;
    if (e[0] == FatCodec::kEntryDeleted) continue;
    const std::uint8_t attributes = e[FatCodec::kEntryAttributesAt];
    // Long-name entries have the volume-label bit set as well, so they must be excluded by their
    // full attribute value.
    if ((attributes & FatCodec::kAttrVolumeLabel) && attributes != FatCodec::kAttrLongName) {
      label = e;
      break;
    }
  }
  std::u16string text;
  if (!Common::OemToWide(text, reinterpret_cast<const char*>(label), FatCodec::kShortNameBytes)) return;
  std::replace(text.begin(), text.end(), u'\0', u' ');
  while (!text.empty() && text.back() == u' ') text.pop_back();
  const std::size_t n = std::min<std::size_t>(text.size(), size - 1);
  std::copy_n(text.data(), n, buffer);
  buffer[n] = 0;
}

// Orders by key bytes, with a shorter key before a longer one that begins with it. Identifiers
// that are null, of another type or without a key come first and are equal to one another.
int FATDriver::CompareNames(const file_identifier* a, const file_identifier* b) {
  const auto* x = dynamic_cast<const the_identifier*>(a);
  const auto* y = dynamic_cast<const the_identifier*>(b);
  const bool xKey = x && x->KeyLength() != 0;
  const bool yKey = y && y->KeyLength() != 0;
  if (!xKey || !yKey) return xKey == yKey ? 0 : (xKey ? 1 : -1);
  const std::size_t n = std::min(x->KeyLength(), y->KeyLength());
  const int c = std::memcmp(x->Key(), y->Key(), n);
  if (c != 0) return c < 0 ? -1 : 1;
  return x->KeyLength() == y->KeyLength() ? 0 : (x->KeyLength() < y->KeyLength() ? -1 : 1);
}

void FATDriver::UpcaseName(std::u16string& name) {
  // A failed mapping leaves the text as it was, which then compares exactly.
  static_cast<void>(Common::ToUpperW(name));
}

void FATDriver::IOCTL(ControlBlock* control) {
  // The code serves as the type tag for the cast: a block sent with it must really be a
  // MakeFilesFirstBlock.
  if (control && control->code == ControlCode::kMakeFilesFirst) {
    auto* block = static_cast<MakeFilesFirstBlock*>(control);
    MakeFilesFirst(block->first, block->second);
    return;
  }
  FileSystemDriver::IOCTL(control);
}

FileSystemDriver::DirectoryObject* FATDriver::OpenDirById(std::uint64_t id) {
  // The id is a directory's first cluster, with 0 for the root. The range test comes before the
  // narrowing, or 0x100000002 would pass as cluster 2.
  if (id != 0 && (id > std::numeric_limits<std::uint32_t>::max() || !ValidCluster(static_cast<std::uint32_t>(id))))
    filesys::Raise(CORVANE_HERE, Msg::Id::FileOpenError);
  return new FATDirectory(this, id);
}

// True when the bitmap does not mark the entry's first cluster. Without a bitmap nothing is
// filtered, and empty files pass since they own no cluster to look up.
bool FATDriver::FilteredOut(const std::uint8_t* entry) const {
  if (clusterFilterBits == 0) return false;
  const auto e = ShortEntry(entry);
  // Directories are exempt from the size test because FAT records their size as 0.
  if (!(e.Attributes() & FatCodec::kAttrDirectory) && e.Size() == 0) return false;
  const std::uint32_t c = e.FirstCluster(rootCluster != 0);
  if (c < 2) return false;
  // Bit 0 stands for cluster 2. Cluster 13 is bit 11, found in byte 1 under mask 0x08; clusters
  // beyond the bitmap count as unmarked.
  const std::uint32_t bit = c - 2;
  if (bit >= clusterFilterBits) return true;
  return (clusterFilter[bit / 8] & (1u << (bit % 8))) == 0;
}
