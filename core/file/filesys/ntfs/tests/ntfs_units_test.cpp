// The NTFS driver's pieces on bytes alone: run lists, $UpCase, name
// collation, $AttrDef and the file record check.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/codec/ntfs/ntfs_codec.h"
#include "core/common/error.h"
#include "core/file/file.h"
#include "core/file/filesys/ntfs/ntfs_driver.h"
#include "core/file/filesys/ntfs/ntfs_runlist.h"
#include "testing/thrown_code.h"

namespace ntfs_units_test {

using NtRun = ntfs::Run;
using ntfs::RunList;
using Bytes = std::vector<std::uint8_t>;

using testkit::ThrownCode;

// One row of the decoding table. The first four values go straight to the RunList constructor, and
// the last two say what must come out of it.
struct DecodeCase {
  const char* what;
  // Each run starts with a header byte whose low nibble is the size of the length field and whose
  // high nibble is the size of the signed cluster delta. In 21 18 34 56 the length is 0x18 and the
  // delta 0x5634. A zero header ends the list.
  Bytes pairs;
  std::uint64_t startVcn;
  // Inclusive, so an extent that maps nothing has a last VCN one below its start, as in the row
  // with 5 and 4.
  std::uint64_t lastVcn;
  // Size of the volume in clusters. A run must end within it: 0x10 clusters from 0x60 end at 0x70,
  // which a volume of 0x65 refuses.
  std::uint64_t clusters;
  std::vector<NtRun> runs;  // empty with ok = false: refused
  bool ok;
};

TEST(NtfsDriverRunList, DecodesOrRefusesMappingPairs) {
  constexpr std::int64_t kHole = NtRun::kSparse;
  // Lengths and deltas are both signed. The delta byte 0xF0 is -16 and takes cluster 0x40 to 0x30,
  // while the length byte 0x80 is -128, which is why 128 clusters are written as 80 00. The two
  // holes of the last row start at VCN 2 and end at exactly 2^64.
  const std::vector<DecodeCase> cases = {
      {"one run", {0x21, 0x18, 0x34, 0x56, 0x00}, 0, 0x17, 0x10000, {{0x5634, 0, 0x18}}, true},
      {"empty extent", {0x00}, 5, 4, 100, {}, true},
      {"negative delta", {0x11, 0x10, 0x40, 0x11, 0x08, 0xF0, 0x00}, 0, 0x17, 100, {{0x40, 0, 0x10}, {0x30, 0x10, 8}}, true},
      {"hole keeps the previous cluster", {0x11, 0x04, 0x20, 0x01, 0x08, 0x11, 0x04, 0x10, 0x00}, 0, 15, 100,
       {{0x20, 0, 4}, {kHole, 4, 8}, {0x30, 12, 4}}, true},
      {"two-byte length 128", {0x12, 0x80, 0x00, 0x10, 0x00}, 0, 127, 1000, {{0x10, 0, 128}}, true},
      // A five-byte LCN field with a fifth byte of 1: cluster 2^32 + 5.
      {"five-byte cluster number", {0x51, 0x02, 0x05, 0x00, 0x00, 0x00, 0x01, 0x00}, 0, 1, 0x200000000ull,
       {{0x100000005ll, 0, 2}}, true},
      {"eight-byte fields", {0x88, 0x02, 0, 0, 0, 0, 0, 0, 0, 0x07, 0, 0, 0, 0, 0, 0, 0, 0x00}, 0, 1, 100, {{7, 0, 2}}, true},
      {"negative length", {0x11, 0x80, 0x10, 0x00}, 0, 0, 1000, {}, false},
      // A run of length 0 maps nothing but still moves the cluster base.
      {"zero-length run", {0x11, 0x00, 0x10, 0x11, 0x04, 0x10, 0x00}, 0, 3, 100, {{0x20, 0, 4}}, true},
      {"zero-length run without a length field", {0x10, 0x10, 0x11, 0x04, 0x10, 0x00}, 0, 3, 100, {{0x20, 0, 4}}, true},
      {"zero-length hole", {0x01, 0x00, 0x11, 0x04, 0x10, 0x00}, 0, 3, 100, {{0x10, 0, 4}}, true},
      {"zero-length run past the volume", {0x11, 0x00, 0x7F, 0x00}, 5, 4, 100, {}, false},
      {"field wider than 8 bytes", {0x19, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0x00}, 0, 0, 1000, {}, false},
      {"no terminator", {0x11, 0x04, 0x10}, 0, 3, 1000, {}, false},
      {"one cluster short", {0x11, 0x04, 0x10, 0x00}, 0, 4, 1000, {}, false},
      {"one cluster long", {0x11, 0x04, 0x10, 0x00}, 0, 2, 1000, {}, false},
      {"cluster below 0", {0x11, 0x04, 0x10, 0x11, 0x04, 0xE0, 0x00}, 0, 7, 1000, {}, false},
      {"run past the volume", {0x11, 0x10, 0x60, 0x00}, 0, 15, 0x65, {}, false},
      {"VCN total past 2^64",
       {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x00},
       2, 1, 1000, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.ok) {
      EXPECT_EQ(ThrownCode([&] { RunList(c.pairs, c.startVcn, c.lastVcn, c.clusters); }), Msg::Id::FileCorrupted);
      continue;
    }
    const RunList list(c.pairs, c.startVcn, c.lastVcn, c.clusters);
    std::vector<NtRun> expected = c.runs;
    // The table gives VCNs relative to the extent's start, while the decoded list counts from
    // startVcn.
    for (auto& r : expected) r.vcn += c.startVcn;
    EXPECT_EQ(list.Runs(), expected);
  }
}

TEST(NtfsDriverRunList, EncodesWithTheFewestBytesAndDecodesBack) {
  // The last delta is taken from 0x800, the last real cluster, since the hole before it has no
  // cluster of its own. The VCNs must follow on: 131 + 0x10000 = 0x10083.
  const std::vector<NtRun> runs = {{0x1000, 0, 128}, {0x800, 128, 3}, {NtRun::kSparse, 131, 0x10000}, {0x123456789ll, 0x10083, 1}};
  const Bytes pairs = RunList::Encode(runs);
  // 128 clusters need a two-byte length; 0x1000 -> 0x800 is the delta 0xF800.
  EXPECT_EQ(Bytes(pairs.begin(), pairs.begin() + 9), (Bytes{0x22, 0x80, 0x00, 0x00, 0x10, 0x21, 0x03, 0x00, 0xF8}));
  EXPECT_EQ(RunList::EncodedSize(runs), pairs.size());
  EXPECT_EQ(pairs.back(), 0);
  // The final run is one cluster long, so its first VCN is also the last VCN of the list.
  const RunList back(pairs, 0, 0x10083, 0x200000000ull);
  EXPECT_EQ(back.Runs(), runs);
}

TEST(NtfsDriverRunList, AppendsFindsAndSplits) {
  RunList list;
  // Append numbers the run itself: the VCNs of 0 passed here come out as 0, 15 and 23.
  list.Append({100, 0, 10});
  list.Append({110, 0, 5});  // continues the clusters: one run
  list.Append({NtRun::kSparse, 0, 4});
  list.Append({NtRun::kSparse, 0, 4});  // holes join
  list.Append({50, 0, 2});
  ASSERT_EQ(list.Runs(), (std::vector<NtRun>{{100, 0, 15}, {NtRun::kSparse, 15, 8}, {50, 23, 2}}));
  EXPECT_EQ(list.FindRun(0), 0u);
  EXPECT_EQ(list.FindRun(14), 0u);
  EXPECT_EQ(list.FindRun(15), 1u);
  EXPECT_EQ(list.FindRun(24), 2u);
  // The list covers VCNs 0 to 24. A VCN past the end gives the number of runs, not an error.
  EXPECT_EQ(list.FindRun(25), 3u);

  // SplitAt keeps what lies before the VCN and returns the rest, which keeps its VCNs. Both halves
  // of a cut hole stay sparse.
  RunList holeTail = list.SplitAt(19);  // inside the hole
  EXPECT_EQ(list.Runs(), (std::vector<NtRun>{{100, 0, 15}, {NtRun::kSparse, 15, 4}}));
  EXPECT_EQ(holeTail.Runs(), (std::vector<NtRun>{{NtRun::kSparse, 19, 4}, {50, 23, 2}}));
  RunList dataTail = list.SplitAt(5);  // inside a data run
  EXPECT_EQ(list.Runs(), (std::vector<NtRun>{{100, 0, 5}}));
  // Cutting a data run moves cluster and VCN on together: 5 clusters into the run at 100 is
  // cluster 105.
  EXPECT_EQ(dataTail.Runs().front(), (NtRun{105, 5, 10}));
  RunList whole = holeTail.SplitAt(23);  // at a run's first VCN
  EXPECT_EQ(whole.Runs(), (std::vector<NtRun>{{50, 23, 2}}));
  EXPECT_TRUE(whole.SplitAt(30).Empty());
}

// An identity table in which a to z map to A to Z. It needs more than 0x7A entries, because the
// second loop writes up to the entry of 'z'.
std::vector<char16_t> AsciiUpcase(std::size_t entries) {
  std::vector<char16_t> table(entries);
  for (std::size_t i = 0; i < entries; ++i) table[i] = static_cast<char16_t>(i);
  for (char16_t c = u'a'; c <= u'z'; ++c) table[c] = static_cast<char16_t>(c - 0x20);
  return table;
}

TEST(NtfsDriverUpcase, ChecksTheTable) {
  EXPECT_EQ(ThrownCode([] { ntfs::UpcaseTable t(AsciiUpcase(65536)); }), 0u);
  struct Case {
    const char* what;
    std::size_t entry;
    char16_t value;
  };
  const std::vector<Case> bad = {
      {"a to B", u'a', u'B'},
      {"A to a (and a to A)", u'A', u'a'},
      {"an upper case that is not its own", 0x100, 0x101},
      {"past the table", 0x100, 0xFFFF},
      {"entry zero", 0x200, 0},
      {"ASCII changed", u'!', u'?'},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.what);
    auto table = AsciiUpcase(0x1000);
    table[c.entry] = c.value;
    // Turns 0x100 -> 0x101 into a chain that goes on to 0x102, so 0x101 is no longer its own upper
    // case. In the row with 0xFFFF this extra mapping is harmless, as 0x102 maps to itself.
    if (c.entry == 0x100) table[0x101] = 0x102;
    EXPECT_EQ(ThrownCode([&] { ntfs::UpcaseTable t(table); }), Msg::Id::FileCorrupted);
  }
  EXPECT_EQ(ThrownCode([] { ntfs::UpcaseTable t({}); }), Msg::Id::FileCorrupted);

