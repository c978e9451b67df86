/*
 * Keeps a Linux boot configuration in memory, lets callers change devices, kernel parameters and
 * search keys, and writes back what changed. LinuxBootImpl parses the file; a device map, an
 * environment block and BLS entries may be added, and must be added before GetBootEntries, since a
 * list already built does not pick them up. Entries edit the command and BLS objects shared with
 * the model, so its Save covers their changes. Helpers report failure by throwing Common::Error,
 * which entry creation logs and Save returns.
 */
#include "core/restore_aw/bootability/linux_boot.h"

#include <algorithm>
#include <sstream>

#include "core/common/message_catalog.h"
#include "core/common/text_convert.h"
#include "core/common/trace.h"
#include "core/file/file.h"
#include "core/file/replace_file.h"
#include "core/products/zarn/cfg_os/grub_supp/grub_internal.h"
#include "core/restore_aw/bootability/bootability.h"
#include "core/restore_aw/bootability/elilo_boot_entry.h"
#include "core/restore_aw/bootability/part_map.h"
#include "messages/core_file.h"
#include "messages/core_restore_aw_bootability.h"

namespace RestoreAnywhere {

namespace {

// The largest device.map read; GRUB's own are a few lines.
constexpr std::uint64_t kMaxDeviceMapSize = 1u << 20;

std::u16string Widen(const std::string& text) { return Common::WidenBytesToString(text.data(), text.size()); }

// Throws the error object itself. While an entry is being built, CreateBootEntry catches it.
std::vector<std::string> ReadParameters(Grub::Command& command) {
  std::vector<std::string> parameters;
  if (Common::Error e = command.GetValues(parameters); e.HasError()) throw e;
  return parameters;
}

// The list replaces all the command's words, so callers pass the complete set and not just the
// changed one. A failure inside an entry's setter travels on to the setter's caller.
void WriteParameters(Grub::Command& command, const std::vector<std::string>& parameters) {
  if (Common::Error e = command.SetValues(parameters); e.HasError()) throw e;
}

std::string EntryText(Grub::StringEntry& entry) {
  std::string text;
  // An entry that cannot render itself is named by an empty text.
  if (entry.ToString(text).HasError()) text.clear();
  return text;
}

Common::Error WithCause(Common::Error error, const Common::Error& cause) {
  error.AddError(cause);
  return error;
}

Common::Error ConfigError(const Common::ErrorLocation& where) {
  return Common::Error(where, Msg::Id::BootabConfigFailed, Common::LocalizeText(Msg::BootabConfigFailed));
}

Common::Error MissingParameter(const Common::ErrorLocation& where, const std::u16string& title,
                               const char16_t* parameter) {
  return MakeBootabilityError(where, Msg::Id::BootabEntryMissingParameter,
                              Common::LocalizeText(Msg::BootabEntryMissingParameter), {title, parameter});
}

// Collects the pointers into a vector of its own. ExtractOSBootEntry depends on that: while it
// walks the result, CreateRootCommandIfNeeded inserts a command into the same menu.
std::vector<std::shared_ptr<Grub::Command>> CommandsOf(Grub::EntryIterator first, Grub::EntryIterator last) {
  std::vector<std::shared_ptr<Grub::Command>> commands;
  for (; first != last; ++first) {
    if (*first && (*first)->GetKind() == Grub::EntryKind::Command) {
      if (auto command = std::dynamic_pointer_cast<Grub::Command>(*first)) commands.push_back(command);
    }
  }
  return commands;
}

bool IsNamed(Grub::Command& command, const char* name) {
  std::string keyword;
  return !command.GetName(keyword).HasError() && keyword == name;
}

// The first parameter that begins with `prefix`, or null.
template <typename Words>
auto FindPrefixed(Words& words, const std::string& prefix) {
  // Takes constant and changeable word lists alike; with a changeable one, callers write the new
  // word through the returned iterator.
  return std::find_if(words.begin(), words.end(), [&](const std::string& w) { return w.starts_with(prefix); });
}

// Fills a record from a command; the device before the first parameter's
// path is parsed when there is one.
void FillLocation(CommandLocation& record, const std::shared_ptr<Grub::Command>& command, GrubLocationParser& parser,
                  const UefiDeviceMap& deviceMap) {
  record.command = command;
  record.parameters = ReadParameters(*command);
  record.location = {};
  if (record.parameters.empty()) return;
  const std::string device = zarn::ExtractGrubDevice(record.parameters.front());
  GrubDeviceLocation location;
  // Text that does not parse as a device leaves the location empty, and RewriteDevice then does
  // not touch the command.
  if (!device.empty() && parser.ParseWithDeviceMap(device, location, deviceMap)) record.location = location;
}

// Puts `location` (the configuration's numbering) in front of the path of
// the record's first parameter; an empty one leaves the path alone.
void RewriteDevice(CommandLocation& record, const GrubDeviceLocation& location) {
  // A path written without a device is relative to the root device and stays so: an empty record
  // location means there is no device to replace.
  if (!record.command || record.location.IsEmpty() || record.parameters.empty()) return;
  std::string& first = record.parameters.front();
  if (location.IsEmpty()) {
    // From here on the record counts as having no device, so a later call with a real location
    // returns at the first check.
    record.location = {};
    first = zarn::ExtractGrubPath(first);
  } else {
    // The same device means no write, so the command keeps its text as it was.
    if (GrubDeviceLocation::IsEqual(location, record.location)) return;
    record.location = location;
    first = location.ToGrubText() + zarn::ExtractGrubPath(first);
  }
  WriteParameters(*record.command, record.parameters);
}

std::string WithoutLeadingSlash(std::string path) {
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  return path;
}

// ---------------------------------------------------------------- GRUB entry

class BootEntryImpl final : public BootEntry {
 public:
  // What ExtractOSBootEntry found in one menu entry. Title and kernel must be set, because the
  // constructor dereferences both; initrd and root may be null, and searches may be empty.
  struct Commands {
    std::shared_ptr<Grub::Command> title, kernel, initrd, root;
    std::vector<std::shared_ptr<GrubSearchCommand>> searches;
  };

  BootEntryImpl(int dialect, const Commands& commands, const std::shared_ptr<GrubLocationParser>& parser,
                const UefiDeviceMap& deviceMap, std::shared_ptr<GrubVariables> variables);

