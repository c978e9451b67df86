// The XFS processor: superblock checks, the used-block bitmap from the
// free-space B+trees and free lists, the label and the information record.
#include "core/resizer/xfs/xfs_processor.h"

#include <algorithm>
#include <cstring>

#include "core/codec/xfs/xfs_codec.h"
#include "core/resizer/generic/kinds.h"
#include "core/resizer/generic/operation.h"
#include "core/resizer/library/errors.h"
#include "core/resizer/library/labels.h"
#include "messages/core_resizer.h"
#include "messages/core_resizer_xfs.h"

namespace resizer {

namespace X = Codec::Xfs;

namespace {

// features2 bits a version 4 file system may carry: lazy counters, attr2,
// 32-bit project ids, file type in directory entries.
constexpr std::uint32_t kFeatures2Allowed = 0x28A;
// Version-5 incompatible features a block copier can carry: file type,
// sparse inodes, meta UUID, big timestamps, large extent counters.
constexpr std::uint32_t kIncompatAllowed = X::Incompat::kFileType | X::Incompat::kSparseInodes |
                                           X::Incompat::kMetaUuid | X::Incompat::kBigTime |
                                           X::Incompat::kLargeExtentCounts;
// The deepest free-space B+tree accepted; real trees stay far below.
constexpr std::uint32_t kMaxTreeLevels = 32;

// For volumes that do not count as XFS this processor can take. Callers pass their own location,
// so the error names the failed check.
[[noreturn]] void Refuse(const Common::ErrorLocation& where) { throw InvalidFileSystem(where); }

}  // namespace

void RegisterXFSProcessor() { RegisterProcessorClass<XFSProcessor>(kFSXFS); }

std::uint32_t XFSProcessor::GetType() const { return kFSXFS; }

// Block numbers count from the volume's start. Needs sectorsPerBlock_ from ReadSuperblock and a
// buffer of at least count blocks.
void XFSProcessor::ReadBlocks(std::uint64_t block, std::uint32_t count, AlignedBuffer& buffer) {
  const std::uint64_t sectors = std::uint64_t{count} * sectorsPerBlock_;
  Read(block * sectorsPerBlock_, sectors, std::span<std::uint8_t>(buffer.Data(), sectors * sectorSize_));
}

// Checks the geometry in local values and stores the members after that, so later methods can
// shift and divide by them without checking again. The checksum comes last because reading a whole
// block needs sectorsPerBlock_.
void XFSProcessor::ReadSuperblock() {
  // One sector is read below and has to hold the whole superblock view.
  if (sectorSize_ < X::kSuperblockSize) Refuse(CORVANE_HERE);
  AlignedBuffer buffer(sectorSize_, sectorSize_);
  Read(0, 1, buffer.Span());
  const auto sb = Codec::ViewOver<X::ConstSuperblockView>(buffer.Data());
  if (sb.Magic() != X::kSuperMagic) Refuse(CORVANE_HERE);
  const std::uint16_t versionWord = sb.VersionNum();
  const std::uint32_t version = versionWord & X::Version::kNumberMask;
  if (version != 4 && version != 5) Refuse(CORVANE_HERE);
  // Without the more-bits flag the features2 field has no meaning and counts as 0.
  const std::uint32_t features2 = (versionWord & X::Version::kMoreBits) ? sb.Features2() : 0;
  std::uint32_t incompat = 0;
  if (version == 4) {
    if (!(versionWord & X::Version::kDir2) || (versionWord & X::Version::kShared)) Refuse(CORVANE_HERE);
    if (features2 & ~kFeatures2Allowed) Refuse(CORVANE_HERE);
  } else {
    incompat = sb.IncompatFeatures();
    // A file system xfs_repair has to finish first is known, but not moved.
    if (incompat & X::Incompat::kNeedsRepair)
      throw ErrorInSuperblock(CORVANE_HERE, Msg::Id::ResizerUnsupportedVersion, Msg::ResizerUnsupportedVersion);
    // The needs-repair bit is outside the allowed set too, so it has to be tested first to get its
    // own error.
    if (incompat & ~kIncompatAllowed) Refuse(CORVANE_HERE);
  }

  // Each size is stored twice, as a number and as its logarithm, and both must agree: log 12 needs
  // 4096. The logarithm's range is tested first, which keeps the shifts below 32 bits.
  const std::uint32_t sectorLog = sb.SectorLog(), blockLog = sb.BlockLog(), inodeLog = sb.InodeLog();
  if (sectorLog < 9 || sectorLog > 15 || sb.SectorSize() != (1u << sectorLog)) Refuse(CORVANE_HERE);
  if (blockLog < 9 || blockLog > 16 || sb.BlockSize() != (1u << blockLog)) Refuse(CORVANE_HERE);
  if (blockLog < sectorLog || sb.DirBlockLog() > 16) Refuse(CORVANE_HERE);
  if (inodeLog < 8 || inodeLog > 11 || sb.InodeSize() != (1u << inodeLog) || inodeLog > blockLog)
    Refuse(CORVANE_HERE);
  // The subtraction cannot wrap, as inodeLog is at most blockLog here. Blocks of 4096 bytes with
  // 512-byte inodes give 12 - 9 = 3, so 8 inodes per block.
  if (sb.InodesPerBlockLog() != blockLog - inodeLog || sb.InodesPerBlock() != (1u << (blockLog - inodeLog)))
    Refuse(CORVANE_HERE);
  if (sb.LogStripeUnit() > 0x40000) Refuse(CORVANE_HERE);
  const std::uint32_t rtExtentBytes = sb.RtExtentSize() * sb.BlockSize();  // 32 bits, as the format's limit
  if (rtExtentBytes < 4096 || rtExtentBytes > 0x40000000) Refuse(CORVANE_HERE);
  if (sb.MaxInodePercent() > 100) Refuse(CORVANE_HERE);
  const std::uint32_t agCount = sb.AgCount(), agBlocks = sb.AgBlocks();
  const std::uint64_t dataBlocks = sb.DataBlocks();
  if (agCount == 0) Refuse(CORVANE_HERE);
  // The last group may be short but needs 64 blocks. Four groups of 2048 allow 6208 to 8192
  // blocks. A count of 0 is refused first, since agCount - 1 would wrap.
  if (dataBlocks > std::uint64_t{agCount} * agBlocks ||
      dataBlocks < std::uint64_t{agCount - 1} * agBlocks + 64)
    Refuse(CORVANE_HERE);
  if (sb.SharedVersion() != 0) Refuse(CORVANE_HERE);
  // Sparse inode chunks are aligned to the inode cluster: 32 inodes of
  // version 5 (what mkfs.xfs writes); a whole 64-inode chunk is taken too.
  if (incompat & X::Incompat::kSparseInodes) {
    // With 512-byte inodes and 4096-byte blocks the two accepted values are 4 and 8.
    const std::uint32_t align = sb.SparseInodeAlign();
    if (align != ((std::uint32_t{sb.InodeSize()} * 32) >> blockLog) &&
        align != ((std::uint32_t{sb.InodeSize()} * 64) >> blockLog))
      Refuse(CORVANE_HERE);
  }
  // The group number of a block lies above this many bits; the log's start is
  // stored so.
  if (sb.AgBlockLog() > 32 || (std::uint64_t{1} << sb.AgBlockLog()) < agBlocks) Refuse(CORVANE_HERE);

  const std::uint32_t blockSize = sb.BlockSize();
  // A block smaller than a device sector would make sectorsPerBlock 0 and the next division fail.
  if (blockSize < sectorSize_) Refuse(CORVANE_HERE);
  const std::uint32_t sectorsPerBlock = blockSize / sectorSize_;
  if (dataBlocks > partitionSectors_ / sectorsPerBlock) Refuse(CORVANE_HERE);
  // Block numbers are kept in 32 bits from here on, in the bitmap too, so a larger volume gets an
  // error of its own.
  if (dataBlocks > 0xFFFFFFFFu)
    throw ErrorInSuperblock(CORVANE_HERE, Msg::Id::ResizerLimitOf32Bit, Msg::ResizerLimitOf32Bit);

  versionWord_ = versionWord;
  agCount_ = agCount;
  agBlocks_ = agBlocks;
  agBlockLog_ = sb.AgBlockLog();
  fsSectorSize_ = sb.SectorSize();
  blockLog_ = blockLog;
  // Turns a block number into 512-byte units, the unit of the address in a tree node: for
  // 4096-byte blocks the shift is 3.
  blockShift_ = blockLog - 9;
  version5_ = version == 5;
  sectorsPerBlock_ = sectorsPerBlock;
  blockCount_ = static_cast<std::uint32_t>(dataBlocks);
  freeBlocks_ = static_cast<std::uint32_t>(sb.FreeBlocks());
  std::memcpy(volumeId_, sb.Uuid().data(), 16);
  // With the meta UUID feature, metadata blocks carry a UUID that may differ from the volume's
  // visible one. The group and node checks compare with this one.
  std::memcpy(metaUuid_, (incompat & X::Incompat::kMetaUuid) ? sb.MetaUuid().data() : sb.Uuid().data(), 16);
  DecodeVolumeLabel(label_, sb.Name());
  logStart_ = sb.LogStart();
  logBlocks_ = sb.LogBlocks();
  logClean_ = false;
  // An empty bitmap tells GetBitmap to load; one left from an earlier read would be taken as
  // current.
  used_.Create(0);

  if (version5_) {
    // The checksum covers a whole file-system sector. If that is larger than a device sector, the
    // first read holds just its start, so block 0 is read again in full; a block is at least one
    // such sector.
    const std::uint32_t sbBytes = fsSectorSize_;
    AlignedBuffer block;
    const std::uint8_t* bytes = buffer.Data();
    if (sbBytes > sectorSize_) {
      block.Allocate(blockSize, sectorSize_);
      ReadBlocks(0, 1, block);
      bytes = block.Data();
    }
    if (!X::CrcMatches(std::span<const std::uint8_t>(bytes, sbBytes), X::ConstSuperblockView::kCrcOffset))
      Refuse(CORVANE_HERE);
  }
}

// When the scan is skipped, GetBitmap does it on demand.
void XFSProcessor::ReadControlStructures(std::uint32_t mode, const PartitionParameters* source) {
  if ((mode & 1) || source) return;
  LoadBitmap();
}

// Starts with every block used and clears what the groups list as free, so a block no list names
// stays used and gets copied.
void XFSProcessor::LoadBitmap() {
  used_.Create(0);
  Bitmap all;
  all.Create(blockCount_);
  all.SetRange(0, blockCount_, true);
  used_.Swap(all);
  // The four header sectors of a group (superblock, AGF, AGI, AGFL) in whole
  // blocks.
  const std::uint32_t headerBlocks = (4 * fsSectorSize_ + BlockSize() - 1) / BlockSize();
  // Sectors of 512 bytes need one 4096-byte block, or two of 1024. The buffer serves all groups in
  // turn.
  AlignedBuffer header(std::size_t{headerBlocks} * BlockSize(), sectorSize_);
  for (std::uint32_t g = 0; g < agCount_; ++g) ScanGroup(g, header, headerBlocks);
  logClean_ = FindCleanLog();
}

// Clears one group's free blocks, then checks that its headers and tree roots are still marked
// used.
void XFSProcessor::ScanGroup(std::uint32_t g, AlignedBuffer& header, std::uint32_t headerBlocks) {
  const std::uint64_t first = std::uint64_t{g} * agBlocks_;
  if (first + headerBlocks > blockCount_) throw CorruptNode(CORVANE_HERE);
  ReadBlocks(first, headerBlocks, header);
  const std::span<const std::uint8_t> agfBytes(header.Data() + fsSectorSize_, fsSectorSize_);
  const auto agf = Codec::ViewOver<X::ConstAgfView>(agfBytes.data());
  // The last group holds what is left: of 7000 blocks in groups of 2048, group 3 has 856.
  const std::uint32_t length = g + 1 == agCount_ ? static_cast<std::uint32_t>(blockCount_ - first) : agBlocks_;
  if (agf.Magic() != X::kAgfMagic || agf.Version() != X::kAgfVersion || agf.SeqNo() != g || agf.Length() != length)
    throw CorruptNode(CORVANE_HERE);
  const std::span<const std::uint8_t> agflBytes(header.Data() + 3 * fsSectorSize_, fsSectorSize_);
  if (version5_) {
    if (!X::CrcMatches(agfBytes, X::ConstAgfView::kCrcOffset) || std::memcmp(agf.Uuid().data(), metaUuid_, 16) != 0)
      throw CorruptNode(CORVANE_HERE);
    const auto agfl = Codec::ViewOver<X::ConstAgflHeadView>(agflBytes.data());
    if (agfl.Magic() != X::kAgflMagic || !X::CrcMatches(agflBytes, X::ConstAgflHeadView::kCrcOffset) ||
        std::memcmp(agfl.Uuid().data(), metaUuid_, 16) != 0 || agfl.SeqNo() != g)
      throw CorruptNode(CORVANE_HERE);
  }
  // The free list goes first; a block that the tree also lists is then found already free and
  // refused.
  ScanFreeList(g, length, agfBytes, agflBytes);
  // The header counts levels from 1 while nodes count from 0 at the leaves, so a lone root leaf
  // has level 1 here and is walked as level 0.
  const std::uint32_t level = agf.BnoLevel();
  if (level == 0 || level > kMaxTreeLevels) throw CorruptNode(CORVANE_HERE);
  // Node numbers are relative to the group, so those of the previous group must not remain.
  walkedNodes_.clear();
  ScanSpaceBTree(g, length, agf.BnoRoot(), level - 1, 0);
  // A free extent starting at block 0 passes the tree's range check and is caught here.
  for (std::uint32_t b = 0; b < headerBlocks; ++b)
    if (!used_.IsSet(static_cast<std::uint32_t>(first + b))) throw CorruptBlockBitmap(CORVANE_HERE);
  // The by-size tree is not walked, but its root must be a used block of the group as well.
  for (const std::uint32_t root : {agf.BnoRoot(), agf.CntRoot()})
    if (root >= length || !used_.IsSet(static_cast<std::uint32_t>(first + root)))
      throw CorruptBlockBitmap(CORVANE_HERE);
}

// The list is a ring of slots from first to last, both included. An empty list returns before its
// slot numbers are looked at.
void XFSProcessor::ScanFreeList(std::uint32_t g, std::uint32_t agLength, std::span<const std::uint8_t> agfBytes,
                                std::span<const std::uint8_t> agfl) {
  const auto agf = Codec::ViewOver<X::ConstAgfView>(agfBytes.data());
  const std::uint32_t count = agf.FreeListCount();
  if (count == 0) return;
  const std::uint32_t head = version5_ ? X::kAgflHeadSize : 0;
  std::uint32_t slots = (fsSectorSize_ - head) / 4;
  const std::uint32_t firstSlot = agf.FreeListFirst(), lastSlot = agf.FreeListLast();
  // Some kernels wrote the list with one slot fewer (a padded header); a
  // wrapped list that only fits that count is read with it.
  if (firstSlot > lastSlot && slots == 119 && (std::uint64_t{firstSlot} + count - 1) % 119 != lastSlot &&
      (std::uint64_t{firstSlot} + count - 1) % 118 == lastSlot)
    slots = 118;
  // From slot 117, four entries end in slot 1 of 119 or slot 2 of 118; a last slot of 3 fits
  // neither. The sum is 64 bits wide so that it cannot wrap, and count at most slots means no slot
  // is read twice.
  if (count > slots || firstSlot >= slots || (std::uint64_t{firstSlot} + count - 1) % slots != lastSlot)
    throw CorruptNode(CORVANE_HERE);
  const std::uint64_t base = std::uint64_t{g} * agBlocks_;
  for (std::uint32_t i = 0, slot = firstSlot; i < count; ++i, slot = (slot + 1) % slots) {
    const std::uint32_t block = X::BlockNumberAt(agfl, head + 4 * slot);
    // A block past the group's end would free a block of the next group.
    if (block >= agLength) throw CorruptNode(CORVANE_HERE);
    const std::uint64_t absolute = base + block;
    if (absolute >= used_.BitCount()) Bitmap::InvalidBitmapIndex();
    used_.Set(static_cast<std::uint32_t>(absolute), false);
  }
}

// Walks down from the root and clears the extents in the leaves. Level falls as depth rises, and a
// node met twice is refused, so a pointer loop cannot recurse without end.
void XFSProcessor::ScanSpaceBTree(std::uint32_t g, std::uint32_t agLength, std::uint32_t block, std::uint32_t level,
                                  std::uint32_t depth) {
  if (block >= agLength || depth >= kMaxTreeLevels || !walkedNodes_.insert(block).second)
    throw CorruptNode(CORVANE_HERE);
  const std::uint64_t absolute = std::uint64_t{g} * agBlocks_ + block;
  // Each call has its own buffer: the parent still reads pointers from its node after a child
  // returns.
  AlignedBuffer buffer(BlockSize(), sectorSize_);
  ReadBlocks(absolute, 1, buffer);
  const std::span<const std::uint8_t> bytes(buffer.Data(), BlockSize());
  const auto node = Codec::ViewOver<X::ConstShortBlockView>(buffer.Data());
  if (version5_) {
    // The stored address shows that the node was written for this place: block 2049 of 4096 bytes
    // must say 16392. A node copied from elsewhere fails even with a right checksum.
    if (node.Magic() != X::kBnoMagicV5 || !X::CrcMatches(bytes, X::ConstShortBlockView::kCrcOffset) ||
        std::memcmp(node.Uuid().data(), metaUuid_, 16) != 0 || node.DiskAddress() != (absolute << blockShift_))
      throw CorruptNode(CORVANE_HERE);
  } else if (node.Magic() != X::kBnoMagicV4) {
    throw CorruptNode(CORVANE_HERE);
  }
  if (node.Level() != level) throw CorruptNode(CORVANE_HERE);
  const std::uint32_t head = version5_ ? X::kShortBlockHeadV5 : X::kShortBlockHeadV4;
  const std::uint32_t records = node.RecordCount();
  const std::uint64_t base = std::uint64_t{g} * agBlocks_;
  if (level > 0) {
    const std::uint32_t most = (BlockSize() - head) / (X::kAllocKeySize + X::kAllocPointerSize);
    if (records > most) throw CorruptNode(CORVANE_HERE);
    // Pointers start after the room for the most keys a node can hold, not after the keys in use,
    // so the offset depends on most and not on records.
    const std::size_t pointers = head + std::size_t{most} * X::kAllocKeySize;
    for (std::uint32_t i = 0; i < records; ++i)
      ScanSpaceBTree(g, agLength, X::BlockNumberAt(bytes, pointers + 4 * i), level - 1, depth + 1);
    return;
  }
  const std::uint32_t most = (BlockSize() - head) / X::AllocRecordView::kSize;
  if (records > most) throw CorruptNode(CORVANE_HERE);
  for (std::uint32_t i = 0; i < records; ++i) {
    const auto r = Codec::ViewOver<X::ConstAllocRecordView>(buffer.Data() + head + 8 * i);
    // Added in 64 bits, so a huge length cannot wrap back into the group.
    const std::uint64_t end = std::uint64_t{r.StartBlock()} + r.BlockCount();
    if (end > agLength) throw CorruptNode(CORVANE_HERE);
    const auto from = static_cast<std::uint32_t>(base + r.StartBlock());
    const auto to = static_cast<std::uint32_t>(base + end);
    // Every block of the extent must still be used; otherwise it overlaps an earlier extent or the
    // free list.
    if (used_.CountUsed(from, to) != to - from) throw CorruptBlockBitmap(CORVANE_HERE);
    used_.SetRange(from, to, false);
  }
}

// Hands the bitmap over by swapping, without a copy. The caller's old bitmap lands in used_, so if
// that had no bits the next call loads again.
void XFSProcessor::GetBitmap(Bitmap& bitmap) {
  if (used_.BitCount() == 0) LoadBitmap();
  // Without a clean log every block is copied, so that the copy replays the
  // log as the original would.
  if (!logClean_) used_.SetRange(0, used_.BitCount(), true);
  used_.Swap(bitmap);
}

void XFSProcessor::GetInformation(PartitionParameters& record) {
  NoResizeFSProcessor::GetInformation(record);
  // Set after the base call, which therefore cannot overwrite it.
  record.featureWord = version5_ ? 0 : 1024;
}

void XFSProcessor::SetVolumeLabel(const TargetParameters& target) {
  if (!target.setLabel) return;
  // Every group's superblock carries the label; xfs_admin and xfs_repair
  // compare them, so all are rewritten. All are read and checked before the
  // first is written, so a damaged copy leaves every one as it was.
  const std::uint32_t sectors = std::max(1u, fsSectorSize_ / sectorSize_);
  // A 4096-byte superblock sector takes 8 device sectors of 512; a 512-byte one on a 4096-byte
  // device still takes one, and the bytes behind it are written back as read.
  const std::uint32_t bytes = sectors * sectorSize_;
  AlignedBuffer buffer(bytes, sectorSize_);
  const auto place = [&](std::uint32_t g) { return std::uint64_t{g} * agBlocks_ * sectorsPerBlock_; };
  // Each call overwrites the one buffer. The returned span covers the checksummed part and is good
  // until the next call.
  const auto load = [&](std::uint32_t g) {
    Read(place(g), sectors, buffer.Span());
    if (Codec::ViewOver<X::ConstSuperblockView>(buffer.Data()).Magic() != X::kSuperMagic)
      ThrowInternalError(CORVANE_HERE, Msg::XfsIntMagic);
    const std::span<std::uint8_t> checked(buffer.Data(), fsSectorSize_);
    if (version5_ && !X::CrcMatches(checked, X::ConstSuperblockView::kCrcOffset))
      ThrowInternalError(CORVANE_HERE, Msg::XfsIntChecksum);
    return checked;
  };
  for (std::uint32_t g = 0; g < agCount_; ++g) load(g);
  // From here on a cancel would leave groups with different labels; during the checks above
  // nothing has been written yet.
  DisableCancel();
  for (std::uint32_t g = 0; g < agCount_; ++g) {
    // Read again, because the buffer still holds the last group from the first pass.
    const std::span<std::uint8_t> checked = load(g);
    const auto sb = Codec::ViewOver<X::SuperblockView>(buffer.Data());
    EncodeVolumeLabel(sb.Name(), target.label);
    // Decoded from the stored bytes and not from the request, so label_ shows what fitted: a
    // 13-byte label loses its last letter.
    if (g == 0) DecodeVolumeLabel(label_, sb.Name());
    // The checksum has to follow the label change and precede the write. Version 4 has none.
    if (version5_) X::StoreCrc(checked, X::ConstSuperblockView::kCrcOffset);
    Write(place(g), sectors, buffer.Span());
  }
}

}  // namespace resizer
