// resizer::HFSPlusProcessor (kind 7) and resizer::HFSXProcessor (kind 8):
// HFS+ and HFSX volumes moved to another place without a change of size.
//
// The processor checks the volume header, replays the volume's journal in
// memory before it reads any metadata (HFSPlusJournal: every metadata read
// overlays the newest journaled copy of its sectors), loads and checks the
// extents-overflow, catalog and attributes B-trees, builds the used-block
// bitmap from the allocation file (the free count comes from it, not from the
// header) and reads the volume name from the catalog. The copy itself is the
// copy-only base's. FixAfterRestore writes the journaled blocks home and
// marks the journal empty.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/codec/hfsplus/hfsplus_codec.h"
#include "core/file/filesys/hfsplus/hfsplus_journal.h"
#include "core/resizer/generic/copy_only.h"
#include "core/resizer/library/bitmap.h"

namespace resizer {

class HFSPlusProcessor;

// The journal of a journaled volume as the processor sees it: Replay records
// the journaled copies of home sectors (or, with write-back, writes them home
// and empties the journal); Read reads volume sectors with those copies laid
// over them.
class HFSPlusJournal {
 public:
  explicit HFSPlusJournal(HFSPlusProcessor& processor) : processor_(processor) {}

  // True when a non-empty journal was replayed. Without write-back a journal
  // already replayed in memory is not read again.
  bool Replay(bool writeBack);
  // Sectors [first, first + count) of the volume into `buffer`, the replayed
  // sectors taken from the journal.
  void Read(std::uint64_t first, std::uint64_t count, std::span<std::uint8_t> buffer);
  bool HasItems() const { return !items_.Empty(); }
  // The journal's size in bytes from its info block (0 before a replay read
  // it).
  std::uint64_t Size() const { return size_; }
  const hfsplus::HFSPlusReplayItemsMap& Items() const { return items_; }

 private:
  class Ring;
  void ReadInfoAndHeader();

  HFSPlusProcessor& processor_;
  std::array<std::uint8_t, Codec::HfsPlus::JournalInfoBlockView::kSize> info_{};
  std::array<std::uint8_t, Codec::HfsPlus::JournalHeaderView::kSize> header_{};
  hfsplus::HFSPlusReplayItemsMap items_;
  std::uint64_t size_ = 0;
};

// One B-tree of the volume: its header record in host order, its node map
// (bit n = node n in use) and a cache of one node per level.
struct HfsBTree {
  std::uint32_t fileId = 0;
  std::uint32_t headerBlock = 0;
  std::array<std::uint8_t, Codec::HfsPlus::HeaderRecordView::kSize> header{};
  std::uint16_t nodeSize = 0;
  std::uint32_t totalNodes = 0;
  std::uint32_t freeNodes = 0;
  std::uint32_t depth = 0;
  std::uint32_t rootNode = 0;
  std::uint32_t attributes = 0;
  std::uint16_t maxKeyLength = 0;
  std::uint8_t keyCompareType = 0;
  Bitmap nodeMap;
  struct CachedNode {
    AlignedBuffer buffer;
    std::uint32_t node = 0;
    bool loaded = false;
  };
  // Index level - 1.
  std::vector<CachedNode> levels;
};

// Where a search stands: the node and its level, the record it stopped at
// (kNoRecord: none yet) and the offset of that record's data in the node.
struct HfsSearchPosition {
  static constexpr std::uint32_t kNoRecord = 0xFFFF;
  std::uint32_t node = 0;
  std::uint32_t level = 0;
  std::uint32_t record = kNoRecord;
  std::uint32_t dataOffset = 0;
};

class HFSPlusProcessor : public NoResizeFSProcessor {
 public:
  HFSPlusProcessor();
  ~HFSPlusProcessor() override;

  std::uint32_t GetType() const override;
  void ReadSuperblock() override;
  void ReadControlStructures(std::uint32_t mode, const PartitionParameters* source) override;
  // With a source: the copy-only check. Without: the geometry of a new
  // volume (block size, block count, journal and special-file sizes).
  void CalculateParameters(const TargetParameters& target, FSProcessor* source) override;
  // Writes a new, empty volume with the geometry CalculateParameters fixed.
  void Format() override;
  void FixAfterRestore(const TargetParameters& target) override;
  void GetInformation(PartitionParameters& record) override;
  void LoadInformation(const PartitionParameters& record) override;
  // The blocks the allocation file marks used. When the journal held blocks,
  // the blocks the allocation file marks on the disk are added: a copy read
  // before the journal is replayed (a read-only mount) then still finds the
  // data its files had.
  void GetBitmap(Bitmap& bitmap) override;

