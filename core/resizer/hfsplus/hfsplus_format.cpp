// A new HFS+ or HFSX volume: the geometry (block size, journal, sizes of the
// allocation, extents-overflow and catalog files, HFSX's metadata zone) and
// the writes: volume header and its alternate copy, journal info block
// (asking the mounting system to initialise the journal), allocation file,
// an empty extents-overflow tree and a catalog that holds the root folder
// and, on journaled volumes, the two journal files. Names are stored
// decomposed.
#include <algorithm>
#include <cstring>

#include "core/common/guid.h"
#include "core/file/filesys/hfsplus/hfsplus_names.h"
#include "core/platform/nls/nls.h"
#include "core/resizer/hfsplus/hfsplus_processor.h"
#include "core/resizer/library/errors.h"
#include "core/resizer/library/labels.h"
#include "messages/core_resizer_hfsplus.h"

namespace resizer {

namespace H = Codec::HfsPlus;

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kGiB = 1024 * kMiB;
// Clump sizes in MiB by the bit length of (sectors >> 22), up to 14.
constexpr std::uint32_t kCatalogClumpMiB[15] = {4, 6, 8, 11, 14, 19, 25, 34, 45, 60, 80, 107, 144, 192, 256};
// Indexed by the same k as the catalog table, so both arrays need 15 entries. A volume of 500 GiB
// with 512-byte sectors has 1,048,576,000 sectors; shifted right by 22 that is 250, whose bit
// length 8 picks 9 MiB here and 45 MiB for the catalog.
constexpr std::uint32_t kExtentsClumpMiB[15] = {4, 4, 4, 5, 5, 6, 7, 8, 9, 11, 14, 16, 20, 25, 32};
constexpr std::uint32_t kExtentsNodeSize = 4096;
constexpr std::uint32_t kJournalFileId = 16;
constexpr std::uint32_t kJournalInfoFileId = 17;
constexpr std::uint16_t kFinderInvisibleNameLocked = 0x5000;
constexpr std::uint32_t kTypeJournal = 0x6A726E6C;  // 'jrnl'
constexpr std::uint16_t kFolderHasSubfolderCount = 0x0010;
constexpr std::uint8_t kCaseFolding = 0xCF;
const std::u16string kJournalName = u".journal";
const std::u16string kJournalInfoName = u".journal_info_block";

bool IsPowerOfTwo(std::uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }
// Answers v itself when it is a power of two already, and 1 for 0. v must not exceed 2^63: beyond
// it p would shift out to 0 and the loop would not end.
std::uint64_t NextPowerOfTwo(std::uint64_t v) {
  std::uint64_t p = 1;
  while (p < v) p <<= 1;
  return p;
}
std::uint32_t BitLength(std::uint64_t v) {
  std::uint32_t n = 0;
  while (v) {
    ++n;
    v >>= 1;
  }
  return n;
}

// Stores a key {parent, name} at `at` and answers the bytes it takes.
std::size_t PutCatalogKey(std::uint8_t* at, std::uint32_t parent, const std::u16string& name) {
  const auto key = Codec::ViewOver<H::CatalogKeyView>(at);
  // The key length counts the parent id (4 bytes), the name length (2) and the name, but not its
  // own field: "untitled" gives 6 + 16 = 22. An empty name gives 6, the key of a thread record.
  key.SetKeyLength(static_cast<std::uint16_t>(6 + 2 * name.size()));
  key.SetParentId(parent);
  key.SetNameLength(static_cast<std::uint16_t>(name.size()));
  for (std::size_t i = 0; i < name.size(); ++i)
    H::NameUnits::Store(std::span<std::uint8_t>(at + H::CatalogKeyView::kNameOffset, 2 * name.size()), i, name[i]);
  return H::CatalogKeyView::kNameOffset + 2 * name.size();
}

// Stores a thread record, which leads from a catalog id back to its parent and name, and answers
// its size. The caller puts the key {id, empty name} in front of it.
std::size_t PutThread(std::uint8_t* at, std::uint16_t type, std::uint32_t parent, const std::u16string& name) {
  const auto thread = Codec::ViewOver<H::CatalogThreadView>(at);
  thread.SetRecordType(type);
  thread.SetParentId(parent);
  thread.SetNameLength(static_cast<std::uint16_t>(name.size()));
  for (std::size_t i = 0; i < name.size(); ++i)
    H::NameUnits::Store(std::span<std::uint8_t>(at + H::CatalogThreadView::kNameOffset, 2 * name.size()), i, name[i]);
  return H::CatalogThreadView::kNameOffset + 2 * name.size();
}

}  // namespace

