// Drive letters that the emulated operating systems give in the layout rebuild.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

#include "core/fdisk/computer.h"
#include "core/fdisk/rebuild.h"
#include "testing/image_disk.h"
#include "testing/images.h"
#include "testing/testkit.h"

namespace {

// A computer whose disks are image files laid out by sfdisk or sgdisk.
class LetterFixture : public ::testing::Test {
 protected:
  testkit::ImagePlainDisk& AddDisk(const std::string& sfdiskScript, int bios, bool gpt = false) {
    const auto image = dir_ / ("disk" + std::to_string(disks_.size()) + ".img");
    testkit::MakeSparseFile(image, 64 * testkit::kMiB);
    if (gpt) {
      std::vector<std::string> argv = {testkit::FindTool("sgdisk")};
      std::istringstream parts(sfdiskScript);
      for (std::string a; parts >> a;) argv.push_back(a);
      argv.push_back(image.string());
      testkit::RunOk(argv);
    } else {
      testkit::RunOk({testkit::FindTool("sfdisk"), "-q", image.string()}, sfdiskScript);
    }
    auto disk = std::make_unique<testkit::ImagePlainDisk>(image);
    if (bios >= 0) disk->SetReportedBiosNumber(static_cast<std::uint8_t>(bios));
    disk->SetPresent(true);
    computer_.AppendDisk(disk.get());
    disks_.push_back(std::move(disk));
    return *disks_.back();
  }

  // Letters of one scheme, keyed by first sector, per disk in order.
  std::vector<std::map<std::uint64_t, char>> Letters(std::uint32_t scheme) {
    bool failed = false;
    EXPECT_TRUE(RebuildHolderLists(&computer_, 0, nullptr, &failed));
    std::vector<std::map<std::uint64_t, char>> out;
    for (auto& d : disks_) {
      std::map<std::uint64_t, char> m;
      for (holder* h = d->CurrentHolders().first; h; h = h->Next()) {
        if (h->IsFreeSpace() || h->IsTableHolder()) continue;
        const std::uint8_t l = h->GetSchemeLetter(scheme);
        m[h->FirstSector()] = (l >= 'A' && l <= 'Z') ? static_cast<char>(l) : '-';
      }
      out.push_back(m);
    }
    return out;
  }

