// An NTFS partition of a USB disk in the drive table, mounted by the mount
// entry with the engine's own driver and read through the adapters; what it
// lists and holds is compared with sleuthkit's reading of the same image.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/common/text_convert.h"
#include "core/file/control_blocks.h"
#include "core/file/dir.h"
#include "core/file/file.h"
#include "core/file/filesys/mount/mount.h"
#include "testing/images.h"
#include "testing/ntfs_images.h"
#include "testing/windows_fixture.h"

namespace ntfs_mount_test {

namespace fs = std::filesystem;

// Builds a partitioned disk image, mounts its one volume and gathers every file into a map from
// path to bytes, which must equal the map another reader makes of the same image. The volume is
// formatted and filled as a separate file and only then copied into the disk image. The recursive
// walk records files alone, so an empty folder leaves no trace in the comparison.
std::string Utf8(const std::u16string& s) { return Common::WideToUtf8(s); }

// path -> contents of every file below `dir`, read through the adapters.
void ReadTree(i_dir& dir, const std::string& prefix, std::map<std::string, std::string>& out) {
  std::unique_ptr<i_dir::iterator> it(dir.GetIterator());
  if (!it) return;
  for (; !it->Failed(); it->Next()) {
    const std::u16string name = it->FileName();
    const std::string path = prefix + Utf8(name);
    if (it->FileType() == FileType::kDirectory) {
      std::unique_ptr<i_dir> sub(dir.OpenDir(name.c_str()));
      ASSERT_TRUE(sub) << path;
      ReadTree(*sub, path + "/", out);
      continue;
    }
    std::unique_ptr<ri_file> f(dir.OpenI(name.c_str(), true));
    ASSERT_TRUE(f) << path;
    std::string bytes(static_cast<std::size_t>(f->GetSize()), '\0');
    // Stays 0 for an empty file, which skips the read and still passes the size check below.
    std::uint32_t done = 0;
    if (!bytes.empty()) f->Read(bytes.data(), static_cast<std::uint32_t>(bytes.size()), done);
    EXPECT_EQ(done, bytes.size()) << path;
    out[path] = bytes;
  }
}

class NtfsMountTest : public WindowsModelTest {};

TEST_F(NtfsMountTest, AnNtfsPartitionMountsThroughTheProbeChainAndReadsAsSleuthkitReadsIt) {
  constexpr std::uint64_t kStart = 2048;
  // 65536 sectors of 512 bytes are 32 MiB; starting at 1 MiB, the partition ends at 33 MiB, inside
  // the 40 MiB image.
  constexpr std::uint64_t kSectors = 65536;
  const fs::path image = dir_ / "usb.img";
  testkit::MakeSparseFile(image, 40 * testkit::kMiB);
  testkit::WriteMbrTable(image, {{kStart, kSectors, "7"}});
  testkit::NtfsFormat format;
  // Matches the partition's start sector in the MBR table.
  format.hiddenSectors = kStart;
  testkit::MakeNtfsVolume(dir_ / "p1", kSectors * 512, format);
  testkit::NtfsTreeShape shape;
  shape.folders = 2;
  shape.filesPerFolder = 3;
  shape.bigFolderEntries = 300;
  shape.hardLinks = 1;
  testkit::WriteNtfsTree(dir_ / "host", shape);
  testkit::ApplyTreeToNtfs(dir_ / "p1", dir_ / "host", dir_.path());
  // Byte offset 2048 * 512 = 1048576; files added to p1 after this copy would not reach the image.
  testkit::CopyInto(image, kStart * 512, dir_ / "p1");
  Table("image " + image.string() + " bus=usb\n");
  LocalComputerWithWindowsImpl* computer = Load();
  ASSERT_NE(computer, nullptr);
  const std::vector<holder*> parts = Partitions(computer->FirstDisk());
  ASSERT_EQ(parts.size(), 1u);

  std::map<std::string, std::string> ours;
  {
    std::unique_ptr<i_dir> root(MountProbeSet::kFull.OpenVolumeDirectory(parts[0]->GetId(), kMountOwnDriver));
    ASSERT_TRUE(root);
    FileSystemTypeBlock type;
    root->IOCTL(&type);
    EXPECT_EQ(std::u16string(type.text), u"NTFS");
    ReadTree(*root, "", ours);
  }
  const std::map<std::string, std::string> theirs = testkit::ReadAllFiles(image, kStart);
  EXPECT_EQ(ours.size(), theirs.size());
  // EXPECT_TRUE keeps a mismatch from printing the contents of both maps.
  EXPECT_TRUE(ours == theirs);
}

}  // namespace ntfs_mount_test
