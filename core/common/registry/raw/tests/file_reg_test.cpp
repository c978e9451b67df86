/*
 * Exercises file_reg on hive files named H in a temporary folder. The usual course is to make an
 * empty hive, open it with OpenRoot, change it, and let the handles go so that the close writes
 * the file; the result is then checked by opening it again, by reading fields straight from the
 * file, or with the hivex tools. The inner scopes are therefore part of the tests: raw reads see
 * what a close has written, not what an open session holds. The damage tests patch bytes between
 * sessions and accept refusals and known error codes.
 */
#include "core/common/registry/raw/file_reg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>

#include "core/common/trace.h"
#include "hive_test_util.h"
#include "testing/trace_recorder.h"

namespace {

using Common::file_reg;
using hivetest::Le32;

// `dir` is declared before `root` so that it is destroyed after it: letting the last handle go can
// still write the hive, and the folder must exist until then.
struct Hive {
  std::unique_ptr<posix_dir> dir;
  file_reg::Handle root;
};

// The error is dropped; a refused open shows as a null root, which callers have to expect when
// they damage the file.
Hive OpenRoot(const testkit::TempDir& tmp, bool readOnly) {
  Hive h;
  h.dir.reset(posix_dir::Open(tmp.path().string()));
  Common::Error e;
  h.root = file_reg::Open(*h.dir, u"H", readOnly, e);
  return h;
}

// Little-endian field of a cell's data, straight from the file.
std::uint32_t Field(const std::filesystem::path& file, std::uint64_t cell, std::uint64_t at) {
  // Cell offsets count from the end of the 4096-byte base block, and a cell starts with its 4-byte
  // size. Field 0x1C of cell 0x20 is therefore at 4096 + 32 + 4 + 28 = 4160 in the file.
  return Le32(testkit::ReadBytes(file, 4096 + cell + 4 + at, 4), 0);
}
// Writes the low `bytes` bytes of v. A 16-bit field needs 2, or the field behind it would be
// overwritten as well.
void SetField(const std::filesystem::path& file, std::uint64_t cell, std::uint64_t at, std::uint32_t v,
              int bytes = 4) {
  std::uint8_t b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  testkit::WriteBytes(file, 4096 + cell + 4 + at, b, static_cast<std::size_t>(bytes));
}

// Gives the names in the order of the key's own index, unsorted, so that comparing the result also
// tests the order in the hive.
std::vector<std::u16string> SubkeyNames(file_reg& key) {
  std::vector<std::u16string> names;
  for (std::uint32_t i = 0; i < key.GetSubkeyCount(); ++i) names.push_back(key.GetSubkeyName(i));
  return names;
}

// A hive of minor version 3 must get an "lf" leaf, whose entries hold the first characters of the
// name, and one of version 5 an "lh" leaf, whose entries hold a hash of it.
TEST(FileRegTest, LeafKindFollowsHiveVersion) {
  for (std::uint32_t minor : {3u, 5u}) {
    testkit::TempDir tmp;
    testkit::MakeEmptyHive(tmp / "H", "ROOT", minor);
    std::uint32_t list = 0;
    {
      Hive h = OpenRoot(tmp, false);
      ASSERT_TRUE(h.root->CreateSubkey(u"ab"));
    }
    // Opened again after the scope above wrote the file. Field 0x1C of the key node is the offset
    // of its subkey list.
    Hive h = OpenRoot(tmp, true);
    list = Field(tmp / "H", h.root->KeyCell(), 0x1C);
    // Behind the cell size come the signature (2 bytes), the entry count (2), the key's cell
    // offset (4) and the hint or hash (4), so the last one is at index 8 of what is read.
    const auto sig = testkit::ReadBytes(tmp / "H", 4096 + list + 4, 12);
    EXPECT_EQ(std::string(sig.begin(), sig.begin() + 2), minor == 3 ? "lf" : "lh");
    EXPECT_EQ(Le32(sig, 8), minor == 3 ? file_reg::NameHint(u"ab") : 2471u);
  }
  // The hint is the first four characters as bytes, case kept: 'a' 0x61 and 'b' 0x62 give 0x6261,
  // and "ef" is cut off "abcdef". The hash works on the upper-case name: 65 * 37 + 66 = 2471.
  EXPECT_EQ(file_reg::NameHint(u"ab"), 0x6261u);
  EXPECT_EQ(file_reg::NameHint(u"abcdef"), 0x64636261u);
  EXPECT_EQ(file_reg::NameHash(u"ab"), 65u * 37 + 66);
}

TEST(FileRegTest, SubkeysStaySortedAndPlacesAreFound) {
  testkit::TempDir tmp;
  testkit::MakeEmptyHive(tmp / "H");
  Hive h = OpenRoot(tmp, false);
  // Created out of order on purpose. The expected order compares upper-case letters: '_' (0x5F)
  // comes after 'C' (0x43), while in lower case it would come before 'a' (0x61).
  for (const char16_t* n : {u"a", u"C", u"B", u"_x", u"\u0141ódź"}) ASSERT_TRUE(h.root->CreateSubkey(n));
  EXPECT_EQ(SubkeyNames(*h.root), (std::vector<std::u16string>{u"a", u"B", u"C", u"_x", u"\u0141ódź"}));
  ASSERT_TRUE(h.root->OpenSubkey(u"\u0142ÓDŹ")) << "a UTF-16 name opens again, ignoring case";

  file_reg::List leaf;
  // "lh" read as a little-endian number: 'l' is 0x6C and 'h' is 0x68.
  leaf.kind = 0x686C;
  for (std::uint32_t i = 0; i < 3; ++i) {
    file_reg::Handle k = h.root->OpenSubkey(std::u16string(1, static_cast<char16_t>(u'a' + i)));
    ASSERT_TRUE(k);
    leaf.offsets.push_back(static_cast<std::uint32_t>(k->KeyCell()));
  }
  // The leaf holds a, B and C. The answer is the place of the first entry that is not less than
  // the name: 0 for "0", 1 for "b" itself, 2 for "BB" between B and C, and -1 for "d", which comes
  // after the last entry.
  EXPECT_EQ(h.root->FindPlaceInIndexRoot(u"0", leaf), 0);
  EXPECT_EQ(h.root->FindPlaceInIndexRoot(u"b", leaf), 1);
  EXPECT_EQ(h.root->FindPlaceInIndexRoot(u"BB", leaf), 2);
  EXPECT_EQ(h.root->FindPlaceInIndexRoot(u"d", leaf), -1);
  // The last entry now points outside the hive. The search must throw even though "b" would be
  // found at place 1, ahead of the damage.
  leaf.offsets.back() = 0x7FFFFFF0;
  EXPECT_THROW(h.root->FindPlaceInIndexRoot(u"b", leaf), Common::Error);
}

TEST(FileRegTest, WideNamesAreStoredInUtf16) {
  testkit::TempDir tmp;
  testkit::MakeEmptyHive(tmp / "H");
  std::uint64_t cell = 0;
  {
    Hive h = OpenRoot(tmp, false);
    file_reg::Handle k = h.root->CreateSubkey(u"\u4e2d\u6587");
    ASSERT_TRUE(k);
    cell = k->KeyCell();
  }
  // The read covers the signature and the 16-bit flags behind it, so the shift by 16 leaves the
  // flags. Flag 0x20 would mean a name stored with one byte per character.
  EXPECT_EQ(Field(tmp / "H", cell, 0x00) >> 16 & 0x20, 0u) << "flag 0x20 clear";
  // Two characters of two bytes each give 4; the mask removes the neighbouring 16-bit field.
  EXPECT_EQ(Field(tmp / "H", cell, 0x48) & 0xFFFF, 4u) << "the name length counts bytes";
  const std::string xml = testkit::RunOk({"hivexml", (tmp / "H").string()});
  EXPECT_NE(xml.find("name=\"\xE4\xB8\xAD\xE6\x96\x87\""), std::string::npos);
}

TEST(FileRegTest, SmallDataLivesInTheValue) {
  testkit::TempDir tmp;
  testkit::MakeEmptyHive(tmp / "H");
  Hive h = OpenRoot(tmp, false);
  ASSERT_TRUE(h.root->SetDword(u"n", 0xCAFEF00D));
  std::vector<std::uint8_t> data;
  std::uint32_t size = 0, type = 0;
  ASSERT_TRUE(h.root->ReadValueData(0, data, size, type));
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(Le32(data, 0), 0xCAFEF00Du);
  const std::uint8_t eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Eight bytes no longer fit in the value's 4-byte data field, so the data has to move to a cell
  // of its own. Size and type change with it, and the count of 1 shows that the value was replaced
  // and not added again.
  ASSERT_TRUE(h.root->SetValue(u"n", eight, 8, 3));
  ASSERT_TRUE(h.root->ReadValueData(0, data, size, type));
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(type, 3u);
  EXPECT_EQ(std::memcmp(data.data(), eight, 8), 0);
  EXPECT_EQ(h.root->GetValueCount(), 1u);
}

TEST(FileRegTest, DeletingAKeyWithSubkeysChangesNothing) {
  testkit::TempDir tmp;
  testkit::MakeEmptyHive(tmp / "H");
  {
    Hive h = OpenRoot(tmp, false);
    ASSERT_TRUE(h.root->CreatePath(u"P\\Q"));
  }
  // Read after the first session has closed. The refused delete must leave the file identical byte
  // for byte, so the close of an unchanged hive must not write anything different, base block
  // included.
  const auto before = testkit::ReadFile(tmp / "H");
  {
    Hive h = OpenRoot(tmp, false);
    EXPECT_FALSE(h.root->DeleteSubkey(u"P"));
  }
  EXPECT_EQ(testkit::ReadFile(tmp / "H"), before);
  Hive h = OpenRoot(tmp, false);
  file_reg::Handle p = h.root->OpenSubkey(u"p");
  // Emptied from below, the same key can be deleted, here while the handle `p` to it is still
  // held.
  EXPECT_TRUE(p->DeleteSubkey(u"q"));
  EXPECT_EQ(p->GetSubkeyCount(), 0u);
  EXPECT_TRUE(h.root->DeleteSubkey(u"P"));
  EXPECT_EQ(h.root->GetSubkeyCount(), 0u);
}

TEST(FileRegTest, StaleValueListIsReplaced) {
  testkit::TempDir tmp;
  testkit::MakeEmptyHive(tmp / "H");
  std::uint64_t root = 0;
  {
    Hive h = OpenRoot(tmp, false);
    ASSERT_TRUE(h.root->SetDword(u"old", 1));
    root = h.root->KeyCell();
  }
  SetField(tmp / "H", root, 0x24, 0);  // count 0, list offset still set
  testkit::TraceRecorder trace;
  {
    Hive h = OpenRoot(tmp, false);
    ASSERT_TRUE(h.root->SetDword(u"new", 2));
    // The old list must not be taken over: the count is 1, not 2, and the one name is the new one.
    EXPECT_EQ(h.root->GetValueCount(), 1u);
    EXPECT_EQ(h.root->GetValueName(0), u"new");
  }
  Common::Trace::SetLogger(nullptr);
  const std::vector<std::u16string> texts = trace.Texts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), u"Keynode with invalid value list found."), texts.end());
}

