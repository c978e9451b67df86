// The HFS+ driver's objects on volume files xorriso made: directory lookups,
// iterators, file reading and placement, and (on writable copies) every
// change, judged after the unmount by 7zz, grub-fstest, sleuthkit and the
// tree checker.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/codec/hfsplus/hfsplus_codec.h"
#include "core/common/sync.h"
#include "core/common/text_convert.h"
#include "core/file/dir.h"
#include "core/file/filesys/hfsplus/hfsplus_iter.h"
#include "testing/driver_reads.h"
#include "testing/hfsplus_driver_mount.h"
#include "testing/hfsplus_btree_check.h"
#include "testing/hfsplus_images.h"
#include "testing/images.h"
#include "testing/testkit.h"
#include "testing/thrown_code.h"
#include "testing/fixture_cache.h"

namespace hfsplus_driver_test {

namespace fs = std::filesystem;
namespace H = Codec::HfsPlus;
using testkit::ThrownCode;

// The size and placement expectations are worked out from this: the 70000-byte b.bin fills 34
// blocks (69632 bytes) and puts its last 368 bytes in a 35th.
constexpr std::uint32_t kBlock = 2048;  // xorriso's block size

// A volume of the host tree made by xorriso, grown to `bytes` and writable.
fs::path MakeVolume(const fs::path& dir, std::uint64_t bytes = 8 * testkit::kMiB) {
  // The host tree stays beside the volume in `dir`, so a caller needs one fresh directory per
  // call. It covers the kinds the driver must tell apart: a small file, a file of many blocks, an
  // empty one, a name with a leading dot, a folder and a symbolic link.
  const fs::path tree = dir / "tree";
  fs::create_directories(tree / "sub");
  testkit::WriteFile(tree / "a.txt", "alpha\n");
  testkit::WriteFile(tree / "sub/b.bin", testkit::Pattern(70000, 3));
  testkit::WriteFile(tree / "empty", "");
  testkit::WriteFile(tree / ".dotted", "hidden by its name\n");
  fs::create_symlink("a.txt", tree / "link");
  const fs::path volume = dir / "volume.hfs";
  testkit::MakeHfsPlus(volume, tree, bytes, true);
  return volume;
}

// Each test gets its own freshly made volume in its own temporary directory, so changes in one
// test cannot reach another. Tests open their mounts themselves, because they differ in being
// read-only or writable and many need the unmount to happen before outside tools read the volume.
class HfsPlusDriverTest : public ::testing::Test {
 protected:
  void SetUp() override { volume_ = MakeVolume(dir_.path()); }

  // The driver's file object of a name in a folder, held for the test.
  static std::unique_ptr<hfsplus::HeldFile> OpenFile(hfsplus::HFSPlusDirectoryObject& dir, const std::u16string& name) {
    // The cast is unchecked and relies on an HFS+ folder handing out HFS+ file objects. The handle
    // has to go before the mount does, since an open file puts off the unmount. Declaring it after
    // the mount gives that order by itself.
    return std::make_unique<hfsplus::HeldFile>(static_cast<hfsplus::HFSPlusFileObject*>(dir.Open(name)));
  }

