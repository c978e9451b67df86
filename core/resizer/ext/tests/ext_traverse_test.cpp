// The directory-tree traversal of file-level backups on volumes made by
// mke2fs -d: the visitor's answers decide which inodes are kept (checked
// against the inode numbers debugfs reports) and which blocks the backup
// saves (checked against debugfs blocks); a volume restored from only those
// blocks still gives every kept file byte for byte through debugfs cat.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "core/resizer/ext/ext_traverse.h"
#include "core/resizer/ext/tests/ext_backup_fixture.h"
#include "core/resizer/library/errors.h"
#include "messages/core_resizer.h"
#include "testing/thrown_code.h"

namespace resizer::ext_traverse_test {
namespace {

namespace fs = std::filesystem;
using namespace ext_tests;

std::uint32_t InodeOf(const fs::path& volume, const std::string& path) {
  return static_cast<std::uint32_t>(std::stoul("0" + StatField(volume, path, "Inode")));
}

struct Traversed {
  Bitmap inodes;
  Bitmap blocks;
};

class ExtTraverse : public ExtBackupFixture {
 protected:
  static Traversed Traverse(const fs::path& image, BackupFileFilter& visitor) {
    Traversed t;
    Backup(image, &visitor, t.blocks, t.inodes);
    return t;
  }
};

TEST_F(ExtTraverse, VisitorAnswersDecideTheKeptInodesAndBlocks) {
  struct Case {
    const char* name;
    std::map<std::u16string, std::int32_t> answers;
    std::int32_t otherwise;
    std::vector<std::string> kept;     // paths whose inodes and blocks are kept
    std::vector<std::string> dropped;  // paths left out
    std::uint32_t unlisted = 0;        // kept inodes beyond the list (keep/many's files)
  };
  const Case cases[] = {
      // Everything left out: the reserved inodes, the root, lost+found and
      // the journal stay.
      {"nothing", {}, kFilterLeaveOut, {"lost+found"}, {"keep", "keep/a.txt", "keep/big.bin", "drop", "maybe", "maybe2"}},
      // Answer 4 keeps a directory only for what below it is kept, up the chain.
      {"chain",
       {{u"7/keep", kFilterKeepAll}, {u"7/maybe", kFilterLeaveOutButDescend},
        {u"7/maybe/x", kFilterLeaveOutButDescend}, {u"7/maybe/x/y.txt", kFilterKeepItem},
        {u"7/maybe2", kFilterLeaveOutButDescend}},
       kFilterLeaveOut,
       {"keep", "keep/a.txt", "keep/big.bin", "keep/hard", "keep/deep", "keep/deep/d1", "keep/deep/d1/d2",
        "keep/deep/d1/d2/f", "keep/many", "maybe", "maybe/x", "maybe/x/y.txt"},
       {"maybe/x/n.txt", "maybe2", "maybe2/z.txt", "drop", "drop/c.txt", "drop/sub"},
       kManyFiles},
      // A directory kept without its contents; a hard link kept through its
      // other name.
      {"item-only",
       {{u"7/keep", kFilterKeepItem}, {u"7/drop", kFilterKeepAndDescend}, {u"7/drop/c.txt", kFilterLeaveOut}},
       kFilterKeepAndDescend,
       {"keep", "drop", "drop/hard2", "drop/sub", "drop/sub/s.txt", "maybe", "maybe/x", "maybe/x/y.txt",
        "maybe/x/n.txt", "maybe2", "maybe2/z.txt"},
       {"keep/a.txt", "keep/big.bin", "keep/deep", "keep/many", "drop/c.txt"}},
  };
  for (const BackupVolume& v : BackupVolumes()) {
    const fs::path image = Image(v);
    // debugfs is asked once per path and volume.
    std::map<std::string, std::pair<std::uint32_t, std::vector<std::uint32_t>>> known;
    const auto InodeOf = [&](const fs::path& volume, const std::string& path) {
      auto it = known.find(path);
      if (it == known.end())
        it = known.emplace(path, std::make_pair(ext_traverse_test::InodeOf(volume, path), BlocksOf(volume, path))).first;
      return it->second.first;
    };
    const auto BlocksOf = [&](const fs::path& volume, const std::string& path) {
      InodeOf(volume, path);
      return known.at(path).second;
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(v.name) + " " + c.name);
      TableVisitor visitor(c.answers, c.otherwise);
      const Traversed t = Traverse(image, visitor);
      const std::uint32_t lostFound = InodeOf(image, "lost+found");
      for (std::uint32_t n = 1; n <= lostFound; ++n) EXPECT_TRUE(t.inodes.IsSet(n - 1)) << "inode " << n;
      for (const std::string& path : c.kept) {
        EXPECT_TRUE(t.inodes.IsSet(InodeOf(image, path) - 1)) << path;
        for (std::uint32_t b : BlocksOf(image, path)) EXPECT_TRUE(t.blocks.IsSet(b)) << path << " block " << b;
      }
      for (const std::string& path : c.dropped) {
        EXPECT_FALSE(t.inodes.IsSet(InodeOf(image, path) - 1)) << path;
        for (std::uint32_t b : BlocksOf(image, path)) EXPECT_FALSE(t.blocks.IsSet(b)) << path << " block " << b;
      }
      // Exactly the kept inodes: the reserved ones, lost+found and the list.
      EXPECT_EQ(t.inodes.CountUsed(0, t.inodes.BitCount()), lostFound + c.kept.size() + c.unlisted - (c.kept[0] == "lost+found"));
      // The visitor never hears of reserved inodes or lost+found.
      for (const std::u16string& asked : visitor.asked) EXPECT_EQ(asked.find(u"lost+found"), std::u16string::npos);
    }
  }
}

TEST_F(ExtTraverse, RestoreOfTheSavedBlocksReadsBackEveryKeptFile) {
  for (const BackupVolume& v : BackupVolumes()) {
    SCOPED_TRACE(v.name);
    const fs::path image = Image(v);
    TableVisitor visitor({{u"7/drop", kFilterLeaveOut}, {u"7/maybe2", kFilterLeaveOut}});
    const Traversed t = Traverse(image, visitor);
    const fs::path restored = CopyBlocks(image, t.blocks);
    for (const char* name : {"keep/a.txt", "keep/big.bin", "keep/hard", "keep/deep/d1/d2/f", "maybe/x/y.txt"}) {
      // Catastrophic mode: the bitmaps were not saved, and debugfs would
      // refuse their checksums before reading a file.
      const testkit::RunResult read =
          testkit::Run({"debugfs", "-c", "-R", std::string("cat /") + name, restored.string()});
      EXPECT_TRUE(read.out == BackupTreeFiles().at(name)) << name << ": " << read.out.size() << " bytes read";
    }
  }
}

TEST_F(ExtTraverse, AnswersOutsideTheRangeCancel) {
  for (const std::int32_t answer : {kFilterCannotExamine, 17, -1}) {
    SCOPED_TRACE(answer);
    TableVisitor visitor({{u"7/maybe/x", answer}}, kFilterKeepAndDescend);
    EXPECT_EQ(testkit::ThrownCode([&] { Traverse(Image(BackupVolumes()[2]), visitor); }), Msg::Id::ResizerCanceled);
  }
}

TEST(ExtLinkCounter, KeepsSignedCountsWithNodesOnlyBeyondZeroAndOne) {
  struct Step {
    std::uint32_t key;
    std::int32_t delta;
    std::int32_t count;
    std::uint32_t nodes;
  };
  const std::vector<std::vector<Step>> cases = {
      {{5, 1, 1, 0}, {5, -1, 0, 0}},                         // +1 then -1: no node ever
      {{5, -2, -2, 1}, {5, 3, 1, 0}, {5, -1, 0, 0}},         // a negative count needs a node
      {{5, 1, 1, 0}, {5, 1, 2, 1}, {5, -1, 1, 0}},           // 1 -> 2 -> 1
      {{5, 1, 1, 0}, {5, 4, 5, 1}, {5, -5, 0, 0}},           // back to 0 frees the node
      {{0, 1, 1, 0}, {9, 2, 2, 1}, {0, -1, 0, 1}},           // keys do not mix
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    LinkCounter counter;
    counter.Create(10);
    for (const Step& s : cases[i]) {
      counter.Add(s.key, s.delta);
      EXPECT_EQ(counter.Get(s.key), s.count);
      EXPECT_EQ(counter.Nodes(), s.nodes);
    }
  }
  // Many nodes: the pool grows past one block of nodes and takes freed ones back.
  LinkCounter counter;
  counter.Create(5000);
  for (std::uint32_t k = 0; k < 5000; ++k) counter.Add(k, static_cast<std::int32_t>(k % 7) - 3);
  for (std::uint32_t k = 0; k < 5000; ++k) ASSERT_EQ(counter.Get(k), static_cast<std::int32_t>(k % 7) - 3);
  for (std::uint32_t k = 0; k < 5000; ++k) counter.Set(k, 0);
  EXPECT_EQ(counter.Nodes(), 0u);
  counter.Set(4999, LinkCounter::kUnchecked);
  EXPECT_EQ(counter.Get(4999), LinkCounter::kUnchecked);
}

}  // namespace
}  // namespace resizer::ext_traverse_test
