// The ReFS version 1 processor: boot sector, superblock and checkpoint
// pages, the object table, the volume information and the cluster allocator.
#include "core/resizer/refs/refs_v1_processor.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/codec/refs/refs_tree.h"
#include "core/resizer/generic/kinds.h"
#include "core/resizer/generic/operation.h"
#include "core/resizer/library/crc64.h"
#include "core/resizer/library/errors.h"

namespace resizer {

namespace R = Codec::Refs;

namespace {

// Reads a version 1 volume in fixed-size pages and derives label, free count and used-cluster
// bitmap from its trees. Page numbers in references are used directly, with no container map in
// between, so roots can be checked as soon as they are copied from the checkpoint. The trees and
// the allocator's records count in pages, four to a cluster, while results are in clusters.
// ReadSuperblock supplies the geometry, ReadControlStructures the roots, and GetBitmap depends on
// both.
constexpr std::uint32_t kDescriptorCrc64V1 = 0x08020000;
constexpr std::uint32_t kObjectTableV1 = 2;
constexpr std::uint32_t kAllocatorTableV1 = 13;
constexpr std::uint32_t kVolumeInformationTableV1 = 0x500;
constexpr std::uint64_t kLabelKeyV1 = 0x510;
constexpr std::uint32_t kObjectRootV1 = 0, kAllocatorRootV1 = 2;
constexpr std::size_t kSuperblockLocatorAtV1 = 0x58;
constexpr std::size_t kCheckpointLocatorAtV1 = 0x38;
constexpr std::uint32_t kSuperblockMinimumOffsetV1 = 160;
constexpr std::uint32_t kCheckpointMinimumOffsetV1 = 116;
// The last offset at which a whole reference still fits in a page.
constexpr std::uint32_t kLastReferenceOffsetV1 = ReFSv1Processor::kPageBytes - ReFSv1Processor::kReferenceBytes;
constexpr std::size_t kNodeBodyAtV1 = 48;

}  // namespace

void RegisterReFS1Processor() { RegisterProcessorClass<ReFSv1Processor>(kFSReFS1); }

std::uint32_t ReFSv1Processor::GetType() const { return kFSReFS1; }

void ReFSv1Processor::ReadSuperblock() {
  std::uint8_t serial[8];
  const refs::BootGeometry geometry = refs::CheckBootSector(*this, 1, serial);
  sectorsPerBlock_ = geometry.sectorsPerCluster;
  blockCount_ = geometry.clusters;
  // The id is cleared as a whole because the serial number sets only its first 8 bytes.
  std::memset(volumeId_, 0, sizeof volumeId_);
  std::memcpy(volumeId_, serial, sizeof serial);
  freeBlocks_ = 0;
}

// Page 0 and the pages from Pages() - 3 up, where the superblock copies lie, are refused as
// targets. CRC-64 with a length of 8 is the only checksum form accepted. Every reference that
// Traverse follows passes through here.
void ReFSv1Processor::ValidateReference(std::span<const std::uint8_t> bytes) const {
  const auto ref = Codec::ViewOver<R::ConstReferenceV1View>(bytes.data());
  if (ref.Block() == 0 || ref.Block() >= Pages() - 3 || ref.Descriptor() != kDescriptorCrc64V1 || ref.Length() != 8)
    throw CorruptNode(CORVANE_HERE);
}

// Converts a page number to sectors; buffer must be exactly one page long.
void ReFSv1Processor::ReadPage(std::uint64_t page, AlignedBuffer& buffer) {
  const std::uint64_t sectors = kPageBytes / sectorSize_;
  Read(page * sectors, sectors, buffer.Span());
}

// False means this copy is unusable and the caller may try another. No signature is compared: the
// page's own number, its self reference and the checksum identify it.
bool ReFSv1Processor::ReadSelfReferencedPage(std::uint64_t page, std::uint32_t locatorAt, std::uint32_t minimumOffset,
                                             AlignedBuffer& buffer) {
  ReadPage(page, buffer);
  std::uint8_t* block = buffer.Data();
  if (Codec::ViewOver<R::ConstBlockHeaderV1View>(block).BlockNumber() != page) return false;
  const auto locator = Codec::ViewOver<R::ConstLocatorView>(block + locatorAt);
  const std::uint32_t at = locator.Offset();
  // These bounds keep the zeroing below inside the page and away from its fixed fields.
  if (locator.Length() != kReferenceBytes || at < minimumOffset || at > kLastReferenceOffsetV1) return false;
  Reference saved;
  std::memcpy(saved.data(), block + at, saved.size());
  const auto self = Codec::ViewOver<R::ConstReferenceV1View>(saved.data());
  if (self.Block() != page || self.Descriptor() != kDescriptorCrc64V1 || self.Length() != 8) return false;
  // The stored checksum was taken with the reference zeroed. It is compared through saved, and the
  // bytes are then restored so that the caller sees the page as read.
  std::memset(block + at, 0, saved.size());
  const bool ok = Crc64(std::span<const std::uint8_t>(block, kPageBytes)) == self.Checksum();
  std::memcpy(block + at, saved.data(), saved.size());
  return ok;
}

void ReFSv1Processor::ReadControlStructures(std::uint32_t, const PartitionParameters*) {
  AlignedBuffer buffer(kPageBytes, sectorSize_);
  const std::uint64_t pages = Pages();
  if (!ReadSelfReferencedPage(pages - 3, kSuperblockLocatorAtV1, kSuperblockMinimumOffsetV1, buffer) &&
      !ReadSelfReferencedPage(pages - 2, kSuperblockLocatorAtV1, kSuperblockMinimumOffsetV1, buffer))
    throw CorruptNode(CORVANE_HERE);
  // buffer holds the copy that passed, since the second is read only if the first fails.
  const auto super = Codec::ViewOver<R::ConstSuperBlockV1View>(buffer.Data());
  const std::uint64_t listAt = super.CheckpointListOffset(), count = super.CheckpointCount();
  // listAt is limited to the page before the subtraction, and the division keeps every 8-byte
  // entry inside it.
  if (listAt < kSuperblockMinimumOffsetV1 || listAt > kPageBytes || count < 2 || count > (kPageBytes - listAt) / 8)
    throw CorruptNode(CORVANE_HERE);
  std::vector<std::uint64_t> checkpoints(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    checkpoints[i] = Codec::ViewOver<R::ConstClusterNumberView>(buffer.Data() + listAt + 8 * i).Value();
    // Checkpoints must lie below the superblock copies, as all referenced pages must.
    if (checkpoints[i] == 0 || checkpoints[i] >= pages - 3) throw CorruptNode(CORVANE_HERE);
  }
  AlignedBuffer best(kPageBytes, sectorSize_);
  // With no valid checkpoint the page stays zero, and its count of 0 fails the kRootReferences
  // check.
  std::memset(best.Data(), 0, kPageBytes);
  bool found = false;
  std::uint64_t bestSequence = 0;
  for (const std::uint64_t page : checkpoints) {
    // A damaged checkpoint is skipped; the others may still serve.
    if (!ReadSelfReferencedPage(page, kCheckpointLocatorAtV1, kCheckpointMinimumOffsetV1, buffer)) continue;
    const std::uint64_t sequence = Codec::ViewOver<R::ConstCheckpointV1View>(buffer.Data()).Sequence();
    // The first valid page is taken whatever its sequence; after that an equal sequence replaces
    // the earlier one.
    if (!found || sequence >= bestSequence) {
      std::memcpy(best.Data(), buffer.Data(), kPageBytes);
      bestSequence = sequence;
      found = true;
    }
  }
  const auto checkpoint = Codec::ViewOver<R::ConstCheckpointV1View>(best.Data());
  if (checkpoint.TreeReferenceCount() != kRootReferences) throw CorruptNode(CORVANE_HERE);
  for (std::uint32_t i = 0; i < kRootReferences; ++i) {
    const std::uint32_t at = checkpoint.TreeReferenceOffset(i);
    if (at < kCheckpointMinimumOffsetV1 || at > kLastReferenceOffsetV1) throw CorruptNode(CORVANE_HERE);
    // Copied into the object because the allocator root is used again by GetBitmap, long after
    // best is gone.
    std::memcpy(roots_[i].data(), best.Data() + at, kReferenceBytes);
    ValidateReference(roots_[i]);
  }
  // The volume information's reference, from the object table.
  Reference volumeInformation{};
  bool haveVolumeInformation = false;
  Traverse(roots_[kObjectRootV1], kObjectTableV1, [&](const refs::NodeRow& row) {
    if (row.key.size() != 16 || row.value.size() < kReferenceBytes) throw CorruptNode(CORVANE_HERE);
    // The reference stands at the very start of the value here.
    ValidateReference(row.value);
    const auto key = Codec::ViewOver<R::ConstPairKeyView>(row.key.data());
    // Rows come in key order, so a non-zero first half means the wanted key (0, 0x500) can no
    // longer follow.
    if (key.First() != 0) return true;
    if (key.Second() == kVolumeInformationTableV1) {
      // The row's bytes live in a page buffer that the walk frees, so the reference is copied out.
      std::memcpy(volumeInformation.data(), row.value.data(), kReferenceBytes);
      haveVolumeInformation = true;
    }
    return key.Second() >= kVolumeInformationTableV1;
  });
  if (!haveVolumeInformation) throw CorruptNode(CORVANE_HERE);
  // Without a label row the label stays empty.
  std::fill(std::begin(label_), std::end(label_), u'\0');
  Traverse(volumeInformation, kVolumeInformationTableV1, [&](const refs::NodeRow& row) {
    if (row.key.size() != 8) throw CorruptNode(CORVANE_HERE);
    const std::uint64_t key = Codec::ViewOver<R::ConstNumberKeyView>(row.key.data()).Value();
    if (key < kLabelKeyV1) return false;
    if (key == kLabelKeyV1) {
      // Half the byte count, rounded down, and one unit less than the array at most, so the
      // closing zero remains.
      const std::size_t units = std::min<std::size_t>(row.value.size() / 2, kLabelUnits - 1);
      for (std::size_t i = 0; i < units; ++i) label_[i] = R::TextUnit(row.value.data(), i);
    }
    return true;
  });
  // Free: every cluster but the ones a record marks used.
  std::uint64_t free = blockCount_;
  // The records hold no free count that is used here, so set bits are counted one by one.
  // WalkAllocator has already checked that the bits cover all clusters and that no two records
  // overlap, so no cluster is subtracted twice.
  WalkAllocator([&](std::uint64_t, std::uint64_t clusters, std::span<const std::uint8_t> bits) {
    for (std::uint64_t i = 0; i < clusters; ++i)
      if (bits[i / 8] & (1u << (i % 8))) --free;
  });
  freeBlocks_ = static_cast<std::uint32_t>(free);
}

// Visits leaf rows in index order and returns true as soon as the visitor does. Rows point into
// this level's page buffer and are valid only during the callback.
bool ReFSv1Processor::Traverse(std::span<const std::uint8_t> reference, std::uint32_t table, const RowVisitor& visit,
                               std::uint32_t depth) {
  // A child reference that leads back up would recurse without end.
  if (depth >= kMaxTreeDepth) throw CorruptNode(CORVANE_HERE);
  ValidateReference(reference);
  const auto ref = Codec::ViewOver<R::ConstReferenceV1View>(reference.data());
  // The set is shared by all walks and cleared at the root, so a visitor must not start a walk of
  // its own.
  if (depth == 0) walkedPages_.clear();
  if (!walkedPages_.insert(ref.Block()).second) throw CorruptNode(CORVANE_HERE);
  AlignedBuffer buffer(kPageBytes, sectorSize_);
  ReadPage(ref.Block(), buffer);
  const std::span<const std::uint8_t> node(buffer.Data(), kPageBytes);
  const auto id = Codec::ViewOver<R::ConstTableIdentifierView>(node.data() + R::kTableIdentifierOffsetV1);
  // The checksum comes from the parent's reference and covers the whole page; the page number and
  // table identifier reject an intact page that belongs elsewhere.
  if (Codec::ViewOver<R::ConstBlockHeaderV1View>(node.data()).BlockNumber() != ref.Block() ||
      Crc64(node) != ref.Checksum() || id.High() != 0 || id.Table() != table || id.Reserved() != 0)
    throw CorruptNode(CORVANE_HERE);
  // true selects the shorter header and takes row offsets as whole 32-bit values.
  const std::vector<refs::NodeRow> rows = refs::ParseIndexArea(node.subspan(kNodeBodyAtV1), true);
  if (rows.empty()) return false;
  // One flag, the last row's, settles whether the node holds children or data.
  if (rows.back().flags & R::kBranchRow) {
    for (const refs::NodeRow& row : rows) {
      if (row.value.size() != kReferenceBytes) throw CorruptNode(CORVANE_HERE);
      // Passing true upward ends the loops on all levels, so later siblings are not read.
      if (Traverse(row.value, table, visit, depth + 1)) return true;
    }
    return false;
  }
  for (const refs::NodeRow& row : rows)
    if (visit(row)) return true;
  return false;
}

// Turns page-based records into clusters for the callback, with bits that are sure to cover the
// count it is given.
void ReFSv1Processor::WalkAllocator(
    const std::function<void(std::uint64_t, std::uint64_t, std::span<const std::uint8_t>)>& record) {
  std::uint64_t end = 0;
  Traverse(roots_[kAllocatorRootV1], kAllocatorTableV1, [&](const refs::NodeRow& row) {
    if (row.key.size() != 16 || row.value.size() < R::AllocatorRecordV1View::kSize || row.keyOffset != row.valueOffset)
      throw CorruptNode(CORVANE_HERE);
    const auto rec = Codec::ViewOver<R::ConstAllocatorRecordV1View>(row.value.data());
    const std::uint64_t first = rec.FirstUnit(), units = rec.UnitCount();
    const std::uint64_t bitsAt = rec.BitsOffset(), bitsLength = rec.BitsLength();
    // Whole clusters only, so the divisions by 4 below lose nothing.
    if (first % 4 != 0 || units % 4 != 0 || rec.Kind() != R::kAllocatorV1Kind) throw CorruptNode(CORVANE_HERE);
    // The offset is checked before it is subtracted. One bit stands for a cluster, not a page:
    // 16384 units are 4096 clusters and need 512 bytes.
    if (bitsAt < R::AllocatorRecordV1View::kSize || bitsAt > row.value.size() ||
        bitsLength > row.value.size() - bitsAt || bitsLength < (units / 4 + 7) / 8)
      throw CorruptNode(CORVANE_HERE);
    // Keeps the records ascending and apart, with gaps allowed, and refuses a sum that wraps. The
    // comparison is in pages, like the stored numbers.
    if (first < end || first + units < first || first + units > Pages()) throw CorruptNode(CORVANE_HERE);
    end = first + units;
    // A record at unit 64 with 32 units is passed on as cluster 16 with 8 clusters.
    record(first / 4, units / 4, row.value.subspan(bitsAt, bitsLength));
    return false;
  });
}

void ReFSv1Processor::GetBitmap(Bitmap& bitmap) {
  // Clusters no record covers stay used: the allocator says nothing of
  // them, and a copy that skipped them could lose data.
  Bitmap used;
  used.Create(blockCount_);
  used.SetRange(0, blockCount_, true);
  // Every covered cluster is set from its bit, lowest bit first: i = 10 reads bit 2 of byte 1.
  WalkAllocator([&](std::uint64_t first, std::uint64_t count, std::span<const std::uint8_t> bits) {
    for (std::uint64_t i = 0; i < count; ++i)
      used.Set(static_cast<std::uint32_t>(first + i), (bits[i / 8] & (1u << (i % 8))) != 0);
  });
  // Handed over only after the whole walk has succeeded, so an exception leaves the caller's
  // bitmap alone.
  used.Swap(bitmap);
}

// The backup is taken from this volume's sector 0, which the base's copy must have written before.
void ReFSv1Processor::Resize(FSProcessor& source) {
  NoResizeFSProcessor::Resize(source);
  refs::WriteBackupBootSector(*this);
}

}  // namespace resizer
