// The ReFS version 1 driver: the mount (boot sector, superblock, newest valid
// checkpoint, object table, label and the upper-case extent), 16 KiB tree
// nodes checked by block number, tree id and CRC-64, and files read block by
// block through their extent rows.
#include "core/file/filesys/refs_v1.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "core/codec/crc64.h"
#include "core/codec/le.h"
#include "core/codec/refs/refs_codec.h"
#include "core/codec/refs/refs_tree.h"
#include "core/file/filesys/filesys_errors.h"
#include "core/file/filesys/refs_internal.h"

namespace refs_layout = Codec::Refs;
using refs_internal::Corrupted;
using refs_internal::kDescCrc32c;
using refs_internal::kDescCrc64;
using refs_internal::kLabelKey;
using refs_internal::kVolumeInformation;

namespace {

// Mounting works from the end of the volume inward: a superblock lists the checkpoints, the valid
// one with the highest sequence gives the object table, and LoadVolumeInformationV1 then takes the
// label and case table from the volume-information tree. Tree nodes pass through LoadNode, which
// checks them before their rows are used. A file read loops over blocks: FindExtent picks and
// keeps the extent row, CheckExtent bounds it, and ValidateCrc64 compares the block where the row
// carries checksums. The block and cluster geometry set early in the constructor is shared by
// nearly all of this, so it must be in place before the first block is read.
constexpr std::uint32_t kClusterBytes = 65536;
constexpr std::uint32_t kBlock = ReFSv1Driver::kBlockBytes;
constexpr std::uint32_t kSelfBytes = refs_layout::ReferenceV1View::kSize;
constexpr std::uint64_t kObjectTableId = 2;
constexpr std::uint64_t kUpcaseKey = 0x530;
constexpr std::size_t kNodeBodyAt = refs_layout::BlockHeaderV1View::kSize;
constexpr std::uint32_t kKindPlain = 0x08000000;
constexpr std::uint32_t kKindCrc64 = 0x08020001;
// At 8 bytes per checksum this caps the checksum area of one row at 16,376 bytes, just under one
// 16,384-byte block.
constexpr std::uint64_t kMaxChecksummedBlocks = 2047;
// 8 blocks of 16,384 bytes hold 65,536 two-byte units, one for each possible UTF-16 code unit.
constexpr std::uint32_t kUpcaseBlocks = 8;
constexpr std::size_t kExtentValueBytes = refs_layout::ExtentV1View::kSize;

std::array<std::uint8_t, 8> QWordKey(std::uint64_t value) {
  std::array<std::uint8_t, refs_layout::NumberKeyView::kSize> key{};
  refs_layout::NumberKeyView(key).SetValue(value);
  return key;
}

// Orders file blocks against an extent row's key (first block, count).
class RegionComparison : public ReFSDriver::Comparison {
 public:
  explicit RegionComparison(std::uint64_t block) : block_(block) {}
  // Negative means the block lies before the row, zero inside it, positive after it. For the key
  // (8, 4), block 7 gives -1, blocks 8 to 11 give 0 and block 12 gives 1. Comparing the distance
  // from first avoids forming first + count, which could wrap.
  int operator()(std::span<const std::uint8_t> key) const override {
    if (key.size() != refs_layout::PairKeyView::kSize) Corrupted(CORVANE_HERE);
    const auto run = Codec::ViewOver<refs_layout::ConstPairKeyView>(key.data());
    const std::uint64_t first = run.First();
    const std::uint64_t count = run.Second();
    if (block_ < first) return -1;
    return block_ - first < count ? 0 : 1;
  }

 private:
  std::uint64_t block_;
};

}  // namespace

