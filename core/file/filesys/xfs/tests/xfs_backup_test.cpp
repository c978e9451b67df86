// Backups of XFS entries through the driver's pump into a recording writer,
// on version 4 and 5 volumes whose holes and attributes were made with
// xfs_db: data as one stream or as sparse blocks around holes (each sparse
// block sized by its bytes, also after a leading hole), the generic restore
// turning such a stream back into the same bytes with the holes, POSIX
// records, extended attributes of every fork form with their Linux names,
// an ACL in the Linux form, times and inode flags. Reads of the same holes
// through the file adapter, their physical locations and allocation maps.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <sstream>

#include "core/codec/allocation_map.h"
#include "core/codec/backup_stream.h"
#include "core/file/control_blocks.h"
#include "core/file/posix_dir.h"
#include "core/file/filesys/filesys_adapters.h"
#include "core/file/filesys/filesys_errors.h"
#include "core/file/filesys/xfs/tests/xfs_fixture.h"
#include "testing/backup_chunks.h"
#include "testing/thrown_code.h"

namespace xfs_backup_test {

using namespace xfs_fixture;
using Bytes = std::vector<std::uint8_t>;

constexpr auto Le32 = testkit::LeWord;
constexpr auto Le64 = testkit::LeWord64;
constexpr auto Cat = testkit::JoinBytes;
constexpr auto StreamHeader = testkit::StreamHeaderBytes;
constexpr auto SparseHeader = testkit::SparseHeaderBytes;

Bytes Slice(const std::string& s, std::size_t from, std::size_t count) {
  return Bytes(s.begin() + static_cast<std::ptrdiff_t>(from), s.begin() + static_cast<std::ptrdiff_t>(from + count));
}

constexpr std::uint32_t kBlock = 4096;
constexpr std::size_t kBigBytes = 769 * kBlock - 4089;  // 769 blocks, the last one 7 bytes
// An XFS ACL: user::rw-, group::r--, other::r--; and the Linux form of it.
const Bytes kXfsAcl = {0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 0, 0, 6, 0, 0, 0, 0, 0, 4, 0, 0,
                       0, 0, 0, 4, 0, 0, 0, 0, 0, 0x20, 0, 0, 0, 0, 0, 4, 0, 0};
const Bytes kLinuxAcl = {2, 0, 0, 0, 1, 0, 6, 0, 0, 0, 0, 0, 4, 0, 4, 0, 0, 0, 0, 0, 0x20, 0, 4, 0, 0, 0, 0, 0};

struct Image {
  std::string name;
  std::vector<std::string> options;
};

void PrintTo(const Image& image, std::ostream* os) { *os << image.name; }

std::uint64_t InodeOf(const fs::path& volume, const std::string& path) {
  // The inode number as `ls` of the parent prints it.
  const std::size_t slash = path.rfind('/');
  const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
  std::istringstream in(testkit::XfsDb(volume, {"ls " + parent}));
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string offset, inode, type, hash, length, name;
    if (fields >> offset >> inode >> type >> hash >> length >> name && name == path.substr(slash + 1))
      return std::stoull(inode);
  }
  ADD_FAILURE() << "no " << path;
  return 0;
}

// Sets attributes with xfs_db (values are runs of 'v').
void SetAttributes(const fs::path& volume, const std::string& path, const std::vector<std::string>& sets) {
  std::vector<std::string> requests = {"inode " + std::to_string(InodeOf(volume, path))};
  for (const std::string& s : sets) requests.push_back("attr_set " + s);
  testkit::XfsDb(volume, requests, true);
}

