// Windows-side backup and restore of one directory entry. The backup reads an
// entry with the system's backup functions, so that security data, alternate
// streams, reparse data and sparse ranges travel with its data, and writes the
// chunk sequence of backup.h: attributes (1), the backup stream (2), the
// encrypted raw export (3) or the decrypted data (4), the times (5). The
// restore writes such a sequence back with the same functions. Every call that
// takes a path runs in the path's impersonation scope and redirection guard.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/file/backup.h"
#include "core/platform/winfs/winfs.h"

// An owned file handle, opened under the path's impersonation.
class FileHandle : public virtual file_object {
 public:
  FileHandle() = default;
  // Closes the handle; with `deleteOnClose` the entry is deleted afterwards.
  ~FileHandle() override;

  // Closes a previous handle, then CreateFileW; true when a handle is open.
  // A failure is recorded with the path: 0x40007 for OPEN_EXISTING, else 0x4000A.
  bool init(const std::u16string& path, std::uint32_t access, std::uint32_t disposition, std::uint32_t flags,
            std::uint32_t share);
  bool IsOpen() const { return handle != WinFs::kInvalidHandle && handle != 0; }
  void Close();

  std::u16string path;
  bool deleteOnClose = false;
  WinFs::Handle handle = WinFs::kInvalidHandle;
};

// Counts the bytes of one entry's backup or restore, reports progress, asks
// the user and names the entry in errors.
class BackupContext : public ChunkNTBackupStreamCallback {
 public:
  BackupContext(backup_callback* callback, std::u16string path, bool isBackup)
      : callback(callback), path(std::move(path)), isBackup(isBackup) {}

  bool OnData(std::uint64_t count) override;
  // Reports half of `count` before the work and counts the rest after it.
  bool OnImportData(std::uint64_t count);
  // A record naming the entry (0x40019 for a backup, 0x4001A for a restore)
  // with `error` chained behind it; its fields are "Path" and "Hints".
  Common::Error ProcessError(const Common::ErrorLocation& where, const Common::Error& error) const;
  // Questions; 0 (give up) without a callback.
  int Ask4SecurityWriting();
  int ProcessAlternateStreamError();

  backup_callback* callback = nullptr;
  std::uint64_t total = 0;
  std::u16string path;
  bool isBackup = true;
};

// The backup-read stream of a handle as a readable file. Only reading and
// forward seeks from the current position are possible.
class NTBackupStream : public ri_file {
 public:
  NTBackupStream(WinFs::Handle handle, bool processSecurity, BackupContext* context)
      : handle_(handle), processSecurity_(processSecurity), context_(context) {}
  ~NTBackupStream() override;

  using i_file::Read;
  void Read(void* buffer, std::uint32_t count, std::uint32_t& done) override;
  std::uint64_t SeekSet(std::int64_t offset) override;
  std::uint64_t SeekCurrent(std::int64_t offset) override;
  std::uint64_t SeekEnd(std::int64_t offset) override;
  std::uint64_t Rewind() override;
  std::uint64_t GetSize() override;
  std::uint64_t Position() const { return position_; }

 private:
  WinFs::Handle handle_;
  bool processSecurity_;
  BackupContext* context_;
  void* readContext_ = nullptr;
  std::uint64_t position_ = 0;
};

// An encrypted entry opened for the raw export or import.
class NTFSEncryptedFile : public virtual file_object {
 public:
  // Flags: 0 export of a file, 2 export of a directory, 1 import of a file,
  // 3 import of a directory.
  NTFSEncryptedFile(const std::u16string& path, std::uint32_t flags);
  ~NTFSEncryptedFile() override;
  void* rawContext = nullptr;
};

class EncryptedFileReader {
 public:
  EncryptedFileReader(file_backup_stream* sink, BackupContext* context) : sink(sink), context(context) {}
  [[nodiscard]] Common::Error ReadFrom(const std::u16string& path, bool isDirectory);
  file_backup_stream* sink;
  BackupContext* context;
  bool cancelled = false;
};

class EncryptedFileWriter {
 public:
  EncryptedFileWriter(i_file* source, BackupContext* context) : source(source), context(context) {}
  [[nodiscard]] Common::Error WriteTo(const std::u16string& path, bool isDirectory);
  i_file* source;
  BackupContext* context;
  bool cancelled = false;
};

