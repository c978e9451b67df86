// The main job's layout change carried out through the façade alone, as the
// program's increase operation plans it: the partition behind the rescue
// partition is shrunk and moved forward so that it keeps its end, then the
// rescue partition's FAT32 grows in place. sfdisk, fsck.fat, blkid and
// sleuthkit judge the result. The donor's kind is a parameter (NTFS donors
// are made by the sample USB disk and checked with ntfsresize and ntfsinfo).
// A file system whose kind has no resizer in the tree can only be moved
// whole: the plan cannot reach the wanted size and the disk stays
// byte-identical.
#include <gtest/gtest.h>

#include <map>
#include <span>
#include <vector>
#include <regex>
#include <string>
#include <tuple>

#include "core/da_api/commit.h"
#include "core/da_api/context.h"
#include "core/da_api/da_api.h"
#include "core/da_api/fs_records.h"
#include "core/da_api/holder_data.h"
#include "core/da_api/tests/facade_fixture.h"
#include "core/codec/ntfs/ntfs_codec.h"
#include "core/fdisk/holder.h"
#include "core/fdisk/volume.h"
#include "core/resizer/generic/operation.h"
#include "testing/images.h"
#include "testing/ntfs_images.h"

namespace {

using namespace DaProp;

std::uint64_t Get(std::uint32_t n) { return DaGetProperty(n); }
std::uint64_t Set(std::uint32_t n, std::uint64_t v) { return DaSetProperty(n, v); }
// The chain of an error: each record's id and text, head first.
std::string Describe(const Common::Error& e) {
  std::string out;
  for (const Common::ErrorRecord* r = e.Head(); r; r = r->cause) {
    char id[16];
    std::snprintf(id, sizeof id, "%X ", r->messageId);
    const std::u16string text = r->GetText();
    out += id + std::string(text.begin(), text.end()) + " (" + (r->sourceFile ? r->sourceFile : "") + ":" +
           std::to_string(r->line) + ")\n";
  }
  return out;
}

constexpr std::uint64_t kSectorsPerMiB = testkit::kMiB / 512;
constexpr std::uint64_t kRescueStart = 2048;

struct Donor {
  const char* name;
  std::uint32_t kind;  // the resizer kind that shrinks and moves it
};

class IncreaseTest : public FacadeTest, public ::testing::WithParamInterface<Donor> {
 protected:
  // A 120 MiB USB disk: "CORVANE PX" FAT32 of 40 MiB at 1 MiB, the donor
  // behind it up to the disk's end, holding files.
  void MakeDisk() {
    image_ = dir_ / "usb.img";
    const std::uint64_t rescueSectors = 40 * kSectorsPerMiB;
    donorStart_ = kRescueStart + rescueSectors;
    if (GetParam().kind == resizer::kFSNTFS) {
      const testkit::SampleDisk disk = testkit::MakeSampleUsbDisk(image_, 120, 40, testkit::SampleFiles(30));
      donorSectors_ = disk.dataSectors;
    } else {
      testkit::MakeSparseFile(image_, 120 * testkit::kMiB);
      testkit::WriteMbrTable(image_, {{kRescueStart, rescueSectors, "c", "", true}, {donorStart_, 0, "c"}});
      donorSectors_ = testkit::ReadTable(image_).partitions.at(1).size;
      testkit::MakeFat(dir_ / "rescue", rescueSectors * 512, "CORVANE PX", 32, kRescueStart);
      testkit::AddFatFiles(dir_ / "rescue", testkit::SampleFiles(10, 4000, 3));
      testkit::CopyInto(image_, kRescueStart * 512, dir_ / "rescue");
      testkit::MakeFat(dir_ / "donor", donorSectors_ * 512, "DATA", 32, donorStart_);
      testkit::AddFatFiles(dir_ / "donor", testkit::SampleFiles(30));
      testkit::CopyInto(image_, donorStart_ * 512, dir_ / "donor");
    }
    Drives("image " + image_.string() + " bus=usb\n");
    Start();
  }

