// resizer::XFSProcessor (kind 9): XFS file systems (versions 4 and 5) moved to
// another place without a change of size.
//
// The processor checks the superblock, builds the used-block bitmap from the
// free-space B+trees (by block number) and free lists of every allocation
// group, and rewrites the label in the primary superblock. The copy itself is
// the copy-only base's. A file system whose internal log does not end in an
// unmount record, or whose log lies on another device, is copied block for
// block: the blocks a pending log names may be free in the on-disk trees, and
// the replay at the next mount needs them.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_set>

#include "core/resizer/generic/copy_only.h"
#include "core/resizer/library/bitmap.h"

namespace resizer {

class XFSProcessor : public NoResizeFSProcessor {
 public:
  std::uint32_t GetType() const override;
  void ReadSuperblock() override;
  void ReadControlStructures(std::uint32_t mode, const PartitionParameters* source) override;
  void GetInformation(PartitionParameters& record) override;
  void SetVolumeLabel(const TargetParameters& target) override;
  // The used blocks, handed over without a copy: every block when the log is
  // not known to be clean.
  void GetBitmap(Bitmap& bitmap) override;

  bool IsVersion5() const { return version5_; }
  std::uint32_t AgCount() const { return agCount_; }
  std::uint32_t AgBlocks() const { return agBlocks_; }
  // Whether the internal log's last record is an unmount record (known after
  // the bitmap was built).
  bool LogClean() const { return logClean_; }

 private:
  std::uint32_t BlockSize() const { return 1u << blockLog_; }
  void ReadBlocks(std::uint64_t block, std::uint32_t count, AlignedBuffer& buffer);
  void LoadBitmap();
  void ScanGroup(std::uint32_t group, AlignedBuffer& header, std::uint32_t headerBlocks);
  void ScanFreeList(std::uint32_t group, std::uint32_t agLength, std::span<const std::uint8_t> agf,
                    std::span<const std::uint8_t> agfl);
  void ScanSpaceBTree(std::uint32_t group, std::uint32_t agLength, std::uint32_t block, std::uint32_t level,
                      std::uint32_t depth);
  // The log check (xfs_log.cpp).
  bool FindCleanLog();

  std::uint16_t versionWord_ = 0;
  std::uint32_t agCount_ = 0;
  std::uint32_t agBlocks_ = 0;
  std::uint32_t agBlockLog_ = 0;
  std::uint32_t fsSectorSize_ = 0;
  std::uint32_t blockLog_ = 0;
  std::uint32_t blockShift_ = 0;  // block log - 9
  bool version5_ = false;
  std::uint8_t metaUuid_[16] = {};
  std::uint64_t logStart_ = 0;  // in the superblock's AG-encoded block numbers
  std::uint32_t logBlocks_ = 0;
  bool logClean_ = false;
  Bitmap used_;
  // The free-space tree nodes one group's walk has read: a node reached
  // twice is a damaged tree (and would make the walk exponential).
  std::unordered_set<std::uint32_t> walkedNodes_;
};

}  // namespace resizer
