#include "core/file/backup_pipe.h"

#include <cstring>

BackupPipeChannel::BackupPipeChannel() = default;

bool BackupPipeChannel::Transfer(int side, void* buffer, std::uint32_t length, std::uint32_t& done) {
  const std::uint32_t requested = length;
  auto* bytes = static_cast<std::uint8_t*>(buffer);
  done = length;
  section_.Enter();
  if (pending_ && pending_->side != side) {
    TransferRecord* other = pending_;
    if (!other->open) {
      // The other side closed: take its marker and report the end.
      pending_ = nullptr;
      SemaphoreOf(side).Signal();
      section_.Leave();
      done = 0;
      return false;
    }
    const std::uint32_t n = std::min(other->remaining, length);
    if (n) {
      if (side == kWriterSide) std::memcpy(other->buffer, bytes, n);
      else std::memcpy(bytes, other->buffer, n);
    }
    other->buffer += n;
    other->remaining -= n;
    if (n == length) {
      if (other->remaining == 0) {
        pending_ = nullptr;
        SemaphoreOf(side).Signal();
      }
      section_.Leave();
      return true;
    }
    // The other side's transfer is complete; post the rest of this one.
    pending_ = nullptr;
    SemaphoreOf(side).Signal();
    bytes += n;
    length -= n;
  }
  TransferRecord own{side, bytes, length, true};
  pending_ = &own;
  section_.Leave();
  SemaphoreOf(1 - side).Wait();
  done = requested - own.remaining;
  return own.open;
}

void BackupPipeChannel::Close(int side) {
  section_.Enter();
  if (pending_ && pending_->side != side) {
    pending_->open = false;
    pending_ = nullptr;
    SemaphoreOf(side).Signal();
    section_.Leave();
    return;
  }
  TransferRecord marker{side, nullptr, 0, false};
  pending_ = &marker;
  section_.Leave();
  // Until the other side's next Transfer or Close takes the marker.
  SemaphoreOf(1 - side).Wait();
}

void BackupPipeChannel::Abort() {
  Common::ScopedLock lock(&section_);
  aborted_ = true;
}

bool BackupPipeChannel::Aborted() {
  Common::ScopedLock lock(&section_);
  return aborted_;
}

// ---------------------------------------------------------------- writer side

class FileWriterImpl::OutputFile : public file_backup_stream {
 public:
  explicit OutputFile(FileWriterImpl& writer) : writer_(writer) {}
  ~OutputFile() override {
    if (open_) writer_.channel_.Close(BackupPipeChannel::kWriterSide);  // end of chunk
    writer_.ready_ = true;
  }
  void Write(raw_data_ptr block) override {
    if (Failed() || !open_ || !block || block->length == 0) return;
    std::uint32_t done = 0;
    // A false answer means the reader refused the rest of the chunk: the
    // remaining blocks are dropped, which the restore side already knows.
    if (!writer_.channel_.Transfer(BackupPipeChannel::kWriterSide, block->Data().data(), block->length, done))
      open_ = false;
  }

 private:
  FileWriterImpl& writer_;
  bool open_ = true;
};

std::unique_ptr<file_backup_stream> FileWriterImpl::CreateChunk(std::uint32_t kind) {
  if (Failed()) return nullptr;
  if (!ready_) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileNotSupported);
    return nullptr;
  }
  ready_ = false;
  std::uint8_t kindByte = static_cast<std::uint8_t>(kind);
  std::uint32_t done = 0;
  if (!channel_.Transfer(BackupPipeChannel::kWriterSide, &kindByte, 1, done)) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FilePipeClosed);
    return nullptr;
  }
  ClearError();
  auto stream = std::unique_ptr<file_backup_stream>(new (std::nothrow) OutputFile(*this));
  if (!stream) {
    // The reader already has the chunk open; end it empty.
    channel_.Close(BackupPipeChannel::kWriterSide);
    ready_ = true;
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileNoMemory);
  }
  return stream;
}

void FileWriterImpl::Close() {
  if (!ready_) return;
  channel_.Close(BackupPipeChannel::kWriterSide);
  ready_ = false;
}

void FileWriterImpl::Abort() {
  channel_.Abort();
  Close();
}

// ---------------------------------------------------------------- reader side

class FileReaderImpl::InputFile : public i_file {
 public:
  explicit InputFile(FileReaderImpl& reader) : reader_(reader) {}
  ~InputFile() override {
    // Refuses the rest of the chunk: the writer's next transfer of it fails.
    if (open_) reader_.channel_.Close(BackupPipeChannel::kReaderSide);
    reader_.ready_ = true;
  }
  using i_file::Read;
  // Returns less than `count` only at the end of the chunk.
  void Read(void* buffer, std::uint32_t count, std::uint32_t& done) override {
    done = 0;
    if (Failed() || !open_ || count == 0) return;
    if (!reader_.channel_.Transfer(BackupPipeChannel::kReaderSide, buffer, count, done)) open_ = false;
  }

 private:
  FileReaderImpl& reader_;
  bool open_ = true;
};

std::unique_ptr<i_file> FileReaderImpl::NextChunk(std::uint8_t& kind) {
  kind = 0;
  if (Failed()) return nullptr;
  if (!ready_) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileNotSupported);
    return nullptr;
  }
  ready_ = false;
  ClearError();
  std::uint32_t done = 0;
  if (!channel_.Transfer(BackupPipeChannel::kReaderSide, &kind, 1, done)) {
    // The writer's close: the end of the sequence, or its failure.
    if (channel_.Aborted()) RecordFileError(*this, CORVANE_HERE, Msg::Id::FileBackupError);
    return nullptr;
  }
  auto file = std::unique_ptr<i_file>(new (std::nothrow) InputFile(*this));
  if (!file) {
    channel_.Close(BackupPipeChannel::kReaderSide);
    ready_ = true;
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileNoMemory);
  }
  return file;
}

void FileReaderImpl::Close() {
  if (!ready_) return;
  channel_.Close(BackupPipeChannel::kReaderSide);
  ready_ = false;
}
