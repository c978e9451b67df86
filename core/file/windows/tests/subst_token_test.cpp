/*
 * Checks two things about paths on a network share: that the calling thread runs under a logon
 * provider's token while an executor is in scope, and how a password given to a directory reaches
 * the network. The ScopeTest cases register a provider, build executors in inner blocks and
 * compare the thread's user before, inside and after. The PasswordTest cases read back the connect
 * calls recorded by a simulated network. Provider, thread token and simulated network outlive a
 * single test, so the TearDown methods put them back.
 */
#include "core/file/windows/subst_token.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>

#include "core/file/windows/winnt_dir.h"
#include "core/platform/system/network.h"
#include "core/platform/system/win_error.h"

namespace subst_token_test {

using Platform::Handle;

// The user a thread runs as: its impersonation token's, or -1 without one.
long ThreadUid() {
  const Handle t = Platform::OpenThreadToken(Platform::kTokenQuery, true);
  if (t == Platform::kInvalidHandle) return -1;
  std::uint32_t uid = 0;
  EXPECT_TRUE(Platform::TokenUid(t, &uid));
  Platform::CloseHandle(t);
  return uid;
}

// Hands out one token for every network path.
class OneTokenProvider : public NetworkLogonProvider {
 public:
  explicit OneTokenProvider(Handle token) : token_(token) {}
  Common::Error GetToken(const std::u16string& path, Handle& token) override {
    paths.push_back(path);
    token = token_;
    return {};
  }
  Common::Error SetCredentials(const std::u16string& path, const std::u16string& user,
                               const std::u16string&) override {
    credentials.push_back(path + u"|" + user);
    return {};
  }
  std::vector<std::u16string> paths, credentials;

 private:
  // Borrowed: the test that created the token closes it.
  Handle token_;
};

class ScopeTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The providers are locals of the test bodies, so the registered pointer is cleared here, even
    // after an ASSERT has left a body early.
    SetNetworkLogonProvider(nullptr);
    Platform::RevertToSelf();
  }
};

TEST_F(ScopeTest, WithoutAProviderNothingIsImpersonated) {
  // Starting with an error shows that the constructor clears out rather than leaving it as it was.
  Common::Error out = MakeFileError(CORVANE_HERE, Msg::Id::FileReadError);
  {
    TokenSubstitutionExecutor scope(u"\\\\?\\UNC\\server\\share\\f", out);
    EXPECT_TRUE(out.IsEmpty());
    EXPECT_EQ(ThreadUid(), -1);
  }
  EXPECT_EQ(ThreadUid(), -1);
}

TEST_F(ScopeTest, TheThreadLeavesEveryScopeWithTheTokenItHad) {
  const Handle share = Platform::CreateUserToken(4242, {});
  const Handle own = Platform::CreateUserToken(777, {});
  OneTokenProvider provider(share);
  SetNetworkLogonProvider(&provider);
  for (const bool impersonating : {false, true}) {
    if (impersonating) ASSERT_TRUE(Platform::ImpersonateLoggedOnUser(own));
    // This is -1 in the first pass and 777 in the second: the scope has to bring back the token it
    // found, and a plain revert would fail the second pass.
    const long before = ThreadUid();
    Common::Error out;
    {
      TokenSubstitutionExecutor scope(u"\\\\server\\share\\f", out);
      EXPECT_FALSE(out.HasError());
      EXPECT_EQ(ThreadUid(), 4242);
    }
    EXPECT_EQ(ThreadUid(), before);
    {
      TokenSubstitutionExecutor local(u"\\\\?\\C:\\f", out);  // a local path keeps the thread's token
      EXPECT_EQ(ThreadUid(), before);
    }
  }
  // The provider is asked with the long form, although the scope was given \\server\share\f.
  EXPECT_EQ(provider.paths.front(), u"\\\\?\\UNC\\server\\share\\f");

  // A token that cannot be impersonated fails the scope and still restores.
  OneTokenProvider broken(static_cast<Handle>(0x7777));
  SetNetworkLogonProvider(&broken);
  // Still 777 here, left over from the second pass of the loop.
  const long before = ThreadUid();
  Common::Error out;
  {
    TokenSubstitutionExecutor scope(u"\\\\server\\share\\f", out);
    EXPECT_EQ(out.GetCode(), Msg::Id::FileAccessDenied);
  }
  EXPECT_EQ(ThreadUid(), before);
  Platform::CloseHandle(share);
  Platform::CloseHandle(own);
}

TEST_F(ScopeTest, TwoPathsUnderDifferentTokensAreRefused) {
  const Handle share = Platform::CreateUserToken(4242, {});
  OneTokenProvider provider(share);
  SetNetworkLogonProvider(&provider);
  Common::Error out;
  {
    TokenSubstitutionExecutor scope(u"\\\\?\\UNC\\server\\share\\a", u"\\\\?\\C:\\b", out);
    // The first path asks for 4242 and the local one for the thread's own token; as a thread has
    // one token at a time, the scope takes neither.
    EXPECT_EQ(out.GetCode(), Msg::Id::FileAccessDenied);
    EXPECT_EQ(ThreadUid(), -1);
  }
  {
    TokenSubstitutionExecutor scope(u"\\\\?\\UNC\\server\\share\\a", u"\\\\?\\UNC\\server\\share\\b", out);
    // The same out held FileAccessDenied from the block above, so success has to clear it.
    EXPECT_FALSE(out.HasError());
    EXPECT_EQ(ThreadUid(), 4242);
  }
  EXPECT_EQ(ThreadUid(), -1);
  // A rename between a share and a local disk goes nowhere.
  winnt_dir share_dir(u"\\\\server\\share\\");
  share_dir.Rename(u"a", u"C:\\b");
  EXPECT_EQ(share_dir.LastError().GetCode(), Msg::Id::FileAccessDenied);
  Platform::CloseHandle(share);
}