ReFSv1Driver::ReFSv1Driver(Fdisk::SimpleDisk* device, std::uint64_t startSector, std::uint64_t sectorCount,
                           std::uint32_t cacheKey, const std::uint8_t* firstSector)
    : ReFSDriver(VersionOne{}, device, startSector, sectorCount, cacheKey) {
  const std::uint32_t ss = SectorSize();
  std::vector<std::uint8_t> boot;
  // Without a sector from the caller the constructor reads its own; the vector is declared outside
  // the branch because firstSector points into it further down.
  if (!firstSector) {
    boot.resize(ss);
    ReadNoCache(boot.data(), 0, 1, 1, 0);
    firstSector = boot.data();
  }
  const std::uint64_t sectors = CheckBootSectorCommon(firstSector, 1);
  // The zero test comes first because the later terms divide by the sector size. 512-byte sectors
  // give 32 per block and 128 per cluster; 4096-byte sectors give 4 and 16.
  if (ss == 0 || kBlock % ss != 0 || Codec::ViewOver<Codec::Refs::ConstBootSectorView>(firstSector).SectorsPerCluster() != kClusterBytes / ss) Corrupted(CORVANE_HERE);
  sectorsPerCluster = kClusterBytes / ss;
  clusterCount = sectors / sectorsPerCluster;
  sectorsPerBlock = kBlock / ss;
  blockCount = sectors / sectorsPerBlock;

  std::vector<std::uint8_t> super;
  bool found = false;
  // Superblock copies are tried at the third and then the second block from the end: 997 and 998
  // on a volume of 1000 blocks. The first that passes is used. The bound blockCount - 3 in later
  // checks keeps checkpoints, nodes and extents out of this tail.
  for (std::uint64_t back : {3u, 2u}) {
    super = ReadBlock(blockCount - back);
    if (CheckSelfReferencedBlock(super, blockCount - back, refs_layout::SuperBlockV1View::kSelfReferenceOffset,
                                 refs_layout::kSuperBlockV1RecordsFrom)) {
      found = true;
      break;
    }
  }
  if (!found) Corrupted(CORVANE_HERE);
  const auto superBlock = Codec::ViewOver<refs_layout::ConstSuperBlockV1View>(super.data());
  const std::uint32_t listAt = superBlock.CheckpointListOffset();
  const std::uint32_t listCount = superBlock.CheckpointCount();
  // The offset is compared with the block size before it is subtracted, and the count is widened
  // before the multiplication, so neither can wrap. An offset of 16,368 leaves room for exactly
  // two 8-byte entries.
  if (listAt < refs_layout::kSuperBlockV1RecordsFrom || listAt > kBlock || listCount < 2 || std::uint64_t{listCount} * 8 > kBlock - listAt)
    Corrupted(CORVANE_HERE);
  auto listed = [&](std::uint32_t i) {
    return Codec::ViewOver<refs_layout::ConstNumberKeyView>(super.data() + listAt + 8 * std::size_t{i}).Value();
  };
  // One listed number out of range refuses the whole volume, before any checkpoint is read. A
  // checkpoint whose contents fail their check is merely passed over below, so the mount goes on
  // while one valid checkpoint is left.
  for (std::uint32_t i = 0; i < listCount; ++i) {
    const std::uint64_t at = listed(i);
    if (at == 0 || at >= blockCount - 3) Corrupted(CORVANE_HERE);
  }
  std::vector<std::uint8_t> best;
  std::uint64_t bestSequence = 0;
  for (std::uint32_t i = 0; i < listCount; ++i) {
    const std::uint64_t at = listed(i);
    std::vector<std::uint8_t> checkpoint = ReadBlock(at);
    if (!CheckSelfReferencedBlock(checkpoint, at, refs_layout::CheckpointV1View::kSelfReferenceOffset,
                                  refs_layout::CheckpointV1View::kSize))
      continue;
    const std::uint64_t sequence = Codec::ViewOver<refs_layout::ConstCheckpointV1View>(checkpoint.data()).Sequence();
    // On equal sequence numbers the later entry in the list wins.
    if (best.empty() || sequence >= bestSequence) {
      best = std::move(checkpoint);
      bestSequence = sequence;
    }
  }
  if (best.empty()) Corrupted(CORVANE_HERE);
  const auto checkpoint = Codec::ViewOver<refs_layout::ConstCheckpointV1View>(best.data());
  if (checkpoint.TreeReferenceCount() != refs_layout::kCheckpointV1TreeCount) Corrupted(CORVANE_HERE);
  const std::uint32_t objectsAt = checkpoint.TreeReferenceOffset(0);
  // The reference must lie wholly inside the block, so its offset may be at most 16,384 - 24 =
  // 16,360.
  if (objectsAt < refs_layout::CheckpointV1View::kSize || objectsAt > kBlock - kSelfBytes) Corrupted(CORVANE_HERE);
  const Reference objects = ChildReference(std::span(best).subspan(objectsAt, kReferenceBytesV1));
  objectTable = std::make_unique<BTreeIterator>(this, objects, false, kObjectTableId);
  LoadVolumeInformationV1();
}

