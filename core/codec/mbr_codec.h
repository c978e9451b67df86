// Byte layout of the master boot record, of extended boot records and of the
// CHS triples in their entries. Pure functions on bytes: no policy, no I/O.
// The classic disk model, the partition-scheme engine and the disk access
// library all read and write MBR sectors through this one codec.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <span>
#include <vector>

#include "core/codec/record_view.h"

namespace Codec {

inline constexpr std::size_t kMbrSize = 512;
inline constexpr std::size_t kMbrBootCodeSize = 440;    // bytes 0..439 (the loader proper ends at 425)
inline constexpr std::size_t kMbrDiskSignatureOffset = 440;
inline constexpr std::size_t kMbrReservedOffset = 444;  // two bytes, 0 or 0x5A5A (copy protected)
inline constexpr std::size_t kMbrEntriesOffset = 446;
inline constexpr std::size_t kMbrEntrySize = 16;
inline constexpr std::size_t kMbrEntryCount = 4;
inline constexpr std::size_t kMbrSignatureOffset = 510;
inline constexpr std::uint16_t kMbrSignature = 0xAA55;  // bytes 55 AA

// One partition entry as it lies on disk (16 bytes).
struct MbrEntry {
  std::uint8_t status = 0;              // 0x80 active, 0 inactive
  std::array<std::uint8_t, 3> chsFirst{};  // head byte, sector byte, cylinder byte
  std::uint8_t type = 0;
  std::array<std::uint8_t, 3> chsLast{};
  std::uint32_t firstLba = 0;
  std::uint32_t sectorCount = 0;

  bool IsEmpty() const { return type == 0 && firstLba == 0 && sectorCount == 0; }
  bool operator==(const MbrEntry&) const = default;
};

// The fields of an MBR or EBR sector.
struct MbrSector {
  std::array<std::uint8_t, kMbrBootCodeSize> bootCode{};
  std::uint32_t diskSignature = 0;
  std::uint16_t reserved = 0;
  std::array<MbrEntry, kMbrEntryCount> entries{};
  std::uint16_t signature = 0;

