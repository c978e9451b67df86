#include "core/codec/mbr_codec.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/codec/le.h"

namespace Fdisk::Codec {

MbrEntry DecodeMbrEntry(const std::uint8_t* p) {
  MbrEntry e;
  e.status = p[0];
  std::memcpy(e.chsFirst.data(), p + 1, 3);
  e.type = p[4];
  std::memcpy(e.chsLast.data(), p + 5, 3);
  e.firstLba = LoadLe32(p + 8);
  e.sectorCount = LoadLe32(p + 12);
  return e;
}

void EncodeMbrEntry(const MbrEntry& e, std::uint8_t* p) {
  p[0] = e.status;
  std::memcpy(p + 1, e.chsFirst.data(), 3);
  p[4] = e.type;
  std::memcpy(p + 5, e.chsLast.data(), 3);
  StoreLe32(p + 8, e.firstLba);
  StoreLe32(p + 12, e.sectorCount);
}

MbrSector DecodeMbrSector(const std::uint8_t* sector) {
  MbrSector m;
  std::memcpy(m.bootCode.data(), sector, kMbrBootCodeSize);
  m.diskSignature = LoadLe32(sector + kMbrDiskSignatureOffset);
  m.reserved = LoadLe16(sector + kMbrReservedOffset);
  for (std::size_t i = 0; i < kMbrEntryCount; ++i)
    m.entries[i] = DecodeMbrEntry(sector + kMbrEntriesOffset + i * kMbrEntrySize);
  m.signature = LoadLe16(sector + kMbrSignatureOffset);
  return m;
}

void EncodeMbrTable(const MbrSector& m, std::uint8_t* sector) {
  for (std::size_t i = 0; i < kMbrEntryCount; ++i)
    EncodeMbrEntry(m.entries[i], sector + kMbrEntriesOffset + i * kMbrEntrySize);
  StoreLe16(sector + kMbrSignatureOffset, m.signature);
}

void EncodeMbrSector(const MbrSector& m, std::uint8_t* sector) {
  std::memcpy(sector, m.bootCode.data(), kMbrBootCodeSize);
  StoreLe32(sector + kMbrDiskSignatureOffset, m.diskSignature);
  StoreLe16(sector + kMbrReservedOffset, m.reserved);
  EncodeMbrTable(m, sector);
}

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
  t[1] = static_cast<std::uint8_t>((c.sector & 0x3Fu) | ((c.cylinder >> 2) & 0xC0u));
  t[2] = static_cast<std::uint8_t>(c.cylinder & 0xFFu);
}

Chs LbaToChs(std::uint64_t lba, std::uint8_t highestHead, std::uint8_t sectorsPerTrack) {
  const std::uint64_t spt = std::max<std::uint8_t>(sectorsPerTrack, 1);
  const std::uint64_t heads = std::uint64_t{highestHead} + 1;
  Chs c;
  std::uint64_t track = lba / spt;
  c.sector = static_cast<std::uint32_t>(lba % spt + 1);
  c.head = static_cast<std::uint32_t>(track % heads);
  std::uint64_t cylinder = track / heads;
  c.cylinder = cylinder > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(cylinder);
  return c;
}

std::uint64_t ChsToLba(const Chs& chs, std::uint8_t highestHead, std::uint8_t sectorsPerTrack) {
  const std::uint64_t heads = std::uint64_t{highestHead} + 1;
  const std::uint64_t sector = chs.sector ? chs.sector - 1 : 0;
  return (std::uint64_t{chs.cylinder} * heads + chs.head) * sectorsPerTrack + sector;
}

bool HasMbrSignature(std::span<const std::uint8_t> sector) {
  return sector.size() >= kMbrSize && LoadLe16(sector.data() + kMbrSignatureOffset) == kMbrSignature;
}

void SetMbrSignature(std::span<std::uint8_t> sector) { StoreLe16(sector.data() + kMbrSignatureOffset, kMbrSignature); }

