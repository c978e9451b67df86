// Control blocks of the driver adapters (to join core/file/control_blocks.h).
#pragma once

#include <cstdint>

#include "core/file/file.h"

namespace ControlCode {
inline constexpr std::uint32_t kDismount = MakeControlCode("DMNT");
inline constexpr std::uint32_t kFileSystemType = MakeControlCode("GFST");
inline constexpr std::uint32_t kAllocationMap = MakeControlCode("ALCM");
inline constexpr std::uint32_t kFileSectors = MakeControlCode("GSEC");
inline constexpr std::uint32_t kReadAheadAdvice = MakeControlCode("ADVS");
inline constexpr std::uint32_t kDefragment = MakeControlCode("DFRG");
inline constexpr std::uint32_t kEntrySector = MakeControlCode("GPHL");
inline constexpr std::uint32_t kRawSecurity = MakeControlCode("GRSQ");
}  // namespace ControlCode

// "GFST": the name of the volume's file system, terminated.
struct FileSystemTypeBlock : ControlBlock {
  FileSystemTypeBlock() { code = ControlCode::kFileSystemType; }
  char16_t text[64] = {};
};

// "ALCM": the allocation map of a byte range of an open file; its layout is
// the answering driver's.
struct AllocationMapBlock : ControlBlock {
  AllocationMapBlock() { code = ControlCode::kAllocationMap; }
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  void* result = nullptr;
};

// "GSEC": the run of sectors that holds the file's current position. The
// flag byte tells how the sector counts; 0 = from the volume's first sector.
struct FileSectorsBlock : ControlBlock {
  FileSectorsBlock() { code = ControlCode::kFileSectors; }
  std::uint64_t startSector = 0;
  std::uint64_t runLength = 0;
  std::uint8_t flag = 0;
};

// "ADVS": advice that a byte range of the file will be read (mode 1).
struct ReadAheadBlock : ControlBlock {
  ReadAheadBlock() { code = ControlCode::kReadAheadAdvice; }
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint32_t mode = 0;
};
inline constexpr std::uint32_t kReadAheadWillRead = 1;

// "GPHL": the first sector of an entry's data on the medium (0 = none).
struct EntrySectorBlock : ControlBlock {
  EntrySectorBlock() { code = ControlCode::kEntrySector; }
  std::uint64_t sector = 0;
};

// "GRSQ": the raw security descriptor of an entry; it stays valid while the
// iterator stands on the entry.
struct RawSecurityBlock : ControlBlock {
  RawSecurityBlock() { code = ControlCode::kRawSecurity; }
  const void* data = nullptr;
  std::uint32_t length = 0;
};
