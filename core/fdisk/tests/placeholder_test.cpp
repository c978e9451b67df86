// Partitions kept as placeholders: left out of the current list (with the
// EBRs that then carry nothing else), never written, and released again.
#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

#include "core/fdisk/computer.h"
#include "core/fdisk/mbr.h"
#include "core/fdisk/rebuild.h"
#include "testing/image_disk.h"
#include "testing/images.h"
#include "testing/testkit.h"

namespace {

using Listed = std::vector<std::pair<std::uint64_t, bool>>;  // first sector, is a table

Listed Layout(plain_disk& disk) {
  Listed out;
  for (holder* h = disk.CurrentHolders().first; h; h = h->Next()) {
    if (!h->IsFreeSpace()) out.push_back({h->FirstSector(), h->IsTableHolder()});
  }
  return out;
}

holder* FreeSpaceAt(plain_disk& disk, std::uint64_t sector) {
  for (holder* h = disk.CurrentHolders().first; h; h = h->Next()) {
    if (h->IsFreeSpace() && h->FirstSector() <= sector && sector <= h->LastSector()) return h;
  }
  return nullptr;
}

class Placeholders : public ::testing::Test {
 protected:
  plain_disk& MakeDisk(const std::vector<std::string>& tool, const std::string& input) {
    image_ = dir_ / "disk.img";
    testkit::MakeSparseFile(image_, 64 * testkit::kMiB);
    std::vector<std::string> argv = tool;
    argv.push_back(image_.string());
    testkit::RunOk(argv, input);
    disk_ = std::make_unique<testkit::ImagePlainDisk>(image_);
    disk_->SetPresent(true);
    computer_.AppendDisk(disk_.get());
    EXPECT_TRUE(RebuildHolderLists(&computer_, 0, nullptr, nullptr));
    return *disk_;
  }

  holder* Partition(std::uint64_t first) {
    for (holder* h = disk_->CurrentHolders().first; h; h = h->Next()) {
      if (h->OccupiesSpace() && h->FirstSector() == first) return h;
    }
    return nullptr;
  }

  testkit::TempDir dir_;
  std::filesystem::path image_;
  plain_computer computer_;
  std::unique_ptr<testkit::ImagePlainDisk> disk_;
};

TEST_F(Placeholders, MbrLogicalsAndTheirEbrs) {
  // 1 NTFS at 2048; extended at 18432 with EBRs at 18432 and 28672 for the
  // logical partitions at 20480 and 30720.
  plain_disk& disk = MakeDisk({testkit::FindTool("sfdisk"), "-q"}, "label: dos\n,8M,7\n,,5\n,4M,83\n,4M,7\n");
  const Listed all = {{0, true}, {2048, false}, {18432, true}, {20480, false}, {28672, true}, {30720, false}};
  ASSERT_EQ(Layout(disk), all);
  computer_.SetOptions(kOptToggleSavedLetter);
  computer_.SetFreeLetters(0, 0);
  const std::string before = testkit::Sha256File(image_);
  auto* mbr = dynamic_cast<MbrTableHolder*>(disk.GetTableHolder(kRecordCurrent));
  ASSERT_NE(mbr, nullptr);
  const MbrEntryRecord& extended = mbr->Entries()[1];

  holder* first = Partition(20480);
  holder* second = Partition(30720);
  first->SetLetter('E');
  first->SetPlaceholder(true);
  // The first EBR holds only the placeholder and its link: both leave the
  // list and the space shows as free; the letter stays taken in the saved mask.
  EXPECT_EQ(Layout(disk), (Listed{{0, true}, {2048, false}, {28672, true}, {30720, false}}));
  EXPECT_NE(FreeSpaceAt(disk, 20480), nullptr);
  EXPECT_EQ(extended.logicalCount, 1u);
  EXPECT_EQ(computer_.SavedFreeLetters(), 1u << ('E' - 'C'));

  second->SetPlaceholder(true);
  EXPECT_EQ(Layout(disk), (Listed{{0, true}, {2048, false}}));
  EXPECT_EQ(extended.logicalCount, 0u);

  // Releasing the first brings back it and its EBR; the second EBR stays
  // marked while its partition is still a placeholder.
  first->SetPlaceholder(false);
  EXPECT_EQ(computer_.SavedFreeLetters(), 0u);
  EXPECT_EQ(Layout(disk), (Listed{{0, true}, {2048, false}, {18432, true}, {20480, false}}));
  second->SetPlaceholder(false);
  EXPECT_EQ(Layout(disk), all);
  EXPECT_EQ(extended.logicalCount, 2u);
  for (holder* h = disk.CurrentHolders().first; h; h = h->Next()) EXPECT_EQ(h->PlaceholderState(), 0u);
  // Nothing of this reached the disk.
  EXPECT_EQ(testkit::Sha256File(image_), before);
}

TEST_F(Placeholders, ReleasingAllGivesLettersBack) {
  plain_disk& disk = MakeDisk({testkit::FindTool("sfdisk"), "-q"}, "label: dos\n,8M,7\n,,5\n,4M,83\n,4M,7\n");
  const Listed all = Layout(disk);
  computer_.SetOptions(kOptToggleSavedLetter);
  computer_.SetFreeLetters(0, 0);
  // A and B count from the top of the mask (bit 0 is C).
  const std::pair<std::uint64_t, char> kept[] = {{2048, 'A'}, {20480, 'E'}, {30720, 'Z'}};
  for (const auto& [first, letter] : kept) {
    holder* h = Partition(first);
    ASSERT_NE(h, nullptr);
    h->SetLetter(static_cast<std::uint8_t>(letter));
    h->SetPlaceholder(true);
  }
  EXPECT_EQ(computer_.SavedFreeLetters(), (1u << 30) | (1u << 2) | (1u << 23));
  EXPECT_EQ(Layout(disk), (Listed{{0, true}}));
  ReleasePlaceholders(&computer_);
  EXPECT_EQ(computer_.SavedFreeLetters(), 0u);
  EXPECT_EQ(Layout(disk), all);
}

TEST_F(Placeholders, GptPartition) {
  plain_disk& disk =
      MakeDisk({testkit::FindTool("sgdisk"), "-n", "1:2048:+8M", "-n", "2:0:+8M"}, "");
  holder* first = Partition(2048);
  ASSERT_NE(first, nullptr);
  const std::uint64_t second = first->LastSector() + 1;
  ASSERT_NE(Partition(second), nullptr);
  first->SetPlaceholder(true);
  EXPECT_EQ(Partition(2048), nullptr);
  EXPECT_NE(FreeSpaceAt(disk, 2048), nullptr);
  EXPECT_NE(Partition(second), nullptr);
  first->SetPlaceholder(false);
  EXPECT_EQ(Partition(2048), first);
}

}  // namespace
