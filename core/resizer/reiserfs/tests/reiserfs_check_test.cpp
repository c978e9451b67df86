// The ReiserFS full tree check: sound volumes from mkreiserfs and the Linux
// guest pass it and their counts of files, folders and special files equal
// what debugreiserfs lists; trees patched into the faults a damaged volume
// shows are refused with the error that names them, and a resize of a
// refused volume writes nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "core/codec/le.h"
#include "core/resizer/generic/kinds.h"
#include "core/resizer/generic/operation.h"
#include "core/resizer/library/errors.h"
#include "core/resizer/reiserfs/tests/reiserfs_test_images.h"
#include "testing/recording_disk.h"
#include "testing/resizer_records.h"
#include "testing/scoped_env.h"

namespace resizer::reiserfs_check_test {
namespace {

namespace fs = std::filesystem;
namespace R = Codec::Reiserfs;
using namespace reiserfs_tests;

class ReiserfsCheck : public testing::Test {
 protected:
  void SetUp() override { RegisterReiserFSProcessor(); }

  // The full check of a volume through the resizer's operation.
  static Common::Error FullCheck(const fs::path& image, PartitionParameters& record) {
    testkit::ImageDisk disk(image);
    record = testkit::PlaceRecord(&disk, 0, fs::file_size(image) / 512);
    record.candidateKinds = 1u << kFSReiserFS;
    Common::Error e = ReadControlStructures(record);
    record.disk = nullptr;
    return e;
  }

