// Mounting the metadata of an HFS+ volume.
#include "core/file/filesys/hfsplus/hfsplus.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/file/filesys/filesys_errors.h"
#include "core/file/filesys/hfsplus/hfsplus_dir.h"
#include "core/file/filesys/hfsplus/hfsplus_file.h"
#include "core/file/filesys/hfsplus/hfsplus_names.h"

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

// ---------------------------------------------------------------------------
// The driver

void OpenedFilesInDirectoriesMap::Add(std::uint32_t folderId, FileSet* files) {
  if (!sets_.emplace(folderId, files).second) filesys::Raise(CORVANE_HERE, Msg::Id::FileExists);
}

OpenedFilesInDirectoriesMap::FileSet& OpenedFilesInDirectoriesMap::operator[](std::uint32_t folderId) {
  auto it = sets_.find(folderId);
  if (it == sets_.end()) filesys::Raise(CORVANE_HERE, Msg::Id::FileNotFound);
  return *it->second;
}

HFSPlusDriver::HFSPlusDriver(Fdisk::SimpleDisk* device, std::uint64_t startSector, std::uint64_t sectorCount,
                             std::uint32_t cacheKey, const std::uint8_t* /*firstSector*/,
                             std::uintptr_t allocationImage, std::uint32_t imageBytes)
    : FileSystemDriverPosix(device, startSector, sectorCount, cacheKey) {
  context_.driver = this;
  metadata_ = OpenMetadata(context_, imageBytes != 0, reinterpret_cast<const std::uint8_t*>(allocationImage),
                           imageBytes);
  OpenBTreeFiles(context_, metadata_);
  if (!metadata_.catalog->IsOpen() || !metadata_.extents->IsOpen()) filesys::Corrupted(CORVANE_HERE);
  metadata_.allocation->LoadBitmap();
  if (!metadata_.attributes) context_.cleanMask |= CleanBit::kAttributesFile;
}

HFSPlusDriver::~HFSPlusDriver() {
  // A failure here has nobody left to hear it: the framework's flush before
  // the unmount reported what could be reported, and what did not reach the
  // disk leaves the volume marked as not cleanly unmounted.
  const Common::Error e = ScopedNewHandler::Run([&] { Unmount(); });
  static_cast<void>(e);
  if (privateDataDirectory_) privateDataDirectory_->DropReference();
  privateDataDirectory_ = nullptr;
  ClearObjectMap();
}

