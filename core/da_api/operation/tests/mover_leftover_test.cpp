// A move that stops short and the move of the same file that follows: what
// the first left on the destination under its temporary name is put back
// onto the source or dropped, and the file ends whole under its own name on
// one side; a copy that cannot be told safe stays, beside the source, and is
// reported. Volumes are made by mkfs.fat, mkntfs and mke2fs, read back with
// mtools and sleuthkit and judged by fsck.fat -n, ntfsfix -n and e2fsck -fn.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "core/da_api/operation/mover.h"
#include "core/da_api/operation/object_list.h"
#include "core/da_api/operation/tests/driver_volume.h"
#include "testing/ext_images.h"
#include "testing/fat_images.h"
#include "testing/images.h"
#include "testing/testkit.h"
#include "testing/fixture_cache.h"

namespace mover_leftover_test {
namespace {

using namespace parter_operation;
using optest::DriverKind;
using optest::kMiB;
constexpr std::uint64_t kBlock = kMoveBlock;

std::string Bytes(std::uint64_t count, std::uint32_t seed) {
  const auto noise = testkit::NoiseBytes(static_cast<std::size_t>(count), seed);
  return std::string(noise.begin(), noise.end());
}

// A cache key no other volume of the run has: the drivers' block caches are
// process-wide and keyed by it.
std::uint32_t NewCacheKey() {
  static std::uint32_t next = 48000;
  return ++next;
}

// A folder takes the name BIG.BIN on the volume: a file cannot be renamed
// onto it. It holds INSIDE.TXT.
void TakeTheName(Mounter& volume, bool byFile = false) {
  if (byFile) {
    // Another file "other" takes the name: renaming onto it would replace it.
    std::unique_ptr<rio_dir> root = Writable(volume.OpenDirectory(u""));
    ASSERT_TRUE(root);
    std::unique_ptr<rio_file> other(root->Create(u"BIG.BIN", false, nullptr));
    ASSERT_TRUE(other && !other->Failed());
    other->Write("other", 5);
    ASSERT_FALSE(other->Failed());
    return;
  }
  std::unique_ptr<rio_dir> folder = Writable(volume.CreateDirectoryPath(u"BIG.BIN"));
  ASSERT_TRUE(folder);
  std::unique_ptr<rio_file> inside(folder->Create(u"INSIDE.TXT", false, nullptr));
  ASSERT_TRUE(inside && !inside->Failed());
  inside->Write("other", 5);
  ASSERT_FALSE(inside->Failed());
}

// The names of the temporary form on a volume.
std::vector<std::string> Temporaries(const std::map<std::string, std::string>& files) {
  std::vector<std::string> found;
  for (const auto& [path, data] : files) {
    const std::string name = path.substr(path.rfind('/') + 1);
    if (name.rfind('~', 0) == 0) found.push_back(path);
  }
  return found;
}

// A mover list over two volumes, of the whole source volume or of the
// chosen paths, as merge and split use it.
struct ChosenList : MoverListImpl {
  ChosenList(Mounter* source, Mounter* destination, bool whole) : MoverListImpl(source, destination), whole(whole) {}
  bool IsWholeVolume() override { return whole; }
  bool whole;
};

class MoverLeftoverTest : public ::testing::Test {
 protected:
  void TearDown() override { ReleaseCopyBuffers(); }

  // A volume of `kind` holding `files` in its root folder.
  std::filesystem::path Volume(const std::string& name, DriverKind kind,
                               const std::map<std::string, std::string>& files) {
    const auto path = dir_ / name;
    switch (kind) {
      case DriverKind::kFat:
        testkit::MakeFat(path, 48 * kMiB, "VOL", 16);
        if (!files.empty()) testkit::AddFatFiles(path, files);
        break;
      case DriverKind::kNtfs:
        testkit::MakeNtfs(path, 48 * kMiB, "VOL");
        if (!files.empty()) testkit::AddNtfsFiles(path, files);
        break;
      case DriverKind::kExt: {
        const auto tree = dir_ / (name + ".tree");
        std::filesystem::create_directories(tree);
        for (const auto& [file, data] : files) testkit::WriteFile(tree / file, data);
        testkit::MakeExt(path, 48 * kMiB, {"-t", "ext4"}, tree);
        break;
      }
    }
    return path;
  }

  static void ExpectSound(DriverKind kind, const std::filesystem::path& volume) {
    SCOPED_TRACE(volume.filename().string());
    switch (kind) {
      case DriverKind::kFat: {
        const auto check = testkit::CheckFat(volume);
        EXPECT_TRUE(check.ok) << check.output;
        break;
      }
      case DriverKind::kNtfs:
        optest::ExpectNtfsSound(volume);
        break;
      case DriverKind::kExt: {
        const auto check = testkit::CheckExt(volume);
        EXPECT_TRUE(check.ok) << check.output;
        break;
      }
    }
  }

  // Steps until the mover finishes or stops in a state other than 0 or 3.
  static void Run(MoverObjectBase& mover) {
    for (int steps = 0; steps < 200; ++steps) {
      mover.Step();
      if (mover.GetState() >= MoverState::kFinished) return;
    }
  }

  // A whole move of BIG.BIN between the two volumes, chunked when
  // `chunked`; the mover's final state.
  static std::uint32_t MoveAgain(const std::filesystem::path& source, const std::filesystem::path& destination,
                                 DriverKind kind, bool chunked) {
    optest::DriverVolume src(source, kind, NewCacheKey());
    optest::DriverVolume dst(destination, kind, NewCacheKey());
    if (chunked) {
      src.ReportFree(0);
      dst.ReportFree(8 * kMiB);
    }
    auto mover = CreateObjectMover(&src, &dst, u"", u"BIG.BIN", u"", u"BIG.BIN");
    if (!mover) return MoverState::kSourceFailed;
    Run(*mover);
    return mover->GetState();
  }

