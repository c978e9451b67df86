// The metadata files of an HFS+ volume as files of their own: the extents of
// a fork (file blocks mapped to volume blocks, growth and shrinking), the
// special-file base that maps byte offsets to sectors through them, and the
// allocation file that answers every request for blocks.
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/hfsplus/hfsplus_codec.h"
#include "core/file/filesys/hfsplus/hfsplus_bitmap.h"
#include "core/file/filesys/hfsplus/hfsplus_volume_header.h"

namespace hfsplus {

// The extents of one fork in order of file blocks.
class ExtentsDescriptorArray {
 public:
  struct Extent {
    std::uint32_t startBlock = 0;
    std::uint32_t blockCount = 0;
    bool operator==(const Extent&) const = default;
  };

  // The descriptors of an extent record (up to n), up to the first (0, 0);
  // one with exactly one field 0 is 0x4000D.
  void Add(std::span<const std::uint8_t, Codec::HfsPlus::kExtentRecordSize> record, std::size_t n = 8);
  // An empty area is 0x4000D.
  void Add(const BlockArea& area);
  void Add(const ExtentsDescriptorArray& other);
  // 0x4000D past the end.
  const Extent& operator[](std::size_t i) const;
  std::size_t Count() const { return extents_.size(); }
  std::uint64_t TotalBlocks() const { return totalBlocks_; }

  // The volume blocks from file block `fileBlock` to the end of its extent;
  // 0x4000D at or past the fork's blocks.
  BlockArea ExtractExtentPartByBlockIndex(std::uint32_t fileBlock) const;
  // Descriptors 8r to 8r + 7 as an on-disk extent record (unused ones zero);
  // 0x4000D past the last record.
  std::array<std::uint8_t, Codec::HfsPlus::kExtentRecordSize> ExtentRecordByIndex(std::size_t r) const;
  // The file block where extent i starts; 0x4000D past the end.
  std::uint64_t CalculateStartBlockForExtent(std::size_t i) const;
  std::uint64_t StartBlockForExtentRecord(std::size_t r) const { return CalculateStartBlockForExtent(8 * r); }
  // Cuts the fork to `newTotal` blocks; the volume runs that fall away are
  // added to `removed`, sorted and merged. Growing is 0x4000D.
  void Shrink(std::uint64_t newTotal, ExtentsDescriptorArray& removed);
  // Folds extents that continue one another into one.
  void MergeAdjacent();
  // Orders by start block and folds contiguous neighbours.
  void SortByStartAndMerge();
  // Removes extent i; the block total is the caller's to fix.
  void Delete(std::size_t i);
  void Clear();
  const std::vector<Extent>& Extents() const { return extents_; }

 private:
  void Append(Extent e);

  std::vector<Extent> extents_;
  std::uint64_t totalBlocks_ = 0;
};

// Drops the driver's cached buffers of the blocks of `extents` (the buffers
// file data uses, one per block, keyed by the block's first sector) without
// writing them: blocks given back must not get old bytes written over what
// they hold next.
void ReleaseCachedBlocks(FileSystemDriver* driver, const ExtentsDescriptorArray& extents, std::uint32_t blockSize);

// A name as the format stores it (HFSUniStr255): a big-endian length of at
// most 255 units, then the units, big-endian, zero behind the length. The
// framework's names keep ':' where the format keeps '/'.
class HFSPlusString {
 public:
  static constexpr std::size_t kMaxUnits = Codec::HfsPlus::UniStr255View::kUnitCount;
  static constexpr std::size_t kSize = Codec::HfsPlus::UniStr255View::kSize;

  // Over 255 units is 0x4000E. With keepColons false, ':' is stored as '/'.
  void ConvertFrom(std::u16string_view text, bool keepColons = false);
  // The reverse: '/' reads back as ':' unless keepColons.
  std::u16string ConvertTo(bool keepColons = false) const;
  // The name of an attribute key: its length field and name units.
  void FromAttributeKey(std::span<const std::uint8_t> lengthAndUnits);
  void Zero() { bytes_.fill(0); }
  std::uint16_t Length() const;
  bool Equals(const HFSPlusString& other) const;
  std::span<const std::uint8_t, kSize> Bytes() const { return bytes_; }

  // "iNode" and the decimal number: a hard link's indirect node file.
  static HFSPlusString IndirectNodeName(std::uint32_t n);
  // Four U+0000 units and "HFS+ Private Data".
  static HFSPlusString PrivateDataFolderName();
  static bool IsPrivateDataFolderName(std::u16string_view name);
  // ".journal" and ".journal_info_block" in the root folder (id 2).
  static bool IsJournalFileName(std::u16string_view name, std::uint32_t parentId);
  static bool IsHiddenMetadataName(std::u16string_view name, std::uint32_t parentId) {
    return IsPrivateDataFolderName(name) || IsJournalFileName(name, parentId);
  }
  static bool IsDotName(std::u16string_view name) { return name == u"." || name == u".."; }

 private:
  // Writes the digits of n into the units from `position` on; answers how
  // many. No room before unit 255 is 0x4000D.
  std::size_t ConvertNumberToUnicodeString(std::uint32_t n, std::size_t position);
  void SetUnit(std::size_t i, char16_t unit);
  char16_t Unit(std::size_t i) const;
  void SetLength(std::size_t length);