namespace {

constexpr std::size_t kShortLengthWord = 12;  // within the short record (sector offset 438)
constexpr std::size_t kShortCheckByte = 11;   // sector offset 437
constexpr std::size_t kLongRecordOffset = 424;
constexpr std::size_t kLongRecordSize = 16;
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
  record[kShortCheckByte] = static_cast<std::uint8_t>(0x100 - ByteSum(record.first(kBootRecordSize)));
}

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
  SealShortBootRecord(sector.subspan(kBootRecordOffset, kBootRecordSize));
}

MbrLayoutFault CheckMbrLayout(const std::function<bool(std::uint64_t sector, std::uint8_t* out)>& read,
                              std::uint64_t sectorCount, std::uint32_t sectorSize) {
  if (sectorSize < kMbrSize) return MbrLayoutFault::kNone;
  std::vector<std::uint8_t> buffer(sectorSize);
  if (!read(0, buffer.data())) return MbrLayoutFault::kUnreadable;
  const MbrSector mbr = DecodeMbrSector(buffer.data());
  if (!mbr.HasSignature()) return MbrLayoutFault::kNone;
  for (const MbrEntry& e : mbr.entries) {
    if (e.type == kProtectiveGptType) return MbrLayoutFault::kNone;
  }
  struct Extent {
    std::uint64_t first, count;
  };
  std::vector<Extent> used;  // primary entries (extended ones too) and logical partitions
  std::vector<Extent> logicals;
  auto inDisk = [&](std::uint64_t first, std::uint64_t count) {
    return first < sectorCount && count <= sectorCount - first;
  };
  EbrChainGuard chain;
  chain.Admit(0);
  for (const MbrEntry& e : mbr.entries) {
    if (e.type == 0 || e.sectorCount == 0) continue;
    if (!inDisk(e.firstLba, e.sectorCount)) return MbrLayoutFault::kPastDiskEnd;
    used.push_back({e.firstLba, e.sectorCount});
    if (!IsExtendedType(e.type)) continue;
    const std::uint64_t first = e.firstLba, end = first + e.sectorCount;
    for (std::uint64_t ebr = first;;) {
      switch (chain.Admit(ebr)) {
        case EbrChainGuard::kLoop:
          return MbrLayoutFault::kChainLoop;
        case EbrChainGuard::kTooLong:
          return MbrLayoutFault::kChainTooLong;
        case EbrChainGuard::kFollow:
          break;
      }
      if (!read(ebr, buffer.data())) return MbrLayoutFault::kUnreadable;
      const MbrSector link = DecodeMbrSector(buffer.data());
      if (!link.HasSignature()) break;  // the chain ends here, as for every reader
      const MbrEntry& l = link.entries[0];
      if (l.type != 0 && l.sectorCount != 0) {
        const std::uint64_t lfirst = ebr + l.firstLba;
        if (!inDisk(lfirst, l.sectorCount)) return MbrLayoutFault::kPastDiskEnd;
        if (lfirst <= ebr || lfirst + l.sectorCount > end) return MbrLayoutFault::kOutsideExtended;
        logicals.push_back({lfirst, l.sectorCount});
      }
      const MbrEntry& next = link.entries[1];
      if (!IsExtendedType(next.type) || next.firstLba == 0) break;
      ebr = first + next.firstLba;
      if (ebr >= end) return MbrLayoutFault::kOutsideExtended;
    }
  }
  auto overlapping = [](std::vector<Extent> extents) {
    std::sort(extents.begin(), extents.end(), [](const Extent& a, const Extent& b) { return a.first < b.first; });
    for (std::size_t i = 1; i < extents.size(); ++i) {
      if (extents[i].first < extents[i - 1].first + extents[i - 1].count) return true;
    }
    return false;
  };
  if (overlapping(used) || overlapping(logicals)) return MbrLayoutFault::kOverlap;
  return MbrLayoutFault::kNone;
}

EbrChainGuard::Verdict EbrChainGuard::Admit(std::uint64_t tableSector) {
  if (read_.count(tableSector) != 0) return kLoop;
  if (read_.size() >= kMaxEbrChainLength) return kTooLong;
  read_.insert(tableSector);
  return kFollow;
}

}  // namespace Fdisk::Codec
