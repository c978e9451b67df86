// File movers between two FAT volumes made by mkfs.fat and mtools: the moved
// file is read back with mtools and compared byte for byte, the source must
// have lost it, and fsck.fat -n must find both volumes clean.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/da_api/operation/mover.h"
#include "core/da_api/operation/tests/driver_volume.h"
#include "testing/fat_images.h"
#include "testing/images.h"
#include "testing/testkit.h"

namespace parter_operation {
namespace {

using optest::kMiB;
constexpr std::uint64_t kBlock = kMoveBlock;

std::string Noise(std::uint64_t bytes, std::uint32_t seed) {
  const auto noise = testkit::NoiseBytes(static_cast<std::size_t>(bytes), seed);
  return std::string(noise.begin(), noise.end());
}

class MoverTest : public ::testing::Test {
 protected:
  void TearDown() override { ReleaseCopyBuffers(); }

  // A FAT16 volume of `mib` MiB holding `files`.
  std::filesystem::path FatVolume(const std::string& name, std::uint64_t mib,
                                  const std::map<std::string, std::string>& files) {
    const auto path = dir_ / name;
    testkit::MakeFat(path, mib * kMiB, "VOL", 16);
    if (!files.empty()) testkit::AddFatFiles(path, files);
    return path;
  }

  // Steps until the mover has finished or stops in a state other than 0;
  // the number of steps taken.
  static int Run(MoverObjectBase& mover, int limit = 200) {
    int steps = 0;
    while (steps < limit) {
      mover.Step();
      ++steps;
      const std::uint32_t state = mover.GetState();
      if (state >= MoverState::kFinished || state == MoverState::kNeedsRoom) break;
    }
    return steps;
  }

  // The size of a file of the volume; -1 when it cannot be opened.
  static std::int64_t SizeOf(Mounter& volume, const std::u16string& path) {
    std::unique_ptr<rio_file> file = volume.OpenFile(path);
    return file ? static_cast<std::int64_t>(file->GetSize()) : -1;
  }

  // Fills the volume with PAD.BIN until `leaveFree` bytes are free.
  void Pad(const std::filesystem::path& volume, std::uint64_t leaveFree) {
    optest::DriverVolume dst(volume, optest::DriverKind::kFat, 999);
    const std::uint64_t free = dst.GetFreeSpace();
    ASSERT_GT(free, leaveFree);
    std::unique_ptr<rio_dir> root = Writable(dst.OpenDirectory(u""));
    std::unique_ptr<rio_file> pad(root->Create(u"PAD.BIN", false, nullptr));
    ASSERT_TRUE(pad);
    const std::string zeros(static_cast<std::size_t>(free - leaveFree), '\0');
    pad->Write(zeros.data(), static_cast<std::uint32_t>(zeros.size()));
    ASSERT_FALSE(pad->Failed());
  }

  // The file is on the destination with the same bytes, gone from the source,
  // and fsck.fat finds both volumes clean.
  static void ExpectMoved(const std::filesystem::path& source, const std::filesystem::path& destination,
                          const std::string& path, const std::string& data) {
    const auto moved = testkit::ReadFatFiles(destination);
    ASSERT_TRUE(moved.count(path)) << path;
    EXPECT_TRUE(moved.at(path) == data) << "contents differ";
    EXPECT_EQ(testkit::ReadAllFiles(source).count(path), 0u);
    const auto sourceCheck = testkit::CheckFat(source);
    EXPECT_TRUE(sourceCheck.ok) << sourceCheck.output;
    const auto destinationCheck = testkit::CheckFat(destination);
    EXPECT_TRUE(destinationCheck.ok) << destinationCheck.output;
  }

