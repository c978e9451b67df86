// Thinned file systems: the identity of a source and filter description,
// and the figures and the copy of a FAT partition with files left out, which
// fsck.fat and mtools judge against the same volume with those files deleted
// by mtools.
#include "core/da_api/thinned_fs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/da_api/da_api.h"
#include "core/da_api/context.h"
#include "core/da_api/fs_records.h"
#include "core/da_api/holder_data.h"
#include "core/da_api/tests/facade_fixture.h"
#include "core/da_api/tests/fat_partition_disk.h"
#include "core/fdisk/holder.h"
#include "core/fdisk/queries.h"
#include "core/file/dir.h"
#include "core/file/file.h"
#include "core/file/filesys/mount/mount.h"
#include "testing/image_disk.h"
#include "testing/ntfs_images.h"
#include "testing/resizer_records.h"
#include "testing/fixture_cache.h"

namespace thinned_fs_test {
namespace {

// A filter description: the 32-bit total length, then the rules text.
std::vector<std::uint8_t> Description(const std::u16string& rules) {
  std::vector<std::uint8_t> block(4 + rules.size() * 2);
  const auto total = static_cast<std::uint32_t>(block.size());
  for (int i = 0; i < 4; ++i) block[i] = static_cast<std::uint8_t>(total >> (8 * i));
  std::memcpy(block.data() + 4, rules.data(), rules.size() * 2);
  return block;
}

// Copies `record`'s partition through the thinned copy into a new image of
// `bytes` at `copy`, as a file system of `kind`; the copy's error.
Common::Error CopyThrough(thinned_fs& thinned, const DaFsRecord& record, const std::filesystem::path& copy,
                          std::uint64_t bytes, resizer::FSKind kind) {
  testkit::MakeSparseFile(copy, bytes);
  testkit::ImageDisk target(copy);
  resizer::PartitionParameters to = testkit::PlaceRecord(&target, 0, bytes / 512);
  resizer::PartitionParameters from = record.params;
  resizer::TargetParameters wanted;
  wanted.kind = kind;
  return thinned.FilteredCopy(to, from, wanted);
}

TEST(ThinnedFs, TheHashFollowsEveryByteOfTheRules) {
  const std::uint8_t bytes[] = {'a', 'b', 'c', 0x00, 0xFF};
  EXPECT_EQ(ThinnedFilterHash(bytes), 0x76C4124Fu);  // worked out by hand in Python
  EXPECT_EQ(ThinnedFilterHash({}), 0u);
}

TEST(ThinnedFs, OneObjectPerSourceAndDescription) {
  DaReleaseAllThinnedFs();
  auto source = std::make_shared<DaFsRecord>();
  auto other = std::make_shared<DaFsRecord>();
  const std::vector<std::uint8_t> rules = Description(u"*.tmp;*.bak");
  thinned_fs* first = GetThinnedFs(source, rules, 7);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->DestinationValue(), 7u);
  EXPECT_EQ(first->Filter().NameRules(), (std::vector<std::u16string>{u"*.tmp", u"*.bak"}));
  EXPECT_EQ(GetThinnedFs(source, rules, 9), first);
  EXPECT_NE(GetThinnedFs(other, rules, 7), first);
  std::vector<std::uint8_t> changed = rules;
  changed.back() ^= 1;
  EXPECT_NE(GetThinnedFs(source, changed, 7), first);
  EXPECT_EQ(DaThinnedFsCount(), 3u);

