// Windows backup streams from outside: the chunker cuts them into blocks (with
// a resume offset taken from the input) and the generic restore writes their
// data and sparse ranges into a file that only keeps its position, so claimed
// offsets and sizes cost no memory. Neither may trust a size it has not read.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>

#include "core/file/backup.h"

namespace {

class InputStream : public ri_file {
 public:
  InputStream(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  using i_file::Read;
  void Read(void* buffer, std::uint32_t count, std::uint32_t& done) override {
    done = static_cast<std::uint32_t>(std::min<std::size_t>(count, size_ - pos_));
    if (done) std::memcpy(buffer, data_ + pos_, done);
    pos_ += done;
  }
  std::uint64_t SeekSet(std::int64_t offset) override { return pos_ = Clamp(offset); }
  std::uint64_t SeekCurrent(std::int64_t offset) override {
    return pos_ = offset > 0 ? Clamp(static_cast<std::int64_t>(std::min<std::uint64_t>(
                                   static_cast<std::uint64_t>(offset) + pos_, size_)))
                             : pos_;
  }
  std::uint64_t SeekEnd(std::int64_t) override { return pos_ = size_; }

 private:
  std::size_t Clamp(std::int64_t v) const {
    return v < 0 ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(v), size_));
  }
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

class DiscardSink : public file_backup_stream {
 public:
  void Write(raw_data_ptr block) override {
    if (block->length > block->capacity) __builtin_trap();
  }
};

// Keeps only its position and size, as a sparse file of any length would.
class PositionFile : public ro_file {
 public:
  using o_file::Write;
  void Write(const void*, std::uint32_t count, std::uint32_t& done) override {
    done = count;
    pos_ += count;
    size_ = std::max(size_, pos_);
  }
  void Truncate(std::uint64_t size) override { size_ = size; }
  std::uint64_t SeekSet(std::int64_t offset) override { return pos_ = static_cast<std::uint64_t>(offset); }
  std::uint64_t SeekCurrent(std::int64_t offset) override {
    if (offset < 0 || static_cast<std::uint64_t>(offset) > std::numeric_limits<std::uint64_t>::max() - pos_)
      __builtin_trap();  // the restore checks every offset before it seeks
    return pos_ += static_cast<std::uint64_t>(offset);
  }
  std::uint64_t SeekEnd(std::int64_t offset) override { return pos_ = size_ + static_cast<std::uint64_t>(offset); }

 private:
  std::uint64_t pos_ = 0;
  std::uint64_t size_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint64_t resume = std::uint64_t{data[0]} | std::uint64_t{data[1]} << 8;
  const std::uint8_t* stream = data + 2;
  const std::size_t length = size - 2;
  {
    InputStream source(stream, length);
    DiscardSink dataSink, otherSink;
    Common::Error e = ChunkNTBackupStream(&dataSink, &otherSink, &source, nullptr, resume);
    (void)e;  // any outcome but a crash is acceptable
  }
  {
    InputStream source(stream, length);
    DiscardSink one;
    Common::Error e = ChunkNTBackupStream(nullptr, &one, &source, nullptr, 0);
    (void)e;
  }
  {
    InputStream source(stream, length);
    PositionFile output;
    Common::Error e = RestoreHelpers::RestoreWindowsStream(&source, &output, nullptr);
    (void)e;
  }
  if (length >= BackupCodec::kPosixHeadSize) {
    BackupCodec::PosixRecord r =
        BackupCodec::DecodePosixHead(std::span<const std::uint8_t, BackupCodec::kPosixHeadSize>(stream, 20));
    if (BackupCodec::IsPosixSizeAcceptable(r.size)) {
      const std::size_t tail = std::min<std::size_t>(r.size - BackupCodec::kPosixHeadSize, length - 20);
      (void)BackupCodec::DecodePosixTail(std::span<const std::uint8_t>(stream + 20, tail), r);
    }
  }
  return 0;
}
