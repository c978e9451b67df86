// The NTFS driver's folders, files and listings on volumes made by mkntfs and
// wimapply, read back and checked with sleuthkit (fls, istat, icat), ntfs-3g's
// tools (ntfsls, ntfscat, ntfsfix -n, ntfsresize --check), libfsntfs's
// fsntfsinfo and the host tree
// the volume was made from.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/codec/ntfs/ntfs_codec.h"
#include "core/common/text_convert.h"
#include "core/file/dir.h"
#include "core/file/file.h"
#include "core/file/filesys/mount/mount.h"
#include "core/file/filesys/ntfs/ntfs_attribute.h"
#include "core/file/filesys/ntfs/ntfs_directory.h"
#include "core/file/filesys/ntfs/ntfs_driver.h"
#include "core/file/filesys/ntfs/ntfs_index.h"
#include "testing/driver_reads.h"
#include "testing/fixture_cache.h"
#include "testing/image_disk.h"
#include "testing/images.h"
#include "testing/ntfs_images.h"
#include "testing/scoped_env.h"
#include "testing/testkit.h"
#include "testing/thrown_code.h"

namespace ntfs_folder_test {

namespace fs = std::filesystem;
namespace codec = Codec::Ntfs;
using testkit::TempDir;
using testkit::ThrownCode;

constexpr std::uint64_t kMiB = 1024 * 1024;
// Each mount below takes the next value, so two mounts in one run do not share a key, even when
// they open the same volume file that an outside tool or a patch changed in between.
std::uint32_t nextCacheKey = 0x4E460000;

std::string Utf8(const std::u16string& s) { return Common::WideToUtf8(s); }
std::u16string Utf16(const std::string& s) { return Common::NarrowToWide(s); }

// A volume file mounted by the driver, served through its adapters. The
// engine looks at no drive of the machine: the drive table is empty.
struct Mounted {
  // The members are set up in the order they are declared, not the order written here: the path
  // first, then the environment variable that names it, then the disk. The comma expression writes
  // the empty drive table before the disk is opened and then yields `volume` as its first
  // argument.
  explicit Mounted(const fs::path& volume, std::uint32_t sectorSize = 512)
      : drives(volume.parent_path() / "drives.txt"),
        env("CORVANE_DRIVES", drives.string()),
        disk((testkit::WriteFile(drives, std::string()), volume), sectorSize) {
    // The raw pointer is not deleted here. The root adapter opened on the next line keeps the
    // driver alive, so `driver` may be used only as long as some adapter of it is open.
    driver = new ntfs::NTFSDriver(&disk, 0, disk.Image().SectorCount(), nextCacheKey++, {}, nullptr, 0);
    root.reset(driver->OpenRootDirectory());
  }
  // A test that has reset `root` itself may already have let the driver go, so a null `root` means
  // that `driver` must not be touched. Otherwise the flush comes first, while the root adapter
  // still keeps the driver alive.
  ~Mounted() {
    if (root) {
      driver->Flush();
      root.reset();
    }
  }
  // Writes everything back and lets the driver go.
  void Unmount() {
    driver->Flush();
    root.reset();
  }
  // The cast is to a reference, so a root that cannot write throws std::bad_cast instead of
  // handing a null pointer to the caller. Calls made through this adapter report trouble with
  // Failed() and LastError().
  rio_dir& Root() { return dynamic_cast<rio_dir&>(*root); }
  // Reaches the driver's own folder object and bypasses the adapters, so failures arrive as
  // exceptions, which the tests catch with ThrownCode. Id 0 is the root; other ids come from
  // FindSubdir.
  ntfs::NTFSDirectory& Folder(std::uint64_t id = 0) {
    return dynamic_cast<ntfs::NTFSDirectory&>(*driver->GetDirectory(id));
  }

  // The order of these members matters twice. `env` and `disk` use `drives` when they are built,
  // and destruction runs backwards, so `root` goes before the disk that the driver reads from.
  fs::path drives;
  testkit::ScopedEnv env;
  testkit::ImageDisk disk;
  ntfs::NTFSDriver* driver = nullptr;  // owned by its references
  std::unique_ptr<i_dir> root;
};

// Call this after the Mounted object has gone, as the tools read the volume file and not the
// driver's memory. Both checks are non-fatal, so a damaged volume shows the output of both. The -n
// keeps ntfsfix from repairing what it is meant to judge.
void ExpectSound(const fs::path& volume) {
  const testkit::RunResult fix = testkit::Run({testkit::FindTool("ntfsfix"), "-n", volume.string()});
  EXPECT_EQ(fix.exitCode, 0) << fix.out << fix.err;
  const testkit::Verdict check = testkit::CheckNtfs(volume);
  EXPECT_TRUE(check.ok) << check.output;
}

// `ntfsls` of a folder: its names (root entries first, then buffer by buffer).
std::vector<std::string> NtfsLs(const fs::path& volume, const std::string& path) {
  // The -a is needed because ntfsls otherwise leaves out names in the POSIX name space. The result
  // is a vector, so a name listed twice stays twice and shows up in a count.
  std::istringstream in(testkit::RunOk({testkit::FindTool("ntfsls"), "-a", "-p", path, volume.string()}));
  std::vector<std::string> names;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line != "." && line != "..") names.push_back(line);
  }
  return names;
}

// The names of one folder as fls lists it, without '$' metadata names.
std::set<std::string> FlsNames(const fs::path& volume, const std::string& folder) {
  std::set<std::string> names;
  for (const testkit::FlsEntry& e : testkit::ListNtfsTree(volume)) {
    const std::string prefix = folder.empty() ? "" : folder + "/";
    // A prefix test: rfind from position 0 can match only at the start. For folder "big", the path
    // "big/x" gives "x", while "big/x/y" leaves "x/y" and is dropped below for its slash. An empty
    // folder has an empty prefix and so gives the names in the root.
    if (e.path.rfind(prefix, 0) != 0) continue;
    const std::string rest = e.path.substr(prefix.size());
    if (rest.find('/') == std::string::npos && !rest.empty() && rest[0] != '$') names.insert(rest);
  }
  return names;
}

// The names of one folder in libfsntfs's hierarchy listing (fsntfsinfo -H).
std::set<std::string> FsntfsNames(const fs::path& volume, const std::string& folder) {
  std::istringstream in(testkit::RunOk({testkit::FindTool("fsntfsinfo"), "-H", volume.string()}));
  std::set<std::string> names;
  // Paths in this listing start at the root with a backslash, so "big" becomes "\big\". The folder
  // must be named: an empty one would look for two backslashes in a row. Names with a colon are
  // streams of a file and are left out below.
  const std::string prefix = "\\" + folder + "\\";
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) != 0) continue;
    const std::string rest = line.substr(prefix.size());
    if (!rest.empty() && rest.find('\\') == std::string::npos && rest.find(':') == std::string::npos) {
      names.insert(rest);
    }
  }
  return names;
}

// The same length and seed must give the same bytes, since tests call this again to rebuild the
// expected content instead of keeping it.
std::string Pattern(std::size_t n, std::uint32_t seed) {
  const std::vector<std::uint8_t> bytes = testkit::NoiseBytes(n, seed);
  return std::string(bytes.begin(), bytes.end());
}

// The file is closed when `f` goes out of scope, at the end of this call. An ASSERT in here leaves
// only this helper, so the calling test carries on after a failure. The length is passed as 32
// bits, so the content must stay below 4 GiB.
void WriteAll(rio_dir& dir, const std::u16string& name, const std::string& bytes) {
  std::unique_ptr<rio_file> f(dir.Create(name.c_str(), true, nullptr));
  ASSERT_TRUE(f) << std::hex << dir.LastError().GetCode();
  std::uint32_t done = 0;
  f->Write(bytes.data(), static_cast<std::uint32_t>(bytes.size()), done);
  ASSERT_FALSE(f->Failed()) << std::hex << f->LastError().GetCode();
  // A short write can pass without an error, so the count is checked as well as the failure state.
  ASSERT_EQ(done, bytes.size());
}

// ---------------------------------------------------------------------------
// Reading a tree another tool wrote

struct Seen {
  int type = -1;
  std::uint64_t size = 0;
  std::uint64_t inode = 0;
  int links = 0;
  std::int64_t modification = 0;
  int dosAttributes = 0;
};

// Goes down the tree through the adapters and records each entry under a path that starts with a
// slash, such as "/folder0/file0.bin". Tests compare these keys with those of other tools after
// adding the same slash.
void Walk(i_dir& dir, const std::string& prefix, std::map<std::string, Seen>& out) {
  std::unique_ptr<i_dir::iterator> it(dir.GetIterator());
  if (!it) {
    EXPECT_FALSE(dir.Failed()) << prefix << std::hex << dir.LastError().GetCode();
    return;  // an empty folder
  }
  // A new iterator already stands on its first entry, so the body runs before the first Next().
  // The end of the folder and a real error both stop the loop through Failed(); the check after it
  // tells them apart.
  for (; !it->Failed(); it->Next()) {
    const std::u16string name = it->FileName();
    const std::string path = prefix + "/" + Utf8(name);
    Seen s{it->FileType(), it->Size(), it->InodeId(), it->HardLinkCount(), it->ModificationTime(),
           it->DOSAttributes()};
    out[path] = s;
    // Links to folders are recorded but not entered. Following them would list the target's files
    // a second time under the link's path, which fls does not do, and a link to a parent folder
    // would recurse without end.
    if (s.type == FileType::kDirectory) {
      std::unique_ptr<i_dir> sub(dir.OpenDir(name.c_str()));
      ASSERT_TRUE(sub) << path;
      Walk(*sub, path, out);
    }
  }
  // A walk that stopped for another reason would otherwise look like a folder with fewer files.
  EXPECT_EQ(it->LastError().GetCode(), Msg::Id::FileEndOfFile) << prefix;
}