  // The journal the increase operation leaves for a rescue partition of
  // `wanted` sectors: shrinks first, then the move forward, then the grow.
  // The rescue partition's length as the façade accepted it.
  std::uint64_t Plan(std::uint64_t wanted) {
    const std::uint64_t rescue = SelectStart(kRescueStart);
    const std::uint64_t donor = SelectStart(donorStart_);
    EXPECT_NE(rescue, 0u);
    EXPECT_NE(donor, 0u);
    const std::uint64_t newDonorStart = kRescueStart + wanted;
    const std::uint64_t newDonorSectors = donorStart_ + donorSectors_ - newDonorStart;
    Set(kTmp, 0);
    Set(kOpMark, 80);
    Set(kId, donor);
    Set(kDiskLock, 1);
    Set(kContext, 0);
    Set(kSize, newDonorSectors);
    Set(kBegin, newDonorStart);
    Set(kId, rescue);
    Set(kContext, 0);
    Set(kSize, wanted);
    const std::uint64_t accepted = Get(kFullSize);
    Set(kFlush, 0);
    Set(kTmp, 1);
    return accepted;
  }

  std::filesystem::path image_;
  std::uint64_t donorStart_ = 0;
  std::uint64_t donorSectors_ = 0;
};

TEST_P(IncreaseTest, TheRescueGrowsInPlaceAndTheDonorKeepsItsEndAndFiles) {
  MakeDisk();
  const std::uint64_t donorEnd = donorStart_ + donorSectors_;
  const auto rescueFiles = testkit::ReadAllFiles(image_, kRescueStart);
  const auto donorFiles = testkit::ReadAllFiles(image_, donorStart_);
  const std::string before = testkit::Sha256File(image_);
  const std::uint64_t wanted = 64 * kSectorsPerMiB;

  const std::uint64_t accepted = Plan(wanted);
  EXPECT_TRUE(DaGetLastError().IsOk()) << Describe(DaGetLastError());
  EXPECT_EQ(testkit::Sha256File(image_), before);  // planning writes nothing
  DaCommitOperations(nullptr);
  const Common::Error result = DaGetLastError();
  ASSERT_TRUE(result.IsOk()) << Describe(result);

  const bool resizable = resizer::GetProcessorCreator(resizer::kFSFAT32) != nullptr &&
                         resizer::GetProcessorCreator(GetParam().kind) != nullptr;
  if (!resizable) {
    // Without a resizer the file systems count as moved whole: no length
    // changes, so the wanted size is refused and nothing is written.
    EXPECT_LT(accepted, wanted);
    EXPECT_EQ(testkit::Sha256File(image_), before);
    return;
  }
  EXPECT_EQ(accepted, wanted);
  const testkit::TableDump dump = testkit::ReadTable(image_);
  ASSERT_EQ(dump.partitions.size(), 2u);
  EXPECT_EQ(dump.partitions[0].start, kRescueStart);
  EXPECT_EQ(dump.partitions[0].size, wanted);
  EXPECT_EQ(dump.partitions[1].start, kRescueStart + wanted);
  EXPECT_EQ(dump.partitions[1].start + dump.partitions[1].size, donorEnd);
  EXPECT_TRUE(testkit::VerifyMbr(image_).ok);

  const auto scratch = dir_ / "check";
  std::filesystem::create_directories(scratch);
  const testkit::Verdict rescueCheck = testkit::CheckFatAt(image_, kRescueStart, wanted, scratch);
  EXPECT_TRUE(rescueCheck.ok) << rescueCheck.output;
  const std::uint64_t newDonorSectors = donorEnd - (kRescueStart + wanted);
  const testkit::Verdict donorCheck =
      GetParam().kind == resizer::kFSNTFS
          ? testkit::CheckNtfsAt(image_, kRescueStart + wanted, newDonorSectors, scratch)
          : testkit::CheckFatAt(image_, kRescueStart + wanted, newDonorSectors, scratch);
  EXPECT_TRUE(donorCheck.ok) << donorCheck.output;
  EXPECT_EQ(testkit::ReadAllFiles(image_, kRescueStart), rescueFiles);
  EXPECT_EQ(testkit::ReadAllFiles(image_, kRescueStart + wanted), donorFiles);
  testkit::CopyOut(image_, kRescueStart * 512, wanted * 512, scratch / "rescue");
  EXPECT_EQ(testkit::RunOk({"blkid", "-p", "-s", "LABEL", "-o", "value", (scratch / "rescue").string()}), "CORVANE PX\n");
}

// What fsck.fat reads of a FAT volume: the bytes in front of the data area
// plus the used clusters.
std::uint64_t FatUsedBytes(const std::filesystem::path& volume) {
  const std::string out = testkit::RunOk({"fsck.fat", "-n", "-v", volume.string()});
  const auto number = [&](const char* pattern) -> std::uint64_t {
    std::smatch m;
    if (!std::regex_search(out, m, std::regex(pattern))) {
      ADD_FAILURE() << pattern << " not in\n" << out;
      return 0;
    }
    return std::stoull(m[1].str());
  };
  return number(R"(Data area starts at byte (\d+))") +
         number(R"(files, (\d+)/\d+ clusters)") * number(R"((\d+) bytes per cluster)");
}

TEST_P(IncreaseTest, TheDonorsLimitsSpanItsRegionAndHoldItsUsedSpace) {
  MakeDisk();
  Set(kId, SelectStart(donorStart_));
  Set(kContext, 0);
  ASSERT_TRUE(DaGetLastError().IsOk()) << Describe(DaGetLastError());
  // From the first sector after the rescue partition (already aligned) to
  // the disk's end (a whole number of MiB).
  EXPECT_EQ(Get(kUnallocatedBegin), donorStart_);
  EXPECT_EQ(Get(kUnallocatedBegin) + Get(kUnallocatedSize), 120 * kSectorsPerMiB);
  const std::uint64_t minimum = Get(kMinimum);
  EXPECT_LE(minimum, donorSectors_);
  testkit::CopyOut(image_, donorStart_ * 512, donorSectors_ * 512, dir_ / "donor.vol");
  std::uint64_t donorUsed = 0;
  if (GetParam().kind == resizer::kFSNTFS) {
    const testkit::NtfsInfo info = testkit::ReadNtfsInfo(dir_ / "donor.vol");
    donorUsed = (info.clusters - info.freeClusters) * info.clusterSize;
  } else {
    donorUsed = FatUsedBytes(dir_ / "donor.vol");
  }
  EXPECT_GE(minimum * 512, donorUsed);
  if (resizer::GetProcessorCreator(GetParam().kind)) {
    EXPECT_LT(minimum, donorSectors_ / 2);  // a few files need far less than the volume
  }
  Set(kId, SelectStart(kRescueStart));
  Set(kContext, 0);
  testkit::CopyOut(image_, kRescueStart * 512, 40 * testkit::kMiB, dir_ / "rescue.vol");
  EXPECT_GE(Get(kMinimum) * 512, FatUsedBytes(dir_ / "rescue.vol"));
}

TEST_P(IncreaseTest, ANewLabelOfBothVolumesIsWrittenInTheCommit) {
  MakeDisk();
  const std::string before = testkit::Sha256File(image_);
  const std::u16string rescueLabel = u"RESCUE 2";
  // An NTFS label is cut to the 32 characters the target parameters hold; a
  // FAT label fits its 11 bytes.
  const bool ntfs = GetParam().kind == resizer::kFSNTFS;
  const std::u16string donorLabel = ntfs ? u"A DONOR LABEL OF FORTY CHARACTERS CUT TO" : u"MORE DATA";
  const std::string donorExpected = ntfs ? "A DONOR LABEL OF FORTY CHARACTER" : "MORE DATA";
  Set(kTmp, 0);
  Set(kId, SelectStart(kRescueStart));
  Set(kLabel, reinterpret_cast<std::uintptr_t>(rescueLabel.c_str()));
  Set(kId, SelectStart(donorStart_));
  Set(kLabel, reinterpret_cast<std::uintptr_t>(donorLabel.c_str()));
  Set(kTmp, 1);
  EXPECT_EQ(testkit::Sha256File(image_), before);
  DaCommitOperations(nullptr);
  const Common::Error result = DaGetLastError();
  if (!resizer::GetProcessorCreator(resizer::kFSFAT32) || !resizer::GetProcessorCreator(GetParam().kind)) {
    // No resizer writes the label: the commit fails and writes nothing.
    EXPECT_TRUE(result.HasError());
    EXPECT_EQ(testkit::Sha256File(image_), before);
    return;
  }
  ASSERT_TRUE(result.IsOk()) << Describe(result);
  const auto scratch = dir_ / "check";
  std::filesystem::create_directories(scratch);
  for (const auto& [start, sectors, label] : {std::tuple{kRescueStart, 40 * kSectorsPerMiB, "RESCUE 2"},
                                              std::tuple{donorStart_, donorSectors_, donorExpected.c_str()}}) {
    testkit::CopyOut(image_, start * 512, sectors * 512, scratch / "volume");
    EXPECT_EQ(testkit::RunOk({"blkid", "-p", "-s", "LABEL", "-o", "value", (scratch / "volume").string()}),
              std::string(label) + "\n");
    const testkit::Verdict check = GetParam().kind == resizer::kFSNTFS && start == donorStart_
                                       ? testkit::CheckNtfs(scratch / "volume")
                                       : testkit::CheckFat(scratch / "volume");
    EXPECT_TRUE(check.ok) << check.output;
  }
}

INSTANTIATE_TEST_SUITE_P(Donors, IncreaseTest,
                         ::testing::Values(Donor{"Fat32", resizer::kFSFAT32}, Donor{"Ntfs", resizer::kFSNTFS}),
                         [](const ::testing::TestParamInfo<Donor>& donor) { return std::string(donor.param.name); });

}  // namespace

