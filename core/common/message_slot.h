// Typed catalogue slots. A message's kind (narrow or UTF-16) is fixed by its
// slot and is the same in every language, so the type carries it.
#pragma once
#include <cstdint>

namespace Common {

struct WideMessage {
  std::uint32_t slot;
};

struct NarrowMessage {
  std::uint32_t slot;
};

}  // namespace Common
