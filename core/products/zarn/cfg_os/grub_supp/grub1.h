// GRUB legacy for BIOS firmware: stage1 in sector 0, the stage 1.5 or
// stage 2 it loads (after the MBR, in a file system's boot block, or the
// file stage2 itself), read, re-pointed at a partition's new place and
// written back; the loaders that tell an installation's boot partition and
// configuration, and the activators that re-point it.
//
// Stage images and sector 0 keep a saved and a working copy; a commit
// writes only what differs. An activation checks everything it can before
// its first write and writes the stage 2 file first, then the embedded
// stage, then sector 0.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/codec/grub1_codec.h"
#include "core/products/zarn/cfg_os/grub_supp/grub_internal.h"

namespace zarn::Grub1 {

// 55 AA, EB 48 90 and "GRUB " wholly inside the code area. `sector` holds
// at least 512 bytes.
bool IsGrub1Stage1(std::span<const std::uint8_t> sector);

enum class StageKind { kNone, kStage1_5, kStage2 };
// Of a stage image's bytes; kNone for anything shorter than a stage header.
StageKind KindOfStage(std::span<const std::uint8_t> image);

using HeaderBytes = std::span<std::uint8_t, Codec::Grub1::StageHeaderView::kSize>;
using ConstHeaderBytes = std::span<const std::uint8_t, Codec::Grub1::StageHeaderView::kSize>;

// The texts after the version in a stage header: a stage 2's configuration
// path, and the stage 2 path of a stage 1.5 (empty when absent).
std::string ReadStage2ConfigText(ConstHeaderBytes header);
std::string ReadStage1_5Stage2Path(ConstHeaderBytes header);
// Where a stage 1.5 keeps the stage 2 device in its header; 0 when the
// header has no room for it.
std::size_t Stage1_5DeviceFieldOffset(ConstHeaderBytes header);
// Puts `text` and its NUL right after the version; throws "Not enough space
// to place grub config path" (nothing written) when it does not fit.
void WriteStageConfigPath(HeaderBytes header, const std::string& text);

// By file-system kind; "invalid filesystem" for kinds without one.
std::string GetStage1_5FileName(std::uint32_t kind);
inline constexpr char kStage2FileName[] = "stage2";
// The sectors a file system keeps free for boot code at its start (ReiserFS
// and JFS); 0 for the others.
std::uint64_t GetFsBootBlockSectors(partition_info& partition);

// Where stages may be embedded after sector 0: sectors 1 up to the end of
// track 0 or the first partition, whichever comes first; nothing on GPT,
// whose header and entries lie there.
SectorRegion GetEmbeddingRegion(const std::shared_ptr<disk_info>& disk);

// A drive as stage1 or a stage's device field names it: the disk holding
// the stage (stored as 0xFF), or another disk by its BIOS number.
struct StageDrive {
  bool own = true;
  std::uint8_t bios = 0;
};
// How stages on `holder` name `target`; throws when `target` is another disk
// and either disk has no BIOS number.
StageDrive StageDriveFor(const std::shared_ptr<disk_info>& holder, const std::shared_ptr<disk_info>& target);

struct StageBlockListEntry {
  std::uint64_t start = 0;
  std::uint16_t count = 0;
  std::uint16_t segment = 0;
  bool operator==(const StageBlockListEntry&) const = default;
};

// The entries stored in a stage's first sector, from 0x1F8 down to the
// first without sectors (at most 64).
std::vector<StageBlockListEntry> ReadStageBlockList(std::span<const std::uint8_t> firstSector);
// Stores `list` but its entry 0 (stage1 points there) over the list area of
// a first sector: the slots in use and the free ones below them, which are
// cleared first. Throws "Stage data has invalid location." (nothing
// changed) without a free slot or with more entries than slots.
void WriteStageBlockList(std::span<std::uint8_t> firstSector, const std::vector<StageBlockListEntry>& list);
// Sectors that do not overlap, loaded to one run of memory without gaps.
bool IsValidStageBlockList(const std::vector<StageBlockListEntry>& list, std::uint32_t sectorSize);

inline constexpr std::uint16_t kStage1_5Segment = 0x200;
inline constexpr std::uint16_t kStage2Segment = 0x800;

// One stage in memory: the sectors it occupies (block list, entry 0 being
// its first sector alone), its bytes as read and as to be written.
class BootImage {
 public:
  // A stage reached by sectors of `disk`.
  explicit BootImage(std::shared_ptr<disk_info> disk);
  // A stage that is a file of `partition` on `disk`.
  BootImage(std::shared_ptr<disk_info> disk, std::shared_ptr<partition_info> partition, PartitionMounter& mounter);

