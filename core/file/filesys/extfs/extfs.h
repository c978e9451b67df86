// The ext2/3/4 driver: mounts an ext volume after checking its superblock and
// group descriptors, and serves its directories and files through the POSIX
// directory adapter. Inodes are loaded through a small cache; blocks are
// mapped through the classic block map or the extent tree; directories are
// searched linearly or through their hashed index; metadata checksums are
// verified where the volume carries them.
//
// Changes go through the sector-buffer cache: blocks and inodes come from
// next-fit allocators over the group bitmaps, file data is mapped one block at
// a time, and the inodes, group descriptors and the primary superblock are
// written back by the flush. A volume with unknown read-only-compatible
// features, or one mounted with an inode filter, refuses every change with
// "The file is read-only." before anything is written.
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/codec/ext/ext_codec.h"
#include "core/file/filesys/filesys_posix.h"
#include "core/file/filesys/probe.h"
#include "core/resizer/library/extent_detail/extent_detail.h"

namespace extfs {

// The checksum steps of ext metadata (CRC-32C register update, CRC-16).
using Codec::Ext::ChecksumUpdate;
using Codec::Ext::Crc16Update;

// File type codes of the engine (0 regular, 1 character device, 2 block
// device, 3 FIFO, 4 socket, 5 symbolic link, 128 directory, 137 unknown).
inline constexpr int kTypeRegular = FileType::kRegular, kTypeChar = FileType::kCharDevice;
inline constexpr int kTypeBlock = FileType::kBlockDevice, kTypeFifo = FileType::kFifo, kTypeSocket = FileType::kSocket;
inline constexpr int kTypeSymlink = FileType::kSymLinkFile, kTypeDirectory = FileType::kDirectory;
inline constexpr int kTypeUnknown = FileType::kUnknownDrive;
int ConvertFileMode(std::uint16_t mode);
std::uint16_t ConvertToFileMode(int type);
int ConvertDirEntryType(std::uint8_t type);
std::uint8_t ConvertToDirEntryType(int type);
// Seconds and the extra word of an inode time -> milliseconds since 1970.
std::int64_t DecodeTime(std::uint32_t seconds, std::uint32_t extra);
// Milliseconds since 1970 -> the seconds word and the extra word.
std::pair<std::uint32_t, std::uint32_t> EncodeTime(std::int64_t milliseconds);
// Permissions of a new entry of a type: 0755 directories, 0777 links, else 0644.
std::uint32_t DefaultPermissions(int type);
// UTF-8 bytes up to the first zero -> UTF-16.
std::u16string LabelToText(const std::uint8_t* bytes, std::size_t count);
// Checks an extent node header against the bytes available to it.
void ValidateHeader(const std::uint8_t* node, std::size_t available);

// The directory-name hash of the hashed index.
struct HashParameters {
  std::uint32_t hashType = 0;  // 1/2 half-MD4/TEA signed, 4/5 unsigned
  std::uint32_t seed[4] = {0, 0, 0, 0};
  bool unsignedFlag = false;  // the superblock marks unsigned hashing
};
// Picks the variant from the superblock's choice and the index root's
// version; raises 0x4000E for the legacy hash, 0x4000D for an unknown one.
void ChooseHashVersion(HashParameters& parameters, std::uint32_t rootVersion);
std::pair<std::uint32_t, std::uint32_t> GetDirEntryHash(std::string_view name, const HashParameters& parameters);

class ExtfsDriver;
class ExtfsInode;

// A freed block gathered twice is a corrupted map: "The file is corrupted.".
struct ExtentError {
  [[noreturn]] static void Raise(const Common::ErrorLocation& where);
};
// The physical runs a free operation gives back (start = physical block).
using FreedBlocks = resizer::ExtentCollectionDetail<ExtentError>;

// The block map of an inode (the classic map, or the extent tree when the
// inode has the EXTENTS flag): the physical block of a logical block and the
// run of blocks that follow it in the same state, or a hole (~0) and its
// length. A logical block beyond what the map can hold raises 0x40005.
std::uint64_t LookupBlock(ExtfsDriver& driver, const ExtfsInode& inode, std::uint64_t logical, std::uint64_t& run,
                          bool& uninitialized);
// The first block the map points at (0 when it is empty).
std::uint64_t FirstBlock(ExtfsDriver& driver, const ExtfsInode& inode);
// The logical blocks the inode's kind of map can hold.
std::uint64_t MaxLogicalBlocks(ExtfsDriver& driver, const ExtfsInode& inode);
// An empty map in the 60 bytes of i_block (an empty extent root with EXTENTS).
void InitBlockMap(std::uint8_t* iblock, bool extents);
// Maps one logical block in the given state and answers its physical block:
// the block already mapped in that state, the same block remapped to the
// state, or a new one. `allocated` grows by every block taken (data and map
// blocks). "The disk is full." leaves the map as it was and gives back what
// was taken.
std::uint64_t MapBlock(ExtfsDriver& driver, ExtfsInode& inode, std::uint64_t logical, bool uninitialized,
                       std::uint64_t& allocated);
// Unmaps [first, first + count) and gathers the blocks freed (data blocks
// and map blocks left empty). With `dryRun` only the data blocks are
// gathered and nothing changes.
void UnmapBlocks(ExtfsDriver& driver, ExtfsInode& inode, std::uint64_t first, std::uint64_t count,
                 FreedBlocks& freed, bool dryRun);
// Gives the gathered blocks back to the block allocator.
void ReleaseBlocks(ExtfsDriver& driver, const FreedBlocks& freed);

// A block taken from the block allocator and not yet linked into a map: it
// goes back to the allocator unless Link() is called.
class AllocatedBlock {
 public:
  explicit AllocatedBlock(ExtfsDriver& driver) : driver_(driver) {}
  ~AllocatedBlock();
  AllocatedBlock(const AllocatedBlock&) = delete;
  AllocatedBlock& operator=(const AllocatedBlock&) = delete;
  // Takes a block (zeroed through the cache when asked).
  std::uint64_t Allocate(bool zero);
  std::uint64_t Block() const { return block_; }
  std::uint64_t Link() {
    const std::uint64_t b = block_;
    block_ = kNone;
    return b;
  }

