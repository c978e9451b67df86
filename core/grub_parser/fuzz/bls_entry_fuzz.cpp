// Reads arbitrary bytes as a BLS entry file. An entry that reads must read
// again from its own text into the same text.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/grub_parser/bls.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::shared_ptr<BLS::Entry> entry;
  if (BLS::ReadEntry(std::vector<std::uint8_t>(data, data + size), entry).HasError()) return 0;
  const std::string text = entry->ToString();
  entry->SetOptions(entry->GetOptions());
  if (entry->GetLinux().empty() && entry->GetValues("linux").empty()) __builtin_trap();
  std::shared_ptr<BLS::Entry> again;
  if (BLS::ReadEntry(std::vector<std::uint8_t>(text.begin(), text.end()), again).HasError()) __builtin_trap();
  if (again->ToString() != text) __builtin_trap();
  return 0;
}
