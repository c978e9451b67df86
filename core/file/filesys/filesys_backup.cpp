// Driver-level backup and restore of one entry: the driver's backup producers
// become a chunk sequence, and a chunk sequence feeds the restore object of a
// new file or directory. objectLock is held only around the driver's own
// work, so other users of the volume are not held up while chunks travel.
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <vector>

#include "core/file/filesys/filesys.h"
#include "core/file/filesys/filesys_adapters.h"
#include "core/file/filesys/filesys_errors.h"

namespace {

using Driver = FileSystemDriver;

// Lets go of a lock the caller holds for a scope, and takes it back at the
// end on every path.
class LockRelease {
 public:
  explicit LockRelease(Common::CriticalSection& lock) : lock_(lock) { lock_.Leave(); }
  ~LockRelease() { lock_.Enter(); }
  LockRelease(const LockRelease&) = delete;
  LockRelease& operator=(const LockRelease&) = delete;

 private:
  Common::CriticalSection& lock_;
};

using DirectoryHold = FileSystemDriver::DirectoryHold;

struct QueuedBlock {
  raw_data_ptr block;
  std::unique_ptr<ImageReadContext> context;
};

std::uint32_t ReadLe32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// A file object's restore object together with the adapter that keeps the
// file open for writing, unshared, while chunks reach it.
class HeldFileRestore : public file_restore_object {
 public:
  HeldFileRestore(std::unique_ptr<Driver::FileReference> file, std::unique_ptr<file_restore_object> target)
      : file_(std::move(file)), target_(std::move(target)) {}
  ~HeldFileRestore() override { target_.reset(); }  // before the file closes
  std::uint32_t Write(std::uint32_t kind, const void* data, std::uint32_t length) override {
    return target_->Write(kind, data, length);
  }

 private:
  std::unique_ptr<Driver::FileReference> file_;
  std::unique_ptr<file_restore_object> target_;
};

}  // namespace

void FileSystemDriver::Backup(DirectoryObject* dir, IteratorObject* entry, const backup_request& request) {
  if (!SupportsBackup()) filesys::Raise(CORVANE_HERE, Msg::Id::FileNotSupported);
  DirectoryHold directory(dir);
  std::unique_ptr<FileReference> file;  // a regular file stays open, unshared, for the whole backup
  std::unique_ptr<BackupObject> producer;
  const int type = entry ? entry->FileType() : FileType::kDirectory;
  if (!entry) {
    producer.reset(directory->Backup(nullptr, request.flags));
  } else if (type > 127) {
    directory.Hold(GetDirectory(directory->FindSubdir(entry->FileName())));
    producer.reset(directory->Backup(nullptr, request.flags));
  } else if (type >= 1) {
    producer.reset(directory->Backup(entry, request.flags));
  } else {
    FileObject* object = directory->Open(entry);
    file.reset(FileReference::Create(this, object, false, false));
    producer.reset(object->Backup(request.flags));
  }
  if (!producer) filesys::Raise(CORVANE_HERE, Msg::Id::FileNotSupported);
  if (producer->streamKind == 0) return;  // nothing to back up: no chunk

  PartitionImageAccess* image = ImageAccess();
  LockRelease unlocked(objectLock_);
  std::deque<QueuedBlock> queue;
  std::uint64_t queued = 0;
  std::uint64_t total = 0;
  std::unique_ptr<file_backup_stream> stream;
  std::uint32_t kind = 0;

  auto writeOut = [&](QueuedBlock& item) {
    if (item.context) {
      Common::Error e = item.context->Wait();
      if (e.HasError()) filesys::Raise(CORVANE_HERE, Msg::Id::FileReadError, e);
    }
    const std::uint32_t length = item.block->length;
    stream->Write(std::move(item.block));
    if (stream->Failed()) throw stream->LastError();
    total += length;
    ReportProgress(request.callback, total);
  };

  for (;;) {
    if (IsCancelled(request.callback)) filesys::Raise(CORVANE_HERE, Msg::Id::FileCanceled);
    // Reads on a translating device complete later: up to 8 MiB stay in
    // flight, but a chunk receives all its blocks before it ends.
    const std::uint64_t allowance = producer->streamKind == kind ? kBackupQueueBytes : 0;
    while (queued > allowance) {
      QueuedBlock oldest = std::move(queue.front());
      queue.pop_front();
      queued -= oldest.block->length;
      writeOut(oldest);
    }
    if (producer->streamKind != kind) {
      stream.reset();  // ends the chunk
      if (producer->streamKind == 0) return;
      kind = producer->streamKind;
      stream = request.writer->CreateChunk(kind);
      if (!stream) {
        Common::Error e = request.writer->LastError();
        if (!e.HasError()) e = filesys::MakeError(CORVANE_HERE, Msg::Id::FileBackupError);
        throw e;
      }
    }
    // A block in the size and alignment the producer asks for, so that it
    // can read sector-aligned data straight into it.
    const std::uint32_t alignment = producer->chunkAlignment ? producer->chunkAlignment : 1;
    const std::uint64_t room = std::uint64_t{producer->chunkSize} + alignment - 1;
    raw_data_ptr block =
        room <= std::numeric_limits<std::uint32_t>::max() ? stream->CreateRawData(static_cast<std::uint32_t>(room)) : nullptr;
    if (!block) filesys::Raise(CORVANE_HERE, Msg::Id::FileNoMemory);
    const auto address = reinterpret_cast<std::uintptr_t>(block->buffer.get() + block->offset);
    block->offset += static_cast<std::uint32_t>((alignment - address % alignment) % alignment);
    block->length = producer->chunkSize;
    QueuedBlock item{std::move(block), image ? image->CreateReadContext() : nullptr};
    std::uint32_t produced = 0;
    {
      Common::ScopedLock lock(&objectLock_);
      produced = producer->Read(item.block->buffer.get() + item.block->offset, item.context.get());
    }
    if (produced == 0) continue;  // the producer moved on to its next piece or finished
    item.block->length = produced;
    if (item.context || !queue.empty()) {
      queued += produced;
      queue.push_back(std::move(item));
    } else {
      writeOut(item);
    }
  }
}

