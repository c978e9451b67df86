// File filters on FAT: a walk with a visitor decides what a file-level backup
// keeps; the backup saves only the kept clusters and the metadata regions; a
// restore of exactly those sectors, fixed with the walk's filter bitmap, must
// pass fsck.fat -n with the kept files byte for byte (mtools) and the left-out
// ones gone, their clusters free.
#include <gtest/gtest.h>

#include <regex>

#include "core/resizer/fat/fat_processor.h"
#include "core/resizer/generic/kinds.h"
#include "core/resizer/generic/operation.h"
#include "core/resizer/library/errors.h"
#include "core/resizer/library/file_filter.h"
#include "testing/fat_fixture.h"
#include "testing/fat_images.h"
#include "testing/image_disk.h"
#include "testing/images.h"
#include "testing/resizer_records.h"
#include "testing/testkit.h"

namespace resizer {
namespace {

// Answers from a table of paths; everything else is kept and descended into.
class TableFilter : public BackupFileFilter {
 public:
  explicit TableFilter(std::map<std::u16string, std::int32_t> answers) : answers_(std::move(answers)) {}
  std::int32_t Filter(const char16_t* path) override {
    asked.emplace_back(path);
    const auto it = answers_.find(path);
    return it == answers_.end() ? kFilterKeepAndDescend : it->second;
  }
  std::vector<std::u16string> asked;