  std::u16string GetTitle() override { return titleParameters_.empty() ? u"" : DecodeConfigText(titleParameters_[0]); }
  std::string GetKernelPath() override { return PathOf(kernel_); }
  // Stored locations use the configuration's numbering. They are converted at this border, here on
  // the way out and in the setters on the way in.
  GrubDeviceLocation GetKernelLocation() override { return ToCallerNumbering(kernel_.location, dialect_); }
  std::string GetInitrdPath() override { return initrd_.command ? PathOf(initrd_) : std::string(); }
  GrubDeviceLocation GetInitrdLocation() override { return ToCallerNumbering(initrd_.location, dialect_); }
  GrubDeviceLocation GetRootLocation() override { return ToCallerNumbering(rootLocation_, dialect_); }
  std::shared_ptr<zarn::partition_info> FindRootPartition(const std::shared_ptr<zarn::GrubLayout>& layout) override {
    if (!layout) return nullptr;
    // Goes from the last search to the first, because at boot a later one overwrites the root that
    // an earlier one set. If that search finds no partition the answer is null; the earlier ones
    // are not tried.
    for (auto it = searches_.rbegin(); it != searches_.rend(); ++it) {
      if ((*it)->GetVariableName() == "root") return (*it)->FindLayoutPartition(*layout);
    }
    return nullptr;
  }
  std::string GetRootParameter() override {
    std::vector<std::string> names;
    // A GRUB 2 kernel line may carry its root in a variable, so this value is expanded; the resume
    // and console values are answered as written.
    return ExpandGrubVariables(ParameterValue("root="), variables_.get(), dialect_, names);
  }
  std::string GetResumeParameter() override { return ParameterValue("resume="); }
  std::string GetConsoleParameter() override { return ParameterValue("console="); }
  bool HasParameter(const std::string& prefix) override {
    return FindPrefixed(kernel_.parameters, prefix) != kernel_.parameters.end();
  }
  bool IsKernelModule() override { return kernel_.command->GetType() == Grub::CommandType::Module; }
  bool IsEliloEntry() override { return false; }
  void FixSearchCommands(PartitionMapping& mapping) override {
    for (const auto& search : searches_) {
      // A key no restored partition had stays as it was.
      (void)search->Fixup(mapping);
    }
  }
  void SetRootParameter(const std::string& value) override { SetParameterValue("root=", value); }
  void SetResumeParameter(const std::string& value) override { SetParameterValue("resume=", value); }
  void AddConsoleTty0() override {
    auto& words = kernel_.parameters;
    // Without a console= the kernel picks its console itself, so nothing is added. Otherwise
    // console=tty0 goes to the end, and the kernel makes the last console= the one behind
    // /dev/console.
    if (FindPrefixed(words, "console=") == words.end()) return;
    if (std::find(words.begin(), words.end(), "console=tty0") != words.end()) return;
    AddParameter("console=tty0");
  }
  void SetRootLocation(const GrubDeviceLocation& location) override {
    // An entry without a root command stays without one here; a missing one is created only while
    // the menu entry is being extracted.
    if (!root_) return;
    const GrubDeviceLocation converted = ToConfigNumbering(location, dialect_);
    // Replaces the whole first word, including quotes that the constructor had stripped for
    // parsing.
    rootParameters_.front() = converted.ToGrubText();
    WriteParameters(*root_, rootParameters_);
    rootLocation_ = converted;
  }
  void SetKernelLocation(const GrubDeviceLocation& location) override {
    RewriteDevice(kernel_, ToConfigNumbering(location, dialect_));
  }
  void SetInitrdLocation(const GrubDeviceLocation& location) override {
    RewriteDevice(initrd_, ToConfigNumbering(location, dialect_));
  }
  void AddParameter(const std::string& text) override {
    kernel_.parameters.push_back(text);
    WriteParameters(*kernel_.command, kernel_.parameters);
  }
  void RemoveParameters(const std::string& prefix) override {
    auto& words = kernel_.parameters;
    const auto removed = std::remove_if(words.begin(), words.end(),
                                        [&](const std::string& w) { return w.starts_with(prefix); });
    // Without a match the command is not written at all.
    if (removed == words.end()) return;
    words.erase(removed, words.end());
    WriteParameters(*kernel_.command, words);
  }

 private:
  static std::string PathOf(const CommandLocation& record) {
    if (record.parameters.empty()) return {};
    return WithoutLeadingSlash(zarn::ExtractGrubPath(record.parameters.front()));
  }
  std::string ParameterValue(const std::string& prefix) {
    auto found = FindPrefixed(kernel_.parameters, prefix);
    return found == kernel_.parameters.end() ? std::string() : found->substr(prefix.size());
  }
  void SetParameterValue(const std::string& prefix, const std::string& value) {
    // Changes the first match only and adds nothing: "root=/dev/vda1" can become "root=/dev/sda1",
    // while a line without root= stays as it is.
    auto found = FindPrefixed(kernel_.parameters, prefix);
    if (found == kernel_.parameters.end()) return;
    *found = prefix + value;
    WriteParameters(*kernel_.command, kernel_.parameters);
  }

  int dialect_;
  std::shared_ptr<Grub::Command> title_;
  std::vector<std::string> titleParameters_;
  CommandLocation kernel_;
  CommandLocation initrd_;
  std::shared_ptr<Grub::Command> root_;
  std::vector<std::string> rootParameters_;
  std::vector<std::shared_ptr<GrubSearchCommand>> searches_;
  // In the configuration's numbering, like the locations in kernel_ and initrd_.
  GrubDeviceLocation rootLocation_;
  std::shared_ptr<GrubVariables> variables_;
};

// Throws when a required piece is missing, so a half-filled entry does not come into being. Initrd
// and root are optional, but once present they need a first word that is not empty, and the root
// must also parse as a device.
BootEntryImpl::BootEntryImpl(int dialect, const Commands& commands, const std::shared_ptr<GrubLocationParser>& parser,
                             const UefiDeviceMap& deviceMap, std::shared_ptr<GrubVariables> variables)
    : dialect_(dialect),
      title_(commands.title),
      root_(commands.root),
      searches_(commands.searches),
      variables_(std::move(variables)) {
  titleParameters_ = ReadParameters(*title_);
  FillLocation(kernel_, commands.kernel, *parser, deviceMap);
  if (commands.initrd) FillLocation(initrd_, commands.initrd, *parser, deviceMap);
  if (root_) rootParameters_ = ReadParameters(*root_);

  if (titleParameters_.empty() || titleParameters_.front().empty())
    throw MissingParameter(CORVANE_HERE, u"", u"Title");
  const std::u16string title = DecodeConfigText(titleParameters_.front());
  // The kernel needs its path and at least one word more; a command with the path alone is
  // refused.
  if (kernel_.parameters.size() < 2 || kernel_.parameters.front().empty())
    throw MissingParameter(CORVANE_HERE, title, u"Kernel");
  if (initrd_.command && (initrd_.parameters.empty() || initrd_.parameters.front().empty()))
    throw MissingParameter(CORVANE_HERE, title, u"Initrd");
  if (root_) {
    if (rootParameters_.empty() || rootParameters_.front().empty())
      throw MissingParameter(CORVANE_HERE, title, u"Root");
    std::string device = rootParameters_.front();
    // GRUB 2 writes "set root='hd0,msdos1'".
    if (device.size() > 1 && (device.front() == '\'' || device.front() == '"') && device.back() == device.front())
      device = device.substr(1, device.size() - 2);
    if (!parser->ParseWithDeviceMap(device, rootLocation_, deviceMap)) {
      rootLocation_ = {};
      throw MissingParameter(CORVANE_HERE, title, u"Root");
    }
  }
}

// ---------------------------------------------------------------- BLS entry

// Pieces of a text split at each space; empty pieces are kept, so joining
// them with single spaces gives the text back.
std::vector<std::string> SplitPieces(const std::string& text) {
  // Starting with one empty piece makes an empty text give one piece and "a  b" give "a", "" and
  // "b".
  std::vector<std::string> pieces(1);
  for (char c : text) {
    if (c == ' ') {
      pieces.emplace_back();
    } else {
      pieces.back().push_back(c);
    }
  }
  return pieces;
}

std::string JoinPieces(const std::vector<std::string>& pieces) {
  std::string text;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) text += ' ';
    text += pieces[i];
  }
  return text;
}

