// Detection of installed Windows systems over an OS-side model held in memory
// whose file systems are folders: boot sectors laid out as mkfs.fat makes them
// with the loader name the boot code looks for, boot.ini and ntldr files,
// BCD stores made by hivexregedit, kernels with version resources linked by
// the mingw-w64 binutils. One table lists what a computer with every kind of
// Windows yields, in order, with its trace; the edge cases of the Windows 9x
// and boot-sector paths follow.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/products/zarn/os_enum/file_readers.h"
#include "core/products/zarn/os_enum/os_detect.h"
#include "core/products/zarn/os_enum/os_enum_trace.h"
#include "core/products/zarn/os_enum/os_types.h"
#include "core/products/zarn/os_enum/system_hive.h"
#include "testing/boot_fixture.h"
#include "testing/fake_os_model.h"
#include "testing/testkit.h"
#include "testing/trace_recorder.h"

namespace os_detect_test {

namespace fs = std::filesystem;
using testkit::FakeComputer;
using testkit::FakeDisk;
using testkit::FakeModel;
using testkit::FakePartition;

constexpr std::uint32_t kMbrSignature = 0x11223344;
constexpr char kGptDisk[] = "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F1";
constexpr char kGptWindows[] = "21436587-A9CB-4DFE-8123-456789ABCDEF";
constexpr char kGptEsp[] = "31425364-7586-4A9B-8CDE-F0123456789A";
constexpr char kGptBootmgr[] = "41526374-8596-4AAB-9CDE-F0123456789B";

zarn::Guid GuidOf(const char* text) {
  const std::string braced = std::string("{") + text + "}";
  return *zarn::ParseGuidTextAt(std::u16string(braced.begin(), braced.end()), 0);
}

// A FAT32 boot sector whose boot code names `loader` (an 11-character
// directory-entry name, or IO.SYS and MSDOS.SYS together), as a loader's
// boot code does.
std::vector<std::uint8_t> Fat32BootSector(const std::string& loader) {
  std::vector<std::uint8_t> sector(512, 0);
  const std::uint8_t jump[] = {0xEB, 0x58, 0x90, 'M', 'S', 'W', 'I', 'N', '4', '.', '1'};
  std::memcpy(sector.data(), jump, sizeof jump);
  std::memcpy(sector.data() + 82, "FAT32   ", 8);
  std::memcpy(sector.data() + 0x1A0, loader.data(), loader.size());
  sector[510] = 0x55;
  sector[511] = 0xAA;
  return sector;
}

void Write(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  testkit::WriteFile(file, bytes);
}

std::string Crlf(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

// The file trees, made once: kernels take a link each.
struct Trees {
  testkit::TempDir dir;
  fs::path Root(const std::string& name) const { return dir.path() / name; }

  Trees() {
    const fs::path kernels = dir.path() / "kernels";
    fs::create_directories(kernels);
    testkit::MakeVersionedPe(kernels / "5.1", 5, 1, 2600, 0, true);
    testkit::MakeVersionedPe(kernels / "10.0", 10, 0, 19041, 1);
    testkit::MakeVersionedPe(kernels / "11.0", 11, 0, 100, 0);
    auto kernel = [&](const std::string& tree, const std::string& systemRoot, const std::string& version) {
      fs::create_directories(Root(tree) / systemRoot / "system32");
      fs::copy_file(kernels / version, Root(tree) / systemRoot / "system32" / "ntoskrnl.exe");
    };

    // Windows 98 on C:.
    std::string io(100000, 'x');
    io.replace(5000, 10, "Windows 98");
    Write(Root("w98") / "io.sys", io);
    Write(Root("w98") / "msdos.sys", Crlf({"[Paths]", "WinDir=C:\\WINDOWS", "WinBootDir=C:\\WINDOWS"}));
    Write(Root("w98") / "bootsect.dos", std::string(512, 0));  // boot.ini paths are read in lower case

    // The NT loader's partition: two entries, XP on partition 3 and a system
    // whose kernel is 11.0 on partition 4, and a DOS boot-sector entry.
    Write(Root("xpboot") / "ntldr", std::string(16384, '\0').replace(0x100, 14, "OS Loader V5.1"));
    Write(Root("xpboot") / "boot.ini",
          Crlf({"[boot loader]", "timeout=30", "default=multi(0)disk(0)rdisk(0)partition(3)\\WINXP",
                "[operating systems]", "multi(0)disk(0)rdisk(0)partition(3)\\WINXP=\"Windows XP\" /fastdetect",
                "multi(0)disk(0)rdisk(0)partition(4)\\WIN11=\"Later Windows\"", "C:\\BOOTSECT.DOS=\"Windows 98\""}));
    kernel("xp", "winxp", "5.1");  // boot.ini roots are read in lower case
    kernel("w11", "win11", "11.0");

    // Windows 10 started by BOOTMGR from its own MBR partition 5.
    Write(Root("w10bios") / "bootmgr", std::string(4096, 0).replace(0, 7, "BOOTMGR"));
    BcdStore(Root("w10bios") / "Boot", testkit::BcdMbrDevice(kMbrSignature, kBiosWindowsStart * 512));
    kernel("w10bios", "Windows", "10.0");

    // UEFI Windows on the GPT disk: the ESP's store and a BOOTMGR partition
    // whose store names the same Windows.
    const testkit::RegBytes gptWindows = testkit::BcdGptDevice(kGptDisk, kGptWindows);
    Write(Root("esp") / "EFI" / "Microsoft" / "Boot" / "bootmgfw.efi", "loader");
    BcdStore(Root("esp") / "EFI" / "Microsoft" / "Boot", gptWindows);
    Write(Root("gptboot") / "bootmgr", std::string(4096, 0).replace(0, 7, "BOOTMGR"));
    BcdStore(Root("gptboot") / "Boot", gptWindows);
    kernel("w10", "Windows", "10.0");
  }

  static void BcdStore(const fs::path& boot, const testkit::RegBytes& device) {
    fs::create_directories(boot);
    testkit::BcdWindowsEntry entry;
    entry.osDevice = entry.appDevice = device;
    testkit::MakeMergedHive(boot / "BCD", testkit::BcdStoreText(entry));
  }

  static constexpr std::uint64_t kBiosWindowsStart = 500000;
};

const Trees& SharedTrees() {
  static const Trees* trees = new Trees;
  return *trees;
}

FakePartition Part(std::uint64_t id, std::uint64_t number, std::uint64_t start, std::uint32_t kind,
                   const fs::path& root, std::uint8_t letter = 0) {
  FakePartition p;
  p.id = id;
  p.number = number;
  p.start = start;
  p.length = 100000;
  p.kind = kind;
  p.root = root;
  p.letter = letter;
  return p;
}

// Disk 1 (MBR, BIOS 0x80): Windows 98; the NT loader; XP; the 11.0 kernel;
// Windows 10 through BOOTMGR. Disk 2 (GPT): the ESP, Windows 10, a BOOTMGR
// partition naming it too.
std::shared_ptr<FakeModel> EveryWindows() {
  const Trees& t = SharedTrees();
  FakeDisk mbr;
  mbr.number = 1;
  mbr.biosNumber = 0x80;
  mbr.signature = kMbrSignature;
  mbr.partitions = {Part(101, 1, 100000, zarn::kKindFat32, t.Root("w98"), 'C'),
                    Part(102, 2, 200000, zarn::kKindFat32, t.Root("xpboot"), 'D'),
                    Part(103, 3, 300000, zarn::kKindNtfs, t.Root("xp"), 'E'),
                    Part(104, 4, 400000, zarn::kKindNtfs, t.Root("w11"), 'F'),
                    Part(105, 5, Trees::kBiosWindowsStart, zarn::kKindFat32, t.Root("w10bios"), 'G')};
  mbr.partitions[0].bootSector = Fat32BootSector("IO      SYSMSDOS   SYS");
  mbr.partitions[1].bootSector = Fat32BootSector("NTLDR      ");
  mbr.partitions[4].bootSector = Fat32BootSector("BOOTMGR    ");

  FakeDisk gpt;
  gpt.number = 2;
  gpt.biosNumber = 0x81;
  gpt.style = zarn::kStyleGpt;
  gpt.guid = GuidOf(kGptDisk);
  gpt.partitions = {Part(201, 1, 2048, zarn::kKindFat32, t.Root("esp")),
                    Part(202, 2, 300000, zarn::kKindNtfs, t.Root("w10")),
                    Part(203, 3, 600000, zarn::kKindFat32, t.Root("gptboot"))};
  gpt.partitions[0].typeByte = 0xEF;
  gpt.partitions[0].guid = GuidOf(kGptEsp);
  gpt.partitions[1].guid = GuidOf(kGptWindows);
  gpt.partitions[2].guid = GuidOf(kGptBootmgr);
  gpt.partitions[2].bootSector = Fat32BootSector("BOOTMGR    ");

  auto model = std::make_shared<FakeModel>();
  FakeComputer computer;
  computer.id = 1;
  computer.disks = {mbr, gpt};
  model->computers.push_back(computer);
  return model;
}

struct Found {
  std::string name;
  std::u16string typeName;
  std::uint64_t boot, system;
  std::u16string root;
  bool operator==(const Found&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Found& f) {
  return out << f.name << " type " << zarn::WideToNarrow(f.typeName) << " boot " << f.boot << " system " << f.system
             << " root " << zarn::WideToNarrow(f.root);
}

std::vector<Found> Detect(const std::shared_ptr<FakeModel>& model) {
  auto workspace = testkit::MakeFakeWorkspace(model);
  std::vector<Found> found;
  for (auto it = zarn::CreateOsIterator(workspace->GetLocalComputer()); it->IsValid(); it->Next()) {
    std::shared_ptr<zarn::os_info> os = it->Get();
    found.push_back({zarn::WideToNarrow(os->GetName()), zarn::OsTypeName(os->GetType()),
                     testkit::PartitionIdOf(os->GetBootPartition()), testkit::PartitionIdOf(os->GetSystemPartition()),
                     os->GetSystemRoot()});
  }
  return found;
}

std::vector<std::string> Lines(const testkit::TraceRecorder& trace) {
  std::vector<std::string> lines;
  for (const auto& line : trace.lines) {
    if (line.category == zarn::kOsEnumTraceCategory) lines.push_back(zarn::WideToNarrow(line.text));
  }
  return lines;
}

bool HasLine(const std::vector<std::string>& lines, const std::string& wanted) {
  return std::find(lines.begin(), lines.end(), wanted) != lines.end();
}

// Every kind of Windows, in the order found: ESP before BIOS path before the
// partitions' own boot sectors on each disk, disk by disk. XP is reached
// through boot.ini, the 11.0 kernel is not listed, the GPT Windows reached
// through the ESP and through BOOTMGR is listed once.
TEST(OsDetect, EveryWindowsOfAComputerInOrder) {
  testkit::TraceRecorder trace;
  const std::vector<Found> found = Detect(EveryWindows());
  const std::vector<Found> expected = {
      {"Windows 98", u"Windows 98", 101, 101, u"WINDOWS"},
      {"Windows XP", u"Windows XP", 102, 103, u"winxp"},
      {"Windows 10", u"Windows 10", 105, 105, u"Windows"},
      {"Windows 10", u"Windows 10", 201, 202, u"Windows"},
  };
  EXPECT_EQ(found, expected);

  const std::vector<std::string> lines = Lines(trace);
  const char* wanted[] = {
      "Operating systems detect Computer - local begin",
      "  Detect OSes in Bios Disk BIOS num - 128 NtSignature - 287454020 begin",
      "  Detect partitions Disk BIOS num - 128 NtSignature - 287454020 begin",
      "    Detect partition Partition num - 1 begin",
      "      DetectWin9x begin",
      "        io.sys size is 100000",
      "        windir is C:\\WINDOWS",
      "        New OS added - Windows 98",
      "      DetectWin9x end",
      "      boot.ini file content begin",
      "        multi(0)disk(0)rdisk(0)partition(3)\\WINXP=\"Windows XP\" /fastdetect",
      "      boot.ini file content end",
      "      New OS added - Windows XP",
      "    Detect partition Partition num - 3 end",
      "  Detect partitions Disk BIOS num - 129 GUID - 0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F1 NtSignature - 0 end",
      "      System partition not defined!",
      "Operating systems detect Computer - local end",
  };
  for (const char* line : wanted) EXPECT_TRUE(HasLine(lines, line)) << line;
  if (::testing::Test::HasFailure()) {
    for (const std::string& line : lines) std::printf("%s\n", line.c_str());
  }
  // The 11.0 kernel leaves no line of its own, and no scope stays open.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("New OS added") != std::string::npos; }),
            4);
  EXPECT_EQ(zarn::OsEnumTraceLevel(), 0);
}

TEST(OsDetect, AComputerWithoutDisksHasNoSystem) {
  auto model = std::make_shared<FakeModel>();
  model->computers.push_back(FakeComputer{});
  EXPECT_TRUE(Detect(model).empty());
}

// Windows 98 needs a loader of 100,000 bytes at least; a DOS boot-sector
// entry of boot.ini leads to Windows 9x detection on the boot.ini partition
// only when its file is a whole number of sectors that names IO.SYS.
TEST(OsDetect, Windows9xAndBootSectorFileEdges) {
  const Trees& t = SharedTrees();
  testkit::TempDir dir;
  const fs::path w98 = dir.path() / "w98";
  fs::copy(t.Root("w98"), w98);
  const fs::path xpboot = dir.path() / "xpboot";
  fs::copy(t.Root("xpboot"), xpboot);
  // The boot.ini partition holds Windows 98's loader and configuration too.
  fs::copy_file(w98 / "io.sys", xpboot / "io.sys");
  Write(xpboot / "msdos.sys", Crlf({"[Paths]", "WinDir=E:\\WIN98"}));

  struct Case {
    std::size_t ioSize;
    std::string bootSectFile;
    std::vector<std::uint64_t> win9xBoots;  // boot partitions of the Windows 9x found
  };
  const std::vector<std::uint8_t> sector = Fat32BootSector("IO      SYSMSDOS   SYS");
  const std::string named(sector.begin(), sector.end());
  const Case cases[] = {
      {100000, named, {101, 102}},
      {99999, named, {102}},
      {100000, named + named, {101, 102}},
      {100000, named + "x", {101}},
      {100000, std::string(512, 0), {101}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.ioSize) + " " + std::to_string(c.bootSectFile.size()));
    std::string io(c.ioSize, 'x');
    io.replace(100, 10, "Windows 98");
    testkit::WriteFile(w98 / "io.sys", io);
    testkit::WriteFile(w98 / "bootsect.dos", c.bootSectFile);
    std::shared_ptr<FakeModel> model = EveryWindows();
    model->computers[0].disks[0].partitions[0].root = w98;
    model->computers[0].disks[0].partitions[1].root = xpboot;
    std::vector<std::uint64_t> boots;
    for (const Found& f : Detect(model)) {
      if (f.typeName == u"Windows 98") boots.push_back(f.boot);
    }
    EXPECT_EQ(boots, c.win9xBoots);
  }
}

}  // namespace os_detect_test
