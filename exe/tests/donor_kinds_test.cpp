// The main job through the program itself for every donor kind the resizer
// registers, on a USB disk image: a FAT32 rescue "CORVANE PX" at 1 MiB and
// behind it a donor made by its kind's own tools. A kind that can give
// space shrinks from its start to let the rescue grow to 1 GiB; a kind that
// can only move is moved into the free space behind it, byte for byte.
// Afterwards each donor is judged by its kind's checker and its files are
// read back by a tool that is not ours, against what the same tool read
// from the donor before the run. Also: the boot flags of the entries stay
// as they were.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "exe/tests/program_run.h"
#include "testing/ext_images.h"
#include "testing/fat_images.h"
#include "testing/hfsplus_images.h"
#include "testing/images.h"
#include "testing/linux_guest.h"
#include "testing/ntfs_images.h"
#include "testing/refs_builder.h"
#include "testing/reiser4_images.h"
#include "testing/testkit.h"
#include "testing/xfs_images.h"

namespace donor_kinds_test {
namespace {

namespace fs = std::filesystem;
using program_run::ImageDigest;
using program_run::kNothingToIncrease;
using program_run::kStarted;
using program_run::kSuccess;
using program_run::RunProgram;
using program_run::UsbDriveLine;

constexpr std::uint64_t kMiB = 1ull << 20;
constexpr std::uint64_t kRescueStart = 2048;
constexpr std::uint64_t kWantedSectors = (1ull << 30) / 512;

// Each regular file of a volume as a reader found it: path -> its contents,
// or their SHA-256 where the reader prints only that.
using Files = std::map<std::string, std::string>;

// The files a donor is made with: sample files in the root and in a folder.
std::map<std::string, std::string> DonorFiles() {
  std::map<std::string, std::string> files;
  for (const auto& [name, bytes] : testkit::SampleFiles(24, 60000, 7)) files[name] = bytes;
  for (const auto& [name, bytes] : testkit::SampleFiles(8, 300000, 9)) files["DIR/" + name] = bytes;
  return files;
}

void WriteTree(const fs::path& tree, const std::map<std::string, std::string>& files) {
  for (const auto& [name, bytes] : files) {
    fs::create_directories((tree / name).parent_path());
    testkit::WriteFile(tree / name, bytes);
  }
}

// Reads both volumes with the Linux guest (the kernel's own driver, mounted
// read only): the SHA-256 of each file of the donor before the run and after.
std::pair<Files, Files> GuestFiles(const std::string& type, const fs::path& before, const fs::path& after) {
  const testkit::LinuxGuestRun run =
      testkit::LinuxGuest().Run("set -e\nfor d in $1 $2; do\n  mount -t " + type +
                                    " -o ro $d /mnt\n  echo \"@@ $d\"\n  (cd /mnt && find . -type f | sort | while "
                                    "read -r f; do sha256sum \"$f\"; "
                                    "done)\n  umount /mnt\ndone\n",
                                {before, after});
  EXPECT_TRUE(run.finished) << run.console;
  EXPECT_EQ(run.exitCode, 0) << run.console;
  std::pair<Files, Files> digests;
  Files* into = nullptr;
  std::istringstream lines(run.output);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("@@ ")) {
      into = into ? &digests.second : &digests.first;
    } else if (into && line.size() > 66 && line.compare(64, 4, "  ./") == 0) {
      (*into)[line.substr(68)] = line.substr(0, 64);
    }
  }
  return digests;
}

// A donor kind: how its volume is made, judged and read.
struct Kind {
  const char* name;
  const char* type;  // its MBR type byte, as sfdisk writes it
  std::uint64_t rescueMiB, donorMiB;
  // Free space behind the donor: 0 for a kind that gives space by shrinking,
  // enough for the move for one that only moves.
  std::uint64_t freeMiB;
  // Makes the volume file of `bytes` for a partition starting at `start`;
  // `scratch` is a folder of its own.
  std::function<void(const fs::path& volume, std::uint64_t bytes, std::uint64_t start, const fs::path& scratch)> make;
  // The kind's checker on the donor's volume and its partition entry.
  std::function<testkit::Verdict(const fs::path& volume, const testkit::TableEntry& entry)> check;
  // Its files as a tool that is not ours reads them, before and after the
  // run (empty for a kind no tool reads: its bytes are compared instead).
  std::function<std::pair<Files, Files>(const fs::path& before, const fs::path& after)> read;
  // A kind that only moves arrives byte for byte, unless its move writes
  // something (the check then says what).
  bool movedAsItWas = true;
};
void PrintTo(const Kind& k, std::ostream* out) { *out << k.name; }