  // Nothing for a missing source or description, or a length that does not fit.
  EXPECT_EQ(GetThinnedFs(nullptr, rules, 0), nullptr);
  EXPECT_EQ(GetThinnedFs(source, {}, 0), nullptr);
  std::vector<std::uint8_t> tooLong = rules;
  tooLong[0] = static_cast<std::uint8_t>(tooLong.size() + 1);
  EXPECT_EQ(GetThinnedFs(source, tooLong, 0), nullptr);
  EXPECT_EQ(DaThinnedFsCount(), 3u);
  DaReleaseAllThinnedFs();
  EXPECT_EQ(DaThinnedFsCount(), 0u);
}

class ThinnedFsFacade : public FacadeTest {
 protected:
  void SetUp() override {
    FacadeTest::SetUp();
    const testkit::FatPartitionDisk disk = testkit::FatPartitionDisk::Make(
        dir_.path(), "THINNED",
        {{"GONE/A.BIN", std::string(300000, 'a')},
         {"GONE/DEEP/B.BIN", std::string(70000, 'b')},
         {"KEEP/C.TXT", std::string(9000, 'c')},
         {"draft.tmp", std::string(50000, 't')},
         {"draft.txt", "kept"}});
    volume_ = disk.volume;
    image_ = disk.image;
    Drives("image " + image_.string() + " bus=usb\n");
    Start();
    id_ = SelectStart(testkit::FatPartitionDisk::kStart);
    ASSERT_NE(id_, 0u);
    record_ = GetDaFsRecord(FindHolderById(static_cast<std::uint32_t>(id_)), false);
    ASSERT_TRUE(record_);
    ASSERT_TRUE(record_->params.error.IsOk());
  }
  void TearDown() override {
    record_.reset();
    FacadeTest::TearDown();
  }

  // Writes a file of `bytes` bytes through the engine's own driver, under
  // the volume lock a writer takes.
  void WriteThroughTheDriver(const char16_t* name, std::uint32_t bytes) {
    holder* h = FindHolderById(static_cast<std::uint32_t>(id_));
    ASSERT_TRUE(h->LockVolume(1, true));
    {
      std::unique_ptr<i_dir> root(MountProbeSet::kFull.OpenVolumeDirectory(static_cast<std::uint32_t>(id_), 0));
      auto* writable = dynamic_cast<rio_dir*>(root.get());
      ASSERT_NE(writable, nullptr);
      std::unique_ptr<rio_file> file(writable->Create(name, false, nullptr));
      ASSERT_TRUE(file && !file->Failed());
      const std::string data(bytes, 'n');
      file->Write(data.data(), bytes);
      ASSERT_FALSE(file->Failed());
    }
    FlushMountMap();
    h->UnlockVolume(3);
  }
  static std::uint64_t Clusters(std::uint32_t bytes) {
    return (bytes + testkit::FatPartitionDisk::kClusterBytes - 1) / testkit::FatPartitionDisk::kClusterBytes;
  }

