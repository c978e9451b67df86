// The ext processors' superblock, group descriptors, checksums and block I/O,
// and the exchange of their state with the information record.
#include <algorithm>
#include <bit>
#include <cstring>

#include "core/codec/le.h"
#include "core/resizer/ext/ext_layout.h"
#include "core/resizer/ext/ext_processor.h"
#include "core/resizer/generic/kinds.h"
#include "core/resizer/generic/operation.h"
#include "core/resizer/library/errors.h"
#include "core/resizer/library/labels.h"
#include "messages/core_resizer.h"
#include "messages/core_resizer_ext.h"

namespace resizer {

namespace ext = Codec::Ext;

// Turns the first 2048 bytes of a volume into checked geometry, and builds descriptor, checksum,
// block and inode access on top of it. ReadSuperblock has to run first, since ParseSuperblock sets
// the sizes the rest computes with; ReadGroupDescriptors then fills gdt_, which the group
// accessors and InodeBlock index. The superblock is held twice, raw in sb_ and decoded in super_,
// so an edit of sb_ needs a new decode. GetInformation and LoadInformation carry the main sizes
// and resize limits to a processor that has not read the volume, and SetVolumeLabel writes changed
// superblock fields to each copy.
void RegisterExt4Processor() { RegisterProcessorClass<Ext4fsProcessor>(kFSExt4); }
void RegisterExt3Processor() { RegisterProcessorClass<Ext3fsProcessor>(kFSExt3); }
void RegisterExt2Processor() { RegisterProcessorClass<Ext2fsProcessor>(kFSExt2); }

using namespace ext_layout;

// ---- features ----

Ext2fsProcessor::FeatureSet Ext2fsProcessor::AcceptedFeatures() const { return {0x39, 0x12, 0x3}; }
// The three sets nest: 0x3D is the ext2 mask 0x39 plus 0x4, 0x16 is 0x12 plus 0x4, and the ext4
// masks contain both. The CheckFileSystemFeatures overrides rely on this nesting to tell the three
// kinds apart.
Ext2fsProcessor::FeatureSet Ext3fsProcessor::AcceptedFeatures() const { return {0x3D, 0x16, 0x3}; }
Ext2fsProcessor::FeatureSet Ext4fsProcessor::AcceptedFeatures() const { return {0x3D, 0x23D6, 0x47B}; }

// A set bit outside the mask in one of the three words is enough. With featureCompat 0x3C, the
// ext2 mask 0x39 leaves 0x4 and the answer is true, while the ext3 mask 0x3D leaves nothing.
bool Ext2fsProcessor::HasUnsupportedFeatures(const FeatureSet& set) const {
  return (super_.featureCompat & ~set.compat) != 0 || (super_.featureIncompat & ~set.incompat) != 0 ||
         (super_.featureRoCompat & ~set.roCompat) != 0;
}

void Ext2fsProcessor::CheckFileSystemFeatures() const {
  // The qualified call is not virtual, so the ext2 set is used here even if the object is of a
  // derived class.
  if (HasUnsupportedFeatures(Ext2fsProcessor::AcceptedFeatures())) throw InvalidFileSystem(CORVANE_HERE);
}

// A volume is ext3 when its features fit the ext3 set but not the ext2 set. Without the second
// test a plain ext2 volume would be accepted by both processors.
void Ext3fsProcessor::CheckFileSystemFeatures() const {
  if (HasUnsupportedFeatures(Ext3fsProcessor::AcceptedFeatures()) ||
      !HasUnsupportedFeatures(Ext2fsProcessor::AcceptedFeatures()))
    throw InvalidFileSystem(CORVANE_HERE);
}

void Ext4fsProcessor::CheckFileSystemFeatures() const {
  // Bits beyond even the widest set are reported as an unsupported version, while a volume that
  // fits the ext3 set gets the plain InvalidFileSystem, being one of the simpler kinds.
  if (HasUnsupportedFeatures(Ext4fsProcessor::AcceptedFeatures()))
    throw ErrorInSuperblock(CORVANE_HERE, Msg::Id::ResizerUnsupportedVersion, Msg::ResizerUnsupportedVersion);
  if (!HasUnsupportedFeatures(Ext3fsProcessor::AcceptedFeatures())) throw InvalidFileSystem(CORVANE_HERE);
}

// ---- superblock ----

std::uint64_t Ext2fsProcessor::SbBlockCount() const { return super_.blocksCount; }

// The width is decided by the features in super_, not by those in the buffer, so sb must be a copy
// of this volume's own superblock. Without the 64-bit feature the high word is left untouched and
// the upper half of value is dropped.
void Ext2fsProcessor::SbSetBlockCount(std::uint8_t* sb, std::uint64_t value) const {
  Sb(sb).SetBlocksCountLo(static_cast<std::uint32_t>(value));
  if (super_.featureIncompat & ext::Incompat::k64Bit) Sb(sb).SetBlocksCountHi(static_cast<std::uint32_t>(value >> 32));
}

// The high half counts only with the 64-bit feature; otherwise its bytes are ignored, whatever
// they hold. Low 5 and high 1 give 0x100000005.
std::uint64_t Ext2fsProcessor::SbFreeBlocks(const std::uint8_t* sb) const {
  std::uint64_t v = Sb(sb).FreeBlocksCountLo();
  if (super_.featureIncompat & ext::Incompat::k64Bit) v |= std::uint64_t{Sb(sb).FreeBlocksCountHi()} << 32;
  return v;
}

void Ext2fsProcessor::SbSetFreeBlocks(std::uint8_t* sb, std::uint64_t value) const {
  Sb(sb).SetFreeBlocksCountLo(static_cast<std::uint32_t>(value));
  if (super_.featureIncompat & ext::Incompat::k64Bit) Sb(sb).SetFreeBlocksCountHi(static_cast<std::uint32_t>(value >> 32));
}

std::uint64_t Ext2fsProcessor::SbReservedBlocks(const std::uint8_t* sb) const {
  std::uint64_t v = Sb(sb).ReservedBlocksCountLo();
  if (super_.featureIncompat & ext::Incompat::k64Bit) v |= std::uint64_t{Sb(sb).ReservedBlocksCountHi()} << 32;
  return v;
}

void Ext2fsProcessor::SbSetReservedBlocks(std::uint8_t* sb, std::uint64_t value) const {
  Sb(sb).SetReservedBlocksCountLo(static_cast<std::uint32_t>(value));
  if (super_.featureIncompat & ext::Incompat::k64Bit)
    Sb(sb).SetReservedBlocksCountHi(static_cast<std::uint32_t>(value >> 32));
}

void Ext2fsProcessor::ReadSuperblock() {
  // Enough whole sectors to cover bytes 0 to 2047: 4 sectors of 512 bytes, or 1 of 4096.
  const std::uint64_t headSectors = 2047 / sectorSize_ + 1;
  if (partitionSectors_ < headSectors) throw InvalidFileSystem(CORVANE_HERE);
  AlignedBuffer head(static_cast<std::size_t>(headSectors * sectorSize_), sectorSize_);
  Read(0, headSectors, head.Span());
  ParseSuperblock(head.Data());
  // Remembers the state found on disk, which SetVolumeLabel uses to refuse a volume with a pending
  // journal. Replay data of an earlier read is dropped here, or ReadBlocks would lay old blocks
  // over the new ones.
  recoverOnDisk_ = (super_.featureIncompat & ext::Incompat::kRecover) != 0;
  replayed_ = false;
  remap_.Clear();
}

// Needs at least 2048 bytes at head. Members are assigned while the checks run and later checks
// divide by or subtract earlier values, so the order matters, and after a throw the members must
// not be relied on.
void Ext2fsProcessor::ParseSuperblock(const std::uint8_t* head) {
  boot_.assign(head, head + 1024);
  sb_.assign(head + 1024, head + 2048);
  super_ = ext::DecodeSuperBlock(sb_);
  if (super_.magic != ext::kMagic) throw InvalidFileSystem(CORVANE_HERE);
  CheckFileSystemFeatures();

  // Tested before the shift below, which it keeps in range. A value of 2 gives blocks of 4096
  // bytes, or 8 sectors of 512.
  if (super_.logBlockSize > MaxLogBlockSize()) throw InvalidFileSystem(CORVANE_HERE);
  blockSize_ = 1024u << super_.logBlockSize;
  if (blockSize_ % sectorSize_ != 0) throw InvalidFileSystem(CORVANE_HERE);
  sectorsPerBlock_ = blockSize_ / sectorSize_;
  const std::uint64_t blocks = SbBlockCount();
  if (blocks == 0) throw InvalidFileSystem(CORVANE_HERE);
  // Block numbers of the processors are 32-bit.
  if (blocks > 0xFFFFFFFFu)
    throw ErrorInSuperblock(CORVANE_HERE, Msg::Id::ResizerLimitOf32Bit, Msg::ResizerLimitOf32Bit);
  blockCount_ = static_cast<std::uint32_t>(blocks);
  fsSectors_ = blocks * sectorsPerBlock_;

  const bool is64 = (super_.featureIncompat & ext::Incompat::k64Bit) != 0;
  descSize_ = ext::Gd::kClassicSize;
  if (is64) {
    // A descriptor size that divides the block keeps each descriptor inside one block, as the
    // copying in ReadGroupDescriptors expects.
    if (super_.descSize < 64 || super_.descSize > 1024 || blockSize_ % super_.descSize != 0)
      throw InvalidFileSystem(CORVANE_HERE);
    descSize_ = super_.descSize;
  }
  const bool rev0 = super_.revLevel == 0;
  // Revision 0 has no field for the first ordinary inode or for the inode size, so both take fixed
  // values. Inodes 1 to firstIno_ - 1 are the reserved ones.
  firstIno_ = rev0 ? 11 : super_.firstIno;
  if (firstIno_ < 11) throw InvalidFileSystem(CORVANE_HERE);
  blocksPerGroup_ = super_.blocksPerGroup;
  inodesPerGroup_ = super_.inodesPerGroup;
  // Each bitmap is a single block, so a group can have no more blocks or inodes than a block has
  // bits: 32768 for 4096 bytes.
  const std::uint32_t maxPerGroup = std::min(8 * blockSize_, MaxBlocksPerGroup());
  if (blocksPerGroup_ == 0 || blocksPerGroup_ > maxPerGroup || inodesPerGroup_ == 0 || inodesPerGroup_ > maxPerGroup)
    throw InvalidFileSystem(CORVANE_HERE);
  inodeSize_ = rev0 ? ext::Inode::kGoodOldSize : super_.inodeSize;
  // The lower bound also catches a size of zero before it can become a divisor. Because the size
  // divides the block, an inode never crosses a block boundary.
  if (inodeSize_ < ext::Inode::kGoodOldSize || blockSize_ % inodeSize_ != 0) throw InvalidFileSystem(CORVANE_HERE);
  inodesPerBlock_ = blockSize_ / inodeSize_;
  // Inode tables fill whole blocks: 8192 inodes of 256 bytes, 16 to a 4096-byte block, take 512
  // blocks.
  if (inodesPerGroup_ % inodesPerBlock_ != 0) throw InvalidFileSystem(CORVANE_HERE);
  itableBlocks_ = inodesPerGroup_ / inodesPerBlock_;
  firstDataBlock_ = super_.firstDataBlock;
  if (firstDataBlock_ >= blocks) throw InvalidFileSystem(CORVANE_HERE);
  // Rounds up, so a short last group counts too: 100000 blocks from block 0 in groups of 32768
  // give 99999 / 32768 + 1 = 4. The check above keeps the subtraction from wrapping.
  groupCount_ = static_cast<std::uint32_t>((blocks - firstDataBlock_ - 1) / blocksPerGroup_ + 1);
  inodesCount_ = super_.inodesCount;
  // The product is taken in 64 bits, since two 32-bit factors could wrap to a matching count. At
  // least one inode must remain beyond the reserved ones.
  if (std::uint64_t{inodesPerGroup_} * groupCount_ != inodesCount_ || firstIno_ - 1 >= inodesCount_)
    throw InvalidFileSystem(CORVANE_HERE);
  const std::uint32_t perBlock = blockSize_ / descSize_;
  descBlocks_ = (groupCount_ - 1) / perBlock + 1;
  // With meta block groups descBlocks_ means only the classic table at the front, which may be
  // empty; later descriptors lie in their own meta groups. The bound has to be tested against the
  // full count before that count is replaced.
  if (super_.featureIncompat & ext::Incompat::kMetaBg) {
    if (super_.firstMetaBg > descBlocks_) throw InvalidFileSystem(CORVANE_HERE);
    descBlocks_ = super_.firstMetaBg;
  }
  reservedGdt_ = super_.reservedGdtBlocks;
  // Reserved descriptor blocks belong to the resize inode, so they must be zero without it, and
  // the feature is not accepted together with meta block groups.
  if (super_.featureCompat & ext::Compat::kResizeInode) {
    if (super_.featureIncompat & ext::Incompat::kMetaBg) throw InvalidFileSystem(CORVANE_HERE);
  } else if (reservedGdt_ != 0) {
    throw InvalidFileSystem(CORVANE_HERE);
  }
  if ((super_.featureRoCompat & ext::RoCompat::kMetadataCsum) && super_.checksumType != 1)
    throw InvalidFileSystem(CORVANE_HERE);
  // The 3 stands for the superblock and the two bitmaps. The max keeps one block for descriptors
  // even when the classic table is empty. The sum must stay below a full group, or below the whole
  // volume if that is smaller: 512 + 3 + 1 = 516 fits in 32768.
  if (std::uint64_t{itableBlocks_} + 3 + std::max(1u, descBlocks_ + reservedGdt_) >=
      std::min<std::uint64_t>(blocksPerGroup_, blocks - firstDataBlock_))
    throw InvalidFileSystem(CORVANE_HERE);
  if ((super_.featureIncompat & ext::Incompat::kFlexBg) && super_.logGroupsPerFlex >= 32)
    throw InvalidFileSystem(CORVANE_HERE);
  journalInode_ = 0;
  if (super_.featureCompat & ext::Compat::kHasJournal) {
    const std::uint32_t j = Sb(sb_.data()).JournalInum();
    // The journal is either the reserved inode 8 or an ordinary inode of this volume. Zero is
    // refused, so a journal without an inode here is not handled.
    if (j == 0 || (j != 8 && (j <= firstIno_ - 1 || j > inodesCount_))) throw InvalidFileSystem(CORVANE_HERE);
    journalInode_ = j;
  } else if (super_.featureIncompat & ext::Incompat::kRecover) {
    // A pending recovery without a journal has nothing to replay from.
    throw InvalidFileSystem(CORVANE_HERE);
  }
  if (fsSectors_ > partitionSectors_) throw LargerThanPartition(CORVANE_HERE);
  // The superblock starts at byte 1024, which is block 1 for 1024-byte blocks and lies inside
  // block 0 for larger ones. Clusters must equal blocks, because the code counts in blocks
  // throughout.
  if (firstDataBlock_ != (blockSize_ == 1024 ? 1u : 0u) ||
      Sb(sb_.data()).LogClusterSize() != super_.logBlockSize ||
      Sb(sb_.data()).ClustersPerGroup() != blocksPerGroup_ || super_.revLevel > 1 || super_.creatorOs != 0)
    throw ErrorInSuperblock(CORVANE_HERE, Msg::Id::ResizerUnsupportedVersion, Msg::ResizerUnsupportedVersion);
  freeInodes_ = super_.freeInodesCount;
  if (freeInodes_ > inodesCount_ - (firstIno_ - 1)) throw InvalidFileSystem(CORVANE_HERE);
  const std::uint64_t freeBlocks = SbFreeBlocks(sb_.data());
  // Both counts must stay below the block count, which already fits 32 bits, so the narrowing of
  // the free count loses nothing.
  if (freeBlocks >= blocks || SbReservedBlocks(sb_.data()) >= blocks) throw InvalidFileSystem(CORVANE_HERE);
  freeBlocks_ = static_cast<std::uint32_t>(freeBlocks);
  DecodeVolumeLabel(label_, {super_.volumeName, 16});
  std::memcpy(volumeId_, super_.uuid, 16);
  // csum_seed keeps the seed in the superblock, so that the UUID may change
  // without rewriting every checksum.
  checksumSeed_ = (super_.featureIncompat & ext::Incompat::kCsumSeed) ? Sb(sb_.data()).ChecksumSeed()
                                                                     : ext::ChecksumUpdate(~0u, super_.uuid, 16);
  lastGroupMinimum_ = LastGroupMinimum();
  // The superblock alone does not tell how far the volume can shrink, so the minimum starts at the
  // present size.
  minBlocks_ = blockCount_;
  maxBlocks_ = GrowMaximum();
}

// ---- layout ----

std::uint64_t Ext2fsProcessor::GroupFirstBlock(std::uint32_t group) const {
  // Widened before the multiplication, as the product can pass 32 bits for a group beyond the end
  // of the volume.
  return std::uint64_t{group} * blocksPerGroup_ + firstDataBlock_;
}

// The size comes as an argument, so it need not be the current one, but the group must start below
// it: the subtraction is unsigned. With 100000 blocks in groups of 32768 from block 0, group 3
// starts at 98304 and has 1696.
std::uint32_t Ext2fsProcessor::GroupBlocks(std::uint32_t group, std::uint64_t blockCount) const {
  const std::uint64_t first = GroupFirstBlock(group);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(blocksPerGroup_, blockCount - first));
}

