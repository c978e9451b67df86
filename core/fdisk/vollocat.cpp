/*
 * Resolves a directory to the disk extents of the volume that holds it. The directory first
 * answers a location request. A holder id in the answer leads straight to that holder's extents;
 * without one, the named computer turns the path into a volume index, opens the volume and asks
 * it. The layout byte comes from the volume's kind where that is software RAID or LVM, and
 * otherwise from the disk of the first extent.
 */
#include "core/fdisk/vollocat.h"

#include "core/fdisk/comput_l.h"
#include "core/fdisk/computer.h"
#include "core/fdisk/holder_ev.h"
#include "core/fdisk/queries.h"
#include "core/fdisk/stddisk.h"
#include "core/fdisk/volume.h"
#include "core/file/dir.h"
#include "messages/core_fdisk.h"

namespace {

// Volume kinds of vol_handler::VolGetLocations that are not partitions.
constexpr std::uint32_t kVolumeKindSoftRaid = 32;
constexpr std::uint32_t kVolumeKindLvm = 64;

}  // namespace

da_computer* FindLocationComputer(std::uint32_t computerId) {
  return computerId == 0 ? CurrentLocalComputer() : da_computer::FindById(computerId);
}

Common::Error SendLocationRequest(file_object* dir, PhysLocationRecord& request) {
  request = PhysLocationRecord();
  // LastError must tell about this request alone, so an error left from earlier work is cleared
  // first.
  dir->ClearError();
  dir->IOCTL(&request);
  return dir->LastError();
}

Common::Error GetVolLocationsByDir(i_dir* dir, std::vector<VolumeLocation>& locations, std::uint8_t& schemeByte) {
  locations.clear();
  schemeByte = 0;
  if (!dir) return Common::Error(CORVANE_HERE, Msg::Id::FdiskLocNoDir, Msg::FdiskLocNoDir);
  PhysLocationRecord request;
  if (Common::Error error = SendLocationRequest(dir, request); error.HasError()) {
    return Common::Error(CORVANE_HERE, Msg::Id::FdiskLocNoSystemPath, Msg::FdiskLocNoSystemPath).AddError(error);
  }

  if (request.holderId != 0) {
    // A file system the engine mounted itself names its holder; one that has
    // gone since is no volume any more.
    holder* h = FindHolderById(request.holderId);
    if (!h) return {};
    locations = LocationsOf(h);
    if (locations.empty()) return Common::Error(CORVANE_HERE, Msg::Id::FdiskLocNoVolumeLocations, Msg::FdiskLocNoVolumeLocations);
  } else {
    da_computer* computer = FindLocationComputer(request.computerId);
    if (!computer) return Common::Error(CORVANE_HERE, Msg::Id::FdiskLocNoMachine, Msg::FdiskLocNoMachine);
    std::uint32_t index = 0;
    if (Common::Error error = computer->SbGetVolIndexByDir(request.path, index); error.HasError()) {
      return Common::Error(CORVANE_HERE, Msg::Id::FdiskLocNoVolumeIndex, Msg::FdiskLocNoVolumeIndex).AddError(error);
    }
    // Index 0 means that no volume was found, even when the call itself succeeded.
    if (index == 0) return Common::Error(CORVANE_HERE, Msg::Id::FdiskLocNoVolumeIndex, Msg::FdiskLocNoVolumeIndex);
    vol_handler* volume = nullptr;
    if (Common::Error error = computer->SbOpenVolume(index, volume); error.HasError()) {
      // A failed open may still have handed out a volume, whose reference has to be dropped here.
      if (volume) volume->ReleaseRef();
      return Common::Error(CORVANE_HERE, Msg::Id::FdiskLocNoVolume, Msg::FdiskLocNoVolume).AddError(error);
    }
    if (!volume) return Common::Error(CORVANE_HERE, Msg::Id::FdiskLocNoVolume, Msg::FdiskLocNoVolume);
    std::uint32_t kind = 0;
    Common::Error error = volume->VolGetLocations(locations, kind);
    // Released before the error is looked at, so that both outcomes give the reference back.
    volume->ReleaseRef();
    if (error.HasError()) {
      locations.clear();
      return Common::Error(CORVANE_HERE, Msg::Id::FdiskLocNoVolumeLocations, Msg::FdiskLocNoVolumeLocations).AddError(error);
    }
    // The platform knows its disks by the library's id only.
    for (VolumeLocation& location : locations) {
      // A known disk number stands; when the library id matches no disk either, the number stays
      // 0.
      if (location.diskNumber != 0) continue;
      if (stddisk* disk = FindDiskById(computer, location.zero)) location.diskNumber = disk->GetDiskNumber();
    }
    if (kind == kVolumeKindSoftRaid) schemeByte = kSchemeByteSoftRaid;
    if (kind == kVolumeKindLvm) schemeByte = kSchemeByteLvm;
  }

  // Both ways arrive here. A byte set from the volume kind is kept, and without a matching disk it
  // stays 0.
  if (schemeByte == 0 && !locations.empty()) {
    if (stddisk* disk = FindDiskByNumber(locations.front().diskNumber)) {
      schemeByte = static_cast<std::uint8_t>(disk->GetSchemeCode());
    }
  }
  return {};
}

i_dir* OpenVolumeDirectoryHook(vol_handler*) { return nullptr; }
