// File-level backup and restore over any directory. A directory is first asked
// to do the work itself ("BKUP", "RSTR"); the generic path below serves the
// ones that cannot, through the plain directory and file interfaces.
#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "core/common/guid.h"
#include "core/codec/backup_stream.h"
#include "core/file/backup.h"
#include "core/file/replace_file.h"

namespace stream = Codec::Backup;
using Codec::ViewOver;

namespace {

// The backup side reads its input in pieces of this size.
constexpr std::uint32_t kCopyPieceSize = 0x4000;
// The restore side reads chunks in larger pieces: over the pipe, the backing-up
// thread fills the waiting reader's buffer block after block without a thread
// switch, so one switch moves a whole piece instead of every 16 KiB.
constexpr std::uint32_t kRestorePieceSize = 0x100000;

bool IsFailure(const Common::Error& e) { return e.HasError(); }

// Writes one chunk holding exactly `bytes`.
Common::Error WriteSmallChunk(file_backup_writer* writer, std::uint32_t kind, std::span<const std::uint8_t> bytes) {
  // The chunk belongs to this call and is released on return, after its error has been taken. A
  // writer that gives no chunk and reports no error still yields FileWriteError, so a missing
  // chunk cannot pass for success.
  std::unique_ptr<file_backup_stream> chunk = writer->CreateChunk(kind);
  if (!chunk) {
    Common::Error e = writer->TakeError();
    return e.HasError() ? e : MakeFileError(CORVANE_HERE, Msg::Id::FileWriteError);
  }
  chunk->WriteBytes(bytes);
  return chunk->TakeError();
}

// Encodes the 32-bit value through the attributes view into a stack buffer of exactly the view's
// size, then leaves chunk creation and error handling to WriteSmallChunk.
Common::Error WriteWordChunk(file_backup_writer* writer, std::uint32_t kind, std::uint32_t value) {
  std::uint8_t bytes[stream::AttributesChunkView::kSize];
  ViewOver<stream::AttributesChunkView>(bytes).SetAttributes(value);
  return WriteSmallChunk(writer, kind, bytes);
}

}  // namespace

// ---------------------------------------------------------------- backup

Common::Error BackupFile(i_dir* directory, const file_identifier* entry, const backup_request& request) {
  if (!directory) return MakeFileError(CORVANE_HERE, Msg::Id::FileOpenError);
  if (!request.writer) return MakeFileError(CORVANE_HERE, Msg::Id::FileWriteError);
  BackupControlBlock block;
  block.writer = request.writer;
  block.callback = request.callback;
  block.flags = request.flags;
  block.entry = entry;
  directory->IOCTL(&block);
  Common::Error answer = directory->TakeError();
  // A directory that answered the block itself owns the outcome, failure or not.
  if (answer.GetCode() != Msg::Id::FileNotSupported) return answer;
  return BackupHelpers::GenericBackupFile(directory, entry, request);
}

