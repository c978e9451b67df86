/*
 * Tests the Windows-style security helpers on top of the Platform layer: SID text, token
 * privileges, access lists and COM initialisation. Failures are reported twice, by the return
 * value and by the thread's last error or a stored code, and the tests check both. The process
 * token is shared state that the privilege tests switch, so their fixture sets it back afterwards.
 */
#include "core/common/security.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include <unistd.h>

#include "core/platform/system/win_error.h"

namespace {

std::u16string SidText(const Platform::Sid& sid) {
  char16_t buffer[Common::kSidTextCapacity];
  EXPECT_TRUE(Common::SidToString(buffer, Common::kSidTextCapacity, &sid));
  return buffer;
}

TEST(SidTest, TextFormsRoundTrip) {
  // Numbers follow C notation, so 0x10 is 16 and 010 is 8. An authority that does not fit 32 bits
  // is printed in lower-case hex, the others in decimal. "S-1-5" is valid without sub-authorities,
  // but "S-1" lacks the authority, and the leading S must be upper case.
  struct Case {
    const char16_t* in;
    const char16_t* out;  // null: rejected
  } cases[] = {
      {u"S-1-5-32-544", u"S-1-5-32-544"},
      {u"S-1-5", u"S-1-5"},
      {u"S-1-0x10-1", u"S-1-16-1"},
      {u"S-1-010-1", u"S-1-8-1"},  // a leading 0 is octal
      {u"S-1-0x123456789ABC-7", u"S-1-0x123456789abc-7"},
      {u"S-1-5-21-1-2-3-4-5-6-7", u"S-1-5-21-1-2-3-4-5-6-7"},
      {u"S-1-5-4294967295", u"S-1-5-4294967295"},
      {u"S-2-5-32", nullptr},
      {u"S-1", nullptr},
      {u"s-1-5", nullptr},
      {u"X-1-5", nullptr},
      {u"", nullptr},
  };
  for (const Case& c : cases) {
    auto sid = Common::StringToSid(c.in);
    if (!c.out) {
      EXPECT_EQ(sid, nullptr);
      EXPECT_EQ(Platform::GetLastError(), Platform::kErrorInvalidParameter);
      continue;
    }
    ASSERT_NE(sid, nullptr);
    EXPECT_EQ(SidText(*sid), c.out);
  }
  EXPECT_EQ(Common::StringToSid(nullptr), nullptr);
}

TEST(SidTest, BufferIsBoundsChecked) {
  auto sid = Common::StringToSid(u"S-1-5-32-544");
  ASSERT_NE(sid, nullptr);
  char16_t small[12];
  // The marker proves that a refused call leaves the buffer untouched, without even writing a
  // terminator.
  small[0] = u'x';
  EXPECT_FALSE(Common::SidToString(small, 12, sid.get()));  // needs 13 with the terminator
  EXPECT_EQ(Platform::GetLastError(), Platform::kErrorInsufficientBuffer);
  EXPECT_EQ(small[0], u'x');
  char16_t exact[13];
  EXPECT_TRUE(Common::SidToString(exact, 13, sid.get()));
  EXPECT_EQ(std::u16string(exact), u"S-1-5-32-544");
  EXPECT_FALSE(Common::SidToString(nullptr, 100, sid.get()));
  EXPECT_EQ(Platform::GetLastError(), Platform::kErrorInvalidParameter);
  Platform::Sid bad;
  bad.revision = 2;
  EXPECT_FALSE(Common::SidToString(exact, 13, &bad));
  EXPECT_FALSE(Common::SidToString(exact, 13, nullptr));

  // The longest text fits the documented capacity.
  Platform::Sid longest;
  longest.authority = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  longest.subAuthorityCount = 15;
  longest.subAuthority.fill(0xFFFFFFFF);
  std::u16string text = SidText(longest);
  // "S-1-" takes 4 characters, the hex authority 14, and 15 sub-authorities of a hyphen and ten
  // digits 165. That makes 183, or 184 with the terminator.
  EXPECT_EQ(text.size() + 1, Common::kSidTextCapacity);
}

class PrivilegeTest : public ::testing::Test {
 protected:
  // Runs after a failed assertion as well, so later tests find a token that matches the real
  // effective user again.
  void TearDown() override { Platform::SetProcessTokenForTesting(geteuid() == 0); }
};

TEST_F(PrivilegeTest, HeldWhenPrivilegedAndEnabledOnlyThen) {
  Platform::SetProcessTokenForTesting(true);
  bool read = false;
  // A token argument of 0 asks about the process itself. The flag tells whether the token could be
  // read, which is separate from the answer: an unprivileged process gives false with the flag
  // still true.
  EXPECT_TRUE(Common::TokenHasPrivilege("SeShutdownPrivilege", 0, &read));
  EXPECT_TRUE(read);
  EXPECT_TRUE(Common::EnablePrivilege("SeShutdownPrivilege", 0, true));
  // Privilege names are matched without regard to case.
  EXPECT_TRUE(Common::EnablePrivilege("seshutdownprivilege", 0, false));
  EXPECT_FALSE(Common::EnablePrivilege("SeNoSuchPrivilege", 0, true));

  Platform::SetProcessTokenForTesting(false);
  EXPECT_FALSE(Common::TokenHasPrivilege("SeShutdownPrivilege", 0, &read));
  EXPECT_TRUE(read);
  // Cleared first, so that the code found below must come from this call.
  Platform::SetLastError(0);
  EXPECT_FALSE(Common::EnablePrivilege("SeShutdownPrivilege", 0, true));
  EXPECT_EQ(Platform::GetLastError(), Platform::kErrorNotAllAssigned);
  EXPECT_TRUE(Common::TokenHasPrivilege("SeChangeNotifyPrivilege", 0, &read));
}

TEST_F(PrivilegeTest, TokenInformationOfAGivenToken) {
  Platform::Handle user = Platform::CreateUserToken(1234, {"SeBackupPrivilege", "SeRestorePrivilege"});
  std::uint32_t length = 0;
  auto info = Common::GetTokenInformationAlloc(Platform::TokenInformationClass::Privileges, user, &length);
  ASSERT_NE(info, nullptr);
  // The length covers the header and one entry for each of the two privileges given above.
  EXPECT_EQ(length, sizeof(Platform::TokenPrivilegesHeader) + 2 * sizeof(Platform::LuidAndAttributes));
  EXPECT_TRUE(Common::TokenHasPrivilege("SeRestorePrivilege", user, nullptr));
  EXPECT_FALSE(Common::TokenHasPrivilege("SeShutdownPrivilege", user, nullptr));
  auto userInfo = Common::GetTokenInformationAlloc(Platform::TokenInformationClass::User, user, &length);
  ASSERT_NE(userInfo, nullptr);
  Platform::TokenUserInfo u;
  // The result is a raw byte buffer, so the structure is copied out instead of being read in
  // place.
  std::memcpy(&u, userInfo.get(), sizeof u);
  EXPECT_EQ(SidText(u.user), u"S-1-22-1-1234");
  // The caller's token stays open; a bad one gives nothing.
  EXPECT_TRUE(Platform::CloseHandle(user));
  // The handle is closed by now. The length must be reset to 0, not left at the value of the
  // earlier query.
  EXPECT_EQ(Common::GetTokenInformationAlloc(Platform::TokenInformationClass::User, user, &length), nullptr);
  EXPECT_EQ(length, 0u);
}

TEST(SecurityAttributesTest, PrincipalsBecomeTheAccessList) {
  {
    // A null principal ends the list, so this one is empty: no descriptor is built, and that is
    // not an error.
    Common::SecurityAttributes none({{nullptr, 0, 0}});
    EXPECT_EQ(none.Descriptor(), nullptr);
    EXPECT_EQ(none.Error(), 0u);
  }
  // "!CurrentUser" is matched without regard to case and becomes the SID of the effective user.
  // The entry after the null principal must not appear in the result.
  Common::SecurityAttributes sa({{u"!cUrUsEr", 0x10000000, 3}, {u"S-1-5-32-544", 0x1F01FF, 0}, {nullptr, 0, 0},
                                 {u"S-1-5-18", 1, 0}});
  ASSERT_NE(sa.Descriptor(), nullptr);
  EXPECT_EQ(sa.Error(), 0u);
  const auto& dacl = sa.Descriptor()->dacl;
  ASSERT_EQ(dacl.size(), 2u);  // the list ends at the null principal
  const std::string uid = std::to_string(geteuid());
  EXPECT_EQ(SidText(dacl[0].trustee), u"S-1-22-1-" + std::u16string(uid.begin(), uid.end()));
  EXPECT_EQ(dacl[0].accessMask, 0x10000000u);
  EXPECT_EQ(dacl[0].inheritance, 3u);
  EXPECT_EQ(SidText(dacl[1].trustee), u"S-1-5-32-544");

  // One unreadable principal discards the whole list, including the valid entry before it, so no
  // partial access list comes out.
  Common::SecurityAttributes bad({{u"S-1-5-32-544", 1, 0}, {u"not a sid", 1, 0}});
  EXPECT_EQ(bad.Descriptor(), nullptr);
  EXPECT_EQ(bad.Error(), Platform::kErrorInvalidParameter);
}

TEST(ComInitializerTest, OtherModelIsUsableAndNotUndone) {
  // COM initialisation is counted per thread, so a fresh thread starts at zero whatever other
  // tests did.
  std::thread([] {
    {
      Common::ComInitializer first(Platform::kCoInitApartmentThreaded);
      EXPECT_FALSE(first.Failed());
      {
        Common::ComInitializer other(Platform::kCoInitMultithreaded);
        EXPECT_FALSE(other.Failed());
        // The thread already has a model, so this request changes nothing. The object still counts
        // as usable, but its destructor must not undo an initialisation it did not make.
        EXPECT_EQ(other.Result(), Platform::kRpcEChangedMode);
      }
      EXPECT_EQ(Platform::CoInitializeCount(), 1);  // the other model did not uninitialise
      Common::ComInitializer same(Platform::kCoInitApartmentThreaded);
      // A repeat with the same model reports S_FALSE but does add to the count, so this object has
      // to uninitialise as well for the count to reach 0 below.
      EXPECT_EQ(same.Result(), Platform::kSFalse);
    }
    EXPECT_EQ(Platform::CoInitializeCount(), 0);
  }).join();
}

}  // namespace
