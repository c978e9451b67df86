// Partitions of a backup archive as holders: what they answer from the
// descriptor the archive recorded, judged against sgdisk and cmp on the
// images the archive was made from.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/fdisk/archive_holder.h"
#include "core/fdisk/descriptor.h"
#include "core/fdisk/queries.h"
#include "testing/archive_fixture.h"
#include "testing/images.h"
#include "testing/testkit.h"

namespace {

using testkit::ArchiveFixture;
using testkit::ArchiveImageItem;

// One GPT image (a basic-data partition with attribute bit 62 and an EFI
// system partition) and one MBR image, both with noise in their partitions;
// made once for the whole test binary.
class ArchiveImages : public ::testing::Test {
 protected:
  // The tables are written first and the noise afterwards from sector 2048 on, behind the MBR and
  // the primary GPT, so it cannot damage them. The 2 MiB of noise exactly fill the first GPT
  // partition, and 1 MiB fills the 2048 sectors of the MBR partition.
  static void SetUpTestSuite() {
    dir_ = new testkit::TempDir();
    gpt_ = *dir_ / "gpt.img";
    mbr_ = *dir_ / "mbr.img";
    testkit::MakeSparseFile(gpt_, 8 * testkit::kMiB);
    testkit::RunOk({testkit::FindTool("sgdisk"), "-n", "1:2048:+2M", "-t", "1:0700", "-n", "2:0:+1M", "-t", "2:EF00",
                    "-A", "1:set:62", gpt_.string()});
    testkit::MakeSparseFile(mbr_, 4 * testkit::kMiB);
    testkit::WriteMbrTable(mbr_, {{2048, 2048, "7", "", true}});
    const std::vector<std::uint8_t> noise = testkit::NoiseBytes(2 * testkit::kMiB, 7);
    testkit::WriteBytes(gpt_, 2048 * 512, noise.data(), noise.size());
    testkit::WriteBytes(mbr_, 2048 * 512, noise.data(), 1 * testkit::kMiB);
  }
  static void TearDownTestSuite() {
    delete dir_;
    // Null again, so a repeated run of the suite starts from the same state.
    dir_ = nullptr;
  }
  // The order matters to the tests, which pick holders by index: 0 and 1 are the GPT partitions, 2
  // is the MBR partition.
  static std::vector<ArchiveImageItem> Items() { return {{gpt_, 1, {}}, {gpt_, 2, {}}, {mbr_, 1, {}}}; }

