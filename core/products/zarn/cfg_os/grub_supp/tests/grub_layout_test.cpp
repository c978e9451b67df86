// The layout over the computer as it is now, the loader and activator bases
// and the searches for volumes under and over partitions, on an OS-side model
// held in memory.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/common/guid.h"
#include "core/products/zarn/cfg_os/grub_supp/grub_internal.h"
#include "core/products/zarn/cfg_os/grub_supp/uefi_common_loader.h"
#include "messages/core_products_zarn_cfg_os_grub_supp_ids.h"
#include "testing/fake_os_model.h"
#include "testing/scoped_env.h"
#include "testing/testkit.h"

namespace grub_layout_test {

using testkit::FakeComputer;
using testkit::FakeDisk;
using testkit::FakeModel;
using testkit::FakePartition;
using zarn::disk_info;
using zarn::partition_info;

zarn::Guid GuidOf(const char* text) { return testkit::GuidOfText(text); }

const std::string kExt4Serial = {'\x00', '\x11', '\x22', '\x33', '\x44', '\x55', '\x66', '\x77',
                                 '\x88', '\x99', '\xAA', '\xBB', '\xCC', '\xDD', '\xEE', '\xFF'};

// Disk 1 (BIOS 0x80, no GUID) with partitions 1 and 2; disk 2 (0x81, GPT)
// with a BIOS boot partition and a labelled ext4 partition.
class GrubLayoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeDisk first{.number = 1, .biosNumber = 0x80};
    first.partitions = {{.id = 1, .start = 2048, .length = 2048, .number = 1, .deviceName = u"/dev/sda1"},
                        {.id = 2, .start = 8192, .length = 2048, .number = 2}};
    FakeDisk second{.number = 2, .biosNumber = 0x81, .style = zarn::kStyleGpt,
                    .guid = GuidOf("7A3C9E12-4B5D-4F60-8A71-92B3C4D5E6F7")};
    second.partitions = {
        {.id = 10, .start = 34, .length = 2014, .number = 1,
         .typeGuid = GuidOf("21686148-6449-6E6F-744E-656564454649")},
        {.id = 11, .start = 2048, .length = 4096, .number = 2, .kind = 12,
         .guid = GuidOf("1E2D3C4B-5A69-4788-97A6-B5C4D3E2F101"), .label = u"root", .serial = kExt4Serial}};
    model_->computers.push_back(FakeComputer{.id = 1, .disks = {first, second}});
    workspace_ = testkit::MakeFakeWorkspace(model_);
  }
  std::shared_ptr<disk_info> Disk(std::uint64_t number) {
    for (auto disks = workspace_->GetLocalComputer()->GetDisks(); disks->IsValid(); disks->Next()) {
      if (disks->Get()->GetNumber() == number) return disks->Get();
    }
    return nullptr;
  }
  static std::uint64_t Id(const std::shared_ptr<partition_info>& p) { return p ? testkit::PartitionIdOf(p) : 0; }
  static std::uint64_t Number(const std::shared_ptr<disk_info>& d) { return d ? testkit::DiskNumberOf(d) : 0; }

  std::shared_ptr<FakeModel> model_ = std::make_shared<FakeModel>();
  std::shared_ptr<zarn::computers_workspace> workspace_;
  testkit::ScopedEnv drives_{"CORVANE_DRIVES", "/nonexistent/no-drives"};
};