namespace BackupHelpers {

Common::Error GenericBackupFile(i_dir* directory, const file_identifier* entry, const backup_request& request) {
  // With no entry the directory is asked for an iterator over itself. Both failure forms are
  // handled: a null iterator, where the error is held by the directory, and an iterator that
  // exists but has failed and carries its own error.
  std::unique_ptr<i_dir::iterator> it(entry ? directory->GetIterator(entry) : directory->GetSelfIterator());
  if (!it) {
    Common::Error e = directory->TakeError();
    return e.HasError() ? e : MakeFileError(CORVANE_HERE, Msg::Id::FileOpenError);
  }
  if (it->Failed()) return it->TakeError();  // the entry is not there
  int type = it->FileType();
  // A directory backed up as itself must not be opened for data, so a type below kDirectory is
  // raised here. The change is local to the choice of input; CommonBackupFile asks the iterator
  // for the type again.
  if (!entry && type < FileType::kDirectory) type = FileType::kDirectory;
  std::unique_ptr<ri_file> input;
  // An empty file is not opened and gets no stream chunk. The restore side still creates it,
  // because DoRestore calls EnsureCreated after the last chunk.
  if ((type == FileType::kRegular || type == FileType::kShellLink) &&
      !(request.flags & BackupFlag::kNoDataStreams) && it->Size() != 0) {
    input.reset(directory->OpenI(it.get(), true));
    if (!input) {
      Common::Error e = directory->TakeError();
      return e.HasError() ? e : MakeFileError(CORVANE_HERE, Msg::Id::FileOpenError);
    }
  }
  return CommonBackupFile(input.get(), it.get(), request);
}

// Writes the chunks in the order attributes, data, times, POSIX record. The restorer acts on some
// chunks as they arrive, so the order matters: a directory must be announced before other chunks
// can lead to the creation of a regular file. A null `input` means that no data chunk is written;
// with kDataOnly the stream is the sole chunk.
Common::Error CommonBackupFile(i_file* input, i_dir::iterator* it, const backup_request& request) {
  if (!it) return MakeFileError(CORVANE_HERE, Msg::Id::FileOpenError);
  if (!request.writer) return MakeFileError(CORVANE_HERE, Msg::Id::FileWriteError);
  const bool dataOnly = (request.flags & BackupFlag::kDataOnly) != 0;
  const int type = it->FileType();
  const int attributes = it->DOSAttributes();

  if (!dataOnly) {
    // An attribute value of -1 means that the entry has none to report. The word is then 0 for
    // types below kDirectory and the directory bit for the rest. The chunk is written even when
    // the word is 0.
    const std::uint32_t word = attributes != -1 ? static_cast<std::uint32_t>(attributes)
                               : type < FileType::kDirectory ? 0u
                                                             : DosAttribute::kDirectory;
    if (Common::Error e = WriteWordChunk(request.writer, ChunkKind::kAttributes, word); IsFailure(e)) return e;
  }
  if (input) {
    std::unique_ptr<file_backup_stream> chunk = request.writer->CreateChunk(ChunkKind::kPlainStream);
    if (!chunk) return request.writer->TakeError();
    if (Common::Error e = BackupPlainStream(input, chunk.get(), request); IsFailure(e)) return e;
  }
  if (dataOnly) return {};

  const std::int64_t modified = it->ModificationTime();
  const std::int64_t created = it->CreationTime();
  // Zero means an unknown time. One known time is enough for the chunk, which then carries 0 for
  // the other; with both unknown the chunk is left out and the restore sets no times.
  if (modified != 0 || created != 0) {
    std::uint8_t times[stream::FileTimesChunkView::kSize];
    const auto view = ViewOver<stream::FileTimesChunkView>(times);
    view.SetModificationTime(modified);
    view.SetCreationTime(created);
    if (Common::Error e = WriteSmallChunk(request.writer, ChunkKind::kFileTimes, times); IsFailure(e)) return e;
  }

  BackupCodec::PosixRecord record;
  record.type = type;
  record.owner = it->OwnerID();
  record.group = it->GroupID();
  record.permissions = it->UnixPermissions();
  // Devices, links, FIFOs and sockets get a record even when their permissions are unknown, since
  // the restore can recreate them from nothing else. For the other types the record is dropped
  // when permissions are -1, even if an owner or group is known.
  switch (type) {
    case FileType::kCharDevice:
    case FileType::kBlockDevice:
      record.major = it->DeviceMajor();
      record.minor = it->DeviceMinor();
      break;
    case FileType::kSymLinkFile: record.linkTarget = it->SymbolicLinkTarget(); break;
    case FileType::kFifo:
    case FileType::kSocket: break;
    default:
      if (record.permissions == -1) return {};  // nothing a POSIX record would add
  }
  const auto bytes = BackupCodec::EncodePosixRecord(record);
  if (!bytes) return MakeFileError(CORVANE_HERE, Msg::Id::FileNotSupported);  // link target too long to carry
  return WriteSmallChunk(request.writer, ChunkKind::kPosixEntry, *bytes);
}

// Copies until a read returns 0 bytes. If reads fill their pieces, a 40000-byte input gives blocks
// of 16384, 16384 and 7232 bytes, and progress is reported as 16384, 32768 and 40000.
Common::Error BackupPlainStream(i_file* input, file_backup_stream* chunk, const backup_request& request) {
  std::uint64_t total = 0;
  for (;;) {
    if (IsCancelled(request.callback)) return MakeFileError(CORVANE_HERE, Msg::Id::FileCanceled);
    // A new block is requested for each piece because Write takes ownership of it. The data is
    // read straight into the block, which saves a copy; the block obtained for the final empty
    // read is dropped unwritten.
    raw_data_ptr block = chunk->CreateRawData(kCopyPieceSize);
    if (!block) return MakeFileError(CORVANE_HERE, Msg::Id::FileNoMemory);
    std::uint32_t done = 0;
    input->Read(block->Data().data(), kCopyPieceSize, done);
    if (input->Failed()) return input->TakeError();
    if (done == 0) return {};
    // Checked again because the read may have taken long; a cancel that came in meanwhile keeps
    // this piece from being written.
    if (IsCancelled(request.callback)) return MakeFileError(CORVANE_HERE, Msg::Id::FileCanceled);
    // The block was created at full piece size, so its length must be cut to the bytes read, or a
    // short last piece would carry stale bytes after the data.
    block->length = done;
    chunk->Write(std::move(block));
    if (chunk->Failed()) return chunk->TakeError();
    total += done;
    ReportProgress(request.callback, total);
  }
}

}  // namespace BackupHelpers

