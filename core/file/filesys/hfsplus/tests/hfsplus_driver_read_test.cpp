// The HFS+ driver mounted through the probe chain on a partition of a USB
// disk in the drive table, on a volume xorriso made from a host folder:
// what it lists and reads is compared with the host folder it came from,
// with 7zz's listing and with sleuthkit's reading of the same image; the
// volume carries a software lock and stays byte for byte as it was.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/common/text_convert.h"
#include "core/file/control_blocks.h"
#include "core/file/dir.h"
#include "core/file/file.h"
#include "core/file/filesys/hfsplus/hfsplus.h"
#include "core/file/filesys/hfsplus/hfsplus_dir.h"
#include "core/file/filesys/hfsplus/hfsplus_iter.h"
#include "core/file/filesys/hfsplus/hfsplus_names.h"
#include "core/file/filesys/mount/mount.h"
#include "testing/driver_reads.h"
#include "testing/hfsplus_images.h"
#include "testing/images.h"
#include "testing/scoped_env.h"
#include "testing/image_disk.h"
#include "testing/testkit.h"
#include "testing/windows_fixture.h"

namespace hfsplus_driver_read_test {

namespace fs = std::filesystem;
using testkit::RunOk;

std::string Utf8(const std::u16string& s) { return Common::WideToUtf8(s); }

// What a walk through the adapters sees of one entry.
struct Seen {
  bool folder = false;
  bool link = false;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  std::string target;
  std::string bytes;
};

void Walk(i_dir& dir, const std::string& prefix, std::map<std::string, Seen>& out) {
  std::unique_ptr<i_dir::iterator> it(dir.GetIterator());
  if (!it) return;
  for (; !it->Failed(); it->Next()) {
    const std::u16string name = it->FileName();
    const std::string path = prefix + Utf8(name);
    Seen& s = out[path];
    s.mtime = it->ModificationTime();
    if (it->FileType() == FileType::kDirectory) {
      s.folder = true;
      std::unique_ptr<i_dir> sub(dir.OpenDir(name.c_str()));
      ASSERT_TRUE(sub) << path;
      Walk(*sub, path + "/", out);
      continue;
    }
    s.size = it->Size();
    if (it->FileType() == FileType::kSymLinkFile) {
      s.link = true;
      s.target = Utf8(it->SymbolicLinkTarget());
      continue;
    }
    s.bytes = testkit::ReadAll(dir, name);
  }
}

// The host folder xorriso was given: nested folders, a 300-file folder, a
// symbolic link, non-ASCII names in composed and decomposed form, and a name
// with ':' (which the volume keeps as '/').
void WriteTree(const fs::path& tree) {
  fs::create_directories(tree / "nested/deeper/deepest");
  testkit::WriteFile(tree / "nested/deeper/deepest/leaf.bin", testkit::Pattern(9000, 1));
  testkit::WriteFile(tree / "nested/mid.txt", "in the middle\n");
  fs::create_directories(tree / "many");
  for (int i = 0; i < 300; ++i) testkit::WriteFile(tree / "many" / ("entry" + std::to_string(i)), std::to_string(i));
  testkit::WriteFile(tree / "big.bin", testkit::Pattern(300000, 2));
  testkit::WriteFile(tree / "empty", "");
  testkit::WriteFile(tree / "\xc3\xa9t\xc3\xa9.txt", "summer");     // composed
  testkit::WriteFile(tree / "E\xcc\x81" "COLE", "school");           // decomposed
  testkit::WriteFile(tree / "a:b", "colon");
  fs::create_symlink("nested/mid.txt", tree / "to-mid");
}

// `7zz l -slt -thfs`: path (volume name cut off) -> fields.
std::map<std::string, std::map<std::string, std::string>> List7zz(const fs::path& volume) {
  std::istringstream in(RunOk({"7zz", "l", "-thfs", "-slt", volume.string()}));
  std::map<std::string, std::map<std::string, std::string>> out;
  std::string line, path;
  bool listing = false;
  while (std::getline(in, line)) {
    if (line.starts_with("----------")) listing = true;
    if (!listing) continue;
    const std::size_t eq = line.find(" = ");
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 3);
    if (key == "Path") {
      const std::size_t slash = value.find('/');
      path = slash == std::string::npos ? std::string() : value.substr(slash + 1);
      continue;
    }
    if (!path.empty()) out[path][key] = value;
  }
  return out;
}

// `fls -r -p`: every path sleuthkit lists, with its type letter.
std::map<std::string, char> ListFls(const fs::path& volume) {
  std::istringstream in(RunOk({"fls", "-r", "-p", volume.string()}));
  std::map<std::string, char> out;
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t tab = line.find('\t');
    if (tab == std::string::npos || line.size() < 1) continue;
    out[line.substr(tab + 1)] = line[0];
  }
  return out;
}

class HfsPlusReadTest : public WindowsModelTest {};