// The volume with holes and attributes, once per build and image kind.
fs::path Volume(const Image& image) {
  const fs::path folder = testkit::SharedFixture("xfs-backup-" + image.name, "4", [&](const fs::path& dir) {
    const std::string big = Pattern(kBigBytes, 9);
    const std::string full = Pattern(10000, 1);
    testkit::WriteFile(dir / "big", big);
    testkit::WriteFile(dir / "full", full);
    testkit::WriteFile(dir / "empty", "");
    using E = testkit::XfsProtoEntry;
    E root{"", 'd', 0755};
    for (const std::string name : {"holes", "head-hole", "tail-hole", "no-blocks", "late-run"}) {
      E e{name, '-', 0644};
      e.source = (dir / "big").string();
      root.children.push_back(e);
    }
    root.children.push_back(E{"full", '-', 0640, 12, 34, (dir / "full").string()});
    root.children.push_back(E{"empty", '-', 0600, 0, 0, (dir / "empty").string()});
    root.children.push_back(E{"link", 'l', 0777, 0, 0, "full"});
    root.children.push_back(E{"dev", 'c', 0600, 0, 0, "", 8, 1});
    root.children.push_back(E{"sub", 'd', 0700});
    root.children.push_back(E{"nodes", 'd', 0700});
    testkit::WriteFile(dir / "tree.proto", testkit::XfsProtoText(root));
    const fs::path volume = dir / "volume.img";
    testkit::MakeXfs(volume, kVolumeBytes, image.options, dir / "tree.proto");
    // Attributes: short form on "full" (with an ACL whose value is patched
    // in below), one leaf on "sub", a node tree with remote values on "nodes".
    SetAttributes(volume, "/full", {"-v 5 note", "-s -v 3 sec", "-r -v 4 trust", "-r -v 40 SGI_ACL_FILE"});
    std::vector<std::string> leaf;
    for (int i = 0; i < 20; ++i) leaf.push_back("-v 40 name" + std::to_string(i));
    SetAttributes(volume, "/sub", leaf);
    std::vector<std::string> node;
    for (int i = 0; i < 300; ++i) node.push_back("-v 40 name" + std::to_string(i));
    node.push_back("-r -v 3000 bigroot");
    node.push_back("-s -v 65536 huge");
    SetAttributes(volume, "/nodes", node);
    // The ACL's value bytes, then any write that makes xfs_db recompute
    // the inode's CRC.
    const std::uint64_t ino = InodeOf(volume, "/full");
    const std::string at = testkit::XfsDb(volume, {"convert inode " + std::to_string(ino) + " byte"});
    const std::uint64_t inodeByte = std::stoull(at.substr(0, at.find(' ')), nullptr, 16);
    const std::vector<std::string> inode = {"inode " + std::to_string(ino)};
    const std::uint32_t core = image.options[1].find("crc=0") == 0 ? 100 : 176;
    const std::uint64_t forkOffset = std::stoull(testkit::XfsDbField(volume, inode, "core.forkoff")) * 8;
    // Header 4; entries: note (3+4+5), sec (3+3+3), trust (3+5+4), the ACL (3+12).
    const std::uint64_t value = inodeByte + core + forkOffset + 4 + 12 + 9 + 12 + 3 + 12;
    testkit::WriteBytes(volume, value, kXfsAcl.data(), kXfsAcl.size());
    testkit::XfsDb(volume, {"inode " + std::to_string(ino), "write core.gid 34"}, true);
    // xfs_repair finds nothing wrong before the holes are made.
    const testkit::Verdict clean = testkit::CheckXfs(volume);
    ASSERT_TRUE(clean.ok) << clean.output;
    // Holes: extent records rewritten in place. "holes": blocks 0-99 and
    // 200-499 mapped where they were, the rest holes; "head-hole": 16 blocks
    // of hole, then the first 753 blocks of data; "tail-hole": the first
    // 100 blocks only; "no-blocks": no extent at all.
    auto edit = [&](const std::string& name, const std::vector<std::string>& writes) {
      std::vector<std::string> requests = {"inode " + std::to_string(InodeOf(volume, "/" + name))};
      requests.insert(requests.end(), writes.begin(), writes.end());
      testkit::XfsDb(volume, requests, true);
    };
    // The data fork is "u3" in version 3 inodes, "u" before.
    const std::string fork = image.options[1].find("crc=0") == 0 ? "u" : "u3";
    const std::string start = testkit::XfsDbField(volume, {"inode " + std::to_string(InodeOf(volume, "/holes"))},
                                                  fork + ".bmx[0].startblock");
    ASSERT_FALSE(start.empty());
    const std::string bmx = "write " + fork + ".bmx";
    edit("holes", {"write core.nextents 2", bmx + "[0].blockcount 100", bmx + "[1].startoff 200",
                   bmx + "[1].startblock " + std::to_string(std::stoull(start) + 200), bmx + "[1].blockcount 300",
                   "write core.nblocks 400"});
    // "late-run": a hole after block 99, then data from block 200 to the end.
    const std::string lateStart = testkit::XfsDbField(
        volume, {"inode " + std::to_string(InodeOf(volume, "/late-run"))}, fork + ".bmx[0].startblock");
    edit("late-run", {"write core.nextents 2", bmx + "[0].blockcount 100", bmx + "[1].startoff 200",
                      bmx + "[1].startblock " + std::to_string(std::stoull(lateStart) + 200),
                      bmx + "[1].blockcount 569", "write core.nblocks 669"});
    edit("head-hole", {bmx + "[0].startoff 16", bmx + "[0].blockcount 753", "write core.nblocks 753"});
    edit("tail-hole", {bmx + "[0].blockcount 100", "write core.nblocks 100"});
    edit("no-blocks", {"write core.nextents 0", "write core.nblocks 0"});
    edit("empty", {"write core.immutable 1", "write core.nodump 1"});
  });
  return folder / "volume.img";
}

