// A composed volume described by a volume layout record, as a disk of the
// classic model: the factory builds the volume (one plex per plex record,
// one sub-disk per member, on the classic disks the members name) and the
// disk (DMStdDisk) whose transfers go to the volume's I/O.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/codec/volume_layout_codec.h"
#include "core/common/error.h"
#include "core/fdisk/stddisk.h"
#include "core/fdisk/ver2c/devicemapper/plextor.h"

class CompositeVolumeFactory {
 public:
  class DMStdDisk;

  // Where each sub-disk of the first plex lies in its data columns.
  struct StripeEntry {
    std::uint64_t firstSector = 0;
    std::uint64_t length = 0;
    std::uint64_t columnPosition = 0;
    std::uint32_t diskNumber = 0;
    bool operator==(const StripeEntry&) const = default;
  };
  struct StripeMap {
    std::uint32_t dataColumns = 0;
    std::uint64_t granularity = 0;
    std::vector<StripeEntry> entries;
  };

  // The classic disks the members name, under their engine numbers, and
  // each member's disk number rewritten to that engine number. A member is
  // looked up by its identity when it carries one, else by its number; a
  // member whose disk is not found is marked missing (0xFFFFFFFF, not
  // present), so that the volume never reaches a disk the record does not
  // really name. The first disk filed under a number stays.
  static Fdisk::DM::DiskMap BuildDiskMap(Codec::VolumeLayout& layout);
  // The composed volume of a record; 0x100170 for a damaged record, 0x102C07
  // (as the cause) for plexes that cannot serve the volume's size.
  static Common::Error BuildVolume(std::span<const std::uint8_t> record,
                                   std::unique_ptr<Fdisk::DM::PlextorHolder>& out);
  // The disk over a built volume: its last sector volumeSize - 1, the given
  // sector size, 255 heads.
  static std::unique_ptr<DMStdDisk> CreateDisk(std::unique_ptr<Fdisk::DM::PlextorHolder> volume,
                                               std::uint64_t volumeSize, std::uint32_t sectorSize);
};

class CompositeVolumeFactory::DMStdDisk : public stddisk {
 public:
  explicit DMStdDisk(std::unique_ptr<Fdisk::DM::PlextorHolder> volume);
  ~DMStdDisk() override;

  Common::Error GetFlag(std::uint8_t& out) override {
    out = 1;
    return {};
  }
  // The composed volume's I/O; a transfer past the volume's end is refused
  // before any sector moves. A member of a mirror or RAID-5 volume that
  // fails is recorded by the database's listener when the volume has one
  // (SetFailuresRecorded). Without it nothing marks the failed copy out of
  // date, so a later reader could take it for current: the write that met
  // the failure reports it (0x100173), and every later write is refused
  // before it starts.
  Common::Error OpInt(std::uint32_t op, std::uint64_t firstSector, void* buffer, std::uint64_t count) override;
  // Built on the first call and kept; none for a volume without plexes,
  // sub-disks, plex I/O or data columns.
  const StripeMap* GetStripeMap();

  Fdisk::DM::PlextorHolder& Volume() { return *volume_; }
  // The volume's failed members are recorded where the volume is described
  // (a listener of the database sees them): its writes go on as on the
  // database's own device instead of being refused.
  void SetFailuresRecorded() { watch_.reset(); }
  // Asked before every write: an error refuses the write before any sector
  // moves. The gate must live as long as the disk.
  void SetWriteGate(std::function<Common::Error()> gate) { writeGate_ = std::move(gate); }

 private:
  class MemberFailureWatch;

  std::unique_ptr<Fdisk::DM::PlextorHolder> volume_;
  // Set for a volume with more than one copy of its data (or parity).
  std::shared_ptr<MemberFailureWatch> watch_;
  std::function<Common::Error()> writeGate_;
  std::optional<StripeMap> stripeMap_;
  bool stripeMapBuilt_ = false;
};

namespace Fdisk::Old {

// Gives the listener that records a failed member of a record's composed
// volume in the database that describes the volume (as the database's own
// device does), or null when no database known to it has the volume.
using ComposedVolumeWatch = std::function<std::shared_ptr<Fdisk::DM::VolumeListener>(const Codec::VolumeLayout&,
                                                                                      Fdisk::DM::Plextor&)>;
// Installed by the LDM driver; an empty one removes it.
void SetComposedVolumeWatch(ComposedVolumeWatch watch);
// A watch's listener that also has its say before each write of the
// composed volume (it records members on absent disks as out of date
// first): an error refuses the write.
class ComposedWriteGate {
 public:
  virtual ~ComposedWriteGate() = default;
  virtual Common::Error BeforeWrite() = 0;
};

}  // namespace Fdisk::Old

// The disk of a record for the classic model's mapped volumes (installed as
// its factory): the volume's disk, size and GUID. The volume gets the
// installed watch's listener when there is one.
struct MappedVolume;
Common::Error BuildMappedDisk(std::span<const std::uint8_t> layoutRecord, MappedVolume& out);