  // Refuse (InvalidFileSystem) what is not GetSignature / GetVersion.
  virtual void CheckSignature(std::uint16_t signature) const;
  virtual std::uint16_t GetSignature() const;
  virtual void CheckVersion(std::uint16_t version) const;
  virtual std::uint16_t GetVersion() const;
  virtual bool IsCaseSensitive() const;
  // Where new allocations begin for a wanted block (past HFSX's metadata
  // zone).
  virtual std::uint32_t MapAllocationStart(std::uint32_t block) const;
  virtual std::uint8_t KeyCompareType() const;
  virtual std::uint16_t RootFolderFlags() const;
  struct SpecialFileBlocks {
    std::uint32_t allocation = 0;
    std::uint32_t extents = 0;
    std::uint32_t catalog = 0;
  };
  // The blocks of the allocation, extents-overflow and catalog files of a new
  // volume of the current geometry.
  virtual SpecialFileBlocks CalculateSpecialFileSizes();
  // The byte size of a new B-tree file: from the volume's size, in whole
  // units of max(block, node).
  std::uint64_t ClumpSize(std::uint32_t nodeSize, bool catalog) const;

  // ---- the geometry of a new volume ----
  std::uint32_t HeadBlocks() const { return headBlocks_; }
  std::uint32_t NewJournalBlocks() const { return newJournalBlocks_; }
  std::uint32_t CatalogNodeSize() const { return catalogNodeSize_; }

  // ---- used by the journal and the B-tree reader ----
  std::uint32_t BlockSize() const { return sectorSize_ * sectorsPerBlock_; }
  // Blocks 0 to this one hold the boot blocks and the volume header.
  std::uint32_t ReservedHeadBlock() const { return 1535 / BlockSize(); }
  std::uint32_t Attributes() const { return attributes_; }
  std::uint32_t JournalInfoBlock() const { return journalInfoBlock_; }
  std::uint32_t JournalBlocks() const { return journalBlocks_; }
  std::uint32_t UserDataBlocks() const { return userDataBlocks_; }
  HFSPlusJournal& GetJournal();
  // The kept fork data of a metadata file by its id (3, 4, 6, 8).
  std::span<const std::uint8_t, 80> MetaFileIdToFork(std::uint32_t fileId) const;

  // The journal replayed in memory (once) and the header taken again from
  // the replayed view.
  void ReplayJournal();
  void LoadBTreeMetadata(HfsBTree& tree);
  // Reads node `node` of `tree` into `buffer` (node-size bytes, aligned);
  // `checkMap` refuses a node the map marks free.
  void ReadBTreeNode(HfsBTree& tree, std::uint32_t node, std::span<std::uint8_t> buffer, bool checkMap);
  // The cached node of a level (1 = leaves), read when the level holds
  // another node.
  std::span<std::uint8_t> GetNodeBuffer(HfsBTree& tree, std::uint32_t node, std::uint32_t level);
  // Searches `tree` for `key` (stored form, key length first) from `pos`
  // (a first search: the root, the depth and kNoRecord). A search that ended
  // at a leaf's last record starts over at the root.
  bool FindBTreeRecord(HfsBTree& tree, std::span<const std::uint8_t> key, HfsSearchPosition& pos);
  // The volume block and sector that hold byte `node` × `nodeSize` of a
  // metadata file, and how many blocks of its extent follow from there.
  struct PhysicalPlace {
    std::uint32_t block = 0;
    std::uint64_t sector = 0;
    std::uint32_t blocksLeft = 0;
  };
  PhysicalPlace LogicalToPhysicalBlock(std::uint32_t fileId, std::uint64_t sectorIndex);
  // Record i of a node: the offset of its key and of its data, checked
  // against the node's bounds.
  struct RecordPlace {
    std::uint32_t keyOffset = 0;
    std::uint32_t dataOffset = 0;
    std::uint32_t end = 0;  // first byte behind the record's space
  };
  RecordPlace RecordAt(std::span<const std::uint8_t> node, std::uint32_t i) const;
  // The allocation file read into `bitmap` (one bit per block, set = used);
  // `overlay` reads through the journal, else the disk as it is.
  void LoadBitmap(Bitmap& bitmap, bool overlay = true);
  void ReadVolumeName();
  // The format numbers the bits of its maps from the most significant bit of
  // each byte, the resizer's bitmaps from the least significant: turns the
  // first `count` bits around and clears the rest of the last byte.
  static void ToLeastSignificantFirst(std::uint8_t* bits, std::uint32_t count);

