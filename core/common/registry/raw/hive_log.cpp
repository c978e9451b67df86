/*
 * Turns a hive's transaction log into a list of page writes, and builds such logs in memory. A log
 * opens with a copy of the hive's base block, whose file type selects the body: a bitmap of dirty
 * pages followed by those pages, or a chain of hashed entries with sequence numbers. Parsing
 * checks the base block before either body. The parsed pages are views into the caller's buffer,
 * which must therefore outlive the result.
 */
#include "core/common/registry/raw/hive_log.h"

#include <bit>
#include <cstring>

#include "core/common/registry/raw/file_pro.h"

namespace Common::hive {

namespace {

// Base-block fields a log reads.
constexpr std::size_t kPrimarySeq = 0x04, kSecondarySeq = 0x08, kMajor = 0x14, kFileType = 0x1C, kFormat = 0x20,
                      kRootCell = 0x24, kDataSize = 0x28, kChecksum = 0x1FC;
// Entry header fields.
constexpr std::size_t kEntrySize = 0x04, kEntryFlags = 0x08, kEntrySeq = 0x0C, kEntryDataSize = 0x10,
                      kEntryPageCount = 0x14, kEntryHash1 = 0x18, kEntryHash2 = 0x20, kEntryHeader = 0x28;

// Each step uses the result of the one before, so a changed order or rotation gives other hashes
// and ParseHiveLog would drop the entries of existing logs.
void MarvinBlock(std::uint32_t& p0, std::uint32_t& p1) {
  p1 ^= p0;
  p0 = std::rotl(p0, 20);
  p0 += p1;
  p1 = std::rotl(p1, 9);
  p1 ^= p0;
  p0 = std::rotl(p0, 27);
  p0 += p1;
  p1 = std::rotl(p1, 19);
}

// A hive bins data size a log may name.
bool ValidDataSize(std::uint32_t size) { return size != 0 && size % kBinUnit == 0 && size <= kMaxCellOffset; }

// The length is tested first because the later reads reach offset 0x1FF. Sequence numbers are not
// compared here, as only the dirty vector form demands that they match.
bool ValidLogBase(std::span<const std::uint8_t> log) {
  if (log.size() < kLogBaseBlockSize) return false;
  const std::uint8_t* b = log.data();
  return std::memcmp(b, "regf", 4) == 0 && BaseBlockChecksum(b) == Get32(b + kChecksum) && Get32(b + kMajor) == 1 &&
         Get32(b + kFormat) == 1 && ValidDataSize(Get32(b + kDataSize));
}

// Page n is bit n % 8 of byte n / 8, so page 10 is bit 2 of byte 1. Only pages with a set bit have
// data, stored back to back in ascending order. One missing page rejects the whole log.
std::optional<LogWrite> ParseDirtyVector(std::span<const std::uint8_t> log, const HiveLog& head) {
  // A log whose own write was cut short is no record of anything.
  if (head.primarySequence != head.secondarySequence) return std::nullopt;
  const std::uint32_t dataSize = Get32(log.data() + kDataSize);
  const std::uint64_t pages = dataSize / kLogSector;
  const std::uint64_t vectorBytes = pages / 8;  // the size is a multiple of 4096: whole bytes
  const std::uint64_t vectorEnd = std::uint64_t{kLogBaseBlockSize} + 4 + vectorBytes;
  if (log.size() < vectorEnd || std::memcmp(log.data() + kLogBaseBlockSize, "DIRT", 4) != 0) return std::nullopt;
  const std::uint8_t* vector = log.data() + kLogBaseBlockSize + 4;
  // Page data starts on a sector boundary. Rounding up can carry `at` past the end of the log, so
  // the loop compares it with the size before subtracting.
  std::uint64_t at = (vectorEnd + kLogSector - 1) / kLogSector * kLogSector;
  LogWrite write;
  write.sequence = head.primarySequence;
  write.dataSize = dataSize;
  for (std::uint64_t page = 0; page < pages; ++page) {
    if (!(vector[page / 8] & (1u << (page % 8)))) continue;
    if (at > log.size() || log.size() - at < kLogSector) return std::nullopt;
    write.pages.push_back({static_cast<std::uint32_t>(page * kLogSector), log.subspan(at, kLogSector)});
    at += kLogSector;
  }
  return write;
}

// The entry at `at`, or nothing when it is damaged.
std::optional<LogWrite> ParseEntry(std::span<const std::uint8_t> log, std::uint64_t at, std::uint32_t& size) {
  if (at > log.size() || log.size() - at < kEntryHeader) return std::nullopt;
  const std::uint8_t* e = log.data() + at;
  size = Get32(e + kEntrySize);
  // The size is the entry's own claim, so it is bounded before the hashes read that far. Its
  // minimum also keeps the loop in ParseHiveLog moving forward.
  if (std::memcmp(e, "HvLE", 4) != 0 || size < kEntryHeader || size % kLogSector != 0 || size > log.size() - at)
    return std::nullopt;
  const std::span<const std::uint8_t> entry = log.subspan(at, size);
  if (Marvin32(entry.subspan(0, 0x20), kLogHashSeed) != Get64(e + kEntryHash2) ||
      Marvin32(entry.subspan(kEntryHeader), kLogHashSeed) != Get64(e + kEntryHash1))
    return std::nullopt;
  LogWrite write;
  write.sequence = Get32(e + kEntrySeq);
  write.dataSize = Get32(e + kEntryDataSize);
  const std::uint32_t count = Get32(e + kEntryPageCount);
  // Each page reference takes 8 bytes. This bound keeps the table inside the entry, and `data` at
  // or below `size`, so that `size - data` below cannot wrap.
  if (!ValidDataSize(write.dataSize) || count > (size - kEntryHeader) / 8) return std::nullopt;
  std::uint64_t data = kEntryHeader + std::uint64_t{count} * 8;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t offset = Get32(e + kEntryHeader + 8 * i);
    const std::uint32_t length = Get32(e + kEntryHeader + 8 * i + 4);
    // The offset is tested before it is subtracted. With a data size of 8192, offset 4096 and
    // length 8192 fail because only 4096 bytes remain.
    if (length == 0 || offset % kLogSector != 0 || length % kLogSector != 0 || offset > write.dataSize ||
        length > write.dataSize - offset || length > size - data)
      return std::nullopt;
    write.pages.push_back({offset, entry.subspan(data, length)});
    data += length;
  }
  return write;
}

}  // namespace