std::uint32_t HFSPlusProcessor::MapAllocationStart(std::uint32_t block) const { return block; }
// Goes into the header of the catalog tree and has to agree with the order in which
// MakeCatalogLeaf lays out its records.
std::uint8_t HFSPlusProcessor::KeyCompareType() const { return kCaseFolding; }
std::uint16_t HFSPlusProcessor::RootFolderFlags() const { return 0; }

// Moves a block inside the metadata zone to the first block behind it, so that the header's
// next-allocation hint does not point into the zone. Both ends are inclusive: with a zone of 1 to
// 5000, block 3000 becomes 5001 and block 5001 stays.
std::uint32_t HFSXProcessor::MapAllocationStart(std::uint32_t block) const {
  return zone_ && block >= zoneFirst_ && block <= zoneLast_ ? zoneLast_ + 1 : block;
}
std::uint8_t HFSXProcessor::KeyCompareType() const { return H::kBinaryCompare; }
// Marks the root's record as one that keeps a count of subfolders. MakeCatalogLeaf leaves that
// count at zero, which fits a root without folders.
std::uint16_t HFSXProcessor::RootFolderFlags() const { return kFolderHasSubfolderCount; }

// Size in bytes of a new B-tree file. Below 0x200000 sectors it is four bytes per sector but at
// least eight nodes; from there on the tables decide. The limit counts sectors, so it lies at 1
// GiB with 512-byte sectors and at 8 GiB with 4096-byte ones.
std::uint64_t HFSPlusProcessor::ClumpSize(std::uint32_t nodeSize, bool catalog) const {
  const std::uint64_t unit = std::max<std::uint64_t>(BlockSize(), nodeSize);
  std::uint64_t v;
  if (fsSectors_ < 0x200000) {
    v = std::max<std::uint64_t>(4 * fsSectors_, 8ull * nodeSize);
  } else {
    const std::uint32_t k = std::min<std::uint32_t>(BitLength(fsSectors_ >> 22), 14);
    v = std::uint64_t{catalog ? kCatalogClumpMiB[k] : kExtentsClumpMiB[k]} * kMiB;
  }
  // Rounds down to the larger of block and node, but not below one of them. Both being powers of
  // two, the result divides evenly into blocks and into nodes, which the callers' divisions rely
  // on.
  return std::max(unit, v / unit * unit);
}

// Needs fsSectors_, blockCount_ and the block size to be set, and is run again whenever
// CalculateParameters shrinks the volume. Besides the block counts it answers, it leaves the byte
// and node sizes that InitVolumeHeader and WriteBTreeFile use later.
HFSPlusProcessor::SpecialFileBlocks HFSPlusProcessor::CalculateSpecialFileSizes() {
  const std::uint64_t bytes = fsSectors_ * sectorSize_;
  catalogNodeSize_ = bytes < kGiB ? 4096 : 8192;
  const std::uint64_t extentsBytes = ClumpSize(kExtentsNodeSize, false);
  const std::uint64_t catalogBytes = ClumpSize(catalogNodeSize_, true);
  newExtentsBytes_ = extentsBytes;
  newCatalogBytes_ = catalogBytes;
  extents_.nodeSize = kExtentsNodeSize;
  extents_.totalNodes = static_cast<std::uint32_t>(extentsBytes / kExtentsNodeSize);
  catalog_.nodeSize = static_cast<std::uint16_t>(catalogNodeSize_);
  catalog_.totalNodes = static_cast<std::uint32_t>(catalogBytes / catalogNodeSize_);
  const std::uint64_t b = BlockSize();
  SpecialFileBlocks out;
  // One bit per block, rounded up to bytes and then to blocks: 1,000,000 blocks take 125,000
  // bytes, which is 31 blocks of 4096.
  out.allocation = static_cast<std::uint32_t>(((std::uint64_t{blockCount_} + 7) / 8 + b - 1) / b);
  out.extents = static_cast<std::uint32_t>(extentsBytes / b);
  out.catalog = static_cast<std::uint32_t>(catalogBytes / b);
  return out;
}