// ---------------------------------------------------------------- restore

namespace RestoreHelpers {

namespace {

// Creates the one entry of a restore and applies what the chunks say of it.
// Its `error` is the restore's result so far; every step does nothing while
// it holds a failure. An entry other than a directory that it created is
// removed again when the restore fails, so no half-written file is left.
class EasyFileRestorer {
 public:
  EasyFileRestorer(o_dir* directory, std::u16string name) : directory_(directory), name_(std::move(name)) {}
  // The output is closed before the entry is removed. The kind is -1 until a create call has
  // succeeded, so a failed creation does not lead to the removal of an entry that this object did
  // not make.
  ~EasyFileRestorer() {
    output_.reset();
    if (entryKind_ != -1 && entryKind_ != FileType::kDirectory && error.HasError()) {
      directory_->Remove(name_.c_str());
      // The restore's own failure is what the caller hears of; a failed
      // clean-up adds nothing it could act on.
      (void)directory_->TakeError();
    }
  }

  bool Ok() const { return !error.HasError(); }
  ro_file* Output() { return output_.get(); }

  // The first creation fixes the entry's kind. A later chunk may ask for the same kind again, but
  // a different one is corruption: an attributes chunk with the directory bit followed by a POSIX
  // record for a regular file ends in FileCorrupted.
  bool MayCreate(int kind) {
    if (!Ok()) return false;
    if (entryKind_ == -1 || entryKind_ == kind) return true;
    error = MakeFileError(CORVANE_HERE, Msg::Id::FileCorrupted);
    return false;
  }

  // Moves the directory's error here; a failure with `accepted` counts as none.
  bool TakeDirectoryError(Common::MessageId accepted) {
    Common::Error e = directory_->TakeError();
    if (e.HasError() && accepted != 0 && e.GetCode() == accepted) e = Common::Error();
    error = std::move(e);
    return Ok();
  }

  // Unlike CreateFile, this is content with an existing entry of whatever kind; a regular file is
  // the default when no chunk has named another kind.
  bool EnsureCreated() {
    if (!Ok()) return false;
    if (entryKind_ != -1) return true;
    return CreateFile();
  }

  bool CreateFile() {
    if (!MayCreate(FileType::kRegular)) return false;
    // The normal case when a data stream came before the POSIX record: the file is already open,
    // and creating it again would replace the output that has been written.
    if (entryKind_ != -1) return true;
    output_.reset(directory_->CreateO(name_.c_str(), false, nullptr));
    if (!TakeDirectoryError(0)) return false;
    if (!output_) {
      error = MakeFileError(CORVANE_HERE, Msg::Id::FileCreateError);
      return false;
    }
    entryKind_ = FileType::kRegular;
    return true;
  }

  bool CreateDirectory() {
    if (!MayCreate(FileType::kDirectory)) return false;
    if (entryKind_ != -1) return true;
    directory_->CreateDir(name_.c_str(), nullptr);
    // An existing directory is accepted, so a restore can go into one that is already there.
    if (!TakeDirectoryError(Msg::Id::FileExists)) return false;
    entryKind_ = FileType::kDirectory;
    return true;
  }

  bool CreateDevice(int type, std::uint32_t permissions, std::uint32_t major, std::uint32_t minor) {
    if (!MayCreate(type)) return false;
    if (entryKind_ != -1) return true;
    directory_->CreateDeviceNode(name_.c_str(), static_cast<std::uint32_t>(type), permissions, major, minor);
    if (!TakeDirectoryError(0)) return false;
    entryKind_ = type;
    return true;
  }

