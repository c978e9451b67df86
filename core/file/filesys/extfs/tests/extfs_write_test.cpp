// The ext driver changing volumes that mke2fs made, across the feature
// matrix: files of every size class written, rewritten, grown and cut,
// nested directories, renames across parents, hard links, fast and slow
// symbolic links, device nodes and removals. After each scenario e2fsck -fn
// finds nothing wrong, debugfs reads back exactly the bytes written, and
// dumpe2fs's free counts equal the driver's. Then the edges: an indexed
// directory, first use of uninitialised groups, a full disk, extent-tree
// growth and an uninitialised extent cut in three, a directory forged to the
// link limit, and a block forged to belong to two files.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "core/file/filesys/filesys_adapters.h"
#include "core/file/filesys/filesys_errors.h"
#include "core/file/replace_file.h"
#include "testing/ext_driver_mount.h"
#include "testing/thrown_code.h"

namespace extfs_write_test {

using testkit::ExtMount;
using testkit::FileBytes;
using testkit::Pattern;
using testkit::ReadAll;
using testkit::Wide;
namespace fs = std::filesystem;

std::string Utf8(const std::u16string& s) { return Common::WideToUtf8(s); }

// Writes `data` at `offset` of a file through the adapter, in pieces of
// `chunk` bytes.
void WriteAt(rio_dir& dir, const char16_t* name, std::uint64_t offset, const std::string& data,
             std::size_t chunk = 70001, bool create = false) {
  std::unique_ptr<rio_file> f(create ? dir.Create(name, false, nullptr) : dir.OpenIO(name, false));
  ASSERT_TRUE(f) << Utf8(dir.LastError().GetText());
  f->SeekSet(offset);
  for (std::size_t at = 0; at < data.size(); at += chunk) {
    const std::size_t n = std::min(chunk, data.size() - at);
    f->Write(data.data() + at, static_cast<std::uint32_t>(n));
    ASSERT_FALSE(f->Failed()) << Utf8(f->LastError().GetText());
  }
}

void Put(rio_dir& dir, const char16_t* name, const std::string& data, std::size_t chunk = 70001) {
  WriteAt(dir, name, 0, data, chunk, true);
}

void Truncate(rio_dir& dir, const char16_t* name, std::uint64_t size) {
  std::unique_ptr<rio_file> f(dir.OpenIO(name, false));
  ASSERT_TRUE(f);
  f->Truncate(size);
  ASSERT_FALSE(f->Failed()) << Utf8(f->LastError().GetText());
}

// A file's bytes as debugfs dumps them.
std::string Dump(const fs::path& volume, const std::string& path, const fs::path& scratch) {
  const fs::path out = scratch / "dumped";
  fs::remove(out);
  testkit::Debugfs(volume, "dump " + path + " " + out.string());
  return fs::exists(out) ? FileBytes(out) : std::string("<missing>");
}

std::uint64_t HeaderNumber(const std::string& header, const std::string& field) {
  const auto at = header.find(field);
  if (at == std::string::npos) return ~std::uint64_t{0};
  return std::stoull(header.substr(at + field.size()));
}

void ExpectClean(const fs::path& volume) {
  const testkit::Verdict v = testkit::CheckExt(volume);
  EXPECT_TRUE(v.ok) << v.output;
}

struct MatrixCase {
  const char* name;
  std::vector<std::string> options;
};

class ExtfsWriteMatrix : public testing::TestWithParam<MatrixCase> {};

TEST_P(ExtfsWriteMatrix, ChangesReadBackAndCheckClean) {
  testkit::TempDir dir;
  const fs::path volume = dir / "v.img";
  testkit::MakeExt(volume, 24 * testkit::kMiB, GetParam().options);
  const std::string big = Pattern(1024 * 1024 + 123, 5);
  std::string rewritten = Pattern(5000, 6);
  {
    ExtMount m(volume);
    rio_dir& root = m.Root();
    Put(root, u"empty", "");
    Put(root, u"one", "x");
    Put(root, u"page", Pattern(4096, 1));
    Put(root, u"odd", Pattern(5000, 2), 777);
    Put(root, u"big", big);
    // 10 bytes at 5000 of an empty file: the first block stays a hole.
    Put(root, u"sparse", "");
    WriteAt(root, u"sparse", 5000, "0123456789");
    // The middle of a partial last block.
    Put(root, u"rewrite", rewritten);
    WriteAt(root, u"rewrite", 4500, "REWRITTEN");
    rewritten.replace(4500, 9, "REWRITTEN");
    Put(root, u"shrink", Pattern(20000, 3));
    Truncate(root, u"shrink", 3000);
    Put(root, u"grow", Pattern(5000, 4));
    Truncate(root, u"grow", 12000);

    root.CreateDir(u"a", nullptr);
    ASSERT_FALSE(root.Failed()) << Utf8(root.LastError().GetText());
    std::unique_ptr<rio_dir> a(dynamic_cast<rio_dir*>(root.OpenDir(u"a")));
    ASSERT_TRUE(a);
    a->CreateDir(u"b", nullptr);
    std::unique_ptr<rio_dir> b(dynamic_cast<rio_dir*>(a->OpenDir(u"b")));
    ASSERT_TRUE(b);
    b->CreateDir(u"c", nullptr);
    std::unique_ptr<rio_dir> c(dynamic_cast<rio_dir*>(b->OpenDir(u"c")));
    ASSERT_TRUE(c);
    Put(*c, u"leaf", "deep leaf");
    c.reset();
    // A file and a directory move to other parents.
    root.Rename(u"odd", u"a/b/moved");
    ASSERT_FALSE(root.Failed()) << Utf8(root.LastError().GetText());
    root.Rename(u"a/b/c", u"a/c");
    ASSERT_FALSE(root.Failed()) << Utf8(root.LastError().GetText());
    // Over an existing file: the old one goes.
    Put(root, u"replacement", "replacement");
    Put(root, u"victim", Pattern(9000, 8));
    root.Rename(u"replacement", u"victim");
    ASSERT_FALSE(root.Failed()) << Utf8(root.LastError().GetText());
    root.CreateHardLink(u"a/hard", u"page");
    ASSERT_FALSE(root.Failed()) << Utf8(root.LastError().GetText());
    root.CreateSymLink(u"fast", u"page", 0, 0);
    root.CreateSymLink(u"slow", Wide(std::string(100, 'y') + "/target").c_str(), 0, 0);
    root.CreateDeviceNode(u"chardev", extfs::kTypeChar, 0600, 4, 5);
    root.CreateDeviceNode(u"blockdev", extfs::kTypeBlock, 0660, 259, 700);
    ASSERT_FALSE(root.Failed()) << Utf8(root.LastError().GetText());
    root.Remove(u"one");
    root.CreateDir(u"gone", nullptr);
    root.RemoveDir(u"gone");
    ASSERT_FALSE(root.Failed()) << Utf8(root.LastError().GetText());
    // Names that cannot be made.
    for (const char16_t* bad : {u".", u".."}) {
      root.CreateDir(bad, nullptr);
      EXPECT_TRUE(root.Failed()) << Utf8(bad);
    }
    std::unique_ptr<rio_file> tooLong(root.Create(Wide(std::string(256, 'n')).c_str(), false, nullptr));
    EXPECT_FALSE(tooLong);
    b.reset();
    a.reset();
  }
  ExpectClean(volume);

  struct Expected {
    const char* path;
    std::string bytes;
  } files[] = {{"/empty", ""},
               {"/page", Pattern(4096, 1)},
               {"/a/hard", Pattern(4096, 1)},
               {"/a/b/moved", Pattern(5000, 2)},
               {"/big", big},
               {"/sparse", std::string(5000, '\0') + "0123456789"},
               {"/rewrite", rewritten},
               {"/shrink", Pattern(3000, 3)},
               {"/grow", Pattern(5000, 4) + std::string(7000, '\0')},
               {"/a/c/leaf", "deep leaf"},
               {"/victim", "replacement"}};
  for (const Expected& e : files) EXPECT_TRUE(Dump(volume, e.path, dir.path()) == e.bytes) << e.path;

  const std::string sparse = testkit::Debugfs(volume, "bmap /sparse 0");
  const std::uint32_t bs = static_cast<std::uint32_t>(HeaderNumber(testkit::RunOk({"dumpe2fs", "-h", volume.string()}), "Block size:"));
  EXPECT_EQ(std::stoul(sparse), 0u);  // a hole
  // Growing by truncation leaves the new blocks holes.
  EXPECT_EQ(std::stoul(testkit::Debugfs(volume, "bmap /grow " + std::to_string((5000 + bs - 1) / bs))), 0u);
  const std::string chardev = testkit::Debugfs(volume, "stat /chardev");
  EXPECT_NE(chardev.find("number: 04:05"), std::string::npos) << chardev;
  const std::string blockdev = testkit::Debugfs(volume, "stat /blockdev");
  EXPECT_NE(blockdev.find("number: 259:700"), std::string::npos) << blockdev;
  EXPECT_NE(testkit::Debugfs(volume, "stat /fast").find("Fast link dest: \"page\""), std::string::npos);
  EXPECT_EQ(Dump(volume, "/slow", dir.path()), std::string(100, 'y') + "/target");
  const std::string list = testkit::Debugfs(volume, "ls -l /");
  // Removed entries keep their names with inode 0.
  for (const char* removed : {"one", "gone"})
    EXPECT_FALSE(std::regex_search(list, std::regex(std::string(R"(\n\s*[1-9]\d* .* )") + removed + "\n"))) << list;
  EXPECT_NE(testkit::Debugfs(volume, "stat /a/c").find("Links: 2"), std::string::npos);
  EXPECT_NE(testkit::Debugfs(volume, "stat /a").find("Links: 4"), std::string::npos);  // ., .., b, c
  EXPECT_NE(testkit::Debugfs(volume, "stat /page").find("Links: 2"), std::string::npos);

  ExtMount m(volume);
  std::unique_ptr<i_dir::iterator> slow(m.root->GetIterator(u"slow"));
  ASSERT_TRUE(slow);
  EXPECT_EQ(Utf8(slow->SymbolicLinkTarget()), std::string(100, 'y') + "/target");
  std::unique_ptr<i_dir> moved(m.driver->OpenDirectory(u"/a/c"));
  ASSERT_TRUE(moved);
  std::unique_ptr<i_dir> up(moved->OpenDir(u".."));
  if (up) EXPECT_EQ(ReadAll(*up, u"hard"), Pattern(4096, 1));
  std::uint64_t total = 0, free = 0, available = 0;
  m.root->GetDriveSize(&total, &free, &available);
  const std::string header = testkit::RunOk({"dumpe2fs", "-h", volume.string()});
  EXPECT_EQ(free, HeaderNumber(header, "Free blocks:") * bs);
}

INSTANTIATE_TEST_SUITE_P(
    Features, ExtfsWriteMatrix,
    testing::Values(MatrixCase{"ext2", {"-t", "ext2"}}, MatrixCase{"ext3", {"-t", "ext3"}},
                    MatrixCase{"ext4", {"-t", "ext4"}}, MatrixCase{"ext4_4k", {"-t", "ext4", "-b", "4096"}},
                    MatrixCase{"ext4_no_csum", {"-t", "ext4", "-O", "^metadata_csum"}},
                    MatrixCase{"ext4_uninit_bg", {"-t", "ext4", "-O", "^metadata_csum,uninit_bg"}},
                    MatrixCase{"ext4_128_inodes", {"-t", "ext4", "-I", "128"}},
                    MatrixCase{"ext4_no_flex_no_64bit", {"-t", "ext4", "-O", "^flex_bg,^64bit"}},
                    MatrixCase{"ext4_meta_bg", {"-t", "ext4", "-O", "meta_bg,^resize_inode"}},
                    MatrixCase{"ext4_block_maps", {"-t", "ext4", "-O", "^extent,^64bit"}},
                    MatrixCase{"ext2_4k_128", {"-t", "ext2", "-b", "4096", "-I", "128"}}),
    [](const testing::TestParamInfo<MatrixCase>& param) { return std::string(param.param.name); });

TEST(ExtfsWrite, BlockMapThroughEveryIndirectLevelAndBack) {
  // 1 KiB blocks: 12 direct, 256 single, 65536 double, then triple indirect.
  testkit::TempDir dir;
  const fs::path volume = dir / "v.img";
  testkit::MakeExt(volume, 16 * testkit::kMiB, {"-t", "ext2", "-b", "1024"});
  const auto freeBlocks = [&] { return HeaderNumber(testkit::RunOk({"dumpe2fs", "-h", volume.string()}), "Free blocks:"); };
  const std::uint64_t before = freeBlocks();
  struct Piece {
    std::uint64_t block;
    std::string bytes;
  } pieces[] = {{3, "direct"}, {12 + 255, "last single"}, {12 + 256, "first double"},
                {12 + 256 + 65535, "last double"}, {12 + 256 + 65536 + 70000, "triple"}};
  std::string expected;
  {
    ExtMount m(volume);
    Put(m.Root(), u"map", "");
    for (const Piece& p : pieces) {
      WriteAt(m.Root(), u"map", p.block * 1024 + 100, p.bytes);
      expected.resize(p.block * 1024 + 100);
      expected += p.bytes;
    }
  }
  ExpectClean(volume);
  EXPECT_TRUE(Dump(volume, "/map", dir.path()) == expected);
  // Data blocks, plus 1 single, 1 + 2 double-level and 1 + 1 + 1 triple-level map blocks.
  EXPECT_EQ(before - freeBlocks(), 5u + 1 + 3 + 3);
  {
    ExtMount m(volume);
    Truncate(m.Root(), u"map", 5000);
  }
  ExpectClean(volume);
  EXPECT_EQ(before - freeBlocks(), 1u);
  EXPECT_EQ(Dump(volume, "/map", dir.path()), expected.substr(0, 5000));
}

TEST(ExtfsWrite, InsertIntoIndexedDirectoryDropsTheIndex) {
  testkit::TempDir dir;
  fs::create_directories(dir / "src/many");
  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i) {
    names.push_back("an-entry-with-a-rather-long-name-" + std::to_string(i));
    std::ofstream(dir / "src/many" / names.back()) << i;
  }
  const fs::path volume = dir / "v.img";
  testkit::MakeExt(volume, 16 * testkit::kMiB, {"-t", "ext4"}, dir / "src");
  testkit::RunOk({"sh", "-c", "e2fsck -fyD " + volume.string() + " >/dev/null 2>&1; true"});
  ASSERT_NE(testkit::Debugfs(volume, "stat /many").find("Flags: 0x81000"), std::string::npos);
  {
    ExtMount m(volume);
    std::unique_ptr<rio_dir> many(dynamic_cast<rio_dir*>(m.root->OpenDir(u"many")));
    ASSERT_TRUE(many);
    Put(*many, u"newcomer", "new");
    names.push_back("newcomer");
    for (const std::string& n : names) EXPECT_TRUE(std::unique_ptr<i_dir::iterator>(many->GetIterator(Wide(n).c_str()))) << n;
  }
  ExpectClean(volume);
  EXPECT_EQ(testkit::Debugfs(volume, "stat /many").find("Flags: 0x81000"), std::string::npos);
  const std::string listed = testkit::Debugfs(volume, "ls /many");
  for (const std::string& n : names) EXPECT_NE(listed.find(n), std::string::npos) << n;
}

