/*
 * Checks the raw hive registry code from both sides: hives it writes are read back by the hivex
 * tools, and hives written by hivexsh or damaged by hand are read by it. A typical test makes an
 * empty hive in a temporary directory, changes it through key and value handles inside a block,
 * and lets the block end so that the hive closes and the file is written. What follows then opens
 * the file again or runs a tool on it. That order matters, because changes stay in memory until a
 * flush or the close. Error paths are checked by numeric code, and where an error wraps another,
 * by its cause too.
 */
#include "core/common/registry/raw/reg_raw.h"

#include <gtest/gtest.h>

#include <cstring>
#include <algorithm>
#include <functional>
#include <random>
#include <string>

#include "core/common/registry/raw/file_pro.h"
#include "hive_test_util.h"
#include "testing/faulty_dir.h"

namespace {

using Common::RegKey;
using Common::RegValue;
using Common::RegValueData;

// Writes bytes the way hivexget prints hex data, so that {1, 2} gives "01,02". The buffer fits the
// longest piece exactly: a comma, two digits and the terminating 0.
std::string HexOf(const std::vector<std::uint8_t>& bytes) {
  std::string s;
  char buf[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%s%02x", i ? "," : "", bytes[i]);
    s += buf;
  }
  return s;
}

// Creates or replaces one value through the two steps CreateValue and SetValue. A failed ASSERT
// here leaves only this helper: the calling test is marked failed but runs on.
void Set(RegKey& key, const std::u16string& name, const RegValueData& data, bool expandable = false) {
  std::unique_ptr<RegValue> v;
  ASSERT_TRUE(key.CreateValue(name, v).IsEmpty());
  Common::Error e = v->SetValue(data, expandable);
  ASSERT_TRUE(e.IsEmpty()) << std::string(name.begin(), name.end());
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. Opening a value
// that does not exist succeeds, so a missing one shows up at GetValue. Callers unpack the result
// with std::get, which throws when the stored type is another one, so each such read checks the
// type too.
RegValueData Get(RegKey& key, const std::u16string& name) {
  std::unique_ptr<RegValue> v;
  EXPECT_TRUE(key.OpenValue(name, v).IsEmpty());
  RegValueData d;
  Common::Error e = v->GetValue(d, false);
  EXPECT_TRUE(e.IsEmpty()) << std::string(name.begin(), name.end());
  return d;
}

// Test bytes that do not simply repeat every 256: i * 7 alone would, and i / 251 shifts the
// sequence as it goes. Byte 0 is 0 but byte 256 is 1792 + 1, cut to 1, so data put together from
// the wrong pieces does not compare equal.
std::vector<std::uint8_t> Pattern(std::size_t n) {
  std::vector<std::uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return b;
}

// Our hive, read by hivexget and hivexml: every type, a big value, many keys.
TEST(RawRegistryTest, HiveWrittenByUsIsReadByHivex) {
  testkit::TempDir tmp;
  const auto path = tmp / "SYSTEM";
  testkit::MakeEmptyHive(path);
  // Far above the 16344 bytes that the hive format keeps in one segment of big data, so the value
  // has to be split and joined again.
  const std::vector<std::uint8_t> big = Pattern(40000);
  {
    // The handles live only in this block. Its end closes the hive and writes it, and the tools
    // below would see an empty hive without that.
    auto h = hivetest::Open(tmp, u"SYSTEM", false);
    ASSERT_TRUE(h.error.IsEmpty());
    std::unique_ptr<RegKey> key;
    // The hive is empty, so this one call has to make all three levels of the path.
    ASSERT_TRUE(h.root->CreateSubkey(u"ControlSet001\\Control\\Session Manager", key, 0).IsEmpty());
    Set(*key, u"Name", std::u16string(u"caf\u00e9 \u20ac"));
    Set(*key, u"Path", std::u16string(u"%SystemRoot%\\x"), true);
    Set(*key, u"Count", std::uint32_t{0x12345678});
    // Each byte differs, so a wrong byte order or swapped halves would change the number read
    // back.
    Set(*key, u"Big64", std::uint64_t{0x0102030405060708ull});
    Set(*key, u"Multi", std::vector<std::u16string>{u"a", u"bc"});
    Set(*key, u"Blob", Pattern(300));
    Set(*key, u"Huge", big);
    // Two bytes are few enough for the hive format to keep them in the value's own cell instead of
    // a data cell.
    Set(*key, u"Tiny", std::vector<std::uint8_t>{1, 2});
    // The empty name is the key's default value, which hivexget is asked for as "@" below.
    Set(*key, u"", std::u16string(u"default"));
    std::unique_ptr<RegKey> many;
    ASSERT_TRUE(h.root->CreateSubkey(u"Many", many, 0).IsEmpty());
    for (int i = 0; i < 300; ++i) {
      std::unique_ptr<RegKey> k;
      // 37 and 300 share no factor, so each number from 0 to 299 comes up once but out of order:
      // 0, 37, 74 and so on, with i = 9 giving 33. New keys therefore have to be put between
      // existing ones instead of only at the end.
      const std::string n = "Key" + std::to_string((i * 37) % 300);
      ASSERT_TRUE(many->CreateSubkey(std::u16string(n.begin(), n.end()), k, 0).IsEmpty());
    }
  }
  const std::string hive = path.string();
  const std::string key = "\\ControlSet001\\Control\\Session Manager";
  auto get = [&](const std::string& value) { return testkit::RunOk({"hivexget", hive, key, value}); };
  EXPECT_EQ(get("Name"), "caf\xC3\xA9 \xE2\x82\xAC\n");
  EXPECT_EQ(get("Path"), "%SystemRoot%\\x\n");
  EXPECT_EQ(get("Count"), "305419896\n");
  EXPECT_EQ(get("Big64"), "72623859790382856\n");
  // hivexget shows the empty text that ends a list as an empty line, as it
  // does for the lists hivexregedit writes.
  EXPECT_EQ(get("Multi"), "a\nbc\n\n");
  EXPECT_EQ(get("@"), "default\n");
  // hivexget without a value name lists every value with its type.
  const std::string all = testkit::RunOk({"hivexget", hive, key});
  // The added line break ties the match to the end of the line, so a value with extra bytes after
  // the expected ones does not pass.
  auto has = [&](const std::string& line) { return all.find(line + "\n") != std::string::npos; };
  EXPECT_TRUE(has("\"Count\"=dword:12345678"));
  EXPECT_TRUE(has("\"Tiny\"=hex(3):01,02"));
  // A list ends with an empty text.
  EXPECT_TRUE(has("\"Multi\"=hex(7):61,00,00,00,62,00,63,00,00,00,00,00")) << all;
  // In the list a 64-bit number appears as its stored bytes, lowest first, while asking for the
  // value alone gave the decimal number.
  EXPECT_TRUE(has("\"Big64\"=hex(11):08,07,06,05,04,03,02,01"));
  EXPECT_TRUE(has("\"Path\"=str(2):\"%SystemRoot%\\\\x\""));
  EXPECT_TRUE(has("\"Blob\"=hex(3):" + HexOf(Pattern(300))));
  EXPECT_TRUE(has("\"Huge\"=hex(3):" + HexOf(big))) << "big data read back whole";

  const std::string xml = testkit::RunOk({"hivexml", hive});
  for (int i = 0; i < 300; ++i)
    EXPECT_NE(xml.find("<node name=\"Key" + std::to_string(i) + "\""), std::string::npos) << i;
  testkit::WriteFile(tmp / "hive.xml", xml);
  // The searches above only look for pieces of text; xmllint also checks that the whole output is
  // well-formed XML.
  testkit::RunOk({"xmllint", "--noout", (tmp / "hive.xml").string()});

  // And our reader gets the same back.
  auto h = hivetest::Open(tmp, u"SYSTEM", true);
  ASSERT_TRUE(h.error.IsEmpty());
  std::unique_ptr<RegKey> k;
  // The path differs in case from the one created and ends in a backslash, and both must still
  // lead to the same key.
  ASSERT_TRUE(h.root->OpenSubkey(u"controlset001\\CONTROL\\session manager\\", k).IsEmpty());
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(Get(*k, u"Huge")), big);
  EXPECT_EQ(std::get<std::u16string>(Get(*k, u"Name")), u"caf\u00e9 \u20ac");
  EXPECT_EQ(std::get<std::vector<std::u16string>>(Get(*k, u"Multi")), (std::vector<std::u16string>{u"a", u"bc"}));
  EXPECT_EQ(std::get<std::uint64_t>(Get(*k, u"Big64")), 0x0102030405060708ull);
}

// The opposite direction: hivexsh builds the hive and our reader must find the keys, the types and
// the data.
TEST(RawRegistryTest, HivexshWritesAreReadByUs) {
  testkit::TempDir tmp;
  const auto path = tmp / "SOFTWARE";
  testkit::MakeEmptyHive(path);
  // The cd makes Vendor the current key, so the three keys and the values after it land there.
  // setval 5 takes the ten lines that follow as five pairs of name and data.
  testkit::HivexshWrite(path, {
                                  "add Vendor",
                                  "cd Vendor",
                                  "add Product",
                                  "add alpha",
                                  "add Zulu",
                                  "setval 5",
                                  "Label",
                                  "string:Hello",
                                  "Size",
                                  "dword:0x00000010",
                                  "Wide",
                                  "hex:11:88,77,66,55,44,33,22,11",
                                  "Raw",
                                  "hex:3:de,ad,be,ef,01",
                                  "List",
                                  "hex:7:61,00,00,00,62,00,63,00,00,00,00,00",
                              });
  auto h = hivetest::Open(tmp, u"SOFTWARE", true);
  ASSERT_TRUE(h.error.IsEmpty());
  std::unique_ptr<RegKey> vendor;
  ASSERT_TRUE(h.root->OpenSubkey(u"VENDOR", vendor).IsEmpty());
  EXPECT_EQ(std::get<std::u16string>(Get(*vendor, u"label")), u"Hello");
  EXPECT_EQ(std::get<std::uint32_t>(Get(*vendor, u"Size")), 16u);
  // The bytes were given lowest first, 88 up to 11, so the number reads in the opposite order.
  EXPECT_EQ(std::get<std::uint64_t>(Get(*vendor, u"Wide")), 0x1122334455667788ull);
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(Get(*vendor, u"Raw")),
            (std::vector<std::uint8_t>{0xde, 0xad, 0xbe, 0xef, 0x01}));
  EXPECT_EQ(std::get<std::vector<std::u16string>>(Get(*vendor, u"List")), (std::vector<std::u16string>{u"a", u"bc"}));
  std::vector<std::u16string> names;
  for (auto it = vendor->GetKeyIterator(); it->IsValid(); it->Next()) {
    std::unique_ptr<RegKey> k = it->Current();
    ASSERT_TRUE(k);
    std::u16string n;
    ASSERT_TRUE(k->GetName(n).IsEmpty());
    names.push_back(n);
  }
  // Subkeys come back in order without regard to case. By plain character codes alpha would be
  // last, since 'a' is 0x61 while 'P' is 0x50 and 'Z' is 0x5A.
  EXPECT_EQ(names, (std::vector<std::u16string>{u"alpha", u"Product", u"Zulu"}));
  int values = 0;
  for (auto it = vendor->GetValueIterator(); it->IsValid(); it->Next()) ++values;
  EXPECT_EQ(values, 5);
}

