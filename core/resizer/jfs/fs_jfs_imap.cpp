/*
 * Works out where the inode extents and inode-map pages of the new aggregate go, and builds the
 * contents of that map. PlaceFilesetMetadata asks FindFilesetMetadataSpace for places, records
 * them in the destination's extent map and block bitmap, and has NumberInodeExtents turn the
 * extent blocks into inode numbers. BuildInodeMapPages takes such a numbering and the IAG count
 * and fills a control page and one page per IAG in memory. Block numbers are an aggregate's own;
 * its shift is added to compare places of the two aggregates on one disk.
 */
#include "core/resizer/jfs/fs_jfs_imap.h"

#include <algorithm>
#include <cstring>

#include "core/codec/jfs/jfs_codec.h"
#include "core/resizer/jfs/fs_jfs_remap.h"
#include "core/resizer/library/bitmap.h"
#include "core/resizer/library/errors.h"
#include "messages/core_resizer_jfs.h"

namespace resizer {

namespace {
namespace J = Codec::Jfs;
constexpr std::uint32_t kMaxIags = 1032256;
constexpr std::uint32_t kGroups = 128;

// Rounds down, so 4 gives 2 and 5 gives 2 as well; 0 and 1 both give 0.
std::uint32_t Log2(std::uint32_t v) {
  std::uint32_t l = 0;
  while (v > 1) v >>= 1, ++l;
  return l;
}
}  // namespace

// Sorting brings the extents of a group together, so one pass numbers them. With 8192 blocks per
// group, extents at 100, 200 and 9000 get first inodes 0, 32 and 4096: the third lies in group 1
// and so opens IAG 1, although IAG 0 still has 126 free slots. The list is taken by value because
// it is sorted here.
std::map<std::uint32_t, std::uint32_t> NumberInodeExtents(const JfsInodeMapShape& shape,
                                                          std::vector<std::uint32_t> extentBlocks,
                                                          std::uint32_t& iags) {
  if (shape.agSize == 0) ThrowInternalError(CORVANE_HERE, Msg::JfsIntIagCount);
  std::sort(extentBlocks.begin(), extentBlocks.end());
  std::map<std::uint32_t, std::uint32_t> numbered;
  std::uint64_t next = 0;  // IAGs used so far
  for (std::size_t i = 0; i < extentBlocks.size();) {
    // The extents of one allocation group start an IAG of their own.
    const std::uint32_t group = extentBlocks[i] / shape.agSize;
    std::uint64_t k = 0;
    for (; i < extentBlocks.size() && extentBlocks[i] / shape.agSize == group; ++i, ++k) {
      // Computed in 64 bits and checked before narrowing, since a wrapped inode number would
      // overwrite an earlier entry of the map.
      const std::uint64_t first = (next * J::kIagExtents + k) * J::kInodesPerExtent;
      if (first > 0xFFFFFFFFu) ThrowInternalError(CORVANE_HERE, Msg::JfsIntIagCount);
      numbered[static_cast<std::uint32_t>(first)] = extentBlocks[i];
    }
    // Rounds up to whole IAGs: a group of 130 extents takes two, and the 126 slots left in the
    // second stay unused, so that no IAG mixes two groups.
    next += (k + J::kIagExtents - 1) / J::kIagExtents;
    if (next > kMaxIags) ThrowInternalError(CORVANE_HERE, Msg::JfsIntIagCount);
  }
  iags = static_cast<std::uint32_t>(next);
  return numbered;
}

// Expects the numbering made by NumberInodeExtents: IAGs 0 to iags - 1 without gaps, the first
// slot of each filled. The group counters are summed up in the pages themselves while the IAGs are
// written, and the free-extent lists are chained in a last pass, when the free counts of all IAGs
// are known.
void BuildInodeMapPages(const JfsInodeMapShape& shape, const std::map<std::uint32_t, std::uint32_t>& extents,
                        std::uint32_t iags, std::span<std::uint8_t> pages) {
  if (pages.size() < (std::uint64_t{iags} + 1) * J::kPageSize || shape.agSize == 0)
    ThrowInternalError(CORVANE_HERE, Msg::JfsIntIagCount);
  // The group counters below are read and added to, so they must start at zero; slots without an
  // extent also keep their zero maps and descriptors from here.
  std::memset(pages.data(), 0, (std::size_t{iags} + 1) * J::kPageSize);
  const auto control = Codec::ViewOver<J::InodeMapControlView>(pages.data());
  auto group = [&](std::uint32_t g) {
    return Codec::ViewOver<J::InodeMapAgView>(pages.data() + J::kInodeMapAgOffset + 16 * std::size_t{g});
  };
  control.SetFreeIag(0xFFFFFFFFu);
  // IAGs in use are numbered from 0, so the next one to be created has the number `iags`.
  control.SetNextIag(iags);
  control.SetExtentBlocks(shape.blocksPerExtent);
  control.SetLog2ExtentBlocks(Log2(shape.blocksPerExtent));
  for (std::uint32_t g = 0; g < kGroups; ++g) {
    // -1 ends a list; the zero left by the memset would name IAG 0 as the head.
    group(g).SetFreeInodeList(-1);
    group(g).SetFreeExtentList(-1);
  }
  // The last allocated extent holds the inodes past the full ones.
  const std::uint32_t partial = shape.usedInodes % J::kInodesPerExtent;
  // The highest first inode marks the one extent that may be partly filled. For 70 used inodes in
  // three extents that is the extent from inode 64, holding 6.
  const std::uint32_t lastFirst = extents.empty() ? 0 : extents.rbegin()->first;
  std::uint32_t inodes = 0, freeInodes = 0;
  std::vector<std::uint64_t> starts(iags);
  for (std::uint32_t k = 0; k < iags; ++k) {
    const auto head = extents.find(k * J::kInodesPerIag);
    // The first slot's extent tells which allocation group the IAG belongs to, so an IAG without
    // it cannot be built.
    if (head == extents.end()) throw CorruptInodeBitmap(CORVANE_HERE);
    // Rounds down to the start of the group: block 9000 with 8192 blocks per group gives 8192,
    // group 1.
    const std::uint64_t agStart = std::uint64_t{head->second} / shape.agSize * shape.agSize;
    const auto g = static_cast<std::uint32_t>(agStart / shape.agSize);
    // The group entries are reached by plain pointer arithmetic, so a larger index would write
    // past their table in the control page.
    if (g >= kGroups) throw CorruptInodeBitmap(CORVANE_HERE);
    starts[k] = agStart;
    const auto iag = Codec::ViewOver<J::IagView>(pages.data() + (std::size_t{k} + 1) * J::kPageSize);
    iag.SetAgStart(agStart);
    iag.SetNumber(k);
    iag.SetInodeFreeNext(-1);
    iag.SetInodeFreePrev(-1);
    iag.SetExtentFreeNext(-1);
    iag.SetExtentFreePrev(-1);
    iag.SetFreeIagNext(-1);
    // A set summary bit means the slot has no free inode. That also holds for slots without an
    // extent, so the words start full and only a partly filled extent clears its bit.
    std::uint32_t summary[4] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
    std::uint32_t allocated[4] = {};
    std::uint32_t slots = 0, free = 0;
    for (std::uint32_t j = 0; j < J::kIagExtents; ++j) {
      const std::uint32_t first = (k * J::kIagExtents + j) * J::kInodesPerExtent;
      const auto it = extents.find(first);
      // An extent of another group is left out of the IAG, because the IAG records a single group
      // start.
      if (it == extents.end() || std::uint64_t{it->second} / shape.agSize * shape.agSize != agStart) continue;
      // Slots count from the highest bit: slot 0 is 0x80000000 of word 0, slot 33 is 0x40000000 of
      // word 1.
      const std::uint32_t bit = 0x80000000u >> (j % 32);
      std::uint32_t map = 0xFFFFFFFFu;
      // Without the test for zero, a completely filled last extent would get map 0 and appear
      // entirely free.
      if (first == lastFirst && partial != 0) {
        // Used inodes take the high bits: with 6 in use the map is 0xFC000000 and 26 are free.
        map = ~(0xFFFFFFFFu >> partial);
        summary[j / 32] &= ~bit;
        free += J::kInodesPerExtent - partial;
      }
      allocated[j / 32] |= bit;
      // Both maps get the same value, so the working state and the persistent state of the new map
      // agree from the start.
      iag.SetWorking(j, map);
      iag.SetPersistent(j, map);
      iag.Extent(j).Set(shape.blocksPerExtent, it->second);
      ++slots;
    }
    for (std::uint32_t w = 0; w < 4; ++w) {
      iag.SetInodeSummary(w, summary[w]);
      iag.SetExtentSummary(w, allocated[w]);
    }
    iag.SetFreeInodes(free);
    iag.SetFreeExtents(J::kIagExtents - slots);
    // Added rather than set, because a group with more than 128 extents spans several IAGs.
    group(g).SetInodes(group(g).Inodes() + static_cast<std::int32_t>(slots * J::kInodesPerExtent));
    group(g).SetFreeInodes(group(g).FreeInodes() + static_cast<std::int32_t>(free));
    inodes += slots * J::kInodesPerExtent;
    freeInodes += free;
    // Only the group's first IAG with a free slot becomes the head; later ones are linked behind
    // it below. A full IAG stays off the list.
    if (slots < J::kIagExtents && group(g).FreeExtentList() == -1) group(g).SetFreeExtentList(static_cast<std::int32_t>(k));
    // At most one extent is partial, so at most one IAG has free inodes, and its next and previous
    // links can stay -1.
    if (free != 0 && group(g).FreeInodeList() == -1) group(g).SetFreeInodeList(static_cast<std::int32_t>(k));
  }
  control.SetInodeCount(inodes);
  control.SetFreeInodes(freeInodes);
  // Each group's IAGs with free slots form its free-extent list, in order.
  for (std::uint32_t g = 0; g < kGroups; ++g) {
    const std::int32_t head = group(g).FreeExtentList();
    if (head < 0) continue;
    std::uint32_t previous = static_cast<std::uint32_t>(head);
    auto view = [&](std::uint32_t k) { return Codec::ViewOver<J::IagView>(pages.data() + (std::size_t{k} + 1) * J::kPageSize); };
    for (std::uint32_t k = previous + 1; k < iags; ++k) {
      // Equal group starts mean the same group. The head keeps -1 as its previous link and the
      // last IAG found keeps -1 as its next.
      if (starts[k] != starts[previous] || view(k).FreeExtents() == 0) continue;
      view(previous).SetExtentFreeNext(static_cast<std::int32_t>(k));
      view(k).SetExtentFreePrev(static_cast<std::int32_t>(previous));
      previous = k;
    }
  }
}

namespace {
// The first source block in [b, b + length) that is used or lies in an
// inode extent, or kNone32. The search stays inside the window: the second
// bitmap is sparse, and a search to its next set bit from every candidate
// made placing on a large, full shared region quadratic.
std::uint32_t NextSourceBusy(const JfsLayout& s, std::uint32_t b, std::uint32_t length) {
  const std::uint64_t limit = std::uint64_t{b} + length;
  std::uint32_t best = kNone32;
  for (const Bitmap* bits : {s.blockBitmap, s.blockBitmap2, s.needed})
    if (bits && b < bits->BitCount())
      best = std::min(best, bits->FindNthUsed(b, 0, static_cast<std::uint32_t>(std::min<std::uint64_t>(bits->BitCount(), limit))));
  if (s.inodeExtents && !s.inodeExtents->empty()) {
    // An extent that begins before `b` but reaches over it is caught here; the lower_bound below
    // sees only extents that begin at `b` or later.
    if (s.IsInodeExtentBlock(b)) return b;
    const auto it = s.inodeExtents->lower_bound(b);
    if (it != s.inodeExtents->end() && it->first < limit) best = std::min(best, it->first);
  }
  return best;
}

// The first source block at or after `b` that is neither used nor in an
// inode extent: whole runs of used blocks are passed at once.
std::uint64_t PastSourceBusy(const JfsLayout& s, std::uint64_t b) {
  // Each jump is tested again from the top, since the end of a run in one bitmap may be used in
  // another or lie in an inode extent. `b` only grows, so the loop ends.
  for (;;) {
    if (b >= 0xFFFFFFFFu) return b;
    const auto x = static_cast<std::uint32_t>(b);
    if (s.IsInodeExtentBlock(x)) {
      // The test above proved that an extent covers `x`, so there is an entry before upper_bound.
      // With 4 blocks per extent, block 1001 of an extent at 1000 moves on to 1004.
      b = std::prev(s.inodeExtents->upper_bound(x))->first + std::uint64_t{s.blocksPerExtent};
      continue;
    }
    bool moved = false;
    for (const Bitmap* bits : {s.blockBitmap, s.blockBitmap2, s.needed}) {
      if (!bits || x >= bits->BitCount() || !bits->IsSet(x)) continue;
      const std::uint32_t free = bits->FindNthFree(x, 0, bits->BitCount());
      // When the run reaches the end of this bitmap, the search goes on at the first block the
      // bitmap does not describe.
      b = free == kNone32 ? bits->BitCount() : free;
      moved = true;
      break;
    }
    if (!moved) return b;
  }
}

bool AnySet(const Bitmap& bits, std::uint32_t first, std::uint32_t count) {
  return bits.CountUsed(first, first + count) != 0;
}

[[noreturn]] void NoRoom() { ThrowInternalError(CORVANE_HERE, Msg::JfsIntDefrag); }
}  // namespace

// The start and the result are in the destination's own numbering. `skip` counts down over both
// searches together, and the places it passes do not overlap. The destination's block bitmap is
// not consulted, so callers check what they already placed themselves.
std::uint32_t FindFilesetMetadataSpace(const JfsLayout& source, const JfsLayout& destination, std::uint32_t start,
                                       std::uint32_t length, std::uint32_t skip) {
  const std::uint64_t dShift = destination.shift, sShift = source.shift;
  auto allData = [&](std::uint64_t own) {
    if (own + length > destination.blocks) return false;
    for (std::uint32_t i = 0; i < length; ++i)
      if (!destination.IsDataBlock(static_cast<std::uint32_t>(own + i))) return false;
    return true;
  };
  // On one disk the destination's own area may still cover source blocks
  // the resize reads: its fixed metadata with the first inode extent, or
  // blocks in use. Blocks past the source, or past its data, are free.
  auto sourceLeavesFree = [&](std::uint64_t own) {
    for (std::uint32_t i = 0; i < length; ++i) {
      const std::uint64_t g = own + i + dShift;
      // Before the start of the source there is nothing of it to protect; the test also keeps the
      // subtraction below from wrapping.
      if (g < sShift) continue;
      const std::uint64_t s = g - sShift;
      if (s >= source.blocks) {
        // Past the block map: the old fsck area is free, the old log is not.
        if (source.needed && (s > 0xFFFFFFFFu || source.Spared(static_cast<std::uint32_t>(s)))) return false;
        continue;
      }
      if (s < source.metadataAreaEnd || source.Used(static_cast<std::uint32_t>(s)) ||
          source.IsInodeExtentBlock(static_cast<std::uint32_t>(s)) || source.Spared(static_cast<std::uint32_t>(s)))
        return false;
    }
    return true;
  };
  // The shared region first: room the source leaves free there.
  if (destination.sharedEnd != 0) {
    const std::uint64_t end = destination.sharedEnd + dShift;
    std::uint64_t g = std::max<std::uint64_t>(std::uint64_t{start}, destination.sharedStart) + dShift;
    while (g + length <= end) {
      const std::uint32_t own = g < sShift ? kNone32 : static_cast<std::uint32_t>(g - sShift);
      const std::uint32_t busy = own == kNone32 ? kNone32 : NextSourceBusy(source, own, length);
      if (busy != kNone32) {
        // Goes past the whole busy run at once instead of trying each block in it.
        g = PastSourceBusy(source, busy) + sShift;
        continue;
      }
      // Blocks the destination already gave to its own metadata are not free.
      if (!allData(g - dShift)) {
        ++g;
        continue;
      }
      if (skip == 0) return static_cast<std::uint32_t>(g - dShift);
      --skip;
      g += length;
    }
  }
  // Then the destination's own data area, circularly from `start`.
  std::uint64_t t = start, limit = destination.blocks;
  // A search from block 0 covers everything in its first pass, so it has no second one.
  bool wrapped = start == 0;
  for (;;) {
    while (t < limit && !destination.IsDataBlock(static_cast<std::uint32_t>(t))) ++t;
    if (t >= limit) {
      if (wrapped) return kNone32;
      wrapped = true;
      t = 0;
      // The second pass stops at the original start, and a place must end there at the latest.
      limit = start;
      continue;
    }
    // The shared region was searched above, so a place that touches it even partly is passed over
    // here.
    const bool outside = destination.sharedEnd == 0 || t + length <= destination.sharedStart ||
                         t >= destination.sharedEnd;
    if (outside && t + length <= limit && allData(t) && sourceLeavesFree(t)) {
      if (skip == 0) return static_cast<std::uint32_t>(t);
      --skip;
      t += length;
    } else {
      ++t;
    }
  }
}

// Needs exactly one extent and two map pages placed beforehand. The order matters: extents come
// first, because the number of IAGs, and with it the number of pages, follows from where they lie.
JfsFilesetPlacement PlaceFilesetMetadata(const JfsLayout& source, JfsLayout& destination,
                                         std::map<std::uint32_t, std::uint32_t>& destinationExtents,
                                         Bitmap& destinationBitmap, const Bitmap& sourceUsedInodes,
                                         std::uint32_t agSize) {
  if (agSize == 0 || destinationExtents.size() != 1 || destination.inodeMapPages.size() != 2)
    ThrowInternalError(CORVANE_HERE, Msg::JfsIntIagBlock);
  const std::uint32_t perExtent = destination.blocksPerExtent, perPage = destination.blocksPerPage;
  const std::uint32_t used = sourceUsedInodes.CountUsed(0, sourceUsedInodes.BitCount());
  JfsFilesetPlacement out;
  // 70 used inodes need 3 extents: 96 inodes, 26 of them free, and 2 extents still to place.
  const std::uint32_t extents = (used + 31) / 32;
  out.inodeCount = extents * 32;
  out.freeInodes = out.inodeCount - used;
  std::uint32_t remaining = extents > 0 ? extents - 1 : 0;
  auto claim = [&](std::uint32_t first, std::uint32_t count) {
    if (std::uint64_t{first} + count > destinationBitmap.BitCount() || AnySet(destinationBitmap, first, count))
      throw CorruptBlockBitmap(CORVANE_HERE);
    destinationBitmap.SetRange(first, first + count, true);
  };
  // Turns a source block number into the destination's number for the same place on disk: with
  // shifts 100 and 40, source block 500 is destination block 560. Signed, because the destination
  // may start later.
  const std::int64_t shiftDelta = std::int64_t{source.shift} - destination.shift;

  // Every extent but the first goes where the source has nothing the
  // resize still reads: not onto a source inode extent, whose inodes may
  // not have been copied when this extent is written.
  // One allocation group after another.
  std::uint32_t l = destination.metadataAreaEnd, pass = 0;
  while (remaining > 0) {
    const std::uint32_t m = FindFilesetMetadataSpace(source, destination, l, perExtent, pass);
    if (m == kNone32) NoRoom();
    claim(m, perExtent);
    // A placeholder; the first inode is filled in after numbering, which needs the complete set of
    // extents.
    destinationExtents[m] = 0xFFFFFFFFu;
    --remaining;
    // A place before `l` means the search wrapped around, so a new round begins, and later
    // searches skip one more place.
    if (m < l) ++pass;
    // Moves to the start of the next group, so that extents spread over the groups: after a place
    // at 9000 with 8192 blocks per group the search goes on at 16384.
    l = (m / agSize + 1) * agSize;
    if (l >= destination.blocks) {
      l = destination.metadataAreaEnd;
      ++pass;
    }
  }
  if (destinationExtents.size() != extents && !(extents == 0 && destinationExtents.size() == 1))
    throw CorruptInodeBitmap(CORVANE_HERE);

  // Number them; one page per IAG.
  std::vector<std::uint32_t> blocks;
  for (const auto& [block, inode] : destinationExtents) blocks.push_back(block);
  std::uint32_t iags = 0;
  out.extentMap = NumberInodeExtents({destination.blocks, agSize, perExtent, used}, blocks, iags);
  for (const auto& [inode, block] : out.extentMap) destinationExtents[block] = inode;
  out.inodeMapPages = destination.inodeMapPages;
  // The control page and the page of IAG 0 are already placed, so one page per further IAG
  // remains.
  std::uint32_t pages = iags > 0 ? iags - 1 : 0;
  if (source.sharedEnd != 0) {
    for (std::size_t i = 2; i < source.inodeMapPages.size() && pages > 0; ++i) {
      const std::uint32_t p = source.inodeMapPages[i];
      if (!source.InShared(p, perPage)) continue;
      const auto at = static_cast<std::uint32_t>(p + shiftDelta);
      // A place already taken in the destination is passed over; the loop below finds another for
      // that page.
      if (AnySet(destinationBitmap, at, perPage)) continue;
      destinationBitmap.SetRange(at, at + perPage, true);
      out.inodeMapPages.push_back(at);
      --pages;
    }
  }
  for (std::uint32_t start = l; pages > 0;) {
    const std::uint32_t m = FindFilesetMetadataSpace(source, destination, start, perPage, 0);
    if (m == kNone32) NoRoom();
    // Moves on before the bitmap test, so a place that turns out to be taken is not offered again
    // right away.
    start = m + perPage;
    if (AnySet(destinationBitmap, m, perPage)) continue;
    destinationBitmap.SetRange(m, m + perPage, true);
    out.inodeMapPages.push_back(m);
    --pages;
  }
  std::sort(out.inodeMapPages.begin(), out.inodeMapPages.end());
  // After sorting, a page's position gives its IAG, so the control page must still come first; a
  // page placed below it would shift them all.
  if (out.inodeMapPages.front() != destination.metadataAreaEnd - 2 * perPage)
    ThrowInternalError(CORVANE_HERE, Msg::JfsIntIagBlock);
  destination.inodeMapPages = out.inodeMapPages;
  // Sorts the new page list into the copy that IsDataBlock searches; without this the pages just
  // placed would still count as data blocks.
  destination.Prepare();
  // The inode copy marks each inode block it writes.
  for (auto it = std::next(destinationExtents.begin()); it != destinationExtents.end(); ++it)
    destinationBitmap.SetRange(it->first, it->first + perExtent, false);
  return out;
}

}  // namespace resizer
