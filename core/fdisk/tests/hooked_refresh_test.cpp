// The hooked volume refresh over disks laid out by sfdisk: which volume gets
// which drive letter, with and without an operating system's letter setter.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/fdisk/rebuild.h"
#include "core/fdisk/tests/fake_volume.h"
#include "core/fdisk/volrefresh.h"
#include "testing/image_disk.h"
#include "testing/images.h"
#include "testing/testkit.h"

namespace {

// Reserves some letters and knows letters for some holders (by first sector).
class FakeSetter : public zarn::SingleOsLetterSetter {
 public:
  Common::Error Init(da_computer*) override {
    ++inits;
    return initFails ? Common::Error(CORVANE_HERE, 0x100045, u"no system") : Common::Error{};
  }
  void RestrictMask(std::uint32_t& mask) override { mask &= ~reserved; }
  Common::Error GetHolderLetter(holder* h, std::uint8_t& letter) override {
    auto it = letters.find(h->FirstSector());
    if (it == letters.end()) return Common::Error(CORVANE_HERE, 0x100046, u"unknown");
    letter = it->second;
    return {};
  }

  std::uint32_t reserved = 0;  // bit 0 = C
  std::map<std::uint64_t, std::uint8_t> letters;
  bool initFails = false;
  int inits = 0;
};

class HookedRefresh : public ::testing::Test {
 protected:
  void TearDown() override { SetSingleOsLetterSetter(nullptr); }

  testkit::ImagePlainDisk& AddDisk(const std::string& script) {
    const auto image = dir_ / ("disk" + std::to_string(disks_.size()) + ".img");
    testkit::MakeSparseFile(image, 32 * testkit::kMiB);
    testkit::RunOk({testkit::FindTool("sfdisk"), "-q", image.string()}, "label: dos\n" + script);
    auto disk = std::make_unique<testkit::ImagePlainDisk>(image);
    disk->SetReportedBiosNumber(static_cast<std::uint8_t>(0x80 + disks_.size()));
    disk->SetPresent(true);
    computer_.AppendDisk(disk.get());
    disks_.push_back(std::move(disk));
    return *disks_.back();
  }

  // Walks the disks (scheme letters included) and gives every partition a
  // volume without letters.
  void Load() {
    bool failed = false;
    ASSERT_TRUE(RebuildHolderLists(&computer_, 0, nullptr, &failed));
    computer_.RefreshVolumesHooked(false);
  }

  std::vector<holder*> Parts(std::size_t disk) {
    std::vector<holder*> out;
    for (holder* h = disks_[disk]->CurrentHolders().first; h; h = h->Next()) {
      if (h->OccupiesSpace()) out.push_back(h);
    }
    return out;
  }
  static FakeVolume* Volume(holder* h) { return dynamic_cast<FakeVolume*>(h->VolHandler()); }
  void Give(holder* h, char letter) {
    std::uint8_t pending = 0;
    ASSERT_TRUE(Volume(h)->VolSetLetter(static_cast<std::uint8_t>(letter), pending).IsOk());
    h->SetLetter(static_cast<std::uint8_t>(letter));
  }
  // The volumes' letters, '-' for none; the holders must agree.
  std::string Letters(std::size_t disk) {
    std::string out;
    for (holder* h : Parts(disk)) {
      const std::uint8_t v = Volume(h)->Letter();
      const char c = (v >= 'A' && v <= 'Z') ? static_cast<char>(v) : '-';
      const std::uint8_t hl = h->GetLetter();
      EXPECT_EQ((hl >= 'A' && hl <= 'Z') ? static_cast<char>(hl) : '-', c) << "holder at " << h->FirstSector();
      out += c;
    }
    return out;
  }