void FileSystemDriver::Restore(DirectoryObject* dir, const std::u16string& name, const restore_request& request) {
  if (!SupportsRestore()) filesys::Raise(CORVANE_HERE, Msg::Id::FileNotSupported);
  DirectoryHold directory(dir);
  std::unique_ptr<FileReference> file;  // a restored file is held open, unshared, for writing
  std::unique_ptr<file_restore_object> target;
  LockRelease unlocked(objectLock_);
  std::vector<std::uint8_t> buffer(kRestoreBufferBytes);
  std::unique_ptr<i_file> chunk;
  std::uint8_t kind = 0;
  bool fresh = false;
  std::uint64_t total = 0;
  for (;;) {
    if (IsCancelled(request.callback)) filesys::Raise(CORVANE_HERE, Msg::Id::FileCanceled);
    if (!chunk) {
      chunk = request.reader->NextChunk(kind);
      if (!chunk) {
        if (request.reader->Failed()) throw request.reader->LastError();
        if (target) return;  // complete
        filesys::Raise(CORVANE_HERE, Msg::Id::FileCorrupted);  // an empty sequence
      }
      fresh = true;
    }
    std::uint32_t got = 0;
    chunk->Read(buffer.data(), kRestoreBufferBytes, got);  // a short read is the chunk's end
    if (chunk->Failed()) throw chunk->LastError();
    if (got || fresh) {
      Common::ScopedLock lock(&objectLock_);
      if (!target) {
        if (kind == ChunkKind::kAttributes) {
          if (got < 4) filesys::Raise(CORVANE_HERE, Msg::Id::FileCorrupted);
          if (ReadLe32(buffer.data()) & DosAttribute::kDirectory) {
            Common::Error e = ScopedNewHandler::Run([&] { directory->CreateDir(name); });
            if (e.HasError() && e.GetCode() != Msg::Id::FileExists) throw e;
            directory.Hold(GetDirectory(directory->FindSubdir(name)));
            target.reset(directory->Restore(request.flags));
          }
        }
        if (!target) {
          FileObject* object = directory->Create(name);
          file.reset(FileReference::Create(this, object, true, false));
          target.reset(object->Restore(request.flags));
        }
        if (!target) filesys::Raise(CORVANE_HERE, Msg::Id::FileNotSupported);
      }
      target->Write(kind, buffer.data(), got);
    }
    fresh = false;
    if (got) {
      total += got;
      ReportProgress(request.callback, total);
    } else {
      chunk.reset();
    }
  }
}

std::unique_ptr<file_restore_object> FileSystemDriver::CreateRestoreTarget(DirectoryObject* dir,
                                                                           const std::u16string& name,
                                                                           bool isDirectory, std::uint32_t flags) {
  std::unique_ptr<file_restore_object> target;
  if (isDirectory) {
    Common::Error e = ScopedNewHandler::Run([&] { dir->CreateDir(name); });
    if (e.HasError() && e.GetCode() != Msg::Id::FileExists) throw e;
    target.reset(GetDirectory(dir->FindSubdir(name))->Restore(flags));
  } else {
    FileObject* object = dir->Create(name);
    std::unique_ptr<FileReference> file(FileReference::Create(this, object, true, false));
    std::unique_ptr<file_restore_object> restore(object->Restore(flags));
    if (restore) target = std::make_unique<HeldFileRestore>(std::move(file), std::move(restore));
  }
  if (!target) filesys::Raise(CORVANE_HERE, Msg::Id::FileNotSupported);
  return target;
}