  testkit::TempDir dir_;
  fs::path volume_;
};

TEST_F(HfsPlusDriverTest, FileReadsMapAndPlaceTheirBlocks) {
  // The second argument asks for a read-only mount. Leaving it out, as the tests further down do,
  // gives a writable one.
  testkit::HfsMount mount(volume_, true);
  auto& sub = mount.Dir(u"/sub");
  auto file = OpenFile(sub, u"b.bin");
  const std::string expected = testkit::Pattern(70000, 3);
  ASSERT_EQ((*file)->Size(), expected.size());

  // Reads at the end, past it, across blocks and clipped at the end.
  struct ReadCase {
    std::uint64_t offset;
    std::uint32_t size;
    std::uint32_t done;
  };
  // With 2048-byte blocks, the read at 2045 takes 3 bytes from the first block and 7 from the
  // second. The read of 100 bytes at 69990 is cut to the 10 bytes left before 70000. Reads at or
  // past the end succeed with nothing read rather than throw.
  for (const ReadCase& c : std::vector<ReadCase>{{70000, 10, 0},
                                                 {80000, 10, 0},
                                                 {kBlock - 3, 10, 10},
                                                 {69990, 100, 10},
                                                 {0, 70000, 70000},
                                                 {5, 0, 0}}) {
    SCOPED_TRACE(c.offset);
    std::string got(c.size, '\0');
    // Starts at a value no case expects, so a read that returns early without setting the count
    // fails even where the expected count is 0.
    std::uint32_t done = 99;
    (*file)->Read(got.data(), c.offset, c.size, done);
    ASSERT_EQ(done, c.done);
    // The offset is clamped because substr throws when its start lies beyond the string. For the
    // case at 80000 it becomes 70000, which gives an empty string to compare.
    EXPECT_EQ(got.substr(0, done), expected.substr(std::min<std::size_t>(c.offset, expected.size()), done));
  }

  // Placement: the first sector of the data and one allocation map entry
  // per run covering exactly the file's bytes.
  std::uint64_t first = 0, span = 0;
  (*file)->GetPhysLocation(0, first, span);
  // The location is checked against the volume file itself, without going through the driver:
  // `first` counts 512-byte sectors from the start of the volume, so the bytes found there must be
  // the file's first 100.
  const std::string raw = [&] {
    const auto bytes = testkit::ReadBytes(volume_, first * 512, 100);
    return std::string(bytes.begin(), bytes.end());
  }();
  EXPECT_EQ(raw, expected.substr(0, 100));
  // An offset that is not on a sector boundary, 100, gets the same end-of-file code as the offset
  // just past the last byte, so a caller cannot tell the two apart by the code.
  EXPECT_EQ(ThrownCode([&] { (*file)->GetPhysLocation(100, first, span); }), Msg::Id::FileEndOfFile);
  EXPECT_EQ(ThrownCode([&] { (*file)->GetPhysLocation(70000, first, span); }), Msg::Id::FileEndOfFile);
  // Asks for 1 MiB of a 70000-byte file, so the map must be cut at the file's size. The block
  // returned belongs to the caller and is released with std::free.
  void* map = (*file)->GetAllocationMap(0, 1 << 20);
  ASSERT_NE(map, nullptr);
  const auto head = Codec::ViewOver<H::ConstAllocationMapHeadView>(static_cast<const std::uint8_t*>(map));
  std::uint64_t covered = 0;
  for (std::uint32_t i = 0; i < head.Count(); ++i) {
    // An 8-byte head is followed by entries of 16 bytes, so the entry with index 2 starts at byte
    // 40.
    const auto entry = Codec::ViewOver<H::ConstAllocationMapEntryView>(static_cast<const std::uint8_t*>(map) + 8 + 16 * i);
    // Each run must begin where the one before ended, which rules out gaps, overlaps and runs out
    // of order. The sum after the loop then shows that the runs stop at the last byte of the file
    // and not at the end of its last block.
    EXPECT_EQ(entry.Offset(), covered);
    covered += entry.Length();
  }
  EXPECT_EQ(covered, 70000u);
  std::free(map);
  // A range without a byte of the file in it is refused, whether its length is zero or it starts
  // at the file's end. The caller gets an exception here and no empty map to free.
  EXPECT_EQ(ThrownCode([&] { (*file)->GetAllocationMap(0, 0); }), Msg::Id::FileNotSupported);
  EXPECT_EQ(ThrownCode([&] { (*file)->GetAllocationMap(70000, 1); }), Msg::Id::FileNotSupported);
}

TEST_F(HfsPlusDriverTest, TheIteratorReportsEachEntryAndEndsCleanly) {
  testkit::HfsMount mount(volume_, true);
  auto& root = mount.Dir();
  std::map<std::u16string, int> types;
  std::unique_ptr<FileSystemDriver::IteratorObject> it(root.GetIterator());
  ASSERT_TRUE(it);
  // A new iterator already stands on its first entry, so the body runs before the first Next.
  // Collecting into a map makes the check independent of the order of the listing.
  do {
    types[it->FileName()] = it->FileType();
    if (it->FileName() == u".dotted") EXPECT_TRUE(it->IsHidden());
    if (it->FileName() == u"a.txt") {
      EXPECT_FALSE(it->IsHidden());
      EXPECT_EQ(it->Size(), 6u);
      // Six bytes still occupy one whole allocation block.
      EXPECT_EQ(it->SizeOnDisk(), kBlock);
      EXPECT_EQ(it->HardLinkCount(), 1);
      EXPECT_EQ(it->SymbolicLinkTarget(), u"");
      EXPECT_EQ(it->DeviceMajor(), 0);
      EXPECT_EQ(it->GetRawSecurity().size(), 16u);
    }
    // An empty file owns no block, so there is no first sector to report and 0 stands for that.
    if (it->FileName() == u"empty") EXPECT_EQ(it->StartSector(), 0u);
    if (it->FileName() == u"link") EXPECT_EQ(it->SymbolicLinkTarget(), u"a.txt");
  } while (it->Next());
  // The type numbers here are 0 for a plain file, 5 for a symbolic link and 0x80 for a folder.
  // Comparing the whole map also fails on an entry that should not be listed.
  EXPECT_EQ(types, (std::map<std::u16string, int>{
                       {u".dotted", 0}, {u"a.txt", 0}, {u"empty", 0}, {u"link", 5}, {u"sub", 0x80}}));
  // At the end: no more entries, and every getter says so.
  EXPECT_FALSE(it->Next());
  // The second call at the end shows that the end state lasts: Next keeps answering false and
  // neither throws nor starts over.
  EXPECT_FALSE(it->Next());
  EXPECT_EQ(ThrownCode([&] { it->FileName(); }), Msg::Id::FileEndOfFile);
  EXPECT_EQ(ThrownCode([&] { it->Size(); }), Msg::Id::FileEndOfFile);
  EXPECT_EQ(ThrownCode([&] { it->InodeId(); }), Msg::Id::FileEndOfFile);
  it.reset();

  // Named entries, and names that are not there.
  std::unique_ptr<FileSystemDriver::IteratorObject> named(root.GetIterator(u"sub"));
  EXPECT_EQ(named->FileType(), 0x80);
  EXPECT_EQ(ThrownCode([&] { root.GetIterator(u"missing"); }), Msg::Id::FileNotFound);
  // The names exist but are of the wrong kind: a folder opened as a file, and a file looked up as
  // a folder. Both give the open error, which keeps them apart from the not-found code of a
  // missing name.
  EXPECT_EQ(ThrownCode([&] { root.Open(u"sub"); }), Msg::Id::FileOpenError);
  EXPECT_EQ(ThrownCode([&] { root.FindSubdir(u"a.txt"); }), Msg::Id::FileOpenError);
  // One object per open file.
  auto a = OpenFile(root, u"a.txt");
  auto again = OpenFile(root, u"a.txt");
  // Both handles must hold the same object, not merely equal ones, so that a size changed through
  // one is at once seen through the other.
  EXPECT_EQ(a->get(), again->get());
  // A second directory object for a folder that has one is refused.
  EXPECT_EQ(ThrownCode([&] { hfsplus::HFSPlusDirectoryObject(mount.driver, 2); }), Msg::Id::FileExists);
}

TEST_F(HfsPlusDriverTest, VolumeFactsAndReadOnlyRefusals) {
  testkit::HfsMount mount(volume_, true);
  EXPECT_STREQ(mount.driver->FSType(), "HFS+");
  char16_t label[64] = {};
  mount.driver->GetVolumeLabel(label, 64);
  EXPECT_FALSE(std::u16string(label).empty());
  char16_t one[1] = {u'x'};
  // The length counts the terminator, so a one-unit buffer has room for the terminator alone. The
  // `x` put there first shows that it was really written.
  mount.driver->GetVolumeLabel(one, 1);
  EXPECT_EQ(one[0], u'\0');
  std::uint64_t total = 0, free = 0;
  mount.driver->GetSizes(&total, &free, nullptr);
  // The total follows the size the image was grown to.
  EXPECT_EQ(total, 8 * testkit::kMiB);
  EXPECT_GT(free, 0u);
  // Taken before the refused calls and compared after the unmount, so the closing steps of a
  // read-only mount are held to leaving the volume unchanged as well.
  const std::string before = testkit::Sha256File(volume_);
  auto& root = mount.Dir();
  // Every change is refused before anything is looked up.
  for (const auto& change : std::vector<std::function<void()>>{
           [&] { root.Create(u"new"); }, [&] { root.Remove(u"missing"); }, [&] { root.CreateDir(u"d"); },
           [&] { root.RemoveDir(u"sub"); }, [&] { root.Rename(u"a.txt", &root, u"b.txt"); },
           [&] { root.CreateSymLink(u"l2", u"a.txt"); }, [&] { root.CreateHardLink(u"a.txt", &root, u"h"); },
           [&] { root.SetUnixPermissions(u"a.txt", 0600); }, [&] { root.SetUnixOwner(u"a.txt", 1, 1); },
           [&] { root.SetTime(u"a.txt", 1, 1, 1); }}) {
    EXPECT_EQ(ThrownCode(change), Msg::Id::FileReadOnly);
  }
  // Opening succeeds on a read-only mount. Only the write and the truncation are refused, and
  // neither touches the bytes.
  auto a = OpenFile(root, u"a.txt");
  std::uint32_t done = 0;
  EXPECT_EQ(ThrownCode([&] { (*a)->Write("x", 0, 1, done); }), Msg::Id::FileReadOnly);
  EXPECT_EQ(ThrownCode([&] { (*a)->Truncate(0); }), Msg::Id::FileReadOnly);
  // The open file is let go first. While it is held, the unmount would wait for its last close,
  // and the hash below would be taken too early.
  a.reset();
  mount.Unmount();
  EXPECT_EQ(testkit::Sha256File(volume_), before);
}

// ---------------------------------------------------------------------------
// Changes

std::string ReadAllOf(rio_dir& root, const std::u16string& path) { return testkit::ReadAll(root, path); }

// Writes `bytes` at offset `at`, or appends them when `at` is negative. The file closes on return,
// so each call is a complete open, write and close. A failed ASSERT here leaves only this helper,
// and the calling test goes on.
void WriteAt(rio_dir& root, const std::u16string& name, const std::string& bytes, bool create, std::int64_t at = -1) {
  std::unique_ptr<rio_file> f(create ? root.Create(name.c_str(), true, nullptr) : root.OpenIO(name.c_str(), true));
  ASSERT_TRUE(f) << std::hex << root.LastError().GetCode();
  if (at >= 0) f->SeekSet(at); else f->SeekEnd(0);
  std::uint32_t done = 0;
  f->Write(bytes.data(), static_cast<std::uint32_t>(bytes.size()), done);
  ASSERT_FALSE(f->Failed()) << std::hex << f->LastError().GetCode();
  ASSERT_EQ(done, bytes.size());
}

// The files `7zz x` extracts (path -> bytes; links -> "-> target").
std::map<std::string, std::string> Extract(const fs::path& volume, const fs::path& into) {
  // The -snl switch makes 7zz write symbolic links as links. The target follows -o without a
  // space, as 7zz requires.
  testkit::RunOk({"7zz", "x", "-thfs", "-snl", "-o" + into.string(), volume.string()});
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(into)) {
    std::string path = e.path().lexically_relative(into).string();
    // 7zz puts the volume's name in front of every path.
    const std::size_t slash = path.find('/');
    // A path without a slash is the volume's own folder at the top and names no entry.
    if (slash == std::string::npos) continue;
    path = path.substr(slash + 1);
    // Links are tested first because is_directory follows them: a link to a folder would otherwise
    // be entered as a folder.
    if (e.is_symlink()) {
      out[path] = "-> " + fs::read_symlink(e.path()).string();
    } else if (e.is_directory()) {
      // The trailing slash keeps folders and files apart in the map and lets empty folders be
      // compared too.
      out[path + "/"] = "";
    } else {
      const auto bytes = testkit::ReadFile(e.path());
      out[path] = std::string(bytes.begin(), bytes.end());
    }
  }
  return out;
}

