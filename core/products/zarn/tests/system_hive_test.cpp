// The offline SYSTEM hive: control sets and MountedDevices of hives made by
// hivexregedit --merge, read through the program's own hive reader, and the
// mount points they give partitions of a model held in memory.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/common/guid.h"
#include "core/common/registry/raw/reg_raw.h"
#include "core/common/registry/reg_values.h"
#include "core/file/posix_dir.h"
#include "core/products/zarn/os_enum/file_readers.h"
#include "messages/core_products_zarn_ids.h"
#include "core/products/zarn/os_enum/system_hive.h"
#include "testing/boot_fixture.h"
#include "testing/fixture_cache.h"
#include "testing/fake_os_model.h"
#include "testing/testkit.h"

namespace {

namespace fs = std::filesystem;
using testkit::TempDir;

// Turns GUID text into the program's byte form. The expectation does not stop the test, so text
// that fails to parse is reported with its spelling and the bytes are still returned.
zarn::Guid GuidOf(const char* text) {
  Common::Guid guid;
  EXPECT_TRUE(Common::StringToGuid(guid, text)) << text;
  return guid.ToBytes();
}

// "hex:" bytes of regedit text.
std::string Hex(const std::vector<std::uint8_t>& bytes) {
  // The bytes 78 56 come out as "hex:78,56": two lower-case digits each and a comma before every
  // byte but the first. No bytes give a bare "hex:".
  std::string out = "hex:";
  char two[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(two, sizeof two, "%02x", bytes[i]);
    out += (i ? "," : "") + std::string(two);
  }
  return out;
}

// Each GUID plays one part: this one names the Volume{...} value in the SYSTEM hive, kGptGuid is
// the data behind G:, and kLoneGuid is in none of the hives.
constexpr char kVolumeGuid[] = "6B29FC40-CA47-1067-B31D-00DD010662DA";
constexpr char kGptGuid[] = "A1B2C3D4-1111-2222-3333-444455556666";
constexpr char kLoneGuid[] = "0F0E0D0C-0B0A-0908-0706-050403020100";
constexpr std::uint32_t kSignature = 0x12345678;

// One SYSTEM hive and one with damaged values, made once for the program.
class SystemHive : public ::testing::Test {
 protected:
  // The tests share this folder, so none may change it; the one that renames folders copies SYSTEM
  // into a folder of its own first.
  static void SetUpTestSuite() { folder_ = testkit::SharedFixture("system_hives", "1", Make); }
  static void Make(const fs::path& folder) {
    // The same bytes are stored under both E: and the volume name, so a search by signature and
    // offset has two entries to choose from.
    const std::vector<std::uint8_t> mbr = zarn::MakeSignatureOffsetData(kSignature, 2048ull * 512);
    const std::string root = "[HKEY_LOCAL_MACHINE\\HIVE";
    // Current and Default differ on purpose: reading "two" below proves that Current was followed.
    // Value names are escaped twice, for C++ and for the regedit text, so four backslashes here
    // end as one in the hive; key paths need just the C++ level.
    testkit::MakeMergedHive(
        folder / "SYSTEM",
        root + "\\Select]\n\"Current\"=dword:00000002\n\"Default\"=dword:00000001\n\n" + root +
            "\\ControlSet001\\Control]\n\"Which\"=\"one\"\n\n" + root + "\\ControlSet002\\Control]\n\"Which\"=\"two\"\n\n" +
            root + "\\MountedDevices]\n\"\\\\DosDevices\\\\E:\"=" + Hex(mbr) + "\n\"\\\\??\\\\Volume{" + kVolumeGuid +
            "}\"=" + Hex(mbr) + "\n\"\\\\DosDevices\\\\G:\"=" + Hex(zarn::MakeDmioIdData(GuidOf(kGptGuid))) +
            "\n\"Text\"=\"not bytes\"\n\n");
    // Here both keys exist but their values have the wrong type: Current is a string, and the one
    // mounted device is text.
    testkit::MakeMergedHive(folder / "DAMAGED", root + "\\Select]\n\"Current\"=\"2\"\n\n" + root +
                                                   "\\MountedDevices]\n\"\\\\DosDevices\\\\C:\"=\"text\"\n\n");
    // Current has the right type but names set 7, which is never made, and there is no
    // MountedDevices key at all.
    testkit::MakeMergedHive(folder / "NOSET", root + "\\Select]\n\"Current\"=dword:00000007\n\n");
  }
  // The folder object is destroyed on return while the tests go on using the key, so an opened
  // hive must not depend on the folder it came from.
  static std::unique_ptr<Common::RegKey> Open(const char16_t* name) {
    std::unique_ptr<i_dir> dir(posix_dir::Open(folder_.string()));
    return zarn::OpenHive(*dir, name, true);
  }
  static fs::path folder_;
};
fs::path SystemHive::folder_;

TEST_F(SystemHive, CurrentControlSet) {
  std::unique_ptr<Common::RegKey> system = Open(u"SYSTEM");
  ASSERT_NE(system, nullptr);
  std::unique_ptr<Common::RegKey> set;
  ASSERT_TRUE(zarn::OpenCurrentControlSetKey(*system, set).IsOk());
  Common::RegValueData which;
  ASSERT_TRUE(zarn::WriteRegistryValueAt(*system, u"Select", u"Probe", std::uint32_t{1}).HasError());  // read-only
  std::unique_ptr<Common::RegKey> control;
  ASSERT_TRUE(set->OpenSubkey(u"Control", control).IsOk());
  ASSERT_TRUE(Common::GetRegistryValue(*control, u"Which", which).IsOk());
  EXPECT_EQ(std::get<std::u16string>(which), u"two");

  std::unique_ptr<Common::RegKey> damaged = Open(u"DAMAGED");
  ASSERT_NE(damaged, nullptr);
  // At this point set still holds the control set of the good hive, so the null check after this
  // call shows that a failure clears the caller's pointer and leaves no stale key in it.
  EXPECT_EQ(zarn::OpenCurrentControlSetKey(*damaged, set).GetCode(), Common::kRegValueTypeMismatch);
  EXPECT_EQ(set, nullptr);
  std::unique_ptr<Common::RegKey> noSet = Open(u"NOSET");
  EXPECT_EQ(zarn::OpenCurrentControlSetKey(*noSet, set).GetCode(), Msg::Id::ZarnHiveNotOpened);
  EXPECT_EQ(set, nullptr);
}

TEST_F(SystemHive, OnlyTheHiveFileIsOpened) {
  EXPECT_EQ(Open(u"MISSING"), nullptr);
  // The config folder below the system root, named in any case.
  TempDir windows;
  fs::create_directories(windows / "Windows/System32/config");
  fs::copy_file(folder_ / "SYSTEM", windows / "Windows/System32/config/SYSTEM");
  std::unique_ptr<i_dir> root(posix_dir::Open(windows.path().string()));
  EXPECT_EQ(zarn::OpenSystemConfigDirectory(root.get(), u"WINNT"), nullptr);
  std::unique_ptr<i_dir> config = zarn::OpenSystemConfigDirectory(root.get(), u"Windows");
  // The host folder is case-sensitive; the FAT and NTFS drivers are not.
  if (!config) {
    // System32 must be renamed first, because the second rename reaches config through the new
    // name.
    fs::rename(windows / "Windows/System32", windows / "Windows/SYSTEM32");
    fs::rename(windows / "Windows/SYSTEM32/config", windows / "Windows/SYSTEM32/CONFIG");
    config = zarn::OpenSystemConfigDirectory(root.get(), u"Windows");
  }
  ASSERT_NE(config, nullptr);
  EXPECT_NE(zarn::OpenHive(*config, u"SYSTEM", true), nullptr);
  EXPECT_EQ(zarn::OpenHive(*config, u"SOFTWARE", true), nullptr);
}

TEST_F(SystemHive, MountedDevicesAndTheirForms) {
  zarn::MountedDevicesList list;
  std::unique_ptr<Common::RegKey> system = Open(u"SYSTEM");
  ASSERT_TRUE(zarn::ReadMountedDevices(*system, list));
  // The text value is left out.
  ASSERT_EQ(list.entries.size(), 3u);
  // Signature 0x12345678 is stored low byte first as 78 56 34 12, then the byte offset 2048 * 512
  // = 0x100000 in eight bytes, also low byte first.
  EXPECT_EQ(list.entries[0].data,
            (std::vector<std::uint8_t>{0x78, 0x56, 0x34, 0x12, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00}));

  const std::u16string volumePath = u"\\\\?\\Volume{" + zarn::NarrowToWide(kVolumeGuid) + u"}\\";
  struct Kind {
    std::uint32_t kind;
    std::u16string mountPoint;
  };
  // The kind decides which of the two entries with equal data is returned; kMountAny must give the
  // drive letter, not the volume name.
  const Kind kinds[] = {{zarn::kMountAny, u"E:\\"},
                        {zarn::kMountDriveLetter, u"E:\\"},
                        {zarn::kMountVolumeName, volumePath},
                        {zarn::kMountGuidName, volumePath}};
  for (const Kind& k : kinds) {
    const zarn::MountedDevice* entry = list.FindBySignatureAndOffset(kSignature, 2048ull * 512, k.kind);
    ASSERT_NE(entry, nullptr) << k.kind;
    EXPECT_EQ(zarn::MountPointFromEntry(*entry, k.kind), k.mountPoint) << k.kind;
  }
  // One sector further on finds nothing: the offset has to match exactly, not merely lie near or
  // inside the partition.
  EXPECT_EQ(list.FindBySignatureAndOffset(kSignature, 2049ull * 512, zarn::kMountAny), nullptr);
  // The stored name is \DosDevices\E:, so this lookup has to ignore case.
  EXPECT_NE(list.FindByName(u"\\dosdevices\\e:"), nullptr);

  zarn::MountedDevicesList damaged;
  std::unique_ptr<Common::RegKey> other = Open(u"DAMAGED");
  EXPECT_FALSE(zarn::ReadMountedDevices(*other, damaged));
  EXPECT_TRUE(damaged.entries.empty());
  std::unique_ptr<Common::RegKey> noSet = Open(u"NOSET");
  EXPECT_FALSE(zarn::ReadMountedDevices(*noSet, damaged));
}

TEST_F(SystemHive, MountPointsOfModelPartitions) {
  zarn::MountedDevicesList list;
  std::unique_ptr<Common::RegKey> system = Open(u"SYSTEM");
  ASSERT_TRUE(zarn::ReadMountedDevices(*system, list));

  auto model = std::make_shared<testkit::FakeModel>();
  testkit::FakeComputer computer;
  computer.id = 1;
  testkit::FakeDisk mbr;
  mbr.number = 1;
  mbr.signature = kSignature;
  // Sector 2048 is the offset stored for E:, and the disk carries the same signature. Partition 12
  // on that disk starts at 8192, which no entry names, so its mount point is empty.
  mbr.partitions.push_back({.id = 11, .start = 2048, .length = 4096});
  mbr.partitions.push_back({.id = 12, .start = 8192, .length = 4096});
  testkit::FakeDisk gpt;
  gpt.number = 2;
  gpt.style = zarn::kStyleGpt;
  // Found by GUID through the data of G:, whatever its start sector.
  gpt.partitions.push_back({.id = 21, .start = 2048, .length = 4096, .guid = GuidOf(kGptGuid)});
  gpt.partitions.push_back({.id = 22, .start = 8192, .length = 4096, .guid = GuidOf(kVolumeGuid)});
  gpt.partitions.push_back({.id = 23, .start = 16384, .length = 4096, .guid = GuidOf(kLoneGuid)});
  testkit::FakeDisk none;
  none.number = 3;
  none.style = zarn::kStyleNone;
  // It starts at the same sector as partition 11, but a disk of this style must not match E: and
  // gets no mount point.
  none.partitions.push_back({.id = 31, .start = 2048, .length = 4096});
  computer.disks = {mbr, gpt, none};
  model->computers.push_back(computer);
  std::shared_ptr<zarn::computers_workspace> workspace = testkit::MakeFakeWorkspace(model);

  std::vector<std::u16string> points;
  std::shared_ptr<zarn::disk_iterator> disks = workspace->GetLocalComputer()->GetDisks();
  for (; disks->IsValid(); disks->Next()) {
    std::shared_ptr<zarn::partition_iterator> parts = disks->Get()->GetPartitions();
    // Points are collected disk by disk in partition order, so the expected list stands for
    // partitions 11, 12, 21, 22, 23 and 31.
    for (; parts->IsValid(); parts->Next()) points.push_back(list.GetMountPoint(*parts->Get(), zarn::kMountAny));
  }
  // The second GPT partition is found through its volume name's data, which
  // is the drive letter's too; the third has no entry: its own volume path.
  const std::vector<std::u16string> expected = {
      u"E:\\", u"", u"G:\\", u"E:\\", u"\\\\?\\Volume{" + zarn::NarrowToWide(kLoneGuid) + u"}\\", u""};
  EXPECT_EQ(points, expected);
}

TEST(SystemHiveForms, NamesAndData) {
  const zarn::Guid guid = GuidOf(kVolumeGuid);
  EXPECT_EQ(zarn::MakeVolumeDeviceName(guid), u"\\??\\Volume{6B29FC40-CA47-1067-B31D-00DD010662DA}");
  // Parsing takes lower-case names and hex digits, though names are made in upper case; a drive
  // letter likewise comes back as a capital.
  EXPECT_EQ(zarn::ParseVolumeDeviceName(u"\\??\\volume{6b29fc40-ca47-1067-b31d-00dd010662da}"), guid);
  EXPECT_EQ(zarn::ParseMountPointGuidName(u"#{6B29FC40-CA47-1067-B31D-00DD010662DA}"), guid);
  EXPECT_EQ(zarn::ParseDosDeviceName(u"\\DosDevices\\e:"), 'E');
  struct Bad {
    const char16_t* name;
  };
  // Each name has one flaw: no colon, a digit for the letter, two letters, a missing closing
  // brace, parentheses for braces, an x for a hyphen, a Z among the hex digits, a missing opening
  // brace.
  const Bad bad[] = {{u"\\DosDevices\\E"},     {u"\\DosDevices\\1:"},
                     {u"\\DosDevices\\EE:"},   {u"\\??\\Volume{6B29FC40-CA47-1067-B31D-00DD010662DA"},
                     {u"\\??\\Volume(6B29FC40-CA47-1067-B31D-00DD010662DA)"},
                     {u"\\??\\Volume{6B29FC40xCA47-1067-B31D-00DD010662DA}"},
                     {u"#{6B29FC40-CA47-1067-B31D-00DD010662DZ}"}, {u"#6B29FC40-CA47-1067-B31D-00DD010662DA}"}};
  for (const Bad& b : bad) {
    const std::u16string name = b.name;
    // The three results are joined with "or", so a bad name fails the test if even one parser
    // accepts it.
    EXPECT_FALSE(zarn::ParseDosDeviceName(name) || zarn::ParseVolumeDeviceName(name) ||
                 zarn::ParseMountPointGuidName(name))
        << zarn::WideToNarrow(name);
  }
  const std::vector<std::uint8_t> dmio = zarn::MakeDmioIdData(guid);
  // The eight characters of the tag and the sixteen bytes of the GUID; one byte less is refused
  // below.
  ASSERT_EQ(dmio.size(), 24u);
  EXPECT_EQ(std::string(dmio.begin(), dmio.begin() + 8), "DMIO:ID:");
  EXPECT_EQ(zarn::ParseDmioIdData(dmio), guid);
  EXPECT_FALSE(zarn::ParseDmioIdData(std::vector<std::uint8_t>(dmio.begin(), dmio.end() - 1)));

  // A zero GUID takes a new one from the generator, each call.
  int calls = 0;
  // The generator stays set after this call and holds a reference to the local counter, so it has
  // to be replaced before the test ends.
  zarn::SetGuidGenerator([&calls](Common::Guid& g) {
    ++calls;
    return Common::StringToGuid(g, kGptGuid);
  });
  // A GUID that is not zero is used as it stands, and the generator is not asked.
  EXPECT_EQ(zarn::MakeVolumeGuidName(guid), u"#{6B29FC40-CA47-1067-B31D-00DD010662DA}");
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(zarn::MakeVolumeGuidName(zarn::Guid{}), u"#{A1B2C3D4-1111-2222-3333-444455556666}");
  EXPECT_EQ(calls, 1);
  zarn::SetGuidGenerator([](Common::Guid&) { return false; });
  EXPECT_EQ(zarn::MakeVolumeGuidName(zarn::Guid{}), u"") << "no name made of a zero GUID";
  // An empty function brings back a working generator. Two failed calls would both give an empty
  // name and compare equal, so the check below also catches a generator that yields nothing.
  zarn::SetGuidGenerator({});
  EXPECT_NE(zarn::MakeVolumeGuidName(zarn::Guid{}), zarn::MakeVolumeGuidName(zarn::Guid{}));
}

}  // namespace
