// Transaction logs of a registry hive (the files NAME.LOG1, NAME.LOG2 and
// NAME.LOG beside hive NAME): reading and writing their two layouts.
//
// Both start with a 512-byte copy of the hive's base block whose file type
// field (0x1C) says which layout follows; its checksum at 0x1FC follows the
// base-block rule.
//
// Dirty-vector log (file type 1 or 2): at offset 512 the signature "DIRT" and
// a bitmap with one bit per 512-byte page of the hive bins data (the data size
// of the log's base block), bit 0 the least significant of byte 0; from the
// next multiple of 512 on, the marked pages one after another. The log stands
// for one write of the hive: the one its base block's sequence number names
// (its two sequence numbers must be equal, or the log itself was cut short).
//
// Entry log (file type 6): from offset 512 on, entries of a multiple of 512
// bytes each:
//   0x00 "HvLE"            0x04 size of the entry     0x08 flags
//   0x0C sequence number   0x10 hive bins data size   0x14 page count
//   0x18 hash of the bytes from 0x28 to the entry's end (64-bit Marvin32)
//   0x20 hash of the entry's first 32 bytes
//   0x28 page references {offset in the hive bins data, size}, 8 bytes each,
//        then the pages' bytes one after another.
// Entry N holds the pages that bring the hive to the state its base block
// calls N (both sequence numbers N). A log's valid entries are those from the
// start up to the first one that is damaged or does not follow its
// predecessor's sequence number: the rest is what an earlier, longer log left.
//
// Every length, offset and hash is checked before a page is handed out;
// pages always lie inside the log's bytes and inside their entry's hive size.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace Common::hive {

inline constexpr std::uint32_t kLogBaseBlockSize = 512;
inline constexpr std::uint32_t kLogSector = 512;
// Base-block file types.
inline constexpr std::uint32_t kFileTypePrimary = 0;
inline constexpr std::uint32_t kFileTypeDirtyVectorLog = 1;
inline constexpr std::uint32_t kFileTypeDirtyVectorLogAlt = 2;
inline constexpr std::uint32_t kFileTypeEntryLog = 6;
// The seed of the entry hashes.
inline constexpr std::uint64_t kLogHashSeed = 0x82EF4D887A4E55C5ull;
// Logs longer than this are not read.
inline constexpr std::uint64_t kMaxLogBytes = 0x81000000ull;

// Marvin32 of `data`: the two 32-bit state words, the second in the high half.
std::uint64_t Marvin32(std::span<const std::uint8_t> data, std::uint64_t seed);

// One page of a log: where it goes in the hive bins data, and its bytes
// (inside the log's buffer).
struct LogPage {
  std::uint32_t offset = 0;
  std::span<const std::uint8_t> bytes;
};

// One write of the hive that a log holds.
struct LogWrite {
  std::uint32_t sequence = 0;
  std::uint32_t dataSize = 0;  // hive bins data size after the write
  std::vector<LogPage> pages;
};

struct HiveLog {
  std::uint32_t fileType = 0;
  std::uint32_t primarySequence = 0, secondarySequence = 0;
  std::uint32_t rootCell = 0;
  std::vector<LogWrite> writes;  // in sequence order, each one more than the last
};

// Reads a log. Nothing when its base block is not a valid log base block (or,
// for a dirty-vector log, when the log is cut short); an entry log with a
// valid base block and no valid entry gives no writes.
std::optional<HiveLog> ParseHiveLog(std::span<const std::uint8_t> log);

// Writers. `hiveBase` is the hive's base block (at least 512 bytes); the copy
// gets the file type, both sequence numbers and its checksum.
std::vector<std::uint8_t> MakeLogBaseBlock(std::span<const std::uint8_t> hiveBase, std::uint32_t fileType,
                                           std::uint32_t sequence);
// Appends an entry; page offsets and sizes must be multiples of 512.
void AppendLogEntry(std::vector<std::uint8_t>& log, std::uint32_t sequence, std::uint32_t dataSize,
                    std::uint32_t flags, std::span<const LogPage> pages);
// A whole dirty-vector log of hive bins data `bins` (the state after the
// write) in which the 512-byte pages marked in `dirty` are stored.
std::vector<std::uint8_t> MakeDirtyVectorLog(std::span<const std::uint8_t> hiveBase, std::uint32_t sequence,
                                             std::span<const std::uint8_t> bins, const std::vector<bool>& dirty);

}  // namespace Common::hive
