// The ReiserFS processor's superblock, information record, label and
// block-for-block copy.
#include "core/resizer/reiserfs/fs_reis.h"

#include <algorithm>
#include <cstring>

#include "core/codec/reiserfs/reiserfs_codec.h"
#include "core/resizer/generic/header_bytes.h"
#include "core/resizer/generic/kinds.h"
#include "core/resizer/generic/operation.h"
#include "core/resizer/library/errors.h"
#include "core/resizer/library/labels.h"
#include "messages/core_resizer.h"
#include "messages/core_resizer_reiserfs.h"

namespace resizer {

namespace {
namespace R = Codec::Reiserfs;

constexpr bool IsBlockSize(std::uint32_t v) { return v == 512 || v == 1024 || v == 2048 || v == 4096 || v == 8192; }

[[noreturn]] void ThrowVersion(const Common::ErrorLocation& where) {
  throw ErrorInSuperblock(where, Msg::Id::ResizerUnsupportedVersion, Msg::ResizerUnsupportedVersion);
}
}  // namespace

void RegisterReiserFSProcessor() { RegisterProcessorClass<ReiserFSProcessor>(kFSReiserFS); }

std::uint32_t ReiserFSProcessor::GetType() const { return kFSReiserFS; }

// The early layout (superblock at 8 KiB) is never read, only recognised; a
// magic there counts only when the fields around it describe a volume that
// fits the partition, since any file or boot code can hold eight bytes.
void ReiserFSProcessor::TryOldSuperblock() {
  const std::uint32_t ss = sectorSize_;
  if (ss == 0 || R::kOldSuperblockOffset % ss != 0 ||
      fsSectors_ < R::kOldSuperblockOffset / ss + (R::kSuperblockSize35 - 1) / ss + 1)
    throw InvalidFileSystem(CORVANE_HERE);
  const HeaderBytes header = ReadHeaderBytes(*this, R::kOldSuperblockOffset, R::kSuperblockSize35);
  const auto sb = Codec::ViewOver<R::ConstOldSuperblockView>(header.at);
  if (!R::MagicIs(sb.Magic(), R::kMagic35) && !R::MagicIs(sb.EarlyMagic(), R::kMagic35))
    throw InvalidFileSystem(CORVANE_HERE);
  const std::uint32_t blockSize = sb.BlockSize();
  const std::uint64_t n = sb.BlockCount();
  const std::uint64_t superBlock = IsBlockSize(blockSize) ? R::kOldSuperblockOffset / blockSize : 0;
  if (!IsBlockSize(blockSize) || n == 0 || n * blockSize > fsSectors_ * ss || sb.FreeBlocks() >= n ||
      sb.RootBlock() <= superBlock || sb.RootBlock() >= n)
    throw InvalidFileSystem(CORVANE_HERE);
  ThrowVersion(CORVANE_HERE);
}

// Whether a superblock's geometry holds: the checks of detection, made
// again on a superblock the journal replaces. With `detection` false the
// block size, counts and journal must equal what detection found.
bool ReiserFSProcessor::SuperblockHolds(std::span<const std::uint8_t> block, bool detection) const {
  const auto sb = Codec::ViewOver<R::ConstSuperblockView>(block.data());
  const bool v35 = R::MagicIs(sb.Magic(), R::kMagic35);
  const bool v36 = R::MagicIs(sb.Magic(), R::kMagic36);
  const bool relocated = R::MagicIs(sb.Magic(), R::kMagicRelocatedJournal);
  if (!detection) {
    if (format35_ ? !(v35 && sb.Version() == 0) : !(v36 && (sb.Version() == 2 || sb.Version() == 0))) return false;
  }
  const std::uint32_t blockSize = sb.BlockSize();
  if (!IsBlockSize(blockSize) || sectorSize_ == 0 || blockSize % sectorSize_ != 0) return false;
  const std::uint32_t superSize = v35 ? R::kSuperblockSize35 : R::kSuperblockSize36;
  if ((blockSize - superSize) / 4 < sb.ObjectIdMaxSize() || sb.ObjectIdMaxSize() < sb.ObjectIdCurrentSize())
    return false;
  const std::uint32_t n = sb.BlockCount();
  const std::uint32_t bpb = 8 * blockSize;
  const std::uint32_t superBlock = 65536 / blockSize;
  if (n <= superBlock + 2 || sb.BitmapCount() != (n - 1) / bpb + 1) return false;
  const std::uint32_t root = sb.RootBlock();
  if (root >= n || root % bpb == 0 || root <= superBlock + 1) return false;
  if (sb.FreeBlocks() >= n - sb.BitmapCount()) return false;
  if (!relocated) {
    const std::uint32_t first = sb.JournalFirstBlock();
    const std::uint32_t size = sb.JournalSize();
    if (first != superBlock + 2 || first >= n || size == 0 || size >= n - first) return false;
    const std::uint32_t firstData = first + size + 1;
    if (firstData > bpb || root < firstData) return false;
  }
  if (!detection) {
    if (blockSize != BlockSize() || n != blockCount_ || sb.JournalSize() != journalSize_) return false;
  }
  return true;
}

// The checks run so that a partition of another kind that merely holds a
// magic at 64 KiB or 8 KiB is passed over (InvalidFileSystem) and detection
// goes on: only a superblock whose geometry holds stops detection with its
// own error.
void ReiserFSProcessor::ReadSuperblock() {
  const std::uint32_t ss = sectorSize_;
  if (ss == 0 || R::kSuperblockOffset % ss != 0 ||
      fsSectors_ < R::kSuperblockOffset / ss + (R::kSuperblockSize36 - 1) / ss + 1) {
    TryOldSuperblock();
  }
  const HeaderBytes header = ReadHeaderBytes(*this, R::kSuperblockOffset, R::kSuperblockSize36);
  const auto sb = Codec::ViewOver<R::ConstSuperblockView>(header.at);
  const bool v35 = R::MagicIs(sb.Magic(), R::kMagic35);
  const bool v36 = R::MagicIs(sb.Magic(), R::kMagic36);
  const bool relocated = R::MagicIs(sb.Magic(), R::kMagicRelocatedJournal);
  if (!v35 && !v36 && !relocated) TryOldSuperblock();
  if (!SuperblockHolds({header.at, R::kSuperblockSize36}, true)) throw InvalidFileSystem(CORVANE_HERE);
  // A format 3.5 superblock with a version is not ReiserFS.
  if (v35 && sb.Version() != 0) throw InvalidFileSystem(CORVANE_HERE);

  const std::uint32_t blockSize = sb.BlockSize();
  const std::uint32_t spb = blockSize / ss;
  if (std::uint64_t{sb.BlockCount()} * spb > partitionSectors_) throw LargerThanPartition(CORVANE_HERE);
  if (relocated || (v36 && sb.Version() != 2 && sb.Version() != 0)) ThrowVersion(CORVANE_HERE);

  format35_ = v35;
  sectorsPerBlock_ = spb;
  blockCount_ = sb.BlockCount();
  freeBlocks_ = sb.FreeBlocks();
  root_ = sb.RootBlock();
  journalSize_ = sb.JournalSize();
  firstDataBlock_ = sb.JournalFirstBlock() + journalSize_ + 1;
  objectIdMax_ = sb.ObjectIdMaxSize();
  fsSectors_ = std::uint64_t{blockCount_} * spb;
  if (format35_) {
    std::memset(volumeId_, 0, sizeof volumeId_);
    std::memset(label_, 0, sizeof label_);
  } else {
    std::memcpy(volumeId_, sb.Uuid().data(), sizeof volumeId_);
    DecodeVolumeLabel(label_, sb.Label());
  }
  state_ = kNothingRead;
}

void ReiserFSProcessor::ReadControlStructures(std::uint32_t mode, const PartitionParameters* source) {
  if ((mode & 1) == 0 && source != nullptr) {
    for (int i = 0; i < 6; ++i) counters_[i] = source->counters[i];
    freeBlocks_ = SaturateTo32(source->freeBlocks);
    fileCount_ = static_cast<std::uint32_t>(source->fileCount);
    directoryCount_ = static_cast<std::uint32_t>(source->directoryCount);
    fileBytes_ = source->fileBytes;
    usedEnd_ = static_cast<std::uint32_t>(source->usedEndSectors / sectorsPerBlock_);
    return;
  }
  if (mode & 1)
    LoadBitmap();
  else
    PerformFullCheck();
}

void ReiserFSProcessor::GetInformation(PartitionParameters& record) {
  FSProcessor::GetInformation(record);
  for (int i = 0; i < 6; ++i) record.counters[i] = counters_[i];
  record.fsWord = journalSize_;
  record.usedEndSectors = std::uint64_t{usedEnd_} * sectorsPerBlock_;
  record.featureWord = format35_ ? 512 : 0;
}

void ReiserFSProcessor::LoadInformation(const PartitionParameters& record) {
  FSProcessor::LoadInformation(record);
  for (int i = 0; i < 6; ++i) counters_[i] = record.counters[i];
  journalSize_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(record.fsWord, 0xFFFFFFFFu));
  usedEnd_ = static_cast<std::uint32_t>(record.usedEndSectors / sectorsPerBlock_);
  format35_ = (record.featureWord & 512) != 0;
  firstDataBlock_ = JournalStart() + journalSize_ + 1;
}

