/*
 * Describes an installed operating system by its partitions, paths and type, and opens the
 * registry behind a Windows description. An OsInfoContext first compares the description with the
 * running Windows, which DetectLiveOs works out from the system version, the boot partition and
 * the Windows folder. A match sends hive requests to the live registry; otherwise they go to hive
 * files reached from the system partition's root through the Windows folder, system32 and config.
 * The context keeps that verdict, the opened root and config folders and the SYSTEM key, so it can
 * serve one description only.
 */
#include "core/products/zarn/os_enum/os_info.h"

#include "core/common/message_catalog.h"
#include "core/common/registry/reg_values.h"
#include "core/common/registry/win_reg.h"
#include "core/grub_parser/uefi_bootvars/boot_entries.h"
#include "core/platform/registry/registry_api.h"
#include "core/platform/system/os_info.h"
#include "core/platform/system/win_files.h"
#include "core/products/zarn/cfg_os/esp_fixer.h"
#include "core/products/zarn/os_enum/file_readers.h"
#include "core/products/zarn/os_enum/os_enum_trace.h"
#include "core/products/zarn/os_enum/os_types.h"
#include "core/products/zarn/os_enum/serialize.h"
#include "core/products/zarn/os_enum/system_hive.h"
#include "core/products/zarn/zarn_da/lookups.h"
#include "messages/core_products_zarn.h"