// A tree of folders, 2,000 files in one folder, hard links, symbolic links
// and names with letters beyond ASCII, put on the volume by wimapply.
fs::path TreeVolume() {
  // More than one test uses this fixture, so a test that mounts or edits the volume works on its
  // own copy of v.img. The host tree stays beside the image because its times are compared with
  // those the driver reports.
  const fs::path folder = testkit::SharedFixture("wim_tree", "1", [](const fs::path& out) {
    const fs::path host = out / "host";
    testkit::NtfsTreeShape shape;
    shape.folders = 3;
    shape.filesPerFolder = 5;
    shape.bigFolderEntries = 2000;
    shape.hardLinks = 3;
    testkit::WriteNtfsTree(host, shape);
    // The name mixes upper and lower case beyond ASCII, so that a lookup with the cases swapped
    // can succeed only through folding that covers those letters.
    testkit::WriteFile(host / "Ärger_ñandú.txt", "umlaut\n");
    fs::create_symlink("folder0/file0.bin", host / "link_to_file");
    fs::create_directory_symlink("folder0", host / "link_to_folder");
    testkit::MakeNtfsVolume(out / "v.img", 64 * kMiB, {});
    testkit::ApplyTreeToNtfs(out / "v.img", host, out);
  });
  return folder;
}

TEST(NtfsFolders, ListingOfAWimappliedTreeMatchesSleuthkitAndTheHostTree) {
  const fs::path fixture = TreeVolume();
  TempDir dir;
  const fs::path volume = dir / "v.img";
  testkit::CopyImage(fixture / "v.img", volume);

  // Filled by one walk with the driver and compared afterwards with sleuthkit, with the host tree
  // and with the file contents read by another path.
  std::map<std::string, Seen> seen;
  {
    Mounted m(volume);
    Walk(*m.root, "", seen);
  }
  // fls, '$' metadata names left out as the driver hides them.
  std::map<std::string, testkit::FlsEntry> fls;
  // Leaves out names that begin with '$' at any depth: the first test catches "$MFT", the search
  // for "/$" catches those inside folders.
  for (const testkit::FlsEntry& e : testkit::ListNtfsTree(volume)) {
    if (e.path.empty() || e.path[0] == '$' || e.path.find("/$") != std::string::npos) continue;
    if (e.path.find(':') != std::string::npos) continue;  // named streams
    fls["/" + e.path] = e;
  }
  // Both maps hold a path once, so equal sizes together with every fls path being found below
  // prove that the two sets of paths are the same. The loop alone would miss an extra entry listed
  // by the driver.
  ASSERT_EQ(seen.size(), fls.size());
  for (const auto& [path, e] : fls) {
    auto it = seen.find(path);
    ASSERT_NE(it, seen.end()) << path;
    // The iterator's id is a full file reference, with a sequence number above the record number.
    // fls gives the record number alone, so the reference is cut down before the comparison.
    EXPECT_EQ(ntfs::RecordNumberOf(it->second.inode), e.record) << path;
    const bool folder = e.type.find('d') != std::string::npos;
    // A link to a folder has a folder's record with a reparse point on it, so sleuthkit shows it
    // as a directory while the driver gives it a type of its own.
    EXPECT_EQ(it->second.type == FileType::kDirectory || it->second.type == FileType::kSymLinkDir, folder) << path;
    if (it->second.type == FileType::kRegular) EXPECT_EQ(it->second.size, e.size) << path;
  }
  EXPECT_EQ(seen.count("/many/entry01999.txt"), 1u);
  EXPECT_EQ(seen["/link_to_file"].type, FileType::kSymLinkFile);
  EXPECT_EQ(seen["/link_to_folder"].type, FileType::kSymLinkDir);
  // Hard links: both names of a linked file count two links and share an id.
  EXPECT_EQ(seen["/link0.bin"].links, 2);
  EXPECT_EQ(seen["/link0.bin"].inode, seen["/folder0/file0.bin"].inode);
  EXPECT_EQ(seen["/folder0/file4.bin"].links, 1);
  // NTFS marks a folder in its $FILE_NAME with the bit 0x10000000. The listing must turn that into
  // the DOS directory bit 0x10 and must not let the NTFS bit through, which the next line checks.
  EXPECT_EQ(seen["/folder0"].dosAttributes & 0x10, 0x10);
  EXPECT_EQ(seen["/folder0"].dosAttributes & 0x10000000, 0);

  // Times and contents against the host tree wimapply copied.
  const fs::path host = fixture / "host";
  const std::map<std::string, std::string> contents = testkit::ReadAllFiles(volume);
  for (const char* path : {"/folder0/file0.bin", "/folder0/folder1/file3.bin", "/many/entry00042.txt"}) {
    struct stat st {};
    ASSERT_EQ(::lstat((host.string() + path).c_str(), &st), 0) << path;
    // Cut down to whole milliseconds like the driver's times: 5 s and 123456789 ns give 5 * 1000 +
    // 123 = 5123.
    const std::int64_t ms = std::int64_t{st.st_mtim.tv_sec} * 1000 + st.st_mtim.tv_nsec / 1000000;
    EXPECT_EQ(seen[path].modification, ms) << path;
  }
  Mounted m(volume);
  std::size_t compared = 0;
  for (const auto& [path, bytes] : contents) {
    // One file stands for the 2,000 in this folder, to save opening them one by one. The paths
    // from ReadAllFiles have no leading slash, unlike the keys of `seen`.
    if (path.rfind("many/", 0) == 0 && path != "many/entry00042.txt") continue;
    std::u16string rest = Utf16(path);
    // Splits the path at its last slash: "folder0/folder1/file3.bin" opens the folder
    // "folder0/folder1" and reads "file3.bin" in it. A path without a slash is read from the root.
    const std::size_t slash = rest.rfind(u'/');
    std::unique_ptr<i_dir> sub;
    // Borrowed: it points at the root adapter or at the folder that `sub` owns, so `sub` has to
    // live until the read is done.
    i_dir* in = m.root.get();
    if (slash != std::u16string::npos) {
      sub.reset(m.root->OpenDir(rest.substr(0, slash).c_str()));
      ASSERT_TRUE(sub) << path;
      in = sub.get();
      rest = rest.substr(slash + 1);
    }
    EXPECT_EQ(testkit::ReadAll(*in, rest), bytes) << path;
    ++compared;
  }
  // Without this, an empty result from ReadAllFiles would let the loop pass without comparing
  // anything.
  EXPECT_GT(compared, 15u);

  // Lookups ignore case, also beyond ASCII, through the volume's $UpCase.
  std::unique_ptr<i_dir> many(m.root->OpenDir(u"MANY"));
  ASSERT_TRUE(many);
  EXPECT_EQ(testkit::ReadAll(*many, u"ENTRY00007.TXT"), "entry00007.txt\n");
  EXPECT_EQ(testkit::ReadAll(*m.root, u"äRGER_ÑANDÚ.TXT"), "umlaut\n");
  // Metadata files are not listed and cannot be opened.
  std::unique_ptr<ri_file> mft(m.root->OpenI(u"$MFT", true));
  EXPECT_FALSE(mft);

  // ntfs-3g keeps a descriptor in each record it writes: the listing hands
  // it out as stored.
  for (const char* name : {"folder0", "link0.bin"}) {
    std::unique_ptr<FileSystemDriver::IteratorObject> entry(m.Folder().GetIterator(Utf16(name)));
    const std::span<const std::uint8_t> security = entry->GetRawSecurity();
    EXPECT_EQ(std::string(security.begin(), security.end()),
              testkit::NtfsCat(volume, testkit::NtfsInodeOf(volume, std::string("/") + name), codec::kSecurityDescriptor))
        << name;
    // Two empty descriptors would be equal too, so the comparison above proves something only if
    // this one has bytes.
    EXPECT_FALSE(security.empty()) << name;
  }
}

// Mounted constructs the NTFS driver directly. Here the driver has to be picked by the probe chain
// from the disk alone, so this covers recognising the volume as well as opening it.
TEST(NtfsFolders, TheProbeChainMountsNtfs) {
  TempDir dir;
  const fs::path volume = dir / "v.img";
  testkit::MakeNtfsVolume(volume, 16 * kMiB, {});
  testkit::WriteFile(dir / "drives.txt", std::string());
  testkit::ScopedEnv env("CORVANE_DRIVES", (dir / "drives.txt").string());
  testkit::ImageDisk disk(volume);
  ProbeArguments arguments;
  arguments.device = &disk;
  arguments.sectorCount = disk.Image().SectorCount();
  arguments.cacheKey = nextCacheKey++;
  FileSystemDriver* driver = MountProbeChainFull(arguments);
  ASSERT_TRUE(driver);
  EXPECT_STREQ(driver->FSType(), "NTFS");
  std::unique_ptr<i_dir> root(driver->OpenRootDirectory());
  ASSERT_TRUE(root);
  // A null iterator with no error on the folder is how an empty folder answers. The message of the
  // next check dereferences `it`, but the stream is evaluated only when the check fails, which
  // means `it` is not null.
  std::unique_ptr<i_dir::iterator> it(root->GetIterator());
  // An empty volume lists nothing: its metadata files are hidden.
  EXPECT_FALSE(it) << Utf8(it->FileName());
  EXPECT_FALSE(root->Failed()) << std::hex << root->LastError().GetCode();
}

// ---------------------------------------------------------------------------
// Index changes

// Names in the $UpCase order of plain ASCII: upper-cased unit by unit.
bool CollatesBefore(const std::string& a, const std::string& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    const unsigned char x = static_cast<unsigned char>(std::toupper(static_cast<unsigned char>(a[i])));
    const unsigned char y = static_cast<unsigned char>(std::toupper(static_cast<unsigned char>(b[i])));
    if (x != y) return x < y;
  }
  // When one name is the start of the other, the shorter one comes first: "ab" before "abc".
  return a.size() < b.size();
}

