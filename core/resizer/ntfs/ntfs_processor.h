// resizer::NTFSProcessor: the file-system processor of kind 10 (NTFS). It reads
// a volume from raw sectors without any NTFS driver: the boot sector, the
// master file table bootstrapped from the boot sector's cluster, the cluster
// and MFT bitmaps; it checks the metadata before anything is moved, refuses a
// volume whose journal or hibernation file still holds changes, and formats
// empty volumes. Byte layouts come from the shared codec
// (core/codec/ntfs/ntfs_codec.h); this class keeps the policy.
//
// Files: fs_ntfs_misc.cpp (records, attributes, run lists), fs_ntfs_check.cpp
// (boot sector, bootstrap, metadata check, incremental hash), fs_ntfs_clean.cpp
// (the refusal of volumes with pending changes), fs_ntfs_format.cpp (format),
// fs_ntfs_resize.cpp (destination geometry, placement, record update, the
// move), fs_ntfs_split.cpp (files whose records overflow after the move),
// fs_ntfs_spare.cpp (a move forward that writes nothing the old volume uses
// before its new boot sector), fs_ntfs_cluster.cpp (larger clusters), fs_ntfs_filter.cpp (the file
// filter, the removal of excluded files and the index rewrite).
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/codec/ntfs/ntfs_clean.h"
#include "core/codec/ntfs/ntfs_codec.h"
#include "core/resizer/generic/fs_processor.h"
#include "core/resizer/library/bitmap.h"
#include "core/resizer/library/bitmap_index.h"
#include "core/resizer/library/errors.h"
#include "core/resizer/library/read_ahead.h"

namespace resizer {

// Throws the typed error of a structure's fault kind (CorruptBlockBitmap,
// CorruptMFTBitmap, CorruptIndex, CorruptAttributeList, CorruptRunList, else
// CorruptFileRecord).
[[noreturn]] void RaiseStructureFault(const Common::ErrorLocation& where, Common::MessageId kind);

class NTFSProcessor : public FSProcessor {
 public:
  // Condition bits of `flags`.
  // Clusters marked used in $Bitmap that no file owns (dropped from the copy).
  static constexpr std::uint32_t kFlagUnownedClusters = 0x08;
  // An attribute has a compression unit the resizer does not support.
  static constexpr std::uint32_t kFlagUnsupportedCompression = 0x20;
  // An attribute holds compressed data (its units would have to be rebuilt
  // for larger clusters).
  static constexpr std::uint32_t kFlagCompressedData = 0x00200000;
  // Whether the volume may be written (see CleanState): the decision was
  // made, and why not. Carried through the information record so that
  // planning from a stored record refuses what a run would refuse.
  static constexpr std::uint32_t kFlagCleanChecked = 0x00010000;
  static constexpr std::uint32_t kFlagVolumeDirty = 0x00020000;
  static constexpr std::uint32_t kFlagHibernated = 0x00040000;
  static constexpr std::uint32_t kFlagLogPending = 0x00080000;
  static constexpr std::uint32_t kFlagStateUnreadable = 0x00100000;
  static constexpr std::uint32_t kCleanStateFlags =
      kFlagCleanChecked | kFlagVolumeDirty | kFlagHibernated | kFlagLogPending | kFlagStateUnreadable;

  // `mode` bit 0 of ReadControlStructures: the counted view only.
  static constexpr std::uint32_t kModeCountOnly = 0x01;

  static constexpr std::uint32_t kReqBlockLevels = 13;
  static constexpr std::uint32_t kSmallStructureClasses = 12;
  static constexpr std::uint32_t kPendingIndexBlocks = 32768;
  static constexpr std::size_t kBatchBytes = 256 * 1024;

  // One attribute of a file being split over records (fs_ntfs_split.cpp).
  struct SplitNode;

  // A record would have to grow beyond the record size.
  class FullCopyingRequired : public ResizeImpossible {
   public:
    explicit FullCopyingRequired(const Common::ErrorLocation& where) : ResizeImpossible(where) {}
  };

  NTFSProcessor();
  ~NTFSProcessor() override;

  // ---- virtual operations ----
  std::uint32_t GetType() const override { return kFSNTFS; }
  void ReadSuperblock() override;
  void ReadControlStructures(std::uint32_t mode, const PartitionParameters* information) override;
  void CalculateParameters(const TargetParameters& target, FSProcessor* source) override;
  void Resize(FSProcessor& source) override;
  void Format() override;
  void FixAfterRestore(const TargetParameters& target) override;
  void GetInformation(PartitionParameters& record) override;
  void LoadInformation(const PartitionParameters& record) override;
  void SetVolumeLabel(const TargetParameters& target) override;
  void GetBitmap(Bitmap& bitmap) override;
  void GetIncrementalHash(const std::uintptr_t (&args)[3]) override;
  void GetFSBitmaps(const std::uintptr_t (&args)[2]) override;
  void SetExcludePagefiles(bool exclude) override { excludePagefiles_ = exclude; }
  // Its full walk over $MFT keeps the record images a resize needs.
  bool ServesLaterResize() const override { return fileFilterMode_ == kFilterOff; }
  void SetFileFilterBitmap(const FileFilterArg* filter) override;
  void GetFilterBitmap(const FileFilterArg* filter) override;
  void TraverseDirectoryTree(BackupFileFilter* visitor, const std::u16string& startId, bool hash) override;

  // ---- file filter (fs_ntfs_filter.cpp) ----
  // The filter value's two layouts: an exclusion list starts with this 32-bit
  // word and holds 64-bit file references after it; anything else is a
  // bitmap of kept MFT records.
  static constexpr std::uint32_t kExcludeListMagic = Codec::Ntfs::kRecordFilterMagic;
  // `fileFilterMode` values.
  static constexpr std::uint32_t kFilterOff = 0;
  static constexpr std::uint32_t kFilterExcludeList = 1;
  static constexpr std::uint32_t kFilterKeptRecords = 2;
  // Whether the installed filter leaves the file of this reference out.
  bool IsExcluded(std::uint64_t reference) const;
  std::uint32_t FileFilterMode() const { return fileFilterMode_; }
  const std::vector<std::uint64_t>& ExcludedFiles() const { return excludedFiles_; }
  // With page-file exclusion on, the filter becomes the list of the root
  // folder's page, hibernation and swap files; otherwise nothing changes.
  void ExcludeRootPagefiles();
  // Makes a volume copied through the filter consistent without the
  // excluded files: frees their records and clusters, removes their names
  // from the folders and views, and empties $LogFile.
  void DeleteExcludedFiles();
  // Sectors that rewriting the indexes of excluded names will write.
  std::uint64_t IndexRewriteSectors() const { return indexRewriteSectors_; }


  // ---- the volume may be written ----
  // Why the volume must not be written (its dirty flag, a hibernation file in
  // the root folder, a journal with pending transactions, or any of these
  // unreadable), decided once from the disk or, for a processor made from a
  // stored record, from the record's flags.
  Codec::Ntfs::UncleanCause CleanState();
  // Raises UnfinishedTransactions, with the reason as its cause, unless the
  // volume may be written. A processor made from a record that carries no
  // decision passes (the run decides again from the disk).
  void RefuseUnlessClean();

  // ---- nested helpers (records, attributes, run lists) ----
  class FileRecord;
  class File;

  // An attribute inside a loaded record: the record and the attribute's offset
  // (offsets survive the record's buffer moving when it grows).
  struct Attr {
    FileRecord* record = nullptr;
    std::size_t offset = 0;
    explicit operator bool() const { return record != nullptr; }
    std::span<std::uint8_t> Bytes() const;
    Codec::Ntfs::AttributeHeader Header() const;
    std::u16string Name() const;
  };

