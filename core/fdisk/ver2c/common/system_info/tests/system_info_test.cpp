/*
 * Checks the system information queries against faked inputs: an OS version record, a WOW64
 * setting and a registry text file named by an environment variable. Each test installs its fakes
 * first and calls the getter afterwards, because the getters are expected to reflect the state at
 * the time of the call. The 32-bit and the amd64 OS classes see the same record but number
 * versions and products differently, so most tables carry one expected value for each. The fixture
 * clears the fakes after every test.
 */
#include "core/fdisk/ver2c/common/system_info/system_info.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "core/platform/system/os_info.h"
#include "messages/core_fdisk_ver2c_common_system_info_ids.h"
#include "testing/testkit.h"

namespace {

using namespace Fdisk::SysInfo;

::Platform::OsVersionInfo Nt(std::uint32_t major, std::uint32_t minor, std::uint8_t productType = 1,
                           std::uint16_t suite = 0) {
  ::Platform::OsVersionInfo v;
  v.major = major;
  v.minor = minor;
  // Platform id 2 is the Windows NT family; 1 stands for Windows 9x and 0 for Win32s, which the
  // version test sets by hand.
  v.platformId = 2;
  v.productType = productType;
  v.suiteMask = suite;
  return v;
}

class SystemInfoTest : public ::testing::Test {
 protected:
  // Runs even after a failed assertion, so one test's fakes cannot leak into the next.
  void TearDown() override {
    ::Platform::SetOsVersionForTesting(std::nullopt);
    ::Platform::SetWow64ForTesting(std::nullopt);
    unsetenv("CORVANE_REGISTRY");
  }
};

// The two classes use separate scales: 5.2 is 6 for the 32-bit class and 2 for amd64, where
// everything older on NT shares 1. Versions above the last known one keep the highest code, so
// 10.0 gives the same 8 and 4 as 6.1.
TEST_F(SystemInfoTest, VersionCodesOfBothClasses) {
  struct Case {
    ::Platform::OsVersionInfo v;
    std::uint32_t code32, code64;
  } cases[] = {
      {Nt(4, 0), 3, 1},  {Nt(5, 0), 4, 1},  {Nt(5, 1), 5, 1},  {Nt(5, 2), 6, 2}, {Nt(5, 3), 6, 2},
      {Nt(6, 0), 7, 3},  {Nt(6, 1), 8, 4},  {Nt(6, 3), 8, 4},  {Nt(10, 0), 8, 4},
  };
  for (const Case& c : cases) {
    ::Platform::SetOsVersionForTesting(c.v);
    EXPECT_EQ(GetWindowsOS()->GetVersion(), c.code32) << c.v.major << "." << c.v.minor;
    EXPECT_EQ(GetWindowsOSAmd64()->GetVersion(), c.code64) << c.v.major << "." << c.v.minor;
  }
  ::Platform::OsVersionInfo w95 = Nt(4, 10);
  w95.platformId = 1;
  ::Platform::SetOsVersionForTesting(w95);
  EXPECT_EQ(GetWindowsOS()->GetVersion(), 2u);
  EXPECT_EQ(GetWindowsOS()->GetProductKind(), 1u);
  EXPECT_EQ(GetWindowsOSAmd64()->GetVersion(), 0u);  // only NT counts there
  // 4.20 is no known 9x version, so the code drops to 0 instead of falling back to the 2 of 4.10.
  w95.minor = 20;
  ::Platform::SetOsVersionForTesting(w95);
  EXPECT_EQ(GetWindowsOS()->GetVersion(), 0u);
  // With platform id 0 the version numbers no longer matter: the record still says 4.20, yet the
  // code is 1.
  w95.platformId = 0;
  ::Platform::SetOsVersionForTesting(w95);
  EXPECT_EQ(GetWindowsOS()->GetVersion(), 1u);
}

// Suite bit 0x200 marks a personal edition and raises the workstation kind on 6.1 from 3 to 4
// (amd64: 2 to 3). On 4.0 the 32-bit class ignores the bit and reports 1. Product types 2 and 3,
// domain controller and server, share one kind on the 32-bit side.
TEST_F(SystemInfoTest, ProductKindsAndServicePack) {
  struct Case {
    ::Platform::OsVersionInfo v;
    std::uint32_t kind32, kind64;
  } cases[] = {
      {Nt(6, 1, 1, 0x200), 4, 3}, {Nt(6, 1, 1, 0), 3, 2}, {Nt(4, 0, 1, 0x200), 1, 3},
      {Nt(5, 2, 3), 2, 1},        {Nt(5, 0, 2), 2, 1},    {Nt(6, 1, 3), 2, 0},
  };
  for (const Case& c : cases) {
    ::Platform::SetOsVersionForTesting(c.v);
    EXPECT_EQ(GetWindowsOS()->GetProductKind(), c.kind32) << c.v.major << "." << c.v.minor;
    EXPECT_EQ(GetWindowsOSAmd64()->GetProductKind(), c.kind64) << c.v.major << "." << c.v.minor;
  }
  ::Platform::OsVersionInfo mce = Nt(5, 1);
  mce.mediaCenter = true;
  // Turning the extended query off makes the registry a possible source for the product type.
  // "Workstation" is none of the names the next test maps to a nonzero kind, so a 5 shows that the
  // media center result was kept.
  mce.extendedQueryWorks = false;
  testkit::TempDir dir;
  testkit::WriteFile(dir / "r.reg",
                     "Windows Registry Editor Version 5.00\r\n\r\n"
                     "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\ProductOptions]\r\n"
                     "\"ProductType\"=\"Workstation\"\r\n");
  setenv("CORVANE_REGISTRY", (dir / "r.reg").c_str(), 1);
  ::Platform::SetOsVersionForTesting(mce);
  EXPECT_EQ(GetWindowsOS()->GetProductKind(), 5u);  // media center, not overridden

  ::Platform::OsVersionInfo sp = Nt(5, 1);
  sp.servicePackMajor = 2;
  sp.servicePackMinor = 1;
  ::Platform::SetOsVersionForTesting(sp);
  // The minor number sits in the high 16 bits and the major in the low ones: service pack 2.1
  // becomes (1 << 16) | 2 = 0x00010002.
  EXPECT_EQ(GetWindowsOS()->GetServicePack(), 0x00010002u);
  EXPECT_EQ(GetWindowsOSAmd64()->GetServicePack(), 0x00010002u);
}

TEST_F(SystemInfoTest, ProductTypeFromTheRegistryWithoutExtendedRecord) {
  testkit::TempDir dir;
  const auto file = dir / "r.reg";
  setenv("CORVANE_REGISTRY", file.c_str(), 1);
  ::Platform::OsVersionInfo v = Nt(4, 0);
  v.extendedQueryWorks = false;
  // The text alone does not count: the loop below expects service pack 0 with it, and 6 appears
  // only once the Q246009 key exists.
  v.servicePack = "Service Pack 6";
  ::Platform::SetOsVersionForTesting(v);

  const std::string head =
      "Windows Registry Editor Version 5.00\r\n\r\n"
      "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\ProductOptions]\r\n";
  for (auto [text, kind] : {std::pair{"WinNT", 1u}, std::pair{"LANMANNT", 2u}, std::pair{"servernt", 2u},
                            std::pair{"Other", 0u}}) {
    // The file is rewritten under the same path, so these cases pass only if each call reads the
    // registry anew.
    testkit::WriteFile(file, head + "\"ProductType\"=\"" + text + "\"\r\n");
    auto os = GetWindowsOS();
    EXPECT_EQ(os->GetProductKind(), kind) << text;
    EXPECT_EQ(os->GetServicePack(), 0u);  // no hotfix key
  }
  testkit::WriteFile(file, head + "\"ProductType\"=\"WinNT\"\r\n\r\n"
                                  "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Hotfix\\Q246009]\r\n");
  EXPECT_EQ(GetWindowsOS()->GetServicePack(), 6u);

  // A missing key, a missing value and an over-long value are errors with
  // their fixed lines.
  struct Case {
    std::string content;
    std::uint32_t line;
  } failures[] = {
      {"Windows Registry Editor Version 5.00\r\n", 209},
      {head, 214},
      {head + "\"ProductType\"=\"" + std::string(40, 'x') + "\"\r\n", 214},
  };
  for (const Case& c : failures) {
    testkit::WriteFile(file, c.content);
    try {
      GetWindowsOS();
      ADD_FAILURE() << "no error for line " << c.line;
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.GetCode(), Msg::Id::SysInfoError);
      EXPECT_EQ(e.Head()->line, c.line);
      EXPECT_STREQ(e.Head()->sourceFile, "core/fdisk/ver2c/common/system_info");
      EXPECT_EQ(e.GetText(), u"System info error.");
    }
  }
}

