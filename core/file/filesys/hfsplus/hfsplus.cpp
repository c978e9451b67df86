// Mounting the metadata of an HFS+ volume.
#include "core/file/filesys/hfsplus/hfsplus.h"

#include <cstring>

#include "core/file/filesys/filesys_errors.h"

namespace hfsplus {

namespace H = Codec::HfsPlus;

HFSPlusMetadata OpenMetadata(VolumeContext& volume, bool readOnlyRequest, const std::uint8_t* allocationImage,
                             std::uint64_t imageBytes) {
  FileSystemDriver* driver = volume.driver;
  volume.readOnly = readOnlyRequest;
  volume.cleanMask = 0;
  const std::uint32_t sectorSize = driver->SectorSize();
  if (sectorSize > H::kVolumeHeaderOffset) filesys::Unsupported(CORVANE_HERE);

  // The first look at the header, straight from the disk.
  std::array<std::uint8_t, H::kVolumeHeaderSize> raw{};
  {
    FileSystemDriver::Buffer b = driver->GetBuffer(H::kVolumeHeaderOffset / sectorSize, 1);
    std::memcpy(raw.data(), b.Data() + H::kVolumeHeaderOffset % sectorSize, raw.size());
  }
  const H::ConstVolumeHeaderView header(std::span<const std::uint8_t, H::kVolumeHeaderSize>(raw.data(), raw.size()));
  CheckSignatureAndBlockSize(header, sectorSize);
  HFSPlusMetadata metadata;
  volume.journal = nullptr;
  volume.replayItems = HFSPlusReplayItemsMap();
  try {
    if (header.Attributes() & H::VolumeAttribute::kJournaled) {
      const std::uint64_t infoSector = BlocksToSectors(header.JournalInfoBlock(), header.BlockSize(), sectorSize);
      if (infoSector >= driver->SectorCount()) filesys::Corrupted(CORVANE_HERE);
      metadata.journal = std::make_unique<HFSPlusJournal>(volume, header);
      volume.journal = metadata.journal.get();
    }
    metadata.primary = std::make_unique<HFSPlusVolumeHeader>(volume, false, driver->SectorCount());
    metadata.alternate = std::make_unique<HFSPlusVolumeHeader>(volume, true, driver->SectorCount());
    metadata.allocation = std::make_unique<AllocationFile>(volume, *metadata.primary, allocationImage, imageBytes);
  } catch (...) {
    // The journal goes with the failed mount.
    volume.journal = nullptr;
    throw;
  }
  return metadata;
}

}  // namespace hfsplus