namespace {
// Divides the base out and looks at what is left: 49 by 7 goes to 7, then 1, while 15 by 3 stops
// at 5. n must not be 0, which would never leave the loop; GroupHasSuperblock answers for 0 and 1
// beforehand.
bool IsPowerOf(std::uint32_t n, std::uint32_t base) {
  while (n % base == 0) n /= base;
  return n == 1;
}
}  // namespace

// With sparse superblocks the copies sit in groups 0 and 1 and the powers of 3, 5 and 7: 0, 1, 3,
// 5, 7, 9, 25, 27, 49 and so on.
bool Ext2fsProcessor::GroupHasSuperblock(std::uint32_t group) const {
  if (!(super_.featureRoCompat & ext::RoCompat::kSparseSuper)) return true;
  if (group <= 1) return true;
  return IsPowerOf(group, 3) || IsPowerOf(group, 5) || IsPowerOf(group, 7);
}

// Counts the blocks a group gives to its superblock copy and descriptors. Groups described by the
// classic table hold all of it or nothing.
std::uint32_t Ext2fsProcessor::GroupSuperblockOverhead(std::uint32_t group) const {
  const std::uint32_t perBlock = blockSize_ / descSize_;
  if (std::uint64_t{group} < std::uint64_t{descBlocks_} * perBlock)
    return GroupHasSuperblock(group) ? 1 + descBlocks_ + reservedGdt_ : 0;
  // In a meta group, one descriptor block describes perBlock groups and is stored in the first,
  // second and last of them. With 128 per block and no classic table, group 1 has 2 blocks
  // (superblock and descriptors), group 5 has 1 (superblock) and group 127 has 1 (descriptors).
  const std::uint32_t inMeta = group % perBlock;
  return (GroupHasSuperblock(group) ? 1 : 0) + ((inMeta == 0 || inMeta == 1 || inMeta == perBlock - 1) ? 1 : 0);
}

