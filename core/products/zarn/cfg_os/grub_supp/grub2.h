// GRUB 2 for BIOS firmware: the boot image in sector 0 and the core image it
// loads (embedded after the MBR, in a GPT BIOS boot partition, or the file
// core.img), read, re-pointed at a partition's new place and written back;
// the loader that tells an installation's boot partition and configuration,
// and the activator that re-points it.
//
// In-memory images keep a saved and a working copy; a commit writes only
// what differs, the core image first and sector 0 last.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/products/zarn/cfg_os/grub_supp/grub2_internal.h"
#include "core/products/zarn/cfg_os/grub_supp/grub_internal.h"

namespace zarn::Grub2 {

// 55 AA, EB 63 90 and "GRUB " inside the boot code area. `sector` holds at
// least 512 bytes.
bool IsGrub2BootImage(std::span<const std::uint8_t> sector);

// The 5 property bytes of a core image's raw LZMA stream.
inline constexpr std::uint8_t kLzmaProperties[5] = {0x5D, 0x00, 0x00, 0x01, 0x00};

// The payload's LZMA encoding, sized at most like the input; throws
// 0x390007 "Failed to compress file 'core.img'." (the SDK's code kept in the
// record) when it does not fit or the encoder fails.
std::vector<std::uint8_t> Grub2Compress(const std::vector<std::uint8_t>& input);
// Decodes `compressedSize` bytes at `offset` of `data` into
// `uncompressedSize` bytes (at most kMaxDecompressedSize).
std::vector<std::uint8_t> DecompressGrub2Data(const std::vector<std::uint8_t>& data, std::size_t offset,
                                              std::uint32_t compressedSize, std::uint32_t uncompressedSize);

// Where sector 0's boot image points: its drive and the core image's first
// sector.
class BootLocation {
 public:
  // Throws for a boot drive below 0x80. `bootImage` (512 bytes) must outlive
  // the object.
  BootLocation(const std::uint8_t* bootImage, std::shared_ptr<GrubLayout> layout);
  void FillBootDisk();
  std::shared_ptr<disk_info> GetBootDisk();
  bool IsKernelSectorInFirstTrack();
  std::uint64_t KernelSector() const;
  std::uint16_t KernelAddress() const;

 private:
  const std::uint8_t* bootImage_;
  std::shared_ptr<GrubLayout> layout_;
  std::shared_ptr<disk_info> disk_;
};

// Sector 0 with a saved and a working copy.
class Grub2Mbr {
 public:
  Grub2Mbr(std::shared_ptr<GrubLayout> layout, const std::uint8_t* bootImage);
  void SetBootDrive(const std::shared_ptr<disk_info>& coreDisk);
  // Points the boot image at the core image's first sector.
  void SetKernel(std::uint64_t sector, std::uint16_t segment);
  void Commit();
  std::span<std::uint8_t, 512> Working() { return working_; }

 private:
  std::shared_ptr<GrubLayout> layout_;
  std::array<std::uint8_t, 512> saved_{};
  std::array<std::uint8_t, 512> working_{};
};

struct BlockListEntry {
  std::uint64_t start = 0;
  std::uint16_t count = 0;
  std::uint16_t segment = 0;
  bool operator==(const BlockListEntry&) const = default;
};

struct DecompressionState {
  bool decompressed = false;
  std::vector<std::uint8_t> data;
  std::size_t offset = 0;  // of the compressed part in the image's data
};

// The core image: its block list, its data as read and as to be written, and
// its decompressed part.
class DiskBoot {
 public:
  // The image at the boot image's kernel sector of `disk`.
  static std::unique_ptr<DiskBoot> FromBootImage(const std::uint8_t* bootImage, std::shared_ptr<disk_info> disk);
  // The image at the start of a BIOS boot partition, which may have moved
  // since the block list was written.
  static std::unique_ptr<DiskBoot> FromBiosBootPartition(const std::uint8_t* bootImage,
                                                         const std::shared_ptr<partition_info>& partition);
  // A new image of `bytes` over the regions.
  static std::unique_ptr<DiskBoot> FromRegions(std::shared_ptr<disk_info> disk, const FragmentList& regions,
                                               std::vector<std::uint8_t> bytes);
  // The file core.img of a partition, where it lies now.
  static std::unique_ptr<DiskBoot> FromFile(std::shared_ptr<disk_info> disk, std::shared_ptr<partition_info> partition);

  void ObtainCacheIfNeeded();
  // Over the working data; empty when its layout is unknown.
  std::shared_ptr<BootInformation> GetBootInformation();
  // Over a private copy read afresh; the image is not touched.
  std::shared_ptr<BootInformation> GetGrub2HeaderImpl();
  void CompressDataIfNeeded();
  void AffectBootLocation();
  void CommitChanges();

  const std::vector<BlockListEntry>& BlockList() const { return blockList_; }
  const std::shared_ptr<disk_info>& Disk() const { return disk_; }
  const std::vector<std::uint8_t>& WorkingData() const { return working_; }

