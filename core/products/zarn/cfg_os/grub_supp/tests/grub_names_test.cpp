// GRUB device names both ways: the text helpers as one table, the BIOS
// device parser, the RAID and logical-volume names against md5sum, the names
// a partition gets and the partitions a prefix's device finds.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "core/common/guid.h"
#include "core/products/zarn/cfg_os/grub_supp/grub2_internal.h"
#include "core/products/zarn/cfg_os/grub_supp/grub_internal.h"
#include "testing/fake_os_model.h"
#include "testing/scoped_env.h"
#include "testing/testkit.h"

namespace grub_names_test {

using namespace zarn::Grub2;
using testkit::FakeComputer;
using testkit::FakeDisk;
using testkit::FakeModel;
using testkit::FakePartition;

zarn::Guid GuidOf(const char* text) { return testkit::GuidOfText(text); }

// Both constants spell one identifier. The GRUB form is lower case without dashes and keeps the
// digits in written order, so 01234567 stays 01234567 and is not byte-swapped.
const char kArrayText[] = "01234567-89AB-CDEF-0123-456789ABCDEF";
const char kArrayHex[] = "0123456789abcdef0123456789abcdef";

// Each row is one call of a helper. Helpers that take numbers or a GUID are wrapped in lambdas
// that ignore the input text, so one loop can check them all.
TEST(GrubNames, TextHelpers) {
  using Helper = std::function<std::string(const std::string&)>;
  const Helper path = zarn::ExtractGrubPath, device = zarn::ExtractGrubDevice, disk = zarn::ExtractGrubDiskName,
               partition = zarn::ExtractGrubPartitionName, toLinux = GrubDeviceToLinuxName;
  const struct {
    const char* what;
    Helper helper;
    // The last bracket pair counts: "(a)(b)/x" splits into device "(b)" and path "/x". Without a
    // closing bracket the path helper gives the text back whole, while the device, disk and
    // partition helpers give an empty string. A comma after the bracket, as in "(hd0)x,1", does
    // not start a partition.
    std::string input, expected;
  } cases[] = {
      {"path", path, "(hd0,0)/boot/grub/menu.lst", "/boot/grub/menu.lst"},
      {"path", path, "/boot/grub/menu.lst", "/boot/grub/menu.lst"},
      {"path", path, "(hd0/boot", "(hd0/boot"},
      {"path", path, "(a)(b)/x", "/x"},
      {"device", device, "(hd0,0)/boot/grub/menu.lst", "(hd0,0)"},
      {"device", device, "(a)(b)/x", "(b)"},
      {"device", device, "x)(y", ""},
      {"device", device, "/boot", ""},
      {"disk", disk, "(hd0,0)", "hd0"},
      {"disk", disk, "(hd1)", "hd1"},
      {"disk", disk, "(md/0)/boot", "md/0"},
      {"disk", disk, "hd0,0)", ""},
      {"disk", disk, "(hd0)x,1", ""},
      {"disk", disk, "(hd0", ""},
      {"partition", partition, "(hd0,0)", "0"},
      {"partition", partition, "(hd0,msdos2)/x", "msdos2"},
      {"partition", partition, "(hd0)", ""},
      {"partition", partition, "(hd0),1", ""},
      {"linux", toLinux, "(md/0)", "md0"},
      {"linux", toLinux, "(lvm/vg-lv)", "mapper/vg-lv"},
      {"linux", toLinux, "(vg-lv)/boot/grub", "mapper/vg-lv"},
      {"linux", toLinux, "(vg-my-lv)", ""},
      {"linux", toLinux, "(hd0,1)", ""},
      {"linux", toLinux, "(md0)", ""},
      {"linux", toLinux, "(lvm/)", ""},
      {"linux", toLinux, "(a/b-c)", ""},
      {"linux", toLinux, "()", ""},
      {"linux", toLinux, "md/0", ""},
      {"format", [](const std::string&) { return zarn::FormatGrubDiskName(0, 1); }, "", "(hd0,1)"},
      {"format", [](const std::string&) { return zarn::FormatGrubDiskName(0xFFFF, 2); }, "", "(,2)"},
      {"format", [](const std::string&) { return zarn::FormatGrubDiskName(0xFFFF, 0xFFFF); }, "", ""},
      {"lvm", MakeLvmGrubName, "vg-lv", "(lvm/vg-lv)"},
      {"md", [](const std::string&) { return MakeMdGrubName(3); }, "", "(md/3)"},
      {"md", [](const std::string&) { return MakeMdGrubPartitionName(0, 2); }, "", "(md/0,2)"},
      {"mduuid", [](const std::string&) { return MakeMdUuidGrubName(GuidOf(kArrayText)); }, "",
       std::string("(mduuid/") + kArrayHex + ")"},
      {"mduuid", [](const std::string&) { return MakeMdUuidGrubPartitionName(GuidOf(kArrayText), 1); }, "",
       std::string("(mduuid/") + kArrayHex + ",1)"},
      {"strip", StripArrayHostName, "host:data", "data"},
      {"strip", StripArrayHostName, "data", "data"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.helper(c.input), c.expected) << c.what << " of " << c.input;
  }
  // Only the disk part is compared, so partitions 1 and 5 of hd0 match even with text before the
  // bracket. Two names without a partition are expected not to match, even when their text is
  // equal.
  EXPECT_TRUE(zarn::IsSameGrubDisk("(hd0,1)", "x(hd0,5)"));
  EXPECT_FALSE(zarn::IsSameGrubDisk("(hd0,1)", "(hd1,1)"));
  EXPECT_FALSE(zarn::IsSameGrubDisk("(hd0)", "(hd0)"));
}

TEST(GrubNames, BiosDeviceNames) {
  const std::uint64_t none = zarn::kGrubNotGiven;
  const struct {
    const char* text;
    bool ok;
    // Rejected rows hold 0 here only as filler, since the loop then expects the outputs to be
    // unchanged. An accepted name without a partition gives kGrubNotGiven, and one without a disk,
    // "(,3)", gives disk 0xFFFF.
    std::uint64_t disk, partition;
  } cases[] = {
      {"(hd0,msdos1)", true, 0, 1},  {"(hd1,gpt2)", true, 1, 2},     {"(hd1)", true, 1, none},
      {"(,3)", true, 0xFFFF, 3},     {"(hd0,0)/boot", true, 0, 0},   {"(hd,1)", false, 0, 0},
      {"(md/0)", false, 0, 0},       {"(hd0,bsd1)", false, 0, 0},    {"(hd0", false, 0, 0},
      {"(hd0)x,1", false, 0, 0},     {"(hdx,1)", false, 0, 0},       {"(hd0,)", false, 0, 0},
      {"(hd99999999999999999999,1)", false, 0, 0},
  };
  for (const auto& c : cases) {
    // No accepted row yields 77, so this start value shows both that a success writes the two
    // outputs and that a failure leaves them alone.
    std::uint64_t disk = 77, partition = 77;
    EXPECT_EQ(zarn::ParseGrubDeviceName(c.text, disk, partition), c.ok) << c.text;
    EXPECT_EQ(disk, c.ok ? c.disk : 77u) << c.text;
    EXPECT_EQ(partition, c.ok ? c.partition : 77u) << c.text;
  }
  // The partition parser differs from the device parser on failure: it overwrites its output, here
  // 0, with kGrubNotGiven.
  std::uint64_t number = 0;
  EXPECT_FALSE(zarn::ParseGrubPartitionNumber("bsd1", number));
  EXPECT_EQ(number, zarn::kGrubNotGiven);
}

// The array's identifier round-trips through its GRUB text; an LVM
// identifier is the MD5 digest of the UUID without dashes, as md5sum gives it.
TEST(GrubNames, ArrayAndVolumeIdentifiers) {
  testkit::ScopedEnv drives("CORVANE_DRIVES", "/nonexistent/no-drives");
  EXPECT_EQ(GuidToGrubHex(GuidOf(kArrayText)), kArrayHex);
  EXPECT_EQ(ParseMdUuidName(std::string("mduuid/") + kArrayHex), GuidOf(kArrayText));
  // A bad name gives the all-zero GUID rather than an error. The rows break one rule each: 31
  // digits instead of 32, a "g" among 32 characters, and 32 good digits behind the wrong prefix.
  EXPECT_EQ(ParseMdUuidName(std::string("mduuid/") + std::string(kArrayHex).substr(1)), zarn::Guid{});
  EXPECT_EQ(ParseMdUuidName(std::string("mduuid/") + "g" + std::string(kArrayHex).substr(1)), zarn::Guid{});
  EXPECT_EQ(ParseMdUuidName(std::string("md/") + kArrayHex), zarn::Guid{});

  const std::string vg = "Ao3x1R-KZqM-0dsd-8UoG-9wVj-wbS8-2p1kcB";
  const std::string lv = "vE9mGz-3FqU-Ap2t-YdkK-cLSh-lW5S-UzCXbz";
  // The groups hold 6, 4, 4, 4, 4, 4 and 6 characters, 32 in all, and six dashes make 38. The
  // length cases below build on this.
  ASSERT_EQ(vg.size(), 38u);
  testkit::TempDir dir;
  // The text is taken by value, so removing the dashes leaves the caller's UUID whole for the name
  // built from it later. md5sum prints the digest as 32 hex digits before the file name, hence the
  // substr.
  auto md5 = [&](std::string text) {
    std::erase(text, '-');
    testkit::WriteFile(dir / "uuid", text);
    const std::string hex = testkit::RunOk({"md5sum", (dir / "uuid").string()}).substr(0, 32);
    zarn::Guid digest{};
    // Two hex digits make one byte, in printed order: digits 0 and 1 fill digest[0], digits 30 and
    // 31 fill digest[15].
    for (std::size_t i = 0; i < 16; ++i) digest[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    return digest;
  };
  zarn::Guid vgDigest{}, lvDigest{};
  ASSERT_TRUE(ParseLvmIdName("lvmid/" + vg + "/" + lv, vgDigest, lvDigest));
  EXPECT_EQ(vgDigest, md5(vg));
  EXPECT_EQ(lvDigest, md5(lv));
  // The second UUID is one character short here, then one too long, and last the slash between the
  // two UUIDs is replaced by a dash.
  EXPECT_FALSE(ParseLvmIdName("lvmid/" + vg + "/" + lv.substr(1), vgDigest, lvDigest));
  EXPECT_FALSE(ParseLvmIdName("lvmid/" + vg + "/" + lv + "x", vgDigest, lvDigest));
  EXPECT_FALSE(ParseLvmIdName("lvmid/" + vg + "-" + lv, vgDigest, lvDigest));
}

// One computer: disk 1 (MBR) with a device-mapper volume, a dm node, md0
// with and without a partition suffix; disk 2 a RAID array disk with md127;
// disk 3 a GPT disk whose GUID is the array's identifier.
class GrubDeviceNames : public ::testing::Test {
 protected:
  // The partition ids are unique across the three disks, because the tests look partitions up by
  // id alone. None is 0, which the prefix test uses for "not found".
  void SetUp() override {
    FakeDisk mbr{.number = 1, .biosNumber = 0x80};
    mbr.partitions = {
        {.id = 1, .start = 2048, .length = 100, .number = 1, .deviceName = u"/dev/mapper/vg0-root"},
        {.id = 2, .start = 4096, .length = 100, .number = 2, .deviceName = u"/dev/dm-0"},
        {.id = 3, .start = 8192, .length = 100, .number = 5, .deviceName = u"/dev/md0p2"},
        {.id = 4, .start = 9000, .length = 100, .number = 6, .deviceName = u"/dev/md0"},
        {.id = 5, .start = 9200, .length = 100, .number = 7, .deviceName = u"/dev/mapper/vg-lv"},
        {.id = 6, .start = 9400, .length = 100, .number = 8, .deviceName = u"/dev/vg-plain"},
    };
    FakeDisk array{.number = 2, .style = 32};
    array.partitions = {{.id = 20, .start = 0, .length = 100, .number = 1, .deviceName = u"/dev/md127"}};
    // The GUID equals the array's identifier on purpose: "(mduuid/...,N)" must then find a
    // partition of this disk, while the same name without a number must not match the disk itself.
    FakeDisk gpt{.number = 3, .style = zarn::kStyleGpt, .guid = GuidOf(kArrayText)};
    // Partition 31 carries the digest of the logical volume's UUID as its GUID, which is what lets
    // an "(lvmid/...)" prefix find it.
    gpt.partitions = {{.id = 30, .start = 2048, .length = 100, .number = 1},
                      {.id = 31, .start = 4096, .length = 100, .number = 2, .guid = lvDigest_}};
    // The workspace is built on the shared model_, so tests can change computers[0].disks[1],
    // which is disk 2, after SetUp and see the effect in later lookups.
    model_->computers.push_back(FakeComputer{.id = 1, .disks = {mbr, array, gpt}});
    workspace_ = testkit::MakeFakeWorkspace(model_);
  }
  // Walks the disks and their partitions afresh on each call and returns null when no partition
  // has the id.
  std::shared_ptr<zarn::partition_info> Partition(std::uint64_t id) {
    for (auto disks = workspace_->GetLocalComputer()->GetDisks(); disks->IsValid(); disks->Next()) {
      for (auto parts = disks->Get()->GetPartitions(); parts->IsValid(); parts->Next()) {
        if (testkit::PartitionIdOf(parts->Get()) == id) return parts->Get();
      }
    }
    return nullptr;
  }
  // Looks up by the disk's own number, not its index: Disk(1) is computers[0].disks[0].
  std::shared_ptr<zarn::disk_info> Disk(std::uint64_t number) {
    for (auto disks = workspace_->GetLocalComputer()->GetDisks(); disks->IsValid(); disks->Next()) {
      if (disks->Get()->GetNumber() == number) return disks->Get();
    }
    return nullptr;
  }

  // Computed before SetUp runs, which stores it in partition 31. The UUID must stay the same as
  // the second one in the lvmid row of PrefixesFindTheirPartitions.
  zarn::Guid lvDigest_ = LvmUuidDigest("vE9mGz-3FqU-Ap2t-YdkK-cLSh-lW5S-UzCXbz");
  std::shared_ptr<FakeModel> model_ = std::make_shared<FakeModel>();
  std::shared_ptr<zarn::computers_workspace> workspace_;
  // As a member with an initializer, this is in force before SetUp builds the workspace.
  testkit::ScopedEnv drives_{"CORVANE_DRIVES", "/nonexistent/no-drives"};
};

TEST_F(GrubDeviceNames, NamesOfPartitions) {
  const std::string array = std::string("(mduuid/") + kArrayHex + ")";
  const struct {
    // "/dev/md0p2" takes partition 2 from its suffix, not its number 5. "/dev/md0" has no suffix,
    // so its number 6 is used. Partition 20 lies on the array disk and gets no partition part, and
    // "/dev/dm-0" has no GRUB name at all.
    std::uint64_t id;
    // The rows show the bits at work: 1 admits logical volumes, 2 admits arrays, 4 selects the
    // forms with a slash, and 8 prefers the identifier. So 3 gives "(md127)", while 15 gives
    // "(md/127)" as long as no identifier is known.
    int flags;
    std::string expected;
  } cases[] = {
      {1, 15, "(lvm/vg0-root)"}, {1, 3, "(vg0-root)"}, {1, 2, ""},        {2, 15, ""},
      {20, 15, "(md/127)"},      {20, 3, "(md127)"},   {3, 7, "(md/0,2)"}, {4, 7, "(md/0,6)"},
      {4, 3, "(md0)"},           {4, 1, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MakeGrubDeviceName(Partition(c.id), c.flags), c.expected) << c.id << " flags " << c.flags;
  }
  // With the array's identifier known, flag 8 names it by that.
  model_->computers[0].disks[1].partitions[0].guid = GuidOf(kArrayText);
  EXPECT_EQ(MakeGrubDeviceName(Partition(20), 15), array);
  // The old text shows that a failed attempt clears the name instead of leaving the earlier value
  // in it.
  std::string name = "old";
  EXPECT_FALSE(TryMakeGrubDeviceName(Partition(2), name, 15));
  EXPECT_EQ(name, "");

  // An array whose metadata holds the name "host:data" is named by it
  // without the host; the identifier still wins with flag 8, the old forms
  // keep the device's own name. A name holding "/", or only a host, is not
  // a name.
  model_->computers[0].disks[1].partitions[0].guid = {};
  // The GUID was just reset to zero, so flag 8 within 15 has no identifier to use and the name
  // decides. "host:" is empty once the host is removed, so the device number 127 is used again.
  const struct {
    const char* arrayName;
    int flags;
    const char* expected;
  } named[] = {
      {"host:data", 15, "(md/data)"}, {"data", 7, "(md/data)"}, {"host:data", 3, "(md127)"},
      {"", 15, "(md/127)"},           {"a/b", 15, "(md/127)"},  {"host:", 7, "(md/127)"},
  };
  for (const auto& n : named) {
    model_->computers[0].disks[1].groupName = n.arrayName;
    EXPECT_EQ(MakeGrubDeviceName(Partition(20), n.flags), n.expected) << n.arrayName << " flags " << n.flags;
  }
  // Identifier and usable name are now both present, which tests their order of preference.
  model_->computers[0].disks[1].groupName = "host:data";
  model_->computers[0].disks[1].partitions[0].guid = GuidOf(kArrayText);
  EXPECT_EQ(MakeGrubDeviceName(Partition(20), 15), array);
}

TEST_F(GrubDeviceNames, PrefixesFindTheirPartitions) {
  // The layout is made for disk 1, yet the rows expect partitions of disk 3 as well, so the search
  // must reach beyond that disk.
  std::shared_ptr<zarn::GrubLayout> layout = zarn::CreateGrubLayout(Disk(1), nullptr);
  const std::string hex = kArrayHex;
  const struct {
    // "(vg-plain)" first reads as mapper/vg-plain, which no partition has, and then matches
    // "/dev/vg-plain". "(hd0,1)" finds nothing although disk 1 has BIOS number 0x80, since BIOS
    // names are not resolved by this lookup.
    std::string prefix;
    std::uint64_t id;  // 0: none
  } cases[] = {
      {"(mduuid/" + hex + ",1)/boot/grub", 30},  // index 0 of the disk with that GUID
      {"(mduuid/" + hex + ",gpt2)/boot/grub", 31},
      {"(lvmid/Ao3x1R-KZqM-0dsd-8UoG-9wVj-wbS8-2p1kcB/vE9mGz-3FqU-Ap2t-YdkK-cLSh-lW5S-UzCXbz)/boot", 31},
      {"(lvm/vg-lv)/boot/grub", 5},
      {"(vg-plain)/boot/grub", 6},  // found without "mapper/"
      {"(lvm/nothing-here)/boot", 0},
      {"(hd0,1)/boot/grub", 0},
  };
  for (const auto& c : cases) {
    std::shared_ptr<zarn::partition_info> found = FindPartitionByGrubDevice(c.prefix, *layout);
    EXPECT_EQ(found ? testkit::PartitionIdOf(found) : 0u, c.id) << c.prefix;
  }
  // No partition carries the array's identifier as its own GUID.
  EXPECT_EQ(FindPartitionByGrubDevice("(mduuid/" + hex + ")/boot/grub", *layout), nullptr);
  // The layout is not rebuilt after this change, so the lookup has to read the GUID when it is
  // called.
  model_->computers[0].disks[1].partitions[0].guid = GuidOf(kArrayText);
  std::shared_ptr<zarn::partition_info> arrayVolume =
      FindPartitionByGrubDevice("(mduuid/" + hex + ")/boot/grub", *layout);
  EXPECT_EQ(arrayVolume ? testkit::PartitionIdOf(arrayVolume) : 0u, 20u);
}

}  // namespace grub_names_test