  bool CreateSymLink(const std::u16string& target) {
    if (!MayCreate(FileType::kSymLinkFile)) return false;
    if (entryKind_ != -1) return true;
    directory_->CreateSymLink(name_.c_str(), target.c_str(), FileType::kSymLinkFile, 0);
    if (!TakeDirectoryError(0)) return false;
    entryKind_ = FileType::kSymLinkFile;
    return true;
  }

  void SetAttributes(std::uint32_t attributes) {
    if (!Ok()) return;
    directory_->SetDOSAttributes(name_.c_str(), attributes);
    TakeDirectoryError(Msg::Id::FileNotSupported);
  }

  void SetTimes(std::int64_t modified, std::int64_t created) {
    if (!Ok()) return;
    // A missing modification time is replaced by the creation time, which also fills the third
    // field. With modified 0 and created 500 the block holds 500, 500, 500; with modified 900 and
    // created 0 it holds 900, 0, 900.
    const std::int64_t t1 = modified != 0 ? modified : created;
    const EntryTimes times{t1, created, t1};
    // While the regular file is still open, its times are set through the file itself; other kinds
    // have no open output and are addressed by name through the directory.
    if (output_) {
      FileTimesBlock block;
      block.times = times;
      output_->IOCTL(&block);
      error = output_->TakeError();
      return;
    }
    EntryTimesBlock block;
    block.name = name_.c_str();
    block.times = times;
    directory_->IOCTL(&block);
    TakeDirectoryError(Msg::Id::FileNotSupported);
  }

  void SetOwner(std::int32_t owner, std::int32_t group) {
    if (!Ok()) return;
    directory_->SetUnixOwner(name_.c_str(), static_cast<std::uint32_t>(owner), static_cast<std::uint32_t>(group));
    TakeDirectoryError(Msg::Id::FileNotSupported);
  }

  void SetPermissions(std::int32_t permissions) {
    if (!Ok()) return;
    directory_->SetUnixPermissions(name_.c_str(), static_cast<std::uint32_t>(permissions));
    TakeDirectoryError(Msg::Id::FileNotSupported);
  }

  // No directory of this system keeps the flag word; the answer is dropped.
  void SetFlags(std::uint32_t flags) {
    if (!Ok()) return;
    if (output_) {
      FileFlagsBlock block;
      block.flags = flags;
      output_->IOCTL(&block);
      (void)output_->TakeError();  // nobody serves "SMUF"
      return;
    }
    EntryFlagsBlock block;
    block.name = name_.c_str();
    block.flags = flags;
    directory_->IOCTL(&block);
    (void)directory_->TakeError();  // nobody serves "SMFN"
  }

  // Public because the chunk processor stores its own read, format and cancel failures here. The
  // destructor reads it too, so clearing it also decides that the entry is kept.
  Common::Error error;

 private:
  // -1 until something has been created, then the FileType of the entry.
  int entryKind_ = -1;
  o_dir* directory_;
  std::u16string name_;
  // Set for regular files alone; null for directories, devices and links, which take no data.
  std::unique_ptr<ro_file> output_;
};

class CommonRestoreChunkProcessor {
 public:
  CommonRestoreChunkProcessor(o_dir* directory, const char16_t* name) : restorer_(directory, name), name_(name) {}