  void LoadFromData(std::uint16_t segment, const FragmentList& regions);
  // The first sector stage1 points at, and the list at its end.
  void LoadFromDisk(std::span<const std::uint8_t> stage1);
  void LoadFromFile(std::uint16_t segment, const std::string& name);
  // The bytes to write, read on first use.
  std::vector<std::uint8_t>& GetCachedContent();
  void SetWorkingCopy(std::vector<std::uint8_t> bytes) { working_ = std::move(bytes); }
  StageKind Kind() { return KindOfStage(GetCachedContent()); }
  HeaderBytes Header();
  // Relative to the boot partition's root.
  std::string GetConfigPath();
  // The block list into the working copy's first sector; throws when the
  // sector has no room for it.
  void AffectStageLocation();
  void CommitChanges();
  void SetStageDevice(const StageDrive& drive, std::uint8_t partition, bool leaveBarePath);
  bool HasValidBlockList() const;

  const std::shared_ptr<disk_info>& Disk() const { return disk_; }
  const std::shared_ptr<partition_info>& Partition() const { return partition_; }
  const std::string& Path() const { return path_; }
  const std::vector<StageBlockListEntry>& BlockList() const { return blockList_; }

 private:
  FragmentList Regions() const;
  void CommitFile();

  std::shared_ptr<disk_info> disk_;
  std::shared_ptr<partition_info> partition_;
  PartitionMounter* mounter_;
  std::string path_;
  std::vector<StageBlockListEntry> blockList_;
  std::vector<std::uint8_t> loaded_;
  std::vector<std::uint8_t> working_;
};

// A file BootImage of the mountable partition over `partition`, loaded from
// the file `path` found by GRUB's search.
std::unique_ptr<BootImage> LoadStageFile(std::uint16_t segment, std::shared_ptr<disk_info> disk,
                                         const std::shared_ptr<partition_info>& partition, PartitionMounter& mounter,
                                         const std::string& path);

// Where stage1 points: the disk and partition of the next stage.
class StageLocation {
 public:
  // Throws for a boot drive below 0x80. `stage1` (512 bytes) must outlive
  // the object.
  StageLocation(std::span<const std::uint8_t> stage1, std::shared_ptr<GrubLayout> layout);
  void FillStageDisk();
  void FillStagePartition();
  std::shared_ptr<disk_info> GetStageDisk();
  std::shared_ptr<partition_info> GetStagePartition();
  bool IsStageInTrack0();
  bool IsStageInFsBootBlock();

 private:
  std::uint64_t StageSector() const;
  std::span<const std::uint8_t> stage1_;
  std::shared_ptr<GrubLayout> layout_;
  std::shared_ptr<disk_info> disk_;
  std::shared_ptr<partition_info> partition_;
};

// Sector 0 with a saved and a working copy.
class Grub1Mbr {
 public:
  Grub1Mbr(std::span<const std::uint8_t> stage1, std::shared_ptr<GrubLayout> layout);
  // Stage1 reads its next stage from `disk`; throws (nothing changed) when
  // that disk cannot be named.
  void ChangeBootDisk(const std::shared_ptr<disk_info>& disk);
  // Stage1 loads `first` (the first entry of a stage's block list).
  void PointAt(const StageBlockListEntry& first);
  void Commit();
  std::span<const std::uint8_t, 512> Working() const { return working_; }