// The seed's low half starts p0 and its high half p1; the result packs them the same way. Empty
// input still mixes the closing 0x80.
std::uint64_t Marvin32(std::span<const std::uint8_t> data, std::uint64_t seed) {
  std::uint32_t p0 = static_cast<std::uint32_t>(seed);
  std::uint32_t p1 = static_cast<std::uint32_t>(seed >> 32);
  std::size_t i = 0;
  for (; data.size() - i >= 4; i += 4) {
    p0 += Get32(data.data() + i);
    MarvinBlock(p0, p1);
  }
  // The last 0 to 3 bytes, closed by a 0x80 byte.
  std::uint32_t last = 0x80;
  // Bytes are taken from last to first, leaving the first one lowest: 01 02 03 gives 0x80030201,
  // and a single 01 gives 0x8001.
  for (std::size_t k = data.size() - i; k-- > 0;) last = last << 8 | data[i + k];
  p0 += last;
  MarvinBlock(p0, p1);
  MarvinBlock(p0, p1);
  return std::uint64_t{p1} << 32 | p0;
}

std::optional<HiveLog> ParseHiveLog(std::span<const std::uint8_t> log) {
  if (!ValidLogBase(log)) return std::nullopt;
  HiveLog head;
  head.fileType = Get32(log.data() + kFileType);
  head.primarySequence = Get32(log.data() + kPrimarySeq);
  head.secondarySequence = Get32(log.data() + kSecondarySeq);
  head.rootCell = Get32(log.data() + kRootCell);
  if (head.fileType == kFileTypeDirtyVectorLog || head.fileType == kFileTypeDirtyVectorLogAlt) {
    std::optional<LogWrite> write = ParseDirtyVector(log, head);
    if (!write) return std::nullopt;
    head.writes.push_back(std::move(*write));
    return head;
  }
  if (head.fileType != kFileTypeEntryLog) return std::nullopt;
  for (std::uint64_t at = kLogBaseBlockSize;;) {
    std::uint32_t size = 0;
    std::optional<LogWrite> write = ParseEntry(log, at, size);
    // A damaged entry or a gap in the sequence ends the chain without an error: entries 5, 6, 8
    // yield 5 and 6. The result may hold no writes at all.
    if (!write || (!head.writes.empty() && write->sequence != head.writes.back().sequence + 1)) break;
    head.writes.push_back(std::move(*write));
    at += size;
  }
  return head;
}

