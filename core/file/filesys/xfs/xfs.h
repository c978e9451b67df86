// The XFS driver (on-disk versions 4 and 5), read only: the superblock's
// checks and geometry, inodes checked on load, extent lists and bmap
// B+trees, directories in every format, files with holes, and the backup of
// an entry with its extended attributes and POSIX ACLs in the Linux forms.
// Every change is refused with "The file is read-only.".
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/codec/record_view.h"
#include "core/codec/xfs/xfs_codec.h"
#include "core/file/file.h"
#include "core/file/filesys/filesys_posix.h"
#include "core/file/filesys/probe.h"

namespace xfs {

// "GUFL": the Linux inode-flag word of a file.
inline constexpr std::uint32_t kLinuxFlagsCode = MakeControlCode("GUFL");
// The longest symbolic-link target a volume may hold.
inline constexpr std::uint32_t kMaxLinkBytes = 1024;

struct LinuxFlagsBlock : ControlBlock {
  LinuxFlagsBlock() { code = kLinuxFlagsCode; }
  std::uint32_t flags = 0;
};

// An XFS ACL value (big-endian count and 12-byte entries) written at `out`
// in the Linux xattr form (version 2 and 8-byte entries); `out` advances.
// Raises 0x4000D when the size does not match the count.
void ConvertACL(std::uint8_t*& out, const std::uint8_t* value, std::uint32_t size);
// The size of an ACL value once converted.
std::uint32_t ConvertedACLSize(std::uint32_t size);

class XFSDriver : public FileSystemDriverPosix {
 public:
  class Inode;
  class InodeRef;
  struct Extent;
  class ExtentLocator;
  class ListExtentLocator;
  class BTreeExtentLocator;
  class Directory;
  class StatIterator;
  class LocalIterator;
  class BlockIteratorBase;
  class BlockIterator;
  class LeafIterator;
  class File;
  class Backupper;
  class FileBackupper;
  class XAttrBackupper;
  class LocalXAttrBackupper;
  class BTreeXAttrBackupper;

  // Mounts or raises 0x4000D.
  XFSDriver(Fdisk::SimpleDisk* device, std::uint64_t startSector, std::uint64_t sectorCount, std::uint32_t cacheKey,
            const std::uint8_t* firstSector = nullptr);
  ~XFSDriver() override;

  // The probe chain's factory: a new driver, or null when the volume is not
  // one it mounts (and always null when the second extra value is set).
  static FileSystemDriver* Probe(const ProbeArguments& arguments);

  // FileSystemDriver
  void GetSizes(std::uint64_t* total, std::uint64_t* free, std::uint64_t* available) override;
  void GetVolumeLabel(char16_t* buffer, std::uint32_t size) override;
  bool SupportsBackup() override { return true; }
  bool SupportsRestore() override { return false; }
  void PrepareToWrite() override;
  DirectoryObject* OpenDirById(std::uint64_t id) override;
  const char* FSType() override { return "XFS"; }
  std::uint64_t RootDirectoryId() override { return rootIno_; }

  // CRC-32C of the first `length` bytes with the superblock's or an inode's
  // 4-byte CRC field taken as zero, against the little-endian value stored
  // there.
  static bool VerifySuperBlockChecksum(const std::uint8_t* bytes, std::size_t length);
  static bool VerifyInodeChecksum(const std::uint8_t* bytes, std::size_t length);
  // The same with the field at any offset.
  static bool VerifyChecksumAt(const std::uint8_t* bytes, std::size_t length, std::size_t field);