void ReiserFSProcessor::MarkFixedMetadata(Bitmap& bitmap) const {
  bitmap.SetRange(0, std::min(firstDataBlock_, blockCount_), true);
  for (std::uint64_t b = BitsPerBitmapBlock(); b < blockCount_; b += BitsPerBitmapBlock())
    bitmap.Set(static_cast<std::uint32_t>(b), true);
}

void ReiserFSProcessor::GetBitmap(Bitmap& bitmap) {
  LoadBitmap();
  bitmap.Assign(bitmap_);
  MarkFixedMetadata(bitmap);
}

std::unique_ptr<Fdisk::SimpleDisk> ReiserFSProcessor::GetJournalReplayDisk() {
  RecoverJournal();
  if (remap_.CommittedCount() == 0) return nullptr;
  // The view takes over a copy: this processor keeps reading through its own.
  BlockRemapTable table = remap_;
  return std::make_unique<BlockRemapDisk>(*disk_, startSector_, sectorsPerBlock_, table);
}

// The label lives in the superblock, at home and, while the journal still
// holds a logged superblock, in that copy too (a replay would otherwise
// bring the old label back). Each copy keeps every other byte it had.
void ReiserFSProcessor::SetVolumeLabel(const TargetParameters& target) {
  if (!target.setLabel) return;
  // Format 3.5 has no label field: the request fails rather than pass
  // without a label.
  if (format35_) throw UnableToSetVolumeLabel(CORVANE_HERE);
  DisableCancel();
  RecoverJournal();
  std::memcpy(label_, target.label, sizeof label_);
  const std::uint32_t superBlock = SuperblockBlock();
  AlignedBuffer block(BlockSize(), sectorSize_);
  std::uint32_t where = 0;
  bool escaped = false;
  const bool logged = remap_.Find(superBlock, where, escaped) == superBlock;
  for (std::uint32_t at : {superBlock, logged ? where : superBlock}) {
    Read(std::uint64_t{at} * sectorsPerBlock_, sectorsPerBlock_, block.Span());
    auto sb = Codec::ViewOver<R::SuperblockView>(block.Data());
    EncodeVolumeLabel(sb.Label(), label_);
    Write(std::uint64_t{at} * sectorsPerBlock_, sectorsPerBlock_, block.Span());
    if (!logged) break;
  }
}


