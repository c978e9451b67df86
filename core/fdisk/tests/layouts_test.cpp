// Holder trees copied between records and disks, the saved layout of a disk
// (save, restore, compare), and moving an MBR entry to another slot. Tables
// are made and judged by sfdisk and sgdisk.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/fdisk/computer.h"
#include "core/fdisk/disk_ev.h"
#include "core/fdisk/diskcopy.h"
#include "core/fdisk/gpt.h"
#include "core/fdisk/layouts.h"
#include "core/fdisk/mbr.h"
#include "core/fdisk/rawdisk.h"
#include "core/fdisk/rebuild.h"
#include "core/fdisk/refresh.h"
#include "core/fdisk/volume.h"
#include "core/fdisk/walker.h"
#include "testing/image_disk.h"
#include "testing/images.h"
#include "testing/testkit.h"

namespace {

// One primary FAT partition, an extended partition with two logical ones,
// and a primary behind it.
const char kMbrScript[] =
    "label: dos\nlabel-id: 0x11223344\n"
    "start=2048, size=8192, type=c\n"
    "start=10240, size=32768, type=5\n"
    "start=12288, size=8192, type=7\n"
    "start=22528, size=8192, type=83\n"
    "start=43008, size=8192, type=83\n";

// The script is handed to sfdisk as its input. With --no-reread the tool skips its check of
// whether the device is in use.
void Sfdisk(const std::filesystem::path& image, const std::string& script) {
  testkit::RunOk({testkit::FindTool("sfdisk"), "-q", "--no-reread", image.string()}, script);
}

// The image goes last, behind all options, as sgdisk expects; RunOk makes a failing tool fail the
// test at this point.
void Sgdisk(const std::filesystem::path& image, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {testkit::FindTool("sgdisk")};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(image.string());
  testkit::RunOk(argv);
}

// Finds a partition by its number in the table, or gives null. The pointer belongs to the current
// tree, so tests call this again after a delete, restore or reread.
holder* Partition(stddisk& disk, std::uint32_t number) {
  for (holder* h = disk.CurrentHolders().first; h; h = h->Next()) {
    if (h->OccupiesSpace() && h->GetNumberInScheme(0) == number) return h;
  }
  return nullptr;
}

// Marks every table of the disk's current tree changed and writes them.
void WriteAllTables(stddisk& disk) {
  HolderWalker walker(&disk, kWalkReadOnly);
  // AtEnd is asked before the first step so that an empty tree is not entered; after that, Next
  // tells whether another holder follows.
  for (bool more = !walker.AtEnd(); more; more = walker.Next()) {
    if (holder* h = walker.Current(); h && h->IsTableHolder()) h->SetModified(true);
  }
  // The walk is finished before the rescan, which works on the same tree. Passing true to the
  // rescan makes it write the tables marked above, whereas Open passes false and just reads.
  walker.Finish();
  EXPECT_FALSE(RescanHoldersWithFlags(disk.GetComputer(), true, &disk, 0, nullptr));
}

// Forgets the current layout and reads it again from the disk.
void Reread(stddisk& disk) {
  // The saved record survives this. If it were dropped too, DiskLayoutUnchanged would compare the
  // disk with itself and miss the outside edits.
  disk.RescanHolders();
  WalkDiskOnce(&disk);
}

// Members are destroyed in reverse order: the disk goes first, then the computer that lists it,
// then the directory with the image.
class SavedLayout : public ::testing::Test {
 protected:
  // Reads the layout but saves nothing, so the saved record stays empty until
  // ReconcileTableRecords runs. The computer keeps a plain pointer to the disk; a test that opens
  // a second one must unlink the first.
  void Open(const std::filesystem::path& image) {
    disk_ = std::make_unique<testkit::ImagePlainDisk>(image);
    computer_.AppendDisk(disk_.get());
    RescanHoldersWithFlags(&computer_, false, disk_.get(), 0, nullptr);
  }
  testkit::TempDir dir_;
  plain_computer computer_;
  std::unique_ptr<testkit::ImagePlainDisk> disk_;
};

TEST_F(SavedLayout, RewalkOfTheSameDiskIsUnchangedAndOutsideEditsAreNot) {
  // Each edit is made by an outside tool, behind the model's back. The arguments here are
  // incomplete for sfdisk: those that must follow the image name are added in the loop.
  struct Edit {
    const char* what;
    bool gpt;
    std::vector<std::string> tool;  // sfdisk or sgdisk arguments before the image
    std::string input;
  };
  const std::vector<Edit> edits = {
      {"delete a logical partition", false, {"sfdisk", "--delete"}, ""},
      {"change a type", false, {"sfdisk", "--part-type"}, ""},
      {"set the boot flag", false, {"sfdisk", "--activate"}, ""},
      {"shrink a primary", false, {"sfdisk", "-N", "1"}, "2048,4096\n"},
      {"delete a GPT partition", true, {"sgdisk", "-d", "2"}, ""},
      {"add a GPT partition", true, {"sgdisk", "-n", "3:40960:+4M"}, ""},
  };
  for (const Edit& edit : edits) {
    SCOPED_TRACE(edit.what);
    const auto image = dir_ / (std::string(edit.gpt ? "gpt" : "mbr") + ".img");
    testkit::MakeSparseFile(image, 64 * testkit::kMiB);
    if (edit.gpt) {
      Sgdisk(image, {"-n", "1:2048:+8M", "-t", "1:0700", "-n", "2:20480:+8M", "-t", "2:8300"});
    } else {
      Sfdisk(image, kMbrScript);
    }
    Open(image);
    // Fills the saved record from the current tree. Both comparisons below are against that
    // record, first with the tree it came from and then with one read again from the disk.
    ReconcileTableRecords(disk_.get());
    ASSERT_TRUE(disk_->GetTableRecord(kRecordSaved)->HasHolder());
    EXPECT_TRUE(DiskLayoutUnchanged(disk_.get()));
    Reread(*disk_);
    EXPECT_TRUE(DiskLayoutUnchanged(disk_.get()));
    EXPECT_TRUE(LayoutsEqual(disk_.get()));

    std::vector<std::string> argv = {testkit::FindTool(edit.tool[0])};
    argv.insert(argv.end(), edit.tool.begin() + 1, edit.tool.end());
    argv.push_back(image.string());
    if (edit.tool[0] == "sfdisk") {
      argv.insert(argv.begin() + 1, "--no-reread");
      // sfdisk takes the partition number after the device, so it is appended behind the image:
      // "sfdisk --no-reread --delete disk 6". By the script, 6 is the second logical partition, 5
      // the first, and 3 the primary behind the extended one.
      if (edit.tool[1] == "--delete") argv.push_back("6");
      if (edit.tool[1] == "--part-type") argv.insert(argv.end(), {"5", "b"});
      if (edit.tool[1] == "--activate") argv.push_back("3");
      // -N belongs before the image with its number, so here just -q is added in front. The input
      // "2048,4096" keeps the start and halves the size of 8192 sectors.
      if (edit.tool[1] == "-N") argv.insert(argv.begin() + 1, "-q");
    }
    testkit::RunOk(argv, edit.input);
    Reread(*disk_);
    EXPECT_FALSE(DiskLayoutUnchanged(disk_.get()));
    // Unlinking comes before the reset, otherwise the computer would keep a pointer to a destroyed
    // disk when the next pass appends its own.
    computer_.UnlinkDisk(disk_.get());
    disk_.reset();
  }
}

TEST_F(SavedLayout, WithoutASavedTreeTheDiskItselfIsCompared) {
  const auto image = dir_ / "disk.img";
  testkit::MakeSparseFile(image, 64 * testkit::kMiB);
  Sfdisk(image, kMbrScript);
  Open(image);
  // Open leaves the saved record empty, which is the condition for this test: the comparison then
  // has to read the tables from the disk.
  ASSERT_FALSE(disk_->GetTableRecord(kRecordSaved)->HasHolder());
  EXPECT_TRUE(DiskLayoutUnchanged(disk_.get()));
  testkit::RunOk({testkit::FindTool("sfdisk"), "--no-reread", "--delete", image.string(), "3"});
  EXPECT_FALSE(DiskLayoutUnchanged(disk_.get()));
  EXPECT_FALSE(LayoutsEqual(disk_.get()));
  // The walk of the disk made holders only for the comparison.
  EXPECT_FALSE(disk_->GetTableRecord(kRecordSaved)->HasHolder());
}

// The parameter picks the scheme: true for GPT, false for MBR. The interface is added beside the
// fixture so that SavedLayout can also serve tests without parameters.
class SaveRestore : public SavedLayout, public ::testing::WithParamInterface<bool> {};

TEST_P(SaveRestore, SaveChangeRestoreGivesTheSameTableSectors) {
  const bool gpt = GetParam();
  const auto image = dir_ / "disk.img";
  testkit::MakeSparseFile(image, 64 * testkit::kMiB);
  if (gpt) {
    Sgdisk(image, {"-n", "1:2048:+8M", "-t", "1:ef00", "-n", "2:20480:+8M", "-t", "2:0700", "-n", "3:40960:+8M"});
  } else {
    Sfdisk(image, kMbrScript);
  }
  Open(image);
  // Our own rendering of the tables is the baseline: the MBR and the EBRs,
  // or the protective MBR with both GPT areas.
  WriteAllTables(*disk_);
  // GetSize answers the number of the last sector, not the count. For 64 MiB that is 131071, so
  // the backup GPT area starts at 131071 - 32 = 131039 and its 33 sectors run to the end.
  const std::uint64_t last = disk_->GetSize();
  // GPT has the protective MBR, a header and 32 sectors of entries in front, 34 in all, and
  // entries plus header at the end. On MBR the second EBR sits at 20480, right behind the first
  // logical partition, which covers 12288 to 20479.
  const std::vector<std::pair<std::uint64_t, std::size_t>> tables =
      gpt ? std::vector<std::pair<std::uint64_t, std::size_t>>{{0, 34}, {last - 32, 33}}
          : std::vector<std::pair<std::uint64_t, std::size_t>>{{0, 1}, {10240, 1}, {20480, 1}};
  // Reads the image file itself instead of asking the disk object, so the comparison shows what
  // was really written.
  auto readTables = [&] {
    std::vector<std::vector<std::uint8_t>> sectors;
    for (const auto& [first, count] : tables) sectors.push_back(testkit::ReadBytes(image, first * 512, count * 512));
    return sectors;
  };
  const auto baseline = readTables();
  const auto dumpBefore = testkit::ReadTable(image);
  // On MBR, 6 is the logical partition behind the second EBR, so deleting it touches the EBR chain
  // and not just the table in sector 0. On GPT, 2 is the middle entry.
  const std::uint32_t number = gpt ? 2 : 6;
  const std::uint32_t id = Partition(*disk_, number)->GetId();
  const std::uint64_t start = Partition(*disk_, number)->FirstSector();

  // SaveAllDiskLayouts and RestoreAllDiskLayouts take no computer, so this one has to be
  // registered for them to reach it.
  da_computer::Register(&computer_);
  ReconcileTableRecords(disk_.get());
  SaveAllDiskLayouts();
  ASSERT_TRUE(disk_->GetTableRecord(kRecordSaved)->HasHolder());

  // A written change: one partition goes, another comes.
  ASSERT_TRUE(Partition(*disk_, number)->DeletePartition(1, nullptr));
  // The record carries a type for each scheme, so one record serves both runs.
  HolderInfoRecord info;
  info.primary = true;
  info.mbrType = 0x83;
  info.typeGuid = PartitionTypeGuid(kGuidBasicData);
  holder* table = gpt ? disk_->GetTableRecord(kRecordCurrent)->schemeHolder
                      : disk_->GetTableRecord(kRecordCurrent)->mbrHolder;
  // Sector 61440 is free in both layouts: the last MBR partition ends before 51200 and the last
  // GPT one before 57344.
  ASSERT_NE(table->CreatePartition(61440, 61440, 8192, info, true), nullptr);
  // Proves that the change reached the image. Without it, a restore that did nothing could still
  // match the baseline.
  ASSERT_NE(testkit::ReadTable(image).partitions.back().start, dumpBefore.partitions.back().start);

  RestoreAllDiskLayouts();
  // The restored partition must come back under its old id as well as at its old place, since
  // other code can refer to a partition by id.
  ASSERT_NE(Partition(*disk_, number), nullptr);
  EXPECT_EQ(Partition(*disk_, number)->GetId(), id);
  EXPECT_EQ(Partition(*disk_, number)->FirstSector(), start);
  // Restoring changes the model alone, so the tables have to be written before the sectors are
  // compared with the baseline.
  WriteAllTables(*disk_);
  EXPECT_EQ(readTables(), baseline);
  const auto dumpAfter = testkit::ReadTable(image);
  ASSERT_EQ(dumpAfter.partitions.size(), dumpBefore.partitions.size());
  for (std::size_t i = 0; i < dumpAfter.partitions.size(); ++i) {
    EXPECT_EQ(dumpAfter.partitions[i].start, dumpBefore.partitions[i].start);
    EXPECT_EQ(dumpAfter.partitions[i].size, dumpBefore.partitions[i].size);
    EXPECT_EQ(dumpAfter.partitions[i].type, dumpBefore.partitions[i].type);
  }
  const testkit::Verdict verdict = gpt ? testkit::VerifyGpt(image) : testkit::VerifyMbr(image);
  EXPECT_TRUE(verdict.ok) << verdict.output;
}

INSTANTIATE_TEST_SUITE_P(Schemes, SaveRestore, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "Gpt" : "Mbr"; });

