// The XFS driver's mount: the superblock's version, feature and geometry
// checks (and its CRC on version 5), block numbers turned into sectors, and
// the checksums of version 5 metadata.
#include <algorithm>
#include <cstring>

#include "core/common/text_convert.h"
#include "core/file/filesys/filesys_errors.h"
#include "core/file/filesys/xfs/xfs.h"

namespace xfs {

namespace X = Codec::Xfs;

namespace {

// features2 bits a version 4 volume may carry: lazy counters, attr2, 32-bit
// project ids, file type in directory entries.
constexpr std::uint32_t kFeatures2Read =
    X::Features2::kLazyCounters | X::Features2::kAttr2 | X::Features2::kProjectId32 | X::Features2::kFileType;
// Incompat bits of version 5 this driver reads: file type, sparse inodes,
// meta UUID (not big timestamps, whose times it would misread).
constexpr std::uint32_t kIncompatRead = X::Incompat::kFileType | X::Incompat::kSparseInodes | X::Incompat::kMetaUuid;

}  // namespace

void XFSDriver::RaiseReadOnly(const Common::ErrorLocation& where) { filesys::Raise(where, Msg::Id::FileReadOnly); }
void XFSDriver::RaiseCorrupted(const Common::ErrorLocation& where) { filesys::Raise(where, Msg::Id::FileCorrupted); }

XFSDriver::XFSDriver(Fdisk::SimpleDisk* device, std::uint64_t startSector, std::uint64_t sectorCount,
                     std::uint32_t cacheKey, const std::uint8_t* firstSector)
    : FileSystemDriverPosix(device, startSector, sectorCount, cacheKey) {
  Mount(firstSector);
}

XFSDriver::~XFSDriver() { ClearObjectMap(); }

FileSystemDriver* XFSDriver::Probe(const ProbeArguments& a) {
  if (a.extra2 != 0) return nullptr;
  try {
    return new XFSDriver(a.device, a.startSector, a.sectorCount, a.cacheKey, a.firstSector);
  } catch (const Common::Error&) {
    return nullptr;  // not a volume this driver mounts: the chain tries the next one
  }
}

void XFSDriver::PrepareToWrite() { RaiseReadOnly(CORVANE_HERE); }

void XFSDriver::Mount(const std::uint8_t* firstSector) {
  const std::uint32_t ss = SectorSize();
  if (ss < X::kSuperblockSize || SectorCount() == 0) RaiseCorrupted(CORVANE_HERE);
  Buffer own;
  const std::uint8_t* first = firstSector;
  if (!first) {
    own = GetBuffer(0, 1);
    first = own.Data();
  }
  // The superblock is checked from a copy: the buffer may be dropped below.
  std::vector<std::uint8_t> bytes(first, first + ss);
  const auto sb = Codec::ViewOver<X::ConstSuperblockView>(bytes.data());
  if (sb.Magic() != X::kSuperMagic) RaiseCorrupted(CORVANE_HERE);
  const std::uint16_t versionWord = sb.VersionNum();
  const std::uint32_t version = versionWord & X::Version::kNumberMask;
  if (version != 4 && version != 5) RaiseCorrupted(CORVANE_HERE);
  const std::uint32_t features2 = (versionWord & X::Version::kMoreBits) ? sb.Features2() : 0;
  if (version == 4) {
    if (!(versionWord & X::Version::kDir2) || (versionWord & X::Version::kShared)) RaiseCorrupted(CORVANE_HERE);
    if (features2 & ~kFeatures2Read) RaiseCorrupted(CORVANE_HERE);
  }
  const std::uint32_t incompat = version == 5 ? sb.IncompatFeatures() : 0;
  if (incompat & ~kIncompatRead) RaiseCorrupted(CORVANE_HERE);

  const std::uint32_t sectLog = sb.SectorLog(), blockLog = sb.BlockLog(), inodeLog = sb.InodeLog();
  const std::uint32_t inopbLog = sb.InodesPerBlockLog(), dirBlockLog = sb.DirBlockLog();
  const std::uint32_t blockSize = sb.BlockSize();
  const std::uint64_t rext = sb.RtExtentSize();
  const std::uint32_t agBlocks = sb.AgBlocks(), agCount = sb.AgCount();
  const std::uint64_t dblocks = sb.DataBlocks();
  const bool geometry =
      sectLog >= 9 && sectLog <= 15 && sb.SectorSize() == (1u << sectLog) && blockLog >= 9 && blockLog <= 16 &&
      blockSize == (1u << blockLog) && blockLog >= sectLog && dirBlockLog <= 16 && inodeLog >= 8 && inodeLog <= 11 &&
      sb.InodeSize() == (1u << inodeLog) && inodeLog <= blockLog && inopbLog == blockLog - inodeLog &&
      sb.InodesPerBlock() == (1u << inopbLog) && sb.LogStripeUnit() <= 0x40000 && rext * blockSize >= 4096 &&
      rext * blockSize <= 0x40000000 && sb.MaxInodePercent() <= 100 && agCount != 0 &&
      dblocks <= std::uint64_t{agCount} * agBlocks && dblocks >= std::uint64_t{agCount - 1} * agBlocks + 64 &&
      sb.SharedVersion() == 0;
  if (!geometry) RaiseCorrupted(CORVANE_HERE);
  if ((incompat & X::Incompat::kSparseInodes) &&
      sb.InodeAlign() != ((std::uint32_t{1} << inodeLog) * 64) >> blockLog)
    RaiseCorrupted(CORVANE_HERE);
  // A directory block is at most 64 KiB; a larger one would only make a
  // listing allocate a buffer of up to 4 GiB.
  if (blockLog + dirBlockLog > 16) RaiseCorrupted(CORVANE_HERE);
  if (blockSize < ss) RaiseCorrupted(CORVANE_HERE);
  const std::uint32_t spb = blockSize / ss;
  if (dblocks > SectorCount() / spb) RaiseCorrupted(CORVANE_HERE);
  // The block's in-group part must fit the width the block numbers give it.
  const std::uint32_t agBlockLog = sb.AgBlockLog();
  if (agBlockLog > 32 || agBlockLog == 0 || std::uint64_t{agBlocks} > (std::uint64_t{1} << agBlockLog))
    RaiseCorrupted(CORVANE_HERE);

  sectorsPerBlock_ = spb;
  rootIno_ = sb.RootInode();
  agCount_ = agCount;
  agBlocks_ = agBlocks;
  dataBlocks_ = dblocks;
  freeBlocks_ = sb.FreeBlocks();
  agBlockLog_ = agBlockLog;
  inodesPerBlockLog_ = inopbLog;
  inodeSize_ = 1u << inodeLog;
  dirBlockBlocks_ = 1u << dirBlockLog;
  hasFileType_ = (features2 & X::Features2::kFileType) || (incompat & X::Incompat::kFileType);
  hasCrc_ = version == 5;
  const auto uuid = (incompat & X::Incompat::kMetaUuid) ? sb.MetaUuid() : sb.Uuid();
  std::copy(uuid.begin(), uuid.end(), metaUuid_);
  const auto* name = reinterpret_cast<const char*>(sb.Name().data());
  // A label that is not valid UTF-8 keeps its replacement characters.
  static_cast<void>(Common::Utf8ToUtf16(label_, name, strnlen(name, X::ConstSuperblockView::kNameSize)));

  const std::uint32_t sectSize = 1u << sectLog;
  if (hasCrc_) {
    if (sectSize > ss) {
      // The CRC covers the whole superblock sector: read it as one block.
      own.Reset();
      ReleaseCachedRange(0);
      own = GetBuffer(0, spb);
      bytes.assign(own.Data(), own.Data() + sectSize);
    }
    if (!VerifySuperBlockChecksum(bytes.data(), sectSize)) RaiseCorrupted(CORVANE_HERE);
  }
  // The cache finds buffers by their first sector only: a one-sector buffer
  // at sector 0 would be handed out for block 0 later.
  if (own && own.Count() != spb) {
    own.Reset();
    ReleaseCachedRange(0);
  }
}

void XFSDriver::GetSizes(std::uint64_t* total, std::uint64_t* free, std::uint64_t* available) {
  if (total) *total = dataBlocks_ * BlockSize();
  if (free) *free = freeBlocks_ * BlockSize();
  if (available) *available = 0;
}

void XFSDriver::GetVolumeLabel(char16_t* buffer, std::uint32_t size) {
  if (!buffer || size == 0) return;
  const std::size_t n = std::min<std::size_t>(label_.size(), size - 1);
  std::copy_n(label_.data(), n, buffer);
  buffer[n] = 0;
}

FileSystemDriver::DirectoryObject* XFSDriver::OpenDirById(std::uint64_t id) { return new Directory(this, id); }

bool XFSDriver::VerifyChecksumAt(const std::uint8_t* bytes, std::size_t length, std::size_t field) {
  return Codec::Xfs::CrcMatches(std::span<const std::uint8_t>(bytes, length), field);
}

bool XFSDriver::VerifySuperBlockChecksum(const std::uint8_t* bytes, std::size_t length) {
  return VerifyChecksumAt(bytes, length, X::ConstSuperblockView::kCrcOffset);
}
bool XFSDriver::VerifyInodeChecksum(const std::uint8_t* bytes, std::size_t length) {
  return VerifyChecksumAt(bytes, length, X::ConstInodeCoreView::kCrcOffset);
}

std::uint32_t XFSDriver::CoreSize() const { return hasCrc_ ? X::kInodeCoreV3 : X::kInodeCoreV2; }

std::uint64_t XFSDriver::BlockToSector(std::uint64_t block, std::uint64_t count) const {
  if (block == 0) RaiseCorrupted(CORVANE_HERE);
  const std::uint64_t group = agBlockLog_ >= 64 ? 0 : block >> agBlockLog_;
  const std::uint64_t inGroup = block & ((std::uint64_t{1} << agBlockLog_) - 1);
  if (group >= agCount_ || count > agBlocks_ || inGroup > agBlocks_ - count) RaiseCorrupted(CORVANE_HERE);
  const std::uint64_t linear = group * agBlocks_ + inGroup;
  if (linear > dataBlocks_ || count > dataBlocks_ - linear) RaiseCorrupted(CORVANE_HERE);
  return linear * sectorsPerBlock_;
}

FileSystemDriver::Buffer XFSDriver::ReadBlock(std::uint64_t block) {
  return GetBuffer(BlockToSector(block, 1), sectorsPerBlock_);
}

void XFSDriver::ReadBlocksNoCache(std::uint64_t block, std::uint64_t count, void* destination,
                                  ImageReadContext* context) {
  ReadNoCache(destination, BlockToSector(block, count), count * sectorsPerBlock_, sectorsPerBlock_, 0, context);
}

}  // namespace xfs