// Many names in one folder of 1 KiB blocks: creates, removals, renames into
// the room of earlier entries, a removed name made again, existing names
// refused or opened, and more creates after all that. Every name is found
// where it is, none appears twice, and e2fsck and debugfs read back exactly
// what was written.
TEST(ExtfsWrite, ManyNamesInOneFolder) {
  testkit::TempDir dir;
  const fs::path volume = dir / "v.img";
  testkit::MakeExt(volume, 32 * testkit::kMiB, {"-t", "ext4", "-b", "1024", "-N", "4096"});
  std::map<std::string, std::string> expected;
  {
    ExtMount m(volume);
    m.Root().CreateDir(u"many", nullptr);
    std::unique_ptr<rio_dir> many(dynamic_cast<rio_dir*>(m.root->OpenDir(u"many")));
    ASSERT_TRUE(many);
    auto name = [](unsigned i) { return (i % 5 == 0 ? "a-rather-longer-name-for-entry-" : "f") + std::to_string(i); };
    auto put = [&](const std::string& n, const std::string& data) {
      Put(*many, Wide(n).c_str(), data);
      expected["many/" + n] = data;
    };
    for (unsigned i = 0; i < 1500; ++i) put(name(i), std::to_string(i));
    for (unsigned i = 0; i < 1500; i += 3) {
      many->Remove(Wide(name(i)).c_str());
      ASSERT_FALSE(many->Failed()) << Utf8(many->LastError().GetText());
      expected.erase("many/" + name(i));
    }
    for (unsigned i = 1; i < 300; i += 3) {
      const std::string to = "renamed-" + std::to_string(i);
      many->Rename(Wide(name(i)).c_str(), Wide(to).c_str());
      ASSERT_FALSE(many->Failed()) << Utf8(many->LastError().GetText());
      expected["many/" + to] = expected["many/" + name(i)];
      expected.erase("many/" + name(i));
    }
    put(name(3), "made again");
    // An existing name: a directory, a link or a symbolic link of that name is refused.
    many->CreateDir(Wide(name(8)).c_str(), nullptr);
    EXPECT_TRUE(many->Failed());
    many->ClearError();
    many->CreateHardLink(Wide(name(5)).c_str(), Wide("renamed-1").c_str());
    EXPECT_TRUE(many->Failed());
    many->ClearError();
    for (unsigned i = 1500; i < 2000; ++i) put(name(i), std::to_string(i));
    for (unsigned i : {2u, 3u, 5u, 1999u}) EXPECT_EQ(ReadAll(*many, Wide(name(i))), expected["many/" + name(i)]);
    EXPECT_FALSE(std::unique_ptr<ri_file>(many->OpenI(Wide(name(6)).c_str(), true)));
    many->ClearError();
  }
  ExpectClean(volume);
  EXPECT_EQ(testkit::ExtFiles(volume), expected);
  // debugfs lists every name once (removed entries, which keep their names
  // with inode 0, left out).
  std::map<std::string, int> listed;
  std::istringstream lines(testkit::Debugfs(volume, "ls -l /many"));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string inode, field, last;
    if (!(fields >> inode) || inode == "0") continue;
    while (fields >> field) last = field;
    if (last != "." && last != "..") ++listed[last];
  }
  std::map<std::string, int> wanted;
  for (const auto& [path, data] : expected) wanted[path.substr(5)] = 1;
  EXPECT_EQ(listed, wanted);
}