  optest::NoDrives noDrives_;
  testkit::TempDir dir_;
};

// How the first step decides between a normal move, a chunked move, waiting
// for room and giving up, by the free space both volumes report.
TEST_F(MoverTest, PreparationChoosesTheModeByFreeSpace) {
  struct Case {
    std::uint64_t size, destinationFree, sourceFree;
    std::uint32_t state;
    bool chunked;
  };
  const std::uint64_t nine8 = 98 * kMiB / 10;  // 9.8 MiB
  const Case cases[] = {
      {nine8, 10 * kMiB + kMiB / 10, 8 * kMiB, MoverState::kReady, false},  // 1.03 × size fits
      {nine8, 10 * kMiB, 8 * kMiB, MoverState::kReady, true},               // source has nothing to spare
      {nine8, 5 * kMiB, 20 * kMiB, MoverState::kNeedsRoom, false},          // fits once room is moved over
      {nine8, 3 * kMiB, 8 * kMiB + 3 * kMiB, MoverState::kNoSpace, false},  // 6 MiB together: below 7 MiB
      {0, 0, 0, MoverState::kReady, false},
  };
  const auto source = FatVolume("src.img", 32, {{"F.BIN", Noise(nine8, 1)}});
  const auto destination = FatVolume("dst.img", 32, {});
  optest::DriverVolume src(source, optest::DriverKind::kFat, 901);
  optest::DriverVolume dst(destination, optest::DriverKind::kFat, 902);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " " << c.destinationFree << " " << c.sourceFree);
    src.ReportFree(c.sourceFree);
    dst.ReportFree(c.destinationFree);
    auto mover = CreateObjectMover(&src, &dst, u"", u"F.BIN", u"OUT", u"F.BIN");
    ASSERT_TRUE(mover);
    auto* file = dynamic_cast<MoverFile*>(mover.get());
    ASSERT_NE(file, nullptr);
    if (c.size == 0) {
      // The decision rests on the size: an empty file always fits.
      std::unique_ptr<rio_dir> root = Writable(src.OpenDirectory(u""));
      std::unique_ptr<rio_file> f(root->OpenIO(u"F.BIN", false));
      ASSERT_TRUE(f);
      f->Truncate(0);
    }
    EXPECT_FALSE(mover->Step());  // preparing moves no data
    EXPECT_EQ(mover->GetState(), c.state);
    EXPECT_EQ(file->Chunked(), c.chunked);
  }
}