// ---- descriptors ----

std::uint8_t* Ext2fsProcessor::Descriptor(std::uint32_t group) {
  // Group numbers may derive from on-disk values, so they are checked before indexing. The pointer
  // goes into gdt_ and does not outlast a new ReadGroupDescriptors.
  if (group >= groupCount_) throw CorruptGroupDescriptor(CORVANE_HERE);
  return gdt_.data() + std::size_t{group} * descSize_;
}

const std::uint8_t* Ext2fsProcessor::Descriptor(std::uint32_t group) const {
  if (group >= groupCount_) throw CorruptGroupDescriptor(CORVANE_HERE);
  return gdt_.data() + std::size_t{group} * descSize_;
}

std::uint64_t Ext2fsProcessor::GroupBlockBitmap(std::uint32_t group) const {
  return ext::DescriptorBlock(Descriptor(group), ext::Gd::kBlockBitmapLo, ext::Gd::kBlockBitmapHi, descSize_);
}
std::uint64_t Ext2fsProcessor::GroupInodeBitmap(std::uint32_t group) const {
  return ext::DescriptorBlock(Descriptor(group), ext::Gd::kInodeBitmapLo, ext::Gd::kInodeBitmapHi, descSize_);
}
std::uint64_t Ext2fsProcessor::GroupInodeTable(std::uint32_t group) const {
  return ext::DescriptorBlock(Descriptor(group), ext::Gd::kInodeTableLo, ext::Gd::kInodeTableHi, descSize_);
}