 private:
  static constexpr std::uint64_t kNone = ~std::uint64_t{0};
  ExtfsDriver& driver_;
  std::uint64_t block_ = kNone;
};

// A counted handle on a cached inode.
class InodeRef {
 public:
  InodeRef() = default;
  explicit InodeRef(ExtfsInode* inode) : inode_(inode) {}
  InodeRef(const InodeRef& other);
  InodeRef& operator=(const InodeRef& other);
  InodeRef(InodeRef&& other) noexcept : inode_(other.inode_) { other.inode_ = nullptr; }
  InodeRef& operator=(InodeRef&& other) noexcept;
  ~InodeRef() { Reset(); }
  ExtfsInode* operator->() const { return inode_; }
  ExtfsInode& operator*() const { return *inode_; }
  ExtfsInode* get() const { return inode_; }
  explicit operator bool() const { return inode_ != nullptr; }
  void Reset();

 private:
  ExtfsInode* inode_ = nullptr;
};

// One inode as loaded from its table.
class ExtfsInode {
 public:
  ExtfsInode(ExtfsDriver* driver, std::uint32_t index);

  std::uint32_t Index() const { return index_; }
  std::uint32_t Number() const { return index_ + 1; }
  const std::uint8_t* Raw() const { return raw_.data(); }
  std::uint32_t RawSize() const { return static_cast<std::uint32_t>(raw_.size()); }
  std::uint32_t ChecksumSeed() const { return seed_; }

  std::uint16_t Mode() const;
  std::uint32_t Flags() const;
  std::uint32_t Uid() const;
  std::uint32_t Gid() const;
  std::uint64_t Size() const;
  std::int64_t AccessTime() const;
  std::int64_t ModificationTime() const;
  std::int64_t ChangeTime() const;
  std::int64_t CreationTime() const;
  std::uint32_t DeviceMajor() const;
  std::uint32_t DeviceMinor() const;
  std::uint64_t FileAclBlock() const;
  bool HasBlocks() const;
  std::uint64_t StartSector();
  std::uint64_t AllocatedSize() const;
  std::uint32_t GetLinkCount() const;
  std::uint64_t GetBlockCount() const;
  int Type() const { return ConvertFileMode(Mode()); }
  bool IsDirectory() const;
  std::int32_t References() const { return references_; }

