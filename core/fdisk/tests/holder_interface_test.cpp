// The holder interface: what free space answers, and how a partition's drive
// letter is set and handed to the platform.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "core/fdisk/computer.h"
#include "core/fdisk/descriptor.h"
#include "core/fdisk/holder.h"
#include "core/fdisk/rebuild.h"
#include "core/fdisk/volume.h"
#include "testing/image_disk.h"
#include "testing/images.h"
#include "testing/testkit.h"

namespace holderiface {

// The holder is built with a null disk, so every answer here has to come without one. Calls that
// fill a string or a list succeed and leave it empty, while LockTableVolume and FillDescriptor
// refuse with false; a caller must not treat both kinds alike.
TEST(HolderInterface, FreeSpaceAnswersTheDefaults) {
  holder free(nullptr, 100, 50);
  EXPECT_TRUE(free.IsFreeSpace());
  EXPECT_FALSE(free.OccupiesSpace());
  EXPECT_FALSE(free.IsTableHolder());
  EXPECT_FALSE(free.IsInLayout());
  EXPECT_EQ(free.GetId(), 0u);
  EXPECT_EQ(free.GetMbrType(), 0u);
  EXPECT_EQ(free.GetSchemeLetter(8), 0x20);
  EXPECT_EQ(free.GetGptAttributes(), 0u);
  EXPECT_FALSE(free.GetPartitionGuid().has_value());
  EXPECT_FALSE(free.GetDiskGuid().has_value());
  EXPECT_FALSE(free.GetStoredVolumeGuid().has_value());
  EXPECT_FALSE(free.GetVolumeAltName().has_value());
  EXPECT_EQ(free.GetArchiveValue(), nullptr);
  EXPECT_TRUE(free.GetLocations().empty());
  EXPECT_EQ(free.GetTableVolumeLockState(), 0u);
  EXPECT_FALSE(free.LockTableVolume(3, false));
  PartitionDescriptor d = MakeEmptyDescriptor();
  EXPECT_FALSE(free.FillDescriptor(d));
  // The string starts non-empty to show that GetPartitionName clears it instead of leaving old
  // text behind.
  std::u16string name = u"stale";
  EXPECT_TRUE(free.GetPartitionName(name).IsOk());
  EXPECT_TRUE(name.empty());
  std::vector<std::u16string> paths;
  EXPECT_TRUE(free.GetVolumePaths(paths).IsOk());
  EXPECT_TRUE(paths.empty());
  EXPECT_TRUE(free.MountVolume(0).IsOk());
  EXPECT_TRUE(free.UnmountVolume().IsOk());
}

// A volume that records the letters it is given.
class RecordingVolume : public vol_handler {
 public:
  RecordingVolume(std::uint64_t handle, std::uint8_t done) : handle_(handle), done_(done) {}
  std::uint64_t GetLibraryHandle() override { return handle_; }
  // Logs the letter and passes done_ back through the out parameter, which is how a row decides
  // what the platform's operation reports.
  Common::Error VolSetLetter(std::uint8_t letter, std::uint8_t& out) override {
    letters.push_back(letter);
    out = done_;
    return {};
  }
  std::vector<std::uint8_t> letters;

 private:
  std::uint64_t handle_;
  std::uint8_t done_;
};

// A disk that records the letters it gives over an extent.
class RecordingDisk : public testkit::ImagePlainDisk {
 public:
  RecordingDisk(const std::filesystem::path& image, std::uint8_t done) : ImagePlainDisk(image), done_(done) {}
  // This is the route for a volume whose handle is 0: the disk is told the extent as well as the
  // letter, so both go into the log.
  Common::Error VolSetLetter(std::uint64_t firstSector, std::uint64_t count, std::uint8_t letter,
                             std::uint8_t& pending) override {
    calls.emplace_back(firstSector, count, letter);
    pending = done_;
    return {};
  }
  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint8_t>> calls;

