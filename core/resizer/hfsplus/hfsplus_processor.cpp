// The HFS+ and HFSX processor: volume header, fork checks, the used-block
// bitmap, the volume name and the information record.
#include "core/resizer/hfsplus/hfsplus_processor.h"

#include <algorithm>
#include <cstring>

#include "core/resizer/generic/header_bytes.h"
#include "core/resizer/generic/kinds.h"
#include "core/resizer/generic/operation.h"
#include "core/resizer/library/errors.h"
#include "messages/core_resizer_hfsplus.h"

namespace resizer {

namespace H = Codec::HfsPlus;

void RegisterHFSPlusProcessor() { RegisterProcessorClass<HFSPlusProcessor>(kFSHFSPlus); }
void RegisterHFSXProcessor() { RegisterProcessorClass<HFSXProcessor>(kFSHFSX); }

HFSPlusProcessor::HFSPlusProcessor() = default;
HFSPlusProcessor::~HFSPlusProcessor() = default;

std::uint32_t HFSPlusProcessor::GetType() const { return kFSHFSPlus; }
std::uint16_t HFSPlusProcessor::GetSignature() const { return H::kSignatureHfsPlus; }
std::uint16_t HFSPlusProcessor::GetVersion() const { return H::kVersionHfsPlus; }
// GetSignature and GetVersion are virtual, so HFSXProcessor inherits both checks unchanged and
// they compare against its own pair of values.
void HFSPlusProcessor::CheckSignature(std::uint16_t signature) const {
  if (signature != GetSignature()) throw InvalidFileSystem(CORVANE_HERE);
}
void HFSPlusProcessor::CheckVersion(std::uint16_t version) const {
  if (version != GetVersion()) throw InvalidFileSystem(CORVANE_HERE);
}
bool HFSPlusProcessor::IsCaseSensitive() const { return false; }

std::uint32_t HFSXProcessor::GetType() const { return kFSHFSX; }
std::uint16_t HFSXProcessor::GetSignature() const { return H::kSignatureHfsx; }
std::uint16_t HFSXProcessor::GetVersion() const { return H::kVersionHfsx; }
// The answer depends on the catalog tree's key-compare type, so the catalog header must be loaded
// first. The field's initial 0 matches neither case and ends in the internal error.
bool HFSXProcessor::IsCaseSensitive() const {
  if (catalog_.keyCompareType == H::kBinaryCompare) return true;
  if (catalog_.keyCompareType == 0xCF) return false;
  ThrowInternalError(CORVANE_HERE, Msg::HfsIntCatalogFile);
}

// The journal object is made on first use. ReadSuperblock drops it again, so a reference obtained
// here must not be kept across a new superblock read.
HFSPlusJournal& HFSPlusProcessor::GetJournal() {
  if (!journal_) journal_ = std::make_unique<HFSPlusJournal>(*this);
  return *journal_;
}

// The span looks straight into the member array, so it shows the new bytes once TakeHeaderFields
// takes the header again. The startup file has no case here and throws like an unknown id.
std::span<const std::uint8_t, 80> HFSPlusProcessor::MetaFileIdToFork(std::uint32_t fileId) const {
  switch (fileId) {
    case H::FileId::kExtentsFile: return extentsFork_;
    case H::FileId::kCatalogFile: return catalogFork_;
    case H::FileId::kAllocationFile: return allocationFork_;
    case H::FileId::kAttributesFile: return attributesFork_;
    default: ThrowInternalError(CORVANE_HERE, Msg::HfsIntFileId);
  }
}

// Adds up the inline extents until the first empty one. An empty slot means the fork ends there,
// so the sum must then equal the stated total: extents of 10 and 6 blocks pass with a total of 16
// and throw with 20. A fork of zeros passes with total 0, which is how an absent file looks.
void HFSPlusProcessor::CheckFork(std::span<const std::uint8_t, 80> bytes, std::uint32_t fileId) const {
  const H::ConstForkDataView fork(bytes);
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < H::kExtentRecordCount; ++i) {
    const auto extent = fork.Extent(i);
    const std::uint32_t count = extent.BlockCount();
    if (count == 0) {
      if (sum != fork.TotalBlocks()) throw InvalidFileSystem(CORVANE_HERE);
      return;
    }
    // With 512-byte blocks ReservedHeadBlock is 1535 / 512 = 2, so an extent may start at block 3
    // at the earliest; with 4096-byte blocks it is 0 and block 1 is allowed. The sum is taken in
    // 64 bits so that a large start plus count cannot wrap below blockCount_. An extent may end
    // exactly at blockCount_.
    if (extent.StartBlock() <= ReservedHeadBlock() || std::uint64_t{extent.StartBlock()} + count > blockCount_)
      throw InvalidFileSystem(CORVANE_HERE);
    sum += count;
  }
  // All eight in use: only the extents-overflow file cannot continue in its
  // own tree.
  if (fileId == H::FileId::kExtentsFile && sum != fork.TotalBlocks()) throw InvalidFileSystem(CORVANE_HERE);
}