// Takes the plain HFS+ sizes and, from 10 GiB on and with a journal, widens them to a metadata
// zone. The widened counts reserve room in CalculateParameters; the forks in the volume header
// keep newExtentsBytes_ and newCatalogBytes_, which are not changed here.
HFSPlusProcessor::SpecialFileBlocks HFSXProcessor::CalculateSpecialFileSizes() {
  SpecialFileBlocks out = HFSPlusProcessor::CalculateSpecialFileSizes();
  const std::uint64_t s = fsSectors_ * sectorSize_;
  // Reset first, because a round with a smaller volume may return early and must not keep the zone
  // of the round before.
  zone_ = false;
  if (s < 10 * kGiB || newJournalBlocks_ == 0) return out;
  const std::uint64_t b = BlockSize();
  // The zone's shares grow with the volume and do not fall below the files themselves. At 500 GiB
  // the extents share is 4 MiB * 6 = 24 MiB, and the catalog share would be 5000 MiB but is capped
  // at 1 GiB.
  const std::uint64_t extentsZone = std::max<std::uint64_t>(4 * kMiB * (1 + s / (100 * kGiB)), out.extents * b);
  std::uint64_t catalogZone = std::max<std::uint64_t>(std::min<std::uint64_t>(10 * kMiB * (s / kGiB), kGiB), out.catalog * b);
  std::uint64_t a = std::clamp<std::uint64_t>(s / (4 * kMiB), 2048, 0x200000);
  std::uint64_t c = std::clamp<std::uint64_t>(s / (32 * kMiB), 2048, 0x40000);
  // Rounded up after the clamp, whose limits are powers of two, so the upper limit still holds. At
  // 500 GiB a goes from 128,000 to 131,072 and c from 16,000 to 16,384.
  a = NextPowerOfTwo(a);
  c = NextPowerOfTwo(c);
  const std::uint64_t hotFiles = std::clamp<std::uint64_t>(5 * kMiB * (s / kGiB), 10 * kMiB, 512 * kMiB);
  std::uint64_t z = catalogZone / b + hotFiles / b + ((c + 1) * 64) / b + ((a + 1) * 64) / b + out.allocation +
                    extentsZone / b + newJournalBlocks_;
  // Makes the zone's length a multiple of eight blocks and gives two thirds of the added bytes to
  // the catalog share. With z % 8 = 5 and 4096-byte blocks, 3 blocks (12,288 bytes) are added and
  // the catalog share grows by 8192 bytes, two blocks.
  if (z % 8) {
    const std::uint64_t added = 8 - z % 8;
    z += added;
    const std::uint64_t d = added * b;
    catalogZone += d - d / 3;
  }
  zone_ = true;
  zoneFirst_ = headBlocks_;
  zoneLast_ = static_cast<std::uint32_t>(headBlocks_ + z - 1);
  out.extents = static_cast<std::uint32_t>(extentsZone / b);
  out.catalog = static_cast<std::uint32_t>(catalogZone / b);
  return out;
}

