// The ReFS (version 3) processor: boot sector, superblock and checkpoint
// checks, the metadata trees and the used-cluster bitmap.
#include "core/resizer/refs/refs_processor.h"

#include "core/resizer/refs/refs_nodes.h"

#include <algorithm>
#include <cstring>

#include "core/codec/crc32c.h"
#include "core/codec/refs/refs_codec.h"
#include "core/codec/refs/refs_tree.h"
#include "core/resizer/generic/kinds.h"
#include "core/resizer/generic/operation.h"
#include "core/resizer/library/crc64.h"
#include "core/resizer/library/errors.h"
#include "messages/core_resizer.h"

namespace resizer {

namespace R = Codec::Refs;

namespace {

// Validates a version 3 volume from the boot sector down to its trees and derives label, free
// count and used-cluster bitmap from them. Control runs from the boot geometry to a superblock,
// from there to the newest checkpoint, and from its root references into the trees. One recursive
// walk reads all trees and hands leaf rows to a callback, which decides when to stop. Virtual
// cluster numbers can be resolved only after the container table is loaded, so ReadSuperblock,
// ReadControlStructures and GetBitmap must run in that order.
constexpr std::uint64_t kBandBytes = 64ull << 20;
constexpr std::uint32_t kDescriptorCrc32c = 0x08010000;
constexpr std::uint32_t kDescriptorCrc64 = 0x08020000;
// Table numbers of the system tables the processor reads.
constexpr std::uint32_t kObjectTable = 2;
constexpr std::uint32_t kAllocatorTable = 0x21;
constexpr std::uint32_t kContainerTable = 0x0B;
constexpr std::uint32_t kVolumeInformationTable = 0x500;
constexpr std::uint64_t kLabelKey = 0x510;
// Root references: the object table, the cluster allocator, the container
// table; 7, 8 and 12 hold physical cluster numbers.
constexpr std::uint32_t kObjectRoot = 0, kAllocatorRoot = 1, kContainerRoot = 7;
// The container root has to be physical: its tree supplies the very map that virtual numbers need.
bool PhysicalRoot(std::uint32_t i) { return i == 7 || i == 8 || i == 12; }
// Where a node's index area starts.
constexpr std::size_t kNodeBodyAt = 80;
// Lower bounds for offsets stored in the blocks, so that a list or reference cannot lie over the
// fixed fields at the start.
constexpr std::uint32_t kSuperblockMinimumOffset = 192;
constexpr std::uint32_t kCheckpointMinimumOffset = 200;
constexpr std::size_t kSuperblockLocatorAt = 0x78;
constexpr std::size_t kCheckpointLocatorAt = 0x58;
constexpr std::size_t kAllocatorBitsAt = R::kAllocatorBitsOffset;
constexpr std::uint16_t kAllFree = R::kAllocatorAllFree;

[[noreturn]] void Corrupt(const Common::ErrorLocation& where) { throw CorruptNode(where); }

bool IsTable(std::span<const std::uint8_t> node, std::uint32_t table) {
  const auto id = Codec::ViewOver<R::ConstTableIdentifierView>(node.data() + R::kTableIdentifierOffset);
  return id.High() == 0 && id.Table() == table && id.Reserved() == 0;
}

}  // namespace

void RegisterReFSProcessor() { RegisterProcessorClass<ReFSProcessor>(kFSReFS); }

std::uint32_t ReFSProcessor::GetType() const { return kFSReFS; }

void ReFSProcessor::ReadSuperblock() {
  std::uint8_t serial[8];
  const refs::BootGeometry geometry = refs::CheckBootSector(*this, 3, serial);
  sectorsPerBlock_ = geometry.sectorsPerCluster;
  blockCount_ = geometry.clusters;
  // 16384 clusters of 4 KiB, or 1024 of 64 KiB.
  clustersPerBand_ = static_cast<std::uint32_t>(kBandBytes / (std::uint64_t{sectorsPerBlock_} * sectorSize_));
  // The serial number fills the first 8 bytes; clearing first leaves no old bytes in whatever
  // follows them.
  std::memset(volumeId_, 0, sizeof volumeId_);
  std::memcpy(volumeId_, serial, sizeof serial);
  freeBlocks_ = 0;
  // With the map empty, ValidateReference refuses every virtual reference until LoadContainers has
  // run.
  containerStarts_.clear();
}

// Turns a virtual number into a place on the volume. Half the band number is the container index,
// and the remainder is the offset inside the container. With 16384 clusters per band, cluster
// 98314 is band 6, offset 10, and gives containerStarts_[3] + 10. There is no bounds check here,
// so the number must have passed ValidateReference.
std::uint64_t ReFSProcessor::PhysicalCluster(std::uint64_t cluster, bool physical) const {
  if (physical) return cluster;
  return containerStarts_[cluster / clustersPerBand_ / 2] + cluster % clustersPerBand_;
}

// Expects at least kReferenceBytes bytes. Throws for a bad reference instead of returning a
// failure, so callers use the result directly.
std::uint32_t ReFSProcessor::ValidateReference(std::span<const std::uint8_t> bytes, bool physical) const {
  const auto ref = Codec::ViewOver<R::ConstReferenceView>(bytes.data());
  // The last non-zero slot sets the count, and a zero before it is damage: 5, 0, 7, 0 gives k = 3
  // and fails at the second slot. Four zeros leave k = 1 and fail at the first.
  std::uint32_t k = 1;
  for (std::uint32_t i = 0; i < 4; ++i)
    if (ref.Block(i) != 0) k = i + 1;
  for (std::uint32_t i = 0; i < k; ++i) {
    const std::uint64_t c = ref.Block(i);
    if (c == 0) Corrupt(CORVANE_HERE);
    if (physical) {
      if (c >= blockCount_) Corrupt(CORVANE_HERE);
    } else {
      // Only even bands are valid in virtual numbers, and half the band must index a loaded
      // container; PhysicalCluster depends on both.
      const std::uint64_t band = c / clustersPerBand_;
      if (band % 2 != 0 || band >= (std::uint64_t{1} << 33) || band / 2 >= containerStarts_.size())
        Corrupt(CORVANE_HERE);
    }
  }
  const bool crc32c = ref.Descriptor() == kDescriptorCrc32c && ref.Length() == 4;
  const bool crc64 = ref.Descriptor() == kDescriptorCrc64 && ref.Length() == 8;
  if (!crc32c && !crc64) Corrupt(CORVANE_HERE);
  return k;
}

// An unknown descriptor gives false, not an exception, because self references arrive here without
// passing ValidateReference. That lets the caller go on to another copy.
bool ReFSProcessor::ChecksumMatches(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> reference) const {
  const auto ref = Codec::ViewOver<R::ConstReferenceView>(reference.data());
  if (ref.Descriptor() == kDescriptorCrc32c && ref.Length() == 4)
    return Codec::Crc32cUpdate(bytes.data(), bytes.size(), 0) == ref.Checksum();
  if (ref.Descriptor() == kDescriptorCrc64 && ref.Length() == 8) return Crc64(bytes) == ref.Checksum();
  return false;
}

// The block carries the reference that describes it, checksum included. buffer must be one cluster
// long; it holds the block unchanged after a successful check, ready for the caller to read.
bool ReFSProcessor::ReadSelfReferencedBlock(std::uint64_t cluster, const char* magic, std::uint32_t locatorAt,
                                            std::uint32_t minimumOffset, AlignedBuffer& buffer) {
  const std::uint32_t clusterBytes = sectorsPerBlock_ * sectorSize_;
  Read(cluster * sectorsPerBlock_, sectorsPerBlock_, buffer.Span());
  std::uint8_t* block = buffer.Data();
  const auto head = Codec::ViewOver<R::ConstBlockHeaderView>(block);
  if (std::memcmp(head.Signature().data(), magic, 4) != 0 || head.BlockNumber() != cluster) return false;
  const auto locator = Codec::ViewOver<R::ConstLocatorView>(block + locatorAt);
  const std::uint64_t at = locator.Offset();
  if (locator.Length() != R::kSelfReferenceBytes || at < minimumOffset || at + R::kSelfReferenceBytes > clusterBytes)
    return false;
  const auto self = Codec::ViewOver<R::ConstReferenceView>(block + at);
  if (self.Block(0) != cluster || self.Block(1) != 0 || self.Block(2) != 0 || self.Block(3) != 0) return false;
  // The checksum was taken with the reference's own bytes as zero, so they are blanked for the
  // calculation and put back afterwards.
  std::array<std::uint8_t, R::kSelfReferenceBytes> saved;
  std::memcpy(saved.data(), block + at, saved.size());
  std::memset(block + at, 0, saved.size());
  const bool ok = ChecksumMatches(std::span<const std::uint8_t>(block, clusterBytes), saved);
  std::memcpy(block + at, saved.data(), saved.size());
  return ok;
}

void ReFSProcessor::ReadControlStructures(std::uint32_t, const PartitionParameters*) {
  const std::uint32_t clusterBytes = sectorsPerBlock_ * sectorSize_;
  AlignedBuffer buffer(clusterBytes, sectorSize_);
  // The superblock: the copy at n - 3, else the one at n - 2.
  if (!ReadSelfReferencedBlock(blockCount_ - 3, "SUPB", kSuperblockLocatorAt, kSuperblockMinimumOffset, buffer) &&
      !ReadSelfReferencedBlock(blockCount_ - 2, "SUPB", kSuperblockLocatorAt, kSuperblockMinimumOffset, buffer))
    Corrupt(CORVANE_HERE);
  // The second copy is read only when the first fails, so buffer holds whichever one passed.
  const auto super = Codec::ViewOver<R::ConstSuperBlockView>(buffer.Data());
  const std::uint64_t listAt = super.CheckpointListOffset(), count = super.CheckpointCount();
  // The division keeps the whole list inside the cluster: with 4096 bytes and a list at 192, at
  // most 488 entries fit.
  if (listAt < kSuperblockMinimumOffset || listAt > clusterBytes || count < 2 || count > (clusterBytes - listAt) / 8)
    Corrupt(CORVANE_HERE);
  std::vector<std::uint64_t> checkpoints(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    checkpoints[i] = Codec::ViewOver<R::ConstClusterNumberView>(buffer.Data() + listAt + 8 * i).Value();
    // Checkpoints must lie below the superblock copies. The 512 MiB minimum size keeps blockCount_
    // - 3 from wrapping.
    if (checkpoints[i] == 0 || checkpoints[i] >= blockCount_ - 3) Corrupt(CORVANE_HERE);
  }
  // The newest valid checkpoint; a later one wins a tie.
  AlignedBuffer best(clusterBytes, sectorSize_);
  // If no checkpoint turns out valid, the zeroed block has a reference count of 0 and fails the
  // kRootReferences check below.
  std::memset(best.Data(), 0, clusterBytes);
  bool found = false;
  std::uint64_t bestSequence = 0;
  for (const std::uint64_t c : checkpoints) {
    // One damaged checkpoint is no error as long as another is valid.
    if (!ReadSelfReferencedBlock(c, "CHKP", kCheckpointLocatorAt, kCheckpointMinimumOffset, buffer)) continue;
    const std::uint64_t sequence = Codec::ViewOver<R::ConstCheckpointView>(buffer.Data()).Sequence();
    if (!found || sequence >= bestSequence) {
      std::memcpy(best.Data(), buffer.Data(), clusterBytes);
      bestSequence = sequence;
      found = true;
    }
  }
  const auto checkpoint = Codec::ViewOver<R::ConstCheckpointView>(best.Data());
  if (checkpoint.TreeReferenceCount() != kRootReferences) Corrupt(CORVANE_HERE);
  for (std::uint32_t i = 0; i < kRootReferences; ++i) {
    const std::uint32_t at = checkpoint.TreeReferenceOffset(i);
    if (at <= 199 || at > clusterBytes - kReferenceBytes) Corrupt(CORVANE_HERE);
    // The roots are copied out because best is gone when this method returns, while GetBitmap
    // still needs the allocator root.
    std::memcpy(roots_[i].data(), best.Data() + at, kReferenceBytes);
  }
  // Must come before the loop below: virtual roots are checked against containerStarts_. Traverse
  // checks the container root itself, by physical number.
  LoadContainers();
  for (std::uint32_t i = 0; i < kRootReferences; ++i) ValidateReference(roots_[i], PhysicalRoot(i));
  Reference volumeInformation{};
  FindVolumeInformation(volumeInformation);
  // Cleared first, so a volume with no label row gets an empty label and not an earlier one.
  std::fill(std::begin(label_), std::end(label_), u'\0');
  Traverse(volumeInformation, kVolumeInformationTable, false, [&](const refs::NodeRow& row) {
    if (row.key.size() != 8) Corrupt(CORVANE_HERE);
    const std::uint64_t key = Codec::ViewOver<R::ConstNumberKeyView>(row.key.data()).Value();
    // Keys come in ascending order, so smaller ones are passed over and the first one at or above
    // kLabelKey ends the walk.
    if (key < kLabelKey) return false;
    if (key == kLabelKey) {
      // An odd last byte is dropped, and one unit is kept back for the terminating zero.
      const std::size_t units = std::min<std::size_t>(row.value.size() / 2, kLabelUnits - 1);
      for (std::size_t i = 0; i < units; ++i) label_[i] = R::TextUnit(row.value.data(), i);
    }
    return true;
  });
  std::uint64_t free = 0;
  WalkAllocator([&](std::uint64_t, std::uint64_t clusters, std::uint16_t freeCount, std::span<const std::uint8_t>) {
    // kAllFree is a marker, not a number of clusters; such a record adds its whole range.
    free += freeCount == kAllFree ? clusters : freeCount;
  });
  // The cap keeps the sum within the volume and within 32 bits.
  freeBlocks_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(free, blockCount_));
}

