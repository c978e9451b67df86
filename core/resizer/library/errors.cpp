#include "core/resizer/library/errors.h"

#include "core/common/message_catalog.h"
#include "messages/core_resizer.h"

namespace resizer {

namespace {
Common::Error WithCause(Common::Error error, const Common::Error& cause) {
  if (!cause.IsEmpty()) error.AddError(cause);
  return error;
}
}  // namespace

Common::Error InternalError(const Common::ErrorLocation& where, Common::NarrowMessage text) {
  // The text lies in the loaded catalogue, so the record refers to it.
  return Common::Error::ErrorA(where, kInternalErrorId, Common::LocalizeText(text));
}

void ThrowInternalError(const Common::ErrorLocation& where, Common::NarrowMessage text) {
  throw InternalError(where, text);
}

Common::Error ReadError(const Common::ErrorLocation& where, const Common::Error& cause) {
  return WithCause(Common::Error(where, kReadErrorId, Msg::ResizerReadError), cause);
}

Common::Error WriteError(const Common::ErrorLocation& where, const Common::Error& cause) {
  return WithCause(Common::Error(where, kWriteErrorId, Msg::ResizerWriteError), cause);
}

Common::Error DiskFull(const Common::ErrorLocation& where) {
  return Common::Error(where, kDiskFullId, Msg::ResizerDiskFull);
}

Common::Error SnapshotFailed(const Common::ErrorLocation& where, const Common::Error& cause) {
  return WithCause(Common::Error(where, kSnapshotFailedId, Msg::ResizerSnapshotFailed), cause);
}

ResizerError::ResizerError(const Common::ErrorLocation& where, Common::MessageId id, Common::WideMessage text,
                           const Common::Error& cause)
    : Common::Error(WithCause(Common::Error(where, id, text), cause)) {}

#define CORVANE_RESIZER_ERROR_BODY(Name, Id, Text) \
  Name::Name(const Common::ErrorLocation& where, const Common::Error& cause) : Name(where, Id, Text, cause) {}

CORVANE_RESIZER_ERROR_BODY(NotEnoughMemory, kNotEnoughMemoryId, Msg::ResizerNotEnoughMemory)
CORVANE_RESIZER_ERROR_BODY(InvalidFileSystem, kInvalidFileSystemId, Msg::ResizerInvalidFormat)
CORVANE_RESIZER_ERROR_BODY(InvalidPartitionSize, kInvalidPartitionSizeId, Msg::ResizerInvalidPartitionSize)
CORVANE_RESIZER_ERROR_BODY(FormatImpossible, kFormatImpossibleId, Msg::ResizerFormatImpossible)
CORVANE_RESIZER_ERROR_BODY(ResizeImpossible, kResizeImpossibleId, Msg::ResizerResizeImpossible)
CORVANE_RESIZER_ERROR_BODY(ResizeRequired, kResizeImpossibleId, Msg::ResizerResizeImpossible)
CORVANE_RESIZER_ERROR_BODY(UnableToSetVolumeLabel, kUnableToSetVolumeLabelId, Msg::ResizerCannotSetLabel)
CORVANE_RESIZER_ERROR_BODY(UnsupportedFSVersion, kUnsupportedFSVersionId, Msg::ResizerUnsupportedVersion)
CORVANE_RESIZER_ERROR_BODY(CorruptFAT, kCorruptFATId, Msg::ResizerCorruptFat)
CORVANE_RESIZER_ERROR_BODY(CorruptDirectory, kCorruptDirectoryId, Msg::ResizerCorruptDirectory)
CORVANE_RESIZER_ERROR_BODY(InvalidFileSize, kInvalidFileSizeId, Msg::ResizerInvalidFileSize)
CORVANE_RESIZER_ERROR_BODY(UnsupportedFS, kUnsupportedFSId, Msg::ResizerUnsupportedFs)
CORVANE_RESIZER_ERROR_BODY(CorruptGroupDescriptor, kCorruptGroupDescriptorId, Msg::ResizerCorruptGroupDescriptor)
CORVANE_RESIZER_ERROR_BODY(CorruptInode, kCorruptInodeId, Msg::ResizerCorruptInode)
CORVANE_RESIZER_ERROR_BODY(InconsistentLinkCount, kInconsistentLinkCountId, Msg::ResizerInconsistentLinkCount)
CORVANE_RESIZER_ERROR_BODY(InvalidBlockList, kInvalidBlockListId, Msg::ResizerInvalidBlockList)
CORVANE_RESIZER_ERROR_BODY(CorruptBlockBitmap, kCorruptBlockBitmapId, Msg::ResizerCorruptBlockBitmap)
CORVANE_RESIZER_ERROR_BODY(CorruptInodeBitmap, kCorruptInodeBitmapId, Msg::ResizerCorruptInodeBitmap)
CORVANE_RESIZER_ERROR_BODY(CorruptMFTBitmap, kCorruptMFTBitmapId, Msg::ResizerCorruptMftBitmap)
CORVANE_RESIZER_ERROR_BODY(CorruptFileRecord, kCorruptFileRecordId, Msg::ResizerCorruptFileRecord)
CORVANE_RESIZER_ERROR_BODY(InvalidFileReference, kInvalidFileReferenceId, Msg::ResizerInvalidFileReference)
CORVANE_RESIZER_ERROR_BODY(CorruptAttributeList, kCorruptAttributeListId, Msg::ResizerCorruptAttributeList)
CORVANE_RESIZER_ERROR_BODY(CorruptRunList, kCorruptRunListId, Msg::ResizerCorruptRunList)
CORVANE_RESIZER_ERROR_BODY(CorruptNode, kCorruptNodeId, Msg::ResizerCorruptNode)
CORVANE_RESIZER_ERROR_BODY(UnfinishedTransactions, kUnfinishedTransactionsId, Msg::ResizerUnfinishedTransactions)
CORVANE_RESIZER_ERROR_BODY(Canceled, kCanceledId, Msg::ResizerCanceled)
CORVANE_RESIZER_ERROR_BODY(BadBlocks, kBadBlocksId, Msg::ResizerBadBlocks)
CORVANE_RESIZER_ERROR_BODY(CorruptIndex, kCorruptIndexId, Msg::ResizerCorruptIndex)
CORVANE_RESIZER_ERROR_BODY(LimitOf32Bit, kLimitOf32BitId, Msg::ResizerLimitOf32Bit)
CORVANE_RESIZER_ERROR_BODY(SectorSizeMismatch, kSectorSizeMismatchId, Msg::ResizerSectorSizeMismatch)

#undef CORVANE_RESIZER_ERROR_BODY

ErrorInSuperblock LargerThanPartition(const Common::ErrorLocation& where) {
  return ErrorInSuperblock(where, kInvalidPartitionSizeId, Msg::ResizerInvalidPartitionSize,
                           Common::Error(where, kInvalidPartitionSizeId, Msg::ResizerLargerThanPartition));
}

ErrorInSuperblock::ErrorInSuperblock(const Common::ErrorLocation& where, Common::MessageId id,
                                     Common::WideMessage text, const Common::Error& cause)
    : Common::Error(WithCause(Common::Error(where, id, text), cause)) {}

}  // namespace resizer