  class FileRecord {
   public:
    FileRecord(NTFSProcessor& processor, bool mayGrow);
    // Makes record n current, from `image` (record-size bytes) when given, else
    // read through $MFT; nothing when n is already loaded.
    void Load(std::uint32_t n, std::span<const std::uint8_t> image = {});
    // Writes the record back, or into `image` when given.
    void Save(std::span<std::uint8_t> image = {});
    // A new empty record n, from a template's header when given.
    void Init(std::uint32_t n, const FileRecord* templateRecord = nullptr);
    Attr FindAttr(std::uint32_t type, std::uint64_t vcn, std::u16string_view name);
    // The attribute an attribute-list entry names (in this record), or none.
    Attr FindAttr(std::span<const std::uint8_t> listEntry);
    void CheckFileRef(std::uint64_t reference) const;
    // Changes an attribute's length in place (or inserts an empty one at
    // `offset`); returns the attribute's offset.
    std::size_t ResizeAttribute(std::size_t offset, std::uint32_t length, bool insert);
    bool IsBaseRecord() const;
    std::uint64_t GetFileRef() const;
    std::uint32_t RecordNumber() const { return recordNumber_; }
    NTFSProcessor& Processor() const { return processor_; }
    bool Loaded() const { return loaded_; }
    // Forgets the image, so that the next Load reads the record again.
    void Unload() { loaded_ = false; }
    std::span<std::uint8_t> Data();
    Codec::Ntfs::FileRecordHeader Header();
    // The attributes in record order.
    std::vector<Attr> Attributes();

   private:
    void NotInitialized() const;
    NTFSProcessor& processor_;
    std::uint32_t recordNumber_ = 0;
    AlignedBuffer buffer_;
    std::size_t size_ = 0;
    bool loaded_ = false;
    bool mayGrow_ = false;
  };

  class File {
   public:
    explicit File(FileRecord& base);
    // The attribute named by a list entry, loading its record into `extension`
    // when it is not the base record; CorruptAttributeList when missing.
    Attr FindAttr(std::span<const std::uint8_t> listEntry);
    // Through the list when there is one, else in the base record; none when
    // absent.
    Attr FindAttr(std::uint32_t type, std::uint64_t vcn, std::u16string_view name);
    // Every attribute of the type, through the list entries when the file has
    // a list (and the type is not the list itself).
    void EnumAttrs(std::uint32_t type, const std::function<void(Attr)>& visit);
    FileRecord& Base() { return base_; }
    std::span<const std::uint8_t> AttributeList() const { return list_; }
    std::uint32_t AttrListSectors() const { return attrListSectors_; }

   private:
    FileRecord& base_;
    FileRecord extension_;
    std::vector<std::uint8_t> listBuffer_;
    std::span<const std::uint8_t> list_;
    std::uint32_t attrListSectors_ = 0;
  };

  // The visitor of an index walk. Entries handed to ProcessRecord stay valid
  // until the next NextBuffer call.
  class IndexTraverser {
   public:
    virtual ~IndexTraverser() = default;
    // `vcn` is the block's VCN, -1 for entries of the root; `entry` spans the
    // entry's length.
    virtual void ProcessRecord(std::int64_t vcn, std::span<const std::uint8_t> entry) = 0;
    virtual void NextBuffer() {}
    virtual void AttributeFound(const Codec::Ntfs::AttributeHeader&) {}
  };
  // Walks the named index of a file: the root's entries, then the used
  // blocks in VCN order. CorruptIndex for every structural fault.
  void TraverseIndex(File& file, std::u16string_view name, IndexTraverser& visitor);

  // Decoder of one attribute's mapping pairs, within the volume's clusters.
  class Runlist {
   public:
    Runlist(NTFSProcessor& processor, Attr attr);
    // The next run (lcn Codec::Ntfs::kSparseLcn for a hole), false at the end.
    bool GetRun(std::uint64_t& lcn, std::uint32_t& length);

   private:
    Codec::Ntfs::MappingPairsDecoder decoder_;
  };

  // A decoder that also counts, for clusters 2^k times larger (k 0..12), the
  // clusters the attribute's allocated VCNs touch.
  class CountingRunlist {
   public:
    CountingRunlist(NTFSProcessor& processor, Attr attr) : runs_(processor, attr) {}
    bool GetRun(std::uint64_t& lcn, std::uint32_t& length);
    std::uint32_t ReqBlocks(std::uint32_t k) const;
    std::uint32_t Vcns() const { return vcn_; }

   private:
    Runlist runs_;
    std::uint32_t vcn_ = 0;
    std::uint32_t lastEnd_ = 0;
    std::uint32_t counts_[kReqBlockLevels] = {};
  };

  // Encoder of mapping pairs into at most `maxBytes` bytes.
  class RunlistBuilder {
   public:
    explicit RunlistBuilder(std::uint32_t maxBytes);
    void Add(std::uint32_t lcn, std::uint32_t length);
    // Bytes of the finished mapping pairs, terminator included.
    std::uint32_t Size();
    const std::uint8_t* Data() const { return bytes_.data(); }

   private:
    std::vector<std::uint8_t> bytes_;
    std::uint32_t maxBytes_;
    std::uint32_t used_ = 0;
    std::uint32_t pendingLcn_ = kNone32;
    std::uint32_t pendingLength_ = 0;
    std::uint32_t lastLcn_ = 0;
  };

  // A decoded run list held in memory, searchable by VCN and (after Sort) by
  // cluster.
  class StoredRunlist {
   public:
    StoredRunlist();
    void Add(std::uint32_t vcn, std::uint32_t lcn, std::uint32_t length);
    void Sort();
    // The VCN that maps to a cluster, or kNone32.
    std::uint32_t FindLCN(std::uint32_t lcn) const;
    // The cluster of a VCN (kNone32 for holes and beyond the end) and the
    // clusters left in its run (0 beyond the end).
    std::uint32_t Lookup(std::uint32_t vcn, std::uint32_t& remaining) const;
    // Sets the clusters of every run (scaled by `factor`); CorruptRunList when
    // one of them was set already.
    void CopyToBitmap(Bitmap& bitmap, std::uint32_t factor) const;
    std::uint32_t EndVcn() const { return items_.back().vcn; }
    std::uint32_t Count() const { return static_cast<std::uint32_t>(items_.size() - 1); }
    bool Empty() const { return items_.size() == 1; }
    void Clear();

   private:
    struct Item {
      std::uint32_t vcn;
      std::uint32_t lcn;
    };
    std::vector<Item> items_;
    std::vector<std::uint32_t> byLcn_;
    bool sorted_ = false;
  };

  // ---- processor helpers ----
  // The record number of a file reference; InvalidFileReference when the
  // upper 16 bits of its 48-bit record number are set.
  std::uint32_t Get(std::uint64_t reference) const;
  void ReadFileRecord(std::span<std::uint8_t> buffer, std::uint32_t n);
  void WriteFileRecord(std::span<const std::uint8_t> buffer, std::uint32_t n);
  // The partition sector of a sector offset inside a file and the sectors
  // that follow it contiguously.
  std::uint64_t GetContinuousArea(const StoredRunlist& runs, std::uint64_t sectorOffset, std::uint64_t& length) const;
  void ReadRunlistSectors(std::span<std::uint8_t> buffer, const StoredRunlist& runs, std::uint64_t sectorOffset,
                          std::uint64_t count);
  void WriteRunlistSectors(std::span<const std::uint8_t> buffer, const StoredRunlist& runs,
                           std::uint64_t sectorOffset, std::uint64_t count);
  void MinimalReadControlStructures();
  // The records $MFTMirr keeps: both copies whole (their update sequences
  // intact), and a record in use the same in both up to its used bytes.
  void CheckMftMirror();

