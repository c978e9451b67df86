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

// An error id with the UTF-16 text a message table raises it with.
struct IdText {
  std::uint32_t id;
  WideMessage text;
};

}  // namespace Common
