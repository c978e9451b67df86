// resizer::ExFATProcessor, kind 16. It recognises an exFAT volume, finds its
// allocation bitmap through the root directory, formats new volumes and moves
// existing ones to another place or into a larger partition. It never changes
// the size of the file system: a move keeps the cluster count, the FAT and the
// whole layout (all cluster-relative), copies only the used clusters and the
// FAT, and rewrites both boot regions for the new place.
#pragma once

#include <vector>

#include "core/resizer/generic/fs_processor.h"

namespace resizer {

class ExFATProcessor : public FSProcessor {
 public:
  ExFATProcessor();
  std::uint32_t GetType() const override { return kFSExFAT; }
  void ReadSuperblock() override;
  void ReadControlStructures(std::uint32_t mode, const PartitionParameters* source) override;
  void CalculateParameters(const TargetParameters& target, FSProcessor* source) override;
  void Resize(FSProcessor& source) override;
  void Format() override;
  void FixAfterRestore(const TargetParameters& target) override;
  void GetInformation(PartitionParameters& record) override;
  void LoadInformation(const PartitionParameters& record) override;
  void GetBitmap(Bitmap& bitmap) override;
  void GetMetadataRegions(NumberArray& regions) override;

 private:
  void ReadRootDir();
  void CalculateFormatParameters(const TargetParameters& target);
  // Completes a 12-sector boot region image for this placement (partition
  // offset, volume length, checksum sector) and writes it at sector 0 and 12.
  void WriteBootSector(std::span<std::uint8_t> image);
  void ReadBootRegion(FSProcessor& from, std::span<std::uint8_t> image);
  // Transfers `count` used clusters of `bitmap` from cluster `first` on, each
  // run of used clusters in one transfer.
  void ReadBlocks(FSProcessor& from, const Bitmap& bitmap, std::uint32_t first, std::uint32_t count,
                  std::span<std::uint8_t> buffer);
  void WriteBlocks(const Bitmap& bitmap, std::uint32_t first, std::uint32_t count, std::span<std::uint8_t> buffer);
  std::uint64_t ClusterSector(std::uint32_t index) const {
    return clusterHeapOffset_ + std::uint64_t{index} * sectorsPerBlock_;
  }

  std::uint32_t fatOffset_ = 0;
  std::uint32_t fatLength_ = 0;
  std::uint32_t clusterHeapOffset_ = 0;
  std::uint64_t bitmapStart_ = 0;
  std::uint32_t bitmapSectors_ = 0;
  std::uint64_t upcaseStart_ = 0;
  std::uint32_t upcaseSectors_ = 0;
  std::uint32_t rootCluster_ = 0;
  std::uint64_t rootStart_ = 0;
  std::uint32_t rootSectors_ = 0;
  std::uint8_t sectorShift_ = 0;
  std::uint8_t clusterShift_ = 0;
  Bitmap allocationBitmap_;
};

}  // namespace resizer