  // --- changes (each marks the inode dirty; Flush writes it back) ---
  std::uint8_t* MutableRaw() {
    dirty_ = true;
    return raw_.data();
  }
  void Flush();
  void SetAccessTime(std::int64_t ms);
  void SetModificationTime(std::int64_t ms);
  void SetChangeTime(std::int64_t ms);
  void SetCreationTime(std::int64_t ms);
  void SetOwner(std::uint32_t uid, std::uint32_t gid);
  void SetPermissions(std::uint32_t bits);
  void ClearFlags(std::uint32_t mask);
  void IncLinkCount();
  void DecLinkCount();
  // Drops one link; the last one frees the blocks and the inode.
  void Remove();
  void SetBlockCount(std::uint64_t blocks);
  void SetSize(std::uint64_t size);
  // Frees the blocks beyond a smaller size, or zeroes what a larger one
  // brings into the file (holes stay holes).
  void Truncate(std::uint64_t size);
  // Maps up to `count` blocks from `logical` on, contiguous on disk; answers
  // the first physical block (kHole when nothing could be mapped: the disk
  // is full) and the run mapped.
  std::uint64_t Allocate(std::uint64_t logical, std::uint64_t count, std::uint64_t& run, bool uninitialized);
  std::uint64_t AllocateBlock(std::uint64_t logical, bool uninitialized);
  // Unmaps [first, first + count) and answers the blocks freed.
  std::uint64_t Free(std::uint64_t first, std::uint64_t count);
  // Raises "The file is corrupted." when a block mapped in the range is free.
  void VerifyBlocksInUse(std::uint64_t first, std::uint64_t count);
  void SetSymbolicLinkTarget(const std::string& target);

  // The extended attributes kept in the inode after its fixed part.
  std::pair<const std::uint8_t*, std::uint32_t> InlineXattrArea() const;
  // Gives this inode, which has no extended attributes, those of `source`:
  // the in-inode area copied, the attribute block shared with one reference
  // more. "Not supported" for values kept in inodes of their own, an area
  // that does not fit or a block shared as often as ext allows.
  void CopyExtendedAttributesFrom(const ExtfsInode& source);
  // The physical block of a logical block (kHole for a hole, also inside an
  // uninitialized extent) and the blocks that follow it in the same state.
  std::uint64_t Lookup(std::uint64_t logical, std::uint64_t& run);
  // The target of a symbolic link (empty for any other inode).
  const std::string& GetSymbolicLinkTarget();

  static constexpr std::uint64_t kHole = ~std::uint64_t{0};
  // One of the inode's times: its seconds and (in the extra fields) its
  // high bits and nanoseconds, read and written through the inode's views.
  struct TimeField;

 private:
  friend class ExtfsInodeCache;
  friend class InodeRef;
  void VerifyChecksum() const;
  std::uint32_t ComputeChecksum() const;
  void ComputeSeed();
  void SetTime(const TimeField& field, std::int64_t ms);
  void Touch(bool modification, bool access, bool change);
  void ReleaseAttributeBlock();
  // An extra field is present when the inode has room for it.
  bool HasExtra(std::uint32_t needed) const;
  std::int64_t Time(const TimeField& field) const;

  ExtfsDriver* driver_;
  std::uint32_t index_;
  std::vector<std::uint8_t> raw_;
  std::string linkTarget_;
  bool linkRead_ = false;
  std::uint32_t seed_ = 0;
  std::int32_t references_ = 0;
  bool dirty_ = false;

 public:
  // A new inode (Create of the cache).
  ExtfsInode(ExtfsDriver* driver, std::uint32_t index, int type, std::uint32_t inheritedFlags,
             std::uint32_t permissions, std::uint32_t major, std::uint32_t minor);
  ~ExtfsInode();
  ExtfsInode(const ExtfsInode&) = delete;
  ExtfsInode& operator=(const ExtfsInode&) = delete;
};

// Every inode object of a mounted volume, by index; up to kKeep unreferenced
// ones stay for reuse.
class ExtfsInodeCache {
 public:
  static constexpr std::size_t kKeep = 32;
  explicit ExtfsInodeCache(ExtfsDriver* driver) : driver_(driver) {}
  InodeRef Open(std::uint32_t index);
  // A new inode for an index just taken from the inode allocator.
  InodeRef Create(std::uint32_t index, int type, std::uint32_t inheritedFlags, std::uint32_t permissions,
                  std::uint32_t major, std::uint32_t minor);
  std::size_t Size() const { return inodes_.size(); }
  // Writes back every changed inode.
  void FlushAll();
  // The last reference went: an inode without links goes at once.
  void Released(ExtfsInode* inode);

 private:
  void Evict();

  ExtfsDriver* driver_;
  std::map<std::uint32_t, std::unique_ptr<ExtfsInode>> inodes_;
  std::list<std::uint32_t> lru_;  // least recently used first
};

class ExtfsDriver : public FileSystemDriverPosix {
 public:
  class Directory;
  class File;
  class Iterator;
  class BackupObject;