std::uint32_t Ext2fsProcessor::GroupFreeBlocks(std::uint32_t group) const {
  return ext::GroupDescAt(Descriptor(group), descSize_).Count(ext::Gd::kFreeBlocksLo, ext::Gd::kFreeBlocksHi);
}
std::uint32_t Ext2fsProcessor::GroupFreeInodes(std::uint32_t group) const {
  return ext::GroupDescAt(Descriptor(group), descSize_).Count(ext::Gd::kFreeInodesLo, ext::Gd::kFreeInodesHi);
}
std::uint16_t Ext2fsProcessor::GroupFlags(std::uint32_t group) const {
  // Without group checksums the flags carry no meaning and read as 0, so callers treat each bitmap
  // and inode table as initialized. GroupUnusedInodes returns 0 for the same reason, which makes
  // the whole table count as used.
  return HasGroupChecksums() ? Codec::ViewOver<ext::ConstGroupDescLoView>(Descriptor(group)).Flags() : 0;
}
std::uint32_t Ext2fsProcessor::GroupUnusedInodes(std::uint32_t group) const {
  return HasGroupChecksums() ? ext::GroupDescAt(Descriptor(group), descSize_).Count(ext::Gd::kItableUnusedLo, ext::Gd::kItableUnusedHi) : 0;
}

