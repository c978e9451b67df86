/*
 * Presents a drive of the disk access library to the classic model as a plain disk. The
 * constructor reads the drive's info once, rejects drives it cannot use, and then sets geometry,
 * size, names and identity from it; the later calls go through the same handle. The object owns
 * that handle: Close or the destructor gives it back, and a handle of 0 means closed. Library
 * failures come back as a model error with the library's status added to it. The last function
 * works from the other side and finds the drive under a volume by walking the computer's disk
 * list.
 */
#include "core/fdisk/disk_w.h"

#include <algorithm>
#include <cstring>

#include "core/common/guid.h"
#include "core/common/trace.h"
#include "core/fdisk/comput_l.h"
#include "core/fdisk/computer.h"
#include "core/fdisk/holder.h"
#include "core/fdisk/ss/storage_spaces_helper_win.h"
#include "core/fdisk/volume.h"
#include "core/fdisk/ver2/arch/windows/win_errors.h"
#include "messages/core_fdisk_windows.h"

namespace {

// The length of a NUL-terminated text inside a fixed field.
template <typename Char, std::size_t N>
std::size_t FieldLength(const Char (&field)[N]) {
  // The bound N ends the scan when the field is full and has no terminator: in a field of 4, "ab"
  // gives 2 and "abcd" gives 4.
  std::size_t n = 0;
  while (n < N && field[n] != 0) ++n;
  return n;
}

}  // namespace

// The disk belongs to the local computer once the computer lists it: a disk
// that names a computer whose list does not hold it would be unlinked from that
// list when it is destroyed.
local_disk::local_disk() = default;

