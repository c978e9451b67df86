// The batch text over the façade on image disks: a plan written as text and
// replayed into a reset engine binds the same ids to the same partitions and
// commits to the layout that committing the plan directly gives (sfdisk -J
// of both runs), the writer leaves the plan in the façade, and the state
// section's failures (missing or wrong lines, locks that cannot be taken, a
// damaged file system whose check stops the plan) end the replay with their
// codes.
#include "processor/batch/batch_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/da_api/archive_computer.h"
#include "core/da_api/commit.h"
#include "core/da_api/context.h"
#include "core/da_api/da_api.h"
#include "core/da_api/journal.h"
#include "core/da_api/merge_split.h"
#include "core/da_api/params.h"
#include "core/da_api/tests/facade_fixture.h"
#include "core/fdisk/computer.h"
#include "core/fdisk/engine.h"
#include "core/fdisk/queries.h"
#include "core/fdisk/volume.h"
#include "core/fdisk/volumelock.h"
#include "processor/batch/tokens.h"
#include "testing/archive_fixture.h"
#include "testing/fat_images.h"
#include "testing/fixture_cache.h"
#include "testing/images.h"
#include "testing/scripted_archive_reader.h"

namespace {

using namespace DaProp;
using namespace batch;

std::uint64_t Get(std::uint32_t n) { return DaGetProperty(n); }
std::uint64_t Set(std::uint32_t n, std::uint64_t v) { return DaSetProperty(n, v); }

constexpr std::uint64_t kSectorsPerMiB = testkit::kMiB / 512;
constexpr std::uint64_t kRescueStart = 2048;

struct Part {
  std::uint64_t disk, id, begin, size;
  bool operator==(const Part&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Part& p) {
  return out << "{disk " << p.disk << " id " << p.id << " " << p.begin << "+" << p.size << "}";
}

// Every partition of the model as the façade shows it, without journalling
// the walk.
std::vector<Part> Partitions() {
  std::vector<Part> out;
  Set(kPush, kTmp);
  Set(kTmp, 1);
  Set(kCurDisk, 0);
  for (Set(kDiskNextFull, 0); Get(kCurDisk) != 0; Set(kDiskNextFull, 0)) {
    const std::uint64_t disk = Get(kCurDisk);
    Set(kCurrent, 0);
    for (Set(kNextDisk, 0); Get(kHolder) != 0; Set(kNextDisk, 0)) {
      if (Get(kIsPartition)) out.push_back({disk, Get(kId), Get(kBegin), Get(kSize)});
    }
  }
  Set(kPop, kTmp);
  return out;
}

// sfdisk's dump of an image.
std::string SfdiskDump(const std::filesystem::path& image) {
  return testkit::RunOk({testkit::FindTool("sfdisk"), "--dump", image.string()});
}

// sfdisk's JSON of an image, with the image's path taken out.
std::string SfdiskJson(const std::filesystem::path& image) {
  const std::string json = testkit::RunOk({"sfdisk", "-J", image.string()});
  return std::regex_replace(json, std::regex(std::regex_replace(image.string(), std::regex(R"([.^$|()\[\]{}*+?\\])"),
                                                                R"(\$&)")),
                            "IMAGE");
}

class BatchTextTest : public FacadeTest {
 protected:
  // The USB disk: "CORVANE PX" FAT32 of 40 MiB at 1 MiB and an NTFS donor
  // behind it; the SATA disk: two partitions and free space.
  void MakeDisks() {
    usb_ = dir_ / "usb.img";
    sata_ = dir_ / "sata.img";
    const testkit::SampleDisk disk = testkit::MakeSampleUsbDisk(usb_, 120, 40, testkit::SampleFiles(20));
    donorStart_ = disk.dataStart;
    donorSectors_ = disk.dataSectors;
    testkit::MakeSparseFile(sata_, 64 * testkit::kMiB);
    testkit::WriteMbrTable(sata_, {{2048, 8192, "7"}, {20480, 8192, "83"}});
  }
  void StartOn() {
    Drives("image " + usb_.string() + " bus=usb\nimage " + sata_.string() + " bus=sata\n");
    Start();
    Set(kTmp, 0);
  }
  // The engine stopped and started again over the same drive table.
  void Restart() {
    FacadeTest::TearDown();
    FacadeTest::SetUp();
  }

  // Shrinks and moves the donor, grows the rescue partition and retypes a
  // partition of the SATA disk.
  void Plan() {
    const std::uint64_t wanted = 64 * kSectorsPerMiB;
    const std::uint64_t rescue = SelectStart(kRescueStart);
    const std::uint64_t donor = SelectStart(donorStart_);
    const std::uint64_t linux = SelectStart(20480);
    ASSERT_NE(rescue, 0u);
    ASSERT_NE(donor, 0u);
    ASSERT_NE(linux, 0u);
    const std::pair<std::uint32_t, std::uint64_t> steps[] = {
        {kTmp, 0},
        {kOpMark, 80},
        {kId, donor},
        {kContext, 0},
        {kSize, donorStart_ + donorSectors_ - (kRescueStart + wanted)},
        {kBegin, kRescueStart + wanted},
        {kId, rescue},
        {kContext, 0},
        {kSize, wanted},
        {kFlush, 0},
        {kId, linux},
        {kType, 0x0C},
    };
    for (const auto& [number, value] : steps) {
      Set(number, value);
      ASSERT_TRUE(DaGetLastError().IsOk()) << number << " " << std::hex << DaGetLastError().GetCode();
    }
    if (withNewPartition_) {
      // A new FAT partition in the SATA disk's free space, planned from a
      // selection on that disk.
      const std::pair<std::uint32_t, std::uint64_t> create[] = {
          {kId, linux}, {kCreate, 0}, {kBegin, 40960}, {kSize, 16384}, {kFlush, 0},
      };
      for (const auto& [number, value] : create) {
        Set(number, value);
        ASSERT_TRUE(DaGetLastError().IsOk()) << number << " " << std::hex << DaGetLastError().GetCode();
      }
    }
    ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();
  }


  // Commits the plan directly on copies of the disks and gives sfdisk's view
  // of both copies; the engine is then restarted over the disks themselves.
  void CommitPlanOnCopies(std::string& usbJson, std::string& sataJson) {
    const std::filesystem::path usb = usb_, sata = sata_;
    usb_ = dir_ / "usb-direct.img";
    sata_ = dir_ / "sata-direct.img";
    testkit::CopyImage(usb, usb_);
    testkit::CopyImage(sata, sata_);
    StartOn();
    Plan();
    DaCommitOperations(nullptr);
    ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();
    usbJson = SfdiskJson(usb_);
    sataJson = SfdiskJson(sata_);
    Restart();
    usb_ = usb;
    sata_ = sata;
  }