void Ext2fsProcessor::SetGroupField(std::uint8_t* gd, std::size_t lo, std::size_t hi, std::uint64_t value,
                                    unsigned loBits) const {
  // A value of 16 selects a count split into two 16-bit halves; other values select a block number
  // split into two 32-bit halves.
  if (loBits == 16)
    GroupDesc(gd).SetCount(lo, hi, static_cast<std::uint32_t>(value));
  else
    GroupDesc(gd).SetBlock(lo, hi, value);
}

// Gathers the descriptors from both layouts into one array indexed by group. It reads through
// ReadBlocks, so committed journal blocks are seen in place of stale ones.
void Ext2fsProcessor::ReadGroupDescriptors() {
  const std::uint32_t perBlock = blockSize_ / descSize_;
  gdt_.assign(std::size_t{groupCount_} * descSize_, 0);
  std::vector<std::uint8_t> block(blockSize_);
  for (std::uint32_t i = 0; i < descBlocks_; ++i) {
    ReadBlocks(firstDataBlock_ + 1 + i, 1, block.data());
    const std::uint32_t first = i * perBlock;
    // Keeps the subtraction below from wrapping; the last block may be only partly filled with
    // descriptors.
    if (first >= groupCount_) break;
    const std::uint32_t n = std::min(perBlock, groupCount_ - first);
    std::memcpy(gdt_.data() + std::size_t{first} * descSize_, block.data(), std::size_t{n} * descSize_);
  }
  // The rest lie one block per meta group, in its first group and behind that group's superblock
  // copy if it has one. With 128 descriptors per block, the one for groups 128 to 255 is the very
  // first block of group 128, which has no copy under sparse superblocks.
  for (std::uint64_t o = std::uint64_t{descBlocks_} * perBlock; o < groupCount_; o += perBlock) {
    const auto group = static_cast<std::uint32_t>(o);
    ReadBlocks(GroupFirstBlock(group) + (GroupHasSuperblock(group) ? 1 : 0), 1, block.data());
    const std::uint32_t n = std::min(perBlock, groupCount_ - group);
    std::memcpy(gdt_.data() + std::size_t{group} * descSize_, block.data(), std::size_t{n} * descSize_);
  }
}