// The buffers reachable from the root of a folder's index, and the bits its
// $BITMAP has set.
void ExpectBitmapMatchesBuffers(ntfs::NTFSDriver& driver, ntfs::FileNameTree& tree, std::uint64_t record) {
  std::set<std::uint64_t> reachable;
  // Nodes still to be scanned. The positions hold raw pointers into the tree's buffers, so the
  // tree must not be changed while this walk runs.
  std::vector<ntfs::FileNameTree::Position> work{tree.RootPosition()};
  while (!work.empty()) {
    ntfs::FileNameTree::Position p = work.back();
    work.pop_back();
    for (;;) {
      // This comes before the test for the end entry. An end entry has no key but can still have a
      // child, the buffer with the names above the node's last key, and breaking first would miss
      // that branch.
      if (ntfs::index_entry::Flags(p.entry) & ntfs::index_entry::kHasChild) {
        const std::uint64_t vcn = ntfs::index_entry::ChildVcn(p.entry);
        EXPECT_TRUE(reachable.insert(vcn).second) << "buffer reached twice: " << vcn;
        std::uint8_t* header = tree.GetIndexBuffer(vcn) + codec::kIndexBlockHeaderOffset;
        // The offset of the first entry is counted from the node header and not from the start of
        // the buffer, so it is added to `header`.
        work.push_back({vcn, header, header + Codec::ViewOver<codec::ConstIndexNodeHeaderView>(header).FirstEntryOffset()});
      }
      if (ntfs::index_entry::IsEnd(p.entry)) break;
      p.entry += ntfs::index_entry::Length(p.entry);
    }
  }
  ntfs::RecordHold file(driver, driver.RecordCache().Open(record));
  ntfs::AttributeHold bitmap(*file, file->FindAttribute(codec::kBitmap, u"$I30"));
  std::set<std::uint64_t> set;
  // A folder whose entries fit in the root may have no $BITMAP. The set then stays empty, which is
  // right only if the walk reached no buffer.
  if (bitmap) {
    std::vector<std::uint8_t> bits(bitmap->Size());
    ASSERT_EQ(bitmap->Read(0, bits.size(), bits.data()), bits.size());
    for (std::size_t i = 0; i < bits.size() * 8; ++i) {
      // The lowest bit of a byte comes first, and a bit number counts buffers while a child VCN
      // counts clusters or 512-byte units. With 8 units in a buffer, bit 9 is bit 1 of byte 1 and
      // stands for VCN 72.
      if (bits[i / 8] >> (i % 8) & 1) set.insert(i * tree.ClustersPerBuffer());
    }
  }
  // Equality catches both kinds of mistake: a bit left set for a buffer that nothing points to,
  // and a buffer in use whose bit is clear and which could be handed out again.
  EXPECT_EQ(set, reachable);
}

// The folder holds exactly `sorted` (ntfsls), our walk gives it in that
// order, and ntfs-3g's own B+ tree descent finds names spread over it.
void ExpectListedInOrder(const fs::path& volume, const std::string& folder, const std::vector<std::string>& sorted) {
  const std::vector<std::string> listed = NtfsLs(volume, folder);
  // ntfsls goes buffer by buffer and not in name order, so the names are compared as sets. The
  // sizes are compared next because a set would hide a name that is listed twice.
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), std::set<std::string>(sorted.begin(), sorted.end()));
  EXPECT_EQ(listed.size(), sorted.size());
  std::vector<std::string> walked;
  {
    Mounted m(volume);
    // The folder comes with a leading slash, as the outside tools want it; the driver's path is
    // relative to the root, so the slash is cut off.
    std::unique_ptr<i_dir> dir(m.root->OpenDir(Utf16(folder.substr(1)).c_str()));
    ASSERT_TRUE(dir);
    std::unique_ptr<i_dir::iterator> it(dir->GetIterator());
    // `it` is null when the folder is empty, and `walked` then stays empty as well.
    for (; it && !it->Failed(); it->Next()) walked.push_back(Utf8(it->FileName()));
  }
  EXPECT_EQ(walked, sorted);
  // Tests about 25 names spread evenly, as each one starts a process: 3,000 names give a step of
  // 120 and 1,000 a step of 40. With fewer than 25 names the division gives 0, and the step is
  // raised to 1 so that the loop moves on.
  for (std::size_t i = 0; i < sorted.size(); i += std::max<std::size_t>(1, sorted.size() / 25)) {
    const testkit::RunResult found =
        testkit::Run({testkit::FindTool("ntfsinfo"), "-F", folder + "/" + sorted[i], volume.string()});
    EXPECT_EQ(found.exitCode, 0) << sorted[i] << found.err;
  }
}


// Grows one folder to 3,000 names in random order, removes 2,000 in another random order and then
// the rest. After the first two stages the tree's own bookkeeping is checked while mounted, and
// the volume is checked by outside tools once the driver has let go.
TEST(NtfsFolders, ThousandsOfNamesInsertedAndRemovedKeepTheIndexInOrder) {
  TempDir dir;
  const fs::path volume = dir / "v.img";
  testkit::MakeNtfsVolume(volume, 64 * kMiB, {});
  // The seed is fixed so that a failure comes back with the same names.
  std::mt19937 random(7);
  const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-";
  // With this order, names that differ only in case count as one, as they do in the folder. A
  // plain set could hold both and then expect more names than the folder can have. Iterating it
  // also gives the order in which the driver must list.
  std::set<std::string, bool (*)(const std::string&, const std::string&)> names(&CollatesBefore);
  while (names.size() < 3000) {
    // Lengths run from 4 to 23, so entries differ in size and buffers split at uneven places.
    std::string name(4 + random() % 20, ' ');
    for (char& c : name) c = letters[random() % letters.size()];
    names.insert(name);
  }
  std::vector<std::string> order(names.begin(), names.end());
  // Sorted input would put each new name at the right edge of the tree. Shuffled, the names land
  // all over it and split buffers in the middle as well.
  std::shuffle(order.begin(), order.end(), random);

  std::uint64_t folderRecord = 0;
  {
    Mounted m(volume);
    m.Root().CreateDir(u"big", nullptr);
    ASSERT_FALSE(m.Root().Failed()) << std::hex << m.Root().LastError().GetCode();
    std::unique_ptr<i_dir> big(m.root->OpenDir(u"big"));
    ASSERT_TRUE(big);
    auto& folder = dynamic_cast<rio_dir&>(*big);
    for (const std::string& name : order) {
      std::unique_ptr<rio_file> f(folder.Create(Utf16(name).c_str(), true, nullptr));
      ASSERT_TRUE(f) << name << " " << std::hex << folder.LastError().GetCode();
    }
    ntfs::NTFSDirectory& index = m.Folder(m.Folder().FindSubdir(u"big"));
    folderRecord = ntfs::RecordNumberOf(index.FileReference());
    // Makes sure that the names were enough to build a tree of at least three levels; a shallower
    // one would leave splits above the leaves untested.
    EXPECT_GE(index.EnsureIndex().Depth(), 3u);
    ExpectBitmapMatchesBuffers(*m.driver, index.EnsureIndex(), folderRecord);
    // A name that differs only in case is there already.
    std::unique_ptr<rio_file> again(folder.Create(Utf16(order[0]).c_str(), true, nullptr));
    EXPECT_TRUE(again);
  }
  const std::vector<std::string> sorted(names.begin(), names.end());
  ExpectListedInOrder(volume, "/big", sorted);
  EXPECT_EQ(FlsNames(volume, "big"), std::set<std::string>(sorted.begin(), sorted.end()));
  EXPECT_EQ(FsntfsNames(volume, "big"), std::set<std::string>(sorted.begin(), sorted.end()));
  ExpectSound(volume);

  std::shuffle(order.begin(), order.end(), random);
  {
    Mounted m(volume);
    std::unique_ptr<i_dir> big(m.root->OpenDir(u"big"));
    ASSERT_TRUE(big);
    auto& folder = dynamic_cast<rio_dir&>(*big);
    for (std::size_t i = 0; i < 2000; ++i) {
      folder.Remove(Utf16(order[i]).c_str());
      ASSERT_FALSE(folder.Failed()) << order[i] << " " << std::hex << folder.LastError().GetCode();
      names.erase(order[i]);
    }
    ntfs::NTFSDirectory& index = m.Folder(m.Folder().FindSubdir(u"big"));
    // Removing two thirds of the names must give back the bits of emptied buffers without losing
    // any buffer that is still reached.
    ExpectBitmapMatchesBuffers(*m.driver, index.EnsureIndex(), folderRecord);
  }
  const std::vector<std::string> left(names.begin(), names.end());
  ExpectListedInOrder(volume, "/big", left);
  EXPECT_EQ(FlsNames(volume, "big"), std::set<std::string>(left.begin(), left.end()));
  EXPECT_EQ(FsntfsNames(volume, "big"), std::set<std::string>(left.begin(), left.end()));
  ExpectSound(volume);

  // The rest goes too: the index ends as an empty leaf root.
  {
    Mounted m(volume);
    std::unique_ptr<i_dir> big(m.root->OpenDir(u"big"));
    auto& folder = dynamic_cast<rio_dir&>(*big);
    for (const std::string& name : left) folder.Remove(Utf16(name).c_str());
    ASSERT_FALSE(folder.Failed()) << std::hex << folder.LastError().GetCode();
    // The adapter of the folder is closed before the folder is removed, so that nothing holds it
    // open.
    big.reset();
    m.Root().RemoveDir(u"big");
    ASSERT_FALSE(m.Root().Failed()) << std::hex << m.Root().LastError().GetCode();
  }
  // The root may come out empty or show metadata names, which start with '$'. The size is tested
  // first so that the first name is read only if there is one; NtfsLs drops empty lines, so that
  // name has a first character.
  EXPECT_TRUE(NtfsLs(volume, "/").size() == 0 || NtfsLs(volume, "/")[0][0] == '$');
  ExpectSound(volume);
}