const std::vector<Image>& Images() {
  static const std::vector<Image> images = {{"v5", {"-m", "crc=1,bigtime=0"}}, {"v4", {"-m", "crc=0"}}};
  return images;
}

// The chunks of one entry of the root, backed up through the adapter.
std::vector<testkit::BackupChunk> BackUp(XfsMount& m, const char16_t* name, std::uint32_t flags = 0) {
  return testkit::BackUpEntry(m.Root(), name, flags);
}

// Attribute records: name -> value.
std::map<std::string, Bytes> Records(const Bytes& bytes) {
  std::map<std::string, Bytes> out;
  for (std::size_t at = 0; at < bytes.size();) {
    if (bytes.size() - at < 10) {
      ADD_FAILURE() << "short record at " << at;
      break;
    }
    const auto head = Codec::ViewOver<Codec::Backup::ConstXattrRecordHeadView>(&bytes[at]);
    const std::size_t nameSize = head.NameSize();
    const std::uint64_t valueSize = head.ValueSize();
    if (nameSize == 0 || at + 10 + nameSize + valueSize > bytes.size() || bytes[at + 10 + nameSize - 1] != 0) {
      ADD_FAILURE() << "bad record at " << at;
      break;
    }
    const std::string name(reinterpret_cast<const char*>(&bytes[at + 10]), nameSize - 1);
    const auto value = bytes.begin() + static_cast<std::ptrdiff_t>(at + 10 + nameSize);
    out[name] = Bytes(value, value + static_cast<std::ptrdiff_t>(valueSize));
    at += 10 + nameSize + valueSize;
  }
  return out;
}

class XfsBackup : public ::testing::TestWithParam<Image> {};

