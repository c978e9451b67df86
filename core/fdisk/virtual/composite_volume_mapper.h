// Change tracking of a volume made of extents on several member disks (a
// spanned or striped volume): the members' changed sectors mapped into
// sectors of the volume, and the volume's tracking name built from the
// members' names.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/fdisk/ver2/snapshot_volume.h"

namespace VirtualDisks {

class EmulatedComputerReader;

struct CompositeExtent {
  std::uint64_t firstSector = 0;  // on its member
  std::uint64_t sectorCount = 0;
  // Where the extent lies in its column's data, in sectors; a spanned
  // volume counts on from the extents before it.
  std::uint64_t offset = 0;
  std::uint32_t member = 0;  // the member's disk number in the reader
  std::uint32_t reserved = 0;
};

struct CompositeLayout {
  std::uint32_t columnCount = 0;  // 0: the layout cannot be tracked
  std::uint64_t stripeSize = 0;   // in sectors
  std::vector<CompositeExtent> extents;
};

class CompositeVolumeMapper {
 public:
  virtual ~CompositeVolumeMapper() = default;
  // One line per extent, joined by line feeds: "first,count,member name".
  // Empty when a member cannot be opened or has no name.
  virtual std::string GetTrackingId() = 0;
  // The volume's ranges changed since the state named `since` (a tracking
  // name of the same layout) inside `window`, relative to the window's start,
  // sorted, overlapping ones merged.
  virtual Common::Error GetChangedSectors(const std::string& since, Fdisk::SectorRange window,
                                          std::vector<Fdisk::SectorRange>& changed) = 0;

  // A mapper over a copy of the layout whose members the reader opens by
  // disk number (second key 0). Replaces `mapper` on success. A layout with no
  // column, no stripe size or sizes past 64 bits gives 0x10200C; one with no
  // extent 0x101C06.
  static Common::Error Create(const CompositeLayout& layout, EmulatedComputerReader& members,
                              std::unique_ptr<CompositeVolumeMapper>& mapper);
};

}  // namespace VirtualDisks
