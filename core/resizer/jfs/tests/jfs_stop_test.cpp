// JFS resizes and moves over themselves stopped part way, as a pulled cable
// stops them: the drive goes away after a write and every later transfer
// fails. The same operation is then run again, as the program's next run
// would (the partition table still names the old place). Afterwards the
// aggregate at the new place is clean for fsck.jfs -n and holds what an
// uninterrupted run leaves there, block for block, or the second run refused
// and left the image as the stop left it; for some of the stop points the
// Linux guest reads every file of both. Also: a stopped run's record names
// only the same move, and one whose old volume changed since is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/codec/jfs/jfs_codec.h"
#include "core/resizer/jfs/fs_jfs_fence.h"
#include "core/resizer/jfs/jfs_processor.h"
#include "core/resizer/jfs/tests/jfs_guest_images.h"
#include "core/resizer/library/errors.h"
#include "messages/core_resizer_jfs.h"
#include "testing/image_disk.h"
#include "testing/images.h"
#include "testing/linux_guest.h"
#include "testing/scoped_env.h"
#include "testing/testkit.h"

namespace resizer::jfs_stop_test {
namespace {

namespace fs = std::filesystem;
namespace J = Codec::Jfs;
using jfs_tests::Failure;
using jfs_tests::FsckJfs;
using jfs_tests::JfsResizeCall;
using jfs_tests::Opened;
constexpr std::uint64_t kMiBSectors = 2048;
constexpr std::uint64_t kFrom = 2048;

// An operation over itself: the start moves by `move` MiB, the partition
// grows by `grow` MiB (negative: shrinks).
struct Operation {
  const char* name;
  const char* image;
  std::int64_t move, grow;
};

// Where the operation places the aggregate.
std::uint64_t Target(const Operation& op) { return kFrom + op.move * kMiBSectors; }

struct Outcome {
  Common::Error error;
  std::vector<testkit::Transfer> transfers;
  std::vector<std::size_t> barriers;  // writes seen at each write barrier
};

class JfsStop : public testing::Test {
 protected:
  void SetUp() override { RegisterJFSProcessor(); }

  // A disk image holding the guest image `name` at kFrom.
  fs::path Disk(const std::string& name, const std::string& file) {
    const fs::path image = dir_ / file;
    fs::remove(image);
    const fs::path volume = jfs_tests::PreparedGuestImage(dir_.path(), name, 5);
    testkit::MakeSparseFile(image, 96 * testkit::kMiB);
    testkit::CopyInto(image, kFrom * 512, volume);
    return image;
  }