std::uint32_t ReiserFSProcessor::AlignBlockCount(std::uint64_t blocks) {
  return blocks > 0xFFFFFFFFu ? 0xFFFFFFF8u : static_cast<std::uint32_t>(blocks & ~std::uint64_t{7});
}

std::uint32_t ReiserFSProcessor::CountUsedBlocks() const {
  return blockCount_ - ((blockCount_ + BitsPerBitmapBlock() - 1) / BitsPerBitmapBlock()) - freeBlocks_;
}

// A destination on other sectors whose size rounds to the source's block
// count takes the source's geometry and every block keeps its number. A
// larger or smaller one gets the source's blocks packed into its own block
// count (the partition's blocks lowered to a multiple of 8), and one asked
// for the smallest size into exactly as many blocks as the used ones need.
// In place (the same sectors on the same disk) the volume grows or shrinks
// where it is when every used block lies below the new end, and is packed
// otherwise.
void ReiserFSProcessor::CalculateParameters(const TargetParameters& target, FSProcessor* source) {
  if (!source) {
    CalculateFormatGeometry(target);
    return;
  }
  auto* from = dynamic_cast<ReiserFSProcessor*>(source);
  if (source->GetType() != kFSReiserFS || from == nullptr) throw ResizeImpossible(CORVANE_HERE);
  PartitionParameters info;
  source->GetInformation(info);
  const std::uint64_t blockBytes = std::uint64_t{info.sectorsPerBlock} * info.sectorSize;
  if (sectorSize_ == 0 || blockBytes % sectorSize_ != 0) throw ResizeImpossible(CORVANE_HERE);
  const auto spb = static_cast<std::uint32_t>(blockBytes / sectorSize_);
  if (target.wantedClusterSectors != 0 && target.wantedClusterSectors != spb) throw ResizeImpossible(CORVANE_HERE);
  const bool inPlace = SameDisk(disk_, source->Disk()) && DeviceByteOffset() == source->DeviceByteOffset();
  const auto oldBlocks = static_cast<std::uint32_t>(info.blockCount);
  const auto bpb = static_cast<std::uint32_t>(8 * blockBytes);
  const auto bitmaps = [bpb](std::uint32_t n) { return (n + bpb - 1) / bpb; };
  std::uint32_t blocks = oldBlocks;
  std::uint32_t freeBlocks = static_cast<std::uint32_t>(info.freeBlocks);
  const std::uint32_t fitting = AlignBlockCount(partitionSectors_ / spb);
  if (!inPlace && !target.minimalSize && partitionSectors_ / spb >= oldBlocks && fitting <= oldBlocks) {
    plan_ = Plan::kSameGeometry;
  } else {
    blocks = fitting;
    const std::uint32_t need = from->CountUsedBlocks();
    if (blocks < bitmaps(blocks) || blocks - bitmaps(blocks) < need) throw ResizeImpossible(CORVANE_HERE);
    if (target.minimalSize) {
      // Each step drops the surplus; dropping a bitmap block's worth of
      // blocks can free one more slot, so the loop ends at an exact fit. The
      // smallest size is that fit, not lowered to a multiple of 8.
      while (blocks - bitmaps(blocks) > need) blocks -= blocks - bitmaps(blocks) - need;
    }
    if (bitmaps(blocks) > 0xFFFF) throw ResizeImpossible(CORVANE_HERE);
    freeBlocks = blocks - bitmaps(blocks) - need;
    const std::uint32_t usedEnd = static_cast<std::uint32_t>(info.usedEndSectors / info.sectorsPerBlock);
    if (inPlace && blocks >= usedEnd)
      plan_ = blocks == oldBlocks ? Plan::kNothing : Plan::kInPlace;
    else
      plan_ = Plan::kPacked;
  }
  const std::uint64_t sectors = std::uint64_t{blocks} * spb;
  if (sectors > partitionSectors_) throw ResizeImpossible(CORVANE_HERE);
  // A new UUID asked for keeps the one this processor was made with.
  std::uint8_t uuid[sizeof volumeId_];
  std::memcpy(uuid, volumeId_, sizeof uuid);
  info.usedEndSectors = info.usedEndSectors / info.sectorsPerBlock * spb;
  info.sectorSize = sectorSize_;
  info.sectorsPerBlock = spb;
  info.fsSectors = info.declaredSectors = sectors;
  info.partitionSectors = partitionSectors_;
  info.disk = nullptr;
  info.startSector = 0;
  info.freeBlocks = freeBlocks;
  info.blockCount = blocks;
  LoadInformation(info);
  if (plan_ == Plan::kPacked && SameDisk(disk_, source->Disk())) from->PlanStayRegion(*this);
  if (!format35_ && plan_ != Plan::kSameGeometry) {
    if (target.newSerial) std::memcpy(volumeId_, uuid, sizeof uuid);
    if (target.setLabel) std::memcpy(label_, target.label, sizeof label_);
  }
}