  static testkit::TempDir* dir_;
  static std::filesystem::path gpt_, mbr_;
};
testkit::TempDir* ArchiveImages::dir_ = nullptr;
std::filesystem::path ArchiveImages::gpt_, ArchiveImages::mbr_;

TEST_F(ArchiveImages, GptPartitionsAnswerWhatSgdiskReads) {
  ArchiveFixture archive(Items());
  for (std::uint32_t n : {1u, 2u}) {
    SCOPED_TRACE(n);
    // The expected values come from running sgdisk on the image itself, so the holder is not
    // compared with the engine's own reading of the table. Partition numbers start at 1, holder
    // indexes at 0.
    const testkit::SgdiskPartitionInfo info = testkit::SgdiskInfo(gpt_, n);
    archive_partition_holder* h = archive.Holder(n - 1);
    ASSERT_FALSE(h->LoadError().HasError());
    EXPECT_EQ(GuidText(h->GetGptTypeGuid()), info.typeGuid);
    EXPECT_EQ(h->GetGptAttributes(), info.attributes);
    ASSERT_TRUE(h->GetPartitionGuid().has_value());
    EXPECT_EQ(GuidText(*h->GetPartitionGuid()), info.uniqueGuid);
    // An archived partition has no device behind it; its bytes are reached through GetArchiveValue
    // instead.
    EXPECT_EQ(h->GetDevice(), nullptr);
  }
  // Pins the attribute to a literal, so the comparison above cannot pass merely because both sides
  // read zero.
  EXPECT_EQ(archive.Holder(0)->GetGptAttributes(), 1ull << 62);
  // An MBR partition has neither a type GUID nor attributes.
  archive_partition_holder* m = archive.Holder(2);
  EXPECT_EQ(m->GetGptAttributes(), 0u);
  EXPECT_EQ(m->GetGptTypeGuid(), GuidBytes{});
  EXPECT_EQ(m->GetMbrType(), 0x07);
  EXPECT_TRUE(m->HasStoredType());
  EXPECT_TRUE(m->IsActive());
  EXPECT_TRUE(m->IsPrimary());
  EXPECT_EQ(m->FirstSector(), 2048u);
  EXPECT_EQ(m->SectorCount(), 2048u);
}

TEST_F(ArchiveImages, StoredDataReadsThePartitionsBytes) {
  ArchiveFixture archive(Items());
  // These two items are the partitions that were filled with noise, so a read from a wrong offset
  // would differ from the image.
  for (std::size_t item : {0u, 2u}) {
    archive_partition_holder* h = archive.Holder(item);
    std::shared_ptr<Fdisk::SimpleDisk> device = h->GetArchiveValue();
    ASSERT_TRUE(device);
    ASSERT_EQ(device->SectorCount(), h->SectorCount());
    std::vector<std::uint8_t> bytes(h->SectorCount() * 512);
    // The returned device counts sectors from the start of the partition, hence sector 0 here and
    // the skip of FirstSector() * 512 bytes on the image side of cmp.
    ASSERT_FALSE(device->IoOp(Fdisk::kIoRead, 0, bytes.data(), h->SectorCount()).HasError());
    const auto out = *dir_ / ("item" + std::to_string(item));
    testkit::WriteFile(out, bytes.data(), bytes.size());
    const std::filesystem::path& image = item == 0 ? gpt_ : mbr_;
    // The length limit is needed because the image goes on after the partition, and cmp would
    // otherwise report the shorter file as a difference.
    testkit::RunOk({testkit::FindTool("cmp"), "-n", std::to_string(bytes.size()),
                    "-i", "0:" + std::to_string(h->FirstSector() * 512), out.string(), image.string()});
  }
}

// The holder stays the same throughout and only the computer of its disk changes, which shows that
// the reader is looked up through that computer at the time of the call.
TEST_F(ArchiveImages, NoStoredDataOutsideAnArchiveComputer) {
  ArchiveFixture archive(Items());
  archive_partition_holder* h = archive.Holder(0);
  // The same disk moved to a computer that keeps no reader.
  da_computer plain;
  plain.AppendDisk(archive.disks[0].get());
  EXPECT_FALSE(h->GetArchiveValue());
  plain.UnlinkDisk(archive.disks[0].get());
  EXPECT_FALSE(h->GetArchiveValue());  // no computer at all
  // A reader that fails to open the item.
  archive.computer.AppendDisk(archive.disks[0].get());
  // The image has no partition 9, so the reader is asked and fails.
  archive.reader->items[0].partition = 9;
  EXPECT_FALSE(h->GetArchiveValue());
  // Only the last attempt got as far as the reader; the two before it were turned down without an
  // open.
  EXPECT_EQ(archive.reader->opens, 1);
}

TEST_F(ArchiveImages, ImposedLetterAndTableMark) {
  ArchiveFixture archive(Items());
  archive_partition_holder* h = archive.Holder(2);
  h->SetSchemeLetter(3, 'E', 0);
  h->SetLetter('F');
  h->SetArchiveFlag('K');
  // The flag covers the letter of every scheme asked for, including those that never had one,
  // while GetLetter still answers the holder's own 'F'.
  for (std::uint32_t scheme : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 12u}) EXPECT_EQ(h->GetSchemeLetter(scheme), 'K') << scheme;
  EXPECT_EQ(h->GetArchiveFlag(), 'K');
  EXPECT_EQ(h->GetLetter(), 'F');

  std::unique_ptr<holder> copy(h->Clone());
  ASSERT_TRUE(copy);
  // A clone is an ordinary holder and has no flag to impose a letter, so 'K' is written into its
  // scheme letters and even replaces the plain letter 'F'.
  EXPECT_EQ(dynamic_cast<archive_partition_holder*>(copy.get()), nullptr);
  for (std::uint32_t scheme = 0; scheme <= 8; ++scheme) EXPECT_EQ(copy->GetSchemeLetter(scheme), 'K') << scheme;
  EXPECT_EQ(copy->GetLetter(), 'K');
  EXPECT_EQ(copy->GetArchiveFlag(), 0);
  EXPECT_EQ(copy->GetId(), h->GetId());