TEST_P(XfsBackup, DataAsOneStreamOrAsSparseBlocksSizedByTheirBytes) {
  XfsMount m(Volume(GetParam()));
  const std::string big = Pattern(kBigBytes, 9);
  const std::string full = Pattern(10000, 1);

  auto chunks = BackUp(m, u"full");
  ASSERT_EQ(KindsOf(chunks), (std::vector<std::uint32_t>{1, 2, 6, 7, 5}));
  EXPECT_EQ(chunks[0].bytes, Le32(0));
  EXPECT_EQ(chunks[1].bytes, Cat({StreamHeader(1, 0, 10000), Slice(full, 0, 10000)}));
  EXPECT_EQ(chunks[2].bytes, Cat({Le32(20), Le32(0), Le32(12), Le32(34), Le32(0640)}));

  // Data, hole, data, hole to the end.
  auto holes = ByKind(BackUp(m, u"holes"));
  EXPECT_EQ(holes[2], Cat({StreamHeader(1, 8, 0), SparseHeader(100 * kBlock + 8, 0), Slice(big, 0, 100 * kBlock),
                           SparseHeader(300 * kBlock + 8, 200 * kBlock), Slice(big, 200 * kBlock, 300 * kBlock),
                           SparseHeader(8, kBigBytes)}));
  // A leading hole: the run's size counts bytes up to the end of the file.
  auto head = ByKind(BackUp(m, u"head-hole"));
  const std::size_t headBytes = kBigBytes - 16 * kBlock;
  EXPECT_EQ(head[2], Cat({StreamHeader(1, 8, 0), SparseHeader(headBytes + 8, 16 * kBlock), Slice(big, 0, headBytes)}));
  auto tail = ByKind(BackUp(m, u"tail-hole"));
  EXPECT_EQ(tail[2], Cat({StreamHeader(1, 8, 0), SparseHeader(100 * kBlock + 8, 0), Slice(big, 0, 100 * kBlock),
                          SparseHeader(8, kBigBytes)}));
  // A later run that ends with the file: its size counts up to the end, and
  // no sparse block follows it.
  auto late = ByKind(BackUp(m, u"late-run"));
  EXPECT_EQ(late[2], Cat({StreamHeader(1, 8, 0), SparseHeader(100 * kBlock + 8, 0), Slice(big, 0, 100 * kBlock),
                          SparseHeader(kBigBytes - 200 * kBlock + 8, 200 * kBlock),
                          Slice(big, 200 * kBlock, kBigBytes - 200 * kBlock)}));
  auto none = ByKind(BackUp(m, u"no-blocks"));
  EXPECT_EQ(none[2], Cat({StreamHeader(1, 8, 0), SparseHeader(8, kBigBytes)}));

  // An empty file: one empty data stream; its flags come last.
  auto empty = BackUp(m, u"empty");
  ASSERT_EQ(KindsOf(empty), (std::vector<std::uint32_t>{1, 2, 6, 5, 8}));
  EXPECT_EQ(empty[1].bytes, StreamHeader(1, 0, 0));
  EXPECT_EQ(empty[4].bytes, Le32(0x10 | 0x40));
  // Data left out.
  EXPECT_EQ(KindsOf(BackUp(m, u"holes", 0x4)), (std::vector<std::uint32_t>{1, 6, 5}));
}

TEST_P(XfsBackup, TheGenericRestoreMakesTheSameBytesWithTheHoles) {
  XfsMount m(Volume(GetParam()));
  testkit::TempDir out;
  std::unique_ptr<posix_dir> target(posix_dir::Open(out.path().string()));
  ASSERT_TRUE(target);
  for (const std::u16string name : {u"holes", u"head-hole", u"tail-hole", u"late-run", u"no-blocks", u"full"}) {
    SCOPED_TRACE(Common::WideToUtf8(name));
    testkit::ChunkListReader reader(BackUp(m, name.c_str()));
    restore_request request;
    request.reader = &reader;
    bool restart = false;
    const Common::Error e = RestoreFile(target.get(), name.c_str(), request, false, &restart);
    ASSERT_FALSE(e.HasError()) << std::hex << e.GetCode();
    const fs::path restored = out / Common::WideToUtf8(name);
    const std::vector<std::uint8_t> bytes = testkit::ReadFile(restored);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), ReadAll(m.Root(), name));
    if (name != u"full") {
      struct stat st {};
      ASSERT_EQ(::stat(restored.c_str(), &st), 0);
      EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, bytes.size()) << "the holes were written";
    }
  }
}

