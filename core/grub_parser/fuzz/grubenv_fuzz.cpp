// Reads arbitrary bytes as a GRUB environment block. A block that reads gives
// a text of exactly its size (or reports that it no longer fits), and that
// text reads again into the same variables.
#include <cstdint>
#include <memory>
#include <string>

#include "core/file/memfile/memfile.h"
#include "core/grub_parser/grubenv.h"

namespace {

std::unique_ptr<Common::MemoryFile> FileWith(const void* data, std::size_t size) {
  std::unique_ptr<Common::MemoryFile> file(Common::CreateMemoryFile());
  if (size) file->o_file::Write(data, static_cast<std::uint32_t>(size));
  return file;
}

std::string Variables(Grub::EnvironmentBlock& block) {
  std::string listing;
  for (auto it = block.Begin(); it != block.End(); ++it) {
    std::string text;
    if ((*it)->ToString(text).HasError()) __builtin_trap();
    listing += text + '\n';
  }
  return listing;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto file = FileWith(data, size);
  std::shared_ptr<Grub::EnvironmentBlock> block;
  if (Grub::ReadEnvironmentBlock(*file, block).HasError()) return 0;
  std::string text;
  if (block->ToString(text).HasError()) return 0;
  if (text.size() != size) __builtin_trap();
  auto written = FileWith(text.data(), text.size());
  std::shared_ptr<Grub::EnvironmentBlock> again;
  if (Grub::ReadEnvironmentBlock(*written, again).HasError()) __builtin_trap();
  if (Variables(*again) != Variables(*block)) __builtin_trap();
  std::string rewritten;
  if (again->ToString(rewritten).HasError() || rewritten != text) __builtin_trap();
  return 0;
}
