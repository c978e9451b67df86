// The translation between the layouts before and after an operation, on two
// OS-side models held in memory whose identifiers compare as the live
// model's do: the model before (a partition replaced by another, a disk that
// stays), the model after, the finder's tables and the mapped layout's
// answers.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/restore_aw/bootability/mapped_objects_finder.h"
#include "testing/fake_os_model.h"
#include "testing/scoped_env.h"
#include "testing/testkit.h"

namespace mapped_objects_test {

using RestoreAnywhere::MappedLayout;
using RestoreAnywhere::MappedObjectsFinder;
using testkit::FakeComputer;
using testkit::FakeDisk;
using testkit::FakeModel;
using testkit::FakePartition;
using zarn::disk_info;
using zarn::partition_info;

const char kDiskGuid[] = "7A3C9E12-4B5D-4F60-8A71-92B3C4D5E6F7";

// Before: disk 1 (0x80, GPT GUID) holds partitions 1 (sda1, "boot"), 2
// (sda2, "root") and 3 ("home"); disk 2 (0x81, no GUID) holds partition 9
// ("data"). After: partition 9 was moved onto partition 2's place (its
// identifier now lies there and disk 2 is empty), partition 1 moved, and a
// new partition 4 appeared.
class MappedObjects : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeDisk first{.number = 1, .biosNumber = 0x80, .style = zarn::kStyleGpt, .guid = testkit::GuidOfText(kDiskGuid)};
    first.partitions = {
        {.id = 1, .start = 2048, .length = 2048, .number = 1, .label = u"boot", .deviceName = u"/dev/sda1"},
        {.id = 2, .start = 10000, .length = 2048, .number = 2, .label = u"root", .deviceName = u"/dev/sda2"},
        {.id = 3, .start = 20000, .length = 2048, .number = 3, .label = u"home"}};
    FakeDisk second{.number = 2, .biosNumber = 0x81};
    second.partitions = {{.id = 9, .start = 2048, .length = 2048, .number = 1, .label = u"data"}};
    before_->computers.push_back(FakeComputer{.id = 1, .disks = {first, second}});

    first.partitions[0].start = 4096;
    first.partitions[1].id = 9;
    first.partitions.push_back({.id = 4, .start = 30000, .length = 100, .number = 4});
    second.partitions.clear();
    after_->computers.push_back(FakeComputer{.id = 1, .disks = {first, second}});

    beforeSpace_ = testkit::MakeFakeWorkspace(before_);
    afterSpace_ = testkit::MakeFakeWorkspace(after_);
  }

  static std::shared_ptr<disk_info> Disk(const std::shared_ptr<zarn::computers_workspace>& w, std::uint64_t n) {
    for (auto disks = w->GetLocalComputer()->GetDisks(); disks->IsValid(); disks->Next()) {
      if (disks->Get()->GetNumber() == n) return disks->Get();
    }
    return nullptr;
  }
  static std::shared_ptr<partition_info> Part(const std::shared_ptr<zarn::computers_workspace>& w, std::uint64_t disk,
                                              std::uint64_t start) {
    return Disk(w, disk)->GetPartitionByStart(start);
  }
  // Which model an answer comes from: the partition's start tells (partition
  // 1 starts at 2048 before and at 4096 after).
  static std::uint64_t Id(const std::shared_ptr<partition_info>& p) { return p ? testkit::PartitionIdOf(p) : 0; }

  // The maps the boot restore hands over: current disk 1 to disk 1, and
  // each partition of disk 1 to the one it was.
  MappedObjectsFinder Finder() {
    disks_ = {{Disk(afterSpace_, 1), Disk(beforeSpace_, 1)}};
    partitions_ = {{Part(afterSpace_, 1, 4096), Part(beforeSpace_, 1, 2048)},
                   {Part(afterSpace_, 1, 10000), Part(beforeSpace_, 1, 10000)},
                   {Part(afterSpace_, 1, 20000), Part(beforeSpace_, 1, 20000)}};
    return MappedObjectsFinder(disks_, partitions_);
  }

  std::shared_ptr<FakeModel> before_ = std::make_shared<FakeModel>();
  std::shared_ptr<FakeModel> after_ = std::make_shared<FakeModel>();
  std::shared_ptr<zarn::computers_workspace> beforeSpace_, afterSpace_;
  RestoreAnywhere::DiskMap disks_;
  RestoreAnywhere::PartitionMap partitions_;
  testkit::ScopedEnv drives_{"CORVANE_DRIVES", "/nonexistent/no-drives"};
};