// Three values for the type of partition 5 are in play: 7 on the disk, 0x0B in the model when it
// is saved, and 0x83 afterwards. The restore has to give 0x0B, which shows that the baseline is
// taken from the model and not from the disk.
TEST_F(SavedLayout, TheBaselineIsTheModelsLayoutWithEditsNotYetWritten) {
  const auto image = dir_ / "disk.img";
  testkit::MakeSparseFile(image, 64 * testkit::kMiB);
  Sfdisk(image, kMbrScript);
  Open(image);
  da_computer::Register(&computer_);
  ReconcileTableRecords(disk_.get());
  ASSERT_TRUE(Partition(*disk_, 5)->SetType(0x0B, false));  // a trial edit, not written
  SaveAllDiskLayouts();
  ASSERT_TRUE(Partition(*disk_, 5)->SetType(0x83, false));
  // The first argument 0 keeps the deletion in the model, unlike the 1 in the test above, which is
  // followed by a changed table on the image.
  ASSERT_TRUE(Partition(*disk_, 1)->DeletePartition(0, nullptr));
  RestoreAllDiskLayouts();
  ASSERT_NE(Partition(*disk_, 1), nullptr);
  EXPECT_EQ(Partition(*disk_, 5)->GetMbrType(), 0x0B);
  // The listing goes by partition number, 1, 2, 3, 5, 6, so index 3 is partition 5.
  EXPECT_EQ(testkit::ReadTable(image).partitions[3].type, "7");  // the disk was never written
}

