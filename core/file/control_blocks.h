// The control blocks of the file layer and the file-system drivers: records
// handed to file_object::IOCTL whose first field is a code of four ASCII
// letters. They never leave the process, so pointers and handles keep their
// natural size. Every block of the layer is declared here, so a driver that
// answers one needs no header of the layer that sends it.
#pragma once

#include <cstdint>

#include "core/file/file.h"

class file_backup_writer;
class file_backup_reader;
class backup_callback;
class file_identifier;

namespace ControlCode {
inline constexpr std::uint32_t kBackup = MakeControlCode("BKUP");
inline constexpr std::uint32_t kRestore = MakeControlCode("RSTR");
inline constexpr std::uint32_t kPendingRename = MakeControlCode("PDRN");
inline constexpr std::uint32_t kSetFileTimes = MakeControlCode("SFTM");
inline constexpr std::uint32_t kSetEntryTimes = MakeControlCode("STME");
inline constexpr std::uint32_t kSetFileFlags = MakeControlCode("SMUF");
inline constexpr std::uint32_t kSetEntryFlags = MakeControlCode("SMFN");
inline constexpr std::uint32_t kPhysLocation = MakeControlCode("GSYP");
}  // namespace ControlCode

// "BKUP": back up one entry of the directory (or the directory itself) into
// the writer with the directory's own means. A directory that cannot records
// "not supported", and the caller takes the generic path.
struct BackupControlBlock : ControlBlock {
  BackupControlBlock() { code = ControlCode::kBackup; }
  file_backup_writer* writer = nullptr;
  backup_callback* callback = nullptr;  // may be null
  std::uint32_t flags = 0;              // BackupFlag bits
  const file_identifier* entry = nullptr;  // null: the directory itself
};

// "RSTR": restore the named entry from the reader with the directory's own
// means; "not supported" asks for the generic path.
struct RestoreControlBlock : ControlBlock {
  RestoreControlBlock() { code = ControlCode::kRestore; }
  file_backup_reader* reader = nullptr;
  backup_callback* callback = nullptr;  // may be null
  std::uint32_t flags = 0;              // RestoreFlag bits
  const char16_t* name = nullptr;       // null: "." (the directory itself)
};

// "PDRN": rename `source` over `target` at the next restart of the system.
struct PendingRenameBlock : ControlBlock {
  PendingRenameBlock() { code = ControlCode::kPendingRename; }
  const char16_t* source = nullptr;
  const char16_t* target = nullptr;
};

// File times in milliseconds since 1970-01-01 00:00 UTC; 0 leaves that time
// unchanged.
struct EntryTimes {
  std::int64_t modification = 0;
  std::int64_t creation = 0;
  std::int64_t access = 0;
};

// "SFTM": set the times of an open file.
struct FileTimesBlock : ControlBlock {
  FileTimesBlock() { code = ControlCode::kSetFileTimes; }
  EntryTimes times;
};

// "STME": set the times of a named entry of the directory (not following a
// final symbolic link).
struct EntryTimesBlock : ControlBlock {
  EntryTimesBlock() { code = ControlCode::kSetEntryTimes; }
  const char16_t* name = nullptr;
  EntryTimes times;
};

// "SMUF": set the file flag word of an open file.
struct FileFlagsBlock : ControlBlock {
  FileFlagsBlock() { code = ControlCode::kSetFileFlags; }
  std::uint32_t flags = 0;
  std::uint32_t reserved = 0;
};

// "SMFN": set the file flag word of a named entry of the directory.
struct EntryFlagsBlock : ControlBlock {
  EntryFlagsBlock() { code = ControlCode::kSetEntryFlags; }
  const char16_t* name = nullptr;
  std::uint32_t flags = 0;
  std::uint32_t reserved = 0;
};

// "GSYP": where the volume of a directory lies. A directory on a file system
// that the engine mounted itself fills the holder id; a directory of the
// operating system fills its platform path (which it keeps owning).
struct PhysLocationRecord : ControlBlock {
  PhysLocationRecord() { code = ControlCode::kPhysLocation; }
  std::uint32_t holderId = 0;
  std::uint32_t computerId = 0;
  const char16_t* path = nullptr;
  std::uint32_t word1 = 0;
  std::uint32_t word2 = 0;
};
