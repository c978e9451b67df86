// XFS regular files: data read through the data fork's extents block by
// block from the sector cache, holes and unwritten extents read as zeros; the physical location of
// an offset, the allocation map of a range and the Linux inode flags.
#include <algorithm>
#include <cstring>
#include <vector>

#include "core/file/control_blocks.h"
#include "core/file/filesys/filesys_errors.h"
#include "core/file/filesys/xfs/xfs.h"

namespace xfs {

using File = XFSDriver::File;

// Bits are translated one by one because XFS and Linux number the same flags differently; a flag
// with no test here is dropped from the result.
std::uint32_t ToLinuxInodeFlags(std::uint16_t flags) {
  namespace F = Codec::Xfs::InodeFlag;
  // The Linux flag word's bits.
  constexpr std::uint32_t kLinuxImmutable = 0x10, kLinuxAppend = 0x20, kLinuxSync = 0x08, kLinuxNoAtime = 0x80;
  constexpr std::uint32_t kLinuxNoDump = 0x40;
  std::uint32_t out = 0;
  if (flags & F::kImmutable) out |= kLinuxImmutable;
  if (flags & F::kAppend) out |= kLinuxAppend;
  if (flags & F::kSync) out |= kLinuxSync;
  if (flags & F::kNoAtime) out |= kLinuxNoAtime;
  if (flags & F::kNoDump) out |= kLinuxNoDump;
  return out;
}

// The locator is chosen once, from the inode's fork format, and serves every later lookup on this
// file. Creating it raises corruption for a format other than extents or B+tree.
File::File(XFSDriver* driver, const InodeRef& inode) : driver_(driver), locator_(driver->CreateExtentLocator(inode)) {}

std::uint64_t File::Size() { return Node()->Size(); }

// done is added to, never set, so the caller must give it a starting value. A read at or past the
// end of the file leaves it unchanged.
void File::Read(void* buffer, std::uint64_t offset, std::uint32_t length, std::uint32_t& done) {
  const std::uint64_t size = Node()->Size();
  // Testing offset against size first keeps size - offset below from wrapping.
  if (length == 0 || offset >= size || static_cast<std::int64_t>(offset) < 0) return;
  std::uint64_t left = std::min<std::uint64_t>(length, size - offset);
  const std::uint32_t bs = driver_->BlockSize();
  auto* out = static_cast<std::uint8_t*>(buffer);
  // The limit is exclusive and rounded up. With 4096-byte blocks, offset 5000 and 4000 bytes left,
  // it is 3, so blocks 1 and 2 are read.
  const std::uint64_t endBlock = (offset + left + bs - 1) / bs;
  while (left > 0) {
    Extent e;
    // Find gives the extent covering this block or, in a hole, the next one below endBlock. False
    // therefore means that the rest of the range is a hole.
    if (!locator_->Find(offset / bs, endBlock, e)) {
      std::memset(out, 0, static_cast<std::size_t>(left));
      done += static_cast<std::uint32_t>(left);
      return;
    }
    const std::uint64_t runStart = e.fileBlock * bs;
    if (runStart > offset) {
      const std::uint64_t hole = std::min(runStart - offset, left);
      std::memset(out, 0, static_cast<std::size_t>(hole));
      out += hole;
      offset += hole;
      left -= hole;
      done += static_cast<std::uint32_t>(hole);
    }
    // Find cuts an extent to start at the block asked for, and a leading hole moves offset up to
    // runStart, so i starts at 0.
    for (std::uint64_t i = offset / bs - e.fileBlock; i < e.count && left > 0; ++i) {
      const auto inBlock = static_cast<std::uint32_t>(offset % bs);
      // Only the first piece can start inside a block. Offset 5000 with 4000 bytes left gives 3192
      // bytes from position 904, then 808 from the start of the next block.
      const std::uint64_t piece = std::min<std::uint64_t>(bs - inBlock, left);
      if (e.unwritten) {
        // Allocated ahead, never written: the disk still holds older data.
        std::memset(out, 0, static_cast<std::size_t>(piece));
      } else {
        Buffer b = driver_->ReadBlock(e.diskBlock + i);
        std::memcpy(out, b.Data() + inBlock, static_cast<std::size_t>(piece));
      }
      out += piece;
      offset += piece;
      left -= piece;
      done += static_cast<std::uint32_t>(piece);
    }
  }
}

// Both results are in sectors, and runLength counts from offset, not from the start of the extent.
// A start of all ones marks a hole.
void File::GetPhysLocation(std::uint64_t offset, std::uint64_t& startSector, std::uint64_t& runLength) {
  const std::uint32_t ss = driver_->SectorSize();
  const std::uint64_t size = Node()->Size();
  if (static_cast<std::int64_t>(offset) < 0 || offset >= size || offset % ss != 0)
    filesys::Raise(CORVANE_HERE, Msg::Id::FileEndOfFile);
  const std::uint32_t bs = driver_->BlockSize();
  const std::uint64_t spb = driver_->SectorsPerBlock();
  const std::uint64_t block = offset / bs;
  const std::uint64_t end = (size + bs - 1) / bs;
  // The sector within the block: with 512-byte sectors and 4096-byte blocks, offset 5120 is sector
  // 2 of block 1.
  const std::uint64_t s = (offset / ss) % spb;
  Extent e;
  if (!locator_->Find(block, end, e)) {
    startSector = ~std::uint64_t{0};
    runLength = (end - block) * spb - s;
  } else if (e.fileBlock > block) {
    startSector = ~std::uint64_t{0};
    // The hole ends where the next extent begins. From sector 2 of block 1 to an extent at block
    // 4, that is 3 * 8 - 2 = 22 sectors.
    runLength = (e.fileBlock - block) * spb - s;
  } else {
    startSector = driver_->BlockToSector(e.diskBlock, e.count) + s;
    runLength = e.count * spb - s;
  }
}

void* File::GetAllocationMap(std::uint64_t offset, std::uint64_t length) {
  const std::uint64_t size = Node()->Size();
  // The inner min keeps offset + length from wrapping when length is huge; the sum is then cut to
  // the file size.
  const std::uint64_t end = std::min(offset + std::min(length, ~std::uint64_t{0} - offset), size);
  const std::uint32_t bs = driver_->BlockSize();
  const std::uint64_t lastBlock = (end + bs - 1) / bs;
  // Runs in file blocks, merged where one starts where the last ends.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
  for (std::uint64_t block = offset / bs; offset < end && block < lastBlock;) {
    Extent e;
    if (!locator_->Find(block, lastBlock, e)) break;
    // Only file positions are compared, so extents apart on disk still merge, and unwritten
    // extents count as allocated.
    if (!runs.empty() && runs.back().first + runs.back().second == e.fileBlock)
      runs.back().second += e.count;
    else
      runs.emplace_back(e.fileBlock, e.count);
    block = e.fileBlock + e.count;
  }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> bytes;
  for (const auto& [first, count] : runs) {
    // Block runs are cut back to the bytes asked for: blocks 1 and 2 with offset 5000 and end 9000
    // give 4000 bytes from 5000.
    const std::uint64_t from = std::max(first * bs, offset);
    const std::uint64_t to = std::min((first + count) * bs, end);
    if (to > from) bytes.emplace_back(from, to - from);
  }
  return filesys::NewAllocationMap(bytes);
}

void File::IOCTL(ControlBlock* control) {
  if (control && control->code == kLinuxFlagsCode) {
    // The cast relies on the code just matched to tell the block's type. Other codes, and a null
    // control, go to the base class.
    static_cast<LinuxFlagsBlock*>(control)->flags = ToLinuxInodeFlags(Node()->Flags());
    return;
  }
  FileObject::IOCTL(control);
}

}  // namespace xfs
