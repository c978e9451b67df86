// The B-tree engine on catalogs that xorriso writes (ordered by the format's
// case fold) and on trees the tests write or grow, judged by a tree checker
// written apart from the engine (testing/hfsplus_btree_check.h), sleuthkit
// and fshfsinfo.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <tuple>

#include "core/file/file.h"
#include "core/file/filesys/hfsplus/hfsplus.h"
#include "testing/fixture_cache.h"
#include "testing/hfsplus_btree_check.h"
#include "testing/hfsplus_host.h"
#include "testing/hfsplus_images.h"
#include "testing/thrown_code.h"

namespace hfsplus_btree_test {

namespace fs = std::filesystem;
namespace H = Codec::HfsPlus;
using hfsplus::RecordPosition;
using testkit::ThrownCode;

// ThrownCode results are compared with these ids; 0 there means that nothing was thrown.
constexpr Common::MessageId kCorrupted = 0x4000D;
constexpr Common::MessageId kNotFound = 0x40011;
constexpr Common::MessageId kUnsupported = 0x4000E;

// A volume's metadata and B-tree files over the test driver.
struct Mounted {
  // The metadata is opened over host.context, so the host has to be built first, and the B-tree
  // files are opened into metadata that already exists.
  explicit Mounted(const fs::path& volume, bool readOnly = false) : host(volume) {
    m = hfsplus::OpenMetadata(host.context, readOnly);
    hfsplus::OpenBTreeFiles(host.context, m);
    m.allocation->LoadBitmap();
  }
  // Everything to the disk, in the driver's order, and the volume marked
  // unmounted as an unmount leaves it.
  void Flush() {
    // A volume may have no attributes file, so this pointer can be null; the other files are taken
    // as present.
    if (m.attributes) m.attributes->Flush();
    m.catalog->Flush();
    m.extents->Flush();
    m.allocation->Flush();
    m.primary->MarkUnmounted();
    m.primary->MarkModified();
    m.primary->Flush();
    // The copy is taken only after the primary header has been marked and flushed, so both headers
    // end up the same. The driver is flushed last, when every file has handed over its changes.
    m.alternate->CopyFrom(*m.primary);
    m.alternate->MarkModified();
    m.alternate->Flush();
    host.driver->Flush();
  }
  // Members are built in this order and destroyed in reverse, so the host outlives the metadata
  // that uses its context.
  testkit::HfsPlusHost host;
  hfsplus::HFSPlusMetadata m;
};

std::vector<std::uint16_t> U16(std::u16string_view s) { return {s.begin(), s.end()}; }

std::vector<std::uint8_t> CatalogKey(std::uint32_t parent, std::u16string_view name) {
  const hfsplus::CatalogFileKey key(parent, U16(name));
  return {key.Bytes().begin(), key.Bytes().end()};
}

int CompareNames(std::u16string_view a, std::u16string_view b, bool binary = false) {
  // Both keys have parent 1, so the names alone decide the result.
  const auto ka = CatalogKey(1, a), kb = CatalogKey(1, b);
  return hfsplus::CompareKeys(hfsplus::KeyFormat::kCatalog, binary, ka, kb);
}

// ---------------------------------------------------------------------------
// Name order

TEST(HfsPlusNameOrder, CatalogNamesFoldAsTheFormatsTableSays) {
  // The expected values are exact results, not just signs: the comparison has to return -1, 0 or
  // 1.
  struct Case {
    std::u16string a, b;
    int folded;
    int binary;
  };
  const std::vector<Case> cases = {
      {u"readme", u"README", 0, 1},
      {u"alpha", u"Zeta", -1, 1},
      {u"\u00C9", u"\u00E9", -1, -1},        // precomposed letters are not folded
      {u"\u00D82", u"\u00F82", 0, -1},       // Ø ø: no decomposition, folded
      {u"\u00C6", u"\u00E6", 0, -1},         // Æ æ
      {u"\u0141", u"\u0142", 0, -1},         // Ł ł
      {u"\u0152", u"\u0153", 0, -1},         // Œ œ
      {u"\u0100", u"\u0101", -1, -1},        // Ā ā decompose: not folded
      {u"\u03A3", u"\u03C3", 0, -1},         // Σ σ
      {u"\u042F2", u"\u044F2", 0, -1},       // Я я
      {u"\u0419", u"\u0439", -1, -1},        // Й й decompose: not folded
      {u"\u0402", u"\u0452", 0, -1},         // Ђ ђ
      {u"\u0531", u"\u0561", 0, -1},         // Armenian Ա ա
      {u"\u10A0", u"\u10D0", 0, -1},         // Georgian
      {u"\u2160", u"\u2170", 0, -1},         // Roman numerals
      {u"\uFF21", u"\uFF41", 0, -1},         // fullwidth Ａ ａ
      {u"a\u200Cb", u"ab", 0, 1},            // joiners and marks are ignored
      {u"a\u200Fb", u"ab", 0, 1},
      {u"a\u202Eb", u"ab", 0, 1},
      {u"a\uFEFFb", u"ab", 0, 1},            // so is the zero-width no-break space
      {u"\uFEFF\uFEFF", u"", 0, 1},
      {u"a\uFE00", u"a", 1, 1},              // but not the rest of its page
      {u"a\u2000b", u"a\u200Db", 1, -1},     // U+2000 is a space, not ignored
      {u"a\u200D", u"a\u001F", -1, 1},       // an ignored unit, then the end
      {std::u16string(u"a\0", 2), u"az", 1, -1},  // U+0000 sorts after every unit
      {u"", u"a", -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - cases.data()));
    EXPECT_EQ(CompareNames(c.a, c.b), c.folded);
    // Swapping the names must flip the result, and equal names stay equal, since -0 is 0.
    EXPECT_EQ(CompareNames(c.b, c.a), -c.folded);
    EXPECT_EQ(CompareNames(c.a, c.b, true), c.binary);
  }
  EXPECT_EQ(hfsplus::CaseFoldPageFor(0x02), 0);
  EXPECT_EQ(hfsplus::CaseFoldPageFor(0x01), 2);
  EXPECT_EQ(hfsplus::CaseFoldPageFor(0x100), 1);  // only the low byte counts
  EXPECT_EQ(hfsplus::CaseFoldPageFor(0xFE), 0xFE);
}

TEST(HfsPlusNameOrder, ExtentsAndAttributeKeysOrderByTheirFields) {
  using hfsplus::KeyFormat;
  // The arguments are fork type, file id and start block. The file id counts first, then the fork,
  // then the start: the resource fork at block 1 sorts after the data fork at 5000, and file 21
  // after both.
  const hfsplus::ExtentsOverflowFileKey data(0x00, 20, 5000), resource(0xFF, 20, 1), other(0x00, 21, 0);
  EXPECT_LT(hfsplus::CompareKeys(KeyFormat::kExtents, false, data.Bytes(), resource.Bytes()), 0);
  EXPECT_LT(hfsplus::CompareKeys(KeyFormat::kExtents, false, resource.Bytes(), other.Bytes()), 0);
  // Attribute names compare by their units: B (0x42) comes before a (0x61), and a before ab. With
  // the same file and name, the start block 0 comes before 9.
  const hfsplus::AttributeFileKey upper(7, 0, U16(u"B")), lower(7, 0, U16(u"a")), longer(7, 0, U16(u"ab")),
      later(7, 9, U16(u"a"));
  EXPECT_LT(hfsplus::CompareKeys(KeyFormat::kAttributes, false, upper.Bytes(), lower.Bytes()), 0);
  EXPECT_LT(hfsplus::CompareKeys(KeyFormat::kAttributes, false, lower.Bytes(), longer.Bytes()), 0);
  EXPECT_LT(hfsplus::CompareKeys(KeyFormat::kAttributes, false, lower.Bytes(), later.Bytes()), 0);
  // The longest attribute name has 127 units and the longest catalog name 255; both keys here are
  // one unit over.
  EXPECT_EQ(ThrownCode([] { hfsplus::AttributeFileKey(1, 0, std::vector<std::uint16_t>(128, 'a')); }), kUnsupported);
  EXPECT_EQ(ThrownCode([] { hfsplus::CatalogFileKey(1, std::vector<std::uint16_t>(256, 'a')); }), kUnsupported);
}

// ---------------------------------------------------------------------------
// xorriso's catalogs

// A folder of about 2,000 names: Latin-1 and Latin Extended-A letters in
// both cases (upper case with even numbers, lower case with odd ones, so no
// two names fold alike), Greek, Cyrillic, Armenian and fullwidth letters,
// names with joiners, marks and U+FEFF, and "readme" beside "README".
void WriteNamesTree(const fs::path& tree) {
  const fs::path folder = tree / "names";
  fs::create_directories(folder);
  // In the triples the case alternates while the digit rises. A full fold puts "Ø2" between "ø1"
  // and "ø3", where an order that leaves these letters unfolded would put it in front of both. The
  // later tests look for exactly this name and its Cyrillic twin.
  std::vector<std::u16string> names = {u"readme", u"README", u"\u00F81", u"\u00D82", u"\u00F83",
                                       u"\u044F1", u"\u042F2", u"\u044F3"};
  const std::vector<std::pair<char16_t, char16_t>> ranges = {
      {0x00C0, 0x00FF}, {0x0100, 0x017F}, {0x0391, 0x03A9}, {0x03B1, 0x03C9}, {0x0400, 0x045F},
      {0x0531, 0x0556}, {0x0561, 0x0586}, {0xFF21, 0xFF3A}, {0xFF41, 0xFF5A}, {0x0041, 0x005A}};
  for (const auto& [first, last] : ranges) {
    // The second half of the condition would end the loop if a range ran up to 0xFFFF, where
    // adding one wraps to 0.
    for (char16_t c = first; c <= last && c >= first; ++c) {
      // The multiplication and division signs sit among the Latin-1 letters, and U+03A2 is not
      // assigned.
      if (c == 0x00D7 || c == 0x00F7 || c == 0x03A2) continue;
      // The fold leaves some capitals unchanged, such as the precomposed É, so the ranges name
      // capitals that FoldUnit alone would not show.
      const bool upper = hfsplus::FoldUnit(c) != c || (c >= 0x0041 && c <= 0x005A) || (c >= 0x00C0 && c <= 0x00DE) ||
                         (c >= 0x0391 && c <= 0x03A9) || (c >= 0x0400 && c <= 0x042F) || (c >= 0x0531 && c <= 0x0556) ||
                         (c >= 0xFF21 && c <= 0xFF3A) || (c < 0x0180 && c >= 0x0100 && c % 2 == 0);
      // A capital gets the digits 4 and 6, a small letter 5 and 7: "À4", "À6", "à5", "à7". The
      // digits also keep clear of the 1 to 3 used in the names above.
      for (int k : upper ? std::vector<int>{4, 6} : std::vector<int>{5, 7})
        names.push_back(std::u16string(1, c) + static_cast<char16_t>(u'0' + k));
    }
  }
  for (const char16_t mark : {0x200C, 0x200D, 0x200E, 0x200F, 0xFEFF}) names.push_back(u"mark" + std::u16string(1, mark) + u"x");
  for (const std::u16string& name : names) testkit::WriteFile(folder / fs::path(name), std::string("n"));
}

