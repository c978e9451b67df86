// Volumes created for real through the classic model: the LDM driver makes
// the volume from its layout record, ldmtool lists it, and deleting the
// holder's volume takes it off the disks again.
#include <gtest/gtest.h>

#include <cctype>

#include "core/fdisk/disk_ev.h"
#include "core/fdisk/ver2c/old_fdisk/create_partition.h"
#include "core/fdisk/ver2c/old_fdisk/ldm_holders.h"
#include "core/fdisk/ver2c/old_fdisk/tests/classic_ldm_fixture.h"

namespace {

using ClassicLdm = oldtest::ClassicLdmTest;

std::string UpperText(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The easy-volume disk that carries the group's free-space holder.
stddisk* FreeSpaceDisk(testkit::ImageComputer& computer) {
  for (stddisk* d : testkit::DisksOf(computer))
    for (holder* h = d->CurrentHolders().first; h; h = h->Next())
      if (dynamic_cast<Fdisk::Old::LdmFreeSpace*>(h)) return d;
  return nullptr;
}

// ldmtool's description of the group's volume whose GUID is `guid` (upper
// case); null when it lists none.
nlohmann::json ToolVolume(const testkit::LdmTool& tool, const std::string& group, const std::string& guid) {
  const auto listing = tool.Show({"diskgroup", group});
  for (const auto& name : listing["volumes"]) {
    auto v = tool.Show({"volume", group, name.get<std::string>()});
    if (UpperText(v["guid"].get<std::string>()) == guid) return v;
  }
  return nullptr;
}

TEST_F(ClassicLdm, RealCreationThroughTheDriverAndDeletion) {
  Load(oldtest::EveryKindPlan(false));
  stddisk* easy = FreeSpaceDisk(computer_);
  ASSERT_NE(easy, nullptr);
  stddisk* member = testkit::DisksOf(computer_).front();
  holder_easy_vol source(member, {{member->GetDiskNumber(), 0, 40000, 2048}}, 2048, GuidBytes{}, 0);
  Fdisk::Old::CreateRecord record;
  holder* made = Fdisk::Old::CreatePartitionForward(true, &source, record, 6000, easy, false);
  ASSERT_NE(made, nullptr);
  auto* volume = dynamic_cast<Fdisk::Old::LdmHolder*>(made);
  ASSERT_NE(volume, nullptr);

  const testkit::LdmTool tool(set_.images);
  ASSERT_EQ(tool.Show({"diskgroup", set_.groupGuid})["volumes"].size(), 6u);
  const auto v =
      ToolVolume(tool, set_.groupGuid, static_cast<disk_easy_vol*>(volume->Disk())->GetEasyVolumeName());
  ASSERT_FALSE(v.is_null());
  EXPECT_EQ(v["size"].get<std::uint64_t>(), volume->SectorCount());

  ASSERT_TRUE(volume->DirectPartitionRemove().IsOk());
  EXPECT_EQ(tool.Show({"diskgroup", set_.groupGuid})["volumes"].size(), 5u);
}

// A holder deletes only its own volume: one whose place is that of a volume
// on the disks but whose GUID is another's (or none) deletes nothing.
TEST_F(ClassicLdm, DeletionNeedsTheVolumeGuidAsWellAsThePlace) {
  Load(oldtest::EveryKindPlan(false));
  const testkit::LdmTool tool(set_.images);
  const auto v = tool.Show({"volume", set_.groupGuid, "Volume1"});
  Fdisk::Old::LdmHolder* volume1 = nullptr;
  for (stddisk* d : testkit::DisksOf(computer_))
    for (holder* h = d->CurrentHolders().first; h; h = h->Next())
      if (auto* l = dynamic_cast<Fdisk::Old::LdmHolder*>(h);
          l && static_cast<disk_easy_vol*>(d)->GetEasyVolumeName() == UpperText(v["guid"].get<std::string>()))
        volume1 = l;
  ASSERT_NE(volume1, nullptr);
  const std::vector<HolderLocation> place(volume1->GetLocations().begin(), volume1->GetLocations().end());
  std::vector<std::vector<std::uint8_t>> images;
  for (const auto& image : set_.images) images.push_back(testkit::ReadFile(image));
  for (const GuidBytes& guid : {GuidBytes{1, 2, 3}, GuidBytes{}}) {
    PartitionDescriptor d = MakeEmptyDescriptor();
    Fdisk::Old::LdmHolder stale(volume1->Disk(), place, volume1->SectorCount(), d, nullptr, guid, 0);
    FreePartitionDescriptor(d);
    EXPECT_EQ(stale.DirectPartitionRemove().GetCode(), 0x101C09u);
  }
  for (std::size_t i = 0; i < images.size(); ++i) EXPECT_TRUE(testkit::ReadFile(set_.images[i]) == images[i]) << i;
  EXPECT_EQ(tool.Show({"diskgroup", set_.groupGuid})["volumes"].size(), 5u);
}

// Three disks whose free space lies in two extents each (28672 and 30720
// sectors around a small volume): a piece of 40960 sectors fits no single
// extent but fits each disk's free space.
testkit::LdmGroupPlan FragmentedPlan() {
  testkit::LdmGroupPlan plan;
  plan.disks = 3;
  plan.diskSectors = 65536;
  for (int d = 0; d < 3; ++d)
    plan.volumes.push_back({.name = "Block" + std::to_string(d), .size = 2048,
                            .plexes = {{.layout = 2, .subdisks = {{d, 28672, 2048}}}}});
  return plan;
}

struct FragmentedCase {
  const char* what;
  std::uint32_t kind;       // the layout asked for
  std::size_t disks;        // members, one per disk
  std::uint64_t size;       // the volume's size
  std::uint32_t planned;    // the layout of the planned volume
  const char* ldmtoolType;  // the kind of the volume the LDM driver made
};

class FragmentedFreeSpace : public ClassicLdm, public ::testing::WithParamInterface<FragmentedCase> {};

// Fragmented free space: the LDM driver lays a mirror's plex over several
// free extents of its disk, so a real mirror is created as asked; a column
// of a RAID-5 plex is one subdisk (ldmtool refuses the group otherwise), so
// a real RAID-5 volume is made only when each column fits one extent and
// else becomes spanned. A planned piece of a mirror or RAID-5 volume must
// lie in one extent (the place its holder takes) and falls back to spanned
// where none holds it. Planning writes nothing.
TEST_P(FragmentedFreeSpace, RealAndPlannedVolumesOverSplitFreeExtents) {
  const FragmentedCase& c = GetParam();
  Load(FragmentedPlan());
  stddisk* easy = FreeSpaceDisk(computer_);
  ASSERT_NE(easy, nullptr);
  std::vector<std::uint32_t> members;
  for (stddisk* d : testkit::DisksOf(computer_))
    if (members.size() < c.disks) members.push_back(d->GetDiskNumber());
  ASSERT_EQ(members.size(), c.disks);
  PartitionDescriptor wanted = MakeEmptyDescriptor();
  wanted.styleWord = kStyleDynamic;
  AllocateMemberTable(wanted, c.kind, std::vector<std::uint32_t>(members.size(), 1));
  for (std::size_t i = 0; i < members.size(); ++i) wanted.memberTable.members[i].extents[0] = {0, 2048, members[i]};
  Fdisk::Old::LdmHolder source(easy, {{members[0], 0, 0, 2048}}, 2048, wanted, nullptr, GuidBytes{}, 0);
  FreePartitionDescriptor(wanted);
  std::vector<std::vector<std::uint8_t>> images;
  for (const auto& image : set_.images) images.push_back(testkit::ReadFile(image));

  Fdisk::Old::CreateRecord plannedRecord;
  auto* planned = dynamic_cast<Fdisk::Old::LdmHolder*>(
      Fdisk::Old::CreatePartitionForward(false, &source, plannedRecord, c.size, easy, false));
  ASSERT_NE(planned, nullptr);
  EXPECT_EQ(planned->Descriptor().memberTable.layoutCode, c.planned);
  EXPECT_EQ(planned->SectorCount(), c.size);
  if (c.planned == 3) {
    std::uint64_t placed = 0;
    for (const HolderLocation& l : planned->GetLocations()) placed += l.sectorCount;
    EXPECT_EQ(placed, c.size);
  }
  ASSERT_TRUE(planned->Remove(0, nullptr));
  for (std::size_t i = 0; i < images.size(); ++i) EXPECT_TRUE(testkit::ReadFile(set_.images[i]) == images[i]) << i;

  Fdisk::Old::CreateRecord record;
  auto* made = dynamic_cast<Fdisk::Old::LdmHolder*>(
      Fdisk::Old::CreatePartitionForward(true, &source, record, c.size, easy, false));
  ASSERT_NE(made, nullptr);
  const auto v = ToolVolume(testkit::LdmTool(set_.images), set_.groupGuid,
                            static_cast<disk_easy_vol*>(made->Disk())->GetEasyVolumeName());
  ASSERT_FALSE(v.is_null()) << "ldmtool reads the group and lists the volume";
  EXPECT_EQ(v["type"], c.ldmtoolType);
  EXPECT_EQ(v["size"].get<std::uint64_t>(), c.size);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, FragmentedFreeSpace,
    ::testing::Values(
        // 40960 per plex: more than either extent, less than both.
        FragmentedCase{"mirror_over_extents", 5, 2, 40960, 3, "mirrored"},
        // 30720 per column: only the second extent of each disk holds it.
        FragmentedCase{"raid5_in_one_extent", 6, 3, 61440, 6, "RAID5"},
        // 40960 per column: no extent holds it.
        FragmentedCase{"raid5_over_extents", 6, 3, 81920, 3, "spanned"}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
