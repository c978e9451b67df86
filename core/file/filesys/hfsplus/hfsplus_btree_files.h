// The three B-tree files of an HFS+ volume as special files that are trees:
// opening through their header nodes, node input and output, growth by whole
// clumps of nodes (moving the file when it cannot simply be extended),
// writing changes back, and what the extents overflow and attributes files
// answer: a fork's overflow extents, a file's named attributes, and their
// removal.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/file/filesys/hfsplus/hfsplus_btree.h"
#include "core/file/filesys/hfsplus/hfsplus_fork_files.h"

namespace hfsplus {

class ExtentsOverflowFile;

class SpecialFileWithBTree : public SpecialFile, public BTree {
 public:
  SpecialFileWithBTree(VolumeContext& volume, std::uint32_t fileId, HFSPlusVolumeHeader& header,
                       AllocationFile& allocation, std::uint16_t nodeSize, KeyFormat format, const BTreeLimits& limits,
                       std::uint32_t cleanBit);

  // Reads the header node and the node map and makes a block for every
  // node; a fork without blocks leaves the tree closed.
  void Open();
  bool IsOpen() const { return cache_.Initialized(); }

  void LoadNode(std::uint32_t node, NodeBlock& block) override;
  void AllocateNewUnusedNodesBunch() override;
  // Grows the file until `inserts` more leaf records go in whatever nodes
  // they meet: each may split a node on every level and add a root, and the
  // tree keeps two nodes besides (a map node and its growth threshold). A
  // volume that cannot hold the growth fails here, before a change that
  // deletes records first and adds them back could lose any.
  void ReserveNodesForInserts(std::uint32_t inserts);
  // A flush forced by a cache miss in the middle of a change: whatever the
  // modified flag says, the modified nodes are written.
  void FlushTree() override;
  void CheckCanRead() override;
  void CheckCanChange() override;
  void MarkModified() override;
  // Writes the map, the header node and every modified node, then the
  // areas written; on a read-only volume only the modified flag goes.
  void Flush() override;
  void FlushNode(std::uint32_t node, NodeBlock& block);
  std::uint32_t AllocationGranularity() const override;
  // One clump of nodes: the fork's clumpSize rounded up to whole nodes and
  // allocation blocks, at least one node.
  std::uint64_t GrowthBytes() const override;
  // The file's own extents past the eighth into the extents overflow file.
  virtual void SaveOverflowExtents() = 0;

  // The record after `position` in key order along the leaves (the empty
  // position past the last one).
  RecordPosition NextLeafRecord(const RecordPosition& position);

 protected:
  // A walk along the leaves: more records than the header counts, or a
  // node met a second time, is 0x4000D.
  class LeafWalk {
   public:
    explicit LeafWalk(SpecialFileWithBTree& tree) : tree_(tree) {}
    void Step(const RecordPosition& p);

   private:
    SpecialFileWithBTree& tree_;
    std::uint64_t records_ = 0;
    std::uint32_t node_ = RecordPosition::kNoNode;
    std::unordered_set<std::uint32_t> met_;
  };

  AllocationFile& allocation_;
  std::uint32_t cleanBit_;
};

class ExtentsOverflowFile : public SpecialFileWithBTree {
 public:
  ExtentsOverflowFile(VolumeContext& volume, HFSPlusVolumeHeader& header, AllocationFile& allocation,
                      std::uint16_t nodeSize);

  // The fork's first overflow record, or the empty position.
  RecordPosition FindRecordPositionByFileID(std::uint32_t fileId, std::uint8_t forkType);
  // Appends the fork's overflow extents in key order.
  void ExtentsForFile(std::uint32_t fileId, std::uint8_t forkType, ExtentsDescriptorArray& extents);
  // Completes a special file's extents (more blocks than its fork: 0x4000D).
  void ExtentsForFile(SpecialFile& file);
  // A data-fork record; file id 3 is 0x4000E.
  void AddExtentRecordForFileId(std::uint32_t fileId, std::uint32_t startBlock,
                                std::span<const std::uint8_t, Codec::HfsPlus::kExtentRecordSize> record);
  void DeleteAllExtentRecordsForFileId(std::uint32_t fileId, std::uint8_t forkType);
  void SaveOverflowExtents() override;
};

// The catalog and attributes files keep their own overflow extents in the
// extents overflow file and mark it modified with themselves.
class SpecialFileWithOverflow : public SpecialFileWithBTree {
 public:
  SpecialFileWithOverflow(VolumeContext& volume, std::uint32_t fileId, HFSPlusVolumeHeader& header,
                          AllocationFile& allocation, ExtentsOverflowFile& extentsFile, std::uint16_t nodeSize,
                          KeyFormat format, const BTreeLimits& limits, std::uint32_t cleanBit);
  void MarkModified() override;
  void SaveOverflowExtents() override;