TEST(ExtfsWrite, FirstUseOfUninitializedGroups) {
  testkit::TempDir dir;
  const fs::path volume = dir / "v.img";
  // Few inodes per group, so that the files reach the second group's.
  testkit::MakeExt(volume, 32 * testkit::kMiB, {"-t", "ext4", "-N", "256"});
  auto uninit = [&](const char* flag) {
    const std::string groups = testkit::RunOk({"dumpe2fs", volume.string()});
    int n = 0;
    for (std::size_t at = 0; (at = groups.find(flag, at)) != std::string::npos; ++at) ++n;
    return n;
  };
  const int blocksBefore = uninit("BLOCK_UNINIT"), inodesBefore = uninit("INODE_UNINIT");
  ASSERT_GT(blocksBefore, 0);
  ASSERT_GT(inodesBefore, 0);
  {
    ExtMount m(volume);
    // 12 MiB cross into groups whose blocks were never initialised.
    Put(m.Root(), u"big", Pattern(12 * 1024 * 1024, 9), 1 << 20);
    for (int i = 0; i < 80; ++i) Put(m.Root(), Wide("f" + std::to_string(i)).c_str(), "x");
  }
  ExpectClean(volume);
  EXPECT_LT(uninit("BLOCK_UNINIT"), blocksBefore);
  EXPECT_LT(uninit("INODE_UNINIT"), inodesBefore);
  EXPECT_TRUE(Dump(volume, "/big", dir.path()) == Pattern(12 * 1024 * 1024, 9));
}