fs::path NamesVolume() {
  // The source tree is removed once the image holds it. Tests open this shared image read-only or
  // work on a copy, so one image serves them all.
  return testkit::SharedFixture("hfs-btree-names", "1", [](const fs::path& dir) {
           WriteNamesTree(dir / "tree");
           testkit::MakeHfsPlus(dir / "names.hfs", dir / "tree");
           fs::remove_all(dir / "tree");
         }) / "names.hfs";
}

// 5,000 files in five folders: a catalog of several index nodes.
fs::path ThousandsVolume() {
  return testkit::SharedFixture("hfs-btree-5000", "1", [](const fs::path& dir) {
           for (int d = 0; d < 5; ++d) fs::create_directories(dir / "tree" / ("d" + std::to_string(d)));
           // 7919 and 100003 have no common factor, so the 5,000 numbers all differ, and they jump
           // about instead of rising with f. Each folder gets 1,000 of them.
           for (int f = 0; f < 5000; ++f)
             testkit::WriteFile(dir / "tree" / ("d" + std::to_string(f % 5)) / ("file-" + std::to_string(f * 7919 % 100003)),
                                std::string(1, 'x'));
           testkit::MakeHfsPlus(dir / "5000.hfs", dir / "tree");
           fs::remove_all(dir / "tree");
         }) / "5000.hfs";
}

// Every leaf key the checker read is found by the engine at its place.
void ExpectEveryKeyFound(const fs::path& volume, const testkit::HfsBTreeReport& report) {
  // The volume is opened read-only because callers pass shared images.
  Mounted v(volume, true);
  hfsplus::CatalogFile& catalog = *v.m.catalog;
  for (const auto& key : report.leafKeys) {
    const RecordPosition p = catalog.FindPositionByKey(key, 1);
    ASSERT_FALSE(p.Empty());
    // The reference pins the node, so its buffer is not reused while the key is compared.
    hfsplus::NodeRef node = catalog.Node(p.node);
    // A search may answer with the place behind the last record, where there is no key to read.
    ASSERT_LT(p.record, node->NumRecords());
    const auto found = catalog.RecordKey(*node, p.record);
    ASSERT_TRUE(std::ranges::equal(found, key)) << "name not found";
  }
}

TEST(HfsPlusBTreeOnXorriso, EveryCatalogNameIsInOurOrderAndFoundWherePartlyFoldedOrderMissesSome) {
  const fs::path volume = NamesVolume();
  const testkit::HfsBTreeReport report = testkit::CheckHfsBTree(volume, H::FileId::kCatalogFile);
  ASSERT_TRUE(report.ok) << report.problems;
  // These two floors make sure that the fixture is large enough for a search to pass through index
  // nodes and many leaves.
  ASSERT_GE(report.leafRecords, 1900u);
  ASSERT_GE(report.leafNodes, 10u);
  // Each key must be strictly below the next, so two keys that compare equal fail as well as two
  // in the wrong order.
  for (std::size_t i = 1; i < report.leafKeys.size(); ++i)
    ASSERT_LT(hfsplus::CompareKeys(hfsplus::KeyFormat::kCatalog, false, report.leafKeys[i - 1], report.leafKeys[i]), 0)
        << "key " << i;
  ExpectEveryKeyFound(volume, report);

  // The fixture tells the orders apart: under a fold of A-Z alone a binary
  // search of xorriso's keys misses "Ø2" and "Я2".
  const auto partial = [](const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    const H::ConstCatalogKeyView ka = Codec::ViewOver<H::ConstCatalogKeyView>(a.data());
    const H::ConstCatalogKeyView kb = Codec::ViewOver<H::ConstCatalogKeyView>(b.data());
    // The parent id decides first, as in the real order; only the name comparison is weakened.
    if (ka.ParentId() != kb.ParentId()) return ka.ParentId() < kb.ParentId();
    auto fold = [](std::u16string s) {
      for (char16_t& c : s)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 0x20);
      return s;
    };
    return fold(testkit::HfsCatalogKeyName(a)) < fold(testkit::HfsCatalogKeyName(b));
  };
  for (const std::u16string name : {u"\u00D82", u"\u042F2"}) {
    // The key is taken from the report itself, so it is known to be in the list that the binary
    // search then fails to find it in.
    const auto it = std::ranges::find_if(report.leafKeys, [&](const auto& k) { return testkit::HfsCatalogKeyName(k) == name; });
    ASSERT_NE(it, report.leafKeys.end());
    // Under this fold Ø (0xD8) sorts below ø (0xF8), so the keys are not in order for the
    // comparison and the search turns away from the place where the name lies.
    EXPECT_FALSE(std::binary_search(report.leafKeys.begin(), report.leafKeys.end(), *it, partial));
  }
}

TEST(HfsPlusBTreeOnXorriso, EveryKeyOfASmallAndOfA5000FileCatalogIsFound) {
  testkit::TempDir dir;
  // The small sample and the large catalog go through the same check, so a shallow tree is covered
  // as well as a deep one.
  for (const fs::path& volume : {testkit::MakeSampleHfsPlus(dir.path(), 0), ThousandsVolume()}) {
    const testkit::HfsBTreeReport report = testkit::CheckHfsBTree(volume, H::FileId::kCatalogFile);
    ASSERT_TRUE(report.ok) << report.problems;
    ExpectEveryKeyFound(volume, report);
  }
  const testkit::HfsBTreeReport big = testkit::CheckHfsBTree(ThousandsVolume(), H::FileId::kCatalogFile);
  EXPECT_GE(big.indexNodes, 3u);
  // Each file has a catalog record and a thread record, so 5,000 files give at least 10,000 leaf
  // records.
  EXPECT_GE(big.leafRecords, 10000u);
  // A name that is not there: the position where it would go, whose key
  // differs.
  Mounted v(ThousandsVolume(), true);
  const auto missing = CatalogKey(2, u"no such name");
  const RecordPosition p = v.m.catalog->FindPositionByKey(missing, 1);
  ASSERT_FALSE(p.Empty());
  hfsplus::NodeRef node = v.m.catalog->Node(p.node);
  // When the missing key would go behind the last record of the node, there is no record at that
  // position to compare.
  if (p.record < node->NumRecords()) EXPECT_NE(hfsplus::CompareKeys(hfsplus::KeyFormat::kCatalog, false, v.m.catalog->RecordKey(*node, p.record), missing), 0);
}

// ---------------------------------------------------------------------------
// Nodes and the node cache

TEST(HfsPlusBTreeNodes, RecordsFitByFreeSpaceAndLeaveByOverflowPoint) {
  std::vector<std::uint8_t> buffer(512);
  hfsplus::NodeBlock node(512);
  node.SetBuffer(buffer.data());
  node.InitializeAs(H::NodeKind::kLeaf, 0, 0, 1);
  node.SetLoaded(true);
  // An empty node spends 14 bytes on the descriptor and 2 on the offset of its free space.
  EXPECT_EQ(node.FreeSpaceSize(), 512 - 16);
  // 0xFFFF says that no record has to leave.
  EXPECT_EQ(node.CalculateOverflowBegin(10), 0xFFFF);
  EXPECT_EQ(ThrownCode([&] { node.DeleteRecord(0); }), kCorrupted);
  EXPECT_EQ(ThrownCode([&] { node.NodeRecord(0); }), kNotFound);
  // A record as long as the free space does not fit; 2 bytes shorter does.
  EXPECT_FALSE(node.CanInsertRecord(0, 496));
  // Each record also takes a 2-byte offset: 494 and 2 fill the 496 free bytes exactly, while 496
  // would need 498.
  EXPECT_TRUE(node.CanInsertRecord(0, 494));
  const std::vector<std::uint8_t> a(100, 0xAA), b(200, 0xBB), c(150, 0xCC);
  node.InsertRecord(0, a);
  node.InsertRecord(1, c);
  // The record goes in at index 1 and pushes the 150-byte one to index 2, so the order in the node
  // differs from the order of the calls.
  node.InsertRecord(1, b);
  EXPECT_EQ(node.NumRecords(), 3);
  EXPECT_EQ(node.NodeRecord(1)[0], 0xBB);
  EXPECT_EQ(node.NodeRecord(2)[149], 0xCC);
  EXPECT_EQ(ThrownCode([&] { node.NodeRecord(3); }), kNotFound);
  // 36 bytes free: 100 more need the last record out, 300 the last two.
  EXPECT_EQ(node.CalculateOverflowBegin(100), 2);
  // With its offset the last record gives back 152 bytes, enough for the 102 that a 100-byte
  // record takes. A 300-byte record takes 302, so the 202 bytes of the record before it are needed
  // too.
  EXPECT_EQ(node.CalculateOverflowBegin(300), 1);
  // 600 bytes exceed the whole node, so no choice of leaving records can help.
  EXPECT_EQ(ThrownCode([&] { node.CalculateOverflowBegin(600); }), kCorrupted);
  // The records come back in node order and are gone from the node, so the one left can be deleted
  // as index 0.
  const auto taken = node.TakeRecordsFrom(1);
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0], b);
  EXPECT_EQ(taken[1], c);
  node.DeleteRecord(0);
  const H::ConstNodeView v{std::span<const std::uint8_t>(buffer)};
  // With no records left, the first offset is that of the free space, right behind the descriptor.
  EXPECT_EQ(v.RecordOffset(0), 14);
  EXPECT_EQ(v.RecordOffset(1), 0);
  // Everything between the descriptor and the last offset must be zero, so neither old record
  // bytes nor old offsets stay behind.
  EXPECT_TRUE(std::all_of(buffer.begin() + 14, buffer.end() - 2, [](std::uint8_t x) { return x == 0; }));
}