  // ---- placement of a resize (on the source, fs_ntfs_resize.cpp) ----
  // The destination cluster of the rank-th cluster in placement order.
  std::uint32_t BlockPlacement(std::uint32_t rank) const;
  // The destination cluster of a used unit of the source (a source cluster
  // unless the clusters shrink).
  std::uint32_t RemapBlock(std::uint32_t unit) const;
  // The kept region in source units (both 0 without one).
  std::uint32_t KeepFirst() const { return keepFirst_; }
  std::uint32_t KeepEnd() const { return keepEnd_; }
  // Clusters of a bitmap of n bits, of $Bitmap and of $MFT:$BITMAP, and the
  // clusters that the data and the rebuilt metadata take.
  std::uint32_t BitmapClusters(std::uint64_t bits) const;
  std::uint32_t VolumeBitmapClusters() const { return BitmapClusters(blockCount_); }
  std::uint32_t MftBitmapClusters() const { return BitmapClusters(mftRecordCount_); }
  std::uint64_t NeededClusters() const;

  // ---- cluster growth (fs_ntfs_cluster.cpp) ----
  // One run of a run list: `lcn` is Codec::Ntfs::kSparseLcn for a hole.
  struct ClusterRun {
    std::uint64_t lcn = 0;
    std::uint64_t length = 0;
    bool operator==(const ClusterRun&) const = default;
  };
  // The destination runs of one extent [lowVcn, highVcn] of an attribute
  // whose clusters grow `ratio` times: one destination cluster per group of
  // `ratio` source VCNs, allocated when any of its source clusters inside the
  // extent is, at remap(first such cluster); holes elsewhere. The group that
  // holds lowVcn when lowVcn is not a multiple of `ratio` belongs to the
  // previous extent. Returns false when the extent holds no whole group of
  // its own. `dataGroups` counts the allocated destination clusters.
  static bool ConvertRuns(std::span<const ClusterRun> runs, std::uint64_t lowVcn, std::uint64_t highVcn,
                          std::uint32_t ratio, const std::function<std::uint32_t(std::uint64_t)>& remap,
                          std::vector<ClusterRun>& out, std::uint64_t& dataGroups);
  // Source clusters per destination cluster (1 unless the cluster grows).
  std::uint32_t ClustersPerUnit() const { return clustersPerUnit_; }

  // ---- clusters left in place when the cluster grows (fs_ntfs_exact.cpp) ----
  // On one disk: moves the destination's start forward by less than one of
  // its clusters so that as many destination clusters as possible already
  // hold their source clusters, which then stay; the other rows fill the
  // clusters between them in order. Returns whether any row stays.
  bool CalculateExactBlockBitmap();
  // Gives the rows that stay up, and the destination its start.
  void UndoExactBlockBitmap();
  // The file system begins `sectors` further into its partition (the boot
  // sector's hidden sectors follow), or goes back by that much.
  void MoveStartIn(std::uint64_t sectors);
  void MoveStartBack(std::uint64_t sectors);
  // The destination cluster of a row of `srcBlockTable_`.
  std::uint32_t EnlargedDest(std::uint32_t row) const { return rowDest_.empty() ? row : rowDest_[row]; }
  // Whether a destination cluster holds a row that stays.
  bool IsExactCluster(std::uint32_t cluster) const;
  // The n-th destination cluster that holds no row that stays.
  std::uint32_t CompactCluster(std::uint32_t n) const;
  std::uint32_t ExactRowCount() const { return exactRowCount_; }

  // ---- compressed data when the cluster grows (fs_ntfs_compressed.cpp) ----
  // How a destination cluster of a compressed attribute is copied: its
  // compressed units of `unit` source clusters decompressed in place (the
  // attribute loses its compression), or, as part `part` of `region`, one
  // compressed unit spread over several destination clusters that it would
  // fill completely, decompressed as a whole.
  struct RowUnpack {
    std::uint32_t unit = 0;
    std::uint32_t region = 0xFFFFFFFFu;
    std::uint32_t part = 0;
    bool operator==(const RowUnpack&) const = default;
  };
  // Marks the destination clusters of one compressed attribute: `slots` holds
  // `ratio` source clusters (kNone32: none) for each of its destination
  // clusters, whose destination VCNs are `rowVcns` (ascending); `unit` is the
  // compression unit in source clusters. Regions are numbered from
  // `regions`, which grows. Raises FullCopyingRequired for a unit whose data
  // does not start it or that has data after a hole.
  static void MarkCompressedRows(std::span<const std::uint32_t> slots, std::span<const std::uint64_t> rowVcns,
                                 std::uint32_t ratio, std::uint32_t unit, std::span<RowUnpack> marks,
                                 std::uint32_t& regions);
  // The header of a compressed attribute for clusters `ratio` times larger:
  // the compression unit shrinks by log2(ratio); once a unit fits in one
  // cluster the attribute is no longer compressed.
  static void ConvertCompressionUnit(Codec::Ntfs::AttributeHeader& header, std::uint32_t ratio);

  // ---- figures (tests and the resize read them) ----
  std::uint32_t MftRecordCount() const { return mftRecordCount_; }
  std::uint32_t FileRecordSize() const { return fileRecordSize_; }
  std::uint32_t MftLcn() const { return mftLcn_; }
  std::uint32_t MftMirrLcn() const { return mftMirrLcn_; }
  std::uint32_t Flags() const { return flags_; }
  std::uint32_t ExtraLinkCount() const { return extraLinkCount_; }
  std::uint32_t FreeMftRecordCount() const { return freeMftRecordCount_; }
  std::uint32_t LogFileClusters() const { return logFileClusters_; }
  std::uint32_t BadClusterCount() const { return badBlocks_; }
  std::uint32_t FileCount() const { return fileCount_; }
  std::uint32_t DirectoryCount() const { return directoryCount_; }
  std::uint64_t FileBytes() const { return fileBytes_; }
  std::uint32_t ReqBlocks(std::uint32_t k) const { return reqBlocks_[k]; }
  bool BackupBootInMiddle() const { return backupBootInMiddle_ != 0; }
  std::uint32_t BootFileClusters() const { return bootFileClusters_; }
  std::uint64_t SerialNumber() const;
  const Bitmap& VolumeBitmap() const { return volumeBitmap_; }
  const Bitmap& MftBitmap() const { return mftBitmap_; }
  const Bitmap& RecordsToRevisit() const { return recordsToRevisit_; }
  const StoredRunlist& MftRunlist() const { return mftRunlist_; }

 private:
  friend class FileRecord;
  friend class File;

  // ---- exact placement (fs_ntfs_exact.cpp) ----
  // For each destination row, the first of its source clusters when the row
  // may stay where it is (R consecutive clusters, unchanged on the way, not
  // $Boot nor the head of $MFT or $MFTMirr), else -1.
  std::vector<std::int64_t> ExactCandidateRows() const;

