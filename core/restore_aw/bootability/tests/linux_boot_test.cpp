// The Linux boot configuration model over configuration files in a host
// folder: which menu entries of GRUB legacy, GRUB 2 and ELILO files become
// boot entries, what the entries read and how their edits are written back,
// BLS entries whose options live in grubenv, the splash image and device
// commands, and the files a save writes (judged by grub-script-check and
// grub-editenv where GRUB's own tools can).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/file/posix_dir.h"
#include "core/restore_aw/bootability/elilo_boot_entry.h"
#include "core/restore_aw/bootability/linux_boot.h"
#include "core/restore_aw/bootability/tests/boot_model_fakes.h"
#include "messages/core_file.h"
#include "messages/core_restore_aw_bootability.h"
#include "testing/testkit.h"
#include "testing/thrown_code.h"
#include "testing/trace_recorder.h"

namespace linux_boot_test {

namespace fs = std::filesystem;
using boot_model_fakes::FakeLayout;
using boot_model_fakes::FakeMapping;
using boot_model_fakes::FakePartitionInfo;
using RestoreAnywhere::BootEntry;
using RestoreAnywhere::GrubDeviceLocation;
using RestoreAnywhere::LinuxBoot;

std::string Read(const fs::path& path) {
  const std::vector<std::uint8_t> bytes = testkit::ReadFile(path);
  return std::string(bytes.begin(), bytes.end());
}

// The name is relative to the folder, and Save writes back into that same folder, so a test reads
// the result from the path it wrote its input to. The shared pointer keeps the directory object
// alive for as long as the model holds it.
std::unique_ptr<LinuxBoot> Open(const fs::path& folder, const std::u16string& name) {
  return LinuxBoot::Create(std::make_shared<posix_dir>(folder.string()), name);
}

// Walks the model's iterator to its end and keeps shared pointers. Edits made through them change
// the model itself, so a later Save writes them out.
std::vector<std::shared_ptr<BootEntry>> Entries(LinuxBoot& boot) {
  std::vector<std::shared_ptr<BootEntry>> entries;
  for (auto it = boot.GetBootEntries(); it->IsValid(); it->Next()) entries.push_back(it->Get());
  return entries;
}

// Takes the caller's numbering, where the first partition is 0 for GRUB legacy and GRUB 2 alike.
// Bios(1, 4) is written as (hd1,4) in a menu.lst and as (hd1,5) in a grub.cfg.
GrubDeviceLocation Bios(std::uint32_t disk, std::uint32_t partition) {
  return GrubDeviceLocation(GrubDeviceLocation::kBiosDrive, disk, partition, false);
}

void ExpectLocation(const GrubDeviceLocation& location, std::uint32_t disk, std::uint32_t partition) {
  EXPECT_EQ(location.kind, GrubDeviceLocation::kBiosDrive);
  EXPECT_EQ(location.diskNumber, disk);
  EXPECT_EQ(location.partitionNumber, partition);
}

// Compares whole trace lines, so a message with any extra or missing character counts as absent.
bool HasLine(const testkit::TraceRecorder& trace, const std::u16string& text) {
  for (const auto& line : trace.Texts()) {
    if (line == text) return true;
  }
  return false;
}

// Each title covers one case: a plain kernel, a Xen kernel with modules, a chain loader, a kernel
// without options, and a kernel path that names its own device. The tabs matter too: a command
// that is written anew loses its tab, which shows in the saved file what was touched.
constexpr char kMenuLst[] =
    "default 0\n"
    "timeout 5\n"
    "splashimage=(hd0,0)/grub/splash.xpm.gz\n"
    "gfxmenu (hd0,0)/message\n"
    "title Linux\n"
    "\troot (hd0,0)\n"
    "\tkernel /vmlinuz-2.6.32 ro root=/dev/sda1 resume=/dev/sda2 console=ttyS0 rd.lvm.lv=vg/root xrd.keep rd.md=0\n"
    "\tinitrd /initrd-2.6.32.img\n"
    "title Xen\n"
    "\troot (hd0,0)\n"
    "\tkernel /xen.gz\n"
    "\tmodule /vmlinuz-2.6.18-8.el5xen ro root=/dev/sda1\n"
    "\tmodule /initrd-2.6.18-8.el5xen.img\n"
    "title Windows\n"
    "\trootnoverify (hd0,1)\n"
    "\tchainloader +1\n"
    "title NoOptions\n"
    "\troot (hd0,0)\n"
    "\tkernel /vmlinuz\n"
    "title Variables\n"
    "\tkernel (hd0,0)/vmlinuz root=$rootdev\n";

// The recorder is created before the file is opened, so that it sees the messages of both the
// opening and the walk over the entries.
TEST(LinuxBootModel, GrubLegacyEntriesReadAndWriteBack) {
  testkit::TempDir dir;
  testkit::WriteFile(dir / "menu.lst", kMenuLst);
  testkit::TraceRecorder trace;
  auto boot = Open(dir.path(), u"menu.lst");
  EXPECT_TRUE(boot->IsGrubLegacy());
  auto entries = Entries(*boot);
  // Five titles give three entries: "Windows" has no kernel and "NoOptions" has a kernel without
  // options. That makes "Variables" the third entry, at index 2.
  ASSERT_EQ(entries.size(), 3u);

  BootEntry& linux = *entries[0];
  EXPECT_EQ(linux.GetTitle(), u"Linux");
  // The leading slash is dropped from the path on reading, yet the saved line still has it.
  EXPECT_EQ(linux.GetKernelPath(), "vmlinuz-2.6.32");
  EXPECT_EQ(linux.GetInitrdPath(), "initrd-2.6.32.img");
  ExpectLocation(linux.GetRootLocation(), 0, 0);
  // The kernel's location comes only from a device written in front of its path. "/vmlinuz-2.6.32"
  // has none, so it stays empty although the entry has a root command.
  EXPECT_TRUE(linux.GetKernelLocation().IsEmpty());
  EXPECT_EQ(linux.GetRootParameter(), "/dev/sda1");
  EXPECT_EQ(linux.GetResumeParameter(), "/dev/sda2");
  EXPECT_EQ(linux.GetConsoleParameter(), "ttyS0");
  // The beginning of an option is enough for a match: "rd.lvm" is found through
  // "rd.lvm.lv=vg/root".
  EXPECT_TRUE(linux.HasParameter("rd.lvm"));
  EXPECT_FALSE(linux.IsKernelModule());

  // The "kernel" line of a Xen entry loads the hypervisor. The Linux kernel and its options are
  // therefore read from the first "module" line, and the RAM disk from the second.
  BootEntry& xen = *entries[1];
  EXPECT_TRUE(xen.IsKernelModule());
  EXPECT_EQ(xen.GetKernelPath(), "vmlinuz-2.6.18-8.el5xen");
  EXPECT_EQ(xen.GetInitrdPath(), "initrd-2.6.18-8.el5xen.img");
  EXPECT_EQ(xen.GetRootParameter(), "/dev/sda1");

  // GRUB legacy values are not expanded; the kernel's device makes a root.
  BootEntry& variables = *entries[2];
  EXPECT_EQ(variables.GetRootParameter(), "$rootdev");
  ExpectLocation(variables.GetRootLocation(), 0, 0);
  ExpectLocation(variables.GetKernelLocation(), 0, 0);

  EXPECT_TRUE(HasLine(trace, u"ExtractOSBootEntry: 'title Windows' FAIL, no info."));
  EXPECT_TRUE(HasLine(trace, u"Boot entry 'title NoOptions' is invalid."));
  EXPECT_TRUE(HasLine(trace, u"Cannot find a RAM disk for GRUB menu entry 'title Windows'."));

  ExpectLocation(boot->GetSplashImageLocation(), 0, 0);
  ExpectLocation(boot->GetGfxMenuLocation(), 0, 0);
  // Both commands keep their path and change only the device. The new splash line is written with
  // a blank where the input had "=".
  boot->SetSplashImageLocation(Bios(1, 2));
  boot->SetGfxMenuLocation(Bios(0, 4));

  linux.SetRootParameter("/dev/sdb1");
  linux.SetResumeParameter("/dev/sdb2");
  // Removes by the beginning of the option: "rd.lvm.lv=vg/root" and "rd.md=0" go, while "xrd.keep"
  // stays because "rd." is not at its start.
  linux.RemoveParameters("rd.");
  linux.AddConsoleTty0();
  linux.AddConsoleTty0();  // already there
  linux.SetRootLocation(Bios(0, 1));
  linux.SetKernelLocation(Bios(0, 3));  // the path names no device: stays
  // Moves only the device in front of the kernel path. The root command this entry was given stays
  // at (hd0,0), as the last lines of the saved text show.
  variables.SetKernelLocation(Bios(1, 0));
  xen.SetRootParameter("/dev/sdb1");
  ASSERT_FALSE(boot->Save().HasError());
  // The whole file is compared, so an edit that strays into another line is caught. Rewritten
  // commands stand without their tab, untouched ones keep it, and the two dropped titles are still
  // written as they were.
  EXPECT_EQ(Read(dir / "menu.lst"),
            "default 0\n"
            "timeout 5\n"
            "splashimage (hd1,2)/grub/splash.xpm.gz\n"
            "gfxmenu (hd0,4)/message\n"
            "title Linux\n"
            "root (hd0,1)\n"
            "kernel /vmlinuz-2.6.32 ro root=/dev/sdb1 resume=/dev/sdb2 console=ttyS0 xrd.keep console=tty0\n"
            "\tinitrd /initrd-2.6.32.img\n"
            "title Xen\n"
            "\troot (hd0,0)\n"
            "\tkernel /xen.gz\n"
            "module /vmlinuz-2.6.18-8.el5xen ro root=/dev/sdb1\n"
            "\tmodule /initrd-2.6.18-8.el5xen.img\n"
            "title Windows\n"
            "\trootnoverify (hd0,1)\n"
            "\tchainloader +1\n"
            "title NoOptions\n"
            "\troot (hd0,0)\n"
            "\tkernel /vmlinuz\n"
            "title Variables\n"
            "root (hd0,0)\n"
            "kernel (hd1,0)/vmlinuz root=$rootdev\n");
}

// Starts from the same menu.lst, but each edit either finds nothing to change or sets the value
// already there. A line rewritten all the same would lose its tab and fail the comparison.
TEST(LinuxBootModel, EditsThatChangeNothing) {
  testkit::TempDir dir;
  testkit::WriteFile(dir / "menu.lst", kMenuLst);
  auto boot = Open(dir.path(), u"menu.lst");
  auto entries = Entries(*boot);
  ASSERT_EQ(entries.size(), 3u);
  entries[1]->SetResumeParameter("/dev/sdb2");   // no "resume="
  entries[1]->AddConsoleTty0();                  // no "console="
  entries[1]->RemoveParameters("quiet");         // none begins so
  entries[0]->SetKernelLocation(Bios(1, 1));     // no device before the path
  entries[2]->SetKernelLocation(Bios(0, 0));     // the same device
  // The root command the "Variables" entry gained is the only change.
  ASSERT_FALSE(boot->Save().HasError());
  std::string expected = kMenuLst;
  // Replacing zero characters inserts the new line in front of the kernel command. The kernel line
  // keeps its tab, since it was not rewritten.
  expected.replace(expected.find("\tkernel (hd0,0)/vmlinuz"), 0, "root (hd0,0)\n");
  EXPECT_EQ(Read(dir / "menu.lst"), expected);
  // Once written, a second save has nothing to do.
  fs::remove(dir / "menu.lst");
  // The file was deleted just before, so any write by this save would bring it back. That is how
  // the test tells "nothing written" from "the same text written again".
  ASSERT_FALSE(boot->Save().HasError());
  EXPECT_FALSE(fs::exists(dir / "menu.lst"));
}

// The search commands outside the menu entries, two of them in an "if", use the same UUID as the
// one inside "Debian", so a fix that reaches beyond its entry would show. The double blank before
// "quiet" shows whether the linux line was built anew.
constexpr char kGrub2Cfg[] =
    "set default=\"0\"\n"
    "insmod part_msdos\n"
    "set root='hd0,msdos1'\n"
    "if [ x$feature_platform_search_hint = xy ]; then\n"
    "  search --no-floppy --fs-uuid --set=root --hint-bios=hd0,msdos1  1b2c-33\n"
    "else\n"
    "  search --no-floppy --fs-uuid --set=root 1b2c-33\n"
    "fi\n"
    "menuentry 'Debian GNU/Linux' --class debian $menuentry_id_option 'gnulinux-simple' {\n"
    "\tload_video\n"
    "\tset root='hd0,msdos2'\n"
    "\tsearch --no-floppy --fs-uuid --set=root 1b2c-33\n"
    "\techo\t'Loading Linux ...'\n"
    "\tlinux\t/boot/vmlinuz-6.1.0 root=UUID=1b2c-33 ro  quiet\n"
    "\tinitrd\t/boot/initrd.img-6.1.0\n"
    "}\n"
    "menuentry 'Device' {\n"
    "\tset rootdev=/dev/sda3\n"
    "\tlinux (hd0,msdos1)/vmlinuz root=$rootdev ro\n"
    "\tinitrd (hd0,msdos1)/initrd.img\n"
    "}\n"
    "menuentry 'Chain' {\n"
    "\tchainloader +1\n"
    "}\n";

TEST(LinuxBootModel, Grub2EntriesReadAndWriteBack) {
  testkit::TempDir dir;
  testkit::WriteFile(dir / "grub.cfg", kGrub2Cfg);
  // GRUB's own checker must accept the input first, so that a failure of the same check after the
  // save can be put down to the save.
  ASSERT_EQ(testkit::Run({"grub-script-check", (dir / "grub.cfg").string()}).exitCode, 0);
  auto boot = Open(dir.path(), u"grub.cfg");
  EXPECT_FALSE(boot->IsGrubLegacy());
  auto entries = Entries(*boot);
  // "Chain" loads no kernel and gives no entry.
  ASSERT_EQ(entries.size(), 2u);

  BootEntry& debian = *entries[0];
  EXPECT_EQ(debian.GetTitle(), u"Debian GNU/Linux");
  EXPECT_EQ(debian.GetKernelPath(), "boot/vmlinuz-6.1.0");
  // "msdos2" is the second partition: 1 in the caller's numbering.
  ExpectLocation(debian.GetRootLocation(), 0, 1);
  EXPECT_EQ(debian.GetRootParameter(), "UUID=1b2c-33");

  BootEntry& device = *entries[1];
  // The kernel's device became the entry's root ("set root=", GRUB 2 has no
  // root command), in front of the entry's first command.
  ExpectLocation(device.GetRootLocation(), 0, 0);
  ExpectLocation(device.GetKernelLocation(), 0, 0);
  ExpectLocation(device.GetInitrdLocation(), 0, 0);
  // In GRUB 2 the reference is expanded, here from the "set rootdev" inside the same entry. The
  // GRUB legacy test above gets "$rootdev" back unexpanded.
  EXPECT_EQ(device.GetRootParameter(), "/dev/sda3");

  FakeLayout layout;
  auto boot1 = FakeLayout::Token();
  layout.byUuid["1b2c-33"] = boot1;
  // "Debian" carries the UUID the layout knows. "Device" has no UUID among its own commands, and
  // the search at the top of the file does not count for it, so it finds no partition.
  EXPECT_EQ(debian.FindRootPartition(std::make_shared<FakeLayout>(layout)), boot1);
  EXPECT_FALSE(device.FindRootPartition(std::make_shared<FakeLayout>(layout)));

  FakeMapping mapping;
  // The key is the UUID in the configuration, the value describes the partition that takes its
  // place. The new UUID is given in upper case and comes out as "aa55-0001" in the search command.
  mapping.byUuid["1b2c-33"] = std::make_shared<FakePartitionInfo>(u"", "AA55-0001");
  debian.FixSearchCommands(mapping);
  // Partition 0 of the caller is partition 1 in GRUB 2, so this is saved as "set root=(hd1,1)",
  // without the quotes and the "msdos" of the old value.
  debian.SetRootLocation(Bios(1, 0));
  debian.SetRootParameter("UUID=aa55-0001");
  device.SetKernelLocation(Bios(0, 0));  // the same device: untouched
  // The kernel, the RAM disk and the root of an entry move independently: after these calls the
  // kernel still loads from (hd0,msdos1), while the other two name (hd1,5).
  device.SetInitrdLocation(Bios(1, 4));
  device.SetRootLocation(Bios(1, 4));
  ASSERT_FALSE(boot->Save().HasError());
  const std::string saved = Read(dir / "grub.cfg");
  // A rewritten command has single blanks between its words and no tab, as the linux line of
  // "Debian" shows. The root command of "Device" was inserted when the entries were read, and
  // SetRootLocation then changed it in place.
  EXPECT_EQ(saved,
            "set default=\"0\"\n"
            "insmod part_msdos\n"
            "set root='hd0,msdos1'\n"
            "if [ x$feature_platform_search_hint = xy ]; then\n"
            "  search --no-floppy --fs-uuid --set=root --hint-bios=hd0,msdos1  1b2c-33\n"
            "else\n"
            "  search --no-floppy --fs-uuid --set=root 1b2c-33\n"
            "fi\n"
            "menuentry 'Debian GNU/Linux' --class debian $menuentry_id_option 'gnulinux-simple' {\n"
            "\tload_video\n"
            "set root=(hd1,1)\n"
            "search --no-floppy --fs-uuid --set=root aa55-0001\n"
            "\techo\t'Loading Linux ...'\n"
            "linux /boot/vmlinuz-6.1.0 root=UUID=aa55-0001 ro quiet\n"
            "\tinitrd\t/boot/initrd.img-6.1.0\n"
            "}\n"
            "menuentry 'Device' {\n"
            "set root=(hd1,5)\n"
            "\tset rootdev=/dev/sda3\n"
            "\tlinux (hd0,msdos1)/vmlinuz root=$rootdev ro\n"
            "initrd (hd1,5)/initrd.img\n"
            "}\n"
            "menuentry 'Chain' {\n"
            "\tchainloader +1\n"
            "}\n");
  EXPECT_EQ(testkit::Run({"grub-script-check", (dir / "grub.cfg").string()}).exitCode, 0);
}

// Two identical commands for hd0 must change together, while the one for hd1 stays as it is.
TEST(LinuxBootModel, DeviceCommandsOfOneDriveAreRewrittenTogether) {
  testkit::TempDir dir;
  const std::string hd = "HD(00000001,0000000000000800,0000000000100000,7A3C9E12-4B5D-4F60-8A71-92B3C4D5E6F7)";
  const std::string other = "HD(00000002,0000000000000800,0000000000100000,0C1D2E3F-4A5B-4C6D-8E7F-001122334455)";
  testkit::WriteFile(dir / "menu.lst", "device (hd0) " + hd + "\ndevice (hd0) " + hd + "\ndevice (hd1) " + other +
                                           "\ntitle L\n\troot (hd0,0)\n\tkernel /vmlinuz ro\n");
  auto boot = Open(dir.path(), u"menu.lst");
  auto entries = Entries(*boot);
  ASSERT_EQ(entries.size(), 1u);
  const GrubDeviceLocation root = entries[0]->GetRootLocation();
  // The entry says only (hd0,0), but a device command ties hd0 to a UEFI location. The root is
  // therefore read as a UEFI drive, not as a BIOS one.
  ASSERT_EQ(root.kind, GrubDeviceLocation::kUefiDrive);
  EXPECT_EQ(root.partitionNumber, 0u);

  RestoreAnywhere::UefiLocationParameters moved;
  ASSERT_TRUE(RestoreAnywhere::ParseUefiLocationText(other, moved));
  // The location is parsed from the hd1 text and then given another partition number, so the new
  // hd0 lines cannot be mistaken for the hd1 line that has to stay.
  moved.partitionNumber = 3;
  GrubDeviceLocation target(GrubDeviceLocation::kUefiDrive, 2, 0, false);
  target.uefi = RestoreAnywhere::MakeUefiLocationSet({moved});
  // Drive number 0 alone is no match: the commands are found by their UEFI location, which a BIOS
  // location does not have.
  EXPECT_FALSE(boot->UpdateDeviceCommands(Bios(0, 0), target));
  GrubDeviceLocation unknown = target;
  EXPECT_FALSE(boot->UpdateDeviceCommands(unknown, target));  // no command names that drive
  // The root read from the entry carries the location of the hd0 commands. Both are rewritten with
  // the target's drive number and location, which gives "device (hd2)" twice.
  EXPECT_TRUE(boot->UpdateDeviceCommands(root, target));
  ASSERT_FALSE(boot->Save().HasError());
  const std::string text = Read(dir / "menu.lst");
  EXPECT_EQ(text.substr(0, text.find("title")),
            "device (hd2) " + moved.ToText() + "\ndevice (hd2) " + moved.ToText() + "\ndevice (hd1) " + other + "\n");
}

// loader/entries with two entries, grubenv holding kernelopts, and a
// grub.cfg that loads them.
struct BlsLayout {
  // Members are destroyed in reverse order, and this order relies on it: the partition holds a raw
  // pointer to "root", so it is declared after it, and the folder on disk goes last.
  testkit::TempDir dir;
  std::shared_ptr<posix_dir> root;
  std::shared_ptr<FakePartitionInfo> partition = std::make_shared<FakePartitionInfo>(u"", "1b2c-33");
  FakeMapping mapping;

