// ELILO image sections as boot entries: the "image", "label", "root",
// "initrd" and "append" lines of a section of elilo.conf. The kernel
// parameters are the words of the append line's quoted text; every change
// writes the whole text anew, in double quotes with single spaces.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/restore_aw/bootability/linux_boot.h"

namespace RestoreAnywhere {

class ELiloBootEntry final : public BootEntry {
 public:
  // `initrd` and `append` may be null. Throws 0x1D0329 "Boot entry '{0}'
  // does not contain parameter '{1}'." for a line without its value, a root
  // line without exactly one value, or an append line without its text.
  ELiloBootEntry(std::shared_ptr<Grub::Command> label, std::shared_ptr<Grub::Command> image,
                 std::shared_ptr<Grub::Command> initrd, std::shared_ptr<Grub::Command> root,
                 std::shared_ptr<Grub::Command> append);

  std::u16string GetTitle() override;
  std::string GetKernelPath() override { return imageParameters_.front(); }
  GrubDeviceLocation GetKernelLocation() override { return {}; }
  // Empty without an initrd line.
  std::string GetInitrdPath() override { return initrdParameters_.empty() ? std::string() : initrdParameters_[0]; }
  GrubDeviceLocation GetInitrdLocation() override { return {}; }
  GrubDeviceLocation GetRootLocation() override { return {}; }
  std::shared_ptr<zarn::partition_info> FindRootPartition(const std::shared_ptr<zarn::GrubLayout>&) override {
    return nullptr;
  }
  std::string GetRootParameter() override { return rootParameters_.front(); }
  std::string GetResumeParameter() override { return OptionValue("resume="); }
  std::string GetConsoleParameter() override { return OptionValue("console="); }
  bool HasParameter(const std::string& prefix) override;
  bool IsKernelModule() override { return false; }
  bool IsEliloEntry() override { return true; }
  void FixSearchCommands(PartitionMapping&) override {}
  void SetRootParameter(const std::string& value) override;
  void SetResumeParameter(const std::string& value) override;
  void AddConsoleTty0() override;
  void SetRootLocation(const GrubDeviceLocation&) override {}
  void SetKernelLocation(const GrubDeviceLocation&) override {}
  void SetInitrdLocation(const GrubDeviceLocation&) override {}
  // Without an append line there is nowhere to write: nothing changes.
  void AddParameter(const std::string& text) override;
  void RemoveParameters(const std::string& prefix) override;

  // The append text of the options: "" or "word word ..." in double quotes.
  static std::string QuoteOptions(const std::vector<std::string>& options);
  // The words of an append text: runs of characters other than a space and
  // the two quotes.
  static std::vector<std::string> ParseOptions(const std::string& text);

 private:
  std::string OptionValue(const std::string& prefix) const;
  // The first option that begins with the prefix.
  std::vector<std::string>::const_iterator FindOption(const std::string& prefix) const {
    return std::find_if(options_.begin(), options_.end(), [&](const std::string& o) { return o.starts_with(prefix); });
  }
  std::vector<std::string>::iterator FindOption(const std::string& prefix) {
    return std::find_if(options_.begin(), options_.end(), [&](const std::string& o) { return o.starts_with(prefix); });
  }
  [[nodiscard]] Common::Error HandBackOptions();

  std::shared_ptr<Grub::Command> label_, image_, initrd_, root_, append_;
  std::vector<std::string> labelParameters_, imageParameters_, initrdParameters_, rootParameters_,
      appendParameters_;
  std::vector<std::string> options_;
};

// The list of an ELILO configuration: one entry per image section that has
// an image, a label and a root line.
std::shared_ptr<BootEntriesList> CreateEliloBootEntriesList();

}  // namespace RestoreAnywhere