// Each write replaces the value before it although type, size and the case of the name change. The
// sizes run from 4 bytes over a short text and 20000 bytes back to 8, so the storage of the data
// has to change as well.
TEST(RawRegistryTest, ChangingTypeKeepsOneValue) {
  testkit::TempDir tmp;
  testkit::MakeEmptyHive(tmp / "H");
  {
    auto h = hivetest::Open(tmp, u"H", false);
    Set(*h.root, u"V", std::uint32_t{7});
    Set(*h.root, u"v", std::u16string(u"now text"));
    Set(*h.root, u"V", Pattern(20000));
    Set(*h.root, u"V", std::uint64_t{9});
    // Counted while the hive is still open, so this checks the state in memory; hivexget then
    // checks the file.
    int count = 0;
    for (auto it = h.root->GetValueIterator(); it->IsValid(); it->Next()) ++count;
    EXPECT_EQ(count, 1);
  }
  const std::string all = testkit::RunOk({"hivexget", (tmp / "H").string(), "\\"});
  EXPECT_EQ(all, "\"V\"=hex(11):09,00,00,00,00,00,00,00\n");
}

// Every change waits in memory until the hive is closed, so that a run cut
// short leaves the hive as it was instead of half changed.
TEST(RawRegistryTest, ChangesReachTheFileOnlyAtClose) {
  testkit::TempDir tmp;
  const auto path = tmp / "H";
  testkit::MakeEmptyHive(path);
  {
    auto h = hivetest::Open(tmp, u"H", false);
    std::unique_ptr<RegKey> k;
    ASSERT_TRUE(h.root->CreateSubkey(u"Setup", k, 0).IsEmpty());
    Set(*k, u"Count", std::uint32_t{1});
    Set(*k, u"Name", std::u16string(u"old"));
  }
  // Taken after the first block has closed the hive, so it holds the finished starting state to
  // compare with.
  const auto before = testkit::ReadFile(path);
  {
    auto h = hivetest::Open(tmp, u"H", false);
    std::unique_ptr<RegKey> k, sub;
    ASSERT_TRUE(h.root->OpenSubkey(u"Setup", k).IsEmpty());
    Set(*k, u"Count", std::uint32_t{2});                  // a change inside an existing cell
    Set(*k, u"Name", std::u16string(u"a longer new text"));  // new data cell, old one freed
    ASSERT_TRUE(k->CreateSubkey(u"Child", sub, 0).IsEmpty());
    // A failed delete among the changes must neither write anything nor keep the others from being
    // saved at the close.
    ASSERT_TRUE(h.root->DeleteSubkeyForced(u"Nope", 0).GetCode() == 0xBE004Cu);
    EXPECT_EQ(testkit::ReadFile(path), before) << "nothing is written before close";
  }
  // The end of the block let go of the keys and the hive, and only that wrote the changes.
  EXPECT_NE(testkit::ReadFile(path), before);
  EXPECT_EQ(testkit::RunOk({"hivexget", path.string(), "\\Setup", "Count"}), "2\n");
  EXPECT_EQ(testkit::RunOk({"hivexget", path.string(), "\\Setup", "Name"}), "a longer new text\n");
  EXPECT_NE(testkit::RunOk({"hivexml", path.string()}).find("<node name=\"Child\""), std::string::npos);
}