  // Builds the files first and the partition last. The environment block is made by grub-editenv,
  // so the model has to read what GRUB's own tool writes.
  explicit BlsLayout(const std::string& config) {
    fs::create_directories(dir / "loader/entries");
    fs::create_directories(dir / "grub2");
    testkit::WriteFile(dir / "grub2/grub.cfg", config);
    testkit::WriteFile(dir / "loader/entries/a.conf",
                       "title Fedora (6.5)\nversion 6.5\nlinux /vmlinuz-6.5\ninitrd /initramfs-6.5.img $tuned\n"
                       "options $kernelopts\n");
    testkit::WriteFile(dir / "loader/entries/b.conf",
                       "title Rescue\nlinux /vmlinuz-0-rescue\noptions root=UUID=x $kernelopts rd.lvm.lv=vg/root\n"
                       "options\tconsole=ttyS0\n");
    testkit::RunOk({"grub-editenv", (dir / "grub2/grubenv").string(), "create"});
    testkit::RunOk({"grub-editenv", (dir / "grub2/grubenv").string(), "set",
                    "kernelopts=root=UUID=a resume=UUID=b rd.lvm.lv=vg/swap console=ttyS1"});
    root = std::make_shared<posix_dir>(dir.path().string());
    partition->SetRoot(root.get());
    mapping.byUuid["1b2c-33"] = partition;
  }