  const ntfs::UpcaseTable shortTable(AsciiUpcase(0x80));
  EXPECT_EQ(shortTable.Upcase(u'q'), u'Q');
  EXPECT_EQ(shortTable.Upcase(0xE9), 0xE9);  // beyond the table: unchanged
  const ntfs::FileNamesCollator collator(shortTable);
  EXPECT_EQ(collator.CompareNames(u"abc", u"ABD", false), -1);
  // With true the raw units decide, and 'a' (0x61) is above 'A' (0x41). With false both are
  // upcased first and the names are equal.
  EXPECT_EQ(collator.CompareNames(u"ab", u"AB", true), 1);
  EXPECT_EQ(collator.CompareNames(u"ab", u"AB", false), 0);
  EXPECT_EQ(collator.CompareNames(u"ab", u"abc", false), -1);
  EXPECT_EQ(collator.CompareNames(u"\xFFFF", u"a", true), 1);  // unsigned units
}

// Builds an entry with the type at 0x80 and the size limits at 0x90 and 0x98. The remaining bytes
// are zero, which also ends the name "X".
Bytes AttrDefEntry(std::uint32_t type, std::uint64_t minimum, std::uint64_t maximum) {
  Bytes e(ntfs::kAttrDefEntryBytes);
  e[0] = 'X';
  std::memcpy(e.data() + 0x80, &type, 4);
  std::memcpy(e.data() + 0x90, &minimum, 8);
  std::memcpy(e.data() + 0x98, &maximum, 8);
  return e;
}