TEST_P(XfsBackup, ExtendedAttributesOfEveryForm) {
  const fs::path volume = Volume(GetParam());
  XfsMount m(volume);
  // Short form with an ACL.
  auto full = Records(ByKind(BackUp(m, u"full"))[7]);
  EXPECT_EQ(full.size(), 4u);
  EXPECT_EQ(full["user.note"], Bytes(5, 'v'));
  EXPECT_EQ(full["security.sec"], Bytes(3, 'v'));
  EXPECT_EQ(full["trusted.trust"], Bytes(4, 'v'));
  EXPECT_EQ(full["system.posix_acl_access"], kLinuxAcl);
  // One leaf.
  EXPECT_EQ(testkit::XfsDbField(volume, {"inode " + std::to_string(InodeOf(volume, "/sub"))}, "core.aformat"),
            "2 (extents)");
  auto sub = Records(ByKind(BackUp(m, u"sub"))[7]);
  EXPECT_EQ(sub.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(sub["user.name" + std::to_string(i)], Bytes(40, 'v')) << i;
  // Nodes over many leaves, with remote values up to the largest.
  const std::vector<std::string> nodesFork = {"inode " + std::to_string(InodeOf(volume, "/nodes")), "ablock 0"};
  const std::string magic = GetParam().name == "v5" ? "hdr.info.hdr.magic" : "hdr.info.magic";
  EXPECT_EQ(testkit::XfsDbField(volume, nodesFork, magic), GetParam().name == "v5" ? "0x3ebe" : "0xfebe");
  const auto nodeChunks = BackUp(m, u"nodes");
  auto nodes = Records(ByKind(nodeChunks)[7]);
  EXPECT_EQ(nodes.size(), 302u);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(nodes["user.name" + std::to_string(i)], Bytes(40, 'v')) << i;
  EXPECT_EQ(nodes["trusted.bigroot"], Bytes(3000, 'v'));
  EXPECT_EQ(nodes["security.huge"], Bytes(65536, 'v'));
  EXPECT_EQ(ByKind(nodeChunks)[1], Le32(0x10));
  // Without an attribute fork, the POSIX record is followed by the times.
  EXPECT_EQ(KindsOf(BackUp(m, u"link")), (std::vector<std::uint32_t>{1, 6, 5}));
}

TEST_P(XfsBackup, PosixRecordsOfLinksAndDevices) {
  XfsMount m(Volume(GetParam()));
  auto link = BackUp(m, u"link");
  ASSERT_EQ(link.size(), 3u);
  EXPECT_EQ(link[1].bytes, Cat({Le32(32), Le32(5), Le32(0), Le32(0), Le32(0777),
                                Bytes{4, 0, 'f', 0, 'u', 0, 'l', 0, 'l', 0, 0, 0}}));
  auto dev = BackUp(m, u"dev");
  ASSERT_EQ(dev.size(), 3u);
  EXPECT_EQ(dev[1].bytes, Cat({Le32(28), Le32(1), Le32(0), Le32(0), Le32(0600), Le32(8), Le32(1)}));
  // The times: modification and creation, as the iterator gives them.
  std::unique_ptr<i_dir::iterator> it(m.Root().GetIterator(u"link"));
  ASSERT_TRUE(it);
  EXPECT_EQ(link[2].bytes, Cat({Le64(static_cast<std::uint64_t>(it->ModificationTime())),
                                Le64(static_cast<std::uint64_t>(it->CreationTime()))}));
}

TEST_P(XfsBackup, HolesReadAsZerosAndLocateAsAllOnes) {
  XfsMount m(Volume(GetParam()));
  std::string want = Pattern(kBigBytes, 9);
  std::fill(want.begin() + 100 * kBlock, want.begin() + 200 * kBlock, '\0');
  std::fill(want.begin() + 500 * kBlock, want.end(), '\0');
  EXPECT_TRUE(ReadAll(m.Root(), u"holes") == want);
  std::unique_ptr<ri_file> f(m.Root().OpenI(u"holes", true));
  ASSERT_TRUE(f);
  // Reads that start in a hole and end in data, and past the end.
  std::string piece(3 * kBlock, 'x');
  std::uint32_t done = 0;
  f->SeekSet(199 * kBlock + 100);
  f->Read(piece.data(), static_cast<std::uint32_t>(piece.size()), done);
  EXPECT_EQ(done, piece.size());
  EXPECT_TRUE(piece == want.substr(199 * kBlock + 100, piece.size()));
  f->SeekSet(kBigBytes - 3);
  f->Read(piece.data(), 100, done);
  EXPECT_EQ(done, 3u);

  auto* object = dynamic_cast<FileSystemDriver::FileReference*>(f.get());
  ASSERT_NE(object, nullptr);
  const std::uint64_t spb = kBlock / 512;
  std::uint64_t sector = 0, run = 0;
  // In the first hole: all ones up to the next extent.
  object->Object()->GetPhysLocation(150 * kBlock + 512, sector, run);
  EXPECT_EQ(sector, ~std::uint64_t{0});
  EXPECT_EQ(run, 50 * spb - 1);
  // In the trailing hole: up to the end of the file's blocks.
  object->Object()->GetPhysLocation(600 * kBlock, sector, run);
  EXPECT_EQ(sector, ~std::uint64_t{0});
  EXPECT_EQ(run, 169 * spb);
  // In data: where xfs_db says the block lies.
  object->Object()->GetPhysLocation(250 * kBlock, sector, run);
  EXPECT_EQ(run, 250 * spb);
  std::uint64_t first = 0, count = 0;
  object->Object()->GetPhysLocation(0, first, count);
  EXPECT_EQ(sector, first + 250 * spb);
  // The allocation map: the two runs in bytes.
  std::unique_ptr<std::uint8_t, decltype(&std::free)> map(
      static_cast<std::uint8_t*>(object->Object()->GetAllocationMap(50 * kBlock, kBigBytes)), &std::free);
  ASSERT_EQ(Codec::ViewOver<Codec::ConstAllocationMapHeadView>(map.get()).Count(), 2u);
  const auto run0 = Codec::ViewOver<Codec::ConstAllocationMapEntryView>(map.get() + Codec::AllocationMapHeadView::kSize);
  const auto run1 = Codec::ViewOver<Codec::ConstAllocationMapEntryView>(
      map.get() + Codec::AllocationMapHeadView::kSize + Codec::AllocationMapEntryView::kSize);
  EXPECT_EQ(run0.Offset(), 50u * kBlock);
  EXPECT_EQ(run0.Length(), 50u * kBlock);
  EXPECT_EQ(run1.Offset(), 200u * kBlock);
  EXPECT_EQ(run1.Length(), 300u * kBlock);
  // GetPhysLocation refuses offsets off a sector and past the end.
  EXPECT_EQ(testkit::ThrownCode([&] { object->Object()->GetPhysLocation(100, sector, run); }), Msg::Id::FileEndOfFile);
  EXPECT_EQ(testkit::ThrownCode([&] { object->Object()->GetPhysLocation(kBigBytes + 512, sector, run); }),
            Msg::Id::FileEndOfFile);
}

INSTANTIATE_TEST_SUITE_P(Images, XfsBackup, ::testing::ValuesIn(Images()),
                         [](const ::testing::TestParamInfo<Image>& suite) { return suite.param.name; });

TEST(XfsAcl, ConvertedToTheLinuxFormOrRefused) {
  std::vector<std::uint8_t> out(64, 0xEE);
  std::uint8_t* at = out.data();
  xfs::ConvertACL(at, kXfsAcl.data(), static_cast<std::uint32_t>(kXfsAcl.size()));
  EXPECT_EQ(at - out.data(), 4 + 8 * 3);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 28), kLinuxAcl);
  EXPECT_EQ(xfs::ConvertedACLSize(40), 28u);
  // A size that is not 4 + 12n, or a count that does not match it.
  Bytes wrongCount = kXfsAcl;
  wrongCount[3] = 2;
  at = out.data();
  EXPECT_EQ(testkit::ThrownCode([&] { xfs::ConvertACL(at, wrongCount.data(), 40); }), Msg::Id::FileCorrupted);
  EXPECT_EQ(testkit::ThrownCode([&] { xfs::ConvertACL(at, kXfsAcl.data(), 39); }), Msg::Id::FileCorrupted);
}

