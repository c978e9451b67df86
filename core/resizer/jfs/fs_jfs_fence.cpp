#include "core/resizer/jfs/fs_jfs_fence.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "core/codec/crc32c.h"
#include "core/codec/jfs/jfs_codec.h"
#include "core/resizer/jfs/jfs_processor.h"
#include "core/resizer/library/errors.h"
#include "messages/core_resizer_jfs.h"

namespace resizer {

namespace {
namespace J = Codec::Jfs;

std::uint32_t Crc(std::span<const std::uint8_t> bytes) { return Codec::Crc32cUpdate(bytes.data(), bytes.size(), 0); }

[[noreturn]] void RefuseChanged(const Common::ErrorLocation& where) {
  Common::Error why(where, Msg::Id::JfsMoveChanged, Msg::JfsMoveChanged);
  throw ResizeImpossible(where, why);
}
}  // namespace

JfsMoveFence::JfsMoveFence(Bitmap needed, std::int64_t shiftBlocks, std::uint32_t sectorsPerBlock,
                           std::uint32_t sectorSize)
    : needed_(std::move(needed)), shift_(shiftBlocks), sectorsPerBlock_(sectorsPerBlock), sectorSize_(sectorSize) {}

bool JfsMoveFence::Covers(std::uint64_t first, std::uint64_t count) const {
  if (count == 0) return false;
  if (const auto next = heldRanges_.lower_bound(first + count);
      next != heldRanges_.begin() && std::prev(next)->second > first)
    return true;
  const std::int64_t from = static_cast<std::int64_t>(first / sectorsPerBlock_) + shift_;
  const std::int64_t to = static_cast<std::int64_t>((first + count - 1) / sectorsPerBlock_) + shift_ + 1;
  const std::int64_t lo = std::max<std::int64_t>(from, 0);
  const std::int64_t hi = std::min<std::int64_t>(to, needed_.BitCount());
  return lo < hi && needed_.CountUsed(static_cast<std::uint32_t>(lo), static_cast<std::uint32_t>(hi)) != 0;
}

bool JfsMoveFence::HeldOver(std::int64_t first, std::int64_t end) const {
  for (const JfsHeldWrite& w : held_) {
    const std::uint64_t sectors = w.bytes.size() / sectorSize_;
    const std::int64_t from = static_cast<std::int64_t>(w.firstSector / sectorsPerBlock_) + shift_;
    const std::int64_t to = static_cast<std::int64_t>((w.firstSector + sectors - 1) / sectorsPerBlock_) + shift_ + 1;
    if (from < end && first < to) return true;
  }
  return false;
}

void JfsMoveFence::Hold(std::uint64_t first, std::span<const std::uint8_t> bytes) {
  held_.push_back({first, std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
  const std::uint64_t sectors = bytes.size() / sectorSize_;
  heldSectors_ += sectors;
  // The ranges held so far, joined where they meet or overlap.
  std::uint64_t from = first, to = first + sectors;
  auto it = heldRanges_.upper_bound(from);
  if (it != heldRanges_.begin() && std::prev(it)->second >= from) --it;
  while (it != heldRanges_.end() && it->first <= to) {
    from = std::min(from, it->first);
    to = std::max(to, it->second);
    it = heldRanges_.erase(it);
  }
  heldRanges_[from] = to;
}

void OverlayWrites(const std::vector<JfsHeldWrite>& writes, std::uint64_t first, std::span<std::uint8_t> bytes,
                   std::uint32_t sectorSize) {
  const std::uint64_t begin = first * sectorSize, end = begin + bytes.size();
  // Later writes win: they are laid on in order.
  for (const JfsHeldWrite& w : writes) {
    if (w.expected) continue;
    const std::uint64_t wBegin = w.firstSector * sectorSize, wEnd = wBegin + w.bytes.size();
    const std::uint64_t lo = std::max(begin, wBegin), hi = std::min(end, wEnd);
    if (lo < hi) std::memcpy(bytes.data() + (lo - begin), w.bytes.data() + (lo - wBegin), hi - lo);
  }
}

void JfsMoveFence::Overlay(std::uint64_t first, std::span<std::uint8_t> bytes) const {
  OverlayWrites(held_, first, bytes, sectorSize_);
}

std::vector<std::uint8_t> JfsMoveFence::Stream(const std::vector<JfsHeldWrite>& expected) const {
  std::size_t total = 0;
  for (const auto* list : {&expected, &held_})
    for (const JfsHeldWrite& w : *list) total += J::kMoveWriteHeadSize + w.bytes.size();
  std::vector<std::uint8_t> out(total);
  std::size_t at = 0;
  for (const auto* list : {&expected, &held_}) {
    for (const JfsHeldWrite& w : *list) {
      const auto head = Codec::ViewOver<J::MoveWriteHeadView>(out.data() + at);
      head.SetFirstSector(w.firstSector);
      head.SetSectors(static_cast<std::uint32_t>(w.bytes.size() / sectorSize_));
      head.SetReserved(list == &expected ? J::kMoveExpectedBytes : 0);
      at += J::kMoveWriteHeadSize;
      std::memcpy(out.data() + at, w.bytes.data(), w.bytes.size());
      at += w.bytes.size();
    }
  }
  return out;
}

std::optional<std::vector<JfsHeldWrite>> ParseMoveStream(std::span<const std::uint8_t> stream,
                                                         std::uint32_t sectorSize) {
  std::vector<JfsHeldWrite> writes;
  std::size_t at = 0;
  while (at < stream.size()) {
    if (stream.size() - at < J::kMoveWriteHeadSize) return std::nullopt;
    const auto head = Codec::ViewOver<J::ConstMoveWriteHeadView>(stream.data() + at);
    at += J::kMoveWriteHeadSize;
    const std::uint64_t bytes = std::uint64_t{head.Sectors()} * sectorSize;
    const bool expected = head.Reserved() == J::kMoveExpectedBytes;
    if (head.Sectors() == 0 || (head.Reserved() != 0 && !expected) || bytes > stream.size() - at) return std::nullopt;
    writes.push_back({head.FirstSector(),
                      std::vector<std::uint8_t>(stream.begin() + static_cast<std::ptrdiff_t>(at),
                                                stream.begin() + static_cast<std::ptrdiff_t>(at + bytes)),
                      expected});
    at += bytes;
  }
  return writes;
}

// ---- the processor's side ----

JFSProcessor::JFSProcessor() = default;
JFSProcessor::~JFSProcessor() = default;

Bitmap JFSProcessor::OldAggregateNeeds() const {
  Bitmap needed;
  needed.Create(blockCount_ + fsckLength_ + logLength_);
  needed.SetRange(0, metadataAreaEnd_, true);
  needed.SetRange(logStart_, logStart_ + logLength_, true);
  const std::uint32_t perPage = BlocksPerPage(), perExtent = J::kInodeExtentBytes / BlockSize();
  for (const std::uint32_t page : inodeMapPages_) needed.SetRange(page, page + perPage, true);
  for (const auto& [block, inode] : inodeExtents_) needed.SetRange(block, block + perExtent, true);
  for (const Bitmap* used : {&blockBitmap_, &blockBitmap2_})
    for (std::size_t i = 0; i < Bitmap::WordBytesFor(std::min(used->BitCount(), needed.BitCount())); ++i)
      needed.Bits()[i] |= used->Bits()[i];
  return needed;
}

JFSProcessor::FenceGuard::FenceGuard(JFSProcessor& destination, const Bitmap* needed, std::int64_t shift)
    : destination_(destination) {
  if (!needed) return;
  Bitmap held;
  held.Assign(*needed);
  destination.fence_ =
      std::make_unique<JfsMoveFence>(std::move(held), shift, destination.sectorsPerBlock_, destination.sectorSize_);
}

JFSProcessor::FenceGuard::~FenceGuard() { destination_.fence_.reset(); }

void JFSProcessor::PutSectors(std::uint64_t first, std::uint64_t count, std::span<const std::uint8_t> bytes) {
  if (fence_ && fence_->Covers(first, count)) {
    fence_->Hold(first, bytes.first(static_cast<std::size_t>(count * sectorSize_)));
    return;
  }
  Write(first, count, bytes);
}

void JFSProcessor::GetSectors(std::uint64_t first, std::uint64_t count, std::span<std::uint8_t> bytes) {
  Read(first, count, bytes);
  if (fence_) fence_->Overlay(first, bytes.first(static_cast<std::size_t>(count * sectorSize_)));
}

void JFSProcessor::PutBlockList(std::span<const std::uint32_t> blocks, std::span<const std::uint8_t> bytes) {
  const std::size_t blockBytes = BlockSize();
  for (std::size_t i = 0; i < blocks.size();) {
    std::size_t n = 1;
    while (i + n < blocks.size() && blocks[i + n] == blocks[i + n - 1] + 1) ++n;
    PutSectors(std::uint64_t{blocks[i]} * sectorsPerBlock_, n * std::uint64_t{sectorsPerBlock_},
               bytes.subspan(i * blockBytes, n * blockBytes));
    i += n;
  }
  AdvanceProgress();
}

void JFSProcessor::RefuseMovedBefore(const Common::ErrorLocation& where) {
  Common::Error why(where, Msg::Id::JfsMovedBefore, Msg::JfsMovedBefore);
  throw ResizeImpossible(where, why);
}

void JFSProcessor::SwitchThroughFence(JFSProcessor& source) {
  // What follows writes straight to the disk.
  const std::unique_ptr<JfsMoveFence> fence = std::move(fence_);
  AlignedBuffer aligned;
  const auto writeHeld = [&] {
    for (const JfsHeldWrite& w : fence->Held()) {
      aligned.Allocate(w.bytes.size(), sectorSize_);
      std::memcpy(aligned.Data(), w.bytes.data(), w.bytes.size());
      Write(w.firstSector, w.bytes.size() / sectorSize_, aligned.Span());
    }
    AdvanceProgress();
  };
  if (fence->Held().empty()) return;
  // A later run finds the record in the old superblock's page and reads the
  // old block map: the held-back writes must leave the old fixed metadata
  // alone, or the record could not be found when it is needed.
  if (fence->HeldOver(0, source.metadataAreaEnd_)) {
    writeHeld();
    return;
  }
  const std::uint32_t bs = BlockSize();
  // The old log's superblock, which a mount of the old aggregate rewrites,
  // goes into the stream as it is now: a later run compares it with what it
  // finds there (or with the held-back write over it).
  AlignedBuffer page, logSuper;
  source.ReadPage(J::kSuperblockOffset, page);
  source.ReadPage(source.LogPageBlock(1) * bs, logSuper);
  const std::vector<JfsHeldWrite> expected = {
      {source.LogPageBlock(1) * source.sectorsPerBlock_,
       std::vector<std::uint8_t>(logSuper.Data(), logSuper.Data() + J::kPageSize), true}};
  const std::vector<std::uint8_t> stream = fence->Stream(expected);
  const std::uint64_t streamBlocks = (stream.size() + bs - 1) / bs;
  // Room for the stream: old blocks of the old data and fsck areas (inside
  // the old partition, where a later run reads them through the old
  // aggregate) that the old aggregate leaves free and the new one neither
  // uses nor gives to its fixed metadata, fsck area or log. Runs of at
  // least a 48th of the stream, so that the record can name them all.
  const std::int64_t shift = fence->ShiftBlocks();
  const std::uint64_t total = std::uint64_t{blockCount_} + fsckLength_ + logLength_;
  const std::uint64_t minimum =
      std::max<std::uint64_t>(1, (streamBlocks + J::kMoveMarkerRuns - 1) / J::kMoveMarkerRuns);
  const auto fits = [&](std::uint32_t s) {
    if (fence->OldNeeds(s)) return false;
    const std::int64_t d = std::int64_t{s} - shift;
    if (d < 0 || static_cast<std::uint64_t>(d) >= total) return true;
    return d >= metadataAreaEnd_ && d < blockCount_ && !blockBitmap_.IsSet(static_cast<std::uint32_t>(d));
  };
  std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
  std::uint64_t found = 0;
  for (std::uint32_t s = source.metadataAreaEnd_; s < source.logStart_ && found < streamBlocks;) {
    if (!fits(s)) {
      ++s;
      continue;
    }
    std::uint32_t e = s;
    while (e < source.logStart_ && found + (e - s) < streamBlocks && fits(e)) ++e;
    if (e - s >= minimum || found + (e - s) == streamBlocks) {
      runs.emplace_back(s, e - s);
      found += e - s;
    }
    s = e;
  }
  if (found < streamBlocks || runs.size() > J::kMoveMarkerRuns) {
    // No room to set them aside: written as they are.
    writeHeld();
    return;
  }

  // The stream, then a barrier: the record must not name what is not there.
  AlignedBuffer block;
  block.Allocate(std::size_t{bs}, sectorSize_);
  std::uint64_t at = 0;
  for (const auto& [first, count] : runs) {
    for (std::uint32_t k = 0; k < count; ++k, at += bs) {
      std::memset(block.Data(), 0, bs);
      std::memcpy(block.Data(), stream.data() + at, std::min<std::uint64_t>(bs, stream.size() - at));
      source.Write(std::uint64_t{first + k} * source.sectorsPerBlock_, source.sectorsPerBlock_, block.Span());
    }
  }
  WriteBarrier();

  // The record, in sectors of the old superblock's page that hold nothing
  // else (on 4096-byte sectors the page is written again as it is), then a
  // barrier: nothing the old aggregate needs is written before it is on the
  // disk.
  const auto marker = Codec::ViewOver<J::MoveMarkerView>(page.Data() + J::kMoveMarkerOffset);
  std::memset(page.Data() + J::kMoveMarkerOffset, 0, J::kMoveMarkerSize);
  std::memcpy(marker.Magic().data(), J::kMoveMarkerMagic, sizeof J::kMoveMarkerMagic);
  marker.SetVersion(J::kMoveMarkerVersion);
  marker.SetRunCount(static_cast<std::uint32_t>(runs.size()));
  marker.SetDestinationOffset(DeviceByteOffset() - source.DeviceByteOffset());
  marker.SetDestinationPartitionSectors(partitionSectors_);
  marker.SetDestinationFsSectors(fsSectors_);
  marker.SetStreamBytes(stream.size());
  marker.SetStreamCrc(Crc(stream));
  marker.SetSuperblockCrc(Crc(std::span<const std::uint8_t>(page.Data(), J::kSuperblockSize)));
  marker.SetSectorSize(sectorSize_);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    marker.SetRunFirst(i, runs[i].first);
    marker.SetRunBlocks(i, runs[i].second);
  }
  marker.SetRecordCrc(Crc(std::span<const std::uint8_t>(page.Data() + J::kMoveMarkerOffset, 508)));
  const std::uint64_t firstByte = J::kMoveMarkerOffset / sectorSize_ * sectorSize_;
  const std::uint64_t endByte =
      (J::kMoveMarkerOffset + J::kMoveMarkerSize + sectorSize_ - 1) / sectorSize_ * sectorSize_;
  source.Write((J::kSuperblockOffset + firstByte) / sectorSize_, (endByte - firstByte) / sectorSize_,
               page.Span().subspan(firstByte, endByte - firstByte));
  WriteBarrier();

  writeHeld();
}

void JFSProcessor::ParseMoveMarker(std::span<const std::uint8_t, 4096> page) {
  pendingMove_.reset();
  const auto marker = Codec::ViewOver<J::ConstMoveMarkerView>(page.data() + J::kMoveMarkerOffset);
  // A record torn part way, or none at all, fails its check: then the move
  // that would have written it wrote nothing the old aggregate needs.
  if (std::memcmp(marker.Magic().data(), J::kMoveMarkerMagic, sizeof J::kMoveMarkerMagic) != 0 ||
      marker.RecordCrc() != Crc(page.subspan(J::kMoveMarkerOffset, 508)))
    return;
  PendingMove m;
  m.offset = static_cast<std::int64_t>(marker.DestinationOffset());
  m.partitionSectors = marker.DestinationPartitionSectors();
  m.fsSectors = marker.DestinationFsSectors();
  m.streamBytes = marker.StreamBytes();
  m.streamCrc = marker.StreamCrc();
  m.superblockCrc = marker.SuperblockCrc();
  // A record of another version or sector size names nothing this run can
  // finish: it has no runs, and reading it refuses.
  if (marker.Version() == J::kMoveMarkerVersion && marker.SectorSize() == sectorSize_ &&
      marker.RunCount() <= J::kMoveMarkerRuns)
    for (std::uint32_t i = 0; i < marker.RunCount(); ++i) m.runs.emplace_back(marker.RunFirst(i), marker.RunBlocks(i));
  pendingMove_ = std::move(m);
}

void JFSProcessor::ReadPendingMove() {
  if (!pendingMove_ || !pendingMove_->stream.empty()) return;
  PendingMove& m = *pendingMove_;
  if (m.runs.empty() || m.streamBytes == 0) RefuseChanged(CORVANE_HERE);
  // The old aggregate as the record found it: a mount since rewrites its
  // superblock (which nothing of the move overwrites) and its log's.
  AlignedBuffer page;
  ReadPage(J::kSuperblockOffset, page);
  if (Crc(std::span<const std::uint8_t>(page.Data(), J::kSuperblockSize)) != m.superblockCrc)
    RefuseChanged(CORVANE_HERE);
  const std::uint32_t bs = BlockSize();
  std::uint64_t blocks = 0;
  for (const auto& [first, count] : m.runs) {
    if (first < metadataAreaEnd_ || std::uint64_t{first} + count > logStart_) RefuseChanged(CORVANE_HERE);
    blocks += count;
  }
  if (m.streamBytes > blocks * bs) RefuseChanged(CORVANE_HERE);
  std::vector<std::uint8_t> stream(static_cast<std::size_t>(blocks * bs));
  AlignedBuffer run;
  std::size_t at = 0;
  for (const auto& [first, count] : m.runs) {
    run.Allocate(std::size_t{count} * bs, sectorSize_);
    Read(std::uint64_t{first} * sectorsPerBlock_, std::uint64_t{count} * sectorsPerBlock_, run.Span());
    std::memcpy(stream.data() + at, run.Data(), std::size_t{count} * bs);
    at += std::size_t{count} * bs;
  }
  stream.resize(static_cast<std::size_t>(m.streamBytes));
  if (Crc(stream) != m.streamCrc) RefuseChanged(CORVANE_HERE);
  const std::optional<std::vector<JfsHeldWrite>> entries = ParseMoveStream(stream, sectorSize_);
  if (!entries) RefuseChanged(CORVANE_HERE);
  // Each sector the stream says how it was holds that still, or what the
  // move wrote over it (a run stopped among its held-back writes).
  const std::int64_t shiftSectors = m.offset / static_cast<std::int64_t>(sectorSize_);
  AlignedBuffer now, written;
  for (const JfsHeldWrite& e : *entries) {
    if (!e.expected) continue;
    const std::uint64_t sectors = e.bytes.size() / sectorSize_;
    if (e.firstSector + sectors > fsSectors_) RefuseChanged(CORVANE_HERE);
    now.Allocate(e.bytes.size(), sectorSize_);
    Read(e.firstSector, sectors, now.Span());
    written.Allocate(e.bytes.size(), sectorSize_);
    std::memcpy(written.Data(), e.bytes.data(), e.bytes.size());
    const std::int64_t newFirst = static_cast<std::int64_t>(e.firstSector) - shiftSectors;
    if (newFirst >= 0) OverlayWrites(*entries, static_cast<std::uint64_t>(newFirst), written.Span(), sectorSize_);
    for (std::uint64_t k = 0; k < sectors; ++k) {
      const std::size_t byte = static_cast<std::size_t>(k * sectorSize_);
      const bool asBefore = std::memcmp(now.Data() + byte, e.bytes.data() + byte, sectorSize_) == 0;
      const bool asWritten = std::memcmp(now.Data() + byte, written.Data() + byte, sectorSize_) == 0;
      if (!asBefore && !asWritten) RefuseChanged(CORVANE_HERE);
    }
  }
  m.stream = std::move(stream);
}

void JFSProcessor::FinishMove(JFSProcessor& source) {
  source.ReadPendingMove();
  const std::optional<std::vector<JfsHeldWrite>> writes = ParseMoveStream(source.pendingMove_->stream, sectorSize_);
  if (!writes) RefuseChanged(CORVANE_HERE);
  for (const JfsHeldWrite& w : *writes)
    if (!w.expected && w.firstSector + w.bytes.size() / sectorSize_ > fsSectors_) RefuseChanged(CORVANE_HERE);
  DisableCancel();
  source.DisableCancel();
  AlignedBuffer buffer;
  for (const JfsHeldWrite& w : *writes) {
    if (w.expected) continue;
    buffer.Allocate(w.bytes.size(), sectorSize_);
    std::memcpy(buffer.Data(), w.bytes.data(), w.bytes.size());
    Write(w.firstSector, w.bytes.size() / sectorSize_, buffer.Span());
  }
  WriteBarrier();
  // The finished aggregate describes itself.
  ReadSuperblock();
  ReadControlStructures(1, nullptr);
  expectedSectors_ = sectorsWritten_;
}

}  // namespace resizer
