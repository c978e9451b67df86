/*
 * Reads and writes the XML boot menu kept beside the fallback loader, and looks for that file on a
 * computer's EFI system partition. Init parses the document into a MenuAction, whose entries hold
 * their texts and at most one Action. Write goes the other way: GetTag on the menu runs Verify,
 * which asks each entry for its element, and the entry in turn asks its action. Each level hands
 * up a copy, so the objects keep their own elements and can be written again.
 */
#include "core/activator/new/uefi_config.h"

#include "core/activator/new/errors.h"
#include "core/common/xml/xml_document.h"
#include "core/products/zarn/os_enum/file_readers.h"
#include "core/products/zarn/zarn_da/partition_visitor.h"

namespace LoaderActivator {

namespace {

constexpr char kText[] = "Text";
constexpr char kConfirmation[] = "Confirmation";

Common::Error BadConfiguration(const Common::ErrorLocation& where) {
  return Common::Error::ErrorNoText(where, Msg::Id::ActBadConfiguration);
}
// The cause is added only when it holds an error, so malformed XML from an input that read well
// gives the plain error.
Common::Error BadConfiguration(const Common::ErrorLocation& where, const Common::Error& cause) {
  Common::Error error = BadConfiguration(where);
  if (cause.HasError()) error.AddError(cause);
  return error;
}

std::u16string TextOf(const xml_parser::tag& element) {
  std::u16string text;
  for (const std::u16string& piece : element.texts) text += piece;
  return text;
}

// The value of `name` under `element`: a child element of that name with
// text, else the attribute of that name.
std::u16string ChildOrAttribute(const xml_parser::tag& element, const std::string& name) {
  // A child with no text does not end the search: an empty Text child beside the attribute
  // Text="line" still gives "line".
  for (const xml_parser::tag* child : element.children) {
    if (child->name != name) continue;
    std::u16string text = TextOf(*child);
    if (!text.empty()) return text;
  }
  return element.GetAttributeW(name);
}

// Sets the child element `name` of `element` to hold `value` alone (made
// when missing); an attribute of that name goes.
void SetChildText(xml_parser::tag& element, const std::string& name, const std::u16string& value) {
  xml_parser::tag* child = element.FindChild(name);
  if (!child) {
    child = new xml_parser::tag(name);
    element.AppendChild(child);
  }
  while (!child->children.empty()) {
    xml_parser::tag* grandchild = child->children.back();
    child->RemoveChild(grandchild);
    delete grandchild;
  }
  child->texts.assign(1, value);
  // Without this the value would stand twice in the element, and the old attribute could differ
  // from the new child.
  element.attributes.erase(name);
}

void RemoveChildren(xml_parser::tag& element, bool (*drop)(const xml_parser::tag&)) {
  // Counts down because a removal shifts the later children: with children 0, 1 and 2, dropping 1
  // moves 2 into its place, and 2 has already been looked at.
  for (std::size_t i = element.children.size(); i-- > 0;) {
    xml_parser::tag* child = element.children[i];
    if (!drop(*child)) continue;
    element.RemoveChild(child);
    delete child;
  }
}

class EspFinder : public zarn::FindEfiSystemPartitionFunctor {
 public:
  std::uint32_t OnFound(const std::shared_ptr<zarn::partition_info>& partition) override {
    // Stopping here keeps a later EFI system partition from replacing the first one.
    found = partition;
    return zarn::kVisitStop;
  }
  std::shared_ptr<zarn::partition_info> found;
};

}  // namespace

// ---------------------------------------------------------------- actions

Common::Error Action::Load(const xml_parser::tag& element) {
  element_ = std::make_shared<xml_parser::tag>(element);
  // The copy is the top of its own tree and must not point into the document it was read from,
  // which may be gone by the time the action is written.
  element_->parent = nullptr;
  return {};
}

// Verify has to run before the copy, since MenuAction builds its element there. The output is null
// on every error.
Common::Error Action::GetTag(std::unique_ptr<xml_parser::tag>& out) {
  out.reset();
  Common::Error error = Verify();
  if (error.HasError()) return error;
  out = std::make_unique<xml_parser::tag>(*element_);
  return {};
}

// ---------------------------------------------------------------- entries

MenuEntry::MenuEntry() : element(std::make_shared<xml_parser::tag>("Entry")) {}

MenuEntry::MenuEntry(const xml_parser::tag& source) : MenuEntry() {
  for (const xml_parser::tag* child : source.children) {
    if (child->name == kText || child->name == kConfirmation) continue;
    std::shared_ptr<Action> made;
    if (child->name == "Chainload") made = std::make_shared<ChainLoadAction>();
    if (child->name == "LoadKernel") made = std::make_shared<LoadKernelAction>();
    if (made && made->Load(*child).IsOk()) action = std::move(made);
    // The loop ends at the first child that is neither text nor confirmation, known or not: an
    // unknown element followed by a Chainload leaves the action null.
    break;
  }
  text = ChildOrAttribute(source, kText);
  key = source.GetAttributeW("Key");
  confirmation = ChildOrAttribute(source, kConfirmation);
  isDefault = source.GetAttributeW("Default") == u"true";
}

Common::Error MenuEntry::GetTag(std::unique_ptr<xml_parser::tag>& out) {
  out.reset();
  if (!text.empty()) SetChildText(*element, kText, text);
  if (!confirmation.empty()) SetChildText(*element, kConfirmation, confirmation);
  if (key.empty()) return BadConfiguration(CORVANE_HERE);
  element->SetStringAttribute("Key", key);
  if (isDefault) element->SetStringAttribute("Default", u"true");
  // An action element from an earlier call is dropped before the current one is appended, so
  // repeated calls do not pile up actions.
  RemoveChildren(*element, [](const xml_parser::tag& child) {
    return child.name != kText && child.name != kConfirmation;
  });
  if (action) {
    std::unique_ptr<xml_parser::tag> actionElement;
    Common::Error error = action->GetTag(actionElement);
    if (error.HasError()) return BadConfiguration(CORVANE_HERE, error);
    element->AppendChild(actionElement.release());
  }
  out = std::make_unique<xml_parser::tag>(*element);
  return {};
}

// ---------------------------------------------------------------- the menu

Common::Error MenuAction::Load(const xml_parser::tag& menu) {
  if (const xml_parser::tag* heading = menu.FindChild("Topic")) {
    topic = ChildOrAttribute(*heading, kText);
    // The delay stays -1 when the menu has no Topic or the Topic has no Delay, and Verify writes
    // that -1 out.
    delay = static_cast<std::int32_t>(heading->GetIntAttribute("Delay", -1));
  }
  for (const xml_parser::tag* child : menu.children) {
    if (child->name == "Entry") entries.push_back(std::make_shared<MenuEntry>(*child));
  }
  return {};
}

// The Topic is made before the entries are appended, so in a new menu it comes first. A failure
// part way leaves the element incomplete, but GetTag then returns no copy and the next call builds
// the entries afresh.
Common::Error MenuAction::Verify() {
  if (entries.empty()) return BadConfiguration(CORVANE_HERE);
  xml_parser::tag* heading = element_->FindChild("Topic");
  if (!heading) {
    heading = new xml_parser::tag("Topic");
    element_->AppendChild(heading);
  }
  if (!topic.empty()) SetChildText(*heading, kText, topic);
  heading->SetAttribute("Delay", delay);
  // The entries of an earlier build go first, so that writing twice gives
  // the same menu.
  RemoveChildren(*element_, [](const xml_parser::tag& child) { return child.name == "Entry"; });
  for (const std::shared_ptr<MenuEntry>& entry : entries) {
    if (!entry || entry->key.empty()) return BadConfiguration(CORVANE_HERE);
    std::unique_ptr<xml_parser::tag> line;
    Common::Error error = entry->GetTag(line);
    if (error.HasError()) return BadConfiguration(CORVANE_HERE, error);
    element_->AppendChild(line.release());
  }
  return {};
}

// ---------------------------------------------------------------- the file

Common::Error UefiConfigurationFile::Init(i_file& input) {
  xml_parser::Document document;
  int line = 0, column = 0;
  if (!xml_parser::ParseDocument(document, input, line, column) || !document.Root())
    return BadConfiguration(CORVANE_HERE, input.TakeError());
  const xml_parser::tag& root = *document.Root();
  if (root.name != "Config" || root.children.size() != 1 || root.children.front()->name != "Menu")
    return BadConfiguration(CORVANE_HERE);
  menu = std::make_shared<MenuAction>();
  return menu->Load(*root.children.front());
}

// The whole menu is built and checked before the output is touched, so a menu without entries or
// an entry without a key fails with nothing written.
Common::Error UefiConfigurationFile::Write(o_file& output) {
  if (!menu) return BadConfiguration(CORVANE_HERE);
  std::unique_ptr<xml_parser::tag> menuElement;
  Common::Error error = menu->GetTag(menuElement);
  if (error.HasError()) return error;
  xml_parser::Document document;
  document.SetRoot(new xml_parser::tag("Config"));
  document.Root()->AppendChild(menuElement.release());
  if (!xml_parser::WriteDocument(document, output, xml_parser::kWriteIndent) || output.Failed())
    return FileError(CORVANE_HERE, output.TakeError());
  return {};
}

// ---------------------------------------------------------------- locations

Common::Error FindEfiSystemPartition(const std::shared_ptr<zarn::computer_info>& computer,
                                     std::shared_ptr<zarn::partition_info>& partition) {
  // The caller's partition is null after any error, as it is set only once the walk has succeeded
  // and found one.
  partition.reset();
  EspFinder finder;
  Common::Error walk = zarn::IterateComputer(computer, finder);
  if (walk.HasError()) return walk;
  if (!finder.found) return Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::ActNoEsp);
  partition = finder.found;
  return {};
}

