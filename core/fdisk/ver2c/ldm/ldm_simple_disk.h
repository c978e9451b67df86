// The sector device of a dynamic volume: built from the volume's extents,
// kind and size, it makes a composed volume (one plex per LDM plex, one
// sub-disk per LDM subdisk) and passes every request to that volume's I/O.
// A volume whose kind has no I/O, whose size is 0 or whose composed volume
// cannot be built (a plex too small for the volume's size among the reasons)
// is still a device; its requests fail with 0x109001.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "core/fdisk/ver2c/devicemapper/plextor.h"
#include "core/fdisk/ver2c/engine_object.h"
#include "core/fdisk/ver2c/ldm/ldm_database.h"
#include "core/include/fdisk/ver2/simpdisk.h"
#include "core/include/fdisk/ver2c/simple_disk_restricted.h"

namespace Fdisk::DM {

using Fdisk::kPlexFlagNotSynced;
using Fdisk::kSubdiskFlagNotRebuilt;

// One subdisk of a volume as the LDM driver lists it.
struct LdmVolumeExtent {
  ObjectId diskId = 0;
  std::uint64_t start = 0;      // on the disk: public-region start + the subdisk's start when present
  std::uint64_t length = 0;
  std::uint64_t volOffset = 0;  // only orders the extents of a column
  std::uint32_t plexNumber = 0; // the number in the plex's name; 0 when it has none
  std::uint64_t plexRid = 0;    // tells plexes apart when their names carry no number
  std::uint32_t column = 0;
  std::uint64_t subdiskRid = 0;
  std::uint32_t plexFlags = 0;
  std::uint32_t subdiskFlags = 0;
  LdmDiskState diskState = LdmDiskState::kMissing;
  // Whether the subdisk the database describes lies inside its disk's public
  // region; a volume with one that does not is never given I/O, so that a
  // damaged record cannot send writes into the database or the partition table.
  bool insideRegion = true;
};

// Whether an extent serves I/O: its disk online (or foreign, or stalled for
// the kinds without redundancy), its copy synchronised, its column rebuilt.
bool LdmExtentPresent(const LdmVolumeExtent& extent, LdmVolumeKind kind);

class LdmSimpleDisk : public SimpleDisk {
 public:
  // `devices` gives the sector device of each disk that is present (not
  // owned); a disk without one is absent and reached through an offline
  // device, whose every request fails with 0x100403.
  LdmSimpleDisk(std::vector<LdmVolumeExtent> extents, LdmVolumeKind kind, std::uint64_t volSize,
                std::uint64_t chunk, const std::map<ObjectId, SimpleDisk*>& devices);

  Common::Error IoOp(std::uint32_t op, std::uint64_t firstSector, void* buffer, std::uint64_t count) override;

  // The composed volume's I/O; null when the device has none.
  FastPlextorIO* GetIO() const { return io_; }
  Plextor* GetPlextor() const { return holder_ ? &holder_->GetPlextor() : nullptr; }
  // The composed volume's id of the plex with that record RID.
  std::optional<std::uint32_t> PlexIdOf(std::uint64_t plexRid) const;
  // Why no composed volume was built (empty when one was, or the kind has none).
  const Common::Error& GetBuildError() const { return buildError_; }
  // Hands the composed volume's messages to `listener`, which the device
  // keeps alive as long as itself; nothing for a device without I/O.
  void AddListener(const std::shared_ptr<VolumeListener>& listener);
  // Asked before every write that is passed on: an error refuses the write
  // before any sector moves. The gate must live as long as the device.
  void SetWriteGate(std::function<Common::Error()> gate) { writeGate_ = std::move(gate); }

 private:
  void Build(std::vector<LdmVolumeExtent> extents, LdmVolumeKind kind, std::uint64_t volSize, std::uint64_t chunk,
             const std::map<ObjectId, SimpleDisk*>& devices);

  SimpleDiskRestricted offline_{nullptr, SimpleDiskRestricted::Offline};
  std::unique_ptr<PlextorHolder> holder_;
  FastPlextorIO* io_ = nullptr;
  Common::Error buildError_;
  std::function<Common::Error()> writeGate_;
  std::map<std::uint64_t, std::uint32_t> plexIds_;
};

}  // namespace Fdisk::DM
