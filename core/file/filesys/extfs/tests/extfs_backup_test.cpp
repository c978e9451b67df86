// Backups of ext entries through the driver's pump into a recording writer:
// the chunk order, data as one stream or as sparse stretches around holes,
// POSIX records of links and devices, and extended attributes (an ACL set by
// debugfs comes out in the xattr form it was given in).
#include <gtest/gtest.h>

#include <fstream>

#include "core/file/control_blocks.h"
#include "core/file/copy.h"
#include "core/file/posix_dir.h"
#include "testing/ext_driver_mount.h"
#include "core/file/filesys/filesys_errors.h"
#include "testing/backup_chunks.h"

namespace extfs_backup_test {

using testkit::ExtMount;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Checks the byte stream a backup produces for ext entries. BackupVolume builds a small image from
// host files, ExtMount opens it through the driver, and BackUp sends one entry into a recorder
// whose chunks are compared with bytes assembled by the little-endian helpers. The image has to be
// finished before it is mounted. The last test instead copies a whole tree back to the host and
// compares it with its source.
Bytes Le32(std::uint32_t v) { return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)}; }
Bytes Le64(std::uint64_t v) {
  Bytes b = Le32(static_cast<std::uint32_t>(v));
  const Bytes h = Le32(static_cast<std::uint32_t>(v >> 32));
  b.insert(b.end(), h.begin(), h.end());
  return b;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// The header is 20 bytes: two 4-byte words, the 8-byte size of what follows, and a last word that
// is zero here.
Bytes StreamHeader(std::uint32_t id, std::uint32_t attributes, std::uint64_t size) {
  return Cat({Le32(id), Le32(attributes), Le64(size), Le32(0)});
}
// The size counts the 8-byte offset as well as the data, so a 4096-byte stretch is announced as
// 4104 and one without data as 8.
Bytes SparseHeader(std::uint64_t size, std::uint64_t offset) { return Cat({StreamHeader(9, 8, size), Le64(offset)}); }
// The seed shifts the whole sequence, so files made with different seeds cannot be mistaken for
// each other.
Bytes Pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + seed);
  return b;
}
void WriteFileAt(const fs::path& path, std::uint64_t offset, const Bytes& data, std::uint64_t size) {
  { std::ofstream create(path, std::ios::binary | std::ios::app); }
  // This mode neither creates nor empties a file, which is why the file is created beforehand.
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  // Seeking past the end before writing leaves the skipped range unwritten, which makes a leading
  // hole where the host file system supports them.
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  f.close();
  // Done after the close, so the buffered data is already in the file. Growing it adds a tail that
  // was never written, and so a trailing hole.
  fs::resize_file(path, size);
}

// The chunks of one entry of the root, backed up through the adapter.
std::vector<testkit::BackupChunk> BackUp(ExtMount& m, const char16_t* name, std::uint32_t flags = 0) {
  std::unique_ptr<i_dir::iterator> it(m.root->GetIterator(name));
  EXPECT_TRUE(it);
  // The empty result makes the caller's comparison of chunk kinds fail, instead of a null iterator
  // being used here.
  if (!it) return {};
  std::unique_ptr<file_identifier> id(it->GetIdentifier());
  testkit::ChunkRecorder recorder;
  BackupControlBlock block;
  block.writer = &recorder;
  block.flags = flags;
  // The block only borrows the identifier and the recorder, so both have to outlive the IOCTL
  // call.
  block.entry = id.get();
  m.root->IOCTL(&block);
  // A failed backup shows up as an error recorded in the adapter, so it is checked before the
  // chunks are used.
  EXPECT_FALSE(m.root->Failed()) << std::hex << m.root->LastError().GetCode();
  return recorder.chunks;
}

// The member order matters: dir is constructed before volume, whose path is built from it, and is
// destroyed after it.
struct BackupVolume {
  testkit::TempDir dir;
  fs::path volume = dir / "v.img";
  // Two full 4096-byte blocks and 1808 bytes more, so the stream size has to come from the file
  // size and not from the block count.
  Bytes full = Pattern(10000, 1);
  Bytes second = Pattern(4096, 2);
  BackupVolume() {
    fs::create_directories(dir / "src");
    WriteFileAt(dir / "src/full", 0, full, full.size());
    WriteFileAt(dir / "src/tail-hole", 0, second, 8192);  // block 1 a hole
    WriteFileAt(dir / "src/head-hole", 4096, second, 8192);  // block 0 a hole
    WriteFileAt(dir / "src/odd-tail-hole", 0, second, 8000);  // ends inside a hole
    WriteFileAt(dir / "src/empty", 0, {}, 0);
    fs::create_symlink("full", dir / "src/link");
    // The block size equals the length of the second pattern, so data and holes meet exactly at a
    // block boundary.
    testkit::MakeExt(volume, 8 * testkit::kMiB, {"-t", "ext4", "-b", "4096"}, dir / "src");
    // Added inside the image because creating a device node on the host normally needs privileges.
    testkit::Debugfs(volume, "mknod dev c 8 1", true);
  }
};