// Settles the geometry without writing anything; Format depends on the fields set here. With a
// source volume the work goes to the base class, and without one the layout is computed from the
// partition's size and the target's wishes.
void HFSPlusProcessor::CalculateParameters(const TargetParameters& target, FSProcessor* source) {
  if (source) {
    NoResizeFSProcessor::CalculateParameters(target, source);
    return;
  }
  const std::uint32_t ss = sectorSize_;
  if (ss == 0) throw FormatImpossible(CORVANE_HERE);
  if (fsSectors_ < (1ull << 32) && fsSectors_ < 0x80000 / ss) throw ResizeImpossible(CORVANE_HERE);
  // Without a wanted size, blocks are 4096 bytes, or one sector where sectors are larger: 8
  // sectors of 512 bytes, 1 of 4096.
  std::uint64_t spb = target.wantedClusterSectors ? target.wantedClusterSectors : std::max<std::uint32_t>(1, 4096 / ss);
  if (!IsPowerOfTwo(spb)) throw FormatImpossible(CORVANE_HERE);
  // Block counts are 32-bit: a partition of 2^32 blocks or more at the chosen
  // size takes larger blocks; a size the caller asked for must fit as it is.
  if (fsSectors_ / spb > 0xFFFFFFFFu) {
    if (target.wantedClusterSectors) throw FormatImpossible(CORVANE_HERE);
    // Divides rounding up, then takes the next power of two. 2^36 sectors at 8 per block would be
    // 2^33 blocks; the division gives 17, so blocks become 32 sectors and their count 2^31.
    spb = NextPowerOfTwo((fsSectors_ + 0xFFFFFFFEu) / 0xFFFFFFFFu);
  }
  // The header stores the block size in 32 bits, and 2 GiB is the largest power of two that fits.
  if (spb * ss > 0x80000000u) throw FormatImpossible(CORVANE_HERE);
  newLabel_.clear();
  if (target.setLabel)
    for (const char16_t* c = target.label; *c && c < target.label + kLabelUnits; ++c) newLabel_ += *c;
  if (newLabel_.empty()) newLabel_ = u"untitled";
  newLabel_ = hfsplus::DecomposeName(newLabel_);
  // Cut after decomposing, since that can make a name longer and the limit applies to the stored
  // units. label_ must have room for this many units, as the copy below does not check.
  if (newLabel_.size() > H::CatalogKeyView::kMaxNameUnits) newLabel_.resize(H::CatalogKeyView::kMaxNameUnits);
  std::fill(std::begin(label_), std::end(label_), u'\0');
  std::copy(newLabel_.begin(), newLabel_.end(), label_);

  sectorsPerBlock_ = static_cast<std::uint32_t>(spb);
  const std::uint64_t b = BlockSize();
  // Blocks covering the first 1536 bytes (1024 reserved, then the 512-byte volume header) and the
  // last 1024 bytes with the alternate header. With 512-byte blocks that is 3 and 2, with
  // 4096-byte blocks 1 and 1.
  headBlocks_ = static_cast<std::uint32_t>((b + 1535) / b);
  tailBlocks_ = static_cast<std::uint32_t>((b + 1023) / b);
  std::uint64_t n = fsSectors_ / spb;
  fsSectors_ = n * spb;
  // Signed on purpose: on a volume that is too small the subtractions go below zero, and the
  // comparison with the special files' sum then refuses it.
  std::int64_t free = static_cast<std::int64_t>(n) - headBlocks_ - tailBlocks_;
  if (fsSectors_ > partitionSectors_) ThrowInternalError(CORVANE_HERE, Msg::HfsIntParameters);
  // One round is enough unless the smallest volume is wanted. Then each round cuts the volume down
  // to the blocks in use, and as journal and special files may shrink with it, the sizes are
  // computed anew until nothing more is gained. n falls in each further round, so the loop ends.
  for (;;) {
    blockCount_ = static_cast<std::uint32_t>(n);
    const std::uint64_t bytes = fsSectors_ * ss;
    newJournalBlocks_ = 0;
    // Volumes from 8.5 MiB on get a journal of 8 MiB plus 8 MiB for each full 100 GiB, up to 512
    // MiB: 48 MiB at 500 GiB. The extra block taken from free holds the journal info block.
    if (bytes >= 0x880000) {
      const std::uint64_t journalBytes = std::min<std::uint64_t>(8 * kMiB * (1 + bytes / (100 * kGiB)), 512 * kMiB);
      newJournalBlocks_ = static_cast<std::uint32_t>(journalBytes / b);
      free -= newJournalBlocks_ + 1;
    }
    const SpecialFileBlocks special = CalculateSpecialFileSizes();
    const std::int64_t sum = std::int64_t{special.allocation} + special.extents + special.catalog;
    if (free < sum) throw FormatImpossible(CORVANE_HERE);
    free -= sum;
    if (!target.minimalSize) {
      // The volume reaches to the partition's end even if the last sectors do not fill a block.
      // blockCount_ keeps counting whole blocks, while Format places the alternate header by
      // fsSectors_.
      fsSectors_ = partitionSectors_;
      break;
    }
    // A journaled volume is not shrunk below the size at which the next round would still give it
    // a journal.
    const std::uint64_t minimum = (newJournalBlocks_ ? 0x880000 : 0x80000) / b;
    const std::uint64_t wanted = std::max<std::uint64_t>(minimum, n - static_cast<std::uint64_t>(free));
    if (wanted >= n) break;
    n = wanted;
    fsSectors_ = n * spb;
    free = static_cast<std::int64_t>(n) - headBlocks_ - tailBlocks_;
  }
  // Provisional: InitVolumeHeader replaces it with the count that follows from the real layout.
  freeBlocks_ = static_cast<std::uint32_t>(free);
  journalBlocks_ = newJournalBlocks_;
}