// An explicit flush writes the changes while the keys are still held, and a
// write that fails reaches the caller instead of only the trace.
TEST(RawRegistryTest, FlushWritesNowAndReportsAFailedWrite) {
  testkit::TempDir tmp;
  const auto path = tmp / "H";
  testkit::MakeEmptyHive(path);
  {
    auto h = hivetest::Open(tmp, u"H", false);
    Set(*h.root, u"V", std::uint32_t{7});
    ASSERT_TRUE(h.root->Flush().IsEmpty());
    // hivexget reads the file while h is still open, so the 7 can only be there because of the
    // flush.
    EXPECT_EQ(testkit::RunOk({"hivexget", path.string(), "\\", "V"}), "7\n") << "written before the key goes";
    ASSERT_TRUE(h.root->Flush().IsEmpty()) << "nothing left to write";
    Set(*h.root, u"V", std::uint32_t{8});
  }
  EXPECT_EQ(testkit::RunOk({"hivexget", path.string(), "\\", "V"}), "8\n") << "later changes still reach the file";

  const auto clean = testkit::ReadFile(path);
  // The same error code is expected whether the write itself fails or the flush of the file after
  // it.
  for (auto fault : {testkit::FaultyDir::FileFault::Write, testkit::FaultyDir::FileFault::Flush}) {
    testkit::FaultyDir dir(tmp.path().string());
    dir.openedFileFault = fault;
    // The faulty directory is passed straight to the hive code, so that the file it opens is the
    // one that fails.
    std::unique_ptr<RegKey> root;
    ASSERT_TRUE(Common::CreateWindowsRawRegistry(dir, u"H", false, root).IsEmpty());
    Set(*root, u"V", std::uint32_t{9});
    const Common::Error e = root->Flush();
    EXPECT_EQ(e.GetCode(), 0xBE0050u) << "fault " << static_cast<int>(fault);
    // The key has to go before the file is restored: closing may write the pending 9 again, and
    // that must not land on top of the restored bytes. It also ends this writer before the next
    // round opens the hive.
    root.reset();
    // A failed save may have left part of the new data in the file, so each round starts again
    // from the good bytes.
    testkit::WriteFile(path, clean.data(), clean.size());
  }

  // A read-only hive has nothing to write.
  auto h = hivetest::Open(tmp, u"H", true);
  ASSERT_TRUE(h.error.IsEmpty());
  EXPECT_TRUE(h.root->Flush().IsEmpty());
}