namespace zarn {

// ---------------------------------------------------------------- descriptions

os_info_impl::os_info_impl(std::int32_t type) : name_(type == OsTypeNone ? u"" : OsTypeName(type)), type_(type) {}

os_info_impl::os_info_impl(os_info& other)
    : name_(other.GetName()),
      disk_(nullptr),
      bootPartition_(other.GetBootPartition()),
      systemPartition_(other.GetSystemPartition()),
      bootConfigPath_(other.GetBootConfigPath()),
      systemRoot_(other.GetSystemRoot()),
      type_(other.GetType()),
      swap_(other.GetSwapPartitions()),
      serialized_(other.GetSerializedInfo()) {
  // Only a disk of the description's own is copied, not the boot
  // partition's, so that GetBootDisk answers alike.
  if (auto* impl = dynamic_cast<os_info_impl*>(&other)) disk_ = impl->disk_;
}

os_info_impl::os_info_impl(const OsSerializedInfo& record)
    : name_(record.name),
      disk_(record.disk),
      bootPartition_(record.bootPartition),
      systemPartition_(record.systemPartition),
      bootConfigPath_(record.bootConfigPath),
      systemRoot_(record.systemRoot),
      type_(record.osType),
      swap_(record.linuxSwapPartitions),
      serialized_(std::make_shared<OsSerializedInfo>(record)) {}

std::shared_ptr<disk_info> os_info_impl::GetBootDisk() {
  if (disk_) return disk_;
  return bootPartition_ ? bootPartition_->GetDisk() : nullptr;
}

// Clears the result first, so a failed call leaves the caller with an empty list. The failures
// share one message, with the underlying error added when there is one; a missing system partition
// or computer has no cause to add.
Common::Error os_info_impl::GetMountedPartitions(MountedPartitions& partitions) {
  partitions.clear();
  auto fail = [](const Common::ErrorLocation& where, const Common::Error& cause) {
    Common::Error error = Common::Error::ErrorNoText(where, Msg::Id::ZarnNoMountedPartitions);
    if (!cause.IsEmpty()) error.AddError(cause);
    return error;
  };
  if (!systemPartition_) return fail(CORVANE_HERE, {});
  Common::Error init = mountPoints_.Init(*systemPartition_, systemRoot_);
  if (init.HasError()) return fail(CORVANE_HERE, init);
  // The computer is reached from the system partition, not with GetOsComputer, which starts at the
  // boot partition, so a description without a boot partition can still get its list.
  std::shared_ptr<disk_info> disk = systemPartition_->GetDisk();
  std::shared_ptr<computer_info> computer = disk ? disk->GetComputer() : nullptr;
  if (!computer) return fail(CORVANE_HERE, {});
  partitions = mountPoints_.GetMountedPartitions(computer);
  return {};
}

std::shared_ptr<computer_info> GetOsComputer(os_info& os) {
  std::shared_ptr<partition_info> boot = os.GetBootPartition();
  std::shared_ptr<disk_info> disk = boot ? boot->GetDisk() : nullptr;
  return disk ? disk->GetComputer() : nullptr;
}

std::u16string HiveName(std::uint32_t hive) {
  switch (hive) {
    case kHiveSam: return u"Sam";
    case kHiveSecurity: return u"Security";
    case kHiveSoftware: return u"Software";
    case kHiveSystem: return u"System";
    default: return {};
  }
}

// ---------------------------------------------------------------- inspection context

OsInfoContext::~OsInfoContext() {
  // Keys and folders before the root they were opened through.
  system_.reset();
  config_.reset();
  root_.reset();
}

void OsInfoContext::Load(os_info& os) {
  if (loaded_) return;
  // Set before the checks, so detection runs once per context. Every early return below leaves
  // live_ false, which sends the callers to the hive files.
  loaded_ = true;
  live_ = false;
  if (!IsNtOsType(os.GetType())) {
    OsEnumTrace("OS type is not Windows NT based");
    return;
  }
  std::shared_ptr<computer_info> computer = GetOsComputer(os);
  if (!computer || !computer->IsLocal()) return;
  std::shared_ptr<os_info> running = DetectLiveOs(computer);
  if (!running) return;
  // Both tests are needed: installations on two partitions may both have the root WINDOWS, and one
  // partition may hold two Windows folders.
  live_ = WideEqualsNoCase(running->GetSystemRoot(), os.GetSystemRoot()) &&
          PartitionMatchesIdentifierFilter(running->GetSystemPartition(), os.GetSystemPartition());
}

bool OsInfoContext::IsLiveSystem(os_info& os) {
  Load(os);
  return live_;
}

// Returns a pointer the context still owns. Only root_ and config_ are kept, so after a failure
// below the root the next call reuses the mounted root and tries again from the Windows folder.
i_dir* OsInfoContext::OpenConfigDirectory(os_info& os) {
  if (config_) return config_.get();
  if (!root_) {
    std::shared_ptr<partition_info> system = os.GetSystemPartition();
    if (system) root_ = system->OpenRootDirectory(false);
    if (!root_) {
      OsEnumTrace("Windows system partition mount error");
      return nullptr;
    }
  }
  std::unique_ptr<i_dir> windows = OpenSubdirectory(root_.get(), os.GetSystemRoot().c_str());
  if (!windows) {
    OsEnumTrace("Unable to open windows directory");
    Common::Trace::LogError(1, root_->LastError());
    return nullptr;
  }
  std::unique_ptr<i_dir> system32 = OpenSubdirectory(windows.get(), u"system32");
  config_ = OpenSubdirectory(system32.get(), u"config");
  if (!config_) {
    OsEnumTrace("Unable to open windows registry directory");
    // Asks the deepest folder that did open for the error: system32 when config failed, else the
    // Windows folder.
    Common::Trace::LogError(1, (system32 ? system32 : windows)->LastError());
    return nullptr;
  }
  return config_.get();
}

// Opens a new key on each call and gives it to the caller; unlike in GetSystemKey, nothing is
// cached. A hive file that cannot be opened gives the same error as a missing config folder. An
// offline key is opened through the context's root, so release it before the context goes.
Common::Error OsInfoContext::GetRegistryKey(std::unique_ptr<Common::RegKey>& key, std::uint32_t hive, os_info& os) {
  key.reset();
  Load(os);
  const std::u16string name = HiveName(hive);
  if (live_) {
    return Common::CreateWindowsRegistry(PlatformReg::LocalMachine(), name.c_str(), !writeAccess_, 0, key);
  }
  i_dir* config = OpenConfigDirectory(os);
  if (!config) return Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::ZarnHiveNotOpened);
  key = OpenHive(*config, name.c_str(), !writeAccess_);
  if (!key) return Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::ZarnHiveNotOpened);
  return {};
}

// The key stays owned by the context, so the pointer must not outlive it.
Common::RegKey* OsInfoContext::GetSystemKey(os_info& os) {
  if (system_) return system_.get();
  Load(os);
  if (live_) {
    // The running Windows' registry is written where the context may write:
    // its volume identities follow a move as an offline hive's do, each
    // change saved whole by the registry itself.
    Common::Error error = Common::OpenRegistryKeyByPath(PlatformReg::LocalMachine(), u"System", system_, !writeAccess_);
    // Success without a key counts as a failure too. system_ is left empty, which is what makes
    // the next call try again.
    if (error.HasError() || !system_) {
      system_.reset();
      OsEnumTracef("Windows %s registry key open error", "System");
    }
    return system_.get();
  }
  i_dir* config = OpenConfigDirectory(os);
  if (config) system_ = OpenHive(*config, u"System", !writeAccess_);
  if (!system_) OsEnumTracef("Windows %s raw registry key open error", "System");
  return system_.get();
}

// ---------------------------------------------------------------- the running Windows

