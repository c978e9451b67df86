// ombrik_size hands the moved disk to the Linux and Mac bootability restore:
// on a USB disk whose donor also holds a GRUB folder and whose rescue holds
// an EFI\Boot folder with a GRUB loader file, the restore is entered once for
// Linux, and its walk reaches the disk's boot sector and every partition.
// Nothing there is an installed loader it can read, so the disk ends as a
// run without the restore leaves it (sfdisk -J, the boot sectors' sha256,
// every file's bytes as sleuthkit reads them).
// Without CORVANE_EFIVARS the program writes no file but the disk image
// (strace), although the loader file in EFI\Boot leads the walk to the
// firmware-entry repair.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/include/fdisk/ver2/simpdisk.h"
#include "core/products/zarn/cfg_os/other_systems.h"
#include "core/restore_aw/bootability/bootability.h"
#include "core/restore_aw/bootability/linux_bootability.h"
#include "exe/da_engine.h"
#include "exe/ombrik_main.h"
#include "exe/tests/program_writes.h"
#include "testing/boot_fixture.h"
#include "testing/images.h"
#include "testing/testkit.h"

namespace linux_restore_test {

namespace fs = std::filesystem;
using testkit::BootRepairDisk;

constexpr const char* kStarted =
    "The process of increasing the size of the Ombrik partition has started. Please wait...\n";
constexpr const char* kSucceeded = "Operation completed successfully.\nPlease run Corvane Tessaly and update Ombrik.\n";
constexpr std::uint64_t kWanted = 1ull << 30;
const testkit::BootRepairOptions kOptions{.grubFiles = true};

// A copy of the disk in `folder`, its rescue given EFI\Boot with a GRUB
// loader file (not a loader the code can read) beside the default loader.
BootRepairDisk MakeDisk(const fs::path& folder) {
  fs::create_directories(folder);
  BootRepairDisk d = testkit::CopyBootRepairUsbDisk(folder, kOptions);
  const fs::path rescue = folder / "rescue.fat";
  testkit::CopyOut(d.usb, d.rescueStart * 512, d.rescueSectors * 512, rescue);
  testkit::AddFatFiles(rescue, {{"EFI/BOOT/grubx64.efi", std::string(4096, 'G')},
                                {"EFI/BOOT/BOOTX64.EFI", std::string(4096, 'B')}});
  testkit::CopyInto(d.usb, d.rescueStart * 512, rescue);
  fs::remove(rescue);
  testkit::WriteFile(folder / "drives.txt", d.DriveTable());
  testkit::WriteFile(folder / "settings.reg",
                     "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\Corvane\\Tessaly\\Settings]\n"
                     "\"OmbrikSize\"=dword:00000001\n");
  return d;
}

std::vector<std::string> Environment(const fs::path& folder) {
  return {"CORVANE_DRIVES=" + (folder / "drives.txt").string(),
          "CORVANE_REGISTRY=" + (folder / "settings.reg").string()};
}

// The table as sfdisk prints it (without the image's name), the sectors
// that hold boot code (the MBR's and each volume's first), and every file of
// every volume with its bytes (sleuthkit). Not the volumes' every byte: the
// job stamps its writes with the time of day.
std::string DiskState(const fs::path& image) {
  std::string state =
      std::regex_replace(testkit::RunOk({"sfdisk", "-J", image.string()}), std::regex(image.string()), "IMAGE");
  state += testkit::Sha256Range(image, 0, 1) + "\n";
  for (const testkit::TableEntry& p : testkit::ReadTable(image).partitions) {
    state += testkit::Sha256Range(image, p.start, 1) + "\n";
    for (const auto& [path, bytes] : testkit::ReadAllFiles(image, p.start))
      state += path + " " + std::to_string(bytes.size()) + " " + std::to_string(std::hash<std::string>{}(bytes)) + "\n";
  }
  return state;
}

// ---------------------------------------------------------------- the engine in a child process

FILE* gLog = nullptr;
RestoreAnywhere::LoaderServices gReal;

void Record(const std::string& line) {
  std::fputs((line + "\n").c_str(), gLog);
  std::fflush(gLog);
}

// What the device's sector 0 holds: the disk's MBR or a volume's boot record.
std::string Looked(Fdisk::SimpleDisk* device) {
  std::vector<std::uint8_t> sector(device ? device->GetSectorSize() : 0);
  if (!device || device->IoOp(Fdisk::kIoRead, 0, sector.data(), 1).HasError()) return "unreadable";
  const std::string bytes(sector.begin(), sector.end());
  if (bytes.compare(3, 8, "NTFS    ") == 0) return "NTFS";
  if (bytes.compare(82, 8, "FAT32   ") == 0) return "FAT32";
  return "MBR";
}

RestoreAnywhere::LoaderServices RecordingServices() {
  gReal = RestoreAnywhere::DefaultLoaderServices();
  RestoreAnywhere::LoaderServices s;
  s.createActivator = [](const std::shared_ptr<zarn::GrubLayout>& layout) {
    Record("activator " + Looked(layout->GetDiskDevice()));
    return gReal.createActivator(layout);
  };
  s.createUefiActivator = [](const std::shared_ptr<zarn::GrubLayout>& layout,
                             const std::shared_ptr<zarn::partition_info>& esp, i_dir& directory,
                             std::shared_ptr<zarn::ESPFixer>& fixer) {
    Record("uefi activator " + Looked(layout->GetDiskDevice()));
    return gReal.createUefiActivator(layout, esp, directory, fixer);
  };
  s.createLoader = [](const std::shared_ptr<zarn::GrubLayout>& layout, Common::Error& error) {
    Record("loader " + Looked(layout->GetDiskDevice()));
    return gReal.createLoader(layout, error);
  };
  s.createUefiLoader = [](const std::shared_ptr<zarn::GrubLayout>& layout,
                          const std::shared_ptr<zarn::partition_info>& esp, i_dir& directory, Common::Error& error) {
    Record("uefi loader " + Looked(layout->GetDiskDevice()));
    return gReal.createUefiLoader(layout, esp, directory, error);
  };
  return s;
}

Common::Error RecordingRestore(const zarn::DiskMap& disks, const zarn::PartitionMap& partitions,
                               const std::shared_ptr<zarn::computer_info>& computer, std::uint32_t kind) {
  Record("restore kind " + std::to_string(kind) + ", " + std::to_string(partitions.size()) + " partitions");
  return RestoreAnywhere::RestoreBootability(disks, partitions, computer, kind);
}

// The program's engine with another restorer of Linux and Mac systems (none:
// the boot restore hands nothing on), installed after the engine's own.
class EngineWithRestorer : public OmbrikSize::Engine {
 public:
  explicit EngineWithRestorer(zarn::OtherSystemsRestorer restorer) : restorer_(restorer) {}
  std::uint64_t DaGetProperty(std::uint32_t number) override { return engine_.DaGetProperty(number); }
  std::uint64_t DaSetProperty(std::uint32_t number, std::uint64_t value) override {
    return engine_.DaSetProperty(number, value);
  }
  void DaProcessStartup() override {
    engine_.DaProcessStartup();
    zarn::InstallOtherSystemsRestorer(restorer_);
  }
  OmbrikSize::SizeOperation* CreateIncreaseOperation() override { return engine_.CreateIncreaseOperation(); }
  OmbrikSize::Holder* CreateHolderForSelection() override { return engine_.CreateHolderForSelection(); }
  void Release(OmbrikSize::SizeOperation* operation) override { engine_.Release(operation); }
  void Release(OmbrikSize::Holder* holder) override { engine_.Release(holder); }
  void RequestStop() noexcept override { engine_.RequestStop(); }
  std::vector<Common::Error> TakeFailedRepairs() override { return engine_.TakeFailedRepairs(); }
  Common::Error SelectedFileSystemFault() override { return engine_.SelectedFileSystemFault(); }