// All changes happen inside one writable mount whose scope ends before the outside tools run,
// because the unmount is what completes the volume on disk. What the volume should hold is built
// up alongside the changes, and the driver's own counts are kept for comparison with what the
// tools find.
TEST_F(HfsPlusDriverTest, ChangesReachTheDiskAs7zzGrubAndSleuthkitReadThem) {
  const std::map<std::string, std::string> fsBefore = testkit::HfsFsstat(volume_);
  // A baseline, as the volume may have blocks without an owner from the start. The same number
  // afterwards shows that removals and truncations left no block allocated to nobody.
  const std::uint32_t unownedBefore = testkit::CheckHfsCatalog(volume_).unownedBlocks;
  const std::string created = testkit::Pattern(5000, 7);
  std::string frag1, frag2;
  const std::string linked = "one file, three names\n";
  std::uint32_t files = 0, folders = 0;
  {
    testkit::HfsMount mount(volume_);
    rio_dir& root = mount.Root();
    WriteAt(root, u"new.txt", created, true);
    // Two files grown block by block in turn: each ends in many extents,
    // more than a catalog record holds.
    WriteAt(root, u"frag1", "", true);
    // Both files exist, empty, before the loop, so the loop only ever appends.
    WriteAt(root, u"frag2", "", true);
    for (int i = 0; i < 12; ++i) {
      // Each block has its own seed, 100 to 111 for one file and 200 to 211 for the other, so a
      // block swapped within a file or between the two changes the bytes read back.
      const std::string a = testkit::Pattern(kBlock, 100 + i), b = testkit::Pattern(kBlock, 200 + i);
      WriteAt(root, u"frag1", a, false);
      WriteAt(root, u"frag2", b, false);
      frag1 += a;
      frag2 += b;
    }
    // Truncated, within a block and to fewer blocks.
    {
      std::unique_ptr<rio_file> f(root.OpenIO(u"frag2", true));
      ASSERT_TRUE(f);
      // 3000 bytes need two blocks, 2048 plus 952, so ten of the twelve blocks are given up. This
      // takes frag2 back below eight extents, while frag1 keeps all twelve of its blocks.
      f->Truncate(3000);
      ASSERT_FALSE(f->Failed());
      frag2.resize(3000);
    }
    // The adapter does not throw as the driver's objects do. It keeps the error, so each step is
    // followed by a look at Failed. The symbolic link `link` still names a.txt after this and
    // dangles, and the expected tree keeps its target as it was.
    root.Rename(u"a.txt", u"renamed.txt");
    ASSERT_FALSE(root.Failed()) << std::hex << root.LastError().GetCode();
    // The new name is a path from the root, so this moves the file out of `sub` and renames it in
    // one call.
    root.Rename(u"sub/b.bin", u"moved.bin");
    ASSERT_FALSE(root.Failed()) << std::hex << root.LastError().GetCode();
    root.Remove(u"empty");
    ASSERT_FALSE(root.Failed());
    root.CreateDir(u"newdir", nullptr);
    root.CreateDir(u"newdir/inner", nullptr);
    root.CreateDir(u"gone", nullptr);
    root.RemoveDir(u"gone");
    ASSERT_FALSE(root.Failed()) << std::hex << root.LastError().GetCode();
    WriteAt(root, u"newdir/inner/deep.txt", "deep\n", true);
    root.CreateSymLink(u"sl", u"renamed.txt", 0, 0);
    ASSERT_FALSE(root.Failed()) << std::hex << root.LastError().GetCode();

    // Hard links: the first makes the indirect node file, the second adds
    // a link; each link reads the file; then they go one by one.
    WriteAt(root, u"target.txt", linked, true);
    root.CreateHardLink(u"link1", u"target.txt");
    ASSERT_FALSE(root.Failed()) << std::hex << root.LastError().GetCode();
    root.CreateHardLink(u"sub/link2", u"target.txt");
    ASSERT_FALSE(root.Failed()) << std::hex << root.LastError().GetCode();
    for (const char16_t* name : {u"target.txt", u"link1", u"sub/link2"}) EXPECT_EQ(ReadAllOf(root, name), linked);
    {
      std::unique_ptr<FileSystemDriver::IteratorObject> it(mount.Dir().GetIterator(u"link1"));
      // The count covers all names of the file: target.txt, link1 and sub/link2. The size is that
      // of the shared file and not of the link's own record.
      EXPECT_EQ(it->HardLinkCount(), 3);
      EXPECT_EQ(it->Size(), linked.size());
    }
    // The private data folder is not listed.
    {
      std::unique_ptr<FileSystemDriver::IteratorObject> it(mount.Dir().GetIterator());
      do EXPECT_NE(it->FileName().find(u"Private"), 0u) << Common::WideToUtf8(it->FileName());
      while (it->Next());
    }
    root.Remove(u"link1");
    ASSERT_FALSE(root.Failed());
    {
      std::unique_ptr<FileSystemDriver::IteratorObject> it(mount.Dir().GetIterator(u"target.txt"));
      EXPECT_EQ(it->HardLinkCount(), 2);
    }
    root.Remove(u"target.txt");
    // The name the file was created under is gone now, and the data must still be reached through
    // the one name left. Removing that last name then has to free the file's blocks, which the
    // unowned block count checks at the end.
    EXPECT_EQ(ReadAllOf(root, u"sub/link2"), linked);
    root.Remove(u"sub/link2");
    ASSERT_FALSE(root.Failed());

    // Times, owner and permissions.
    mount.Dir().SetTime(u"renamed.txt", 1700000000000, 1600000000000, 1700000001000);
    root.SetUnixOwner(u"renamed.txt", 501, 20);
    root.SetUnixPermissions(u"renamed.txt", 0600);
    ASSERT_FALSE(root.Failed());
    {
      std::unique_ptr<FileSystemDriver::IteratorObject> it(mount.Dir().GetIterator(u"renamed.txt"));
      EXPECT_EQ(it->ModificationTime(), 1700000000000);
      EXPECT_EQ(it->CreationTime(), 1600000000000);
      EXPECT_EQ(it->OwnerID(), 501);
      EXPECT_EQ(it->GroupID(), 20);
      // Only 0600 was set. The regular-file bits, 0100000, come from the mode already in the
      // record.
      EXPECT_EQ(it->UnixPermissions(), 0100600);
    }
    const auto v = mount.driver->PrimaryHeader().View();
    // Read after the last change and while the mount still exists. The view must not be used once
    // the driver is gone, so the two numbers are copied out of this scope.
    files = v.FileCount();
    folders = v.FolderCount();
  }

  const std::map<std::string, std::string> expected = {
      {".dotted", "hidden by its name\n"},
      {"renamed.txt", "alpha\n"},
      {"moved.bin", testkit::Pattern(70000, 3)},
      {"link", "-> a.txt"},
      {"sl", "-> renamed.txt"},
      {"new.txt", created},
      {"frag1", frag1},
      {"frag2", frag2},
      {"sub/", ""},
      {"newdir/", ""},
      {"newdir/inner/", ""},
      {"newdir/inner/deep.txt", "deep\n"},
  };
  std::map<std::string, std::string> extracted = Extract(volume_, dir_.path() / "x");
  // The private data folder stays, empty, as Macs keep it.
  for (auto it = extracted.begin(); it != extracted.end();)
    it = it->first.find("HFS+ Private Data") != std::string::npos ? extracted.erase(it) : std::next(it);
  EXPECT_EQ(extracted, expected);
  for (const auto& [path, bytes] : expected) {
    if (path.ends_with("/") || bytes.starts_with("-> ")) continue;
    EXPECT_EQ(testkit::RunOk({"grub-fstest", volume_.string(), "cat", "/" + path}), bytes) << path;
  }
  const std::map<std::string, std::string> fs = testkit::HfsFsstat(volume_);
  EXPECT_TRUE(fs.count("Volume Unmounted Properly"));
  // The one writable mount above adds exactly one. The files are read and checked without mounting
  // the volume through the driver again.
  EXPECT_EQ(std::stoul(fs.at("Mount Count")), std::stoul(fsBefore.at("Mount Count")) + 1);
  EXPECT_EQ(std::stoul(fs.at("Number of files")), files);
  EXPECT_EQ(std::stoul(fs.at("Number of folders")), folders);
  // frag1 and frag2 grew past the eight extents of their records.
  EXPECT_GT(testkit::CheckHfsBTree(volume_, H::FileId::kExtentsFile).leafRecords, 0u);
  const testkit::HfsCatalogReport report = testkit::CheckHfsCatalog(volume_);
  EXPECT_TRUE(report.ok) << report.problems;
  EXPECT_EQ(report.files, files);
  EXPECT_EQ(report.folders, folders);
  EXPECT_EQ(report.unownedBlocks, unownedBefore);
  EXPECT_TRUE(testkit::CheckHfsPlus(volume_).ok) << testkit::CheckHfsPlus(volume_).output;
}

