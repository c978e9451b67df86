// New ext2/3/4 file systems. PlanNewFileSystem (what CalculateParameters does
// without a source) fits the geometry to the placement, so the engine can size
// a partition before anything is written: block size, groups, inode tables, a
// journal for ext3 and ext4 and the counts. Format lays the groups out (the
// bitmaps and inode tables of a flex group packed at its start), allocates the
// journal and the blocks of the root directory and "lost+found", and writes
// bitmaps, inode tables, directory blocks and the journal, then the superblock
// and descriptor copies with the primary superblock last, so a format that
// stops early leaves no superblock that would describe half-written groups.
#include <algorithm>
#include <bit>
#include <cstring>
#include <numeric>

#include "core/codec/le.h"
#include "core/common/guid.h"
#include "core/resizer/ext/ext_journal_layout.h"
#include "core/resizer/ext/ext_layout.h"
#include "core/resizer/ext/ext_processor.h"
#include "core/resizer/library/errors.h"
#include "core/resizer/library/labels.h"
#include "messages/core_resizer.h"
#include "messages/core_resizer_ext.h"

namespace resizer {

namespace ext = Codec::Ext;

namespace ext_format {
inline constexpr std::uint32_t kRootInode = 2, kJournalInode = 8, kFirstInode = 11;
inline constexpr std::uint32_t kNewJournalBlocks = 1024;
inline constexpr std::uint32_t kMaxBlocksPerGroup = 65528;
inline constexpr std::uint64_t kMaxBlockCount = 0xFFFFFFFC;
// Below this size a volume gets 1 KiB blocks, from it on 4 KiB.
inline constexpr std::uint64_t kSmallVolumeBytes = 0x20000000;
inline constexpr std::uint32_t kMaxBlockBytes = 8192;
// Bytes of disk per inode when nothing else is asked.
inline constexpr std::uint32_t kDefaultBytesPerInode = 8192;
// Inode tables and journal blocks are written in pieces of this size.
inline constexpr std::uint32_t kChunkBytes = 0x1E000;
inline constexpr std::uint32_t kMaxExtentLength = 32768;
inline constexpr std::uint32_t kRootExtentEntries = 4;
inline constexpr std::uint32_t kLogGroupsPerFlex = 4;
// Feature words (the bits of FeatureWord) of new file systems: sparse_super,
// filetype and dir_index; ext3 adds ext_attr; ext4 adds gdt_csum, extents and
// flex_bg.
inline constexpr std::uint32_t kNewFeaturesExt2 = 0x46, kNewFeaturesExt3 = 0x56, kNewFeaturesExt4 = 0x15056;
inline constexpr std::uint32_t kCompatDirIndex = 0x20;
// Feature-word bits a format request may switch: sparse_super, filetype,
// dir_prealloc, dir_index, huge_file, gdt_csum, dir_nlink, extents, 64bit,
// flex_bg, extra_isize and metadata_csum. meta_bg and resize_inode are never
// made, ext_attr and large_file follow the kind.
inline constexpr std::uint32_t kRequestableFeatures = 0x7F866;
inline constexpr std::uint32_t kWordGdtCsum = 0x1000, kWordMetadataCsum = 0x40000;
inline constexpr std::uint32_t kWordExtraIsize = 0x20000;
// Extra inode bytes past the first 128 of inodes the format writes, as
// large inodes have them: enough for the high checksum half and the extra
// time fields.
inline constexpr std::uint16_t kExtraInodeBytes = 32;
// The superblock's checksum type of metadata checksums (CRC-32C).
inline constexpr std::uint8_t kChecksumCrc32c = 1;

inline constexpr std::uint32_t kMaxMountCount = 20, kErrorsContinue = 1, kCheckInterval = 15552000;
inline constexpr std::uint32_t kFlagSignedHash = 0x1;
inline constexpr std::uint8_t kJournalBackupBlocks = 1;

inline constexpr std::uint16_t kModeRootDir = 0x41ED, kModeLostFound = 0x41C0, kModeJournal = 0x8180;
inline constexpr std::uint8_t kDirEntryTypeDir = 2;

// Blocks of a classic block map (single, double and triple indirect) for a
// file of `n` blocks.
std::uint32_t IndirectBlocks(std::uint32_t n, std::uint32_t blockSize) {
  const std::uint32_t a = blockSize / 4;
  if (n <= 12) return 0;
  const std::uint32_t c = (n - 13) / a;
  if (c == 0) return 1;
  const std::uint32_t d = (c - 1) / a;
  if (d == 0) return c + 2;
  const std::uint32_t e = (d - 1) / a;
  if (e == 0) return c + d + 3;
  ThrowInternalError(CORVANE_HERE, Msg::ExtIntTooManyIndirects);
}

// Blocks of an extent tree over `extents` extents: full leaves, index levels
// above them, and a root of four entries in the inode.
std::uint32_t ExtentTreeBlocks(std::uint64_t extents, std::uint32_t blockSize) {
  const std::uint32_t perNode = (blockSize - ext::Extent::kHeaderBytes) / ext::Extent::kEntryBytes;
  std::uint64_t level = extents, blocks = 0;
  while (level > kRootExtentEntries) {
    level = (level - 1) / perNode + 1;
    blocks += level;
  }
  return static_cast<std::uint32_t>(blocks);
}

// Runs of consecutive blocks of a list: (first block, length), each at most
// `maxLength` long.
std::vector<std::pair<std::uint32_t, std::uint32_t>> BlockRuns(const std::vector<std::uint32_t>& blocks,
                                                               std::uint32_t maxLength) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
  for (const std::uint32_t b : blocks) {
    if (!runs.empty() && runs.back().first + runs.back().second == b && runs.back().second < maxLength)
      ++runs.back().second;
    else
      runs.emplace_back(b, 1);
  }
  return runs;
}

// Groups below `n` that hold a superblock copy.
std::uint32_t SuperblockGroupsBelow(std::uint32_t n, bool sparse) {
  if (!sparse || n < 3) return n;
  std::uint32_t count = 2;
  for (const std::uint64_t base : {3u, 5u, 7u})
    for (std::uint64_t p = base; p < n; p *= base) ++count;
  return count;
}

void PutDirEntry(std::uint8_t* at, std::uint32_t inode, std::uint32_t length, const char* name, std::uint8_t type) {
  const auto nameLength = static_cast<std::uint8_t>(std::strlen(name));
  const auto head = Codec::ViewOver<ext::DirEntryHeadView>(at);
  head.SetInode(inode);
  head.SetRecLen(static_cast<std::uint16_t>(length));
  head.SetNameLen(nameLength);
  head.SetFileType(type);
  std::memcpy(at + ext::DirEntry::kHeaderBytes, name, nameLength);
}
}  // namespace ext_format
using namespace ext_format;
using namespace ext_layout;

