// The JFS processor's superblock, block map, information record and label.
#include "core/resizer/jfs/jfs_processor.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/codec/jfs/jfs_codec.h"
#include "core/resizer/generic/header_bytes.h"
#include "core/resizer/generic/kinds.h"
#include "core/resizer/generic/operation.h"
#include "core/resizer/library/errors.h"
#include "core/resizer/library/labels.h"
#include "messages/core_resizer.h"
#include "messages/core_resizer_jfs.h"

namespace resizer {

namespace {
namespace J = Codec::Jfs;

constexpr bool IsUnitSize(std::uint32_t v) { return v == 512 || v == 1024 || v == 2048 || v == 4096; }

// The base-2 logarithm of a power of two; -1 for other values, 0 for 0 and 1.
int Log2Exact(std::uint64_t v) {
  if (v <= 1) return 0;
  if (v & (v - 1)) return -1;
  int l = 0;
  while (v >>= 1) ++l;
  return l;
}

[[noreturn]] void ThrowVersion(const Common::ErrorLocation& where) {
  throw ErrorInSuperblock(where, Msg::Id::ResizerUnsupportedVersion, Msg::ResizerUnsupportedVersion);
}
}  // namespace

void RegisterJFSProcessor() { RegisterProcessorClass<JFSProcessor>(kFSJFS); }

std::uint32_t JFSProcessor::GetType() const { return kFSJFS; }

std::uint32_t JFSProcessor::FixedAreaEndFor(std::uint32_t blocks, std::uint32_t blockSize) {
  const std::uint64_t dmaps = (std::uint64_t{blocks} + 8191) >> 13;
  const std::uint64_t level0 = (std::uint64_t{blocks} + 8191) >> 23;
  return static_cast<std::uint32_t>((dmaps + level0 + 27) * J::kPageSize / blockSize);
}

bool JFSProcessor::IsAggregateMetadataInode(std::span<const std::uint8_t, 512> bytes) {
  const J::ConstInodeView inode(bytes);
  const std::uint32_t needMode = J::Mode::kRegular | J::Mode::kIFJournal;
  return (inode.Mode() & needMode) == needMode && inode.Fileset() == 1 && inode.LinkCount() == 1 &&
         inode.Generation() == 1 && (inode.TreeHeader().Flag() & J::TreeFlag::kRoot);
}

void JFSProcessor::ReadPage(std::uint64_t byteOffset, AlignedBuffer& page) {
  page.Allocate(J::kPageSize, sectorSize_);
  Read(PageSector(byteOffset), sectorsPerPage_, page.Span());
}

// The checks run from the cheapest to the most telling, so that a partition
// of another kind that merely holds "JFS1" at 32 KiB is passed over
// (InvalidFileSystem) and detection goes on with the next kind: only a
// superblock whose geometry holds names itself JFS and stops detection with
// its own error.
void JFSProcessor::ReadSuperblock() {
  if (!IsUnitSize(sectorSize_)) throw InvalidFileSystem(CORVANE_HERE);
  sectorsPerPage_ = J::kPageSize / sectorSize_;
  // A partition too small to hold the superblock page has no JFS.
  const HeaderBytes header = ReadHeaderBytes(*this, J::kSuperblockOffset, J::kPageSize);
  const auto sb = Codec::ViewOver<J::ConstSuperblockView>(header.at);
  if (sb.Magic() != J::kMagic) throw InvalidFileSystem(CORVANE_HERE);

  // Geometry, judged in the superblock's own sector size.
  const std::uint32_t physical = sb.PhysBlockSize();
  const std::uint32_t blockSize = sb.BlockSize();
  if (!IsUnitSize(physical) || !IsUnitSize(blockSize) || blockSize < physical) throw InvalidFileSystem(CORVANE_HERE);
  const std::uint32_t sectorsPerBlock = blockSize / physical;
  const std::uint64_t blocks = sb.Size() / sectorsPerBlock;
  const std::uint32_t agSize = sb.AgSize();
  if (agSize == 0 || Log2Exact(agSize >> 13) < 0 || blocks / agSize >= 128) throw InvalidFileSystem(CORVANE_HERE);
  const bool inlineLog = (sb.Flags() & J::SuperFlag::kInlineLog) != 0;
  const std::uint64_t fsckStart = sb.Fsck().Address();
  const std::uint32_t fsckLength = sb.Fsck().Length();
  const std::uint64_t logStart = sb.Log().Address();
  const std::uint32_t logLength = sb.Log().Length();
  if (fsckStart != blocks || (inlineLog && logStart != blocks + fsckLength)) throw InvalidFileSystem(CORVANE_HERE);
  // A sound JFS superblock written for another sector size.
  if (physical != sectorSize_) throw SectorSizeMismatch(CORVANE_HERE);

  if (sb.Version() > J::kVersionMax || !inlineLog) ThrowVersion(CORVANE_HERE);
  if (blocks > 0xFFFFFFFFu)
    throw ErrorInSuperblock(CORVANE_HERE, Msg::Id::ResizerLimitOf32Bit, Msg::ResizerLimitOf32Bit);
  const std::uint64_t fsSectors = (blocks + fsckLength + logLength) * sectorsPerBlock;
  if (blocks + fsckLength + logLength > 0xFFFFFFFFu)
    throw ErrorInSuperblock(CORVANE_HERE, Msg::Id::ResizerLimitOf32Bit, Msg::ResizerLimitOf32Bit);
  if (fsSectors > partitionSectors_) throw LargerThanPartition(CORVANE_HERE);

  sectorsPerBlock_ = sectorsPerBlock;
  blockCount_ = static_cast<std::uint32_t>(blocks);
  fsSectors_ = fsSectors;
  agSize_ = agSize;
  fixedAreaEnd_ = FixedAreaEndFor(blockCount_, blockSize);
  metadataAreaEnd_ = fixedAreaEnd_ + 0x6000 / blockSize;
  version_ = sb.Version();
  time_ = sb.TimeSeconds();
  compress_ = sb.Compress();
  superFlags_ = sb.Flags();
  state_ = sb.State();
  reservedBlocks_ = 0x8000 / blockSize;
  logStart_ = static_cast<std::uint32_t>(logStart);
  logLength_ = logLength;
  logSerial_ = sb.LogSerial();
  fsckStart_ = static_cast<std::uint32_t>(fsckStart);
  fsckLength_ = fsckLength;
  sectorFactor_ = static_cast<std::uint16_t>(512 / sectorSize_);
  blockUnits512_ = blockSize / 512;
  std::memcpy(volumeId_, sb.Uuid().data(), sizeof volumeId_);
  DecodeVolumeLabel(label_, sb.Label());
  controlStructuresRead_ = false;
  ParseMoveMarker(std::span<const std::uint8_t, 4096>(header.at, J::kPageSize));
}

std::uint64_t JFSProcessor::DMapToBitmap(Bitmap& bitmap, std::uint32_t blocks,
                                         std::span<const std::uint8_t, 4096> page) {
  const auto dmap = J::ConstDmapView(page);
  const std::uint64_t start = dmap.Start();
  const std::uint32_t limit = std::min(blocks, bitmap.BitCount());
  if (start >= limit) return start;
  if (start % J::kDmapBlocks != 0 || dmap.BlockCount() > J::kDmapBlocks) throw CorruptBlockBitmap(CORVANE_HERE);
  const auto first = static_cast<std::uint32_t>(start);
  const std::uint32_t bits = std::min(limit - first, dmap.BlockCount());
  const std::uint32_t words = bits / 32;
  // Whole words straight into the bitmap (its first bit is word-aligned).
  J::MapWordsToBitmap(dmap.WorkingBytes().first(std::size_t{words} * 4), bitmap.Bits() + first / 8);
  // The last partial word: only its bits below the limit, so that the blocks
  // after the map's end (the fsck area) stay clear.
  if (const std::uint32_t rest = bits % 32) {
    std::uint8_t word[4];
    J::MapWordsToBitmap(dmap.WorkingBytes().subspan(std::size_t{words} * 4, 4), word);
    const std::uint32_t base = first + words * 32;
    for (std::uint32_t j = 0; j < rest; ++j)
      if (word[j / 8] & (1u << (j % 8))) bitmap.Set(base + j, true);
  }
  return start;
}

void JFSProcessor::LoadBitmap(Bitmap& bitmap) {
  AlignedBuffer page;
  ReadPage(J::kAggregateInodeTableOffset, page);
  const auto inode = Codec::ViewOver<J::ConstInodeView>(page.Data() + J::kBlockMapInode * J::kInodeSize);
  if (!IsAggregateMetadataInode(inode.Bytes())) ThrowInternalError(CORVANE_HERE, Msg::JfsIntBitmapInode);
  // The block-map file lies contiguous from 64 KiB up to the secondary
  // aggregate inode map; its last page is not a dmap. A page count that
  // misses a dmap or runs past that area is a damaged block map.
  const std::uint64_t pages = inode.Blocks() * sectorsPerBlock_ / sectorsPerPage_;
  const std::uint64_t dmaps = (std::uint64_t{blockCount_} + J::kDmapBlocks - 1) / J::kDmapBlocks;
  const std::uint64_t room = (std::uint64_t{fixedAreaEnd_} * BlockSize() - J::kBlockMapOffset) / J::kPageSize - 6;
  if (dmaps == 0 || pages < J::DmapPageIndex(dmaps - 1) + 2 || pages > room) throw CorruptBlockBitmap(CORVANE_HERE);

  bitmap.Create(blockCount_ + fsckLength_ + logLength_);
  std::uint64_t used = 0;
  for (std::uint64_t i = 2; i + 1 < pages; ++i) {
    if (J::IsSummaryPage(i)) continue;
    ReadPage(J::kBlockMapOffset + J::kPageSize * i, page);
    const auto bytes = std::span<const std::uint8_t, 4096>(page.Data(), 4096);
    const std::uint64_t start = DMapToBitmap(bitmap, blockCount_, bytes);
    const auto dmap = J::ConstDmapView(bytes);
    const std::uint64_t end = start + dmap.BlockCount();
    const std::uint32_t set = start >= bitmap.BitCount()
                                  ? 0
                                  : bitmap.CountUsed(static_cast<std::uint32_t>(start),
                                                     static_cast<std::uint32_t>(std::min<std::uint64_t>(end, blockCount_)));
    if (end > blockCount_ && start < blockCount_) throw CorruptBlockBitmap(CORVANE_HERE);
    if (std::uint64_t{set} + dmap.FreeCount() != dmap.BlockCount()) throw CorruptBlockBitmap(CORVANE_HERE);
    used += set;
  }
  if (used > blockCount_) throw CorruptBlockBitmap(CORVANE_HERE);
  freeBlocks_ = blockCount_ - static_cast<std::uint32_t>(used);
  bitmap.SetRange(logStart_, logStart_ + logLength_, true);
}

void JFSProcessor::ReadControlStructures(std::uint32_t mode, const PartitionParameters* source) {
  if (mode & 1) {
    LoadBitmap(onDiskBitmap_);
    freeBlocks_ = blockCount_ - onDiskBitmap_.CountUsed(0, blockCount_);
    // The fileset's inode counts: the control page of the fileset inode map,
    // the first page of aggregate inode 16 (the aggregate inode map at 0x9000
    // counts only the aggregate's own 32 inodes).
    AlignedBuffer page;
    ReadPage(J::kAggregateInodeTableOffset + J::kFilesetInodeMapInode / 8 * J::kPageSize, page);
    std::vector<std::uint8_t> root(page.Data() + (J::kFilesetInodeMapInode % 8) * J::kInodeSize,
                                   page.Data() + (J::kFilesetInodeMapInode % 8 + 1) * J::kInodeSize);
    std::span<const std::uint8_t> node =
        Codec::ViewOver<J::ConstInodeView>(root.data()).TreeRoot();
    for (int level = 0;; ++level) {
      const auto head = Codec::ViewOver<J::ConstXtreeHeaderView>(node.data());
      if (level > 4 || head.NextIndex() <= J::kXtreeFirstEntry || head.NextIndex() > node.size() / J::kXtreeEntrySize)
        throw CorruptInode(CORVANE_HERE);
      const auto first = Codec::ViewOver<J::ConstXadView>(node.data() + J::kXtreeFirstEntry * J::kXtreeEntrySize);
      const std::uint64_t address = first.Extent().Address();
      if (first.Extent().AddressHigh() != 0 || address < fixedAreaEnd_ || address >= blockCount_)
        throw CorruptInode(CORVANE_HERE);
      ReadPage(address * BlockSize(), page);
      if (head.Flag() & J::TreeFlag::kLeaf) break;
      if (!(head.Flag() & J::TreeFlag::kInterior)) throw CorruptInode(CORVANE_HERE);
      node = std::span<const std::uint8_t>(page.Data(), J::kPageSize);
      root.assign(node.begin(), node.end());
      node = root;
    }
    const auto control = Codec::ViewOver<J::ConstInodeMapControlView>(page.Data());
    inodeCount_ = control.InodeCount();
    freeInodes_ = control.FreeInodes();
    return;
  }
  if (source) {
    freeBlocks_ = SaturateTo32(source->freeBlocks);
    fileBytes_ = source->fileBytes;
    TakeCounters(*source);
    return;
  }
  DoReadControlStructures();
}

void JFSProcessor::GetBitmap(Bitmap& bitmap) {
  // Stopped half way over itself, the old aggregate may be partly
  // overwritten: only the same move reads it, from what it set aside.
  if (pendingMove_) RefuseMovedBefore(CORVANE_HERE);
  if (!controlStructuresRead_) ReadControlStructures(0, nullptr);
  const std::uint32_t common = std::min(blockBitmap_.BitCount(), blockBitmap2_.BitCount());
  const std::size_t bytes = Bitmap::WordBytesFor(common);
  std::uint8_t* to = blockBitmap_.Bits();
  const std::uint8_t* from = blockBitmap2_.Bits();
  for (std::size_t i = 0; i < bytes; ++i) to[i] |= from[i];
  blockBitmap_.Swap(bitmap);
}

void JFSProcessor::TakeCounters(const PartitionParameters& record) {
  inodeCount_ = static_cast<std::uint32_t>(record.inodeCount);
  std::uint32_t* const counters[13] = {&freeInodes_, &regularFiles_, &directories_, &regularLinks_, &symlinks_,
                                       &blockDevices_, &charDevices_, &sockets_, &fifos_, &logLength_,
                                       nullptr, &dataBlocks_, &directoryPages_};
  for (std::size_t i = 0; i < 13; ++i)
    if (counters[i]) *counters[i] = static_cast<std::uint32_t>(record.counters[i]);
}

void JFSProcessor::GetInformation(PartitionParameters& record) {
  FSProcessor::GetInformation(record);
  record.shortWord = sectorFactor_;
  record.longWord = 512;
  record.inodeCount = inodeCount_;
  const std::uint32_t counters[13] = {freeInodes_, regularFiles_, directories_, regularLinks_, symlinks_,
                                      blockDevices_, charDevices_, sockets_, fifos_, logLength_,
                                      0, dataBlocks_, directoryPages_};
  for (std::size_t i = 0; i < 13; ++i) record.counters[i] = counters[i];
}

void JFSProcessor::LoadInformation(const PartitionParameters& record) {
  FSProcessor::LoadInformation(record);
  sectorFactor_ = record.shortWord;
  TakeCounters(record);
}

void JFSProcessor::SetVolumeLabel(const TargetParameters& target) {
  if (!target.setLabel) return;
  if (pendingMove_) RefuseMovedBefore(CORVANE_HERE);
  DisableCancel();
  // Both superblocks are read and recognised before either is written, so a
  // damaged copy leaves both as they were.
  const std::uint64_t places[2] = {J::kSuperblockOffset, J::kSecondarySuperblockOffset};
  AlignedBuffer pages[2];
  for (int i = 0; i < 2; ++i) {
    ReadPage(places[i], pages[i]);
    if (Codec::ViewOver<J::ConstSuperblockView>(pages[i].Data()).Magic() != J::kMagic)
      throw InvalidFileSystem(CORVANE_HERE);
  }
  std::memcpy(label_, target.label, sizeof label_);
  for (int i = 0; i < 2; ++i) {
    const auto sb = Codec::ViewOver<J::SuperblockView>(pages[i].Data());
    EncodeVolumeLabel(sb.PackName(), label_);
    EncodeVolumeLabel(sb.Label(), label_);
    Write(PageSector(places[i]), sectorsPerPage_, pages[i].Span());
  }
}

}  // namespace resizer
