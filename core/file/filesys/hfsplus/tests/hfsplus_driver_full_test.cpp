// The HFS+ driver on volumes with no room left: changes that delete records
// and add them back (renames and moves, the first hard link of a file, the
// creation of an entry) either complete or fail with the volume as it was.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/codec/hfsplus/hfsplus_codec.h"
#include "core/common/sync.h"
#include "core/file/dir.h"
#include "core/file/filesys/filesys_errors.h"
#include "testing/driver_reads.h"
#include "testing/hfsplus_btree_check.h"
#include "testing/hfsplus_driver_mount.h"
#include "testing/hfsplus_images.h"
#include "testing/testkit.h"
#include "testing/thrown_code.h"
#include "testing/fixture_cache.h"

namespace hfsplus_driver_full_test {

namespace fs = std::filesystem;
using testkit::ThrownCode;

const std::string kB(70000, 'b');  // sub/b.bin of the sample tree

// A long name fills catalog nodes fast.
std::u16string LongName(char16_t lead, int i) { return std::u16string(200, lead) + testkit::Wide(std::to_string(i)); }

// A volume whose every block is taken by one file and whose catalog has too
// few free nodes left for the next entry: made once, copied for each case.
class HfsPlusFullVolume : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testkit::TempDir;
    full_ = new fs::path(testkit::MakeSampleHfsPlus(dir_->path(), 4 * testkit::kMiB));
    testkit::HfsMount mount(*full_);
    auto& root = mount.Dir();
    // The private data folder exists, so that a first link needs no folder.
    root.CreateHardLink(u"a.txt", &root, u"keep");
    root.Remove(u"keep");
    {
      const auto v = mount.driver->PrimaryHeader().View();
      const std::string filler(std::size_t{v.FreeBlocks()} * v.BlockSize(), 'f');
      hfsplus::HeldFile f(static_cast<hfsplus::HFSPlusFileObject*>(root.Create(u"filler")));
      std::uint32_t done = 0;
      f->Write(filler.data(), 0, static_cast<std::uint32_t>(filler.size()), done);
      ASSERT_EQ(mount.driver->PrimaryHeader().View().FreeBlocks(), 0u);
    }
    for (int i = 0;; ++i) {
      ASSERT_LT(i, 20000) << "the catalog never filled";
      const Common::MessageId id = ThrownCode([&] {
        hfsplus::HeldFile f(static_cast<hfsplus::HFSPlusFileObject*>(root.Create(LongName(u'n', i))));
      });
      if (id == 0) continue;
      ASSERT_EQ(id, Msg::Id::FileDiskFull);
      break;
    }
  }
  static void TearDownTestSuite() {
    delete full_;
    delete dir_;
  }

  void SetUp() override {
    volume_ = work_.path() / "volume.hfs";
    testkit::CopyImage(*full_, volume_);
  }

  static testkit::TempDir* dir_;
  static fs::path* full_;
  testkit::TempDir work_;
  fs::path volume_;
};

testkit::TempDir* HfsPlusFullVolume::dir_ = nullptr;
fs::path* HfsPlusFullVolume::full_ = nullptr;