class TreeCopy : public ::testing::TestWithParam<bool> {};

// The tree of one image disk copied to a blank one of the same size and
// written there reads as the same table.
TEST_P(TreeCopy, CopiedTreeWritesTheSameTableOnAnotherDisk) {
  const bool gpt = GetParam();
  testkit::TempDir dir;
  const auto source = dir / "source.img";
  const auto target = dir / "target.img";
  testkit::MakeSparseFile(source, 64 * testkit::kMiB);
  testkit::MakeSparseFile(target, 64 * testkit::kMiB);
  if (gpt) {
    // Names, types and attribute bit 62 are set so that the copy has more to carry than extents;
    // each of them is checked on the target.
    Sgdisk(source, {"-n", "1:2048:+8M", "-t", "1:ef00", "-c", "1:boot", "-n", "2:20480:+16M", "-t", "2:0700", "-c",
                    "2:data", "-A", "2:set:62", "-n", "3:61440:+4M", "-t", "3:8300"});
  } else {
    Sfdisk(source, kMbrScript);
  }
  plain_computer computer;
  testkit::ImagePlainDisk from(source);
  testkit::ImagePlainDisk to(target);
  computer.AppendDisk(&from);
  computer.AppendDisk(&to);
  // With a computer and no disk named, the scan covers the disks appended above.
  RescanHoldersWithFlags(&computer, false, nullptr, 0, nullptr);
  // A partition that lies in the table itself on GPT, behind an EBR on MBR.
  const std::uint32_t number = gpt ? 2 : 5;
  ASSERT_NE(Partition(from, number), nullptr);
  const std::uint32_t sourceId = Partition(from, number)->GetId();

  // The target record comes first, then the source. The last argument is the disk the copies will
  // belong to; the target's own record is filled in memory, and nothing is on its image until
  // WriteAllTables.
  CopyHolderTree(&computer, to.GetTableRecord(kRecordCurrent), &from, from.GetTableRecord(kRecordCurrent), &to);
  // The signature is set on the disk object apart from the tree copy; the label id is compared
  // below.
  to.SetNtSignature(from.GetNtSignature());
  WriteAllTables(to);

  const auto want = testkit::ReadTable(source);
  const auto got = testkit::ReadTable(target);
  EXPECT_EQ(got.label, want.label);
  EXPECT_EQ(got.id, want.id);
  ASSERT_EQ(got.partitions.size(), want.partitions.size());
  for (std::size_t i = 0; i < want.partitions.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got.partitions[i].number, want.partitions[i].number);
    EXPECT_EQ(got.partitions[i].start, want.partitions[i].start);
    EXPECT_EQ(got.partitions[i].size, want.partitions[i].size);
    EXPECT_EQ(got.partitions[i].type, want.partitions[i].type);
    EXPECT_EQ(got.partitions[i].uuid, want.partitions[i].uuid);
    EXPECT_EQ(got.partitions[i].name, want.partitions[i].name);
  }
  if (gpt) {
    // sgdisk's own listing, all but the line that names the file.
    auto listing = [](const std::filesystem::path& image) {
      const std::string out = testkit::RunOk({testkit::FindTool("sgdisk"), "-p", image.string()});
      return out.substr(out.find('\n'));
    };
    EXPECT_EQ(listing(target), listing(source));
    // Run is used here and not RunOk because the verdict is in the tool's text, which is then
    // shown if the check fails.
    const auto verify = testkit::Run({testkit::FindTool("sgdisk"), "-v", target.string()});
    EXPECT_NE(verify.out.find("No problems found"), std::string::npos) << verify.out;
    const auto attributes = testkit::Run({testkit::FindTool("sgdisk"), "-A", "2:show", target.string()});
    EXPECT_NE(attributes.out.find("62"), std::string::npos) << attributes.out;
  } else {
    EXPECT_TRUE(testkit::VerifyMbr(target).ok) << testkit::VerifyMbr(target).output;
  }
  // The copies belong to the other disk: new ids, and the source is untouched.
  ASSERT_NE(Partition(to, number), nullptr);
  EXPECT_NE(Partition(to, number)->GetId(), sourceId);
  EXPECT_EQ(Partition(to, number)->Disk(), &to);
  EXPECT_EQ(Partition(from, number)->GetId(), sourceId);
}