// A file moved whole in the normal mode and from its end in the chunked mode,
// for sizes around the 7 MiB block: the destination holds the same bytes.
TEST_F(MoverTest, MovedFileKeepsEveryByte) {
  struct Case {
    std::uint64_t size;
    bool chunked;
    int reorderSteps;  // steps after the source is gone (-1: not counted)
  };
  const Case cases[] = {
      {0, false, -1},
      {1, false, -1},
      {kBlock - 1, true, 1},
      {kBlock, true, 1},
      {kBlock + 1, true, 1},
      {3 * kBlock + 12345, true, 3},
      {4 * kBlock, true, 4},
  };
  std::uint32_t seed = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string data = Noise(c.size, ++seed);
    const auto source = FatVolume("src" + std::to_string(seed) + ".img", 48, {{"DIR/BIG.BIN", data}});
    const auto destination = FatVolume("dst" + std::to_string(seed) + ".img", 48, {});
    {
      optest::DriverVolume src(source, optest::DriverKind::kFat, 1000 + seed);
      optest::DriverVolume dst(destination, optest::DriverKind::kFat, 2000 + seed);
      if (c.chunked) {
        // Room for 7 MiB only at the start: the file goes block by block.
        src.ReportFree(8 * kMiB);
        dst.ReportFree(kBlock);
      }
      auto mover = CreateObjectMover(&src, &dst, u"DIR\\", u"BIG.BIN", u"NEW\\SUB\\", u"BIG.BIN");
      ASSERT_TRUE(mover);
      auto& file = dynamic_cast<MoverFile&>(*mover);
      mover->Step();
      ASSERT_EQ(mover->GetState(), MoverState::kReady);
      EXPECT_EQ(file.Chunked(), c.chunked);
      src.ReportFree(std::nullopt);
      dst.ReportFree(std::nullopt);
      // Until every byte is there in order, the copy has a name of its own.
      const std::u16string temporary = u"NEW\\SUB\\" + file.TemporaryName();
      const std::u16string blocks = u"NEW\\SUB\\" + file.BlocksName();
      EXPECT_NE(file.TemporaryName(), u"BIG.BIN");
      int reorderSteps = 0;
      for (int i = 0; i < 100 && mover->GetState() < MoverState::kFinished; ++i) {
        const bool wasReordering = file.Reordering();
        const bool partial = mover->GetState() == MoverState::kReady;
        if (partial) {
          EXPECT_FALSE(dst.Exists(u"NEW\\SUB\\BIG.BIN"));
          EXPECT_TRUE(dst.Exists(temporary) || dst.Exists(blocks));
        }
        mover->Step();
        if (wasReordering && mover->GetState() == MoverState::kMoved) ++reorderSteps;
        if (wasReordering && mover->GetState() == MoverState::kReady) ++reorderSteps;
        ASSERT_TRUE(mover->GetState() == MoverState::kReady || mover->GetState() == MoverState::kMoved ||
                    mover->GetState() == MoverState::kFinished)
            << mover->GetState();
      }
      EXPECT_EQ(mover->GetState(), MoverState::kFinished);
      EXPECT_EQ(mover->GetTotalBytes(), c.size);
      EXPECT_EQ(mover->GetDoneBytes(), c.size);
      if (c.reorderSteps >= 0) EXPECT_EQ(reorderSteps, c.reorderSteps);
      EXPECT_FALSE(src.Exists(u"DIR\\BIG.BIN"));
      EXPECT_FALSE(dst.Exists(temporary));
      EXPECT_FALSE(dst.Exists(blocks));
    }
    ExpectMoved(source, destination, "NEW/SUB/BIG.BIN", data);
    EXPECT_EQ(testkit::ReadFatFiles(source).count("DIR/BIG.BIN"), 0u);
    std::filesystem::remove(source);
    std::filesystem::remove(destination);
  }
}

// A name near the 255-unit limit moves under a short temporary name: the
// usual "~NAME.part" would be longer than any file name may be.
TEST_F(MoverTest, ALongNameMovesUnderAShortTemporaryName) {
  const std::string name = std::string(250, 'L') + ".BIN";
  const std::u16string name16(name.begin(), name.end());
  const std::string data = Noise(3 * kBlock + 77, 5);
  const auto source = FatVolume("src.img", 48, {{"DIR/" + name, data}});
  const auto destination = FatVolume("dst.img", 48, {});
  {
    optest::DriverVolume src(source, optest::DriverKind::kFat, 1001);
    optest::DriverVolume dst(destination, optest::DriverKind::kFat, 2001);
    auto mover = CreateObjectMover(&src, &dst, u"DIR\\", name16, u"NEW\\", name16);
    ASSERT_TRUE(mover);
    auto& file = dynamic_cast<MoverFile&>(*mover);
    Run(*mover);
    EXPECT_LE(file.TemporaryName().size(), 255u);
    EXPECT_EQ(mover->GetState(), MoverState::kFinished);
  }
  ExpectMoved(source, destination, "NEW/" + name, data);
}

