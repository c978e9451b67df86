/*
 * Carries out the model's volume operations through one disk access library handle per handler. An
 * operation passes that handle to a drvgate call and turns an unexpected status into an error that
 * carries the status. Without a handle, queries report an error, while delete, lock, unlock,
 * dismount, unhide and letter changes count as nothing to do. Data of variable length takes two
 * calls, one for the size and one for the content. The handle comes from the constructor or from
 * VolCreateExInt, and is given up by VolDelete, by the destructor or, in autopart mode, right
 * after creation.
 */
#include "core/fdisk/volume_w.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "core/common/trace.h"
#include "core/fdisk/comput_l.h"
#include "core/fdisk/computer.h"
#include "core/fdisk/stddisk.h"
#include "core/fdisk/ver2/arch/windows/win_errors.h"
#include "core/fdisk/win_snapshot.h"
#include "core/winex/sys_rest.h"
#include "messages/core_fdisk_windows.h"

namespace {

// A second status that OpInt treats like drvgate::kBitLockerLocked, so that a read gives the
// BitLocker error for either one.
constexpr drvgate::Status kBitLockerLockedAlt = 0x80310017;
// VolCreateExInt copies at most this many characters of a partition name and cuts the rest.
constexpr std::size_t kMaxNameLength = 36;

Common::Error WithStatus(Common::Error error, drvgate::Status status) {
  return Fdisk::AddKstatusError(error, status);
}

}  // namespace

// Lock state 2 is also what a holder without a volume answers, so CountUnlockedVolumes, which
// counts state 0, leaves out a volume that is still to be created.
win_vol_handler::win_vol_handler() : vol_handler(2) {}

// The handler owns the handle from here on: the caller must not close it. Lock state 0 makes the
// volume count as unlocked.
win_vol_handler::win_vol_handler(drvgate::Handle handle, std::uint32_t index)
    : vol_handler(0), handle_(handle), index_(index) {}

win_vol_handler::~win_vol_handler() {
  if (handle_ != 0) drvgate::sbClose(handle_);
  handle_ = 0;
}

da_computer* win_vol_handler::GetComputer() { return da_computer::GetFirst(); }

Common::Error win_vol_handler::GetName(const char16_t*& out) { return GetDevName(out); }
Common::Error win_vol_handler::GetAltName(const char16_t*& out) { return GetDevName(out); }

// A zero in either field means no news and leaves the earlier value. The size is kept as the count
// less one, so 1000 sectors are stored as 999; a count of 0 has no such value and must be skipped.
void win_vol_handler::ApplyInfo(const drvgate::VolumeInfo& info) {
  if (info.sectorSize != 0) Fdisk::SimpleDisk::SetSectorSize(info.sectorSize);
  if (info.sectorCount != 0) SetSize(info.sectorCount - 1);
}

// Transfers straight to or from the caller's buffer. No buffer length is passed, so the caller
// must provide room for the whole count. The buffer is checked before the handle, so a null buffer
// is what gets reported when both are absent.
Common::Error win_vol_handler::OpInt(std::uint32_t op, std::uint64_t firstSector, void* buffer, std::uint64_t count) {
  switch (op) {
    case Fdisk::kIoRead: {
      if (!buffer) return Common::Error(CORVANE_HERE, Msg::Id::WinVolReadNoBuffer, Msg::WinVolReadNoBuffer);
      if (handle_ == 0) return Common::Error(CORVANE_HERE, Msg::Id::WinVolReadNotCreated, Msg::WinVolReadNotCreated);
      const drvgate::Status status = drvgate::sbReadVolume(handle_, firstSector, count, buffer);
      // This test has to come before the general one, which would otherwise report a locked
      // BitLocker volume as a plain read error.
      if (status == drvgate::kBitLockerLocked || status == kBitLockerLockedAlt) {
        return Common::Error(CORVANE_HERE, Msg::Id::WinVolBitLocker, Msg::WinVolBitLocker);
      }
      if (status != drvgate::kSuccess) return WithStatus(Common::Error(CORVANE_HERE, Msg::Id::WinVolRead, Msg::WinVolRead), status);
      return {};
    }
    case Fdisk::kIoWrite: {
      if (!buffer) return Common::Error(CORVANE_HERE, Msg::Id::WinVolWriteNoBuffer, Msg::WinVolWriteNoBuffer);
      if (handle_ == 0) return Common::Error(CORVANE_HERE, Msg::Id::WinVolWriteNotCreated, Msg::WinVolWriteNotCreated);
      const drvgate::Status status = drvgate::sbWriteVolume(handle_, firstSector, count, buffer);
      // Writes have no BitLocker case of their own; the attached status is what tells the cause.
      if (status != drvgate::kSuccess) {
        return WithStatus(Common::Error(CORVANE_HERE, Msg::Id::WinVolWrite, Msg::WinVolWrite), status);
      }
      return {};
    }
    default:
      return Common::Error(CORVANE_HERE, Msg::Id::WinVolUnknownOp, Msg::WinVolUnknownOp);
  }
}

