/*
 * Hands out and takes back bits of an allocation bitmap, holding the position and counters that
 * make this cheap. AllocateBits runs Take from the cursor, lengthens the attribute if asked, and
 * Take writes a changed chunk before it moves to the next one. Free and SetBit change bits in
 * place, and the free count, once FreeCount has made it, follows their changes. The derived
 * allocators shape the search through the virtual IsExcluded and EndBit: one stops at the volume's
 * cluster count, the other keeps low record numbers and a reserved number out of reach. Attributes
 * are looked up on first use through Load.
 */
#include "core/file/filesys/ntfs/ntfs_bitmap.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <span>

#include "core/codec/ntfs/ntfs_codec.h"
#include "core/file/file.h"
#include "core/file/filesys/filesys_errors.h"
#include "core/file/filesys/ntfs/ntfs_attribute.h"
#include "core/file/filesys/ntfs/ntfs_driver.h"

namespace ntfs {

namespace codec = Codec::Ntfs;

namespace {

// The first record number the record allocator hands out, and the first it frees.
constexpr std::uint64_t kFirstAllocatedRecord = 24;
constexpr std::uint64_t kFirstFreedRecord = 16;

}  // namespace

// The attribute itself is not looked up here, so a record without it raises at the first use of
// the bitmap and not at construction.
Bitmap::Bitmap(NTFSDriver& driver, std::uint64_t record, std::uint32_t type, std::u16string name)
    : driver_(driver), type_(type), name_(std::move(name)) {
  record_ = driver_.RecordCache().Open(record);
  ownsRecord_ = true;
}

Bitmap::Bitmap(NTFSDriver& driver, BaseFileRecord& record, std::uint32_t type, std::u16string name)
    : driver_(driver), record_(&record), type_(type), name_(std::move(name)) {}

Bitmap::~Bitmap() {
  // The attribute is released through its record, so this has to come before the record is given
  // back.
  if (attribute_) record_->ReleaseAttribute(attribute_);
  if (ownsRecord_) driver_.RecordCache().Release(record_);
}

Attribute& Bitmap::Load() {
  if (!attribute_) {
    attribute_ = record_->FindAttribute(type_, name_);
    if (!attribute_) filesys::Raise(CORVANE_HERE, Msg::Id::FileCorrupted);
  }
  return *attribute_;
}

std::uint64_t Bitmap::DataBits() {
  const std::uint64_t size = Load().Size();
  // Guards the multiplication below: a size above 2^61 - 1 bytes would overflow 64 bits when
  // turned into bits.
  if (size > (~std::uint64_t{0} >> 3)) filesys::Raise(CORVANE_HERE, Msg::Id::FileCorrupted);
  return size * 8;
}

void Bitmap::ReadBytes(std::uint64_t offset, std::span<std::uint8_t> out) {
  if (Load().Read(offset, out.size(), out.data()) < out.size()) filesys::Raise(CORVANE_HERE, Msg::Id::FileReadError);
}

void Bitmap::WriteBytes(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  Attribute& a = Load();
  if (a.Write(offset, bytes.size(), bytes.data()) != bytes.size()) {
    filesys::Raise(CORVANE_HERE, Msg::Id::FileWriteError);
  }
  a.WriteThrough(offset, bytes.size());
}

void Bitmap::Take(std::vector<BitRun>& runs, std::uint64_t& wanted, std::uint64_t end, bool write) {
  std::uint8_t chunk[kChunkBytes];
  const std::uint64_t endByte = (end + 7) / 8;
  while (wanted > 0 && cursor_ < end) {
    // Rounds down to a chunk boundary. With the cursor at bit 20000, byte 2500 gives chunk offset
    // 2048, and the search starts 452 bytes into the chunk.
    const std::uint64_t chunkOffset = (cursor_ / 8) & ~(kChunkBytes - 1);
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunkBytes, endByte - chunkOffset));
    ReadBytes(chunkOffset, {chunk, n});
    std::uint8_t before[kChunkBytes];
    std::memcpy(before, chunk, n);
    const std::size_t runsBefore = runs.size();
    const std::uint64_t lastBefore = runs.empty() ? 0 : runs.back().count;
    std::uint64_t taken = 0;
    std::uint64_t bit = cursor_;
    const std::uint64_t chunkEnd = std::min(end, (chunkOffset + n) * 8);
    while (bit < chunkEnd && wanted > 0) {
      std::uint8_t& byte = chunk[bit / 8 - chunkOffset];
      // A full byte is skipped whole: from bit 10 the search goes on at bit 16. This can carry the
      // cursor past an end that is not a multiple of 8, which the loop conditions allow for.
      if (byte == 0xFF) {
        bit = (bit / 8 + 1) * 8;
        continue;
      }
      const std::uint8_t mask = static_cast<std::uint8_t>(1u << (bit % 8));
      // An excluded bit is passed over and stays clear on disk, while the cursor still moves
      // beyond it.
      if (!(byte & mask) && !IsExcluded(bit)) {
        byte |= mask;
        // A bit that follows the last run lengthens it, also across chunks: run {100, 1} and bit
        // 101 become {100, 2}.
        if (!runs.empty() && runs.back().first + runs.back().count == bit) {
          ++runs.back().count;
        } else {
          runs.push_back({bit, 1});
        }
        --wanted;
        ++taken;
      }
      ++bit;
    }
    cursor_ = bit;
    if (taken == 0) continue;
    if (write) {
      try {
        WriteBytes(chunkOffset, {chunk, n});
      } catch (const Common::Error&) {
        // Put the bytes back as they were, so that no cached copy claims the
        // clusters, and forget this chunk's runs; the caller gives back the rest.
        try {
          WriteBytes(chunkOffset, {before, n});
        } catch (const Common::Error&) {
          // The disk still holds the old bytes; the failure is already raised below.
        }
        // Dropping the new runs is not enough, because this chunk may also have lengthened the
        // last older run. If it grew from 5 to 8, its count goes back to 5.
        runs.resize(runsBefore);
        if (!runs.empty()) runs.back().count = lastBefore;
        wanted += taken;
        throw;
      }
    }
    // Bits taken without a write are still clear on disk, so they go on counting as free.
    if (write && freeKnown_) freeCount_ -= std::min(freeCount_, taken);
  }
}