  bool HasSignature() const { return signature == kMbrSignature; }
};

MbrEntry DecodeMbrEntry(const std::uint8_t* entry16);
void EncodeMbrEntry(const MbrEntry& entry, std::uint8_t* entry16);

// `sector` holds at least kMbrSize bytes.
MbrSector DecodeMbrSector(const std::uint8_t* sector);
// Writes the fields over the first kMbrSize bytes of `sector`.
void EncodeMbrSector(const MbrSector& mbr, std::uint8_t* sector);
// Only the four entries and the signature, leaving boot code and disk signature as they are.
void EncodeMbrTable(const MbrSector& mbr, std::uint8_t* sector);

// The boot signature 55 AA in the last two bytes of a 512-byte table sector.
// `sector` holds at least kMbrSize bytes.
bool HasMbrSignature(std::span<const std::uint8_t> sector);
void SetMbrSignature(std::span<std::uint8_t> sector);

// The boot manager's record in bytes 424-439 of sector 0, in front of the disk
// signature: the real types of the entries it hides and the place of its own
// code. Three forms are met on disks:
//   kShort  14 bytes at 426: code sector (LBA) 426-429, real types 430-433,
//           BIOS disk 434, flags 435, reserved 436, check byte 437, length
//           word 14 at 438; the 14 bytes sum to 0 (mod 256). The form written.
//   kLong   16 bytes at 424: real types 424-427, BIOS disk 428, code sector
//           (LBA) 429-432, length word 16 at 438; the 16 bytes sum to 0.
//   kChs    the word 0x5678 at 428, the BIOS disk (bit 7 set) at 430 and the
//           code's CHS triple at 431-433.
inline constexpr std::size_t kBootRecordOffset = 426;  // the short form
inline constexpr std::size_t kBootRecordSize = 14;

struct BootRecord {
  enum Form : std::uint8_t { kAbsent, kShort, kLong, kChs };
  Form form = kAbsent;
  std::array<std::uint8_t, kMbrEntryCount> savedTypes{};  // 0: the entry is not hidden
  std::uint32_t sector = 0;                               // kShort, kLong
  std::uint8_t biosDisk = 0;
  std::uint8_t flags = 0, reserved = 0;                   // kShort
  std::array<std::uint8_t, 3> chs{};                      // kChs
};

// The record in `sector` (at least kMbrSize bytes); form kAbsent when none of
// the three forms is there.
BootRecord DecodeBootRecord(std::span<const std::uint8_t> sector);
// Writes `record` in the short form (its length word and check byte too) over
// bytes 426-439 of `sector`, whatever its form field says.
void EncodeBootRecord(const BootRecord& record, std::span<std::uint8_t> sector);
// The short form's rules on its kBootRecordSize bytes: the length word says
// 14 and the bytes sum to 0.
bool IsShortBootRecord(std::span<const std::uint8_t> record);
// Sets the length word and the check byte of the kBootRecordSize bytes.
void SealShortBootRecord(std::span<std::uint8_t> record);

// The longest chain of table sectors (the MBR and its EBRs) any reader
// follows: far more logical partitions than any system uses, few enough that
// a crafted chain cannot keep a reader busy or fill its memory.
inline constexpr std::size_t kMaxEbrChainLength = 16384;

// The bounds of one walk over an MBR and its EBR chain: no table sector is
// read twice (a chain that comes back to one ends there), and no more than
// kMaxEbrChainLength are read. What a reader does at either bound is its own
// policy.
class EbrChainGuard {
 public:
  enum Verdict { kFollow, kLoop, kTooLong };
  // Whether the table sector may be read; kFollow counts it as read.
  Verdict Admit(std::uint64_t tableSector);
  bool Seen(std::uint64_t tableSector) const { return read_.count(tableSector) != 0; }
  std::size_t Count() const { return read_.size(); }

 private:
  std::set<std::uint64_t> read_;
};

// A reader of one table sector: fills `out` (the walk's sector size) and
// answers false when the sector cannot be read.
using SectorReader = std::function<bool(std::uint64_t sector, std::uint8_t* out)>;

// The walk over the EBR chain of one extended partition, the one every
// reader of MBR disks follows. The chain starts at the extended partition's
// first sector; each EBR's first entry is a logical partition counted from
// that EBR, and a second entry of an extended type links the next EBR,
// counted from the extended partition's start. Next() reads the EBRs one by
// one under `guard` (which a disk's walks share, so that no table sector is
// read twice); Ended() says why the walk stopped. What a reader keeps of each
// EBR, and what it makes of an end other than kChainEnd, is its own policy.
class EbrWalk {
 public:
  enum class End {
    kWalking,      // not ended yet
    kChainEnd,     // the last EBR read links no further
    kNoSignature,  // a sector of the chain holds no table signature
    kUnreadable,   // a sector of the chain cannot be read
    kLoop,         // a link leads back to a table sector already read
    kTooLong,      // more than kMaxEbrChainLength table sectors
    kLinkOutside,  // a link leads past the extended partition's end
  };

  EbrWalk(EbrChainGuard& guard, std::uint64_t extendedFirst, std::uint64_t extendedCount, std::uint32_t sectorSize);

  // Reads the next EBR of the chain; false once the walk has ended.
  bool Next(const SectorReader& read);
  End Ended() const { return end_; }

  // The EBR last read: its sector and its table.
  std::uint64_t Sector() const { return sector_; }
  const MbrSector& Table() const { return table_; }
  // The logical partition of the EBR last read: its entry and the disk
  // sector it starts at.
  const MbrEntry& Logical() const { return table_.entries[0]; }
  std::uint64_t LogicalFirst() const { return sector_ + table_.entries[0].firstLba; }
  // The sector past the extended partition.
  std::uint64_t ExtendedEnd() const { return extendedEnd_; }