// Fills containerStarts_ so that a container's number is its index. The first two entries are
// placeholders, and rows start at number 2. A volume of 512 MiB has 8 bands, so wanted is 10 and
// the rows must be numbered 2 to 9.
void ReFSProcessor::LoadContainers() {
  const std::uint64_t wanted = std::uint64_t{blockCount_} / clustersPerBand_ + 2;
  containerStarts_.assign(2, 0);
  Traverse(roots_[kContainerRoot], kContainerTable, true, [&](const refs::NodeRow& row) {
    // The size limit stops a table with too many rows before the vector grows past wanted.
    if (row.key.size() != 16 || row.value.size() <= 15 || containerStarts_.size() >= wanted) Corrupt(CORVANE_HERE);
    const auto key = Codec::ViewOver<R::ConstPairKeyView>(row.key.data());
    // Comparing with the current size refuses gaps, duplicates and rows out of order in one test.
    if (key.First() != containerStarts_.size()) Corrupt(CORVANE_HERE);
    // The start is found from the end of the value, whose length may vary; the size check above
    // guarantees these 16 bytes.
    const auto tail = Codec::ViewOver<R::ConstContainerTailView>(row.value.data() + row.value.size() - 16);
    const std::uint64_t start = tail.Start(), second = tail.Second();
    if (start >= blockCount_ || start % clustersPerBand_ != 0 || second % clustersPerBand_ != 0)
      Corrupt(CORVANE_HERE);
    containerStarts_.push_back(start);
    return false;
  });
  if (containerStarts_.size() != wanted) Corrupt(CORVANE_HERE);
}

