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

TEST_F(ClassicLdm, RealCreationThroughTheDriverAndDeletion) {
  Load(oldtest::EveryKindPlan(false));
  stddisk* easy = nullptr;
  for (stddisk* d : testkit::DisksOf(computer_))
    for (holder* h = d->CurrentHolders().first; h && !easy; h = h->Next())
      if (dynamic_cast<Fdisk::Old::LdmFreeSpace*>(h)) easy = d;
  ASSERT_NE(easy, nullptr);
  stddisk* member = testkit::DisksOf(computer_).front();
  holder_easy_vol source(member, {{member->GetDiskNumber(), 0, 40000, 2048}}, 2048, GuidBytes{}, 0);
  Fdisk::Old::CreateRecord record;
  holder* made = Fdisk::Old::CreatePartitionForward(true, &source, record, 6000, easy, false);
  ASSERT_NE(made, nullptr);
  auto* volume = dynamic_cast<Fdisk::Old::LdmHolder*>(made);
  ASSERT_NE(volume, nullptr);

  const testkit::LdmTool tool(set_.images);
  const auto group = tool.Show({"diskgroup", set_.groupGuid});
  ASSERT_EQ(group["volumes"].size(), 6u);
  bool listed = false;
  for (const auto& name : group["volumes"]) {
    const auto v = tool.Show({"volume", set_.groupGuid, name.get<std::string>()});
    if (UpperText(v["guid"].get<std::string>()) != static_cast<disk_easy_vol*>(volume->Disk())->GetEasyVolumeName()) continue;
    listed = true;
    EXPECT_EQ(v["size"].get<std::uint64_t>(), volume->SectorCount());
  }
  EXPECT_TRUE(listed);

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

}  // namespace
