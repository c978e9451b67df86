// The ReFS version 3 driver: mounts a ReFS volume for reading. Mounting checks
// the boot sector, takes the newest valid checkpoint through a valid
// superblock, loads the container table that maps virtual cluster numbers to
// physical ones, and reads the volume label and the upper-case table; the
// object table stays open for the directories. Every tree node is checked
// (signature, block number, CRC-32C or CRC-64 by its reference, every offset
// and count of its index header and rows) before a byte of it is used.
// Nothing is ever written: every modifying operation raises 0x4000C.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/file/filesys/filesys_win.h"
#include "core/file/filesys/probe.h"

class ReFSDriver : public FileSystemDriverWindows {
 public:
  class BTreeIterator;
  class ExtentBTreeIterator;
  class Comparison;
  class ReFSDirectory;
  class ReFSIterator;
  class ReFSFile;
  class StreamFile;
  struct TreeNode;

  // A 48-byte block reference: up to four block numbers and the checksum.
  struct Reference {
    std::uint64_t blocks[4] = {0, 0, 0, 0};
    std::uint32_t descriptor = 0;
    std::uint32_t length = 0;
    std::uint64_t checksum = 0;
  };
  static constexpr std::size_t kReferenceBytes = 48;
  static Reference ParseReference(std::span<const std::uint8_t> bytes);

  // One row of a tree: its key and value (generic rows), or the whole record
  // (extent leaves, in `value`). The bytes stay valid until the iterator moves.
  struct Row {
    std::span<const std::uint8_t> key;
    std::span<const std::uint8_t> value;
    std::uint16_t flags = 0;
  };

  // Deepest descent of a tree walk: a corrupt child reference that leads back
  // up the tree would otherwise loop until memory runs out.
  static constexpr std::size_t kMaxTreeDepth = 32;

  // Refuses (0x4000D) anything that is not a sound ReFS version 3 volume.
  ReFSDriver(Fdisk::SimpleDisk* device, std::uint64_t startSector, std::uint64_t sectorCount,
             std::uint32_t cacheKey, const std::uint8_t* firstSector = nullptr);
  ~ReFSDriver() override;

  // The probe chain's factory: a new driver, or null when the volume is not
  // ReFS version 3.
  static FileSystemDriver* Probe(const ProbeArguments& arguments);

  // FileSystemDriver
  void GetSizes(std::uint64_t* total, std::uint64_t* free, std::uint64_t* available) override;
  void GetVolumeLabel(char16_t* buffer, std::uint32_t size) override;
  int CompareNames(const file_identifier* a, const file_identifier* b) override;
  DirectoryObject* OpenDirById(std::uint64_t id) override;
  const char* FSType() override { return "ReFS"; }
  std::uint32_t BufferTailSize() override { return kTailBytes; }
  std::uint64_t RootDirectoryId() override { return 0; }

  // The 48-byte root reference of an object's tree; 0x40011 when the object
  // table has no such object.
  Reference FindTreeRoot(std::uint64_t objectId);
  // The physical cluster of a block number (virtual unless `physical`).
  std::uint64_t Translate(std::uint64_t block, bool physical) const;
  // Compares a name with a row's name unit by unit through the upper-case table.
  std::uint16_t Upcase(char16_t c) const { return upcaseTable[c]; }

  std::uint32_t ClusterBytes() const { return sectorsPerCluster * SectorSize(); }
  // The on-disk version the driver reads (3, or 1 for ReFSv1Driver).
  int Version() const { return version_; }
  // Loads, checks and opens the tree node a reference names; `treeId` is the
  // object whose tree it belongs to (version 1 nodes name it).
  virtual std::unique_ptr<TreeNode> LoadNode(const Reference& ref, bool physical, std::uint64_t treeId);
  // The reference a branch row's value holds.
  virtual Reference ChildReference(std::span<const std::uint8_t> value);
  // A file object over a data stream row's value (of the tree `treeId`).
  virtual FileObject* MakeFile(std::span<const std::uint8_t> stream, std::uint64_t treeId);

  // Bytes after every cached buffer where a computed checksum is remembered:
  // the checksum length at 0, the covered byte count at 4, the value at 8.
  static constexpr std::uint32_t kTailBytes = 16;
  // The checksum of `data` (the start of `buffer`'s data, or a copy of it) by
  // descriptor and length, remembered in `buffer`'s tail; 0x4000D for an
  // unknown descriptor or a length that does not belong to it.
  std::uint64_t RememberedChecksum(const Buffer& buffer, std::span<const std::uint8_t> data,
                                   std::uint32_t descriptor, std::uint32_t length);
  // A buffer of at least `count` sectors at `sector`, or (when a shorter one is
  // cached there) a copy of them in `copy` with the cached one as anchor.
  Buffer ReadSectors(std::uint64_t sector, std::uint64_t count, std::vector<std::uint8_t>& copy);

  std::uint32_t sectorsPerCluster = 0;
  std::uint64_t clusterCount = 0;
  std::uint32_t clustersPerContainer = 0;
  std::uint64_t containerCount = 0;
  std::vector<std::uint64_t> containerTable;
  std::unique_ptr<BTreeIterator> objectTable;
  std::u16string volumeLabel;
  std::vector<std::uint16_t> upcaseTable;