 private:
  OmbrikSize::DaEngine engine_;
  zarn::OtherSystemsRestorer restorer_;
};

[[noreturn]] void RunInChild(const fs::path& folder, zarn::OtherSystemsRestorer restorer) {
  for (const std::string& entry : Environment(folder)) ::putenv(::strdup(entry.c_str()));
  ::unsetenv("CORVANE_EFIVARS");
  gLog = std::fopen((folder / "restore.log").c_str(), "w");
  RestoreAnywhere::InstallLoaderServices(RecordingServices());
  EngineWithRestorer engine(restorer);
  std::_Exit(OmbrikSize::RunMain(engine, stdout, [] { return kWanted; }, stderr));
}

using program_writes::Lines;

TEST(LinuxRestoreRunDeathTest, TheMovedDiskGoesThroughTheLinuxRestore) {
  GTEST_FLAG_SET(death_test_style, "fast");
  testkit::TempDir dir;
  const BootRepairDisk without = MakeDisk(dir / "without"), with = MakeDisk(dir / "with");
  const std::string before = DiskState(with.usb);

  EXPECT_EXIT(RunInChild(dir / "without", nullptr), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(RunInChild(dir / "with", RecordingRestore), ::testing::ExitedWithCode(0), "");

  // Once for Linux over the two moved partitions (and once for Mac). The
  // loader pass, then the collection: the disk's boot sector, the rescue's
  // EFI\Boot folder and boot record, the donor's boot record.
  const std::vector<std::string> walk = {"activator MBR",  "uefi activator FAT32", "activator FAT32",
                                         "activator NTFS", "loader MBR",           "uefi loader FAT32",
                                         "loader FAT32",   "loader NTFS"};
  std::vector<std::string> expected = {"restore kind 0, 2 partitions"};
  expected.insert(expected.end(), walk.begin(), walk.end());
  expected.push_back("restore kind 1, 2 partitions");
  EXPECT_EQ(Lines(dir / "with" / "restore.log"), expected);
  EXPECT_EQ(Lines(dir / "without" / "restore.log"), std::vector<std::string>{});

  const std::string after = DiskState(with.usb);
  EXPECT_NE(after, before);  // the job ran
  EXPECT_EQ(after, DiskState(without.usb));
}

// The program itself, without CORVANE_EFIVARS: the run succeeds, the disk
// ends as above, and no file but the image is opened for writing, made,
// renamed or removed.
TEST(LinuxRestoreRun, TheProgramWritesNothingButTheImage) {
  testkit::TempDir dir;
  const BootRepairDisk d = MakeDisk(dir.path());
  const std::string strace = testkit::FindTool("strace");
  ASSERT_FALSE(strace.empty()) << "strace is missing: run scripts/setup.sh";
  const std::string log = (dir / "calls.log").string();
  std::vector<std::string> env = Environment(dir.path());
  env.push_back("ASAN_OPTIONS=detect_leaks=0");  // the leak checker does not work under ptrace
  const testkit::RunResult run = testkit::Run(program_writes::StraceCommand(strace, log, OMBRIK_SIZE_PROGRAM), "", env);
  EXPECT_EQ(run.out, std::string(kStarted) + kSucceeded);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(testkit::ReadTable(d.usb).partitions.at(0).size, kWanted / 512);

  const std::vector<std::string> written = program_writes::WritesOutside(log, {d.usb.string()});
  EXPECT_EQ(written, std::vector<std::string>{});
  EXPECT_GT(Lines(log).size(), 10u) << "strace recorded nothing";
}

}  // namespace linux_restore_test
