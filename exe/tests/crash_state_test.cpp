// A power cut or a pulled cable at any moment of the main job. One run of the
// program per donor kind is recorded with every write and flush it makes to
// the disk image (the write counter with its data kept); from the recording
// the disk states a cut could leave are rebuilt (testing/crash_states.h: the
// writes of every flush up to each flush, prefixes of each flush segment,
// random subsets of its writes, a write torn at a 512-byte boundary), and on
// each the program runs again as a user would. Afterwards every file of the
// donor and of the rescue reads back byte for byte; a second run that prints
// success leaves a sound table, both file systems clean by their own
// checkers and the rescue grown; one that fails leaves the disk as it found
// it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "testing/crash_states.h"
#include "testing/ext_images.h"
#include "testing/fat_images.h"
#include "testing/fixture_cache.h"
#include "testing/images.h"
#include "testing/testkit.h"
#include "testing/write_counter.h"
#include "testing/xfs_images.h"

// A namespace of its own: the test program's sources are compiled in batches.
namespace crash_state_test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kStarted =
    "The process of increasing the size of the Ombrik partition has started. Please wait...\n";
constexpr const char* kCompleted =
    "Operation completed successfully.\nPlease run Corvane Tessaly and update Ombrik.\n";
constexpr const char* kNothingToDo = "Nothing to increase. Current size is sufficient.\n";

// The rescue grows to 1 GiB: from 256 MiB the donor gives up 768 MiB at its front.
constexpr std::uint32_t kWantedGiB = 1;
constexpr std::uint64_t kRescueStart = 2048;
constexpr std::uint64_t kMiBSectors = testkit::kMiB / 512;

enum class Kind { kFat32, kNtfs, kExt3, kExt4, kXfs };
bool IsExt(Kind k) { return k == Kind::kExt3 || k == Kind::kExt4; }

// A donor behind a rescue of `rescueMiB`, `files` sample files in the root
// and in folders; `freeMiB` left free behind it (a donor that cannot shrink
// moves into it: the XFS donor of 320 MiB moves by 160 MiB, over itself).
struct Donor {
  const char* name;
  Kind kind;
  std::uint64_t rescueMiB;
  std::uint64_t donorMiB;
  std::uint64_t freeMiB;
  std::size_t files;
  // The only logical partition of an extended partition right behind the
  // rescue, its EBR 1 MiB in front of it.
  bool logical = false;
};
void PrintTo(const Donor& d, std::ostream* out) { *out << d.name; }

// The files, in the root and three folders (XFS puts each folder's files in
// another allocation group).
std::map<std::string, std::string> DonorFiles(const Donor& d) {
  static const char* const kFolders[] = {"", "DOCS/", "MUSIC/", "PHOTOS/"};
  std::map<std::string, std::string> files;
  std::size_t k = 0;
  for (auto& [name, data] : testkit::SampleFiles(d.files, 60000, 7)) files[kFolders[k++ % 4] + name] = std::move(data);
  return files;
}

std::map<std::string, std::string> RescueFiles() {
  const std::vector<std::uint8_t> boot = testkit::NoiseBytes(1500000, 11);
  return {{"README.TXT", "rescue system\n"}, {"BOOT/BOOT.WIM", std::string(boot.begin(), boot.end())}};
}

std::string Program() { return OMBRIK_SIZE_PROGRAM; }