  // Runs in two phases. Chunks are processed in the order they arrive, creating the entry and
  // writing its data while attributes, times and ownership are kept in members. Once the sequence
  // has ended without failure, that metadata is applied, so that later data writes cannot change
  // the modification time again.
  Common::Error DoRestore(const restore_request& request) {
    while (restorer_.Ok()) {
      if (IsCancelled(request.callback)) {
        restorer_.error = MakeFileError(CORVANE_HERE, Msg::Id::FileCanceled);
        return restorer_.error;
      }
      std::uint8_t kind = 0;
      std::unique_ptr<i_file> chunk = request.reader->NextChunk(kind);
      if (!chunk) {
        // The end of the sequence, unless the reader failed.
        if (request.reader->Failed()) restorer_.error = request.reader->TakeError();
        break;
      }
      ProcessChunk(kind, *chunk, request);
      if (!restorer_.Ok()) return restorer_.error;
      if (fileFlags_ != 0) restorer_.SetFlags(fileFlags_);
    }
    // Covers sequences in which no chunk created anything, such as the backup of an empty file
    // without a POSIX record.
    if (restorer_.Ok() && restorer_.EnsureCreated()) {
      if (attributes_ != -1) restorer_.SetAttributes(static_cast<std::uint32_t>(attributes_));
      if (modified_ != 0 || created_ != 0) restorer_.SetTimes(modified_, created_);
      if (posix_.size >= BackupCodec::kPosixHeadSize) {
        // The owner goes before the permissions because a change of owner can clear the set-user
        // and set-group bits on POSIX systems.
        restorer_.SetOwner(posix_.owner, posix_.group);
        restorer_.SetPermissions(posix_.permissions);
        if (!restorer_.Ok()) {
          // The callback is shown a FileSecurityWriteError as the question, but unless it answers
          // kIgnore the original error is the one returned. Ignoring clears the error, which also
          // stops the destructor from removing the restored entry.
          Common::Error question = MakeFileError(CORVANE_HERE, Msg::Id::FileSecurityWriteError);
          if (AskError(request.callback, question, name_.c_str()) == BackupAnswer::kIgnore)
            restorer_.error = Common::Error();
        }
      }
    }
    // Returns a copy, so `error` is still set when the restorer is destroyed and its clean-up can
    // see the failure.
    return restorer_.error;
  }

 private:
  // Reads exactly `size` bytes of the chunk; a short or failed read becomes
  // the restore's error.
  bool ReadExact(i_file& chunk, void* buffer, std::uint32_t size) {
    chunk.Read(buffer, size);
    if (!chunk.Failed()) return true;
    restorer_.error = chunk.TakeError();
    return false;
  }

  void ProcessChunk(std::uint8_t kind, i_file& chunk, const restore_request& request) {
    switch (kind) {
      case ChunkKind::kAttributes: {
        std::uint8_t word[stream::AttributesChunkView::kSize];
        if (!ReadExact(chunk, word, sizeof word)) return;
        attributes_ = static_cast<std::int32_t>(ViewOver<stream::ConstAttributesChunkView>(word).Attributes());
        // A directory is created at once, so that no later chunk can turn the name into a regular
        // file. Without the bit nothing is created yet, because the entry may still prove to be a
        // link or a device when its POSIX record arrives.
        if (static_cast<std::uint32_t>(attributes_) & DosAttribute::kDirectory) restorer_.CreateDirectory();
        return;
      }
      case ChunkKind::kWindowsStream:
      case ChunkKind::kPlainStream: {
        if (!restorer_.EnsureCreated()) return;
        ro_file* output = restorer_.Output();
        // The chunk is left unread, as with unknown kinds; the loop simply asks the reader for the
        // next one.
        if (!output) return;  // an entry that holds no data
        restorer_.error = kind == ChunkKind::kPlainStream
                              ? RestorePlainStream(&chunk, output, request.callback)
                              : RestoreWindowsStream(&chunk, output, request.callback);
        if (restorer_.Ok()) {
          // Flushed here so that a failure to write out buffered data becomes the restore's error
          // while the entry can still be removed.
          output->Flush();
          restorer_.error = output->TakeError();
        }
        return;
      }
      case ChunkKind::kEfsRaw:
        // Only the encrypted-file import can restore the raw export.
        if (!restorer_.Ok()) return;
        restorer_.error = MakeFileError(CORVANE_HERE, Msg::Id::FileNotSupported);
        return;
      case ChunkKind::kFileTimes: {
        // The members stay 0, which DoRestore takes as no times to set.
        if (request.flags & RestoreFlag::kKeepTimes) return;
        std::uint8_t times[stream::FileTimesChunkView::kSize];
        if (!ReadExact(chunk, times, sizeof times)) return;
        const auto view = ViewOver<stream::ConstFileTimesChunkView>(times);
        modified_ = view.ModificationTime();
        created_ = view.CreationTime();
        return;
      }
      case ChunkKind::kPosixEntry: ProcessPosixRecord(chunk); return;
      case ChunkKind::kFileFlags: {
        std::uint8_t word[stream::FlagsChunkView::kSize];
        if (!ReadExact(chunk, word, sizeof word)) return;
        fileFlags_ = ViewOver<stream::ConstFlagsChunkView>(word).Flags();
        return;
      }
      default: return;  // kinds this restore does not know are skipped
    }
  }