TEST_F(GrubLayoutTest, DisksAndPartitionsByGrubReferences) {
  std::shared_ptr<disk_info> disk = Disk(1);
  std::shared_ptr<zarn::GrubLayout> layout = zarn::CreateGrubLayout(disk, nullptr);
  EXPECT_EQ(layout->GetDisk(), disk);  // the held disk as it was given

  // 0xFF and the disk's own number answer the layout's disk; the others are
  // looked up. Every disk handed out splits its transfers.
  for (std::uint8_t own : {std::uint8_t{0xFF}, std::uint8_t{0x80}}) {
    std::shared_ptr<disk_info> answer = layout->GetDiskByBiosNumber(own);
    EXPECT_EQ(Number(answer), 1u);
    EXPECT_NE(dynamic_cast<zarn::PartitionedIODiskInfo*>(answer.get()), nullptr);
  }
  EXPECT_EQ(Number(layout->GetDiskByBiosNumber(0x81)), 2u);
  EXPECT_EQ(layout->GetDiskByBiosNumber(0x82), nullptr);

  // A zero GUID finds nothing, not even a disk without one.
  EXPECT_EQ(layout->GetDiskByGuid(zarn::Guid{}), nullptr);
  EXPECT_EQ(Number(layout->GetDiskByGuid(GuidOf("7A3C9E12-4B5D-4F60-8A71-92B3C4D5E6F7"))), 2u);

  EXPECT_EQ(Id(layout->GetPartitionByIndex(disk, 0)), 1u);
  EXPECT_EQ(Id(layout->GetPartitionByIndex(disk, 1)), 2u);
  EXPECT_EQ(layout->GetPartitionByIndex(disk, 2), nullptr);
  EXPECT_EQ(Id(layout->FindPartitionByDiskSector(disk, 8192 + 2047)), 2u);
  EXPECT_EQ(layout->FindPartitionByDiskSector(disk, 8192 + 2048), nullptr);
  EXPECT_EQ(Number(layout->GetDiskOfPartition(layout->GetPartitionByIndex(disk, 0))), 1u);

  EXPECT_EQ(Id(layout->GetBiosBootPartition(Disk(2))), 10u);
  EXPECT_EQ(layout->GetBiosBootPartition(disk), nullptr);

  std::shared_ptr<partition_info> found;
  EXPECT_TRUE(layout->FindPartitionByDeviceName("sda1", found).IsOk());
  EXPECT_EQ(Id(found), 1u);
  EXPECT_TRUE(layout->FindPartitionByFSLabel(u"root", found).IsOk());
  EXPECT_EQ(Id(found), 11u);
  EXPECT_TRUE(layout->FindPartitionByFSUuid("00112233-4455-6677-8899-aabbccddeeff", found).IsOk());
  EXPECT_EQ(Id(found), 11u);
  EXPECT_TRUE(layout->FindPartitionByGuid(GuidOf("1E2D3C4B-5A69-4788-97A6-B5C4D3E2F101"), found).IsOk());
  EXPECT_EQ(Id(found), 11u);
  EXPECT_EQ(layout->FindPartitionByFSUuid("00112233-4455-6677-8899-AABBCCDDEEFF", found).GetCode(), 0x600005u);
  EXPECT_EQ(found, nullptr);
}

// A disk that belongs to no computer (any more) cannot be searched by name.
TEST_F(GrubLayoutTest, NameLookupsWithoutComputerFail) {
  std::shared_ptr<zarn::GrubLayout> layout = zarn::CreateGrubLayout(Disk(1), nullptr);
  model_->computers.clear();
  std::shared_ptr<partition_info> found;
  const Common::Error errors[] = {
      layout->FindPartitionByDeviceName("sda1", found), layout->FindPartitionByFSLabel(u"root", found),
      layout->FindPartitionByFSUuid("x", found), layout->FindPartitionByGuid(GuidOf(
                                                     "1E2D3C4B-5A69-4788-97A6-B5C4D3E2F101"), found)};
  for (const Common::Error& e : errors) {
    EXPECT_EQ(e.GetCode(), 0x600001u);
    EXPECT_EQ(e.GetText(), u"Failed to open the machine.");
  }
  EXPECT_EQ(layout->GetDiskByBiosNumber(0x81), nullptr);
}

// A loader found on an EFI system partition, as the derived loaders make one.
class EspLoader : public zarn::CommonUefiLoader {
 public:
  EspLoader(std::shared_ptr<zarn::GrubLayout> layout, std::shared_ptr<partition_info> esp)
      : CommonUefiLoader(std::move(layout)), esp_(std::move(esp)) {}
  std::shared_ptr<partition_info> GetBootPartition() override { return esp_; }
  std::string GetConfigPath() override { return "EFI/debian/grub.cfg"; }

 private:
  std::shared_ptr<partition_info> esp_;
};

TEST_F(GrubLayoutTest, ActivatorsAnswerAsTheirLoaderAndOpenForWriting) {
  std::shared_ptr<disk_info> disk = Disk(2);
  auto layout = zarn::CreateGrubLayout(disk, nullptr);
  auto loader = std::make_shared<EspLoader>(layout, disk->GetPartitionByStart(2048));
  zarn::CommonUefiActivator activator(loader);
  EXPECT_EQ(&loader->GetPartitionMounter(), &zarn::ROPartitionMounter::Instance());
  EXPECT_EQ(&activator.GetPartitionMounter(), &zarn::RWPartitionMounter::Instance());
  EXPECT_EQ(activator.GetDisk(), disk);
  EXPECT_EQ(activator.GetBootPartition(), loader->GetBootPartition());
  EXPECT_EQ(activator.GetConfigPath(), "EFI/debian/grub.cfg");
  EXPECT_TRUE(activator.HasBootPartition());
  EXPECT_TRUE(activator.Activate(disk->GetPartitionByStart(34)).IsOk());
}

