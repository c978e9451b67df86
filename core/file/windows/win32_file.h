// Files over Windows file handles: win32_file reads and writes through the
// system's cache, win32_nocache_file bypasses it and moves whole sectors.
// Both own their handle and close it when destroyed. Besides the byte stream
// they answer control codes for times, sparse ranges, compression, the
// allocated ranges and a raw device control.
#pragma once

#include <cstdint>
#include <vector>

#include "core/file/file.h"
#include "core/platform/winfs/winfs.h"

// The allocated ranges of a byte range of a file ("ALCM" of a Windows file);
// the caller deletes it.
struct Win32AllocationMap {
  struct Range {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
  };
  std::uint32_t count = 0;
  std::vector<Range> ranges;
};

// FILETIME (100 ns since 1601) of a time in milliseconds since 1970; 0 stays
// 0, which the time setters take as "leave unchanged".
std::uint64_t FiletimeFromMs(std::int64_t ms);

class win32_file : public rio_file {
 public:
  explicit win32_file(WinFs::Handle handle) : handle_(handle) {}
  ~win32_file() override;

  using i_file::Read;
  using o_file::Write;
  void Read(void* buffer, std::uint32_t count, std::uint32_t& done) override;
  void Write(const void* buffer, std::uint32_t count, std::uint32_t& done) override;
  void Flush() override;
  std::uint64_t SeekSet(std::int64_t offset) override { return Seek(offset, WinFs::kFileBegin); }
  std::uint64_t SeekCurrent(std::int64_t offset) override { return Seek(offset, WinFs::kFileCurrent); }
  std::uint64_t SeekEnd(std::int64_t offset) override { return Seek(offset, WinFs::kFileEnd); }
  void Truncate(std::uint64_t size) override;
  void LockShared(std::uint64_t offset, std::uint64_t length, bool wait) override;
  void LockExclusive(std::uint64_t offset, std::uint64_t length, bool wait) override;
  void Unlock(std::uint64_t offset, std::uint64_t length) override;
  void IOCTL(ControlBlock* control) override;

  // The ranges that hold data within [offset, offset + length); null with
  // the error recorded.
  Win32AllocationMap* GetAllocationMap(std::uint64_t offset, std::uint64_t length);
  // FSCTL_SET_COMPRESSION with the default format or none.
  void SetCompressAttributes(bool compress);
  WinFs::Handle Handle() const { return handle_; }

 protected:
  std::uint64_t Seek(std::int64_t offset, std::uint32_t method);
  void Lock(std::uint64_t offset, std::uint64_t length, bool wait, bool exclusive);

  WinFs::Handle handle_;
};

class win32_nocache_file : public win32_file {
 public:
  win32_nocache_file(WinFs::Handle handle, std::uint32_t sectorSize)
      : win32_file(handle), sectorSize_(sectorSize ? sectorSize : 512) {}

  using o_file::Write;
  // Writes whole sectors only: a tail shorter than a sector is left unwritten
  // and shows as a short count.
  void Write(const void* buffer, std::uint32_t count, std::uint32_t& done) override;
  // The largest transfer found to work (lowered when the system runs short).
  std::uint32_t LargestTransfer() const { return largest_; }

 private:
  std::uint32_t sectorSize_;
  std::uint32_t largest_ = 0xFFFFFFFF;
};
