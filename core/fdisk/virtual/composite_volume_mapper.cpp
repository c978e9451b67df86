/*
 * Answers which parts of a volume changed by asking its member disks and widening their answers to
 * whole stripe rows. Create checks the sizes once, so that the row arithmetic done later cannot
 * wrap, and the mapper then keeps its own copy of the layout. The tracking text ties the two
 * queries together: GetTrackingId writes one line per extent in layout order, and
 * GetChangedSectors pairs those lines with the extents by position. Members are opened again
 * through the reader on every query, so the reader must outlive the mapper.
 */
#include "core/fdisk/virtual/composite_volume_mapper.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "core/common/number_text.h"
#include "core/common/utilities.h"
#include "core/fdisk/virtual/emulated_reader.h"
#include "messages/core_fdisk.h"
#include "messages/core_fdisk_windows.h"

namespace VirtualDisks {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// kMax - a cannot wrap, so the overflow shows before the addition; a sum past 64 bits stays at
// kMax.
std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b) { return b > kMax - a ? kMax : a + b; }

// The part of `r` inside `window`, relative to the window's start; none when
// they do not overlap.
std::optional<Fdisk::SectorRange> ClipToWindow(Fdisk::SectorRange r, Fdisk::SectorRange window) {
  // With saturated ends, a range that runs past 64 bits is cut at the maximum; a wrapped end would
  // lie before the start and make the range vanish.
  const std::uint64_t rEnd = SaturatingAdd(r.first, r.count);
  const std::uint64_t wEnd = SaturatingAdd(window.first, window.count);
  const std::uint64_t start = std::max(r.first, window.first);
  const std::uint64_t end = std::min(rEnd, wEnd);
  // Ranges that only touch, and empty ones, count as no overlap. Range {64, 256} in window {100,
  // 1500} runs from 100 to 320 and gives {0, 220}.
  if (end <= start) return std::nullopt;
  return Fdisk::SectorRange{start - window.first, end - start};
}

struct IdLine {
  std::uint64_t first = 0;
  std::uint64_t count = 0;
  std::string name;
};

// Lines "first,count,name"; none when a line is not of that form.
std::optional<std::vector<IdLine>> ParseTrackingId(const std::string& text) {
  std::vector<std::string> lines;
  SplitString(text, '\n', lines);
  std::vector<IdLine> parsed;
  for (const std::string& line : lines) {
    std::vector<std::string> pieces;
    SplitString(line, ',', pieces);
    // An empty name stands for a disk that tracks no changes, so no member could answer for such a
    // line.
    if (pieces.size() != 3 || pieces[2].empty()) return std::nullopt;
    IdLine l;
    if (!Common::ParseNumber64(l.first, pieces[0].c_str()) || !Common::ParseNumber64(l.count, pieces[1].c_str()))
      return std::nullopt;
    l.name = pieces[2];
    parsed.push_back(std::move(l));
  }
  return parsed;
}

class CompositeVolumeMapperImpl : public CompositeVolumeMapper {
 public:
  CompositeVolumeMapperImpl(CompositeLayout layout, EmulatedComputerReader& members)
      : layout_(std::move(layout)), members_(members) {}

  std::string GetTrackingId() override {
    std::string id;
    for (std::size_t i = 0; i < layout_.extents.size(); ++i) {
      const CompositeExtent& e = layout_.extents[i];
      std::unique_ptr<VirtualMachineDisk> member;
      Common::Error error = members_.GetDiskById(MakeVirtualDiskId(e.member, 0), member);
      // A member that cannot be opened leaves the volume without a name:
      // nothing can be tracked, which the empty name says.
      if (error.HasError() || !member) return {};
      const std::string name = member->GetName();
      if (name.empty()) return {};
      // The separator goes before every line but the first, so the text has no trailing line feed.
      if (i) id += '\n';
      id += std::to_string(e.firstSector) + ',' + std::to_string(e.sectorCount) + ',' + name;
    }
    return id;
  }

