// Junctions, symbolic links, object ids and the indexes of $Extend: made or
// changed through the driver on volumes from mkntfs and wimapply, then read
// back with ntfs-3g's ntfsinfo and ntfsfix -n.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/codec/le.h"
#include "core/codec/ntfs/ntfs_codec.h"
#include "core/common/text_convert.h"
#include "core/file/dir.h"
#include "core/file/file.h"
#include "core/file/filesys/ntfs/ntfs_directory.h"
#include "core/file/filesys/ntfs/ntfs_driver.h"
#include "core/file/filesys/ntfs/ntfs_objid.h"
#include "core/file/filesys/ntfs/ntfs_reparse.h"
#include "testing/images.h"
#include "testing/ntfs_driver_mount.h"
#include "testing/ntfs_images.h"
#include "testing/testkit.h"
#include "testing/thrown_code.h"

namespace ntfs_reparse_test {

namespace fs = std::filesystem;
namespace codec = Codec::Ntfs;
using Bytes = std::vector<std::uint8_t>;
using testkit::TempDir;
using testkit::ThrownCode;

constexpr std::uint64_t kMiB = 1024 * 1024;
std::uint32_t nextReparseCacheKey = 0x4E520000;

struct LinkMount : testkit::NtfsDriverMount {
  explicit LinkMount(const fs::path& volume) : NtfsDriverMount(volume, nextReparseCacheKey++) {}
};

// ntfsfix -n and ntfsresize --check both find the volume sound.
void ExpectSound(const fs::path& volume) {
  const testkit::RunResult fix = testkit::Run({testkit::FindTool("ntfsfix"), "-n", volume.string()});
  EXPECT_EQ(fix.exitCode, 0) << fix.out << fix.err;
  const testkit::Verdict check = testkit::CheckNtfs(volume);
  EXPECT_TRUE(check.ok) << check.output;
}

// The keys `ntfsinfo -v` lists in the root of $Reparse's "$R": tag and
// file reference of each entry, in index order.
std::vector<std::pair<std::uint32_t, std::uint64_t>> ReparseIndex(const fs::path& volume) {
  const std::string dump = testkit::RunOk({testkit::FindTool("ntfsinfo"), "-v", "-F", "/$Extend/$Reparse", volume.string()});
  std::vector<std::pair<std::uint32_t, std::uint64_t>> keys;
  const std::regex tag(R"(Key reparse tag:\s+0x([0-9a-f]+))");
  const std::regex id(R"(Key file id:\s+\d+ \(0x([0-9a-f]+)\))");
  std::istringstream in(dump);
  std::uint32_t pending = 0;
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, tag)) pending = static_cast<std::uint32_t>(std::stoul(m[1], nullptr, 16));
    if (std::regex_search(line, m, id)) keys.emplace_back(pending, std::stoull(m[1], nullptr, 16));
  }
  return keys;
}

// The GUIDs `ntfsinfo -v` lists in $ObjId's "$O" (`where`: -F path or -i
// inode).
std::vector<std::string> ObjectIdIndex(const fs::path& volume,
                                       const std::vector<std::string>& where = {"-F", "/$Extend/$ObjId"}) {
  std::vector<std::string> command = {testkit::FindTool("ntfsinfo"), "-v"};
  command.insert(command.end(), where.begin(), where.end());
  command.push_back(volume.string());
  const std::string dump = testkit::RunOk(command);
  std::vector<std::string> ids;
  const std::regex guid(R"(Key GUID:\s+(\S+))");
  std::istringstream in(dump);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, guid)) ids.push_back(m[1]);
  }
  return ids;
}

// A field `ntfsinfo -v` prints for an entry ("Reparse tag", "Data length").
std::string InfoField(const fs::path& volume, const std::string& path, const std::string& field) {
  const std::string dump = testkit::RunOk({testkit::FindTool("ntfsinfo"), "-v", "-F", path, volume.string()});
  const std::regex line("\\t" + field + ":\\s+(\\S+)");
  std::smatch m;
  return std::regex_search(dump, m, line) ? std::string(m[1]) : std::string();
}