  // Refuses (raises) a volume that is not ext2/3/4, is damaged, or uses a
  // feature this driver does not support. `inodeFilter` (with
  // `inodeFilterBits` bits, 0 = none) hides the entries whose inode's bit is
  // clear.
  ExtfsDriver(Fdisk::SimpleDisk* device, std::uint64_t startSector, std::uint64_t sectorCount,
              std::uint32_t cacheKey, const std::uint8_t* inodeFilter = nullptr, std::uint32_t inodeFilterBits = 0);
  ~ExtfsDriver() override;

  // The probe chain's factory: a new driver, or null when the volume is not
  // one this driver mounts. `extra1` is the inode filter's address and
  // `extra2` its bit count.
  static FileSystemDriver* Probe(const ProbeArguments& arguments);

  // FileSystemDriver
  void Flush() override;
  void GetSizes(std::uint64_t* total, std::uint64_t* free, std::uint64_t* available) override;
  void GetVolumeLabel(char16_t* buffer, std::uint32_t size) override;
  bool SupportsBackup() override { return true; }
  void PrepareToWrite() override;
  DirectoryObject* OpenDirById(std::uint64_t id) override;
  const char* FSType() override;
  std::uint32_t BufferTailSize() override { return HasMetadataChecksums() ? 1 : 0; }
  std::uint64_t RootDirectoryId() override { return 2; }

  // --- geometry and features ---
  std::uint32_t BlockSize() const { return blockSize_; }
  std::uint32_t SectorsPerBlock() const { return sectorsPerBlock_; }
  // Block size = 512 << BlockShift (turns i_blocks sectors into blocks).
  std::uint32_t BlockShift() const { return super_.logBlockSize + 1; }
  std::uint64_t BlocksCount() const { return blocksCount_; }
  std::uint32_t InodesCount() const { return super_.inodesCount; }
  std::uint32_t InodeSize() const { return inodeSize_; }
  std::uint32_t Kind() const { return kind_; }
  bool ReadOnly() const { return readOnly_; }
  std::uint32_t IncompatFeatures() const { return super_.featureIncompat; }
  std::uint32_t RoCompatFeatures() const { return super_.featureRoCompat; }
  bool HasMetadataChecksums() const { return (super_.featureRoCompat & Codec::Ext::RoCompat::kMetadataCsum) != 0; }
  bool Has64BitDescriptors() const { return (super_.featureIncompat & Codec::Ext::Incompat::k64Bit) != 0; }
  bool HasFileType() const { return (super_.featureIncompat & Codec::Ext::Incompat::kFileType) != 0; }
  std::uint32_t ChecksumSeed() const { return seed_; }
  HashParameters GetHashParameters() const;
  bool HasSuperBlockBackup(std::uint32_t group) const;
  std::uint32_t DescriptorSize() const { return descSize_; }
  std::uint32_t GroupCount() const { return groupCount_; }
  const std::uint8_t* GetGroupDescriptor(std::uint32_t group) const;
  // The descriptor to change: it and the superblock are written back.
  std::uint8_t* SetGroupDescriptor(std::uint32_t group);
  std::uint64_t GroupBlockBitmapLocation(std::uint32_t group) const;
  std::uint64_t GroupInodeBitmapLocation(std::uint32_t group) const;
  std::uint32_t BlocksPerGroup() const { return super_.blocksPerGroup; }
  std::uint32_t InodesPerGroup() const { return super_.inodesPerGroup; }
  std::uint32_t FirstDataBlock() const { return super_.firstDataBlock; }
  // The first inode index (0-based) that is not reserved.
  std::uint32_t FirstInodeIndex() const { return lastReservedInode_; }
  bool HasGroupChecksums() const {
    return (super_.featureRoCompat & (Codec::Ext::RoCompat::kMetadataCsum | Codec::Ext::RoCompat::kGdtCsum)) != 0;
  }
  std::uint32_t MaxLinkCount() const { return kind_ == 4 ? 65000 : 32000; }
  // Adds LARGE_FILE (any kind), HUGE_FILE or DIR_NLINK (ext4 only); false
  // for anything else.
  bool SetRoCompatFeature(std::uint32_t bit);
  std::uint32_t NewInodeExtraSize() const;
  // The bitmap of a group whose blocks were never initialised: its own
  // metadata and every other group's bitmaps and inode table inside it used.
  void InitBlockBitmap(std::uint32_t group, std::uint8_t* bitmap);
  void SetBlockBitmapChecksum(std::uint32_t group, const Buffer& bitmap);
  void VerifyBlockBitmapChecksum(std::uint32_t group, const Buffer& bitmap);
  void SetInodeBitmapChecksum(std::uint32_t group, const Buffer& bitmap);
  void VerifyInodeBitmapChecksum(std::uint32_t group, const Buffer& bitmap);
  class ExtfsBlockAllocator& GetBlockAllocator();
  class ExtfsInodeAllocator& GetInodeAllocator();