// Allocated cells of a hive file, by a walk of its bins.
std::size_t AllocatedCells(const std::filesystem::path& file) {
  const std::vector<std::uint8_t> hive = testkit::ReadFile(file);
  std::size_t allocated = 0;
  // Bins follow one another from 4096 on; each has a 32-byte header with the bin's size at offset
  // 8, and its cells fill the rest.
  for (std::size_t bin = 4096; bin + 32 <= hive.size();) {
    const std::size_t end = bin + Le32(hive, bin + 8);
    for (std::size_t at = bin + 32; at + 4 <= end;) {
      // The sign of a cell's size tells its state: -32 is an allocated cell of 32 bytes, 32 a free
      // one.
      const auto size = static_cast<std::int32_t>(Le32(hive, at));
      // A size of 0 would keep the walk at the same place forever, so it ends here.
      if (size == 0) return allocated;
      allocated += size < 0;
      // Widened to 64 bits before the sign is changed, because the most negative 32-bit value has
      // no positive counterpart.
      at += static_cast<std::size_t>(size < 0 ? -std::int64_t{size} : size);
    }
    bin = end;
  }
  return allocated;
}

// A key's only value deleted and another added, over and over: the emptied
// key names no value list, and no cell is left behind by any round.
TEST(FileRegTest, ReplacingAKeysOnlyValueLeavesNoCellBehind) {
  for (const bool sameSession : {true, false}) {
    SCOPED_TRACE(sameSession ? "delete and add in one session" : "delete and add in two sessions");
    testkit::TempDir tmp;
    testkit::MakeEmptyHive(tmp / "H");
    {
      Hive h = OpenRoot(tmp, false);
      ASSERT_TRUE(h.root->CreateSubkey(u"K")->SetDword(u"v0", 0));
    }
    std::size_t cells = 0;
    for (int round = 1; round <= 12; ++round) {
      // Round 1 deletes "v0" and adds "vb", round 2 deletes "vb" and adds "vc", and so on; round
      // 12 adds "vm" with data 12, which is what hivexsh lists at the end.
      const std::u16string old = u"v" + std::u16string(1, char16_t(u'a' + round - 1));
      const std::u16string added = u"v" + std::u16string(1, char16_t(u'a' + round));
      {
        Hive h = OpenRoot(tmp, false);
        file_reg::Handle k = h.root->OpenSubkey(u"K");
        ASSERT_TRUE(k->DeleteValue(round == 1 ? u"v0" : old));
        if (sameSession) ASSERT_TRUE(k->SetDword(added, round));
      }
      if (!sameSession) {
        {
          Hive h = OpenRoot(tmp, true);
          // A key without values must hold 0xFFFFFFFF as its value list offset. This can be seen
          // in the file only when a close falls between the delete and the add, hence the variant
          // with two sessions.
          EXPECT_EQ(Field(tmp / "H", h.root->OpenSubkey(u"K")->KeyCell(), 0x28), 0xFFFFFFFFu);
        }
        Hive h = OpenRoot(tmp, false);
        ASSERT_TRUE(h.root->OpenSubkey(u"K")->SetDword(added, round));
      }
      // The state after round 1 is the measure; a single cell left behind by any of the eleven
      // later rounds makes the counts differ.
      if (round == 1) cells = AllocatedCells(tmp / "H");
      EXPECT_EQ(AllocatedCells(tmp / "H"), cells) << "round " << round;
    }
    const auto out = testkit::Run({"hivexsh", (tmp / "H").string()}, "cd K\nlsval\n");
    EXPECT_EQ(out.exitCode, 0) << out.err;
    EXPECT_EQ(out.out, "\"vm\"=dword:0000000c\n");
  }
}