TEST_F(SystemInfoTest, VersionQueryFailureThrows) {
  ::Platform::OsVersionInfo v = Nt(6, 1);
  // Both queries have to fail: with only the extended one off, the previous test still gets a
  // result.
  v.extendedQueryWorks = false;
  v.basicQueryWorks = false;
  ::Platform::SetOsVersionForTesting(v);
  for (int which = 0; which < 2; ++which) {
    try {
      if (which == 0)
        GetWindowsOS();
      else
        GetWindowsOSAmd64();
      ADD_FAILURE();
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.GetCode(), Msg::Id::SysInfoError);
      EXPECT_EQ(e.Head()->line, which == 0 ? 117u : 471u);
    }
  }
}

struct Recorder : PlatformVisitor {
  int x86 = 0, amd64 = 0;
  void VisitX86() override { ++x86; }
  void VisitAmd64() override { ++amd64; }
};

TEST_F(SystemInfoTest, PlatformFollowsWow64) {
  ::Platform::Wow64Config c;
  c.isWow64 = true;
  ::Platform::SetWow64ForTesting(c);
  // The counters run on across all three Accept calls, hence the totals of one amd64 and two x86
  // visits at the end.
  Recorder r;
  GetPlatform()->Accept(r);
  c.isWow64 = false;
  ::Platform::SetWow64ForTesting(c);
  GetPlatform()->Accept(r);
  c.isWow64 = true;
  // A system without the WOW64 function counts as x86, even though isWow64 is set again here.
  c.functionPresent = false;
  ::Platform::SetWow64ForTesting(c);
  GetPlatform()->Accept(r);
  EXPECT_EQ(r.amd64, 1);
  EXPECT_EQ(r.x86, 2);
  c.functionPresent = true;
  c.callFails = true;
  ::Platform::SetWow64ForTesting(c);
  try {
    GetPlatform();
    ADD_FAILURE();
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Head()->line, 667u);
  }
}