  // The volume-relative first sector of `count` blocks from an XFS block
  // number (group above agBlockLog); raises 0x4000D outside the volume.
  std::uint64_t BlockToSector(std::uint64_t block, std::uint64_t count) const;
  // One file-system block through the sector cache.
  Buffer ReadBlock(std::uint64_t block);
  // Reads `count` blocks straight from the volume.
  void ReadBlocksNoCache(std::uint64_t block, std::uint64_t count, void* destination,
                         ImageReadContext* context = nullptr);
  // The data-fork locator of an extents or B+tree inode; 0x4000D otherwise.
  std::unique_ptr<ExtentLocator> CreateExtentLocator(const InodeRef& inode);
  // The attribute-fork locator (extents or B+tree).
  std::unique_ptr<ExtentLocator> CreateAttrExtentLocator(const InodeRef& inode);
  // The number stored in a v5 header's block-number field for a buffer.
  std::uint64_t DiskAddress(const Buffer& buffer) const { return buffer.Sector() * (SectorSize() / 512); }
  // Checks the version 5 head of the first `length` bytes of `block`, read
  // through the codec's view Head: its CRC, the volume's UUID, the owning
  // inode and the block's own address.
  template <typename Head>
  bool CheckV5Header(const std::uint8_t* block, std::size_t length, std::uint64_t owner,
                     std::uint64_t address) const {
    const auto head = Codec::ViewOver<Head>(block);
    return VerifyChecksumAt(block, length, Head::kCrcOffset) && IsVolumeUuid(head.Uuid()) &&
           head.Owner() == owner && head.DiskAddress() == address;
  }
  // Whether `uuid` is the one the volume's metadata carries.
  bool IsVolumeUuid(std::span<const std::uint8_t, 16> uuid) const {
    return std::equal(uuid.begin(), uuid.end(), metaUuid_);
  }

  // --- geometry ---
  std::uint32_t BlockSize() const { return sectorsPerBlock_ * SectorSize(); }
  std::uint32_t SectorsPerBlock() const { return sectorsPerBlock_; }
  std::uint32_t InodeSize() const { return inodeSize_; }
  std::uint32_t InodesPerBlockLog() const { return inodesPerBlockLog_; }
  std::uint32_t DirBlockBlocks() const { return dirBlockBlocks_; }
  std::uint64_t DataBlocks() const { return dataBlocks_; }
  bool HasFileType() const { return hasFileType_; }
  bool HasCrc() const { return hasCrc_; }
  std::uint32_t CoreSize() const;

  // Refuses a change: the driver does not write.
  [[noreturn]] static void RaiseReadOnly(const Common::ErrorLocation& where);
  [[noreturn]] static void RaiseCorrupted(const Common::ErrorLocation& where);

 private:
  void Mount(const std::uint8_t* firstSector);

  std::uint32_t sectorsPerBlock_ = 0;
  std::uint64_t rootIno_ = 0;
  std::uint32_t agCount_ = 0;
  std::uint32_t agBlocks_ = 0;
  std::uint64_t dataBlocks_ = 0;
  std::uint64_t freeBlocks_ = 0;
  std::uint32_t agBlockLog_ = 0;
  std::uint32_t inodesPerBlockLog_ = 0;
  std::uint32_t inodeSize_ = 0;
  std::uint32_t dirBlockBlocks_ = 0;
  bool hasFileType_ = false;
  bool hasCrc_ = false;
  std::uint8_t metaUuid_[16] = {};
  std::u16string label_;
};

// One on-disk inode, checked and copied whole. Counted: the holder that
// drops the count to zero deletes it.
class XFSDriver::Inode : public ReferenceCount {
 public:
  // The empty placeholder iterators refill.
  Inode() = default;
  Inode(XFSDriver* driver, std::uint64_t number);

  std::uint64_t Number() const { return number_; }
  const std::uint8_t* Raw() const { return raw_.data(); }
  bool Empty() const { return raw_.empty(); }

  // The core's fields through the codec's view.
  Codec::Xfs::ConstInodeCoreView Core() const {
    return Codec::ViewOver<Codec::Xfs::ConstInodeCoreView>(raw_.data());
  }
  std::uint16_t Mode() const { return Core().Mode(); }
  std::uint16_t Type() const { return Codec::Xfs::FileType::Of(Mode()); }
  std::uint8_t Version() const { return Core().Version(); }
  std::uint8_t Format() const { return Core().Format(); }
  std::uint8_t AttrFormat() const { return Core().AttrFormat(); }
  std::uint64_t Size() const { return Core().Size(); }
  std::uint64_t Blocks() const { return Core().Blocks(); }
  std::uint32_t Extents() const { return Core().Extents(); }
  std::uint16_t AttrExtents() const { return Core().AttrExtents(); }
  std::uint32_t Uid() const { return Core().Uid(); }
  std::uint32_t Gid() const { return Core().Gid(); }
  std::uint32_t LinkCount() const;
  std::uint16_t Flags() const { return Core().Flags(); }
  std::uint8_t ForkOffset() const { return Core().ForkOffset(); }
  // Times in milliseconds since 1970; the creation time only in version 3.
  std::int64_t AccessTime() const { return Milliseconds(Core().AccessTime()); }
  std::int64_t ModifyTime() const { return Milliseconds(Core().ModifyTime()); }
  std::int64_t ChangeTime() const { return Milliseconds(Core().ChangeTime()); }
  std::int64_t CreationTime() const { return Version() == 3 ? Milliseconds(Core().CreationTime()) : 0; }