// ---------------------------------------------------------------------------
// Open files, names and links

TEST_F(HfsPlusDriverTest, AFileOpenAcrossTheFlushKeepsItsNewSizeAndTheFlushLeavesTheVolumeMarkedInUse) {
  // 18449 bytes: nine full blocks and 17 bytes in a tenth, so a size rounded to whole blocks would
  // be noticed.
  const std::string bytes = testkit::Pattern(9 * kBlock + 17, 11);
  const fs::path copy = dir_.path() / "copy.hfs";
  {
    testkit::HfsMount mount(volume_);
    // `f` is declared after `mount` and so is destroyed before it. With the root released further
    // down, closing `f` is what finally lets the volume unmount.
    std::unique_ptr<rio_file> f(mount.Root().Create(u"open.bin", true, nullptr));
    ASSERT_TRUE(f);
    std::uint32_t done = 0;
    f->Write(bytes.data(), static_cast<std::uint32_t>(bytes.size()), done);
    ASSERT_EQ(done, bytes.size());
    // The volume's flush while the file stays open, as the mount map's.
    {
      // The driver's object lock is held around the flush, as in the failing-write test below.
      Common::ScopedLock lock(&mount.driver->ObjectLock());
      mount.driver->Flush();
    }
    testkit::CopyImage(volume_, copy);
    // Still open: the unmount comes with its last close.
    mount.root.reset();
  }
  // The copy taken after the flush: the file's size and blocks are in the
  // catalog, and the volume says it is in use.
  const auto listed = testkit::ListHfsWith7zz(copy);
  ASSERT_TRUE(listed.count("open.bin"));
  EXPECT_EQ(listed.at("open.bin"), bytes.size());
  EXPECT_EQ(testkit::RunOk({"grub-fstest", copy.string(), "cat", "/open.bin"}), bytes);
  // fsstat shows this line only for a volume marked as unmounted, so its absence is the sign of a
  // volume in use.
  EXPECT_FALSE(testkit::HfsFsstat(copy).count("Volume Unmounted Properly"));
  EXPECT_TRUE(testkit::CheckHfsCatalog(copy).ok) << testkit::CheckHfsCatalog(copy).problems;
  // After the unmount it is clean.
  EXPECT_TRUE(testkit::HfsFsstat(volume_).count("Volume Unmounted Properly"));
  EXPECT_EQ(testkit::RunOk({"grub-fstest", volume_.string(), "cat", "/open.bin"}), bytes);
}

