// Which way an LDM change takes: the group's own database, or one of the
// two Windows services that edit dynamic disks. A service is started the
// first time a change would go to it; where none can start (no such
// service exists beside this engine unless a test installs one) the change
// is made on the database itself.
#include <atomic>

#include "core/fdisk/ver2c/ldm/ldm_platform.h"
#include "core/fdisk/ver2c/ldm/ldm_trace.h"
#include "core/fdisk/ver2c/ldm/ldm_win_api.h"
#include "core/fdisk/ver2c/ldm/ldm_windows_ways.h"
#include "core/fdisk/ver2c/ldm/ps_ldm_driver.h"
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

std::vector<LdmAutoExtent> WayExtentsOf(const LdmWayRequest& request) {
  std::vector<LdmAutoExtent> out;
  for (const auto& d : request.disks) out.push_back({d.rid, d.size, 0, 0});
  return out;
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
  if (++vdsWayStarts > 1) return kLdmWayVds;  // another driver of the process started it
  if (!ConnectVirtualDiskService()) {
    --vdsWayStarts;
    return kLdmWayOwnDatabase;
  }
  vdsWayStarted_ = true;
  static_cast<void>(ldm_.BindVds());  // what stays unbound is refused below
  return kLdmWayVds;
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
    if (way == kLdmWayWindows) LdmTraceF("WAY: WIN");
  }
  if (way == kLdmWayOwnDatabase) LdmTraceF("WAY: OWN DATABASE");
  return way;
}

}  // namespace Fdisk
