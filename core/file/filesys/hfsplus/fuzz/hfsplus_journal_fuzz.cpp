// HFS+ journals from outside. A 12 MiB volume is built here (volume header
// with both copies, allocation file, journal info block, an 8 MiB journal
// from block 5 on); the input's first byte picks a read-only (bit 0 clear) or
// a writable mount, the rest is written over the journal from its header on.
// The mount checks the journal and replays it into memory; the allocation
// file then reads its bitmap through it; a writable mount makes one metadata
// change and flushes it, which takes the journal home first. Every failure
// must be a thrown error, never a crash, a hang or a write outside the
// volume.
#include <cstdint>
#include <cstring>
#include <memory>

#include "core/codec/hfsplus/hfsplus_codec.h"
#include "core/file/filesys/hfsplus/fuzz/hfsplus_fuzz_host.h"
#include "core/file/filesys/hfsplus/hfsplus.h"
#include "fuzz/disk_bytes.h"
#include "fuzz/memory_disk.h"

namespace {

namespace H = Codec::HfsPlus;

constexpr std::uint32_t kBlock = 4096;
constexpr std::uint32_t kBlocks = 3072;
constexpr std::uint32_t kInfoBlock = 4;
constexpr std::uint64_t kJournalAt = 5 * kBlock;
constexpr std::uint64_t kJournalBytes = 8 << 20;

void PutFork(H::ForkDataView fork, std::uint64_t bytes, std::uint32_t start) {
  fork.SetLogicalSize(bytes);
  fork.SetClumpSize(kBlock);
  fork.SetTotalBlocks(1);
  fork.Extent(0).SetStartBlock(start);
  fork.Extent(0).SetBlockCount(1);
}

fuzzdisk::DiskBytes MakeVolume(const std::uint8_t* journal, std::size_t size) {
  fuzzdisk::DiskBytes disk;
  disk.bytes.assign(std::uint64_t{kBlocks} * kBlock, 0);
  std::uint8_t* v = disk.bytes.data();
  const H::VolumeHeaderView vh(std::span<std::uint8_t, 512>(v + 1024, 512));
  vh.SetSignature(H::kSignatureHfsPlus);
  vh.SetVersion(H::kVersionHfsPlus);
  vh.SetAttributes(H::VolumeAttribute::kUnmounted | H::VolumeAttribute::kJournaled);
  vh.SetJournalInfoBlock(kInfoBlock);
  vh.SetBlockSize(kBlock);
  vh.SetTotalBlocks(kBlocks);
  const std::uint32_t used = 5 + kJournalBytes / kBlock + 1;
  vh.SetFreeBlocks(kBlocks - used);
  PutFork(vh.AllocationFile(), kBlocks / 8, 1);
  PutFork(vh.ExtentsFile(), kBlock, 2);
  PutFork(vh.CatalogFile(), kBlock, 3);
  std::memcpy(v + disk.bytes.size() - 1024, v + 1024, 512);
  // Blocks 0 to the journal's end and the last block are used.
  std::uint8_t* bitmap = v + kBlock;
  for (std::uint32_t b = 0; b < used - 1; ++b) bitmap[b / 8] |= static_cast<std::uint8_t>(0x80 >> (b % 8));
  bitmap[(kBlocks - 1) / 8] |= 0x01;
  const H::JournalInfoBlockView info(std::span<std::uint8_t, 180>(v + kInfoBlock * kBlock, 180));
  info.SetFlags(H::JournalFlag::kInFileSystem);
  info.SetOffset(kJournalAt);
  info.SetSize(kJournalBytes);
  if (size) std::memcpy(v + kJournalAt, journal, std::min<std::size_t>(size, kJournalBytes));
  return disk;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const bool writable = size > 0 && (data[0] & 1);
  fuzzdisk::DiskBytes bytes = size > 0 ? MakeVolume(data + 1, size - 1) : MakeVolume(nullptr, 0);
  fuzzdisk::MemorySimpleDisk disk(bytes);
  auto driver = std::make_unique<hfsplus_fuzz::HostDriver>(&disk, 0, bytes.Sectors(), 1);
  driver->AddReference();
  hfsplus::VolumeContext context;
  context.driver = driver.get();
  try {
    hfsplus::HFSPlusMetadata metadata = hfsplus::OpenMetadata(context, !writable);
    metadata.allocation->LoadBitmap();
    if (!context.readOnly) {
      hfsplus::ExtentsDescriptorArray extents;
      if (metadata.allocation->Allocate(16, 1, extents)) metadata.allocation->Free(extents);
      metadata.allocation->Flush();
      metadata.primary->Flush();
    }
    driver->Flush();
  } catch (const Common::Error&) {
  }
  return 0;
}
