/*
 * Carries out byte-stream calls on a Win32 file handle and turns system failures into the file
 * object's own error state. Once an error is recorded, the stream, seek and lock calls return
 * without touching the handle, so a caller can run several in a row and look at the error
 * afterwards. Transfers report their progress through done, which may be short without an error at
 * the end of the file or on a full disk. The seek variants meet in Seek and the lock variants in
 * Lock, while IOCTL routes control blocks to the range, time and compression calls.
 */
#include "core/file/windows/win32_file.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/file/control_blocks.h"
#include "core/file/windows_dir.h"
#include "core/platform/system/win_error.h"

namespace {

// Codes after which a write ends with the count it reached and no error, so
// that the exact-count write reports "The disk is full.".
bool IsDiskFull(std::uint32_t code) { return code == WinFs::Err::kDiskFull || code == WinFs::Err::kHandleDiskFull; }

// Read does not shrink its pieces below this size; a resource shortage at 4096 bytes or fewer is
// reported as an error.
constexpr std::uint32_t kMinReadChunk = 4096;

}  // namespace

// 11644473600000 is the number of milliseconds from 1601 to 1970, and 10000 turns milliseconds
// into 100 ns units, so 1 ms gives 116444736000010000. Without the test for 0, an unset time would
// come out as the date 1970-01-01.
std::uint64_t FiletimeFromMs(std::int64_t ms) {
  if (ms == 0) return 0;
  return static_cast<std::uint64_t>((ms + 11644473600000LL) * 10000);
}

win32_file::~win32_file() {
  if (handle_ != WinFs::kInvalidHandle) WinFs::CloseHandle(handle_);
}

// Bytes from earlier rounds stay counted in done when a later round fails, so a caller may find
// both data and an error.
void win32_file::Read(void* buffer, std::uint32_t count, std::uint32_t& done) {
  done = 0;
  if (Failed()) return;
  auto* p = static_cast<std::uint8_t*>(buffer);
  std::uint32_t chunk = count;
  while (done < count) {
    const std::uint32_t n = std::min(chunk, count - done);
    std::uint32_t got = 0;
    bool ok = WinFs::ReadFile(handle_, p + done, n, &got);
    // Another process's lock may just be passing: one more try.
    if (!ok && Platform::GetLastError() == WinFs::Err::kLockViolation) ok = WinFs::ReadFile(handle_, p + done, n, &got);
    if (!ok) {
      // A resource shortage halves the piece, rounding up, and repeats the read at the same
      // position: 1048576 becomes 524288, while 5000 becomes 4096 because of the lower bound. The
      // smaller piece is kept for the rest of this call.
      if (Platform::GetLastError() == WinFs::Err::kNoSystemResources && chunk > kMinReadChunk) {
        chunk = std::max(kMinReadChunk, chunk - chunk / 2);
        continue;
      }
      SetError(FileErrorFromWindows(CORVANE_HERE, "ReadFile", Msg::Id::FileReadError));
      return;
    }
    done += got;
    // Fewer bytes than asked for means the data has ended, which is a short count and not an
    // error.
    if (got < n) break;
  }
}

void win32_file::Write(const void* buffer, std::uint32_t count, std::uint32_t& done) {
  done = 0;
  if (Failed()) return;
  const auto* p = static_cast<const std::uint8_t*>(buffer);
  std::uint32_t chunk = count;
  std::uint32_t remaining = count;
  while (remaining > 0) {
    const std::uint32_t n = std::min(chunk, remaining);
    std::uint32_t written = 0;
    if (!WinFs::WriteFile(handle_, p, n, &written)) {
      if (IsDiskFull(Platform::GetLastError())) {
        done += written;
        return;
      }
      SetError(FileErrorFromWindows(CORVANE_HERE, "WriteFile", Msg::Id::FileWriteError));
      return;
    }
    // A write that succeeds with zero bytes is repeated with half the piece, rounded up. At one
    // byte the loop gives up with a short count.
    if (written == 0) {
      if (chunk < 2) return;
      chunk -= chunk / 2;
      continue;
    }
    done += written;
    p += written;
    remaining -= written;
    if (remaining == 0 || written < n) return;
    // Reached when a reduced piece went through and data is left. If a first write of 10 bytes
    // moves nothing, the pieces that follow are 5, 3, 1 and 1.
    if (remaining <= chunk) chunk = remaining - remaining / 2;
  }
}