// The handle is given up whether or not the deletion succeeds. After a failure the handler
// therefore behaves like one for a volume not yet created: queries report that, and a second
// VolDelete returns without error.
Common::Error win_vol_handler::VolDelete() {
  if (handle_ == 0) return {};
  const drvgate::Status status = drvgate::sbDeleteVolume(handle_);
  // The library keeps the dead handle open until it is closed.
  drvgate::sbClose(handle_);
  // Clearing the handle keeps the destructor from closing it a second time.
  handle_ = 0;
  index_ = 0;
  if (status != drvgate::kSuccess) return WithStatus(Common::Error(CORVANE_HERE, Msg::Id::WinVolDelete, Msg::WinVolDelete), status);
  return {};
}

// The argument is the new total, not the amount to add: extending to 2048 sectors stores 2047 as
// the size. The model's size changes only after the library has succeeded.
Common::Error win_vol_handler::VolExtend(std::uint64_t newSectorCount) {
  const drvgate::Status status = drvgate::sbExtendVolume(handle_, newSectorCount);
  if (status != drvgate::kSuccess) return WithStatus(Common::Error(CORVANE_HERE, Msg::Id::WinVolExtend, Msg::WinVolExtend), status);
  if (newSectorCount != 0) SetSize(newSectorCount - 1);
  return {};
}

Common::Error win_vol_handler::VolGetFlags(std::uint32_t& flags) {
  // Cleared first because VolLockFull ignores the error and goes on with whatever is in flags.
  flags = 0;
  if (handle_ == 0) return Common::Error(CORVANE_HERE, Msg::Id::WinVolFlagsNotCreated, Msg::WinVolFlagsNotCreated);
  drvgate::VolumeInfo info;
  const drvgate::Status status = drvgate::sbGetVolumeInfo(handle_, &info);
  if (status != drvgate::kSuccess) return WithStatus(Common::Error(CORVANE_HERE, Msg::Id::WinVolFlags, Msg::WinVolFlags), status);
  flags = info.flags;
  return {};
}

// The library is asked on the first call only; later calls copy guid_.
Common::Error win_vol_handler::VolGetGuid(GuidBytes& guid) {
  if (guidKnown_) {
    guid = guid_;
    return {};
  }
  Common::Error error = VolGetGuidInt(guid_);
  guidKnown_ = true;
  guid = guid_;
  return error;
}

// The first query passes no buffer and only learns the size of the unique id; the second one fills
// a buffer of that size.
Common::Error win_vol_handler::VolGetGuidInt(GuidBytes& guid) {
  guid = {};
  if (handle_ == 0) return Common::Error(CORVANE_HERE, Msg::Id::WinVolGuidNotCreated, Msg::WinVolGuidNotCreated);
  drvgate::VolumeInfo info;
  drvgate::Status status = drvgate::sbGetVolumeInfo(handle_, &info);
  if (status != drvgate::kSuccess) {
    return WithStatus(Common::Error(CORVANE_HERE, Msg::Id::WinVolGuidStep1, Msg::WinVolGuidStep1), status);
  }
  if (info.uniqueIdSize < 16) return Common::Error(CORVANE_HERE, Msg::Id::WinVolGuidShort, Msg::WinVolGuidShort);
  std::vector<std::uint8_t> id(info.uniqueIdSize);
  // Starts from an empty record, so that the second call gets the buffer and its size but nothing
  // left over from the first answer.
  info = drvgate::VolumeInfo{};
  info.uniqueId = id.data();
  info.uniqueIdSize = static_cast<std::uint16_t>(id.size());
  status = drvgate::sbGetVolumeInfo(handle_, &info);
  if (status != drvgate::kSuccess) {
    return WithStatus(Common::Error(CORVANE_HERE, Msg::Id::WinVolGuidStep2, Msg::WinVolGuidStep2), status);
  }
  // The size may have changed between the two calls; only what the buffer
  // holds is read.
  const std::size_t size = std::min<std::size_t>(info.uniqueIdSize, id.size());
  if (size < 16) return Common::Error(CORVANE_HERE, Msg::Id::WinVolGuidShort, Msg::WinVolGuidShort);
  // The GUID is the tail of the unique id: of 24 bytes, bytes 8 to 23 are taken. The size checks
  // above keep this offset from going below zero.
  std::memcpy(guid.data(), id.data() + size - 16, 16);
  return {};
}