// Answers the text unchanged when no piece has the prefix; SetParameterValue compares the result
// with its input to learn whether something was replaced.
std::string ReplaceParameterValue(const std::string& text, const std::string& prefix, const std::string& value) {
  std::vector<std::string> pieces = SplitPieces(text);
  auto found = FindPrefixed(pieces, prefix);
  if (found == pieces.end()) return text;
  *found = prefix + value;
  return JoinPieces(pieces);
}

// A piece goes together with one of the spaces around it: "ro quiet rhgb" without "quiet" is "ro
// rhgb". As above, an unchanged result tells the caller that there is nothing to write.
std::string RemoveParameterPieces(const std::string& text, const std::string& prefix) {
  std::vector<std::string> pieces = SplitPieces(text);
  const auto removed = std::remove_if(pieces.begin(), pieces.end(),
                                      [&](const std::string& p) { return p.starts_with(prefix); });
  if (removed == pieces.end()) return text;
  pieces.erase(removed, pieces.end());
  return JoinPieces(pieces);
}

// A kernel parameter may stand in the options line or in a variable the line refers to. Reads
// therefore work on the expanded text, while writes go to the line or to the variable that holds
// the parameter. The entry names no GRUB device, so the location getters answer empty and their
// setters do nothing.
class BlsBootEntry final : public BootEntry {
 public:
  BlsBootEntry(std::shared_ptr<BLS::Entry> entry, std::shared_ptr<GrubVariables> variables,
               std::shared_ptr<zarn::partition_info> partition)
      : entry_(std::move(entry)), variables_(std::move(variables)), partition_(std::move(partition)) {
    // A snapshot of the line, not expanded, with tabs made blanks so that SplitPieces separates
    // there too. AddConsoleTty0 decides by this snapshot, whereas the other methods read the
    // entry's present line.
    std::string options = entry_->GetOptions();
    std::replace(options.begin(), options.end(), '\t', ' ');
    initialTokens_ = SplitPieces(options);
  }

  std::u16string GetTitle() override { return Common::NarrowToWide(entry_->GetTitle()); }
  std::string GetKernelPath() override { return WithoutLeadingSlash(entry_->GetLinux()); }
  GrubDeviceLocation GetKernelLocation() override { return {}; }
  std::string GetInitrdPath() override {
    const std::vector<std::string> initrds = entry_->GetInitrd();
    if (initrds.empty()) return {};
    // One initrd value may list several words; only the part before the first blank is the path.
    // "/initramfs.img $extra" gives "initramfs.img".
    return WithoutLeadingSlash(initrds.front().substr(0, initrds.front().find_first_of(" \t")));
  }
  GrubDeviceLocation GetInitrdLocation() override { return {}; }
  GrubDeviceLocation GetRootLocation() override { return {}; }
  std::shared_ptr<zarn::partition_info> FindRootPartition(const std::shared_ptr<zarn::GrubLayout>&) override {
    // The partition the entries were read from. It is null when the store was opened through a
    // PartitionMapping, because that form of AddBlsBoot records none.
    return partition_;
  }
  std::string GetRootParameter() override { return GetParameterValue("root="); }
  std::string GetResumeParameter() override { return GetParameterValue("resume="); }
  std::string GetConsoleParameter() override { return GetParameterValue("console="); }
  bool HasParameter(const std::string& prefix) override {
    std::vector<std::string> names;
    const std::vector<std::string> pieces = SplitPieces(Expanded(names));
    return FindPrefixed(pieces, prefix) != pieces.end();
  }
  bool IsKernelModule() override { return false; }
  bool IsEliloEntry() override { return false; }
  void FixSearchCommands(PartitionMapping&) override {}
  void SetRootParameter(const std::string& value) override { SetParameterValue("root=", value); }
  void SetResumeParameter(const std::string& value) override { SetParameterValue("resume=", value); }
  void AddConsoleTty0() override {
    if (FindPrefixed(initialTokens_, "console=") == initialTokens_.end()) return;
    if (std::find(initialTokens_.begin(), initialTokens_.end(), "console=tty0") != initialTokens_.end()) return;
    AddParameter("console=tty0");
  }
  void SetRootLocation(const GrubDeviceLocation&) override {}
  void SetKernelLocation(const GrubDeviceLocation&) override {}
  void SetInitrdLocation(const GrubDeviceLocation&) override {}
  void AddParameter(const std::string& text) override {
    std::vector<std::string> names;
    (void)Expanded(names);
    // Where the line refers to this variable, the new parameter goes into the variable and so
    // shows in the other entries that use it; otherwise it goes to the end of the entry's own
    // line.
    if (std::find(names.begin(), names.end(), linux_keys::kKernelOpts) == names.end()) {
      const std::string options = entry_->GetOptions();
      entry_->SetOptions(options.empty() ? text : options + " " + text);
      return;
    }
    const std::string value = variables_ ? variables_->GetValue(linux_keys::kKernelOpts) : std::string();
    SetVariable(linux_keys::kKernelOpts, value.empty() ? text : value + " " + text);
  }
  void RemoveParameters(const std::string& prefix) override {
    const std::string options = entry_->GetOptions();
    const std::string changed = RemoveParameterPieces(options, prefix);
    if (changed != options) entry_->SetOptions(changed);
    // The names are gathered after the line was changed. If "root=$dev" has just been removed, dev
    // is no longer among them and keeps its value.
    std::vector<std::string> names;
    (void)Expanded(names);
    for (const std::string& name : names) {
      const std::string value = variables_ ? variables_->GetValue(name) : std::string();
      const std::string without = RemoveParameterPieces(value, prefix);
      // Variables that did not contain the prefix are not written.
      if (without != value) SetVariable(name, without);
    }
  }