// Searches the object table for key (0, 0x500). The walk ends there or at the first key beyond it,
// and every reference passed on the way is validated too.
void ReFSProcessor::FindVolumeInformation(Reference& volumeInformation) {
  bool found = false;
  Traverse(roots_[kObjectRoot], kObjectTable, false, [&](const refs::NodeRow& row) {
    if (row.key.size() != 16 || row.value.size() < 32 + kReferenceBytes) Corrupt(CORVANE_HERE);
    const std::span<const std::uint8_t> reference = row.value.subspan(32, kReferenceBytes);
    ValidateReference(reference, false);
    const auto key = Codec::ViewOver<R::ConstPairKeyView>(row.key.data());
    if (key.First() != 0) return true;
    if (key.Second() == kVolumeInformationTable) {
      // A copy is needed because the row points into Traverse's node buffer, which is freed when
      // the walk ends.
      std::memcpy(volumeInformation.data(), reference.data(), kReferenceBytes);
      found = true;
    }
    return key.Second() >= kVolumeInformationTable;
  });
  if (!found) Corrupt(CORVANE_HERE);
}

// Each level keeps its own node buffer while it visits children, so rows stay valid during a
// callback but not after it.
bool ReFSProcessor::Traverse(std::span<const std::uint8_t> reference, std::uint32_t table, bool physical,
                             const RowVisitor& visit, std::uint32_t depth) {
  // A child reference that leads back up would recurse without end.
  if (depth >= kMaxTreeDepth) Corrupt(CORVANE_HERE);
  const std::uint32_t k = ValidateReference(reference, physical);
  const auto ref = Codec::ViewOver<R::ConstReferenceView>(reference.data());
  // walkedNodes_ serves one walk at a time: a visitor that started another Traverse would clear
  // the set of the outer one.
  if (depth == 0) walkedNodes_.clear();
  // The low bit keeps the two numberings apart: cluster 5 is stored as 10 when virtual and 11 when
  // physical.
  if (!walkedNodes_.insert(ref.Block(0) << 1 | (physical ? 1 : 0)).second) Corrupt(CORVANE_HERE);
  const std::uint32_t clusterBytes = sectorsPerBlock_ * sectorSize_;
  const std::uint32_t nodeBytes = k * clusterBytes;
  AlignedBuffer buffer(nodeBytes, sectorSize_);
  // Each cluster is mapped by itself, since the clusters of one node need not be adjacent on the
  // volume.
  for (std::uint32_t i = 0; i < k; ++i)
    Read(PhysicalCluster(ref.Block(i), physical) * sectorsPerBlock_, sectorsPerBlock_,
         std::span<std::uint8_t>(buffer.Data() + std::size_t{i} * clusterBytes, clusterBytes));
  const std::span<const std::uint8_t> node(buffer.Data(), nodeBytes);
  const auto head = Codec::ViewOver<R::ConstBlockHeaderView>(node.data());
  // Signature, own number and table guard against a well-formed block from elsewhere. The checksum
  // sits in the parent's reference, so nothing has to be blanked here.
  if (std::memcmp(head.Signature().data(), "MSB+", 4) != 0 || head.BlockNumber() != ref.Block(0) ||
      !IsTable(node, table) || !ChecksumMatches(node, reference))
    Corrupt(CORVANE_HERE);

  const std::vector<refs::NodeRow> entries = refs::ParseIndexArea(node.subspan(kNodeBodyAt), false);
  // An empty node has nothing to stop for; false lets the walk go on with its siblings.
  if (entries.empty()) return false;
  // The last row's flag decides for the whole node: either all rows are child references or all go
  // to the visitor.
  if (entries.back().flags & R::kBranchRow) {
    for (const refs::NodeRow& e : entries) {
      if (e.value.size() != kReferenceBytes) Corrupt(CORVANE_HERE);
      // A stop is passed up through every level, so no further node is read.
      if (Traverse(e.value, table, physical, visit, depth + 1)) return true;
    }
    return false;
  }
  for (const refs::NodeRow& e : entries)
    if (visit(e)) return true;
  return false;
}

