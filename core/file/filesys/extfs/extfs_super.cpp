// The ext driver's mount: the superblock and its features decide whether the
// volume is refused, read-only, or served; the group descriptor table is read
// whole and checked; blocks and inode-table slots are reached through the
// sector-buffer cache.
#include <algorithm>
#include <cstring>
#include <cstdlib>

#include "core/common/balanced_tree.h"

#include "core/file/filesys/extfs/extfs.h"
#include "core/file/filesys/filesys_errors.h"

namespace extfs {
namespace {

namespace F = Codec::Ext;

// Incompat features the driver reads; any other refuses the volume.
constexpr std::uint32_t kAcceptedIncompat = 0x2D6;
// Ro-compat features the driver can keep consistent; any other makes it read-only.
constexpr std::uint32_t kReadWriteRoCompat = 0x47B;
// Features that only ext4 has.
constexpr std::uint32_t kExt4Incompat = 0x3C0;
constexpr std::uint32_t kExt4RoCompat = 0x478;
// The journal's kinds (ext4, ext3) for the replay view.
constexpr std::uint32_t kJournalKinds = 0x30;
// These values are plain tags, not ext version numbers: ext3 is 5 and ext2 is 6. Compare against
// the names, as FSType and SetRoCompatFeature do.
constexpr std::uint32_t kKindExt4 = 4, kKindExt3 = 5, kKindExt2 = 6;
constexpr std::uint32_t kCrc32cChecksumType = 1;

using filesys::Corrupted;
using filesys::Unsupported;

// Divides out the base until it no longer fits: 27 with base 3 goes 9, 3, 1 and passes, while 45
// stops at 5 and fails. The early return also keeps 0 out of the loop, where 0 % base stays 0 and
// the division would never end. 1 counts as no power here, so HasSuperBlockBackup tests for it
// separately.
bool IsPowerOf(std::uint32_t n, std::uint32_t base) {
  if (n <= 1) return false;
  while (n % base == 0) n /= base;
  return n == 1;
}

}  // namespace

// The order matters: ReadGroupDescriptors needs the block size, descriptor size and group count
// that ReadSuperBlock sets. Any refusal leaves as an exception, which Probe turns into a null
// result. Without a filter the bit count is forced to 0, and that keeps IsInodeExcluded from
// touching the null pointer.
ExtfsDriver::ExtfsDriver(Fdisk::SimpleDisk* device, std::uint64_t startSector, std::uint64_t sectorCount,
                         std::uint32_t cacheKey, const std::uint8_t* inodeFilter, std::uint32_t inodeFilterBits)
    : FileSystemDriverPosix(device, startSector, sectorCount, cacheKey),
      inodeFilter_(inodeFilter),
      inodeFilterBits_(inodeFilter ? inodeFilterBits : 0) {
  // A filtered view of the volume is served read-only. The later feature checks only ever set this
  // flag and never clear it.
  readOnly_ = inodeFilterBits_ != 0;
  ReadSuperBlock();
  ReadGroupDescriptors();
}

ExtfsDriver::~ExtfsDriver() {
  ClearObjectMap();
  // Nothing is left to report a failed write-back to at this point; what the
  // device refused stays as it was on the volume.
  Common::Error flushed = ScopedNewHandler::Run([&] { Flush(); });
  static_cast<void>(flushed);
  blockAllocator_.reset();
  inodeAllocator_.reset();
}

// Metadata goes into cache buffers first, so that the base class flush that follows can carry it
// to the device along with the rest. An error noted earlier is raised only after both steps have
// run. It is moved out and reset before the raise, so one failure is reported by one Flush and not
// by each later one.
void ExtfsDriver::Flush() {
  WriteBackMetadata();
  FileSystemDriverPosix::Flush();
  if (deferredError_.HasError()) {
    Common::Error e = std::move(deferredError_);
    deferredError_ = Common::Error();
    filesys::Raise(CORVANE_HERE, Msg::Id::FileWriteError, e);
  }
}

// Each step feeds the next. Descriptors go out before the superblock, whose free totals are summed
// from them, and superDirty_ is tested last so that a change made by the earlier steps is still
// seen.
void ExtfsDriver::WriteBackMetadata() {
  inodes_.FlushAll();
  WriteGroupDescriptors();
  if (superDirty_) WriteSuperBlock();
}

// The first error is kept until Flush reports it; later ones are dropped.
void ExtfsDriver::NoteDeferredError(const Common::Error& error) {
  if (!deferredError_.HasError()) deferredError_ = error;
}

// The constructor does all the checking, so a successful new means an accepted volume. Only
// Common::Error is read as "not ours"; any other exception type passes through to the caller.
// extra1 carries the inode filter bitmap and extra2 its length in bits.
FileSystemDriver* ExtfsDriver::Probe(const ProbeArguments& a) {
  try {
    return new ExtfsDriver(a.device, a.startSector, a.sectorCount, a.cacheKey,
                           reinterpret_cast<const std::uint8_t*>(a.extra1), a.extra2);
  } catch (const Common::Error&) {
    return nullptr;  // not an ext volume this driver accepts: the chain tries the next one
  }
}

void ExtfsDriver::RaiseReadOnly(const Common::ErrorLocation& where) { filesys::Raise(where, Msg::Id::FileReadOnly); }

void ExtfsDriver::PrepareToWrite() {
  if (readOnly_) RaiseReadOnly(CORVANE_HERE);
  FileSystemDriverPosix::PrepareToWrite();
}

void ExtfsDriver::ReadSuperBlock() {
  const std::uint32_t ss = SectorSize();
  if (ss == 0) Corrupted(CORVANE_HERE);
  // Reads the sectors that cover the superblock, keeps the raw bytes for WriteSuperBlock and
  // decodes them into super_. It returns the first sector so that the caller can drop the cached
  // copy. The superblock takes 1024 bytes at byte 1024: with 512-byte sectors that is sectors 2
  // and 3, with 4096-byte sectors it is sector 0 at offset 1024.
  auto readCopy = [&] {
    const std::uint64_t first = F::kSuperBlockOffset / ss;
    const std::uint64_t last = (F::kSuperBlockOffset + F::kSuperBlockSize - 1) / ss;
    if (last >= SectorCount()) Corrupted(CORVANE_HERE);
    Buffer b = GetBuffer(first, last - first + 1);
    superBytes_.assign(F::kSuperBlockSize, 0);
    std::memcpy(superBytes_.data(), b.Data() + (F::kSuperBlockOffset - first * ss), F::kSuperBlockSize);
    super_ = F::DecodeSuperBlock(superBytes_);
    return first;
  };
  const std::uint64_t firstSector = readCopy();
  if (super_.magic != F::kMagic) Corrupted(CORVANE_HERE);

  // The two checksum schemes exclude each other, so a volume that claims both is refused. The
  // superblock's own sum starts from 0xFFFFFFFF, not from seed_, and covers the raw bytes up to
  // the checksum field.
  if (HasMetadataChecksums()) {
    if (super_.featureRoCompat & F::RoCompat::kGdtCsum) Corrupted(CORVANE_HERE);
    if (super_.checksumType != kCrc32cChecksumType) Unsupported(CORVANE_HERE);
    if (ChecksumUpdate(0xFFFFFFFF, superBytes_.data(), F::kSuperBlockChecksumOffset) != super_.checksum)
      Corrupted(CORVANE_HERE);
  }
  if (super_.featureIncompat & F::Incompat::kRecover) {
    // A journal that still needs recovery: read the volume as it will be
    // after the replay (without a replay view the mount is refused).
    ReleaseCachedRange(firstSector);
    // The cached sectors were released just above; otherwise readCopy could return the superblock
    // as it was before the replay.
    VirtualJournalReplay(kJournalKinds);
    readCopy();
    if (super_.magic != F::kMagic) Corrupted(CORVANE_HERE);
    // This clears the flag only in the decoded copy. superBytes_ still carries it until
    // WriteSuperBlock stores featureIncompat back.
    super_.featureIncompat &= ~F::Incompat::kRecover;
  }
  CheckFileSystemFeatures();
  // Bitmap and descriptor checksums start from this seed, which ties them to the volume's UUID. It
  // must be set before ReadGroupDescriptors verifies the table.
  if (HasMetadataChecksums()) seed_ = ChecksumUpdate(0xFFFFFFFF, super_.uuid, 16);

  // Checked before the shift, which would be undefined for large values. The largest accepted
  // block is 1024 << 6 = 65536 bytes.
  if (super_.logBlockSize > 6) Corrupted(CORVANE_HERE);
  blockSize_ = 1024u << super_.logBlockSize;
  // The kind is worked out from features, not stored on disk: any ext4-only feature or a block
  // above 8192 bytes makes it ext4, otherwise a journal makes it ext3 and its absence ext2.
  kind_ = (super_.featureIncompat & kExt4Incompat) || (super_.featureRoCompat & kExt4RoCompat) || blockSize_ > 8192
              ? kKindExt4
              : (super_.featureCompat & F::Compat::kHasJournal) ? kKindExt3 : kKindExt2;
  if (blockSize_ % ss != 0) Corrupted(CORVANE_HERE);
  sectorsPerBlock_ = blockSize_ / ss;
  blocksCount_ = super_.blocksCount;
  if (blocksCount_ == 0) Corrupted(CORVANE_HERE);
  // Dividing the sector count avoids the overflow that blocksCount_ * sectorsPerBlock_ could hit.
  // Once this holds, any block below blocksCount_ converts to a sector number without wrapping.
  if (blocksCount_ > SectorCount() / sectorsPerBlock_) Corrupted(CORVANE_HERE);
  descSize_ = F::Gd::kClassicSize;
  if (Has64BitDescriptors()) {
    descSize_ = super_.descSize;
    if (descSize_ < 64 || descSize_ > 1024 || blockSize_ % descSize_ != 0) Corrupted(CORVANE_HERE);
  }
  // Revision 0 superblocks have a fixed first ordinary inode, 11, and a fixed inode size, so their
  // fields for these are not used.
  const std::uint32_t firstIno = super_.revLevel == 0 ? 11 : super_.firstIno;
  if (firstIno < 11) Corrupted(CORVANE_HERE);
  const std::uint32_t lastReserved = firstIno - 1;
  lastReservedInode_ = lastReserved;
  // A group's bitmap is a single block, which has 8 * blockSize_ bits: 8192 for 1024-byte blocks,
  // 32768 for 4096-byte ones. The same limit holds for inodes.
  if (super_.blocksPerGroup == 0 || super_.blocksPerGroup > 8 * blockSize_) Corrupted(CORVANE_HERE);
  if (super_.inodesPerGroup == 0 || super_.inodesPerGroup > 8 * blockSize_) Corrupted(CORVANE_HERE);
  inodeSize_ = super_.revLevel == 0 ? F::Inode::kGoodOldSize : super_.inodeSize;
  if (inodeSize_ < F::Inode::kGoodOldSize || blockSize_ % inodeSize_ != 0) Corrupted(CORVANE_HERE);
  if (super_.featureRoCompat & F::RoCompat::kExtraIsize) {
    if (super_.wantExtraIsize < super_.minExtraIsize) Corrupted(CORVANE_HERE);
    if (F::Inode::kGoodOldSize + super_.wantExtraIsize > inodeSize_) Corrupted(CORVANE_HERE);
  }
  inodesPerBlock_ = blockSize_ / inodeSize_;
  // The inode table of a group must fill whole blocks. With 4096-byte blocks and 256-byte inodes
  // there are 16 per block, so 8192 inodes take 512 blocks. GetInodeData relies on this when it
  // takes the slot from the volume-wide index.
  if (super_.inodesPerGroup % inodesPerBlock_ != 0) Corrupted(CORVANE_HERE);
  if (super_.inodesPerGroup / inodesPerBlock_ == 0) Corrupted(CORVANE_HERE);
  if (super_.firstDataBlock >= blocksCount_) Corrupted(CORVANE_HERE);
  // Rounds up, because the last group may be short: 100000 blocks from block 0 at 32768 per group
  // give 99999 / 32768 + 1 = 4 groups. The check above keeps the subtraction from going below
  // zero.
  const std::uint64_t groups = (blocksCount_ - super_.firstDataBlock - 1) / super_.blocksPerGroup + 1;
  if (groups > 0xFFFFFFFF) Corrupted(CORVANE_HERE);
  groupCount_ = static_cast<std::uint32_t>(groups);
  // The product is taken in 64 bits so that a wrapped result cannot happen to match inodesCount.
  if (std::uint64_t{super_.inodesCount} != std::uint64_t{super_.inodesPerGroup} * groupCount_ ||
      lastReserved >= super_.inodesCount)
    Corrupted(CORVANE_HERE);
  const std::uint32_t perBlock = blockSize_ / descSize_;
  // Also rounded up: 64-byte descriptors in 4096-byte blocks go 64 to a block, so 200 groups need
  // 199 / 64 + 1 = 4 blocks. With META_BG only the first firstMetaBg blocks stay in the classic
  // table, and descriptorBlocks_ then counts just those.
  descriptorBlocks_ = (groupCount_ - 1) / perBlock + 1;
  if (super_.featureIncompat & F::Incompat::kMetaBg) {
    if (super_.firstMetaBg > descriptorBlocks_) Corrupted(CORVANE_HERE);
    descriptorBlocks_ = super_.firstMetaBg;
  }
  const std::uint64_t needed =
      std::max<std::uint64_t>(descriptorBlocks_, std::uint64_t{super_.inodesPerGroup / inodesPerBlock_} + 4);
  if (needed >= std::min<std::uint64_t>(super_.blocksPerGroup, blocksCount_ - super_.firstDataBlock))
    Corrupted(CORVANE_HERE);
  if ((super_.featureIncompat & F::Incompat::kFlexBg) && super_.logGroupsPerFlex >= 32) Corrupted(CORVANE_HERE);
  // Clusters larger than blocks, and a first data block that does not fit
  // the block size, are not supported.
  if (super_.firstDataBlock != (blockSize_ == 1024 ? 1u : 0u) || super_.logClusterSize != super_.logBlockSize ||
      super_.clustersPerGroup != super_.blocksPerGroup)
    Unsupported(CORVANE_HERE);
  if (super_.freeInodesCount > super_.inodesCount - lastReserved) Corrupted(CORVANE_HERE);
  if (super_.freeBlocksCount >= blocksCount_) Corrupted(CORVANE_HERE);
  if (super_.reservedBlocksCount >= blocksCount_) Corrupted(CORVANE_HERE);
  if (super_.reservedGdtBlocks != 0 && !(super_.featureCompat & F::Compat::kResizeInode)) Corrupted(CORVANE_HERE);
  label_ = LabelToText(super_.volumeName, 16);
}

// An unknown incompat feature refuses the volume, since its layout may not be readable, while an
// unknown ro-compat feature only takes away writing.
void ExtfsDriver::CheckFileSystemFeatures() {
  if (super_.featureIncompat & ~kAcceptedIncompat) Unsupported(CORVANE_HERE);
  if (super_.revLevel >= 2) Unsupported(CORVANE_HERE);
  if (super_.creatorOs != 0) Unsupported(CORVANE_HERE);
  if (super_.featureRoCompat & ~kReadWriteRoCompat) readOnly_ = true;
  // With sparse_super2 the backup superblocks lie only in the groups the
  // superblock names, not where HasSuperBlockBackup looks: a first allocation
  // in a never-initialised group would hand out a backup's blocks or leak
  // others. Such a volume is read, never changed.
  if (super_.featureCompat & F::Compat::kSparseSuper2) readOnly_ = true;
}

void ExtfsDriver::ReadGroupDescriptors() {
  const std::uint32_t perBlock = blockSize_ / descSize_;
  descriptors_.assign(std::size_t{groupCount_} * descSize_, 0);
  dirtyGroups_.assign((std::size_t{groupCount_} + 7) / 8, 0);
  const std::size_t total = descriptors_.size();
  std::size_t done = 0;
  // The table is copied block by block, and the last block only as far as the remaining
  // descriptors reach. With META_BG this loop may end before the table is full.
  for (std::uint32_t i = 0; i < descriptorBlocks_ && done < total; ++i) {
    Buffer b = GetBlockBuffer(std::uint64_t{super_.firstDataBlock} + 1 + i);
    const std::size_t n = std::min<std::size_t>(blockSize_, total - done);
    std::memcpy(descriptors_.data() + done, b.Data(), n);
    done += n;
  }
  // With META_BG the rest lie in the first block of each meta group (after
  // its superblock backup).
  for (std::uint64_t g = std::uint64_t{descriptorBlocks_} * perBlock; g < groupCount_; g += perBlock) {
    // With 64 descriptors per block and firstMetaBg 1, g runs 64, 128 and so on. Group 64 with
    // 32768 blocks per group starts at block 2097152, and as 64 is no power of 3, 5 or 7, a
    // sparse_super volume has its descriptors right there. Without META_BG the classic table
    // covers every group and the loop does not run. DescriptorLocation must follow the same rule.
    const std::uint64_t block = super_.firstDataBlock + g * super_.blocksPerGroup +
                                (HasSuperBlockBackup(static_cast<std::uint32_t>(g)) ? 1 : 0);
    Buffer b = GetBlockBuffer(block);
    const std::uint64_t end = std::min<std::uint64_t>(g + perBlock, groupCount_);
    std::memcpy(descriptors_.data() + g * descSize_, b.Data(), static_cast<std::size_t>((end - g) * descSize_));
  }
  VerifyGroupDescriptors();
}

// The group number goes into the sum, so a descriptor stored in another group's slot does not
// pass.
std::uint16_t ExtfsDriver::GroupDescriptorChecksum(std::uint32_t group, const std::uint8_t* gd) const {
  return F::GroupDescChecksum(gd, descSize_, group, HasMetadataChecksums(), seed_, super_.uuid);
}

void ExtfsDriver::VerifyGroupDescriptors() const {
  if (!HasMetadataChecksums() && !(super_.featureRoCompat & F::RoCompat::kGdtCsum)) return;
  for (std::uint32_t g = 0; g < groupCount_; ++g) {
    const std::uint8_t* gd = GetGroupDescriptor(g);
    if (GroupDescriptorChecksum(g, gd) != Codec::ViewOver<F::ConstGroupDescLoView>(gd).Checksum()) Corrupted(CORVANE_HERE);
  }
}

// Without sparse_super every group has a backup. With it only groups 0, 1 and the powers of 3, 5
// and 7 do: 9, 25 and 49 have one, 2 and 15 do not.
bool ExtfsDriver::HasSuperBlockBackup(std::uint32_t group) const {
  if (!(super_.featureRoCompat & F::RoCompat::kSparseSuper)) return true;
  return group <= 1 || IsPowerOf(group, 3) || IsPowerOf(group, 5) || IsPowerOf(group, 7);
}

const std::uint8_t* ExtfsDriver::GetGroupDescriptor(std::uint32_t group) const {
  if (group >= groupCount_) Corrupted(CORVANE_HERE);
  return descriptors_.data() + std::size_t{group} * descSize_;
}

// The group is marked dirty when the pointer is handed out, before the caller changes anything.
// The change must therefore be finished before the next WriteGroupDescriptors, which clears the
// mark. Group 13 is bit 5 of byte 1. The superblock becomes dirty too, because its free totals
// come from the descriptors.
std::uint8_t* ExtfsDriver::SetGroupDescriptor(std::uint32_t group) {
  if (group >= groupCount_) Corrupted(CORVANE_HERE);
  dirtyGroups_[group / 8] |= static_cast<std::uint8_t>(1u << (group % 8));
  superDirty_ = true;
  return descriptors_.data() + std::size_t{group} * descSize_;
}

std::uint64_t ExtfsDriver::GroupBlockBitmapLocation(std::uint32_t group) const {
  return F::DescriptorBlock(GetGroupDescriptor(group), F::Gd::kBlockBitmapLo, F::Gd::kBlockBitmapHi, descSize_);
}

std::uint64_t ExtfsDriver::GroupInodeBitmapLocation(std::uint32_t group) const {
  return F::DescriptorBlock(GetGroupDescriptor(group), F::Gd::kInodeBitmapLo, F::Gd::kInodeBitmapHi, descSize_);
}

// The block that holds a group's descriptor: the classic table after the
// superblock, or with META_BG the first block of the group's meta group
// (after its superblock backup).
std::uint64_t ExtfsDriver::DescriptorLocation(std::uint32_t group) const {
  // With 64 descriptors per block, a four-block classic table and first data block 0, group 70 is
  // found in block 1 + 70 / 64 = 2. Under META_BG the group is first rounded down to the start of
  // its meta group, here 64.
  const std::uint32_t perBlock = blockSize_ / descSize_;
  if (group < std::uint64_t{descriptorBlocks_} * perBlock) return std::uint64_t{super_.firstDataBlock} + 1 + group / perBlock;
  const std::uint32_t first = group - group % perBlock;
  return super_.firstDataBlock + std::uint64_t{first} * super_.blocksPerGroup + (HasSuperBlockBackup(first) ? 1 : 0);
}

void ExtfsDriver::WriteGroupDescriptors() {
  const std::uint32_t perBlock = blockSize_ / descSize_;
  // Each pass searches again from bit 0, so the loop ends only because the body clears the bit it
  // found. The bit is cleared last: if reading or preparing the buffer throws, the group stays
  // dirty for a later attempt.
  for (std::int64_t g; (g = Common::FindNthSetBit(dirtyGroups_.data(), 0, groupCount_, 0)) >= 0;) {
    const auto group = static_cast<std::uint32_t>(g);
    std::uint8_t* gd = descriptors_.data() + std::size_t{group} * descSize_;
    // The sum is set just before the copy, when the descriptor's other fields, bitmap checksums
    // included, have their final values.
    Codec::ViewOver<F::GroupDescLoView>(gd).SetChecksum(GroupDescriptorChecksum(group, gd));
    Buffer b = GetBlockBuffer(DescriptorLocation(group));
    b.PrepareToWrite();
    std::memcpy(b.Data() + std::size_t{group % perBlock} * descSize_, gd, descSize_);
    b.SetDirty();
    dirtyGroups_[group / 8] &= static_cast<std::uint8_t>(~(1u << (group % 8)));
  }
}

// The free totals are recounted from all descriptors instead of being adjusted on each allocation,
// so they cannot drift from them. Only the changed fields are patched into superBytes_; the rest
// of the superblock goes back as it was read.
void ExtfsDriver::WriteSuperBlock() {
  std::uint64_t freeBlocks = 0;
  std::uint32_t freeInodes = 0;
  for (std::uint32_t g = 0; g < groupCount_; ++g) {
    const std::uint8_t* gd = GetGroupDescriptor(g);
    freeBlocks += Codec::ViewOver<F::ConstGroupDescLoView>(gd).FreeBlocksCountLo();
    // The high half counts in units of 65536: a low half of 5 and a high half of 1 make 65541 free
    // blocks.
    if (Has64BitDescriptors()) freeBlocks += std::uint64_t{Codec::ViewOver<F::ConstGroupDescHiView>(gd).FreeBlocksCountHi()} << 16;
    freeInodes += Codec::ViewOver<F::ConstGroupDescLoView>(gd).FreeInodesCountLo();
  }
  super_.freeBlocksCount = freeBlocks;
  super_.freeInodesCount = freeInodes;
  std::uint8_t* sb = superBytes_.data();
  const auto view = Codec::ViewOver<F::SuperBlockView>(sb);
  view.SetFreeInodesCount(freeInodes);
  view.SetFreeBlocksCountLo(static_cast<std::uint32_t>(freeBlocks));
  if (Has64BitDescriptors()) view.SetFreeBlocksCountHi(static_cast<std::uint32_t>(freeBlocks >> 32));
  // A replayed journal's RECOVER flag and features added since the mount.
  view.SetFeatureIncompat(super_.featureIncompat);
  view.SetFeatureRoCompat(super_.featureRoCompat);
  // Must follow all other setters, since the sum covers the fields they change.
  if (HasMetadataChecksums()) view.SetChecksum(ChecksumUpdate(0xFFFFFFFF, sb, F::kSuperBlockChecksumOffset));
  const std::uint32_t ss = SectorSize();
  const std::uint64_t first = F::kSuperBlockOffset / ss;
  const std::uint64_t last = (F::kSuperBlockOffset + F::kSuperBlockSize - 1) / ss;
  Buffer b = GetBuffer(first, last - first + 1);
  b.PrepareToWrite();
  std::memcpy(b.Data() + (F::kSuperBlockOffset - first * ss), sb, F::kSuperBlockSize);
  b.SetDirty();
  superDirty_ = false;
}

// Returns whether the feature may be relied on: true if it is already set or could be switched on,
// false if the caller must do without it. LARGE_FILE can be added to any kind, HUGE_FILE and
// DIR_NLINK only to ext4. The bit reaches the disk with the next WriteSuperBlock.
bool ExtfsDriver::SetRoCompatFeature(std::uint32_t bit) {
  if (super_.featureRoCompat & bit) return true;
  const bool ext4Only = bit == F::RoCompat::kHugeFile || bit == F::RoCompat::kDirNlink;
  if (bit != F::RoCompat::kLargeFile && !(ext4Only && kind_ == kKindExt4)) return false;
  super_.featureRoCompat |= bit;
  superDirty_ = true;
  return true;
}

// Classic-size inodes have no room for extra fields, and ext2 and ext3 volumes do not get them.
// ReadSuperBlock has checked that wantExtraIsize fits. The fallback of 28 fits as well: an inode
// size must divide the block size, a power of two, so the next size above 128 is 256.
std::uint32_t ExtfsDriver::NewInodeExtraSize() const {
  if (inodeSize_ == F::Inode::kGoodOldSize || kind_ != kKindExt4) return 0;
  if (super_.featureRoCompat & F::RoCompat::kExtraIsize) return super_.wantExtraIsize;
  return 28;
}

void ExtfsDriver::InitBlockBitmap(std::uint32_t group, std::uint8_t* bitmap) {
  // Starting from all ones leaves the bits past the end of a short last group set, so those blocks
  // can never be allocated.
  std::memset(bitmap, 0xFF, blockSize_);
  const std::uint32_t perBlock = blockSize_ / descSize_;
  const bool backup = HasSuperBlockBackup(group);
  std::uint32_t used = 0;
  // In the META_BG area a descriptor block sits in the first, second and last group of each meta
  // group. With 64 per block, positions 0, 1 and 63 give 1, 2 and 0, all below 3, while position 2
  // gives 3. In the classic area a group with a backup holds the superblock, the descriptor table
  // and the reserved table blocks.
  if (group >= std::uint64_t{descriptorBlocks_} * perBlock) {
    used = (backup ? 1 : 0) + ((group + 1) % perBlock < 3 ? 1 : 0);
  } else if (backup) {
    used = descriptorBlocks_ + super_.reservedGdtBlocks + 1;
  }
  const std::uint64_t groupStart = std::uint64_t{group} * super_.blocksPerGroup + super_.firstDataBlock;
  // The last group may be shorter: of 100000 blocks, group 3 starts at 98304 and has 1696. The min
  // in the next step keeps the start of the cleared range from passing its end in such a group.
  const auto length = static_cast<std::uint32_t>(std::min<std::uint64_t>(super_.blocksPerGroup, blocksCount_ - groupStart));
  Common::ClearBitRange(bitmap, std::min(used, length), length);
  // Every group's bitmaps and inode table that lie inside this group are in
  // use: with FLEX_BG other groups keep theirs here too.
  const std::uint32_t tableBlocks = super_.inodesPerGroup / inodesPerBlock_;
  // Tests each block on its own, because an inode table may lie only partly inside this group.
  auto mark = [&](std::uint64_t block, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint64_t b = block + i;
      if (b >= groupStart && b < groupStart + length) {
        const auto bit = static_cast<std::uint32_t>(b - groupStart);
        bitmap[bit / 8] |= static_cast<std::uint8_t>(1u << (bit % 8));
      }
    }
  };
  for (std::uint32_t g = 0; g < groupCount_; ++g) {
    const std::uint8_t* gd = GetGroupDescriptor(g);
    mark(GroupBlockBitmapLocation(g), 1);
    mark(GroupInodeBitmapLocation(g), 1);
    mark(F::DescriptorBlock(gd, F::Gd::kInodeTableLo, F::Gd::kInodeTableHi, descSize_), tableBlocks);
  }
}