// The job on an NTFS donor with many small files, planned and committed in
// two steps so that a test can act between them: the plan's walk over the
// donor's $MFT, made under the plan's lock, serves the commit's resize only
// while that lock has held the volume and nothing has written to it.
class KeptReadTest : public FacadeTest {
 protected:
  // The disk with `files` files of up to 3000 bytes on the donor, and the
  // engine started on it.
  void MakeDisk(std::uint32_t files) {
    image_ = dir_ / "usb.img";
    disk_ = testkit::MakeSampleUsbDisk(image_, 120, 40, testkit::SampleFiles(files, 3000));
    const auto volume = dir_ / "donor.vol";
    testkit::CopyOut(image_, disk_.dataStart * 512, disk_.dataSectors * 512, volume);
    const testkit::NtfsInfo info = testkit::ReadNtfsInfo(volume);
    for (const testkit::NtfsRun& run : testkit::NtfsInfoRunList(volume, 0)) mftBytes_ += run.length * info.clusterSize;
    // The used clusters of the donated part: what has to move.
    const std::string bitmap = testkit::NtfsCat(volume, 6);
    const std::uint64_t donatedClusters = (64 - 40) * testkit::kMiB / info.clusterSize;
    for (std::uint64_t c = 0; c < donatedClusters && c / 8 < bitmap.size(); ++c) {
      if ((static_cast<unsigned char>(bitmap[c / 8]) >> (c % 8)) & 1) movedBytes_ += info.clusterSize;
    }
    Drives("image " + image_.string() + " bus=usb\n");
    Start();
  }