  // --- blocks and inodes ---
  // The cached buffer of one block; a block beyond the volume is corrupt.
  Buffer GetBlockBuffer(std::uint64_t block, bool noRead = false);
  // The buffer of the inode-table block holding an inode, and its offset.
  std::pair<Buffer, std::uint32_t> GetInodeData(std::uint32_t index);
  bool IsInodeExcluded(std::uint32_t index) const;
  void ReadBlocksNoCache(std::uint64_t block, std::uint64_t count, void* buffer);
  void WriteBlocksNoCache(const void* buffer, std::uint64_t block, std::uint64_t count);
  // Whole blocks: straight to the device from a sector-aligned buffer, else
  // through the cache.
  void WriteBlocks(const void* buffer, std::uint64_t block, std::uint64_t count);
  void ZeroBlocks(std::uint64_t block, std::uint64_t count);
  InodeRef OpenInode(std::uint32_t index) { return inodes_.Open(index); }
  InodeRef CreateInodeObject(std::uint32_t index, int type, std::uint32_t inheritedFlags, std::uint32_t permissions,
                             std::uint32_t major, std::uint32_t minor) {
    return inodes_.Create(index, type, inheritedFlags, permissions, major, minor);
  }
  bool HasOpenFile(std::uint32_t index) const { return openFiles_.count(index) != 0; }
  // A write-back that failed where nothing could raise it (a release in a
  // destructor); the next Flush reports it.
  void NoteDeferredError(const Common::Error& error);
  ExtfsInodeCache& Inodes() { return inodes_; }
  // The verified mark of a cached metadata block (its tail byte).
  bool IsBufferVerified(const Buffer& buffer) const;
  void SetBufferVerified(const Buffer& buffer) const;
  // The file object of a regular file's inode: the open one, or a new one.
  File* OpenFileObject(InodeRef inode);
  void ForgetFileObject(std::uint32_t index) { openFiles_.erase(index); }
  [[noreturn]] static void RaiseReadOnly(const Common::ErrorLocation& where);

 private:
  void ReadSuperBlock();
  void CheckFileSystemFeatures();
  void ReadGroupDescriptors();
  void VerifyGroupDescriptors() const;
  std::uint16_t GroupDescriptorChecksum(std::uint32_t group, const std::uint8_t* gd) const;
  std::uint64_t DescriptorLocation(std::uint32_t group) const;
  void WriteGroupDescriptors();
  void WriteSuperBlock();
  // Flushes inodes, descriptors and the superblock into the cache.
  void WriteBackMetadata();
  void SetBitmapChecksum(std::uint32_t group, const Buffer& bitmap, std::uint32_t bytes, std::size_t lo,
                         std::size_t hi);
  void VerifyBitmapChecksum(std::uint32_t group, const Buffer& bitmap, std::uint32_t bytes, std::size_t lo,
                            std::size_t hi);

  const std::uint8_t* inodeFilter_;
  std::uint32_t inodeFilterBits_;
  bool readOnly_ = false;
  std::vector<std::uint8_t> superBytes_;
  Codec::Ext::SuperBlock super_;
  std::uint32_t kind_ = 0;
  std::uint32_t seed_ = 0;
  std::u16string label_;
  std::uint32_t blockSize_ = 0;
  std::uint32_t sectorsPerBlock_ = 0;
  std::uint64_t blocksCount_ = 0;
  std::uint32_t inodeSize_ = 0;
  std::uint32_t inodesPerBlock_ = 0;
  std::uint32_t descriptorBlocks_ = 0;
  std::uint32_t descSize_ = 0;
  std::uint32_t groupCount_ = 0;
  std::vector<std::uint8_t> descriptors_;
  std::vector<std::uint8_t> dirtyGroups_;  // one bit per group
  bool superDirty_ = false;
  std::uint32_t lastReservedInode_ = 0;
  Common::Error deferredError_;
  ExtfsInodeCache inodes_{this};
  std::map<std::uint32_t, File*> openFiles_;
  std::unique_ptr<ExtfsBlockAllocator> blockAllocator_;
  std::unique_ptr<ExtfsInodeAllocator> inodeAllocator_;
};

// Next-fit allocation over the group bitmaps: a cursor that only moves
// forward and wraps once; one group's bitmap held between calls; groups whose
// bitmap was never initialised brought to life on first use; the descriptors'
// counters and bitmap checksums kept current. A search that finds nothing is
// remembered until something is freed.
class ExtfsObjectAllocator {
 public:
  ExtfsObjectAllocator(ExtfsDriver* driver, std::uint32_t perGroup, std::uint64_t count, std::uint64_t first,
                       std::uint64_t firstAllocatable);
  virtual ~ExtfsObjectAllocator() = default;
  // An object id (block number, or 0-based inode index); "The disk is full."
  std::uint64_t Allocate(int fileType);
  virtual void Free(std::uint64_t id, int fileType);
  // Raises "The file is corrupted." when the object is not in use.
  void CheckAllocated(std::uint64_t id);
  bool Full() const { return full_; }