  testkit::ScopedEnv drives_{"CORVANE_DRIVES", "none"};
  testkit::TempDir dir_;
};

TEST_F(ReiserfsCheck, SoundVolumesPassAndCountAsDebugreiserfsLists) {
  for (const fs::path& image : {GuestImage("populated"), MkfsImage("v36"), MkfsImage("v35")}) {
    SCOPED_TRACE(image.string());
    EXPECT_EQ(Check(image).exitCode, 0);
    PartitionParameters record;
    ASSERT_TRUE(FullCheck(image, record).IsOk());
    DebugTree tree = ReadDebugTree(image);
    EXPECT_EQ(record.fileCount, tree.types['-']);
    EXPECT_EQ(record.directoryCount, tree.types['d']);
    EXPECT_EQ(record.fileBytes, tree.fileBytes);
    const std::uint64_t counters[6] = {tree.extraLinks, tree.types['l'], tree.types['b'],
                                       tree.types['c'], tree.types['s'], tree.types['p']};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(record.counters[i], counters[i]) << i;
  }
  // The populated volume holds every kind the guest made.
  const DebugTree tree = ReadDebugTree(GuestImage("populated"));
  EXPECT_EQ(tree.types.at('-'), 606u);
  EXPECT_EQ(tree.types.at('l'), 2u);
  EXPECT_EQ(tree.extraLinks, 2u);

  // The crash volume is checked as its journal leaves it: its tree after
  // the replay names every block the replayed bitmap marks.
  Opened crash(GuestImage("crash"));
  crash.processor.PerformFullCheck();
  EXPECT_TRUE(crash.processor.FullyChecked());
  EXPECT_GT(crash.processor.RemapTable().CommittedCount(), 0u);
}

// A patch of the populated volume and the error the check gives for it.
struct Damage {
  const char* what;
  std::function<void(const fs::path&, const DebugTree&, std::uint32_t root)> patch;
  Common::MessageId code;
};

// Byte offsets inside an internal node of `keys` keys: key i, child entry c.
std::uint64_t KeyAt(std::uint32_t node, std::uint32_t i) { return node * kBlock + R::kBlockHeadSize + R::kKeySize * i; }
std::uint64_t ChildAt(const fs::path& image, std::uint32_t node, std::uint32_t c) {
  const auto keys = PeekRecord<R::ConstBlockHeadView>(image, node * kBlock, [](auto h) { return h.ItemCount(); });
  return node * kBlock + R::kBlockHeadSize + R::kKeySize * std::uint64_t{keys} + R::kChildSize * c;
}
// The block child entry c of `node` names, and setting it.
std::uint32_t Child(const fs::path& image, std::uint32_t node, std::uint32_t c) {
  return PeekRecord<R::ConstChildView>(image, ChildAt(image, node, c), [](auto e) { return e.Block(); });
}
void SetChild(const fs::path& image, std::uint32_t node, std::uint32_t c, std::uint32_t block) {
  PatchRecord<R::ChildView>(image, ChildAt(image, node, c), [block](auto e) { e.SetBlock(block); });
}
// Patches the block head of `node`, or the head of its first item.
template <class Change>
void PatchHead(const fs::path& image, std::uint32_t node, Change change) {
  PatchRecord<R::BlockHeadView>(image, node * kBlock, change);
}
template <class Change>
void PatchFirstItem(const fs::path& image, std::uint32_t leaf, Change change) {
  PatchRecord<R::ItemHeadView>(image, leaf * kBlock + R::kBlockHeadSize, change);
}
TEST_F(ReiserfsCheck, DamagedTreesAreRefusedBeforeAnyWrite) {
  namespace Id = Msg::Id;
  const Damage damages[] = {
      {"root of level 7", [](auto& i, auto&, std::uint32_t root) { PatchHead(i, root, [](auto h) { h.SetLevel(7); }); }, Id::ResizerCorruptNode},
      {"root keys out of order",
       [](auto& i, auto&, std::uint32_t root) {
         const auto a = testkit::ReadBytes(i, KeyAt(root, 2), R::kKeySize);
         const auto b = testkit::ReadBytes(i, KeyAt(root, 3), R::kKeySize);
         testkit::WriteBytes(i, KeyAt(root, 2), b.data(), R::kKeySize);
         testkit::WriteBytes(i, KeyAt(root, 3), a.data(), R::kKeySize);
       },
       Id::ResizerCorruptNode},
      // Both leaves are sound and used; only their parent's keys tell that
      // each holds keys outside its range.
      {"two children swapped",
       [](auto& i, auto&, std::uint32_t root) {
         const std::uint32_t a = Child(i, root, 2);
         SetChild(i, root, 2, Child(i, root, 3));
         SetChild(i, root, 3, a);
       },
       Id::ResizerCorruptNode},
      {"child past the volume's end",
       [](auto& i, auto&, std::uint32_t root) { SetChild(i, root, 1, 10240 + 5); }, Id::ResizerCorruptNode},
      {"child inside the journal", [](auto& i, auto&, std::uint32_t root) { SetChild(i, root, 1, 100); },
       Id::ResizerCorruptNode},
      {"child on a free block",
       [](auto& i, auto&, std::uint32_t root) { SetChild(i, root, 1, FreeBlock(i)); },
       Id::ResizerCorruptBlockBitmap},
      {"one child named twice",
       [](auto& i, auto&, std::uint32_t root) { SetChild(i, root, 1, Child(i, root, 0)); },
       Id::ResizerCorruptNode},
      {"item body over the item heads",
       [](auto& i, auto& t, std::uint32_t) { PatchFirstItem(i, LeafWithIndirect(t), [](auto h) { h.SetLocation(30); }); },
       Id::ResizerCorruptNode},
      {"item body past the block's end",
       [](auto& i, auto& t, std::uint32_t) { PatchFirstItem(i, LeafWithIndirect(t), [](auto h) { h.SetLength(4000); }); },
       Id::ResizerCorruptNode},
      {"more items than a block holds",
       [](auto& i, auto& t, std::uint32_t) { PatchHead(i, LeafWithIndirect(t), [](auto h) { h.SetItemCount(200); }); }, Id::ResizerCorruptNode},
      {"leaf of level 2 under a level-2 root",
       [](auto& i, auto& t, std::uint32_t) { PatchHead(i, LeafWithIndirect(t), [](auto h) { h.SetLevel(2); }); }, Id::ResizerCorruptNode},
      {"file data on a free block",
       [](auto& i, auto& t, std::uint32_t) { SetPointedBlock(i, IndirectPointerAt(i, LeafWithIndirect(t)), FreeBlock(i)); },
       Id::ResizerCorruptBlockBitmap},
      {"file data on the root node",
       [](auto& i, auto& t, std::uint32_t root) { SetPointedBlock(i, IndirectPointerAt(i, LeafWithIndirect(t)), root); },
       Id::ResizerCorruptNode},
      // The block the pointer named stays marked used with nothing naming it.
      {"a used block no file names",
       [](auto& i, auto& t, std::uint32_t) { SetPointedBlock(i, IndirectPointerAt(i, LeafWithIndirect(t)), 0); },
       Id::ResizerCorruptBlockBitmap},
      {"a free block marked used",
       [](auto& i, auto&, std::uint32_t) {
         const std::uint32_t b = FreeBlock(i);
         std::uint8_t byte = testkit::ReadBytes(i, 17 * kBlock + b / 8, 1)[0];
         byte = static_cast<std::uint8_t>(byte | (1u << (b % 8)));
         testkit::WriteBytes(i, 17 * kBlock + b / 8, &byte, 1);
       },
       Id::ResizerCorruptBlockBitmap},
  };
  const fs::path original = GuestImage("populated");
  const DebugTree tree = ReadDebugTree(original);
  const auto root = static_cast<std::uint32_t>(DebugField(original, "Root block"));
  ASSERT_NE(LeafWithIndirect(tree), 0u);
  ASSERT_NE(IndirectPointerAt(original, LeafWithIndirect(tree)), 0u);
  const fs::path image = dir_ / "damaged.img";
  const fs::path other = dir_ / "other.img";
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    testkit::CopyImage(original, image);
    d.patch(image, tree, root);
    PartitionParameters record;
    EXPECT_EQ(FullCheck(image, record).GetCode(), d.code);
    // reiserfsck finds the same volume damaged.
    EXPECT_NE(Check(image).exitCode, 0);

    // A copy to another disk is refused before it writes anything.
    fs::remove(other);
    testkit::MakeSparseFile(other, kVolumeBytes);
    testkit::ImageDisk disk(image);
    testkit::ImageDisk otherDisk(other);
    testkit::RecordingDisk recorder(otherDisk);
    PartitionParameters source = testkit::PlaceRecord(&disk, 0, kVolumeBytes / 512);
    source.candidateKinds = 1u << kFSReiserFS;
    PartitionParameters destination = testkit::PlaceRecord(&recorder, 0, kVolumeBytes / 512);
    TargetParameters wanted;
    wanted.kind = kFSReiserFS;
    EXPECT_EQ(ResizePartition(destination, source, wanted, nullptr).GetCode(), d.code);
    EXPECT_EQ(recorder.BytesWritten(), 0u);
  }
}

}  // namespace
}  // namespace resizer::reiserfs_check_test
