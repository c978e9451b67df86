/*
 * Adapts the boot-entry objects of this namespace to the interfaces that the disk model declares,
 * so that the model can read, search and create entries without knowing these types. Each view
 * holds a shared pointer to the wrapped object and forwards calls to it. Objects going out to the
 * model are wrapped in a view, and load options coming back are unwrapped by a cast to the view
 * class. Where a result must be wrapped, a failed call returns its error before the output is
 * touched. InstallIntoLocalComputer has to run before the model can reach any of this.
 */
#include "core/grub_parser/uefi_bootvars/local_computer_provider.h"

#include "core/fdisk/computer.h"
#include "core/fdisk/uefi_boot_provider.h"
#include "core/grub_parser/uefi_bootvars/boot_entries.h"
#include "core/grub_parser/uefi_bootvars/utils.h"
#include "messages/core_grub_parser.h"

namespace Uefi {
namespace {

// The disk model's view of a load option, over ours.
class LoadOptionsView final : public UefiBoot::LoadOptions {
 public:
  explicit LoadOptionsView(std::shared_ptr<Uefi::LoadOptions> options) : options_(std::move(options)) {}
  // Gives back the wrapped object, which SetLoadOptions and the template search need to pass to
  // the Uefi side.
  const std::shared_ptr<Uefi::LoadOptions>& Options() const { return options_; }

  Common::Error GetDescription(std::u16string& out) override { return options_->GetDescription(out); }
  Common::Error GetPath(std::u16string& out) override { return options_->GetPath(out); }
  Common::Error SetDescription(const std::u16string& description) override {
    return options_->SetDescription(description);
  }
  Common::Error SetPath(const std::u16string& path) override { return options_->SetPath(path); }
  Common::Error SetPartitionGUID(const std::array<std::uint8_t, 16>& guid) override {
    // FromBytes gets a bare pointer, so the length of 16 bytes is fixed by the array type in the
    // signature.
    return options_->SetPartitionGUID(Common::Guid::FromBytes(guid.data()));
  }
  Common::Error SetNtSignature(std::uint32_t signature) override { return options_->SetNtSignature(signature); }
  Common::Error SetPartitionNumber(std::uint32_t number) override { return options_->SetPartitionNumber(number); }
  Common::Error SetPartitionStart(std::uint64_t start) override { return options_->SetPartitionStart(start); }
  Common::Error SetPartitionSize(std::uint64_t size) override { return options_->SetPartitionSize(size); }

 private:
  std::shared_ptr<Uefi::LoadOptions> options_;
};

// A view the disk model did not get from this provider.
Common::Error ForeignLoadOptions(const Common::ErrorLocation& where) {
  return Common::Error::ErrorNoText(where, Msg::Id::UefiBadLoadOption);
}

class BootEntryView final : public UefiBoot::BootEntry {
 public:
  explicit BootEntryView(std::shared_ptr<Uefi::BootEntry> entry) : entry_(std::move(entry)) {}

  Common::Error GetLoadOptions(std::shared_ptr<UefiBoot::LoadOptions>& out) override {
    std::shared_ptr<Uefi::LoadOptions> options;
    Common::Error error = entry_->GetLoadOptions(options);
    if (error.HasError()) return error;
    // Nothing is copied here: a setter called on the view changes the very object that the entry
    // handed out, and a later Commit of the entry writes it.
    out = std::make_shared<LoadOptionsView>(std::move(options));
    return {};
  }
  Common::Error SetLoadOptions(const std::shared_ptr<UefiBoot::LoadOptions>& options) override {
    // The cast gives null for a null pointer as well as for an object of another class, so both
    // are answered as a bad load option and the entry stays as it was.
    const auto* view = dynamic_cast<const LoadOptionsView*>(options.get());
    if (!view) return ForeignLoadOptions(CORVANE_HERE);
    return entry_->SetLoadOptions(view->Options());
  }
  Common::Error GetAdditionalInfo(std::vector<std::uint8_t>& out) override { return entry_->GetAdditionalInfo(out); }
  Common::Error SetAdditionalInfo(const std::vector<std::uint8_t>& info) override {
    return entry_->SetAdditionalInfo(info);
  }
  Common::Error Commit() override { return entry_->Commit(); }

 private:
  std::shared_ptr<Uefi::BootEntry> entry_;
};

class EnumeratorView final : public UefiBoot::BootEntriesEnumerator {
 public:
  explicit EnumeratorView(std::shared_ptr<Uefi::BootEntriesEnumerator> enumerator) : enumerator_(std::move(enumerator)) {}
  Common::Error CreateNew(std::shared_ptr<UefiBoot::BootEntry>& out) override {
    std::shared_ptr<Uefi::BootEntry> entry;
    Common::Error error = enumerator_->CreateNew(entry);
    if (error.HasError()) return error;
    out = std::make_shared<BootEntryView>(std::move(entry));
    return {};
  }

 private:
  std::shared_ptr<Uefi::BootEntriesEnumerator> enumerator_;
};

class Provider final : public UefiBoot::Provider {
 public:
  bool IsUefiBootAvailable() override { return Uefi::IsUefiBootAvailable(); }
  Common::Error CreateLoadOptions(std::shared_ptr<UefiBoot::LoadOptions>& out) override {
    std::shared_ptr<Uefi::LoadOptions> options;
    Common::Error error = Uefi::CreateLoadOptions(options);
    if (error.HasError()) return error;
    out = std::make_shared<LoadOptionsView>(std::move(options));
    return {};
  }
  Common::Error FindBootEntriesByLoadOptionsTemplate(const std::shared_ptr<UefiBoot::LoadOptions>& templateOptions,
                                                     std::vector<std::shared_ptr<UefiBoot::BootEntry>>& out) override {
    const auto* view = dynamic_cast<const LoadOptionsView*>(templateOptions.get());
    if (!view) return ForeignLoadOptions(CORVANE_HERE);
    std::vector<std::shared_ptr<Uefi::BootEntry>> entries;
    Common::Error error = Uefi::FindBootEntriesByLoadOptionsTemplate(view->Options(), entries);
    if (error.HasError()) return error;
    // Matches are appended, so whatever the caller's vector already held stays in front. Ownership
    // moves from the local list into the views.
    for (auto& entry : entries) out.push_back(std::make_shared<BootEntryView>(std::move(entry)));
    return {};
  }
  Common::Error CreateBootEntriesEnumerator(std::shared_ptr<UefiBoot::BootEntriesEnumerator>& out) override {
    std::shared_ptr<Uefi::BootEntriesEnumerator> enumerator;
    Common::Error error = Uefi::CreateBootEntriesEnumerator(enumerator);
    if (error.HasError()) return error;
    out = std::make_shared<EnumeratorView>(std::move(enumerator));
    return {};
  }
};

}  // namespace

void InstallIntoLocalComputer() {
  // SetProvider gets a bare pointer, so the object must outlive its use by the model; being
  // static, it is built on the first call and handed over again on later ones.
  static Provider provider;
  UefiBoot::SetProvider(&provider);
  // The probe answers 0 without a readable BootOrder, 1 for a native process and 2 under WOW64.
  SetUefiAvailabilityProbe(&GetUefiBootType);
}

}  // namespace Uefi
