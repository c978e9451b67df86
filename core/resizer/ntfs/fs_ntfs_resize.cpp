// The NTFS resize: the destination geometry (cluster count, $LogFile size,
// free clusters, serial, label and hidden sectors) and every refusal before
// anything is written; the placement of every used cluster, which keeps a
// region of the old volume where it lies on disk and packs the rest around
// it; the update of the records' run lists; and the run that moves the data
// (over itself when both volumes share sectors), rewrites the records, the
// boot sectors, $MFTMirr, and writes a new $MFT:$BITMAP, $LogFile and $Bitmap.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <iterator>

#include "core/codec/le.h"
#include "core/common/balanced_tree.h"
#include "core/resizer/ntfs/ntfs_processor.h"
#include "messages/core_resizer_ntfs.h"

namespace resizer {

namespace ntfs = Codec::Ntfs;

namespace {

constexpr std::uint32_t kMaxClusters = 0xFFFFFF00u;

}  // namespace

void NTFSProcessor::TakeSourceParameters(const TargetParameters& target, NTFSProcessor& source) {
  NTFSProcessor* s = &source;
  // A volume with pending changes is refused here, so that planning fails
  // before anything is queued.
  s->RefuseUnlessClean();
  if (s->sectorSize_ != sectorSize_) throw SectorSizeMismatch(CORVANE_HERE);
  if (s->badBlocks_ != 0 && disk_ && OverlapsWith(*s)) throw BadBlocks(CORVANE_HERE);
  fileRecordSize_ = s->fileRecordSize_;
  mftRecordCount_ = s->mftRecordCount_;
  freeMftRecordCount_ = s->freeMftRecordCount_;
  extraLinkCount_ = s->extraLinkCount_;
  fileCount_ = s->fileCount_;
  directoryCount_ = s->directoryCount_;
  fileBytes_ = s->fileBytes_;
  objIdRecord_ = s->objIdRecord_;
  reparseRecord_ = s->reparseRecord_;
  flags_ = s->flags_ & kFlagUnsupportedCompression;

  std::uint32_t spc = s->sectorsPerBlock_;
  if (target.wantedClusterSectors != 0) {
    if (!ntfs::IsValidClusterFactor(target.wantedClusterSectors, sectorSize_)) throw ResizeImpossible(CORVANE_HERE);
    spc = target.wantedClusterSectors;
  }
  // Larger clusters regroup every file's data; compressed units are
  // carried over or decompressed, which needs LZNT1 units of 8 to 64 KiB.
  if (spc > s->sectorsPerBlock_ && (s->flags_ & kFlagUnsupportedCompression)) {
    throw ResizeImpossible(CORVANE_HERE);
  }
  // A cluster larger than four records is mirrored whole by $MFTMirr, and
  // readers then expect $MFT to hold at least a cluster of records: the
  // records are not added, so such clusters are not made.
  const std::uint64_t newClusterBytes = std::uint64_t{spc} * sectorSize_;
  if (spc > s->sectorsPerBlock_ && newClusterBytes > 4ull * s->fileRecordSize_ &&
      newClusterBytes / s->fileRecordSize_ > s->mftRecordCount_) {
    throw ResizeImpossible(CORVANE_HERE);
  }
  sectorsPerBlock_ = spc;
  // Entry k counts the clusters 2^k times larger that the data touches.
  if (spc < s->sectorsPerBlock_) {
    // Every source cluster becomes 2^k clusters; the counts of clusters
    // smaller than the source's follow from entry 0.
    const auto k = static_cast<std::uint32_t>(std::countr_zero(s->sectorsPerBlock_ / spc));
    if (s->reqBlocks_[0] > (kMaxClusters >> k)) throw ResizeImpossible(CORVANE_HERE);
    for (std::uint32_t i = 0; i < kReqBlockLevels; ++i) {
      reqBlocks_[i] = i < k ? s->reqBlocks_[0] << (k - i) : s->reqBlocks_[i - k];
    }
  } else {
    const auto k = static_cast<std::uint32_t>(std::countr_zero(spc / s->sectorsPerBlock_));
    for (std::uint32_t i = 0; i < kReqBlockLevels; ++i) {
      reqBlocks_[i] = i + k < kReqBlockLevels ? s->reqBlocks_[i + k] : 0;
    }
  }
  bootFileClusters_ = static_cast<std::uint32_t>(
      (std::uint64_t{s->bootFileClusters_} * s->sectorsPerBlock_ + spc - 1) / spc);
  std::copy(std::begin(s->smallStructureSectors_), std::end(s->smallStructureSectors_),
            std::begin(smallStructureSectors_));
  std::memcpy(label_, s->label_, sizeof label_);
  fixedStart_ = target.strictGeometry || startSector_ == 0 ? 1 : 0;
  if (!target.newSerial) std::memcpy(volumeId_, s->volumeId_, 8);
}

void NTFSProcessor::CalculateParameters(const TargetParameters& target, FSProcessor* source) {
  const bool resize = source != nullptr;
  if (resize) {
    auto* s = dynamic_cast<NTFSProcessor*>(source);
    if (!s || s->GetType() != kFSNTFS) throw ResizeImpossible(CORVANE_HERE);
    TakeSourceParameters(target, *s);
  } else {
    CalculateFormatParameters(target);
  }

  const std::uint32_t spc = sectorsPerBlock_;
  const std::uint32_t cluster = ClusterBytes();
  if (fsSectors_ <= spc) throw FormatImpossible(CORVANE_HERE);
  const std::uint32_t logMin = (2 * 1024 * 1024 - 1) / cluster + 1;
  logFileClusters_ = logMin;

  // The last sector is left for the backup boot sector.
  std::uint64_t clusters = (fsSectors_ - 1) / spc;
  if (clusters > kMaxClusters) {
    clusters = kMaxClusters;
    if (!disk_) fsSectors_ = std::uint64_t{kMaxClusters} * spc + 1;
  }
  blockCount_ = static_cast<std::uint32_t>(clusters);
  const std::uint64_t mftBitmap = BitmapClusters(mftRecordCount_);
  const std::uint64_t base = std::uint64_t{logMin} + mftBitmap + reqBlocks_[0];
  if (base > 0xFFFFFFFFu) throw ResizeImpossible(CORVANE_HERE);
  const std::uint64_t volumeBitmap = BitmapClusters(clusters);
  if (base + volumeBitmap > clusters) {
    if (resize) throw ResizeImpossible(CORVANE_HERE);
    throw FormatImpossible(CORVANE_HERE);
  }

  if (!target.minimalSize) {
    // $LogFile: 2 MiB plus the part of min(1 % of the volume, 64 MiB) above
    // 2 MiB, that part at most 0.5 % of the volume and whole 16 KiB, never
    // beyond the free space.
    const std::uint64_t free = clusters - base - volumeBitmap;
    std::uint64_t m = std::min<std::uint64_t>(64 * 1024 * 1024 / cluster, (clusters - 1) / 100 + 1);
    m = std::max<std::uint64_t>(m, logMin);
    const std::uint64_t extra = std::min<std::uint64_t>(m - logMin, (clusters - 1) / 200 + 1);
    const std::uint64_t g = (16 * 1024 - 1) / cluster + 1;
    const std::uint64_t w = std::min(free, extra + g - 1) / g * g;
    logFileClusters_ = static_cast<std::uint32_t>(logMin + w);
    freeBlocks_ = static_cast<std::uint32_t>(free - w);
  } else {
    // Just the data, the minimum $LogFile, the MFT bitmap and a $Bitmap that
    // covers exactly that.
    std::uint64_t b = 1;
    while (true) {
      const std::uint64_t next = BitmapClusters(base + b);
      if (next == b) break;
      b = next;
    }
    clusters = base + b;
    blockCount_ = static_cast<std::uint32_t>(clusters);
    fsSectors_ = clusters * spc + 1;
    freeBlocks_ = 0;
  }
  hiddenSectors_ = static_cast<std::uint32_t>(startSector_) - target.hiddenSectorsBase;
  if (target.setLabel) std::copy(std::begin(target.label), std::end(target.label), std::begin(label_));
  forceCheck_ = target.forceCheck;
}

// ---------------------------------------------------------------------------
// Sizes

std::uint32_t NTFSProcessor::BitmapClusters(std::uint64_t bits) const {
  if (bits == 0) return 0;
  return static_cast<std::uint32_t>(((bits - 1) / sectorsPerBlock_ / sectorSize_) / 8 + 1);
}

std::uint64_t NTFSProcessor::NeededClusters() const {
  return std::uint64_t{reqBlocks_[0]} + logFileClusters_ + VolumeBitmapClusters() + MftBitmapClusters();
}

// ---------------------------------------------------------------------------
// Placement. Ranks count the used clusters outside the kept region in
// cluster order, then the blocks of the new metadata. Ranks below the
// destination's keepFirst_ are packed from cluster 0; the next holesToFill_
// ranks fill the free clusters of the kept region in ascending order; the
// rest follow the kept region. The order of clusters is therefore kept, which
// the overlapping copy relies on.

std::uint32_t NTFSProcessor::BlockPlacement(std::uint32_t rank) const {
  const NTFSProcessor& d = *resizeDestination_;
  std::uint64_t result;
  if (exactIndex_) {
    // Larger clusters with rows left in place: the new metadata fills the
    // clusters between them after the rows that move.
    result = CompactCluster(rank >= exactRowCount_ ? rank - exactRowCount_ : rank);
  } else if (spareOld_) {
    // The free stretches of the front, the holes the old volume leaves
    // free, then the stretches after the kept region (PlanSpareOld). The
    // moved units take the first stretches after the region instead when
    // the other ranks fill the front anyway.
    const std::uint32_t moved = usedOutsideKeep_ - relocatedBase_;
    // The rank among the others, and the stretches after the region the
    // moved units take before them.
    const std::uint32_t q = movedFirstAfter_ && rank >= relocatedBase_ ? rank - moved : rank;
    const std::uint32_t afterSkip = movedFirstAfter_ ? moved : 0;
    if (movedFirstAfter_ && rank >= relocatedBase_ && rank - relocatedBase_ < moved) {
      result = RunCluster(afterStretches_, rank - relocatedBase_);
    } else if (q < frontRanks_) {
      result = RunCluster(frontStretches_, q);
    } else if (q - frontRanks_ < holesToFill_) {
      const std::uint32_t hole = SpareHole(keepFirst_, q - frontRanks_);
      result = hole == kNone32 ? kNone32 : std::uint64_t{hole} + d.keepFirst_ - keepFirst_;
    } else {
      result = RunCluster(afterStretches_, q - frontRanks_ - holesToFill_ + afterSkip);
    }
  } else if (rank < d.keepFirst_) {
    result = rank;
  } else if (rank - d.keepFirst_ < holesToFill_) {
    const std::uint32_t hole = placementIndex_->FindNthFree(keepFirst_, rank - d.keepFirst_);
    result = std::uint64_t{hole} + d.keepFirst_ - keepFirst_;
  } else {
    result = std::uint64_t{rank} + d.keepEnd_ - d.keepFirst_ - holesToFill_;
  }
  if (result >= d.blockCount_) ThrowInternalError(CORVANE_HERE, Msg::NtfsIntPlacementOutside);
  return static_cast<std::uint32_t>(result);
}

std::uint32_t NTFSProcessor::RemapBlock(std::uint32_t unit) const {
  const NTFSProcessor& d = *resizeDestination_;
  const std::uint32_t cluster = unit / unitsPerCluster_;
  if (cluster >= blockCount_ || !volumeBitmap_.IsSet(cluster)) ThrowInternalError(CORVANE_HERE, Msg::NtfsIntRemapFreeCluster);
  if (clustersPerUnit_ > 1) return EnlargedDest(destOfUsed_[usedClusterIndex_->CountUsed(0, cluster)]);
  std::int64_t result;
  std::uint32_t moved = 0;
  if (spareOld_ && Relocated(unit, moved)) {
    // A cluster of $MFT or $MFTMirr whose new contents may not go over the
    // old volume's: after the packed ones, which do not count it.
    result = BlockPlacement(relocatedBase_ + moved);
  } else if (unit < keepFirst_) {
    result = BlockPlacement(placementIndex_->CountUsed(0, unit) - RelocatedBelow(unit));
  } else if (unit < keepEnd_) {
    // The same disk sectors, counted from the destination's start.
    result = (std::int64_t{unit} * d.sectorsPerBlock_ + keepDelta_) / d.sectorsPerBlock_;
  } else {
    result = BlockPlacement(placementIndex_->CountUsed(keepEnd_, unit) + usedBeforeKeep_ - RelocatedBelow(keepFirst_) -
                            (RelocatedBelow(unit) - RelocatedBelow(keepEnd_)));
  }
  if (result < 0 || result >= d.blockCount_) ThrowInternalError(CORVANE_HERE, Msg::NtfsIntPlacementOutside);
  return static_cast<std::uint32_t>(result);
}

std::uint32_t NTFSProcessor::KeptStretch(std::uint32_t unit, std::uint32_t n) const {
  const NTFSProcessor& d = *resizeDestination_;
  if (clustersPerUnit_ > 1 || unit < keepFirst_ || unit >= keepEnd_) return 0;
  std::uint32_t k = std::min(n, keepEnd_ - unit);
  if (spareOld_) {
    // Up to the next unit of $MFT or $MFTMirr that moves.
    auto it = std::upper_bound(relocated_.begin(), relocated_.end(), unit,
                               [](std::uint32_t v, const UnitRun& r) { return v < r.first; });
    if (it != relocated_.begin() && std::prev(it)->end > unit) return 0;
    if (it != relocated_.end()) k = std::min(k, it->first - unit);
  }
  // Up to the next free unit (RemapBlock refuses it).
  const std::uint32_t free = placementIndex_->FindNthFree(unit, 0);
  if (free != kNone32) k = std::min(k, free > unit ? free - unit : 0);
  if (k == 0) return 0;
  const std::int64_t spb = d.sectorsPerBlock_;
  const std::int64_t first = (std::int64_t{unit} * spb + keepDelta_) / spb;
  const std::int64_t last = (std::int64_t{unit + k - 1} * spb + keepDelta_) / spb;
  if (first < 0 || last >= d.blockCount_) return 0;
  return k;
}

std::uint32_t NTFSProcessor::RemapMFT(std::uint32_t lcn, std::uint32_t records) const {
  const NTFSProcessor& d = *resizeDestination_;
  const std::uint64_t unit = std::uint64_t{lcn} * unitsPerCluster_;
  if (unit > 0xFFFFFFFFu) throw FullCopyingRequired(CORVANE_HERE);
  const std::uint32_t first = RemapBlock(static_cast<std::uint32_t>(unit));
  const std::uint64_t last = (std::uint64_t{fileRecordSize_} * records - 1) / d.ClusterBytes();
  for (std::uint64_t i = 1; i <= last; ++i) {
    // The head of $MFT and $MFTMirr are found through one cluster number and
    // must stay contiguous (each destination cluster holds clustersPerUnit_
    // source clusters, or is one of unitsPerCluster_ units of one).
    const std::uint64_t next = unit + i * clustersPerUnit_;
    const std::uint64_t cluster = next / unitsPerCluster_;
    if (cluster >= blockCount_ || !volumeBitmap_.IsSet(static_cast<std::uint32_t>(cluster)) ||
        RemapBlock(static_cast<std::uint32_t>(next)) != first + i) {
      throw FullCopyingRequired(CORVANE_HERE);
    }
  }
  return first;
}

void NTFSProcessor::RemapMFTAreas() {
  NTFSProcessor& d = *resizeDestination_;
  d.mftLcn_ = RemapMFT(mftLcn_, mftHeadRecords_);
  d.mftMirrLcn_ = RemapMFT(mftMirrLcn_, mftMirrRecordCount_);
}

void NTFSProcessor::CalculatePlacementLimits() {
  const NTFSProcessor& d = *resizeDestination_;
  if (holesToFill_ == 0) {
    fillEnd_ = d.keepFirst_;
  } else if (spareOld_) {
    const std::uint32_t hole = SpareHole(keepFirst_, holesToFill_ - 1);
    if (hole == kNone32) ThrowInternalError(CORVANE_HERE, Msg::NtfsIntPlacementOutside);
    fillEnd_ = static_cast<std::uint32_t>(std::int64_t{hole} + d.keepFirst_ - keepFirst_ + 1);
  } else {
    fillEnd_ = BlockPlacement(d.keepFirst_ + holesToFill_ - 1) + 1;
  }
  keepRegionEnd_ = d.keepEnd_;
  const std::uint64_t lastRank = std::uint64_t{usedOutsideKeep_} + d.VolumeBitmapClusters() + d.logFileClusters_ +
                                 d.MftBitmapClusters() - 1;
  if (lastRank > 0xFFFFFFFFu) throw ResizeImpossible(CORVANE_HERE);
  compactEnd_ = BlockPlacement(static_cast<std::uint32_t>(lastRank)) + 1;
  RemapMFTAreas();
}

void NTFSProcessor::MoveStartIn(std::uint64_t sectors) {
  startSector_ += sectors;
  hiddenSectors_ += static_cast<std::uint32_t>(sectors);
  partitionSectors_ -= sectors;
  fsSectors_ -= sectors;
}

void NTFSProcessor::MoveStartBack(std::uint64_t sectors) {
  startSector_ -= sectors;
  hiddenSectors_ -= static_cast<std::uint32_t>(sectors);
  partitionSectors_ += sectors;
  fsSectors_ += sectors;
}

bool NTFSProcessor::FindKeepRegion(KeepCandidate& k) {
  NTFSProcessor& d = *resizeDestination_;
  const std::uint32_t u = d.sectorsPerBlock_;
  std::uint32_t n = 0;
  bool keep = SameDisk(disk_, d.disk_);

  // Sectors the destination's clusters are moved by inside its partition so
  // that its cluster grid lies on the source's.
  std::uint64_t shift = 0;
  if (keep) {
    const std::int64_t diff = static_cast<std::int64_t>(DeviceByteOffset() / sectorSize_ % u) -
                              static_cast<std::int64_t>(d.DeviceByteOffset() / sectorSize_ % u);
    shift = static_cast<std::uint64_t>(diff < 0 ? diff + u : diff);
    if (shift != 0 && d.fixedStart_) keep = false;
  }
  // Absolute sectors on the shared disk.
  const std::uint64_t sStart = DeviceByteOffset() / sectorSize_;
  const std::uint64_t dStart = d.DeviceByteOffset() / sectorSize_;
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  if (keep) {
    d.blockCount_ = static_cast<std::uint32_t>(std::min<std::uint64_t>((d.fsSectors_ - shift - 1) / u, kMaxClusters));
    if (d.blockCount_ < d.NeededClusters()) keep = false;
  }
  if (keep) {
    const std::uint64_t a = std::max(sStart, dStart + shift) + std::uint64_t{bootFileClusters_} * sectorsPerBlock_;
    const std::uint64_t b = dStart + shift + std::uint64_t{d.blockCount_} * u;
    const std::uint64_t c = sStart + std::uint64_t{blockCount_} * sectorsPerBlock_;
    const std::uint64_t e = std::min(b, c);
    if (a >= e) {
      keep = false;
    } else {
      first = static_cast<std::uint32_t>((a - sStart) / u);
      last = static_cast<std::uint32_t>((e - sStart) / u);
      n = placementIndex_->CountUsed(first, last);
      // Nothing used inside: nothing to keep.
      if (n == 0) keep = false;
    }
  }
  if (keep) {
    // When the kept clusters would hold fewer records than the records still
    // to be rewritten, the kept region saves little: pack everything.
    const std::uint64_t r = std::uint64_t{n} * u * sectorSize_ / fileRecordSize_;
    if (r < mftRecordCount_ && recordsToRevisit_.CountUsed(0, mftRecordCount_) > r) keep = false;
  }
  k = {shift, sStart, dStart, first, n};
  return keep;
}

bool NTFSProcessor::TryPlacement(Placement plan, std::uint32_t freeBlocks, bool quick) {
  NTFSProcessor& d = *resizeDestination_;
  const bool spare = plan != Placement::kPresent;
  const std::uint32_t outside = usedOutsideKeep_;
  const std::uint32_t holes = holesToFill_;
  std::uint64_t savedSmall[kSmallStructureClasses];
  std::copy(std::begin(smallStructureSectors_), std::end(smallStructureSectors_), std::begin(savedSmall));
  const std::uint64_t savedFinalPass = finalPassSectors_;
  // Records beyond the marked ones whose clusters the plan moves.
  std::vector<std::uint32_t> extra;
  for (std::uint32_t round = 0;; ++round) {
    d.freeBlocks_ = freeBlocks;
    Bitmap savedRevisit;
    savedRevisit.Assign(recordsToRevisit_);
    Bitmap savedMftBitmap;
    savedMftBitmap.Assign(mftBitmap_);
    bool again = false;
    try {
      if (spare && !PlanSpareOld(extra, plan == Placement::kSpareOldHeadsMoved)) return false;
      CalculatePlacementLimits();
      // A plan that spares the old volume keeps packed units in order but
      // steps over the old volume's clusters, which may cut any file's runs.
      VerifyRecords(quick && !spare, &savedRevisit);
      if (!spare) return true;
      // A split rewrites records (or takes free ones) whose clusters the
      // plan leaves where they are: those clusters move too.
      const std::vector<std::uint32_t> inPlace = RecordsWrittenInPlace();
      if (inPlace.empty()) return true;
      constexpr std::uint32_t kRounds = 3;
      if (round + 1 < kRounds) {
        std::vector<std::uint32_t> both;
        std::set_union(extra.begin(), extra.end(), inPlace.begin(), inPlace.end(), std::back_inserter(both));
        extra = std::move(both);
        again = true;
      }
    } catch (const FullCopyingRequired&) {
    }
    recordsToRevisit_.Swap(savedRevisit);
    mftBitmap_.Swap(savedMftBitmap);
    ClearPatches();
    std::copy(std::begin(savedSmall), std::end(savedSmall), std::begin(smallStructureSectors_));
    std::copy(std::begin(savedSmall), std::end(savedSmall), std::begin(d.smallStructureSectors_));
    finalPassSectors_ = savedFinalPass;
    d.freeBlocks_ = freeBlocks;
    if (spare) DropSpareOld(outside, holes);
    if (!again) return false;
  }
}

bool NTFSProcessor::HoldKeepRegion(const KeepCandidate& k, bool plain) {
  NTFSProcessor& d = *resizeDestination_;
  const std::uint32_t u = d.sectorsPerBlock_;
  const auto [shift, sStart, dStart, first, n] = k;
  keepFirst_ = placementIndex_->FindNthUsed(first, 0, kNone32);
  keepEnd_ = placementIndex_->FindNthUsed(keepFirst_, n - 1, kNone32) + 1;
  usedBeforeKeep_ = placementIndex_->CountUsed(0, keepFirst_);
  usedOutsideKeep_ -= n;
  // The destination begins `shift` sectors into its partition; the caller
  // reads the new start back through GetInformation.
  d.MoveStartIn(shift);
  const std::uint32_t savedFree = d.freeBlocks_;
  const std::uint64_t dfree = d.blockCount_ - d.NeededClusters();
  keepDelta_ = static_cast<std::int64_t>(sStart) - static_cast<std::int64_t>(dStart + shift);
  d.keepFirst_ = static_cast<std::uint32_t>((std::int64_t{keepFirst_} * u + keepDelta_) / u);
  d.keepEnd_ = static_cast<std::uint32_t>((std::int64_t{keepEnd_} * u + keepDelta_) / u);
  const std::uint32_t holes = keepEnd_ - keepFirst_ - n;
  holesToFill_ = holes > dfree ? static_cast<std::uint32_t>(holes - dfree) : 0;
  const bool sameStart = dStart + shift == sStart;
  // A move forward over itself first tries the plans that write nothing the
  // old volume uses before the new boot sector (see PlanSpareOld).
  const bool spareWanted = plain && dStart + shift > sStart && OverlapsWith(d);
  try {
    while (true) {
      // Nothing after the kept region and the same start: no file data
      // moves, only the system files change.
      const bool quick = plain && sameStart && placementIndex_->FindNthUsed(keepEnd_, 0, kNone32) == kNone32;
      const auto free = static_cast<std::uint32_t>(dfree);
      if (spareWanted && (TryPlacement(Placement::kSpareOld, free, quick) ||
                          TryPlacement(Placement::kSpareOldHeadsMoved, free, quick))) {
        return true;
      }
      if (TryPlacement(Placement::kPresent, free, quick)) return true;
      if (!sameStart || holesToFill_ == 0) break;
      // Filling the kept region's holes with data from behind it did not
      // work out (a file or the head of $MFT would be cut where it cannot
      // be). Keep a shorter region instead: from $Boot's end up to where
      // the free units before it are as many as the new volume leaves
      // free, so that everything behind it packs after it in order.
      const std::uint32_t v = placementIndex_->FindNthFree(0, static_cast<std::uint32_t>(dfree));
      if (v == kNone32 || std::uint64_t{v} >= std::uint64_t{blockCount_} * unitsPerCluster_) {
        ThrowInternalError(CORVANE_HERE, Msg::NtfsIntIntersection);
      }
      const std::uint32_t b = bootFileClusters_ * unitsPerCluster_;
      const std::uint32_t m = static_cast<std::uint32_t>(v - b - dfree);
      if (m == 0) break;
      keepFirst_ = d.keepFirst_ = b;
      keepEnd_ = d.keepEnd_ = placementIndex_->FindNthUsed(b, m - 1, kNone32) + 1;
      usedBeforeKeep_ = b;
      holesToFill_ = 0;
      usedOutsideKeep_ = d.reqBlocks_[0] - m;
    }
  } catch (...) {
    d.freeBlocks_ = savedFree;
    throw;
  }
  // Give the kept region up.
  usedOutsideKeep_ = d.reqBlocks_[0];
  keepFirst_ = keepEnd_ = usedBeforeKeep_ = holesToFill_ = 0;
  d.keepFirst_ = d.keepEnd_ = 0;
  keepDelta_ = 0;
  d.MoveStartBack(shift);
  d.freeBlocks_ = savedFree;
  return false;
}

bool NTFSProcessor::StartKeepAfterHeads(KeepCandidate& k) const {
  const NTFSProcessor& d = *resizeDestination_;
  const std::uint32_t u = d.sectorsPerBlock_;
  const ScaledBitmapIndex& units = *placementIndex_;
  const std::uint32_t keepFirst = units.FindNthUsed(k.first, 0, kNone32);
  if (keepFirst == kNone32) return false;
  // The destination cluster the region's first unit keeps (see HoldKeepRegion).
  const std::int64_t delta = static_cast<std::int64_t>(k.sourceStart) - static_cast<std::int64_t>(k.destinationStart + k.shift);
  const std::int64_t front = (std::int64_t{keepFirst} * u + delta) / u;
  // Ranks below `front` are packed from cluster 0: every head before the
  // region needs its last rank below it.
  std::uint64_t room = 0;
  for (const auto& [lcn, records] : {std::pair{mftLcn_, mftHeadRecords_}, std::pair{mftMirrLcn_, mftMirrRecordCount_}}) {
    const std::uint64_t unit = std::uint64_t{lcn} * unitsPerCluster_;
    if (records == 0 || unit >= keepFirst) continue;
    const std::uint64_t clusters = (std::uint64_t{fileRecordSize_} * records - 1) / d.ClusterBytes() + 1;
    room = std::max(room, units.CountUsed(0, static_cast<std::uint32_t>(unit)) + clusters);
  }
  if (front < 0 || room <= static_cast<std::uint64_t>(front)) return false;
  const std::uint64_t first = std::uint64_t{keepFirst} + (room - static_cast<std::uint64_t>(front));
  if (first >= std::uint64_t{blockCount_} * unitsPerCluster_) return false;
  const std::uint32_t skipped = units.CountUsed(k.first, static_cast<std::uint32_t>(first));
  if (skipped >= k.used) return false;
  k.first = static_cast<std::uint32_t>(first);
  k.used -= skipped;
  return true;
}

void NTFSProcessor::CalculateIntersection() {
  NTFSProcessor& d = *resizeDestination_;
  const std::uint32_t savedBlockCount = d.blockCount_;
  // Only the system files change when the clusters keep their size and no
  // filter is in force (see VerifyRecords).
  const bool plain = fileFilterMode_ == kFilterOff && unitsPerCluster_ == 1;
  KeepCandidate candidate;
  if (FindKeepRegion(candidate)) {
    if (HoldKeepRegion(candidate, plain)) return;
    // A shorter region that leaves the heads of $MFT and $MFTMirr whole in
    // front of it, rather than packing every used cluster.
    if (StartKeepAfterHeads(candidate) && HoldKeepRegion(candidate, plain)) return;
  }
  // No kept region: every used unit is packed in order from cluster 0, so
  // consecutive units stay consecutive and no run list grows.
  d.blockCount_ = savedBlockCount;
  // A move forward over itself whose cluster grid stays on the old one packs
  // around what the old volume uses, when there is room for that.
  const std::uint64_t sStart = DeviceByteOffset() / sectorSize_;
  const std::uint64_t dStart = d.DeviceByteOffset() / sectorSize_;
  if (plain && dStart > sStart && (dStart - sStart) % d.sectorsPerBlock_ == 0 && OverlapsWith(d)) {
    keepDelta_ = static_cast<std::int64_t>(sStart) - static_cast<std::int64_t>(dStart);
    const std::uint32_t free = d.freeBlocks_;
    if (TryPlacement(Placement::kSpareOld, free, false) || TryPlacement(Placement::kSpareOldHeadsMoved, free, false)) {
      return;
    }
    keepDelta_ = 0;
  }
  CalculatePlacementLimits();
  // Packed in order, only the system files change, unless the filter frees
  // records and cleans folders or the clusters change size.
  VerifyRecords(plain, nullptr);
}

// ---------------------------------------------------------------------------
// Record update

NTFSProcessor::RebuiltSizes NTFSProcessor::RebuiltStreamSizes(std::uint32_t owner) const {
  const NTFSProcessor& d = *resizeDestination_;
  const std::uint64_t cluster = d.ClusterBytes();
  RebuiltSizes out;
  out.firstRank = usedOutsideKeep_;
  auto bitmapSizes = [&](std::uint64_t bits) {
    out.size = (bits + 63) / 64 * 8;
    out.lastVcn = (out.size - 1) / cluster;
    out.allocated = (out.lastVcn + 1) * cluster;
  };
  if (owner == ntfs::kLogFileRecord) {
    out.size = out.allocated = std::uint64_t{d.logFileClusters_} * cluster;
    out.lastVcn = d.logFileClusters_ - 1;
    out.firstRank += d.MftBitmapClusters();
  } else if (owner == ntfs::kMftRecord) {
    bitmapSizes(mftRecordCount_);
  } else if (owner == ntfs::kBitmapRecord) {
    bitmapSizes(d.blockCount_);
    out.firstRank += d.MftBitmapClusters() + d.logFileClusters_;
  }
  return out;
}

bool NTFSProcessor::UpdateResidentAttribute(FileRecord& record, std::size_t& offset, const ntfs::AttributeHeader& h,
                                            std::u16string_view name, std::uint32_t owner, bool resized,
                                            const RebuiltSizes& sizes) {
  auto data = record.Data();
  bool changed = false;
  if (resized && h.type == ntfs::kAttributeList && name.empty()) {
    // Later extents start at the VCN of the new cluster size.
    if (ConvertAttributeListValue(ntfs::ResidentValue(data.subspan(offset, h.length)))) changed = true;
  } else if (h.type == ntfs::kIndexRoot && (resized || fileFilterMode_ != kFilterOff)) {
    // Names of left-out files leave a folder's root; larger clusters
    // change the root's VCN unit.
    if (fileFilterMode_ != kFilterOff && name == u"$I30" && DeleteFilesFromIndexRoot(record, offset)) {
      changed = true;
    }
    if (resized && ConvertIndexRoot(record, offset)) changed = true;
    offset += ntfs::DecodeAttributeHeader(record.Data().subspan(offset)).length;
    return changed;
  } else if (h.type == ntfs::kFileName && name.empty() &&
             (owner == ntfs::kLogFileRecord || owner == ntfs::kBitmapRecord)) {
    auto value = ntfs::ResidentValue(data.subspan(offset, h.length));
    if (value.size() < ntfs::kFileNameValueMinimum) throw CorruptFileRecord(CORVANE_HERE);
    const auto fileName = Codec::ViewOver<ntfs::FileNameHeadView>(value.data());
    fileName.SetAllocatedSize(sizes.allocated);
    fileName.SetDataSize(sizes.size);
    changed = true;
  }
  offset += h.length;
  return changed;
}

bool NTFSProcessor::RemapUnits(FileRecord& record, std::size_t offset, ntfs::AttributeHeader& nh,
                               RunlistBuilder& builder) {
  bool changed = false;
  const std::uint32_t upc = unitsPerCluster_;
  if (upc > 1) {
    nh.startVcn *= upc;
    nh.lastVcn = (nh.lastVcn + 1) * upc - 1;  // an empty extent stays empty
    if (nh.compressionUnit != 0) {
      nh.compressionUnit = static_cast<std::uint8_t>(nh.compressionUnit + std::countr_zero(upc));
    }
    changed = true;
  }
  Runlist runs(*this, {&record, offset});
  std::uint64_t lcn;
  std::uint32_t length;
  while (runs.GetRun(lcn, length)) {
    const std::uint64_t units = std::uint64_t{length} * upc;
    if (units > kMaxClusters) throw FullCopyingRequired(CORVANE_HERE);
    if (lcn == ntfs::kSparseLcn) {
      builder.Add(kNone32, static_cast<std::uint32_t>(units));
      continue;
    }
    const std::uint64_t firstUnit = lcn * upc;
    if (firstUnit + units > 0xFFFFFFFFu) ThrowInternalError(CORVANE_HERE, Msg::NtfsIntRemapFreeCluster);
    for (std::uint32_t i = 0; i < units;) {
      const std::uint32_t from = static_cast<std::uint32_t>(firstUnit) + i;
      // A stretch that keeps its sectors goes in one step.
      const std::uint32_t step = std::max<std::uint32_t>(KeptStretch(from, static_cast<std::uint32_t>(units) - i), 1);
      const std::uint32_t to = RemapBlock(from);
      if (to != from) changed = true;
      builder.Add(to, step);
      i += step;
    }
  }
  return changed;
}

std::size_t NTFSProcessor::StoreRunlist(FileRecord& record, std::size_t offset, const ntfs::AttributeHeader& h,
                                        ntfs::AttributeHeader nh, RunlistBuilder& builder) {
  const std::uint32_t size = builder.Size();
  const std::uint32_t length = std::uint32_t{h.mappingPairsOffset} + size;
  offset = record.ResizeAttribute(offset, length, false);
  auto bytes = record.Data().subspan(offset);
  const std::uint32_t newLength = ntfs::DecodeAttributeHeader(bytes).length;
  nh.length = newLength;
  ntfs::EncodeAttributeHeader(nh, bytes);
  std::fill(bytes.begin() + h.mappingPairsOffset, bytes.begin() + newLength, 0);
  std::memcpy(bytes.data() + h.mappingPairsOffset, builder.Data(), size);
  return offset + newLength;
}

bool NTFSProcessor::UpdateFileRecord(FileRecord& record, std::uint32_t* counter) {
  const NTFSProcessor& d = *resizeDestination_;
  if (counter) *counter = 0;
  const ntfs::FileRecordHeader rh = record.Header();
  const std::uint32_t owner = rh.baseReference ? Get(rh.baseReference) : record.RecordNumber();
  const std::uint64_t cluster = d.ClusterBytes();
  if (fileFilterMode_ != kFilterOff && IsExcluded(rh.baseReference ? rh.baseReference : record.GetFileRef())) {
    MarkRecordFree(record.Data());
    return true;
  }

  // New sizes and first placement rank of the rebuilt system streams.
  const RebuiltSizes sizes = RebuiltStreamSizes(owner);

  // The cluster size changes: VCNs of attribute lists and index roots too.
  const bool resized = d.sectorsPerBlock_ != sectorsPerBlock_;
  bool changed = false;
  std::size_t offset = record.Header().firstAttributeOffset;
  while (true) {
    auto data = record.Data();
    const ntfs::AttributeHeader h = ntfs::DecodeAttributeHeader(data.subspan(offset));
    if (h.type == ntfs::kEndOfAttributes) break;
    const std::u16string name = ntfs::AttributeName(data.subspan(offset, h.length));

    if (!h.nonResident) {
      if (UpdateResidentAttribute(record, offset, h, name, owner, resized, sizes)) changed = true;
      continue;
    }

    const bool rebuilt = (owner == ntfs::kMftRecord && h.type == ntfs::kBitmap && name.empty()) ||
                         ((owner == ntfs::kLogFileRecord || owner == ntfs::kBitmapRecord) && h.type == ntfs::kData &&
                          name.empty());
    const bool badClusters = owner == ntfs::kBadClusRecord && h.type == ntfs::kData && name == u"$Bad";
    bool failed = false;
    try {
      RunlistBuilder builder(counter ? 0xFFFFFFFFu : fileRecordSize_);
      ntfs::AttributeHeader nh = h;
      if ((rebuilt || badClusters) && h.startVcn != 0) {
        // A rebuilt stream spread over several records cannot be rewritten
        // in place.
        throw FullCopyingRequired(CORVANE_HERE);
      }
      if (rebuilt) {
        nh.dataSize = nh.initializedSize = sizes.size;
        nh.allocatedSize = sizes.allocated;
        nh.lastVcn = sizes.lastVcn;
        for (std::uint64_t i = 0; i <= sizes.lastVcn; ++i) {
          builder.Add(BlockPlacement(static_cast<std::uint32_t>(sizes.firstRank + i)), 1);
        }
        changed = true;
      } else if (badClusters) {
        // One hole over the whole new volume.
        builder.Add(kNone32, d.blockCount_);
        nh.allocatedSize = nh.dataSize = std::uint64_t{d.blockCount_} * cluster;
        nh.initializedSize = 0;
        nh.lastVcn = d.blockCount_ - 1;
        changed = true;
      } else if (clustersPerUnit_ > 1) {
        // An extent that holds no destination cluster of its own would have
        // to leave the record and the attribute list.
        if (!ConvertRunlist(record, offset, nh, builder)) throw FullCopyingRequired(CORVANE_HERE);
        changed = true;
      } else {
        // Smaller clusters: each source cluster is unitsPerCluster_ units,
        // and the VCNs count units.
        if (RemapUnits(record, offset, nh, builder)) changed = true;
      }
      offset = StoreRunlist(record, offset, h, nh, builder);
    } catch (const FullCopyingRequired&) {
      if (!counter) throw;
      failed = true;
    }
    if (failed) {
      // Counting mode: the attribute is dropped; the next one moved into its
      // place.
      ++*counter;
      record.ResizeAttribute(offset, 0, false);
      changed = true;
    }
  }
  return changed;
}

// ---------------------------------------------------------------------------
// Verify pass: every record that names clusters is updated in memory before
// anything is written; a file whose records overflow is split.

void NTFSProcessor::VerifyRecords(bool quick, Bitmap* savedRevisit) {
  FileRecord record(*this, false);
  if (quick) {
    // Only the system files whose streams are rebuilt change.
    if (savedRevisit) recordsToRevisit_.SetRange(0, recordsToRevisit_.BitCount(), false);
    FileRecord base(*this, false);
    for (const std::uint32_t r : {ntfs::kMftRecord, ntfs::kLogFileRecord, ntfs::kBitmapRecord, ntfs::kBadClusRecord}) {
      base.Load(r);
      const std::uint64_t baseRef = base.GetFileRef();
      std::vector<std::uint64_t> list;
      {
        File file(base);
        list = BuildFileRecordList(file);
      }
      if (savedRevisit) {
        for (const std::uint64_t ref : list) {
          const std::uint32_t n = Get(ref);
          if (savedRevisit->IsSet(n)) recordsToRevisit_.Set(n, true);
        }
      }
      for (const std::uint64_t ref : list) {
        const std::uint32_t n = Get(ref);
        if (!recordsToRevisit_.IsSet(n)) continue;
        if (n == r) {
          base.Load(r);
          TryUpdateOrSplit(base, savedRevisit);
        } else {
          record.Load(n);
          record.CheckFileRef(ref);
          if (record.Header().baseReference != baseRef) throw InvalidFileReference(CORVANE_HERE);
          TryUpdateOrSplit(record, savedRevisit);
        }
      }
    }
    return;
  }
  // Every marked record: as the walk over $MFT kept it, else read in
  // batches of $MFT. Nothing was written since the walk.
  const std::uint32_t perBatch = RecordsPerBatch();
  AlignedBuffer batch;
  for (std::uint32_t first = 0; first < mftRecordCount_; first += perBatch) {
    const std::uint32_t count = std::min(perBatch, mftRecordCount_ - first);
    if (recordsToRevisit_.CountUsed(first, first + count) == 0) continue;
    const bool kept = RecordsKept(recordsToRevisit_, first, count);
    if (!kept) {
      if (batch.Size() == 0) batch.Allocate(std::size_t{perBatch} * fileRecordSize_ + sectorSize_, sectorSize_);
      ReadRecordBatch(batch.Span(), first, count);
    }
    for (std::uint32_t i = 0; i < count; ++i) {
      if (!recordsToRevisit_.IsSet(first + i)) continue;
      record.Load(first + i, kept ? KeptRecordImage(first + i)
                                  : batch.Span().subspan(std::size_t{i} * fileRecordSize_, fileRecordSize_));
      TryUpdateOrSplit(record, savedRevisit);
    }
  }
}

void NTFSProcessor::TryUpdateOrSplit(FileRecord& record, Bitmap* savedRevisit) {
  const std::uint64_t base = record.Header().baseReference;
  const std::uint32_t owner = base ? Get(base) : record.RecordNumber();
  const std::uint32_t n = record.RecordNumber();
  // A record of a file the filter leaves out is freed by the copy; it stays
  // marked.
  if (fileFilterMode_ != kFilterOff && IsExcluded(base ? base : record.GetFileRef())) return;
  if (!mftBitmap_.IsSet(owner)) throw InvalidFileReference(CORVANE_HERE);
  if (HasRecordPatch(owner)) throw CorruptAttributeList(CORVANE_HERE);
  if (!RecordNeedsRevisit(record)) {
    recordsToRevisit_.Set(n, false);
    if (savedRevisit) savedRevisit->Set(n, false);
    return;
  }
  const std::uint64_t fileReference = base ? base : record.GetFileRef();
  bool overflow = false;
  try {
    // The image changes in memory only; the copy updates the record again.
    if (!UpdateFileRecord(record, nullptr)) recordsToRevisit_.Set(n, false);
  } catch (const FullCopyingRequired&) {
    // Records of $MFTMirr, $LogFile and $Volume are not split; neither is
    // anything when the cluster grows: the resize stops before any write.
    if ((owner >= ntfs::kMftMirrRecord && owner <= ntfs::kVolumeRecord) || clustersPerUnit_ > 1) throw;
    overflow = true;
  }
  // The buffer holds the changed image: the next Load reads the disk again.
  record.Unload();
  if (overflow) {
    SplitFile(fileReference);
    if (recordsToRevisit_.IsSet(n)) throw CorruptAttributeList(CORVANE_HERE);
  }
}

// ---------------------------------------------------------------------------
// The run

namespace {

// A copy through the write thread (another disk) fills four regions of its
// buffer in turn; a copy on one disk reads and writes in turn, and a smaller
// batch touches fewer fresh pages.
constexpr std::uint64_t kPipelinedBatchBytes = 16 * 1024 * 1024;
constexpr std::uint64_t kBatchDataBytes = 4 * 1024 * 1024;
constexpr std::uint64_t kMetadataBatchBytes = 1024 * 1024;
constexpr std::uint32_t kMinimumCopyBatch = 64;

bool SameLabel(const char16_t* a, const char16_t* b) {
  const std::size_t units = std::char_traits<char16_t>::length(a);
  return units == std::char_traits<char16_t>::length(b) && std::equal(a, a + units, b);
}

}  // namespace

void NTFSProcessor::Resize(FSProcessor& source) {
  auto* s = dynamic_cast<NTFSProcessor*>(&source);
  if (!s) throw ResizeImpossible(CORVANE_HERE);
  // A run stopped after its last write to the volume but before the
  // partition table named the new place: the old volume has lost the
  // clusters under the new $Boot, the new one is whole. Moving the old one
  // again would copy those clusters as they now read.
  // When the new $Boot lay over clusters the old volume leaves free, the
  // old volume is whole and is moved again (with whatever changed in it).
  const std::optional<FinishedMove> finished = s->FinishedForwardMove(startSector_ + fsSectors_);
  if (finished && s->LostUnderBootAt(finished->shift)) {
    AdoptFinishedMove(*s, *finished);
    return;
  }
  // Nothing is written to a volume with pending changes: the new $LogFile
  // would drop them.
  s->RefuseUnlessClean();
  resizeSource_ = s;
  s->resizeDestination_ = this;
  s->ResizeTo();
}

bool NTFSProcessor::ReadDiskSector(std::uint64_t absolute, std::span<std::uint8_t> out) {
  if (!disk_ || out.size() < sectorSize_) return false;
  return disk_->IoOp(Fdisk::kIoRead, absolute, out.data(), 1).IsOk();
}

std::optional<NTFSProcessor::FinishedMove> NTFSProcessor::FinishedMoveFromBoot(std::uint64_t first,
                                                                               std::span<const std::uint8_t> sector) {
  // A new start inside this volume, after its own.
  if (first <= startSector_ || first >= startSector_ + fsSectors_) return std::nullopt;
  const ntfs::BootSector boot = ntfs::DecodeBootSector(sector);
  ntfs::BootGeometry g;
  if (ntfs::CheckBootSector(boot, sectorSize_, g) != ntfs::BootProblem::None) return std::nullopt;
  if (boot.serialNumber != SerialNumber()) return std::nullopt;
  // The shorter volume's clusters end at most a cluster short of its backup.
  AlignedBuffer backup(sectorSize_, sectorSize_);
  for (std::uint64_t slack = 0; slack < g.sectorsPerCluster; ++slack) {
    const std::uint64_t last = first + boot.totalSectors + slack;
    if (!ReadDiskSector(last, backup.Span())) break;
    if (std::equal(sector.begin(), sector.begin() + sectorSize_, backup.Span().begin()))
      return FinishedMove{first - startSector_, last + 1 - first};
  }
  return std::nullopt;
}

std::optional<NTFSProcessor::FinishedMove> NTFSProcessor::FinishedMoveFromBackup(std::uint64_t backup) {
  AlignedBuffer copy(sectorSize_, sectorSize_);
  if (!ReadDiskSector(backup, copy.Span())) return std::nullopt;
  const ntfs::BootSector boot = ntfs::DecodeBootSector(copy.Span());
  ntfs::BootGeometry g;
  if (ntfs::CheckBootSector(boot, sectorSize_, g) != ntfs::BootProblem::None) return std::nullopt;
  if (boot.serialNumber != SerialNumber()) return std::nullopt;
  AlignedBuffer first(sectorSize_, sectorSize_);
  for (std::uint64_t slack = 0; slack < g.sectorsPerCluster; ++slack) {
    if (boot.totalSectors + slack >= backup) break;
    const std::uint64_t at = backup - boot.totalSectors - slack;
    if (at <= startSector_) break;
    if (!ReadDiskSector(at, first.Span())) break;
    if (std::equal(first.Span().begin(), first.Span().end(), copy.Span().begin()))
      return FinishedMoveFromBoot(at, first.Span());
  }
  return std::nullopt;
}

std::optional<NTFSProcessor::FinishedMove> NTFSProcessor::FinishedMoveOverLog() {
  try {
    MinimalReadControlStructures();
    FileRecord record(*this, false);
    record.Load(ntfs::kLogFileRecord);
    File file(record);
    const Attr a = file.FindAttr(ntfs::kData, 0, u"");
    if (!a || !a.Header().nonResident) return std::nullopt;
    Runlist runs(*this, a);
    std::uint64_t lcn;
    std::uint32_t length;
    if (!runs.GetRun(lcn, length) || lcn == ntfs::kSparseLcn) return std::nullopt;
    // The sectors a $Boot of this volume's size covers when it reaches into
    // the log's head: its boot sector lies among them.
    const std::uint64_t logFirst = lcn * sectorsPerBlock_;
    const std::uint64_t bootSectors = std::max<std::uint64_t>(1, std::uint64_t{bootFileClusters_} * sectorsPerBlock_);
    const std::uint64_t headBytes =
        std::min<std::uint64_t>({ntfs::kLogHeadBytes, a.Header().dataSize, std::uint64_t{length} * ClusterBytes()});
    const std::uint64_t from = logFirst >= bootSectors ? logFirst - (bootSectors - 1) : 1;
    const std::uint64_t to = std::min(fsSectors_ - 1, logFirst + (headBytes + sectorSize_ - 1) / sectorSize_);
    if (from >= to) return std::nullopt;
    AlignedBuffer sectors(static_cast<std::size_t>((to - from) * sectorSize_), sectorSize_);
    Read(from, to - from, sectors.Span());
    for (std::uint64_t i = 0; i < to - from; ++i) {
      const std::span<const std::uint8_t> sector =
          sectors.Span().subspan(static_cast<std::size_t>(i * sectorSize_), sectorSize_);
      if (!ntfs::DecodeBootSector(sector).HasNtfsOemId()) continue;
      if (const std::optional<FinishedMove> move = FinishedMoveFromBoot(startSector_ + from + i, sector)) return move;
    }
  } catch (const Common::Error&) {
    // A log that cannot be found or read holds no boot sector either.
  }
  return std::nullopt;
}

std::optional<NTFSProcessor::FinishedMove> NTFSProcessor::FinishedForwardMove(std::optional<std::uint64_t> newEnd) {
  if (!superblockRead_ || !disk_ || fsSectors_ < 2) return std::nullopt;
  AlignedBuffer primary(sectorSize_, sectorSize_);
  AlignedBuffer backup(sectorSize_, sectorSize_);
  Read(0, 1, primary.Span());
  Read(fsSectors_ - 1, 1, backup.Span());
  // A backup that is this volume's own: no move that kept the end.
  if (!std::equal(primary.Span().begin(), primary.Span().end(), backup.Span().begin())) {
    if (const std::optional<FinishedMove> move = FinishedMoveFromBackup(startSector_ + fsSectors_ - 1)) return move;
  }
  if (newEnd && *newEnd > startSector_ + fsSectors_) {
    if (const std::optional<FinishedMove> move = FinishedMoveFromBackup(*newEnd - 1)) return move;
  }
  return FinishedMoveOverLog();
}

void NTFSProcessor::AdoptFinishedMove(NTFSProcessor& source, const FinishedMove& move) {
  const auto refuse = [](const Common::Error& cause = {}) {
    Common::Error why(CORVANE_HERE, Msg::Id::NtfsMovedBefore, Msg::NtfsMovedBefore);
    if (cause.HasError()) why.AddError(cause);
    throw ResizeImpossible(CORVANE_HERE, why);
  };
  // The earlier run may have started the volume up to a cluster later than
  // asked, onto the old volume's cluster grid (as this one would); it ended
  // where this run ends it.
  const std::uint64_t at = source.startSector_ + move.shift;
  const std::uint64_t end = at + move.sectors;
  const std::uint64_t later = fixedStart_ ? 1 : sectorsPerBlock_;
  if (disk_ != source.disk_ || at < startSector_ || at >= startSector_ + later || startSector_ + fsSectors_ != end) {
    refuse();
  }
  auto volume = std::make_unique<NTFSProcessor>();
  volume->SetPlacement(disk_, sectorSize_, at, end - at, nullptr, 0);
  volume->SetWriteBarrier(writeBarrier_);
  // The new volume must read whole, and be taken only as the move left it:
  // a file of the old volume changed since (its table still named it) would
  // be lost, and may have gone over the new volume's clusters.
  bool same = false;
  try {
    volume->ReadSuperblock();
    volume->ReadControlStructures(0, nullptr);
    volume->RefuseUnlessClean();
    same = volume->sectorsPerBlock_ == sectorsPerBlock_ && volume->blockCount_ <= blockCount_ &&
           source.FilesUnchangedIn(*volume);
  } catch (const Common::Error& error) {
    refuse(error);
  }
  if (!same) refuse();
  // The switch writes the new boot sector before the rest of $Boot's
  // clusters: those come from the old $Boot, which nothing overwrote.
  const std::uint64_t bootSectors = std::uint64_t{source.bootFileClusters_} * source.sectorsPerBlock_;
  if (bootSectors > 1) {
    AlignedBuffer rest(static_cast<std::size_t>((bootSectors - 1) * sectorSize_), sectorSize_);
    source.Read(1, bootSectors - 1, rest.Span());
    volume->WriteBarrier();
    volume->Write(1, bootSectors - 1, rest.Span());
    volume->WriteBarrier();
  }
  // What the move writes after the switch.
  if (!SameLabel(label_, volume->label_)) (void)volume->WriteVolumeLabel(label_);
  if (forceCheck_) volume->SetVolumeDirty();
  adopted_ = std::move(volume);
}

bool NTFSProcessor::LostUnderBootAt(std::uint64_t shift) {
  CollectOldMetadata();
  const std::uint64_t sectors = std::uint64_t{bootFileClusters_} * sectorsPerBlock_;
  for (std::uint64_t c = shift / sectorsPerBlock_; c <= (shift + sectors - 1) / sectorsPerBlock_; ++c) {
    if (c >= blockCount_) break;
    if (UsedByOldVolume(static_cast<std::uint32_t>(c))) return true;
  }
  return false;
}

bool NTFSProcessor::FilesUnchangedIn(NTFSProcessor& moved) {
  FileRecord mine(*this, false);
  FileRecord theirs(moved, false);
  const auto times = [](FileRecord& record) {
    std::array<std::uint8_t, 0x18> t{};
    const Attr a = record.FindAttr(ntfs::kStandardInformation, 0, u"");
    if (!a || a.Header().nonResident) throw CorruptFileRecord(CORVANE_HERE);
    const auto value = ntfs::ResidentValue(a.Bytes());
    if (value.size() < t.size()) throw CorruptFileRecord(CORVANE_HERE);
    // Creation, modification and record change; not the access time.
    std::copy_n(value.begin(), t.size(), t.begin());
    return t;
  };
  const std::uint32_t records = std::max(mftRecordCount_, moved.mftRecordCount_);
  for (std::uint32_t n = 0; n < records; ++n) {
    // The system files the move rewrites; the root folder is compared.
    if (n < ntfs::kFirstUserRecord && n != ntfs::kRootRecord) continue;
    const bool inMine = n < mftRecordCount_ && mftBitmap_.IsSet(n);
    const bool inTheirs = n < moved.mftRecordCount_ && moved.mftBitmap_.IsSet(n);
    if (inMine) mine.Load(n);
    if (inTheirs) theirs.Load(n);
    // Extension records come and go with the move's splits.
    const bool baseMine = inMine && mine.IsBaseRecord();
    const bool baseTheirs = inTheirs && theirs.IsBaseRecord();
    if (baseMine != baseTheirs) return false;
    if (!baseMine) continue;
    if (mine.Header().sequenceNumber != theirs.Header().sequenceNumber || times(mine) != times(theirs)) return false;
  }
  return true;
}

std::uint64_t NTFSProcessor::PlannedMetadataSectors() const {
  const NTFSProcessor& d = *resizeDestination_;
  const std::uint64_t spr = std::max<std::uint32_t>(1, fileRecordSize_ / sectorSize_);
  std::uint64_t sectors = spr * recordsToRevisit_.CountUsed(0, mftRecordCount_);
  sectors += (std::uint64_t{mftMirrRecordCount_} * fileRecordSize_ + sectorSize_ - 1) / sectorSize_;
  sectors += PatchedSectors();
  sectors += std::uint64_t{d.sectorsPerBlock_} *
             (std::uint64_t{d.logFileClusters_} + d.VolumeBitmapClusters() + d.MftBitmapClusters());
  if (fileFilterMode_ != kFilterOff) {
    // The folder indexes that lose names, their non-resident bitmaps in
    // whole destination clusters.
    sectors += indexRewriteSectors_;
    for (std::uint32_t i = 0; (1u << i) < d.sectorsPerBlock_ && i < 12; ++i) sectors += indexBitmapPadding_[i];
  }
  // The boot sector and its backup; a plan that spares the old volume
  // writes $Boot's clusters with the boot sector instead of in the copy.
  if (spareOld_) return sectors + std::uint64_t{bootFileClusters_} * sectorsPerBlock_ + 1;
  return sectors + 2;
}

void NTFSProcessor::MapDestinationMft() {
  NTFSProcessor& d = *resizeDestination_;
  d.mftRunlist_.Clear();
  const std::uint64_t mftClusters = (std::uint64_t{fileRecordSize_} * mftRecordCount_ - 1) / d.ClusterBytes() + 1;
  for (std::uint32_t i = 0; i < mftClusters; ++i) {
    std::uint32_t remaining = 0;
    const std::uint64_t vcn = std::uint64_t{i} / unitsPerCluster_ * clustersPerUnit_;
    const std::uint32_t c = mftRunlist_.Lookup(static_cast<std::uint32_t>(vcn), remaining);
    if (c == kNone32) throw CorruptRunList(CORVANE_HERE);
    d.mftRunlist_.Add(i, RemapBlock(c * unitsPerCluster_ + i % unitsPerCluster_), 1);
  }
}

void NTFSProcessor::RevisitRecords() {
  const std::uint32_t batch = static_cast<std::uint32_t>(
      std::max<std::uint64_t>(1, kBatchDataBytes / (fileRecordSize_ + 4)));
  const std::span<std::uint8_t> buffer = WorkBuffer(std::size_t{batch} * fileRecordSize_, sectorSize_);
  std::vector<std::uint32_t> numbers;
  numbers.reserve(batch);
  for (std::uint32_t i = 0; i < mftRecordCount_; ++i) {
    if (!recordsToRevisit_.IsSet(i)) continue;
    numbers.push_back(i);
    if (numbers.size() == batch) {
      UpdateRecordBatch(numbers, buffer);
      numbers.clear();
    }
  }
  if (!numbers.empty()) UpdateRecordBatch(numbers, buffer);
}

void NTFSProcessor::ResizeTo() {
  NTFSProcessor& d = *resizeDestination_;
  usedClusterIndex_ = std::make_unique<BitmapIndex>(volumeBitmap_);
  usedOutsideKeep_ = d.reqBlocks_[0];
  mftRunlist_.Sort();
  clustersPerUnit_ = std::max<std::uint32_t>(1, d.sectorsPerBlock_ / sectorsPerBlock_);
  unitsPerCluster_ = std::max<std::uint32_t>(1, sectorsPerBlock_ / d.sectorsPerBlock_);
  placementIndex_ = std::make_unique<ScaledBitmapIndex>(*usedClusterIndex_, unitsPerCluster_);
  finalPassSectors_ = 0;
  // Records whose indexes or attribute lists are finished on the
  // destination after the copy; with a filter, $ObjId's and $Reparse's views.
  finalPassRecords_.Create(mftRecordCount_);
  if (fileFilterMode_ != kFilterOff) {
    for (const std::uint32_t view : {objIdRecord_, reparseRecord_}) {
      if (view < mftRecordCount_) finalPassRecords_.Set(view, true);
    }
  }
  // With clusters of the same size and no filter, the records that the copy
  // does not rewrite keep their images at the destination: the check of the
  // new run lists and the update after the copy take the images the walk
  // over $MFT kept. Otherwise they are read.
  if (clustersPerUnit_ > 1 || unitsPerCluster_ > 1 || fileFilterMode_ != kFilterOff) DropKeptRecords();
  if (clustersPerUnit_ > 1) {
    ResizeEnlargeCluster();
  } else {
    // Smaller clusters: indexes and attribute lists whose VCNs change are
    // rewritten after the move.
    if (unitsPerCluster_ > 1) PlanFinalPass();
    StartPlanReadAhead();
    CalculateIntersection();
    CopyData();
    planAhead_.reset();
  }

  // The destination's $MFT, cluster by cluster through the placement.
  MapDestinationMft();
  // Records not updated inside the copy buffers: read from the destination,
  // updated and written back in batches.
  if (recordsToRevisit_.CountUsed(0, mftRecordCount_) != 0) RevisitRecords();
  DropKeptRecords();

  if (trackedSector_ % sectorsPerBlock_ == 0) {
    const std::uint64_t c = trackedSector_ / sectorsPerBlock_;
    if (c < blockCount_ && volumeBitmap_.IsSet(static_cast<std::uint32_t>(c))) {
      d.trackedSector_ =
          clustersPerUnit_ > 1
              ? EnlargedTrackedSector(static_cast<std::uint32_t>(c))
              : std::uint64_t{RemapBlock(static_cast<std::uint32_t>(c) * unitsPerCluster_)} * d.sectorsPerBlock_;
    }
  }
  d.freeMftRecordCount_ = mftRecordCount_ - mftBitmap_.CountUsed(0, mftRecordCount_);

  // A plan that spares the old volume writes the new boot sector last: the
  // switch to the new volume, once everything it reads is in place.
  // In the present order the backup boot sector waits for the last write,
  // so that a backup equal to the new boot sector always means a finished
  // move (see FinishedForwardMove).
  if (!spareOld_) d.WriteResizedBootSectors(BootCopies::kPrimary);
  // The filter goes with the copy: the destination answers for the names
  // its folders still hold.
  d.fileFilterMode_ = fileFilterMode_;
  d.excludedFiles_ = std::move(excludedFiles_);
  excludedFiles_.clear();
  d.keptRecords_.Swap(keptRecords_);
  d.objIdRecord_ = objIdRecord_;
  d.reparseRecord_ = reparseRecord_;
  WritePatches();
  // After the patches: a split file's records are read from the destination.
  if (clustersPerUnit_ > 1 || unitsPerCluster_ > 1) FinalPassEnlargeCluster();
  if (fileFilterMode_ != kFilterOff) {
    FileRecord base(d, false);
    for (std::uint32_t n = finalPassRecords_.FindNthUsed(0, 0, mftRecordCount_); n != kNone32;
         n = finalPassRecords_.FindNthUsed(n + 1, 0, mftRecordCount_)) {
      base.Load(n);
      File file(base);
      d.DeleteFilesFromIndexes(file);
      base.Unload();
    }
  }
  d.mftMirrRecordCount_ = mftMirrRecordCount_;
  if (spareOld_) {
    for (std::uint32_t r = 0; r < mftMirrRecordCount_; ++r) {
      CheckSparesOld(d.mftMirrLcn_ + static_cast<std::uint32_t>(std::uint64_t{r} * fileRecordSize_ / d.ClusterBytes()));
    }
  }
  d.WriteMftMirror();
  WriteNewMetadata();
  d.WriteResizedBootSectors(spareOld_ ? BootCopies::kBoth : BootCopies::kBackup);
  d.CheckSectorsCopied();

  // The label when it was changed (not counted: the copy is complete).
  if (!SameLabel(label_, d.label_) && !d.WriteVolumeLabel(d.label_)) std::memcpy(d.label_, label_, sizeof label_);
  if (d.forceCheck_) d.SetVolumeDirty();
  workBuffer_ = AlignedBuffer();
}

void NTFSProcessor::StartPlanReadAhead() {
  const NTFSProcessor& d = *resizeDestination_;
  if (!SameDisk(disk_, d.disk_) || d.DeviceByteOffset() <= DeviceByteOffset()) return;
  ReadAhead::Hint hint = ReadAhead::HintFor(disk_);
  if (!hint) return;
  const std::uint64_t clusterBytes = ClusterBytes();
  const std::uint64_t front = (d.DeviceByteOffset() - DeviceByteOffset()) / clusterBytes;
  const auto end = static_cast<std::uint32_t>(std::min<std::uint64_t>(front, blockCount_));
  planAhead_ = std::make_unique<ReadAhead>(std::move(hint), kCopyReadAheadBytes);
  for (std::uint32_t c = 0; c < end; ++c) {
    if (!volumeBitmap_.IsSet(c) || (unitsPerCluster_ == 1 && UnitKept(MftUnit(c), clusterBytes))) continue;
    if (!planAhead_->Add(DeviceByteOffset() + std::uint64_t{c} * clusterBytes, clusterBytes)) break;
  }
  planAhead_->Start();
}

void NTFSProcessor::CopyData() {
  NTFSProcessor& d = *resizeDestination_;
  const std::size_t unitBytes = d.ClusterBytes();
  const std::uint64_t batchBytes = CopyPipeline::SlotCount(d, disk_) > 1 ? kPipelinedBatchBytes : kBatchDataBytes;
  const std::uint32_t batch =
      static_cast<std::uint32_t>(std::max<std::uint64_t>(batchBytes / (unitBytes + 4), kMinimumCopyBatch));
  const std::uint32_t alignment = std::max(sectorSize_, d.sectorSize_);
  std::uint8_t* data = WorkBuffer(std::size_t{batch} * unitBytes + std::size_t{batch} * 4, alignment).data();
  auto* list = reinterpret_cast<std::uint32_t*>(data + std::size_t{batch} * unitBytes);
  // Units of the destination's cluster size; a unit is used when its source
  // cluster is.
  const std::uint64_t totalUnits64 = std::uint64_t{blockCount_} * unitsPerCluster_;
  if (totalUnits64 > 0xFFFFFFFFu) ThrowInternalError(CORVANE_HERE, Msg::NtfsIntPlacementOutside);
  const auto totalUnits = static_cast<std::uint32_t>(totalUnits64);

  if (!OverlapsWith(d)) {
    CopyApart(list, batch, data, totalUnits);
  } else {
    CopyOverItself(list, batch, data, totalUnits);
  }
}

void NTFSProcessor::CopyApart(std::uint32_t* list, std::uint32_t batch, std::uint8_t* data, std::uint32_t totalUnits) {
  NTFSProcessor& d = *resizeDestination_;
  // Apart: every used unit in ascending order through the pipeline.
  d.expectedSectors_ = std::uint64_t{usedClusterIndex_->CountUsed(0, blockCount_)} * sectorsPerBlock_ +
                       PlannedMetadataSectors() + finalPassSectors_;
  d.progress_.Start(d.expectedSectors_, d.sectorSize_);
  const ScaledBitmapIndex& units = *placementIndex_;
  CopyThroughPipeline(
      [](std::uint32_t) { return true; },
      [&](std::uint32_t c) { return c + 1 < totalUnits ? units.FindNthUsed(c + 1, 0, totalUnits) : kNone32; },
      CopyPipeline::Overlap::kMayOverlap, list, batch, data, totalUnits);
}

template <class Moves, class Next>
void NTFSProcessor::CopyThroughPipeline(const Moves& moves, const Next& next, CopyPipeline::Overlap overlap,
                                        std::uint32_t* list, std::uint32_t batch, std::uint8_t* data,
                                        std::uint32_t totalUnits, ReadAhead* ahead) {
  NTFSProcessor& d = *resizeDestination_;
  const std::size_t unitBytes = d.ClusterBytes();
  const std::uint64_t spr = std::max<std::uint32_t>(1, fileRecordSize_ / sectorSize_);
  const ScaledBitmapIndex& units = *placementIndex_;
  CopyPipeline pipeline(list, batch, data, d, disk_, 1, overlap);
  // The records updated in the buffers count as written once the write
  // thread is done (it counts the sectors it writes).
  std::uint64_t records = 0;
  std::uint32_t c = units.FindNthUsed(0, 0, totalUnits);
  while (c != kNone32) {
    pipeline.WaitForRegion();
    CopyPipeline::Region& region = pipeline.Current();
    std::uint32_t n = 0;
    for (; c != kNone32 && n < region.capacity; c = next(c)) {
      if (moves(c)) region.list[n++] = c;
    }
    if (n == 0) break;
    const std::uint32_t last = region.list[n - 1];
    records += ReadAndUpdateBlocks({region.list, n}, {region.data, n * unitBytes});
    if (ahead) ahead->Reached(UnitByteOffset(last) + unitBytes);
    pipeline.Submit(n);
  }
  pipeline.Flush();
  d.sectorsWritten_ += records * spr;
}

void NTFSProcessor::CopyOverItself(std::uint32_t* list, std::uint32_t batch, std::uint8_t* data,
                                   std::uint32_t totalUnits) {
  NTFSProcessor& d = *resizeDestination_;
  const std::uint32_t spc = d.sectorsPerBlock_;
  const std::size_t unitBytes = d.ClusterBytes();
  const ScaledBitmapIndex& units = *placementIndex_;
  // Over itself: units that move up are copied from the highest down, those
  // that move down from the lowest up. The placement keeps the order of
  // units, so every unit is read before anything is written over it.
  const std::int64_t sStart = static_cast<std::int64_t>(DeviceByteOffset() / sectorSize_);
  const std::int64_t dStart = static_cast<std::int64_t>(d.DeviceByteOffset() / sectorSize_);
  if (spareOld_) {
    CopySparingOld(list, batch, data, totalUnits);
    return;
  }
  std::uint32_t split = totalUnits;
  std::uint64_t moving = 0;
  bool down = false;
  for (std::uint32_t c = units.FindNthUsed(0, 0, totalUnits); c != kNone32; c = units.FindNthUsed(c + 1, 0, totalUnits)) {
    const std::int64_t from = std::int64_t{c} * spc + sStart;
    const std::int64_t to = std::int64_t{RemapBlock(c)} * spc + dStart;
    if (from == to) continue;
    ++moving;
    if (to < from) {
      if (!down) split = c;
      down = true;
    } else if (down) {
      ThrowInternalError(CORVANE_HERE, Msg::NtfsIntRemapIncorrect);
    }
  }
  d.expectedSectors_ = moving * spc + PlannedMetadataSectors() + finalPassSectors_;
  d.progress_.Start(d.expectedSectors_, d.sectorSize_);
  auto moves = [&](std::uint32_t c) {
    return std::int64_t{c} * spc + sStart != std::int64_t{RemapBlock(c)} * spc + dStart;
  };

  // Up-movers, highest first; each batch is filled from its end.
  std::uint32_t n = 0;
  for (std::uint32_t end = split; end > 0;) {
    const std::uint32_t before = units.CountUsed(0, end);
    if (before == 0) break;
    const std::uint32_t c = units.FindNthUsed(0, before - 1, end);
    end = c;
    if (!moves(c)) continue;
    list[batch - 1 - n++] = c;
    if (n == batch) {
      CopyBlockBatch({list, batch}, {data, batch * unitBytes});
      n = 0;
    }
  }
  if (n != 0) {
    // The partial batch sits at the end of the list: move it to the front.
    std::memmove(list, list + batch - n, n * sizeof *list);
    CopyBlockBatch({list, n}, {data, n * unitBytes});
    n = 0;
  }
  // Down-movers, lowest first.
  CopyUsedAscending(split, totalUnits, moves, list, batch, data);
}

template <class Moves>
void NTFSProcessor::CopyUsedAscending(std::uint32_t first, std::uint32_t totalUnits, const Moves& moves,
                                      std::uint32_t* list, std::uint32_t batch, std::uint8_t* data) {
  const std::size_t unitBytes = resizeDestination_->ClusterBytes();
  const ScaledBitmapIndex& units = *placementIndex_;
  std::uint32_t n = 0;
  for (std::uint32_t c = first < totalUnits ? units.FindNthUsed(first, 0, totalUnits) : kNone32; c != kNone32;
       c = units.FindNthUsed(c + 1, 0, totalUnits)) {
    if (!moves(c)) continue;
    list[n++] = c;
    if (n == batch) {
      CopyBlockBatch({list, n}, {data, n * unitBytes});
      n = 0;
    }
  }
  if (n != 0) CopyBlockBatch({list, n}, {data, n * unitBytes});
}

void NTFSProcessor::CopySparingOld(std::uint32_t* list, std::uint32_t batch, std::uint8_t* data,
                                   std::uint32_t totalUnits) {
  NTFSProcessor& d = *resizeDestination_;
  const ScaledBitmapIndex& units = *placementIndex_;
  // Every unit that moves lands on clusters the old volume leaves free, so
  // nothing is written over a unit before it is read, in whatever order:
  // ascending, the writes running behind the reads. $Boot's clusters are
  // written with the new boot sector.
  const auto movesTo = [&](std::uint32_t c, std::uint32_t to) {
    return std::int64_t{c} * d.sectorsPerBlock_ + keepDelta_ != std::int64_t{to} * d.sectorsPerBlock_ &&
           to >= d.bootFileClusters_;
  };
  const auto moves = [&](std::uint32_t c) { return movesTo(c, RemapBlock(c)); };
  // Stretches of the kept region keep their sectors when the move is by
  // whole clusters: the walks step over them.
  const bool wholeClusters = keepDelta_ % d.sectorsPerBlock_ == 0;
  const auto next = [&](std::uint32_t c) {
    const std::uint32_t after = c + std::max<std::uint32_t>(wholeClusters ? KeptStretch(c, totalUnits - c) : 0, 1);
    return after < totalUnits ? units.FindNthUsed(after, 0, totalUnits) : kNone32;
  };
  // The units that move are read in this order: the drive is asked for
  // them ahead of the reads (the units of $MFT that the walk kept are not
  // read).
  const std::size_t unitBytes = d.ClusterBytes();
  ReadAhead ahead(ReadAhead::HintFor(disk_), kCopyReadAheadBytes);
  bool hinting = true;
  std::uint64_t moving = 0;
  for (std::uint32_t c = units.FindNthUsed(0, 0, totalUnits); c != kNone32; c = next(c)) {
    const std::uint32_t to = RemapBlock(c);
    if (!movesTo(c, to)) continue;
    // Before anything is written.
    CheckSparesOld(to);
    ++moving;
    if (hinting && !UnitKept(MftUnit(c), unitBytes)) hinting = ahead.Add(UnitByteOffset(c), unitBytes);
  }
  ahead.Start();
  planAhead_.reset();
  d.expectedSectors_ = moving * d.sectorsPerBlock_ + PlannedMetadataSectors() + finalPassSectors_;
  d.progress_.Start(d.expectedSectors_, d.sectorSize_);
  // No write lands on a unit still to be read: the reads of a batch go on
  // while the write thread writes the one before, in the same order.
  CopyThroughPipeline(moves, next, CopyPipeline::Overlap::kWritesSpareReads, list, batch, data, totalUnits, &ahead);
}

std::uint32_t NTFSProcessor::MftUnit(std::uint32_t unit) const {
  const std::uint32_t upc = unitsPerCluster_;
  const std::uint32_t vcn = mftRunlist_.FindLCN(unit / upc);
  return vcn == kNone32 ? kNone32 : vcn * upc + unit % upc;
}

std::uint64_t NTFSProcessor::UnitByteOffset(std::uint32_t unit) const {
  return DeviceByteOffset() + std::uint64_t{unit} * resizeDestination_->sectorsPerBlock_ * sectorSize_;
}

void NTFSProcessor::CopyBlockBatch(std::span<std::uint32_t> list, std::span<std::uint8_t> data) {
  NTFSProcessor& d = *resizeDestination_;
  const std::uint64_t spr = std::max<std::uint32_t>(1, fileRecordSize_ / sectorSize_);
  const std::uint32_t records = ReadAndUpdateBlocks(list, data);
  d.sectorsWritten_ += records * spr;
  d.WriteBlockList(list, data);
}

std::uint32_t NTFSProcessor::ReadAndUpdateBlocks(std::span<std::uint32_t> list, std::span<std::uint8_t> data) {
  // The list holds units of the destination's cluster size.
  const std::size_t clusterBytes = resizeDestination_->ClusterBytes();
  {
    // The source reads blocks of the unit's size for the while.
    struct UnitSize {
      std::uint32_t& field;
      std::uint32_t saved;
      ~UnitSize() { field = saved; }
    } unitSize{sectorsPerBlock_, sectorsPerBlock_};
    sectorsPerBlock_ = resizeDestination_->sectorsPerBlock_;
    // Units of $MFT whose bytes are all record images the walk kept are
    // taken from them (nothing was written over them since the walk); the
    // others are read, a stretch of the list at a time.
    std::size_t stretch = 0;
    for (std::size_t i = 0; i <= list.size(); ++i) {
      if (i < list.size() && !CopyKeptUnit(MftUnit(list[i]), data.subspan(i * clusterBytes, clusterBytes))) continue;
      if (i > stretch)
        ReadBlockList(list.subspan(stretch, i - stretch), data.subspan(stretch * clusterBytes, (i - stretch) * clusterBytes));
      stretch = i + 1;
    }
  }

  // Records that lie whole inside the buffer are updated there, so that they
  // are not read and written a second time.
  std::uint32_t updated = 0;
  FileRecord record(*this, false);
  auto update = [&](std::uint32_t r, std::uint8_t* image) {
    if (r >= mftRecordCount_ || !recordsToRevisit_.IsSet(r)) return;
    const std::span<std::uint8_t> bytes(image, fileRecordSize_);
    record.Load(r, bytes);
    if (UpdateFileRecord(record, nullptr)) record.Save(bytes);
    record.Unload();
    recordsToRevisit_.Set(r, false);
    ++updated;
  };
  if (clusterBytes < fileRecordSize_) {
    const std::uint32_t k = static_cast<std::uint32_t>(fileRecordSize_ / clusterBytes);
    for (std::size_t i = 0; i < list.size();) {
      const std::uint32_t vcn = MftUnit(list[i]);
      if (vcn == kNone32 || vcn % k != 0 || i + k > list.size()) {
        ++i;
        continue;
      }
      bool whole = true;
      for (std::uint32_t j = 1; j < k && whole; ++j) whole = MftUnit(list[i + j]) == vcn + j;
      if (!whole) {
        ++i;
        continue;
      }
      update(vcn / k, data.data() + i * clusterBytes);
      i += k;
    }
  } else {
    const std::uint32_t q = static_cast<std::uint32_t>(clusterBytes / fileRecordSize_);
    for (std::size_t i = 0; i < list.size(); ++i) {
      const std::uint32_t vcn = MftUnit(list[i]);
      if (vcn == kNone32) continue;
      for (std::uint32_t j = 0; j < q; ++j) {
        update(vcn * q + j, data.data() + i * clusterBytes + std::size_t{j} * fileRecordSize_);
      }
    }
  }
  for (auto& c : list) c = RemapBlock(c);
  return updated;
}

void NTFSProcessor::UpdateRecordBatch(std::span<const std::uint32_t> numbers, std::span<std::uint8_t> data) {
  NTFSProcessor& d = *resizeDestination_;
  const std::uint64_t spr = std::max<std::uint32_t>(1, fileRecordSize_ / sectorSize_);
  // Records of whole sectors that follow one another in $MFT (and have no
  // copy in $MFTMirr) are read and written in one transfer per run.
  const bool wholeSectors = fileRecordSize_ >= sectorSize_;
  const auto runOf = [&](std::span<const std::uint32_t> list, std::size_t i, auto&& fits) {
    std::size_t k = 1;
    if (!wholeSectors || list[i] < d.mftMirrRecordCount_ || list[i] >= mftRecordCount_) return k;
    while (i + k < list.size() && list[i + k] == list[i] + k && list[i + k] < mftRecordCount_ && fits(i + k)) ++k;
    return k;
  };
  for (std::size_t i = 0; i < numbers.size();) {
    const auto slot = data.subspan(i * fileRecordSize_, fileRecordSize_);
    if (const auto kept = KeptRecordImage(numbers[i]); !kept.empty()) {
      std::memcpy(slot.data(), kept.data(), slot.size());
      ++i;
      continue;
    }
    const std::size_t k = runOf(numbers, i, [&](std::size_t j) { return KeptRecordImage(numbers[j]).empty(); });
    if (k == 1) {
      d.ReadFileRecord(slot, numbers[i]);
    } else {
      d.ReadRunlistSectors(data.subspan(i * fileRecordSize_, k * fileRecordSize_), d.mftRunlist_,
                           std::uint64_t{numbers[i]} * spr, k * spr);
    }
    i += k;
  }
  // The changed records, compacted to the front.
  std::vector<std::uint32_t> changed;
  changed.reserve(numbers.size());
  FileRecord record(*this, false);
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    const auto slot = data.subspan(i * fileRecordSize_, fileRecordSize_);
    record.Load(numbers[i], slot);
    if (UpdateFileRecord(record, nullptr)) {
      record.Save(data.subspan(changed.size() * fileRecordSize_, fileRecordSize_));
      changed.push_back(numbers[i]);
    } else {
      d.sectorsWritten_ += spr;  // unchanged: counted as written
    }
    record.Unload();
    recordsToRevisit_.Set(numbers[i], false);
  }
  for (std::size_t i = 0; i < changed.size();) {
    const std::size_t k = runOf(changed, i, [](std::size_t) { return true; });
    if (spareOld_) {
      for (std::size_t j = 0; j < k; ++j) CheckRecordSparesOld(changed[i + j]);
    }
    if (k == 1) {
      d.WriteFileRecord(data.subspan(i * fileRecordSize_, fileRecordSize_), changed[i]);
    } else {
      d.WriteRunlistSectors(data.subspan(i * fileRecordSize_, k * fileRecordSize_), d.mftRunlist_,
                            std::uint64_t{changed[i]} * spr, k * spr);
    }
    i += k;
  }
  d.AdvanceProgress();
}

