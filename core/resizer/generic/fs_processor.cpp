/*
 * Carries out the placement, sector I/O and used-block copying that file-system processors share,
 * and gives default bodies to the operations a kind may leave alone. SetPlacement or
 * LoadInformation sets the bounds and sector size, but only a placement with a disk makes
 * transfers possible. Read, Write and the block-list calls all end in Transfer, whose count of
 * written sectors feeds AdvanceProgress and CheckSectorsCopied. CopyUsedBlocks builds on them and
 * picks its direction so that an overlapping move never overwrites unread blocks. Failures leave
 * as exceptions.
 */
#include "core/resizer/generic/fs_processor.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "core/common/guid.h"
#include "core/fdisk/ver2/snapshot_volume.h"
#include "core/resizer/library/errors.h"
#include "messages/core_resizer.h"

namespace resizer {

namespace {
// Must stay zero, because processors without a caller's flag share this byte. Its address also has
// a meaning: cancelFlag_ pointing here says that no flag was given.
std::uint8_t gNeverSet = 0;

std::uint32_t Low32(std::uint64_t value) { return static_cast<std::uint32_t>(value); }
}  // namespace

std::uint8_t* NeverSetCancelFlag() { return &gNeverSet; }

// cancelFlag_ has no initializer in the class, so it is set here; CancelRequested dereferences it
// without a null check.
FSProcessor::FSProcessor() : cancelFlag_(&gNeverSet) {
  // A formatted file system takes these bytes as its new serial; a weak
  // source is acceptable for a serial.
  (void)Common::GenerateRandomBytes(volumeId_, sizeof volumeId_, false);
}

FSProcessor::~FSProcessor() = default;

// ---- default bodies ----

void FSProcessor::SetFileFilterBitmap(const FileFilterArg*) {
  // Throws instead of ignoring the filter: a kind without an override would otherwise go on as if
  // the filter had been applied.
  ThrowInternalError(CORVANE_HERE, Msg::ResizerIntNoFileFilter);
}

void FSProcessor::FixAfterRestore(const TargetParameters&) {}

void FSProcessor::GetInformation(PartitionParameters& record) {
  record.Clear();
  record.disk = disk_;
  record.sectorSize = sectorSize_;
  record.startSector = startSector_;
  record.partitionSectors = partitionSectors_;
  record.trackedSector = trackedSector_;
  // The shared byte's address is turned back into null, which SetPlacement maps to the shared byte
  // again.
  record.cancelFlag = cancelFlag_ == &gNeverSet ? nullptr : cancelFlag_;
  record.fsSectors = fsSectors_;
  record.declaredSectors = fsSectors_;
  record.kind = GetType();
  record.freeBlocks = freeBlocks_;
  record.badBlocks = badBlocks_;
  record.sectorsPerBlock = sectorsPerBlock_;
  record.blockCount = blockCount_;
  record.fileCount = fileCount_;
  record.directoryCount = directoryCount_;
  record.fileBytes = fileBytes_;
  record.flags = flags_;
  std::memcpy(record.volumeId, volumeId_, sizeof volumeId_);
  std::memcpy(record.label, label_, sizeof label_);
}

// Replaces the geometry but leaves the disk, start sector, partition size and cancel flag as
// placed. The fsSectors_ loaded here becomes the bound that Transfer checks.
void FSProcessor::LoadInformation(const PartitionParameters& record) {
  // badBlocks is compared first so that the subtraction cannot wrap. With 100 blocks and 10 bad
  // ones, 90 free blocks pass and 91 are refused.
  if (record.sectorSize == 0 || record.fsSectors == 0 || record.blockCount == 0 ||
      record.badBlocks > record.blockCount || record.freeBlocks > record.blockCount - record.badBlocks)
    ThrowInternalError(CORVANE_HERE, Msg::ResizerIntGenericInformation);
  // Block counts are kept in 32 bits. Free and bad blocks were checked against blockCount above,
  // so this one test covers all three.
  if (record.blockCount > 0xFFFFFFFFu) throw LimitOf32Bit(CORVANE_HERE);
  fsSectors_ = record.fsSectors;
  sectorSize_ = record.sectorSize;
  sectorsPerBlock_ = record.sectorsPerBlock;
  blockCount_ = Low32(record.blockCount);
  freeBlocks_ = Low32(record.freeBlocks);
  badBlocks_ = Low32(record.badBlocks);
  fileCount_ = Low32(record.fileCount);
  directoryCount_ = Low32(record.directoryCount);
  fileBytes_ = record.fileBytes;
  flags_ = record.flags;
  std::memcpy(volumeId_, record.volumeId, sizeof volumeId_);
  std::memcpy(label_, record.label, sizeof label_);
}

void FSProcessor::SetVolumeLabel(const TargetParameters&) { throw UnableToSetVolumeLabel(CORVANE_HERE); }

void FSProcessor::GetBitmapSnapshot(Bitmap& bitmap) { GetBitmap(bitmap); }

// OpenReplayView takes a null disk as "nothing to replay" and returns success with an empty view.
std::unique_ptr<Fdisk::SimpleDisk> FSProcessor::GetJournalReplayDisk() { return nullptr; }

void FSProcessor::GetIncrementalHash(const std::uintptr_t (&)[3]) {
  ThrowInternalError(CORVANE_HERE, Msg::ResizerIntNoIncrementalHash);
}

void FSProcessor::GetFSBitmaps(const std::uintptr_t (&)[2]) {
  ThrowInternalError(CORVANE_HERE, Msg::ResizerIntNoIncrementalHash);
}

void FSProcessor::GetMetadataRegions(NumberArray& regions) {
  // One region starting at sector 0: the whole file system is its block area.
  regions.Create(1, 0);
}

void FSProcessor::TraverseDirectoryTree(BackupFileFilter*, const std::u16string&, bool) {
  ThrowInternalError(CORVANE_HERE, Msg::ResizerIntNoFileFilter);
}

void FSProcessor::GetFilterBitmap(const FileFilterArg*) {
  ThrowInternalError(CORVANE_HERE, Msg::ResizerIntNoFileFilter);
}

void FSProcessor::SetExcludePagefiles(bool) {}

// ---- placement ----

void FSProcessor::SetPlacement(Fdisk::SimpleDisk* disk, std::uint32_t sectorSize, std::uint64_t startSector,
                               std::uint64_t sectors, std::uint8_t* cancelFlag, std::uint64_t trackedSector) {
  // The checks come before the first assignment, so a refused placement leaves the earlier one in
  // force.
  if (sectorSize != 0) {
    if (disk && disk->GetSectorSize() != sectorSize)
      ThrowInternalError(CORVANE_HERE, Msg::ResizerIntSectorSizeMismatch);
  } else {
    if (!disk) ThrowInternalError(CORVANE_HERE, Msg::ResizerIntSectorSizeMissing);
    sectorSize = disk->GetSectorSize();
  }
  disk_ = disk;
  sectorSize_ = sectorSize;
  startSector_ = startSector;
  partitionSectors_ = sectors;
  // The file system is taken to fill the partition until its real size is known; ReadHeaderBytes
  // relies on this bound for the first read.
  fsSectors_ = sectors;
  cancelFlag_ = cancelFlag ? cancelFlag : &gNeverSet;
  trackedSector_ = trackedSector;
}

void FSProcessor::RebindPlacement(Fdisk::SimpleDisk* disk, std::uint8_t* cancelFlag, std::uint64_t trackedSector) {
  // Unlike SetPlacement, a null disk is refused. The start sector is not passed in, so the caller
  // must have made sure that it still fits, as TakeKeptRead does.
  if (!disk || disk->GetSectorSize() != sectorSize_) ThrowInternalError(CORVANE_HERE, Msg::ResizerIntSectorSizeMismatch);
  disk_ = disk;
  cancelFlag_ = cancelFlag ? cancelFlag : &gNeverSet;
  trackedSector_ = trackedSector;
}

bool FSProcessor::CancelRequested() const {
  // The caller's byte is a plain integer, so atomic_ref gives the atomic access. Relaxed order is
  // enough because no other data is published through the byte.
  return std::atomic_ref<std::uint8_t>(*cancelFlag_).load(std::memory_order_relaxed) != 0;
}

// Only this processor stops looking at the caller's byte; the byte itself is not changed, and a
// second processor needs its own call.
void FSProcessor::DisableCancel() { cancelFlag_ = &gNeverSet; }

void FSProcessor::Transfer(std::uint32_t op, std::uint64_t first, std::uint64_t count, std::uint8_t* buffer,
                           std::size_t bufferBytes) {
  const bool write = op == Fdisk::kIoWrite;
  // Written without first + count, which could overflow. With 100 sectors and a count of 8, the
  // last start allowed is 92.
  if (count > fsSectors_ || first > fsSectors_ - count)
    ThrowInternalError(CORVANE_HERE, write ? Msg::ResizerIntWriteOutside : Msg::ResizerIntReadOutside);
  // The mask needs a sector size that is a power of two: for 512 it tests the low nine bits of the
  // address.
  if (reinterpret_cast<std::uintptr_t>(buffer) & (sectorSize_ - 1))
    ThrowInternalError(CORVANE_HERE, write ? Msg::ResizerIntUnalignedWrite : Msg::ResizerIntUnalignedRead);
  // Division avoids an overflow in count * sectorSize_. A buffer of 4096 bytes takes at most 8
  // sectors of 512 bytes.
  if (count > bufferBytes / sectorSize_) ThrowInternalError(CORVANE_HERE, Msg::ResizerIntShortBuffer);
  if (!disk_) ThrowInternalError(CORVANE_HERE, Msg::ResizerIntDrive);
  // An empty transfer still has to pass the checks above, but it reaches neither the disk nor the
  // cancellation test.
  if (count == 0) return;
  Common::Error error = disk_->IoOp(op, startSector_ + first, buffer, count);
  if (error.HasError()) throw write ? WriteError(CORVANE_HERE, error) : ReadError(CORVANE_HERE, error);
  // Sectors are counted before the cancellation check: they are on the disk.
  if (write) sectorsWritten_ += count;
  // The transfer is complete at this point, so Canceled can be thrown although the data were read
  // or written in full.
  if (CancelRequested()) throw Canceled(CORVANE_HERE);
}

void FSProcessor::Read(std::uint64_t first, std::uint64_t count, std::span<std::uint8_t> buffer) {
  Transfer(Fdisk::kIoRead, first, count, buffer.data(), buffer.size());
}

void FSProcessor::Write(std::uint64_t first, std::uint64_t count, std::span<const std::uint8_t> buffer) {
  // IoOp takes one pointer for both directions; a write only reads the buffer.
  Transfer(Fdisk::kIoWrite, first, count, const_cast<std::uint8_t*>(buffer.data()), buffer.size());
}

namespace {
// Walks the runs of consecutive block numbers of a list.
template <typename Io>
void ForEachRun(std::span<const std::uint32_t> blocks, Io io) {
  // The blocks 5, 6, 7, 9 give io(0, 5, 3) and io(3, 9, 1). A block 0xFFFFFFFF ends its run,
  // because adding 1 would wrap to 0 and match a following block 0.
  std::size_t i = 0;
  while (i < blocks.size()) {
    std::size_t n = 1;
    while (i + n < blocks.size() && blocks[i + n - 1] != 0xFFFFFFFFu && blocks[i + n] == blocks[i + n - 1] + 1) ++n;
    io(i, blocks[i], n);
    i += n;
  }
}
}  // namespace

void FSProcessor::ReadBlockList(std::span<const std::uint32_t> blocks, std::span<std::uint8_t> buffer) {
  const std::uint64_t blockBytes = std::uint64_t{sectorsPerBlock_} * sectorSize_;
  ForEachRun(blocks, [&](std::size_t index, std::uint32_t block, std::size_t n) {
    // The offset follows the position in the list, not the block number: with blocks of 4096
    // bytes, a run that starts at index 3 has its data at byte 12288.
    const std::uint64_t offset = index * blockBytes;
    // subspan requires an offset within the buffer, so this test must come first. Whether the
    // whole run fits is left to Transfer.
    if (offset > buffer.size()) ThrowInternalError(CORVANE_HERE, Msg::ResizerIntShortBuffer);
    Read(std::uint64_t{block} * sectorsPerBlock_, n * std::uint64_t{sectorsPerBlock_}, buffer.subspan(offset));
  });
}

void FSProcessor::WriteBlockList(std::span<const std::uint32_t> blocks, std::span<const std::uint8_t> buffer) {
  const std::uint64_t blockBytes = std::uint64_t{sectorsPerBlock_} * sectorSize_;
  ForEachRun(blocks, [&](std::size_t index, std::uint32_t block, std::size_t n) {
    const std::uint64_t offset = index * blockBytes;
    if (offset > buffer.size()) ThrowInternalError(CORVANE_HERE, Msg::ResizerIntShortBuffer);
    Write(std::uint64_t{block} * sectorsPerBlock_, n * std::uint64_t{sectorsPerBlock_}, buffer.subspan(offset));
  });
  // Progress moves once per list, after its last run, not once per transfer.
  AdvanceProgress();
}

void FSProcessor::WriteSectorsAndAdvance(std::uint64_t first, std::uint64_t count,
                                         std::span<const std::uint8_t> buffer) {
  Write(first, count, buffer);
  AdvanceProgress();
}

void FSProcessor::AdvanceProgress() {
  // Assigned from the running total instead of added to, so a repeated call counts nothing twice.
  progress_.unitsDone = sectorsWritten_;
  if (progress_.unitsDone > progress_.NextBoundary()) progress_.Update();
}

void FSProcessor::CheckSectorsCopied() const {
  // The totals must be equal, and everything sent through Write is counted. A processor that uses
  // this check must therefore add its metadata sectors to expectedSectors_ as well.
  if (sectorsWritten_ != expectedSectors_) ThrowInternalError(CORVANE_HERE, Msg::ResizerIntCopiedSectors);
}

std::vector<std::uint64_t> FSProcessor::GetOpenFiles() {
  std::vector<std::uint64_t> ids;
  // A null disk_ also gives null here, so a processor without a disk reports no open files.
  auto* snapshot = dynamic_cast<Fdisk::SnapshotVolume*>(disk_);
  if (!snapshot) return ids;  // a plain disk has no live volume behind it
  Common::Error error = snapshot->GetOpenFiles(ids);
  if (error.HasError()) throw SnapshotFailed(CORVANE_HERE, error);
  return ids;
}

std::uint64_t FSProcessor::DeviceByteOffset() const {
  const std::uint64_t base = disk_ ? disk_->GetDeviceIdentity().byteOffset : 0;
  // A start sector of 2048 with 512-byte sectors lies 1048576 bytes after the place where the disk
  // object begins.
  return base + startSector_ * sectorSize_;
}

bool FSProcessor::OverlapsWith(const FSProcessor& other) const {
  if (!SameDisk(disk_, other.disk_)) return false;
  // Compare in bytes on what both objects reach: two objects over one image
  // may number their sectors from different places or in different sizes.
  const std::uint64_t a = DeviceByteOffset();
  const std::uint64_t b = other.DeviceByteOffset();
  const std::uint64_t aEnd = a + fsSectors_ * sectorSize_;
  const std::uint64_t bEnd = b + other.fsSectors_ * other.sectorSize_;
  // The ends are exclusive, so ranges that only touch do not overlap: [0, 1000) and [1000, 2000)
  // give false.
  return a < bEnd && b < aEnd;
}

void FSProcessor::SetProgressTarget(ResizerCallback* receiver, std::uint64_t* counter, std::uint32_t firstStep,
                                    std::uint32_t endStep) {
  progress_.SetTarget(receiver, counter, firstStep, endStep);
}

void FSProcessor::WriteBarrier() {
  if (!writeBarrier_) return;
  Common::Error error = writeBarrier_();
  if (error.HasError()) throw WriteError(CORVANE_HERE, error);
}

std::uint32_t FSProcessor::GetDiskGeometryWord() const {
  if (!disk_) return 0;
  const DiskGeometry* geometry = disk_->GetGeometry();
  if (!geometry) return 0;
  // highestHead counts from zero, hence the 1 added. 63 sectors and a highest head of 254 give
  // 0x00FF003F; 0 is returned when the geometry is not known.
  return std::uint32_t{geometry->sectorsPerTrack} | ((std::uint32_t{geometry->highestHead} + 1) << 16);
}

namespace {
constexpr std::uint32_t kCopyBatchBytes = 0x1000000;  // 16 MiB of data per batch
// Very large blocks still travel at least four at a time, so the buffer can then exceed the batch
// size above.
constexpr std::uint32_t kMinBatchBlocks = 4;
}  // namespace

void FSProcessor::CopyUsedBlocks(FSProcessor& source, const Bitmap& used) {
  // usedEnd: one past the highest used block.
  const std::uint32_t usedBlocks = used.CountUsed(0, used.BitCount());
  // FindNthUsed counts from zero. With blocks 2, 5 and 9 used, index 2 finds block 9 and usedEnd
  // is 10; an empty bitmap gives 0 and nothing is copied.
  const std::uint32_t usedEnd = usedBlocks == 0 ? 0 : used.FindNthUsed(0, usedBlocks - 1, used.BitCount()) + 1;
  // Added to, so sectors announced earlier still count, and done before Start, which takes the
  // total.
  expectedSectors_ += std::uint64_t{usedBlocks} * sectorsPerBlock_;
  progress_.Start(expectedSectors_, sectorSize_);

  const std::uint64_t blockBytes = std::uint64_t{sectorsPerBlock_} * sectorSize_;
  // The 4 is the list entry that goes with each block. Blocks of 4096 bytes give 16777216 / 4100 =
  // 4092 blocks per batch.
  const std::uint32_t batch = static_cast<std::uint32_t>(std::max<std::uint64_t>(kCopyBatchBytes / (blockBytes + 4), kMinBatchBlocks));
  // One buffer serves the source's reads and this side's writes, so it takes the stricter
  // alignment: 4096 for sectors of 512 and 4096 bytes.
  const std::uint32_t alignment = std::max(sectorSize_, source.SectorSize());
  // One buffer: the blocks' data, then their list entries.
  AlignedBuffer buffer(static_cast<std::size_t>(batch * blockBytes + std::uint64_t{batch} * 4), alignment);
  std::uint8_t* data = buffer.Data();
  auto* list = reinterpret_cast<std::uint32_t*>(data + batch * blockBytes);

  const std::uint64_t from = source.DeviceByteOffset();
  const std::uint64_t to = DeviceByteOffset();
  // Descending order is needed only when the target starts inside the used part of the source.
  // With usedEnd 10, blocks of 4096 bytes and the source at byte 0, a target at 8192 runs
  // descending and one at 40960 ascending.
  const bool ascending = !SameDisk(disk_, source.Disk()) || to <= from || to >= from + std::uint64_t{usedEnd} * blockBytes;
  if (ascending) {
    CopyPipeline pipeline(list, batch, data, *this, source.Disk(), 1);
    std::uint32_t next = 0;
    while (next < usedEnd) {
      // Waiting comes before Current in each round, so that a region is not refilled while its
      // blocks are still to be written.
      pipeline.WaitForRegion();
      CopyPipeline::Region& region = pipeline.Current();
      std::uint32_t n = 0;
      while (n < region.capacity && next < usedEnd) {
        const std::uint32_t b = used.FindNthUsed(next, 0, usedEnd);
        if (b == kNone32) {
          next = usedEnd;
          break;
        }
        region.list[n++] = b;
        next = b + 1;
      }
      if (n == 0) break;
      source.ReadBlockList({region.list, n}, {region.data, static_cast<std::size_t>(n * blockBytes)});
      pipeline.Submit(n);
    }
    // The last submitted regions must be written before the pipeline and the buffer go out of
    // scope.
    pipeline.Flush();
  } else {
    // Highest used blocks first; each batch in ascending order.
    std::uint32_t end = usedEnd;
    while (end > 0) {
      std::uint32_t n = 0;
      std::uint32_t b = end;
      // The list fills from its back end, so walking down still leaves ascending numbers for
      // ReadBlockList to join into runs. With batch 4 and blocks 3, 4, 7 used, entries 1 to 3
      // become 3, 4, 7.
      while (b > 0 && n < batch) {
        --b;
        if (used.IsSet(b)) list[batch - 1 - n++] = b;
      }
      end = b;
      if (n == 0) continue;
      std::span<const std::uint32_t> blocks(list + batch - n, n);
      // The whole batch is read before any of it is written. The target lies higher, so the writes
      // can only hit source blocks of this batch or of batches already copied.
      source.ReadBlockList(blocks, {data, static_cast<std::size_t>(n * blockBytes)});
      WriteBlockList(blocks, {data, static_cast<std::size_t>(n * blockBytes)});
    }
  }
}


}  // namespace resizer