// Needs sectorsPerBlock_ and blockCount_ to be set already, because CheckFork measures every
// extent against them. The free count taken here is provisional: ReadControlStructures replaces it
// with the count from the bitmap.
void HFSPlusProcessor::TakeHeaderFields(H::ConstVolumeHeaderView header) {
  freeBlocks_ = header.FreeBlocks();
  fileCount_ = header.FileCount();
  folderCount_ = header.FolderCount();
  directoryCount_ = folderCount_;
  attributes_ = header.Attributes();
  std::memset(volumeId_, 0, sizeof volumeId_);
  // Word 6 becomes the high half: 0x11223344 and 0x55667788 give 0x1122334455667788, stored in
  // host byte order.
  const std::uint64_t id = (std::uint64_t{header.FinderInfo(6)} << 32) | header.FinderInfo(7);
  std::memcpy(volumeId_, &id, sizeof id);
  const struct {
    std::array<std::uint8_t, 80>& keep;
    H::ConstForkDataView fork;
    std::uint32_t fileId;
  } forks[] = {{allocationFork_, header.AllocationFile(), H::FileId::kAllocationFile},
               {extentsFork_, header.ExtentsFile(), H::FileId::kExtentsFile},
               {catalogFork_, header.CatalogFile(), H::FileId::kCatalogFile},
               {attributesFork_, header.AttributesFile(), H::FileId::kAttributesFile},
               {startupFork_, header.StartupFile(), H::FileId::kStartupFile}};
  for (const auto& f : forks) {
    // The fork bytes are copied because the header view points into a buffer local to the caller,
    // which is gone once the caller returns.
    std::memcpy(f.keep.data(), f.fork.Bytes().data(), 80);
    CheckFork(f.keep, f.fileId);
  }
}

void HFSPlusProcessor::ReadSuperblock() {
  // A partition too small to hold the header is no HFS+ volume.
  const HeaderBytes bytes = ReadHeaderBytes(*this, H::kVolumeHeaderOffset, H::kVolumeHeaderSize);
  const auto header = Codec::ViewOver<H::ConstVolumeHeaderView>(bytes.at);
  CheckSignature(header.Signature());
  CheckVersion(header.Version());
  const std::uint32_t blockSize = header.BlockSize();
  // This must come before the division below and before BlockSize() is used as a divisor
  // elsewhere.
  if (!H::IsValidBlockSize(blockSize, sectorSize_)) throw InvalidFileSystem(CORVANE_HERE);
  const std::uint32_t sectorsPerBlock = blockSize / sectorSize_;
  const std::uint32_t blocks = header.TotalBlocks();
  // The product is formed in 64 bits. With 4096-byte blocks on 512-byte sectors, 1000 blocks need
  // 8000 sectors, so a partition of 7999 is refused.
  if (fsSectors_ < (std::uint64_t{1} << 32) && std::uint64_t{sectorsPerBlock} * blocks > fsSectors_)
    throw InvalidFileSystem(CORVANE_HERE);
  // Both are stored before TakeHeaderFields, whose fork checks read them.
  sectorsPerBlock_ = sectorsPerBlock;
  blockCount_ = blocks;
  // Zero stands for "no journal" from here on: ReplayJournal and FixAfterRestore return at once
  // when they see it.
  journalInfoBlock_ = 0;
  if (header.Attributes() & H::VolumeAttribute::kJournaled) {
    if (fsSectors_ < (std::uint64_t{1} << 32) &&
        std::uint64_t{header.JournalInfoBlock()} * sectorsPerBlock >= fsSectors_)
      throw InvalidFileSystem(CORVANE_HERE);
    journalInfoBlock_ = header.JournalInfoBlock();
  }
  TakeHeaderFields(header);
  std::fill(std::begin(label_), std::end(label_), u'\0');
  // Together with dropping the journal object, this makes the next ReplayJournal read the journal
  // afresh instead of relying on an earlier volume state.
  replayed_ = false;
  journal_.reset();
}

