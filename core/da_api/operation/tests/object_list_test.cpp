// Gathering and moving whole trees: FAT volumes made by mkfs.fat and mtools,
// ext4 volumes made by mke2fs -d; results read back with mtools, sleuthkit
// and debugfs and judged by fsck.fat -n and e2fsck -fn.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unordered_map>

#include "core/common/checksum.h"
#include "core/common/text_convert.h"
#include "core/da_api/operation/object_list.h"
#include "core/da_api/operation/tests/driver_volume.h"
#include "core/file/control_blocks.h"
#include "testing/ext_images.h"
#include "testing/fat_images.h"
#include "testing/images.h"
#include "testing/testkit.h"

namespace parter_operation {
namespace {

using optest::kMiB;

// A list over two volumes, as the operations use it.
class TestList : public MoverListImpl {
 public:
  TestList(Mounter* source, Mounter* destination, bool whole)
      : MoverListImpl(source, destination), whole_(whole) {}
  bool IsWholeVolume() override { return whole_; }

  // Steps until the list stops; the number of steps.
  int RunAll() {
    int steps = 0;
    while (Step() && steps < 10000) ++steps;
    return steps;
  }

 private:
  bool whole_;
};

class ObjectListTest : public ::testing::Test {
 protected:
  void TearDown() override { ReleaseCopyBuffers(); }

  std::filesystem::path Fat(const std::string& name, std::uint64_t mib,
                            const std::map<std::string, std::string>& files) {
    const auto path = dir_ / name;
    testkit::MakeFat(path, mib * kMiB, "VOL", 16);
    if (!files.empty()) testkit::AddFatFiles(path, files);
    return path;
  }

