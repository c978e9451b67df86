// The way an LDM change is made, from the platform word (the system's
// version stand-in), the root group the registry file names, GPT members
// and the services this process started. No Windows service runs here, so
// a change meant for one is made on the group's own database, and a failed
// start marks nothing: the next choice is the same.
#include <gtest/gtest.h>

#include "core/fdisk/ver2c/ldm/tests/ldm_group_fixture.h"
#include "core/platform/system/os_info.h"
#include "messages/core_fdisk_ver2c_ldm.h"

namespace ldm_way_test {

struct WayCase {
  const char* name;
  std::uint32_t major, minor;
  std::uint8_t productType;
  std::uint16_t suiteMask;
  bool rootInRegistry;
  bool gpt;
  int preselected;
  int chosen;
};

class LdmWay : public ldmtest::LdmGroupTest, public ::testing::WithParamInterface<WayCase> {
 protected:
  void TearDown() override {
    ::Platform::SetOsVersionForTesting(std::nullopt);
    ::Platform::SetWow64ForTesting(std::nullopt);
    LdmGroupTest::TearDown();
  }
};

TEST_P(LdmWay, FollowsPlatformRootGroupAndGpt) {
  const WayCase& c = GetParam();
  ::Platform::OsVersionInfo v;
  v.major = c.major;
  v.minor = c.minor;
  v.productType = c.productType;
  v.suiteMask = c.suiteMask;
  v.servicePackMajor = 0;
  ::Platform::SetOsVersionForTesting(v);
  ::Platform::Wow64Config w;
  w.isWow64 = false;
  ::Platform::SetWow64ForTesting(w);
  testkit::LdmGroupPlan plan;
  plan.gpt = c.gpt;
  plan.volumes = {{.name = "Volume1", .size = 2048, .plexes = {{.layout = 2, .subdisks = {{0, 0, 2048}}}}}};
  // The group's GUID is the test kit's fixed one: write the registry first.
  std::filesystem::create_directories(dir_ / "probe");
  const auto probe = testkit::WriteLdmGroup(plan, dir_ / "probe");
  std::string text = "Windows Registry Editor Version 5.00\n\n";
  if (c.rootInRegistry)
    text += "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\dmio\\Boot Info\\Primary Disk Group]\n"
            "\"Name\"=\"TestDg0\"\n\"ID\"=\"" + probe.groupGuid + "\"\n";
  testkit::WriteFile(dir_ / "registry.reg", text);
  testkit::ScopedEnv registry("CORVANE_REGISTRY", (dir_ / "registry.reg").string());
  Load(plan);

  Fdisk::LdmWayRequest request;
  request.capable = true;
  request.group = &Group();
  request.volume = Group().FindRecord(set_.volumeRids[0]);
  ASSERT_EQ(Group().HasGptDisk(), c.gpt);
  EXPECT_EQ(Driver().PreselectWay(request), c.preselected);
  EXPECT_EQ(Driver().SelectLdmOperationWay(request), c.chosen);
  EXPECT_EQ(Driver().SelectLdmOperationWay(request), c.chosen) << "a service that did not start counts as unused";
  const Common::Error e = Fdisk::LdmWayError(c.chosen);
  if (c.chosen == Fdisk::kLdmWayNotPossible) {
    EXPECT_EQ(e.GetCode(), Msg::Id::LdmWayNotPossible);
  } else {
    EXPECT_TRUE(e.IsOk());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Systems, LdmWay,
    ::testing::Values(
        // XP Home: platform word 0, no Windows way at all.
        WayCase{"XpHomeNotRoot", 5, 1, 1, 0x200, false, false, 4, 4},
        // Server 2003 without a service pack (0x36): the root group on a
        // GPT member cannot be changed here; on MBR members the VDS way is
        // chosen, cannot start, and the own database takes the change.
        WayCase{"Server2003RootGpt", 5, 2, 3, 0, true, true, 0, 0},
        WayCase{"Server2003RootMbr", 5, 2, 3, 0, true, false, 6, 4},
        WayCase{"Server2003NotRoot", 5, 2, 3, 0, false, true, 4, 4},
        // Windows 10 (0xED): every group is root and GPT is handled; no VDS.
        WayCase{"Windows10Gpt", 10, 0, 1, 0x100, false, true, 6, 4}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace ldm_way_test
