/*
 * Turns batch text into tokens and tokens into numbers, bytes, UTF-16 units or a disk key, and
 * writes bytes and UTF-16 text back as letters. BatchTokenReader holds the cursor; the field
 * readers each pull one token from it and pass it to ParseBatchNumber, and DaParseDiskLine chains
 * them in the fixed order of the line, so a field read out of turn would shift all later ones.
 * Failures travel up as result codes, and the first one ends the line. The letter functions keep
 * no state and work on a token the caller already has.
 */
#include "processor/batch/tokens.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace batch {

namespace {

// NUL is left out because the reader's constructor has already cut the text there. Bytes from 0x80
// up count as token text, so UTF-8 names stay whole.
bool IsSeparator(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return (byte >= 0x01 && byte <= 0x20) || c == '=';
}

bool IsLetter(char c) { return c >= 'a' && c <= 'p'; }

// 99 lies above every base in use, so the caller's single test of digit against base also refuses
// characters that are no digit at all.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// The mask lets callers pass a shifted value without trimming it: for 0x3A, the shift by 4 gives
// "d" and the byte itself gives "k".
char Letter(unsigned nibble) { return static_cast<char>('a' + (nibble & 0xF)); }

}  // namespace

// Only a view is kept, so the caller's text must outlive the reader; the token is a copy of its
// own.
BatchTokenReader::BatchTokenReader(std::string_view text) : text_(text) {
  const std::size_t nul = text_.find('\0');
  if (nul != std::string_view::npos) text_ = text_.substr(0, nul);
}