  // Commits the replayed plan: both disks must read as the direct plan left
  // them (sfdisk -J); the folder dir_/check is made for the checkers.
  void CommitLikeTheDirectPlan(const std::string& directUsb, const std::string& directSata) {
    DaCommitOperations(nullptr);
    ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();
    EXPECT_EQ(SfdiskJson(usb_), directUsb);
    EXPECT_EQ(SfdiskJson(sata_), directSata);
    std::filesystem::create_directories(dir_ / "check");
  }

  std::filesystem::path usb_, sata_;
  std::uint64_t donorStart_ = 0, donorSectors_ = 0;
  bool withNewPartition_ = false;
};

TEST_F(BatchTextTest, AReplayedPlanBindsTheSameIdsAndCommitsLikeTheDirectPlan) {
  // The plan committed directly, on copies of the disks.
  MakeDisks();
  std::string directUsb, directSata;
  ASSERT_NO_FATAL_FAILURE(CommitPlanOnCopies(directUsb, directSata));

  // The same plan through the text, on the disks themselves.
  StartOn();
  const std::vector<Part> loaded = Partitions();
  Plan();
  const std::vector<Part> planned = Partitions();
  const std::size_t entries = DaJournal().Count();
  const std::uint32_t madeIds = HolderIdCounterValue(kIdsMade);
  ASSERT_NE(planned, loaded);

  std::string text;
  ASSERT_EQ(DaWriteBatchText(text, 0), kBatchOk);
  // Asking for the text leaves the plan in the façade.
  EXPECT_EQ(DaJournal().Count(), entries);
  EXPECT_EQ(Partitions(), planned);
  EXPECT_NE(text.find("[state]\nversion 2\nid_new "), std::string::npos) << text;
  EXPECT_NE(text.find("\ncommit\n"), std::string::npos) << text;

  DaResetEngineState();
  EXPECT_EQ(Partitions(), loaded);
  Common::Error error;
  ASSERT_EQ(DaReadBatchText(text.c_str(), error), kBatchOk) << text;
  EXPECT_TRUE(error.IsEmpty());
  EXPECT_EQ(Partitions(), planned) << text;
  // Existing partitions keep odd ids; new objects go on with the recorded
  // even counter.
  for (const Part& p : loaded) EXPECT_EQ(p.id % 2, 1u) << p;
  EXPECT_EQ(HolderIdCounterValue(kIdsMade), madeIds);
  EXPECT_EQ(madeIds % 2, 0u);

  ASSERT_NO_FATAL_FAILURE(CommitLikeTheDirectPlan(directUsb, directSata));
  const auto scratch = dir_ / "check";
  const testkit::TableDump dump = testkit::ReadTable(usb_);
  ASSERT_EQ(dump.partitions.size(), 2u);
  const testkit::Verdict donor =
      testkit::CheckNtfsAt(usb_, dump.partitions[1].start, dump.partitions[1].size, scratch);
  EXPECT_TRUE(donor.ok) << donor.output;
}

TEST_F(BatchTextTest, APartitionCreatedThroughTheFacadeComesBackWithItsIdAndCommitsLikeTheDirectPlan) {
  MakeDisks();
  withNewPartition_ = true;
  std::string directUsb, directSata;
  ASSERT_NO_FATAL_FAILURE(CommitPlanOnCopies(directUsb, directSata));
  ASSERT_NE(directSata.find("\"start\": 40960"), std::string::npos) << directSata;

  StartOn();
  Plan();
  const std::vector<Part> planned = Partitions();
  std::uint64_t created = 0;
  for (const Part& p : planned) {
    if (p.begin == 40960) created = p.id;
  }
  ASSERT_NE(created, 0u);
  EXPECT_EQ(created % 2, 0u);
  std::string text;
  ASSERT_EQ(DaWriteBatchText(text, 0), kBatchOk);

  DaResetEngineState();
  Common::Error error;
  ASSERT_EQ(DaReadBatchText(text.c_str(), error), kBatchOk) << text;
  EXPECT_EQ(Partitions(), planned) << text;
  ASSERT_NO_FATAL_FAILURE(CommitLikeTheDirectPlan(directUsb, directSata));
  const auto scratch = dir_ / "check";
  const testkit::Verdict fsck = testkit::CheckFatAt(sata_, 40960, 16384, scratch);
  EXPECT_TRUE(fsck.ok) << fsck.output;
}

// A disk copy (copy_ex) written as text names its destination by number: the
// replay copies the USB disk onto the same disk as the plan did.
TEST_F(BatchTextTest, ADiskCopyComesBackWithTheDiskItGoesTo) {
  usb_ = dir_ / "usb.img";
  sata_ = dir_ / "sata.img";
  (void)testkit::MakeSampleUsbDisk(usb_, 120, 40, testkit::SampleFiles(20));
  testkit::MakeSparseFile(sata_, 128 * testkit::kMiB);
  testkit::WriteMbrTable(sata_, {{4096, 8192, "83"}});
  StartOn();
  std::uint64_t destination = 0;
  for (const Part& p : Partitions()) {
    if (p.begin == 4096) destination = p.disk;
  }
  ASSERT_NE(destination, 0u);
  const std::uint64_t rescue = SelectStart(kRescueStart);
  ASSERT_NE(rescue, 0u);
  Set(kId, rescue);
  Set(kCopyEx, destination);
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();
  std::string text;
  ASSERT_EQ(DaWriteBatchText(text, 0), kBatchOk);
  // Its record: 12 bytes, the destination's number, a filter without rules.
  std::string record;
  const auto number = static_cast<std::uint8_t>(destination);
  ASSERT_EQ(number, destination);
  DaEncodeLetters(record, std::vector<std::uint8_t>{12, 0, 0, 0, number, 0, 0, 0, 4, 0, 0, 0});
  EXPECT_NE(text.find("\ncopy_ex " + record + "\n"), std::string::npos) << text;

  DaResetEngineState();
  Common::Error error;
  ASSERT_EQ(DaReadBatchText(text.c_str(), error), kBatchOk) << text;
  DaCommitOperations(nullptr);
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();
  const testkit::TableDump source = testkit::ReadTable(usb_), copy = testkit::ReadTable(sata_);
  ASSERT_EQ(copy.partitions.size(), source.partitions.size());
  for (std::size_t i = 0; i < source.partitions.size(); ++i) {
    EXPECT_EQ(copy.partitions[i].start, source.partitions[i].start);
    EXPECT_EQ(copy.partitions[i].size, source.partitions[i].size);
    EXPECT_EQ(testkit::ReadAllFiles(sata_, copy.partitions[i].start),
              testkit::ReadAllFiles(usb_, source.partitions[i].start));
  }
}

// A text written by one engine and replayed by another that lists the disks
// the other way round under other numbers: the recorded disk ids reach the
// disks the text describes.
TEST_F(BatchTextTest, AReplayInAnotherSessionFindsTheDisksByWhatTheyHold) {
  MakeDisks();
  std::string directUsb, directSata;
  ASSERT_NO_FATAL_FAILURE(CommitPlanOnCopies(directUsb, directSata));

  StartOn();
  Plan();
  std::string text;
  ASSERT_EQ(DaWriteBatchText(text, 0), kBatchOk);
  const std::uint64_t usbNumber = [] {
    Set(kPush, kTmp);
    Set(kTmp, 1);
    Set(kCurDisk, 0);
    Set(kDiskNextFull, 0);
    const std::uint64_t first = Get(kCurDisk);
    Set(kPop, kTmp);
    return first;
  }();
  Restart();

  Drives("image " + sata_.string() + " bus=sata\nimage " + usb_.string() + " bus=usb\n");
  Start();
  Common::Error error;
  ASSERT_EQ(DaReadBatchText(text.c_str(), error), kBatchOk) << text;
  // The USB disk is now listed second, under another number than the text's.
  stddisk* second = NextDisk(NextDisk(nullptr));
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second->GetDiskNumber(), usbNumber);
  DaCommitOperations(nullptr);
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();
  EXPECT_EQ(SfdiskJson(usb_), directUsb);
  EXPECT_EQ(SfdiskJson(sata_), directSata);
}

// Disk copies, MBR copies and the geometry copy name the disk they read from
// by number. A text written by one engine and replayed by another that lists
// an extra disk in front (so every disk has another number) must read from
// the disks the text describes, and leave the other disks alone.
class BatchDiskNumberTest : public BatchTextTest {
 protected:
  void MakeImages() {
    source_ = dir_ / "source.img";
    copy_ = dir_ / "copy.img";
    mbr_ = dir_ / "mbr.img";
    extra_ = dir_ / "extra.img";
    // The source: FAT16 with files at 2048, boot code and noise in the gap.
    testkit::MakeSparseFile(source_, 40 * testkit::kMiB);
    testkit::WriteMbrTable(source_, {{2048, 32768, "e"}});
    const std::uint8_t signature[4] = {0x11, 0x22, 0x33, 0x44};
    testkit::WriteBytes(source_, 440, signature, 4);
    const auto code = testkit::NoiseBytes(440, 31);
    testkit::WriteBytes(source_, 0, code.data(), code.size());
    const auto gap = testkit::NoiseBytes(2047 * 512, 32);
    testkit::WriteBytes(source_, 512, gap.data(), gap.size());
    const auto volume = dir_ / "fat-source";
    testkit::MakeFat(volume, 32768 * 512, "SRC", 16, 2048);
    std::map<std::string, std::string> files = testkit::SampleFiles(10, 30000, 7);
    files["GONE/A.BIN"] = std::string(200000, 'a');
    files["GONE/DEEP/B.TXT"] = "gone";
    testkit::AddFatFiles(volume, files);
    testkit::CopyInto(source_, 2048 * 512, volume);
    std::filesystem::remove(volume);
    // Two destinations and the extra disk, each with a layout of its own.
    testkit::MakeSparseFile(copy_, 48 * testkit::kMiB);
    testkit::WriteMbrTable(copy_, {{8192, 4096, "83"}});
    testkit::MakeSparseFile(mbr_, 48 * testkit::kMiB);
    testkit::WriteMbrTable(mbr_, {{4096, 8192, "83"}});
    testkit::MakeSparseFile(extra_, 32 * testkit::kMiB);
    testkit::WriteMbrTable(extra_, {{2048, 6144, "7"}, {10240, 6144, "c"}});
    const auto extraCode = testkit::NoiseBytes(440, 33);
    testkit::WriteBytes(extra_, 0, extraCode.data(), extraCode.size());
    const auto extraGap = testkit::NoiseBytes(2047 * 512, 34);
    testkit::WriteBytes(extra_, 512, extraGap.data(), extraGap.size());
  }