struct OsRecorder : PlatformX86Visitor, PlatformAmd64Visitor {
  int x86 = 0, amd64 = 0;
  void VisitOS(PlatformX86OS&) override { ++x86; }
  void VisitOS(PlatformAmd64OS&) override { ++amd64; }
};

TEST_F(SystemInfoTest, OsObjectsDispatchAndHelpers) {
  OsRecorder r;
  GetWindowsOS()->Accept(static_cast<PlatformX86Visitor&>(r));
  GetWindowsOSAmd64()->Accept(static_cast<PlatformAmd64Visitor&>(r));
  EXPECT_EQ(r.x86, 1);
  EXPECT_EQ(r.amd64, 1);

  // Goes through all 256 type bytes, so a type wrongly accepted is caught as well as one missed.
  for (int t = 0; t < 256; ++t) {
    const auto b = static_cast<std::uint8_t>(t);
    EXPECT_EQ(Fdisk::IsExtendedPartitionType(b), t == 0x05 || t == 0x0F || t == 0x85) << t;
    EXPECT_EQ(Fdisk::IsWindowsPartitionType(b),
              t == 0x01 || t == 0x04 || t == 0x06 || t == 0x07 || t == 0x0B || t == 0x0C || t == 0x0E)
        << t;
  }
  // FILETIME: 100 ns units since 1601, against the clock.
  const auto unix100ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count() / 100;
  const std::uint64_t ft = Fdisk::GetCurrentFileTime();
  // The constant is the distance from 1601 to 1970 in 100 ns units. The tolerance of 1e8 units is
  // 10 seconds, which covers the time between the two clock readings and the rounding to double.
  EXPECT_NEAR(static_cast<double>(ft - 116444736000000000ull), static_cast<double>(unix100ns), 1e8);
}

}  // namespace