TEST(ExtfsWrite, UninitializedGroupHoldingOtherGroupsMetadata) {
  // With flex_bg, group 16 holds the bitmaps and inode tables of groups 16 to
  // 19. Marked as never initialised, its bitmap must still show them in use:
  // a file written across it may not take them.
  testkit::TempDir dir;
  const fs::path volume = dir / "v.img";
  testkit::MakeExt(volume, 20 * testkit::kMiB, {"-t", "ext4", "-b", "1024", "-g", "1024", "-N", "2048", "-G", "16"});
  ASSERT_NE(testkit::RunOk({"dumpe2fs", volume.string()}).find("Inode table at 16393-16418"), std::string::npos);
  testkit::RunOk({"debugfs", "-w", "-n", "-R", "set_bg 16 flags 3", volume.string()});
  testkit::RunOk({"debugfs", "-w", "-n", "-R", "set_bg 16 checksum calc", volume.string()});
  const std::string data = Pattern(16 * 1024 * 1024, 12);
  {
    ExtMount m(volume);
    Put(m.Root(), u"big", data, 1 << 20);
  }
  ExpectClean(volume);
  EXPECT_EQ(testkit::RunOk({"dumpe2fs", volume.string()}).find("Group 16: (Blocks 16385-17408) csum 0x0088 [INODE_UNINIT, BLOCK_UNINIT]"),
            std::string::npos);
  EXPECT_TRUE(Dump(volume, "/big", dir.path()) == data);
}

