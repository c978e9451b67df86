// Holders over the façade of image USB disks: what the factory makes for
// each selection, compared with what sfdisk lists, the selection scope, the
// display texts, and nothing written to the disks.
#include <gtest/gtest.h>

#include "core/da_api/layout.h"
#include "core/da_api/tests/facade_fixture.h"
#include "processor/diskadm/holder.h"
#include "processor/diskadm/holder_impl.h"
#include "processor/diskadm/names.h"
#include "testing/facade_walk.h"
#include "testing/images.h"

namespace {

using namespace DaProp;
using DaProcessor::Holder;
using Processor::Ref;
using Processor::String;

std::uint64_t Get(std::uint32_t n) { return DaGetProperty(n); }
std::uint64_t Set(std::uint32_t n, std::uint64_t v) { return DaSetProperty(n, v); }

std::string Utf8(const Processor::String& text) { return Processor::ToUtf8(text); }

std::string Text(Holder* holder, std::int32_t type) {
  String out;
  Processor::QueryAs<Processor::TextInterface>(holder)->GetItemText(type, out, 0);
  return Utf8(out);
}

class HolderTest : public FacadeTest {
 protected:
  void TearDown() override {
    Processor::ShutdownSingletons();
    Processor::ReopenSingletonsForTest();
    FacadeTest::TearDown();
  }
  // Selects the walk's entry at `first` on the disk (the partition or the gap).
  void SelectEntryAt(std::uint64_t disk, std::uint64_t first) {
    Set(kCurDisk, disk);
    Set(kHolder, 0);
    for (;;) {
      Set(kNextDisk, 0);
      ASSERT_NE(Get(kHolder), 0u) << "no entry at " << first;
      if (Get(kBegin) == first) return;
    }
  }
};

TEST_F(HolderTest, TheFactoryMakesTheHolderOfEachSelection) {
  const auto usb = dir_ / "usb.img";
  const auto gpt = dir_ / "gpt.img";
  testkit::MakeSampleUsbDisk(usb, 64, 16, {{"A.TXT", "a"}});
  testkit::MakeSampleUsbDisk(gpt, 64, 16, {{"A.TXT", "a"}}, "CORVANE PX", true);
  const auto table = testkit::ReadTable(usb);
  ASSERT_EQ(table.partitions.size(), 2u);
  Drives("image " + usb.string() + " bus=usb\nimage " + gpt.string() + " bus=usb\n");
  Start();
  const std::string before = testkit::Sha256File(usb) + " " + testkit::Sha256File(gpt);
  const auto walked = testkit::WalkUsbDisksByNumbers(Get, Set);
  ASSERT_EQ(walked.size(), 2u);

  // Nothing selected: no holder.
  Set(kComputer, 0);
  EXPECT_FALSE(DaProcessor::CreateHolderForSelection());

  // The rescue partition.
  Set(kId, testkit::FirstPartitionId(walked[0]));
  Ref<Holder> rescue = DaProcessor::CreateHolderForSelection();
  ASSERT_TRUE(rescue);
  Ref<DaProcessor::Partition> partition = Processor::QueryAs<DaProcessor::Partition>(rescue.get());
  ASSERT_TRUE(partition);
  EXPECT_EQ(partition->GetBegin(), table.partitions[0].start);
  EXPECT_EQ(partition->GetLength(), table.partitions[0].size);
  // The kind the façade's detection gives (FAT32, 15, once the FAT library is in the tree).
  EXPECT_EQ(partition->GetFsKind(), static_cast<std::int32_t>(Get(kFs)));
  // The label as the façade's file-system detection finds it.
  EXPECT_EQ(partition->GetLabel(), DaProcessor::SelectedPartitionLabel());
  EXPECT_EQ(partition->GetPartitionId(), testkit::FirstPartitionId(walked[0]));
  EXPECT_EQ(partition->GetLetter(), static_cast<char>(Get(kLetter)));
  EXPECT_TRUE(partition->IsPrimary());
  EXPECT_FALSE(partition->IsBitLocker());
  EXPECT_EQ(Processor::QueryAs<DaProcessor::BrowserItem>(rescue.get())->GetKind(), 11);
  // A second holder of the same selection is a different object that
  // compares equal.
  Ref<Holder> again = DaProcessor::CreateHolderForSelection();
  EXPECT_NE(again.get(), rescue.get());
  EXPECT_TRUE(Processor::QueryAs<Processor::Compare>(rescue.get())->IsEqual(again.get()));

  // The gap behind the MBR area of the MBR disk, and the GPT disk's areas.
  struct AreaCase {
    std::size_t disk;
    std::uint64_t first;
    std::int32_t kind;
    const char* name;
  };
  std::vector<AreaCase> areas;
  for (std::size_t d = 0; d < walked.size(); ++d)
    for (const auto& e : walked[d].entries)
      if (!e.partition) areas.push_back({d, e.first, 0, nullptr});
  ASSERT_FALSE(areas.empty());
  // Gaps: free space on the MBR disk; on the GPT disk, whose layout the
  // classic model does not support (code 0xEE), the unsupported-layout area.
  for (const AreaCase& area : areas) {
    SelectEntryAt(walked[area.disk].number, area.first);
    Ref<Holder> holder = DaProcessor::CreateHolderForSelection();
    ASSERT_TRUE(holder);
    const std::int32_t kind = Processor::QueryAs<DaProcessor::BrowserItem>(holder.get())->GetKind();
    if (area.disk == 0) {
      EXPECT_EQ(kind, 10);
      EXPECT_EQ(Text(holder.get(), 0), "Unallocated");
      EXPECT_TRUE(Processor::QueryAs<DaProcessor::FreeSpace>(holder.get()));
    } else {
      EXPECT_EQ(kind, 8);
      EXPECT_EQ(Text(holder.get(), 0), "GUID Partition Table");
    }
    // An area holder selects its area again.
    Set(kCurDisk, 0);
    EXPECT_TRUE(Processor::QueryAs<DaProcessor::BrowserItem>(holder.get())->Select());
    EXPECT_EQ(Get(kBegin), area.first);
  }
  // The MBR area: on a GPT disk only track 0.
  for (std::size_t d = 0; d < 2; ++d) {
    Set(kCurDisk, walked[d].number);
    auto mbr = Processor::MakeRef<DaProcessor::MBRImpl>(Get(kComputer), walked[d].number, 0);
    EXPECT_EQ(Text(mbr.get(), 0), d == 1 ? "Track 0" : "MBR and Track 0");
    EXPECT_EQ(mbr->GetKind(), 14);
  }

  // A disk and the computer.
  Set(kCurDisk, walked[0].number);
  Set(kHolder, 0);
  Ref<Holder> disk = DaProcessor::CreateHolderForSelection();
  Ref<DaProcessor::Disk> diskPart = Processor::QueryAs<DaProcessor::Disk>(disk.get());
  ASSERT_TRUE(diskPart);
  EXPECT_EQ(diskPart->GetNumber(), walked[0].number);
  EXPECT_EQ(diskPart->GetSectorSize(), 512u);
  EXPECT_EQ(diskPart->GetSectorCount(), 64u * 2048);
  EXPECT_EQ(Text(disk.get(), 12), "USB");
  EXPECT_EQ(Text(disk.get(), 0), "Disk " + std::to_string(diskPart->GetDisplayNumber()));
  EXPECT_EQ(Processor::QueryAs<Processor::CompareTree>(disk.get())->Relation(rescue.get()), 2);
  Set(kCurDisk, 0);
  Ref<Holder> computer = DaProcessor::CreateHolderForSelection();
  ASSERT_TRUE(Processor::QueryAs<DaProcessor::Computer>(computer.get()));
  EXPECT_EQ(Text(computer.get(), 1), "My Computer");

  // Making holders reads; the disks are as they were.
  EXPECT_EQ(testkit::Sha256File(usb) + " " + testkit::Sha256File(gpt), before);
}

TEST_F(HolderTest, ASectionGivesTheSelectionAndTheSettingsBack) {
  const auto usb = dir_ / "usb.img";
  testkit::MakeSampleUsbDisk(usb, 64, 16, {{"A.TXT", "a"}});
  Drives("image " + usb.string() + " bus=usb\n");
  Start();
  const auto walked = testkit::WalkUsbDisksByNumbers(Get, Set);
  ASSERT_EQ(walked.size(), 1u);
  const std::uint64_t rescue = testkit::FirstPartitionId(walked[0]);
  const std::uint64_t data = testkit::LastPartitionId(walked[0]);
  Set(kTmp, 0);
  Set(kOpMark, 1);
  Set(kId, rescue);
  Set(kSortDisk, walked[0].number);
  Set(kOriginal, 1);
  Set(kSortNumbers, 2);
  Set(kSortLetters, 3);
  // The holder (84) is compared by its id: the rollback rebuilds the layout.
  const std::uint32_t watched[] = {kComputer, kCurDisk, kSortDisk, kOriginal, kSortNumbers, kSortLetters, kTmp};
  std::vector<std::uint64_t> before;
  for (std::uint32_t n : watched) before.push_back(Get(n));
  const std::uint64_t journal = Get(kHistoryLen);
  {
    DaProcessor::CurrentSection section;
    EXPECT_EQ(Get(kTmp), 1u);
    Set(kId, data);
    Set(kOriginal, 0);
    Set(kSortNumbers, 0);
    Set(kSortLetters, 0);
    Set(kCurDisk, 0);
    // A rollback of the journal inside the section rebuilds the layout.
    DaMoveJournalCursor(false, true, 0);
    DaMoveJournalCursor(true, true, 0);
  }
  for (std::size_t i = 0; i < std::size(watched); ++i)
    EXPECT_EQ(Get(watched[i]), before[i]) << "property " << watched[i];
  EXPECT_EQ(Get(kId), rescue);
  EXPECT_EQ(Get(kHistoryLen), journal);  // nothing inside the section was journalled
  EXPECT_EQ(Get(kStackLen), 0u);
}

TEST_F(HolderTest, PartitionTexts) {
  const auto usb = dir_ / "usb.img";
  testkit::MakeSampleUsbDisk(usb, 64, 16, {{"A.TXT", "a"}});
  Drives("image " + usb.string() + " bus=usb\n");
  Start();
  const auto walked = testkit::WalkUsbDisksByNumbers(Get, Set);
  Set(kId, testkit::FirstPartitionId(walked[0]));
  const char letter = static_cast<char>(Get(kLetter));
  Ref<Holder> rescue = DaProcessor::CreateHolderForSelection();
  const std::string label = Utf8(DaProcessor::SelectedPartitionLabel());
  // The texts follow the kind the façade detects: FAT32 with the FAT library
  // in the tree, else no file system behind the FAT32 type byte.
  const bool fat32 = Get(kFs) == 15;
  const std::string fs = fat32 ? "FAT32" : "None";
  std::string name = fs + " (" + (label.empty() ? std::string("Unlabeled") : label) + ")";
  if (letter >= 'A' && letter <= 'Z') name += std::string(" (") + letter + ":)";
  EXPECT_EQ(Text(rescue.get(), 0), name);
  EXPECT_EQ(Text(rescue.get(), 15), label);
  EXPECT_EQ(Text(rescue.get(), 17), "0Ch");
  EXPECT_EQ(Text(rescue.get(), 18), fs);
  EXPECT_EQ(Text(rescue.get(), 19).substr(0, 3), "Pri");
  EXPECT_EQ(Text(rescue.get(), 24), std::to_string(testkit::ReadTable(usb).partitions[0].start));
  EXPECT_EQ(Text(rescue.get(), 5), fat32 ? "FAT32 (LBA)" : "FS: None Partition: 0xC (FAT32 LBA)");
}

// Partitions of types 0x07 (active) and 0xEF on an sfdisk image.
TEST_F(HolderTest, TypeBytesFlagsAndServicePartitions) {
  const auto image = dir_ / "types.img";
  testkit::MakeSparseFile(image, 32 * testkit::kMiB);
  testkit::WriteMbrTable(image, {{2048, 8192, "7", "", true}, {10240, 8192, "ef", "", false}});
  Drives("image " + image.string() + " bus=usb\n");
  Start();
  const auto walked = testkit::WalkUsbDisksByNumbers(Get, Set);
  ASSERT_EQ(walked.size(), 1u);
  Set(kId, testkit::FirstPartitionId(walked[0]));
  Ref<Holder> ntfs = DaProcessor::CreateHolderForSelection();
  Set(kId, testkit::LastPartitionId(walked[0]));
  Ref<Holder> efi = DaProcessor::CreateHolderForSelection();
  EXPECT_EQ(Text(ntfs.get(), 17), "7h");
  EXPECT_EQ(Text(efi.get(), 17), "0EFh");
  EXPECT_EQ(Text(ntfs.get(), 19), "Pri,Act.");
  EXPECT_EQ(Text(efi.get(), 19), "Pri");
  EXPECT_EQ(Text(efi.get(), 0), "EFI System Partition");
  auto efiPart = Processor::QueryAs<DaProcessor::Partition>(efi.get());
  EXPECT_TRUE(efiPart->IsEfiSystem());
  EXPECT_TRUE(efiPart->IsServiceByType());
  EXPECT_FALSE(efiPart->IsRecovery());
  auto item = Processor::QueryAs<Processor::IconInterface>(ntfs.get());
  EXPECT_EQ(item->GetItemIcon(0), 4);  // primary and active
  EXPECT_EQ(Processor::QueryAs<Processor::ColorInterface>(ntfs.get())->GetItemColor(), 0);
}

// Holders read their identity texts (which name disks by signature); two
// disks with one signature are left byte for byte as they were.
TEST_F(HolderTest, MakingHoldersOnDisksWithOneSignatureWritesNothing) {
  const auto [a, b] = testkit::MakeTwinSignatureDisks(dir_.path());
  const std::string before = testkit::Sha256File(a) + " " + testkit::Sha256File(b);
  Drives("image " + a.string() + " bus=usb\nimage " + b.string() + " bus=usb\n");
  Start();
  const auto walked = testkit::WalkUsbDisksByNumbers(Get, Set);
  ASSERT_EQ(walked.size(), 2u);
  int holders = 0;
  for (const auto& disk : walked) {
    Set(kCurDisk, disk.number);
    Set(kHolder, 0);
    Ref<Holder> diskHolder = DaProcessor::CreateHolderForSelection();
    ASSERT_TRUE(Processor::QueryAs<DaProcessor::Disk>(diskHolder.get()));  // loads it
    for (const auto& e : disk.entries) {
      if (e.partition) Set(kId, e.id);
      else SelectEntryAt(disk.number, e.first);
      Ref<Holder> holder = DaProcessor::CreateHolderForSelection();
      ASSERT_TRUE(holder);
      String strid;
      holder->GetStrId(strid);
      ++holders;
    }
  }
  EXPECT_GE(holders, 4);
  EXPECT_EQ(testkit::Sha256File(a) + " " + testkit::Sha256File(b), before);
}

TEST(HolderNamesTest, TypeBytesFileSystemsAndFlags) {
  EXPECT_EQ(Utf8(DaProcessor::PercentText(0)), "less than 1");
  EXPECT_EQ(Utf8(DaProcessor::PercentText(99)), "99");
  EXPECT_EQ(Processor::String(u"FAT16"), DaProcessor::FileSystemKindName(14, 16));
  EXPECT_EQ(Processor::String(u"FAT12"), DaProcessor::FileSystemKindName(14, 12));
  EXPECT_EQ(Processor::String(u"Unknown"), DaProcessor::FileSystemKindName(12, 16));
  EXPECT_EQ(Processor::String(u"Unknown"), DaProcessor::FileSystemKindName(24, 16));
}

}  // namespace