TEST(NtfsFolders, FoldersPushedPastTheirRootOnBigSectorsAndClusters) {
  TempDir dir;
  const fs::path volume = dir / "v.img";
  testkit::NtfsFormat format;
  format.sectorSize = 4096;
  format.clusterSize = 8192;
  testkit::MakeNtfsVolume(volume, 64 * kMiB, format);
  std::set<std::string> made;
  {
    // The disk has to be opened with the sector size the volume was formatted with, not the
    // default of 512.
    Mounted m(volume, 4096);
    m.Root().CreateDir(u"d", nullptr);
    std::unique_ptr<i_dir> d(m.root->OpenDir(u"d"));
    ASSERT_TRUE(d);
    // Each entry takes 120 bytes: a 16-byte header and 66 bytes plus two for each of the 17 to 19
    // letters, rounded up to 8. So 300 of them need about 36,000 bytes, far more than fits in the
    // root inside a file record.
    for (int i = 0; i < 300; ++i) {
      const std::string name = "file_number_" + std::to_string(i) + ".dat";
      // Each file holds its own name, so the content read back below also shows that the index
      // entry leads to the right file.
      WriteAll(dynamic_cast<rio_dir&>(*d), Utf16(name), name);
      made.insert(name);
    }
    ntfs::NTFSDirectory& index = m.Folder(m.Folder().FindSubdir(u"d"));
    // Buffers smaller than a cluster are addressed in 512-byte units.
    EXPECT_EQ(index.EnsureIndex().ClustersPerBuffer(), index.EnsureIndex().BufferBytes() / 512);
    EXPECT_GE(index.EnsureIndex().Depth(), 2u);
  }
  const std::vector<std::string> listed = NtfsLs(volume, "/d");
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), made);
  EXPECT_EQ(FlsNames(volume, "d"), made);
  EXPECT_EQ(testkit::NtfsCat(volume, testkit::NtfsInodeOf(volume, "/d/file_number_17.dat")), "file_number_17.dat");
  ExpectSound(volume);
}

TEST(NtfsFolders, AnIteratorGoesOnAfterTheFolderChanges) {
  TempDir dir;
  const fs::path volume = dir / "v.img";
  testkit::MakeNtfsVolume(volume, 32 * kMiB, {});
  Mounted m(volume);
  for (int i = 0; i < 200; i += 2) {
    char name[16];
    // The number is padded to three digits so that name order and number order agree.
    std::snprintf(name, sizeof name, "n%03d", i);
    WriteAll(m.Root(), Utf16(name), name);
  }
  std::unique_ptr<i_dir::iterator> it(m.root->GetIterator(u"n100"));
  ASSERT_TRUE(it);
  ASSERT_FALSE(it->Failed());
  // Names before and after the current one appear; only those after it are
  // met by the walk that goes on.
  for (int i = 1; i < 200; i += 2) {
    char name[16];
    std::snprintf(name, sizeof name, "n%03d", i);
    WriteAll(m.Root(), Utf16(name), name);
  }
  // Removes a name the iterator has not reached yet, so the walk must not return it from something
  // it read earlier.
  m.Root().Remove(u"n102");
  std::vector<std::string> rest;
  for (it->Next(); !it->Failed(); it->Next()) rest.push_back(Utf8(it->FileName()));
  // The names n101 to n199 are 99, less the removed n102. The odd names below n100 were added
  // behind the iterator and must not appear.
  ASSERT_EQ(rest.size(), 98u);
  EXPECT_EQ(rest.front(), "n101");
  EXPECT_EQ(rest[1], "n103");
  EXPECT_EQ(rest.back(), "n199");

  // The entry the iterator stands on goes: its next step says so.
  std::unique_ptr<i_dir::iterator> on(m.root->GetIterator(u"n150"));
  ASSERT_TRUE(on && !on->Failed());
  m.Root().Remove(u"n150");
  on->Next();
  EXPECT_EQ(on->LastError().GetCode(), Msg::Id::FileNotFound);
}

// ---------------------------------------------------------------------------
// Files

// A new file whose first write leaves its data in the record and whose
// second write outgrows the record: the data moves out to clusters, and the
// file opens again with every byte, through the driver and outside tools.
TEST(NtfsFolders, NewFilesGrowOutOfTheirRecord) {
  TempDir dir;
  const fs::path volume = dir / "v.img";
  testkit::MakeNtfsVolume(volume, 64 * kMiB, {});
  struct Case {
    std::uint32_t first;
    std::uint32_t growth;
  };
  std::vector<Case> cases;
  // Five first sizes with two growths each make ten cases; the next loop adds two that grow by 7
  // MiB.
  for (std::uint32_t first : {1u, 500u, 700u, 777u, 900u}) {
    for (std::uint32_t growth : {4096u, 1024u * 1024u}) cases.push_back({first, growth});
  }
  for (std::uint32_t first : {1u, 777u}) cases.push_back({first, 7u * 1024u * 1024u});
  const auto nameOf = [](const Case& c) { return "f" + std::to_string(c.first) + "_" + std::to_string(c.growth); };
  // Rebuilds the content from the two sizes alone, so writing, reading back and the check with
  // ntfscat agree on it without keeping up to 7 MiB for each case.
  const auto contentOf = [](const Case& c) { return Pattern(c.first + c.growth, c.first * 31 + c.growth); };
  {
    Mounted m(volume);
    for (const Case& c : cases) {
      const std::string bytes = contentOf(c);
      std::unique_ptr<FileSystemDriver::FileObject> file(m.Folder().Create(Utf16(nameOf(c)).c_str()));
      ASSERT_TRUE(file);
      std::uint32_t done = 0;
      file->Write(bytes.data(), 0, c.first, done);
      ASSERT_EQ(done, c.first) << nameOf(c);
      // Starts exactly where the first write ended, so the file has no gap, and the bytes already
      // stored must survive the move out of the record.
      file->Write(bytes.data() + c.first, c.first, c.growth, done);
      ASSERT_EQ(done, c.growth) << nameOf(c);
    }
  }
  {
    // A second mount, so the files are opened from what reached the volume and not from objects
    // left in memory.
    Mounted m(volume);
    for (const Case& c : cases) {
      SCOPED_TRACE(nameOf(c));
      const std::string bytes = contentOf(c);
      std::unique_ptr<FileSystemDriver::FileObject> file;
      // ThrownCode gives 0 when nothing was thrown. Catching it here lets the remaining cases run
      // when one file cannot be opened.
      EXPECT_EQ(ThrownCode([&] { file.reset(m.Folder().Open(Utf16(nameOf(c)).c_str())); }), 0u);
      if (!file) continue;
      EXPECT_EQ(file->Size(), bytes.size());
      if (file->Size() != bytes.size()) continue;
      std::string back(bytes.size(), '\0');
      std::uint32_t done = 0;
      file->Read(back.data(), 0, static_cast<std::uint32_t>(back.size()), done);
      EXPECT_EQ(done, bytes.size());
      // Compared as a bool on purpose: EXPECT_EQ would print megabytes of noise on a mismatch.
      EXPECT_TRUE(back == bytes);
    }
  }
  ExpectSound(volume);
  for (const Case& c : cases) {
    SCOPED_TRACE(nameOf(c));
    EXPECT_TRUE(testkit::NtfsCat(volume, testkit::NtfsInodeOf(volume, "/" + nameOf(c))) == contentOf(c));
  }
  // Such a file goes with its extension record and clusters.
  {
    Mounted m(volume);
    // The last case is the one with 777 bytes and a growth of 7 MiB, so this removal has the most
    // to give back.
    m.Root().Remove(Utf16(nameOf(cases.back())).c_str());
    ASSERT_FALSE(m.Root().Failed()) << std::hex << m.Root().LastError().GetCode();
  }
  ExpectSound(volume);
  EXPECT_EQ(FlsNames(volume, "").count(nameOf(cases.back())), 0u);
}