INSTANTIATE_TEST_SUITE_P(Schemes, TreeCopy, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "Gpt" : "Mbr"; });

// A 32 MiB image with one NTFS-type partition at 2048, walked.
struct OnePartitionDisk {
  OnePartitionDisk() {
    testkit::MakeSparseFile(image, 32 * testkit::kMiB);
    Sfdisk(image, "label: dos\nstart=2048, size=8192, type=7\n");
    disk = std::make_unique<testkit::ImagePlainDisk>(image);
    // There is no computer here: the disk is scanned on its own.
    RescanHoldersWithFlags(nullptr, false, disk.get(), 0, nullptr);
  }
  testkit::TempDir dir;
  // Declared after dir because its initialiser uses it, and before disk, which the constructor
  // opens from it.
  std::filesystem::path image = dir / "disk.img";
  std::unique_ptr<testkit::ImagePlainDisk> disk;
};

TEST(HolderCopy, SameDiskSharesTheVolumeAndTheIdAnotherDiskDoesNot) {
  OnePartitionDisk one;
  testkit::ImagePlainDisk& disk = *one.disk;
  // This second disk object opens the very same image. What separates the two copies below is
  // therefore the disk object they are made for, not any difference in content.
  testkit::ImagePlainDisk other(one.image);
  holder* partition = Partition(disk, 1);
  ASSERT_NE(partition, nullptr);
  // The holder takes over the reference that comes with new, so the count is 1 here and 2 once a
  // copy shares the volume.
  auto* volume = new vol_handler(0);
  partition->SetVolHandler(volume);
  // 3 differs from the partition's number in the table, which is 1, so the checks can tell the two
  // numbers apart.
  partition->SetNumber(3);
  partition->SetLetter('E');

  PartitionTableRecord same;
  // No target disk is given, so the copies stay with the source disk and keep volume, id, number
  // and letter.
  CopyHolderTree(nullptr, &same, &disk, disk.GetTableRecord(kRecordCurrent));
  auto* sameMbr = dynamic_cast<MbrTableHolder*>(same.mbrHolder);
  ASSERT_NE(sameMbr, nullptr);
  holder* sameCopy = sameMbr->Entries()[0].owned;
  ASSERT_NE(sameCopy, nullptr);
  EXPECT_EQ(sameCopy->VolHandler(), volume);
  EXPECT_EQ(volume->RefCount(), 2u);
  EXPECT_EQ(sameCopy->GetId(), partition->GetId());
  EXPECT_EQ(sameCopy->GetNumber(), 3u);
  EXPECT_EQ(sameCopy->GetLetter(), 'E');
  EXPECT_EQ(sameCopy->Parent(), sameMbr);

  PartitionTableRecord elsewhere;
  CopyHolderTree(nullptr, &elsewhere, &disk, disk.GetTableRecord(kRecordCurrent), &other);
  holder* otherCopy = dynamic_cast<MbrTableHolder*>(elsewhere.mbrHolder)->Entries()[0].owned;
  ASSERT_NE(otherCopy, nullptr);
  EXPECT_EQ(otherCopy->VolHandler(), nullptr);
  EXPECT_EQ(otherCopy->GetNumber(), 0u);
  EXPECT_NE(otherCopy->GetId(), partition->GetId());
  EXPECT_EQ(volume->RefCount(), 2u);

  // A clone stands alone: it keeps extent, id and table number but has neither parent nor volume,
  // and the caller owns it.
  std::unique_ptr<holder> clone(partition->Clone());
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(clone->FirstSector(), 2048u);
  EXPECT_EQ(clone->SectorCount(), 8192u);
  EXPECT_EQ(clone->GetId(), partition->GetId());
  EXPECT_EQ(clone->GetNumberInScheme(0), 1u);
  EXPECT_EQ(clone->Parent(), nullptr);
  EXPECT_EQ(clone->VolHandler(), nullptr);
  EXPECT_FALSE(clone->IsFreeSpace());

  // Holders in a local record are destroyed by this call. The same-disk copy then drops its
  // reference, taking the count from 2 to 1; the other copy had none.
  plain_disk::DestroyRecordHolders(same);
  plain_disk::DestroyRecordHolders(elsewhere);
  EXPECT_EQ(volume->RefCount(), 1u);
}

