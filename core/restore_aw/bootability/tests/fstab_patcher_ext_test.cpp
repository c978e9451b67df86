// The configuration and fstab patchers on an ext4 Linux root made by mke2fs
// -d (boot/grub/grub.cfg, boot/vmlinuz, etc/fstab), served by the engine's
// ext driver. After tune2fs gave the volume a new UUID, "root=", "search
// --fs-uuid" and fstab's UUID= name it (grub-script-check and findmnt judge
// the files; debugfs shows fstab's mode, owner and attributes kept); an fstab
// whose entries all name their partitions as they are is not written.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/restore_aw/bootability/fstab_patcher.h"
#include "core/restore_aw/bootability/grub_conf_patcher.h"
#include "core/restore_aw/bootability/linux_boot.h"
#include "core/restore_aw/bootability/tests/boot_model_fakes.h"
#include "core/restore_aw/bootability/tests/ext_debugfs.h"
#include "core/restore_aw/bootability/tests/kernel_image.h"
#include "messages/core_restore_aw_bootability.h"
#include "testing/ext_driver_mount.h"
#include "testing/fixture_cache.h"
#include "testing/images.h"
#include "testing/testkit.h"

namespace fstab_patcher_ext_test {

namespace fs = std::filesystem;
using boot_model_fakes::FakeMapping;
using boot_model_fakes::FakePartitionInfo;

// The same UUID is spelled out in kGrubCfg and kFstab below, in upper case in a later test's kept
// entries, and by its first eight digits in a search for leftovers. Change them together, or the
// patchers find nothing to replace.
constexpr char kOldUuid[] = "0c9b0a37-1d2e-4f10-a2b3-5c6d7e8f9a01";
constexpr char kNewUuid[] = "5e1f0d2c-3b4a-4958-8776-a5b4c3d2e1f0";

// The UUID stands in two places that are patched separately, the search command and the kernel's
// root= argument. The tests check both.
constexpr char kGrubCfg[] =
    "insmod part_msdos\n"
    "insmod ext2\n"
    "set root='hd0,msdos2'\n"
    "menuentry 'Debian GNU/Linux' --class debian {\n"
    "\tsearch --no-floppy --fs-uuid --set=root 0c9b0a37-1d2e-4f10-a2b3-5c6d7e8f9a01\n"
    "\tlinux\t/boot/vmlinuz root=UUID=0c9b0a37-1d2e-4f10-a2b3-5c6d7e8f9a01 ro quiet\n"
    "}\n";

// The root entry is padded into columns and ends in a comment. A rewritten entry has single blanks
// between its fields, while untouched lines keep their padding, so the spacing shows which lines
// were rewritten.
constexpr char kFstab[] =
    "# /etc/fstab: static file system information.\n"
    "#\n"
    "# <file system> <mount point>   <type>  <options>       <dump>  <pass>\n"
    "UUID=0c9b0a37-1d2e-4f10-a2b3-5c6d7e8f9a01 /               ext4    errors=remount-ro 0       1 # the root\n"
    "proc            /proc           proc    defaults        0       0\n"
    "tmpfs           /tmp            tmpfs   defaults        0       0\n";

// Builds the ext4 image that tests share. Each test copies it first, because tune2fs and the
// patchers write into the image they are given.
fs::path Volume() {
  const fs::path folder = testkit::SharedFixture("fstab-patcher-ext", "2", [](const fs::path& dir) {
    const fs::path tree = dir / "tree";
    fs::create_directories(tree / "boot/grub");
    fs::create_directories(tree / "etc");
    testkit::WriteFile(tree / "boot/grub/grub.cfg", kGrubCfg);
    // The linux line of kGrubCfg names this kernel, and PatchGrub's openKernel opens it from the
    // mounted volume.
    testkit::WriteFile(tree / "boot/vmlinuz",
                       kernel_image::Image(0x20F, "6.1.0-9-amd64 (debian-kernel@lists.debian.org) #1 SMP"));
    testkit::WriteFile(tree / "etc/fstab", kFstab);
    // Mode 0640 rather than the usual 0644, so a rewrite that recreated the file with default
    // permissions would show up in Owner.
    fs::permissions(tree / "etc/fstab", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    testkit::MakeExt(dir / "v.img", 8 * testkit::kMiB, {"-t", "ext4", "-b", "1024", "-U", kOldUuid}, tree);
    fs::remove_all(tree);
    // The attribute and the owner are set inside the finished image, so they don't depend on the
    // account that runs the test.
    testkit::Debugfs(dir / "v.img", "ea_set /etc/fstab user.origin installer", true);
    testkit::Debugfs(dir / "v.img", "sif /etc/fstab uid 1000", true);
  });
  return folder / "v.img";
}

// The volume's root standing for itself in a mapping: the partition that had
// `formerUuid` now has `uuid`.
struct Restored {
  // Declared first, so it is built before the constructor takes mount.root from it and destroyed
  // after the partition that was given that raw pointer.
  testkit::ExtMount mount;
  std::shared_ptr<FakePartitionInfo> root;
  FakeMapping mapping;

  // With kOldUuid and kNewUuid, looking up 0c9b0a37-... gives a partition that now reports
  // 5e1f0d2c-.... With the same UUID twice, the lookup gives back what the files already say, so
  // nothing needs rewriting.
  Restored(const fs::path& volume, const std::string& formerUuid, const std::string& uuid)
      : mount(volume), root(std::make_shared<FakePartitionInfo>(u"", uuid)) {
    root->SetRoot(mount.root.get());
    mapping.byUuid[formerUuid] = root;
    mapping.byMountPoint["/"] = root;
  }

  // A failed ASSERT here leaves only this helper, and the calling test goes on.
  void PatchGrub() {
    std::shared_ptr<i_dir> grub(mount.root->OpenDir(u"boot"));
    ASSERT_TRUE(grub);
    // OpenDir runs on the boot directory before reset lets go of it, so the old object is still
    // alive during the call.
    grub.reset(grub->OpenDir(u"grub"));
    ASSERT_TRUE(grub);
    auto config = RestoreAnywhere::LinuxBoot::Create(grub, u"grub.cfg");
    RestoreAnywhere::GrubPatchScope scope;
    // The configuration says /boot/vmlinuz, but the path arrives without its leading slash. The
    // check inside runs only when the patcher asks for a kernel, so it doesn't prove that it
    // asked.
    scope.openKernel = [this](const std::string& path) -> std::unique_ptr<ri_file> {
      EXPECT_EQ(path, "boot/vmlinuz");
      std::unique_ptr<i_dir> boot(mount.root->OpenDir(u"boot"));
      return std::unique_ptr<ri_file>(boot ? boot->OpenI(u"vmlinuz", false) : nullptr);
    };
    RestoreAnywhere::PatchBootConfiguration(*config, mapping, scope);
    ASSERT_FALSE(config->Save().HasError());
  }
};

using ext_debugfs::Cat;
using ext_debugfs::Owner;

TEST(FstabPatcherExt, ANewUuidIsNamedEverywhere) {
  testkit::TempDir dir;
  const fs::path volume = dir / "v.img";
  testkit::CopyImage(Volume(), volume);
  // Only the volume's own UUID changes. Both files still name the old one, which is the mismatch
  // the patchers must repair.
  testkit::RunOk({"tune2fs", "-U", kNewUuid, volume.string()});
  const std::string uuid = testkit::BlkidTags(volume, 0).at("UUID");
  ASSERT_EQ(uuid, kNewUuid);
  const std::string owner = Owner(volume, "/etc/fstab");
  const std::string attributes = testkit::Debugfs(volume, "ea_list /etc/fstab");
  // Without this, two attribute lists that both lack the entry would compare equal at the end.
  ASSERT_NE(attributes.find("user.origin"), std::string::npos);
  {
    // The block ends the mount before debugfs and the file system check read the image.
    Restored r(volume, kOldUuid, uuid);
    r.PatchGrub();
    EXPECT_FALSE(RestoreAnywhere::FixFstabFile(r.mount.root.get(), r.mapping, nullptr, true).HasError());
    // A second call of the same run finds its own mark and changes nothing.
    r.mapping.byUuid[kNewUuid] = std::make_shared<FakePartitionInfo>(u"", "other");
    // If this call handled the entries again, the root's new UUID would lead to the partition
    // "other" and the line would become UUID=other, failing the full comparison below.
    EXPECT_FALSE(RestoreAnywhere::FixFstabFile(r.mount.root.get(), r.mapping, nullptr, true).HasError());
  }
  const std::string cfg = Cat(volume, "/boot/grub/grub.cfg");
  EXPECT_NE(cfg.find(std::string("root=UUID=") + kNewUuid + " ro quiet"), std::string::npos) << cfg;
  EXPECT_NE(cfg.find(std::string("search --no-floppy --fs-uuid --set=root ") + kNewUuid + "\n"), std::string::npos);
  EXPECT_EQ(cfg.find("0c9b0a37"), std::string::npos) << cfg;
  testkit::WriteFile(dir / "grub.cfg", cfg);
  const testkit::RunResult check = testkit::Run({"grub-script-check", (dir / "grub.cfg").string()});
  EXPECT_EQ(check.exitCode, 0) << check.out << check.err;

  const std::string fstab = Cat(volume, "/etc/fstab");
  // The mark goes in after the leading comments, directly above the first entry. FstabChangeId
  // must return the same value here as it did during the patch.
  EXPECT_EQ(fstab,
            "# /etc/fstab: static file system information.\n"
            "#\n"
            "# <file system> <mount point>   <type>  <options>       <dump>  <pass>\n"
            "# Bootability restore: Change id = " + RestoreAnywhere::FstabChangeId() + "\n"
            "UUID=" + uuid + " / ext4 errors=remount-ro 0 1 # the root\n"
            "proc            /proc           proc    defaults        0       0\n"
            "tmpfs           /tmp            tmpfs   defaults        0       0\n");
  testkit::WriteFile(dir / "fstab", fstab);
  // Only the parse error count is judged, since findmnt also complains about sources that don't
  // exist on the machine running the test.
  const testkit::RunResult verify = testkit::Run({"findmnt", "--verify", "--tab-file", (dir / "fstab").string()});
  EXPECT_NE((verify.out + verify.err).find("0 parse errors"), std::string::npos) << verify.out << verify.err;
  EXPECT_EQ(Owner(volume, "/etc/fstab"), owner);
  EXPECT_EQ(testkit::Debugfs(volume, "ea_list /etc/fstab"), attributes);
  EXPECT_TRUE(testkit::CheckExt(volume).ok) << testkit::CheckExt(volume).output;
}

TEST(FstabPatcherExt, NothingToChangeWritesNothing) {
  testkit::TempDir dir;
  const fs::path volume = dir / "v.img";
  testkit::CopyImage(Volume(), volume);
  const std::string before = testkit::Sha256File(volume);
  {
    Restored r(volume, kOldUuid, kOldUuid);
    r.PatchGrub();
    EXPECT_FALSE(RestoreAnywhere::FixFstabFile(r.mount.root.get(), r.mapping, nullptr, true).HasError());
    // The root is released before counting, so writes made on its release would count too.
    r.mount.root.reset();
    // Catches a rewrite with identical bytes, which the hash below could not show.
    EXPECT_EQ(r.mount.disk->Writes(), 0u);
  }
  EXPECT_EQ(testkit::Sha256File(volume), before);
  EXPECT_EQ(Cat(volume, "/etc/fstab").find("Change id"), std::string::npos);
}

// Entries the mapping cannot resolve as blkid resolves them (an upper-case
// UUID where blkid shows lower case, a label no partition had, a device of
// a mount point outside the known ones) stay byte for byte, pass numbers
// included, while the root entry beside them follows the new UUID; findmnt
// reads the result without a parse error.
TEST(FstabPatcherExt, EntriesItCannotResolveStayAsTheyWere) {
  testkit::TempDir dir;
  // The first entry is the old UUID in upper case, so the mapping's lower-case key doesn't match
  // it. The mapping knows only the mount point "/", so /srv, /backup and /opt offer no second way
  // to a partition.
  const std::string kept =
      "UUID=0C9B0A37-1D2E-4F10-A2B3-5C6D7E8F9A01 /srv ext4 defaults 0 2\n"
      "LABEL=Backup\\040Disk /backup ext4 defaults,nofail 0 2\n"
      "/dev/sdz1       /opt            ext4    defaults        0       2\n";
  const fs::path tree = dir / "tree";
  fs::create_directories(tree / "etc");
  // kFstab ends in a line feed, so the kept entries start on a line of their own and stay last in
  // the file.
  testkit::WriteFile(tree / "etc/fstab", std::string(kFstab) + kept);
  const fs::path volume = dir / "v.img";
  testkit::MakeExt(volume, 4 * testkit::kMiB, {"-t", "ext4", "-U", kOldUuid}, tree);
  testkit::RunOk({"tune2fs", "-U", kNewUuid, volume.string()});
  {
    Restored r(volume, kOldUuid, kNewUuid);
    EXPECT_FALSE(RestoreAnywhere::FixFstabFile(r.mount.root.get(), r.mapping, nullptr, true).HasError());
  }
  const std::string fstab = Cat(volume, "/etc/fstab");
  EXPECT_NE(fstab.find(std::string("UUID=") + kNewUuid + " / ext4 errors=remount-ro 0 1 # the root\n"),
            std::string::npos)
      << fstab;
  // The padded /dev/sdz1 line would lose its columns if it were rendered again from its fields.
  EXPECT_TRUE(fstab.ends_with(kept)) << fstab;
  testkit::WriteFile(dir / "fstab", fstab);
  const testkit::RunResult verify = testkit::Run({"findmnt", "--verify", "--tab-file", (dir / "fstab").string()});
  EXPECT_NE((verify.out + verify.err).find("0 parse errors"), std::string::npos) << verify.out << verify.err;
  EXPECT_TRUE(testkit::CheckExt(volume).ok) << testkit::CheckExt(volume).output;
}

TEST(FstabPatcherExt, NoFstabIsAnError) {
  testkit::TempDir dir;
  testkit::MakeExt(dir / "empty.img", 4 * testkit::kMiB, {"-t", "ext4"}, {});
  testkit::ExtMount mount(dir / "empty.img");
  FakeMapping mapping;
  // The failure comes back as a value, not an exception. The outer error carries the general code
  // and text, and the missing file is found as a nested cause through FindCode.
  const Common::Error error = RestoreAnywhere::FixFstabFile(mount.root.get(), mapping, nullptr, true);
  EXPECT_EQ(error.GetCode(), Msg::Id::BootabFstabFailed);
  EXPECT_TRUE(error.FindCode(Msg::Id::BootabNoFstab).HasError());
  EXPECT_EQ(error.GetText(), u"Failed to process the fstab file.");
}

}  // namespace fstab_patcher_ext_test