// A reader of volume files run on both.
template <class Reader>
std::function<std::pair<Files, Files>(const fs::path&, const fs::path&)> Both(Reader reader) {
  return [reader](const fs::path& before, const fs::path& after) {
    return std::pair<Files, Files>{reader(before), reader(after)};
  };
}

void MakeExtDonor(const char* type, const fs::path& volume, std::uint64_t bytes, const fs::path& scratch) {
  WriteTree(scratch / "tree", DonorFiles());
  testkit::MakeExt(volume, bytes, {"-t", type, "-L", "DATA"}, scratch / "tree");
}

void MakeFatDonor(int bits, int clusterSectors, const fs::path& volume, std::uint64_t bytes, std::uint64_t start) {
  testkit::MakeFatVolume(volume, {bytes, bits, clusterSectors, 2, "DATA", start});
  testkit::AddFatFiles(volume, DonorFiles());
}

// fsck.fat -n, and a partition type that names the width fsck.fat -v reports:
// 0x01 for 12-bit entries, 0x04, 0x06 or 0x0E for 16, 0x0B or 0x0C for 32.
testkit::Verdict CheckFatDonor(const fs::path& volume, const testkit::TableEntry& entry) {
  const testkit::RunResult r = testkit::Run({"fsck.fat", "-v", "-n", volume.string()});
  testkit::Verdict verdict{r.exitCode == 0, r.out + r.err};
  const std::map<std::string, std::vector<std::string>> types = {
      {"12 bit entries", {"1"}}, {"16 bit entries", {"4", "6", "e"}}, {"32 bit entries", {"b", "c"}}};
  bool named = false;
  for (const auto& [width, bytes] : types) {
    if (r.out.find(width) == std::string::npos) continue;
    for (const std::string& b : bytes) named = named || entry.type == b;
  }
  if (!named) {
    verdict.ok = false;
    verdict.output += "partition type " + entry.type + " does not name the FAT's width\n";
  }
  return verdict;
}

testkit::Verdict CheckNtfsDonor(const fs::path& volume, const testkit::TableEntry&) {
  testkit::Verdict verdict = testkit::CheckNtfs(volume);
  const testkit::RunResult fix = testkit::Run({"ntfsfix", "-n", volume.string()});
  verdict.ok = verdict.ok && fix.exitCode == 0;
  verdict.output += fix.out + fix.err;
  return verdict;
}

testkit::Verdict CheckReiserFsDonor(const fs::path& volume, const testkit::TableEntry&) {
  const testkit::RunResult r = testkit::Run({testkit::FindTool("reiserfsck"), "--check", volume.string()}, "Yes\n");
  return {r.exitCode == 0, r.out + r.err};
}

testkit::Verdict CheckHfsDonor(const fs::path& volume, const testkit::TableEntry&) {
  return testkit::CheckHfsPlus(volume);
}

// The ReFS donor: the builder's sample tree on a volume of its default
// size with its cluster allocator's table.
testkit::refs::Image RefsDonor() {
  testkit::refs::Options options;
  options.allocatorTable = true;
  return testkit::refs::Build(options, testkit::refs::SampleTree(options.clusterBytes));
}

