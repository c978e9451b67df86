// fstab as text: the first field's forms, the entry lines and what is written
// back, the device table, and the rewrite of single entries through a mapping
// of stand-in partitions.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/common/guid.h"
#include "core/restore_aw/bootability/bootability.h"
#include "core/restore_aw/bootability/fs_source_parser.h"
#include "core/restore_aw/bootability/fstab_config.h"
#include "core/restore_aw/bootability/fstab_patcher.h"
#include "core/restore_aw/bootability/tests/boot_model_fakes.h"
#include "messages/core_restore_aw_bootability.h"
#include "testing/thrown_code.h"

namespace fstab_config_test {

using boot_model_fakes::FakeMapping;
using boot_model_fakes::FakePartitionInfo;
using RestoreAnywhere::FsSourceHelper;
using RestoreAnywhere::FstabConfig;
using RestoreAnywhere::FstabEntry;

TEST(FstabSource, FormsOfTheFirstField) {
  const struct {
    const char* text;
    std::uint32_t kind;
    const char* value;
  } cases[] = {
      {"", 0, ""},
      {"proc", 1, ""},
      {"none", 1, ""},
      {"a=b", 1, ""},
      {"LABEL=a=b", 0, ""},
      {"/dev/sda1", 2, ""},
      {"/dev/mapper/vg-root", 2, ""},
      {"/dev/", 2, ""},
      {"/dev/disk/by-label/data", 3, "data"},
      {"/dev/disk/by-uuid/ABCD", 4, "ABCD"},
      {"/dev/disk/by-partuuid/0a-1", 5, "0a-1"},
      {"/dev/disk/by-id/ata-X-part1", 6, "ata-X-part1"},
      {"/dev/disk/by-path/pci-0:1", 7, "pci-0:1"},
      {"/dev/disk/by-uuid", 0, ""},
      {"/dev/disk/by-uuid/a/b", 0, ""},
      {"/dev/disk/by-name/x", 0, ""},
      {"/srv/image", 0, ""},
      {"LABEL=My\\040Disk", 8, "My\\040Disk"},
      {"UUID=1234-ABCD", 9, "1234-ABCD"},
      {"PARTUUID=0a1b", 10, "0a1b"},
      {"server:/export", 11, "/export"},
      {"[fe80::1]:/x", 0, ""},
  };
  for (const auto& c : cases) {
    const FsSourceHelper helper(c.text);
    EXPECT_EQ(helper.GetKind(), c.kind) << c.text;
    EXPECT_EQ(helper.GetValue(), c.value) << c.text;
  }
  EXPECT_EQ(FsSourceHelper("LABEL=root").GetLabel(), "root");
  // The label as the file system holds it: fstab writes a blank as \040,
  // udev's link names as \x20; other backslashes stay.
  const struct {
    const char* text;
    const char* label;
  } labels[] = {
      {"LABEL=My\\040Data", "My Data"},
      {"LABEL=a\\011b\\134c", "a\tb\\c"},
      {"LABEL=a\\04", "a\\04"},
      {"LABEL=a\\089", "a\\089"},
      {"LABEL=a\\x20b", "a\\x20b"},
      {"/dev/disk/by-label/My\\x20Data", "My Data"},
      {"/dev/disk/by-label/a\\040b", "a\\040b"},
      {"/dev/disk/by-label/a\\x2", "a\\x2"},
  };
  for (const auto& c : labels) EXPECT_EQ(FsSourceHelper(c.text).GetLabel(), c.label) << c.text;
  EXPECT_EQ(FsSourceHelper("/dev/disk/by-uuid/u").GetUuid(), "u");
  EXPECT_EQ(FsSourceHelper("PARTUUID=p").GetPartUuid(), "p");
  // A getter of another form is an error of the caller.
  EXPECT_EQ(testkit::ThrownCode([] { (void)FsSourceHelper("UUID=u").GetLabel(); }), Msg::Id::BootabInvalidArguments);
  EXPECT_EQ(testkit::ThrownCode([] { (void)FsSourceHelper("proc").GetUuid(); }), Msg::Id::BootabInvalidArguments);
}

constexpr char kFstab[] =
    "# /etc/fstab: static file system information.\r\n"
    "UUID=1234 /data\\040disk ext4 defaults 0 2 # the big one\r\n"
    "/dev/sda2 none swap sw 0\n"
    "proc /proc proc defaults 0 0 extra\n"
    "\n"
    "LABEL=My\\040Disk\t/mnt/x\tvfat\tnoauto\t0\t0\n"
    "  server:/export  /srv  nfs  ro  0  0  ";

TEST(FstabText, EntryLinesAndWhatIsWrittenBack) {
  auto config = FstabConfig::FromText(kFstab);
  // Five fields and seven fields are no entries.
  ASSERT_EQ(config->GetEntryCount(), 3u);
  const FstabEntry first = config->GetEntry(0);
  EXPECT_EQ(first.source, "UUID=1234");
  EXPECT_EQ(first.file, "/data disk");
  EXPECT_EQ(first.type, "ext4");
  EXPECT_EQ(first.options, "defaults");
  EXPECT_EQ(first.freq, 0u);
  EXPECT_EQ(first.passno, 2u);
  EXPECT_EQ(config->GetEntry(1).source, "LABEL=My\\040Disk");
  EXPECT_EQ(config->GetEntry(2).file, "/srv");

  // Nothing set: every line as read, line ends made line feeds.
  EXPECT_EQ(config->Render(),
            "# /etc/fstab: static file system information.\n"
            "UUID=1234 /data\\040disk ext4 defaults 0 2 # the big one\n"
            "/dev/sda2 none swap sw 0\n"
            "proc /proc proc defaults 0 0 extra\n"
            "\n"
            "LABEL=My\\040Disk\t/mnt/x\tvfat\tnoauto\t0\t0\n"
            "  server:/export  /srv  nfs  ro  0  0  \n");

  FstabEntry changed = first;
  changed.source = "UUID=5678";
  changed.passno = 0;
  config->SetEntry(0, changed);
  FstabEntry second = config->GetEntry(1);
  second.source = "LABEL=x";
  config->SetEntry(1, second);
  config->SetChangeId("ID-1");
  config->SaveEntryLine(2);
  EXPECT_EQ(config->GetChangeId(), "ID-1");
  config->SetChangeId("ID-2");
  EXPECT_EQ(config->GetChangeId(), "ID-2");
  EXPECT_EQ(config->Render(),
            "# /etc/fstab: static file system information.\n"
            "# Bootability restore: Change id = ID-2\n"
            // The user's comment stays behind the rewritten fields.
            "UUID=5678 /data\\040disk ext4 defaults 0 0 # the big one\n"
            "/dev/sda2 none swap sw 0\n"
            "proc /proc proc defaults 0 0 extra\n"
            "\n"
            "LABEL=x /mnt/x vfat noauto 0 0 \n"
            "#   server:/export  /srv  nfs  ro  0  0   # [auto saved line]\n"
            "  server:/export  /srv  nfs  ro  0  0  \n");
  // The entry numbers followed the inserted lines.
  EXPECT_EQ(config->GetEntry(2).source, "server:/export");
}

TEST(FstabText, MarkerWithoutEntriesAndAddedEntries) {
  auto config = FstabConfig::FromText("# nothing mounted\n");
  EXPECT_EQ(config->GetChangeId(), "");
  config->SetChangeId("A");
  config->AddEntry({"UUID=u", "/", "ext4", "errors=remount-ro", 0, 1});
  EXPECT_EQ(config->Render(), "# nothing mounted\n# Bootability restore: Change id = A\nUUID=u / ext4 errors=remount-ro 0 1 \n");
  EXPECT_EQ(config->GetEntryCount(), 1u);

  // An entry whose comment holds the marker's text is no marker line: it is
  // never replaced by one.
  auto noted = FstabConfig::FromText("UUID=u / ext4 defaults 0 1 # Bootability restore: Change id = z\n");
  EXPECT_EQ(noted->GetChangeId(), "");
  noted->SetChangeId("B");
  EXPECT_EQ(noted->Render(),
            "# Bootability restore: Change id = B\nUUID=u / ext4 defaults 0 1 # Bootability restore: Change id = z\n");
}

TEST(FstabText, BadInputIsRefused) {
  // A pass number that is no number.
  auto config = FstabConfig::FromText("UUID=u / ext4 defaults 0 x\n");
  try {
    (void)config->GetEntry(0);
    ADD_FAILURE() << "no error";
  } catch (const RestoreAnywhere::FstabInvalidFileFormatError& e) {
    EXPECT_EQ(e.GetCode(), Msg::Id::BootabFstabInvalid);
    EXPECT_TRUE(e.FindCode(Msg::Id::BootabFstabBadEntry).HasError());
  }
  EXPECT_EQ(testkit::ThrownCode([&] { (void)config->GetEntry(1); }), Msg::Id::BootabInvalidArguments);
  // A line longer than 64 KiB.
  const std::string longLine = "# " + std::string(RestoreAnywhere::kMaxFstabLine, 'x') + "\n";
  EXPECT_EQ(testkit::ThrownCode([&] { (void)FstabConfig::FromText(longLine); }), Msg::Id::BootabFstabInvalid);
  // A NUL ends the fields, but the line is kept whole.
  const std::string withNul("UUID=u / ext4 defaults 0 1\0 junk\n", 33);
  auto nul = FstabConfig::FromText(withNul);
  ASSERT_EQ(nul->GetEntryCount(), 1u);
  EXPECT_EQ(nul->GetEntry(0).passno, 1u);
  EXPECT_EQ(nul->Render(), withNul);
}

TEST(FstabDevices, LinesThatGivePairs) {
  const RestoreAnywhere::FstabDeviceTable table = RestoreAnywhere::ReadFstabDeviceTable(
      "/dev/sdb3: UUID=\"1111\" TYPE=\"ext4\"\n"
      "/dev/sdb4: PARTUUID=\"pp\" UUID=\"2222\"\r\n"
      "/dev/sdb5: UUID=1111\n"
      "/dev/sdb6: UUID=\"\"\n"
      "/dev/sdb7: UUID=\"\n"
      "/dev/sdb8 UUID=\"8\" x:y\n"
      "sdb9: UUID=\"9\"\n"
      "/dev/sdb3: UUID=\"3333\"\n");
  // The first "UUID=" counts, also the end of "PARTUUID="; a later line wins.
  const RestoreAnywhere::FstabDeviceTable expected = {{"/dev/sdb3", "3333"}, {"/dev/sdb4", "pp"}};
  EXPECT_EQ(table, expected);
}

// Stand-ins for one restored system: root, a GPT data partition, one swap.
struct Restored {
  std::shared_ptr<FakePartitionInfo> root = std::make_shared<FakePartitionInfo>(u"rootfs", "aaaa-new");
  std::shared_ptr<FakePartitionInfo> data = std::make_shared<FakePartitionInfo>(u"", "dddd-new");
  std::shared_ptr<FakePartitionInfo> swap = std::make_shared<FakePartitionInfo>(u"", "5555-new");
  FakeMapping mapping;
  zarn::Guid dataGuid{};

