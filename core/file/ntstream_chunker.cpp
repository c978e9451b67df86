// Cuts a Windows backup stream into blocks of a chunk. Data are read once,
// straight into blocks of the sink's own factory, and handed over without a
// further copy. Bytes before the resume offset were delivered by an earlier
// pass: their data are passed with seeks, their names (which the backup-read
// functions cannot seek over) are read and dropped.
#include <algorithm>
#include <cstdint>
#include <limits>

#include "core/file/backup.h"

namespace {

using BackupCodec::StreamHeader;

constexpr std::uint32_t kDataBlockSize = 0x10000;
// Names are read past in pieces of this size, whatever size a header claims.
constexpr std::uint32_t kNamePieceSize = 1024;

Common::Error Wrap(const Common::ErrorLocation& where, Common::MessageId id, const Common::Error& cause) {
  Common::Error e = MakeFileError(where, id);
  if (cause.HasError()) e.AddError(cause);
  return e;
}

class Chunker {
 public:
  Chunker(ri_file* source, ChunkNTBackupStreamCallback* callback, std::uint64_t resumeOffset)
      : source_(source), callback_(callback), resume_(resumeOffset) {}

  Common::Error Run(file_backup_stream* dataSink, file_backup_stream* streamSink) {
    for (;;) {
      StreamHeader header;
      std::uint8_t raw[BackupCodec::kStreamHeaderSize];
      bool end = false;
      if (Common::Error e = ReadStreamHeader(raw, header, end); e.HasError())
        return Wrap(CORVANE_HERE, Msg::Id::FileReadError, e);
      if (end) return {};
      file_backup_stream* sink = header.IsDataStream() ? dataSink : streamSink;
      if (sink) {
        if (Common::Error e = ReadStreamData(sink, raw, header); e.HasError())
          return Wrap(CORVANE_HERE, Msg::Id::FileReadError, e);
        continue;
      }
      std::uint64_t nameBytes = 0, dataBytes = 0;
      if (!SplitRecord(header, nameBytes, dataBytes))
        return Wrap(CORVANE_HERE, Msg::Id::FileReadError, MakeFileError(CORVANE_HERE, Msg::Id::FileCorrupted));
      if (Common::Error e = ReadStreamName(nameBytes); e.HasError())
        return Wrap(CORVANE_HERE, Msg::Id::FileReadError, e);
      if (Common::Error e = SkipStreamData(dataBytes); e.HasError())
        return Wrap(CORVANE_HERE, Msg::Id::FileReadError, e);
    }
  }

 private:
  // The bytes read past as the name (the name and, for a sparse block, its
  // 8-byte offset) and the data after them; false when the header's sizes
  // cannot describe a record.
  static bool SplitRecord(const StreamHeader& header, std::uint64_t& nameBytes, std::uint64_t& dataBytes) {
    nameBytes = header.nameSize;
    dataBytes = header.size;
    if (header.id == BackupCodec::kStreamSparseBlock) {
      if (dataBytes < BackupCodec::kSparseOffsetSize) return false;
      nameBytes += BackupCodec::kSparseOffsetSize;
      dataBytes -= BackupCodec::kSparseOffsetSize;
    }
    return true;
  }

  // 20 bytes, or 0 at the end of the stream; any other count is a cut record.
  Common::Error ReadStreamHeader(std::uint8_t (&raw)[BackupCodec::kStreamHeaderSize], StreamHeader& header,
                                 bool& end) {
    std::uint32_t done = 0;
    source_->Read(raw, BackupCodec::kStreamHeaderSize, done);
    if (source_->Failed()) return Wrap(CORVANE_HERE, Msg::Id::FileReadError, source_->LastError());
    if (done == 0) {
      end = true;
      return {};
    }
    if (done != BackupCodec::kStreamHeaderSize) return MakeFileError(CORVANE_HERE, Msg::Id::FileCorrupted);
    position_ += done;
    header = BackupCodec::DecodeStreamHeader(std::span<const std::uint8_t, BackupCodec::kStreamHeaderSize>(raw));
    return {};
  }

  // Reads and drops `length` bytes in bounded pieces.
  Common::Error ReadStreamName(std::uint64_t length) {
    std::uint8_t piece[kNamePieceSize];
    while (length > 0) {
      const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(length, sizeof piece));
      source_->i_file::Read(piece, n);
      if (source_->Failed()) return Wrap(CORVANE_HERE, Msg::Id::FileReadError, source_->LastError());
      position_ += n;
      length -= n;
    }
    return {};
  }