 private:
  std::uint8_t done_;
};

// One SetDriveLetter call on a partition that holds 'E'. The two letter lists are the complete
// logs expected from the volume and from the disk, and no row fills both.
struct LetterRow {
  const char* name;
  std::uint64_t handle;  // the volume's platform handle (0: the platform does not know it)
  std::uint8_t letter;
  bool apply;
  std::uint8_t done;  // what the platform's letter operation reports
  std::uint8_t after;
  std::vector<std::uint8_t> volumeLetters;
  std::vector<std::uint8_t> diskLetters;
  // Becomes true when a letter operation ran and reported 1. The last two rows also have done = 1
  // but reach no operation, so nothing is pending.
  bool pending;
};

// gtest finds this by argument-dependent lookup; without it a failing row would be printed as raw
// bytes.
void PrintTo(const LetterRow& row, std::ostream* out) { *out << row.name; }

const LetterRow kLetterRows[] = {
    {"a known volume takes the letter itself", 5, 'F', true, 1, 'F', {'F'}, {}, true},
    {"an unknown volume gets it from the disk", 0, 'G', true, 0, 'G', {}, {'G'}, false},
    {"a letter outside A to Z removes it", 5, '1', true, 0, 0, {0}, {}, false},
    {"the current letter changes nothing", 5, 'E', true, 1, 'E', {}, {}, false},
    {"without apply only the holder changes", 5, 'H', false, 1, 'H', {}, {}, false},
};

class SetDriveLetter : public ::testing::TestWithParam<LetterRow> {};

TEST_P(SetDriveLetter, SetsAndAppliesAsAsked) {
  const LetterRow& row = GetParam();
  testkit::TempDir dir;
  const auto image = dir / "disk.img";
  testkit::MakeSparseFile(image, 16 * testkit::kMiB);
  testkit::WriteMbrTable(image, {{2048, 8192, "7"}});
  plain_computer computer;
  RecordingDisk disk(image, row.done);
  disk.SetPresent(true);
  computer.AppendDisk(&disk);
  ASSERT_TRUE(RebuildHolderLists(&computer, 0, nullptr, nullptr));
  // Searches the list at each use instead of keeping a pointer, so the checks after SetDriveLetter
  // don't rely on the same holder object still being there.
  auto partition = [&]() -> holder* {
    for (holder* h = disk.CurrentHolders().first; h; h = h->Next())
      if (h->OccupiesSpace()) return h;
    return nullptr;
  };
  ASSERT_NE(partition(), nullptr);
  auto* volume = new RecordingVolume(row.handle, row.done);
  volume->AddRef();  // the test's own reference, beside the holder's
  partition()->SetVolHandler(volume);
  // Changes the holder alone. Both logs are still empty here, so whatever they contain later was
  // put there by SetDriveLetter.
  partition()->SetLetter('E');

  partition()->SetDriveLetter(row.letter, row.apply);
  ASSERT_NE(partition(), nullptr);
  EXPECT_EQ(partition()->GetLetter(), row.after);
  EXPECT_EQ(volume->letters, row.volumeLetters);
  std::vector<std::uint8_t> diskLetters;
  // The disk must be given the partition's own extent, as written to the table above.
  for (const auto& [first, count, letter] : disk.calls) {
    EXPECT_EQ(first, 2048u);
    EXPECT_EQ(count, 8192u);
    diskLetters.push_back(letter);
  }
  EXPECT_EQ(diskLetters, row.diskLetters);
  EXPECT_EQ(computer.PendingChange(), row.pending);
  partition()->SetVolHandler(nullptr);
  volume->ReleaseRef();
  // The disk is a local declared after the computer and is destroyed first, so it has to leave the
  // computer's list before that.
  computer.UnlinkDisk(&disk);
}

// gtest test names can't contain spaces, so the row's sentence goes through TestName.
INSTANTIATE_TEST_SUITE_P(Rows, SetDriveLetter, ::testing::ValuesIn(kLetterRows),
                         [](const auto& p) { return testkit::TestName(p.param.name); });

}  // namespace holderiface