  static std::string DriveLines(const std::vector<std::filesystem::path>& images) {
    std::string lines;
    for (const auto& image : images) lines += "image " + image.string() + " bus=usb\n";
    return lines;
  }

  // Starts the engine with the journal on over `images`, listed in that
  // order; their disk numbers.
  std::vector<std::uint64_t> StartWith(const std::vector<std::filesystem::path>& images) {
    Drives(DriveLines(images));
    Start();
    Set(kTmp, 0);
    return DiskNumbers();
  }

  // The disk numbers in drive-table order.
  static std::vector<std::uint64_t> DiskNumbers() {
    std::vector<std::uint64_t> numbers;
    Set(kPush, kTmp);
    Set(kTmp, 1);
    Set(kCurDisk, 0);
    for (Set(kDiskNextFull, 0); Get(kCurDisk) != 0; Set(kDiskNextFull, 0)) numbers.push_back(Get(kCurDisk));
    Set(kPop, kTmp);
    return numbers;
  }

  // The sectors per track the model gives disk `number`.
  static std::uint64_t SectorsPerTrack(std::uint64_t number) {
    Set(kPush, kTmp);
    Set(kTmp, 1);
    Set(kCurDisk, number);
    const std::uint64_t sectors = Get(kMaxSect);
    Set(kPop, kTmp);
    return sectors;
  }

  // The disk line of disk `id` with the sectors per track and highest head
  // (fields 5 and 6) replaced.
  static std::string WithGeometry(std::string text, std::uint64_t id, const std::string& sectors,
                                  const std::string& heads) {
    const std::string start = "\ndisk " + std::to_string(id) + " ";
    const std::size_t at = text.find(start);
    EXPECT_NE(at, std::string::npos) << text;
    if (at == std::string::npos) return text;
    const std::size_t end = text.find('\n', at + 1);
    std::istringstream in(text.substr(at + 1, end - at - 1));
    std::vector<std::string> fields;
    for (std::string f; in >> f;) fields.push_back(f);
    EXPECT_EQ(fields.size(), 10u);
    if (fields.size() < 7) return text;
    fields[5] = sectors;
    fields[6] = heads;
    std::string line;
    for (const std::string& f : fields) line += (line.empty() ? "" : " ") + f;
    return text.replace(at + 1, end - at - 1, line);
  }

