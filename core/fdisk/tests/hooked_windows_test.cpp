// The hooked volume refresh on the local computer over the disk access
// library: a USB disk with the rescue partition, a GPT disk and an MBR disk
// with a Linux partition, lettered in the library itself.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/fdisk/disk_ev.h"
#include "core/fdisk/holder_ev.h"
#include "core/fdisk/rebuild.h"
#include "core/fdisk/tests/fake_volume.h"
#include "testing/windows_fixture.h"
#include "core/fdisk/volrefresh.h"
#include "core/fdisk/volume_w.h"

namespace {

class ReservingSetter : public zarn::SingleOsLetterSetter {
 public:
  Common::Error Init(da_computer*) override { return {}; }
  void RestrictMask(std::uint32_t& mask) override { mask &= ~reserved; }
  Common::Error GetHolderLetter(holder* h, std::uint8_t& letter) override {
    auto it = letters.find(h);
    if (it == letters.end()) return Common::Error(CORVANE_HERE, 0x100046, u"unknown");
    letter = it->second;
    return {};
  }
  std::uint32_t reserved = 0;
  std::map<holder*, std::uint8_t> letters;
};

class HookedWindowsRefresh : public WindowsModelTest {
 protected:
  void SetUp() override {
    WindowsModelTest::SetUp();
    const auto usb = dir_ / "usb.img", gpt = dir_ / "gpt.img", linux = dir_ / "linux.img";
    testkit::MakeSampleUsbDisk(usb, 96, 40, {{"A.TXT", "data"}});
    testkit::MakeSparseFile(gpt, 64 * testkit::kMiB);
    testkit::WriteGptTable(gpt, {{2048, 20480, "0700", "data"}, {0, 0, "8300", "linux"}});
    testkit::MakeSparseFile(linux, 64 * testkit::kMiB);
    testkit::WriteMbrTable(linux, {{2048, 20480, "83"}, {0, 0, "7"}});
    Table("image " + usb.string() + " bus=usb\nimage " + gpt.string() + " bus=sata\nimage " + linux.string() +
          " bus=sata\n");
  }
  void TearDown() override {
    SetSingleOsLetterSetter(nullptr);
    WindowsModelTest::TearDown();
  }

  // Every disk's partitions, in disk order.
  std::vector<holder*> All() {
    std::vector<holder*> out;
    for (stddisk* d = computer_->FirstDisk(); d; d = d->NextDisk()) {
      for (holder* h : Partitions(d)) out.push_back(h);
    }
    return out;
  }
  // The letters the library gives the volumes, '-' for none; the holders agree.
  std::string LibraryLetters() {
    std::string out;
    for (holder* h : All()) {
      std::uint8_t letter = 0;
      EXPECT_TRUE(h->VolHandler()->VolGetLetter(letter).IsOk());
      const char c = (letter >= 'A' && letter <= 'Z') ? static_cast<char>(letter) : '-';
      const std::uint8_t own = h->GetLetter();
      EXPECT_EQ((own >= 'A' && own <= 'Z') ? static_cast<char>(own) : '-', c) << "holder at " << h->FirstSector();
      out += c;
    }
    return out;
  }
  void TakeAllLetters() {
    for (holder* h : All()) {
      std::uint8_t pending = 0;
      ASSERT_TRUE(h->VolHandler()->VolSetLetter(0, pending).IsOk());
      h->SetLetter(kNoLetter);
    }
  }

  void SetUpComputer() {
    computer_ = Load();
    ASSERT_NE(computer_, nullptr);
    bool failed = false;
    ASSERT_TRUE(RebuildHolderLists(computer_, 0, nullptr, &failed));
    ASSERT_EQ(All().size(), 6u);
  }

  LetterBoard board_;  // outlives the computer's disks, released in TearDown
  LocalComputerWithWindowsImpl* computer_ = nullptr;
};

TEST_F(HookedWindowsRefresh, LettersFollowTheOrderOfTheRefresh) {
  SetUpComputer();
  // The library letters its data volumes from D on by itself.
  EXPECT_EQ(LibraryLetters(), "DEF--G");

  TakeAllLetters();
  const std::uint32_t mask = computer_->RefreshVolumesHooked(true);
  // FAT32 and NTFS of the USB disk, the basic-data partition and the NTFS
  // partition of the third disk, each taking the first free letter when its
  // emulated letter is held (C never is free); the Linux partition of the
  // MBR disk last; the GPT Linux partition stays without.
  EXPECT_EQ(LibraryLetters(), "DEF-HG");
  std::uint32_t library = 0;
  ASSERT_TRUE(computer_->SbGetFreeLetters(library).IsOk());
  EXPECT_EQ(mask, library);
  EXPECT_EQ(computer_->FreeLetters(), mask);
  EXPECT_EQ(mask & 0x3F, 0u);  // C to H are taken
}

TEST_F(HookedWindowsRefresh, SingleOsSetterKeepsExistingLettersAndReservesItsOwn) {
  SetUpComputer();
  ASSERT_EQ(LibraryLetters(), "DEF--G");
  std::vector<holder*> parts = All();

  ReservingSetter setter;
  setter.reserved = 1u << ('E' - 'C');  // the NTFS partition's letter
  setter.letters[parts[2]] = 'S';       // the system's own letter for the basic-data partition
  SetSingleOsLetterSetter(&setter);
  const std::uint32_t mask = computer_->RefreshVolumesHooked(true);
  // D is kept; E is given up for the first letter neither held nor reserved
  // (F is still held then); the basic-data partition takes S and frees F; G
  // is kept; the Linux partition comes last and takes F.
  EXPECT_EQ(LibraryLetters(), "DHS-FG");
  EXPECT_EQ(mask & (1u << ('E' - 'C')), 0u);  // reserved, so not offered
  std::uint32_t library = 0;
  ASSERT_TRUE(computer_->SbGetFreeLetters(library).IsOk());
  EXPECT_NE(library & (1u << ('E' - 'C')), 0u);  // but free in the library
}

TEST_F(HookedWindowsRefresh, DynamicVolumeIsFoundOnTheEasyVolumeDiskThatHoldsItsGuid) {
  SetUpComputer();
  GuidBytes guid{};
  guid[0] = 0x42;
  disk_easy_vol* disk = FindOrAddEasyVolumeDisk(computer_, "01234567-89AB-CDEF-0011-223344556677", 16);
  auto* held = new FakeVolume(&board_, 100);
  held->guid = guid;
  disk->CurrentHolders().Append(new holder_easy_vol(disk, held, {}, 16));
  held->ReleaseRef();  // the holder keeps its own reference

  FakeVolume asked(&board_, 100);
  asked.guid = guid;
  EXPECT_EQ(computer_->FindDiskOfVolume(&asked), disk);
  asked.guid[0] = 0x43;
  EXPECT_EQ(computer_->FindDiskOfVolume(&asked), nullptr);
  asked.guidFails = true;
  EXPECT_EQ(computer_->FindDiskOfVolume(&asked), nullptr);
}

}  // namespace
