// ombrik_size on USB disks that carry boot files (testing/boot_fixture.h):
// the main job as on any disk, then the boot restore over the moved donor.
// The rows below are the files each boot repair looks after; a row states
// what that repair leaves in its files. While a repair is not built, its row
// expects its files unchanged, byte for byte as sleuthkit reads them.
// R2 and R4 have checks of their own: the rescue's BCD store follows the
// donor, and so do the registries of the Windows that name it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/platform/drvgate/drvgate_test.h"
#include "core/products/zarn/cfg_os/boot_restore.h"
#include "exe/da_engine.h"
#include "exe/ombrik_main.h"
#include "testing/boot_fixture.h"
#include "testing/efivars.h"
#include "testing/fdisk_images.h"
#include "testing/hive_fixture.h"
#include "testing/images.h"
#include "testing/qemu.h"
#include "testing/testkit.h"

namespace testkit {
// Test names print the options, not their bytes.
void PrintTo(const BootRepairOptions& o, std::ostream* out) {
  *out << (o.gpt ? "GPT" : "MBR") << " " << o.sectorSize << (o.internalDisk ? " with internal disk" : "")
       << (o.efivars ? " with boot entries" : " on BIOS");
}
}  // namespace testkit

namespace {

namespace fs = std::filesystem;
using testkit::BootRepairDisk;
using testkit::BootRepairOptions;

constexpr const char* kStarted =
    "The process of increasing the size of the Ombrik partition has started. Please wait...\n";
constexpr const char* kSucceeded = "Operation completed successfully.\nPlease run Corvane Tessaly and update Ombrik.\n";
constexpr std::uint64_t kWanted = 1ull << 30;

enum class Volume { kRescue, kDonor, kInternal };

struct RowFile {
  Volume volume;
  const char* path;
};

// A boot repair's files. Besides its files, R5 looks at the firmware boot
// variables and R6/R7 at the USB disk's MBR boot code.
struct Row {
  const char* name;
  std::vector<RowFile> files;
  bool efivars = false;
  bool mbrBootCode = false;
};
const Row kRows[] = {
    // The move changes no rdisk and no partition number: boot.ini keeps every byte.
    {"R3 boot.ini", {{Volume::kDonor, testkit::kBootIniPath}}},
    {"R5 firmware and WinRE", {{Volume::kDonor, testkit::kReAgentPath}}, true},
    {"R6/R7 the rescue's loader", {{Volume::kRescue, testkit::kBootmgrPath}}, false, true},
};

// What the rows look at on the disks, read by other tools.
struct Seen {
  std::map<Volume, std::map<std::string, std::string>> files;  // sleuthkit
  std::map<std::string, std::string> efivars;                  // name -> bytes
  std::string bootCode;                                        // bytes 0-439 of the USB disk (od)
};

// The volumes' start sectors (in 512-byte units, as sleuthkit counts them).
struct Starts {
  std::uint64_t rescue, donor, internal;
};

Seen Look(const BootRepairDisk& d, const Starts& at) {
  Seen s;
  s.files[Volume::kRescue] = testkit::ReadAllFiles(d.usb, at.rescue);
  s.files[Volume::kDonor] = testkit::ReadAllFiles(d.usb, at.donor);
  if (!d.internal.empty()) {
    s.files[Volume::kInternal] = testkit::ReadAllFiles(d.internal, at.internal);
  }
  for (const auto& entry : fs::directory_iterator(d.efivars)) {
    const auto bytes = testkit::ReadFile(entry.path());
    s.efivars[entry.path().filename().string()] = std::string(bytes.begin(), bytes.end());
  }
  s.bootCode = testkit::RunOk({"od", "-A", "d", "-t", "x1", "-N", "440", d.usb.string()});
  return s;
}

// The files the offline registry repair may write: the donor's SYSTEM hive
// and boot status, the internal Windows' SYSTEM hive.
bool RegistryRepairWrites(Volume volume, const std::string& path) {
  return path == testkit::kSystemHivePath || (volume == Volume::kDonor && path == testkit::kBootStatPath);
}

// Every row, as the repairs not built yet leave it: unchanged. R5 on a UEFI
// machine is ExpectFirmwareAndWinRe's; the internal disk's bytes are
// ExpectRegistriesFollowTheDonor's.
void ExpectRowsUnchanged(const BootRepairDisk& d, const Seen& before, const Seen& after) {
  for (const Row& row : kRows) {
    if (row.efivars && d.options.efivars) continue;
    SCOPED_TRACE(row.name);
    for (const RowFile& f : row.files) {
      if (f.volume == Volume::kInternal && d.internal.empty()) continue;
      const auto& was = before.files.at(f.volume);
      const auto& now = after.files.at(f.volume);
      ASSERT_TRUE(was.count(f.path)) << f.path << " is not in the fixture";
      ASSERT_TRUE(now.count(f.path)) << f.path << " is gone";
      EXPECT_TRUE(now.at(f.path) == was.at(f.path)) << f.path << " changed";
    }
    if (row.efivars) EXPECT_EQ(after.efivars, before.efivars);
    if (row.mbrBootCode) EXPECT_EQ(after.bootCode, before.bootCode);
  }
}

// R2: the rescue's store follows the donor. On MBR the Windows object's
// system and application devices hold the donor's new offset in bytes and
// the disk's signature (hivexget, od), and nothing else in the store differs
// (hivexregedit); on GPT they name the donor by GUIDs, which the move keeps,
// and the store keeps every byte.
void ExpectBcdFollowsTheDonor(const BootRepairDisk& d, const Seen& before, const Seen& after,
                              std::uint64_t newDonorStart) {
  SCOPED_TRACE("R2 BCD");
  const std::string& was = before.files.at(Volume::kRescue).at(testkit::kBcdPath);
  ASSERT_TRUE(after.files.at(Volume::kRescue).count(testkit::kBcdPath)) << "the store is gone";
  const std::string& now = after.files.at(Volume::kRescue).at(testkit::kBcdPath);
  if (d.options.gpt) {
    EXPECT_TRUE(now == was) << "the store of a GPT disk changed";
    return;
  }
  testkit::TempDir scratch;
  testkit::WriteFile(scratch / "before", was);
  testkit::WriteFile(scratch / "after", now);
  const std::string elements = std::string("\\Objects\\") + testkit::kWindowsLoaderGuid + "\\Elements\\";
  EXPECT_EQ(testkit::HiveDifferences(testkit::ExportHive(scratch / "before"), testkit::ExportHive(scratch / "after")),
            (std::vector<std::string>{elements + "11000001 Element", elements + "21000001 Element"}));
  for (const char* element : {"11000001", "21000001"}) {
    SCOPED_TRACE(element);
    auto od = [&](const char* format, int at, int count) {
      return testkit::RunOk({"sh", "-c", "hivexget \"$0\" \"$1\" Element | od -A n -t " + std::string(format) +
                                             " -j " + std::to_string(at) + " -N " + std::to_string(count),
                             (scratch / "after").string(), elements + element});
    };
    EXPECT_EQ(std::stoull(od("u8", 32, 8)), newDonorStart * d.options.sectorSize);
    EXPECT_EQ(std::stoul(od("x4", 56, 4), nullptr, 16), testkit::kUsbSignature);
    // The rest of the record (type, length, style, signature) is the old one.
    std::string old = testkit::RunOk({"hivexget", (scratch / "before").string(), elements + element, "Element"});
    std::string made = testkit::RunOk({"hivexget", (scratch / "after").string(), elements + element, "Element"});
    ASSERT_EQ(made.size(), old.size());
    ASSERT_GE(made.size(), 40u);
    EXPECT_TRUE(made.replace(32, 8, 8, '\0') == old.replace(32, 8, 8, '\0'));
  }
}

// One hive as it was and as it is, in files for hivex's tools.
struct HivePair {
  fs::path was, now;
  HivePair(const fs::path& folder, const std::string& name, const std::string& before, const std::string& after)
      : was(folder / (name + ".before")), now(folder / (name + ".after")) {
    testkit::WriteFile(was, before);
    testkit::WriteFile(now, after);
  }
  std::vector<std::string> Differences() const {
    return testkit::HiveDifferences(testkit::ExportHive(was), testkit::ExportHive(now));
  }
};

// The new layout of the USB disk, in its own sectors.
struct Moved {
  std::uint64_t rescueSectors, donorStart, donorSectors;
};

// A volume device key's name as Windows makes it for a basic partition.
std::string VolumeKey(std::uint64_t offset, std::uint64_t length) {
  char name[96];
  std::snprintf(name, sizeof name, "1&30a96598&0&Signature%XOffset%llXLength%llX", testkit::kUsbSignature,
                static_cast<unsigned long long>(offset), static_cast<unsigned long long>(length));
  return std::string("\\ControlSet001\\Enum\\STORAGE\\Volume\\") + name;
}

// hivexget of one value, binary data as od's hexadecimal bytes.
std::string HiveBytes(const fs::path& hive, const std::string& key, const std::string& value) {
  return testkit::RunOk({"sh", "-c", "hivexget \"$0\" \"$1\" \"$2\" | od -A n -t x1 -v", hive.string(), key, value});
}
std::string HiveText(const fs::path& hive, const std::string& key, const std::string& value) {
  std::string text = testkit::RunOk({"hivexget", hive.string(), key, value});
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}
// A MountedDevices value of a basic partition: the signature, then the
// offset in bytes, as od prints them.
std::string MountedBytes(std::uint32_t signature, std::uint64_t offset) {
  std::string bytes;
  char byte[4];
  for (int i = 0; i < 4; ++i) {
    std::snprintf(byte, sizeof byte, " %02x", static_cast<unsigned>(signature >> (8 * i) & 0xFF));
    bytes += byte;
  }
  for (int i = 0; i < 8; ++i) {
    std::snprintf(byte, sizeof byte, " %02x", static_cast<unsigned>(offset >> (8 * i) & 0xFF));
    bytes += byte;
  }
  return bytes + "\n";
}

// R4: the registries follow the donor. The donor's Windows: on MBR its
// MountedDevices value names the donor's new offset, and beside the old
// device key there are keys for the donor and the grown rescue where they
// are now, each with a class instance of its own copied from "0000";
// nothing else in the hive differs. On GPT its values name the donor by
// GUID, which the move keeps, and the hive keeps every byte. Its boot status
// is reset, and it gets no "Restored" mark: it only moved. The internal
// Windows: only its MountedDevices value that names the donor changes, and
// on GPT not even that; no other file of its volume changes (the volume's
// own records may: the files looked at get their access times).
void ExpectRegistriesFollowTheDonor(const BootRepairDisk& d, const Seen& before, const Seen& after,
                                    const Moved& moved) {
  SCOPED_TRACE("R4 registry");
  const std::uint64_t ss = d.options.sectorSize;
  const auto& donorWas = before.files.at(Volume::kDonor);
  const auto& donorNow = after.files.at(Volume::kDonor);
  ASSERT_TRUE(donorNow.count(testkit::kSystemHivePath) && donorNow.count(testkit::kBootStatPath));

  const std::string& statWas = donorWas.at(testkit::kBootStatPath);
  const std::string& statNow = donorNow.at(testkit::kBootStatPath);
  ASSERT_EQ(statNow.size(), statWas.size());
  EXPECT_EQ(statNow.substr(10, 2), std::string("\x01\x01", 2));
  EXPECT_TRUE(std::string(statNow).replace(10, 2, 2, '\0') == std::string(statWas).replace(10, 2, 2, '\0'));
  EXPECT_TRUE(donorNow.at(testkit::kSoftwareHivePath) == donorWas.at(testkit::kSoftwareHivePath))
      << "a Windows that only moved got the product mark";

  testkit::TempDir scratch;
  if (d.options.gpt) {
    EXPECT_TRUE(donorNow.at(testkit::kSystemHivePath) == donorWas.at(testkit::kSystemHivePath))
        << "the SYSTEM hive of a GPT donor changed";
  } else {
    const HivePair system(scratch.path(), "SYSTEM", donorWas.at(testkit::kSystemHivePath),
                          donorNow.at(testkit::kSystemHivePath));
    const std::string driverOf = "{71A27CDD-812A-11D0-BEC7-08002BE2092F}\\";
    const std::string volumeClass = "\\ControlSet001\\Control\\Class\\" + driverOf;
    const std::string donorKey = VolumeKey(moved.donorStart * ss, moved.donorSectors * ss);
    const std::string rescueKey = VolumeKey(d.rescueStart * ss, moved.rescueSectors * ss);
    std::vector<std::string> expected = {volumeClass + "0001", volumeClass + "0002", donorKey, rescueKey,
                                         "\\MountedDevices \\\\DosDevices\\\\C:"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(system.Differences(), expected);
    EXPECT_EQ(HiveBytes(system.now, "\\MountedDevices", "\\DosDevices\\C:"),
              MountedBytes(testkit::kUsbSignature, moved.donorStart * ss));
    // The old key is still there; each new one names a class instance of its
    // own, and that instance is a copy of "0000".
    EXPECT_EQ(HiveText(system.now, VolumeKey(d.donorStart * ss, d.donorSectors * ss), "Driver"), driverOf + "0000");
    std::vector<std::string> drivers = {HiveText(system.now, donorKey, "Driver"),
                                        HiveText(system.now, rescueKey, "Driver")};
    std::sort(drivers.begin(), drivers.end());
    EXPECT_EQ(drivers, (std::vector<std::string>{driverOf + "0001", driverOf + "0002"}));
    for (const char* instance : {"0001", "0002"})
      EXPECT_EQ(HiveText(system.now, volumeClass + instance, "Class"), "Volume");
  }

  if (d.internal.empty()) return;
  SCOPED_TRACE("the internal Windows");
  const auto& internalWas = before.files.at(Volume::kInternal);
  const auto& internalNow = after.files.at(Volume::kInternal);
  ASSERT_EQ(internalNow.size(), internalWas.size());
  for (const auto& [path, bytes] : internalWas) {
    if (path == testkit::kSystemHivePath) continue;
    ASSERT_TRUE(internalNow.count(path)) << path << " is gone";
    EXPECT_TRUE(internalNow.at(path) == bytes) << path << " changed";
  }
  if (d.options.gpt) {
    EXPECT_TRUE(internalNow.at(testkit::kSystemHivePath) == internalWas.at(testkit::kSystemHivePath))
        << "the internal SYSTEM hive changed";
  } else {
    const HivePair system(scratch.path(), "INTERNAL", internalWas.at(testkit::kSystemHivePath),
                          internalNow.at(testkit::kSystemHivePath));
    EXPECT_EQ(system.Differences(), (std::vector<std::string>{"\\MountedDevices \\\\DosDevices\\\\E:"}));
    EXPECT_EQ(HiveBytes(system.now, "\\MountedDevices", "\\DosDevices\\E:"),
              MountedBytes(testkit::kUsbSignature, moved.donorStart * ss));
  }
  const testkit::Verdict ntfs = testkit::CheckNtfsAt(d.internal, d.internalStart, d.internalSectors, scratch.path());
  EXPECT_TRUE(ntfs.ok) << ntfs.output;
}

std::string Listing(const BootRepairDisk& d) {
  const testkit::RunResult listed = testkit::RunEfiTool(d.efivars, "efibootmgr", {"-v"});
  EXPECT_EQ(listed.exitCode, 0) << listed.err;
  return listed.out;
}

// R5 on a UEFI machine. The firmware entries name the rescue and the donor by
// partition number (MBR) or GUID (GPT), which the move keeps: every variable
// keeps its bytes. WinRE's ReAgent.xml gets the donor's new offset; its
// "guid" stays on an MBR disk and is the disk's GUID on GPT.
void ExpectFirmwareAndWinRe(const BootRepairDisk& d, const Seen& before, const Seen& after,
                            const std::string& listingBefore, std::uint64_t donorStart) {
  SCOPED_TRACE("R5 firmware and WinRE");
  EXPECT_EQ(Listing(d), listingBefore);
  EXPECT_EQ(after.efivars, before.efivars);

  testkit::TempDir scratch;
  const fs::path was = scratch / "before.xml", now = scratch / "after.xml";
  testkit::WriteFile(was, before.files.at(Volume::kDonor).at(testkit::kReAgentPath));
  testkit::WriteFile(now, after.files.at(Volume::kDonor).at(testkit::kReAgentPath));
  const testkit::RunResult lint = testkit::Run({"xmllint", "--noout", now.string()});
  EXPECT_EQ(lint.exitCode, 0) << lint.err;
  const auto xpath = [](const fs::path& file, const std::string& expression) {
    std::string value = testkit::RunOk({"xmllint", "--xpath", "string(" + expression + ")", file.string()});
    if (!value.empty() && value.back() == '\n') value.pop_back();
    return value;
  };
  std::string diskGuid;
  if (d.options.gpt) {
    const std::string printed = testkit::RunOk({"sgdisk", "-p", d.usb.string()});
    const std::string label = "Disk identifier (GUID): ";
    const std::size_t at = printed.find(label);
    ASSERT_NE(at, std::string::npos) << printed;
    diskGuid = "{" + printed.substr(at + label.size(), 36) + "}";
  }
  for (const char* element : {"WinreLocation", "ImageLocation"}) {
    SCOPED_TRACE(element);
    const std::string at = std::string("/WindowsRE/") + element;
    EXPECT_EQ(xpath(now, at + "/@offset"), std::to_string(donorStart * d.options.sectorSize));
    EXPECT_EQ(xpath(now, at + "/@guid"), d.options.gpt ? diskGuid : xpath(was, at + "/@guid"));
    EXPECT_EQ(xpath(now, at + "/@path"), xpath(was, at + "/@path"));
  }
  EXPECT_EQ(xpath(now, "/WindowsRE/WinreBCD/@id"), xpath(was, "/WindowsRE/WinreBCD/@id"));
}

testkit::TableDump TableOf(const BootRepairDisk& d) {
  return d.options.sectorSize == 512 ? testkit::ReadTable(d.usb) : testkit::FdiskList(d.usb, d.options.sectorSize);
}

void WriteSettings(const fs::path& dir) {
  testkit::WriteFile(dir / "drives.txt", "");
  testkit::WriteFile(dir / "settings.reg",
                     "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\Corvane\\Tessaly\\Settings]\n"
                     "\"OmbrikSize\"=dword:00000001\n");
}

// The drive table, settings and firmware folder of `dir` for an engine made
// in this process (the death tests' children).
void UseDiskInThisProcess(const fs::path& dir, const BootRepairDisk& d) {
  ::setenv("CORVANE_DRIVES", (dir / "drives.txt").c_str(), 1);
  ::setenv("CORVANE_REGISTRY", (dir / "settings.reg").c_str(), 1);
  ::setenv("CORVANE_EFIVARS", d.efivars.c_str(), 1);
}

class BootRepairHarness : public ::testing::TestWithParam<BootRepairOptions> {};

// The program on each disk: its lines, exit code and layout as on any disk;
// then every row as its repair leaves it.
TEST_P(BootRepairHarness, TheMainJobThenTheBootRestore) {
  const BootRepairOptions options = GetParam();
  testkit::TempDir dir;
  const BootRepairDisk d = testkit::CopyBootRepairUsbDisk(dir.path(), options);
  const std::uint32_t ss = options.sectorSize;
  const std::uint64_t per512 = ss / 512;
  // The rescue's boot code starts its boot manager, whose store names the
  // donor's Windows: on GPT the only way to it (boot.ini's ARC paths name
  // MBR partitions only).
  testkit::WriteBytes(d.usb, d.rescueStart * ss + 0x1A0, "BOOTMGR    ", 11);
  const Seen before = Look(d, {d.rescueStart * per512, d.donorStart * per512, d.internalStart});

  const std::string listingBefore = options.efivars ? Listing(d) : "";

  WriteSettings(dir.path());
  testkit::WriteFile(dir / "drives.txt", d.DriveTable());
  const testkit::RunResult run =
      testkit::Run({OMBRIK_SIZE_PROGRAM}, "",
                   {"CORVANE_DRIVES=" + (dir / "drives.txt").string(),
                    "CORVANE_REGISTRY=" + (dir / "settings.reg").string(), "CORVANE_EFIVARS=" + d.efivars.string()});
  EXPECT_EQ(run.out, std::string(kStarted) + kSucceeded);
  EXPECT_EQ(run.err, "");  // no repair failed
  EXPECT_EQ(run.exitCode, 0);

  // The layout: the rescue grown to the wanted size, the donor behind it up
  // to its old end at least (it takes the free space after it).
  const testkit::TableDump table = TableOf(d);
  ASSERT_EQ(table.partitions.size(), 2u);
  EXPECT_EQ(table.partitions[0].start, d.rescueStart);
  EXPECT_EQ(table.partitions[0].size, kWanted / ss);
  EXPECT_EQ(table.partitions[1].start, d.rescueStart + kWanted / ss);
  EXPECT_GE(table.partitions[1].start + table.partitions[1].size, d.donorStart + d.donorSectors);
  EXPECT_TRUE(options.gpt ? testkit::VerifyGpt(d.usb).ok : options.sectorSize != 512 || testkit::VerifyMbr(d.usb).ok);
  testkit::TempDir scratch;
  testkit::CopyOut(d.usb, table.partitions[0].start * ss, table.partitions[0].size * ss, scratch / "rescue");
  const testkit::Verdict fat = testkit::CheckFat(scratch / "rescue");
  EXPECT_TRUE(fat.ok) << fat.output;
  fs::remove(scratch / "rescue");

  const Seen after = Look(d, {d.rescueStart * per512, table.partitions[1].start * per512, d.internalStart});
  // Every file of the donor is still there with its bytes, but WinRE's
  // configuration on a UEFI machine (R5) and what the registry repair
  // writes (R4).
  auto donorBefore = before.files.at(Volume::kDonor), donorAfter = after.files.at(Volume::kDonor);
  if (options.efivars) donorBefore.erase(testkit::kReAgentPath), donorAfter.erase(testkit::kReAgentPath);
  std::erase_if(donorBefore, [](const auto& f) { return RegistryRepairWrites(Volume::kDonor, f.first); });
  std::erase_if(donorAfter, [](const auto& f) { return RegistryRepairWrites(Volume::kDonor, f.first); });
  EXPECT_EQ(donorAfter, donorBefore);
  ExpectRowsUnchanged(d, before, after);
  ExpectBcdFollowsTheDonor(d, before, after, table.partitions[1].start);
  ExpectRegistriesFollowTheDonor(d, before, after,
                                 {table.partitions[0].size, table.partitions[1].start, table.partitions[1].size});
  if (options.efivars) ExpectFirmwareAndWinRe(d, before, after, listingBefore, table.partitions[1].start);
}

std::string CaseName(const ::testing::TestParamInfo<BootRepairOptions>& info) {
  const BootRepairOptions& o = info.param;
  return std::string(o.gpt ? "Gpt" : "Mbr") + std::to_string(o.sectorSize) + (o.internalDisk ? "Internal" : "") +
         (o.efivars ? "Efivars" : "Bios");
}

INSTANTIATE_TEST_SUITE_P(Engine, BootRepairHarness,
                         ::testing::Values(BootRepairOptions{false, 512, true, false},
                                           BootRepairOptions{false, 4096, false, true},
                                           BootRepairOptions{true, 512, true, true}),
                         CaseName);

// A repair that fails does not fail the run: the success lines, exit code 0,
// and one line on standard error with the failure's own text. The pass is
// forced to fail in a child process of the test (a fresh engine).
TEST(BootRepairHarnessDeathTest, AFailedRepairKeepsTheRunsResultAndIsNamed) {
  GTEST_FLAG_SET(death_test_style, "fast");
  testkit::TempDir dir;
  const BootRepairDisk d = testkit::CopyBootRepairUsbDisk(dir.path(), {false, 512, false, false});
  WriteSettings(dir.path());
  testkit::WriteFile(dir / "drives.txt", d.DriveTable());
  EXPECT_EXIT(
      {
        UseDiskInThisProcess(dir.path(), d);
        zarn::RepairPasses passes;
        passes.fixBootStores = [](zarn::boot_restore_impl&, const std::shared_ptr<zarn::computer_info>&,
                                  const zarn::ChangedDisks& changed) {
          // The USB disk is the one the move changed.
          return changed.Size() == 1 ? Common::Error(CORVANE_HERE, 0x390026, u"The store of the moved Windows failed.")
                                     : Common::Error(CORVANE_HERE, 0x390026, u"no changed disk");
        };
        zarn::InstallRepairPasses(passes);
        OmbrikSize::DaEngine engine;
        std::_Exit(OmbrikSize::RunMain(engine, stderr, [] { return kWanted; }, stderr));
      },
      ::testing::ExitedWithCode(0),
      "Please wait\\.\\.\\.\nThe store of the moved Windows failed\\.\nOperation completed successfully\\.");
  EXPECT_EQ(testkit::ReadTable(d.usb).partitions.at(0).size, kWanted / 512);
}

// A store whose rewrite fails: once the layout is committed, every write
// to the sectors that hold the rescue's BCD store (where sleuthkit finds
// them then) fails through the disk library's test hook. The run keeps its
// success lines and exit code 0, the layout is resized, and standard error
// names the store in one line. In a child process of the test (a fresh
// engine).
TEST(BootRepairHarnessDeathTest, AStoreWhoseRewriteFailsIsNamed) {
  GTEST_FLAG_SET(death_test_style, "fast");
  testkit::TempDir dir;
  const BootRepairDisk d = testkit::CopyBootRepairUsbDisk(dir.path(), {false, 512, false, false});
  WriteSettings(dir.path());
  testkit::WriteFile(dir / "drives.txt", d.DriveTable());
  const std::string before = testkit::ReadAllFiles(d.usb, d.rescueStart).at(testkit::kBcdPath);
  EXPECT_EXIT(
      {
        UseDiskInThisProcess(dir.path(), d);
        zarn::RepairPasses passes = zarn::DefaultRepairPasses();
        const auto storePass = passes.fixBootStores;
        passes.fixBootStores = [&](zarn::boot_restore_impl& driver, const std::shared_ptr<zarn::computer_info>& c,
                                   const zarn::ChangedDisks& changed) {
          const std::string offset = std::to_string(d.rescueStart);
          std::string inode = testkit::RunOk({"ifind", "-o", offset, "-n", testkit::kBcdPath, d.usb.string()});
          while (!inode.empty() && std::isspace(static_cast<unsigned char>(inode.back()))) inode.pop_back();
          std::istringstream stat(testkit::RunOk({"istat", "-o", offset, d.usb.string(), inode}));
          std::vector<std::uint64_t> sectors;
          bool listed = false;
          for (std::string word; stat >> word;) {
            if (word == "Sectors:") listed = true;
            else if (listed && std::isdigit(static_cast<unsigned char>(word[0]))) sectors.push_back(std::stoull(word));
          }
          if (sectors.empty()) std::_Exit(3);
          const auto range = std::minmax_element(sectors.begin(), sectors.end());
          drvgate::test::SetFailingWrites(d.usb.string(), d.rescueStart + *range.first,
                                          *range.second - *range.first + 1);
          return storePass(driver, c, changed);
        };
        zarn::InstallRepairPasses(passes);
        OmbrikSize::DaEngine engine;
        std::_Exit(OmbrikSize::RunMain(engine, stderr, [] { return kWanted; }, stderr));
      },
      ::testing::ExitedWithCode(0),
      "Please wait\\.\\.\\.\nThe boot store Boot\\\\BCD on partition 1 of disk [0-9]+ was not updated[^\n]*\n"
      "Operation completed successfully\\.");
  EXPECT_EQ(testkit::ReadTable(d.usb).partitions.at(0).size, kWanted / 512);
  // Nothing of the new place reached the store.
  EXPECT_TRUE(testkit::ReadAllFiles(d.usb, d.rescueStart).at(testkit::kBcdPath) == before);
}

// R6/R7: a recovery loader activated (by the test kit, not by us) on the
// donor or on the rescue. The loader reaches its files through sector
// numbers inside its activation file, so a volume that moves (the donor)
// takes them along only through the re-activation. The rescue's FAT32 grows
// with 4 KiB clusters instead of 512 bytes: a loader made for the old
// cluster size cannot be re-activated there (R7).
struct LoaderDisk {
  BootRepairDisk d;
  testkit::WakeguardActivation activation;
  std::uint64_t start = 0;  // the loader volume's start sector
  std::string fsType;
};

LoaderDisk MakeLoaderDisk(const fs::path& dir, Volume volume) {
  LoaderDisk l{testkit::CopyBootRepairUsbDisk(dir, {false, 512, false, false})};
  testkit::WakeguardOptions options;
  l.fsType = options.fsType = volume == Volume::kRescue ? "fat" : "ntfs";
  options.partitionStart = volume == Volume::kRescue ? l.d.rescueStart : l.d.donorStart;
  options.partitionSectors = volume == Volume::kRescue ? l.d.rescueSectors : l.d.donorSectors;
  l.activation = testkit::AddWakeguardActivation(l.d.usb, options);
  l.start = options.partitionStart;
  return l;
}

testkit::RunResult RunProgram(const fs::path& dir, const BootRepairDisk& d) {
  WriteSettings(dir);
  testkit::WriteFile(dir / "drives.txt", d.DriveTable());
  return testkit::Run({OMBRIK_SIZE_PROGRAM}, "",
                      {"CORVANE_DRIVES=" + (dir / "drives.txt").string(),
                       "CORVANE_REGISTRY=" + (dir / "settings.reg").string(), "CORVANE_EFIVARS=" + d.efivars.string()});
}

// The USB disk booted by SeaBIOS as disk 0x80: our MBR loader, the boot
// record, the stage program, which prints its banner and KQZ.DAT's first
// line read through the loader's maps (also to the serial port) and ends the
// machine with the exit port (qemu's exit code 33).
void ExpectLoaderStarts(const fs::path& usb, const std::string& kqzLine) {
  testkit::TempDir scratch;
  testkit::QemuBoot boot;
  boot.hardDisks = {usb};
  boot.timeLimit = std::chrono::seconds(50);
  const testkit::QemuRun run = testkit::BootInQemu(boot, scratch.path());
  EXPECT_TRUE(run.guestExited) << run.serial << run.log;
  EXPECT_EQ(run.exitCode, 33);
  EXPECT_EQ(run.serial, "WAKEGUARD STAGE OK\r\n" + kqzLine + "\r\n") << run.log;
}

// The sector of each block of wakg.bin on the volume at `start`, from
// sleuthkit's istat (FAT: sectors counted from the volume, NTFS: clusters).
std::vector<std::uint64_t> WakgBlockSectors(const LoaderDisk& l, std::uint64_t start) {
  const std::uint32_t perCluster = l.activation.blockSize / 512;
  const std::vector<std::uint64_t> units = testkit::IstatUnits(l.d.usb, start, l.fsType, "bramble/wakg.bin");
  std::vector<std::uint64_t> sectors;
  if (l.fsType == "fat") {
    for (std::size_t i = 0; i < units.size(); i += perCluster) sectors.push_back(start + units[i]);
  } else {
    for (const std::uint64_t lcn : units) sectors.push_back(start + lcn * perCluster);
  }
  return sectors;
}

// R6: after the main job the loader on the moved donor still starts and
// finds KQZ.DAT, the MBR names the boot record where sleuthkit now finds it,
// and the MBR it replaced lies beside wakg.bin as wakg.mbr. The donor's old
// sectors still hold the old tables after the move (in the rescue's new
// space): the loader would start from them, yet they are no longer its.
TEST(LoaderRow, R6TheDonorsLoaderStartsAfterTheMove) {
  testkit::TempDir dir;
  const LoaderDisk l = MakeLoaderDisk(dir.path(), Volume::kDonor);
  const std::string line = l.activation.kqz.substr(0, l.activation.kqz.find('\r'));
  {
    SCOPED_TRACE("the kit's activation, before the run");
    ExpectLoaderStarts(l.d.usb, line);
    ASSERT_FALSE(HasFailure());
  }
  const std::vector<std::uint8_t> oldSector0 = testkit::ReadBytes(l.d.usb, 0, 512);
  const std::string wakgBefore = testkit::ReadAllFiles(l.d.usb, l.start).at("bramble/wakg.bin");
  const std::vector<std::uint64_t> was = WakgBlockSectors(l, l.start);
  const auto bootBlock = std::find(was.begin(), was.end(), l.activation.bootRecordSector);
  ASSERT_NE(bootBlock, was.end()) << "the boot record is not at a block of wakg.bin";

  const testkit::RunResult run = RunProgram(dir.path(), l.d);
  EXPECT_EQ(run.out, std::string(kStarted) + kSucceeded);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exitCode, 0);
  const testkit::TableDump table = testkit::ReadTable(l.d.usb);
  ASSERT_EQ(table.partitions.size(), 2u);
  EXPECT_EQ(table.partitions[0].size, kWanted / 512);
  const std::uint64_t now = table.partitions[1].start;
  ASSERT_NE(now, l.start);

  {
    SCOPED_TRACE("after the run");
    ExpectLoaderStarts(l.d.usb, line);
  }
  // MBR bytes 426 to 429 (od) name the boot record's block where istat
  // lists it now; bytes 0 to 425 (our MBR loader) stay.
  const std::vector<std::uint64_t> is = WakgBlockSectors(l, now);
  ASSERT_EQ(is.size(), was.size());
  const std::string od = testkit::RunOk({"od", "-A", "n", "-t", "u4", "-j", "426", "-N", "4", l.d.usb.string()});
  EXPECT_EQ(std::stoull(od), is[bootBlock - was.begin()]);
  const std::vector<std::uint8_t> sector0 = testkit::ReadBytes(l.d.usb, 0, 512);
  EXPECT_TRUE(std::equal(sector0.begin(), sector0.begin() + 426, oldSector0.begin()));

  const std::map<std::string, std::string> files = testkit::ReadAllFiles(l.d.usb, now);
  ASSERT_TRUE(files.count("bramble/wakg.mbr")) << "no saved MBR";
  // Sector 0 as the re-activation found it: the new partition table and the
  // loader record of before.
  std::vector<std::uint8_t> found = sector0;
  std::copy(oldSector0.begin() + 426, oldSector0.begin() + 440, found.begin() + 426);
  const std::string& saved = files.at("bramble/wakg.mbr");
  EXPECT_TRUE(std::vector<std::uint8_t>(saved.begin(), saved.end()) == found)
      << "wakg.mbr is not sector 0 as it was before the re-activation";
  // The header and the content area keep their bytes; only the tables change.
  const std::string& wakg = files.at("bramble/wakg.bin");
  ASSERT_EQ(wakg.size(), wakgBefore.size());
  EXPECT_TRUE(wakg.compare(0, l.activation.stageOffset, wakgBefore, 0, l.activation.stageOffset) == 0);
}

// R7: activations that cannot be re-activated: the rescue's (its cluster
// size changes with the resize) and the donor's with a header whose block
// size is not the volume's (its checksum kept right). The layout is resized
// and the run reports success, standard error names the failed
// re-activation, and neither wakg.bin nor the MBR's code and loader record
// change.
TEST(LoaderRow, R7ALoaderOfAnotherBlockSizeIsNotRepaired) {
  for (const Volume volume : {Volume::kRescue, Volume::kDonor}) {
    SCOPED_TRACE(volume == Volume::kRescue ? "the rescue's loader" : "the donor's loader, its header patched");
    testkit::TempDir dir;
    const LoaderDisk l = MakeLoaderDisk(dir.path(), volume);
    if (volume == Volume::kDonor) {
      const std::uint64_t headerAt = WakgBlockSectors(l, l.start).at(0);
      std::vector<std::uint8_t> header = testkit::ReadBytes(l.d.usb, headerAt * 512, 37);
      // The block size (bytes 13 to 16) doubled; the checksum byte (36) kept right.
      const std::uint32_t block = header[13] | header[14] << 8 | header[15] << 16 | std::uint32_t{header[16]} << 24;
      for (int i = 0; i < 4; ++i) header[13 + i] = static_cast<std::uint8_t>((block * 2) >> (8 * i));
      std::uint8_t sum = 0;
      for (int i = 0; i < 36; ++i) sum = static_cast<std::uint8_t>(sum + header[i]);
      header[36] = static_cast<std::uint8_t>(0x100 - sum);
      testkit::WriteBytes(l.d.usb, headerAt * 512, header.data(), header.size());
    }
    const std::string wakgBefore = testkit::ReadAllFiles(l.d.usb, l.start).at("bramble/wakg.bin");
    const std::vector<std::uint8_t> codeBefore = testkit::ReadBytes(l.d.usb, 0, 446);

    const testkit::RunResult run = RunProgram(dir.path(), l.d);
    EXPECT_EQ(run.out, std::string(kStarted) + kSucceeded);
    EXPECT_NE(run.err.find("Recover activation error"), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(run.exitCode, 0);
    const testkit::TableDump table = testkit::ReadTable(l.d.usb);
    ASSERT_EQ(table.partitions.size(), 2u);
    EXPECT_EQ(table.partitions[0].size, kWanted / 512);
    const std::uint64_t now = volume == Volume::kRescue ? table.partitions[0].start : table.partitions[1].start;
    const std::map<std::string, std::string> files = testkit::ReadAllFiles(l.d.usb, now);
    EXPECT_TRUE(files.at("bramble/wakg.bin") == wakgBefore) << "wakg.bin changed";
    EXPECT_FALSE(files.count("bramble/wakg.mbr"));
    EXPECT_TRUE(testkit::ReadBytes(l.d.usb, 0, 446) == codeBefore) << "the MBR's code or loader record changed";
  }
}

// The fixture is what it says, by the tools of others: the table and its
// identities, the BCD's Windows entry naming the donor, the kernel's version,
// the hives' values and the firmware entries.
TEST(BootRepairFixture, OtherToolsReadWhatTheFixtureSays) {
  testkit::TempDir dir;
  const BootRepairDisk d = testkit::CopyBootRepairUsbDisk(dir.path(), {false, 512, true, true});
  const testkit::TableDump table = testkit::ReadTable(d.usb);
  EXPECT_EQ(table.id, "0x5ca1ab1e");
  ASSERT_EQ(table.partitions.size(), 2u);
  EXPECT_EQ(table.partitions[1].start, d.donorStart);
  EXPECT_EQ(table.partitions[1].size, d.donorSectors);

  const auto rescue = testkit::ReadAllFiles(d.usb, d.rescueStart);
  const auto donor = testkit::ReadAllFiles(d.usb, d.donorStart);
  testkit::WriteFile(dir / "BCD", rescue.at(testkit::kBcdPath));
  const std::string element = testkit::RunOk({"hivexget", (dir / "BCD").string(),
                                              std::string("\\Objects\\") + testkit::kWindowsLoaderGuid +
                                                  "\\Elements\\21000001",
                                              "Element"});
  // hivexget prints binary data as bytes: the offset at 32, the signature at 56.
  ASSERT_GE(element.size(), 88u);
  std::uint64_t offset = 0;
  for (int i = 7; i >= 0; --i) offset = offset << 8 | static_cast<std::uint8_t>(element[32 + i]);
  EXPECT_EQ(offset, d.donorStart * 512);
  EXPECT_EQ(element.substr(56, 4), std::string("\x1e\xab\xa1\x5c", 4));

  testkit::WriteFile(dir / "ntoskrnl.exe", donor.at(testkit::kKernelPath));
  // Debian's python3, which python3-pefile installs for.
  EXPECT_EQ(testkit::RunOk({"/usr/bin/python3", "-c",
                            "import pefile,sys; p=pefile.PE(sys.argv[1]); f=p.VS_FIXEDFILEINFO[0]; "
                            "print('%x %x' % (f.FileVersionMS, f.FileVersionLS))",
                            (dir / "ntoskrnl.exe").string()}),
            "a0000 4a610001\n");

  const auto internal = testkit::ReadAllFiles(d.internal, d.internalStart);
  testkit::WriteFile(dir / "SYSTEM", internal.at(testkit::kSystemHivePath));
  const std::string exported =
      testkit::RunOk({"hivexregedit", "--export", "--prefix", "HKEY_LOCAL_MACHINE\\SYSTEM", (dir / "SYSTEM").string(),
                      "\\MountedDevices"});
  // E: is the donor: the USB disk's signature and the donor's offset.
  char donorValue[128];
  const std::uint64_t at = d.donorStart * 512;
  std::snprintf(donorValue, sizeof donorValue, "\"\\\\DosDevices\\\\E:\"=hex(3):1e,ab,a1,5c,%02x,%02x,%02x,%02x,%02x",
                static_cast<unsigned>(at & 0xFF), static_cast<unsigned>(at >> 8 & 0xFF),
                static_cast<unsigned>(at >> 16 & 0xFF), static_cast<unsigned>(at >> 24 & 0xFF),
                static_cast<unsigned>(at >> 32 & 0xFF));
  EXPECT_NE(exported.find(donorValue), std::string::npos) << exported;

  const testkit::RunResult listed = testkit::RunEfiTool(d.efivars, "efibootmgr", {"-v"});
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  const testkit::EfibootmgrListing entries = testkit::ParseEfibootmgr(listed.out);
  EXPECT_EQ(entries.bootOrder, (std::vector<std::uint16_t>{0, 1})) << listed.out;
  const testkit::EfibootmgrEntry* windows = entries.Find(1);
  ASSERT_NE(windows, nullptr) << listed.out;
  std::ostringstream expected;
  expected << "HD(2,MBR,0x5ca1ab1e,0x" << std::hex << d.donorStart << ",0x" << d.donorSectors
           << ")/File(\\EFI\\Microsoft\\Boot\\bootmgfw.efi)";
  EXPECT_EQ(windows->description, "Windows Boot Manager");
  EXPECT_NE(windows->devicePath.find(expected.str()), std::string::npos) << listed.out;
}

}  // namespace