// A bitmap's checksum lives in its descriptor: the low half always, the
// high half with 64-bit descriptors.
void ExtfsDriver::SetBitmapChecksum(std::uint32_t group, const Buffer& bitmap, std::uint32_t bytes, std::size_t lo,
                                    std::size_t hi) {
  if (!HasMetadataChecksums()) return;
  // The sum is stored through SetGroupDescriptor, which makes the group dirty; the descriptor's
  // own checksum, which covers this field, is then renewed by WriteGroupDescriptors. The buffer
  // now matches its sum, so it counts as verified.
  const std::uint32_t c = ChecksumUpdate(seed_, bitmap.Data(), static_cast<std::int32_t>(bytes));
  F::GroupDescAt(SetGroupDescriptor(group), descSize_).SetCount(lo, hi, c);
  SetBufferVerified(bitmap);
}

void ExtfsDriver::VerifyBitmapChecksum(std::uint32_t group, const Buffer& bitmap, std::uint32_t bytes,
                                       std::size_t lo, std::size_t hi) {
  if (!HasMetadataChecksums() || IsBufferVerified(bitmap)) return;
  const auto gd = F::GroupDescAt(GetGroupDescriptor(group), descSize_);
  const std::uint32_t stored = gd.Count(lo, hi);
  std::uint32_t c = ChecksumUpdate(seed_, bitmap.Data(), static_cast<std::int32_t>(bytes));
  // Narrow descriptors store only the low 16 bits, so the computed sum is cut to match: 0x1234ABCD
  // is compared as 0xABCD.
  if (!gd.Wide()) c &= 0xFFFF;
  if (stored != c) Corrupted(CORVANE_HERE);
  SetBufferVerified(bitmap);
}

