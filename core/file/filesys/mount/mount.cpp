#include "core/file/filesys/mount/mount.h"

#include "core/file/windows/win32_dir.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>

#include "core/common/sync.h"
#include "core/fdisk/computer.h"
#include "core/fdisk/holder.h"
#include "core/fdisk/queries.h"
#include "core/fdisk/volume.h"
#include "core/fdisk/volume_w.h"
#include "core/file/filesys/extfs/extfs.h"
#include "core/file/filesys/fat.h"
#include "core/file/filesys/hfsplus/hfsplus.h"
#include "core/file/filesys/ntfs/ntfs_driver.h"
#include "core/file/filesys/refs_v1.h"
#include "core/file/filesys/xfs/xfs.h"
#include "core/file/windows/win32_dir.h"

namespace {

// E_ACCESSDENIED: the library refuses the exclusive lock of a partition that
// the running system has mounted.
constexpr std::uint64_t kAccessDenied = 0x80070005;
constexpr char16_t kGlobalRoot[] = u"\\\\?\\GLOBALROOT";

std::array<std::atomic<DriverFactory>, static_cast<std::size_t>(ProbeSlot::kCount)>& Factories() {
  static std::array<std::atomic<DriverFactory>, static_cast<std::size_t>(ProbeSlot::kCount)> factories{
      &FATDriver::Probe, &ntfs::NTFSDriver::Probe, &ProbeReFS, &extfs::ExtfsDriver::Probe, &xfs::XFSDriver::Probe, &hfsplus::HFSPlusDriver::Probe};
  return factories;
}

// Windows' own directory of a volume path, opened from the current directory
// (the path is absolute); the file system there answers for itself (a volume
// it does not know reports "not supported").
i_dir* OpenWindowsVolume(const std::u16string& path) {
  std::unique_ptr<win32_dir> current(win32_dir::OpenCurrentDir());
  return current ? current->OpenDir(path.c_str()) : nullptr;
}

std::atomic<WindowsVolumeOpener> g_windowsOpener{&OpenWindowsVolume};

// The mount map and its lock. The map holds no reference of its own.
Common::CriticalSection& MountMapLock() {
  static Common::CriticalSection lock;
  return lock;
}
std::map<std::uintptr_t, FileSystemMountHandler*>& MountMap() {
  static std::map<std::uintptr_t, FileSystemMountHandler*> map;
  return map;
}

// The last reference of a mounted driver went: it leaves the map and goes,
// unless a caller took it again through the map meanwhile.
void ReleaseFromMap(FileSystemMountHandler* handler) {
  Common::ScopedLock lock(&MountMapLock());
  auto it = MountMap().find(handler->key);
  if (it == MountMap().end() || it->second != handler) {
    delete handler;
    return;
  }
  if (handler->ReferenceCountValue() != 0) return;
  MountMap().erase(it);
  delete handler;
}

// At exit every driver still mounted writes back; the map then forgets them
// without deleting them (their volumes' objects may be gone already).
void FlushAtExit() {
  FlushMountMap();
  Common::ScopedLock lock(&MountMapLock());
  MountMap().clear();
}

void InstallMapRelease() {
  static const bool installed = [] {
    FileSystemMountHandler::SetMapRelease(&ReleaseFromMap);
    return true;
  }();
  static_cast<void>(installed);
}

// Registered once a driver exists, so that it runs before the driver
// framework's own statics (its caches) go away.
void RegisterExitFlush() {
  static const bool registered = [] { return std::atexit(&FlushAtExit) == 0; }();
  static_cast<void>(registered);
}

// The volume behind a driver mounted through its volume handler or its disk:
// the disk is told what changed, and a lock this mount took is given back.
class HolderVolumeControl : public VolumeControl {
 public:
  HolderVolumeControl(smart_op_disk* device, vol_handler* volume) : device_(device), volume_(volume) {
    if (volume_) volume_->AddRef();
  }
  ~HolderVolumeControl() override {
    if (volume_) volume_->ReleaseRef();
  }
  void Notify(std::uint64_t startSector, std::uint64_t sectorCount) override {
    device_->Notify(startSector, sectorCount);
  }
  Common::Error Unlock() override { return volume_ ? volume_->VolUnlock() : Common::Error(); }