void NTFSProcessor::WriteResizedBootSectors(BootCopies copies) {
  NTFSProcessor& s = *resizeSource_;
  if (copies == BootCopies::kBackup) {
    // The primary was written: its sector is the backup, which goes to the
    // disk after everything else.
    AlignedBuffer sector(sectorSize_, sectorSize_);
    Read(0, 1, sector.Span());
    WriteBarrier();
    Write(fsSectors_ - 1, 1, sector.Span());
    WriteBarrier();
    return;
  }
  // A plan that spares the old volume left $Boot out of the copy: its
  // clusters are read from the source (which nothing wrote over) and go with
  // the new boot sector at the switch. Otherwise cluster 0 of the
  // destination holds the copy of the source's $Boot.
  const std::uint64_t sectors = s.spareOld_ ? std::uint64_t{bootFileClusters_} * sectorsPerBlock_ : 1;
  AlignedBuffer area(static_cast<std::size_t>(sectors * sectorSize_), sectorSize_);
  if (s.spareOld_) {
    s.Read(0, sectors, area.Span());
  } else {
    Read(0, 1, area.Span());
  }
  const std::span<std::uint8_t> sector = area.Span().first(sectorSize_);
  ntfs::BootSector boot = ntfs::DecodeBootSector(sector);
  boot.sectorsPerClusterCode = ntfs::EncodeClusterFactor(sectorsPerBlock_);
  boot.totalSectors = std::uint64_t{blockCount_} * sectorsPerBlock_;
  boot.mftLcn = mftLcn_;
  boot.mftMirrLcn = mftMirrLcn_;
  boot.hiddenSectors = hiddenSectors_;
  boot.fileRecordCode = ntfs::EncodeStructSize(s.fileRecordSize_, ClusterBytes());
  const auto indexBlock = ntfs::DecodeStructSize(boot.indexBlockCode, s.ClusterBytes());
  if (!indexBlock) throw InvalidFileSystem(CORVANE_HERE);
  boot.indexBlockCode = ntfs::EncodeStructSize(*indexBlock, ClusterBytes());
  const std::uint32_t geometry = GetDiskGeometryWord();
  boot.sectorsPerTrack = static_cast<std::uint16_t>(geometry);
  boot.heads = static_cast<std::uint16_t>(geometry >> 16);
  boot.serialNumber = SerialNumber();
  ntfs::EncodeBootSector(boot, sector);
  // The backup goes in the file system's last sector, behind the last
  // cluster. When the end stays, that sector also holds the old volume's
  // backup, which checkers compare with its boot sector: one of the two
  // volumes has a backup that is not its own between these writes. The new
  // boot sector comes first unless $Boot's clusters lie over clusters the old
  // volume uses: then the old volume keeps all its clusters up to the last
  // write and loses only its backup copy one write earlier.
  // With both copies this is the switch: what the new volume reads is on
  // the disk before either of them, each of them before the other one, and
  // both before the partition table names the new place (the drive may
  // otherwise put buffered writes on the disk in any order).
  const bool backupFirst = s.spareOld_ && s.OldUnderNewBoot();
  const bool backup = copies == BootCopies::kBoth;
  if (backup) WriteBarrier();
  if (backup && backupFirst) {
    Write(fsSectors_ - 1, 1, sector);
    WriteBarrier();
    // The new boot sector alone first: the rest of $Boot's clusters goes
    // over the old volume's too, and a drive that tears the transfer must
    // not put those on the disk without it (a second run recognises the
    // move by the new boot sector and writes the rest again).
    Write(0, 1, sector);
    if (sectors > 1) {
      WriteBarrier();
      Write(1, sectors - 1, area.Span().subspan(sectorSize_));
    }
  } else {
    Write(0, sectors, area.Span());
  }
  if (backup && !backupFirst) {
    WriteBarrier();
    Write(fsSectors_ - 1, 1, sector);
  }
  if (backup) WriteBarrier();
  AdvanceProgress();
}