TEST(ExtfsWrite, FullDiskShortWriteThenRemoveFrees) {
  testkit::TempDir dir;
  const fs::path volume = dir / "v.img";
  testkit::MakeExt(volume, 4 * testkit::kMiB, {"-t", "ext4", "-b", "1024"});
  const std::string data = Pattern(8 * 1024 * 1024, 11);
  std::uint32_t done = 0;
  {
    ExtMount m(volume);
    std::unique_ptr<rio_file> f(m.Root().Create(u"filler", false, nullptr));
    ASSERT_TRUE(f);
    f->Write(data.data(), static_cast<std::uint32_t>(data.size()), done);
    EXPECT_FALSE(f->Failed());
    EXPECT_GT(done, 0u);
    EXPECT_LT(done, data.size());
    f.reset();
    // The next allocation fails at once.
    EXPECT_TRUE(m.driver->GetBlockAllocator().Full());
    std::uint32_t more = 7;
    std::unique_ptr<rio_file> g(m.Root().Create(u"more", false, nullptr));
    ASSERT_TRUE(g);
    g->Write("abc", 3, more);
    EXPECT_EQ(more, 0u);
    g.reset();
    m.Root().Remove(u"filler");
    ASSERT_FALSE(m.Root().Failed());
    EXPECT_FALSE(m.driver->GetBlockAllocator().Full());
    WriteAt(m.Root(), u"more", 0, "abc");
  }
  ExpectClean(volume);
  EXPECT_EQ(Dump(volume, "/more", dir.path()), "abc");
}