 private:
  std::string Expanded(std::vector<std::string>& names) {
    return ExpandGrubVariables(entry_->GetOptions(), variables_.get(), Grub::kGrub2, names);
  }
  std::string GetParameterValue(const std::string& prefix) {
    std::vector<std::string> names;
    const std::vector<std::string> pieces = SplitPieces(Expanded(names));
    auto found = FindPrefixed(pieces, prefix);
    return found == pieces.end() ? std::string() : found->substr(prefix.size());
  }
  void SetParameterValue(const std::string& prefix, const std::string& value) {
    const std::string options = entry_->GetOptions();
    // The line itself comes first, and a reference in it gives way to the plain value: "root=$dev
    // ro" becomes "root=/dev/sda1 ro", and the variable dev is left alone.
    const std::string changed = ReplaceParameterValue(options, prefix, value);
    if (changed != options) {
      entry_->SetOptions(changed);
      return;
    }
    // The parameter lives in a variable the line refers to.
    std::vector<std::string> names;
    (void)Expanded(names);
    // Tries the variables in the order the line refers to them and stops at the first one that
    // changes.
    for (const std::string& name : names) {
      const std::string current = variables_ ? variables_->GetValue(name) : std::string();
      const std::string replaced = ReplaceParameterValue(current, prefix, value);
      if (replaced != current) {
        SetVariable(name, replaced);
        return;
      }
    }
  }
  void SetVariable(const std::string& name, const std::string& value) {
    // A variable no scope defines cannot be changed; the entry stays as it is.
    if (variables_) (void)variables_->SetValue(name, value);
  }

  std::shared_ptr<BLS::Entry> entry_;
  std::shared_ptr<GrubVariables> variables_;
  std::shared_ptr<zarn::partition_info> partition_;
  std::vector<std::string> initialTokens_;
};

// ---------------------------------------------------------------- GRUB list

class GrubBootEntriesList final : public BootEntriesList {
 public:
  GrubBootEntriesList(std::shared_ptr<GrubLocationParser> parser, const UefiDeviceMap& deviceMap, BlsStore bls,
                      std::shared_ptr<GrubVariables> variables)
      : parser_(std::move(parser)), deviceMap_(deviceMap), bls_(std::move(bls)), variables_(std::move(variables)) {}

  void ExtractOSBootEntry(Grub::MenuEntry& menu) override;
  void AddBlsEntries() override;

 private:
  Common::Error CreateRootCommandIfNeeded(Grub::Command& command, Grub::MenuEntry& menu,
                                          std::shared_ptr<Grub::Command>& root);
  std::shared_ptr<Grub::Command> MakeRootCommand(const std::string& device);
  std::shared_ptr<BootEntry> CreateBootEntry(const BootEntryImpl::Commands& commands, const UefiDeviceMap& deviceMap,
                                             const std::shared_ptr<GrubVariables>& variables,
                                             const std::u16string& title);

  std::shared_ptr<GrubLocationParser> parser_;
  UefiDeviceMap deviceMap_;
  BlsStore bls_;
  std::shared_ptr<GrubVariables> variables_;
};

// Goes over the commands twice. The first pass picks title, kernel, initrd, root and searches, a
// later command of a kind replacing an earlier one, except that searches add up. The second
// gathers "device" commands; it has to finish before CreateBootEntry, which resolves the locations
// with that map.
void GrubBootEntriesList::ExtractOSBootEntry(Grub::MenuEntry& menu) {
  const std::vector<std::shared_ptr<Grub::Command>> commands = CommandsOf(menu.Begin(), menu.End());
  BootEntryImpl::Commands found;
  // A copy, so the entry's own "device" commands count for this entry alone.
  UefiDeviceMap deviceMap = deviceMap_;
  // The entry's variables hide top-level ones of the same name, which remain reachable through the
  // parent.
  auto variables = CreateGrubVariables(menu.Begin(), menu.End(), variables_);

  for (const auto& command : commands) {
    switch (command->GetType()) {
      case Grub::CommandType::Kernel:
      case Grub::CommandType::Linux16:
      case Grub::CommandType::LinuxEfi:
        found.kernel = command;
        // A failure is only logged; the entry can still be created, if need be without a root
        // command.
        if (Common::Error e = CreateRootCommandIfNeeded(*command, menu, found.root); e.HasError())
          Common::Trace::LogError(1, e);
        break;
      case Grub::CommandType::Initrd:
      case Grub::CommandType::Initrd16:
      case Grub::CommandType::InitrdEfi:
        found.initrd = command;
        if (Common::Error e = CreateRootCommandIfNeeded(*command, menu, found.root); e.HasError())
          Common::Trace::LogError(1, e);
        break;
      case Grub::CommandType::Find:
        // A search whose words do not parse is left out, and the entry is still built.
        if (auto search = CreateGrubSearchCommand(command, dialect_)) found.searches.push_back(search);
        break;
      case Grub::CommandType::Title:
        found.title = command;
        break;
      case Grub::CommandType::Root:
        found.root = command;
        break;
      case Grub::CommandType::Module: {
        std::vector<std::string> parameters;
        if (command->GetValues(parameters).HasError()) break;
        // A hypervisor entry: the module with "root=" is the Linux kernel.
        if (FindPrefixed(parameters, "root=") != parameters.end()) {
          found.kernel = command;
        } else {
          // Any other module is taken for the initrd, so the last of them is the one kept.
          found.initrd = command;
        }
        break;
      }
      default:
        break;
    }
  }
  for (const auto& command : commands) {
    std::uint32_t disk = 0;
    UefiLocationParameters parameters;
    // Assignment lets the entry's command override the top-level location of the same drive,
    // unlike Read, where the first command of a drive stays.
    if (IsNamed(*command, "device") && ParseDeviceCommand(*command, *parser_, disk, parameters))
      deviceMap[disk] = parameters;
  }

  const std::u16string title = found.title ? Widen(EntryText(*found.title)) : std::u16string();
  // A missing initrd is only traced; it does not prevent the entry.
  if (!found.initrd) TraceBootability(2, Common::LocalizeText(Msg::BootabNoRamDisk), {title});
  // A menu entry that boots no Linux kernel, such as one that only chain-loads another loader, has
  // no kernel command and ends in the last branch.
  if (found.title && found.kernel) {
    if (auto entry = CreateBootEntry(found, deviceMap, variables, title)) {
      entries_.push_back(entry);
      TraceBootability(1, Common::LocalizeText(Msg::BootabEntryCreated), {title});
    } else {
      TraceBootability(1, Common::LocalizeText(Msg::BootabEntryNotCreated), {title});
    }
  } else {
    TraceBootability(1, Common::LocalizeText(Msg::BootabEntryNoInfo), {title});
  }
}

