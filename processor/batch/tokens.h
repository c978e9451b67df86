// The batch text's lexical layer: tokens, numbers, the letter encoding of
// byte strings and UTF-16 texts, and the fields of a disk line. The text can
// come from outside the process, so every reader here checks what it is
// given before it trusts a length or a count; nothing allocates more than the
// text's own size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace batch {

// The result codes of the batch text's writer and reader.
enum BatchResult : int {
  kBatchOk = 0,
  kBatchNoComputer = 1,
  kBatchManyComputers = 2,
  kBatchInconsistent = 3,
  kBatchNullText = 5,
  kBatchWrongVersion = 6,
  kBatchDiskMissing = 7,
  kBatchPartitionMissing = 8,
  kBatchUnexpectedEnd = 9,
  kBatchFsError = 10,
  kBatchCorrupted = 11,
  kBatchNoLock = 12,
};

// A text longer than this is refused as corrupted before anything is read.
inline constexpr std::size_t kMaxBatchTextBytes = 16u << 20;

// Reads one text token by token. Separators are the bytes 0x01 to 0x20 and
// "="; a double quote or an apostrophe opens a stretch that runs to the same
// quote and may hold separators; touching stretches form one token and an
// empty quoted stretch adds nothing, so a token is never empty. Each reader
// keeps its own cursor and token.
class BatchTokenReader {
 public:
  // The text ends at its first NUL byte.
  explicit BatchTokenReader(std::string_view text);

  // Reads the next token; returns the bytes the cursor advanced (0: it was
  // already at the end). When only separators remained the token is empty.
  std::uint32_t Next();
  // Next() and true when it gave a token.
  bool NextToken() { return Next() != 0 && !token_.empty(); }
  const std::string& Token() const { return token_; }

 private:
  std::string_view text_;
  std::size_t position_ = 0;
  std::string token_;
};

// An unsigned 64-bit number: decimal, "0x" hexadecimal or, with a leading
// "0", octal. False for an empty text, a character that is no digit of the
// base, or a value above 64 bits.
bool ParseBatchNumber(std::string_view token, std::uint64_t& value);

// Byte strings as letters: "a" to "p" are the nibbles 0 to 15, two letters a
// byte, high nibble first, bytes in memory order.
void DaEncodeLetters(std::string& text, std::span<const std::uint8_t> bytes);
// A UTF-16 text as four letters a unit, most significant nibble first; the
// empty text is "aaaa".
void DaEncodeWideLetters(std::string& text, std::u16string_view value);
// The number of letters "a" to "p" at the start of the token.
std::size_t CountLetters(std::string_view token);
// Zero-fills `out` and decodes at most 2 x out.size() letters of the token
// into it, stopping at the first character that is no letter.
void DaDecodeLetters(std::string_view token, std::span<std::uint8_t> out);
// The UTF-16 text of a token: (length / 4) + 1 units, four letters a unit,
// the last unit 0.
std::vector<char16_t> DecodeWideLetters(std::string_view token);

// The parsed form of a disk line.
struct BatchDiskKey {
  std::uint64_t sectorCount = 0;
  std::uint32_t layoutChecksum = 0;
  std::uint32_t archiveLink = 0;
  std::uint32_t id = 0;
  std::uint32_t sectorSize = 0;
  std::uint8_t biosNumber = 0;
  std::uint8_t sectorsPerTrack = 0;
  std::uint8_t highestHead = 0;
  std::uint32_t logicalSectorOffset = 0;
  std::uint32_t physicalSectorSize = 0;
};

// Reads the fields after "disk" (dynamic false) or "easy_volumes" (true) into
// a cleared key: 0, kBatchUnexpectedEnd for a missing field, kBatchCorrupted
// for a field that is no number or does not fit, an id of 0, a sector size
// of 0 or 0 sectors per track.
int DaParseDiskLine(bool isDynamic, bool isArchive, BatchTokenReader& reader, BatchDiskKey& key);

// Reads a number field of 32 bits (kBatchCorrupted above 32 bits) or 64 bits.
int ReadBatchField32(BatchTokenReader& reader, std::uint32_t& value);
int ReadBatchField64(BatchTokenReader& reader, std::uint64_t& value);
// A field narrower than 32 bits keeps the low bits of the number.
int ReadBatchField8(BatchTokenReader& reader, std::uint8_t& value);

}  // namespace batch