  std::filesystem::path volume_, image_;
  std::uint64_t id_ = 0;
  std::shared_ptr<DaFsRecord> record_;
};

TEST_F(ThinnedFsFacade, FiguresAndCopyLeaveOutWhatTheRulesName) {
  // What the volume looks like with the left-out files deleted by mtools.
  const auto pruned = dir_ / "pruned.img";
  testkit::CopyImage(volume_, pruned);
  testkit::RunOk({testkit::FindTool("mdeltree"), "-i", pruned.string(), "::GONE"});
  testkit::RunOk({testkit::FindTool("mdel"), "-i", pruned.string(), "::draft.tmp"});
  const testkit::FatCheck expected = testkit::CheckFatCounting(pruned);
  ASSERT_TRUE(expected.ok) << expected.output;

  const std::string id = std::to_string(id_);
  thinned_fs* thinned = GetThinnedFs(record_, Description(u"*.TMP;GONE"), 0);
  ASSERT_NE(thinned, nullptr);
  bool detected = false;
  const Common::Error error = thinned->Detect(0, detected);
  ASSERT_TRUE(error.IsOk()) << std::hex << error.GetCode();
  EXPECT_TRUE(detected);
  EXPECT_TRUE(thinned->HasResizerState());
  EXPECT_EQ(thinned->freeBlocks * thinned->sectorsPerBlock * 512,
            static_cast<std::uint64_t>(expected.freeClusters) * testkit::FatPartitionDisk::kClusterBytes);
  EXPECT_LT(record_->params.freeBlocks, thinned->freeBlocks);  // the source's own figures stay
  EXPECT_EQ(thinned->startSector, testkit::FatPartitionDisk::kStart);

  // The copy into a partition of its own.
  const auto copy = dir_ / "copy.img";
  const std::string before = testkit::Sha256File(image_);
  const Common::Error copied = CopyThrough(*thinned, *record_, copy, 24 * testkit::kMiB, resizer::kFSFAT16);
  ASSERT_TRUE(copied.IsOk()) << std::hex << copied.GetCode();
  EXPECT_EQ(testkit::Sha256File(image_), before);
  const testkit::Verdict fsck = testkit::CheckFat(copy);
  EXPECT_TRUE(fsck.ok) << fsck.output;
  EXPECT_EQ(testkit::ReadFatFiles(copy), testkit::ReadFatFiles(pruned));
}

TEST_F(ThinnedFsFacade, AFailedDetectionLeavesNoStateAndAResetComputesAgain) {
  thinned_fs* thinned = GetThinnedFs(record_, Description(u"GONE"), 0);
  ASSERT_NE(thinned, nullptr);
  // The walk cannot examine the items while nothing opens the volume: the
  // resizer stops, and no state stays for a copy.
  SetVolumeRootOpener([](std::uint64_t, std::uint32_t) -> i_dir* { return nullptr; });
  bool detected = true;
  EXPECT_TRUE(thinned->Detect(0, detected).HasError());
  EXPECT_FALSE(detected);
  EXPECT_FALSE(thinned->HasResizerState());
  SetVolumeRootOpener({});

  ASSERT_TRUE(thinned->Detect(0, detected).IsOk());
  EXPECT_TRUE(detected);
  const std::uint64_t freeAfter = thinned->freeBlocks;
  thinned->ResetWriteCounter();
  ASSERT_TRUE(thinned->Detect(0, detected).IsOk());
  EXPECT_TRUE(detected);
  EXPECT_EQ(thinned->freeBlocks, freeAfter);
}

// Files written through the engine's own driver after the figures were
// computed: each time the next detection computes them again, and the new
// file's clusters are no longer counted free.
TEST_F(ThinnedFsFacade, AWriteToTheSourceMakesTheFiguresComeAgain) {
  thinned_fs* thinned = GetThinnedFs(record_, Description(u"GONE"), 0);
  ASSERT_NE(thinned, nullptr);
  bool detected = false;
  ASSERT_TRUE(thinned->Detect(0, detected).IsOk());
  ASSERT_TRUE(detected);
  constexpr std::uint32_t kNewBytes = 200000;
  for (const char16_t* name : {u"NEW1.BIN", u"NEW2.BIN"}) {
    const std::uint64_t freeBefore = thinned->freeBlocks;
    WriteThroughTheDriver(name, kNewBytes);
    ASSERT_TRUE(thinned->Detect(0, detected).IsOk());
    EXPECT_TRUE(detected);
    EXPECT_NE(thinned->LastWriteCounter(), 0u);
    EXPECT_EQ(thinned->freeBlocks, freeBefore - Clusters(kNewBytes));
  }
  const auto now = dir_ / "now.img";
  testkit::CopyOut(image_, testkit::FatPartitionDisk::kStart * 512, testkit::FatPartitionDisk::kSectors * 512, now);
  EXPECT_TRUE(testkit::CheckFat(now).ok);
  EXPECT_EQ(testkit::ReadFatFiles(now).at("NEW2.BIN"), std::string(kNewBytes, 'n'));
}

// The partition's façade data linked to a thinned copy: its write-counter
// hooks reach the copy (and change nothing while the journal is replayed),
// and a refresh after a write takes the copy's new figures, not the whole
// file system's.
TEST_F(ThinnedFsFacade, TheFacadeDataFollowsItsThinnedCopy) {
  thinned_fs* thinned = GetThinnedFs(record_, Description(u"GONE"), 0);
  ASSERT_NE(thinned, nullptr);
  std::shared_ptr<virt_fs> data = GetHolderUserData(FindHolderById(static_cast<std::uint32_t>(id_)));
  ASSERT_TRUE(data);
  data->thinned = DaShareThinnedFs(thinned);
  ASSERT_EQ(data->Thinned(), thinned);
  WriteThroughTheDriver(u"FIRST.BIN", 50000);
  bool detected = false;
  ASSERT_TRUE(thinned->Detect(0, detected).IsOk());
  const std::uint64_t counter = thinned->LastWriteCounter();
  ASSERT_NE(counter, 0u);

  DaCtx().suppress = 1;
  data->ResetWriteCounter();
  EXPECT_EQ(thinned->LastWriteCounter(), counter);
  DaCtx().suppress = 0;
  data->ResetWriteCounter();
  EXPECT_EQ(thinned->LastWriteCounter(), 0u);
  data->ResyncWriteCounter();
  EXPECT_EQ(thinned->LastWriteCounter(), counter);
  ASSERT_TRUE(thinned->Detect(0, detected).IsOk());
  EXPECT_FALSE(detected);  // resynced: nothing was written since

  constexpr std::uint32_t kNewBytes = 120000;
  const std::uint64_t freeBefore = thinned->freeBlocks;
  WriteThroughTheDriver(u"SECOND.BIN", kNewBytes);
  bool changed = false;
  ASSERT_TRUE(DaPartitionDataRefreshFs(*data, &changed).IsOk());
  EXPECT_TRUE(changed);
  EXPECT_EQ(data->params.freeBlocks, freeBefore - Clusters(kNewBytes));
  EXPECT_EQ(data->params.freeBlocks, thinned->freeBlocks);

  // The link does not outlive the list.
  DaReleaseAllThinnedFs();
  EXPECT_EQ(data->Thinned(), nullptr);
  data->ResetWriteCounter();
}

// Locking the partition's volume tells its façade data: a write made before
// the lock is still seen while the volume stays locked (a locked volume is
// otherwise taken as unchanged), and the figures come out as fsck.fat counts
// them. While the journal is replayed the lock changes nothing, so the
// planned figures stay until the volume is unlocked again.
TEST_F(ThinnedFsFacade, LockingTheVolumeKeepsAWriteMadeBeforeIt) {
  holder* h = FindHolderById(static_cast<std::uint32_t>(id_));
  std::shared_ptr<virt_fs> data = GetHolderUserData(h);
  ASSERT_TRUE(data);
  ASSERT_EQ(data->Description(), record_.get());
  bool changed = false;
  ASSERT_TRUE(DaPartitionDataRefreshFs(*data, &changed).IsOk());
  const auto counted = [&] {
    const auto now = dir_ / "now.img";
    std::filesystem::remove(now);
    testkit::CopyOut(image_, testkit::FatPartitionDisk::kStart * 512, testkit::FatPartitionDisk::kSectors * 512, now);
    const testkit::FatCheck check = testkit::CheckFatCounting(now);
    EXPECT_TRUE(check.ok) << check.output;
    return static_cast<std::uint64_t>(check.freeClusters) * testkit::FatPartitionDisk::kClusterBytes;
  };
  const auto freeBytes = [&] { return data->params.freeBlocks * data->params.sectorsPerBlock * 512; };

  constexpr std::uint32_t kNewBytes = 150000;
  const std::uint64_t freeBefore = data->params.freeBlocks;
  WriteThroughTheDriver(u"BEFORE.BIN", kNewBytes);
  ASSERT_TRUE(h->LockVolume(1, true));
  EXPECT_NE(record_->pendingWriteCounter, 0u);
  ASSERT_TRUE(DaPartitionDataRefreshFs(*data, &changed).IsOk());
  EXPECT_TRUE(changed);
  EXPECT_EQ(data->params.freeBlocks, freeBefore - Clusters(kNewBytes));
  EXPECT_EQ(freeBytes(), counted());
  h->UnlockVolume(3);
  EXPECT_EQ(record_->pendingWriteCounter, 0u);

  // Planning: the lock notes nothing, and the locked volume keeps the
  // figures the plan was made with.
  const std::uint64_t planned = data->params.freeBlocks;
  DaCtx().suppress = 1;
  WriteThroughTheDriver(u"PLANNED.BIN", kNewBytes);
  ASSERT_TRUE(h->LockVolume(1, true));
  EXPECT_EQ(record_->pendingWriteCounter, 0u);
  ASSERT_TRUE(DaPartitionDataRefreshFs(*data, &changed).IsOk());
  EXPECT_FALSE(changed);
  EXPECT_EQ(data->params.freeBlocks, planned);
  h->UnlockVolume(3);
  DaCtx().suppress = 0;

  // Unlocked, the write is found.
  ASSERT_TRUE(DaPartitionDataRefreshFs(*data, &changed).IsOk());
  EXPECT_TRUE(changed);
  EXPECT_EQ(data->params.freeBlocks, planned - Clusters(kNewBytes));
  EXPECT_EQ(freeBytes(), counted());
}

// A thinned copy whose figures were computed before a write: locking the
// volume afterwards must not pass the write off as one the figures already
// hold. Under the lock both the figures (fsck.fat's free count of the volume
// with the left-out files deleted by mtools) and a filtered copy carry the
// new file.
TEST_F(ThinnedFsFacade, ALockAfterAWriteStillRecomputesTheThinnedCopy) {
  holder* h = FindHolderById(static_cast<std::uint32_t>(id_));
  std::shared_ptr<virt_fs> data = GetHolderUserData(h);
  ASSERT_TRUE(data);
  thinned_fs* thinned = GetThinnedFs(record_, Description(u"GONE"), 0);
  ASSERT_NE(thinned, nullptr);
  data->thinned = DaShareThinnedFs(thinned);
  bool changed = false;
  ASSERT_TRUE(DaPartitionDataRefreshFs(*data, &changed).IsOk());
  ASSERT_TRUE(changed);
  const std::uint64_t freeBefore = data->params.freeBlocks;

  constexpr std::uint32_t kNewBytes = 150000;
  WriteThroughTheDriver(u"BEFORE.BIN", kNewBytes);
  ASSERT_TRUE(h->LockVolume(1, true));
  ASSERT_TRUE(DaPartitionDataRefreshFs(*data, &changed).IsOk());
  EXPECT_TRUE(changed);
  EXPECT_EQ(data->params.freeBlocks, freeBefore - Clusters(kNewBytes));

  // The volume as the thinned copy should see it.
  const auto pruned = dir_ / "pruned.img";
  testkit::CopyOut(image_, testkit::FatPartitionDisk::kStart * 512, testkit::FatPartitionDisk::kSectors * 512, pruned);
  testkit::RunOk({testkit::FindTool("mdeltree"), "-i", pruned.string(), "::GONE"});
  const testkit::FatCheck expected = testkit::CheckFatCounting(pruned);
  ASSERT_TRUE(expected.ok) << expected.output;
  EXPECT_EQ(data->params.freeBlocks * data->params.sectorsPerBlock * 512,
            static_cast<std::uint64_t>(expected.freeClusters) * testkit::FatPartitionDisk::kClusterBytes);

  const auto copy = dir_ / "copy.img";
  const Common::Error copyError = CopyThrough(*thinned, *record_, copy, 24 * testkit::kMiB, resizer::kFSFAT16);
  ASSERT_TRUE(copyError.IsOk()) << std::hex << copyError.GetCode();
  h->UnlockVolume(3);
  const testkit::Verdict fsck = testkit::CheckFat(copy);
  EXPECT_TRUE(fsck.ok) << fsck.output;
  const auto copied = testkit::ReadFatFiles(copy);
  ASSERT_EQ(copied.count("BEFORE.BIN"), 1u);
  EXPECT_TRUE(copied.at("BEFORE.BIN") == std::string(kNewBytes, 'n'));
  EXPECT_TRUE(copied == testkit::ReadFatFiles(pruned));  // byte for byte
}

using ThinnedNtfs = FacadeTest;

TEST_F(ThinnedNtfs, AnNtfsPartitionIsThinnedAndCopiedThroughItsKeptRecords) {
  // A 48 MiB NTFS partition whose files ntfs-3g put there.
  constexpr std::uint64_t kStart = 2048, kSectors = 48 * 2048;
  const auto volume = dir_ / "ntfs.img";
  testkit::MakeNtfs(volume, kSectors * 512, "THIN", kStart);
  const std::map<std::string, std::string> files = {{"keep.txt", std::string(30000, 'k')},
                                                    {"scratch.tmp", std::string(3 << 20, 's')},
                                                    {"notes.doc", "short"}};
  testkit::ApplyNtfsFiles(volume, files);
  const auto image = dir_ / "disk.img";
  testkit::MakeSparseFile(image, 64 * testkit::kMiB);
  testkit::WriteMbrTable(image, {{kStart, kSectors, "7"}});
  testkit::CopyInto(image, kStart * 512, volume);
  Drives("image " + image.string() + " bus=usb\n");
  Start();
  const std::uint64_t id = SelectStart(kStart);
  ASSERT_NE(id, 0u);
  std::shared_ptr<DaFsRecord> record = GetDaFsRecord(FindHolderById(static_cast<std::uint32_t>(id)), false);
  ASSERT_TRUE(record && record->params.error.IsOk());

  // The same walk keeping everything, and one leaving out the .tmp file:
  // the second frees at least that file's clusters.
  thinned_fs* whole = GetThinnedFs(record, Description(u"*.none"), 0);
  thinned_fs* thinned = GetThinnedFs(record, Description(u"*.tmp"), 0);
  ASSERT_TRUE(whole && thinned);
  for (thinned_fs* fs : {whole, thinned}) {
    bool detected = false;
    const Common::Error error = fs->Detect(0, detected);
    ASSERT_TRUE(error.IsOk()) << std::hex << error.GetCode();
    ASSERT_TRUE(detected);
  }
  const std::uint64_t clusterBytes = std::uint64_t{thinned->sectorsPerBlock} * 512;
  ASSERT_NE(clusterBytes, 0u);
  EXPECT_EQ(whole->freeBlocks, record->params.freeBlocks);
  EXPECT_GE((thinned->freeBlocks - whole->freeBlocks) * clusterBytes, std::uint64_t{3} << 20);

  const auto copy = dir_ / "copy.img";
  const Common::Error copied = CopyThrough(*thinned, *record, copy, 40 * testkit::kMiB, resizer::kFSNTFS);
  ASSERT_TRUE(copied.IsOk()) << std::hex << copied.GetCode();
  const testkit::Verdict check = testkit::CheckNtfs(copy);
  EXPECT_TRUE(check.ok) << check.output;
  std::map<std::string, std::string> expected = files;
  expected.erase("scratch.tmp");
  std::map<std::string, std::string> seen;
  for (const auto& [path, contents] : testkit::ReadAllFiles(copy)) seen[path.substr(path.rfind('/') + 1)] = contents;
  EXPECT_EQ(seen, expected);
  // The copy uses what the original used but the left-out file's clusters.
  const testkit::NtfsInfo original = testkit::ReadNtfsInfo(volume), after = testkit::ReadNtfsInfo(copy);
  EXPECT_EQ((original.clusters - original.freeClusters) - (after.clusters - after.freeClusters),
            (std::uint64_t{3} << 20) / original.clusterSize);

  // The figures leave out $LogFile, which the copy lays out anew (at least
  // 2 MiB): a partition sized by them alone is refused before anything is
  // written, and the source stays as it was.
  const std::uint64_t figureBytes = (thinned->blockCount - thinned->freeBlocks) * clusterBytes + (1 << 20);
  const std::string sourceBefore = testkit::Sha256File(image);
  EXPECT_TRUE(CopyThrough(*thinned, *record, dir_ / "tight.img", figureBytes, resizer::kFSNTFS).HasError());
  EXPECT_EQ(testkit::Sha256File(image), sourceBefore);
}

}  // namespace
}  // namespace thinned_fs_test