 private:
  std::shared_ptr<GrubLayout> layout_;
  std::array<std::uint8_t, 512> loaded_{};
  std::array<std::uint8_t, 512> working_{};
};

// ---------------------------------------------------------------- loaders

class Stage1_5Loader : public GrubLoader {
 public:
  Stage1_5Loader(std::shared_ptr<GrubLayout> layout, std::unique_ptr<BootImage> image);
  std::shared_ptr<disk_info> GetDisk() override { return image_->Disk(); }
  std::shared_ptr<partition_info> GetBootPartition() override { return bootPartition_; }
  std::string GetConfigPath() override;
  bool HasBootPartition() override { return bootPartition_ != nullptr; }
  PartitionMounter& GetPartitionMounter() override { return ROPartitionMounter::Instance(); }

 private:
  std::shared_ptr<GrubLayout> layout_;
  std::unique_ptr<BootImage> image_;
  std::shared_ptr<partition_info> bootPartition_;
  std::unique_ptr<BootImage> stage2_;
};

// A stage 2 reached by sectors (embedded after sector 0) or as a file.
class Stage2Loader : public GrubLoader {
 public:
  std::shared_ptr<disk_info> GetDisk() override { return image_->Disk(); }
  std::shared_ptr<partition_info> GetBootPartition() override { return bootPartition_; }
  std::string GetConfigPath() override { return image_->GetConfigPath(); }
  bool HasBootPartition() override { return bootPartition_ != nullptr; }
  PartitionMounter& GetPartitionMounter() override { return ROPartitionMounter::Instance(); }

 protected:
  Stage2Loader(std::shared_ptr<GrubLayout> layout, std::unique_ptr<BootImage> image)
      : layout_(std::move(layout)), image_(std::move(image)) {}
  std::shared_ptr<GrubLayout> layout_;
  std::unique_ptr<BootImage> image_;
  std::shared_ptr<partition_info> bootPartition_;
};

class EmbeddedStage2Loader : public Stage2Loader {
 public:
  EmbeddedStage2Loader(std::shared_ptr<GrubLayout> layout, std::unique_ptr<BootImage> image);
};

class Stage2LinkedLoader : public Stage2Loader {
 public:
  Stage2LinkedLoader(std::shared_ptr<GrubLayout> layout, std::unique_ptr<BootImage> image);
};

// Code after sector 0 that is not a GRUB stage.
class CustomStage1_5Loader : public GrubLoader {
 public:
  explicit CustomStage1_5Loader(std::unique_ptr<BootImage> image);
  std::shared_ptr<disk_info> GetDisk() override { return disk_; }
  std::shared_ptr<partition_info> GetBootPartition() override { return nullptr; }
  std::string GetConfigPath() override { return {}; }
  bool HasBootPartition() override { return false; }
  PartitionMounter& GetPartitionMounter() override { return ROPartitionMounter::Instance(); }

 private:
  std::shared_ptr<disk_info> disk_;
};

// The stage 2 file an activation has just pointed stage1 at.
class ActivatedGrubLoaderStub : public GrubLoader {
 public:
  ActivatedGrubLoaderStub(std::unique_ptr<BootImage> image, std::shared_ptr<partition_info> bootPartition)
      : image_(std::move(image)), bootPartition_(std::move(bootPartition)) {}
  std::shared_ptr<disk_info> GetDisk() override { return image_->Disk(); }
  std::shared_ptr<partition_info> GetBootPartition() override { return bootPartition_; }
  std::string GetConfigPath() override { return image_->GetConfigPath(); }
  bool HasBootPartition() override { return bootPartition_ != nullptr; }
  PartitionMounter& GetPartitionMounter() override { return ROPartitionMounter::Instance(); }

 private:
  std::unique_ptr<BootImage> image_;
  std::shared_ptr<partition_info> bootPartition_;
};

// For a stage found after sector 0: by its header.
std::shared_ptr<GrubLoader> CreateTrack0Loader(std::shared_ptr<GrubLayout> layout, std::unique_ptr<BootImage> image);

// ---------------------------------------------------------------- activators

// A stage image of the file `name` of `partition`, to be written over the
// sectors of `region` of `disk` (nothing is written here).
std::unique_ptr<BootImage> CreateStageInChunk(const std::shared_ptr<disk_info>& disk, const SectorRegion& region,
                                              const std::shared_ptr<partition_info>& partition,
                                              const std::string& name);
std::unique_ptr<BootImage> CreateStageInTrack0(const std::shared_ptr<disk_info>& disk,
                                               const std::shared_ptr<partition_info>& partition,
                                               const std::string& name);
std::unique_ptr<BootImage> CreateStageInFsBootBlock(const std::shared_ptr<disk_info>& disk,
                                                    const std::shared_ptr<partition_info>& partition,
                                                    const std::string& name);

class Grub1Activator : public DelegatedGrubActivator {
 public:
  Common::Error Activate(const std::shared_ptr<partition_info>& target) final;

