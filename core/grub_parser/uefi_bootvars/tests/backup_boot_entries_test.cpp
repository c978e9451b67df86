// A backup of a live partition through the façade hands the builder the
// firmware boot entries that point at that partition: the local computer's
// own entries, read from a test's variables folder. The entries are judged
// by efibootmgr over the same folder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/da_api/tests/facade_fixture.h"
#include "core/fdisk/holder_bootvars.h"
#include "core/fdisk/uefi_boot_provider.h"
#include "core/grub_parser/uefi_bootvars/local_computer_provider.h"
#include "core/platform/efivars/efivars_test.h"
#include "core/platform/system/security.h"
#include "testing/efivars.h"
#include "testing/images.h"
#include "testing/recording_builder.h"

namespace {

using namespace DaProp;

// Values travel as 64 bits whatever they mean, which is why the builder's address is cast to an
// integer in the test.
std::uint64_t Set(std::uint32_t n, std::uint64_t v) { return DaSetProperty(n, v); }

// Widens char by char without decoding, so it holds for ASCII text such as the descriptions used
// here.
std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

class BackupBootEntries : public FacadeTest {
 protected:
  void SetUp() override {
    FacadeTest::SetUp();
    // Makes the process token hold the firmware privilege even when the tests do not run as root;
    // TearDown goes back to what the real user id implies.
    Platform::SetProcessTokenForTesting(true);
    Uefi::InstallIntoLocalComputer();
  }
  void TearDown() override {
    // Provider and probe are set for the whole process, so they are taken out again; otherwise
    // tests that run later would still reach the boot variables through them.
    UefiBoot::SetProvider(nullptr);
    SetUefiAvailabilityProbe(nullptr);
    efivars::test::Reset();
    Platform::SetProcessTokenForTesting(geteuid() == 0);
    FacadeTest::TearDown();
  }
};

TEST_F(BackupBootEntries, ALivePartitionsEntriesGoToTheBuilder) {
  const auto usb = dir_ / "usb.img";
  const testkit::SampleDisk layout = testkit::MakeSampleUsbDisk(usb, 48, 8, {{"A.TXT", "a"}});
  const testkit::TableDump table = testkit::ReadTable(usb);
  ASSERT_EQ(table.partitions.size(), 2u);
  // The table's id is hexadecimal text, hence base 16; as a number it is the disk signature that
  // the hard-drive nodes carry.
  const auto signature = static_cast<std::uint32_t>(std::stoul(table.id, nullptr, 16));
  // Describes partition i by its number, start and size and the disk's signature, so that an entry
  // made from it points at one of the two partitions.
  const auto drive = [&](std::size_t i) {
    const testkit::TableEntry& p = table.partitions[i];
    return testkit::EfiHardDrive{static_cast<std::uint32_t>(p.number), p.start, p.size, false, signature, ""};
  };
  testkit::EfiVarFolder vars;
  // The four bytes after the path are optional data and must reach the builder unchanged.
  vars.Write("Boot0001", 7,
             testkit::LoadOptionBytes("Data loader", drive(1), "\\EFI\\DATA\\LOADER.EFI", {'W', 'A', 'K', 'G'}));
  vars.Write("Boot0002", 7, testkit::LoadOptionBytes("Rescue", drive(0), "\\EFI\\BOOT\\BOOTX64.EFI"));
  vars.Write("BootOrder", 7, testkit::BootOrderBytes({1, 2}));
  const auto before = vars.Snapshot();
  const testkit::EfibootmgrListing listed = testkit::ParseEfibootmgr(vars.Efibootmgr({"-v"}).out);
  // Taken before the backup, so the expected description comes from efibootmgr's reading of the
  // variables and not from the code under test.
  const testkit::EfibootmgrEntry* oracle = listed.Find(1);
  ASSERT_NE(oracle, nullptr);

  Drives("image " + usb.string() + " bus=usb\n");
  Start();
  const std::uint64_t data = SelectStart(layout.dataStart);
  ASSERT_NE(data, 0u);
  Set(kCurrent, data);
  Set(kBackupPart, 1);
  testkit::RecordingBuilder builder;
  Set(kAutoCloseArchive, 0);
  Set(kBackupCommit, reinterpret_cast<std::uint64_t>(&builder));
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();

  const std::vector<testkit::BuilderCall> boot = builder.Of("boot");
  ASSERT_EQ(boot.size(), 1u);
  EXPECT_EQ(boot[0].id, data);
  // Boot0002 is in BootOrder too but names partition 0, while the backup is of partition 1, so it
  // must be left out.
  ASSERT_EQ(boot[0].bootEntries.size(), 1u) << "only the entry that points at the partition";
  const BootEntryInformation& entry = boot[0].bootEntries[0];
  EXPECT_EQ(entry.description, Wide(oracle->description));
  EXPECT_EQ(entry.loaderPath, u"\\EFI\\DATA\\LOADER.EFI");
  EXPECT_NE(oracle->devicePath.find("File(\\EFI\\DATA\\LOADER.EFI)"), std::string::npos) << oracle->devicePath;
  EXPECT_EQ(entry.optionalData, (std::vector<std::uint8_t>{'W', 'A', 'K', 'G'}));
  EXPECT_EQ(vars.Snapshot(), before) << "a backup reads the firmware's entries, it writes none";
}

}  // namespace