  // Plans the job as the program does; the bytes the plan read.
  std::uint64_t Plan() {
    const std::uint64_t before = drvgate::test::BytesRead(image_.string());
    const std::uint64_t rescue = SelectStart(kRescueStart);
    donor_ = SelectStart(disk_.dataStart);
    const std::uint64_t donor = donor_;
    Set(kTmp, 0);
    Set(kOpMark, 80);
    Set(kId, donor);
    Set(kDiskLock, 1);
    Set(kContext, 0);
    Set(kSize, disk_.dataStart + disk_.dataSectors - NewDonorStart());
    Set(kBegin, NewDonorStart());
    Set(kId, rescue);
    Set(kContext, 0);
    Set(kSize, kWanted);
    Set(kFlush, 0);
    Set(kTmp, 1);
    return drvgate::test::BytesRead(image_.string()) - before;
  }

  // Commits the plan; the bytes the commit read.
  std::uint64_t Commit() {
    const std::uint64_t before = drvgate::test::BytesRead(image_.string());
    DaCommitOperations(nullptr);
    EXPECT_TRUE(DaGetLastError().IsOk()) << Describe(DaGetLastError());
    return drvgate::test::BytesRead(image_.string()) - before;
  }

  // ntfs-3g's check of the moved donor.
  void ExpectDonorClean() {
    const auto scratch = dir_ / "check";
    std::filesystem::create_directories(scratch);
    const testkit::Verdict check = testkit::CheckNtfsAt(image_, NewDonorStart(), NewDonorSectors(), scratch);
    EXPECT_TRUE(check.ok) << check.output;
  }