TEST(HfsPlusBTreeNodes, TheCacheMovesHitsEvictsCleanNodesAndGrowsPastPinnedOnes) {
  hfsplus::NodesCache cache(8, 512);
  cache.Init(20);
  for (std::uint32_t n = 1; n <= 8; ++n) {
    hfsplus::NodeBlock& b = cache[n];
    // Each buffer carries its node number in its first byte, so a later look at it shows whether
    // the buffer was reused.
    b.RawData()[0] = static_cast<std::uint8_t>(n);
    b.SetLoaded(true);
  }
  EXPECT_TRUE(cache.Full());
  cache[8];  // a hit in the last slot changes nothing
  EXPECT_EQ(cache.SlotNode(7), 8u);
  // Hits move a node one slot back from the front, away from where misses take their slots.
  cache[4];  // a hit in slot 3 swaps slots 3 and 4
  EXPECT_EQ(cache.SlotNode(3), 5u);
  EXPECT_EQ(cache.SlotNode(4), 4u);
  // A miss takes the first clean slot from the front, zero-filling it.
  cache.BlockOf(1)->SetModified(true);
  cache[9];
  EXPECT_EQ(cache.SlotNode(1), 9u);
  EXPECT_FALSE(cache.BlockOf(2)->HasBuffer());
  // Every slot modified: the lookup alone refuses (the tree flushes first).
  for (std::uint32_t n : {3u, 4u, 5u, 6u, 7u, 8u, 9u}) cache.BlockOf(n)->SetModified(true);
  EXPECT_EQ(ThrownCode([&] { cache[10]; }), kCorrupted);
  // Every slot pinned: one more buffer; the pinned ones keep their bytes.
  std::vector<hfsplus::NodeRef> pins;
  for (std::size_t s = 0; s < 8; ++s) {
    // The modified mark is taken off again, so only the pin protects each buffer when node 10 is
    // asked for.
    cache.BlockOf(cache.SlotNode(s))->SetModified(false);
    pins.emplace_back(cache.BlockOf(cache.SlotNode(s)));
  }
  pins.emplace_back(&cache[10]);
  EXPECT_EQ(cache.SlotCount(), 9u);
  EXPECT_EQ(cache.BlockOf(3)->RawData()[0], 3);
  cache.Trim();  // still pinned: nothing goes
  EXPECT_EQ(cache.SlotCount(), 9u);
  // Once the references are gone, Trim can bring the cache back to its eight slots.
  pins.clear();
  cache.Trim();
  EXPECT_EQ(cache.SlotCount(), 8u);
  for (std::size_t s = 0; s < 8; ++s) {
    const std::uint32_t n = cache.SlotNode(s);
    // Only nodes 1 to 8 were given a number in their first byte; an empty slot or the later nodes
    // 9 and 10 have nothing to compare.
    if (n == hfsplus::NodesCache::kEmptySlot || n >= 9) continue;
    EXPECT_EQ(cache.BlockOf(n)->RawData()[0], n) << "node " << n;
  }
}

// ---------------------------------------------------------------------------
// Damaged nodes

// A copy of `from` whose node `node` of the catalog gets `edit`.
fs::path WithCatalogNode(const fs::path& from, const fs::path& to, std::uint32_t node,
                         const std::function<void(std::span<std::uint8_t>)>& edit) {
  // The edit is made on a copy, so the source image, which may be shared, stays as it was.
  testkit::CopyImage(from, to);
  const auto header = testkit::ReadBytes(to, 1024, 512);
  const H::ConstVolumeHeaderView vh(std::span<const std::uint8_t, 512>(header.data(), 512));
  // The node is looked for from the start of the catalog's first extent, so that extent has to
  // hold it.
  const std::uint64_t at = std::uint64_t{vh.CatalogFile().Extent(0).StartBlock()} * vh.BlockSize();
  // The header record follows the 14-byte descriptor of node 0. The temporary vector lives to the
  // end of this statement, and the size is read from it before then.
  const std::uint16_t size = Codec::ViewOver<H::ConstHeaderRecordView>(testkit::ReadBytes(to, at + 14, 106).data()).NodeSize();
  std::vector<std::uint8_t> bytes = testkit::ReadBytes(to, at + std::uint64_t{node} * size, size);
  // The edit changes the bytes in place and cannot change their number, so exactly one node is
  // written back.
  edit(bytes);
  testkit::WriteBytes(to, at + std::uint64_t{node} * size, bytes.data(), bytes.size());
  return to;
}

TEST(HfsPlusBTreeNodes, NodesThatBreakTheFormatAreRefusedBeforeTheyAreUsed) {
  testkit::TempDir dir;
  const fs::path original = NamesVolume();
  const testkit::HfsBTreeReport report = testkit::CheckHfsBTree(original, H::FileId::kCatalogFile);
  ASSERT_TRUE(report.ok) << report.problems;
  // With a depth of at least 2 the root is an index node, which the damages to a child pointer
  // need.
  ASSERT_GE(report.treeDepth, 2);
  const std::uint32_t leaf = report.firstLeafNode, root = report.rootNode;
  const std::uint16_t size = report.nodeSize;
  using Edit = std::function<void(std::span<std::uint8_t>)>;
  auto offsetAt = [](std::span<std::uint8_t> n, std::size_t i) { return H::NodeView(n).RecordOffset(i); };
  auto setOffset = [](std::span<std::uint8_t> n, std::size_t i, std::uint16_t v) { H::NodeView(n).SetRecordOffset(i, v); };
  // The view lies over the node's own bytes, so setting a field of the key through it damages the
  // node directly.
  auto key0 = [&](std::span<std::uint8_t> n) { return Codec::ViewOver<H::CatalogKeyView>(n.data() + offsetAt(n, 0)); };
  (void)size;
  // Each entry names the damage, the node it goes to and the edit. Each is a single change in an
  // otherwise valid node, so one broken rule is enough for the expected error.
  const std::vector<std::pair<const char*, std::pair<std::uint32_t, Edit>>> damages = {
      {"kind 3", {leaf, [](std::span<std::uint8_t> n) { H::NodeView(n).Descriptor().SetKind(3); }}},
      {"a leaf of height 2", {leaf, [](std::span<std::uint8_t> n) { H::NodeView(n).Descriptor().SetHeight(2); }}},
      {"too many records", {leaf, [](std::span<std::uint8_t> n) { H::NodeView(n).Descriptor().SetNumRecords(0x7FFF); }}},
      {"offset[0] not 14", {leaf, [&](std::span<std::uint8_t> n) { setOffset(n, 0, 16); }}},
      {"offsets falling", {leaf, [&](std::span<std::uint8_t> n) { setOffset(n, 2, offsetAt(n, 1)); }}},
      {"free space in the table", {leaf, [&](std::span<std::uint8_t> n) {
         // The offset behind the last record's is that of the free space. Here it points to the
         // last two bytes of the node, which belong to the offset table.
         setOffset(n, H::NodeView(n).Descriptor().NumRecords(), static_cast<std::uint16_t>(n.size() - 2));
       }}},
      {"a key longer than the key buffer", {leaf, [&](std::span<std::uint8_t> n) { key0(n).SetKeyLength(600); }}},
      {"a key past its record", {leaf, [&](std::span<std::uint8_t> n) { key0(n).SetKeyLength(offsetAt(n, 1) - offsetAt(n, 0)); }}},
      {"a name longer than its key", {leaf, [&](std::span<std::uint8_t> n) { key0(n).SetNameLength(200); }}},
      {"a name of 300 units", {leaf, [&](std::span<std::uint8_t> n) { key0(n).SetNameLength(300); }}},
      {"a child past totalNodes", {root, [&](std::span<std::uint8_t> n) {
         // The key's length field does not count its own 2 bytes, and the child pointer starts at
         // the next even byte: a length of 25 makes 27 bytes, so the pointer is at 28.
         const std::size_t keyBytes = key0(n).KeyLength() + 2u;
         Codec::ViewOver<H::IndexPointerView>(n.data() + offsetAt(n, 0) + (keyBytes + 1) / 2 * 2).SetChild(5000);
       }}},
      {"the last leaf linked back to the first", {report.lastLeafNode, [&](std::span<std::uint8_t> n) {
         // Followed to the right, the leaves now form a ring, so a walk that trusted the links
         // would not end.
         H::NodeView(n).Descriptor().SetFLink(leaf);
       }}},
      {"a child 0", {root, [&](std::span<std::uint8_t> n) {
         const std::size_t keyBytes = key0(n).KeyLength() + 2u;
         Codec::ViewOver<H::IndexPointerView>(n.data() + offsetAt(n, 0) + (keyBytes + 1) / 2 * 2).SetChild(0);
       }}},
  };
  for (const auto& [what, damage] : damages) {
    SCOPED_TRACE(what);
    const fs::path volume = WithCatalogNode(original, dir / "damaged.hfs", damage.first, damage.second);
    Common::MessageId code = 0;
    {
      // The mount ends with this block, before the next round writes its damaged copy to the same
      // path.
      Mounted v(volume, true);
      // The lookups of all leaf keys lead through the index to the leaves, and the last key, above
      // all of them, leads to the right edge of the tree.
      code = ThrownCode([&] {
        for (const auto& key : report.leafKeys) v.m.catalog->FindPositionByKey(key, 1);
        v.m.catalog->FindPositionByKey(CatalogKey(0xFFFFFFF0, u"past every key"), 1);
      });
    }
    EXPECT_EQ(code, kCorrupted);
  }
}

