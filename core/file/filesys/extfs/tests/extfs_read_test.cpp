// The ext driver reading volumes that mke2fs made from a source tree, across
// the feature matrix (ext2/3/4, block and inode sizes, with and without
// metadata checksums, extents, flex_bg, 64bit, meta_bg, uninit_bg): every
// listing equals debugfs's, every file's bytes equal the source's, links,
// device nodes and holes read back as made. Then the refusals, the read-only
// mount, and damage that fails the one operation that meets it.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "core/codec/allocation_map.h"
#include "testing/ext_driver_mount.h"
#include "core/file/filesys/filesys_adapters.h"
#include "core/file/filesys/filesys_errors.h"
#include "core/file/filesys/mount/mount.h"

namespace extfs_read_test {

using testkit::ExtMount;
using testkit::FileBytes;
using testkit::Pattern;
using testkit::ReadAll;
using testkit::Wide;
namespace fs = std::filesystem;

// Opening for both reading and writing fails on a missing file and never truncates an existing
// one, so the second open is what creates the file. A nonzero `size` sets the final length after
// the data is flushed by the close; 0 leaves the length as written. With offset 200000, 5000 bytes
// and size 300000, bytes 0 to 199999 and 205000 to 299999 are never written and read as zeros.
void WriteAt(const fs::path& path, std::uint64_t offset, const std::string& data, std::uint64_t size = 0) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  if (!f) f.open(path, std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  f.close();
  if (size) fs::resize_file(path, size);
}

// The tree every volume of the matrix is made from.
void MakeSourceTree(const fs::path& root) {
  fs::create_directories(root / "deep/a/b/c/d/e/f/g");
  fs::create_directories(root / "many");
  WriteAt(root / "small.txt", 0, "hello\n");
  WriteAt(root / "full.bin", 0, Pattern(10000, 1));
  WriteAt(root / "empty", 0, "");
  // Data in the middle of holes, ending in a hole.
  WriteAt(root / "sparse.bin", 200000, Pattern(5000, 2), 300000);
  // Reaches the double-indirect blocks on 1 KiB blocks.
  WriteAt(root / "big.bin", 0, Pattern(300 * 1024 + 7, 3));
  WriteAt(root / "deep/a/b/c/d/e/f/g/leaf.txt", 0, "deep leaf");
  WriteAt(root / "caf\xC3\xA9.txt", 0, "non-ascii name");
  // Sizes run from 0 bytes (entry 0) to 1443 (entry 39). Each name of 26 or 27 characters takes a
  // 36-byte directory entry, 1440 bytes for the forty, so on 1 KiB blocks the folder needs more
  // than one block.
  for (int i = 0; i < 40; ++i) WriteAt(root / "many" / ("entry-with-a-longer-name-" + std::to_string(i)), 0, Pattern(i * 37, i));
  // The 9-byte target fits in the 60 bytes an inode has for its block map and is kept there; the
  // 122-byte one below does not fit and needs a data block. The two take different read paths.
  fs::create_symlink("small.txt", root / "fast");
  fs::create_symlink(std::string(100, 'x') + "/target-of-a-slow-link", root / "slow");
}

// One line of debugfs's listing, used as the reference the driver is compared with. `mode` holds
// the file type and the permission bits together, and `size` stays 0 for an entry listed without
// one.
struct DebugfsEntry {
  std::uint32_t inode = 0;
  std::uint32_t mode = 0;
  std::uint32_t uid = 0, gid = 0;
  std::uint64_t size = 0;
};

// `debugfs ls -p` of a directory, without "." and "..".
std::map<std::string, DebugfsEntry> DebugfsList(const fs::path& volume, const std::string& path) {
  std::map<std::string, DebugfsEntry> out;
  std::istringstream in(testkit::Debugfs(volume, "ls -p \"" + path + "\""));
  std::string line;
  while (std::getline(in, line)) {
    // /inode/mode/uid/gid/name/size/
    std::vector<std::string> f;
    // Starts after the leading slash, and a field counts only once its closing slash is found.
    // "/12/100644/0/0/small.txt/6/" gives six fields; a name cannot hold a slash, so the split is
    // unambiguous.
    std::size_t at = 1;
    for (std::size_t slash; (slash = line.find('/', at)) != std::string::npos; at = slash + 1)
      f.push_back(line.substr(at, slash - at));
    // A line with fewer than six fields, such as an empty one, is no entry and would make the
    // conversions below fail.
    if (f.size() < 6 || f[4] == "." || f[4] == "..") continue;
    DebugfsEntry e;
    e.inode = static_cast<std::uint32_t>(std::stoul(f[0]));
    // debugfs prints the mode in octal, unlike the other numbers.
    e.mode = static_cast<std::uint32_t>(std::stoul(f[1], nullptr, 8));
    e.uid = static_cast<std::uint32_t>(std::stoul(f[2]));
    e.gid = static_cast<std::uint32_t>(std::stoul(f[3]));
    e.size = f[5].empty() ? 0 : std::stoull(f[5]);
    out[f[4]] = e;
  }
  return out;
}

// Totals carried by reference through the whole recursion. lost+found and device nodes are not
// counted.
struct Walked {
  int files = 0, dirs = 0, links = 0;
};

// Walks a directory of the mounted volume and the same directory of the
// source tree together.
void WalkAndCompare(i_dir& dir, const std::string& path, const fs::path& volume, const fs::path& source,
                    Walked& walked) {
  // The root is passed as an empty path so that joining with "/" and a name gives "/name" at the
  // top level too; debugfs needs it spelled "/".
  const auto expected = DebugfsList(volume, path.empty() ? "/" : path);
  std::set<std::string> seen;
  std::unique_ptr<i_dir::iterator> it(dir.GetIterator());
  ASSERT_FALSE(dir.Failed()) << path << ": " << std::hex << dir.LastError().GetCode();
  // Failed() is what ends the walk, so a listing that breaks off early leaves the loop just as a
  // finished one does. The count after the loop tells them apart.
  for (; it && !it->Failed(); it->Next()) {
    const std::string name = Common::WideToUtf8(it->FileName());
    SCOPED_TRACE(path + "/" + name);
    const auto e = expected.find(name);
    ASSERT_NE(e, expected.end());
    seen.insert(name);
    // ext numbers inodes from 1 while the driver's id counts from 0: debugfs's inode 12 is id 11
    // here.
    EXPECT_EQ(it->InodeId() + 1, e->second.inode);
    // The low twelve bits are the permissions with setuid, setgid and sticky; the top four are the
    // type. Octal 100644 is 0x81A4, which splits into 0x1A4 (octal 644) and 0x8000, a regular
    // file.
    EXPECT_EQ(static_cast<std::uint32_t>(it->UnixPermissions()), e->second.mode & 0xFFF);
    EXPECT_EQ(static_cast<std::uint32_t>(it->OwnerID()), e->second.uid);
    EXPECT_EQ(static_cast<std::uint32_t>(it->GroupID()), e->second.gid);
    const std::uint32_t type = e->second.mode & 0xF000;
    // Directories are left out because debugfs prints an empty size for them, which was parsed as
    // 0.
    if (type != 0x4000) EXPECT_EQ(it->Size(), e->second.size);
    // The leading slash has to go: appending an absolute path to `source` would replace it instead
    // of extending it.
    const fs::path src = source / path.substr(path.empty() ? 0 : 1) / name;
    if (type == 0x4000) {
      EXPECT_EQ(it->FileType(), extfs::kTypeDirectory);
      // mke2fs makes this directory itself, so the source tree has nothing to compare it with. Its
      // name is already in `seen`, which keeps the final count right.
      if (name == "lost+found") continue;
      ++walked.dirs;
      std::unique_ptr<i_dir> sub(dir.OpenDir(it->FileName().c_str()));
      ASSERT_TRUE(sub);
      // A fatal assertion in the nested call returns from that call only; this level goes on with
      // its next entry.
      WalkAndCompare(*sub, path + "/" + name, volume, source, walked);
    } else if (type == 0x8000) {
      EXPECT_EQ(it->FileType(), extfs::kTypeRegular);
      ++walked.files;
      // Compared as a bool so that a mismatch does not print both files, up to 300 KiB each, into
      // the test log.
      EXPECT_TRUE(ReadAll(dir, it->FileName()) == FileBytes(src)) << "contents differ";
    } else if (type == 0xA000) {
      EXPECT_EQ(it->FileType(), extfs::kTypeSymlink);
      ++walked.links;
      EXPECT_EQ(Common::WideToUtf8(it->SymbolicLinkTarget()), fs::read_symlink(src).string());
    }
  }
  // Names the driver listed were each looked up in `expected` above; this catches the opposite
  // case, an entry debugfs shows and the driver left out.
  EXPECT_EQ(seen.size(), expected.size()) << path;
}

// `options` go to mke2fs as they are, and `fsType` is the string the driver must report for the
// result. `name` becomes part of the test's name, so it may hold only letters, digits and
// underscores and must be unique.
struct MatrixCase {
  const char* name;
  std::vector<std::string> options;
  const char* fsType;
};

class ExtfsMatrix : public testing::TestWithParam<MatrixCase> {};

TEST_P(ExtfsMatrix, TreeReadsBackAsMade) {
  testkit::TempDir dir;
  MakeSourceTree(dir / "src");
  const fs::path volume = dir / "v.img";
  testkit::MakeExt(volume, 16 * testkit::kMiB, GetParam().options, dir / "src");
  // Device nodes: one with small numbers, one whose numbers need the new
  // encoding.
  testkit::Debugfs(volume, "mknod chardev c 4 5", true);
  // Both numbers exceed 255, the most the old encoding's eight-bit fields can hold. A reader of
  // that encoding alone would pass the first node and fail this one.
  testkit::Debugfs(volume, "mknod blockdev b 259 700", true);
  // e2fsck must accept the volume first, so that a later mismatch points at the driver and not at
  // the image or the debugfs edits.
  ASSERT_TRUE(testkit::CheckExt(volume).ok);

  ExtMount m(volume);
  EXPECT_STREQ(m.driver->FSType(), GetParam().fsType);
  Walked walked;
  WalkAndCompare(*m.root, "", volume, dir / "src", walked);
  // Seven files named one by one in MakeSourceTree plus the forty in "many". Adding a file to the
  // tree means changing this number.
  EXPECT_EQ(walked.files, 47);
  EXPECT_EQ(walked.links, 2);

  struct Device {
    const char16_t* name;
    int type, major, minor;
  } devices[] = {{u"chardev", extfs::kTypeChar, 4, 5}, {u"blockdev", extfs::kTypeBlock, 259, 700}};
  for (const auto& d : devices) {
    std::unique_ptr<i_dir::iterator> it(m.root->GetIterator(d.name));
    ASSERT_TRUE(it);
    EXPECT_EQ(it->FileType(), d.type);
    EXPECT_EQ(it->DeviceMajor(), d.major);
    EXPECT_EQ(it->DeviceMinor(), d.minor);
    // A device node is not a file to open.
    EXPECT_FALSE(std::unique_ptr<ri_file>(m.root->OpenI(d.name, true)));
  }

  // Paths straight to deep entries; names compare byte for byte.
  std::unique_ptr<i_dir> deep(m.driver->OpenDirectory(u"/deep/a/b/c/d/e/f/g"));
  EXPECT_EQ(ReadAll(*deep, u"leaf.txt"), "deep leaf");
  EXPECT_EQ(ReadAll(*m.root, Wide("caf\xC3\xA9.txt")), "non-ascii name");
  // "small.txt" exists, so a lookup that folded case would open it.
  EXPECT_FALSE(std::unique_ptr<ri_file>(m.root->OpenI(u"SMALL.TXT", true)));
  EXPECT_EQ(m.root->LastError().GetCode(), Msg::Id::FileNotFound);

  // Sizes of the volume as dumpe2fs tells them.
  std::uint64_t total = 0, free = 0, available = 0;
  m.root->GetDriveSize(&total, &free, &available);
  EXPECT_EQ(total, 16 * testkit::kMiB);
  const std::string header = testkit::RunOk({"dumpe2fs", "-h", volume.string()});
  const auto at = header.find("Free blocks:");
  const auto bsAt = header.find("Block size:");
  ASSERT_NE(at, std::string::npos);
  // dumpe2fs counts blocks and the driver reports bytes, hence the product. 12 and 11 are the
  // lengths of the two labels; stoull skips the padding after them and stops at the line's end.
  EXPECT_EQ(free, std::stoull(header.substr(at + 12)) * std::stoull(header.substr(bsAt + 11)));
}

// A "^" turns a feature off. Some go in pairs: mke2fs does not take meta_bg together with
// resize_inode, and uninit_bg is the older group checksum that metadata_csum replaces, so each is
// tested with the other one off.
INSTANTIATE_TEST_SUITE_P(
    Features, ExtfsMatrix,
    testing::Values(MatrixCase{"ext2", {"-t", "ext2"}, "Ext2"},
                    MatrixCase{"ext3", {"-t", "ext3"}, "Ext3"},
                    MatrixCase{"ext4", {"-t", "ext4"}, "Ext4"},
                    MatrixCase{"ext4_4k_blocks", {"-t", "ext4", "-b", "4096"}, "Ext4"},
                    MatrixCase{"ext4_128_inodes", {"-t", "ext4", "-I", "128"}, "Ext4"},
                    MatrixCase{"ext4_no_csum", {"-t", "ext4", "-O", "^metadata_csum"}, "Ext4"},
                    MatrixCase{"ext4_block_maps", {"-t", "ext4", "-O", "^extent,^64bit"}, "Ext4"},
                    MatrixCase{"ext4_no_flex_bg", {"-t", "ext4", "-O", "^flex_bg"}, "Ext4"},
                    MatrixCase{"ext4_no_64bit", {"-t", "ext4", "-O", "^64bit"}, "Ext4"},
                    MatrixCase{"ext4_meta_bg", {"-t", "ext4", "-O", "meta_bg,^resize_inode"}, "Ext4"},
                    MatrixCase{"ext4_uninit_bg", {"-t", "ext4", "-O", "^metadata_csum,uninit_bg"}, "Ext4"},
                    MatrixCase{"ext2_4k_128", {"-t", "ext2", "-b", "4096", "-I", "128"}, "Ext2"}),
    [](const testing::TestParamInfo<MatrixCase>& param) { return std::string(param.param.name); });

TEST(ExtfsFiles, HolesPhysicalLocationAndAllocationMap) {
  testkit::TempDir dir;
  fs::create_directories(dir / "src");
  // 4 KiB blocks: block 0 a hole, block 1 data, blocks 2.. hole to the end.
  WriteAt(dir / "src/holes", 4096, Pattern(4096, 9), 5 * 4096);
  // One byte more than a block, so the file ends one byte into its second block.
  WriteAt(dir / "src/two", 0, Pattern(4097, 4));
  const fs::path volume = dir / "v.img";
  testkit::MakeExt(volume, 8 * testkit::kMiB, {"-t", "ext4", "-b", "4096"}, dir / "src");
  ExtMount m(volume);

  EXPECT_EQ(ReadAll(*m.root, u"holes"), std::string(4096, '\0') + Pattern(4096, 9) + std::string(3 * 4096, '\0'));
  std::unique_ptr<ri_file> f(m.root->OpenI(u"holes", true));
  ASSERT_TRUE(f);
  char c = 1;
  f->SeekSet(5 * 4096);
  // Starts nonzero so that the 0 expected below has to come from Read itself.
  std::uint32_t done = 7;
  f->Read(&c, 1, done);
  EXPECT_EQ(done, 0u);  // at the end: nothing, and no error
  EXPECT_FALSE(f->Failed());

  // The object is borrowed from the open file: `f` must stay alive for as long as `file` is used.
  auto* file = dynamic_cast<FileSystemDriver::FileReference*>(f.get())->Object();
  // The physical block debugfs reports for logical block 1.
  const std::string bmap = testkit::Debugfs(volume, "bmap /holes 1");
  std::uint64_t start = 0, run = 0;
  {
    Common::ScopedLock lock(&m.driver->ObjectLock());
    file->GetPhysLocation(4096 + 1024, start, run);
  }
  // Locations are in 512-byte sectors: a 4 KiB block is 8 of them and 1024 bytes into it is sector
  // 2. The run covers the 6 sectors left in the block and stops there, as the next block is a
  // hole.
  EXPECT_EQ(start, std::stoull(bmap) * 8 + 2);
  EXPECT_EQ(run, 8u - 2);
  // Offset 4097 is not on a sector boundary and cannot be expressed as a sector number, so the
  // call throws.
  EXPECT_THROW(file->GetPhysLocation(4096 + 1, start, run), Common::Error);

  // The map comes as one allocation, a head with the entry count followed by the entries, and the
  // caller has to release it with std::free. The runs are copied out first, as byte offsets and
  // lengths within the file.
  auto map = [&](FileSystemDriver::FileObject* object, std::uint64_t offset, std::uint64_t length) {
    void* block = object->GetAllocationMap(offset, length);
    const auto* p = static_cast<const std::uint8_t*>(block);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> runs(Codec::ViewOver<Codec::ConstAllocationMapHeadView>(p).Count());
    for (std::size_t i = 0; i < runs.size(); ++i) {
      const auto entry = Codec::ViewOver<Codec::ConstAllocationMapEntryView>(
          p + Codec::AllocationMapHeadView::kSize + Codec::AllocationMapEntryView::kSize * i);
      runs[i] = {entry.Offset(), entry.Length()};
    }
    std::free(block);
    return runs;
  };
  using Runs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  // Holes are absent from the map, not listed as empty runs: of five blocks only block 1, bytes
  // 4096 to 8191, appears.
  EXPECT_EQ(map(file, 0, 5 * 4096), (Runs{{4096, 4096}}));
  // Runs are cut to the request and not widened to whole blocks.
  EXPECT_EQ(map(file, 4100, 10), (Runs{{4100, 10}}));
  std::unique_ptr<ri_file> two(m.root->OpenI(u"two", true));
  auto* twoFile = dynamic_cast<FileSystemDriver::FileReference*>(two.get())->Object();
  // A request of 1 MiB is cut at the file's end, 4097 and not 8192, and the two blocks come back
  // joined in one run.
  EXPECT_EQ(map(twoFile, 0, 1 << 20), (Runs{{0, 4097}}));
}

// --- refusals and damage ---------------------------------------------------

// Flips one byte of the volume at `offset`.
void FlipByte(const fs::path& volume, std::uint64_t offset) {
  std::fstream f(volume, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(static_cast<std::streamoff>(offset));
  char c = 0;
  f.get(c);
  // Reading moved the position on by one, and a file stream needs a seek between a read and a
  // write anyway.
  f.seekp(static_cast<std::streamoff>(offset));
  // XOR with a nonzero mask changes the byte whatever it held, so the damage cannot turn out to be
  // a no-op.
  f.put(static_cast<char>(c ^ 0x5A));
}


std::string Sha(const fs::path& p) { return testkit::Sha256File(p); }

TEST(ExtfsMount, FeaturesItCannotServeAreRefused) {
  struct Case {
    const char* what;
    std::vector<std::string> options;
    const char* debugfsEdit;  // applied after mke2fs, or null
  } cases[] = {
      {"inline data", {"-t", "ext4", "-O", "inline_data"}, nullptr},
      {"mmp", {"-t", "ext4", "-O", "mmp"}, nullptr},
      {"checksum seed", {"-t", "ext4", "-O", "metadata_csum_seed"}, nullptr},
      {"4 KiB blocks from block 1", {"-t", "ext4", "-b", "4096"}, "ssv first_data_block 1"},
      // No journal replay is installed here: a journal that needs recovery
      // cannot be read around.
      {"journal needs recovery", {"-t", "ext4"}, "feature needs_recovery"},
      {"not ext", {"-t", "ext4"}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::TempDir dir;
    const fs::path volume = dir / "v.img";
    testkit::MakeExt(volume, 8 * testkit::kMiB, c.options);
    // In the case that edits first_data_block, the value 1 belongs only to 1 KiB blocks, where the
    // superblock at byte 1024 is block 1. With 4 KiB blocks it lies inside block 0.
    if (c.debugfsEdit) testkit::Debugfs(volume, c.debugfsEdit, true);
    // The superblock starts at byte 1024 for every block size, which puts this byte at 1080.
    if (std::string(c.what) == "not ext") FlipByte(volume, 1024 + 0x38);  // the magic
    testkit::ImageDisk disk(volume);
    ProbeArguments a;
    a.device = &disk;
    a.sectorCount = disk.SectorCount();
    a.cacheKey = 161;
    // A refusal is a null driver, not an exception.
    EXPECT_EQ(extfs::ExtfsDriver::Probe(a), nullptr);
  }
}

// An unknown read-only-compatible feature, and sparse_super2 (backup
// superblocks where the allocator would not look for them), mount read-only.
TEST(ExtfsMount, FeaturesTheDriverCannotKeepMountButChangeNothing) {
  for (const char* feature : {"quota", "sparse_super2"}) {
    SCOPED_TRACE(feature);
    testkit::TempDir dir;
    fs::create_directories(dir / "src");
    WriteAt(dir / "src/a.txt", 0, "kept");
    const fs::path volume = dir / "v.img";
    testkit::MakeExt(volume, 8 * testkit::kMiB, {"-t", "ext4", "-O", feature}, dir / "src");
    const std::string before = Sha(volume);
    {
      ExtMount m(volume);
      EXPECT_TRUE(m.driver->ReadOnly());
      EXPECT_EQ(ReadAll(*m.root, u"a.txt"), "kept");
      EXPECT_FALSE(std::unique_ptr<rio_file>(m.Root().Create(u"new", true, nullptr)));
      // The change goes through m.Root() and the error is read from m.root, so both have to reach
      // the same directory object.
      EXPECT_EQ(m.root->LastError().GetCode(), Msg::Id::FileReadOnly);
      m.Root().CreateDir(u"d", nullptr);
      EXPECT_EQ(m.root->LastError().GetCode(), Msg::Id::FileReadOnly);
      m.Root().Remove(u"a.txt");
      EXPECT_EQ(m.root->LastError().GetCode(), Msg::Id::FileReadOnly);
      // Opening for writing succeeds even on a read-only mount; the refusal comes with the first
      // Write, on the file's own error state.
      std::unique_ptr<rio_file> f(m.Root().OpenIO(u"a.txt", true));
      ASSERT_TRUE(f);
      f->Write("x", 1);
      EXPECT_EQ(f->LastError().GetCode(), Msg::Id::FileReadOnly);
    }
    // Hashed after the mount's scope has closed, so a write made while unmounting would show as
    // well.
    EXPECT_EQ(Sha(volume), before);
  }
}

// Reads the decimal number after the first occurrence of `key`. A missing key is recorded as a
// nonfatal failure and gives 0, since a fatal assertion cannot be used in a function that returns
// a value.
std::uint64_t NumberAfter(const std::string& text, const std::string& key) {
  const auto at = text.find(key);
  EXPECT_NE(at, std::string::npos) << key;
  return at == std::string::npos ? 0 : std::stoull(text.substr(at + key.size()));
}

TEST(ExtfsDamage, ChecksumMismatchFailsOnlyTheOperationThatMeetsIt) {
  testkit::TempDir dir;
  fs::create_directories(dir / "src/dir");
  WriteAt(dir / "src/victim", 0, "inode will be damaged");
  WriteAt(dir / "src/other", 0, "untouched");
  WriteAt(dir / "src/dir/inside", 0, "behind a damaged directory block");
  const fs::path volume = dir / "v.img";
  testkit::MakeExt(volume, 8 * testkit::kMiB, {"-t", "ext4", "-b", "1024"}, dir / "src");

  // The victim's inode: its table block and offset, from debugfs.
  const std::string where = testkit::Debugfs(volume, "imap /victim");
  const std::uint64_t block = NumberAfter(where, "located at block ");
  // debugfs prints the offset within the block in hexadecimal, with a 0x prefix that base 16
  // accepts.
  const std::uint64_t offset = std::stoull(where.substr(where.find("offset ") + 7), nullptr, 16);
  // For block 42 and offset 0x580 the flipped byte is 42 * 1024 + 1408 + 16 = 44432. The factor
  // 1024 must match the -b option above. Each inode has its own checksum, so its neighbours in the
  // same table block stay readable.
  FlipByte(volume, block * 1024 + offset + 0x10);  // inside i_mtime
  // The directory's first block.
  const std::uint64_t dirBlock = std::stoull(testkit::Debugfs(volume, "bmap /dir 0"));
  FlipByte(volume, dirBlock * 1024 + 30);  // inside a name

  // Mounted only after both edits, so the driver meets the damaged bytes on its first read.
  ExtMount m(volume);
  EXPECT_EQ(ReadAll(*m.root, u"other"), "untouched");
  std::unique_ptr<i_dir::iterator> victim(m.root->GetIterator(u"victim"));
  ASSERT_TRUE(victim);  // the entry is sound; its inode is not
  // Called for its effect: it needs the inode, whose checksum does not match, and the error stays
  // on the iterator.
  victim->Size();
  EXPECT_EQ(victim->LastError().GetCode(), Msg::Id::FileCorrupted);
  EXPECT_FALSE(std::unique_ptr<ri_file>(m.root->OpenI(u"victim", true)));
  EXPECT_EQ(m.root->LastError().GetCode(), Msg::Id::FileCorrupted);
  // Here the inode of "dir" is intact and its directory block is not, so the lookup of "inside"
  // fails. The error lands on the root, the object the path was opened through.
  EXPECT_FALSE(std::unique_ptr<ri_file>(m.root->OpenI(u"dir/inside", true)));
  EXPECT_EQ(m.root->LastError().GetCode(), Msg::Id::FileCorrupted);
  // Everything else still reads.
  EXPECT_EQ(ReadAll(*m.root, u"other"), "untouched");
}

}  // namespace extfs_read_test

namespace extfs_read_test {

TEST(ExtfsMount, ProbeChainMountsExtVolumes) {
  testkit::TempDir dir;
  const fs::path volume = dir / "v.img";
  testkit::MakeExt(volume, 8 * testkit::kMiB, {"-t", "ext3", "-L", "rescue-data"});
  testkit::ImageDisk disk(volume);
  ProbeArguments a;
  a.device = &disk;
  a.sectorCount = disk.SectorCount();
  a.cacheKey = 162;
  FileSystemDriver* driver = MountProbeChainFull(a);
  ASSERT_NE(driver, nullptr);
  // `disk` is declared earlier and so outlives the root and the driver that reads from it.
  std::unique_ptr<i_dir> root(driver->OpenRootDirectory());  // the driver goes with it
  EXPECT_NE(dynamic_cast<extfs::ExtfsDriver*>(driver), nullptr);
  EXPECT_STREQ(driver->FSType(), "Ext3");
  char16_t label[32];
  root->GetVolumeLabel(label, 32);
  EXPECT_EQ(std::u16string(label), u"rescue-data");
  std::unique_ptr<i_dir> lostFound(root->OpenDir(u"lost+found"));
  label[0] = u'x';
  lostFound->GetVolumeLabel(label, 32);
  // Only the root directory answers for the volume's label; any other directory reports the
  // request as unsupported.
  EXPECT_EQ(lostFound->LastError().GetCode(), Msg::Id::FileNotSupported);
}

}  // namespace extfs_read_test

namespace extfs_read_test {

// A 256-byte inode keeps its newer fields, among them the checksum's high half and the creation
// time, after the first 128 bytes, and extra_isize says how many of those bytes are in use. At 0
// only the low 16 bits of the checksum are stored, and only they may be compared.
TEST(ExtfsDamage, InodeWithoutExtraFieldsKeepsAValidChecksum) {
  testkit::TempDir dir;
  fs::create_directories(dir / "src");
  WriteAt(dir / "src/plain", 0, "no extra fields");
  const fs::path volume = dir / "v.img";
  testkit::MakeExt(volume, 8 * testkit::kMiB, {"-t", "ext4", "-I", "256"}, dir / "src");
  // debugfs rewrites the inode with its checksum over the whole inode, the
  // high half of the checksum left out as there is no room for it.
  testkit::Debugfs(volume, "sif /plain extra_isize 0", true);
  ExtMount m(volume);
  // Opening the file reads its inode, so this fails if the checksum is compared in full.
  EXPECT_EQ(ReadAll(*m.root, u"plain"), "no extra fields");
  std::unique_ptr<i_dir::iterator> it(m.root->GetIterator(u"plain"));
  ASSERT_TRUE(it);
  EXPECT_EQ(it->CreationTime(), 0);  // no room for it
}

}  // namespace extfs_read_test
