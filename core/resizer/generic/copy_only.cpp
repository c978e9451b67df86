#include "core/resizer/generic/copy_only.h"

#include <algorithm>

#include "core/resizer/library/errors.h"
#include "messages/core_resizer.h"

namespace resizer {

namespace {
constexpr std::uint32_t kCopyBatchBytes = 0x1000000;  // 16 MiB of data per batch
constexpr std::uint32_t kMinBatchBlocks = 4;
}  // namespace

void NoResizeFSProcessor::CalculateParameters(const TargetParameters& target, FSProcessor* source) {
  if (!source) throw FormatImpossible(CORVANE_HERE);
  if (source->GetType() != GetType()) throw ResizeImpossible(CORVANE_HERE);
  PartitionParameters info;
  source->GetInformation(info);
  if (info.sectorSize != sectorSize_) {
    // The blocks keep their bytes; they must still be whole sectors here.
    const std::uint64_t blockBytes = std::uint64_t{info.sectorsPerBlock} * info.sectorSize;
    if (sectorSize_ == 0 || blockBytes % sectorSize_ != 0) throw ResizeImpossible(CORVANE_HERE);
    info.sectorSize = sectorSize_;
    info.sectorsPerBlock = static_cast<std::uint32_t>(blockBytes / sectorSize_);
    info.fsSectors = info.declaredSectors = info.partitionSectors = std::uint64_t{info.sectorsPerBlock} * info.blockCount;
    info.disk = nullptr;
    info.startSector = 0;
  }
  // All checks before anything is written.
  if ((target.wantedClusterSectors != 0 && target.wantedClusterSectors != info.sectorsPerBlock) ||
      info.fsSectors > fsSectors_)
    throw ResizeImpossible(CORVANE_HERE);
  LoadInformation(info);
}

void NoResizeFSProcessor::Format() { throw FormatImpossible(CORVANE_HERE); }

void NoResizeFSProcessor::GetInformation(PartitionParameters& record) {
  FSProcessor::GetInformation(record);
  record.fsSectors = record.declaredSectors = std::uint64_t{blockCount_} * sectorsPerBlock_;
}

void NoResizeFSProcessor::Resize(FSProcessor& source) {
  if (SameDisk(disk_, source.Disk()) && DeviceByteOffset() == source.DeviceByteOffset()) return;
  Bitmap used;
  source.GetBitmap(used);
  // usedEnd: one past the highest used block.
  const std::uint32_t usedBlocks = used.CountUsed(0, used.BitCount());
  const std::uint32_t usedEnd = usedBlocks == 0 ? 0 : used.FindNthUsed(0, usedBlocks - 1, used.BitCount()) + 1;
  expectedSectors_ = std::uint64_t{usedBlocks} * sectorsPerBlock_;
  progress_.Start(expectedSectors_, sectorSize_);

  const std::uint64_t blockBytes = std::uint64_t{sectorsPerBlock_} * sectorSize_;
  const std::uint32_t batch = static_cast<std::uint32_t>(std::max<std::uint64_t>(kCopyBatchBytes / (blockBytes + 4), kMinBatchBlocks));
  const std::uint32_t alignment = std::max(sectorSize_, source.SectorSize());
  // One buffer: the blocks' data, then their list entries.
  AlignedBuffer buffer(static_cast<std::size_t>(batch * blockBytes + std::uint64_t{batch} * 4), alignment);
  std::uint8_t* data = buffer.Data();
  auto* list = reinterpret_cast<std::uint32_t*>(data + batch * blockBytes);

  const std::uint64_t from = source.DeviceByteOffset();
  const std::uint64_t to = DeviceByteOffset();
  const bool ascending = !SameDisk(disk_, source.Disk()) || to <= from || to >= from + std::uint64_t{usedEnd} * blockBytes;
  if (ascending) {
    CopyPipeline pipeline(list, batch, data, *this, source.Disk(), 1);
    std::uint32_t next = 0;
    while (next < usedEnd) {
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
    pipeline.Flush();
  } else {
    // Highest used blocks first; each batch in ascending order.
    std::uint32_t end = usedEnd;
    while (end > 0) {
      std::uint32_t n = 0;
      std::uint32_t b = end;
      while (b > 0 && n < batch) {
        --b;
        if (used.IsSet(b)) list[batch - 1 - n++] = b;
      }
      end = b;
      if (n == 0) continue;
      std::span<const std::uint32_t> blocks(list + batch - n, n);
      source.ReadBlockList(blocks, {data, static_cast<std::size_t>(n * blockBytes)});
      WriteBlockList(blocks, {data, static_cast<std::size_t>(n * blockBytes)});
    }
  }
  CheckSectorsCopied();
}

void UnsupportedFSProcessor::ReadControlStructures(std::uint32_t, const PartitionParameters*) {
  throw UnsupportedFS(CORVANE_HERE);
}

void UnsupportedFSProcessor::CalculateParameters(const TargetParameters&, FSProcessor*) {
  throw FormatImpossible(CORVANE_HERE);
}

void UnsupportedFSProcessor::Resize(FSProcessor&) { ThrowInternalError(CORVANE_HERE, Msg::ResizerIntUnsupportedResize); }

void UnsupportedFSProcessor::Format() { ThrowInternalError(CORVANE_HERE, Msg::ResizerIntUnsupportedFormat); }

void UnsupportedFSProcessor::GetBitmap(Bitmap&) { ThrowInternalError(CORVANE_HERE, Msg::ResizerIntUnsupportedBitmap); }

}  // namespace resizer
