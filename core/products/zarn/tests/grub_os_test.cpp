// The Linux systems of a GRUB or ELILO menu over an OS-side model held in
// memory whose file systems are host folders: a loader that names its boot
// partition and configuration path, a configuration written per case, and
// the partitions each menu's roots resolve to (by label, UUID, device name,
// device-mapper name), the etc/issue fallback, the swap list and the trace
// lines of what did not resolve; and the GRUB detectors' failure handling.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/grub_parser/factory.h"
#include "core/products/zarn/os_enum/grub_os.h"
#include "core/products/zarn/os_enum/mounted_partition.h"
#include "core/products/zarn/os_enum/os_detect.h"
#include "core/products/zarn/zarn_da/offline_model.h"
#include "core/products/zarn/os_enum/os_types.h"
#include "messages/core_products_zarn_cfg_os_grub_supp_ids.h"
#include "messages/core_products_zarn_ids.h"
#include "testing/fake_os_model.h"
#include "testing/testkit.h"
#include "testing/trace_recorder.h"

namespace grub_os_test {

namespace fs = std::filesystem;
using zarn::partition_info;

constexpr std::uint32_t kKindExt4 = 12;
constexpr char kRootUuid[] = "00112233-4455-6677-8899-aabbccddeeff";

// A loader as the GRUB code hands it out: its disk, boot partition and
// configuration path.
class StubLoader final : public zarn::GrubLoader {
 public:
  StubLoader(std::shared_ptr<zarn::disk_info> disk, std::shared_ptr<partition_info> boot, std::string config)
      : disk_(std::move(disk)), boot_(std::move(boot)), config_(std::move(config)) {}
  std::shared_ptr<zarn::disk_info> GetDisk() override { return disk_; }
  std::shared_ptr<partition_info> GetBootPartition() override { return boot_; }
  std::string GetConfigPath() override { return config_; }
  bool HasBootPartition() override { return boot_ != nullptr; }
  zarn::PartitionMounter& GetPartitionMounter() override { return zarn::ROPartitionMounter::Instance(); }

 private:
  std::shared_ptr<zarn::disk_info> disk_;
  std::shared_ptr<partition_info> boot_;
  std::string config_;
};

std::string Bytes(std::initializer_list<int> values) {
  std::string bytes;
  for (int v : values) bytes += static_cast<char>(v);
  return bytes;
}

// One disk: 1 the boot partition (the configuration lives there), 2 an ext4
// root labelled "rootfs" with etc/issue, 3 swap, 4 a second root with
// etc/issue whose UUID text is "1234" and whose system name is "vg-root".
class GrubMenus : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"boot", "root", "other"}) fs::create_directories(dir_ / name);
    fs::create_directories(dir_ / "root" / "etc");
    fs::create_directories(dir_ / "other" / "etc");
    testkit::WriteFile(dir_ / "root" / "etc" / "issue", "Debian GNU/Linux\n");
    testkit::WriteFile(dir_ / "other" / "etc" / "issue", "Other Linux\n");
    testkit::FakeDisk disk{.number = 1, .biosNumber = 0x80};
    disk.partitions.push_back({.id = 11, .start = 2048, .length = 2048, .number = 1, .kind = kKindExt4,
                               .label = u"bootfs", .root = dir_ / "boot"});
    disk.partitions.push_back(
        {.id = 12, .start = 4096, .length = 8192, .number = 2, .index = 1, .kind = kKindExt4, .label = u"rootfs",
         .serial = Bytes({0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE,
                          0xFF}),
         .root = dir_ / "root"});
    disk.partitions.push_back(
        {.id = 13, .start = 12288, .length = 2048, .number = 3, .index = 2, .kind = zarn::kKindSwap});
    disk.partitions.push_back({.id = 14, .start = 14336, .length = 2048, .number = 4, .index = 3, .kind = kKindExt4,
                               .label = u"other", .serial = Bytes({0x12, 0x34}), .alternativeName = u"vg-root",
                               .root = dir_ / "other"});
    model_ = std::make_shared<testkit::FakeModel>();
    model_->computers = {testkit::FakeComputer{.id = 1, .disks = {disk}}};
    workspace_ = testkit::MakeFakeWorkspace(model_);
    disk_ = workspace_->GetComputers()->Get()->GetDisks()->Get();
  }

  std::shared_ptr<zarn::PartitionSet> Set() {
    std::shared_ptr<zarn::PartitionSet> set = zarn::CreatePartitionSet(zarn::ROPartitionMounter::Instance());
    set->AddDisk(disk_);
    return set;
  }

  // The systems of a loader whose configuration is `text` at `path` of the
  // boot partition (nothing written when `text` is null).
  std::vector<std::shared_ptr<zarn::os_info>> Systems(const char* text,
                                                      const std::string& path = "boot/grub/grub.cfg") {
    fs::remove_all(dir_ / "boot" / "boot");
    if (text) {
      fs::create_directories((dir_ / "boot" / path).parent_path());
      testkit::WriteFile(dir_ / "boot" / path, text);
    }
    auto loader = std::make_shared<StubLoader>(disk_, disk_->GetPartitionByNumber(0, 1), path);
    return zarn::ListGrubSystems(loader, Set());
  }

  static std::vector<std::uint64_t> Ids(const std::vector<std::shared_ptr<zarn::os_info>>& systems) {
    std::vector<std::uint64_t> ids;
    for (const auto& os : systems) ids.push_back(testkit::PartitionIdOf(os->GetSystemPartition()));
    return ids;
  }

  testkit::TempDir dir_;
  std::shared_ptr<testkit::FakeModel> model_;
  std::shared_ptr<zarn::computers_workspace> workspace_;
  std::shared_ptr<zarn::disk_info> disk_;
};

