// The fence of a JFS resize or move over itself on one disk: until the new
// aggregate is complete, nothing the old aggregate still needs is
// overwritten. Every write of the new aggregate that would land on such a
// block (its fixed metadata over the old data, directory pages rewritten
// where they stay, inode-map pages kept in place) is held back here; the
// others, which land on blocks the old aggregate leaves free, go to the disk
// at once. At the end the held-back writes are set aside in blocks both
// aggregates leave free, a record in the old superblock's page names them,
// and only then are they written to their places. A run stopped after that
// record finds it (JfsMovePlan) and writes them again: the same move
// finishes from what was set aside instead of from an old aggregate that may
// already be partly overwritten.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "core/resizer/library/bitmap.h"

namespace resizer {

// One held-back write: sectors of the new aggregate from `firstSector`. In
// a stream, an `expected` entry holds instead what the old aggregate's
// sectors from `firstSector` held when the stream was set aside (a later
// run tells by them whether the old aggregate changed since).
struct JfsHeldWrite {
  std::uint64_t firstSector = 0;
  std::vector<std::uint8_t> bytes;
  bool expected = false;
};

class JfsMoveFence {
 public:
  // `needed`: the old aggregate's blocks in its own numbering that it still
  // needs; block b of the new aggregate is block b + `shiftBlocks` of the
  // old one.
  JfsMoveFence(Bitmap needed, std::int64_t shiftBlocks, std::uint32_t sectorsPerBlock, std::uint32_t sectorSize);

  const Bitmap& Needed() const { return needed_; }
  // Whether the old block `b` (own numbering) is still needed.
  bool OldNeeds(std::int64_t b) const {
    return b >= 0 && b < needed_.BitCount() && needed_.IsSet(static_cast<std::uint32_t>(b));
  }
  // Whether a write of sectors [first, first + count) of the new aggregate
  // must be held back: it covers a block the old one needs, or sectors a
  // held-back write covers (which must not land after it).
  bool Covers(std::uint64_t first, std::uint64_t count) const;
  // Whether a held-back write covers an old block in [first, end).
  bool HeldOver(std::int64_t first, std::int64_t end) const;
  void Hold(std::uint64_t first, std::span<const std::uint8_t> bytes);
  // Lays the held-back bytes over a read of new sectors from `first`.
  void Overlay(std::uint64_t first, std::span<std::uint8_t> bytes) const;
  const std::vector<JfsHeldWrite>& Held() const { return held_; }
  std::uint64_t HeldSectors() const { return heldSectors_; }
  // The held-back writes as one stream of heads and data, after the
  // `expected` entries.
  std::vector<std::uint8_t> Stream(const std::vector<JfsHeldWrite>& expected) const;
  std::int64_t ShiftBlocks() const { return shift_; }

 private:
  Bitmap needed_;
  std::int64_t shift_;
  std::uint32_t sectorsPerBlock_;
  std::uint32_t sectorSize_;
  std::vector<JfsHeldWrite> held_;
  std::uint64_t heldSectors_ = 0;
  std::map<std::uint64_t, std::uint64_t> heldRanges_;  // first sector -> end, joined where they meet
};

// Lays the bytes of `writes` (not the expected entries) over `bytes`, which
// hold sectors from `first`.
void OverlayWrites(const std::vector<JfsHeldWrite>& writes, std::uint64_t first, std::span<std::uint8_t> bytes,
                   std::uint32_t sectorSize);

// The entries of a stream, in order; nothing when it is malformed.
std::optional<std::vector<JfsHeldWrite>> ParseMoveStream(std::span<const std::uint8_t> stream,
                                                         std::uint32_t sectorSize);

}  // namespace resizer