TEST_F(ScopeTest, SetPasswordGoesToTheProviderForSharesOnly) {
  OneTokenProvider provider(0);
  SetNetworkLogonProvider(&provider);
  winnt_dir share(u"\\\\server\\share\\dir\\");
  share.SetPassword(u"bob", u"pw", nullptr);
  EXPECT_FALSE(share.Failed());
  ASSERT_EQ(provider.credentials.size(), 1u);
  EXPECT_EQ(provider.credentials[0], u"\\\\?\\UNC\\server\\share\\dir\\|bob");
  winnt_dir local(u"C:\\data\\");
  local.SetPassword(u"bob", u"pw", nullptr);
  EXPECT_EQ(local.LastError().GetCode(), Msg::Id::FileNotSupported);
}

class PasswordTest : public ::testing::Test {
 protected:
  void TearDown() override { Platform::SetNetworkForTesting(std::nullopt); }
};

TEST_F(PasswordTest, AConnectedDriveNeedsNoConnection) {
  // With Z: already connected, the password is not used: no error and no connect call.
  Platform::SetNetworkForTesting(std::vector<Platform::NetResource>{{u"Z:", u"\\\\srv\\share", u""}});
  winnt_dir z(u"Z:\\dir\\");
  z.SetPassword(u"bob", u"pw", nullptr);
  EXPECT_FALSE(z.Failed());
  EXPECT_TRUE(Platform::ConnectCallsForTesting().empty());
}

TEST_F(PasswordTest, AShareIsConnectedThroughItsServerAsServerUser) {
  Platform::SetNetworkForTesting(std::vector<Platform::NetResource>{});
  winnt_dir share(u"\\\\server\\share\\dir\\");
  share.SetPassword(u"bob", u"pw", nullptr);
  EXPECT_FALSE(share.Failed());
  const auto calls = Platform::ConnectCallsForTesting();
  ASSERT_EQ(calls.size(), 1u);
  // The connection goes to the server and not to the share. A user without a domain gets the
  // server's name in front, bob becoming server\bob, while dom\bob below is passed on unchanged.
  EXPECT_EQ(calls[0].remoteName, u"\\\\server");
  EXPECT_EQ(calls[0].userName, u"server\\bob");
  EXPECT_EQ(calls[0].flags, 0u);  // no owner window: no prompt

  // Setting the network again also starts a new list of calls, which is why at(0) is the call for
  // dom\bob.
  Platform::SetNetworkForTesting(std::vector<Platform::NetResource>{});
  share.SetPassword(u"dom\\bob", u"pw", nullptr);
  EXPECT_EQ(Platform::ConnectCallsForTesting().at(0).userName, u"dom\\bob");
}

TEST_F(PasswordTest, ConflictingSessionsAreRetriedThenCancelled) {
  Platform::SetNetworkForTesting(std::vector<Platform::NetResource>{
      {u"", u"\\\\SERVER\\other", u""}, {u"", u"\\\\elsewhere\\x", u""}});
  // 1219 is Windows' code for a session under other credentials. The server is tried first, then
  // the share; after both conflict, the old connections to that server are cancelled and the
  // server is tried once more, which the 0 lets succeed.
  Platform::QueueConnectAnswersForTesting({1219, 1219, 0});
  winnt_dir share(u"\\\\server\\share\\dir\\");
  share.SetPassword(u"bob", u"pw", nullptr);
  EXPECT_FALSE(share.Failed());
  const auto calls = Platform::ConnectCallsForTesting();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].remoteName, u"\\\\server");
  EXPECT_EQ(calls[1].remoteName, u"\\\\server\\share");
  EXPECT_EQ(calls[2].remoteName, u"\\\\server");
  bool otherLeft = false, elsewhereLeft = false;
  for (const auto& r : Platform::NetworkConnectionsForTesting()) {
    otherLeft |= r.remoteName == u"\\\\SERVER\\other";
    elsewhereLeft |= r.remoteName == u"\\\\elsewhere\\x";
  }
  // SERVER was matched without regard to case, while the connection to another server stays.
  EXPECT_FALSE(otherLeft);
  EXPECT_TRUE(elsewhereLeft);

  // A refusal that persists is reported with its own message.
  Platform::SetNetworkForTesting(std::vector<Platform::NetResource>{});
  Platform::QueueConnectAnswersForTesting({5, 5});
  share.SetPassword(u"bob", u"bad", nullptr);
  EXPECT_EQ(share.LastError().GetCode(), Msg::Id::FileAccessDenied);
}

TEST_F(PasswordTest, LocalDisksAndTheDriveListHaveNoShare) {
  Platform::SetNetworkForTesting(std::vector<Platform::NetResource>{});
  winnt_dir local(u"C:\\data\\");
  local.SetPassword(u"bob", u"pw", nullptr);
  EXPECT_EQ(local.LastError().GetCode(), Msg::Id::FileNotSupported);
  winnt_dir list(u"");
  list.SetPassword(u"bob", u"pw", nullptr);
  EXPECT_EQ(list.LastError().GetCode(), Msg::Id::FileNotSupported);
  EXPECT_TRUE(Platform::ConnectCallsForTesting().empty());
}

}  // namespace subst_token_test
