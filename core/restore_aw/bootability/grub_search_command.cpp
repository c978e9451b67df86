/*
 * Reads the words of a GRUB 2 "search" command, looks up the partition it names and swaps its key.
 * CreateGrubSearchCommand runs Parse once and hands out an object only when the words made sense,
 * so the other methods rely on what Parse settled. Key and variable name are kept as a word index
 * plus an offset into parameters_, not as copies; SetSpecString can therefore replace just the key
 * and give the whole word list back to the command.
 */
#include "core/restore_aw/bootability/grub_search_command.h"

#include <string_view>
#include <utility>

#include "core/common/message_catalog.h"
#include "core/common/text_convert.h"
#include "core/common/trace.h"
#include "core/products/zarn/cfg_os/grub_supp/grub_internal.h"
#include "core/restore_aw/bootability/grub_variables.h"
#include "core/restore_aw/bootability/part_map.h"
#include "messages/core_products_zarn.h"
#include "messages/core_restore_aw_bootability.h"

namespace RestoreAnywhere {

namespace {

// Where the walk over the words stands.
enum State : int {
  kOrdinary = 0,
  kVariableNext = 1,  // "--set" without "=": the next word may name the variable
  kSkipNext = 2,      // an option whose value is the next word
  kKeyNext = 3,       // after "--": the next word is the key
  // Words after the one that follows "--" are not classified, but they stay in parameters_ and are
  // written back with the rest.
  kDone = 4,
  kFailed = 5,
};

class Grub2SearchCommand final : public GrubSearchCommand {
 public:
  explicit Grub2SearchCommand(std::shared_ptr<Grub::Command> command) : command_(std::move(command)) {}

  bool Parse();

  std::shared_ptr<PartitionInfo> FindMappedPartition(PartitionMapping& mapping) override {
    switch (GetSearchKind()) {
      case kLabel:
        return mapping.FindByLabel(GetSpecString(), {});
      case kUuid:
        return mapping.FindByUuid(GetSpecString(), {});
      // A file search names no partition by its key, so it ends here with null, and Fixup then
      // reports that nothing was found.
      default:
        return nullptr;
    }
  }

  std::shared_ptr<zarn::partition_info> FindLayoutPartition(zarn::GrubLayout& layout) override {
    std::shared_ptr<zarn::partition_info> partition;
    Common::Error e;
    switch (GetSearchKind()) {
      case kLabel: {
        std::u16string label;
        const std::string key = GetSpecString();
        // A label that is not valid UTF-8 is looked up with its replacement
        // characters, and so matches nothing.
        (void)Common::Utf8ToUtf16(label, key.data(), key.size());
        e = layout.FindPartitionByFSLabel(label, partition);
        break;
      }
      case kUuid:
        e = layout.FindPartitionByFSUuid(GetSpecString(), partition);
        break;
      default:
        return nullptr;
    }
    if (e.HasError()) return nullptr;
    return partition;
  }

  Common::Error Fixup(PartitionMapping& mapping) override {
    const std::shared_ptr<PartitionInfo> partition = FindMappedPartition(mapping);
    if (!partition) return Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::ZarnNotFound);
    std::string key;
    // A file search has already left with the null partition above. If the partition's label or
    // UUID is empty, SetSpecString refuses it, so the old key is not wiped.
    if (GetSearchKind() == kLabel) {
      key = Common::WideToUtf8(partition->GetLabel());
    } else if (GetSearchKind() == kUuid) {
      key = partition->GetUuid();
      for (char& c : key) {
        // Folds ASCII letters only: "1A2B-3C4D" becomes "1a2b-3c4d", digits and hyphens stay.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
    }
    return SetSpecString(key);
  }

  int GetSearchKind() override {
    // The order decides when several kinds were given: "-lu KEY" sets both flags and counts as a
    // label search.
    if (label_) return kLabel;
    if (uuid_) return kUuid;
    if (file_) return kFile;
    return kNone;
  }

  std::string GetSpecString() override {
    if (keyIndex_ < 0) return {};
    return parameters_[static_cast<std::size_t>(keyIndex_)].substr(keyOffset_);
  }

  std::string GetVariableName() override {
    if (!set_) return {};
    if (variableIndex_ < 0) return "root";
    return parameters_[static_cast<std::size_t>(variableIndex_)].substr(variableOffset_);
  }

  Common::Error SetSpecString(const std::string& key) override {
    if (keyIndex_ < 0 || key.empty()) {
      return Common::Error(CORVANE_HERE, Msg::Id::BootabSetParametersFailed,
                           Common::LocalizeText(Msg::BootabSetParametersFailed));
    }
    const std::string current = GetSpecString();
    if (current == key) return {};
    TraceBootability(2, Common::LocalizeText(Msg::BootabChangingReference),
                     {Common::WidenBytesToString(current.data(), current.size()),
                      Common::WidenBytesToString(key.data(), key.size())});
    std::string& word = parameters_[static_cast<std::size_t>(keyIndex_)];
    // Cutting at the offset keeps what stands before the key in the same word. For a key taken
    // from "--set=abc" the offset is 6, so "--set=" survives.
    word.resize(keyOffset_);
    word += key;
    return command_->SetValues(parameters_);
  }

 private:
  // These three return the next State for the walk in Parse and record flags and positions on the
  // way.
  int Classify(std::size_t index, int state);
  int ClassifyLong(std::size_t index);
  int ClassifyShort(std::size_t index);

