// The local computer's firmware boot entries of a partition, on GPT and MBR
// images of a drive table; the entries are judged by efibootmgr.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/common/guid.h"
#include "core/fdisk/holder_bootvars.h"
#include "core/fdisk/uefi_boot_provider.h"
#include "core/grub_parser/uefi_bootvars/load_options.h"
#include "core/grub_parser/uefi_bootvars/local_computer_provider.h"
#include "core/platform/efivars/efivars_test.h"
#include "core/platform/system/security.h"
#include "messages/core_fdisk.h"
#include "testing/efivars.h"
#include "testing/windows_fixture.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// What the tests expect of one partition, taken from the written table. `gpt` decides whether
// `guid` or `signature` identifies it; start and size count sectors.
struct Partition {
  bool gpt = false;
  Common::Guid guid;            // GPT
  std::uint32_t signature = 0;  // MBR
  std::uint32_t number = 0;
  std::uint64_t start = 0, size = 0;
};

// Builds the bytes that a boot entry for this partition must have, both to plant entries and to
// check those the computer writes. The signature is set first because it fixes the disk type, and
// the optional data is appended by hand because Serialize leaves it out.
Bytes RecordFor(const Partition& p, const BootEntryInformation& info) {
  Uefi::LoadOptionsImpl options;
  (void)options.SetDescription(info.description);
  if (p.gpt) {
    (void)options.SetPartitionGUID(p.guid);
  } else {
    (void)options.SetNtSignature(p.signature);
  }
  (void)options.SetPartitionNumber(p.number);
  (void)options.SetPartitionStart(p.start);
  (void)options.SetPartitionSize(p.size);
  (void)options.SetPath(info.loaderPath);
  Bytes record;
  options.Serialize(record);
  record.insert(record.end(), info.optionalData.begin(), info.optionalData.end());
  return record;
}

// Gives each test a GPT, an MBR and a raw disk image and a folder of firmware variables. A test
// plants its entries, calls LoadDisks and only then uses Gpt() and Mbr(), which look into the list
// that LoadDisks fills.
class LocalComputerBootVariables : public WindowsModelTest {
 protected:
  void SetUp() override {
    WindowsModelTest::SetUp();
    Platform::SetProcessTokenForTesting(true);
    Uefi::InstallIntoLocalComputer();
    gptImage_ = dir_ / "gpt.img";
    mbrImage_ = dir_ / "mbr.img";
    rawImage_ = dir_ / "raw.img";
    // The raw image gets no partition table below, so it can serve as the disk without boot
    // entries.
    for (const auto& image : {gptImage_, mbrImage_, rawImage_}) testkit::MakeSparseFile(image, 32 * testkit::kMiB);
    // Both tables have the same layout: the first partition ends at 2048 + 16384 = 18432, where
    // the second starts. GUIDs and the MBR signature are not given here, so they are read back
    // from the tables.
    testkit::WriteGptTable(gptImage_, {{2048, 16384, "ef00", "ESP"}, {18432, 16384, "0700", "Data"}});
    testkit::WriteMbrTable(mbrImage_, {{2048, 16384, "ef"}, {18432, 16384, "7"}});
    const testkit::TableDump gpt = testkit::ReadTable(gptImage_);
    const testkit::TableDump mbr = testkit::ReadTable(mbrImage_);
    // The loop below indexes both lists with 0 and 1, so a table of another size has to stop the
    // set-up here.
    ASSERT_EQ(gpt.partitions.size(), 2u);
    ASSERT_EQ(mbr.partitions.size(), 2u);
    for (int i = 0; i < 2; ++i) {
      Partition g;
      g.gpt = true;
      ASSERT_TRUE(Common::StringToGuid(g.guid, gpt.partitions[i].uuid.c_str()));
      g.number = static_cast<std::uint32_t>(gpt.partitions[i].number);
      g.start = gpt.partitions[i].start;
      g.size = gpt.partitions[i].size;
      gptParts_.push_back(g);
      Partition m;
      // An MBR disk has one signature for the whole disk, so both partitions get the same value
      // and differ by number, start and size.
      m.signature = static_cast<std::uint32_t>(std::stoul(mbr.id, nullptr, 16));
      m.number = static_cast<std::uint32_t>(mbr.partitions[i].number);
      m.start = mbr.partitions[i].start;
      m.size = mbr.partitions[i].size;
      mbrParts_.push_back(m);
    }
  }
  void TearDown() override {
    // The provider, probe, variable calls and token set for testing outlive the fixture object, so
    // they are put back here before the base class cleans up. The token goes back to whether the
    // process runs as root.
    UefiBoot::SetProvider(nullptr);
    SetUefiAvailabilityProbe(nullptr);
    efivars::test::Reset();
    Platform::SetProcessTokenForTesting(geteuid() == 0);
    WindowsModelTest::TearDown();
  }

