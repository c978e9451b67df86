// GRUB variables as the boot repair reads and changes them: a scope maps a
// variable's name to the configuration command that defines it (a GRUB 2
// "set" line other than "set root=", or a name=value line of grubenv), and
// asks its parent for names it does not define. A value is changed where it
// is defined, so the configuration or the environment block writes it.
#pragma once

#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/grub_parser/config.h"
#include "core/grub_parser/grubenv.h"

namespace RestoreAnywhere {

class GrubVariables {
 public:
  virtual ~GrubVariables() = default;
  // The defining command in this scope, else in its parents; null when none.
  virtual std::shared_ptr<Grub::Command> Find(const std::string& name) = 0;
  // The value; empty for an unknown variable or one whose value cannot be read.
  virtual std::string GetValue(const std::string& name) = 0;
  // Changes the defining command's value; 0x40011 when no scope defines the
  // name (no variable is created).
  [[nodiscard]] virtual Common::Error SetValue(const std::string& name, const std::string& value) = 0;
  // Takes the variable commands of the range; a later definition of a name
  // replaces an earlier one.
  virtual void AddVariables(Grub::EntryIterator first, Grub::EntryIterator last) = 0;
  virtual void AddVariables(Grub::EnvironmentBlock::VariableList::iterator first,
                            Grub::EnvironmentBlock::VariableList::iterator last) = 0;
};

std::shared_ptr<GrubVariables> CreateGrubVariables(Grub::EntryIterator first, Grub::EntryIterator last,
                                                   std::shared_ptr<GrubVariables> parent);
std::shared_ptr<GrubVariables> CreateGrubVariables(Grub::EnvironmentBlock& block,
                                                   std::shared_ptr<GrubVariables> parent);

// Replaces the references "$name" and "${name}" of the text by the values of
// `scope` (which may be null: every value is then empty) and appends every
// name looked up to `names`. Values are not expanded again. "${" without a
// closing "}" before a blank leaves the rest of the text as written. Works
// in one pass over the text, whatever its length or number of references.
std::string ExpandVariables(const std::string& text, GrubVariables* scope, std::vector<std::string>& names);

// Clears `names`; expands only when `expand` is 1 (a GRUB 2 configuration or
// a BLS entry), otherwise answers the text as written.
std::string ExpandGrubVariables(const std::string& text, GrubVariables* scope, int expand,
                                std::vector<std::string>& names);

// A trace line of the bootability restore at `level`: the pattern filled
// with the arguments.
void TraceBootability(int level, const std::u16string& pattern, std::initializer_list<std::u16string> arguments);

}  // namespace RestoreAnywhere