TEST_F(HfsPlusDriverTest, NamesAreStoredDecomposedAndOneEntryTakesAnotherSpellingOfItsName) {
  const std::u16string composed = u"\u00e9cole2";  // "école2"
  // The literal is split because a hex escape takes in every hex digit that follows: without the
  // break, the `c` of `cole2` would become part of \x81.
  const std::string decomposedUtf8 = "e\xcc\x81" "cole2";
  {
    testkit::HfsMount mount(volume_);
    rio_dir& root = mount.Root();
    auto& dir = mount.Dir();
    WriteAt(root, composed, "ecole", true);
    // Created again, in either spelling: the name exists.
    EXPECT_EQ(ThrownCode([&] { dir.CreateDir(composed); }), Msg::Id::FileExists);
    // The lookup compares names in one normal form, so e followed by U+0301 finds the entry
    // created with U+00E9. The entry keeps its contents, as the read below shows.
    EXPECT_EQ(ThrownCode([&] { dir.CreateSymLink(testkit::Wide(decomposedUtf8), u"x"); }), Msg::Id::FileExists);
    EXPECT_EQ(ThrownCode([&] { dir.CreateSymLink(u"a.txt", u"elsewhere"); }), Msg::Id::FileExists);
    EXPECT_EQ(ReadAllOf(root, testkit::Wide(decomposedUtf8)), "ecole");
    // A name in other letter case is the entry itself; another entry's
    // name is taken.
    WriteAt(root, u"Name", "N", true);
    dir.Rename(u"Name", &dir, u"name");
    // A.TXT matches a.txt because names compare without regard to letter case. The rename from
    // Name to name passed only because the match was the very entry being renamed.
    EXPECT_EQ(ThrownCode([&] { dir.Rename(u"name", &dir, u"A.TXT"); }), Msg::Id::FileExists);
    EXPECT_EQ(ThrownCode([&] { dir.Rename(u"name", &dir, u"sub"); }), Msg::Id::FileExists);
    dir.Rename(u"name", &dir, u"name");
    // A name with ':' is stored with '/'.
    WriteAt(root, u"x:y", "colon", true);
    // Removing a folder makes nothing else (no private data folder).
    dir.CreateDir(u"short-lived");
    dir.RemoveDir(u"short-lived");
    // Refusals of names and entries.
    struct Refusal {
      const char* what;
      std::function<void()> call;
      Common::MessageId id;
    };
    // The refusals share one mount. Since each must leave the folders as they were, every later
    // case still finds the entries it names.
    auto& sub = mount.Dir(u"/sub");
    // Some cases sit one step past a limit: HFS+ names hold at most 255 UTF-16 units, and the raw
    // security record is 16 bytes long. The codes also differ by what is in the way: making a
    // folder over a folder is a create error, over a file it is file-exists.
    for (const Refusal& r : std::vector<Refusal>{
             {"create .", [&] { dir.Create(u"."); }, Msg::Id::FileCreateError},
             {"remove ..", [&] { dir.Remove(u".."); }, Msg::Id::FileDeleteError},
             {"mkdir over a folder", [&] { dir.CreateDir(u"sub"); }, Msg::Id::FileCreateError},
             {"mkdir over a file", [&] { dir.CreateDir(u"a.txt"); }, Msg::Id::FileExists},
             {"create over a folder", [&] { dir.Create(u"sub"); }, Msg::Id::FileDeleteError},
             {"rmdir of a full folder", [&] { dir.RemoveDir(u"sub"); }, Msg::Id::FileDeleteError},
             {"rmdir of a file", [&] { dir.RemoveDir(u"a.txt"); }, Msg::Id::FileDeleteError},
             {"move a full folder", [&] { dir.Rename(u"sub", &sub, u"sub2"); }, Msg::Id::FileRenameError},
             {"256 units", [&] { dir.Create(std::u16string(256, u'n')); }, Msg::Id::FileNotSupported},
             {"empty link target", [&] { dir.CreateSymLink(u"l3", u""); }, Msg::Id::FileNotSupported},
             {"link to a folder", [&] { dir.CreateHardLink(u"sub", &dir, u"h"); }, Msg::Id::FileCreateError},
             {"link onto a name", [&] { dir.CreateHardLink(u"a.txt", &dir, u"link"); }, Msg::Id::FileExists},
             {"15-byte security", [&] { dir.SetRawSecurity(u"a.txt", std::vector<std::uint8_t>(15)); },
              Msg::Id::FileCorrupted},
             {"time of nothing", [&] { dir.SetTime(u"missing", 1, 1, 1); }, Msg::Id::FileNotFound},
             {"DOS attributes", [&] { dir.SetDOSAttributes(u"a.txt", 1); }, Msg::Id::FileNotSupported},
         }) {
      EXPECT_EQ(ThrownCode(r.call), r.id) << r.what;
    }
    // An open file is neither removed nor moved to another folder.
    auto open = OpenFile(dir, u"a.txt");
    // The handle `open` is what stands in the way here. It lives to the end of the scope, so both
    // the removal and the move meet an open file.
    EXPECT_EQ(ThrownCode([&] { dir.Remove(u"a.txt"); }), Msg::Id::FileDeleteError);
    EXPECT_EQ(ThrownCode([&] { dir.Rename(u"a.txt", &sub, u"a.txt"); }), Msg::Id::FileRenameError);
    // A chmod with permission bits alone keeps the entry's type.
    dir.SetUnixPermissions(u"sub", 0700);
    std::unique_ptr<FileSystemDriver::IteratorObject> it(dir.GetIterator(u"sub"));
    // The folder bits 040000 are added to the 0700 that was passed. Were they lost, the entry
    // would no longer be known as a folder by its mode.
    EXPECT_EQ(it->UnixPermissions(), 040700);
    EXPECT_EQ(it->FileType(), 0x80);
  }
  const auto listed = testkit::ListHfsWith7zz(volume_);
  EXPECT_TRUE(listed.count(decomposedUtf8));
  EXPECT_FALSE(listed.count("\xc3\xa9" "cole2"));
  EXPECT_TRUE(listed.count("name"));
  EXPECT_FALSE(listed.count("Name"));
  // fls shows the stored '/' as ':', as we do.
  const std::string fls = testkit::RunOk({"fls", volume_.string()});
  EXPECT_NE(fls.find("x:y"), std::string::npos);
  EXPECT_EQ(fls.find("short-lived"), std::string::npos);
  EXPECT_EQ(fls.find("Private"), std::string::npos);
  EXPECT_TRUE(testkit::CheckHfsCatalog(volume_).ok) << testkit::CheckHfsCatalog(volume_).problems;
}

