// The JFS processor's log replay: the walk over the inline log, the redo of
// page records under each page's redo state, the replay overlay that reads
// see in overlay mode, and the recovery entry points.
#include <algorithm>
#include <cstring>

#include "core/resizer/jfs/jfs_log_processor.h"
#include "core/resizer/library/errors.h"
#include "messages/core_resizer.h"
#include "messages/core_resizer_jfs.h"

namespace resizer {

namespace {
namespace J = Codec::Jfs;

// Pages 0 and 1 of the log hold no records, so a position below this one is not valid in the walk.
constexpr std::uint32_t kFirstRecordPosition = 2 * J::kPageSize + J::kLogHeaderSize;  // 8200
// Eight: the redo state keeps one bit per inode of a page in a single byte, which works only up to
// this number.
constexpr std::uint32_t kInodesPerPage = J::kPageSize / J::kInodeSize;
constexpr std::uint32_t kMaxRecordData = 4096;

[[noreturn]] void BadRecord(const Common::ErrorLocation& where) {
  ThrowInternalError(where, Msg::JfsIntLogRecord);
}

// The number of 32-byte lines of a page kind whose lines are all written
// means the page needs nothing more.
bool AllSet(std::uint16_t bits, int count) { return (bits & ((1u << count) - 1)) == ((1u << count) - 1); }
}  // namespace

// ---------------------------------------------------------------------------
// The processor's side: recovery, the log reader and the overlay.

bool JFSProcessor::RecoverJournal(bool overlay) {
  // Must come first: the log's place and the dirty state tested below come from the aggregate's
  // superblock.
  ReadSuperblock();
  replay_.clear();
  // Zero stands for no cached page, as records start at page 2.
  cachedLogPage_ = 0;
  AlignedBuffer page;
  ReadPage(LogPageBlock(1) * BlockSize(), page);
  const auto super = Codec::ViewOver<J::ConstLogSuperView>(page.Data());
  if (super.Magic() != J::kLogMagic) throw InvalidFileSystem(CORVANE_HERE);
  if (super.Version() > J::kLogVersionMax)
    throw ErrorInSuperblock(CORVANE_HERE, Msg::Id::ResizerUnsupportedVersion, Msg::ResizerUnsupportedVersion);
  // False means that nothing was replayed, either because the log is already marked redone or
  // because the aggregate is not dirty. Otherwise the walk either changes pages and flushes them
  // or, in overlay mode, just fills replay_ for later reads.
  if ((super.State() & J::kLogStateRedone) || !(state_ & J::kStateDirty)) return false;
  LogProcessor log(*this, overlay);
  return log.ReplayLog();
}

void JFSProcessor::FixAfterRestore(const TargetParameters&) {
  if (pendingMove_) RefuseMovedBefore(CORVANE_HERE);
  DisableCancel();
  RecoverJournal(false);
}

// Reads words backwards: position is the end of the wanted bytes on entry and their start on
// return. The result is the number of page borders crossed, which ReplayLog adds to its count of
// visited pages.
std::uint32_t JFSProcessor::ReadLogWords(std::uint32_t count, std::uint8_t* destination, std::uint32_t& position) {
  if (count > kMaxRecordData / 4 + J::kLogRecordSize / 4) BadRecord(CORVANE_HERE);
  std::uint32_t steps = 0;
  while (count > 0) {
    const std::uint32_t page = position / J::kPageSize, offset = position % J::kPageSize;
    if (page < 2 || page >= logPages_ || offset < J::kLogHeaderSize || offset > J::kLogTrailerOffset ||
        offset % 4 != 0)
      BadRecord(CORVANE_HERE);
    const std::uint32_t avail = (offset - static_cast<std::uint32_t>(J::kLogHeaderSize)) / 4;
    if (avail == 0) {
      // The start of a page's records is the end of the previous page's.
      position = (page == 2 ? logPages_ - 1 : page - 1) * J::kPageSize + J::kLogTrailerOffset;
      if (++steps > logPages_) BadRecord(CORVANE_HERE);
      continue;
    }
    // Successive records mostly share a page, so the last one read is kept.
    if (cachedLogPage_ != page) {
      logPage_.Allocate(J::kPageSize, sectorSize_);
      Read(LogPageBlock(page) * sectorsPerBlock_, sectorsPerPage_, logPage_.Span());
      cachedLogPage_ = page;
    }
    const std::uint32_t take = std::min(avail, count);
    count -= take;
    // The destination fills from its end. For 10 words with 4 left on the page, words 6 to 9 are
    // copied here, and the next round brings words 0 to 5 from the previous page.
    std::memcpy(destination + std::size_t{count} * 4, logPage_.Data() + offset - take * 4, std::size_t{take} * 4);
    position -= take * 4;
  }
  return steps;
}

// Reads blocks as they look after the replay: the disk's bytes first, then the overlay's pieces on
// top. The buffer may be larger than the request, and only its first count blocks are filled.
void JFSProcessor::ReadMetadataBlocks(std::uint32_t block, std::uint32_t count, AlignedBuffer& buffer) {
  const std::size_t bytes = std::size_t{count} * BlockSize();
  if (buffer.Size() < bytes) buffer.Allocate(std::max<std::size_t>(bytes, J::kPageSize), sectorSize_);
  Read(std::uint64_t{block} * sectorsPerBlock_, std::uint64_t{count} * sectorsPerBlock_, buffer.Span().first(bytes));
  if (!replay_.empty()) LayReplayPieces(block, count, buffer.Span().first(bytes));
}

void JFSProcessor::ReadBlockList(const std::uint32_t* list, std::uint32_t count, AlignedBuffer& buffer) {
  const std::size_t blockSize = BlockSize();
  if (buffer.Size() < std::size_t{count} * blockSize)
    buffer.Allocate(std::max<std::size_t>(std::size_t{count} * blockSize, J::kPageSize), sectorSize_);
  AlignedBuffer run;
  for (std::uint32_t i = 0; i < count;) {
    // Joins neighbouring block numbers into one read: 10, 11, 12, 40 become a run of three and a
    // run of one. Each run is read into a buffer of its own and then copied to its place.
    std::uint32_t n = 1;
    while (i + n < count && list[i + n] == list[i] + n) ++n;
    ReadMetadataBlocks(list[i], n, run);
    std::memcpy(buffer.Data() + std::size_t{i} * blockSize, run.Data(), std::size_t{n} * blockSize);
    i += n;
  }
}

// Lays the logged bytes over blocks just read. replay_ is ordered by page block and then by
// offset, so one pass from the first page that can reach into the range finds the pieces and keeps
// those of one page together.
void JFSProcessor::LayReplayPieces(std::uint32_t block, std::uint32_t count, std::span<std::uint8_t> bytes) {
  const std::uint32_t perPage = BlocksPerPage();
  // A page that begins up to one page before the range can still have bytes in it; near block 0
  // the subtraction would wrap.
  const std::uint64_t from = block >= perPage ? block - perPage : 0;
  const std::int64_t size = static_cast<std::int64_t>(bytes.size());
  std::uint8_t words[J::kPageSize];
  // Pages whose free lists are rebuilt after their pieces: a directory page
  // or a root in an inode that the replay created or extended.
  std::vector<std::pair<std::int64_t, bool>> rebuild;
  std::uint64_t lastPage = ~std::uint64_t{0};
  for (auto it = replay_.lower_bound({from, 0}); it != replay_.end() && it->first.first < std::uint64_t{block} + count;
       ++it) {
    const auto& [key, piece] = *it;
    // u is the distance from the piece's page to the start of the range. With 512-byte blocks, a
    // range at block 104 and a piece at offset 2560 of page 100, u is 2048 and the piece lands at
    // 512.
    const std::int64_t u = (static_cast<std::int64_t>(block) - static_cast<std::int64_t>(key.first)) * BlockSize();
    const std::int64_t at = static_cast<std::int64_t>(key.second) - u;
    if (at < 0 || at + piece.length > size) continue;  // only pieces wholly inside are laid
    // A copy, because ReadLogWords moves the position and the stored piece must serve later reads
    // too.
    std::uint32_t position = piece.logPosition;
    const std::uint32_t count4 = (piece.length + 3u) / 4;
    ReadLogWords(count4, words, position);
    std::memcpy(bytes.data() + at, words, piece.length);
    // Clears the two lowest bits of the first byte of an extent entry, as Apply does when it works
    // on the pages themselves.
    if (piece.clearEntryFlags)
      for (std::uint32_t e = 0; e < piece.length; e += J::kXtreeEntrySize) bytes[static_cast<std::size_t>(at + e)] &= ~0x03;
    const std::uint16_t kind = piece.kind & J::LogPage::kKindMask;
    const bool grown = (piece.kind & (J::LogPage::kNew | J::LogPage::kExtended)) != 0;
    if (grown && kind == J::LogPage::kDtree && key.first != lastPage && -u >= 0 && -u + J::kPageSize <= size)
      rebuild.emplace_back(-u, false);
    if ((piece.kind & J::LogPage::kNew) && kind == (J::LogPage::kRoot | J::LogPage::kDtree)) {
      // Rounds the piece's offset down to the start of its inode and adds the tree root's offset.
      // Offset 1248 belongs to the inode at 1024.
      const std::int64_t root = -u + key.second / J::kInodeSize * J::kInodeSize + J::kInodeTreeRootOffset;
      if (root >= 0 && root + static_cast<std::int64_t>(J::kInodeSize - J::kInodeTreeRootOffset) <= size &&
          (rebuild.empty() || rebuild.back().first != root))
        rebuild.emplace_back(root, true);
    }
    if (grown && kind == J::LogPage::kDtree) lastPage = key.first;
  }
  // Waits until all pieces are laid, because the free list is worked out from the finished page or
  // root.
  for (const auto& [at, root] : rebuild) {
    const std::size_t length = root ? J::kInodeSize - J::kInodeTreeRootOffset : J::kPageSize;
    InitDtreeFreeList(bytes.subspan(static_cast<std::size_t>(at), length), root, BlockSize());
  }
}

// ---------------------------------------------------------------------------
// LogProcessor: the walk.

JFSProcessor::LogProcessor::LogProcessor(JFSProcessor& processor, bool overlay)
    : p_(processor), overlay_(overlay), blockSize_(processor.BlockSize()), blocksPerPage_(processor.BlocksPerPage()) {
  p_.replay_.clear();
  CheckBlockMapFile();
  if (p_.inodeMapPages_.empty()) p_.LoadIagBlocks(overlay_);
  iagPageCount_ = p_.inodeMapPages_.size();
  if (!overlay_) {
    // The last dmap's blocks beyond the aggregate stay allocated whatever
    // the log says.
    const std::uint64_t n = p_.blockCount_;
    const std::uint64_t dmaps = (n + J::kDmapBlocks - 1) / J::kDmapBlocks;
    bool fresh = false;
    // Works on the cached page, so the marks go out with the rest of the replay.
    Page& last = GetPage(J::kBlockMapOffset / blockSize_ + J::DmapPageIndex(dmaps - 1) * blocksPerPage_, &fresh);
    const J::DmapView dmap(std::span<std::uint8_t, J::kPageSize>(last.data(), J::kPageSize));
    std::memset(dmap.WorkingBytes().data(), 0, dmap.WorkingBytes().size());
    for (std::uint64_t b = n - (dmaps - 1) * J::kDmapBlocks; b < J::kDmapBlocks; ++b) {
      const auto w = static_cast<std::size_t>(b / 32);
      // For 261061 blocks the loop starts at block 7109 of the last dmap: word 222, bit 5, mask
      // 0x04000000.
      dmap.SetPersistent(w, dmap.Persistent(w) | (0x80000000u >> (b % 32)));
    }
  }
}

// The one way to a page that the replay reads or changes; later calls for the same block see
// earlier changes. Pages live on the heap, so a returned reference survives the cache's growth.
// fresh reports the first load, which IagPage uses to prepare the page once.
JFSProcessor::LogProcessor::Page& JFSProcessor::LogProcessor::GetPage(std::uint64_t block, bool* fresh) {
  // The log is the last area of the layout, so its end bounds the pages that may be asked for.
  if (block + blocksPerPage_ > std::uint64_t{p_.logStart_} + p_.logLength_)
    ThrowInternalError(CORVANE_HERE, Msg::JfsIntGetPage);
  if (const auto found = cache_.find(block); found != cache_.end()) {
    if (fresh) *fresh = false;
    return *found->second;
  }
  auto page = std::make_unique<Page>();
  p_.Read(block * p_.sectorsPerBlock_, p_.sectorsPerPage_, *page);
  if (fresh) *fresh = true;
  return *cache_.emplace(block, std::move(page)).first->second;
}

// Returns the end of records of log page k and its number, settling a disagreement between header
// and trailer first. An end outside the record area, or one not on a word border, is refused.
std::uint16_t JFSProcessor::LogProcessor::ReadLogPage(std::uint32_t k, std::uint32_t& number) {
  Page page;
  p_.Read(p_.LogPageBlock(k) * p_.sectorsPerBlock_, p_.sectorsPerPage_, page);
  const auto head = Codec::ViewOver<J::LogPageEndView>(page.data());
  const auto tail = Codec::ViewOver<J::LogPageEndView>(page.data() + J::kLogTrailerOffset);
  bool repaired = false;
  // Different page numbers mean that the write did not complete, so the page takes the older
  // number and counts as empty. If only the ends differ, the smaller one is kept, which drops just
  // the records behind it.
  if (head.Page() != tail.Page()) {
    const std::uint32_t smaller = std::min(head.Page(), tail.Page());
    head.SetPage(smaller), tail.SetPage(smaller);
    head.SetEndOfRecords(J::kLogHeaderSize), tail.SetEndOfRecords(J::kLogHeaderSize);
    repaired = true;
  } else if (head.EndOfRecords() != tail.EndOfRecords()) {
    const std::uint16_t smaller = std::min(head.EndOfRecords(), tail.EndOfRecords());
    head.SetEndOfRecords(smaller), tail.SetEndOfRecords(smaller);
    repaired = true;
  }
  // Replaces a cached copy of this log page, so a reference obtained earlier from GetPage for the
  // same page would dangle.
  if (repaired) cache_[p_.LogPageBlock(k)] = std::make_unique<Page>(page);
  number = head.Page();
  const std::uint16_t end = head.EndOfRecords();
  if (end < J::kLogHeaderSize || end > J::kLogTrailerOffset || end % 4 != 0) BadRecord(CORVANE_HERE);
  return end;
}

// Log pages are numbered in the order they were written and the log wraps:
// the end lies on the page with the largest number.
std::uint32_t JFSProcessor::LogProcessor::FindLogEnd() {
  std::uint32_t number = 0;
  std::uint16_t end = ReadLogPage(2, number);
  std::uint32_t best = 2, bestNumber = number;
  std::uint16_t bestEnd = end;
  std::uint32_t candidate = pages_ - 1;
  if (pages_ - 1 >= 4) {
    std::uint32_t low = 2, high = pages_ - 1;
    // Binary search over a rotated row of numbers. With 16, 17, 18, 11 to 15 on pages 2 to 9, page
    // 5 (11) lowers high, pages 3 and 4 raise low, and page 4 with 18 wins. A number above the
    // best so far means the newest page lies here or further on.
    while (high - low > 1) {
      const std::uint32_t middle = low + (high - low) / 2;
      const std::uint16_t e = ReadLogPage(middle, number);
      if (number > bestNumber) {
        best = middle, bestNumber = number, bestEnd = e;
        low = middle;
      } else {
        high = middle;
      }
    }
    // The upper bound may not have been read yet: in a log that has not wrapped, high never moves
    // and the last page is the newest. It is therefore compared on its own.
    candidate = high;
  }
  if (candidate != best) {
    const std::uint16_t e = ReadLogPage(candidate, number);
    if (number > bestNumber) best = candidate, bestEnd = e;
  }
  // The newest page has no records, so the newest record ends on the page before it.
  if (bestEnd == J::kLogHeaderSize) {
    best = PreviousPage(best);
    bestEnd = ReadLogPage(best, number);
  }
  return best * J::kPageSize + bestEnd;
}

// Steps back over record bytes without reading them, skipping headers and trailers as ReadLogWords
// does. From 16 bytes into a page's records, going back 40 takes those 16 and then 24 from the end
// of the previous page. The result may lie exactly at the start of a page's records.
std::uint32_t JFSProcessor::LogProcessor::LogBack(std::uint32_t position, std::uint32_t bytes) const {
  for (;;) {
    const std::uint32_t offset = position % J::kPageSize;
    const std::uint32_t avail = offset - static_cast<std::uint32_t>(J::kLogHeaderSize);
    if (avail == 0 && bytes > 0) {
      position = PreviousPage(position / J::kPageSize) * J::kPageSize + J::kLogTrailerOffset;
      continue;
    }
    const std::uint32_t take = std::min(avail, bytes);
    position -= take, bytes -= take;
    if (bytes == 0) return position;
  }
}

// Walks the log from its newest record back to the sync point. A commit is thus met before the
// changes it covers, and the newest write to a place comes first, so older ones are skipped
// through the redo states. Afterwards the maps are rebuilt, the superblocks and the log are marked
// clean, and the pages are flushed unless in overlay mode.
bool JFSProcessor::LogProcessor::ReplayLog() {
  Page& super = GetPage(p_.LogPageBlock(1));
  const auto logSuper = Codec::ViewOver<J::LogSuperView>(super.data());
  pages_ = logSuper.Pages();
  // The log's pages must lie inside the log and hold at least one page of
  // records.
  if (pages_ < 3 || std::uint64_t{pages_} * blocksPerPage_ > p_.logLength_) throw InvalidFileSystem(CORVANE_HERE);
  // Has to be set before the walk, as ReadLogWords checks its positions against it.
  p_.logPages_ = pages_;
  const std::uint32_t highest = pages_ * J::kPageSize - J::kLogRecordSize;
  const std::uint32_t end = FindLogEnd();
  if (end < kFirstRecordPosition || end > highest) throw UnfinishedTransactions(CORVANE_HERE);

  std::uint32_t position = end;
  std::uint32_t visited = 1;
  bool wrapped = false;
  bool syncKnown = false;
  std::uint32_t sync = 0;
  for (;;) {
    const std::uint32_t recordEnd = position;
    std::uint8_t head[J::kLogRecordSize];
    // A record's fixed part follows its data in the log, so going backwards it is read first and
    // tells how much data lies before it.
    visited += p_.ReadLogWords(J::kLogRecordSize / 4, head, position);
    const auto record = Codec::ViewOver<J::ConstLogRecordView>(static_cast<const std::uint8_t*>(head));
    const std::uint32_t length = record.Length();
    if (length > kMaxRecordData) BadRecord(CORVANE_HERE);
    // The end of the data padded to whole words. Apply counts back from here to find a piece's
    // place in the log.
    const std::uint32_t dataEnd = position;
    const std::uint32_t words = (length + 3) / 4;
    if (length > 0) visited += p_.ReadLogWords(words, buffer_.data(), position);
    // There are pages_ - 2 record pages; visiting more means that the walk has gone round without
    // meeting its sync point.
    if (visited > pages_ - 2) ThrowInternalError(CORVANE_HERE, Msg::JfsIntLogWrapped);
    if (position < kFirstRecordPosition || position > highest) throw UnfinishedTransactions(CORVANE_HERE);
    // Walking back, the position falls except where it jumps from page 2 to the last page.
    if (position > recordEnd) {
      // The walk passed the start of the circular log: once only.
      if (wrapped) ThrowInternalError(CORVANE_HERE, Msg::JfsIntLogWrapped);
      wrapped = true;
    }
    const Record current{record, dataEnd, words};
    const std::span<const std::uint8_t> data(buffer_.data(), length);
    const std::uint16_t type = record.Type();
    bool use = true;
    if (type == J::LogType::kRedoPage || type == J::LogType::kNoRedoPage || type == J::LogType::kNoRedoInodeExtent ||
        type == J::LogType::kUpdateMap) {
      // Changes count only if their transaction's commit was already met. A zero back link is the
      // transaction's first record, so its number is dropped there; an older transaction with the
      // same number needs a commit of its own.
      const auto found = committed_.find(record.Transaction());
      if (found == committed_.end())
        use = false;
      else if (record.BackLink() == 0)
        committed_.erase(found);
    }
    if (use) {
      switch (type) {
        case J::LogType::kCommit: committed_.insert(record.Transaction()); break;
        case J::LogType::kMount: break;
        case J::LogType::kSyncPoint:
          // The newest sync point decides where to stop, and older ones are ignored. A zero
          // position means that this record is itself the stopping point.
          if (!syncKnown) {
            syncKnown = true;
            sync = record.SyncPosition() != 0 ? record.SyncPosition() : recordEnd;
          }
          break;
        case J::LogType::kUpdateMap: HandleUpdateMap(current, data); break;
        case J::LogType::kNoRedoInodeExtent: HandleNoRedoInodeExtent(current); break;
        case J::LogType::kNoRedoPage: HandleNoRedoPage(current); break;
        case J::LogType::kRedoPage: HandleRedoPage(current, data); break;
        default: BadRecord(CORVANE_HERE);
      }
    }
    // Tested after the record was handled, so the record ending at the sync position still takes
    // effect.
    if (syncKnown && sync == recordEnd) break;
  }

  // Directory pages the log extended get their free lists from their entries.
  for (auto it = rebuildList_.rbegin(); it != rebuildList_.rend(); ++it)
    if (!overlay_) InitDtreeFreeList(GetPage(*it), false, blockSize_);

  if (p_.state_ & 2) {
    // Marked for a repair: the maps are not rebuilt and the aggregate is not
    // marked clean; the replayed pages are still written.
    if (!overlay_) Flush();
    return false;
  }
  {
    // Two pages into the table lies slot 16, whose inode describes the fileset's inode map.
    const Page& table = GetPage(J::kAggregateInodeTableOffset / blockSize_ + 2 * blocksPerPage_);
    UpdateImap(std::span<const std::uint8_t>(table.data(), J::kInodeSize));
  }
  if (!overlay_) {
    // The block map's inode is copied out first, so UpdateBmap does not work on a view into a
    // cached page.
    std::vector<std::uint8_t> inode(J::kInodeSize);
    const Page& table = GetPage(J::kAggregateInodeTableOffset / blockSize_);
    std::memcpy(inode.data(), table.data() + J::kBlockMapInode * J::kInodeSize, J::kInodeSize);
    UpdateBmap(inode);
  }
  Page& primary = GetPage(J::kSuperblockOffset / blockSize_);
  Codec::ViewOver<J::SuperblockView>(primary.data()).SetState(0);
  // The secondary superblock becomes a full copy of the primary, including the state just cleared.
  GetPage(J::kSecondarySuperblockOffset / blockSize_) = primary;
  Page& logPage = GetPage(p_.LogPageBlock(1));
  const auto log = Codec::ViewOver<J::LogSuperView>(logPage.data());
  log.SetEnd(end);
  std::memset(log.ActiveList().data(), 0, J::kLogActiveListSize);
  // RecoverJournal looks at this state and does not replay the same log again.
  log.SetState(J::kLogStateRedone);
  if (!overlay_) Flush();
  return true;
}

// ---------------------------------------------------------------------------
// Records.

void JFSProcessor::LogProcessor::HandleUpdateMap(const Record& record, std::span<const std::uint8_t> data) {
  const std::uint32_t count = record.head.EntryCount();
  switch (record.head.MapAction()) {
    case J::LogMap::kFreeExtentEntries:
      // The count comes from the record, so it is checked against the data present before entries
      // are read.
      if (std::size_t{count} * J::kXtreeEntrySize > data.size()) BadRecord(CORVANE_HERE);
      for (std::uint32_t i = 0; i < count; ++i) {
        const auto xad = Codec::ViewOver<J::ConstXadView>(data.data() + std::size_t{i} * J::kXtreeEntrySize);
        // Creates a blank redo state if the page has none and leaves an existing one unchanged.
        states_.try_emplace(xad.Extent().Address());
        MarkRange(xad.Extent().Address(), xad.Extent().Length(), false);
      }
      break;
    case J::LogMap::kFreeExtents:
      if (std::size_t{count} * 8 > data.size()) BadRecord(CORVANE_HERE);
      for (std::uint32_t i = 0; i < count; ++i) {
        const auto pxd = Codec::ViewOver<J::ConstPxdView>(data.data() + std::size_t{i} * 8);
        MarkRange(pxd.Address(), pxd.Length(), false);
      }
      break;
    case J::LogMap::kFreeOne:
    case J::LogMap::kAllocateOne:
      // These two carry their single extent in the record itself, not in its data.
      if (count > 1) ThrowInternalError(CORVANE_HERE, Msg::JfsIntLogNxd);
      MarkRange(record.head.Extent().Address(), record.head.Extent().Length(),
                record.head.MapAction() == J::LogMap::kAllocateOne);
      break;
    default: break;
  }
}

JFSProcessor::LogProcessor::Page& JFSProcessor::LogProcessor::IagPage(std::uint64_t g) {
  // Page 0 of the inode map is its control page, so IAG g is page g + 1.
  if (g + 1 >= iagPageCount_) BadRecord(CORVANE_HERE);
  bool fresh = false;
  Page& page = GetPage(p_.inodeMapPages_[static_cast<std::size_t>(g + 1)], &fresh);
  // During the walk the working map serves another purpose: a set bit means that a newer record
  // has already settled this inode. It must therefore start at zero, once per page, when the page
  // is first loaded.
  if (fresh) std::memset(page.data() + J::IagView::kWorkingOffset, 0, J::kIagExtents * 4);
  return page;
}

// An inode extent was released: its pages accept no older changes, its blocks are freed, and its
// slot in the IAG is emptied.
void JFSProcessor::LogProcessor::HandleNoRedoInodeExtent(const Record& record) {
  const auto extent = record.head.Extent();
  for (std::uint32_t k = 0; k < J::kInodeExtentBytes / J::kPageSize; ++k)
    states_[extent.Address() + std::uint64_t{k} * blocksPerPage_].kind = kNoRedo;
  MarkRange(extent.Address(), extent.Length(), false);
  const std::uint32_t slot = record.head.ExtentSlot();
  if (slot >= J::kIagExtents) BadRecord(CORVANE_HERE);
  Page& page = IagPage(record.head.IagNumber());
  const J::IagView iag(std::span<std::uint8_t, J::kPageSize>(page.data(), J::kPageSize));
  // If a newer record has settled even one inode of the slot, the extent was in use again later
  // and its entry has to stay. Otherwise all 32 inodes are settled as free and the address is
  // removed.
  if (iag.Working(slot) == 0) {
    iag.SetWorking(slot, 0xFFFFFFFFu);
    iag.SetPersistent(slot, 0);
    iag.Extent(slot).Set(0, 0);
  }
}

void JFSProcessor::LogProcessor::HandleNoRedoPage(const Record& record) {
  const std::uint16_t pageKind = record.head.PageKind();
  const std::uint16_t kind = pageKind & J::LogPage::kKindMask;
  const auto extent = record.head.Extent();
  // Pages of a file already known to be deleted need no mark, as HandleRedoPage skips them by
  // inode number.
  if (!noRedoFiles_.count(record.head.Inode())) {
    RedoState& state = states_[extent.Address()];
    // A root shares its page with seven other inodes, so the page as a whole cannot be closed.
    // Instead this inode's root is noted as fully written: all nine directory slots, extent
    // entries down to 2, and the header.
    if ((kind & J::LogPage::kRoot) && (kind & (J::LogPage::kDtree | J::LogPage::kXtree))) {
      const std::uint32_t i = record.head.Inode() % kInodesPerPage;
      state.dtreeRootSlots[i] = 0x1FF;
      state.lowestRootEntry[i] = 2;
      state.rootHeader |= static_cast<std::uint8_t>(1u << i);
    } else if (kind & (J::LogPage::kXtree | J::LogPage::kDtree | J::LogPage::kData)) {
      state.kind = kNoRedo;
    }
  }
  if (kind == J::LogPage::kDtree) MarkRange(extent.Address(), extent.Length(), false);
}

void JFSProcessor::LogProcessor::HandleRedoPage(const Record& record, std::span<const std::uint8_t> data) {
  const std::uint16_t pageKind = record.head.PageKind();
  // Changes to a deleted file's pages are skipped. Inode pages are exempt because other files'
  // inodes lie on them.
  if (!(pageKind & J::LogPage::kInode) && noRedoFiles_.count(record.head.Inode())) return;
  const auto extent = record.head.Extent();
  RedoState* state = nullptr;
  if (!data.empty()) {
    state = &states_[extent.Address()];
    if (NeedsRedo(record, *state, static_cast<std::uint16_t>(data.size()))) ProcessRedoPage(record, data, *state);
  }
  const std::uint16_t kind = pageKind & J::LogPage::kKindMask;
  const bool grown = (pageKind & (J::LogPage::kNew | J::LogPage::kExtended)) != 0;
  // The pages stay allocated even when the record has no data or nothing of it needed applying.
  if ((kind == J::LogPage::kDtree && grown) || (kind == J::LogPage::kXtree && (pageKind & J::LogPage::kNew)))
    MarkRange(extent.Address(), extent.Length(), true);
}

// Tells whether an older record can still add something to a page, and notes what the record
// implies for even older ones. The first record met, the newest, fixes the page's kind; records of
// another kind come from an earlier use of the block and are ignored.
bool JFSProcessor::LogProcessor::NeedsRedo(const Record& record, RedoState& state, std::uint16_t) {
  const std::uint16_t pageKind = record.head.PageKind();
  const std::uint16_t kind = pageKind & J::LogPage::kKindMask;
  const bool root = (kind & J::LogPage::kRoot) != 0;
  // Roots lie inside inodes, so their records share the state of the inode page.
  const std::uint16_t redoKind = root ? J::LogPage::kInode : kind;
  if (state.kind == 0) state.kind = redoKind;
  if (state.kind != redoKind) return false;
  const std::uint32_t i = record.head.Inode() % kInodesPerPage;
  const auto bit = static_cast<std::uint8_t>(1u << i);
  switch (kind) {
    case J::LogPage::kInode:
      return !(state.parts[0] == 0xFF && state.parts[1] == 0xFF && state.parts[2] == 0xFF && state.parts[3] == 0xFF);
    case J::LogPage::kXtree:
      // 255 stands for no entry written yet, while 0 means that the field was not set up.
      if (state.lowestEntry == 0) state.lowestEntry = 255;
      return !(state.headerWritten && state.lowestEntry == 2);
    case J::LogPage::kDtree: {
      const std::uint64_t bytes = std::min<std::uint64_t>(std::uint64_t{record.head.Extent().Length()} * blockSize_,
                                                          J::kPageSize);
      for (std::uint64_t unit = 0; unit < bytes / 16; ++unit)
        if (!state.lines.test(static_cast<std::size_t>(unit))) return true;
      return false;
    }
    case J::LogPage::kData: return true;
    case J::LogPage::kRoot | J::LogPage::kXtree: {
      if (state.parts[2] & bit) return false;
      if (pageKind & J::LogPage::kDirTableRoot) {
        state.rootClaimed |= bit;
        if (state.parts[1] & bit) return false;
        state.parts[1] |= bit;
      } else {
        // An extent tree root means the inode is a file here, so older directory root records for
        // it are closed off.
        state.dtreeRootSlots[i] = 0x1FF;
        if (state.rootClaimed & bit) return false;
      }
      if (state.lowestRootEntry[i] == 0) state.lowestRootEntry[i] = 255;
      return !(state.lowestRootEntry[i] == 2 && (state.rootHeader & bit));
    }
    case J::LogPage::kRoot | J::LogPage::kDtree:
      if ((state.parts[2] & bit) || AllSet(state.dtreeRootSlots[i], 9)) return false;
      state.rootClaimed |= bit;
      return true;
    default: BadRecord(CORVANE_HERE);
  }
}

// Puts one piece of a record in place: copied into work_, or in overlay mode noted with its
// position in the log, so that LayReplayPieces can read it later. offset counts within the page,
// at within the record's data.
void JFSProcessor::LogProcessor::Apply(const Record& record, std::uint64_t page, std::uint32_t offset,
                                       std::uint32_t at, std::uint32_t length, bool entries) {
  if (length == 0) return;
  if (std::uint64_t{offset} + length > J::kPageSize) BadRecord(CORVANE_HERE);
  if (!overlay_) {
    std::memcpy(work_.data() + offset, buffer_.data() + at, length);
    if (entries)
      for (std::uint32_t e = 0; e < length; e += J::kXtreeEntrySize) work_[offset + e] &= ~0x03;
    return;
  }
  // The piece's bytes end this far before the end of the record's data.
  const std::uint32_t after = record.dataWords * 4 - (at + length);
  std::uint32_t position = LogBack(record.dataEnd, after);
  // A piece ending exactly at the start of a page's records is noted as ending at the previous
  // page's trailer, the same place in the circle.
  if (position % J::kPageSize == J::kLogHeaderSize)
    position = PreviousPage(position / J::kPageSize) * J::kPageSize + J::kLogTrailerOffset;
  const auto key = std::make_pair(page, offset);
  const auto next = p_.replay_.lower_bound(key);
  // The redo states let through only bytes that no newer record wrote, so an overlap with the next
  // piece is an internal error.
  if (next != p_.replay_.end() && next->first.first == page && next->first.second < offset + length)
    ThrowInternalError(CORVANE_HERE, Msg::JfsIntReplayInfo);
  JFSProcessor::ReplayPiece piece;
  piece.kind = record.head.PageKind();
  piece.length = static_cast<std::uint16_t>(length);
  piece.logPosition = position;
  piece.clearEntryFlags = entries;
  p_.replay_.emplace_hint(next, key, piece);
}

// Enters what a logged inode says about itself in the fileset's inode map and returns true if the
// inode is in use. Records of other inode tables are left out.
bool JFSProcessor::LogProcessor::NoteInode(const Record& record, std::span<const std::uint8_t> inodeHead) {
  if (record.head.Inode() != J::kFilesetInodeMapInode) return false;
  const std::uint32_t number = Codec::ViewOver<J::ConstInodeView>(inodeHead.data()).Number();
  const std::uint32_t links = Codec::ViewOver<J::ConstInodeView>(inodeHead.data()).LinkCount();
  Page& page = IagPage(number >> 12);
  const J::IagView iag(std::span<std::uint8_t, J::kPageSize>(page.data(), J::kPageSize));
  // An IAG covers 4096 inodes in 128 slots of 32. Inode 5000 is in IAG 1, slot 156 % 128 = 28, bit
  // 8, mask 0x00800000.
  const std::uint32_t slot = (number >> 5) % J::kIagExtents;
  const std::uint32_t mask = 0x80000000u >> (number % 32);
  // The newest record decides; the set working bit keeps older ones from changing the persistent
  // map again.
  if (!(iag.Working(slot) & mask)) {
    iag.SetWorking(slot, iag.Working(slot) | mask);
    if (links > 0) {
      iag.SetPersistent(slot, iag.Persistent(slot) | mask);
      const auto own = Codec::ViewOver<J::ConstInodeView>(inodeHead.data()).Extent();
      iag.Extent(slot).Set(own.Length(), own.Address());
    } else {
      iag.SetPersistent(slot, iag.Persistent(slot) & ~mask);
    }
  }
  // No links means the file was deleted, so its older page changes are dropped through
  // noRedoFiles_ while the transaction is still in the committed set.
  if (links == 0) {
    if (committed_.count(record.head.Transaction())) noRedoFiles_.insert(number);
    return false;
  }
  return true;
}

// Splits a record's data into segments and applies the lines no newer record has written, updating
// the page's redo state on the way. It runs only after NeedsRedo has agreed.
void JFSProcessor::LogProcessor::ProcessRedoPage(const Record& record, std::span<const std::uint8_t> data,
                                                 RedoState& state) {
  const std::uint16_t pageKind = record.head.PageKind();
  const std::uint16_t kind = pageKind & J::LogPage::kKindMask;
  const std::uint64_t page = record.head.Extent().Address();
  // The changes go into a copy that is stored back at the end, so a bad segment found halfway
  // leaves the cached page as it was.
  if (!overlay_) work_ = GetPage(page);
  // The limit keeps the shift defined; a larger exponent is then refused below.
  const std::uint32_t lineSize = 1u << std::min<std::uint16_t>(record.head.Log2LineSize(), 12);
  // Inode pages have 128-byte lines, extent trees 16-byte entries; directory
  // trees 32-byte slots; data pages (directory index tables) 16 or 32 bytes.
  const bool lineSizeHolds = kind == J::LogPage::kInode ? lineSize == 128
                             : (kind & J::LogPage::kXtree) ? lineSize == 16
                             : kind == J::LogPage::kData   ? lineSize == 16 || lineSize == 32
                                                           : lineSize == 32;
  if (!lineSizeHolds || record.head.Log2LineSize() > 12) BadRecord(CORVANE_HERE);

  // The segments, each ending in its descriptor; applied last first.
  std::vector<Segment> segments;
  // Descriptors follow their lines, so the data is taken apart from its end. In 100 bytes the
  // descriptor is at 96; three lines of 32 bytes start at 0 and end the loop. Refusing zero lines
  // and lines longer than the rest keeps the offsets inside the data.
  for (std::uint32_t end = static_cast<std::uint32_t>(data.size()); end > 0;) {
    if (end < 4) BadRecord(CORVANE_HERE);
    const auto descriptor = Codec::ViewOver<J::ConstLogSegmentView>(data.data() + end - 4);
    const std::uint64_t bytes = std::uint64_t{descriptor.Lines()} * lineSize;
    if (descriptor.Lines() == 0 || bytes > end - 4) BadRecord(CORVANE_HERE);
    segments.push_back({descriptor.FirstLine(), descriptor.Lines(), static_cast<std::uint32_t>(end - 4 - bytes)});
    end = static_cast<std::uint32_t>(end - 4 - bytes);
  }

  const std::uint32_t i = record.head.Inode() % kInodesPerPage;
  const auto bit = static_cast<std::uint8_t>(1u << i);
  std::vector<std::uint32_t> inodesInUse;  // slots whose part 0 was applied, the inode in use
  for (const Segment& s : segments) {
    const std::uint32_t l = s.first, m = s.lines;
    switch (kind) {
      case J::LogPage::kInode: {
        if (std::uint64_t{l} + m > 4 * kInodesPerPage) BadRecord(CORVANE_HERE);
        for (std::uint32_t j = l; j < l + m; ++j) {
          const std::uint32_t slot = j >> 2, part = j & 3;
          const auto b = static_cast<std::uint8_t>(1u << slot);
          const std::uint32_t at = s.at + (j - l) * 128;
          std::uint32_t length = 128;
          bool apply = !(state.parts[part] & b);
          // Within a segment that starts at part 0, the last 32 bytes of part 1
          // are the inode's root area, which only root records write.
          if (part == 1 && j > l && (j - 1) % 4 == 0) length = 96;
          // Part 2 lies in the root area, so it is left alone once a newer record has claimed or
          // written this inode's root.
          if (part == 2)
            apply = apply && !(state.rootClaimed & b) && state.lowestRootEntry[slot] == 0 && !(state.rootHeader & b);
          if (apply) Apply(record, page, j * 128, at, length, false);
          // Set even when the line was not applied, because older versions of it must not be used
          // either.
          state.parts[part] |= b;
          // Part 0 has the inode's number, links and extent. Its bit lets this happen once per
          // slot, with the newest version.
          if (part == 0 && apply && NoteInode(record, data.subspan(at, 128))) inodesInUse.push_back(at);
        }
        break;
      }
      case J::LogPage::kXtree:
      case J::LogPage::kRoot | J::LogPage::kXtree: {
        const bool root = kind != J::LogPage::kXtree;
        const bool table = root && (pageKind & J::LogPage::kDirTableRoot);
        const std::uint32_t base =
            root ? i * J::kInodeSize + (table ? J::kInodeDirTableOffset : J::kInodeTreeRootOffset) : 0;
        const std::uint32_t room = root ? (i + 1) * J::kInodeSize - base : J::kPageSize;
        if ((std::uint64_t{l} + m) * 16 > room) BadRecord(CORVANE_HERE);
        // The tree root starts at byte 224 of the inode, so its 16-byte entry 10 starts at 384,
        // where part 3 begins. A segment reaching beyond entry 9 therefore closes part 3 to older
        // inode records.
        if (root && !table && l + m > 10) state.parts[3] |= bit;
        if (l == 0) {
          const bool written = root ? (state.rootHeader & bit) != 0 : state.headerWritten;
          if (!written) Apply(record, page, base, s.at, m * 16, false);
          if (root)
            state.rootHeader |= bit;
          else
            state.headerWritten = true;
          break;
        }
        std::uint16_t& lowest = root ? state.lowestRootEntry[i] : state.lowestEntry;
        if (lowest == 0) lowest = 255;
        // Entries from lowest upwards are already settled by newer records. With lowest at 12, a
        // segment of entries 8 to 13 applies 8 to 11 and lowers the mark to 8; one starting at 12
        // or above applies nothing.
        const std::uint32_t to = lowest == 255 ? l + m : std::min<std::uint32_t>(l + m, lowest);
        for (std::uint32_t j = l; j < to; ++j) {
          const auto xad = Codec::ViewOver<J::ConstXadView>(data.data() + s.at + (j - l) * 16);
          MarkRange(xad.Extent().Address(), xad.Extent().Length(), true);
        }
        if (to > l) {
          Apply(record, page, base + l * 16, s.at, (to - l) * 16, true);
          lowest = static_cast<std::uint16_t>(l);
        }
        break;
      }
      case J::LogPage::kDtree:
      case J::LogPage::kData: {
        // Written state is kept per 16 bytes; a line is applied when no
        // newer record wrote it.
        if ((std::uint64_t{l} + m) * lineSize > J::kPageSize) BadRecord(CORVANE_HERE);
        // A 32-byte line covers two of the 16-byte units in which the written state is kept.
        const std::uint32_t units = lineSize / 16;
        for (std::uint32_t j = l; j < l + m; ++j) {
          if (state.lines.test(j * units)) continue;
          Apply(record, page, j * lineSize, s.at + (j - l) * lineSize, lineSize, false);
          for (std::uint32_t u = 0; u < units; ++u) state.lines.set(j * units + u);
        }
        break;
      }
      case J::LogPage::kRoot | J::LogPage::kDtree: {
        if (std::uint64_t{l} + m > J::kDtreeRootSlots) BadRecord(CORVANE_HERE);
        for (std::uint32_t j = l; j < l + m; ++j) {
          if (state.dtreeRootSlots[i] & (1u << j)) continue;
          // Slot 0 of a directory root is at 32 * 7 = 224 in its inode; slot 1 of the third inode
          // is at 2 * 512 + 256 = 1280.
          Apply(record, page, i * J::kInodeSize + 32 * (j + 7), s.at + (j - l) * 32, 32, false);
          state.dtreeRootSlots[i] = static_cast<std::uint16_t>(state.dtreeRootSlots[i] | (1u << j));
        }
        break;
      }
      default: BadRecord(CORVANE_HERE);
    }
  }

  // In overlay mode the same free lists are built by LayReplayPieces when the page is read.
  if (!overlay_) {
    if ((pageKind & J::LogPage::kNew) && kind == (J::LogPage::kRoot | J::LogPage::kDtree))
      InitDtreeFreeList(std::span<std::uint8_t>(work_.data() + i * J::kInodeSize + J::kInodeTreeRootOffset,
                                                J::kInodeSize - J::kInodeTreeRootOffset),
                        true, blockSize_);
    if ((pageKind & J::LogPage::kNew) && kind == J::LogPage::kDtree) InitDtreeFreeList(work_, false, blockSize_);
  }
  // An extended page waits until the walk is over, because older records may still supply lines
  // that its free list depends on.
  if ((pageKind & J::LogPage::kExtended) && kind == J::LogPage::kDtree) rebuildList_.push_back(page);
  // An inode in use keeps its extent: named in its IAG and allocated.
  for (const std::uint32_t at : inodesInUse) {
    const auto inode = Codec::ViewOver<J::ConstInodeView>(data.data() + at);
    Page& iagPage = IagPage(inode.Number() >> 12);
    const J::IagView iag(std::span<std::uint8_t, J::kPageSize>(iagPage.data(), J::kPageSize));
    iag.Extent((inode.Number() >> 5) % J::kIagExtents).Set(inode.Extent().Length(), inode.Extent().Address());
    MarkRange(inode.Extent().Address(), inode.Extent().Length(), true);
  }
  if (!overlay_) GetPage(page) = work_;
}

}  // namespace resizer