// Large keys of real hives hold an index root ("ri") over several leaves.
TEST(FileRegTest, IndexRootLeavesAreSearchedGrownAndShrunk) {
  testkit::TempDir tmp;
  testkit::MakeEmptyHive(tmp / "H");
  {
    Hive h = OpenRoot(tmp, false);
    std::uint32_t cells[4];
    const char16_t* names[4] = {u"a", u"b", u"c", u"d"};
    // The keys are made the normal way so that their nodes are complete; just the index above them
    // is then replaced by one built by hand.
    for (int i = 0; i < 4; ++i) {
      file_reg::Handle k = h.root->CreateSubkey(names[i]);
      ASSERT_TRUE(k);
      cells[i] = static_cast<std::uint32_t>(k->KeyCell());
    }
    auto p = h.root->Provider();
    auto put32 = [](std::uint8_t* at, std::uint32_t v) { Common::hive::Put32(at, v); };
    std::uint64_t leaf1 = 0, leaf2 = 0, root = 0;
    // 4 bytes of signature and count, then 8 per entry (offset and hash): 4 + 2 * 8 = 20. The
    // entries of "li" and "ri" are bare offsets, so those cells need 4 + 2 * 4 = 12.
    std::uint8_t* l1 = p->AllocateCell(20, leaf1);  // "lh" with a, b
    std::memcpy(l1, "lh\x02\x00", 4);
    put32(l1 + 4, cells[0]);
    put32(l1 + 8, file_reg::NameHash(u"a"));
    put32(l1 + 12, cells[1]);
    put32(l1 + 16, file_reg::NameHash(u"b"));
    std::uint8_t* l2 = p->AllocateCell(12, leaf2);  // "li" with c, d
    std::memcpy(l2, "li\x02\x00", 4);
    put32(l2 + 4, cells[2]);
    put32(l2 + 8, cells[3]);
    std::uint8_t* ri = p->AllocateCell(12, root);
    std::memcpy(ri, "ri\x02\x00", 4);
    put32(ri + 4, static_cast<std::uint32_t>(leaf1));
    put32(ri + 8, static_cast<std::uint32_t>(leaf2));
    std::uint8_t nk[0x20];
    // The first 0x20 bytes of the node end just behind the list offset at 0x1C. The subkey count
    // is left alone, since the two leaves still hold the four keys that were created.
    ASSERT_TRUE(p->ReadCell(h.root->KeyCell(), nk, sizeof nk));
    put32(nk + 0x1C, static_cast<std::uint32_t>(root));
    ASSERT_TRUE(p->WriteCell(h.root->KeyCell(), nk, sizeof nk));

    EXPECT_EQ(SubkeyNames(*h.root), (std::vector<std::u16string>{u"a", u"b", u"c", u"d"}));
    EXPECT_TRUE(h.root->OpenSubkey(u"D"));
    // "bb" sorts on the border between the two leaves and "z" after the last entry of the second,
    // the two places where choosing the leaf is hardest.
    ASSERT_TRUE(h.root->CreateSubkey(u"bb"));
    ASSERT_TRUE(h.root->CreateSubkey(u"z"));
    EXPECT_EQ(SubkeyNames(*h.root), (std::vector<std::u16string>{u"a", u"b", u"bb", u"c", u"d", u"z"}));
    EXPECT_TRUE(h.root->DeleteSubkey(u"A"));
    EXPECT_TRUE(h.root->DeleteSubkey(u"b"));  // empties the first leaf
    EXPECT_TRUE(h.root->DeleteSubkey(u"c"));
    EXPECT_EQ(SubkeyNames(*h.root), (std::vector<std::u16string>{u"bb", u"d", u"z"}));
  }
  const std::string xml = testkit::RunOk({"hivexml", (tmp / "H").string()});
  // The quote behind the name belongs to the pattern: without it the search for the deleted "b"
  // would match the "bb" that stays.
  for (const char* kept : {"bb", "d", "z"}) EXPECT_NE(xml.find("<node name=\"" + std::string(kept) + "\""), std::string::npos);
  for (const char* gone : {"a", "b", "c"}) EXPECT_EQ(xml.find("<node name=\"" + std::string(gone) + "\""), std::string::npos);
}