  // ---- boot sector and bootstrap (fs_ntfs_check.cpp) ----
  std::uint32_t ClusterBytes() const { return sectorsPerBlock_ * sectorSize_; }
  // The steps of MinimalReadControlStructures: $MFT's run list from its
  // extents (the first run at the boot sector's cluster, at least `seed`
  // long), where $MFTMirr and $Boot lie, and the label.
  void CollectMftExtents(File& file, Attr data, std::uint32_t seed);
  void ReadMftMirrorPlace(FileRecord& record);
  void ReadBootFilePlace(FileRecord& record);
  void ReadLabel(FileRecord& record);
  // The counts and bitmaps GetIncrementalHash starts from, with every kept
  // record of a filter in use.
  void PrepareIncrementalHash();
  // The digest of a file's records (its extension records from `batch` when
  // they lie among the `count` records from `first`), and the runs of its
  // non-resident attributes.
  void DigestFile(FileRecord& record, FileRecord& other, std::span<const std::uint8_t> batch, std::uint32_t first,
                  std::uint32_t count, StoredRunlist& runs, std::uint8_t (&digest)[16]);
  // The clean-volume facts and decision (fs_ntfs_clean.cpp).
  Codec::Ntfs::UncleanCause ReadCleanState(Common::Error& unreadable);
  std::optional<std::uint64_t> FindInRootFolder(std::u16string_view name);
  void ReadHead(File& file, std::uint32_t type, std::u16string_view name, std::size_t bytes,
                std::vector<std::uint8_t>& out);

  // ---- metadata check (fs_ntfs_check.cpp) ----
  void LoadBitmap(Bitmap& bitmap, std::uint32_t bits, bool residentAllowed, File& file, std::uint32_t type,
                  std::u16string_view name, Common::MessageId errorKind);
  void LoadMFTBitmap();
  std::uint64_t LoadRunlist(StoredRunlist& runs, File& file, std::uint32_t type, std::u16string_view name,
                            Common::MessageId errorKind);
  std::uint32_t MarkDataAsUnused(File& file, bool keep, std::uint32_t type, std::u16string_view name);
  bool RecordNeedsRevisit(FileRecord& record);
  std::uint32_t GetCompressionUnit(Attr attr);
  void DoUpdateLinkCount(Attr attr, std::uint32_t n);
  void DoUpdateUsefulInformation(Attr attr);
  void CheckIndex(Attr attr, File& file);
  std::uint32_t CheckIndexRoot(Attr attr);
  std::uint32_t CheckIndexBuffer(std::span<const std::uint8_t> node, std::uint32_t size, std::uint32_t vcnPerBlock,
                                 std::vector<std::uint32_t>* children);
  void CheckIndexNodes();
  std::vector<std::uint64_t> BuildFileRecordList(File& file);
  static std::size_t MakeUnique(std::vector<std::uint64_t>& references);
  // Reads `count` records from record `first` into `batch` through $MFT.
  void ReadRecordBatch(std::span<std::uint8_t> batch, std::uint32_t first, std::uint32_t count);
  std::uint32_t RecordsPerBatch() const;
  // Marks the clusters of an attribute's runs in `used`; CorruptRunList for
  // a cluster marked already. Returns the VCNs the runs cover, holes too.
  static std::uint64_t ClaimRuns(CountingRunlist& runs, Bitmap& used);
  // Accounts the non-resident attributes of a record that must be revisited.
  void AccountRecordRuns(FileRecord& record, Bitmap& usedByFiles);
  // The walk over every record of $MFT (`quick`: the source's information
  // record was given, so index blocks are not read).
  void DeepScan(bool quick);
  void ScanBaseRecord(FileRecord& record, std::uint32_t n);
  // The records a resize revisits, as the walk over $MFT read them, kept up
  // to kKeptRecordBytes so that the check of their new run lists does not
  // read them again: their images and numbers, ascending.
  static constexpr std::size_t kKeptRecordBytes = 32 * 1024 * 1024;
  void KeepRecordImage(std::uint32_t n, std::span<const std::uint8_t> image);
  // The kept image of record n, or empty.
  std::span<const std::uint8_t> KeptRecordImage(std::uint32_t n) const;
  // Fills `out` with unit `vcn` of $MFT (units of out.size() bytes; kNone32
  // for a unit outside $MFT) from the kept images when every record it holds,
  // or the record it is part of, is kept; false otherwise.
  bool CopyKeptUnit(std::uint32_t vcn, std::span<std::uint8_t> out) const;
  // Whether CopyKeptUnit fills a unit of `bytes` from the kept images.
  bool UnitKept(std::uint32_t vcn, std::size_t bytes) const;
  // Whether every record of [first, first + count) that `marked` holds is kept.
  bool RecordsKept(const Bitmap& marked, std::uint32_t first, std::uint32_t count) const;
  void DropKeptRecords();
  // The work buffer of the copy, the record batches after it and the new
  // metadata: at least `bytes` bytes aligned to `alignment`, the same memory
  // for each step while it is large enough. A buffer freed and allocated again
  // gets fresh pages from the kernel, a fault each.
  std::span<std::uint8_t> WorkBuffer(std::size_t bytes, std::size_t alignment);

  // ---- incremental hash (fs_ntfs_check.cpp) ----
  void UpdateBitmap(std::uint32_t n, Attr attr);
  void HashRecordAttributes(FileRecord& record);

  // ---- format (fs_ntfs_format.cpp) ----
  void CalculateFormatParameters(const TargetParameters& target);
  void ComputeFormatLayout(std::uint32_t sectorsPerCluster);
  void InitFileRecord(FileRecord& record);
  // The attributes of a new record that only some system files have: the
  // volume's name and information, $Bad's hole over the whole volume, the
  // root folder's index with one entry leading to block 0. Each returns the
  // offset after what it added.
  std::size_t AddVolumeAttributes(FileRecord& record, std::size_t position);
  std::size_t AddBadClusters(FileRecord& record, std::size_t position);
  std::size_t AddRootIndex(FileRecord& record, std::size_t position);
  std::size_t CreateNonresAttr(FileRecord& record, std::size_t position, std::uint32_t type,
                               std::u16string_view name, std::uint32_t first, std::uint64_t size);
  std::uint32_t FileFirstBlock(std::uint32_t n) const;
  std::uint64_t SystemFileDataSize(std::uint32_t n) const;
  std::size_t GetFileNameStream(std::uint32_t n, std::span<std::uint8_t> destination);
  std::uint64_t FormatTime();
  void WriteBootArea();
  void WriteMftRecords();
  void WriteUpcaseAndAttrDef();
  void WriteLogAndBitmap();
  void WriteRootIndexBlock();
  std::uint32_t MftClusters() const;

