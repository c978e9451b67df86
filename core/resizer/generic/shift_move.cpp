// A move of a file system to a later place of its own disk that overlaps it,
// every sector going the same distance (the copy-only kinds and the raw
// mover): FSProcessor::ShiftOverItself and FSProcessor::FinishEarlierShift.
//
// A plain copy from the top down overwrites the old volume's last sectors
// first: a cut (a pulled cable, a power loss) then leaves a volume that is
// neither the old one nor the new one, while the table still names the old
// one. Here a cut at any moment leaves what the next run finishes instead:
//
// - The sectors of a step are split into columns by their offset modulo the
//   distance d. Sector x goes to x + d, over the sector x + d of the old
//   volume, which a row above (one distance further up) has already copied:
//   each column is copied row by row from the top, every row on the disk
//   (a write barrier) before the next one overwrites its sources, so that
//   every sector still to be copied is intact at its old place.
// - The first sectors of the source (68 KiB: every kind's superblock lies
//   there) are saved first, in sectors of the destination past the old
//   volume's end that the first column does not write, and the source's
//   first sector then becomes the record of the move (its rows done, where
//   the head was saved, codec in core/codec/shift_record_codec.h), the rest
//   of the head zeroed: no detection takes the half-moved volume for the old
//   one, and the next run's raw mover finds the record and goes on from the
//   row it names. The record is rewritten after each row (a barrier on both
//   sides), the head comes back from where it was saved in the first
//   column's last row, and the second column (the one that overwrites the
//   saved head) comes last.
// - Once the last row is on the disk the record says so; the table that
//   names the new place follows, after another barrier.
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "core/codec/shift_record_codec.h"
#include "core/resizer/generic/fs_processor.h"
#include "core/resizer/library/errors.h"
#include "messages/core_resizer.h"

