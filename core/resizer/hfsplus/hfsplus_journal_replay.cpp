// The HFS+ processor's journal: the journal info block and header checked,
// the transactions read from the journal's ring (block list, then its
// blocks), and each block either recorded as an overlay of its home sectors
// (in memory) or written home (write-back, which then empties the journal).
// The journal's own records are little-endian; a big-endian journal is
// refused.
#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>
#include <vector>

#include "core/resizer/hfsplus/hfsplus_processor.h"
#include "core/resizer/library/errors.h"
#include "messages/core_resizer_hfsplus.h"

namespace resizer {

namespace H = Codec::HfsPlus;

namespace {
constexpr std::uint64_t kPieceBytes = 32 * 1024;
}  // namespace

// The journal's data area as a ring of volume byte offsets [begin, end):
// Take queues the next bytes as areas (cut at the ring's end and into pieces
// of at most 32 KiB) and advances; Back moves the position back; Gather reads
// queued areas into one 32 KiB buffer; Locate hands out the next area
// without reading it.
class HFSPlusJournal::Ring {
 public:
  struct Piece {
    const std::uint8_t* data = nullptr;
    std::uint64_t sector = 0;
    std::uint64_t bytes = 0;
  };

  Ring(HFSPlusProcessor& processor, std::uint64_t begin, std::uint64_t end, std::uint64_t position)
      : processor_(processor), begin_(begin), end_(end), position_(position),
        buffer_(kPieceBytes, processor.SectorSize()) {}

  std::uint64_t Position() const { return position_; }
  // Bytes the position has moved forward in all (moves back not taken off),
  // for bounding the walk.
  std::uint64_t Advanced() const { return advanced_; }
  bool Empty() const { return queue_.empty(); }
  void Clear() { queue_.clear(); }

  void Take(std::uint64_t n) {
    queue_.clear();
    if (n >= Size()) ThrowInternalError(CORVANE_HERE, Msg::HfsIntJournalShort);
    const std::uint64_t first = std::min(n, end_ - position_);
    Queue(position_, first);
    Shift(first);
    if (n > first) {
      Queue(position_, n - first);
      Shift(n - first);
    }
  }

  void Back(std::uint64_t n) {
    if (n > Size()) ThrowInternalError(CORVANE_HERE, Msg::HfsIntJournalBuffer);
    if (n <= position_ - begin_)
      position_ -= n;
    else
      position_ = end_ - (n - (position_ - begin_));
  }

  std::optional<Piece> Gather() {
    if (queue_.empty()) return std::nullopt;
    const std::uint32_t ss = processor_.SectorSize();
    Piece piece{buffer_.Data(), queue_.front().first / ss, 0};
    while (!queue_.empty() && piece.bytes < kPieceBytes) {
      Area& area = queue_.front();
      Check(area);
      const std::uint64_t n = std::min(area.bytes, kPieceBytes - piece.bytes);
      processor_.Read(area.first / ss, n / ss, buffer_.Span().subspan(piece.bytes));
      piece.bytes += n;
      area.first += n;
      area.bytes -= n;
      if (area.bytes == 0) queue_.pop_front();
    }
    return piece;
  }

  std::optional<Piece> Locate() {
    if (queue_.empty()) return std::nullopt;
    const Area area = queue_.front();
    Check(area);
    queue_.pop_front();
    return Piece{nullptr, area.first / processor_.SectorSize(), area.bytes};
  }

 private:
  struct Area {
    std::uint64_t first;
    std::uint64_t bytes;
  };
  std::uint64_t Size() const { return end_ - begin_; }
  void Queue(std::uint64_t first, std::uint64_t bytes) {
    for (std::uint64_t done = 0; done < bytes;) {
      const std::uint64_t n = std::min(kPieceBytes, bytes - done);
      queue_.push_back({first + done, n});
      done += n;
    }
  }
  void Shift(std::uint64_t n) {
    if (n >= Size()) ThrowInternalError(CORVANE_HERE, Msg::HfsIntJournalShort);
    position_ += n;
    advanced_ += n;
    if (position_ >= end_) position_ = begin_;
  }
  void Check(const Area& area) const {
    const std::uint32_t ss = processor_.SectorSize();
    if (area.first % ss || area.bytes % ss || area.bytes > kPieceBytes)
      ThrowInternalError(CORVANE_HERE, Msg::HfsIntJournalBuffer);
  }