  Common::Error GetChangedSectors(const std::string& since, Fdisk::SectorRange window,
                                  std::vector<Fdisk::SectorRange>& changed) override {
    const std::optional<std::vector<IdLine>> lines = ParseTrackingId(since);
    if (!lines || lines->size() != layout_.extents.size())
      return Common::Error(CORVANE_HERE, Msg::Id::PsIdNotFound, Msg::PsIdNotFound);
    std::vector<std::vector<Fdisk::SectorRange>> perExtent(layout_.extents.size());
    for (std::size_t i = 0; i < layout_.extents.size(); ++i) {
      const CompositeExtent& e = layout_.extents[i];
      const IdLine& line = (*lines)[i];
      if (line.first != e.firstSector || line.count != e.sectorCount)
        return Common::Error(CORVANE_HERE, Msg::Id::PsDiskNotFound, Msg::PsDiskNotFound);
      std::unique_ptr<VirtualMachineDisk> member;
      Common::Error error = members_.GetDiskById(MakeVirtualDiskId(e.member, 0), member);
      if (error.HasError()) return error;
      // A lookup that finds nothing leaves the pointer null, so null is tested apart from the
      // error.
      if (!member) return Common::Error(CORVANE_HERE, Msg::Id::SnapDiskIdMismatch, Msg::SnapDiskIdMismatch);
      // The member is asked in its own sectors and with its own name from the line, not with the
      // text of the whole volume.
      error = member->GetChangedSectors(line.name, {e.firstSector, e.sectorCount}, perExtent[i]);
      if (error.HasError()) return error;
    }
    // Results are gathered apart, so `changed` keeps its old content when a member fails.
    std::vector<Fdisk::SectorRange> out;
    for (std::size_t i = 0; i < layout_.extents.size(); ++i) {
      for (const Fdisk::SectorRange& r : perExtent[i]) {
        if (std::optional<Fdisk::SectorRange> mapped = Map(r, layout_.extents[i], window)) out.push_back(*mapped);
      }
    }
    Merge(out);
    changed = std::move(out);
    return {};
  }

 private:
  // A member range of extent `e` as whole rows of the volume, inside the window.
  std::optional<Fdisk::SectorRange> Map(Fdisk::SectorRange r, const CompositeExtent& e,
                                        Fdisk::SectorRange window) const {
    // A member may report sectors beyond the range it was asked about; these must go before the
    // offset is added.
    const std::optional<Fdisk::SectorRange> inExtent = ClipToWindow(r, {e.firstSector, e.sectorCount});
    if (!inExtent) return std::nullopt;
    const std::uint64_t stripe = layout_.stripeSize;
    const std::uint64_t row = stripe * layout_.columnCount;  // checked by Create
    // x + count stays within offset + sectorCount, which Create checked.
    const std::uint64_t x = e.offset + inExtent->first;
    const std::uint64_t end = x + inExtent->count;
    // An extent does not tell its column, so a change marks the whole row across all columns.
    // Stripe 128 with 2 columns gives rows of 256: member range {576, 3} of an extent at sector
    // 64, offset 0, has x 512 and end 515, so it covers 1024 to 1280.
    const std::uint64_t first = x / stripe * row;
    // Rounds up by testing the remainder, because adding stripe - 1 to `end` first could wrap.
    const std::uint64_t last = (end / stripe + (end % stripe != 0)) * row;
    return ClipToWindow({first, last - first}, window);
  }

  static void Merge(std::vector<Fdisk::SectorRange>& ranges) {
    if (ranges.size() < 2) return;
    std::stable_sort(ranges.begin(), ranges.end(),
                     [](const Fdisk::SectorRange& a, const Fdisk::SectorRange& b) { return a.first < b.first; });
    std::vector<Fdisk::SectorRange> merged{ranges.front()};
    for (std::size_t i = 1; i < ranges.size(); ++i) {
      // Fetched anew in each turn, since push_back may move the elements that the reference points
      // to.
      Fdisk::SectorRange& current = merged.back();
      const std::uint64_t end = current.first + current.count;
      const Fdisk::SectorRange& next = ranges[i];
      // Ranges that only touch stay apart: {0, 256} and {256, 256} remain two. The larger end
      // counts, as `next` may lie wholly inside `current`.
      if (next.first < end) {
        current.count = std::max(end, next.first + next.count) - current.first;
      } else {
        merged.push_back(next);
      }
    }
    ranges = std::move(merged);
  }

  CompositeLayout layout_;
  EmulatedComputerReader& members_;
};

}  // namespace

Common::Error CompositeVolumeMapper::Create(const CompositeLayout& layout, EmulatedComputerReader& members,
                                            std::unique_ptr<CompositeVolumeMapper>& mapper) {
  const Common::Error untrackable(CORVANE_HERE, Msg::Id::SnapCbtNotSupported, Msg::SnapCbtNotSupported);
  if (layout.columnCount == 0 || layout.stripeSize == 0) return untrackable;
  // Tests the product by division, before row is computed from it.
  if (layout.stripeSize > kMax / layout.columnCount) return untrackable;
  if (layout.extents.empty()) return Common::Error(CORVANE_HERE, Msg::Id::PsDiskNotFound, Msg::PsDiskNotFound);
  const std::uint64_t row = layout.stripeSize * layout.columnCount;
  for (const CompositeExtent& e : layout.extents) {
    // Every sector of the extent must map to a row whose end fits 64 bits.
    if (e.sectorCount > kMax - e.offset || e.firstSector > kMax - e.sectorCount) return untrackable;
    // The extra row covers the rounding up in Map: offset 0 with 1024 sectors and stripe 128 gives
    // 9 rows, though 8 are filled.
    const std::uint64_t rows = (e.offset + e.sectorCount) / layout.stripeSize + 1;
    if (rows > kMax / row) return untrackable;
  }
  mapper = std::make_unique<CompositeVolumeMapperImpl>(layout, members);
  return {};
}

}  // namespace VirtualDisks