namespace resizer {

// Where a shift of `sectors` sectors from `source` to `destination` (disk
// sectors) saves its head and how it splits the offsets of a step.
struct ShiftPlan {
  std::uint64_t source = 0, destination = 0, sectors = 0;
  std::uint64_t distance = 0;
  std::uint64_t head = 0;         // sectors saved apart
  std::uint64_t headAt = 0;       // where (a disk sector)
  std::uint64_t columnStart = 0;  // the second column: offsets [columnStart, columnStart + head)
  std::uint64_t TopRow() const { return (sectors - 1) / distance; }
  // The runs of offsets of a column within one step of `distance` offsets.
  std::array<std::pair<std::uint64_t, std::uint64_t>, 2> Column(std::uint32_t column) const {
    if (column == 1) return {{{columnStart, columnStart + head}, {0, 0}}};
    return {{{0, columnStart}, {columnStart + head, distance}}};
  }
};

namespace {

// The head saved apart: every superblock place a kind's detection reads
// (sector 0, 1 KiB, 32 KiB, 64 KiB and what follows them).
constexpr std::uint64_t kHeadBytes = 68 * 1024;
constexpr std::uint64_t kShiftBufferBytes = 16ull << 20;

// The plan, or nothing when the move is not one a shift makes: the
// destination must start later, inside the sectors moved, by at least three
// heads (the saved head's column must miss the head itself and fit in the
// part of the destination past the old end).
std::optional<ShiftPlan> PlanShift(std::uint64_t source, std::uint64_t destination, std::uint64_t sectors,
                                   std::uint32_t sectorSize) {
  if (sectorSize == 0 || destination <= source || destination - source >= sectors) return std::nullopt;
  ShiftPlan plan;
  plan.source = source;
  plan.destination = destination;
  plan.sectors = sectors;
  plan.distance = destination - source;
  plan.head = (kHeadBytes + sectorSize - 1) / sectorSize;
  if (plan.distance < 3 * plan.head) return std::nullopt;
  // The saved head lies at offset `sectors + skip` of the source, within the
  // destination's part past the old end, on the offsets of the second column
  // (`columnStart` modulo the distance), which must miss the head's own.
  const std::uint64_t rest = sectors % plan.distance;
  const bool fits = rest >= plan.head && rest <= plan.distance - plan.head;
  const std::uint64_t skip = fits ? 0 : (plan.head + plan.distance - rest) % plan.distance;
  plan.columnStart = (rest + skip) % plan.distance;
  plan.headAt = source + sectors + skip;
  return plan;
}

// Calls visit(first, end) for the runs of source offsets that row `row` of
// `column` copies, in ascending order.
template <typename Visit>
void ForEachRowRun(const ShiftPlan& plan, std::uint32_t column, std::uint64_t row, Visit visit) {
  for (const auto& [from, to] : plan.Column(column)) {
    const std::uint64_t first = row * plan.distance + from;
    const std::uint64_t end = std::min(row * plan.distance + to, plan.sectors);
    if (from < to && first < end) visit(first, end);
  }
}

// Calls visit(first, end) for the parts of [first, end) that the shift
// copies: below the blocks' start all of it, from there what lies in used
// blocks (all of it without a bitmap).
template <typename Visit>
void ForEachUsedPart(const ShiftedBlocks& blocks, std::uint64_t first, std::uint64_t end, Visit visit) {
  if (!blocks.used) return visit(first, end);
  if (first < blocks.start) {
    visit(first, std::min(end, blocks.start));
    first = std::min(end, blocks.start);
  }
  if (first >= end) return;
  const std::uint64_t base = blocks.start, size = blocks.blockSectors;
  const auto lastBlock = static_cast<std::uint32_t>((end - 1 - base) / size + 1);
  auto block = static_cast<std::uint32_t>((first - base) / size);
  while (block < lastBlock) {
    const std::uint32_t usedAt = blocks.used->FindNthUsed(block, 0, lastBlock);
    if (usedAt == kNone32) return;
    std::uint32_t freeAt = blocks.used->FindNthFree(usedAt, 0, lastBlock);
    if (freeAt == kNone32) freeAt = lastBlock;
    visit(std::max(first, base + std::uint64_t{usedAt} * size), std::min(end, base + std::uint64_t{freeAt} * size));
    block = freeAt;
  }
}

// Calls visit(first, end) for the parts of row `row` of `column` that the
// shift copies: the head's sectors whole, the rest as `blocks` picks.
template <typename Visit>
void ForEachCopiedPart(const ShiftPlan& plan, std::uint32_t column, std::uint64_t row, const ShiftedBlocks& blocks,
                       Visit visit) {
  ForEachRowRun(plan, column, row, [&](std::uint64_t first, std::uint64_t end) {
    if (first < plan.head) {
      visit(first, std::min(end, plan.head));
      first = std::min(end, plan.head);
    }
    if (first < end) ForEachUsedPart(blocks, first, end, visit);
  });
}

// The record's sector for the plan at a point of the move.
void FillRecord(std::span<std::uint8_t> sector, const ShiftPlan& plan, std::uint32_t sectorSize, std::uint32_t kind,
                std::uint32_t headCrc, std::uint32_t state, std::uint32_t column, std::uint64_t row) {
  std::memset(sector.data(), 0, sector.size());
  const auto bytes = sector.first<Codec::kShiftRecordSize>();
  const Codec::ShiftRecordView record(bytes);
  record.SetSectorSize(sectorSize);
  record.SetState(state);
  record.SetKind(kind);
  record.SetHeadCrc(headCrc);
  record.SetSource(plan.source);
  record.SetDestination(plan.destination);
  record.SetSectors(plan.sectors);
  record.SetHeadSectors(plan.head);
  record.SetHeadAt(plan.headAt);
  record.SetColumnStart(plan.columnStart);
  record.SetColumn(column);
  record.SetNextRow(row);
  Codec::SealShiftRecord(bytes);
}

[[noreturn]] void RefuseEarlierShift() {
  throw ResizeImpossible(CORVANE_HERE,
                         Common::Error(CORVANE_HERE, Msg::Id::ResizerResizeImpossible, Msg::ResizerShiftElsewhere));
}

}  // namespace

// Copies the rows of the plan from `column`, `row` on (the rows above it in
// that column and every earlier column are on the disk), each row followed
// by a barrier, the record naming the next one, and another barrier; the
// last record says the move is done. `head` holds the source's first
// sectors as they were before the record replaced them.
void FSProcessor::CopyShiftRows(FSProcessor& source, const ShiftPlan& plan, std::uint32_t column, std::uint64_t row,
                                std::span<const std::uint8_t> head, const ShiftedBlocks& blocks, std::uint32_t kind,
                                std::uint32_t headCrc) {
  const std::uint64_t bufferSectors = std::max<std::uint64_t>(1, kShiftBufferBytes / sectorSize_);
  AlignedBuffer buffer(static_cast<std::size_t>(bufferSectors * sectorSize_), sectorSize_);
  AlignedBuffer record(sectorSize_, sectorSize_);
  auto copy = [&](std::uint64_t first, std::uint64_t end) {
    for (std::uint64_t at = first; at < end;) {
      const std::uint64_t n = std::min(bufferSectors, end - at);
      const std::span<std::uint8_t> data = buffer.Span().first(static_cast<std::size_t>(n * sectorSize_));
      // The saved head stands in for the sectors the record and its zeros cover.
      const std::uint64_t fromHead = at < plan.head ? std::min(n, plan.head - at) : 0;
      if (fromHead)
        std::memcpy(data.data(), head.data() + at * sectorSize_, static_cast<std::size_t>(fromHead * sectorSize_));
      if (fromHead < n)
        source.Read(at + fromHead, n - fromHead, data.subspan(static_cast<std::size_t>(fromHead * sectorSize_)));
      WriteSectorsAndAdvance(at, n, data);
      at += n;
    }
  };
  for (; column < 2; ++column, row = plan.TopRow()) {
    for (std::uint64_t k = row + 1; k-- > 0;) {
      ForEachCopiedPart(plan, column, k, blocks, copy);
      WriteBarrier();
      const bool last = column == 1 && k == 0;
      const std::uint32_t nextColumn = k == 0 ? column + 1 : column;
      const std::uint64_t nextRow = k == 0 ? plan.TopRow() : k - 1;
      FillRecord(record.Span(), plan, sectorSize_, kind, headCrc, last ? Codec::kShiftDone : Codec::kShiftCopying,
                 last ? column : nextColumn, last ? 0 : nextRow);
      source.Write(0, 1, record.Span());
      WriteBarrier();
    }
  }
}

std::uint64_t FSProcessor::CountShiftSectors(const ShiftPlan& plan, std::uint32_t column, std::uint64_t row,
                                             const ShiftedBlocks& blocks) const {
  std::uint64_t count = 0;
  auto add = [&](std::uint64_t first, std::uint64_t end) { count += end - first; };
  for (; column < 2; ++column, row = plan.TopRow())
    for (std::uint64_t k = row + 1; k-- > 0;) ForEachCopiedPart(plan, column, k, blocks, add);
  return count;
}

bool FSProcessor::ShiftOverItself(FSProcessor& source, std::uint64_t sectors, const ShiftedBlocks& blocks,
                                  std::uint32_t kind) {
  if (!SameDisk(disk_, source.Disk()) || sectorSize_ != source.SectorSize()) return false;
  if (FinishEarlierShift(source)) return true;
  const std::uint64_t from = source.DeviceByteOffset(), to = DeviceByteOffset();
  if (to <= from || (to - from) % sectorSize_ != 0 || (from % sectorSize_) != 0) return false;
  const std::optional<ShiftPlan> plan = PlanShift(from / sectorSize_, to / sectorSize_, sectors, sectorSize_);
  if (!plan || sectors > fsSectors_ || sectors > source.FsSectors() || blocks.blockSectors == 0) return false;
  const std::uint64_t headRelative = plan->headAt - plan->destination;

  expectedSectors_ += plan->head + CountShiftSectors(*plan, 0, plan->TopRow(), blocks);
  progress_.Start(expectedSectors_, sectorSize_);
  // Whatever came before is on the disk before the first write over the
  // old volume.
  WriteBarrier();
  AlignedBuffer head(static_cast<std::size_t>(plan->head * sectorSize_), sectorSize_);
  source.Read(0, plan->head, head.Span());
  const std::uint32_t headCrc = Codec::Crc32cUpdate(head.Data(), head.Size(), 0);
  WriteSectorsAndAdvance(headRelative, plan->head, head.Span());
  WriteBarrier();
  // The record first, alone, then the zeros over the rest of the head: a
  // cut between them leaves the record.
  AlignedBuffer sector(static_cast<std::size_t>(plan->head * sectorSize_), sectorSize_);
  FillRecord(sector.Span().first(sectorSize_), *plan, sectorSize_, kind, headCrc, Codec::kShiftCopying, 0,
             plan->TopRow());
  source.Write(0, 1, sector.Span().first(sectorSize_));
  WriteBarrier();
  std::memset(sector.Data(), 0, sector.Size());
  if (plan->head > 1) source.Write(1, plan->head - 1, sector.Span().subspan(sectorSize_));
  WriteBarrier();
  CopyShiftRows(source, *plan, 0, plan->TopRow(), head.Span(), blocks, kind, headCrc);
  return true;
}

bool FSProcessor::FinishEarlierShift(FSProcessor& source, std::uint32_t* kind) {
  if (!SameDisk(disk_, source.Disk()) || sectorSize_ != source.SectorSize() || sectorSize_ < Codec::kShiftRecordSize)
    return false;
  AlignedBuffer sector(sectorSize_, sectorSize_);
  source.Read(0, 1, sector.Span());
  const auto bytes = std::span<const std::uint8_t>(sector.Data(), sector.Size()).first<Codec::kShiftRecordSize>();
  if (!Codec::IsShiftRecord(bytes)) return false;
  const Codec::ConstShiftRecordView record(bytes);
  // Only the move the record names, whole and consistent, goes on.
  const std::uint64_t from = source.DeviceByteOffset() / sectorSize_, to = DeviceByteOffset() / sectorSize_;
  const std::optional<ShiftPlan> plan = PlanShift(record.Source(), record.Destination(), record.Sectors(), sectorSize_);
  if (record.SectorSize() != sectorSize_ || record.Source() != from || record.Destination() != to || !plan ||
      plan->head != record.HeadSectors() || plan->headAt != record.HeadAt() ||
      plan->columnStart != record.ColumnStart() || plan->sectors > fsSectors_ || plan->sectors > source.FsSectors() ||
      (record.State() != Codec::kShiftCopying && record.State() != Codec::kShiftDone) || record.Column() > 1 ||
      record.NextRow() > plan->TopRow())
    RefuseEarlierShift();
  // The head as it was: where it was saved while the first column runs,
  // else at the destination, which its last row wrote.
  AlignedBuffer head(static_cast<std::size_t>(plan->head * sectorSize_), sectorSize_);
  const bool saved = record.State() == Codec::kShiftCopying && record.Column() == 0;
  Read(saved ? plan->headAt - plan->destination : 0, plan->head, head.Span());
  if (Codec::Crc32cUpdate(head.Data(), head.Size(), 0) != record.HeadCrc()) RefuseEarlierShift();
  if (kind) *kind = record.Kind();
  if (record.State() == Codec::kShiftDone) return true;

  expectedSectors_ += CountShiftSectors(*plan, record.Column(), record.NextRow(), ShiftedBlocks{});
  progress_.Start(expectedSectors_, sectorSize_);
  WriteBarrier();
  CopyShiftRows(source, *plan, record.Column(), record.NextRow(), head.Span(), ShiftedBlocks{}, record.Kind(),
                record.HeadCrc());
  return true;
}

}  // namespace resizer