  // ---- resize (fs_ntfs_resize.cpp) ----
  // A resize's parameters from the source volume: its records, counts and
  // label, the cluster size asked for (refused where the records or the
  // compression cannot follow) and the clusters the data needs at each size.
  void TakeSourceParameters(const TargetParameters& target, NTFSProcessor& source);
  void ResizeTo();
  // The destination's $MFT run list: every record's cluster through the
  // placement.
  void MapDestinationMft();
  // Reads, updates and writes back in batches the records the copy did not
  // update.
  void RevisitRecords();
  void CalculateIntersection();
  // A region of used clusters that may stay where it is: the sectors the
  // destination's clusters move by inside its partition, both partitions'
  // absolute starts, the region's first and end unit and the used units in it.
  struct KeepCandidate {
    std::uint64_t shift = 0;
    std::uint64_t sourceStart = 0;
    std::uint64_t destinationStart = 0;
    std::uint32_t first = 0;
    std::uint32_t used = 0;
  };
  // Whether a region is worth keeping (same disk, a grid that can be met,
  // used clusters inside, not too few for the records to rewrite).
  bool FindKeepRegion(KeepCandidate& candidate);
  // Places around the kept region, or a shorter one; false, with everything
  // given up, when neither works out.
  bool HoldKeepRegion(const KeepCandidate& candidate, bool plain);
  // The placements tried: the present order; one that spares the old volume
  // (PlanSpareOld); the same with the heads of $MFT and $MFTMirr moved after
  // the packed units.
  enum class Placement { kPresent, kSpareOld, kSpareOldHeadsMoved };
  // One placement and its verify pass (`quick`: only the system files
  // change), the destination's free clusters set to `freeBlocks`; false,
  // with the marks, the MFT bitmap, the patches and the counts as they were,
  // when a file cannot follow it or the plan has no room.
  bool TryPlacement(Placement plan, std::uint32_t freeBlocks, bool quick);
  // The head of $MFT (or $MFTMirr) that lies before the kept region is packed
  // in front of it, and must stay contiguous: when the front is too short
  // for it, the head would be cut where the kept region's holes begin. Moves
  // the candidate's start up so that the front holds every such head; false
  // when the front holds them already or no used unit would be left to keep.
  bool StartKeepAfterHeads(KeepCandidate& candidate) const;
  // ---- a move forward that spares the old volume (fs_ntfs_spare.cpp) ----
  // Until the new boot sector is written (the switch to the new volume),
  // every write of such a move lands on sectors the old volume leaves free:
  // its clusters in use, the clusters of its $LogFile, $Bitmap and
  // $MFT:$BITMAP and its boot sector are never written over (its backup
  // boot sector, when the new one goes to the same sector, only as the
  // write before the new boot sector). The clusters of $MFT inside the kept
  // region that hold records to rewrite, and those of $MFTMirr there, move
  // to free clusters instead of being rewritten where they lie; $Boot's
  // clusters go with the new boot sector in one transfer at the end. The
  // ranks of the moved units follow the packed ones, before the new
  // metadata; the ranks fill the free stretches of the front, then holes of
  // the kept region that the old volume leaves free, then the free stretches
  // after the region (without a kept region, everything after $Boot's
  // clusters); the moved units come first after the region when the other
  // ranks fill the front anyway. False, with nothing changed, when the new
  // volume has no room for that; `extraRecords` are records beyond the
  // marked ones whose clusters must move too. With `moveHeads`, the heads of
  // $MFT and $MFTMirr move with them also from outside the kept region (they
  // must stay contiguous, which their place among the packed units may not
  // allow).
  bool PlanSpareOld(std::span<const std::uint32_t> extraRecords, bool moveHeads);
  // Gives the plan up: the placement is the present order again.
  void DropSpareOld(std::uint32_t usedOutsideKeep, std::uint32_t holesToFill);
  // After the verify pass: the records a plan that spares the old volume
  // would still write where they lie (marked, or rewritten by a split),
  // ascending; empty when the plan holds.
  std::vector<std::uint32_t> RecordsWrittenInPlace() const;
  // The old volume's $LogFile, $Bitmap and $MFT:$BITMAP clusters and the
  // units of its boot sector copies past its clusters, as source units.
  void CollectOldMetadata();
  // Whether a destination cluster lies on a unit the old volume uses.
  bool OnOldVolume(std::uint32_t destination) const;
  // Whether the old volume uses its cluster `unit` (its metadata included).
  bool UsedByOldVolume(std::uint32_t unit) const;
  // Whether $Boot's new clusters lie on a unit the old volume uses.
  bool OldUnderNewBoot() const;
  // Raises an internal error when a write before the switch would land on
  // the old volume (the plan went wrong).
  void CheckSparesOld(std::uint32_t destination) const;
  // The n-th unit from `start` that the old volume leaves free (its rebuilt
  // metadata counts as used), or kNone32.
  std::uint32_t SpareHole(std::uint32_t start, std::uint32_t n) const;
  // Whether a source unit moves with the plan's moved units, and its rank
  // among them.
  bool Relocated(std::uint32_t unit, std::uint32_t& rank) const;
  // How many units from `unit` (at most n) are used, inside the kept region
  // and not relocated, so that RemapBlock takes each to the same sectors
  // counted from the destination's start: RemapBlock(unit + i) is
  // RemapBlock(unit) + i below it. 0 when `unit` is not one of them.
  std::uint32_t KeptStretch(std::uint32_t unit, std::uint32_t n) const;
  // The moved units below `unit` (0 without the plan).
  std::uint32_t RelocatedBelow(std::uint32_t unit) const;
  // The first destination cluster at or after `x` that the plan may take
  // (not on a unit the old volume uses outside the kept region).
  std::uint32_t SkipOldClusters(std::uint32_t x) const;
  // Whether an old attribute list's destination cluster is one the old
  // volume keeps where it is (and so may not take new data).
  bool KeptInPlace(std::uint32_t destination) const;
  // CheckSparesOld for every destination cluster that holds a part of
  // record n (through the destination's $MFT).
  void CheckRecordSparesOld(std::uint32_t n) const;
  // Calls visit(unit, first record, end record) for every cluster of $MFT in
  // the kept region that holds records.
  template <typename Visit>
  void ForEachKeptMftCluster(Visit visit) const;
  // A run of units [first, end) (source units or destination clusters) and
  // what is counted before it.
  struct UnitRun {
    std::uint32_t first = 0;
    std::uint32_t end = 0;
    std::uint32_t before = 0;
  };
  // The destination cluster of rank `rank` within `runs` (counting their
  // lengths); kNone32 past them.
  static std::uint32_t RunCluster(const std::vector<UnitRun>& runs, std::uint32_t rank);
  // Runs sorted and merged, each counting the units of those before it.
  static std::vector<UnitRun> MergedRuns(std::vector<UnitRun> runs);
  // The run of a sorted list that holds x, or none.
  static const UnitRun* RunHolding(const std::vector<UnitRun>& runs, std::uint32_t x);
  // The parts of [first, end) that no run of `taken` covers, as stretches
  // that count the ranks from `rank` on.
  static void AddStretches(std::uint32_t first, std::uint32_t end, const std::vector<UnitRun>& taken,
                           std::uint32_t& rank, std::vector<UnitRun>& out);
  void CalculatePlacementLimits();
  void RemapMFTAreas();
  std::uint32_t RemapMFT(std::uint32_t lcn, std::uint32_t records) const;
  void VerifyRecords(bool quick, Bitmap* savedRevisit);
  void TryUpdateOrSplit(FileRecord& record, Bitmap* savedRevisit);
  // Rewrites the run lists and sizes of a loaded record for the placement;
  // true when anything changed. With a counter, attributes that cannot be
  // rebuilt are removed and counted instead of failing.
  bool UpdateFileRecord(FileRecord& record, std::uint32_t* counter);
  // The sizes a rebuilt system stream ($MFT's bitmap, $LogFile, $Bitmap)
  // gets, and the placement rank of its first cluster.
  struct RebuiltSizes {
    std::uint64_t size = 0;
    std::uint64_t lastVcn = 0;
    std::uint64_t allocated = 0;
    std::uint64_t firstRank = 0;
  };
  RebuiltSizes RebuiltStreamSizes(std::uint32_t owner) const;
  // The record update of a resident attribute at `offset`, which it moves to
  // the next attribute; true when the record changed.
  bool UpdateResidentAttribute(FileRecord& record, std::size_t& offset, const Codec::Ntfs::AttributeHeader& h,
                               std::u16string_view name, std::uint32_t owner, bool resized, const RebuiltSizes& sizes);
  // Smaller clusters: the extent's runs in units, its VCNs counting units.
  bool RemapUnits(FileRecord& record, std::size_t offset, Codec::Ntfs::AttributeHeader& nh, RunlistBuilder& builder);
  // Puts the new header `nh` and the built run list into the attribute at
  // `offset` (old header `h`); the offset of the next attribute.
  std::size_t StoreRunlist(FileRecord& record, std::size_t offset, const Codec::Ntfs::AttributeHeader& h,
                           Codec::Ntfs::AttributeHeader nh, RunlistBuilder& builder);
  std::uint64_t PlannedMetadataSectors() const;
  void CopyData();
  // The copy into a partition apart from the source: every used unit in
  // ascending order through the pipeline. `list` has room for `batch`
  // cluster numbers, `data` for their clusters.
  void CopyApart(std::uint32_t* list, std::uint32_t batch, std::uint8_t* data, std::uint32_t totalUnits);
  // The copy over itself: up-movers from the highest down, down-movers from
  // the lowest up, so every unit is read before anything is written over it.
  void CopyOverItself(std::uint32_t* list, std::uint32_t batch, std::uint8_t* data, std::uint32_t totalUnits);
  // The copy over itself of a plan that spares the old volume: every unit
  // that moves lands on clusters the old volume leaves free, in ascending
  // order through the pipeline's write thread; $Boot's clusters wait for the
  // new boot sector.
  void CopySparingOld(std::uint32_t* list, std::uint32_t batch, std::uint8_t* data, std::uint32_t totalUnits);
  // Copies every used unit that `moves` picks, ascending from the first used
  // one and stepping with `next` (the next used unit that may move, or
  // kNone32), through a pipeline of `overlap` over the buffers of CopyData.
  // With `ahead`, the copy tells it how far its reads have come.
  template <class Moves, class Next>
  void CopyThroughPipeline(const Moves& moves, const Next& next, CopyPipeline::Overlap overlap, std::uint32_t* list,
                           std::uint32_t batch, std::uint8_t* data, std::uint32_t totalUnits,
                           ReadAhead* ahead = nullptr);
  // The place of unit `unit` inside $MFT, in units, or kNone32.
  std::uint32_t MftUnit(std::uint32_t unit) const;
  // The source's device byte offset of unit `unit` (units of the
  // destination's cluster size).
  std::uint64_t UnitByteOffset(std::uint32_t unit) const;
  // Starts planAhead_ when the destination starts behind the source's start
  // on its disk.
  void StartPlanReadAhead();
  // Adds the first `bytes` of the stream of `list` to `ahead`, in VCN order.
  void AddRunlistReadAhead(ReadAhead& ahead, const StoredRunlist& list, std::uint64_t bytes) const;
  // Hints the $I30 index blocks of the folders among the record images (a
  // copy of each folder's record goes through `scratch`).
  void HintFolderIndexes(const ReadAhead::Hint& hint, std::span<const std::uint8_t> images,
                         AlignedBuffer& scratch) const;
  // How many batches of $MFT the walk reads ahead of the records it checks.
  static constexpr std::uint32_t kBatchesAhead = 3;
  // How far the hints of the walk over $MFT and its index blocks run ahead.
  static constexpr std::uint64_t kWalkReadAheadBytes = 64u << 20;
  // How far the copy's hints of the source run ahead of its reads.
  static constexpr std::uint64_t kCopyReadAheadBytes = 64u << 20;
  // Reads the clusters of `list` into `data`, updates the records found whole
  // inside them, and replaces the numbers by destination clusters; returns
  // the records updated.
  std::uint32_t ReadAndUpdateBlocks(std::span<std::uint32_t> list, std::span<std::uint8_t> data);
  void CopyBlockBatch(std::span<std::uint32_t> list, std::span<std::uint8_t> data);
  // Copies, in batches and in ascending order, every used unit from `first` on that `moves` picks.
  template <class Moves>
  void CopyUsedAscending(std::uint32_t first, std::uint32_t totalUnits, const Moves& moves, std::uint32_t* list,
                         std::uint32_t batch, std::uint8_t* data);
  void UpdateRecordBatch(std::span<const std::uint32_t> numbers, std::span<std::uint8_t> data);
  // Which of the two copies of the new boot sector to write.
  enum class BootCopies { kBoth, kPrimary, kBackup };
  void WriteResizedBootSectors(BootCopies copies = BootCopies::kBoth);
  // Where a move forward that an earlier run made left the new volume: its
  // first sector `shift` sectors after this volume's, `sectors` long (its
  // backup boot sector the last of them).
  struct FinishedMove {
    std::uint64_t shift = 0;
    std::uint64_t sectors = 0;
  };
  // A move of the start forward whose every write was made but whose
  // partition table was not: a boot sector of this volume (same serial
  // number) for a shorter volume starting inside this one, whose backup
  // holds the same bytes. It is looked for from the backup at this volume's
  // last sector (a move that kept the end), from the backup at `newEnd`'s
  // sector before it (absolute; the end a move that also grew the volume
  // gave it), and in the sectors of the head of this volume's $LogFile
  // (where a new $Boot over it made the log unreadable). Nothing when none
  // is there.
  std::optional<FinishedMove> FinishedForwardMove(std::optional<std::uint64_t> newEnd = std::nullopt);
  // The move whose new volume's backup boot sector lies at the absolute
  // sector `backup`, or whose new boot sector `sector` (its bytes) lies at
  // the absolute sector `first`.
  std::optional<FinishedMove> FinishedMoveFromBackup(std::uint64_t backup);
  std::optional<FinishedMove> FinishedMoveFromBoot(std::uint64_t first, std::span<const std::uint8_t> sector);
  // The move whose new boot sector lies in the head of $LogFile (or in the
  // sectors before it that a $Boot ending inside it covers).
  std::optional<FinishedMove> FinishedMoveOverLog();
  // One sector of the disk, anywhere on it (a new volume may end past this
  // one); false when it cannot be read.
  bool ReadDiskSector(std::uint64_t absolute, std::span<std::uint8_t> out);
  // ReadControlStructures without the look for a finished earlier move.
  void ReadVolumeStructures(std::uint32_t mode, const PartitionParameters* information);
  // The destination of a move that an earlier run finished: read from the
  // disk where it lies and answers for the destination from then on.
  void AdoptFinishedMove(NTFSProcessor& source, const FinishedMove& move);
  // Whether the new $Boot of a move by `shift` sectors lies over clusters
  // this (old) volume uses.
  bool LostUnderBootAt(std::uint64_t shift);
  // Whether every file of this volume is as the moved copy has it: the same
  // records in use as base records, with the same sequence numbers and
  // creation, modification and record-change times.
  bool FilesUnchangedIn(NTFSProcessor& moved);
  void WriteMftMirror();
  void WriteNewMetadata();

