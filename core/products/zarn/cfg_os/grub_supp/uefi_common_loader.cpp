/*
 * Finds the Linux loader in a folder of the EFI system partition and builds the object that reads
 * or changes it. Both Create functions go the same way: FindUefiLoaderFile probes the folder and
 * fills a UefiLoaderFile, then a factory branches on its kind. A Common::Error thrown in
 * construction is caught: the loader side hands it to the caller's error, the activator side logs
 * it and offers a fixer instead.
 */
#include "core/products/zarn/cfg_os/grub_supp/uefi_common_loader.h"

#include <array>

#include "core/common/message_catalog.h"
#include "core/common/trace.h"
#include "core/products/zarn/cfg_os/grub_supp/elilo.h"
#include "core/products/zarn/cfg_os/grub_supp/elilo_esp_fixer.h"
#include "core/products/zarn/cfg_os/grub_supp/grub_efi.h"
#include "core/products/zarn/cfg_os/grub_supp/grub_efi_esp_fixer.h"
#include "core/products/zarn/os_enum/file_readers.h"
#include "messages/core_products_zarn_cfg_os_grub_supp.h"

namespace zarn {

namespace {

// Pairs a loader with the configuration looked for beside it. For the GRUB names the presence of
// that configuration decides the kind, so the same grubx64.efi can be legacy or GRUB 2.
struct LoaderFileName {
  const char16_t* loader;
  const char16_t* config;
};
// The loader files looked for, in this order.
constexpr std::array<LoaderFileName, 4> kLoaderFiles = {{
    {u"grubx64.efi", u"grub.conf"},
    {u"grub.efi", u"grub.conf"},
    {u"elilo.efi", u"elilo.conf"},
    {u"grubia32.efi", u"grub.conf"},
}};

// i_dir::GetRelation's answer for directories of different volumes.
constexpr int kUnrelated = 2;

// Opening is the existence test, so a missing name is an expected answer. The error it may leave
// in the directory is cleared, or a later step could take it for its own failure.
bool OpensIn(i_dir& directory, const char16_t* name) {
  std::unique_ptr<ri_file> file(directory.OpenI(name, true));
  const bool opens = file && !file->Failed();
  directory.ClearError();
  return opens;
}

// The loader of the kind over the directory's files; throws what its
// construction throws.
std::shared_ptr<GrubLoader> MakeLoader(const std::shared_ptr<GrubLayout>& layout,
                                       const std::shared_ptr<partition_info>& esp, const UefiLoaderFile& file) {
  // GRUB legacy and ELILO are given their configuration's path, GRUB 2 the path of the .efi file
  // itself. With directory EFI/debian/ and grubx64.efi the last return passes
  // EFI/debian/grubx64.efi.
  switch (file.kind) {
    case UefiLoaderKind::kGrubLegacy:
      return std::make_shared<Grub1::Grub1UefiLoader>(layout, esp, file.directory + file.config);
    case UefiLoaderKind::kELilo:
      return std::make_shared<Lilo::ELiloUefiLoader>(layout, esp, file.directory + file.config);
    case UefiLoaderKind::kGrub2:
      break;
  }
  return std::make_shared<Grub2::Grub2UefiLoader>(layout, esp, file.directory + file.loader);
}

std::shared_ptr<GrubActivator> MakeActivator(const std::shared_ptr<GrubLayout>& layout,
                                             const std::shared_ptr<partition_info>& esp, const UefiLoaderFile& file) {
  switch (file.kind) {
    case UefiLoaderKind::kGrubLegacy:
      return CreateGrub1UefiActivator(layout, esp, file.directory + file.config);
    case UefiLoaderKind::kELilo:
      return CreateELiloUefiActivator(layout, esp, file.directory + file.config);
    case UefiLoaderKind::kGrub2:
      break;
  }
  return CreateGrub2UefiActivator(layout, esp, file.directory + file.loader);
}

std::shared_ptr<ESPFixer> MakeFixer(const std::shared_ptr<partition_info>& esp, const UefiLoaderFile& file) {
  switch (file.kind) {
    case UefiLoaderKind::kGrubLegacy:
      // This fixer gets no path from the found file, unlike the other two.
      return std::make_shared<Grub1::RhelEspFixer>(esp);
    case UefiLoaderKind::kELilo:
      return std::make_shared<Lilo::ELiloEspFixer>(esp, file.directory + file.config);
    case UefiLoaderKind::kGrub2:
      break;
  }
  return std::make_shared<Grub2::Grub2EspFixer>(esp, file.directory + file.loader);
}

}  // namespace

std::string EspConfigLoader::GetConfigPath() { return WideToNarrow(configPath_); }

CommonUefiActivator::CommonUefiActivator(std::shared_ptr<CommonUefiLoader> loader)
    : DelegatedGrubActivator(std::move(loader)) {}

// The loader files stay where they are: only the derived activators know
// what in them names the boot partition.
Common::Error CommonUefiActivator::Activate(const std::shared_ptr<partition_info>&) { return {}; }

bool FindUefiLoaderFile(const std::shared_ptr<partition_info>& esp, i_dir& directory, UefiLoaderFile& found) {
  const LoaderFileName* name = nullptr;
  for (const LoaderFileName& candidate : kLoaderFiles) {
    // The first name that opens wins: a folder with both grub.efi and elilo.efi is taken as GRUB.
    if (OpensIn(directory, candidate.loader)) {
      name = &candidate;
      break;
    }
  }
  if (!name || !esp) return false;

  std::u16string path = directory.GetPath();
  {
    MountedRootHolder root(esp->OpenRootDirectory(false));
    if (!root) return false;
    const int relation = root.get()->GetRelation(&directory);
    root.get()->ClearError();
    if (relation == kUnrelated) return false;
    const std::u16string rootPath = root.get()->GetPath();
    // The root's path must be an exact prefix, which is then cut off: with a root of /esp/ and a
    // directory /esp/EFI/debian/, five characters go and EFI/debian/ remains. Nothing is written
    // to found before this check passes, so a false answer leaves it as it was.
    if (path.compare(0, rootPath.size(), rootPath) != 0) return false;
    path.erase(0, rootPath.size());
  }

  found.directory = path;
  found.loader = name->loader;
  // The name is set whether or not the file exists: elilo.conf is not probed, and a missing
  // grub.conf only turns the kind to GRUB 2.
  found.config = name->config;
  if (found.config == u"elilo.conf") {
    found.kind = UefiLoaderKind::kELilo;
  } else {
    found.kind = OpensIn(directory, name->config) ? UefiLoaderKind::kGrubLegacy : UefiLoaderKind::kGrub2;
  }
  return true;
}

// Empty without a known loader file in the folder, or when the loader cannot
// be read: then "Failed to detect GRUB loader." with the cause is added to
// `error` when given.
std::shared_ptr<GrubLoader> GrubLoader::Create(const std::shared_ptr<GrubLayout>& layout,
                                               const std::shared_ptr<partition_info>& esp, i_dir& directory,
                                               Common::Error* error) {
  UefiLoaderFile file;
  // A folder without a known loader is no failure: error stays untouched, which lets the caller
  // tell it from a loader that could not be read.
  if (!FindUefiLoaderFile(esp, directory, file)) return nullptr;
  try {
    std::shared_ptr<GrubLoader> loader = MakeLoader(layout, esp, file);
    std::shared_ptr<disk_info> disk = loader->GetDisk();
    const std::u16string diskName = disk ? disk->GetStrid() : std::u16string();
    if (loader->HasBootPartition()) {
      std::shared_ptr<partition_info> boot = loader->GetBootPartition();
      GrubTrace(Common::LocalizeText(Msg::GrubEfiDetectedOnVolume), diskName, boot ? boot->GetStrid() : u"");
    } else {
      GrubTrace(Common::LocalizeText(Msg::GrubEfiDetected), diskName);
    }
    return loader;
  } catch (const Common::Error& caught) {
    if (error) {
      Common::Error failure(CORVANE_HERE, Msg::Id::GrubLoaderDetectFailed,
                            Common::LocalizeText(Msg::GrubLoaderDetectFailed));
      failure.AddError(caught);
      // An error that already holds a failure keeps it and gets this one added; an OK one is
      // replaced.
      if (error->IsOk()) {
        *error = failure;
      } else {
        error->AddError(failure);
      }
    }
  }
  return nullptr;
}

std::shared_ptr<GrubActivator> CommonUefiActivator::Create(const std::shared_ptr<GrubLayout>& layout,
                                                           const std::shared_ptr<partition_info>& esp,
                                                           i_dir& directory, std::shared_ptr<ESPFixer>& fixer) {
  fixer.reset();
  UefiLoaderFile file;
  if (!FindUefiLoaderFile(esp, directory, file)) return nullptr;
  try {
    return MakeActivator(layout, esp, file);
  } catch (const Common::Error& caught) {
    Common::Error failure(CORVANE_HERE, Msg::Id::GrubActivatorDetectFailed,
                          Common::LocalizeText(Msg::GrubActivatorDetectFailed));
    failure.AddError(caught);
    Common::Trace::LogError(4, failure);
  }
  // Reached only after a caught failure. A null activator therefore has two meanings, and the
  // caller tells them apart by fixer: empty for no usable loader file, set for a loader whose
  // activator could not be built.
  fixer = MakeFixer(esp, file);
  return nullptr;
}

}  // namespace zarn
