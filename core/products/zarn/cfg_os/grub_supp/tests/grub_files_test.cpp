// Files of a partition by GRUB's paths, on an ext4 volume that mke2fs -d
// fills, inside an MBR image that sfdisk partitions, seen through the live
// disk model of a drive table: the order of the places GRUB's files are
// looked for, symbolic links inside the volume (and never out of it), link
// cycles and the limit on links, the disk sector of a file against debugfs's
// block map, and the order of the configuration names.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/da_api/tests/facade_fixture.h"
#include "core/da_api/zarn/zarn_da/da1_model.h"
#include "core/file/posix_dir.h"
#include "core/products/zarn/cfg_os/grub_supp/grub_internal.h"
#include "testing/ext_images.h"
#include "testing/fixture_cache.h"
#include "testing/images.h"
#include "testing/testkit.h"

namespace grub_files_test {

namespace fs = std::filesystem;
using zarn::partition_info;

// The places FindGrubFile tries, in order.
const std::vector<std::string> kPlaces = {"grub/",      "grub/i386-pc/",      "grub2/", "grub2/i386-pc/",
                                          "boot/",      "boot/i386-pc/",      "boot/grub/",
                                          "boot/grub/i386-pc/", "boot/grub2/", "boot/grub2/i386-pc/",
                                          "",           "i386-pc/"};

constexpr std::uint64_t kStart = 2048;
constexpr std::uint64_t kVolumeBytes = 16ull << 20;

// The file "probeK" lies in the places K to 11 (its text is its path), so
// the first place that holds it is place K.
void Fill(const fs::path& tree) {
  auto put = [&](const std::string& path, const std::string& text) {
    fs::create_directories((tree / path).parent_path());
    testkit::WriteFile(tree / path, text);
  };
  for (std::size_t k = 0; k < kPlaces.size(); ++k) {
    for (std::size_t at = k; at < kPlaces.size(); ++at) {
      const std::string path = kPlaces[at] + "probe" + std::to_string(k);
      put(path, path);
    }
  }
  put("boot/grub/stage2", "the partition's stage2");
  put("grub2/linked.cfg", "the partition's grub2");
  fs::create_symlink("/grub2", tree / "boot" / "grub" / "up");      // absolute: from the partition's root
  fs::create_symlink("../grub/stage2", tree / "boot" / "grub2" / "rel");
  fs::create_symlink("b", tree / "a");
  fs::create_symlink("a", tree / "b");
  fs::create_symlink("loop", tree / "loop");  // a folder link to itself
  // chain0 -> chain1 -> ... -> chain40 -> boot/grub/stage2: 41 links from
  // chain0, 40 from chain1.
  for (int i = 0; i < 40; ++i) {
    fs::create_symlink("chain" + std::to_string(i + 1), tree / ("chain" + std::to_string(i)));
  }
  fs::create_symlink("boot/grub/stage2", tree / "chain40");
}

fs::path SharedDisk() {
  return testkit::SharedFixture("grub_files_disk", "1", [](const fs::path& folder) {
    testkit::TempDir work;
    Fill(work / "tree");
    const fs::path volume = work / "volume";
    testkit::MakeExt(volume, kVolumeBytes, {"-t", "ext4"}, work / "tree");
    const fs::path image = folder / "disk.img";
    testkit::MakeSparseFile(image, kVolumeBytes + (2ull << 20));
    testkit::WriteMbrTable(image, {{kStart, kVolumeBytes / 512, "83"}});
    testkit::CopyInto(image, kStart * 512, volume);
  });
}

class GrubFiles : public FacadeTest {
 protected:
  void SetUp() override {
    FacadeTest::SetUp();
    image_ = dir_ / "disk.img";
    testkit::CopyImage(SharedDisk() / "disk.img", image_);
    Drives("image " + image_.string() + " bus=usb bios=0x80\n");
    Start();
    workspace_ = zarn::CreateDa1ComputersWorkspace();
    workspace_->SetTmpMode();
    disk_ = workspace_->GetLocalComputer()->GetDisks()->Get();
    ASSERT_NE(disk_, nullptr);
    partition_ = disk_->GetPartitionByStart(kStart);
    ASSERT_NE(partition_, nullptr);
  }
  void TearDown() override {
    partition_.reset();
    disk_.reset();
    workspace_.reset();
    FacadeTest::TearDown();
  }

  static std::string Text(ri_file& file) {
    std::string text(static_cast<std::size_t>(file.GetSize()), '\0');
    file.Read(text.data(), static_cast<std::uint32_t>(text.size()));
    return file.Failed() ? std::string("<read failed>") : text;
  }