// Fills the header and lays the files out one behind the other from headBlocks_: allocation file,
// journal info block, journal, extents, catalog. Answers the first block behind the catalog. With
// 1,000,000 blocks of 4096 the allocation file starts at 1, the info block at 32, extents at 2081,
// the catalog at 3105, and the answer is 4641.
std::uint32_t HFSPlusProcessor::InitVolumeHeader(std::span<std::uint8_t, 512> bytes) {
  std::fill(bytes.begin(), bytes.end(), 0);
  const H::VolumeHeaderView h(bytes);
  const std::uint64_t b = BlockSize();
  h.SetSignature(GetSignature());
  h.SetVersion(GetVersion());
  std::uint32_t attributes = H::VolumeAttribute::kUnmounted;
  h.SetLastMountedVersion(0x31302E30);  // "10.0"
  createDate_ = CurrentUnixTime() + H::kEpochTo1970;
  PlatformNls::TimeZoneInformation zone;
  const std::uint32_t zoneId = PlatformNls::GetTimeZoneInformation(zone);
  const std::int64_t biasMinutes =
      zone.bias + (zoneId == PlatformNls::kTimeZoneIdDaylight ? zone.daylightBias : zone.standardBias);
  // HFS+ keeps the volume's creation date in local time and the other dates in GMT. The bias is
  // GMT minus local time in minutes, so it is taken off: a bias of -60 adds 3600 seconds.
  h.SetCreateDate(static_cast<std::uint32_t>(createDate_ - biasMinutes * 60));
  h.SetModifyDate(createDate_);
  h.SetCheckedDate(createDate_);
  h.SetBlockSize(static_cast<std::uint32_t>(b));
  h.SetTotalBlocks(blockCount_);
  h.SetRsrcClumpSize(static_cast<std::uint32_t>(16 * b));
  h.SetDataClumpSize(static_cast<std::uint32_t>(16 * b));
  h.SetNextCatalogId(16);
  h.SetEncodingsBitmap(1);

  const std::uint64_t allocationBytes = ((std::uint64_t{blockCount_} + 7) / 8 + b - 1) / b * b;
  const auto allocation = h.AllocationFile();
  allocation.SetLogicalSize(allocationBytes);
  allocation.SetClumpSize(static_cast<std::uint32_t>(allocationBytes));
  allocation.SetTotalBlocks(static_cast<std::uint32_t>(allocationBytes / b));
  allocation.Extent(0).SetStartBlock(headBlocks_);
  allocation.Extent(0).SetBlockCount(static_cast<std::uint32_t>(allocationBytes / b));
  std::uint64_t o = headBlocks_ + allocationBytes / b;
  journalInfoBlock_ = 0;
  if (newJournalBlocks_) {
    attributes |= H::VolumeAttribute::kJournaled;
    // The two journal files take the ids 16 and 17, so the next free one is 18. Format sets
    // nextCatalogId_ to match.
    h.SetNextCatalogId(18);
    h.SetFileCount(2);
    journalInfoBlock_ = static_cast<std::uint32_t>(o);
    h.SetJournalInfoBlock(journalInfoBlock_);
    // The journal follows its info block directly; MakeCatalogLeaf and Format both find it at
    // journalInfoBlock_ + 1.
    o += 1 + newJournalBlocks_;
  }
  const std::uint64_t x = newExtentsBytes_;
  const auto extents = h.ExtentsFile();
  extents.SetLogicalSize(x);
  extents.SetClumpSize(static_cast<std::uint32_t>(x));
  extents.SetTotalBlocks(static_cast<std::uint32_t>(x / b));
  extents.Extent(0).SetStartBlock(static_cast<std::uint32_t>(o));
  extents.Extent(0).SetBlockCount(static_cast<std::uint32_t>(x / b));
  o += x / b;
  const std::uint64_t y = newCatalogBytes_;
  const auto catalog = h.CatalogFile();
  catalog.SetLogicalSize(y);
  catalog.SetClumpSize(static_cast<std::uint32_t>(y));
  catalog.SetTotalBlocks(static_cast<std::uint32_t>(y / b));
  catalog.Extent(0).SetStartBlock(static_cast<std::uint32_t>(o));
  catalog.Extent(0).SetBlockCount(static_cast<std::uint32_t>(y / b));
  const std::uint64_t end = o + y / b;
  // Has to agree with the bits Format leaves clear in the allocation file: all blocks from end up
  // to the tail.
  h.SetFreeBlocks(static_cast<std::uint32_t>(blockCount_ - tailBlocks_ - end));
  // The hint lies ten catalog lengths behind the catalog: with an end of 4641 and a catalog of
  // 1536 blocks it is 20,001, unless the metadata zone moves it.
  h.SetNextAllocation(MapAllocationStart(static_cast<std::uint32_t>(end + 10 * (y / b))));
  std::uint32_t id[2] = {};
  // A volume without random identifier bytes still works; its identifier
  // is then zero.
  static_cast<void>(Common::GenerateRandomBytes(id, sizeof id, false));
  h.SetFinderInfo(6, id[0]);
  h.SetFinderInfo(7, id[1]);
  h.SetAttributes(attributes);
  attributes_ = attributes;
  fileCount_ = h.FileCount();
  folderCount_ = directoryCount_ = 0;
  freeBlocks_ = h.FreeBlocks();
  std::memset(volumeId_, 0, sizeof volumeId_);
  const std::uint64_t identifier = (std::uint64_t{id[0]} << 32) | id[1];
  std::memcpy(volumeId_, &identifier, sizeof identifier);
  // The processor's copies of the forks keep the on-disk form, 80 bytes each, so they are taken as
  // raw bytes once the views above have filled them.
  std::memcpy(allocationFork_.data(), allocation.Bytes().data(), 80);
  std::memcpy(extentsFork_.data(), extents.Bytes().data(), 80);
  std::memcpy(catalogFork_.data(), catalog.Bytes().data(), 80);
  attributesFork_.fill(0);
  startupFork_.fill(0);
  return static_cast<std::uint32_t>(end);
}