// Compares the blocks written into it with the bytes of `reference`; the
// first difference stops the producer with 0x4000F.
class BackupStreamsComparator : public file_backup_stream {
 public:
  explicit BackupStreamsComparator(i_file* reference) : reference(reference) {}
  void Write(raw_data_ptr block) override;
  i_file* reference;
  bool equal = true;
  std::uint32_t blockCount = 0;

 private:
  raw_data_ptr kept_;
};

[[nodiscard]] Common::Error EnablePrivilege(const char* name);
// Each enables its privilege until it has once succeeded in the process.
[[nodiscard]] Common::Error EnableBackupPrivilege();
[[nodiscard]] Common::Error EnableRestorePrivilege();
[[nodiscard]] Common::Error IsNtfsDeduplicatedFile(WinFs::Handle handle, bool* result);
// Volumes without compression count as success.
[[nodiscard]] Common::Error StartCompression(FileHandle& file, bool compressed);
// The whole backup-read stream of a handle into `sink`, in 64 KiB blocks.
[[nodiscard]] Common::Error DoBackupRead(WinFs::Handle handle, file_backup_stream* sink, BackupContext* context,
                                         bool processSecurity);
// A chunk's bytes into BackupWrite, in 4 KiB pieces.
[[nodiscard]] Common::Error DoBackupWrite(const std::u16string& path, WinFs::Handle handle, i_file* source,
                                          BackupContext* context, bool processSecurity);
[[nodiscard]] Common::Error FillFileFrom(FileHandle& file, i_file* source, BackupContext* context);
[[nodiscard]] Common::Error SaveFileTo(FileHandle& file, file_backup_stream* sink, BackupContext* context);
// True when the entry's backup-read stream equals the rest of `reference`.
bool CompareWithBackupStream(i_file* reference, const std::u16string& path);
// True for paths on a network drive: UNC paths, and drive paths (also in
// "\\?\" form) whose drive is remote.
bool IsRemoteBackupPath(const std::u16string& path);

// Repeats a failed backup of one entry at the user's request without sending
// again what an earlier pass delivered.
class RepeatingBackuper : public virtual file_object {
 public:
  RepeatingBackuper(BackupContext* context, std::u16string path, const backup_request* request)
      : context(context), path(std::move(path)), request(request) {}

  // One pass; its outcome goes to the error. Chunks written by an earlier
  // pass are not written again.
  void PerformBackup();
  // The first call pins the entry's attributes and times; a later call that
  // sees another value fails with 0x40026.
  [[nodiscard]] Common::Error CheckFileChanges(std::uint32_t attributes, std::uint64_t modified,
                                               std::uint64_t created);

  BackupContext* context;
  std::u16string path;
  std::unique_ptr<file_backup_stream> chunkStream;
  std::int32_t seenAttributes = -1;
  std::uint64_t seenModified = 0;
  std::uint64_t seenCreated = 0;
  std::uint64_t delivered = 0;
  const backup_request* request;
  bool efsDone = false;
  bool streamDone = false;
  bool final = false;
  bool attributesDone = false;

 private:
  void Fail(Common::Error e, bool isFinal);
};

[[nodiscard]] Common::Error BackupEncryptedData(const std::u16string& path, const backup_request* request,
                                                std::uint32_t attributes, BackupContext* context);
// Chunk 5: both times in milliseconds since 1970 (0 for an unknown time).
[[nodiscard]] Common::Error WriteFileTimesChunk(file_backup_writer* writer, std::uint64_t modified,
                                                std::uint64_t created, BackupContext* context);

// The chunks of the entry at `path` (NT form); volume roots get their '\'.
[[nodiscard]] Common::Error BackupWindowsFile(std::u16string path, const backup_request* request);
// Writes the entry at `path` back from a chunk sequence.
[[nodiscard]] Common::Error RestoreFile(const std::u16string& path, const restore_request* request);
// The path a backup opens: volume roots ("C:", "\\?\C:", a GLOBALROOT device)
// get a trailing '\'.
std::u16string BackupOpenPath(std::u16string path);
