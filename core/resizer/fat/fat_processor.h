// The FAT processors: resizer::FATProcessor holds everything common to FAT12,
// FAT16 and FAT32; resizer::FAT16Processor (kind 14, FAT12 and FAT16, with the
// fixed root directory) and resizer::FAT32Processor (kind 15, root directory
// in clusters) add what differs.
//
// A source is read into a model of its clusters: one link per cluster (free,
// broken, bad, end of chain or the next cluster), which clusters belong to
// files and which to directories, how many sectors of a file's cluster hold
// data, and the list of directories. A destination computes its geometry from
// the source (cluster size, FAT size, root size, data-area alignment), plans
// where every unit of data goes before writing anything, copies in batches that
// are read whole before any of their clusters is written, and writes the FATs,
// the boot area and the root last.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/codec/fat/fat_codec.h"
#include "core/resizer/generic/fs_processor.h"

namespace resizer {

class FATProcessor : public FSProcessor {
 public:
  FATProcessor();
  ~FATProcessor() override;

  void ReadSuperblock() override;
  void ReadControlStructures(std::uint32_t mode, const PartitionParameters* source) override;
  void CalculateParameters(const TargetParameters& target, FSProcessor* source) override;
  void Resize(FSProcessor& source) override;
  void Format() override;
  void FixAfterRestore(const TargetParameters& target) override;
  void GetInformation(PartitionParameters& record) override;
  void LoadInformation(const PartitionParameters& record) override;
  void SetVolumeLabel(const TargetParameters& target) override;
  void GetBitmap(Bitmap& bitmap) override;
  void GetMetadataRegions(NumberArray& regions) override;
  void SetExcludePagefiles(bool exclude) override { excludePagefiles_ = exclude; }
  // A whole read holds the cluster model a resize starts from; a read under
  // a file filter left items out of it.
  bool ServesLaterResize() const override { return !filterInstalled_; }
  // Backups: args are the bitmap of first clusters that have digests (in/out),
  // the digests in the order of its set bits (std::vector<std::uint8_t>*,
  // 16 bytes each, in/out) and the bitmap of clusters found unchanged (out).
  void GetIncrementalHash(const std::uintptr_t (&args)[3]) override;
  // The clusters of directories and, with a hash option of 2 or more, sample
  // clusters of files (every n-th cluster and the first of each fragment).
  void GetFSBitmaps(const std::uintptr_t (&args)[2]) override;
  // File filters. A filter value is a bitmap of cluster indexes: the first
  // clusters of the files and directories a file-level backup kept.
  // SetFileFilterBitmap installs one: later walks leave every other item out,
  // and FixAfterRestore deletes their entries and frees their clusters.
  void SetFileFilterBitmap(const FileFilterArg* filter) override;
  // Walks the tree asking `visitor` about every file and directory that holds
  // clusters (`startPath` is the first component of every path); what it
  // leaves out counts as free afterwards. `reuse`: the walk is also the
  // backup read of the incremental hash (files open on the live volume get no
  // digest).
  void TraverseDirectoryTree(BackupFileFilter* visitor, const std::u16string& startPath, bool reuse) override;
  // The first clusters of what the last walk kept; nothing without a filter.
  void GetFilterBitmap(const FileFilterArg* filter) override;

  // Link codes kept per cluster index.
  static constexpr std::uint32_t kLinkFree = 0;    // FAT entry 0
  static constexpr std::uint32_t kLinkBroken = 1;  // used, but invalid, lost or freed
  static constexpr std::uint32_t kLinkBad = 2;
  static constexpr std::uint32_t kLinkEnd = 3;
  static constexpr std::uint32_t kLinkNextBase = 4;  // next cluster index + 4
  // Sectors of a FAT32 volume's reserved area: the information sector, the
  // backups of the boot sector and of the information sector, and the boot
  // area (sectors 0 to 12: those and the boot code's continuation sectors).
  static constexpr std::uint16_t kFsInfoSector = 1;
  static constexpr std::uint16_t kBackupBootSector = 6;
  static constexpr std::uint32_t kBackupFsInfoSector = 7;
  static constexpr std::uint64_t kFat32BootArea = 13;
  // The most clusters a FAT32 volume written here counts.
  static constexpr std::uint32_t kMaxWrittenFat32Clusters = 0x0FFFFFEE;
  // Cluster-index stand-ins of EntryFirstCluster.
  static constexpr std::int64_t kNoCluster = -1;
  static constexpr std::int64_t kFixedRoot = -2;
  static constexpr std::int64_t kInvalidCluster = -3;

  // Bits per FAT entry: 12, 16 or 32.
  std::uint32_t FatBits() const;
  std::uint64_t FirstDataSector() const;
  std::uint64_t FatSectorsNeeded() const;
  // Units of `sectors` sectors that the root's entries need.
  std::uint32_t RootClustersNeeded(std::uint32_t sectors) const;
  std::uint32_t ClustersNeeded() const;