TEST(ExtfsWrite, ExtentTreeGrowsAndUninitializedExtentSplits) {
  testkit::TempDir dir;
  const fs::path volume = dir / "v.img";
  testkit::MakeExt(volume, 16 * testkit::kMiB, {"-t", "ext4", "-b", "4096"});
  testkit::Debugfs(volume, "write /dev/null u", true);
  testkit::RunOk({"debugfs", "-w", "-R", "sif /u size 40960", volume.string()});
  testkit::RunOk({"debugfs", "-w", "-R", "fallocate /u 0 9", volume.string()});
  std::string expected(9 * 4096, '\0');
  {
    ExtMount m(volume);
    Put(m.Root(), u"f", "");
    // Five extents that do not touch: the fifth grows the tree.
    for (int i = 0; i < 5; ++i) WriteAt(m.Root(), u"f", std::uint64_t(i) * 2 * 4096, Pattern(4096, 20 + i));
    for (int i = 0; i < 5; ++i) expected.replace(std::size_t(i) * 2 * 4096, 4096, Pattern(4096, 20 + i));
    WriteAt(m.Root(), u"u", 5 * 4096, Pattern(4096, 30));
  }
  ExpectClean(volume);
  EXPECT_TRUE(Dump(volume, "/f", dir.path()) == expected) << testkit::Debugfs(volume, "stat /f");
  const std::string ex = testkit::Debugfs(volume, "ex /f");
  // Depth 1: two index entries (the root's four extents split 2 + 2, the
  // fifth joining the second leaf), then the five extents.
  auto lines = [&](const std::string& pattern) {
    const std::regex re(pattern);
    return std::distance(std::sregex_iterator(ex.begin(), ex.end(), re), std::sregex_iterator());
  };
  EXPECT_EQ(lines(R"(\n 0/ 1 )"), 2) << ex;
  EXPECT_EQ(lines(R"(\n 1/ 1   \d/  2 )"), 2) << ex;
  EXPECT_EQ(lines(R"(\n 1/ 1   \d/  3 )"), 3) << ex;
  const std::string stat = testkit::Debugfs(volume, "stat /u");
  EXPECT_TRUE(std::regex_search(stat, std::regex(R"(\(0-4\[u\]\):\d+-\d+, \(5\):\d+, \(6-9\[u\]\):\d+-\d+)"))) << stat;
  std::string u(40960, '\0');
  u.replace(5 * 4096, 4096, Pattern(4096, 30));
  EXPECT_TRUE(Dump(volume, "/u", dir.path()) == u);
}

TEST(ExtfsWrite, ExtentStopsAtItsLongestLength) {
  // 8 KiB blocks make one group large enough for a run of 32769 blocks: the
  // block after a full extent of 32768 starts a new one, however close.
  testkit::TempDir dir;
  const fs::path volume = dir / "v.img";
  testkit::MakeExt(volume, 400 * testkit::kMiB, {"-t", "ext4", "-b", "8192", "-O", "^has_journal"});
  const std::string data = Pattern((32768 + 200) * std::size_t{8192}, 40);
  {
    ExtMount m(volume);
    Put(m.Root(), u"long", data, 1 << 20);
  }
  ExpectClean(volume);
  // "(first-last):start-end" or "(block):start" per extent.
  const std::string stat = testkit::Debugfs(volume, "stat /long");
  const std::regex extent(R"(\((\d+)(?:-(\d+))?\):(\d+)(?:-(\d+))?)");
  std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;  // physical start, length
  for (auto it = std::sregex_iterator(stat.begin(), stat.end(), extent); it != std::sregex_iterator(); ++it) {
    const std::uint64_t first = std::stoull((*it)[1]);
    const std::uint64_t last = (*it)[2].matched ? std::stoull((*it)[2]) : first;
    runs.emplace_back(std::stoull((*it)[3]), last - first + 1);
  }
  bool split = false;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    EXPECT_LE(runs[i].second, 32768u);
    if (i + 1 < runs.size() && runs[i].second == 32768 && runs[i].first + 32768 == runs[i + 1].first) split = true;
  }
  EXPECT_TRUE(split) << stat;
  EXPECT_TRUE(Dump(volume, "/long", dir.path()) == data);
}