// A file whose names went to an extension record opens only when its
// attribute list leads to a $FILE_NAME in a record of this same file. A list
// that sends the lookup elsewhere (another file's records, the base record
// itself, past the end of the $MFT, a record since reused or freed, an
// extension record that names itself as its base) is refused as corrupt when
// the file is opened, and the other files open as before.
TEST(NtfsFolders, AnAttributeListLeadingAwayFromTheFileIsRefusedAtOpen) {
  TempDir dir;
  const fs::path volume = dir / "v.img";
  testkit::MakeNtfsVolume(volume, 64 * kMiB, {});
  // Data that stays in the record at first, then outgrows it: the record
  // splits and the names move out.
  const std::string bytes = Pattern(777 + 4096, 5);
  {
    Mounted m(volume);
    for (const char16_t* name : {u"a", u"b", u"plain"}) {
      std::unique_ptr<FileSystemDriver::FileObject> file(m.Folder().Create(name));
      ASSERT_TRUE(file);
      std::uint32_t done = 0;
      file->Write(bytes.data(), 0, 777, done);
      // The file "plain" stops at its first 777 bytes and its record is not split. It supplies a
      // valid base record of another file for the cases below.
      if (std::u16string_view(name) != u"plain") file->Write(bytes.data() + 777, 777, 4096, done);
    }
  }
  ExpectSound(volume);
  const std::uint64_t a = testkit::NtfsInodeOf(volume, "/a");
  const std::uint64_t b = testkit::NtfsInodeOf(volume, "/b");
  const std::uint64_t plain = testkit::NtfsInodeOf(volume, "/plain");
  // What is needed from a record to forge references to it. A `nameEntry` of 0 means that the
  // record has no attribute list; a real offset cannot be 0, as the record's header is there.
  struct Record {
    codec::FileRecordHeader header;
    std::size_t nameEntry = 0;  // offset in the record of the list's $FILE_NAME entry
    std::uint64_t nameAt = 0;   // the reference that entry holds
  };
  const auto read = [&](const fs::path& v, std::uint64_t number) {
    Record r;
    // The patch function is used only to look: the callback changes nothing in the bytes it is
    // given.
    testkit::PatchNtfsRecord(v, number, [&](std::span<std::uint8_t> bytes) {
      r.header = codec::DecodeFileRecordHeader(bytes);
      const std::size_t list = testkit::FindNtfsAttribute(bytes, codec::kAttributeList);
      if (list == ~std::size_t{0}) return;
      // Once there is a list, the name must have left the base record completely; otherwise
      // damaging the list entry would not decide whether the file opens.
      EXPECT_EQ(testkit::FindNtfsAttribute(bytes, codec::kFileName), ~std::size_t{0}) << number;
      const auto value = codec::ResidentValue(bytes.subspan(list));
      codec::WalkAttributeList(value, [&](std::size_t at) {
        const codec::AttributeListEntry e = codec::DecodeAttributeListEntry(value.subspan(at));
        if (e.type != codec::kFileName) return true;
        // `at` counts from the start of the list's value, so the distance from the start of the
        // record to that value is added. pointNameAt can then go straight to the entry. Returning
        // false stops at the first $FILE_NAME entry.
        r.nameEntry = static_cast<std::size_t>(value.data() - bytes.data()) + at;
        r.nameAt = e.reference;
        return false;
      });
    });
    return r;
  };
  const Record ra = read(volume, a), rb = read(volume, b), rp = read(volume, plain);
  // Checks that the setup produced the split; without it the damages below would be written over
  // offset 0, the record's header.
  ASSERT_NE(ra.nameEntry, 0u) << "the split left the name in the base record";
  ASSERT_NE(rb.nameEntry, 0u);
  const std::uint64_t extension = codec::RecordOf(ra.nameAt);
  ASSERT_NE(extension, a);
  const std::uint16_t extensionSequence = codec::SequenceOf(ra.nameAt);

  const auto pointNameAt = [&](std::uint64_t reference) {
    // `reference` is copied into the returned function because the parameter is gone by the time
    // the damage is done. The other captures are locals of the test that outlive the cases.
    return [&, reference](const fs::path& v) {
      testkit::PatchNtfsRecord(v, a, [&](std::span<std::uint8_t> bytes) {
        const auto entry = bytes.subspan(ra.nameEntry);
        codec::AttributeListEntry e = codec::DecodeAttributeListEntry(entry);
        e.reference = reference;
        codec::EncodeAttributeListEntry(e, entry);
      });
    };
  };
  const auto editExtension = [&](std::function<void(codec::FileRecordHeader&)> edit) {
    // `edit` is copied for the same reason as the reference above.
    return [&, edit](const fs::path& v) {
      testkit::PatchNtfsRecord(v, extension, [&](std::span<std::uint8_t> bytes) {
        codec::FileRecordHeader h = codec::DecodeFileRecordHeader(bytes);
        edit(h);
        codec::EncodeFileRecordHeader(h, bytes);
      });
    };
  };
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> damage;
  };
  // A reference joins a record number with a sequence number, and either can be wrong. The two
  // cases that add 1 to a sequence keep the right record but name another use of it. The number
  // 0xFFFFFFFFFF is over a million million, more records than a 64 MiB volume can hold.
  const Case cases[] = {
      {"another file's base record", pointNameAt(codec::MakeReference(plain, rp.header.sequenceNumber))},
      {"another file's extension record", pointNameAt(rb.nameAt)},
      {"the base record itself", pointNameAt(codec::MakeReference(a, ra.header.sequenceNumber))},
      {"past the end of the $MFT", pointNameAt(codec::MakeReference(0xFFFFFFFFFFull, 1))},
      {"an earlier use of the extension record",
       pointNameAt(codec::MakeReference(extension, static_cast<std::uint16_t>(extensionSequence + 1)))},
      {"an extension record naming itself as its base",
       editExtension([&](codec::FileRecordHeader& h) { h.baseReference = ra.nameAt; })},
      {"an extension record of an earlier use of the base record",
       editExtension([&](codec::FileRecordHeader& h) {
         h.baseReference = codec::MakeReference(a, static_cast<std::uint16_t>(ra.header.sequenceNumber + 1));
       })},
      {"a freed extension record",
       editExtension([&](codec::FileRecordHeader& h) { h.flags &= static_cast<std::uint16_t>(~codec::kRecordInUse); })},
  };
  const fs::path copy = dir / "damaged.img";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each case, so that one damage does not add to the next.
    testkit::CopyImage(volume, copy);
    c.damage(copy);
    Mounted m(copy);
    std::unique_ptr<FileSystemDriver::FileObject> file;
    EXPECT_EQ(ThrownCode([&] { file.reset(m.Folder().Open(u"a")); }), Msg::Id::FileCorrupted);
    EXPECT_FALSE(file);
    // Checked in the same mount, after the refusal, so a failed open must not leave the driver
    // unable to open other files.
    for (const char16_t* other : {u"b", u"plain"}) {
      EXPECT_EQ(ThrownCode([&] { file.reset(m.Folder().Open(other)); }), 0u);
      EXPECT_TRUE(file);
      // Emptied so that the next round's check cannot pass on the file opened in this one.
      file.reset();
    }
  }
  fs::remove(copy);
  // Undamaged, the file opens with every byte.
  Mounted m(volume);
  std::unique_ptr<FileSystemDriver::FileObject> file;
  EXPECT_EQ(ThrownCode([&] { file.reset(m.Folder().Open(u"a")); }), 0u);
  ASSERT_TRUE(file);
  std::string back(bytes.size(), '\0');
  std::uint32_t done = 0;
  file->Read(back.data(), 0, static_cast<std::uint32_t>(back.size()), done);
  EXPECT_EQ(done, bytes.size());
  EXPECT_TRUE(back == bytes);
}

TEST(NtfsFolders, FilesAreCreatedWrittenRenamedLinkedAndRemoved) {
  TempDir dir;
  const fs::path volume = dir / "v.img";
  testkit::MakeNtfsVolume(volume, 32 * kMiB, {});
  const std::string big = Pattern(300000, 3);
  {
    Mounted m(volume);
    m.Root().CreateDir(u"a", nullptr);
    m.Root().CreateDir(u"b", nullptr);
    ASSERT_FALSE(m.Root().Failed());
    ntfs::NTFSDirectory& root = m.Folder();
    // Writes of every shape: cached only, aligned middle uncached, an odd
    // buffer, a tail past a cluster boundary.
    std::unique_ptr<FileSystemDriver::FileObject> file(root.Create(u"data.bin"));
    std::vector<std::uint8_t> aligned(big.size() + 4096 * 4);
    // Moves up to the next multiple of 4096, by a full 4096 if the address is one already. Of the
    // 16384 spare bytes at least 12288 remain behind the content, enough for the shifted copy of
    // 8192 bytes plus one.
    std::uint8_t* base = aligned.data() + (4096 - reinterpret_cast<std::uintptr_t>(aligned.data()) % 4096);
    std::memcpy(base, big.data(), big.size());
    struct Piece {
      std::uint64_t offset;
      std::uint32_t length;
      std::uint32_t shift;  // added to the buffer address
    };
    // Together the pieces cover bytes 0 to 300000: the last starts at 16384 + 200000 = 216384,
    // inside a cluster, and adds 83616. The two that start at 100 overwrite bytes with the same
    // content, so the finished file must equal `big`.
    for (const Piece& p : {Piece{0, 8192, 0}, Piece{100, 1000, 0}, Piece{100, 10000, 0}, Piece{8192, 8192, 1},
                           Piece{16384, 200000, 0}, Piece{216384, 83616, 0}}) {
      std::uint32_t done = 0;
      // A shifted piece is copied behind the content to an odd address. The others are written
      // straight from their own place in `big`, so their address is as aligned as their offset.
      std::uint8_t* source = p.shift ? base + big.size() + 1 : base + p.offset;
      if (p.shift) std::memcpy(source, big.data() + p.offset, p.length);
      file->Write(source, p.offset, p.length, done);
      EXPECT_EQ(done, p.length) << p.offset;
    }
    file->Flush();
    EXPECT_EQ(file->Size(), big.size());
    file.reset();

    WriteAll(m.Root(), u"small.txt", "small file\n");
    WriteAll(m.Root(), u"keep.txt", "keep\n");
    // A rename onto a name that exists is refused and changes nothing.
    EXPECT_EQ(ThrownCode([&] { root.Rename(u"small.txt", &root, u"KEEP.txt"); }), Msg::Id::FileExists);
    m.Root().Rename(u"small.txt", u"a\\moved.txt");
    ASSERT_FALSE(m.Root().Failed()) << std::hex << m.Root().LastError().GetCode();
    // The new name comes first and the existing file second. The checks below expect both names to
    // lead to one record with two links.
    m.Root().CreateHardLink(u"b\\second.txt", u"a\\moved.txt");
    ASSERT_FALSE(m.Root().Failed()) << std::hex << m.Root().LastError().GetCode();
    // A folder moves with what it holds.
    WriteAll(m.Root(), u"b\\inner.txt", "inner\n");
    m.Root().Rename(u"b", u"a\\b2");
    ASSERT_FALSE(m.Root().Failed()) << std::hex << m.Root().LastError().GetCode();
    // Truncation, and the removal of a folder with something in it refused.
    std::unique_ptr<rio_file> keep(m.Root().OpenIO(u"keep.txt", true));
    ASSERT_TRUE(keep);
    // The file held "keep" and a newline, so "ke" is left.
    keep->Truncate(2);
    keep.reset();
    // Attribute bits: a caller changes only those it may; a folder stays one.
    m.Root().SetDOSAttributes(u"keep.txt", 0x1 | 0x2 | 0x10000000);
    // The directory bit is missing from the value given, yet the folder must still be one
    // afterwards.
    m.Root().SetDOSAttributes(u"a", 0x2);
    ASSERT_FALSE(m.Root().Failed()) << std::hex << m.Root().LastError().GetCode();
    // Times, one of them before 1970; an unknown one (0) stays.
    std::unique_ptr<FileSystemDriver::FileObject> timed(root.Open(u"keep.txt"));
    // In milliseconds since 1970: 1000000000000 is 9 September 2001, 01:46:40 UTC, and -86400000
    // is exactly one day before 1970. The 0 in the last place leaves the access time as it was.
    timed->SetTime(1000000000000, -86400000, 0);
    timed.reset();
    // The folder still holds moved.txt and b2, so this has to fail, and the checks after the block
    // show that both are still there.
    m.Root().RemoveDir(u"a");
    EXPECT_TRUE(m.Root().Failed());
  }
  ExpectSound(volume);
  EXPECT_EQ(testkit::NtfsCat(volume, testkit::NtfsInodeOf(volume, "/data.bin")), big);
  EXPECT_EQ(testkit::NtfsCat(volume, testkit::NtfsInodeOf(volume, "/keep.txt")), "ke");
  const std::uint64_t moved = testkit::NtfsInodeOf(volume, "/a/moved.txt");
  EXPECT_EQ(testkit::NtfsInodeOf(volume, "/a/b2/second.txt"), moved);
  EXPECT_EQ(testkit::NtfsCat(volume, moved), "small file\n");
  EXPECT_EQ(testkit::NtfsCat(volume, testkit::NtfsInodeOf(volume, "/a/b2/inner.txt")), "inner\n");
  const std::string stat = testkit::RunOk({testkit::FindTool("istat"), volume.string(), std::to_string(moved)});
  EXPECT_NE(stat.find("Links: 2"), std::string::npos) << stat;
  // ntfsinfo prints times before 1970 as they are (sleuthkit wraps them).
  const testkit::RunResult times =
      testkit::Run({testkit::FindTool("ntfsinfo"), "-i", std::to_string(testkit::NtfsInodeOf(volume, "/keep.txt")),
                    volume.string()},
                   {}, {"TZ=UTC"});
  // Counts the matches of a line in the output. Two are expected, because a time is stored in two
  // attributes and updating one of them alone would be a mistake.
  const auto count = [&](const std::string& line) {
    std::size_t n = 0;
    for (std::size_t at = times.out.find(line); at != std::string::npos; at = times.out.find(line, at + 1)) ++n;
    return n;
  };
  // In $STANDARD_INFORMATION and in $FILE_NAME alike.
  EXPECT_EQ(count("File Altered Time:\t Sun Sep  9 01:46:40 2001 UTC"), 2u) << times.out;
  EXPECT_EQ(count("MFT Changed Time:\t Sun Sep  9 01:46:40 2001 UTC"), 2u) << times.out;
  EXPECT_EQ(count("File Creation Time:\t Wed Dec 31 00:00:00 1969 UTC"), 2u) << times.out;
  EXPECT_EQ(count("Last Accessed Time:\t Wed Dec 31"), 0u) << times.out;
  const std::string keepStat = testkit::RunOk(
      {testkit::FindTool("istat"), volume.string(), std::to_string(testkit::NtfsInodeOf(volume, "/keep.txt"))});
  EXPECT_NE(keepStat.find("Flags: Read Only, Hidden\n"), std::string::npos) << keepStat;
  const std::string folderStat = testkit::RunOk(
      {testkit::FindTool("istat"), volume.string(), std::to_string(testkit::NtfsInodeOf(volume, "/a"))});
  EXPECT_NE(folderStat.find("Flags: Directory, Hidden"), std::string::npos) << folderStat;
  EXPECT_EQ(FlsNames(volume, ""), (std::set<std::string>{"a", "data.bin", "keep.txt"}));

  {
    Mounted m(volume);
    // Removes one of two names of the same file. The file lives on under a\moved.txt until that
    // name goes too, and folders are removed only after their contents.
    m.Root().Remove(u"a\\b2\\second.txt");
    m.Root().Remove(u"a\\b2\\inner.txt");
    m.Root().RemoveDir(u"a\\b2");
    m.Root().Remove(u"a\\moved.txt");
    m.Root().RemoveDir(u"a");
    ASSERT_FALSE(m.Root().Failed()) << std::hex << m.Root().LastError().GetCode();
    m.Root().Remove(u"data.bin");
    ASSERT_FALSE(m.Root().Failed()) << std::hex << m.Root().LastError().GetCode();
  }
  ExpectSound(volume);
  EXPECT_EQ(FlsNames(volume, ""), (std::set<std::string>{"keep.txt"}));
  // ntfsresize --check (in ExpectSound) counted the clusters in use against
  // $Bitmap: the removed files' clusters went back.
}

