// The chunk protocol of file-level backups. A backup of one directory entry is
// a sequence of typed chunks: producers (the generic backup, the backup objects
// of the file-system drivers) write them into a file_backup_writer, consumers
// (the generic restore, the drivers' restore) take them from a
// file_backup_reader. The transport is the in-memory pipe of backup_pipe.h or
// a writer and reader of the caller's own.
//
// Also here: the one codec of the two byte layouts that travel inside chunks
// (the Windows backup-stream header and the POSIX entry record), and the
// chunker that cuts a Windows backup stream into blocks of a chunk.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/file/control_blocks.h"
#include "core/file/dir.h"
#include "core/file/file.h"

// Kinds of chunks (a 32-bit number; the in-memory pipe carries it as a byte).
namespace ChunkKind {
inline constexpr std::uint32_t kAttributes = 1;      // uint32 Windows file attributes
inline constexpr std::uint32_t kWindowsStream = 2;   // a Windows backup stream
inline constexpr std::uint32_t kEfsRaw = 3;          // encrypted-file raw export, opaque
inline constexpr std::uint32_t kPlainStream = 4;     // the unnamed data stream
inline constexpr std::uint32_t kFileTimes = 5;       // int64 modification, int64 creation (ms)
inline constexpr std::uint32_t kPosixEntry = 6;      // the POSIX entry record
inline constexpr std::uint32_t kExtendedAttributes = 7;  // ext/XFS attribute records
inline constexpr std::uint32_t kInodeFlags = 8;      // uint32 Linux inode flags
inline constexpr std::uint32_t kFileFlags = 10;      // uint32 file flag word
}  // namespace ChunkKind

// Flags of a backup request.
namespace BackupFlag {
inline constexpr std::uint32_t kNoSecurity = 0x1;      // no security data
inline constexpr std::uint32_t kDecrypt = 0x2;         // plain data of encrypted files, never the raw export
inline constexpr std::uint32_t kNoDataStreams = 0x4;   // leave out stream ids 1 and 9 and the plain stream
inline constexpr std::uint32_t kDataOnly = 0x8;        // data streams only
inline constexpr std::uint32_t kFollowReparse = 0x10;  // back up the target of a reparse point
}  // namespace BackupFlag

// Flags of a restore request.
namespace RestoreFlag {
inline constexpr std::uint32_t kNoSecurity = 0x1;     // write no security data
inline constexpr std::uint32_t kKeepTimes = 0x2;      // leave the file times alone
inline constexpr std::uint32_t kFollowReparse = 0x4;  // Windows restore: follow reparse points, keep attributes
}  // namespace RestoreFlag

// Windows file attributes the generic backup and restore use.
namespace DosAttribute {
inline constexpr std::uint32_t kDirectory = 0x10;
}

// Answers to backup_callback::AskError.
namespace BackupAnswer {
inline constexpr int kGiveUp = 0;
inline constexpr int kRetry = 1;
inline constexpr int kIgnore = 2;
}  // namespace BackupAnswer

// One block of chunk data: `length` bytes at buffer + offset. A block has one
// owner at a time; handing it to file_backup_stream::Write passes it on.
struct raw_data {
  std::unique_ptr<std::uint8_t[]> buffer;
  std::uint32_t length = 0;
  std::uint32_t offset = 0;
  std::uint32_t capacity = 0;

  std::span<std::uint8_t> Data() { return {buffer.get() + offset, length}; }
  std::span<const std::uint8_t> Data() const { return {buffer.get() + offset, length}; }
};
using raw_data_ptr = std::unique_ptr<raw_data>;

class file_backup_raw_data_factory {
 public:
  virtual ~file_backup_raw_data_factory() = default;
  // A block of `size` bytes (capacity and length `size`, offset 0); null when
  // memory runs out.
  virtual raw_data_ptr CreateRawData(std::uint32_t size);
};

// The sink of one chunk; destroying it ends the chunk. Failures of Write go
// to the stream's own error.
class file_backup_stream : public virtual file_object, public file_backup_raw_data_factory {
 public:
  virtual void Write(raw_data_ptr block) = 0;
  // One block holding a copy of `bytes` (for small chunks); false when the
  // block cannot be made (the error is then recorded in the stream).
  bool WriteBytes(std::span<const std::uint8_t> bytes);
};