// Every place of the image that holds `from` takes `to` (same length).
void PatchAll(const fs::path& volume, const std::vector<std::uint8_t>& from, const std::vector<std::uint8_t>& to) {
  // Works on the raw image, so no mount may be open on it. `to` must not be longer than `from`, or
  // the copy would run over the bytes behind the match and, at the end of the image, past the
  // buffer.
  std::vector<std::uint8_t> bytes = testkit::ReadFile(volume);
  std::size_t hits = 0;
  for (auto it = std::search(bytes.begin(), bytes.end(), from.begin(), from.end()); it != bytes.end();
       it = std::search(it + 1, bytes.end(), from.begin(), from.end())) {
    std::copy(to.begin(), to.end(), it);
    ++hits;
  }
  // Without a match the helper stops before writing, so a pattern that no longer fits the image
  // shows up as a failure here and not as an unpatched volume that happens to pass.
  ASSERT_GT(hits, 0u);
  testkit::WriteFile(volume, bytes.data(), bytes.size());
}

// HFS+ stores its integers big-endian, so 18 becomes 0, 0, 0, 18, ready to be searched for in the
// raw image.
std::vector<std::uint8_t> Be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}

TEST(HfsPlusCraftedNames, DotEntriesAreNotListedAndARecordWithoutModesListsByItsKind) {
  testkit::TempDir dir;
  const fs::path tree = dir.path() / "tree";
  fs::create_directories(tree / "dots");
  fs::create_directories(tree / "nomode");
  testkit::WriteFile(tree / "dots/+", "1");
  testkit::WriteFile(tree / "dots/++", "2");
  testkit::WriteFile(tree / "dots/zz", "3");
  const fs::path volume = dir.path() / "crafted.hfs";
  testkit::MakeHfsPlus(volume, tree, 4 * testkit::kMiB, true);
  std::uint32_t dots = 0;
  {
    testkit::HfsMount mount(volume, true);
    // The folder's catalog id is needed to aim the patch at this folder's entries alone. The mount
    // closes right after, before the image is changed beneath it.
    dots = static_cast<std::uint32_t>(mount.Dir().FindSubdir(u"dots"));
  }
  // "+" becomes "." and "++" becomes "..", in their keys and threads.
  const auto Name = [](std::initializer_list<std::uint8_t> units) { return std::vector<std::uint8_t>(units); };
  for (const auto& [from, to] : {std::pair{Name({0, 1, 0, '+'}), Name({0, 1, 0, '.'})},
                                 std::pair{Name({0, 2, 0, '+', 0, '+'}), Name({0, 2, 0, '.', 0, '.'})}}) {
    // A catalog key and a thread record both hold the parent's id followed by the name, as a
    // 16-bit unit count and 16-bit units. One search pattern therefore reaches both. The count in
    // it keeps the pattern for `+` from matching the start of `++`.
    std::vector<std::uint8_t> a = Be32(dots), b = Be32(dots);
    a.insert(a.end(), from.begin(), from.end());
    b.insert(b.end(), to.begin(), to.end());
    PatchAll(volume, a, b);
  }
  // The folder "nomode" loses its BSD information: key, then the record,
  // whose mode lies at byte 42.
  {
    // The key length 18 is 4 bytes of parent id, 2 of unit count and 12 for the six units of the
    // name. The parent is 2, the root folder. With the length field the key takes 20 bytes, and
    // the record follows directly.
    std::vector<std::uint8_t> key = {0, 18, 0, 0, 0, 2, 0, 6};
    for (char c : std::string("nomode")) key.insert(key.end(), {0, static_cast<std::uint8_t>(c)});
    std::vector<std::uint8_t> bytes = testkit::ReadFile(volume);
    auto at = std::search(bytes.begin(), bytes.end(), key.begin(), key.end());
    ASSERT_NE(at, bytes.end());
    const std::size_t record = static_cast<std::size_t>(at - bytes.begin()) + key.size();
    ASSERT_EQ(bytes[record + 1], 1);  // a folder record
    // The mode is two bytes wide, and both are cleared. A zero mode marks the BSD fields as unset.
    bytes[record + 42] = bytes[record + 43] = 0;
    testkit::WriteFile(volume, bytes.data(), bytes.size());
  }
  testkit::HfsMount mount(volume, true);
  std::vector<std::u16string> names;
  std::unique_ptr<FileSystemDriver::IteratorObject> it(mount.Dir(u"/dots").GetIterator());
  ASSERT_TRUE(it);
  do names.push_back(it->FileName());
  while (it->Next());
  EXPECT_EQ(names, std::vector<std::u16string>{u"zz"});
  std::unique_ptr<FileSystemDriver::IteratorObject> nomode(mount.Dir().GetIterator(u"nomode"));
  EXPECT_EQ(nomode->FileType(), 0x80);
  // With no mode stored, the driver falls back on the record's kind: a folder gets 040755, and
  // owner and group are given as 99.
  EXPECT_EQ(nomode->UnixPermissions(), 040755);
  EXPECT_EQ(nomode->OwnerID(), 99);
  EXPECT_EQ(nomode->GroupID(), 99);
}

