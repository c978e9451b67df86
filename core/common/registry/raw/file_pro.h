// Byte-level access to a registry hive file (regf): the base block and every
// bin are read into memory when the hive is opened and all cell reads and
// changes go through that copy; the pages a change touched are written back
// when the hive is closed.
//
// The close keeps the hive recoverable when it is cut short: the primary
// sequence number is raised and the base block flushed before any bin is
// touched, the bins follow and are flushed, and only then does the secondary
// sequence number catch up. A hive whose two numbers differ was left in the
// middle of a write. When a transaction log beside the hive (NAME.LOG1,
// NAME.LOG2, NAME.LOG) holds every write from the hive's last complete one to
// the one it was in the middle of, and every length, hash and sequence number
// of the log checks out, the log's pages are laid over the bins in memory: a
// read-only open reads the recovered hive, a writable open writes it back at
// once through the same ordered write (its sequence numbers stay apart until
// the bins are down, so a cut there leaves a hive the log recovers again).
// Otherwise the hive is refused as dirty and its file is not touched.
//
// The logs of a hive that is clean (or has just been brought up to date) hold
// nothing the hive still needs, but they may hold writes numbered like the
// ones this session is about to make: a hive restored from an older copy next
// to the logs of its newer self. A close cut short would then leave a hive
// that such a log seems to complete, and the next open would read the log's
// content. So before the first write of a session's changes the logs are set
// aside (renamed to NAME.LOGn.old, NAME.LOGn.old2, ...: their bytes are kept,
// and no log is written by us) and the rename is flushed; while one of them
// cannot be moved, nothing of the session is written.
//
// Cells freed while the hive is open are released only at the close, so the
// cells the file on disk refers to are never overwritten by new data of the
// same session; a writable open holds an exclusive lock on the file where the
// file layer offers one.
//
// File layout: a 4096-byte base block, then hive bins of multiples of 4096
// bytes. Cell offsets count from the first bin (file offset 4096). A cell
// starts with a signed 32-bit size, negative while allocated; its data begins
// 4 bytes later. All numbers are little-endian.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/common/error.h"
#include "core/file/dir.h"

namespace Common {

namespace hive {
inline constexpr std::uint32_t kBaseBlockSize = 4096;
inline constexpr std::uint32_t kBinHeaderSize = 32;
inline constexpr std::uint32_t kBinUnit = 4096;
inline constexpr std::uint32_t kNone = 0xFFFFFFFF;
// Cell offsets above this are refused.
inline constexpr std::uint64_t kMaxCellOffset = 0x80000000;

inline std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
inline std::uint32_t Get32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
inline std::uint64_t Get64(const std::uint8_t* p) { return Get32(p) | std::uint64_t(Get32(p + 4)) << 32; }
inline void Put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void Put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void Put64(std::uint8_t* p, std::uint64_t v) {
  Put32(p, static_cast<std::uint32_t>(v));
  Put32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

// The base-block checksum: XOR of the 127 dwords before 0x1FC, with 0xFFFFFFFF
// stored as 0xFFFFFFFE and 0 as 1.
std::uint32_t BaseBlockChecksum(const std::uint8_t* block);

// Error ids of the offline hives.
MessageId DirtyHiveId();
MessageId HiveInUseId();
MessageId CorruptHiveId();

// Renames each of `logs` (names in `dir`, whose changes go through `out`) to
// the first free name of LOGn.old, LOGn.old2, ... LOGn.old99, then flushes
// the folder: a rename is on the disk only once its folder is. False when a
// log is still under its own name or the flush failed (a folder with nothing
// of its own to flush answers "not supported", which is no failure). The
// hive writer moves the logs so before its first write of the hive.
bool SetAsideLogs(i_dir& dir, o_dir& out, const std::vector<std::u16string>& logs);
}  // namespace hive

class hive_provider {
 public:
  // Opens the hive `name` in `directory` (read-only or for changing), checks
  // the base block and the chain of bins and gives the root cell offset.
  static Error Create(i_dir& directory, const char16_t* name, bool readOnly,
                      std::shared_ptr<hive_provider>& provider, std::uint64_t& rootCell);
  // The bytes of each transaction log of the hive that exists (a log that
  // cannot be read is left out). Asked for only when the hive is dirty.
  using LogReader = std::function<std::vector<std::vector<std::uint8_t>>()>;
  // Moves every log of the hive out of the way of a recovery; false while one
  // stays where it was.
  using LogSetAside = std::function<bool()>;
  // The same on a file already open; `writer` is the writing side of `file`
  // (null for a read-only hive). `setAside` is called before the first write
  // of the session's changes (none: there are no logs to move).
  static Error Open(std::unique_ptr<ri_file> file, ro_file* writer, std::shared_ptr<hive_provider>& provider,
                    std::uint64_t& rootCell, const LogReader& logs = {}, LogSetAside setAside = {});
  // Writes the changed pages and the base block (when writable).
  ~hive_provider();
  hive_provider(const hive_provider&) = delete;
  hive_provider& operator=(const hive_provider&) = delete;

  // Bytes of the base block or of one bin, by file offset.
  bool HiveReadFromCache(std::uint64_t fileOffset, void* buffer, std::uint64_t length);
  // Writes to the file, ignoring the copy in memory; fails when read-only.
  bool WriteDirect(std::uint64_t fileOffset, const void* buffer, std::uint64_t length);

