// The ext driver's mount: the superblock and its features decide whether the
// volume is refused, read-only, or served; the group descriptor table is read
// whole and checked; blocks and inode-table slots are reached through the
// sector-buffer cache.
#include <algorithm>
#include <cstring>

#include "core/file/filesys/extfs/extfs.h"
#include "core/file/filesys/filesys_errors.h"

namespace extfs {
namespace {

namespace F = Codec::Ext;
using F::LoadLe16;
using F::LoadLe32;

// Incompat features the driver reads; any other refuses the volume.
constexpr std::uint32_t kAcceptedIncompat = 0x2D6;
// Ro-compat features the driver can keep consistent; any other makes it read-only.
constexpr std::uint32_t kReadWriteRoCompat = 0x47B;
// Features that only ext4 has.
constexpr std::uint32_t kExt4Incompat = 0x3C0;
constexpr std::uint32_t kExt4RoCompat = 0x478;
// The journal's kinds (ext4, ext3) for the replay view.
constexpr std::uint32_t kJournalKinds = 0x30;
constexpr std::uint32_t kKindExt4 = 4, kKindExt3 = 5, kKindExt2 = 6;
constexpr std::uint32_t kCrc32cChecksumType = 1;

[[noreturn]] void Corrupted(const Common::ErrorLocation& where) { filesys::Raise(where, FileMsg::kCorrupted); }
[[noreturn]] void Unsupported(const Common::ErrorLocation& where) { filesys::Raise(where, FileMsg::kNotSupported); }

bool IsPowerOf(std::uint32_t n, std::uint32_t base) {
  if (n <= 1) return false;
  while (n % base == 0) n /= base;
  return n == 1;
}

}  // namespace

ExtfsDriver::ExtfsDriver(Fdisk::SimpleDisk* device, std::uint64_t startSector, std::uint64_t sectorCount,
                         std::uint32_t cacheKey, const std::uint8_t* inodeFilter, std::uint32_t inodeFilterBits)
    : FileSystemDriverPosix(device, startSector, sectorCount, cacheKey),
      inodeFilter_(inodeFilter),
      inodeFilterBits_(inodeFilter ? inodeFilterBits : 0) {
  readOnly_ = inodeFilterBits_ != 0;
  ReadSuperBlock();
  ReadGroupDescriptors();
}

ExtfsDriver::~ExtfsDriver() { ClearObjectMap(); }

FileSystemDriver* ExtfsDriver::Probe(const ProbeArguments& a) {
  try {
    return new ExtfsDriver(a.device, a.startSector, a.sectorCount, a.cacheKey,
                           reinterpret_cast<const std::uint8_t*>(a.extra1), a.extra2);
  } catch (const Common::Error&) {
    return nullptr;  // not an ext volume this driver accepts: the chain tries the next one
  }
}

void ExtfsDriver::RaiseReadOnly(const Common::ErrorLocation& where) { filesys::Raise(where, FileMsg::kReadOnly); }

void ExtfsDriver::PrepareToWrite() { RaiseReadOnly(CORVANE_HERE); }

void ExtfsDriver::ReadSuperBlock() {
  const std::uint32_t ss = SectorSize();
  if (ss == 0) Corrupted(CORVANE_HERE);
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
    VirtualJournalReplay(kJournalKinds);
    readCopy();
    if (super_.magic != F::kMagic) Corrupted(CORVANE_HERE);
    super_.featureIncompat &= ~F::Incompat::kRecover;
  }
  CheckFileSystemFeatures();
  if (HasMetadataChecksums()) seed_ = ChecksumUpdate(0xFFFFFFFF, super_.uuid, 16);