 protected:
  ExtentsOverflowFile& extentsFile_;
};

// The catalog: records found by name (parent folder and name, the name as
// stored: '/' where the framework shows ':') or by catalog node id through
// the thread records, the children of a folder in key order, and the
// changes that add, remove, move and rewrite records. Records are handed out
// as copies. A name that is not there is 0x40011.
class CatalogFile : public SpecialFileWithOverflow {
 public:
  CatalogFile(VolumeContext& volume, HFSPlusVolumeHeader& header, AllocationFile& allocation,
              ExtentsOverflowFile& extentsFile, std::uint16_t nodeSize);
  void Open();

  // --- lookups ---
  // The record of (parent, name); a name missing as given is looked up again
  // in its decomposed form.
  RecordPosition FindRecordPositionByName(std::u16string_view name, std::uint32_t parentId);
  // The record of exactly (parent, name).
  RecordPosition FindExactPositionByName(std::u16string_view name, std::uint32_t parentId);
  RecordPosition FindThreadRecordPositionByFileID(std::uint32_t id);
  RecordPosition FindRecordPositionByFileID(std::uint32_t id);
  std::vector<std::uint8_t> FindByName(std::u16string_view name, std::uint32_t parentId);
  // Whether (parent, name) is there; failures other than "not found" pass.
  bool Exists(std::u16string_view name, std::uint32_t parentId);
  std::vector<std::uint8_t> FindByFileID(std::uint32_t id);
  // The first child of a folder (its thread record skipped); 0x40011 for a
  // folder without children.
  RecordPosition FindFirstRecordPositionForParentID(std::uint32_t folderId);
  // The record after `position` in key order (empty after the last); an
  // empty position is 0x4000D.
  RecordPosition GetNextFor(const RecordPosition& position);
  // The key and the data of the leaf record at a position (copies).
  std::vector<std::uint8_t> KeyAt(const RecordPosition& position);
  std::vector<std::uint8_t> RecordAt(const RecordPosition& position);
  // The parent and name of a key (the name as stored).
  static std::uint32_t KeyParent(std::span<const std::uint8_t> key);
  static std::u16string KeyName(std::span<const std::uint8_t> key);
  std::uint32_t GetParentIdFor(std::uint32_t id);
  // A folder's record; a record of another kind is 0x4000A.
  std::vector<std::uint8_t> GetParentRecord(std::uint32_t folderId);
  std::u16string GetVolumeLabel();
  std::uint32_t PrivateDataDirectoryID();
  // The indirect node file's record of a hard-link file.
  std::vector<std::uint8_t> FindIndirectNodeFileFor(std::uint32_t linkId);
  // A folder's valence (0x4000D when the record is not a folder).
  std::uint32_t ValenceOf(std::uint32_t folderId);

  // --- record kinds ---
  static std::uint16_t RecordType(std::span<const std::uint8_t> record);
  static bool IsFolder(std::span<const std::uint8_t> record);
  static bool IsFile(std::span<const std::uint8_t> record);
  static bool IsHardLinkFile(std::span<const std::uint8_t> record);
  static bool IsSymbolicLink(std::span<const std::uint8_t> record);
  static bool IsDeviceNode(std::span<const std::uint8_t> record);
  static std::uint32_t IdOf(std::span<const std::uint8_t> record);

