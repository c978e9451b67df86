// File-level restore onto NTFS files and folders: the restore pump hands
// every piece of a backup, with its kind, to the restore object of the
// target, which passes it to the part that takes that kind: DOS attributes
// (1), times (5), Windows backup stream records (2: data streams, sparse
// blocks, security, reparse data), the plain unnamed stream of other file
// systems' backups (4). EFS raw data (3) cannot be restored and is refused.
//
// The target may be a file that already exists: every data stream ends up
// exactly as long as the backup says, and reparse data replaces what was
// there. Lengths read from the pieces are checked before anything is
// allocated for them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/codec/backup_stream.h"
#include "core/file/backup.h"
#include "core/file/filesys/filesys.h"
#include "core/file/filesys/ntfs/ntfs_backup.h"
#include "core/file/filesys/ntfs/ntfs_directory.h"
#include "core/file/filesys/ntfs/ntfs_reparse.h"

namespace ntfs {

// The option word is the request's RestoreFlag bits: kNoSecurity (security
// records are read past) and kKeepTimes (no times from the backup; writes
// stamp the current time).

// The largest security descriptor a restore takes (reparse data: at most
// kMaxReparseBytes).
inline constexpr std::uint64_t kMaxRestoredSecurityBytes = 0x40000;
// The largest stream name a record may carry.
inline constexpr std::uint32_t kMaxRestoredNameBytes = 0x10000;

class RestoreSubObject {
 public:
  virtual ~RestoreSubObject() = default;
  // Bytes of the piece taken; 0 for a kind this part does not take.
  virtual std::uint32_t Process(std::uint32_t kind, const std::uint8_t* data, std::uint32_t length) = 0;
};

// The parts of one target, offered each piece in turn from the one that
// took the last bytes.
class RestoreObject : public file_restore_object, public RestoreSubObject {
 public:
  void Add(std::unique_ptr<RestoreSubObject> part) { parts_.push_back(std::move(part)); }
  std::uint32_t Write(std::uint32_t kind, const void* data, std::uint32_t length) override {
    return Process(kind, static_cast<const std::uint8_t*>(data), length);
  }
  std::uint32_t Process(std::uint32_t kind, const std::uint8_t* data, std::uint32_t length) override;

 private:
  std::vector<std::unique_ptr<RestoreSubObject>> parts_;
  std::size_t cursor_ = 0;
};

// Kind 1: the DOS attributes, through the changeable-bits mask.
class RestoreAttributes : public RestoreSubObject, FileObjectHolder {
 public:
  explicit RestoreAttributes(const NTFSFileObject& file) : FileObjectHolder(file) {}
  std::uint32_t Process(std::uint32_t kind, const std::uint8_t* data, std::uint32_t length) override;

 private:
  std::uint8_t buffer_[Codec::Backup::AttributesChunkView::kSize] = {};
  std::uint32_t filled_ = 0;
};

// Kind 5: modification and creation time (0 leaves one as it is).
class RestoreFileTimes : public RestoreSubObject, FileObjectHolder {
 public:
  RestoreFileTimes(const NTFSFileObject& file, std::uint32_t options) : FileObjectHolder(file), options_(options) {}
  std::uint32_t Process(std::uint32_t kind, const std::uint8_t* data, std::uint32_t length) override;

 private:
  std::uint8_t buffer_[Codec::Backup::FileTimesChunkView::kSize] = {};
  std::uint32_t filled_ = 0;
  std::uint32_t options_;
};

class RestoreWinStreams;

// The handler of one stream id inside Windows backup stream data.
class RestoreWinStream {
 public:
  explicit RestoreWinStream(RestoreWinStreams& owner) : owner_(owner) {}
  virtual ~RestoreWinStream() = default;
  // Bytes of the stream's data taken at `position` within it.
  virtual std::uint32_t Process(const std::u16string& name, std::uint64_t position, const std::uint8_t* data,
                                std::uint32_t length) = 0;
  // The stream's last byte was taken.
  virtual void StreamEnd(const std::u16string& name) = 0;

 protected:
  RestoreWinStreams& owner_;
};

// Kind 2: Windows backup stream records, each handed to the handler of its
// id; records of other ids (object ids among them) are read past.
class RestoreWinStreams : public RestoreSubObject, FileObjectHolder {
 public:
  RestoreWinStreams(const NTFSFileObject& file, std::uint32_t options);
  ~RestoreWinStreams() override;
  std::uint32_t Process(std::uint32_t kind, const std::uint8_t* data, std::uint32_t length) override;