// Random bytes over catalog nodes of a writable copy: lookups, inserts and
// removals either work or end in a thrown error, never in a read or write
// outside a buffer (ASan) or a hang.
TEST(HfsPlusBTreeNodes, RandomDamageEndsInErrorsOnly) {
  testkit::TempDir dir;
  const fs::path original = dir / "names.hfs";
  testkit::CopyImage(NamesVolume(), original);
  // The software lock is taken off here because the rounds below mount the image for writing.
  testkit::PatchHfsHeaders(original, [](std::span<std::uint8_t, 512> b) {
    const H::VolumeHeaderView vh(b);
    vh.SetAttributes(vh.Attributes() & ~H::VolumeAttribute::kSoftwareLock);
  });
  const testkit::HfsBTreeReport report = testkit::CheckHfsBTree(original, H::FileId::kCatalogFile);
  ASSERT_TRUE(report.ok) << report.problems;
  // With a fixed seed the same nodes get the same damage on every run.
  std::mt19937 random(1305);
  int refused = 0;
  for (int round = 0; round < 60; ++round) {
    // Any node may be drawn, including node 0 with the tree's header.
    const std::uint32_t node = random() % report.totalNodes;
    const fs::path volume = WithCatalogNode(original, dir / "random.hfs", node, [&](std::span<std::uint8_t> n) {
      const int edits = 1 + static_cast<int>(random() % 6);
      for (int e = 0; e < edits; ++e) {
        // Mostly the descriptor, the offset table and the first keys.
        const std::size_t at = random() % 3 == 0 ? random() % 64 : (random() % 2 ? n.size() - 1 - random() % 64 : random() % n.size());
        n[at] = static_cast<std::uint8_t>(random());
      }
    });
    // Mounting and flushing are inside the guarded call too, since damage to the header node can
    // stop the volume from opening and damage to the map can show late.
    const Common::MessageId code = ThrownCode([&] {
      Mounted v(volume);
      hfsplus::CatalogFile& catalog = *v.m.catalog;
      for (std::size_t k = 0; k < report.leafKeys.size(); k += 13) catalog.FindPositionByKey(report.leafKeys[k], 1);
      for (int i = 0; i < 40; ++i) {
        // The last unit changes with i, so no key is added twice within a round.
        const auto key = CatalogKey(2 + random() % 40, u"fuzz" + std::u16string(1, static_cast<char16_t>(u'a' + i)));
        catalog.AddRecord(key, std::vector<std::uint8_t>(1 + random() % 200, 7), 1);
        // Every third record is removed right after it went in, so removals also run over the
        // damaged nodes.
        if (i % 3 == 0) catalog.DeleteRecord(key, catalog.FindPositionByKey(key, 1));
      }
      v.Flush();
    });
    if (code) ++refused;
    EXPECT_TRUE(code == 0 || code == kCorrupted || code == kNotFound || code == 0x40004) << std::hex << code;
  }
  // If nearly every round passed without an error, the damage would not be reaching anything the
  // engine reads.
  EXPECT_GT(refused, 10);
}

TEST(HfsPlusBTreeNodes, HeaderNodesOfOtherSizesOrKindsAreRefused) {
  testkit::TempDir dir;
  const fs::path original = testkit::MakeSampleHfsPlus(dir.path(), 0);
  using Edit = std::function<void(std::span<std::uint8_t>)>;
  auto sizeTo = [](std::uint16_t s) {
    // The node size is set in the header record, behind the 14-byte descriptor; the node itself
    // keeps its real length.
    return Edit([s](std::span<std::uint8_t> n) { Codec::ViewOver<H::HeaderRecordView>(n.data() + 14).SetNodeSize(s); });
  };
  const std::vector<std::tuple<const char*, Edit, Common::MessageId>> cases = {
      {"node size 256", sizeTo(256), kCorrupted},
      {"node size 0 (65536)", sizeTo(0), kCorrupted},
      {"node size 3000", sizeTo(3000), kCorrupted},
      {"an index node", [](std::span<std::uint8_t> n) { H::NodeView(n).Descriptor().SetKind(0); }, kCorrupted},
      {"two records", [](std::span<std::uint8_t> n) { H::NodeView(n).Descriptor().SetNumRecords(2); }, kCorrupted},
      {"freeNodes past totalNodes", [](std::span<std::uint8_t> n) {
         Codec::ViewOver<H::HeaderRecordView>(n.data() + 14).SetFreeNodes(1000);
       }, kCorrupted},
      {"unchanged", [](std::span<std::uint8_t>) {}, 0},
  };
  for (const auto& [what, edit, expected] : cases) {
    SCOPED_TRACE(what);
    const fs::path volume = WithCatalogNode(original, dir / "header.hfs", 0, edit);
    testkit::HfsPlusHost host(volume);
    // The metadata is opened outside the guarded call, so the expected error can only come from
    // opening the B-tree files.
    hfsplus::HFSPlusMetadata m = hfsplus::OpenMetadata(host.context, true);
    EXPECT_EQ(ThrownCode([&] { hfsplus::OpenBTreeFiles(host.context, m); }), expected);
  }
}

TEST(HfsPlusBTreeNodes, OnlyAnHfsxCatalogThatAsksForItComparesBinary) {
  testkit::TempDir dir;
  const fs::path original = testkit::MakeSampleHfsPlus(dir.path(), 0);
  struct Case {
    const char* what;
    bool hfsx;
    std::uint8_t compareType;
    bool binary;
  };
  // The compare type counts only with the HFSX signature: a plain HFS+ volume that asks for binary
  // is still compared folded.
  for (const Case& c : {Case{"HFSX, binary", true, H::kBinaryCompare, true}, Case{"HFSX, folded", true, 0xCF, false},
                        Case{"HFS+ asking for binary", false, H::kBinaryCompare, false}}) {
    SCOPED_TRACE(c.what);
    const fs::path volume = WithCatalogNode(original, dir / "hfsx.hfs", 0, [&](std::span<std::uint8_t> n) {
      Codec::ViewOver<H::HeaderRecordView>(n.data() + 14).SetKeyCompareType(c.compareType);
    });
    // The copy starts as plain HFS+, so an HFSX case needs its signature and version changed
    // together.
    if (c.hfsx)
      testkit::PatchHfsHeaders(volume, [](std::span<std::uint8_t, 512> b) {
        H::VolumeHeaderView(b).SetSignature(H::kSignatureHfsx);
        H::VolumeHeaderView(b).SetVersion(H::kVersionHfsx);
      });
    Mounted v(volume, true);
    EXPECT_EQ(v.m.catalog->BinaryNames(), c.binary);
    EXPECT_EQ(testkit::CheckHfsBTree(volume, H::FileId::kCatalogFile).ok, true);
  }
}

// ---------------------------------------------------------------------------
// Growth, insertion and removal

// A writable xorriso volume grown to 32 MiB (the most its allocation file
// maps).
fs::path GrownVolume() {
  // Tests get this image through CopyOfGrown, so the shared file is not written to.
  return testkit::SharedFixture("hfs-btree-grown", "1", [](const fs::path& dir) {
           testkit::WriteSampleHfsTree(dir / "tree");
           testkit::MakeHfsPlus(dir / "grown.hfs", dir / "tree", 32 * testkit::kMiB, true);
           fs::remove_all(dir / "tree");
         }) / "grown.hfs";
}

fs::path CopyOfGrown(const testkit::TempDir& dir, const std::string& name) {
  const fs::path to = dir / name;
  testkit::CopyImage(GrownVolume(), to);
  return to;
}

// An extents record whose first descriptor names its key.
std::array<std::uint8_t, 64> ExtentsData(std::uint32_t fileId, std::uint32_t start) {
  std::array<std::uint8_t, 64> data{};
  const H::ExtentDescriptorView d = Codec::ViewOver<H::ExtentDescriptorView>(data.data());
  // The two values are taken from the key, so a record that ends up under another key shows it.
  // Adding one keeps the block count above zero when the start is 0.
  d.SetStartBlock(fileId);
  d.SetBlockCount(start + 1);
  return data;
}

// The extents overflow file rebuilt empty with 512-byte nodes: many nodes,
// map nodes after 2,048.
void SmallNodeExtentsTree(const fs::path& volume) {
  // An extents record takes 12 bytes of key, 64 of data and 2 of offset, so a 512-byte leaf with
  // 496 usable bytes holds 6 of them and the tree grows deep quickly.
  testkit::HfsBTreePlan plan;
  plan.nodeSize = 512;
  testkit::WriteHfsBTree(volume, H::FileId::kExtentsFile, plan);
}