  h->SetArchiveFlag(0);
  // The scheme's own letter was only covered by the flag, not overwritten, and shows again once
  // the flag is zero.
  EXPECT_EQ(h->GetSchemeLetter(3), 'E');

  EXPECT_TRUE(h->OccupiesSpace());
  EXPECT_TRUE(h->IsInLayout());
  // The mark turns the holder into a table holder: it takes no space and leaves the layout, yet
  // must not be mistaken for free space.
  h->SetArchiveMark(1);
  EXPECT_TRUE(h->IsTableHolder());
  EXPECT_FALSE(h->OccupiesSpace());
  EXPECT_FALSE(h->IsInLayout());
  EXPECT_FALSE(h->IsFreeSpace());
}

// What no image carries: a dynamic volume's members and paths, and the
// names of a two-name volume filled to the last byte of their fields.
void GiveDynamicMembers(std::uint32_t, PartitionDescriptor& d) {
  d.styleWord = kStyleDynamic;
  // Two members with one and two extents. Each extent gives first sector, count and the number of
  // the disk within the archive part, counted from 1.
  AllocateMemberTable(d, 5, {1, 2});
  d.memberTable.members[0].extents[0] = {100, 10, 1};
  d.memberTable.members[1].extents[0] = {200, 20, 2};
  d.memberTable.members[1].extents[1] = {300, 30, 1};
  d.paths = new std::vector<std::u16string>{u"C:\\", u"D:\\mnt"};
}

void GiveFullNames(std::uint32_t, PartitionDescriptor& d) {
  d.styleWord = kStyleLvm;
  // The fields are filled without a terminating zero, so a reader that looks for one would run on
  // into the next field.
  std::memset(d.area.named.groupName, 'g', sizeof d.area.named.groupName);
  std::memset(d.area.named.volumeName, 'v', sizeof d.area.named.volumeName);
  for (char16_t& c : d.altName) c = u'n';
}

TEST_F(ArchiveImages, DynamicDescriptorIsCopiedDeepAndItsMembersLocated) {
  ArchiveFixture plainFixture(Items());
  PartitionDescriptor untouched = MakeEmptyDescriptor();
  // The pattern makes any write visible in the comparison below. It also fills the pointer
  // members, so neither record may be passed to FreePartitionDescriptor.
  std::memset(&untouched, 0x5A, sizeof untouched);
  PartitionDescriptor record = untouched;
  EXPECT_FALSE(plainFixture.Holder(0)->FillDescriptor(record));
  EXPECT_EQ(std::memcmp(&record, &untouched, sizeof record), 0);

  ArchiveFixture archive({{gpt_, 1, {}}, {mbr_, 1, {}}});
  archive.reader->adjust = GiveDynamicMembers;
  archive.disks[0]->dynamic = true;
  // Built by hand after the adjustment is in place, because the descriptor is read during
  // construction and the fixture's own holders already have theirs.
  archive_partition_holder h(archive.disks[0].get(), archive.reader.get(), 0);
  // Extents name disks 1 and 2 of the archive part: both exist.
  ASSERT_EQ(h.GetLocations().size(), 3u);
  // Locations follow member order and then extent order, so index 1 is the first extent of the
  // second member. Its disk number 2 resolves to the second disk of the fixture.
  EXPECT_EQ(h.GetLocations()[1], (HolderLocation{archive.disks[1]->GetDiskNumber(), 0, 200, 20}));
  EXPECT_EQ(h.GetFirstVolumePath(), u"C:\\");

  PartitionDescriptor copy = MakeEmptyDescriptor();
  ASSERT_TRUE(h.FillDescriptor(copy));
  // Different pointers prove that the copy has its own tables, which is what lets it be freed here
  // while the holder keeps using its originals.
  EXPECT_NE(copy.memberTable.members, h.StoredDescriptor().memberTable.members);
  EXPECT_NE(copy.paths, h.StoredDescriptor().paths);
  ASSERT_EQ(copy.memberTable.memberCount, 2u);
  EXPECT_EQ(copy.memberTable.members[1].extents[1].firstSector, 300u);
  FreePartitionDescriptor(copy);

  // Without disk 2 in the part, no location is given at all.
  archive.computer.UnlinkDisk(archive.disks[1].get());
  archive_partition_holder lost(archive.disks[0].get(), archive.reader.get(), 0);
  // Two of the three extents lie on the disk that remains, yet the list is empty: a partial answer
  // would pass for the whole volume.
  EXPECT_TRUE(lost.GetLocations().empty());
}