disk_w::disk_w(drvgate::Handle handle, std::uint32_t driveNumber, bool biosSwitch, Common::Error& error)
    : handle_(handle), driveNumber_(driveNumber) {
  // The first failing check sets `error` and returns. handle_ is already set by then, so
  // destroying the rejected object closes the handle, and the caller must not close it as well.
  error = {};
  info_ = drvgate::DriveInfo{};
  if (const drvgate::Status status = drvgate::sbGetDriveInfo(handle_, &info_); status != drvgate::kSuccess) {
    error = Fdisk::AddKstatusError(Common::Error(CORVANE_HERE, Msg::Id::WinDriveInfo, Msg::WinDriveInfo), status);
    return;
  }
  if ((info_.flags & OfflineDriveMask()) != 0) {
    error = Common::Error(CORVANE_HERE, Msg::Id::WinDriveOffline, Msg::WinDriveOffline);
    return;
  }
  if (info_.sectorsPerTrack == 0) {
    error = Common::Error(CORVANE_HERE, Msg::Id::WinDriveZeroTrack, Msg::WinDriveZeroTrack);
    return;
  }
  // Keeps sectorCount - 1, used below as the last sector, from going under zero.
  if (info_.sectorCount == 0) {
    error = Common::Error(CORVANE_HERE, Msg::Id::WinDriveZeroSize, Msg::WinDriveZeroSize);
    return;
  }
  if ((info_.flags & drvgate::kDriveSkip) != 0) {
    error = Common::Error(CORVANE_HERE, Msg::Id::WinDriveSkipped, Msg::WinDriveSkipped);
    return;
  }

  // The geometry is stored as sectors per track and highest head number, both in a byte. Heads are
  // held to 1 to 256, so 256 becomes 255 and an unreported 0 becomes head 0; sectors stop at 63,
  // the most a six-bit CHS sector field can hold.
  const std::uint32_t heads = std::min<std::uint32_t>(info_.heads == 0 ? 1 : info_.heads, 256);
  const std::uint32_t spt = std::min<std::uint32_t>(info_.sectorsPerTrack, 63);
  SetCHSGeometry(static_cast<std::uint8_t>(spt), static_cast<std::uint8_t>(heads - 1));
  SetLastSector(info_.sectorCount - 1);

  // Only numbers 0x80 to 0xFF are taken as BIOS hard disks; other drives keep the library's
  // geometry and get no reported BIOS number.
  if (info_.biosNumber >= 0x80 && info_.biosNumber <= 0xFF) {
    // The low six bits hold the sector count, so 0xFF gives 63. A count of 0 leaves the geometry
    // set above in place. biosHead is already the highest head number, so nothing is subtracted.
    if ((info_.flags & drvgate::kDriveBiosValid) != 0 && (info_.biosSector & 63) != 0) {
      SetCHSGeometry(info_.biosSector & 63, info_.biosHead);
    }
    // The comparison with the whole mask asks for every bit of it, not just one. The block holds
    // extBiosValue1 low byte first (0x1234 is stored as 0x34, 0x12), then extBiosValue2, then the
    // parameters from byte 3, which must fit in the 30 bytes left.
    if ((info_.flags & drvgate::kDriveExtBiosValid) == drvgate::kDriveExtBiosValid) {
      extBios_[0] = static_cast<std::uint8_t>(info_.extBiosValue1);
      extBios_[1] = static_cast<std::uint8_t>(info_.extBiosValue1 >> 8);
      extBios_[2] = info_.extBiosValue2;
      std::memcpy(extBios_ + 3, info_.extBiosParams, sizeof info_.extBiosParams);
      hasExtBios_ = true;
    }
    SetReportedBiosNumber(static_cast<std::uint8_t>(info_.biosNumber));
    (void)biosSwitch;
  }
  // The cylinder count always follows the size with the geometry in force.
  SetLastSector(info_.sectorCount - 1);

  // Unlike the checks above, a refused sector size does not return: the remaining setup still
  // runs, but `error` stays set and the object must still be discarded.
  if (Common::Error sizeError = SetSectorSize(info_.sectorSize); sizeError.HasError()) {
    error = Common::Error(CORVANE_HERE, Msg::Id::WinDriveSectorSize, Msg::WinDriveSectorSize);
    error.AddError(sizeError);
  }

  SetModelName(info_.identity, FieldLength(info_.identity));
  const std::u16string name(info_.name, FieldLength(info_.name));
  SetNames(name, name);
  // With a library below 141 or an empty field storageId_ stays empty, which also skips the
  // storage space lookup below.
  if (DiskLibraryVersion() >= 141 && info_.storageId[0] != 0) {
    storageId_.assign(info_.storageId, FieldLength(info_.storageId));
  }
  SetIdentity(info_.busType, 0, 0, 0);
  SetReportedPhysicalSector(info_.alignmentOffset, info_.physicalSectorSize);
  SetPresent(true);

  // Identify data is optional: when the query fails the drive is used without it and no error is
  // set.
  std::uint8_t identify[512] = {};
  if (drvgate::sbQueryDriveIdentify(handle_, 1, identify, sizeof identify) == drvgate::kSuccess) {
    ApplyIdentifyData(identify);
  }

  // A storage identifier "{GUID}" names a storage space when the Storage
  // Spaces control device knows it.
  if (storageId_.size() > 1) {
    // Takes the characters after the first one up to the closing brace, so "{12ab}" gives "12ab".
    // Characters outside ASCII become '?' instead of being cut down to a misleading byte.
    std::string narrow;
    for (std::size_t i = 1; i < storageId_.size() && storageId_[i] != u'}'; ++i) {
      narrow.push_back(storageId_[i] < 0x80 ? static_cast<char>(storageId_[i]) : '?');
    }
    Common::Guid guid;
    if (Common::StringToGuid(guid, narrow.c_str())) {
      StorageSpacesHelper helper;
      Common::Error helperError = helper.Initialize();
      if (helperError.IsOk()) {
        bool isSpace = false;
        helperError = helper.IsStorageSpace(guid, isSpace);
        if (helperError.IsOk()) {
          storageSpace_ = isSpace;
          if (isSpace) storageSpaceGuid_ = guid.ToBytes();
        }
      }
      // A failed lookup is only logged. storageSpace_ stays false and the drive remains usable as
      // an ordinary one.
      if (helperError.HasError()) Common::Trace::LogError(3, helperError);
    }
  }
}

std::u16string disk_w::DriveName() const { return std::u16string(info_.name, FieldLength(info_.name)); }

// Close sets the handle to 0, so a drive closed earlier is not closed a second time here. The
// status is dropped because a destructor cannot report it.
disk_w::~disk_w() {
  if (handle_ != 0) drvgate::sbClose(handle_);
  handle_ = 0;
  driveNumber_ = 0;
}