  static constexpr std::uint64_t kWanted = 64 * kSectorsPerMiB;
  static std::uint64_t NewDonorStart() { return kRescueStart + kWanted; }
  std::uint64_t NewDonorSectors() const { return disk_.dataStart + disk_.dataSectors - NewDonorStart(); }

  std::filesystem::path image_;
  testkit::SampleDisk disk_;
  std::uint64_t donor_ = 0;  // the donor's partition id
  std::uint64_t mftBytes_ = 0;
  std::uint64_t movedBytes_ = 0;
};

// Sectors written to the donor through its own volume, which the plan's
// lock holds (as a file-system driver of the engine writes).
static void WriteThroughVolume(std::uint64_t donor, std::uint64_t first, std::span<const std::uint8_t> bytes) {
  Set(kPush, kTmp);
  Set(kTmp, 1);
  Set(kId, donor);
  vol_handler* volume = DaCurrentHolder(DaCtx()) ? DaCurrentHolder(DaCtx())->VolHandler() : nullptr;
  Set(kPop, kTmp);
  ASSERT_NE(volume, nullptr);
  std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
  EXPECT_TRUE(volume->IoOp(Fdisk::kIoWrite, first, copy.data(), copy.size() / 512).IsOk());
}

// From the plan to the end of the commit the records are read once, by the
// plan's walk: the commit reads what moves and the small metadata. A second
// walk would read the whole $MFT again.
TEST_F(KeptReadTest, TheDonorsRecordsAreReadOnceFromPlanToCommit) {
  MakeDisk(6000);
  const auto files = testkit::ReadAllFiles(image_, disk_.dataStart);
  const std::uint64_t planned = Plan();
  EXPECT_GE(planned, mftBytes_);
  const std::uint64_t committed = Commit();
  EXPECT_LE(committed, movedBytes_ + mftBytes_ / 2 + 2 * testkit::kMiB)
      << "plan " << planned << ", commit " << committed << ", moved " << movedBytes_ << ", $MFT " << mftBytes_;
  ExpectDonorClean();
  EXPECT_EQ(testkit::ReadAllFiles(image_, NewDonorStart()), files);
}

// Whether the file-system record of the partition `id` holds a kept read.
static bool KeepsARead(std::uint64_t id) {
  Set(kPush, kTmp);
  Set(kTmp, 1);
  Set(kId, id);
  holder* h = DaCurrentHolder(DaCtx());
  const std::shared_ptr<virt_fs> data = h ? GetHolderUserData(h) : nullptr;
  const DaFsRecord* record = data ? data->Description() : nullptr;
  Set(kPop, kTmp);
  return record && record->keptRead && !record->keptRead->Empty();
}

