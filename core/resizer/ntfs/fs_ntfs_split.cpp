// Files whose records no longer hold their run lists after the placement.
// Such a file is not split over new extension records: the placement gives
// its kept region up and packs every used cluster in order from cluster 0,
// which keeps consecutive clusters consecutive, so no run list grows. The
// record patches stay the place where rewritten record images wait until
// the data has moved.
#include <algorithm>

#include "core/resizer/ntfs/ntfs_processor.h"

namespace resizer {

void NTFSProcessor::SplitFile(std::uint64_t reference) {
  (void)reference;  // the file is not split: the caller falls back to packing every cluster
  throw FullCopyingRequired(CORVANE_HERE);
}

bool NTFSProcessor::HasRecordPatch(std::uint32_t n) const {
  return std::any_of(recordPatches_.begin(), recordPatches_.end(),
                     [n](const RecordPatch& p) { return p.recordNumber == n; });
}

void NTFSProcessor::ClearPatches() { recordPatches_.clear(); }

std::uint64_t NTFSProcessor::PatchedSectors() const {
  const std::uint64_t spr = std::max<std::uint32_t>(1, fileRecordSize_ / sectorSize_);
  return recordPatches_.size() * spr;
}

void NTFSProcessor::WritePatches() {
  NTFSProcessor& d = *resizeDestination_;
  for (const RecordPatch& p : recordPatches_) d.WriteFileRecord(p.image, p.recordNumber);
}

}  // namespace resizer
