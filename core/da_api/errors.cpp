#include "core/da_api/errors.h"

#include "messages/core_da_api.h"

namespace {

struct IdText {
  Common::MessageId id;
  Common::WideMessage text;
};

constexpr IdText kTexts[] = {
    {DaError::kNoContext, Msg::DaNoContext},
    {DaError::kNoFreeSpace, Msg::DaNoFreeSpace},
    {DaError::kNoCurrentDisk, Msg::DaNoCurrentDisk},
    {DaError::kNoImageBuilder, Msg::DaNoImageBuilder},
    {DaError::kNoFsLimits, Msg::DaNoFsLimits},
    {DaError::kInvalidProperty, Msg::DaInvalidProperty},
    {DaError::kNoCurrentPartition, Msg::DaNoCurrentPartition},
    {DaError::kFormatResizeError, Msg::DaFormatResizeError},
    {DaError::kNoDisk, Msg::DaNoDisk},
    {DaError::kNoFreeTableSlot, Msg::DaNoFreeTableSlot},
    {DaError::kCannotSetLabel, Msg::DaCannotSetLabel},
    {DaError::kStackUnderflow, Msg::DaStackUnderflow},
    {DaError::kCheckError, Msg::DaCheckError},
    {DaError::kInternalError, Msg::DaInternalError},
    {DaError::kInvalidFormatParams, Msg::DaInvalidFormatParams},
    {DaError::kContextNotFilled, Msg::DaContextNotFilled},
    {DaError::kNoCurrentMachine, Msg::DaNoCurrentMachine},
    {DaError::kBackupError, Msg::DaBackupError},
    {DaError::kDiskReadOnly, Msg::DaDiskReadOnly},
    {DaError::kUserPropertyError, Msg::DaUserPropertyError},
    {DaError::kWipeError, Msg::DaWipeError},
    {DaError::kStrIdUnspecific, Msg::DaStrIdUnspecific},
    {DaError::kStrIdInaccurate, Msg::DaStrIdInaccurate},
    {DaError::kStrIdUnspecificInaccurate, Msg::DaStrIdUnspecificInaccurate},
    {DaError::kNoLock, Msg::DaNoLock},
    {DaError::kNotInTemporaryMode, Msg::DaNotInTemporaryMode},
    {DaError::kSplitMergeUnknown, Msg::DaSplitMergeUnknown},
    {DaError::kSplitMergeNoSpace, Msg::DaSplitMergeNoSpace},
    {DaError::kSplitMergeNoSpaceRun, Msg::DaSplitMergeNoSpaceRun},
    {DaError::kSplitMergeEfs, Msg::DaSplitMergeEfs},
    {DaError::kSplitMergePrepare, Msg::DaSplitMergePrepare},
    {DaError::kSplitMergeSymlinks, Msg::DaSplitMergeSymlinks},
    {DaError::kLdmError, Msg::DaLdmError},
    {DaError::kNoStoragePool, Msg::DaNoStoragePool},
    {DaError::kNoVirtualFs, Msg::DaNoVirtualFs},
    {DaError::kArchiveCheckError, Msg::DaArchiveCheckError},
    {DaError::kPitCheckError, Msg::DaPitCheckError},
    {DaError::kRecoverError, Msg::DaRecoverError},
    {DaError::kComputerNotFound, Msg::DaComputerNotFound},
};

}  // namespace

Common::Error DaMakeError(const Common::ErrorLocation& where, Common::MessageId id) {
  for (const IdText& row : kTexts) {
    if (row.id == id) return Common::Error(where, id, row.text);
  }
  return Common::Error::ErrorNoText(where, id);
}