// Reparse data laid out by hand: tag, data length, the four name fields,
// the flags word for symbolic links, then the path buffer. It stays written
// at its byte offsets, apart from the codec the driver writes with: the
// junction the driver makes is compared with it.
Bytes ReparseData(std::uint32_t tag, std::u16string_view substitute, std::u16string_view print,
                  std::optional<std::uint32_t> linkFlags = std::nullopt) {
  Bytes path;
  const auto put = [&](std::u16string_view s) {
    for (char16_t c : s) {
      path.push_back(static_cast<std::uint8_t>(c));
      path.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    path.push_back(0);
    path.push_back(0);
  };
  put(substitute);
  put(print);
  Bytes d(linkFlags ? 20 : 16);
  Codec::StoreLe32(d.data(), tag);
  Codec::StoreLe16(d.data() + 4, static_cast<std::uint16_t>(d.size() - 8 + path.size()));
  Codec::StoreLe16(d.data() + 10, static_cast<std::uint16_t>(2 * substitute.size()));
  Codec::StoreLe16(d.data() + 12, static_cast<std::uint16_t>(2 * substitute.size() + 2));
  Codec::StoreLe16(d.data() + 14, static_cast<std::uint16_t>(2 * print.size()));
  if (linkFlags) Codec::StoreLe32(d.data() + 16, *linkFlags);
  d.insert(d.end(), path.begin(), path.end());
  return d;
}

// ---------------------------------------------------------------------------
// Targets read from reparse data

TEST(NtfsReparse, TargetsOfReparseData) {
  struct Case {
    const char* what;
    Bytes data;
    std::optional<std::u16string> target;  // none: the caller's path stays
    std::uint32_t code;
  };
  const std::uint32_t kLink = ntfs::kSymbolicLinkTag, kMount = ntfs::kMountPointTag;
  Bytes outside = ReparseData(kMount, u"\\??\\C:\\x", u"C:\\x");
  // The substitute name's offset past the data.
  Codec::ViewOver<Codec::Ntfs::NameReparseView>(outside.data()).SetSubstituteOffset(40);
  Bytes tooLong = ReparseData(kMount, u"\\??\\C:\\x", u"C:\\x");
  Codec::ViewOver<Codec::Ntfs::NameReparseView>(tooLong.data()).SetSubstituteLength(0xFFF0);
  const std::vector<Case> cases = {
      {"junction", ReparseData(kMount, u"\\??\\C:\\Data", u"C:\\Data"), u"C:\\Data", 0},
      {"drive alone", ReparseData(kMount, u"\\??\\C:", u"C:"), u"C:\\", 0},
      {"volume path", ReparseData(kMount, u"\\??\\Volume{1234}\\dir", u""), u"\\\\?\\Volume{1234}\\dir", 0},
      {"absolute link", ReparseData(kLink, u"\\??\\D:\\abs\\dir", u"D:\\abs\\dir", 0), u"D:\\abs\\dir", 0},
      {"relative link", ReparseData(kLink, u"..\\x", u"..\\x", 1), u"..\\x", 0},
      {"absolute without prefix", ReparseData(kLink, u"C:\\x", u"C:\\x", 0), std::nullopt, Msg::Id::FileOpenError},
      {"DFS", ReparseData(ntfs::kDfsTag, u"\\??\\C:\\x", u""), std::nullopt, 0},
      {"DFS-R", ReparseData(ntfs::kDfsrTag, u"\\??\\C:\\x", u""), std::nullopt, 0},
      {"other tag", ReparseData(0x80000017, u"\\??\\C:\\x", u""), std::nullopt, 0},
      {"name offset outside", outside, std::nullopt, 0},
      {"name length outside", tooLong, std::nullopt, 0},
      {"cut short", Bytes(10, 0), std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<std::u16string> got;
    EXPECT_EQ(ThrownCode([&] { got = ntfs::ReparseTarget(c.data); }), c.code);
    EXPECT_EQ(got, c.target);
  }
}

TEST(NtfsReparse, JunctionDataHasTheWindowsLayout) {
  const Bytes data = ntfs::MakeJunctionData(u"C:\\Target");
  EXPECT_EQ(data, ReparseData(ntfs::kMountPointTag, u"\\??\\C:\\Target", u"C:\\Target"));
  EXPECT_EQ(data.size(), 64u);
  EXPECT_EQ(Codec::LoadLe16(data.data() + 4), 56u);
  // 16 KiB is the most: 16 header bytes, "\??\" and two zero units leave
  // 16356 bytes for the target written twice, 4089 units.
  EXPECT_EQ(ntfs::MakeJunctionData(std::u16string(4089, u'a')).size(), 0x4000u);
  EXPECT_EQ(ThrownCode([] { (void)ntfs::MakeJunctionData(std::u16string(4090, u'a')); }), Msg::Id::FileCreateError);
}

// ---------------------------------------------------------------------------
// Junctions made by the driver

TEST(NtfsReparse, AJunctionIsAFolderWithReparseDataAndAnEntryInR) {
  TempDir dir;
  const fs::path volume = dir / "v.img";
  testkit::MakeNtfsVolume(volume, 32 * kMiB, {});
  const Bytes expected = ReparseData(ntfs::kMountPointTag, u"\\??\\C:\\Target", u"C:\\Target");
  std::uint64_t reference = 0;
  {
    LinkMount m(volume);
    m.Folder().CreateSymLink(u"J", u"C:\\Target");
    reference = *m.driver->FindInRoot(u"J");
  }
  EXPECT_EQ(InfoField(volume, "/J", "Reparse tag"), "0xa0000003");
  EXPECT_EQ(InfoField(volume, "/J", "Data length"), "56");
  const std::uint64_t inode = testkit::NtfsInodeOf(volume, "/J");
  EXPECT_EQ(inode, ntfs::RecordNumberOf(reference));
  EXPECT_EQ(testkit::NtfsCat(volume, inode, codec::kReparsePoint), std::string(expected.begin(), expected.end()));
  EXPECT_EQ(ReparseIndex(volume), (std::vector<std::pair<std::uint32_t, std::uint64_t>>{{0xA0000003, reference}}));
  ExpectSound(volume);
  {
    LinkMount m(volume);
    auto entry = m.Entry(u"J");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->FileType(), FileType::kJunction);
    EXPECT_EQ(entry->SymbolicLinkTarget(), u"C:\\Target");
    EXPECT_EQ(entry->DOSAttributes() & 0x410, 0x410);
    Bytes raw(100);
    raw.resize(m.Folder().GetReparsePoint(std::u16string_view(u"J"), raw));
    EXPECT_EQ(raw, expected);
    Bytes small(63);
    EXPECT_EQ(ThrownCode([&] { (void)m.Folder().GetReparsePoint(std::u16string_view(u"J"), small); }),
              Msg::Id::FileReadError);
    std::u16string target;
    m.Folder().GetReparsePoint(u"J", target);
    EXPECT_EQ(target, u"C:\\Target");
    // The junction is an empty folder: it goes, and its entry in "$R" with it.
    entry.reset();
    m.Folder().RemoveDir(u"J");
  }
  EXPECT_TRUE(ReparseIndex(volume).empty());
  ExpectSound(volume);
}

TEST(NtfsReparse, RefusedJunctionsLeaveAnEmptyFolder) {
  TempDir dir;
  const fs::path volume = dir / "v.img";
  testkit::MakeNtfsVolume(volume, 32 * kMiB, {});
  {
    LinkMount m(volume);
    EXPECT_EQ(ThrownCode([&] { m.Folder().CreateSymLink(u"long", u"C:\\" + std::u16string(5000, u'x')); }),
              Msg::Id::FileCreateError);
    auto entry = m.Entry(u"long");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->FileType(), FileType::kDirectory);
    EXPECT_EQ(ThrownCode([&] { m.Folder().CreateSymLink(u"long", u"C:\\x"); }), Msg::Id::FileExists);
    // A file without reparse data has none to give.
    std::unique_ptr<FileSystemDriver::FileObject> file(m.Folder().Create(u"plain.txt"));
    Bytes raw(100);
    EXPECT_EQ(ThrownCode([&] { (void)m.Folder().GetReparsePoint(std::u16string_view(u"plain.txt"), raw); }),
              Msg::Id::FileReadError);
    std::unique_ptr<FileSystemDriver::IteratorObject> plain(m.Folder().GetIterator(u"plain.txt"));
    EXPECT_TRUE(plain->SymbolicLinkTarget().empty());
    std::u16string untouched = u"as given";
    m.Folder().GetSymlinkTarget(dynamic_cast<ntfs::NTFSIterator&>(*plain).CurrentEntry(), untouched);
    EXPECT_EQ(untouched, u"as given");
  }
  EXPECT_TRUE(ReparseIndex(volume).empty());
  ExpectSound(volume);
  // Version 1.2 keeps no reparse index: the folder is made, the junction not.
  testkit::SetNtfsVersion(volume, 1, 2);
  LinkMount m(volume);
  EXPECT_EQ(m.driver->ReparsePoints(), nullptr);
  EXPECT_EQ(m.driver->ObjectIds(), nullptr);
  EXPECT_EQ(ThrownCode([&] { m.Folder().CreateSymLink(u"old", u"C:\\x"); }), Msg::Id::FileCreateError);
  EXPECT_EQ(m.Entry(u"old")->FileType(), FileType::kDirectory);
}