// The plan reads both volumes it resizes under its lock, the donor's records
// and the rescue partition's FAT: keeping the second read must not drop the
// first, and the commit's resizes of both volumes start from those reads.
TEST_F(KeptReadTest, ThePlanKeepsTheRescuesFatBesideTheDonorsRecordsForTheCommit) {
  MakeDisk(300);
  const auto rescueFiles = testkit::ReadAllFiles(image_, kRescueStart);
  const auto files = testkit::ReadAllFiles(image_, disk_.dataStart);
  (void)Plan();
  EXPECT_TRUE(KeepsARead(donor_));
  EXPECT_TRUE(KeepsARead(SelectStart(kRescueStart)));
  (void)Commit();
  ExpectDonorClean();
  const auto scratch = dir_ / "check";
  const testkit::Verdict rescueCheck = testkit::CheckFatAt(image_, kRescueStart, kWanted, scratch);
  EXPECT_TRUE(rescueCheck.ok) << rescueCheck.output;
  EXPECT_EQ(testkit::ReadAllFiles(image_, kRescueStart), rescueFiles);
  EXPECT_EQ(testkit::ReadAllFiles(image_, NewDonorStart()), files);
}

// A write that reaches the donor after the plan (here a new creation time in
// the record of a file whose data is not resident, a record the plan's walk
// keeps) makes the commit walk the volume again, and the moved donor holds
// the new record, not the one the plan read.
TEST_F(KeptReadTest, AWriteBetweenPlanAndCommitMakesTheCommitReadTheVolumeAgain) {
  MakeDisk(1500);
  std::uint64_t record = 0;
  for (const testkit::FlsEntry& e : testkit::ListNtfsTree(image_, disk_.dataStart)) {
    if (e.type == "r/r" && e.size > 2000) record = e.record;
  }
  ASSERT_NE(record, 0u);
  // The record changed on a copy of the donor; its sectors go to the image.
  const auto volume = dir_ / "donor.vol";
  std::uint8_t changed = 0;
  testkit::PatchNtfsRecord(volume, record, [&](std::span<std::uint8_t> r) {
    const std::size_t at = testkit::FindNtfsAttribute(r, 0x10);
    ASSERT_NE(at, ~std::size_t{0});
    std::span<std::uint8_t> value = Codec::Ntfs::ResidentValue(r.subspan(at));
    value[0] ^= 0x5A;
    changed = value[0];
  });
  const testkit::NtfsInfo info = testkit::ReadNtfsInfo(volume);
  const std::uint64_t offset = testkit::NtfsRecordOffset(volume, record);
  const std::vector<std::uint8_t> whole = testkit::ReadFile(volume);
  ASSERT_LE(offset + info.recordSize, whole.size());
  const auto sectors = std::span<const std::uint8_t>(whole).subspan(offset, info.recordSize);

  (void)Plan();
  WriteThroughVolume(donor_, offset / 512, sectors);
  const std::uint64_t committed = Commit();
  EXPECT_GE(committed, movedBytes_ + mftBytes_);
  ExpectDonorClean();
  const auto moved = dir_ / "moved.vol";
  testkit::CopyOut(image_, NewDonorStart() * 512, NewDonorSectors() * 512, moved);
  std::vector<std::uint8_t> after = testkit::ReadFile(moved);
  const auto bytes = std::span<std::uint8_t>(after).subspan(testkit::NtfsRecordOffset(moved, record), info.recordSize);
  const std::size_t at = testkit::FindNtfsAttribute(bytes, 0x10);
  ASSERT_NE(at, ~std::size_t{0});
  EXPECT_EQ(Codec::Ntfs::ResidentValue(bytes.subspan(at))[0], changed);
}
