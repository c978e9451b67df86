#include "core/fdisk/smopdisk.h"

#include <cstring>

#include "core/common/status_error.h"
#include "core/fdisk/computer.h"
#include "core/fdisk/engine.h"
#include "core/platform/drvgate/drvgate.h"
#include "messages/core_fdisk.h"
#include "messages/core_fdisk_windows_ids.h"
#include "messages/core_resizer_ids.h"

Common::Error smart_op_disk::GetName(const char16_t*& out) {
  out = name_.empty() ? nullptr : name_.c_str();
  return {};
}

Common::Error smart_op_disk::GetAltName(const char16_t*& out) {
  out = altName_.empty() ? nullptr : altName_.c_str();
  return {};
}

void smart_op_disk::Notify(std::uint64_t firstSector, std::uint64_t count) {
  da_computer* computer = GetComputer();
  if (!computer) computer = CurrentLocalComputer();
  if (!computer) return;
  // A notice to the platform that the sectors changed: the write itself is
  // done, and a notice that fails leaves nothing to undo.
  Common::Error ignored;
  if (IsVolumeDevice()) {
    ignored = computer->SbNotifyVolume(GetId());
  } else {
    ignored = computer->SbNotifyDisk(GetId(), firstSector, count);
  }
}

Common::Error smart_op_disk::OpInt(std::uint32_t, std::uint64_t, void*, std::uint64_t) {
  return Common::Error(CORVANE_HERE, Msg::Id::FdiskBaseOpInt, Msg::FdiskBaseOpInt);
}

Common::Error smart_op_disk::OpSmart(std::uint32_t op, std::uint64_t firstSector, void* buffer, std::uint64_t count) {
  Common::Error error = OpInt(op, firstSector, buffer, count);
  if (error.IsOk()) return error;
  if (op == Fdisk::kIoInvalidate) return error;
  // A transfer the device refused as a whole skips the sector-by-sector
  // recovery: the caller must see the transfer's own error.
  if (!error.FindCode(Msg::Id::ResizerTransferRefused).IsEmpty() ||
      !error.FindCode(Msg::Id::FdiskTransferRefused).IsEmpty()) {
    return error;
  }
  if (op == Fdisk::kIoRead && !error.FindCode(Msg::Id::WinVolBitLocker).IsEmpty()) return error;

  const std::uint32_t sectorBytes = GetSectorSize();
  auto* cursor = static_cast<std::uint8_t*>(buffer);
  std::uint64_t sector = firstSector;
  std::uint64_t left = count;
  while (left != 0) {
    if (op == Fdisk::kIoRead && cursor) std::memset(cursor, 0, sectorBytes);
    if (!gone_) gone_ = IsGone();
    if (gone_) {
      // The disk access library's status of a gone drive goes with it, so
      // that whoever reads the error learns that the disk went away.
      Common::Error removed(CORVANE_HERE, Msg::Id::FdiskIoDisabledRemoved, Msg::FdiskIoDisabledRemoved);
      removed.AddError(Common::MakeStatusError(drvgate::kDeviceNotConnected, CORVANE_HERE));
      return removed;
    }

    Common::Error sectorError = OpInt(op, sector, cursor, 1);
    if (sectorError.HasError() && !ignoreAll_) {
      const int answer = FdiskHooks::IoErrorPrompt(GetDiskNumber(), op, GetStartOffset() + sector, GetHolderId(),
                                                   sectorError);
      if (answer == kIoErrorAbort) return sectorError;
      if (answer == kIoErrorRetry) continue;  // the same sector again, without limit
      if (answer == kIoErrorIgnoreAll) ignoreAll_ = true;
    }
    // Passed over: a read keeps the zeros, a write leaves the sector alone.
    ++sector;
    if (cursor) cursor += sectorBytes;
    --left;
  }
  return {};
}