std::uint32_t Ext2fsProcessor::BlocksWithMap(std::uint32_t dataBlocks) const {
  // The worst case: one extent per block.
  if (super_.featureIncompat & ext::Incompat::kExtents) return dataBlocks + ExtentTreeBlocks(dataBlocks, blockSize_);
  return dataBlocks + IndirectBlocks(dataBlocks, blockSize_);
}

bool Ext2fsProcessor::FitNewLayout(std::uint32_t bytesPerInode, bool minimal, std::uint32_t tableTotal) {
  const std::uint32_t savedCount = blockCount_, savedGroups = groupCount_;
  const std::uint32_t perDescBlock = blockSize_ / descSize_;
  // An inode bitmap is one block, and inodes per group stay below 65536.
  const std::uint32_t cap = std::min(8 * blockSize_, kMaxBlocksPerGroup) / inodesPerBlock_;
  const bool sparse = (super_.featureRoCompat & ext::RoCompat::kSparseSuper) != 0;
  std::uint32_t reduction = 0;
  for (;;) {
    if (groupCount_ == 0) break;
    const std::uint32_t minimum = (tableTotal - 1) / groupCount_ + 1;
    const std::uint64_t span = groupCount_ == 1 ? blockCount_ - firstDataBlock_ : blocksPerGroup_;
    const std::uint64_t perInode = bytesPerInode == 0 ? kDefaultBytesPerInode : std::max(bytesPerInode, blockSize_);
    std::uint64_t tables = minimal ? 0 : span * inodeSize_ / perInode;
    tables = std::min<std::uint64_t>(std::max<std::uint64_t>(tables, minimum), cap);
    if (cap < minimum || tables < std::uint64_t{minimum} + reduction) break;
    // Bitmaps are read and written in whole bytes: inodes per group are a
    // multiple of 8.
    const std::uint32_t tableStep = 8 / std::gcd(8u, inodesPerBlock_);
    itableBlocks_ = static_cast<std::uint32_t>((tables - reduction + tableStep - 1) / tableStep * tableStep);
    if (itableBlocks_ > cap) break;
    descBlocks_ = (groupCount_ - 1) / perDescBlock + 1;
    const std::uint32_t last = groupCount_ - 1;
    if (std::uint64_t{GroupSuperblockOverhead(last)} + itableBlocks_ + std::uint64_t{last} * blocksPerGroup_ +
            firstDataBlock_ + 2 <
        blockCount_) {
      const std::uint32_t copies = SuperblockGroupsBelow(groupCount_, sparse);
      const std::uint64_t overhead = std::uint64_t{groupCount_} * (itableBlocks_ + 2) + firstDataBlock_ + copies +
                                     std::uint64_t{copies} * descBlocks_;
      const std::uint64_t need = overhead + usedDataBlocks_;
      if (need <= blockCount_) {
        freeBlocks_ = static_cast<std::uint32_t>(blockCount_ - need);
        return true;
      }
      blockCount_ = savedCount;
      groupCount_ = savedGroups;
      reduction += savedCount >= need ? 1 : static_cast<std::uint32_t>((need - savedCount - 1) / savedGroups + 1);
      continue;
    }
    // The last group cannot hold its own metadata: a whole group (or the
    // only one) takes smaller inode tables, a short one is left out.
    if (groupCount_ == 1 || blockCount_ % blocksPerGroup_ == 0) {
      ++reduction;
      continue;
    }
    --groupCount_;
    blockCount_ = groupCount_ * blocksPerGroup_ + firstDataBlock_;
  }
  blockCount_ = savedCount;
  groupCount_ = savedGroups;
  return false;
}