  // The forks inside the copy.
  std::uint32_t CoreSize() const { return core_; }
  const std::uint8_t* DataFork() const { return raw_.data() + core_; }
  std::uint32_t DataForkSize() const;
  const std::uint8_t* AttrFork() const { return raw_.data() + core_ + DataForkSize(); }
  std::uint32_t AttrForkSize() const;

 private:
  static std::int64_t Milliseconds(std::span<const std::uint8_t, 8> stamp);

  std::uint64_t number_ = 0;
  std::uint32_t core_ = 0;
  std::vector<std::uint8_t> raw_;
};

// A counted handle on an Inode.
class XFSDriver::InodeRef {
 public:
  InodeRef() = default;
  explicit InodeRef(Inode* inode);
  InodeRef(const InodeRef& other) : InodeRef(other.inode_) {}
  InodeRef& operator=(const InodeRef& other);
  InodeRef(InodeRef&& other) noexcept : inode_(other.inode_) { other.inode_ = nullptr; }
  InodeRef& operator=(InodeRef&& other) noexcept;
  ~InodeRef() { Reset(); }
  Inode* operator->() const { return inode_; }
  Inode& operator*() const { return *inode_; }
  Inode* get() const { return inode_; }
  explicit operator bool() const { return inode_ != nullptr; }
  void Reset();

 private:
  Inode* inode_ = nullptr;
};

struct XFSDriver::Extent {
  std::uint64_t fileBlock = 0;
  std::uint64_t diskBlock = 0;  // XFS block number
  std::uint64_t count = 0;
  // Allocated ahead and never written: the blocks' content reads as zeros.
  bool unwritten = false;
};

// The run of mapped blocks that meets [fileBlock, limit): the extent holding
// fileBlock (cut to start there) or else the next one starting below limit;
// either way cut to end by limit. A run that starts above fileBlock tells
// that a hole precedes it.
class XFSDriver::ExtentLocator {
 public:
  explicit ExtentLocator(InodeRef inode) : inode_(std::move(inode)) {}
  virtual ~ExtentLocator() = default;
  virtual bool Find(std::uint64_t fileBlock, std::uint64_t limit, Extent& out) = 0;
  const InodeRef& Owner() const { return inode_; }

 protected:
  InodeRef inode_;
};

class XFSDriver::ListExtentLocator : public ExtentLocator {
 public:
  ListExtentLocator(InodeRef inode, const std::uint8_t* records, std::uint32_t count)
      : ExtentLocator(std::move(inode)), records_(records), count_(count) {}
  bool Find(std::uint64_t fileBlock, std::uint64_t limit, Extent& out) override;

 private:
  const std::uint8_t* records_;
  std::uint32_t count_;
};

class XFSDriver::BTreeExtentLocator : public ExtentLocator {
 public:
  BTreeExtentLocator(XFSDriver* driver, InodeRef inode, const std::uint8_t* root, std::uint32_t forkSize)
      : ExtentLocator(std::move(inode)), driver_(driver), root_(root), forkSize_(forkSize) {}
  bool Find(std::uint64_t fileBlock, std::uint64_t limit, Extent& out) override;

 private:
  // Reads and checks one bmap block at the expected level.
  Buffer ReadNode(std::uint64_t block, std::uint32_t level);