TEST(ExtfsWrite, DirectoryAtTheLinkLimit) {
  struct Case {
    const char* fs;
    bool switches;  // ext4 may switch to DIR_NLINK; ext3 refuses
  } cases[] = {{"ext4", true}, {"ext3", false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.fs);
    testkit::TempDir dir;
    const fs::path volume = dir / "v.img";
    testkit::MakeExt(volume, 8 * testkit::kMiB, {"-t", k.fs, "-O", "^dir_nlink"});
    testkit::Debugfs(volume, "mkdir d", true);
    testkit::Debugfs(volume, "sif /d links_count 64998", true);
    {
      ExtMount m(volume);
      std::unique_ptr<rio_dir> d(dynamic_cast<rio_dir*>(m.root->OpenDir(u"d")));
      ASSERT_TRUE(d);
      d->CreateDir(u"x1", nullptr);
      if (k.switches) {
        ASSERT_FALSE(d->Failed()) << Utf8(d->LastError().GetText());
        d->CreateDir(u"x2", nullptr);
        ASSERT_FALSE(d->Failed()) << Utf8(d->LastError().GetText());
      } else {
        EXPECT_TRUE(d->Failed());
        EXPECT_EQ(d->LastError().GetCode(), Msg::Id::FileCreateError);
      }
    }
    if (k.switches) {
      EXPECT_NE(testkit::Debugfs(volume, "stat /d").find("Links: 1 "), std::string::npos);
      EXPECT_NE(testkit::RunOk({"dumpe2fs", "-h", volume.string()}).find("dir_nlink"), std::string::npos);
    } else {
      // The refusal took no inode and no block: with the count put right,
      // the volume checks clean.
      testkit::Debugfs(volume, "sif /d links_count 2", true);
      ExpectClean(volume);
    }
  }
}

TEST(ExtfsWrite, BlockSharedByTwoFilesIsNotFreedTwice) {
  testkit::TempDir dir;
  const fs::path volume = dir / "v.img";
  testkit::MakeExt(volume, 8 * testkit::kMiB, {"-t", "ext2"});
  {
    ExtMount m(volume);
    Put(m.Root(), u"a", "first");
    Put(m.Root(), u"b", "second");
  }
  const std::string blockOfA = testkit::Debugfs(volume, "bmap /a 0");
  testkit::Debugfs(volume, "sif /b block[0] " + std::to_string(std::stoul(blockOfA)), true);
  const std::string before = testkit::Debugfs(volume, "stat /b");
  {
    ExtMount m(volume);
    m.Root().Remove(u"a");
    ASSERT_FALSE(m.Root().Failed());
    m.Root().Remove(u"b");
    EXPECT_TRUE(m.Root().Failed());
    EXPECT_EQ(m.Root().LastError().GetCode(), Msg::Id::FileCorrupted);
  }
  // The failed removal left b as it was: its entry, its link and its map.
  EXPECT_NE(testkit::Debugfs(volume, "ls /").find("b"), std::string::npos);
  const std::string after = testkit::Debugfs(volume, "stat /b");
  EXPECT_NE(after.find("Links: 1"), std::string::npos);
  EXPECT_NE(after.find("BLOCKS:\n(0):" + std::to_string(std::stoul(blockOfA))), std::string::npos) << after;
}

TEST(ExtfsWrite, RemovalFreesAttributeBlockAndPreallocatedBlocks) {
  testkit::TempDir dir;
  const fs::path volume = dir / "v.img";
  testkit::MakeExt(volume, 8 * testkit::kMiB, {"-t", "ext4", "-b", "4096"});
  for (const char* request : {"write /dev/null tagged", "write /dev/null reserved"})
    testkit::Debugfs(volume, request, true);
  // A value too large for the inode: it lives in an attribute block.
  testkit::Debugfs(volume, "ea_set /tagged user.note " + std::string(300, 'v'), true);
  // Blocks mapped beyond the end of an empty file.
  testkit::Debugfs(volume, "fallocate /reserved 0 3", true);
  ASSERT_NE(testkit::Debugfs(volume, "stat /tagged").find("File ACL: "), std::string::npos);
  ASSERT_EQ(testkit::Debugfs(volume, "stat /tagged").find("File ACL: 0"), std::string::npos);
  ASSERT_TRUE(testkit::CheckExt(volume).ok);
  const std::string before = testkit::RunOk({"dumpe2fs", "-h", volume.string()});
  {
    ExtMount m(volume);
    m.Root().Remove(u"tagged");
    m.Root().Remove(u"reserved");
    ASSERT_FALSE(m.Root().Failed()) << Utf8(m.Root().LastError().GetText());
  }
  ExpectClean(volume);
  const std::string after = testkit::RunOk({"dumpe2fs", "-h", volume.string()});
  EXPECT_EQ(HeaderNumber(after, "Free blocks:"), HeaderNumber(before, "Free blocks:") + 1 + 4);
}