Common::Error win_vol_handler::VolGetLetter(std::uint8_t& letter) {
  letter = 0;
  if (handle_ == 0) return Common::Error(CORVANE_HERE, Msg::Id::WinVolLetterNotCreated, Msg::WinVolLetterNotCreated);
  drvgate::VolumeInfo info;
  const drvgate::Status status = drvgate::sbGetVolumeInfo(handle_, &info);
  if (status != drvgate::kSuccess) return WithStatus(Common::Error(CORVANE_HERE, Msg::Id::WinVolLetter, Msg::WinVolLetter), status);
  letter = static_cast<std::uint8_t>(info.letter);
  return {};
}

Common::Error win_vol_handler::VolGetLocations(std::vector<HolderLocation>& locations, std::uint32_t& kind) {
  locations.clear();
  kind = 0;
  if (handle_ == 0) return Common::Error(CORVANE_HERE, Msg::Id::WinVolLocNotCreated, Msg::WinVolLocNotCreated);
  drvgate::VolumeInfo info;
  drvgate::Status status = drvgate::sbGetVolumeInfo(handle_, &info);
  if (status != drvgate::kSuccess) return WithStatus(Common::Error(CORVANE_HERE, Msg::Id::WinVolLocStep1, Msg::WinVolLocStep1), status);
  // Counts whole records only. A volume without locations is no error: the list stays empty and
  // kind stays 0.
  const std::size_t count = info.locationsSize / sizeof(drvgate::VolumeLocation);
  if (count == 0) return {};
  std::vector<drvgate::VolumeLocation> buffer(count);
  info = drvgate::VolumeInfo{};
  info.locations = buffer.data();
  info.locationsSize = static_cast<std::uint32_t>(count * sizeof(drvgate::VolumeLocation));
  status = drvgate::sbGetVolumeInfo(handle_, &info);
  if (status != drvgate::kSuccess) return WithStatus(Common::Error(CORVANE_HERE, Msg::Id::WinVolLocStep2, Msg::WinVolLocStep2), status);
  if (info.partitionStyle == 1) kind = 8;
  // The number of locations can change between the calls. With room for 2 and 3 reported, 2 are
  // read; with 1 reported, only that one.
  const std::size_t got = std::min(count, info.locationsSize / sizeof(drvgate::VolumeLocation));
  for (std::size_t i = 0; i < got; ++i) {
    HolderLocation location;
    location.diskNumber = 0;  // filled by the caller from the drive number
    // The drive number travels in this field, from which the caller works out diskNumber.
    location.zero = buffer[i].drive;
    location.firstSector = buffer[i].firstSector;
    location.sectorCount = buffer[i].sectorCount;
    locations.push_back(location);
  }
  return {};
}

Common::Error win_vol_handler::VolGetPath(std::u16string& path) {
  path.clear();
  if (handle_ == 0) return Common::Error(CORVANE_HERE, Msg::Id::WinVolPathNotCreated, Msg::WinVolPathNotCreated);
  drvgate::VolumeInfo info;
  const drvgate::Status status = drvgate::sbGetVolumeInfo(handle_, &info);
  if (status != drvgate::kSuccess) return WithStatus(Common::Error(CORVANE_HERE, Msg::Id::WinVolPath, Msg::WinVolPath), status);
  std::size_t n = 0;
  while (n < 255 && info.path[n] != 0) ++n;
  // An empty path is a success, so callers that need a path must test for both an error and an
  // empty string, as RefreshIndex does. The scan stops at 255, which leaves room in path_ for the
  // final zero.
  if (n == 0) return {};
  std::memcpy(path_, info.path, n * sizeof(char16_t));
  path_[n] = 0;
  path.assign(path_, n);
  return {};
}