  std::filesystem::path source_, copy_, mbr_, extra_;
};

TEST_F(BatchDiskNumberTest, CopiesReadFromTheRecordedDisksWhenTheNumbersDiffer) {
  MakeImages();
  const std::vector<std::uint64_t> planned = StartWith({source_, copy_, mbr_});
  ASSERT_EQ(planned.size(), 3u);
  const std::pair<std::uint32_t, std::uint64_t> steps[] = {
      {kCurDisk, planned[1]}, {kCopyDisk, planned[0]},    {kCurDisk, planned[2]},
      {kCopyMbr, planned[0]}, {kCopyGeometry, planned[0]},
  };
  for (const auto& [number, value] : steps) {
    Set(number, value);
    ASSERT_TRUE(DaGetLastError().IsOk()) << number << " " << std::hex << DaGetLastError().GetCode();
  }
  std::string text;
  ASSERT_EQ(DaWriteBatchText(text, 0), kBatchOk);
  // The source's geometry as the text gives it: 32 sectors per track, 16 heads.
  text = WithGeometry(text, planned[0], "32", "15");
  Restart();

  const std::string extraSha = testkit::Sha256File(extra_), sourceSha = testkit::Sha256File(source_);
  const std::string extraDump = SfdiskDump(extra_);
  const auto mbrBefore = testkit::ReadBytes(mbr_, 0, 4096 * 512);
  Drives(DriveLines({extra_, source_, copy_, mbr_}));
  Start();
  const std::vector<std::uint64_t> live = DiskNumbers();
  ASSERT_EQ(live.size(), 4u);
  // Every disk of the text has another number now.
  for (std::size_t i = 0; i < planned.size(); ++i) EXPECT_NE(live[i + 1], planned[i]);
  Common::Error error;
  ASSERT_EQ(DaReadBatchText(text.c_str(), error), kBatchOk) << text;
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();
  EXPECT_EQ(SectorsPerTrack(live[3]), 32u);
  DaCommitOperations(nullptr);
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();

  // copy_disk: the source's layout and files.
  const testkit::TableDump want = testkit::ReadTable(source_), got = testkit::ReadTable(copy_);
  ASSERT_EQ(got.partitions.size(), want.partitions.size()) << SfdiskDump(copy_);
  for (std::size_t i = 0; i < want.partitions.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got.partitions[i].start, want.partitions[i].start);
    EXPECT_EQ(got.partitions[i].size, want.partitions[i].size);
    EXPECT_EQ(got.partitions[i].type, want.partitions[i].type);
    EXPECT_EQ(testkit::ReadAllFiles(copy_, got.partitions[i].start),
              testkit::ReadAllFiles(source_, want.partitions[i].start));
    const testkit::Verdict fsck = testkit::CheckFatAt(copy_, got.partitions[i].start, got.partitions[i].size,
                                                      dir_.path());
    EXPECT_TRUE(fsck.ok) << fsck.output;
  }
  // copy_mbr: the source's boot code and the sectors behind sector 0 up to
  // the destination's partition; the destination's entries stay.
  const auto mbrAfter = testkit::ReadBytes(mbr_, 0, 4096 * 512);
  const auto sourceHead = testkit::ReadBytes(source_, 0, 4096 * 512);
  EXPECT_TRUE(std::equal(sourceHead.begin(), sourceHead.begin() + 440, mbrAfter.begin()));
  EXPECT_TRUE(std::equal(mbrBefore.begin() + 446, mbrBefore.begin() + 510, mbrAfter.begin() + 446));
  EXPECT_TRUE(std::equal(sourceHead.begin() + 512, sourceHead.begin() + 512 * 512, mbrAfter.begin() + 512));
  // Neither the source nor the disk in front was touched.
  EXPECT_EQ(testkit::Sha256File(source_), sourceSha);
  EXPECT_EQ(testkit::Sha256File(extra_), extraSha);
  EXPECT_EQ(SfdiskDump(extra_), extraDump);
}

// A partition planned on another disk than the selected one names that disk
// by number (disk, 129): the replay creates it on the disk the text
// describes, not on the one that has that number now.
TEST_F(BatchDiskNumberTest, APartitionPlannedOnAnotherDiskLandsOnTheRecordedDisk) {
  MakeImages();
  const std::vector<std::uint64_t> planned = StartWith({source_, copy_, mbr_});
  ASSERT_EQ(planned.size(), 3u);
  const std::uint64_t selected = SelectStart(4096);  // on mbr_
  ASSERT_NE(selected, 0u);
  const std::pair<std::uint32_t, std::uint64_t> steps[] = {
      {kId, selected}, {kCreate, 0}, {kDisk, planned[1]}, {kBegin, 20480}, {kSize, 8192}, {kFlush, 0},
  };
  for (const auto& [number, value] : steps) {
    Set(number, value);
    ASSERT_TRUE(DaGetLastError().IsOk()) << number << " " << std::hex << DaGetLastError().GetCode();
  }
  std::string text;
  ASSERT_EQ(DaWriteBatchText(text, 0), kBatchOk);
  Restart();

  const std::string extraSha = testkit::Sha256File(extra_), sourceSha = testkit::Sha256File(source_),
                    mbrSha = testkit::Sha256File(mbr_);
  Drives(DriveLines({extra_, source_, copy_, mbr_}));
  Start();
  Common::Error error;
  ASSERT_EQ(DaReadBatchText(text.c_str(), error), kBatchOk) << text;
  DaCommitOperations(nullptr);
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();
  const testkit::TableDump got = testkit::ReadTable(copy_);
  ASSERT_EQ(got.partitions.size(), 2u) << SfdiskDump(copy_);
  EXPECT_EQ(got.partitions[1].start, 20480u);
  EXPECT_EQ(got.partitions[1].size, 8192u);
  const testkit::Verdict fsck = testkit::CheckFatAt(copy_, 20480, 8192, dir_.path());
  EXPECT_TRUE(fsck.ok) << fsck.output;
  EXPECT_EQ(testkit::Sha256File(extra_), extraSha);
  EXPECT_EQ(testkit::Sha256File(source_), sourceSha);
  EXPECT_EQ(testkit::Sha256File(mbr_), mbrSha);
}