void Ext2fsProcessor::PlanNewFileSystem(const TargetParameters& target) {
  if (sectorSize_ == 0) throw FormatImpossible(CORVANE_HERE);
  const std::uint32_t kind = GetType();

  std::uint32_t perBlock = target.wantedClusterSectors;
  if (perBlock == 0) {
    const bool small = target.minimalSize || partitionSectors_ < kSmallVolumeBytes / sectorSize_;
    perBlock = (small ? 1023 : 4095) / sectorSize_ + 1;
  }
  const std::uint64_t blockBytes = std::uint64_t{perBlock} * sectorSize_;
  // Sizes the processors read back: up to 4 KiB for ext2 and ext3, 8 KiB for ext4.
  const std::uint64_t largest = std::min<std::uint64_t>(kMaxBlockBytes, 1024ull << MaxLogBlockSize());
  if (blockBytes < 1024 || blockBytes > largest || !std::has_single_bit(blockBytes))
    throw FormatImpossible(CORVANE_HERE);
  blockSize_ = static_cast<std::uint32_t>(blockBytes);
  sectorsPerBlock_ = perBlock;

  // The superblock copy holds the features from here on: the layout functions read them there.
  sb_.assign(ext::kSuperBlockSize, 0);
  std::uint32_t word = kind == kFSExt2 ? kNewFeaturesExt2 : kind == kFSExt3 ? kNewFeaturesExt3 : kNewFeaturesExt4;
  word ^= (word ^ target.fsOptions) & target.fsOptionsMask & kRequestableFeatures;
  // Metadata checksums cover the descriptors too: the older descriptor
  // checksum goes.
  if (word & kWordMetadataCsum) word &= ~kWordGdtCsum;
  std::uint32_t fields[3] = {};
  for (const FeatureBit& f : kFeatureBits)
    if (word & f.bit) fields[f.field] |= f.flag;
  // ext3 and ext4 get their journal.
  if (kind != kFSExt2) fields[0] |= ext::Compat::kHasJournal;
  Sb(sb_.data()).SetFeatureCompat(fields[0]);
  Sb(sb_.data()).SetFeatureIncompat(fields[1]);
  Sb(sb_.data()).SetFeatureRoCompat(fields[2]);
  super_ = ext::DecodeSuperBlock(sb_);
  // The features asked for must make a volume of this kind (ext4 features on
  // ext2 or ext3, or an ext4 without any, would be read as another kind).
  try {
    CheckFileSystemFeatures();
  } catch (const Common::Error&) {
    throw FormatImpossible(CORVANE_HERE);
  }
  gdt_.clear();
  boot_.clear();
  controlRead_ = false;

  inodeSize_ = kind == kFSExt2 ? ext::Inode::kGoodOldSize : 256;
  inodesPerBlock_ = blockSize_ / inodeSize_;
  descSize_ = (super_.featureIncompat & ext::Incompat::k64Bit) ? ext::Gd::kClassicSize * 2 : ext::Gd::kClassicSize;
  reservedGdt_ = 0;
  firstIno_ = kFirstInode;
  const std::uint32_t neededInodes = kFirstInode;
  const std::uint32_t tableTotal = (neededInodes - 1) / inodesPerBlock_ + 1;
  // The root directory and "lost+found", one block each.
  usedDataBlocks_ = 2;
  fileCount_ = 0;
  fileBytes_ = 0;
  directoryCount_ = 2;
  std::fill(std::begin(counters_), std::end(counters_), 0);
  counters_[1] = 2;
  journalInode_ = 0;
  journalLength_ = 0;
  journalBlocks_ = 0;

  const std::uint64_t count = std::min<std::uint64_t>(partitionSectors_ / perBlock, kMaxBlockCount);
  firstDataBlock_ = blockSize_ == 1024 ? 1 : 0;
  if (firstDataBlock_ >= count) throw FormatImpossible(CORVANE_HERE);
  blockCount_ = static_cast<std::uint32_t>(count);
  blocksPerGroup_ = std::min(8 * blockSize_, kMaxBlocksPerGroup);
  groupCount_ = (blockCount_ - firstDataBlock_ - 1) / blocksPerGroup_ + 1;
  if (kind != kFSExt2) {
    journalInode_ = kJournalInode;
    journalLength_ = kNewJournalBlocks;
    journalBlocks_ = BlocksWithMap(journalLength_);
    usedDataBlocks_ += static_cast<std::uint32_t>(journalBlocks_);
  }

  const std::uint32_t bytesPerInode = target.bytesPerInode;
  if (!FitNewLayout(bytesPerInode, target.minimalSize != 0, tableTotal)) throw FormatImpossible(CORVANE_HERE);
  if (target.minimalSize) {
    // Whole free groups go, then one group at a time while the rest still
    // fits; the free blocks of the last group are cut off.
    const std::uint32_t whole = freeBlocks_ / blocksPerGroup_;
    if (whole > 0 && whole < groupCount_) {
      groupCount_ -= whole;
      blockCount_ = groupCount_ * blocksPerGroup_ + firstDataBlock_;
      if (!FitNewLayout(bytesPerInode, true, tableTotal)) ThrowInternalError(CORVANE_HERE, Msg::ExtIntParameters);
    }
    while (groupCount_ > 1) {
      const std::uint32_t groups = groupCount_, blocks = blockCount_;
      groupCount_ = groups - 1;
      blockCount_ = groupCount_ * blocksPerGroup_ + firstDataBlock_;
      if (FitNewLayout(bytesPerInode, true, tableTotal)) continue;
      groupCount_ = groups;
      blockCount_ = blocks;
      if (!FitNewLayout(bytesPerInode, true, tableTotal)) ThrowInternalError(CORVANE_HERE, Msg::ExtIntParameters);
      break;
    }
    blockCount_ -= freeBlocks_;
    freeBlocks_ = 0;
  } else if (journalLength_ != 0 && blockCount_ >= 0x8000) {
    // Larger volumes get a larger journal when their free blocks allow.
    for (std::uint32_t m = blockCount_ < 0x40000 ? 4096 : 8192; m > journalLength_; m /= 2) {
      const std::uint32_t extra = BlocksWithMap(m) - static_cast<std::uint32_t>(journalBlocks_);
      if (extra > freeBlocks_) continue;
      journalLength_ = m;
      journalBlocks_ += extra;
      usedDataBlocks_ += extra;
      freeBlocks_ -= extra;
      break;
    }
  }

  inodesPerGroup_ = itableBlocks_ * inodesPerBlock_;
  inodesCount_ = inodesPerGroup_ * groupCount_;
  fsSectors_ = std::uint64_t{blockCount_} * sectorsPerBlock_;
  if (fsSectors_ > partitionSectors_ || inodesCount_ < neededInodes)
    ThrowInternalError(CORVANE_HERE, Msg::ExtIntParameters);
  freeInodes_ = inodesCount_ - neededInodes;
  // A single group is as long as the file system (in whole bitmap bytes).
  if (groupCount_ == 1) blocksPerGroup_ = (std::max(blockCount_ - firstDataBlock_, inodesPerGroup_) + 7) / 8 * 8;
  std::fill(std::begin(label_), std::end(label_), u'\0');
  if (target.setLabel) std::copy(std::begin(target.label), std::end(target.label) - 1, label_);
  usedEnd_ = blockCount_;
  minBlocks_ = maxBlocks_ = blockCount_;
  lastGroupMinimum_ = LastGroupMinimum();
}

// ---- the format ----

class Ext2fsProcessor::NewFileSystem {
 public:
  explicit NewFileSystem(Ext2fsProcessor& p) : p_(p) {}

  void Run() {
    InitSuperblock();
    std::uint64_t cursor = 0;
    // The journal: its data blocks, then the blocks of its map.
    if (p_.journalLength_ != 0) {
      AllocateBlocks(cursor, p_.journalLength_, journalData_);
      const std::uint32_t actual = JournalBlockCount();
      if (actual > p_.journalBlocks_) ThrowInternalError(CORVANE_HERE, Msg::ExtIntJournalSize);
      const auto taken = static_cast<std::uint32_t>(p_.journalBlocks_ - actual);
      p_.journalBlocks_ = actual;
      p_.usedDataBlocks_ -= taken;
      p_.freeBlocks_ += taken;
      AllocateBlocks(cursor, actual - p_.journalLength_, journalMap_);
    }
    std::vector<std::uint32_t> directories;
    AllocateBlocks(cursor, 2, directories);
    rootBlock_ = directories[0];
    lostFoundBlock_ = directories[1];
    p_.usedEnd_ = static_cast<std::uint32_t>(cursor);
    CountInodesAndBlocks();

    // Every block in use is written once, but the bitmaps and tables that
    // uninitialised groups leave unwritten.
    std::uint64_t blocks = std::uint64_t{p_.blockCount_} - p_.freeBlocks_;
    for (std::uint32_t g = 0; g < p_.groupCount_; ++g) {
      if (p_.GroupFlags(g) & ext::kBgBlockUninit) blocks -= 1;
      if (p_.GroupFlags(g) & ext::kBgInodeUninit) blocks -= p_.itableBlocks_ + 1;
    }
    p_.expectedSectors_ = blocks * p_.sectorsPerBlock_;
    p_.progress_.Start(p_.expectedSectors_, p_.sectorSize_);

    WriteDirectories();
    BuildJournalInode();
    for (std::uint32_t g = 0; g < p_.groupCount_; ++g) {
      WriteGroupBitmaps(g);
      WriteInodeTable(g);
      p_.AdvanceProgress();
    }
    WriteMetadata();
  }