 private:
  EbrChainGuard& guard_;
  std::uint64_t extendedFirst_, extendedEnd_;
  std::uint64_t next_;  // the EBR the next step reads
  std::uint64_t sector_ = 0;
  End pending_ = End::kWalking;  // how the walk ends after the EBR last read
  End end_ = End::kWalking;
  std::vector<std::uint8_t> buffer_;
  MbrSector table_;
};

// Extended-partition types whose entries lead to an EBR chain.
inline bool IsExtendedType(std::uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }
// The protective type of a GPT disk.
inline constexpr std::uint8_t kProtectiveGptType = 0xEE;
// A sector 0 that says the disk holds a GPT: the boot signature and an entry
// of the protective type (a hybrid MBR has other entries beside it).
inline bool IsProtectiveMbr(const MbrSector& mbr) {
  return mbr.HasSignature() && std::any_of(mbr.entries.begin(), mbr.entries.end(),
                                           [](const MbrEntry& e) { return e.type == kProtectiveGptType; });
}

// What a whole walk over an MBR disk's tables finds wrong with its layout.
// Readers stop quietly at each of these; a program about to rewrite the
// layout must not, since its new tables would be built on a wrong picture.
enum class MbrLayoutFault {
  kNone,
  kUnreadable,        // a table sector cannot be read
  kChainLoop,         // an EBR link leads back to a table sector already read
  kChainTooLong,      // more than kMaxEbrChainLength table sectors
  kPastDiskEnd,       // an entry ends past the disk's last sector
  kOutsideExtended,   // a logical partition or an EBR link leaves its extended partition
  kOverlap,           // two partitions share sectors
};
// `read` fills one sector of `sectorSize` bytes (false: it cannot be read).
// A disk whose sector 0 has no signature or is a protective MBR
// (IsProtectiveMbr; CheckGptLayout checks its table) is no MBR disk: kNone.
MbrLayoutFault CheckMbrLayout(const std::function<bool(std::uint64_t sector, std::uint8_t* out)>& read,
                              std::uint64_t sectorCount, std::uint32_t sectorSize);

// A CHS address: cylinder from 0, head from 0, sector from 1 (0 is invalid).
struct Chs {
  std::uint32_t cylinder = 0;
  std::uint32_t head = 0;
  std::uint32_t sector = 0;
  bool operator==(const Chs&) const = default;
};

// Decodes a triple (head byte, sector byte, cylinder byte). In the standard
// layout the head is the whole head byte and cylinders reach 1023; in the
// extended layout the two top bits of the head byte are cylinder bits 10-11
// and the head is its low six bits.
Chs DecodeChsTriple(const std::uint8_t* triple, bool standardLayout = true);
// Encodes in the standard layout. Addresses past cylinder 1023 cannot be
// expressed: they are written as the largest triple of the geometry
// (cylinder 1023, highest head, last sector), as partitioning tools do.
void EncodeChsTriple(const Chs& chs, std::uint8_t highestHead, std::uint8_t sectorsPerTrack, std::uint8_t* triple);

// The CHS address of a sector under a geometry (sectors per track >= 1).
Chs LbaToChs(std::uint64_t lba, std::uint8_t highestHead, std::uint8_t sectorsPerTrack);
std::uint64_t ChsToLba(const Chs& chs, std::uint8_t highestHead, std::uint8_t sectorsPerTrack);

// One 16-byte partition entry of an MBR or EBR, read and written in place.
// The CHS triples are three bytes each (DecodeChsTriple).
CODEC_RECORD(MbrEntry, kMbrEntrySize, Little)
  CODEC_FIELD(Status, std::uint8_t, 0)
  CODEC_BYTES(ChsFirst, 1, 3)
  CODEC_FIELD(Type, std::uint8_t, 4)
  CODEC_BYTES(ChsLast, 5, 3)
  CODEC_FIELD(FirstLba, std::uint32_t, 8)
  CODEC_FIELD(SectorCount, std::uint32_t, 12)
  // No type and no start: a slot a new entry may take.
  bool IsFree() const { return Type() == 0 && FirstLba() == 0; }
CODEC_END(MbrEntry)

static_assert(MbrEntryView::kSectorCountOffset + 4 == MbrEntryView::kSize);
static_assert(MbrEntryView::kSize * kMbrEntryCount + kMbrEntriesOffset == kMbrSignatureOffset);

// An MBR or EBR sector's field table, read and written in place: the boot
// code, the disk signature (an MBR's only), the reserved word, the four
// entries (MbrEntryAt) and the boot signature.
CODEC_RECORD(MbrSector, kMbrSize, Little)
  CODEC_BYTES(BootCode, 0, kMbrBootCodeSize)
  CODEC_FIELD(DiskSignature, std::uint32_t, kMbrDiskSignatureOffset)
  CODEC_FIELD(Reserved, std::uint16_t, kMbrReservedOffset)
  CODEC_BYTES(Entries, kMbrEntriesOffset, kMbrEntrySize * kMbrEntryCount)
  CODEC_FIELD(Signature, std::uint16_t, kMbrSignatureOffset)
CODEC_END(MbrSector)

static_assert(MbrSectorView::kDiskSignatureOffset == MbrSectorView::kBootCodeSize);
static_assert(MbrSectorView::kEntriesOffset + MbrSectorView::kEntriesSize == MbrSectorView::kSignatureOffset);
static_assert(MbrSectorView::kSignatureOffset + 2 == MbrSectorView::kSize);
static_assert(kBootRecordOffset + kBootRecordSize == MbrSectorView::kDiskSignatureOffset);

// The tail of an MBR or EBR from the boot manager's record on (bytes 426 to
// 511), as a table editor keeps it beside its entries.
CODEC_RECORD(MbrTail, kMbrSize - kBootRecordOffset, Little)
  CODEC_BYTES(ManagerRecord, 0, kBootRecordSize)
  CODEC_FIELD(DiskSignature, std::uint32_t, kMbrDiskSignatureOffset - kBootRecordOffset)
  CODEC_FIELD(Reserved, std::uint16_t, kMbrReservedOffset - kBootRecordOffset)
  CODEC_BYTES(Entries, kMbrEntriesOffset - kBootRecordOffset, kMbrEntrySize * kMbrEntryCount)
  CODEC_FIELD(Signature, std::uint16_t, kMbrSignatureOffset - kBootRecordOffset)
CODEC_END(MbrTail)
static_assert(MbrTailView::kSignatureOffset + 2 == MbrTailView::kSize);

// Entry `index` (0..3) of a table whose four entries start at `entries`.
inline MbrEntryView MbrEntryAt(std::uint8_t* entries, std::size_t index) {
  return MbrEntryView(std::span<std::uint8_t, kMbrEntrySize>(entries + index * kMbrEntrySize, kMbrEntrySize));
}
inline ConstMbrEntryView MbrEntryAt(const std::uint8_t* entries, std::size_t index) {
  return ConstMbrEntryView(
      std::span<const std::uint8_t, kMbrEntrySize>(entries + index * kMbrEntrySize, kMbrEntrySize));
}

// Empties every entry of the four at `entries` that links to a further EBR
// (an extended type), so that an EBR chain ends at this table; true when
// there was one.
inline bool ClearLinkEntries(std::uint8_t* entries) {
  bool cleared = false;
  for (std::size_t i = 0; i < kMbrEntryCount; ++i) {
    MbrEntryView e = MbrEntryAt(entries, i);
    if (e.IsFree() || !IsExtendedType(e.Type())) continue;
    std::fill(e.Bytes().begin(), e.Bytes().end(), std::uint8_t{0});
    cleared = true;
  }
  return cleared;
}

}  // namespace Codec