  // Reads the fixed head, then a tail whose length comes from the head's size field. The decoded
  // record is kept for the owner and permission step, and its type decides what is created now.
  void ProcessPosixRecord(i_file& chunk) {
    std::uint8_t head[BackupCodec::kPosixHeadSize];
    if (!ReadExact(chunk, head, sizeof head)) return;
    BackupCodec::PosixRecord record = BackupCodec::DecodePosixHead(head);
    // Must come before the tail is sized: the subtraction below relies on a size of at least
    // kPosixHeadSize, since a smaller one would wrap round to a huge allocation.
    if (!BackupCodec::IsPosixSizeAcceptable(record.size)) {
      restorer_.error = MakeFileError(CORVANE_HERE, Msg::Id::FileCorrupted);
      return;
    }
    std::vector<std::uint8_t> tail(record.size - BackupCodec::kPosixHeadSize);
    if (!tail.empty() && !ReadExact(chunk, tail.data(), static_cast<std::uint32_t>(tail.size()))) return;
    // An incomplete tail is not an error by itself. It matters for devices, which need their
    // numbers, and for symbolic links, which need their target; the other types ignore the result.
    const bool complete = BackupCodec::DecodePosixTail(tail, record);
    posix_ = record;
    switch (record.type) {
      case FileType::kRegular:
      case FileType::kShellLink: restorer_.CreateFile(); return;
      case FileType::kCharDevice:
      case FileType::kBlockDevice:
        if (!complete) {
          restorer_.error = MakeFileError(CORVANE_HERE, Msg::Id::FileCorrupted);
          return;
        }
        restorer_.CreateDevice(record.type, static_cast<std::uint32_t>(record.permissions),
                               static_cast<std::uint32_t>(record.major), static_cast<std::uint32_t>(record.minor));
        return;
      case FileType::kFifo:
      case FileType::kSocket:
        restorer_.CreateDevice(record.type, static_cast<std::uint32_t>(record.permissions), 0, 0);
        return;
      case FileType::kSymLinkFile:
        if (!complete) {
          restorer_.error = MakeFileError(CORVANE_HERE, Msg::Id::FileCorrupted);
          return;
        }
        restorer_.CreateSymLink(record.linkTarget);
        return;
      case FileType::kDirectory: restorer_.CreateDirectory(); return;
      // An unknown type keeps whatever entry exists, or becomes a regular file if there is none.
      default: restorer_.EnsureCreated(); return;
    }
  }

  EasyFileRestorer restorer_;
  std::u16string name_;
  std::int64_t modified_ = 0;
  std::int64_t created_ = 0;
  // -1 means that no attributes were received, so a word of 0xFFFFFFFF in the chunk would also
  // count as none.
  std::int32_t attributes_ = -1;
  std::uint32_t fileFlags_ = 0;
  BackupCodec::PosixRecord posix_{};  // size 0: none received
};

}  // namespace

// The directory, name and reader must not be null; RestoreFile checks them before calling. As in
// BackupFile, FileNotSupported alone hands the work to the generic processor.
Common::Error RestoreEntry(o_dir* directory, const char16_t* name, const restore_request& request) {
  RestoreControlBlock block;
  block.reader = request.reader;
  block.callback = request.callback;
  block.flags = request.flags;
  block.name = name;
  directory->IOCTL(&block);
  Common::Error answer = directory->TakeError();
  if (answer.GetCode() != Msg::Id::FileNotSupported) return answer;
  CommonRestoreChunkProcessor processor(directory, name);
  return processor.DoRestore(request);
}

Common::Error RestorePlainStream(i_file* chunk, ro_file* output, backup_callback* callback) {
  // At 1 MiB the buffer is too large for the stack. The nothrow form turns a failed allocation
  // into an error value instead of an exception.
  std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[kRestorePieceSize]);
  if (!buffer) return MakeFileError(CORVANE_HERE, Msg::Id::FileNoMemory);
  std::uint64_t total = 0;
  for (;;) {
    if (IsCancelled(callback)) return MakeFileError(CORVANE_HERE, Msg::Id::FileCanceled);
    std::uint32_t done = 0;
    chunk->Read(buffer.get(), kRestorePieceSize, done);
    if (chunk->Failed()) return chunk->TakeError();
    if (done == 0) return {};
    if (IsCancelled(callback)) return MakeFileError(CORVANE_HERE, Msg::Id::FileCanceled);
    output->o_file::Write(buffer.get(), done);
    if (output->Failed()) return output->TakeError();
    total += done;
    ReportProgress(callback, total);
  }
}