Common::Error win_vol_handler::VolGetPaths(std::vector<std::u16string>& paths) {
  paths.clear();
  std::u16string path;
  // Only the error of this lookup is used; the path itself is dropped.
  Common::Error error = VolGetPath(path);
  // The mount points of a volume come from the system's mount-point lookup,
  // which this platform does not offer: the list stays empty.
  return error;
}

bool win_vol_handler::EnableSystemRestore(bool enable) {
  std::u16string path;
  // A volume without a path cannot be named to System Restore; its error says no more.
  if (VolGetPath(path).HasError() || path.empty()) return false;
  return Windows::EnableSystemRestore(enable, path.c_str()).IsOk();
}

// The result tells whether the state is known, and enabled tells what it is. An "off" state gives
// true with 0, a state other than off or not listed gives true with 1, and a failed lookup gives
// false.
bool win_vol_handler::IsSystemRestoreEnabled(std::uint8_t& enabled) {
  enabled = 0;
  std::u16string path;
  if (VolGetPath(path).HasError() || path.empty()) return false;
  std::uint32_t state = Windows::kSystemRestoreOff;
  if (Windows::IsSystemRestoreEnabled(state, path.c_str()).HasError()) return false;
  if (state == Windows::kSystemRestoreNotListed) {
    // Not in the drive table: known to be off only for a volume with a letter.
    std::uint8_t letter = 0;
    // An unlisted volume with letter C is known to be off; one without a letter gives false,
    // meaning unknown.
    return VolGetLetter(letter).IsOk() && letter >= 'A' && letter <= 'Z';
  }
  if (state != Windows::kSystemRestoreOff) enabled = 1;
  return true;
}

Common::Error win_vol_handler::VolGetOpenFiles(std::u16string& text) {
  text.clear();
  if (handle_ == 0) return Common::Error(CORVANE_HERE, Msg::Id::WinVolOpenFilesNotCreated, Msg::WinVolOpenFilesNotCreated);
  std::uint32_t bytes = 0;
  drvgate::Status status = drvgate::sbGetVolumeOpenedFiles(handle_, &bytes, nullptr);
  if (status != drvgate::kSuccess) {
    return WithStatus(Common::Error(CORVANE_HERE, Msg::Id::WinVolOpenFilesStep1, Msg::WinVolOpenFilesStep1), status);
  }
  if (bytes == 0) return {};
  // The library counts in bytes, so an odd size is rounded up and one unit is added for the final
  // zero. For 5 bytes the buffer has 4 units and room is 6 bytes, which keeps the last unit out of
  // the library's reach.
  std::vector<char16_t> buffer((bytes + 1) / 2 + 1, u'\0');
  std::uint32_t room = static_cast<std::uint32_t>((buffer.size() - 1) * sizeof(char16_t));
  status = drvgate::sbGetVolumeOpenedFiles(handle_, &room, buffer.data());
  if (status != drvgate::kSuccess) {
    return WithStatus(Common::Error(CORVANE_HERE, Msg::Id::WinVolOpenFilesStep2, Msg::WinVolOpenFilesStep2), status);
  }
  buffer.back() = u'\0';
  // The text ends at the first zero in the buffer.
  text.assign(buffer.data());
  return {};
}

// Index 0 counts as not found. On failure index_ keeps its old value, so the caller must look at
// the result before using GetId.
bool win_vol_handler::RefreshIndex() {
  std::u16string path;
  if (handle_ == 0 || VolGetPath(path).HasError() || path.empty()) return false;
  std::uint32_t index = 0;
  if (drvgate::sbGetVolumeNumber(path.c_str(), &index) != drvgate::kSuccess || index == 0) return false;
  index_ = index;
  return true;
}

// Gives the live count itself, not the count less one that the model stores, and leaves the stored
// size alone.
std::uint64_t win_vol_handler::QuerySectorCount() {
  if (handle_ == 0) return 0;
  drvgate::VolumeInfo info;
  if (drvgate::sbGetVolumeInfo(handle_, &info) != drvgate::kSuccess) return 0;
  return info.sectorCount;
}