TEST(RawRegistryTest, StringsKeepTheirTerminatorOnDiskOnly) {
  testkit::TempDir tmp;
  testkit::MakeEmptyHive(tmp / "H");
  {
    auto h = hivetest::Open(tmp, u"H", false);
    Set(*h.root, u"S", std::u16string(u"abc"));
    EXPECT_EQ(std::get<std::u16string>(Get(*h.root, u"S")), u"abc");
  }
  EXPECT_EQ(testkit::RunOk({"hivexget", (tmp / "H").string(), "\\", "S"}), "abc\n");
  auto h = hivetest::Open(tmp, u"H", true);
  // The RegKey interface gives out text without its terminator. The raw key's handle gives the
  // stored bytes, size and type, read here for index 0, the only value.
  auto* raw = static_cast<Common::RawRegKey*>(h.root.get());
  std::vector<std::uint8_t> data;
  std::uint32_t size = 0, type = 0;
  ASSERT_TRUE(raw->Handle()->ReadValueData(0, data, size, type));
  // Four UTF-16 units of two bytes each make 8.
  EXPECT_EQ(size, 8u) << "three characters and the terminating 0";
  EXPECT_EQ(type, Common::kRegSz);
}

TEST(RawRegistryTest, KeyOperationsAndErrors) {
  testkit::TempDir tmp;
  testkit::MakeEmptyHive(tmp / "H");
  auto h = hivetest::Open(tmp, u"H", false);
  ASSERT_TRUE(h.error.IsEmpty());
  std::unique_ptr<RegKey> a, c, x;
  ASSERT_TRUE(h.root->CreateSubkey(u"A", a, 0).IsEmpty());
  EXPECT_EQ(a->GetKeyIterator()->IsValid(), false);
  // Asking an iterator that has run out for its current key gives null and is not an error.
  EXPECT_EQ(a->GetKeyIterator()->Current(), nullptr);
  // A exists already and is walked through, not replaced: the handle a still works afterwards.
  // Only B and C are new.
  ASSERT_TRUE(h.root->CreateSubkey(u"A\\B\\C", c, 0).IsEmpty());
  ASSERT_TRUE(h.root->OpenSubkey(u"A\\B\\C\\", x).IsEmpty());
  std::u16string name;
  ASSERT_TRUE(x->GetName(name).IsEmpty());
  EXPECT_EQ(name, u"C");
  EXPECT_EQ(h.root->OpenSubkey(u"A\\Missing", x).GetCode(), 0xBE004Au);

  std::unique_ptr<RegValue> v;
  // Opening a value that is not there succeeds, since the handle only carries the name. The
  // absence is reported when the value is read, whereas DeleteValue below reports it at once.
  ASSERT_TRUE(a->OpenValue(u"nope", v).IsEmpty());
  RegValueData d;
  EXPECT_EQ(v->GetValue(d, false).GetCode(), 0xBE0041u);
  EXPECT_EQ(a->DeleteValue(u"nope").GetCode(), 0xBE0048u);

  // The plain delete refuses a key with subkeys; the forced one below takes A with everything
  // under it, including the value in D.
  EXPECT_EQ(h.root->DeleteSubkey(u"A").GetCode(), 0xBE004Bu) << "A has subkeys";
  std::unique_ptr<RegKey> more;
  ASSERT_TRUE(h.root->CreateSubkey(u"A\\B2\\D", more, 0).IsEmpty());
  Set(*more, u"val", std::uint32_t{1});
  ASSERT_TRUE(h.root->DeleteSubkeyForced(u"A", 0).IsEmpty());
  EXPECT_EQ(h.root->OpenSubkey(u"A", x).GetCode(), 0xBE004Au);
  EXPECT_FALSE(h.root->GetKeyIterator()->IsValid());
  // Forced means with all subkeys, not that a missing key is ignored.
  EXPECT_EQ(h.root->DeleteSubkeyForced(u"A", 0).GetCode(), 0xBE004Cu);
}

TEST(RawRegistryTest, InvalidHiveIsRefusedWithCause) {
  testkit::TempDir tmp;
  // As long as a 4096-byte header and one bin of 4096 bytes, so it is the content and not the
  // length that gets the file refused.
  testkit::WriteFile(tmp / "H", std::string(8192, 'x'));
  // Opened for writing on purpose: this is the mode in which a refused hive could still be changed
  // on the way out.
  auto h = hivetest::Open(tmp, u"H", false);
  EXPECT_EQ(h.error.GetCode(), 0xBE004Du);
  // The outer error says that the hive did not open, the same as for the absent file below, and
  // the cause says why.
  ASSERT_NE(h.error.Head()->cause, nullptr);
  EXPECT_EQ(h.error.Head()->cause->messageId, 0xBE004Fu);
  EXPECT_EQ(h.root, nullptr);
  EXPECT_EQ(testkit::ReadFile(tmp / "H"), std::vector<std::uint8_t>(8192, 'x')) << "a refused hive is not touched";
  auto missing = hivetest::Open(tmp, u"absent", true);
  EXPECT_EQ(missing.error.GetCode(), 0xBE004Du);
}