class file_backup_writer : public virtual file_object {
 public:
  // The stream of a new chunk, or null with the failure in the writer's
  // error. At most one chunk stream of a writer exists at a time.
  virtual std::unique_ptr<file_backup_stream> CreateChunk(std::uint32_t kind) = 0;
};

class file_backup_reader : public virtual file_object {
 public:
  // A file that reads the payload of the next chunk, or null at the end of
  // the sequence or on failure (then in the reader's error).
  virtual std::unique_ptr<i_file> NextChunk(std::uint8_t& kind) = 0;
};

// Progress, cancel and questions of a backup or restore. A null callback
// means no progress, never cancelled, and every question answered "give up";
// the free functions below apply that rule.
class backup_callback {
 public:
  virtual ~backup_callback() = default;
  virtual void Progress(std::uint64_t done) = 0;
  virtual bool IsCancelled() { return false; }
  // One of the BackupAnswer values.
  virtual int AskError(const Common::Error& error, const char16_t* path) = 0;
};

inline void ReportProgress(backup_callback* callback, std::uint64_t done) {
  if (callback) callback->Progress(done);
}
inline bool IsCancelled(backup_callback* callback) { return callback && callback->IsCancelled(); }
inline int AskError(backup_callback* callback, const Common::Error& error, const char16_t* path) {
  return callback ? callback->AskError(error, path) : BackupAnswer::kGiveUp;
}

// Told of every block the chunker hands on; false cancels the chunker.
class ChunkNTBackupStreamCallback {
 public:
  virtual ~ChunkNTBackupStreamCallback() = default;
  virtual bool OnData(std::uint64_t count) = 0;
};

struct backup_request {
  file_backup_writer* writer = nullptr;
  backup_callback* callback = nullptr;  // may be null
  std::uint32_t flags = 0;              // BackupFlag bits
};

struct restore_request {
  file_backup_reader* reader = nullptr;
  backup_callback* callback = nullptr;  // may be null
  std::uint32_t flags = 0;              // RestoreFlag bits
};

// ---------------------------------------------------------------- byte layouts
// Both layouts are little-endian. Every producer and consumer goes through
// these functions, so the layouts live in one place.
namespace BackupCodec {

// Windows backup stream: records of a 20-byte header, the stream name
// (UTF-16, not terminated) and the stream data.
inline constexpr std::size_t kStreamHeaderSize = 20;
inline constexpr std::uint32_t kStreamData = 1;         // the unnamed data stream
inline constexpr std::uint32_t kStreamSparseBlock = 9;  // data starts with a uint64 file offset
inline constexpr std::uint32_t kSparseOffsetSize = 8;

struct StreamHeader {
  std::uint32_t id = 0;
  std::uint32_t attributes = 0;
  std::uint64_t size = 0;  // data bytes (for id 9 including the 8-byte offset)
  std::uint32_t nameSize = 0;

  bool IsDataStream() const { return id == kStreamData || id == kStreamSparseBlock; }
};

StreamHeader DecodeStreamHeader(std::span<const std::uint8_t, kStreamHeaderSize> bytes);
void EncodeStreamHeader(const StreamHeader& header, std::span<std::uint8_t, kStreamHeaderSize> bytes);

// POSIX entry record (chunk kind 6): size, file type, owner, group and
// permissions (20 bytes); devices add the major and minor numbers (28 bytes);
// symbolic links a uint16 length n and the UTF-16 target with its
// terminating zero (24 + 2n bytes).
inline constexpr std::uint32_t kPosixHeadSize = 20;
inline constexpr std::uint32_t kPosixDeviceSize = 28;
inline constexpr std::uint32_t kPosixMaxLinkLength = 0xFFFF;
inline constexpr std::uint32_t kPosixMaxSize = 24 + 2 * kPosixMaxLinkLength;

struct PosixRecord {
  std::uint32_t size = 0;
  std::int32_t type = 0;
  std::int32_t owner = -1;
  std::int32_t group = -1;
  std::int32_t permissions = -1;
  std::int32_t major = 0;  // devices
  std::int32_t minor = 0;
  std::u16string linkTarget;  // symbolic links
};

// The record's bytes, its size field set by its type; nullopt when a link
// target is longer than the record can carry.
std::optional<std::vector<std::uint8_t>> EncodePosixRecord(const PosixRecord& record);
// The first 20 bytes: size, type, owner, group, permissions.
PosixRecord DecodePosixHead(std::span<const std::uint8_t, kPosixHeadSize> bytes);
// True when a record of this size is plausible at all (at least the head, at
// most the largest link record); readers refuse others before reading the rest.
bool IsPosixSizeAcceptable(std::uint32_t size);
// Reads the part after the head (size − 20 bytes) into `record` by its type.
// False when what the type needs is missing or malformed (a device without its
// numbers, a link whose length does not fit the record or lacks its zero).
bool DecodePosixTail(std::span<const std::uint8_t> tail, PosixRecord& record);

}  // namespace BackupCodec