// A filtered disk copy (copy_ex) written as text keeps its filter: replayed
// by another engine, whose context has no filter and whose disks have other
// numbers, it leaves out what the plan's filter named.
TEST_F(BatchDiskNumberTest, AFilteredDiskCopyComesBackWithItsFilter) {
  MakeImages();
  const std::vector<std::uint64_t> planned = StartWith({source_, copy_});
  ASSERT_EQ(planned.size(), 2u);
  const std::uint64_t partition = SelectStart(2048);
  ASSERT_NE(partition, 0u);
  DaSetCopyFilter(DaCtx(), u"GONE");
  Set(kId, partition);
  Set(kCopyEx, planned[1]);
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();
  std::string text;
  ASSERT_EQ(DaWriteBatchText(text, 0), kBatchOk);
  EXPECT_EQ(text.find("\ncopy_ex " + std::to_string(planned[1]) + "\n"), std::string::npos) << text;
  DaSetCopyFilter(DaCtx(), u"");
  Restart();

  const std::string extraSha = testkit::Sha256File(extra_), sourceSha = testkit::Sha256File(source_);
  Drives(DriveLines({extra_, source_, copy_}));
  Start();
  Common::Error error;
  ASSERT_EQ(DaReadBatchText(text.c_str(), error), kBatchOk) << text;
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();
  DaCommitOperations(nullptr);
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();

  const testkit::TableDump want = testkit::ReadTable(source_), got = testkit::ReadTable(copy_);
  ASSERT_EQ(got.partitions.size(), want.partitions.size()) << SfdiskDump(copy_);
  EXPECT_EQ(got.partitions[0].start, want.partitions[0].start);
  EXPECT_EQ(got.partitions[0].size, want.partitions[0].size);
  std::map<std::string, std::string> expected = testkit::ReadAllFiles(source_, want.partitions[0].start);
  const std::size_t all = expected.size();
  std::erase_if(expected, [](const auto& entry) { return entry.first.starts_with("GONE/"); });
  ASSERT_LT(expected.size(), all);
  EXPECT_EQ(testkit::ReadAllFiles(copy_, got.partitions[0].start), expected);
  const testkit::Verdict fsck =
      testkit::CheckFatAt(copy_, got.partitions[0].start, got.partitions[0].size, dir_.path());
  EXPECT_TRUE(fsck.ok) << fsck.output;
  EXPECT_EQ(testkit::Sha256File(source_), sourceSha);
  EXPECT_EQ(testkit::Sha256File(extra_), extraSha);
}

// The SATA disk alone, with a FAT16 volume in its first partition, for the
// state section's cases.
class BatchStateTest : public BatchTextTest {
 protected:
  void SetUp() override {
    BatchTextTest::SetUp();
    sata_ = dir_ / "sata.img";
    testkit::MakeSparseFile(sata_, 64 * testkit::kMiB);
    testkit::WriteMbrTable(sata_, {{2048, kFatSectors, "6"}, {36864, 8192, "83"}});
    fat_ = dir_ / "fat16.vol";
    testkit::MakeFat(fat_, kFatSectors * 512, "DATA", 16, 2048);
    testkit::AddFatFiles(fat_, testkit::SampleFiles(4, 3000));
    testkit::CopyInto(sata_, 2048 * 512, fat_);
    Drives("image " + sata_.string() + " bus=sata\n");
    Start();
    Set(kTmp, 0);
    fatId_ = SelectStart(2048);
    linuxId_ = SelectStart(36864);
    ASSERT_NE(fatId_, 0u);
    Set(kTmp, 0);
  }

  // The text of a plan that retypes the second partition.
  std::string PlanText() {
    Set(kId, linuxId_);
    Set(kType, 0x0C);
    std::string text;
    EXPECT_EQ(DaWriteBatchText(text, 0), kBatchOk);
    return text;
  }

  // The line of the text that starts with `start`.
  static std::string LineOf(const std::string& text, const std::string& start) {
    const std::size_t at = text.find("\n" + start);
    if (at == std::string::npos) return {};
    return text.substr(at + 1, text.find('\n', at + 1) - at);
  }

  // The volume line with its field `index` (5 lock flags, 6 check flags) set.
  static std::string WithField(const std::string& line, std::size_t index, const std::string& value) {
    std::istringstream in(line);
    std::vector<std::string> fields;
    for (std::string f; in >> f;) fields.push_back(f);
    if (index < fields.size()) fields[index] = value;
    std::string out;
    for (const std::string& f : fields) out += (out.empty() ? "" : " ") + f;
    return out + "\n";
  }

  static std::string Replace(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  }

  static constexpr std::uint64_t kFatSectors = 32768;
  std::filesystem::path fat_;
  std::uint64_t fatId_ = 0, linuxId_ = 0;
};