  // Moves the source forward by `amount` bytes and checks where it landed.
  Common::Error SeekForward(std::uint64_t amount) {
    while (amount > 0) {
      const std::uint64_t step = std::min<std::uint64_t>(amount, std::numeric_limits<std::int64_t>::max());
      const std::uint64_t landed = source_->SeekCurrent(static_cast<std::int64_t>(step));
      if (source_->Failed()) return Wrap(CORVANE_HERE, Msg::Id::FileSeekError, source_->LastError());
      if (landed != position_ + step) return MakeFileError(CORVANE_HERE, Msg::Id::FileSeekError);
      position_ += step;
      amount -= step;
    }
    return {};
  }

  Common::Error SkipStreamData(std::uint64_t amount) { return SeekForward(amount); }

  Common::Error ReadStreamData(file_backup_stream* sink, const std::uint8_t (&raw)[BackupCodec::kStreamHeaderSize],
                               const StreamHeader& header) {
    if (position_ > resume_) {
      raw_data_ptr block = sink->CreateRawData(BackupCodec::kStreamHeaderSize);
      if (!block || sink->Failed()) return Wrap(CORVANE_HERE, Msg::Id::FileNoMemory, sink->LastError());
      std::copy(std::begin(raw), std::end(raw), block->Data().begin());
      sink->Write(std::move(block));
      if (sink->Failed()) return Wrap(CORVANE_HERE, Msg::Id::FileWriteError, sink->LastError());
      if (callback_ && !callback_->OnData(BackupCodec::kStreamHeaderSize))
        return MakeFileError(CORVANE_HERE, Msg::Id::FileCanceled);
    }
    // The name and the data are handed on together; a sparse block's data
    // size already counts its offset.
    if (header.size > std::numeric_limits<std::uint64_t>::max() - header.nameSize)
      return MakeFileError(CORVANE_HERE, Msg::Id::FileCorrupted);
    std::uint64_t remaining = header.size + header.nameSize;
    std::uint64_t nameBytes = header.nameSize;
    if (header.id == BackupCodec::kStreamSparseBlock)
      nameBytes += std::min<std::uint64_t>(header.size, BackupCodec::kSparseOffsetSize);

    // Before the resume offset: read what lies in the name, seek over data.
    if (position_ < resume_ && remaining > 0) {
      const std::uint64_t nameSkip = std::min(nameBytes, resume_ - position_);
      if (Common::Error e = ReadStreamName(nameSkip); e.HasError())
        return Wrap(CORVANE_HERE, Msg::Id::FileReadError, e);
      remaining -= nameSkip;
      if (position_ < resume_) {
        const std::uint64_t seek = std::min(remaining, resume_ - position_);
        if (Common::Error e = SeekForward(seek); e.HasError()) return e;
        remaining -= seek;
      }
    }

    while (remaining > 0) {
      raw_data_ptr block = sink->CreateRawData(kDataBlockSize);
      if (!block || sink->Failed()) return Wrap(CORVANE_HERE, Msg::Id::FileNoMemory, sink->LastError());
      const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(remaining, block->length));
      source_->i_file::Read(block->Data().data(), n);
      if (source_->Failed()) return Wrap(CORVANE_HERE, Msg::Id::FileReadError, source_->LastError());
      block->length = n;
      sink->Write(std::move(block));
      if (sink->Failed()) return Wrap(CORVANE_HERE, Msg::Id::FileWriteError, sink->LastError());
      if (callback_ && !callback_->OnData(n)) return MakeFileError(CORVANE_HERE, Msg::Id::FileCanceled);
      position_ += n;
      remaining -= n;
    }
    return {};
  }

  ri_file* source_;
  ChunkNTBackupStreamCallback* callback_;
  std::uint64_t resume_;
  std::uint64_t position_ = 0;  // source bytes consumed
};

}  // namespace

Common::Error ChunkNTBackupStream(file_backup_stream* dataSink, file_backup_stream* streamSink, ri_file* source,
                                  ChunkNTBackupStreamCallback* callback, std::uint64_t resumeOffset) {
  if (!source) return MakeFileError(CORVANE_HERE, Msg::Id::FileReadError);
  return Chunker(source, callback, resumeOffset).Run(dataSink, streamSink);
}

Common::Error ChunkNTBackupStreamFiltered(file_backup_stream* sink, ri_file* source, std::uint32_t backupFlags,
                                          ChunkNTBackupStreamCallback* callback, std::uint64_t resumeOffset) {
  return ChunkNTBackupStream((backupFlags & BackupFlag::kNoDataStreams) ? nullptr : sink,
                             (backupFlags & BackupFlag::kDataOnly) ? nullptr : sink, source, callback,
                             resumeOffset);
}