  // Writes a new B-tree file of `bytes` from block `first`: header node, map
  // nodes, the catalog's leaf, zeros for the rest.
  void WriteBTreeFile(std::uint32_t first, std::uint64_t bytes, bool catalog);
  std::vector<std::uint8_t> MakeCatalogLeaf(std::uint32_t nodeSize) const;
  // The volume header of a new volume at `header` (512 bytes); answers the
  // first block behind the special files.
  std::uint32_t InitVolumeHeader(std::span<std::uint8_t, 512> header);

  HfsBTree& ExtentsTree() { return extents_; }
  HfsBTree& CatalogTree() { return catalog_; }
  HfsBTree& AttributesTree() { return attributesTree_; }

 protected:
  // Checks the fork data of a metadata file against the geometry.
  void CheckFork(std::span<const std::uint8_t, 80> fork, std::uint32_t fileId) const;
  // Takes counts, attributes, the identifier and the forks from a header.
  void TakeHeaderFields(Codec::HfsPlus::ConstVolumeHeaderView header);
  void ReadSuperblockAfterJournalReplay();
  int CompareKeys(const HfsBTree& tree, std::span<const std::uint8_t> recordKey,
                  std::span<const std::uint8_t> searchKey) const;
  // The extents of a fork by the running block total: the inline eight, then
  // the overflow records of (fileId, data fork). `visit(start, count)` gets
  // each non-empty extent in order; it answers false to stop.
  template <typename Visit>
  void WalkForkExtents(std::uint32_t fileId, std::span<const std::uint8_t, 80> fork, Visit&& visit,
                       Common::NarrowMessage missing);

  std::uint32_t attributes_ = 0;
  std::uint32_t journalInfoBlock_ = 0;
  std::uint32_t journalBlocks_ = 0;
  std::uint32_t userDataBlocks_ = 0;
  std::uint32_t folderCount_ = 0;
  // Allocation, extents overflow, catalog, attributes, startup: as on disk.
  std::array<std::uint8_t, 80> allocationFork_{};
  std::array<std::uint8_t, 80> extentsFork_{};
  std::array<std::uint8_t, 80> catalogFork_{};
  std::array<std::uint8_t, 80> attributesFork_{};
  std::array<std::uint8_t, 80> startupFork_{};
  HfsBTree extents_;
  HfsBTree catalog_;
  HfsBTree attributesTree_;
  std::unique_ptr<HFSPlusJournal> journal_;
  bool replayed_ = false;
  // A new volume's geometry (CalculateParameters without a source).
  std::uint32_t headBlocks_ = 0;
  std::uint32_t tailBlocks_ = 0;
  std::uint32_t newJournalBlocks_ = 0;
  std::uint32_t catalogNodeSize_ = 4096;
  // The byte sizes of the new extents-overflow and catalog files.
  std::uint64_t newExtentsBytes_ = 0;
  std::uint64_t newCatalogBytes_ = 0;
  std::uint32_t createDate_ = 0;
  std::uint32_t nextCatalogId_ = 16;
  std::u16string newLabel_;
};

class HFSXProcessor : public HFSPlusProcessor {
 public:
  std::uint32_t GetType() const override;
  std::uint16_t GetSignature() const override;
  std::uint16_t GetVersion() const override;
  // By the catalog's key-compare type: binary (0xBC) or case folding (0xCF).
  bool IsCaseSensitive() const override;
  std::uint32_t MapAllocationStart(std::uint32_t block) const override;
  std::uint8_t KeyCompareType() const override;
  std::uint16_t RootFolderFlags() const override;
  // Adds the metadata zone of large journaled volumes.
  SpecialFileBlocks CalculateSpecialFileSizes() override;
  std::uint32_t ZoneFirst() const { return zoneFirst_; }
  std::uint32_t ZoneLast() const { return zoneLast_; }

 private:
  std::uint32_t zoneFirst_ = 0;
  std::uint32_t zoneLast_ = 0;
  bool zone_ = false;
};

}  // namespace resizer