// Transfers check the buffer first and then the handle, so after Close they fail with an error of
// their own and the library is not called.
Common::Error disk_w::OpInt(std::uint32_t op, std::uint64_t firstSector, void* buffer, std::uint64_t count) {
  switch (op) {
    case Fdisk::kIoRead: {
      if (!buffer) return Common::Error(CORVANE_HERE, Msg::Id::WinDriveReadNoBuffer, Msg::WinDriveReadNoBuffer);
      if (handle_ == 0) return Common::Error(CORVANE_HERE, Msg::Id::WinDriveReadNoHandle, Msg::WinDriveReadNoHandle);
      const drvgate::Status status = drvgate::sbReadDrive(handle_, firstSector, count, buffer);
      if (status != drvgate::kSuccess) {
        return Fdisk::AddKstatusError(Common::Error(CORVANE_HERE, Msg::Id::WinDriveRead, Msg::WinDriveRead), status);
      }
      return {};
    }
    case Fdisk::kIoWrite: {
      if (!buffer) return Common::Error(CORVANE_HERE, Msg::Id::WinDriveWriteNoBuffer, Msg::WinDriveWriteNoBuffer);
      if (handle_ == 0) return Common::Error(CORVANE_HERE, Msg::Id::WinDriveWriteNoHandle, Msg::WinDriveWriteNoHandle);
      const drvgate::Status status = drvgate::sbWriteDrive(handle_, firstSector, count, buffer);
      if (status != drvgate::kSuccess) {
        return Fdisk::AddKstatusError(Common::Error(CORVANE_HERE, Msg::Id::WinDriveWrite, Msg::WinDriveWrite), status);
      }
      return {};
    }
    case Fdisk::kIoInvalidate: {
      // This test comes before the handle check: in this mode invalidation succeeds even on a
      // closed drive.
      if (AutopartMode()) return {};
      if (handle_ == 0) return Common::Error(CORVANE_HERE, Msg::Id::WinDriveInvalidateNoHandle, Msg::WinDriveInvalidateNoHandle);
      const drvgate::Status status = drvgate::sbInvalidateDrive(handle_, 0);
      if (status != drvgate::kSuccess) {
        // The change is recorded as pending before the error is returned, so it is noted even if
        // the caller ignores the result.
        SetLocalPendingChange();
        return Fdisk::AddKstatusError(Common::Error(CORVANE_HERE, Msg::Id::WinDriveInvalidate, Msg::WinDriveInvalidate), status);
      }
      return {};
    }
    default:
      return Common::Error(CORVANE_HERE, Msg::Id::WinDriveUnknownOp, Msg::WinDriveUnknownOp);
  }
}

// Asks the library again instead of using info_, which dates from construction, so a drive that
// went offline since then is noticed. A closed handle or a failed query counts as gone, and `info`
// is read only after a successful query.
bool disk_w::IsGone() {
  drvgate::DriveInfo info;
  if (handle_ == 0 || drvgate::sbGetDriveInfo(handle_, &info) != drvgate::kSuccess) return true;
  return (info.flags & OfflineDriveMask()) != 0;
}

Common::Error disk_w::Close() {
  if (handle_ == 0) return {};
  const drvgate::Status status = drvgate::sbClose(handle_);
  // The handle is cleared even when the library reports a failure, so neither a second Close nor
  // the destructor tries again. The drive number also becomes 0, which GetId and GetListPosition
  // then return.
  handle_ = 0;
  driveNumber_ = 0;
  if (status != drvgate::kSuccess) {
    return Fdisk::AddKstatusError(Common::Error(CORVANE_HERE, Msg::Id::WinDriveClose, Msg::WinDriveClose), status);
  }
  return {};
}

Common::Error disk_w::Disable() {
  const drvgate::Status status = drvgate::sbMakeDriveInvisible(handle_);
  // Marked pending whether or not the call succeeded.
  SetLocalPendingChange();
  if (status != drvgate::kSuccess) {
    return Fdisk::AddKstatusError(Common::Error(CORVANE_HERE, Msg::Id::WinDriveDisable, Msg::WinDriveDisable), status);
  }
  return {};
}

Common::Error disk_w::LockDrive(const char16_t* ownerText, bool textOwned) {
  (void)textOwned;
  // Clears the name left by an earlier failure, so LockOwner stays empty after a success or when
  // the owner cannot be read.
  lockOwner_.clear();
  const drvgate::Status status = drvgate::sbLockDrive(handle_, 2, ownerText);
  if (status == drvgate::kSuccess) return {};
  std::uint32_t bytes = 0;
  // The first call, without a buffer, asks for the size in bytes; the second fills the text. A
  // size of 12 bytes makes room for 6 UTF-16 units. Whatever these calls return, the error below
  // carries the status of the lock itself.
  if (drvgate::sbGetLockDriveOwner(handle_, nullptr, &bytes) == drvgate::kSuccess && bytes > 0) {
    std::u16string owner(bytes / 2, u'\0');
    if (!owner.empty() && drvgate::sbGetLockDriveOwner(handle_, owner.data(), &bytes) == drvgate::kSuccess) {
      // Forces a terminator into the last unit, so the length scan ends inside the buffer even if
      // the library returned none.
      owner.back() = u'\0';
      owner.resize(std::char_traits<char16_t>::length(owner.c_str()));
      lockOwner_ = owner;
    }
  }
  return Fdisk::AddKstatusError(Common::Error(CORVANE_HERE, Msg::Id::WinDriveLock, Msg::WinDriveLock), status);
}