TEST(NtfsFolders, ABootFileIsRewrittenInPlaceAndThroughATemporaryFile) {
  TempDir dir;
  const fs::path volume = dir / "v.img";
  testkit::MakeNtfsVolume(volume, 32 * kMiB, {});
  const std::string first = Pattern(256 * 1024, 1);
  const std::string second = Pattern(256 * 1024, 2);
  const std::string third = Pattern(256 * 1024, 3);
  {
    Mounted m(volume);
    WriteAll(m.Root(), u"bootmgr", first);
  }
  {
    // Mounted again so that the rewrite starts from a file found on the volume, not from one still
    // known to the driver that created it.
    Mounted m(volume);
    // In place: same size, from an aligned buffer.
    std::unique_ptr<rio_file> f(m.Root().OpenIO(u"bootmgr", true));
    ASSERT_TRUE(f);
    std::vector<std::uint8_t> aligned(second.size() + 4096);
    std::uint8_t* base = aligned.data() + (4096 - reinterpret_cast<std::uintptr_t>(aligned.data()) % 4096);
    std::memcpy(base, second.data(), second.size());
    std::uint32_t done = 0;
    f->Write(base, static_cast<std::uint32_t>(second.size()), done);
    EXPECT_EQ(done, second.size());
  }
  EXPECT_EQ(testkit::NtfsCat(volume, testkit::NtfsInodeOf(volume, "/bootmgr")), second);
  ExpectSound(volume);
  {
    Mounted m(volume);
    WriteAll(m.Root(), u"bootmgr.tmp", third);
    // The old file has to go first, because a rename onto a name that exists is refused.
    m.Root().Remove(u"bootmgr");
    m.Root().Rename(u"bootmgr.tmp", u"bootmgr");
    ASSERT_FALSE(m.Root().Failed()) << std::hex << m.Root().LastError().GetCode();
  }
  EXPECT_EQ(testkit::NtfsCat(volume, testkit::NtfsInodeOf(volume, "/bootmgr")), third);
  EXPECT_EQ(FlsNames(volume, ""), (std::set<std::string>{"bootmgr"}));
  ExpectSound(volume);
}

TEST(NtfsFolders, AFileRemovedWhileOpenGoesAtItsLastClose) {
  TempDir dir;
  const fs::path volume = dir / "v.img";
  testkit::MakeNtfsVolume(volume, 32 * kMiB, {});
  const std::string bytes = Pattern(50000, 9);
  std::uint64_t record = 0;
  {
    Mounted m(volume);
    WriteAll(m.Root(), u"held.bin", bytes);
    // Taken while the folder still has the entry; after the removal there is no name left to find
    // the record by.
    record = ntfs::RecordNumberOf(m.Folder().FindFile(u"held.bin")->EntryReference());
    // Declared after `m`, so at the end of the block this closes first. That last close is what
    // frees the record, while the driver is still there to write the change back.
    std::unique_ptr<ri_file> held(m.root->OpenI(u"held.bin", true));
    ASSERT_TRUE(held);
    m.Root().Remove(u"held.bin");
    ASSERT_FALSE(m.Root().Failed()) << std::hex << m.Root().LastError().GetCode();
    // Gone from the folder, still readable by its holder.
    std::unique_ptr<ri_file> again(m.root->OpenI(u"held.bin", true));
    EXPECT_FALSE(again);
    std::string read(bytes.size(), '\0');
    std::uint32_t done = 0;
    held->Read(read.data(), static_cast<std::uint32_t>(read.size()), done);
    EXPECT_EQ(read, bytes);
  }
  EXPECT_EQ(FlsNames(volume, ""), std::set<std::string>{});
  // No record is left in use without a name, no cluster without an owner.
  ExpectSound(volume);
  const testkit::RunResult cat =
      testkit::Run({testkit::FindTool("ntfscat"), "-i", std::to_string(record), volume.string()});
  // ntfscat must fail on a record that is no longer in use. If it succeeds, the last close did not
  // free the file.
  EXPECT_NE(cat.exitCode, 0) << "the record is still in use";
}

// The last user lets the driver go without a flush, as the mount map does
// when a volume's last adapter closes: what it wrote reaches the volume,
// with files made, grown, cut from their end and removed (one while held),
// in folders made and removed.
TEST(NtfsFolders, ChangesReachTheVolumeWhenTheLastUserLetsGo) {
  TempDir dir;
  const fs::path volume = dir / "v.img";
  testkit::MakeNtfsVolume(volume, 32 * kMiB, {});
  testkit::AddNtfsFiles(volume, {{"old.bin", Pattern(70000, 1)}, {"gone.bin", Pattern(90000, 2)}});
  const std::string made = Pattern(300000, 3);
  std::string cut = Pattern(200000, 4);
  {
    Mounted m(volume);
    m.Root().CreateDir(u"dir", nullptr);
    std::unique_ptr<i_dir> folder(m.root->OpenDir(u"dir"));
    ASSERT_TRUE(folder);
    auto& inside = dynamic_cast<rio_dir&>(*folder);
    inside.CreateDir(u"sub", nullptr);
    inside.CreateDir(u"empty", nullptr);
    {
      std::unique_ptr<i_dir> sub(inside.OpenDir(u"sub"));
      ASSERT_TRUE(sub);
      WriteAll(dynamic_cast<rio_dir&>(*sub), u"made.bin", made);
    }
    WriteAll(m.Root(), u"cut.bin", cut);
    {
      std::unique_ptr<rio_file> f(m.Root().OpenIO(u"cut.bin", false));
      ASSERT_TRUE(f);
      f->Truncate(50000);
      ASSERT_FALSE(f->Failed()) << std::hex << f->LastError().GetCode();
      // The expected content is cut to the same length as the file.
      cut.resize(50000);
    }
    WriteAll(inside, u"tmp.bin", Pattern(40000, 5));
    inside.Remove(u"tmp.bin");
    inside.RemoveDir(u"empty");
    ASSERT_FALSE(inside.Failed()) << std::hex << inside.LastError().GetCode();
    // An open folder keeps the driver alive, as does the held file reset below. Both have to close
    // before the root adapter for that one to be the last. With `root` null, the destructor of
    // Mounted then skips its flush, so nothing but the driver's own end writes the changes.
    folder.reset();
    m.Root().Remove(u"gone.bin");
    std::unique_ptr<ri_file> held(m.root->OpenI(u"old.bin", true));
    ASSERT_TRUE(held);
    m.Root().Remove(u"old.bin");
    ASSERT_FALSE(m.Root().Failed()) << std::hex << m.Root().LastError().GetCode();
    held.reset();
    m.root.reset();  // the driver goes with its last adapter
  }
  ExpectSound(volume);
  const auto files = testkit::ReadAllFiles(volume);
  EXPECT_EQ(files.count("old.bin") + files.count("gone.bin") + files.count("dir/tmp.bin"), 0u);
  EXPECT_EQ(FlsNames(volume, "dir"), (std::set<std::string>{"sub"}));
  ASSERT_TRUE(files.count("dir/sub/made.bin"));
  EXPECT_TRUE(files.at("dir/sub/made.bin") == made);
  ASSERT_TRUE(files.count("cut.bin"));
  EXPECT_TRUE(files.at("cut.bin") == cut);
}