  // Runs the operation on the image; the drive goes away after
  // `transfers` transfers when it is not 0.
  static Outcome Run(const fs::path& image, const Operation& op, std::uint64_t sectors, std::uint64_t transfers = 0) {
    testkit::ImageDisk disk(image);
    testkit::BarrierLog barriers(disk.Image());
    JfsResizeCall call(&disk, kFrom, sectors, &disk, Target(op), sectors + op.grow * kMiBSectors);
    call.wanted.writeBarrier = &testkit::BarrierLog::Note;
    if (transfers != 0) disk.Image().VanishAfter(transfers);
    Outcome out;
    out.error = call.Run();
    out.transfers = disk.Image().Transfers();
    out.barriers = barriers.Writes();
    return out;
  }
  testkit::TempDir dir_;
  testkit::ScopedEnv drives_{"CORVANE_DRIVES", "none"};
};

// The aggregate a run left at the operation's target, as a volume file.
fs::path Result(const fs::path& image, const Operation& op, std::uint64_t sectors, const fs::path& out) {
  fs::remove(out);
  testkit::CopyOut(image, Target(op) * 512, (sectors + op.grow * kMiBSectors) * 512, out);
  return out;
}

// Where two aggregates differ in the blocks the first one uses, leaving out
// what each run makes anew: the two superblocks and the log (which name the
// log by an identifier of the run) and both aggregate inode tables (whose
// inodes carry the run's time): "" when nowhere.
std::string DifferingBlocks(const fs::path& reference, const fs::path& other) {
  Opened o(reference);
  Bitmap used;
  o.processor.GetBitmap(used);
  std::set<std::uint64_t> renamed = {J::kSuperblockOffset / 4096, J::kSecondarySuperblockOffset / 4096};
  for (std::uint64_t k = 0; k < 4; ++k) {
    renamed.insert(J::kAggregateInodeTableOffset / 4096 + k);
    renamed.insert(o.processor.FixedAreaEnd() - 4 + k);
  }
  for (std::uint64_t k = 0; k < o.processor.LogLength(); ++k) renamed.insert(o.processor.LogStart() + k);
  const std::vector<std::uint8_t> a = testkit::ReadBytes(reference, 0, fs::file_size(reference));
  const std::vector<std::uint8_t> b = testkit::ReadBytes(other, 0, fs::file_size(other));
  std::string wrong;
  for (std::uint32_t k = 0; k < used.BitCount() && wrong.size() < 200; ++k) {
    if (!used.IsSet(k) || renamed.count(k)) continue;
    if (!std::equal(a.begin() + k * 4096, a.begin() + (k + 1) * 4096, b.begin() + k * 4096))
      wrong += " " + std::to_string(k);
  }
  return wrong;
}

// The writes of a run, by their place among its transfers (from 1).
std::vector<std::uint64_t> WriteIndexes(const std::vector<testkit::Transfer>& transfers) {
  std::vector<std::uint64_t> writes;
  for (std::size_t i = 0; i < transfers.size(); ++i)
    if (transfers[i].op == Fdisk::kIoWrite) writes.push_back(i + 1);
  return writes;
}

// Stopped after each of its writes (after every third in the long stretch
// of moved blocks), run again: the aggregate is the one an uninterrupted run
// makes, or the second run refused and changed nothing. The record that
// makes a stopped run's second run finish it is written between two write
// barriers, after the held-back writes were set aside and before the first
// of them.
TEST_F(JfsStop, ASecondRunFinishesOrRefusesAfterAStopAtAnyWrite) {
  const Operation operations[] = {
      {"moved right by 4 MiB while shrinking, the end kept (the donor's shrink)", "populated", 4, -4},
      {"moved right by 6 MiB with its size kept (the donor's move)", "wide", 6, 0},
      {"left mounted, moved right by 4 MiB while shrinking", "crash", 4, -4},
  };
  // Volumes for the guest, each with the volume whose listing it must match:
  // the uninterrupted run's, whose own is matched with its source's (the
  // clean images' sources are read after them; -1: none).
  std::vector<std::pair<fs::path, int>> judged;
  std::vector<std::pair<std::size_t, std::string>> sources;  // an uninterrupted run, its clean source
  for (const Operation& op : operations) {
    SCOPED_TRACE(op.name);
    const fs::path pristine = Disk(op.image, std::string(op.image) + "-pristine.img");
    const std::uint64_t sectors = fs::file_size(jfs_tests::GuestImage(op.image)) / 512;
    const fs::path image = dir_ / "disk.img";
    testkit::CopyImage(pristine, image);
    const Outcome whole = Run(image, op, sectors);
    ASSERT_TRUE(whole.error.IsOk()) << std::hex << whole.error.GetCode() << " " << whole.error.Head()->FunctionName();
    const fs::path reference =
        Result(image, op, sectors, dir_ / (std::string(op.image) + std::to_string(op.grow) + "-ref.vol"));
    const std::string fsck = FsckJfs(reference);
    ASSERT_EQ(fsck.substr(0, 2), "0\n") << fsck;
    const int referenceAt = static_cast<int>(judged.size());
    judged.emplace_back(reference, -1);
    if (std::string(op.image) != "crash") sources.emplace_back(judged.size() - 1, op.image);

    // The record lies at byte 2048 of the old superblock's page: the write
    // there, alone between two barriers, with the stream before it and the
    // held-back writes after it.
    const std::vector<std::uint64_t> writes = WriteIndexes(whole.transfers);
    const std::uint64_t markerSector = kFrom + (J::kSuperblockOffset + J::kMoveMarkerOffset) / 512;
    std::size_t marker = writes.size();
    for (std::size_t w = 0; w < writes.size(); ++w)
      if (whole.transfers[writes[w] - 1].firstSector == markerSector) marker = w;
    EXPECT_LT(marker, writes.size()) << "no record was written";
    EXPECT_TRUE(std::count(whole.barriers.begin(), whole.barriers.end(), marker) == 1 &&
                std::count(whole.barriers.begin(), whole.barriers.end(), marker + 1) == 1)
        << "the record is not fenced by barriers";
    if (marker == writes.size()) marker = writes.size() / 2;

    // Every write around the record (the last ones of the stream, the
    // record, the first held-back writes), and ten spread over the writes
    // before and ten over those after.
    std::set<std::size_t> stops;
    const std::size_t near = marker >= 6 ? marker - 6 : 0, past = std::min(marker + 3, writes.size());
    for (std::size_t w = near; w < past; ++w) stops.insert(w);
    for (std::size_t i = 0; i < 10; ++i) {
      stops.insert(i * near / 10);
      stops.insert(past + i * (writes.size() - past) / 10);
    }
    stops.insert(writes.size() - 1);
    std::size_t finished = 0, refused = 0;
    for (const std::size_t w : stops) {
      if (w >= writes.size()) continue;
      SCOPED_TRACE("stopped after write " + std::to_string(w + 1) + " of " + std::to_string(writes.size()));
      testkit::CopyImage(pristine, image);
      const Outcome stopped = Run(image, op, sectors, writes[w]);
      // After its last write the run has only reads and barriers left.
      ASSERT_TRUE(!stopped.error.IsOk() || w + 1 == writes.size());
      const std::string afterStop = testkit::Sha256File(image);
      const Outcome second = Run(image, op, sectors);
      if (!second.error.IsOk()) {
        ++refused;
        EXPECT_EQ(testkit::Sha256File(image), afterStop) << "a refusing second run wrote";
        continue;
      }
      ++finished;
      const fs::path result = Result(image, op, sectors, dir_ / "result.vol");
      const std::string check = FsckJfs(result);
      EXPECT_EQ(check.substr(0, 2), "0\n") << check;
      EXPECT_EQ(DifferingBlocks(reference, result), "");
      if (w == marker + 1) {
        const fs::path kept = dir_ / ("judged-" + std::to_string(judged.size()) + ".vol");
        fs::rename(result, kept);
        judged.emplace_back(kept, referenceAt);
      }
    }
    EXPECT_EQ(refused, 0u);
    std::cout << op.name << ": " << stops.size() << " stop points of " << writes.size() << " writes, record at write "
              << marker + 1 << "; the second run finished " << finished << " and refused " << refused << "\n";
  }
  // Linux reads the same files in the aggregate finished after a stop among
  // the held-back writes (right after the record) as in the uninterrupted
  // run's, and in that of a clean image as in its source.
  std::vector<fs::path> volumes;
  volumes.reserve(judged.size() + sources.size());
  for (const auto& [volume, against] : judged) volumes.push_back(volume);
  for (const auto& [reference, image] : sources) {
    const fs::path copy = dir_ / (image + "-source.vol");
    testkit::CopyImage(jfs_tests::GuestImage(image), copy);
    judged[reference].second = static_cast<int>(volumes.size());
    volumes.push_back(copy);
  }
  const std::vector<std::string> listings = testkit::GuestListings("jfs", volumes);
  ASSERT_EQ(listings.size(), volumes.size());
  for (std::size_t i = 0; i < judged.size(); ++i) {
    SCOPED_TRACE(volumes[i].filename().string());
    EXPECT_NE(listings[i].find("\nF "), std::string::npos) << listings[i];
    const int against = judged[i].second;
    if (against >= 0)
      EXPECT_EQ(testkit::FirstDifferingLine(listings[i], listings[static_cast<std::size_t>(against)]), "");
  }
}

// Stopped right after its record: another move of the old volume, its
// label, its used blocks and, once the old volume changed (its superblock,
// as a mount rewrites it, or its log's superblock), the same move too are
// refused, each before it writes anything; the same move on the unchanged
// disk finishes it.
TEST_F(JfsStop, ARecordedMoveAllowsOnlyItselfOnTheUnchangedVolume) {
  const Operation op{"the donor's shrink", "populated", 4, -4};
  const std::uint64_t sectors = fs::file_size(jfs_tests::GuestImage(op.image)) / 512;
  const fs::path pristine = Disk(op.image, "pristine.img");
  const fs::path image = dir_ / "disk.img";
  testkit::CopyImage(pristine, image);
  const Outcome whole = Run(image, op, sectors);
  ASSERT_TRUE(whole.error.IsOk());
  const std::vector<std::uint64_t> writes = WriteIndexes(whole.transfers);
  const std::uint64_t markerSector = kFrom + (J::kSuperblockOffset + J::kMoveMarkerOffset) / 512;
  std::size_t marker = writes.size();
  for (std::size_t w = 0; w < writes.size(); ++w)
    if (whole.transfers[writes[w] - 1].firstSector == markerSector) marker = w;
  ASSERT_LT(marker + 2, writes.size());
  const fs::path stopped = dir_ / "stopped.img";
  testkit::CopyImage(pristine, stopped);
  ASSERT_FALSE(Run(stopped, op, sectors, writes[marker + 2]).error.IsOk());

  const auto causeOf = [](const Common::Error& e) {
    for (const Common::MessageId id : {Msg::Id::JfsMovedBefore, Msg::Id::JfsMoveChanged})
      if (e.FindCode(id).HasError()) return id;
    return Common::MessageId{0};
  };
  struct Case {
    const char* what;
    Operation op;
    std::uint64_t patchAt;  // byte of the old volume flipped first (0: none)
    Common::MessageId cause;
  };
  const std::uint64_t logSuper = [&] {
    testkit::ImageDisk disk(pristine);
    JFSProcessor p;
    p.SetPlacement(&disk, 512, kFrom, sectors, nullptr, 0);
    p.ReadSuperblock();
    return (std::uint64_t{p.LogStart()} + 1) * 4096;
  }();
  const Case cases[] = {
      {"another move", {"", "populated", 5, -5}, 0, Msg::Id::JfsMovedBefore},
      {"the same move after a mount marked the superblock", op, J::kSuperblockOffset + 40, Msg::Id::JfsMoveChanged},
      {"the same move after a mount wrote the log's superblock", op, logSuper + 100, Msg::Id::JfsMoveChanged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::CopyImage(stopped, image);
    if (c.patchAt != 0) {
      std::uint8_t byte = testkit::ReadBytes(image, kFrom * 512 + c.patchAt, 1)[0] ^ 1;
      testkit::WriteBytes(image, kFrom * 512 + c.patchAt, &byte, 1);
    }
    const std::string before = testkit::Sha256File(image);
    const Outcome again = Run(image, c.op, sectors);
    EXPECT_EQ(again.error.GetCode(), Msg::Id::ResizerResizeImpossible);
    EXPECT_EQ(causeOf(again.error), c.cause);
    EXPECT_EQ(testkit::Sha256File(image), before);
  }
  {
    testkit::CopyImage(stopped, image);
    testkit::ImageDisk disk(image);
    JFSProcessor p;
    p.SetPlacement(&disk, 512, kFrom, sectors, nullptr, 0);
    p.ReadSuperblock();
    EXPECT_TRUE(p.MovePending());
    Bitmap used;
    EXPECT_EQ(jfs_tests::CodeOf(Failure([&] { p.GetBitmap(used); })), jfs_tests::Hex(Msg::Id::ResizerResizeImpossible));
    TargetParameters label;
    label.setLabel = 1;
    EXPECT_EQ(jfs_tests::CodeOf(Failure([&] { p.SetVolumeLabel(label); })),
              jfs_tests::Hex(Msg::Id::ResizerResizeImpossible));
  }
  const fs::path reference = dir_ / "reference.vol";
  testkit::CopyImage(pristine, image);
  ASSERT_TRUE(Run(image, op, sectors).error.IsOk());
  Result(image, op, sectors, reference);
  testkit::CopyImage(stopped, image);
  ASSERT_TRUE(Run(image, op, sectors).error.IsOk());
  EXPECT_EQ(DifferingBlocks(reference, Result(image, op, sectors, dir_ / "finished.vol")), "");
}

// The fence holds back a write that covers a block the old aggregate
// needs, and every later write over sectors a held-back write covers (it
// must not land before the held-back one does); the stream gives the
// writes back in order, and reads see them.
TEST(JfsMoveFence, HoldsWhatTheOldAggregateNeedsAndWhatOverlapsIt) {
  Bitmap needed;
  needed.Create(16);
  needed.Set(11, true);  // block 3 of the new aggregate, which starts at old block 8
  JfsMoveFence fence(std::move(needed), 8, 8, 512);
  EXPECT_FALSE(fence.Covers(0, 8));
  EXPECT_TRUE(fence.Covers(24, 8));
  EXPECT_FALSE(fence.Covers(16, 8));
  const std::vector<std::uint8_t> blocks23(16 * 512, 0x23), block2(8 * 512, 0x02);
  fence.Hold(16, blocks23);
  EXPECT_TRUE(fence.Covers(16, 8));  // block 2 alone: inside the held-back write
  EXPECT_TRUE(fence.Covers(8, 16));  // blocks 1 and 2
  EXPECT_FALSE(fence.Covers(32, 8));
  fence.Hold(16, block2);
  EXPECT_TRUE(fence.HeldOver(10, 11));
  EXPECT_FALSE(fence.HeldOver(12, 16));
  std::vector<std::uint8_t> read(24 * 512, 0);
  fence.Overlay(8, read);
  EXPECT_EQ(read[0], 0);
  EXPECT_EQ(read[8 * 512], 0x02);
  EXPECT_EQ(read[16 * 512], 0x23);
  const std::vector<JfsHeldWrite> expected = {{100, std::vector<std::uint8_t>(512, 0x77), true}};
  const std::optional<std::vector<JfsHeldWrite>> parsed = ParseMoveStream(fence.Stream(expected), 512);
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->size(), 3u);
  EXPECT_TRUE((*parsed)[0].expected);
  EXPECT_EQ((*parsed)[1].firstSector, 16u);
  EXPECT_EQ((*parsed)[1].bytes, blocks23);
  EXPECT_EQ((*parsed)[2].bytes, block2);
  std::vector<std::uint8_t> cut = fence.Stream(expected);
  cut.pop_back();
  EXPECT_FALSE(ParseMoveStream(cut, 512).has_value());
}

}  // namespace
}  // namespace resizer::jfs_stop_test
