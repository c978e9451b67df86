// Parses arbitrary bytes as a registry text file; a tree that parses must be
// written and parsed again to the same text.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/platform/registry/reg_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  PlatformReg::RegTextForm form;
  std::string error;
  auto tree = PlatformReg::ParseRegText(bytes, &form, &error);
  if (!tree) return 0;
  std::string text = PlatformReg::FormatRegText(*tree, form);
  PlatformReg::RegTextForm form2;
  auto again = PlatformReg::ParseRegText(text, &form2, &error);
  if (!again) __builtin_trap();
  if (PlatformReg::FormatRegText(*again, form2) != text) __builtin_trap();
  return 0;
}