TEST(NtfsDriverAttrDef, ReadsEntriesUpToTheEnd) {
  Bytes value = AttrDefEntry(0x80, 0, ~0ull);
  const Bytes bitmap = AttrDefEntry(0xB0, 0, 0);
  value.insert(value.end(), bitmap.begin(), bitmap.end());
  Bytes ended = value;
  const Bytes end = AttrDefEntry(0xFFFFFFFF, 0, 0);
  ended.insert(ended.end(), end.begin(), end.end());
  ended.resize(ended.size() + 17);  // a short tail after the end entry is never read

  const ntfs::AttrDefTable table(ended);
  ASSERT_NE(table.Find(0xB0), nullptr);
  // The entry stores 0 for both limits, yet the table reports 8 for the bitmap type.
  EXPECT_EQ(table.Find(0xB0)->minimumSize, 8u);
  EXPECT_EQ(table.Find(0xB0)->maximumSize, 8u);
  EXPECT_EQ(table.Find(0x80)->name, u"X");
  EXPECT_EQ(table.Find(0x90), nullptr);

  // These 100 zero bytes are too few for an entry, and no end entry comes before them to stop the
  // reading.
  value.resize(value.size() + 100);  // a short entry before any end entry
  EXPECT_EQ(ThrownCode([&] { ntfs::AttrDefTable t(value); }), Msg::Id::FileCorrupted);
}

TEST(NtfsDriverFileNameValue, HoldsTheNameBehindSixtySixBytes) {
  const Bytes value = ntfs::MakeFileNameValue(u"ab");
  // 66 bytes of header and two UTF-16 units make 70. Byte 64 holds the length in units, so a name
  // of 256 does not fit and is refused.
  ASSERT_EQ(value.size(), 70u);
  EXPECT_EQ(value[64], 2);
  EXPECT_EQ(value[65], 0);
  EXPECT_EQ(value[66], 'a');
  EXPECT_EQ(value[68], 'b');
  EXPECT_EQ(ThrownCode([] { ntfs::MakeFileNameValue(std::u16string(256, u'x')); }), Msg::Id::FileInvalidArgument);
}

}  // namespace ntfs_units_test
