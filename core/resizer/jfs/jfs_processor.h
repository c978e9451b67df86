// resizer::JFSProcessor, kind 3: JFS aggregates with an inline log, a 4 KiB
// page size and the fsck work area and the log at the end, right after the
// blocks the block map describes.
//
// The processor reads and checks the primary superblock, reads the block map
// into a used-block bitmap, exchanges its counters through the information
// record and sets the label in both superblocks. Block numbers and counts are
// 32-bit; an aggregate of 2^32 blocks or more is refused when it is read.
#pragma once

#include <cstdint>
#include <span>

#include "core/resizer/generic/fs_processor.h"
#include "core/resizer/library/bitmap.h"

namespace resizer {

class JFSProcessor : public FSProcessor {
 public:
  std::uint32_t GetType() const override;
  void ReadSuperblock() override;
  // Mode bit 0: the quick read (block map and inode counts). Otherwise the
  // counters of `source` when it is given, else the full check.
  void ReadControlStructures(std::uint32_t mode, const PartitionParameters* source) override;
  void CalculateParameters(const TargetParameters& target, FSProcessor* source) override;
  void Resize(FSProcessor& source) override;
  void Format() override;
  void GetInformation(PartitionParameters& record) override;
  void LoadInformation(const PartitionParameters& record) override;
  void SetVolumeLabel(const TargetParameters& target) override;
  // The used blocks of the aggregate (n + fsck length + log length bits): the
  // caller receives the processor's bitmap.
  void GetBitmap(Bitmap& bitmap) override;

  // Reads the block map into `bitmap` (n + fsck length + log length bits) and
  // sets the free-block count; the inline log's blocks are set.
  void LoadBitmap(Bitmap& bitmap);
  // Converts the working map of one dmap page into `bitmap` from the dmap's
  // first block on, below min(`blocks`, the bitmap's bit count); returns the
  // dmap's first block.
  std::uint64_t DMapToBitmap(Bitmap& bitmap, std::uint32_t blocks, std::span<const std::uint8_t, 4096> page);

  // Geometry, for the other JFS parts and the tests.
  std::uint32_t BlockSize() const { return sectorSize_ * sectorsPerBlock_; }
  std::uint32_t BlocksPerPage() const { return 4096 / BlockSize(); }
  std::uint32_t FixedAreaEnd() const { return fixedAreaEnd_; }
  std::uint32_t MetadataAreaEnd() const { return metadataAreaEnd_; }
  std::uint32_t AllocationGroupSize() const { return agSize_; }
  std::uint32_t LogStart() const { return logStart_; }
  std::uint32_t LogLength() const { return logLength_; }
  std::uint32_t FsckStart() const { return fsckStart_; }
  std::uint32_t FsckLength() const { return fsckLength_; }
  std::uint32_t InodeCount() const { return inodeCount_; }
  std::uint32_t FreeInodes() const { return freeInodes_; }
  std::uint32_t StateWord() const { return state_; }

  // The first block after the fixed metadata of an aggregate of `blocks`
  // blocks of `blockSize` bytes.
  static std::uint32_t FixedAreaEndFor(std::uint32_t blocks, std::uint32_t blockSize);

 private:
  std::uint64_t PageSector(std::uint64_t byteOffset) const { return byteOffset / sectorSize_; }
  void ReadPage(std::uint64_t byteOffset, AlignedBuffer& page);
  // The inode count and the counter row of an information record.
  void TakeCounters(const PartitionParameters& record);

  std::uint32_t sectorsPerPage_ = 0;
  std::uint32_t reservedBlocks_ = 0;
  std::uint32_t version_ = 0;
  std::uint32_t time_ = 0;
  std::uint32_t compress_ = 0;
  std::uint32_t superFlags_ = 0;
  std::uint32_t state_ = 0;
  std::uint32_t agSize_ = 0;
  std::uint32_t fixedAreaEnd_ = 0;
  std::uint32_t metadataAreaEnd_ = 0;
  std::uint16_t sectorFactor_ = 0;
  std::uint32_t blockUnits512_ = 0;
  std::uint32_t inodeCount_ = 0;
  std::uint32_t freeInodes_ = 0;
  std::uint32_t logStart_ = 0;
  std::uint32_t logLength_ = 0;
  std::uint32_t logSerial_ = 0;
  std::uint32_t fsckStart_ = 0;
  std::uint32_t fsckLength_ = 0;
  bool controlStructuresRead_ = false;

  Bitmap onDiskBitmap_;
  Bitmap blockBitmap_;
  Bitmap blockBitmap2_;

  // The counters of the full check, in the order of the information record's
  // counter row (from the second slot on).
  std::uint32_t regularFiles_ = 0;
  std::uint32_t directories_ = 0;
  std::uint32_t regularLinks_ = 0;
  std::uint32_t symlinks_ = 0;
  std::uint32_t blockDevices_ = 0;
  std::uint32_t charDevices_ = 0;
  std::uint32_t sockets_ = 0;
  std::uint32_t fifos_ = 0;
  std::uint32_t dataBlocks_ = 0;
  std::uint32_t directoryPages_ = 0;
};

}  // namespace resizer