Common::Error FindUefiBootPartition(const std::shared_ptr<computer_info>& computer,
                                    std::shared_ptr<partition_info>& partition) {
  partition.reset();
  Uefi::BootCurrentImpl current;
  std::shared_ptr<Uefi::BootEntry> entry;
  Common::Error read = current.Read(entry);
  // An unreadable BootCurrent is only traced, and the search goes on with the EFI system
  // partition. An entry whose load options cannot be read ends the search with that error instead.
  if (read.HasError()) {
    OsEnumTraceError(read);
  } else if (entry) {
    std::shared_ptr<Uefi::LoadOptions> options;
    Common::Error loaded = entry->GetLoadOptions(options);
    if (loaded.HasError()) return loaded;
    if (options) {
      Common::Error found = GetPartitionByLoadOptions(computer, options, partition);
      if (found.IsOk() && partition) return {};
      Common::Trace::LogError(3, found);
    }
  }
  std::shared_ptr<partition_info> esp;
  EspDetector detector(&esp);
  Common::Error walk = IterateComputer(computer, detector);
  // The detector stores its find through the pointer to esp during the walk. The find is handed
  // over even when the walk reports an error, so check the error before using the partition.
  partition = esp;
  return walk;
}

std::shared_ptr<os_info> DetectLiveOs(const std::shared_ptr<computer_info>& computer) {
  // Under WinPE the running Windows is the preinstallation environment, not an installed system,
  // so no description may count as live.
  if (Common::IsWinPE()) {
    OsEnumTrace("Try to detect live os under WinPE");
    return nullptr;
  }
  Platform::OsVersionInfo version;
  if (!Platform::GetVersionEx(version, false)) return nullptr;
  const std::int32_t type = OsTypeFromWindowsVersion(version.major, version.minor);
  if (!IsNtOsType(type)) {
    OsEnumTrace("Detected os type is not windows NT");
    return nullptr;
  }
  auto os = std::make_shared<os_info_impl>(type);
  if (!computer) return nullptr;

  std::shared_ptr<partition_info> boot;
  {
    std::u16string device;
    Common::RegValueData data;
    if (Common::GetRegistryValueByPath(PlatformReg::LocalMachine(), u"SYSTEM\\Setup", u"SystemPartition", data)
            .IsOk() &&
        Common::RegistryObtainVariable(data, device).IsOk()) {
      // The result is dropped because the tests on boot below decide whether a fallback is needed.
      static_cast<void>(GetPartitionByDeviceName(ComputerRef{computer, nullptr}, WideToNarrow(device), boot));
    }
  }
  if (!boot && !computer->IsUefi()) {
    for (auto disks = computer->GetDisks(); disks && disks->IsValid(); disks->Next()) {
      std::shared_ptr<disk_info> disk = disks->Get();
      if (!disk || disk->GetBiosNumber() != 0x80) continue;
      for (auto parts = disk->GetPartitions(); parts && parts->IsValid(); parts->Next()) {
        std::shared_ptr<partition_info> p = parts->Get();
        if (p && p->IsActive()) {
          boot = p;
          break;
        }
      }
      // Stops after the first disk numbered 0x80 even when it has no active partition; no other
      // disk is tried.
      break;
    }
  } else if (!boot) {
    if (FindUefiBootPartition(computer, boot).HasError()) {
      OsEnumTrace("Unable to detect UEFI boot partition");
      // FindUefiBootPartition may set the partition and still fail, so it is cleared here for the
      // test below.
      boot.reset();
    }
  }
  if (!boot) {
    OsEnumTrace("Boot partition not found");
    return nullptr;
  }
  os->SetBootPartition(boot);

  char16_t directory[260] = {};
  const std::uint32_t length = Platform::GetWindowsDirectory(directory, 260);
  // Keeps substr(3) from throwing on a short or empty path. The three characters cut off are drive
  // letter, colon and backslash: C:\WINDOWS gives the root WINDOWS, and the C is used below to
  // find the system partition.
  if (length < 3) return nullptr;
  const std::u16string windows(directory, length);
  os->SetSystemRoot(windows.substr(3));
  const char letter = static_cast<char>(windows[0] & 0xFF);
  std::shared_ptr<partition_info> system;
  // Without a system partition there is no description at all, even with the boot partition known,
  // since Load compares system partitions.
  if (computer->GetPartitionByLetter(nullptr, letter, 8, system).HasError() || !system) {
    OsEnumTracef("Unable to get system partition by letter %c", letter);
    return nullptr;
  }
  os->SetSystemPartition(system);
  return os;
}

}  // namespace zarn