 protected:
  virtual FileSystemDriver::Buffer ReadBitmap(std::uint32_t group) = 0;
  virtual void UpdateGroup(std::uint32_t group, bool allocated, std::uint32_t freeInGroup, std::uint32_t bit,
                           int fileType, const FileSystemDriver::Buffer& bitmap) = 0;
  ExtfsDriver* driver_;

 private:
  void HoldGroup(std::uint32_t group);

  std::uint32_t groupCount_;
  std::uint32_t perGroup_;
  std::uint64_t count_;
  std::uint64_t first_;
  std::uint64_t firstAllocatable_;
  std::uint64_t cursor_;
  std::uint64_t cachedGroup_ = ~std::uint64_t{0};
  std::uint32_t freeInGroup_ = 0;
  bool full_ = false;
  FileSystemDriver::Buffer bitmap_;
};

class ExtfsBlockAllocator : public ExtfsObjectAllocator {
 public:
  explicit ExtfsBlockAllocator(ExtfsDriver* driver);
  void Free(std::uint64_t id, int fileType) override;

 protected:
  FileSystemDriver::Buffer ReadBitmap(std::uint32_t group) override;
  void UpdateGroup(std::uint32_t group, bool allocated, std::uint32_t freeInGroup, std::uint32_t bit, int fileType,
                   const FileSystemDriver::Buffer& bitmap) override;
};

class ExtfsInodeAllocator : public ExtfsObjectAllocator {
 public:
  explicit ExtfsInodeAllocator(ExtfsDriver* driver);

 protected:
  FileSystemDriver::Buffer ReadBitmap(std::uint32_t group) override;
  void UpdateGroup(std::uint32_t group, bool allocated, std::uint32_t freeInGroup, std::uint32_t bit, int fileType,
                   const FileSystemDriver::Buffer& bitmap) override;
};

// The entry a directory search found: its inode number, type byte, name and
// byte position in the directory.
struct FoundEntry {
  std::uint32_t inode = 0;
  std::uint8_t fileType = 0;
  std::string name;
  std::uint64_t position = 0;
};

// Reads the blocks and entries of one directory through a one-block window.
class DirectoryReader {
 public:
  DirectoryReader(ExtfsDriver* driver, InodeRef inode);

  ExtfsInode& Inode() const { return *inode_; }
  const InodeRef& InodeHandle() const { return inode_; }
  std::uint64_t Size() const { return inode_->Size(); }
  // Forgets the window (the directory's map changed).
  void DropWindow() {
    window_.Reset();
    windowBlock_ = ~std::uint64_t{0};
  }
  // The cached block at a byte position of the directory, checked by kind
  // (0 any, 1 index block, 2 linear block).
  FileSystemDriver::Buffer GetBuffer(std::uint64_t position, int kind);
  // Whether the entry at `offset` of a block counts; raises for a malformed
  // one.
  bool ValidEntry(const std::uint8_t* block, std::uint32_t offset, bool skipDots) const;
  // Checks the entry at `position` and moves `position` past it; true (with
  // the entry) when it counts. The caller loops while position < Size().
  bool ReadEntryAt(std::uint64_t& position, bool skipDots, FoundEntry& found);
  // The first counted entry at or after `position` (false at the end).
  bool ReadNextEntry(std::uint64_t& position, bool skipDots, FoundEntry& found);
  // A name (UTF-8) among the entries of [position, limit).
  bool FindInRange(std::string_view name, std::uint64_t position, std::uint64_t limit, FoundEntry& found);
  // Length of an entry (64 KiB blocks store a whole-block length specially).
  std::uint32_t RecLen(const std::uint8_t* entry) const;