TEST(ExtfsWrite, ReplacedFileKeepsItsExtendedAttributes) {
  struct Case {
    const char* what;
    std::vector<std::string> options;
  } cases[] = {
      // The label in the inode, the large value in a block shared for a moment.
      {"ext4 with 256-byte inodes", {"-t", "ext4", "-I", "256"}},
      // No room in the inode: both values in the block.
      {"ext2 with 128-byte inodes", {"-t", "ext2", "-I", "128"}},
      // A new inode on ext3 records no extra fields: the label must still
      // land where the old file's inode keeps it.
      {"ext3 with 256-byte inodes", {"-t", "ext3", "-I", "256"}},
  };
  for (const Case& c : cases) {
    testkit::TempDir dir;
    const fs::path volume = dir / "v.img";
    testkit::MakeExt(volume, 8 * testkit::kMiB, c.options);
    testkit::Debugfs(volume, "write /dev/null grub.cfg", true);
    testkit::Debugfs(volume, "ea_set /grub.cfg security.selinux system_u:object_r:boot_t:s0", true);
    testkit::Debugfs(volume, "ea_set /grub.cfg user.note " + std::string(300, 'v'), true);
    const std::string attributes = testkit::Debugfs(volume, "ea_list /grub.cfg");
    ASSERT_NE(attributes.find("security.selinux"), std::string::npos) << c.what;
    {
      ExtMount m(volume);
      ASSERT_FALSE(ReplaceFileContents(m.Root(), u"grub.cfg", "set default=0\n").HasError()) << c.what;
    }
    EXPECT_EQ(testkit::Debugfs(volume, "cat /grub.cfg"), "set default=0\n") << c.what;
    EXPECT_EQ(testkit::Debugfs(volume, "ea_list /grub.cfg"), attributes) << c.what;
    ExpectClean(volume);
  }
}

// An attribute block that cannot take one more user cannot go with the
// file: the replacement is refused and the old file stays, label and
// contents, with nothing of the new copy left.
TEST(ExtfsWrite, AttributesThatCannotBeKeptRefuseTheReplacement) {
  testkit::TempDir dir;
  const fs::path volume = dir / "v.img";
  testkit::MakeExt(volume, 8 * testkit::kMiB, {"-t", "ext2", "-I", "128", "-b", "1024"});
  testkit::Debugfs(volume, "write /dev/null grub.cfg", true);
  testkit::Debugfs(volume, "ea_set /grub.cfg security.selinux system_u:object_r:boot_t:s0", true);
  const std::string stat = testkit::Debugfs(volume, "stat /grub.cfg");
  const std::size_t at = stat.find("File ACL: ");
  ASSERT_NE(at, std::string::npos) << stat;
  const std::uint64_t block = std::stoull(stat.substr(at + 10));
  ASSERT_NE(block, 0u) << stat;
  // The block's reference count (at 4) at the most users a block may have.
  const std::uint8_t count[4] = {0x00, 0x04, 0x00, 0x00};
  testkit::WriteBytes(volume, block * 1024 + 4, count, sizeof count);
  const std::string attributes = testkit::Debugfs(volume, "ea_list /grub.cfg");
  {
    ExtMount m(volume);
    const Common::Error e = ReplaceFileContents(m.Root(), u"grub.cfg", "set default=0\n");
    EXPECT_EQ(e.GetCode(), Msg::Id::FileAttributesNotKept);
  }
  EXPECT_EQ(testkit::Debugfs(volume, "cat /grub.cfg"), "");
  EXPECT_EQ(testkit::Debugfs(volume, "ea_list /grub.cfg"), attributes);
  // With the block's true count back, e2fsck finds no temporary file's inode
  // or entry left behind.
  const std::uint8_t one[4] = {0x01, 0x00, 0x00, 0x00};
  testkit::WriteBytes(volume, block * 1024 + 4, one, sizeof one);
  ExpectClean(volume);
}

TEST(ExtfsWrite, ReadOnlyVolumeRefusesChanges) {
  testkit::TempDir dir;
  const fs::path volume = dir / "v.img";
  testkit::MakeExt(volume, 8 * testkit::kMiB, {"-t", "ext4", "-O", "quota"});
  const std::string image = FileBytes(volume);
  {
    ExtMount m(volume);
    std::unique_ptr<rio_file> f(m.Root().Create(u"new", false, nullptr));
    EXPECT_FALSE(f);
    EXPECT_EQ(m.Root().LastError().GetCode(), Msg::Id::FileReadOnly);
    EXPECT_EQ(testkit::ThrownCode([&] { m.driver->GetBlockAllocator(); }), Msg::Id::FileReadOnly);
  }
  EXPECT_TRUE(FileBytes(volume) == image);
}

}  // namespace extfs_write_test