// Symbolic links wimapply made from a Linux tree: a relative target comes
// back as stored, an absolute one as the drive path wimlib gave it.
TEST(NtfsReparse, WimappliedSymbolicLinksGiveTheirTargets) {
  TempDir dir;
  const fs::path tree = dir / "tree";
  fs::create_directories(tree / "sub");
  testkit::WriteFile(tree / "x", std::string("x"));
  fs::create_symlink("../x", tree / "sub" / "rel");
  fs::create_symlink("/abs/dir", tree / "abs");
  const fs::path volume = dir / "v.img";
  testkit::MakeNtfsVolume(volume, 32 * kMiB, {});
  testkit::ApplyTreeToNtfs(volume, tree, dir.path());
  const std::uint64_t rel = testkit::NtfsInodeOf(volume, "/sub/rel");
  const std::uint64_t abs = testkit::NtfsInodeOf(volume, "/abs");
  LinkMount m(volume);
  auto absEntry = m.Entry(u"abs");
  ASSERT_TRUE(absEntry);
  EXPECT_EQ(absEntry->SymbolicLinkTarget(), u"C:\\abs\\dir");
  EXPECT_EQ(absEntry->FileType(), FileType::kSymLinkFile);
  std::unique_ptr<FileSystemDriver::IteratorObject> relEntry(
      m.Folder(m.Folder().FindSubdir(u"sub")).GetIterator(u"rel"));
  ASSERT_TRUE(relEntry);
  EXPECT_EQ(relEntry->SymbolicLinkTarget(), u"..\\x");
  // The raw data is what ntfs-3g reads; a link open elsewhere stays the
  // driver's one open object of its file.
  std::unique_ptr<FileSystemDriver::FileObject> open(m.Folder().Open(u"abs"));
  Bytes raw(ntfs::kMaxReparseBytes);
  raw.resize(m.Folder().GetReparsePoint(std::u16string_view(u"abs"), raw));
  EXPECT_EQ(std::string(raw.begin(), raw.end()), testkit::NtfsCat(volume, abs, codec::kReparsePoint));
  EXPECT_EQ(m.driver->FindOpenFile(*m.driver->FindInRoot(u"abs")), open.get());
  raw.resize(ntfs::kMaxReparseBytes);
  raw.resize(m.Folder(m.Folder().FindSubdir(u"sub")).GetReparsePoint(std::u16string_view(u"rel"), raw));
  EXPECT_EQ(std::string(raw.begin(), raw.end()), testkit::NtfsCat(volume, rel, codec::kReparsePoint));
}

