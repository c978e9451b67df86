/*
 * Keeps a file's whole contents in one byte vector beside a 64-bit position, so ordinary read,
 * write and seek calls work without a disk. Read and Write start at the shared position and
 * advance it by the bytes they moved. The seeks set it freely, even past the end; only a later
 * write then makes the contents grow. A failure is stored on the object, after which Read, Write
 * and Truncate do nothing.
 */
#include "core/file/memfile/memfile.h"

#include <cstring>
#include <new>
#include <vector>

namespace Common {
namespace {

class MemoryFileImpl final : public MemoryFile {
 public:
  using i_file::Read;
  using o_file::Write;

  const std::uint8_t* GetData() override { return data_.empty() ? nullptr : data_.data(); }

  void Read(void* buffer, std::uint32_t count, std::uint32_t& done) override {
    done = 0;
    // A position of 2^32 or more always lies past the contents (at most 1 GiB).
    if (Failed() || count == 0 || position_ >= data_.size()) return;
    const std::uint64_t available = data_.size() - position_;
    const std::uint32_t n = available < count ? static_cast<std::uint32_t>(available) : count;
    std::memcpy(buffer, data_.data() + position_, n);
    position_ += n;
    done = n;
  }

  void Write(const void* buffer, std::uint32_t count, std::uint32_t& done) override {
    done = 0;
    if (Failed() || count == 0 || position_ >= kMaxSize) return;
    // Writes stop at the 1 GiB limit; the exact-write wrapper reports the shortfall.
    std::uint64_t length = count;
    // Cannot underflow, because the position is below the limit here: at kMaxSize - 2, a write of
    // 4 bytes is cut to 2.
    if (length > kMaxSize - position_) length = kMaxSize - position_;
    const std::uint64_t end = position_ + length;
    try {
      if (data_.size() < end) data_.resize(end, 0);  // a gap before the position reads as zeros
    } catch (const std::bad_alloc&) {
      // Nothing has moved yet: a failed resize leaves the old contents and the position as they
      // were.
      RecordFileError(*this, CORVANE_HERE, Msg::Id::FileNoMemory);
      return;
    }
    std::memcpy(data_.data() + position_, buffer, length);
    position_ = end;
    done = static_cast<std::uint32_t>(length);
  }

  void Flush() override {}

  void Truncate(std::uint64_t size) override {
    if (Failed() || size == data_.size()) return;
    if (size > kMaxSize) {
      RecordFileError(*this, CORVANE_HERE, Msg::Id::FileWriteError);
      return;
    }
    try {
      data_.resize(size, 0);
    } catch (const std::bad_alloc&) {
      RecordFileError(*this, CORVANE_HERE, Msg::Id::FileNoMemory);
    }
  }

  std::uint64_t GetSize() override { return data_.size(); }
  std::uint64_t SeekSet(std::int64_t offset) override { return position_ = static_cast<std::uint64_t>(offset); }
  // Unsigned wrap-around makes negative offsets work: position 13 with offset -3 gives 10.
  std::uint64_t SeekCurrent(std::int64_t offset) override {
    return position_ += static_cast<std::uint64_t>(offset);
  }
  std::uint64_t SeekEnd(std::int64_t offset) override {
    return position_ = data_.size() + static_cast<std::uint64_t>(offset);
  }

 private:
  std::vector<std::uint8_t> data_;
  std::uint64_t position_ = 0;
};

}  // namespace

MemoryFile* CreateMemoryFile() { return new (std::nothrow) MemoryFileImpl(); }

}  // namespace Common