  // BIG.BIN is on the destination with `data` and on the source no more,
  // KEEP.TXT stays, no temporary is left, and both volumes are sound.
  static void ExpectMovedWhole(DriverKind kind, const std::filesystem::path& source,
                               const std::filesystem::path& destination, const std::string& data) {
    const auto left = testkit::ReadAllFiles(source);
    const auto moved = testkit::ReadAllFiles(destination);
    ASSERT_TRUE(moved.count("BIG.BIN"));
    EXPECT_TRUE(moved.at("BIG.BIN") == data) << "contents differ";
    EXPECT_EQ(left.count("BIG.BIN"), 0u);
    EXPECT_EQ(left.at("KEEP.TXT"), "kept");
    EXPECT_TRUE(Temporaries(left).empty());
    EXPECT_TRUE(Temporaries(moved).empty()) << Temporaries(moved).front();
    ExpectSound(kind, source);
    ExpectSound(kind, destination);
  }

  optest::NoDrives noDrives_;
  testkit::TempDir dir_;
};

// A move stops between two steps (the program ends there) or a step fails on
// a refused write or rename; the next move of the file, on the volumes as the
// stop left them, finds the copy under its temporary name and takes it into
// account: the file ends whole under its own name on the destination only.
TEST_F(MoverLeftoverTest, AMoveStoppedShortIsTakenUpByTheNextMove) {
  enum class Stop { kBetweenSteps, kWriteRefused, kRenameRefused };
  struct Case {
    DriverKind kind;
    bool chunked;
    int steps;  // steps that moved data before the stop
    Stop stop;
  };
  const Case cases[] = {
      {DriverKind::kFat, false, 1, Stop::kBetweenSteps},   // a prefix of the file on the destination
      {DriverKind::kFat, false, 4, Stop::kRenameRefused},  // every byte there, the name taken
      {DriverKind::kFat, true, 2, Stop::kBetweenSteps},    // two blocks moved off the source
      {DriverKind::kFat, true, 1, Stop::kWriteRefused},    // the second block refused, put back refused
      {DriverKind::kNtfs, true, 2, Stop::kBetweenSteps},
      {DriverKind::kNtfs, false, 4, Stop::kRenameRefused},
      {DriverKind::kExt, true, 1, Stop::kBetweenSteps},
      {DriverKind::kExt, false, 2, Stop::kBetweenSteps},
  };
  const std::string data = Bytes(3 * kBlock + 4321, 71);
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << round << " chunked " << c.chunked << " steps " << c.steps);
    const std::string tag = std::to_string(++round);
    const auto source = Volume("src" + tag + ".img", c.kind, {{"BIG.BIN", data}, {"KEEP.TXT", "kept"}});
    const auto destination = Volume("dst" + tag + ".img", c.kind, {});
    {
      optest::DriverVolume src(source, c.kind, NewCacheKey());
      optest::DriverVolume dst(destination, c.kind, NewCacheKey());
      if (c.chunked) {
        src.ReportFree(0);
        dst.ReportFree(8 * kMiB);
      }
      auto mover = CreateObjectMover(&src, &dst, u"", u"BIG.BIN", u"", u"BIG.BIN");
      ASSERT_TRUE(mover);
      auto& file = dynamic_cast<MoverFile&>(*mover);
      mover->Step();
      ASSERT_EQ(mover->GetState(), MoverState::kReady);
      ASSERT_EQ(file.Chunked(), c.chunked);
      // Another entry takes the name while the file moves.
      if (c.stop == Stop::kRenameRefused) TakeTheName(dst);
      for (int i = 0; i < c.steps && mover->GetState() == MoverState::kReady; ++i) mover->Step();
      if (c.stop == Stop::kRenameRefused) {
        ASSERT_EQ(mover->GetState(), MoverState::kDestinationFailed);
        // The folder goes before the next run; the program ended before the
        // copy could be dropped.
        std::unique_ptr<rio_dir> folder = Writable(dst.OpenDirectory(u"BIG.BIN"));
        folder->Remove(u"INSIDE.TXT");
        folder.reset();
        std::unique_ptr<rio_dir> root = Writable(dst.OpenDirectory(u""));
        root->RemoveDir(u"BIG.BIN");
        ASSERT_FALSE(root->Failed());
      } else if (c.stop == Stop::kWriteRefused) {
        ASSERT_EQ(mover->GetState(), MoverState::kReady);
        // The destination refuses the next block, the source the put-back.
        for (auto* volume : {&src, &dst})
          for (std::uint64_t sector = 0; sector < volume->Disk().Image().SectorCount(); ++sector)
            volume->Disk().Image().AddBadSector(sector, -1, Fdisk::kIoWrite);
        Run(*mover);
        EXPECT_FALSE(mover->Abandon());
        src.Disk().Image().ClearBadSectors();
        dst.Disk().Image().ClearBadSectors();
      } else {
        ASSERT_EQ(mover->GetState(), MoverState::kReady);
      }
      ASSERT_FALSE(dst.Exists(u"BIG.BIN"));
      ASSERT_TRUE(dst.Exists(c.chunked ? file.BlocksName() : file.TemporaryName()));
    }
    EXPECT_EQ(MoveAgain(source, destination, c.kind, c.chunked), MoverState::kFinished);
    ExpectMovedWhole(c.kind, source, destination, data);
  }
}

