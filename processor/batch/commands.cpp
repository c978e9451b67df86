/*
 * Turns journal entries into command lines and replays such lines into a sink. Both directions
 * choose the written form of a value from the command number through one shared mapping, so a form
 * changed for the writer must be changed for the reader too. Replay decodes a line's value
 * completely into a buffer local to that line, issues the command, then asks the sink about
 * inconsistency and cancellation before it reads the next line.
 */
#include "processor/batch/commands.h"

#include <cstring>
#include <optional>
#include <variant>
#include <vector>

#include "processor/batch/names.h"
#include "properties/property_ids.h"

namespace batch {

namespace {

using namespace DaProp;

// The leading word differs by form: counted words start with the number of words that follow it,
// while sized and copy records start with their whole length in bytes, that word included.
enum class ValueForm { kNumber, kCountedWords, kSizedRecord, kCopyRecord, kWideText, kPropertyName, kFsKindName };

// A number not listed here is written as the plain decimal of its value, so a command whose value
// is an address needs a case of its own.
ValueForm FormOf(std::uint64_t number) {
  switch (number) {
    case kArchiveCheckPits:
      return ValueForm::kCountedWords;
    case kMergeParams:
    case kMergeStart:
    case kSplitInit:
    case kSplitParams:
    case kSplitStart:
      return ValueForm::kSizedRecord;
    case kCopyEx:
      return ValueForm::kCopyRecord;
    case kFileDelete:
    case kFileRename:
    case kLabel:
    case kMergeSetPath:
    case kSplitAddPath:
    case kSplitDelPath:
      return ValueForm::kWideText;
    case kPop:
    case kPush:
    case kContextOp:
      return ValueForm::kPropertyName;
    case kFormat:
    case kFs:
      return ValueForm::kFsKindName;
    default:
      return ValueForm::kNumber;
  }
}

std::uint32_t ReadLe32(std::span<const std::uint8_t> bytes) {
  return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
         std::uint32_t{bytes[3]} << 24;
}

// The leading 32-bit word of a letter-encoded value; false when the token
// does not hold its eight letters.
bool DecodeLeadingWord(std::string_view token, std::uint32_t& word) {
  if (CountLetters(token) < 8) return false;
  std::uint8_t bytes[4];
  DaDecodeLetters(token, bytes);
  word = ReadLe32(bytes);
  return true;
}

// A decoded value: the number the command gets, and the buffer it points
// into (the façade copies what it keeps, so the buffer lives for the call).
// A disk copy's filter description lies in `bytes` behind its first 8 bytes.
struct DecodedValue {
  std::uint64_t value = 0;
  std::vector<std::uint8_t> bytes;
  std::vector<char16_t> text;
};

// The copy record: size and disk number, then the filter description.
constexpr std::size_t kCopyRecordHead = 8;
constexpr std::uint8_t kNoCopyRules[4] = {4, 0, 0, 0};

void AppendLe32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Expects a fresh `out`: the returns for a zero length leave its value at 0, which the command
// then gets as a null block. Otherwise address values point into `out`, which must outlive the
// call that uses them.
int DecodeValue(std::uint32_t number, std::string_view token, BatchCommandSink& sink, DecodedValue& out) {
  switch (FormOf(number)) {
    case ValueForm::kCountedWords: {
      std::uint32_t count = 0;
      if (!DecodeLeadingWord(token, count)) return kBatchCorrupted;
      if (count == 0) return kBatchOk;
      // The count must be backed by letters: 8 for the count, 8 per word.
      const std::uint64_t letters = CountLetters(token);
      // At least eight letters are certain here, so the subtraction cannot wrap. With 24 letters,
      // (24 - 8) / 8 allows 2 words and a count of 3 is refused, before the count sizes a buffer.
      if (std::uint64_t{count} > (letters - 8) / 8) return kBatchCorrupted;
      out.bytes.resize(std::uint64_t{count} * 4 + 4);
      DaDecodeLetters(token, out.bytes);
      out.value = reinterpret_cast<std::uintptr_t>(out.bytes.data());
      return kBatchOk;
    }
    case ValueForm::kSizedRecord: {
      std::uint32_t size = 0;
      if (!DecodeLeadingWord(token, size)) return kBatchCorrupted;
      if (size == 0) return kBatchOk;
      // A sink without such a record answers 0, which no size reaching this line equals, so the
      // block is refused.
      if (size != sink.RecordSize(number)) return kBatchCorrupted;
      if (CountLetters(token) / 2 < size) return kBatchCorrupted;
      out.bytes.resize(size);
      DaDecodeLetters(token, out.bytes);
      out.value = reinterpret_cast<std::uintptr_t>(out.bytes.data());
      return kBatchOk;
    }
    case ValueForm::kCopyRecord: {
      std::uint32_t size = 0;
      if (!DecodeLeadingWord(token, size)) return kBatchCorrupted;
      // The smallest record is 12 bytes: the 8-byte head and a filter that is only its own length.
      if (size < kCopyRecordHead + 4 || CountLetters(token) / 2 < size) return kBatchCorrupted;
      out.bytes.resize(size);
      DaDecodeLetters(token, out.bytes);
      if (!DaIsCopyFilterDescription(std::span<const std::uint8_t>(out.bytes).subspan(kCopyRecordHead))) {
        return kBatchCorrupted;
      }
      // Unlike the other records, the value is no address but the disk number in bytes 4 to 7; the
      // filter stays in `bytes` for the caller.
      out.value = ReadLe32(std::span<const std::uint8_t>(out.bytes).subspan(4));
      return kBatchOk;
    }
    case ValueForm::kWideText:
      out.text = DecodeWideLetters(token);
      out.value = reinterpret_cast<std::uintptr_t>(out.text.data());
      return kBatchOk;
    case ValueForm::kPropertyName:
      return BatchPropertyNumber(token, out.value) ? kBatchOk : kBatchCorrupted;
    case ValueForm::kFsKindName:
      out.value = DaFsKindOf(token);
      return kBatchOk;
    case ValueForm::kNumber:
      return ParseBatchNumber(token, out.value) ? kBatchOk : kBatchCorrupted;
  }
  return kBatchCorrupted;
}

// The bytes an entry's value stands for: the entry's own copy when it keeps
// one; none for a null value.
std::span<const std::uint8_t> OwnedBytes(const DaJournalEntry& entry) {
  if (const auto* block = std::get_if<std::vector<std::uint8_t>>(&entry.owned)) return *block;
  return {};
}

// A value of 0 is written as an empty record; a value whose bytes are missing
// cannot be written. No answer when the value has its bytes.
std::optional<bool> EncodeAbsentValue(std::string& text, const DaJournalEntry& entry,
                                      std::span<const std::uint8_t> bytes) {
  // A value of 0 counts as absent even when the entry holds bytes.
  if (entry.value != 0 && !bytes.empty()) return std::nullopt;
  if (entry.value != 0) return false;
  text += "aaaaaaaa";
  return true;
}

bool EncodeValue(std::string& text, const DaJournalEntry& entry) {
  switch (FormOf(entry.number)) {
    case ValueForm::kCountedWords: {
      const std::span<const std::uint8_t> bytes = OwnedBytes(entry);
      if (const auto done = EncodeAbsentValue(text, entry, bytes)) return *done;
      if (bytes.size() < 4) return false;
      // Computed in 64 bits: a count of 0xFFFFFFFF would wrap to a size of 0 in 32 bits and pass
      // the next check.
      const std::uint64_t size = std::uint64_t{ReadLe32(bytes)} * 4 + 4;
      if (size > bytes.size()) return false;
      DaEncodeLetters(text, bytes.first(static_cast<std::size_t>(size)));
      return true;
    }
    case ValueForm::kSizedRecord: {
      const std::span<const std::uint8_t> bytes = OwnedBytes(entry);
      if (const auto done = EncodeAbsentValue(text, entry, bytes)) return *done;
      if (bytes.size() < 4) return false;
      const std::uint32_t size = ReadLe32(bytes);
      if (size < 4 || size > bytes.size()) return false;
      DaEncodeLetters(text, bytes.first(size));
      return true;
    }
    case ValueForm::kCopyRecord: {
      // The record has 32 bits for the disk number; a larger one would lose its upper half in the
      // cast below.
      if (entry.value > 0xFFFFFFFFu) return false;
      std::span<const std::uint8_t> filter = DaEntryCopyFilter(entry);
      if (filter.empty()) filter = kNoCopyRules;
      // The size limit keeps head plus filter within the record's 32-bit length.
      if (!DaIsCopyFilterDescription(filter) || filter.size() > 0xFFFFFFFFu - kCopyRecordHead) return false;
      std::vector<std::uint8_t> record;
      record.reserve(kCopyRecordHead + filter.size());
      AppendLe32(record, static_cast<std::uint32_t>(kCopyRecordHead + filter.size()));
      AppendLe32(record, static_cast<std::uint32_t>(entry.value));
      record.insert(record.end(), filter.begin(), filter.end());
      DaEncodeLetters(text, record);
      return true;
    }
    case ValueForm::kWideText: {
      const auto* owned = std::get_if<std::u16string>(&entry.owned);
      // A null value without text becomes empty text; an address without its text would mean
      // nothing at replay.
      if (!owned && entry.value != 0) return false;
      DaEncodeWideLetters(text, owned ? std::u16string_view(*owned) : std::u16string_view());
      return true;
    }
    case ValueForm::kPropertyName: {
      const char* name = BatchPropertyName(entry.value);
      if (!name) return false;
      text += name;
      return true;
    }
    case ValueForm::kFsKindName: {
      const char* name = DaFsKindNameOf(entry.value);
      if (!name) return false;
      text += name;
      return true;
    }
    case ValueForm::kNumber:
      text += std::to_string(entry.value);
      return true;
  }
  return false;
}

}  // namespace

bool IsValuelessCommand(std::uint64_t number) { return number >= 1 && number <= 47; }

// The `tmp` property is switched off before the first command and put back at "commit".
int DaReplayBatchCommands(BatchTokenReader& reader, BatchCommandSink& sink) {
  const bool tmp = sink.Get(kTmp) != 0;
  sink.Set(kTmp, 0);
  for (;;) {
    if (!reader.NextToken()) return kBatchUnexpectedEnd;
    if (reader.Token() == "commit") {
      sink.Set(kTmp, tmp ? 1 : 0);
      sink.TrimJournal();
      return kBatchOk;
    }
    std::uint64_t number = 0;
    // A name the table does not hold (or "unknown", property 0) is no
    // command: replaying it as something else would change the plan.
    if (!BatchPropertyNumber(reader.Token(), number) || number == 0) return kBatchCorrupted;
    // Made anew for each line, so a valueless command is replayed with 0.
    DecodedValue decoded;
    if (!IsValuelessCommand(number)) {
      if (!reader.NextToken()) return kBatchUnexpectedEnd;
      if (const int code = DecodeValue(static_cast<std::uint32_t>(number), reader.Token(), sink, decoded);
          code != kBatchOk) {
        return code;
      }
    }
    if (number == kCopyEx) {
      // The decoder takes no record under 12 bytes, so at least the filter's own length remains
      // behind the head.
      sink.ReplayFilteredCopy(decoded.value,
                              std::span<const std::uint8_t>(decoded.bytes).subspan(kCopyRecordHead));
    } else {
      sink.Replay(static_cast<std::uint32_t>(number), decoded.value);
    }
    if (sink.Inconsistent()) {
      sink.ResetEngine();
      return kBatchInconsistent;
    }
    // A cancel ends the replay with the success code; the lines left are not read.
    if (sink.Cancelled()) {
      sink.ResetEngine();
      return kBatchOk;
    }
  }
}

bool DaWriteBatchCommand(std::string& text, const DaJournalEntry& entry) {
  const char* name = BatchPropertyName(entry.number);
  if (!name || entry.number == 0) return false;
  // Collected aside because the name is already in the line when encoding the value may fail;
  // `text` then stays unchanged.
  std::string line = name;
  if (!IsValuelessCommand(entry.number)) {
    line.push_back(' ');
    if (!EncodeValue(line, entry)) return false;
  }
  line.push_back('\n');
  text += line;
  return true;
}

}  // namespace batch