// ---- checksums ----

bool Ext2fsProcessor::HasMetadataChecksums() const {
  return (super_.featureRoCompat & ext::RoCompat::kMetadataCsum) != 0;
}

bool Ext2fsProcessor::HasGroupChecksums() const {
  return (super_.featureRoCompat & (ext::RoCompat::kMetadataCsum | ext::RoCompat::kGdtCsum)) != 0;
}

std::uint16_t Ext2fsProcessor::DescriptorChecksum(std::uint32_t group, const std::uint8_t* gd) const {
  return ext::GroupDescChecksum(gd, descSize_, group, HasMetadataChecksums(), checksumSeed_, super_.uuid);
}

// The length is that of the bits in use, not of the block: 8192 inodes per group cover 1024 bytes,
// so the padding bits behind them do not enter the inode bitmap's sum.
std::uint32_t Ext2fsProcessor::BitmapChecksum(const std::uint8_t* bitmap, std::uint32_t bytes) const {
  return ext::ChecksumUpdate(checksumSeed_, bitmap, static_cast<std::int32_t>(bytes));
}

// Stores the sum in the descriptor, so it has to run before the descriptor is sealed with its own
// checksum.
void Ext2fsProcessor::SetBlockBitmapChecksum(std::uint8_t* gd, const std::uint8_t* bitmap) const {
  if (!HasMetadataChecksums()) return;
  const std::uint32_t crc = BitmapChecksum(bitmap, blocksPerGroup_ / 8);
  GroupDesc(gd).SetCount(ext::Gd::kBlockBitmapCsumLo, ext::Gd::kBlockBitmapCsumHi, crc);
}

void Ext2fsProcessor::SetInodeBitmapChecksum(std::uint8_t* gd, const std::uint8_t* bitmap) const {
  if (!HasMetadataChecksums()) return;
  const std::uint32_t crc = BitmapChecksum(bitmap, inodesPerGroup_ / 8);
  GroupDesc(gd).SetCount(ext::Gd::kInodeBitmapCsumLo, ext::Gd::kInodeBitmapCsumHi, crc);
}

namespace {
// The high checksum half lies in the extra inode area when that area reaches it.
bool InodeHasChecksumHigh(std::uint32_t inodeSize, const std::uint8_t* inode) {
  // The size is tested first because a 128-byte inode has no extra area, and the view would read
  // into the next inode. Four bytes are the extra-size field and the high checksum half, two each.
  return inodeSize > ext::Inode::kGoodOldSize && Codec::ViewOver<ext::ConstInodeExtraView>(inode).ExtraIsize() >= 4;
}
}  // namespace

// The sum is taken over a copy with its checksum fields zeroed, so the stored value does not
// affect it and the caller's bytes stay as they are. The seed mixes in the inode's number and
// generation. Without room for the high half only 16 bits are returned, to compare directly with
// the stored ones: 0xABCD1234 becomes 0x1234.
std::uint32_t Ext2fsProcessor::InodeChecksum(std::uint32_t number, const std::uint8_t* inode) const {
  std::vector<std::uint8_t> copy(inode, inode + inodeSize_);
  const bool high = InodeHasChecksumHigh(inodeSize_, inode);
  ext::InodeAt(copy.data()).SetChecksumLo(0);
  if (high) Codec::ViewOver<ext::InodeExtraView>(copy.data()).SetChecksumHi(0);
  std::uint32_t crc = ext::InodeChecksumSeed(checksumSeed_, number, ext::InodeAt(inode).Generation());
  crc = ext::ChecksumUpdate(crc, copy.data(), static_cast<std::int32_t>(inodeSize_));
  return high ? crc : (crc & 0xFFFF);
}