// ---------------------------------------------------------------------------
// The "$R" index itself

TEST(NtfsReparse, TheReparseIndexHoldsEachPairOnceInKeyOrder) {
  TempDir dir;
  const fs::path volume = dir / "v.img";
  testkit::MakeNtfsVolume(volume, 32 * kMiB, {});
  // References whose halves order differently from the whole: the low word
  // decides before the high one, so c sorts before a.
  const std::uint64_t a = 0x0001000000000041, b = 0x0001000000000042, c = 0x0002000000000040;
  {
    LinkMount m(volume);
    ntfs::ReparsePointStorage* r = m.driver->ReparsePoints();
    ASSERT_TRUE(r && r->Tree());
    for (auto [tag, ref] : {std::pair{0xA000000Cu, b}, {0xA0000003u, a}, {0xA000000Cu, a}, {0xA0000003u, a},
                            {0xA0000003u, c}, {0xA000000Cu, b}}) {
      r->Add(tag, ref);
    }
    EXPECT_TRUE(r->Contains(0xA0000003, c));
    r->Remove(0x9000001A, a);  // not there: nothing happens
  }
  using Keys = std::vector<std::pair<std::uint32_t, std::uint64_t>>;
  EXPECT_EQ(ReparseIndex(volume), (Keys{{0xA0000003, c}, {0xA0000003, a}, {0xA000000C, a}, {0xA000000C, b}}));
  {
    LinkMount m(volume);
    m.driver->ReparsePoints()->Remove(0xA0000003, c);
  }
  EXPECT_EQ(ReparseIndex(volume), (Keys{{0xA0000003, a}, {0xA000000C, a}, {0xA000000C, b}}));
  ExpectSound(volume);
}