// ---------------------------------------------------------------- chunker

// Reads a Windows backup stream from `source` to its end and hands its records
// on in blocks: records of the data streams (ids 1 and 9) to `dataSink`, all
// others to `streamSink`; a record whose sink is null is skipped. The two
// sinks may be the same object. Every byte before `resumeOffset` was delivered
// in an earlier pass and is not emitted again. The source's SeekCurrent must
// answer the new absolute position.
[[nodiscard]] Common::Error ChunkNTBackupStream(file_backup_stream* dataSink, file_backup_stream* streamSink,
                                                ri_file* source, ChunkNTBackupStreamCallback* callback,
                                                std::uint64_t resumeOffset);
// The same with the sinks chosen by backup flags: no data sink with
// kNoDataStreams, no stream sink with kDataOnly.
[[nodiscard]] Common::Error ChunkNTBackupStreamFiltered(file_backup_stream* sink, ri_file* source,
                                                        std::uint32_t backupFlags,
                                                        ChunkNTBackupStreamCallback* callback,
                                                        std::uint64_t resumeOffset);

// ---------------------------------------------------------------- backup and restore

// Writes the chunk sequence of one entry of `directory` (null: the directory
// itself). The directory is first asked to do it with its own means ("BKUP");
// one that answers "not supported" gets the generic backup, which uses only
// the directory interfaces: attributes, the unnamed data, the times and a
// POSIX record.
[[nodiscard]] Common::Error BackupFile(i_dir* directory, const file_identifier* entry,
                                       const backup_request& request);

// Recreates the entry `name` in `directory` from a chunk sequence ("RSTR"
// first, then the generic restore). With `replaceSafely` the entry is
// restored under a temporary name and then renamed over an existing one, so
// the old entry stays whole until the new one is complete; a replacement that
// must wait for a restart of the system sets *restartNeeded and succeeds.
[[nodiscard]] Common::Error RestoreFile(o_dir* directory, const char16_t* name, const restore_request& request,
                                        bool replaceSafely, bool* restartNeeded);

// The name of a temporary entry: 8 random characters of
// "0123456789ABCDEFGHIJKLMNOPQRSTUV" and ".TMP"; empty when no random bytes
// could be had.
std::u16string MakeTempName();

namespace BackupHelpers {
[[nodiscard]] Common::Error GenericBackupFile(i_dir* directory, const file_identifier* entry,
                                              const backup_request& request);
// The chunks of one entry described by `it`; `input` (may be null) supplies
// its unnamed data.
[[nodiscard]] Common::Error CommonBackupFile(i_file* input, i_dir::iterator* it, const backup_request& request);
[[nodiscard]] Common::Error BackupPlainStream(i_file* input, file_backup_stream* chunk,
                                              const backup_request& request);
}  // namespace BackupHelpers

namespace RestoreHelpers {
[[nodiscard]] Common::Error RestoreEntry(o_dir* directory, const char16_t* name, const restore_request& request);
// Copies a plain-stream chunk into `output`.
[[nodiscard]] Common::Error RestorePlainStream(i_file* chunk, ro_file* output, backup_callback* callback);
// Writes the unnamed data and sparse ranges of a Windows backup stream into
// `output`, leaving holes where the stream has none; other records are read
// past.
[[nodiscard]] Common::Error RestoreWindowsStream(i_file* chunk, ro_file* output, backup_callback* callback);
}  // namespace RestoreHelpers
