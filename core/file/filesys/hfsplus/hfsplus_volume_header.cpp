// The HFS+ volume header copies and the shared block and date conversions.
#include "core/file/filesys/hfsplus/hfsplus_volume_header.h"

#include <chrono>
#include <cstring>
#include <limits>

#include "core/file/filesys/filesys_errors.h"

namespace hfsplus {

namespace H = Codec::HfsPlus;
namespace Attr = Codec::HfsPlus::VolumeAttribute;

// ---------------------------------------------------------------------------
// Conversions

std::uint64_t BlocksToSectors(std::uint64_t block, std::uint32_t blockSize, std::uint32_t sectorSize) {
  if (block == 0) return 0;
  const std::uint64_t perBlock = blockSize / sectorSize;
  // Dividing the limit tests for overflow before the product is formed, and the zero test keeps
  // that division valid when a block is smaller than a sector. With 4096-byte blocks and 512-byte
  // sectors perBlock is 8, so block 10 starts at sector 80.
  if (perBlock != 0 && block > std::numeric_limits<std::uint64_t>::max() / perBlock) filesys::Corrupted(CORVANE_HERE);
  return block * perBlock;
}

// Integer division drops the milliseconds: 1999 ms is stored as second 1 after 1970 and converts
// back to 1000 ms.
std::uint32_t UnixMsToHfsTime(std::int64_t ms) { return static_cast<std::uint32_t>(ms / 1000 + kHfsEpochOffsetSeconds); }

// Widened to signed 64 bits before the subtraction, because dates before 1970 give a negative
// result.
std::int64_t HfsTimeToUnixMs(std::uint32_t t) { return (std::int64_t{t} - kHfsEpochOffsetSeconds) * 1000; }

std::uint32_t HfsTimeNow() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return UnixMsToHfsTime(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

void CheckSignatureAndBlockSize(H::ConstVolumeHeaderView header, std::uint32_t sectorSize) {
  if (!H::IsKnownVersion(header.Signature(), header.Version())) filesys::Corrupted(CORVANE_HERE);
  if (!H::IsValidBlockSize(header.BlockSize(), sectorSize)) filesys::Corrupted(CORVANE_HERE);
}

// ---------------------------------------------------------------------------
// The header copy

HFSPlusVolumeHeader::HFSPlusVolumeHeader(VolumeContext& volume, bool isAlternate, std::uint64_t volumeSectors)
    : JournaledFileSystemObject(volume), isAlternate_(isAlternate), volumeSectors_(volumeSectors) {
  // Read locates its sectors through AreaByOffset, which uses isAlternate_ and volumeSectors_, so
  // both must be set before this point.
  std::uint32_t done = 0;
  Read(header_.data(), 0, static_cast<std::uint32_t>(header_.size()), done);
  if (done != header_.size()) filesys::Raise(CORVANE_HERE, Msg::Id::FileReadError);
  Check();
  const std::uint32_t attributes = View().Attributes();
  // Inconsistent together with unmounted does not count as unclean, which is why a volume whose
  // unmounted mark MarkMounted leaves in place can still be opened for writing. The flag is only
  // ever raised here, so a read-only request from the caller survives a clean header.
  if ((attributes & (Attr::kHardwareLock | Attr::kSoftwareLock)) ||
      ((attributes & Attr::kInconsistent) && !(attributes & Attr::kUnmounted)))
    volume_.readOnly = true;
  if (isAlternate_ || volume_.readOnly) return;
  // The marks of a mounted volume stay in memory until a change is flushed.
  MarkMounted();
  // None of these steps sets modified_, so Flush writes nothing for a volume that was only mounted
  // and read.
  View().SetLastMountedVersion(H::kMountedVersionOurs);
  UpdateModifyDate();
  IncrementWriteCount();
}

void HFSPlusVolumeHeader::Check() const {
  const std::uint32_t sectorSize = volume_.driver->SectorSize();
  const H::ConstVolumeHeaderView header = View();
  // Runs first because the size test below divides the block size by the sector size and relies on
  // an accepted header layout.
  CheckSignatureAndBlockSize(header, sectorSize);
  // Both factors are 32-bit: the product fits.
  if (std::uint64_t{header.BlockSize() / sectorSize} * header.TotalBlocks() > volumeSectors_)
    filesys::Corrupted(CORVANE_HERE);
  for (std::uint32_t id : {H::FileId::kAllocationFile, H::FileId::kExtentsFile, H::FileId::kCatalogFile,
                           H::FileId::kAttributesFile, H::FileId::kStartupFile})
    CheckFork(id);
}

void HFSPlusVolumeHeader::CheckFork(std::uint32_t fileId) const {
  const H::ConstVolumeHeaderView header = View();
  const H::ConstForkDataView fork = header.ForkAt(H::ConstVolumeHeaderView::ForkOffsetOf(fileId));
  // Only the attributes and startup files may be absent; an empty allocation, extents or catalog
  // fork rejects the volume.
  if (fork.LogicalSize() == 0) {
    if (fileId == H::FileId::kAttributesFile || fileId == H::FileId::kStartupFile) return;
    filesys::Corrupted(CORVANE_HERE);
  }
  // The blocks in front of the primary header's end belong to no fork.
  const std::uint64_t firstFree = (1024 / volume_.driver->SectorSize()) / header.BlockSize();
  // 64 bits wide, so eight 32-bit block counts cannot overflow it.
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < H::kExtentRecordCount; ++i) {
    const H::ConstExtentDescriptorView extent = fork.Extent(i);
    // The first empty extent ends the list, and the blocks counted so far must then be the whole
    // fork: counts 10, 5, 0 are accepted only with a total of 15. Extents behind the empty one are
    // not looked at.
    if (extent.BlockCount() == 0) {
      if (sum != fork.TotalBlocks()) filesys::Corrupted(CORVANE_HERE);
      return;
    }
    if (extent.StartBlock() <= firstFree ||
        std::uint64_t{extent.StartBlock()} + extent.BlockCount() > header.TotalBlocks())
      filesys::Corrupted(CORVANE_HERE);
    sum += extent.BlockCount();
  }
  // All eight extents used: the rest of a file may lie in the extents
  // overflow file, but not the rest of that file itself.
  if (sum != fork.TotalBlocks() && fileId == H::FileId::kExtentsFile) filesys::Corrupted(CORVANE_HERE);
}

std::uint64_t HFSPlusVolumeHeader::Start(bool isAlternate, std::uint64_t volumeSectors, std::uint32_t sectorSize) {
  const std::uint64_t offset = H::kVolumeHeaderOffset / sectorSize;
  if (!isAlternate) return offset;
  // Keeps the subtraction below from wrapping on a tiny volume. With 512-byte sectors the offset
  // is 2, so the alternate copy of a 1000-sector volume starts at sector 998.
  if (volumeSectors == 0 || volumeSectors < offset) filesys::Unsupported(CORVANE_HERE);
  return volumeSectors - offset;
}

SectorArea HFSPlusVolumeHeader::AreaByOffset(std::uint64_t offset) {
  const std::uint32_t sectorSize = volume_.driver->SectorSize();
  if (offset >= H::kVolumeHeaderSize || offset % sectorSize != 0) filesys::Corrupted(CORVANE_HERE);
  // Rounded up, so a header smaller than a sector still takes a whole one: (512 + 1023) / 1024 =
  // 1.
  const std::uint64_t sectors = (H::kVolumeHeaderSize + sectorSize - 1) / sectorSize;
  const std::uint64_t skip = offset / sectorSize;
  return SectorArea::FromStart(Start(isAlternate_, volumeSectors_, sectorSize) + skip, sectors - skip);
}

void HFSPlusVolumeHeader::Flush() {
  if (modified_ && !volume_.readOnly) {
    std::uint32_t done = 0;
    // Changes made through View() live only in header_ until this Write puts them into the cached
    // buffers and records their area. The base Flush then writes that area back, so it has to come
    // second.
    Write(header_.data(), 0, static_cast<std::uint32_t>(header_.size()), done);
    if (done != header_.size()) filesys::Raise(CORVANE_HERE, Msg::Id::FileWriteError);
    JournaledFileSystemObject::Flush();
  }
  // Reached on a read-only volume too, where the pending change is dropped from the flag without
  // being written.
  modified_ = false;
}

// Leaves modified_ alone: the caller must call MarkModified on this copy, or its next Flush skips
// it.
void HFSPlusVolumeHeader::CopyFrom(const HFSPlusVolumeHeader& other) {
  if (&other == this) return;
  const H::ConstVolumeHeaderView from = other.View();
  const H::VolumeHeaderView to = View();
  to.SetModifyDate(from.ModifyDate());
  to.SetFileCount(from.FileCount());
  to.SetFolderCount(from.FolderCount());
  to.SetFreeBlocks(from.FreeBlocks());
  to.SetNextAllocation(from.NextAllocation());
  to.SetNextCatalogId(from.NextCatalogId());
  to.SetWriteCount(from.WriteCount());
  to.SetEncodingsBitmap(from.EncodingsBitmap());
  // finderInfo and the five forks run on to the end of the header.
  const std::size_t at = H::ConstVolumeHeaderView::kFinderInfoOffset;
  std::memcpy(header_.data() + at, other.header_.data() + at, header_.size() - at);
}

void HFSPlusVolumeHeader::MarkMounted() {
  const H::VolumeHeaderView header = View();
  // Works on a local value and stores it once. Attributes 0 with the three words zero end up as
  // inconsistent alone; if one word is set, an unmounted bit already present stays beside it.
  std::uint32_t attributes = header.Attributes() | Attr::kInconsistent;
  // A volume that records a boot folder or a startup application keeps its
  // unmounted mark.
  if (header.FinderInfo(0) == 0 && header.FinderInfo(1) == 0 && header.FinderInfo(5) == 0)
    attributes &= ~Attr::kUnmounted;
  header.SetAttributes(attributes);
}

void HFSPlusVolumeHeader::MarkUnmounted() {
  const H::VolumeHeaderView header = View();
  // Undoes both marks in one store, so that the constructor's unclean test passes at the next
  // open. The lock bits are untouched, and modified_ is not set here.
  header.SetAttributes((header.Attributes() & ~Attr::kInconsistent) | Attr::kUnmounted);
}

void HFSPlusVolumeHeader::UpdateModifyDate() { View().SetModifyDate(HfsTimeNow()); }

void HFSPlusVolumeHeader::IncrementWriteCount() {
  const H::VolumeHeaderView header = View();
  header.SetWriteCount(header.WriteCount() + 1);
}

}  // namespace hfsplus
