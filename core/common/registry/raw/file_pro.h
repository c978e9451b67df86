// Byte-level access to a registry hive file (regf): the base block, cells
// read in place, and every change (new cells and changed cells of the file)
// kept in whole bins in memory until the hive is closed. Closing writes the
// new bins first, then the base block that makes them part of the hive, then
// the changed bins of the file: a write cut short at any point leaves a hive
// whose old cells refer only to cells that are on disk.
//
// File layout: a 4096-byte base block, then hive bins of multiples of 4096
// bytes. Cell offsets count from the first bin (file offset 4096). A cell
// starts with a signed 32-bit size, negative while allocated; its data begins
// 4 bytes later. All numbers are little-endian.
#pragma once

#include <cstdint>
#include <memory>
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
}  // namespace hive

class hive_provider {
 public:
  // Opens the hive `name` in `directory` (read-only or for changing), checks
  // the base block and the chain of bins and gives the root cell offset.
  static Error Create(i_dir& directory, const char16_t* name, bool readOnly,
                      std::shared_ptr<hive_provider>& provider, std::uint64_t& rootCell);
  // Writes the bins held in memory and the base block (when writable).
  ~hive_provider();
  hive_provider(const hive_provider&) = delete;
  hive_provider& operator=(const hive_provider&) = delete;

  // Byte access by file offset: through the bins in memory, else the file.
  bool HiveReadFromCache(std::uint64_t fileOffset, void* buffer, std::uint64_t length);
  bool HiveWriteToCache(std::uint64_t fileOffset, const void* buffer, std::uint64_t length);
  // Writes to the file, ignoring the bins in memory; fails when read-only.
  bool WriteDirect(std::uint64_t fileOffset, const void* buffer, std::uint64_t length);

  // The data of an allocated cell. The cell must hold `length` bytes of data
  // and lie inside one bin; a length of 0 succeeds without I/O.
  bool ReadCell(std::uint64_t cell, void* buffer, std::uint64_t length);
  bool WriteCell(std::uint64_t cell, const void* buffer, std::uint64_t length);
  // Reads `length` bytes at `offset` inside the data of an allocated cell.
  bool ReadCellAt(std::uint64_t cell, std::uint64_t offset, void* buffer, std::uint64_t length);
  // Bytes of data the allocated cell holds (its size minus 4); 0 when the
  // offset does not name an allocated cell inside a bin.
  std::uint32_t CellCapacity(std::uint64_t cell);
  // A new cell of at least `length` data bytes in a bin held in memory; the
  // caller fills the data through the pointer (valid while the provider
  // lives). Null (and offset 0) on failure.
  std::uint8_t* AllocateCell(std::uint32_t length, std::uint64_t& cell);
  bool FreeCell(std::uint64_t cell);

  std::uint32_t GetMinorVersion() const { return minor_; }
  bool IsReadOnly() const { return readOnly_; }
  // Hive bins data size + 4096, read from the base block; 0 when unreadable.
  std::uint64_t GetHiveSize();
  bool FixBaseBlockConsistency(std::uint8_t* baseBlock);
  void FlushBins();

 private:
  struct Bin {
    std::uint64_t offset;  // from the first bin
    std::vector<std::uint8_t> data;
    bool fromFile = false;  // a bin of the file, loaded to be changed
  };
  struct FileBin {
    std::uint32_t offset;
    std::uint32_t size;
  };

  hive_provider(std::unique_ptr<ri_file> file, ro_file* writer, bool readOnly);
  Error CheckBaseBlock(std::uint64_t& rootCell);
  bool IndexBins(std::uint32_t dataSize);
  bool ReadFromFile(std::uint64_t fileOffset, void* buffer, std::uint64_t length);
  Bin* FindMemoryBin(std::uint64_t fileOffset);
  // Start and size of the bin (in memory or in the file) holding `cell`.
  bool FindBin(std::uint64_t cell, std::uint64_t& binStart, std::uint64_t& binSize);
  // Checks an allocated cell for `length` data bytes.
  bool CheckCell(std::uint64_t cell, std::uint64_t length);
  bool LoadLastBin();
  bool NewBin(std::uint32_t length);
  // Loads the file's bin that holds `fileOffset` so that a change to it
  // reaches the file at close, together with the cells it refers to.
  Bin* LoadFileBin(std::uint64_t fileOffset);
  bool WriteBins(bool fromFile);

  std::unique_ptr<ri_file> file_;
  ro_file* writer_;  // the writing side of file_, null when read-only
  std::uint32_t minor_ = 0;
  bool readOnly_;
  bool triedLastBin_ = false;
  std::vector<std::unique_ptr<Bin>> bins_;
  std::vector<FileBin> fileBins_;  // the bins of the file, by offset
};

}  // namespace Common
