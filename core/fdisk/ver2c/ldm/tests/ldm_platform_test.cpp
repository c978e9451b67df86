// The platform word from the system's version stand-in, and the root disk
// group: every group under a word with 0x40, else the one the registry
// names by both its name and its GUID.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/fdisk/ver2c/ldm/ldm_platform.h"
#include "core/fdisk/ver2c/ldm/ldm_trace.h"
#include "core/fdisk/ver2c/ldm/ps_ldm_driver.h"
#include "core/fdisk/ver2c/tests/engine_fixture.h"
#include "core/platform/system/os_info.h"
#include "testing/ldm_images.h"
#include "testing/scoped_env.h"
#include "testing/trace_recorder.h"

namespace {

struct WordCase {
  const char* name;
  std::uint32_t major, minor;
  std::uint8_t productType;
  std::uint16_t suiteMask;
  std::uint16_t servicePack;
  bool wow64;
  std::uint32_t word;
};

class LdmPlatformWord : public ::testing::TestWithParam<WordCase> {
 protected:
  void TearDown() override {
    ::Platform::SetOsVersionForTesting(std::nullopt);
    ::Platform::SetWow64ForTesting(std::nullopt);
  }
};

TEST_P(LdmPlatformWord, FollowsVersionEditionAndProcessKind) {
  const WordCase& c = GetParam();
  ::Platform::OsVersionInfo v;
  v.major = c.major;
  v.minor = c.minor;
  v.productType = c.productType;
  v.suiteMask = c.suiteMask;
  v.servicePackMajor = c.servicePack;
  ::Platform::SetOsVersionForTesting(v);
  ::Platform::Wow64Config w;
  w.isWow64 = c.wow64;
  ::Platform::SetWow64ForTesting(w);
  EXPECT_EQ(Fdisk::LdmPlatformFlags(), c.word);
}

INSTANTIATE_TEST_SUITE_P(
    Systems, LdmPlatformWord,
    ::testing::Values(WordCase{"xp_home", 5, 1, 1, 0x200, 0, false, 0},
                      WordCase{"xp_professional", 5, 1, 1, 0x100, 0, false, 0x15},
                      WordCase{"server_2003", 5, 2, 3, 0, 0, false, 0x36},
                      WordCase{"server_2003_sp1", 5, 2, 3, 0, 1, false, 0x3E},
                      WordCase{"windows10_pro_32", 10, 0, 1, 0x100, 0, false, 0xED},
                      WordCase{"windows10_pro_wow64", 10, 0, 1, 0x100, 0, true, 0xED},
                      WordCase{"server_6_1_wow64", 6, 1, 3, 0, 0, true, 0xEC},
                      WordCase{"server_6_1_32", 6, 1, 3, 0, 0, false, 0x3EE}),
    [](const auto& info) { return std::string(info.param.name); });

struct RootCase {
  const char* name;
  const char* reg;  // the key's values; null: no key
  bool root;
};

class LdmRootFromRegistry : public enginetest::EngineTest, public ::testing::WithParamInterface<RootCase> {
 protected:
  void TearDown() override {
    ::Platform::SetOsVersionForTesting(std::nullopt);
    EngineTest::TearDown();
  }
};

// On a system without the 0x40 bit (XP Home) only the registry's group is
// root, and only when both its name and its GUID text match.
TEST_P(LdmRootFromRegistry, NeedsNameAndIdToMatch) {
  ::Platform::OsVersionInfo xpHome;
  xpHome.major = 5;
  xpHome.minor = 1;
  xpHome.suiteMask = 0x200;
  ::Platform::SetOsVersionForTesting(xpHome);
  testkit::LdmGroupPlan plan;
  plan.volumes = {{.name = "Volume1", .size = 2048, .plexes = {{.layout = 2, .subdisks = {{0, 0, 2048}}}}}};
  const auto set = testkit::WriteLdmGroup(plan, dir_.path());
  std::string text = "Windows Registry Editor Version 5.00\n\n";
  if (GetParam().reg) {
    std::string values = GetParam().reg;
    const auto at = values.find("GUID");
    if (at != std::string::npos) values.replace(at, 4, set.groupGuid);
    text += "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\dmio\\Boot Info\\Primary Disk Group]\n" + values;
  }
  testkit::WriteFile(dir_ / "registry.reg", text);
  testkit::ScopedEnv registry("CORVANE_REGISTRY", (dir_ / "registry.reg").string());
  testkit::ScopedEnv drives("CORVANE_DRIVES", (dir_ / "drives").string());
  Fdisk::InstallLdmDriver();
  AddImage(set.images[0].string(), 0);
  Refresh();
  const Fdisk::PSLdmDriver* driver = nullptr;
  for (const auto& [id, d] : computer_->GetDriverFactory()->GetDrivers())
    if (auto* ldm = dynamic_cast<Fdisk::PSLdmDriver*>(d.get())) driver = ldm;
  ASSERT_NE(driver, nullptr);
  ASSERT_EQ(driver->GetLdmComputer().GetGroups().size(), 1u);
  EXPECT_EQ(driver->GetLdmComputer().GetGroups().front()->IsRoot(), GetParam().root);
  EXPECT_EQ(std::filesystem::file_size(dir_ / "registry.reg"), text.size()) << "the registry is only read";
}

INSTANTIATE_TEST_SUITE_P(Registry, LdmRootFromRegistry,
                         ::testing::Values(RootCase{"name_and_id", "\"Name\"=\"TestDg0\"\n\"ID\"=\"GUID\"\n", true},
                                           RootCase{"other_id", "\"Name\"=\"TestDg0\"\n\"ID\"=\"0000\"\n", false},
                                           RootCase{"other_name", "\"Name\"=\"Dg1\"\n\"ID\"=\"GUID\"\n", false},
                                           RootCase{"id_not_a_string", "\"Name\"=\"TestDg0\"\n\"ID\"=dword:1\n", false},
                                           RootCase{"no_key", nullptr, false}),
                         [](const auto& info) { return std::string(info.param.name); });

class LdmRootAll : public enginetest::EngineTest {};

// Under a word with 0x40 (the stand-in's Windows 10) every group is root.
TEST_F(LdmRootAll, EveryGroupIsRootUnderWindows10) {
  testkit::LdmGroupPlan plan;
  const auto set = testkit::WriteLdmGroup(plan, dir_.path());
  testkit::ScopedEnv registry("CORVANE_REGISTRY", (dir_ / "none.reg").string());
  testkit::ScopedEnv drives("CORVANE_DRIVES", (dir_ / "drives").string());
  Fdisk::InstallLdmDriver();
  AddImage(set.images[0].string(), 0);
  Refresh();
  for (const auto& [id, d] : computer_->GetDriverFactory()->GetDrivers())
    if (auto* ldm = dynamic_cast<Fdisk::PSLdmDriver*>(d.get())) {
      ASSERT_EQ(ldm->GetLdmComputer().GetGroups().size(), 1u);
      EXPECT_TRUE(ldm->GetLdmComputer().GetGroups().front()->IsRoot());
    }
}

}  // namespace