TEST_F(BatchStateTest, TextsAndTheirCodes) {
  std::string text = PlanText();
  // The retyped partition is held by the plan and written as locked; the
  // cases below want no volume line with locks but their own.
  const std::string linuxLine = LineOf(text, std::to_string(linuxId_) + " ");
  ASSERT_FALSE(linuxLine.empty()) << text;
  text = Replace(text, linuxLine, WithField(linuxLine, 5, "0"));
  const std::string disk = LineOf(text, "disk ");
  ASSERT_FALSE(disk.empty()) << text;
  const std::string fatLine = LineOf(text, std::to_string(fatId_) + " ");
  ASSERT_FALSE(fatLine.empty()) << text;
  // The same disk line with a layout checksum no disk has.
  std::string otherDisk = disk;
  {
    std::istringstream fields(disk);
    std::string keyword, id, size, sum;
    fields >> keyword >> id >> size >> sum;
    otherDisk = Replace(disk, " " + size + " " + sum + " ", " " + size + " 1 ");
  }
  const std::string lockedGone = "999 131 99999 8 * 1 3\n";
  const std::string gone = "999 131 99999 8 * 0 3\n";
  struct Case {
    const char* name;
    std::string text;
    int code;
  };
  const Case cases[] = {
      {"the writer's text", text, kBatchOk},
      {"no [state]", Replace(text, "[state]", "[stat]"), kBatchUnexpectedEnd},
      {"no version line", Replace(text, "version 2\n", ""), kBatchWrongVersion},
      {"version 3", Replace(text, "version 2", "version 3"), kBatchWrongVersion},
      {"two disk lines with one id", Replace(text, "trace", disk + "trace"), kBatchCorrupted},
      {"a gone partition without locks is ignored", Replace(text, fatLine, fatLine + gone), kBatchOk},
      {"a gone partition with locks", Replace(text, fatLine, fatLine + lockedGone), kBatchPartitionMissing},
      {"a disk no checksum matches, volume lines ignored", Replace(text, disk, otherDisk), kBatchOk},
      {"a disk no checksum matches, a locked volume", Replace(Replace(text, disk, otherDisk), fatLine, fatLine + lockedGone),
       kBatchDiskMissing},
      {"lock_mbr without a disk", Replace(Replace(text, disk, otherDisk), fatLine, "lock_mbr\n" + fatLine),
       kBatchDiskMissing},
      {"an odd id_new", std::regex_replace(text, std::regex("id_new [0-9]+"), "id_new 7"), kBatchCorrupted},
      {"a volume line that is no number", Replace(text, fatLine, "frob 1 2 3 * 0 0\n" + fatLine), kBatchCorrupted},
      {"no commit", Replace(text, "commit\n", ""), kBatchUnexpectedEnd},
      {"an unknown command", Replace(text, "commit\n", "frobnicate 1\ncommit\n"), kBatchCorrupted},
      {"values in hexadecimal", Replace(text, "\nid " + std::to_string(linuxId_), "\nid 0x" + [&] {
                                           char hex[32];
                                           std::snprintf(hex, sizeof hex, "%llx", (unsigned long long)linuxId_);
                                           return std::string(hex);
                                         }()),
       kBatchOk},
      {"a label written as aaaa", Replace(text, "commit\n", "id " + std::to_string(fatId_) + "\nlabel aaaa\ncommit\n"),
       kBatchOk},
  };
  for (const Case& c : cases) {
    Common::Error error;
    EXPECT_EQ(DaReadBatchText(c.text.c_str(), error), c.code) << c.name << "\n" << c.text;
  }
  Common::Error error;
  EXPECT_EQ(DaReadBatchText(nullptr, error), kBatchNullText);
  // A text above the size limit is refused before the façade is touched.
  std::string huge = text;
  huge.resize(kMaxBatchTextBytes + 1, ' ');
  EXPECT_EQ(DaReadBatchText(huge.c_str(), error), kBatchCorrupted);
}

// A stand-in merge and split whose checks pass and whose parameter blocks
// are made with new[], as the real operations make theirs.
class BlockOperation final : public DaFileOperation {
 public:
  Common::Error Check(bool) override { return {}; }
  std::uint64_t Plan() override { return 0; }
  std::uint64_t Commit() override { return 0; }
  std::uint64_t GetResult() override { return 0; }
  std::uint8_t* GetParams() override { return Block(); }
  void SetResult(const std::uint8_t*) override {}
  std::uint8_t* GetCheckParams() override { return Block(); }
  void SetCheckParams(const std::uint8_t*) override {}
  DaFileOperationCounts GetCounts() override { return {}; }
  std::uint64_t UsedSectorsAfter() override { return 0; }
  std::uint64_t NewPartitionUsedSectors() override { return 0; }
  void AddPath(const std::u16string&) override {}
  void AddExclusion(const std::u16string&) override {}
  void SetDestinationFolder(const std::u16string&) override {}
  void SetSource(std::uint64_t id) override { source_ = id; }
  std::uint64_t SourceId() const override { return source_; }
  void SetFraction(float) override {}

  static std::unique_ptr<DaFileOperation> Make(DaFileOperationKind, DaProgressHook) {
    ++made;
    return std::make_unique<BlockOperation>();
  }
  static inline int made = 0;

 private:
  static std::uint8_t* Block() {
    auto* block = new std::uint8_t[16]{16};
    return block;
  }
  std::uint64_t source_ = 0;
};

// The checks of merge_init and split_init replayed in temporary mode hand
// their parameter blocks to the reader, which frees them (LeakSanitizer
// fails this test otherwise).
TEST_F(BatchStateTest, BlocksOfChecksReplayedInTemporaryModeAreFreed) {
  std::string text = PlanText();
  DaSetFileOperationFactory(&BlockOperation::Make);
  BlockOperation::made = 0;
  const std::string checks = "tmp 1\nid " + std::to_string(fatId_) + "\nmerge_init " + std::to_string(linuxId_) +
                             "\nsplit_init aaaaaaaa\ntmp 0\n";
  text = Replace(text, "\ncommit\n", "\n" + checks + "commit\n");
  Common::Error error;
  const int code = DaReadBatchText(text.c_str(), error);
  DaDropFileOperations();
  DaSetFileOperationFactory(nullptr);
  ASSERT_EQ(code, kBatchOk) << text;
  EXPECT_EQ(BlockOperation::made, 2);
}

TEST_F(BatchStateTest, ALockThatCannotBeTakenReleasesEveryLock) {
  std::string text = PlanText();
  const std::string fatLine = LineOf(text, std::to_string(fatId_) + " ");
  const std::string linuxLine = LineOf(text, std::to_string(linuxId_) + " ");
  text = Replace(text, fatLine, WithField(fatLine, 5, "1"));
  text = Replace(text, linuxLine, WithField(linuxLine, 5, "1"));
  DaResetEngineState();

  // Files open on the second volume: its lock fails after the first was taken.
  drvgate::test::SetOpenFiles(sata_.string(), 36864, {u"E:\\report.txt"});
  Common::Error error;
  EXPECT_EQ(DaReadBatchText(text.c_str(), error), kBatchNoLock);
  for (holder* h = NextHolder(nullptr); h; h = NextHolder(h)) EXPECT_FALSE(h->IsVolumeLocked()) << h->GetId();
  for (stddisk* d = NextDisk(nullptr); d; d = NextDisk(d)) EXPECT_EQ(d->LockCount(), 0u);

  // Without open files the recorded volumes are locked again.
  drvgate::test::SetOpenFiles(sata_.string(), 36864, {});
  ASSERT_EQ(DaReadBatchText(text.c_str(), error), kBatchOk);
  int locked = 0;
  for (holder* h = NextHolder(nullptr); h; h = NextHolder(h)) locked += h->IsVolumeLocked() ? 1 : 0;
  EXPECT_EQ(locked, 2);
  DaResetEngineState();
}

// Progress reports of the volume locks, in order.
struct LockProgressCall {
  std::uint32_t holderId, done, total;
  int starting;
  bool operator==(const LockProgressCall&) const = default;
};
std::vector<LockProgressCall>& LockProgressCalls() {
  static std::vector<LockProgressCall> calls;
  return calls;
}
void RecordLockProgress(std::uint32_t holderId, std::uint32_t done, std::uint32_t total, int starting) {
  LockProgressCalls().push_back({holderId, done, total, starting});
}