// Four blocks onto a destination with room for the file but not for 1.03
// times it, and a source without room to spare: the move goes block by block;
// with no room for a block beside them on the destination, the blocks pass
// one by one through the room the file left on the source on their way into
// order.
TEST_F(MoverTest, FourBlocksOntoLittleFreeSpace) {
  const std::string data = Noise(4 * kBlock, 77);
  const auto source = FatVolume("src.img", 40, {{"BIG.BIN", data}});
  const auto destination = FatVolume("dst.img", 40, {});
  Pad(destination, 28 * kMiB + kMiB / 2);
  {
    optest::DriverVolume src(source, optest::DriverKind::kFat, 3002);
    optest::DriverVolume dst(destination, optest::DriverKind::kFat, 3003);
    src.ReportFree(4 * kMiB);
    auto mover = CreateObjectMover(&src, &dst, u"", u"BIG.BIN", u"", u"BIG.BIN");
    ASSERT_TRUE(mover);
    mover->Step();
    ASSERT_EQ(mover->GetState(), MoverState::kReady);
    EXPECT_TRUE(dynamic_cast<MoverFile&>(*mover).Chunked());
    auto& file = dynamic_cast<MoverFile&>(*mover);
    // Four blocks out; the source then has the room the file left.
    int steps = 0;
    for (; steps < 10 && !file.Reordering(); ++steps) mover->Step();
    EXPECT_EQ(steps, 4);
    src.ReportFree(std::nullopt);
    // Four blocks into order, the attributes.
    EXPECT_EQ(Run(*mover), 4 + 1);
    EXPECT_EQ(mover->GetState(), MoverState::kFinished);
    EXPECT_FALSE(src.Exists(StagedNameFor(file.BlocksName())));
  }
  ExpectMoved(source, destination, "BIG.BIN", data);
}

// A destination that runs out of room in the middle of a normal move: the
// partial copy is cut back and room is asked for; when the room made does
// not suffice the move starts over in chunked mode on an empty destination
// file, and asks for room again before a block that does not fit.
TEST_F(MoverTest, ShortWritesAskForRoomAndFallBackToChunks) {
  const std::string data = Noise(12 * kMiB, 5);
  const auto source = FatVolume("src.img", 48, {{"BIG.BIN", data}});
  const auto destination = FatVolume("dst.img", 24, {});
  Pad(destination, 10 * kMiB);
  {
    optest::DriverVolume src(source, optest::DriverKind::kFat, 4002);
    optest::DriverVolume dst(destination, optest::DriverKind::kFat, 4003);
    dst.ReportFree(100 * kMiB);  // a figure the volume cannot keep
    auto mover = CreateObjectMover(&src, &dst, u"", u"BIG.BIN", u"", u"BIG.BIN");
    auto& file = dynamic_cast<MoverFile&>(*mover);
    mover->Step();
    ASSERT_EQ(mover->GetState(), MoverState::kReady);
    ASSERT_FALSE(file.Chunked());
    EXPECT_TRUE(mover->Step());  // the first 7 MiB
    EXPECT_EQ(mover->GetState(), MoverState::kReady);
    EXPECT_TRUE(mover->Step());  // 5 MiB do not fit into 3
    EXPECT_EQ(mover->GetState(), MoverState::kNeedsRoom);
    EXPECT_EQ(SizeOf(dst, file.TemporaryName()), std::int64_t(kBlock));
    EXPECT_TRUE(mover->Step());  // no room was made: chunked from now on
    EXPECT_EQ(mover->GetState(), MoverState::kReady);
    EXPECT_TRUE(file.Chunked());
    EXPECT_EQ(SizeOf(dst, file.BlocksName()), 0);
    EXPECT_EQ(SizeOf(dst, file.TemporaryName()), -1);
    dst.ReportFree(std::nullopt);
    EXPECT_TRUE(mover->Step());  // the last 7 MiB
    EXPECT_EQ(mover->GetState(), MoverState::kReady);
    EXPECT_TRUE(mover->Step());  // 5 MiB head, 3 MiB free
    EXPECT_EQ(mover->GetState(), MoverState::kNeedsRoom);
    // The source has lost exactly the block the destination holds.
    EXPECT_EQ(SizeOf(src, u"BIG.BIN"), std::int64_t(5 * kMiB));
    // The operation makes room; here the padding goes.
    std::unique_ptr<rio_dir> root = Writable(dst.OpenDirectory(u""));
    root->Remove(u"PAD.BIN");
    ASSERT_FALSE(root->Failed());
    Run(*mover);
    EXPECT_EQ(mover->GetState(), MoverState::kFinished);
  }
  ExpectMoved(source, destination, "BIG.BIN", data);
}