void win32_nocache_file::Write(const void* buffer, std::uint32_t count, std::uint32_t& done) {
  done = 0;
  if (Failed()) return;
  const std::uint32_t s = sectorSize_;
  const auto* p = static_cast<const std::uint8_t*>(buffer);
  std::uint32_t remaining = count;
  std::uint32_t chunk = std::min(count, largest_);
  for (;;) {
    // Rounding down at the head of the loop keeps the transfer a multiple of the sector size,
    // whatever the steps below computed. With 512-byte sectors, 1300 bytes become one write of
    // 1024, and the last 276 stay unwritten.
    chunk = chunk / s * s;
    if (chunk == 0) return;
    std::uint32_t written = 0;
    const bool ok = WinFs::WriteFile(handle_, p, chunk, &written);
    const std::uint32_t code = ok ? 0 : Platform::GetLastError();
    if (ok || IsDiskFull(code)) {
      if (written == 0) {
        if (chunk <= s) return;
        // The midpoint between the piece and one sector is smaller than the piece but at least a
        // sector, so the loop cannot stall: 2048 with 512-byte sectors gives 1280, rounded to
        // 1024. The sum needs 64 bits because a piece near 4 GiB would overflow 32.
        chunk = static_cast<std::uint32_t>((std::uint64_t(chunk) + s) / 2);
        continue;
      }
      done += written;
      p += written;
      remaining -= written;
      if (remaining < s || written < chunk) return;
      if (chunk >= remaining) chunk = static_cast<std::uint32_t>((std::uint64_t(remaining) + s) / 2);
      continue;
    }
    // The system ran short of resources for a transfer this large: halve it
    // and keep the smaller size for the later writes of this file. (A working
    // set that could be raised does not exist here, so a quota failure is
    // treated the same way.)
    if ((code == WinFs::Err::kIoDevice || code == WinFs::Err::kNoSystemResources ||
         code == WinFs::Err::kWorkingSetQuota) &&
        written == 0 && chunk > s) {
      chunk = static_cast<std::uint32_t>((std::uint64_t(chunk) + s) / 2);
      // Stored before rounding, so it need not be a multiple of the sector size; the head of the
      // loop rounds it whenever it is used.
      largest_ = chunk;
      continue;
    }
    SetError(FileErrorFromWindows(CORVANE_HERE, "WriteFileNoCache", Msg::Id::FileWriteError));
    return;
  }
}

void win32_file::Flush() {
  if (Failed()) return;
  if (!WinFs::FlushFileBuffers(handle_))
    SetError(FileErrorFromWindows(CORVANE_HERE, "FlushFileBuffers", Msg::Id::FileWriteError));
}

std::uint64_t win32_file::Seek(std::int64_t offset, std::uint32_t method) {
  if (Failed()) return 0;
  // SetFilePointer takes the distance as two halves and returns the high half of the new position
  // through the same variable. An offset of 0x100000002 is passed as high 1 and low 2.
  std::int32_t high = static_cast<std::int32_t>(static_cast<std::uint64_t>(offset) >> 32);
  const std::uint32_t low = WinFs::SetFilePointer(handle_, static_cast<std::int32_t>(offset), &high, method);
  // The low word 0xFFFFFFFF is a valid position unless the last error says otherwise.
  if (low == WinFs::kInvalidSetFilePointer && Platform::GetLastError() != 0) {
    SetError(FileErrorFromWindows(CORVANE_HERE, "SetFilePointer", Msg::Id::FileSeekError));
    return 0;
  }
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(high)) << 32) | low;
}

void win32_file::Truncate(std::uint64_t size) {
  if (Failed()) return;
  // SetEndOfFile cuts or extends at the current position, so the pointer is moved to size and put
  // back afterwards. The restored position may lie beyond the new end.
  const std::uint64_t position = SeekCurrent(0);
  SeekSet(static_cast<std::int64_t>(size));
  if (Failed()) return;
  if (!WinFs::SetEndOfFile(handle_))
    SetError(FileErrorFromWindows(CORVANE_HERE, "SetEndOfFile", Msg::Id::FileWriteError));
  SeekSet(static_cast<std::int64_t>(position));
}

void win32_file::Lock(std::uint64_t offset, std::uint64_t length, bool wait, bool exclusive) {
  if (Failed()) return;
  std::uint32_t flags = exclusive ? WinFs::kLockExclusive : 0;
  // Without wait, a range someone else holds makes the call fail at once, and that is recorded as
  // an error like other lock failures.
  if (!wait) flags |= WinFs::kLockFailImmediately;
  if (!WinFs::LockFileEx(handle_, flags, offset, length))
    SetError(FileErrorFromWindows(CORVANE_HERE, "LockFileEx", Msg::Id::FileLockFailed));
}

void win32_file::LockShared(std::uint64_t offset, std::uint64_t length, bool wait) {
  Lock(offset, length, wait, false);
}
void win32_file::LockExclusive(std::uint64_t offset, std::uint64_t length, bool wait) {
  Lock(offset, length, wait, true);
}

void win32_file::Unlock(std::uint64_t offset, std::uint64_t length) {
  if (Failed()) return;
  if (!WinFs::UnlockFileEx(handle_, offset, length))
    SetError(FileErrorFromWindows(CORVANE_HERE, "UnlockFileEx", Msg::Id::FileLockFailed));
}