TEST(HfsPlusBTreeGrowth, FiftyThousandExtentsRecordsGoInAndOutInRandomOrder) {
  testkit::TempDir dir;
  const fs::path volume = CopyOfGrown(dir, "extents.hfs");
  SmallNodeExtentsTree(volume);
  struct Key {
    std::uint32_t fileId, start;
  };
  std::vector<Key> keys;
  // Remainder and quotient by 997 together give back i, so all keys differ. For i = 1000 the file
  // id is 19 and the start block 8.
  for (std::uint32_t i = 0; i < 50000; ++i) keys.push_back({16 + i % 997, i / 997 * 8});
  std::mt19937 random(90);
  std::ranges::shuffle(keys, random);
  // The node count is taken before the first insertion, to show at the end that the file had to
  // grow.
  const std::uint32_t nodesBefore = testkit::CheckHfsBTree(volume, H::FileId::kExtentsFile).totalNodes;
  std::uint32_t deepest = 0, mostMapNodes = 0, mostIndexNodes = 0, mostNodes = 0;
  // The peaks are collected after each batch because the tree is empty again at the end and would
  // show none of them.
  auto check = [&](std::uint32_t records) {
    const testkit::HfsBTreeReport r = testkit::CheckHfsBTree(volume, H::FileId::kExtentsFile);
    ASSERT_TRUE(r.ok) << r.problems;
    ASSERT_EQ(r.leafRecords, records);
    deepest = std::max<std::uint32_t>(deepest, r.treeDepth);
    mostMapNodes = std::max(mostMapNodes, r.mapNodes);
    mostIndexNodes = std::max(mostIndexNodes, r.indexNodes);
    mostNodes = std::max(mostNodes, r.totalNodes);
  };
  // Each batch has a mount of its own, so the next one works on what was really written and not on
  // nodes left in memory. The checker runs between them, with the volume closed.
  for (std::size_t batch = 0; batch < keys.size(); batch += 5000) {
    {
      Mounted v(volume);
      for (std::size_t i = batch; i < batch + 5000; ++i) {
        const hfsplus::ExtentsOverflowFileKey key(0, keys[i].fileId, keys[i].start);
        v.m.extents->AddRecord(key.Bytes(), ExtentsData(keys[i].fileId, keys[i].start), 1);
      }
      v.Flush();
    }
    check(static_cast<std::uint32_t>(batch + 5000));
  }
  // Every record is found with its data.
  {
    Mounted v(volume, true);
    // The keys are in random order, so taking each seventh one samples the whole tree.
    for (std::size_t i = 0; i < keys.size(); i += 7) {
      const hfsplus::ExtentsOverflowFileKey key(0, keys[i].fileId, keys[i].start);
      const RecordPosition p = v.m.extents->FindPositionByKey(key.Bytes(), 1);
      hfsplus::NodeRef node = v.m.extents->Node(p.node);
      ASSERT_TRUE(std::ranges::equal(v.m.extents->RecordKey(*node, p.record), key.Bytes()));
      ASSERT_TRUE(std::ranges::equal(v.m.extents->RecordData(*node, p.record), ExtentsData(keys[i].fileId, keys[i].start)));
    }
  }
  // A new order for the removals keeps them from following the insertions.
  std::ranges::shuffle(keys, random);
  for (std::size_t batch = 0; batch < keys.size(); batch += 5000) {
    {
      Mounted v(volume);
      for (std::size_t i = batch; i < batch + 5000; ++i) {
        const hfsplus::ExtentsOverflowFileKey key(0, keys[i].fileId, keys[i].start);
        // The position is looked up right before each removal, since earlier removals shift
        // records and free nodes.
        const RecordPosition p = v.m.extents->FindPositionByKey(key.Bytes(), 1);
        ASSERT_FALSE(p.Empty());
        v.m.extents->DeleteRecord(key.Bytes(), p);
      }
      v.Flush();
    }
    // The first batch leaves 45,000 records and the last one none.
    check(static_cast<std::uint32_t>(keys.size() - batch - 5000));
  }
  EXPECT_GE(deepest, 4u);          // index splits and new roots
  EXPECT_GE(mostIndexNodes, 20u);
  EXPECT_GE(mostMapNodes, 1u);     // the map outgrew the header node
  EXPECT_GT(mostNodes, nodesBefore);  // the file grew
  const testkit::HfsBTreeReport end = testkit::CheckHfsBTree(volume, H::FileId::kExtentsFile);
  EXPECT_EQ(end.treeDepth, 0);
  EXPECT_EQ(end.rootNode, 0u);
  EXPECT_EQ(end.leafRecords, 0u);
  EXPECT_EQ(end.firstLeafNode, 0u);
  EXPECT_EQ(end.lastLeafNode, 0u);
  // Every node is free again but the header node and the map nodes, which stay once the file has
  // grown to need them.
  EXPECT_EQ(end.freeNodes, end.totalNodes - 1 - end.mapNodes);
  const testkit::Verdict verdict = testkit::CheckHfsPlus(volume);
  EXPECT_TRUE(verdict.ok) << verdict.output;
}

// Catalog-shaped records for hand-made trees: (1, name) and `data` bytes.
std::vector<std::uint8_t> CatalogRecord(std::u16string_view name, std::size_t data) {
  std::vector<std::uint8_t> record = CatalogKey(1, name);
  // The key is padded to an even length before the data. For "n00" the key has 14 bytes, so with
  // 40 bytes of data the record has 54, or 56 with its offset.
  record.resize((record.size() + 1) / 2 * 2 + data, 0x5A);
  return record;
}