Common::Error win_vol_handler::VolGetWriteCounter(std::uint64_t& counter) {
  counter = 0;
  if (handle_ == 0) return Common::Error(CORVANE_HERE, Msg::Id::WinVolWriteCounterNotCreated, Msg::WinVolWriteCounterNotCreated);
  drvgate::VolumeStat stat;
  const drvgate::Status status = drvgate::sbGetVolumeStat(handle_, &stat);
  if (status != drvgate::kSuccess) {
    return WithStatus(Common::Error(CORVANE_HERE, Msg::Id::WinVolWriteCounter, Msg::WinVolWriteCounter), status);
  }
  counter = stat.writeCounter;
  return {};
}

// Uses lock mode 2 where VolLockFull uses 1, and does not turn the system volume away.
Common::Error win_vol_handler::VolLockFast() {
  if (handle_ == 0) return {};
  const drvgate::Status status = drvgate::sbLockVolume(handle_, 2);
  if (status != drvgate::kSuccess) return WithStatus(Common::Error(CORVANE_HERE, Msg::Id::WinVolLockFast, Msg::WinVolLockFast), status);
  return {};
}

Common::Error win_vol_handler::VolLockFull() {
  if (handle_ == 0) return {};
  std::uint32_t flags = 0;
  Common::Error dropped = VolGetFlags(flags);  // unknown flags: not the system volume, the lock decides
  // The system volume is refused before the library is asked for a full lock.
  if ((flags & drvgate::kVolumeSystem) != 0) return Common::Error(CORVANE_HERE, Msg::Id::WinVolLockSystem, Msg::WinVolLockSystem);
  const drvgate::Status status = drvgate::sbLockVolume(handle_, 1);
  if (status != drvgate::kSuccess) return WithStatus(Common::Error(CORVANE_HERE, Msg::Id::WinVolLockFull, Msg::WinVolLockFull), status);
  return {};
}

// pending is set here but not cleared, so the caller must zero it first. A kLetterPending status
// sets it and returns no error; any other failure sets it and returns the error as well.
Common::Error win_vol_handler::VolSetLetter(std::uint8_t letter, std::uint8_t& pending) {
  if (handle_ == 0) return {};
  // The model's "no letter" (127) is the library's 0.
  if (letter == kNoLetter) letter = 0;
  const drvgate::Status status = drvgate::sbSetVolumeLetter(handle_, static_cast<char>(letter));
  if (status != drvgate::kSuccess) pending = 1;
  if (status != drvgate::kSuccess && status != drvgate::kLetterPending) {
    return WithStatus(Common::Error(CORVANE_HERE, Msg::Id::WinVolSetLetter, Msg::WinVolSetLetter), status);
  }
  return {};
}

Common::Error win_vol_handler::VolUmount() {
  if (handle_ == 0) return {};
  const drvgate::Status status = drvgate::sbDismountVolume(handle_);
  if (status != drvgate::kSuccess) return WithStatus(Common::Error(CORVANE_HERE, Msg::Id::WinVolUmount, Msg::WinVolUmount), status);
  return {};
}

Common::Error win_vol_handler::VolUnhide() {
  if (handle_ == 0) return {};
  const drvgate::Status status = drvgate::sbUnhideVolume(handle_);
  if (status != drvgate::kSuccess) return WithStatus(Common::Error(CORVANE_HERE, Msg::Id::WinVolUnhide, Msg::WinVolUnhide), status);
  return {};
}

Common::Error win_vol_handler::VolUnlock() {
  if (handle_ == 0) return {};
  const drvgate::Status status = drvgate::sbUnlockVolume(handle_);
  if (status != drvgate::kSuccess) return WithStatus(Common::Error(CORVANE_HERE, Msg::Id::WinVolUnlock, Msg::WinVolUnlock), status);
  return {};
}

bool win_vol_handler::CanSnapshot() {
  local_computer* computer = CurrentLocalComputer();
  return handle_ != 0 && computer && (computer->Options() & kOptNoSnapshots) == 0;
}

// The result is null without a handle and also when memory runs out, so the caller must check it.
// The caller takes over the new object.
Fdisk::SnapshotVolume* win_vol_handler::CreateSnapshotVolume() {
  if (handle_ == 0) return nullptr;
  return new (std::nothrow) win_snapshot_volume(this);
}