  std::array<std::uint8_t, kSize> bytes_{};
};

// A metadata file with its fork data in the primary volume header.
class SpecialFile : public JournaledFileSystemObject {
 public:
  // Loads the fork's inline extents; an id without fork data is 0x4000D.
  SpecialFile(VolumeContext& volume, std::uint32_t fileId, HFSPlusVolumeHeader& header);

  std::uint32_t FileId() const { return fileId_; }
  Codec::HfsPlus::ForkDataView DataFork() const;
  std::uint64_t Size() override { return DataFork().LogicalSize(); }
  // Every extent of the fork is known (the inline ones and those from the
  // extents overflow file).
  bool AreExtentsComplete() const { return DataFork().TotalBlocks() == extents_.TotalBlocks(); }
  static bool HasOverflowExtents(Codec::HfsPlus::ConstForkDataView fork);
  // The header changes with its special files.
  void MarkModified() override;
  // From the offset's sector to the end of its extent; incomplete extents,
  // an offset at or past the size or inside a sector are 0x4000D.
  SectorArea AreaByOffset(std::uint64_t offset) override;
  // Units every run of the file must hold whole (0: none).
  virtual std::uint32_t AllocationGranularity() const { return 0; }
  // What one growth of the file adds, in bytes: its fork's clump.
  virtual std::uint64_t GrowthBytes() const { return DataFork().ClumpSize(); }
  ExtentsDescriptorArray& Extents() { return extents_; }
  HFSPlusVolumeHeader& Header() { return header_; }

 protected:
  std::uint32_t fileId_;
  HFSPlusVolumeHeader& header_;
  ExtentsDescriptorArray extents_;
};

// The allocation file: the volume's bitmap in memory, the allocator of
// blocks, and freeBlocks kept with every change.
class AllocationFile : public SpecialFile {
 public:
  // With an image (a read-only mount's copy of the bitmap) the bitmap is
  // loaded at once; else it is all clear until LoadBitmap.
  AllocationFile(VolumeContext& volume, HFSPlusVolumeHeader& header, const std::uint8_t* image = nullptr,
                 std::uint64_t imageBytes = 0);

  // Reads the bitmap (seeing the journal's blocks); incomplete extents are
  // 0x4000D, a short read 0x40001.
  void LoadBitmap();
  // Grows a B-tree file by its clump; false when the space is not there.
  bool Allocate(SpecialFile& file);
  // Adds `count` blocks to an ordinary fork's extents; false when the space
  // is not there (nothing changes then).
  bool Allocate(std::uint32_t fileId, std::uint32_t count, ExtentsDescriptorArray& extents);
  // New extents for a whole fork plus `extra` blocks (empty when the space
  // is not there). The old blocks stay allocated: after copying the data the
  // caller calls CompleteRelocation with the old extents, or, when the copy
  // failed, AbandonRelocation gives the new blocks back.
  const ExtentsDescriptorArray& DefragmentAndAllocate(SpecialFile& file);
  const ExtentsDescriptorArray& DefragmentAndAllocate(std::uint32_t fileId, std::uint32_t extra,
                                                      const ExtentsDescriptorArray& extents);
  // The old blocks are released (see Release).
  void CompleteRelocation(const ExtentsDescriptorArray& old);
  void AbandonRelocation();
  // Gives back every block of the extents at once: for blocks that no
  // record on the disk points at.
  void Free(const ExtentsDescriptorArray& extents);
  // Gives back blocks that records on the disk may still point at (a file
  // removed, truncated or moved): they stay taken until the next Flush,
  // which runs after the trees' (whose records no longer point at them), so
  // that no other file's data lands on them before then. Blocks already
  // waiting, or not allocated, are 0x4000D.
  void Release(const ExtentsDescriptorArray& extents);
  // Frees the blocks waiting since the last call; true when there were any.
  bool ReleasePending();
  std::uint64_t PendingBlocks() const { return pendingBlocks_; }
  // Frees the blocks waiting (ReleasePending), then writes the bitmap and
  // nextAllocation back when changed.
  void Flush() override;
  void MarkModified() override;

  const Bitmap& GetBitmap() const { return bitmap_; }
  bool BitmapLoaded() const { return bitmapLoaded_; }

 private:
  class SearchFreeSpace;

  void CheckCanChange(const Common::ErrorLocation& where) const;
  // Runs one request for `count` blocks on the regions that `extents`
  // decides; the runs taken are in scratch_. True when all were found.
  bool Request(std::uint64_t count, const ExtentsDescriptorArray& extents, std::uint32_t granularity);
  void GiveBack(const ExtentsDescriptorArray& runs);
  // Runs a request whose regions `decides` gives: when every block was found
  // in at most `extentLimit` runs, they join `into` (merged), freeBlocks goes
  // down and the file is modified; else the runs are given back and nothing
  // changes.
  bool TakeInto(std::uint64_t count, const ExtentsDescriptorArray& decides, ExtentsDescriptorArray& into,
                std::uint32_t granularity, std::size_t extentLimit);
  void CheckSpecialFileRequest(const SpecialFile& file) const;
  void CheckOrdinaryFileRequest(std::uint32_t fileId) const;

  Bitmap bitmap_;
  bool bitmapLoaded_;
  ExtentsDescriptorArray scratch_;
  ExtentsDescriptorArray result_;
  std::deque<BlockArea> regions_;
  ExtentsDescriptorArray pending_;
  std::uint64_t pendingBlocks_ = 0;
};

}  // namespace hfsplus
