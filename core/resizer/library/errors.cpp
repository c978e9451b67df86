/*
 * Builds the errors that the resizer returns or throws. Each pairs the location handed in by the
 * caller with a message id and its text, and a lower-level cause, where there is one, is attached
 * through WithCause. The plain functions return a Common::Error for callers that pass results
 * along, while the named types let a handler tell failures apart by type. ThrowInternalError is
 * the one function here that throws; the others leave that to the caller.
 */
#include "core/resizer/library/errors.h"

#include "core/common/message_catalog.h"
#include "messages/core_resizer.h"

namespace resizer {

namespace {
// An empty cause adds nothing, so callers can pass one on without testing it first. The error is
// taken by value, so the chaining works on a copy and the caller's cause is left as it was.
Common::Error WithCause(Common::Error error, const Common::Error& cause) {
  if (!cause.IsEmpty()) error.AddError(cause);
  return error;
}
}  // namespace

// The id is the same for all internal errors; the text passed in tells one broken assumption from
// another.
Common::Error InternalError(const Common::ErrorLocation& where, Common::NarrowMessage text) {
  // The text lies in the loaded catalogue, so the record refers to it.
  return Common::Error::ErrorA(where, Msg::Id::ResizerInternalError, Common::LocalizeText(text));
}

// For code that has no error to return, such as the index checks of BlockRemapTable. What is
// thrown is a plain Common::Error, so a handler for that type catches it.
void ThrowInternalError(const Common::ErrorLocation& where, Common::NarrowMessage text) {
  throw InternalError(where, text);
}

// The general read message comes first and the device's own error follows as its cause, so both
// the failed step and the reason are kept.
Common::Error ReadError(const Common::ErrorLocation& where, const Common::Error& cause) {
  return WithCause(Common::Error(where, Msg::Id::ResizerReadError, Msg::ResizerReadError), cause);
}

Common::Error WriteError(const Common::ErrorLocation& where, const Common::Error& cause) {
  return WithCause(Common::Error(where, Msg::Id::ResizerWriteError, Msg::ResizerWriteError), cause);
}

// Takes no cause, as running out of space is found by the resizer itself and not reported from
// below.
Common::Error DiskFull(const Common::ErrorLocation& where) {
  return Common::Error(where, Msg::Id::ResizerDiskFull, Msg::ResizerDiskFull);
}

Common::Error SnapshotFailed(const Common::ErrorLocation& where, const Common::Error& cause) {
  return WithCause(Common::Error(where, Msg::Id::ResizerSnapshotFailed, Msg::ResizerSnapshotFailed), cause);
}

// The chain is complete before the base is constructed from it, so a derived type has nothing to
// add in its own body.
ResizerError::ResizerError(const Common::ErrorLocation& where, Common::MessageId id, Common::WideMessage text,
                           const Common::Error& cause)
    : Common::Error(WithCause(Common::Error(where, id, text), cause)) {}

// Defines the constructor that takes a location and a cause. It delegates to the four-argument
// constructor of the same type, filling in the fixed id and text, so throwing code names just the
// type.
#define CORVANE_RESIZER_ERROR_BODY(Name, Id, Text) \
  Name::Name(const Common::ErrorLocation& where, const Common::Error& cause) : Name(where, Id, Text, cause) {}

// Each line ties a type to its id and text. ResizeImpossible and ResizeRequired share both, so a
// handler can tell those two apart by type but not by message id.
CORVANE_RESIZER_ERROR_BODY(NotEnoughMemory, Msg::Id::ResizerNotEnoughMemory, Msg::ResizerNotEnoughMemory)
CORVANE_RESIZER_ERROR_BODY(InvalidFileSystem, Msg::Id::ResizerInvalidFormat, Msg::ResizerInvalidFormat)
CORVANE_RESIZER_ERROR_BODY(InvalidPartitionSize, Msg::Id::ResizerInvalidPartitionSize, Msg::ResizerInvalidPartitionSize)
CORVANE_RESIZER_ERROR_BODY(FormatImpossible, Msg::Id::ResizerFormatImpossible, Msg::ResizerFormatImpossible)
CORVANE_RESIZER_ERROR_BODY(ResizeImpossible, Msg::Id::ResizerResizeImpossible, Msg::ResizerResizeImpossible)
CORVANE_RESIZER_ERROR_BODY(ResizeRequired, Msg::Id::ResizerResizeImpossible, Msg::ResizerResizeImpossible)
CORVANE_RESIZER_ERROR_BODY(UnableToSetVolumeLabel, Msg::Id::ResizerCannotSetLabel, Msg::ResizerCannotSetLabel)
CORVANE_RESIZER_ERROR_BODY(UnsupportedFSVersion, Msg::Id::ResizerUnsupportedVersion, Msg::ResizerUnsupportedVersion)
CORVANE_RESIZER_ERROR_BODY(CorruptFAT, Msg::Id::ResizerCorruptFat, Msg::ResizerCorruptFat)
CORVANE_RESIZER_ERROR_BODY(CorruptDirectory, Msg::Id::ResizerCorruptDirectory, Msg::ResizerCorruptDirectory)
CORVANE_RESIZER_ERROR_BODY(InvalidFileSize, Msg::Id::ResizerInvalidFileSize, Msg::ResizerInvalidFileSize)
CORVANE_RESIZER_ERROR_BODY(UnsupportedFS, Msg::Id::ResizerUnsupportedFs, Msg::ResizerUnsupportedFs)
CORVANE_RESIZER_ERROR_BODY(CorruptGroupDescriptor, Msg::Id::ResizerCorruptGroupDescriptor,
                           Msg::ResizerCorruptGroupDescriptor)
CORVANE_RESIZER_ERROR_BODY(CorruptInode, Msg::Id::ResizerCorruptInode, Msg::ResizerCorruptInode)
CORVANE_RESIZER_ERROR_BODY(InconsistentLinkCount, Msg::Id::ResizerInconsistentLinkCount,
                           Msg::ResizerInconsistentLinkCount)
CORVANE_RESIZER_ERROR_BODY(InvalidBlockList, Msg::Id::ResizerInvalidBlockList, Msg::ResizerInvalidBlockList)
CORVANE_RESIZER_ERROR_BODY(CorruptBlockBitmap, Msg::Id::ResizerCorruptBlockBitmap, Msg::ResizerCorruptBlockBitmap)
CORVANE_RESIZER_ERROR_BODY(CorruptInodeBitmap, Msg::Id::ResizerCorruptInodeBitmap, Msg::ResizerCorruptInodeBitmap)
CORVANE_RESIZER_ERROR_BODY(CorruptMFTBitmap, Msg::Id::ResizerCorruptMftBitmap, Msg::ResizerCorruptMftBitmap)
CORVANE_RESIZER_ERROR_BODY(CorruptFileRecord, Msg::Id::ResizerCorruptFileRecord, Msg::ResizerCorruptFileRecord)
CORVANE_RESIZER_ERROR_BODY(InvalidFileReference, Msg::Id::ResizerInvalidFileReference, Msg::ResizerInvalidFileReference)
CORVANE_RESIZER_ERROR_BODY(CorruptAttributeList, Msg::Id::ResizerCorruptAttributeList, Msg::ResizerCorruptAttributeList)
CORVANE_RESIZER_ERROR_BODY(CorruptRunList, Msg::Id::ResizerCorruptRunList, Msg::ResizerCorruptRunList)
CORVANE_RESIZER_ERROR_BODY(CorruptNode, Msg::Id::ResizerCorruptNode, Msg::ResizerCorruptNode)
CORVANE_RESIZER_ERROR_BODY(UnfinishedTransactions, Msg::Id::ResizerUnfinishedTransactions,
                           Msg::ResizerUnfinishedTransactions)
CORVANE_RESIZER_ERROR_BODY(Canceled, Msg::Id::ResizerCanceled, Msg::ResizerCanceled)
CORVANE_RESIZER_ERROR_BODY(BadBlocks, Msg::Id::ResizerBadBlocks, Msg::ResizerBadBlocks)
CORVANE_RESIZER_ERROR_BODY(CorruptIndex, Msg::Id::ResizerCorruptIndex, Msg::ResizerCorruptIndex)
CORVANE_RESIZER_ERROR_BODY(LimitOf32Bit, Msg::Id::ResizerLimitOf32Bit, Msg::ResizerLimitOf32Bit)
CORVANE_RESIZER_ERROR_BODY(SectorSizeMismatch, Msg::Id::ResizerSectorSizeMismatch, Msg::ResizerSectorSizeMismatch)

#undef CORVANE_RESIZER_ERROR_BODY

ErrorInSuperblock LargerThanPartition(const Common::ErrorLocation& where) {
  // Two records with one id: the outer one carries the general text about an invalid partition
  // size, and its cause carries the specific text that the file system is larger than the
  // partition. Code that tests the id sees the same value at either level.
  return ErrorInSuperblock(where, Msg::Id::ResizerInvalidPartitionSize, Msg::ResizerInvalidPartitionSize,
                           Common::Error(where, Msg::Id::ResizerInvalidPartitionSize, Msg::ResizerLargerThanPartition));
}

// Built on Common::Error directly and not on ResizerError, so a handler for ResizerError does not
// catch it. The id and text come from the caller, unlike the types above, whose messages are
// fixed.
ErrorInSuperblock::ErrorInSuperblock(const Common::ErrorLocation& where, Common::MessageId id,
                                     Common::WideMessage text, const Common::Error& cause)
    : Common::Error(WithCause(Common::Error(where, id, text), cause)) {}

}  // namespace resizer