TEST_F(HfsPlusReadTest, AXorrisoVolumeOnAGptDiskReadsAsTheHostTreeAnd7zzAndSleuthkitReadIt) {
  const fs::path tree = dir_ / "tree";
  WriteTree(tree);
  const fs::path volume = dir_ / "volume.hfs";
  testkit::MakeHfsPlus(volume, tree);
  const std::uint64_t volumeSectors = fs::file_size(volume) / 512;
  constexpr std::uint64_t kStart = 2048;
  const fs::path image = dir_ / "usb.img";
  testkit::MakeSparseFile(image, (kStart + volumeSectors + 2048) * 512);
  testkit::WriteGptTable(image, {{kStart, volumeSectors, "af00", "Mac"}});
  testkit::CopyInto(image, kStart * 512, volume);
  const std::string before = testkit::Sha256File(image);
  Table("image " + image.string() + " bus=usb\n");
  LocalComputerWithWindowsImpl* computer = Load();
  ASSERT_NE(computer, nullptr);
  const std::vector<holder*> parts = Partitions(computer->FirstDisk());
  ASSERT_EQ(parts.size(), 1u);

  std::map<std::string, Seen> ours;
  {
    std::unique_ptr<i_dir> root(MountProbeSet::kFull.OpenVolumeDirectory(parts[0]->GetId(), kMountOwnDriver));
    ASSERT_TRUE(root);
    FileSystemTypeBlock type;
    root->IOCTL(&type);
    EXPECT_EQ(std::u16string(type.text), u"HFS+");
    Walk(*root, "", ours);
    // The software lock makes the mount read-only: every change is refused.
    std::unique_ptr<rio_file> made(dynamic_cast<rio_dir&>(*root).Create(u"new.txt", true, nullptr));
    EXPECT_FALSE(made);
    EXPECT_EQ(root->LastError().GetCode(), Msg::Id::FileReadOnly);
    dynamic_cast<rio_dir&>(*root).Remove(u"empty");
    EXPECT_EQ(root->LastError().GetCode(), Msg::Id::FileReadOnly);
  }
  // The reduced chain holds the driver too.
  {
    std::unique_ptr<i_dir> root(MountProbeSet::kReduced.OpenVolumeDirectory(parts[0]->GetId(), kMountOwnDriver));
    ASSERT_TRUE(root);
    EXPECT_EQ(testkit::ReadAll(*root, u"nested/mid.txt"), "in the middle\n");
    // A composed name finds the decomposed one the volume holds.
    EXPECT_EQ(testkit::ReadAll(*root, u"\u00e9t\u00e9.txt"), "summer");
    EXPECT_EQ(testkit::ReadAll(*root, u"\u00c9COLE"), "school");
  }
  FlushMountMap();
  da_computer::ReleaseAll();
  EXPECT_EQ(testkit::Sha256File(image), before);

  // The host tree, entry by entry.
  std::size_t hostEntries = 0;
  for (const auto& e : fs::recursive_directory_iterator(tree)) {
    ++hostEntries;
    std::string path = e.path().lexically_relative(tree).string();
    // xorriso stores names decomposed, and the listing hands out the stored
    // name.
    if (path == "\xc3\xa9t\xc3\xa9.txt") path = "e\xcc\x81te\xcc\x81.txt";
    SCOPED_TRACE(path);
    ASSERT_TRUE(ours.count(path));
    const Seen& s = ours[path];
    if (e.is_symlink()) {
      EXPECT_TRUE(s.link);
      EXPECT_EQ(s.target, fs::read_symlink(e.path()).string());
    } else if (e.is_directory()) {
      EXPECT_TRUE(s.folder);
    } else {
      const auto host = testkit::ReadFile(e.path());
      EXPECT_EQ(s.bytes, std::string(host.begin(), host.end()));
      struct stat st {};
      ASSERT_EQ(lstat(e.path().c_str(), &st), 0);
      EXPECT_EQ(s.mtime / 1000, st.st_mtime);
    }
  }
  EXPECT_EQ(ours.size(), hostEntries);

  // 7zz: the same paths, sizes, kinds and times.
  const testkit::ScopedEnv utc("TZ", "UTC");
  const auto listed = List7zz(volume);
  EXPECT_EQ(listed.size(), ours.size());
  // (7zz shows the ':' that we and sleuthkit show, a stored '/', as '_'.)
  const auto Shown = [](std::string path) {
    std::replace(path.begin(), path.end(), ':', '_');
    return path;
  };
  std::map<std::string, Seen> oursShown;
  for (const auto& [path, seen] : ours) oursShown[Shown(path)] = seen;
  for (const auto& [path, fields] : listed) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(oursShown.count(path));
    const Seen& s = oursShown[path];
    EXPECT_EQ(fields.at("Folder") == "+", s.folder);
    if (!s.folder && fields.count("Size")) EXPECT_EQ(std::stoull(fields.at("Size")), s.size);
    ASSERT_TRUE(fields.count("Mode"));
    EXPECT_EQ(fields.at("Mode")[0], s.folder ? 'd' : s.link ? 'l' : '-');
    // Modification times to the second, in UTC.
    const std::time_t t = static_cast<std::time_t>(s.mtime / 1000);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", std::gmtime(&t));
    EXPECT_EQ(fields.at("Modified").substr(0, 19), when);
  }
  // sleuthkit: the same names (with no private or journal files shown by
  // us), and the same contents.
  std::set<std::string> flsNames;
  for (const auto& [path, type] : ListFls(volume))
    if (path.find("HFS+ Private Data") == std::string::npos && !path.starts_with("$")) flsNames.insert(path);
  std::set<std::string> ourNames;
  for (const auto& [path, seen] : ours) ourNames.insert(path);
  EXPECT_EQ(ourNames, flsNames);
  for (const auto& [path, bytes] : testkit::ReadAllFiles(volume)) {
    ASSERT_TRUE(ours.count(path)) << path;
    if (!ours[path].link) EXPECT_EQ(ours[path].bytes, bytes) << path;
  }
}

}  // namespace hfsplus_driver_read_test
