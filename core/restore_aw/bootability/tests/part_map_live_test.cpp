// The partition mapping over the live disk model of a drive table: one GPT
// disk (sgdisk) holding a Linux system made by the distribution's tools, an
// ext4 root, /boot, /usr, /var and /home (mke2fs -d trees), an EFI system
// partition (mkfs.fat -F 32 + mmd EFI), a FAT16 volume with an EFI folder,
// an NTFS volume with one (mkntfs + wimapply), an XFS root (mkfs.xfs from a
// protofile), a labelled swap and a swap whose UUID was zeroed with dd. The
// texts are judged by blkid and sgdisk, the roles by the trees, and the
// mapping's build by the sha256 of every partition.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/common/guid.h"
#include "core/common/text_convert.h"
#include "core/da_api/tests/facade_fixture.h"
#include "core/da_api/zarn/zarn_da/da1_model.h"
#include "core/fdisk/computer.h"
#include "core/restore_aw/bootability/grub_conf_patcher.h"
#include "core/restore_aw/bootability/part_map.h"
#include "testing/ext_images.h"
#include "testing/fixture_cache.h"
#include "testing/images.h"
#include "testing/testkit.h"
#include "testing/trace_recorder.h"
#include "testing/xfs_images.h"

namespace part_map_live_test {

namespace fs = std::filesystem;
using RestoreAnywhere::PartitionInfo;
using RestoreAnywhere::PartitionRole;
using zarn::partition_info;

constexpr std::uint64_t kMiB = 1ull << 20;

enum Volume : int {
  kRoot = 1, kBoot, kUsr, kVar, kHome, kEsp, kFat16, kNtfs, kXfsRoot, kSwap, kBareSwap, kCount = kBareSwap
};

// Size in MiB and sgdisk type of each partition, in table order.
const struct {
  std::uint64_t mib;
  const char* type;
} kLayout[] = {{16, "8300"}, {8, "8300"}, {8, "8300"}, {8, "8300"}, {8, "8300"}, {40, "ef00"},
               {16, "0700"}, {16, "0700"}, {300, "8300"}, {8, "8200"}, {8, "8200"}};

const char kPasswd[] =
    "root:x:0:0:root:/root:/bin/bash\n"
    "alice:x:1000:1000:Alice:/home/alice:/bin/bash\n"
    "bob:x:1001:1001:Bob:/home/bob:/bin/sh\n";

fs::path Tree(const fs::path& folder, const std::map<std::string, std::string>& entries) {
  fs::create_directories(folder);
  for (const auto& [path, contents] : entries) {
    if (path.back() == '/') {
      fs::create_directories(folder / path);
    } else {
      fs::create_directories((folder / path).parent_path());
      testkit::WriteFile(folder / path, contents);
    }
  }
  return folder;
}

void MakeVolume(int volume, const fs::path& file, std::uint64_t bytes, std::uint64_t start, const fs::path& scratch) {
  const std::string name = std::to_string(volume);
  switch (volume) {
    case kRoot:
      testkit::MakeExt(file, bytes, {"-t", "ext4", "-L", "rootfs"},
                       Tree(scratch / name, {{"bin/sh", "#!"}, {"etc/issue", "Linux\n"}, {"etc/passwd", kPasswd}}));
      break;
    case kBoot:
      testkit::MakeExt(file, bytes, {"-t", "ext4", "-L", "boot"},
                       Tree(scratch / name, {{"grub/grub.cfg", "set default=0\n"}}));
      break;
    case kUsr:
      testkit::MakeExt(file, bytes, {"-t", "ext4"}, Tree(scratch / name, {{"share/man/man1/", ""}}));
      break;
    case kVar:
      testkit::MakeExt(file, bytes, {"-t", "ext4", "-L", "var"},
                       Tree(scratch / name, {{"log/", ""}, {"lock/", ""}, {"run/", ""}}));
      break;
    case kHome:
      testkit::MakeExt(file, bytes, {"-t", "ext2"}, Tree(scratch / name, {{"alice/notes", "a"}, {"bob/", ""}}));
      break;
    case kEsp:
    case kFat16:
      testkit::RunOk({"mkfs.fat", "-F", volume == kEsp ? "32" : "16", "-s", "1", "-i",
                      volume == kEsp ? "0E5F0A11" : "0F160016", "-n", volume == kEsp ? "ESP" : "SMALL", "-h",
                      std::to_string(start), "-C", file.string(), std::to_string(bytes / 1024)});
      testkit::RunOk({"mmd", "-i", file.string(), "::EFI"});
      break;
    case kNtfs:
      testkit::MakeNtfs(file, bytes, "WINDATA", start);
      testkit::ApplyNtfsFiles(file, {{"EFI/BOOT/x.txt", "x"}});
      break;
    case kXfsRoot: {
      testkit::WriteFile(scratch / "file", "x");
      testkit::XfsProtoEntry root{.name = "", .type = 'd', .mode = 0755};
      testkit::XfsProtoEntry bin{.name = "bin", .type = 'd', .mode = 0755};
      bin.children = {{.name = "sh", .source = (scratch / "file").string()}};
      testkit::XfsProtoEntry etc{.name = "etc", .type = 'd', .mode = 0755};
      etc.children = {{.name = "issue", .source = (scratch / "file").string()}};
      root.children = {bin, etc};
      testkit::WriteFile(scratch / "proto", testkit::XfsProtoText(root));
      testkit::MakeXfs(file, bytes, {"-m", "bigtime=0", "-L", "xfsroot"}, scratch / "proto");
      break;
    }
    case kSwap:
    case kBareSwap:
      testkit::MakeSparseFile(file, bytes);
      if (volume == kSwap) {
        testkit::RunOk({"mkswap", "-L", "swapper", file.string()});
      } else {
        // The UUID (16 bytes at 1036 of the swap header) zeroed, no label.
        testkit::RunOk({"mkswap", file.string()});
        testkit::RunOk({"dd", "if=/dev/zero", "of=" + file.string(), "bs=1", "seek=1036", "count=16",
                        "conv=notrunc", "status=none"});
      }
      break;
  }
}

fs::path SharedImage() {
  return testkit::SharedFixture("part_map_linux_disk", "1", [](const fs::path& folder) {
    const fs::path image = folder / "linux.img";
    std::uint64_t total = 2;
    std::vector<testkit::PartitionLayout> layout;
    for (const auto& l : kLayout) {
      layout.push_back({0, l.mib * kMiB / 512, l.type});
      total += l.mib;
    }
    testkit::MakeSparseFile(image, total * kMiB);
    testkit::WriteGptTable(image, layout);
    const testkit::TableDump table = testkit::ReadTable(image);
    testkit::TempDir scratch;
    for (int v = 1; v <= kCount; ++v) {
      const testkit::TableEntry& e = table.partitions.at(static_cast<std::size_t>(v - 1));
      const fs::path file = scratch.path() / ("volume" + std::to_string(v));
      MakeVolume(v, file, e.size * 512, e.start, scratch.path());
      testkit::CopyInto(image, e.start * 512, file);
      fs::remove(file);
    }
  });
}

std::uint32_t NoFirmwareVariables() { return 0; }

class LiveMapping : public FacadeTest {
 protected:
  void SetUp() override {
    FacadeTest::SetUp();
    // A BIOS computer, whatever the host's firmware.
    SetUefiAvailabilityProbe(&NoFirmwareVariables);
    image_ = dir_ / "linux.img";
    testkit::CopyImage(SharedImage() / "linux.img", image_);
    table_ = testkit::ReadTable(image_);
    Drives("image " + image_.string() + " bus=usb bios=0x80\n");
    Start();
    workspace_ = zarn::CreateDa1ComputersWorkspace();
    workspace_->SetTmpMode();
  }
  void TearDown() override {
    workspace_.reset();
    SetUefiAvailabilityProbe(nullptr);
    FacadeTest::TearDown();
  }