 private:
  std::map<std::u16string, std::int32_t> answers_;
};

struct BackupResult {
  Bitmap used;
  NumberArray regions;
  Bitmap hashed;
  std::vector<std::uint8_t> digests;
  Bitmap unchanged;
  Bitmap dirs, samples;
  Bitmap filter;
  PartitionParameters record;
};

// The snapshot update of a file-level backup: the walk with the visitor, the
// digests, the bitmaps, the filter bitmap, the used clusters and the regions.
void RunBackup(const std::filesystem::path& volume, BackupFileFilter& visitor, BackupResult& r) {
  testkit::ImageDisk disk(volume);
  r.record = testkit::PlaceRecord(&disk, 0, std::filesystem::file_size(volume) / 512);
  r.record.candidateKinds = (1u << kFSFAT16) | (1u << kFSFAT32);
  FileFilterArg filter{&r.filter};
  Operation op;
  op.flags = kOpUpdateSnapshot;
  op.source = &r.record;
  op.destination = &r.record;
  op.bitmap = &r.used;
  op.metadataRegions = &r.regions;
  op.hashArgs[0] = reinterpret_cast<std::uintptr_t>(&r.hashed);
  op.hashArgs[1] = reinterpret_cast<std::uintptr_t>(&r.digests);
  op.hashArgs[2] = reinterpret_cast<std::uintptr_t>(&r.unchanged);
  op.fsBitmapArgs[0] = reinterpret_cast<std::uintptr_t>(&r.dirs);
  op.fsBitmapArgs[1] = reinterpret_cast<std::uintptr_t>(&r.samples);
  op.visitor = &visitor;
  op.fileFilter = &filter;
  op.startId = 7;
  op.hashOption = 4;
  op.Execute();
  r.record.disk = nullptr;
}

std::uint64_t DataAreaStart(const PartitionParameters& p) {
  return std::uint64_t{p.reservedSectors} + std::uint64_t{p.fatCount} * p.fatSectors + p.rootDirSectors;
}

// What a restore of the backup puts on a disk: the saved metadata regions and
// the saved clusters; every other sector holds whatever the disk held (here a
// fill pattern).
void MakeRestoredImage(const std::filesystem::path& volume, const BackupResult& r,
                       const std::filesystem::path& restored) {
  const std::uint64_t size = std::filesystem::file_size(volume);
  const std::vector<std::uint8_t> source = testkit::ReadBytes(volume, 0, size);
  std::vector<std::uint8_t> out(size, 0xA5);
  auto copySectors = [&](std::uint64_t first, std::uint64_t count) {
    std::copy_n(source.begin() + first * 512, count * 512, out.begin() + first * 512);
  };
  // Regions alternate: saved, skipped, saved, ...
  for (std::uint32_t i = 0; i + 1 < r.regions.Count(); i += 2)
    copySectors(r.regions.Get(i), r.regions.Get(i + 1) - r.regions.Get(i));
  const std::uint64_t data = DataAreaStart(r.record);
  for (std::uint32_t c = 0; c < r.used.BitCount(); ++c)
    if (r.used.IsSet(c)) copySectors(data + std::uint64_t{c} * r.record.sectorsPerBlock, r.record.sectorsPerBlock);
  testkit::MakeSparseFile(restored, size);
  testkit::WriteBytes(restored, 0, out.data(), out.size());
}

// "N files, U/T clusters" of fsck.fat.
std::uint32_t UsedClusters(const std::string& fsck) {
  std::smatch m;
  const std::regex pattern(R"((\d+)/(\d+) clusters)");
  if (!std::regex_search(fsck, m, pattern)) return 0;
  return static_cast<std::uint32_t>(std::stoul(m[1].str()));
}

// Runs `step`; a Common::Error becomes a test failure that names it.
template <typename Step>
bool Succeeds(Step step) {
  try {
    step();
    return true;
  } catch (const Common::Error& e) {
    const std::u16string text = e.GetText();
    ADD_FAILURE() << "error 0x" << std::hex << e.GetCode() << " " << std::string(text.begin(), text.end());
    return false;
  }
}

// Same paths with the same contents (a difference names the path only).
void ExpectSameFiles(const std::map<std::string, std::string>& actual,
                     const std::map<std::string, std::string>& expected) {
  for (const auto& [path, contents] : expected) {
    const auto it = actual.find(path);
    if (it == actual.end())
      ADD_FAILURE() << "missing " << path;
    else if (it->second != contents)
      ADD_FAILURE() << "contents differ: " << path;
  }
  for (const auto& entry : actual)
    if (!expected.count(entry.first)) ADD_FAILURE() << "unexpected " << entry.first;
}

using FatFilter = testkit::FatProcessorsTest;

struct Shape {
  const char* what;
  testkit::FatVolumeShape shape;
};
void PrintTo(const Shape& s, std::ostream* os) { *os << s.what; }
const Shape kShapes[] = {
    {"FAT12", {3 * testkit::kMiB, 12, 2, 2, "TWELVE"}},
    {"FAT16 with one FAT", {24 * testkit::kMiB, 16, 2, 1, "SIXTEEN"}},
    {"FAT32", {64 * testkit::kMiB, 32, 1, 2, "THIRTYTWO"}},
};

class FatFilterShape : public FatFilter, public ::testing::WithParamInterface<Shape> {};

TEST_P(FatFilterShape, RestoreOfAFilteredBackupKeepsExactlyTheKeptFiles) {
  const auto volume = dir / "volume.img";
  testkit::MakeFatVolume(volume, GetParam().shape);
  testkit::FillFatVolume(volume, 12, 9000);
  const std::string big(20000, 'b');
  testkit::AddFatFiles(volume, {
                                   {"Drop me please.txt", big},
                                   {"KEEP.TXT", "kept"},
                                   {"GONE/A.TXT", big},
                                   {"GONE/DEEP/B.TXT", big},
                                   {"PICK/WANTED.TXT", "wanted " + big},
                                   {"PICK/UNWANTED.TXT", big},
                                   {"EMPTYSEL/X.TXT", big},
                                   {"SHELL/INNER/Z.TXT", big},
                               });
  const auto before = testkit::ReadFatFiles(volume);
  const std::string volumeSha = testkit::Sha256File(volume);

  TableFilter visitor({
      {u"7/Drop me please.txt", kFilterLeaveOut},
      {u"7/GONE", kFilterLeaveOut},
      // Left out, but a file inside is kept: the folder stays to reach it.
      {u"7/PICK", kFilterLeaveOutButDescend},
      {u"7/PICK/WANTED.TXT", kFilterKeepItem},
      {u"7/PICK/UNWANTED.TXT", kFilterLeaveOut},
      // Left out, nothing inside kept: it goes.
      {u"7/EMPTYSEL", kFilterLeaveOutButDescend},
      {u"7/EMPTYSEL/X.TXT", kFilterLeaveOut},
      // Kept without its contents.
      {u"7/SHELL", kFilterKeepItem},
  });
  BackupResult backup;
  ASSERT_TRUE(Succeeds([&] { RunBackup(volume, visitor, backup); }));
  EXPECT_EQ(testkit::Sha256File(volume), volumeSha);  // the walk only reads
  // Paths are the start text, then one name per level; the kept folder's
  // contents and the left-out folder's are never asked about.
  const auto asked = [&](const std::u16string& p) {
    return std::find(visitor.asked.begin(), visitor.asked.end(), p) != visitor.asked.end();
  };
  EXPECT_TRUE(asked(u"7/PICK/WANTED.TXT"));
  EXPECT_FALSE(asked(u"7/GONE/A.TXT"));
  EXPECT_FALSE(asked(u"7/SHELL/INNER"));
  // Digests only of what is kept.
  for (std::uint32_t c = 0; c < backup.hashed.BitCount(); ++c)
    if (backup.hashed.IsSet(c)) EXPECT_TRUE(c < backup.filter.BitCount() && backup.filter.IsSet(c)) << c;

  const auto restored = dir / "restored.img";
  MakeRestoredImage(volume, backup, restored);
  {
    testkit::ImageDisk disk(restored);
    PartitionParameters record = testkit::PlaceRecord(&disk, 0, std::filesystem::file_size(restored) / 512);
    record.candidateKinds = (1u << kFSFAT16) | (1u << kFSFAT32);
    TargetParameters target;
    target.keepBootGeometry = 1;
    target.kind = backup.record.kind;
    ASSERT_TRUE(Succeeds([&] { FixDetectedFileSystem(record, target, FileFilterArg{&backup.filter}); }));
  }
  const auto verdict = testkit::CheckFat(restored);
  EXPECT_TRUE(verdict.ok) << verdict.output;
  const auto detail = testkit::Run({testkit::FindTool("fsck.fat"), "-n", "-v", restored.string()});
  EXPECT_EQ(detail.out.find("bad cluster"), std::string::npos) << detail.out;
  // In use afterwards: exactly the clusters the backup saved.
  EXPECT_EQ(UsedClusters(verdict.output), backup.used.CountUsed(0, backup.used.BitCount())) << verdict.output;

  auto expected = before;
  for (const char* gone : {"Drop me please.txt", "GONE/A.TXT", "GONE/DEEP/B.TXT", "PICK/UNWANTED.TXT",
                           "EMPTYSEL/X.TXT", "SHELL/INNER/Z.TXT"})
    ASSERT_EQ(expected.erase(gone), 1u) << gone;
  ExpectSameFiles(testkit::ReadFatFiles(restored), expected);
  const auto listing = testkit::Run({testkit::FindTool("mdir"), "-i", restored.string(), "-/", "-a", "::/"});
  EXPECT_EQ(listing.out.find("GONE"), std::string::npos) << listing.out;
  EXPECT_EQ(listing.out.find("EMPTYSEL"), std::string::npos) << listing.out;
  EXPECT_NE(listing.out.find("SHELL"), std::string::npos) << listing.out;
  EXPECT_NE(listing.out.find("PICK"), std::string::npos) << listing.out;
}

INSTANTIATE_TEST_SUITE_P(Table, FatFilterShape, ::testing::ValuesIn(kShapes),
                         [](const ::testing::TestParamInfo<Shape>& param) { return std::to_string(param.index); });

TEST_F(FatFilter, AnswerOutsideTheDecisionsCancelsTheWalk) {
  const auto volume = dir / "cancel.img";
  testkit::MakeFatVolume(volume, {24 * testkit::kMiB, 16, 2, 2, "CANCEL"});
  testkit::AddFatFiles(volume, {{"A.TXT", "a"}, {"SUB/B.TXT", "b"}});
  for (const std::int32_t answer : {kFilterCannotExamine, -1}) {
    TableFilter visitor({{u"7/SUB/B.TXT", answer}});
    BackupResult backup;
    try {
      RunBackup(volume, visitor, backup);
      ADD_FAILURE() << "no error for " << answer;
    } catch (const Canceled& e) {
      EXPECT_EQ(e.GetCode(), Msg::Id::ResizerCanceled);
    }
  }
}

TEST_F(FatFilter, FilteredCopyLeavesOutWhatTheFilterRefuses) {
  const auto volume = dir / "source.img";
  testkit::MakeFatVolume(volume, {64 * testkit::kMiB, 32, 1, 2, "SOURCE"});
  testkit::FillFatVolume(volume, 10, 8000);
  testkit::AddFatFiles(volume, {{"OUT/X.BIN", std::string(30000, 'x')}, {"Left out.txt", "gone"}});
  TableFilter visitor({{u"7/OUT", kFilterLeaveOut}, {u"7/Left out.txt", kFilterLeaveOut}});
  BackupResult backup;
  ASSERT_TRUE(Succeeds([&] { RunBackup(volume, visitor, backup); }));
  auto expected = testkit::ReadFatFiles(volume);
  ASSERT_EQ(expected.erase("OUT/X.BIN"), 1u);
  ASSERT_EQ(expected.erase("Left out.txt"), 1u);

  const auto copy = dir / "copy.img";
  testkit::MakeSparseFile(copy, 96 * testkit::kMiB);
  testkit::ImageDisk source(volume);
  testkit::ImageDisk target(copy);
  PartitionParameters from = testkit::PlaceRecord(&source, 0, 64 * 2048);
  from.candidateKinds = (1u << kFSFAT16) | (1u << kFSFAT32);
  PartitionParameters to = testkit::PlaceRecord(&target, 0, 96 * 2048);
  TargetParameters wanted;
  wanted.kind = kFSFAT32;
  ASSERT_TRUE(Succeeds([&] { FilteredCopy(to, from, wanted, FileFilterArg{&backup.filter}, 0, kFullProgressRange); }));
  const auto verdict = testkit::CheckFat(copy);
  EXPECT_TRUE(verdict.ok) << verdict.output;
  ExpectSameFiles(testkit::ReadFatFiles(copy), expected);
}

}  // namespace
}  // namespace resizer