std::uint64_t Bitmap::AllocateBits(std::vector<BitRun>& runs, std::uint64_t count, bool grow, bool write) {
  std::uint64_t end = EndBit(DataBits());
  if (cursor_ >= end) cursor_ = 0;
  // Runs gather in a list of their own, so the caller's list is unchanged when the call raises.
  std::vector<BitRun> got;
  std::uint64_t wanted = count;
  const std::uint64_t cursorBefore = cursor_;
  try {
    Take(got, wanted, end, write);
    while (wanted > 0 && grow) {
      // Eight more bytes of clear bits at the end of the bitmap.
      Attribute& a = Load();
      const std::uint64_t size = a.Size();
      if (a.Write(size, 8, nullptr) != 8) filesys::Raise(CORVANE_HERE, Msg::Id::FileDiskFull);
      if (write) a.WriteThrough(size, 8);
      // The search resumes at the old end; the bits before it have just been searched.
      cursor_ = std::max(cursor_, end);
      end = EndBit(DataBits());
      if (freeKnown_) freeCount_ += 64;
      Take(got, wanted, end, write);
    }
  } catch (const Common::Error&) {
    // Bits already written are given back; nothing of the call stays taken.
    if (write) {
      try {
        FreeRuns(got);
      } catch (const Common::Error&) {
        // The first failure is the one reported.
      }
    }
    // Bits the failed call had passed must be found again, so the cursor goes back to where the
    // search began, or lower if freeing moved it lower.
    cursor_ = std::min(cursor_, cursorBefore);
    throw;
  }
  runs.insert(runs.end(), got.begin(), got.end());
  return count - wanted;
}

void Bitmap::Free(std::uint64_t first, std::uint64_t count) {
  if (count == 0) return;
  if (first + count < first) filesys::Raise(CORVANE_HERE, Msg::Id::FileInvalidArgument);
  // Moved before the write, so the rule that no free bit lies before the cursor holds even if a
  // later chunk fails.
  if (first < cursor_) cursor_ = first;
  const std::uint64_t firstByte = first / 8;
  // Inclusive: first 10 and count 6 cover bits 10 to 15, so first and last byte are both 1. A
  // count of 0 would underflow here, hence the early return.
  const std::uint64_t lastByte = (first + count - 1) / 8;
  std::vector<std::uint8_t> bytes;
  for (std::uint64_t at = firstByte; at <= lastByte; at += bytes.size()) {
    bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kChunkBytes, lastByte + 1 - at)));
    ReadBytes(at, bytes);
    std::uint64_t cleared = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      const std::uint64_t byteBit = (at + i) * 8;
      for (unsigned b = 0; b < 8; ++b) {
        const std::uint64_t bit = byteBit + b;
        if (bit < first || bit >= first + count) continue;
        const std::uint8_t mask = static_cast<std::uint8_t>(1u << b);
        // Bits that were already clear are not counted, so freeing a range twice leaves the free
        // count right.
        if (bytes[i] & mask) {
          bytes[i] &= static_cast<std::uint8_t>(~mask);
          // The largest possible argument makes EndBit give the allocator's own limit; bits past
          // it are cleared but never counted.
          if (bit < EndBit(~std::uint64_t{0})) ++cleared;
        }
      }
    }
    WriteBytes(at, bytes);
    if (freeKnown_) freeCount_ += cleared;
  }
}