// Parses a sequence of headers, each followed by an optional name and its payload, and writes the
// unnamed data and sparse blocks. For 100 bytes of data, then 50 bytes at offset 1000, then an
// empty sparse record at 5000: `end` runs 100, 1050, 5000 and `written` 100, 1050, 1050. At the
// end of the input, the gap of 3949 and one zero byte bring the file to 5000 bytes.
Common::Error RestoreWindowsStream(i_file* chunk, ro_file* output, backup_callback* callback) {
  std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[kRestorePieceSize]);
  if (!buffer) return MakeFileError(CORVANE_HERE, Msg::Id::FileNoMemory);
  std::uint64_t end = 0;      // end of the last data region
  std::uint64_t written = 0;  // the output's position
  std::uint64_t copied = 0;
  for (;;) {
    std::uint8_t raw[BackupCodec::kStreamHeaderSize];
    std::uint32_t done = 0;
    chunk->Read(raw, sizeof raw, done);
    if (chunk->Failed()) return chunk->TakeError();
    if (done == 0) {
      // A last region or sparse record past the data written: give the file
      // its full length with one zero byte at its end.
      if (end > written) {
        const std::uint64_t gap = end - written - 1;
        if (gap > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
          return MakeFileError(CORVANE_HERE, Msg::Id::FileCorrupted);
        output->SeekCurrent(static_cast<std::int64_t>(gap));
        const std::uint8_t zero = 0;
        output->o_file::Write(&zero, 1);
        if (output->Failed()) return output->TakeError();
      }
      return {};
    }
    // The input may end between records, where the read gives 0 bytes; a header cut short means
    // that the stream was truncated.
    if (done != sizeof raw) return MakeFileError(CORVANE_HERE, Msg::Id::FileEndOfFile);
    const BackupCodec::StreamHeader header =
        BackupCodec::DecodeStreamHeader(std::span<const std::uint8_t, BackupCodec::kStreamHeaderSize>(raw));

    std::uint64_t offset = 0;
    std::uint64_t length = header.size;
    // A sparse block's payload starts with its file offset, and header.size counts that field. The
    // size is therefore checked before the subtraction, which would otherwise wrap.
    if (header.nameSize == 0 && header.id == BackupCodec::kStreamSparseBlock) {
      if (header.size < BackupCodec::kSparseOffsetSize) return MakeFileError(CORVANE_HERE, Msg::Id::FileCorrupted);
      std::uint8_t word[stream::SparseBlockHeadView::kSize];
      chunk->Read(word, sizeof word);
      if (chunk->Failed()) return chunk->TakeError();
      offset = ViewOver<stream::ConstSparseBlockHeadView>(word).Offset();
      length = header.size - BackupCodec::kSparseOffsetSize;
    } else if (header.nameSize != 0 || header.id != BackupCodec::kStreamData) {
      // Security, named streams, attributes, reparse data: read past them.
      if (header.size > std::numeric_limits<std::uint64_t>::max() - header.nameSize)
        return MakeFileError(CORVANE_HERE, Msg::Id::FileCorrupted);
      // The name and the payload are skipped together by reading into the scratch buffer. The sum
      // is checked for overflow first, as a wrapped value would skip too little and the next
      // header would be read from the middle of a payload.
      std::uint64_t skip = header.size + header.nameSize;
      while (skip > 0) {
        if (IsCancelled(callback)) return MakeFileError(CORVANE_HERE, Msg::Id::FileCanceled);
        const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(skip, kRestorePieceSize));
        chunk->Read(buffer.get(), n);
        if (chunk->Failed()) return chunk->TakeError();
        skip -= n;
      }
      continue;
    }

    // Regions come in file order; one that starts before the last one ended,
    // or that would end past the largest file offset, is corrupt.
    constexpr auto kLargest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // Plain data has offset 0, so it is rejected once a region of non-zero length has been seen.
    // The order of the tests matters: `offset` must be known not to exceed kLargest before the
    // subtraction, and comparing by subtraction avoids an overflow in offset + length.
    if (offset < end || offset > kLargest || length > kLargest - offset)
      return MakeFileError(CORVANE_HERE, Msg::Id::FileCorrupted);
    end = offset + length;
    // An empty region moves `end` but not `written`; the difference is made up by a later seek or
    // by the zero byte at the end.
    if (length == 0) continue;
    if (offset > written) {
      output->SeekCurrent(static_cast<std::int64_t>(offset - written));  // leaves a hole
      if (output->Failed()) return output->TakeError();
    }
    // Set before the bytes are copied; this is harmless because a failure below returns at once
    // and the value is not used again.
    written = end;
    std::uint64_t remaining = length;
    while (remaining > 0) {
      if (IsCancelled(callback)) return MakeFileError(CORVANE_HERE, Msg::Id::FileCanceled);
      const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(remaining, kRestorePieceSize));
      chunk->Read(buffer.get(), n);
      if (chunk->Failed()) return chunk->TakeError();
      if (IsCancelled(callback)) return MakeFileError(CORVANE_HERE, Msg::Id::FileCanceled);
      output->o_file::Write(buffer.get(), n);
      if (output->Failed()) return output->TakeError();
      remaining -= n;
      // Progress counts payload bytes written, not holes or skipped streams: in the example above
      // it ends at 150.
      copied += n;
      ReportProgress(callback, copied);
    }
  }
}

}  // namespace RestoreHelpers