  // Loads the three disks; the holders of each, in disk order.
  LocalComputerWithWindowsImpl* LoadDisks() {
    // The order of these lines is the order of the disks: index 0 is GPT, 1 is MBR and 2 is raw.
    // Gpt(), Mbr() and the raw disk test depend on it.
    Table("image " + gptImage_.string() + "\nimage " + mbrImage_.string() + "\nimage " + rawImage_.string() + "\n");
    LocalComputerWithWindowsImpl* computer = Load();
    if (!computer) return nullptr;
    for (stddisk* disk = computer->FirstDisk(); disk; disk = disk->NextDisk()) disks_.push_back(disk);
    return computer;
  }
  // `i` counts from 0, while partition numbers count from 1. at() throws if the disks have not
  // been loaded or the partition is not there.
  holder* Gpt(int i) { return Partitions(disks_.at(0)).at(static_cast<std::size_t>(i)); }
  holder* Mbr(int i) { return Partitions(disks_.at(1)).at(static_cast<std::size_t>(i)); }

  void Entry(const std::string& name, const Partition& p, const BootEntryInformation& info) {
    vars_.Write(name, 7, RecordFor(p, info));
  }

  testkit::EfiVarFolder vars_;
  std::filesystem::path gptImage_, mbrImage_, rawImage_;
  std::vector<Partition> gptParts_, mbrParts_;
  std::vector<stddisk*> disks_;
};

// One record with optional data and one without, so that comparing whole records covers both
// forms.
const BootEntryInformation kRescueA{u"Rescue A", u"\\EFI\\A.EFI", {1, 2}};
const BootEntryInformation kRescueB{u"Rescue B", u"\\EFI\\B.EFI", {}};
const BootEntryInformation kMbrOne{u"Mbr One", u"\\EFI\\M.EFI", {'W', 'A', 'K', 'G'}};
const BootEntryInformation kSecond{u"Second", u"\\EFI\\S.EFI", {}};

TEST_F(LocalComputerBootVariables, GetListsTheEntriesOfThePartitionOnly) {
  Partition elsewhere = gptParts_[0];
  // Flipping the low 16 bits always gives another GUID, while number, start and size stay the
  // same. An entry matched by anything but the GUID would wrongly show up for the first partition.
  elsewhere.guid.Data1 ^= 0xFFFF;  // a third disk's partition
  Entry("Boot0001", gptParts_[0], kRescueA);
  Entry("Boot0002", mbrParts_[0], kMbrOne);
  Entry("Boot0003", elsewhere, kRescueB);
  Entry("Boot0004", gptParts_[0], kRescueB);
  Entry("Boot0005", gptParts_[1], kSecond);
  vars_.Write("BootOrder", 7, testkit::BootOrderBytes({1, 2, 3, 4, 5}));
  LocalComputerWithWindowsImpl* computer = LoadDisks();
  ASSERT_TRUE(computer);
  EXPECT_EQ(computer->BootFirmwareWord(), 2u) << "firmware variables, on a host that counts as WOW64";

  struct Case {
    holder* h;
    std::vector<BootEntryInformation> expected;
  };
  // The lists are compared in order, so Boot0001 must come before Boot0004. The second MBR
  // partition shares its disk signature with the first and still gets an empty list, so the number
  // counts as well; finding nothing is no error.
  for (const Case& c : {Case{Gpt(0), {kRescueA, kRescueB}}, Case{Gpt(1), {kSecond}}, Case{Mbr(0), {kMbrOne}},
                        Case{Mbr(1), {}}}) {
    std::vector<BootEntryInformation> found;
    ASSERT_TRUE(GetUefiBootVariables(c.h, found).IsOk());
    EXPECT_EQ(found, c.expected);
  }
}

