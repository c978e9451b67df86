// Runs in an executable of its own whose sanitizer options let the allocator
// answer an impossible request with null, as a system out of memory does.
#include "core/resizer/library/memory.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/resizer/library/bitmap.h"
#include "core/resizer/library/errors.h"

extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace resizer {
namespace {

constexpr std::size_t kImpossible = std::size_t{1} << 46;

TEST(ResizerMemory, RefusedAllocationIsNotEnoughMemory) {
  try {
    AlignedBuffer buffer(kImpossible, 4096);
    ADD_FAILURE() << "allocated";
  } catch (const NotEnoughMemory& e) {
    EXPECT_EQ(e.GetCode(), Msg::Id::ResizerNotEnoughMemory);
    EXPECT_EQ(e.GetText(), u"Not enough memory.");
  }
  GrowableBuffer g;
  EXPECT_THROW(g.Reserve(0, kImpossible), NotEnoughMemory);
}

int gMarker = 0;
void MarkerHandler() {
  ++gMarker;
  throw std::bad_alloc();
}

TEST(ResizerMemory, HandlerActsOnlyInsideAResizerScope) {
  std::set_new_handler(&MarkerHandler);
  {
    NewHandler scope;
    EXPECT_TRUE(NewHandler::Active());
    EXPECT_THROW(std::get_new_handler()(), NotEnoughMemory);
  }
  EXPECT_FALSE(NewHandler::Active());
  // Outside a scope the handler does what the one before it did.
  EXPECT_THROW(std::get_new_handler()(), std::bad_alloc);
  EXPECT_EQ(gMarker, 1);
  // Another thread is never inside this thread's scope.
  NewHandler scope;
  std::thread other([] { EXPECT_THROW(std::get_new_handler()(), std::bad_alloc); });
  other.join();
  std::set_new_handler(nullptr);
}

}  // namespace
}  // namespace resizer
