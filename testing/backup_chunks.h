// Chunk sequences of file-level backups held in memory, for tests of backup
// producers and restore consumers: a writer that records every chunk and a
// reader that hands out a given list of chunks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/file/backup.h"
#include "core/file/control_blocks.h"
#include "core/file/dir.h"

namespace testkit {

struct BackupChunk {
  std::uint32_t kind = 0;
  std::vector<std::uint8_t> bytes;
};

// Records the chunks written into it, in order.
class ChunkRecorder : public file_backup_writer {
 public:
  std::unique_ptr<file_backup_stream> CreateChunk(std::uint32_t kind) override {
    chunks.push_back({kind, {}});
    return std::make_unique<Stream>(chunks.back().bytes);
  }
  std::vector<std::uint32_t> Kinds() const {
    std::vector<std::uint32_t> kinds;
    for (const BackupChunk& c : chunks) kinds.push_back(c.kind);
    return kinds;
  }
  std::vector<BackupChunk> chunks;

 private:
  class Stream : public file_backup_stream {
   public:
    explicit Stream(std::vector<std::uint8_t>& out) : out_(out) {}
    void Write(raw_data_ptr block) override { out_.insert(out_.end(), block->Data().begin(), block->Data().end()); }

   private:
    std::vector<std::uint8_t>& out_;
  };
};

// Hands out a fixed list of chunks.
class ChunkListReader : public file_backup_reader {
 public:
  explicit ChunkListReader(std::vector<BackupChunk> chunks) : chunks_(std::move(chunks)) {}
  std::unique_ptr<i_file> NextChunk(std::uint8_t& kind) override {
    kind = 0;
    if (next_ >= chunks_.size()) return nullptr;
    kind = static_cast<std::uint8_t>(chunks_[next_].kind);
    return std::make_unique<ChunkFile>(chunks_[next_++].bytes);
  }

 private:
  class ChunkFile : public i_file {
   public:
    explicit ChunkFile(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
    using i_file::Read;
    void Read(void* buffer, std::uint32_t count, std::uint32_t& done) override {
      done = 0;
      if (Failed()) return;
      const std::size_t n = std::min<std::size_t>(count, bytes_.size() - pos_);
      if (n) std::memcpy(buffer, bytes_.data() + pos_, n);
      pos_ += n;
      done = static_cast<std::uint32_t>(n);
    }

   private:
    const std::vector<std::uint8_t>& bytes_;
    std::size_t pos_ = 0;
  };
  std::vector<BackupChunk> chunks_;
  std::size_t next_ = 0;
};

// The chunks of the entry `name` of `dir`, backed up with the directory's
// own means ("BKUP"); a failure is recorded in the running test, or, with
// `failure`, its message id is put there (0 for success).
inline std::vector<BackupChunk> BackUpEntry(i_dir& dir, const char16_t* name, std::uint32_t flags = 0,
                                            Common::MessageId* failure = nullptr) {
  std::unique_ptr<i_dir::iterator> it(dir.GetIterator(name));
  EXPECT_TRUE(it);
  if (!it) return {};
  std::unique_ptr<file_identifier> id(it->GetIdentifier());
  ChunkRecorder recorder;
  BackupControlBlock block;
  block.writer = &recorder;
  block.flags = flags;
  block.entry = id.get();
  dir.IOCTL(&block);
  if (failure)
    *failure = dir.Failed() ? dir.TakeError().GetCode() : 0;
  else
    EXPECT_FALSE(dir.Failed()) << std::hex << dir.LastError().GetCode();
  return recorder.chunks;
}

// The kinds of a chunk sequence, in order.
inline std::vector<std::uint32_t> KindsOf(const std::vector<BackupChunk>& chunks) {
  std::vector<std::uint32_t> kinds;
  for (const BackupChunk& c : chunks) kinds.push_back(c.kind);
  return kinds;
}

// The bytes of each kind, its chunks joined in order.
inline std::map<std::uint32_t, std::vector<std::uint8_t>> ByKind(const std::vector<BackupChunk>& chunks) {
  std::map<std::uint32_t, std::vector<std::uint8_t>> out;
  for (const BackupChunk& c : chunks) out[c.kind].insert(out[c.kind].end(), c.bytes.begin(), c.bytes.end());
  return out;
}

inline std::vector<std::uint8_t> LeWord(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

inline std::vector<std::uint8_t> LeWord64(std::uint64_t v) {
  std::vector<std::uint8_t> out = LeWord(static_cast<std::uint32_t>(v));
  const std::vector<std::uint8_t> high = LeWord(static_cast<std::uint32_t>(v >> 32));
  out.insert(out.end(), high.begin(), high.end());
  return out;
}

inline std::vector<std::uint8_t> JoinBytes(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The 20-byte header of a stream record with an empty name, and the header
// of a sparse block (its size counts the 8-byte offset that follows).
inline std::vector<std::uint8_t> StreamHeaderBytes(std::uint32_t id, std::uint32_t attributes, std::uint64_t size) {
  return JoinBytes({LeWord(id), LeWord(attributes), LeWord64(size), LeWord(0)});
}
inline std::vector<std::uint8_t> SparseHeaderBytes(std::uint64_t size, std::uint64_t offset) {
  return JoinBytes({StreamHeaderBytes(BackupCodec::kStreamSparseBlock, 8, size), LeWord64(offset)});
}

// One record of a Windows backup stream with an empty name.
inline void AppendStreamRecord(std::vector<std::uint8_t>& out, std::uint32_t id, const std::vector<std::uint8_t>& data) {
  BackupCodec::StreamHeader h;
  h.id = id;
  h.size = data.size();
  std::uint8_t raw[BackupCodec::kStreamHeaderSize];
  BackupCodec::EncodeStreamHeader(h, raw);
  out.insert(out.end(), raw, raw + sizeof raw);
  out.insert(out.end(), data.begin(), data.end());
}

// A sparse-block record: the 8-byte offset, then the data.
inline void AppendSparseRecord(std::vector<std::uint8_t>& out, std::uint64_t offset,
                               const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> payload(8);
  for (int i = 0; i < 8; ++i) payload[i] = static_cast<std::uint8_t>(offset >> (8 * i));
  payload.insert(payload.end(), data.begin(), data.end());
  AppendStreamRecord(out, BackupCodec::kStreamSparseBlock, payload);
}

}  // namespace testkit
