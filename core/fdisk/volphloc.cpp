/*
 * Finds the extents on which a volume's boot sector can be activated, as extents of model disks.
 * GetVolActivatablePhysLocations gets the volume's extents from its holder if there is one, else
 * through the directory's location request and the platform's volume, and hands them to
 * GetVolPhysLocationsByVolLocs. That function decides whether several extents are acceptable, with
 * the help of a mirror test shared by the whole program, and looks up the disks.
 */
#include "core/fdisk/comput_l.h"
#include "core/fdisk/computer.h"
#include "core/fdisk/holder_ev.h"
#include "core/fdisk/queries.h"
#include "core/fdisk/stddisk.h"
#include "core/fdisk/vollocat.h"
#include "core/fdisk/volume.h"
#include "core/file/dir.h"
#include "messages/core_fdisk.h"

namespace {

// Null until SetLdmMirrorTest is called; IsLdmMirror then answers success with `mirror` false.
Fdisk::Old::LdmMirrorTest g_mirrorTest = nullptr;

}  // namespace

namespace Fdisk::Old {

void SetLdmMirrorTest(LdmMirrorTest test) { g_mirrorTest = test; }

// A null holder goes to the installed test too: it answers that no type can
// be told for it, rather than letting a volume of several extents pass as a
// volume of one.
Common::Error IsLdmMirror(holder* volume, bool& mirror) {
  mirror = false;
  if (!g_mirrorTest) return {};
  return g_mirrorTest(volume, mirror);
}

}  // namespace Fdisk::Old

Common::Error GetVolPhysLocationsByVolLocs(da_computer* computer, holder* volume, const VolumeLocation* locations,
                                           std::size_t count, const char16_t*,
                                           std::vector<PhysLocation>& physLocations) {
  physLocations.clear();
  // A null pointer is an error even with count 0, whereas a valid pointer with count 0 succeeds
  // with an empty list.
  if (!locations) return Common::Error(CORVANE_HERE, Msg::Id::FdiskLocNoVolumeLocations, Msg::FdiskLocNoVolumeLocations);
  if (count == 0) return {};
  // A boot sector is written to one place; a volume spread over several is
  // acceptable only when every side is a whole copy, as in a mirror.
  if (count > 1) {
    // The mirror test is asked for the local computer only, so several extents elsewhere are
    // refused before it.
    if (!IsLocalComputer(computer)) return Common::Error(CORVANE_HERE, Msg::Id::FdiskLocLdmType, Msg::FdiskLocLdmType);
    bool mirror = false;
    if (Common::Error error = Fdisk::Old::IsLdmMirror(volume, mirror); error.HasError()) return error;
    if (!mirror) return Common::Error(CORVANE_HERE, Msg::Id::FdiskLocNotActivatable, Msg::FdiskLocNotActivatable);
  }
  for (std::size_t i = 0; i < count; ++i) {
    const VolumeLocation& location = locations[i];
    stddisk* disk = FindDiskByNumber(location.diskNumber);
    // The disk number goes first; the library id serves extents whose number is 0 or names no
    // disk.
    if (!disk) disk = FindDiskById(computer, location.zero);
    if (!disk) return Common::Error(CORVANE_HERE, Msg::Id::FdiskLocNoMachine, Msg::FdiskLocNoMachine);
    physLocations.push_back({disk, location.firstSector, location.sectorCount});
  }
  return {};
}

Common::Error GetVolActivatablePhysLocations(i_dir* dir, std::vector<PhysLocation>& physLocations) {
  physLocations.clear();
  if (holder* h = FindHolderByLocation(dir)) {
    const std::vector<HolderLocation> own = LocationsOf(h);
    // A holder without extents is passed on as a null pointer and so ends in an error, unlike the
    // empty platform volume further down.
    return GetVolPhysLocationsByVolLocs(h->GetComputer(), h, own.empty() ? nullptr : own.data(), own.size(), nullptr,
                                        physLocations);
  }
  if (!dir) return Common::Error(CORVANE_HERE, Msg::Id::FdiskLocNoDir, Msg::FdiskLocNoDir);
  PhysLocationRecord request;
  if (Common::Error error = SendLocationRequest(dir, request); error.HasError()) {
    return Common::Error(CORVANE_HERE, Msg::Id::FdiskLocNoSystemPath, Msg::FdiskLocNoSystemPath).AddError(error);
  }
  da_computer* computer = FindLocationComputer(request.computerId);
  if (!computer) return Common::Error(CORVANE_HERE, Msg::Id::FdiskLocNoMachine, Msg::FdiskLocNoMachine);
  std::uint32_t index = 0;
  if (Common::Error error = computer->SbGetVolIndexByDir(request.path, index); error.HasError()) return error;
  vol_handler* volume = nullptr;
  if (Common::Error error = computer->SbOpenVolume(index, volume); error.HasError()) {
    if (volume) volume->ReleaseRef();
    return error;
  }
  if (!volume) return Common::Error(CORVANE_HERE, Msg::Id::FdiskLocNoVolume, Msg::FdiskLocNoVolume);
  std::vector<VolumeLocation> locations;
  std::uint32_t kind = 0;
  Common::Error error = volume->VolGetLocations(locations, kind);
  volume->ReleaseRef();
  if (error.HasError()) return error;
  if (locations.empty()) return {};
  // No holder is known on this way. Several extents are thus judged with a null holder and, while
  // no mirror test is installed, refused as not activatable.
  return GetVolPhysLocationsByVolLocs(computer, nullptr, locations.data(), locations.size(), request.path,
                                      physLocations);
}