  optest::NoDrives noDrives_;
  testkit::TempDir dir_;
};

// The 32-bit XOR of the four words of the MD5 digest of a path's UTF-16 text.
std::uint32_t XorKey(const std::u16string& path) {
  std::string bytes;
  for (char16_t c : path) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  std::uint8_t digest[16];
  Common::ComputeStringMd5(bytes, digest);
  std::uint32_t key = 0;
  for (int i = 0; i < 16; i += 4)
    key ^= std::uint32_t(digest[i]) | std::uint32_t(digest[i + 1]) << 8 | std::uint32_t(digest[i + 2]) << 16 |
           std::uint32_t(digest[i + 3]) << 24;
  return key;
}

// Two directory names whose paths share an MD5-XOR key.
std::pair<std::u16string, std::u16string> CollidingDirectories() {
  std::unordered_map<std::uint32_t, std::u16string> seen;
  for (int i = 0; i < 2000000; ++i) {
    const std::u16string name = Common::NarrowToWide("D" + std::to_string(i));
    auto [it, added] = seen.emplace(XorKey(name + u"\\"), name);
    if (!added) return {it->second, name};
  }
  return {};
}

// Directories are told apart by their whole path: two whose digest keys
// collide keep their own files, on the volume as in the store.
TEST_F(ObjectListTest, DirectoriesWithCollidingKeysKeepTheirOwnFiles) {
  const auto [first, second] = CollidingDirectories();
  ASSERT_FALSE(first.empty()) << "no colliding pair among the generated names";
  ASSERT_EQ(XorKey(first + u"\\"), XorKey(second + u"\\"));
  const std::string a = Common::WideToUtf8(first), b = Common::WideToUtf8(second);
  const auto source = Fat("src.img", 16, {{a + "/ONE.TXT", "first"}, {b + "/TWO.TXT", "second"}});
  const auto destination = Fat("dst.img", 16, {});
  {
    optest::DriverVolume src(source, optest::DriverKind::kFat, 101);
    optest::DriverVolume dst(destination, optest::DriverKind::kFat, 102);
    TestList list(&src, &dst, true);
    list.SetDestinationFolder(u"MOVED");
    ASSERT_TRUE(list.Start());
    list.SetStatus(ListStatus::kReady);
    list.RunAll();
    EXPECT_EQ(list.GetStatus(), ListStatus::kAllMoved);
  }
  const auto moved = testkit::ReadFatFiles(destination);
  EXPECT_EQ(moved.at("MOVED/" + a + "/ONE.TXT"), "first");
  EXPECT_EQ(moved.at("MOVED/" + b + "/TWO.TXT"), "second");
  EXPECT_EQ(moved.size(), 2u);
  EXPECT_TRUE(testkit::CheckFat(destination).ok);
}

// More than 65,536 directory paths each keep their own index.
TEST_F(ObjectListTest, StoreKeepsManyDirectories) {
  ObjectsStore store;
  ObjectInfo info;
  for (int i = 0; i < 70000; ++i)
    store.Add(Common::NarrowToWide("dir" + std::to_string(i) + "\\"), u"f", u"", info, EntryState::kWaiting);
  EXPECT_EQ(store.DirectoryCount(), 70001u);
  const StoreEntry& last = store.Entry(69999);
  EXPECT_EQ(store.DirectoryPath(last.sourceDirectory), u"dir69999\\");
}

// A whole FAT volume: every file and folder moves under the destination
// folder with its bytes; the two system folders stay, and so does a file
// whose data cannot be read.
TEST_F(ObjectListTest, WholeVolumeMovesAndLeavesTheUnreadable) {
  std::map<std::string, std::string> files = {
      {"A.TXT", "alpha"},
      {"DIR/SUB/DEEP.BIN", std::string(300000, 'd')},
      {"DIR/B.TXT", "beta"},
      {"_RESTORE/R.TXT", "restore"},
      {"System Volume Information/S.TXT", "system"},
      {"BAD.BIN", std::string(65536, 'b')},
  };
  const auto source = Fat("src.img", 16, files);
  const auto destination = Fat("dst.img", 16, {});
  {
    optest::DriverVolume src(source, optest::DriverKind::kFat, 201);
    optest::DriverVolume dst(destination, optest::DriverKind::kFat, 202);
    {
      // The data of BAD.BIN lies on a sector that cannot be read.
      std::unique_ptr<rio_file> bad = src.OpenFile(u"BAD.BIN");
      ASSERT_TRUE(bad);
      FileSectorsBlock where;
      bad->IOCTL(&where);
      ASSERT_FALSE(bad->Failed());
      src.Disk().FailSector(where.startSector);
    }
    TestList list(&src, &dst, true);
    list.SetDestinationFolder(u"FROM");
    ASSERT_TRUE(list.Start());
    SimpleMoverList& simple = *list.List();
    EXPECT_EQ(simple.EntryCount(), 6u);  // A, BAD, DIR, DIR/B, DIR/SUB, DEEP
    list.SetStatus(ListStatus::kReady);
    list.RunAll();
    EXPECT_EQ(list.GetStatus(), ListStatus::kSomeLeft);
    EXPECT_EQ(simple.ProblemCount(), 1u);
    EXPECT_TRUE(src.Exists(u"BAD.BIN"));
    EXPECT_EQ(list.GetDoneBytes(), (5 + 300000 + 4) / 512);
  }
  const auto moved = testkit::ReadFatFiles(destination);
  EXPECT_EQ(moved.at("FROM/A.TXT"), "alpha");
  EXPECT_EQ(moved.at("FROM/DIR/B.TXT"), "beta");
  EXPECT_EQ(moved.at("FROM/DIR/SUB/DEEP.BIN"), files["DIR/SUB/DEEP.BIN"]);
  EXPECT_EQ(moved.count("FROM/BAD.BIN"), 0u);  // the empty copy made for it goes again
  for (const auto& [path, data] : moved) EXPECT_EQ(path.find("_RESTORE"), std::string::npos) << path;
  const auto left = testkit::ReadFatFiles(source);
  EXPECT_EQ(left.count("_RESTORE/R.TXT"), 1u);
  EXPECT_EQ(left.count("System Volume Information/S.TXT"), 1u);
  EXPECT_EQ(left.count("A.TXT"), 0u);
  EXPECT_EQ(left.count("DIR/B.TXT"), 0u);
  EXPECT_TRUE(testkit::CheckFat(source).ok);
  EXPECT_TRUE(testkit::CheckFat(destination).ok);
}

// The first sector of a FAT16 volume's root folder, and of the data of the
// root's folder `name` (its 8.3 name padded to 11 characters), read from
// the boot sector and the root folder's entries as mkfs.fat and mmd wrote
// them.
struct FatFolderSectors {
  std::uint64_t root = 0;
  std::uint64_t folder = 0;
};
FatFolderSectors FolderSectors(const std::filesystem::path& volume, const std::string& name) {
  const std::string image = testkit::ReadFileText(volume);
  auto word = [&](std::size_t at) {
    return std::uint32_t(std::uint8_t(image[at])) | std::uint32_t(std::uint8_t(image[at + 1])) << 8;
  };
  const std::uint32_t sectorBytes = word(11), clusterSectors = std::uint8_t(image[13]);
  const std::uint32_t reserved = word(14), fats = std::uint8_t(image[16]), rootEntries = word(17);
  const std::uint32_t fatSectors = word(22);
  FatFolderSectors sectors;
  sectors.root = reserved + fats * fatSectors;
  const std::uint64_t data = sectors.root + (rootEntries * 32 + sectorBytes - 1) / sectorBytes;
  for (std::uint32_t i = 0; i < rootEntries; ++i) {
    const std::size_t entry = sectors.root * sectorBytes + i * 32;
    if (image.compare(entry, 11, name) == 0 && (image[entry + 11] & 0x10))
      sectors.folder = data + (word(entry + 26) - 2) * clusterSectors;
  }
  return sectors;
}

// A folder that cannot be read, or a root that cannot: the folder stays with
// everything in it and is a problem of the gathering (merge and split then
// refuse to start: a merge would delete the source with what it did not
// see); with the root unreadable nothing is gathered and the list says so.
TEST_F(ObjectListTest, WhatCannotBeReadIsAProblemOfTheGathering) {
  for (const bool root : {false, true}) {
    SCOPED_TRACE(root ? "the root" : "a folder");
    const auto source = Fat(root ? "rsrc.img" : "fsrc.img", 16, {{"DIR/F.TXT", "inside"}, {"A.TXT", "alpha"}});
    const auto destination = Fat(root ? "rdst.img" : "fdst.img", 16, {});
    const FatFolderSectors sectors = FolderSectors(source, "DIR        ");
    ASSERT_NE(sectors.folder, 0u);
    {
      optest::DriverVolume src(source, optest::DriverKind::kFat, root ? 221 : 223);
      optest::DriverVolume dst(destination, optest::DriverKind::kFat, root ? 222 : 224);
      src.Disk().FailSector(root ? sectors.root : sectors.folder);
      TestList list(&src, &dst, true);
      if (root) {
        EXPECT_FALSE(list.Start());
        EXPECT_EQ(list.GetStatus(), ListStatus::kGatherFailed);
        continue;
      }
      ASSERT_TRUE(list.Start());
      SimpleMoverList& simple = *list.List();
      EXPECT_EQ(simple.EntryCount(), 2u);  // A.TXT, DIR
      EXPECT_EQ(simple.ProblemCount(), 1u);
      list.SetStatus(ListStatus::kReady);
      list.RunAll();
      EXPECT_EQ(list.GetStatus(), ListStatus::kSomeLeft);
    }
    const auto moved = testkit::ReadFatFiles(destination);
    EXPECT_EQ(moved, (std::map<std::string, std::string>{{"A.TXT", "alpha"}}));
    EXPECT_EQ(testkit::ReadFatFiles(source), (std::map<std::string, std::string>{{"DIR/F.TXT", "inside"}}));
    EXPECT_TRUE(testkit::CheckFat(source).ok);
    EXPECT_TRUE(testkit::CheckFat(destination).ok);
  }
}

// A list stopped while a file is moving in blocks: the blocks the destination
// took go back and the entry says the file stayed for lack of room; when the
// source refuses them, the entry says the put-back failed.
TEST_F(ObjectListTest, StoppedChunkedMoveRecordsWhereTheFileIs) {
  const std::string data(2 * kMoveBlock + 4321, 'c');
  for (const bool sourceRefuses : {false, true}) {
    SCOPED_TRACE(sourceRefuses);
    const auto source = Fat("src.img", 48, {{"BIG.BIN", data}});
    const auto destination = Fat("dst.img", 40, {});
    optest::DriverVolume src(source, optest::DriverKind::kFat, 211);
    optest::DriverVolume dst(destination, optest::DriverKind::kFat, 212);
    src.ReportFree(0);
    dst.ReportFree(8 * kMiB);  // below the file's size: moved in blocks
    TestList list(&src, &dst, true);
    ASSERT_TRUE(list.Start());
    SimpleMoverList& simple = *list.List();
    ASSERT_EQ(simple.EntryCount(), 1u);
    list.SetStatus(ListStatus::kReady);
    // Until the first block is on the destination and off the source.
    for (int steps = 0; steps < 10; ++steps) {
      ASSERT_TRUE(simple.Step());
      std::unique_ptr<rio_file> left = src.OpenFile(u"BIG.BIN");
      ASSERT_TRUE(left);
      if (left->GetSize() < data.size()) break;
    }
    if (sourceRefuses)
      for (std::uint64_t sector = 0; sector < src.Disk().Image().SectorCount(); ++sector)
        src.Disk().Image().AddBadSector(sector, -1, Fdisk::kIoWrite);
    simple.Stop();
    EXPECT_EQ(simple.Store().Entry(0).state, sourceRefuses ? EntryState::kReorderFailed : EntryState::kNoSpace);
    src.Disk().Image().ClearBadSectors();
    if (!sourceRefuses) {
      src.ReportFree(std::nullopt);
      EXPECT_EQ(src.OpenFile(u"BIG.BIN")->GetSize(), data.size());
    }
  }
}

// Chosen paths keep their place under the destination folder; an excluded
// folder is not entered; nothing to move finishes at the first step.
TEST_F(ObjectListTest, ChosenPathsKeepTheirPlace) {
  const auto source = Fat("src.img", 16, {{"KEEP/A.TXT", "a"}, {"GO/SUB/B.TXT", "b"}, {"GO/SKIP/C.TXT", "c"}});
  const auto destination = Fat("dst.img", 16, {});
  {
    optest::DriverVolume src(source, optest::DriverKind::kFat, 301);
    optest::DriverVolume dst(destination, optest::DriverKind::kFat, 302);
    TestList list(&src, &dst, false);
    list.AddPath(u"GO\\SUB");
    list.AddPath(u"MISSING");
    list.AddPath(u"GO\\SKIP\\");
    list.AddExclusion(u"GO\\SKIP");
    ASSERT_TRUE(list.Start());
    EXPECT_EQ(list.List()->EntryCount(), 2u);
    list.SetStatus(ListStatus::kReady);
    list.RunAll();
    EXPECT_EQ(list.GetStatus(), ListStatus::kAllMoved);

    TestList empty(&src, &dst, false);
    ASSERT_TRUE(empty.Start());
    empty.SetStatus(ListStatus::kReady);
    EXPECT_FALSE(empty.Step());
    EXPECT_EQ(empty.GetStatus(), ListStatus::kAllMoved);
  }
  const auto moved = testkit::ReadFatFiles(destination);
  EXPECT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved.at("GO/SUB/B.TXT"), "b");
  const auto left = testkit::ReadFatFiles(source);
  EXPECT_EQ(left.count("GO/SKIP/C.TXT"), 1u);
  EXPECT_EQ(left.count("KEEP/A.TXT"), 1u);
  EXPECT_TRUE(testkit::CheckFat(source).ok);
  EXPECT_TRUE(testkit::CheckFat(destination).ok);
}

// The report list filters by kind (high half) and flags (low half).
TEST_F(ObjectListTest, ReportFilterByKindAndFlags) {
  ObjectsStore store;
  auto add = [&](const char16_t* name, std::uint32_t kind, std::uint32_t flags) {
    ObjectInfo info;
    info.kind = kind;
    info.flags = flags | ObjectFlag::kExamined;
    store.Add(u"", name, u"", info, EntryState::kWaiting);
  };
  add(u"plain", ObjectKind::kFile, 0);
  add(u"locked", ObjectKind::kFile, ObjectFlag::kNotOpened);
  add(u"link", ObjectKind::kLink, 0);
  add(u"folder", ObjectKind::kDirectory, ObjectFlag::kNotOpened);
  add(u"device", ObjectKind::kCharDevice, 0);
  ObjectsList& report = *store.GetObjectsList();
  struct Case {
    std::uint32_t mask;
    std::vector<std::u16string> names;
  };
  const Case cases[] = {
      {0x10001, {u"locked"}},
      {0x100000, {u"link"}},
      {0x800001, {u"folder"}},
      {0x20000, {u"device"}},
      {0x10000, {}},  // a kind without a flag lists nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    EXPECT_EQ(report.SetFilter(c.mask), 5u);
    std::vector<std::u16string> names;
    for (std::uint32_t i = 0; i < report.Count(); ++i) names.push_back(report.GetName(i));
    EXPECT_EQ(names, c.names);
  }
  report.SetFilter(0x10001);
  EXPECT_EQ(report.GetFlags(0), (ObjectKind::kFile << 16) | ObjectFlag::kNotOpened | ObjectFlag::kExamined);
}

// ext4 with a file of three names, two of them chosen, and a symbolic link.
class ExtLinks : public ObjectListTest {
 protected:
  void Make() {
    const auto tree = dir_ / "tree";
    std::filesystem::create_directories(tree / "go");
    std::filesystem::create_directories(tree / "stay");
    data_ = std::string(50000, 'h');
    std::ofstream(tree / "go" / "one") << data_;
    std::filesystem::create_hard_link(tree / "go" / "one", tree / "go" / "two");
    std::filesystem::create_hard_link(tree / "go" / "one", tree / "stay" / "three");
    std::filesystem::create_symlink("one", tree / "go" / "ln");
    source_ = dir_ / "src.img";
    destination_ = dir_ / "dst.img";
    testkit::MakeExt(source_, 16 * kMiB, {"-t", "ext4"}, tree);
    testkit::MakeExt(destination_, 16 * kMiB, {"-t", "ext4"});
  }

