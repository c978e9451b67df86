// Whether an XFS file system's internal log is clean: its newest record is an
// unmount record, so the next mount replays nothing. Anything this check does
// not recognise counts as not clean; the processor then copies every block,
// which is always safe.
//
// The log is a ring of 512-byte basic blocks, each stamped with the cycle
// (pass over the ring) that last wrote it. The head (where the next record
// goes) is where the newest cycle ends. Records in flight when a system
// stopped may leave blocks of the older cycle inside the newest pass; such a
// hole before the head, or newest-cycle blocks after it, mean the log is not
// clean.
#include <algorithm>
#include <vector>

#include "core/codec/xfs/xfs_codec.h"
#include "core/resizer/xfs/xfs_processor.h"

namespace resizer {

namespace X = Codec::Xfs;

namespace {

// The span of the log that records in flight may cover: eight in-core logs
// of at most 256 KiB, in basic blocks.
constexpr std::uint64_t kInFlightBlocks = 8 * 256 * 1024 / X::kLogBlock;

class LogReader {
 public:
  LogReader(FSProcessor& processor, std::uint64_t firstByte, std::uint64_t blocks)
      : processor_(processor), firstByte_(firstByte), blocks_(blocks) {}

  std::uint64_t Blocks() const { return blocks_; }

  // Basic blocks [first, first + count) of the log (no wrap).
  std::vector<std::uint8_t> Read(std::uint64_t first, std::uint64_t count) {
    const std::uint32_t sector = processor_.SectorSize();
    const std::uint64_t from = firstByte_ + first * X::kLogBlock;
    const std::uint64_t to = from + count * X::kLogBlock;
    const std::uint64_t firstSector = from / sector;
    const std::uint64_t sectors = (to + sector - 1) / sector - firstSector;
    AlignedBuffer buffer(sectors * sector, sector);
    processor_.Read(firstSector, sectors, buffer.Span());
    const std::uint8_t* at = buffer.Data() + (from - firstSector * sector);
    return std::vector<std::uint8_t>(at, at + count * X::kLogBlock);
  }

  std::uint32_t Cycle(std::uint64_t block) {
    const std::vector<std::uint8_t> bytes = Read(block, 1);
    return X::LogBlockCycle(std::span<const std::uint8_t, X::kLogBlock>(bytes.data(), X::kLogBlock));
  }

  // The cycles of [first, first + count).
  std::vector<std::uint32_t> Cycles(std::uint64_t first, std::uint64_t count) {
    const std::vector<std::uint8_t> bytes = Read(first, count);
    std::vector<std::uint32_t> cycles(count);
    for (std::uint64_t i = 0; i < count; ++i)
      cycles[i] = X::LogBlockCycle(std::span<const std::uint8_t, X::kLogBlock>(&bytes[i * X::kLogBlock], X::kLogBlock));
    return cycles;
  }

 private:
  FSProcessor& processor_;
  std::uint64_t firstByte_;
  std::uint64_t blocks_;
};

}  // namespace

bool XFSProcessor::FindCleanLog() {
  // An external log (start 0) cannot be looked at.
  if (logStart_ == 0 || logBlocks_ == 0) return false;
  const std::uint64_t group = logStart_ >> agBlockLog_;
  const std::uint64_t inGroup = logStart_ & ((std::uint64_t{1} << agBlockLog_) - 1);
  if (group >= agCount_ || inGroup >= agBlocks_) return false;
  const std::uint64_t first = group * agBlocks_ + inGroup;
  if (first + logBlocks_ > blockCount_) return false;
  LogReader log(*this, first << blockLog_, (std::uint64_t{logBlocks_} << blockLog_) / X::kLogBlock);
  const std::uint64_t total = log.Blocks();

  // The head: the first block past the newest cycle.
  const std::uint32_t newest = log.Cycle(0);
  const std::uint32_t last = log.Cycle(total - 1);
  if (newest == 0) return false;
  std::uint64_t head = total;  // the newest pass ended at the end of the ring
  std::uint32_t older = newest;  // the cycle expected just past the head
  if (last != newest) {
    if (last + 1 != newest) return false;
    std::uint64_t lo = 0, hi = total - 1;  // cycle(lo) = newest, cycle(hi) = last
    while (hi - lo > 1) {
      const std::uint64_t mid = lo + (hi - lo) / 2;
      const std::uint32_t c = log.Cycle(mid);
      if (c == newest) lo = mid;
      else if (c == last) hi = mid;
      else return false;
    }
    head = hi;
    older = last;
  }
  // No newer block past the head, where the ring continues (at its start when
  // the newest pass ended at its end).
  {
    const std::uint64_t from = head == total ? 0 : head;
    const std::uint64_t count = std::min(kInFlightBlocks, total - from);
    for (const std::uint32_t c : log.Cycles(from, count))
      if (c != older) return false;
  }

  // The newest record: the nearest record header before the head, with every
  // block from it to the head written in the newest cycle.
  const std::uint64_t lowest = head > kInFlightBlocks ? head - kInFlightBlocks : 0;
  const std::vector<std::uint8_t> tail = log.Read(lowest, head - lowest);
  for (std::uint64_t b = head; b-- > lowest;) {
    const std::uint8_t* block = &tail[(b - lowest) * X::kLogBlock];
    const std::span<const std::uint8_t, X::kLogBlock> bytes(block, X::kLogBlock);
    if (X::LogBlockCycle(bytes) != newest) return false;
    const auto rec = Codec::ViewOver<X::ConstLogRecordHeadView>(block);
    if (rec.Magic() != X::kLogMagic) continue;
    std::uint64_t headerBlocks = 1;
    if (rec.Version() & X::kLogVersion2) {
      if (rec.Size() > X::kLogHeaderCycleSize)
        headerBlocks = (std::uint64_t{rec.Size()} + X::kLogHeaderCycleSize - 1) / X::kLogHeaderCycleSize;
    }
    const std::uint64_t dataBlocks = (std::uint64_t{rec.Length()} + X::kLogBlock - 1) / X::kLogBlock;
    // The record must end exactly at the head and hold one operation: the
    // unmount record.
    if (b + headerBlocks + dataBlocks != head || rec.NumOps() != 1 || dataBlocks == 0) return false;
    const auto op = Codec::ViewOver<X::ConstLogOpHeadView>(&tail[(b + headerBlocks - lowest) * X::kLogBlock]);
    return (op.Flags() & X::kLogOpUnmount) != 0;
  }
  return false;
}

}  // namespace resizer
