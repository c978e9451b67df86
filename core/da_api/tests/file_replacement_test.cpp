// The file-replacement list: one replacement on a host folder with renames
// and removals that fail on purpose (the old target must survive every
// failure), and the list planned through the façade and carried out by the
// commit on a FAT partition that mtools and fsck.fat then read.
#include "core/da_api/file_replacement.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/da_api/commit.h"
#include "core/da_api/da_api.h"
#include "core/da_api/engine.h"
#include "core/da_api/errors.h"
#include "core/da_api/layout.h"
#include "core/da_api/tests/facade_fixture.h"
#include "core/da_api/tests/fat_partition_disk.h"
#include "core/file/posix_dir.h"
#include "messages/core_da_api.h"

namespace file_replacement_test {
namespace {

using namespace DaProp;

// A host folder whose n-th rename or removal (counted together, from 1)
// fails without touching anything.
class FailingDir : public posix_dir {
 public:
  // An empty set lets every change through, so the cases without failures run on the same class.
  FailingDir(const std::string& path, std::set<int> failing) : posix_dir(path), failing_(std::move(failing)) {}
  void Rename(const char16_t* oldName, const char16_t* newName) override {
    if (Fails()) return;
    posix_dir::Rename(oldName, newName);
  }
  void Remove(const char16_t* name) override {
    if (Fails()) return;
    posix_dir::Remove(name);
  }

 private:
  // The count goes up before the lookup, so the first change is number 1, and a change that fails
  // uses up its number too. Renames and removals record the same FileRenameError, which is why a
  // failed removal is also expected as kRename.
  bool Fails() {
    if (!failing_.count(++calls_)) return false;
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileRenameError);
    return true;
  }
  std::set<int> failing_;
  int calls_ = 0;
};

struct ReplaceCase {
  const char* what;
  std::set<int> failing;             // which changes fail
  bool withTarget;                   // t.txt holds "old"
  bool withSource;                   // s.txt holds "new"
  bool asideTaken;                   // t.txt.old is there already
  // Empty when the entry has no source, in which case the target is only removed.
  const char16_t* source;            // the entry's source path
  // Compared as a whole, so a file left behind under a temporary name fails the case as surely as
  // a missing one.
  std::map<std::string, std::string> after;  // every file of the folder afterwards
  // In the order DaReplaceFile returns them; empty when the replacement succeeds.
  std::vector<Common::MessageId> errors;
};

// Keyed by bare file name, without the folder's path, so that the result compares directly with a
// case's map.
std::map<std::string, std::string> FolderFiles(const std::filesystem::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
  {
    const std::vector<std::uint8_t> bytes = testkit::ReadFile(entry.path());
    files[entry.path().filename().string()] = std::string(bytes.begin(), bytes.end());
  }
  return files;
}

// The failing numbers follow the order of changes: 1 renames t.txt aside to t.txt.old, 2 renames
// s.txt to t.txt, and 3 is either the removal of t.txt.old or, if 2 failed, its rename back. With
// {2, 3} the source stays s.txt and the old content stays in t.txt.old, so the two rename errors
// are followed by DaReplaceKeptAside.
TEST(FileReplacement, TheOldTargetSurvivesEveryFailure) {
  constexpr Common::MessageId kRename = Msg::Id::FileRenameError;
  const ReplaceCase cases[] = {
      {"replaced", {}, true, true, false, u"s.txt", {{"t.txt", "new"}}, {}},
      {"no target yet", {}, false, true, false, u"s.txt", {{"t.txt", "new"}}, {}},
      {"the source is missing", {}, true, false, false, u"s.txt", {{"t.txt", "old"}}, {Msg::Id::FileNotFound}},
      {"renaming the target aside fails", {1}, true, true, false, u"s.txt",
       {{"t.txt", "old"}, {"s.txt", "new"}}, {kRename}},
      {"renaming the source in fails", {2}, true, true, false, u"s.txt",
       {{"t.txt", "old"}, {"s.txt", "new"}}, {kRename}},
      {"and putting the target back fails too", {2, 3}, true, true, false, u"s.txt",
       {{"t.txt.old", "old"}, {"s.txt", "new"}}, {kRename, kRename, Msg::Id::DaReplaceKeptAside}},
      {"removing the old target fails", {3}, true, true, false, u"s.txt",
       {{"t.txt", "new"}, {"t.txt.old", "old"}}, {kRename}},
      {"a name aside is taken", {}, true, true, true, u"s.txt",
       {{"t.txt", "new"}, {"t.txt.old", "someone's"}}, {}},
      {"no source: the target is removed", {}, true, true, false, u"", {{"s.txt", "new"}}, {}},
  };
  for (const ReplaceCase& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::TempDir dir;
    if (c.withTarget) testkit::WriteFile(dir / "t.txt", std::string("old"));
    if (c.withSource) testkit::WriteFile(dir / "s.txt", std::string("new"));
    if (c.asideTaken) testkit::WriteFile(dir / "t.txt.old", std::string("someone's"));
    // The files above are written directly, not through root, so the setup uses up no numbers and
    // each case counts from 1.
    FailingDir root(dir.path().string(), c.failing);
    const std::vector<Common::Error> errors = DaReplaceFile(root, {1, u"t.txt", c.source});
    std::vector<Common::MessageId> codes;
    for (const Common::Error& e : errors) codes.push_back(e.GetCode());
    EXPECT_EQ(codes, c.errors);
    EXPECT_EQ(FolderFiles(dir.path()), c.after);
  }
}

// The hooks' view of a commit.
std::vector<Common::MessageId> g_reported;
// The hook is a plain function, so it collects into a global. It expects kFileRename as the
// operation of every error, though the list is planned with kFileDelete and kFileStart as well.
// After its return of 0 the commit still ends without an error of its own.
std::uint32_t RecordError(std::uint32_t, std::uint32_t, std::uint32_t operation, const Common::Error& error) {
  EXPECT_EQ(operation, kFileRename);
  g_reported.push_back(error.GetCode());
  return 0;
}

class FileReplacementFacade : public FacadeTest {
 protected:
  void SetUp() override {
    FacadeTest::SetUp();
    // The tests share one process, so codes from an earlier test would otherwise be counted here.
    g_reported.clear();
    DaSetErrorHook(RecordError);
    disk_ = testkit::FatPartitionDisk::Make(dir_.path(), "SWAP",
                                            {{"OLD.SYS", "old driver"},
                                             {"NEW.SYS", "new driver"},
                                             {"CFG/APP.INI", "version 1"},
                                             {"CFG/APP.NEW", "version 2"},
                                             {"KEEP.TXT", "kept"},
                                             {"DEL.TMP", "scratch"}});
    image_ = disk_.image;
    Drives("image " + image_.string() + " bus=usb\n");
    Start();
    // SelectStart pushes kTmp, works in temporary mode and pops it, so the 0 set here is in force
    // again when the test begins to plan.
    DaSetProperty(kTmp, 0);
    id_ = SelectStart(testkit::FatPartitionDisk::kStart);
    // A fatal failure in SetUp makes gtest skip the test body, so no test plans on id 0.
    ASSERT_NE(id_, 0u);
  }
  void TearDown() override {
    // The hook goes first, so that nothing the base class resets can still report into this test.
    DaSetErrorHook(nullptr);
    FacadeTest::TearDown();
  }
  // The path travels as a pointer cast to an integer and is valid only during the call when the
  // caller passes a literal. The ASSERT leaves only this helper, so the test goes on after a
  // refused path.
  static void SetPath(std::uint32_t number, const std::u16string& path) {
    DaSetProperty(number, reinterpret_cast<std::uintptr_t>(path.c_str()));
    ASSERT_TRUE(DaGetLastError().IsOk()) << number;
  }