ReFSv1Driver::~ReFSv1Driver() {
  // The object table was built with a pointer to this driver and is not a member declared in this
  // class. Releasing it here makes it go while the version 1 members still exist, not in the base
  // destructor after them.
  objectTable.reset();
  upcaseBuffer.Reset();
  ClearObjectMap();
}

FileSystemDriver* ReFSv1Driver::Probe(const ProbeArguments& arguments) {
  // Every Common::Error counts as "not this driver", whatever its code; exceptions of other types
  // pass through to the caller.
  try {
    return new ReFSv1Driver(arguments.device, arguments.startSector, arguments.sectorCount, arguments.cacheKey,
                            arguments.firstSector);
  } catch (const Common::Error&) {
    return nullptr;  // not a sound ReFS version 1 volume: the next driver may take it
  }
}

FileSystemDriver* ProbeReFS(const ProbeArguments& arguments) {
  if (FileSystemDriver* driver = ReFSDriver::Probe(arguments)) return driver;
  return ReFSv1Driver::Probe(arguments);
}

void ReFSv1Driver::GetSizes(std::uint64_t* total, std::uint64_t* free, std::uint64_t* available) {
  // Only whole blocks count, so trailing sectors short of a block are left out. Free and available
  // space are reported as zero, and null pointers are skipped.
  if (total) *total = blockCount * kBlock;
  if (free) *free = 0;
  if (available) *available = 0;
}

// Used while mounting, for the superblock and checkpoints. It does no checking, so the caller must
// validate the bytes before using any field.
std::vector<std::uint8_t> ReFSv1Driver::ReadBlock(std::uint64_t block) {
  std::vector<std::uint8_t> bytes(kBlock);
  ReadNoCache(bytes.data(), block * sectorsPerBlock, sectorsPerBlock, 1, 0);
  return bytes;
}

// Answers false instead of raising, so that the mount can try another copy. The locator at
// offsetField leads to a reference inside the block that must name the block itself and hold its
// CRC-64.
bool ReFSv1Driver::CheckSelfReferencedBlock(const std::vector<std::uint8_t>& block, std::uint64_t number,
                                            std::uint32_t offsetField, std::uint32_t minimumOffset) {
  if (Codec::ViewOver<refs_layout::ConstBlockHeaderV1View>(block.data()).BlockNumber() != number) return false;
  const auto locator = Codec::ViewOver<refs_layout::ConstLocatorView>(block.data() + offsetField);
  const std::uint32_t at = locator.Offset();
  // The offset is bounded before the reference is read through it; minimumOffset keeps the
  // reference from overlapping the fixed fields at the front.
  if (locator.Length() != kSelfBytes || at < minimumOffset || at > kBlock - kSelfBytes) return false;
  const auto self = Codec::ViewOver<refs_layout::ConstReferenceV1View>(block.data() + at);
  if (self.Block() != number || self.Descriptor() != kDescCrc64 || self.Length() != 8) return false;
  const std::uint64_t stored = self.Checksum();
  std::vector<std::uint8_t> copy = block;
  // The checksum is stored inside the data it covers, so it is computed with the whole 24-byte
  // reference zeroed. This is done on a copy because the caller goes on to use the original bytes.
  std::fill_n(copy.begin() + at, kSelfBytes, 0);
  return Codec::Crc64(copy) == stored;
}

// Only decodes; the block range, descriptor and checksum length are checked in LoadNode. One block
// number is filled in, since a version 1 node is a single block.
ReFSDriver::Reference ReFSv1Driver::ChildReference(std::span<const std::uint8_t> value) {
  if (value.size() != kReferenceBytesV1) Corrupted(CORVANE_HERE);
  static_assert(kReferenceBytesV1 == refs_layout::ReferenceV1View::kSize);
  const auto view = Codec::ViewOver<refs_layout::ConstReferenceV1View>(value.data());
  Reference r;
  r.blocks[0] = view.Block();
  r.descriptor = view.Descriptor();
  r.length = view.Length();
  r.checksum = view.Checksum();
  return r;
}

