// The metadata of a mounted HFS+ or HFSX volume and the mount steps that
// build it: the first raw look at the header, both header copies, and the
// driver's read-only flag and clean mask.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "core/file/filesys/hfsplus/hfsplus_fork_files.h"
#include "core/file/filesys/hfsplus/hfsplus_btree_files.h"
#include "core/file/filesys/filesys_posix.h"
#include "core/file/filesys/hfsplus/hfsplus_volume_header.h"
#include "core/file/filesys/probe.h"

namespace hfsplus {

// The objects that hold a volume's metadata.
struct HFSPlusMetadata {
  std::unique_ptr<HFSPlusJournal> journal;
  std::unique_ptr<HFSPlusVolumeHeader> primary;
  std::unique_ptr<HFSPlusVolumeHeader> alternate;
  std::unique_ptr<AllocationFile> allocation;
  // The B-tree files (OpenBTreeFiles); they go before what they use.
  std::unique_ptr<ExtentsOverflowFile> extents;
  std::unique_ptr<CatalogFile> catalog;
  std::unique_ptr<AttributesFile> attributes;
};

// The mount steps on `volume` (its driver set): read-only from the request,
// clean mask 0 and no replay items, the raw header checked, the journal of a
// journaled volume opened (and replayed into memory), then both copies built
// from what the journal shows (either can make the volume read-only), then
// the allocation file (its bitmap from `allocationImage` when given, else
// loaded later with LoadBitmap).
// Devices with sectors above 1024 bytes hold the header inside a sector and
// are refused (0x4000E). A header or journal the format does not allow is
// 0x4000D. Nothing is written but an initialised journal. The context points
// at the journal, which lives as long as the result.
HFSPlusMetadata OpenMetadata(VolumeContext& volume, bool readOnlyRequest,
                             const std::uint8_t* allocationImage = nullptr, std::uint64_t imageBytes = 0);

class HFSPlusDirectoryObject;
class HFSPlusFileObject;

// The file objects open in each folder, by folder id: one set per open
// directory object.
class OpenedFilesInDirectoriesMap {
 public:
  using FileSet = std::map<std::uint32_t, HFSPlusFileObject*>;
  // A folder registered twice is 0x40013.
  void Add(std::uint32_t folderId, FileSet* files);
  // An unregistered folder is 0x40011.
  FileSet& operator[](std::uint32_t folderId);
  bool Has(std::uint32_t folderId) const { return sets_.count(folderId) != 0; }
  void UnregisterFolder(std::uint32_t folderId) { sets_.erase(folderId); }
  const std::map<std::uint32_t, FileSet*>& Sets() const { return sets_; }

 private:
  std::map<std::uint32_t, FileSet*> sets_;
};

// The HFS+ and HFSX driver: the volume mounted through its metadata, its
// folders served as directory objects, its files as file objects. A
// read-only mount never writes; a writable one writes nothing until a change
// and marks the volume cleanly unmounted only when every metadata file
// reached the disk.
class HFSPlusDriver : public FileSystemDriverPosix {
 public:
  // `allocationImage` (the address of a copy of the allocation bitmap, or 0)
  // and `imageBytes` (its byte count, non-zero also asking for a read-only
  // mount) come from the probe's two extra values. A volume that is not HFS+
  // or HFSX, or is damaged, throws.
  HFSPlusDriver(Fdisk::SimpleDisk* device, std::uint64_t startSector, std::uint64_t sectorCount,
                std::uint32_t cacheKey, const std::uint8_t* firstSector, std::uintptr_t allocationImage,
                std::uint32_t imageBytes);
  ~HFSPlusDriver() override;

  // The probe chain's factory: a new driver, or null when the volume is not
  // one it mounts.
  static FileSystemDriver* Probe(const ProbeArguments& arguments);

  // Open file objects first, then the attributes, catalog, extents overflow
  // and allocation files, then the dirty buffers, and the primary header
  // last. Nothing on a read-only volume.
  void Flush() override;
  void GetSizes(std::uint64_t* total, std::uint64_t* free, std::uint64_t* available) override;
  void GetVolumeLabel(char16_t* buffer, std::uint32_t size) override;
  bool SupportsBackup() override { return true; }
  bool SupportsRestore() override { return false; }
  DirectoryObject* OpenDirById(std::uint64_t id) override;
  const char* FSType() override { return "HFS+"; }
  std::uint64_t RootDirectoryId() override { return Codec::HfsPlus::FileId::kRootFolder; }

  bool ReadOnly() const { return context_.readOnly; }
  std::uint32_t CleanMask() const { return context_.cleanMask; }
  VolumeContext& Context() { return context_; }
  HFSPlusMetadata& Metadata() { return metadata_; }
  CatalogFile& Catalog();
  HFSPlusVolumeHeader& PrimaryHeader();
  std::uint32_t BlockSize();
  // Block -> first volume sector.
  std::uint64_t BlockToSector(std::uint64_t block);
  OpenedFilesInDirectoriesMap& OpenedFiles() { return openedFiles_; }
  // The directory object of a folder, shared with the framework's cache.
  HFSPlusDirectoryObject* DirectoryFor(std::uint32_t folderId);
  // The private data folder, opened on first need; created when missing on
  // a writable volume (0x4000C on a read-only one).
  HFSPlusDirectoryObject& PrivateDataDirectoryRef();

 private:
  void OpenPrivateDataDirectory();
  void CreatePrivateDataDirectory();
  void FlushOpenFiles();
  void FlushSpecialFiles();
  void Unmount();

  VolumeContext context_;
  HFSPlusMetadata metadata_;
  OpenedFilesInDirectoriesMap openedFiles_;
  HFSPlusDirectoryObject* privateDataDirectory_ = nullptr;
  // A flush wrote the primary header (with the mount marks).
  bool headerWritten_ = false;
};

}  // namespace hfsplus
