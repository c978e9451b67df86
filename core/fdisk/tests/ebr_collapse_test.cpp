// EBRs that no longer hold a partition are taken out of the chain by the
// walks that follow an edit; sfdisk judges the chains we write.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/fdisk/mbr.h"
#include "core/fdisk/plaindisk.h"
#include "core/fdisk/walker.h"
#include "testing/ebr_chain.h"
#include "testing/image_disk.h"
#include "testing/images.h"
#include "testing/testkit.h"
#include "testing/fixture_cache.h"

namespace {

struct Extent {
  std::uint64_t start;
  std::uint64_t size;
  bool operator==(const Extent&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Extent& e) { return os << e.start << "+" << e.size; }

struct Table {
  std::vector<Extent> primaries;  // numbers 1-4 other than the extended partition
  std::vector<Extent> extended;   // none or one
  std::vector<Extent> logicals;   // numbers 5 and up, in order
};

Table SfdiskTable(const std::filesystem::path& image) {
  Table t;
  for (const testkit::TableEntry& e : testkit::ReadTable(image).partitions) {
    const Extent x{e.start, e.size};
    if (e.type == "5" || e.type == "f" || e.type == "85") {
      t.extended.push_back(x);
    } else if (e.number >= 5) {
      t.logicals.push_back(x);
    } else {
      t.primaries.push_back(x);
    }
  }
  return t;
}

holder* PartitionAt(plain_disk& disk, std::uint64_t first) {
  for (holder* h = disk.CurrentHolders().first; h; h = h->Next()) {
    if (h->OccupiesSpace() && h->FirstSector() == first) return h;
  }
  return nullptr;
}

std::size_t CountTables(plain_disk& disk) {
  std::size_t n = 0;
  for (holder* h = disk.CurrentHolders().first; h; h = h->Next()) n += h->IsTableHolder();
  return n;
}

// One NTFS primary, then an extended partition to the disk's end with three
// logical partitions, each behind its own EBR.
class EbrCollapse : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = dir_ / "disk.img";
    testkit::MakeSparseFile(image_, 64 * testkit::kMiB);
    testkit::RunOk({testkit::FindTool("sfdisk"), "-q", image_.string()},
                   "label: dos\nlabel-id: 0x0c011a95\n,8M,7\n,,5\n,4M,83\n,4M,7\n,4M,c\n");
    original_ = SfdiskTable(image_);
    ebrs_ = testkit::ExtendedTableSectors(image_);
    ASSERT_EQ(original_.logicals.size(), 3u);
    ASSERT_EQ(ebrs_.size(), 3u);
  }

  testkit::TempDir dir_;
  std::filesystem::path image_;
  Table original_;
  std::vector<std::uint64_t> ebrs_;
};

TEST_F(EbrCollapse, DeletedLogicalsTakeTheirEbrsAlongButTheFirst) {
  // Links count from the first EBR, where the extended partition starts: it
  // stays, empty, so that no delete moves that start and rewrites the chain.
  struct Case {
    const char* what;
    std::vector<int> deleted;  // logical partitions (0-2) deleted one after the other
  };
  const Case cases[] = {
      {"first", {0}}, {"middle", {1}}, {"last", {2}}, {"first two", {0, 1}}, {"all", {0, 1, 2}},
  };
  // Every case starts from a copy of the untouched image (copied by the
  // kernel, so the 64 MiB never pass through this sanitized process).
  const std::filesystem::path pristine = dir_ / "pristine.img";
  testkit::CopyImage(image_, pristine);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::CopyImage(pristine, image_);
    testkit::ImagePlainDisk disk(image_);
    WalkDisk(&disk, kWalkBuildList | kWalkUpdateRecord);
    for (int index : c.deleted) {
      holder* logical = PartitionAt(disk, original_.logicals[index].start);
      ASSERT_NE(logical, nullptr);
      ASSERT_TRUE(logical->DeletePartition(1, nullptr));
    }

    const testkit::Verdict verdict = testkit::VerifyMbr(image_);
    EXPECT_TRUE(verdict.ok) << verdict.output;
    const Table now = SfdiskTable(image_);
    EXPECT_EQ(now.primaries, original_.primaries);
    std::vector<Extent> kept;
    std::vector<std::uint64_t> keptEbrs{ebrs_[0]};
    for (int i = 0; i < 3; ++i) {
      if (std::find(c.deleted.begin(), c.deleted.end(), i) != c.deleted.end()) continue;
      kept.push_back(original_.logicals[i]);
      if (i > 0) keptEbrs.push_back(ebrs_[i]);
    }
    EXPECT_EQ(now.logicals, kept);
    EXPECT_EQ(testkit::ExtendedTableSectors(image_), keptEbrs);
    EXPECT_EQ(now.extended, original_.extended);
    // The model lists the MBR and the EBRs that are left, nothing more.
    EXPECT_EQ(CountTables(disk), 1 + keptEbrs.size());
    // A fresh read of what we wrote finds the same partitions.
    testkit::ImagePlainDisk again(image_);
    WalkDisk(&again, kWalkBuildList | kWalkUpdateRecord);
    std::size_t partitions = 0;
    for (holder* h = again.CurrentHolders().first; h; h = h->Next()) partitions += h->OccupiesSpace();
    EXPECT_EQ(partitions, 1 + kept.size());
    EXPECT_TRUE(again.GetTableRecord(kRecordCurrent)->error.IsEmpty());
  }
}