// Walks every key and value reachable from `root` (bounded), reading all data.
int WalkHive(const file_reg::Handle& root) {
  std::vector<std::pair<file_reg::Handle, int>> work{{root, 0}};
  int visited = 0;
  // The limits on visits, depth and elements per key are needed because a damaged hive can claim
  // billions of values or list a key below itself.
  while (!work.empty() && visited < 2000) {
    auto [k, depth] = work.back();
    work.pop_back();
    ++visited;
    for (std::uint32_t i = 0; i < k->GetValueCount() && i < 200; ++i) {
      std::vector<std::uint8_t> data;
      std::uint32_t size, type;
      // The result is ignored: damaged data may be refused, and what counts is that the call
      // returns.
      k->ReadValueData(i, data, size, type);
      k->GetValueName(i);
    }
    if (depth < 30)
      for (std::uint32_t i = 0; i < k->GetSubkeyCount() && i < 200; ++i)
        if (auto child = k->OpenSubkey(k->GetSubkeyName(i))) work.emplace_back(child, depth + 1);
  }
  return visited;
}

// Random damage anywhere in the bins of a hive that hivexsh filled: reading
// and changing it must never crash or run away (the sanitizers watch).
TEST(FileRegTest, RandomlyDamagedHivesNeverCrash) {
  testkit::TempDir tmp;
  const auto path = tmp / "H";
  testkit::MakeEmptyHive(path);
  testkit::HivexshWrite(path, {"add A", "cd A", "add B", "add C", "setval 3", "v1", "string:some text here",
                               "v2", "dword:0x00000007", "v3", "hex:3:01,02,03,04,05,06,07,08,09,0a",
                               "cd B", "add D", "setval 1", "w", "string:x"});
  const auto pristine = testkit::ReadFile(path);
  // A fixed seed gives the same damage on every run, so a round that fails can be repeated.
  std::uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    // The low bits of such a generator repeat after short periods, so they are dropped.
    return seed >> 8;
  };
  int opened = 0;
  for (int round = 0; round < 300; ++round) {
    auto damaged = pristine;
    const int flips = 1 + static_cast<int>(next() % 8);
    for (int f = 0; f < flips; ++f) {
      // Starts behind the base block and the first bin's header, because damage there would mostly
      // be caught by the open and never reach the code that reads cells.
      const std::size_t at = 4096 + 32 + next() % (damaged.size() - 4096 - 32);
      damaged[at] = static_cast<std::uint8_t>(next());
    }
    // Written anew for each round, since the close of a writable round may have changed the file.
    testkit::WriteFile(path, damaged.data(), damaged.size());
    // Even rounds read only; odd rounds also change the hive, with whatever damage the open let
    // through.
    Hive h = OpenRoot(tmp, round % 2 == 0);
    if (!h.root) continue;
    ++opened;
    WalkHive(h.root);
    if (round % 2 == 1) {
      try {
        if (auto a = h.root->CreatePath(u"A\\New")) a->SetDword(u"n", 1);
        if (auto a = h.root->OpenSubkey(u"A")) {
          a->SetValue(u"v3", "abcdefgh", 8, 3);
          a->DeleteValue(u"v1");
          a->DeleteSubkey(u"C");
        }
      } catch (const Common::Error& e) {
        // 0xBE004E is the error of an index entry that cannot be read. It is the one code accepted
        // here.
        EXPECT_EQ(e.GetCode(), 0xBE004Eu);
      }
    }
  }
  EXPECT_GT(opened, 150) << "most damage lies in cells, past the checks of the open";
}

