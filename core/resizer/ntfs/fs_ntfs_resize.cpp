// The destination geometry of an NTFS resize or format: cluster size, cluster
// count, $LogFile size, free clusters, serial, label and hidden sectors, and
// every condition under which the request is refused before anything is
// written.
#include <algorithm>
#include <bit>
#include <cstring>

#include "core/resizer/ntfs/ntfs_processor.h"

namespace resizer {

namespace ntfs = Codec::Ntfs;

namespace {

constexpr std::uint32_t kMaxClusters = 0xFFFFFF00u;

// Bitmap clusters of n bits.
std::uint64_t BitmapClusters(std::uint64_t bits, std::uint32_t sectorsPerCluster, std::uint32_t sectorSize) {
  if (bits == 0) return 0;
  return ((bits - 1) / sectorsPerCluster / sectorSize) / 8 + 1;
}

}  // namespace

void NTFSProcessor::CalculateParameters(const TargetParameters& target, FSProcessor* source) {
  const bool resize = source != nullptr;
  if (resize) {
    auto* s = dynamic_cast<NTFSProcessor*>(source);
    if (!s || s->GetType() != kFSNTFS) throw ResizeImpossible(CORVANE_HERE);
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
    // Larger clusters need the cluster-size change, which is not part of
    // this processor yet.
    if (spc > s->sectorsPerBlock_) throw ResizeImpossible(CORVANE_HERE);
    sectorsPerBlock_ = spc;
    const int k = std::countr_zero(s->sectorsPerBlock_) - std::countr_zero(spc);
    if (k > 0) {
      // Smaller clusters: a cluster of the source is 2^k of ours.
      if (s->reqBlocks_[0] > (kMaxClusters >> k)) throw ResizeImpossible(CORVANE_HERE);
      for (int i = 0; i < k; ++i) reqBlocks_[i] = s->reqBlocks_[0] << (k - i);
      for (int i = k; i < static_cast<int>(kReqBlockLevels); ++i) reqBlocks_[i] = s->reqBlocks_[i - k];
    } else {
      for (std::uint32_t i = 0; i < kReqBlockLevels; ++i) reqBlocks_[i] = s->reqBlocks_[i];
    }
    bootFileClusters_ = static_cast<std::uint32_t>(
        (std::uint64_t{s->bootFileClusters_} * s->sectorsPerBlock_ + spc - 1) / spc);
    std::copy(std::begin(s->smallStructureSectors_), std::end(s->smallStructureSectors_),
              std::begin(smallStructureSectors_));
    std::memcpy(label_, s->label_, sizeof label_);
    fixedStart_ = target.strictGeometry || startSector_ == 0 ? 1 : 0;
    if (!target.newSerial) std::memcpy(volumeId_, s->volumeId_, 8);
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
  const std::uint64_t mftBitmap = BitmapClusters(mftRecordCount_, spc, sectorSize_);
  const std::uint64_t base = std::uint64_t{logMin} + mftBitmap + reqBlocks_[0];
  if (base > 0xFFFFFFFFu) throw ResizeImpossible(CORVANE_HERE);
  const std::uint64_t volumeBitmap = BitmapClusters(clusters, spc, sectorSize_);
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
      const std::uint64_t next = BitmapClusters(base + b, spc, sectorSize_);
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

void NTFSProcessor::Resize(FSProcessor& source) {
  auto* s = dynamic_cast<NTFSProcessor*>(&source);
  if (!s) throw ResizeImpossible(CORVANE_HERE);
  // Nothing is written to a volume with pending changes.
  s->RefuseUnlessClean();
  // Moving and shrinking the volume's clusters is not part of this processor
  // yet.
  throw ResizeImpossible(CORVANE_HERE);
}

}  // namespace resizer
