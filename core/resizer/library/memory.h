// Memory of the resizer: the allocation-failure handler that turns a failed
// allocation inside the resizer into NotEnoughMemory, and the checked
// allocation that every large resizer buffer goes through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace resizer {

// While a NewHandler lives on a thread, a failed `new` on that thread raises
// NotEnoughMemory (0x70002, "Not enough memory."). The handler is installed
// once for the process and does what the handler before it did on threads
// outside a resizer scope (std::bad_alloc when there was none), since the
// allocation-failure handler is shared by every thread.
class NewHandler {
 public:
  NewHandler();
  ~NewHandler();
  NewHandler(const NewHandler&) = delete;
  NewHandler& operator=(const NewHandler&) = delete;

  // The process's handler while the resizer's is installed.
  static void Handler();
  // True while the calling thread is inside a NewHandler scope.
  static bool Active();
};

// `bytes` bytes (uninitialised), or NotEnoughMemory. Large buffers use this
// instead of a throwing `new` so that a refused allocation becomes the
// resizer's error also where the allocator returns null rather than calling
// the handler.
std::unique_ptr<std::uint8_t[]> AllocateBytes(std::size_t bytes);
// The same, zero-filled.
std::unique_ptr<std::uint8_t[]> AllocateZeroedBytes(std::size_t bytes);

// Frees what AllocateAligned returned.
struct AlignedRelease {
  void operator()(std::uint8_t* p) const noexcept;
};
using AlignedBytes = std::unique_ptr<std::uint8_t[], AlignedRelease>;

// Buffers of at least this size start on a huge-page boundary and ask for
// huge pages.
inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// `bytes` bytes (uninitialised) whose start is a multiple of `alignment`
// (rounded up to a power of two), or NotEnoughMemory. From kHugePageBytes on
// the start is a multiple of kHugePageBytes and the kernel is asked for huge
// pages: the first touch of a 16 MiB copy buffer then takes eight page faults
// instead of four thousand, which on a virtual machine cost more than the
// copy they precede.
AlignedBytes AllocateAligned(std::size_t bytes, std::size_t alignment);

}  // namespace resizer