// Turns an exception from the constructor into a log record and null, so one malformed menu entry
// does not cost the list its other entries.
std::shared_ptr<BootEntry> GrubBootEntriesList::CreateBootEntry(const BootEntryImpl::Commands& commands,
                                                                const UefiDeviceMap& deviceMap,
                                                                const std::shared_ptr<GrubVariables>& variables,
                                                                const std::u16string& title) {
  try {
    return std::make_shared<BootEntryImpl>(dialect_, commands, parser_, deviceMap, variables);
  } catch (const Common::Error& cause) {
    const std::u16string name = title.empty() ? std::u16string(Common::LocalizeText(Msg::BootabUnknownTitle)) : title;
    Common::Trace::LogError(2, WithCause(MakeBootabilityError(CORVANE_HERE, Msg::Id::BootabEntryInvalid,
                                                              Common::LocalizeText(Msg::BootabEntryInvalid), {name}),
                                         cause));
    return nullptr;
  }
}

// GRUB 2 has no "root" command: its root device is the variable root, set
// with "set root=". GRUB legacy takes the dialect's "root" command.
std::shared_ptr<Grub::Command> GrubBootEntriesList::MakeRootCommand(const std::string& device) {
  if (dialect_ == Grub::kGrub2) {
    std::shared_ptr<Grub::Config> made;
    // Parsing a one-line configuration yields the command in the form the parser itself gives it.
    // The shared pointer keeps that command alive once the temporary configuration is gone.
    if (Grub::ParseConfiguration("set root=" + device + "\n", made).HasError() || !made) return nullptr;
    for (auto it = made->Begin(); it != made->End(); ++it) {
      auto command = std::dynamic_pointer_cast<Grub::Command>(*it);
      if (command && command->GetType() == Grub::CommandType::Root) return command;
    }
    return nullptr;
  }
  std::shared_ptr<Grub::Command> command;
  Grub::CreateCommand(Grub::CommandType::Root, device, {}, {}, command);
  return command;
}

// Some entries name their device only in front of the kernel or initrd path. A root command is
// then made from that device, which gives SetRootLocation a command to change. Success with root
// still null means that the path named no device.
Common::Error GrubBootEntriesList::CreateRootCommandIfNeeded(Grub::Command& command, Grub::MenuEntry& menu,
                                                             std::shared_ptr<Grub::Command>& root) {
  std::string device;
  if (Common::Error e = ExtractRootDeviceFromParameter(command, *parser_, device); e.HasError()) {
    return WithCause(Common::Error(CORVANE_HERE, Msg::Id::BootabExtractDeviceFailed,
                                   Common::LocalizeText(Msg::BootabExtractDeviceFailed)),
                     e);
  }
  // A root found earlier is kept. The test comes after the extraction, so a command whose words
  // cannot be read is reported in either case.
  if (device.empty() || root) return {};
  std::shared_ptr<Grub::Command> made = MakeRootCommand(device);
  if (!made) {
    return Common::Error(CORVANE_HERE, Msg::Id::BootabCreateCommandFailed,
                         Common::LocalizeText(Msg::BootabCreateCommandFailed));
  }
  // In front of the entry's first command after its header line.
  auto position = menu.Begin();
  if (position != menu.End() && *position && (*position)->GetKind() == Grub::EntryKind::Command) {
    auto header = std::dynamic_pointer_cast<Grub::Command>(*position);
    // The new command must follow the title: in GRUB legacy the title line opens the entry, and a
    // line before it would not belong to this entry.
    if (header && header->GetType() == Grub::CommandType::Title) ++position;
  }
  while (position != menu.End() && (!*position || (*position)->GetKind() != Grub::EntryKind::Command)) ++position;
  if (position == menu.End()) {
    return Common::Error(CORVANE_HERE, Msg::Id::BootabConfigFormatInvalid,
                         Common::LocalizeText(Msg::BootabConfigFormatInvalid));
  }
  // The step back with std::prev below relies on Insert putting the copy directly before position
  // and leaving that iterator usable.
  if (Common::Error e = menu.Insert(position, made); e.HasError()) {
    return WithCause(Common::Error(CORVANE_HERE, Msg::Id::BootabAddCommandFailed,
                                   Common::LocalizeText(Msg::BootabAddCommandFailed)),
                     e);
  }
  // The menu holds a copy: the entry works on that one.
  root = std::dynamic_pointer_cast<Grub::Command>(*std::prev(position));
  return {};
}

void GrubBootEntriesList::AddBlsEntries() {
  // The store is empty unless AddBlsBoot has filled it.
  if (!bls_.config) return;
  std::vector<std::u16string> names;
  if (bls_.config->ListEntries(names).HasError()) return;
  for (const std::u16string& name : names) {
    std::shared_ptr<BLS::Entry> entry;
    // An entry file that does not read is left out of the list.
    if (bls_.config->GetEntry(name, entry).HasError() || !entry) continue;
    // BLS entries have no commands of their own to define variables, so they use the top-level
    // scope directly.
    entries_.push_back(CreateBlsBootEntry(entry, variables_, bls_.partition));
  }
}

// ---------------------------------------------------------------- the model

class LinuxBootImpl final : public LinuxBoot {
 public:
  LinuxBootImpl(std::shared_ptr<i_dir> directory, const std::u16string& name);

  std::unique_ptr<BootEntriesIterator> GetBootEntries() override;
  GrubDeviceLocation GetSplashImageLocation() override { return LookUp(splash_, true); }
  void SetSplashImageLocation(const GrubDeviceLocation& location) override {
    // Only GRUB legacy names the splash image's device; a failure leaves the
    // line as it was.
    if (IsGrubLegacy()) (void)SetCommandLocation(splash_, location);
  }
  GrubDeviceLocation GetGfxMenuLocation() override { return LookUp(gfxMenu_, false); }
  void SetGfxMenuLocation(const GrubDeviceLocation& location) override {
    if (IsGrubLegacy()) (void)SetCommandLocation(gfxMenu_, location);
  }
  bool UpdateDeviceCommands(const GrubDeviceLocation& oldLocation, const GrubDeviceLocation& newLocation) override;
  bool IsGrubLegacy() override { return config_->GetType() == Grub::kGrubLegacy; }
  Common::Error Save() override;
  void SetDeviceMap(std::unique_ptr<ri_file> file) override;
  void SetEnvironmentBlock(std::unique_ptr<rio_file> file) override;
  void AddBlsBoot(PartitionMapping& mapping) override;
  void AddBlsBoot(const std::shared_ptr<zarn::GrubLayout>& layout, const DirectoryOpener& opener) override;