void ExtfsDriver::SetBlockBitmapChecksum(std::uint32_t group, const Buffer& bitmap) {
  // Only the bytes that stand for real blocks are summed: 32768 blocks give 4096 bytes. For inode
  // bitmaps this is often less than the block, such as 1024 bytes for 8192 inodes.
  SetBitmapChecksum(group, bitmap, super_.blocksPerGroup / 8, F::Gd::kBlockBitmapCsumLo, F::Gd::kBlockBitmapCsumHi);
}
void ExtfsDriver::VerifyBlockBitmapChecksum(std::uint32_t group, const Buffer& bitmap) {
  VerifyBitmapChecksum(group, bitmap, super_.blocksPerGroup / 8, F::Gd::kBlockBitmapCsumLo, F::Gd::kBlockBitmapCsumHi);
}
void ExtfsDriver::SetInodeBitmapChecksum(std::uint32_t group, const Buffer& bitmap) {
  SetBitmapChecksum(group, bitmap, super_.inodesPerGroup / 8, F::Gd::kInodeBitmapCsumLo, F::Gd::kInodeBitmapCsumHi);
}
void ExtfsDriver::VerifyInodeBitmapChecksum(std::uint32_t group, const Buffer& bitmap) {
  VerifyBitmapChecksum(group, bitmap, super_.inodesPerGroup / 8, F::Gd::kInodeBitmapCsumLo, F::Gd::kInodeBitmapCsumHi);
}