 protected:
  Grub1Activator(std::shared_ptr<GrubLayout> layout, std::shared_ptr<GrubLoader> loader,
                 std::unique_ptr<Grub1Mbr> mbr)
      : DelegatedGrubActivator(std::move(loader)), layout_(std::move(layout)), mbr_(std::move(mbr)) {}

  // What an activation works out for its target before it writes.
  struct Target {
    std::shared_ptr<partition_info> partition;
    std::shared_ptr<disk_info> disk;  // the disk that holds it now
    StageDrive drive;                 // that disk as its own stages name it
    std::uint8_t number = 0;          // GRUB's partition number, from 0
  };
  virtual void ActivateOn(const Target& target) = 0;
  // Points sector 0 and the stage 2 `image` at the target and writes both,
  // the stage first.
  void CommitStage2(BootImage& image, const Target& target);

  const std::shared_ptr<GrubLayout>& Layout() const { return layout_; }
  Grub1Mbr& Mbr() { return *mbr_; }

 private:
  std::shared_ptr<GrubLayout> layout_;
  std::unique_ptr<Grub1Mbr> mbr_;
};

class Stage1_5BaseActivator : public Grub1Activator {
 public:
  Stage1_5BaseActivator(std::shared_ptr<GrubLayout> layout, std::unique_ptr<BootImage> image,
                        std::unique_ptr<Grub1Mbr> mbr);
  virtual std::unique_ptr<BootImage> PlaceStage1_5(const std::shared_ptr<disk_info>& disk,
                                                   const std::shared_ptr<partition_info>& target) = 0;

 protected:
  void ActivateOn(const Target& target) override;
};

class Track0Stage1_5Activator : public Stage1_5BaseActivator {
 public:
  using Stage1_5BaseActivator::Stage1_5BaseActivator;
  std::unique_ptr<BootImage> PlaceStage1_5(const std::shared_ptr<disk_info>& disk,
                                           const std::shared_ptr<partition_info>& target) override;
};

class FsBootBlockStage1_5Activator : public Stage1_5BaseActivator {
 public:
  using Stage1_5BaseActivator::Stage1_5BaseActivator;
  std::unique_ptr<BootImage> PlaceStage1_5(const std::shared_ptr<disk_info>& disk,
                                           const std::shared_ptr<partition_info>& target) override;
};

class EmbeddedStage2Activator : public Grub1Activator {
 public:
  EmbeddedStage2Activator(std::shared_ptr<GrubLayout> layout, std::unique_ptr<BootImage> image,
                          std::unique_ptr<Grub1Mbr> mbr);

 protected:
  void ActivateOn(const Target& target) override;
};

class Stage2LinkedActivator : public Grub1Activator {
 public:
  Stage2LinkedActivator(std::shared_ptr<GrubLayout> layout, std::unique_ptr<BootImage> image,
                        std::unique_ptr<Grub1Mbr> mbr);

 protected:
  void ActivateOn(const Target& target) override;
};

// For a stage found after sector 0: by its header.
std::shared_ptr<GrubActivator> CreateStage1_5Activator(std::shared_ptr<GrubLayout> layout,
                                                       std::unique_ptr<BootImage> image,
                                                       std::unique_ptr<Grub1Mbr> mbr);

// Both throw "Failed to process GRUB loader on disk '{0}'." with the cause.
std::shared_ptr<GrubActivator> CreateActivator(std::span<const std::uint8_t> stage1,
                                               std::shared_ptr<GrubLayout> layout);
std::shared_ptr<GrubLoader> CreateLoader(std::span<const std::uint8_t> stage1, std::shared_ptr<GrubLayout> layout);

}  // namespace zarn::Grub1