TEST_F(MappedObjects, PartitionsTranslateByIdentity) {
  MappedObjectsFinder finder = Finder();
  // Former partition 1 is now the moved partition 1.
  std::shared_ptr<partition_info> now = finder.TranslatePartition(Part(beforeSpace_, 1, 2048));
  ASSERT_NE(now, nullptr);
  EXPECT_EQ(now->GetStart(), 4096u);
  // Former partition 2 is now the copy that carries identifier 9.
  EXPECT_EQ(Id(finder.TranslatePartition(Part(beforeSpace_, 1, 10000))), 9u);
  // Former partition 9 on disk 2: its identity now belongs to the partition
  // that replaced 2.
  EXPECT_EQ(finder.TranslatePartition(Part(beforeSpace_, 2, 2048)), nullptr);
  // Partition 3 kept its identity: today's partition 3.
  EXPECT_EQ(Id(finder.TranslatePartition(Part(beforeSpace_, 1, 20000))), 3u);

  // Disks: the mapped disk goes back to its former self; disk 2 is unknown
  // and translates to itself.
  std::shared_ptr<disk_info> former = finder.TranslateDisk(Disk(afterSpace_, 1));
  ASSERT_NE(former, nullptr);
  EXPECT_NE(former->GetPartitionByStart(2048), nullptr);  // partition 1 where it was
  std::shared_ptr<disk_info> second = Disk(afterSpace_, 2);
  EXPECT_EQ(finder.TranslateDisk(second), second);
  EXPECT_FALSE(finder.IsSkippedDisk(second));

  // One partition changed identity: the unchanged ones of the map are left
  // out of the loader search, the changed one and the unlisted one are not.
  EXPECT_TRUE(finder.IsSkippedPartition(Part(afterSpace_, 1, 4096)));
  EXPECT_TRUE(finder.IsSkippedPartition(Part(afterSpace_, 1, 20000)));
  EXPECT_FALSE(finder.IsSkippedPartition(Part(afterSpace_, 1, 10000)));
  EXPECT_FALSE(finder.IsSkippedPartition(Part(afterSpace_, 1, 30000)));

  // With every identity kept, nothing is skipped.
  RestoreAnywhere::PartitionMap kept = {{Part(afterSpace_, 1, 4096), Part(beforeSpace_, 1, 2048)}};
  MappedObjectsFinder unchanged(disks_, kept);
  EXPECT_FALSE(unchanged.IsSkippedPartition(Part(afterSpace_, 1, 4096)));
}