// Goes through VolCreateExInt with a record whose type, GUID, attributes and name keep their
// defaults.
Common::Error win_vol_handler::VolCreateInt(stddisk* disk, std::uint64_t firstSector, std::uint64_t count,
                                            std::uint8_t letter) {
  VolumeCreateRecord record;
  record.firstSector = firstSector;
  record.sectorCount = count;
  return VolCreateExInt(disk, letter, record);
}

Common::Error win_vol_handler::VolCreateExInt(stddisk* disk, std::uint8_t letter, const VolumeCreateRecord& record) {
  // Set before anything can fail, so Created() tells that a creation was attempted, not that it
  // succeeded.
  created_ = true;
  if (!disk) return Common::Error(CORVANE_HERE, Msg::Id::WinVolCreateNoDisk, Msg::WinVolCreateNoDisk);
  handle_ = 0;
  drvgate::CreateVolume create;
  create.firstSector = record.firstSector;
  create.sectorCount = record.sectorCount;
  std::memcpy(create.typeGuid, record.typeGuid.data(), 16);
  std::memcpy(create.uniqueGuid, record.partitionGuid.data(), 16);
  create.gptAttributes = record.gptAttributes;
  const std::size_t n = std::min(record.name.size(), kMaxNameLength);
  std::copy_n(record.name.data(), n, create.name);
  const drvgate::Status status =
      drvgate::sbCreateVolumeEx(static_cast<drvgate::Handle>(disk->GetLibraryHandle()), &create,
                                static_cast<char>(letter), &index_, &handle_);
  if (status != drvgate::kSuccess) return WithStatus(Common::Error(CORVANE_HERE, Msg::Id::WinVolCreate, Msg::WinVolCreate), status);
  // In autopart mode the volume is not kept open: the handler keeps its index but has no handle,
  // so later queries report it as not created.
  if (AutopartMode() && handle_ != 0) {
    const drvgate::Status closeStatus = drvgate::sbClose(handle_);
    handle_ = 0;
    // An error at this point means that the volume exists and only closing its handle failed.
    if (closeStatus != drvgate::kSuccess) {
      return WithStatus(Common::Error(CORVANE_HERE, Msg::Id::WinVolCreateClose, Msg::WinVolCreateClose), closeStatus);
    }
  }
  return {};
}

// The pointer refers to devName_, which each call rebuilds. It holds only until the next GetName,
// GetAltName, GetDevName or GetDisplayName on this handler, so a caller that needs the name longer
// must copy it.
Common::Error win_vol_handler::GetDevName(const char16_t*& out) {
  out = nullptr;
  devName_.clear();
  if (handle_ == 0) return Common::Error(CORVANE_HERE, Msg::Id::WinVolDevNameNotCreated, Msg::WinVolDevNameNotCreated);
  drvgate::VolumeInfo info;
  const drvgate::Status status = drvgate::sbGetVolumeInfo(handle_, &info);
  if (status != drvgate::kSuccess) return WithStatus(Common::Error(CORVANE_HERE, Msg::Id::WinVolDevName, Msg::WinVolDevName), status);
  for (std::size_t i = 0; i < sizeof info.deviceName && info.deviceName[i] != 0; ++i) {
    // The step through unsigned char keeps bytes above 127 from being sign-extended: 0xE9 becomes
    // 0x00E9, not 0xFFE9.
    devName_.push_back(static_cast<char16_t>(static_cast<unsigned char>(info.deviceName[i])));
  }
  out = devName_.c_str();
  return {};
}

// Letter and device name are looked up separately, so losing one does not lose the other. Letter C
// with a name gives "C: (name)", the letter alone "C:", the name alone just the name, and neither
// an empty string.
std::u16string win_vol_handler::GetDisplayName() {
  std::u16string text;
  std::uint8_t letter = 0;
  if (Common::Error error = VolGetLetter(letter); error.HasError()) {
    Common::Trace::LogError(3, error);
  } else if (letter != 0) {
    text.push_back(letter);
    text.push_back(u':');
  }
  const char16_t* name = nullptr;
  if (Common::Error error = GetDevName(name); error.HasError()) {
    Common::Trace::LogError(3, error);
  } else if (name && *name) {
    if (!text.empty()) {
      text += u" (";
      text += name;
      text += u")";
    } else {
      text += name;
    }
  }
  return text;
}
