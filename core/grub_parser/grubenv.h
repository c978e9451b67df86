// The GRUB environment block ("grubenv"): a file of fixed size holding a
// header line, lines name=value and "#" up to the file's size. The loader finds
// the block by its sectors, so it is rewritten in place at the same size,
// never through a new file. Variables are Grub::Command objects of type
// Variable. Comment and blank lines stay where they were.
#pragma once

#include <list>
#include <memory>
#include <string>

#include "core/common/error.h"
#include "core/grub_parser/config.h"

class ro_file;
class si_file;

namespace Grub {

class EnvironmentBlock {
 public:
  using VariableList = std::list<std::shared_ptr<Command>>;

  // The variables in file order; a variable's value is changed through it.
  virtual VariableList::iterator Begin() = 0;
  virtual VariableList::iterator End() = 0;
  // The block's text, exactly as long as the file it was read from: the
  // header, the lines, "#" up to the size. Fails with 0x40006 when the lines
  // no longer fit.
  [[nodiscard]] virtual Common::Error ToString(std::string& text) = 0;
  // Whether a variable took a new value.
  virtual bool IsModified() = 0;

 protected:
  ~EnvironmentBlock() = default;
};

// Reads a block of at most 1 MiB from an open file (its position moves).
// `block` is set only on success; a read error answers the file's own error.
[[nodiscard]] Common::Error ReadEnvironmentBlock(si_file& file, std::shared_ptr<EnvironmentBlock>& block);

// Writes the block's text over the file it was read from, in place: same
// offset, same size, nothing cut first. A file of another size is refused.
// The file is flushed first, the block is written whole in one call from a
// sector-aligned buffer and flushed again; a failure of either flush is the
// answer.
[[nodiscard]] Common::Error WriteEnvironmentBlock(ro_file& file, EnvironmentBlock& block);

}  // namespace Grub