  // The data of an allocated cell. The cell must hold `length` bytes of data
  // and lie inside one bin; a length of 0 succeeds without I/O.
  bool ReadCell(std::uint64_t cell, void* buffer, std::uint64_t length);
  bool WriteCell(std::uint64_t cell, const void* buffer, std::uint64_t length);
  // Reads `length` bytes at `offset` inside the data of an allocated cell.
  bool ReadCellAt(std::uint64_t cell, std::uint64_t offset, void* buffer, std::uint64_t length);
  bool WriteCellAt(std::uint64_t cell, std::uint64_t offset, const void* buffer, std::uint64_t length);
  // Bytes of data the allocated cell holds (its size minus 4); 0 when the
  // offset does not name an allocated cell inside a bin.
  std::uint32_t CellCapacity(std::uint64_t cell);
  // A new cell of at least `length` data bytes, taken from the smallest free
  // cell of the hive that holds it, else from a new bin; the caller fills the
  // data through the pointer (valid while the provider lives). Null (and
  // offset 0) on failure.
  std::uint8_t* AllocateCell(std::uint32_t length, std::uint64_t& cell);
  // Frees an allocated cell. A cell made since the hive was opened is free
  // at once unless `atClose`; a cell of the file is released at the close.
  // False for a cell that is not allocated or already freed.
  bool FreeCell(std::uint64_t cell, bool atClose = false);

  // Key nodes deleted since the hive was opened: their handles must fail.
  void MarkKeyDeleted(std::uint64_t cell) { deletedKeys_.insert(static_cast<std::uint32_t>(cell)); }
  bool IsKeyDeleted(std::uint64_t cell) const { return deletedKeys_.count(static_cast<std::uint32_t>(cell)) != 0; }

  // The value names of one key and their positions, valid while the key's
  // value list cell and count are the ones recorded.
  struct ValueNames {
    std::uint32_t listCell = hive::kNone;
    std::uint32_t count = 0xFFFFFFFF;
    std::unordered_map<std::u16string, std::uint32_t> byName;
  };
  ValueNames& ValueNamesOf(std::uint64_t key) { return valueNames_[static_cast<std::uint32_t>(key)]; }
  void ForgetValueNames(std::uint64_t key) { valueNames_.erase(static_cast<std::uint32_t>(key)); }

  std::uint32_t GetMinorVersion() const { return minor_; }
  bool IsReadOnly() const { return readOnly_; }
  // Hive bins data size + 4096.
  std::uint64_t GetHiveSize() const { return std::uint64_t{dataSize_} + kBaseBlockSizeBytes; }
  // Writes the changes: see the order above. False when a write failed.
  bool FlushBins();
  // FlushBins with its failure as an error; a read-only hive has nothing to
  // write. The pages stay marked as changed after a failure, so the close
  // tries again.
  Error Flush();

 private:
  static constexpr std::uint32_t kBaseBlockSizeBytes = hive::kBaseBlockSize;
  struct Bin {
    std::uint32_t offset = 0;  // from the first bin
    std::vector<std::uint8_t> data;
    std::vector<bool> dirty;  // per 4096-byte page
    bool isNew = false;       // not yet in the file
  };

  hive_provider(std::unique_ptr<ri_file> file, ro_file* writer);
  Error Load(std::uint64_t& rootCell, const LogReader& logs);
  // Lays the newest usable log's writes over `bins` (the hive bins data of
  // the file, its first `readable` bytes read) and sets the base block to the
  // state they end in; `touched` gets the 4096-byte pages the logs wrote.
  Error Recover(std::vector<std::uint8_t>& bins, std::uint64_t readable, const LogReader& logs,
                std::vector<bool>& touched);
  bool IndexFreeCells();
  Bin* FindBin(std::uint64_t cell);
  // The allocated cell holding `length` data bytes, or null.
  std::uint8_t* CellData(std::uint64_t cell, std::uint64_t length, Bin** bin = nullptr);
  void MarkDirty(Bin& bin, std::uint64_t at, std::uint64_t length);
  bool NewBin(std::uint32_t length);
  // Marks the cell at `at` in `bin` free, joined with the free cells behind it.
  void Release(Bin& bin, std::uint32_t at);
  // Joins neighbouring free cells of the bin.
  void MergeFree(Bin& bin);
  bool WriteBase();
  bool Sync();

  std::unique_ptr<ri_file> file_;
  ro_file* writer_;  // the writing side of file_, null when read-only
  LogSetAside setAsideLogs_;  // until the logs are out of the way
  std::uint32_t minor_ = 0;
  bool readOnly_;
  bool changed_ = false;
  std::uint32_t onDiskSecondary_ = 0;  // of a recovered hive: its file's secondary number
  std::array<std::uint8_t, hive::kBaseBlockSize> base_{};
  std::vector<Bin> bins_;  // by offset, one after another
  std::uint32_t dataSize_ = 0;
  std::set<std::pair<std::uint32_t, std::uint32_t>> free_;  // (size, cell) of free cells
  std::unordered_set<std::uint32_t> sessionCells_;          // cells allocated since the open
  std::set<std::uint32_t> pendingFree_;                     // cells of the file freed at the close
  std::unordered_set<std::uint32_t> deletedKeys_;
  std::unordered_map<std::uint32_t, ValueNames> valueNames_;
};

}  // namespace Common