// Checks each record's range before passing it on, but not that its bits are present; GetBitmap
// does that, as the free count alone does not need them.
void ReFSProcessor::WalkAllocator(const std::function<void(std::uint64_t, std::uint64_t, std::uint16_t,
                                                           std::span<const std::uint8_t>)>& record) {
  std::uint64_t end = 0;
  Traverse(roots_[kAllocatorRoot], kAllocatorTable, false, [&](const refs::NodeRow& row) {
    if (row.key.size() != 16 || row.value.size() < kAllocatorBitsAt || row.keyOffset != row.valueOffset)
      Corrupt(CORVANE_HERE);
    const auto rec = Codec::ViewOver<R::ConstAllocatorRecordView>(row.value.data());
    const std::uint64_t first = rec.FirstCluster(), count = rec.ClusterCount();
    const std::uint16_t free = rec.FreeCount();
    // Records must ascend without overlap, though gaps are allowed: after one ending at 16384, a
    // start of 16000 is refused and 20000 is accepted. The middle test catches a sum that wraps.
    if (first < end || first + count < first || first + count > blockCount_) Corrupt(CORVANE_HERE);
    end = first + count;
    record(first, count, free, row.value);
    return false;
  });
}

void ReFSProcessor::GetBitmap(Bitmap& bitmap) {
  Bitmap used;
  used.Create(blockCount_);
  used.SetRange(0, blockCount_, true);
  WalkAllocator([&](std::uint64_t first, std::uint64_t count, std::uint16_t free, std::span<const std::uint8_t> value) {
    const auto from = static_cast<std::uint32_t>(first);
    // A wholly free record is cleared in one step without reading its bits.
    if (free == kAllFree || free == count) {
      used.SetRange(from, static_cast<std::uint32_t>(first + count), false);
      return;
    }
    // Rounded up to whole bytes: 10 clusters need 2.
    if (value.size() < kAllocatorBitsAt + (count + 7) / 8) Corrupt(CORVANE_HERE);
    const std::uint8_t* bits = value.data() + kAllocatorBitsAt;
    // A set bit means used, lowest bit first: cluster first + 10 is bit 2 of byte 1.
    for (std::uint64_t i = 0; i < count; ++i)
      if (!(bits[i / 8] & (1u << (i % 8)))) used.Set(static_cast<std::uint32_t>(first + i), false);
  });
  // The swap comes last, so a walk that throws leaves the caller's bitmap as it was.
  used.Swap(bitmap);
}

// The base's copy has to finish first, because the backup is made from the boot sector now in
// place on this side.
void ReFSProcessor::Resize(FSProcessor& source) {
  NoResizeFSProcessor::Resize(source);
  refs::WriteBackupBootSector(*this);
}

}  // namespace resizer
