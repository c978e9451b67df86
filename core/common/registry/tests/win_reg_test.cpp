/*
 * Runs the live registry interface against a registry file written for the test. The fixture
 * writes the file, points CORVANE_REGISTRY at it and opens the key S writable; the tests then
 * read, write, enumerate and delete through that key. Results are cross-checked by other routes:
 * the Windows::Registry wrapper for stored sizes and types, and the hive tools for what reached
 * the file.
 */
#include "core/common/registry/win_reg.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/common/registry/reg_values.h"
#include "testing/boot_fixture.h"
#include "testing/testkit.h"

namespace {

using Common::RegKey;
using Common::RegValue;
using Common::RegValueData;

// googletest builds a new fixture object for each test and SetUp writes the file again, so what
// one test creates or deletes is not seen by the next.
class LiveRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("CORVANE_REGISTRY", (dir_ / "registry.reg").c_str(), 1);
    ::setenv("CORV_LIVE_T", "expanded", 1);
    // The hex data is UTF-16 with the low byte first. Text is t followed by two 0 characters;
    // Multi is a 0 0 b 0, whose empty string ends the list before b; Short has type 4 but holds 2
    // bytes instead of 4.
    testkit::WriteFile(dir_ / "registry.reg",
                       "Windows Registry Editor Version 5.00\n\n"
                       "[HKEY_LOCAL_MACHINE\\S]\n"
                       "\"Text\"=hex(1):74,00,00,00,00,00\n"
                       "\"Expand\"=hex(2):25,00,43,00,4f,00,52,00,56,00,5f,00,4c,00,49,00,56,00,45,00,5f,00,54,00,25,00,00,00\n"
                       "\"Short\"=hex(4):07,00\n"
                       "\"Dword\"=dword:0000002a\n"
                       "\"Multi\"=hex(7):61,00,00,00,00,00,62,00,00,00\n"
                       "\"Qword\"=hex(b):01,02,03,04,05,06,07,08\n"
                       "\"Blob\"=hex:de,ad\n"
                       "[HKEY_LOCAL_MACHINE\\S\\Empty]\n");
    ASSERT_TRUE(Common::CreateWindowsRegistry(PlatformReg::LocalMachine(), u"S", false, 0, key_).IsEmpty());
  }
  void TearDown() override {
    ::unsetenv("CORVANE_REGISTRY");
    ::unsetenv("CORV_LIVE_T");
  }
  // ASSERT_ macros need a function that returns void, so failures are recorded with EXPECT_ and
  // the null check keeps a failed open from being dereferenced. The data is then an empty text,
  // the first alternative, and std::get for another kind throws.
  RegValueData Get(const std::u16string& name, bool expand = false) {
    std::unique_ptr<RegValue> v;
    EXPECT_TRUE(key_->OpenValue(name, v).IsEmpty());
    RegValueData d;
    if (v) EXPECT_TRUE(v->GetValue(d, expand).IsEmpty());
    return d;
  }
  // Members are destroyed in reverse order, so the open key goes before the directory object that
  // holds its file.
  testkit::TempDir dir_;
  std::unique_ptr<RegKey> key_;
};

TEST_F(LiveRegistryTest, ValuesByType) {
  EXPECT_EQ(std::get<std::u16string>(Get(u"Text")), u"t") << "up to two terminating zeros are dropped";
  EXPECT_EQ(std::get<std::u16string>(Get(u"Expand", true)), u"expanded");
  EXPECT_EQ(std::get<std::u16string>(Get(u"Expand", false)), u"%CORV_LIVE_T%");
  EXPECT_EQ(std::get<std::uint32_t>(Get(u"Short")), 0u) << "DWORD data of 2 bytes reads as 0";
  EXPECT_EQ(std::get<std::uint32_t>(Get(u"Dword")), 42u);
  EXPECT_EQ(std::get<std::vector<std::u16string>>(Get(u"Multi")), (std::vector<std::u16string>{u"a"}));
  // Bytes 01 to 08 are stored lowest first, so 08 ends up as the highest byte of the number.
  EXPECT_EQ(std::get<std::uint64_t>(Get(u"Qword")), 0x0807060504030201ull);
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(Get(u"Blob")), (std::vector<std::uint8_t>{0xde, 0xad}));
}

