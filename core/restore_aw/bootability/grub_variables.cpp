/*
 * Holds chains of variable scopes and expands "$name" references through them. A scope maps a name
 * to its defining command rather than to a value, so a read gets the command's present value and a
 * write lands where the variable is defined. Lookups go from the inner scope outwards, so an inner
 * definition hides an outer one. ExpandVariables reads through GetValue and reports the names it
 * met, which lets a caller change the variable behind a reference.
 */
#include "core/restore_aw/bootability/grub_variables.h"

#include <utility>

#include "core/common/trace.h"
#include "core/common/format_message.h"
#include "core/file/file.h"
#include "messages/core_file.h"
#include "core/restore_aw/bootability/partitions_dispatcher.h"

namespace RestoreAnywhere {

namespace {

// Shares ownership of its parent, so an outer scope lives at least as long as the scopes built on
// it.
class GrubVariablesImpl final : public GrubVariables {
 public:
  explicit GrubVariablesImpl(std::shared_ptr<GrubVariables> parent) : parent_(std::move(parent)) {}

  std::shared_ptr<Grub::Command> Find(const std::string& name) override {
    if (auto found = variables_.find(name); found != variables_.end()) return found->second;
    return parent_ ? parent_->Find(name) : nullptr;
  }

  std::string GetValue(const std::string& name) override {
    std::string value;
    const std::shared_ptr<Grub::Command> command = Find(name);
    if (!command || command->GetValue(value).HasError()) return {};
    return value;
  }

  Common::Error SetValue(const std::string& name, const std::string& value) override {
    const std::shared_ptr<Grub::Command> command = Find(name);
    if (!command) return MakeFileError(CORVANE_HERE, Msg::Id::FileNotFound);
    // Find may have answered from a parent; the change is then seen by the other scopes that share
    // this parent.
    return command->SetValue(value);
  }

  void AddVariables(Grub::EntryIterator first, Grub::EntryIterator last) override {
    for (; first != last; ++first) {
      // Nested menu entries are passed over, so a variable set inside one does not become part of
      // this scope.
      if (!*first || (*first)->GetKind() != Grub::EntryKind::Command) continue;
      Add(std::dynamic_pointer_cast<Grub::Command>(*first));
    }
  }

  void AddVariables(Grub::EnvironmentBlock::VariableList::iterator first,
                    Grub::EnvironmentBlock::VariableList::iterator last) override {
    for (; first != last; ++first) Add(*first);
  }

 private:
  void Add(const std::shared_ptr<Grub::Command>& command) {
    if (!command || command->GetType() != Grub::CommandType::Variable) return;
    std::string name;
    if (command->GetName(name).HasError()) return;
    // Assignment, not emplace, is what makes the later definition win.
    variables_[name] = command;
  }

  std::map<std::string, std::shared_ptr<Grub::Command>> variables_;
  std::shared_ptr<GrubVariables> parent_;
};

}  // namespace

std::shared_ptr<GrubVariables> CreateGrubVariables(Grub::EntryIterator first, Grub::EntryIterator last,
                                                   std::shared_ptr<GrubVariables> parent) {
  auto scope = std::make_shared<GrubVariablesImpl>(std::move(parent));
  scope->AddVariables(first, last);
  return scope;
}

std::shared_ptr<GrubVariables> CreateGrubVariables(Grub::EnvironmentBlock& block,
                                                   std::shared_ptr<GrubVariables> parent) {
  auto scope = std::make_shared<GrubVariablesImpl>(std::move(parent));
  scope->AddVariables(block.Begin(), block.End());
  return scope;
}

// With "root=$dev ro" the "$" is at 5 and the blank at 4 within the rest, so the name is "dev" and
// the next round starts at 9, where it copies " ro".
std::string ExpandVariables(const std::string& text, GrubVariables* scope, std::vector<std::string>& names) {
  std::string expanded;
  std::size_t from = 0;
  while (true) {
    const std::size_t dollar = text.find('$', from);
    if (dollar == std::string::npos) {
      expanded.append(text, from, std::string::npos);
      return expanded;
    }
    expanded.append(text, from, dollar - from);
    const std::string_view rest = std::string_view(text).substr(dollar);
    // A "$" as the last character has no name and is copied as it is.
    if (rest.size() == 1) {
      expanded += rest;
      return expanded;
    }
    const bool braced = rest[1] == '{';
    const std::size_t start = braced ? 2 : 1;
    // The name ends at a blank or at "}" (the "$" itself is none of them).
    std::size_t end = rest.find_first_of(" \t}");
    // The test end > 2 also rejects the empty name in "${}".
    if (braced && !(end != std::string_view::npos && end > 2 && rest[end] == '}')) {
      // "${" that no name and "}" close: the rest stands as written.
      expanded += rest;
      return expanded;
    }
    const std::string name(rest.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    // The name is reported even when no scope defines it, and twice when the text refers to it
    // twice.
    names.push_back(name);
    if (scope) expanded += scope->GetValue(name);
    if (end == std::string_view::npos) return expanded;
    // A "}" belongs to the reference and is skipped; a blank does not, and the next round copies
    // it.
    if (rest[end] == '}') ++end;
    from = dollar + end;
  }
}

std::string ExpandGrubVariables(const std::string& text, GrubVariables* scope, int expand,
                                std::vector<std::string>& names) {
  names.clear();
  if (expand != Grub::kGrub2) return text;
  return ExpandVariables(text, scope, names);
}

void TraceBootability(int level, const std::u16string& pattern, std::initializer_list<std::u16string> arguments) {
  Fdisk::FormatMessage text(pattern);
  for (const std::u16string& argument : arguments) text.AddArgumentW(argument);
  Common::Trace::Log(level, kBootabilityTraceCategory, 0, text.Text().c_str());
}

}  // namespace RestoreAnywhere
