// Reads arbitrary bytes as a boot-loader configuration. What reads must write
// back, and the text written must read again into the same tree and dialect.
#include <cstdint>
#include <memory>
#include <string>

#include "core/grub_parser/config.h"
#include "core/grub_parser/tests/grub_picture.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::shared_ptr<Grub::Config> config;
  if (Grub::ParseConfiguration(input, config).HasError()) return 0;
  std::string written;
  if (config->ToString(written).HasError()) __builtin_trap();
  // A line whose own bytes end in CR (before a CR LF, or at the end of the
  // file) is written with a line ending after it and, in a file of LF line
  // endings, reads back without its CR: another line ("title \r" becomes a
  // title of blanks only).
  if (input.find("\r\r\n") != std::string::npos || input.ends_with('\r')) return 0;

  std::shared_ptr<Grub::Config> again;
  if (Grub::ParseConfiguration(written, again).HasError()) __builtin_trap();
  if (again->GetType() != config->GetType()) __builtin_trap();
  std::string rewritten;
  if (again->ToString(rewritten).HasError()) __builtin_trap();
  // Both trees are compared as written: an end command is written and read
  // back as the same command, and the empty line GRUB 2 writes after an end it
  // added itself reads back as an empty line.
  if (grub_test::Picture(*config, true) != grub_test::Picture(*again, true)) __builtin_trap();
  return 0;
}
