// resizer::ReFSProcessor (kind 11): ReFS volumes of major version 3 moved to
// another place without a change of size.
//
// The processor checks the boot sector, then reads the volume's own
// metadata: a superblock (the copy at cluster n - 3, else the one at n - 2),
// the newest valid checkpoint and its 13 root references, the container
// table that maps virtual cluster numbers to physical ones, the object table
// (for the volume information and its label) and the cluster allocator's
// table, whose records give the free count and the used-cluster bitmap.
// Every tree node's checksum is checked, and a tree deeper than 32 levels
// (a child reference that leads back up) is refused. The copy is the
// copy-only base's; after it the boot sector is written again to the
// volume's last sector, the place of its backup.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <unordered_set>
#include <vector>

#include "core/resizer/generic/copy_only.h"
#include "core/resizer/library/bitmap.h"
#include "core/resizer/refs/refs_nodes.h"

namespace resizer {

class ReFSProcessor : public NoResizeFSProcessor {
 public:
  static constexpr std::uint32_t kReferenceBytes = 48;
  static constexpr std::uint32_t kRootReferences = 13;
  static constexpr std::uint32_t kMaxTreeDepth = 32;

  std::uint32_t GetType() const override;
  void ReadSuperblock() override;
  void ReadControlStructures(std::uint32_t mode, const PartitionParameters* source) override;
  void Resize(FSProcessor& source) override;
  // One bit per cluster, set = used; clusters no allocator record covers
  // count as used.
  void GetBitmap(Bitmap& bitmap) override;

  std::uint32_t ClustersPerBand() const { return clustersPerBand_; }

  // Answers true to stop the walk.
  using RowVisitor = std::function<bool(const refs::NodeRow&)>;

 private:
  using Reference = std::array<std::uint8_t, kReferenceBytes>;
  // The clusters of the block a reference names (1 to 4), checked.
  std::uint32_t ValidateReference(std::span<const std::uint8_t> reference, bool physical) const;
  std::uint64_t PhysicalCluster(std::uint64_t cluster, bool physical) const;
  // Reads and checks a superblock or checkpoint cluster; false when it is
  // not a valid one.
  bool ReadSelfReferencedBlock(std::uint64_t cluster, const char* magic, std::uint32_t selfLocatorAt,
                               std::uint32_t minimumOffset, AlignedBuffer& buffer);
  bool ChecksumMatches(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> reference) const;
  // Walks the tree of `reference` (table `table`) depth first in key order;
  // true when the visitor asked to stop.
  bool Traverse(std::span<const std::uint8_t> reference, std::uint32_t table, bool physical,
                const RowVisitor& visit, std::uint32_t depth = 0);
  // Walks the cluster allocator's records in order: first cluster, count,
  // free count and the value (bits from byte 24).
  void WalkAllocator(const std::function<void(std::uint64_t first, std::uint64_t count, std::uint16_t free,
                                              std::span<const std::uint8_t> value)>& record);
  void LoadContainers();
  void FindVolumeInformation(Reference& volumeInformation);

  std::uint32_t clustersPerBand_ = 0;
  // The nodes (first cluster, physical flag) the current walk has read: a
  // node reached twice is a damaged tree (and would make the walk exponential).
  std::unordered_set<std::uint64_t> walkedNodes_;
  std::array<Reference, kRootReferences> roots_{};
  std::vector<std::uint64_t> containerStarts_;
};

}  // namespace resizer