  std::shared_ptr<Grub::Command> command_;
  std::vector<std::string> parameters_;
  bool file_ = false;
  bool label_ = false;
  bool uuid_ = false;
  bool set_ = false;
  // -1 means that no word was recorded; the offset is then meaningless.
  int variableIndex_ = -1;
  std::size_t variableOffset_ = 0;
  int keyIndex_ = -1;
  std::size_t keyOffset_ = 0;
};

// Walks the words once as a state machine. With "--set=root", "--fs-uuid", "1234" the variable is
// word 0 from offset 6, the second word sets uuid_, and the key is word 2.
bool Grub2SearchCommand::Parse() {
  if (!command_ || command_->GetType() != Grub::CommandType::Find) return false;
  if (command_->GetValues(parameters_).HasError()) return false;
  int state = kOrdinary;
  for (std::size_t i = 0; i < parameters_.size() && state != kFailed && state != kDone; ++i) {
    if (parameters_[i].empty()) {
      state = kFailed;
    } else if (state == kSkipNext) {
      // The value is passed over unread, so a hint that begins with "-" is not mistaken for an
      // option.
      state = kOrdinary;
    } else if (state == kKeyNext) {
      // An earlier plain word may already be the key; it then keeps that role.
      if (keyIndex_ < 0) {
        keyIndex_ = static_cast<int>(i);
        keyOffset_ = 0;
      }
      state = kDone;
    } else {
      state = Classify(i, state);
    }
  }
  // "--set NAME" without a key after it: the word was the key, and the
  // variable is the default one.
  if (keyIndex_ < 0 && variableIndex_ >= 0) {
    // With "--label --set abc" the walk first takes abc (word 2) for the variable. No key follows,
    // so abc becomes the key, and since set_ stays true GetVariableName answers "root".
    keyIndex_ = variableIndex_;
    keyOffset_ = variableOffset_;
    variableIndex_ = -1;
    variableOffset_ = 0;
  }
  // Ending in kSkipNext means an option lacks its value. Ending in kVariableNext is accepted,
  // because the name after "--set" is optional.
  return state != kSkipNext && state != kFailed && keyIndex_ >= 0 && (file_ || label_ || uuid_);
}

int Grub2SearchCommand::Classify(std::size_t index, int state) {
  const std::string& word = parameters_[index];
  // A lone "-" has size 1 and is handled as a plain word.
  if (word.size() > 1 && word[0] == '-') {
    if (word == "--") return kKeyNext;
    if (word[1] == '-') return ClassifyLong(index);
    return ClassifyShort(index);
  }
  // This state lasts for one word: in "--set --label X" the option in between resets it, and X
  // becomes the key.
  if (state == kVariableNext) {
    variableIndex_ = static_cast<int>(index);
    variableOffset_ = 0;
  } else if (keyIndex_ < 0) {
    keyIndex_ = static_cast<int>(index);
    keyOffset_ = 0;
  }
  return kOrdinary;
}

int Grub2SearchCommand::ClassifyLong(std::size_t index) {
  const std::string_view word = parameters_[index];
  const std::size_t equals = word.find('=');
  // For "--hint-bios=hd0" the "=" is at 11, so the name is the 9 characters from 2, "hint-bios".
  const std::string_view name = word.substr(2, equals == std::string_view::npos ? std::string_view::npos : equals - 2);
  // "--set=" with nothing behind the "=" counts as having no value, so the next word may supply
  // it.
  const bool hasValue = equals != std::string_view::npos && equals + 1 < word.size();
  if (name == "set") {
    set_ = true;
    if (!hasValue) return kVariableNext;
    variableIndex_ = static_cast<int>(index);
    variableOffset_ = equals + 1;
    return kOrdinary;
  }
  if (name == "hint" || name.starts_with("hint-")) return hasValue ? kOrdinary : kSkipNext;
  if (name == "file") {
    file_ = true;
  } else if (name == "label") {
    label_ = true;
  } else if (name == "fs-uuid") {
    uuid_ = true;
  } else if (name != "no-floppy") {
    // With an unknown option it is unclear whether the next word is its value or the key, so the
    // whole parse fails.
    return kFailed;
  }
  return kOrdinary;
}

// Letters may be bundled: "-us" sets uuid_ and set_. Only the last letter can claim the next word,
// so the "s" in "-su" claims none and the next plain word is the key.
int Grub2SearchCommand::ClassifyShort(std::size_t index) {
  const std::string& word = parameters_[index];
  for (std::size_t i = 1; i < word.size(); ++i) {
    switch (word[i]) {
      case 'f':
        file_ = true;
        break;
      case 'l':
        label_ = true;
        break;
      case 'u':
        uuid_ = true;
        break;
      case 's':
        set_ = true;
        break;
      case 'n':
      case 'h':
        break;
      default:
        return kFailed;
    }
  }
  if (word.back() == 'h') return kSkipNext;
  if (word.back() == 's') return kVariableNext;
  return kOrdinary;
}

}  // namespace

std::shared_ptr<GrubSearchCommand> CreateGrubSearchCommand(const std::shared_ptr<Grub::Command>& command,
                                                           int dialect) {
  if (dialect != Grub::kGrub2 || !command) return nullptr;
  auto search = std::make_shared<Grub2SearchCommand>(command);
  if (!search->Parse()) return nullptr;
  return search;
}

}  // namespace RestoreAnywhere
