// Allocation bitmaps: one next-fit allocator over any NTFS bitmap attribute
// ($Bitmap's $DATA for clusters, the $MFT's $BITMAP for file records, an
// index's $BITMAP for its buffers). Bit n is bit n % 8 of byte n / 8; a set
// bit is in use. The bitmap is read and written in chunks of 2048 bytes
// through its attribute object; a non-resident bitmap is written through to
// the disk at once, so a failed write is known before anything relies on the
// bits it was to set.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace ntfs {

class Attribute;
class BaseFileRecord;
class NTFSDriver;

struct BitRun {
  std::uint64_t first = 0;
  std::uint64_t count = 0;
  bool operator==(const BitRun&) const = default;
};

class Bitmap {
 public:
  static constexpr std::uint64_t kChunkBytes = 2048;

  // Over the attribute of that type and name in record `record`, which the
  // bitmap opens and holds.
  Bitmap(NTFSDriver& driver, std::uint64_t record, std::uint32_t type, std::u16string name);
  // Over the attribute of a record the caller keeps open.
  Bitmap(NTFSDriver& driver, BaseFileRecord& record, std::uint32_t type, std::u16string name);
  virtual ~Bitmap();
  Bitmap(const Bitmap&) = delete;
  Bitmap& operator=(const Bitmap&) = delete;

  // Takes up to `count` clear bits that are not excluded, from the cursor on
  // (every bit before the cursor is in use or excluded). With `grow` the
  // bitmap is lengthened by 8 bytes at a time while bits are still wanted.
  // With `write` the taken bits reach the disk; when a write fails, every bit
  // taken by the call is given back and the error is raised. Returns the
  // number of bits taken, which may be fewer than asked.
  std::uint64_t AllocateBits(std::vector<BitRun>& runs, std::uint64_t count, bool grow, bool write);
  // Clears [first, first + count); the cursor moves back to `first` when it
  // lies before it. Raises the write's error.
  virtual void Free(std::uint64_t first, std::uint64_t count);
  // Frees every run, going on past a failure; raises the first one.
  void FreeRuns(const std::vector<BitRun>& runs);
  // Sets one bit (and writes it).
  void SetBit(std::uint64_t bit);
  bool IsSet(std::uint64_t bit);
  // Clear bits below the end bit; counted once, then kept up to date.
  std::uint64_t FreeCount();
  // A bit that must never be handed out.
  virtual bool IsExcluded(std::uint64_t) const { return false; }
  std::uint64_t Cursor() const { return cursor_; }

 protected:
  Attribute& Load();
  // Bits that may be handed out, for a bitmap attribute of `dataBits` bits.
  virtual std::uint64_t EndBit(std::uint64_t dataBits) const { return dataBits; }
  NTFSDriver& driver_;

 private:
  // Reads and writes bitmap bytes; writes reach the disk before returning.
  void ReadBytes(std::uint64_t offset, std::span<std::uint8_t> out);
  void WriteBytes(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  // Takes bits from the cursor up to `end`; the chunk holding a taken bit is
  // written when `write` is set.
  void Take(std::vector<BitRun>& runs, std::uint64_t& wanted, std::uint64_t end, bool write);
  std::uint64_t DataBits();

  BaseFileRecord* record_ = nullptr;
  bool ownsRecord_ = false;
  Attribute* attribute_ = nullptr;
  std::uint32_t type_;
  std::u16string name_;
  std::uint64_t cursor_ = 0;
  std::uint64_t freeCount_ = 0;
  bool freeKnown_ = false;
};

// The volume's clusters: $Bitmap's unnamed $DATA. Bits at or past the
// volume's cluster count are never handed out nor counted, however long the
// bitmap is.
class ClusterAllocator : public Bitmap {
 public:
  explicit ClusterAllocator(NTFSDriver& driver);
  bool IsExcluded(std::uint64_t bit) const override;

 protected:
  std::uint64_t EndBit(std::uint64_t dataBits) const override;
};

// The $MFT's records: its unnamed $BITMAP. Records 0 to 23 are never handed
// out and records 0 to 15 never freed; one number can be set aside for the
// $MFT's own next extension record.
class FileRecordAllocator : public Bitmap {
 public:
  FileRecordAllocator(NTFSDriver& driver, BaseFileRecord& mftRecord);
  // One record number (bit set on disk); 0x40004 when none is free.
  std::uint64_t Allocate();
  // Sets a number aside (bit left clear) unless one already is.
  void ReserveBlock();
  // Spends the reserved number: its bit is set and the number returned.
  std::uint64_t TakeReserved();
  bool HasReserved() const { return reservedValid_; }
  void Free(std::uint64_t first, std::uint64_t count) override;
  bool IsExcluded(std::uint64_t bit) const override;

 private:
  std::uint64_t reserved_ = 0;
  bool reservedValid_ = false;
};

}  // namespace ntfs