TEST_F(LiveRegistryTest, WritesAndStoredSizes) {
  // A second route to the same key S: sizes and types are checked as stored, apart from the
  // interface that wrote them.
  Windows::Registry wrapper(PlatformReg::LocalMachine(), 2);
  struct Case {
    const char16_t* name;
    RegValueData data;
    // Sizes are in bytes. Text gets no terminating 0, so abc takes 3 * 2 = 6; the list a, bc is
    // stored as a 0 b c 0 0, which is 6 * 2 = 12.
    std::uint32_t size, type;
  } cases[] = {
      {u"W1", std::u16string(u"abc"), 6, Common::kRegSz},
      {u"W2", std::vector<std::u16string>{u"a", u"bc"}, 12, Common::kRegMultiSz},
      {u"W3", std::uint32_t{5}, 4, Common::kRegDword},
      {u"W4", std::uint64_t{6}, 8, Common::kRegQword},
      {u"W5", std::vector<std::uint8_t>{}, 0, Common::kRegBinary},
  };
  for (const Case& c : cases) {
    std::unique_ptr<RegValue> v;
    ASSERT_TRUE(key_->CreateValue(c.name, v).IsEmpty());
    ASSERT_TRUE(v->SetValue(c.data, false).IsEmpty());
    std::uint32_t size = 0, type = 0;
    bool notFound = false;
    ASSERT_TRUE(wrapper.QueryValue(u"S", c.name, &size, &type, &notFound));
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(Get(c.name), c.data);
  }
}

TEST_F(LiveRegistryTest, KeysNamesAndErrors) {
  std::unique_ptr<RegKey> sub;
  // The code joins the registry facility 0xBE and the number 0x81, the error for a key; a missing
  // value gives 0x82 further down.
  const Common::Error missing = key_->OpenSubkey(u"New\\Deep", sub);
  EXPECT_EQ(missing.GetCode(), 0xBE0081u);
  const char16_t* nameField = missing.Head()->ops->GetOtherField(missing.Head(), "name");
  ASSERT_NE(nameField, nullptr);
  EXPECT_EQ(std::u16string(nameField), u"New\\Deep");
  EXPECT_EQ(std::string(missing.Head()->ops->GetFieldNames(missing.Head())), "path,name,$module");
  // Neither New nor Deep exists yet, so one call has to create both levels.
  ASSERT_TRUE(key_->CreateSubkey(u"New\\Deep", sub, 0).IsEmpty());
  std::u16string name;
  ASSERT_TRUE(sub->GetName(name).IsEmpty());
  EXPECT_EQ(name, u"Deep");
  // These keys are built on a null handle: the name comes from the path alone. A backslash at the
  // end is passed over, and an empty path gives an empty name.
  Common::WinRegKey trailing(nullptr, u"A\\B\\", true);
  ASSERT_TRUE(trailing.GetName(name).IsEmpty());
  EXPECT_EQ(name, u"B");
  Common::WinRegKey root(nullptr, u"", true);
  ASSERT_TRUE(root.GetName(name).IsEmpty());
  EXPECT_EQ(name, u"");

  std::unique_ptr<RegKey> readOnly;
  ASSERT_TRUE(Common::CreateWindowsRegistry(PlatformReg::LocalMachine(), u"S", true, 0, readOnly).IsEmpty());
  // Creating through a read-only key gives the same code as a missing key, so the open through the
  // writable key_ is what proves that Other was not made.
  EXPECT_EQ(readOnly->CreateSubkey(u"Other", sub, 0).GetCode(), 0xBE0081u);
  EXPECT_EQ(key_->OpenSubkey(u"Other", sub).GetCode(), 0xBE0081u) << "nothing was created";

  std::unique_ptr<RegValue> v;
  EXPECT_EQ(key_->OpenValue(u"Nope", v).GetCode(), 0xBE0082u);
  EXPECT_EQ(key_->DeleteValue(u"Nope").GetCode(), 0xBE0082u);
  EXPECT_EQ(key_->DeleteSubkey(u"Nope").GetCode(), 0xBE0081u);
  // New still contains Deep, so success here shows that DeleteSubkey removes a key together with
  // its children.
  EXPECT_TRUE(key_->DeleteSubkey(u"New").IsEmpty());
  EXPECT_EQ(key_->OpenSubkey(u"New", sub).GetCode(), 0xBE0081u);
}