 protected:
  // For the version 1 driver: the base without mounting.
  struct VersionOne {};
  ReFSDriver(VersionOne, Fdisk::SimpleDisk* device, std::uint64_t startSector, std::uint64_t sectorCount,
             std::uint32_t cacheKey);
  // The boot-sector rules both versions share; answers the sector count.
  std::uint64_t CheckBootSectorCommon(const std::uint8_t* boot, std::uint8_t version);

 private:
  int version_ = 3;
  void CheckBootSector(const std::uint8_t* boot);
  // A copy of one physical cluster.
  std::vector<std::uint8_t> ReadCluster(std::uint64_t cluster);
  // A superblock or checkpoint cluster: signature, block number, self-reference
  // and checksum. False when any of them fails.
  bool CheckSelfReferenced(const std::vector<std::uint8_t>& cluster, const char* signature, std::uint64_t number,
                           std::uint32_t offsetField, std::uint32_t minimumOffset);
  void LoadContainerTable(const Reference& root);
  void LoadVolumeInformation();
  void LoadUpcaseTable();
};

// One loaded node: its bytes from the index header on, and the next row.
struct ReFSDriver::TreeNode {
  Buffer buffer;                    // the (first) cached buffer, when any
  std::vector<std::uint8_t> owned;  // a copy when the node is not one buffer
  const std::uint8_t* index = nullptr;
  std::size_t indexBytes = 0;  // from the index header to the end of the body
  std::uint32_t rowStart = 0;
  std::uint32_t rowEnd = 0;
  std::uint32_t keyStart = 0;
  std::uint32_t count = 0;
  std::uint32_t position = 0;
  // Version 1 key-index elements are whole 32-bit offsets; version 3 ones
  // keep the offset in the low 16 bits.
  std::uint32_t offsetMask = 0xFFFF;
  // Opens the index header at `index` (`bytes` available), checking it:
  // 36 header bytes for version 3, 28 for version 1.
  void Open(const std::uint8_t* at, std::size_t bytes, int version = 3);
  // Opens a node body: the index header's offset at its start, then the header.
  void OpenBody(const std::uint8_t* body, std::size_t bytes, int version = 3);
  Row GetRow(std::uint32_t i) const;
  std::span<const std::uint8_t> GetExtentRecord(std::uint32_t i) const;
  std::uint32_t RowOffset(std::uint32_t i) const;
  bool IsBranchNode() const;
};

// The ordering a search walks by. Positive: the searched key is greater than
// the row key; negative: smaller; 0: equal.
class ReFSDriver::Comparison {
 public:
  virtual ~Comparison() = default;
  virtual int operator()(std::span<const std::uint8_t> rowKey) const = 0;
};

// Walks one tree from its root (a node on disk or a root embedded in a value)
// through a stack of loaded nodes.
class ReFSDriver::BTreeIterator {
 public:
  // A tree whose root node is on disk; `treeId` is the object it belongs to.
  BTreeIterator(ReFSDriver* driver, const Reference& root, bool physical, std::uint64_t treeId = 0);
  // A tree whose root is embedded in `value` (copied); its on-disk nodes
  // belong to `treeId`.
  BTreeIterator(ReFSDriver* driver, std::span<const std::uint8_t> value, std::uint64_t treeId = 0);
  virtual ~BTreeIterator();
  BTreeIterator(const BTreeIterator&) = delete;
  BTreeIterator& operator=(const BTreeIterator&) = delete;

  std::optional<Row> Find(const Comparison& compare);
  std::optional<Row> Next();
  void Reset();
  // From the start: the first row whose key equals one of the keys byte for byte.
  std::optional<Row> FindExact(std::span<const std::uint8_t> key);
  std::optional<Row> FindEither(std::span<const std::uint8_t> key1, std::span<const std::uint8_t> key2);

  using Node = TreeNode;

 protected:
  // Pushes the child named by a branch row's value.
  void PushChild(const Row& row);
  // The next row in key order, or the leaf entries as extent records.
  std::optional<Row> Step(bool extentLeaves);

  ReFSDriver* driver_;
  bool physical_;
  std::uint64_t treeId_;
  std::vector<std::unique_ptr<Node>> stack_;  // [0] is the root
};

// The extent tree of a data stream: branch rows keyed by file-cluster ranges,
// leaves of extent records.
class ReFSDriver::ExtentBTreeIterator : public ReFSDriver::BTreeIterator {
 public:
  using BTreeIterator::BTreeIterator;
  // The record that holds the file cluster, or none.
  std::optional<std::span<const std::uint8_t>> FindCluster(std::uint64_t cluster);
  std::optional<std::span<const std::uint8_t>> NextRecord();
};

class ReFSDriver::ReFSDirectory : public FileSystemDriver::ReadOnlyDirectory {
 public:
  // id 0 stands for the root directory object 0x600.
  ReFSDirectory(ReFSDriver* driver, std::uint64_t id);

