// The boot menu of the UEFI build of our boot manager: an XML file beside
// the loader on the EFI system partition, in "EFI\Boot", named after the
// firmware's fallback loader with the extension "xml" (bootx64.efi ->
// bootx64.xml).
//
//   <Config>
//     <Menu>
//       <Topic Delay="5"><Text>heading</Text></Topic>
//       <Entry Key="1" Default="true" Text="line">
//         <Confirmation>prompt</Confirmation>
//         <Chainload .../>            (or LoadKernel; kept as it is)
//       </Entry>
//     </Menu>
//   </Config>
//
// "Text" and "Confirmation" may be a child element or an attribute; a child
// with text wins. An entry's action is its first child that is neither of
// them: "Chainload" and "LoadKernel" are kept whole, anything else gives the
// entry no action.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/common/xml/xml_tag.h"
#include "core/file/dir.h"
#include "core/include/zarn/disk_model.h"

namespace LoaderActivator {

class Action {
 public:
  explicit Action(const std::string& elementName) : element_(std::make_shared<xml_parser::tag>(elementName)) {}
  virtual ~Action() = default;
  // Takes a deep copy of `element` as the action's element.
  virtual Common::Error Load(const xml_parser::tag& element);
  // Makes the element ready to be written.
  virtual Common::Error Verify() = 0;
  // Verify, then a deep copy of the element.
  Common::Error GetTag(std::unique_ptr<xml_parser::tag>& out);

  const xml_parser::tag& Element() const { return *element_; }

 protected:
  std::shared_ptr<xml_parser::tag> element_;
};

class ChainLoadAction : public Action {
 public:
  ChainLoadAction() : Action("Chainload") {}
  Common::Error Verify() override { return {}; }
};

class LoadKernelAction : public Action {
 public:
  LoadKernelAction() : Action("LoadKernel") {}
  Common::Error Verify() override { return {}; }
};

class MenuEntry {
 public:
  MenuEntry();
  // Reads an "Entry" element.
  explicit MenuEntry(const xml_parser::tag& element);
  // The "Entry" element as it is written; 0x5F003C without a key or when
  // the action's element fails.
  Common::Error GetTag(std::unique_ptr<xml_parser::tag>& out);

  std::shared_ptr<Action> action;
  std::u16string key;
  std::shared_ptr<xml_parser::tag> element;
  std::u16string text;
  std::u16string confirmation;
  bool isDefault = false;
};

class MenuAction : public Action {
 public:
  MenuAction() : Action("Menu") {}
  // Reads the topic and the entries of a "Menu" element.
  Common::Error Load(const xml_parser::tag& element) override;
  // Builds the "Menu" element from the topic and the entries; 0x5F003C
  // without entries or for an entry that cannot be written.
  Common::Error Verify() override;

  std::u16string topic;
  std::int32_t delay = -1;
  std::vector<std::shared_ptr<MenuEntry>> entries;
};

class UefiConfigurationFile {
 public:
  // Reads the file; 0x5F003C when it is not a "Config" root with exactly one
  // child, "Menu".
  Common::Error Init(i_file& input);
  // Writes "Config" with the menu's element; 0x5F003C when the menu cannot
  // be written, the output's error when writing fails.
  Common::Error Write(o_file& output);

  std::shared_ptr<MenuAction> menu;
};

// The first EFI system partition of the computer in walk order; 0x5F0026
// when there is none.
Common::Error FindEfiSystemPartition(const std::shared_ptr<zarn::computer_info>& computer,
                                     std::shared_ptr<zarn::partition_info>& partition);
// The firmware's fallback loader name for the computer's firmware type
// (1: "bootia32.efi", 2: "bootx64.efi"); empty for any other.
std::u16string GetFallbackLoaderName(const std::shared_ptr<zarn::computer_info>& computer);
// The configuration file name of a loader file name: the extension replaced
// by "xml", any folder part dropped; 0x5F0001 (name unchanged) without an
// extension.
Common::Error ObtainConfigFileName(std::u16string& name);
// "EFI\Boot" below the root of an EFI system partition, or none; nothing is
// created.
std::unique_ptr<i_dir> OpenEfiBootDir(i_dir* root);

// True when the computer's EFI system partition carries a loader
// configuration that reads.
bool HasUefiLoaderConfiguration(const std::shared_ptr<zarn::computer_info>& computer);

}  // namespace LoaderActivator