// A new key shares its parent's security cell and takes one reference on it,
// but only when it is linked: a key that the parent's index refuses leaves
// the count as it was.
TEST(FileRegTest, RefusedKeyTakesNoSecurityReference) {
  testkit::TempDir tmp;
  const auto path = tmp / "H";
  testkit::MakeEmptyHive(path);
  testkit::HivexshWrite(path, {"add alpha", "add beta"});
  // The offsets are taken in a session of their own that ends before the file is changed. Field
  // 0x2C of a key node names its security cell, whose reference count is at 0x0C.
  const std::pair<std::uint64_t, std::uint64_t> cells = [&] {
    Hive h = OpenRoot(tmp, true);
    return std::make_pair(h.root->KeyCell(), std::uint64_t{Field(path, h.root->KeyCell(), 0x2C)});
  }();
  const std::uint64_t root = cells.first, security = cells.second;
  const std::uint32_t references = Field(path, security, 0x0C);
  const auto pristine = testkit::ReadFile(path);
  {
    Hive h = OpenRoot(tmp, false);
    ASSERT_TRUE(h.root->CreateSubkey(u"gamma"));
  }
  EXPECT_EQ(Field(path, security, 0x0C), references + 1) << "a linked key holds a reference";

  // The second index entry now names the security cell, which is no key node.
  testkit::WriteFile(path, pristine.data(), pristine.size());
  // 4 bytes of list header and 8 for the first entry lead to the offset of the second one at 12;
  // its hash stays as it was.
  SetField(path, Field(path, root, 0x1C), 4 + 8, static_cast<std::uint32_t>(security));
  {
    Hive h = OpenRoot(tmp, false);
    // Refusal may come as an exception or as a null handle; in both cases `created` stays empty.
    file_reg::Handle created;
    try {
      created = h.root->CreateSubkey(u"gamma");
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.GetCode(), 0xBE004Eu);
    }
    EXPECT_FALSE(created);
  }
  // Checked in the file after the close, so a reference taken early and not given back would show
  // here.
  EXPECT_EQ(Field(path, security, 0x0C), references);
  Hive h = OpenRoot(tmp, true);
  EXPECT_EQ(h.root->GetSubkeyCount(), 2u);
}