std::vector<Kind> Kinds() {
  const auto ext = [](const char* type) {
    return [type](const fs::path& v, std::uint64_t bytes, std::uint64_t, const fs::path& scratch) {
      MakeExtDonor(type, v, bytes, scratch);
    };
  };
  const auto checkExt = [](const fs::path& v, const testkit::TableEntry&) { return testkit::CheckExt(v); };
  const auto fat = [](int bits, int clusterSectors) {
    return [bits, clusterSectors](const fs::path& v, std::uint64_t bytes, std::uint64_t start, const fs::path&) {
      MakeFatDonor(bits, clusterSectors, v, bytes, start);
    };
  };
  return {
      {"ext2", "83", 64, 1216, 0, ext("ext2"), checkExt, Both(testkit::ExtFiles)},
      {"ext3", "83", 64, 1216, 0, ext("ext3"), checkExt, Both(testkit::ExtFiles)},
      {"ext4", "83", 64, 1216, 0, ext("ext4"), checkExt, Both(testkit::ExtFiles)},
      {"NTFS", "7", 64, 1216, 0,
       [](const fs::path& v, std::uint64_t bytes, std::uint64_t start, const fs::path&) {
         testkit::MakeNtfs(v, bytes, "DATA", start);
         testkit::ApplyNtfsFiles(v, DonorFiles());
       },
       CheckNtfsDonor, Both([](const fs::path& v) { return testkit::ReadAllFiles(v); })},
      // 32 KiB clusters in 100 MiB; the 36 MiB left need smaller ones.
      {"FAT12", "1", 960, 100, 0, fat(12, 64), CheckFatDonor, Both(testkit::ReadFatFiles)},
      {"FAT16", "6", 64, 1216, 0, fat(16, 64), CheckFatDonor, Both(testkit::ReadFatFiles)},
      {"FAT32", "c", 64, 1216, 0, fat(32, 8), CheckFatDonor, Both(testkit::ReadFatFiles)},
      // The guest-made volume (small files kept as tails, a large file, holes,
      // a folder of 600 entries, links, device nodes) grown by resize_reiserfs.
      {"ReiserFS", "83", 64, 1216, 0,
       [](const fs::path& v, std::uint64_t bytes, std::uint64_t, const fs::path&) {
         testkit::UnpackXzImage(testkit::SourceDir() / "testing/fixtures/linux_guest/reiserfs-populated.img.xz", v);
         fs::resize_file(v, bytes);
         testkit::RunOk({testkit::FindTool("resize_reiserfs"), "-s", std::to_string(bytes / kMiB) + "M", v.string()});
       },
       CheckReiserFsDonor,
       [](const fs::path& before, const fs::path& after) { return GuestFiles("reiserfs", before, after); }},
      {"XFS", "83", 64, 300, 1000,
       [](const fs::path& v, std::uint64_t bytes, std::uint64_t, const fs::path& scratch) {
         testkit::XfsProtoEntry root;
         testkit::XfsProtoEntry folder{.name = "DIR", .type = 'd', .mode = 0755};
         int n = 0;
         for (const auto& [name, data] : DonorFiles()) {
           const fs::path source = scratch / ("file" + std::to_string(n++));
           testkit::WriteFile(source, data);
           const fs::path path(name);
           (path.has_parent_path() ? folder : root)
               .children.push_back({.name = path.filename().string(), .source = source.string()});
         }
         root.children.push_back(folder);
         testkit::WriteFile(scratch / "proto", testkit::XfsProtoText(root));
         testkit::MakeXfs(v, bytes, {"-L", "DATA"}, scratch / "proto");
       },
       [](const fs::path& v, const testkit::TableEntry&) { return testkit::CheckXfs(v); },
       [](const fs::path& before, const fs::path& after) { return GuestFiles("xfs", before, after); }},
      {"HFS+", "af", 64, 32, 1000,
       [](const fs::path& v, std::uint64_t bytes, std::uint64_t, const fs::path& scratch) {
         WriteTree(scratch / "tree", DonorFiles());
         (void)testkit::MakeHfsPlus(v, scratch / "tree", bytes, true);
       },
       CheckHfsDonor, Both([](const fs::path& v) {
         testkit::TempDir out;
         testkit::RunOk({"7zz", "x", "-y", "-thfs", "-o" + (out / "files").string(), v.string()});
         return testkit::FolderContents(out / "files");
       })},
      // Nothing writes files into Reiser4 but its kernel driver, which
      // Debian's kernel lacks: the volume holds its root only.
      {"Reiser4", "83", 64, 32, 1000,
       [](const fs::path& v, std::uint64_t bytes, std::uint64_t, const fs::path&) {
         testkit::MakeSparseFile(v, bytes);
         testkit::RunOk({testkit::FindTool("mkfs.reiser4"), "-f", "-y", "-L", "DATA", v.string()});
       },
       [](const fs::path& v, const testkit::TableEntry&) { return testkit::CheckReiser4(v); }, nullptr},
      // No tool of this machine reads ReFS: every cluster our builder wrote
      // must arrive as it wrote it, and the move puts the backup of the boot
      // sector into the volume's last sector.
      {"ReFS", "7", 64, 512, 1000,
       [](const fs::path& v, std::uint64_t, std::uint64_t, const fs::path&) { RefsDonor().Write(v); },
       [](const fs::path& v, const testkit::TableEntry&) {
         const testkit::refs::Image made = RefsDonor();
         testkit::Verdict verdict{true, ""};
         const std::vector<std::uint8_t> boot = testkit::ReadBytes(v, 0, 512);
         for (const auto& [cluster, bytes] : made.clusters) {
           std::vector<std::uint8_t> expected = bytes;
           if ((cluster + 1) * made.clusterBytes == made.volumeBytes)
             std::copy(boot.begin(), boot.end(), expected.end() - 512);
           if (testkit::ReadBytes(v, cluster * made.clusterBytes, made.clusterBytes) != expected) {
             verdict.ok = false;
             verdict.output += "cluster " + std::to_string(cluster) + " differs\n";
           }
         }
         if (testkit::ReadBytes(v, made.volumeBytes - 512, 512) != boot) {
           verdict.ok = false;
           verdict.output += "no backup of the boot sector in the last sector\n";
         }
         return verdict;
       },
       nullptr, false},
  };
}

