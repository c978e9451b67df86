// The main job through the program itself with a JFS donor behind a 64 MiB
// FAT32 rescue "CORVANE PX" on a USB disk image: one that must shrink (it
// fills the disk to its end) and one that only moves (1 GiB free behind
// it). The donor is the guest-made volume of
// testing/fixtures/linux_guest/make_jfs_donor_fixture.sh (files all over its
// first 1280 MiB, long and short links, hard links, attributes, a large
// directory). Afterwards fsck.jfs -n judges the donor and the Linux guest
// reads every file, link and attribute of it, against what it read when it
// made the volume. Each row names a donor kind the way the table of every
// donor kind does (name, rescue, donor and free MiB, maker, checker,
// reader), so that it can join that table.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "testing/fixture_cache.h"
#include "testing/images.h"
#include "testing/linux_guest.h"
#include "testing/testkit.h"

namespace jfs_donor_test {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kRescueStart = 2048;
constexpr std::uint64_t kWantedSectors = (1ull << 30) / 512;
constexpr const char* kStarted =
    "The process of increasing the size of the Ombrik partition has started. Please wait...\n";
constexpr const char* kSuccess = "Operation completed successfully.\nPlease run Corvane Tessaly and update Ombrik.\n";
constexpr const char* kNothingToIncrease = "Nothing to increase. Current size is sufficient.\n";

fs::path GuestFolder() { return testkit::SourceDir() / "testing/fixtures/linux_guest"; }

// The donor volume (1983 MiB), unpacked once for the test program.
fs::path DonorVolume() {
  return testkit::SharedFixture("jfs-donor", "1",
                                [](const fs::path& folder) {
                                  testkit::UnpackXzImage(GuestFolder() / "jfs-donor.img.xz", folder / "donor.img");
                                }) /
         "donor.img";
}

// The program on the drive table of `image` with 1 GiB wanted.
testkit::RunResult RunProgram(const fs::path& dir, const fs::path& image) {
  testkit::WriteFile(dir / "drives.txt", "image " + image.string() + " bus=usb\n");
  testkit::WriteFile(dir / "settings.reg",
                     "Windows Registry Editor Version 5.00\n\n"
                     "[HKEY_LOCAL_MACHINE\\Software\\Corvane\\Tessaly\\Settings]\n\"OmbrikSize\"=dword:00000001\n");
  return testkit::Run(
      {OMBRIK_SIZE_PROGRAM}, "",
      {"CORVANE_DRIVES=" + (dir / "drives.txt").string(), "CORVANE_REGISTRY=" + (dir / "settings.reg").string()});
}

// What the Linux guest reads in a JFS volume.
std::string GuestListing(const fs::path& volume) {
  const std::vector<std::string> listings = testkit::GuestListings("jfs", {volume});
  return listings.empty() ? std::string() : listings.front();
}

struct Kind {
  const char* name;
  const char* type;  // its MBR type byte, as sfdisk writes it
  std::uint64_t rescueMiB, donorMiB;
  // Free space behind the donor: 0 for a donor that must shrink, enough
  // for the move for one that only moves.
  std::uint64_t freeMiB;
  std::function<void(const fs::path& volume)> make;
  std::function<testkit::Verdict(const fs::path& volume)> check;
  // What a tool that is not ours reads in the donor after the run, and what
  // it read before.
  std::function<std::string(const fs::path& volume)> read;
  std::function<std::string()> readBefore;
};
void PrintTo(const Kind& k, std::ostream* out) { *out << k.name; }

testkit::Verdict CheckJfs(const fs::path& volume) {
  const testkit::RunResult r = testkit::Run({testkit::FindTool("fsck.jfs"), "-n", volume.string()});
  return {r.exitCode == 0 && r.out.find("dirty") == std::string::npos, r.out + r.err};
}

std::vector<Kind> Kinds() {
  const auto make = [](const fs::path& volume) { testkit::CopyImage(DonorVolume(), volume); };
  const auto before = [] {
    const auto bytes = testkit::ReadFile(GuestFolder() / "jfs-donor.listing");
    return std::string(bytes.begin(), bytes.end());
  };
  return {
      {"JFSShrinks", "83", 64, 1983, 0, make, CheckJfs, GuestListing, before},
      {"JFSMoves", "83", 64, 1983, 1024, make, CheckJfs, GuestListing, before},
  };
}

class JfsDonor : public ::testing::TestWithParam<Kind> {};

// The rescue grows to 1 GiB; the donor starts behind it, keeps its end when
// it had to shrink and its size when it only moved, is clean and holds every
// file as Linux read it before; a second run finds nothing to do.
TEST_P(JfsDonor, TheRescueGrowsAndTheDonorKeepsEveryFile) {
  const Kind& k = GetParam();
  testkit::TempDir dir;
  const fs::path image = dir / "usb.img";
  const std::uint64_t rescueSectors = k.rescueMiB * 2048, donorStart = kRescueStart + rescueSectors;
  const std::uint64_t donorSectors = k.donorMiB * 2048;
  const std::uint64_t diskSectors = (1 + k.rescueMiB + k.donorMiB + k.freeMiB) * 2048;
  testkit::MakeSparseFile(image, diskSectors * 512);
  testkit::WriteMbrTable(image, {{kRescueStart, rescueSectors, "c", "", true}, {donorStart, donorSectors, k.type}});
  testkit::MakeFat(dir / "rescue", rescueSectors * 512, "CORVANE PX", 32, kRescueStart);
  testkit::CopyInto(image, kRescueStart * 512, dir / "rescue");
  k.make(dir / "donor");
  ASSERT_EQ(fs::file_size(dir / "donor"), donorSectors * 512);
  testkit::CopyInto(image, donorStart * 512, dir / "donor");
  fs::remove(dir / "donor");

  const testkit::RunResult first = RunProgram(dir.path(), image);
  EXPECT_EQ(first.out, std::string(kStarted) + kSuccess) << first.err;
  EXPECT_EQ(first.exitCode, 0) << first.err;
  const std::string after = testkit::Sha256File(image);
  const testkit::RunResult second = RunProgram(dir.path(), image);
  EXPECT_EQ(second.out, std::string(kStarted) + kNothingToIncrease) << second.err;
  EXPECT_EQ(testkit::Sha256File(image), after);

  const auto table = testkit::ReadTable(image).partitions;
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[0].start, kRescueStart);
  EXPECT_EQ(table[0].size, kWantedSectors);
  const testkit::TableEntry& donor = table[1];
  EXPECT_GE(donor.start, kRescueStart + kWantedSectors);
  EXPECT_LE(donor.start + donor.size, diskSectors);
  if (k.freeMiB == 0)
    EXPECT_EQ(donor.start + donor.size, donorStart + donorSectors);  // it ends where it ended
  else
    EXPECT_EQ(donor.size, donorSectors);  // moved whole
  const testkit::Verdict verdict = testkit::VerifyMbr(image);
  EXPECT_TRUE(verdict.ok) << verdict.output;
  const testkit::Verdict rescue = testkit::CheckFatAt(image, table[0].start, table[0].size, dir.path());
  EXPECT_TRUE(rescue.ok) << rescue.output;

  const fs::path volume = dir / "after.vol";
  testkit::CopyOut(image, donor.start * 512, donor.size * 512, volume);
  const testkit::Verdict check = k.check(volume);
  EXPECT_TRUE(check.ok) << check.output;
  const std::string read = k.read(volume);
  EXPECT_NE(read.find("\nF "), std::string::npos) << read;
  EXPECT_EQ(testkit::FirstDifferingLine(read, k.readBefore()), "");
}

INSTANTIATE_TEST_SUITE_P(Engine, JfsDonor, ::testing::ValuesIn(Kinds()),
                         [](const ::testing::TestParamInfo<Kind>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace jfs_donor_test