void ReFSv1Driver::ValidateCrc64(const Buffer& buffer, std::span<const std::uint8_t> block, std::uint64_t expected) {
  // The comparison runs on every call, even when the CRC itself is remembered, because the
  // expected value comes from whichever reference or row led here.
  if (RememberedChecksum(buffer, block, kDescCrc64, 8) != expected) Corrupted(CORVANE_HERE);
}

// The unnamed flag is ignored because block numbers are already physical. The caller's tree id
// must match the one in the node, so a reference leading into another tree is refused even if its
// checksum fits.
std::unique_ptr<ReFSDriver::BTreeIterator::Node> ReFSv1Driver::LoadNode(const Reference& ref, bool,
                                                                        std::uint64_t treeId) {
  const std::uint64_t block = ref.blocks[0];
  if (block == 0 || block >= blockCount - 3 || ref.descriptor != kDescCrc64 || ref.length != 8)
    Corrupted(CORVANE_HERE);
  auto node = std::make_unique<BTreeIterator::Node>();
  // The bytes end up either in the buffer or in the owned vector. Both belong to the node, so the
  // body opened below stays backed by memory for as long as the node lives.
  node->buffer = ReadSectors(block * sectorsPerBlock, sectorsPerBlock, node->owned);
  const std::uint8_t* data = node->owned.empty() ? node->buffer.Data() : node->owned.data();
  // The node names itself and the tree it belongs to.
  const auto header = Codec::ViewOver<refs_layout::ConstBlockHeaderV1View>(data);
  if (header.BlockNumber() != block || header.Reserved() != 0 || header.TreeId() != treeId) Corrupted(CORVANE_HERE);
  ValidateCrc64(node->buffer, {data, kBlock}, ref.checksum);
  node->OpenBody(data + kNodeBodyAt, kBlock - kNodeBodyAt, 1);
  return node;
}

void ReFSv1Driver::CheckExtent(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value) const {
  if (key.size() != 16 || value.size() < kExtentValueBytes) Corrupted(CORVANE_HERE);
  const auto extent = Codec::ViewOver<refs_layout::ConstExtentV1View>(value.data());
  const auto run = Codec::ViewOver<refs_layout::ConstPairKeyView>(key.data());
  const std::uint64_t first = extent.FirstBlock();
  const std::uint64_t count = extent.BlockCount();
  const std::uint64_t volume = extent.VolumeBlock();
  const std::uint32_t kind = extent.Kind();
  const std::uint32_t checksumBytes = extent.ChecksumBytes();
  // The maximum divided by 16,384 is 2^50 - 1, the bound that keeps the file's byte offsets within
  // 64 bits. With a count of 8, first may be at most 2^50 - 9.
  if (first != run.First() || count != run.Second() || count == 0 ||
      first > std::numeric_limits<std::uint64_t>::max() / kBlock - count)
    Corrupted(CORVANE_HERE);
  // The start is bounded first so that the subtraction cannot wrap. With 1000 blocks, an extent at
  // 990 may hold at most 7 blocks, 990 to 996.
  if (volume == 0 || volume > blockCount - 3 || count > blockCount - 3 - volume) Corrupted(CORVANE_HERE);
  if (checksumBytes > value.size() - kExtentValueBytes) Corrupted(CORVANE_HERE);
  if (kind == kKindPlain) {
    if (checksumBytes != 0) Corrupted(CORVANE_HERE);
  } else if (kind == kKindCrc64) {
    // The row needs one 8-byte checksum per block, so 8 blocks require exactly 64 bytes. Readers
    // index the checksums by block without further bounds checks and depend on this.
    if (count > kMaxChecksummedBlocks || checksumBytes != count * 8) Corrupted(CORVANE_HERE);
  } else {
    Corrupted(CORVANE_HERE);
  }
}

