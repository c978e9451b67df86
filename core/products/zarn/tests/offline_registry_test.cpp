// The offline registry repair's pieces on SYSTEM hives made by hivexregedit
// in folders, opened for writing through the program's own hive reader and
// read back with hivexregedit after the flush: volume device instance names,
// device keys cloned with a new class instance copied from "0000" (none when
// "0000" is missing), and the dynamic-disk boot information of a computer
// held in memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/file/posix_dir.h"
#include "core/products/zarn/cfg_os/offline_registry.h"
#include "core/products/zarn/os_enum/file_readers.h"
#include "core/products/zarn/os_enum/system_hive.h"
#include "testing/boot_fixture.h"
#include "testing/fake_os_model.h"
#include "testing/hive_fixture.h"
#include "testing/testkit.h"

namespace offline_registry_test {

namespace fs = std::filesystem;

constexpr char kClass[] = "{71A27CDD-812A-11D0-BEC7-08002BE2092F}";

// A REG_SZ value as hivexregedit exports one the engine wrote: UTF-16
// little-endian with its terminating zero.
std::string ExportedText(const std::string& text) {
  static const char digits[] = "0123456789abcdef";
  std::string out = "hex(1):";
  for (char c : text + '\0') {
    const auto byte = static_cast<unsigned char>(c);
    out += {digits[byte >> 4], digits[byte & 15], ',', '0', '0', ','};
  }
  out.pop_back();
  return out;
}

TEST(OfflineRegistry, VolumeDeviceNames) {
  struct Case {
    std::string name;
    bool parses;
    zarn::BasicVolumeName value;
    std::string rewritten;  // with signature 5CA1AB1E, offset 0x4100000, length 0x7EF00000
  };
  const Case cases[] = {
      {"1&30a96598&0&Signature5CA1AB1EOffset100000Length4000000", true, {0x5CA1AB1E, 0x100000, 0x4000000},
       "1&30a96598&0&Signature5CA1AB1EOffset4100000Length7EF00000"},
      // A field that keeps its value keeps its text (leading zeros and all).
      {"STORAGE#Volume#SignatureABCOffset04100000Length7EF00000", true, {0xABC, 0x4100000, 0x7EF00000},
       "STORAGE#Volume#Signature5CA1AB1EOffset04100000Length7EF00000"},
      {"1&3735c57b&0&LDM#{6b29fc40-ca47-1067-b31d-00dd010662da}", false, {}, ""},
      {"SignatureXYZOffset1Length2", false, {}, ""},
      {"Signature1Offset2", false, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zarn::BasicVolumeName parsed;
    ASSERT_EQ(zarn::ParseBasicVolumeName(c.name, parsed), c.parses);
    if (!c.parses) continue;
    EXPECT_EQ(parsed.signature, c.value.signature);
    EXPECT_EQ(parsed.offset, c.value.offset);
    EXPECT_EQ(parsed.length, c.value.length);
    EXPECT_EQ(zarn::MakeBasicVolumeName(c.name, {0x5CA1AB1E, 0x4100000, 0x7EF00000}), c.rewritten);
  }
}

// A SYSTEM hive whose volume class holds the instances given.
fs::path MakeSystem(const fs::path& folder, const std::vector<std::string>& instances) {
  const std::string root = "[HKEY_LOCAL_MACHINE\\HIVE\\ControlSet001";
  std::string reg = root + "\\Enum\\STORAGE\\Volume\\1&30a96598&0&Signature1Offset100000Length4000000]\n\"Driver\"=\"" +
                    std::string(kClass) + "\\\\0000\"\n\"Capabilities\"=dword:000000b0\n\n" + root +
                    "\\Enum\\STORAGE\\Volume\\1&30a96598&0&Signature1Offset100000Length4000000\\Device Parameters]\n"
                    "\"Mode\"=dword:00000001\n\n";
  for (const std::string& instance : instances) {
    reg += root + "\\Control\\Class\\" + kClass + "\\" + instance + "]\n\"Class\"=\"Volume\"\n\n";
  }
  reg += root + "\\Control\\Class\\" + kClass + "\\0000\\Sub]\n\"Inner\"=\"copied\"\n\n";
  if (std::find(instances.begin(), instances.end(), "0000") == instances.end()) {
    reg = root + "\\Enum\\STORAGE\\Volume\\1&30a96598&0&Signature1Offset100000Length4000000]\n\"Driver\"=\"x\"\n\n" +
          root + "\\Control\\Class\\" + kClass + "\\0001]\n\"Class\"=\"Volume\"\n\n";
  }
  fs::create_directories(folder);
  testkit::MakeMergedHive(folder / "SYSTEM", reg);
  return folder / "SYSTEM";
}

TEST(OfflineRegistry, DeviceKeysAreClonedWithANewClassInstance) {
  const std::string from = "1&30a96598&0&Signature1Offset100000Length4000000";
  const std::string to = "1&30a96598&0&Signature1Offset4100000Length4000000";
  struct Case {
    std::vector<std::string> instances;
    const char* made;  // the new instance, or null when nothing is made
  };
  const Case cases[] = {{{"0000", "0003", "Properties"}, "0004"}, {{"0000"}, "0001"}, {{"0001"}, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.instances.size());
    testkit::TempDir dir;
    const fs::path hive = MakeSystem(dir.path(), c.instances);
    const testkit::HiveExport before = testkit::ExportHive(hive);
    {
      std::unique_ptr<i_dir> folder(posix_dir::Open(dir.path().string()));
      std::unique_ptr<Common::RegKey> system = zarn::OpenHive(*folder, u"SYSTEM", false);
      ASSERT_NE(system, nullptr);
      std::unique_ptr<Common::RegKey> volumes, volumeClass;
      ASSERT_TRUE(system->OpenSubkey(u"ControlSet001\\Enum\\STORAGE\\Volume", volumes).IsOk());
      ASSERT_TRUE(system->OpenSubkey(u"ControlSet001\\Control\\Class\\" + zarn::NarrowToWide(kClass), volumeClass).IsOk());
      EXPECT_EQ(zarn::CloneDeviceKey(*volumes, *volumeClass, from, to), c.made != nullptr);
      ASSERT_TRUE(system->Flush().IsOk());
    }
    const testkit::HiveExport after = testkit::ExportHive(hive);
    const std::vector<std::string> differences = testkit::HiveDifferences(before, after);
    if (!c.made) {
      EXPECT_TRUE(differences.empty()) << differences.front();
      continue;
    }
    const std::string classKey = std::string("\\ControlSet001\\Control\\Class\\") + kClass + "\\" + c.made;
    const std::string device = "\\ControlSet001\\Enum\\STORAGE\\Volume\\" + to;
    const std::vector<std::string> expected = {classKey, classKey + "\\Sub", device, device + "\\Device Parameters"};
    EXPECT_EQ(differences, expected);
    EXPECT_EQ(after.at(classKey).at("Class"), ExportedText("Volume"));
    EXPECT_EQ(after.at(classKey + "\\Sub").at("Inner"), ExportedText("copied"));
    EXPECT_EQ(after.at(device).at("Capabilities"), "dword:000000b0");
    EXPECT_EQ(after.at(device + "\\Device Parameters").at("Mode"), "dword:00000001");
    EXPECT_EQ(after.at(device).at("Driver"), ExportedText(std::string(kClass) + "\\" + c.made));
  }
}

// The primary dynamic-disk group recorded in a SYSTEM hive's control set:
// nothing without a group; "ID" in lower case without braces although the
// GUID's text is upper case; "Name"; and "Services\dmboot" "Start" = 0 only
// for a dynamic boot disk and only when that key exists (it is not made).
// The hive has a group recorded before, which is overwritten.
TEST(OfflineRegistry, DynamicDiskBootInformation) {
  // 6B29FC40-CA47-1067-B31D-00DD010662DA
  const zarn::Guid group = {0x40, 0xFC, 0x29, 0x6B, 0x47, 0xCA, 0x67, 0x10,
                            0xB3, 0x1D, 0x00, 0xDD, 0x01, 0x06, 0x62, 0xDA};
  const std::string id = "6b29fc40-ca47-1067-b31d-00dd010662da";
  const std::string info = "\\ControlSet001\\Services\\dmio\\Boot Info\\Primary Disk Group";
  const std::string dmboot = "\\ControlSet001\\Services\\dmboot";
  struct Case {
    const char* name;
    zarn::Guid guid;
    std::string groupName;
    bool dmbootKey, dynamicBoot;
    bool writes, startZero;
  };
  const Case cases[] = {
      {"no group GUID", {}, "Group1Dg0", true, true, false, false},
      {"no group name", group, "", true, true, false, false},
      {"basic boot disk", group, "Group1Dg0", true, false, true, false},
      {"dynamic boot disk", group, "Group1Dg0", true, true, true, true},
      {"dynamic boot disk without dmboot", group, "Group1Dg0", false, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    std::string reg =
        "[HKEY_LOCAL_MACHINE\\HIVE\\ControlSet001\\Services\\dmio\\Boot Info\\Primary Disk Group]\n"
        "\"ID\"=\"00000000-0000-0000-0000-000000000001\"\n\"Name\"=\"OldDg0\"\n\n";
    if (c.dmbootKey) reg += "[HKEY_LOCAL_MACHINE\\HIVE\\ControlSet001\\Services\\dmboot]\n\"Start\"=dword:00000001\n\n";
    testkit::MakeMergedHive(dir / "SYSTEM", reg);
    const testkit::HiveExport before = testkit::ExportHive(dir / "SYSTEM");
    const std::vector<std::uint8_t> bytes = testkit::ReadFile(dir / "SYSTEM");

    auto model = std::make_shared<testkit::FakeModel>();
    model->computers = {testkit::FakeComputer{.id = 1, .primaryGroupGuid = c.guid, .primaryGroupName = c.groupName}};
    std::shared_ptr<zarn::computers_workspace> workspace = testkit::MakeFakeWorkspace(model);
    {
      std::unique_ptr<i_dir> folder(posix_dir::Open(dir.path().string()));
      std::unique_ptr<Common::RegKey> system = zarn::OpenHive(*folder, u"SYSTEM", false);
      ASSERT_NE(system, nullptr);
      std::unique_ptr<Common::RegKey> controlSet;
      ASSERT_TRUE(system->OpenSubkey(u"ControlSet001", controlSet).IsOk());
      EXPECT_EQ(zarn::WriteDynamicDiskBootInfo(workspace->GetLocalComputer(), *controlSet, c.dynamicBoot), c.writes);
      ASSERT_TRUE(system->Flush().IsOk());
    }
    if (!c.writes) {
      EXPECT_EQ(testkit::ReadFile(dir / "SYSTEM"), bytes) << "the hive was written";
      continue;
    }
    const testkit::HiveExport after = testkit::ExportHive(dir / "SYSTEM");
    std::vector<std::string> expected = {info + " ID", info + " Name"};
    if (c.startZero) expected.insert(expected.begin(), dmboot + " Start");  // in key order
    EXPECT_EQ(testkit::HiveDifferences(before, after), expected);
    const auto get = [&](const std::string& key, const char* value) {
      return testkit::RunOk({"hivexget", (dir / "SYSTEM").string(), key, value});
    };
    EXPECT_EQ(get(info, "ID"), id + "\n");
    EXPECT_EQ(get(info, "Name"), "Group1Dg0\n");
    if (c.dmbootKey) EXPECT_EQ(get(dmboot, "Start"), c.startZero ? "0\n" : "1\n");
    else EXPECT_EQ(after.count(dmboot), 0u);
  }
}

}  // namespace offline_registry_test