  // --- changes ---
  std::uint32_t DefineNextFreeID();
  std::vector<std::uint8_t> CreateFile(std::u16string_view name, std::uint32_t parentId);
  void CreateFolder(std::u16string_view name, std::uint32_t parentId);
  std::vector<std::uint8_t> CreateSymbolicLink(std::u16string_view name, std::uint32_t parentId);
  void CreateHardLink(std::u16string_view newName, std::uint32_t newParent, std::u16string_view targetName,
                      std::uint32_t targetId, std::uint32_t targetParent);
  void RemoveFile(std::u16string_view name, std::uint32_t parentId);
  void RemoveFolder(std::u16string_view name, std::uint32_t parentId);
  // True when nothing had to be done.
  bool Move(std::u16string_view oldName, std::uint32_t oldParent, std::u16string_view newName,
            std::uint32_t newParent);
  void UpdateRecordFor(std::uint32_t id, std::span<const std::uint8_t> record);

 private:
  enum class NewKind { kFolder, kFile, kSymLink, kHardLink };
  std::vector<std::uint8_t> MakeRecord(NewKind kind, std::uint32_t id, std::span<const std::uint8_t> parent,
                                       std::uint32_t indirectNode);
  // Adds an object's record and its thread record, counts it in its parent
  // and in the volume header.
  void AddPair(std::u16string_view name, std::uint32_t parentId, std::span<const std::uint8_t> record);
  std::vector<std::uint8_t> AddNewPair(NewKind kind, std::uint32_t id, std::u16string_view name,
                                       std::uint32_t parentId, std::uint32_t indirectNode = 0);
  // Deletes an object's record and its thread record and uncounts it.
  void DeletePair(std::uint32_t id, std::u16string_view name, std::uint32_t parentId, bool folder);
  // A folder's valence moves by `delta` and its content and attribute dates
  // become now.
  void CountInParent(std::uint32_t parentId, int delta);
  // The thread record of `id` replaced by `thread`.
  void ReplaceThread(std::uint32_t id, std::span<const std::uint8_t> thread);
  // Writes a whole file or folder record over the one at `position`.
  void UpdateRecordAt(const RecordPosition& position, std::span<const std::uint8_t> record);
  // The forks' extents of a file record (inline and overflow).
  ExtentsDescriptorArray ForkExtents(std::span<const std::uint8_t> record, std::uint8_t forkType);
  void FreeFile(std::span<const std::uint8_t> record);
  RecordPosition ExactPosition(std::span<const std::uint8_t> key);
  void CheckNotPrivate(std::uint32_t parentId, Common::MessageId id);
};

class AttributesFile : public SpecialFileWithOverflow {
 public:
  AttributesFile(VolumeContext& volume, HFSPlusVolumeHeader& header, AllocationFile& allocation,
                 ExtentsOverflowFile& extentsFile, std::uint16_t nodeSize);
  void Open();

  // The first record of the file at or after (file, start block, name), or
  // the empty position.
  RecordPosition FindRecordPosition(std::uint32_t fileId, std::uint32_t startBlock, std::span<const std::uint16_t> name);
  // The attribute's first record's data (inline or fork data); 0x40011
  // when there is none by that name.
  std::vector<std::uint8_t> GetAttributeForFileIdByName(std::uint32_t fileId, std::span<const std::uint16_t> name);
  // The names of the file's attributes, each once, in key order.
  void GetAttributeNamesForFileId(std::uint32_t fileId, std::vector<std::u16string>& names);
  // Completes the extents of a fork attribute from its extents records;
  // `extents` holds the fork's eight inline extents.
  void GetAttributeDataOverflowExtentsForFileIdByName(std::uint32_t fileId, std::span<const std::uint16_t> name,
                                                      ExtentsDescriptorArray& extents);
  // Deletes every attribute record of the file and frees the blocks of its
  // attribute forks. Extents that are not allocated blocks of the volume
  // are 0x4000D before anything is freed for that attribute.
  void DeleteAllNamedForksForFileId(std::uint32_t fileId);
};

// Opens the volume's B-tree files: the extents overflow file, the
// allocation file's overflow extents, the catalog file and the attributes
// file (none when its fork is empty). A header node that does not say
// header node with 3 records, or a node size outside 512..32768, is
// 0x4000D.
struct HFSPlusMetadata;
void OpenBTreeFiles(VolumeContext& volume, HFSPlusMetadata& metadata);

}  // namespace hfsplus