Common::Error disk_w::UnlockDrive() {
  const drvgate::Status status = drvgate::sbUnlockDrive(handle_);
  if (status != drvgate::kSuccess) {
    return Fdisk::AddKstatusError(Common::Error(CORVANE_HERE, Msg::Id::WinDriveUnlock, Msg::WinDriveUnlock), status);
  }
  return {};
}

// Styles 1 and 2 both become library style 0 with a random four-byte id. Style 8 becomes library
// style 1 with a new 16-byte GUID and 128 entries. Any other style returns success without
// touching the drive.
Common::Error disk_w::InitializeInt(std::uint32_t style) {
  drvgate::InitDrive init;
  if (style == 1 || style == 2) {
    init.style = 0;
    Common::GenerateRandomBytes(init.id, 4, false);
    init.entryCount = 0;
  } else if (style == 8) {
    init.style = 1;
    Common::Guid guid;
    Common::GenerateGuid(guid);
    const auto bytes = guid.ToBytes();
    std::memcpy(init.id, bytes.data(), 16);
    init.entryCount = 128;
  } else {
    return {};
  }
  const drvgate::Status status = drvgate::sbInitializeDrive(handle_, &init);
  if (status != drvgate::kSuccess) {
    return Fdisk::AddKstatusError(Common::Error(CORVANE_HERE, Msg::Id::WinDriveInitialize, Msg::WinDriveInitialize), status);
  }
  return {};
}

Common::Error disk_w::SetOnlineState(bool online) {
  const drvgate::Status status = online ? drvgate::sbMakeDriveOnline(handle_) : drvgate::sbMakeDriveOffline(handle_);
  if (status != drvgate::kSuccess) {
    return Fdisk::AddKstatusError(Common::Error(CORVANE_HERE, Msg::Id::WinDriveOnline, Msg::WinDriveOnline), status);
  }
  return {};
}

Common::Error disk_w::VolSetLetter(std::uint64_t firstSector, std::uint64_t count, std::uint8_t letter,
                                   std::uint8_t& pending) {
  const drvgate::Status status =
      drvgate::sbSetVolumeLetterEx(handle_, firstSector, count, static_cast<char>(letter));
  // `pending` is set on any status but success and is not cleared here, so the caller must zero it
  // first. kLetterPending counts as success with `pending` at 1; other failures set it and also
  // return an error.
  if (status != drvgate::kSuccess) pending = 1;
  if (status != drvgate::kSuccess && status != drvgate::kLetterPending) {
    return Fdisk::AddKstatusError(Common::Error(CORVANE_HERE, Msg::Id::WinDriveSetLetter, Msg::WinDriveSetLetter), status);
  }
  return {};
}

Common::Error disk_w::GetStorageSpaceName(std::u16string& name) {
  name.clear();
  // A drive that is not a storage space gives an empty name and no error, so callers must check
  // the name as well as the result.
  if (!storageSpace_) return {};
  StorageSpacesHelper helper;
  Common::Error helperError = helper.Initialize();
  if (helperError.IsOk()) helperError = helper.GetStorageSpaceName(Common::Guid::FromBytes(storageSpaceGuid_.data()), name);
  if (helperError.HasError()) {
    Common::Error error(CORVANE_HERE, Msg::Id::WinStorageSpaceName, Msg::WinStorageSpaceName);
    error.AddError(helperError);
    return error;
  }
  return {};
}

// Answers false whenever the drive cannot be determined: no volume, no computer, failed location
// query, or a volume in no piece or several.
bool IsVolumeOnFlaggedDrive(smart_op_disk* volume) {
  if (!volume) return false;
  da_computer* computer = volume->GetComputer();
  if (!computer) return false;
  // The volume's one location names the drive it lies on.
  std::vector<HolderLocation> locations;
  std::uint32_t kind = 0;
  auto* handler = dynamic_cast<vol_handler*>(volume);
  if (!handler || handler->VolGetLocations(locations, kind).HasError() || locations.size() != 1) return false;
  for (stddisk* disk = computer->FirstDisk(); disk; disk = disk->NextDisk()) {
    // A nonzero disk number in the location is compared with the disk's number; with 0 there, the
    // location's other field is compared with the disk's id. The first match decides, and a match
    // that is not a disk_w gives false.
    const bool match = locations[0].diskNumber != 0 ? disk->GetDiskNumber() == locations[0].diskNumber
                                                     : disk->GetId() == locations[0].zero;
    if (!match) continue;
    auto* w = dynamic_cast<disk_w*>(disk);
    return w && w->IsFlaggedDrive();
  }
  return false;
}
