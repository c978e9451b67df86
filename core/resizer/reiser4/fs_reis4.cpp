// The Reiser4 processor's superblocks, bitmap, information record and label.
#include "core/resizer/reiser4/fs_reis4.h"

#include <algorithm>
#include <cstring>

#include "core/codec/reiser4/reiser4_codec.h"
#include "core/common/checksum.h"
#include "core/resizer/generic/header_bytes.h"
#include "core/resizer/generic/kinds.h"
#include "core/resizer/generic/operation.h"
#include "core/resizer/library/errors.h"
#include "core/resizer/library/labels.h"
#include "messages/core_resizer.h"

namespace resizer {

namespace {
namespace R = Codec::Reiser4;

[[noreturn]] void ThrowVersion(const Common::ErrorLocation& where) {
  throw ErrorInSuperblock(where, Msg::Id::ResizerUnsupportedVersion, Msg::ResizerUnsupportedVersion);
}
}  // namespace

void RegisterReiser4Processor() { RegisterProcessorClass<Reiser4Processor>(kFSReiser4); }

std::uint32_t Reiser4Processor::GetType() const { return kFSReiser4; }

void Reiser4Processor::ReadBlock(std::uint32_t block, std::span<std::uint8_t> out) {
  Read(std::uint64_t{block} * sectorsPerBlock_, sectorsPerBlock_, out.first(R::kBlockSize));
}

// Nothing past 64 KiB is read before the partition is known to hold the
// fixed blocks, and nothing but the master superblock before its magic and
// block size say Reiser4.
void Reiser4Processor::ReadSuperblock() {
  const std::uint32_t ss = sectorSize_;
  if (ss == 0 || R::kBlockSize % ss != 0 ||
      partitionSectors_ < std::uint64_t{R::kFirstFreeStandingBlock} * (R::kBlockSize / ss))
    throw InvalidFileSystem(CORVANE_HERE);
  {
    const HeaderBytes header = ReadHeaderBytes(*this, R::kMasterOffset, R::MasterView::kSize);
    const auto master = Codec::ViewOver<R::ConstMasterView>(header.at);
    if (!R::MagicIs(master.Magic(), R::kMasterMagic) || master.BlockSize() != R::kBlockSize)
      throw InvalidFileSystem(CORVANE_HERE);
    sectorsPerBlock_ = R::kBlockSize / ss;
    DecodeVolumeLabel(label_, master.Label());
    std::memcpy(volumeId_, master.Uuid().data(), sizeof volumeId_);
  }
  AlignedBuffer block(R::kBlockSize, ss);
  ReadBlock(R::kFormatBlock, block.Span());
  const auto format = Codec::ViewOver<R::ConstFormatSuperblockView>(block.Data());
  if (!R::MagicIs(format.Magic(), R::kFormatMagic)) ThrowVersion(CORVANE_HERE);
  const std::uint32_t n = R::BlockNumber(format.BlockCount());
  if (format.BlockCount() > 0xFFFFFFFFu || std::uint64_t{n} * sectorsPerBlock_ > partitionSectors_)
    throw LargerThanPartition(CORVANE_HERE);
  const std::uint32_t root = R::BlockNumber(format.RootBlock());
  const std::uint64_t freeBlocks = format.FreeBlocks();
  const std::uint64_t bitmaps = (std::uint64_t{n} + 8 * R::kBlockSize - 1) / (8 * R::kBlockSize);
  if (root <= R::kMasterBlock || root >= n || freeBlocks > n || n - bitmaps < freeBlocks ||
      n - bitmaps - freeBlocks < R::kMasterBlock + 8)
    throw InvalidFileSystem(CORVANE_HERE);
  ReadBlock(R::kStatusBlock, block.Span());
  if (!R::MagicIs(Codec::ViewOver<R::ConstStatusBlockView>(block.Data()).Magic(), R::kStatusMagic))
    ThrowVersion(CORVANE_HERE);
  blockCount_ = n;
  root_ = root;
  freeBlocks_ = static_cast<std::uint32_t>(freeBlocks);
  fileCount_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(format.FileCount(), 0xFFFFFFFFu));
  fsSectors_ = std::uint64_t{n} * sectorsPerBlock_;
  bitmapLoaded_ = false;
}

void Reiser4Processor::ReadControlStructures(std::uint32_t mode, const PartitionParameters* source) {
  if (mode & 1) return;
  if (source != nullptr) {
    freeBlocks_ = SaturateTo32(source->freeBlocks);
    fileCount_ = static_cast<std::uint32_t>(source->fileCount);
    directoryCount_ = static_cast<std::uint32_t>(source->directoryCount);
    fileBytes_ = source->fileBytes;
    for (int i = 0; i < 6; ++i) counters_[i] = source->counters[i];
    return;
  }
  LoadBitmap();
}