  if (super_.logBlockSize > 6) Corrupted(CORVANE_HERE);
  blockSize_ = 1024u << super_.logBlockSize;
  kind_ = (super_.featureIncompat & kExt4Incompat) || (super_.featureRoCompat & kExt4RoCompat) || blockSize_ > 8192
              ? kKindExt4
              : (super_.featureCompat & F::Compat::kHasJournal) ? kKindExt3 : kKindExt2;
  if (blockSize_ % ss != 0) Corrupted(CORVANE_HERE);
  sectorsPerBlock_ = blockSize_ / ss;
  blocksCount_ = super_.blocksCount;
  if (blocksCount_ == 0) Corrupted(CORVANE_HERE);
  if (blocksCount_ > SectorCount() / sectorsPerBlock_) Corrupted(CORVANE_HERE);
  descSize_ = F::Gd::kClassicSize;
  if (Has64BitDescriptors()) {
    descSize_ = super_.descSize;
    if (descSize_ < 64 || descSize_ > 1024 || blockSize_ % descSize_ != 0) Corrupted(CORVANE_HERE);
  }
  const std::uint32_t firstIno = super_.revLevel == 0 ? 11 : super_.firstIno;
  if (firstIno < 11) Corrupted(CORVANE_HERE);
  const std::uint32_t lastReserved = firstIno - 1;
  if (super_.blocksPerGroup == 0 || super_.blocksPerGroup > 8 * blockSize_) Corrupted(CORVANE_HERE);
  if (super_.inodesPerGroup == 0 || super_.inodesPerGroup > 8 * blockSize_) Corrupted(CORVANE_HERE);
  inodeSize_ = super_.revLevel == 0 ? F::Inode::kGoodOldSize : super_.inodeSize;
  if (inodeSize_ < F::Inode::kGoodOldSize || blockSize_ % inodeSize_ != 0) Corrupted(CORVANE_HERE);
  if (super_.featureRoCompat & F::RoCompat::kExtraIsize) {
    if (super_.wantExtraIsize < super_.minExtraIsize) Corrupted(CORVANE_HERE);
    if (F::Inode::kGoodOldSize + super_.wantExtraIsize > inodeSize_) Corrupted(CORVANE_HERE);
  }
  inodesPerBlock_ = blockSize_ / inodeSize_;
  if (super_.inodesPerGroup % inodesPerBlock_ != 0) Corrupted(CORVANE_HERE);
  if (super_.inodesPerGroup / inodesPerBlock_ == 0) Corrupted(CORVANE_HERE);
  if (super_.firstDataBlock >= blocksCount_) Corrupted(CORVANE_HERE);
  const std::uint64_t groups = (blocksCount_ - super_.firstDataBlock - 1) / super_.blocksPerGroup + 1;
  if (groups > 0xFFFFFFFF) Corrupted(CORVANE_HERE);
  groupCount_ = static_cast<std::uint32_t>(groups);
  if (std::uint64_t{super_.inodesCount} != std::uint64_t{super_.inodesPerGroup} * groupCount_ ||
      lastReserved >= super_.inodesCount)
    Corrupted(CORVANE_HERE);
  const std::uint32_t perBlock = blockSize_ / descSize_;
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

void ExtfsDriver::CheckFileSystemFeatures() {
  if (super_.featureIncompat & ~kAcceptedIncompat) Unsupported(CORVANE_HERE);
  if (super_.revLevel >= 2) Unsupported(CORVANE_HERE);
  if (super_.creatorOs != 0) Unsupported(CORVANE_HERE);
  if (super_.featureRoCompat & ~kReadWriteRoCompat) readOnly_ = true;
}

void ExtfsDriver::ReadGroupDescriptors() {
  const std::uint32_t perBlock = blockSize_ / descSize_;
  descriptors_.assign(std::size_t{groupCount_} * descSize_, 0);
  const std::size_t total = descriptors_.size();
  std::size_t done = 0;
  for (std::uint32_t i = 0; i < descriptorBlocks_ && done < total; ++i) {
    Buffer b = GetBlockBuffer(std::uint64_t{super_.firstDataBlock} + 1 + i);
    const std::size_t n = std::min<std::size_t>(blockSize_, total - done);
    std::memcpy(descriptors_.data() + done, b.Data(), n);
    done += n;
  }
  // With META_BG the rest lie in the first block of each meta group (after
  // its superblock backup).
  for (std::uint64_t g = std::uint64_t{descriptorBlocks_} * perBlock; g < groupCount_; g += perBlock) {
    const std::uint64_t block = super_.firstDataBlock + g * super_.blocksPerGroup +
                                (HasSuperBlockBackup(static_cast<std::uint32_t>(g)) ? 1 : 0);
    Buffer b = GetBlockBuffer(block);
    const std::uint64_t end = std::min<std::uint64_t>(g + perBlock, groupCount_);
    std::memcpy(descriptors_.data() + g * descSize_, b.Data(), static_cast<std::size_t>((end - g) * descSize_));
  }
  VerifyGroupDescriptors();
}

std::uint16_t ExtfsDriver::GroupDescriptorChecksum(std::uint32_t group, const std::uint8_t* gd) const {
  std::uint8_t number[4];
  Fdisk::Codec::StoreLe32(number, group);
  const std::uint8_t zero[2] = {0, 0};
  if (HasMetadataChecksums()) {
    std::uint32_t c = ChecksumUpdate(seed_, number, 4);
    c = ChecksumUpdate(c, gd, F::Gd::kChecksum);
    c = ChecksumUpdate(c, zero, 2);
    c = ChecksumUpdate(c, gd + 32, static_cast<std::int32_t>(descSize_) - 32);
    return static_cast<std::uint16_t>(c & 0xFFFF);
  }
  std::uint16_t r = Crc16Update(0xFFFF, super_.uuid, 16);
  r = Crc16Update(r, number, 4);
  r = Crc16Update(r, gd, F::Gd::kChecksum);
  if (descSize_ > 32) r = Crc16Update(r, gd + 32, descSize_ - 32);
  return r;
}

void ExtfsDriver::VerifyGroupDescriptors() const {
  if (!HasMetadataChecksums() && !(super_.featureRoCompat & F::RoCompat::kGdtCsum)) return;
  for (std::uint32_t g = 0; g < groupCount_; ++g) {
    const std::uint8_t* gd = GetGroupDescriptor(g);
    if (GroupDescriptorChecksum(g, gd) != LoadLe16(gd + F::Gd::kChecksum)) Corrupted(CORVANE_HERE);
  }
}

bool ExtfsDriver::HasSuperBlockBackup(std::uint32_t group) const {
  if (!(super_.featureRoCompat & F::RoCompat::kSparseSuper)) return true;
  return group <= 1 || IsPowerOf(group, 3) || IsPowerOf(group, 5) || IsPowerOf(group, 7);
}

const std::uint8_t* ExtfsDriver::GetGroupDescriptor(std::uint32_t group) const {
  if (group >= groupCount_) Corrupted(CORVANE_HERE);
  return descriptors_.data() + std::size_t{group} * descSize_;
}

HashParameters ExtfsDriver::GetHashParameters() const {
  HashParameters p;
  p.hashType = super_.defHashVersion;
  for (int i = 0; i < 4; ++i) p.seed[i] = LoadLe32(super_.hashSeed + 4 * i);
  p.unsignedFlag = (super_.flags & F::kFlagUnsignedHash) != 0;
  return p;
}

FileSystemDriver::Buffer ExtfsDriver::GetBlockBuffer(std::uint64_t block, bool noRead) {
  if (block >= blocksCount_) Corrupted(CORVANE_HERE);
  return GetBuffer(block * sectorsPerBlock_, sectorsPerBlock_, noRead);
}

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
  return index >= inodeFilterBits_ || !(inodeFilter_[index / 8] & (1u << (index % 8)));
}