void NTFSProcessor::WriteMftMirror() {
  const std::uint64_t sectors = (std::uint64_t{mftMirrRecordCount_} * fileRecordSize_ + sectorSize_ - 1) / sectorSize_;
  AlignedBuffer buffer(static_cast<std::size_t>(sectors * sectorSize_), sectorSize_);
  ReadRunlistSectors(buffer.Span(), mftRunlist_, 0, sectors);
  Write(std::uint64_t{mftMirrLcn_} * sectorsPerBlock_, sectors, buffer.Span());
  AdvanceProgress();
}

namespace {

// ORs `count` bits of `src` from bit `from` into `dst` from bit `to` (both
// least significant bit first): bit by bit up to a destination byte
// boundary, then a byte at a time.
void OrBits(std::uint8_t* dst, std::uint64_t to, const std::uint8_t* src, std::uint64_t from, std::uint64_t count) {
  const auto one = [&] {
    if ((src[from >> 3] >> (from & 7)) & 1) dst[to >> 3] |= static_cast<std::uint8_t>(1u << (to & 7));
    ++from;
    ++to;
    --count;
  };
  while (count > 0 && (to & 7) != 0) one();
  const unsigned shift = from & 7;
  for (; count >= 8; from += 8, to += 8, count -= 8) {
    // With a shift the byte's last bits come from the next source byte,
    // which holds source bits still inside the range.
    unsigned value = src[from >> 3] >> shift;
    if (shift != 0) value |= static_cast<unsigned>(src[(from >> 3) + 1]) << (8 - shift);
    dst[to >> 3] |= static_cast<std::uint8_t>(value);
  }
  while (count > 0) one();
}

// [first, end) clipped to the block of bits [blockFirst, blockFirst + bits),
// relative to the block; empty when they do not meet.
std::pair<std::uint64_t, std::uint64_t> Clip(std::uint64_t first, std::uint64_t end, std::uint64_t blockFirst,
                                             std::uint64_t bits) {
  const std::uint64_t a = std::max(first, blockFirst);
  const std::uint64_t b = std::min(end, blockFirst + bits);
  return a < b ? std::pair{a - blockFirst, b - blockFirst} : std::pair{std::uint64_t{0}, std::uint64_t{0}};
}

}  // namespace