 private:
  explicit DiskBoot(std::shared_ptr<disk_info> disk) : disk_(std::move(disk)) {}
  std::uint32_t SectorSize() const;
  FragmentList Regions() const;
  std::uint64_t ListedBytes() const;
  void ReadSlots(const std::uint8_t* first, std::int64_t delta);
  std::shared_ptr<BootInformation> CreateInformation(std::vector<std::uint8_t>& data, DecompressionState& state,
                                                     bool copy);
  void DecompressDataIfNeeded(BootInformation& record, std::vector<std::uint8_t>& data, DecompressionState& state,
                              bool copy);
  void CommitLinked();

  std::shared_ptr<disk_info> disk_;
  std::shared_ptr<partition_info> partition_;
  std::string path_;
  std::uint64_t fileSize_ = 0;
  std::vector<BlockListEntry> blockList_;
  std::vector<std::uint8_t> saved_;
  std::vector<std::uint8_t> working_;
  // The working data ends in sector padding that a file need not hold.
  bool paddedToSectors_ = false;
  DecompressionState state_;
};

// core.img on a partition by GRUB's search: the open file and its size.
struct BootFile {
  std::unique_ptr<ri_file> file;
  std::uint64_t size = 0;
};
BootFile GetBootFileInfo(GrubPartitionHelper& helper, std::uint32_t sectorSize, std::string& path);

// ---------------------------------------------------------------- loader and activators

class EmbeddedGrubLoader : public GrubLoader {
 public:
  EmbeddedGrubLoader(std::shared_ptr<GrubLayout> layout, std::unique_ptr<DiskBoot> image);
  std::shared_ptr<disk_info> GetDisk() override;
  std::shared_ptr<partition_info> GetBootPartition() override { return bootPartition_; }
  std::string GetConfigPath() override;
  bool HasBootPartition() override { return bootPartition_ != nullptr; }
  PartitionMounter& GetPartitionMounter() override { return ROPartitionMounter::Instance(); }
  DiskBoot& Image() { return *image_; }

 private:
  std::shared_ptr<GrubLayout> layout_;
  std::unique_ptr<DiskBoot> image_;
  std::shared_ptr<partition_info> bootPartition_;
  std::string configPath_;
};

// The configuration file's path of a prefix: its path part, then grub.cfg.
std::string MakeGrubConfigPath(const std::string& prefix);

// The sectors after the MBR up to the lowest partition start; empty on a disk
// that is not MBR or has no partition.
SectorRegion CalculateMbrEmbeddingRegion(const std::shared_ptr<disk_info>& disk);

// The directory of grub.cfg on the mounted target, "/"-led; empty for its
// root. Throws "Invalid boot volume for GRUB2." without one.
std::string CalculateBootPrefix(GrubPartitionHelper& helper);
// Sets the record's install partition and prefix for the target; throws when
// the record cannot hold the prefix.
void UpdateBootInformation(BootInformation& record, const std::shared_ptr<partition_info>& target);

std::unique_ptr<DiskBoot> CreateEmbeddedDiskBoot(GrubLayout& layout, const std::shared_ptr<disk_info>& disk,
                                                 const std::shared_ptr<partition_info>& target);

class BaseGrub2Activator : public GrubActivator {
 public:
  BaseGrub2Activator(std::shared_ptr<GrubLayout> layout, std::unique_ptr<Grub2Mbr> mbr,
                     std::unique_ptr<DiskBoot> image);
  std::shared_ptr<disk_info> GetDisk() override { return loader_->GetDisk(); }
  std::shared_ptr<partition_info> GetBootPartition() override { return loader_->GetBootPartition(); }
  std::string GetConfigPath() override { return loader_->GetConfigPath(); }
  bool HasBootPartition() override { return loader_->HasBootPartition(); }
  PartitionMounter& GetPartitionMounter() override { return RWPartitionMounter::Instance(); }
  Common::Error Activate(const std::shared_ptr<partition_info>& target) override;

 protected:
  virtual std::unique_ptr<DiskBoot> CreateTargetDiskBoot(const std::shared_ptr<disk_info>& disk,
                                                         const std::shared_ptr<partition_info>& target) = 0;
  const std::shared_ptr<GrubLayout>& Layout() const { return layout_; }

 private:
  std::shared_ptr<GrubLayout> layout_;
  std::unique_ptr<Grub2Mbr> mbr_;
  std::shared_ptr<GrubLoader> loader_;
};

class EmbeddedGrubActivator : public BaseGrub2Activator {
 public:
  using BaseGrub2Activator::BaseGrub2Activator;

 protected:
  std::unique_ptr<DiskBoot> CreateTargetDiskBoot(const std::shared_ptr<disk_info>& disk,
                                                 const std::shared_ptr<partition_info>& target) override;
};

class LinkedGrubActivator : public BaseGrub2Activator {
 public:
  using BaseGrub2Activator::BaseGrub2Activator;

 protected:
  std::unique_ptr<DiskBoot> CreateTargetDiskBoot(const std::shared_ptr<disk_info>& disk,
                                                 const std::shared_ptr<partition_info>& target) override;
};

// Both throw "Failed to process GRUB 2 on disk '{0}'." with the cause.
std::shared_ptr<GrubActivator> CreateActivator(const std::uint8_t* bootImage, std::shared_ptr<GrubLayout> layout);
std::shared_ptr<GrubLoader> CreateLoader(const std::uint8_t* bootImage, std::shared_ptr<GrubLayout> layout);

}  // namespace zarn::Grub2
