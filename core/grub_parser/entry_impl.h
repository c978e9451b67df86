// The three kinds of configuration entry: verbatim lines, commands and menu
// entries. Each holds the dialect factory of its tree, which decides how it is
// written once it can no longer give back the line it was read from.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/grub_parser/config.h"

namespace Grub {

class CommonFactory;

// Copying and re-parenting: every entry that can live in a tree.
class FactorySetter {
 public:
  virtual ~FactorySetter() = default;
  // A deep copy sharing this entry's factory.
  virtual void Clone(std::shared_ptr<StringEntry>& copy) = 0;
  [[nodiscard]] virtual Common::Error SetFactory(const std::shared_ptr<CommonFactory>& factory) = 0;
};

// A line kept as it was read.
class StringEntryImpl final : public StringEntry, public FactorySetter {
 public:
  explicit StringEntryImpl(std::string text) : text_(std::move(text)) {}

  [[nodiscard]] Common::Error ToString(std::string& text) override;
  EntryKind GetKind() const override { return EntryKind::Verbatim; }
  void Clone(std::shared_ptr<StringEntry>& copy) override;
  [[nodiscard]] Common::Error SetFactory(const std::shared_ptr<CommonFactory>& factory) override;

  const std::string& Text() const { return text_; }

 private:
  std::shared_ptr<CommonFactory> factory_;
  std::string text_;
};

class CommandImpl final : public Command, public FactorySetter {
 public:
  CommandImpl(std::string lineText, std::string name, bool assignment, std::vector<std::string> arguments,
              CommandType type)
      : lineText_(std::move(lineText)),
        name_(std::move(name)),
        assignment_(assignment),
        arguments_(std::move(arguments)),
        type_(type) {}

  [[nodiscard]] Common::Error ToString(std::string& text) override;
  EntryKind GetKind() const override { return EntryKind::Command; }
  [[nodiscard]] Common::Error GetName(std::string& name) override;
  [[nodiscard]] Common::Error GetValue(std::string& value) override;
  [[nodiscard]] Common::Error SetValue(const std::string& value) override;
  [[nodiscard]] Common::Error GetValues(std::vector<std::string>& values) override;
  [[nodiscard]] Common::Error SetValues(const std::vector<std::string>& values) override;
  CommandType GetType() override;
  void Clone(std::shared_ptr<StringEntry>& copy) override;
  [[nodiscard]] Common::Error SetFactory(const std::shared_ptr<CommonFactory>& factory) override;

  // Resolves the type from the keyword through `factory`. The keyword is then
  // dropped (the dialect spells the type), except for an ELILO option, which
  // has no other spelling and must carry a value.
  [[nodiscard]] Common::Error NameToType(const CommonFactory& factory);

  // The line as read; empty once changed or for a command made by a program.
  const std::string& LineText() const { return lineText_; }
  const std::string& StoredName() const { return name_; }
  bool IsAssignment() const { return assignment_; }
  const std::vector<std::string>& Arguments() const { return arguments_; }
  CommandType StoredType() const { return type_; }
  void SetStoredType(CommandType type) { type_ = type; }
  // An end that stands for no line of the file: the section ran into the
  // next section's header. It is written as nothing.
  bool IsImpliedEnd() const { return impliedEnd_; }
  void SetImpliedEnd() { impliedEnd_ = true; }
  const std::shared_ptr<CommonFactory>& Factory() const { return factory_; }

 private:
  std::shared_ptr<CommonFactory> factory_;
  std::string lineText_;
  std::string name_;
  bool assignment_ = false;
  std::vector<std::string> arguments_;
  CommandType type_ = CommandType::Unknown;
  bool impliedEnd_ = false;
};

class MenuEntryImpl final : public MenuEntry, public FactorySetter {
 public:
  [[nodiscard]] Common::Error ToString(std::string& text) override;
  EntryKind GetKind() const override { return EntryKind::MenuEntry; }
  EntryIterator Begin() override { return children_.begin(); }
  EntryIterator End() override { return children_.end(); }
  [[nodiscard]] Common::Error Erase(EntryIterator position) override;
  [[nodiscard]] Common::Error Insert(EntryIterator position, const std::shared_ptr<StringEntry>& entry) override;
  [[nodiscard]] Common::Error GetCommandByName(const std::string& name, EntryIterator& position) override;
  [[nodiscard]] Common::Error GetCommandByType(CommandType type, EntryIterator& position) override;
  void Clone(std::shared_ptr<StringEntry>& copy) override;
  [[nodiscard]] Common::Error SetFactory(const std::shared_ptr<CommonFactory>& factory) override;

  // Insert at the end.
  [[nodiscard]] Common::Error AddEntry(const std::shared_ptr<StringEntry>& entry);
  // The first child command of type Title, without fallbacks; null if none.
  CommandImpl* Header();
  EntryList& Children() { return children_; }

 private:
  std::shared_ptr<CommonFactory> factory_;
  EntryList children_;
};

// A copy of `entry` that carries `factory`; only the entries above can be
// copied into a tree.
[[nodiscard]] Common::Error DoClone(const std::shared_ptr<StringEntry>& entry,
                                    const std::shared_ptr<CommonFactory>& factory,
                                    std::shared_ptr<StringEntry>& copy);

// Entries the dialect readers build; none has a factory until it is inserted.
std::shared_ptr<CommandImpl> CreateAssignment(const std::string& lineText, const std::string& name,
                                              const std::string& value);
// A menu entry whose header keeps the line it was read from; the header is
// written anew only once its title or options change.
std::shared_ptr<MenuEntryImpl> CreateMenuEntryFromLine(const std::string& lineText, const std::string& title,
                                                       const std::string& quote, const std::string& options);
// An ELILO image section: its header is the Kernel command of the "image" line.
std::shared_ptr<MenuEntryImpl> CreateImageEntry(const std::string& lineText, const std::string& path);
// The end of a menu entry: `lineText` is "}" for a GRUB 2 brace that was read,
// empty otherwise.
std::shared_ptr<CommandImpl> CreateEntryEnd(const std::string& lineText);
// The end of a GRUB legacy or ELILO section that ran into the next header.
std::shared_ptr<CommandImpl> CreateImpliedEnd();

}  // namespace Grub