// The header may itself be among the journaled sectors, so it is read again through the journal.
// Block size and block count stay as ReadSuperblock set them, and the replayed forks are checked
// against those.
void HFSPlusProcessor::ReadSuperblockAfterJournalReplay() {
  const std::uint64_t sector = H::kVolumeHeaderOffset / sectorSize_;
  AlignedBuffer buffer(sectorSize_, sectorSize_);
  GetJournal().Read(sector, 1, buffer.Span());
  // The header starts at byte 1024: with 512-byte sectors that is sector 2 at offset 0, with
  // 4096-byte sectors it is sector 0 at offset 1024.
  const auto header = Codec::ViewOver<H::ConstVolumeHeaderView>(buffer.Data() + H::kVolumeHeaderOffset % sectorSize_);
  CheckSignature(header.Signature());
  CheckVersion(header.Version());
  if (!H::IsValidBlockSize(header.BlockSize(), sectorSize_)) throw InvalidFileSystem(CORVANE_HERE);
  if (!(header.Attributes() & H::VolumeAttribute::kJournaled)) throw InvalidFileSystem(CORVANE_HERE);
  TakeHeaderFields(header);
}

// Every reader of metadata here calls this first, and calls after the first success do nothing. If
// Replay throws, replayed_ stays false and the next call tries again.
void HFSPlusProcessor::ReplayJournal() {
  if (journalInfoBlock_ == 0 || replayed_) return;
  HFSPlusJournal& journal = GetJournal();
  const bool replayed = journal.Replay(false);
  replayed_ = true;
  // The size is known only after Replay has read the info block, so this line cannot move up. A
  // journal of 8 MiB with 4096-byte blocks gives 2048.
  journalBlocks_ = static_cast<std::uint32_t>(journal.Size() / BlockSize());
  if (replayed) ReadSuperblockAfterJournalReplay();
}

// The replay comes first because it can replace the forks that the tree locations are taken from.
// The extents tree must be loaded before LoadBitmap, which searches it when the allocation file
// has more than eight extents.
void HFSPlusProcessor::ReadControlStructures(std::uint32_t, const PartitionParameters*) {
  ReplayJournal();
  extents_.fileId = H::FileId::kExtentsFile;
  extents_.headerBlock = H::ConstForkDataView(extentsFork_).Extent(0).StartBlock();
  LoadBTreeMetadata(extents_);
  catalog_.fileId = H::FileId::kCatalogFile;
  catalog_.headerBlock = H::ConstForkDataView(catalogFork_).Extent(0).StartBlock();
  LoadBTreeMetadata(catalog_);
  // The attributes file is optional; a total of 0 means there is no tree to load.
  if (H::ConstForkDataView(attributesFork_).TotalBlocks() != 0) {
    attributesTree_.fileId = H::FileId::kAttributesFile;
    attributesTree_.headerBlock = H::ConstForkDataView(attributesFork_).Extent(0).StartBlock();
    LoadBTreeMetadata(attributesTree_);
  }
  Bitmap used;
  LoadBitmap(used);
  const std::uint32_t usedCount = CountSetBitsInRange(used.Bits(), 0, blockCount_);
  freeBlocks_ = blockCount_ - usedCount;
  std::uint64_t metadata = journalBlocks_;
  for (const auto* fork : {&allocationFork_, &extentsFork_, &catalogFork_, &attributesFork_, &startupFork_})
    metadata += H::ConstForkDataView(*fork).TotalBlocks();
  // The metadata files and the journal must themselves be marked used, so a smaller count
  // contradicts the bitmap. The test also keeps the subtraction below from wrapping: 5000 used
  // blocks with 3000 of metadata leave 2000 for user data.
  if (usedCount < metadata) throw InvalidFileSystem(CORVANE_HERE);
  userDataBlocks_ = static_cast<std::uint32_t>(usedCount - metadata);
  ReadVolumeName();
}