// ---------------------------------------------------------------- RestoreFile

std::u16string MakeTempName() {
  static constexpr char16_t kAlphabet[] = u"0123456789ABCDEFGHIJKLMNOPQRSTUV";
  std::uint8_t random[8];
  // Failure is reported as an empty string, which RestoreFile turns into FileCreateError.
  if (!Common::GenerateRandomBytes(random, sizeof random, false)) return {};
  std::u16string name;
  // The mask keeps the low five bits, 0 to 31, which matches the 32 characters of the alphabet, so
  // each is equally likely. Byte 0xE5 gives 5 and the character 5; byte 0x2A gives 10 and the
  // character A. Eight such characters plus .TMP make a 12-character name.
  for (std::uint8_t b : random) name.push_back(kAlphabet[b & 0x1F]);
  return name + u".TMP";
}

namespace {

// Removes a temporary entry left by a failed replacement; the replacement's
// own failure is what the caller hears of.
void RemoveTemporary(o_dir* directory, const std::u16string& temp) {
  // The error is taken as well as ignored, so that it does not stay in the directory and show up
  // as the result of a later operation.
  directory->Remove(temp.c_str());
  (void)directory->TakeError();
}

}  // namespace

// Without `replaceSafely` the entry is restored directly under its own name. With it, the whole
// restore goes to a temporary name first and the existing entry is touched only after that has
// succeeded. `restartNeeded` may be null and is written only when it becomes true, so the caller
// must set it to false beforehand.
Common::Error RestoreFile(o_dir* directory, const char16_t* name, const restore_request& request,
                          bool replaceSafely, bool* restartNeeded) {
  if (!directory || !name || !*name) return MakeFileError(CORVANE_HERE, Msg::Id::FileCreateError);
  if (!request.reader) return MakeFileError(CORVANE_HERE, Msg::Id::FileReadError);
  if (!replaceSafely) return RestoreHelpers::RestoreEntry(directory, name, request);

  const std::u16string temp = MakeTempName();
  if (temp.empty()) return MakeFileError(CORVANE_HERE, Msg::Id::FileCreateError);
  if (Common::Error e = RestoreHelpers::RestoreEntry(directory, temp.c_str(), request); e.HasError()) {
    // A directory that restores by its own means may leave what it wrote.
    RemoveTemporary(directory, temp);
    return e;
  }

  bool asideRefused = false, keepTemporary = false;
  Common::Error moved = MoveOverExisting(*directory, temp, name, &asideRefused, &keepTemporary);
  // With keepTemporary set the temporary entry must survive even though the move failed, so this
  // return comes before the clean-up below.
  if (!moved.HasError() || keepTemporary) return moved;
  if (asideRefused) {
    // The old entry is in use: leave the replacement to the next restart.
    PendingRenameBlock block;
    block.source = temp.c_str();
    block.target = name;
    // On success the temporary entry stays, because it is the source of the pending rename. On
    // failure the error of this request replaces that of the move, and the temporary entry is
    // removed.
    directory->IOCTL(&block);
    Common::Error deferred = directory->TakeError();
    if (!deferred.HasError()) {
      if (restartNeeded) *restartNeeded = true;
      return {};
    }
    moved = deferred;
  }
  // The old entry is untouched, and the restored copy must not stay behind
  // under its temporary name.
  RemoveTemporary(directory, temp);
  return moved;
}