void ReiserFSProcessor::GetCopiedBlocks(Bitmap& bitmap) {
  GetBitmap(bitmap);
  const std::size_t bytes = bitmap.WordBytes();
  for (std::size_t i = 0; i < bytes; ++i) bitmap.Bits()[i] |= homeBitmap_.Bits()[i];
  for (std::uint32_t i = 0; i < remap_.CommittedCount(); ++i) bitmap.Set(remap_.Get(i), true);
}

// Copies every block the source uses, the journal included, to the same
// block number here (GetCopiedBlocks).
void ReiserFSProcessor::Resize(FSProcessor& source) {
  auto* from = dynamic_cast<ReiserFSProcessor*>(&source);
  if (from == nullptr) throw ResizeImpossible(CORVANE_HERE);
  if (plan_ == Plan::kNothing) return;
  if (plan_ == Plan::kInPlace) {
    from->ResizeInPlace(*this);
    return;
  }
  if (plan_ == Plan::kPacked) {
    from->PackTo(*this);
    return;
  }
  // A damaged tree is refused before the first write.
  from->PerformFullCheck();
  Bitmap used;
  from->GetCopiedBlocks(used);
  // A move over itself to a later place goes so that a cut leaves a move the
  // next run finishes.
  const std::uint64_t sectors = std::min(fsSectors_, from->FsSectors());
  if (!ShiftOverItself(source, sectors, {&used, sectorsPerBlock_, 0}, GetType())) CopyUsedBlocks(source, used);
  CheckSectorsCopied();
}