TEST(HolderCopy, ALayoutIsNotCopiedToADiskThatCannotHoldIt) {
  testkit::TempDir dir;
  const auto source = dir / "source.img";
  testkit::MakeSparseFile(source, 64 * testkit::kMiB);
  testkit::MakeSparseFile(dir / "small.img", 16 * testkit::kMiB);
  testkit::MakeSparseFile(dir / "wide.img", 64 * testkit::kMiB);
  Sfdisk(source, kMbrScript);
  testkit::ImagePlainDisk from(source);
  // The two targets fail for different reasons. 16 MiB is 32768 sectors, but the source's last
  // partition reaches 51200; the other disk has the same size in bytes but sectors of 4096 bytes.
  testkit::ImagePlainDisk small(dir / "small.img");
  testkit::ImagePlainDisk wide(dir / "wide.img", 4096);
  RescanHoldersWithFlags(nullptr, false, &from, 0, nullptr);
  for (testkit::ImagePlainDisk* target : {&small, &wide}) {
    // Gives the target a table of its own first, so that a refused copy has something to leave in
    // place.
    ASSERT_TRUE(ClearToMbr(target, 0, false).IsOk());
    PartitionTableRecord* record = target->GetTableRecord(kRecordCurrent);
    holder* before = record->mbrHolder;
    EXPECT_FALSE(CopyHolderTree(nullptr, record, &from, from.GetTableRecord(kRecordCurrent), target));
    EXPECT_EQ(record->mbrHolder, before);  // untouched
  }
  // The counter-check: the same tree is accepted when no other disk is named, so the refusals
  // above come from the targets.
  PartitionTableRecord fits;
  EXPECT_TRUE(CopyHolderTree(nullptr, &fits, &from, from.GetTableRecord(kRecordCurrent)));
  plain_disk::DestroyRecordHolders(fits);
}