// A volume that spans two disks: the partition under it is the one on the
// disk with the lowest non-zero BIOS number; a volume over one partition is
// found again from that partition.
class Extent : public zarn::volume_location_base {
 public:
  Extent(std::shared_ptr<disk_info> disk, std::uint64_t start, std::uint64_t length)
      : disk_(std::move(disk)), start_(start), length_(length) {}
  std::shared_ptr<disk_info> GetDisk() override { return disk_; }
  std::uint64_t GetStart() override { return start_; }
  std::uint64_t GetLength() override { return length_; }

 private:
  std::shared_ptr<disk_info> disk_;
  std::uint64_t start_, length_;
};

class Mirror : public zarn::PartitionInfoWrapper {
 public:
  Mirror(std::shared_ptr<partition_info> wrapped, zarn::VolumeLocations extents)
      : PartitionInfoWrapper(&creator_, std::move(wrapped)), extents_(std::move(extents)) {}
  zarn::VolumeLocations GetLocations() override { return extents_; }
  bool IsPartOfComposite() override { return true; }

 private:
  zarn::SimpleWrapperObjectCreator creator_;
  zarn::VolumeLocations extents_;
};

TEST_F(GrubLayoutTest, PhysicalPartitionsUnderVolumes) {
  std::shared_ptr<disk_info> first = Disk(1), second = Disk(2);
  // Extents listed 0x81 first: 0x80 still wins.
  auto mirror = std::make_shared<Mirror>(first->GetPartitionByStart(2048),
                                         zarn::VolumeLocations{std::make_shared<Extent>(second, 2048, 2048),
                                                               std::make_shared<Extent>(first, 8192, 2048)});
  std::shared_ptr<partition_info> physical;
  ASSERT_TRUE(zarn::GetPhysicalPartition(mirror, physical).IsOk());
  EXPECT_EQ(Id(physical), 2u);

  // Without BIOS numbers the first extent is taken.
  model_->computers[0].disks[0].biosNumber = 0;
  model_->computers[0].disks[1].biosNumber = 0;
  ASSERT_TRUE(zarn::GetPhysicalPartition(mirror, physical).IsOk());
  EXPECT_EQ(Id(physical), 11u);

  // No partition starts at the chosen extent.
  auto stray = std::make_shared<Mirror>(first->GetPartitionByStart(2048),
                                        zarn::VolumeLocations{std::make_shared<Extent>(first, 5000, 10)});
  EXPECT_EQ(zarn::GetPhysicalPartition(stray, physical).GetCode(), 0x600003u);
  EXPECT_EQ(physical, nullptr);

  // An ordinary partition is its own physical and mountable partition.
  std::shared_ptr<partition_info> plain = first->GetPartitionByStart(8192);
  ASSERT_TRUE(zarn::GetPhysicalPartition(plain, physical).IsOk());
  EXPECT_EQ(physical, plain);
  std::shared_ptr<partition_info> mountable;
  ASSERT_TRUE(zarn::GetMountablePartition(plain, mountable).IsOk());
  EXPECT_EQ(mountable, plain);
  // A component whose volume is not in the model stays itself.
  auto component = std::make_shared<Mirror>(plain, zarn::VolumeLocations{std::make_shared<Extent>(first, 8192, 2048)});
  ASSERT_TRUE(zarn::GetMountablePartition(component, mountable).IsOk());
  EXPECT_EQ(mountable, component);

  EXPECT_TRUE(zarn::IsPartitionAtLocation(plain, std::make_shared<Extent>(Disk(1), 8192, 1)));
  EXPECT_FALSE(zarn::IsPartitionAtLocation(plain, std::make_shared<Extent>(Disk(2), 8192, 1)));
  EXPECT_TRUE(zarn::IsSameLocation(std::make_shared<Extent>(Disk(1), 5, 1), std::make_shared<Extent>(Disk(1), 5, 9)));
  EXPECT_FALSE(zarn::IsSameLocation(std::make_shared<Extent>(Disk(1), 5, 1), nullptr));
}

}  // namespace grub_layout_test