  const testkit::TableEntry& Entry(int volume) const { return table_.partitions.at(static_cast<std::size_t>(volume - 1)); }
  std::shared_ptr<partition_info> Live(int volume) {
    auto disks = workspace_->GetLocalComputer()->GetDisks();
    return disks->IsValid() ? disks->Get()->GetPartitionByStart(Entry(volume).start) : nullptr;
  }
  std::u16string DiskName() { return workspace_->GetLocalComputer()->GetDisks()->Get()->GetStrid(); }

  // Each partition standing for itself; the XFS root first, so the ext4
  // root is the last root met.
  zarn::PartitionMap Map() {
    zarn::PartitionMap map;
    map.push_back({Live(kXfsRoot), Live(kXfsRoot)});
    for (int v = 1; v <= kCount; ++v) {
      if (v != kXfsRoot) map.push_back({Live(v), Live(v)});
    }
    return map;
  }

  fs::path image_;
  testkit::TableDump table_;
  std::shared_ptr<zarn::computers_workspace> workspace_;
};

std::string Tag(const std::map<std::string, std::string>& tags, const char* name) {
  const auto it = tags.find(name);
  return it == tags.end() ? "" : it->second;
}

// Labels and UUIDs as blkid shows them (the XFS root's too); GPT GUIDs as
// sgdisk does.
TEST_F(LiveMapping, TextsAreTheOnesBlkidAndSgdiskShow) {
  for (int v = 1; v <= kCount; ++v) {
    SCOPED_TRACE(v);
    RestoreAnywhere::PartitionInfoImpl info(Live(v), {}, RestoreAnywhere::kRoleNone);
    const auto tags = testkit::BlkidTags(image_, Entry(v).start * 512);
    ASSERT_FALSE(Tag(tags, "TYPE").empty());
    if (v == kBareSwap) {
      // blkid shows no UUID for one of zeros.
      EXPECT_EQ(Tag(tags, "UUID"), "");
      EXPECT_EQ(info.GetUuid(), "00000000-0000-0000-0000-000000000000");
    } else {
      EXPECT_EQ(info.GetUuid(), Tag(tags, "UUID"));
    }
    EXPECT_EQ(Common::WideToUtf8(info.GetLabel()), Tag(tags, "LABEL"));
    const std::string sgdisk = testkit::RunOk({"sgdisk", "-i", std::to_string(v), image_.string()});
    const std::string field = "Partition unique GUID: ";
    const std::size_t at = sgdisk.find(field);
    ASSERT_NE(at, std::string::npos) << sgdisk;
    const zarn::Guid guid = info.GetPartitionGuid();
    EXPECT_EQ(Common::GuidToString(Common::Guid::FromBytes(guid.data())), sgdisk.substr(at + field.size(), 36));
    EXPECT_EQ(info.GetDiskStyle(), zarn::kStyleGpt);
    EXPECT_EQ(info.GetDiskName(), DiskName());
  }
}

// The texts a Linux configuration gets for these partitions: UUIDs as blkid
// shows them, the partition GUID as sgdisk shows it (in lower case), and a
// swap without UUID or label by its device.
TEST_F(LiveMapping, DeviceTextsAsLinuxReadsThem) {
  auto info = [&](int v, PartitionRole role) { return RestoreAnywhere::PartitionInfoImpl(Live(v), {}, role); };
  for (int v : {kRoot, kHome, kEsp, kNtfs, kSwap}) {
    SCOPED_TRACE(v);
    auto partition = info(v, v == kSwap ? RestoreAnywhere::kRoleSwap : RestoreAnywhere::kRoleNone);
    const auto tags = testkit::BlkidTags(image_, Entry(v).start * 512);
    EXPECT_EQ(RestoreAnywhere::MakeDeviceSpec(partition, RestoreAnywhere::kDeviceTextUuid, u"", false),
              "UUID=" + Tag(tags, "UUID"));
  }
  auto var = info(kVar, RestoreAnywhere::kRoleNone);
  const std::string sgdisk = testkit::RunOk({"sgdisk", "-i", std::to_string(kVar), image_.string()});
  const std::string field = "Partition unique GUID: ";
  std::string guid = sgdisk.substr(sgdisk.find(field) + field.size(), 36);
  for (char& c : guid) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(RestoreAnywhere::MakeDeviceSpec(var, RestoreAnywhere::kDeviceTextPartUuid, u"", false), "PARTUUID=" + guid);
  auto bare = info(kBareSwap, RestoreAnywhere::kRoleSwap);
  ASSERT_FALSE(bare.GetDeviceName().empty());
  EXPECT_EQ(RestoreAnywhere::MakeDeviceSpec(bare, RestoreAnywhere::kDeviceTextUuid, u"", false),
            "/dev/" + bare.GetDeviceName());
}

// The roles the trees show, and the mapping's answers for the system.
TEST_F(LiveMapping, RolesOfARestoredLinuxSystem) {
  const std::pair<int, PartitionRole> probes[] = {
      {kRoot, RestoreAnywhere::kRoleRoot}, {kBoot, RestoreAnywhere::kRoleBoot}, {kUsr, RestoreAnywhere::kRoleUsr},
      {kVar, RestoreAnywhere::kRoleVar},   {kHome, RestoreAnywhere::kRoleNone}, {kEsp, RestoreAnywhere::kRoleEsp},
      {kFat16, RestoreAnywhere::kRoleEsp}, {kNtfs, RestoreAnywhere::kRoleNone},
      // Only a read-only driver serves XFS.
      {kXfsRoot, RestoreAnywhere::kRoleRoot},
  };
  for (const auto& [volume, role] : probes) {
    EXPECT_EQ(RestoreAnywhere::ProbePartitionRole(Live(volume)), role) << volume;
  }

  testkit::TraceRecorder trace;
  auto mapping = RestoreAnywhere::PartitionMapping::Create(Map());
  const std::u16string disk = DiskName();
  auto start = [](const std::shared_ptr<PartitionInfo>& info) -> std::uint64_t {
    if (!info) return 0;
    const RestoreAnywhere::GrubDeviceLocation location = RestoreAnywhere::SelectPartitionLocation(*info);
    return location.partitionNumber + 1;  // the table's partition number
  };
  const struct {
    const char* mountPoint;
    std::u16string hint;
    std::uint64_t volume;
  } lookups[] = {
      {"/", u"", kRoot},          {"/", disk, kXfsRoot},     {"/boot", u"", kBoot},  {"/usr", u"", kUsr},
      {"/var", u"", kVar},        {"/home", u"", kHome},     {"/boot/efi", u"", kEsp}, {"/boot/", u"", 0},
      {"/Boot", u"", 0},
  };
  for (const auto& l : lookups) EXPECT_EQ(start(mapping->FindByMountPoint(l.mountPoint, l.hint)), l.volume) << l.mountPoint;

  EXPECT_EQ(start(mapping->FindByLabel("rootfs", u"")), static_cast<std::uint64_t>(kRoot));
  EXPECT_EQ(start(mapping->FindByLabel("boot", disk)), static_cast<std::uint64_t>(kBoot));
  EXPECT_EQ(start(mapping->FindByLabel("ESP", u"")), static_cast<std::uint64_t>(kEsp));
  EXPECT_EQ(start(mapping->FindByLabel("swapper", u"")), static_cast<std::uint64_t>(kSwap));
  const auto esp = testkit::BlkidTags(image_, Entry(kEsp).start * 512);
  EXPECT_EQ(start(mapping->FindByUuid(esp.at("UUID"), u"")), static_cast<std::uint64_t>(kEsp));
  // The XFS root as an fstab names it: by the UUID and the label blkid shows.
  const auto xfs = testkit::BlkidTags(image_, Entry(kXfsRoot).start * 512);
  EXPECT_EQ(start(mapping->FindByUuid(xfs.at("UUID"), u"")), static_cast<std::uint64_t>(kXfsRoot));
  EXPECT_EQ(start(mapping->FindByLabel(xfs.at("LABEL"), u"")), static_cast<std::uint64_t>(kXfsRoot));
  RestoreAnywhere::GrubLocationParserImpl parser;
  RestoreAnywhere::GrubDeviceLocation location;
  ASSERT_TRUE(parser.Parse("(hd0,1)", location));
  EXPECT_EQ(start(mapping->FindByLocation(location)), static_cast<std::uint64_t>(kBoot));
  Common::Guid guid;
  ASSERT_TRUE(Common::StringToGuid(guid, Entry(kVar).uuid.c_str()));
  EXPECT_EQ(start(mapping->FindByGuid(guid.ToBytes(), u"")), static_cast<std::uint64_t>(kVar));

  const auto swaps = mapping->GetSwapPartitions();
  ASSERT_EQ(swaps.size(), 2u);
  EXPECT_EQ(start(swaps[0]), static_cast<std::uint64_t>(kSwap));
  EXPECT_EQ(start(swaps[1]), static_cast<std::uint64_t>(kBareSwap));

  // The FAT16 volume with an EFI folder is a second ESP: said, not taken.
  std::size_t duplicates = 0;
  for (const auto& line : trace.lines) duplicates += line.text.rfind(u"Duplicated ESP - skipped ( (hd0,6) ", 0) == 0;
  EXPECT_EQ(duplicates, 1u);
}

// Building the mapping and reading through it writes nothing: every
// partition keeps its bytes, and the swap without UUID or label gets no
// label.
TEST_F(LiveMapping, BuildingWritesNothing) {
  std::vector<std::string> before;
  for (int v = 1; v <= kCount; ++v) before.push_back(testkit::Sha256Range(image_, Entry(v).start, Entry(v).size));
  {
    auto mapping = RestoreAnywhere::PartitionMapping::Create(Map());
    for (const char* mountPoint : {"/", "/boot", "/usr", "/var", "/home", "/boot/efi"}) {
      auto info = mapping->FindByMountPoint(mountPoint, u"");
      ASSERT_NE(info, nullptr) << mountPoint;
      EXPECT_NE(info->GetRootDirectory(), nullptr) << mountPoint;
    }
    for (const auto& swap : mapping->GetSwapPartitions()) EXPECT_EQ(swap->GetRootDirectory(), nullptr);
  }
  workspace_.reset();
  for (int v = 1; v <= kCount; ++v) {
    EXPECT_EQ(testkit::Sha256Range(image_, Entry(v).start, Entry(v).size), before[static_cast<std::size_t>(v - 1)])
        << "partition " << v;
  }
  const auto bare = testkit::BlkidTags(image_, Entry(kBareSwap).start * 512);
  EXPECT_EQ(Tag(bare, "TYPE"), "swap");
  EXPECT_EQ(bare.count("LABEL"), 0u);
}

}  // namespace part_map_live_test