// A chunked move that meets a full destination a second time gives up with
// "no space"; abandoned, the blocks the destination took go back onto the
// source, which holds the whole file again, and the partial copy goes.
TEST_F(MoverTest, ChunkedMoveWithoutRoomGivesUpAndPutsTheBlocksBack) {
  const std::string data = Noise(12 * kMiB + 4321, 6);
  const auto source = FatVolume("src.img", 48, {{"BIG.BIN", data}});
  const auto destination = FatVolume("dst.img", 10, {{"KEEP.TXT", "kept"}});
  {
    optest::DriverVolume src(source, optest::DriverKind::kFat, 5001);
    optest::DriverVolume dst(destination, optest::DriverKind::kFat, 5002);
    src.ReportFree(0);
    auto mover = CreateObjectMover(&src, &dst, u"", u"BIG.BIN", u"", u"BIG.BIN");
    mover->Step();
    ASSERT_TRUE(dynamic_cast<MoverFile&>(*mover).Chunked());
    EXPECT_TRUE(mover->Step());
    EXPECT_TRUE(mover->Step());
    EXPECT_EQ(mover->GetState(), MoverState::kNeedsRoom);
    EXPECT_FALSE(mover->Step());
    EXPECT_EQ(mover->GetState(), MoverState::kNoSpace);
    EXPECT_EQ(SizeOf(src, u"BIG.BIN"), std::int64_t(5 * kMiB + 4321));
    EXPECT_TRUE(mover->Abandon());
    src.ReportFree(std::nullopt);
  }
  EXPECT_TRUE(testkit::ReadFatFiles(source).at("BIG.BIN") == data);
  EXPECT_EQ(testkit::ReadFatFiles(destination).count("BIG.BIN"), 0u);
  for (const auto& volume : {source, destination}) {
    const auto check = testkit::CheckFat(volume);
    EXPECT_TRUE(check.ok) << check.output;
  }
}

// A normal move stopped while it waits for room: the partial copy goes and
// the untouched source keeps the file.
TEST_F(MoverTest, AbandonedNormalMoveRemovesThePartialCopy) {
  const std::string data = Noise(12 * kMiB, 8);
  const auto source = FatVolume("src.img", 48, {{"BIG.BIN", data}});
  const auto destination = FatVolume("dst.img", 24, {{"KEEP.TXT", "kept"}});
  Pad(destination, 10 * kMiB);
  {
    optest::DriverVolume src(source, optest::DriverKind::kFat, 5003);
    optest::DriverVolume dst(destination, optest::DriverKind::kFat, 5004);
    dst.ReportFree(100 * kMiB);
    auto mover = CreateObjectMover(&src, &dst, u"", u"BIG.BIN", u"", u"BIG.BIN");
    mover->Step();
    EXPECT_TRUE(mover->Step());
    EXPECT_TRUE(mover->Step());
    ASSERT_EQ(mover->GetState(), MoverState::kNeedsRoom);
    ASSERT_EQ(SizeOf(dst, dynamic_cast<MoverFile&>(*mover).TemporaryName()), std::int64_t(kBlock));
    EXPECT_FALSE(dst.Exists(u"BIG.BIN"));
    EXPECT_TRUE(mover->Abandon());
  }
  EXPECT_TRUE(testkit::ReadFatFiles(source).at("BIG.BIN") == data);
  const auto left = testkit::ReadFatFiles(destination);
  EXPECT_EQ(left.count("BIG.BIN"), 0u);
  EXPECT_EQ(left.at("KEEP.TXT"), "kept");
  for (const auto& volume : {source, destination}) {
    const auto check = testkit::CheckFat(volume);
    EXPECT_TRUE(check.ok) << check.output;
  }
}