 private:
  void Read();
  std::string Render();
  GrubDeviceLocation LookUp(CommandLocation& record, bool splash);
  Common::Error SetCommandLocation(CommandLocation& record, const GrubDeviceLocation& location);
  std::shared_ptr<GrubSearchCommand> FindRootSearch();
  // A GRUB 2 configuration with a top-level "blscfg".
  bool LoadsBlsEntries() {
    Grub::EntryIterator position;
    return config_->GetType() == Grub::kGrub2 &&
           !config_->GetCommandByType(Grub::CommandType::BlsConfig, position).HasError();
  }

  std::shared_ptr<Grub::Config> config_;
  std::shared_ptr<Grub::EnvironmentBlock> environment_;
  std::shared_ptr<GrubLocationParser> parser_;
  // Drive number to UEFI location, filled from the top-level "device" commands. This is separate
  // from the device.map file, which goes into parser_.
  std::shared_ptr<UefiDeviceMap> deviceMap_ = std::make_shared<UefiDeviceMap>();
  // The reverse direction. Several commands may carry one location, hence a multimap. The keys are
  // the locations as read: a command rewritten by UpdateDeviceCommands stays filed under its old
  // one.
  std::multimap<UefiLocationParameters, std::shared_ptr<Grub::Command>, UefiLocationParametersLess> deviceIndex_;
  std::shared_ptr<GrubVariables> variables_;
  BlsStore bls_;
  std::shared_ptr<i_dir> directory_;
  std::u16string name_;
  // Kept open after reading, because Save writes the block back into this same file.
  std::unique_ptr<rio_file> environmentFile_;
  // What the files hold as far as this model knows.
  std::string lastText_;
  std::string lastEnvironmentText_;
  // The line end the file ended with, which the rendering leaves out.
  std::string finalLineEnd_;
  CommandLocation splash_;
  CommandLocation gfxMenu_;
};

LinuxBootImpl::LinuxBootImpl(std::shared_ptr<i_dir> directory, const std::u16string& name)
    : directory_(std::move(directory)), name_(name) {
  // A failure in Read leaves as a configuration error with the cause attached, so callers do not
  // get a half-read model.
  try {
    Read();
  } catch (const Common::Error& cause) {
    throw WithCause(ConfigError(CORVANE_HERE), cause);
  }
}

void LinuxBootImpl::Read() {
  // Starts without a device map. The "device" commands below are parsed with this parser;
  // SetDeviceMap replaces it later.
  parser_ = CreateGrubLocationParser(nullptr);
  if (!directory_ || name_.empty()) throw MakeFileError(CORVANE_HERE, Msg::Id::FileInvalidArgument);
  // Drops an error left from earlier use of the directory, so that TakeError below reports this
  // open and not an old failure.
  directory_->ClearError();
  std::unique_ptr<ri_file> file(directory_->OpenI(name_.c_str(), false));
  if (!file) {
    Common::Error e = directory_->TakeError();
    throw e.HasError() ? e : MakeFileError(CORVANE_HERE, Msg::Id::FileNotFound);
  }
  // The size is checked before anything is read: a damaged size field must
  // not make the model read gigabytes.
  const std::uint64_t size = file->GetSize();
  if (file->Failed()) throw file->TakeError();
  if (size > kMaxBootConfigurationSize) throw MakeFileError(CORVANE_HERE, Msg::Id::FileNotSupported);
  std::string text(static_cast<std::size_t>(size), '\0');
  if (!text.empty()) file->i_file::Read(text.data(), static_cast<std::uint32_t>(text.size()));
  if (file->Failed()) throw file->TakeError();
  file.reset();

  if (Common::Error e = Grub::ParseConfiguration(text, config_); e.HasError()) throw e;
  // "\r\n" has to be tested first, since such a text also ends with "\n".
  if (text.ends_with("\r\n")) {
    finalLineEnd_ = "\r\n";
  } else if (text.ends_with("\n")) {
    finalLineEnd_ = "\n";
  }
  // Save compares with the rendering, not with the bytes read: a file the
  // store writes differently is left alone until something changes.
  lastText_ = Render();

  for (const auto& command : CommandsOf(config_->Begin(), config_->End())) {
    std::uint32_t disk = 0;
    UefiLocationParameters parameters;
    if (!IsNamed(*command, "device") || !ParseDeviceCommand(*command, *parser_, disk, parameters)) continue;
    deviceMap_->emplace(disk, parameters);  // the first command of a drive stays
    // Indexes also a command whose drive number is already taken in deviceMap_, so that
    // UpdateDeviceCommands reaches it.
    deviceIndex_.emplace(parameters, command);
  }
  variables_ = CreateGrubVariables(config_->Begin(), config_->End(), nullptr);
}

// A file "a\nb\n" that renders as "a\nb" gets its "\n" back, while an empty rendering stays empty.
// Read and Save both use this method, which makes their texts comparable.
std::string LinuxBootImpl::Render() {
  std::string text;
  if (Common::Error e = config_->ToString(text); e.HasError()) throw e;
  if (!text.empty() && !text.ends_with('\n')) text += finalLineEnd_;
  return text;
}

// Builds a new list on each call. GRUB entries share the parsed commands with the model but keep
// their own copy of the words and write that copy back whole, so edits of one command should go
// through the entries of one list.
std::unique_ptr<BootEntriesIterator> LinuxBootImpl::GetBootEntries() {
  try {
    return std::make_unique<BootEntriesIterator>(
        CreateBootEntriesList(*config_, parser_, *deviceMap_, bls_, variables_));
  } catch (const Common::Error& cause) {
    throw WithCause(ConfigError(CORVANE_HERE), cause);
  }
}

// Finds the command on first use and remembers a location once it has one. It also fills the
// record's command and words, which SetCommandLocation requires: the getter has to run before the
// setter, or the setter does nothing.
GrubDeviceLocation LinuxBootImpl::LookUp(CommandLocation& record, bool splash) {
  if (!record.location.IsEmpty()) return record.location;
  Grub::EntryIterator position;
  const Common::Error e = splash ? config_->GetCommandByType(Grub::CommandType::SplashImage, position)
                                 : config_->GetCommandByName("gfxmenu", position);
  if (e.HasError()) return {};
  auto command = std::dynamic_pointer_cast<Grub::Command>(*position);
  if (!command) return {};
  record.command = command;
  if (command->GetValues(record.parameters).HasError() || record.parameters.empty()) return {};
  const std::string device = zarn::ExtractGrubDevice(record.parameters.front());
  GrubDeviceLocation location;
  if (!device.empty() && parser_->ParseWithDeviceMap(device, location, *deviceMap_)) record.location = location;
  return record.location;
}