ExtfsBlockAllocator& ExtfsDriver::GetBlockAllocator() {
  // Checked before creation, so a read-only mount never gets an allocator. The reference stays
  // valid until the destructor resets it.
  if (readOnly_) RaiseReadOnly(CORVANE_HERE);
  if (!blockAllocator_) blockAllocator_ = std::make_unique<ExtfsBlockAllocator>(this);
  return *blockAllocator_;
}

ExtfsInodeAllocator& ExtfsDriver::GetInodeAllocator() {
  if (readOnly_) RaiseReadOnly(CORVANE_HERE);
  if (!inodeAllocator_) inodeAllocator_ = std::make_unique<ExtfsInodeAllocator>(this);
  return *inodeAllocator_;
}

HashParameters ExtfsDriver::GetHashParameters() const {
  HashParameters p;
  p.hashType = super_.defHashVersion;
  const auto seed = Codec::ViewOver<F::ConstHashSeedView>(super_.hashSeed);
  for (std::size_t i = 0; i < F::HashSeedView::kWordCount; ++i) p.seed[i] = seed.Word(i);
  // Signed and unsigned hashing differ for name bytes of 0x80 and above, so directory lookups must
  // use the variant the volume was written with.
  p.unsignedFlag = (super_.flags & F::kFlagUnsignedHash) != 0;
  return p;
}