TEST_F(HfsPlusDriverTest, HardLinksShareOneFileAndSettersReachTheRecord) {
  {
    testkit::HfsMount mount(volume_);
    rio_dir& root = mount.Root();
    auto& dir = mount.Dir();
    WriteAt(root, u"t", "first", true);
    dir.CreateHardLink(u"t", &dir, u"l1");
    dir.CreateHardLink(u"l1", &dir, u"l2");  // a link of a link is one more link of the file
    // Written through one name, read through the others.
    WriteAt(root, u"l2", " and more", false);
    for (const char16_t* name : {u"t", u"l1", u"l2"}) EXPECT_EQ(ReadAllOf(root, name), "first and more");
    // One link renamed onto another link of the same file: nothing happens.
    dir.Rename(u"l1", &dir, u"l2");
    EXPECT_EQ(ReadAllOf(root, u"l1"), "first and more");
    {
      auto a = OpenFile(dir, u"l1");
      auto b = OpenFile(dir, u"l2");
      EXPECT_EQ((*a)->Size(), (*b)->Size());
    }
    // The whole BSD record at once.
    const std::vector<std::uint8_t> bsd = {0, 0, 1, 0xF5, 0, 0, 0, 20, 0, 0, 0x81, 0x80, 0, 0, 0, 0};
    // The 16 bytes are big-endian: owner 0x1F5 is 501, group is 20, and the low half of the third
    // word, 0x8180, is the mode 0100600. The getters below read the same values one by one.
    dir.SetRawSecurity(u"a.txt", bsd);
    std::unique_ptr<FileSystemDriver::IteratorObject> it(dir.GetIterator(u"a.txt"));
    EXPECT_EQ(it->OwnerID(), 501);
    EXPECT_EQ(it->GroupID(), 20);
    EXPECT_EQ(it->UnixPermissions(), 0100600);
    const auto raw = it->GetRawSecurity();
    EXPECT_EQ(std::vector<std::uint8_t>(raw.begin(), raw.end()), bsd);
    it.reset();
    // A truncated file gives its blocks back.
    std::uint64_t total = 0, before = 0, after = 0;
    mount.driver->GetSizes(&total, &before, nullptr);
    {
      // The file is closed at the end of this block, before free space is measured again.
      std::unique_ptr<rio_file> f(root.OpenIO(u"sub/b.bin", true));
      f->Truncate(1);
    }
    mount.driver->GetSizes(&total, &after, nullptr);
    // b.bin had 35 blocks and one byte still needs one, so 34 blocks or 69632 bytes come back. The
    // whole-number division gives just that 34.
    EXPECT_EQ(after - before, (70000 / kBlock) * kBlock);
  }
  const testkit::HfsCatalogReport report = testkit::CheckHfsCatalog(volume_);
  EXPECT_TRUE(report.ok) << report.problems;
  EXPECT_EQ(testkit::RunOk({"grub-fstest", volume_.string(), "cat", "/sub/b.bin"}), testkit::Pattern(1, 3));
}

TEST_F(HfsPlusDriverTest, AWriteTheDiskRefusesIsReportedNotPassedOver) {
  testkit::HfsMount mount(volume_);
  // The write succeeds while the disk still works, which leaves changes for the flush to carry
  // out.
  WriteAt(mount.Root(), u"new.bin", testkit::Pattern(3 * kBlock, 9), true);
  mount.disk->SetFailWrites(true);
  for (std::uint64_t s = 0; s < mount.disk->SectorCount(); ++s) mount.disk->FailSector(s);
  // Declared after the mount, so the lock is released before the mount is taken down.
  Common::ScopedLock lock(&mount.driver->ObjectLock());
  // Whichever transfer meets the disk's refusal first, the flush fails.
  EXPECT_NE(ThrownCode([&] { mount.driver->Flush(); }), 0u);
}