 protected:
  bool IsFat32() const { return GetType() == kFSFAT32; }
  Codec::Fat::Layout BootLayout() const { return IsFat32() ? Codec::Fat::Layout::kFat32 : Codec::Fat::Layout::kFat16; }
  // The first cluster of an entry as a cluster index, or kNoCluster,
  // kFixedRoot (FAT12/16 root) or kInvalidCluster.
  std::int64_t EntryFirstCluster(const Codec::Fat::DirEntry& entry) const;

  // ---- reading (fs_fat_read.cpp) ----
  void ParseBootSector(const Codec::Fat::BootSector& boot);
  void DetectBootCode(std::span<const std::uint8_t> code);
  // The FAT copies are read in pieces (one for FAT12/16, 256 KiB for FAT32),
  // each into a buffer of FatPieceBufferBytes.
  std::uint64_t FatPieceCount() const;
  std::uint64_t FatPieceBufferBytes() const;
  // Reads piece `piece` of FAT copy `copy` into `raw` and hands each cluster's
  // value (widened to 32 bits) to take(cluster index, value); the markers of
  // entries 0 and 1 are checked on the way.
  template <typename Take>
  void VisitFatPiece(std::uint32_t copy, std::uint64_t piece, AlignedBuffer& raw, Take take);
  void LoadFat(bool skipCompare);
  void WalkDirectories();
  void ParseDirectory(std::uint32_t index, std::span<std::uint8_t> bytes);
  std::vector<std::uint32_t> DirectoryChain(std::uint32_t first);
  void ClaimFile(std::uint32_t first, std::uint32_t size, const std::uint8_t* shortName);
  // The name of the entry at `at` whose long-name set (k entries) starts at
  // `setStart`: the long name, else the short name with its case flags.
  std::u16string EntryName(std::span<const std::uint8_t> bytes, std::size_t setStart, std::uint32_t k,
                           const Codec::Fat::DirEntry& entry) const;
  // Whether an installed filter keeps the item whose first cluster is `first`.
  bool Admits(std::int64_t first) const;
  // Asks the visitor about one item of directory `index`.
  std::int32_t Decide(std::uint32_t index, const std::u16string& name, bool isRoot);
  // Marks directory `index` and every directory above it kept.
  void KeepDirectory(std::uint32_t index);
  void KeepChain(std::uint32_t first);
  void WriteDirectoryBytes(std::uint32_t index, std::span<const std::uint8_t> bytes);
  // The backup read: every directory with digests; `askOpenFiles` leaves the
  // files open on the live volume without digests.
  void BackupRead(bool askOpenFiles);
  void UpdateFsInfo();
  void StoreFileSize(std::uint64_t bytes);
  void SetLabelFromEntry(const std::uint8_t* bytes);
  std::vector<std::uint8_t> ReadDirectoryBytes(std::uint32_t index);
  // Reads or writes the clusters of directory `index` (not the fixed root),
  // one transfer per run of consecutive clusters.
  void TransferDirectory(std::uint32_t index, std::span<std::uint8_t> buffer, bool write);

  // ---- geometry (fs_fat_geometry.cpp) ----
  bool ComputeClusterCount(const TargetParameters& target);
  void CalculateRootSize(const TargetParameters& target);
  void ChooseClusterSize(const TargetParameters& target);
  void AlignDataArea(const TargetParameters& target, const FATProcessor* source);
  void SetLabelFromText(const char16_t* text);
  // Computes the geometry again with the source's cluster size, for a
  // growth in place whose bridge does not fit with a new one; false (the
  // geometry as it was) when that size gives no volume over the partition.
  bool KeepClusterSize(const FATProcessor& source);

  // ---- writing (fs_fat_write.cpp) ----
  void PrepareMetadata();
  // The reserved area with the boot sector filled in and, on FAT32, the
  // information sector counting `freeClusters` and the backup copies of both.
  AlignedBuffer FillReservedArea(std::uint32_t freeClusters);
  void WriteMetadata();
  void WriteFat(std::uint32_t copy);
  void FillBootSector(std::span<std::uint8_t> sector) const;
  // Rewrites a directory's entries with destination cluster numbers into
  // `out` (compacted, rest zeroed). `map` gives the destination cluster number
  // of a source first cluster (0 for none); `self` and `parent` are the
  // cluster numbers for "." and "..".
  // False when the entries do not fit.
  using ClusterMap = std::uint32_t (*)(const void* context, std::int64_t sourceCluster);
  bool ConvertDirectory(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, bool isRoot,
                        const FATProcessor& source, ClusterMap map, const void* context);
  // Reads the root directory alone (FAT12/16 root area or FAT32 root chain).
  std::vector<std::uint32_t> LoadRootOnly();
  void WriteBackupBootSector(std::span<const std::uint8_t> sector);
  void MarkBootSectorDirty(std::span<std::uint8_t> sector) const;