// ---------------------------------------------------------------------------
// Object ids

// A file with an object id (put there by ntfs-3g, kept in the fixture WIM)
// takes its "$O" entry with it when it goes; other files change nothing.
TEST(NtfsReparse, DeletingAFileTakesItsObjectIdOutOfO) {
  const fs::path wim = testkit::SourceDir() / "testing/fixtures/ntfs-features.wim";
  TempDir dir;
  const fs::path volume = dir / "v.img";
  testkit::MakeNtfsVolume(volume, 32 * kMiB, {});
  testkit::RunOk({testkit::FindTool("wimapply"), wim.string(), "1", volume.string()});
  const std::vector<std::string> before = ObjectIdIndex(volume);
  ASSERT_EQ(before, std::vector<std::string>{"04030201-0605-0807-090a-0b0c0d0e0f10"});
  {
    LinkMount m(volume);
    Bytes id(16);
    for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i + 1);
    ASSERT_TRUE(m.driver->ObjectIds()->Contains(std::span<const std::uint8_t, 16>(id.data(), 16)));
    m.Folder().Remove(u"sparse.bin");
    EXPECT_TRUE(m.driver->ObjectIds()->Contains(std::span<const std::uint8_t, 16>(id.data(), 16)));
  }
  EXPECT_EQ(ObjectIdIndex(volume), before);
  {
    LinkMount m(volume);
    m.Folder().Remove(u"identified.txt");
  }
  EXPECT_TRUE(ObjectIdIndex(volume).empty());
  ExpectSound(volume);
}

// A volume whose $Extend does not list $ObjId mounts without an "$O" and
// deletes a file with an object id all the same; $ObjId is not touched.
TEST(NtfsReparse, WithoutObjIdInExtendNothingIsIndexed) {
  const fs::path wim = testkit::SourceDir() / "testing/fixtures/ntfs-features.wim";
  TempDir dir;
  const fs::path volume = dir / "v.img";
  testkit::MakeNtfsVolume(volume, 32 * kMiB, {});
  testkit::RunOk({testkit::FindTool("wimapply"), wim.string(), "1", volume.string()});
  const std::string objId = std::to_string(testkit::NtfsInodeOf(volume, "/$Extend/$ObjId"));
  // "$ObjId" becomes "$ObjIx" in $Extend's index; the file keeps its name.
  const std::u16string from = u"$ObjId";
  std::string pattern;
  for (char16_t c : from) pattern += {static_cast<char>(c), '\0'};
  bool renamed = false;
  testkit::PatchNtfsRecord(volume, codec::kExtendRecord, [&](std::span<std::uint8_t> record) {
    std::string bytes(record.begin(), record.end());
    for (std::size_t at = bytes.find(pattern); at != std::string::npos; at = bytes.find(pattern, at + 1)) {
      record[at + 10] = 'x';
      renamed = true;
    }
  });
  ASSERT_TRUE(renamed);
  {
    LinkMount m(volume);
    ASSERT_TRUE(m.driver->ObjectIds());
    EXPECT_EQ(m.driver->ObjectIds()->Tree(), nullptr);
    m.Folder().Remove(u"identified.txt");
  }
  EXPECT_EQ(ObjectIdIndex(volume, {"-i", objId}), std::vector<std::string>{"04030201-0605-0807-090a-0b0c0d0e0f10"});
}

// ---------------------------------------------------------------------------
// Short names