 private:
  void VerifyBufferChecksum(const FileSystemDriver::Buffer& buffer, std::uint64_t logicalBlock, int kind);
  void VerifyDXBlockChecksum(const std::uint8_t* block, std::uint64_t logicalBlock) const;

  ExtfsDriver* driver_;
  InodeRef inode_;
  FileSystemDriver::Buffer window_;
  std::uint64_t windowBlock_ = ~std::uint64_t{0};
};

class ExtfsDriver::Directory : public FileSystemDriver::DirectoryObject {
 public:
  Directory(ExtfsDriver* driver, std::uint64_t id);

  IteratorObject* GetIterator(const file_identifier* entry) override;
  IteratorObject* GetIterator(const std::u16string& name) override;
  IteratorObject* GetIterator() override;
  std::uint64_t FindSubdir(const std::u16string& name) override;
  FileObject* Open(const file_identifier* entry) override;
  FileObject* Open(IteratorObject* entry) override;
  FileObject* Open(const std::u16string& name) override;
  FileObject* Create(const std::u16string& name) override;
  void Remove(const std::u16string& name) override;
  void RemoveDir(const std::u16string& name) override;
  void CreateDir(const std::u16string& name) override;
  void Rename(const std::u16string& name, DirectoryObject* target, const std::u16string& newName) override;
  void CreateHardLink(const std::u16string& name, DirectoryObject* target, const std::u16string& newName) override;
  void CreateSymLink(const std::u16string& name, const std::u16string& target) override;
  void SetDOSAttributes(const std::u16string& name, std::uint32_t attributes) override;
  void SetUnixPermissions(const std::u16string& name, std::uint32_t permissions) override;
  void SetUnixOwner(const std::u16string& name, std::uint32_t owner, std::uint32_t group) override;
  void CopyExtendedAttributes(const std::u16string& from, const std::u16string& to) override;
  void SetTime(const std::u16string& name, std::int64_t modification, std::int64_t creation,
               std::int64_t access) override;
  void CreateDeviceNode(const std::u16string& name, std::uint32_t type, std::uint32_t mode, std::uint32_t major,
                        std::uint32_t minor) override;
  FileSystemDriver::BackupObject* Backup(IteratorObject* entry, std::uint32_t flags) override;

  DirectoryReader& Reader() { return reader_; }
  // Finds a name (UTF-8): through the hashed index when the directory has
  // one (a damaged or unsupported index falls back to the linear search),
  // else linearly, starting with the hinted position's block.
  bool FindEntry(std::string_view name, FoundEntry& found, std::uint64_t hint = kNoHint);
  // The hashed index's answer; raises 0x4000D or 0x4000E for an index it
  // cannot use.
  bool LookupInDXTree(std::string_view name, FoundEntry& found);

  static constexpr std::uint64_t kNoHint = ~std::uint64_t{0};

 private:
  FoundEntry FindByIdentifier(const file_identifier* entry);
  File* OpenEntry(const FoundEntry& found);
  InodeRef OpenByName(const std::u16string& name);
  // Reserves an entry for a name: its block and byte offset in the block;
  // inode and name length are the caller's to fill.
  std::pair<FileSystemDriver::Buffer, std::uint32_t> InsertEntry(const std::string& name, int type);
  InodeRef CreateInode(const std::u16string& name, int type, const std::string& target, std::uint32_t permissions,
                       std::uint32_t major, std::uint32_t minor);
  void DoRemove(const std::u16string& name, bool isDirectory);
  void DropIndex();
  void UpdateBlockChecksum(const FileSystemDriver::Buffer& block);
  void InitDirectoryBlock(ExtfsInode& child);
  // The entry of a found name: its block and offset.
  std::pair<FileSystemDriver::Buffer, std::uint32_t> EntryAt(std::uint64_t position);
  // Builds the name index when it is not there.
  void UseNames();
  // A new entry for `name` at `position`: the name index learns of it.
  void NoteNewEntry(const std::string& name, std::uint64_t position);
  // The first entry holding the name, through the name index.
  bool FindIndexed(std::string_view name, FoundEntry& found);

  ExtfsDriver* ext_;
  DirectoryReader reader_;
  // Where the names of the directory lie, so that a create or a lookup does
  // not read every entry: built by one pass on first use, then kept by the
  // inserts. A position found here is checked against the entry before it
  // is used (removed and renamed entries stay listed).
  struct NameIndex {
    bool built = false;
    std::unordered_map<std::string, std::vector<std::uint64_t>> positions;
    // By the bytes an entry takes (12, 16, ... 264): no entry before this
    // position has room for one of that size after its own name.
    std::array<std::uint64_t, 64> roomFrom{};
  };
  NameIndex names_;
};

// One entry: found by name, or the current one of a listing.
class ExtfsDriver::Iterator : public FileSystemDriver::IteratorObject {
 public:
  // An iterator on one entry; with a directory inode it also lists on.
  Iterator(ExtfsDriver* driver, std::uint64_t directoryId, const FoundEntry& entry, InodeRef listing = {});
  ~Iterator() override;