// The program's build: a fixture recorded with another build is made again.
std::string ProgramStamp() {
  struct stat st{};
  if (::stat(Program().c_str(), &st) != 0) return "none";
  return std::to_string(st.st_size) + "." + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

// The USB disk of the main job: the rescue "CORVANE PX" at 1 MiB, the donor
// right behind it.
void MakeDisk(const fs::path& image, const Donor& d) {
  const std::uint64_t rescueSectors = d.rescueMiB * kMiBSectors;
  const std::uint64_t ebrGap = d.logical ? kMiBSectors : 0;
  const std::uint64_t donorStart = kRescueStart + rescueSectors + ebrGap;
  const std::uint64_t donorSectors = d.donorMiB * kMiBSectors;
  testkit::MakeSparseFile(image, (1 + d.rescueMiB + d.donorMiB + d.freeMiB) * testkit::kMiB + ebrGap * 512);
  const char* type = d.kind == Kind::kFat32 ? "c" : d.kind == Kind::kNtfs ? "7" : "83";
  std::vector<testkit::PartitionLayout> table = {{kRescueStart, rescueSectors, "c", "", true}};
  if (d.logical) table.push_back({donorStart - ebrGap, 0, "5"});
  table.push_back({donorStart, donorSectors, type});
  testkit::WriteMbrTable(image, table);
  testkit::TempDir scratch;
  const fs::path rescue = scratch / "rescue";
  testkit::MakeFat(rescue, rescueSectors * 512, "CORVANE PX", 32, kRescueStart);
  testkit::AddFatFiles(rescue, RescueFiles());
  testkit::CopyInto(image, kRescueStart * 512, rescue);
  const fs::path volume = scratch / "donor";
  const std::map<std::string, std::string> files = DonorFiles(d);
  const fs::path tree = scratch / "tree";
  for (const auto& [name, data] : files) {
    fs::create_directories((tree / name).parent_path());
    testkit::WriteFile(tree / name, data);
  }
  switch (d.kind) {
    case Kind::kFat32:
      testkit::MakeFat(volume, donorSectors * 512, "DATA", 32, donorStart);
      testkit::AddFatFiles(volume, files);
      break;
    case Kind::kNtfs:
      testkit::MakeNtfs(volume, donorSectors * 512, "DATA", donorStart);
      testkit::ApplyNtfsFiles(volume, files);
      break;
    case Kind::kExt3:
    case Kind::kExt4: {
      const char* fsType = d.kind == Kind::kExt3 ? "ext3" : "ext4";
      testkit::MakeExt(volume, donorSectors * 512, {"-t", fsType, "-L", "DATA"}, tree);
      break;
    }
    case Kind::kXfs: {
      testkit::XfsProtoEntry root{.name = "/", .type = 'd', .mode = 0755};
      std::map<std::string, testkit::XfsProtoEntry> folders;
      for (const auto& [name, data] : files) {
        const std::size_t slash = name.find('/');
        testkit::XfsProtoEntry file{.name = name.substr(slash + 1), .source = (tree / name).string()};
        if (slash == std::string::npos) {
          root.children.push_back(file);
          continue;
        }
        testkit::XfsProtoEntry& folder = folders[name.substr(0, slash)];
        folder.name = name.substr(0, slash);
        folder.type = 'd';
        folder.mode = 0755;
        folder.children.push_back(file);
      }
      for (auto& [name, folder] : folders) root.children.push_back(folder);
      testkit::WriteFile(scratch / "proto", testkit::XfsProtoText(root));
      testkit::MakeXfs(volume, donorSectors * 512, {"-L", "DATA"}, scratch / "proto");
      break;
    }
  }
  testkit::CopyInto(image, donorStart * 512, volume);
}

testkit::RunResult RunOn(const fs::path& dir, const fs::path& image, const std::vector<std::string>& extra = {}) {
  testkit::WriteFile(dir / "drives.txt", "image " + image.string() + " bus=usb\n");
  testkit::WriteFile(dir / "settings.reg",
                     "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\Corvane\\Tessaly\\Settings]\n"
                     "\"OmbrikSize\"=dword:0000000" + std::to_string(kWantedGiB) + "\n");
  std::vector<std::string> env = extra;
  env.push_back("CORVANE_DRIVES=" + (dir / "drives.txt").string());
  env.push_back("CORVANE_REGISTRY=" + (dir / "settings.reg").string());
  return testkit::Run({Program()}, "", env);
}

// The disk before the job (before.img) and the recording of the whole job
// on it (writes.log, writes.data), made once per build of the program.
fs::path Recorded(const Donor& d) {
  return testkit::SharedFixture(std::string("crash-") + d.name, "2-" + ProgramStamp(), [&](const fs::path& folder) {
    MakeDisk(folder / "before.img", d);
    testkit::TempDir dir;
    const fs::path image = dir / "usb.img";
    testkit::CopyImage(folder / "before.img", image);
    const auto r = RunOn(dir.path(), image,
                         testkit::WriteCounterEnv(
                             {.file = image, .log = folder / "writes.log", .data = folder / "writes.data", .skipFlushes = true}));
    ASSERT_EQ(r.out, std::string(kStarted) + kCompleted) << r.err;
  });
}

// The donor's files as its kind's readers find them: sleuthkit for FAT and
// NTFS, debugfs for ext4, GRUB's reader for XFS (no other tool reads XFS
// without a kernel).
std::map<std::string, std::string> DonorFilesOn(const fs::path& image, const testkit::TableEntry& donor, Kind kind,
                                               const std::map<std::string, std::string>& expected,
                                               const fs::path& volume) {
  if (IsExt(kind)) return testkit::ExtFiles(volume);
  if (kind != Kind::kXfs) return testkit::ReadAllFiles(image, donor.start);
  std::map<std::string, std::string> files;
  testkit::TempDir out;
  for (const auto& [name, data] : expected) {
    const fs::path copy = out / "file";
    const testkit::RunResult r = testkit::Run({"grub-fstest", volume.string(), "cp", "(loop0)/" + name, copy.string()});
    if (r.exitCode == 0) files[name] = testkit::ReadFileText(copy);
  }
  return files;
}

testkit::Verdict CheckDonor(const fs::path& volume, Kind kind) {
  switch (kind) {
    case Kind::kFat32: return testkit::CheckFat(volume);
    case Kind::kNtfs: {
      testkit::Verdict check = testkit::CheckNtfs(volume);
      const testkit::RunResult fix = testkit::Run({"ntfsfix", "-n", volume.string()});
      if (fix.exitCode != 0) check = {false, check.output + fix.out + fix.err};
      return check;
    }
    case Kind::kExt3:
    case Kind::kExt4: return testkit::CheckExt(volume);
    case Kind::kXfs: return testkit::CheckXfs(volume);
  }
  return {};
}

// Where a state falls short: the files of both partitions (always), and,
// with `checkers`, the table, each file system's checker and the rescue's
// size. Empty when all is well.
std::string Faults(const fs::path& image, const Donor& d, bool checkers) {
  std::string why;
  const auto all = testkit::ReadTable(image).partitions;
  if (all.size() != (d.logical ? 3u : 2u)) return "table: " + std::to_string(all.size()) + " partitions\n";
  // The rescue, then the donor.
  const std::vector<testkit::TableEntry> parts = {all.front(), all.back()};
  if (checkers) {
    const testkit::Verdict table = testkit::VerifyMbr(image);
    if (!table.ok) why += "table: " + table.output + "\n";
    if (parts[0].size < (std::uint64_t{kWantedGiB} << 30) / 512) why += "the rescue did not grow\n";
  }
  testkit::TempDir scratch;
  const fs::path rescue = scratch / "rescue.vol", donor = scratch / "donor.vol";
  testkit::CopyOut(image, parts[0].start * 512, parts[0].size * 512, rescue);
  testkit::CopyOut(image, parts[1].start * 512, parts[1].size * 512, donor);
  if (checkers) {
    const testkit::Verdict r = testkit::CheckFat(rescue);
    if (!r.ok) why += "rescue checker: " + r.output + "\n";
    const testkit::Verdict v = CheckDonor(donor, d.kind);
    if (!v.ok) why += "donor checker: " + v.output + "\n";
  }
  auto compare = [&](const char* what, const std::map<std::string, std::string>& read,
                     const std::map<std::string, std::string>& expected) {
    std::size_t wrong = 0;
    for (const auto& [name, data] : expected) {
      const auto it = read.find(name);
      wrong += it == read.end() || it->second != data;
    }
    if (wrong != 0) why += std::string(what) + ": " + std::to_string(wrong) + " files missing or changed\n";
  };
  try {
    compare("rescue", testkit::ReadFatFiles(rescue), RescueFiles());
    const auto expected = DonorFiles(d);
    compare("donor", DonorFilesOn(image, parts[1], d.kind, expected, donor), expected);
  } catch (const std::exception& e) {
    why += std::string("files: ") + e.what() + "\n";
  }
  return why;
}

class CrashStates : public ::testing::TestWithParam<Donor> {};

// Every table write of the job is alone between two flushes: what it names
// is on the disk before it, and nothing written after it reaches the disk
// before it (a disk that writes its cache in its own order could otherwise
// make the new entry durable over a half-moved volume, or sector 0 durable
// before the EBR it links to).
TEST_P(CrashStates, EveryTableWriteIsAloneBetweenTwoFlushes) {
  const Donor& d = GetParam();
  const fs::path folder = Recorded(d);
  const testkit::WriteRecording recording = testkit::ReadWriteRecording(folder / "writes.log", folder / "writes.data");
  // The table sectors: sector 0, and the EBRs at the extended partition's
  // start before and after the job.
  std::set<std::uint64_t> tables = {0};
  if (d.logical) {
    testkit::TempDir dir;
    testkit::CutState all{"flushed", "every write", {}};
    for (std::size_t i = 0; i < recording.writes.size(); ++i) all.writes.push_back({i, {}});
    testkit::BuildCutState(folder / "before.img", recording, all, dir / "after.img");
    for (const fs::path& image : {folder / "before.img", dir / "after.img"})
      tables.insert(testkit::ReadTable(image).partitions.at(1).start * 512);
  }
  std::size_t tableWrites = 0;
  for (const testkit::FlushSegment& seg : testkit::FlushSegments(recording)) {
    for (std::size_t i = seg.first; i < seg.end; ++i) {
      const testkit::RecordedWrite& w = recording.writes[i];
      const auto hit = tables.lower_bound(w.offset >= 511 ? w.offset - 511 : 0);
      if (hit == tables.end() || *hit >= w.offset + w.length) continue;
      ++tableWrites;
      EXPECT_EQ(seg.end - seg.first, 1u) << "write " << i + 1 << " (a table sector) shares its flush segment, writes "
                                         << seg.first + 1 << " to " << seg.end;
      EXPECT_TRUE(seg.end == recording.writes.size() ||
                  std::find(recording.flushes.begin(), recording.flushes.end(), seg.end) != recording.flushes.end())
          << "no flush after write " << i + 1;
    }
  }
  EXPECT_GE(tableWrites, d.logical ? 3u : 2u) << "the donor's entry (its EBR) and the rescue's";
}

// Every state a cut could leave, then a second run on it.
TEST_P(CrashStates, EveryCutIsKeptOrMadeWholeByTheSecondRun) {
  const Donor& d = GetParam();
  const fs::path folder = Recorded(d);
  const testkit::WriteRecording recording = testkit::ReadWriteRecording(folder / "writes.log", folder / "writes.data");
  const std::vector<testkit::CutState> states = testkit::CutStates(recording, 126);
  std::map<std::string, std::size_t> finished, nothingToDo, refused;
  for (const testkit::CutState& state : states) {
    SCOPED_TRACE(state.family + ": " + state.name);
    testkit::TempDir dir;
    const fs::path image = dir / "usb.img";
    testkit::BuildCutState(folder / "before.img", recording, state, image);
    const std::string cut = testkit::ImageContentDigest(image);
    const testkit::RunResult second = RunOn(dir.path(), image, testkit::WriteCounterEnv({.file = image, .skipFlushes = true}));
    if (second.exitCode == 0) {
      EXPECT_TRUE(second.out == std::string(kStarted) + kCompleted || second.out == std::string(kStarted) + kNothingToDo)
          << second.out << second.err;
      EXPECT_EQ(Faults(image, d, true), "") << second.out << second.err;
      ++(second.out.ends_with(kNothingToDo) ? nothingToDo : finished)[state.family];
    } else {
      EXPECT_EQ(testkit::ImageContentDigest(image), cut) << "a refusing second run changed the disk\n" << second.out << second.err;
      EXPECT_FALSE(second.err.empty()) << second.out;
      EXPECT_EQ(Faults(image, d, false), "") << second.out << second.err;
      ++refused[state.family];
    }
  }
  std::cout << d.name << ": " << states.size() << " states over " << testkit::FlushSegments(recording).size()
            << " flush segments of " << recording.writes.size() << " writes\n";
  for (const char* family : {"flushed", "prefix", "subset", "torn"})
    std::cout << "  " << family << ": the second run finished the job on " << finished[family] << ", found nothing to do on "
              << nothingToDo[family] << ", refused without writing on " << refused[family] << "\n";
}

INSTANTIATE_TEST_SUITE_P(
    Donors, CrashStates,
    ::testing::Values(Donor{"Fat32", Kind::kFat32, 256, 1024, 0, 150}, Donor{"Ntfs", Kind::kNtfs, 256, 1024, 0, 150},
                      // The donor grows into free space behind it too: its new
                      // backup boot sector lies past the old volume, and its new
                      // $Boot over the head of the old one's $LogFile.
                      Donor{"NtfsGrown", Kind::kNtfs, 256, 1536, 8, 150}, Donor{"Ext4", Kind::kExt4, 256, 1024, 0, 150},
                      // A shrink, then a copy over itself: a second run from
                      // the shrunk volume moves it and grows it.
                      Donor{"Ext4Grown", Kind::kExt4, 256, 1536, 8, 150},
                      // Block maps, a journal, no flex groups.
                      Donor{"Ext3", Kind::kExt3, 256, 1024, 0, 150}, Donor{"Xfs", Kind::kXfs, 864, 320, 160, 24},
                      Donor{"LogicalFat32", Kind::kFat32, 256, 1024, 0, 60, true}),
    [](const ::testing::TestParamInfo<Donor>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace crash_state_test