// The names `ntfsinfo -v` dumps of an entry's record: namespace and name.
using Names = std::set<std::pair<std::string, std::string>>;
Names NamesOf(const fs::path& volume, const std::string& path) {
  const std::string dump = testkit::RunOk({testkit::FindTool("ntfsinfo"), "-v", "-F", path, volume.string()});
  const std::regex space(R"(\tNamespace:\s+(.+))");
  const std::regex name(R"(\tFilename:\s+'(.*)')");
  Names names;
  std::string pending;
  std::istringstream in(dump);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, space)) pending = m[1];
    if (std::regex_search(line, m, name)) names.emplace(pending, m[1]);
  }
  return names;
}

// "Full Path" -> "Short Name" of `wimdir --detailed` after `wimcapture` of
// the volume: the short names as libntfs-3g reads them.
std::map<std::string, std::string> WimShortNames(const fs::path& volume, const fs::path& scratch) {
  const fs::path wim = scratch / "names.wim";
  testkit::RunOk({testkit::FindTool("wimcapture"), volume.string(), wim.string(), "--compress=none"});
  const std::string listing = testkit::RunOk({testkit::FindTool("wimdir"), wim.string(), "1", "--detailed"});
  fs::remove(wim);
  const std::regex path(R"re(^Full Path\s+= "(.*)"$)re");
  const std::regex shortName(R"re(^Short Name\s+= "(.*)"$)re");
  std::map<std::string, std::string> names;
  std::string pending;
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, path)) pending = m[1];
    if (std::regex_match(line, m, shortName)) names[pending] = m[1];
  }
  return names;
}

// The links ("Links: N") sleuthkit's istat counts in a record, and the names
// it lists.
std::pair<int, std::set<std::string>> IstatNames(const fs::path& volume, std::uint64_t inode) {
  const std::string out = testkit::RunOk({testkit::FindTool("istat"), volume.string(), std::to_string(inode)});
  std::pair<int, std::set<std::string>> r{-1, {}};
  const std::regex links(R"(^Links: (\d+))");
  const std::regex name(R"(^Name: (.*)$)");
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, links)) r.first = std::stoi(m[1]);
    if (std::regex_match(line, m, name)) r.second.insert(m[1]);
  }
  return r;
}

// Gives a root entry made by the driver (a POSIX name) another namespace,
// in its record and in the index.
void ChangeNamespace(LinkMount& m, const std::u16string& name, std::uint8_t space) {
  ntfs::NTFSDirectory& root = m.Folder();
  Bytes posix;
  std::uint64_t reference = 0;
  {
    auto it = root.FindFile(name);
    posix.assign(it->EntryKey().begin(), it->EntryKey().end());
    reference = it->EntryReference();
  }
  Bytes other = posix;
  other[65] = space;
  ntfs::RecordHold record(*m.driver, reference);
  record->CreateLink(other);
  static_cast<void>(record->DeleteLink(posix));
  root.RemoveEntryByName(posix);
  root.InsertEntry(reference, other);
}