// Builds the catalog's single leaf. Records must stand in key order, by parent id and then by
// name: the root folder under parent 1, its thread under the root's own id, the journal files
// under the same id, and last their threads under 16 and 17.
std::vector<std::uint8_t> HFSPlusProcessor::MakeCatalogLeaf(std::uint32_t nodeSize) const {
  std::vector<std::uint8_t> node(nodeSize, 0);
  const bool journaled = newJournalBlocks_ != 0;
  // WriteBTreeFile puts the same 6 or 2 into the tree's header as the number of leaf records;
  // change both together.
  const std::uint16_t count = journaled ? 6 : 2;
  const auto d = Codec::ViewOver<H::NodeDescriptorView>(node.data());
  d.SetKind(H::NodeKind::kLeaf);
  d.SetHeight(1);
  d.SetNumRecords(count);
  const H::NodeView view(node);
  std::size_t at = H::NodeDescriptorView::kSize;
  std::uint16_t index = 0;
  // Has to run before a record is stored, while `at` still points to its start; it enters that
  // offset for the record and moves on to the next index.
  const auto begin = [&] { view.SetRecordOffset(index++, static_cast<std::uint16_t>(at)); };
  const auto even = [&] { at = (at + 1) & ~std::size_t{1}; };
  const std::uint64_t b = BlockSize();

  begin();
  at += PutCatalogKey(node.data() + at, 1, newLabel_);
  even();
  {
    const auto folder = Codec::ViewOver<H::CatalogFolderView>(node.data() + at);
    folder.SetRecordType(H::CatalogRecordType::kFolder);
    folder.SetFlags(RootFolderFlags());
    // The number of items directly in the root, here the two journal files.
    folder.SetValence(journaled ? 2 : 0);
    folder.SetCatalogId(H::FileId::kRootFolder);
    folder.SetCreateDate(createDate_);
    folder.SetContentModDate(createDate_);
    at += H::kCatalogFolderSize;
  }
  begin();
  at += PutCatalogKey(node.data() + at, H::FileId::kRootFolder, u"");
  at += PutThread(node.data() + at, H::CatalogRecordType::kFolderThread, 1, newLabel_);
  if (journaled) {
    const struct {
      const std::u16string& name;
      std::uint32_t id;
      std::uint64_t bytes;
      std::uint32_t start, blocks;
    } files[] = {{kJournalName, kJournalFileId, std::uint64_t{newJournalBlocks_} * b, journalInfoBlock_ + 1,
                  newJournalBlocks_},
                 {kJournalInfoName, kJournalInfoFileId, b, journalInfoBlock_, 1}};
    for (const auto& f : files) {
      begin();
      at += PutCatalogKey(node.data() + at, H::FileId::kRootFolder, f.name);
      even();
      const auto file = Codec::ViewOver<H::CatalogFileView>(node.data() + at);
      file.SetRecordType(H::CatalogRecordType::kFile);
      file.SetFlags(H::kThreadExists);
      file.SetCatalogId(f.id);
      file.SetCreateDate(createDate_ + 1);
      file.SetContentModDate(createDate_ + 1);
      file.SetOwnerFlags(1);
      file.SetFileMode(H::kModeRegular);
      file.SetFileType(kTypeJournal);
      file.SetFileCreator(H::kCreatorHfsPlus);
      file.SetFinderFlags(kFinderInvisibleNameLocked);
      file.DataFork().SetLogicalSize(f.bytes);
      file.DataFork().SetTotalBlocks(f.blocks);
      file.DataFork().Extent(0).SetStartBlock(f.start);
      file.DataFork().Extent(0).SetBlockCount(f.blocks);
      at += H::kCatalogFileSize;
    }
    // A second pass, because the threads' keys begin with the files' own ids, which sort behind
    // the root's id. Writing each thread right after its file would break the key order.
    for (const auto& f : files) {
      begin();
      at += PutCatalogKey(node.data() + at, f.id, u"");
      at += PutThread(node.data() + at, H::CatalogRecordType::kFileThread, H::FileId::kRootFolder, f.name);
    }
  }
  // The entry behind the last record holds where the free space begins.
  view.SetRecordOffset(index, static_cast<std::uint16_t>(at));
  return node;
}

