// The geometry of a FAT file system about to be written: cluster size,
// reserved area, FAT count and size, the FAT12/16 root size, the cluster count
// and the alignment of the data area; the label and serial it takes over.
#include <algorithm>
#include <bit>
#include <cstring>

#include "core/common/text_convert.h"
#include "core/codec/host_records.h"
#include "core/resizer/fat/fat_processor.h"
#include "core/resizer/library/errors.h"
#include "core/resizer/library/labels.h"

namespace resizer {

namespace fat = Codec::Fat;

namespace {

constexpr std::uint32_t kFat32ReservedSectors = 32;
constexpr std::uint32_t kDefaultFatCount = 2;
constexpr std::uint32_t kGeometryMaxFats = 127;
constexpr std::uint32_t kLargeClusterSectors = 128;
constexpr std::uint32_t kDefaultMaxClusterSectors = 64;
constexpr std::uint32_t kMinFat32Clusters = 0x10000;
constexpr std::uint32_t kMaxWrittenFat16Clusters = 0xFFEE;
constexpr std::uint32_t kPreferredFat32MinClusterSectors = 8;
constexpr std::uint32_t kPreferredFat32MaxClusters = 0x200000;
constexpr std::uint32_t kAlwaysPreferredClusterSectors = 64;
constexpr std::uint64_t kDefaultRootBytes = 0x4000;  // 512 entries
constexpr std::uint64_t kMaxRootBytes = 0x1FFFE0;    // 65535 entries
constexpr std::uint32_t kAlignmentBytes = 4096;
constexpr std::uint8_t kNoNameLabel[fat::kShortNameBytes] = {'N', 'O', ' ', 'N', 'A', 'M', 'E', ' ', ' ', ' ', ' '};

// The power-of-two test keeps divisions such as 4096 / size exact, and the lower bound keeps later
// divisions by the sector size away from zero.
bool GeometrySectorSizeValid(std::uint32_t size) { return size >= 512 && size <= 4096 && std::has_single_bit(size); }

// Rounds up, so 17 sectors at 8 per cluster count as 3 clusters and 0 stays 0; b must not be zero.
std::uint64_t CeilDiv(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

}  // namespace

// Sets minClusters_ and blockCount_ for the current sectorsPerBlock_, with the reserved area, root
// size and FAT count already settled. The result tells whether this cluster size is a good choice,
// not whether the content fits: callers compare blockCount_ with minClusters_ themselves.
bool FATProcessor::ComputeClusterCount(const TargetParameters& target) {
  const std::uint32_t needed = ClustersNeeded();
  if (IsFat32())
    minClusters_ = std::max(needed, target.allowSmallFat32 ? 1u : kMinFat32Clusters);
  else
    minClusters_ = std::max(needed, 1u);
  // The FAT32 root lives in clusters, so there only the reserved sectors come off before clusters
  // and FATs share the rest.
  const std::uint64_t fixed = std::uint64_t{reservedSectors_} + (IsFat32() ? 0 : rootSectors_);
  const std::uint64_t avail = fsSectors_ > fixed ? fsSectors_ - fixed : 0;
  const std::uint64_t s = sectorsPerBlock_;
  auto setCount = [&](std::uint64_t n) { blockCount_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(n, 0xFFFFFFFFu)); };
  auto fats = [&]() { return FatSectorsNeeded() * fatCount_; };
  // The FAT size depends on the cluster count and the count on the FAT size, so the count is
  // approximated. If 10000 sectors at one per cluster first ask for two FATs of 40 sectors, the
  // count falls to 9920; if those need 39 each, it rises to 9922 and the 78 sectors left just hold
  // the FATs.
  setCount(avail / s);
  for (int round = 0; round < 2; ++round) {
    const std::uint64_t f = fats();
    setCount(avail > f ? (avail - f) / s : 0);
  }
  // Cannot wrap below zero, because the count above was rounded down from avail / s.
  std::uint64_t rest = avail - s * blockCount_;
  // Drop clusters until the FATs fit in what the clusters leave.
  while (blockCount_ > 0) {
    const std::uint64_t need = fats();
    if (need <= rest) break;
    // This first guess assumes the FATs keep their size, so it may drop too many clusters.
    std::uint64_t d = std::min<std::uint64_t>(CeilDiv(need - rest, s), blockCount_);
    if (d > 1) {
      // FatSectorsNeeded works from blockCount_, so the member is lowered for the question and put
      // back. Sizing the drop by the smaller FATs avoids overshooting: with need 74, rest 70 and s
      // 2 the guess is 2, but if the smaller FATs need 72 one cluster goes first and the loop
      // checks again.
      const std::uint32_t saved = blockCount_;
      blockCount_ = static_cast<std::uint32_t>(saved - d);
      const std::uint64_t smaller = fats();
      blockCount_ = saved;
      d = smaller <= rest ? 1 : std::min<std::uint64_t>(CeilDiv(smaller - rest, s), blockCount_);
    }
    blockCount_ -= static_cast<std::uint32_t>(d);
    rest += d * s;
  }
  if (!IsFat32()) {
    // A capped count leaves sectors unused, so false steers the choice to larger clusters while
    // the count itself stays usable.
    if (blockCount_ > kMaxWrittenFat16Clusters) {
      blockCount_ = kMaxWrittenFat16Clusters;
      return false;
    }
    return true;
  }
  if (blockCount_ > kMaxWrittenFat32Clusters) {
    blockCount_ = kMaxWrittenFat32Clusters;
    return false;
  }
  // With 512-byte sectors, 8-sector clusters stay preferred up to 0x200000 clusters, which is 8
  // GiB of data; from 64 sectors per cluster on, the count no longer matters.
  return (s >= kPreferredFat32MinClusterSectors && blockCount_ <= kPreferredFat32MaxClusters) ||
         s >= kAlwaysPreferredClusterSectors;
}

void FATProcessor::CalculateRootSize(const TargetParameters& target) {
  if (IsFat32()) return;
  // At 512 bytes per sector this is 4095 sectors, or 65520 entries: a partial last sector is not
  // counted.
  const std::uint64_t max = kMaxRootBytes / sectorSize_;
  if (target.wantedRootSectors > max) throw FormatImpossible(CORVANE_HERE);
  const std::uint64_t needed = RootClustersNeeded(1);
  if (needed > max) throw ResizeImpossible(CORVANE_HERE);
  rootSectors_ = target.wantedRootSectors;
  // With no size asked for, the root gets the larger of the source's need and the default, 32
  // sectors at 512 bytes each.
  if (rootSectors_ == 0) rootSectors_ = static_cast<std::uint32_t>(std::max<std::uint64_t>(needed, kDefaultRootBytes / sectorSize_));
  // Reached only with an explicit size too small for the source's entries; a strict request fails
  // instead of being enlarged.
  if (rootSectors_ < needed) {
    if (target.strictGeometry) throw ResizeImpossible(CORVANE_HERE);
    rootSectors_ = static_cast<std::uint32_t>(needed);
  }
}

void FATProcessor::ChooseClusterSize(const TargetParameters& target) {
  // An alignment that is zero, above 128 or not a power of two cannot guide the cluster size and
  // counts as 1, which sets no lower limit.
  const std::uint32_t preferred =
      target.alignmentSectors >= 1 && target.alignmentSectors <= kLargeClusterSectors &&
              std::has_single_bit(target.alignmentSectors)
          ? target.alignmentSectors
          : 1;
  std::uint32_t chosen = 1;
  std::uint64_t bestTotal = 0xFFFFFFFFu;
  // Sizes are tried from large to small, and halving 1 gives 0, which ends the loop.
  for (std::uint32_t s = target.allowLargeClusters ? kLargeClusterSectors : kDefaultMaxClusterSectors; s >= 1; s /= 2) {
    sectorsPerBlock_ = s;
    const bool ok = ComputeClusterCount(target);
    if (blockCount_ < minClusters_) continue;
    if (target.minimalSize) {
      // The total is measured with just the clusters the content needs, so the FATs are sized for
      // that count too. On equal totals the later, smaller cluster size wins.
      blockCount_ = minClusters_;
      const std::uint64_t total = FatSectorsNeeded() * fatCount_ + std::uint64_t{s} * blockCount_;
      if (total <= bestTotal) {
        bestTotal = total;
        chosen = s;
      }
    } else if (chosen == 1 || (ok && s >= preferred)) {
      // The first size that fits is kept as a fallback even if it is not a preferred one. After
      // that, smaller sizes replace it while they are preferred and not below the alignment: if
      // 64, 32, 16 and 8 all qualify with an alignment of 8, the result is 8.
      chosen = s;
    }
  }
  // If nothing fitted this is 1. blockCount_ and minClusters_ still belong to the last size tried,
  // so the caller has to compute the count again.
  sectorsPerBlock_ = chosen;
}

// Moves the first cluster up by less than one cluster, padding the reserved area on FAT32 or the
// root on FAT12/16. FAT size and cluster count must be final before this, and the caller derives
// the volume's length afterwards.
void FATProcessor::AlignDataArea(const TargetParameters& target, const FATProcessor* source) {
  if (target.minimalSize) return;
  std::uint64_t first = FirstDataSector();
  const std::uint64_t end = first + std::uint64_t{sectorsPerBlock_} * blockCount_;
  const std::uint64_t slack = fsSectors_ > end ? fsSectors_ - end : 0;
  // What dropping one cluster frees besides the cluster itself.
  std::uint64_t room = slack + sectorsPerBlock_;
  // At the minimum no cluster can be given up, so the shift must fit in the unused sectors alone.
  if (blockCount_ <= minClusters_) room = slack;
  const std::uint64_t maxShift = std::min<std::uint64_t>(sectorsPerBlock_ - 1, room);
  // An alignment that does not divide the cluster size would hold for some clusters and not for
  // others, so it is ignored.
  std::uint32_t align = target.alignmentSectors && sectorsPerBlock_ % target.alignmentSectors == 0 ? target.alignmentSectors : 1;
  const std::uint32_t pageSectors = kAlignmentBytes / sectorSize_;
  if (align < pageSectors && pageSectors <= sectorsPerBlock_) align = pageSectors;
  // The position on the disk counts, not the one in the volume: start 2048 plus first 69 is 2117,
  // which at an alignment of 8 needs a shift of 3. The outer remainder turns a full step into 0
  // when the start is already aligned.
  std::uint64_t shift = (align - (startSector_ + first) % align) % align;
  if (shift > maxShift) shift = 0;
  // On the disk of the source, clusters that begin where source blocks begin
  // let data stay where it is.
  if (!target.strictGeometry && source && disk_ && OverlapsWith(*source)) {
    // Both starts must agree modulo the smaller cluster size. With q 8, a source phase of 5 and an
    // own phase of 7, the shift is 6, as 7 + 6 leaves 5. Adding q first keeps the unsigned
    // difference from wrapping.
    const std::uint64_t q = std::min(source->sectorsPerBlock_, sectorsPerBlock_);
    const std::uint64_t sourcePhase = (source->startSector_ + source->FirstDataSector()) % q;
    const std::uint64_t ownPhase = (startSector_ + first) % q;
    const std::uint64_t base = (sourcePhase + q - ownPhase) % q;
    // Replaces the alignment shift even when it is 0, since matching the source saves moving data.
    if (base <= maxShift) shift = base;
  }
  if (shift == 0) return;
  // The boot sector holds the root's entry count in 16 bits, so a root padded beyond 65535 entries
  // is not possible and the alignment is given up.
  if (!IsFat32() && (std::uint64_t{rootSectors_} + shift) * sectorSize_ / fat::kDirEntrySize > 0xFFFF) return;
  // One cluster is enough, because the shift was limited to the slack plus one cluster.
  if (shift > slack) {
    if (blockCount_ <= minClusters_) return;
    --blockCount_;
  }
  if (IsFat32())
    reservedSectors_ += static_cast<std::uint32_t>(shift);
  else
    rootSectors_ += static_cast<std::uint32_t>(shift);
  // The FAT keeps its size: one cluster fewer needs no more of it.
}

// Builds an 11-byte label in the OEM code page, padded with spaces. A text that cannot be
// converted returns before any member changes, so the previous label stays.
void FATProcessor::SetLabelFromText(const char16_t* text) {
  std::u16string units;
  for (std::size_t i = 0; i < kLabelUnits && text[i]; ++i) units.push_back(text[i]);
  std::size_t take = std::min<std::size_t>(units.size(), fat::kShortNameBytes);
  bool prefix = false;
  std::size_t from = 0;
  std::string bytes;
  for (;;) {
    std::u16string part = units.substr(from, take);
    if (!Common::WideToOem(bytes, part.c_str(), part.size())) return;  // a character without a mapping
    if (!prefix && !bytes.empty() && static_cast<std::uint8_t>(bytes[0]) == fat::kEntryDeleted) {
      // A first byte 0xE5 would mark the entry deleted: "x" takes its place.
      prefix = true;
      from = 1;
      take = std::min<std::size_t>(units.size() - 1, fat::kShortNameBytes - 1);
      continue;
    }
    // One character may take several bytes, so characters are dropped from the end until the bytes
    // fit: eight two-byte characters shrink to five, 10 bytes.
    const std::size_t room = fat::kShortNameBytes - (prefix ? 1 : 0);
    if (bytes.size() <= room) break;
    if (take == 0) return;
    --take;
  }
  std::array<std::uint8_t, fat::kShortNameBytes> label;
  label.fill(' ');
  std::size_t at = 0;
  if (prefix) label[at++] = 'x';
  for (const char c : bytes) label[at++] = static_cast<std::uint8_t>(c);
  SetLabelFromEntry(label.data());
  bootLabel_ = shortLabel_;
}

// Settles the geometry in dependency order: reserved area, FAT count and root size first, then
// cluster size and count, FAT size, alignment, and last the volume's length. Without a source it
// describes an empty volume. Members change along the way, so after an exception the geometry is
// only partly set.
void FATProcessor::CalculateParameters(const TargetParameters& target, FSProcessor* sourceBase) {
  target_ = target;
  if (!GeometrySectorSizeValid(sectorSize_)) throw FormatImpossible(CORVANE_HERE);
  // The boot sector's total sector count has 32 bits; a larger partition is used up to that limit.
  if (fsSectors_ > 0xFFFFFFFFu) fsSectors_ = 0xFFFFFFFFu;
  const FATProcessor* source = nullptr;
  if (sourceBase) {
    source = dynamic_cast<const FATProcessor*>(sourceBase);
    if (!source || (sourceBase->GetType() != kFSFAT16 && sourceBase->GetType() != kFSFAT32))
      throw ResizeImpossible(CORVANE_HERE);
    if (source->sectorSize_ != sectorSize_) throw SectorSizeMismatch(CORVANE_HERE);
    otherKind_ = source->GetType();
    // Taken over before any sizing, as the root and cluster minimums depend on what the source
    // holds.
    std::copy(std::begin(source->clustersNeededBySize_), std::end(source->clustersNeededBySize_), clustersNeededBySize_);
    rootEntriesNeeded_ = source->rootEntriesNeeded_;
  } else {
    otherKind_ = 0;
    std::fill(std::begin(clustersNeededBySize_), std::end(clustersNeededBySize_), 0);
    rootEntriesNeeded_ = 1;  // the label entry
  }
  reservedSectors_ = target.wantedReservedSectors;
  if (reservedSectors_ == 0) {
    if (IsFat32())
      reservedSectors_ = kFat32ReservedSectors;
    else
      reservedSectors_ = source && !source->IsFat32() ? source->reservedSectors_ : 1;
  }
  std::uint32_t fats = target.wantedFatCount;
  if (fats == 0) fats = source ? source->fatCount_ : kDefaultFatCount;
  // A FAT32 volume left with one FAT copy and room for another in front of
  // its data area is what a growth in place stopped half-way leaves (its
  // other copy became reserved or unused FAT sectors): it gets it back.
  if (target.wantedFatCount == 0 && source && source->IsFat32() && source->fatCount_ == 1) {
    const std::uint64_t needed = source->FatSectorsNeeded();
    // If one FAT needs 1000 sectors, a reserved area of 1013 or a FAT of 2000 sectors shows room
    // for the second copy.
    if (source->reservedSectors_ >= kFat32BootArea + needed || source->fatSectors_ >= 2 * needed) fats = kDefaultFatCount;
  }
  // Checked before the cast, which would cut a larger number to 8 bits.
  if (fats > kGeometryMaxFats) throw FormatImpossible(CORVANE_HERE);
  fatCount_ = static_cast<std::uint8_t>(fats);
  activeFat_ = 0;
  fatsMirrored_ = true;
  // Must come before the cluster count, which subtracts the fixed root from the available space.
  CalculateRootSize(target);

  if (target.wantedClusterSectors != 0) {
    const std::uint32_t s = target.wantedClusterSectors;
    if (s > kLargeClusterSectors || !std::has_single_bit(s) || (s == kLargeClusterSectors && !target.allowLargeClusters))
      throw FormatImpossible(CORVANE_HERE);
    sectorsPerBlock_ = s;
  } else {
    ChooseClusterSize(target);
  }
  (void)ComputeClusterCount(target);  // the preferred-range verdict only matters while choosing
  if (blockCount_ < minClusters_ || blockCount_ == 0) {
    if (source) throw ResizeImpossible(CORVANE_HERE);
    throw FormatImpossible(CORVANE_HERE);
  }
  if (target.minimalSize) blockCount_ = minClusters_;
  // Computed from the final count, before the alignment needs the position of the first data
  // sector.
  fatSectors_ = static_cast<std::uint32_t>(FatSectorsNeeded());
  AlignDataArea(target, source);
  // The volume ends with its last cluster; leftover sectors of the partition stay outside it.
  fsSectors_ = FirstDataSector() + std::uint64_t{sectorsPerBlock_} * blockCount_;
  hiddenSectors_ = static_cast<std::uint32_t>(startSector_ - target.hiddenSectorsBase);
  clustersToPlace_ = std::min(ClustersNeeded(), blockCount_);
  freeBlocks_ = blockCount_ - clustersToPlace_;
  badBlocks_ = 0;

  if (source && disk_ && OverlapsWith(*source) && !source->link_.empty()) {
    // The new reserved area, FATs and root must not lie on a bad cluster of
    // the source.
    const std::int64_t base = static_cast<std::int64_t>(source->DeviceByteOffset() / sectorSize_ + source->FirstDataSector());
    const std::int64_t from = static_cast<std::int64_t>(DeviceByteOffset() / sectorSize_);
    const std::int64_t to = from + static_cast<std::int64_t>(FirstDataSector());
    const std::int64_t spc = source->sectorsPerBlock_;
    // Division of a negative difference rounds toward zero, so the range is widened by one at both
    // ends and the overlap test below decides exactly. With base 200, 8 sectors per cluster and a
    // new area ending at 250, clusters 0 to 6 are looked at, and cluster 6 at 248 still overlaps.
    const std::int64_t firstCl = std::max<std::int64_t>(0, (from - base) / spc - 1);
    const std::int64_t lastCl = std::min<std::int64_t>(source->blockCount_, (to - base) / spc + 1);
    for (std::int64_t c = firstCl; c < lastCl; ++c) {
      const std::int64_t at = base + c * spc;
      if (at + spc > from && at < to && source->link_[static_cast<std::size_t>(c)] == kLinkBad)
        throw BadBlocks(CORVANE_HERE);
    }
  }

  if (source) {
    std::memcpy(label_, source->label_, sizeof label_);
    shortLabel_ = source->shortLabel_;
    labelPresent_ = source->labelPresent_;
    bootLabel_ = source->bootLabel_;
    fileCount_ = source->fileCount_;
    directoryCount_ = source->directoryCount_;
    fileBytes_ = source->fileBytes_;
    bootCodeKind_ = source->bootCodeKind_;
    std::memcpy(volumeId_, source->volumeId_, sizeof volumeId_);
  } else {
    std::memset(label_, 0, sizeof label_);
    shortLabel_.fill(' ');
    labelPresent_ = false;
    std::memcpy(bootLabel_.data(), kNoNameLabel, bootLabel_.size());
    bootCodeKind_ = 0;
    // The root directory itself.
    directoryCount_ = 1;
  }
  if (!source || target.newSerial) {
    // Cleared first, so the bytes outside the serial number are zero and not left from a source.
    std::memset(volumeId_, 0, sizeof volumeId_);
    Codec::ViewOver<Codec::HostRecord::SerialVolumeIdView>(volumeId_).SetSerial(CurrentUnixTime());
  }
  // Has to follow the copying above, which would otherwise overwrite the new label; if the text
  // cannot be converted, the copied or default label remains.
  if (target.setLabel) {
    SetLabelFromText(target.label);
    if (source) {
      // The source's model follows, so a later label change reads the same.
      auto* s = const_cast<FATProcessor*>(source);
      std::memcpy(s->label_, label_, sizeof label_);
      s->shortLabel_ = shortLabel_;
      s->labelPresent_ = labelPresent_;
      s->bootLabel_ = bootLabel_;
    }
  }
  forceCheck_ = target.forceCheck != 0;
}

}  // namespace resizer