  // ---- cluster growth (fs_ntfs_cluster.cpp) ----
  // The resize when the destination's clusters are `clustersPerUnit_` times
  // the source's: the table of destination clusters, the record update's
  // conversions, the copy and the pass over index blocks and attribute lists.
  void ResizeEnlargeCluster();
  void FillSrcBlockTable();
  class TableBuilder;
  class SourceTableFill;
  // Every used cluster lies in exactly one destination cluster; the number of
  // used clusters.
  std::uint64_t CheckSourceTable() const;
  // Sorts the destination clusters by their first source cluster, with their
  // unpack marks, and maps each used cluster to its destination cluster. The
  // number of destination clusters.
  std::size_t PlaceSourceRows(std::uint32_t regions, std::uint64_t data);
  void PlanEnlargeCopy();
  void CopyDataEnlargeCluster();
  void FinalPassEnlargeCluster();
  // Smaller clusters: marks the records whose index blocks or attribute
  // list the pass after the move rewrites, and counts the sectors.
  void PlanFinalPass();
  // Marks a file whose index blocks number their VCNs in another unit with
  // the destination's cluster size, counting the sectors of its blocks in
  // use.
  void NoteIndexRewrites(File& file, std::uint32_t n, std::uint32_t newClusterBytes);
  // The bytes of the boot sector that hold the volume's parameters (after the
  // jump and the OEM name), kept when the boot code is replaced.
  static constexpr std::size_t kBootParameterStart = 11;
  static constexpr std::size_t kBootParameterEnd = 84;
  // Destination clusters of $Boot whose boot code is replaced by our boot
  // program: all of them when the source's boot code is of its family and
  // the clusters grow past the index block size, else none.
  std::uint32_t BootRowsToReplace();
  // Reads source clusters (kNone32: zeros) one after the other into `data`.
  void ReadSlots(std::span<const std::uint32_t> slots, std::span<std::uint8_t> data);
  // Decompresses what the marks of `row` ask for in its data, just read.
  void UnpackRow(std::uint32_t row, std::span<std::uint8_t> data);
  // Reads and decodes every compressed unit the copy will decompress;
  // CorruptFileRecord for one that is malformed.
  void CheckCompressedUnits();
  bool ConvertRunlist(FileRecord& record, std::size_t offset, Codec::Ntfs::AttributeHeader& header,
                      RunlistBuilder& builder);
  bool ConvertAttributeListValue(std::span<std::uint8_t> list) const;
  bool ConvertIndexRoot(FileRecord& record, std::size_t offset);
  void UpdateIndexBlocks(File& file, std::u16string_view name, std::uint32_t oldVcns, std::uint32_t newVcns,
                         std::uint32_t blockSize);
  void UpdateAttributeListOnDestination(File& file);
  std::uint64_t EnlargedTrackedSector(std::uint32_t cluster) const;