  HFSPlusProcessor& processor_;
  std::uint64_t begin_, end_, position_;
  std::uint64_t advanced_ = 0;
  AlignedBuffer buffer_;
  std::deque<Area> queue_;
};

void HFSPlusJournal::Read(std::uint64_t first, std::uint64_t count, std::span<std::uint8_t> buffer) {
  processor_.Read(first, count, buffer);
  if (items_.Empty() || count == 0) return;
  const std::uint32_t ss = processor_.SectorSize();
  const hfsplus::SectorArea range(first, first + count - 1);
  AlignedBuffer scratch;
  for (auto sequence = items_.For(range); !sequence.Current().target.Empty(); sequence.Next()) {
    const hfsplus::HFSPlusReplayItem& item = sequence.Current();
    const hfsplus::SectorArea overlap = item.target.Intersect(range);
    if (overlap.Empty()) continue;
    const std::uint64_t n = overlap.Length();
    scratch.Allocate(static_cast<std::size_t>(n * ss), ss);
    processor_.Read(item.source.first + (overlap.first - item.target.first), n, scratch.Span());
    std::memcpy(buffer.data() + (overlap.first - first) * ss, scratch.Data(), static_cast<std::size_t>(n * ss));
  }
}

void HFSPlusJournal::ReadInfoAndHeader() {
  const std::uint32_t blockSize = processor_.BlockSize();
  const std::uint32_t spb = processor_.SectorsPerBlock();
  AlignedBuffer block(blockSize, processor_.SectorSize());
  processor_.Read(std::uint64_t{processor_.JournalInfoBlock()} * spb, spb, block.Span());
  std::memcpy(info_.data(), block.Data(), info_.size());
}

bool HFSPlusJournal::Replay(bool writeBack) {
  if (!(processor_.Attributes() & H::VolumeAttribute::kJournaled) || processor_.JournalInfoBlock() == 0) return false;
  if (!items_.Empty() && !writeBack) return false;
  ReadInfoAndHeader();
  const H::ConstJournalInfoBlockView info(info_);
  size_ = info.Size();
  if (info.Flags() & H::JournalFlag::kOnOtherDevice) ThrowInternalError(CORVANE_HERE, Msg::HfsIntJournalOtherDevice);
  if (info.Flags() & H::JournalFlag::kNeedsInit) return false;
  if (!(info.Flags() & H::JournalFlag::kInFileSystem)) ThrowInternalError(CORVANE_HERE, Msg::HfsIntJournalInfoBlock);

  const std::uint32_t ss = processor_.SectorSize();
  const std::uint64_t blockSize = processor_.BlockSize();
  const std::uint64_t volumeEnd = (std::uint64_t{processor_.BlockCount()} - std::min(processor_.BlockCount(), 2u)) * blockSize;
  const std::uint64_t offset = info.Offset();
  const std::uint64_t size = info.Size();
  if (offset < blockSize || offset >= volumeEnd || offset % ss)
    ThrowInternalError(CORVANE_HERE, Msg::HfsIntJournalOutside);
  if (size < H::kJournalMinSize || size > H::kJournalMaxSize || size >= std::uint64_t{processor_.BlockCount()} * blockSize ||
      offset + size >= volumeEnd)
    ThrowInternalError(CORVANE_HERE, Msg::HfsIntJournalSize);

  AlignedBuffer block(blockSize, ss);
  processor_.Read(offset / ss, blockSize / ss, block.Span());
  std::memcpy(header_.data(), block.Data(), header_.size());
  const H::ConstJournalHeaderView header(header_);
  const std::uint32_t blhdrSize = header.BlhdrSize();
  const std::uint32_t jhdrSize = header.JhdrSize();
  if (header.Magic() != H::kJournalMagic || header.Endian() != H::kJournalEndian || header.Size() != size ||
      blhdrSize < H::kBlockListMinSize || blhdrSize > H::kBlockListMaxSize || jhdrSize == 0 || jhdrSize % ss ||
      header.Start() < jhdrSize || header.Start() >= size || header.End() < jhdrSize || header.End() >= size ||
      H::JournalHeaderChecksum(header) != header.Checksum())
    ThrowInternalError(CORVANE_HERE, Msg::HfsIntJournalHeader);
  if (header.Start() == header.End()) return false;

  const std::uint64_t end = offset + header.End();
  Ring ring(processor_, offset + jhdrSize, offset + size, offset + header.Start());
  std::vector<std::uint8_t> list(blhdrSize);
  for (;;) {
    // A transaction: its block list, then its blocks in list order. The walk
    // ends at the header's end. Every byte is passed at most twice in one
    // round (blocks with checksums are read, then replayed): a walk past that
    // without meeting the end goes round in circles.
    if (ring.Position() == end) break;
    if (ring.Advanced() > 2 * size) ThrowInternalError(CORVANE_HERE, Msg::HfsIntJournalBuffer);
    std::fill(list.begin(), list.end(), 0);
    ring.Take(blhdrSize);
    std::uint64_t copied = 0;
    std::optional<Ring::Piece> piece = ring.Gather();
    if (!piece || piece->bytes < H::BlockListHeaderView::kSize) ThrowInternalError(CORVANE_HERE, Msg::HfsIntJournalBuffer);
    const auto head = Codec::ViewOver<H::ConstBlockListHeaderView>(piece->data);
    if (H::BlockListHeaderChecksum(head) != head.Checksum()) ThrowInternalError(CORVANE_HERE, Msg::HfsIntJournalBuffer);
    const std::uint64_t listBytes = (std::uint64_t{head.NumBlocks()} + 1) * H::kBlockInfoSize;
    // A list that claims more entries than its header's space holds.
    if (listBytes > blhdrSize) ThrowInternalError(CORVANE_HERE, Msg::HfsIntJournalBuffer);
    while (copied < listBytes) {
      if (!piece) ThrowInternalError(CORVANE_HERE, Msg::HfsIntJournalBuffer);
      const std::uint64_t n = std::min(piece->bytes, listBytes - copied);
      std::memcpy(list.data() + copied, piece->data, n);
      copied += n;
      if (copied < listBytes) piece = ring.Gather();
    }
    ring.Clear();

    const auto listHead = Codec::ViewOver<H::ConstBlockListHeaderView>(list.data());
    const std::uint32_t blocks = listHead.NumBlocks();
    const bool checksums = (listHead.Flags() & H::kBlockListChecksums) != 0;
    const auto entry = [&](std::uint32_t i) {
      return Codec::ViewOver<H::ConstBlockInfoView>(list.data() + H::kBlockInfoSize * (i + 1));
    };
    // The next list lies bytes_used past this one, the blocks take their
    // sizes in order: a list whose two sums differ would have the replay
    // write other bytes than the ones it walked (and checked).
    std::uint64_t listed = blhdrSize;
    for (std::uint32_t i = 1; i < blocks; ++i) listed += entry(i).Bsize();
    if (listed != listHead.BytesUsed()) ThrowInternalError(CORVANE_HERE, Msg::HfsIntJournalBuffer);
    std::vector<std::uint32_t> sums(blocks, 0);
    bool bad = false;
    if (checksums) {
      for (std::uint32_t i = 1; i < blocks && !bad; ++i) {
        const auto e = entry(i);
        ring.Take(e.Bsize());
        if (e.Bnum() == H::kSkippedBlock) continue;
        piece = ring.Gather();
        if (!piece || piece->bytes != e.Bsize()) ThrowInternalError(CORVANE_HERE, Msg::HfsIntJournalBuffer);
        sums[i] = H::JournalChecksum(std::span<const std::uint8_t>(piece->data, piece->bytes));
        bad = sums[i] != e.Next();
      }
      // A transaction whose blocks do not match their checksums was never
      // completed: it and everything behind it are left out.
      if (bad) break;
      ring.Back(listHead.BytesUsed() - std::min<std::uint64_t>(listHead.BytesUsed(), blhdrSize));
    }
    for (std::uint32_t i = 1; i < blocks; ++i) {
      const auto e = entry(i);
      ring.Take(e.Bsize());
      if (e.Bnum() == H::kSkippedBlock) continue;
      if (checksums && sums[i] != e.Next()) ThrowInternalError(CORVANE_HERE, Msg::HfsIntJournalBuffer);
      std::uint64_t done = 0;
      while (!ring.Empty()) {
        piece = writeBack ? ring.Gather() : ring.Locate();
        const std::uint64_t sectors = piece->bytes / ss;
        if (writeBack) {
          processor_.Write(e.Bnum() + done, sectors, std::span<const std::uint8_t>(piece->data, piece->bytes));
        } else {
          items_.Add(hfsplus::HFSPlusReplayItem(hfsplus::SectorArea(e.Bnum() + done, e.Bnum() + done + sectors - 1),
                                                hfsplus::SectorArea(piece->sector, piece->sector + sectors - 1)));
        }
        done += sectors;
        if (done * ss == e.Bsize() && !ring.Empty()) ThrowInternalError(CORVANE_HERE, Msg::HfsIntJournalBuffer);
      }
    }
  }

  if (writeBack) {
    std::fill(block.Data(), block.Data() + block.Size(), 0);
    const H::JournalHeaderView copy(header_);
    copy.SetStart(copy.End());
    copy.SetChecksum(H::JournalHeaderChecksum(H::ConstJournalHeaderView(header_)));
    std::memcpy(block.Data(), header_.data(), header_.size());
    processor_.Write(offset / ss, blockSize / ss, block.Span());
  }
  return true;
}

}  // namespace resizer
