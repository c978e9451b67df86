// Block and inode allocation: a next-fit search over the group bitmaps with a
// cursor that only moves forward and wraps once, one group's bitmap held
// between calls, groups whose bitmaps were never initialised brought to life
// on first use, and the descriptors' counters kept with every change.
#include <algorithm>
#include <cstring>

#include "core/common/balanced_tree.h"
#include "core/file/filesys/extfs/extfs.h"
#include "core/file/filesys/filesys_errors.h"

namespace extfs {
namespace {

namespace F = Codec::Ext;
using Buffer = FileSystemDriver::Buffer;

// The group's descriptor in the driver's table, for changing.
F::GroupDescT<std::uint8_t> Descriptor(ExtfsDriver& driver, std::uint32_t group) {
  // Writers come through here and SetGroupDescriptor, while GroupFlags below only looks and uses
  // the const accessor. DescriptorSize goes along because the view handles split low and high
  // counter fields.
  return F::GroupDescAt(driver.SetGroupDescriptor(group), driver.DescriptorSize());
}

std::uint16_t GroupFlags(const ExtfsDriver& driver, std::uint32_t group) {
  return Codec::ViewOver<F::ConstGroupDescLoView>(driver.GetGroupDescriptor(group)).Flags();
}

}  // namespace

// count is the exclusive upper bound of object numbers, not a quantity counted from first. Group
// and bit are worked out from first, but the search starts at firstAllocatable, so for inodes the
// numbers below it keep their bits in group 0 and are never handed out.
ExtfsObjectAllocator::ExtfsObjectAllocator(ExtfsDriver* driver, std::uint32_t perGroup, std::uint64_t count,
                                           std::uint64_t first, std::uint64_t firstAllocatable)
    : driver_(driver),
      groupCount_(driver->GroupCount()),
      perGroup_(perGroup),
      count_(count),
      first_(first),
      firstAllocatable_(firstAllocatable),
      cursor_(firstAllocatable) {}

// Makes bitmap_ and freeInGroup_ describe the given group; the methods that touch a bit depend on
// this having run for that bit's group.
void ExtfsObjectAllocator::HoldGroup(std::uint32_t group) {
  if (cachedGroup_ == group) return;
  // The old state is dropped before reading. If ReadBitmap raises, the 64-bit marker matches no
  // 32-bit group number, so the next call reads afresh.
  bitmap_.Reset();
  cachedGroup_ = ~std::uint64_t{0};
  Buffer b = ReadBitmap(group);
  // The free count comes from the bitmap itself, not from the descriptor. It covers perGroup_ bits
  // even in a shorter last group, so bits past the end count as free unless the bitmap has them
  // set.
  freeInGroup_ = perGroup_ - Common::CountSetBitsInRange(b.Data(), 0, perGroup_);
  bitmap_ = std::move(b);
  cachedGroup_ = group;
}

// Returns the number of the object taken, or raises FileDiskFull. The search runs from cursor_ to
// the end, wraps to firstAllocatable_ and ends at the group where it began.
std::uint64_t ExtfsObjectAllocator::Allocate(int fileType) {
  // Once a whole pass has failed, later calls fail at once without scanning, until Free clears the
  // flag.
  if (full_) filesys::Raise(CORVANE_HERE, Msg::Id::FileDiskFull);
  // Starting on the first allocatable object, one pass to the end suffices.
  const std::uint64_t stop = cursor_ == firstAllocatable_ ? count_ : cursor_;
  // With stop at count_ the pass ends at the end of the last group, so it counts as wrapped from
  // the start. This also covers a cursor left at count_ by the previous allocation: it moves to
  // the first allocatable object and one full pass follows.
  bool wrapped = stop == count_;
  for (;;) {
    if (cursor_ >= count_) {
      cursor_ = firstAllocatable_;
      wrapped = true;
    }
    // With first_ 1 and perGroup_ 8192, cursor 8195 gives group 1, bit 2 and groupStart 8193.
    const auto group = static_cast<std::uint32_t>((cursor_ - first_) / perGroup_);
    const auto bit = static_cast<std::uint32_t>((cursor_ - first_) % perGroup_);
    const std::uint64_t groupStart = first_ + std::uint64_t{group} * perGroup_;
    // The last group may be short: with count_ 10000 and groupStart 8193 only 1807 bits stand for
    // real objects.
    const auto length = static_cast<std::uint32_t>(std::min<std::uint64_t>(perGroup_, count_ - groupStart));
    HoldGroup(group);
    const std::int64_t found = Common::FindNthClearBit(bitmap_.Data(), bit, length, 0);
    if (found >= 0 && found < length) {
      // The bit is set and the count lowered before UpdateGroup, which stores that count and
      // computes the checksum over the changed bitmap.
      cursor_ = groupStart + static_cast<std::uint64_t>(found);
      bitmap_.PrepareToWrite();
      const auto b = static_cast<std::uint32_t>(found);
      bitmap_.Data()[b / 8] |= static_cast<std::uint8_t>(1u << (b % 8));
      --freeInGroup_;
      bitmap_.SetDirty();
      UpdateGroup(group, true, freeInGroup_, b, fileType, bitmap_);
      // The cursor is left just past the object, so the next search goes on from there.
      return cursor_++;
    }
    // Example: the search began at 100, wrapped, and group 0 ends at 8193. Since 100 lies between
    // the cursor and 8193, every candidate has been seen. A stop equal to groupEnd counts too, as
    // the next group was searched from its first bit.
    const std::uint64_t groupEnd = groupStart + length;
    // Back where the search began: nothing is free.
    if (wrapped && stop >= cursor_ && stop <= groupEnd) {
      full_ = true;
      filesys::Raise(CORVANE_HERE, Msg::Id::FileDiskFull);
    }
    cursor_ = groupEnd;
  }
}

// Raises FileCorrupted for a number out of range or one whose bit is clear. On return the object's
// group is the one held, which Free relies on.
void ExtfsObjectAllocator::CheckAllocated(std::uint64_t id) {
  if (id < first_ || id >= count_) filesys::Raise(CORVANE_HERE, Msg::Id::FileCorrupted);
  const auto group = static_cast<std::uint32_t>((id - first_) / perGroup_);
  const auto bit = static_cast<std::uint32_t>((id - first_) % perGroup_);
  HoldGroup(group);
  if (!(bitmap_.Data()[bit / 8] & (1u << (bit % 8)))) filesys::Raise(CORVANE_HERE, Msg::Id::FileCorrupted);
}

// CheckAllocated comes first, so freeing an object twice raises before any bit or counter changes,
// and bitmap_ already holds the right group.
void ExtfsObjectAllocator::Free(std::uint64_t id, int fileType) {
  CheckAllocated(id);
  const auto group = static_cast<std::uint32_t>((id - first_) / perGroup_);
  const auto bit = static_cast<std::uint32_t>((id - first_) % perGroup_);
  bitmap_.PrepareToWrite();
  bitmap_.Data()[bit / 8] &= static_cast<std::uint8_t>(~(1u << (bit % 8)));
  ++freeInGroup_;
  bitmap_.SetDirty();
  // Space exists again, so Allocate may search. The cursor is not moved back; a freed object
  // behind it is found only after the search wraps.
  full_ = false;
  UpdateGroup(group, false, freeInGroup_, bit, fileType, bitmap_);
}

// ---------------------------------------------------------------------------
// Blocks

ExtfsBlockAllocator::ExtfsBlockAllocator(ExtfsDriver* driver)
    : ExtfsObjectAllocator(driver, driver->BlocksPerGroup(), driver->BlocksCount(), driver->FirstDataBlock(),
                           driver->FirstDataBlock()) {}

// The base method goes first because it raises on a bad number, and then nothing is dropped from
// the cache.
void ExtfsBlockAllocator::Free(std::uint64_t id, int fileType) {
  ExtfsObjectAllocator::Free(id, fileType);
  // A freed block's cached contents are not the volume's any more.
  driver_->ReleaseCachedRange(id * driver_->SectorsPerBlock());
}

Buffer ExtfsBlockAllocator::ReadBitmap(std::uint32_t group) {
  // The flag is honoured only on volumes with group checksums; otherwise the bitmap on the volume
  // is taken as it is.
  const bool uninit =
      driver_->HasGroupChecksums() && (GroupFlags(*driver_, group) & F::kBgBlockUninit);
  Buffer b = driver_->GetBlockBuffer(driver_->GroupBlockBitmapLocation(group), uninit);
  if (uninit) {
    b.PrepareToWrite();
    driver_->InitBlockBitmap(group, b.Data());
    b.SetDirty();
    // Clearing the flag makes later reads take the stored bitmap instead of building it again,
    // which would lose allocations. The new checksum must be in place before the verification
    // below.
    const auto gd = Descriptor(*driver_, group).Lo();
    gd.SetFlags(static_cast<std::uint16_t>(gd.Flags() & ~F::kBgBlockUninit));
    driver_->SetBlockBitmapChecksum(group, b);
  }
  driver_->VerifyBlockBitmapChecksum(group, b);
  return b;
}

void ExtfsBlockAllocator::UpdateGroup(std::uint32_t group, bool, std::uint32_t freeInGroup, std::uint32_t, int,
                                      const Buffer& bitmap) {
  // The count is stored as an absolute value taken from the bitmap, so the descriptor ends up
  // agreeing with the bitmap whatever it held before.
  Descriptor(*driver_, group).SetCount(F::Gd::kFreeBlocksLo, F::Gd::kFreeBlocksHi, freeInGroup);
  driver_->SetBlockBitmapChecksum(group, bitmap);
}

// ---------------------------------------------------------------------------
// Inodes

ExtfsInodeAllocator::ExtfsInodeAllocator(ExtfsDriver* driver)
    : ExtfsObjectAllocator(driver, driver->InodesPerGroup(), driver->InodesCount(), 0, driver->FirstInodeIndex()) {}

Buffer ExtfsInodeAllocator::ReadBitmap(std::uint32_t group) {
  const bool uninit =
      driver_->HasGroupChecksums() && (GroupFlags(*driver_, group) & F::kBgInodeUninit);
  Buffer b = driver_->GetBlockBuffer(driver_->GroupInodeBitmapLocation(group), uninit);
  if (uninit) {
    b.PrepareToWrite();
    // All bits are set first, then those of real inodes cleared, so the padding reads as in use.
    // With 4096-byte blocks and 8192 inodes per group, bits 0 to 8191 are clear and 8192 to 32767
    // stay set.
    std::memset(b.Data(), 0xFF, driver_->BlockSize());
    Common::ClearBitRange(b.Data(), 0, driver_->InodesPerGroup());
    b.SetDirty();
    const auto gd = Descriptor(*driver_, group);
    gd.Lo().SetFlags(static_cast<std::uint16_t>(gd.Lo().Flags() & ~F::kBgInodeUninit));
    // No inode of the group has been used yet, so the whole table counts as unused; UpdateGroup
    // lowers this as inodes are taken.
    gd.SetCount(F::Gd::kItableUnusedLo, F::Gd::kItableUnusedHi, driver_->InodesPerGroup());
    driver_->SetInodeBitmapChecksum(group, b);
  }
  driver_->VerifyInodeBitmapChecksum(group, b);
  return b;
}

// Only fileType tells whether the directory count changes, so Free must be given the same type as
// Allocate was.
void ExtfsInodeAllocator::UpdateGroup(std::uint32_t group, bool allocated, std::uint32_t freeInGroup,
                                      std::uint32_t bit, int fileType, const Buffer& bitmap) {
  const auto gd = Descriptor(*driver_, group);
  gd.SetCount(F::Gd::kFreeInodesLo, F::Gd::kFreeInodesHi, freeInGroup);
  if (fileType == kTypeDirectory) {
    const std::uint32_t dirs = gd.Count(F::Gd::kUsedDirsLo, F::Gd::kUsedDirsHi);
    // The decrement stops at zero instead of wrapping round to a huge count.
    gd.SetCount(F::Gd::kUsedDirsLo, F::Gd::kUsedDirsHi, allocated ? dirs + 1 : dirs - std::min(dirs, 1u));
  }
  if (driver_->HasGroupChecksums() && allocated) {
    // This is the number of inodes after the taken one: with 8192 per group, bit 11 leaves 8180.
    // The stored value is only ever lowered here, since a lower bit says nothing about the inodes
    // above it, and freeing does not raise it.
    const std::uint32_t unused = driver_->InodesPerGroup() - bit - 1;
    if (unused < gd.Count(F::Gd::kItableUnusedLo, F::Gd::kItableUnusedHi))
      gd.SetCount(F::Gd::kItableUnusedLo, F::Gd::kItableUnusedHi, unused);
  }
  driver_->SetInodeBitmapChecksum(group, bitmap);
}

}  // namespace extfs