// Bits [from, to) of a bitmap block, set or cleared.
static void SetBits(std::span<std::uint8_t> bits, std::uint32_t from, std::uint32_t to, bool value) {
  for (std::uint32_t i = from; i < to; ++i) {
    const auto mask = static_cast<std::uint8_t>(1u << (i % 8));
    bits[i / 8] = static_cast<std::uint8_t>(value ? bits[i / 8] | mask : bits[i / 8] & ~mask);
  }
}

void ReiserFSProcessor::ResizeInPlace(ReiserFSProcessor& destination) {
  // A damaged tree is refused before the first write.
  PerformFullCheck();
  const std::uint32_t bs = BlockSize();
  const std::uint32_t bpb = BitsPerBitmapBlock();
  const std::uint32_t oldBlocks = blockCount_;
  const std::uint32_t newBlocks = destination.blockCount_;
  if (newBlocks == oldBlocks || destination.BlockSize() != bs || newBlocks < usedEnd_)
    ThrowInternalError(CORVANE_HERE, Msg::ReisIntGrowGeometry);
  // Cut off halfway, the volume would be neither the old nor the new one.
  DisableCancel();
  destination.DisableCancel();
  WriteJournalHome(destination);

  const std::uint32_t m = (newBlocks - 1) / bpb;
  const std::uint32_t l = (oldBlocks - 1) / bpb;
  const std::uint32_t f = std::min(m, l);
  destination.expectedSectors_ += std::uint64_t{m - f + 2} * sectorsPerBlock_;
  destination.progress_.Start(destination.expectedSectors_, sectorSize_);

  // The superblock, as the (flushed) volume has it, with the new counts.
  AlignedBuffer block(bs, sectorSize_);
  const std::uint32_t superBlock = SuperblockBlock();
  ReadBlocksRemapped(superBlock, 1, block.Span());
  destination.root_ = root_;
  UpdateSuperblock(block.Span(), destination);
  destination.Write(std::uint64_t{superBlock} * sectorsPerBlock_, sectorsPerBlock_, block.Span());

  // The last old bitmap block loses the marks past the old end; every new
  // one marks itself; the last one marks the positions past the new end.
  for (std::uint32_t t = f; t <= m; ++t) {
    const std::uint32_t at = t == 0 ? superBlock + 1 : t * bpb;
    const std::uint64_t first = std::uint64_t{t} * bpb;
    if (t == f) {
      ReadBlocksRemapped(at, 1, block.Span());
      if (oldBlocks > first && oldBlocks - first < bpb) SetBits(block.Span(), static_cast<std::uint32_t>(oldBlocks - first), bpb, false);
    } else {
      std::fill(block.Data(), block.Data() + bs, std::uint8_t{0});
    }
    SetBits(block.Span(), 0, 1, true);
    if (t == m && newBlocks - first < bpb) SetBits(block.Span(), static_cast<std::uint32_t>(newBlocks - first), bpb, true);
    destination.Write(std::uint64_t{at} * sectorsPerBlock_, sectorsPerBlock_, block.Span());
  }
  destination.AdvanceProgress();
  destination.CheckSectorsCopied();
}

}  // namespace resizer
