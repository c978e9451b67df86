// Which way an LDM change takes: the group's own database, or one of the
// two Windows services that edit dynamic disks, and the driver's
// operations handed to the chosen service. A service is started the first
// time a change would go to it; where none can start (no such service
// exists beside this engine unless a test installs one) the change is made
// on the database itself.
#include <atomic>

#include "core/fdisk/ver2c/ldm/ldm_platform.h"
#include "core/fdisk/ver2c/ldm/ldm_trace.h"
#include "core/fdisk/ver2c/ldm/ldm_win_api.h"
#include "core/fdisk/ver2c/ldm/ldm_windows_ways.h"
#include "core/fdisk/ver2c/ldm/ps_ldm_driver.h"
#include "core/include/fdisk/ver2c/named_var_keys.h"
#include "core/include/fdisk/ver2c/named_vars_tools.h"
#include "messages/core_fdisk_ver2c_ldm.h"

namespace Fdisk {

namespace {

constexpr std::uint32_t kServicesHandleGpt = 0x08;
constexpr std::uint32_t kWindowsWayUsable = 0x10;
constexpr std::uint32_t kVdsWayUsable = 0x20;

// Starts of each service in this process, shared by every driver.
std::atomic<int> winWayStarts{0};
std::atomic<int> vdsWayStarts{0};

std::uint32_t PlatformWord() {
  try {
    return LdmPlatformFlags();
  } catch (const Common::Error&) {
    return 0;  // a system that cannot be asked offers no Windows way
  }
}

bool GroupHasGpt(const LdmDgAccess* group) { return group && group->HasGptDisk(); }

// The dynamic-disk service with its configuration library, and the Virtual
// Disk Service: each is started through its stand-in, which knows none
// unless a test installed it.
bool StartConfigurationLibrary(LdmComputer& computer) { return !LdmWinInitExt(computer).HasError(); }

bool ConnectVirtualDiskService() {
  if (VdsServiceAccess::Instance().Connect() == 0) return true;
  VdsServiceAccess::Destroy();
  return false;
}

std::vector<LdmAutoExtent> WayExtentsOf(const LdmWayRequest& request) { return LdmAutoExtentsOf(request.disks); }

// The configuration library takes no volume or disk on a disk Windows
// refuses to change.
bool WinCanTake(const LdmWayRequest& request) {
  if (!request.group) return true;
  if (request.volume && !request.group->HasNoForeignDisk(*request.volume)) return false;
  return request.group->HasNoForeignDisk(WayExtentsOf(request));
}

// The Virtual Disk Service takes a volume and disks only through the ids it
// bound to them, and no disk Windows refuses to change.
bool VdsCanTake(const LdmWayRequest& request) {
  if (!request.group) return false;
  const std::vector<LdmAutoExtent> extents = WayExtentsOf(request);
  if (!request.group->HasNoForeignDisk(extents)) return false;
  if (request.volume && !request.group->HasNoForeignDisk(*request.volume)) return false;
  if (request.volume && !request.group->IsVolumeBoundToVds(*request.volume)) return false;
  return request.group->AreExtentDisksBoundToVds(extents);
}

}  // namespace

std::vector<LdmAutoExtent> LdmAutoExtentsOf(const std::vector<LdmOpRequest>& disks) {
  std::vector<LdmAutoExtent> out;
  for (const auto& d : disks) out.push_back({d.rid, d.size, 0, 0});
  return out;
}

bool LdmWayRequest::IsPlatformCapable(std::uint32_t platformWord) const {
  if (platformWord & kServicesHandleGpt) return capable;
  if (GroupHasGpt(group) || GroupHasGpt(otherGroup) || (disk && disk->IsGpt())) return false;
  return capable;
}

Common::Error LdmWayError(int way) {
  if (way == kLdmWayNotPossible) return Common::Error(CORVANE_HERE, Msg::Id::LdmWayNotPossible, Msg::LdmWayNotPossible);
  if (way == kLdmWayOtherServiceInUse) return Common::Error(CORVANE_HERE, Msg::Id::LdmWayInUse, Msg::LdmWayInUse);
  return Common::Error();
}

int PSLdmDriver::PreselectWay(const LdmWayRequest& request) const {
  const std::uint32_t word = PlatformWord();
  if (!(word & (kVdsWayUsable | kWindowsWayUsable))) return kLdmWayOwnDatabase;
  if (request.otherGroup && request.otherGroup->IsRoot()) return kLdmWayNotPossible;
  if (request.group && !request.group->IsRoot()) return kLdmWayOwnDatabase;
  if (!request.group) {
    for (const auto& g : ldm_.GetGroups())
      if (g->IsRoot()) return kLdmWayOwnDatabase;
  }
  if (!request.IsPlatformCapable(word)) return kLdmWayNotPossible;
  return (word & kVdsWayUsable) ? kLdmWayVds : kLdmWayWindows;
}

int PSLdmDriver::InitWinWay() {
  if (winWayStarts++ > 0) return kLdmWayWindows;
  LdmTraceF("Try INIT WINDOWS LDM: WIN WAY");
  if (!StartConfigurationLibrary(ldm_)) {
    --winWayStarts;
    return kLdmWayOwnDatabase;
  }
  winWayStarted_ = true;
  return kLdmWayWindows;
}

int PSLdmDriver::InitVdsWay() {
  if (++vdsWayStarts > 1) {
    // Started before in this process: bound afresh to this driver's disks,
    // and given up when the connection no longer answers.
    return ldm_.RebindVds().HasError() ? kLdmWayOwnDatabase : kLdmWayVds;
  }
  if (!ConnectVirtualDiskService()) {
    --vdsWayStarts;
    return kLdmWayOwnDatabase;
  }
  vdsWayStarted_ = true;
  static_cast<void>(ldm_.BindVds());  // what stays unbound is refused below
  return kLdmWayVds;
}

void PSLdmDriver::ResetWayStartsForTesting() {
  winWayStarts = 0;
  vdsWayStarts = 0;
}

int PSLdmDriver::SelectLdmOperationWay(const LdmWayRequest& request) {
  int way = PreselectWay(request);
  const bool vdsStartedBefore = vdsWayStarted_;
  if (way == kLdmWayVds) {
    if (winWayStarted_) {
      way = kLdmWayOtherServiceInUse;
    } else if (!vdsWayStarted_) {
      LdmTraceF("FORCE INIT WINDOWS VDS");
      way = InitVdsWay();
    }
    if (way == kLdmWayVds) {
      // Bound afresh unless the connection was made just now (and bound);
      // what stays unbound is refused.
      const bool boundJustNow = vdsWayStarted_ && !vdsStartedBefore;
      if (!boundJustNow) static_cast<void>(ldm_.RebindVds());
      if (!VdsCanTake(request))
        throw Common::Error(CORVANE_HERE, Msg::Id::LdmVolumeIoUnsupported, Msg::LdmWayCannotTake);
      LdmTraceF("WAY: VDS");
    }
  } else if (way == kLdmWayWindows) {
    if (vdsWayStarted_) {
      way = kLdmWayOtherServiceInUse;
    } else if (!winWayStarted_) {
      LdmTraceF("FORCE INIT WINDOWS LDM");
      way = InitWinWay();
    }
    if (way == kLdmWayWindows) {
      if (!WinCanTake(request))
        throw Common::Error(CORVANE_HERE, Msg::Id::LdmVolumeIoUnsupported, Msg::LdmWayCannotTake);
      LdmTraceF("WAY: WIN");
    }
  }
  if (way == kLdmWayOwnDatabase) LdmTraceF("WAY: OWN DATABASE");
  return way;
}

// --- The driver's operations through a service ----------------------------

std::optional<Common::Result> PSLdmDriver::CreateThroughService(LdmDgAccess& group, const LdmCreateRequest& create,
                                                                const std::string& hint, const NamedVars::Bag& params) {
  using NamedVars::GetOrDefault;
  // A volume placed strictly, or asked for on the database itself, never
  // goes to a service.
  if (create.retaining || GetOrDefault<bool>(params, Keys::kForceRawMode, false)) return std::nullopt;
  const std::vector<LdmAutoExtent> extents = LdmAutoExtentsOf(create.disks);
  // The size the checks round is the one a service gets; the own database
  // keeps the size asked for.
  std::uint64_t size = create.size;
  const bool align = GetOrDefault<bool>(params, Keys::kAutomaticAlign, true);
  if (const Common::Error refused =
          group.WinCheckCreateVolume(create.kind, size, create.mirrors, create.stripe, extents, PlatformWord(), align);
      refused.HasError()) {
    LdmTraceF("CreatePortion(): Windows would refuse the volume (0x%X): own database", refused.GetCode());
    return std::nullopt;
  }
  // A plan, or a driver whose layer the system no longer knows as it is,
  // leaves the volume to the own database.
  if (!GetOrDefault<bool>(params, Keys::kRealOperation, false) || !inSync_) return std::nullopt;
  int way = winWayStarted_ ? kLdmWayOwnDatabase : InitVdsWay();
  if (way != kLdmWayVds && !vdsWayStarted_) way = InitWinWay();
  if (way != kLdmWayVds && way != kLdmWayWindows) return std::nullopt;

  std::uint64_t identity = 0;
  if (way == kLdmWayWindows) {
    if (Common::Error e = group.WinCreateVolume(create.kind, size, extents, &identity); e.HasError()) throw e;
    LdmTraceF("CreatePortion(): Volume Luid = %d", static_cast<int>(identity));
  } else {
    std::vector<LdmAutoExtent> vdsExtents = extents;
    // Each copy of a mirror is the whole volume.
    if (create.kind == LdmVolumeKind::kMirrored)
      for (auto& e : vdsExtents) e.size = size;
    if (Common::Error e = group.VdsCreateVolume(create.kind, vdsExtents, &identity); e.HasError()) {
      LdmTraceF("CREATE VOLUME: VdsCreateVolume() failed");
      throw e;
    }
  }
  BuildPortions();
  if (!hint.empty()) {
    LdmTraceF("SET DRIVE HINT");
    const LdmVblkRecord* volume = group.FindVolumeByIdentity(identity);
    if (!volume) {
      LdmTraceF("CreatePortion(): Failed to find volume record for set drive hint");
      throw Common::Error(CORVANE_HERE, Msg::Id::LdmVolumeIoUnsupported, Msg::LdmVolumeIoUnsupported);
    }
    Common::Error e;
    if (way == kLdmWayWindows) {
      e = group.WinSetDriveHint(*volume, hint);
    } else if (hint.front() != ' ') {
      e = group.VdsSetDriveHint(*volume, hint);  // a hint that starts blank asks for no letter
    }
    if (e.HasError()) throw e;
    BuildPortions();
  }
  return Common::Result{static_cast<std::int32_t>(identity), Common::Error()};
}

int PSLdmDriver::ChooseDeleteWay(const LdmWayRequest& request, bool real) {
  if (real) return SelectLdmOperationWay(request);
  // A plan must not reach a service: that would delete the volume on the
  // disks before the operation is carried out.
  const int way = PreselectWay(request);
  return way == kLdmWayNotPossible ? way : kLdmWayOwnDatabase;
}

Common::Error PSLdmDriver::DeleteThroughService(int way, LdmDgAccess& group, const LdmVblkRecord& volume) {
  return way == kLdmWayWindows ? group.WinDeleteVolume(volume) : group.VdsDeleteVolume(volume);
}

bool PSLdmDriver::ChangesThroughWindows(bool windowsLdm, bool real,
                                        const std::function<Common::Error(std::uint32_t)>& check) {
  if (!windowsLdm) return false;
  if (check) {
    if (const Common::Error refused = check(PlatformWord()); refused.HasError()) {
      LdmTraceF("ChangePortion(): Windows would refuse the change (0x%X): own database", refused.GetCode());
      return false;
    }
  }
  if (!real || vdsWayStarted_) return false;
  return winWayStarted_ || InitWinWay() == kLdmWayWindows;
}

Common::Error PSLdmDriver::ConvertThroughService(int way, LdmDgAccess*& group, LdmDisk& disk, bool keepPartitions) {
  const bool first = group == nullptr;
  Common::Error e;
  if (way == kLdmWayWindows) {
    e = first ? ldm_.WinConvertFirstDiskToDynamic(disk) : group->WinConvertDiskToDynamic(disk, keepPartitions);
  } else {
    e = first ? ldm_.VdsConvertDiskToDynamicFromScratch(disk) : group->VdsConvertDisk(disk);
  }
  if (e.HasError()) return e;
  // The first disk made a group: the disk is read again and joins it. (No
  // desktop runs beside this engine to be told that volumes arrived.)
  if (first) {
    static_cast<void>(ldm_.AddDisk(disk));
    if (!ldm_.GetGroups().empty()) group = ldm_.GetGroups().front().get();
  }
  return {};
}

Common::Error PSLdmDriver::ConvertToBasicThroughWindows(LdmDisk& disk) {
  if (vdsWayStarted_ || (!winWayStarted_ && InitWinWay() != kLdmWayWindows)) return LdmWayError(kLdmWayNotPossible);
  if (!disk.GetGroup()) return Common::Error(CORVANE_HERE, Msg::Id::LdmDiskNotInGroup, Msg::LdmDiskNotInGroup);
  return disk.GetGroup()->WinConvertDiskToBasic(disk);
}

}  // namespace Fdisk