// A null computer or a failed firmware query gives an empty name too. ObtainConfigFileName then
// finds no dot and fails, so HasUefiLoaderConfiguration returns false.
std::u16string GetFallbackLoaderName(const std::shared_ptr<zarn::computer_info>& computer) {
  static const std::u16string kIa32 = u"bootia32.efi";
  static const std::u16string kX64 = u"bootx64.efi";
  std::uint32_t type = 0;
  if (!computer || computer->GetFirmwareType(type).HasError()) return {};
  if (type == 1) return kIa32;
  if (type == 2) return kX64;
  return {};
}

Common::Error ObtainConfigFileName(std::u16string& name) {
  const std::size_t dot = name.rfind(u'.');
  if (dot == std::u16string::npos) return Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::ActTargetNotDefined);
  // For "EFI\Boot\bootx64.efi" the last dot is at 16, so everything from 17 on becomes "xml"; the
  // last backslash, at 8, then cuts the first nine characters and leaves "bootx64.xml".
  name.replace(dot + 1, std::u16string::npos, u"xml");
  if (const std::size_t slash = name.rfind(u'\\'); slash != std::u16string::npos) name.erase(0, slash + 1);
  return {};
}

std::unique_ptr<i_dir> OpenEfiBootDir(i_dir* root) {
  std::unique_ptr<i_dir> efi = zarn::OpenSubdirectory(root, u"EFI");
  return efi ? zarn::OpenSubdirectory(efi.get(), u"Boot") : nullptr;
}

bool HasUefiLoaderConfiguration(const std::shared_ptr<zarn::computer_info>& computer) {
  std::shared_ptr<zarn::partition_info> esp;
  if (FindEfiSystemPartition(computer, esp).HasError()) return false;
  // The holder is declared before the directory and the file because locals are destroyed in
  // reverse order: both close before the root is let go.
  zarn::MountedRootHolder root(esp->OpenRootDirectory(false));
  if (!root) return false;
  std::unique_ptr<i_dir> boot = OpenEfiBootDir(root.get());
  if (!boot) return false;
  std::u16string name = GetFallbackLoaderName(computer);
  if (ObtainConfigFileName(name).HasError()) return false;
  std::unique_ptr<ri_file> file(boot->OpenI(name.c_str(), true));
  if (!file) return false;
  UefiConfigurationFile configuration;
  return configuration.Init(*file).IsOk();
}

}  // namespace LoaderActivator
