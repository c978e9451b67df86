// ext regular files: data read through the inode's block map, holes and
// uninitialized extents read as zeros, whole blocks straight from the device
// and partial ones through the cache; the physical location of an offset and
// the allocation map of a range.
#include <algorithm>
#include <cstring>
#include <vector>

#include "core/file/dir.h"
#include "core/file/filesys/extfs/extfs.h"
#include "core/file/filesys/filesys_errors.h"

namespace extfs {

namespace I = Codec::Ext::Inode;
using File = ExtfsDriver::File;

File::File(ExtfsDriver* driver, InodeRef inode) : driver_(driver), inode_(std::move(inode)) {
  // The parameter has been moved from, so the test uses the member. When it raises, the destructor
  // does not run and the driver is not told to forget an object.
  if ((inode_->Mode() & I::kTypeMask) != I::kRegular) filesys::Raise(CORVANE_HERE, Msg::Id::FileCorrupted);
}

// The driver is used here, so it has to outlive its file objects.
File::~File() { driver_->ForgetFileObject(inode_->Index()); }

std::uint64_t File::Size() { return inode_->Size(); }

// Reads piece by piece within runs of blocks that lie together. `run` counts the blocks left in
// the current run and `physical` follows them; a new lookup is made only when the run is used up.
void File::Read(void* buffer, std::uint64_t offset, std::uint32_t length, std::uint32_t& done) {
  done = 0;
  const std::uint64_t size = inode_->Size();
  if (length == 0 || offset >= size) return;
  // Cut at the end of the file: with a size of 10000, reading 4096 bytes at 8192 gives 1808.
  std::uint64_t remaining = std::min<std::uint64_t>(length, size - offset);
  const std::uint32_t bs = driver_->BlockSize();
  auto* out = static_cast<std::uint8_t*>(buffer);
  std::uint64_t logical = offset / bs;
  std::uint64_t run = 0;
  std::uint64_t physical = ExtfsInode::kHole;
  while (remaining > 0) {
    if (run == 0) physical = inode_->Lookup(logical, run);
    if (run == 0) filesys::Raise(CORVANE_HERE, Msg::Id::FileCorrupted);
    const std::uint32_t inBlock = static_cast<std::uint32_t>(offset % bs);
    std::uint64_t piece;
    std::uint64_t blocks;
    // With 4096-byte blocks, 9000 bytes at offset 1000 are read as 3096 from the first block, one
    // whole block, and 1808 from the last.
    if (inBlock != 0 || remaining < bs) {
      piece = std::min<std::uint64_t>(bs - inBlock, remaining);
      blocks = 1;
      if (physical == ExtfsInode::kHole) {
        std::memset(out, 0, static_cast<std::size_t>(piece));
      } else {
        FileSystemDriver::Buffer b = driver_->GetBlockBuffer(physical);
        std::memcpy(out, b.Data() + inBlock, static_cast<std::size_t>(piece));
      }
    } else {
      blocks = std::min<std::uint64_t>(remaining / bs, run);
      piece = blocks * bs;
      if (physical == ExtfsInode::kHole)
        std::memset(out, 0, static_cast<std::size_t>(piece));
      else
        driver_->ReadBlocksNoCache(physical, blocks, out);
    }
    out += piece;
    offset += piece;
    remaining -= piece;
    // Counted after each piece, so if a later one raises, the caller still sees how much was
    // delivered.
    done += static_cast<std::uint32_t>(piece);
    run -= std::min(run, blocks);
    logical += blocks;
    // kHole is a marker, not a block number; adding to it would turn it into an address.
    if (physical != ExtfsInode::kHole) physical += blocks;
  }
}

void File::GetPhysLocation(std::uint64_t offset, std::uint64_t& startSector, std::uint64_t& runLength) {
  const std::uint32_t ss = driver_->SectorSize();
  if (offset >= inode_->Size() || offset % ss != 0) filesys::Raise(CORVANE_HERE, Msg::Id::FileEndOfFile);
  const std::uint32_t bs = driver_->BlockSize();
  // With 512-byte sectors and 4096-byte blocks, offset 5632 is sector 3 of block 1. If that is
  // physical block 100 with a run of 2, the start is 100 * 8 + 3 = 803 and 13 sectors remain.
  const std::uint64_t sectorInBlock = (offset % bs) / ss;
  std::uint64_t run = 0;
  const std::uint64_t physical = inode_->Lookup(offset / bs, run);
  const std::uint64_t spb = driver_->SectorsPerBlock();
  startSector = physical == ExtfsInode::kHole ? physical : physical * spb + sectorInBlock;
  runLength = run * spb - sectorInBlock;
}

// Collects the allocated runs of the range as byte offsets and lengths in the file. Holes are left
// out, and both ends are trimmed from block bounds to the range asked for.
void* File::GetAllocationMap(std::uint64_t offset, std::uint64_t length) {
  const std::uint64_t size = inode_->Size();
  if (offset >= size) filesys::Raise(CORVANE_HERE, Msg::Id::FileSeekError);
  length = std::min(length, size - offset);
  const std::uint32_t bs = driver_->BlockSize();
  const std::uint64_t end = offset + length;
  // The last block is the one that holds the last byte. A length of 0 has no last byte, so the
  // block at the offset is used.
  const std::uint64_t lastBlock = length == 0 ? offset / bs : (end - 1) / bs;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
  for (std::uint64_t block = offset / bs; block <= lastBlock;) {
    std::uint64_t run = 0;
    const std::uint64_t physical = inode_->Lookup(block, run);
    if (run == 0) filesys::Raise(CORVANE_HERE, Msg::Id::FileCorrupted);
    run = std::min(run, lastBlock - block + 1);
    if (physical != ExtfsInode::kHole) runs.emplace_back(block * bs, run * bs);
    block += run;
  }
  if (!runs.empty()) {
    // For 5000 bytes at offset 5000 with 4096-byte blocks, a run from 4096 of 8192 bytes loses 904
    // at the front and then ends at 10000. When a hole comes first, the first run starts after the
    // offset and the cut is 0.
    const std::uint64_t cut = offset - std::min(offset, runs.front().first);
    runs.front().first += cut;
    runs.front().second -= std::min(cut, runs.front().second);
    auto& last = runs.back();
    if (last.first + last.second > end) last.second = end - std::min(end, last.first);
  }
  return filesys::NewAllocationMap(runs);
}

// Maps holes as it meets them and writes run by run. On a full disk it stops without raising, and
// `done` is then less than `length`.
void File::Write(const void* buffer, std::uint64_t offset, std::uint32_t length, std::uint32_t& done) {
  done = 0;
  if (length == 0) return;
  const std::uint32_t bs = driver_->BlockSize();
  const auto* in = static_cast<const std::uint8_t*>(buffer);
  std::uint64_t remaining = length;
  std::uint64_t logical = offset / bs;
  std::uint64_t run = 0;
  std::uint64_t physical = ExtfsInode::kHole;
  // The blocks this write mapped itself hold nothing of the file yet.
  std::uint64_t freshFrom = 0, freshTo = 0;
  while (remaining > 0) {
    const auto inBlock = static_cast<std::uint32_t>(offset % bs);
    if (run == 0) {
      physical = inode_->Lookup(logical, run);
      if (physical == ExtfsInode::kHole) {
        // Counts the blocks touched from the start of the current one: 9000 bytes from byte 1000
        // of a 4096-byte block need 3.
        const std::uint64_t want = (remaining + inBlock + bs - 1) / bs;
        physical = inode_->Allocate(logical, want, run, false);
        if (physical == ExtfsInode::kHole || run == 0) break;  // the disk is full
        freshFrom = logical;
        freshTo = logical + run;
      }
      if (run == 0) filesys::Raise(CORVANE_HERE, Msg::Id::FileCorrupted);
    }
    std::uint64_t piece;
    std::uint64_t blocks;
    if (inBlock != 0 || remaining < bs) {
      piece = std::min<std::uint64_t>(bs - inBlock, remaining);
      blocks = 1;
      const std::uint64_t size = inode_->Size();
      const bool fresh = logical >= freshFrom && logical < freshTo;
      const bool beyondEnd = logical * bs >= size;
      // A block that is new or lies wholly past the end holds no file data, so it is filled with
      // zeros below before the piece is copied in.
      FileSystemDriver::Buffer b = driver_->GetBlockBuffer(physical, fresh || beyondEnd);
      b.PrepareToWrite();
      if (fresh || beyondEnd) {
        std::memset(b.Data(), 0, bs);
      } else if (size < (logical + 1) * bs) {
        // The part of the block past the end of the file is not file data.
        const auto keep = static_cast<std::size_t>(size - logical * bs);
        // With a size of 5000 and a write at 6000, bytes 5000 to 5999 become part of the file and
        // must read as zeros, not as leftovers.
        std::memset(b.Data() + keep, 0, bs - keep);
      }
      std::memcpy(b.Data() + inBlock, in, static_cast<std::size_t>(piece));
      b.SetDirty();
    } else {
      blocks = std::min<std::uint64_t>(remaining / bs, run);
      piece = blocks * bs;
      driver_->WriteBlocks(in, physical, blocks);
    }
    in += piece;
    offset += piece;
    remaining -= piece;
    done += static_cast<std::uint32_t>(piece);
    run -= std::min(run, blocks);
    logical += blocks;
    physical += blocks;
    // The size grows only after the piece has been handed over, and a write inside the file never
    // reduces it.
    if (offset > inode_->Size()) inode_->SetSize(offset);
    written_ = true;
  }
}

void File::Truncate(std::uint64_t size) { inode_->Truncate(size); }

void File::SetTime(std::int64_t modification, std::int64_t creation, std::int64_t access) {
  inode_->SetModificationTime(modification);
  inode_->SetCreationTime(creation);
  inode_->SetAccessTime(access);
}

void File::Flush() {
  // Writes only set the flag, so the clock is read once per flush. The times have to be set before
  // the inode itself is flushed.
  if (written_) {
    written_ = false;
    const std::int64_t now = Common::GetCurrentTimeMs();
    inode_->SetModificationTime(now);
    inode_->SetAccessTime(now);
  }
  inode_->Flush();
}

}  // namespace extfs
