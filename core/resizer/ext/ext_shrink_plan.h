// What the ways of cutting an ext volume share: the allocator of free blocks,
// the plan of what a cut writes, and the renumbering of inodes whose groups go.
// Only the ext processor's sources include it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "core/codec/ext/ext_codec.h"
#include "core/resizer/ext/ext_processor.h"
#include "core/resizer/library/bitmap.h"
#include "core/resizer/library/errors.h"
#include "messages/core_resizer_ext.h"

namespace resizer {

namespace ext_shrink {
[[noreturn]] void RefuseShrink(const Common::ErrorLocation& where, Common::MessageId id, Common::WideMessage text);

// The first run of `length` clear bits of `taken` at or after `from`, or the
// bit count when there is none.
inline std::uint32_t FreeRun(const Bitmap& taken, std::uint32_t from, std::uint32_t length) {
  const std::uint32_t end = taken.BitCount();
  std::uint32_t b = from;
  while (b < end) {
    std::uint32_t e = b;
    while (e < end && e - b < length && !taken.IsSet(e)) ++e;
    if (e - b == length) return b;
    b = e + 1;
  }
  return end;
}
}  // namespace ext_shrink

// Free blocks below the new end, handed out first fit; blocks handed out are
// never handed out again within one plan.
class Ext2fsProcessor::ShrinkAllocator {
 public:
  ShrinkAllocator(const Bitmap& used, std::uint32_t end) : end_(end) {
    taken_.Create(end);
    for (std::uint32_t b = 0; b < end; ++b)
      if (used.IsSet(b)) taken_.Set(b, true);
  }
  // Over the blocks of a new layout, `taken` those that are not free.
  explicit ShrinkAllocator(Bitmap&& taken) : taken_(std::move(taken)), end_(taken_.BitCount()) {}
  // Up to `want` blocks in one run: the next free run from where the last
  // one ended, cut at `want` (so the whole plan passes over the bitmap once).
  std::pair<std::uint64_t, std::uint32_t> Run(std::uint32_t want) {
    std::uint32_t b = cursor_;
    while (b < end_ && taken_.IsSet(b)) ++b;
    if (b >= end_) return {0, 0};
    std::uint32_t e = b;
    while (e < end_ && e - b < want && !taken_.IsSet(e)) ++e;
    return Take(b, e - b);
  }
  std::uint64_t One() {
    const auto r = Run(1);
    if (r.second == 0) ext_shrink::RefuseShrink(CORVANE_HERE, Msg::Id::ExtBelowMinimum, Msg::ExtBelowMinimum);
    return r.first;
  }
  // `n` consecutive free blocks, the first such run from the start; the
  // cursor of Run stays where it is. Refuses the shrink when there is none.
  // With `from` and `limit`, the first such run in [from, limit).
  std::uint64_t Contiguous(std::uint32_t n, std::uint32_t from = 0, std::uint32_t limit = ~0u) {
    const std::uint32_t at = ext_shrink::FreeRun(taken_, from, n);
    if (at >= end_ || std::uint64_t{at} + n > std::min(end_, limit))
      ext_shrink::RefuseShrink(CORVANE_HERE, Msg::Id::ExtBelowMinimum, Msg::ExtBelowMinimum);
    taken_.SetRange(at, at + n, true);
    return at;
  }
  const Bitmap& Taken() const { return taken_; }

 private:
  std::pair<std::uint64_t, std::uint32_t> Take(std::uint32_t start, std::uint32_t length) {
    taken_.SetRange(start, start + length, true);
    cursor_ = start + length;
    return {start, length};
  }
  Bitmap taken_;
  std::uint32_t end_;
  std::uint32_t cursor_ = 0;
};

// Blocks are numbered as the volume had them (old) when read and as the plan
// makes them (new) when written: a cut end keeps the numbers, a cut front
// lowers every number that stays by `shift`.
struct Ext2fsProcessor::ShrinkPlan {
  std::uint64_t newCount = 0;
  std::uint32_t newGroups = 0;
  std::uint64_t shift = 0;
  // With a cut front, the old blocks that keep their place (the others move
  // to free blocks); without one, those below the new end.
  const Bitmap* staying = nullptr;
  // Set while a file that takes a new inode number in a shrink where the
  // volume lies is remapped: every block it reaches moves, so that its old
  // and its new inode, both in use until its names follow, share no block.
  bool movingAll = false;
  bool Moves(std::uint64_t block) const {
    if (movingAll) return true;
    if (!staying) return block >= newCount;
    return block > 0xFFFFFFFFu || !staying->IsSet(static_cast<std::uint32_t>(block));
  }
  std::uint64_t Renumbered(std::uint64_t block) const { return block - shift; }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> dataMoves;  // (from, to) blocks, copied as they are
  std::vector<PlannedWrite> blocks;                                 // new map, tree and attribute blocks
  std::map<std::uint32_t, std::vector<std::uint8_t>> inodes;         // inode number -> new bytes
  std::vector<std::uint64_t> freed;                                  // blocks below the end given up
  std::map<std::uint64_t, std::uint64_t> xattrMoves;
};

// An inode in use, its number and bytes as read.
struct Ext2fsProcessor::LiveInode {
  std::uint32_t number;
  std::vector<std::uint8_t> bytes;
};

// New numbers for the inodes of dropped groups: free slots of the groups
// that stay, whose inode bitmaps and descriptor counts follow.
class Ext2fsProcessor::InodeRenumbering {
 public:
  InodeRenumbering(Ext2fsProcessor& self, Ext2fsProcessor& source, std::uint32_t groups)
      : self_(self), source_(source), bits_(groups) {}