// The walk returns normally only when `visit` answers false. A visitor must therefore know when it
// has enough, since running out of extents ends in the `missing` error.
template <typename Visit>
void HFSPlusProcessor::WalkForkExtents(std::uint32_t fileId, std::span<const std::uint8_t, 80> fork, Visit&& visit,
                                       Common::NarrowMessage missing) {
  // Counts the blocks visited so far and is also the start block of the next overflow key: eight
  // inline extents of 100 blocks each lead to a search for start block 800.
  std::uint64_t total = 0;
  std::array<std::uint8_t, H::kExtentRecordSize> record;
  std::memcpy(record.data(), H::ConstForkDataView(fork).ExtentRecord().data(), record.size());
  HfsSearchPosition pos{extents_.rootNode, extents_.depth, HfsSearchPosition::kNoRecord, 0};
  for (;;) {
    const std::uint64_t before = total;
    for (std::size_t i = 0; i < H::kExtentRecordCount; ++i) {
      const auto extent = Codec::ViewOver<H::ConstExtentDescriptorView>(record.data() + 8 * i);
      // An empty extent ends this record, not the walk; the overflow tree is still asked for the
      // next one.
      if (extent.BlockCount() == 0) break;
      if (!visit(extent.StartBlock(), extent.BlockCount())) return;
      total += extent.BlockCount();
    }
    // A record that adds no block would be searched for again forever.
    // The extents-overflow file holds all its blocks inline.
    if (total == before || total > 0xFFFFFFFFu || fileId == H::FileId::kExtentsFile)
      ThrowInternalError(CORVANE_HERE, missing);
    std::array<std::uint8_t, H::ExtentKeyView::kSize> key{};
    const auto k = Codec::ViewOver<H::ExtentKeyView>(key.data());
    k.SetKeyLength(H::ExtentKeyView::kKeyLength);
    k.SetForkType(H::ForkType::kData);
    k.SetFileId(fileId);
    k.SetStartBlock(static_cast<std::uint32_t>(total));
    if (extents_.depth == 0 || !FindBTreeRecord(extents_, key, pos)) ThrowInternalError(CORVANE_HERE, missing);
    const auto node = GetNodeBuffer(extents_, pos.node, pos.level);
    const RecordPlace place = RecordAt(node, pos.record);
    const auto found = Codec::ViewOver<H::ConstExtentKeyView>(node.data() + place.keyOffset);
    // The tree answers the next key when the wanted one is missing: another
    // file's extents must not be taken for this one's.
    if (found.FileId() != fileId || found.ForkType() != H::ForkType::kData || found.StartBlock() != total ||
        place.end - place.dataOffset < H::kExtentRecordSize)
      ThrowInternalError(CORVANE_HERE, missing);
    // The record is copied out because the node span belongs to the tree's per-level cache, which
    // the next search may fill with another node.
    std::memcpy(record.data(), node.data() + place.dataOffset, record.size());
  }
}