TEST_F(ArchiveImages, NamesStopAtTheirFields) {
  ArchiveFixture archive({{mbr_, 1, {}}});
  archive.reader->adjust = GiveFullNames;
  archive_partition_holder h(archive.disks[0].get(), archive.reader.get(), 0);
  std::u16string text;
  ASSERT_FALSE(h.GetPartitionName(text).HasError());
  // Each length equals the full size of its field, 256 or 33 characters, so nothing is cut off and
  // nothing is read beyond it.
  EXPECT_EQ(text, std::u16string(256, u'v'));
  ASSERT_FALSE(h.GetVolumeText(text).HasError());
  EXPECT_EQ(text, std::u16string(33, u'g'));
  EXPECT_EQ(h.GetVolumeAltName(), std::u16string(256, u'n'));
  // Another style has no such names; a list without paths empties the caller's.
  std::vector<std::u16string> paths{u"stale"};
  // The fixture's holder was loaded before the adjustment and has the other style. The text still
  // holds the earlier name, so an empty result shows that the call cleared it.
  ASSERT_FALSE(archive.Holder(0)->GetPartitionName(text).HasError());
  EXPECT_TRUE(text.empty());
  ASSERT_FALSE(archive.Holder(0)->GetVolumePaths(paths).HasError());
  EXPECT_TRUE(paths.empty());
  EXPECT_FALSE(archive.Holder(0)->GetVolumeAltName().has_value());
  EXPECT_FALSE(archive.Holder(0)->GetFirstVolumePath().has_value());
}

TEST_F(ArchiveImages, BootEntriesComeFromTheArchive) {
  const BootEntryInformation entry{u"Rescue", u"\\EFI\\BOOT\\BOOTX64.EFI", {1, 2, 3}};
  std::vector<ArchiveImageItem> items = Items();
  // Only the second item gets an entry, and it must be set before the fixture is built from the
  // list.
  items[1].bootEntries = {entry};
  ArchiveFixture archive(items);
  EXPECT_TRUE(archive.Holder(0)->BootEntries().empty());
  ASSERT_EQ(archive.Holder(1)->BootEntries().size(), 1u);
  EXPECT_EQ(archive.Holder(1)->BootEntries()[0], entry);
}

TEST(ArchPitIndexFilter, FindsDisksOfOneArchivePart) {
  testkit::TempDir dir;
  const auto image = dir / "d.img";
  testkit::MakeSparseFile(image, testkit::kMiB);
  // Declared before the disks and so destroyed after them, as the destructor of a disk still
  // linked calls into its computer.
  da_computer computer;
  testkit::ArchiveFixtureDisk a0(image, 0), b1(image, 1), c0(image, 0);
  testkit::ImageStdDisk plain(image);
  for (stddisk* d : std::initializer_list<stddisk*>{&a0, &plain, &b1, &c0}) computer.AppendDisk(d);
  struct Row {
    std::uint32_t key, position;
    stddisk* expected;
  };
  // The position counts only the disks that the filter accepts. The list runs a0, plain, b1, c0,
  // so key 0 at position 2 passes over plain and b1 and gives c0, while key 1 has no second disk.
  const Row rows[] = {
      {0, 1, &a0}, {0, 2, &c0}, {1, 1, &b1}, {1, 2, nullptr}, {2, 1, nullptr},
      // Every disk, by its place in the whole list.
      {ArchPitIndexDiskFilter::kAnyDisk, 2, &plain},
  };
  for (const Row& row : rows) {
    ArchPitIndexDiskFilter filter(row.key);
    EXPECT_EQ(FindDiskByPosition(&computer, row.position, &filter), row.expected) << row.key << " " << row.position;
  }
  // A disk that is not from an archive is taken only by the key that takes every disk.
  EXPECT_TRUE(ArchPitIndexDiskFilter(ArchPitIndexDiskFilter::kAnyDisk).Accept(&plain));
  EXPECT_FALSE(ArchPitIndexDiskFilter(0).Accept(&plain));
  for (stddisk* d : std::initializer_list<stddisk*>{&a0, &plain, &b1, &c0}) computer.UnlinkDisk(d);
}

}  // namespace
