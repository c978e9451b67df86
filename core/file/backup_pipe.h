// The in-memory backup pipe: a directory copy backs an entry up on one thread
// and restores it on another at the same time, and the two meet here. The
// channel holds no buffer of its own: each transfer copies bytes straight from
// the sender's memory into the receiver's, and both sides block until they
// meet. Chunk boundaries are marked by closing the sending side.
//
// Wire sequence for one entry: per chunk one byte with the chunk kind, the
// chunk's bytes and a close of the writer side; after the last chunk a close
// of the writer side with no kind byte before it.
//
// Exactly two threads use a channel: one only the writer side, the other only
// the reader side.
#pragma once

#include <cstdint>
#include <memory>

#include "core/common/sync.h"
#include "core/common/win/semaphore_win.h"
#include "core/file/backup.h"

class BackupPipeChannel {
 public:
  static constexpr int kReaderSide = 0;
  static constexpr int kWriterSide = 1;

  // The semaphores' creation may throw a Common::Error.
  BackupPipeChannel();
  BackupPipeChannel(const BackupPipeChannel&) = delete;
  BackupPipeChannel& operator=(const BackupPipeChannel&) = delete;

  // Moves `length` bytes (the writer side from `buffer`, the reader side into
  // it); false when the other side closed before all of them moved. `done`
  // tells how many moved.
  bool Transfer(int side, void* buffer, std::uint32_t length, std::uint32_t& done);
  // Closes this side for the current chunk (writer) or refuses the rest of it
  // (reader). Returns once the other side has seen it.
  void Close(int side);
  // Marks the sequence as broken by a failure of the backing-up side; the
  // reader then takes the writer's final close as a failure, not as the end.
  void Abort();
  bool Aborted();

 private:
  struct TransferRecord {
    int side;
    std::uint8_t* buffer;
    std::uint32_t remaining;
    bool open;  // false in a close marker or when a close cut the transfer off
  };

  Common::Semaphore& SemaphoreOf(int side) { return side == kReaderSide ? readerWakes_ : writerWakes_; }

  Common::CriticalSection section_;
  // Side d wakes the other side by signalling semaphore d and waits on 1 − d.
  Common::Semaphore readerWakes_{0};
  Common::Semaphore writerWakes_{0};
  TransferRecord* pending_ = nullptr;  // at most one, on its poster's stack
  bool aborted_ = false;
};

class FileWriter : public file_backup_writer {
 public:
  // No further chunks.
  virtual void Close() = 0;
};

class FileReader : public file_backup_reader {
 public:
  // Stop reading: the writer's next chunk fails with kPipeClosed. After an
  // abort of the writer, NextChunk fails with kBackupError.
  virtual void Close() = 0;
};

class FileWriterImpl : public FileWriter {
 public:
  explicit FileWriterImpl(BackupPipeChannel& channel) : channel_(channel) {}
  std::unique_ptr<file_backup_stream> CreateChunk(std::uint32_t kind) override;
  void Close() override;
  // Ends the sequence as failed: the restore side sees an error instead of
  // an end, and so never completes an entry from a partial backup.
  void Abort();
  // No chunk open and not closed.
  bool Ready() const { return ready_; }

 private:
  class OutputFile;
  BackupPipeChannel& channel_;
  bool ready_ = true;
};

class FileReaderImpl : public FileReader {
 public:
  explicit FileReaderImpl(BackupPipeChannel& channel) : channel_(channel) {}
  std::unique_ptr<i_file> NextChunk(std::uint8_t& kind) override;
  void Close() override;
  // No chunk open, not closed and the sequence not ended.
  bool Ready() const { return ready_; }

 private:
  class InputFile;
  BackupPipeChannel& channel_;
  bool ready_ = true;
};