TEST(HfsPlusBTreeGrowth, AFullRootLeafSplitsUnderANewRootKeepingEveryRecord) {
  struct Case {
    const char* what;
    std::u16string name;
    std::size_t data;
    std::uint32_t leaves;
  };
  // Eight records of 56 bytes fill a 512-byte leaf (free 14). A small
  // record in the middle pushes the last record out; a large one splits
  // the leaf at its place (it and the records behind it in a new leaf).
  const std::vector<Case> cases = {{"the last record leaves", u"n35", 40, 2}, {"a split at the insertion point", u"n65", 240, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::TempDir dir;
    const fs::path volume = CopyOfGrown(dir, "root.hfs");
    testkit::HfsBTreePlan plan;
    plan.nodeSize = 512;
    plan.maxKeyLength = 516;
    plan.attributes = 0x6;
    std::vector<std::vector<std::uint8_t>> records;
    // The names run from "n00" to "n70" in steps of ten, in key order as a leaf needs them, with
    // gaps for the new record.
    for (int i = 0; i < 8; ++i) records.push_back(CatalogRecord(u"n" + std::u16string(1, static_cast<char16_t>(u'0' + i)) + u"0", 40));
    plan.leaves = {records};
    testkit::WriteHfsBTree(volume, H::FileId::kCatalogFile, plan);
    ASSERT_TRUE(testkit::CheckHfsBTree(volume, H::FileId::kCatalogFile).ok);
    {
      Mounted v(volume);
      // The case depends on the root being the only leaf; the new root must come from this one
      // insertion.
      ASSERT_TRUE(v.m.catalog->IsRootLeaf());
      const auto key = CatalogKey(1, c.name);
      const auto record = CatalogRecord(c.name, c.data);
      // AddRecord takes key and data apart, so the padded key is cut off the front again.
      v.m.catalog->AddRecord(key, std::span(record).subspan((key.size() + 1) / 2 * 2), 1);
      v.Flush();
    }
    const testkit::HfsBTreeReport r = testkit::CheckHfsBTree(volume, H::FileId::kCatalogFile);
    ASSERT_TRUE(r.ok) << r.problems;
    EXPECT_EQ(r.treeDepth, 2);
    EXPECT_EQ(r.leafNodes, c.leaves);
    ASSERT_EQ(r.leafRecords, 9u);
    std::vector<std::u16string> names;
    for (const auto& k : r.leafKeys) names.push_back(testkit::HfsCatalogKeyName(k));
    std::vector<std::u16string> expected = {u"n00", u"n10", u"n20", u"n30", u"n40", u"n50", u"n60", u"n70", c.name};
    // All names are a small n and digits, so plain unit order is also the catalog's order.
    std::ranges::sort(expected);
    EXPECT_EQ(names, expected);
  }
}

TEST(HfsPlusBTreeGrowth, ACatalogWhoseClumpIsOneNodeGrowsFor3000Records) {
  testkit::TempDir dir;
  const fs::path volume = CopyOfGrown(dir, "catalog.hfs");
  {
    const auto header = testkit::ReadBytes(volume, 1024, 512);
    const H::ConstVolumeHeaderView vh(std::span<const std::uint8_t, 512>(header.data(), 512));
    // These checks hold the case in place: the catalog's clump is one 4096-byte node, while the
    // data clump is only half of one.
    ASSERT_EQ(vh.CatalogFile().ClumpSize(), 4096u);
    ASSERT_EQ(vh.DataClumpSize(), 2048u);
  }
  const testkit::HfsBTreeReport before = testkit::CheckHfsBTree(volume, H::FileId::kCatalogFile);
  ASSERT_TRUE(before.ok) << before.problems;
  // With no free node at the start, the first split already has to enlarge the file.
  ASSERT_EQ(before.freeNodes, 0u);
  {
    Mounted v(volume);
    for (int i = 0; i < 3000; ++i) {
      // The last three units give back i: for 1000 they stand for 30, 0 and 1, and 970 + 0 * 97 +
      // 30 is 1000. Cyrillic letters that fold alike are 32 or 80 apart, and such numbers get
      // different Latin letters, so no two names fold to the same one.
      const std::u16string name = u"record-" + std::u16string(1, static_cast<char16_t>(u'a' + i % 26)) +
                                  std::u16string(1, static_cast<char16_t>(0x0400 + i % 97)) + static_cast<char16_t>(u'0' + i / 97 % 10) +
                                  static_cast<char16_t>(u'0' + i / 970);
      const auto key = CatalogKey(1000 + i % 7, name);
      v.m.catalog->AddRecord(key, std::vector<std::uint8_t>(100, static_cast<std::uint8_t>(i)), 1);
    }
    v.Flush();
  }
  const testkit::HfsBTreeReport after = testkit::CheckHfsBTree(volume, H::FileId::kCatalogFile);
  ASSERT_TRUE(after.ok) << after.problems;
  EXPECT_EQ(after.leafRecords, before.leafRecords + 3000);
  // A record takes 30 bytes of key, 100 of data and 2 of offset, so a 4096-byte node holds 30 of
  // them, and 3,000 records need at least 100 leaves.
  EXPECT_GT(after.totalNodes, before.totalNodes + 50);
  const auto header = testkit::ReadBytes(volume, 1024, 512);
  const H::ConstVolumeHeaderView vh(std::span<const std::uint8_t, 512>(header.data(), 512));
  // The clump holds a node still: the data clump (half a node) never took
  // its place.
  EXPECT_GE(vh.CatalogFile().ClumpSize(), 4096u);
  // The file's length is a whole number of nodes, and the header node counts every one of them.
  EXPECT_EQ(std::uint64_t{after.totalNodes} * 4096, vh.CatalogFile().LogicalSize());
  const testkit::Verdict verdict = testkit::CheckHfsPlus(volume);
  EXPECT_TRUE(verdict.ok) << verdict.output;
}

// An extents overflow file already in eight extents cannot take a ninth:
// it moves whole to a run that holds it grown, its nodes copied, and its old
// blocks go back to the volume.
TEST(HfsPlusBTreeGrowth, AnExtentsFileOfEightExtentsMovesWholeToGrow) {
  testkit::TempDir dir;
  const fs::path volume = CopyOfGrown(dir, "eight.hfs");
  std::array<std::uint32_t, 8> old{};
  for (std::uint32_t& b : old) {
    // The block allocated after each one stays used, so no two of the eight can merge into a
    // longer extent.
    b = testkit::AllocateHfsBlocks(volume, 1);
    testkit::AllocateHfsBlocks(volume, 1);  // a used block between them
  }
  testkit::PatchHfsHeaders(volume, [&](std::span<std::uint8_t, 512> bytes) {
    const H::ForkDataView fork = H::VolumeHeaderView(bytes).ExtentsFile();
    // Eight blocks of 2048 bytes hold 32 nodes of 512 bytes, fewer than the records below need.
    fork.SetLogicalSize(8 * 2048);
    fork.SetTotalBlocks(8);
    fork.SetClumpSize(2048);
    for (std::size_t i = 0; i < 8; ++i) {
      fork.Extent(i).SetStartBlock(old[i]);
      fork.Extent(i).SetBlockCount(1);
    }
  });
  // The tree is written only after the header names the eight extents, so its nodes land in those
  // blocks.
  SmallNodeExtentsTree(volume);
  ASSERT_TRUE(testkit::CheckHfsBTree(volume, H::FileId::kExtentsFile).ok);
  {
    Mounted v(volume);
    // 7 and 300 have no common factor, so f * 7 % 300 takes each value from 0 to 299 once: all
    // file ids from 100 to 399, out of order.
    for (std::uint32_t f = 0; f < 300; ++f)
      v.m.extents->AddRecord(hfsplus::ExtentsOverflowFileKey(0, 100 + f * 7 % 300, 0).Bytes(), ExtentsData(100 + f * 7 % 300, 0), 1);
    v.Flush();
  }
  const testkit::HfsBTreeReport r = testkit::CheckHfsBTree(volume, H::FileId::kExtentsFile);
  ASSERT_TRUE(r.ok) << r.problems;
  EXPECT_EQ(r.leafRecords, 300u);
  // At 6 records to a leaf, 300 records need at least 50 leaves, more than the 32 nodes that
  // fitted before.
  EXPECT_GT(r.totalNodes, 32u);
  EXPECT_LE(r.forkExtents, 8u);
  const std::vector<bool> allocated = testkit::HfsAllocatedBlocks(volume);
  const auto header = testkit::ReadBytes(volume, 1024, 512);
  const H::ConstForkDataView fork = H::ConstVolumeHeaderView(std::span<const std::uint8_t, 512>(header.data(), 512)).ExtentsFile();
  for (std::uint32_t b : old) {
    bool inFork = false;
    for (std::size_t i = 0; i < 8; ++i)
      inFork |= b >= fork.Extent(i).StartBlock() && b < fork.Extent(i).StartBlock() + fork.Extent(i).BlockCount();
    // An old block must be free now unless the new run happens to cover it, so both outcomes are
    // compared with the fork as it stands.
    EXPECT_EQ(allocated[b], inFork) << "block " << b;
  }
  Mounted v(volume, true);
  for (std::uint32_t f = 100; f < 400; ++f) {
    const hfsplus::ExtentsOverflowFileKey key(0, f, 0);
    const RecordPosition p = v.m.extents->FindPositionByKey(key.Bytes(), 1);
    hfsplus::NodeRef node = v.m.extents->Node(p.node);
    ASSERT_TRUE(std::ranges::equal(v.m.extents->RecordData(*node, p.record), ExtentsData(f, 0))) << f;
  }
}

TEST(HfsPlusBTreeGrowth, AnIndexCorrectionUpThreeLevelsWithEveryCacheSlotPinnedAndModified) {
  testkit::TempDir dir;
  const fs::path volume = CopyOfGrown(dir, "pinned.hfs");
  SmallNodeExtentsTree(volume);
  std::vector<std::uint32_t> files;
  // The ids start at 100, which leaves room below them for the two keys added later.
  for (std::uint32_t i = 0; i < 8000; ++i) files.push_back(100 + i);
  std::mt19937 random(7);
  std::ranges::shuffle(files, random);
  {
    Mounted v(volume);
    for (std::uint32_t f : files) v.m.extents->AddRecord(hfsplus::ExtentsOverflowFileKey(0, f, 0).Bytes(), ExtentsData(f, 0), 1);
    v.Flush();
  }
  const testkit::HfsBTreeReport before = testkit::CheckHfsBTree(volume, H::FileId::kExtentsFile);
  ASSERT_TRUE(before.ok) << before.problems;
  // Three index levels above the leaves are needed for a correction that climbs three levels.
  ASSERT_GE(before.treeDepth, 4);
  {
    Mounted v(volume);
    hfsplus::ExtentsOverflowFile& tree = *v.m.extents;
    // Eight leaves from the far end of the tree, pinned and modified.
    std::vector<hfsplus::NodeRef> held;
    // The walk goes left from the last leaf by the back links, so the held nodes lie far from the
    // first leaf, where the new key goes.
    std::uint32_t n = before.lastLeafNode;
    for (int i = 0; i < 8; ++i) {
      held.push_back(tree.Node(n));
      // A modified slot cannot be reused before it is written, and a pinned one not even then.
      // Nothing in the nodes changes, so writing them later does no harm to the tree.
      held.back()->SetModified(true);
      n = held.back()->PreviousNodeIndex();
    }
    ASSERT_EQ(tree.Cache().SlotCount(), 8u);
    // A key below every other: the first leaf's first key changes, and with
    // it record 0 of every index level above.
    tree.AddRecord(hfsplus::ExtentsOverflowFileKey(0, 50, 0).Bytes(), ExtentsData(50, 0), 1);
    // The insertion could only go on by adding buffers beyond the eight held ones.
    EXPECT_GT(tree.Cache().PinnedGrowths(), 0u);
    held.clear();
    // The next insertion runs without pins, and after it the cache must be back at eight slots.
    tree.AddRecord(hfsplus::ExtentsOverflowFileKey(0, 51, 0).Bytes(), ExtentsData(51, 0), 1);
    EXPECT_EQ(tree.Cache().SlotCount(), 8u);
    v.Flush();
  }
  const testkit::HfsBTreeReport after = testkit::CheckHfsBTree(volume, H::FileId::kExtentsFile);
  ASSERT_TRUE(after.ok) << after.problems;
  EXPECT_EQ(after.leafRecords, before.leafRecords + 2);
  // File 50 is now the first key of the whole tree, in front of 51 and of all the ids from 100 on.
  EXPECT_EQ(Codec::ViewOver<H::ConstExtentKeyView>(after.leafKeys.front().data()).FileId(), 50u);
}

TEST(HfsPlusBTreeGrowth, AnEmptyTreeGetsALeafRootThenAnIndexRootAndEmptiesAgain) {
  testkit::TempDir dir;
  const fs::path volume = CopyOfGrown(dir, "empty.hfs");
  Mounted v(volume);
  hfsplus::ExtentsOverflowFile& tree = *v.m.extents;
  // The view is taken once and read again after each change, so it must show the header as the
  // tree holds it in memory.
  const auto h = tree.HeaderRecord();
  // The count is copied as a number now, because the view will show later values.
  const std::uint32_t free = h.FreeNodes() + 0;
  const hfsplus::ExtentsOverflowFileKey a(0, 20, 0), b(0, 21, 0);
  tree.AddRecord(a.Bytes(), ExtentsData(20, 0), 1);
  EXPECT_EQ(h.TreeDepth(), 1);
  EXPECT_EQ(h.RootNode(), h.FirstLeafNode());
  EXPECT_EQ(h.RootNode(), h.LastLeafNode());
  tree.AddRecord(b.Bytes(), ExtentsData(21, 0), 1);
  // The second record alone is expected to bring an index root, although two extents records take
  // only 156 bytes with their offsets and would fit in one leaf.
  EXPECT_EQ(h.TreeDepth(), 2);
  EXPECT_FALSE(tree.IsRootLeaf());
  // Each position is searched just before its removal; the first removal may already have changed
  // the nodes.
  for (const auto* key : {&a, &b}) tree.DeleteRecord(key->Bytes(), tree.FindPositionByKey(key->Bytes(), 1));
  EXPECT_EQ(h.TreeDepth(), 0);
  EXPECT_EQ(h.RootNode(), 0u);
  EXPECT_EQ(h.LeafRecords(), 0u);
  EXPECT_EQ(h.FirstLeafNode() | h.LastLeafNode(), 0u);
  v.Flush();
  const testkit::HfsBTreeReport r = testkit::CheckHfsBTree(volume, H::FileId::kExtentsFile);
  EXPECT_TRUE(r.ok) << r.problems;
  // All but the header node are free, so this small tree has no map node.
  EXPECT_EQ(r.freeNodes, r.totalNodes - 1);
  // The file may have grown on the way and keeps its new nodes, so the count can be higher than at
  // the start.
  EXPECT_GE(r.freeNodes, free);
}

// The journal holds newer copies of the catalog's header node and of a
// leaf: the tree reads those, not the home blocks.
TEST(HfsPlusBTreeGrowth, NodesAreReadThroughTheJournal) {
  testkit::TempDir dir;
  const fs::path volume = CopyOfGrown(dir, "journaled.hfs");
  const testkit::HfsBTreeReport report = testkit::CheckHfsBTree(volume, H::FileId::kCatalogFile);
  ASSERT_TRUE(report.ok) << report.problems;
  const auto header = testkit::ReadBytes(volume, 1024, 512);
  const H::ConstVolumeHeaderView vh(std::span<const std::uint8_t, 512>(header.data(), 512));
  const std::uint64_t catalogAt = std::uint64_t{vh.CatalogFile().Extent(0).StartBlock()} * vh.BlockSize();
  const std::uint16_t size = report.nodeSize;
  std::vector<std::uint8_t> head = testkit::ReadBytes(volume, catalogAt, size);
  // The clump size serves as a marker: it exists with this value only in the journal's copy of the
  // header node.
  Codec::ViewOver<H::HeaderRecordView>(head.data() + 14).SetClumpSize(0x12345);
  const std::uint32_t leaf = report.firstLeafNode;
  std::vector<std::uint8_t> node = testkit::ReadBytes(volume, catalogAt + std::uint64_t{leaf} * size, size);
  const H::NodeView v{std::span<std::uint8_t>(node)};
  // The second record's offset is where the first record ends, so the byte before it is the last
  // of the first record's data.
  const std::uint16_t lastByte = static_cast<std::uint16_t>(v.RecordOffset(1) - 1);
  // A nonzero XOR always changes the byte, so the journal's copy differs from the one at home
  // while key and offsets stay valid.
  node[lastByte] ^= 0x5A;
  testkit::HfsJournalPlan plan;
  // The journal plan wants sector numbers, so the byte positions are divided by 512.
  plan.transactions = {{{catalogAt / 512, head}, {(catalogAt + std::uint64_t{leaf} * size) / 512, node}}};
  testkit::AddHfsJournal(volume, plan);
  Mounted m(volume, true);
  hfsplus::CatalogFile& catalog = *m.m.catalog;
  EXPECT_EQ(catalog.HeaderRecord().ClumpSize(), 0x12345u);
  const RecordPosition p = catalog.FindPositionByKey(report.leafKeys.front(), 1);
  ASSERT_EQ(p, (RecordPosition{leaf, 0}));
  hfsplus::NodeRef n = catalog.Node(leaf);
  // The home block still holds the old byte, so a match proves that the node came from the
  // journal.
  EXPECT_EQ(catalog.RecordData(*n, 0).back(), node[lastByte]);
}

TEST(HfsPlusBTreeGrowth, AReadOnlyTreeRefusesChangesAndItsFlushWritesNothing) {
  testkit::TempDir dir;
  const fs::path volume = CopyOfGrown(dir, "ro.hfs");
  const auto before = testkit::ReadBytes(volume, 0, fs::file_size(volume));
  {
    Mounted v(volume, true);
    const hfsplus::ExtentsOverflowFileKey key(0, 20, 0);
    EXPECT_EQ(ThrownCode([&] { v.m.extents->AddRecord(key.Bytes(), ExtentsData(20, 0), 1); }), 0x4000Cu);
    // The tree is marked by hand, since the refused insertion leaves nothing to flush.
    v.m.extents->MarkModified();
    v.m.extents->Flush();
    // The flush drops the mark although it writes nothing, and the next check expects that the
    // file is not entered as clean either.
    EXPECT_FALSE(v.m.extents->Modified());
    EXPECT_FALSE(v.host.context.cleanMask & hfsplus::CleanBit::kExtentsFile);
  }
  // The comparison covers every byte of the image, so a write to any structure would show.
  EXPECT_EQ(testkit::ReadBytes(volume, 0, fs::file_size(volume)), before);
}

// ---------------------------------------------------------------------------
// Extents overflow and attributes files

// The catalog node ids of the sample tree's files.
constexpr std::uint32_t kATxt = 16;
// Id 17 lies between the two files and is used below as one without attributes.
constexpr std::uint32_t kBBin = 18;

std::vector<std::uint8_t> Record(const hfsplus::SpecialFileWithBTreeKey& key, std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> record(key.Bytes().begin(), key.Bytes().end());
  // Both the key and the whole record are padded to an even length, since records and their data
  // start at even offsets.
  record.resize((record.size() + 1) / 2 * 2);
  record.insert(record.end(), data.begin(), data.end());
  record.resize((record.size() + 1) / 2 * 2);
  return record;
}

std::vector<std::uint8_t> InlineAttribute(std::string_view text) {
  // The text follows the fixed fields. "hello" starts at byte 16, which gives 21 bytes, and Record
  // pads the whole to an even length.
  std::vector<std::uint8_t> data(H::AttributeInlineView::kDataOffset + text.size(), 0);
  const H::AttributeInlineView v = Codec::ViewOver<H::AttributeInlineView>(data.data());
  v.SetRecordType(H::AttributeRecordType::kInlineData);
  v.SetAttrSize(static_cast<std::uint32_t>(text.size()));
  std::ranges::copy(text, data.begin() + H::AttributeInlineView::kDataOffset);
  return data;
}

// A hand-made attributes file on a copy of the grown volume: a.txt has an
// inline attribute and a fork attribute of three blocks in three extents
// (one in its fork data, two in extents records); b.bin has an inline one.
struct AttributeVolume {
  explicit AttributeVolume(const testkit::TempDir& dir) : path(CopyOfGrown(dir, "attributes.hfs")) {
    for (std::uint32_t& b : forkBlocks) {
      b = testkit::AllocateHfsBlocks(path, 1);
      // The spacer stays allocated, so the three fork blocks cannot touch and each needs an extent
      // of its own.
      testkit::AllocateHfsBlocks(path, 1);  // a used block between them
    }
    const std::u16string fork = u"com.example.fork", text = u"com.example.inline", other = u"user.other";
    std::vector<std::uint8_t> forkData(H::AttributeForkView::kSize, 0);
    const H::AttributeForkView f = Codec::ViewOver<H::AttributeForkView>(forkData.data());
    f.SetRecordType(H::AttributeRecordType::kForkData);
    // The fork claims three blocks but describes only the first itself; the other two have to be
    // found through the extents records.
    f.Fork().SetLogicalSize(3 * 2048);
    f.Fork().SetTotalBlocks(3);
    f.Fork().Extent(0).SetStartBlock(forkBlocks[0]);
    f.Fork().Extent(0).SetBlockCount(1);
    std::vector<std::vector<std::uint8_t>> records = {Record(hfsplus::AttributeFileKey(kATxt, 0, U16(fork)), forkData)};
    // Here i is both the index of the block and the start block in the key: one block comes before
    // the second extent and two before the third.
    for (std::uint32_t i = 1; i < 3; ++i) {
      std::vector<std::uint8_t> extents(H::AttributeExtentsView::kSize, 0);
      const H::AttributeExtentsView e = Codec::ViewOver<H::AttributeExtentsView>(extents.data());
      e.SetRecordType(H::AttributeRecordType::kExtents);
      const H::ExtentDescriptorView d = Codec::ViewOver<H::ExtentDescriptorView>(e.ExtentRecord().data());
      d.SetStartBlock(forkBlocks[i]);
      d.SetBlockCount(1);
      records.push_back(Record(hfsplus::AttributeFileKey(kATxt, i, U16(fork)), extents));
    }
    // The records go into the leaf as listed, so they have to be in key order: file 16 before 18,
    // "fork" before "inline", and "com" before "user".
    records.push_back(Record(hfsplus::AttributeFileKey(kATxt, 0, U16(text)), InlineAttribute("hello")));
    records.push_back(Record(hfsplus::AttributeFileKey(kBBin, 0, U16(u"com.example.second")), InlineAttribute("second")));
    records.push_back(Record(hfsplus::AttributeFileKey(kBBin, 0, U16(other)), InlineAttribute("other")));
    testkit::HfsBTreePlan plan;
    plan.nodeSize = 4096;
    plan.maxKeyLength = 266;
    plan.attributes = 0x6;
    plan.fileBytes = 4 * 4096;
    plan.leaves = {records};
    testkit::WriteHfsBTree(path, H::FileId::kAttributesFile, plan);
  }
  fs::path path;
  std::array<std::uint32_t, 3> forkBlocks{};
};

TEST(HfsPlusAttributes, NamesDataAndForkExtentsAreWhatTheToolsRead) {
  testkit::TempDir dir;
  const AttributeVolume volume(dir);
  const testkit::HfsBTreeReport r = testkit::CheckHfsBTree(volume.path, H::FileId::kAttributesFile);
  ASSERT_TRUE(r.ok) << r.problems;
  Mounted v(volume.path, true);
  ASSERT_TRUE(v.m.attributes);
  hfsplus::AttributesFile& attributes = *v.m.attributes;
  std::vector<std::u16string> names;
  attributes.GetAttributeNamesForFileId(kATxt, names);
  // The fork attribute has three records but its name is listed once.
  EXPECT_EQ(names, (std::vector<std::u16string>{u"com.example.fork", u"com.example.inline"}));
  // sleuthkit lists the names of b.bin's inline attributes (it reads no
  // fork attributes), and fshfsinfo opens the attributes file.
  attributes.GetAttributeNamesForFileId(kBBin, names);
  // The list is replaced on each call and not added to, so the names of a.txt must be gone.
  EXPECT_EQ(names, (std::vector<std::u16string>{u"com.example.second", u"user.other"}));
  const std::string istat = testkit::RunOk({"istat", volume.path.string(), std::to_string(kBBin)});
  for (const std::string name : {"com.example.second", "user.other"}) EXPECT_NE(istat.find(name), std::string::npos) << istat;
  // The names of a.txt must not turn up in the output for b.bin.
  for (const std::string name : {"com.example.fork", "com.example.inline"}) EXPECT_EQ(istat.find(name), std::string::npos) << istat;
  testkit::RunOk({"fshfsinfo", volume.path.string()});
  attributes.GetAttributeNamesForFileId(17, names);
  EXPECT_TRUE(names.empty());

  const auto data = attributes.GetAttributeForFileIdByName(kATxt, U16(u"com.example.inline"));
  EXPECT_EQ(std::string(data.begin() + 16, data.begin() + 21), "hello");
  // Names compare as binary units: another case is another name.
  EXPECT_EQ(ThrownCode([&] { attributes.GetAttributeForFileIdByName(kATxt, U16(u"com.example.Inline")); }), kNotFound);
  hfsplus::ExtentsDescriptorArray extents;
  const auto first = attributes.GetAttributeForFileIdByName(kATxt, U16(u"com.example.fork"));
  // The array starts with the fork data's own extents and the overflow records are added behind
  // them. Only the first of the eight descriptors is in use, and a count of 3 below shows that the
  // empty ones are left out.
  extents.Add(Codec::ViewOver<H::ConstAttributeForkView>(first.data()).Fork().ExtentRecord());
  attributes.GetAttributeDataOverflowExtentsForFileIdByName(kATxt, U16(u"com.example.fork"), extents);
  ASSERT_EQ(extents.Count(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(extents[i].startBlock, volume.forkBlocks[i]);
}

TEST(HfsPlusAttributes, DeletingAFilesAttributesFreesExactlyItsForkBlocks) {
  testkit::TempDir dir;
  const AttributeVolume volume(dir);
  // The state of every block is kept, to show later that only the fork's blocks changed.
  const std::vector<bool> before = testkit::HfsAllocatedBlocks(volume.path);
  const unsigned long freeBefore = std::stoul(testkit::HfsFsstat(volume.path)["Number of Free Blocks"]);
  {
    Mounted v(volume.path);
    // A file without attributes: nothing changes, nothing is marked.
    v.m.attributes->DeleteAllNamedForksForFileId(17);
    // The clean bit still being set shows that a call for a file without attributes did not touch
    // the tree.
    EXPECT_TRUE(v.host.context.cleanMask & hfsplus::CleanBit::kAttributesFile);
    v.m.attributes->DeleteAllNamedForksForFileId(kATxt);
    std::vector<std::u16string> names;
    v.m.attributes->GetAttributeNamesForFileId(kATxt, names);
    EXPECT_TRUE(names.empty());
    v.m.attributes->GetAttributeNamesForFileId(kBBin, names);
    EXPECT_EQ(names.size(), 2u);
    v.Flush();
  }
  const std::vector<bool> after = testkit::HfsAllocatedBlocks(volume.path);
  ASSERT_EQ(before.size(), after.size());
  for (std::uint32_t b = 0; b < before.size(); ++b) {
    const bool fork = std::ranges::find(volume.forkBlocks, b) != volume.forkBlocks.end();
    // Outside the fork each block must be as it was, and that includes the spacers between the
    // fork's blocks.
    EXPECT_EQ(after[b], fork ? false : before[b]) << "block " << b;
    if (fork) EXPECT_TRUE(before[b]) << "block " << b;
  }
  const testkit::HfsBTreeReport r = testkit::CheckHfsBTree(volume.path, H::FileId::kAttributesFile);
  ASSERT_TRUE(r.ok) << r.problems;
  // Six records were written: four for a.txt, three of them for the fork, and two for b.bin, which
  // remain.
  EXPECT_EQ(r.leafRecords, 2u);
  // fshfsinfo reads every file's attributes for the hierarchy.
  const std::string hierarchy = testkit::RunOk({"fshfsinfo", "-H", volume.path.string()});
  EXPECT_NE(hierarchy.find("/sub/b.bin"), std::string::npos) << hierarchy;
  const std::string istat = testkit::RunOk({"istat", volume.path.string(), std::to_string(kATxt)});
  EXPECT_EQ(istat.find("com.example"), std::string::npos) << istat;
  EXPECT_EQ(std::stoul(testkit::HfsFsstat(volume.path)["Number of Free Blocks"]), freeBefore + 3);
}

TEST(HfsPlusAttributes, AForkRecordNamingBlocksThatAreNotAllocatedFreesNothing) {
  testkit::TempDir dir;
  const AttributeVolume volume(dir);
  // The second extents record now names a free block.
  {
    Mounted v(volume.path);
    // The record still names this block while the bitmap no longer counts it as used, so record
    // and bitmap now disagree.
    v.m.allocation->Free([&] {
      hfsplus::ExtentsDescriptorArray e;
      e.Add(hfsplus::BlockArea::FromStart(volume.forkBlocks[2], 1));
      return e;
    }());
    // The count is read after the block was freed by hand, so any later change can only come from
    // the deletion.
    const std::uint32_t freeBefore = v.m.primary->View().FreeBlocks();
    EXPECT_EQ(ThrownCode([&] { v.m.attributes->DeleteAllNamedForksForFileId(kATxt); }), kCorrupted);
    EXPECT_EQ(v.m.primary->View().FreeBlocks(), freeBefore);
    // The first block was rightly allocated and comes before the bad one, so all extents must be
    // tested before any of them is freed.
    EXPECT_TRUE(v.m.allocation->GetBitmap()[volume.forkBlocks[0]]);
  }
}

TEST(HfsPlusExtentsFile, ForksKeepTheirOwnOverflowRecords) {
  testkit::TempDir dir;
  const fs::path volume = CopyOfGrown(dir, "forks.hfs");
  Mounted v(volume);
  hfsplus::ExtentsOverflowFile& extents = *v.m.extents;
  // File 30: two data-fork records and one resource-fork record.
  auto record = [](std::uint32_t start, std::uint32_t count) {
    std::array<std::uint8_t, 64> r{};
    const H::ExtentDescriptorView d = Codec::ViewOver<H::ExtentDescriptorView>(r.data());
    d.SetStartBlock(start);
    d.SetBlockCount(count);
    return r;
  };
  // The start is the number of file blocks that come before: 10 in the fork itself, then 10 + 5 =
  // 15 for the next record.
  extents.AddExtentRecordForFileId(30, 10, record(500, 5));
  extents.AddExtentRecordForFileId(30, 15, record(600, 2));
  const hfsplus::ExtentsOverflowFileKey resourceKey(0xFF, 30, 4);
  // AddExtentRecordForFileId takes no fork type, so the resource fork's record is added with a key
  // built by hand.
  extents.AddRecord(resourceKey.Bytes(), record(700, 3), 1);
  extents.AddExtentRecordForFileId(31, 0, record(800, 1));
  // File 3 is the extents overflow file itself, which cannot keep records of its own extents.
  EXPECT_EQ(ThrownCode([&] { extents.AddExtentRecordForFileId(3, 0, record(900, 1)); }), kUnsupported);

  hfsplus::ExtentsDescriptorArray data, resource;
  data.Add(hfsplus::BlockArea::FromStart(100, 10));
  // The call adds to the extents already in the array, so each array starts with those that the
  // fork data would hold.
  extents.ExtentsForFile(30, 0x00, data);
  resource.Add(hfsplus::BlockArea::FromStart(200, 4));
  extents.ExtentsForFile(30, 0xFF, resource);
  EXPECT_EQ(data.Extents(), (std::vector<hfsplus::ExtentsDescriptorArray::Extent>{{100, 10}, {500, 5}, {600, 2}}));
  EXPECT_EQ(resource.Extents(), (std::vector<hfsplus::ExtentsDescriptorArray::Extent>{{200, 4}, {700, 3}}));

  extents.DeleteAllExtentRecordsForFileId(30, 0x00);
  EXPECT_TRUE(extents.FindRecordPositionByFileID(30, 0x00).Empty());
  // The same file's resource fork must keep its record, as must the next file.
  EXPECT_FALSE(extents.FindRecordPositionByFileID(30, 0xFF).Empty());
  EXPECT_FALSE(extents.FindRecordPositionByFileID(31, 0x00).Empty());
  v.Flush();
  const testkit::HfsBTreeReport r = testkit::CheckHfsBTree(volume, H::FileId::kExtentsFile);
  ASSERT_TRUE(r.ok) << r.problems;
  // What remains is the resource record of file 30 and the record of file 31.
  EXPECT_EQ(r.leafRecords, 2u);
}

TEST(HfsPlusExtentsFile, ACatalogOfTwentyExtentsSavesTwoOverflowRecords) {
  testkit::TempDir dir;
  const fs::path volume = CopyOfGrown(dir, "twenty.hfs");
  Mounted v(volume);
  hfsplus::CatalogFile& catalog = *v.m.catalog;
  // In memory only: eight extents, then twenty.
  const auto grow = [&](std::size_t to) {
    while (catalog.Extents().Count() < to)
      catalog.Extents().Add(hfsplus::BlockArea::FromStart(static_cast<std::uint32_t>(10000 + 10 * catalog.Extents().Count()), 2));
    catalog.DataFork().SetTotalBlocks(static_cast<std::uint32_t>(catalog.Extents().TotalBlocks()));
  };
  grow(8);
  catalog.SaveOverflowExtents();
  // Eight extents fit in the fork data, so no overflow record may be written.
  EXPECT_TRUE(v.m.extents->FindRecordPositionByFileID(H::FileId::kCatalogFile, 0).Empty());
  grow(20);
  catalog.SaveOverflowExtents();
  // The keys hold the number of blocks in front of extents 8 and 16. If the first extent has n
  // blocks and the others 2 each, these are n + 14 and n + 30.
  const std::vector<std::uint64_t> starts = {catalog.Extents().CalculateStartBlockForExtent(8),
                                             catalog.Extents().CalculateStartBlockForExtent(16)};
  RecordPosition p = v.m.extents->FindRecordPositionByFileID(H::FileId::kCatalogFile, 0);
  for (int i = 0; i < 2; ++i) {
    ASSERT_FALSE(p.Empty());
    hfsplus::NodeRef node = v.m.extents->Node(p.node);
    const auto key = Codec::ViewOver<H::ConstExtentKeyView>(v.m.extents->RecordKey(*node, p.record).data());
    EXPECT_EQ(key.FileId(), H::FileId::kCatalogFile);
    EXPECT_EQ(key.StartBlock(), starts[i]);
    const auto data = v.m.extents->RecordData(*node, p.record);
    // Twelve extents are left over after the first eight. The first record takes 8 and the second
    // 4, with its last four descriptors zero.
    const std::size_t used = i == 0 ? 8 : 4;
    for (std::size_t d = 0; d < 8; ++d)
      EXPECT_EQ(Codec::ViewOver<H::ConstExtentDescriptorView>(data.data() + 8 * d).BlockCount(), d < used ? 2u : 0u);
    p = v.m.extents->NextLeafRecord(p);
  }
  hfsplus::ExtentsDescriptorArray all;
  all.Add(H::ConstForkDataView(catalog.DataFork().Bytes()).ExtentRecord());
  // The loop fills in by hand the seven extents after the fork's first one. With the twelve from
  // the overflow file that makes twenty.
  for (std::size_t i = 1; i < 8; ++i) all.Add(hfsplus::BlockArea::FromStart(static_cast<std::uint32_t>(10000 + 10 * i), 2));
  v.m.extents->ExtentsForFile(H::FileId::kCatalogFile, 0, all);
  EXPECT_EQ(all.Count(), 20u);
}

}  // namespace hfsplus_btree_test