// Writes a whole B-tree file from block `first` on: header node, the leaf for the catalog, map
// nodes if needed, then zeroed nodes up to `bytes`. All of them go through one node buffer, so
// each step fills it anew before put.
void HFSPlusProcessor::WriteBTreeFile(std::uint32_t first, std::uint64_t bytes, bool catalog) {
  const std::uint32_t nodeSize = catalog ? catalogNodeSize_ : kExtentsNodeSize;
  const std::uint64_t total = bytes / nodeSize;
  const std::uint32_t last = catalog ? 1 : 0;  // the last node in use before the map nodes
  // The header node's map has the node size less 256 bytes, 30,720 bits for 4096-byte nodes. 32
  // MiB of extents are 8192 nodes and need no map node; with a block size of 128 MiB the file has
  // 32,768 nodes and needs one.
  const std::uint64_t headerBits = 8ull * nodeSize - 2048;
  const std::uint64_t mapNodeBits = 8ull * (nodeSize - 20);
  const std::uint64_t mapNodes = total <= headerBits ? 0 : (total - headerBits + mapNodeBits - 1) / mapNodeBits;
  const std::uint64_t used = last + 1 + mapNodes;
  AlignedBuffer node(nodeSize, sectorSize_);
  const std::uint64_t nodeSectors = nodeSize / sectorSize_;
  const std::uint64_t firstSector = std::uint64_t{first} * sectorsPerBlock_;
  const auto put = [&](std::uint64_t i) {
    Write(firstSector + i * nodeSectors, nodeSectors, node.Span());
    AdvanceProgress();
  };

  std::fill(node.Data(), node.Data() + nodeSize, 0);
  const auto d = Codec::ViewOver<H::NodeDescriptorView>(node.Data());
  d.SetKind(H::NodeKind::kHeader);
  d.SetNumRecords(3);
  // The header node links to the first map node, or holds 0 when there is none.
  d.SetFLink(mapNodes ? last + 1 : 0);
  const H::NodeView view(node.Span());
  view.SetRecordOffset(0, H::kHeaderRecordOffset);
  view.SetRecordOffset(1, H::kHeaderUserDataOffset);
  view.SetRecordOffset(2, H::kHeaderMapOffset);
  view.SetRecordOffset(3, static_cast<std::uint16_t>(nodeSize - H::kHeaderNodeTableBytes));
  const auto h = Codec::ViewOver<H::HeaderRecordView>(node.Data() + H::kHeaderRecordOffset);
  h.SetTreeDepth(catalog ? 1 : 0);
  // An empty extents tree has last = 0, so root and leaf links are 0, meaning none. In the catalog
  // they point to node 1, its one leaf, which is also the root.
  h.SetRootNode(last);
  h.SetFirstLeafNode(last);
  h.SetLastLeafNode(last);
  h.SetLeafRecords(catalog ? (newJournalBlocks_ ? 6 : 2) : 0);
  h.SetNodeSize(static_cast<std::uint16_t>(nodeSize));
  h.SetMaxKeyLength(catalog ? H::CatalogKeyView::kMaxKeyLength : H::ExtentKeyView::kKeyLength);
  h.SetTotalNodes(static_cast<std::uint32_t>(total));
  h.SetFreeNodes(static_cast<std::uint32_t>(total - used));
  h.SetClumpSize(static_cast<std::uint32_t>(bytes));
  h.SetKeyCompareType(catalog ? KeyCompareType() : 0);
  h.SetAttributes(catalog ? H::kBigKeys | H::kVariableIndexKeys : H::kBigKeys);
  // The highest bit of a byte stands for its first node: a catalog without map nodes uses nodes 0
  // and 1, so the first byte is 0xC0.
  for (std::uint64_t n = 0; n < used && n < headerBits; ++n)
    node.Data()[H::kHeaderMapOffset + n / 8] |= static_cast<std::uint8_t>(0x80u >> (n % 8));
  put(0);
  if (catalog) {
    const std::vector<std::uint8_t> leaf = MakeCatalogLeaf(nodeSize);
    std::memcpy(node.Data(), leaf.data(), nodeSize);
    put(1);
  }
  // Map nodes, linked in order; the nodes they describe past the header
  // node's map are all free.
  for (std::uint64_t m = 0; m < mapNodes; ++m) {
    std::fill(node.Data(), node.Data() + nodeSize, 0);
    const auto md = Codec::ViewOver<H::NodeDescriptorView>(node.Data());
    md.SetKind(H::NodeKind::kMap);
    md.SetNumRecords(1);
    // Map node m is node last + 1 + m of the file, so its successor is last + 2 + m; the final one
    // holds 0.
    md.SetFLink(m + 1 < mapNodes ? static_cast<std::uint32_t>(last + 2 + m) : 0);
    const H::NodeView mv(node.Span());
    mv.SetRecordOffset(0, H::NodeDescriptorView::kSize);
    mv.SetRecordOffset(1, static_cast<std::uint16_t>(nodeSize - H::kMapNodeSpare));
    put(last + 1 + m);
  }
  // Unused nodes are written as zeros, so that nothing from earlier contents of the partition
  // stays in the file.
  std::fill(node.Data(), node.Data() + nodeSize, 0);
  for (std::uint64_t i = used; i < total; ++i) put(i);
}