  void Move(std::uint32_t number, bool directory) {
    const std::uint32_t ipg = self_.inodesPerGroup_;
    for (; group_ < bits_.size(); ++group_, index_ = 0) {
      const std::uint32_t g = group_;
      const std::uint16_t flags = self_.GroupFlags(g);
      const bool uninit = (flags & Codec::Ext::kBgInodeUninit) != 0;
      const bool zeroed = !self_.HasGroupChecksums() || (flags & Codec::Ext::kBgItableZeroed) != 0;
      if (uninit && !zeroed) continue;
      std::vector<std::uint8_t>& bits = bits_[g];
      if (bits.empty()) {
        bits.assign(self_.blockSize_, 0xFF);
        if (uninit)
          std::memset(bits.data(), 0, ipg / 8);
        else
          source_.ReadBlocks(self_.GroupInodeBitmap(g), 1, bits.data());
      }
      const std::uint32_t live = uninit ? 0 : ipg - std::min(self_.GroupUnusedInodes(g), ipg);
      const std::uint32_t limit = zeroed ? ipg : live;
      index_ = std::max(index_, g == 0 ? self_.firstIno_ - 1 : 0u);
      for (; index_ < limit; ++index_) {
        if (bits[index_ / 8] & (1u << (index_ % 8))) continue;
        const std::uint32_t i = index_++;
        bits[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
        std::uint8_t* gd = self_.Descriptor(g);
        self_.SetGroupField(gd, Codec::Ext::Gd::kFreeInodesLo, Codec::Ext::Gd::kFreeInodesHi, self_.GroupFreeInodes(g) - 1, 16);
        if (directory) {
          const auto desc = self_.GroupDesc(gd);
          desc.SetCount(Codec::Ext::Gd::kUsedDirsLo, Codec::Ext::Gd::kUsedDirsHi, desc.Count(Codec::Ext::Gd::kUsedDirsLo, Codec::Ext::Gd::kUsedDirsHi) + 1);
        }
        if (self_.HasGroupChecksums()) {
          if (i >= live) self_.SetGroupField(gd, Codec::Ext::Gd::kItableUnusedLo, Codec::Ext::Gd::kItableUnusedHi, ipg - (i + 1), 16);
          self_.SetGroupFlags(gd, self_.GroupFlags(g) & ~Codec::Ext::kBgInodeUninit);
        }
        touched_.insert(g);
        map_[number] = g * ipg + i + 1;
        taken_.insert(g * ipg + i + 1);
        return;
      }
    }
    ext_shrink::RefuseShrink(CORVANE_HERE, Msg::Id::ExtShrinkInodes, Msg::ExtShrinkInodes);
  }

  std::uint32_t Final(std::uint32_t number) const {
    const auto it = map_.find(number);
    return it == map_.end() ? number : it->second;
  }
  bool Empty() const { return map_.empty(); }
  // Whether `number` is one an inode takes instead of its own.
  bool IsNewNumber(std::uint32_t number) const { return taken_.count(number) != 0; }

  // The inode bitmap of group `g` when a new number was taken there (null otherwise).
  const std::vector<std::uint8_t>* TouchedBitmap(std::uint32_t g) const {
    return touched_.count(g) ? &bits_[g] : nullptr;
  }

  // The group whose inode bitmap PlanBitmaps writes to `block`.
  std::uint32_t GroupOfBitmapWrite(std::uint64_t block) const {
    for (std::uint32_t g : touched_)
      if (self_.GroupInodeBitmap(g) == block) return g;
    return 0;
  }

  void PlanBitmaps(std::vector<PlannedWrite>& out) {
    for (std::uint32_t g : touched_) {
      self_.SetInodeBitmapChecksum(self_.Descriptor(g), bits_[g].data());
      out.push_back(PlannedWrite{self_.GroupInodeBitmap(g), 1, bits_[g]});
    }
  }

 private:
  Ext2fsProcessor& self_;
  Ext2fsProcessor& source_;
  std::vector<std::vector<std::uint8_t>> bits_;
  std::set<std::uint32_t> touched_;
  std::map<std::uint32_t, std::uint32_t> map_;
  std::set<std::uint32_t> taken_;  // the new numbers
  std::uint32_t group_ = 0;
  std::uint32_t index_ = 0;
};

}  // namespace resizer
