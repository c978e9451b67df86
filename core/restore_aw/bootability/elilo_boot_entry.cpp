/*
 * Turns a parsed ELILO menu section into a boot entry whose root device and kernel options can be
 * changed. The list picks the commands it needs out of the section and hands them to
 * ELiloBootEntry, whose constructor reads their values into working copies and throws when a
 * required one is missing. Changes go to the working copies first and are then written back to the
 * commands. The options are held as single words and rejoined into one quoted append value on each
 * change.
 */
#include "core/restore_aw/bootability/elilo_boot_entry.h"

#include <algorithm>

#include "core/common/message_catalog.h"
#include "core/common/text_convert.h"
#include "core/common/trace.h"
#include "messages/core_restore_aw_bootability.h"

namespace RestoreAnywhere {

namespace {

// A null command gives an empty list, so the optional initrd and append lines need no special case
// in the constructor. A failed read is thrown.
std::vector<std::string> ReadParameters(const std::shared_ptr<Grub::Command>& command) {
  std::vector<std::string> parameters;
  if (!command) return parameters;
  if (Common::Error e = command->GetValues(parameters); e.HasError()) throw e;
  return parameters;
}

bool EmptyFirst(const std::vector<std::string>& parameters) {
  return parameters.empty() || parameters.front().empty();
}

class ELiloBootEntriesList final : public BootEntriesList {
 public:
  void ExtractOSBootEntry(Grub::MenuEntry& menu) override;
  void AddBlsEntries() override {}
};

// Where a section holds several commands of one type, the last one wins.
void ELiloBootEntriesList::ExtractOSBootEntry(Grub::MenuEntry& menu) {
  std::shared_ptr<Grub::Command> label, image, initrd, root, append;
  for (auto it = menu.Begin(); it != menu.End(); ++it) {
    if (!*it || (*it)->GetKind() != Grub::EntryKind::Command) continue;
    auto command = std::dynamic_pointer_cast<Grub::Command>(*it);
    if (!command) continue;
    switch (command->GetType()) {
      case Grub::CommandType::Kernel:
        image = command;
        break;
      case Grub::CommandType::Initrd:
        initrd = command;
        break;
      case Grub::CommandType::Title:
        label = command;
        break;
      case Grub::CommandType::Root:
        root = command;
        break;
      case Grub::CommandType::Unknown:
      case Grub::CommandType::Variable: {
        std::string name;
        // The append line has no command type of its own here, so it is recognised by its exact
        // name.
        if (!command->GetName(name).HasError() && name == "append") append = command;
        break;
      }
      default:
        break;
    }
  }
  std::string labelText;
  // This default title stays when there is no label or its text cannot be read, so the messages
  // below still have something to name.
  std::u16string title = Common::LocalizeText(Msg::BootabUnknownTitle);
  if (label && !label->ToString(labelText).HasError())
    title = Common::WidenBytesToString(labelText.data(), labelText.size());

  // A missing initrd is only logged, while label, image and root are required for an entry.
  if (!initrd) TraceBootability(2, Common::LocalizeText(Msg::BootabNoRamDisk), {title});
  if (!label || !image || !root) {
    TraceBootability(1, Common::LocalizeText(Msg::BootabEliloEntryNoInfo), {title});
    return;
  }
  // An entry whose constructor throws is logged and left out of the list; the error does not leave
  // this method.
  try {
    entries_.push_back(std::make_shared<ELiloBootEntry>(label, image, initrd, root, append));
    TraceBootability(1, Common::LocalizeText(Msg::BootabEliloEntryCreated), {title});
  } catch (const Common::Error& cause) {
    Common::Error e = MakeBootabilityError(CORVANE_HERE, Msg::Id::BootabEntryInvalid,
                                           Common::LocalizeText(Msg::BootabEntryInvalid), {title});
    e.AddError(cause);
    Common::Trace::LogError(3, e);
  }
}

}  // namespace

ELiloBootEntry::ELiloBootEntry(std::shared_ptr<Grub::Command> label, std::shared_ptr<Grub::Command> image,
                               std::shared_ptr<Grub::Command> initrd, std::shared_ptr<Grub::Command> root,
                               std::shared_ptr<Grub::Command> append)
    : label_(std::move(label)),
      image_(std::move(image)),
      initrd_(std::move(initrd)),
      root_(std::move(root)),
      append_(std::move(append)) {
  labelParameters_ = ReadParameters(label_);
  imageParameters_ = ReadParameters(image_);
  initrdParameters_ = ReadParameters(initrd_);
  rootParameters_ = ReadParameters(root_);
  appendParameters_ = ReadParameters(append_);
  // Only the first append value is split into options.
  if (!appendParameters_.empty()) options_ = ParseOptions(appendParameters_.front());

  // Decoded before the checks, so that their errors can name the entry; it is empty when the label
  // has no value.
  const std::u16string title = labelParameters_.empty() ? std::u16string() : DecodeConfigText(labelParameters_.front());
  auto missing = [&](const char16_t* parameter) {
    return MakeBootabilityError(CORVANE_HERE, Msg::Id::BootabEntryMissingParameter,
                                Common::LocalizeText(Msg::BootabEntryMissingParameter), {title, parameter});
  };
  // An append line must have a value, but unlike the others that value may be an empty string,
  // which simply gives no options.
  if (append_ && appendParameters_.empty()) throw missing(u"Append");
  if (EmptyFirst(labelParameters_)) throw missing(u"Title");
  if (EmptyFirst(imageParameters_)) throw missing(u"Kernel");
  // Exactly one root value is accepted, the one SetRootParameter later replaces.
  if (rootParameters_.size() != 1 || rootParameters_.front().empty()) throw missing(u"Root");
  if (initrd_ && EmptyFirst(initrdParameters_)) throw missing(u"Initrd");
}

std::u16string ELiloBootEntry::GetTitle() { return DecodeConfigText(labelParameters_.front()); }

// For the option "resume=/dev/sda2" and the prefix "resume=" this gives "/dev/sda2". An empty
// result can mean either that no option was found or that nothing follows the prefix.
std::string ELiloBootEntry::OptionValue(const std::string& prefix) const {
  auto found = FindOption(prefix);
  return found == options_.end() ? std::string() : found->substr(prefix.size());
}

// The first test asks whether "root=" begins with the prefix, not the reverse: "root" and "root="
// answer true at once, while "root=/dev/sda1" is looked up among the options.
bool ELiloBootEntry::HasParameter(const std::string& prefix) {
  // The root line is always there and stands for "root=".
  if (std::string_view("root=").starts_with(prefix)) return true;
  return std::any_of(options_.begin(), options_.end(), [&](const std::string& o) { return o.starts_with(prefix); });
}

void ELiloBootEntry::SetRootParameter(const std::string& value) {
  rootParameters_.front() = value;
  if (Common::Error e = root_->SetValues(rootParameters_); e.HasError()) throw e;
}

// Replaces an existing resume option and never adds one. A refused write is thrown, unlike in
// AddParameter and RemoveParameters.
void ELiloBootEntry::SetResumeParameter(const std::string& value) {
  auto found = FindOption("resume=");
  if (found == options_.end()) return;
  *found = "resume=" + value;
  if (Common::Error e = HandBackOptions(); e.HasError()) throw e;
}

// Acts only where the options already name a console: "console=ttyS0" gains "console=tty0" at the
// end, whereas a line without any console option, or with this very one, stays as it is.
void ELiloBootEntry::AddConsoleTty0() {
  if (std::none_of(options_.begin(), options_.end(), [](const std::string& o) { return o.starts_with("console="); }))
    return;
  if (std::find(options_.begin(), options_.end(), "console=tty0") != options_.end()) return;
  options_.push_back("console=tty0");
  if (Common::Error e = HandBackOptions(); e.HasError()) throw e;
}

void ELiloBootEntry::AddParameter(const std::string& text) {
  // Without an append line there is nowhere to write the option, so the working copy stays
  // unchanged too.
  if (!append_) return;
  options_.push_back(text);
  // The option stays in the working copy; the line keeps its old text.
  (void)HandBackOptions();
}

void ELiloBootEntry::RemoveParameters(const std::string& prefix) {
  const auto removed =
      std::remove_if(options_.begin(), options_.end(), [&](const std::string& o) { return o.starts_with(prefix); });
  // With no match the line is not rewritten, which keeps its original quoting and spacing.
  if (removed == options_.end()) return;
  options_.erase(removed, options_.end());
  // As in AddParameter, a refused line keeps its old text.
  (void)HandBackOptions();
}

// Success can also mean that there was no append line to write. Only the first value is replaced;
// further ones are passed back as they were read.
Common::Error ELiloBootEntry::HandBackOptions() {
  if (!append_ || appendParameters_.empty()) return {};
  appendParameters_.front() = QuoteOptions(options_);
  return append_->SetValues(appendParameters_);
}

// The options ro and quiet become "ro quiet" inside one pair of double quotes; an empty list gives
// just the two quotes.
std::string ELiloBootEntry::QuoteOptions(const std::vector<std::string>& options) {
  std::string text = "\"";
  for (std::size_t i = 0; i < options.size(); ++i) {
    if (i > 0) text += ' ';
    text += options[i];
  }
  return text + "\"";
}

// Quotes separate words just as spaces do, so they vanish here and QuoteOptions puts the outer
// pair back.
std::vector<std::string> ELiloBootEntry::ParseOptions(const std::string& text) {
  std::vector<std::string> options;
  std::string word;
  for (char c : text) {
    if (c == ' ' || c == '\'' || c == '"') {
      // The check keeps neighbouring separators, such as a quote after a space, from producing
      // empty options.
      if (!word.empty()) options.push_back(std::move(word));
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  // The last word may end with the text instead of a separator.
  if (!word.empty()) options.push_back(std::move(word));
  return options;
}

std::shared_ptr<BootEntriesList> CreateEliloBootEntriesList() { return std::make_shared<ELiloBootEntriesList>(); }

}  // namespace RestoreAnywhere
