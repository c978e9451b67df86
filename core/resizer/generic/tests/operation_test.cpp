/*
 * Runs the resizer's entry points for detection, information reads, labels, resizes and parameter
 * checks against test processors in the slots of kinds 1 to 3. The start of an image decides which
 * processor accepts it, and globals such as gBehaviour and gSuperblockReads steer the processors
 * and record what they did. The caller's record links the calls: a read fills in its kind and
 * information, and a later label change or resize takes it as its source. The tests therefore
 * check the record and the changed flag as well as the returned error.
 */
#include "core/resizer/generic/operation.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "core/resizer/generic/kinds.h"
#include "core/resizer/generic/tests/test_processor.h"
#include "core/resizer/library/errors.h"
#include "testing/image_disk.h"
#include "testing/testkit.h"

namespace resizer {
namespace {

using test::gBehaviour;
using test::gSuperblockReads;
using test::MakeTest;
using test::ScopedKind;

constexpr std::uint64_t kSectors = 64;

// An image of kSectors sectors whose sector 0 starts with `kind` and `damaged`.
struct Fixture {
  explicit Fixture(std::uint8_t kind, std::uint8_t damaged = 0) {
    // Twice kSectors, so a copy of the whole source fits behind it without overlap.
    testkit::MakeSparseFile(dir / "disk.img", kSectors * 2 * 512);
    const std::uint8_t head[2] = {kind, damaged};
    testkit::WriteBytes(dir / "disk.img", 0, head, 2);
    disk = std::make_unique<testkit::ImageDisk>(dir / "disk.img");
    // The record holds a plain pointer to the disk, so it can be used only while the fixture
    // lives. Kind and candidate mask are left for each test to set.
    record.disk = disk.get();
    record.sectorSize = 512;
    record.partitionSectors = kSectors;
  }
  testkit::TempDir dir;
  std::unique_ptr<testkit::ImageDisk> disk;
  PartitionParameters record;
};

class Interpreter : public ::testing::Test {
 protected:
  void SetUp() override {
    // The globals outlive a test, so they are cleared here. gReadsOnlyAtRead is not among them;
    // the tests that check it set it first.
    gBehaviour = {};
    gSuperblockReads.clear();
    test::gServesLaterResize = false;
    RegisterNoFSProcessor();
  }
  // Kinds 1 to 3 are slots no processor of this build fills.
  ScopedKind k1{1, &MakeTest<1>}, k2{2, &MakeTest<2>}, k3{3, &MakeTest<3>};
};

std::uint32_t Bit(std::uint32_t kind) { return 1u << kind; }

TEST_F(Interpreter, CandidateMaskRules) {
  struct Case {
    const char* what;
    std::uint8_t onDisk;
    std::uint32_t kind;
    std::uint32_t mask;
    std::uint32_t detected;  // kind found, or ~0 for InvalidFileSystem
  };
  // Bit n of the mask stands for kind n. In the third row the disk holds 3, the record says 2 and
  // the mask is 0xC: kind 2 does not fit, then kind 3 does. An empty mask limits detection to the
  // record's own kind.
  const Case cases[] = {
      {"no candidates: own kind only, no fallback", 3, 2, 0, ~0u},
      {"no candidates: own kind that fits", 3, 3, 0, 3},
      {"own kind first, then the candidates", 3, 2, Bit(2) | Bit(3), 3},
      {"bit 0 and bits past 23 never take part", 3, 2, Bit(0) | 0x80000000u, ~0u},
      {"candidates with empty slots only: own kind", 3, 3, Bit(12), 3},
      {"kind 0 and no candidate fits: raw copy", 9, 0, Bit(1) | Bit(3), 0},
      {"kind set and no candidate fits: invalid", 9, 2, Bit(1) | Bit(3), ~0u},
  };
  for (const Case& c : cases) {
    Fixture f(c.onDisk);
    f.record.kind = c.kind;
    f.record.candidateKinds = c.mask;
    gSuperblockReads.clear();
    try {
      auto p = DetectSourceFSProcessor(f.record);
      // If detection succeeds where it should have thrown, the expected value is ~0 and no kind
      // equals it, so this line catches that case too.
      EXPECT_EQ(p->GetType(), c.detected) << c.what;
    } catch (const InvalidFileSystem&) {
      EXPECT_EQ(c.detected, ~0u) << c.what;
    }
    // A kind that is both the record's own and a candidate, as kind 2 is in the third row, must
    // still be tried just once.
    for (const auto& [kind, reads] : gSuperblockReads) EXPECT_LE(reads, 1) << c.what << " kind " << kind;
  }
}

TEST_F(Interpreter, DamagedHeaderStopsDetectionAndNamesItsKind) {
  // The second byte makes kind 2 claim the image but refuse its version. That is a different
  // outcome from InvalidFileSystem, after which detection goes on to other kinds.
  Fixture f(2, 1);
  f.record.candidateKinds = Bit(1) | Bit(2) | Bit(3);
  Common::Error e = QueryPartitionInfo(f.record);
  EXPECT_EQ(e.GetCode(), Msg::Id::ResizerUnsupportedVersion);
  EXPECT_EQ(f.record.kind, 2u);            // the destination record names the damaged kind
  EXPECT_EQ(f.record.error.GetCode(), Msg::Id::ResizerUnsupportedVersion);
  EXPECT_EQ(gSuperblockReads.count(3), 0u);  // detection stopped at kind 2
  // With the mask empty, a later call on this record tries its own kind alone.
  EXPECT_EQ(f.record.candidateKinds, 0u);
}

TEST_F(Interpreter, InformationReadFillsTheRecord) {
  Fixture f(3);
  f.record.candidateKinds = Bit(1) | Bit(3);
  ASSERT_TRUE(ReadControlStructures(f.record).IsOk());
  EXPECT_EQ(f.record.kind, 3u);
  EXPECT_EQ(f.record.fsSectors, kSectors);
  EXPECT_EQ(f.record.informationValid, 1);
  EXPECT_EQ(std::u16string(f.record.label), u"OLD");
}

TEST_F(Interpreter, CancelledInformationReadLeavesTheRecord) {
  Fixture f(3);
  std::uint8_t cancel = 1;
  f.record.cancelFlag = &cancel;
  f.record.candidateKinds = Bit(3);
  // Four characters and the terminator, two bytes each.
  std::memcpy(f.record.label, u"KEEP", 10);
  f.record.fileCount = 77;
  const PartitionParameters before = f.record;
  Common::Error e = QueryPartitionInfo(f.record);
  EXPECT_EQ(e.GetCode(), Msg::Id::ResizerCanceled);
  EXPECT_EQ(std::u16string(f.record.label), u"KEEP");
  EXPECT_EQ(f.record.fileCount, 77u);
  EXPECT_EQ(f.record.kind, before.kind);
  EXPECT_EQ(f.record.candidateKinds, before.candidateKinds);
  EXPECT_EQ(f.record.sectorSize, before.sectorSize);
  // The cancel is returned but not stored, unlike the unsupported version above. A stored error
  // would make CalculateCopyParameters refuse the record as a source.
  EXPECT_TRUE(f.record.error.IsEmpty());
}

TEST_F(Interpreter, LabelFallsBackToAFullCopyWithTheRecordsKind) {
  for (bool writes : {true, false}) {
    Fixture f(3);
    f.record.candidateKinds = Bit(3);
    ASSERT_TRUE(ReadControlStructures(f.record).IsOk());
    // The processor now cannot change the label in place, which forces the rewrite through a
    // resize; resizeWritesLabel decides whether that rewrite really stores the new label.
    gBehaviour.labelNeedsResize = true;
    gBehaviour.resizeWritesLabel = writes;
    TargetParameters target;
    target.setLabel = 1;
    std::memcpy(target.label, u"NEW NAME", 18);
    // Starts out true, so the final check proves that the call itself clears it.
    bool changed = true;
    Common::Error e = SetVolumeLabel(f.record, target, &changed);
    if (writes) {
      EXPECT_TRUE(e.IsOk());
      EXPECT_EQ(std::u16string(f.record.label), u"NEW NAME");
      EXPECT_EQ(f.record.kind, 3u);  // rewritten by its own kind, not the raw copy
    } else {
      // The old code reported success here with the label unchanged.
      EXPECT_EQ(e.GetCode(), Msg::Id::ResizerCannotSetLabel);
    }
    EXPECT_FALSE(changed);
  }
}

TEST_F(Interpreter, OverlappingMoveIgnoresCancelAndReportsChangedData) {
  Fixture f(3);
  f.record.candidateKinds = Bit(3);
  // The caller cancels while the move runs: a move over itself must not stop
  // half-way.
  std::uint8_t cancel = 0;
  f.record.cancelFlag = &cancel;
  gBehaviour.cancelDuringResize = &cancel;
  PartitionParameters destination = f.record;
  // The source covers sectors 0 to 63 and the destination 8 to 71, so sectors 8 to 63 belong to
  // both and a half-finished move would damage the source.
  destination.startSector = 8;
  TargetParameters target;
  target.kind = 3;
  bool changed = false;
  gBehaviour.failAfterWrites = 5;
  Common::Error e = ResizePartition(destination, f.record, target, &changed);
  EXPECT_EQ(e.GetCode(), Msg::Id::ResizerWriteError);  // not Canceled: cancellation was off
  EXPECT_TRUE(changed);
  gBehaviour.failAfterWrites = -1;
  gBehaviour.cancelDuringResize = nullptr;
  changed = true;
  // The first run may have left the flag set, and a set flag could cancel the second run before
  // its move begins.
  cancel = 0;
  destination.startSector = 8;
  EXPECT_TRUE(ResizePartition(destination, f.record, target, &changed).IsOk());
  // The flag does not simply mean that something was written: a completed move leaves it false,
  // while the move that broke off after its writes set it.
  EXPECT_FALSE(changed);
  EXPECT_EQ(destination.kind, 3u);
  EXPECT_EQ(destination.informationValid, 1);
}

// A processor read for information keeps nothing for a copy; one read for a
// resize does.
TEST_F(Interpreter, OnlyAResizeReadKeepsForTheCopy) {
  Fixture f(3);
  f.record.candidateKinds = Bit(3);
  // -1 means that no read has taken place; a read stores 1 when it is for information only and 0
  // when it must keep data for a copy.
  test::gReadsOnlyAtRead = -1;
  ASSERT_TRUE(ReadControlStructures(f.record).IsOk());
  EXPECT_EQ(test::gReadsOnlyAtRead, 1);
  test::gReadsOnlyAtRead = -1;
  f.record.informationValid = 0;
  PartitionParameters destination = f.record;
  destination.startSector = 8;
  TargetParameters target;
  target.kind = 3;
  ASSERT_TRUE(ResizePartition(destination, f.record, target, nullptr).IsOk());
  EXPECT_EQ(test::gReadsOnlyAtRead, 0);
}

// A full read kept for a later resize serves only a resize of exactly the
// place it read, and only once; a kind that cannot serve keeps nothing.
TEST_F(Interpreter, AKeptReadServesAResizeOfThePlaceItRead) {
  struct Case {
    const char* what;
    bool serves;
    std::uint64_t resizedStart;  // the start of the source the resize is given
    bool readAgain;
  };
  const Case cases[] = {
      {"same place", true, 0, false},
      {"another start", true, 2, true},
      {"a kind that keeps nothing", false, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f(3);
    // Puts the kind byte at sector 2 as well, so that the row with another start finds a file
    // system of kind 3 there when it reads again.
    testkit::WriteBytes(f.dir / "disk.img", 2 * 512, std::array<std::uint8_t, 1>{3}.data(), 1);
    f.record.candidateKinds = Bit(3);
    test::gServesLaterResize = c.serves;
    test::gReadsOnlyAtRead = -1;
    KeptRead kept;
    ASSERT_TRUE(ReadControlStructures(f.record, kept).IsOk());
    EXPECT_EQ(kept.Empty(), !c.serves);
    // A read that may serve a resize keeps what the resize needs.
    EXPECT_EQ(test::gReadsOnlyAtRead, c.serves ? 0 : 1);

    PartitionParameters source = f.record;
    source.startSector = c.resizedStart;
    // The end stays at sector 64: a start of 2 leaves 62 sectors.
    source.partitionSectors = kSectors - c.resizedStart;
    PartitionParameters destination = source;
    destination.startSector = kSectors;
    TargetParameters target;
    target.kind = 3;
    const int reads = gSuperblockReads[3];
    test::gReadsOnlyAtRead = -1;
    ASSERT_TRUE(ResizePartition(destination, source, target, nullptr, kept).IsOk());
    EXPECT_EQ(gSuperblockReads[3] != reads, c.readAgain);
    // Still -1 when the kept read served the resize, because no further read replaced the marker.
    EXPECT_EQ(test::gReadsOnlyAtRead, c.readAgain ? 0 : -1);
    // Also holds for the row with another start, where the kept read was filled but did not match:
    // a resize uses it up either way.
    EXPECT_TRUE(kept.Empty());
  }
}

TEST_F(Interpreter, EntriesCheckTheirInputs) {
  PartitionParameters none;
  TargetParameters target;
  target.kind = 3;
  PartitionParameters destination;
  // No source drive.
  Common::Error e = ResizePartition(destination, none, target, nullptr);
  EXPECT_EQ(e.GetCode(), Msg::Id::ResizerInternalError);
  EXPECT_EQ(e.GetText(), u"Internal error: source drive not specified");
  // A kind past the table.
  target.kind = 24;
  destination.sectorSize = 512;
  destination.partitionSectors = 100;
  EXPECT_EQ(CalculateParameters(destination, target).GetCode(), Msg::Id::ResizerInvalidFormat);
  // An empty slot.
  target.kind = 11;
  EXPECT_EQ(CalculateParameters(destination, target).GetCode(), Msg::Id::ResizerInvalidFormat);
  // A source of size 0.
  Fixture f(3);
  f.record.partitionSectors = 0;
  EXPECT_EQ(QueryPartitionInfo(f.record).GetCode(), Msg::Id::ResizerInvalidPartitionSize);
  // A copy from a source whose reading failed.
  Fixture g(3);
  g.record.kind = 3;
  g.record.error = InvalidFileSystem(CORVANE_HERE);
  target.kind = 3;
  // The caller gets the general refusal, not the error stored in the source record.
  EXPECT_EQ(CalculateCopyParameters(destination, g.record, target).GetCode(), Msg::Id::ResizerResizeImpossible);
}

TEST_F(Interpreter, SetDriveRestoresThePlacement) {
  Fixture f(3);
  f.record.startSector = 5;
  f.record.partitionSectors = 7;
  {
    // For the life of the scope the record covers the whole disk, here 128 sectors from 0; leaving
    // the block brings back the partition's own range.
    SetDrive scope(f.record, f.disk.get());
    EXPECT_EQ(f.record.startSector, 0u);
    EXPECT_EQ(f.record.partitionSectors, kSectors * 2);
  }
  EXPECT_EQ(f.record.startSector, 5u);
  EXPECT_EQ(f.record.partitionSectors, 7u);
  try {
    SetDrive scope(f.record, nullptr);
    ADD_FAILURE();
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetText(), u"Internal error: drive not specified");
  }
}

}  // namespace
}  // namespace resizer