void ExtfsDriver::ReadBlocksNoCache(std::uint64_t block, std::uint64_t count, void* buffer) {
  if (count == 0) return;
  if (block >= blocksCount_ || count > blocksCount_ - block) Corrupted(CORVANE_HERE);
  ReadNoCache(buffer, block * sectorsPerBlock_, count * sectorsPerBlock_, sectorsPerBlock_, 0);
}

bool ExtfsDriver::IsBufferVerified(const Buffer& buffer) const {
  return HasMetadataChecksums() && buffer.Data()[blockSize_] != 0;
}

void ExtfsDriver::SetBufferVerified(const Buffer& buffer) const {
  if (HasMetadataChecksums()) buffer.Data()[blockSize_] = 1;
}

void ExtfsDriver::GetSizes(std::uint64_t* total, std::uint64_t* free, std::uint64_t* available) {
  const std::uint64_t blockBytes = std::uint64_t{sectorsPerBlock_} * SectorSize();
  std::uint64_t freeBlocks = 0;
  for (std::uint32_t g = 0; g < groupCount_; ++g) {
    const std::uint8_t* gd = GetGroupDescriptor(g);
    freeBlocks += LoadLe16(gd + 0x0C);
    if (descSize_ > 32) freeBlocks += std::uint64_t{LoadLe16(gd + 0x2C)} << 16;
  }
  if (total) *total = blocksCount_ * blockBytes;
  if (free) *free = freeBlocks * blockBytes;
  if (available) *available = freeBlocks * blockBytes;
}

void ExtfsDriver::GetVolumeLabel(char16_t* buffer, std::uint32_t size) {
  if (!buffer || size == 0) return;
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
  const auto found = openFiles_.find(inode->Index());
  if (found != openFiles_.end()) return found->second;
  auto* file = new File(this, std::move(inode));
  openFiles_[file->Index()] = file;
  return file;
}

}  // namespace extfs