Common::Error LinuxBootImpl::SetCommandLocation(CommandLocation& record, const GrubDeviceLocation& location) {
  if (!record.command || record.parameters.empty()) return MakeFileError(CORVANE_HERE, Msg::Id::FileCorrupted);
  // What stands before the first "/" is the device and is replaced: "(hd0,0)/boot/splash.xpm.gz"
  // keeps "/boot/splash.xpm.gz". A path without a device gains one here, unlike in RewriteDevice.
  // The numbering needs no conversion, as both callers are limited to GRUB legacy.
  const std::size_t slash = record.parameters.front().find('/');
  if (slash == std::string::npos) return MakeFileError(CORVANE_HERE, Msg::Id::FileCorrupted);
  record.location = location;
  record.parameters.front() = location.ToGrubText() + record.parameters.front().substr(slash);
  return record.command->SetValues(record.parameters);
}

bool LinuxBootImpl::UpdateDeviceCommands(const GrubDeviceLocation& oldLocation,
                                         const GrubDeviceLocation& newLocation) {
  if (oldLocation.kind != GrubDeviceLocation::kUefiDrive || newLocation.kind != GrubDeviceLocation::kUefiDrive)
    return false;
  UefiLocationParameters first;
  // A location set may hold several locations, but a "device" command is indexed by one, so the
  // first of the set is what is looked up.
  if (!UefiLocationSetGetFirst(oldLocation.uefi, first)) return false;
  const auto [begin, end] = deviceIndex_.equal_range(first);
  // False tells the caller that no command carried the old location. True means that at least one
  // did, even if it was then passed over or refused the new words.
  if (begin == end) return false;
  for (auto it = begin; it != end; ++it) {
    std::vector<std::string> parameters;
    if (it->second->GetValues(parameters).HasError() || parameters.size() != 2) continue;
    // Both words change together: the drive in word 0 and the location text in word 1.
    parameters[0] = newLocation.ToGrubDiskText();
    std::string text;
    if (!UefiLocationSetGetFirstText(newLocation.uefi, text)) continue;
    parameters[1] = text;
    // A command that refuses keeps its old text; the others still change.
    (void)it->second->SetValues(parameters);
  }
  return true;
}

// Writes the configuration, then the environment block, then the BLS entries. A failure stops
// there and what was already written stays. Each remembered text is updated right after its write,
// so a repeated Save does not write the same content again.
Common::Error LinuxBootImpl::Save() {
  try {
    const std::string text = Render();
    if (text != lastText_) {
      // Write access is asked for only when the text differs, so an unchanged configuration can be
      // saved from a read-only directory.
      auto* writable = dynamic_cast<o_dir*>(directory_.get());
      if (!writable) throw MakeFileError(CORVANE_HERE, Msg::Id::FileReadOnly);
      // A new file renamed over the old one: a failure or a power loss leaves
      // the old configuration whole.
      if (Common::Error e = ReplaceFileContents(*writable, name_.c_str(), text); e.HasError()) throw e;
      lastText_ = text;
    }
    if (environment_ && environment_->IsModified()) {
      std::string block;
      if (Common::Error e = environment_->ToString(block); e.HasError()) throw e;
      // The texts are compared as well, so a block whose variables were set back to their old
      // values is not written.
      if (block != lastEnvironmentText_) {
        // In place and at its own size: the loader reads the block's sectors.
        if (Common::Error e = Grub::WriteEnvironmentBlock(*environmentFile_, *environment_); e.HasError()) throw e;
        lastEnvironmentText_ = block;
      }
    }
    if (bls_.config) {
      if (Common::Error e = bls_.config->CommitEntries(); e.HasError()) throw e;
    }
  } catch (const Common::Error& cause) {
    return WithCause(Common::Error(CORVANE_HERE, Msg::Id::BootabConfigSaveFailed,
                                   Common::LocalizeText(Msg::BootabConfigSaveFailed)),
                     cause);
  }
  return {};
}

// A null or failed file is no error; it yields a parser without a map. Lists built earlier hold on
// to the parser they were given.
void LinuxBootImpl::SetDeviceMap(std::unique_ptr<ri_file> file) {
  std::unique_ptr<std::istream> stream;
  if (file && !file->Failed()) {
    // A larger file is read only up to 1048576 bytes, which also fits the 32-bit length that Read
    // takes.
    const std::uint64_t size = std::min(file->GetSize(), kMaxDeviceMapSize);
    std::string text(static_cast<std::size_t>(size), '\0');
    if (!text.empty()) file->i_file::Read(text.data(), static_cast<std::uint32_t>(text.size()));
    // A map that does not read leaves the parser without one.
    if (!file->Failed()) stream = std::make_unique<std::istringstream>(text);
  }
  parser_ = CreateGrubLocationParser(std::move(stream));
}

void LinuxBootImpl::SetEnvironmentBlock(std::unique_ptr<rio_file> file) {
  environmentFile_ = std::move(file);
  // The old block goes first: if reading the new one throws, Save finds no block and skips that
  // step.
  environment_.reset();
  if (!environmentFile_) throw MakeFileError(CORVANE_HERE, Msg::Id::FileInvalidArgument);
  std::shared_ptr<Grub::EnvironmentBlock> block;
  if (Common::Error e = Grub::ReadEnvironmentBlock(*environmentFile_, block); e.HasError()) throw e;
  environment_ = block;
  if (environment_->ToString(lastEnvironmentText_).HasError()) lastEnvironmentText_.clear();
  // The block becomes the inner scope and the variables known so far its parent, so a name defined
  // in both is read and changed in the block.
  variables_ = CreateGrubVariables(*environment_, variables_);
}

// Looks at top-level commands only and keeps the last search that sets root, since that one
// decides the root when the configuration runs. Searches inside menu entries are not considered.
std::shared_ptr<GrubSearchCommand> LinuxBootImpl::FindRootSearch() {
  std::shared_ptr<GrubSearchCommand> found;
  for (const auto& command : CommandsOf(config_->Begin(), config_->End())) {
    if (command->GetType() != Grub::CommandType::Find) continue;
    auto search = CreateGrubSearchCommand(command, config_->GetType());
    if (search && search->GetVariableName() == "root") found = search;
  }
  return found;
}

void LinuxBootImpl::AddBlsBoot(PartitionMapping& mapping) {
  // Emptied before anything can fail, so neither an exception nor a configuration without "blscfg"
  // leaves the store of an earlier call in place.
  bls_ = {};
  if (!LoadsBlsEntries()) return;
  const std::shared_ptr<GrubSearchCommand> search = FindRootSearch();
  // The configuration asks for BLS entries, so not finding their partition is an error rather than
  // an empty list.
  if (!search) throw ConfigError(CORVANE_HERE);
  const std::shared_ptr<PartitionInfo> partition = search->FindMappedPartition(mapping);
  if (!partition) throw ConfigError(CORVANE_HERE);
  // Save writes the entries back: the root is opened for writing.
  i_dir* root = partition->GetWritableRootDirectory();
  if (!root) throw ConfigError(CORVANE_HERE);
  std::shared_ptr<BLS::Config> store;
  if (Common::Error e = BLS::Open(*root, store); e.HasError()) throw WithCause(ConfigError(CORVANE_HERE), e);
  bls_.config = store;
}

