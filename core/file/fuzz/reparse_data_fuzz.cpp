// Reparse data and serialised security parts as a volume or a caller hands
// them over: the lengths inside must never lead a read past the buffer.
#include <cstdint>
#include <span>
#include <string>

#include "core/file/windows/winnt_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  std::u16string target;
  if (ParseReparseTarget(input, target) && target.size() * 2 > size) __builtin_trap();
  SecurityParts parts;
  if (parts.Parse(input)) {
    std::size_t total = 16;
    for (const auto& p : parts.part) total += p.size();
    if (total > size) __builtin_trap();
  }
  return 0;
}