// `hiveBase` must hold at least kLogBaseBlockSize bytes. Both sequence numbers get the same value,
// which ParseDirtyVector requires, and the checksum comes last because it covers the changed
// fields.
std::vector<std::uint8_t> MakeLogBaseBlock(std::span<const std::uint8_t> hiveBase, std::uint32_t fileType,
                                           std::uint32_t sequence) {
  std::vector<std::uint8_t> block(hiveBase.begin(), hiveBase.begin() + kLogBaseBlockSize);
  Put32(block.data() + kPrimarySeq, sequence);
  Put32(block.data() + kSecondarySeq, sequence);
  Put32(block.data() + kFileType, fileType);
  Put32(block.data() + kChecksum, BaseBlockChecksum(block.data()));
  return block;
}

// `pages` must not point into `log`, since the resize can move its buffer. Offsets and lengths
// must be whole sectors, or ParseEntry refuses the entry.
void AppendLogEntry(std::vector<std::uint8_t>& log, std::uint32_t sequence, std::uint32_t dataSize,
                    std::uint32_t flags, std::span<const LogPage> pages) {
  std::uint64_t size = kEntryHeader + pages.size() * 8;
  for (const LogPage& page : pages) size += page.bytes.size();
  size = (size + kLogSector - 1) / kLogSector * kLogSector;
  const std::size_t at = log.size();
  log.resize(at + size, 0);
  std::uint8_t* e = log.data() + at;
  std::memcpy(e, "HvLE", 4);
  Put32(e + kEntrySize, static_cast<std::uint32_t>(size));
  Put32(e + kEntryFlags, flags);
  Put32(e + kEntrySeq, sequence);
  Put32(e + kEntryDataSize, dataSize);
  Put32(e + kEntryPageCount, static_cast<std::uint32_t>(pages.size()));
  std::size_t data = kEntryHeader + pages.size() * 8;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    Put32(e + kEntryHeader + 8 * i, pages[i].offset);
    Put32(e + kEntryHeader + 8 * i + 4, static_cast<std::uint32_t>(pages[i].bytes.size()));
    std::memcpy(e + data, pages[i].bytes.data(), pages[i].bytes.size());
    data += pages[i].bytes.size();
  }
  const std::span<const std::uint8_t> entry(e, size);
  // This order matters: the second hash covers the first 0x20 bytes, where the first hash already
  // has to stand. The first one also covers the zero padding.
  Put64(e + kEntryHash1, Marvin32(entry.subspan(kEntryHeader), kLogHashSeed));
  Put64(e + kEntryHash2, Marvin32(entry.subspan(0, 0x20), kLogHashSeed));
}

std::vector<std::uint8_t> MakeDirtyVectorLog(std::span<const std::uint8_t> hiveBase, std::uint32_t sequence,
                                             std::span<const std::uint8_t> bins, const std::vector<bool>& dirty) {
  std::vector<std::uint8_t> base(hiveBase.begin(), hiveBase.begin() + kLogBaseBlockSize);
  // Set before MakeLogBaseBlock, so that the checksum includes it. The parser derives the bitmap's
  // length from this field.
  Put32(base.data() + kDataSize, static_cast<std::uint32_t>(bins.size()));
  std::vector<std::uint8_t> log = MakeLogBaseBlock(base, kFileTypeDirtyVectorLog, sequence);
  const std::size_t pages = bins.size() / kLogSector;
  const std::size_t vectorEnd = kLogBaseBlockSize + 4 + pages / 8;
  log.resize((vectorEnd + kLogSector - 1) / kLogSector * kLogSector, 0);
  std::memcpy(log.data() + kLogBaseBlockSize, "DIRT", 4);
  // Pages beyond the end of `dirty` count as clean. Appending in ascending order matches the order
  // in which ParseDirtyVector reads them back.
  for (std::size_t page = 0; page < pages && page < dirty.size(); ++page) {
    if (!dirty[page]) continue;
    log[kLogBaseBlockSize + 4 + page / 8] |= static_cast<std::uint8_t>(1u << (page % 8));
    log.insert(log.end(), bins.begin() + page * kLogSector, bins.begin() + (page + 1) * kLogSector);
  }
  return log;
}

}  // namespace Common::hive