// A chunked move stopped while its blocks are being put in order: the source
// is gone, so the move ends forwards and the destination holds the file in
// order, whole.
TEST_F(MoverTest, ChunkedMoveStoppedWhileReorderingEndsWholeOnTheDestination) {
  const std::string data = Noise(3 * kBlock + kMiB + 4321, 9);
  const auto source = FatVolume("src.img", 48, {{"BIG.BIN", data}});
  const auto destination = FatVolume("dst.img", 40, {});
  {
    optest::DriverVolume src(source, optest::DriverKind::kFat, 5005);
    optest::DriverVolume dst(destination, optest::DriverKind::kFat, 5006);
    src.ReportFree(0);
    dst.ReportFree(8 * kMiB);  // below the file's size, above one block: chunked
    auto mover = CreateObjectMover(&src, &dst, u"", u"BIG.BIN", u"", u"BIG.BIN");
    auto& file = dynamic_cast<MoverFile&>(*mover);
    mover->Step();
    ASSERT_TRUE(file.Chunked());
    while (!file.Reordering()) {
      ASSERT_TRUE(mover->Step());
      ASSERT_EQ(mover->GetState(), MoverState::kReady);
    }
    ASSERT_TRUE(mover->Step());  // the first swap of the reorder
    ASSERT_EQ(mover->GetState(), MoverState::kReady);
    EXPECT_TRUE(mover->Abandon());
    EXPECT_EQ(mover->GetState(), MoverState::kFinished);
  }
  ExpectMoved(source, destination, "BIG.BIN", data);
}

// Every write fails on the destination, from the start or once the first
// block is safe on it (until the move was given up, or for good): the file is
// whole on the source and never has its name on the destination. A
// destination that refused every write is left byte for byte as it was; one
// that takes writes again before it is let go keeps no part of the file.
TEST_F(MoverTest, DestinationRefusingWritesLeavesTheFileWholeOnTheSource) {
  const std::string data = Noise(3 * kBlock + 4321, 10);
  struct Case {
    int safeBlocks;
    bool heals;
  };
  for (const Case& c : {Case{0, false}, Case{1, true}, Case{1, false}, Case{2, false}}) {
    const int safeBlocks = c.safeBlocks;
    SCOPED_TRACE(testing::Message() << safeBlocks << " " << c.heals);
    const auto source = FatVolume("src.img", 40, {{"BIG.BIN", data}});
    const auto destination = FatVolume("dst.img", 24, {{"KEEP.TXT", "kept"}});
    const std::string untouched = testkit::Sha256File(destination);
    {
      optest::DriverVolume src(source, optest::DriverKind::kFat, 5007);
      optest::DriverVolume dst(destination, optest::DriverKind::kFat, 5008);
      src.ReportFree(0);
      dst.ReportFree(8 * kMiB);
      auto mover = CreateObjectMover(&src, &dst, u"", u"BIG.BIN", u"", u"BIG.BIN");
      auto& file = dynamic_cast<MoverFile&>(*mover);
      auto refuseWrites = [&dst] {
        for (std::uint64_t sector = 0; sector < dst.Disk().Image().SectorCount(); ++sector)
          dst.Disk().Image().AddBadSector(sector, -1, Fdisk::kIoWrite);
      };
      if (safeBlocks == 0) refuseWrites();
      mover->Step();
      ASSERT_TRUE(file.Chunked());
      if (safeBlocks > 0) {
        for (int i = 0; i < safeBlocks; ++i) ASSERT_TRUE(mover->Step());
        ASSERT_EQ(SizeOf(src, u"BIG.BIN"), std::int64_t((3 - safeBlocks) * kBlock + 4321));
        refuseWrites();
      }
      Run(*mover);
      if (mover->GetState() == MoverState::kNeedsRoom) Run(*mover);
      EXPECT_GE(mover->GetState(), MoverState::kNoSpace);
      EXPECT_TRUE(mover->Abandon());
      // The destination takes writes again before it is let go: it then holds
      // what the mover left in it.
      if (c.heals) dst.Disk().Image().ClearBadSectors();
      // A destination that still refuses writes cannot take what its cache holds.
      if (!c.heals && safeBlocks > 0) EXPECT_THROW(dst.Unmount(), Common::Error);
    }
    EXPECT_TRUE(testkit::ReadFatFiles(source).at("BIG.BIN") == data);
    const auto left = testkit::ReadFatFiles(destination);
    EXPECT_EQ(left.count("BIG.BIN"), 0u);
    EXPECT_EQ(left.at("KEEP.TXT"), "kept");
    if (safeBlocks == 0 || c.heals) EXPECT_EQ(left.size(), 1u);
    if (safeBlocks == 0) EXPECT_EQ(testkit::Sha256File(destination), untouched);
    for (const auto& volume : {source, destination}) {
      const auto check = testkit::CheckFat(volume);
      EXPECT_TRUE(check.ok) << check.output;
    }
  }
}