namespace {

// The LDM trace goes out at level 1 under category 12 with code 0, and a
// line longer than its 1024-byte buffer is cut, not overrun.
TEST(LdmTrace, LevelCategoryCodeAndLineLimit) {
  testkit::TraceRecorder recorder;
  Fdisk::LdmTraceF("Scan Dg = '%s'", "TestDg0");
  Fdisk::LdmTraceF("%s", std::string(3000, 'x').c_str());
  ASSERT_EQ(recorder.lines.size(), 2u);
  EXPECT_EQ(recorder.lines[0].level, 1);
  EXPECT_EQ(recorder.lines[0].category, 12u);
  EXPECT_EQ(recorder.lines[0].code, 0u);
  EXPECT_EQ(recorder.lines[0].text, u"Scan Dg = 'TestDg0'");
  EXPECT_EQ(recorder.lines[1].text, std::u16string(1023, u'x'));
}

// A GUID is traced in its stored byte order, four bytes to a group; new
// GUIDs are random ones of version 4 and variant 10.
TEST(LdmTrace, GuidsInStoredOrderAndNewGuids) {
  testkit::TraceRecorder recorder;
  Fdisk::Guid g;
  for (std::uint8_t i = 0; i < 16; ++i) g.bytes[i] = i;
  Fdisk::LdmTraceGuid("Group ", g);
  ASSERT_EQ(recorder.lines.size(), 1u);
  EXPECT_EQ(recorder.lines[0].text, u"Group 00010203-04050607-08090A0B-0C0D0E0F");
  const Fdisk::Guid a = Fdisk::NewGuid(), b = Fdisk::NewGuid();
  EXPECT_NE(a, b);
  for (const Fdisk::Guid& n : {a, b}) {
    EXPECT_EQ(n.bytes[7] >> 4, 4);  // the high nibble of the 16-bit word at byte 6
    EXPECT_EQ(n.bytes[8] >> 6, 2);
  }
}

// With the trace switch off nothing reaches the engine's trace; the scope
// that turned it off turns it back on. A ready text keeps its code.
TEST(LdmTrace, TheSwitchStopsEveryLineAndATextKeepsItsCode) {
  testkit::TraceRecorder recorder;
  {
    Fdisk::ScopedLdmTraceOff off;
    EXPECT_FALSE(Fdisk::IsLdmTraceOn());
    Fdisk::LdmTraceF("Scan Dg = '%s'", "TestDg0");
    Fdisk::LdmTraceText(7, "50% done");
    Fdisk::LdmTraceGuid("Group ", Fdisk::Guid{});
  }
  EXPECT_TRUE(recorder.lines.empty());
  EXPECT_TRUE(Fdisk::IsLdmTraceOn());
  Fdisk::LdmTraceText(7, "50% done");
  Fdisk::LdmTraceText(0, std::string(2000, 'y').c_str());
  ASSERT_EQ(recorder.lines.size(), 2u);
  EXPECT_EQ(recorder.lines[0].code, 7u);
  EXPECT_EQ(recorder.lines[0].category, 12u);
  EXPECT_EQ(recorder.lines[0].text, u"50% done");
  EXPECT_EQ(recorder.lines[1].text, std::u16string(1023, u'y'));
}

// The sector dump is off unless a test turns it on: then the title and the
// bytes, 16 to a line, as one trace line cut to the line's length.
TEST(LdmTrace, SectorDumpOnlyWhenSwitchedOn) {
  testkit::TraceRecorder recorder;
  std::vector<std::uint8_t> bytes(512);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  Fdisk::LdmDumpSector("PRIVHEAD", bytes.data(), 18);
  EXPECT_TRUE(recorder.lines.empty());
  Fdisk::SetLdmSectorDumpForTest(true);
  Fdisk::LdmDumpSector("PRIVHEAD", bytes.data(), 18);
  Fdisk::LdmDumpSector("TOCBLOCK", bytes.data(), bytes.size());
  Fdisk::SetLdmSectorDumpForTest(false);
  ASSERT_EQ(recorder.lines.size(), 2u);
  EXPECT_EQ(recorder.lines[0].text, u"PRIVHEAD\n00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F \n10 11 ");
  EXPECT_EQ(recorder.lines[1].text.size(), 1023u);
  EXPECT_EQ(recorder.lines[1].text.substr(0, 12), u"TOCBLOCK\n00 ");
}

}  // namespace
