// File objects of the HFS+ driver and the data path of their content.
#include "core/file/filesys/hfsplus/hfsplus_file.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "core/file/filesys/filesys_errors.h"
#include "core/file/filesys/hfsplus/hfsplus_decmpfs.h"
#include "core/file/filesys/hfsplus/hfsplus_names.h"
#include "core/file/filesys/hfsplus/hfsplus_records.h"

namespace hfsplus {

namespace H = Codec::HfsPlus;

// ---------------------------------------------------------------------------
// Content

FileContent::FileContent(HFSPlusDriver* driver, std::span<const std::uint8_t> record)
    : driver_(driver), blockSize_(driver->BlockSize()) {
  // The record must be a file record; a folder or thread record handed in by mistake is reported
  // as corruption before its fields are read.
  if (!CatalogFile::IsFile(record)) filesys::Corrupted(CORVANE_HERE);
  // FileView works on a vector, so the caller's span is copied first; the copy also serves the
  // compression code below.
  std::vector<std::uint8_t> copy(record.begin(), record.end());
  const H::CatalogFileView f = FileView(copy);
  fileId_ = f.CatalogId();
  isCompressed_ = (f.OwnerFlags() & kOwnerFlagCompressed) != 0;
  // The catalog record holds just the first group of extents. When they cover fewer blocks than
  // the fork claims, the rest come from the extents overflow file, which is thus not searched for
  // files with few fragments.
  extents_.Add(f.DataFork().ExtentRecord());
  if (extents_.TotalBlocks() < f.DataFork().TotalBlocks())
    driver_->Metadata().extents->ExtentsForFile(fileId_, H::ForkType::kData, extents_);
  // The blocks found must match the fork's count exactly, neither fewer nor more. Resize and
  // FlushRecord later take the count from extents_, so a mismatch accepted here would be written
  // back.
  if (extents_.TotalBlocks() != f.DataFork().TotalBlocks()) filesys::Corrupted(CORVANE_HERE);
  // The logical size may be smaller than the allocated space but not larger. With 4096-byte blocks
  // and 3 blocks, 12288 is the largest size accepted.
  if (f.DataFork().LogicalSize() > extents_.TotalBlocks() * blockSize_) filesys::Corrupted(CORVANE_HERE);
  if (isCompressed_) {
    std::vector<std::uint8_t> header;
    ReadAnyCompressionHeader(*driver_, copy, header);
    // With kDecoded, compressed_ answers Size and Read. With kUnsupported the file still opens and
    // reports the size from its header, but Read refuses it. With kNone the data fork is read as
    // it stands, though isCompressed_ stays set and keeps blocking content changes.
    switch (ClassifyCompression(header)) {
      case Compression::kDecoded: compressed_ = std::make_unique<CompressedContent>(*driver_, copy, header); break;
      case Compression::kUnsupported:
        unsupportedCompression_ = true;
        headerSize_ = UncompressedSize(header);
        break;
      case Compression::kNone: break;
    }
  }
}

// Defined in this file because destroying the unique_ptr member needs the complete type of
// CompressedContent.
FileContent::~FileContent() = default;

// Looks the record up by id on each call and hands out a private copy. An edit takes effect only
// through UpdateRecord, and a copy held across another update is stale and must not be written
// back.
std::vector<std::uint8_t> FileContent::GetRecord() {
  std::vector<std::uint8_t> record = driver_->Catalog().FindByFileID(fileId_);
  if (!CatalogFile::IsFile(record)) filesys::Corrupted(CORVANE_HERE);
  return record;
}

void FileContent::UpdateRecord(std::vector<std::uint8_t>& record) { driver_->Catalog().UpdateRecordFor(fileId_, record); }

// For a plain file the size is read from the catalog record each time instead of being kept in a
// member, so Resize is seen at once by Read, Write and GetAllocationMap.
std::uint64_t FileContent::Size() {
  if (compressed_) return compressed_->Size();
  if (unsupportedCompression_) return headerSize_;
  std::vector<std::uint8_t> record = GetRecord();
  return FileView(record).DataFork().LogicalSize();
}

// Maps a byte offset to the sectors from that offset to the end of its extent, both ends included.
// With 4096-byte blocks and 512-byte sectors, offset 5000 is in block 1, and 904 / 512 skips one
// sector, so the area starts at that block's second sector. Offsets inside a sector are rounded
// down; callers handle the remainder.
SectorArea FileContent::AreaByOffset(std::uint64_t offset, const ExtentsDescriptorArray& extents) const {
  // The limit is the allocated space, not the logical size, since Write and ZeroFill work on
  // blocks that Resize has just added.
  if (offset >= extents.TotalBlocks() * blockSize_) filesys::Corrupted(CORVANE_HERE);
  const std::uint64_t block = offset / blockSize_;
  const BlockArea part = extents.ExtractExtentPartByBlockIndex(static_cast<std::uint32_t>(block));
  if (part.Empty()) filesys::Corrupted(CORVANE_HERE);
  const std::uint64_t perBlock = blockSize_ / driver_->SectorSize();
  const std::uint64_t first = driver_->BlockToSector(part.first);
  // File content cannot start at sector 0, so a zero here means a broken extent and is refused
  // before anything is read or written there.
  if (first == 0) filesys::Corrupted(CORVANE_HERE);
  const SectorArea area = SectorArea::FromStart(first, std::uint64_t{part.Length()} * perBlock);
  // The last sector is inclusive, so it must be strictly below the sector count. This keeps a
  // damaged extent from reaching past the end of the volume.
  if (area.last >= driver_->SectorCount()) filesys::Corrupted(CORVANE_HERE);
  return {area.first + (offset % blockSize_) / driver_->SectorSize(), area.last};
}

// Gives the one allocation block that contains the offset. Buffered reads, writes, zeroing and
// moves ask the cache for this same unit, so they meet in the same buffer instead of overlapping
// ones.
SectorArea FileContent::BufferedAreaFor(std::uint64_t offset, const ExtentsDescriptorArray& extents) const {
  const SectorArea run = AreaByOffset(offset - offset % blockSize_, extents);
  SectorArea unit = run;
  unit.TruncateTo(blockSize_ / driver_->SectorSize());
  if (unit.Empty()) filesys::Corrupted(CORVANE_HERE);
  return unit;
}

void FileContent::GetPhysLocation(std::uint64_t offset, std::uint64_t& startSector, std::uint64_t& runLength) {
  if (isCompressed_) filesys::Unsupported(CORVANE_HERE);
  // The offset must lie inside the file and on a sector boundary, because the answer is a whole
  // sector number and could not express a remainder.
  if (offset >= Size() || offset % driver_->SectorSize()) filesys::Raise(CORVANE_HERE, Msg::Id::FileEndOfFile);
  const SectorArea area = AreaByOffset(offset, extents_);
  startSector = area.first;
  runLength = area.last - area.first;
}

void FileContent::Read(void* buffer, std::uint64_t offset, std::uint32_t size, std::uint32_t& done) {
  if (compressed_) return compressed_->Read(buffer, offset, size, done);
  if (unsupportedCompression_) filesys::Unsupported(CORVANE_HERE);
  if (!buffer) filesys::Raise(CORVANE_HERE, Msg::Id::FileReadError);
  done = 0;
  const std::uint64_t fileSize = Size();
  // Reading at or beyond the end is not an error: it succeeds with zero bytes done.
  if (offset >= fileSize || size == 0) return;
  // A read that crosses the end is cut short, and the caller learns the real length from done.
  const std::uint64_t wanted = std::min<std::uint64_t>(size, fileSize - offset);
  auto* out = static_cast<std::uint8_t*>(buffer);
  const std::uint32_t sectorSize = driver_->SectorSize();
  while (done < wanted) {
    // An unaligned read alternates between both paths. For offset 1000 and size 5000 with 512-byte
    // sectors and 4096-byte blocks, 3096 bytes come through a buffer up to offset 4096, then three
    // whole sectors (1536 bytes) go direct, and the last 368 bytes come through a buffer again.
    if (offset % sectorSize == 0 && wanted - done >= sectorSize) {
      // Whole sectors of one extent go straight to the caller; the
      // framework takes what its cache holds newer than the disk.
      const SectorArea run = AreaByOffset(offset, extents_);
      // One transfer covers at most the rest of this extent; the loop looks up the next extent for
      // what remains.
      const std::uint64_t sectors = std::min<std::uint64_t>(run.Length(), (wanted - done) / sectorSize);
      driver_->ReadNoCache(out + done, run.first, sectors, blockSize_ / sectorSize, 0);
      done += static_cast<std::uint32_t>(sectors * sectorSize);
      offset += sectors * sectorSize;
      continue;
    }
    const SectorArea unit = BufferedAreaFor(offset, extents_);
    FileSystemDriver::Buffer b = driver_->GetBuffer(unit.first, unit.Length());
    const std::uint64_t in = offset % blockSize_;
    const std::uint64_t n = std::min<std::uint64_t>(wanted - done, blockSize_ - in);
    // Guards the copy against a buffer shorter than the block asked for.
    if (b.Bytes().size() < in + n) filesys::Raise(CORVANE_HERE, Msg::Id::FileReadError);
    std::memcpy(out + done, b.Data() + in, n);
    done += static_cast<std::uint32_t>(n);
    offset += n;
  }
}

// The gate for changes to the content, used by Write, Resize and Move. Setters for times, owner
// and mode test just the read-only state, so they also work on compressed files.
void FileContent::CheckChangeable() {
  if (driver_->ReadOnly() || isCompressed_) filesys::Raise(CORVANE_HERE, Msg::Id::FileReadOnly);
}

// Remembers areas whose data must reach the disk before the catalog record does. Being a set, it
// keeps one entry for a block that is written many times.
void FileContent::PrepareForFlush(const SectorArea& area) {
  if (driver_->ReadOnly()) filesys::Raise(CORVANE_HERE, Msg::Id::FileReadOnly);
  if (area.Empty()) return;
  writtenAreas_.insert(area);
}

void FileContent::Write(const void* buffer, std::uint64_t offset, std::uint32_t size, std::uint32_t& done) {
  CheckChangeable();
  // Comes before the record is fetched, because it updates the same catalog record. The lock test
  // then uses its own short-lived copy.
  SetAccessDate();
  {
    std::vector<std::uint8_t> record = GetRecord();
    if (FileView(record).Flags() & H::kFileLocked) filesys::Raise(CORVANE_HERE, Msg::Id::FileLockFailed);
  }
  // Even an empty write has stamped the access date by now, and it fails on a locked file.
  if (size == 0) return;
  if (!buffer) filesys::Raise(CORVANE_HERE, Msg::Id::FileWriteError);
  // Refuses a range whose end wraps around 64 bits; otherwise the small sum would look as if it
  // lay within the file and no space would be allocated.
  if (offset + size < offset) filesys::Raise(CORVANE_HERE, Msg::Id::FileWriteError);
  // The range about to be written is not zeroed first.
  if (offset + size > Size()) Resize(offset + size, offset);
  const auto* in = static_cast<const std::uint8_t*>(buffer);
  const std::uint32_t sectorSize = driver_->SectorSize();
  while (done < size) {
    if (offset % blockSize_ == 0 && size - done >= blockSize_) {
      // Whole blocks of one extent go to the disk in one transfer; a cached
      // buffer over them takes its part (and is written with the file's
      // flush).
      const SectorArea run = AreaByOffset(offset, extents_);
      const std::uint64_t perBlock = blockSize_ / sectorSize;
      // Rounded down to whole blocks twice, for the bytes left and for the run. With 8 sectors per
      // block and 10000 bytes left, two blocks or 16 sectors qualify; a run of 8 sectors cuts this
      // to 8, and the loop carries on in the next extent.
      const std::uint64_t sectors =
          std::min<std::uint64_t>(run.Length(), (size - done) / blockSize_ * perBlock) / perBlock * perBlock;
      driver_->WriteNoCache(in + done, run.first, sectors);
      PrepareForFlush(SectorArea::FromStart(run.first, sectors));
      done += static_cast<std::uint32_t>(sectors * sectorSize);
      offset += sectors * sectorSize;
      continue;
    }
    const SectorArea unit = BufferedAreaFor(offset, extents_);
    const std::uint64_t at = offset % blockSize_;
    const std::uint64_t n = std::min<std::uint64_t>(size - done, blockSize_ - at);
    // A block written whole is not read first.
    FileSystemDriver::Buffer b = driver_->GetBuffer(unit.first, unit.Length(), at == 0 && n == blockSize_);
    if (b.Bytes().size() < at + n) filesys::Raise(CORVANE_HERE, Msg::Id::FileWriteError);
    // The buffer is announced for writing before its bytes change and marked dirty after; the area
    // is then noted so that FlushRecord writes it out.
    b.PrepareToWrite();
    std::memcpy(b.Data() + at, in + done, n);
    b.SetDirty();
    PrepareForFlush(unit);
    done += static_cast<std::uint32_t>(n);
    offset += n;
  }
  // Fetched again, since Resize may have stored a new size and block count meanwhile. Writing back
  // the copy from the lock test would undo them.
  std::vector<std::uint8_t> record = GetRecord();
  FileView(record).SetContentModDate(HfsTimeNow());
  UpdateRecord(record);
  recordDirty_ = true;
}

// Clears the bytes from `from` up to `to`, one block at a time. With 4096-byte blocks, an old size
// of 5000 and `to` at 10000, the first pass reads block 1 and clears it from byte 904 on, keeping
// the file's tail. Block 2 starts beyond the old end, so it is cleared whole without being read,
// including the part past 10000.
void FileContent::ZeroFill(std::uint64_t from, std::uint64_t to, std::uint64_t oldSize) {
  while (from < to) {
    const SectorArea unit = BufferedAreaFor(from, extents_);
    const std::uint64_t unitStart = from - from % blockSize_;
    const std::uint64_t at = from - unitStart;
    const std::uint64_t n = std::min<std::uint64_t>(to - from, blockSize_ - at);
    // A unit wholly beyond the old end holds nothing worth reading.
    FileSystemDriver::Buffer b = driver_->GetBuffer(unit.first, unit.Length(), unitStart >= oldSize);
    // Checked against the full block, because a block beyond the old end is cleared in its
    // entirety.
    if (b.Bytes().size() < blockSize_) filesys::Raise(CORVANE_HERE, Msg::Id::FileWriteError);
    b.PrepareToWrite();
    if (unitStart >= oldSize)
      std::memset(b.Data(), 0, blockSize_);
    else
      std::memset(b.Data() + at, 0, n);
    b.SetDirty();
    PrepareForFlush(unit);
    from += n;
  }
}

void FileContent::Move(const ExtentsDescriptorArray& from, const ExtentsDescriptorArray& to) {
  CheckChangeable();
  // The new layout must hold at least the blocks of the old one. It may hold more: the loop copies
  // just the old count and leaves the added blocks to ZeroFill or Write.
  if (from.Count() == 0 || to.Count() == 0 || to.TotalBlocks() < from.TotalBlocks())
    filesys::Raise(CORVANE_HERE, Msg::Id::FileWriteError);
  const std::uint64_t perBlock = blockSize_ / driver_->SectorSize();
  // The new blocks get copies; the old ones stay as they are until the move
  // is complete, so a failure midway leaves the file readable where it was.
  std::vector<std::uint8_t> bytes(blockSize_);
  for (std::uint64_t i = 0; i < from.TotalBlocks(); ++i) {
    // Block i of the file is looked up in both layouts, so the two may be fragmented differently.
    // A block that maps to the same place in both is refused, as the old copy would not survive.
    const SectorArea a = BufferedAreaFor(i * blockSize_, from), b = BufferedAreaFor(i * blockSize_, to);
    if (a.Empty() || b.Empty() || a == b || a.Length() != perBlock || b.Length() != perBlock)
      filesys::Raise(CORVANE_HERE, Msg::Id::FileWriteError);
    {
      // The source buffer is released at the end of this scope, before the target is requested, so
      // one block at a time is held; `bytes` carries the data across.
      FileSystemDriver::Buffer source = driver_->GetBuffer(a.first, a.Length());
      std::memcpy(bytes.data(), source.Data(), blockSize_);
    }
    // The target block is replaced whole, so its old content is not read.
    FileSystemDriver::Buffer target = driver_->GetBuffer(b.first, b.Length(), true);
    target.PrepareToWrite();
    std::memcpy(target.Data(), bytes.data(), blockSize_);
    target.SetDirty();
    PrepareForFlush(b);
  }
  // The copies reach the disk before the catalog points at them.
  FlushAreas(driver_, writtenAreas_);
  recordDirty_ = true;
}

// Shrinks or grows. Passing the new size as the zeroing limit makes the entire growth read as
// zeros, whereas Write passes its offset and clears just the gap before its data.
void FileContent::Truncate(std::uint64_t newSize) { Resize(newSize, newSize); }

void FileContent::Resize(std::uint64_t newSize, std::uint64_t zeroUntil) {
  CheckChangeable();
  SetAccessDate();
  {
    std::vector<std::uint8_t> record = GetRecord();
    if (FileView(record).Flags() & H::kFileLocked) filesys::Raise(CORVANE_HERE, Msg::Id::FileLockFailed);
  }
  // Taken after the lock test and before anything changes; the growth branch needs it to know
  // where the existing data ends.
  const std::uint64_t oldSize = Size();
  if (newSize == oldSize) return;
  AllocationFile& allocation = *driver_->Metadata().allocation;
  // Rounds up to whole blocks: with 4096-byte blocks, 10000 bytes need 3 and 0 bytes need none.
  const std::uint64_t n = (newSize + blockSize_ - 1) / blockSize_;
  const std::uint64_t have = extents_.TotalBlocks();
  // Block counts are 32-bit on the volume, so a size needing more blocks is treated as a full
  // disk.
  if (n > 0xFFFFFFFF) filesys::Raise(CORVANE_HERE, Msg::Id::FileDiskFull);
  if (newSize > oldSize) {
    // Growth that fits in the slack of the last block or in blocks already owned allocates nothing
    // and changes just the stored size.
    if (n > have) {
      const auto extra = static_cast<std::uint32_t>(n - have);
      bool added = allocation.Allocate(fileId_, extra, extents_);
      if (!added && allocation.PendingBlocks() != 0) {
        // Blocks given back wait for a flush before they can be taken.
        driver_->Flush();
        added = allocation.Allocate(fileId_, extra, extents_);
      }
      if (!added) {
        // A file without data or blocks has nothing to relocate, so the fallback below could not
        // help it.
        if (oldSize == 0 && have == 0) filesys::Raise(CORVANE_HERE, Msg::Id::FileWriteError);
        // The last resort is a new layout for the whole file, with room for the extra blocks as
        // well. An empty result means there was no space for this either.
        const ExtentsDescriptorArray moved = allocation.DefragmentAndAllocate(fileId_, extra, extents_);
        if (moved.Count() == 0) filesys::Raise(CORVANE_HERE, Msg::Id::FileWriteError);
        // Saved because Move adds the target blocks to the set, and those areas must be forgotten
        // if the move fails.
        const std::set<SectorArea> written = writtenAreas_;
        try {
          Move(extents_, moved);
        } catch (...) {
          // The new blocks go back with what the cache holds of the copies,
          // so that no later flush writes them over another file's data;
          // the file keeps its old ones.
          writtenAreas_ = written;
          ReleaseCachedBlocks(driver_, moved, blockSize_);
          allocation.AbandonRelocation();
          throw;
        }
        // The old layout is kept past the switch: it is needed to give its blocks back and to drop
        // their cached buffers.
        const ExtentsDescriptorArray old = extents_;
        extents_ = moved;
        extentsChanged_ = true;
        // The catalog must point at the new blocks before the old ones may
        // be taken by anything else.
        FlushRecord();
        // Just now do the old blocks become free; their cached buffers are then dropped so that
        // late writes cannot land in blocks that may belong to another file.
        allocation.CompleteRelocation(old);
        ReleaseCachedBlocks(driver_, old, blockSize_);
      }
      extentsChanged_ = true;
    }
    // The limit is kept between the old and new size. A write of 100 bytes at 10000 into a file of
    // 5000 clears 5000 to 10000; an append at 5000 clears nothing.
    ZeroFill(oldSize, std::min(newSize, std::max(zeroUntil, oldSize)), oldSize);
  } else if (n < have) {
    ExtentsDescriptorArray freed;
    // Keeps the first n blocks and moves the others into `freed`. Shrinking within the last block
    // does not come here, as n then equals the blocks held.
    extents_.Shrink(n, freed);
    if (freed.Count() == 0) filesys::Raise(CORVANE_HERE, Msg::Id::FileWriteError);
    allocation.Release(freed);
    // Dirty buffers over the freed blocks must go too, or a later flush would write them over
    // whatever is stored there next.
    ReleaseCachedBlocks(driver_, freed, blockSize_);
    extentsChanged_ = true;
  }
  // Read after all block changes, because the relocation path has already rewritten the record
  // with the new extents and an earlier copy would bring the old ones back.
  std::vector<std::uint8_t> record = GetRecord();
  const H::CatalogFileView f = FileView(record);
  f.DataFork().SetLogicalSize(newSize);
  // Just the count is stored here. The extent lists themselves are written by FlushRecord, which
  // extentsChanged_ makes rebuild them.
  f.DataFork().SetTotalBlocks(static_cast<std::uint32_t>(extents_.TotalBlocks()));
  const std::uint32_t now = HfsTimeNow();
  f.SetAttributeModDate(now);
  f.SetContentModDate(now);
  UpdateRecord(record);
  recordDirty_ = true;
}

void* FileContent::GetAllocationMap(std::uint64_t offset, std::uint64_t length) {
  // The bytes of a compressed file lie nowhere on the disk as they read.
  if (compressed_ || unsupportedCompression_) filesys::Unsupported(CORVANE_HERE);
  const std::uint64_t size = Size();
  // There is no map for an empty range or one starting at or beyond the end; a range that crosses
  // the end is shortened below.
  if (length == 0 || offset >= size) filesys::Unsupported(CORVANE_HERE);
  length = std::min(length, size - offset);
  const std::uint64_t end = offset + length;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> entries;
  // One entry per extent, each a file offset and a byte length, not a disk address.
  for (std::uint64_t at = offset; at < end;) {
    const SectorArea run = AreaByOffset(at, extents_);
    // The area starts at a sector boundary, so the bytes before an unaligned start are taken off.
    // At offset 1000 with 512-byte sectors, 488 bytes of the first sector do not count.
    const std::uint64_t bytes = run.Length() * driver_->SectorSize() - at % driver_->SectorSize();
    const std::uint64_t n = std::min(bytes, end - at);
    entries.emplace_back(at, n);
    at += n;
  }
  // At least 24 bytes, even for no run.
  return filesys::NewAllocationMap(entries, 24);
}

void FileContent::SetAccessDate() {
  if (driver_->ReadOnly()) filesys::Raise(CORVANE_HERE, Msg::Id::FileReadOnly);
  std::vector<std::uint8_t> record = driver_->Catalog().FindByFileID(fileId_);
  // Does its own lookup instead of using GetRecord, so that a record which is no longer a file is
  // reported as a failed open and not as corruption.
  if (!CatalogFile::IsFile(record)) filesys::Raise(CORVANE_HERE, Msg::Id::FileOpenError);
  FileView(record).SetAccessDate(HfsTimeNow());
  UpdateRecord(record);
}

void FileContent::SetTime(std::int64_t modification, std::int64_t creation, std::int64_t access) {
  if (driver_->ReadOnly()) filesys::Raise(CORVANE_HERE, Msg::Id::FileReadOnly);
  std::vector<std::uint8_t> record = GetRecord();
  const H::CatalogFileView f = FileView(record);
  // 0 leaves a date as it is.
  if (modification) f.SetContentModDate(UnixMsToHfsTime(modification));
  if (creation) f.SetCreateDate(UnixMsToHfsTime(creation));
  if (access) f.SetAccessDate(UnixMsToHfsTime(access));
  // The attribute date is stamped with the current time even if all three arguments are 0.
  f.SetAttributeModDate(HfsTimeNow());
  UpdateRecord(record);
  recordDirty_ = true;
}

void FileContent::SetUnixOwner(std::uint32_t owner, std::uint32_t group) {
  if (driver_->ReadOnly()) filesys::Raise(CORVANE_HERE, Msg::Id::FileReadOnly);
  std::vector<std::uint8_t> record = GetRecord();
  const H::CatalogFileView f = FileView(record);
  f.SetOwnerId(owner);
  f.SetGroupId(group);
  const std::uint32_t now = HfsTimeNow();
  f.SetAccessDate(now);
  f.SetAttributeModDate(now);
  UpdateRecord(record);
  recordDirty_ = true;
}

void FileContent::SetUnixPermissions(std::uint32_t mode) {
  if (driver_->ReadOnly()) filesys::Raise(CORVANE_HERE, Msg::Id::FileReadOnly);
  std::vector<std::uint8_t> record = GetRecord();
  const H::CatalogFileView f = FileView(record);
  // The new mode is combined with the stored one by MergeMode and not stored as passed.
  f.SetFileMode(MergeMode(f.FileMode(), mode));
  const std::uint32_t now = HfsTimeNow();
  f.SetAccessDate(now);
  f.SetAttributeModDate(now);
  UpdateRecord(record);
  recordDirty_ = true;
}

void FileContent::SetRawSecurity(std::span<const std::uint8_t> security) {
  if (driver_->ReadOnly()) filesys::Raise(CORVANE_HERE, Msg::Id::FileReadOnly);
  // The block replaces owner, group, flags and mode in one piece, so any other length is refused;
  // a shorter one would leave a mix of old and new fields.
  if (security.size() != H::kBsdInfoBytes) filesys::Corrupted(CORVANE_HERE);
  std::vector<std::uint8_t> record = GetRecord();
  const H::CatalogFileView f = FileView(record);
  std::copy(security.begin(), security.end(), f.BsdInfo().begin());
  const std::uint32_t now = HfsTimeNow();
  f.SetAccessDate(now);
  f.SetAttributeModDate(now);
  UpdateRecord(record);
  recordDirty_ = true;
}

// Writes in order of dependence: file data first, then the overflow extents, then the catalog
// record that refers to them. Returns at once when nothing is pending, so repeated flushes cost
// little.
void FileContent::FlushRecord() {
  if (!recordDirty_ && !extentsChanged_ && writtenAreas_.empty()) return;
  std::vector<std::uint8_t> record = GetRecord();
  if (!driver_->ReadOnly()) {
    if (!writtenAreas_.empty()) FlushAreas(driver_, writtenAreas_);
    if (extentsChanged_) {
      ExtentsOverflowFile& overflow = *driver_->Metadata().extents;
      // The file's records go and come back: a volume that cannot hold the
      // new ones fails before the old ones go.
      const std::size_t groups = (extents_.Count() + H::kExtentRecordCount - 1) / H::kExtentRecordCount;
      // Group 0 lives in the catalog record and needs no overflow entry. With eight extents per
      // group, 20 extents make (20 + 7) / 8 = 3 groups, so room for 2 inserts is reserved.
      overflow.ReserveNodesForInserts(static_cast<std::uint32_t>(groups > 1 ? groups - 1 : 0));
      overflow.DeleteAllExtentRecordsForFileId(fileId_, H::ForkType::kData);
      const H::CatalogFileView f = FileView(record);
      const auto fork = f.DataFork();
      if (extents_.Count() != 0) {
        fork.SetTotalBlocks(static_cast<std::uint32_t>(extents_.TotalBlocks()));
        const auto first = extents_.ExtentRecordByIndex(0);
        std::copy(first.begin(), first.end(), fork.ExtentRecord().begin());
        // Further groups are keyed by the file block at which they begin: if the first eight
        // extents hold 100 blocks, the second group is stored under 100.
        for (std::size_t r = 1; 8 * r < extents_.Count(); ++r)
          overflow.AddExtentRecordForFileId(fileId_, static_cast<std::uint32_t>(extents_.StartBlockForExtentRecord(r)),
                                            extents_.ExtentRecordByIndex(r));
      } else {
        // A file without blocks gets a cleared extent record, so that no old extents remain to
        // point at released blocks.
        fork.SetLogicalSize(0);
        fork.SetTotalBlocks(0);
        std::fill(fork.ExtentRecord().begin(), fork.ExtentRecord().end(), 0);
      }
      // Cleared after the overflow records are in place. An exception before this point leaves it
      // set, and the next flush rebuilds them again.
      extentsChanged_ = false;
    }
    UpdateRecord(record);
  }
  recordDirty_ = false;
}

// ---------------------------------------------------------------------------
// File objects

HFSPlusFileObject::HFSPlusFileObject(HFSPlusDriver* driver, HFSPlusDirectoryObject* directory, std::uint32_t fileId)
    : driver_(driver), directory_(directory), fileId_(fileId) {
  std::vector<std::uint8_t> record = driver_->Catalog().FindByFileID(fileId_);
  // A missing or non-file entry fails the open before the directory is referenced or anything is
  // held.
  if (!CatalogFile::IsFile(record)) filesys::Raise(CORVANE_HERE, Msg::Id::FileOpenError);
  // A hard link's own record has no content. The object holds the shared indirect node file
  // instead and forwards to it, so links to one file use one content; an ordinary file gets its
  // own FileContent.
  if (CatalogFile::IsHardLinkFile(record))
    indirect_ = std::make_unique<HeldFile>(driver_->PrivateDataDirectoryRef().OpenIndirectNodeFile(fileId_));
  else
    content_ = std::make_unique<FileContent>(driver_, record);
  // Taken last: if an earlier step throws, the destructor does not run, and a reference taken
  // before would not be given back.
  directory_->AddReference();
}

HFSPlusFileObject::~HFSPlusFileObject() {
  // A failure here cannot be reported to anyone: the framework flushed the
  // file at its last close and reported what failed then.
  const Common::Error e = ScopedNewHandler::Run([&] {
    if (indirect_)
      (*indirect_)->Flush();
    else if (content_)
      content_->FlushRecord();
  });
  // The error is discarded on purpose, and catching it keeps an exception from leaving the
  // destructor.
  static_cast<void>(e);
  // Removed from the directory's set before the members go, so FindOpen cannot hand out an object
  // being destroyed.
  directory_->ForgetFileObject(fileId_);
  indirect_.reset();
  content_.reset();
  // The directory is used just above, so its reference is dropped last; this may end its life.
  directory_->DropReference();
}

FileContent& HFSPlusFileObject::ContentRef() {
  // Reached when indirect_ is not set; an object with neither member refuses the operation instead
  // of dereferencing null.
  if (!content_) filesys::Unsupported(CORVANE_HERE);
  return *content_;
}

// Like the operations below, it asks the indirect node file if there is one, so a size changed
// through one link shows through the others.
std::uint64_t HFSPlusFileObject::Size() { return indirect_ ? (*indirect_)->Size() : ContentRef().Size(); }

void HFSPlusFileObject::GetPhysLocation(std::uint64_t offset, std::uint64_t& startSector, std::uint64_t& runLength) {
  if (indirect_) return (*indirect_)->GetPhysLocation(offset, startSector, runLength);
  ContentRef().GetPhysLocation(offset, startSector, runLength);
}

void HFSPlusFileObject::Read(void* buffer, std::uint64_t offset, std::uint32_t size, std::uint32_t& done) {
  if (indirect_) return (*indirect_)->Read(buffer, offset, size, done);
  ContentRef().Read(buffer, offset, size, done);
}

void HFSPlusFileObject::Write(const void* buffer, std::uint64_t offset, std::uint32_t size, std::uint32_t& done) {
  if (indirect_) return (*indirect_)->Write(buffer, offset, size, done);
  ContentRef().Write(buffer, offset, size, done);
}

void HFSPlusFileObject::Truncate(std::uint64_t size) {
  if (indirect_) return (*indirect_)->Truncate(size);
  ContentRef().Truncate(size);
}

void HFSPlusFileObject::SetTime(std::int64_t modification, std::int64_t creation, std::int64_t access) {
  if (indirect_) return (*indirect_)->SetTime(modification, creation, access);
  ContentRef().SetTime(modification, creation, access);
}

void HFSPlusFileObject::Flush() {
  // Flushes the shared file for a hard link, which also writes changes made through its other
  // links.
  if (indirect_) return (*indirect_)->Flush();
  ContentRef().FlushRecord();
}

void* HFSPlusFileObject::GetAllocationMap(std::uint64_t offset, std::uint64_t length) {
  if (indirect_) return (*indirect_)->GetAllocationMap(offset, length);
  return ContentRef().GetAllocationMap(offset, length);
}

void HFSPlusFileObject::SetRawSecurity(std::span<const std::uint8_t> security) {
  if (indirect_) return (*indirect_)->SetRawSecurity(security);
  ContentRef().SetRawSecurity(security);
}

void HFSPlusFileObject::SetUnixPermissions(std::uint32_t mode) {
  if (indirect_) return (*indirect_)->SetUnixPermissions(mode);
  ContentRef().SetUnixPermissions(mode);
}

void HFSPlusFileObject::SetUnixOwner(std::uint32_t owner, std::uint32_t group) {
  if (indirect_) return (*indirect_)->SetUnixOwner(owner, group);
  ContentRef().SetUnixOwner(owner, group);
}

// Turns an open ordinary file into a link while callers keep their pointer to it. Pending content
// is flushed first, because the indirect node file's object starts from the catalog record and
// knows nothing of this object's unsaved extents.
void HFSPlusFileObject::RebindAsHardLink(std::uint32_t linkId) {
  // The content goes with the indirect node file's own object.
  if (content_) content_->FlushRecord();
  content_.reset();
  // Set before the open below, which uses it; from here on the destructor also removes this object
  // from the directory under the new id.
  fileId_ = linkId;
  indirect_ = std::make_unique<HeldFile>(driver_->PrivateDataDirectoryRef().OpenIndirectNodeFile(fileId_));
}

}  // namespace hfsplus
