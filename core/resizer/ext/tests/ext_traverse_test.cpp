// The directory-tree traversal of file-level backups on volumes made by
// mke2fs -d: the visitor's answers decide which inodes are kept (checked
// against the inode numbers debugfs reports) and which blocks the backup
// saves (checked against debugfs blocks); a volume restored from only those
// blocks still gives every kept file byte for byte through debugfs cat.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>

#include "core/resizer/ext/ext_traverse.h"
#include "core/resizer/ext/tests/ext_test_kinds.h"
#include "core/resizer/generic/fs_processor.h"
#include "core/resizer/generic/operation.h"
#include "core/resizer/library/errors.h"
#include "core/resizer/library/file_filter.h"
#include "messages/core_resizer.h"
#include "testing/ext_images.h"
#include "testing/image_disk.h"
#include "testing/images.h"
#include "testing/scoped_env.h"
#include "testing/testkit.h"
#include "testing/thrown_code.h"

namespace resizer::ext_traverse_test {
namespace {

namespace fs = std::filesystem;
using namespace ext_tests;
constexpr std::uint64_t kVolumeBytes = 16ull << 20;

// Answers from a table of paths; every other path gets `otherwise`.
class TableVisitor : public BackupFileFilter {
 public:
  TableVisitor(std::map<std::u16string, std::int32_t> answers, std::int32_t otherwise)
      : answers_(std::move(answers)), otherwise_(otherwise) {}
  std::int32_t Filter(const char16_t* path) override {
    asked.emplace_back(path);
    const auto it = answers_.find(path);
    return it == answers_.end() ? otherwise_ : it->second;
  }
  std::vector<std::u16string> asked;

 private:
  std::map<std::u16string, std::int32_t> answers_;
  std::int32_t otherwise_;
};

std::string Pattern(std::size_t size, std::uint32_t seed) {
  const std::vector<std::uint8_t> bytes = testkit::NoiseBytes(size, seed);
  return {bytes.begin(), bytes.end()};
}

// The tree every volume holds; big.bin needs indirect blocks (or an extent
// run) and "hard" has a second name under drop/.
const std::map<std::string, std::string>& TreeFiles() {
  static const std::map<std::string, std::string> files = {
      {"keep/a.txt", "kept file\n"},
      {"keep/big.bin", Pattern(300 * 1024, 1)},
      {"keep/hard", Pattern(5000, 2)},
      {"drop/c.txt", Pattern(7000, 3)},
      {"maybe/x/y.txt", Pattern(2500, 4)},
      {"maybe/x/n.txt", Pattern(2600, 5)},
      {"maybe2/z.txt", Pattern(2700, 6)},
  };
  return files;
}

struct Volume {
  const char* name;
  std::vector<std::string> options;
};

const Volume kVolumes[] = {
    {"ext2", {"-t", "ext2", "-b", "1024"}},
    {"ext4", {"-t", "ext4", "-b", "1024"}},
    {"ext4-csum-4k", {"-t", "ext4", "-b", "4096", "-O", "metadata_csum"}},
};

std::uint32_t InodeOf(const fs::path& volume, const std::string& path) {
  const std::string out = testkit::Debugfs(volume, "stat /" + path);
  std::smatch m;
  if (!std::regex_search(out, m, std::regex("Inode: (\\d+)"))) return 0;
  return static_cast<std::uint32_t>(std::stoul(m[1]));
}

std::vector<std::uint32_t> BlocksOf(const fs::path& volume, const std::string& path) {
  std::istringstream in(testkit::Debugfs(volume, "blocks /" + path));
  std::vector<std::uint32_t> out;
  for (std::uint32_t b; in >> b;) out.push_back(b);
  return out;
}

struct Traversed {
  Bitmap inodes;
  Bitmap blocks;
};

class ExtTraverse : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    RegisterExtKinds();
    dir_ = new testkit::TempDir;
    const fs::path tree = dir_->path() / "tree";
    for (const auto& [name, data] : TreeFiles()) WriteFile(tree / name, data);
    fs::create_hard_link(tree / "keep/hard", tree / "drop/hard2");
    for (const Volume& v : kVolumes) testkit::MakeExt(dir_->path() / (std::string(v.name) + ".img"), kVolumeBytes, v.options, tree);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static fs::path Image(const Volume& v) { return dir_->path() / (std::string(v.name) + ".img"); }