  fs::path image_;
  std::shared_ptr<zarn::computers_workspace> workspace_;
  std::shared_ptr<zarn::disk_info> disk_;
  std::shared_ptr<partition_info> partition_;
};

TEST_F(GrubFiles, GrubFilesAreLookedForInTheirOrder) {
  zarn::GrubPartitionHelper helper(partition_, zarn::ROPartitionMounter::Instance());
  for (std::size_t k = 0; k < kPlaces.size(); ++k) {
    std::string found = "unset";
    std::unique_ptr<ri_file> file = helper.FindGrubFile("probe" + std::to_string(k), found);
    ASSERT_NE(file, nullptr) << k;
    EXPECT_EQ(found, kPlaces[k] + "probe" + std::to_string(k));
    EXPECT_EQ(Text(*file), found);
  }
  std::string found;
  std::unique_ptr<ri_file> stage2 = helper.FindGrubFile("stage2", found);
  ASSERT_NE(stage2, nullptr);
  EXPECT_EQ(found, "boot/grub/stage2");
  EXPECT_EQ(Text(*stage2), "the partition's stage2");
  found = "unset";
  EXPECT_EQ(helper.FindGrubFile("missing", found), nullptr);
  EXPECT_EQ(found, "unset");
  EXPECT_EQ(helper.GetGrubPartitionIndex(), 0u);

  // Where stage2's first byte lies on the disk, as debugfs maps the file's
  // first block on a copy of the volume.
  const fs::path volumeFile = dir_ / "volume";
  testkit::RunOk({"dd", "if=" + image_.string(), "of=" + volumeFile.string(), "bs=512", "skip=" + std::to_string(kStart),
                  "count=" + std::to_string(kVolumeBytes / 512), "status=none"});
  const std::string bmap = testkit::Debugfs(volumeFile, "bmap /boot/grub/stage2 0");
  const std::uint64_t block = std::stoull(bmap);
  EXPECT_EQ(helper.GetFileDiskSector(*stage2, 0), kStart + block * (testkit::ExtBlockSize(volumeFile) / 512));

  // The volume on the disk that holds a GRUB file.
  std::shared_ptr<partition_info> volume;
  ASSERT_TRUE(zarn::FindVolumeOnDiskByFile(disk_, "stage2", volume).IsOk());
  EXPECT_EQ(volume ? volume->GetStart() : 0u, kStart);
  EXPECT_EQ(zarn::FindVolumeOnDiskByFile(disk_, "missing", volume).GetCode(), 0x600003u);
}

// Links resolve inside the volume: an absolute target from the partition's
// root, a relative one from the link's folder. Cycles and chains longer than
// the limit give no file, and so does a path that names a folder.
TEST_F(GrubFiles, LinksStayInsideThePartition) {
  zarn::GrubPartitionHelper helper(partition_, zarn::ROPartitionMounter::Instance());
  std::unique_ptr<i_dir> directory;
  std::unique_ptr<ri_file> file = helper.OpenFileInDir("boot/grub/up/linked.cfg", directory);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(Text(*file), "the partition's grub2");
  ASSERT_NE(directory, nullptr);
  EXPECT_EQ(directory->GetPath(), u"/grub2/");

  file = helper.OpenFile("boot/grub2/rel");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(Text(*file), "the partition's stage2");
  file = helper.OpenFile("/boot//grub/stage2");
  ASSERT_NE(file, nullptr);

  for (const char* none : {"a", "b", "loop/x", "boot/grub/", "boot/grub", "boot/grub/up/", "", "chain0"}) {
    EXPECT_EQ(helper.OpenFile(none), nullptr) << none;
  }
  file = helper.OpenFile("chain1");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(Text(*file), "the partition's stage2");
}

// A partition that does not mount gives no files; MountRoot itself says so.
TEST_F(GrubFiles, AnUnmountablePartitionHasNoFiles) {
  testkit::WriteBytes(image_, kStart * 512 + 1024, std::string(1024, '\0').data(), 1024);  // the superblock
  zarn::GrubPartitionHelper helper(partition_, zarn::ROPartitionMounter::Instance());
  std::string found;
  EXPECT_EQ(helper.FindGrubFile("stage2", found), nullptr);
  EXPECT_EQ(helper.OpenGrubConfig(found), nullptr);
  try {
    helper.MountRoot();
    ADD_FAILURE() << "mounted";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), 0x600000u);
    EXPECT_EQ(e.GetText(), u"Failed to mount volume '" + partition_->GetStrid() + u"'.");
  }
}

// The configuration names, in order: each one found is removed, and the next
// one is found, until none is left.
TEST(GrubConfigNames, TriedInTheirOrder) {
  const std::vector<std::string> names = {
      "grub.cfg",       "grub.conf",          "menu.lst",            "grub/grub.cfg",      "grub/grub.conf",
      "grub/menu.lst",  "grub2/grub.cfg",     "boot/grub.cfg",       "boot/grub.conf",     "boot/menu.lst",
      "boot/grub/grub.cfg", "boot/grub/grub.conf", "boot/grub/menu.lst", "boot/grub2/grub.cfg"};
  testkit::TempDir dir;
  for (const std::string& name : names) {
    fs::create_directories((dir.path() / name).parent_path());
    testkit::WriteFile(dir.path() / name, name);
  }
  std::unique_ptr<posix_dir> root(posix_dir::Open(dir.path().string()));
  ASSERT_NE(root, nullptr);
  for (const std::string& name : names) {
    std::u16string found;
    ASSERT_TRUE(zarn::FindGrubConfigFile(*root, found));
    EXPECT_EQ(found, std::u16string(name.begin(), name.end()));
    fs::remove(dir.path() / name);
  }
  std::u16string found = u"unset";
  EXPECT_FALSE(zarn::FindGrubConfigFile(*root, found));
  EXPECT_EQ(found, u"unset");
}

}  // namespace grub_files_test