 private:
  smart_op_disk* device_;
  vol_handler* volume_;
};

bool IsAccessDenied(const Common::Error& e) {
  for (Common::ErrorRecord* r = e.Head(); r; r = r->cause)
    if (r->messageId == Common::kOsCodeMessageId && r->ops->GetNumberField(r, "code") == kAccessDenied) return true;
  return false;
}

std::u16string DeviceName(vol_handler* v) {
  auto* win = dynamic_cast<win_vol_handler*>(v);
  const char16_t* name = nullptr;
  if (!win || win->GetDevName(name).HasError() || !name) return {};
  return name;
}

// Windows' directory of a volume path when Windows has a file system there.
i_dir* TryWindowsDirectory(const std::u16string& path) {
  WindowsVolumeOpener opener = g_windowsOpener.load();
  if (path.empty() || !opener) return nullptr;
  std::unique_ptr<i_dir> dir(opener(path));
  if (!dir) return nullptr;
  // "Not supported" for the label means a volume without a file system that
  // Windows understands; anything else, success included, is Windows' own.
  dir->GetVolumeLabel(nullptr, 0);
  if (dir->LastError().GetCode() == Msg::Id::FileNotSupported) return nullptr;
  return dir.release();
}

}  // namespace

void SetProbeFactory(ProbeSlot slot, DriverFactory factory) {
  Factories()[static_cast<std::size_t>(slot)] = factory;
}

void SetWindowsVolumeOpener(WindowsVolumeOpener opener) { g_windowsOpener = opener; }

FileSystemDriver* MountProbeChain(const ProbeArguments& in, std::uint32_t flags) {
  if (!in.device) return nullptr;
  ProbeArguments arguments = in;
  std::unique_ptr<std::uint8_t[]> raw;
  if (!arguments.firstSector) {
    const std::uint32_t ss = in.device->GetSectorSize();
    if (ss == 0) return nullptr;
    raw.reset(new std::uint8_t[2 * std::size_t{ss} - 1]);
    auto address = reinterpret_cast<std::uintptr_t>(raw.get());
    auto* sector = reinterpret_cast<std::uint8_t*>((address + ss - 1) / ss * ss);
    Common::Error e = in.device->IoOp(Fdisk::kIoRead, in.startSector, sector, 1);
    // A volume whose first sector cannot be read is no driver's.
    if (e.HasError()) return nullptr;
    arguments.firstSector = sector;
  }
  struct Rule {
    ProbeSlot slot;
    bool leftOutWhenReduced;
    bool refusesExtra2;
    bool takesFirstSector;
    bool takesExtras;
  };
  static constexpr Rule kRules[] = {
      {ProbeSlot::kFat, false, false, true, true},  {ProbeSlot::kNtfs, false, false, true, true},
      {ProbeSlot::kRefs, true, true, true, false},  {ProbeSlot::kExt, false, false, false, true},
      {ProbeSlot::kXfs, true, true, true, false},   {ProbeSlot::kHfsPlus, false, false, false, true},
  };
  for (const Rule& rule : kRules) {
    if ((flags & kProbeReduced) && rule.leftOutWhenReduced) continue;
    if (rule.refusesExtra2 && arguments.extra2 != 0) continue;
    DriverFactory factory = Factories()[static_cast<std::size_t>(rule.slot)].load();
    if (!factory) continue;
    ProbeArguments given = arguments;
    if (!rule.takesFirstSector) given.firstSector = nullptr;
    if (!rule.takesExtras) given.extra1 = given.extra2 = 0;
    if (FileSystemDriver* driver = factory(given)) return driver;
  }
  return nullptr;
}

FileSystemDriver* MountProbeChainFull(const ProbeArguments& arguments) { return MountProbeChain(arguments, 0); }
FileSystemDriver* MountProbeChainReduced(const ProbeArguments& arguments) {
  return MountProbeChain(arguments, kProbeReduced);
}

const MountProbeSet MountProbeSet::kFull{&MountProbeChainFull};
const MountProbeSet MountProbeSet::kReduced{&MountProbeChainReduced};