TEST_F(BatchStateTest, RecordedLocksReportOneProgressAndKeepTheSpecialMark) {
  std::string text = PlanText();
  const std::string fatLine = LineOf(text, std::to_string(fatId_) + " ");
  const std::string linuxLine = LineOf(text, std::to_string(linuxId_) + " ");
  // The first volume's lock was special, the second's plain.
  text = Replace(text, fatLine, WithField(fatLine, 5, "5"));
  text = Replace(text, linuxLine, WithField(linuxLine, 5, "1"));
  DaResetEngineState();

  LockProgressCalls().clear();
  const LockProgressHook saved = GetLockProgressHook();
  SetLockProgressHook(RecordLockProgress);
  Common::Error error;
  const int code = DaReadBatchText(text.c_str(), error);
  SetLockProgressHook(saved);
  ASSERT_EQ(code, kBatchOk);

  // Both locks count against one total, which ends complete and cleared.
  const std::vector<LockProgressCall>& calls = LockProgressCalls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), (LockProgressCall{0, 2, 2, 0}));
  for (const LockProgressCall& call : calls) EXPECT_EQ(call.total, 2u);
  EXPECT_EQ(GetLockProgressCounter()->total, 0u);
  EXPECT_EQ(GetLockProgressCounter()->done, 0u);

  int special = 0;
  for (holder* h = NextHolder(nullptr); h; h = NextHolder(h)) {
    if (!h->VolHandler() || !h->VolHandler()->SpecialLock()) continue;
    ++special;
    EXPECT_EQ(h->GetId(), fatId_);
  }
  EXPECT_EQ(special, 1);

  // The text written again records the special mark.
  std::string again;
  ASSERT_EQ(DaWriteBatchText(again, 0), kBatchOk);
  const std::string fatAgain = LineOf(again, std::to_string(fatId_) + " ");
  EXPECT_EQ(WithField(fatAgain, 5, "5"), fatAgain) << again;
  DaResetEngineState();
}

TEST_F(BatchStateTest, AFailedLockPassLeavesNoProgressCountBehind) {
  std::string text = PlanText();
  const std::string linuxLine = LineOf(text, std::to_string(linuxId_) + " ");
  text = Replace(text, linuxLine, WithField(linuxLine, 5, "1"));
  DaResetEngineState();
  drvgate::test::SetOpenFiles(sata_.string(), 36864, {u"E:\\report.txt"});
  Common::Error error;
  EXPECT_EQ(DaReadBatchText(text.c_str(), error), kBatchNoLock);
  drvgate::test::SetOpenFiles(sata_.string(), 36864, {});
  EXPECT_EQ(GetLockProgressCounter()->total, 0u);
  DaResetEngineState();
}

TEST_F(BatchStateTest, AFileSystemErrorWhoseCheckStopsThePlanEndsTheReplay) {
  const std::string text = PlanText();
  const std::string fatLine = LineOf(text, std::to_string(fatId_) + " ");
  DaResetEngineState();

  // Two files of the root directory made to start at one cluster.
  std::vector<std::uint8_t> volume = testkit::ReadBytes(sata_, 2048 * 512, kFatSectors * 512);
  auto le16 = [&](std::uint64_t at) { return std::uint32_t{volume[at]} | std::uint32_t{volume[at + 1]} << 8; };
  const std::uint64_t reserved = le16(14);
  const std::uint64_t fats = volume[16];
  const std::uint64_t fatSectors = le16(22);
  const std::uint64_t root = (reserved + fats * fatSectors) * 512;
  std::vector<std::uint64_t> files;
  for (std::uint64_t e = root; e < root + 512 * 32 && files.size() < 2; e += 32) {
    const std::uint8_t first = volume[e];
    const std::uint8_t attributes = volume[e + 11];
    if (first == 0) break;
    if (first == 0xE5 || attributes == 0x0F || (attributes & 0x18) != 0) continue;
    files.push_back(e);
  }
  ASSERT_EQ(files.size(), 2u);
  volume[files[1] + 26] = volume[files[0] + 26];
  volume[files[1] + 27] = volume[files[0] + 27];
  testkit::WriteBytes(sata_, 2048 * 512, volume.data(), volume.size());
  const auto scratch = dir_ / "check";
  std::filesystem::create_directories(scratch);
  ASSERT_FALSE(testkit::CheckFatAt(sata_, 2048, kFatSectors, scratch).ok);
  Restart();
  Drives("image " + sata_.string() + " bus=sata\n");
  Start();

  // Check pending, its error stopping the plan: 10 with the error.
  const std::string checked = Replace(text, fatLine, fatLine.substr(0, fatLine.size() - 2) + "3\n");
  Common::Error error;
  EXPECT_EQ(DaReadBatchText(checked.c_str(), error), kBatchFsError) << checked;
  EXPECT_TRUE(error.HasError());
  // Check pending without bit 1: the error does not stop the plan.
  const std::string unchecked = Replace(text, fatLine, fatLine.substr(0, fatLine.size() - 2) + "1\n");
  EXPECT_EQ(DaReadBatchText(unchecked.c_str(), error), kBatchOk);
  EXPECT_TRUE(error.IsEmpty());
}

// The plan is empty here: replaying an edit holds its partition locked, and
// a locked volume would choose the computer.
TEST_F(BatchStateTest, TheWriterNeedsOneComputer) {
  UnlockAllVolumes(kVolLockKind0 | kVolLockKind1 | kVolLockForced);
  const std::size_t entries = DaJournal().Count();
  auto* second = new da_computer();
  da_computer::Register(second);
  // No volume is locked and two computers could be meant.
  std::string text;
  EXPECT_EQ(DaWriteBatchText(text, 0), kBatchManyComputers) << text;
  EXPECT_TRUE(text.empty());
  EXPECT_EQ(DaJournal().Count(), entries);
  // A locked volume chooses its computer (kept through the writer's layout
  // rebuilds, which otherwise give back locks the plan does not take).
  Set(kNoRelock, 1);
  holder* fat = FindHolderById(static_cast<std::uint32_t>(fatId_));
  ASSERT_NE(fat, nullptr);
  ASSERT_TRUE(fat->LockVolume(kVolLockKind0, true));
  EXPECT_EQ(DaWriteBatchText(text, 0), kBatchOk);
  EXPECT_NE(text.find("\ncomputer "), std::string::npos) << text;
  EXPECT_EQ(text.find("computer " + std::to_string(da_computer::GetId(second)) + "\n"), std::string::npos) << text;
  DaResetEngineState();
}

