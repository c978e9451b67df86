// The XFS driver reading volumes that mkfs.xfs made from one protofile, on
// version 4 and 5 volumes with several block, directory-block and inode
// sizes: every listing equals xfs_db's (directories of every form), every
// file's bytes equal the source's, links and device nodes read back as made,
// and the inode getters equal xfs_db's fields. Then the refusals of the
// mount and of damaged inodes.
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <set>
#include <sstream>

#include "core/file/filesys/filesys_errors.h"
#include "core/file/filesys/mount/mount.h"
#include "core/file/filesys/xfs/tests/xfs_fixture.h"
#include "core/common/checksum.h"
#include "testing/thrown_code.h"

namespace xfs_read_test {

using namespace xfs_fixture;

struct DbEntry {
  std::uint64_t inode = 0;
  std::string type;
};

// `xfs_db ls` of a directory, without "." and "..".
std::map<std::string, DbEntry> DbList(const fs::path& volume, const std::string& path) {
  std::map<std::string, DbEntry> out;
  std::istringstream in(testkit::XfsDb(volume, {"ls " + path}));
  std::string line;
  while (std::getline(in, line)) {
    // offset inode type hash namelen name (status)
    std::istringstream fields(line);
    std::string offset, inode, type, hash, length, name;
    if (!(fields >> offset >> inode >> type >> hash >> length >> name)) continue;
    if (name == "." || name == "..") continue;
    out[name] = {std::stoull(inode), type};
  }
  return out;
}

int TypeCode(const std::string& type) {
  static const std::map<std::string, int> codes = {
      {"directory", FileType::kDirectory}, {"regular", FileType::kRegular},   {"symlink", FileType::kSymLinkFile},
      {"chardev", FileType::kCharDevice},  {"blkdev", FileType::kBlockDevice}, {"fifo", FileType::kFifo},
      {"socket", FileType::kSocket}};
  const auto found = codes.find(type);
  return found == codes.end() ? -1 : found->second;
}

// A directory's source entries by name: the large directories hold tens of
// thousands, too many to search one by one for each entry listed.
std::map<std::string, const testkit::XfsProtoEntry*> ByName(const testkit::XfsProtoEntry& dir) {
  std::map<std::string, const testkit::XfsProtoEntry*> out;
  for (const auto& child : dir.children) out.emplace(child.name, &child);
  return out;
}

struct Walked {
  int files = 0, dirs = 0, links = 0, devices = 0, entries = 0;
  // The contents of the source files, read once each: thousands of entries
  // share one empty source.
  std::map<std::string, std::string> sources;
  // mkfs.xfs 6.1 writes the blocks of a version 5 protofile's symbolic link
  // without their header (xfs_repair -n: "bad symlink header"); such links
  // must read as corrupted.
  bool headerlessLinks = false;
};

void WalkAndCompare(i_dir& dir, const std::string& path, const fs::path& volume,
                    const testkit::XfsProtoEntry& source, Walked& walked) {
  const auto expected = DbList(volume, path);
  std::set<std::string> seen;
  const auto sourceByName = ByName(source);
  std::unique_ptr<i_dir::iterator> it(dir.GetIterator());
  ASSERT_FALSE(dir.Failed()) << path << ": " << std::hex << dir.LastError().GetCode();
  for (; it && !it->Failed(); it->Next()) {
    const std::string name = Common::WideToUtf8(it->FileName());
    SCOPED_TRACE(path + " " + name);
    ASSERT_NE(name, ".");
    ASSERT_NE(name, "..");
    const auto e = expected.find(name);
    ASSERT_NE(e, expected.end());
    ASSERT_TRUE(seen.insert(name).second) << "listed twice";
    ++walked.entries;
    EXPECT_EQ(it->InodeId(), e->second.inode);
    EXPECT_EQ(it->FileType(), TypeCode(e->second.type));
    const auto found = sourceByName.find(name);
    ASSERT_NE(found, sourceByName.end());
    const testkit::XfsProtoEntry* src = found->second;
    EXPECT_EQ(static_cast<std::uint32_t>(it->UnixPermissions()), src->mode & 0xFFF);
    EXPECT_EQ(static_cast<std::uint32_t>(it->OwnerID()), src->uid);
    EXPECT_EQ(static_cast<std::uint32_t>(it->GroupID()), src->gid);
    switch (src->type) {
      case 'd': {
        ++walked.dirs;
        std::unique_ptr<i_dir> sub(dir.OpenDir(it.get()));
        ASSERT_TRUE(sub);
        WalkAndCompare(*sub, path == "/" ? "/" + name : path + "/" + name, volume, *src, walked);
        break;
      }
      case '-': {
        ++walked.files;
        auto [cached, first] = walked.sources.try_emplace(src->source);
        if (first) {
          const std::vector<std::uint8_t> bytes = testkit::ReadFile(src->source);
          cached->second.assign(bytes.begin(), bytes.end());
        }
        const std::string& want = cached->second;
        EXPECT_EQ(it->Size(), want.size());
        // Only the few files with data: the thousands of empty entries add nothing.
        if (!want.empty() || name == "empty") EXPECT_EQ(ReadAll(dir, it->FileName()), want);
        break;
      }
      case 'l':
        ++walked.links;
        EXPECT_EQ(it->Size(), src->source.size());
        if (walked.headerlessLinks && name != "local-link") {
          // On an iterator of its own: the error stays with it.
          std::unique_ptr<i_dir::iterator> one(dir.GetIterator(it->FileName().c_str()));
          ASSERT_TRUE(one);
          EXPECT_TRUE(one->SymbolicLinkTarget().empty());
          EXPECT_EQ(one->LastError().GetCode(), Msg::Id::FileCorrupted);
        } else {
          EXPECT_EQ(Common::WideToUtf8(it->SymbolicLinkTarget()), src->source);
        }
        break;
      case 'c':
      case 'b':
        ++walked.devices;
        EXPECT_EQ(static_cast<std::uint32_t>(it->DeviceMajor()), src->major);
        EXPECT_EQ(static_cast<std::uint32_t>(it->DeviceMinor()), src->minor);
        break;
      default:
        EXPECT_EQ(it->DeviceMajor(), 0);
        break;
    }
  }
  // A listing ends with the end-of-file error on its iterator.
  if (it) EXPECT_EQ(it->LastError().GetCode(), Msg::Id::FileEndOfFile) << path;
  EXPECT_EQ(seen.size(), expected.size()) << path;
}

// A time as xfs_db prints it (local time, as ctime does).
std::string LocalTimeText(std::int64_t ms) {
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm parts{};
  localtime_r(&seconds, &parts);
  char text[64];
  std::strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y", &parts);
  return text;
}

class XfsTree : public ::testing::TestWithParam<Volume> {};

TEST_P(XfsTree, ListingsContentsLinksAndDevicesEqualTheSource) {
  const fs::path folder = Images();
  const fs::path volume = folder / (GetParam().name + ".img");
  testkit::TempDir scratch;
  const testkit::XfsProtoEntry source = MakeSourceTree(scratch.path());
  XfsMount mount(volume);
  Walked walked;
  walked.headerlessLinks = mount.driver->HasCrc();
  WalkAndCompare(mount.Root(), "/", volume, source, walked);
  EXPECT_EQ(walked.links, 3);
  EXPECT_EQ(walked.devices, 2);
  EXPECT_EQ(walked.entries, 20 + kShortEntries + kBlockEntries + kLeafEntries + kNodeEntries + kBTreeEntries);
}

// The fixture really holds every directory form: xfs_db's view of the
// formats, then the driver's lookups by name in each of them.
TEST_P(XfsTree, EveryDirectoryFormIsSearchedByName) {
  const fs::path volume = Images() / (GetParam().name + ".img");
  XfsMount mount(volume);
  const std::map<std::string, std::string> formats = {
      {"shortform", "1 (local)"}, {"block", "2 (extents)"}, {"btree", "3 (btree)"}};
  const auto root = DbList(volume, "/");
  for (const auto& [name, format] : formats)
    EXPECT_EQ(testkit::XfsDbField(volume, {"inode " + std::to_string(root.at(name).inode)}, "core.format"), format)
        << name;
  for (const std::string dir : {"shortform", "block", "leaf", "node", "btree"}) {
    SCOPED_TRACE(dir);
    std::unique_ptr<i_dir> sub(mount.Root().OpenDir(Wide(dir).c_str()));
    ASSERT_TRUE(sub);
    const auto expected = DbList(volume, "/" + dir);
    for (const std::string& name : std::vector<std::string>{"entry-0", "entry-3", "entry-" + std::to_string(expected.size() - 1)}) {
      std::unique_ptr<i_dir::iterator> it(sub->GetIterator(Wide(name).c_str()));
      ASSERT_TRUE(it && !sub->Failed()) << name;
      EXPECT_EQ(it->InodeId(), expected.at(name).inode);
    }
    // Case matters, and the dot entries are never found.
    for (const std::u16string missing : {u"ENTRY-0", u"entry-999999"}) {
      std::unique_ptr<i_dir::iterator> it(sub->GetIterator(missing.c_str()));
      EXPECT_FALSE(it);
      EXPECT_EQ(sub->LastError().GetCode(), Msg::Id::FileNotFound);
    }
  }
}

TEST_P(XfsTree, InodeGettersEqualXfsDbFields) {
  const fs::path volume = Images() / (GetParam().name + ".img");
  XfsMount mount(volume);
  const auto root = DbList(volume, "/");
  const bool v5 = GetParam().name.rfind("v5", 0) == 0;
  for (const std::string name : {"small.txt", "big.bin", "deep", "remote-link", "local-link", "chr", "btree"}) {
    SCOPED_TRACE(name);
    const std::vector<std::string> at = {"inode " + std::to_string(root.at(name).inode)};
    std::unique_ptr<i_dir::iterator> it(mount.Root().GetIterator(Wide(name).c_str()));
    ASSERT_TRUE(it);
    EXPECT_EQ(std::to_string(it->Size()), testkit::XfsDbField(volume, at, "core.size"));
    EXPECT_EQ(std::to_string(it->HardLinkCount()), testkit::XfsDbField(volume, at, "core.nlinkv2"));
    EXPECT_EQ(std::stoul(testkit::XfsDbField(volume, at, "core.mode"), nullptr, 8) & 0xFFF,
              static_cast<unsigned long>(it->UnixPermissions()));
    EXPECT_EQ(std::to_string(it->SizeOnDisk() / mount.driver->BlockSize()),
              testkit::XfsDbField(volume, at, "core.nblocks"));
    EXPECT_EQ(LocalTimeText(it->ModificationTime()), testkit::XfsDbField(volume, at, "core.mtime.sec"));
    EXPECT_EQ(std::to_string(it->ModificationTime() % 1000),
              std::to_string(std::stoll(testkit::XfsDbField(volume, at, "core.mtime.nsec")) / 1000000));
    EXPECT_EQ(LocalTimeText(it->AccessTime()), testkit::XfsDbField(volume, at, "core.atime.sec"));
    EXPECT_EQ(LocalTimeText(it->StatusChangeTime()), testkit::XfsDbField(volume, at, "core.ctime.sec"));
    if (v5)
      EXPECT_EQ(LocalTimeText(it->CreationTime()), testkit::XfsDbField(volume, at, "v3.crtime.sec"));
    else
      EXPECT_EQ(it->CreationTime(), 0);
  }
  char16_t label[32];
  mount.Root().GetVolumeLabel(label, 32);
  EXPECT_EQ(std::u16string(label), GetParam().name.size() == 2 ? Wide("corvane-" + GetParam().name) : u"");
  std::uint64_t total = 0, free = 0, available = 0;
  mount.Root().GetDriveSize(&total, &free, &available);
  EXPECT_EQ(total, std::stoull(testkit::XfsDbField(volume, {"sb 0"}, "dblocks")) * mount.driver->BlockSize());
  EXPECT_EQ(free, std::stoull(testkit::XfsDbField(volume, {"sb 0"}, "fdblocks")) * mount.driver->BlockSize());
}

TEST_P(XfsTree, ChangesAreRefusedAsReadOnly) {
  XfsMount mount(Images() / (GetParam().name + ".img"));
  auto& root = dynamic_cast<rio_dir&>(mount.Root());
  std::unique_ptr<rio_file> made(root.Create(u"new", true, nullptr));
  EXPECT_FALSE(made);
  EXPECT_EQ(root.LastError().GetCode(), Msg::Id::FileReadOnly);
  root.CreateDir(u"newdir", nullptr);
  EXPECT_EQ(root.LastError().GetCode(), Msg::Id::FileReadOnly);
  root.Remove(u"small.txt");
  EXPECT_EQ(root.LastError().GetCode(), Msg::Id::FileReadOnly);
  std::unique_ptr<rio_file> f(root.OpenIO(u"small.txt", true));
  ASSERT_TRUE(f);
  std::uint32_t done = 0;
  f->Write("x", 1, done);
  EXPECT_EQ(f->LastError().GetCode(), Msg::Id::FileReadOnly);
  // Opening anything but a regular file fails as an open.
  std::unique_ptr<ri_file> link(root.OpenI(u"local-link", true));
  EXPECT_FALSE(link);
  EXPECT_EQ(root.LastError().GetCode(), Msg::Id::FileOpenError);
}

INSTANTIATE_TEST_SUITE_P(Volumes, XfsTree, ::testing::ValuesIn(Volumes()),
                         [](const ::testing::TestParamInfo<Volume>& suite) { return suite.param.name; });

// --- the mount's refusals -------------------------------------------------

fs::path SmallVolume(const fs::path& folder, const std::vector<std::string>& options) {
  const fs::path volume = folder / "volume.img";
  testkit::MakeXfs(volume, 300ull << 20, options);
  return volume;
}

std::uint32_t MountCode(const fs::path& volume, std::uint32_t sectorSize = 512) {
  XfsMount* made = nullptr;
  const std::uint32_t code = testkit::ThrownCode([&] { made = new XfsMount(volume, sectorSize); });
  delete made;
  return code;
}

TEST(XfsMountChecks, UnsupportedFeaturesAndGeometriesAreRefused) {
  testkit::TempDir dir;
  struct Case {
    const char* what;
    std::vector<std::string> options;
    std::vector<std::string> edits;  // xfs_db -x requests on superblock 0
  };
  const std::vector<Case> cases = {
      {"big timestamps (a default mkfs.xfs)", {}, {}},
      {"v4 without version-2 directories", {"-m", "crc=0"}, {"write versionnum 0x94a4"}},
      {"v4 with the shared bit", {"-m", "crc=0"}, {"write versionnum 0xb6a4"}},
      {"v4 with features2 0x10", {"-m", "crc=0"}, {"write features2 0x29a", "write bad_features2 0x29a"}},
      {"v4 with features2 0x100", {"-m", "crc=0"}, {"write features2 0x38a", "write bad_features2 0x38a"}},
      {"v5 with incompat 0x8", {"-m", "crc=1,bigtime=0"}, {"write features_incompat 0xb"}},
      {"v5 with a broken superblock CRC", {"-m", "crc=1,bigtime=0"}, {"write -c fname \"broken\""}},
      {"inode size not its log", {"-m", "crc=0"}, {"write inodesize 300"}},
      {"more data blocks than groups hold", {"-m", "crc=1,bigtime=0"}, {"write -d dblocks 99999999"}},
      {"directory blocks above 64 KiB", {"-m", "crc=0"}, {"write dirblklog 5"}},
      {"a realtime extent above 1 GiB", {"-m", "crc=0"}, {"write rextsize 0x40001"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path volume = SmallVolume(dir.path(), c.options);
    if (!c.edits.empty()) {
      std::vector<std::string> requests = {"sb 0"};
      requests.insert(requests.end(), c.edits.begin(), c.edits.end());
      testkit::XfsDb(volume, requests, true);
    }
    EXPECT_EQ(MountCode(volume), Msg::Id::FileCorrupted);
  }
}

TEST(XfsMountChecks, VersionFourBitsTheDriverAcceptsMount) {
  testkit::TempDir dir;
  const fs::path volume = SmallVolume(dir.path(), {"-m", "crc=0"});
  EXPECT_EQ(testkit::XfsDbField(volume, {"sb 0"}, "features2"), "0x28a");
  EXPECT_EQ(MountCode(volume), 0u);
}

TEST(XfsMountChecks, SectorSizes) {
  testkit::TempDir dir;
  // A device of 256-byte sectors cannot hold the superblock.
  const fs::path plain = SmallVolume(dir.path(), {"-m", "crc=1,bigtime=0"});
  EXPECT_EQ(MountCode(plain, 256), Msg::Id::FileCorrupted);
  // 4096-byte XFS sectors on a 512-byte device: the superblock's CRC covers
  // 4096 bytes, read again as a whole block, and block 0 is a whole block.
  const fs::path big = dir / "big.img";
  testkit::MakeXfs(big, 300ull << 20, {"-m", "crc=1,bigtime=0", "-s", "size=4096"});
  ASSERT_EQ(MountCode(big), 0u);
  XfsMount mount(big);
  const FileSystemDriver::Buffer first = mount.driver->GetBuffer(0, mount.driver->SectorsPerBlock());
  EXPECT_EQ(first.Count(), mount.driver->SectorsPerBlock());
  EXPECT_TRUE(xfs::XFSDriver::VerifySuperBlockChecksum(first.Data(), 4096));
  // The same volume on a device of 4096-byte sectors.
  EXPECT_EQ(MountCode(big, 4096), 0u);
}

TEST(XfsMountChecks, TheProbeChainFindsXfs) {
  const fs::path volume = Images() / "v5.img";
  testkit::TempDir scratch;
  testkit::ScopedEnv env("CORVANE_DRIVES", XfsMount::DriveTable(scratch.path(), volume).string());
  testkit::ImageDisk disk(volume);
  ProbeArguments arguments;
  arguments.device = &disk;
  arguments.sectorCount = disk.SectorCount();
  arguments.cacheKey = 481;
  FileSystemDriver* driver = MountProbeChainFull(arguments);
  ASSERT_TRUE(driver);
  EXPECT_STREQ(driver->FSType(), "XFS");
  std::unique_ptr<i_dir> root(driver->OpenRootDirectory());  // the driver goes with it
  // The second extra value turns the XFS factory down.
  arguments.extra2 = 1;
  EXPECT_EQ(xfs::XFSDriver::Probe(arguments), nullptr);
}

// --- damaged inodes ---------------------------------------------------------

TEST(XfsDamage, DamagedInodesFailTheOperationThatMeetsThem) {
  testkit::TempDir dir;
  const fs::path folder = Images();
  struct Case {
    const char* what;
    std::string entry;
    std::vector<std::string> edits;
    std::uint32_t code;
  };
  const std::vector<Case> cases = {
      {"regular file in local format", "small.txt", {"write core.format 1"}, Msg::Id::FileCorrupted},
      {"symlink longer than its fork", "local-link", {"write core.size 4000"}, Msg::Id::FileCorrupted},
      {"bad magic", "small.txt", {"write -d core.magic 0"}, Msg::Id::FileCorrupted},
      {"broken inode CRC", "small.txt", {"write -c core.uid 5"}, Msg::Id::FileCorrupted},
      {"extent starting at block 0", "full.bin", {"write u3.bmx[0].startblock 0"}, Msg::Id::FileCorrupted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path volume = dir / "damaged.img";
    testkit::CopyImage(folder / "v5.img", volume);
    const auto root = DbList(volume, "/");
    std::vector<std::string> requests = {"inode " + std::to_string(root.at(c.entry).inode)};
    requests.insert(requests.end(), c.edits.begin(), c.edits.end());
    testkit::XfsDb(volume, requests, true);
    XfsMount mount(volume);
    std::unique_ptr<ri_file> f(mount.Root().OpenI(Wide(c.entry).c_str(), true));
    std::uint32_t code = mount.Root().LastError().GetCode();
    if (f) {
      char byte = 0;
      std::uint32_t done = 0;
      f->Read(&byte, 1, done);
      code = f->LastError().GetCode();
    }
    if (c.entry == "local-link") {
      std::unique_ptr<i_dir::iterator> it(mount.Root().GetIterator(u"local-link"));
      ASSERT_TRUE(it);
      EXPECT_TRUE(it->SymbolicLinkTarget().empty());
      code = it->LastError().GetCode();
    }
    EXPECT_EQ(code, c.code);
    fs::remove(volume);
  }
}

}  // namespace xfs_read_test

namespace xfs_read_test {

// Blocks allocated ahead of their writes (the unwritten flag of an extent,
// as fallocate leaves them) read as zeros, not as whatever the disk held:
// big.bin's one extent is flagged and xfs_repair takes it.
TEST(XfsFiles, UnwrittenExtentsReadAsZeros) {
  testkit::TempDir dir;
  const fs::path volume = dir / "unwritten.img";
  testkit::CopyImage(Images() / "v5.img", volume);
  const std::string inode = "inode " + std::to_string(DbList(volume, "/").at("big.bin").inode);
  testkit::XfsDb(volume, {inode, "write u3.bmx[0].extentflag 1"}, true);
  const testkit::Verdict repair = testkit::CheckXfs(volume);
  EXPECT_EQ(repair.output.find("big.bin"), std::string::npos) << repair.output;
  XfsMount mount(volume);
  const std::string back = ReadAll(mount.Root(), u"big.bin");
  EXPECT_EQ(back.size(), 3u * 1024 * 1024 + 7);
  EXPECT_EQ(back.find_first_not_of('\0'), std::string::npos);
}

// A version 5 link block written the way the kernel writes it: the header
// (magic, offset, byte count, CRC, UUID, owner, block address) and then the
// target. xfs_repair -n accepts the link afterwards, and the driver reads it.
TEST(XfsLinks, RemoteLinksWithTheirHeaderAreRead) {
  testkit::TempDir dir;
  const fs::path volume = dir / "links.img";
  testkit::CopyImage(Images() / "v5.img", volume);
  const auto root = DbList(volume, "/");
  const std::string uuidText = testkit::XfsDbField(volume, {"sb 0"}, "uuid");
  std::vector<std::uint8_t> uuid;
  for (std::size_t i = 0; i < uuidText.size(); ++i)
    if (uuidText[i] != '-') uuid.push_back(static_cast<std::uint8_t>(std::stoul(uuidText.substr(i++, 2), nullptr, 16)));
  ASSERT_EQ(uuid.size(), 16u);
  auto be = [](std::uint8_t* p, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * (bytes - 1 - i)));
  };
  for (const std::string name : {"remote-link", "longest-link"}) {
    const std::uint64_t ino = root.at(name).inode;
    const std::string block = testkit::XfsDbField(volume, {"inode " + std::to_string(ino)}, "u3.bmx[0].startblock");
    const std::string at = testkit::XfsDb(volume, {"convert fsblock " + block + " byte"});
    const std::string daddr = testkit::XfsDb(volume, {"convert fsblock " + block + " daddr"});
    const std::string target = name == "remote-link" ? kRemoteLink : kLongestLink;
    std::vector<std::uint8_t> bytes(4096, 0);
    be(bytes.data(), 0x58534C4D, 4);  // "XSLM"
    be(bytes.data() + 8, target.size(), 4);
    std::copy(uuid.begin(), uuid.end(), bytes.begin() + 16);
    be(bytes.data() + 32, ino, 8);
    be(bytes.data() + 40, std::stoull(daddr.substr(0, daddr.find(' ')), nullptr, 16), 8);
    std::copy(target.begin(), target.end(), bytes.begin() + 56);
    const std::uint32_t crc = Common::Crc32cUpdate(bytes.data(), bytes.size(), 0);
    for (int i = 0; i < 4; ++i) bytes[12 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
    testkit::WriteBytes(volume, std::stoull(at.substr(0, at.find(' ')), nullptr, 16), bytes.data(), bytes.size());
  }
  const testkit::Verdict repair = testkit::CheckXfs(volume);
  EXPECT_EQ(repair.output.find("problem with symbolic link in inode " + std::to_string(root.at("remote-link").inode)),
            std::string::npos)
      << repair.output;
  XfsMount mount(volume);
  for (const auto& [name, target] : {std::pair{u"remote-link", kRemoteLink}, std::pair{u"longest-link", kLongestLink}}) {
    std::unique_ptr<i_dir::iterator> it(mount.Root().GetIterator(name));
    ASSERT_TRUE(it);
    EXPECT_EQ(Common::WideToUtf8(it->SymbolicLinkTarget()), target);
  }
  // One byte over the longest target is refused.
  testkit::XfsDb(volume, {"inode " + std::to_string(root.at("longest-link").inode), "write core.size 1025"}, true);
  XfsMount again(volume);
  std::unique_ptr<i_dir::iterator> it(again.Root().GetIterator(u"longest-link"));
  ASSERT_TRUE(it);
  EXPECT_TRUE(it->SymbolicLinkTarget().empty());
  EXPECT_EQ(it->LastError().GetCode(), Msg::Id::FileCorrupted);
}

TEST(XfsDirectories, LookupsOpensAndDamagedShortForms) {
  testkit::TempDir dir;
  const fs::path volume = dir / "dirs.img";
  testkit::CopyImage(Images() / "v4.img", volume);
  const auto root = DbList(volume, "/");
  {
    XfsMount mount(volume);
    xfs::XFSDriver& driver = *mount.driver;
    Common::ScopedLock lock(&driver.ObjectLock());
    FileSystemDriver::DirectoryHold top(driver.GetDirectory(0));
    // Subdirectories by name; a file is not one, and ".." is never listed.
    EXPECT_EQ(top->FindSubdir(u"deep"), root.at("deep").inode);
    EXPECT_EQ(testkit::ThrownCode([&] { static_cast<void>(top->FindSubdir(u"small.txt")); }), Msg::Id::FileOpenError);
    EXPECT_EQ(testkit::ThrownCode([&] { static_cast<void>(top->FindSubdir(u"..")); }), Msg::Id::FileNotFound);
    EXPECT_EQ(testkit::ThrownCode([&] { top->SetDOSAttributes(u"small.txt", 0); }), Msg::Id::FileNotSupported);
    EXPECT_EQ(testkit::ThrownCode([&] { top->CreateSymLink(u"x", u"y"); }), Msg::Id::FileReadOnly);
    // An identifier reopens its entry without a search.
    std::unique_ptr<FileSystemDriver::IteratorObject> found(top->GetIterator(std::u16string(u"full.bin")));
    std::unique_ptr<file_identifier> id(found->GetIdentifier());
    std::unique_ptr<FileSystemDriver::IteratorObject> again(top->GetIterator(id.get()));
    EXPECT_EQ(again->InodeId(), root.at("full.bin").inode);
    EXPECT_EQ(again->Size(), 10000u);
    std::unique_ptr<FileSystemDriver::FileObject> file(top->Open(id.get()));
    EXPECT_EQ(file->Size(), 10000u);
  }
  {
    // A directory that does not exist opens, and its first listing fails.
    XfsMount mount(volume);
    std::unique_ptr<i_dir> missing(mount.Root().OpenDir(u"no-such-directory"));
    ASSERT_TRUE(missing);
    std::unique_ptr<i_dir::iterator> it(missing->GetIterator());
    EXPECT_FALSE(it);
    EXPECT_EQ(missing->LastError().GetCode(), Msg::Id::FileNotFound);
  }
  // A short-form directory of 0 or 1 bytes is corrupted, not empty.
  for (const char* size : {"0", "1"}) {
    testkit::XfsDb(volume, {"inode " + std::to_string(root.at("shortform").inode), std::string("write core.size ") + size},
                   true);
    XfsMount mount(volume);
    std::unique_ptr<i_dir> sub(mount.Root().OpenDir(u"shortform"));
    std::unique_ptr<i_dir::iterator> it(sub->GetIterator());
    EXPECT_FALSE(it);
    EXPECT_EQ(sub->LastError().GetCode(), Msg::Id::FileCorrupted) << size;
  }
}

}  // namespace xfs_read_test