// Damaged hives: every case gives a clean refusal or an error, never a crash
// or a runaway allocation (the sanitizers watch).
TEST(FileRegTest, DamagedHivesAreHandled) {
  testkit::TempDir tmp;
  const auto path = tmp / "H";
  testkit::MakeEmptyHive(path);
  std::uint64_t root = 0, a = 0;
  {
    Hive h = OpenRoot(tmp, false);
    file_reg::Handle k = h.root->CreatePath(u"A\\B");
    ASSERT_TRUE(k);
    a = h.root->OpenSubkey(u"A")->KeyCell();
    root = h.root->KeyCell();
    // 30000 bytes are more than one data cell takes, so they are split into segments under a "db"
    // record, which two of the cases damage; the 100 bytes of "mid" get an ordinary data cell.
    std::vector<std::uint8_t> big(30000, 7);
    ASSERT_TRUE(h.root->OpenSubkey(u"A")->SetValue(u"big", big.data(), 30000, 3));
    ASSERT_TRUE(h.root->OpenSubkey(u"A")->SetValue(u"mid", big.data(), 100, 3));
  }
  ASSERT_GT(std::filesystem::file_size(path), 8192u);
  const auto pristine = testkit::ReadFile(path);
  // The value list is an array of 4-byte offsets in the order the values were added: "big" at 0
  // and "mid" at 4. In a value's cell 0x04 is the data size and 0x08 the data offset.
  const std::uint32_t valueList = Field(path, a, 0x28);
  const std::uint32_t bigValue = Field(path, valueList, 0);
  const std::uint32_t midValue = Field(path, valueList, 4);
  const std::uint32_t db = Field(path, bigValue, 0x08);

  struct Case {
    const char* what;
    std::function<void()> damage;
    bool chainBroken = false;  // a broken chain of cells refuses a writable open
  } cases[] = {
      {"cell size past the bin", [&] { testkit::WriteBytes(path, 4096 + a, "\x00\x00\xff\xff", 4); }, true},
      {"name length past the cell", [&] { SetField(path, a, 0x48, 0xFFFF, 2); }},
      {"subkey list loops to itself", [&] { SetField(path, a, 0x1C, Field(path, root, 0x1C)); }},
      {"huge value count", [&] { SetField(path, a, 0x24, 0xFFFFFFFF); }},
      {"huge data size", [&] { SetField(path, midValue, 0x04, 0x7FFFFFF0); }},
      {"huge inline size", [&] { SetField(path, midValue, 0x04, 0xFFFFFFFF); }},
      {"big data segment count", [&] { SetField(path, db, 0x02, 0xFFFF, 2); }},
      {"big data list offset", [&] { SetField(path, db, 0x04, 0x7FFFFFF8); }},
      {"value list offset outside", [&] { SetField(path, a, 0x28, 0x7FFFF000); }},
      {"subkey list count", [&] { SetField(path, Field(path, root, 0x1C), 0x02, 0xFFFF, 2); }},
  };
  for (const Case& c : cases) {
    testkit::WriteFile(path, pristine.data(), pristine.size());
    c.damage();
    for (bool readOnly : {true, false}) {
      Hive h = OpenRoot(tmp, readOnly);
      // A read-only open still accepts a broken chain of cells, so the walk below runs on it; a
      // writable one must refuse.
      if (c.chainBroken && !readOnly) {
        EXPECT_FALSE(h.root) << c.what;
        continue;
      }
      ASSERT_TRUE(h.root) << c.what;
      // Walk everything reachable, bounded by depth.
      std::vector<std::pair<file_reg::Handle, int>> work{{h.root, 0}};
      int visited = 0;
      // With the looping list A is its own subkey, so this walk would not end without the limits
      // on depth and visits.
      while (!work.empty() && visited < 1000) {
        auto [k, depth] = work.back();
        work.pop_back();
        ++visited;
        for (std::uint32_t i = 0; i < k->GetValueCount() && i < 100; ++i) {
          std::vector<std::uint8_t> data;
          std::uint32_t size, type;
          k->ReadValueData(i, data, size, type);
        }
        if (depth < 20)
          for (std::uint32_t i = 0; i < k->GetSubkeyCount(); ++i)
            if (auto child = k->OpenSubkey(k->GetSubkeyName(i))) work.emplace_back(child, depth + 1);
      }
      if (!readOnly) {
        try {
          h.root->CreatePath(u"A\\New");
        } catch (const Common::Error& e) {
          EXPECT_EQ(e.GetCode(), 0xBE004Eu) << c.what;  // a leaf entry that cannot be read
        }
        if (auto ak = h.root->OpenSubkey(u"A")) ak->SetDword(u"mid", 5);
      }
    }
    // The forced delete needs a writable open, which this damage refuses.
    if (c.chainBroken) continue;
    // Declared before `key`, so the folder outlives the hive that the key holds open.
    std::unique_ptr<posix_dir> dir(posix_dir::Open(tmp.path().string()));
    std::unique_ptr<Common::RegKey> key;
    ASSERT_TRUE(Common::CreateWindowsRawRegistry(*dir, u"H", false, key).IsEmpty()) << c.what;
    try {
      // Must end, with or without an error: a key that cannot be taken apart
      // is refused with the delete error, a damaged index throws.
      const Common::Error result = key->DeleteSubkeyForced(u"A", 0);
      if (result.HasError()) EXPECT_EQ(result.GetCode(), 0xBE004Cu) << c.what;
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.GetCode(), 0xBE004Eu) << c.what;
    }
  }
  // A truncated bin refuses the whole hive.
  testkit::WriteFile(path, pristine.data(), pristine.size() - 100);
  EXPECT_FALSE(OpenRoot(tmp, false).root);
  EXPECT_EQ(std::filesystem::file_size(path), pristine.size() - 100) << "nothing was changed";
}