void ReFSv1Driver::LoadVolumeInformationV1() {
  BTreeIterator info(this, FindTreeRoot(kVolumeInformation), false, kVolumeInformation);
  // A missing label leaves volumeLabel as it was, whereas a missing upper-case table refuses the
  // mount.
  if (std::optional<Row> row = info.FindExact(QWordKey(kLabelKey))) {
    volumeLabel = Codec::LoadUtf16Le(row->value.data(), row->value.size() / 2);
  }
  std::optional<Row> upcase = info.FindExact(QWordKey(kUpcaseKey));
  if (!upcase) Corrupted(CORVANE_HERE);
  // The row's value is itself the root of a small embedded tree, whose first row describes the
  // table's extent.
  BTreeIterator extent(this, upcase->value, kVolumeInformation);
  std::optional<Row> row = extent.Next();
  if (!row || row->key.size() != refs_layout::PairKeyView::kSize ||
      Codec::ViewOver<refs_layout::ConstPairKeyView>(row->key.data()).First() != 0 ||
      Codec::ViewOver<refs_layout::ConstPairKeyView>(row->key.data()).Second() != kUpcaseBlocks ||
      row->value.size() < kExtentValueBytes + 8 * kUpcaseBlocks)
    Corrupted(CORVANE_HERE);
  CheckExtent(row->key, row->value);
  const auto upcaseExtent = Codec::ViewOver<refs_layout::ConstExtentV1View>(row->value.data());
  const std::uint64_t volume = upcaseExtent.VolumeBlock();
  // The checksum loop below needs a row that carries checksums, so a plain extent is refused. The
  // bound is blockCount - 3 less the table's 8 blocks.
  if (upcaseExtent.Kind() != kKindCrc64 || volume > blockCount - 11) Corrupted(CORVANE_HERE);
  std::vector<std::uint8_t> copy;
  upcaseBuffer = ReadSectors(volume * sectorsPerBlock, std::uint64_t{kUpcaseBlocks} * sectorsPerBlock, copy);
  const std::uint8_t* data = copy.empty() ? upcaseBuffer.Data() : copy.data();
  for (std::uint32_t i = 0; i < kUpcaseBlocks; ++i) {
    const std::span<const std::uint8_t> block(data + std::size_t{i} * kBlock, kBlock);
    if (Codec::Crc64(block) != refs_layout::ExtentV1BlockChecksum(row->value.data(), i)) Corrupted(CORVANE_HERE);
  }
  const std::u16string units = Codec::LoadUtf16Le(data, kUpcaseBlocks * kBlock / 2);
  upcaseTable.assign(units.begin(), units.end());
}

// The file keeps a plain pointer to this driver and must not outlive it.
FileSystemDriver::FileObject* ReFSv1Driver::MakeFile(std::span<const std::uint8_t> stream, std::uint64_t treeId) {
  return new ReFSFile(this, stream, treeId);
}

// ---------------------------------------------------------------------------
// Files

ReFSv1Driver::ReFSFile::ReFSFile(ReFSv1Driver* driver, std::span<const std::uint8_t> stream, std::uint64_t treeId)
    : StreamFile(stream), refs(driver) {
  extents = std::make_unique<BTreeIterator>(driver, stream, treeId);
}

void ReFSv1Driver::ReFSFile::FindExtent(std::uint64_t block) {
  // The loaded row serves every block it covers. With a row for blocks 8 to 11, block 10 returns
  // here, block 12 steps to the next row and block 20 searches the tree.
  if (haveExtent && block >= first && block - first < count) return;
  const bool following = haveExtent && block == first + count;
  // Cleared before anything can raise, so a failed lookup does not leave the old row marked
  // current. The next call then searches or restarts, since the iterator may have moved.
  haveExtent = false;
  std::optional<Row> row;
  if (block == 0) {
    extents->Reset();
    row = extents->Next();
  } else if (following) {
    // Stepping relies on the iterator still standing at the row loaded last, so nothing else may
    // move it.
    row = extents->Next();
  } else {
    row = extents->Find(RegionComparison(block));
  }
  // A block without a row is an error; gaps are not read as zeros.
  if (!row) Corrupted(CORVANE_HERE);
  refs->CheckExtent(row->key, row->value);
  const auto extent = Codec::ViewOver<refs_layout::ConstExtentV1View>(row->value.data());
  const std::uint64_t rowFirst = extent.FirstBlock();
  const std::uint64_t rowCount = extent.BlockCount();
  // A stepped row must start at the block; a found one holds it.
  if (rowFirst != block && (block == 0 || following || block < rowFirst || block - rowFirst >= rowCount))
    Corrupted(CORVANE_HERE);
  // Read later takes the kind and the block checksums from this copy, without going back to the
  // tree.
  current.assign(row->value.begin(), row->value.end());
  first = rowFirst;
  count = rowCount;
  volumeBlock = extent.VolumeBlock();
  haveExtent = true;
}

