// Errors of the resizer. Every failure is a Common::Error of facility 7
// (0x700xx) with its catalogue text; the classes below let callers catch the
// failures they handle by type (detection catches InvalidFileSystem to try the
// next kind, the label operation ResizeRequired to fall back to a full copy).
// Each class only fixes the id and the text: a handler for Common::Error
// catches them all, and copying one keeps the same record chain.
#pragma once

#include <cstdint>

#include "core/common/error.h"
#include "core/common/message_slot.h"
#include "messages/core_resizer_ids.h"  // the ids of facility 7, Msg::Id::Resizer…

namespace resizer {

// An internal error (0x70001): a broken invariant of the resizer. Its text is
// narrow English and always begins "Internal error: ".
Common::Error InternalError(const Common::ErrorLocation& where, Common::NarrowMessage text);
[[noreturn]] void ThrowInternalError(const Common::ErrorLocation& where, Common::NarrowMessage text);
// A failed transfer (0x70003 / 0x70004) chaining the device's error.
Common::Error ReadError(const Common::ErrorLocation& where, const Common::Error& cause);
Common::Error WriteError(const Common::ErrorLocation& where, const Common::Error& cause);
// "Disk is full." (0x70015); it has no class of its own.
Common::Error DiskFull(const Common::ErrorLocation& where);
// A disk or snapshot request that failed (0x70021) chaining its error; returned
// as a value, never thrown by the class itself.
Common::Error SnapshotFailed(const Common::ErrorLocation& where, const Common::Error& cause);

// Base of the typed resizer errors: a Common::Error with a fixed id and text
// and an optional cause.
class ResizerError : public Common::Error {
 protected:
  ResizerError(const Common::ErrorLocation& where, Common::MessageId id, Common::WideMessage text,
               const Common::Error& cause);
};

#define CORVANE_RESIZER_ERROR_CLASS(Name, Base)                                            \
  class Name : public Base {                                                               \
   public:                                                                                 \
    explicit Name(const Common::ErrorLocation& where, const Common::Error& cause = {});    \
                                                                                           \
   protected:                                                                              \
    Name(const Common::ErrorLocation& where, Common::MessageId id, Common::WideMessage text, \
         const Common::Error& cause)                                                       \
        : Base(where, id, text, cause) {}                                                  \
  };

CORVANE_RESIZER_ERROR_CLASS(NotEnoughMemory, ResizerError)
CORVANE_RESIZER_ERROR_CLASS(InvalidFileSystem, ResizerError)
CORVANE_RESIZER_ERROR_CLASS(InvalidPartitionSize, ResizerError)
CORVANE_RESIZER_ERROR_CLASS(FormatImpossible, ResizerError)
CORVANE_RESIZER_ERROR_CLASS(ResizeImpossible, ResizerError)
// The change cannot be made in place (a label that needs a bigger directory);
// a full copy can make it. Caught as ResizeImpossible too.
CORVANE_RESIZER_ERROR_CLASS(ResizeRequired, ResizeImpossible)
CORVANE_RESIZER_ERROR_CLASS(UnableToSetVolumeLabel, ResizerError)
CORVANE_RESIZER_ERROR_CLASS(UnsupportedFSVersion, ResizerError)
CORVANE_RESIZER_ERROR_CLASS(CorruptFAT, ResizerError)
CORVANE_RESIZER_ERROR_CLASS(CorruptDirectory, ResizerError)
CORVANE_RESIZER_ERROR_CLASS(InvalidFileSize, ResizerError)
CORVANE_RESIZER_ERROR_CLASS(UnsupportedFS, ResizerError)
CORVANE_RESIZER_ERROR_CLASS(CorruptGroupDescriptor, ResizerError)
CORVANE_RESIZER_ERROR_CLASS(CorruptInode, ResizerError)
CORVANE_RESIZER_ERROR_CLASS(InconsistentLinkCount, ResizerError)
CORVANE_RESIZER_ERROR_CLASS(InvalidBlockList, ResizerError)
CORVANE_RESIZER_ERROR_CLASS(CorruptBlockBitmap, ResizerError)
CORVANE_RESIZER_ERROR_CLASS(CorruptInodeBitmap, ResizerError)
CORVANE_RESIZER_ERROR_CLASS(CorruptMFTBitmap, ResizerError)
CORVANE_RESIZER_ERROR_CLASS(CorruptFileRecord, ResizerError)
CORVANE_RESIZER_ERROR_CLASS(InvalidFileReference, ResizerError)
CORVANE_RESIZER_ERROR_CLASS(CorruptAttributeList, ResizerError)
CORVANE_RESIZER_ERROR_CLASS(CorruptRunList, ResizerError)
CORVANE_RESIZER_ERROR_CLASS(CorruptNode, ResizerError)
CORVANE_RESIZER_ERROR_CLASS(UnfinishedTransactions, ResizerError)
CORVANE_RESIZER_ERROR_CLASS(Canceled, ResizerError)
CORVANE_RESIZER_ERROR_CLASS(BadBlocks, ResizerError)
CORVANE_RESIZER_ERROR_CLASS(CorruptIndex, ResizerError)
CORVANE_RESIZER_ERROR_CLASS(LimitOf32Bit, ResizerError)
CORVANE_RESIZER_ERROR_CLASS(SectorSizeMismatch, ResizerError)

#undef CORVANE_RESIZER_ERROR_CLASS

// A damaged header of a recognised kind. The id and text come from the raising
// site (processors use 0x70005, 0x70006, 0x7000A and 0x70026 with their
// texts); the interpreter fills `detectedKind` with the kind whose header it
// was, so detection stops there instead of trying the next kind.
class ErrorInSuperblock : public Common::Error {
 public:
  ErrorInSuperblock(const Common::ErrorLocation& where, Common::MessageId id, Common::WideMessage text,
                    const Common::Error& cause = {});
  std::uint32_t detectedKind = 0;
};

// "Invalid partition size." of a boot sector or superblock that counts more
// sectors than its partition holds (a resize cut off in the middle can leave
// one), with that cause chained.
ErrorInSuperblock LargerThanPartition(const Common::ErrorLocation& where);

}  // namespace resizer