// ---------------------------------------------------------------------------
// Damaged indexes

// The first index buffer of a folder's $I30, edited through `edit` with its
// update sequence removed and put back.
void EditFirstIndexBuffer(const fs::path& volume, std::uint64_t record,
                          const std::function<void(std::span<std::uint8_t>)>& edit) {
  const std::vector<testkit::NtfsRun> runs = testkit::NtfsAttributeRuns(volume, record, codec::kIndexAllocation, u"$I30");
  ASSERT_FALSE(runs.empty());
  // The start of the first run is the start of the first buffer. The function assumes buffers of
  // 4096 bytes, which is what it reads and writes back.
  const std::uint64_t offset = runs.front().lcn * testkit::NtfsClusterBytes(volume);
  std::vector<std::uint8_t> buffer = testkit::ReadBytes(volume, offset, 4096);
  // On the volume, the last two bytes of every protected sector are replaced by a sequence number.
  // The real bytes are put back before the edit and the numbers renewed after it, so the buffer
  // still passes that check and the driver has to notice the edit itself.
  ASSERT_TRUE(codec::RemoveFixups(buffer, codec::kIndexUsaMinimum));
  edit(buffer);
  ASSERT_TRUE(codec::ApplyFixups(buffer));
  testkit::WriteBytes(volume, offset, buffer.data(), buffer.size());
}

TEST(NtfsFolders, DamagedIndexBuffersAreRefusedNotWalked) {
  const fs::path fixture = TreeVolume();
  const std::uint64_t many = testkit::NtfsInodeOf(fixture / "v.img", "/many");
  struct Damage {
    const char* what;
    std::function<void(std::span<std::uint8_t>)> edit;
  };
  // The buffer's node header and its first entry's header.
  const auto node = [](std::span<std::uint8_t> b) {
    return Codec::ViewOver<codec::IndexNodeHeaderView>(b.data() + codec::kIndexBlockHeaderOffset);
  };
  const auto firstEntry = [&](std::span<std::uint8_t> b) {
    return b.data() + codec::kIndexBlockHeaderOffset + node(b).FirstEntryOffset();
  };
  const auto entry = [](std::uint8_t* e) { return Codec::ViewOver<codec::IndexEntryHeaderView>(e); };
  // Each damage breaks one rule. The length 0xFFF8 is a multiple of 8 but far past a 4096-byte
  // buffer, while 0x52 is 82 and not a multiple of 8. An entry for a name like entry00042.txt
  // takes 112 bytes, so a key of 0x400 cannot fit in it.
  const std::vector<Damage> damages = {
      {"entry of length 0", [&](std::span<std::uint8_t> b) { entry(firstEntry(b)).SetLength(0); }},
      {"entry longer than the bytes in use", [&](std::span<std::uint8_t> b) { entry(firstEntry(b)).SetLength(0xFFF8); }},
      {"entry length not 8-aligned", [&](std::span<std::uint8_t> b) { entry(firstEntry(b)).SetLength(0x52); }},
      {"key longer than its entry", [&](std::span<std::uint8_t> b) { entry(firstEntry(b)).SetKeyLength(0x400); }},
      {"bytes in use past the allocation", [&](std::span<std::uint8_t> b) { node(b).SetBytesInUse(0x2000); }},
      {"first entry past the bytes in use", [&](std::span<std::uint8_t> b) { node(b).SetFirstEntryOffset(0xFF0); }},
      {"no end entry", [&](std::span<std::uint8_t> b) {
         // Every entry loses its last flag.
         const std::uint8_t* end = b.data() + codec::kIndexBlockHeaderOffset + node(b).BytesInUse();
         // The bytes in use bound this loop, as the flag that normally ends a node is being
         // cleared on the way. The stop at length 0 keeps it from spinning on one entry.
         for (std::uint8_t* e = firstEntry(b); e < end;) {
           entry(e).SetFlags(static_cast<std::uint16_t>(entry(e).Flags() & ~codec::kIndexEntryLast));
           const std::uint16_t length = entry(e).Length();
           if (length == 0) break;
           e += length;
         }
       }},
      {"wrong VCN in the header", [&](std::span<std::uint8_t> b) { b[16] ^= 1; }},
  };
  for (const Damage& d : damages) {
    TempDir dir;
    const fs::path volume = dir / "v.img";
    testkit::CopyImage(fixture / "v.img", volume);
    EditFirstIndexBuffer(volume, many, d.edit);
    Mounted m(volume);
    // Outside ThrownCode on purpose: the damage is in a buffer, so finding and opening the folder
    // must still work, and the walk below has to be what fails.
    ntfs::NTFSDirectory& folder = m.Folder(m.Folder().FindSubdir(u"many"));
    // Walks to the end or to the first throw. A walk that ends normally gives 0 and fails the
    // check, so a driver that skips the damage is caught as well.
    const Common::MessageId code = ThrownCode([&] {
      std::unique_ptr<FileSystemDriver::IteratorObject> it(folder.GetIterator());
      while (it && it->Next()) {
      }
    });
    EXPECT_EQ(code, Msg::Id::FileCorrupted) << d.what;
  }
  // Roots whose buffer size or VCN unit cannot address a buffer.
  struct RootDamage {
    const char* what;
    void (*edit)(codec::IndexRootView);
  };
  // The sizes are 3000, which is no power of two, and 0x20000, which is 128 KiB. The third root
  // has a unit of 0, with which buffers could not be counted.
  for (const RootDamage& d : {RootDamage{"buffer size not a power of two", [](auto r) { r.SetBlockSize(3000); }},
                              RootDamage{"buffer size past 64 KiB", [](auto r) { r.SetBlockSize(0x20000); }},
                              RootDamage{"no clusters per buffer", [](auto r) { r.SetClustersPerBlock(0); }}}) {
    TempDir dir;
    const fs::path volume = dir / "v.img";
    testkit::CopyImage(fixture / "v.img", volume);
    testkit::PatchNtfsRecord(volume, many, [&](std::span<std::uint8_t> record) {
      const std::size_t at = testkit::FindNtfsAttribute(record, codec::kIndexRoot, u"$I30");
      ASSERT_NE(at, ~std::size_t{0});
      const std::span<std::uint8_t> value = codec::ResidentValue(record.subspan(at));
      d.edit(Codec::ViewOver<codec::IndexRootView>(value.data()));
    });
    Mounted m(volume);
    // Finding the folder reads its parent's index, which is intact. Checking this alone first
    // shows that the error on the next line comes from opening the damaged folder.
    EXPECT_EQ(ThrownCode([&] { m.Folder().FindSubdir(u"many"); }), 0u);
    EXPECT_EQ(ThrownCode([&] { m.Folder(m.Folder().FindSubdir(u"many")); }), Msg::Id::FileCorrupted) << d.what;
  }
}

}  // namespace ntfs_folder_test

