// Volumes with one failing or absent member keep serving: reads equal the
// volume, writes land on the other members exactly as the reference lays
// them out (so a parity plex's parity carries data written into a failed
// column), the statuses rise as far as the failure warrants and one message
// names the failed sub-disk. Two failures fail the plex and refuse the next
// write; a row that cannot be committed fails the write before the next row
// is touched.
#include <gtest/gtest.h>

#include "core/fdisk/ver2c/devicemapper/tests/raid_fixture.h"
#include "messages/core_fdisk_ver2c_devicemapper.h"
#include "messages/core_fdisk_windows_ids.h"
#include "testing/scoped_env.h"

namespace dmtest {
namespace {

enum class Failure { BadSector, BadSectorAndWrites, Absent };

struct DegradedCase {
  Kind kind;
  std::uint32_t columns;
  std::uint32_t layout;
  Failure failure;
};

std::string DegradedName(const testing::TestParamInfo<DegradedCase>& info) {
  static const char* const kFailures[] = {"BadSector", "FailingWrites", "Absent"};
  const DegradedCase& c = info.param;
  return KindName(c.kind) + "L" + std::to_string(c.layout) + "_n" + std::to_string(c.columns) + "_" +
         kFailures[static_cast<int>(c.failure)];
}

class DegradedTest : public testing::TestWithParam<DegradedCase> {
 protected:
  testkit::TempDir dir_;
  testkit::ScopedEnv drives_{"CORVANE_DRIVES", (dir_ / "drives").string()};
};

// Every member in turn fails (a bad sector, a bad sector that also refuses
// writes, or a disk that is not there); the volume stays whole.
TEST_P(DegradedTest, OneFailedMemberLosesNothing) {
  const DegradedCase& c = GetParam();
  const VolumeShape shape = Shape(c.kind, c.columns, 8, 96, c.layout);
  for (std::uint32_t failed = 0; failed < c.columns; ++failed) {
    SCOPED_TRACE("failed column " + std::to_string(failed));
    const std::string tag = "m" + std::to_string(failed);
    RaidVolume volume(shape, dir_.path(), tag);
    const auto before = testkit::NoiseBytes(volume.VolumeSectors() * 512, 10 + failed);
    volume.WriteAll(before);

    OpenOptions options;
    if (c.failure == Failure::Absent) options.offlineColumns.insert(failed);
    volume.Open(options);
    auto log = std::make_shared<MessageLog>();
    volume.Info().AddListener(log);
    const testkit::RaidPiece& piece = volume.Columns()[failed][0];
    if (c.failure != Failure::Absent) {
      // In rows 0 and 1, so that a column whose parity is in one holds data in the other.
      volume.ColumnDisk(failed).FailSector(piece.first + 5);
      volume.ColumnDisk(failed).FailSector(piece.first + 13);
      volume.ColumnDisk(failed).SetFailWrites(c.failure == Failure::BadSectorAndWrites);
    }

    // Reads never touch a RAID-4 parity column or a second mirror copy.
    const bool parity = c.kind == Kind::Raid4 || c.kind == Kind::Raid5;
    const bool readsTouch =
        !(c.kind == Kind::Raid4 && failed == c.columns - 1) && !(c.kind == Kind::Mirror && failed != 0);
    EXPECT_TRUE(volume.ReadAll() == before);
    const PlexIO* first = volume.GetPlextor().GetPlexes().begin()->second->GetIO();
    EXPECT_EQ(volume.IO().GetStatus(), VolumeStatus::Healthy);
    if (parity) EXPECT_EQ(first->GetStatus(), readsTouch ? PlexStatus::Degraded : PlexStatus::Healthy);
    if (c.kind == Kind::Mirror) EXPECT_EQ(first->GetStatus(), readsTouch ? PlexStatus::Failed : PlexStatus::Healthy);
    ASSERT_EQ(log->errors.size(), readsTouch ? 1u : 0u);

    // New data: written in uneven pieces, read back whole.
    const auto after = testkit::NoiseBytes(volume.VolumeSectors() * 512, 50 + failed);
    for (const auto& [at, len] : volume.Pieces(7)) {
      std::vector<std::uint8_t> part(after.begin() + at * 512, after.begin() + (at + len) * 512);
      ASSERT_TRUE(volume.IO().IoOp(Fdisk::kIoWrite, at, part.data(), len).IsOk()) << "write at " << at;
    }
    EXPECT_TRUE(volume.ReadAll(9) == after);
    // A sector that fails only reads goes unnoticed where nothing reads it.
    const bool detected = readsTouch || c.failure != Failure::BadSector;
    EXPECT_EQ(volume.IO().GetStatus(),
              c.kind == Kind::Mirror && detected ? VolumeStatus::Degraded : VolumeStatus::Healthy);
    if (parity) EXPECT_EQ(first->GetStatus(), detected ? PlexStatus::Degraded : PlexStatus::Healthy);
    ASSERT_EQ(log->errors.size(), detected ? 1u : 0u) << "a failed sub-disk is reported once";
    if (!detected) continue;
    EXPECT_TRUE(log->errors[0].Record().IsMissing());
    EXPECT_EQ(log->errors[0].Record().column, c.kind == Kind::Mirror ? 0u : failed);
    EXPECT_EQ(log->errors[0].Record().offset, piece.first);
    EXPECT_EQ(log->errors[0].Error().GetCode(),
              c.failure == Failure::Absent ? Msg::Id::WinDriveOffline : testkit::kImageIoErrorId);

    // The other columns hold what the reference lays out for the new data:
    // for a parity plex the parity is the XOR with the data of the failed
    // column too, so that column can be rebuilt from them. The failed
    // column's content is defined by the others only.
    RaidVolume expected(shape, dir_.path(), tag + "ref");
    const auto file = dir_ / (tag + ".bin");
    testkit::WriteFile(file, after.data(), after.size());
    testkit::RaidReference(expected.Geometry()).Split(file, expected.ReferenceColumns());
    std::set<std::filesystem::path> failedImages;
    for (const auto& p : volume.Columns()[failed]) failedImages.insert(p.image);
    for (std::size_t i = 0; i < volume.Images().size(); ++i) {
      if (failedImages.count(volume.Images()[i])) continue;
      EXPECT_TRUE(testkit::ReadFile(volume.Images()[i]) == testkit::ReadFile(expected.Images()[i]))
          << volume.Images()[i].filename();
    }
  }
}

std::vector<DegradedCase> DegradedCases() {
  std::vector<DegradedCase> cases;
  for (Failure f : {Failure::BadSector, Failure::BadSectorAndWrites, Failure::Absent}) {
    cases.push_back({Kind::Raid5, 4, 1, f});
    cases.push_back({Kind::Raid5, 3, 2, f});
    cases.push_back({Kind::Raid4, 4, 0, f});
    cases.push_back({Kind::Mirror, 2, 0, f});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Members, DegradedTest, testing::ValuesIn(DegradedCases()), DegradedName);

// A listener hears of a failed sub-disk once the operation has let go of the
// volume: it finds no range held and may write the same sectors again (with
// the range lock or a parity plex's mutex still held, it would wait forever).
class RewritingListener : public VolumeListener {
 public:
  explicit RewritingListener(RaidVolume& volume) : volume_(volume) {}
  void OnMessage(const Message&) override {
    heldRanges.push_back(volume_.IO().GetRangeLock().Held());
    std::vector<std::uint8_t> again = data;
    rewrite = volume_.IO().IoOp(Fdisk::kIoWrite, 0, again.data(), again.size() / 512);
  }
  std::vector<std::uint8_t> data;
  std::vector<std::size_t> heldRanges;
  Common::Error rewrite;

 private:
  RaidVolume& volume_;
};

TEST(VolumeListenerTest, ListenersRunAfterTheLocksAreReleased) {
  testkit::TempDir dir;
  testkit::ScopedEnv drives("CORVANE_DRIVES", (dir / "drives").string());
  for (Kind kind : {Kind::Mirror, Kind::Raid5}) {
    SCOPED_TRACE(KindName(kind));
    RaidVolume volume(Shape(kind, 3, 8, 64, 1), dir.path(), KindName(kind));
    auto listener = std::make_shared<RewritingListener>(volume);
    volume.Info().AddListener(listener);
    listener->data = testkit::NoiseBytes(volume.RowSectors() * 512, 8);
    volume.ColumnDisk(0).FailSector(volume.Columns()[0][0].first + 1);
    volume.ColumnDisk(0).SetFailWrites(true);
    std::vector<std::uint8_t> first = testkit::NoiseBytes(volume.RowSectors() * 512, 9);
    ASSERT_TRUE(volume.IO().IoOp(Fdisk::kIoWrite, 0, first.data(), volume.RowSectors()).IsOk());
    EXPECT_EQ(listener->heldRanges, std::vector<std::size_t>{0});
    EXPECT_TRUE(listener->rewrite.IsOk());
    std::vector<std::uint8_t> back(listener->data.size());
    ASSERT_TRUE(volume.IO().IoOp(Fdisk::kIoRead, 0, back.data(), volume.RowSectors()).IsOk());
    EXPECT_TRUE(back == listener->data) << "the listener's write did not land last";
  }
}

class ParityFailureTest : public testing::Test {
 protected:
  testkit::TempDir dir_;
  testkit::ScopedEnv drives_{"CORVANE_DRIVES", (dir_ / "drives").string()};
};

// Two absent columns: reads and writes fail, the plex fails, and a later
// write is refused without touching a disk.
TEST_F(ParityFailureTest, TwoFailedColumnsFailThePlexAndRefuseTheNextWrite) {
  RaidVolume volume(Shape(Kind::Raid5, 4, 8, 64, 1), dir_.path(), "two");
  volume.Open({{0, 2}, false});
  std::vector<std::uint8_t> buffer(24 * 512, 0x5A);
  EXPECT_EQ(volume.IO().IoOp(Fdisk::kIoRead, 0, buffer.data(), 24).GetCode(), Msg::Id::DmVolumeFailed);
  EXPECT_EQ(volume.IO().GetStatus(), VolumeStatus::Failed);
  PlexIO& plex = *volume.GetPlextor().GetPlexes().begin()->second->GetIO();
  EXPECT_EQ(plex.GetStatus(), PlexStatus::Failed);

  volume.Open({{0, 2}, false});
  PlexIO& fresh = *volume.GetPlextor().GetPlexes().begin()->second->GetIO();
  EXPECT_EQ(fresh.IoOp(Fdisk::kIoWrite, 0, buffer.data(), 24).GetCode(), Msg::Id::DmPlexFailed);
  EXPECT_EQ(fresh.GetStatus(), PlexStatus::Failed);
  auto transfers = [&] {
    return volume.ColumnDisk(1).Image().Transfers().size() + volume.ColumnDisk(3).Image().Transfers().size();
  };
  const std::size_t before = transfers();
  EXPECT_EQ(fresh.IoOp(Fdisk::kIoWrite, 100, buffer.data(), 1).GetCode(), Msg::Id::DmPlexFailed);
  EXPECT_EQ(transfers(), before) << "the refused write touched a disk";
}

// A write over two rows whose first row cannot be committed (two of its
// columns refuse writes) fails, and the second row is never written.
TEST_F(ParityFailureTest, AnUncommittedRowFailsTheWriteBeforeTheNextRow) {
  VolumeShape shape = Shape(Kind::Raid5, 3, 8, 64);
  shape.splitEveryColumn = true;
  shape.firstPieceSectors = 16;  // rows 0 and 1 on the first images, later rows on the second
  RaidVolume volume(shape, dir_.path(), "rows");
  for (std::uint32_t c : {0u, 1u}) {
    volume.ColumnDisk(c).FailSector(volume.Columns()[c][0].first + 8);  // column sector 8: row 1
    volume.ColumnDisk(c).SetFailWrites(true);
  }
  // Rows 1 and 2: volume sectors 16 .. 47.
  std::vector<std::uint8_t> data = testkit::NoiseBytes(32 * 512, 3);
  const Common::Error e = volume.IO().IoOp(Fdisk::kIoWrite, 16, data.data(), 32);
  EXPECT_TRUE(e.HasError());
  for (std::uint32_t c = 0; c < 3; ++c) {
    const auto& second = volume.Columns()[c][1].image;
    EXPECT_TRUE(testkit::ReadFile(second) == std::vector<std::uint8_t>(testkit::ReadFile(second).size(), 0))
        << "row 2 was written on column " << c;
  }
}

}  // namespace
}  // namespace dmtest
