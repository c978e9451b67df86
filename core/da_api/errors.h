// Message ids of the façade's errors (facility 0x216) and the one way to make
// an error record with its text.
#pragma once

#include "core/common/error.h"

namespace DaError {
inline constexpr Common::MessageId kNoContext = 0x2160001;
inline constexpr Common::MessageId kNoFreeSpace = 0x2160002;
inline constexpr Common::MessageId kNoCurrentDisk = 0x2160003;
inline constexpr Common::MessageId kNoImageBuilder = 0x2160004;
inline constexpr Common::MessageId kNoFsLimits = 0x2160005;
inline constexpr Common::MessageId kInvalidProperty = 0x2160006;
inline constexpr Common::MessageId kNoCurrentPartition = 0x2160007;
inline constexpr Common::MessageId kFormatResizeError = 0x2160008;
inline constexpr Common::MessageId kNoDisk = 0x216000B;
inline constexpr Common::MessageId kNoFreeTableSlot = 0x216000C;
inline constexpr Common::MessageId kCannotSetLabel = 0x216000D;
inline constexpr Common::MessageId kStackUnderflow = 0x216000E;
inline constexpr Common::MessageId kCheckError = 0x216000F;
inline constexpr Common::MessageId kInternalError = 0x2160010;
inline constexpr Common::MessageId kInvalidFormatParams = 0x2160011;
inline constexpr Common::MessageId kContextNotFilled = 0x2160012;
inline constexpr Common::MessageId kNoCurrentMachine = 0x2160013;
// A value differs in consistency mode; the record has no text.
inline constexpr Common::MessageId kConsistency = 0x2160014;
inline constexpr Common::MessageId kBackupError = 0x2160015;
inline constexpr Common::MessageId kDiskReadOnly = 0x2160016;
inline constexpr Common::MessageId kUserPropertyError = 0x2160017;
inline constexpr Common::MessageId kWipeError = 0x2160018;
inline constexpr Common::MessageId kStrIdUnspecific = 0x2160019;
inline constexpr Common::MessageId kStrIdInaccurate = 0x216001A;
inline constexpr Common::MessageId kStrIdUnspecificInaccurate = 0x216001B;
inline constexpr Common::MessageId kNoLock = 0x216001C;
inline constexpr Common::MessageId kNotInTemporaryMode = 0x216001D;
inline constexpr Common::MessageId kSplitMergeUnknown = 0x216001F;
inline constexpr Common::MessageId kSplitMergeNoSpace = 0x2160020;
inline constexpr Common::MessageId kSplitMergeNoSpaceRun = 0x2160021;
inline constexpr Common::MessageId kSplitMergeSymlinks = 0x2160022;
inline constexpr Common::MessageId kSplitMergeEfs = 0x2160024;
inline constexpr Common::MessageId kSplitMergePrepare = 0x2160025;
inline constexpr Common::MessageId kLdmError = 0x2160027;
inline constexpr Common::MessageId kNoStoragePool = 0x216002A;
inline constexpr Common::MessageId kNoVirtualFs = 0x216002B;
inline constexpr Common::MessageId kArchiveCheckError = 0x216002C;
inline constexpr Common::MessageId kPitCheckError = 0x216002D;
inline constexpr Common::MessageId kRecoverError = 0x216002E;
// The operation error of a flush whose refresh did not complete; no text.
inline constexpr Common::MessageId kOperationIncomplete = 0x360001;
inline constexpr Common::MessageId kComputerNotFound = 0x101C05;
// Stands for the resizer's detection until the resizer library is linked.
}  // namespace DaError

// A one-record chain with the id and its catalogue text (none for ids
// without one).
Common::Error DaMakeError(const Common::ErrorLocation& where, Common::MessageId id);