  testkit::TempDir dir_;
  FakeComputer computer_;
  std::vector<std::unique_ptr<testkit::ImagePlainDisk>> disks_;
};

constexpr const char* kThreeNtfs =
    "start=2048,size=8192,type=7\n"
    "start=10240,size=8192,type=7\n"
    "start=18432,size=8192,type=7\n";

TEST_F(HookedRefresh, EveryPartitionGetsAVolumeCreatedOnItsExtent) {
  AddDisk(kThreeNtfs);
  Load();
  ASSERT_EQ(Parts(0).size(), 3u);
  for (holder* h : Parts(0)) {
    FakeVolume* v = Volume(h);
    ASSERT_NE(v, nullptr);
    EXPECT_TRUE(v->created);
    EXPECT_EQ(v->createdFirst, h->FirstSector());
    EXPECT_EQ(v->createdCount, h->SectorCount());
    EXPECT_EQ(v->LockState() & 2, 0u);  // lock bit 1 released
  }
  EXPECT_EQ(Letters(0), "---");  // no letters without asking for them
  EXPECT_EQ(computer_.lettersApplied, 0);
  EXPECT_EQ(computer_.Options() & 0x22, 0x22u);
}

TEST_F(HookedRefresh, TakenWantedLetterGivesWayToTheFirstFreeOneAndOwnLettersStay) {
  AddDisk(kThreeNtfs);  // scheme-7 letters C, D, E
  Load();
  Give(Parts(0)[0], 'C');
  Give(Parts(0)[1], 'D');
  computer_.board.OnlyFree("GH");  // E and F are held outside
  const int calls = Volume(Parts(0)[0])->letterCalls;
  const std::uint32_t mask = computer_.RefreshVolumesHooked(true);
  EXPECT_EQ(Letters(0), "CDG");
  EXPECT_EQ(mask, 1u << ('H' - 'C'));
  EXPECT_EQ(computer_.FreeLetters(), mask);
  EXPECT_EQ(computer_.SavedFreeLetters(), mask);
  EXPECT_EQ(computer_.lettersApplied, 1);
  // The volumes that kept their letters were not asked to set one again.
  EXPECT_EQ(Volume(Parts(0)[0])->letterCalls, calls);
}

TEST_F(HookedRefresh, NoFreeLetterLeavesVolumesWithoutLetterWithout) {
  AddDisk(kThreeNtfs);
  Load();
  Give(Parts(0)[1], 'K');
  computer_.board.OnlyFree("");
  EXPECT_EQ(computer_.RefreshVolumesHooked(true), 0u);
  EXPECT_EQ(Letters(0), "-K-");
}

TEST_F(HookedRefresh, LinuxPartitionsAreLetteredAfterTheOthers) {
  AddDisk("start=2048,size=8192,type=83\nstart=10240,size=8192,type=7\n");
  AddDisk("start=2048,size=8192,type=83\nstart=10240,size=8192,type=c\n");
  Load();
  computer_.board.OnlyFree("DEFGHIJ");
  computer_.RefreshVolumesHooked(true);
  // Ordinary partitions first, disk by disk; the Linux ones then in order.
  EXPECT_EQ(Letters(0), "FD");
  EXPECT_EQ(Letters(1), "GE");

  // Once lettered, a Linux partition keeps its letter through later passes.
  Give(Parts(0)[0], 'J');
  computer_.RefreshVolumesHooked(true);
  EXPECT_EQ(Letters(0), "JD");
  EXPECT_EQ(Letters(1), "GE");
}

TEST_F(HookedRefresh, LetterSetterReservesLettersAndItsOwnChoiceWins) {
  AddDisk(kThreeNtfs);  // scheme-7 letters C, D, E
  Load();
  Give(Parts(0)[0], 'F');  // reserved by the system: taken away
  Give(Parts(0)[2], 'E');  // kept
  computer_.board.OnlyFree("DEFGHS");
  FakeSetter setter;
  setter.reserved = 1u << ('F' - 'C');
  setter.letters[Parts(0)[1]->FirstSector()] = 'S';
  SetSingleOsLetterSetter(&setter);

  const std::uint32_t mask = computer_.RefreshVolumesHooked(true);
  EXPECT_EQ(setter.inits, 1);
  EXPECT_EQ(Letters(0), "DSE");
  // The reserved letter is not offered as free.
  EXPECT_EQ(mask, (1u << ('G' - 'C')) | (1u << ('H' - 'C')));

  // A setter that cannot serve the computer is not used: F is given again.
  setter.initFails = true;
  Give(Parts(0)[0], 'F');
  computer_.RefreshVolumesHooked(true);
  EXPECT_EQ(setter.inits, 2);
  EXPECT_EQ(Letters(0)[0], 'F');
}

TEST_F(HookedRefresh, NewVolumeTakesTheSettersLetterOrTheAdjustedSchemeLetter) {
  AddDisk(kThreeNtfs);
  bool failed = false;
  ASSERT_TRUE(RebuildHolderLists(&computer_, 0, nullptr, &failed));
  computer_.board.OnlyFree("DEF");
  FakeSetter setter;
  setter.letters[Parts(0)[2]->FirstSector()] = 'T';
  SetSingleOsLetterSetter(&setter);
  computer_.RefreshVolumesHooked(true);
  // The letters go into the create requests: C is held, so D; D is then
  // taken, so E; the setter's T as it is.
  ASSERT_EQ(computer_.made.size(), 3u);
  EXPECT_EQ(Volume(Parts(0)[0])->createdLetter, 'D');
  EXPECT_EQ(Volume(Parts(0)[1])->createdLetter, 'E');
  EXPECT_EQ(Volume(Parts(0)[2])->createdLetter, 'T');
  EXPECT_EQ(Letters(0), "DET");
}

}  // namespace