// Has to be the last change to an inode before it is written, since the sum covers the other
// fields as well.
void Ext2fsProcessor::SetInodeChecksum(std::uint32_t number, std::uint8_t* inode) const {
  if (!HasMetadataChecksums()) return;
  const std::uint32_t crc = InodeChecksum(number, inode);
  ext::InodeAt(inode).SetChecksumLo(static_cast<std::uint16_t>(crc));
  if (InodeHasChecksumHigh(inodeSize_, inode)) {
    Codec::ViewOver<ext::InodeExtraView>(inode).SetChecksumHi(static_cast<std::uint16_t>(crc >> 16));
  }
}

void Ext2fsProcessor::SetSuperblockChecksum(std::uint8_t* sb) const {
  if (!HasMetadataChecksums()) return;
  // Starts from all ones rather than checksumSeed_, and covers just the bytes in front of the
  // checksum field, which therefore needs no clearing.
  Codec::ViewOver<ext::SuperBlockView>(sb).SetChecksum(
      ext::ChecksumUpdate(~0u, sb, static_cast<std::int32_t>(ext::kSuperBlockChecksumOffset)));
}

// ---- block I/O ----

void Ext2fsProcessor::ReadBlocks(std::uint64_t block, std::uint32_t count, std::uint8_t* buffer) {
  ReadRawBlocks(block, count, buffer);
  // Once a journal has been replayed in memory, the newest content of a block may exist only
  // there, so it is laid over what the disk returned. ReadRawBlocks skips this and gives the
  // disk's own content.
  if (remap_.CommittedCount() != 0) OverlayReplayed(block, count, buffer);
}

void Ext2fsProcessor::ReadRawBlocks(std::uint64_t block, std::uint32_t count, std::uint8_t* buffer) {
  // The transfer goes through a sector-aligned buffer, so callers may pass plain vectors. Block 10
  // of 4096 bytes starts at sector 80 of 512.
  AlignedBuffer aligned(std::size_t{count} * blockSize_, sectorSize_);
  Read(block * sectorsPerBlock_, std::uint64_t{count} * sectorsPerBlock_, aligned.Span());
  std::memcpy(buffer, aligned.Data(), aligned.Size());
}

// Writes straight to the volume and leaves remap_ alone. A pending replay must first be written
// home and forgotten, as WriteRestoredBlocks does, or ReadBlocks would keep returning the
// journal's older version.
void Ext2fsProcessor::WriteBlocks(std::uint64_t block, std::uint32_t count, const std::uint8_t* buffer) {
  AlignedBuffer aligned(std::size_t{count} * blockSize_, sectorSize_);
  std::memcpy(aligned.Data(), buffer, aligned.Size());
  Write(block * sectorsPerBlock_, std::uint64_t{count} * sectorsPerBlock_, aligned.Span());
}

// Inode numbers start at 1, so number must not be 0. With 8192 inodes per group, 16 per block and
// 256 bytes each, inode 8220 has index 8219: group 1, position 27, hence the table's second block
// at offset 11 * 256 = 2816.
std::uint64_t Ext2fsProcessor::InodeBlock(std::uint32_t number, std::uint32_t& offset) const {
  const std::uint32_t index = number - 1;
  const std::uint32_t group = index / inodesPerGroup_;
  const std::uint32_t inGroup = index % inodesPerGroup_;
  offset = (inGroup % inodesPerBlock_) * inodeSize_;
  return GroupInodeTable(group) + inGroup / inodesPerBlock_;
}

void Ext2fsProcessor::ReadInode(std::uint32_t number, std::vector<std::uint8_t>& out) {
  if (number == 0 || number > inodesCount_) throw CorruptInode(CORVANE_HERE);
  std::uint32_t offset = 0;
  const std::uint64_t block = InodeBlock(number, offset);
  std::vector<std::uint8_t> bytes(blockSize_);
  ReadBlocks(block, 1, bytes.data());
  out.assign(bytes.begin() + offset, bytes.begin() + offset + inodeSize_);
}

// ---- information ----

std::uint32_t Ext2fsProcessor::FeatureWord() const {
  const std::uint32_t fields[3] = {super_.featureCompat, super_.featureIncompat, super_.featureRoCompat};
  std::uint32_t word = 0;
  // Folds the three on-disk words into one by the table; feature bits the table does not list are
  // left out.
  for (const FeatureBit& f : kFeatureBits)
    if (fields[f.field] & f.flag) word |= f.bit;
  return word;
}