TEST_F(LocalComputerBootVariables, SetMakesOneEntryForEachRecordNotThereYet) {
  Entry("Boot0001", gptParts_[0], kRescueA);
  Entry("Boot0002", gptParts_[1], kSecond);
  vars_.Write("BootOrder", 7, testkit::BootOrderBytes({1, 2}));
  LocalComputerWithWindowsImpl* computer = LoadDisks();
  ASSERT_TRUE(computer);

  // Duplicates are counted: two equal records are asked for and Boot0001 already provides one, so
  // exactly one is made.
  ASSERT_TRUE(computer->SetUefiBootVariables(Gpt(0), {kRescueA, kRescueA}).IsOk());
  const testkit::RunResult r = vars_.Efibootmgr({"-v"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const testkit::EfibootmgrListing listing = testkit::ParseEfibootmgr(r.out);
  ASSERT_EQ(listing.entries.size(), 3u) << r.out;
  // The new entry takes the lowest free number, here 0000 because 1 and 2 are in use; the MBR
  // entry made later gets 0003.
  const testkit::EfibootmgrEntry* made = listing.Find(0);
  ASSERT_TRUE(made) << r.out;
  EXPECT_EQ(made->description, "Rescue A");
  std::string guid = Common::GuidToString(gptParts_[0].guid);
  for (char& c : guid) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // efibootmgr prints the GUID in lower case and the sectors in hex: 2048 is 0x800 and 16384 is
  // 0x4000. The two dots stand for the optional bytes 1 and 2, which have no printable form.
  EXPECT_EQ(made->devicePath, "HD(1,GPT," + guid + ",0x800,0x4000)/File(\\EFI\\A.EFI)..");
  EXPECT_EQ(vars_.Read("Boot0000")->data, RecordFor(gptParts_[0], kRescueA));

  std::vector<BootEntryInformation> found;
  ASSERT_TRUE(computer->GetUefiBootVariables(Gpt(0), found).IsOk());
  EXPECT_EQ(found, (std::vector<BootEntryInformation>{kRescueA, kRescueA}));
  // Asked again, nothing is missing any more.
  ASSERT_TRUE(computer->SetUefiBootVariables(Gpt(0), {kRescueA, kRescueA}).IsOk());
  // Boot0000, Boot0001, Boot0002 and BootOrder make four, so the second call added nothing.
  EXPECT_EQ(vars_.Names().size(), 4u);

  // An MBR partition's entry names the disk's signature.
  ASSERT_TRUE(computer->SetUefiBootVariables(Mbr(1), {kMbrOne}).IsOk());
  EXPECT_EQ(vars_.Read("Boot0003")->data, RecordFor(mbrParts_[1], kMbrOne));

  // A list with a record that cannot become an entry changes nothing, also
  // where good records come before it.
  const auto before = vars_.Snapshot();
  const BootEntryInformation noPath{u"No path", u"", {}};
  const BootEntryInformation noDescription{u"", u"\\EFI\\N.EFI", {}};
  for (const std::vector<BootEntryInformation>& list : std::vector<std::vector<BootEntryInformation>>{
           {noPath}, {kRescueB, noPath}, {kRescueB, noDescription}}) {
    // kRescueB is not yet on this partition, so handling the records one by one would have written
    // it before reaching the bad one. The whole list has to be checked before the first write.
    const Common::Error error = computer->SetUefiBootVariables(Gpt(1), list);
    EXPECT_EQ(error.GetCode(), Msg::Id::FdiskBootVariablesError);
    EXPECT_EQ(error.Head()->cause, nullptr);
    EXPECT_EQ(vars_.Snapshot(), before);
  }
}

TEST_F(LocalComputerBootVariables, ARawDiskHasNoBootEntries) {
  vars_.Write("BootOrder", 7, testkit::BootOrderBytes({}));
  ASSERT_TRUE(LoadDisks());
  ASSERT_EQ(disks_.size(), 3u);
  // A disk without a table may be shown with no partitions at all, in which case its first holder
  // stands for it; otherwise the first partition is taken.
  holder* raw = Partitions(disks_[2]).empty() ? disks_[2]->CurrentHolders().first : Partitions(disks_[2])[0];
  ASSERT_TRUE(raw);
  std::vector<BootEntryInformation> found;
  Common::Error error = GetUefiBootVariables(raw, found);
  EXPECT_EQ(error.GetCode(), Msg::Id::FdiskBootVariablesError);
  // The error has no nested cause, so it is the refusal itself and does not wrap a failure from a
  // lower call.
  EXPECT_EQ(error.Head()->cause, nullptr);
  error = disks_[2]->GetComputer()->SetUefiBootVariables(raw, {kRescueA});
  EXPECT_EQ(error.GetCode(), Msg::Id::FdiskBootVariablesError);
  EXPECT_EQ(error.Head()->cause, nullptr);
}

TEST_F(LocalComputerBootVariables, WithoutFirmwareVariablesNothingIsReadOrWritten) {
  Entry("Boot0001", gptParts_[0], kRescueA);
  vars_.Write("BootOrder", 7, testkit::BootOrderBytes({1}));
  // The entry and boot order are really there, so the empty list below comes from the missing
  // firmware support and not from missing variables.
  const auto before = vars_.Snapshot();
  testkit::ScopedEnv none("CORVANE_EFIVARS", "");
  LocalComputerWithWindowsImpl* computer = LoadDisks();
  ASSERT_TRUE(computer);
  EXPECT_EQ(computer->BootFirmwareWord(), 0u);
  // The list starts with a foreign record to show that the call empties it and does not just leave
  // it alone.
  std::vector<BootEntryInformation> found = {kSecond};
  ASSERT_TRUE(computer->GetUefiBootVariables(Gpt(0), found).IsOk());
  EXPECT_TRUE(found.empty());
  ASSERT_TRUE(computer->SetUefiBootVariables(Gpt(0), {kRescueB}).IsOk());
  EXPECT_EQ(vars_.Snapshot(), before);
  // An unchanged snapshot alone would also fit a write that was tried and failed; the call count
  // shows that none was tried.
  EXPECT_EQ(efivars::test::CallCount("NtSetSystemEnvironmentValueEx"), 0u);
}

TEST(HolderBootVariables, AskTheComputerOfTheHoldersDisk) {
  std::vector<BootEntryInformation> found;
  // Without a holder there is no disk to lead to a computer, so the free function answers with its
  // own error. The base class methods below report that they are not implemented, even for a null
  // holder.
  EXPECT_EQ(GetUefiBootVariables(nullptr, found).GetCode(), Msg::Id::PsDiskNotFound);
  da_computer base;
  EXPECT_EQ(base.GetUefiBootVariables(nullptr, found).GetCode(), Msg::Id::CodeNotImplemented);
  EXPECT_EQ(base.SetUefiBootVariables(nullptr, found).GetCode(), Msg::Id::CodeNotImplemented);
}

}  // namespace