std::uint32_t BatchTokenReader::Next() {
  token_.clear();
  const std::size_t start = position_;
  // The outer loop repeats only when a pass produced no characters, as after an empty pair of
  // quotes. Any pass moves the cursor, so it ends, and 0 is returned only when the cursor already
  // stood at the end.
  while (position_ < text_.size()) {
    while (position_ < text_.size() && IsSeparator(text_[position_])) ++position_;
    char quote = 0;
    // The cursor moves past each character before it is examined, so the separator that ends the
    // token is consumed and counted. Inside quotes the other quote character is plain text, and a
    // quote left open runs to the end of the text.
    while (position_ < text_.size()) {
      const char c = text_[position_++];
      if (quote != 0) {
        if (c == quote) {
          quote = 0;
        } else {
          token_.push_back(c);
        }
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (IsSeparator(c)) {
        break;
      } else {
        token_.push_back(c);
      }
    }
    // Two quotes alone between separators make no token: go on to the next.
    if (!token_.empty()) break;
  }
  return static_cast<std::uint32_t>(position_ - start);
}

bool ParseBatchNumber(std::string_view token, std::uint64_t& value) {
  value = 0;
  unsigned base = 10;
  // A lone "0" is too short for either prefix and stays decimal.
  if (token.size() >= 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X')) {
    base = 16;
    token.remove_prefix(2);
  } else if (token.size() >= 2 && token[0] == '0') {
    base = 8;
    token.remove_prefix(1);
  }
  if (token.empty()) return false;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (const char c : token) {
    const int digit = DigitValue(c);
    if (digit >= static_cast<int>(base)) return false;
    // Tests before multiplying, since the product would wrap unnoticed. With 1844674407370955161
    // read so far, a next digit 5 gives the limit 1844674407370955161 and passes; a 6 lowers the
    // limit by one and is refused.
    if (value > (kMax - static_cast<unsigned>(digit)) / base) return false;
    value = value * base + static_cast<unsigned>(digit);
  }
  return true;
}

void DaEncodeLetters(std::string& text, std::span<const std::uint8_t> bytes) {
  text.reserve(text.size() + 2 * bytes.size());
  for (const std::uint8_t b : bytes) {
    text.push_back(Letter(b >> 4));
    text.push_back(Letter(b));
  }
}

void DaEncodeWideLetters(std::string& text, std::u16string_view value) {
  // An empty text must still leave a token: the reader skips empty ones, and the next token would
  // be taken in its place.
  if (value.empty()) {
    text += "aaaa";
    return;
  }
  for (const char16_t unit : value) {
    // The shifts 12, 8, 4 and 0 take the nibbles from the top down: 0x00E9 becomes "aaoj".
    for (int shift = 12; shift >= 0; shift -= 4) text.push_back(Letter(static_cast<unsigned>(unit) >> shift));
  }
}

std::size_t CountLetters(std::string_view token) {
  return static_cast<std::size_t>(std::find_if_not(token.begin(), token.end(), IsLetter) - token.begin());
}

void DaDecodeLetters(std::string_view token, std::span<std::uint8_t> out) {
  // The nibbles are ORed in below, so old contents would mix with them. An odd last letter sets
  // just the high half of its byte.
  std::fill(out.begin(), out.end(), std::uint8_t{0});
  const std::size_t letters = std::min(CountLetters(token), 2 * out.size());
  for (std::size_t i = 0; i < letters; ++i) {
    const auto nibble = static_cast<std::uint8_t>(token[i] - 'a');
    out[i / 2] |= (i % 2 == 0) ? static_cast<std::uint8_t>(nibble << 4) : nibble;
  }
}

std::vector<char16_t> DecodeWideLetters(std::string_view token) {
  // Sized by the token's length, not by its valid letters: 10 letters give 3 units, of which 8
  // letters fill two and the last 2 are dropped. A bad character leaves the units after it zero.
  std::vector<char16_t> units(token.size() / 4 + 1, u'\0');
  const std::size_t letters = std::min(CountLetters(token), 4 * (units.size() - 1));
  for (std::size_t i = 0; i < letters; ++i) {
    const auto nibble = static_cast<unsigned>(token[i] - 'a');
    units[i / 4] = static_cast<char16_t>(units[i / 4] | (nibble << (12 - 4 * (i % 4))));
  }
  return units;
}

int ReadBatchField64(BatchTokenReader& reader, std::uint64_t& value) {
  if (!reader.NextToken()) return kBatchUnexpectedEnd;
  return ParseBatchNumber(reader.Token(), value) ? kBatchOk : kBatchCorrupted;
}

int ReadBatchField32(BatchTokenReader& reader, std::uint32_t& value) {
  std::uint64_t wide = 0;
  if (const int code = ReadBatchField64(reader, wide); code != kBatchOk) return code;
  // Refused rather than cut down, and the caller's value stays as it was.
  if (wide > std::numeric_limits<std::uint32_t>::max()) return kBatchCorrupted;
  value = static_cast<std::uint32_t>(wide);
  return kBatchOk;
}

int ReadBatchField8(BatchTokenReader& reader, std::uint8_t& value) {
  std::uint64_t wide = 0;
  if (const int code = ReadBatchField64(reader, wide); code != kBatchOk) return code;
  // 384 becomes 128 here, while a number above 64 bits has already failed in ReadBatchField64.
  value = static_cast<std::uint8_t>(wide);
  return kBatchOk;
}

// On failure the key keeps the fields read so far, so it is meaningful only with kBatchOk.
int DaParseDiskLine(bool isDynamic, bool isArchive, BatchTokenReader& reader, BatchDiskKey& key) {
  key = BatchDiskKey{};
  int code = ReadBatchField32(reader, key.id);
  if (code != kBatchOk) return code;
  if (key.id == 0) return kBatchCorrupted;
  if (!isDynamic) {
    if ((code = ReadBatchField32(reader, key.sectorSize)) != kBatchOk) return code;
    if (key.sectorSize == 0) return kBatchCorrupted;
  }
  // Tested before the dynamic case, so a dynamic archive line still reads its link, directly after
  // the id.
  if (isArchive) return ReadBatchField32(reader, key.archiveLink);
  if (isDynamic) return kBatchOk;
  if ((code = ReadBatchField32(reader, key.layoutChecksum)) != kBatchOk) return code;
  if ((code = ReadBatchField8(reader, key.biosNumber)) != kBatchOk) return code;
  if ((code = ReadBatchField8(reader, key.sectorsPerTrack)) != kBatchOk) return code;
  // Checks the narrowed value, so 256, whose low 8 bits are 0, is refused as well.
  if (key.sectorsPerTrack == 0) return kBatchCorrupted;
  if ((code = ReadBatchField8(reader, key.highestHead)) != kBatchOk) return code;
  if ((code = ReadBatchField64(reader, key.sectorCount)) != kBatchOk) return code;
  if ((code = ReadBatchField32(reader, key.logicalSectorOffset)) != kBatchOk) return code;
  return ReadBatchField32(reader, key.physicalSectorSize);
}

}  // namespace batch