  Restored() {
    Common::Guid guid;
    EXPECT_TRUE(Common::StringToGuid(guid, "0A0B0C0D-1111-2222-3333-444455556666"));
    dataGuid = guid.ToBytes();
    data->diskStyle = zarn::kStyleGpt;
    data->guid = dataGuid;
    swap->role = RestoreAnywhere::kRoleSwap;
    root->role = RestoreAnywhere::kRoleRoot;
    mapping.byUuid = {{"aaaa-old", root}, {"dddd-old", data}, {"same", data}};
    mapping.byLabel = {{"rootfs", root}, {"My Data", data}};
    mapping.byMountPoint = {{"/", root}, {"/data", data}};
    mapping.byGuid = {{dataGuid, data}};
    mapping.swaps = {swap};
  }
};

TEST(FstabEntries, RewritesAsTheRestoredPartitionsAreNamed) {
  Restored r;
  r.mapping.byUuid["dddd-new"] = r.data;  // a partition whose UUID did not change
  const RestoreAnywhere::FstabDeviceTable devices = {{"/dev/sdb3", "dddd-old"}};
  const struct {
    FstabEntry entry;
    bool restoredRoot;
    bool changed;
    const char* source;
    std::uint32_t passno;
  } cases[] = {
      {{"UUID=aaaa-old", "/", "ext4", "defaults", 0, 1}, true, true, "UUID=aaaa-new", 1},
      // Naming the partition as it is now: not rewritten.
      {{"UUID=dddd-new", "/data", "ext4", "defaults", 0, 2}, true, false, "UUID=dddd-new", 2},
      {{"LABEL=rootfs", "/", "ext4", "defaults", 0, 1}, true, true, "UUID=aaaa-new", 1},
      // A label with a blank, escaped as fstab and udev write it.
      {{"LABEL=My\\040Data", "/srv", "ext4", "defaults", 0, 2}, true, true, "UUID=dddd-new", 2},
      {{"/dev/disk/by-label/My\\x20Data", "/srv", "ext4", "defaults", 0, 2}, true, true, "UUID=dddd-new", 2},
      {{"/dev/disk/by-uuid/aaaa-old", "/", "ext4", "defaults", 0, 1}, true, true, "UUID=aaaa-new", 1},
      {{"PARTUUID=0a0b0c0d-1111-2222-3333-444455556666", "/data", "ext4", "defaults", 0, 2},
       true,
       false,
       "PARTUUID=0a0b0c0d-1111-2222-3333-444455556666",
       2},
      {{"PARTUUID=0A0B0C0D-1111-2222-3333-444455556666", "/data", "ext4", "defaults", 0, 2},
       true,
       true,
       "PARTUUID=0a0b0c0d-1111-2222-3333-444455556666",
       2},
      {{"/dev/disk/by-partuuid/0A0B0C0D-1111-2222-3333-444455556666", "/x", "ext4", "defaults", 0, 2},
       true,
       true,
       "UUID=dddd-new",
       2},
      // The device table names the device's UUID; without a line it falls
      // back to the mount point.
      {{"/dev/sdb3", "/mnt", "ext4", "defaults", 0, 2}, true, true, "UUID=dddd-new", 2},
      {{"/dev/sdb9", "/", "ext4", "defaults", 0, 1}, true, true, "UUID=aaaa-new", 1},
      {{"proc", "/proc", "proc", "defaults", 0, 0}, true, false, "proc", 0},
      {{"tmpfs", "/tmp", "tmpfs", "defaults", 0, 0}, true, false, "tmpfs", 0},
      {{"none", "/", "tmpfs", "defaults", 0, 0}, true, false, "none", 0},
      {{"server:/export", "/", "nfs", "ro", 0, 0}, true, false, "server:/export", 0},
      // Nothing found: the entry stays exactly as written, its check too. A
      // UUID blkid does not resolve (upper case for a lower-case one), a
      // label no partition had, a mount point outside the known ones.
      {{"UUID=gone", "/srv", "ext4", "defaults", 0, 2}, true, false, "UUID=gone", 2},
      {{"UUID=gone", "/srv", "ext4", "defaults", 0, 0}, true, false, "UUID=gone", 0},
      {{"UUID=DDDD-OLD", "/srv", "ext4", "defaults", 0, 2}, true, false, "UUID=DDDD-OLD", 2},
      {{"LABEL=Other\\040Data", "/srv", "ext4", "defaults", 0, 2}, true, false, "LABEL=Other\\040Data", 2},
      {{"/dev/sdb9", "/opt", "ext4", "defaults", 0, 2}, true, false, "/dev/sdb9", 2},
      {{"/dev/disk/by-path/pci-0", "/", "ext4", "defaults", 0, 1}, true, true, "UUID=aaaa-new", 1},
      // Another system's own devices are none of the restore's business.
      {{"UUID=internal", "/", "ext4", "defaults", 0, 1}, false, false, "UUID=internal", 1},
      {{"/dev/sda1", "/", "ext4", "defaults", 0, 1}, false, false, "/dev/sda1", 1},
      {{"UUID=dddd-old", "/data", "ext4", "defaults", 0, 2}, false, true, "UUID=dddd-new", 2},
  };
  for (const auto& c : cases) {
    FstabEntry entry = c.entry;
    std::vector<std::shared_ptr<RestoreAnywhere::PartitionInfo>> swaps;
    EXPECT_EQ(RestoreAnywhere::FixFstabEntry(r.mapping, entry, swaps, u"", devices, c.restoredRoot, r.root), c.changed)
        << c.entry.source;
    EXPECT_EQ(entry.source, c.source) << c.entry.source;
    EXPECT_EQ(entry.passno, c.passno) << c.entry.source;
  }
}

// Two Linux roots: a root entry whose device is gone is matched to the
// system's own root, never to the other system's, and without knowing its
// own root it stays as it is; a mount point two partitions claim is matched
// to neither.
TEST(FstabEntries, AMountPointNeverCrossesSystems) {
  Restored r;
  auto other = std::make_shared<FakePartitionInfo>(u"", "eeee-other");
  other->role = RestoreAnywhere::kRoleRoot;
  r.mapping.byMountPoint["/"] = other;
  std::vector<std::shared_ptr<RestoreAnywhere::PartitionInfo>> swaps;
  FstabEntry root{"/dev/sda9", "/", "ext4", "defaults", 0, 1};
  EXPECT_TRUE(RestoreAnywhere::FixFstabEntry(r.mapping, root, swaps, u"", {}, true, r.root));
  EXPECT_EQ(root.source, "UUID=aaaa-new");
  FstabEntry unknownRoot{"/dev/sda9", "/", "ext4", "defaults", 0, 1};
  EXPECT_FALSE(RestoreAnywhere::FixFstabEntry(r.mapping, unknownRoot, swaps, u"", {}, true, nullptr));
  EXPECT_EQ(unknownRoot.source, "/dev/sda9");
  EXPECT_EQ(unknownRoot.passno, 1u);
  r.mapping.sharedMountPoints = {"/data"};
  FstabEntry data{"/dev/sdb5", "/data", "ext4", "defaults", 0, 2};
  EXPECT_FALSE(RestoreAnywhere::FixFstabEntry(r.mapping, data, swaps, u"", {}, true, r.root));
  EXPECT_EQ(data.source, "/dev/sdb5");
}

TEST(FstabEntries, SwapEntriesTakeTheRestoredSwapsInOrder) {
  Restored r;
  r.swap->deviceName = "sdb2";
  auto swaps = r.mapping.GetSwapPartitions();
  FstabEntry first{"/dev/sda2", "swap", "swap", "sw", 0, 0};
  FstabEntry second{"/dev/sda3", "swap", "swap", "sw", 0, 0};
  EXPECT_TRUE(RestoreAnywhere::FixFstabEntry(r.mapping, first, swaps, u"", {}, true));
  EXPECT_EQ(first.source, "UUID=5555-new");
  EXPECT_TRUE(swaps.empty());
  // The second finds none left and nothing by its mount point "swap".
  EXPECT_FALSE(RestoreAnywhere::FixFstabEntry(r.mapping, second, swaps, u"", {}, true));
  EXPECT_EQ(second.source, "/dev/sda3");
}

}  // namespace fstab_config_test