void Ext2fsProcessor::GetInformation(PartitionParameters& record) {
  FSProcessor::GetInformation(record);
  record.featureWord = FeatureWord();
  record.shortWord = static_cast<std::uint16_t>(inodeSize_);
  record.inodeCount = inodesCount_;
  for (int i = 0; i < 6; ++i) record.counters[i] = counters_[i];
  record.fsWord = journalBlocks_;
  // Until the control structures have been read the end of the used area is unknown, and the whole
  // volume is reported as used.
  record.usedEndSectors = std::uint64_t{controlRead_ ? usedEnd_ : blockCount_} * sectorsPerBlock_;
  // The limits of a resize, for a processor made from this record alone.
  record.counters[kInfoMinBlocks] = minBlocks_;
  record.counters[kInfoMaxBlocks] = maxBlocks_;
  record.counters[kInfoBlocksPerGroup] = blocksPerGroup_;
  record.counters[kInfoFirstDataBlock] = firstDataBlock_;
  record.counters[kInfoLastGroupMinimum] = lastGroupMinimum_;
}

void Ext2fsProcessor::LoadInformation(const PartitionParameters& record) {
  FSProcessor::LoadInformation(record);
  // Relies on both factors being set by now, which is why the base class loads its part first.
  blockSize_ = sectorsPerBlock_ * sectorSize_;
  inodeSize_ = record.shortWord;
  inodesCount_ = static_cast<std::uint32_t>(record.inodeCount);
  for (int i = 0; i < 6; ++i) counters_[i] = record.counters[i];
  journalBlocks_ = record.fsWord;
  // The max avoids a division by zero for a record without a block size.
  usedEnd_ = static_cast<std::uint32_t>(record.usedEndSectors / std::max(1u, sectorsPerBlock_));
  minBlocks_ = record.counters[kInfoMinBlocks];
  maxBlocks_ = record.counters[kInfoMaxBlocks];
  blocksPerGroup_ = static_cast<std::uint32_t>(record.counters[kInfoBlocksPerGroup]);
  firstDataBlock_ = static_cast<std::uint32_t>(record.counters[kInfoFirstDataBlock]);
  lastGroupMinimum_ = static_cast<std::uint32_t>(record.counters[kInfoLastGroupMinimum]);
  // A record without the limits allows no resize.
  if (blocksPerGroup_ == 0 || minBlocks_ == 0 || maxBlocks_ < minBlocks_) {
    // Equal limits leave the present size as the only one, and a group size of at least 1 keeps
    // later divisions by it defined.
    minBlocks_ = maxBlocks_ = blockCount_;
    blocksPerGroup_ = std::max(blocksPerGroup_, 1u);
  }
}

void Ext2fsProcessor::SetVolumeLabel(const TargetParameters& target) {
  if (!target.setLabel && !target.forceCheck) return;
  // A journal to replay could bring an older superblock back.
  RefuseUnlessClean();
  if (recoverOnDisk_)
    throw UnfinishedTransactions(CORVANE_HERE,
                                 Common::Error(CORVANE_HERE, Msg::Id::ExtNeedsRecovery, Msg::ExtNeedsRecovery));
  if (target.setLabel) {
    EncodeVolumeLabel(Sb(sb_.data()).VolumeName(), target.label);
    // Decoded back from the stored bytes, so label_ shows what the volume really holds if encoding
    // changed the text.
    DecodeVolumeLabel(label_, Sb(sb_.data()).VolumeName());
  }
  // A forced check: the volume is marked as not cleanly unmounted.
  if (target.forceCheck) Sb(sb_.data()).SetState(Sb(sb_.data()).State() & ~ext::kStateValid);
  super_ = ext::DecodeSuperBlock(sb_);
  // Every copy, the primary last; a copy once begun is finished.
  DisableCancel();
  std::vector<std::uint8_t> block(blockSize_);
  // Counts down to 0 with an unsigned index: the test comes before the decrement, so the body sees
  // groupCount_ - 1 first and 0 last.
  for (std::uint32_t g = groupCount_; g-- > 0;) {
    if (!GroupHasSuperblock(g)) continue;
    // The primary lies at byte 1024: block 0, offset 1024 for 4096-byte blocks, but block 1,
    // offset 0 for 1024-byte ones. The other copies start at the beginning of their group.
    const std::uint64_t at = g == 0 ? ext::kSuperBlockOffset / blockSize_ : GroupFirstBlock(g);
    const std::size_t offset = g == 0 ? ext::kSuperBlockOffset % blockSize_ : 0;
    // The block is read first because a superblock may fill only part of it; in block 0 the boot
    // area in front must survive.
    ReadBlocks(at, 1, block.data());
    std::memcpy(block.data() + offset, sb_.data(), sb_.size());
    // Each copy carries its own group number, so it is set before the checksum and each copy is
    // sealed separately.
    Sb(block.data() + offset).SetBlockGroupNr(static_cast<std::uint16_t>(g));
    SetSuperblockChecksum(block.data() + offset);
    WriteBlocks(at, 1, block.data());
  }
}

}  // namespace resizer
