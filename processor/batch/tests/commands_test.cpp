// The "[commands]" section: what the loop issues for each kind of value, how
// it ends, and that a hostile line ends it with "script is corrupted" before
// any façade call for that line (AddressSanitizer watches the buffers).
#include "processor/batch/commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "processor/batch/names.h"
#include "processor/batch/tests/fake_sink.h"
#include "properties/property_ids.h"

namespace {

using namespace batch;
using namespace DaProp;
using batch::testing::RecordingSink;

// Runs a text from its first line to wherever the loop ends. The returned code tells how it ended,
// and the sink keeps what was issued, so the tests check both.
int Replay(const std::string& text, RecordingSink& sink) {
  BatchTokenReader reader(text);
  return DaReplayBatchCommands(reader, sink);
}

// Two letters stand for one byte, a to p being 0 to 15, with the high half first: 0x34 becomes
// "de". Numbers inside a record stay little-endian, so a leading size of 8 reads "aiaaaaaa".
std::string Letters(std::vector<std::uint8_t> bytes) {
  std::string out;
  DaEncodeLetters(out, bytes);
  return out;
}

TEST(BatchCommands, EachValueFormReachesTheFacade) {
  RecordingSink sink;
  // The setting starts at a value other than 0 so that the last checks can tell a restored "tmp"
  // from one left cleared. The size of 8 matches the first four bytes of the merge_params record
  // below, which lets that record through.
  sink.settings[kTmp] = 1;
  sink.recordSizes[kMergeParams] = 8;
  const std::string text =
      "cur_disk 3\n"
      "id 0x21B\n"
      "active\n"             // 2: no value; the next line is the next command
      "size 010\n"           // octal
      "label aaaa\n"         // the empty text
      "label aaeeaaebaafeaaeb\n"
      "push tmp\n"
      "pop cur_disk\n"
      "fs fat\n"
      "format nosuchkind\n"
      "archive_check_pits aaaaaaaa\n"
      "archive_check_pits acaaaaaaahaaaaaaaiaaaaaa\n"
      "merge_params " + Letters({8, 0, 0, 0, 0xDE, 0xAD, 0xBE, 0xEF}) + "\n"
      "copy_ex " + Letters({12, 0, 0, 0, 2, 0, 0, 0, 4, 0, 0, 0}) + "\n"  // disk 2, no filter
      "copy_ex " + Letters({16, 0, 0, 0, 5, 0, 0, 0, 8, 0, 0, 0, 'G', 0, 'O', 0}) + "\n"
      "commit\n";
  ASSERT_EQ(Replay(text, sink), kBatchOk);
  // Sixteen lines give fifteen calls, because "commit" ends the loop without being issued itself.
  // This is an ASSERT because the checks below index into the calls.
  ASSERT_EQ(sink.calls.size(), 15u);
  EXPECT_EQ(sink.calls[0].number, kCurDisk);
  EXPECT_EQ(sink.calls[0].value, 3u);
  // The prefix picks the base of a number: 0x21B is read as hexadecimal, and the leading zero of
  // "010" makes it 8 rather than 10.
  EXPECT_EQ(sink.calls[1].value, 0x21Bu);
  EXPECT_EQ(sink.calls[2].number, kActive);
  EXPECT_EQ(sink.calls[2].value, 0u);
  EXPECT_EQ(sink.calls[3].value, 8u);
  // An empty text still arrives as a text: the value is not 0, which sets it apart from a command
  // that has no value, such as "active" above.
  EXPECT_NE(sink.calls[4].value, 0u);
  EXPECT_EQ(sink.calls[4].text, u"");
  // Text takes four letters for each 16-bit character, highest digit first: "aaee" is 0x0044, the
  // letter D.
  EXPECT_EQ(sink.calls[5].text, u"DATA");
  // For push and pop the word after the command is itself a property name, and it arrives as that
  // property's number.
  EXPECT_EQ(sink.calls[6].value, kTmp);
  EXPECT_EQ(sink.calls[7].value, kCurDisk);
  EXPECT_EQ(sink.calls[8].value, 14u);
  EXPECT_EQ(sink.calls[9].value, ~0ull);  // an unknown kind reaches the façade as "none known"
  EXPECT_EQ(sink.calls[10].value, 0u);    // a count of 0 is no list
  // The count stays at the front of the list: "acaaaaaa" is 2, followed by the words 7
  // ("ahaaaaaa") and 8 ("aiaaaaaa"), twelve bytes in all.
  EXPECT_EQ(sink.calls[11].bytes, (std::vector<std::uint8_t>{2, 0, 0, 0, 7, 0, 0, 0, 8, 0, 0, 0}));
  EXPECT_EQ(sink.calls[12].bytes, (std::vector<std::uint8_t>{8, 0, 0, 0, 0xDE, 0xAD, 0xBE, 0xEF}));
  EXPECT_EQ(sink.calls[13].number, kCopyEx);
  // A copy_ex record is taken apart on the way: the total size is dropped, the disk becomes the
  // value, and the filter follows as bytes. The filter's length counts its own four bytes, so 4
  // means an empty filter, and "GO" in two 16-bit characters gives 8.
  EXPECT_EQ(sink.calls[13].value, 2u);
  EXPECT_EQ(sink.calls[13].bytes, (std::vector<std::uint8_t>{4, 0, 0, 0}));
  EXPECT_EQ(sink.calls[14].number, kCopyEx);
  EXPECT_EQ(sink.calls[14].value, 5u);
  EXPECT_EQ(sink.calls[14].bytes, (std::vector<std::uint8_t>{8, 0, 0, 0, 'G', 0, 'O', 0}));
  // "tmp" is cleared for the replay and comes back with "commit".
  EXPECT_EQ(sink.settings[kTmp], 1u);
  // A replay that reaches "commit" trims exactly once; the inconsistent ending further down
  // expects no trim.
  EXPECT_EQ(sink.trims, 1);
}

// Each case pairs the ending code with the number of calls made before it. A refused line must add
// nothing to that number, while the valid lines before it have already been issued and still
// count.
TEST(BatchCommands, EndingsAndFailures) {
  struct Case {
    const char* name;
    std::string text;
    int code;
    std::size_t calls;  // façade calls made before the loop ended
  };
  // Worked out in 32 bits, four bytes of count plus four for each word would wrap round to 0 here,
  // so a length check done that way would wrongly pass.
  const std::string huge = "archive_check_pits pppppppp";        // count 0xFFFFFFFF, no words
  // A count of 2 needs twelve bytes, and these sixteen letters hold eight.
  const std::string short_ = "archive_check_pits acaaaaaaahaaaaaa";  // two words promised, one given
  // Some of the numbers: 18446744073709551616 is 2 to the 64th, one more than fits. "iaaaaaaa" is
  // a size of 128 where the sink expects 8. In the half-character case the lengths agree (13 is 4
  // + 4 + 5), so only the single byte of filter text can be at fault.
  const Case cases[] = {
      {"commit ends the replay", "id 5\ncommit\nid 7\n", kBatchOk, 1},
      {"no commit", "id 5\nid 7\n", kBatchUnexpectedEnd, 2},
      {"a value missing at the end", "id 5\nid", kBatchUnexpectedEnd, 1},
      {"an unknown command name", "id 5\nfrobnicate 1\nid 7\ncommit", kBatchCorrupted, 1},
      {"the name of property 0", "unknown 1\ncommit", kBatchCorrupted, 0},
      {"a value above 64 bits", "id 5\nsize 18446744073709551616\ncommit", kBatchCorrupted, 1},
      {"a value that is no number", "size 12k\ncommit", kBatchCorrupted, 0},
      {"an unknown property for push", "push nothing\ncommit", kBatchCorrupted, 0},
      {"a count no letters back", huge + "\ncommit", kBatchCorrupted, 0},
      {"a count one word short", short_ + "\ncommit", kBatchCorrupted, 0},
      {"a count without its letters", "archive_check_pits abc\ncommit", kBatchCorrupted, 0},
      {"a record size the façade does not know", "merge_params iaaaaaaaaaaaaaaa\ncommit", kBatchCorrupted, 0},
      {"a record of the wrong size", "merge_params ieaaaaaa" + std::string(150, 'a') + "\ncommit",
       kBatchCorrupted, 0},
      {"a record shorter than its size", "merge_params iaaaaaaaaa\ncommit", kBatchCorrupted, 0},
      {"a record of size 0 is no record", "merge_params aaaaaaaa\ncommit", kBatchOk, 1},
      {"a start block by plain number", "merge_start 12345\ncommit", kBatchCorrupted, 0},
      {"no start block by plain number", "split_start 0\ncommit", kBatchCorrupted, 0},
      {"a split block of the merge's size", "split_init " + Letters({8, 0, 0, 0, 1, 2, 3, 4}) + "\ncommit",
       kBatchCorrupted, 0},
      {"no start block", "merge_start aaaaaaaa\ncommit", kBatchOk, 1},
      {"a disk copy by plain number", "copy_ex 2\ncommit", kBatchCorrupted, 0},
      {"a disk copy record without its filter", "copy_ex " + Letters({8, 0, 0, 0, 2, 0, 0, 0}) + "\ncommit",
       kBatchCorrupted, 0},
      {"a filter longer than its record",
       "copy_ex " + Letters({12, 0, 0, 0, 2, 0, 0, 0, 6, 0, 0, 0}) + "\ncommit", kBatchCorrupted, 0},
      {"a filter of half a character",
       "copy_ex " + Letters({13, 0, 0, 0, 2, 0, 0, 0, 5, 0, 0, 0, 'G'}) + "\ncommit", kBatchCorrupted, 0},
      {"a disk copy record shorter than its size",
       "copy_ex " + Letters({16, 0, 0, 0, 2, 0, 0, 0, 8, 0, 0, 0}) + "\ncommit", kBatchCorrupted, 0},
  };
  for (const Case& c : cases) {
    // A fresh sink for each case keeps the call counts from adding up across the table.
    RecordingSink sink;
    sink.recordSizes[kMergeParams] = 8;
    sink.recordSizes[kMergeStart] = 13;
    // With 77 here and 8 for merge_params, the eight-byte block under split_init is wrong only for
    // its own command.
    sink.recordSizes[kSplitInit] = 77;
    sink.recordSizes[kSplitStart] = 77;
    EXPECT_EQ(Replay(c.text, sink), c.code) << c.name;
    EXPECT_EQ(sink.calls.size(), c.calls) << c.name;
  }
}

// The merge and split blocks go through the text as their bytes, each only
// at the length the façade gives its command; a start without a block stays
// one.
TEST(BatchCommands, MergeAndSplitBlocksReadBackWhole) {
  // Builds a block that starts with its own length, little-endian. The length must be at least 4,
  // and below 256 because only the lowest byte is filled in.
  const auto block = [](std::uint32_t length, std::uint8_t fill) {
    std::vector<std::uint8_t> bytes(length, fill);
    bytes[0] = static_cast<std::uint8_t>(length);
    bytes[1] = bytes[2] = bytes[3] = 0;
    return bytes;
  };
  const std::pair<std::uint32_t, std::uint32_t> commands[] = {
      {kMergeParams, 41}, {kMergeStart, 13}, {kSplitInit, 77}, {kSplitParams, 58}, {kSplitStart, 77}};
  std::vector<DaJournalEntry> entries;
  for (const auto& [number, length] : commands) {
    DaJournalEntry entry;
    entry.number = number;
    // The fill depends on the command number, which helps to show a block that comes back under
    // the wrong command.
    entry.owned = block(length, static_cast<std::uint8_t>(0xA0 + number % 16));
    entry.value = DaOwnedAddress(entry.owned);
    entries.push_back(std::move(entry));
  }
  // This entry owns no bytes, and its block is written as a size of 0, the eight letters looked
  // for below. It has to stay last, since the loops that compare blocks stop one entry short.
  DaJournalEntry noBlock;
  noBlock.number = kSplitStart;
  entries.push_back(std::move(noBlock));
  std::string text;
  for (const DaJournalEntry& e : entries) ASSERT_TRUE(DaWriteBatchCommand(text, e)) << e.number;
  EXPECT_NE(text.find("\nsplit_start aaaaaaaa\n"), std::string::npos) << text;

  RecordingSink sink;
  for (const auto& [number, length] : commands) sink.recordSizes[number] = length;
  ASSERT_EQ(Replay(text + "commit", sink), kBatchOk) << text;
  ASSERT_EQ(sink.calls.size(), entries.size());
  for (std::size_t i = 0; i + 1 < entries.size(); ++i) {
    EXPECT_EQ(sink.calls[i].number, entries[i].number);
    EXPECT_EQ(sink.calls[i].bytes, std::get<std::vector<std::uint8_t>>(entries[i].owned)) << entries[i].number;
  }
  EXPECT_EQ(sink.calls.back().value, 0u);

  // Each block is refused under a command whose block has another length.
  for (std::size_t i = 0; i + 1 < entries.size(); ++i) {
    std::string line;
    ASSERT_TRUE(DaWriteBatchCommand(line, entries[i]));
    // The cut keeps the leading space and the trailing line break, so another command name can go
    // in front and "commit" behind.
    const std::string value = line.substr(line.find(' '));
    for (const auto& [number, length] : commands) {
      // split_init and split_start both take 77 bytes, so length alone cannot tell their blocks
      // apart and that pairing is skipped too.
      if (length == commands[i].second) continue;
      RecordingSink other;
      // The sink knows the sizes of all five commands, so the refusal comes from a length that
      // does not match and not from a size it lacks.
      for (const auto& [n, l] : commands) other.recordSizes[n] = l;
      const std::string moved = std::string(BatchPropertyName(number)) + value + "commit";
      EXPECT_EQ(Replay(moved, other), kBatchCorrupted) << moved;
      EXPECT_TRUE(other.calls.empty());
    }
  }
}

// The sink counts calls from 1, and the call that triggers the ending is itself recorded: stopping
// at 2 leaves two calls, and "id 9" is not issued. Both endings reset the engine once.
TEST(BatchCommands, InconsistencyAndCancelResetTheEngine) {
  RecordingSink inconsistent;
  inconsistent.inconsistentAt = 2;
  EXPECT_EQ(Replay("id 5\nid 7\nid 9\ncommit", inconsistent), kBatchInconsistent);
  EXPECT_EQ(inconsistent.calls.size(), 2u);
  EXPECT_EQ(inconsistent.resets, 1);
  EXPECT_EQ(inconsistent.trims, 0);

  RecordingSink cancelled;
  cancelled.cancelAt = 1;
  // A cancelled replay returns the same code as a committed one, so the code alone does not tell
  // them apart; here the reset does.
  EXPECT_EQ(Replay("id 5\nid 7\ncommit", cancelled), kBatchOk);
  EXPECT_EQ(cancelled.calls.size(), 1u);
  EXPECT_EQ(cancelled.resets, 1);
}

// Goes from entries to text and back to calls. The exact text is compared as well, since a writer
// and a reader that shared a mistake could still agree with each other.
TEST(BatchCommands, WrittenEntriesReadBackAsTheSameCalls) {
  std::vector<DaJournalEntry> entries(9);
  entries[0].number = kCurDisk;
  entries[0].value = 4;
  entries[1].number = kContext;  // 11: no value
  entries[2].number = kLabel;
  entries[2].owned = std::u16string(u"RESCUE");
  // The value is derived from the owned data, so it is set only after that data is in place.
  entries[2].value = DaOwnedAddress(entries[2].owned);
  entries[3].number = kPush;
  entries[3].value = kTmp;
  entries[4].number = kFs;
  entries[4].value = 10;
  entries[5].number = kArchiveCheckPits;
  entries[5].owned = std::vector<std::uint8_t>{1, 0, 0, 0, 0x34, 0x12, 0, 0};
  entries[5].value = DaOwnedAddress(entries[5].owned);
  entries[6].number = kCopyEx;  // to disk 3, without a filter
  entries[6].value = 3;
  entries[7].number = kCopyEx;  // to disk 3, leaving out "GO"
  // The description starts with its own length: four bytes for the length and four for "GO" make
  // 8.
  entries[7].owned = DaCopyFilterAttachment{{8, 0, 0, 0, 'G', 0, 'O', 0}};
  entries[7].value = 3;
  entries[8].number = kCreatePool;
  entries[8].owned = std::u16string(u"POOL");
  entries[8].value = DaOwnedAddress(entries[8].owned);
  std::string text;
  for (const DaJournalEntry& e : entries) ASSERT_TRUE(DaWriteBatchCommand(text, e)) << e.number;
  // The writer puts the size and the disk in front of the filter: 4 + 4 + 8 gives the 16 of the
  // second copy_ex. Numbers with a known name go out as words, so file system 10 becomes "ntfs"
  // and the push value becomes "tmp".
  EXPECT_EQ(text,
            "cur_disk 4\ncontext\nlabel aafcaaefaafdaaedaaffaaef\npush tmp\nfs ntfs\n"
            "archive_check_pits abaaaaaadebcaaaa\ncopy_ex " +
                Letters({12, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0}) + "\ncopy_ex " +
                Letters({16, 0, 0, 0, 3, 0, 0, 0, 8, 0, 0, 0, 'G', 0, 'O', 0}) + "\ncreate_pool\n");
  RecordingSink sink;
  ASSERT_EQ(Replay(text + "commit", sink), kBatchOk);
  ASSERT_EQ(sink.calls.size(), entries.size());
  EXPECT_EQ(sink.calls[2].text, u"RESCUE");
  EXPECT_EQ(sink.calls[4].value, 10u);
  EXPECT_EQ(sink.calls[5].bytes, std::get<std::vector<std::uint8_t>>(entries[5].owned));
  EXPECT_EQ(sink.calls[6].number, kCopyEx);
  EXPECT_EQ(sink.calls[6].value, 3u);
  EXPECT_EQ(sink.calls[6].bytes, (std::vector<std::uint8_t>{4, 0, 0, 0}));
  EXPECT_EQ(sink.calls[7].value, 3u);
  EXPECT_EQ(sink.calls[7].bytes, std::get<DaCopyFilterAttachment>(entries[7].owned).description);
  // Commands up to 47 carry no value in the text: the pool comes back
  // unnamed (a virtual stage keeps no names).
  EXPECT_EQ(sink.calls[8].number, kCreatePool);
  EXPECT_EQ(sink.calls[8].value, 0u);

  // Entries the text cannot hold are refused rather than written differently:
  // a start block whose bytes the entry does not hold is an address.
  DaJournalEntry startByAddress;
  startByAddress.number = kMergeStart;
  startByAddress.value = 0x7F0012345678;
  // The text has already been replayed by now, so these calls check only the refusal, not what is
  // left in the text.
  EXPECT_FALSE(DaWriteBatchCommand(text, startByAddress));
  DaJournalEntry unnamed;
  unnamed.number = 999;
  EXPECT_FALSE(DaWriteBatchCommand(text, unnamed));
  DaJournalEntry badPush;
  badPush.number = kPush;
  badPush.value = 998;
  EXPECT_FALSE(DaWriteBatchCommand(text, badPush));
  DaJournalEntry shortList;
  shortList.number = kArchiveCheckPits;
  // A count of 5 needs 24 bytes, and the entry holds only 8.
  shortList.owned = std::vector<std::uint8_t>{5, 0, 0, 0, 1, 0, 0, 0};
  shortList.value = DaOwnedAddress(shortList.owned);
  EXPECT_FALSE(DaWriteBatchCommand(text, shortList));
  DaJournalEntry badFilter;
  badFilter.number = kCopyEx;
  badFilter.value = 3;
  // The description claims 9 bytes but has 8, so its length and its content disagree.
  badFilter.owned = DaCopyFilterAttachment{{9, 0, 0, 0, 'G', 0, 'O', 0}};
  EXPECT_FALSE(DaWriteBatchCommand(text, badFilter));
}

}  // namespace
