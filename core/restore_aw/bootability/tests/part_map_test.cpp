// The partition mapping over OS-side models held in memory, the model
// before the operation and the model after it, whose partitions' roots are
// host folders: the GRUB locations a partition gets on BIOS and UEFI
// computers and on RAID and LVM disks, the location a configuration is
// written with, the roles the root's files show, the home search, the
// tables and their hinted lookups, and the trace lines of a build.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/restore_aw/bootability/part_map.h"
#include "core/restore_aw/bootability/partitions_dispatcher.h"
#include "messages/core_restore_aw_bootability.h"
#include "testing/fake_os_model.h"
#include "testing/scoped_env.h"
#include "testing/testkit.h"
#include "testing/trace_recorder.h"

namespace part_map_test {

namespace fs = std::filesystem;
using RestoreAnywhere::GrubDeviceLocation;
using RestoreAnywhere::GrubLocationSet;
using RestoreAnywhere::PartitionInfo;
using RestoreAnywhere::PartitionMapping;
using testkit::FakeComputer;
using testkit::FakeDisk;
using testkit::FakeModel;
using testkit::FakePartition;
using zarn::partition_info;

constexpr std::uint32_t kExt4 = 4;

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

std::string Serial16(std::uint8_t first) {
  std::string bytes(16, '\0');
  for (int i = 0; i < 16; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>(first + i);
  return bytes;
}

// A folder tree: paths ending in "/" are folders, others files.
fs::path MakeTree(const fs::path& folder, const std::vector<std::string>& entries) {
  fs::create_directories(folder);
  for (const std::string& entry : entries) {
    if (entry.back() == '/') {
      fs::create_directories(folder / entry);
    } else {
      fs::create_directories((folder / entry).parent_path());
      testkit::WriteFile(folder / entry, "x");
    }
  }
  return folder;
}

std::shared_ptr<partition_info> Find(const std::shared_ptr<zarn::computers_workspace>& space, std::uint64_t id) {
  for (auto computers = space->GetComputers(); computers->IsValid(); computers->Next()) {
    for (auto disks = computers->Get()->GetDisks(); disks->IsValid(); disks->Next()) {
      for (auto parts = disks->Get()->GetPartitions(); parts->IsValid(); parts->Next()) {
        if (testkit::PartitionIdOf(parts->Get()) == id) return parts->Get();
      }
    }
  }
  ADD_FAILURE() << "no partition " << id;
  return nullptr;
}

std::vector<std::string> Texts(const GrubLocationSet& set) {
  std::vector<std::string> texts;
  for (const GrubDeviceLocation& l : set) {
    texts.push_back(std::to_string(l.kind) + ":" + l.ToGrubText() + (l.assigned ? " assigned" : ""));
  }
  return texts;
}

class PartitionLocations : public ::testing::Test {
 protected:
  std::shared_ptr<FakeModel> model_ = std::make_shared<FakeModel>();
  testkit::ScopedEnv drives_{"CORVANE_DRIVES", "/nonexistent/no-drives"};
};

// Which GRUB names a partition gets, by computer firmware and disk style.
TEST_F(PartitionLocations, ByFirmwareAndDiskStyle) {
  const zarn::Guid diskGuid = testkit::GuidOfText("11111111-2222-3333-4444-555555555555");
  const zarn::Guid volumeGuid = testkit::GuidOfText("66666666-7777-8888-9999-AAAAAAAAAAAA");
  FakeDisk usb{.number = 1, .biosNumber = 0x80, .style = zarn::kStyleGpt};
  usb.partitions = {{.id = 1, .start = 2048, .length = 100, .number = 1, .deviceName = u"/dev/sda1"}};
  FakeDisk sata{.number = 2, .biosNumber = 0x81};
  sata.partitions = {{.id = 2, .start = 2048, .length = 100, .number = 1, .deviceName = u"/dev/sdb1"},
                     {.id = 3, .start = 4096, .length = 100, .number = 2, .deviceName = u"/dev/sdb2"}};
  FakeDisk array{.number = 3, .biosNumber = 0x82, .style = zarn::kStyleGpt, .guid = diskGuid};
  array.partitions = {{.id = 4, .start = 2048, .length = 100, .number = 2, .deviceName = u"/dev/md0p2"},
                      {.id = 5, .start = 4096, .length = 100, .number = 3, .deviceName = u"/dev/md0p2"}};
  FakeDisk mbrArray{.number = 4, .biosNumber = 0x83};
  mbrArray.partitions = {{.id = 6, .start = 2048, .length = 100, .number = 1, .guid = volumeGuid,
                          .deviceName = u"/dev/md1"}};
  FakeDisk lvm{.number = 5, .biosNumber = 0, .style = RestoreAnywhere::kDiskStyleLvm};
  lvm.partitions = {{.id = 7, .number = 1, .guid = volumeGuid, .deviceName = u"/dev/vg0/root"},
                    {.id = 8, .number = 2, .deviceName = u"/dev/vg0/swap"},
                    {.id = 9, .number = 3, .deviceName = u"/dev/sdc1"}};
  FakeDisk unnumbered{.number = 6, .biosNumber = 0, .name = u"disk-six"};
  unnumbered.partitions = {{.id = 10, .start = 2048, .length = 100, .number = 1, .deviceName = u"/dev/sdd1"}};
  model_->computers.push_back(FakeComputer{.id = 1, .disks = {usb, sata, array, mbrArray, lvm, unnumbered}});
  FakeDisk uefiDisk{.number = 11, .biosNumber = 0x80, .style = zarn::kStyleGpt};
  uefiDisk.partitions = {{.id = 20, .start = 2048, .length = 100, .number = 1, .deviceName = u"/dev/sda1"},
                         {.id = 21, .start = 4096, .length = 200, .number = 2, .deviceName = u"/dev/sda2"}};
  model_->computers.push_back(FakeComputer{.id = 2, .local = false, .firmwareType = 2, .disks = {uefiDisk}});
  auto space = testkit::MakeFakeWorkspace(model_);

  zarn::PartitionMap map;
  for (std::uint64_t id : {1, 3, 4, 5, 6, 7, 8, 9, 20, 21}) map.push_back({Find(space, id), Find(space, id)});
  auto mapper = RestoreAnywhere::CreateDiskNumbersMapper(map);

  const struct {
    std::uint64_t id;
    std::vector<std::string> texts;
  } cases[] = {
      {1, {"0:(hd0,0)"}},
      // The second partition of the disk numbered 0x81.
      {3, {"0:(hd1,1)"}},
      // An array partition whose name and model number agree, by number
      // and by the disk's GUID; one that disagrees gets nothing.
      {4, {"4:(md/0,1)", "4:(mduuid/11111111222233334444555555555555,1)"}},
      {5, {}},
      // A whole array seen on an MBR disk is that disk's partition; the
      // disk has no GUID, so there is no UUID form.
      {6, {"4:(md/1,0)"}},
      // Volumes of the device mapper by names and by identifier, the
      // latter also when the identifier is zero; a name that is no volume
      // gives nothing.
      {7, {"3:(lvm/vg0-root)", "3:(lvm/vg0-root)"}},
      {8, {"3:(lvm/vg0-swap)", "3:(lvm/vg0-swap)"}},
      {9, {}},
      // UEFI: the UEFI form and the BIOS form, numbers made up.
      {21, {"0:(hd0,1) assigned", "2:(hd0,1) assigned"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(Texts(RestoreAnywhere::CreatePartitionLocations(Find(space, c.id), *mapper)), c.texts);
  }

  // The LVM pair differs in mode and identifier only.
  const GrubLocationSet lvmSet = RestoreAnywhere::CreatePartitionLocations(Find(space, 7), *mapper);
  ASSERT_EQ(lvmSet.size(), 2u);
  EXPECT_EQ(lvmSet.begin()->lvmMode, GrubDeviceLocation::kLvmByNames);
  EXPECT_EQ(std::next(lvmSet.begin())->lvmMode, GrubDeviceLocation::kLvmByUuid);
  EXPECT_EQ(std::next(lvmSet.begin())->logicalVolumeId, volumeGuid);

  // The UEFI location carries the nodes of the disk's partitions.
  const GrubLocationSet uefiSet = RestoreAnywhere::CreatePartitionLocations(Find(space, 21), *mapper);
  const GrubDeviceLocation& uefi = *std::next(uefiSet.begin());
  ASSERT_NE(uefi.uefi, nullptr);
  EXPECT_EQ(uefi.uefi->size(), 2u);
  EXPECT_EQ(uefi.uefi, mapper->GetUefiLocations(Find(space, 21)->GetDisk()));

  // A disk without a usable number: logged on a BIOS computer, silent on a
  // UEFI one (the mapper of an empty map knows no disk).
  auto empty = RestoreAnywhere::CreateDiskNumbersMapper({});
  testkit::TraceRecorder trace;
  EXPECT_TRUE(RestoreAnywhere::CreatePartitionLocations(Find(space, 10), *empty).empty());
  EXPECT_TRUE(RestoreAnywhere::CreatePartitionLocations(Find(space, 20), *empty).empty());
  ASSERT_EQ(trace.errors.size(), 1u);
  EXPECT_EQ(trace.errors[0].level, 3);
  EXPECT_EQ(trace.errors[0].error.GetCode(), Msg::Id::BootabBiosNumberFailed);
  EXPECT_EQ(trace.errors[0].error.GetText(), u"Failed to assign the BIOS number to disk 'disk-six'.");
  EXPECT_TRUE(trace.lines.empty());
}

// The location a configuration is written with, from the sets a partition
// can have.
TEST_F(PartitionLocations, SelectedLocation) {
  FakeDisk disk{.number = 1, .biosNumber = 0x80};
  disk.partitions = {{.id = 1, .start = 2048, .length = 100, .number = 1}};
  model_->computers.push_back(FakeComputer{.id = 1, .disks = {disk}});
  auto space = testkit::MakeFakeWorkspace(model_);

  auto uefiNodes = RestoreAnywhere::MakeUefiLocationSet({{1, 2048, 100, {}}});
  GrubDeviceLocation bios(GrubDeviceLocation::kBiosDrive, 0, 0, false);
  GrubDeviceLocation uefi(GrubDeviceLocation::kUefiDrive, 0, 0, false);
  uefi.uefi = uefiNodes;
  GrubDeviceLocation raidNumber(GrubDeviceLocation::kRaidPartition, GrubDeviceLocation::kNotSet, 1, false);
  raidNumber.raidMode = GrubDeviceLocation::kRaidByNumber;
  raidNumber.arrayNumber = 0;
  GrubDeviceLocation raidUuid = raidNumber;
  raidUuid.raidMode = GrubDeviceLocation::kRaidByUuid;
  raidUuid.arrayUuid = testkit::GuidOfText("11111111-2222-3333-4444-555555555555");
  GrubDeviceLocation lvmNames(GrubDeviceLocation::kLvmVolume, GrubDeviceLocation::kNotSet,
                              GrubDeviceLocation::kNotSet, false);
  lvmNames.lvmMode = GrubDeviceLocation::kLvmByNames;
  lvmNames.volumeGroup = "vg";
  lvmNames.logicalVolume = "lv";
  GrubDeviceLocation lvmId = lvmNames;
  lvmId.lvmMode = GrubDeviceLocation::kLvmByUuid;

  const struct {
    GrubLocationSet set;
    std::string selected;
  } cases[] = {
      {{}, ""},
      {{bios}, "(hd0,0)"},
      {{bios, uefi}, "(hd0,0) uefi"},
      {{raidNumber}, "(md/0,1)"},
      {{raidNumber, raidUuid}, "(mduuid/11111111222233334444555555555555,1)"},
      {{lvmId, lvmNames}, "(lvm/vg-lv)"},
  };
  for (const auto& c : cases) {
    RestoreAnywhere::PartitionInfoImpl info(Find(space, 1), c.set, RestoreAnywhere::kRoleNone);
    const GrubDeviceLocation selected = RestoreAnywhere::SelectPartitionLocation(info);
    std::string text = selected.IsEmpty() ? "" : selected.ToGrubText();
    if (selected.kind == GrubDeviceLocation::kUefiDrive) text += " uefi";
    EXPECT_EQ(text, c.selected);
  }
  RestoreAnywhere::PartitionInfoImpl lvmInfo(Find(space, 1), {lvmId, lvmNames}, RestoreAnywhere::kRoleNone);
  EXPECT_EQ(RestoreAnywhere::SelectPartitionLocation(lvmInfo).lvmMode, GrubDeviceLocation::kLvmByNames);
}

// One pair (today's partition, the one it was): its partition ids and what
// the model before gave it.
struct Pair {
  std::uint64_t current;
  std::uint64_t former;
};

// Before and after: disk 1 "usb" (0x80, GPT) and disk 2 "sata" (0x81, MBR)
// of one BIOS computer. Partitions moved between places, so the numbers
// before and after differ; only today's partitions have roots.
class Mapping : public ::testing::Test {
 protected:
  void SetUp() override {
    usbBefore_ = FakeDisk{.number = 1, .biosNumber = 0x80, .style = zarn::kStyleGpt, .name = u"usb"};
    sataBefore_ = FakeDisk{.number = 2, .biosNumber = 0x81, .name = u"sata"};
    usbAfter_ = usbBefore_;
    sataAfter_ = sataBefore_;
  }

  // A partition today (id) and before (id + 100), `number` today and
  // `formerNumber` before, on the same disk.
  FakePartition& Add(FakeDisk& after, FakeDisk& before, std::uint64_t id, std::uint64_t number,
                     std::uint64_t formerNumber, const std::vector<std::string>& tree, std::uint32_t kind = kExt4) {
    FakePartition today{.id = id, .start = 1000 * id, .length = 100, .number = number, .kind = kind};
    today.deviceName = Wide("/dev/" + std::string(after.name == u"usb" ? "sda" : "sdb") + std::to_string(number));
    today.serial = Serial16(static_cast<std::uint8_t>(id));
    today.label = Wide("now" + std::to_string(id));
    if (after.style == zarn::kStyleGpt) today.guid = testkit::GuidOfText(GuidText(id).c_str());
    if (!tree.empty()) today.root = MakeTree(dir_.path() / std::to_string(id), tree);
    FakePartition former = today;
    former.id = id + 100;
    former.number = formerNumber;
    former.start = 1000 * id + 500;
    former.root.clear();
    former.deviceName =
        Wide("/dev/" + std::string(before.name == u"usb" ? "sda" : "sdb") + std::to_string(formerNumber));
    former.serial = Serial16(static_cast<std::uint8_t>(id + 100));
    former.label = Wide("old" + std::to_string(id));
    if (before.style == zarn::kStyleGpt) former.guid = testkit::GuidOfText(GuidText(id + 100).c_str());
    before.partitions.push_back(former);
    pairs_.push_back({id, id + 100});
    after.partitions.push_back(today);
    return after.partitions.back();
  }
  FakePartition& Former(FakeDisk& before, std::uint64_t id) {
    for (FakePartition& p : before.partitions) {
      if (p.id == id + 100) return p;
    }
    throw std::logic_error("no former partition");
  }
  static std::string GuidText(std::uint64_t id) {
    char text[40];
    std::snprintf(text, sizeof text, "%08llX-0000-4000-8000-000000000000", static_cast<unsigned long long>(id));
    return text;
  }

  std::shared_ptr<PartitionMapping> Build() {
    before_->computers = {FakeComputer{.id = 1, .disks = {usbBefore_, sataBefore_}}};
    after_->computers = {FakeComputer{.id = 1, .disks = {usbAfter_, sataAfter_}}};
    beforeSpace_ = testkit::MakeFakeWorkspace(before_);
    afterSpace_ = testkit::MakeFakeWorkspace(after_);
    zarn::PartitionMap map;
    for (const Pair& p : pairs_) map.push_back({Find(afterSpace_, p.current), Find(beforeSpace_, p.former)});
    return PartitionMapping::Create(map);
  }
  // Which of today's partitions an answer is, by identity; 0 for none.
  std::uint64_t Id(const std::shared_ptr<PartitionInfo>& info) {
    if (!info) return 0;
    for (const Pair& p : pairs_) {
      auto id = std::make_shared<RestoreAnywhere::PartitionID>(Find(afterSpace_, p.current)->GetIdentifier());
      if (info->GetPartitionID()->IsSame(id)) return p.current;
    }
    return 0;
  }

  testkit::TempDir dir_;
  FakeDisk usbBefore_, sataBefore_, usbAfter_, sataAfter_;
  std::vector<Pair> pairs_;
  std::shared_ptr<FakeModel> before_ = std::make_shared<FakeModel>();
  std::shared_ptr<FakeModel> after_ = std::make_shared<FakeModel>();
  std::shared_ptr<zarn::computers_workspace> beforeSpace_, afterSpace_;
  testkit::ScopedEnv drives_{"CORVANE_DRIVES", "/nonexistent/no-drives"};
};

// A root with bin/sh and etc/issue is a root even with a grub folder; the
// other rules in their order; a composite member is never probed; the home
// search over the last root's /etc/passwd; every table and its lookups.
TEST_F(Mapping, RolesTablesAndLookups) {
  const std::string passwd =
      "root:x:0:0:root:/root:/bin/bash\n"
      "alice:x:1000:1000::/home/alice:/bin/bash\n"
      "bob:x:1001:1001::/home/bob:/bin/sh\n"
      "carol:x:1002:1002::/home/carol:/bin/sh\n"
      "broken:x:1003:1003::/home/broken";  // no ":" behind the name, no line end
  Add(usbAfter_, usbBefore_, 1, 1, 1, {"bin/sh", "etc/issue", "grub/"});
  Former(usbBefore_, 1).label = u"CLONE";
  Add(sataAfter_, sataBefore_, 2, 1, 2, {"bin/sh", "etc/issue"});
  testkit::WriteFile(dir_.path() / "2" / "etc" / "passwd", passwd);
  Former(sataBefore_, 2).label = u"CLONE";
  Add(usbAfter_, usbBefore_, 3, 2, 3, {"grub2/"});
  Former(usbBefore_, 3).label.clear();
  Former(usbBefore_, 3).serial.clear();
  Add(sataAfter_, sataBefore_, 4, 2, 1, {"grub/"});
  // No device name at all: the model makes none up for a disk on a bus
  // Linux does not name.
  Former(sataBefore_, 4).deviceName.clear();
  sataBefore_.bus = 19;
  Add(usbAfter_, usbBefore_, 5, 3, 2, {"share/man/"});
  Add(usbAfter_, usbBefore_, 6, 4, 4, {"log/", "lock/", "run/"});
  Add(usbAfter_, usbBefore_, 7, 5, 5, {"carol/", "broken/", "log/", "lock/"});
  Add(usbAfter_, usbBefore_, 8, 6, 6, {"alice/", "bob/", "lost+found/"});
  Add(usbAfter_, usbBefore_, 9, 7, 7, {"EFI/"}, zarn::kKindFat32);
  Add(usbAfter_, usbBefore_, 10, 8, 8, {"EFI/"}, zarn::kKindNtfs);
  FakePartition& swap = Add(usbAfter_, usbBefore_, 11, 9, 9, {}, zarn::kKindSwap);
  swap.serial = std::string(16, '\0');
  swap.label.clear();
  Add(usbAfter_, usbBefore_, 12, 10, 10, {"bin/sh", "etc/issue"}).partOfComposite = true;

  testkit::TraceRecorder trace;
  auto mapping = Build();

  const std::pair<const char*, std::pair<std::uint64_t, RestoreAnywhere::PartitionRole>> byDevice[] = {
      {"/dev/sda1", {1, RestoreAnywhere::kRoleRoot}},  {"/dev/sdb2", {2, RestoreAnywhere::kRoleRoot}},
      {"/dev/sda3", {3, RestoreAnywhere::kRoleBoot}},  {"/dev/", {4, RestoreAnywhere::kRoleBoot}},
      {"/dev/sda2", {5, RestoreAnywhere::kRoleUsr}},   {"/dev/sda4", {6, RestoreAnywhere::kRoleVar}},
      {"/dev/sda5", {7, RestoreAnywhere::kRoleNone}},  {"/dev/sda6", {8, RestoreAnywhere::kRoleHome}},
      {"/dev/sda7", {9, RestoreAnywhere::kRoleEsp}},   {"/dev/sda8", {10, RestoreAnywhere::kRoleNone}},
      {"/dev/sda9", {11, RestoreAnywhere::kRoleSwap}}, {"/dev/sda10", {12, RestoreAnywhere::kRoleNone}},
      {"/dev/sdb1", {0, RestoreAnywhere::kRoleNone}},  {"/dev/sda", {0, RestoreAnywhere::kRoleNone}},
  };
  for (const auto& [path, expected] : byDevice) {
    SCOPED_TRACE(path);
    std::shared_ptr<PartitionInfo> info = mapping->FindByDeviceName(path);
    EXPECT_EQ(Id(info), expected.first);
    if (info) EXPECT_EQ(info->GetRole(), expected.second);
  }

  const struct {
    const char* mountPoint;
    const char16_t* hint;
    std::uint64_t id;
  } mountPoints[] = {
      {"/", u"", 2}, {"/", u"usb", 1}, {"/", u"sata", 2}, {"/", u"other", 2}, {"/boot", u"", 3},
      {"/usr", u"", 5}, {"/var", u"", 6}, {"/home", u"", 8}, {"/boot/efi", u"", 9}, {"/boot/", u"", 0},
      {"/BOOT", u"", 0}, {"/srv", u"", 0}, {"", u"", 0},
  };
  for (const auto& m : mountPoints) {
    EXPECT_EQ(Id(mapping->FindByMountPoint(m.mountPoint, m.hint)), m.id) << m.mountPoint << " hint " << std::string(m.hint, m.hint + std::char_traits<char16_t>::length(m.hint));
  }

  // A cloned label: the partition on the hinted disk, else the first added.
  EXPECT_EQ(Id(mapping->FindByLabel("CLONE", u"sata")), 2u);
  EXPECT_EQ(Id(mapping->FindByLabel("CLONE", u"usb")), 1u);
  EXPECT_EQ(Id(mapping->FindByLabel("CLONE", u"")), 1u);
  EXPECT_EQ(Id(mapping->FindByLabel("old5", u"")), 5u);
  EXPECT_EQ(Id(mapping->FindByLabel("", u"")), 0u);
  EXPECT_EQ(Id(mapping->FindByLabel("clone", u"")), 0u);

  EXPECT_EQ(Id(mapping->FindByUuid(zarn::FsUuidText(Serial16(101), kExt4), u"")), 1u);
  EXPECT_EQ(Id(mapping->FindByUuid(zarn::FsUuidText(Serial16(1), kExt4), u"")), 0u);  // today's, not before's
  EXPECT_EQ(Id(mapping->FindByUuid("", u"")), 0u);

  EXPECT_EQ(Id(mapping->FindByGuid(testkit::GuidOfText(GuidText(101).c_str()), u"sata")), 1u);
  EXPECT_EQ(Id(mapping->FindByGuid(testkit::GuidOfText(GuidText(1).c_str()), u"")), 0u);
  EXPECT_EQ(Id(mapping->FindByGuid(zarn::Guid{}, u"")), 0u);

  // GRUB names of the places before the operation.
  RestoreAnywhere::GrubLocationParserImpl parser;
  const std::pair<const char*, std::uint64_t> locations[] = {
      {"(hd0,0)", 1}, {"(hd1,1)", 2}, {"(hd0,2)", 3}, {"(hd1,0)", 4}, {"(hd0,1)", 5}, {"(hd0,9)", 12}, {"(hd2,0)", 0},
  };
  for (const auto& [text, id] : locations) {
    GrubDeviceLocation location;
    ASSERT_TRUE(parser.Parse(text, location)) << text;
    EXPECT_EQ(Id(mapping->FindByLocation(location)), id) << text;
  }

  const auto swaps = mapping->GetSwapPartitions();
  ASSERT_EQ(swaps.size(), 1u);
  EXPECT_EQ(Id(swaps[0]), 11u);
  EXPECT_TRUE(swaps[0]->GetLabel().empty());

  // The second /boot is reachable through the tables only, and said so.
  const std::u16string duplicate = u"Duplicated Linux BOOT - skipped ( (hd1,1)  -> sdb2 " +
                                   Wide(zarn::FsUuidText(Serial16(4), kExt4)) + u" )";
  std::size_t duplicates = 0;
  for (const auto& line : trace.lines) {
    if (line.text.find(u"Duplicated") != std::u16string::npos) {
      ++duplicates;
      EXPECT_EQ(line.text, duplicate);
    }
    EXPECT_NE(line.text, u"Partition Mapping: no Linux Root in set");
  }
  EXPECT_EQ(duplicates, 1u);
  EXPECT_TRUE(trace.errors.empty());
}

// Every line a build writes, in order: the missing root, then for each pair
// the mappings made and skipped.
TEST_F(Mapping, TraceLinesOfABuild) {
  Add(usbAfter_, usbBefore_, 1, 1, 3, {"etc/"});
  Add(sataAfter_, sataBefore_, 2, 1, 2, {});
  Former(sataBefore_, 2).label.clear();
  Former(sataBefore_, 2).serial.clear();
  testkit::TraceRecorder trace;
  auto mapping = Build();

  const std::u16string now1 = Wide(zarn::FsUuidText(Serial16(1), kExt4));
  const std::u16string old1 = Wide(zarn::FsUuidText(Serial16(101), kExt4));
  const std::u16string now2 = Wide(zarn::FsUuidText(Serial16(2), kExt4));
  const std::vector<std::u16string> expected = {
      u"Partition Mapping: no Linux Root in set",
      u"Added BR mapping by dev ( (hd0,2) /dev/sda3 ) => ( (hd0,0) /dev/sda1 UUID=" + now1 + u" )",
      u"Added BR mapping by label ( (hd0,2) old1 ) => ( (hd0,0) now1 )",
      u"Added BR mapping by UUID ( (hd0,2) /dev/sda3 " + old1 + u" ) => ( (hd0,0) " + now1 + u" )",
      u"Added BR mapping by GPT UUID ( (hd0,2) /dev/sda3 00000065-0000-4000-8000-000000000000 ) => ( (hd0,0) "
      u"00000001-0000-4000-8000-000000000000 )",
      u"Added BR mapping by dev ( (hd1,1) /dev/sdb2 ) => ( (hd1,0) /dev/sdb1 UUID=" + now2 + u" )",
      u"Skipped BR mapping by label ( (hd1,1) empty ) => ( (hd1,0) now2 )",
      u"Skipped BR mapping by UUID ( (hd1,1) empty ) => ( (hd1,0) " + now2 + u" )",
  };
  std::vector<std::u16string> texts;
  for (const auto& line : trace.lines) {
    EXPECT_EQ(line.level, 1);
    EXPECT_EQ(line.category, RestoreAnywhere::kBootabilityTraceCategory);
    EXPECT_EQ(line.code, 0u);
    texts.push_back(line.text);
  }
  EXPECT_EQ(texts, expected);
  EXPECT_TRUE(trace.errors.empty());
  EXPECT_EQ(mapping->FindByMountPoint("/", u""), nullptr);
  EXPECT_EQ(mapping->FindByMountPoint("/home", u""), nullptr);
}

// The home search: a tie goes to the earlier partition; a partition that
// holds none of the users' names is never taken; classified partitions are
// not searched.
TEST_F(Mapping, HomeSearchTiesAndEmptyHomes) {
  Add(usbAfter_, usbBefore_, 1, 1, 1, {"nobody/"});
  Add(usbAfter_, usbBefore_, 2, 2, 2, {"grub/", "alice/", "bob/"});
  Add(usbAfter_, usbBefore_, 3, 3, 3, {"bob/"});
  Add(usbAfter_, usbBefore_, 4, 4, 4, {"alice/"});
  Add(usbAfter_, usbBefore_, 5, 5, 5, {"bin/sh", "etc/issue"});
  testkit::WriteFile(dir_.path() / "5" / "etc" / "passwd", "alice:x:1:1::/home/alice:/bin/sh\nbob:x:2:2::/home/bob:\n");
  auto mapping = Build();
  EXPECT_EQ(Id(mapping->FindByMountPoint("/home", u"")), 3u);
  EXPECT_EQ(mapping->FindByDeviceName("/dev/sda1")->GetRole(), RestoreAnywhere::kRoleNone);
  EXPECT_EQ(mapping->FindByDeviceName("/dev/sda4")->GetRole(), RestoreAnywhere::kRoleNone);
}

TEST_F(Mapping, NoHomeWithoutTheUsersFolders) {
  Add(usbAfter_, usbBefore_, 1, 1, 1, {"nobody/", "data/"});
  Add(usbAfter_, usbBefore_, 2, 2, 2, {"bin/sh", "etc/issue"});
  testkit::WriteFile(dir_.path() / "2" / "etc" / "passwd", "alice:x:1:1::/home/alice:/bin/sh\n");
  Add(usbAfter_, usbBefore_, 3, 3, 3, {});  // no root at all
  auto mapping = Build();
  EXPECT_EQ(mapping->FindByMountPoint("/home", u""), nullptr);
  EXPECT_EQ(Id(mapping->FindByMountPoint("/", u"")), 2u);
}

}  // namespace part_map_test