 private:
  std::uint32_t FlexSize() const {
    return (p_.super_.featureIncompat & ext::Incompat::kFlexBg) ? 1u << kLogGroupsPerFlex : 1u;
  }
  std::uint32_t GroupOf(std::uint64_t block) const {
    return static_cast<std::uint32_t>((block - p_.firstDataBlock_) / p_.blocksPerGroup_);
  }
  std::uint32_t InodesUsedIn(std::uint32_t g) const {
    const std::uint64_t used = p_.inodesCount_ - p_.freeInodes_, before = std::uint64_t{g} * p_.inodesPerGroup_;
    return used > before ? static_cast<std::uint32_t>(std::min<std::uint64_t>(used - before, p_.inodesPerGroup_)) : 0;
  }

  // The superblock and the descriptor table with every group's bitmaps and
  // inode table placed.
  void InitSuperblock() {
    Ext2fsProcessor& p = p_;
    if (std::all_of(p.volumeId_, p.volumeId_ + 16, [](std::uint8_t b) { return b == 0; })) {
      // A random (version 4) UUID; with strict off the call always fills the bytes.
      static_cast<void>(Common::GenerateRandomBytes(p.volumeId_, 16, false));
      p.volumeId_[6] = static_cast<std::uint8_t>((p.volumeId_[6] & 0x0F) | 0x40);
      p.volumeId_[8] = static_cast<std::uint8_t>((p.volumeId_[8] & 0x3F) | 0x80);
    }
    std::uint8_t* sb = p.sb_.data();
    const std::uint32_t compat = Sb(sb).FeatureCompat(), incompat = Sb(sb).FeatureIncompat(),
                        roCompat = Sb(sb).FeatureRoCompat();
    std::memset(sb, 0, ext::kSuperBlockSize);
    Sb(sb).SetFeatureCompat(compat | (p.journalInode_ != 0 ? ext::Compat::kHasJournal : 0));
    Sb(sb).SetFeatureIncompat(incompat);
    Sb(sb).SetFeatureRoCompat(roCompat);
    Sb(sb).SetMagic(ext::kMagic);
    Sb(sb).SetRevLevel(1);
    Sb(sb).SetInodesCount(p.inodesCount_);
    Sb(sb).SetBlocksCountLo(p.blockCount_);
    Sb(sb).SetFirstDataBlock(p.firstDataBlock_);
    const auto logBlock = static_cast<std::uint32_t>(std::countr_zero(p.blockSize_) - 10);
    Sb(sb).SetLogBlockSize(logBlock);
    Sb(sb).SetLogClusterSize(logBlock);
    Sb(sb).SetBlocksPerGroup(p.blocksPerGroup_);
    Sb(sb).SetClustersPerGroup(p.blocksPerGroup_);
    Sb(sb).SetInodesPerGroup(p.inodesPerGroup_);
    Sb(sb).SetFirstIno(p.firstIno_);
    Sb(sb).SetInodeSize(static_cast<std::uint16_t>(p.inodeSize_));
    std::memcpy(Sb(sb).Uuid().data(), p.volumeId_, 16);
    EncodeVolumeLabel(Sb(sb).VolumeName(), p.label_);
    const std::uint32_t now = CurrentUnixTime();
    Sb(sb).SetMountTime(now);
    Sb(sb).SetWriteTime(now);
    Sb(sb).SetLastCheck(now);
    Sb(sb).SetMkfsTime(now);
    Sb(sb).SetState(ext::kStateValid);
    Sb(sb).SetMaxMountCount(kMaxMountCount);
    Sb(sb).SetErrors(kErrorsContinue);
    Sb(sb).SetCheckInterval(kCheckInterval);
    Sb(sb).SetJournalInum(p.journalInode_);
    if (incompat & ext::Incompat::kFlexBg) Sb(sb).SetLogGroupsPerFlex(kLogGroupsPerFlex);
    if (incompat & ext::Incompat::k64Bit) Sb(sb).SetDescSize(static_cast<std::uint16_t>(p.descSize_));
    if (roCompat & ext::RoCompat::kMetadataCsum) Sb(sb).SetChecksumType(kChecksumCrc32c);
    if (roCompat & ext::RoCompat::kExtraIsize) {
      Sb(sb).SetMinExtraIsize(kExtraInodeBytes);
      Sb(sb).SetWantExtraIsize(kExtraInodeBytes);
    }
    if (compat & kCompatDirIndex) Sb(sb).SetFlags(kFlagSignedHash);
    Sb(sb).SetDefHashVersion(1);
    static_cast<void>(Common::GenerateRandomBytes(Sb(sb).HashSeed().data(), 16, false));
    p.super_ = ext::DecodeSuperBlock(p.sb_);
    p.SbSetReservedBlocks(sb, (std::uint64_t{p.freeBlocks_} + p.usedDataBlocks_) / 20);
    p.checksumSeed_ = ext::ChecksumUpdate(~0u, p.volumeId_, 16);

    p.gdt_.assign(std::size_t{p.groupCount_} * p.descSize_, 0);
    const std::uint32_t flex = FlexSize();
    for (std::uint32_t first = 0; first < p.groupCount_; first += flex) {
      const std::uint32_t end = std::min(p.groupCount_, first + flex);
      std::uint64_t cursor = p.GroupFirstBlock(first);
      for (std::uint32_t g = first; g < end; ++g)
        p.SetGroupField(p.Descriptor(g), ext::Gd::kBlockBitmapLo, ext::Gd::kBlockBitmapHi,
                        AllocateRun(cursor, 1, end), 32);
      for (std::uint32_t g = first; g < end; ++g)
        p.SetGroupField(p.Descriptor(g), ext::Gd::kInodeBitmapLo, ext::Gd::kInodeBitmapHi,
                        AllocateRun(cursor, 1, end), 32);
      for (std::uint32_t g = first; g < end; ++g)
        p.SetGroupField(p.Descriptor(g), ext::Gd::kInodeTableLo, ext::Gd::kInodeTableHi,
                        AllocateRun(cursor, p.itableBlocks_, end), 32);
    }
  }