// Keys using each security cell, and the count each cell holds.
void ExpectSecurityCountsMatch(file_reg& root) {
  std::map<std::uint32_t, std::uint32_t> users;
  // Takes a shared handle from the reference, so the root is walked like any other key.
  std::vector<file_reg::Handle> work{root.shared_from_this()};
  while (!work.empty()) {
    file_reg::Handle k = work.back();
    work.pop_back();
    std::uint8_t field[4];
    // Read through the provider and not from the file, so the changes of a session still open are
    // counted too.
    ASSERT_TRUE(k->Provider()->ReadCellAt(k->KeyCell(), 0x2C, field, 4));
    ++users[Le32(std::vector<std::uint8_t>(field, field + 4), 0)];
    for (std::uint32_t i = 0; i < k->GetSubkeyCount(); ++i) work.push_back(k->OpenSubkey(k->GetSubkeyName(i)));
  }
  // Covers the security cells that some reachable key names; a cell without users is not looked
  // at.
  for (const auto& [sk, count] : users) {
    std::uint8_t field[4];
    ASSERT_TRUE(root.Provider()->ReadCellAt(sk, 0x0C, field, 4));
    EXPECT_EQ(Le32(std::vector<std::uint8_t>(field, field + 4), 0), count) << "security cell " << sk;
  }
}