std::uint64_t ReFSv1Driver::ReFSFile::GetStartSector() {
  // Without valid data there is no stored first block to point at.
  if (size == 0 || validDataLength == 0) filesys::Raise(CORVANE_HERE, Msg::Id::FileNotSupported);
  FindExtent(0);
  return volumeBlock * refs->sectorsPerBlock;
}

void ReFSv1Driver::ReFSFile::Read(void* buffer, std::uint64_t offset, std::uint32_t want, std::uint32_t& done) {
  // Reading at or past the end is not an error: it returns with done unchanged.
  if (offset >= size || want == 0 || (offset >> 63) != 0) return;
  auto* out = static_cast<std::uint8_t*>(buffer);
  const std::uint64_t n = std::min<std::uint64_t>(want, size - offset);
  std::uint64_t got = 0;
  while (got < n) {
    const std::uint64_t at = offset + got;
    // Bytes between the valid length and the file size read as zeros, with no extent lookup.
    if (at >= validDataLength) {
      std::memset(out + got, 0, n - got);
      got = n;
      break;
    }
    const std::uint64_t block = at / kBlock;
    FindExtent(block);
    const std::uint64_t index = block - first;
    std::vector<std::uint8_t> copy;
    // A whole block is read even for a few bytes, because its checksum covers all 16,384.
    Buffer b = refs->ReadSectors((volumeBlock + index) * refs->sectorsPerBlock, refs->sectorsPerBlock, copy);
    const std::uint8_t* data = copy.empty() ? b.Data() : copy.data();
    if (Codec::ViewOver<refs_layout::ConstExtentV1View>(current.data()).Kind() == kKindCrc64)
      refs->ValidateCrc64(b, {data, kBlock}, refs_layout::ExtentV1BlockChecksum(current.data(), index));
    // Stops at the block's end, the request's end or the valid length, whichever comes first. Ten
    // bytes at offset 16,380 are copied as 4 and then 6.
    const std::uint64_t take = std::min({kBlock - at % kBlock, n - got, validDataLength - at});
    std::memcpy(out + got, data + at % kBlock, take);
    got += take;
  }
  // Adds to the caller's count instead of setting it. If a block raises, this line is not reached
  // and bytes already copied go uncounted.
  done += static_cast<std::uint32_t>(got);
}

void ReFSv1Driver::ReFSFile::GetPhysLocation(std::uint64_t offset, std::uint64_t& startSector,
                                             std::uint64_t& runLength) {
  const std::uint32_t ss = refs->SectorSize();
  if (AnswerPastValidLength(ss, offset, startSector, runLength)) return;
  // Rounds a partly used last sector up: from offset 1024 to end 2000 with 512-byte sectors is 976
  // bytes, or 2 sectors.
  auto sectorsUpTo = [&](std::uint64_t end) { return (end - offset + ss - 1) / ss; };
  FindExtent(offset / kBlock);
  const std::uint64_t spb = refs->sectorsPerBlock;
  // With 32 sectors per block and an extent starting at file block 2, offset 36,864 is file sector
  // 72, so sector 8 of the extent. At volume block 100 that gives start sector 3208.
  const std::uint64_t sectorInExtent = offset / ss - first * spb;
  startSector = volumeBlock * spb + sectorInExtent;
  // The run ends with the current extent even if the next one is adjacent on disk, and does not go
  // beyond the sector holding the last valid byte.
  runLength = std::min(count * spb - sectorInExtent, sectorsUpTo(std::min(validDataLength, size)));
}