TEST_F(HfsPlusFullVolume, ChangesThatCannotGrowTheCatalogFailWithEveryEntryKept) {
  struct Case {
    const char* what;
    std::function<void(testkit::HfsMount&)> change;
  };
  const Case cases[] = {
      {"move to another folder",
       [](testkit::HfsMount& m) { m.Dir(u"/sub").Rename(u"b.bin", &m.Dir(), LongName(u'm', 0)); }},
      {"rename in its folder",
       [](testkit::HfsMount& m) { m.Dir(u"/sub").Rename(u"b.bin", &m.Dir(u"/sub"), LongName(u'r', 0)); }},
      {"first hard link",
       [](testkit::HfsMount& m) { m.Dir(u"/sub").CreateHardLink(u"b.bin", &m.Dir(), LongName(u'l', 0)); }},
      {"new file", [](testkit::HfsMount& m) { m.Dir(u"/sub").Create(LongName(u'c', 0)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::CopyImage(*full_, volume_);
    std::uint32_t files = 0;
    {
      testkit::HfsMount mount(volume_);
      files = mount.driver->PrimaryHeader().View().FileCount();
      EXPECT_EQ(ThrownCode([&] { c.change(mount); }), Msg::Id::FileDiskFull);
      EXPECT_TRUE(testkit::ReadAll(mount.Root(), u"sub/b.bin") == kB);
      EXPECT_EQ(mount.driver->PrimaryHeader().View().FileCount(), files);
    }
    const testkit::HfsCatalogReport report = testkit::CheckHfsCatalog(volume_);
    EXPECT_TRUE(report.ok) << report.problems;
    EXPECT_EQ(report.files, files);
    EXPECT_TRUE(testkit::RunOk({"grub-fstest", volume_.string(), "cat", "/sub/b.bin"}) == kB);
  }
}

// Blocks a file gives back stay taken until the records that pointed at them
// are on the disk: another file's data, written straight to the disk, never
// lands on blocks that the catalog there still gives the first file. A copy
// of the image taken before the unmount stands for a cut.
TEST_F(HfsPlusFullVolume, BlocksGivenBackAreNotWrittenOverBeforeTheCatalogLetsThemGo) {
  struct Case {
    const char* what;
    std::function<void(testkit::HfsMount&)> giveBack;
    std::string after;  // b.bin on the disk once the change is written
  };
  const Case cases[] = {
      {"removed", [](testkit::HfsMount& m) { m.Dir(u"/sub").Remove(u"b.bin"); }, ""},
      {"truncated",
       [](testkit::HfsMount& m) {
         hfsplus::HeldFile f(static_cast<hfsplus::HFSPlusFileObject*>(m.Dir(u"/sub").Open(u"b.bin")));
         f->Truncate(1);
       },
       "b"},
  };
  // What a truncation to 1 byte gives back (b.bin holds 35 blocks of 2048).
  const std::string other = testkit::Pattern(34 * 2048, 5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::CopyImage(*full_, volume_);
    const fs::path cut = work_.path() / "cut.hfs";
    {
      testkit::HfsMount mount(volume_);
      ASSERT_EQ(ThrownCode([&] { c.giveBack(mount); }), 0u);
      // The volume has no other free block: the empty file needs these.
      hfsplus::HeldFile f(static_cast<hfsplus::HFSPlusFileObject*>(mount.Dir().Open(LongName(u'n', 0))));
      std::uint32_t done = 0;
      EXPECT_EQ(ThrownCode([&] { f->Write(other.data(), 0, static_cast<std::uint32_t>(other.size()), done); }), 0u);
      EXPECT_EQ(done, other.size());
      testkit::CopyImage(volume_, cut);
    }
    // What the cut image's catalog lists for b.bin holds b.bin's bytes.
    const std::string listed = testkit::RunOk({"grub-fstest", cut.string(), "ls", "/sub"});
    if (listed.find("b.bin") != std::string::npos) {
      const std::string bytes = testkit::RunOk({"grub-fstest", cut.string(), "cat", "/sub/b.bin"});
      EXPECT_TRUE(bytes == kB || bytes == c.after) << bytes.size();
    }
    EXPECT_TRUE(testkit::RunOk({"grub-fstest", volume_.string(), "cat", "/" + std::string(200, 'n') + "0"}) == other);
    const testkit::HfsCatalogReport report = testkit::CheckHfsCatalog(volume_);
    EXPECT_TRUE(report.ok) << report.problems;
  }
}

// ---------------------------------------------------------------------------
// Relocation

constexpr std::uint32_t kBlock = 2048;  // xorriso's block size

void WriteFileAt(hfsplus::HFSPlusDirectoryObject& dir, const std::u16string& name, const std::string& bytes,
                 std::uint64_t at, bool create) {
  hfsplus::HeldFile f(static_cast<hfsplus::HFSPlusFileObject*>(create ? dir.Create(name) : dir.Open(name)));
  std::uint32_t done = 0;
  f->Write(bytes.data(), at, static_cast<std::uint32_t>(bytes.size()), done);
}

// "frag" in two blocks with a 40-block hole between them, and no other free
// block on the volume: the file cannot grow behind its last block nor in
// front of its first. Answers the hole's sectors.
hfsplus::SectorArea FragmentWithOnlyTheHoleFree(testkit::HfsMount& mount, const std::string& frag) {
  auto& root = mount.Dir();
  WriteFileAt(root, u"frag", frag.substr(0, kBlock), 0, true);
  WriteFileAt(root, u"hole", std::string(40 * kBlock, 'h'), 0, true);
  WriteFileAt(root, u"frag", frag.substr(kBlock), kBlock, false);
  const std::uint32_t left = mount.driver->PrimaryHeader().View().FreeBlocks();
  WriteFileAt(root, u"filler", std::string(std::size_t{left} * kBlock, 'f'), 0, true);
  std::uint64_t first = 0, span = 0;
  {
    hfsplus::HeldFile hole(static_cast<hfsplus::HFSPlusFileObject*>(root.Open(u"hole")));
    hole->GetPhysLocation(0, first, span);
  }
  root.Remove(u"hole");
  Common::ScopedLock lock(&mount.driver->ObjectLock());
  mount.driver->Flush();
  return {first, first + span};
}

std::uint32_t RunsOf(hfsplus::HFSPlusDirectoryObject& dir, const std::u16string& name) {
  hfsplus::HeldFile f(static_cast<hfsplus::HFSPlusFileObject*>(dir.Open(name)));
  std::unique_ptr<std::uint8_t, decltype(&std::free)> map(
      static_cast<std::uint8_t*>(f->GetAllocationMap(0, f->Size())), &std::free);
  return Codec::ViewOver<Codec::HfsPlus::AllocationMapHeadView>(map.get()).Count();
}

TEST(HfsPlusRelocation, AFileThatCannotGrowWhereItLiesMovesWholeWithEveryByte) {
  testkit::TempDir dir;
  const fs::path volume = testkit::MakeSampleHfsPlus(dir.path(), 2 * testkit::kMiB);
  const std::string frag = testkit::Pattern(2 * kBlock, 11), more = testkit::Pattern(10 * kBlock + 7, 12);
  {
    testkit::HfsMount mount(volume);
    const hfsplus::SectorArea hole = FragmentWithOnlyTheHoleFree(mount, frag);
    EXPECT_EQ(RunsOf(mount.Dir(), u"frag"), 2u);
    WriteFileAt(mount.Dir(), u"frag", more, frag.size(), false);
    // One run, in the hole.
    EXPECT_EQ(RunsOf(mount.Dir(), u"frag"), 1u);
    hfsplus::HeldFile f(static_cast<hfsplus::HFSPlusFileObject*>(mount.Dir().Open(u"frag")));
    std::uint64_t first = 0, span = 0;
    f->GetPhysLocation(0, first, span);
    EXPECT_EQ(first, hole.first);
    EXPECT_TRUE(testkit::ReadAll(mount.Root(), u"frag") == frag + more);
  }
  EXPECT_TRUE(testkit::RunOk({"grub-fstest", volume.string(), "cat", "/frag"}) == frag + more);
  const testkit::HfsCatalogReport report = testkit::CheckHfsCatalog(volume);
  EXPECT_TRUE(report.ok) << report.problems;
}

TEST(HfsPlusRelocation, ARelocationTheDiskRefusesMidwayLeavesTheFileWhereItWas) {
  testkit::TempDir dir;
  const fs::path volume = testkit::MakeSampleHfsPlus(dir.path(), 2 * testkit::kMiB);
  const std::string frag = testkit::Pattern(2 * kBlock, 11), late = testkit::Pattern(40 * kBlock, 13);
  std::uint32_t freeBlocks = 0;
  {
    testkit::HfsMount mount(volume);
    const hfsplus::SectorArea hole = FragmentWithOnlyTheHoleFree(mount, frag);
    freeBlocks = mount.driver->PrimaryHeader().View().FreeBlocks();
    // The copies into the hole fail on their way to the disk from the
    // second block on.
    for (std::uint64_t s = hole.first + kBlock / 512; s <= hole.last; ++s)
      mount.disk->Image().AddBadSector(s, -1, Fdisk::kIoWrite);
    hfsplus::HeldFile f(static_cast<hfsplus::HFSPlusFileObject*>(mount.Dir().Open(u"frag")));
    std::uint32_t done = 0;
    const std::string more(10 * kBlock, 'm');
    EXPECT_NE(ThrownCode([&] { f->Write(more.data(), frag.size(), static_cast<std::uint32_t>(more.size()), done); }),
              0u);
    mount.disk->Image().ClearBadSectors();
    EXPECT_EQ(f->Size(), frag.size());
    EXPECT_TRUE(testkit::ReadAll(mount.Root(), u"frag") == frag);
    EXPECT_EQ(RunsOf(mount.Dir(), u"frag"), 2u);
    EXPECT_EQ(mount.driver->PrimaryHeader().View().FreeBlocks(), freeBlocks);
    // The hole goes to another file: nothing of the failed copies may land
    // on it later.
    WriteFileAt(mount.Dir(), u"late", late, 0, true);
    // The next flush reports the disk's refusal once more; the unmount then
    // writes the rest.
    Common::ScopedLock lock(&mount.driver->ObjectLock());
    EXPECT_EQ(ThrownCode([&] { mount.driver->Flush(); }), Msg::Id::FileWriteError);
  }
  EXPECT_TRUE(testkit::RunOk({"grub-fstest", volume.string(), "cat", "/frag"}) == frag);
  EXPECT_TRUE(testkit::RunOk({"grub-fstest", volume.string(), "cat", "/late"}) == late);
  const testkit::HfsCatalogReport report = testkit::CheckHfsCatalog(volume);
  EXPECT_TRUE(report.ok) << report.problems;
}

}  // namespace hfsplus_driver_full_test