  // Sets the environment block before adding the BLS entries, whose "$kernelopts" is looked up
  // there. The opened file is handed over to the model. AddBlsBoot throws when the root partition
  // cannot be found, so this suits only configurations that load or have no "blscfg".
  std::unique_ptr<LinuxBoot> Open() {
    auto boot = linux_boot_test::Open(dir / "grub2", u"grub.cfg");
    posix_dir grub2((dir / "grub2").string());
    boot->SetEnvironmentBlock(std::unique_ptr<rio_file>(grub2.OpenIO(u"grubenv", false)));
    boot->AddBlsBoot(mapping);
    return boot;
  }
  // Reads the block through grub-editenv, so the saved file has to be valid for GRUB and not only
  // for this model.
  std::string Env() { return testkit::RunOk({"grub-editenv", (dir / "grub2/grubenv").string(), "list"}); }
};

// The search names the partition whose loader/entries folder is read. The "set kernelopts" line
// has a value unlike the one in grubenv, so reading the wrong scope shows at once.
constexpr char kBlsCfg[] =
    "search --no-floppy --fs-uuid --set=root 1b2c-33\n"
    "set kernelopts=\"root=/dev/sda1\"\n"
    "insmod blscfg\n"
    "blscfg\n";

TEST(LinuxBootModel, BlsEntriesChangeTheirLineOrTheVariable) {
  BlsLayout layout(kBlsCfg);
  auto boot = layout.Open();
  auto entries = Entries(*boot);
  ASSERT_EQ(entries.size(), 2u);
  BootEntry* a = entries[0].get();
  BootEntry* b = entries[1].get();
  // The order of the two entries is not taken for granted; the title decides which is which. The
  // plain pointers stay valid because "entries" keeps the objects alive.
  if (a->GetTitle() != u"Fedora (6.5)") std::swap(a, b);
  EXPECT_EQ(a->GetTitle(), u"Fedora (6.5)");
  EXPECT_EQ(a->GetKernelPath(), "vmlinuz-6.5");
  // Only the first word of the initrd line is the path; the "$tuned" after it is left out.
  EXPECT_EQ(a->GetInitrdPath(), "initramfs-6.5.img");
  EXPECT_EQ(b->GetInitrdPath(), "");
  EXPECT_TRUE(a->GetRootLocation().IsEmpty());
  EXPECT_TRUE(a->GetKernelLocation().IsEmpty());
  // grubenv's kernelopts hides the configuration's.
  EXPECT_EQ(a->GetRootParameter(), "UUID=a");
  EXPECT_EQ(a->GetResumeParameter(), "UUID=b");
  // The first match in the expanded options counts. The line of b has "root=UUID=x" before
  // "$kernelopts", so its own root is read, but "console=ttyS1" from the variable comes before the
  // "console=ttyS0" of the second options line.
  EXPECT_EQ(b->GetRootParameter(), "UUID=x");
  EXPECT_EQ(b->GetConsoleParameter(), "ttyS1");

  // The variable is shared, so an edit that lands there changes every entry that refers to
  // "$kernelopts". That is why the expected block below mixes the edits of a and b.
  a->SetRootParameter("UUID=new");   // in the variable
  b->SetRootParameter("UUID=mine");  // on its own line
  b->RemoveParameters("rd.lvm.lv");  // from the line and from the variable
  a->AddParameter("rd.auto");        // to the variable
  a->AddConsoleTty0();               // its console lives in the variable: nothing
  b->AddConsoleTty0();               // read with the tab as a space: added to the variable
  ASSERT_FALSE(boot->Save().HasError());

  // From the old value, root is replaced in place, "rd.lvm.lv=vg/swap" is gone through b, and
  // "rd.auto" and "console=tty0" are appended in the order of the calls.
  EXPECT_EQ(layout.Env(), "kernelopts=root=UUID=new resume=UUID=b console=ttyS1 rd.auto console=tty0\n");
  // The environment block has a fixed size, so a longer or shorter value must be balanced by its
  // padding.
  EXPECT_EQ(fs::file_size(layout.dir / "grub2/grubenv"), 1024u);
  EXPECT_EQ(Read(layout.dir / "loader/entries/a.conf"),
            "title Fedora (6.5)\nversion 6.5\nlinux /vmlinuz-6.5\ninitrd /initramfs-6.5.img $tuned\n"
            "options $kernelopts\n");
  // The two options lines have become one, with "$kernelopts" kept as a reference and not replaced
  // by its value.
  EXPECT_EQ(Read(layout.dir / "loader/entries/b.conf"),
            "title Rescue\nlinux /vmlinuz-0-rescue\noptions root=UUID=mine $kernelopts console=ttyS0\n");
  // The configuration itself did not change.
  EXPECT_EQ(Read(layout.dir / "grub2/grub.cfg"), kBlsCfg);

  // The store and the entries read back with the new options.
  auto again = layout.Open();
  // Both entries find "console=tty0" through the variable; neither .conf file contains it.
  auto reread = Entries(*again);
  ASSERT_EQ(reread.size(), 2u);
  for (const auto& entry : reread) EXPECT_TRUE(entry->HasParameter("console=tty0")) << entry->GetKernelPath();
}

TEST(LinuxBootModel, BlsEntriesAreLoadedOnlyWhereTheConfigurationSays) {
  {
    // No "blscfg": no store, no error.
    BlsLayout layout("search --fs-uuid --set=root 1b2c-33\nmenuentry 'L' {\n\tlinux /vmlinuz ro\n}\n");
    // This Open also calls AddBlsBoot, which returns quietly here even though the search would
    // find the partition. The one entry comes from the menuentry.
    auto boot = layout.Open();
    EXPECT_EQ(Entries(*boot).size(), 1u);
  }
  for (const char* config : {"insmod blscfg\nblscfg\n",                              // no search for root
                             "search --fs-uuid --set=boot 1b2c-33\nblscfg\n",        // another variable
                             "search --fs-uuid --set=root ffff-0000\nblscfg\n"}) {  // no restored partition
    BlsLayout layout(config);
    // Opens the file without the helper of the layout, because that one calls AddBlsBoot itself
    // and would throw outside the ThrownCode check.
    auto boot = linux_boot_test::Open(layout.dir / "grub2", u"grub.cfg");
    EXPECT_EQ(testkit::ThrownCode([&] { boot->AddBlsBoot(layout.mapping); }), Msg::Id::BootabConfigFailed) << config;
  }
  {
    // The layout form, with the opener's directory.
    BlsLayout layout(kBlsCfg);
    auto boot = linux_boot_test::Open(layout.dir / "grub2", u"grub.cfg");
    auto fake = std::make_shared<FakeLayout>();
    auto token = FakeLayout::Token();
    fake->byUuid["1b2c-33"] = token;
    // The callback gets the partition that the layout found for the UUID and returns a directory
    // that the caller owns.
    boot->AddBlsBoot(fake, [&](const std::shared_ptr<zarn::partition_info>& p) -> std::unique_ptr<i_dir> {
      EXPECT_EQ(p, token);
      return std::make_unique<posix_dir>(layout.dir.path().string());
    });
    auto entries = Entries(*boot);
    ASSERT_EQ(entries.size(), 2u);
    // No layout is passed: a BLS entry already knows the partition it was loaded from.
    EXPECT_EQ(entries[0]->FindRootPartition(nullptr), token);
  }
}

// The sections differ in what they lack: "old" has no initrd, "noroot" no root and no append,
// "noappend" no append. The single quotes and repeated blanks of "old" show how an edited append
// line is normalized.
constexpr char kEliloConf[] =
    "boot=/dev/sda1\n"
    "delay=10\n"
    "image=vmlinuz-2.6.16\n"
    "\tlabel=linux\n"
    "\troot=/dev/sda2\n"
    "\tinitrd=initrd-2.6.16\n"
    "\tappend=\"quiet resume=/dev/sda3\"\n"
    "image=vmlinuz-old\n"
    "\tlabel=old\n"
    "\troot=/dev/sda2\n"
    "\tappend='quiet   console=ttyS0 rd.x'\n"
    "image=vmlinuz-noroot\n"
    "\tlabel=noroot\n"
    "image=vmlinuz-noappend\n"
    "\tlabel=noappend\n"
    "\troot=/dev/sda4\n";

TEST(LinuxBootModel, EliloSections) {
  testkit::TempDir dir;
  testkit::WriteFile(dir / "elilo.conf", kEliloConf);
  testkit::TraceRecorder trace;
  auto boot = Open(dir.path(), u"elilo.conf");
  auto entries = Entries(*boot);
  ASSERT_EQ(entries.size(), 3u);
  // The trace names a section by its whole label line, tab included. A missing root drops the
  // section, while a missing RAM disk is only reported and "old" remains an entry.
  EXPECT_TRUE(HasLine(trace, u"ELILO ExtractOSBootEntry: '\tlabel=noroot' FAIL, no info."));
  EXPECT_TRUE(HasLine(trace, u"Cannot find a RAM disk for GRUB menu entry '\tlabel=old'."));
  EXPECT_TRUE(HasLine(trace, u"ELILO ExtractOSBootEntry: Created BootEntry '\tlabel=old' successfully."));

  BootEntry& linux = *entries[0];
  EXPECT_TRUE(linux.IsEliloEntry());
  EXPECT_EQ(linux.GetTitle(), u"linux");
  EXPECT_EQ(linux.GetKernelPath(), "vmlinuz-2.6.16");
  EXPECT_EQ(linux.GetInitrdPath(), "initrd-2.6.16");
  EXPECT_EQ(linux.GetRootParameter(), "/dev/sda2");
  EXPECT_EQ(linux.GetResumeParameter(), "/dev/sda3");
  // The root stands on a line of its own and not in "append", yet it counts as a parameter.
  EXPECT_TRUE(linux.HasParameter("root="));
  // The section has no "ro" option; the text matches the beginning of "root=".
  EXPECT_TRUE(linux.HasParameter("ro"));
  EXPECT_FALSE(linux.HasParameter("rootfstype="));
  EXPECT_TRUE(linux.GetRootLocation().IsEmpty());
  BootEntry& old = *entries[1];
  EXPECT_EQ(old.GetInitrdPath(), "");
  EXPECT_EQ(old.GetConsoleParameter(), "ttyS0");
  BootEntry& noAppend = *entries[2];

  linux.SetResumeParameter("/dev/sdb3");
  linux.SetRootParameter("/dev/sdb2");
  old.SetResumeParameter("/dev/sdb3");  // no resume option: unchanged so far
  old.AddConsoleTty0();
  old.RemoveParameters("rd.");
  noAppend.AddParameter("quiet");   // nowhere to write
  noAppend.RemoveParameters("q");
  ASSERT_FALSE(boot->Save().HasError());
  const std::string text = Read(dir / "elilo.conf");
  // Editing an option inside "append" keeps the others and their order.
  EXPECT_NE(text.find("append=\"quiet resume=/dev/sdb3\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("root=/dev/sdb2\n"), std::string::npos) << text;
  // The options are split and joined again, so the single quotes become double ones and the three
  // blanks become one. "rd.x" is removed and the new console stands last.
  EXPECT_NE(text.find("append=\"quiet console=ttyS0 console=tty0\"\n"), std::string::npos) << text;
  // This is the last section, so its three unchanged lines must start at the last "image=". Had
  // they been altered, the search would give npos, which cannot equal a found position.
  EXPECT_EQ(text.find("image=vmlinuz-noappend\n\tlabel=noappend\n\troot=/dev/sda4"), text.rfind("image=")) << text;

  // Removing the last option leaves two quotes.
  auto reread = Entries(*Open(dir.path(), u"elilo.conf"));
  // The model these entries came from was a temporary and no longer exists here; the shared
  // pointers alone keep the entries usable.
  ASSERT_EQ(reread.size(), 3u);
  // An empty text is the beginning of every option, so this clears the whole append value.
  reread[0]->RemoveParameters("");
  EXPECT_EQ(reread[0]->GetResumeParameter(), "");
}

// Quotes of both kinds and blanks all separate options, and empty pieces are dropped: a"b'c d
// gives four options. Writing them back puts one pair of double quotes around the list, even when
// it is empty.
TEST(LinuxBootModel, EliloOptionsText) {
  using RestoreAnywhere::ELiloBootEntry;
  struct Case {
    std::string text;
    std::vector<std::string> options;
    std::string quoted;
  } cases[] = {
      {"\"quiet resume=/dev/sda3\"", {"quiet", "resume=/dev/sda3"}, "\"quiet resume=/dev/sda3\""},
      {"'quiet   console=ttyS0'", {"quiet", "console=ttyS0"}, "\"quiet console=ttyS0\""},
      {"\"\"", {}, "\"\""},
      {"a\"b'c d", {"a", "b", "c", "d"}, "\"a b c d\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ELiloBootEntry::ParseOptions(c.text), c.options) << c.text;
    EXPECT_EQ(ELiloBootEntry::QuoteOptions(ELiloBootEntry::ParseOptions(c.text)), c.quoted) << c.text;
  }
}

TEST(LinuxBootModel, ConfigurationsThatDoNotOpen) {
  testkit::TempDir dir;
  // Larger than any configuration: refused before it is read.
  testkit::MakeSparseFile(dir / "huge.cfg", RestoreAnywhere::kMaxBootConfigurationSize + 1);
  // The error is caught by hand, as the test needs more than its outer code: the same
  // BootabConfigFailed covers several causes, and FindCode looks for the one underneath.
  try {
    Open(dir.path(), u"huge.cfg");
    ADD_FAILURE() << "a configuration of 8 MiB and one byte opened";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), Msg::Id::BootabConfigFailed);
    EXPECT_EQ(e.GetText(), u"Failed to process the boot loader configuration.");
    EXPECT_TRUE(e.FindCode(Msg::Id::FileNotSupported).HasError());
  }
  EXPECT_EQ(testkit::ThrownCode([&] { Open(dir.path(), u"missing.cfg"); }), Msg::Id::BootabConfigFailed);
  // A missing directory object ends in the same error code as a missing file.
  EXPECT_EQ(testkit::ThrownCode([&] { LinuxBoot::Create(nullptr, u"grub.cfg"); }), Msg::Id::BootabConfigFailed);
  // A file of exactly the largest size is read: what fails it is its text
  // (a "set" without "="), not its size.
  std::string text = "set nothing\n";
  // Newlines fill the file up to the exact limit without adding any command, so the first line is
  // the only one that can fail.
  text.append(RestoreAnywhere::kMaxBootConfigurationSize - text.size(), '\n');
  testkit::WriteFile(dir / "large.cfg", text);
  try {
    Open(dir.path(), u"large.cfg");
    ADD_FAILURE() << "a configuration that does not parse opened";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), Msg::Id::BootabConfigFailed);
    // The size error must be absent here, which shows that the limit itself is still allowed.
    EXPECT_FALSE(e.FindCode(Msg::Id::FileNotSupported).HasError());
  }
}

