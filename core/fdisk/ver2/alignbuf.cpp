/*
 * Allocates a block with spare room and points data_ at its first aligned byte; storage_ owns the
 * whole block, so the two must change together. A copy gets its own block and its own alignment
 * step.
 */
#include "core/fdisk/ver2/alignbuf.h"

#include <cstring>
#include <new>

#include "core/common/error.h"
#include "messages/core_fdisk.h"

namespace Fdisk {

void AlignedBuffer::Create(std::uint32_t size, std::uint32_t alignment) {
  storage_.reset();
  data_ = nullptr;
  length_ = 0;
  if (alignment == 0) alignment = 1;
  const std::uint64_t total = std::uint64_t{size} + alignment - 1;
  std::unique_ptr<std::uint8_t[]> block;
  if (total <= SIZE_MAX) block.reset(new (std::nothrow) std::uint8_t[total ? total : 1]);
  if (!block) throw Common::Error(CORVANE_HERE, Msg::Id::FdiskOutOfMemory, Msg::FdiskOutOfMemory);
  const auto raw = reinterpret_cast<std::uintptr_t>(block.get());
  const std::uintptr_t aligned = (raw + alignment - 1) & ~std::uintptr_t{alignment - 1};
  data_ = reinterpret_cast<std::uint8_t*>(aligned);
  // With size and alignment 512 the block has 1023 bytes; if raw ends in 0x010, 496 bytes are
  // skipped and the length is 527, so it can exceed the requested size.
  length_ = static_cast<std::uint32_t>(total - (aligned - raw));
  alignment_ = alignment;
  storage_ = std::move(block);
}

AlignedBuffer::AlignedBuffer(const AlignedBuffer& other) : ByteBuffer() {
  if (!other.data_) return;
  Create(other.length_, other.alignment_);
  length_ = other.length_;  // the copy shows the same usable size
  std::memcpy(data_, other.data_, other.length_);
}

AlignedBuffer& AlignedBuffer::operator=(const AlignedBuffer& other) {
  if (this == &other) return *this;
  // Copying first means that a failed allocation throws while this buffer still holds its old
  // contents.
  AlignedBuffer copy(other);
  Swap(copy);
  return *this;
}

void AlignedBuffer::Swap(AlignedBuffer& other) noexcept {
  std::swap(storage_, other.storage_);
  std::swap(data_, other.data_);
  std::swap(length_, other.length_);
  std::swap(alignment_, other.alignment_);
}

}  // namespace Fdisk

namespace Common {
std::size_t WideLengthOrZero(const char16_t* text) {
  return text ? std::char_traits<char16_t>::length(text) : 0;
}
}  // namespace Common