  bool Next() override;
  file_identifier* GetIdentifier() override;
  std::u16string FileName() override { return name_; }
  std::uint64_t Size() override;
  std::uint64_t SizeOnDisk() override;
  int FileType() override;
  std::int64_t ModificationTime() override;
  std::int64_t StatusChangeTime() override;
  std::int64_t CreationTime() override;
  std::int64_t AccessTime() override;
  bool IsHidden() override { return !name_.empty() && name_[0] == u'.'; }
  std::uint64_t InodeId() override { return entry_.inode - 1; }
  std::uint64_t StartSector() override;
  int UnixPermissions() override;
  int HardLinkCount() override;
  int OwnerID() override;
  int GroupID() override;
  int DeviceMajor() override;
  int DeviceMinor() override;
  std::u16string SymbolicLinkTarget() override;

  std::uint64_t DirectoryId() const { return directoryId_; }
  const FoundEntry& Entry() const { return entry_; }

 private:
  void SetEntry(const FoundEntry& entry);
  void Load();

  ExtfsDriver* driver_;
  std::uint64_t directoryId_;
  FoundEntry entry_;
  std::u16string name_;
  std::unique_ptr<DirectoryReader> listing_;  // the directory while listing
  bool loaded_ = false;
  std::uint16_t mode_ = 0;
  std::uint64_t size_ = 0, allocated_ = 0, startSector_ = 0;
  std::int64_t mtime_ = 0, ctime_ = 0, crtime_ = 0, atime_ = 0;
  std::uint32_t links_ = 0, uid_ = 0, gid_ = 0, major_ = 0, minor_ = 0;
  std::u16string target_;
  int fileType_ = kTypeUnknown;
};

class ExtfsDriver::File : public FileSystemDriver::FileObject {
 public:
  File(ExtfsDriver* driver, InodeRef inode);
  ~File() override;

  std::uint64_t Size() override;
  void GetPhysLocation(std::uint64_t offset, std::uint64_t& startSector, std::uint64_t& runLength) override;
  void Read(void* buffer, std::uint64_t offset, std::uint32_t size, std::uint32_t& done) override;
  void Write(const void* buffer, std::uint64_t offset, std::uint32_t size, std::uint32_t& done) override;
  void Truncate(std::uint64_t size) override;
  void SetTime(std::int64_t modification, std::int64_t creation, std::int64_t access) override;
  void Flush() override;
  void* GetAllocationMap(std::uint64_t offset, std::uint64_t length) override;
  FileSystemDriver::BackupObject* Backup(std::uint32_t flags) override;

  std::uint32_t Index() const { return inode_->Index(); }

 private:
  ExtfsDriver* driver_;
  InodeRef inode_;
  bool written_ = false;
};

// The backup of one entry as the chunks of a file-level backup.
class ExtfsDriver::BackupObject : public FileSystemDriver::BackupObject {
 public:
  BackupObject(ExtfsDriver* driver, InodeRef inode, std::uint32_t flags);
  std::uint32_t Read(void* buffer, ImageReadContext* context) override;

 private:
  void SetKind(std::uint32_t kind, std::uint32_t size, std::uint32_t alignment);
  void NextID();
  bool HasAttributes() const;
  bool HasData() const;
  std::uint32_t PosixRecord(std::uint8_t* out);
  std::uint32_t AttributePiece(std::uint8_t* out);
  // Walks the attribute entries of one area from attributeOffset_; false when
  // the piece is full (the next Read resumes there).
  bool ProcessEASpace(const std::uint8_t* base, std::uint32_t length, std::uint8_t* out, std::uint32_t& fill);
  std::uint32_t DataPiece(std::uint8_t* out);

  ExtfsDriver* driver_;
  InodeRef inode_;
  std::uint32_t flags_;
  std::uint64_t position_ = 0;  // next file block to deliver
  std::uint64_t runEnd_ = 0;    // end of the current mapped stretch
  int attributePhase_ = 0;      // 0 in-inode area, 1 attribute block, 2 done
  std::uint32_t attributeOffset_ = 0;
};

}  // namespace extfs