TEST(ExtfsBackup, DataAsOneStreamOrAsSparseStretches) {
  BackupVolume v;
  ExtMount m(v.volume);

  auto chunks = BackUp(m, u"full");
  ASSERT_EQ(KindsOf(chunks), (std::vector<std::uint32_t>{1, 6, 2, 5, 8}));
  EXPECT_EQ(chunks[0].bytes, Le32(0));
  // Without holes the data is a single stream: one header with the full size, then the bytes.
  EXPECT_EQ(chunks[2].bytes, Cat({StreamHeader(1, 0, 10000), v.full}));

  chunks = BackUp(m, u"tail-hole");
  ASSERT_EQ(KindsOf(chunks), (std::vector<std::uint32_t>{1, 6, 2, 5, 8}));
  // The closing stretch has no data; its offset of 8192 conveys the file size, which the hole
  // would otherwise hide.
  EXPECT_EQ(chunks[2].bytes, Cat({SparseHeader(4096 + 8, 0), v.second, SparseHeader(8, 8192)}));

  chunks = BackUp(m, u"odd-tail-hole");
  ASSERT_EQ(KindsOf(chunks), (std::vector<std::uint32_t>{1, 6, 2, 5, 8}));
  // The end is the exact size of 8000, not rounded up to a block.
  EXPECT_EQ(chunks[2].bytes, Cat({SparseHeader(4096 + 8, 0), v.second, SparseHeader(8, 8000)}));

  chunks = BackUp(m, u"head-hole");
  ASSERT_EQ(KindsOf(chunks), (std::vector<std::uint32_t>{1, 6, 2, 5, 8}));
  // The data starts at 4096 and reaches the end at 8192, so no closing stretch is needed.
  EXPECT_EQ(chunks[2].bytes, Cat({SparseHeader(4096 + 8, 4096), v.second}));

  // No data chunk for an empty file, nor when the data is left out.
  EXPECT_EQ(KindsOf(BackUp(m, u"empty")), (std::vector<std::uint32_t>{1, 6, 5, 8}));
  EXPECT_EQ(KindsOf(BackUp(m, u"full", 0x4)), (std::vector<std::uint32_t>{1, 6, 5, 8}));
}

TEST(ExtfsBackup, PosixRecordsOfLinksDevicesAndDirectories) {
  BackupVolume v;
  ExtMount m(v.volume);
  auto link = BackUp(m, u"link");
  // The target travels in the POSIX record, not in a data chunk. Its length of 32 is 20 bytes of
  // fixed words, a 2-byte count, 8 bytes of text and a 2-byte zero.
  ASSERT_EQ(KindsOf(link), (std::vector<std::uint32_t>{1, 6, 5, 8}));
  // length, type 5, uid, gid, permissions 0777, 4 units "full" and a zero.
  EXPECT_EQ(link[1].bytes, Cat({Le32(32), Le32(5), Le32(0), Le32(0), Le32(0777),
                                Bytes{4, 0, 'f', 0, 'u', 0, 'l', 0, 'l', 0, 0, 0}}));
  auto dev = BackUp(m, u"dev");
  ASSERT_EQ(KindsOf(dev), (std::vector<std::uint32_t>{1, 6, 5, 8}));
  // The length of 28 is the 20 fixed bytes plus two device words. The owner and permission words
  // between the two compared slices are left unchecked.
  EXPECT_EQ(Bytes(dev[1].bytes.begin(), dev[1].bytes.begin() + 8), Cat({Le32(28), Le32(1)}));
  // Major 8 and minor 1, as given to mknod, each in a word of its own.
  EXPECT_EQ(Bytes(dev[1].bytes.begin() + 20, dev[1].bytes.end()), Cat({Le32(8), Le32(1)}));
  auto lost = BackUp(m, u"lost+found");
  ASSERT_FALSE(lost.empty());
  // A directory sets 0x10 in the first chunk, where the regular file above has 0.
  EXPECT_EQ(lost[0].bytes, Le32(0x10));
}

