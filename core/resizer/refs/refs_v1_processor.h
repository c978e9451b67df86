// resizer::ReFSv1Processor (kind 12): ReFS volumes of major version 1 moved
// to another place without a change of size.
//
// Version 1 keeps its metadata in 16 KiB pages addressed physically (four per
// 64 KiB cluster), references of 24 bytes protected by CRC-64, six root
// references, and a cluster allocator whose records count quarter clusters
// and mark used clusters. The processor checks the boot sector, a superblock
// page (4n - 3, else 4n - 2), the newest valid checkpoint, the object table,
// the volume information (the label) and the allocator's table. A cluster no
// allocator record covers is copied (the free count still counts it free):
// what the allocator does not describe is kept rather than lost. Trees deeper
// than 32 levels are refused.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <unordered_set>

#include "core/resizer/generic/copy_only.h"
#include "core/resizer/library/bitmap.h"
#include "core/resizer/refs/refs_nodes.h"

namespace resizer {

class ReFSv1Processor : public NoResizeFSProcessor {
 public:
  static constexpr std::uint32_t kPageBytes = 16384;
  static constexpr std::uint32_t kReferenceBytes = 24;
  static constexpr std::uint32_t kRootReferences = 6;
  static constexpr std::uint32_t kMaxTreeDepth = 32;

  std::uint32_t GetType() const override;
  void ReadSuperblock() override;
  void ReadControlStructures(std::uint32_t mode, const PartitionParameters* source) override;
  void Resize(FSProcessor& source) override;
  void GetBitmap(Bitmap& bitmap) override;

 private:
  using Reference = std::array<std::uint8_t, kReferenceBytes>;
  using RowVisitor = std::function<bool(const refs::NodeRow&)>;
  std::uint64_t Pages() const { return std::uint64_t{blockCount_} * 4; }
  void ValidateReference(std::span<const std::uint8_t> reference) const;
  void ReadPage(std::uint64_t page, AlignedBuffer& buffer);
  bool ReadSelfReferencedPage(std::uint64_t page, std::uint32_t locatorAt, std::uint32_t minimumOffset,
                              AlignedBuffer& buffer);
  bool Traverse(std::span<const std::uint8_t> reference, std::uint32_t table, const RowVisitor& visit,
                std::uint32_t depth = 0);
  // The allocator's records in order: first cluster, cluster count, bits.
  void WalkAllocator(
      const std::function<void(std::uint64_t first, std::uint64_t count, std::span<const std::uint8_t> bits)>& record);

  std::array<Reference, kRootReferences> roots_{};
  // The pages the current walk has read: a page reached twice is a damaged
  // tree (and would make the walk exponential).
  std::unordered_set<std::uint64_t> walkedPages_;
};

}  // namespace resizer