TEST(HfsPlusJournaled, TheRootsJournalFilesAreHiddenAndKeptAndAJournaledVolumeTakesChanges) {
  testkit::TempDir dir;
  const fs::path tree = dir.path() / "tree";
  fs::create_directories(tree / "sub");
  for (const char* name : {".journal", ".journal_info_block"}) {
    // The same two names go into the root and into `sub` with different contents. Only those in
    // the root are to be treated as the journal's files, so the rule must look at the folder as
    // well as the name.
    testkit::WriteFile(tree / name, "j");
    testkit::WriteFile(tree / "sub" / name, "s");
  }
  testkit::WriteFile(tree / "kept.txt", "kept\n");
  const fs::path volume = dir.path() / "journaled.hfs";
  testkit::MakeHfsPlus(volume, tree, 16 * testkit::kMiB, true);
  testkit::AddHfsJournal(volume, testkit::HfsJournalPlan{});
  {
    testkit::HfsMount mount(volume);
    const auto Names = [&](hfsplus::HFSPlusDirectoryObject& d) {
      std::vector<std::u16string> names;
      std::unique_ptr<FileSystemDriver::IteratorObject> it(d.GetIterator());
      // An empty folder may give no iterator at all, so the pointer is tested before the first
      // entry is read.
      if (it) do names.push_back(it->FileName());
        while (it->Next());
      return names;
    };
    EXPECT_EQ(Names(mount.Dir()), (std::vector<std::u16string>{u"kept.txt", u"sub"}));
    EXPECT_EQ(Names(mount.Dir(u"/sub")), (std::vector<std::u16string>{u".journal", u".journal_info_block"}));
    EXPECT_EQ(ThrownCode([&] { mount.Dir().Remove(u".journal"); }), Msg::Id::FileDeleteError);
    // In a subfolder the name is an ordinary one and can be removed, while the same call on the
    // root was refused just above.
    mount.Dir(u"/sub").Remove(u".journal");
    WriteAt(mount.Root(), u"added.txt", "added\n", true);
  }
  EXPECT_TRUE(testkit::HfsFsstat(volume).count("Volume Unmounted Properly"));
  const testkit::HfsCatalogReport report = testkit::CheckHfsCatalog(volume);
  EXPECT_TRUE(report.ok) << report.problems;
  EXPECT_EQ(testkit::RunOk({"grub-fstest", volume.string(), "cat", "/added.txt"}), "added\n");
  // The hidden file is read by a tool that does not share the driver's rule, which shows that it
  // was kept on the volume with its contents.
  EXPECT_EQ(testkit::RunOk({"grub-fstest", volume.string(), "cat", "/.journal"}), "j");
}

TEST_F(HfsPlusDriverTest, AFirstHardLinkThatCannotBeMadeLeavesTheFileWhereItWas) {
  {
    testkit::HfsMount mount(volume_);
    auto& dir = mount.Dir();
    // The first link of one file makes the private data folder.
    dir.CreateHardLink(u"a.txt", &dir, u"l0");
    // Then no catalog node id is left to give out.
    mount.driver->PrimaryHeader().View().SetNextCatalogId(0xFFFFFFFF);
    auto& sub = mount.Dir(u"/sub");
    // The private data folder already exists from l0, so what fails is the id for the new link
    // itself. By then b.bin may not have been moved away from its name, or must have been put
    // back, as the reads below and after the unmount show.
    EXPECT_EQ(ThrownCode([&] { sub.CreateHardLink(u"b.bin", &dir, u"l1"); }), Msg::Id::FileDiskFull);
    // A folder needs an id of its own too, so it fails with the same disk-full code although
    // blocks are free.
    EXPECT_EQ(ThrownCode([&] { dir.CreateDir(u"d"); }), Msg::Id::FileDiskFull);
    EXPECT_EQ(ReadAllOf(mount.Root(), u"sub/b.bin"), testkit::Pattern(70000, 3));
    EXPECT_EQ(ReadAllOf(mount.Root(), u"l0"), "alpha\n");
  }
  const testkit::HfsCatalogReport report = testkit::CheckHfsCatalog(volume_);
  EXPECT_TRUE(report.ok) << report.problems;
  EXPECT_EQ(testkit::RunOk({"grub-fstest", volume_.string(), "cat", "/sub/b.bin"}), testkit::Pattern(70000, 3));
}

TEST_F(HfsPlusDriverTest, LockedAndCompressedFilesRefuseChanges) {
  testkit::HfsMount mount(volume_);
  hfsplus::CatalogFile& catalog = mount.driver->Catalog();
  // The record's locked flag, and a compressed file's owner flag.
  struct Case {
    const char16_t* name;
    std::uint16_t flags;
    std::uint8_t ownerFlags;
    Common::MessageId id;
  };
  for (const Case& c : {Case{u"a.txt", H::kFileLocked, 0, Msg::Id::FileLockFailed},
                        Case{u".dotted", 0, 0x20, Msg::Id::FileReadOnly}}) {
    // The record is a copy. The view edits these bytes in place, and nothing reaches the catalog
    // until UpdateRecordFor hands them back. This happens before the file is opened, so the file
    // object meets the flags from the start.
    std::vector<std::uint8_t> record = catalog.FindByName(c.name, H::FileId::kRootFolder);
    auto f = Codec::ViewOver<H::CatalogFileView>(record.data());
    // The locked flag is added to those already set, since the record's flags carry other facts as
    // well. The owner flags are replaced outright.
    f.SetFlags(f.Flags() | c.flags);
    f.SetOwnerFlags(c.ownerFlags);
    catalog.UpdateRecordFor(f.CatalogId(), record);
    auto file = OpenFile(mount.Dir(), c.name);
    std::uint32_t done = 0;
    // The two marks have different codes: a locked file answers with the lock error, a compressed
    // one with read-only, even though the mount itself is writable.
    EXPECT_EQ(ThrownCode([&] { (*file)->Write("x", 0, 1, done); }), c.id);
    EXPECT_EQ(ThrownCode([&] { (*file)->Truncate(0); }), c.id);
  }
  // The lock bars changes and not reading, and the refused truncation to 0 left all six bytes in
  // place.
  EXPECT_EQ(ReadAllOf(mount.Root(), u"a.txt"), "alpha\n");
}

}  // namespace hfsplus_driver_test