// The disk of a row: an MBR (or GPT) with the rescue at 1 MiB and the donor
// right behind it; `bootable` marks the entries' boot flags.
struct Disk {
  fs::path image;
  std::uint64_t donorStart = 0, donorSectors = 0;
};

// On GPT the donor's flag is its LegacyBIOSBootable attribute (bit 2), and
// the disk ends in the backup table's 1 MiB.
Disk MakeDisk(const fs::path& dir, const Kind& k, bool rescueBootable, bool donorBootable, bool gpt = false) {
  Disk disk;
  disk.image = dir / "usb.img";
  const std::uint64_t rescueSectors = k.rescueMiB * 2048;
  disk.donorStart = kRescueStart + rescueSectors;
  disk.donorSectors = k.donorMiB * 2048;
  testkit::MakeSparseFile(disk.image, (1 + k.rescueMiB + k.donorMiB + k.freeMiB + (gpt ? 1 : 0)) * kMiB);
  if (gpt) {
    testkit::WriteGptTable(disk.image,
                           {{kRescueStart, rescueSectors, "0700", "rescue"},
                            {disk.donorStart, disk.donorSectors, k.type[0] == '8' ? "8300" : "0700", "data"}});
    for (const auto& [number, flagged] : {std::pair{1, rescueBootable}, std::pair{2, donorBootable}}) {
      if (flagged) testkit::RunOk({"sgdisk", "-A", std::to_string(number) + ":set:2", disk.image.string()});
    }
  } else {
    testkit::WriteMbrTable(disk.image, {{kRescueStart, rescueSectors, "c", "", rescueBootable},
                                        {disk.donorStart, disk.donorSectors, k.type, "", donorBootable}});
  }
  testkit::TempDir scratch;
  testkit::MakeFat(scratch / "rescue", rescueSectors * 512, "CORVANE PX", 32, kRescueStart);
  testkit::CopyInto(disk.image, kRescueStart * 512, scratch / "rescue");
  fs::create_directories(scratch / "make");
  k.make(scratch / "donor", disk.donorSectors * 512, disk.donorStart, scratch / "make");
  testkit::CopyInto(disk.image, disk.donorStart * 512, scratch / "donor");
  return disk;
}

// Runs the program on the disk twice: the first run grows the rescue, the
// second finds nothing to do and changes nothing.
void GrowTwice(const fs::path& dir, const fs::path& image) {
  const testkit::RunResult first = RunProgram(dir, UsbDriveLine(image), 1);
  EXPECT_EQ(first.out, std::string(kStarted) + kSuccess) << first.err;
  EXPECT_EQ(first.exitCode, 0) << first.err;
  const std::string after = ImageDigest(image);
  const testkit::RunResult second = RunProgram(dir, UsbDriveLine(image), 1);
  EXPECT_EQ(second.out, std::string(kStarted) + kNothingToIncrease) << second.err;
  EXPECT_EQ(ImageDigest(image), after);
}

class DonorKinds : public ::testing::TestWithParam<Kind> {};