// What the next move does with a copy it finds, by how it stands against the
// source: a chunked move's blocks go back onto the source's end (with a block
// in flight that the source still held), a plain move's copy goes; a copy
// that does not fit the source stays beside it, neither changed, and the
// mover names it. Source and copy are written by mtools as a stop leaves them.
TEST_F(MoverLeftoverTest, ACopyFoundIsPutBackDroppedOrKept) {
  const std::uint64_t size = 2 * kBlock + 4321;
  const std::string data = Bytes(size, 72);
  auto piece = [&](std::uint64_t from, std::uint64_t count) { return data.substr(from, count); };
  const std::string tail = piece(size - kBlock, kBlock), before = piece(size - 2 * kBlock, kBlock);
  struct Case {
    const char* what;
    std::string source;
    std::string copy;
    std::uint64_t namedSize;  // the size the copy's name tells
    bool kept;
  };
  const Case cases[] = {
      {"plain copy, every byte", data, data, size, false},
      {"plain copy, cut short", data, piece(0, 3 * kMiB), size, false},
      {"empty copy", data, "", size, false},
      {"one block moved", piece(0, size - kBlock), tail, size, false},
      {"two blocks moved", piece(0, size - 2 * kBlock), tail + before, size, false},
      {"a block in flight", piece(0, size - kBlock), tail + before, size, false},
      {"part of a block in flight", piece(0, size - kBlock), tail + before.substr(0, kMiB), size, false},
      {"source emptied", "", tail + before + piece(0, 4321), size, false},
      {"copy unlike the source", data, Bytes(kMiB, 9), size, true},
      {"block in flight unlike the source", piece(0, size - kBlock), tail + Bytes(kMiB, 9), size, true},
      {"source shorter than any stop leaves", piece(0, size - 5 * kMiB), tail, size, true},
      {"copy shorter than what the source lost", piece(0, size - 2 * kBlock), tail, size, true},
      {"source longer than the name tells", data, tail, size - 1, true},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string tag = std::to_string(++round);
    const std::string copyName = "~BIG.BIN." + std::to_string(c.namedSize) + ".part";
    const auto source = Volume("src" + tag + ".img", DriverKind::kFat, {{"BIG.BIN", c.source}, {"KEEP.TXT", "kept"}});
    const auto destination = Volume("dst" + tag + ".img", DriverKind::kFat, {{copyName, c.copy}});
    const std::string sourceBefore = testkit::Sha256File(source);
    const std::string destinationBefore = testkit::Sha256File(destination);
    {
      optest::DriverVolume src(source, DriverKind::kFat, NewCacheKey());
      optest::DriverVolume dst(destination, DriverKind::kFat, NewCacheKey());
      auto mover = CreateObjectMover(&src, &dst, u"", u"BIG.BIN", u"", u"BIG.BIN");
      ASSERT_TRUE(mover);
      Run(*mover);
      if (c.kept) {
        EXPECT_EQ(mover->GetState(), MoverState::kDestinationFailed);
        const std::u16string named(copyName.begin(), copyName.end());
        EXPECT_EQ(mover->KeptTemporaries(), std::vector<std::u16string>{named});
        EXPECT_TRUE(mover->Abandon());
      } else {
        EXPECT_EQ(mover->GetState(), MoverState::kFinished);
        EXPECT_TRUE(mover->KeptTemporaries().empty());
      }
    }
    if (c.kept) {
      EXPECT_EQ(testkit::Sha256File(source), sourceBefore);
      EXPECT_EQ(testkit::Sha256File(destination), destinationBefore);
      continue;
    }
    const auto moved = testkit::ReadFatFiles(destination);
    ASSERT_TRUE(moved.count("BIG.BIN"));
    EXPECT_TRUE(moved.at("BIG.BIN") == data) << "contents differ";
    EXPECT_EQ(moved.size(), 1u);
    EXPECT_EQ(testkit::ReadFatFiles(source).count("BIG.BIN"), 0u);
    ExpectSound(DriverKind::kFat, source);
    ExpectSound(DriverKind::kFat, destination);
  }
}

// "~LOG.5.7.part" is both the first copy of a file "LOG.5" and the fifth of
// a file "LOG": a move stopped after its source was gone leaves the only copy
// of one of them. The move of the other file keeps it and names it instead
// of putting its bytes onto its own source and removing it.
TEST_F(MoverLeftoverTest, AnotherFilesCopyUnderAnAmbiguousNameIsKept) {
  const std::string copyName = "~LOG.5.7.part";
  struct Case {
    const char* moved;
    std::string source;
  };
  const Case cases[] = {
      {"LOG", ""},           // the copy read as LOG's fifth, of LOG.5
      {"LOG.5", "XYZXYZX"},  // the copy read as LOG.5's first, of LOG
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.moved);
    const std::string tag = std::to_string(++round);
    const auto source = Volume("src" + tag + ".img", DriverKind::kFat, {{c.moved, c.source}, {"KEEP.TXT", "kept"}});
    const auto destination = Volume("dst" + tag + ".img", DriverKind::kFat, {{copyName, "ABCDEFG"}});
    const std::string sourceBefore = testkit::Sha256File(source);
    const std::string destinationBefore = testkit::Sha256File(destination);
    {
      optest::DriverVolume src(source, DriverKind::kFat, NewCacheKey());
      optest::DriverVolume dst(destination, DriverKind::kFat, NewCacheKey());
      const std::u16string moved(c.moved, c.moved + std::strlen(c.moved));
      auto mover = CreateObjectMover(&src, &dst, u"", moved, u"", moved);
      ASSERT_TRUE(mover);
      Run(*mover);
      EXPECT_EQ(mover->GetState(), MoverState::kDestinationFailed);
      EXPECT_EQ(mover->KeptTemporaries(), std::vector<std::u16string>{u"~LOG.5.7.part"});
      EXPECT_TRUE(mover->Abandon());
    }
    EXPECT_EQ(testkit::Sha256File(source), sourceBefore);
    EXPECT_EQ(testkit::Sha256File(destination), destinationBefore);
    EXPECT_EQ(testkit::ReadFatFiles(destination).at(copyName), "ABCDEFG");
  }
}