void LinuxBootImpl::AddBlsBoot(const std::shared_ptr<zarn::GrubLayout>& layout, const DirectoryOpener& opener) {
  bls_ = {};
  if (!LoadsBlsEntries()) return;
  const std::shared_ptr<GrubSearchCommand> search = FindRootSearch();
  // An empty opener is refused here, because calling it below would throw an exception of another
  // kind than Common::Error.
  if (!search || !layout || !opener) throw ConfigError(CORVANE_HERE);
  std::shared_ptr<zarn::partition_info> partition = search->FindLayoutPartition(*layout);
  if (!partition) throw ConfigError(CORVANE_HERE);
  std::unique_ptr<i_dir> root = opener(partition);
  if (!root) throw ConfigError(CORVANE_HERE);
  std::shared_ptr<BLS::Config> store;
  if (Common::Error e = BLS::Open(*root, store); e.HasError()) throw WithCause(ConfigError(CORVANE_HERE), e);
  bls_.config = store;
  // Recorded last, for the entries' FindRootPartition; the PartitionMapping form leaves it empty.
  bls_.partition = partition;
}

}  // namespace

// ---------------------------------------------------------------- shared

std::u16string DecodeConfigText(const std::string& text) {
  std::u16string wide;
  // Text that is not valid UTF-8 is widened from its bytes instead, so a title in another encoding
  // still gives a readable entry in place of an error.
  if (Common::Utf8ToUtf16(wide, text.data(), text.size())) return wide;
  return Widen(text);
}

GrubDeviceLocation ToCallerNumbering(const GrubDeviceLocation& location, int dialect) {
  GrubDeviceLocation converted = location;
  // GRUB 2 counts partitions from 1 and the callers count from 0, so 1 becomes 0. A 0 is not
  // lowered further, and an unset number and RAID arrays pass unchanged.
  if (dialect == Grub::kGrub2 && !location.IsEmpty() && location.kind != GrubDeviceLocation::kRaidArray &&
      location.partitionNumber > 0 && location.partitionNumber < GrubDeviceLocation::kNotSet)
    --converted.partitionNumber;
  return converted;
}

GrubDeviceLocation ToConfigNumbering(const GrubDeviceLocation& location, int dialect) {
  GrubDeviceLocation converted = location;
  // The way back: the caller's partition 0 becomes 1 in a GRUB 2 configuration. Other dialects
  // keep the number.
  if (dialect == Grub::kGrub2 && !location.IsEmpty() && location.kind != GrubDeviceLocation::kRaidArray &&
      location.partitionNumber + 1 < GrubDeviceLocation::kNotSet)
    ++converted.partitionNumber;
  return converted;
}

void BootEntriesList::Build(Grub::Config& config) {
  // Has to be set before the first ExtractOSBootEntry, which hands it on to the search commands
  // and the entries.
  dialect_ = config.GetType();
  for (auto it = config.Begin(); it != config.End(); ++it) {
    if (!*it || (*it)->GetKind() != Grub::EntryKind::MenuEntry) continue;
    auto menu = std::dynamic_pointer_cast<Grub::MenuEntry>(*it);
    if (!menu) continue;
    TraceBootability(1, Common::LocalizeText(Msg::BootabMenuEntry), {Widen(EntryText(*menu))});
    ExtractOSBootEntry(*menu);
  }
  // BLS entries follow the menu entries, so the list is not necessarily in the order of the boot
  // menu.
  AddBlsEntries();
}

std::shared_ptr<BootEntriesList> CreateBootEntriesList(Grub::Config& config,
                                                       std::shared_ptr<GrubLocationParser> parser,
                                                       const UefiDeviceMap& deviceMap, const BlsStore& bls,
                                                       std::shared_ptr<GrubVariables> variables) {
  std::shared_ptr<BootEntriesList> list;
  // The ELILO list is built from the configuration alone; parser, device map, BLS store and
  // variables are not passed to it.
  if (config.GetType() == Grub::kElilo) {
    list = CreateEliloBootEntriesList();
  } else {
    list = std::make_shared<GrubBootEntriesList>(std::move(parser), deviceMap, bls, std::move(variables));
  }
  list->Build(config);
  return list;
}

std::shared_ptr<BootEntry> CreateBlsBootEntry(std::shared_ptr<BLS::Entry> entry,
                                              std::shared_ptr<GrubVariables> variables,
                                              std::shared_ptr<zarn::partition_info> partition) {
  return std::make_shared<BlsBootEntry>(std::move(entry), std::move(variables), std::move(partition));
}

Common::Error ExtractRootDeviceFromParameter(Grub::Command& command, GrubLocationParser& parser,
                                             std::string& device) {
  device.clear();
  std::vector<std::string> parameters;
  if (Common::Error e = command.GetValues(parameters); e.HasError()) {
    return WithCause(Common::Error(CORVANE_HERE, Msg::Id::BootabGetParametersFailed,
                                   Common::LocalizeText(Msg::BootabGetParametersFailed)),
                     e);
  }
  if (parameters.empty()) return {};
  const std::string& first = parameters.front();
  const std::string part = zarn::ExtractGrubDevice(first);
  GrubDeviceLocation location;
  // The device must open the word, have something behind it and parse. "(hd0,0)/vmlinuz" meets
  // this, while a bare "(hd0,0)" has no path behind it and yields no device. An empty result with
  // success means that no device was named.
  if (!part.empty() && first.starts_with(part) && first.size() > part.size() && parser.Parse(part, location))
    device = part;
  return {};
}

bool ParseDeviceCommand(Grub::Command& command, GrubLocationParser& parser, std::uint32_t& diskNumber,
                        UefiLocationParameters& parameters) {
  std::vector<std::string> words;
  if (command.GetValues(words).HasError() || words.size() != 2) return false;
  GrubDeviceLocation drive;
  // The first word must name a drive with a number, since that number is the key in the device
  // map.
  if (!parser.Parse(words[0], drive) || drive.diskNumber == GrubDeviceLocation::kNotSet) return false;
  if (!ParseUefiLocationText(words[1], parameters)) return false;
  // Set last, so a caller's number stays as it was when either word does not parse.
  diskNumber = drive.diskNumber;
  return true;
}

// Throws a Common::Error when the file cannot be opened, read or parsed; a null result does not
// occur.
std::unique_ptr<LinuxBoot> LinuxBoot::Create(std::shared_ptr<i_dir> directory, const std::u16string& name) {
  return std::make_unique<LinuxBootImpl>(std::move(directory), name);
}

}  // namespace RestoreAnywhere