TEST_P(DonorKinds, TheRescueGrowsAndTheDonorKeepsEveryFile) {
  const Kind& k = GetParam();
  testkit::TempDir dir;
  const Disk disk = MakeDisk(dir.path(), k, true, false);
  const fs::path before = dir / "before.vol";
  testkit::CopyOut(disk.image, disk.donorStart * 512, disk.donorSectors * 512, before);

  GrowTwice(dir.path(), disk.image);

  const auto table = testkit::ReadTable(disk.image).partitions;
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[0].start, kRescueStart);
  EXPECT_EQ(table[0].size, kWantedSectors);
  const testkit::TableEntry& donor = table[1];
  if (k.freeMiB == 0) {
    // It starts right behind the rescue and ends where it ended.
    EXPECT_EQ(donor.start, kRescueStart + kWantedSectors);
    EXPECT_EQ(donor.start + donor.size, disk.donorStart + disk.donorSectors);
  } else {
    // Moved whole, as far as the free space lets it.
    EXPECT_GE(donor.start, kRescueStart + kWantedSectors);
    EXPECT_EQ(donor.size, disk.donorSectors);
    EXPECT_LE((donor.start + donor.size) * 512, fs::file_size(disk.image));
  }
  const testkit::Verdict table_ = testkit::VerifyMbr(disk.image);
  EXPECT_TRUE(table_.ok) << table_.output;
  const testkit::Verdict rescue = testkit::CheckFatAt(disk.image, table[0].start, table[0].size, dir.path());
  EXPECT_TRUE(rescue.ok) << rescue.output;
  EXPECT_EQ(testkit::BlkidTags(disk.image, table[0].start * 512)["LABEL"], "CORVANE PX");

  const fs::path after = dir / "after.vol";
  testkit::CopyOut(disk.image, donor.start * 512, donor.size * 512, after);
  if (k.freeMiB != 0 && k.movedAsItWas) EXPECT_EQ(testkit::Sha256File(after), testkit::Sha256File(before));
  const testkit::Verdict check = k.check(after, donor);
  EXPECT_TRUE(check.ok) << check.output;
  if (k.read) {
    const auto [read, readAfter] = k.read(before, after);
    EXPECT_FALSE(read.empty());
    EXPECT_EQ(readAfter, read);
  }
}

INSTANTIATE_TEST_SUITE_P(Engine, DonorKinds, ::testing::ValuesIn(Kinds()),
                         [](const ::testing::TestParamInfo<Kind>& param) {
                           std::string name = param.param.name;
                           std::erase(name, '+');
                           return name;
                         });

const Kind& KindNamed(const std::string& name) {
  static const std::vector<Kind> kinds = Kinds();
  for (const Kind& k : kinds) {
    if (k.name == name) return k;
  }
  throw std::invalid_argument("no donor kind " + name);
}

// The boot flags of a disk: per partition, sfdisk's "bootable" (MBR) or what
// sgdisk -A shows of its attributes (GPT).
std::vector<std::string> FlagsOf(const fs::path& image, bool gpt) {
  std::vector<std::string> flags;
  for (const testkit::TableEntry& e : testkit::ReadTable(image).partitions) {
    flags.push_back(gpt          ? testkit::RunOk({"sgdisk", "-A", std::to_string(e.number) + ":show", image.string()})
                    : e.bootable ? "bootable"
                                 : "-");
  }
  return flags;
}

struct FlagCase {
  const char* what;
  const char* kind;
  bool rescueFlag, donorFlag, gpt;
};
void PrintTo(const FlagCase& c, std::ostream* out) { *out << c.what; }

class BootFlags : public ::testing::TestWithParam<FlagCase> {};

// A donor that boots its own system through its boot sector keeps the boot
// flag (the MBR's boot indicator, or the GPT entry's LegacyBIOSBootable
// attribute) through the run, and a flagged rescue keeps its own: the job
// asks for no change of either.
TEST_P(BootFlags, EveryEntryKeepsItsBootFlag) {
  const FlagCase& c = GetParam();
  testkit::TempDir dir;
  const Disk disk = MakeDisk(dir.path(), KindNamed(c.kind), c.rescueFlag, c.donorFlag, c.gpt);
  const std::vector<std::string> before = FlagsOf(disk.image, c.gpt);
  ASSERT_EQ(before.size(), 2u);
  EXPECT_EQ(before[1].find("legacy BIOS bootable") != std::string::npos || before[1] == "bootable", c.donorFlag);

  GrowTwice(dir.path(), disk.image);

  const auto table = testkit::ReadTable(disk.image).partitions;
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[0].size, kWantedSectors);
  EXPECT_EQ(FlagsOf(disk.image, c.gpt), before);
  const testkit::Verdict verdict = c.gpt ? testkit::VerifyGpt(disk.image) : testkit::VerifyMbr(disk.image);
  EXPECT_TRUE(verdict.ok) << verdict.output;
}

INSTANTIATE_TEST_SUITE_P(Engine, BootFlags,
                         ::testing::Values(FlagCase{"NtfsDonorFlagged", "NTFS", false, true, false},
                                           FlagCase{"Ext4DonorFlagged", "ext4", false, true, false},
                                           FlagCase{"RescueFlagged", "NTFS", true, false, false},
                                           FlagCase{"GptNtfsDonorFlagged", "NTFS", false, true, true},
                                           FlagCase{"GptExt4DonorAndRescueFlagged", "ext4", true, true, true}),
                         [](const ::testing::TestParamInfo<FlagCase>& param) { return std::string(param.param.what); });

}  // namespace
}  // namespace donor_kinds_test