  NTFSFileObject& File() { return file_; }
  const BackupCodec::StreamHeader& Header() const { return header_; }
  std::uint32_t Options() const { return options_; }

 private:
  void OnHeader();
  void EndOfRecord();

  std::uint32_t options_;
  std::uint8_t headerBytes_[BackupCodec::kStreamHeaderSize] = {};
  std::uint32_t headerFilled_ = 0;
  BackupCodec::StreamHeader header_;
  std::vector<std::uint8_t> nameBytes_;
  std::uint32_t nameFilled_ = 0;
  std::u16string name_;
  std::uint64_t position_ = 0;
  std::map<std::uint32_t, std::unique_ptr<RestoreWinStream>> handlers_;
};

// Data records (ids 1 and 4): written in place; at the record's end the
// stream is cut to the record's size.
class RestorePlainData : public RestoreWinStream {
 public:
  using RestoreWinStream::RestoreWinStream;
  std::uint32_t Process(const std::u16string& name, std::uint64_t position, const std::uint8_t* data,
                        std::uint32_t length) override;
  void StreamEnd(const std::u16string& name) override;
  // The attribute name of a stream name: empty for the unnamed stream, else
  // the name of ":name:$DATA" (0x4000D for any other form).
  static std::u16string ExtractDataStreamName(const std::u16string& streamName);

 protected:
  // Writes at `offset` of the named stream (made when missing); the count.
  std::uint64_t WriteAt(const std::u16string& name, std::uint64_t offset, const std::uint8_t* data,
                        std::uint64_t length);
  // Gives the stream the size `size` (at least, with `onlyGrow`) and brings
  // the file's sizes up to date.
  void FinishStream(const std::u16string& name, std::uint64_t size, bool onlyGrow);
};

// Sparse blocks (id 9): the 8-byte offset, then the bytes to write there.
// The stream they restore is sparse: the bytes between blocks stay holes
// and take no clusters.
class RestoreSparseData : public RestorePlainData {
 public:
  using RestorePlainData::RestorePlainData;
  std::uint32_t Process(const std::u16string& name, std::uint64_t position, const std::uint8_t* data,
                        std::uint32_t length) override;
  void StreamEnd(const std::u16string& name) override;

 private:
  // Empties the named stream and makes it sparse, and marks the file
  // sparse, at the first block of that stream.
  void StartSparseStream(const std::u16string& name);

  std::uint8_t offsetBytes_[Codec::Backup::SparseBlockHeadView::kSize] = {};
  std::uint32_t offsetFilled_ = 0;
  std::uint64_t offset_ = 0;
  std::set<std::u16string> started_;
};

// A record collected whole before it is applied.
class RestoreCollected : public RestoreWinStream {
 public:
  RestoreCollected(RestoreWinStreams& owner, std::uint64_t limit) : RestoreWinStream(owner), limit_(limit) {}
  std::uint32_t Process(const std::u16string& name, std::uint64_t position, const std::uint8_t* data,
                        std::uint32_t length) override;
  void StreamEnd(const std::u16string& name) override;
  std::uint64_t Limit() const { return limit_; }

 protected:
  virtual void Apply(const std::vector<std::uint8_t>& bytes) = 0;

 private:
  std::uint64_t limit_;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t filled_ = 0;
  bool sized_ = false;
};

// Security records (id 3): the descriptor is set on the file.
class RestoreSecurity : public RestoreCollected {
 public:
  explicit RestoreSecurity(RestoreWinStreams& owner) : RestoreCollected(owner, kMaxRestoredSecurityBytes) {}

 protected:
  void Apply(const std::vector<std::uint8_t>& bytes) override;
};

// Reparse records (id 8): the file's reparse data, replacing any it had.
class RestoreReparse : public RestoreCollected {
 public:
  explicit RestoreReparse(RestoreWinStreams& owner) : RestoreCollected(owner, kMaxReparseBytes) {}

 protected:
  void Apply(const std::vector<std::uint8_t>& bytes) override;
};

// Kind 4: the unnamed stream as plain bytes, from its start.
class RestorePlainStreams : public RestoreSubObject, FileObjectHolder {
 public:
  explicit RestorePlainStreams(const NTFSFileObject& file);
  std::uint32_t Process(std::uint32_t kind, const std::uint8_t* data, std::uint32_t length) override;

 private:
  std::uint64_t position_ = 0;
  bool started_ = false;
};

// Kind 3: EFS raw data cannot be restored (0x4001B).
class RestoreEFSStreams : public RestoreSubObject {
 public:
  std::uint32_t Process(std::uint32_t kind, const std::uint8_t* data, std::uint32_t length) override;
};

}  // namespace ntfs