  testkit::FatPartitionDisk disk_;
  std::filesystem::path image_;
  std::uint64_t id_ = 0;
};

// Each kFileDelete opens an entry with its target and the kFileRename after it names the source.
// DEL.TMP gets no source and is therefore just removed.
TEST_F(FileReplacementFacade, TheCommitReplacesThePlannedFiles) {
  DaSetProperty(kId, id_);
  SetPath(kFileDelete, u"OLD.SYS");
  SetPath(kFileRename, u"NEW.SYS");
  SetPath(kFileRename, u"OTHER.SYS");  // the entry keeps its first source
  SetPath(kFileDelete, u"\\CFG\\APP.INI");
  SetPath(kFileRename, u"\\CFG\\APP.NEW");
  SetPath(kFileDelete, u"KEEP.TXT");
  SetPath(kFileRename, u"GHOST.NEW");  // no such file: KEEP.TXT stays
  SetPath(kFileDelete, u"DEL.TMP");
  // Turns the collected entries into one journal operation, which the replay below counts as
  // kOpLen 1 although four files are listed.
  DaSetProperty(kFileStart, 0);
  ASSERT_TRUE(DaGetLastError().IsOk());

  // A replay of the journal plans one operation; nothing is written yet.
  const std::string before = testkit::Sha256File(image_);
  DaMoveJournalCursor(true, true, 0);
  DaSetProperty(kOpMode, 1);
  ASSERT_EQ(DaGetProperty(kOpLen), 1u);
  DaSetProperty(kOpNext, 0);
  EXPECT_EQ(DaGetProperty(kOpCode), kFileStart);
  DaSetProperty(kOpMode, 0);
  EXPECT_EQ(testkit::Sha256File(image_), before);

  DaCommitOperations(nullptr);
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();
  EXPECT_NE(testkit::Sha256File(image_), before);
  // OTHER.SYS does not exist on the disk either, so a second error here would mean that it had
  // displaced NEW.SYS as the source for OLD.SYS.
  EXPECT_EQ(g_reported.size(), 1u);  // GHOST.NEW

  const auto volume = disk_.PartitionNow(dir_ / "after.img");
  const testkit::Verdict fsck = testkit::CheckFat(volume);
  EXPECT_TRUE(fsck.ok) << fsck.output;
  // The whole volume is compared: NEW.SYS, CFG/APP.NEW and DEL.TMP must be gone, and no old target
  // may remain under another name.
  const std::map<std::string, std::string> expected = {
      {"OLD.SYS", "new driver"}, {"CFG/APP.INI", "version 2"}, {"KEEP.TXT", "kept"}};
  EXPECT_EQ(testkit::ReadFatFiles(volume), expected);
}

TEST_F(FileReplacementFacade, TemporaryModeAndAnEmptyListPlanNothing) {
  DaSetProperty(kId, id_);
  DaSetProperty(kTmp, 1);
  SetPath(kFileDelete, u"OLD.SYS");
  SetPath(kFileRename, u"NEW.SYS");
  // Temporary mode ends before kFileStart, so the operation count of 0 comes from the list being
  // empty and not from kFileStart itself being temporary.
  DaSetProperty(kTmp, 0);
  DaSetProperty(kFileStart, 0);
  DaMoveJournalCursor(true, true, 0);
  DaSetProperty(kOpMode, 1);
  EXPECT_EQ(DaGetProperty(kOpLen), 0u);
  DaSetProperty(kOpMode, 0);
  // The value is the path pointer, so 0 is a null path, which is refused with DaInvalidProperty.
  DaSetProperty(kFileRename, 0);  // no path
  EXPECT_EQ(DaGetLastError().GetCode(), Msg::Id::DaInvalidProperty);
}

}  // namespace
}  // namespace file_replacement_test