// noRead is for callers that overwrite the whole block, as WriteBlocks does; the old contents must
// not be relied on then.
FileSystemDriver::Buffer ExtfsDriver::GetBlockBuffer(std::uint64_t block, bool noRead) {
  if (block >= blocksCount_) Corrupted(CORVANE_HERE);
  return GetBuffer(block * sectorsPerBlock_, sectorsPerBlock_, noRead);
}

// Returns the block's buffer and the inode's byte offset in it. The index counts from 0. With 8192
// inodes per group, 16 per block and 256 bytes each, index 8210 is slot 18 of group 1: the second
// block of that table, at offset 2 * 256 = 512.
std::pair<FileSystemDriver::Buffer, std::uint32_t> ExtfsDriver::GetInodeData(std::uint32_t index) {
  if (index >= super_.inodesCount || IsInodeExcluded(index)) Corrupted(CORVANE_HERE);
  const std::uint32_t group = index / super_.inodesPerGroup;
  const std::uint32_t inGroup = index % super_.inodesPerGroup;
  const std::uint64_t table = F::DescriptorBlock(GetGroupDescriptor(group), F::Gd::kInodeTableLo,
                                                 F::Gd::kInodeTableHi, descSize_);
  const std::uint64_t block = table + inGroup / inodesPerBlock_;
  return {GetBlockBuffer(block), (index % inodesPerBlock_) * inodeSize_};
}