FileSystemDriver* HFSPlusDriver::Probe(const ProbeArguments& a) {
  try {
    return new HFSPlusDriver(a.device, a.startSector, a.sectorCount, a.cacheKey, a.firstSector, a.extra1, a.extra2);
  } catch (const Common::Error&) {
    return nullptr;  // not a volume this driver mounts: the chain reports that none took it
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

CatalogFile& HFSPlusDriver::Catalog() {
  if (!metadata_.catalog) filesys::Corrupted(CORVANE_HERE);
  return *metadata_.catalog;
}

HFSPlusVolumeHeader& HFSPlusDriver::PrimaryHeader() {
  if (!metadata_.primary) filesys::Corrupted(CORVANE_HERE);
  return *metadata_.primary;
}

std::uint32_t HFSPlusDriver::BlockSize() { return PrimaryHeader().View().BlockSize(); }

std::uint64_t HFSPlusDriver::BlockToSector(std::uint64_t block) {
  return BlocksToSectors(block, BlockSize(), SectorSize());
}

void HFSPlusDriver::FlushOpenFiles() {
  // Copies: a flush may not change the sets, but the sets are not ours to
  // walk while something else runs.
  std::vector<HFSPlusFileObject*> files;
  for (const auto& [folder, set] : openedFiles_.Sets())
    for (const auto& [id, file] : *set) files.push_back(file);
  for (HFSPlusFileObject* file : files) file->Flush();
}

void HFSPlusDriver::FlushSpecialFiles() {
  if (metadata_.attributes) metadata_.attributes->Flush();
  metadata_.catalog->Flush();
  metadata_.extents->Flush();
  // Last: it frees the blocks that the trees just written let go.
  metadata_.allocation->Flush();
}

void HFSPlusDriver::Flush() {
  if (ReadOnly()) return;
  // The open files' records go into the catalog before the catalog is
  // written, and the header, which may say "clean", goes last.
  FlushOpenFiles();
  FlushSpecialFiles();
  FileSystemDriver::Flush();
  // Once the header went out with the mount marks, the unmount must write
  // it again to clear them.
  if (PrimaryHeader().Modified()) headerWritten_ = true;
  PrimaryHeader().Flush();
}

void HFSPlusDriver::Unmount() {
  if (ReadOnly()) return;
  FlushOpenFiles();
  FlushSpecialFiles();
  HFSPlusVolumeHeader& primary = PrimaryHeader();
  HFSPlusVolumeHeader& alternate = *metadata_.alternate;
  // A header that an earlier flush wrote says "in use" on the disk, though
  // nothing changed since: it is written again with the unmounted mark.
  const bool written = primary.Modified() || headerWritten_;
  alternate.CopyFrom(primary);
  if (written) alternate.MarkModified();
  constexpr std::uint32_t kAll =
      CleanBit::kAllocationFile | CleanBit::kExtentsFile | CleanBit::kCatalogFile | CleanBit::kAttributesFile;
  if ((context_.cleanMask & kAll) == kAll && written) {
    primary.MarkUnmounted();
    primary.MarkModified();
  }
  alternate.Flush();
  Flush();
}

void HFSPlusDriver::GetSizes(std::uint64_t* total, std::uint64_t* free, std::uint64_t* available) {
  const auto v = PrimaryHeader().View();
  const std::uint64_t blockSize = v.BlockSize();
  if (total) *total = std::uint64_t{v.TotalBlocks()} * blockSize;
  // Blocks waiting for the next flush to become free count as free.
  const std::uint64_t freeBlocks = v.FreeBlocks() + (metadata_.allocation ? metadata_.allocation->PendingBlocks() : 0);
  if (free) *free = freeBlocks * blockSize;
  if (available) *available = freeBlocks * blockSize;
}

void HFSPlusDriver::GetVolumeLabel(char16_t* buffer, std::uint32_t size) {
  if (!buffer || size == 0) return;
  const std::u16string label = FromCatalogName(Catalog().GetVolumeLabel());
  const std::size_t n = std::min<std::size_t>(label.size(), size - 1);
  std::copy_n(label.data(), n, buffer);
  buffer[n] = u'\0';
}

FileSystemDriver::DirectoryObject* HFSPlusDriver::OpenDirById(std::uint64_t id) {
  return new HFSPlusDirectoryObject(this, id);
}

HFSPlusDirectoryObject* HFSPlusDriver::DirectoryFor(std::uint32_t folderId) {
  // The framework files the root under 0.
  DirectoryObject* dir = GetDirectory(folderId == H::FileId::kRootFolder ? 0 : folderId);
  auto* hfs = dynamic_cast<HFSPlusDirectoryObject*>(dir);
  if (!hfs) filesys::Corrupted(CORVANE_HERE);
  return hfs;
}

void HFSPlusDriver::OpenPrivateDataDirectory() {
  const std::uint32_t id = Catalog().PrivateDataDirectoryID();
  HFSPlusDirectoryObject* dir = DirectoryFor(id);
  dir->AddReference();
  privateDataDirectory_ = dir;
}

void HFSPlusDriver::CreatePrivateDataDirectory() {
  Catalog().CreateFolder(HFSPlusString::PrivateDataFolderName().ConvertTo(true), H::FileId::kRootFolder);
}

HFSPlusDirectoryObject& HFSPlusDriver::PrivateDataDirectoryRef() {
  if (privateDataDirectory_) return *privateDataDirectory_;
  try {
    OpenPrivateDataDirectory();
  } catch (const Common::Error& e) {
    if (e.GetCode() != Msg::Id::FileNotFound) throw;
    if (ReadOnly()) filesys::Raise(CORVANE_HERE, Msg::Id::FileReadOnly);
    CreatePrivateDataDirectory();
    OpenPrivateDataDirectory();
  }
  return *privateDataDirectory_;
}

}  // namespace hfsplus