void Reiser4Processor::GetInformation(PartitionParameters& record) {
  NoResizeFSProcessor::GetInformation(record);
  record.fsWord = carried_;
  for (int i = 0; i < 6; ++i) record.counters[i] = counters_[i];
}

void Reiser4Processor::LoadInformation(const PartitionParameters& record) {
  NoResizeFSProcessor::LoadInformation(record);
  carried_ = record.fsWord;
  for (int i = 0; i < 6; ++i) counters_[i] = record.counters[i];
}

// The volume keeps copies of its master superblock in backup blocks that
// fsck.reiser4 compares with the master; a label written into the master
// alone would leave the volume reported as corrupt. The label is left as it
// is and the request fails.
void Reiser4Processor::SetVolumeLabel(const TargetParameters& target) {
  if (target.setLabel) throw UnableToSetVolumeLabel(CORVANE_HERE);
}

void Reiser4Processor::FixAfterRestore(const TargetParameters&) {
  ReadSuperblock();
  if (IsLogClean()) return;
  DisableCancel();
  LoadTxList();
  ReplayInPlace();
  transactions_.clear();
  bitmapLoaded_ = false;
}

bool Reiser4Processor::IsLogClean() {
  AlignedBuffer block(R::kBlockSize, sectorSize_);
  ReadBlock(R::kJournalHeaderBlock, block.Span());
  const std::uint64_t committed = Codec::ViewOver<R::ConstJournalHeaderView>(block.Data()).LastCommitted();
  ReadBlock(R::kJournalFooterBlock, block.Span());
  const std::uint64_t flushed = Codec::ViewOver<R::ConstJournalFooterView>(block.Data()).LastFlushed();
  lastCommitted_ = R::BlockNumber(committed);
  lastFlushed_ = R::BlockNumber(flushed);
  return committed == flushed;
}

void Reiser4Processor::MarkFixed(Bitmap& bitmap) const {
  bitmap.SetRange(0, std::min(R::kFirstFreeStandingBlock, blockCount_), true);
  for (std::uint64_t p = R::kBitsPerBitmapBlock; p < blockCount_; p += R::kBitsPerBitmapBlock)
    bitmap.Set(static_cast<std::uint32_t>(p), true);
}

// Every bitmap block is checked against its checksum and must mark the
// blocks it stands for (the fixed blocks, for the first): those only count
// as used; every other set bit is a used block.
void Reiser4Processor::LoadBitmap() {
  if (bitmapLoaded_) return;
  const std::uint32_t n = blockCount_;
  bitmap_.Create(n);
  AlignedBuffer block(R::kBlockSize, sectorSize_);
  for (std::uint64_t p = 0; p < n; p += R::kBitsPerBitmapBlock) {
    const auto at = p == 0 ? R::kFirstBitmapBlock : static_cast<std::uint32_t>(p);
    ReadBlock(at, block.Span());
    const std::span<const std::uint8_t> bytes = block.Span();
    if (Common::Adler32(bytes.data() + 4, R::kBlockSize - 4, 1) != R::StoredChecksum(bytes))
      throw CorruptBlockBitmap(CORVANE_HERE);
    const std::uint8_t* bits = bytes.data() + R::kBitmapBitsAt;
    const auto isSet = [bits](std::uint32_t i) { return (bits[i / 8] >> (i % 8)) & 1; };
    const std::uint32_t fixedBits = p == 0 ? R::kFirstFreeStandingBlock : 1;
    const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(n - p, R::kBitsPerBitmapBlock));
    for (std::uint32_t i = 0; i < std::min(fixedBits, count); ++i)
      if (!isSet(i)) throw CorruptBlockBitmap(CORVANE_HERE);
    for (std::uint32_t i = fixedBits; i < count; ++i)
      if (isSet(i)) bitmap_.Set(static_cast<std::uint32_t>(p + i), true);
  }
  if (!bitmap_.IsSet(root_)) throw CorruptBlockBitmap(CORVANE_HERE);
  transactions_.clear();
  if (!IsLogClean()) LoadTxList();
  // Everything the log names goes with the copy: the log itself, the
  // wandered copies and the home blocks they replace, of accepted and
  // refused transactions alike (a reader of the copy meets what a reader of
  // the source meets, replayed or not).
  for (const Transaction& t : transactions_) {
    bitmap_.Set(t.head, true);
    for (std::uint32_t r : t.records) bitmap_.Set(r, true);
    for (const auto& [home, wandered] : t.entries) {
      bitmap_.Set(home, true);
      bitmap_.Set(wandered, true);
    }
  }
  Bitmap all;
  all.Assign(bitmap_);
  MarkFixed(all);
  freeBlocks_ = n - all.CountUsed(0, n);
  bitmapLoaded_ = true;
}

void Reiser4Processor::GetBitmap(Bitmap& bitmap) {
  LoadBitmap();
  bitmap.Assign(bitmap_);
  MarkFixed(bitmap);
}

}  // namespace resizer
