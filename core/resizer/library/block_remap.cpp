// The remapping table and the journal-replayed view over it.
#include "core/resizer/library/block_remap.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/resizer/library/bitmap.h"
#include "core/resizer/library/errors.h"
#include "core/resizer/library/memory.h"
#include "messages/core_resizer.h"

namespace resizer {

namespace {

// Ceiling for the buffer of BlockRemapDisk::Commit. With 4096-byte blocks a batch is 0x400000 /
// 4096 = 1024 blocks; a block larger than the ceiling still gets a batch of one.
constexpr std::uint64_t kCommitBatchBytes = 0x400000;

}  // namespace

// ---------------------------------------------------------------------------
// Table

void BlockRemapTable::AddUncommited(std::uint32_t block, std::uint32_t where, bool escaped) {
  const std::uint32_t sequence = where == kNone ? kNone : UncommittedCount();
  uncommitted_.push_back({{block, where, escaped}, sequence});
}

// The stable sort groups the entries of one block and keeps the order they were added in, so the
// last of each group is the newest. Until this runs, Find does not see the pending entries.
void BlockRemapTable::Commit() {
  if (uncommitted_.empty()) return;
  std::stable_sort(uncommitted_.begin(), uncommitted_.end(),
                   [](const Pending& a, const Pending& b) { return a.entry.block < b.entry.block; });
  // The entries committed before: found by bisection.
  const std::size_t existing = committed_.size();
  for (std::size_t i = 0; i < uncommitted_.size(); ++i) {
    // Of several entries for one block, the one added last wins.
    if (i + 1 < uncommitted_.size() && uncommitted_[i + 1].entry.block == uncommitted_[i].entry.block) continue;
    const Entry& e = uncommitted_[i].entry;
    // The search stops at the entries present at the start, because those appended below are out
    // of order until the final sort. The iterators are taken afresh in each round, since push_back
    // may move the storage.
    const auto end = committed_.begin() + static_cast<std::ptrdiff_t>(existing);
    const auto at = std::lower_bound(committed_.begin(), end, e.block,
                                     [](const Entry& c, std::uint32_t block) { return c.block < block; });
    // A drop overwrites the old entry with kNone but leaves it in place, so the range stays sorted
    // for the next search; the erase below removes it. A drop of a block not committed before is
    // not added.
    if (at != end && at->block == e.block) {
      at->where = e.where;
      at->escaped = e.escaped;
    } else if (e.where != kNone && e.block != kNone) {
      committed_.push_back(e);
    }
  }
  std::erase_if(committed_, [](const Entry& c) { return c.where == kNone; });
  std::sort(committed_.begin(), committed_.end(), [](const Entry& a, const Entry& b) { return a.block < b.block; });
  uncommitted_.clear();
}

// Answering with the next block, not just an exact match, tells ReadRemapped in one search how far
// it can read from home. With committed blocks 10 and 20, Find(12) and Find(20) answer 20 and
// Find(21) answers kNone.
std::uint32_t BlockRemapTable::Find(std::uint32_t block, std::uint32_t& where, bool& escaped) const {
  const auto at = std::lower_bound(committed_.begin(), committed_.end(), block,
                                   [](const Entry& c, std::uint32_t b) { return c.block < b; });
  if (at == committed_.end()) {
    where = kNone;
    escaped = false;
    return kNone;
  }
  where = at->where;
  escaped = at->escaped;
  return at->block;
}

const BlockRemapTable::Entry& BlockRemapTable::Committed(std::uint32_t i) const {
  if (i >= committed_.size()) ThrowInternalError(CORVANE_HERE, Msg::ResizerIntRemapIndex);
  return committed_[i];
}

std::uint32_t BlockRemapTable::Get(std::uint32_t i) const { return Committed(i).block; }
std::uint32_t BlockRemapTable::GetWhere(std::uint32_t i) const { return Committed(i).where; }
bool BlockRemapTable::GetEscaped(std::uint32_t i) const { return Committed(i).escaped; }

std::uint32_t BlockRemapTable::GetUncommited(std::uint32_t i) const {
  if (i >= uncommitted_.size()) ThrowInternalError(CORVANE_HERE, Msg::ResizerIntRemapIndex);
  return uncommitted_[i].entry.where;
}

void BlockRemapTable::Clear() {
  committed_.clear();
  uncommitted_.clear();
}

// ---------------------------------------------------------------------------
// The journal-replayed view

BlockRemapDisk::BlockRemapDisk(Fdisk::SimpleDisk& base, std::uint64_t start, std::uint32_t sectorsPerBlock,
                               BlockRemapTable& table)
    : sectorsPerBlock_(sectorsPerBlock), start_(start), base_(base), table_(std::move(table)) {
  table.Clear();
  SetSectorSize(base.GetSectorSize());
  const DiskGeometry* g = base.GetGeometry();
  SetGeometry(g->sectorsPerTrack, g->highestHead);
  // The size is that of the whole base device, since IoOp takes sector numbers of the base, not of
  // the partition.
  SetSize(base.GetSize());
}

Common::Error BlockRemapDisk::PerformIoOp(std::uint32_t op, std::uint64_t sector, void* buffer,
                                          std::uint64_t count) {
  const Common::Error e = base_.IoOp(op, start_ + sector, buffer, count);
  if (e.IsOk()) return e;
  return op == Fdisk::kIoWrite ? WriteError(CORVANE_HERE, e) : ReadError(CORVANE_HERE, e);
}

// Splits the request into stretches read from home and remapped blocks read from their
// replacements. Take 8 sectors per block, block 2 remapped to 100 and a read of 20 sectors at
// partition sector 6: sectors 6 to 15 come from home, 16 to 23 from sector 800, and 24 and 25 from
// home again.
void BlockRemapDisk::ReadRemapped(std::uint64_t firstSector, std::uint8_t* out, std::uint64_t count) {
  if (firstSector < start_) ThrowInternalError(CORVANE_HERE, Msg::ResizerIntReadOutsidePartition);
  const std::uint64_t spb = sectorsPerBlock_;
  const std::size_t sectorSize = GetSectorSize();
  auto direct = [&](std::uint64_t sector, std::uint64_t n) {
    const Common::Error e = PerformIoOp(Fdisk::kIoRead, sector, out, n);
    if (!e.IsOk()) throw e;
    out += n * sectorSize;
  };
  std::uint64_t p = firstSector - start_;
  while (count != 0) {
    const std::uint64_t b = p / spb;
    const std::uint64_t lastBlock = (p + count - 1) / spb;
    std::uint32_t where = BlockRemapTable::kNone;
    bool escaped = false;
    // Blocks past 32 bits are never remapped.
    const std::uint64_t t =
        b > BlockRemapTable::kNone ? BlockRemapTable::kNone : table_.Find(static_cast<std::uint32_t>(b), where, escaped);
    if (t == BlockRemapTable::kNone || t > lastBlock) {
      direct(p, count);
      return;
    }
    if (t > b) {
      // Less than count, because t is at most lastBlock; some of block t is thus left for the code
      // below.
      const std::uint64_t n = t * spb - p;
      direct(p, n);
      p += n;
      count -= n;
    }
    const std::uint64_t offset = p - t * spb;
    const std::uint64_t n = std::min(spb - offset, count);
    const std::uint64_t replacement = std::uint64_t{where} * spb;
    if (!escaped) {
      direct(replacement + offset, n);
    } else if (offset == 0 && n == spb) {
      // direct moves out past the block, so its start is kept for Unescape.
      std::uint8_t* block = out;
      direct(replacement, spb);
      Unescape({block, static_cast<std::size_t>(spb * sectorSize)});
    } else {
      // Unescape needs the whole block but the caller asked for part of it, so the block goes
      // through a buffer of its own and just the wanted sectors are copied out.
      AlignedBuffer scratch(static_cast<std::size_t>(spb * sectorSize), sectorSize);
      const Common::Error e = PerformIoOp(Fdisk::kIoRead, replacement, scratch.Data(), spb);
      if (!e.IsOk()) throw e;
      Unescape(scratch.Span());
      std::memcpy(out, scratch.Data() + offset * sectorSize, static_cast<std::size_t>(n * sectorSize));
      out += n * sectorSize;
    }
    p += n;
    count -= n;
  }
}

Common::Error BlockRemapDisk::IoOp(std::uint32_t op, std::uint64_t firstSector, void* buffer, std::uint64_t count) {
  if (op != Fdisk::kIoRead) return InternalError(CORVANE_HERE, Msg::ResizerIntUnsupportedOperation);
  try {
    ReadRemapped(firstSector, static_cast<std::uint8_t*>(buffer), count);
  } catch (const Common::Error& e) {
    return e;
  }
  return {};
}

Common::Error BlockRemapDisk::Read(std::uint64_t firstSector, void* buffer, std::uint64_t count) {
  return IoOp(Fdisk::kIoRead, firstSector, buffer, count);
}

void BlockRemapDisk::Unescape(std::span<std::uint8_t>) { ThrowInternalError(CORVANE_HERE, Msg::ResizerIntEscapedBlocks); }

Common::Error BlockRemapDisk::Commit() {
  try {
    NewHandler scope;
    const std::uint64_t spb = sectorsPerBlock_;
    const std::size_t blockBytes = static_cast<std::size_t>(spb * GetSectorSize());
    const std::uint32_t total = table_.CommittedCount();
    const std::uint32_t batch =
        static_cast<std::uint32_t>(std::max<std::uint64_t>(1, kCommitBatchBytes / blockBytes));
    // Holds one batch, or the whole table if that is smaller. An empty table still asks for one
    // block, so the size is not zero.
    AlignedBuffer buffer(std::min<std::size_t>(batch, std::max<std::uint32_t>(total, 1)) * blockBytes,
                         GetSectorSize());
    // Runs of consecutive block numbers in one transfer each.
    auto transfer = [&](std::uint32_t op, std::uint32_t first, std::uint32_t n, auto blockOf) {
      // Entry first + i keeps slot i of the buffer however the runs fall. Replacements 50, 51, 52,
      // 90 are read in two transfers, of three blocks and one; the writes form their own runs from
      // the home blocks.
      for (std::uint32_t i = 0; i < n;) {
        std::uint32_t j = i + 1;
        while (j < n && blockOf(first + j) == blockOf(first + j - 1) + 1) ++j;
        const Common::Error e = PerformIoOp(op, std::uint64_t{blockOf(first + i)} * spb,
                                            buffer.Data() + std::size_t{i} * blockBytes, (j - i) * spb);
        if (!e.IsOk()) throw e;
        i = j;
      }
    };
    for (std::uint32_t first = 0; first < total; first += batch) {
      const std::uint32_t n = std::min(batch, total - first);
      transfer(Fdisk::kIoRead, first, n, [&](std::uint32_t i) { return table_.GetWhere(i); });
      for (std::uint32_t i = 0; i < n; ++i) {
        const std::span<std::uint8_t> block{buffer.Data() + std::size_t{i} * blockBytes, blockBytes};
        if (table_.GetEscaped(first + i)) Unescape(block);
        BeforeHome(table_.Get(first + i), block);
      }
      transfer(Fdisk::kIoWrite, first, n, [&](std::uint32_t i) { return table_.Get(i); });
    }
    // Reached after the last batch is written. If a transfer or Unescape fails before that, the
    // table stays whole and reads still go to the replacements.
    table_.Clear();
  } catch (const Common::Error& e) {
    return e;
  }
  return {};
}

}  // namespace resizer