// The caller must have loaded the extents tree. `overlay` affects only the bitmap's own sectors;
// the fork and the extents tree are the replayed ones either way.
void HFSPlusProcessor::LoadBitmap(Bitmap& bitmap, bool overlay) {
  ReplayJournal();
  bitmap.Create(blockCount_);
  const std::uint32_t blockSize = BlockSize();
  const std::uint64_t neededBytes = (std::uint64_t{blockCount_} + 7) / 8;
  // Reads go in pieces of about 1/128 of the bitmap, but at least one block, so chunkBlocks is
  // never 0. For 100,000,000 blocks of 4096 bytes this gives 97656 bytes, rounded down to 23
  // blocks.
  const std::uint64_t chunkBytes = std::max<std::uint64_t>(blockSize, (std::uint64_t{blockCount_} + 7) / 1024);
  const std::uint32_t chunkBlocks = static_cast<std::uint32_t>(chunkBytes / blockSize);
  AlignedBuffer buffer(std::size_t{chunkBlocks} * blockSize, sectorSize_);
  std::uint64_t filled = 0;
  WalkForkExtents(
      H::FileId::kAllocationFile, allocationFork_,
      [&](std::uint32_t start, std::uint32_t count) {
        // CheckFork has tested the inline extents only; those from overflow records are tested
        // here for the first time.
        if (start <= ReservedHeadBlock() || std::uint64_t{start} + count > blockCount_)
          ThrowInternalError(CORVANE_HERE, Msg::HfsIntExtent);
        for (std::uint32_t done = 0; done < count && filled < neededBytes;) {
          const std::uint32_t n = std::min(chunkBlocks, count - done);
          const std::uint64_t sector = (std::uint64_t{start} + done) * sectorsPerBlock_;
          const std::uint64_t sectors = std::uint64_t{n} * sectorsPerBlock_;
          if (overlay)
            GetJournal().Read(sector, sectors, buffer.Span());
          else
            Read(sector, sectors, buffer.Span());
          // The allocation file can be longer than the bitmap needs, so the last piece is cut to
          // the bytes still wanted.
          const std::uint64_t take = std::min<std::uint64_t>(std::uint64_t{n} * blockSize, neededBytes - filled);
          std::memcpy(bitmap.Bits() + filled, buffer.Data(), take);
          filled += take;
          done += n;
        }
        // False ends the walk once the bitmap is full. If the extents run out before that,
        // WalkForkExtents throws.
        return filled < neededBytes;
      },
      Msg::HfsIntAllocationFile);
  ToLeastSignificantFirst(bitmap.Bits(), blockCount_);
}

// Block 0 is the top bit on disk, so a byte 0x80 becomes 0x01.
void HFSPlusProcessor::ToLeastSignificantFirst(std::uint8_t* bits, std::uint32_t count) {
  const std::uint64_t bytes = (std::uint64_t{count} + 7) / 8;
  for (std::uint64_t i = 0; i < bytes; ++i) {
    std::uint8_t b = bits[i], r = 0;
    for (int k = 0; k < 8; ++k) r |= static_cast<std::uint8_t>(((b >> k) & 1) << (7 - k));
    bits[i] = r;
  }
  // For 12 blocks the second byte is masked with 0x0F, so bits behind the last block never count
  // as used. A multiple of 8 must skip this, as the mask would be 0 and wipe a full byte.
  if (count % 8) bits[bytes - 1] &= static_cast<std::uint8_t>((1u << (count % 8)) - 1);
}

// Loads the extents tree itself, so it needs only a superblock read before it and not
// ReadControlStructures.
void HFSPlusProcessor::GetBitmap(Bitmap& bitmap) {
  ReplayJournal();
  extents_.fileId = H::FileId::kExtentsFile;
  extents_.headerBlock = H::ConstForkDataView(extentsFork_).Extent(0).StartBlock();
  LoadBTreeMetadata(extents_);
  LoadBitmap(bitmap);
  if (journal_ && journal_->HasItems()) {
    Bitmap onDisk;
    LoadBitmap(onDisk, false);
    std::uint8_t* to = bitmap.Bits();
    const std::uint8_t* from = onDisk.Bits();
    // Both bitmaps were created for blockCount_ blocks, so one length fits both. A block ends up
    // used if either view marks it: 0b0011 and 0b0101 give 0b0111.
    for (std::size_t i = 0; i < bitmap.WordBytes(); ++i) to[i] |= from[i];
  }
}

