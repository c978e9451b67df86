/*
 * Failed allocations become NotEnoughMemory in two ways: a process-wide new-handler steered by a
 * per-thread scope depth, and allocation functions that test for a refused request themselves. The
 * depth lets scopes nest and keeps other threads on the previous handler's behaviour.
 */
#include "core/resizer/library/memory.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "core/resizer/library/errors.h"

namespace resizer {

namespace {
thread_local int tScopeDepth = 0;
// The handler that was installed before ours; consulted outside resizer scopes.
std::atomic<std::new_handler> gPrevious{nullptr};
}  // namespace

NewHandler::NewHandler() {
  ++tScopeDepth;
  const std::new_handler current = std::get_new_handler();
  // Saving our own handler as the previous one would make Handler call itself without end.
  if (current != &NewHandler::Handler) {
    gPrevious.store(current);
    std::set_new_handler(&NewHandler::Handler);
  }
}

NewHandler::~NewHandler() { --tScopeDepth; }

bool NewHandler::Active() { return tScopeDepth > 0; }

void NewHandler::Handler() {
  if (tScopeDepth > 0) throw NotEnoughMemory(CORVANE_HERE);
  if (const std::new_handler previous = gPrevious.load()) {
    previous();
    // Returning makes operator new try the allocation again.
    return;
  }
  throw std::bad_alloc();
}

std::unique_ptr<std::uint8_t[]> AllocateBytes(std::size_t bytes) {
  std::unique_ptr<std::uint8_t[]> p(new (std::nothrow) std::uint8_t[bytes == 0 ? 1 : bytes]);
  if (!p) throw NotEnoughMemory(CORVANE_HERE);
  return p;
}

std::unique_ptr<std::uint8_t[]> AllocateZeroedBytes(std::size_t bytes) {
  auto p = AllocateBytes(bytes);
  std::memset(p.get(), 0, bytes);
  return p;
}

// Memory from posix_memalign must go back through free, not delete[].
void AlignedRelease::operator()(std::uint8_t* p) const noexcept { std::free(p); }

AlignedBytes AllocateAligned(std::size_t bytes, std::size_t alignment) {
  if (bytes == 0) bytes = 1;
  // posix_memalign needs a power of two that is a multiple of the pointer size: 24 becomes 32.
  alignment = std::bit_ceil(std::max(alignment, sizeof(void*)));
  const bool huge = bytes >= kHugePageBytes;
  // Only whole huge pages are advised below: of 5 MiB, the first 4.
  if (huge) alignment = std::max(alignment, kHugePageBytes);
  void* p = nullptr;
  if (::posix_memalign(&p, alignment, bytes) != 0 || !p) throw NotEnoughMemory(CORVANE_HERE);
  // Advice only: where huge pages are off the buffer gets normal pages.
  if (huge) (void)::madvise(p, bytes / kHugePageBytes * kHugePageBytes, MADV_HUGEPAGE);
  return AlignedBytes(static_cast<std::uint8_t*>(p));
}

}  // namespace resizer