  std::string data_;
  std::filesystem::path source_, destination_;
};

TEST_F(ExtLinks, TrackedLinksBecomeHardLinks) {
  Make();
  {
    optest::DriverVolume src(source_, optest::DriverKind::kExt, 401);
    optest::DriverVolume dst(destination_, optest::DriverKind::kExt, 402);
    TestList list(&src, &dst, false);
    list.Options().trackLinks = true;
    list.AddPath(u"go");
    ASSERT_TRUE(list.Start());
    SimpleMoverList& simple = *list.List();
    // Two names of a three-name file: the group is incomplete.
    EXPECT_GT(simple.GetExtraAllocated(), 0u);
    EXPECT_EQ(simple.LinkCount(), 1u);
    list.SetStatus(ListStatus::kReady);
    list.RunAll();
    EXPECT_EQ(list.GetStatus(), ListStatus::kAllMoved);
  }
  EXPECT_NE(testkit::Debugfs(destination_, "stat /go/one").find("Links: 2"), std::string::npos);
  EXPECT_NE(testkit::Debugfs(destination_, "stat /go/ln").find("Fast link dest: \"one\""), std::string::npos);
  EXPECT_EQ(testkit::Debugfs(destination_, "cat /go/two"), data_);
  EXPECT_NE(testkit::Debugfs(source_, "stat /stay/three").find("Links: 1"), std::string::npos);
  EXPECT_EQ(testkit::Debugfs(source_, "cat /stay/three"), data_);
  const auto gone = testkit::Run({testkit::FindTool("debugfs"), "-R", "stat /go", source_.string()});
  EXPECT_NE(gone.err.find("not found"), std::string::npos) << gone.out << gone.err;
  EXPECT_TRUE(testkit::CheckExt(source_).ok) << testkit::CheckExt(source_).output;
  EXPECT_TRUE(testkit::CheckExt(destination_).ok) << testkit::CheckExt(destination_).output;
}

TEST_F(ExtLinks, UntrackedLinksAreMovedAsCopies) {
  Make();
  std::uint64_t extra = 0, allocated = 0;
  {
    optest::DriverVolume src(source_, optest::DriverKind::kExt, 501);
    optest::DriverVolume dst(destination_, optest::DriverKind::kExt, 502);
    TestList list(&src, &dst, false);
    list.AddPath(u"go");
    ASSERT_TRUE(list.Start());
    extra = list.List()->GetExtraAllocated();
    allocated = list.List()->GetAllocatedTotal();
    list.SetStatus(ListStatus::kReady);
    list.RunAll();
    EXPECT_EQ(list.GetStatus(), ListStatus::kAllMoved);
  }
  // The second name's copy is the extra room: one file's size on disk.
  EXPECT_GE(extra, 50000u);
  EXPECT_LT(extra, allocated);
  EXPECT_NE(testkit::Debugfs(destination_, "stat /go/one").find("Links: 1"), std::string::npos);
  EXPECT_NE(testkit::Debugfs(destination_, "stat /go/two").find("Links: 1"), std::string::npos);
  EXPECT_EQ(testkit::Debugfs(destination_, "cat /go/two"), data_);
  EXPECT_TRUE(testkit::CheckExt(source_).ok);
  EXPECT_TRUE(testkit::CheckExt(destination_).ok);
}

// A FAT destination cannot hold a symbolic link: the link stays at the
// source, the list ends with objects left, and everything else moves.
TEST_F(ExtLinks, SymbolicLinkRefusedByTheDestinationStays) {
  Make();
  const auto fat = Fat("fat.img", 16, {});
  {
    optest::DriverVolume src(source_, optest::DriverKind::kExt, 601);
    optest::DriverVolume dst(fat, optest::DriverKind::kFat, 602);
    TestList list(&src, &dst, false);
    list.AddPath(u"go/ln");
    list.AddPath(u"go/one");
    ASSERT_TRUE(list.Start());
    list.SetStatus(ListStatus::kReady);
    list.RunAll();
    EXPECT_EQ(list.GetStatus(), ListStatus::kSomeLeft);
    ObjectsStore& store = list.List()->Store();
    ASSERT_EQ(store.EntryCount(), 2u);
    for (std::uint32_t i = 0; i < store.EntryCount(); ++i) {
      const StoreEntry& entry = store.Entry(i);
      EXPECT_EQ(entry.state, entry.info.kind == ObjectKind::kLink ? EntryState::kDestinationRefused
                                                                    : EntryState::kMoved)
          << std::string(entry.name.begin(), entry.name.end());
    }
  }
  EXPECT_NE(testkit::Debugfs(source_, "stat /go/ln").find("Fast link dest: \"one\""), std::string::npos);
  EXPECT_EQ(testkit::ReadFatFiles(fat).at("go/one"), data_);
  EXPECT_TRUE(testkit::CheckFat(fat).ok);
  EXPECT_TRUE(testkit::CheckExt(source_).ok);
}

}  // namespace
}  // namespace parter_operation
