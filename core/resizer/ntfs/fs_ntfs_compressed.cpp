// Compressed attributes in a resize into larger clusters. A compression
// unit of U source clusters is stored either in all of them (not
// compressed), in none (a hole), or in its first k clusters with a hole over
// the rest (LZNT1 data). In clusters R times larger:
// - a unit still spans several destination clusters (U > R): a compressed
//   unit keeps its layout in ceil(k / R) clusters, the last padded with
//   zeros, unless that fills the whole unit: a unit that looks fully stored
//   is read as plain data, so those clusters are decompressed together;
// - a unit fits in one cluster (U <= R): the attribute can no longer be
//   compressed, and every compressed unit is decompressed in its cluster.
#include <algorithm>
#include <cstring>

#include "core/resizer/library/lznt1.h"
#include "core/resizer/ntfs/ntfs_processor.h"

namespace resizer {

namespace ntfs = Codec::Ntfs;

namespace {

// The number of leading stored clusters of a unit's slots; a stored cluster
// after a hole inside the unit has no layout we could carry over.
std::uint32_t StoredLead(std::span<const std::uint32_t> slots) {
  std::uint32_t k = 0;
  while (k < slots.size() && slots[k] != kNone32) ++k;
  for (std::size_t j = k; j < slots.size(); ++j) {
    if (slots[j] != kNone32) throw NTFSProcessor::FullCopyingRequired(CORVANE_HERE);
  }
  return k;
}

void DecompressUnitInPlace(std::span<std::uint8_t> data) {
  std::vector<std::uint8_t> out(data.size());
  (void)Lznt1Decompress(out, data);
  std::copy(out.begin(), out.end(), data.begin());
}

}  // namespace

void NTFSProcessor::MarkCompressedRows(std::span<const std::uint32_t> slots, std::span<const std::uint64_t> rowVcns,
                                       std::uint32_t ratio, std::uint32_t unit, std::span<RowUnpack> marks,
                                       std::uint32_t& regions) {
  const std::size_t rows = rowVcns.size();
  if (unit <= ratio) {
    for (std::size_t i = 0; i < rows; ++i) {
      bool compressed = false;
      for (std::uint32_t u = 0; u < ratio; u += unit) {
        const std::uint32_t k = StoredLead(slots.subspan(i * ratio + u, unit));
        if (k != 0 && k < unit) compressed = true;
      }
      if (compressed) marks[i].unit = unit;
    }
    return;
  }
  // The rows of one unit follow each other; the unit's stored clusters
  // must be its first ones.
  const std::uint32_t span = unit / ratio;
  std::vector<std::uint32_t> unitSlots(unit);
  std::size_t i = 0;
  while (i < rows) {
    const std::uint64_t first = rowVcns[i] / span * span;
    std::size_t end = i;
    std::fill(unitSlots.begin(), unitSlots.end(), kNone32);
    while (end < rows && rowVcns[end] / span * span == first) {
      std::copy_n(slots.begin() + end * ratio, ratio, unitSlots.begin() + (rowVcns[end] - first) * ratio);
      ++end;
    }
    const std::uint32_t k = StoredLead(unitSlots);
    if (k < unit && end - i == span) {
      for (std::size_t x = i; x < end; ++x) {
        marks[x].region = regions;
        marks[x].part = static_cast<std::uint32_t>(x - i);
      }
      ++regions;
    }
    i = end;
  }
}

void NTFSProcessor::ConvertCompressionUnit(ntfs::AttributeHeader& h, std::uint32_t ratio) {
  if (!(h.flags & ntfs::kAttributeCompressionMask) || h.compressionUnit == 0) return;
  std::uint32_t shift = 0;
  while ((1u << shift) < ratio) ++shift;
  if (shift >= h.compressionUnit) {
    // The file's own attribute flags stay: readers match a sparse stream
    // against them, so the stream does not turn sparse either.
    h.compressionUnit = 0;
    h.flags = static_cast<std::uint16_t>(h.flags & ~ntfs::kAttributeCompressionMask);
  } else {
    h.compressionUnit = static_cast<std::uint8_t>(h.compressionUnit - shift);
  }
}

void NTFSProcessor::UnpackRow(std::uint32_t row, std::span<std::uint8_t> data) {
  if (rowUnpack_.empty()) return;
  const RowUnpack& mark = rowUnpack_[row];
  const std::uint32_t r = clustersPerUnit_;
  const std::size_t bytes = ClusterBytes();
  if (mark.unit != 0) {
    const std::uint32_t* slots = srcBlockTable_.data() + std::size_t{row} * r;
    for (std::uint32_t u = 0; u < r; u += mark.unit) {
      if (slots[u] == kNone32 || slots[u + mark.unit - 1] != kNone32) continue;
      DecompressUnitInPlace(data.subspan(std::size_t{u} * bytes, std::size_t{mark.unit} * bytes));
    }
  }
  if (mark.region == kNone32) return;
  auto it = unpackedRegions_.find(mark.region);
  if (it == unpackedRegions_.end()) {
    // The first of the region's rows in the copy order reads them all: a
    // source cluster read earlier than its turn is still unchanged.
    const std::vector<std::uint32_t>& members = unpackRegions_[mark.region];
    std::vector<std::uint32_t> slots(members.size() * r);
    for (std::size_t k = 0; k < members.size(); ++k) {
      std::copy_n(srcBlockTable_.begin() + std::size_t{members[k]} * r, r, slots.begin() + k * r);
    }
    UnpackedRegion region;
    const std::size_t rowBytes = bytes * r;
    AlignedBuffer raw(members.size() * rowBytes, sectorSize_);
    ReadSlots(slots, raw.Span());
    region.data.assign(raw.Data(), raw.Data() + raw.Span().size());
    DecompressUnitInPlace(region.data);
    region.left = static_cast<std::uint32_t>(members.size());
    it = unpackedRegions_.emplace(mark.region, std::move(region)).first;
  }
  std::memcpy(data.data(), it->second.data.data() + std::size_t{mark.part} * data.size(), data.size());
  if (--it->second.left == 0) unpackedRegions_.erase(it);
}

void NTFSProcessor::CheckCompressedUnits() {
  if (rowUnpack_.empty()) return;
  // Every unit the copy will decompress is decompressed here once, before
  // anything is written: a unit that does not decode would reach the new
  // clusters as zeros where the file had data.
  const std::uint32_t r = clustersPerUnit_;
  const std::size_t bytes = ClusterBytes();
  std::vector<std::uint8_t> scratch;
  auto check = [&](std::span<const std::uint8_t> unit) {
    scratch.resize(unit.size());
    if (!Lznt1Decompress(scratch, unit)) throw CorruptFileRecord(CORVANE_HERE);
  };
  AlignedBuffer row(std::size_t{r} * bytes, sectorSize_);
  for (std::size_t i = 0; i < rowUnpack_.size(); ++i) {
    const RowUnpack& mark = rowUnpack_[i];
    if (mark.unit == 0) continue;
    const auto slots = std::span<const std::uint32_t>(srcBlockTable_).subspan(i * r, r);
    bool read = false;
    for (std::uint32_t u = 0; u < r; u += mark.unit) {
      if (slots[u] == kNone32 || slots[u + mark.unit - 1] != kNone32) continue;
      if (!read) ReadSlots(slots, row.Span());
      read = true;
      check(row.Span().subspan(std::size_t{u} * bytes, std::size_t{mark.unit} * bytes));
    }
  }
  for (const std::vector<std::uint32_t>& members : unpackRegions_) {
    std::vector<std::uint32_t> slots(members.size() * r);
    for (std::size_t k = 0; k < members.size(); ++k) {
      std::copy_n(srcBlockTable_.begin() + std::size_t{members[k]} * r, r, slots.begin() + k * r);
    }
    AlignedBuffer raw(members.size() * r * bytes, sectorSize_);
    ReadSlots(slots, raw.Span());
    check(raw.Span());
  }
}

}  // namespace resizer