void NTFSProcessor::WriteNewMetadata() {
  NTFSProcessor& d = *resizeDestination_;
  const std::uint32_t mftBmp = d.MftBitmapClusters();
  const std::uint32_t logClusters = d.logFileClusters_;
  const std::uint32_t volBmp = d.VolumeBitmapClusters();
  const std::uint64_t total = std::uint64_t{mftBmp} + logClusters + volBmp;
  const std::size_t clusterBytes = d.ClusterBytes();
  const std::uint64_t bitsPerCluster = std::uint64_t{clusterBytes} * 8;

  // A small buffer: the metadata is mostly $LogFile's fill, which stays in
  // the slots that held it and is written again from there.
  const std::uint32_t batch = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(std::max<std::uint64_t>(1, kMetadataBatchBytes / clusterBytes), total));
  const std::span<std::uint8_t> buffer = WorkBuffer(std::size_t{batch} * clusterBytes, d.sectorSize_);
  std::vector<std::uint32_t> list(batch);
  std::vector<bool> holdsLogFill(batch, false);
  const std::int64_t keepShift = std::int64_t{keepFirst_} - std::int64_t{d.keepFirst_};
  const std::vector<std::uint32_t> freed = FreedListClusters();
  const std::uint64_t mftBits = std::min<std::uint64_t>(mftRecordCount_, mftBitmap_.BitCount());
  const std::uint64_t exactBits = exactIndex_ ? exactClusters_.BitCount() : 0;

  for (std::uint64_t g0 = 0; g0 < total; g0 += batch) {
    const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(batch, total - g0));
    for (std::uint32_t j = 0; j < n; ++j) {
      const std::uint64_t g = g0 + j;
      std::uint8_t* block = buffer.data() + std::size_t{j} * clusterBytes;
      list[j] = BlockPlacement(static_cast<std::uint32_t>(usedOutsideKeep_ + g));
      if (g >= mftBmp && g < std::uint64_t{mftBmp} + logClusters) {
        // $LogFile: all 0xFF, an empty log.
        if (!holdsLogFill[j]) std::memset(block, 0xFF, clusterBytes);
        holdsLogFill[j] = true;
        continue;
      }
      holdsLogFill[j] = false;
      std::memset(block, 0, clusterBytes);
      if (g < mftBmp) {
        // $MFT:$BITMAP: the source's bits; bits past the records are 0.
        const std::uint64_t firstBit = g * bitsPerCluster;
        if (firstBit < mftBits)
          OrBits(block, 0, mftBitmap_.Bits(), firstBit, std::min(bitsPerCluster, mftBits - firstBit));
        continue;
      }
      // $Bitmap: packed clusters and the new metadata are used, the kept
      // region as in the source, the tail past the last cluster set.
      const std::uint64_t firstBit = (g - mftBmp - logClusters) * bitsPerCluster;
      const auto set = [&](std::pair<std::uint64_t, std::uint64_t> r) {
        if (r.first < r.second)
          Common::SetBitRange(block, static_cast<std::uint32_t>(r.first), static_cast<std::uint32_t>(r.second));
      };
      set(Clip(0, compactEnd_, firstBit, bitsPerCluster));
      set(Clip(d.blockCount_, firstBit + bitsPerCluster, firstBit, bitsPerCluster));
      if (const auto exact = Clip(0, exactBits, firstBit, bitsPerCluster); exact.first < exact.second)
        OrBits(block, exact.first, exactClusters_.Bits(), firstBit + exact.first, exact.second - exact.first);
      // The kept region's units, used where their source clusters are.
      const auto kept = Clip(fillEnd_, keepRegionEnd_, firstBit, bitsPerCluster);
      if (kept.first < kept.second) {
        Common::ClearBitRange(block, static_cast<std::uint32_t>(kept.first), static_cast<std::uint32_t>(kept.second));
        if (unitsPerCluster_ == 1) {
          // Source cluster = unit: the source bits, shifted.
          const std::int64_t from = static_cast<std::int64_t>(firstBit) + keepShift;
          const auto source = Clip(static_cast<std::uint64_t>(std::max<std::int64_t>(0, -from)),
                                   static_cast<std::uint64_t>(std::max<std::int64_t>(0, std::int64_t{blockCount_} - from)),
                                   0, bitsPerCluster);
          const std::uint64_t a = std::max(kept.first, source.first);
          const std::uint64_t b = std::min(kept.second, source.second);
          if (a < b) OrBits(block, a, volumeBitmap_.Bits(), static_cast<std::uint64_t>(from + static_cast<std::int64_t>(a)), b - a);
        } else {
          for (std::uint64_t bit = kept.first; bit < kept.second; ++bit) {
            const std::int64_t unit = static_cast<std::int64_t>(firstBit + bit) + keepShift;
            const std::int64_t c = unit / unitsPerCluster_;
            if (unit >= 0 && c < blockCount_ && volumeBitmap_.IsSet(static_cast<std::uint32_t>(c)))
              block[bit / 8] |= static_cast<std::uint8_t>(1u << (bit % 8));
          }
        }
      }
      // Clusters the old volume used that the new one leaves free (a plan
      // that spares the old volume).
      for (auto it = std::lower_bound(freedInNew_.begin(), freedInNew_.end(), firstBit,
                                      [](const UnitRun& r, std::uint64_t bit) { return r.end <= bit; });
           it != freedInNew_.end() && it->first < firstBit + bitsPerCluster; ++it) {
        const auto r = Clip(it->first, it->end, firstBit, bitsPerCluster);
        if (r.first < r.second)
          Common::ClearBitRange(block, static_cast<std::uint32_t>(r.first), static_cast<std::uint32_t>(r.second));
      }
      // Clusters of old attribute lists that no list uses any more.
      const auto from = std::lower_bound(freed.begin(), freed.end(), firstBit);
      for (auto it = from; it != freed.end() && *it < firstBit + bitsPerCluster; ++it) {
        const std::uint64_t bit = *it - firstBit;
        block[bit / 8] &= static_cast<std::uint8_t>(~(1u << (bit % 8)));
      }
    }
    if (spareOld_) {
      for (std::uint32_t j = 0; j < n; ++j) CheckSparesOld(list[j]);
    }
    d.WriteBlockList({list.data(), n}, {buffer.data(), std::size_t{n} * clusterBytes});
  }
}

}  // namespace resizer