namespace ntfs_folder_test {

// ---------------------------------------------------------------------------
// Names with a DOS partner

TEST(NtfsFolders, AWin32NameAndItsDosPartnerListAsOneAndGoTogether) {
  TempDir dir;
  const fs::path volume = dir / "v.img";
  testkit::MakeNtfsVolume(volume, 32 * kMiB, {});
  {
    // The file gets the two names Windows gives a long name: a Win32 one
    // and its DOS partner, each with its entry in the folder.
    Mounted m(volume);
    ntfs::NTFSDirectory& root = m.Folder();
    std::unique_ptr<FileSystemDriver::FileObject> file(root.Create(u"Long File Name.txt"));
    const std::uint64_t reference = dynamic_cast<ntfs::NTFSFile&>(*file).FileReference();
    std::vector<std::uint8_t> posix;
    {
      auto it = root.FindFile(u"Long File Name.txt");
      // Copied out, because the key is a view and the iterator goes away at the end of this block.
      posix.assign(it->EntryKey().begin(), it->EntryKey().end());
    }
    std::vector<std::uint8_t> win32 = posix;
    // Byte 65 of a $FILE_NAME value is its name space: 0 for POSIX, 1 for Win32, 2 for DOS.
    win32[65] = 1;
    std::vector<std::uint8_t> dos = ntfs::MakeFileNameValue(u"LONGFI~1.TXT");
    // The first 64 bytes hold the parent, the times, the sizes and the attributes. Copying them
    // makes the partner agree with the long name, and the length and name space bytes that follow
    // stay its own.
    std::memcpy(dos.data(), posix.data(), 64);
    dos[65] = 2;
    ntfs::RecordHold record(*m.driver, reference);
    // Both new names are added before the old one is deleted, so the record is not without a name
    // in between. The folder's entries are then changed to match, each with the reference of the
    // same file.
    record->CreateLink(win32);
    record->CreateLink(dos);
    static_cast<void>(record->DeleteLink(posix));
    root.RemoveEntryByName(posix);
    root.InsertEntry(reference, win32);
    root.InsertEntry(reference, dos);
  }
  // ntfs-3g reads the short name through the index, sleuthkit the long one.
  const std::vector<std::string> shortNames =
      [&] {
        std::istringstream in(testkit::RunOk({testkit::FindTool("ntfsls"), "-x", volume.string()}));
        std::vector<std::string> names;
        for (std::string line; std::getline(in, line);) names.push_back(line);
        return names;
      }();
  EXPECT_EQ(shortNames, std::vector<std::string>{"LONGFI~1.TXT"});
  EXPECT_EQ(FlsNames(volume, ""), (std::set<std::string>{"Long File Name.txt"}));
  ExpectSound(volume);
  {
    Mounted m(volume);
    std::unique_ptr<i_dir::iterator> it(m.root->GetIterator());
    ASSERT_TRUE(it);
    EXPECT_EQ(it->FileName(), u"Long File Name.txt");
    EXPECT_EQ(it->ShortName(), u"LONGFI~1.TXT");
    // The record has two $FILE_NAME attributes, but a Win32 name and its DOS partner count as one
    // link.
    EXPECT_EQ(it->HardLinkCount(), 1);
    it->Next();
    EXPECT_EQ(it->LastError().GetCode(), Msg::Id::FileEndOfFile) << "the DOS name is listed";
    it.reset();
    // Given by its long name in another case; the DOS entry has to go with it, which the listing
    // of short names below confirms.
    m.Root().Remove(u"long file name.TXT");
    ASSERT_FALSE(m.Root().Failed()) << std::hex << m.Root().LastError().GetCode();
  }
  EXPECT_EQ(FlsNames(volume, ""), std::set<std::string>{});
  EXPECT_EQ(testkit::RunOk({testkit::FindTool("ntfsls"), "-x", volume.string()}), "");
  ExpectSound(volume);
}

// ---------------------------------------------------------------------------
// What an entry's key says

TEST(NtfsFolders, TypeCodesOfEntries) {
  struct Case {
    std::uint32_t attributes;
    std::uint32_t tag;
    int type;
  };
  // The first tag used below, 0xA000000C, marks a symbolic link and 0xA0000003 a junction. The
  // type follows from the tag and the folder bit together: a junction's tag on something that is
  // not a folder leaves a regular file.
  constexpr std::uint32_t kDir = 0x10000000, kReparse = 0x400;
  for (const Case& c : {Case{0, 0, FileType::kRegular}, Case{kDir, 0, FileType::kDirectory},
                        Case{kReparse, 0xA000000C, FileType::kSymLinkFile},
                        Case{kDir | kReparse, 0xA000000C, FileType::kSymLinkDir},
                        Case{kDir | kReparse, 0xA0000003, FileType::kJunction},
                        Case{kReparse, 0xA0000003, FileType::kRegular},
                        Case{kDir | kReparse, 0x80000009, FileType::kReparseDir},
                        // A file of that tag is opened as a file, never listed as a folder.
                        Case{kReparse, 0x80000009, FileType::kRegular},
                        Case{kReparse, 0x80000017, FileType::kRegular}}) {
    // The smallest value a $FILE_NAME can have, all zero, so the two fields set below are all that
    // can decide the type.
    std::vector<std::uint8_t> key(codec::kFileNameValueMinimum);
    const auto head = Codec::ViewOver<codec::FileNameHeadView>(key.data());
    head.SetFileAttributes(c.attributes);
    head.SetReparseTag(c.tag);
    EXPECT_EQ(ntfs::FileTypeOfKey(key), c.type) << std::hex << c.attributes << " " << c.tag;
  }
}

TEST(NtfsFolders, TimesBefore1970StayBefore1970) {
  struct Case {
    std::uint64_t ntfs;
    std::int64_t ms;
  };
  // NTFS counts 100 ns steps from 1601, and 116444736000000000 of them lead to 1970. One
  // millisecond is 10000 steps, so the count 0 gives -11644473600000 ms. The values are whole
  // milliseconds, which is why both directions must be exact.
  for (const Case& c : {Case{116444736000000000ull, 0}, Case{116444736000000000ull + 12345 * 10000ull, 12345},
                        Case{0, -11644473600000}, Case{116444736000000000ull - 86400000ull * 10000, -86400000}}) {
    EXPECT_EQ(ntfs::NtfsTimeToMs(c.ntfs), c.ms) << c.ntfs;
    EXPECT_EQ(ntfs::MsToNtfsTime(c.ms), c.ntfs) << c.ms;
  }
}

}  // namespace ntfs_folder_test

namespace ntfs_folder_test {

// A record filter (as a backup of a snapshot hands the driver) hides files:
// they are not listed, cannot be opened, and their names cannot be taken.
TEST(NtfsFolders, FilesTheRecordFilterHidesAreNeitherListedNorOpenedNorReplaced) {
  TempDir dir;
  const fs::path volume = dir / "v.img";
  testkit::MakeNtfsVolume(volume, 32 * kMiB, {});
  std::uint64_t hidden = 0;
  {
    Mounted m(volume);
    WriteAll(m.Root(), u"shown.txt", "shown\n");
    WriteAll(m.Root(), u"hidden.txt", "hidden\n");
    // The full reference is kept, sequence number included, as that is what the filter entry is
    // filled with.
    hidden = m.Folder().FindFile(u"hidden.txt")->EntryReference();
  }
  // The offset of entry 1 is the size of the head plus one entry, so the table has room for
  // exactly one hidden file. Fields not set below stay zero.
  std::vector<std::uint8_t> filter(codec::RecordFilterEntryOffset(1));
  Codec::ViewOver<codec::RecordFilterHeadView>(filter.data()).SetMagic(ntfs::kFilterTableMagic);
  Codec::ViewOver<codec::RecordFilterEntryView>(filter.data() + codec::RecordFilterEntryOffset(0)).SetReference(hidden);
  testkit::WriteFile(dir / "drives.txt", std::string());
  testkit::ScopedEnv env("CORVANE_DRIVES", (dir / "drives.txt").string());
  testkit::ImageDisk disk(volume);
  // Mounted passes no filter, so its setup is repeated here, with the drive table written and
  // named before the disk is opened.
  auto* driver = new ntfs::NTFSDriver(&disk, 0, disk.Image().SectorCount(), nextCacheKey++, {}, filter.data(),
                                      32 + 64);
  std::unique_ptr<i_dir> root(driver->OpenRootDirectory());
  std::vector<std::u16string> listed;
  std::unique_ptr<i_dir::iterator> it(root->GetIterator());
  for (; it && !it->Failed(); it->Next()) listed.push_back(it->FileName());
  EXPECT_EQ(listed, std::vector<std::u16string>{u"shown.txt"});
  std::unique_ptr<ri_file> opened(root->OpenI(u"hidden.txt", true));
  EXPECT_FALSE(opened);
  auto& folder = dynamic_cast<ntfs::NTFSDirectory&>(*driver->GetDirectory(0));
  // The call is expected to throw. If it returned a file after all, the delete would close it.
  EXPECT_EQ(ThrownCode([&] { delete folder.Open(u"hidden.txt"); }), Msg::Id::FileNotFound);
  // Opening says the name is missing, but creating must say it is taken; otherwise a caller would
  // write a new file over one it was not shown.
  EXPECT_EQ(ThrownCode([&] { delete folder.Create(u"HIDDEN.txt"); }), Msg::Id::FileExists);
  // The iterator and then the root are let go before ntfscat reads the volume, so the driver is
  // finished with it by then.
  it.reset();
  root.reset();
  EXPECT_EQ(testkit::NtfsCat(volume, ntfs::RecordNumberOf(hidden)), "hidden\n");
  ExpectSound(volume);
}

}  // namespace ntfs_folder_test

namespace ntfs_folder_test {

TEST(NtfsFolders, FolderCallsRefuseWhatTheyCannotDoAndChangeNothing) {
  TempDir dir;
  const fs::path volume = dir / "v.img";
  testkit::MakeNtfsVolume(volume, 32 * kMiB, {});
  {
    Mounted m(volume);
    WriteAll(m.Root(), u"file.txt", "file\n");
    m.Root().CreateDir(u"sub", nullptr);
    ntfs::NTFSDirectory& root = m.Folder();
    // A file open already is the object Create and Open hand out again.
    std::unique_ptr<FileSystemDriver::FileObject> open(root.Open(u"file.txt"));
    // Compared as a raw pointer, because a second unique_ptr around the same object would delete
    // it twice.
    EXPECT_EQ(root.Create(u"FILE.TXT"), open.get());
    EXPECT_EQ(root.Open(u"file.txt"), open.get());
    struct Refusal {
      const char* what;
      std::function<void()> call;
      Common::MessageId code;
    };
    // Each call is paired with the error code it must throw. Where the call would return a file, a
    // delete around it closes that file if the refusal does not come.
    for (const Refusal& r : std::vector<Refusal>{
             {"a file is no folder", [&] { root.FindSubdir(u"file.txt"); }, Msg::Id::FileOpenError},
             {"a folder is no file", [&] { delete root.Open(u"sub"); }, Msg::Id::FileNotFound},
             {"Remove of a folder", [&] { root.Remove(u"sub"); }, Msg::Id::FileDeleteError},
             {"RemoveDir of a file", [&] { root.RemoveDir(u"file.txt"); }, Msg::Id::FileDeleteError},
             {"a folder gets no hard link", [&] { root.CreateHardLink(u"sub", &root, u"sub2"); },
              Msg::Id::FileCreateError},
             {"a name taken by a folder", [&] { delete root.Create(u"SUB"); }, Msg::Id::FileExists},
             {"a folder name taken", [&] { root.CreateDir(u"Sub"); }, Msg::Id::FileExists},
             {"a missing name", [&] { root.Remove(u"none"); }, Msg::Id::FileNotFound},
             {"a metadata file", [&] { delete root.Open(u"$MFT"); }, Msg::Id::FileNotFound},
             {"a metadata folder", [&] { m.driver->GetDirectory(root.FindSubdir(u"$Extend")); }, Msg::Id::FileNotFound},
         }) {
      EXPECT_EQ(ThrownCode(r.call), r.code) << r.what;
    }
  }
  // No sub2 and no second entry in another case: the refused calls left the folder as it was.
  EXPECT_EQ(FlsNames(volume, ""), (std::set<std::string>{"file.txt", "sub"}));
  ExpectSound(volume);
}

}  // namespace ntfs_folder_test