// A subkey index entry that names a cell without a key node: adding a subkey
// is refused with the cause in the chain, and the hive stays readable.
TEST(RawRegistryTest, SubkeyIndexNamingNoKeyNodeRefusesNewSubkeys) {
  testkit::TempDir tmp;
  const auto path = tmp / "SOFTWARE";
  testkit::MakeEmptyHive(path);
  testkit::HivexshWrite(path, {"add alpha", "add beta"});
  // The header keeps the root key's cell at 0x24 as an offset from the first bin, which starts at
  // 4096. Every cell begins with a 4-byte size, hence the further + 4 to reach the key node.
  const std::uint64_t root = 4096 + hivetest::Le32(testkit::ReadBytes(path, 0x24, 4), 0);
  const auto node = testkit::ReadBytes(path, root + 4, 0x30);
  // Inside the key node, 0x1C holds the offset of the subkey list and 0x2C that of the security
  // cell.
  const std::uint32_t list = hivetest::Le32(node, 0x1C);
  const std::uint32_t security = hivetest::Le32(node, 0x2C);
  // The entry written below fits only this kind of list, so the test stops here if hivexsh made
  // another.
  ASSERT_EQ(testkit::ReadBytes(path, 4096 + list + 4, 2), (std::vector<std::uint8_t>{'l', 'h'}));
  // The second entry now names the security cell.
  std::uint8_t entry[4];
  std::memcpy(entry, &security, 4);
  // The first 8 skips the cell size, the signature and the count. The second skips the entry for
  // alpha, which is a 4-byte offset and a 4-byte hash. Only the offset of the second entry
  // changes, and it now leads to a cell that is in use but is no key node.
  testkit::WriteBytes(path, 4096 + list + 8 + 8, entry, 4);
  {
    auto h = hivetest::Open(tmp, u"SOFTWARE", false);
    ASSERT_TRUE(h.error.IsEmpty());
    std::unique_ptr<RegKey> key;
    Common::Error e;
    // The damage has to come back as an error value; an exception would pass by the caller's error
    // handling.
    EXPECT_NO_THROW(e = h.root->CreateSubkey(u"gamma", key, 0));
    EXPECT_EQ(e.GetCode(), 0xBE0049u);
    ASSERT_NE(e.Head()->cause, nullptr);
    EXPECT_EQ(e.Head()->cause->messageId, 0xBE004Eu);
    EXPECT_EQ(key, nullptr);
  }
  auto h = hivetest::Open(tmp, u"SOFTWARE", true);
  ASSERT_TRUE(h.error.IsEmpty());
  std::unique_ptr<RegKey> alpha;
  EXPECT_TRUE(h.root->OpenSubkey(u"alpha", alpha).IsEmpty());
  std::unique_ptr<RegKey> gamma;
  // The refused key must not have been left half made in the file.
  EXPECT_FALSE(h.root->OpenSubkey(u"gamma", gamma).IsEmpty());
}

// A handle kept on a key that is then deleted (directly, or with its parent)
// fails every call with the key-deleted error; nothing it is asked to do
// lands in the key made after it.
TEST(RawRegistryTest, AHandleOfADeletedKeyFailsAndTouchesNoOtherKey) {
  constexpr Common::MessageId kKeyDeleted = 0xBE0053;
  // Each entry does one thing with a key and returns the first error it meets, so one check serves
  // for all of them.
  struct Call {
    const char* what;
    std::function<Common::Error(RegKey&)> call;
  } calls[] = {
      {"set a value",
       [](RegKey& k) {
         std::unique_ptr<RegValue> v;
         // Either step may be the one to notice the deleted key, so the error of the first is
         // passed on as well.
         if (Common::Error e = k.CreateValue(u"x", v); !e.IsEmpty()) return e;
         return v->SetValue(RegValueData(std::uint32_t{1}), false);
       }},
      {"create a subkey",
       [](RegKey& k) {
         std::unique_ptr<RegKey> sub;
         return k.CreateSubkey(u"child", sub, 0);
       }},
      {"open a subkey",
       [](RegKey& k) {
         std::unique_ptr<RegKey> sub;
         return k.OpenSubkey(u"child", sub);
       }},
      {"delete a value", [](RegKey& k) { return k.DeleteValue(u"x"); }},
      {"read its name",
       [](RegKey& k) {
         std::u16string name;
         return k.GetName(name);
       }},
  };
  // Five calls with two ways of deleting give ten rounds, each on a new hive, so that a stray
  // write is tied to the call that made it.
  for (const bool withParent : {false, true}) {
    for (const Call& c : calls) {
      SCOPED_TRACE(std::string(c.what) + (withParent ? " (parent deleted)" : ""));
      testkit::TempDir tmp;
      const auto path = tmp / "H";
      testkit::MakeEmptyHive(path);
      {
        auto h = hivetest::Open(tmp, u"H", false);
        ASSERT_TRUE(h.error.IsEmpty());
        std::unique_ptr<RegKey> stale, b;
        ASSERT_TRUE(h.root->CreateSubkey(withParent ? u"P\\A" : u"A", stale, 0).IsEmpty());
        // A has no subkeys and can go by the plain delete. P contains A and needs the forced one,
        // which deletes A without ever naming it.
        ASSERT_TRUE((withParent ? h.root->DeleteSubkeyForced(u"P", 0) : h.root->DeleteSubkey(u"A")).IsEmpty());
        // Keys made after the delete are whole, whichever cells they take.
        ASSERT_TRUE(h.root->CreateSubkey(u"B", b, 0).IsEmpty());
        // Making and deleting more keys gives the freed cells a chance to be used again. The first
        // has the name A once more, so a stale handle must not come back to life through its name
        // either.
        for (const char16_t* name : {u"A", u"C", u"D"}) {
          std::unique_ptr<RegKey> other;
          ASSERT_TRUE(h.root->CreateSubkey(name, other, 0).IsEmpty());
          Set(*other, u"v", std::uint32_t{3});
          ASSERT_TRUE(h.root->DeleteSubkeyForced(name, 0).IsEmpty());
        }
        EXPECT_EQ(c.call(*stale).GetCode(), kKeyDeleted);
        // Iterators have no way to return an error, so on a deleted key they are simply at their
        // end.
        EXPECT_FALSE(stale->GetKeyIterator()->IsValid());
        EXPECT_FALSE(stale->GetValueIterator()->IsValid());
      }
      auto h = hivetest::Open(tmp, u"H", true);
      ASSERT_TRUE(h.error.IsEmpty());
      // Only the root and an empty B may remain. A value or subkey that the stale handle put
      // anywhere would show up in this text.
      EXPECT_EQ(hivetest::Dump(*h.root), "[]\n[\\B]\n");
      EXPECT_EQ(testkit::Run({"hivexml", path.string()}).exitCode, 0);
    }
  }
}

