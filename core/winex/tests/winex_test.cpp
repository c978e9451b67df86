/*
 * Checks the Windows helpers for shutdown, WOW64, system information, network connections and
 * delay-loaded modules against a simulated system. Its state is process-wide: a test first scripts
 * answers, registry text, modules or connections, then calls the helper and inspects both the
 * returned code and what the system recorded. The fixture resets that state around each test, so a
 * test may leave its own settings behind, apart from environment variables it sets itself. Module
 * errors are thrown, while the shutdown and network helpers with a result return a code.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/platform/system/modules.h"
#include "core/platform/system/security.h"
#include "core/platform/system/shutdown.h"
#include "core/platform/system/win_error.h"
#include "core/winex/delay_load.h"
#include "core/winex/winex.h"
#include "messages/core_winex_ids.h"
#include "testing/testkit.h"

namespace {

using Platform::ShutdownRequest;

// Each test gets its own registry file and clean stand-ins.
class WinexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("CORVANE_REGISTRY", (dir_ / "registry.reg").c_str(), 1);
    WriteRegistry("");
    Platform::SetProcessTokenForTesting(true);
    Platform::ResetShutdownForTesting();
    Platform::ResetModulesForTesting();
  }
  void TearDown() override {
    unsetenv("CORVANE_REGISTRY");
    Platform::SetProcessTokenForTesting(geteuid() == 0);
    Platform::ResetShutdownForTesting();
    Platform::ResetModulesForTesting();
    Platform::SetWow64ForTesting(std::nullopt);
    Platform::SetNetworkForTesting(std::nullopt);
  }
  void WriteRegistry(const std::string& body) {
    testkit::WriteFile(dir_ / "registry.reg", "Windows Registry Editor Version 5.00\r\n\r\n" + body);
  }
  testkit::TempDir dir_;
};

TEST_F(WinexTest, ShutdownIsRecordedAndReportedAsNotDone) {
  // The simulated system records the request and then answers that it is not supported.
  // RebootSystem reports the same outcome as a plain false.
  EXPECT_EQ(Windows::ShutdownSystem(false, false), Platform::kErrorNotSupported);
  EXPECT_FALSE(Common::RebootSystem(true));
  auto requests = Platform::ShutdownRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].way, ShutdownRequest::Way::Initiate);
  EXPECT_FALSE(requests[0].restart);
  EXPECT_TRUE(requests[1].restart);
  EXPECT_TRUE(requests[1].force);
}

TEST_F(WinexTest, LockedWorkstationIsRetriedOnceWithForce) {
  // The list scripts the answers to successive requests. Both are refusals, so the returned code
  // is that of the forced second try, and a third try would show up in the log.
  Platform::ResetShutdownForTesting({Platform::kErrorMachineLocked, Platform::kErrorMachineLocked});
  EXPECT_EQ(Windows::RestartSystem(false), Platform::kErrorMachineLocked);
  auto requests = Platform::ShutdownRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[0].force);
  EXPECT_TRUE(requests[1].force);

  // With force already on there is no second try.
  Platform::ResetShutdownForTesting({Platform::kErrorMachineLocked});
  EXPECT_EQ(Windows::RestartSystem(true), Platform::kErrorMachineLocked);
  EXPECT_EQ(Platform::ShutdownRequests().size(), 1u);
}

TEST_F(WinexTest, WithoutTheShutdownPrivilegeNothingIsAsked) {
  // The privilege is needed before a request goes out, so failing to get it must leave the log
  // empty.
  Platform::SetProcessTokenForTesting(false);
  EXPECT_EQ(Windows::ShutdownSystem(true, true), Platform::kErrorNotAllAssigned);
  EXPECT_TRUE(Platform::ShutdownRequests().empty());
}

TEST_F(WinexTest, PreinstallationEnvironmentUsesTheNativeService) {
  // The mere presence of the MiniNT key selects the native call; it needs no values. A restart is
  // passed as action 1 and a shutdown as action 2.
  WriteRegistry("[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\MiniNT]\r\n");
  EXPECT_EQ(Windows::RestartSystem(false), Platform::kErrorNotSupported);
  auto requests = Platform::ShutdownRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].way, ShutdownRequest::Way::NtShutdown);
  EXPECT_EQ(requests[0].ntAction, 1u);
  EXPECT_EQ(Windows::ShutdownSystem(false, false), Platform::kErrorNotSupported);
  EXPECT_EQ(Platform::ShutdownRequests().back().ntAction, 2u);

  // A missing service is an error, not a success.
  Platform::RegisterModuleForTesting({u"ntdll.dll", {}, {}});
  Platform::ResetShutdownForTesting();
  EXPECT_EQ(Windows::RestartSystem(false), Platform::kErrorProcNotFound);
  EXPECT_TRUE(Platform::ShutdownRequests().empty());

  // Without ntdll.dll the ordinary way is taken.
  Platform::UnregisterModuleForTesting(u"NTDLL.DLL");
  EXPECT_EQ(Windows::RestartSystem(false), Platform::kErrorNotSupported);
  ASSERT_EQ(Platform::ShutdownRequests().size(), 1u);
  EXPECT_EQ(Platform::ShutdownRequests()[0].way, ShutdownRequest::Way::Initiate);
}

TEST_F(WinexTest, Wow64TestAndRedirectionGuard) {
  // True needs all three: the function exists, the call succeeds and the answer is yes. The last
  // two rows keep the answer at yes and still expect false.
  struct Case {
    bool present, fails, wow64, expected;
  } cases[] = {{true, false, true, true}, {true, false, false, false}, {false, false, true, false},
               {true, true, true, false}};
  for (const Case& c : cases) {
    Platform::Wow64Config config;
    config.functionPresent = c.present;
    config.callFails = c.fails;
    config.isWow64 = c.wow64;
    Platform::SetWow64ForTesting(config);
    EXPECT_EQ(Windows::IsWow64(), c.expected);
  }

  Platform::Wow64Config config;
  config.isWow64 = true;
  Platform::SetWow64ForTesting(config);
  {
    Windows::FsRedirectionGuard guard;
    EXPECT_TRUE(guard.Disabled());
    EXPECT_EQ(Platform::Wow64RedirectionDisabledCount(), 1);
  }
  EXPECT_EQ(Platform::Wow64RedirectionDisabledCount(), 0);
  config.redirectionFunctionsPresent = false;
  Platform::SetWow64ForTesting(config);
  {
    Windows::FsRedirectionGuard guard;  // nothing to switch off, nothing to revert
    EXPECT_FALSE(guard.Disabled());
  }
  EXPECT_EQ(Platform::Wow64RedirectionDisabledCount(), 0);
}

TEST_F(WinexTest, SystemInformationNativeOrNot) {
  Platform::SystemInfo plain, native;
  Windows::GetSystemInformation(plain, false);
  Windows::GetSystemInformation(native, true);
  // The plain query gives 0 whatever the build; the native one depends on the processor, so its
  // value is checked on x86-64 builds only.
  EXPECT_EQ(plain.processorArchitecture, 0);
#if defined(__x86_64__)
  EXPECT_EQ(native.processorArchitecture, 9);
#endif
  EXPECT_GE(native.numberOfProcessors, 1u);
  EXPECT_EQ(native.pageSize, static_cast<std::uint32_t>(sysconf(_SC_PAGESIZE)));
}

TEST_F(WinexTest, NoNetworkInANormalRun) {
  Platform::NetResource r{u"Z:", u"\\\\srv\\share", u""};
  EXPECT_EQ(Windows::AddNetworkConnection(nullptr, r, nullptr, nullptr, 0), Platform::kErrorNoNetwork);
  std::u16string out;
  EXPECT_EQ(Windows::GetUniversalName(u"Z:\\a", 1, out), Platform::kErrorNoNetwork);
  Windows::CancelNetworkConnections(true, u"");
}

TEST_F(WinexTest, CancelConnectionsOfOneServerOrAll) {
  // Only \\Files\a, \\FILES\b and \\fIlEs\d belong to the server cancelled below. The server name
  // is compared as a whole and without case, so files2 stays, and so do a share called files on
  // another server and an entry with no share part.
  std::vector<Platform::NetResource> list;
  for (const char16_t* remote : {u"\\\\Files\\a", u"\\\\FILES\\b", u"\\\\files2\\c", u"\\\\other\\files",
                                 u"\\\\fIlEs\\d", u"\\\\files"})
    list.push_back({u"", remote, u""});
  for (int i = 0; i < 600; ++i) list.push_back({u"", u"\\\\bulk\\s" + std::u16string(1, u'a' + i % 26), u""});
  Platform::SetNetworkForTesting(list);
  Windows::CancelNetworkConnections(false, u"files");
  std::vector<std::u16string> left;
  for (const auto& r : Platform::NetworkConnectionsForTesting())
    if (r.remoteName.find(u"bulk") == std::u16string::npos) left.push_back(r.remoteName);
  EXPECT_EQ(left, (std::vector<std::u16string>{u"\\\\files2\\c", u"\\\\other\\files", u"\\\\files"}));
  // 6 named entries and 600 bulk ones, less the 3 cancelled, leave 603.
  EXPECT_EQ(Platform::NetworkConnectionsForTesting().size(), 603u);  // batches beyond the first are read

  Windows::CancelNetworkConnections(true, u"");
  EXPECT_TRUE(Platform::NetworkConnectionsForTesting().empty());
}

TEST_F(WinexTest, NetworkCallsAreSerialised) {
  Platform::SetNetworkForTesting(std::vector<Platform::NetResource>{{u"Z:", u"\\\\srv\\share", u""}});
  std::vector<std::thread> threads;
  // Odd threads look up names while even ones walk the connections for a server that matches none,
  // so the list is intact for the check after the joins. The threads take no lock here, so the
  // overlap count stays 0 only if the functions serialise the calls themselves.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        std::u16string out;
        if (t % 2)
          Windows::GetUniversalName(u"Z:\\dir", 1, out);
        else
          Windows::CancelNetworkConnections(false, u"nobody");
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(Platform::OverlappingNetworkCallsForTesting(), 0);
  std::u16string out;
  // The drive letter matches in either case and is replaced by the remote name: z:\dir\f becomes
  // \\srv\share\dir\f.
  EXPECT_EQ(Windows::GetUniversalName(u"z:\\dir\\f", 1, out), 0u);
  EXPECT_EQ(out, u"\\\\srv\\share\\dir\\f");
}

// Only its address is used, as the exported procedure that the lookups below have to return.
void Marker() {}

TEST_F(WinexTest, ComponentsAreFoundThroughTheRegistryFirst) {
  // The lookup expands %CORVANE_TEST_ROOT%\drvgate.dll to C:\Corvane\drvgate.dll, so this must be
  // set before it. The fixture does not clear the variable; the test does so at its end.
  setenv("CORVANE_TEST_ROOT", "C:\\Corvane", 1);
  // Four ways to find a module: rescat.dll is listed under both keys and the global one wins,
  // drvgate.dll only under the common key, errlink.dll points at a path that does not load, and
  // icu38.dll is not listed at all.
  WriteRegistry(
      "[HKEY_LOCAL_MACHINE\\Software\\Corvane\\GlobalComponents]\r\n"
      "\"rescat.dll\"=\"C:\\\\Global\\\\rescat.dll\"\r\n"
      "\"errlink.dll\"=\"C:\\\\Missing\\\\errlink.dll\"\r\n\r\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Corvane\\CommonComponents]\r\n"
      "\"rescat.dll\"=\"C:\\\\Common\\\\rescat.dll\"\r\n"
      // "%CORVANE_TEST_ROOT%\drvgate.dll" as an expandable string
      "\"drvgate.dll\"=hex(2):25,00,43,00,4f,00,52,00,56,00,41,00,4e,00,45,00,5f,00,54,00,45,00,53,00,54,00,5f,"
      "00,52,00,4f,00,4f,00,54,00,25,00,5c,00,64,00,72,00,76,00,67,00,61,00,74,00,65,00,2e,00,64,00,6c,00,6c,"
      "00,00,00\r\n");
  Platform::RegisterModuleForTesting({u"C:\\Global\\rescat.dll", {{"OpenModule", &Marker}}, {{3, &Marker}}});
  Platform::RegisterModuleForTesting({u"C:\\Common\\rescat.dll", {}, {}});
  Platform::RegisterModuleForTesting({u"C:\\Corvane\\drvgate.dll", {}, {}});

  EXPECT_EQ(Windows::GetComponentPath("drvgate.dll", Windows::kCommonComponentsKey), u"C:\\Corvane\\drvgate.dll");
  EXPECT_EQ(Windows::GetComponentPath("drvgate.dll", Windows::kGlobalComponentsKey), u"");
  EXPECT_EQ(Windows::GetComponentPath("drvgate.dll", u"Software\\Corvane\\Nothing"), u"");

  Platform::ModuleHandle rescat = Windows::LoadDelayedModule("rescat.dll");
  EXPECT_EQ(Platform::ModuleName(rescat), u"C:\\Global\\rescat.dll");
  EXPECT_EQ(Platform::ModuleName(Windows::LoadDelayedModule("drvgate.dll")), u"C:\\Corvane\\drvgate.dll");
  // A listed path that does not load falls back to the default search.
  EXPECT_EQ(Windows::NotifyHook("errlink.dll"), nullptr);
  EXPECT_EQ(Platform::ModuleName(Windows::LoadDelayedModule("errlink.dll")), u"errlink.dll");
  EXPECT_EQ(Platform::ModuleName(Windows::LoadDelayedModule("icu38.dll")), u"icu38.dll");

  EXPECT_EQ(Windows::ResolveDelayedProcedure(rescat, "rescat.dll", "OpenModule"), &Marker);
  EXPECT_EQ(Windows::ResolveDelayedOrdinal(rescat, "rescat.dll", 3), &Marker);
  unsetenv("CORVANE_TEST_ROOT");
}

TEST_F(WinexTest, LoadFailuresBecomeErrorsWithTheirFields) {
  Platform::UnregisterModuleForTesting(u"drvgate.dll");
  try {
    Windows::LoadDelayedModule("drvgate.dll");
    // Reached only when the load came back without an error. FAIL records the failure and returns
    // from the test.
    FAIL();
  } catch (const Common::Error& e) {
    const Common::ErrorRecord* r = e.Head();
    EXPECT_EQ(e.GetCode(), Msg::Id::WinexModuleNotLoaded);
    EXPECT_STREQ(r->ops->GetFieldNames(r), "path,$module");
    EXPECT_EQ(std::u16string(r->ops->GetOtherField(r, "path")), u"drvgate.dll");
    EXPECT_EQ(r->ops->GetStringField(r, "function"), nullptr);
    ASSERT_NE(r->cause, nullptr);
    // The system code sits in the low word under 0x8007: module not found is 126 on Windows, which
    // gives 0x8007007E.
    EXPECT_EQ(r->cause->kindWord, 0x80070000u | Platform::kErrorModNotFound);
    EXPECT_FALSE(e.GetText().empty());
  }

  Platform::ModuleHandle errlink = Windows::LoadDelayedModule("errlink.dll");
  try {
    Windows::ResolveDelayedProcedure(errlink, "errlink.dll", "LinkError");
    FAIL();
  } catch (const Common::Error& e) {
    const Common::ErrorRecord* r = e.Head();
    EXPECT_EQ(e.GetCode(), Msg::Id::WinexProcedureMissing);
    EXPECT_STREQ(r->ops->GetFieldNames(r), "path,function,$module");
    EXPECT_EQ(std::u16string(r->ops->GetOtherField(r, "path")), u"errlink.dll");
    EXPECT_STREQ(r->ops->GetStringField(r, "function"), "LinkError");
    EXPECT_STREQ(r->ops->GetStringField(r, "$module"), Common::kModuleName);
    EXPECT_EQ(r->cause->kindWord, 0x80070000u | Platform::kErrorProcNotFound);
    // A shared record is cloned with its fields when a cause is added.
    Common::Error copy = e;
    copy.AddError(Common::Error(CORVANE_HERE, 5, u"outer"));
    EXPECT_STREQ(copy.Head()->ops->GetStringField(copy.Head(), "function"), "LinkError");
  }
  try {
    Windows::ResolveDelayedOrdinal(errlink, "errlink.dll", 17);
    FAIL();
  } catch (const Common::Error& e) {
    const Common::ErrorRecord* r = e.Head();
    EXPECT_EQ(e.GetCode(), Msg::Id::WinexOrdinalMissing);
    // The field "function" holds the number 17 here and a name in the error above, so reading it
    // as text gives null. Code that reads these errors has to pick the accessor by the error's id.
    EXPECT_EQ(r->ops->GetNumberField(r, "function"), 17u);
    EXPECT_EQ(r->ops->GetStringField(r, "function"), nullptr);
  }
}

}  // namespace