TEST(DeletedPartitionRecord, DroppingTheRecordReleasesTheVolumeItWasHanded) {
  OnePartitionDisk one;
  testkit::ImagePlainDisk& disk = *one.disk;
  auto* volume = new vol_handler(0);
  volume->AddRef();  // the test's own reference
  Partition(disk, 1)->SetVolHandler(volume);
  {
    // The inner block sets the record's lifetime. Deleting moves the partition's reference into
    // the record, so the count stays at 2 (test and record) and falls to 1 when the record is
    // destroyed.
    HolderInfoRecord out;
    ASSERT_TRUE(Partition(disk, 1)->DeletePartition(0, &out));
    EXPECT_EQ(out.volume, volume);
    EXPECT_EQ(out.wantedMbrSlot, 0);
    EXPECT_EQ(out.mbrType, 0x07);
    EXPECT_EQ(volume->RefCount(), 2u);
  }
  EXPECT_EQ(volume->RefCount(), 1u);
  volume->ReleaseRef();
}

// Moves an MBR entry; the sfdisk dump lists the partitions by slot.
TEST(MbrSlots, MovingAnEntryKeepsItsSectorsAndMakesRoom) {
  // Slots count from 0 here, while partition numbers count from 1, hence the + 1 and - 1 further
  // down.
  struct Case {
    const char* what;
    std::vector<std::uint64_t> starts;  // slots 0.. in order; 0 leaves the slot empty
    std::uint32_t from, to;
    std::vector<std::uint64_t> want;  // starts by slot after the move
  };
  // Moving slot 2 to 0 shifts slots 0 and 1 up by one; moving 0 to 2 shifts 1 and 2 down and
  // leaves slot 3 alone. Moving to an empty slot shifts nothing and leaves the old slot empty.
  const std::vector<Case> cases = {
      {"to an empty slot", {2048, 10240}, 0, 3, {0, 10240, 0, 2048}},
      {"down, the others make room", {2048, 10240, 18432}, 2, 0, {18432, 2048, 10240, 0}},
      {"up past a used slot", {2048, 10240, 18432, 26624}, 0, 2, {10240, 18432, 2048, 26624}},
      {"to the slot it holds", {2048, 10240}, 1, 1, {2048, 10240, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::TempDir dir;
    const auto image = dir / "disk.img";
    testkit::MakeSparseFile(image, 32 * testkit::kMiB);
    std::string script = "label: dos\nlabel-id: 0x01020304\n";
    for (std::uint64_t start : c.starts) {
      script += start ? "start=" + std::to_string(start) + ", size=8192, type=83\n" : "\n";
    }
    Sfdisk(image, script);
    plain_computer computer;
    testkit::ImagePlainDisk disk(image);
    computer.AppendDisk(&disk);
    RescanHoldersWithFlags(&computer, false, &disk, 0, nullptr);
    holder* moving = Partition(disk, c.from + 1);
    ASSERT_NE(moving, nullptr);
    // With true the move is written at once, so the image can be judged right after it. The holder
    // object itself stays in use and reports its new slot.
    moving->MoveToSlot(c.to, true);
    EXPECT_EQ(moving->EntryIndex(), c.to);
    EXPECT_EQ(moving->GetNumberInScheme(0), c.to + 1);

    const auto verdict = testkit::VerifyMbr(image);
    EXPECT_TRUE(verdict.ok) << verdict.output;
    // Starts at zero so that a slot missing from the listing compares equal to a 0 in the expected
    // row.
    std::vector<std::uint64_t> got(4, 0);
    for (const auto& p : testkit::ReadTable(image).partitions) {
      // The range is asserted, not just expected, because the number becomes an index into four
      // elements.
      ASSERT_GE(p.number, 1);
      ASSERT_LE(p.number, 4);
      got[static_cast<std::size_t>(p.number - 1)] = p.start;
      EXPECT_EQ(p.size, 8192u);
    }
    std::vector<std::uint64_t> want = c.want;
    want.resize(4, 0);
    EXPECT_EQ(got, want);
  }
}

// A volume that records what it was created from.
class RecordingVolume : public vol_handler {
 public:
  // Keeps a copy of the whole record for the checks, and counts the calls so that a missing or
  // repeated creation shows.
  Common::Error VolCreateExInt(stddisk*, std::uint8_t letter, const VolumeCreateRecord& record) override {
    ++creates;
    seen = record;
    seenLetter = letter;
    return {};
  }
  int creates = 0;
  VolumeCreateRecord seen;
  std::uint8_t seenLetter = 0;
};

TEST(VolumeCreation, AWrittenPartitionCreatesItsVolumeFromTheHolder) {
  // Creating a volume from no holder is refused with an error code instead of being passed on.
  EXPECT_EQ(vol_handler(0).VolCreate(nullptr).GetCode(), 0x10006Cu);
  testkit::TempDir dir;
  const auto image = dir / "disk.img";
  testkit::MakeSparseFile(image, 64 * testkit::kMiB);
  Sgdisk(image, {"-n", "1:2048:+8M", "-t", "1:0700"});
  plain_computer computer;
  testkit::ImagePlainDisk disk(image);
  computer.AppendDisk(&disk);
  RescanHoldersWithFlags(&computer, false, &disk, 0, nullptr);
  holder* leading = disk.GetTableRecord(kRecordCurrent)->schemeHolder;
  ASSERT_NE(leading, nullptr);

  // The same request is made twice, first in the model alone and then written. The holder gets its
  // volume both times, but VolCreateExInt runs just for the written one.
  for (bool write : {false, true}) {
    SCOPED_TRACE(write);
    auto* volume = new RecordingVolume;
    volume->AddRef();  // kept for the checks below
    HolderInfoRecord info;
    info.typeGuid = PartitionTypeGuid(kGuidBasicData);
    info.name = u"backup";
    info.gptAttributes = 1ull << 62;
    info.letter = 'F';
    info.volume = volume;
    // Each pass has its own free extent, since the first partition remains in the model: it covers
    // 20480 to 28671, and the second starts at 40960.
    const std::uint64_t first = write ? 40960 : 20480;
    holder* created = leading->CreatePartition(first, 0, 8192, info, write);
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(created->VolHandler(), volume);
    EXPECT_EQ(volume->creates, write ? 1 : 0);
    if (write) {
      EXPECT_EQ(volume->seen.firstSector, first);
      EXPECT_EQ(volume->seen.sectorCount, 8192u);
      EXPECT_EQ(volume->seen.typeGuid, PartitionTypeGuid(kGuidBasicData));
      // The test sets no unique GUID itself, so the volume's is compared with the one info holds
      // after the call.
      EXPECT_EQ(volume->seen.partitionGuid, info.uniqueGuid);
      EXPECT_EQ(volume->seen.gptAttributes, 1ull << 62);
      EXPECT_EQ(volume->seen.name, u"backup");
      EXPECT_EQ(volume->seenLetter, 'F');
    }
    volume->ReleaseRef();
  }
}

// The counters are global to the process, so the first restore has no effect only as long as
// nothing has saved them before.
TEST(GlobalCounters, RestoreSetsEveryTableBackToItsSavedValue) {
  FacadeCounterTable(0).counter = 7;
  FacadeCounterTable(1).counter = 3;
  RestoreGlobalCounters();  // nothing saved yet: nothing changes
  EXPECT_EQ(FacadeCounterTable(0).counter, 7u);
  SaveGlobalCounters();
  // This id is drawn after the save and the next call below draws another. The restore must rewind
  // both, so the last call gives this id again.
  const std::uint32_t next = NewHolderId(kIdsMade);
  FacadeCounterTable(0).counter = 11;
  FacadeCounterTable(1).counter = 12;
  NewHolderId(kIdsMade);
  RestoreGlobalCounters();
  EXPECT_EQ(FacadeCounterTable(0).counter, 7u);
  EXPECT_EQ(FacadeCounterTable(1).counter, 3u);
  EXPECT_EQ(NewHolderId(kIdsMade), next);
}

TEST(HolderCopy, RawAndUnsupportedLayoutsCopyTheirTopHolders) {
  testkit::TempDir dir;
  testkit::MakeSparseFile(dir / "a.img", 8 * testkit::kMiB);
  testkit::MakeSparseFile(dir / "b.img", 16 * testkit::kMiB);
  testkit::ImagePlainDisk disk(dir / "a.img");
  testkit::ImagePlainDisk other(dir / "b.img");

  ASSERT_TRUE(ClearToRaw(&disk).IsOk());
  HolderInfoRecord info;
  auto* meta = dynamic_cast<RawMetaHolder*>(disk.GetTableRecord(kRecordCurrent)->schemeHolder);
  // GetSize is the last sector's number, so the count for the whole disk is one more.
  ASSERT_NE(meta->CreatePartition(0, 0, disk.GetSize() + 1, info, false), nullptr);
  PartitionTableRecord copied;
  CopyHolderTree(nullptr, &copied, &disk, disk.GetTableRecord(kRecordCurrent), &other);
  auto* metaCopy = dynamic_cast<RawMetaHolder*>(copied.schemeHolder);
  ASSERT_NE(metaCopy, nullptr);
  EXPECT_EQ(copied.tableKind, kTableRaw);
  ASSERT_NE(metaCopy->Partition(), nullptr);
  EXPECT_EQ(metaCopy->Partition()->Disk(), &other);
  // A raw partition is fitted to its new disk, not copied with its old size: 16384 sectors on the
  // 8 MiB source become 32768 on the 16 MiB one.
  EXPECT_EQ(metaCopy->Partition()->SectorCount(), other.GetSize() + 1);  // the whole other disk
  plain_disk::DestroyRecordHolders(copied);

  ASSERT_TRUE(ClearToUnsupported(&disk).IsOk());
  // The record is used again, which works because its raw holders were destroyed just before.
  CopyHolderTree(nullptr, &copied, &disk, disk.GetTableRecord(kRecordCurrent), &other);
  EXPECT_NE(dynamic_cast<UnsupHolder*>(copied.schemeHolder), nullptr);
  EXPECT_EQ(copied.tableKind, kTableUnsupported);
  EXPECT_EQ(copied.schemeCode, kSchemeUnrecognised);
  plain_disk::DestroyRecordHolders(copied);
}

// A volume of a dynamic disk as a partition-like holder.
class VolumeHolder : public BasePartitionHolder {
 public:
  // The holder base is virtual, so this class has to construct it itself; BasePartitionHolder's
  // own initialiser for it would be ignored here. Every volume made this way is 100 sectors long.
  VolumeHolder(stddisk* disk, std::uint64_t first, std::uint32_t id)
      : holder(disk, first, 100), BasePartitionHolder(id) {}
};

// Writes free space as 0, so one comparison covers both the order of the volumes and the place of
// the free space.
std::vector<std::uint32_t> Ids(const HolderList& list) {
  std::vector<std::uint32_t> ids;
  for (holder* h = list.first; h; h = h->Next()) ids.push_back(h->IsFreeSpace() ? 0 : h->GetId());
  return ids;
}

TEST(DynamicLayout, RestorePutsDeletedVolumesBackInIdOrderAndDropsNewOnes) {
  plain_computer computer;
  disk_easy_vol* disk = FindOrAddEasyVolumeDisk(&computer, "group", kEasyVolDynamic);
  ASSERT_NE(disk, nullptr);
  std::unique_ptr<disk_easy_vol> owned(disk);  // the computer's list does not own its disks
  HolderList& list = disk->CurrentHolders();
  list.Append(new VolumeHolder(disk, 0, 301));
  list.Append(new VolumeHolder(disk, 100, 303));
  list.Append(new VolumeHolder(disk, 200, 305));
  list.Append(new holder(disk, 300, 50));
  // These two pointers are kept to show later that the restore left the surviving holders in place
  // instead of replacing them with clones.
  holder* first = list.first;
  holder* last = list.first->Next()->Next();
  auto* volume = new vol_handler(0);
  first->SetVolHandler(volume);

  SaveDiskLayouts(&computer);
  EXPECT_EQ(Ids(disk->SavedHolders()), (std::vector<std::uint32_t>{301, 303, 305, 0}));

  holder* gone = first->Next();
  // Remove just takes the holder off the list; deleting it remains the caller's task.
  list.Remove(gone);
  delete gone;
  // The list now reads 301, 305, 0, 307. Restoring must put 303 back between its neighbours, drop
  // 307 and leave the free space last.
  list.Append(new VolumeHolder(disk, 400, 307));
  RestoreDiskLayouts(&computer);
  EXPECT_EQ(Ids(list), (std::vector<std::uint32_t>{301, 303, 305, 0}));
  // Volumes that stayed are the same holders with their volumes.
  EXPECT_EQ(list.first, first);
  EXPECT_EQ(first->VolHandler(), volume);
  EXPECT_EQ(list.first->Next()->Next(), last);
  EXPECT_EQ(list.first->Next()->FirstSector(), 100u);

  // Nothing kept: the clones come in id order.
  HolderList none;
  HolderList saved;
  // Appended as 9 and then 7, against the id order, so that the result 7, 9 can't come from
  // copying the saved order.
  saved.Append(new VolumeHolder(disk, 0, 9));
  saved.Append(new VolumeHolder(disk, 0, 7));
  RestoreDynamicLayout(none, saved);
  EXPECT_EQ(Ids(none), (std::vector<std::uint32_t>{7, 9}));
  // Both lists are emptied by hand. The restored holders are clones, so each list deletes its own
  // objects and none is deleted twice.
  for (HolderList* l : {&none, &saved}) {
    while (holder* h = l->last) {
      l->Remove(h);
      delete h;
    }
  }
}

}  // namespace