// Rounds that add and then delete the same things leave the hive at the size
// the first round left it: what a deleted key or value owned is freed, freed
// neighbours are joined, and free space anywhere in the hive is reused.
TEST(FileRegTest, AddAndDeleteRoundsKeepTheHiveSmall) {
  testkit::TempDir tmp;
  const auto path = tmp / "H";
  testkit::MakeEmptyHive(path);
  const std::vector<std::uint8_t> data(3000, 0x5A);
  std::uintmax_t firstSize = 0;
  for (int round = 0; round < 40; ++round) {
    {
      Hive h = OpenRoot(tmp, false);
      ASSERT_TRUE(h.root);
      // From the second round on the key exists already, and CreateSubkey has to give that one
      // back.
      file_reg::Handle values = h.root->CreateSubkey(u"Values");
      // Twenty values of 3000 bytes make the hive grow by far more than one 4096-byte page, so
      // lost space would soon show in the file's size.
      for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(values->SetValue(u"v" + std::u16string(1, char16_t(u'a' + i)), data.data(), 3000, 3));
      for (int i = 0; i < 10; ++i) {
        file_reg::Handle k = h.root->CreateSubkey(u"Key" + std::u16string(1, char16_t(u'a' + i)));
        ASSERT_TRUE(k);
        ASSERT_TRUE(k->SetValue(u"data", data.data(), 100, 3));
        ASSERT_TRUE(k->CreateSubkey(u"inner"));
      }
    }
    ASSERT_EQ(testkit::Run({"hivexml", path.string()}).exitCode, 0) << round;
    {
      Hive h = OpenRoot(tmp, false);
      file_reg::Handle values = h.root->OpenSubkey(u"Values");
      for (int i = 0; i < 20; ++i) ASSERT_TRUE(values->DeleteValue(u"v" + std::u16string(1, char16_t(u'a' + i))));
      for (int i = 0; i < 10; ++i) {
        const std::u16string name = u"Key" + std::u16string(1, char16_t(u'a' + i));
        // The inner key goes first, because a key that still has subkeys is not deleted.
        ASSERT_TRUE(h.root->OpenSubkey(name)->DeleteSubkey(u"inner"));
        ASSERT_TRUE(h.root->DeleteSubkey(name));
      }
      ExpectSecurityCountsMatch(*h.root);
    }
    ASSERT_EQ(testkit::Run({"hivexml", path.string()}).exitCode, 0) << round;
    // Taken after the first round's deletes: the file has grown to what a round needs, and the 39
    // later rounds must manage with that.
    if (round == 0) firstSize = std::filesystem::file_size(path);
  }
  EXPECT_LE(std::filesystem::file_size(path), firstSize) << "first round left " << firstSize;
  Hive h = OpenRoot(tmp, true);
  // The rounds leave "Values" in place, emptied, while the ten other keys must be gone.
  EXPECT_EQ(SubkeyNames(*h.root), std::vector<std::u16string>{u"Values"});
  EXPECT_EQ(h.root->OpenSubkey(u"Values")->GetValueCount(), 0u);
}

}  // namespace
