/*
 * Turns the boot menu of a GRUB or ELILO loader into a list of Linux systems. Control runs in one
 * direction: the configuration is parsed into menu entries, each entry gives a root text, each
 * text is looked up in a partition set, and the partitions found become descriptions held by an
 * iterator. Failures inside this chain travel as thrown errors and end in the enumerator, which
 * logs them and answers an empty iterator. The loader readers at the end throw as well, but
 * outside that handler, so their callers receive the error. The detectors reach all of this
 * through function pointers that must be installed first.
 */
#include "core/products/zarn/os_enum/grub_os.h"

#include <algorithm>
#include <list>
#include <string_view>

#include "core/common/message_catalog.h"
#include "core/common/text_convert.h"
#include "core/common/trace.h"
#include "core/products/zarn/os_enum/file_readers.h"
#include "core/products/zarn/os_enum/os_detect.h"
#include "core/products/zarn/os_enum/os_enum_trace.h"
#include "core/products/zarn/os_enum/os_types.h"
#include "messages/core_products_zarn_cfg_os_grub_supp.h"

namespace zarn {
namespace {

constexpr std::string_view kRootArgument = "root=";

void ThrowIfFailed(const Common::Error& error) {
  if (error.HasError()) throw error;
}

// The Linux descriptions of one loader, one per root partition in order.
class LinuxOsIterator final : public OsIteratorImpl {
 public:
  // The whole list is built here, one description per element of `roots`, so a partition named by
  // two menu entries appears twice. With no roots the disk and boot partition are never used,
  // which lets the enumerator pass null for both to get an empty iterator.
  LinuxOsIterator(const std::shared_ptr<disk_info>& disk, const std::shared_ptr<partition_info>& boot,
                  const std::u16string& configPath, const PartitionInfoList& roots, const PartitionInfoList& swap) {
    for (const std::shared_ptr<partition_info>& root : roots) {
      auto os = std::make_shared<os_info_impl>(kOsTypeLinux);
      os->SetDisk(disk);
      os->SetBootPartition(boot);
      os->SetSystemPartition(root);
      os->SetBootConfigPath(configPath);
      if (!swap.empty()) os->SetSwapPartitions(swap);
      list_.push_back(std::move(os));
    }
    // Must follow the filling of the list, so that iteration starts at the first description.
    Rewind();
  }
};

// The menu entries of the loader's configuration, in file order; the
// configuration's dialect is returned. Throws when the file is missing or
// does not parse.
int GetMenuentries(GrubLoader& loader, std::list<std::shared_ptr<Grub::MenuEntry>>& entries) {
  entries.clear();
  GrubPartitionHelper files(loader.GetBootPartition(), ROPartitionMounter::Instance());
  const std::string path = loader.GetConfigPath();
  std::unique_ptr<ri_file> file = files.OpenFile(path);
  if (!file) {
    throw MakeErrorWithTextArg(CORVANE_HERE, Msg::Id::Grub2FileNotFound, Common::LocalizeText(Msg::Grub2FileNotFound),
                               path);
  }
  std::shared_ptr<Grub::Config> config;
  ThrowIfFailed(Grub::ParseConfiguration(*file, config));
  for (auto it = config->Begin(); it != config->End(); ++it) {
    // Other top-level items of the configuration are passed over; only menu entries can name a
    // root.
    if (!*it || (*it)->GetKind() != Grub::EntryKind::MenuEntry) continue;
    if (auto entry = std::dynamic_pointer_cast<Grub::MenuEntry>(*it)) entries.push_back(std::move(entry));
  }
  return config->GetType();
}

// The entry's first command of the type; null when it has none.
std::shared_ptr<Grub::Command> FindCommand(Grub::MenuEntry& entry, Grub::CommandType type) {
  Grub::EntryIterator position;
  // A failed lookup counts as "no such command" here, so callers can try another command type
  // instead of handling an error.
  if (entry.GetCommandByType(type, position).HasError() || position == entry.End()) return nullptr;
  return std::dynamic_pointer_cast<Grub::Command>(*position);
}

}  // namespace

std::string GetRootParameter(int dialect, Grub::MenuEntry& entry) {
  // In a multiboot entry, such as one for Xen, the kernel line loads the hypervisor and the Linux
  // arguments stand on the module line: with "kernel /xen.gz" and "module /vmlinuz root=/dev/sda2"
  // the answer is "/dev/sda2". Once a module line is found, the kernel line is not consulted, even
  // if the module line has no root argument.
  std::shared_ptr<Grub::Command> command = FindCommand(entry, Grub::CommandType::Module);
  if (!command) command = FindCommand(entry, Grub::CommandType::Kernel);
  if (!command) return {};
  // Reached only when the entry has a module or kernel line, so an ELILO entry without either
  // gives an empty text whatever its root line says.
  if (dialect == Grub::kElilo) {
    Grub::EntryIterator position;
    ThrowIfFailed(entry.GetCommandByType(Grub::CommandType::Root, position));
    auto root = std::dynamic_pointer_cast<Grub::Command>(*position);
    std::string value;
    if (root) ThrowIfFailed(root->GetValue(value));
    return value;
  }
  std::vector<std::string> arguments;
  ThrowIfFailed(command->GetValues(arguments));
  for (const std::string& argument : arguments) {
    // Only the leading "root=" is cut: "root=UUID=12ab" gives "UUID=12ab", whose own prefix then
    // selects the lookup. A bare "root=" gives an empty text, which the enumerator drops.
    if (argument.starts_with(kRootArgument)) return argument.substr(kRootArgument.size());
  }
  std::string text;
  // The entry's text only names it in the trace; an entry that cannot be
  // written back is named by nothing.
  static_cast<void>(entry.ToString(text));
  OsEnumTracef("Failed to find root parameter of menu entry:\n%s", text.c_str());
  return {};
}

std::shared_ptr<partition_info> ResolveRootPartition(PartitionSet& partitions, const std::string& root) {
  enum class Lookup { kLabel, kUuid, kDeviceName };
  // "/dev/disk/by-uuid/" must stay ahead of "/dev/", which is a prefix of it; otherwise
  // "/dev/disk/by-uuid/12ab" would be looked up as the device name "disk/by-uuid/12ab".
  static const struct {
    std::string_view prefix;
    Lookup lookup;
  } kPrefixes[] = {
      {"LABEL=", Lookup::kLabel},
      {"UUID=", Lookup::kUuid},
      {"/dev/disk/by-uuid/", Lookup::kUuid},
      {"/dev/", Lookup::kDeviceName},
  };
  std::shared_ptr<partition_info> found;
  for (const auto& p : kPrefixes) {
    if (!root.starts_with(p.prefix)) continue;
    const std::string key = root.substr(p.prefix.size());
    switch (p.lookup) {
      case Lookup::kLabel:
        found = partitions.FindByLabel(key);
        break;
      case Lookup::kUuid:
        found = partitions.FindByUuid(key);
        break;
      case Lookup::kDeviceName:
        found = partitions.FindByDeviceName(key);
        break;
    }
    // Ends the search even when the lookup found nothing, so an unknown UUID is not retried as a
    // device name.
    break;
  }
  if (!found) OsEnumTracef("Failed to find root partition %s", root.c_str());
  return found;
}

std::shared_ptr<GrubOsEnumerator> GrubOsEnumeratorImpl::Create(std::shared_ptr<GrubLoader> loader,
                                                               std::shared_ptr<PartitionSet> partitions) {
  return std::make_shared<GrubOsEnumeratorImpl>(std::move(loader), std::move(partitions));
}

std::shared_ptr<os_iterator> GrubOsEnumeratorImpl::Enumerate() {
  auto empty = [] {
    return std::make_shared<LinuxOsIterator>(nullptr, nullptr, u"", PartitionInfoList{}, PartitionInfoList{});
  };
  if (!loader_ || !partitions_) return empty();
  std::shared_ptr<partition_info> boot = loader_->GetBootPartition();
  if (loader_->GetConfigPath().empty() || !boot) return empty();
  try {
    std::list<std::shared_ptr<Grub::MenuEntry>> entries;
    const int dialect = GetMenuentries(*loader_, entries);
    std::vector<std::string> roots;
    // An error thrown for one entry abandons the whole menu, including roots already collected.
    for (const auto& entry : entries) roots.push_back(GetRootParameter(dialect, *entry));
    // Entries without a root go before resolving, which would otherwise trace a failure for each
    // empty text.
    std::erase_if(roots, [](const std::string& root) { return root.empty(); });
    PartitionInfoList systems;
    for (const std::string& root : roots) systems.push_back(ResolveRootPartition(*partitions_, root));
    std::erase_if(systems, [](const std::shared_ptr<partition_info>& p) { return p == nullptr; });
    // A single resolved root is enough to skip this fallback; entries that failed to resolve are
    // then simply left out.
    if (systems.empty()) systems = partitions_->GetEtcIssuePartitions();
    const PartitionInfoList swap = partitions_->GetSwapPartitions();
    const std::string path = loader_->GetConfigPath();
    return std::make_shared<LinuxOsIterator>(loader_->GetDisk(), boot,
                                             Common::WidenBytesToString(path.data(), path.size()), systems, swap);
  } catch (const Common::Error& error) {
    Common::Trace::LogError(3, error);
  }
  return empty();
}

std::vector<std::shared_ptr<os_info>> ListGrubSystems(const std::shared_ptr<GrubLoader>& loader,
                                                      const std::shared_ptr<PartitionSet>& partitions) {
  std::vector<std::shared_ptr<os_info>> systems;
  std::shared_ptr<os_iterator> it = GrubOsEnumeratorImpl::Create(loader, partitions)->Enumerate();
  for (; it && it->IsValid(); it->Next()) systems.push_back(it->Get());
  return systems;
}

namespace {

// The loaders as the GRUB code reads them: a failure it reports is raised.
std::shared_ptr<GrubLoader> ReadBiosLoader(const std::shared_ptr<disk_info>& disk,
                                           const std::shared_ptr<Fdisk::SimpleDisk>& device) {
  Common::Error error;
  std::shared_ptr<GrubLoader> loader = GrubLoader::Create(CreateGrubLayout(disk, device), &error);
  // A null loader without an error is a valid answer and is returned as null; only a reported
  // failure is thrown.
  if (!loader) ThrowIfFailed(error);
  return loader;
}

// `esp` must not be null: its disk is read before the loader is created.
std::shared_ptr<GrubLoader> ReadUefiLoader(const std::shared_ptr<disk_info>& disk,
                                           const std::shared_ptr<partition_info>& esp, i_dir& directory) {
  Common::Error error;
  std::shared_ptr<GrubLoader> loader =
      GrubLoader::Create(CreateGrubLayout(disk, esp->GetSimpleDisk()), esp, directory, &error);
  if (!loader) ThrowIfFailed(error);
  return loader;
}

}  // namespace

void InstallGrubOsDetection() {
  GrubDetection services;
  services.biosLoader = &ReadBiosLoader;
  services.uefiLoader = &ReadUefiLoader;
  services.listSystems = &ListGrubSystems;
  InstallGrubDetection(services);
}

}  // namespace zarn
