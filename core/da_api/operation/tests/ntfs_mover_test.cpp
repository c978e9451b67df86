// File movers between two NTFS volumes made by mkntfs and ntfscp: the moved
// file is read back with sleuthkit and compared byte for byte, and ntfsfix -n
// and ntfsresize --check must find both volumes sound.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/da_api/operation/mover.h"
#include "core/da_api/operation/object_list.h"
#include "core/da_api/operation/tests/driver_volume.h"
#include "testing/images.h"
#include "testing/ntfs_images.h"
#include "testing/testkit.h"

namespace ntfs_mover_test {
namespace {

using namespace parter_operation;

using optest::kMiB;
// Taken from the mover's own block size, so the two larger cases below still span more than one
// block if that size changes.
constexpr std::uint64_t kBlock = kMoveBlock;

// Returns a string because file contents are handed to the volume helpers, and read back from
// them, as strings; building it from the iterator range keeps zero bytes.
std::string NtfsNoise(std::uint64_t bytes, std::uint32_t seed) {
  const auto noise = testkit::NoiseBytes(static_cast<std::size_t>(bytes), seed);
  return std::string(noise.begin(), noise.end());
}

using optest::ExpectNtfsSound;

class NtfsMoverTest : public ::testing::Test {
 protected:
  // Runs after each test, also when a failed ASSERT has ended the test early.
  void TearDown() override { ReleaseCopyBuffers(); }
  std::filesystem::path Volume(const std::string& name, std::uint64_t mib,
                               const std::map<std::string, std::string>& files) {
    const auto path = dir_ / name;
    testkit::MakeNtfs(path, mib * kMiB, "VOL");
    if (!files.empty()) testkit::AddNtfsFiles(path, files);
    return path;
  }
  optest::NoDrives noDrives_;
  testkit::TempDir dir_;
};

TEST_F(NtfsMoverTest, MovedFileLeavesBothVolumesSound) {
  struct Case {
    std::uint64_t size;
    bool chunked;
  };
  const Case cases[] = {
      {100, false},
      {300000, false},
      {kBlock + 12345, true},
      {3 * kBlock + 777, true},
  };
  // Incremented before use, so the cases get 41 to 44: each has its own noise seed, image names
  // (src41.img, dst41.img) and volume numbers (3041, 4041), and no case reuses another's image in
  // dir_.
  std::uint32_t seed = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string data = NtfsNoise(c.size, ++seed);
    const auto source = Volume("src" + std::to_string(seed) + ".img", 64, {{"BIG.BIN", data}, {"KEEP.TXT", "kept"}});
    const auto destination = Volume("dst" + std::to_string(seed) + ".img", 64, {});
    {
      // The inner scope destroys the mover first, then both volumes, before the image files are
      // checked and read from outside.
      optest::DriverVolume src(source, optest::DriverKind::kNtfs, 3000 + seed);
      optest::DriverVolume dst(destination, optest::DriverKind::kNtfs, 4000 + seed);
      if (c.chunked) {
        src.ReportFree(8 * kMiB);
        // The 64 MiB image has room for the file, so the shortage is only reported: with kBlock
        // free, a file of kBlock + 12345 bytes lacks 12345 and cannot be copied whole.
        dst.ReportFree(kBlock);
      }
      auto mover = CreateObjectMover(&src, &dst, u"", u"BIG.BIN", u"NEW\\", u"BIG.BIN");
      ASSERT_TRUE(mover);
      auto& file = dynamic_cast<MoverFile&>(*mover);
      mover->Step();
      ASSERT_EQ(mover->GetState(), MoverState::kReady);
      EXPECT_EQ(file.Chunked(), c.chunked);
      // The way of moving is settled by the first step and has just been checked, so the reported
      // figures are dropped before any further step.
      src.ReportFree(std::nullopt);
      dst.ReportFree(std::nullopt);
      // Relies on the order of MoverState: values below kFinished mean work remains, and any other
      // ends the loop. The cap of 100 turns a stuck mover into a failed check instead of a hang.
      for (int i = 0; i < 100 && mover->GetState() < MoverState::kFinished; ++i) mover->Step();
      EXPECT_EQ(mover->GetState(), MoverState::kFinished);
    }
    {
      SCOPED_TRACE("source");
      ExpectNtfsSound(source);
    }
    {
      SCOPED_TRACE("destination");
      ExpectNtfsSound(destination);
    }
    const auto moved = testkit::ReadAllFiles(destination);
    ASSERT_TRUE(moved.count("NEW/BIG.BIN"));
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of noise.
    EXPECT_TRUE(moved.at("NEW/BIG.BIN") == data);
    const auto left = testkit::ReadAllFiles(source);
    EXPECT_EQ(left.count("BIG.BIN"), 0u);
    EXPECT_EQ(left.count("KEEP.TXT"), 1u);
  }
}

// A list over two volumes, as the operations use it.
class NtfsTestList : public MoverListImpl {
 public:
  NtfsTestList(Mounter* source, Mounter* destination) : MoverListImpl(source, destination) {}
  // With false, only paths given to AddPath are gathered.
  bool IsWholeVolume() override { return false; }
};

// A chosen folder with files, a subfolder and a file of more than one block
// moves to the other volume; both volumes stay sound.
TEST_F(NtfsMoverTest, ChosenFolderTreeLeavesBothVolumesSound) {
  std::map<std::string, std::string> files;
  for (const auto& [name, data] : testkit::SampleFiles(12, 400000, 3)) files["GO/" + name] = data;
  // KEEP is never added to the list, so these files must still be on the source afterwards.
  for (const auto& [name, data] : testkit::SampleFiles(6, 200000, 4)) files["KEEP/" + name] = data;
  files["GO/SUB/BIG.BIN"] = NtfsNoise(9 * kMiB, 5);
  files["TOP.TXT"] = "stays at the top";
  const auto source = dir_ / "src.img";
  testkit::MakeNtfs(source, 160 * kMiB, "SRC");
  testkit::ApplyNtfsFiles(source, files);
  const auto destination = Volume("dst.img", 96, {});
  {
    optest::DriverVolume src(source, optest::DriverKind::kNtfs, 5001);
    optest::DriverVolume dst(destination, optest::DriverKind::kNtfs, 5002);
    NtfsTestList list(&src, &dst);
    // No destination folder is set, so the tree keeps its place and arrives under GO.
    list.AddPath(u"GO");
    ASSERT_TRUE(list.Start());
    // Start() has gathered the tree but moved nothing yet; the status is set to kReady before the
    // first step.
    list.SetStatus(ListStatus::kReady);
    for (int i = 0; i < 10000 && list.Step(); ++i) {
    }
    EXPECT_EQ(list.GetStatus(), ListStatus::kAllMoved);
  }
  {
    SCOPED_TRACE("source");
    ExpectNtfsSound(source);
  }
  {
    SCOPED_TRACE("destination");
    ExpectNtfsSound(destination);
  }
  optest::ExpectChosenFilesMoved(testkit::ReadAllFiles(source), testkit::ReadAllFiles(destination), files);
}

}  // namespace
}  // namespace ntfs_mover_test