  XFSDriver* driver_;
  const std::uint8_t* root_;
  std::uint32_t forkSize_;
};

// Searches a sorted array of packed extent records.
bool FindInExtentList(const std::uint8_t* records, std::uint32_t count, std::uint64_t fileBlock,
                      std::uint64_t limit, XFSDriver::Extent& out);
// A fork root that can be walked: room for its records, level and count set.
bool IsValidForkRoot(const std::uint8_t* root, std::uint32_t forkSize);
// XFS inode flags to the Linux inode-flag word.
std::uint32_t ToLinuxInodeFlags(std::uint16_t flags);
// The Linux name of an attribute ("user.", "trusted.", "security." or the
// two ACL names) with its NUL written at `out`, which advances; true when
// the value is an ACL.
bool MakeXAttrName(std::uint8_t flags, const std::uint8_t* name, std::uint32_t length, std::uint8_t*& out);
// The bytes MakeXAttrName writes (NUL included) and whether it is an ACL.
std::uint32_t XAttrNameSize(std::uint8_t flags, const std::uint8_t* name, std::uint32_t length, bool& acl);

class XFSDriver::Directory : public FileSystemDriver::ReadOnlyDirectory {
 public:
  Directory(XFSDriver* driver, std::uint64_t id);
  ~Directory() override;

  IteratorObject* GetIterator(const file_identifier* entry) override;
  IteratorObject* GetIterator(const std::u16string& name) override;
  IteratorObject* GetIterator() override;
  std::uint64_t FindSubdir(const std::u16string& name) override;
  FileObject* Open(const file_identifier* entry) override;
  FileObject* Open(IteratorObject* entry) override;
  FileObject* Open(const std::u16string& name) override;
  // XFS has no DOS attributes: 0x4000E, not the read-only refusal.
  void SetDOSAttributes(const std::u16string& name, std::uint32_t attributes) override;
  FileSystemDriver::BackupObject* Backup(IteratorObject* entry, std::uint32_t flags) override;

  const InodeRef& Node() const { return inode_; }
  XFSDriver* Xfs() const { return xfs_; }

 private:
  // A walker over every entry, not advanced yet.
  std::unique_ptr<StatIterator> DoGetIterator();
  std::unique_ptr<StatIterator> FindByName(const std::u16string& name);

  XFSDriver* xfs_;
  InodeRef inode_;
};

// One entry of a directory and its getters; the entry's inode is loaded on
// the first question that needs it. A plain one stands on a single entry.
class XFSDriver::StatIterator : public FileSystemDriver::IteratorObject {
 public:
  explicit StatIterator(XFSDriver* driver);
  ~StatIterator() override;

  bool Next() override { return false; }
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
  std::uint64_t InodeId() override { return number_; }
  std::uint64_t StartSector() override;
  int DOSAttributes() override { return -1; }
  int UnixPermissions() override;
  int HardLinkCount() override;
  int OwnerID() override;
  int GroupID() override;
  int DeviceMajor() override;
  int DeviceMinor() override;
  std::u16string SymbolicLinkTarget() override;

  // Stands on an entry (name as stored, UTF-8).
  void SetEntry(const char* name, std::size_t length, std::uint64_t number, std::uint8_t type);
  void SetEntry(std::u16string name, std::uint64_t number, std::uint8_t type);
  // Stands on an entry whose inode is loaded already (name left empty).
  void Adopt(const InodeRef& inode);
  // The entry's inode, loaded when it is not held yet.
  const InodeRef& LoadInode();
  // Opens the entry as a regular file (0x40007 for anything else).
  File* OpenFile();

 protected:
  XFSDriver* driver_;

 private:
  std::u16string name_;
  std::u16string linkTarget_;
  bool linkRead_ = false;
  std::uint64_t number_ = 0;
  std::uint8_t entryType_ = 0;
  InodeRef inode_;
};

class XFSDriver::LocalIterator : public StatIterator {
 public:
  explicit LocalIterator(Directory* directory);
  ~LocalIterator() override;
  bool Next() override;

 private:
  Directory* directory_;
  const std::uint8_t* at_;
  std::uint32_t left_;
  std::uint32_t entriesLeft_;
  bool wide_;
};

class XFSDriver::BlockIteratorBase : public StatIterator {
 public:
  BlockIteratorBase(XFSDriver* driver, const InodeRef& directory);
  // The next entry of the block in the buffer.
  bool Next() override;

 protected:
  // Checks the header of the directory block in the buffer.
  void CheckHeader(bool single, std::uint64_t firstBlock);
  // Where a data block's entries start: behind its head.
  std::uint32_t DataStart() const;

  InodeRef directory_;
  std::vector<std::uint8_t> block_;
  std::uint32_t position_ = 0;
  std::uint32_t end_ = 0;
};

class XFSDriver::BlockIterator : public BlockIteratorBase {
 public:
  BlockIterator(XFSDriver* driver, const InodeRef& directory);
};

class XFSDriver::LeafIterator : public BlockIteratorBase {
 public:
  LeafIterator(XFSDriver* driver, const InodeRef& directory);
  bool Next() override;

