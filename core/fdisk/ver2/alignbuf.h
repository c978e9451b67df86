// Byte buffers for raw sector transfers: AlignedBuffer hands out a window
// aligned to the device's sector size inside a slightly larger allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace Fdisk {

class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  virtual ~ByteBuffer() = default;

  std::uint8_t* Data() { return data_; }
  const std::uint8_t* Data() const { return data_; }
  std::uint32_t Length() const { return length_; }

 protected:
  std::unique_ptr<std::uint8_t[]> storage_;
  std::uint8_t* data_ = nullptr;
  std::uint32_t length_ = 0;
};

class AlignedBuffer : public ByteBuffer {
 public:
  AlignedBuffer() = default;
  // Throws Common::Error (out of memory) when the allocation fails.
  AlignedBuffer(std::uint32_t size, std::uint32_t alignment) { Create(size, alignment); }
  AlignedBuffer(const AlignedBuffer& other);
  AlignedBuffer& operator=(const AlignedBuffer& other);

  // Frees any previous block and allocates size + alignment - 1 bytes; the
  // contents are not cleared. alignment must be a power of two.
  void Create(std::uint32_t size, std::uint32_t alignment);
  std::uint32_t Alignment() const { return alignment_; }

 private:
  void Swap(AlignedBuffer& other) noexcept;
  std::uint32_t alignment_ = 0;
};

}  // namespace Fdisk

namespace Common {
// The length of a wide string in characters; 0 for a null pointer.
std::size_t WideLengthOrZero(const char16_t* text);
}  // namespace Common
