// The ReFS version 1 driver: the mount (boot sector, superblock, newest valid
// checkpoint, object table, label and the upper-case extent), 16 KiB tree
// nodes checked by block number, tree id and CRC-64, and files read block by
// block through their extent rows.
#include "core/file/filesys/refs_v1.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "core/codec/le.h"
#include "core/codec/refs/refs_codec.h"
#include "core/file/filesys/filesys_errors.h"
#include "core/file/filesys/refs_internal.h"
#include "core/resizer/library/crc64.h"

using Codec::LoadLe16;
using Codec::LoadLe32;
using Codec::LoadLe64;
using refs_internal::Corrupted;
using refs_internal::kDescCrc32c;
using refs_internal::kDescCrc64;
using refs_internal::kLabelKey;
using refs_internal::kVolumeInformation;

namespace {

constexpr std::uint32_t kClusterBytes = 65536;
constexpr std::uint32_t kBlock = ReFSv1Driver::kBlockBytes;
constexpr std::uint32_t kSelfBytes = 24;
constexpr std::uint32_t kReferenceCount = 6;
constexpr std::uint64_t kObjectTableId = 2;
constexpr std::uint64_t kUpcaseKey = 0x530;
constexpr std::size_t kNodeBodyAt = 48;
constexpr std::uint32_t kKindPlain = 0x08000000;
constexpr std::uint32_t kKindCrc64 = 0x08020001;
constexpr std::uint64_t kMaxChecksummedBlocks = 2047;
constexpr std::uint32_t kUpcaseBlocks = 8;
constexpr std::size_t kExtentValueBytes = 32;

std::array<std::uint8_t, 8> QWordKey(std::uint64_t value) {
  std::array<std::uint8_t, 8> key{};
  Codec::StoreLe64(key.data(), value);
  return key;
}

// Orders file blocks against an extent row's key (first block, count).
class RegionComparison : public ReFSDriver::Comparison {
 public:
  explicit RegionComparison(std::uint64_t block) : block_(block) {}
  int operator()(std::span<const std::uint8_t> key) const override {
    if (key.size() != 16) Corrupted(CORVANE_HERE);
    const std::uint64_t first = LoadLe64(key.data());
    const std::uint64_t count = LoadLe64(key.data() + 8);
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
  if (!firstSector) {
    boot.resize(ss);
    ReadNoCache(boot.data(), 0, 1, 1, 0);
    firstSector = boot.data();
  }
  const std::uint64_t sectors = CheckBootSectorCommon(firstSector, 1);
  if (ss == 0 || kBlock % ss != 0 || Codec::ViewOver<Codec::Refs::ConstBootSectorView>(firstSector).SectorsPerCluster() != kClusterBytes / ss) Corrupted(CORVANE_HERE);
  sectorsPerCluster = kClusterBytes / ss;
  clusterCount = sectors / sectorsPerCluster;
  sectorsPerBlock = kBlock / ss;
  blockCount = sectors / sectorsPerBlock;

  std::vector<std::uint8_t> super;
  bool found = false;
  for (std::uint64_t back : {3u, 2u}) {
    super = ReadBlock(blockCount - back);
    if (CheckSelfReferencedBlock(super, blockCount - back, 0x58, 160)) {
      found = true;
      break;
    }
  }
  if (!found) Corrupted(CORVANE_HERE);
  const std::uint32_t listAt = LoadLe32(super.data() + 0x50);
  const std::uint32_t listCount = LoadLe32(super.data() + 0x54);
  if (listAt < 160 || listAt > kBlock || listCount < 2 || std::uint64_t{listCount} * 8 > kBlock - listAt)
    Corrupted(CORVANE_HERE);
  for (std::uint32_t i = 0; i < listCount; ++i) {
    const std::uint64_t at = LoadLe64(super.data() + listAt + 8 * i);
    if (at == 0 || at >= blockCount - 3) Corrupted(CORVANE_HERE);
  }
  std::vector<std::uint8_t> best;
  std::uint64_t bestSequence = 0;
  for (std::uint32_t i = 0; i < listCount; ++i) {
    const std::uint64_t at = LoadLe64(super.data() + listAt + 8 * i);
    std::vector<std::uint8_t> checkpoint = ReadBlock(at);
    if (!CheckSelfReferencedBlock(checkpoint, at, 0x38, 116)) continue;
    const std::uint64_t sequence = LoadLe64(checkpoint.data() + 0x40);
    if (best.empty() || sequence >= bestSequence) {
      best = std::move(checkpoint);
      bestSequence = sequence;
    }
  }
  if (best.empty() || LoadLe32(best.data() + 0x58) != kReferenceCount) Corrupted(CORVANE_HERE);
  const std::uint32_t objectsAt = LoadLe32(best.data() + 0x5C);
  if (objectsAt < 116 || objectsAt > kBlock - kSelfBytes) Corrupted(CORVANE_HERE);
  const Reference objects = ChildReference(std::span(best).subspan(objectsAt, kReferenceBytesV1));
  objectTable = std::make_unique<BTreeIterator>(this, objects, false, kObjectTableId);
  LoadVolumeInformationV1();
}

ReFSv1Driver::~ReFSv1Driver() {
  objectTable.reset();
  upcaseBuffer.Reset();
  ClearObjectMap();
}

FileSystemDriver* ReFSv1Driver::Probe(const ProbeArguments& arguments) {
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
  if (total) *total = blockCount * kBlock;
  if (free) *free = 0;
  if (available) *available = 0;
}

std::vector<std::uint8_t> ReFSv1Driver::ReadBlock(std::uint64_t block) {
  std::vector<std::uint8_t> bytes(kBlock);
  ReadNoCache(bytes.data(), block * sectorsPerBlock, sectorsPerBlock, 1, 0);
  return bytes;
}

bool ReFSv1Driver::CheckSelfReferencedBlock(const std::vector<std::uint8_t>& block, std::uint64_t number,
                                            std::uint32_t offsetField, std::uint32_t minimumOffset) {
  if (LoadLe64(block.data()) != number) return false;
  const std::uint32_t at = LoadLe32(block.data() + offsetField);
  if (LoadLe32(block.data() + offsetField + 4) != kSelfBytes || at < minimumOffset || at > kBlock - kSelfBytes)
    return false;
  const std::uint8_t* self = block.data() + at;
  if (LoadLe64(self) != number || LoadLe32(self + 8) != kDescCrc64 || LoadLe32(self + 12) != 8) return false;
  const std::uint64_t stored = LoadLe64(self + 16);
  std::vector<std::uint8_t> copy = block;
  std::fill_n(copy.begin() + at, kSelfBytes, 0);
  return resizer::Crc64(copy) == stored;
}

ReFSDriver::Reference ReFSv1Driver::ChildReference(std::span<const std::uint8_t> value) {
  if (value.size() != kReferenceBytesV1) Corrupted(CORVANE_HERE);
  Reference r;
  r.blocks[0] = LoadLe64(value.data());
  r.descriptor = LoadLe32(value.data() + 8);
  r.length = LoadLe32(value.data() + 12);
  r.checksum = LoadLe64(value.data() + 16);
  return r;
}

void ReFSv1Driver::ValidateCrc64(const Buffer& buffer, std::span<const std::uint8_t> block, std::uint64_t expected) {
  if (RememberedChecksum(buffer, block, kDescCrc64, 8) != expected) Corrupted(CORVANE_HERE);
}

std::unique_ptr<ReFSDriver::BTreeIterator::Node> ReFSv1Driver::LoadNode(const Reference& ref, bool,
                                                                        std::uint64_t treeId) {
  const std::uint64_t block = ref.blocks[0];
  if (block == 0 || block >= blockCount - 3 || ref.descriptor != kDescCrc64 || ref.length != 8)
    Corrupted(CORVANE_HERE);
  auto node = std::make_unique<BTreeIterator::Node>();
  node->buffer = ReadSectors(block * sectorsPerBlock, sectorsPerBlock, node->owned);
  const std::uint8_t* data = node->owned.empty() ? node->buffer.Data() : node->owned.data();
  // The node names itself and the tree it belongs to.
  if (LoadLe64(data) != block || LoadLe64(data + 16) != 0 || LoadLe64(data + 24) != treeId)
    Corrupted(CORVANE_HERE);
  ValidateCrc64(node->buffer, {data, kBlock}, ref.checksum);
  node->OpenBody(data + kNodeBodyAt, kBlock - kNodeBodyAt, 1);
  return node;
}

void ReFSv1Driver::CheckExtent(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value) const {
  if (key.size() != 16 || value.size() < kExtentValueBytes) Corrupted(CORVANE_HERE);
  const std::uint64_t first = LoadLe64(value.data());
  const std::uint64_t count = LoadLe64(value.data() + 8);
  const std::uint64_t volume = LoadLe64(value.data() + 16);
  const std::uint32_t kind = LoadLe32(value.data() + 24);
  const std::uint32_t checksumBytes = LoadLe32(value.data() + 28);
  if (first != LoadLe64(key.data()) || count != LoadLe64(key.data() + 8) || count == 0 ||
      first > std::numeric_limits<std::uint64_t>::max() / kBlock - count)
    Corrupted(CORVANE_HERE);
  if (volume == 0 || volume > blockCount - 3 || count > blockCount - 3 - volume) Corrupted(CORVANE_HERE);
  if (checksumBytes > value.size() - kExtentValueBytes) Corrupted(CORVANE_HERE);
  if (kind == kKindPlain) {
    if (checksumBytes != 0) Corrupted(CORVANE_HERE);
  } else if (kind == kKindCrc64) {
    if (count > kMaxChecksummedBlocks || checksumBytes != count * 8) Corrupted(CORVANE_HERE);
  } else {
    Corrupted(CORVANE_HERE);
  }
}

void ReFSv1Driver::LoadVolumeInformationV1() {
  BTreeIterator info(this, FindTreeRoot(kVolumeInformation), false, kVolumeInformation);
  if (std::optional<Row> row = info.FindExact(QWordKey(kLabelKey))) {
    volumeLabel.resize(row->value.size() / 2);
    for (std::size_t i = 0; i < volumeLabel.size(); ++i) volumeLabel[i] = LoadLe16(row->value.data() + 2 * i);
  }
  std::optional<Row> upcase = info.FindExact(QWordKey(kUpcaseKey));
  if (!upcase) Corrupted(CORVANE_HERE);
  BTreeIterator extent(this, upcase->value, kVolumeInformation);
  std::optional<Row> row = extent.Next();
  if (!row || row->key.size() != 16 || LoadLe64(row->key.data()) != 0 || LoadLe64(row->key.data() + 8) != 8 ||
      row->value.size() < 96)
    Corrupted(CORVANE_HERE);
  CheckExtent(row->key, row->value);
  const std::uint64_t volume = LoadLe64(row->value.data() + 16);
  if (LoadLe32(row->value.data() + 24) != kKindCrc64 || volume > blockCount - 11) Corrupted(CORVANE_HERE);
  std::vector<std::uint8_t> copy;
  upcaseBuffer = ReadSectors(volume * sectorsPerBlock, std::uint64_t{kUpcaseBlocks} * sectorsPerBlock, copy);
  const std::uint8_t* data = copy.empty() ? upcaseBuffer.Data() : copy.data();
  for (std::uint32_t i = 0; i < kUpcaseBlocks; ++i) {
    const std::span<const std::uint8_t> block(data + std::size_t{i} * kBlock, kBlock);
    if (resizer::Crc64(block) != LoadLe64(row->value.data() + 32 + 8 * i)) Corrupted(CORVANE_HERE);
  }
  upcaseTable.resize(kUpcaseBlocks * kBlock / 2);
  for (std::size_t i = 0; i < upcaseTable.size(); ++i) upcaseTable[i] = LoadLe16(data + 2 * i);
}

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
  if (haveExtent && block >= first && block - first < count) return;
  const bool following = haveExtent && block == first + count;
  haveExtent = false;
  std::optional<Row> row;
  if (block == 0) {
    extents->Reset();
    row = extents->Next();
  } else if (following) {
    row = extents->Next();
  } else {
    row = extents->Find(RegionComparison(block));
  }
  if (!row) Corrupted(CORVANE_HERE);
  refs->CheckExtent(row->key, row->value);
  const std::uint64_t rowFirst = LoadLe64(row->value.data());
  const std::uint64_t rowCount = LoadLe64(row->value.data() + 8);
  // A stepped row must start at the block; a found one holds it.
  if (rowFirst != block && (block == 0 || following || block < rowFirst || block - rowFirst >= rowCount))
    Corrupted(CORVANE_HERE);
  current.assign(row->value.begin(), row->value.end());
  first = rowFirst;
  count = rowCount;
  volumeBlock = LoadLe64(row->value.data() + 16);
  haveExtent = true;
}

std::uint64_t ReFSv1Driver::ReFSFile::GetStartSector() {
  if (size == 0 || validDataLength == 0) filesys::Raise(CORVANE_HERE, Msg::Id::FileNotSupported);
  FindExtent(0);
  return volumeBlock * refs->sectorsPerBlock;
}

void ReFSv1Driver::ReFSFile::Read(void* buffer, std::uint64_t offset, std::uint32_t want, std::uint32_t& done) {
  if (offset >= size || want == 0 || (offset >> 63) != 0) return;
  auto* out = static_cast<std::uint8_t*>(buffer);
  const std::uint64_t n = std::min<std::uint64_t>(want, size - offset);
  std::uint64_t got = 0;
  while (got < n) {
    const std::uint64_t at = offset + got;
    if (at >= validDataLength) {
      std::memset(out + got, 0, n - got);
      got = n;
      break;
    }
    const std::uint64_t block = at / kBlock;
    FindExtent(block);
    const std::uint64_t index = block - first;
    std::vector<std::uint8_t> copy;
    Buffer b = refs->ReadSectors((volumeBlock + index) * refs->sectorsPerBlock, refs->sectorsPerBlock, copy);
    const std::uint8_t* data = copy.empty() ? b.Data() : copy.data();
    if (LoadLe32(current.data() + 24) == kKindCrc64)
      refs->ValidateCrc64(b, {data, kBlock}, LoadLe64(current.data() + kExtentValueBytes + 8 * index));
    const std::uint64_t take = std::min({kBlock - at % kBlock, n - got, validDataLength - at});
    std::memcpy(out + got, data + at % kBlock, take);
    got += take;
  }
  done += static_cast<std::uint32_t>(got);
}

void ReFSv1Driver::ReFSFile::GetPhysLocation(std::uint64_t offset, std::uint64_t& startSector,
                                             std::uint64_t& runLength) {
  const std::uint32_t ss = refs->SectorSize();
  if (AnswerPastValidLength(ss, offset, startSector, runLength)) return;
  auto sectorsUpTo = [&](std::uint64_t end) { return (end - offset + ss - 1) / ss; };
  FindExtent(offset / kBlock);
  const std::uint64_t spb = refs->sectorsPerBlock;
  const std::uint64_t sectorInExtent = offset / ss - first * spb;
  startSector = volumeBlock * spb + sectorInExtent;
  runLength = std::min(count * spb - sectorInExtent, sectorsUpTo(std::min(validDataLength, size)));
}
