// The two intermediate processor bases that give most kinds their behaviour:
// NoResizeFSProcessor moves a file system without changing its size (it copies
// the blocks the file system marks as used, keeping the geometry), and
// UnsupportedFSProcessor is the base of the kinds that are only recognised:
// they describe the partition, and every request to change them fails.
#pragma once

#include "core/resizer/generic/fs_processor.h"

namespace resizer {

// Derived classes supply GetType, ReadSuperblock, ReadControlStructures and
// GetBitmap. Block k of the source becomes block k of the destination; only
// the placement changes. An overlapping move to higher sectors on one disk is
// copied from the highest used block down, so no block is overwritten before
// it was read.
class NoResizeFSProcessor : public FSProcessor {
 public:
  void CalculateParameters(const TargetParameters& target, FSProcessor* source) override;
  void Resize(FSProcessor& source) override;
  void Format() override;
  void GetInformation(PartitionParameters& record) override;
};

// Derived classes supply GetType and ReadSuperblock. Because the interpreter
// calls CalculateParameters before Resize or Format, a move, copy or format
// fails with FormatImpossible and a full read with UnsupportedFS.
class UnsupportedFSProcessor : public FSProcessor {
 public:
  void ReadControlStructures(std::uint32_t mode, const PartitionParameters* source) override;
  void CalculateParameters(const TargetParameters& target, FSProcessor* source) override;
  void Resize(FSProcessor& source) override;
  void Format() override;
  void GetBitmap(Bitmap& bitmap) override;
};

}  // namespace resizer
