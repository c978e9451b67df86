// The GRUB configuration patcher over configurations in a temporary folder:
// the kernel version (bzImage headers that `file` reads as kernels), the
// version rule for old kernels, the device texts written for a partition, and
// the rewrite of entries through a mapping of stand-in partitions.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/common/guid.h"
#include "core/file/control_blocks.h"
#include "core/file/memfile/memfile.h"
#include "core/file/posix_dir.h"
#include "core/products/zarn/cfg_os/grub_supp/grub_internal.h"
#include "core/restore_aw/bootability/grub_conf_patcher.h"
#include "core/restore_aw/bootability/linux_boot.h"
#include "core/restore_aw/bootability/tests/boot_model_fakes.h"
#include "core/restore_aw/bootability/tests/kernel_image.h"
#include "messages/core_file.h"
#include "messages/core_restore_aw_bootability.h"
#include "testing/fake_os_model.h"
#include "testing/testkit.h"
#include "testing/thrown_code.h"
#include "testing/trace_recorder.h"

namespace grub_conf_patcher_test {

namespace fs = std::filesystem;
using boot_model_fakes::FakeMapping;
using boot_model_fakes::FakePartitionInfo;
using RestoreAnywhere::GrubDeviceLocation;

// An empty string skips the write and yields a zero-length file, which the Xen hint case needs.
// Otherwise the write leaves the position at the end, so Rewind lets the reader start at the first
// byte.
std::unique_ptr<ri_file> MemoryFile(const std::string& bytes) {
  std::unique_ptr<Common::MemoryFile> file(Common::CreateMemoryFile());
  if (!bytes.empty()) file->o_file::Write(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  file->Rewind();
  return file;
}

// The version is the part before the first blank, 6.1.0-9-amd64. The rest stands in for the build
// text that follows it in a real kernel, so a reader that took too much would show up.
const char kDebianLine[] = "6.1.0-9-amd64 (debian-kernel@lists.debian.org) #1 SMP PREEMPT_DYNAMIC Debian 6.1.27-1";

// Uses the installed `file` tool as an independent reference: the same image bytes go to the tool
// through disk and to ReadKernelVersion through memory, and both must give one version. The tool
// has to be on the machine that runs the tests.
TEST(KernelVersion, TheTextFileShows) {
  testkit::TempDir dir;
  const std::string image = kernel_image::Image(0x20F, kDebianLine);
  testkit::WriteFile(dir / "vmlinuz", image);
  // With -b the tool leaves out the file name, so its output can be compared from the first
  // character.
  const std::string shown = testkit::RunOk({"file", "-b", (dir / "vmlinuz").string()});
  const std::string head = "Linux kernel x86 boot executable bzImage, version ";
  // Calling rfind with position 0 tests for a prefix. It has to stop the test on a mismatch,
  // because the substr below starts at head.size() and would throw on a shorter output.
  ASSERT_EQ(shown.rfind(head, 0), 0u) << shown;
  // Takes the characters from the end of the prefix up to the next blank. Without a blank the
  // count becomes huge and substr simply returns the rest.
  const std::string version = shown.substr(head.size(), shown.find(' ', head.size()) - head.size());
  EXPECT_EQ(version, "6.1.0-9-amd64");
  EXPECT_EQ(RestoreAnywhere::ReadKernelVersion(*MemoryFile(image), ""), version);
}

TEST(KernelVersion, HeadersAndNames) {
  // 0x5A0 is the pointer 0x3A0 from the cases below plus 0x200, as the boot header stores this
  // offset less 0x200. Filling 512 bytes from there leaves neither a blank nor a NUL in the block
  // searched. The replacement has the same length, so nothing else in the image moves.
  std::string noEnd = kernel_image::Image(0x20F, "");
  noEnd.replace(0x5A0, 512, std::string(512, 'x'));
  std::string notKernel = kernel_image::Image(0x20F, kDebianLine);
  // Breaks the first letter of the header signature at 0x202. This must give an empty version,
  // unlike a real kernel without a readable version, which gives "Unknown".
  notKernel[0x202] = 'X';
  const struct {
    const char* name;
    std::string image;
    std::string hint;
    const char* version;
  } cases[] = {
      {"protocol 0x1FE", kernel_image::Image(0x1FE, kDebianLine), "", "Unknown"},
      {"protocol 0x1FF, pointer 0x3A0", kernel_image::Image(0x1FF, "2.6.9-89.EL (x)"), "", "2.6.9-89.EL"},
      {"other pointer", kernel_image::Image(0x20F, "5.10.0-20-amd64 (y)", 0x1000, 0x2000), "", "5.10.0-20-amd64"},
      // The NUL that ends the version string ends the text.
      {"NUL before a blank", kernel_image::Image(0x20F, std::string("4.19.0\0 later", 13)), "", "4.19.0"},
      {"no blank in 512 bytes", noEnd, "", "Unknown"},
      {"no signature", notKernel, "", ""},
      {"hint without xen", kernel_image::Image(0x20F, kDebianLine), "/boot/vmlinuz-2.6.18-8.el5", "6.1.0-9-amd64"},
      {"hint with XEN only", kernel_image::Image(0x20F, kDebianLine), "/boot/vmlinuz-XEN-2.6.18", "6.1.0-9-amd64"},
      // A Xen kernel's version comes from its name; the file is not read
      // (it is empty here and would throw).
      {"xen hint", "", "/boot/vmlinuz-2.6.18-8.el5xen", "2.6.18-8.el5xen"},
  };
  for (const auto& c : cases) {
    // The hint wins over the image only when it holds "xen" in lower case. An upper case XEN, or a
    // plain kernel name, still has the version read from the header.
    EXPECT_EQ(RestoreAnywhere::ReadKernelVersion(*MemoryFile(c.image), c.hint), c.version) << c.name;
  }
  // A file shorter than the header, or than the version block, is an error.
  EXPECT_NE(testkit::ThrownCode([] { (void)RestoreAnywhere::ReadKernelVersion(*MemoryFile("short"), ""); }), 0u);
  // The cut at 0x600 keeps the header whole but leaves 0x600 - 0x5A0 = 96 of the 512 version
  // bytes. The error therefore comes from reading the version block and not from the header.
  const std::string cut = kernel_image::Image(0x20F, kDebianLine).substr(0, 0x600);
  EXPECT_NE(testkit::ThrownCode([&] { (void)RestoreAnywhere::ReadKernelVersion(*MemoryFile(cut), ""); }), 0u);

  // The result need not begin with a digit: "xen.gz-2.6.18" gives ".gz-2.6.18", which the version
  // rule then treats as unreadable. A name with no version in it gives an empty text.
  const std::pair<const char*, const char*> names[] = {
      {"vmlinuz-2.6.18-8.el5xen", "2.6.18-8.el5xen"}, {"xen.gz-2.6.18", ".gz-2.6.18"}, {".xen", ""}, {"xen", ""},
      {"12.5", "12.5"}};
  for (const auto& [name, version] : names) EXPECT_EQ(RestoreAnywhere::KernelVersionFromName(name), version) << name;
}

TEST(KernelVersion, OnlyAKnownOldKernelIsOld) {
  // The two flags are not opposites. A readable version sets exactly one of them, an unreadable
  // one sets neither, so a kernel is treated as old only on evidence.
  const struct {
    const char* version;
    bool atLeast;
    bool old;
  } cases[] = {
      {"2.6.18", true, false},       {"2.6.32-431.el6", true, false}, {"6.1.0-9-amd64", true, false},
      {"3.0.0", true, false},        {"2.6.9-89.EL", false, true},     {"2.4.37", false, true},
      {"2.6.17.14", false, true},    {"10.0.0", true, false},          {"99999999999999999999.0.0", true, false},
      // Unreadable texts are neither.
      {"Unknown", false, false},     {"", false, false},               {"2.6", false, false},
      {"2.6.x", false, false},       {"a.6.9", false, false},          {".gz-2.6.18", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RestoreAnywhere::IsVersionAtLeast(c.version, "2.6.18"), c.atLeast) << c.version;
    EXPECT_EQ(RestoreAnywhere::IsOldKernelVersion(c.version), c.old) << c.version;
  }
  // An unreadable limit also gives false, even when the version itself is fine.
  EXPECT_FALSE(RestoreAnywhere::IsVersionAtLeast("2.6.18", "2.6.x"));
}

TEST(DeviceText, HowAPartitionIsNamed) {
  // Builds one partition per row, so that no row can change the partition of another.
  auto make = [](const char* uuid, const char16_t* label, std::uint32_t style, RestoreAnywhere::PartitionRole role,
                 bool guid, const char* name) {
    // The fake takes the label first and the UUID second, the reverse of this helper's own order.
    auto p = std::make_shared<FakePartitionInfo>(label, uuid);
    p->diskStyle = style;
    p->role = role;
    p->deviceName = name;
    if (guid) {
      Common::Guid g;
      // The GUID goes in with upper case letters and the PARTUUID row expects lower case, so the
      // row also covers the case of the output. EXPECT is used since ASSERT cannot stand in a
      // lambda that returns a value.
      EXPECT_TRUE(Common::StringToGuid(g, "0A0B0C0D-1111-2222-3333-444455556666"));
      p->guid = g.ToBytes();
    }
    return p;
  };
  using RestoreAnywhere::kRoleNone;
  using RestoreAnywhere::kRoleSwap;
  const std::uint32_t gpt = zarn::kStyleGpt, lvm = RestoreAnywhere::kDiskStyleLvm;
  // The rows fix which name wins. A wanted label beats both the UUID and the partition's own
  // label. Force or the LVM style gives the device path. PARTUUID needs kind 10 together with the
  // GPT style: kind 5 on GPT, or kind 10 on style 0, falls back to the UUID. A swap's own label is
  // used when it has no usable UUID.
  const struct {
    std::shared_ptr<FakePartitionInfo> partition;
    std::uint32_t kind;
    const char16_t* wanted;
    bool force;
    const char* text;
  } cases[] = {
      {make("1b2c-aa", u"", 0, kRoleNone, false, "sdb1"), 9, u"", false, "UUID=1b2c-aa"},
      {make("1b2c-aa", u"", 0, kRoleNone, false, "sdb1"), 2, u"", true, "/dev/sdb1"},
      {make("1b2c-aa", u"", lvm, kRoleNone, false, "mapper/vg-root"), 9, u"", false, "/dev/mapper/vg-root"},
      {make("1b2c-aa", u"", gpt, kRoleNone, true, "sdb1"), 10, u"", false,
       "PARTUUID=0a0b0c0d-1111-2222-3333-444455556666"},
      {make("1b2c-aa", u"", gpt, kRoleNone, true, "sdb1"), 5, u"", false, "UUID=1b2c-aa"},
      {make("1b2c-aa", u"", 0, kRoleNone, false, "sdb1"), 10, u"", false, "UUID=1b2c-aa"},
      {make("1b2c-aa", u"root", 0, kRoleNone, false, "sdb1"), 9, u"Wanted Ü", false, "LABEL=Wanted Ü"},
      {make("00000000-0000-0000-0000-000000000000", u"swapper", 0, kRoleSwap, false, "sdb2"), 9, u"", false,
       "LABEL=swapper"},
      // A swap with neither UUID nor label is named by its device.
      {make("00000000-0000-0000-0000-000000000000", u"", 0, kRoleSwap, false, "sdb2"), 9, u"", false, "/dev/sdb2"},
      {make("", u"", 0, kRoleSwap, false, "sdb2"), 2, u"", false, "/dev/sdb2"},
      {make("5f1c-77", u"swapper", 0, kRoleSwap, false, "sdb2"), 9, u"", false, "UUID=5f1c-77"},
      // "/dev/" alone names nothing.
      {make("1b2c-aa", u"", 0, kRoleNone, false, ""), 2, u"", true, "UUID=1b2c-aa"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RestoreAnywhere::MakeDeviceSpec(*c.partition, c.kind, c.wanted, c.force), c.text) << c.text;
  }
}

// ---------------------------------------------------------------- the patch

// A boot folder in a temporary directory with kernels, a configuration and
// stand-ins for the restored partitions.
struct BootFolder {
  // Declared first and so destroyed last, after the directory object that is opened inside it.
  testkit::TempDir dir;
  std::shared_ptr<FakePartitionInfo> root = std::make_shared<FakePartitionInfo>(u"", "aaaa-new");
  std::shared_ptr<FakePartitionInfo> swap = std::make_shared<FakePartitionInfo>(u"", "5555-new");
  FakeMapping mapping;
  // Owns the directory that `root` sees through a raw pointer, so it has to stay in place for as
  // long as `root` is read.
  std::unique_ptr<posix_dir> rootDir;
  // Read when the patcher asks for it, so a test may set it at any time before calling Patch.
  std::uint64_t bootNumber = 0;

  BootFolder() {
    // Two separate trees: "boot" holds the kernels and the configuration, "root" plays the
    // restored root volume, where the Debian version file is looked up.
    fs::create_directories(dir / "boot/grub");
    fs::create_directories(dir / "root/etc");
    // One kernel for each outcome of the version rule: 6.1.0 is new, 2.6.9 is old, and protocol
    // 0x1FE gives "Unknown", which is neither.
    testkit::WriteFile(dir / "boot/vmlinuz-new", kernel_image::Image(0x20F, kDebianLine));
    testkit::WriteFile(dir / "boot/vmlinuz-old", kernel_image::Image(0x204, "2.6.9-89.EL (x)"));
    testkit::WriteFile(dir / "boot/vmlinuz-unknown", kernel_image::Image(0x1FE, ""));
    swap->role = RestoreAnywhere::kRoleSwap;
    rootDir = std::make_unique<posix_dir>((dir / "root").string());
    root->SetRoot(rootDir.get());
    // The new UUID maps to the same partition as the old one, so a reference that is already right
    // resolves to itself and stays unchanged.
    mapping.byUuid = {{"aaaa-old", root}, {"aaaa-new", root}};
    // Lets a device name such as /dev/sda1, which has no entry of its own, be resolved by its role
    // as the root file system.
    mapping.byMountPoint = {{"/", root}};
    mapping.swaps = {swap};
  }

  // Patches `name` in boot/grub and saves it; the text written.
  std::string Patch(const char* name, const std::string& text) {
    testkit::WriteFile(dir / "boot/grub" / name, text);
    // The name is widened character by character, which is right for the ASCII names used here.
    auto config = RestoreAnywhere::LinuxBoot::Create(std::make_shared<posix_dir>((dir / "boot/grub").string()),
                                                     std::u16string(name, name + std::strlen(name)));
    RestoreAnywhere::GrubPatchScope scope;
    scope.openKernel = [this](const std::string& path) -> std::unique_ptr<ri_file> {
      // The path must be relative, such as "boot/vmlinuz-new": joining an absolute path with the
      // slash operator would drop the temporary folder and look on the real system.
      const fs::path file = dir / path;
      // This directory object ends with the call, while the opened file passes to the caller.
      posix_dir folder(file.parent_path().string());
      const std::string leaf = file.filename().string();
      std::unique_ptr<ri_file> opened(folder.OpenI(std::u16string(leaf.begin(), leaf.end()).c_str(), false));
      return opened;
    };
    scope.bootPartitionNumber = [this] { return bootNumber; };
    // The patch works on the parsed configuration, and the result is read back from disk, so Save
    // has to come between the two.
    RestoreAnywhere::PatchBootConfiguration(*config, mapping, scope);
    EXPECT_FALSE(config->Save().HasError());
    // The pointer and the size come from two separate reads. Both buffers live until the string is
    // built, and nothing writes the file in between.
    return std::string(reinterpret_cast<const char*>(testkit::ReadFile(dir / "boot/grub" / name).data()),
                       testkit::ReadFile(dir / "boot/grub" / name).size());
  }
};

// Builds the input as well as the expected text, so a comparison differs only in the kernel
// parameters. The title 'Linux' reappears in the trace about deleted options.
std::string Grub2Entry(const std::string& kernel, const std::string& parameters) {
  return "menuentry 'Linux' {\nlinux /boot/" + kernel + " " + parameters + "\n}\n";
}

// Compares whole messages, so a test has to give the complete text and not a part of it.
bool Traced(const testkit::TraceRecorder& trace, const std::u16string& text) {
  for (const auto& line : trace.Texts()) {
    if (line == text) return true;
  }
  return false;
}

// Each row patches one entry. The console row shows an addition, where console=tty0 follows the
// kept hvc0. In the newer dracut row both old options go and a single rd.auto is put at the end,
// while the older spelling is dropped with no replacement.
TEST(GrubPatch, KernelParametersOfOneEntry) {
  const struct {
    const char* name;
    const char* kernel;
    const char* before;
    const char* after;
    // Null means that the row checks no message, not that none may appear.
    const char16_t* traced;
  } cases[] = {
      {"mapped UUID", "vmlinuz-new", "root=UUID=aaaa-old ro", "root=UUID=aaaa-new ro",
       u"Changing device reference 'UUID=aaaa-old' to 'UUID=aaaa-new'."},
      {"device name through the root's role", "vmlinuz-new", "root=/dev/sda1 ro", "root=UUID=aaaa-new ro", nullptr},
      {"resume to the first swap", "vmlinuz-new", "root=UUID=aaaa-new resume=/dev/sdb2",
       "root=UUID=aaaa-new resume=UUID=5555-new",
       u"The resume option is detected. If you have performed recovery without using Corvane Omnifit, system boot "
       u"problems may appear."},
      {"hypervisor console", "vmlinuz-new", "root=UUID=aaaa-new console=hvc0",
       "root=UUID=aaaa-new console=hvc0 console=tty0",
       u"Cannot map device 'hvc0' to the target hardware because the original configuration of GRUB does not contain "
       u"the platform-independent device identifier."},
      {"newer dracut names", "vmlinuz-new", "root=UUID=aaaa-new rd.lvm=0 rd.md=0 quiet", "root=UUID=aaaa-new quiet rd.auto",
       u"Option 'rd.lvm=0' has been deleted from GRUB configuration section 'Linux'."},
      {"older dracut names", "vmlinuz-new", "root=UUID=aaaa-new rd_NO_LVM quiet", "root=UUID=aaaa-new quiet", nullptr},
      // An unreadable version keeps the UUID form: no label is made.
      {"unknown kernel", "vmlinuz-unknown", "root=UUID=aaaa-old", "root=UUID=aaaa-new", nullptr},
      {"missing kernel", "vmlinuz-gone", "root=UUID=aaaa-old", "root=UUID=aaaa-new",
       u"Cannot find kernel file 'boot/vmlinuz-gone' on the boot volume."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each row, since a patch rewrites the file and may label the root. The
    // recorder is made before Patch so that it catches the messages.
    BootFolder folder;
    testkit::TraceRecorder trace;
    const std::string text = folder.Patch("grub.cfg", Grub2Entry(c.kernel, c.before));
    EXPECT_EQ(text, Grub2Entry(c.kernel, c.after));
    if (c.traced) EXPECT_TRUE(Traced(trace, c.traced));
    // None of these kernels is known to be old, so no row may label the volume, not even those
    // with an unknown or missing kernel.
    EXPECT_EQ(folder.root->labelsSet, 0);
    // The resume warning only when "resume=" was rewritten.
    EXPECT_EQ(Traced(trace, u"The resume option is detected. If you have performed recovery without using Corvane "
                            u"Omnifit, system boot problems may appear."),
              std::string(c.before).find("resume=") != std::string::npos);
  }
}

TEST(GrubPatch, NothingToChangeWritesNothing) {
  BootFolder folder;
  testkit::TraceRecorder trace;
  // Both references already name the restored partitions: the root through its UUID, the resume
  // through the first swap.
  const std::string text = Grub2Entry("vmlinuz-new", "root=UUID=aaaa-new resume=UUID=5555-new");
  EXPECT_EQ(folder.Patch("grub.cfg", text), text);
  // Searches for a part of the text, so a change message about any device would fail the test.
  for (const auto& line : trace.Texts()) EXPECT_EQ(line.find(u"Changing device reference"), std::u16string::npos);
}

TEST(GrubPatch, OldKernelsFindTheirRootByLabel) {
  BootFolder folder;
  // Gives the root a place that can be named, which the trace below shows as '(hd1,0)'.
  folder.root->locations = {GrubDeviceLocation(GrubDeviceLocation::kBiosDrive, 1, 0, false)};
  testkit::TraceRecorder trace;
  // The old kernel comes first: every later entry counts as old too.
  const std::string text =
      folder.Patch("grub.cfg", Grub2Entry("vmlinuz-old", "root=UUID=aaaa-old") + Grub2Entry("vmlinuz-new", "root=/dev/sda1"));
  // The label is generated, so the test reads it from the partition and checks its form: 15
  // characters with a dash at index 8. The length is asserted first because the index depends on
  // it.
  const std::u16string label = folder.root->GetLabel();
  ASSERT_EQ(label.size(), 15u);
  EXPECT_EQ(label[8], u'-');
  // Two entries but one label: the second entry reuses what the first one set.
  EXPECT_EQ(folder.root->labelsSet, 1);
  const std::string narrow(label.begin(), label.end());
  EXPECT_EQ(text, Grub2Entry("vmlinuz-old", "root=LABEL=" + narrow) + Grub2Entry("vmlinuz-new", "root=LABEL=" + narrow));
  EXPECT_TRUE(Traced(trace, u"Setting label '" + label + u"' for volume '(hd1,0)'."));

  // A root that has a label keeps it.
  BootFolder labelled;
  // This call is itself the one counted below, so a count of 1 means that the patch set no label.
  ASSERT_FALSE(labelled.root->SetLabel(u"rootfs").HasError());
  EXPECT_EQ(labelled.Patch("grub.cfg", Grub2Entry("vmlinuz-old", "root=UUID=aaaa-old")),
            Grub2Entry("vmlinuz-old", "root=LABEL=rootfs"));
  EXPECT_EQ(labelled.root->labelsSet, 1);
}

// The first line has to be 4.0, optionally followed by something like r9. A further digit (4.01),
// a leading one (14.0) or a 4.0 on the second line does not match.
TEST(GrubPatch, DebianReleaseByItsVersionFile) {
  const struct {
    const char* file;
    const char* root;
  } cases[] = {
      {"4.0\n", "root=/dev/sdb1"},
      {"4.0r9\n", "root=/dev/sdb1"},
      {"14.0\n", "root=UUID=aaaa-new"},
      {"5.0.10\n", "root=UUID=aaaa-new"},
      {"4.01\n", "root=UUID=aaaa-new"},
      {"lenny/sid\n4.0\n", "root=UUID=aaaa-new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    BootFolder folder;
    // Has to be in place before Patch, which finds it through the root's directory.
    testkit::WriteFile(folder.dir / "root/etc/debian_version", c.file);
    // Debian 4.0 names its device also for an old kernel, and gets no label;
    // any other release has one made.
    const std::string text = folder.Patch("grub.cfg", Grub2Entry("vmlinuz-old", "root=UUID=aaaa-old"));
    const bool debian4 = std::string(c.root) == "root=/dev/sdb1";
    const std::u16string label = folder.root->GetLabel();
    // A generated label cannot be listed in the table, so for other releases the expected text is
    // built from the label the root carries after the patch.
    EXPECT_EQ(text, Grub2Entry("vmlinuz-old", debian4 ? c.root : "root=LABEL=" + std::string(label.begin(), label.end())));
    EXPECT_EQ(folder.root->labelsSet, debian4 ? 0 : 1);
  }
  // A missing directory counts as no match and must not crash.
  EXPECT_FALSE(RestoreAnywhere::Debian4Info().Matches(nullptr));
}

// The same partition, whatever object stands for it.
class SameId : public RestoreAnywhere::PartitionID {
 public:
  SameId() : PartitionID(nullptr) {}
  // Equal to anything except null, so the provider can recognise the root again whichever identity
  // object it compares.
  bool IsSame(const std::shared_ptr<PartitionID>& other) const override { return other != nullptr; }
};

TEST(GrubPatch, ReleaseFlagsAreKeptOnceFound) {
  BootFolder folder;
  folder.root->id = std::make_shared<SameId>();
  // One provider serves the calls below, since the flags it finds are kept in that object.
  RestoreAnywhere::OSMetaProvider provider;
  // Without the file: 0, and asked again next time.
  EXPECT_EQ(provider.GetBootRestoreFlags(folder.root), 0u);
  testkit::WriteFile(folder.dir / "root/etc/debian_version", "4.0\n");
  EXPECT_EQ(provider.GetBootRestoreFlags(folder.root), 3u);
  // Found once, kept: the file is not read again.
  fs::remove(folder.dir / "root/etc/debian_version");
  EXPECT_EQ(provider.GetBootRestoreFlags(folder.root), 3u);
  // A new provider starts with nothing kept and the file is gone by now, so it gives 0. The kept
  // flags are not shared between providers.
  EXPECT_EQ(RestoreAnywhere::OSMetaProvider().GetBootRestoreFlags(folder.root), 0u);
}

// The kernel line already holds the new UUID, so the root line is what can change between input
// and result.
std::string LegacyEntry(const char* title, const char* kernel, const char* root) {
  return std::string("title ") + title + "\nroot " + root + "\nkernel /boot/" + kernel + " root=UUID=aaaa-new\n";
}

TEST(GrubPatch, LegacyLocations) {
  BootFolder folder;
  auto restored = std::make_shared<FakePartitionInfo>(u"", "bbbb");
  // The restored partition is (hd1,2). Both old places below, (hd0,0) and the one without a drive,
  // lead to it.
  restored->locations = {GrubDeviceLocation(GrubDeviceLocation::kBiosDrive, 1, 2, false)};
  folder.mapping.byLocation = {{GrubDeviceLocation(GrubDeviceLocation::kBiosDrive, 0, 0, false), restored},
                               {GrubDeviceLocation(GrubDeviceLocation::kBiosDrive, GrubDeviceLocation::kNoDrive, 0,
                                                   false),
                                restored}};
  // Partition numbers count from 1 here and from 0 in legacy GRUB, so 5 becomes (,4). That differs
  // from the mapped partition 2, which lets the result show which rule was used.
  folder.bootNumber = 5;
  // The splash image loses its disk; a drive-less root is re-based on the
  // boot partition (the fifth); once a kernel is missing, later roots are
  // mapped as they are, without the legacy rule.
  EXPECT_EQ(folder.Patch("menu.lst", "splashimage (hd0,0)/grub/splash.xpm.gz\n" +
                                         LegacyEntry("First", "vmlinuz-new", "(,0)") +
                                         LegacyEntry("Second", "vmlinuz-gone", "(,0)") +
                                         LegacyEntry("Third", "vmlinuz-new", "(,0)")),
            "splashimage (,2)/grub/splash.xpm.gz\n" + LegacyEntry("First", "vmlinuz-new", "(,4)") +
                LegacyEntry("Second", "vmlinuz-gone", "(hd1,2)") + LegacyEntry("Third", "vmlinuz-new", "(hd1,2)"));
}

// A loader as the walk hands it: its disk, boot partition and configuration.
class StandInLoader : public zarn::GrubLoader {
 public:
  // A null partition is allowed and stands for a loader whose boot volume was not found.
  StandInLoader(std::shared_ptr<zarn::partition_info> boot, std::string config)
      : boot_(std::move(boot)), config_(std::move(config)) {}
  // The disk follows from the boot partition, so both are missing together.
  std::shared_ptr<zarn::disk_info> GetDisk() override { return boot_ ? boot_->GetDisk() : nullptr; }
  std::shared_ptr<zarn::partition_info> GetBootPartition() override { return boot_; }
  std::string GetConfigPath() override { return config_; }
  bool HasBootPartition() override { return boot_ != nullptr; }
  zarn::PartitionMounter& GetPartitionMounter() override { return zarn::RWPartitionMounter::Instance(); }

 private:
  std::shared_ptr<zarn::partition_info> boot_;
  std::string config_;
};

TEST(GrubPatch, LoaderFailuresComeBackAsOneError) {
  BootFolder folder;
  testkit::WriteFile(folder.dir / "boot/grub/grub.cfg", Grub2Entry("vmlinuz-new", "root=UUID=aaaa-old"));
  auto model = std::make_shared<testkit::FakeModel>();
  testkit::FakeDisk disk{.number = 1, .biosNumber = 0x80};
  // The volume's root is the temporary folder itself, so the loader's path "boot/grub/grub.cfg"
  // leads to the file written above.
  disk.partitions = {{.id = 1, .start = 2048, .length = 4096, .number = 1, .root = folder.dir.path()}};
  model->computers = {testkit::FakeComputer{.id = 1, .disks = {disk}}};
  auto workspace = testkit::MakeFakeWorkspace(model);
  // Looks the partition up by the start given to it above.
  const auto boot = workspace->GetLocalComputer()->GetDisks()->Get()->GetPartitionByStart(2048);
  // A null here would turn the remaining cases into the one without a boot volume, so the test
  // stops.
  ASSERT_NE(boot, nullptr);

  const struct {
    std::shared_ptr<zarn::partition_info> boot;
    const char* config;
    Common::MessageId cause;
  } cases[] = {
      {nullptr, "boot/grub/grub.cfg", Msg::Id::BootabNoGrubBootVolume},
      {boot, "boot/grub/missing.cfg", Msg::Id::FileOpenError},
  };
  for (const auto& c : cases) {
    const Common::Error error =
        RestoreAnywhere::FixGrubConfiguration(std::make_shared<StandInLoader>(c.boot, c.config), folder.mapping);
    // The caller sees one outer code and text for either failure. The actual reason stays inside
    // the error, where FindCode reaches it.
    EXPECT_EQ(error.GetCode(), Msg::Id::BootabGrubPatchFailed) << c.config;
    EXPECT_EQ(error.GetText(), u"Failed to process the boot loader configuration.");
    EXPECT_TRUE(error.FindCode(c.cause).HasError()) << c.config;
  }
  // Through the loader: the configuration on its boot volume is patched.
  EXPECT_FALSE(RestoreAnywhere::FixGrubConfiguration(std::make_shared<StandInLoader>(boot, "boot/grub/grub.cfg"),
                                                     folder.mapping)
                   .HasError());
  // Read from disk to show that the call saves the configuration itself, without a separate Save
  // as in BootFolder::Patch.
  const std::vector<std::uint8_t> text = testkit::ReadFile(folder.dir / "boot/grub/grub.cfg");
  EXPECT_EQ(std::string(text.begin(), text.end()), Grub2Entry("vmlinuz-new", "root=UUID=aaaa-new"));
}

// A boot volume whose cache cannot be written back: the root's flush
// ("DMNT") fails once the configuration was saved.
class FlushFailingRoot : public posix_dir {
 public:
  using posix_dir::posix_dir;
  // Fails just the dismount request. Other requests, and a null block, go on to the normal
  // directory, so opening and saving the configuration still work and the error can be pinned to
  // the flush.
  void IOCTL(ControlBlock* block) override {
    if (block && block->code == ControlCode::kDismount)
      return RecordFileError(*this, CORVANE_HERE, Msg::Id::FileWriteError);
    posix_dir::IOCTL(block);
  }
};

// The patch is saved, but the boot volume's flush after it fails: that is the
// patch's failure, never a success.
TEST(GrubPatch, AFailedFlushOfTheBootVolumeIsThePatchsFailure) {
  BootFolder folder;
  testkit::WriteFile(folder.dir / "boot/grub/grub.cfg", Grub2Entry("vmlinuz-new", "root=UUID=aaaa-old"));
  auto model = std::make_shared<testkit::FakeModel>();
  testkit::FakeDisk disk{.number = 1, .biosNumber = 0x80};
  disk.partitions = {{.id = 1, .start = 2048, .length = 4096, .number = 1, .root = folder.dir.path()}};
  // Makes the volume open with the failing root instead of a plain directory. It has to be set
  // before the disk goes into the model, which takes a copy.
  disk.partitions[0].openRoot = [](const fs::path& root) -> std::unique_ptr<i_dir> {
    return std::make_unique<FlushFailingRoot>(root.string());
  };
  model->computers = {testkit::FakeComputer{.id = 1, .disks = {disk}}};
  auto workspace = testkit::MakeFakeWorkspace(model);
  const auto boot = workspace->GetLocalComputer()->GetDisks()->Get()->GetPartitionByStart(2048);
  ASSERT_NE(boot, nullptr);
  const Common::Error error = RestoreAnywhere::FixGrubConfiguration(
      std::make_shared<StandInLoader>(boot, "boot/grub/grub.cfg"), folder.mapping);
  // The flush failure gets the same outer code as a configuration that cannot be opened, with the
  // write error kept inside as its cause.
  EXPECT_EQ(error.GetCode(), Msg::Id::BootabGrubPatchFailed);
  EXPECT_TRUE(error.FindCode(Msg::Id::FileWriteError).HasError());
}

}  // namespace grub_conf_patcher_test