i_dir* MountProbeSet::OpenVolumeDirectory(std::uint32_t key, int mode) const {
  InstallMapRelease();
  i_dir* result = nullptr;
  Common::Error e = ScopedNewHandler::Run([&] {
    holder* h = FindHolderById(key);
    if (!h) return;
    da_computer* computer = h->GetComputer();
    const std::uint32_t cacheKey = computer ? computer->Id() : 0;
    // The volume handler counts only for a volume the platform serves.
    vol_handler* v = h->VolHandler();
    if (v && v->GetLibraryHandle() == 0) v = nullptr;

    bool windowsTried = false;
    if (v && mode != kMountOwnDriver && !vol_handler::IsLocked(v->LockState())) {
      std::u16string path;
      if (v->VolGetPath(path).HasError()) path.clear();  // no path: the volume has none
      if (mode == kMountWindowsOnly && path.empty()) {
        const std::u16string device = DeviceName(v);
        if (!device.empty()) path = kGlobalRoot + device;
      }
      if (!path.empty()) {
        windowsTried = true;
        if ((result = TryWindowsDirectory(path))) return;
      }
    }
    if (mode == kMountWindowsOnly) return;

    Common::CriticalSection& mapLock = MountMapLock();
    mapLock.Enter();
    struct Leave {
      Common::CriticalSection& lock;
      bool held = true;
      void Now() {
        if (held) lock.Leave();
        held = false;
      }
      ~Leave() { Now(); }
    } leave{mapLock};

    auto found = MountMap().find(key);
    if (found != MountMap().end()) {
      result = found->second->OpenRootDirectory();
      return;
    }

    FileSystemDriver* driver = nullptr;
    if (v) {
      bool lockedHere = false;
      if (!vol_handler::IsLocked(v->LockState())) {
        Common::Error locked = v->VolLockFull();
        if (locked.HasError()) {
          // A volume the running system has mounted: only its own file
          // system may serve it, through the device path.
          if (IsAccessDenied(locked) && mode == kMountPreferWindows && !windowsTried) {
            leave.Now();
            const std::u16string device = DeviceName(v);
            if (!device.empty()) result = TryWindowsDirectory(kGlobalRoot + device);
          }
          return;
        }
        lockedHere = true;
      }
      // The exclusive lock already keeps every other user out; a dismount
      // the platform refuses changes nothing for this mount.
      Common::Error dismounted = v->VolUmount();
      static_cast<void>(dismounted);
      ProbeArguments arguments;
      arguments.device = v;
      arguments.sectorCount = v->SectorCount();
      arguments.cacheKey = cacheKey;
      driver = probe(arguments);
      if (!driver) {
        if (lockedHere) {
          // Nothing was mounted: the lock goes back; a refusal leaves the
          // volume locked, which loses nothing.
          Common::Error unlocked = v->VolUnlock();
          static_cast<void>(unlocked);
        }
        return;
      }
      driver->handlerFlags |= HandlerFlags::kNotifyAfterWrite;
      if (lockedHere) driver->handlerFlags |= HandlerFlags::kUnlockOnClose;
      driver->SetVolumeControl(std::make_unique<HolderVolumeControl>(v, v));
    } else {
      // Every partition of a library disk has a volume handler; this path
      // serves holders of other disks, on their disk device.
      smart_op_disk* device = h->GetDevice();
      if (!device) return;
      ProbeArguments arguments;
      arguments.device = device;
      arguments.startSector = h->FirstSector();
      arguments.sectorCount = h->SectorCount();
      arguments.cacheKey = cacheKey;
      driver = probe(arguments);
      if (!driver) return;
      driver->handlerFlags |= HandlerFlags::kNotifyAfterWrite;
      driver->SetVolumeControl(std::make_unique<HolderVolumeControl>(device, nullptr));
    }
    driver->key = key;
    MountMap()[key] = driver;
    RegisterExitFlush();
    result = driver->OpenRootDirectory();
  });
  if (e.HasError()) {
    // The entry answers failures with null only; what was made goes.
    delete result;
    return nullptr;
  }
  return result;
}

void FlushMountMap() {
  Common::ScopedLock lock(&MountMapLock());
  for (auto& entry : MountMap()) {
    FileSystemMountHandler* handler = entry.second;
    // At exit nobody is left to hear of a failed write-back; the volume keeps
    // what reached it.
    Common::Error e = ScopedNewHandler::Run([handler] { handler->Flush(); });
    static_cast<void>(e);
  }
}

FileSystemMountHandler* FindMountedHandler(std::uint32_t key) {
  Common::ScopedLock lock(&MountMapLock());
  auto it = MountMap().find(key);
  return it == MountMap().end() ? nullptr : it->second;
}