  // `n` consecutive blocks from the cursor on, past the superblock copies and
  // descriptors at the start of groups, in a group below `groupEnd`.
  std::uint64_t AllocateRun(std::uint64_t& cursor, std::uint32_t n, std::uint32_t groupEnd) {
    for (;;) {
      if (cursor >= p_.blockCount_) ThrowInternalError(CORVANE_HERE, Msg::ExtIntAllocateBlocks);
      cursor = std::max<std::uint64_t>(cursor, p_.firstDataBlock_);
      const std::uint32_t g = GroupOf(cursor);
      cursor = std::max<std::uint64_t>(cursor, p_.GroupFirstBlock(g) + p_.GroupSuperblockOverhead(g));
      const std::uint64_t end = cursor + n;
      if (end > p_.blockCount_) ThrowInternalError(CORVANE_HERE, Msg::ExtIntAllocateBlocks);
      const std::uint32_t last = GroupOf(end - 1);
      if (last >= groupEnd) ThrowInternalError(CORVANE_HERE, Msg::ExtIntGroupLimit);
      std::uint32_t blocked = 0;
      for (std::uint32_t h = g + 1; h <= last && blocked == 0; ++h)
        if (p_.GroupSuperblockOverhead(h) != 0) blocked = h;
      if (blocked == 0) {
        const std::uint64_t first = cursor;
        cursor = end;
        return first;
      }
      cursor = p_.GroupFirstBlock(blocked);
    }
  }

  // A group's block bitmap: its superblock copy and descriptors, the
  // metadata of its flex group that lies in it, the blocks allocated in it
  // (with `allocated`), and the bits past a short last group.
  void GroupBits(std::uint32_t g, std::uint8_t* bits, bool allocated) const {
    std::memset(bits, 0, p_.blockSize_);
    const std::uint64_t first = p_.GroupFirstBlock(g);
    const std::uint64_t end = first + p_.GroupBlocks(g, p_.blockCount_);
    const auto mark = [&](std::uint64_t from, std::uint64_t n) {
      for (std::uint64_t b = std::max(from, first); b < std::min(from + n, end); ++b) SetBit(bits, b - first);
    };
    mark(first, p_.GroupSuperblockOverhead(g));
    const std::uint32_t flex = FlexSize();
    const std::uint32_t leader = g - g % flex;
    for (std::uint32_t h = leader; h < std::min(p_.groupCount_, leader + flex); ++h) {
      mark(p_.GroupBlockBitmap(h), 1);
      mark(p_.GroupInodeBitmap(h), 1);
      mark(p_.GroupInodeTable(h), p_.itableBlocks_);
    }
    if (allocated) {
      for (const auto* list : {&journalData_, &journalMap_})
        for (const std::uint32_t b : *list) mark(b, 1);
      mark(rootBlock_, 1);
      mark(lostFoundBlock_, 1);
    }
    for (std::uint64_t i = end - first; i < 8ull * p_.blockSize_; ++i) SetBit(bits, i);
  }

  // `n` free blocks from the cursor on, in block order; the cursor moves past the last.
  void AllocateBlocks(std::uint64_t& cursor, std::uint32_t n, std::vector<std::uint32_t>& out) {
    if (n == 0) return;
    if (cursor >= p_.blockCount_) ThrowInternalError(CORVANE_HERE, Msg::ExtIntAllocateBlocks);
    std::vector<std::uint8_t> bits(p_.blockSize_);
    cursor = std::max<std::uint64_t>(cursor, p_.firstDataBlock_);
    for (std::uint32_t g = GroupOf(cursor); g < p_.groupCount_; ++g) {
      GroupBits(g, bits.data(), false);
      const std::uint64_t first = p_.GroupFirstBlock(g);
      const std::uint32_t count = p_.GroupBlocks(g, p_.blockCount_);
      for (std::uint64_t i = cursor > first ? cursor - first : 0; i < count; ++i) {
        if (bits[i / 8] & (1u << (i % 8))) continue;
        out.push_back(static_cast<std::uint32_t>(first + i));
        cursor = first + i + 1;
        if (--n == 0) return;
      }
    }
    ThrowInternalError(CORVANE_HERE, Msg::ExtIntAllocateBlocks);
  }

  bool Extents() const { return (p_.super_.featureIncompat & ext::Incompat::kExtents) != 0; }

  // The journal's data blocks and the blocks its map needs.
  std::uint32_t JournalBlockCount() const {
    const auto n = static_cast<std::uint32_t>(journalData_.size());
    if (Extents()) return n + ExtentTreeBlocks(BlockRuns(journalData_, kMaxExtentLength).size(), p_.blockSize_);
    return n + IndirectBlocks(n, p_.blockSize_);
  }