// A reader over one image whose name the test chooses.
class NamedImageReader : public testkit::CmpEmulatedReader {
 public:
  explicit NamedImageReader(std::string name) { name_ = std::move(name); }
};

class BatchEmulatedTest : public FacadeTest {
 protected:
  void SetUp() override {
    FacadeTest::SetUp();
    image_ = dir_ / "emulated.img";
    testkit::MakeSparseFile(image_, 32 * testkit::kMiB);
    testkit::WriteMbrTable(image_, {{2048, 8192, "7"}, {20480, 8192, "83"}});
    // No local drives: the plan's disk is the emulated computer's.
    Drives("");
    Start();
  }

  void Open(const std::string& name) {
    auto reader = std::make_unique<NamedImageReader>(name);
    reader->Add(std::make_shared<testkit::CmpTrackedDisk>(image_, image_, "state-1"));
    Set(kOpenEmulated, reinterpret_cast<std::uintptr_t>(reader.release()));
    ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();
    Set(kTmp, 0);
  }

  std::filesystem::path image_;
};

TEST_F(BatchEmulatedTest, APlanOnAnEmulatedComputerReplaysOntoTheComputerOfThatName) {
  Open("backup of Monday");
  const std::uint64_t linux = SelectStart(20480);
  ASSERT_NE(linux, 0u);
  Set(kId, linux);
  Set(kType, 0x0C);
  std::string text;
  ASSERT_EQ(DaWriteBatchText(text, 0), kBatchOk);
  EXPECT_NE(text.find("\"backup of Monday\"\ndisk "), std::string::npos) << text;

  Common::Error error;
  ASSERT_EQ(DaReadBatchText(text.c_str(), error), kBatchOk) << text;
  DaCommitOperations(nullptr);
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();
  const testkit::TableDump table = testkit::ReadTable(image_);
  ASSERT_EQ(table.partitions.size(), 2u);
  EXPECT_EQ(table.partitions[1].type, "c");
}

TEST_F(BatchEmulatedTest, ANameThatQuotesCannotHoldIsNotWritten) {
  Open("say \"cheese\"");
  std::string text;
  EXPECT_EQ(DaWriteBatchText(text, 0), kBatchInconsistent);
  EXPECT_TRUE(text.empty());
}

// A plan that restores a stored partition of an archive onto a local disk:
// the text names the archive computer, its disk by its archive item and the
// partition by its item, and the replay finds them again and restores the
// same bytes.
class BatchArchiveTest : public FacadeTest {
 protected:
  static constexpr std::uint64_t kFirst = 2048, kSectors = 4096;

  void SetUp() override {
    FacadeTest::SetUp();
    destination_ = dir_ / "destination.img";
    testkit::MakeSparseFile(destination_, 8 * testkit::kMiB);
    testkit::WriteMbrTable(destination_, {{2048, 4096, "83"}});
    Drives("image " + destination_.string() + " bus=usb\n");
    Start();
    Set(kCurDisk, 0);
    Set(kDiskNextFull, 0);
    destinationNumber_ = Get(kCurDisk);
    const auto stored = dir_ / "stored.img";
    testkit::MakeSparseFile(stored, 4 * testkit::kMiB);
    data_ = testkit::NoiseBytes(kSectors * 512, 31);
    testkit::WriteBytes(stored, kFirst * 512, data_.data(), data_.size());
    auto reader = std::make_unique<testkit::ScriptedArchiveReader>(std::vector<testkit::ScriptedArchiveItem>{
        testkit::ScriptPit(1), testkit::ScriptPartition(kFirst, kSectors, 0x83, stored)});
    Set(kOpenArchive, reinterpret_cast<std::uintptr_t>(reader.release()));
    archive_computer* archive = AsArchiveComputer(DaCurrentComputer(DaCtx()));
    ASSERT_NE(archive, nullptr);
    archiveId_ = da_computer::GetId(archive);
    archiveDisk_ = dynamic_cast<archive_disk*>(archive->FirstDisk());
    ASSERT_NE(archiveDisk_, nullptr);
    sourceNumber_ = archiveDisk_->GetDiskNumber();
  }

  std::filesystem::path destination_;
  std::vector<std::uint8_t> data_;
  std::uint64_t destinationNumber_ = 0, sourceNumber_ = 0;
  std::uint32_t archiveId_ = 0;
  archive_disk* archiveDisk_ = nullptr;
};

TEST_F(BatchArchiveTest, ARestoreFromAnArchiveComputerIsWrittenWithItsArchiveLinesAndReplayed) {
  Set(kTmp, 0);
  Set(kRestoreMode, 0);
  Set(kCurDisk, destinationNumber_);
  Set(kCopyDisk, sourceNumber_);
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();
  std::string text;
  ASSERT_EQ(DaWriteBatchText(text, 0), kBatchOk);
  const std::string diskLine = "\narchive " + std::to_string(archiveId_) + "\ndisk " + std::to_string(sourceNumber_) +
                               " 512 " + std::to_string(archiveDisk_->Item()) + "\n";
  EXPECT_NE(text.find(diskLine), std::string::npos) << text;
  // The stored partition's line carries its item where a local one has its
  // lock flags.
  ASSERT_EQ(archiveDisk_->Partitions().size(), 1u);
  const archive_partition_holder& partition = *archiveDisk_->Partitions().front();
  const std::string partitionLine = " 131 " + std::to_string(kFirst) + " " + std::to_string(kSectors) + " * " +
                                    std::to_string(partition.ItemIndex()) + " ";
  EXPECT_NE(text.find(partitionLine), std::string::npos) << text;

  Common::Error error;
  ASSERT_EQ(DaReadBatchText(text.c_str(), error), kBatchOk) << text;
  std::string again;
  ASSERT_EQ(DaWriteBatchText(again, 0), kBatchOk);
  EXPECT_EQ(again, text);
  DaCommitOperations(nullptr);
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();
  const testkit::TableDump table = testkit::ReadTable(destination_);
  ASSERT_EQ(table.partitions.size(), 1u);
  EXPECT_EQ(table.partitions[0].start, kFirst);
  EXPECT_EQ(table.partitions[0].size, kSectors);
  EXPECT_EQ(testkit::ReadBytes(destination_, kFirst * 512, data_.size()), data_);
}

}  // namespace