Win32AllocationMap* win32_file::GetAllocationMap(std::uint64_t offset, std::uint64_t length) {
  if (Failed()) return nullptr;
  std::uint8_t in[16];
  std::memcpy(in, &offset, 8);
  std::memcpy(in + 8, &length, 8);
  std::vector<std::uint8_t> out(16);  // room for one range first
  std::uint32_t returned = 0;
  for (;;) {
    if (WinFs::DeviceIoControl(handle_, WinFs::kFsctlQueryAllocatedRanges, in, sizeof in, out.data(),
                               static_cast<std::uint32_t>(out.size()), &returned))
      break;
    // The number of ranges is not known beforehand, so the buffer doubles from 16 bytes for as
    // long as the system reports more data, up to 1 GiB.
    if (Platform::GetLastError() != WinFs::Err::kMoreData || out.size() >= (1u << 30)) {
      SetError(FileErrorFromWindows(CORVANE_HERE, "FSCTL_QUERY_ALLOCATED_RANGES", Msg::Id::FileNotSupported));
      return nullptr;
    }
    out.resize(out.size() * 2);
  }
  if (returned % 16 != 0 || returned > out.size()) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileNotSupported);
    return nullptr;
  }
  auto* map = new (std::nothrow) Win32AllocationMap;
  if (!map) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileNoMemory);
    return nullptr;
  }
  // The system returns pairs of 8-byte offset and length, so 48 bytes make three ranges. A stretch
  // with nothing allocated gives an empty map, not null.
  map->count = returned / 16;
  map->ranges.resize(map->count);
  for (std::uint32_t i = 0; i < map->count; ++i) {
    std::memcpy(&map->ranges[i].offset, out.data() + 16 * i, 8);
    std::memcpy(&map->ranges[i].length, out.data() + 16 * i + 8, 8);
  }
  return map;
}

void win32_file::SetCompressAttributes(bool compress) {
  const std::uint16_t format = compress ? 1 : 0;  // COMPRESSION_FORMAT_DEFAULT or _NONE
  std::uint32_t returned = 0;
  if (WinFs::DeviceIoControl(handle_, WinFs::kFsctlSetCompression, &format, sizeof format, nullptr, 0, &returned))
    ClearError();
  else
    SetError(FileErrorFromWindows(CORVANE_HERE, "FSCTL_SET_COMPRESSION", Msg::Id::FileNotSupported));
}

void win32_file::IOCTL(ControlBlock* control) {
  if (!control || Failed()) {
    file_object::IOCTL(control);
    return;
  }
  switch (control->code) {
    case ControlCode::kDeviceControl: {
      auto* b = static_cast<DeviceControlBlock*>(control);
      b->returned = 0;
      // The outcome goes into the block's windowsError; the file's own error state is left alone,
      // so the file stays usable after a refused code.
      b->windowsError = WinFs::DeviceIoControl(handle_, b->controlCode, b->input, b->inputSize, b->output,
                                               b->outputSize, &b->returned)
                            ? 0
                            : Platform::GetLastError();
      return;
    }
    case ControlCode::kFileSectors:
    case ControlCode::kPriorityHint:
      // The native query and set functions these need do not exist here.
      RecordFileError(*this, CORVANE_HERE, Msg::Id::FileNotSupported);
      return;
    case ControlCode::kAllocationMap: {
      auto* b = static_cast<AllocationMapBlock*>(control);
      b->result = GetAllocationMap(b->offset, b->length);
      return;
    }
    case ControlCode::kSetFileTimes: {
      const EntryTimes& t = static_cast<FileTimesBlock*>(control)->times;
      const std::uint64_t write = FiletimeFromMs(t.modification), creation = FiletimeFromMs(t.creation),
                          access = FiletimeFromMs(t.access);
      if (!WinFs::SetFileTime(handle_, &creation, &access, &write))
        SetError(FileErrorFromWindows(CORVANE_HERE, "SetFileTime", Msg::Id::FileWriteError));
      return;
    }
    case ControlCode::kCompression:
      SetCompressAttributes(static_cast<CompressionBlock*>(control)->compress != 0);
      return;
    case ControlCode::kZeroData: {
      auto* b = static_cast<ZeroDataBlock*>(control);
      std::uint32_t returned = 0;
      // The file has to be sparse first: zeroing a range of a sparse file can release its disk
      // space, whereas otherwise zeros are written out.
      if (!WinFs::DeviceIoControl(handle_, WinFs::kFsctlSetSparse, nullptr, 0, nullptr, 0, &returned)) {
        SetError(FileErrorFromWindows(CORVANE_HERE, "FSCTL_SET_SPARSE", Msg::Id::FileWriteError));
        return;
      }
      // The system wants the first byte after the range, not a length. A sum that wraps, such as
      // offset 0xFFFFFFFFFFFFFF00 with length 0x200, is replaced by the largest value.
      const std::uint64_t end = b->offset + b->length < b->offset ? UINT64_MAX : b->offset + b->length;
      std::uint8_t range[16];
      std::memcpy(range, &b->offset, 8);
      std::memcpy(range + 8, &end, 8);
      if (!WinFs::DeviceIoControl(handle_, WinFs::kFsctlSetZeroData, range, sizeof range, nullptr, 0, &returned))
        SetError(FileErrorFromWindows(CORVANE_HERE, "FSCTL_SET_ZERO_DATA", Msg::Id::FileWriteError));
      return;
    }
    default: file_object::IOCTL(control);
  }
}