bool ExtfsDriver::IsInodeExcluded(std::uint32_t index) const {
  if (inodeFilterBits_ == 0) return false;
  // A set bit keeps an inode visible, and one beyond the filter's end is excluded. With a 20-bit
  // filter, index 20 is hidden and index 10 is decided by bit 2 of byte 1.
  return index >= inodeFilterBits_ || !(inodeFilter_[index / 8] & (1u << (index % 8)));
}

void ExtfsDriver::ReadBlocksNoCache(std::uint64_t block, std::uint64_t count, void* buffer) {
  if (count == 0) return;
  // Comparing count with the blocks left avoids block + count, which could wrap for huge values.
  if (block >= blocksCount_ || count > blocksCount_ - block) Corrupted(CORVANE_HERE);
  ReadNoCache(buffer, block * sectorsPerBlock_, count * sectorsPerBlock_, sectorsPerBlock_, 0);
}

void ExtfsDriver::WriteBlocksNoCache(const void* buffer, std::uint64_t block, std::uint64_t count) {
  if (count == 0) return;
  if (block >= blocksCount_ || count > blocksCount_ - block) Corrupted(CORVANE_HERE);
  if (readOnly_) RaiseReadOnly(CORVANE_HERE);
  // The uncached path takes only sector-aligned memory. WriteBlocks sends other buffers through
  // the cache, and ZeroBlocks aligns its own.
  if (reinterpret_cast<std::uintptr_t>(buffer) % SectorSize() != 0)
    filesys::Raise(CORVANE_HERE, Msg::Id::FileWriteError);
  WriteNoCache(buffer, block * sectorsPerBlock_, count * sectorsPerBlock_);
}