  // Geometry.
  std::uint32_t reservedSectors_ = 0;
  std::uint32_t fatSectors_ = 0;
  std::uint8_t fatCount_ = 0;
  std::uint8_t activeFat_ = 0;
  bool fatsMirrored_ = true;
  std::uint32_t rootSectors_ = 0;  // FAT12/16 fixed root
  std::int64_t rootCluster_ = kFixedRoot;  // FAT32 root's first cluster index
  std::uint64_t bpbTotalSectors_ = 0;
  std::uint32_t minClusters_ = 0;
  std::uint32_t rootEntriesNeeded_ = 0;
  std::uint32_t clustersNeededBySize_[8] = {};
  std::uint32_t bootCodeKind_ = 0;
  // The label of the root directory's label entry (present or not) and the
  // label field of the boot sector, which may differ.
  std::array<std::uint8_t, Codec::Fat::kShortNameBytes> shortLabel_{};
  bool labelPresent_ = false;
  std::array<std::uint8_t, Codec::Fat::kShortNameBytes> bootLabel_{};
  bool forceCheck_ = false;
  std::uint32_t labelTimestamp_ = 0;
  std::uint32_t hiddenSectors_ = 0;
  std::uint32_t otherKind_ = 0;
  std::uint32_t clustersToPlace_ = 0;
  bool excludePagefiles_ = false;
  // What the last geometry computation was asked for.
  TargetParameters target_{};

  // The loaded model, per cluster index.
  std::vector<std::uint32_t> link_;
  // 0 unclaimed, kRoleFile, kRoleDirectory.
  std::vector<std::uint8_t> role_;
  // Sectors of a file's cluster that hold data, minus 1.
  std::vector<std::uint8_t> tail_;
  static constexpr std::uint8_t kRoleFile = 1;
  static constexpr std::uint8_t kRoleDirectory = 2;
  struct Directory {
    std::int64_t first = kFixedRoot;  // cluster index, or kFixedRoot
    std::uint32_t parent = 0;         // index into directories_ (the root is its own parent)
    std::uint32_t counted = 0;        // entries kept by a conversion
    std::vector<std::uint32_t> clusters;
    // The walk with a visitor: the directory's path, the decision it was
    // entered with, whether its contents are looked at and whether it is kept.
    std::u16string path;
    std::int32_t decision = kFilterKeepAll;
    bool descend = true;
    bool kept = true;
  };
  std::vector<Directory> directories_;
  // First clusters of the files that hold data, in the order the walk met them.
  std::vector<std::uint32_t> files_;
  // First clusters of page, swap and hibernation files of the root, which a
  // backup leaves out when asked to (`excludePagefiles_`).
  std::vector<std::uint32_t> excludedHeads_;
  // The backup read: digests of every directory and of every file that is
  // neither special nor open on the live volume.
  struct Digest {
    std::uint32_t first = 0;
    std::array<std::uint8_t, 16> md5{};
  };
  void ReadForBackup();
  // Byte position, from the file system's start, of entry `entry` of directory `dir`.
  std::uint64_t EntryBytePosition(std::uint32_t dir, std::size_t entry) const;
  void AddFileDigest(std::span<const std::uint8_t> entry, std::uint32_t first);
  void AddDirectoryDigest(std::span<const std::uint8_t> entries, const std::vector<std::uint32_t>& clusters,
                          std::int64_t first);
  bool collectDigests_ = false;
  bool backupRead_ = false;
  std::vector<Digest> digests_;
  std::vector<std::uint64_t> openFiles_;
  std::uint32_t usedCount_ = 0;
  std::uint8_t media_ = Codec::Fat::kMediaFixedDisk;

  // File filters: the installed filter value, the walk's visitor and start
  // path, what the walk kept (every cluster of kept items, and their first
  // clusters), and the directories a filtered restore rewrites.
  Bitmap filterBitmap_;
  bool filterInstalled_ = false;
  BackupFileFilter* visitor_ = nullptr;
  std::u16string startPath_;
  bool traversed_ = false;
  Bitmap keptClusters_;
  std::vector<std::uint32_t> keptHeads_;
  bool restoreFilter_ = false;
  struct Rewrite {
    std::uint32_t directory = 0;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Rewrite> rewrites_;
  std::vector<std::uint8_t> rootBuffer_;     // FAT12/16 root directory
  std::vector<std::uint8_t> reservedArea_;   // destination's reserved area

  friend class FATResizePlan;
};

class FAT16Processor : public FATProcessor {
 public:
  std::uint32_t GetType() const override { return kFSFAT16; }
};

class FAT32Processor : public FATProcessor {
 public:
  std::uint32_t GetType() const override { return kFSFAT32; }
};

// The boot sector templates: 512 bytes with jump, OEM name, our own boot code
// (it prints the template's first message and restarts on a key), the
// template's loader names and messages, and 55 AA.
std::array<std::uint8_t, 512> BootSectorTemplate(std::uint32_t kind, bool fat32);
// A FAT32 boot-code continuation sector (only 55 AA at its end).
std::array<std::uint8_t, 512> ContinuationSector();

}  // namespace resizer