  // Free blocks and inodes, used directories and, on ext4 with descriptor
  // checksums, the flags of groups whose inodes (and blocks) are all free.
  void CountInodesAndBlocks() {
    Ext2fsProcessor& p = p_;
    std::vector<std::uint8_t> bits(p.blockSize_);
    std::uint64_t freeTotal = 0;
    for (std::uint32_t g = 0; g < p.groupCount_; ++g) {
      GroupBits(g, bits.data(), true);
      std::uint32_t free = 0;
      const std::uint32_t count = p.GroupBlocks(g, p.blockCount_);
      for (std::uint32_t i = 0; i < count; ++i)
        if (!(bits[i / 8] & (1u << (i % 8)))) ++free;
      freeTotal += free;
      std::uint8_t* gd = p.Descriptor(g);
      p.SetGroupField(gd, ext::Gd::kFreeBlocksLo, ext::Gd::kFreeBlocksHi, free, 16);
      p.SetGroupField(gd, ext::Gd::kFreeInodesLo, ext::Gd::kFreeInodesHi, p.inodesPerGroup_ - InodesUsedIn(g), 16);
    }
    // The planned counts and the layout must agree.
    if (freeTotal != p.freeBlocks_) ThrowInternalError(CORVANE_HERE, Msg::ExtIntParameters);
    for (const std::uint32_t inode : {kRootInode, kFirstInode}) {
      std::uint8_t* gd = p.Descriptor((inode - 1) / p.inodesPerGroup_);
      p.GroupDesc(gd).SetCount(ext::Gd::kUsedDirsLo, ext::Gd::kUsedDirsHi, p.GroupDesc(gd).Count(ext::Gd::kUsedDirsLo, ext::Gd::kUsedDirsHi) + 1u);
    }
    if (p.GetType() != kFSExt4 || !p.HasGroupChecksums()) return;
    const std::uint32_t spare = FlexSize() < 2 ? p.itableBlocks_ + 2 : 0;
    for (std::uint32_t g = 0; g < p.groupCount_; ++g) {
      std::uint8_t* gd = p.Descriptor(g);
      std::uint16_t flags = g == 0 ? ext::kBgItableZeroed : 0;
      std::uint32_t unused = 0;
      if (p.GroupFreeInodes(g) == p.inodesPerGroup_) {
        flags |= ext::kBgInodeUninit;
        unused = p.inodesPerGroup_;
        if (g + 1 != p.groupCount_ && p.GroupFreeBlocks(g) == p.blocksPerGroup_ - spare) flags |= ext::kBgBlockUninit;
      }
      p.SetGroupFlags(gd, flags);
      p.SetGroupField(gd, ext::Gd::kItableUnusedLo, ext::Gd::kItableUnusedHi, unused, 16);
    }
  }

  void WriteDirectories() {
    const std::uint32_t bs = p_.blockSize_;
    const std::uint8_t type = (p_.super_.featureIncompat & ext::Incompat::kFileType) ? kDirEntryTypeDir : 0;
    AlignedBuffer blocks(2 * std::size_t{bs}, p_.sectorSize_);
    std::memset(blocks.Data(), 0, blocks.Size());
    // With metadata checksums each block ends in a tail entry holding the
    // block's checksum.
    const bool tails = p_.HasMetadataChecksums();
    const std::uint32_t room = tails ? bs - ext::DirEntry::kTailBytes : bs;
    std::uint8_t* root = blocks.Data();
    PutDirEntry(root, kRootInode, 12, ".", type);
    PutDirEntry(root + 12, kRootInode, 12, "..", type);
    PutDirEntry(root + 24, kFirstInode, room - 24, "lost+found", type);
    std::uint8_t* lost = blocks.Data() + bs;
    PutDirEntry(lost, kFirstInode, 12, ".", type);
    PutDirEntry(lost + 12, kRootInode, room - 12, "..", type);
    if (tails) {
      for (const auto& [block, owner] : {std::pair{root, kRootInode}, std::pair{lost, kFirstInode}}) {
        const auto tail = Codec::ViewOver<ext::DirTailView>(block + room);
        tail.SetRecLen(static_cast<std::uint16_t>(ext::DirEntry::kTailBytes));
        tail.SetFileType(ext::DirEntry::kTailType);
        // The format's inodes have generation 0.
        p_.SetDirectoryBlockChecksum(ext::InodeChecksumSeed(p_.checksumSeed_, owner, 0), block, false, 0);
      }
    }
    const std::uint32_t list[2] = {rootBlock_, lostFoundBlock_};
    p_.WriteBlockList(list, blocks.Span());
  }

  void InitInode(std::uint8_t* inode, std::uint16_t mode, std::uint64_t size, std::uint16_t links,
                 std::uint64_t blocks) const {
    std::memset(inode, 0, p_.inodeSize_);
    const std::uint32_t time = Sb(p_.sb_.data()).LastCheck();
    ext::InodeAt(inode).SetMode(mode);
    ext::InodeAt(inode).SetSizeLo(static_cast<std::uint32_t>(size));
    ext::InodeAt(inode).SetSizeHigh(static_cast<std::uint32_t>(size >> 32));
    ext::InodeAt(inode).SetAtime(time);
    ext::InodeAt(inode).SetCtime(time);
    ext::InodeAt(inode).SetMtime(time);
    ext::InodeAt(inode).SetLinksCount(links);
    ext::InodeAt(inode).SetBlocksLo(static_cast<std::uint32_t>(blocks * (p_.blockSize_ / 512)));
    // Large inodes carry their extra area where the checksum's high half or
    // the extra-size feature need it.
    const std::uint32_t roCompat = p_.super_.featureRoCompat;
    if (p_.inodeSize_ >= ext::Inode::kGoodOldSize + kExtraInodeBytes &&
        (roCompat & (ext::RoCompat::kMetadataCsum | ext::RoCompat::kExtraIsize)) != 0)
      Codec::ViewOver<ext::InodeExtraView>(inode).SetExtraIsize(kExtraInodeBytes);
  }

  // The journal inode and the blocks of its map (a block map, or an extent
  // tree on ext4), kept until WriteMetadata writes them.
  void BuildJournalInode() {
    if (p_.journalLength_ == 0) return;
    const std::uint32_t bs = p_.blockSize_;
    journalInode_.assign(p_.inodeSize_, 0);
    std::uint8_t* inode = journalInode_.data();
    InitInode(inode, kModeJournal, std::uint64_t{bs} * p_.journalLength_, 1, p_.journalBlocks_);
    std::uint8_t* pointers = inode + ext::Inode::kBlock;
    mapBytes_.Allocate(std::max<std::size_t>(1, journalMap_.size()) * bs, p_.sectorSize_);
    std::memset(mapBytes_.Data(), 0, mapBytes_.Size());
    const auto mapBlock = [&](std::size_t i) { return mapBytes_.Data() + i * bs; };
    if (Extents()) {
      ext::InodeAt(inode).SetFlags(ext::Inode::kFlagExtents);
      BuildExtentTree(pointers, mapBlock);
      return;
    }
    const std::vector<std::uint32_t>& data = journalData_;
    const std::uint32_t a = bs / 4;
    const auto n = static_cast<std::uint32_t>(data.size());
    for (std::uint32_t i = 0; i < std::min(n, 12u); ++i) ext::SetBlockPointerAt(pointers, i, data[i]);
    if (n <= 12) return;
    const std::uint32_t firstLevel = (n - 12 - 1) / a + 1;
    for (std::uint32_t i = 12; i < n; ++i) ext::SetBlockPointerAt(mapBlock((i - 12) / a), (i - 12) % a, data[i]);
    ext::SetBlockPointerAt(pointers, 12, journalMap_[0]);
    if (firstLevel == 1) return;
    const std::uint32_t secondLevel = (firstLevel - 1 - 1) / a + 1;
    for (std::uint32_t j = 1; j < firstLevel; ++j)
      ext::SetBlockPointerAt(mapBlock(firstLevel + (j - 1) / a), (j - 1) % a, journalMap_[j]);
    ext::SetBlockPointerAt(pointers, 13, journalMap_[firstLevel]);
    if (secondLevel == 1) return;
    const std::size_t triple = firstLevel + secondLevel;
    for (std::uint32_t k = 1; k < secondLevel; ++k) ext::SetBlockPointerAt(mapBlock(triple), k - 1, journalMap_[firstLevel + k]);
    ext::SetBlockPointerAt(pointers, 14, journalMap_[triple]);
  }