// One writer at a time: a second writable open of the hive is refused with
// a sharing error while the first is open, so neither loses the other's
// changes; readers are not held up.
TEST(RawRegistryTest, ASecondWriterIsRefusedWhileTheFirstIsOpen) {
  struct Case {
    // Only two writers exclude each other; each pair with a reader opens.
    bool firstReadOnly, secondReadOnly, secondOpens;
  } cases[] = {{false, false, false}, {false, true, true}, {true, false, true}, {true, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.firstReadOnly) + std::to_string(c.secondReadOnly));
    testkit::TempDir tmp;
    testkit::MakeEmptyHive(tmp / "H");
    {
      auto first = hivetest::Open(tmp, u"H", c.firstReadOnly);
      ASSERT_TRUE(first.error.IsEmpty());
      if (!c.firstReadOnly) Set(*first.root, u"first", std::uint32_t{1});
      auto second = hivetest::Open(tmp, u"H", c.secondReadOnly);
      EXPECT_EQ(second.error.IsEmpty(), c.secondOpens);
      if (!c.secondOpens) {
        EXPECT_TRUE(hivetest::HasId(second.error, Common::hive::HiveInUseId()));
        EXPECT_EQ(second.root, nullptr);
      } else if (!c.secondReadOnly) {
        Set(*second.root, u"second", std::uint32_t{2});
      }
    }
    // Once the first is closed, a writer opens again and both changes are kept.
    auto again = hivetest::Open(tmp, u"H", false);
    ASSERT_TRUE(again.error.IsEmpty());
    std::unique_ptr<RegValue> v;
    RegValueData d;
    // Opening says nothing about whether the value exists, so the checks below go by the result of
    // GetValue.
    ASSERT_TRUE(again.root->OpenValue(u"first", v).IsEmpty());
    EXPECT_EQ(v->GetValue(d, false).IsEmpty(), !c.firstReadOnly);
    ASSERT_TRUE(again.root->OpenValue(u"second", v).IsEmpty());
    // True only for the third case, a reader first and then a writer, since the second handle
    // wrote nothing in the others.
    EXPECT_EQ(v->GetValue(d, false).IsEmpty(), c.secondOpens && !c.secondReadOnly);
  }
}