// The first names of hard links go to a FAT volume as files; a second name
// cannot be linked there: the mover says so and the source name stays.
TEST_F(MoverTest, HardLinkOnFatIsRefusedAndTheSourceStays) {
  const auto source = FatVolume("src.img", 16, {{"A.TXT", "alpha"}, {"B.TXT", "alpha"}});
  const auto destination = FatVolume("dst.img", 16, {});
  {
    optest::DriverVolume src(source, optest::DriverKind::kFat, 6001);
    optest::DriverVolume dst(destination, optest::DriverKind::kFat, 6002);
    auto first = CreateObjectMover(&src, &dst, u"", u"A.TXT", u"", u"A.TXT");
    Run(*first);
    ASSERT_EQ(first->GetState(), MoverState::kFinished);
    auto link = CreateHardLinkMover(&src, &dst, u"", u"B.TXT", u"", u"B.TXT", u"A.TXT");
    Run(*link);
    EXPECT_EQ(link->GetState(), MoverState::kLinksNotSupported);
    EXPECT_TRUE(src.Exists(u"B.TXT"));
  }
  EXPECT_EQ(testkit::ReadFatFiles(source).count("B.TXT"), 1u);
  EXPECT_TRUE(testkit::CheckFat(destination).ok);
}

// Directory movers leave a directory whose contents could not all move.
TEST_F(MoverTest, DirectoryMovesOnlyWhenEmpty) {
  const auto source = FatVolume("src.img", 16, {{"D/E/F.TXT", "x"}, {"G/H.TXT", "y"}});
  const auto destination = FatVolume("dst.img", 16, {});
  {
    optest::DriverVolume src(source, optest::DriverKind::kFat, 7001);
    optest::DriverVolume dst(destination, optest::DriverKind::kFat, 7002);
    auto file = CreateObjectMover(&src, &dst, u"G\\", u"H.TXT", u"T\\G\\", u"H.TXT");
    Run(*file);
    EXPECT_EQ(file->GetState(), MoverState::kFinished);
    auto moved = CreateObjectMover(&src, &dst, u"", u"G", u"T\\", u"G");
    ASSERT_TRUE(dynamic_cast<MoverDirectory*>(moved.get()));
    Run(*moved);
    EXPECT_EQ(moved->GetState(), MoverState::kFinished);
    auto kept = CreateObjectMover(&src, &dst, u"", u"D", u"T\\", u"D");
    Run(*kept);
    EXPECT_EQ(kept->GetState(), MoverState::kFinished);
    EXPECT_FALSE(src.Exists(u"G"));
    EXPECT_TRUE(src.Exists(u"D\\E\\F.TXT"));
    EXPECT_EQ(CreateObjectMover(&src, &dst, u"", u"MISSING", u"", u"MISSING"), nullptr);
  }
  const auto listing = testkit::ReadFatFiles(destination);
  EXPECT_EQ(listing.at("T/G/H.TXT"), "y");
  EXPECT_TRUE(testkit::CheckFat(source).ok);
  EXPECT_TRUE(testkit::CheckFat(destination).ok);
}

}  // namespace
}  // namespace parter_operation
