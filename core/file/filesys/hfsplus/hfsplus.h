// The metadata of a mounted HFS+ or HFSX volume and the mount steps that
// build it: the first raw look at the header, both header copies, and the
// driver's read-only flag and clean mask.
#pragma once

#include <memory>

#include "core/file/filesys/hfsplus/hfsplus_fork_files.h"
#include "core/file/filesys/hfsplus/hfsplus_special_file_with_btree.h"
#include "core/file/filesys/hfsplus/hfsplus_volume_header.h"

namespace hfsplus {

// The objects that hold a volume's metadata.
struct HFSPlusMetadata {
  std::unique_ptr<HFSPlusJournal> journal;
  std::unique_ptr<HFSPlusVolumeHeader> primary;
  std::unique_ptr<HFSPlusVolumeHeader> alternate;
  std::unique_ptr<AllocationFile> allocation;
  // The B-tree files (OpenBTreeFiles); they go before what they use.
  std::unique_ptr<ExtentsOverflowFile> extents;
  std::unique_ptr<CatalogFile> catalog;
  std::unique_ptr<AttributesFile> attributes;
};

// The mount steps on `volume` (its driver set): read-only from the request,
// clean mask 0 and no replay items, the raw header checked, the journal of a
// journaled volume opened (and replayed into memory), then both copies built
// from what the journal shows (either can make the volume read-only), then
// the allocation file (its bitmap from `allocationImage` when given, else
// loaded later with LoadBitmap).
// Devices with sectors above 1024 bytes hold the header inside a sector and
// are refused (0x4000E). A header or journal the format does not allow is
// 0x4000D. Nothing is written but an initialised journal. The context points
// at the journal, which lives as long as the result.
HFSPlusMetadata OpenMetadata(VolumeContext& volume, bool readOnlyRequest,
                             const std::uint8_t* allocationImage = nullptr, std::uint64_t imageBytes = 0);

}  // namespace hfsplus