 private:
  std::unique_ptr<ExtentLocator> locator_;
  std::uint64_t nextIndex_ = 0;
};

class XFSDriver::File : public FileSystemDriver::ReadOnlyFile {
 public:
  File(XFSDriver* driver, const InodeRef& inode);

  std::uint64_t Size() override;
  void GetPhysLocation(std::uint64_t offset, std::uint64_t& startSector, std::uint64_t& runLength) override;
  void Read(void* buffer, std::uint64_t offset, std::uint32_t size, std::uint32_t& done) override;
  void IOCTL(ControlBlock* control) override;
  void* GetAllocationMap(std::uint64_t offset, std::uint64_t length) override;
  FileSystemDriver::BackupObject* Backup(std::uint32_t flags) override;

  const InodeRef& Node() const { return locator_->Owner(); }

 private:
  XFSDriver* driver_;
  std::unique_ptr<ExtentLocator> locator_;  // holds the inode
};

// The backup of one entry: its attribute word, POSIX record, extended
// attributes, times and inode flags, in chunks of those kinds.
class XFSDriver::Backupper : public FileSystemDriver::BackupObject {
 public:
  Backupper(XFSDriver* driver, const InodeRef& inode);
  ~Backupper() override;
  std::uint32_t Read(void* buffer, ImageReadContext* context) override;

 protected:
  void SetKind(std::uint32_t kind, std::uint32_t size, std::uint32_t alignment);
  // The piece size of the POSIX record.
  std::uint32_t PosixRecordSize();
  // Writes the POSIX record and moves on to the attributes or the times.
  std::uint32_t WritePosixRecord(std::uint8_t* out);
  void AfterAttributes();

  StatIterator entry_;
  std::unique_ptr<XAttrBackupper> attributes_;
};

// A regular file's backup: the entry's chunks with the data between the
// attribute word and the POSIX record, as backup streams (sparse blocks
// for files with holes).
class XFSDriver::FileBackupper : public Backupper {
 public:
  FileBackupper(XFSDriver* driver, const InodeRef& inode);
  std::uint32_t Read(void* buffer, ImageReadContext* context) override;

 private:
  std::uint32_t StartRun(std::uint8_t* out);
  std::uint32_t DataPiece(std::uint8_t* out, ImageReadContext* context);

  XFSDriver* driver_;
  std::unique_ptr<ExtentLocator> locator_;
  Extent current_;               // the part of the extent not read yet
  std::uint64_t runLeft_ = 0;    // blocks of the current run not read yet
  std::uint64_t position_ = 0;   // the next file block of the run
  std::uint64_t nextRun_ = 0;    // where the next run starts
  std::uint32_t posixSize_ = 0;  // the POSIX record's piece size, for later
};

// The producers of the extended-attribute records (chunk kind 7).
class XFSDriver::XAttrBackupper : public FileSystemDriver::BackupObject {};

class XFSDriver::LocalXAttrBackupper : public XAttrBackupper {
 public:
  explicit LocalXAttrBackupper(const InodeRef& inode);
  std::uint32_t Read(void* buffer, ImageReadContext* context) override;

 private:
  InodeRef inode_;
};

class XFSDriver::BTreeXAttrBackupper : public XAttrBackupper {
 public:
  BTreeXAttrBackupper(XFSDriver* driver, const InodeRef& inode);
  std::uint32_t Read(void* buffer, ImageReadContext* context) override;

 private:
  // Reads an attribute-fork block through the locator.
  Buffer ReadForkBlock(std::uint64_t fileBlock);
  void LoadFirstLeaf();
  void CheckLeaf();
  std::uint32_t DeliverRemoteValue(std::uint8_t* out, ImageReadContext* context);

  XFSDriver* driver_;
  std::unique_ptr<ExtentLocator> locator_;  // holds the inode
  std::uint32_t payload_;
  Buffer leaf_;
  std::uint32_t nextEntry_ = 0;
  std::uint32_t hops_ = 0;
  std::uint32_t remoteLength_ = 0;
  std::uint64_t remoteBlock_ = 0;
  bool remoteAcl_ = false;
};

}  // namespace xfs
