// The fixture of the tests of the Windows ways: a disk group of the test
// kit's images beside the in-memory stand-ins of the configuration library
// and the Virtual Disk Service. Every case starts with no service started in
// the process and short wait limits, and leaves no stand-in, service start
// or system version behind.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/fdisk/ver2c/ldm/ldm_win_api.h"
#include "core/fdisk/ver2c/ldm/ldm_windows_ways.h"
#include "core/fdisk/ver2c/ldm/tests/ldm_group_fixture.h"
#include "core/platform/system/os_info.h"
#include "core/platform/system/service_control.h"
#include "testing/fake_windows_ways.h"

namespace ldmtest {

// A VDS object id: `n` first, a fixed last byte.
inline Platform::Vds::ObjectId VdsTestId(std::uint8_t n) {
  Platform::Vds::ObjectId id{};
  id[0] = n;
  id[15] = 0xA5;
  return id;
}

// Three members: "Volume1", simple, on member 0 and "Volume2", a mirror
// over members 1 and 2, each of 2048 sectors at the start.
inline testkit::LdmGroupPlan SimpleAndMirror() {
  testkit::LdmGroupPlan plan;
  plan.disks = 3;
  testkit::LdmVolumePlan simple{.name = "Volume1", .size = 2048};
  simple.plexes.push_back({.layout = 2, .subdisks = {{.disk = 0, .start = 0, .size = 2048}}});
  testkit::LdmVolumePlan mirror{.name = "Volume2", .size = 2048};
  mirror.plexes.push_back({.layout = 2, .subdisks = {{.disk = 1, .start = 0, .size = 2048}}});
  mirror.plexes.push_back({.layout = 2, .subdisks = {{.disk = 2, .start = 0, .size = 2048}}});
  plan.volumes = {simple, mirror};
  return plan;
}

// The device name the Virtual Disk Service gives a disk: its number, less
// one, behind the device prefix.
inline std::u16string VdsDeviceName(const Fdisk::LdmDisk& disk) {
  const std::string name = "\\\\?\\PhysicalDrive" + std::to_string(disk.GetDiskNumber().value() - 1);
  return std::u16string(name.begin(), name.end());
}

// A configuration library (registered, not started) that holds the records
// of `group`, the system's own group "HostDg0" whose GUID is `groupGuid`.
inline std::unique_ptr<testkit::FakeDmConfigLibrary> LibraryHolding(Fdisk::LdmDgAccess& group,
                                                                    const std::string& groupGuid) {
  auto library = std::make_unique<testkit::FakeDmConfigLibrary>();
  library->group = {0x51, groupGuid, "HostDg0"};
  for (const auto& r : group.GetRecords()) library->Put(testkit::LibraryFromRecord(r.fields));
  return library;
}

class LdmWindowsTest : public LdmGroupTest {
 protected:
  void SetUp() override {
    LdmGroupTest::SetUp();
    Fdisk::PSLdmDriver::ResetWayStartsForTesting();
    Fdisk::LdmWinApi::ResetForTesting();
    Fdisk::LdmWinApi::SetWaitLimitForTesting(std::chrono::milliseconds(400));
  }
  void TearDown() override {
    library_.reset();  // its threads end before the client goes
    Fdisk::LdmWinApi::ResetForTesting();
    Fdisk::LdmWinApi::SetWaitLimitForTesting(std::chrono::minutes(10));
    Platform::ResetServicesForTesting();
    Fdisk::VdsServiceAccess::Destroy();
    vds_.reset();
    Fdisk::PSLdmDriver::ResetWayStartsForTesting();
    Platform::SetOsVersionForTesting(std::nullopt);
    Platform::SetWow64ForTesting(std::nullopt);
    LdmGroupTest::TearDown();
  }
  // Loads the group of `plan` (named "HostDg0") as the system's own group,
  // and a configuration library that holds the same records; the library
  // is registered, not started.
  void LoadBesideLibrary(testkit::LdmGroupPlan plan) {
    plan.groupName = "HostDg0";
    Load(plan);
    Group().SetRoot();
    library_ = LibraryHolding(Group(), set_.groupGuid);
  }
  // A Virtual Disk Service (not installed) whose pack `name` holds the first
  // `disks` members by their device names, with ids VdsTestId(0x10 + i).
  testkit::FakeVdsPack PackOfMembers(const std::u16string& name, int disks) {
    testkit::FakeVdsPack pack{VdsTestId(0x51), name, {}, {}};
    for (int i = 0; i < disks; ++i) pack.disks.push_back({VdsTestId(0x10 + i), VdsDeviceName(Member(i))});
    return pack;
  }
  // Byte offset of sector `start` of member `i`'s public region.
  std::uint64_t PublicBytes(std::size_t i, std::uint64_t start) { return (set_.disks[i].publicStart + start) * 512; }

  std::unique_ptr<testkit::FakeDmConfigLibrary> library_;
  std::unique_ptr<testkit::FakeVdsService> vds_;
};

}  // namespace ldmtest