TEST(ExtfsBackup, ExtendedAttributesAndAclsInTheXattrForm) {
  BackupVolume v;
  // An access ACL in the xattr form: user::rw-, user:1000:rw-, group::r--,
  // mask::rw-, other::r--.
  const Bytes acl = Cat({Le32(2), Bytes{1, 0, 6, 0}, Le32(0xFFFFFFFF), Bytes{2, 0, 6, 0}, Le32(1000),
                         Bytes{4, 0, 4, 0}, Le32(0xFFFFFFFF), Bytes{0x10, 0, 6, 0}, Le32(0xFFFFFFFF),
                         Bytes{0x20, 0, 4, 0}, Le32(0xFFFFFFFF)});
  {
    // The value goes through a file because it contains zero bytes, which a command line cannot
    // carry. The enclosing block closes the file before debugfs reads it.
    std::ofstream out(v.dir / "acl.bin", std::ios::binary);
    out.write(reinterpret_cast<const char*>(acl.data()), static_cast<std::streamsize>(acl.size()));
  }
  testkit::Debugfs(v.volume, "ea_set -f " + (v.dir / "acl.bin").string() + " /full system.posix_acl_access", true);
  testkit::Debugfs(v.volume, "ea_set /full user.note backed-up-value", true);
  // Stored on disk in the ext form (28 bytes: header, 4 short and 1 full entry).
  ASSERT_NE(testkit::Debugfs(v.volume, "ea_list /full").find("system.posix_acl_access"), std::string::npos);
  ASSERT_TRUE(testkit::CheckExt(v.volume).ok);

  // Mounted only after the debugfs changes, so the driver reads the finished image.
  ExtMount m(v.volume);
  auto chunks = BackUp(m, u"full");
  // The attribute chunk comes before the data, so it is index 2 here and the data moves to index
  // 3.
  ASSERT_EQ(KindsOf(chunks), (std::vector<std::uint32_t>{1, 6, 7, 2, 5, 8}));
  // Records: name size with its zero (16), value size (64), name, value.
  std::map<std::string, Bytes> attributes;
  const Bytes& x = chunks[2].bytes;
  // A record starts with 10 fixed bytes, a 2-byte name size and an 8-byte value size. For
  // user.note the step is 10 + 10 + 15 = 35 bytes.
  for (std::size_t at = 0; at + 10 <= x.size();) {
    const std::size_t nameSize = x[at] | (x[at + 1] << 8);
    std::uint64_t valueSize = 0;
    // Goes from the highest byte down, since the size is stored little-endian.
    for (int i = 7; i >= 0; --i) valueSize = (valueSize << 8) | x[at + 2 + i];
    // Stops the test before a wrong size could make the copies below read past the chunk.
    ASSERT_LE(at + 10 + nameSize + valueSize, x.size());
    const std::string name(reinterpret_cast<const char*>(&x[at + 10]), nameSize - 1);
    attributes[name] = Bytes(x.begin() + static_cast<long>(at + 10 + nameSize),
                             x.begin() + static_cast<long>(at + 10 + nameSize + valueSize));
    at += 10 + nameSize + valueSize;
  }
  // The 44 bytes given to debugfs have to come back unchanged, although the volume stores the ACL
  // in the shorter ext form.
  EXPECT_EQ(attributes["system.posix_acl_access"], acl);
  const std::string note = "backed-up-value";
  EXPECT_EQ(attributes["user.note"], Bytes(note.begin(), note.end()));
}

TEST(ExtfsBackup, TreeCopiedToAHostFolderEqualsItsSource) {
  testkit::TempDir dir;
  const fs::path tree = dir / "src/tree";
  fs::create_directories(tree / "sub/deeper");
  WriteFileAt(tree / "sub/deeper/file", 0, Pattern(70000, 5), 70000);
  // Data from 8192 to 13192 in a file of 40000 bytes leaves unwritten ranges on both sides.
  WriteFileAt(tree / "holes", 8192, Pattern(5000, 6), 40000);
  WriteFileAt(tree / "empty", 0, {}, 0);
  fs::create_symlink("../holes", tree / "sub/up");
  const fs::path volume = dir / "v.img";
  testkit::MakeExt(volume, 8 * testkit::kMiB, {"-t", "ext4"}, dir / "src");
  ExtMount m(volume);
  std::unique_ptr<i_dir> source(m.root->OpenDir(u"tree"));
  fs::create_directories(dir / "out/tree");
  std::unique_ptr<posix_dir> target(posix_dir::Open((dir / "out/tree").string()));
  ASSERT_TRUE(target);
  bool restart = false;
  const Common::Error e = AdvancedCopyDirs(source.get(), target.get(), &restart, nullptr);
  ASSERT_FALSE(e.HasError()) << std::hex << e.GetCode();
  // Links are compared by their targets instead of being followed. Times and permissions are not
  // part of this comparison, so they are checked separately below.
  const testkit::RunResult diff =
      testkit::Run({"diff", "-r", "--no-dereference", tree.string(), (dir / "out/tree").string()});
  EXPECT_EQ(diff.exitCode, 0) << diff.out << diff.err;
  // Times and permissions came along too.
  EXPECT_EQ(fs::status(dir / "out/tree/sub/deeper/file").permissions(), fs::status(tree / "sub/deeper/file").permissions());
  // mke2fs keeps whole seconds.
  auto seconds = [](const fs::path& p) {
    // Both sides are rounded down, so a fraction of a second kept by the host does not count as a
    // difference.
    return std::chrono::floor<std::chrono::seconds>(fs::last_write_time(p).time_since_epoch()).count();
  };
  EXPECT_EQ(seconds(dir / "out/tree/holes"), seconds(tree / "holes"));
}

}  // namespace extfs_backup_test
