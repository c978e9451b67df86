/*
 * Reads, lays out, formats and moves exFAT volumes. ReadSuperblock takes the geometry from the
 * boot sector, and ReadControlStructures needs it to reach the allocation bitmap through the root
 * directory. CalculateParameters either adopts the geometry of a source, which Resize then relies
 * on, or computes a new layout, which Format writes out. Clusters are counted from 0 in memory but
 * from 2 on disk, so 2 is taken off when reading and added when writing. Resize and Format
 * announce the number of sectors in expectedSectors_ first and end with CheckSectorsCopied, so a
 * change in what they write must change that sum too.
 */
#include <algorithm>
#include <bit>
#include <cstring>

#include "core/codec/exfat/exfat_codec.h"
#include "core/codec/host_records.h"
#include "core/resizer/exfat/exfat_processor.h"
#include "core/resizer/generic/kinds.h"
#include "core/resizer/generic/operation.h"
#include "core/resizer/library/errors.h"
#include "core/resizer/library/labels.h"
#include "core/resizer/library/upcase_table.h"
#include "messages/core_resizer.h"
#include "messages/core_resizer_exfat.h"

namespace resizer {

namespace ex = Codec::ExFat;

namespace {

constexpr std::uint32_t kBootRegion = ex::kBootRegionSectors;
// Wanted size of the copy buffer in Resize; a cluster larger than this makes the buffer grow to
// one cluster.
constexpr std::uint64_t kBatchBytes = 16ull << 20;
constexpr std::uint64_t kZeroChunkBytes = 1ull << 20;
constexpr std::uint64_t kMiB = 1ull << 20;
// Default cluster sizes by the file system's size in sectors.
constexpr std::uint64_t kSmallVolumeSectors = 0x40000;
constexpr std::uint64_t kMediumVolumeSectors = 0x4000000;
constexpr std::uint64_t kLargeVolumeSectors = 1ull << 39;
constexpr std::uint32_t kLayoutRounds = 6;
// The jump of a new boot sector lands on a halt loop: the volume is not bootable.
constexpr std::uint8_t kJump[3] = {0xEB, 0x76, 0x90};
constexpr std::uint8_t kHaltLoop[3] = {0xF4, 0xEB, 0xFD};
constexpr std::uint8_t kDriveSelect = 0x80;

// Passes exactly 512, 1024, 2048 and 4096.
bool ValidSectorSize(std::uint32_t size) { return size >= 512 && size <= 4096 && std::has_single_bit(size); }

// Rounds up, so CeilDiv(9, 8) is 2 and CeilDiv(0, 8) is 0. The divisor must not be zero, and a + b
// - 1 must fit in 64 bits.
std::uint64_t CeilDiv(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

}  // namespace

void RegisterExFATProcessor() { RegisterProcessorClass<ExFATProcessor>(kFSExFAT); }

ExFATProcessor::ExFATProcessor() { directoryCount_ = 0; }

void ExFATProcessor::ReadSuperblock() {
  // The sector size becomes both the length and the alignment of the buffer below, so it is
  // checked before the buffer is made.
  if (!ValidSectorSize(sectorSize_)) throw InvalidFileSystem(CORVANE_HERE);
  AlignedBuffer sector(sectorSize_, sectorSize_);
  Read(0, 1, sector.Span());
  const ex::BootSector boot = ex::DecodeBootSector(sector.Span());
  // An unexpected revision or FAT count is reported as an unsupported version; other problems mean
  // that the volume is not taken for exFAT at all.
  switch (ex::CheckBootSector(boot, sectorSize_)) {
    case ex::BootProblem::kNone:
      break;
    case ex::BootProblem::kRevision:
    case ex::BootProblem::kTwoFats:
      throw ErrorInSuperblock(CORVANE_HERE, Msg::Id::ResizerUnsupportedVersion, Msg::ResizerUnsupportedVersion);
    default:
      throw InvalidFileSystem(CORVANE_HERE);
  }
  // Every sector number of the header counts sectors of its own size; a header
  // written for another sector size would place every structure wrongly.
  if ((1u << boot.bytesPerSectorShift) != sectorSize_) throw InvalidFileSystem(CORVANE_HERE);
  sectorShift_ = boot.bytesPerSectorShift;
  clusterShift_ = boot.sectorsPerClusterShift;
  sectorsPerBlock_ = 1u << clusterShift_;
  blockCount_ = boot.clusterCount;
  fatOffset_ = boot.fatOffset;
  fatLength_ = boot.fatLength;
  clusterHeapOffset_ = boot.clusterHeapOffset;
  // Turned into the index that ClusterSector expects, where 0 is the first cluster of the heap.
  // Cluster 5 on disk becomes index 3 and, with 8 sectors per cluster, starts 24 sectors into the
  // heap.
  rootCluster_ = boot.rootCluster - 2;
  fsSectors_ = ex::FileSystemSectors(boot);
  if (fsSectors_ > partitionSectors_) throw LargerThanPartition(CORVANE_HERE);
  std::memset(volumeId_, 0, sizeof volumeId_);
  Codec::ViewOver<Codec::HostRecord::SerialVolumeIdView>(volumeId_).SetSerial(boot.serialNumber);
}

// Takes the label and the place of the allocation bitmap from the first cluster of the root
// directory. The directory's FAT chain is not followed, so a bitmap entry has to lie in that
// cluster or CorruptDirectory is thrown. Should several bitmap entries occur, the last one counts.
// Without a label entry label_ stays as it was.
void ExFATProcessor::ReadRootDir() {
  const std::uint64_t clusterBytes = std::uint64_t{sectorsPerBlock_} * sectorSize_;
  AlignedBuffer root(clusterBytes, sectorSize_);
  Read(ClusterSector(rootCluster_), sectorsPerBlock_, root.Span());
  bool found = false;
  // Every entry of the first cluster is looked at: an end-of-directory mark
  // does not stop the walk.
  for (std::uint64_t at = 0; at + ex::kEntrySize <= clusterBytes; at += ex::kEntrySize) {
    const std::uint8_t* e = root.Data() + at;
    if (e[0] == ex::kEntryLabel) {
      const auto entry = Codec::ViewOver<ex::ConstLabelEntryView>(e);
      std::memset(label_, 0, sizeof label_);
      // The count comes from the disk, so it is capped before it is used to index label_.
      const std::uint32_t units = std::min<std::uint32_t>(entry.CharacterCount(), ex::kMaxLabelUnits);
      for (std::uint32_t i = 0; i < units; ++i) label_[i] = static_cast<char16_t>(entry.Unit(i));
    } else if (e[0] == ex::kEntryBitmap) {
      const ex::ClusterEntry entry = ex::DecodeClusterEntry({e, ex::kEntrySize});
      // A length within 32 bits keeps the sector count computed below within 32 bits as well.
      if (entry.dataLength > 0xFFFFFFFFull) throw UnsupportedFS(CORVANE_HERE);
      // The test against 2 comes first, because the subtraction after it would wrap for cluster 0
      // or 1.
      if (entry.firstCluster < 2 || entry.firstCluster - 2 >= blockCount_) throw CorruptDirectory(CORVANE_HERE);
      bitmapSectors_ = static_cast<std::uint32_t>(CeilDiv(entry.dataLength, sectorSize_));
      bitmapStart_ = ClusterSector(entry.firstCluster - 2);
      // The start alone was checked above; this makes sure that the whole bitmap ends inside the
      // file system.
      if (bitmapStart_ + bitmapSectors_ > fsSectors_) throw CorruptDirectory(CORVANE_HERE);
      found = true;
    }
  }
  if (!found) throw CorruptDirectory(CORVANE_HERE);
}

// Loads the allocation bitmap and derives the free count from it. ReadSuperblock must have run
// before, since the cluster count and the heap position are used here.
void ExFATProcessor::ReadControlStructures(std::uint32_t, const PartitionParameters*) {
  ReadRootDir();
  // Only the part of the bitmap that describes clusters is kept.
  const std::uint64_t neededBytes = CeilDiv(blockCount_, 8);
  // Reads no more than the clusters need: 100000 clusters take 12500 bytes, which is 25 sectors of
  // 512 bytes, even if the bitmap's own area is longer.
  const std::uint32_t sectors =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(bitmapSectors_, CeilDiv(neededBytes, sectorSize_)));
  const std::uint64_t bytes = std::uint64_t{sectors} * sectorSize_;
  allocationBitmap_.Create(SaturateTo32(bytes * 8), bytes);
  const std::uint32_t chunkSectors = static_cast<std::uint32_t>(kMiB / sectorSize_);
  AlignedBuffer chunk(std::min<std::uint64_t>(bytes, kMiB), sectorSize_);
  for (std::uint32_t done = 0; done < sectors;) {
    const std::uint32_t n = std::min(chunkSectors, sectors - done);
    Read(bitmapStart_ + done, n, chunk.Span());
    std::memcpy(allocationBitmap_.Bits() + std::uint64_t{done} * sectorSize_, chunk.Data(),
                std::uint64_t{n} * sectorSize_);
    done += n;
  }
  // The bitmap was created for whole sectors so that complete reads could be copied in. With 1000
  // clusters a 512-byte sector brings 4096 bits, and without this cut the other 3096 would pass
  // for clusters.
  allocationBitmap_.Shrink(blockCount_);
  freeBlocks_ = blockCount_ - allocationBitmap_.CountUsed(0, blockCount_);
}

void ExFATProcessor::GetInformation(PartitionParameters& record) {
  FSProcessor::GetInformation(record);
  // Set after the base class has filled the record, so these values replace its own. The size is
  // counted up to the end of the last cluster, not to the end of the partition.
  record.fsSectors = std::uint64_t{blockCount_} * sectorsPerBlock_ + clusterHeapOffset_;
  record.declaredSectors = record.fsSectors;
  record.reservedSectors = clusterHeapOffset_;
  record.fatSectors = fatLength_;
  record.fatCount = 1;
}

// Takes back the two fields that GetInformation filled with exFAT values. The FAT offset and the
// positions of bitmap and root are not in the record, so they still need a read of the volume.
void ExFATProcessor::LoadInformation(const PartitionParameters& record) {
  FSProcessor::LoadInformation(record);
  clusterHeapOffset_ = record.reservedSectors;
  fatLength_ = record.fatSectors;
}

// Hands the bitmap over by swapping, so this object is left with whatever the caller passed in.
// Resize reads the bitmap from its source object and therefore needs one that has not been swapped
// away.
void ExFATProcessor::GetBitmap(Bitmap& bitmap) { bitmap.Swap(allocationBitmap_); }

void ExFATProcessor::GetMetadataRegions(NumberArray& regions) {
  // The bounds mark in turn where metadata starts and stops. A FAT of 100 sectors at 2048 with the
  // heap at 4096 gives 0, 24, 2048, 2148, 4096. The last one is left out when the FAT ends right
  // at the heap, since it would only repeat the bound before it.
  std::vector<std::uint32_t> bounds = {0, 2 * kBootRegion, fatOffset_, fatOffset_ + fatLength_};
  if (fatOffset_ + fatLength_ < clusterHeapOffset_) bounds.push_back(clusterHeapOffset_);
  regions.Create(static_cast<std::uint32_t>(bounds.size()), clusterHeapOffset_);
  for (std::uint32_t i = 0; i < bounds.size(); ++i) regions.Set(i, bounds[i]);
}

void ExFATProcessor::CalculateParameters(const TargetParameters& target, FSProcessor* source) {
  if (!source) {
    CalculateFormatParameters(target);
    return;
  }
  // The size of an exFAT file system never changes: a destination smaller
  // than the source is refused before anything is written.
  auto* s = dynamic_cast<ExFATProcessor*>(source);
  if (!s || source->GetType() != kFSExFAT) throw ResizeImpossible(CORVANE_HERE);
  // The layout is copied in sectors, so it would describe other byte positions on a disk with
  // another sector size.
  if (s->sectorSize_ != sectorSize_) throw ResizeImpossible(CORVANE_HERE);
  // Zero means that no cluster size is asked for; any other value must equal the source's, because
  // clusters are copied as they are.
  if (target.wantedClusterSectors != 0 && target.wantedClusterSectors != s->sectorsPerBlock_)
    throw ResizeImpossible(CORVANE_HERE);
  if (s->fsSectors_ > fsSectors_) throw ResizeImpossible(CORVANE_HERE);
  // Until here fsSectors_ was the room at the destination; from here on it is the source's size.
  // Resize computes its positions from the fields copied below, so a field it uses has to be
  // copied here.
  fsSectors_ = s->fsSectors_;
  sectorsPerBlock_ = s->sectorsPerBlock_;
  sectorShift_ = s->sectorShift_;
  clusterShift_ = s->clusterShift_;
  blockCount_ = s->blockCount_;
  freeBlocks_ = s->freeBlocks_;
  fatOffset_ = s->fatOffset_;
  fatLength_ = s->fatLength_;
  clusterHeapOffset_ = s->clusterHeapOffset_;
  bitmapStart_ = s->bitmapStart_;
  bitmapSectors_ = s->bitmapSectors_;
  rootCluster_ = s->rootCluster_;
  std::memcpy(volumeId_, s->volumeId_, sizeof volumeId_);
  std::memcpy(label_, s->label_, sizeof label_);
}

// Computes a new layout in the order boot regions, FAT, bitmap, up-case table, root directory. It
// fills the area positions and sizes that Format writes, so it must run before Format.
void ExFATProcessor::CalculateFormatParameters(const TargetParameters& target) {
  if (!ValidSectorSize(sectorSize_)) throw FormatImpossible(CORVANE_HERE);
  sectorShift_ = static_cast<std::uint8_t>(std::countr_zero(sectorSize_));
  // The FAT starts at 1 MiB, which is sector 2048 with 512-byte sectors and 256 with 4096-byte
  // ones. The same number is the alignment unit of the heap below.
  fatOffset_ = static_cast<std::uint32_t>(kMiB / sectorSize_);
  if (target.minimalSize) fsSectors_ = std::min<std::uint64_t>(fsSectors_, 3ull * fatOffset_);
  // Three units of 1 MiB are the least that works: one before the FAT, at least one for the FAT
  // and at least one for the heap.
  if (fsSectors_ < 3ull * fatOffset_) throw FormatImpossible(CORVANE_HERE);
  if (target.wantedFatCount > 1) throw FormatImpossible(CORVANE_HERE);
  std::uint64_t spc = target.wantedClusterSectors;
  if (spc == 0) {
    // The limits count sectors, so the byte size at which they apply grows with the sector size:
    // 0x40000 sectors are 128 MiB at 512 bytes but 1 GiB at 4096. Above the last limit the cluster
    // grows just enough to keep the cluster count within its maximum, rounded up to a power of
    // two.
    if (fsSectors_ <= kSmallVolumeSectors)
      spc = 8;
    else if (fsSectors_ <= kMediumVolumeSectors)
      spc = 64;
    else if (fsSectors_ <= kLargeVolumeSectors)
      spc = 256;
    else
      spc = std::bit_ceil(CeilDiv(fsSectors_, ex::kMaxClusterCount));
  }
  // The boot sector stores the cluster size as a shift, so a wanted size such as 24 sectors cannot
  // be expressed and is refused.
  if (!std::has_single_bit(spc)) throw FormatImpossible(CORVANE_HERE);
  clusterShift_ = static_cast<std::uint8_t>(std::countr_zero(spc));
  if (sectorShift_ + clusterShift_ > ex::kMaxClusterShift) throw FormatImpossible(CORVANE_HERE);
  sectorsPerBlock_ = static_cast<std::uint32_t>(spc);

  std::uint64_t fatLength = 1;
  std::uint64_t heap = 0;
  std::uint64_t count = 0;
  // The FAT length depends on the cluster count, which depends on the heap start, which depends on
  // the FAT length, so the three are recomputed in rounds. For 1 GiB in 512-byte sectors with 64
  // per cluster, the first round gives heap 4096, 32704 clusters and a FAT of 256 sectors, and
  // later rounds change nothing. The count + 2 covers the two entries before the first cluster,
  // and an entry takes 4 bytes.
  for (std::uint32_t round = 0; round < kLayoutRounds; ++round) {
    heap = CeilDiv(fatOffset_ + fatLength, fatOffset_) * fatOffset_;
    count = heap < fsSectors_ ? std::min<std::uint64_t>((fsSectors_ - heap) / spc, ex::kMaxClusterCount) : 0;
    fatLength = CeilDiv(count + 2, sectorSize_ / 4);
  }
  // Each round sets the FAT length after the heap, so the last length is checked once more against
  // the heap it must fit below.
  if (heap > 0xFFFFFFFFull || fatOffset_ + fatLength > heap) throw FormatImpossible(CORVANE_HERE);
  fatLength_ = static_cast<std::uint32_t>(fatLength);
  clusterHeapOffset_ = static_cast<std::uint32_t>(heap);
  const std::uint64_t clusterSectors = spc;
  bitmapStart_ = heap;
  // Rounded up to sectors and then to clusters: 32704 clusters fill 8 sectors of 512 bytes, which
  // become 64 sectors when a cluster has 64.
  bitmapSectors_ = static_cast<std::uint32_t>(CeilDiv(CeilDiv(count, 8ull * sectorSize_), clusterSectors) * clusterSectors);
  upcaseStart_ = bitmapStart_ + bitmapSectors_;
  upcaseSectors_ =
      static_cast<std::uint32_t>(CeilDiv(CeilDiv(kCompressedUpcaseBytes, sectorSize_), clusterSectors) * clusterSectors);
  // The three areas follow each other without gaps and in whole clusters. Format depends on this
  // when it chains them in the FAT and marks them as the first used bits.
  rootStart_ = upcaseStart_ + upcaseSectors_;
  rootSectors_ = sectorsPerBlock_;
  const std::uint64_t metadataClusters = (bitmapSectors_ + upcaseSectors_ + rootSectors_) / clusterSectors;
  // Also catches a count of zero, which the loop gives when the heap would start at or past the
  // end.
  if (count < metadataClusters) throw FormatImpossible(CORVANE_HERE);
  rootCluster_ = static_cast<std::uint32_t>((rootStart_ - heap) / clusterSectors);
  blockCount_ = static_cast<std::uint32_t>(count);
  freeBlocks_ = static_cast<std::uint32_t>(count - metadataClusters);
  // Sectors left over after the last whole cluster are dropped from the file system's size.
  fsSectors_ = heap + count * clusterSectors;
  std::memset(label_, 0, sizeof label_);
  for (std::uint32_t i = 0; i < ex::kMaxLabelUnits && target.label[i]; ++i) label_[i] = target.label[i];
  std::memset(volumeId_, 0, sizeof volumeId_);
  Codec::ViewOver<Codec::HostRecord::SerialVolumeIdView>(volumeId_).SetSerial(CurrentUnixTime());
}

void ExFATProcessor::WriteBootSector(std::span<std::uint8_t> image) {
  ex::BootSector boot = ex::DecodeBootSector(image);
  // The image may come from a disk, so it is checked before either copy is overwritten.
  if ((boot.jump[0] != 0xE9 && boot.jump[0] != 0xEB) || boot.signature != ex::kBootSignature ||
      boot.fileSystemName != ex::kFileSystemName)
    throw InvalidFileSystem(CORVANE_HERE);
  const auto head = Codec::ViewOver<ex::BootRecordView>(image.data());
  head.SetPartitionOffset(startSector_);
  head.SetVolumeLength(partitionSectors_);
  // Computed only after the offset and the length are set, because it is taken over the image that
  // contains them. Changes to the image must come before this line.
  const std::uint32_t checksum = ex::BootChecksum(image, sectorSize_);
  ex::FillChecksumSector(image.subspan(std::size_t{ex::kChecksumSector} * sectorSize_, sectorSize_), checksum);
  WriteSectorsAndAdvance(0, kBootRegion, image);
  WriteSectorsAndAdvance(kBootRegion, kBootRegion, image);
}

void ExFATProcessor::ReadBootRegion(FSProcessor& from, std::span<std::uint8_t> image) {
  from.Read(0, kBootRegion, image);
}

// Restored boot sectors still describe the place they were saved from. The main region is read
// back from this volume and written again for its present place, which also rebuilds the backup
// region from the main one.
void ExFATProcessor::FixAfterRestore(const TargetParameters&) {
  AlignedBuffer image(std::size_t{kBootRegion} * sectorSize_, sectorSize_);
  ReadBootRegion(*this, image.Span());
  WriteBootSector(image.Span());
}

namespace {
// Calls io(cluster, run, bufferOffset) for each run of used clusters, from
// cluster `first` on, until `count` clusters are covered; `missing` raises
// the error of a bitmap with fewer used clusters than asked.
template <typename Io, typename Missing>
void ForEachUsedRun(const Bitmap& bitmap, std::uint32_t clusters, std::uint32_t first, std::uint32_t count,
                    std::uint64_t clusterBytes, Io io, Missing missing) {
  // The buffer is packed: gaps between runs take no room in it. For the bitmap 1 0 1 1 1, first 0
  // and count 3, io gets cluster 0 with run 1 at offset 0, then cluster 2 with run 2 at one
  // cluster's offset, and cluster 4 is left alone.
  std::uint32_t at = first;
  std::uint64_t offset = 0;
  while (count > 0) {
    const std::uint32_t c = bitmap.FindNthUsed(at, 0, clusters);
    // `missing` has to throw, since going on would pass a cluster beyond the end to io.
    if (c >= clusters) missing();
    std::uint32_t run = 1;
    while (run < count && c + run < clusters && bitmap.IsSet(c + run)) ++run;
    io(c, run, offset);
    offset += run * clusterBytes;
    count -= run;
    at = c + run;
  }
}
}  // namespace

// Positions come from this object's layout, not from that of `from`; they fit because
// CalculateParameters has copied the source's layout.
void ExFATProcessor::ReadBlocks(FSProcessor& from, const Bitmap& bitmap, std::uint32_t first, std::uint32_t count,
                                std::span<std::uint8_t> buffer) {
  const std::uint64_t clusterBytes = std::uint64_t{sectorsPerBlock_} * sectorSize_;
  ForEachUsedRun(
      bitmap, blockCount_, first, count, clusterBytes,
      [&](std::uint32_t c, std::uint32_t run, std::uint64_t offset) {
        from.Read(ClusterSector(c), std::uint64_t{run} * sectorsPerBlock_, buffer.subspan(offset, run * clusterBytes));
      },
      [] { ThrowInternalError(CORVANE_HERE, Msg::ExfatIntReadBlockCount); });
}

// Must be called with the same bitmap, first cluster and count as the ReadBlocks before it, so
// that the packed buffer falls apart into the same runs.
void ExFATProcessor::WriteBlocks(const Bitmap& bitmap, std::uint32_t first, std::uint32_t count,
                                 std::span<std::uint8_t> buffer) {
  const std::uint64_t clusterBytes = std::uint64_t{sectorsPerBlock_} * sectorSize_;
  ForEachUsedRun(
      bitmap, blockCount_, first, count, clusterBytes,
      [&](std::uint32_t c, std::uint32_t run, std::uint64_t offset) {
        WriteSectorsAndAdvance(ClusterSector(c), std::uint64_t{run} * sectorsPerBlock_,
                               buffer.subspan(offset, run * clusterBytes));
      },
      [] { ThrowInternalError(CORVANE_HERE, Msg::ExfatIntWriteBlockCount); });
}

void ExFATProcessor::Resize(FSProcessor& source) {
  auto* s = dynamic_cast<ExFATProcessor*>(&source);
  if (!s) throw ResizeImpossible(CORVANE_HERE);
  const bool sameDisk = OverlapsWith(source);
  AlignedBuffer boot(std::size_t{kBootRegion} * sectorSize_, sectorSize_);
  if (sameDisk && DeviceByteOffset() == source.DeviceByteOffset()) {
    // Same place (a larger partition): only the boot regions change.
    expectedSectors_ = 2 * kBootRegion;
    progress_.Start(expectedSectors_, sectorSize_);
    ReadBootRegion(source, boot.Span());
    WriteBootSector(boot.Span());
    CheckSectorsCopied();
    return;
  }
  // The bitmap is the source's, as the destination's own is not filled by CalculateParameters.
  // `last` becomes one past the highest used cluster, or 0 if none is used, and bounds the area
  // that has to be copied.
  const Bitmap& used = s->allocationBitmap_;
  std::uint32_t last = 0;
  for (std::uint32_t i = blockCount_; i > 0; --i)
    if (used.IsSet(i - 1)) {
      last = i;
      break;
    }
  const std::uint32_t usedCount = last ? used.CountUsed(0, last) : 0;
  expectedSectors_ = std::uint64_t{usedCount} * sectorsPerBlock_ + fatLength_ + 2 * kBootRegion;
  progress_.Start(expectedSectors_, sectorSize_);

  const std::uint64_t clusterBytes = std::uint64_t{sectorsPerBlock_} * sectorSize_;
  // The second term is at least 1, so a batch is never empty: with 32 MiB clusters the first
  // division gives 0 and the batch is one cluster.
  const std::uint32_t batch = static_cast<std::uint32_t>(
      std::max<std::uint64_t>(kBatchBytes / clusterBytes, 2 * kBootRegion / sectorsPerBlock_ + 1));
  AlignedBuffer buffer(batch * clusterBytes, sectorSize_);

  // The used clusters in batches: the first cluster of each batch and its size.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> batches;
  // A batch may span free clusters, as its second number counts used ones only. With a batch size
  // of 2 and clusters 0, 2, 3 and 7 in use, the batches are {0, 2} and {3, 2}.
  for (std::uint32_t i = 0, inBatch = 0; i < last; ++i) {
    if (!used.IsSet(i)) continue;
    if (inBatch == 0) batches.push_back({i, 0});
    ++batches.back().second;
    inBatch = (inBatch + 1) % batch;
  }
  auto copyBatch = [&](const std::pair<std::uint32_t, std::uint32_t>& b) {
    ReadBlocks(source, used, b.first, b.second, buffer.Span());
    WriteBlocks(used, b.first, b.second, buffer.Span());
  };
  // The FAT is copied through the same buffer, so a piece of it may not exceed the buffer's size
  // in sectors.
  const std::uint32_t chunkSectors = batch * sectorsPerBlock_;
  auto copyFat = [&](std::uint32_t first, std::uint32_t n) {
    source.Read(fatOffset_ + first, n, buffer.Span());
    WriteSectorsAndAdvance(fatOffset_ + first, n, buffer.Span());
  };

  // A move to the right over the used area goes from the top down, so that no
  // cluster is written over source data not yet read; every other move goes
  // from the bottom up.
  const std::uint64_t sourceUsedEnd =
      source.DeviceByteOffset() + (clusterHeapOffset_ + std::uint64_t{last} * sectorsPerBlock_) * sectorSize_;
  // If the used area reaches from 0 to 100 MiB, a move to 10 MiB goes from the top down, while one
  // to 200 MiB overwrites nothing still needed and goes from the bottom up.
  const bool backwards =
      sameDisk && DeviceByteOffset() > source.DeviceByteOffset() && DeviceByteOffset() < sourceUsedEnd;
  if (backwards) {
    // A shift, where the distance allows one, so that a cut leaves a move the
    // next run finishes: the boot region is read before the move's record
    // replaces it, and goes to the new place, with its new offset, once
    // everything else is there.
    ReadBootRegion(source, boot.Span());
    // The full sum is kept aside because the shift starts with the boot regions alone in
    // expectedSectors_.
    const std::uint64_t total = expectedSectors_;
    expectedSectors_ = 2 * kBootRegion;
    const std::uint64_t usedEnd = clusterHeapOffset_ + std::uint64_t{last} * sectorsPerBlock_;
    if (ShiftOverItself(source, usedEnd, {&used, sectorsPerBlock_, clusterHeapOffset_}, kFSExFAT)) {
      WriteBootSector(boot.Span());
      CheckSectorsCopied();
      return;
    }
    // The shift was not done, so the full sum and a fresh progress count are put back for the
    // plain copy.
    expectedSectors_ = total;
    progress_.Start(expectedSectors_, sectorSize_);
    // A batch is read whole before it is written, so it may overlap its own source. Whatever it
    // overwrites further up belongs to batches copied earlier.
    for (auto it = batches.rbegin(); it != batches.rend(); ++it) copyBatch(*it);
    std::uint32_t end = fatLength_;
    // The short piece at the top goes first, so that the rest divides into full pieces. A FAT of
    // 70000 sectors in pieces of 32768 is copied as 4464 sectors from 65536, then 32768 from
    // 32768, then 32768 from 0.
    std::uint32_t top = fatLength_ % chunkSectors;
    if (top == 0) top = std::min(chunkSectors, fatLength_);
    copyFat(end - top, top);
    end -= top;
    while (end > 0) {
      copyFat(end - chunkSectors, chunkSectors);
      end -= chunkSectors;
    }
    // The boot regions come last, because at the new place they can cover source FAT sectors or
    // clusters that were still to be copied.
    ReadBootRegion(source, boot.Span());
    WriteBootSector(boot.Span());
  } else {
    // Boot region, FAT and clusters go in the order they lie on the disk. In a move to the left,
    // each write then covers only source data that has been read already.
    ReadBootRegion(source, boot.Span());
    WriteBootSector(boot.Span());
    for (std::uint32_t first = 0; first < fatLength_; first += chunkSectors)
      copyFat(first, std::min(chunkSectors, fatLength_ - first));
    for (const auto& b : batches) copyBatch(b);
  }
  CheckSectorsCopied();
}

void ExFATProcessor::Format() {
  // Counts exactly the areas written below. The gaps between the backup boot region and the FAT,
  // and between the FAT and the heap, are neither written nor counted.
  expectedSectors_ = 2 * kBootRegion + std::uint64_t{fatLength_} + bitmapSectors_ + upcaseSectors_ + rootSectors_;
  progress_.Start(expectedSectors_, sectorSize_);

  // Boot region: the main boot sector, eight extended boot sectors ending in
  // 55 AA, the OEM parameter and reserved sectors (zero), the checksum sector.
  AlignedBuffer region(std::size_t{kBootRegion} * sectorSize_, sectorSize_);
  std::memset(region.Data(), 0, region.Size());
  ex::BootSector b;
  std::memcpy(b.jump.data(), kJump, sizeof kJump);
  b.fileSystemName = ex::kFileSystemName;
  b.fatOffset = fatOffset_;
  b.fatLength = fatLength_;
  b.clusterHeapOffset = clusterHeapOffset_;
  b.clusterCount = blockCount_;
  b.rootCluster = rootCluster_ + 2;
  b.serialNumber = Codec::ViewOver<Codec::HostRecord::ConstSerialVolumeIdView>(volumeId_).Serial();
  b.revision = ex::kRevision;
  b.bytesPerSectorShift = sectorShift_;
  b.sectorsPerClusterShift = clusterShift_;
  b.fatCount = 1;
  b.driveSelect = kDriveSelect;
  b.signature = ex::kBootSignature;
  ex::EncodeBootSector(b, region.Span());
  // The halt loop and the signatures of the extended sectors must be in place before
  // WriteBootSector, which takes the checksum of the image.
  std::memcpy(Codec::ViewOver<ex::BootRecordView>(region.Data()).BootCode().data(), kHaltLoop, sizeof kHaltLoop);
  ex::SignExtendedBootSectors(region.Span(), sectorSize_);
  WriteBootSector(region.Span());

  const std::uint64_t clusterSectors = sectorsPerBlock_;
  const std::uint32_t bitmapClusters = static_cast<std::uint32_t>(bitmapSectors_ / clusterSectors);
  const std::uint32_t upcaseClusters = static_cast<std::uint32_t>(upcaseSectors_ / clusterSectors);
  const std::uint32_t rootClusters = 1;
  const std::uint32_t metadataClusters = bitmapClusters + upcaseClusters + rootClusters;

  // Writes `sectors` sectors from `first`, filled by `fill` chunk by chunk
  // (at most 1 MiB at a time); `fill` gets the chunk and its byte offset.
  AlignedBuffer chunk(kZeroChunkBytes, sectorSize_);
  // `fill` can be called several times for one area, so it must write only what falls within the
  // chunk it gets. The chunk is cleared each time, as it still holds the previous contents.
  auto writeArea = [&](std::uint64_t first, std::uint64_t sectors, auto fill) {
    const std::uint64_t chunkSectors = kZeroChunkBytes / sectorSize_;
    for (std::uint64_t done = 0; done < sectors;) {
      const std::uint64_t n = std::min(chunkSectors, sectors - done);
      std::memset(chunk.Data(), 0, n * sectorSize_);
      fill(std::span<std::uint8_t>(chunk.Data(), n * sectorSize_), done * sectorSize_);
      WriteSectorsAndAdvance(first + done, n, chunk.Span());
      done += n;
    }
  };

  // FAT: the media and end entries, then the chains of the bitmap, the up-case
  // table and the root directory, one after the other from cluster 2.
  writeArea(fatOffset_, fatLength_, [&](std::span<std::uint8_t> bytes, std::uint64_t offset) {
    auto entry = [&](std::uint64_t n, std::uint32_t value) {
      const std::uint64_t at = n * 4;
      // Chunks begin and end on sector boundaries, so a 4-byte entry lies wholly inside one chunk
      // and is written exactly once.
      if (at >= offset && at + ex::FatEntryView::kSize <= offset + bytes.size())
        Codec::ViewOver<ex::FatEntryView>(bytes.data() + (at - offset)).SetValue(value);
    };
    entry(0, ex::kFatMedia);
    entry(1, ex::kFatEnd);
    std::uint32_t cluster = 2;
    // With one bitmap cluster, two for the up-case table and one for the root, entry 2 is an end
    // mark, 3 points to 4, and 4 and 5 are end marks.
    for (const std::uint32_t length : {bitmapClusters, upcaseClusters, rootClusters}) {
      for (std::uint32_t i = 0; i < length; ++i, ++cluster) entry(cluster, i + 1 < length ? cluster + 1 : ex::kFatEnd);
    }
  });
  // Allocation bitmap: the metadata clusters are used.
  writeArea(bitmapStart_, bitmapSectors_, [&](std::span<std::uint8_t> bytes, std::uint64_t offset) {
    // Lowest bit first: four metadata clusters make the first byte 0x0F.
    for (std::uint32_t i = 0; i < metadataClusters; ++i) {
      const std::uint64_t at = i / 8;
      if (at >= offset && at < offset + bytes.size()) bytes[at - offset] |= static_cast<std::uint8_t>(1u << (i % 8));
    }
  });
  const auto table = CompressedUpcaseTable();
  writeArea(upcaseStart_, upcaseSectors_, [&](std::span<std::uint8_t> bytes, std::uint64_t offset) {
    // The area is rounded up to clusters and can outlast the table. The test keeps the subtraction
    // from wrapping, and the remainder stays zero.
    if (offset < table.size())
      std::memcpy(bytes.data(), table.data() + offset, std::min<std::uint64_t>(table.size() - offset, bytes.size()));
  });
  // Root directory: the label, the bitmap and the up-case table entries.
  writeArea(rootStart_, rootSectors_, [&](std::span<std::uint8_t> bytes, std::uint64_t offset) {
    // The entries are all in the first chunk; a larger cluster is zero beyond it, which reads as
    // the end of the directory.
    if (offset != 0) return;
    std::uint8_t* e = bytes.data();
    std::uint32_t units = 0;
    while (units < ex::kMaxLabelUnits && label_[units]) ++units;
    const auto label = Codec::ViewOver<ex::LabelEntryView>(e);
    // A volume without a label still gets this entry, with the type for an empty one, so the
    // bitmap entry keeps its place as the second.
    label.SetType(units ? ex::kEntryLabel : ex::kEntryLabelEmpty);
    label.SetCharacterCount(static_cast<std::uint8_t>(units));
    for (std::uint32_t i = 0; i < units; ++i) label.SetUnit(i, label_[i]);
    const auto bitmap = Codec::ViewOver<ex::DataEntryView>(e + ex::kEntrySize);
    bitmap.SetType(ex::kEntryBitmap);
    bitmap.SetFirstCluster(2);
    // Gives the length of the whole area rounded to clusters; ReadControlStructures later reads
    // only the part its clusters need.
    bitmap.SetDataLength(std::uint64_t{bitmapSectors_} * sectorSize_);
    const auto upcase = Codec::ViewOver<ex::DataEntryView>(e + 2 * ex::kEntrySize);
    upcase.SetType(ex::kEntryUpcase);
    upcase.SetTableChecksum(ex::RotateAddChecksum(table));
    upcase.SetFirstCluster(2 + bitmapClusters);
    // Unlike the bitmap's, this is the exact length of the table, the same bytes that the checksum
    // above covers.
    upcase.SetDataLength(table.size());
  });
  CheckSectorsCopied();
}

}  // namespace resizer