TEST_F(LiveRegistryTest, Iterators) {
  std::unique_ptr<RegKey> empty;
  ASSERT_TRUE(key_->OpenSubkey(u"Empty", empty).IsEmpty());
  auto values = empty->GetValueIterator();
  EXPECT_FALSE(values->IsValid());
  // Past the end, or on an empty key, Current gives null rather than an error.
  EXPECT_EQ(values->Current(), nullptr);
  int count = 0;
  for (auto it = key_->GetValueIterator(); it->IsValid(); it->Next()) ++count;
  // The seven values that SetUp wrote to S; the subkey Empty is not counted among them.
  EXPECT_EQ(count, 7);
  auto keys = key_->GetKeyIterator();
  ASSERT_TRUE(keys->IsValid());
  std::unique_ptr<RegKey> k = keys->Current();
  ASSERT_TRUE(k);
  std::u16string name;
  ASSERT_TRUE(k->GetName(name).IsEmpty());
  EXPECT_EQ(name, u"Empty");
  keys->Next();
  EXPECT_FALSE(keys->IsValid());
}

}  // namespace

namespace {

// A key and one value of the live registry by their path: read-only and
// writable opens, a missing key's error, a value of another kind. What was
// written is read back by hivexregedit from the registry file as it stands.
TEST_F(LiveRegistryTest, KeysAndValuesByPath) {
  RegValueData data;
  ASSERT_TRUE(Common::GetRegistryValueByPath(PlatformReg::LocalMachine(), u"S", u"Dword", data).IsOk());
  EXPECT_EQ(std::get<std::uint32_t>(data), 42u);
  // S exists but None does not, so the error comes from opening the key, before the value name
  // matters.
  const Common::Error missing = Common::GetRegistryValueByPath(PlatformReg::LocalMachine(), u"S\\None", u"Dword", data);
  EXPECT_EQ(missing.GetCode(), Common::RegistryMessageId(0x81));
  std::uint32_t number = 0;
  std::unique_ptr<RegKey> key;
  ASSERT_TRUE(Common::OpenRegistryKeyByPath(PlatformReg::LocalMachine(), u"S\\Empty", key, false).IsOk());
  ASSERT_TRUE(key);
  // Written does not exist yet, so SetRegistryValue fails to open it and goes on to create it.
  ASSERT_TRUE(Common::SetRegistryValue(*key, u"Written", RegValueData{std::uint32_t{7}}).IsOk());
  ASSERT_TRUE(Common::OpenRegistryKeyByPath(PlatformReg::LocalMachine(), u"S", key, true).IsOk());
  // Text opens and reads without error; the mismatch arises when its data is taken as a 32-bit
  // number.
  EXPECT_EQ(Common::RegistryReadValue(*key, u"Text", number).GetCode(), Common::kRegValueTypeMismatch);

  const std::vector<std::uint8_t> bytes = testkit::ReadFile(dir_ / "registry.reg");
  std::string text(bytes.begin(), bytes.end());
  // Drops the first line, the registry editor's header, leaving the key sections for the merge.
  text = text.substr(text.find('\n') + 1);
  // Moves the sections from S to HIVE, the prefix used for the merge, so S\Empty becomes \Empty in
  // the hive. The 21 replaced characters are the length of the search text, and the new text does
  // not match it, so the loop ends.
  for (std::size_t at = 0; (at = text.find("[HKEY_LOCAL_MACHINE\\S", at)) != std::string::npos;)
    text.replace(at, 21, "[HKEY_LOCAL_MACHINE\\HIVE");
  const auto hive = dir_ / "merged.hive";
  testkit::MakeMergedHive(hive, text);
  EXPECT_EQ(testkit::RunOk({"hivexget", hive.string(), "\\Empty", "Written"}), "7\n");
}

}  // namespace