void Bitmap::FreeRuns(const std::vector<BitRun>& runs) {
  Common::Error first;
  for (const BitRun& run : runs) {
    try {
      Free(run.first, run.count);
    } catch (const Common::Error& e) {
      if (!first.HasError()) first = e;
    }
  }
  if (first.HasError()) throw first;
}

void Bitmap::SetBit(std::uint64_t bit) {
  std::uint8_t byte = 0;
  ReadBytes(bit / 8, {&byte, 1});
  const std::uint8_t mask = static_cast<std::uint8_t>(1u << (bit % 8));
  if (byte & mask) return;
  byte |= mask;
  WriteBytes(bit / 8, {&byte, 1});
  if (freeKnown_ && freeCount_ > 0) --freeCount_;
}

bool Bitmap::IsSet(std::uint64_t bit) {
  std::uint8_t byte = 0;
  ReadBytes(bit / 8, {&byte, 1});
  return (byte >> (bit % 8)) & 1;
}

std::uint64_t Bitmap::FreeCount() {
  if (freeKnown_) return freeCount_;
  const std::uint64_t end = EndBit(DataBits());
  std::uint8_t chunk[kChunkBytes];
  std::uint64_t free = 0;
  // Every clear bit below the end counts, a free stretch that reaches the
  // end included.
  for (std::uint64_t at = 0; at * 8 < end; at += kChunkBytes) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunkBytes, (end + 7) / 8 - at));
    ReadBytes(at, {chunk, n});
    for (std::size_t i = 0; i < n; ++i) {
      std::uint8_t b = chunk[i];
      const std::uint64_t byteBit = (at + i) * 8;
      // Bits past the end in the last byte are treated as used. With end 13, the byte starting at
      // bit 8 is combined with 0xE0, which hides bits 13 to 15.
      if (byteBit + 8 > end) b |= static_cast<std::uint8_t>(0xFF << (end - byteBit));
      free += static_cast<std::uint64_t>(8 - std::popcount(b));
    }
  }
  freeCount_ = free;
  freeKnown_ = true;
  return free;
}

// ---------------------------------------------------------------------------

ClusterAllocator::ClusterAllocator(NTFSDriver& driver) : Bitmap(driver, codec::kBitmapRecord, codec::kData, u"") {}

bool ClusterAllocator::IsExcluded(std::uint64_t bit) const { return bit >= driver_.ClusterCount(); }

std::uint64_t ClusterAllocator::EndBit(std::uint64_t dataBits) const {
  return std::min(dataBits, driver_.ClusterCount());
}

FileRecordAllocator::FileRecordAllocator(NTFSDriver& driver, BaseFileRecord& mftRecord)
    : Bitmap(driver, mftRecord, codec::kBitmap, u"") {}

bool FileRecordAllocator::IsExcluded(std::uint64_t bit) const {
  // The reserved number's bit is clear on disk, so this test is what keeps Allocate from giving it
  // out a second time.
  return bit < kFirstAllocatedRecord || (reservedValid_ && bit == reserved_);
}

std::uint64_t FileRecordAllocator::Allocate() {
  std::vector<BitRun> runs;
  if (AllocateBits(runs, 1, true, true) != 1) filesys::Raise(CORVANE_HERE, Msg::Id::FileDiskFull);
  return runs.front().first;
}

void FileRecordAllocator::ReserveBlock() {
  if (reservedValid_) return;
  std::vector<BitRun> runs;
  if (AllocateBits(runs, 1, true, false) != 1) filesys::Raise(CORVANE_HERE, Msg::Id::FileDiskFull);
  reserved_ = runs.front().first;
  reservedValid_ = true;
}

std::uint64_t FileRecordAllocator::TakeReserved() {
  if (!reservedValid_) ReserveBlock();
  // The bit is set before the reservation is dropped: if the write raises, the number stays
  // reserved.
  SetBit(reserved_);
  reservedValid_ = false;
  return reserved_;
}

void FileRecordAllocator::Free(std::uint64_t first, std::uint64_t count) {
  if (first < kFirstFreedRecord) {
    // Freeing 10 records from number 10 skips 6 and frees 16 to 19. A range wholly below 16 ends
    // with count 0, which the base call ignores.
    const std::uint64_t skip = std::min(count, kFirstFreedRecord - first);
    first += skip;
    count -= skip;
  }
  Bitmap::Free(first, count);
}

}  // namespace ntfs