// Thousands of subkeys added in random order split their leaf under an index
// root; thousands of values share one list. Our reader and hivexml both find
// every key in order and every value.
TEST(RawRegistryTest, ManySubkeysAndValuesOfOneKeyStayOrderedAndFindable) {
  constexpr int kCount = 3000;
  testkit::TempDir tmp;
  const auto path = tmp / "H";
  testkit::MakeEmptyHive(path);
  std::vector<std::u16string> names;
  for (int i = 0; i < kCount; ++i) {
    // The remainder is taken before the addition. 7919 shares no factor with 3000, so each number
    // comes up once in scattered order: i = 1 gives Key101919 and i = 2 gives Key100838. Starting
    // at 100000 keeps all numbers at six digits, so sorting them as text sorts them as numbers
    // too.
    const std::string n = "Key" + std::to_string(100000 + i * 7919 % kCount);
    names.emplace_back(n.begin(), n.end());
  }
  {
    auto h = hivetest::Open(tmp, u"H", false);
    ASSERT_TRUE(h.error.IsEmpty());
    std::unique_ptr<RegKey> many;
    ASSERT_TRUE(h.root->CreateSubkey(u"Many", many, 0).IsEmpty());
    for (const auto& n : names) {
      std::unique_ptr<RegKey> k;
      ASSERT_TRUE(many->CreateSubkey(n, k, 0).IsEmpty());
      // The value goes into Many itself under the subkey's name, so one key ends up with 3000
      // subkeys and 3000 values. Its data is the length of the name, 9.
      Set(*many, n, std::uint32_t(n.size()));
    }
  }
  // A plain sort gives the hive's order here because the names share the same letters and differ
  // only in digits.
  std::sort(names.begin(), names.end());
  auto h = hivetest::Open(tmp, u"H", true);
  ASSERT_TRUE(h.error.IsEmpty());
  std::unique_ptr<RegKey> many;
  ASSERT_TRUE(h.root->OpenSubkey(u"Many", many).IsEmpty());
  std::vector<std::u16string> seen;
  for (auto it = many->GetKeyIterator(); it->IsValid(); it->Next()) {
    std::unique_ptr<RegKey> k = it->Current();
    ASSERT_NE(k, nullptr);
    std::u16string n;
    ASSERT_TRUE(k->GetName(n).IsEmpty());
    seen.push_back(n);
  }
  EXPECT_EQ(seen, names);
  for (const auto& n : names) EXPECT_EQ(std::get<std::uint32_t>(Get(*many, n)), n.size());
  const std::string xml = testkit::RunOk({"hivexml", path.string()});
  std::size_t nodes = 0, values = 0;
  for (std::size_t at = xml.find("<node "); at != std::string::npos; at = xml.find("<node ", at + 1)) ++nodes;
  for (std::size_t at = xml.find("<value "); at != std::string::npos; at = xml.find("<value ", at + 1)) ++values;
  // The two further nodes are the root and Many.
  EXPECT_EQ(nodes, std::size_t{kCount} + 2);
  EXPECT_EQ(values, std::size_t{kCount});
  h.root.reset();
  many.reset();

  // Deleting in shuffled order, in the other case: the first half whole (its
  // leaves empty and leave the index root) and every third key of the rest.
  std::vector<std::u16string> gone, kept;
  // Indices 0 to 1499 go, and from 1500 on those divisible by 3, which are 500 more: 2000 gone and
  // 1000 kept. The kept names are collected in sorted order and can be compared with the walk
  // directly.
  for (std::size_t i = 0; i < names.size(); ++i) (i < names.size() / 2 || i % 3 == 0 ? gone : kept).push_back(names[i]);
  // The fixed seed gives the same order on each run, so a failure can be repeated.
  std::shuffle(gone.begin(), gone.end(), std::mt19937(67));
  {
    auto w = hivetest::Open(tmp, u"H", false);
    ASSERT_TRUE(w.root->OpenSubkey(u"Many", many).IsEmpty());
    // Takes a copy, because the case is changed for the delete while the checks after it need the
    // names as they were made.
    for (std::u16string n : gone) {
      // Key100838 is deleted as kEy100838, so finding it depends on folding the case.
      for (char16_t& c : n) c = c == u'K' ? u'k' : c == u'e' ? u'E' : c;
      ASSERT_TRUE(many->DeleteSubkey(n).IsEmpty()) << std::string(n.begin(), n.end());
    }
    EXPECT_FALSE(many->DeleteSubkey(gone.front()).IsEmpty()) << "deleted twice";
    // This handle is declared outside the block and would outlive w, keeping the hive open. It has
    // to go here for the deletes to reach the file before the next open.
    many.reset();
  }
  auto r = hivetest::Open(tmp, u"H", true);
  ASSERT_TRUE(r.root->OpenSubkey(u"Many", many).IsEmpty());
  seen.clear();
  for (auto it = many->GetKeyIterator(); it->IsValid(); it->Next()) {
    std::u16string n;
    ASSERT_TRUE(it->Current()->GetName(n).IsEmpty());
    seen.push_back(n);
  }
  EXPECT_EQ(seen, kept);
  const std::string after = testkit::RunOk({"hivexml", path.string()});
  nodes = 0;
  for (std::size_t at = after.find("<node "); at != std::string::npos; at = after.find("<node ", at + 1)) ++nodes;
  EXPECT_EQ(nodes, kept.size() + 2);
  for (const auto& n : {gone.front(), gone.back()})
    EXPECT_EQ(after.find("<node name=\"" + std::string(n.begin(), n.end()) + "\""), std::string::npos);
}