  template <typename MapBlock>
  void BuildExtentTree(std::uint8_t* root, const MapBlock& mapBlock) {
    const std::uint32_t perNode = (p_.blockSize_ - ext::Extent::kHeaderBytes) / ext::Extent::kEntryBytes;
    const auto header = [](std::uint8_t* at, std::size_t entries, std::uint32_t max, std::uint16_t depth) {
      const auto v = Codec::ViewOver<ext::ExtentHeaderView>(at);
      v.SetMagic(ext::Extent::kMagic);
      v.SetEntries(static_cast<std::uint16_t>(entries));
      v.SetMax(static_cast<std::uint16_t>(max));
      v.SetDepth(depth);
    };
    // (first logical block, child block) of the level below the one being built.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> level;
    const auto runs = BlockRuns(journalData_, kMaxExtentLength);
    std::vector<std::uint32_t> logical;
    std::uint32_t at = 0;
    for (const auto& run : runs) {
      logical.push_back(at);
      at += run.second;
    }
    const auto putExtent = [&](std::uint8_t* e, std::size_t i) {
      const auto v = Codec::ViewOver<ext::ExtentLeafView>(e);
      v.SetLogical(logical[i]);
      v.SetLength(static_cast<std::uint16_t>(runs[i].second));
      v.SetStartHi(0);
      v.SetStartLo(runs[i].first);
    };
    const auto putIndex = [](std::uint8_t* e, const std::pair<std::uint32_t, std::uint32_t>& child) {
      const auto v = Codec::ViewOver<ext::ExtentIndexView>(e);
      v.SetLogical(child.first);
      v.SetLeafLo(child.second);
    };
    std::size_t next = 0;
    std::uint16_t depth = 0;
    if (runs.size() > kRootExtentEntries) {
      for (std::size_t i = 0; i < runs.size(); i += perNode) {
        const std::size_t n = std::min<std::size_t>(perNode, runs.size() - i);
        std::uint8_t* leaf = mapBlock(next);
        header(leaf, n, perNode, 0);
        for (std::size_t k = 0; k < n; ++k) putExtent(leaf + 12 + 12 * k, i + k);
        level.emplace_back(logical[i], journalMap_[next++]);
      }
      depth = 1;
      while (level.size() > kRootExtentEntries) {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> above;
        for (std::size_t i = 0; i < level.size(); i += perNode) {
          const std::size_t n = std::min<std::size_t>(perNode, level.size() - i);
          std::uint8_t* node = mapBlock(next);
          header(node, n, perNode, depth);
          for (std::size_t k = 0; k < n; ++k) putIndex(node + 12 + 12 * k, level[i + k]);
          above.emplace_back(level[i].first, journalMap_[next++]);
        }
        level.swap(above);
        ++depth;
      }
    }
    if (next != journalMap_.size()) ThrowInternalError(CORVANE_HERE, Msg::ExtIntJournalSize);
    if (p_.HasMetadataChecksums()) {
      // Each tree block ends in the checksum of its header and entries.
      const std::uint32_t seed = ext::InodeChecksumSeed(p_.checksumSeed_, kJournalInode, 0);
      const std::size_t tail = ext::Extent::kHeaderBytes + std::size_t{perNode} * ext::Extent::kEntryBytes;
      for (std::size_t i = 0; i < next; ++i)
        Codec::ViewOver<ext::ExtentTailView>(mapBlock(i) + tail)
            .SetChecksum(ext::ChecksumUpdate(seed, mapBlock(i), static_cast<std::int32_t>(tail)));
    }
    if (depth == 0) {
      header(root, runs.size(), kRootExtentEntries, 0);
      for (std::size_t k = 0; k < runs.size(); ++k) putExtent(root + 12 + 12 * k, k);
    } else {
      header(root, level.size(), kRootExtentEntries, depth);
      for (std::size_t k = 0; k < level.size(); ++k) putIndex(root + 12 + 12 * k, level[k]);
    }
  }

  void WriteGroupBitmaps(std::uint32_t g) {
    Ext2fsProcessor& p = p_;
    std::uint8_t* gd = p.Descriptor(g);
    std::vector<std::uint8_t> bits(p.blockSize_);
    GroupBits(g, bits.data(), true);
    p.SetBlockBitmapChecksum(gd, bits.data());
    if (!(p.GroupFlags(g) & ext::kBgBlockUninit)) p.WriteBlocks(p.GroupBlockBitmap(g), 1, bits.data());
    // Inode bitmap: the used inodes are the lowest numbers; bits past the
    // group's inodes stay set.
    std::fill(bits.begin(), bits.end(), std::uint8_t{0xFF});
    for (std::uint32_t i = InodesUsedIn(g); i < p.inodesPerGroup_; ++i)
      bits[i / 8] &= static_cast<std::uint8_t>(~(1u << (i % 8)));
    p.SetInodeBitmapChecksum(gd, bits.data());
    if (!(p.GroupFlags(g) & ext::kBgInodeUninit)) p.WriteBlocks(p.GroupInodeBitmap(g), 1, bits.data());
  }