// Clears the data entry of the EBR at `sector`, as another tool would leave it.
void EmptyEbr(const std::filesystem::path& image, std::uint64_t sector) {
  const std::uint8_t zero[16] = {};
  testkit::WriteBytes(image, sector * 512 + 446, zero, 16);
}

TEST_F(EbrCollapse, OnlyWalksAskingForItCollapse) {
  EmptyEbr(image_, ebrs_[1]);
  {
    testkit::ImagePlainDisk disk(image_);
    EXPECT_FALSE(WalkDisk(&disk, kWalkBuildList | kWalkUpdateRecord | kWalkWriteBack));
    EXPECT_EQ(CountTables(disk), 4u);
  }
  EXPECT_EQ(testkit::ExtendedTableSectors(image_), ebrs_);
  EXPECT_EQ(SfdiskTable(image_).extended, original_.extended);

  testkit::ImagePlainDisk disk(image_);
  EXPECT_FALSE(WalkDisk(&disk, kWalkBuildList | kWalkUpdateRecord | kWalkWriteBack | kWalkCollapseEmptyEbrs));
  EXPECT_EQ(CountTables(disk), 3u);
  EXPECT_TRUE(testkit::VerifyMbr(image_).ok) << testkit::VerifyMbr(image_).output;
  const Table now = SfdiskTable(image_);
  EXPECT_EQ(now.logicals, (std::vector<Extent>{original_.logicals[0], original_.logicals[2]}));
  EXPECT_EQ(testkit::ExtendedTableSectors(image_), (std::vector<std::uint64_t>{ebrs_[0], ebrs_[2]}));
  EXPECT_EQ(now.extended, original_.extended);
}

TEST_F(EbrCollapse, DamagedEbrKeepsTheChain) {
  // An EBR that cannot be read or carries no signature shows no entries; it
  // must not be taken for an empty one and cut out with what follows it.
  enum Damage { kUnreadable, kNoSignature };
  for (Damage damage : {kUnreadable, kNoSignature}) {
    SCOPED_TRACE(damage == kUnreadable ? "unreadable" : "no signature");
    testkit::TempDir dir;
    const auto image = dir / "disk.img";
    testkit::CopyImage(image_, image);
    const std::uint64_t second = ebrs_[1];
    if (damage == kNoSignature) {
      const std::uint8_t zero[2] = {};
      testkit::WriteBytes(image, second * 512 + 510, zero, 2);
    }
    testkit::ImagePlainDisk disk(image);
    if (damage == kUnreadable) disk.Image().AddBadSector(second);
    WalkDisk(&disk, kWalkBuildList | kWalkUpdateRecord | kWalkWriteBack | kWalkCollapseEmptyEbrs);
    const auto mbr = testkit::ReadBytes(image, 0, 512);
    std::uint32_t start = 0, size = 0;
    std::memcpy(&start, mbr.data() + 446 + 16 + 8, 4);
    std::memcpy(&size, mbr.data() + 446 + 16 + 12, 4);
    EXPECT_EQ(mbr[446 + 16 + 4], 0x05);
    EXPECT_EQ((std::vector<Extent>{{start, size}}), original_.extended);
    // The first EBR still links to the damaged one.
    const auto first = testkit::ReadBytes(image, ebrs_[0] * 512, 512);
    std::uint32_t link = 0;
    std::memcpy(&link, first.data() + 446 + 16 + 8, 4);
    EXPECT_EQ(first[446 + 16 + 4], 0x05);
    EXPECT_EQ(ebrs_[0] + link, second);
    if (damage == kNoSignature) {
      // Nothing was written over the damaged EBR either.
      EXPECT_EQ(testkit::ReadBytes(image, second * 512 + 510, 2), (std::vector<std::uint8_t>{0, 0}));
    }
  }
}

TEST_F(EbrCollapse, LogicalCreatedWhereACollapsedEbrWas) {
  testkit::ImagePlainDisk disk(image_);
  WalkDisk(&disk, kWalkBuildList | kWalkUpdateRecord);
  ASSERT_TRUE(PartitionAt(disk, original_.logicals[0].start)->DeletePartition(1, nullptr));
  // The first EBR stayed, empty: a logical partition made where the deleted
  // one was takes it again.
  auto* mbr = dynamic_cast<MbrTableHolder*>(disk.GetTableHolder(kRecordCurrent));
  HolderInfoRecord record;
  record.mbrType = 0x83;
  const Extent& again = original_.logicals[0];
  ASSERT_NE(mbr->CreatePartition(again.start, again.start - ebrs_[0], again.size, record, true), nullptr);
  const testkit::Verdict verdict = testkit::VerifyMbr(image_);
  EXPECT_TRUE(verdict.ok) << verdict.output;
  const Table now = SfdiskTable(image_);
  EXPECT_EQ(now.logicals, original_.logicals);
  EXPECT_EQ(now.extended, original_.extended);
  EXPECT_EQ(testkit::ExtendedTableSectors(image_), ebrs_);
}

}  // namespace
