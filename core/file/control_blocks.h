// The control blocks of the file layer and the file-system drivers: records
// handed to file_object::IOCTL whose first field is a code of four ASCII
// letters. They never leave the process, so pointers and handles keep their
// natural size. Every block of the layer is declared here, so a driver that
// answers one needs no header of the layer that sends it.
#pragma once

#include <cstdint>
#include <memory>

#include "core/file/file.h"

class file_backup_writer;
class file_backup_reader;
class backup_callback;
class file_identifier;
class UsnJournal;
class FileRecordInfoReader;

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

// Codes of the file-system driver adapters.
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

// Codes of the Windows-semantics directory adapter of the file-system drivers.
namespace ControlCode {
inline constexpr std::uint32_t kMakeFilesFirst = MakeControlCode("MKFF");
inline constexpr std::uint32_t kSetShortName = MakeControlCode("SSFN");
inline constexpr std::uint32_t kOpenRestoreObject = MakeControlCode("OREO");
inline constexpr std::uint32_t kGetReparsePoint = MakeControlCode("REPP");
inline constexpr std::uint32_t kSetRawSecurity = MakeControlCode("SRSQ");
inline constexpr std::uint32_t kNoCacheDirectory = MakeControlCode("NCDR");
}  // namespace ControlCode

// "MKFF": put the short entries of one or two files of the volume's root at
// its first positions, without their long names (second may be null).
struct MakeFilesFirstBlock : ControlBlock {
  MakeFilesFirstBlock() { code = ControlCode::kMakeFilesFirst; }
  const char16_t* first = nullptr;
  const char16_t* second = nullptr;
};

// "SSFN": give an entry of the directory another short (8.3) name.
struct SetShortNameBlock : ControlBlock {
  SetShortNameBlock() { code = ControlCode::kSetShortName; }
  const char16_t* name = nullptr;
  const char16_t* shortName = nullptr;
};

class file_restore_object;
// "OREO": create the named file (or directory) and answer the object that
// takes the chunks of its restore; the caller deletes it.
struct OpenRestoreObjectBlock : ControlBlock {
  OpenRestoreObjectBlock() { code = ControlCode::kOpenRestoreObject; }
  const char16_t* name = nullptr;
  bool isDirectory = false;
  std::uint32_t flags = 0;  // RestoreFlag bits
  file_restore_object* result = nullptr;
};

// "REPP": the target of the named reparse point, terminated, into `buffer`
// of `size` characters; `length` is the target's length in characters. With
// `data` set, the reparse data as stored goes there instead (at most
// `dataSize` bytes) and `length` counts its bytes.
struct ReparsePointBlock : ControlBlock {
  ReparsePointBlock() { code = ControlCode::kGetReparsePoint; }
  const char16_t* name = nullptr;
  char16_t* buffer = nullptr;
  std::uint32_t size = 0;
  std::uint32_t length = 0;
  std::uint8_t* data = nullptr;
  std::uint32_t dataSize = 0;
};

// "SRSQ": replace the raw security descriptor of the named entry.
struct SetRawSecurityBlock : ControlBlock {
  SetRawSecurityBlock() { code = ControlCode::kSetRawSecurity; }
  const char16_t* name = nullptr;
  const void* data = nullptr;
  std::uint32_t length = 0;
};

class nocache_dir;
// "NCDR": the directory's interface for uncached files, when it has one.
struct NoCacheDirBlock : ControlBlock {
  NoCacheDirBlock() { code = ControlCode::kNoCacheDirectory; }
  nocache_dir* result = nullptr;
};

// "DFRG": make the first `bytes` bytes of an open file lie in consecutive
// clusters.
struct DefragmentBlock : ControlBlock {
  DefragmentBlock() { code = ControlCode::kDefragment; }
  std::uint32_t reserved = 0;
  std::uint64_t bytes = 0;
};

// "OFBS": open a file of the directory's volume for reading by the volume's
// own means (a path from the volume's root). A directory that cannot records
// "not supported", and the caller opens the path normally.
struct OpenFileBySystemBlock : ControlBlock {
  static constexpr std::uint32_t kCode = MakeControlCode("OFBS");
  OpenFileBySystemBlock() { code = kCode; }
  const char16_t* path = nullptr;
  std::uint32_t mode = 0;
  ri_file* file = nullptr;  // receives the open file, owned by the caller
};

// Codes of the Windows files and directories.
namespace ControlCode {
inline constexpr std::uint32_t kDeviceControl = MakeControlCode("WIOC");
inline constexpr std::uint32_t kPriorityHint = MakeControlCode("SPHI");
inline constexpr std::uint32_t kCompression = MakeControlCode("CMPR");
inline constexpr std::uint32_t kZeroData = MakeControlCode("SDAT");
inline constexpr std::uint32_t kEncryption = MakeControlCode("CRPT");
inline constexpr std::uint32_t kSetPassword = MakeControlCode("SPWD");
inline constexpr std::uint32_t kUsnJournal = MakeControlCode("USNJ");
inline constexpr std::uint32_t kFileRecordReader = MakeControlCode("FREI");
}  // namespace ControlCode

// "USNJ" and "FREI": the change journal, or the file-record reader, of the
// directory's volume goes into the holder (which destroys the one it held);
// on failure the holder keeps its object.
struct UsnJournalBlock : ControlBlock {
  UsnJournalBlock() { code = ControlCode::kUsnJournal; }
  std::unique_ptr<UsnJournal>* holder = nullptr;
};
struct FileRecordReaderBlock : ControlBlock {
  FileRecordReaderBlock() { code = ControlCode::kFileRecordReader; }
  std::unique_ptr<FileRecordInfoReader>* holder = nullptr;
};

// "WIOC": a device control on the file's handle; the outcome goes into the
// block and the file's error stays as it was.
struct DeviceControlBlock : ControlBlock {
  DeviceControlBlock() { code = ControlCode::kDeviceControl; }
  std::uint32_t controlCode = 0;
  const void* input = nullptr;
  std::uint32_t inputSize = 0;
  void* output = nullptr;
  std::uint32_t outputSize = 0;
  std::uint32_t returned = 0;      // out
  std::uint32_t windowsError = 0;  // out: 0 on success
};

// "SPHI": the I/O priority hint of an open file.
struct PriorityHintBlock : ControlBlock {
  PriorityHintBlock() { code = ControlCode::kPriorityHint; }
  std::uint32_t hint = 0;
};

// "CMPR": compress (non-zero) or uncompress an open file or a directory itself.
struct CompressionBlock : ControlBlock {
  CompressionBlock() { code = ControlCode::kCompression; }
  std::uint8_t compress = 0;
};

// "SDAT": mark an open file sparse and free a byte range as zeroes.
struct ZeroDataBlock : ControlBlock {
  ZeroDataBlock() { code = ControlCode::kZeroData; }
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// "CRPT": encrypt (non-zero) or decrypt the named entry.
struct EncryptionBlock : ControlBlock {
  EncryptionBlock() { code = ControlCode::kEncryption; }
  const char16_t* name = nullptr;
  std::uint8_t encrypt = 0;
};

// "SPWD": network credentials for the share of a directory, or of the target
// path when one is given.
struct SetPasswordBlock : ControlBlock {
  SetPasswordBlock() { code = ControlCode::kSetPassword; }
  const char16_t* user = nullptr;
  const char16_t* password = nullptr;
  const char16_t* target = nullptr;
};