  void WriteInodeTable(std::uint32_t g) {
    Ext2fsProcessor& p = p_;
    if (p.GroupFlags(g) & ext::kBgInodeUninit) return;
    const std::uint32_t bs = p.blockSize_;
    const std::uint32_t chunkBlocks = std::min(kChunkBytes / bs, p.itableBlocks_);
    std::vector<std::uint8_t> chunk(std::size_t{chunkBlocks} * bs);
    const auto slot = [&](std::uint32_t number) -> std::uint8_t* {
      const std::uint32_t index = number - 1;
      if (index / p.inodesPerGroup_ != g) return nullptr;
      const std::size_t offset = std::size_t{index % p.inodesPerGroup_} * p.inodeSize_;
      return offset + p.inodeSize_ <= chunk.size() ? chunk.data() + offset : nullptr;
    };
    std::uint8_t* at = slot(kRootInode);
    if (at) {
      InitInode(at, kModeRootDir, bs, 3, 1);
      ext::InodeAt(at).SetBlock(0, rootBlock_);
      p.SetInodeChecksum(kRootInode, at);
    }
    if (!journalInode_.empty() && (at = slot(kJournalInode)) != nullptr) {
      std::memcpy(at, journalInode_.data(), p.inodeSize_);
      p.SetInodeChecksum(kJournalInode, at);
    }
    // With metadata checksums every inode in use carries one, the empty
    // reserved inodes too.
    if (p.HasMetadataChecksums())
      for (std::uint32_t number = 1; number < kFirstInode; ++number)
        if (number != kRootInode && (number != kJournalInode || journalInode_.empty()) && (at = slot(number)) != nullptr)
          p.SetInodeChecksum(number, at);
    if ((at = slot(kFirstInode)) != nullptr) {
      InitInode(at, kModeLostFound, bs, 2, 1);
      ext::InodeAt(at).SetBlock(0, lostFoundBlock_);
      p.SetInodeChecksum(kFirstInode, at);
      p.usedEnd_ = std::max<std::uint32_t>(p.usedEnd_,
                                           static_cast<std::uint32_t>(p.GroupInodeTable(g) + p.itableBlocks_));
    }
    const std::uint64_t table = p.GroupInodeTable(g);
    for (std::uint32_t done = 0; done < p.itableBlocks_;) {
      const std::uint32_t n = std::min(chunkBlocks, p.itableBlocks_ - done);
      p.WriteBlocks(table + done, n, chunk.data());
      if (done == 0) std::fill(chunk.begin(), chunk.end(), std::uint8_t{0});
      done += n;
    }
  }

  void WriteMetadata() {
    Ext2fsProcessor& p = p_;
    const std::uint32_t bs = p.blockSize_;
    std::uint8_t* sb = p.sb_.data();
    if (p.journalLength_ != 0) {
      // The superblock keeps a copy of the journal inode's map and size.
      Sb(sb).SetJournalBackupType(kJournalBackupBlocks);
      for (std::size_t i = 0; i < 15; ++i)
        Sb(sb).SetJournalBlocks(i, ext::InodeAt(journalInode_.data()).Block(i));
      Sb(sb).SetJournalBlocks(15, ext::InodeAt(journalInode_.data()).SizeHigh());
      Sb(sb).SetJournalBlocks(16, ext::InodeAt(journalInode_.data()).SizeLo());
      if (!journalMap_.empty())
        p.WriteBlockList(journalMap_, {mapBytes_.Data(), journalMap_.size() * std::size_t{bs}});
      // An empty journal: its superblock, then zeros.
      AlignedBuffer zeros(std::max(kChunkBytes, bs), p.sectorSize_);
      std::memset(zeros.Data(), 0, zeros.Size());
      std::uint8_t* jsb = zeros.Data();
      const auto journal = jbd::Jsb(jsb);
      journal.SetMagic(jbd::kMagic);
      journal.SetBlockType(jbd::kSuperblockV2);
      journal.SetBlockSize(bs);
      journal.SetMaxLen(p.journalLength_);
      journal.SetFirst(1);
      journal.SetSequence(1);
      std::memcpy(journal.Uuid().data(), p.volumeId_, 16);
      journal.SetUsers(1);
      p.WriteBlocks(journalData_[0], 1, jsb);
      std::memset(jsb, 0, bs);
      const std::vector<std::uint32_t> rest(journalData_.begin() + 1, journalData_.end());
      const std::uint32_t chunkBlocks = static_cast<std::uint32_t>(zeros.Size() / bs);
      for (const auto& [first, length] : BlockRuns(rest, chunkBlocks)) {
        p.Write(std::uint64_t{first} * p.sectorsPerBlock_, std::uint64_t{length} * p.sectorsPerBlock_,
                {zeros.Data(), std::size_t{length} * bs});
        p.AdvanceProgress();
      }
    }
    p.SbSetFreeBlocks(sb, p.freeBlocks_);
    Sb(sb).SetFreeInodesCount(p.freeInodes_);
    p.super_ = ext::DecodeSuperBlock(p.sb_);
    if (p.HasGroupChecksums())
      for (std::uint32_t g = 0; g < p.groupCount_; ++g)
        p.SealDescriptor(g, p.Descriptor(g));
    if (p.firstDataBlock_ == 1) {
      // The boot block before the superblock.
      std::vector<std::uint8_t> zero(bs, 0);
      p.WriteBlocks(0, 1, zero.data());
    }
    // Every copy, the primary last.
    std::vector<std::uint8_t> copy(std::size_t{1 + p.descBlocks_} * bs);
    for (std::uint32_t g = p.groupCount_; g-- > 0;) {
      if (!p.GroupHasSuperblock(g)) continue;
      std::fill(copy.begin(), copy.end(), std::uint8_t{0});
      const std::size_t offset = g == 0 && p.firstDataBlock_ == 0 ? ext::kSuperBlockOffset : 0;
      std::memcpy(copy.data() + offset, p.sb_.data(), ext::kSuperBlockSize);
      Sb(copy.data() + offset).SetBlockGroupNr(static_cast<std::uint16_t>(g));
      p.SetSuperblockChecksum(copy.data() + offset);
      std::memcpy(copy.data() + bs, p.gdt_.data(), p.gdt_.size());
      p.WriteBlocks(p.GroupFirstBlock(g), 1 + p.descBlocks_, copy.data());
      p.AdvanceProgress();
    }
    p.CheckSectorsCopied();
  }

  Ext2fsProcessor& p_;
  std::vector<std::uint32_t> journalData_, journalMap_;
  std::vector<std::uint8_t> journalInode_;
  AlignedBuffer mapBytes_;
  std::uint32_t rootBlock_ = 0, lostFoundBlock_ = 0;
};

void Ext2fsProcessor::Format() {
  // Only a file system planned without a source can be formatted.
  if (usedDataBlocks_ == 0 || groupCount_ == 0) ThrowInternalError(CORVANE_HERE, Msg::ExtIntNotPlanned);
  NewFileSystem(*this).Run();
}

}  // namespace resizer
