// $LogFile (the unnamed $DATA of record 2) as a file object, and the restart
// pages at its start: found, checked and written back with their update
// sequence. The driver never replays or writes log records; the write gate
// (NTFSDriver::PrepareLogFile) only clears the NTFS client's log positions in
// the restart pages.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/file/file.h"

namespace ntfs {

class Attribute;
class BaseFileRecord;
class NTFSDriver;

class LogFile final : public rio_file {
 public:
  using i_file::Read;
  using o_file::Write;

  // Opens record 2 through the record cache (its failures are thrown). A
  // missing record (0x40011) or a missing $DATA (0x4000D) becomes the stored
  // error instead: every operation then does nothing.
  explicit LogFile(NTFSDriver& driver);
  ~LogFile() override;

  // Up to `count` bytes at the position, never past the data size; a
  // position past the data size records 0x40002.
  void Read(void* buffer, std::uint32_t count, std::uint32_t& done) override;
  // Writes at the position through the attribute; "disk full" comes back as
  // a short count and is not stored, any other failure is.
  void Write(const void* buffer, std::uint32_t count, std::uint32_t& done) override;
  void Flush() override {}
  void Truncate(std::uint64_t) override {}
  // The data size (0 with the failure stored when it cannot be had).
  std::uint64_t GetSize() override;
  std::uint64_t SeekSet(std::int64_t offset) override;
  std::uint64_t SeekCurrent(std::int64_t offset) override;
  std::uint64_t SeekEnd(std::int64_t offset) override;

  // A restart page as found: its offset in the log, its bytes (update
  // sequence removed when it checked) and its size.
  struct RestartPage {
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> bytes;
    std::uint32_t size = 0;
    bool sequenceChecked = false;
  };
  // The first restart page from `start` on (0, 512, 1024, 2048, ... from 0;
  // doubling from any other start); none after a log record page.
  std::optional<RestartPage> FindRestartPage(std::uint64_t start);
  // Writes a page back, protected anew; true when it was written whole.
  bool WriteRestartPage(const RestartPage& page);

  static bool CheckRestartPageHeader(std::span<const std::uint8_t> page, std::uint64_t fileOffset);
  static bool CheckRestartArea(std::span<const std::uint8_t> page);
  static bool CheckClientLists(std::span<const std::uint8_t> page, bool firstSector);
  // Removes and checks the update sequence (its number must not be 0).
  static bool UnpatchPage(std::span<std::uint8_t> page, std::uint16_t minimumOffset);
  // Puts a new update sequence on the page.
  static bool PatchPage(std::span<std::uint8_t> page);

 private:
  // Reads exactly `out.size()` bytes at `offset`; false otherwise.
  bool ReadAt(std::uint64_t offset, std::span<std::uint8_t> out);

  NTFSDriver& driver_;
  BaseFileRecord* record_ = nullptr;
  Attribute* data_ = nullptr;
  std::uint64_t position_ = 0;
};

}  // namespace ntfs