// Callers count partitions from 0, as GRUB legacy does, while GRUB 2 counts from 1. Only GRUB 2
// numbers are shifted: 2 in the file is 1 for the caller, and back.
TEST(LinuxBootModel, PartitionNumbering) {
  using RestoreAnywhere::ToCallerNumbering;
  using RestoreAnywhere::ToConfigNumbering;
  // Two cases must not be shifted even for GRUB 2: the number of a RAID array, and the "not set"
  // mark of a whole disk, which a shift would turn into some partition number.
  GrubDeviceLocation raid(GrubDeviceLocation::kRaidArray, GrubDeviceLocation::kNotSet, 3, false);
  GrubDeviceLocation wholeDisk(GrubDeviceLocation::kBiosDrive, 0, GrubDeviceLocation::kNotSet, false);
  EXPECT_EQ(ToCallerNumbering(Bios(0, 2), Grub::kGrub2).partitionNumber, 1u);
  EXPECT_EQ(ToConfigNumbering(Bios(0, 1), Grub::kGrub2).partitionNumber, 2u);
  EXPECT_EQ(ToCallerNumbering(Bios(0, 2), Grub::kGrubLegacy).partitionNumber, 2u);
  EXPECT_EQ(ToConfigNumbering(Bios(0, 2), Grub::kGrubLegacy).partitionNumber, 2u);
  EXPECT_EQ(ToCallerNumbering(raid, Grub::kGrub2).partitionNumber, 3u);
  EXPECT_EQ(ToConfigNumbering(raid, Grub::kGrub2).partitionNumber, 3u);
  EXPECT_EQ(ToCallerNumbering(wholeDisk, Grub::kGrub2).partitionNumber, GrubDeviceLocation::kNotSet);
  EXPECT_EQ(ToConfigNumbering(wholeDisk, Grub::kGrub2).partitionNumber, GrubDeviceLocation::kNotSet);
  EXPECT_TRUE(ToCallerNumbering(GrubDeviceLocation(), Grub::kGrub2).IsEmpty());
}

}  // namespace linux_boot_test
