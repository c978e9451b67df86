// File-level backup of NTFS files and folders: producers that the framework's
// backup pump drains piece by piece. A file gives its DOS attributes (kind 1),
// its modification and creation times (kind 5), then Windows backup stream
// records (kind 2): security descriptor, object id, reparse data and every
// data stream, sparse streams as sparse blocks and WOF-compressed files
// decompressed. An encrypted file gives its streams as EFS raw data (kind 3)
// instead, unless the request asks for the plain content.
//
// Every producer keeps its kind, the buffer size and the buffer alignment its
// next Read wants in the three words of FileSystemDriver::BackupObject; kind
// 0 means it has nothing more. Producers hold their own copy of the file
// object (and so their own hold on its record): they outlive the object they
// were made from, and none of them changes the volume.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/file/backup.h"
#include "core/file/filesys/filesys.h"
#include "core/file/filesys/ntfs/ntfs_directory.h"

namespace ntfs {

// The option word is the request's BackupFlag bits: kNoSecurity (no security
// record), kDecrypt (plain content of encrypted files, without the encrypted
// attribute) and kNoDataStreams (no unnamed data stream, no WOF content).

// Windows backup stream ids and stream attributes the producers write.
namespace WinStream {
inline constexpr std::uint32_t kData = BackupCodec::kStreamData;
inline constexpr std::uint32_t kSecurity = 3;
inline constexpr std::uint32_t kAlternateData = 4;
inline constexpr std::uint32_t kObjectId = 7;
inline constexpr std::uint32_t kReparseData = 8;
inline constexpr std::uint32_t kSparseBlock = BackupCodec::kStreamSparseBlock;
inline constexpr std::uint32_t kContainsSecurity = 2;
inline constexpr std::uint32_t kSparseAttribute = 8;
inline constexpr std::uint32_t kHeaderBytes = BackupCodec::kStreamHeaderSize;
}  // namespace WinStream

// The largest piece of stream data one Read gives.
inline constexpr std::uint32_t kBackupChunkBytes = 0x40000;

// ":" + name + ":$DATA" for a named data attribute (or any attribute when the
// name is for EFS raw data); empty for the unnamed stream otherwise.
std::u16string BackupStreamName(std::u16string_view attributeName, bool forEfs);

// A WIN32_STREAM_ID header and its name at the start of `out`, which has room
// for 20 + 2 × name length bytes; returns that count.
std::uint32_t PutStreamHeader(std::span<std::uint8_t> out, std::uint32_t id, std::uint32_t attributes,
                              std::uint64_t size, std::u16string_view name);

// The base of every NTFS producer: kind 0, 64 KiB, unit 1 until it says what
// its first piece is.
class BackupSubObject : public FileSystemDriver::BackupObject {
 public:
  BackupSubObject() {
    streamKind = 0;
    chunkSize = 0x10000;
    chunkAlignment = 1;
  }

 protected:
  void Announce(std::uint32_t kind, std::uint32_t size, std::uint32_t unit = 1) {
    streamKind = kind;
    chunkSize = size;
    chunkAlignment = unit;
  }
};

// An ordered list of producers drained one after the other; the composite
// announces what its current child announces.
class BackupObject : public BackupSubObject {
 public:
  // Appends a child; a composite that had run dry moves on to it.
  void Add(std::unique_ptr<BackupSubObject> child);
  std::uint32_t Read(void* buffer, ImageReadContext* context) override;
  bool Empty() const { return children_.empty(); }

 private:
  void Advance();
  std::vector<std::unique_ptr<BackupSubObject>> children_;
  std::size_t cursor_ = 0;
};

// A copy of the file object (its own hold on the record) for a backup or
// restore part's own use.
class FileObjectHolder {
 protected:
  explicit FileObjectHolder(const NTFSFileObject& file) : file_(file) {}
  NTFSFileObject file_;
};

// Kind 1: the DOS attributes (folders with 0x10, never the record's folder
// bit; the root neither hidden nor system; encrypted cleared when decrypting).
class BackupAttributes : public BackupSubObject, FileObjectHolder {
 public:
  BackupAttributes(const NTFSFileObject& file, std::uint32_t options);
  std::uint32_t Read(void* buffer, ImageReadContext* context) override;

 private:
  std::uint32_t options_;
};

// Kind 5: modification then creation time, milliseconds since 1970, signed.
class BackupFileTimes : public BackupSubObject {
 public:
  explicit BackupFileTimes(const NTFSFileObject& file);
  std::uint32_t Read(void* buffer, ImageReadContext* context) override;

 private:
  std::int64_t modification_ = 0;
  std::int64_t creation_ = 0;
};

// Kind 2: the security descriptor record. Its first Read asks for a buffer
// of the record's size and gives nothing.
class BackupSecurity : public BackupSubObject, FileObjectHolder {
 public:
  BackupSecurity(const NTFSFileObject& file, std::uint32_t options);
  std::uint32_t Read(void* buffer, ImageReadContext* context) override;
};

// Kind 2: the 64-byte object id record (volumes of version 3.0 on), birth
// ids filled in when only the object id is stored.
class BackupObjectIds : public BackupSubObject, FileObjectHolder {
 public:
  explicit BackupObjectIds(const NTFSFileObject& file);
  std::uint32_t Read(void* buffer, ImageReadContext* context) override;
};

// Kind 2: the reparse data record, when the file has reparse data.
class BackupReparse : public BackupSubObject, FileObjectHolder {
 public:
  explicit BackupReparse(const NTFSFileObject& file);
  std::uint32_t Read(void* buffer, ImageReadContext* context) override;
};

// The data streams of a file, one record each (with its sparse blocks).
class BackupFileData : public BackupObject {
 public:
  BackupFileData(const NTFSFileObject& file, std::uint32_t options);
  // Adds a stream for each $DATA of the record that the options and the
  // exclusion list let through.
  void AddStreams(const NTFSFileObject& file, std::uint32_t options, std::span<const std::u16string> excluded);

 protected:
  BackupFileData() = default;
};

// A folder's named data streams (its unnamed one, if any, never).
class BackupDirectoryData : public BackupObject {
 public:
  BackupDirectoryData(const NTFSFileObject& file, std::uint32_t options);
};

// A WOF-compressed file: the unnamed stream decompressed, then the named
// streams other than the compressed one. The reparse point is left out.
class BackupWofCompressedFileData : public BackupFileData {
 public:
  BackupWofCompressedFileData(const NTFSFileObject& file, std::uint32_t options);
};

// Kind 3: the EFS raw head and the file's $EFS value.
class BackupEFSStream : public BackupSubObject, FileObjectHolder {
 public:
  BackupEFSStream(const NTFSFileObject& file, std::uint32_t options);
  std::uint32_t Read(void* buffer, ImageReadContext* context) override;
};

// Kind 3: every data stream of an encrypted file as EFS raw data.
class BackupEFSData : public BackupObject {
 public:
  BackupEFSData(const NTFSFileObject& file, std::uint32_t options);
};

// The backup of a file: the common head, then its reparse data and data
// streams (or its WOF content), then its EFS raw data.
std::unique_ptr<BackupObject> MakeFileBackup(const NTFSFileObject& file, std::uint32_t options);
// The backup of a folder: the common head, reparse data, named streams and
// the EFS head.
std::unique_ptr<BackupObject> MakeDirectoryBackup(const NTFSFileObject& folder, std::uint32_t options);

}  // namespace ntfs