  testkit::TempDir dir_;
  plain_computer computer_;
  std::vector<std::unique_ptr<testkit::ImagePlainDisk>> disks_;
};

constexpr const char* kActivePrimaryAndLogical =
    "label: dos\n"
    "start=2048,size=20480,type=6,bootable\n"
    "start=22528,size=40960,type=5\n"
    "start=24576,size=16384,type=6\n";

TEST_F(LetterFixture, PrimariesOfEveryBiosDiskComeBeforeLogicals) {
  AddDisk(kActivePrimaryAndLogical, 0x80);
  AddDisk(kActivePrimaryAndLogical, 0x81);
  using M = std::map<std::uint64_t, char>;
  for (std::uint32_t scheme : {1u, 2u, 3u}) {
    EXPECT_EQ(Letters(scheme), (std::vector<M>{{{2048, 'C'}, {24576, 'E'}}, {{2048, 'D'}, {24576, 'F'}}}))
        << "scheme " << scheme;
  }
  // Schemes 0 and 5 follow the table walk disk by disk.
  const auto walk = Letters(0);
  EXPECT_EQ(walk[0].at(2048), 'C');
  EXPECT_EQ(walk[1].at(2048) - walk[0].at(24576), 1);
}

TEST_F(LetterFixture, TypesEachSchemeLetters) {
  // NTFS, FAT32 LBA and FAT16 primaries; the first is active so the
  // first-match schemes start there.
  AddDisk(
      "label: dos\n"
      "start=2048,size=8192,type=7,bootable\n"
      "start=10240,size=8192,type=c\n"
      "start=18432,size=8192,type=6\n",
      0x80);
  struct Case {
    std::uint32_t scheme;
    std::map<std::uint64_t, char> letters;
  };
  const Case cases[] = {
      {1, {{2048, '-'}, {10240, '-'}, {18432, 'C'}}},
      {2, {{2048, '-'}, {10240, '-'}, {18432, 'C'}}},
      {3, {{2048, '-'}, {10240, 'C'}, {18432, 'D'}}},
      {4, {{2048, 'C'}, {10240, '-'}, {18432, '-'}}},  // first match only, and no second pass
      {6, {{2048, 'C'}, {10240, '-'}, {18432, 'D'}}},
      {7, {{2048, 'C'}, {10240, 'D'}, {18432, 'E'}}},
  };
  for (const Case& c : cases) EXPECT_EQ(Letters(c.scheme)[0], c.letters) << "scheme " << c.scheme;
}

TEST_F(LetterFixture, GptBasicDataGetsLettersOnlyUnderScheme7) {
  AddDisk("-n 1:2048:+8M -t 1:0700 -n 2:0:+8M -t 2:8300 -n 3:0:+8M -t 3:0700 -A 3:set:62", 0x80, true);
  using M = std::map<std::uint64_t, char>;
  for (std::uint32_t scheme : {1u, 2u, 3u, 4u, 6u}) {
    const auto letters = Letters(scheme);
    for (const auto& [first, letter] : letters[0]) EXPECT_EQ(letter, '-') << scheme << " " << first;
  }
  // Linux data has a type of its own; the hidden third partition is skipped.
  EXPECT_EQ(Letters(7)[0], (M{{2048, 'C'}, {18432, '-'}, {34816, '-'}}));
}

TEST_F(LetterFixture, SeparateLetteringCountsTheDiskOnItsOwn) {
  AddDisk(kActivePrimaryAndLogical, 0x80);
  auto& second = AddDisk(kActivePrimaryAndLogical, 0x81);
  second.SetSeparateLettering(1);
  using M = std::map<std::uint64_t, char>;
  // The shared pass still counts the second disk (D), so the first disk's
  // logical partition keeps E; the second disk is then lettered again from C.
  EXPECT_EQ(Letters(2), (std::vector<M>{{{2048, 'C'}, {24576, 'E'}}, {{2048, 'C'}, {24576, 'D'}}}));
}

}  // namespace

namespace {

// sfdisk's view of the MBR types after our write-back, in slot order.
std::vector<std::string> SfdiskTypes(const std::filesystem::path& image) {
  const std::string dump = testkit::RunOk({testkit::FindTool("sfdisk"), "-d", image.string()});
  std::vector<std::string> types;
  const std::regex type(R"(type=([0-9a-f]+))");
  for (auto it = std::sregex_iterator(dump.begin(), dump.end(), type); it != std::sregex_iterator(); ++it) {
    types.push_back((*it)[1]);
  }
  return types;
}

TEST(NormalizeTypes, FatTypesFollowTheChsBoundaryWithLba) {
  struct Case {
    bool useLba;
    std::vector<std::string> types;
  };
  // 16 heads of 2 sectors: the CHS boundary lies at 16 MiB, between the two
  // FAT32 LBA partitions; the FAT16 one lies beyond it.
  const Case cases[] = {{false, {"b", "b", "6"}}, {true, {"b", "c", "e"}}};
  for (const Case& c : cases) {
    testkit::TempDir dir;
    const auto image = dir / "disk.img";
    testkit::MakeSparseFile(image, 64 * testkit::kMiB);
    testkit::RunOk({testkit::FindTool("sfdisk"), "-q", image.string()},
                   "label: dos\nstart=2048,size=8192,type=c\nstart=40960,size=8192,type=c\n"
                   "start=51200,size=8192,type=e\n");
    plain_computer computer;
    {
      testkit::ImagePlainDisk disk(image, 512, 2, 15);
      disk.SetReportedBiosNumber(0x80);
      disk.SetPresent(true);
      computer.AppendDisk(&disk);
      ASSERT_LT(disk.GetChsBoundary(), 40960u);
      ASSERT_TRUE(RebuildHolderLists(&computer, 0, nullptr, nullptr));
      EXPECT_TRUE(NormalizePartitionTypes(&computer, c.useLba, &disk, true));
    }
    EXPECT_EQ(SfdiskTypes(image), c.types) << "useLba " << c.useLba;
    EXPECT_TRUE(testkit::VerifyMbr(image).ok);
  }
}

}  // namespace