  // ---- record split and patches (fs_ntfs_split.cpp) ----
  // The clusters of a new or old non-resident attribute list: the first
  // `used` (ascending) receive `data`, the rest were the old list's and are
  // free in the new volume.
  struct ClusterPatch {
    std::uint32_t used = 0;
    std::vector<std::uint32_t> clusters;
    std::vector<std::uint8_t> data;
  };
  // A file whose records no longer hold their run lists: its attributes are
  // spread over the base record and extension records named by an attribute
  // list, kept as record and cluster patches. Raises FullCopyingRequired where
  // that cannot be done, and the placement then packs every cluster.
  void SplitFile(std::uint64_t reference);
  // The steps of SplitFile over one file's plan.
  struct FileSplit;
  // The attributes of a file without a list, all in its base record.
  void GatherUnlistedNodes(FileSplit& split, FileRecord& base);
  // The list's value, its old clusters leaving the counts of small
  // structures and of the final pass.
  std::vector<std::uint8_t> ReadSplitList(FileSplit& split, FileRecord& base, const Attr& listAttr);
  // The records and attributes a list names, each attribute named by exactly
  // one entry; every record updated to destination clusters.
  void GatherListedNodes(FileSplit& split, FileRecord& base, const Attr& listAttr);
  // $MFT's $DATA cut so that its first extent maps every record up to the
  // first extension record.
  void SplitMftData(FileSplit& split);
  void InsertSplitList(FileSplit& split);
  void AssignSplitRecords(FileSplit& split);
  void TakeSplitRecords(FileSplit& split);
  void WriteSplitList(FileSplit& split);
  void WriteSplitRecords(FileSplit& split, FileRecord& base);
  // A destination cluster that nothing is placed on: after the packed part
  // (skipping the kept region), else a hole of the kept region.
  std::uint32_t AllocateBlockForAttrlist();
  // The clusters of a list of `length` bytes (0: no list): the old list's
  // clusters first, then free ones.
  std::list<ClusterPatch>::iterator MakeAttrlistPatch(std::uint64_t length, std::span<const std::uint32_t> oldClusters);
  bool HasRecordPatch(std::uint32_t n) const;
  void ClearPatches();
  std::uint64_t PatchedSectors() const;
  // Clusters of old attribute lists that the new volume no longer uses,
  // ascending.
  std::vector<std::uint32_t> FreedListClusters() const;
  void WritePatches();

  // ---- file filter and the removal of excluded files (fs_ntfs_filter.cpp) ----
  class FileFilterTraverser;
  class ExcludePagefilesTraverser;
  class DeleteFromIndexTraverser;
  class IndexRewrite;
  class FindObjIdAndReparseTraverser;
  // The file reference of an index entry of an index.
  using ReferenceExtractor = std::uint64_t (*)(std::span<const std::uint8_t> entry);
  // Frees a record image: a new sequence number (0xFFFF wraps to 1, never 0)
  // and no in-use flag.
  static void MarkRecordFree(std::span<std::uint8_t> record);
  // Frees one record of an excluded file in the new bitmaps (exclusion list).
  void UnuseExcludedFileRecord(FileRecord& record);
  // Removes excluded entries from an $I30 root without sub-nodes; a root
  // with sub-nodes marks its record for the full rewrite. True when the
  // record changed.
  bool DeleteFilesFromIndexRoot(FileRecord& record, std::size_t offset);
  // The steps of DeleteExcludedFiles: the records to free (and, with kept
  // records, the $I30 roots that lose entries) with the new bitmaps, the walk
  // over every index to rewrite, the writes, and the emptied journal.
  void CollectExcludedRecords(FileRecord& record, std::vector<std::uint32_t>& toFree);
  void CollectUnkeptRecords(FileRecord& record, std::vector<std::uint32_t>& toFree,
                            std::vector<std::uint32_t>& rootsToClean);
  void CheckIndexesToRewrite(FileRecord& record);
  void WriteRemoval(FileRecord& record, const std::vector<std::uint32_t>& toFree,
                    const std::vector<std::uint32_t>& rootsToClean);
  void EmptyJournal(const StoredRunlist& logRuns);
  void DeleteFilesFromIndexes(File& file);
  void DeleteFilesFromIndex(File& file, std::u16string_view name, ReferenceExtractor extractor, bool& failed);
  void CalculateDeleteFilesFromIndexes(File& file);
  // The sectors rewriting one index writes (0 when it has no root).
  std::uint64_t CalculateDeleteFilesFromIndex(File& file, std::u16string_view name, bool account);
  // Writes a bitmap into an attribute's value: the bits, `fill` after them,
  // over the whole allocation or only the clusters that hold bitmap bytes.
  void SaveBitmap(const Bitmap& bitmap, std::uint8_t fill, bool whole, File& file, std::uint32_t type,
                  std::u16string_view name, Common::MessageId errorKind);
  void NoteExtendName(std::u16string_view name, std::uint32_t n);

  // ---- labels and dirty flag ----
  bool WriteVolumeLabel(const char16_t* label);
  void SetVolumeDirty();