// Every kind of name gets a new short name: a Win32 name with a DOS partner
// (from ntfs-3g, kept in the fixture WIM), a combined name, a POSIX name
// alone and a DOS name alone; a short name in use and a POSIX name beside
// its file's Win32 name are refused and change nothing.
TEST(NtfsReparse, ShortNamesAreSetForEveryKindOfName) {
  const fs::path wim = testkit::SourceDir() / "testing/fixtures/ntfs-features.wim";
  TempDir dir;
  const fs::path volume = dir / "v.img";
  testkit::MakeNtfsVolume(volume, 32 * kMiB, {});
  testkit::RunOk({testkit::FindTool("wimapply"), wim.string(), "1", volume.string()});
  ASSERT_EQ(NamesOf(volume, "/Long file name.text"),
            (Names{{"Win32", "Long file name.text"}, {"DOS", "LONGFI~1.TEX"}}));
  {
    LinkMount m(volume);
    for (const char16_t* name : {u"COMB.TXT", u"posix name.txt", u"DOSONLY.TXT"}) {
      std::unique_ptr<FileSystemDriver::FileObject> file(m.Folder().Create(name));
    }
    ChangeNamespace(m, u"COMB.TXT", 3);
    ChangeNamespace(m, u"DOSONLY.TXT", 2);
    m.Folder().CreateHardLink(u"Long file name.text", &m.Folder(), u"plink");
  }
  ASSERT_EQ(NamesOf(volume, "/COMB.TXT"), (Names{{"Win32 & DOS", "COMB.TXT"}}));
  ASSERT_EQ(NamesOf(volume, "/DOSONLY.TXT"), (Names{{"DOS", "DOSONLY.TXT"}}));
  {
    LinkMount m(volume);
    ntfs::NTFSDirectory& root = m.Folder();
    root.SetShortName(u"Long file name.text", u"LONGNA~1.TEX");
    root.SetShortName(u"COMB.TXT", u"COMB~1.TXT");
    root.SetShortName(u"posix name.txt", u"POSIXN~1.TXT");
    root.SetShortName(u"DOSONLY.TXT", u"DOSNEW.TXT");
    EXPECT_EQ(ThrownCode([&] { root.SetShortName(u"posix name.txt", u"longna~1.tex"); }), Msg::Id::FileRenameError);
    EXPECT_EQ(ThrownCode([&] { root.SetShortName(u"plink", u"PL.TXT"); }), Msg::Id::FileRenameError);
    EXPECT_EQ(ThrownCode([&] { root.SetShortName(u"absent.txt", u"AB.TXT"); }), Msg::Id::FileNotFound);
    // The listing's short names: a combined name is its own and has none.
    for (const auto& [name, shortName] : std::vector<std::pair<std::u16string, std::u16string>>{
             {u"Long file name.text", u"LONGNA~1.TEX"},
             {u"COMB.TXT", u"COMB~1.TXT"},
             {u"posix name.txt", u"POSIXN~1.TXT"},
             {u"DOSNEW.TXT", u""},
             {u"plink", u""}}) {
      auto entry = m.Entry(name);
      ASSERT_TRUE(entry) << Common::WideToUtf8(name);
      EXPECT_EQ(entry->ShortName(), shortName) << Common::WideToUtf8(name);
    }
  }
  EXPECT_EQ(NamesOf(volume, "/Long file name.text"),
            (Names{{"Win32", "Long file name.text"}, {"DOS", "LONGNA~1.TEX"}, {"POSIX", "plink"}}));
  EXPECT_EQ(NamesOf(volume, "/COMB.TXT"), (Names{{"Win32", "COMB.TXT"}, {"DOS", "COMB~1.TXT"}}));
  EXPECT_EQ(NamesOf(volume, "/posix name.txt"), (Names{{"Win32", "posix name.txt"}, {"DOS", "POSIXN~1.TXT"}}));
  EXPECT_EQ(NamesOf(volume, "/DOSNEW.TXT"), (Names{{"Win32 & DOS", "DOSNEW.TXT"}}));
  const auto [links, names] = IstatNames(volume, testkit::NtfsInodeOf(volume, "/posix name.txt"));
  EXPECT_EQ(links, 2);
  EXPECT_EQ(names, (std::set<std::string>{"posix name.txt", "POSIXN~1.TXT"}));
  EXPECT_EQ(IstatNames(volume, testkit::NtfsInodeOf(volume, "/Long file name.text")).first, 3);
  EXPECT_EQ(IstatNames(volume, testkit::NtfsInodeOf(volume, "/DOSNEW.TXT")).first, 1);
  // ntfs-3g lists a file with a DOS name under it.
  std::set<std::string> listed;
  std::istringstream in(testkit::RunOk({testkit::FindTool("ntfsls"), "-x", volume.string()}));
  for (std::string line; std::getline(in, line);) listed.insert(line);
  for (const char* name : {"LONGNA~1.TEX", "COMB~1.TXT", "POSIXN~1.TXT", "DOSNEW.TXT"}) {
    EXPECT_TRUE(listed.count(name)) << name;
  }
  for (const char* gone : {"LONGFI~1.TEX", "DOSONLY.TXT", "COMB.TXT"}) EXPECT_FALSE(listed.count(gone)) << gone;
  const std::map<std::string, std::string> wimNames = WimShortNames(volume, dir.path());
  EXPECT_EQ(wimNames.at("/Long file name.text"), "LONGNA~1.TEX");
  EXPECT_EQ(wimNames.at("/COMB.TXT"), "COMB~1.TXT");
  EXPECT_EQ(wimNames.at("/posix name.txt"), "POSIXN~1.TXT");
  ExpectSound(volume);
}

}  // namespace ntfs_reparse_test