// A chunked move whose final rename is refused (a folder or another file
// took the name while the blocks were put in order): the source is gone, so
// the whole file
// stays, in order and with its attributes, under its temporary name; the list
// records the move as failed and hands the name on for the user, and the
// entry that took the name is left alone.
TEST_F(MoverLeftoverTest, ARefusedFinalRenameKeepsTheWholeFileAndNamesIt) {
  for (const bool byFile : {false, true}) {
    SCOPED_TRACE(byFile ? "a file took the name" : "a folder took the name");
    const std::string tag = byFile ? "file" : "folder";
    const std::string data = Bytes(3 * kBlock + 999, 73);
    const auto source = Volume("src" + tag + ".img", DriverKind::kFat, {{"BIG.BIN", data}, {"KEEP.TXT", "kept"}});
    const auto destination = Volume("dst" + tag + ".img", DriverKind::kFat, {});
    std::u16string temporary;
    {
      optest::DriverVolume src(source, DriverKind::kFat, NewCacheKey());
      optest::DriverVolume dst(destination, DriverKind::kFat, NewCacheKey());
      src.ReportFree(0);
      dst.ReportFree(8 * kMiB);
      ChosenList list(&src, &dst, false);
      list.AddPath(u"BIG.BIN");
      ASSERT_TRUE(list.Start());
      list.SetStatus(ListStatus::kReady);
      SimpleMoverList& simple = *list.List();
      ASSERT_EQ(simple.EntryCount(), 1u);
      for (int steps = 0; steps < 20; ++steps) {
        ASSERT_TRUE(simple.Step());
        auto* file = dynamic_cast<MoverFile*>(simple.CurrentMover());
        ASSERT_NE(file, nullptr);
        if (file->Reordering()) {
          temporary = file->TemporaryName();
          break;
        }
      }
      ASSERT_FALSE(temporary.empty());
      TakeTheName(dst, byFile);
      while (simple.Step()) {
      }
      EXPECT_EQ(simple.ListStatusValue(), ListStatus::kSomeLeft);
      EXPECT_EQ(simple.Store().Entry(0).state, EntryState::kDestinationFailed);
      EXPECT_EQ(simple.KeptTemporaries(), std::vector<std::u16string>{temporary});
    }
    const auto moved = testkit::ReadFatFiles(destination);
    const std::string kept(temporary.begin(), temporary.end());
    ASSERT_TRUE(moved.count(kept));
    EXPECT_TRUE(moved.at(kept) == data) << "contents differ";
    EXPECT_EQ(moved.at(byFile ? "BIG.BIN" : "BIG.BIN/INSIDE.TXT"), "other");
    EXPECT_EQ(testkit::ReadFatFiles(source).count("BIG.BIN"), 0u);
    ExpectSound(DriverKind::kFat, source);
    ExpectSound(DriverKind::kFat, destination);
  }
}

// What a run of a mover list left: its status and the temporaries it kept.
struct ListOutcome {
  std::uint32_t status = ListStatus::kNew;
  std::vector<std::u16string> kept;
};

// A run of a mover list over the two volumes, as the next run of a merge
// (`chosen` empty: the whole volume) or of a split (the chosen paths) takes
// them up.
ListOutcome MoveThroughList(const std::filesystem::path& source, const std::filesystem::path& destination,
                            DriverKind kind, const std::vector<std::u16string>& chosen) {
  optest::DriverVolume src(source, kind, NewCacheKey());
  optest::DriverVolume dst(destination, kind, NewCacheKey());
  ChosenList list(&src, &dst, chosen.empty());
  for (const std::u16string& path : chosen) list.AddPath(path);
  EXPECT_TRUE(list.Start());
  list.SetStatus(ListStatus::kReady);
  SimpleMoverList& simple = *list.List();
  for (int steps = 0; steps < 100 && simple.Step(); ++steps) {
  }
  return {simple.ListStatusValue(), simple.KeptTemporaries()};
}

// The move of KEEP.TXT from the source's root through a mover list, as the
// next run of a merge takes up the folder; the list's kept temporaries.
std::vector<std::u16string> MoveKeepThroughList(const std::filesystem::path& source,
                                                const std::filesystem::path& destination, DriverKind kind) {
  return MoveThroughList(source, destination, kind, {u"KEEP.TXT"}).kept;
}

// The files of a volume, read with mtools (FAT) or sleuthkit.
std::map<std::string, std::string> FilesOf(DriverKind kind, const std::filesystem::path& volume) {
  return kind == DriverKind::kFat ? testkit::ReadFatFiles(volume) : testkit::ReadAllFiles(volume);
}

class ChunkedMoveCutTest : public MoverLeftoverTest, public testing::WithParamInterface<DriverKind> {};