void ExtfsDriver::WriteBlocks(const void* buffer, std::uint64_t block, std::uint64_t count) {
  if (reinterpret_cast<std::uintptr_t>(buffer) % SectorSize() == 0) {
    WriteBlocksNoCache(buffer, block, count);
    return;
  }
  const auto* in = static_cast<const std::uint8_t*>(buffer);
  for (std::uint64_t i = 0; i < count; ++i) {
    // The whole block is replaced, so its old contents need not be read from the device.
    Buffer b = GetBlockBuffer(block + i, true);
    b.PrepareToWrite();
    std::memcpy(b.Data(), in + i * blockSize_, blockSize_);
    b.SetDirty();
  }
}

void ExtfsDriver::ZeroBlocks(std::uint64_t block, std::uint64_t count) {
  if (count == 0) return;
  if (block >= blocksCount_ || count > blocksCount_ - block) Corrupted(CORVANE_HERE);
  constexpr std::size_t kStaging = 131072;
  const std::uint32_t ss = SectorSize();
  // A zeroed staging area, aligned to the sector size inside it.
  std::vector<std::uint8_t> staging(kStaging + ss, 0);
  // Moves up to the next sector boundary: an address 16 bytes past one, with 512-byte sectors,
  // moves by 496. The outer remainder turns a full 512 into 0 when the address is already aligned.
  // The extra ss bytes in the vector keep kStaging bytes available after the move.
  std::uint8_t* aligned = staging.data() + (ss - reinterpret_cast<std::uintptr_t>(staging.data()) % ss) % ss;
  const std::uint64_t perPiece = std::max<std::uint64_t>(1, kStaging / blockSize_);
  while (count > 0) {
    const std::uint64_t n = std::min(count, perPiece);
    if (n * blockSize_ > kStaging) {
      // A block larger than the staging area: one sector-aligned block at a time.
      std::vector<std::uint8_t> big(blockSize_ + ss, 0);
      std::uint8_t* a = big.data() + (ss - reinterpret_cast<std::uintptr_t>(big.data()) % ss) % ss;
      WriteBlocksNoCache(a, block, 1);
    } else {
      WriteBlocksNoCache(aligned, block, n);
    }
    block += n;
    count -= n;
  }
}