TEST_F(MappedObjects, LayoutAnswersInTheFormerLayout) {
  MappedObjectsFinder finder = Finder();
  std::shared_ptr<disk_info> disk = Disk(afterSpace_, 1);
  MappedLayout layout(&finder, disk, nullptr);
  std::shared_ptr<partition_info> found;

  // Names the configuration wrote before the operation find today's
  // partitions.
  ASSERT_TRUE(layout.FindPartitionByFSLabel(u"root", found).IsOk());
  EXPECT_EQ(Id(found), 9u);
  EXPECT_EQ(found->GetStart(), 10000u);
  ASSERT_TRUE(layout.FindPartitionByDeviceName("sda1", found).IsOk());
  EXPECT_EQ(found->GetStart(), 4096u);
  // The former partition 9's label: its identity is taken, so nothing.
  EXPECT_EQ(layout.FindPartitionByFSLabel(u"data", found).GetCode(), 0x600003u);
  EXPECT_EQ(found, nullptr);
  // The former layout's own failure comes back unchanged.
  EXPECT_EQ(layout.FindPartitionByFSLabel(u"nothing", found).GetCode(), 0x600005u);
  EXPECT_EQ(layout.FindPartitionByGuid(zarn::Guid{}, found).GetCode(), 0x600005u);

  // Index n is the former disk's partition n + 1, translated.
  EXPECT_EQ(Id(layout.GetPartitionByIndex(disk, 1)), 9u);
  EXPECT_EQ(layout.GetPartitionByIndex(disk, 0)->GetStart(), 4096u);
  EXPECT_EQ(layout.GetPartitionByIndex(disk, 5), nullptr);
  EXPECT_EQ(Id(layout.FindPartitionByDiskSector(disk, 10001)), 9u);
  EXPECT_EQ(layout.FindPartitionByDiskSector(disk, 5000), nullptr);  // 4096.. is today's, not the former's

  EXPECT_EQ(layout.GetDiskByBiosNumber(0xFF), disk);
  EXPECT_EQ(testkit::DiskNumberOf(layout.GetDiskByBiosNumber(0x80)), 1u);
  EXPECT_EQ(layout.GetDiskByBiosNumber(0x81), nullptr);  // not in the disk map
  EXPECT_EQ(testkit::DiskNumberOf(layout.GetDiskByGuid(testkit::GuidOfText(kDiskGuid))), 1u);
  EXPECT_EQ(layout.GetDiskByGuid(zarn::Guid{}), nullptr);

  // A disk in neither table is its own former disk: the layout asks today's
  // computer.
  MappedLayout other(&finder, Disk(afterSpace_, 2), nullptr);
  ASSERT_TRUE(other.FindPartitionByFSLabel(u"home", found).IsOk());
  EXPECT_EQ(Id(found), 3u);
}

// A disk whose identity went to a replaced disk answers no names; 0xFF is
// still the layout's own disk. A former disk without computer cannot be
// searched.
TEST_F(MappedObjects, ReplacedDisksAndLostComputers) {
  std::shared_ptr<disk_info> replacement = Disk(afterSpace_, 2);
  RestoreAnywhere::DiskMap disks = {{replacement, Disk(beforeSpace_, 1)}};
  MappedObjectsFinder finder(disks, {});
  std::shared_ptr<disk_info> disk = Disk(afterSpace_, 1);
  EXPECT_EQ(finder.TranslateDisk(disk), nullptr);
  EXPECT_TRUE(finder.IsSkippedDisk(disk));
  MappedLayout layout(&finder, disk, nullptr);
  std::shared_ptr<partition_info> found;
  EXPECT_EQ(layout.FindPartitionByDeviceName("sda1", found).GetCode(), 0x39000Au);
  EXPECT_EQ(layout.GetDiskByBiosNumber(0xFF), disk);
  EXPECT_EQ(layout.GetDiskByBiosNumber(0x80), nullptr);

  MappedObjectsFinder plain = Finder();
  MappedLayout mapped(&plain, Disk(afterSpace_, 1), nullptr);
  before_->computers.clear();  // the former disk's computer is gone
  const Common::Error lost = mapped.FindPartitionByFSLabel(u"root", found);
  EXPECT_EQ(lost.GetCode(), 0x600001u);
  EXPECT_EQ(lost.GetText(), u"Failed to open the machine.");
}

// The tables keep the order of the maps: of two former disks with the same
// BIOS number on one computer, the first pair listed answers.
TEST_F(MappedObjects, TablesKeepTheOrderOfTheMaps) {
  before_->computers[0].disks[1].biosNumber = 0x80;
  std::shared_ptr<disk_info> a = Disk(afterSpace_, 1), b = Disk(afterSpace_, 2);
  std::shared_ptr<disk_info> formerA = Disk(beforeSpace_, 1), formerB = Disk(beforeSpace_, 2);
  std::shared_ptr<zarn::computer_info> former = beforeSpace_->GetLocalComputer();
  for (bool aFirst : {true, false}) {
    RestoreAnywhere::DiskMap disks;
    if (aFirst) disks = {{a, formerA}, {b, formerB}};
    else disks = {{b, formerB}, {a, formerA}};
    MappedObjectsFinder finder(disks, {});
    EXPECT_EQ(testkit::DiskNumberOf(finder.GetDiskByBiosNumber(0x80, former)), aFirst ? 1u : 2u);
  }
}

}  // namespace mapped_objects_test