  static std::unique_ptr<FSProcessor> Open(testkit::ImageDisk& disk) {
    PartitionParameters record = testkit::PlaceRecord(&disk, 0, kVolumeBytes / 512);
    record.candidateKinds = kExtKinds;
    std::unique_ptr<FSProcessor> p = DetectSourceFSProcessor(record);
    return p;
  }

  static Traversed Traverse(const fs::path& image, BackupFileFilter& visitor) {
    testkit::ImageDisk disk(image);
    std::unique_ptr<FSProcessor> p = Open(disk);
    Traversed t;
    p->TraverseDirectoryTree(&visitor, u"7", false);
    FileFilterArg filter{&t.inodes};
    p->GetFilterBitmap(&filter);
    p->GetBitmap(t.blocks);
    return t;
  }

  testkit::ScopedEnv drives_{"CORVANE_DRIVES", "none"};
  static inline testkit::TempDir* dir_ = nullptr;
};

TEST_F(ExtTraverse, VisitorAnswersDecideTheKeptInodesAndBlocks) {
  struct Case {
    const char* name;
    std::map<std::u16string, std::int32_t> answers;
    std::int32_t otherwise;
    std::vector<std::string> kept;     // paths whose inodes and blocks are kept
    std::vector<std::string> dropped;  // paths left out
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
       {"keep", "keep/a.txt", "keep/big.bin", "keep/hard", "maybe", "maybe/x", "maybe/x/y.txt"},
       {"maybe/x/n.txt", "maybe2", "maybe2/z.txt", "drop", "drop/c.txt"}},
      // A directory kept without its contents; a hard link kept through its
      // other name.
      {"item-only",
       {{u"7/keep", kFilterKeepItem}, {u"7/drop", kFilterKeepAndDescend}, {u"7/drop/c.txt", kFilterLeaveOut}},
       kFilterKeepAndDescend,
       {"keep", "drop", "drop/hard2", "maybe", "maybe/x", "maybe/x/y.txt", "maybe/x/n.txt", "maybe2", "maybe2/z.txt"},
       {"keep/a.txt", "keep/big.bin", "drop/c.txt"}},
  };
  for (const Volume& v : kVolumes) {
    const fs::path image = Image(v);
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
      EXPECT_EQ(t.inodes.CountUsed(0, t.inodes.BitCount()), lostFound + c.kept.size() - (c.kept[0] == "lost+found"));
      // The visitor never hears of reserved inodes or lost+found.
      for (const std::u16string& asked : visitor.asked) EXPECT_EQ(asked.find(u"lost+found"), std::u16string::npos);
    }
  }
}

TEST_F(ExtTraverse, RestoreOfTheSavedBlocksReadsBackEveryKeptFile) {
  for (const Volume& v : kVolumes) {
    SCOPED_TRACE(v.name);
    const fs::path image = Image(v);
    TableVisitor visitor({{u"7/drop", kFilterLeaveOut}, {u"7/maybe2", kFilterLeaveOut}}, kFilterKeepAndDescend);
    const Traversed t = Traverse(image, visitor);
    const std::uint32_t bs = testkit::ExtBlockSize(image);
    const fs::path restored = dir_->path() / "restored.img";
    testkit::MakeSparseFile(restored, kVolumeBytes);
    for (std::uint32_t b = 0; b < t.blocks.BitCount(); ++b) {
      if (!t.blocks.IsSet(b)) continue;
      const std::vector<std::uint8_t> bytes = testkit::ReadBytes(image, std::uint64_t{b} * bs, bs);
      testkit::WriteBytes(restored, std::uint64_t{b} * bs, bytes.data(), bytes.size());
    }
    for (const char* name : {"keep/a.txt", "keep/big.bin", "keep/hard", "maybe/x/y.txt", "maybe/x/n.txt"}) {
      // Catastrophic mode: the bitmaps were not saved, and debugfs would
      // refuse their checksums before reading a file.
      const testkit::RunResult read = testkit::Run({"debugfs", "-c", "-R", std::string("cat /") + name, restored.string()});
      EXPECT_TRUE(read.out == TreeFiles().at(name)) << name << ": " << read.out.size() << " bytes read; " << read.err;
    }
    fs::remove(restored);
  }
}

TEST_F(ExtTraverse, AnswersOutsideTheRangeCancel) {
  for (const std::int32_t answer : {kFilterCannotExamine, 17, -1}) {
    SCOPED_TRACE(answer);
    TableVisitor visitor({{u"7/maybe/x", answer}}, kFilterKeepAndDescend);
    EXPECT_EQ(testkit::ThrownCode([&] { Traverse(Image(kVolumes[1]), visitor); }), Msg::Id::ResizerCanceled);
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