std::string Entry(const std::string& title, const std::string& body) {
  return "menuentry '" + title + "' {\n" + body + "}\n";
}

TEST_F(GrubMenus, RootsOfMenuEntries) {
  const std::string uuid = kRootUuid;
  const struct {
    const char* what;
    std::string config;
    std::vector<std::uint64_t> systems;
    std::vector<std::u16string> traced;  // lines the enumeration writes
  } cases[] = {
      {"UUID=", Entry("a", "\tlinux /vmlinuz root=UUID=" + uuid + " ro quiet\n"), {12}, {}},
      {"LABEL=", Entry("a", "\tlinux /vmlinuz ro root=LABEL=rootfs\n"), {12}, {}},
      {"a device name", Entry("a", "\tlinux /vmlinuz root=/dev/sda2\n"), {12}, {}},
      {"by-uuid is a UUID lookup, not a device name", Entry("a", "\tlinux /vmlinuz root=/dev/disk/by-uuid/1234\n"),
       {14}, {}},
      {"a device-mapper name", Entry("a", "\tlinux /vmlinuz root=/dev/mapper/vg-root\n"), {14}, {}},
      {"linux16 and linuxefi lines are kernel lines",
       Entry("a", "\tlinux16 /vmlinuz root=LABEL=other\n") + Entry("b", "\tlinuxefi /vmlinuz root=LABEL=rootfs\n"),
       {14, 12}, {}},
      {"module before linux: the module's root",
       Entry("xen", "\tmultiboot /xen.gz\n\tmodule /vmlinuz root=LABEL=other\n\tlinux /vmlinuz root=LABEL=rootfs\n"),
       {14}, {}},
      {"a normal and a recovery entry give two descriptions",
       Entry("a", "\tlinux /vmlinuz root=/dev/sda2\n") +
           Entry("a (recovery)", "\tlinux /vmlinuz root=/dev/sda2 single\n"),
       {12, 12}, {}},
      {"an entry without kernel line is skipped silently",
       Entry("w", "\tchainloader +1\n") + Entry("a", "\tlinux /vmlinuz root=LABEL=rootfs\n"), {12}, {}},
      {"ROOT= is no root: the etc/issue partitions instead", Entry("a", "\tlinux /vmlinuz ROOT=/dev/sda2\n"),
       {12, 14},
       {u"Failed to find root parameter of menu entry:\nmenuentry 'a' {\n\tlinux /vmlinuz ROOT=/dev/sda2\n}"}},
      {"no root resolves: the etc/issue partitions instead",
       Entry("a", "\tlinux /vmlinuz root=UUID=dead\n") + Entry("b", "\tlinux /vmlinuz root=sda2\n") +
           Entry("c", "\tlinux /vmlinuz root=LABEL=\n"),
       {12, 14},
       {u"Failed to find root partition UUID=dead", u"Failed to find root partition sda2",
        u"Failed to find root partition LABEL="}},
      {"one entry resolves, the other is left out",
       Entry("a", "\tlinux /vmlinuz root=LABEL=missing\n") + Entry("b", "\tlinux /vmlinuz root=LABEL=other\n"), {14},
       {u"Failed to find root partition LABEL=missing"}},
      {"GRUB legacy", "title Debian\nroot (hd0,0)\nkernel /vmlinuz root=UUID=" + uuid + " ro\n", {12}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::TraceRecorder trace;
    const auto systems = Systems(c.config.c_str());
    EXPECT_EQ(Ids(systems), c.systems);
    std::vector<std::u16string> texts;
    for (const auto& line : trace.lines) {
      if (line.text.starts_with(u"Failed")) texts.push_back(line.text);
    }
    EXPECT_EQ(texts, c.traced);
    EXPECT_TRUE(trace.errors.empty());
  }
}

// Every description: type 34, the loader's disk and boot partition, the
// configuration path widened, the set's swap partitions; the type's name
// and no system root.
TEST_F(GrubMenus, DescriptionsCarryTheLoaderAndTheSwapList) {
  const auto systems = Systems(Entry("a", "\tlinux /vmlinuz root=LABEL=rootfs\n").c_str());
  ASSERT_EQ(systems.size(), 1u);
  zarn::os_info& os = *systems[0];
  EXPECT_EQ(os.GetType(), zarn::kOsTypeLinux);
  EXPECT_EQ(testkit::DiskNumberOf(os.GetBootDisk()), 1u);
  EXPECT_EQ(testkit::PartitionIdOf(os.GetBootPartition()), 11u);
  EXPECT_EQ(os.GetBootConfigPath(), u"boot/grub/grub.cfg");
  ASSERT_EQ(os.GetSwapPartitions().size(), 1u);
  EXPECT_EQ(testkit::PartitionIdOf(os.GetSwapPartitions()[0]), 13u);
  EXPECT_EQ(os.GetName(), u"Linux");
  EXPECT_TRUE(os.GetSystemRoot().empty());
}

TEST_F(GrubMenus, EliloSectionsTakeTheirRootLine) {
  {
    const auto systems =
        Systems("prompt\nimage=/vmlinuz\n\tlabel=linux\n\troot=/dev/sda2\n\tread-only\n", "efi/debian/elilo.conf");
    EXPECT_EQ(Ids(systems), std::vector<std::uint64_t>{12});
  }
  // A section without root line fails the whole menu: no description, one
  // error traced.
  testkit::TraceRecorder trace;
  const auto systems = Systems("image=/vmlinuz\n\tlabel=a\n\troot=/dev/sda2\n\nimage=/vmlinuz\n\tlabel=b\n",
                               "efi/debian/elilo.conf");
  EXPECT_TRUE(systems.empty());
  ASSERT_EQ(trace.errors.size(), 1u);
  EXPECT_EQ(trace.errors[0].level, 3);
}

// A configuration that is missing or does not read gives no system and one
// error at level 3; a loader without configuration path gives nothing and
// traces nothing.
TEST_F(GrubMenus, ConfigurationFailures) {
  {
    testkit::TraceRecorder trace;
    EXPECT_TRUE(Systems(nullptr).empty());
    ASSERT_EQ(trace.errors.size(), 1u);
    EXPECT_EQ(trace.errors[0].level, 3);
    EXPECT_EQ(trace.errors[0].error.GetCode(), Msg::Id::Grub2FileNotFound);
    EXPECT_EQ(trace.errors[0].error.GetText(), u"Failed to find file 'boot/grub/grub.cfg'.");
  }
  {
    std::string deep;
    for (int i = 0; i <= Grub::Grub2Factory::kMaxMenuDepth; ++i) deep += "menuentry a {\n";
    testkit::TraceRecorder trace;
    EXPECT_TRUE(Systems(deep.c_str()).empty());
    EXPECT_EQ(trace.errors.size(), 1u);
  }
  {
    testkit::TraceRecorder trace;
    auto loader = std::make_shared<StubLoader>(disk_, disk_->GetPartitionByNumber(0, 1), "");
    EXPECT_TRUE(zarn::ListGrubSystems(loader, Set()).empty());
    loader = std::make_shared<StubLoader>(disk_, nullptr, "boot/grub/grub.cfg");
    EXPECT_TRUE(zarn::ListGrubSystems(loader, Set()).empty());
    for (const auto& line : trace.lines) EXPECT_FALSE(line.text.starts_with(u"Failed"));
    EXPECT_TRUE(trace.errors.empty());
  }
}

// The GRUB detectors catch what the loader code raises: a folder of an EFI
// system partition whose loader cannot be read, and partitions without a
// sector device, each cost one error at level 3 below "Failed to detect
// OS." with the cause behind it; detection goes on and still lists the ESX
// boot partition met after them. An offline copy of the computer is not
// looked into partition by partition.
TEST(GrubDetectors, FailuresAreTracedAndDetectionGoesOn) {
  constexpr Common::MessageId kLoaderFailure = 0x1FFF01;
  testkit::TempDir dir;
  fs::create_directories(dir / "esp" / "EFI" / "a");
  fs::create_directories(dir / "esp" / "EFI" / "b");
  fs::create_directories(dir / "esx");
  testkit::WriteFile(dir / "esx" / "syslinux.cfg", "default safeboot.c32\n");
  testkit::WriteFile(dir / "esx" / "safeboot.c32", "module");
  testkit::FakeDisk disk{.number = 1, .style = zarn::kStyleGpt};
  disk.partitions.push_back({.id = 11, .start = 2048, .length = 4096, .number = 1, .kind = zarn::kKindFat32,
                             .guid = testkit::GuidOfText("11111111-2222-3333-4444-555555555555"),
                             .typeGuid = zarn::kEfiSystemPartitionType, .root = dir / "esp"});
  disk.partitions.push_back({.id = 12, .start = 8192, .length = 4096, .number = 2, .index = 1,
                             .kind = zarn::kKindFat16, .typeGuid = zarn::kEfiSystemPartitionType,
                             .label = u"ESXi", .root = dir / "esx"});
  auto model = std::make_shared<testkit::FakeModel>();
  model->computers = {testkit::FakeComputer{.id = 1, .disks = {disk}}};
  auto workspace = testkit::MakeFakeWorkspace(model);

  zarn::GrubDetection services;
  services.uefiLoader = [](const std::shared_ptr<zarn::disk_info>&, const std::shared_ptr<partition_info>&,
                           i_dir&) -> std::shared_ptr<zarn::GrubLoader> {
    throw Common::Error::ErrorNoText(CORVANE_HERE, kLoaderFailure);
  };
  zarn::InstallGrubDetection(services);
  auto detect = [](const std::shared_ptr<zarn::computer_info>& computer) {
    std::vector<std::shared_ptr<zarn::os_info>> found;
    for (auto it = zarn::CreateOsIterator(computer); it->IsValid(); it->Next()) found.push_back(it->Get());
    return found;
  };
  {
    // The offline copy of the same computer: its partitions are not looked
    // into by the partition-level detectors, so nothing fails there.
    auto offline = zarn::CreateOfflineWorkspace(workspace, {workspace->GetLocalComputer()->GetIdentifier()}, {});
    testkit::TraceRecorder trace;
    EXPECT_TRUE(detect(offline->GetComputers()->Get()).empty());
    EXPECT_TRUE(trace.errors.empty());
  }
  testkit::TraceRecorder trace;
  const std::vector<std::shared_ptr<zarn::os_info>> systems = detect(workspace->GetLocalComputer());
  zarn::InstallGrubDetection({});

  ASSERT_EQ(systems.size(), 1u);
  EXPECT_EQ(systems[0]->GetType(), zarn::kOsTypeEsx);
  EXPECT_EQ(testkit::PartitionIdOf(systems[0]->GetSystemPartition()), 12u);
  int loaderFailures = 0, noDevice = 0;
  for (const auto& e : trace.errors) {
    EXPECT_EQ(e.level, 3);
    EXPECT_EQ(e.error.GetCode(), Msg::Id::ZarnOsDetectFailed);
    EXPECT_EQ(e.error.GetText(), u"Failed to detect OS.");
    ASSERT_NE(e.error.Head()->cause, nullptr);
    const Common::MessageId cause = e.error.Head()->cause->messageId;
    if (cause == kLoaderFailure) ++loaderFailures;
    if (cause == Msg::Id::ZarnGrubNoDevice) ++noDevice;
  }
  EXPECT_EQ(loaderFailures, 2) << "one for each folder below EFI";
  EXPECT_EQ(noDevice, 2) << "one for each partition's boot sector";
  EXPECT_EQ(trace.errors.size(), 4u);
}

}  // namespace grub_os_test
