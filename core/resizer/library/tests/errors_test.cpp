/*
 * Pins down what callers can observe of the resizer's error types: message id, text, chained cause
 * and the class a handler can catch. A table builds the errors one by one and compares id and
 * text, while the tests after it cover what a table can't show, namely lookup through the chain,
 * derivation between error classes and extra state that must survive a copy. Changing an id, a
 * text or a base class shows up here.
 */
#include "core/resizer/library/errors.h"

#include <gtest/gtest.h>

#include "messages/core_resizer.h"

#include <functional>
#include <string>

namespace resizer {
namespace {

// One expected error. The maker returns a plain Common::Error, so differently typed errors fit in
// one table; the derived class is lost on return, and with it the chance to test class matching
// here.
struct Row {
  std::function<Common::Error()> make;
  Common::MessageId id;
  const char16_t* text;
};

TEST(ResizerErrors, IdsAndTexts) {
  // The cause carries a code outside the ids listed below, so a wrapping error that reported its
  // cause's code instead of its own would fail its row.
  const Common::Error cause(CORVANE_HERE, 0x100C05, u"disk says no");
  // The makers that wrap the cause capture it by reference, which holds because it outlives the
  // table. ResizeImpossible and ResizeRequired share id 0x70008 and its text, so only their class
  // tells them apart.
  const Row rows[] = {
      {[] { return NotEnoughMemory(CORVANE_HERE); }, 0x70002, u"Not enough memory."},
      {[&] { return ReadError(CORVANE_HERE, cause); }, 0x70003, u"Read error."},
      {[&] { return WriteError(CORVANE_HERE, cause); }, 0x70004, u"Write error."},
      {[] { return InvalidFileSystem(CORVANE_HERE); }, 0x70005, u"Invalid format."},
      {[] { return InvalidPartitionSize(CORVANE_HERE); }, 0x70006, u"Invalid partition size."},
      {[] { return FormatImpossible(CORVANE_HERE); }, 0x70007, u"Formatting is unavailable."},
      {[] { return ResizeImpossible(CORVANE_HERE); }, 0x70008, u"Resizing is unavailable."},
      {[] { return ResizeRequired(CORVANE_HERE); }, 0x70008, u"Resizing is unavailable."},
      {[] { return UnableToSetVolumeLabel(CORVANE_HERE); }, 0x70009, u"Cannot set volume label."},
      {[] { return UnsupportedFSVersion(CORVANE_HERE); }, 0x7000A, u"Unsupported file system version."},
      {[] { return CorruptFAT(CORVANE_HERE); }, 0x7000B, u"FAT is corrupted."},
      {[] { return CorruptDirectory(CORVANE_HERE); }, 0x7000E, u"Directory is corrupted."},
      {[] { return InvalidFileSize(CORVANE_HERE); }, 0x7000F, u"Invalid file size."},
      {[] { return UnsupportedFS(CORVANE_HERE); }, 0x70010, u"Unsupported file system."},
      {[] { return CorruptGroupDescriptor(CORVANE_HERE); }, 0x70011, u"The group descriptor is corrupted."},
      {[] { return CorruptInode(CORVANE_HERE); }, 0x70012, u"I-node is corrupted."},
      {[] { return InconsistentLinkCount(CORVANE_HERE); }, 0x70013, u"Inconsistent link count."},
      {[] { return InvalidBlockList(CORVANE_HERE); }, 0x70014, u"Invalid block list."},
      {[] { return DiskFull(CORVANE_HERE); }, 0x70015, u"Disk is full."},
      {[] { return CorruptBlockBitmap(CORVANE_HERE); }, 0x70016, u"Block bitmap is corrupted."},
      {[] { return CorruptInodeBitmap(CORVANE_HERE); }, 0x70017, u"I-node bitmap is corrupted."},
      {[] { return CorruptMFTBitmap(CORVANE_HERE); }, 0x70018, u"MFT bitmap is corrupted."},
      {[] { return CorruptFileRecord(CORVANE_HERE); }, 0x70019, u"File record is corrupted."},
      {[] { return InvalidFileReference(CORVANE_HERE); }, 0x7001A, u"Invalid file reference."},
      {[] { return CorruptAttributeList(CORVANE_HERE); }, 0x7001B, u"Attribute list is corrupted."},
      {[] { return CorruptRunList(CORVANE_HERE); }, 0x7001C, u"Run list is corrupted."},
      {[] { return CorruptNode(CORVANE_HERE); }, 0x7001D, u"Node is corrupted."},
      {[] { return UnfinishedTransactions(CORVANE_HERE); }, 0x7001E, u"Journal contains unfinished transactions."},
      {[&] { return SnapshotFailed(CORVANE_HERE, cause); }, 0x70021, u"Failed to create volume snapshot."},
      {[] { return Canceled(CORVANE_HERE); }, 0x70022, u"Operation is canceled."},
      {[] { return BadBlocks(CORVANE_HERE); }, 0x70023, u"A partition with bad blocks cannot be resized."},
      {[] { return CorruptIndex(CORVANE_HERE); }, 0x70025, u"Index is corrupted."},
      {[] { return LimitOf32Bit(CORVANE_HERE); }, 0x70026, u"File system is too large for 32-bit version."},
      {[] { return SectorSizeMismatch(CORVANE_HERE); }, 0x7002D, u"Sector size mismatch."},
  };
  for (const Row& row : rows) {
    const Common::Error e = row.make();
    // The id is streamed in hex so that a failure message can be matched to its row.
    EXPECT_EQ(e.GetCode(), row.id) << std::hex << row.id;
    EXPECT_EQ(e.GetText(), std::u16string(row.text)) << std::hex << row.id;
  }
}

TEST(ResizerErrors, CauseIsChainedBelow) {
  const Common::Error cause(CORVANE_HERE, 0x100C05, u"disk says no");
  const CorruptNode e(CORVANE_HERE, cause);
  // An assertion rather than an expectation, because the next line dereferences the cause.
  ASSERT_NE(e.Head()->cause, nullptr);
  EXPECT_EQ(e.Head()->cause->messageId, 0x100C05u);
  // GetCode on the wrapper itself would give 0x70004; FindCode has to go down the chain to reach
  // the cause's 0x100C05.
  EXPECT_EQ(WriteError(CORVANE_HERE, cause).FindCode(0x100C05).GetCode(), 0x100C05u);
}

TEST(ResizerErrors, InternalErrorsAreNarrowEnglish) {
  // The message passed in supplies just the detail after the colon. The code stays the general
  // internal error id, so callers can't tell one internal error from another by code.
  const Common::Error e = InternalError(CORVANE_HERE, Msg::ResizerIntQueueOverflow);
  EXPECT_EQ(e.GetCode(), Msg::Id::ResizerInternalError);
  EXPECT_EQ(e.GetText(), u"Internal error: queue overflowed");
}

TEST(ResizerErrors, CaughtByClass) {
  // ResizeRequired reaches a ResizeImpossible handler.
  bool caught = false;
  try {
    throw ResizeRequired(CORVANE_HERE);
  } catch (const ResizeImpossible& e) {
    caught = e.GetCode() == Msg::Id::ResizerResizeImpossible;
  }
  EXPECT_TRUE(caught);
  // CorruptNode reaches its own handler and Common::Error, not CorruptDirectory.
  int which = 0;
  // The inner handler must let the exception pass. If CorruptNode derived from CorruptDirectory,
  // the inner handler would take it, the outer one would be skipped and which would end as 1.
  try {
    try {
      throw CorruptNode(CORVANE_HERE);
    } catch (const CorruptDirectory&) {
      which = 1;
    }
  } catch (const CorruptNode&) {
    which = 2;
  }
  EXPECT_EQ(which, 2);
  // The common base must match too, since a handler for Common::Error is how code catches resizer
  // errors without naming their classes.
  EXPECT_THROW(throw CorruptNode(CORVANE_HERE), Common::Error);
}

TEST(ResizerErrors, ErrorInSuperblockCopyKeepsKind) {
  ErrorInSuperblock e(CORVANE_HERE, Msg::Id::ResizerUnsupportedVersion, Common::WideMessage{0});
  EXPECT_EQ(e.detectedKind, 0u);
  // Any value other than the initial 0 would do: a copy that reset the field would then show.
  // Exception objects may be copied when thrown or stored, so the field has to travel along with
  // the code.
  e.detectedKind = 15;
  const ErrorInSuperblock copy = e;
  EXPECT_EQ(copy.detectedKind, 15u);
  EXPECT_EQ(copy.GetCode(), Msg::Id::ResizerUnsupportedVersion);
}

}  // namespace
}  // namespace resizer
