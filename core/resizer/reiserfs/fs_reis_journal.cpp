// The ReiserFS journal replay (into the remap table, nothing written) and the
// used-block bitmap.
#include <algorithm>
#include <cstring>
#include <vector>

#include "core/codec/reiserfs/reiserfs_codec.h"
#include "core/resizer/library/errors.h"
#include "core/resizer/library/labels.h"
#include "core/resizer/reiserfs/fs_reis.h"
#include "messages/core_resizer_reiserfs.h"

namespace resizer {

namespace {
namespace R = Codec::Reiserfs;
// Used when the journal header gives 0 as its longest transaction.
constexpr std::uint32_t kDefaultMaxTransaction = 1024;
// Description blocks whose mount id is below this are not taken by a scan of
// the whole journal (as Linux does).
constexpr std::uint32_t kScanMinimumMount = 9;
}  // namespace

// Takes a block number of the volume, not an offset in the journal, and goes past the remap table
// to what is on the disk.
void ReiserFSProcessor::ReadJournalBlock(std::uint32_t block, std::span<std::uint8_t> out) {
  Read(std::uint64_t{block} * sectorsPerBlock_, sectorsPerBlock_, out.first(BlockSize()));
}

// Stretches without a replayed copy are read in one piece, and each replaced block comes from its
// place in the journal. For blocks 100 to 104 with 102 replaced, this reads 100 and 101, then the
// copy of 102 into slot 2, then 103 and 104.
void ReiserFSProcessor::ReadBlocksRemapped(std::uint32_t first, std::uint32_t count, std::span<std::uint8_t> buffer) {
  const std::uint32_t bs = BlockSize();
  // The sum is taken in 64 bits so that a large first block cannot wrap and pass the test.
  if (buffer.size() < std::uint64_t{count} * bs || std::uint64_t{first} + count > blockCount_)
    ThrowInternalError(CORVANE_HERE, Msg::ResizerIntReadOutsidePartition);
  const std::uint32_t end = first + count;
  std::uint32_t b = first;
  while (b < end) {
    std::uint32_t where = 0;
    bool escaped = false;
    const std::uint32_t next = std::min(remap_.Find(b, where, escaped), end);
    if (next > b)
      Read(std::uint64_t{b} * sectorsPerBlock_, std::uint64_t{next - b} * sectorsPerBlock_,
           buffer.subspan(std::size_t{b - first} * bs, std::size_t{next - b} * bs));
    if (next == end) break;
    ReadJournalBlock(where, buffer.subspan(std::size_t{next - first} * bs, bs));
    b = next + 1;
  }
}

// The buffer must hold two blocks: the description stays in the first and the commit in the
// second, where the callers read them after a true result. A limit of 0 means none. A description
// whose commit does not match sets limit to its transaction id, so that a scan takes no later
// transaction after an unfinished one.
bool ReiserFSProcessor::IsValidDescription(std::span<std::uint8_t> buffer, std::uint32_t block,
                                           std::uint32_t& limit, std::uint32_t minimumMount) {
  const std::uint32_t bs = BlockSize();
  const std::uint32_t j = JournalStart();
  std::span<std::uint8_t> description = buffer.first(bs);
  ReadJournalBlock(block, description);
  const auto head = Codec::ViewOver<R::ConstDescriptionHeadView>(description.data());
  const std::uint32_t length = head.Length();
  if (length == 0 || !R::HasDescriptionMagic(description)) return false;
  if (limit != 0 && head.TransactionId() > limit) return false;
  if (head.MountId() < minimumMount || length > maxTransaction_) return false;
  // More home numbers than a description and a commit hold, or a transaction
  // longer than the journal, cannot be a transaction.
  if (length > 2 * R::EntriesPerHalf(bs) || std::uint64_t{length} + 2 > journalSize_) return false;
  std::span<std::uint8_t> commit = buffer.subspan(bs, bs);
  // The commit follows the logged blocks and may wrap round: in a journal of 8192, a description
  // at offset 8190 with length 5 has its commit at 8196 % 8192 = 4.
  ReadJournalBlock(j + static_cast<std::uint32_t>((std::uint64_t{block - j} + length + 1) % journalSize_), commit);
  const auto tail = Codec::ViewOver<R::ConstCommitHeadView>(commit.data());
  if (tail.TransactionId() == head.TransactionId() && tail.Length() == length) return true;
  limit = head.TransactionId();
  return false;
}

// Records where each logged block's copy lies; no block contents are moved. False ends the chain
// in RecoverJournal: no complete transaction here, an id below the lowest wanted, or another mount
// id.
bool ReiserFSProcessor::ReplayTransaction(std::span<std::uint8_t> buffer, std::uint32_t block,
                                          std::uint32_t lowestId, std::uint32_t mountId) {
  std::uint32_t limit = 0;
  if (!IsValidDescription(buffer, block, limit, mountId)) return false;
  const std::uint32_t bs = BlockSize();
  const auto head = Codec::ViewOver<R::ConstDescriptionHeadView>(buffer.data());
  if (head.TransactionId() < lowestId || head.MountId() != mountId) return false;
  const std::uint32_t j = JournalStart();
  const std::uint32_t offset = block - j;
  for (std::uint32_t i = 0; i < head.Length(); ++i) {
    const std::uint32_t home = R::HomeBlock(buffer.first(bs), buffer.subspan(bs, bs), i);
    const auto copy = j + static_cast<std::uint32_t>((std::uint64_t{offset} + 1 + i) % journalSize_);
    // A home inside the journal or on its header, which is block j + journalSize_, would overwrite
    // the log when the blocks go home, so it is refused like one past the volume's end.
    if (home >= blockCount_ || (home >= j && home <= std::uint64_t{j} + journalSize_))
      throw UnfinishedTransactions(CORVANE_HERE);
    remap_.AddUncommited(home, copy, false);
  }
  // The 2 covers description and commit: offset 100 with 10 blocks leads to 112. Both values end
  // up in the journal header when WriteJournalHome is done.
  nextDescriptionOffset_ = static_cast<std::uint32_t>((std::uint64_t{offset} + 2 + head.Length()) % journalSize_);
  lastFlushedId_ = head.TransactionId();
  return true;
}

void ReiserFSProcessor::RecoverJournal() {
  if (state_ >= kJournalReplayed) return;
  const std::uint32_t bs = BlockSize();
  const std::uint32_t j = JournalStart();
  AlignedBuffer buffer(2 * std::size_t{bs}, sectorSize_);
  ReadJournalBlock(j + journalSize_, buffer.Span());
  const auto header = Codec::ViewOver<R::ConstJournalHeaderView>(buffer.Data());
  maxTransaction_ = header.MaxTransaction() != 0 ? header.MaxTransaction() : kDefaultMaxTransaction;
  const std::uint32_t firstUnflushed = header.FirstUnflushedOffset();
  const std::uint32_t flushedId = header.LastFlushedId();
  const std::uint32_t headerMount = header.MountId();
  // Entries from an attempt that threw must not mix with this one.
  remap_.Clear();

  bool found = false;
  std::uint32_t start = 0;
  std::uint32_t lowestId = 0;
  std::uint32_t mount = 0;
  // A header that names its position saves the scan. One without a flushed id, as Format leaves
  // it, leads to the scan, which finds nothing in a zeroed journal.
  if (firstUnflushed != 0 && firstUnflushed < journalSize_ && flushedId != 0) {
    nextDescriptionOffset_ = firstUnflushed;
    lastFlushedId_ = flushedId;
    start = j + firstUnflushed;
    // Transactions up to flushedId are already home.
    lowestId = flushedId + 1;
    mount = headerMount;
    std::uint32_t limit = 0;
    found = IsValidDescription(buffer.Span(), start, limit, 0);
  } else {
    mount = kScanMinimumMount;
    std::uint32_t limit = 0;
    std::uint64_t p = j;
    while (p < std::uint64_t{j} + journalSize_) {
      if (!IsValidDescription(buffer.Span(), static_cast<std::uint32_t>(p), limit, mount)) {
        // A refused block moves the scan on by one, an accepted transaction by its whole length,
        // so that logged contents are not taken for descriptions.
        ++p;
        continue;
      }
      const auto head = Codec::ViewOver<R::ConstDescriptionHeadView>(buffer.Data());
      // The oldest transaction becomes the start of the chain. The mount id only rises, and lower
      // ones are refused for the rest of the scan.
      if (!found || head.TransactionId() < lowestId) {
        lowestId = head.TransactionId();
        start = static_cast<std::uint32_t>(p);
      }
      found = true;
      mount = std::max(mount, head.MountId());
      p += std::uint64_t{head.Length()} + 2;
    }
  }

  if (found) {
    // One pass at most: every transaction head is met once and the chain
    // ends where it began at the latest; a chain that leads back to another
    // head, or past its first head, is a damaged journal.
    std::vector<bool> met(journalSize_, false);
    std::uint32_t at = start;
    std::uint64_t walked = 0;
    met[at - j] = true;
    while (ReplayTransaction(buffer.Span(), at, lowestId, mount)) {
      const std::uint32_t next = j + nextDescriptionOffset_;
      // The buffer still holds the description that ReplayTransaction has just read.
      walked += std::uint64_t{Codec::ViewOver<R::ConstDescriptionHeadView>(buffer.Data()).Length()} + 2;
      // Back at the first head after a full round is a regular end, so this test must come before
      // the one for loops.
      if (next == start) break;
      if (met[next - j] || walked >= journalSize_) {
        remap_.Clear();
        ThrowInternalError(CORVANE_HERE, Msg::ReisIntJournalLoop);
      }
      met[next - j] = true;
      at = next;
    }
  }
  nextMountId_ = mount + 1;
  // WriteJournalHome counts committed entries, so the ones added above must be committed first.
  remap_.Commit();

  // A logged superblock must describe the same volume.
  const std::uint32_t superBlock = SuperblockBlock();
  std::uint32_t where = 0;
  bool escaped = false;
  // If the log holds a newer superblock, the root and free count read from the home copy are out
  // of date and are replaced here.
  if (remap_.Find(superBlock, where, escaped) == superBlock) {
    std::span<std::uint8_t> block = buffer.Span().first(bs);
    ReadJournalBlock(where, block);
    if (!SuperblockHolds(block, false) || Codec::ViewOver<R::ConstSuperblockView>(block.data()).ObjectIdMaxSize() != objectIdMax_)
      throw UnfinishedTransactions(CORVANE_HERE);
    const auto sb = Codec::ViewOver<R::ConstSuperblockView>(block.data());
    root_ = sb.RootBlock();
    freeBlocks_ = sb.FreeBlocks();
    // The 3.5 superblock has no volume id or label to take over.
    if (!format35_) {
      std::memcpy(volumeId_, sb.Uuid().data(), sizeof volumeId_);
      DecodeVolumeLabel(label_, sb.Label());
    }
  }
  state_ = kJournalReplayed;
}

// The replayed blocks go home in batches of up to 16 MiB, written through
// `writer` (this volume, or a larger one on the same sectors) and counted
// in the sectors it expects.
void ReiserFSProcessor::WriteJournalHome(ReiserFSProcessor& writer) {
  RecoverJournal();
  const std::uint32_t count = remap_.CommittedCount();
  if (count == 0) return;
  const std::uint32_t bs = BlockSize();
  const std::uint32_t batch = std::max<std::uint32_t>(1, std::min<std::uint32_t>(count, 16777216 / (bs + 4)));
  // The extra block is the journal header written at the end.
  writer.expectedSectors_ += (std::uint64_t{count} + 1) * sectorsPerBlock_;
  AlignedBuffer buffer(std::size_t{batch} * bs, sectorSize_);
  std::vector<std::uint32_t> homes;
  for (std::uint32_t i = 0; i < count; i += batch) {
    const std::uint32_t n = std::min(batch, count - i);
    homes.clear();
    for (std::uint32_t k = 0; k < n; ++k) {
      homes.push_back(remap_.Get(i + k));
      ReadJournalBlock(remap_.GetWhere(i + k), buffer.Span().subspan(std::size_t{k} * bs, bs));
    }
    writer.WriteBlockList(homes, buffer.Span().first(std::size_t{n} * bs));
  }
  // From here on the home blocks are current, and reads must no longer be sent to the journal.
  remap_.Clear();
  std::span<std::uint8_t> header = buffer.Span().first(bs);
  const std::uint32_t headerBlock = JournalStart() + journalSize_;
  // The header is read first so that its other fields survive. It goes out after all the blocks:
  // until then the disk still lists the transactions as open, and an interrupted run can replay
  // them again.
  ReadJournalBlock(headerBlock, header);
  auto view = Codec::ViewOver<R::JournalHeaderView>(header.data());
  view.SetLastFlushedId(lastFlushedId_);
  view.SetFirstUnflushedOffset(nextDescriptionOffset_);
  view.SetMountId(nextMountId_);
  writer.Write(std::uint64_t{headerBlock} * sectorsPerBlock_, sectorsPerBlock_, header);
}

// Builds two bitmaps: bitmap_ as it stands after the replay, homeBitmap_ as the home blocks have
// it. At the end bitmap_ no longer means "used": the fixed blocks are cleared from it, and the
// full check expects the tree to name each block still marked.
void ReiserFSProcessor::LoadBitmap() {
  if (state_ >= kBitmapLoaded) return;
  RecoverJournal();
  const std::uint32_t n = blockCount_;
  const std::uint32_t bs = BlockSize();
  const std::uint32_t bpb = BitsPerBitmapBlock();
  bitmap_.Create(n);
  homeBitmap_.Create(n);
  AlignedBuffer block(bs, sectorSize_);
  const std::uint32_t count = (n - 1) / bpb + 1;
  for (std::uint32_t k = 0; k < count; ++k) {
    // The first bitmap block follows the superblock; each later one is the first block of the
    // range it describes. With 4096-byte blocks they are 17, 32768, 65536 and so on.
    const std::uint32_t at = k == 0 ? SuperblockBlock() + 1 : k * bpb;
    const std::uint32_t first = k * bpb;
    const std::uint32_t bits = std::min(n - first, bpb);
    const std::size_t bytes = (std::size_t{bits} + 7) / 8;
    // Blocks are byte-aligned in both bitmaps (bpb is a multiple of 8).
    ReadBlocksRemapped(at, 1, block.Span());
    std::memcpy(bitmap_.Bits() + first / 8, block.Data(), bytes);
    std::uint32_t where = 0;
    bool escaped = false;
    // Without a replayed copy the block just read is the home block, and a second read is not
    // needed.
    if (remap_.Find(at, where, escaped) == at) Read(std::uint64_t{at} * sectorsPerBlock_, sectorsPerBlock_, block.Span());
    std::memcpy(homeBitmap_.Bits() + first / 8, block.Data(), bytes);
  }
  // Bits past the last block stay clear.
  if (n % 8 != 0) {
    // For n % 8 = 3 the mask is 0x07. Format sets the bits past the end, and they would otherwise
    // be counted as used blocks.
    const auto mask = static_cast<std::uint8_t>((1u << (n % 8)) - 1);
    bitmap_.Bits()[n / 8] &= mask;
    homeBitmap_.Bits()[n / 8] &= mask;
  }
  if (bitmap_.CountUsed(0, firstDataBlock_) != firstDataBlock_) throw CorruptBlockBitmap(CORVANE_HERE);
  for (std::uint64_t b = bpb; b < n; b += bpb)
    if (!bitmap_.IsSet(static_cast<std::uint32_t>(b))) throw CorruptBlockBitmap(CORVANE_HERE);
  // The count from the bitmap replaces the superblock's. It must be taken before the fixed blocks
  // are cleared below, or they would count as free.
  freeBlocks_ = n - bitmap_.CountUsed(0, n);
  // What stays marked are the blocks that may move.
  bitmap_.SetRange(0, firstDataBlock_, false);
  for (std::uint64_t b = bpb; b < n; b += bpb) bitmap_.Set(static_cast<std::uint32_t>(b), false);
  // Tested after the clearing, so a root inside the fixed front area or on a bitmap block fails
  // too.
  if (!bitmap_.IsSet(root_)) throw CorruptBlockBitmap(CORVANE_HERE);
  const std::uint32_t used = bitmap_.CountUsed(0, n);
  // The index counts from 0, so used - 1 is the last marked block, and usedEnd_ lies one past it.
  usedEnd_ = used == 0 ? firstDataBlock_ : bitmap_.FindNthUsed(0, used - 1, n) + 1;
  state_ = kBitmapLoaded;
}

}  // namespace resizer
