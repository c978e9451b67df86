/*
 * Moves the fields of MBR and EBR sectors between raw bytes and plain structs, converts sector
 * numbers to CHS addresses and back, and checks a whole disk's table layout. The sector functions
 * reach each field through a view over the caller's buffer and handle the four entries one at a
 * time with the entry functions. CheckMbrLayout decodes sector 0 and starts an EbrWalk for each
 * used extended entry. All those walks share one EbrChainGuard, which must admit a sector before
 * it is read.
 */
#include "core/codec/mbr_codec.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/codec/le.h"

namespace Codec {

MbrEntry DecodeMbrEntry(const std::uint8_t* p) {
  const ConstMbrEntryView view = MbrEntryAt(p, 0);
  MbrEntry e;
  e.status = view.Status();
  std::copy_n(view.ChsFirst().begin(), 3, e.chsFirst.begin());
  e.type = view.Type();
  std::copy_n(view.ChsLast().begin(), 3, e.chsLast.begin());
  e.firstLba = view.FirstLba();
  e.sectorCount = view.SectorCount();
  return e;
}

void EncodeMbrEntry(const MbrEntry& e, std::uint8_t* p) {
  const MbrEntryView view = MbrEntryAt(p, 0);
  view.SetStatus(e.status);
  std::copy_n(e.chsFirst.begin(), 3, view.ChsFirst().begin());
  view.SetType(e.type);
  std::copy_n(e.chsLast.begin(), 3, view.ChsLast().begin());
  view.SetFirstLba(e.firstLba);
  view.SetSectorCount(e.sectorCount);
}

MbrSector DecodeMbrSector(const std::uint8_t* sector) {
  const auto view = ::Codec::ViewOver<ConstMbrSectorView>(sector);
  MbrSector m;
  std::copy_n(view.BootCode().begin(), kMbrBootCodeSize, m.bootCode.begin());
  m.diskSignature = view.DiskSignature();
  m.reserved = view.Reserved();
  for (std::size_t i = 0; i < kMbrEntryCount; ++i) {
    m.entries[i] = DecodeMbrEntry(MbrEntryAt(view.Entries().data(), i).Bytes().data());
  }
  m.signature = view.Signature();
  return m;
}

void EncodeMbrTable(const MbrSector& m, std::uint8_t* sector) {
  const auto view = ::Codec::ViewOver<MbrSectorView>(sector);
  for (std::size_t i = 0; i < kMbrEntryCount; ++i) {
    EncodeMbrEntry(m.entries[i], MbrEntryAt(view.Entries().data(), i).Bytes().data());
  }
  view.SetSignature(m.signature);
}

void EncodeMbrSector(const MbrSector& m, std::uint8_t* sector) {
  const auto view = ::Codec::ViewOver<MbrSectorView>(sector);
  std::copy(m.bootCode.begin(), m.bootCode.end(), view.BootCode().begin());
  view.SetDiskSignature(m.diskSignature);
  view.SetReserved(m.reserved);
  EncodeMbrTable(m, sector);
}

// The sector byte carries cylinder bits 8-9 in its top two bits. FE FF FF gives head 254, sector
// 63 and cylinder 3 * 256 + 255 = 1023; in the extended layout the same bytes give head 62 and
// cylinder 4095.
Chs DecodeChsTriple(const std::uint8_t* t, bool standardLayout) {
  Chs c;
  c.sector = t[1] & 0x3Fu;
  c.cylinder = ((t[1] >> 6) & 0x3u) * 256u + t[2];
  if (standardLayout) {
    c.head = t[0];
  } else {
    c.head = t[0] & 0x3Fu;
    c.cylinder |= ((t[0] >> 6) & 0x3u) << 10;
  }
  return c;
}

void EncodeChsTriple(const Chs& chs, std::uint8_t highestHead, std::uint8_t sectorsPerTrack, std::uint8_t* t) {
  Chs c = chs;
  if (c.cylinder > 1023) c = Chs{1023, highestHead, sectorsPerTrack};
  t[0] = static_cast<std::uint8_t>(c.head);
  // Shifting right by two brings cylinder bits 8-9 down to bits 6-7, above the six sector bits:
  // cylinder 512, sector 1 gives 0x81 here and 0 in the next byte.
  t[1] = static_cast<std::uint8_t>((c.sector & 0x3Fu) | ((c.cylinder >> 2) & 0xC0u));
  t[2] = static_cast<std::uint8_t>(c.cylinder & 0xFFu);
}

Chs LbaToChs(std::uint64_t lba, std::uint8_t highestHead, std::uint8_t sectorsPerTrack) {
  // At least 1, so that a geometry of zero sectors per track does not divide by zero.
  const std::uint64_t spt = std::max<std::uint8_t>(sectorsPerTrack, 1);
  const std::uint64_t heads = std::uint64_t{highestHead} + 1;
  Chs c;
  std::uint64_t track = lba / spt;
  // With highest head 254 and 63 sectors per track, sector 2048 is track 32, remainder 32:
  // cylinder 0, head 32, sector 33.
  c.sector = static_cast<std::uint32_t>(lba % spt + 1);
  c.head = static_cast<std::uint32_t>(track % heads);
  std::uint64_t cylinder = track / heads;
  // Saturates instead of wrapping, so a huge address stays above 1023 and EncodeChsTriple still
  // writes its largest triple.
  c.cylinder = cylinder > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(cylinder);
  return c;
}

std::uint64_t ChsToLba(const Chs& chs, std::uint8_t highestHead, std::uint8_t sectorsPerTrack) {
  const std::uint64_t heads = std::uint64_t{highestHead} + 1;
  // The invalid sector 0 counts as sector 1; a plain subtraction would wrap to a huge number.
  const std::uint64_t sector = chs.sector ? chs.sector - 1 : 0;
  return (std::uint64_t{chs.cylinder} * heads + chs.head) * sectorsPerTrack + sector;
}

bool HasMbrSignature(std::span<const std::uint8_t> sector) {
  // The size test comes first, so a span too short for a table answers false without being read.
  return sector.size() >= kMbrSize && ::Codec::ViewOver<ConstMbrSectorView>(sector.data()).Signature() == kMbrSignature;
}

void SetMbrSignature(std::span<std::uint8_t> sector) {
  ::Codec::ViewOver<MbrSectorView>(sector.data()).SetSignature(kMbrSignature);
}

namespace {

constexpr std::size_t kShortLengthWord = 12;  // within the short record (sector offset 438)
constexpr std::size_t kShortCheckByte = 11;   // sector offset 437
constexpr std::size_t kLongRecordOffset = 424;
constexpr std::size_t kLongRecordSize = 16;
// The short and long forms keep their length word at the same place: 426 + 12 = 424 + 14 = 438.
constexpr std::size_t kRecordLengthOffset = 438;
constexpr std::size_t kChsMarkOffset = 428;
constexpr std::uint16_t kChsMark = 0x5678;

std::uint8_t ByteSum(std::span<const std::uint8_t> bytes) {
  std::uint8_t sum = 0;
  for (std::uint8_t b : bytes) sum = static_cast<std::uint8_t>(sum + b);
  return sum;
}

}  // namespace

bool IsShortBootRecord(std::span<const std::uint8_t> record) {
  return record.size() >= kBootRecordSize && LoadLe16(record.data() + kShortLengthWord) == kBootRecordSize &&
         ByteSum(record.first(kBootRecordSize)) == 0;
}

void SealShortBootRecord(std::span<std::uint8_t> record) {
  StoreLe16(record.data() + kShortLengthWord, kBootRecordSize);
  record[kShortCheckByte] = 0;
  // The length word must be stored and the check byte zeroed before this sum, as both are among
  // the 14 bytes. If the others sum to 0x30, the check byte becomes 0xD0; if they sum to 0, the
  // cast turns 0x100 into 0.
  record[kShortCheckByte] = static_cast<std::uint8_t>(0x100 - ByteSum(record.first(kBootRecordSize)));
}

// The length word tells the short form from the long one, so at most one of them matches. The CHS
// form has no sum to verify, only its mark and bit 7 of the disk number, and is tried last. Fields
// a form lacks keep their zero defaults.
BootRecord DecodeBootRecord(std::span<const std::uint8_t> sector) {
  BootRecord r;
  if (sector.size() < kMbrSize) return r;
  const std::uint8_t* s = sector.data();
  if (IsShortBootRecord(sector.subspan(kBootRecordOffset, kBootRecordSize))) {
    r.form = BootRecord::kShort;
    r.sector = LoadLe32(s + 426);
    std::copy_n(s + 430, r.savedTypes.size(), r.savedTypes.begin());
    r.biosDisk = s[434];
    r.flags = s[435];
    r.reserved = s[436];
  } else if (LoadLe16(s + kRecordLengthOffset) == kLongRecordSize &&
             ByteSum(sector.subspan(kLongRecordOffset, kLongRecordSize)) == 0) {
    r.form = BootRecord::kLong;
    std::copy_n(s + 424, r.savedTypes.size(), r.savedTypes.begin());
    r.biosDisk = s[428];
    r.sector = LoadLe32(s + 429);
  } else if (LoadLe16(s + kChsMarkOffset) == kChsMark && (s[430] & 0x80) != 0) {
    r.form = BootRecord::kChs;
    r.biosDisk = s[430];
    std::copy_n(s + 431, r.chs.size(), r.chs.begin());
  }
  return r;
}

void EncodeBootRecord(const BootRecord& record, std::span<std::uint8_t> sector) {
  std::uint8_t* s = sector.data();
  StoreLe32(s + 426, record.sector);
  std::copy(record.savedTypes.begin(), record.savedTypes.end(), s + 430);
  s[434] = record.biosDisk;
  s[435] = record.flags;
  s[436] = record.reserved;
  // Sealing comes last because the check byte covers every field stored above.
  SealShortBootRecord(sector.subspan(kBootRecordOffset, kBootRecordSize));
}

MbrLayoutFault CheckMbrLayout(const std::function<bool(std::uint64_t sector, std::uint8_t* out)>& read,
                              std::uint64_t sectorCount, std::uint32_t sectorSize) {
  if (sectorSize < kMbrSize) return MbrLayoutFault::kNone;
  std::vector<std::uint8_t> buffer(sectorSize);
  if (!read(0, buffer.data())) return MbrLayoutFault::kUnreadable;
  const MbrSector mbr = DecodeMbrSector(buffer.data());
  if (!mbr.HasSignature() || IsProtectiveMbr(mbr)) return MbrLayoutFault::kNone;
  struct Extent {
    std::uint64_t first, count;
  };
  std::vector<Extent> used;  // primary entries (extended ones too) and logical partitions
  std::vector<Extent> logicals;
  auto inDisk = [&](std::uint64_t first, std::uint64_t count) {
    // Subtracting avoids an overflow in first + count, and the first test keeps the difference
    // from wrapping. On a disk of 1000 sectors, an extent at 900 may hold 100 sectors but not 101.
    return first < sectorCount && count <= sectorCount - first;
  };
  EbrChainGuard chain;
  // Sector 0 is already read, so a link or an extended entry that leads to it ends as a loop.
  chain.Admit(0);
  for (const MbrEntry& e : mbr.entries) {
    if (e.type == 0 || e.sectorCount == 0) continue;
    if (!inDisk(e.firstLba, e.sectorCount)) return MbrLayoutFault::kPastDiskEnd;
    used.push_back({e.firstLba, e.sectorCount});
    if (!IsExtendedType(e.type)) continue;
    EbrWalk walk(chain, e.firstLba, e.sectorCount, sectorSize);
    while (walk.Next(read)) {
      const MbrEntry& l = walk.Logical();
      if (l.type == 0 || l.sectorCount == 0) continue;
      const std::uint64_t lfirst = walk.LogicalFirst();
      if (!inDisk(lfirst, l.sectorCount)) return MbrLayoutFault::kPastDiskEnd;
      // The start is this EBR's sector plus an unsigned offset, so the first test catches offset
      // 0, where the partition would cover its own EBR.
      if (lfirst <= walk.Sector() || lfirst + l.sectorCount > walk.ExtendedEnd())
        return MbrLayoutFault::kOutsideExtended;
      logicals.push_back({lfirst, l.sectorCount});
    }
    switch (walk.Ended()) {
      case EbrWalk::End::kLoop: return MbrLayoutFault::kChainLoop;
      case EbrWalk::End::kTooLong: return MbrLayoutFault::kChainTooLong;
      case EbrWalk::End::kUnreadable: return MbrLayoutFault::kUnreadable;
      case EbrWalk::End::kLinkOutside: return MbrLayoutFault::kOutsideExtended;
      // A sector without the signature ends the chain, as for every reader.
      case EbrWalk::End::kNoSignature:
      case EbrWalk::End::kChainEnd:
      case EbrWalk::End::kWalking: break;
    }
  }
  // Takes a copy to sort. Once sorted by start, any overlap shows up between some pair of
  // neighbours. Extents that only touch pass: 100 + 50 followed by 150.
  auto overlapping = [](std::vector<Extent> extents) {
    std::sort(extents.begin(), extents.end(), [](const Extent& a, const Extent& b) { return a.first < b.first; });
    for (std::size_t i = 1; i < extents.size(); ++i) {
      if (extents[i].first < extents[i - 1].first + extents[i - 1].count) return true;
    }
    return false;
  };
  // The lists are compared separately because logical partitions lie inside an extended entry that
  // is itself in the first list.
  if (overlapping(used) || overlapping(logicals)) return MbrLayoutFault::kOverlap;
  return MbrLayoutFault::kNone;
}

// The buffer holds at least kMbrSize bytes whatever the sector size, since DecodeMbrSector reads
// that many. The guard is kept by reference and must outlive the walk.
EbrWalk::EbrWalk(EbrChainGuard& guard, std::uint64_t extendedFirst, std::uint64_t extendedCount,
                 std::uint32_t sectorSize)
    : guard_(guard),
      extendedFirst_(extendedFirst),
      extendedEnd_(extendedFirst + extendedCount),
      next_(extendedFirst),
      buffer_(std::max<std::size_t>(sectorSize, kMbrSize), 0) {}

// Sector(), Table() and Logical() describe one EBR only after a true result: a sector without a
// signature has already replaced the table when the walk stops.
bool EbrWalk::Next(const SectorReader& read) {
  if (end_ != End::kWalking) return false;
  // The previous EBR decided this end, but its logical partition had to be handed out first.
  if (pending_ != End::kWalking) {
    end_ = pending_;
    return false;
  }
  switch (guard_.Admit(next_)) {
    case EbrChainGuard::kLoop: end_ = End::kLoop; return false;
    case EbrChainGuard::kTooLong: end_ = End::kTooLong; return false;
    case EbrChainGuard::kFollow: break;
  }
  if (!read(next_, buffer_.data())) {
    end_ = End::kUnreadable;
    return false;
  }
  table_ = DecodeMbrSector(buffer_.data());
  if (!table_.HasSignature()) {
    end_ = End::kNoSignature;
    return false;
  }
  sector_ = next_;
  // Where the chain goes after this EBR is known now; the walk ends there
  // only after the caller has seen this EBR's logical partition.
  const MbrEntry& link = table_.entries[1];
  // A link offset of 0 would lead back to the first EBR, so it counts as the chain's end.
  if (!IsExtendedType(link.type) || link.firstLba == 0) {
    pending_ = End::kChainEnd;
  } else {
    // Links count from the extended partition, not from this EBR: with a start of 2048, a link of
    // 1000 means sector 3048. The offset is unsigned, so only the upper bound needs a test.
    next_ = extendedFirst_ + link.firstLba;
    if (next_ >= extendedEnd_) pending_ = End::kLinkOutside;
  }
  return true;
}

EbrChainGuard::Verdict EbrChainGuard::Admit(std::uint64_t tableSector) {
  // Tested before the length, so a repeated sector reports a loop even when the chain is full.
  if (read_.count(tableSector) != 0) return kLoop;
  if (read_.size() >= kMaxEbrChainLength) return kTooLong;
  read_.insert(tableSector);
  return kFollow;
}

}  // namespace Codec