// Names as long as readers of hives accept are stored; one unit more is
// refused. Case is folded one UTF-16 unit at a time: letters of the basic
// plane that differ in case name one key, letters beyond it stay apart.
// (hivex hashes non-ASCII names differently, so it only checks the hive's
// structure here.)
TEST(RawRegistryTest, NameLimitsAndCaseFolding) {
  constexpr Common::MessageId kNameTooLong = 0xBE0056;
  testkit::TempDir tmp;
  const auto path = tmp / "H";
  testkit::MakeEmptyHive(path);
  {
    auto h = hivetest::Open(tmp, u"H", false);
    ASSERT_TRUE(h.error.IsEmpty());
    // The first case has both names at their limit, the second a key name one unit too long, the
    // third a value name one unit too long. The third still makes its key, which is why a key
    // named k is in the list expected below.
    struct Case {
      std::size_t keyUnits, valueUnits;
      bool accepted;
    } cases[] = {{255, 16383, true}, {256, 1, false}, {1, 16384, false}};
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.keyUnits) + " " + std::to_string(c.valueUnits));
      std::unique_ptr<RegKey> key;
      const Common::Error made = h.root->CreateSubkey(std::u16string(c.keyUnits, u'k'), key, 0);
      if (c.keyUnits > 255) {
        EXPECT_EQ(made.GetCode(), kNameTooLong);
        // No key was made, so there is nothing to set a value on.
        continue;
      }
      ASSERT_TRUE(made.IsEmpty());
      std::unique_ptr<RegValue> v;
      // A value name that is too long is not refused here but when the value is set.
      ASSERT_TRUE(key->CreateValue(std::u16string(c.valueUnits, u'v'), v).IsEmpty());
      const Common::Error set = v->SetValue(RegValueData(std::uint32_t{7}), false);
      EXPECT_EQ(set.IsEmpty(), c.accepted);
      if (!c.accepted) EXPECT_EQ(set.GetCode(), kNameTooLong);
    }
    std::unique_ptr<RegKey> k;
    // The first two spellings differ only in case and must end up as one key. The last two are
    // also a capital and a small letter, but each is a surrogate pair, D801 DC00 and D801 DC28,
    // and single surrogates have no case to fold.
    for (const char16_t* name : {u"\u00e9t\u00e9", u"\u00c9T\u00c9", u"\U00010400", u"\U00010428"})
      ASSERT_TRUE(h.root->CreateSubkey(name, k, 0).IsEmpty());
  }
  EXPECT_EQ(testkit::Run({"hivexml", path.string()}).exitCode, 0);
  auto h = hivetest::Open(tmp, u"H", true);
  std::vector<std::u16string> names;
  for (auto it = h.root->GetKeyIterator(); it->IsValid(); it->Next()) {
    std::u16string n;
    ASSERT_TRUE(it->Current()->GetName(n).IsEmpty());
    names.push_back(n);
  }
  // The second spelling opened the existing key, so the name stays as it was first written. The
  // shorter k comes before its longer namesake, and the surrogate pairs come last because their
  // units start at D801.
  EXPECT_EQ(names, (std::vector<std::u16string>{u"k", std::u16string(255, u'k'), u"\u00e9t\u00e9", u"\U00010400",
                                                u"\U00010428"}));
  std::unique_ptr<RegKey> k;
  // A third mix of cases, matching neither spelling used above, still finds the key.
  EXPECT_TRUE(h.root->OpenSubkey(u"\u00c9t\u00e9", k).IsEmpty());
}

// Damage is shown, not hidden: a count that disagrees with its list, a list
// that is a free cell and a list outside the bins each leave an element that
// cannot be read where the walk would otherwise show fewer entries.
TEST(RawRegistryTest, CountsThatDisagreeWithTheirListsShowAsUnreadable) {
  testkit::TempDir tmp;
  const auto path = tmp / "H";
  testkit::MakeEmptyHive(path);
  {
    auto h = hivetest::Open(tmp, u"H", false);
    std::unique_ptr<RegKey> a, b;
    ASSERT_TRUE(h.root->CreateSubkey(u"A", a, 0).IsEmpty());
    ASSERT_TRUE(h.root->CreateSubkey(u"B", b, 0).IsEmpty());
    Set(*a, u"one", std::uint32_t{1});
    Set(*a, u"two", std::uint32_t{2});
  }
  const auto pristine = testkit::ReadFile(path);
  // Reads a 32-bit field at a position inside a cell's data, skipping the 4096-byte header and the
  // cell's own size.
  auto cellOf = [&](const std::vector<std::uint8_t>& file, std::uint32_t cell, std::size_t at) {
    return hivetest::Le32(file, 4096 + cell + 4 + at);
  };
  const std::uint32_t root = hivetest::Le32(pristine, 0x24);
  const std::uint32_t list = cellOf(pristine, root, 0x1C);
  // The list's data starts with a 2-byte signature and a 2-byte count, so its first entry is at 4.
  // That is A, which sorts before B.
  const std::uint32_t a = cellOf(pristine, list, 4);
  const std::uint32_t values = cellOf(pristine, a, 0x28);
  // Writes the number lowest byte first, as the hive stores it: 0x100000 becomes 00 00 10 00.
  auto put = [&](std::uint64_t at, std::uint32_t v) {
    std::uint8_t b[4];
    for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    testkit::WriteBytes(path, at, b, 4);
  };
  // The fields changed are the subkey count at 0x14 of the root, and the value count at 0x24 and
  // value list offset at 0x28 of A. Both true counts are 2, so 3 and 200 promise more than the
  // lists hold. A cell's size is negative while in use and positive when free, so multiplying by
  // -1u frees it: 0xFFFFFFF0, which is -16, would become 16.
  struct Case {
    const char* what;
    std::function<void()> damage;
    const char* shows;
  } cases[] = {
      {"subkey count above its list", [&] { put(4096 + root + 4 + 0x14, 3); }, "<unreadable key>"},
      {"value list freed", [&] { put(4096 + values, hivetest::Le32(pristine, 4096 + values) * -1u); },
       "<unreadable value>"},
      {"value list outside the bins", [&] { put(4096 + a + 4 + 0x28, 0x100000); }, "<unreadable value>"},
      {"value count above its list", [&] { put(4096 + a + 4 + 0x24, 200); }, "<unreadable value>"},
  };
  for (const Case& c : cases) {
    // Each case starts from the undamaged file, so the damage does not add up and what shows
    // belongs to this case alone.
    testkit::WriteFile(path, pristine.data(), pristine.size());
    c.damage();
    auto h = hivetest::Open(tmp, u"H", true);
    // The hive must still open, because damage inside one key is reported where the walk meets it
    // and does not shut off the rest.
    ASSERT_TRUE(h.error.IsEmpty()) << c.what;
    const std::string dump = hivetest::Dump(*h.root);
    EXPECT_NE(dump.find(c.shows), std::string::npos) << c.what << "\n" << dump;
  }
}

}  // namespace