// Writes the volume that CalculateParameters has laid out. The header is built first in memory,
// since the positions and sizes for all later writes are read back from it.
void HFSPlusProcessor::Format() {
  const std::uint32_t ss = sectorSize_;
  const std::uint64_t b = BlockSize();
  if (headBlocks_ == 0 || blockCount_ == 0) ThrowInternalError(CORVANE_HERE, Msg::HfsIntParameters);
  AlignedBuffer head(static_cast<std::size_t>(headBlocks_ * b), ss);
  std::fill(head.Data(), head.Data() + head.Size(), 0);
  const std::span<std::uint8_t, 512> header(head.Data() + H::kVolumeHeaderOffset, 512);
  const std::uint32_t end = InitVolumeHeader(header);
  const H::ConstVolumeHeaderView h(header);
  const std::uint64_t allocationBlocks = h.AllocationFile().TotalBlocks();
  const std::uint64_t extentsBytes = h.ExtentsFile().LogicalSize();
  const std::uint64_t catalogBytes = h.CatalogFile().LogicalSize();
  const std::uint64_t tailSectors = (1024 + ss - 1) / ss;
  // Has to cover each Write below: info block, allocation file, both trees, head and tail. The
  // journal's own blocks are not written and not counted. A new Write needs its sectors added
  // here.
  expectedSectors_ = sectorsPerBlock_ * (headBlocks_ + (newJournalBlocks_ ? 1 : 0) + (extentsBytes + catalogBytes) / b +
                                         allocationBlocks) +
                     tailSectors;
  progress_.Start(expectedSectors_, ss);

  AlignedBuffer block(static_cast<std::size_t>(b), ss);
  if (newJournalBlocks_) {
    std::fill(block.Data(), block.Data() + b, 0xDB);
    std::fill(block.Data(), block.Data() + H::JournalInfoBlockView::kSize, 0);
    const auto info = Codec::ViewOver<H::JournalInfoBlockView>(block.Data());
    // Since the mounting system is asked to set up the journal, its old contents can stay on the
    // disk untouched.
    info.SetFlags(H::JournalFlag::kInFileSystem | H::JournalFlag::kNeedsInit);
    info.SetOffset((std::uint64_t{journalInfoBlock_} + 1) * b);
    info.SetSize(std::uint64_t{newJournalBlocks_} * b);
    Write(std::uint64_t{journalInfoBlock_} * sectorsPerBlock_, sectorsPerBlock_, block.Span());
    AdvanceProgress();
  }

  AlignedBuffer allocation(static_cast<std::size_t>(allocationBlocks * b), ss);
  std::uint8_t* bits = allocation.Data();
  std::fill(bits, bits + allocation.Size(), 0);
  const auto mark = [&](std::uint64_t i) { bits[i / 8] |= static_cast<std::uint8_t>(0x80u >> (i % 8)); };
  // In use are the blocks from the head up to the catalog's end and those under the alternate
  // header. Bits past blockCount_ in the last block stay zero.
  for (std::uint64_t i = 0; i < end; ++i) mark(i);
  for (std::uint64_t i = blockCount_ - tailBlocks_; i < blockCount_; ++i) mark(i);
  Write(std::uint64_t{headBlocks_} * sectorsPerBlock_, allocationBlocks * sectorsPerBlock_, allocation.Span());
  AdvanceProgress();

  WriteBTreeFile(h.ExtentsFile().Extent(0).StartBlock(), extentsBytes, false);
  WriteBTreeFile(h.CatalogFile().Extent(0).StartBlock(), catalogBytes, true);
  nextCatalogId_ = newJournalBlocks_ ? 18 : 16;

  // The head goes out after the files it points to, so the new header is not written before they
  // are.
  Write(0, std::uint64_t{headBlocks_} * sectorsPerBlock_, head.Span());
  AdvanceProgress();
  // The alternate header, 1024 bytes before the end.
  const std::size_t at = static_cast<std::size_t>(tailSectors * ss - 1024);
  std::memmove(head.Data() + at, header.data(), 512);
  std::fill(head.Data() + at + 512, head.Data() + at + 1024, 0);
  Write(fsSectors_ - tailSectors, tailSectors, head.Span());
  AdvanceProgress();
  CheckSectorsCopied();
}

}  // namespace resizer