// The volume's name is the name of its root folder, whose record has the smallest key in the
// catalog. The first key of the root node repeats that key, so no descent to a leaf is needed. An
// empty tree or node leaves the label empty.
void HFSPlusProcessor::ReadVolumeName() {
  std::fill(std::begin(label_), std::end(label_), u'\0');
  ReplayJournal();
  extents_.fileId = H::FileId::kExtentsFile;
  extents_.headerBlock = H::ConstForkDataView(extentsFork_).Extent(0).StartBlock();
  LoadBTreeMetadata(extents_);
  catalog_.fileId = H::FileId::kCatalogFile;
  catalog_.headerBlock = H::ConstForkDataView(catalogFork_).Extent(0).StartBlock();
  LoadBTreeMetadata(catalog_);
  if (catalog_.depth == 0) return;
  const auto node = GetNodeBuffer(catalog_, catalog_.rootNode, catalog_.depth);
  if (H::ConstNodeView(node).Descriptor().NumRecords() == 0) return;
  const RecordPlace place = RecordAt(node, 0);
  const auto key = Codec::ViewOver<H::ConstCatalogKeyView>(node.data() + place.keyOffset);
  // The length calculation below subtracts 6, for the parent id and the name length, and relies on
  // this test.
  if (key.KeyLength() < H::CatalogKeyView::kMinKeyLength) ThrowInternalError(CORVANE_HERE, Msg::HfsIntBTreeMetadata);
  // The name is cut to the smallest of three limits: its stated length, the room in the key and
  // the label array less one unit for the closing zero. A key length of 18 leaves (18 - 6) / 2 = 6
  // units even if the name claims 200.
  const std::size_t units =
      std::min<std::size_t>({key.NameLength(), (key.KeyLength() - 6u) / 2, kLabelUnits - 1});
  const H::NameUnits name(node.subspan(place.keyOffset + H::CatalogKeyView::kNameOffset, 2 * units));
  for (std::size_t i = 0; i < units; ++i) label_[i] = static_cast<char16_t>(name[i]);
}

// Without a journal there is nothing to write home.
void HFSPlusProcessor::FixAfterRestore(const TargetParameters&) {
  if (journalInfoBlock_ == 0) return;
  // The return value only tells whether there was anything to write.
  static_cast<void>(GetJournal().Replay(true));
}

void HFSPlusProcessor::GetInformation(PartitionParameters& record) {
  NoResizeFSProcessor::GetInformation(record);
  record.hfsJournalBlocks = journalBlocks_;
  // The position in this array is the record's layout. LoadInformation reads the same indexes
  // back, so an entry may be moved or added only in both places.
  const std::uint32_t words[10] = {userDataBlocks_,
                                   extents_.nodeSize,
                                   extents_.totalNodes,
                                   catalog_.nodeSize,
                                   catalog_.totalNodes,
                                   attributesTree_.nodeSize,
                                   attributesTree_.totalNodes,
                                   H::ConstForkDataView(startupFork_).TotalBlocks(),
                                   attributes_,
                                   journalInfoBlock_};
  std::copy(std::begin(words), std::end(words), record.hfsWords);
}

// Counterpart of GetInformation: brings back the sizes and counts without reading the volume. The
// trees get only node size and node count, so they cannot be searched from this alone.
void HFSPlusProcessor::LoadInformation(const PartitionParameters& record) {
  NoResizeFSProcessor::LoadInformation(record);
  journalBlocks_ = static_cast<std::uint32_t>(record.hfsJournalBlocks);
  userDataBlocks_ = record.hfsWords[0];
  // The node size was widened from 16 bits when the record was filled, so the cast loses nothing.
  extents_.nodeSize = static_cast<std::uint16_t>(record.hfsWords[1]);
  extents_.totalNodes = record.hfsWords[2];
  catalog_.nodeSize = static_cast<std::uint16_t>(record.hfsWords[3]);
  catalog_.totalNodes = record.hfsWords[4];
  attributesTree_.nodeSize = static_cast<std::uint16_t>(record.hfsWords[5]);
  attributesTree_.totalNodes = record.hfsWords[6];
  // Only the total is in the record; the startup fork's extents are left as they were.
  H::ForkDataView(startupFork_).SetTotalBlocks(record.hfsWords[7]);
  attributes_ = record.hfsWords[8];
  journalInfoBlock_ = record.hfsWords[9];
}

}  // namespace resizer
