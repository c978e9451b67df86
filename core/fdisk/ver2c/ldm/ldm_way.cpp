// Which way an LDM change takes: the group's own database, or one of the
// two Windows services that edit dynamic disks. No such service runs beside
// this engine, so a change that would go to one is made on the database
// itself; a group Windows uses as its own is left to Windows only where
// the platform says a service must make the change.
#include <atomic>

#include "core/fdisk/ver2c/ldm/ldm_platform.h"
#include "core/fdisk/ver2c/ldm/ldm_trace.h"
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

// The dynamic-disk service and its configuration library, and the Virtual
// Disk Service: neither exists on the systems this engine runs on.
bool StartConfigurationLibrary() { return false; }
bool ConnectVirtualDiskService() { return false; }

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
  if (!StartConfigurationLibrary()) {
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
  return kLdmWayVds;
}

int PSLdmDriver::SelectLdmOperationWay(const LdmWayRequest& request) {
  int way = PreselectWay(request);
  if (way == kLdmWayVds) {
    if (winWayStarted_) {
      way = kLdmWayOtherServiceInUse;
    } else if (!vdsWayStarted_) {
      LdmTraceF("FORCE INIT WINDOWS VDS");
      way = InitVdsWay();
    }
    if (way == kLdmWayVds) {
      // The service takes a volume and disks only through the object ids it
      // bound to them, and none is bound to these records.
      throw Common::Error(CORVANE_HERE, Msg::Id::LdmVolumeIoUnsupported, Msg::LdmWayCannotTake);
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