  IteratorObject* GetIterator(const file_identifier* entry) override;
  IteratorObject* GetIterator(const std::u16string& name) override;
  IteratorObject* GetIterator() override;
  std::uint64_t FindSubdir(const std::u16string& name) override;
  FileObject* Open(const file_identifier* entry) override;
  FileObject* Open(IteratorObject* entry) override;
  FileObject* Open(const std::u16string& name) override;

  // The directory's own attribute table (from its type-0x10 row).
  std::unique_ptr<BTreeIterator> GetDirectoryBTree();

  ReFSDriver* refs;
  Reference rootReference;
  // The object whose tree this is (0x600 for the root).
  std::uint64_t treeId = 0;
};

class ReFSDriver::ReFSIterator : public FileSystemDriver::IteratorObject {
 public:
  explicit ReFSIterator(ReFSDirectory* directory);
  ~ReFSIterator() override;

  // Positions on the entry of that name (any letter case); 0x40011 when none.
  void Find(const std::u16string& name);
  bool Next() override;
  file_identifier* GetIdentifier() override;
  std::u16string FileName() override { return name; }
  std::uint64_t Size() override;
  std::uint64_t SizeOnDisk() override;
  int FileType() override;
  std::int64_t ModificationTime() override;
  std::int64_t StatusChangeTime() override;
  std::int64_t CreationTime() override;
  std::int64_t AccessTime() override;
  bool IsHidden() override { return (DOSAttributes() & 0x2) != 0; }
  std::uint64_t InodeId() override;
  std::uint64_t StartSector() override;
  int DOSAttributes() override;
  std::u16string SymbolicLinkTarget() override;

  // The object id of a directory entry; 0x40011 otherwise.
  std::uint64_t DirectoryID();
  FileSystemDriver::FileObject* OpenFile();

  ReFSDirectory* directory;
  bool hasEntry = false;
  std::uint16_t kind = 0;
  std::vector<std::uint8_t> value;  // the current entry's value
  std::u16string name;

 private:
  void Clear();
  void Take(const Row& row);
  // Standard information of a file entry (null when too short), the value of a
  // directory entry (null when under 72 bytes).
  const std::uint8_t* FileInfo() const;
  const std::uint8_t* DirInfo() const;
  // The attribute table of a file entry.
  std::unique_ptr<BTreeIterator> AttributeTable() const;
  // The data stream row of a file's attribute table.
  std::optional<Row> FindDataStream(BTreeIterator& attributes) const;
  std::uint32_t Attributes() const;
  std::uint32_t ReparseTag() const;
  std::int64_t Time(int which) const;
  void LoadStreamSizes();
  std::u16string ComputeLinkTarget();

  std::unique_ptr<BTreeIterator> tree_;
  bool linkLoaded_ = false;
  std::u16string linkTarget_;
  bool streamSizesLoaded_ = false;
  std::uint64_t size_ = 0;
  std::uint64_t sizeOnDisk_ = 0;
};

// What the files of both versions share: the stream sizes and the checks
// every physical-location request starts with.
class ReFSDriver::StreamFile : public FileSystemDriver::ReadOnlyFile {
 public:
  // Reads the stream information of a data stream row's value: 0x4000D
  // unless its offset e is at least 8 and e + 44 lies within the value's
  // first 32-bit word (the extent tree's index header).
  explicit StreamFile(std::span<const std::uint8_t> stream);

  std::uint64_t Size() override { return size; }
  virtual std::uint64_t GetStartSector() = 0;

  std::uint64_t size = 0;
  std::uint64_t validDataLength = 0;

 protected:
  // 0x4000E for a short valid length that is not sector-aligned; 0x40002 for
  // an offset that is negative, unaligned or not below the size. At or past
  // the valid length the answer is all ones and the sectors to the end: true.
  bool AnswerPastValidLength(std::uint32_t sectorSize, std::uint64_t offset, std::uint64_t& startSector,
                             std::uint64_t& runLength) const;
};

class ReFSDriver::ReFSFile : public ReFSDriver::StreamFile {
 public:
  ReFSFile(ReFSDriver* driver, std::span<const std::uint8_t> stream);

  void GetPhysLocation(std::uint64_t offset, std::uint64_t& startSector, std::uint64_t& runLength) override;
  void Read(void* buffer, std::uint64_t offset, std::uint32_t count, std::uint32_t& done) override;

  // Makes the extent that holds a file cluster current.
  void FindExtent(std::uint64_t cluster);
  std::uint64_t GetStartSector() override;

  ReFSDriver* refs;
  std::unique_ptr<ExtentBTreeIterator> extents;
  std::uint32_t chunkSectors = 0;
  // The current extent (a copy of its record): file clusters
  // [extentFirst, extentEnd), allocated or not.
  std::vector<std::uint8_t> currentExtent;
  bool haveExtent = false;
  bool allocated = false;
  std::uint64_t extentFirst = 0;
  std::uint64_t extentEnd = 0;
  std::uint64_t currentStart = 0;
};

// The inode number of an entry from its two identity parts: the second part
// shifted past the first, the shift in the top four bits; 0 when they do not fit.
std::uint64_t ComposeInodeId(std::uint64_t a, std::uint64_t b);
