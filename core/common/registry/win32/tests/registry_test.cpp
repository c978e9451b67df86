/*
 * Exercises the registry wrapper and the forced key deletion against a small registry file that is
 * written afresh for each fixture test. An environment variable carries the file's path to the
 * platform layer, and the fixture's wrapper is bound to the local machine root with no view bit.
 * The forced deletion tests also replace the process token and put denying permissions on keys
 * first, so that plain deletion is refused and the ownership route has to do the work.
 */
#include "core/common/registry/win32/registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "core/common/security.h"
#include "core/platform/system/security.h"
#include "testing/testkit.h"

namespace {

namespace R = PlatformReg;
using Windows::Registry;

class RegistryWrapperTest : public ::testing::Test {
 protected:
  // The wrapper member is built before this runs. That works because it opens keys per call, so
  // the variable and the file are in place before the first key is opened.
  void SetUp() override {
    ::setenv("CORVANE_REGISTRY", (dir_ / "registry.reg").c_str(), 1);
    // The order of the values matters: the enumeration test expects index 3 of S to be Dword,
    // after Binary4, Dword8 and Dword2.
    testkit::WriteFile(dir_ / "registry.reg",
                       "Windows Registry Editor Version 5.00\n\n"
                       "[HKEY_LOCAL_MACHINE\\S]\n"
                       "\"Binary4\"=hex:2a,00,00,00\n"
                       "\"Dword8\"=hex(4):01,00,00,00,00,00,00,00\n"
                       "\"Dword2\"=hex(4):07,00\n"
                       "\"Dword\"=dword:fffffffe\n"
                       "\"Terminated\"=\"text\"\n"
                       "\"Bare\"=hex(1):74,00,65,00,78,00,74,00\n"
                       "\"Empty\"=hex(1):\n"
                       "\"Expand\"=hex(2):25,00,43,00,4f,00,52,00,56,00,5f,00,54,00,25,00,2f,00,78,00,00,00\n"
                       "[HKEY_LOCAL_MACHINE\\T\\A\\A1]\n[HKEY_LOCAL_MACHINE\\T\\A\\A2\\Deep]\n[HKEY_LOCAL_MACHINE\\T\\B]\n");
  }
  // Without this, a later test outside the fixture would inherit the path of this test's file.
  void TearDown() override { ::unsetenv("CORVANE_REGISTRY"); }
  testkit::TempDir dir_;
  Registry reg_{R::LocalMachine(), 0};
};

TEST_F(RegistryWrapperTest, DwordNeedsExactlyFourBytesOfAnyType) {
  struct Case {
    const char16_t* name;
    // Length decides, not type: Binary4 holds 2a 00 00 00, low byte first, and gives 42, while
    // Dword8 and Dword2 carry the dword type with 8 and 2 bytes and give the default 99.
    std::uint32_t expected;
  } cases[] = {{u"Binary4", 42}, {u"Dword8", 99}, {u"Dword2", 99}, {u"Dword", 0xFFFFFFFE}, {u"Missing", 99}};
  for (const auto& c : cases) EXPECT_EQ(reg_.GetDword(u"S", c.name, 99), c.expected) << std::u16string(c.name).size();
  EXPECT_EQ(reg_.GetDword(u"NoKey", u"Dword", 99), 99u);
}

TEST_F(RegistryWrapperTest, StringsWithAndWithoutTerminator) {
  EXPECT_EQ(reg_.GetString(u"S", u"Terminated", u"d"), u"text");
  EXPECT_EQ(reg_.GetString(u"S", u"Bare", u"d"), u"text");
  // A value that exists with no data gives the default, just like a missing one.
  EXPECT_EQ(reg_.GetString(u"S", u"Empty", u"d"), u"d");
  EXPECT_EQ(reg_.GetString(u"S", u"Missing", u"d"), u"d");
  ::setenv("CORV_T", "/opt", 1);
  EXPECT_EQ(reg_.GetExpandedString(u"S", u"Expand", u""), u"/opt/x");
  EXPECT_EQ(reg_.GetString(u"S", u"Expand", u""), u"%CORV_T%/x");
  ::unsetenv("CORV_T");
  EXPECT_EQ(reg_.GetExpandedString(u"S", u"Expand", u""), u"%CORV_T%/x");  // unset names stay

  ASSERT_TRUE(reg_.SetString(u"New\\Key", u"Name", u"abc", R::kRegSz));
  std::uint32_t size = 0, type = 0;
  ASSERT_TRUE(reg_.QueryValue(u"New\\Key", u"Name", &size, &type, nullptr));
  // Three characters of 2 bytes each; a stored terminator would make this 8.
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(type, R::kRegSz);
  EXPECT_EQ(reg_.GetString(u"New\\Key", u"Name", u""), u"abc");
  ASSERT_TRUE(reg_.SetDword(u"New", u"N", 7));
  // Key and value names match without regard to case: written as New and N, read as new and n.
  EXPECT_EQ(reg_.GetDword(u"new", u"n", 0), 7u);

  char buf[8];
  EXPECT_EQ(reg_.GetBinary(u"S", u"Dword8", buf, 4), 8u);  // too large: size only
  EXPECT_EQ(reg_.GetBinary(u"S", u"Binary4", buf, 8), 4u);
  EXPECT_EQ(buf[0], 42);
  EXPECT_EQ(reg_.GetBinary(u"S", u"Missing", buf, 8), 0u);
}

TEST_F(RegistryWrapperTest, KeysValuesAndNotFound) {
  long error = -1;
  EXPECT_TRUE(reg_.OpenKey(u"T\\A", 0, true, &error));
  EXPECT_EQ(error, 0);
  EXPECT_FALSE(reg_.OpenKey(u"T\\Z", 0, true, &error));
  EXPECT_EQ(error, R::kFileNotFound);
  // T\Z is missing as well, so this also shows that creation fills in the intermediate keys.
  EXPECT_TRUE(reg_.CreateKey(u"T\\Z\\Y", 0, nullptr, &error));
  EXPECT_TRUE(reg_.OpenKey(u"T\\Z\\Y", 0, false, &error));

  std::u16string name;
  ASSERT_TRUE(reg_.EnumKey(u"T", 0, name));
  EXPECT_EQ(name, u"A");
  // T now holds A, B and the Z created above at indices 0 to 2, so 3 is the first index past the
  // end.
  EXPECT_FALSE(reg_.EnumKey(u"T", 3, name));
  std::uint32_t type = 0, size = 0;
  ASSERT_TRUE(reg_.EnumValue(u"S", 3, name, &type, &size));
  EXPECT_EQ(name, u"Dword");
  EXPECT_EQ(type, R::kRegDword);

  // Starts as true so that the check after the call proves the wrapper cleared it.
  bool notFound = true;
  EXPECT_FALSE(reg_.DeleteValue(u"NoSuchKey", u"V", &notFound));
  EXPECT_FALSE(notFound);  // the key could not be opened: not a missing value
  EXPECT_FALSE(reg_.DeleteValue(u"S", u"NoSuchValue", &notFound));
  EXPECT_TRUE(notFound);
  EXPECT_TRUE(reg_.DeleteValue(u"S", u"Dword", &notFound));
  EXPECT_FALSE(reg_.QueryValue(u"NoSuchKey", u"V", &size, &type, &notFound));
  EXPECT_FALSE(notFound);
}

// A has a child with a child of its own, so one level of subkey deletion would not be enough; the
// sibling B must survive.
TEST_F(RegistryWrapperTest, DeleteKeyRemovesTheWholeTree) {
  bool notFound = true;
  ASSERT_TRUE(reg_.DeleteKey(u"T\\A", &notFound));
  EXPECT_FALSE(notFound);
  long error = 0;
  EXPECT_FALSE(reg_.OpenKey(u"T\\A", 0, true, &error));
  EXPECT_TRUE(reg_.OpenKey(u"T\\B", 0, true, &error));
  EXPECT_FALSE(reg_.DeleteKey(u"T\\A", &notFound));
  EXPECT_TRUE(notFound);
}

TEST(RegistryViews, ModesGiveViewBits) {
  EXPECT_EQ(Registry(R::LocalMachine(), 0).ViewBits(), 0u);
  EXPECT_EQ(Registry(R::LocalMachine(), 1).ViewBits(), R::kKeyWow64_64);
  EXPECT_EQ(Registry(R::LocalMachine(), 2).ViewBits(), R::kKeyWow64_64);
  EXPECT_EQ(Registry(R::LocalMachine(), 3).ViewBits(), R::kKeyWow64_32);
  EXPECT_EQ(Registry(R::LocalMachine(), 4).ViewBits(), 0u);
}

// Gives the key a different owner and denies the current user all access. It opens the key with
// full access first, so it works once per key and only while the path can still be reached.
void Deny(const std::u16string& path) {
  R::HKEY key = nullptr;
  ASSERT_EQ(R::OpenKeyEx(R::LocalMachine(), path, 0, R::kKeyAllAccess, &key), R::kSuccess);
  R::SecurityDescriptor sd{"S-1-5-18", true, {{R::CurrentUserSid(), R::kKeyAllAccess, false, 0}}};
  ASSERT_EQ(R::SetKeySecurity(key, R::kOwnerSecurityInformation | R::kDaclSecurityInformation, sd), R::kSuccess);
  R::CloseKey(key);
}

// Reads the effective token's privilege list and tells whether the take-ownership privilege is
// switched on. A privilege that is absent gives false, the same as one that is held but disabled.
bool TakeOwnershipEnabled() {
  Platform::Luid luid;
  Platform::LookupPrivilegeValue("SeTakeOwnershipPrivilege", &luid);
  std::uint32_t length = 0;
  auto info = Common::GetTokenInformationAlloc(Platform::TokenInformationClass::Privileges, 0, &length);
  Platform::TokenPrivilegesHeader header;
  std::memcpy(&header, info.get(), sizeof header);
  for (std::uint32_t i = 0; i < header.count; ++i) {
    Platform::LuidAndAttributes e;
    // Entries follow the header directly in a plain byte buffer, so each is copied out instead of
    // being read through a cast pointer.
    std::memcpy(&e, info.get() + sizeof header + i * sizeof e, sizeof e);
    if (e.luid == luid) return (e.attributes & Platform::kPrivilegeEnabled) != 0;
  }
  return false;
}

TEST_F(RegistryWrapperTest, ForcedDeletionTakesOwnershipOfProtectedKeys) {
  Platform::SetProcessTokenForTesting(true);  // an administrator: privileges held, not enabled
  // Children first: once a parent denies everything its children cannot be reached.
  Deny(u"T\\A\\A2\\Deep");
  Deny(u"T\\A\\A1");
  Deny(u"T\\A");
  bool notFound = false;
  // Plain deletion has to fail here; otherwise the success on the next line would say nothing
  // about the forced procedure.
  EXPECT_FALSE(reg_.DeleteKey(u"T\\A", &notFound));
  EXPECT_EQ(Windows::DeleteKeyForced(R::LocalMachine(), u"T\\A", 0), R::kSuccess);
  long error = 0;
  EXPECT_FALSE(reg_.OpenKey(u"T\\A", 0, true, &error));
  EXPECT_EQ(error, R::kFileNotFound);
  EXPECT_FALSE(TakeOwnershipEnabled());  // put back as it was

  // An ordinary key goes at the first attempt; a missing one reports so.
  EXPECT_EQ(Windows::DeleteKeyForced(R::LocalMachine(), u"T\\B", 0), R::kSuccess);
  EXPECT_EQ(Windows::DeleteKeyForced(R::LocalMachine(), u"T\\B", 0), R::kFileNotFound);
}

TEST_F(RegistryWrapperTest, ForcedDeletionWithoutThePrivilegeFails) {
  Platform::SetProcessTokenForTesting(false);  // an ordinary user
  Deny(u"T\\B");
  // Ownership cannot be taken without the privilege, so the caller gets the access error and not a
  // success or a missing-key code.
  EXPECT_EQ(Windows::DeleteKeyForced(R::LocalMachine(), u"T\\B", 0), R::kAccessDenied);
}

}  // namespace