  // ---- state ----
  bool superblockRead_ = false;
  // What kept the clean-volume facts from being read, for the refusal.
  Common::Error cleanStateError_;
  std::uint32_t mftRecordCount_ = 0;
  Bitmap volumeBitmap_;
  Bitmap mftBitmap_;
  bool excludePagefiles_ = false;
  std::uint64_t bootTotalSectors_ = 0;
  std::uint32_t mftLcn_ = 0;
  std::uint32_t mftMirrLcn_ = 0;
  std::uint32_t mftMirrRecordCount_ = 0;
  std::uint32_t freeMftRecordCount_ = 0;
  std::uint32_t hiddenSectors_ = 0;
  std::uint32_t extraLinkCount_ = 0;
  std::uint32_t reqBlocks_[kReqBlockLevels] = {};
  std::uint32_t fileRecordSize_ = 0;
  StoredRunlist mftRunlist_;
  Bitmap recordsToRevisit_;
  std::uint32_t bootFileClusters_ = 0;
  std::uint32_t mftHeadRecords_ = 0;
  std::uint8_t fixedStart_ = 1;
  std::uint32_t logFileClusters_ = 0;
  std::uint8_t backupBootInMiddle_ = 0;
  struct PendingIndexBlock {
    std::uint64_t vcn;
    std::uint64_t sector;
  };
  std::vector<PendingIndexBlock> pendingIndexBlocks_;
  std::uint8_t quickCheck_ = 0;
  std::uint64_t smallStructureSectors_[kSmallStructureClasses] = {};
  Bitmap finalPassRecords_;
  struct RecordPatch {
    std::uint32_t recordNumber;
    std::vector<std::uint8_t> image;
  };
  std::list<RecordPatch> recordPatches_;
  std::list<ClusterPatch> attrListPatches_;
  std::uint32_t objIdRecord_ = kNone32;
  std::uint32_t reparseRecord_ = kNone32;
  std::uint8_t forceCheck_ = 0;
  std::uint32_t standardIndexBlockSectors_ = 0;
  Bitmap metadataBitmap_;
  Bitmap runStartBitmap_;
  // The file filter: off, a sorted list of excluded file references, or a
  // bitmap of kept records (a record past its end is excluded).
  std::uint32_t fileFilterMode_ = 0;
  std::vector<std::uint64_t> excludedFiles_;
  Bitmap keptRecords_;
  // The removal of excluded files met an $OBJECT_ID or a $REPARSE_POINT.
  bool objIdSeen_ = false;
  bool reparseSeen_ = false;
  // What rewriting indexes writes, and for every non-resident index bitmap
  // of l sectors bit i of -l in entry i (their sum over entries below n
  // rounds every such bitmap up to 2^n sectors).
  std::uint64_t indexRewriteSectors_ = 0;
  std::uint64_t indexBitmapPadding_[12] = {};
  std::uint8_t controlStructuresLoaded_ = 0;
  // Room for the images at once (huge pages, never copied to a larger
  // buffer); the bytes used.
  AlignedBuffer keptImages_;
  std::size_t keptBytes_ = 0;
  std::vector<std::uint32_t> keptNumbers_;
  AlignedBuffer workBuffer_;
  // Format layout.
  std::uint32_t mftBitmapClusters_ = 0;
  std::uint32_t mftBitmapLcn_ = 0;
  std::optional<std::uint64_t> formatTime_;
  // Hash working state: the runs of the file being hashed.
  StoredRunlist* hashRuns_ = nullptr;
  // Resize: the other processor of the pair (not owned).
  NTFSProcessor* resizeSource_ = nullptr;
  // The volume a finished earlier move left at this processor's place.
  std::unique_ptr<NTFSProcessor> adopted_;
  NTFSProcessor* resizeDestination_ = nullptr;
  // Rank and select over volumeBitmap_, built when the resize starts.
  std::unique_ptr<BitmapIndex> usedClusterIndex_;
  // The kept region (source: source clusters; destination: its clusters),
  // the used clusters before it, the free ones inside it that moved data
  // fills, and the used clusters outside it (also the first rank of the new
  // metadata).
  std::uint32_t keepFirst_ = 0;
  std::uint32_t keepEnd_ = 0;
  std::uint32_t usedBeforeKeep_ = 0;
  std::uint32_t holesToFill_ = 0;
  std::uint32_t usedOutsideKeep_ = 0;
  // Sectors from the destination's start to the source's, on the disk.
  std::int64_t keepDelta_ = 0;
  // Destination clusters: below fillEnd_ packed, [fillEnd_, keepRegionEnd_)
  // kept as in the source, then packed up to compactEnd_, then free.
  std::uint32_t fillEnd_ = 0;
  std::uint32_t keepRegionEnd_ = 0;
  std::uint32_t compactEnd_ = 0;
  // A move forward that spares the old volume (PlanSpareOld): whether the
  // plan holds; the old volume's rebuilt metadata and boot sector copies
  // (source units, ascending, `before` counting the units of the runs
  // before); the units of the kept region that move, with their rank among
  // them, and the rank of the first; the free stretches of the front and
  // after the kept region (destination clusters, `before` the ranks before
  // each) and the ranks the front takes; whether the moved units take the
  // first stretches after the region; the destination clusters on units
  // the old volume uses outside the kept region; and every destination
  // cluster that the new volume leaves free although the old one uses it.
  bool spareOld_ = false;
  bool oldMetadataKnown_ = false;
  std::vector<UnitRun> oldMetadata_;
  std::vector<UnitRun> relocated_;
  std::uint32_t relocatedBase_ = 0;
  std::vector<UnitRun> frontStretches_;
  std::vector<UnitRun> afterStretches_;
  std::uint32_t frontRanks_ = 0;
  bool movedFirstAfter_ = false;
  std::vector<UnitRun> oldBlocked_;
  std::vector<UnitRun> freedInNew_;

  // Cluster growth (source): source clusters per destination cluster; the
  // destination clusters of file data in placement order, `clustersPerUnit_`
  // source clusters each (kNone32: zeros); the destination cluster of every
  // used source cluster by its rank among the used ones; the destination
  // clusters that hold sparse attributes, by (record of the first extent,
  // attribute instance); the copy order of the clusters that move and, for
  // each, the last position in that order whose source data its write
  // covers; rows kept in memory for that; the sectors the pass over index
  // blocks and attribute lists writes.
  std::uint32_t clustersPerUnit_ = 1;
  // Smaller clusters (source): destination clusters per source cluster. The
  // placement then counts units of the destination's cluster size, a unit
  // used when its source cluster is (placementIndex_).
  std::uint32_t unitsPerCluster_ = 1;
  std::unique_ptr<ScaledBitmapIndex> placementIndex_;
  // Hints for the clusters in front of the destination, which move whatever
  // the placement: asked for while the move is planned, dropped when the
  // copy asks for its own.
  std::unique_ptr<ReadAhead> planAhead_;
  std::vector<std::uint32_t> srcBlockTable_;
  std::vector<std::uint32_t> destOfUsed_;
  std::map<std::pair<std::uint32_t, std::uint16_t>, std::uint32_t> sparseRows_;
  std::vector<std::uint32_t> copyOrder_;
  std::vector<std::uint32_t> copyNeed_;
  std::uint32_t copyWindow_ = 0;
  std::uint64_t finalPassSectors_ = 0;
  // Compressed data (empty when the volume has none that must change): one
  // mark per row of `srcBlockTable_`, and the rows of every region by part.
  std::vector<RowUnpack> rowUnpack_;
  std::vector<std::vector<std::uint32_t>> unpackRegions_;
  // Regions decompressed when their first row was read, until every part has
  // been taken: the data and the parts still to take.
  struct UnpackedRegion {
    std::vector<std::uint8_t> data;
    std::uint32_t left = 0;
  };
  std::map<std::uint32_t, UnpackedRegion> unpackedRegions_;
  // Rows that stay: the destination cluster of every row (empty: row i
  // goes to cluster i), the clusters that stay and their index, how many,
  // and the sectors the destination's start moved with what it had before.
  std::vector<std::uint32_t> rowDest_;
  Bitmap exactClusters_;
  std::unique_ptr<BitmapIndex> exactIndex_;
  std::uint32_t exactRowCount_ = 0;
  std::uint64_t exactShift_ = 0;
  std::uint32_t exactSavedBlockCount_ = 0;
  std::uint32_t exactSavedFreeBlocks_ = 0;
};

void RegisterNTFSProcessor();

}  // namespace resizer
