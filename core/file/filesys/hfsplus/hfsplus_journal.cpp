// Metadata I/O of the HFS+ driver through the buffer cache, and the journal:
// its checks, its replay into memory or home, and the walk over its
// transactions.
#include "core/file/filesys/hfsplus/hfsplus_journal.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/file/filesys/filesys_errors.h"

namespace hfsplus {

namespace H = Codec::HfsPlus;

// ---------------------------------------------------------------------------
// Replay items

HFSPlusReplayItem::HFSPlusReplayItem(const SectorArea& t, const SectorArea& s) : target(t), source(s) {
  // Over maps sectors by their distance from the start, which works only when both areas are
  // equally long.
  if (t.Length() != s.Length()) filesys::Unsupported(CORVANE_HERE);
}

// Narrows the item to a part of its target and moves the source by the same distance. With target
// 100-107 and source 500-507, the part 104-105 gives a skip of 4 and source 504-505. A part
// outside the target is refused.
HFSPlusReplayItem HFSPlusReplayItem::Over(const SectorArea& part) const {
  if (part.Empty() || part.Intersect(target) != part) filesys::Corrupted(CORVANE_HERE);
  const std::uint64_t skip = part.first - target.first;
  return HFSPlusReplayItem(part, SectorArea::FromStart(source.first + skip, part.Length()));
}

// Keeps the map free of overlaps, keyed by first target sector, with the newest item winning.
// Adding 102-103 over 100-107 leaves 100-101, 102-103 and 104-107, the outer two still reading
// from the old source.
void HFSPlusReplayItemsMap::Add(const HFSPlusReplayItem& item) {
  if (item.target.Empty()) return;
  // The older items over the new one's sectors: one may start in front of it.
  auto it = items_.upper_bound(item.target.first);
  // Since stored items do not overlap, only the one directly in front can reach into the new
  // target.
  if (it != items_.begin() && std::prev(it)->second.target.Overlaps(item.target)) --it;
  std::vector<HFSPlusReplayItem> older;
  // The overlapped items are all taken out before their remains go back in, so the loop does not
  // meet pieces it has just made.
  while (it != items_.end() && it->first <= item.target.last) {
    older.push_back(it->second);
    it = items_.erase(it);
  }
  for (const HFSPlusReplayItem& o : older) {
    const SectorArea before = o.target.PartBefore(item.target), after = o.target.PartAfter(item.target);
    if (!before.Empty()) items_[before.first] = o.Over(before);
    if (!after.Empty()) items_[after.first] = o.Over(after);
  }
  items_[item.target.first] = item;
}

// Gives the range of items that touch the area, in target order. The result holds iterators into
// the map, so it must not be used after an Add that removes those items.
HFSPlusReplaySequence HFSPlusReplayItemsMap::For(const SectorArea& area) const {
  if (area.Empty()) return Sequence(items_.end(), items_.end());
  // An item that starts exactly at area.first lies before this bound, so the step back is needed
  // for it as well as for one that starts earlier and reaches in.
  auto first = items_.upper_bound(area.first);
  if (first != items_.begin() && std::prev(first)->second.target.Overlaps(area)) --first;
  if (first == items_.end() || !first->second.target.Overlaps(area)) return Sequence(items_.end(), items_.end());
  return Sequence(first, items_.upper_bound(area.last));
}

std::vector<HFSPlusReplayItem> HFSPlusReplayItemsMap::Items() const {
  std::vector<HFSPlusReplayItem> out;
  for (const auto& [first, item] : items_) out.push_back(item);
  return out;
}

// Writes the areas in set order and removes each one only after its write succeeded, so after an
// error the failed area and those behind it are still in the set for another flush.
void FlushAreas(FileSystemDriver* driver, std::set<SectorArea>& areas) {
  while (!areas.empty()) {
    const SectorArea area = *areas.begin();
    const Common::Error e = driver->WriteBuffersBetween(area.first, area.last);
    if (e.HasError()) filesys::Raise(CORVANE_HERE, Msg::Id::FileWriteError, e);
    areas.erase(areas.begin());
  }
}

namespace {

// The cache keeps a buffer by its first sector with the length it was first
// asked for, so a run of sectors may lie in several buffers of other
// lengths: these walk it buffer by buffer.
void ReadSectors(FileSystemDriver* driver, std::uint64_t sector, std::uint64_t count, std::uint8_t* out) {
  const std::uint32_t sectorSize = driver->SectorSize();
  while (count) {
    FileSystemDriver::Buffer b = driver->GetBuffer(sector, count);
    // The buffer can be shorter than the request or longer than what is left. Reading 8 sectors
    // through buffers of 4 takes two rounds.
    const std::uint64_t n = std::min<std::uint64_t>(b.Count(), count);
    // A buffer without sectors would leave count unchanged and the loop would never end.
    if (n == 0) filesys::Raise(CORVANE_HERE, Msg::Id::FileReadError);
    std::memcpy(out, b.Data(), n * sectorSize);
    out += n * sectorSize;
    sector += n;
    count -= n;
  }
}

void WriteSectors(FileSystemDriver* driver, std::uint64_t sector, std::uint64_t count, const std::uint8_t* in,
                  std::set<SectorArea>& written) {
  const std::uint32_t sectorSize = driver->SectorSize();
  while (count) {
    FileSystemDriver::Buffer b = driver->GetBuffer(sector, count);
    const std::uint64_t n = std::min<std::uint64_t>(b.Count(), count);
    if (n == 0) filesys::Raise(CORVANE_HERE, Msg::Id::FileWriteError);
    // The buffer is prepared before its bytes change and marked dirty after the copy.
    b.PrepareToWrite();
    std::memcpy(b.Data(), in, n * sectorSize);
    b.SetDirty();
    // The area of the whole buffer is recorded, not just the n sectors, so the later flush covers
    // all of the buffer that became dirty.
    written.insert(SectorArea::FromStart(b.Sector(), b.Count()));
    in += n * sectorSize;
    sector += n;
    count -= n;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Metadata objects

void JournaledFileSystemObject::CheckRange(const void* buffer, std::uint64_t offset, std::uint32_t size,
                                           const Common::ErrorLocation& where) {
  const std::uint64_t end = Size();
  // The size is compared with what is left instead of adding it to the offset, which could
  // overflow. With 4096 bytes, offset 4000 and size 100, 100 > 96 is refused. An offset at the end
  // is refused even for size 0.
  if (!buffer || offset >= end || size > end - offset) filesys::Unsupported(where);
}

HFSPlusReplayItem JournaledFileSystemObject::FindReplayItem(SectorArea& area) const {
  if (volume_.replayItems.Empty()) return {};
  const HFSPlusReplayItem item = volume_.replayItems.For(area).Current();
  // With no item over the area, the area stays as it was and the empty item tells the caller that
  // nothing replaces it.
  if (!item.target.Overlaps(area)) return {};
  const SectorArea before = area.PartBefore(item.target);
  area = before.Empty() ? area.Intersect(item.target) : before;
  return item;
}

// Brings the journaled blocks home before metadata is changed. Replay flushes the blocks itself
// but leaves the emptied header dirty, so a second flush is needed for it.
void JournaledFileSystemObject::CompleteReplay() {
  HFSPlusJournal* journal = volume_.journal;
  if (!journal || journal->Clean()) return;
  journal->Replay(true);
  journal->FlushWrittenAreas();
}

template <typename Piece>
void JournaledFileSystemObject::ForEachPiece(std::uint64_t offset, std::uint32_t size, std::uint32_t& done,
                                             Piece&& piece) {
  const std::uint32_t sectorSize = volume_.driver->SectorSize();
  while (done < size) {
    // AreaByOffset gives the run that holds the offset. An empty one ends the loop early, and the
    // caller learns of it from done being less than size.
    SectorArea area = AreaByOffset(offset);
    if (area.Empty()) return;
    const std::uint32_t inSector = static_cast<std::uint32_t>(offset % sectorSize);
    // Limits the area to the sectors still needed, rounded up. With 512-byte sectors, 100 bytes
    // into the sector and 1000 bytes left, (100 + 1000 + 511) / 512 gives 3.
    area.TruncateTo((std::uint64_t{inSector} + (size - done) + sectorSize - 1) / sectorSize);
    const HFSPlusReplayItem item = FindReplayItem(area);
    FileSystemDriver::Buffer b = volume_.driver->GetBuffer(area.first, area.Length());
    // A buffer cached earlier at this sector may hold fewer sectors than
    // asked: its own length bounds the piece.
    const std::uint64_t sectors = std::min<std::uint64_t>(area.Length(), b.Count());
    const std::uint64_t held = sectors * sectorSize;
    // inSector is less than one sector, so this fails only for a buffer without sectors. Past it n
    // is at least 1 and the loop makes progress.
    if (held <= inSector) filesys::Corrupted(CORVANE_HERE);
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(held - inSector, size - done));
    piece(b, item.target.Empty() ? HFSPlusReplayItem() : item.Over(SectorArea::FromStart(area.first, sectors)),
          inSector, n);
    // Advanced only after the piece is handled, because the callbacks use done as their position
    // in the caller's buffer.
    done += n;
    offset += n;
  }
}

void JournaledFileSystemObject::Read(void* buffer, std::uint64_t offset, std::uint32_t size, std::uint32_t& done) {
  done = 0;
  CheckRange(buffer, offset, size, CORVANE_HERE);
  auto* out = static_cast<std::uint8_t*>(buffer);
  // Replay items can remain in memory after the journal was brought home. By then the home sectors
  // may have been written again, so the journal's older copy must no longer go over them.
  const bool journaled = volume_.journal && !volume_.journal->Clean();
  ForEachPiece(offset, size, done,
               [&](FileSystemDriver::Buffer& b, const HFSPlusReplayItem& item, std::uint32_t inSector,
                   std::uint32_t n) {
                 // The journal's copy of these sectors goes over the cached
                 // home sectors (which stay clean: the disk is not changed).
                 if (journaled && !item.target.Empty() && item.source != item.target)
                   ReadSectors(volume_.driver, item.source.first, item.source.Length(), b.Data());
                 std::memcpy(out + done, b.Data() + inSector, n);
               });
}

void JournaledFileSystemObject::Write(const void* buffer, std::uint64_t offset, std::uint32_t size,
                                      std::uint32_t& done) {
  done = 0;
  // A read-only volume is refused before CompleteReplay, which would itself write to the disk.
  if (volume_.readOnly) filesys::Unsupported(CORVANE_HERE);
  CheckRange(buffer, offset, size, CORVANE_HERE);
  // Must come before the first change: while the journal is not clean, Read puts its copy over the
  // cached sectors and would hide the new bytes. A write of part of a sector also needs the
  // current contents around it.
  CompleteReplay();
  const auto* in = static_cast<const std::uint8_t*>(buffer);
  ForEachPiece(offset, size, done,
               [&](FileSystemDriver::Buffer& b, const HFSPlusReplayItem&, std::uint32_t inSector, std::uint32_t n) {
                 b.PrepareToWrite();
                 std::memcpy(b.Data() + inSector, in + done, n);
                 b.SetDirty();
                 // Recorded piece by piece, so if a later piece fails, the sectors already changed
                 // are still known to Flush.
                 writtenAreas_.insert(SectorArea::FromStart(b.Sector(), b.Count()));
                 MarkModified();
               });
}

void JournaledFileSystemObject::GetPhysLocation(std::uint64_t offset, std::uint64_t& startSector,
                                                std::uint64_t& runLength) {
  // Gives the home location, counted in sectors; a newer copy in the journal is not considered.
  const SectorArea area = AreaByOffset(offset);
  startSector = area.first;
  runLength = area.Length();
}

void JournaledFileSystemObject::Truncate(std::uint64_t) { filesys::Unsupported(CORVANE_HERE); }

void JournaledFileSystemObject::SetTime(std::int64_t, std::int64_t, std::int64_t) {
  filesys::Unsupported(CORVANE_HERE);
}

void JournaledFileSystemObject::Flush() {
  FlushAreas(volume_.driver, writtenAreas_);
  // Reached only when each area was written, as FlushAreas raises on an error and so leaves the
  // object marked as modified.
  modified_ = false;
}

// ---------------------------------------------------------------------------
// The walk over the transactions
//
// The journal's data area runs from its header's end (jhdr_size) to the
// journal's end and wraps. A transaction is a block list of blhdr_size bytes
// (header, reserved entry 0, then one 16-byte entry per block) and the
// blocks' bytes in entry order. Every piece read lies in whole sectors and
// within one allocation block.

class HFSPlusJournal::Walk {
 public:
  // The header must already have passed ReadJournalHeader, as its start and end are used here
  // without another check. They count from the journal's start, and adding Offset() turns them
  // into byte positions in the volume.
  Walk(HFSPlusJournal& journal, bool writeHome)
      : journal_(journal),
        driver_(journal.volume_.driver),
        sectorSize_(driver_->SectorSize()),
        writeHome_(writeHome) {
    const H::ConstJournalHeaderView header(journal.header_);
    areaStart_ = journal.Offset() + header.JhdrSize();
    areaEnd_ = journal.Offset() + journal.Size();
    position_ = journal.Offset() + header.Start();
    end_ = journal.Offset() + header.End();
    blhdrSize_ = header.BlhdrSize();
  }

  // Takes one transaction at a time until position_ meets end_ exactly. ReadBlockList must run
  // first, because the other steps use the list, the count and the byte total it leaves in the
  // members.
  void Run() {
    while (position_ != end_) {
      ReadBlockList();
      // The transaction must end at or before the journal's end.
      if (bytesUsed_ > Distance(position_, end_)) filesys::Corrupted(CORVANE_HERE);
      if (!ChecksumsHold()) return;  // this transaction and those after it never committed
      // Applied only after all its blocks were checked, so no part of a transaction with a bad
      // block takes effect.
      Apply();
      position_ = Advance(position_, bytesUsed_);
    }
  }

 private:
  struct Piece {
    std::uint64_t byte;    // first byte in the volume
    std::uint32_t length;  // bytes
  };

  std::uint64_t AreaSize() const { return areaEnd_ - areaStart_; }
  std::uint64_t Advance(std::uint64_t at, std::uint64_t n) const {
    // As n is less than the area, one subtraction is enough for the wrap. In an area from 4608 to
    // 12800, 1024 bytes on from 12288 is 13312, which becomes 5120.
    if (n >= AreaSize()) filesys::Corrupted(CORVANE_HERE);
    at += n;
    return at >= areaEnd_ ? at - AreaSize() : at;
  }
  // Bytes from `from` forward to `to` through the wrap.
  std::uint64_t Distance(std::uint64_t from, std::uint64_t to) const {
    // Equal positions give 0, not a full round. In an area from 4608 to 12800, going from 12288 to
    // 5120 is 5120 + 8192 - 12288 = 1024 bytes.
    return to >= from ? to - from : to + AreaSize() - from;
  }

  // The pieces of the n bytes at `at`: at most an allocation block each, and
  // split at the wrap.
  std::vector<Piece> Pieces(std::uint64_t at, std::uint64_t n) const {
    // A run as long as the area or longer would come back to its own first bytes.
    if (n >= AreaSize()) filesys::Corrupted(CORVANE_HERE);
    std::vector<Piece> pieces;
    const std::uint32_t chunk = journal_.blockSize_;
    while (n) {
      // With the area ending at 12800 and starting at 4608, 1024 bytes at 12288 become 512 bytes
      // at 12288 and 512 at 4608.
      const std::uint64_t room = std::min<std::uint64_t>(areaEnd_ - at, chunk);
      const auto length = static_cast<std::uint32_t>(std::min(room, n));
      // The buffer cache works in whole sectors, so a position or length that is not a multiple
      // cannot be read. This also catches a block list size that the header check let through.
      if (at % sectorSize_ || length % sectorSize_) filesys::Corrupted(CORVANE_HERE);
      pieces.push_back({at, length});
      n -= length;
      at += length;
      if (at == areaEnd_) at = areaStart_;
    }
    return pieces;
  }

  // Reads the n bytes at `at` into `out`.
  void ReadBytes(std::uint64_t at, std::uint64_t n, std::uint8_t* out) const {
    for (const Piece& p : Pieces(at, n)) {
      // Both divisions are exact, because Pieces refused anything not aligned to sectors. The
      // caller provides room for n bytes.
      ReadSectors(driver_, p.byte / sectorSize_, p.length / sectorSize_, out);
      out += p.length;
    }
  }

  // The block list at position_, checked before anything of it is used: its
  // entries fit its size, its byte count is the list and the blocks, and each
  // block is whole sectors inside the volume.
  void ReadBlockList() {
    list_.assign(blhdrSize_, 0);
    ReadBytes(position_, blhdrSize_, list_.data());
    const H::ConstBlockListHeaderView header(std::span<const std::uint8_t, 32>(list_.data(), 32));
    // Tested before the count and sizes are used. A mismatch here is an error, while a bad block
    // checksum later only ends the walk.
    if (H::BlockListHeaderChecksum(header) != header.Checksum()) filesys::Corrupted(CORVANE_HERE);
    count_ = header.NumBlocks();
    // The header takes the place of one entry, hence the + 1. This keeps Entry(count_ - 1) inside
    // list_, and the 64-bit sum cannot wrap for a very large count.
    if ((std::uint64_t{count_} + 1) * H::kBlockInfoSize > blhdrSize_) filesys::Corrupted(CORVANE_HERE);
    checksums_ = header.Flags() & H::kBlockListChecksums;
    bytesUsed_ = header.BytesUsed();
    std::uint64_t sum = blhdrSize_;
    for (std::uint32_t i = 1; i < count_; ++i) {
      const H::ConstBlockInfoView entry = Entry(i);
      const std::uint32_t bytes = entry.Bsize();
      if (bytes == 0 || bytes % sectorSize_) filesys::Corrupted(CORVANE_HERE);
      // A skipped block has no home, so its number is not checked, but its bytes still lie in the
      // journal and count towards the sum.
      if (entry.Bnum() != H::kSkippedBlock) {
        const std::uint64_t sectors = driver_->SectorCount();
        // The number is compared first, so the subtraction cannot go below zero, and no sum is
        // formed that could overflow.
        if (entry.Bnum() >= sectors || bytes / sectorSize_ > sectors - entry.Bnum()) filesys::Corrupted(CORVANE_HERE);
      }
      sum += bytes;
    }
    // Run moves on by bytesUsed_ while the blocks are found by adding up their sizes; the two must
    // agree or the next list would be read from the wrong place.
    if (sum != bytesUsed_) filesys::Corrupted(CORVANE_HERE);
  }

  H::ConstBlockInfoView Entry(std::uint32_t i) const {
    // The 16 header bytes come before entry 0, so entry 1, the first one used, starts at byte 32.
    return H::ConstBlockInfoView(std::span<const std::uint8_t, 16>(list_.data() + 16 * (i + 1), 16));
  }

  // With block checksums, every block must match its entry; a block that
  // does not ends the replay before its transaction.
  bool ChecksumsHold() {
    // Without the flag the entries carry no checksums to compare, and the transaction is accepted
    // as it is.
    if (!checksums_) return true;
    std::uint64_t at = Advance(position_, blhdrSize_);
    for (std::uint32_t i = 1; i < count_; ++i) {
      const H::ConstBlockInfoView entry = Entry(i);
      if (entry.Bnum() != H::kSkippedBlock) {
        // A journaled block is one metadata unit: a node or a bitmap block.
        if (entry.Bsize() > kMaxCheckedBlock) filesys::Corrupted(CORVANE_HERE);
        block_.resize(entry.Bsize());
        ReadBytes(at, entry.Bsize(), block_.data());
        // In this mode the entry's next field holds the block's checksum.
        if (H::JournalChecksum(block_) != entry.Next()) return false;
      }
      // Also done for a skipped block, whose bytes must be stepped over to reach the next one.
      at = Advance(at, entry.Bsize());
    }
    return true;
  }

  // Goes over the blocks again in list order. In memory, a later block for the same sectors
  // replaces the earlier one through Add; when writing home, the later write goes over the
  // earlier.
  void Apply() {
    std::uint64_t at = Advance(position_, blhdrSize_);
    for (std::uint32_t i = 1; i < count_; ++i) {
      const H::ConstBlockInfoView entry = Entry(i);
      if (entry.Bnum() != H::kSkippedBlock) {
        // The entry gives the home as a sector number, whereas positions in the journal are bytes.
        std::uint64_t home = entry.Bnum();
        for (const Piece& p : Pieces(at, entry.Bsize())) {
          const SectorArea target = SectorArea::FromStart(home, p.length / sectorSize_);
          const SectorArea source = SectorArea::FromStart(p.byte / sectorSize_, p.length / sectorSize_);
          if (writeHome_)
            WriteHome(target, source);
          else
            journal_.volume_.replayItems.Add(HFSPlusReplayItem(target, source));
          // The home is contiguous even where the journal copy wraps: a block of two 512-byte
          // sectors for sector 200 that is split at the wrap goes to 200 and then 201.
          home += target.Length();
        }
      }
      at = Advance(at, entry.Bsize());
    }
  }

  // Goes through block_ because source and target may lie in buffers of different lengths. The
  // areas are collected in the journal, so that Replay can flush them before it empties the
  // header.
  void WriteHome(const SectorArea& target, const SectorArea& source) {
    block_.resize(source.Length() * sectorSize_);
    ReadSectors(driver_, source.first, source.Length(), block_.data());
    WriteSectors(driver_, target.first, target.Length(), block_.data(), journal_.writtenAreas_);
  }

  static constexpr std::uint32_t kMaxCheckedBlock = 32768;

  HFSPlusJournal& journal_;
  FileSystemDriver* driver_;
  std::uint32_t sectorSize_;
  bool writeHome_;
  // These four are byte positions in the volume; position_ and end_ lie in the area from
  // areaStart_ up to but not including areaEnd_.
  std::uint64_t areaStart_ = 0, areaEnd_ = 0, position_ = 0, end_ = 0;
  std::uint32_t blhdrSize_ = 0;
  std::vector<std::uint8_t> list_;
  // Scratch space for ChecksumsHold and WriteHome; its contents do not outlast one block.
  std::vector<std::uint8_t> block_;
  std::uint32_t count_ = 0;
  bool checksums_ = false;
  std::uint64_t bytesUsed_ = 0;
};

// ---------------------------------------------------------------------------
// The journal

HFSPlusJournal::HFSPlusJournal(VolumeContext& volume, H::ConstVolumeHeaderView rawHeader)
    : volume_(volume),
      attributes_(rawHeader.Attributes()),
      journalInfoBlock_(rawHeader.JournalInfoBlock()),
      blockSize_(rawHeader.BlockSize()),
      totalBlocks_(rawHeader.TotalBlocks()) {
  FileSystemDriver* driver = volume_.driver;
  const std::uint32_t sectorSize = driver->SectorSize();
  if (!(attributes_ & H::VolumeAttribute::kJournaled) || journalInfoBlock_ == 0) filesys::Unsupported(CORVANE_HERE);
  if (blockSize_ < sectorSize || blockSize_ % sectorSize) filesys::Corrupted(CORVANE_HERE);
  // Turns the allocation block into a sector: block 2 with 4096-byte blocks and 512-byte sectors
  // is sector 16. The test above guarantees a whole number of sectors per block.
  const std::uint64_t infoSector = std::uint64_t{journalInfoBlock_} * (blockSize_ / sectorSize);
  if (infoSector >= driver->SectorCount()) filesys::Corrupted(CORVANE_HERE);
  {
    FileSystemDriver::Buffer b = driver->GetBuffer(infoSector, 1);
    // Offset() and Size() read from info_, so they mean something only after this copy.
    std::memcpy(info_.data(), b.Data(), std::min<std::size_t>(info_.size(), sectorSize));
  }
  const H::ConstJournalInfoBlockView info(info_);
  if (info.Flags() & H::JournalFlag::kOnOtherDevice) filesys::Unsupported(CORVANE_HERE);
  if (!(info.Flags() & H::JournalFlag::kInFileSystem)) filesys::Corrupted(CORVANE_HERE);
  const std::uint64_t volumeBytes = std::uint64_t{totalBlocks_} * blockSize_;
  if (Offset() < blockSize_ || Offset() >= volumeBytes) filesys::Corrupted(CORVANE_HERE);
  // Size and offset are each bounded by the volume's length before their sum is tested.
  if (Size() < H::kJournalMinSize || Size() > H::kJournalMaxSize || Size() >= volumeBytes ||
      Offset() + Size() >= volumeBytes)
    filesys::Corrupted(CORVANE_HERE);
  // The header is found by dividing the offset by the sector size, which needs an exact multiple.
  if (Offset() % sectorSize) filesys::Unsupported(CORVANE_HERE);
  // A journal that still needs its first setup has no header to check, so this comes before
  // ReadJournalHeader. On a read-only volume it is left as it is.
  if (info.Flags() & H::JournalFlag::kNeedsInit) {
    if (volume_.readOnly) return;
    Initialize();
    FlushWrittenAreas();
    return;
  }
  ReadJournalHeader();
  const H::ConstJournalHeaderView header(header_);
  // Equal start and end mean that no transaction is waiting. Otherwise the blocks are only mapped
  // in memory, and home sectors stay untouched until the first metadata write calls
  // CompleteReplay.
  if (header.Start() == header.End())
    clean_ = true;
  else
    Replay(false);
}

std::uint64_t HFSPlusJournal::Offset() const { return H::ConstJournalInfoBlockView(info_).Offset(); }
std::uint64_t HFSPlusJournal::Size() const { return H::ConstJournalInfoBlockView(info_).Size(); }

void HFSPlusJournal::ReadJournalHeader() {
  FileSystemDriver* driver = volume_.driver;
  const std::uint32_t sectorSize = driver->SectorSize();
  {
    FileSystemDriver::Buffer b = driver->GetBuffer(Offset() / sectorSize, 1);
    std::memcpy(header_.data(), b.Data(), std::min<std::size_t>(header_.size(), sectorSize));
  }
  const H::ConstJournalHeaderView header(header_);
  // Read little-endian only: a header written big-endian fails here.
  if (header.Magic() != H::kJournalMagic || header.Endian() != H::kJournalEndian) filesys::Corrupted(CORVANE_HERE);
  // The size is stored in both the info block and the header, and the walk takes its wrap from it,
  // so they must agree.
  if (header.Size() != Size()) filesys::Corrupted(CORVANE_HERE);
  if (header.BlhdrSize() < H::kBlockListMinSize || header.BlhdrSize() > H::kBlockListMaxSize)
    filesys::Corrupted(CORVANE_HERE);
  // The data area begins where the header ends, so this size must be a whole number of sectors for
  // the area to start on one.
  if (header.JhdrSize() == 0 || header.JhdrSize() % sectorSize) filesys::Corrupted(CORVANE_HERE);
  // Both positions must lie in the data area, past the header and before the end; Distance and
  // Advance rely on that.
  if (header.Start() < header.JhdrSize() || header.Start() >= header.Size() || header.End() < header.JhdrSize() ||
      header.End() >= header.Size())
    filesys::Corrupted(CORVANE_HERE);
  if (H::JournalHeaderChecksum(header) != header.Checksum()) filesys::Corrupted(CORVANE_HERE);
}

// With writeHome false it fills the volume's replay items, with true it writes the blocks home and
// empties the journal. The result tells whether a walk was made, not that each transaction was
// applied.
bool HFSPlusJournal::Replay(bool writeHome) {
  if (!(attributes_ & H::VolumeAttribute::kJournaled) || journalInfoBlock_ == 0) return false;
  // A second replay into memory would add the same items again. Writing home does not use the
  // items, it walks the journal anew.
  if (!writeHome && !volume_.replayItems.Empty()) return false;
  const H::ConstJournalHeaderView header(header_);
  // A magic of 0 means that no header was loaded, as when a read-only volume has a journal
  // awaiting its setup.
  if (header.Magic() == 0 || header.Start() == header.End()) return false;
  Walk(*this, writeHome).Run();
  if (writeHome) {
    // The journal is emptied only once every block it held is home: a drive
    // lost in between leaves the transactions to be replayed at the next
    // mount instead of an empty journal over old blocks.
    FlushWrittenAreas();
    WriteEmptyHeader();
    clean_ = true;
  }
  return true;
}

// Only changes the cached sector; the caller still has to flush it.
void HFSPlusJournal::WriteEmptyHeader() {
  const H::JournalHeaderView header(header_);
  // Moving the start up to the end makes the journal empty without touching the old transactions.
  header.SetStart(header.End());
  // Computed after the start was changed, otherwise ReadJournalHeader would refuse the header at
  // the next mount.
  header.SetChecksum(H::JournalHeaderChecksum(H::ConstJournalHeaderView(header_)));
  FileSystemDriver::Buffer b = volume_.driver->GetBuffer(Offset() / volume_.driver->SectorSize(), 1);
  b.PrepareToWrite();
  std::memcpy(b.Data(), header_.data(), header_.size());
  b.SetDirty();
  writtenAreas_.insert(SectorArea::FromStart(b.Sector(), 1));
}

void HFSPlusJournal::Initialize() {
  if (volume_.readOnly) filesys::Unsupported(CORVANE_HERE);
  FileSystemDriver* driver = volume_.driver;
  const std::uint32_t sectorSize = driver->SectorSize();
  header_.fill(0);
  const H::JournalHeaderView header(header_);
  header.SetMagic(H::kJournalMagic);
  header.SetEndian(H::kJournalEndian);
  // The header takes one sector, and start and end both point right behind it, which is an empty
  // journal.
  header.SetStart(sectorSize);
  header.SetEnd(sectorSize);
  header.SetSize(Size());
  header.SetBlhdrSize(H::kBlockListMaxSize);
  header.SetJhdrSize(sectorSize);
  // Set last, because the checksum must match the fields filled in above.
  header.SetChecksum(H::JournalHeaderChecksum(H::ConstJournalHeaderView(header_)));
  {
    FileSystemDriver::Buffer b = driver->GetBuffer(Offset() / sectorSize, 1);
    b.PrepareToWrite();
    // Clears the rest of the sector as well, beyond the bytes that header_ covers.
    std::memset(b.Data(), 0, sectorSize);
    std::memcpy(b.Data(), header_.data(), header_.size());
    b.SetDirty();
    writtenAreas_.insert(SectorArea::FromStart(b.Sector(), 1));
  }
  const H::JournalInfoBlockView info(info_);
  // Only this flag is cleared, the other contents of the info block go back as they were read.
  // With the flag gone the next mount reads the header instead of making a new one.
  info.SetFlags(info.Flags() & ~H::JournalFlag::kNeedsInit);
  FileSystemDriver::Buffer b = driver->GetBuffer(std::uint64_t{journalInfoBlock_} * (blockSize_ / sectorSize), 1);
  b.PrepareToWrite();
  std::memcpy(b.Data(), info_.data(), std::min<std::size_t>(info_.size(), sectorSize));
  b.SetDirty();
  // As with the header, the sector is only recorded here; the constructor flushes both after this
  // call.
  writtenAreas_.insert(SectorArea::FromStart(b.Sector(), 1));
}

}  // namespace hfsplus