// A chunked move cut short: the drive stops taking transfers at one of many
// points of the step that takes the first block or of the one that empties
// the source (the destination's drive or the source's) or of the block
// order that follows (the destination's, or
// either while a piece passes through the source for want of room on the
// destination). The program ends there without putting anything back, and
// the next move of the folder finishes the file: every byte of the source
// tree is on the destination, no temporary is left on either side, and the
// checkers find both volumes clean. The file's first piece is small: it
// goes into order together with the block behind it, which on NTFS turns
// the new ordered copy from a value inside its record into one on clusters.
TEST_P(ChunkedMoveCutTest, IsFinishedByTheNextRun) {
  // The stretch that is cut, and which drive goes away in it.
  enum class Stretch { kFirstBlock, kLastBlock, kOrder, kOrderThroughSource };
  struct Case {
    Stretch stretch;
    bool onSource;
  };
  const Case cases[] = {
      {Stretch::kFirstBlock, false}, {Stretch::kFirstBlock, true},          {Stretch::kLastBlock, false},
      {Stretch::kLastBlock, true},   {Stretch::kOrder, false},              {Stretch::kOrderThroughSource, false},
      {Stretch::kOrderThroughSource, true},
  };
  const DriverKind kind = GetParam();
  const std::string data = Bytes(2 * kBlock + 4321, 74);
  const std::map<std::string, std::string> tree{{"BIG.BIN", data}, {"KEEP.TXT", "kept"}, {"STAY.TXT", "stays"}};
  const auto pristineSource = Volume("src.img", kind, tree);
  const auto pristineDestination = Volume("dst.img", kind, {});
  const auto source = dir_ / "cut-src.img";
  const auto destination = dir_ / "cut-dst.img";
  for (const Case& c : cases) {
    const bool oneStep = c.stretch == Stretch::kFirstBlock || c.stretch == Stretch::kLastBlock;
    // Runs the move to the stretch the case cuts (the step that takes the
    // first block, the one that empties the source, or the block order) and
    // cuts the drive after `transfers` transfers of it (none: no cut); the
    // transfers the stretch made.
    auto moveAndCut = [&](std::optional<std::uint64_t> transfers) {
      testkit::CopyImage(pristineSource, source);
      testkit::CopyImage(pristineDestination, destination);
      optest::DriverVolume src(source, kind, NewCacheKey());
      optest::DriverVolume dst(destination, kind, NewCacheKey());
      src.ReportFree(0);
      dst.ReportFree(8 * kMiB);
      auto mover = CreateObjectMover(&src, &dst, u"", u"BIG.BIN", u"", u"BIG.BIN");
      auto& file = dynamic_cast<MoverFile&>(*mover);
      auto sourceLeft = [&]() {
        std::unique_ptr<rio_file> left = src.OpenFile(u"BIG.BIN");
        return left ? left->GetSize() : 0;
      };
      auto reached = [&]() {
        switch (c.stretch) {
          case Stretch::kFirstBlock:
            return file.Chunked();
          case Stretch::kLastBlock:
            return file.Chunked() && sourceLeft() <= kBlock;
          default:
            return file.Reordering();
        }
      };
      for (int steps = 0; steps < 20 && !reached(); ++steps) mover->Step();
      EXPECT_TRUE(reached());
      if (!oneStep) {
        src.ReportFree(std::nullopt);
        if (c.stretch == Stretch::kOrderThroughSource) dst.ReportFree(kMiB);
      }
      testkit::ImageFile& cut = (c.onSource ? src : dst).Disk().Image();
      cut.ClearTransfers();
      if (transfers) cut.VanishAfter(*transfers);
      if (oneStep) mover->Step();
      std::uint64_t made = cut.Transfers().size();
      for (int steps = 0; steps < 20 && mover->GetState() < MoverState::kFinished; ++steps) mover->Step();
      if (!oneStep) made = cut.Transfers().size();
      if (!transfers) EXPECT_EQ(mover->GetState(), MoverState::kFinished);
      // The program ends here: nothing is put back, what the drivers hold is
      // written once the drive is back. A driver that met a failed write may
      // refuse to write anything more: the volume then holds what reached it
      // before the cut.
      mover.reset();
      cut.Reappear();
      for (auto* volume : {&src, &dst}) {
        try {
          volume->Unmount();
        } catch (const Common::Error&) {
        }
      }
      return made;
    };
    const std::uint64_t total = moveAndCut(std::nullopt);
    ASSERT_GT(total, 1u);
    // Every point of a short stretch, some seven of a long one.
    const std::uint64_t stride = std::max<std::uint64_t>(1, total / 7);
    for (std::uint64_t at = 1; at < total; at += stride) {
      SCOPED_TRACE(testing::Message() << "stretch " << static_cast<int>(c.stretch)
                                      << (c.onSource ? " on the source" : "") << ", cut after " << at << " of " << total);
      moveAndCut(at);
      const ListOutcome next = MoveThroughList(source, destination, kind, {u"BIG.BIN", u"KEEP.TXT"});
      EXPECT_EQ(next.status, ListStatus::kAllMoved);
      EXPECT_TRUE(next.kept.empty());
      const auto moved = FilesOf(kind, destination);
      EXPECT_TRUE(moved.count("BIG.BIN") && moved.at("BIG.BIN") == data) << "the file is not whole";
      EXPECT_TRUE(moved.count("KEEP.TXT") && moved.at("KEEP.TXT") == "kept");
      EXPECT_EQ(moved.size(), 2u);
      const auto left = FilesOf(kind, source);
      EXPECT_EQ(left, (std::map<std::string, std::string>{{"STAY.TXT", "stays"}}));
      ExpectSound(kind, source);
      ExpectSound(kind, destination);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ChunkedMoveCutTest, testing::Values(DriverKind::kFat, DriverKind::kNtfs),
                         [](const testing::TestParamInfo<DriverKind>& info) {
                           return std::string(info.param == DriverKind::kFat ? "Fat" : "Ntfs");
                         });

// The contents of a file of three blocks that a stopped order step is tried
// with: pieces of distinct bytes, of zeros only, and three equal pieces.
enum class Pieces { kDistinct, kZeros, kEqual };

class OrderStepCutTest : public MoverLeftoverTest, public testing::WithParamInterface<Pieces> {};

// A step of the block order stopped at each point it can stop at, for each
// step of the file: the destination holds the block copy and the ordered
// copy, the source folder the piece on its way through it and the mark that
// the block copy let it go, as the step leaves them (made with mtools); a
// write that had not reached the disk leaves its file as long as it made
// it, reading other bytes. The next move of the folder finishes the file:
// every byte of it is on the destination, nothing of it is left on the
// source, no temporary stays, and fsck.fat finds both volumes clean.
TEST_P(OrderStepCutTest, IsFinishedWithoutLoss) {
  constexpr std::uint64_t kSize = 3 * kBlock, kHalf = kBlock / 2;
  const std::string noise = Bytes(kBlock, 77);
  std::string data;
  switch (GetParam()) {
    case Pieces::kDistinct:
      // The noise turned by a different amount in each piece.
      for (std::uint64_t turn : {0x1001u, 0x2002u, 0x3003u}) data += noise.substr(turn) + noise.substr(0, turn);
      break;
    case Pieces::kZeros:
      data.assign(kSize, '\0');
      break;
    case Pieces::kEqual:
      data = noise + noise + noise;
      break;
  }
  // Where a step stands when it stops: the bytes of its piece in the staging
  // file (none: no staging file), whether the block copy let the piece go,
  // whether the mark that says so is there, the bytes of the piece the
  // ordered copy holds, and which file's last write had not reached the
  // disk (it is as long as the write made it, but reads other bytes).
  enum class Lost { kNone, kStaged, kOrdered };
  struct Cut {
    const char* what;
    std::optional<std::uint64_t> staged;
    bool blocksShortened;
    bool marked;
    std::uint64_t ordered;
    Lost lost = Lost::kNone;
  };
  const Cut cuts[] = {
      {"staging file made", 0, false, false, 0},
      {"staging file half written", kHalf, false, false, 0},
      {"staging file written", kBlock, false, false, 0},
      {"staging file written, not on the disk", kBlock, false, false, 0, Lost::kStaged},
      {"block copy let the piece go", kBlock, true, false, 0},
      {"mark made", kBlock, true, true, 0},
      {"ordered copy half written", kBlock, true, true, kHalf},
      {"ordered copy half written, not on the disk", kBlock, true, true, kHalf, Lost::kOrdered},
      {"ordered copy written", kBlock, true, true, kBlock},
      {"ordered copy written, not on the disk", kBlock, true, true, kBlock, Lost::kOrdered},
      {"staging file gone", std::nullopt, true, true, kBlock},
      {"ordered copy half written beside the block copy", std::nullopt, false, false, kHalf},
      {"ordered copy written beside the block copy", std::nullopt, false, false, kBlock},
      {"ordered copy written beside the block copy, not on the disk", std::nullopt, false, false, kBlock,
       Lost::kOrdered},
  };
  const std::string size = std::to_string(kSize);
  const std::string blocksName = "~BIG.BIN." + size + ".blks";
  const std::string orderedName = "~BIG.BIN." + size + ".part";
  const std::string stagedName = "~BIG.BIN." + size + ".pass";
  const std::string markName = "~BIG.BIN." + size + ".gone";
  // What a write that did not reach the disk leaves to be read.
  const char unwrittenByte = GetParam() == Pieces::kZeros ? '\xA5' : '\0';
  auto unwritten = [&](std::uint64_t bytes) { return std::string(bytes, unwrittenByte); };
  // The block copy of the file's last `left` bytes: its blocks from the
  // file's end.
  auto blocks = [&](std::uint64_t left) {
    std::string copy;
    copy.reserve(left);
    for (std::uint64_t end = kSize; end > kSize - left; end -= kBlock) copy.append(data, end - kBlock, kBlock);
    return copy;
  };
  int round = 0;
  for (std::uint64_t held = 0; held < kSize; held += kBlock) {
    for (const Cut& cut : cuts) {
      SCOPED_TRACE(testing::Message() << "piece at " << held / kBlock << ", " << cut.what);
      const std::string tag = std::to_string(++round);
      std::map<std::string, std::string> sourceFiles{{"KEEP.TXT", "kept"}, {"STAY.TXT", "stays"}};
      if (cut.staged)
        sourceFiles.emplace(stagedName,
                            cut.lost == Lost::kStaged ? unwritten(*cut.staged) : data.substr(held, *cut.staged));
      if (cut.marked) sourceFiles.emplace(markName, "");
      std::map<std::string, std::string> destinationFiles;
      destinationFiles.emplace(blocksName, blocks(kSize - held - (cut.blocksShortened ? kBlock : 0)));
      destinationFiles.emplace(orderedName, data.substr(0, held) + (cut.lost == Lost::kOrdered
                                                                        ? unwritten(cut.ordered)
                                                                        : data.substr(held, cut.ordered)));
      const auto source = Volume("ssrc" + tag + ".img", DriverKind::kFat, sourceFiles);
      sourceFiles.clear();
      const auto destination = Volume("sdst" + tag + ".img", DriverKind::kFat, destinationFiles);
      destinationFiles.clear();
      EXPECT_TRUE(MoveKeepThroughList(source, destination, DriverKind::kFat).empty());
      const auto moved = testkit::ReadFatFiles(destination);
      EXPECT_TRUE(moved.count("BIG.BIN") && moved.at("BIG.BIN") == data) << "the file is not whole";
      EXPECT_EQ(moved.at("KEEP.TXT"), "kept");
      EXPECT_EQ(moved.size(), 2u);
      EXPECT_EQ(testkit::ReadFatFiles(source), (std::map<std::string, std::string>{{"STAY.TXT", "stays"}}));
      ExpectSound(DriverKind::kFat, source);
      ExpectSound(DriverKind::kFat, destination);
      std::filesystem::remove(source);
      std::filesystem::remove(destination);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Contents, OrderStepCutTest, testing::Values(Pieces::kDistinct, Pieces::kZeros, Pieces::kEqual),
                         [](const testing::TestParamInfo<Pieces>& info) {
                           switch (info.param) {
                             case Pieces::kDistinct:
                               return std::string("DistinctPieces");
                             case Pieces::kZeros:
                               return std::string("Zeros");
                             case Pieces::kEqual:
                               break;
                           }
                           return std::string("EqualPieces");
                         });

// The source folder holds a block copy that an earlier move the other way
// kept under the name this file's block copy has (the same name and size):
// the next move of the folder finishes putting the file's blocks in order on
// the destination and leaves that copy as it is.
TEST_F(MoverLeftoverTest, AKeptBlockCopyInTheSourceFolderStays) {
  const std::string data = Bytes(3 * kBlock, 78);
  const std::string size = std::to_string(data.size());
  const std::string blocksName = "~BIG.BIN." + size + ".blks";
  const std::string keptCopy = Bytes(kMiB, 79);
  const auto source = Volume("ksrc.img", DriverKind::kFat,
                             {{"KEEP.TXT", "kept"}, {"STAY.TXT", "stays"}, {blocksName, keptCopy}});
  // The block copy has given the file's first block to the ordered copy.
  const auto destination =
      Volume("kdst.img", DriverKind::kFat,
             {{blocksName, data.substr(2 * kBlock) + data.substr(kBlock, kBlock)},
              {"~BIG.BIN." + size + ".part", data.substr(0, kBlock)}});
  EXPECT_TRUE(MoveKeepThroughList(source, destination, DriverKind::kFat).empty());
  const auto moved = testkit::ReadFatFiles(destination);
  EXPECT_TRUE(moved.count("BIG.BIN") && moved.at("BIG.BIN") == data) << "the file is not whole";
  EXPECT_EQ(moved.size(), 2u);
  const auto left = testkit::ReadFatFiles(source);
  EXPECT_EQ(left.size(), 2u);
  EXPECT_TRUE(left.count(blocksName) && left.at(blocksName) == keptCopy) << "the kept copy changed";
  ExpectSound(DriverKind::kFat, source);
  ExpectSound(DriverKind::kFat, destination);
}

// Copies whose file is on neither volume, as a move that ended after the
// source was gone leaves them: a block copy and its ordered copy side by
// side. The next move of the folder puts the blocks in order and gives the
// file its name. Anything else stays as it is and is named: a whole copy or
// a block copy alone (no stop leaves one: a copy an earlier run kept, or a
// file of the user's that looks like one), a pair whose file name an entry
// took, a name that does not tell its file for sure. Only an emptied block
// copy alone (a stop after the rename) goes.
TEST_F(MoverLeftoverTest, ACopyWhoseSourceIsGoneIsNamedOrKept) {
  const std::string data = Bytes(2 * kBlock + 999, 75);
  const std::string size = std::to_string(data.size());
  const std::string part = "~BIG.BIN." + size + ".part", blocks = "~BIG.BIN." + size + ".blks";
  // The block copy after the ordered copy took the file's first piece.
  const std::string blocksLeft = data.substr(kBlock + 999, kBlock);
  const std::string orderedSoFar = data.substr(0, kBlock + 999);
  using Files = std::map<std::string, std::string>;
  struct Case {
    const char* what;
    Files destination;
    std::vector<std::string> kept;
    Files after;  // the destination afterwards, but KEEP.TXT
  };
  const Case cases[] = {
      {"pair half in order", {{blocks, blocksLeft}, {part, orderedSoFar}}, {}, {{"BIG.BIN", data}}},
      {"pair in order", {{blocks, ""}, {part, data}}, {}, {{"BIG.BIN", data}}},
      {"emptied block copy alone", {{blocks, ""}, {"BIG.BIN", data}}, {}, {{"BIG.BIN", data}}},
      {"whole copy alone", {{part, data}}, {part}, {{part, data}}},
      {"short copy alone", {{part, data.substr(0, kMiB)}}, {part}, {{part, data.substr(0, kMiB)}}},
      {"block copy alone", {{blocks, data}}, {blocks}, {{blocks, data}}},
      {"name taken",
       {{blocks, ""}, {part, data}, {"BIG.BIN", "other"}},
       {part},
       {{part, data}, {"BIG.BIN", "other"}}},
      {"copy number or name", {{"~BIG.12." + size + ".part", data}}, {"~BIG.12." + size + ".part"},
       {{"~BIG.12." + size + ".part", data}}},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string tag = std::to_string(++round);
    const auto source = Volume("osrc" + tag + ".img", DriverKind::kFat, {{"KEEP.TXT", "kept"}});
    const auto destination = Volume("odst" + tag + ".img", DriverKind::kFat, c.destination);
    const std::vector<std::u16string> kept = MoveKeepThroughList(source, destination, DriverKind::kFat);
    std::vector<std::u16string> expectedKept;
    for (const std::string& name : c.kept) expectedKept.emplace_back(name.begin(), name.end());
    EXPECT_EQ(kept, expectedKept);
    auto moved = testkit::ReadFatFiles(destination);
    EXPECT_EQ(moved["KEEP.TXT"], "kept");
    moved.erase("KEEP.TXT");
    EXPECT_EQ(moved.size(), c.after.size());
    for (const auto& [name, bytes] : c.after) EXPECT_TRUE(moved.count(name) && moved.at(name) == bytes) << name;
    ExpectSound(DriverKind::kFat, destination);
    std::filesystem::remove(source);
    std::filesystem::remove(destination);
  }
}

// A file whose move ended while its blocks were put in order, with nothing
// else left to move from its folder: a whole volume whose root holds nothing
// more, or a split whose chosen file is gone (in the root or in a folder).
// The next run still finds the two pieces, puts them in order and names the
// file; pieces it cannot finish stay, are named, and the run does not end
// as though everything had moved.
TEST_F(MoverLeftoverTest, PiecesAreTakenUpWhenNothingElseOfTheirFolderMoves) {
  const std::string data = Bytes(3 * kBlock, 81);
  const std::string size = std::to_string(data.size());
  const std::string part = "~BIG.BIN." + size + ".part", blocks = "~BIG.BIN." + size + ".blks";
  // The ordered copy holds the file's first block; the block copy the last
  // two, from the end.
  const std::map<std::string, std::string> pieces{{blocks, data.substr(2 * kBlock) + data.substr(kBlock, kBlock)},
                                                  {part, data.substr(0, kBlock)}};
  struct Case {
    const char* what;
    std::vector<std::u16string> chosen;  // empty: the whole volume
    std::string folder;                  // where the pieces lie
    bool alone;                          // the block copy alone, whole: it cannot be told a move's
  };
  const Case cases[] = {
      {"whole volume, its root empty", {}, "", false},
      {"chosen file gone", {u"BIG.BIN"}, "", false},
      {"chosen file gone from a folder", {u"D\\BIG.BIN"}, "D/", false},
      {"whole volume, a block copy alone", {}, "", true},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string tag = std::to_string(++round);
    std::map<std::string, std::string> sourceFiles;
    if (!c.folder.empty()) sourceFiles.emplace(c.folder + "STAY.TXT", "stays");
    std::map<std::string, std::string> destinationFiles;
    if (c.alone)
      destinationFiles.emplace(blocks, data);
    else
      for (const auto& [name, bytes] : pieces) destinationFiles.emplace(c.folder + name, bytes);
    const auto source = Volume("psrc" + tag + ".img", DriverKind::kFat, sourceFiles);
    const auto destination = Volume("pdst" + tag + ".img", DriverKind::kFat, destinationFiles);
    const ListOutcome outcome = MoveThroughList(source, destination, DriverKind::kFat, c.chosen);
    const auto moved = testkit::ReadFatFiles(destination);
    if (c.alone) {
      EXPECT_EQ(outcome.status, ListStatus::kSomeLeft);
      EXPECT_EQ(outcome.kept, std::vector<std::u16string>{std::u16string(blocks.begin(), blocks.end())});
      EXPECT_EQ(moved, destinationFiles);
    } else {
      EXPECT_EQ(outcome.status, ListStatus::kAllMoved);
      EXPECT_TRUE(outcome.kept.empty());
      EXPECT_EQ(moved.size(), 1u);
      EXPECT_TRUE(moved.count(c.folder + "BIG.BIN") && moved.at(c.folder + "BIG.BIN") == data)
          << "the file is not whole";
    }
    ExpectSound(DriverKind::kFat, destination);
    std::filesystem::remove(source);
    std::filesystem::remove(destination);
  }
}

// A chunked move of D/BIG.BIN that finds no room to put its blocks in order
// keeps both pieces and names them; the list goes on with the other objects,
// but D stays on the source, empty as it is, so that the next run gathers it
// and finishes the file in D's destination folder.
TEST_F(MoverLeftoverTest, AFolderWhoseFileStayedInPiecesStaysForTheNextRun) {
  const std::string data = Bytes(2 * kBlock + 4321, 82);
  const auto source = Volume("hsrc.img", DriverKind::kFat, {{"D/BIG.BIN", data}, {"KEEP.TXT", "kept"}});
  const auto destination = Volume("hdst.img", DriverKind::kFat, {});
  {
    optest::DriverVolume src(source, DriverKind::kFat, NewCacheKey());
    optest::DriverVolume dst(destination, DriverKind::kFat, NewCacheKey());
    src.ReportFree(0);
    dst.ReportFree(8 * kMiB);
    ChosenList list(&src, &dst, true);
    ASSERT_TRUE(list.Start());
    list.SetStatus(ListStatus::kReady);
    SimpleMoverList& simple = *list.List();
    std::u16string temporary, blocks;
    for (int steps = 0; steps < 20 && temporary.empty(); ++steps) {
      ASSERT_TRUE(simple.Step());
      auto* file = dynamic_cast<MoverFile*>(simple.CurrentMover());
      if (file && file->Reordering()) {
        temporary = u"D\\" + file->TemporaryName();
        blocks = u"D\\" + file->BlocksName();
      }
    }
    ASSERT_FALSE(temporary.empty());
    // No room on the destination for the next piece, none on the source to
    // pass it through.
    dst.ReportFree(kMiB);
    for (int steps = 0; steps < 50 && simple.Step(); ++steps) {
    }
    EXPECT_EQ(simple.ListStatusValue(), ListStatus::kSomeLeft);
    EXPECT_EQ(simple.KeptTemporaries(), (std::vector<std::u16string>{temporary, blocks}));
    EXPECT_TRUE(src.Exists(u"D"));
    EXPECT_FALSE(src.Exists(u"KEEP.TXT"));
  }
  const ListOutcome next = MoveThroughList(source, destination, DriverKind::kFat, {});
  EXPECT_EQ(next.status, ListStatus::kAllMoved);
  EXPECT_TRUE(next.kept.empty());
  const auto moved = testkit::ReadFatFiles(destination);
  EXPECT_EQ(moved.size(), 2u);
  EXPECT_TRUE(moved.count("D/BIG.BIN") && moved.at("D/BIG.BIN") == data) << "the file is not whole";
  EXPECT_EQ(moved.at("KEEP.TXT"), "kept");
  {
    optest::DriverVolume src(source, DriverKind::kFat, NewCacheKey());
    EXPECT_FALSE(src.Exists(u"D"));
  }
  ExpectSound(DriverKind::kFat, source);
  ExpectSound(DriverKind::kFat, destination);
}

// Temporary names: the size is read back from the name, other names are not
// taken for one, and a long name is cut so that the temporary one fits.
TEST(TemporaryNames, CarryTheSizeAndFitTheLimit) {
  bool cut = true;
  const std::u16string stem = TemporaryStem(u"A.BIN", cut);
  EXPECT_FALSE(cut);
  struct Case {
    std::u16string name;
    bool parsed;
    std::uint64_t size;
  };
  const Case cases[] = {
      {TemporaryNameFor(stem, 0, 0), true, 0},
      {TemporaryNameFor(stem, 7, 18446744073709551615ull), true, 18446744073709551615ull},
      {u"~A.BIN.part", false, 0},          // no size
      {u"~A.BIN.012.part", false, 0},      // a leading zero
      {u"~A.BIN.100.5.part", false, 0},    // more than 99 copies
      {u"~A.BIN.18446744073709551616.part", false, 0},
      {u"~A.BINX.5.part", false, 0},       // another file's
      {u"~A.BIN.5.partial", false, 0},
  };
  for (const Case& c : cases) {
    std::uint64_t size = 1;
    EXPECT_EQ(ParseTemporaryName(stem, c.name, size), c.parsed) << std::string(c.name.begin(), c.name.end());
    if (c.parsed) EXPECT_EQ(size, c.size);
  }
  std::u16string longName(240, u'L');
  longName[224] = 0xD83D;  // a pair of surrogates across the cut
  longName[225] = 0xDE00;
  const std::u16string longStem = TemporaryStem(longName, cut);
  EXPECT_TRUE(cut);
  EXPECT_LE(TemporaryNameFor(longStem, 99, 18446744073709551615ull).size(), 255u);
  EXPECT_LT(longStem.back(), 0xD800);
}

}  // namespace
}  // namespace mover_leftover_test