TEST(XfsNames, NamespacesAndInodeFlags) {
  struct Case {
    std::uint8_t flags;
    std::string stored, linux;
    bool acl;
  };
  const std::vector<Case> cases = {
      {0, "note", "user.note", false},
      {0x02, "trust", "trusted.trust", false},
      {0x04, "selinux", "security.selinux", false},
      {0x02, "SGI_ACL_FILE", "system.posix_acl_access", true},
      {0x02, "SGI_ACL_DEFAULT", "system.posix_acl_default", true},
      {0x00, "SGI_ACL_FILE", "user.SGI_ACL_FILE", false},
      {0x06, "SGI_ACL_FILE", "security.SGI_ACL_FILE", false},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> out(64, 0xEE);
    std::uint8_t* at = out.data();
    const auto* name = reinterpret_cast<const std::uint8_t*>(c.stored.data());
    EXPECT_EQ(xfs::MakeXAttrName(c.flags, name, static_cast<std::uint32_t>(c.stored.size()), at), c.acl) << c.linux;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data())), c.linux);
    EXPECT_EQ(at - out.data(), static_cast<std::ptrdiff_t>(c.linux.size() + 1));
  }
  EXPECT_EQ(xfs::ToLinuxInodeFlags(0x08 | 0x10 | 0x20 | 0x40 | 0x80 | 0x07 | 0x100), 0x10u | 0x20 | 0x08 | 0x80 | 0x40);
}

}  // namespace xfs_backup_test