bool ExtfsDriver::IsBufferVerified(const Buffer& buffer) const {
  // The flag is one byte directly after the block's data, so a cached buffer needs room for
  // blockSize_ + 1 bytes. It is touched only on volumes with metadata checksums.
  return HasMetadataChecksums() && buffer.Data()[blockSize_] != 0;
}

void ExtfsDriver::SetBufferVerified(const Buffer& buffer) const {
  if (HasMetadataChecksums()) buffer.Data()[blockSize_] = 1;
}

// Counts from the descriptors in memory, so allocations not yet written to the superblock are
// included. Each output pointer may be null. Free and available get the same figure; reserved
// blocks are not subtracted.
void ExtfsDriver::GetSizes(std::uint64_t* total, std::uint64_t* free, std::uint64_t* available) {
  const std::uint64_t blockBytes = std::uint64_t{sectorsPerBlock_} * SectorSize();
  std::uint64_t freeBlocks = 0;
  for (std::uint32_t g = 0; g < groupCount_; ++g) {
    const std::uint8_t* gd = GetGroupDescriptor(g);
    freeBlocks += Codec::ViewOver<F::ConstGroupDescLoView>(gd).FreeBlocksCountLo();
    if (descSize_ > 32) freeBlocks += std::uint64_t{Codec::ViewOver<F::ConstGroupDescHiView>(gd).FreeBlocksCountHi()} << 16;
  }
  if (total) *total = blocksCount_ * blockBytes;
  if (free) *free = freeBlocks * blockBytes;
  if (available) *available = freeBlocks * blockBytes;
}

void ExtfsDriver::GetVolumeLabel(char16_t* buffer, std::uint32_t size) {
  if (!buffer || size == 0) return;
  // size counts char16_t units including the terminator: with size 4, the label DATA comes out as
  // DAT.
  const std::size_t n = std::min<std::size_t>(label_.size(), size - 1);
  std::copy_n(label_.data(), n, buffer);
  buffer[n] = 0;
}

const char* ExtfsDriver::FSType() {
  switch (kind_) {
    case kKindExt4: return "Ext4";
    case kKindExt3: return "Ext3";
    case kKindExt2: return "Ext2";
    default: Corrupted(CORVANE_HERE);
  }
}

FileSystemDriver::DirectoryObject* ExtfsDriver::OpenDirById(std::uint64_t id) { return new Directory(this, id); }

ExtfsDriver::File* ExtfsDriver::OpenFileObject(InodeRef inode) {
  // Opening an inode that is already open returns the same File, so all users of an inode share
  // one object.
  const auto found = openFiles_.find(inode->Index());
  if (found != openFiles_.end()) return found->second;
  auto* file = new File(this, std::move(inode));
  // The key is taken from the file because inode was moved from above.
  openFiles_[file->Index()] = file;
  return file;
}

}  // namespace extfs
