// The engine's own NTFS driver: the mount (boot sector checks, record
// filter), the MFT's record buffers (every record checked before any walk,
// written back with its update sequence and mirrored for records 0 to 3), the
// cache of open file records, attribute lists and extension records with the
// room-making that changes them, the allocators, the write gate, and the
// $UpCase and $AttrDef tables. Attribute values are read
// through the objects of ntfs_attribute.h. Every failure is a Common::Error
// thrown with a file-layer id: 0x4000D for on-disk data that breaks a rule,
// 0x40001 for a short read.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/ntfs/ntfs_codec.h"
#include "core/file/file.h"
#include "core/file/filesys/filesys.h"
#include "core/file/filesys/filesys_win.h"
#include "core/file/filesys/probe.h"

namespace ntfs {

class Attribute;
class ClusterAllocator;
class FileNamesCollator;
class FileRecordAllocator;
class Mft;
class NTFSDriver;
class ObjectIdStorage;
class ReparsePointStorage;
class SecureStorage;

// The first word of a record filter in table form; the rest are strictly
// ascending 64-bit file references.
inline constexpr std::uint32_t kFilterTableMagic = Codec::Ntfs::kRecordFilterMagic;
// "SYPR": reads or sets the flag that hides the NTFS metadata files.
inline constexpr std::uint32_t kSystemProtectionCode = MakeControlCode("SYPR");
struct SystemProtectionControl : ControlBlock {
  std::uint8_t set = 0;    // non-zero: the flag takes `value`
  std::uint8_t value = 0;  // otherwise receives the flag
};

// Largest file record and index buffer the driver takes.
inline constexpr std::uint32_t kMaxStructBytes = 0x10000;
// Largest $UpCase value: one entry for every UTF-16 unit.
inline constexpr std::uint64_t kMaxUpcaseBytes = 0x20000;
// Largest attribute list value.
inline constexpr std::uint64_t kMaxAttributeListBytes = 0x40000;
// Largest compression unit in bytes.
inline constexpr std::uint64_t kMaxCompressionUnitBytes = 0x10000;

// Removes the update sequence of a raw record of `recordSize` bytes and checks
// it before anything walks it: magic "FILE", bytes allocated equal to the
// record size, the first attribute 8-aligned behind the update sequence
// array, bytes in use within the allocation, every attribute at least 24
// bytes, 8-aligned, inside the bytes in use and whole (name, value or mapping
// pairs inside it), and an end marker. Raises 0x4000D otherwise.
void CheckFileRecord(std::span<std::uint8_t> record, std::uint32_t recordSize);

// A file reference: the record number in the low 48 bits, its sequence
// number above.
constexpr std::uint64_t RecordNumberOf(std::uint64_t reference) { return reference & 0xFFFFFFFFFFFFull; }

// One entry of an attribute list, decoded.
struct AttributeListEntry {
  std::uint32_t type = 0;
  std::uint64_t startVcn = 0;
  std::uint64_t reference = 0;  // the record that holds the attribute record
  std::uint16_t id = 0;
  std::u16string name;
};

class AttributeList {
 public:
  // Decodes a whole list value; 0x4000D when an entry is malformed.
  void Parse(std::span<const std::uint8_t> value);
  const std::vector<AttributeListEntry>& Entries() const { return entries_; }
  // Adds an entry at its place: types ascending, names through the collator
  // (case-insensitive, then exact), start VCNs ascending.
  void Add(AttributeListEntry entry, const FileNamesCollator& collator);
  // Removes the entry of that type, holding record and id; false when none.
  bool Remove(std::uint32_t type, std::uint64_t record, std::uint16_t id);
  // The value as written: each entry's length raised to a multiple of 8.
  std::vector<std::uint8_t> Serialize() const;
  std::uint64_t Size() const;
  // Raised by every change: a writer can tell whether the list changed while
  // it was being stored.
  std::uint64_t Generation() const { return generation_; }
  // The entry of that type, exact name and start VCN.
  const AttributeListEntry* FindByName(std::uint32_t type, std::u16string_view name, std::uint64_t startVcn) const;
  // The index of the entry of that type, holding record and attribute id, or
  // Entries().size().
  std::size_t Find(std::uint32_t type, std::uint64_t record, std::uint16_t id) const;

 private:
  std::vector<AttributeListEntry> entries_;
  std::uint64_t generation_ = 0;
};

// A file: its base record and the extension records its attribute list
// names. Attribute objects are handed out with a hold each, which the caller
// gives back with ReleaseAttribute. Lookups that find nothing return null.
class BaseFileRecord {
 public:
  // The attribute of that type and exact name with start VCN 0.
  virtual Attribute* FindAttribute(std::uint32_t type, std::u16string_view name) = 0;
  // The extent that follows a non-resident extent (start VCN = its last VCN + 1).
  virtual Attribute* FindNextExtent(const Attribute& extent) = 0;
  // Every attribute record of the file in order (the first one when
  // `previous` is null).
  virtual Attribute* NextAttributeRecord(const Attribute* previous) = 0;
  // The same, but each multi-extent attribute once.
  virtual Attribute* NextAttribute(const Attribute* previous) = 0;
  // Reads every attribute record but the unnamed $DATA through its allocated
  // size, discarding the bytes: a whole-file read test. Read errors pass on.
  virtual void ReadAllAttributes() = 0;
  virtual void ReleaseAttribute(Attribute* attribute) = 0;
  // Record number with the base record's sequence number.
  virtual std::uint64_t GetFileReference() const = 0;
  // The base record (update sequence removed).
  virtual std::span<const std::uint8_t> GetHeader() const = 0;

  // --- changes (every one ends with the changed records written) ---
  // Gives the attribute record at `header` the length `newLength` (a multiple
  // of 8). True when it has it; false when room was made instead (other
  // attributes moved, or this one moved or converted: the caller looks at its
  // header again and repeats). Without `makeRoom` a record that is too full
  // raises 0x40004.
  virtual bool ResizeAttributeRecord(std::span<std::uint8_t> header, std::uint32_t newLength, bool makeRoom) = 0;
  // Stores a further attribute record (a complete header) of the file in a
  // new extension record and lists it; returns its bytes there.
  virtual std::span<std::uint8_t> AddAttributeRecord(std::span<const std::uint8_t> attribute) = 0;
  // A new attribute of that type and name (resident when `resident` is set or
  // the type must be resident), with a hold. 0x4000E for an undefined type,
  // 0x40004 when no room can be made.
  virtual Attribute* CreateAttribute(std::uint32_t type, std::u16string_view name, bool resident) = 0;
  // Removes the attribute record (its clusters go back) once the last hold is
  // released; the caller's hold is dropped. With `onlyIfSole` and other holds
  // the attribute is returned unchanged, else null.
  virtual Attribute* RemoveAttribute(Attribute* attribute, bool onlyIfSole) = 0;
  // CreateAttribute; a new $FILE_NAME is also marked indexed and counts as
  // one more hard link (base record written).
  virtual Attribute* AddAttribute(std::uint32_t type, std::u16string_view name, bool resident) = 0;
  // RemoveAttribute; a $FILE_NAME that goes counts as one link less (base
  // record written). An attribute kept for its other holders changes nothing.
  virtual Attribute* DeleteAttribute(Attribute* attribute, bool onlyIfSole) = 0;
  // Writes the base record and every extension record held.
  virtual void Flush() = 0;
  // The largest attribute record an otherwise empty record of this file holds.
  virtual std::uint32_t GetMaxAttributeSize() const = 0;
  // Clears file attribute bits (0x800 compressed, 0x200 sparse) in
  // $STANDARD_INFORMATION and every $FILE_NAME of the file.
  virtual void ClearFileAttributeBits(std::uint32_t bits) = 0;
  // A new hard link: a resident, indexed $FILE_NAME with the complete value
  // given, and one more link. On a failure nothing of it stays.
  virtual void CreateLink(std::span<const std::uint8_t> fileNameValue) = 0;
  // Removes the link of that parent, namespace and name (case-insensitive)
  // and its DOS or Win32 partner; the names removed come back. 0x4000D when
  // there is no such link, 0x40010 when its attribute is held elsewhere.
  struct RemovedLink {
    std::u16string name;
    std::u16string partner;
  };
  virtual RemovedLink DeleteLink(std::span<const std::uint8_t> fileNameValue) = 0;

 protected:
  // Record objects belong to the record cache and the MFT object.
  virtual ~BaseFileRecord() = default;
};

class BaseFileRecordImpl : public BaseFileRecord {
 public:
  // Opens a file's base record: it must be in use, have links and a
  // $FILE_NAME, there or in an extension record of this file its attribute
  // list names (0x4000D otherwise).
  BaseFileRecordImpl(NTFSDriver& driver, Mft& mft, std::uint64_t record);
  // The $MFT's own record over its buffer: no checks.
  struct Unchecked {};
  BaseFileRecordImpl(NTFSDriver& driver, Mft& mft, std::uint64_t record, std::span<std::uint8_t> buffer, Unchecked);
  ~BaseFileRecordImpl() override;
  BaseFileRecordImpl(const BaseFileRecordImpl&) = delete;
  BaseFileRecordImpl& operator=(const BaseFileRecordImpl&) = delete;

  Attribute* FindAttribute(std::uint32_t type, std::u16string_view name) override;
  Attribute* FindNextExtent(const Attribute& extent) override;
  Attribute* NextAttributeRecord(const Attribute* previous) override;
  Attribute* NextAttribute(const Attribute* previous) override;
  void ReadAllAttributes() override;
  void ReleaseAttribute(Attribute* attribute) override;
  std::uint64_t GetFileReference() const override;
  std::span<const std::uint8_t> GetHeader() const override { return base_; }
  bool ResizeAttributeRecord(std::span<std::uint8_t> header, std::uint32_t newLength, bool makeRoom) override;
  std::span<std::uint8_t> AddAttributeRecord(std::span<const std::uint8_t> attribute) override;
  Attribute* CreateAttribute(std::uint32_t type, std::u16string_view name, bool resident) override;
  Attribute* RemoveAttribute(Attribute* attribute, bool onlyIfSole) override;
  Attribute* AddAttribute(std::uint32_t type, std::u16string_view name, bool resident) override;
  Attribute* DeleteAttribute(Attribute* attribute, bool onlyIfSole) override;
  void Flush() override;
  std::uint32_t GetMaxAttributeSize() const override;
  void ClearFileAttributeBits(std::uint32_t bits) override;
  void CreateLink(std::span<const std::uint8_t> fileNameValue) override;
  RemovedLink DeleteLink(std::span<const std::uint8_t> fileNameValue) override;
  std::uint64_t RecordNumber() const { return record_; }
  // Marks the record as holding an index of that name and indexed type
  // (a folder for "$I30" of $FILE_NAME, a view index otherwise) and writes it.
  void RegisterIndex(std::u16string_view name, std::uint32_t indexedType);

  // The file's attribute list, read on first use; null when it has none.
  const AttributeList* GetAttributeList();
  // The extension records loaded or made, by record number.
  std::vector<std::uint64_t> ExtensionRecords() const;

  // --- record space ---
  // Inserts a new attribute record into record `number` (base or extension)
  // at its sorted place with the record's next id, making room first.
  std::span<std::uint8_t> InsertAttributeRecord(std::uint64_t number, std::span<const std::uint8_t> attribute);
  // Frees room in record `number`: converts a large resident attribute,
  // moves a large non-resident one out, or splits the record.
  void MakeRoom(std::uint64_t number, std::uint32_t needed);

 private:
  Attribute* GetAttributeObject(std::span<std::uint8_t> attribute);
  std::span<std::uint8_t> RecordBuffer(std::uint64_t number);
  std::uint64_t ReferenceOfRecord(std::uint64_t number);
  // Moves everything from `from` to the end marker (inclusive) to `to`,
  // adjusts bytes in use and tells every open attribute in the moved range
  // its new header.
  void MoveTail(std::span<std::uint8_t> record, std::size_t from, std::size_t to);
  std::size_t FindInsertPosition(std::span<const std::uint8_t> record, std::uint32_t type, std::u16string_view name);
  bool IsLargeAttributeIn(std::uint64_t number, std::span<const std::uint8_t> attribute) const;
  void ConvertToNonresident(std::uint64_t number, std::size_t offset);
  void MoveAttributeOut(std::uint64_t number, std::size_t offset);
  // The $MFT's own $DATA in its base record: the runs past the clusters of
  // records 0 to 15 go to an extent in a new extension record. False when
  // there is nothing past them to move.
  bool MoveMftDataOut(std::size_t offset);
  void SplitFileRecord(std::uint64_t number, std::uint32_t growth);
  std::span<std::uint8_t> NewExtensionRecord(std::uint64_t& reference, std::span<const std::uint8_t> attributes);
  std::span<std::uint8_t> CreateExtensionRecord(std::uint64_t& reference);
  void DropExtensionRecord(std::uint64_t number);
  void RemoveAttributeRecord(std::span<std::uint8_t> header);
  void BuildAttributeList();
  void AddLinks(int delta);
  void WriteAttributeList();
  AttributeList& MutableList();
  AttributeListEntry MakeEntry(std::uint64_t number, std::span<const std::uint8_t> attribute);
  std::span<std::uint8_t> Insert(std::uint32_t type, std::u16string_view name, bool resident);
  struct OpenAttribute {
    std::uint32_t holds = 0;
    bool removeOnRelease = false;
    std::unique_ptr<Attribute> object;
  };
  // Takes the open object of a header out of the open map (empty when none),
  // and enters one under its new header (telling it the header).
  std::optional<OpenAttribute> TakeOpen(const std::uint8_t* header);
  void PutOpen(std::optional<OpenAttribute> entry, std::span<std::uint8_t> header);
  std::span<std::uint8_t> FindAttributeRecord(std::uint32_t type, std::uint64_t startVcn, std::u16string_view name);
  std::span<std::uint8_t> LoadListedAttribute(const AttributeListEntry& entry);
  std::span<std::uint8_t> ExtensionRecord(std::uint64_t record);
  // The record (base or extension) whose attribute area holds `header`.
  std::span<std::uint8_t> LocateRecord(const std::uint8_t* header, std::uint64_t& record) const;
  std::span<std::uint8_t> NextHeader(const Attribute* previous);
  // Lets go of every open attribute and record buffer the object holds.
  void ReleaseBuffers();

  NTFSDriver& driver_;
  Mft& mft_;
  std::uint64_t record_;
  std::span<std::uint8_t> base_;
  std::map<std::uint64_t, std::span<std::uint8_t>> extensions_;
  std::map<const std::uint8_t*, OpenAttribute> open_;
  std::optional<AttributeList> list_;
  bool listLoaded_ = false;
  bool writingList_ = false;
};

// The MFT's record buffers: record 0 read from the clusters the boot sector
// names, every other record through the $MFT's $DATA; each checked by
// CheckFileRecord and held while anyone uses it.
class Mft {
 public:
  explicit Mft(NTFSDriver& driver);
  ~Mft();
  Mft(const Mft&) = delete;
  Mft& operator=(const Mft&) = delete;

  // The record's bytes, update sequence removed; a hold is taken.
  std::span<std::uint8_t> GetRecordBuffer(std::uint64_t record);
  // Whether the $MFT's $DATA reaches that record number.
  bool HasRecord(std::uint64_t record);
  // Drops a hold; the last one frees the buffer. Unheld numbers are ignored.
  void ReleaseRecordBuffer(std::uint64_t record);
  BaseFileRecordImpl& MftRecord() { return *mftRecord_; }
  std::size_t HeldBuffers() const { return buffers_.size(); }

  void ReadBootRecord(std::span<std::uint8_t> buffer);
  void ReadGeneralFileRecord(std::uint64_t record, std::span<std::uint8_t> buffer);

  // --- writing ---
  FileRecordAllocator& RecordAllocator();
  // Writes a held buffer that is not marked deleted.
  void WriteRecord(std::uint64_t record);
  // Puts the update sequence on a copy and writes it (record 0 to the
  // clusters the boot sector names, others through the $MFT's $DATA);
  // records 0 to 3 also go to $MFTMirr. The buffer keeps the new sequence
  // number.
  void WriteRecordBuffer(std::uint64_t record, std::span<std::uint8_t> buffer);
  void WriteBootRecord(std::span<const std::uint8_t> bytes);
  void WriteGeneralFileRecord(std::uint64_t record, std::span<const std::uint8_t> bytes);
  void WriteMirror(std::uint64_t record, std::span<const std::uint8_t> bytes);
  // A new empty record at number `record`, held; empty when the record there
  // is in use (it is never overwritten).
  std::span<std::uint8_t> Create(std::uint64_t record, std::uint64_t& reference);
  // A new record at a fresh number (or the reserved one), held. A number
  // whose record is found in use keeps its bit and the next one is tried.
  std::span<std::uint8_t> CreateRecordForFile(std::uint64_t& reference, bool useReserved);
  // Retires a record: at once when nobody holds it, else at the last release.
  // Records 0 to 15 are never retired.
  void DeleteRecord(std::uint64_t record);
  void FreeRecord(std::uint64_t record, std::span<std::uint8_t> buffer);
  // Turns a buffer into an empty in-use record with the NTFS 3.0 header
  // (update sequence at 42, first attribute at 48 for 1024-byte records).
  static void InitFileRecord(std::span<std::uint8_t> buffer);

 private:
  struct Held {
    std::uint32_t holds = 0;
    bool deleted = false;
    std::vector<std::uint8_t> bytes;
  };
  NTFSDriver& driver_;
  std::map<std::uint64_t, Held> buffers_;
  // Records being read through the $MFT's $DATA: a record the $DATA needs to
  // read itself is corruption, not a recursion.
  std::set<std::uint64_t> reading_;
  // Set while the $MFT's $DATA grows for a new record: a record its own
  // growth would need past the end is refused, not grown for in turn.
  bool growing_ = false;
  std::unique_ptr<BaseFileRecordImpl> mftRecord_;
  Attribute* mftData_ = nullptr;  // held from mftRecord_
  std::unique_ptr<FileRecordAllocator> allocator_;
  Attribute* MftData();
};

// One shared record object per open record number.
class FileRecordCache {
 public:
  FileRecordCache(NTFSDriver& driver, Mft& mft) : driver_(driver), mft_(mft) {}
  ~FileRecordCache();
  FileRecordCache(const FileRecordCache&) = delete;
  FileRecordCache& operator=(const FileRecordCache&) = delete;

  // The record object with a hold (the sequence bits are ignored).
  BaseFileRecord* Open(std::uint64_t record);
  // A new record at a fresh number, with a hold; its reference comes back.
  BaseFileRecord* CreateRecord(std::uint64_t& reference);
  // Drops a hold; the last one destroys the object. Unheld records are ignored.
  void Release(BaseFileRecord* record);
  std::size_t OpenCount() const { return records_.size(); }

 private:
  struct Entry {
    std::uint32_t holds = 0;
    std::unique_ptr<BaseFileRecordImpl> record;
  };
  NTFSDriver& driver_;
  Mft& mft_;
  std::map<std::uint64_t, Entry> records_;
};

// $UpCase: the upper case of every UTF-16 unit below its entry count.
class UpcaseTable {
 public:
  // Checks the table: not empty, every entry that is not its own index maps
  // to an entry that maps to itself, ASCII letters upper-cased and the rest of
  // ASCII unchanged, no entry 0 but the first. 0x4000D otherwise.
  explicit UpcaseTable(std::vector<char16_t> table);
  static UpcaseTable Read(NTFSDriver& driver);
  char16_t Upcase(char16_t unit) const { return unit < table_.size() ? table_[unit] : unit; }
  std::size_t Count() const { return table_.size(); }

 private:
  std::vector<char16_t> table_;
};

// The collation of NTFS names: unit by unit as unsigned numbers, upper-cased
// through $UpCase unless exact; a name that is a prefix of the other sorts first.
class FileNamesCollator {
 public:
  explicit FileNamesCollator(const UpcaseTable& table) : table_(table) {}
  int CompareNames(std::u16string_view a, std::u16string_view b, bool exact) const;

 private:
  const UpcaseTable& table_;
};

struct AttrDefEntry {
  std::u16string name;
  std::uint32_t type = 0;
  std::uint32_t displayRule = 0;
  std::uint32_t collationRule = 0;
  std::uint32_t flags = 0;
  std::uint64_t minimumSize = 0;
  std::uint64_t maximumSize = 0;
};
inline constexpr std::size_t kAttrDefEntryBytes = 160;
inline constexpr std::uint32_t kAttrDefAlwaysResident = 0x40;

// $AttrDef, by attribute type.
class AttrDefTable {
 public:
  // Decodes 160-byte entries up to the end entry (type 0xFFFFFFFF); a short
  // entry before it is 0x4000D.
  explicit AttrDefTable(std::span<const std::uint8_t> value);
  static AttrDefTable Read(NTFSDriver& driver);
  const AttrDefEntry* Find(std::uint32_t type) const;

 private:
  std::map<std::uint32_t, AttrDefEntry> entries_;
};

// A $FILE_NAME value for a name of n units: 66 zero bytes with the length at
// 64, then the name (at most 255 units; 0x4001F otherwise).
std::vector<std::uint8_t> MakeFileNameValue(std::u16string_view name);

class NTFSDriver : public FileSystemDriverWindows {
 public:
  // Mounts the NTFS volume at [start, start + count) of `device`. An empty
  // `bootSector` makes the driver read sector 0 itself. `filter` (with
  // `filterBits` valid bits) hides records: a table (kFilterTableMagic and
  // ascending references) or a bitmap of record numbers; null hides nothing.
  // Throws Common::Error when the volume is not a sound NTFS volume.
  NTFSDriver(Fdisk::SimpleDisk* device, std::uint64_t start, std::uint64_t count, std::uint32_t cacheKey,
             std::span<const std::uint8_t> bootSector, const std::uint8_t* filter, std::uint64_t filterBits);
  ~NTFSDriver() override;

  // The probe chain's factory: a driver for a sound NTFS volume, else null.
  static FileSystemDriver* Probe(const ProbeArguments& arguments);

  // The folder of a file reference (0: the root).
  DirectoryObject* OpenDirById(std::uint64_t id) override;

  void GetSizes(std::uint64_t* total, std::uint64_t* free, std::uint64_t* available) override;
  void GetVolumeLabel(char16_t* buffer, std::uint32_t size) override;
  int CompareNames(const file_identifier* a, const file_identifier* b) override;
  void UpcaseName(std::u16string& name) override;
  void IOCTL(ControlBlock* control) override;
  bool SupportsBackup() override { return true; }
  bool SupportsRestore() override { return true; }
  const char* FSType() override { return "NTFS"; }
  std::uint32_t BufferTailSize() override { return 0; }
  std::uint64_t RootDirectoryId() override;

  // The base record of a file reference, with a hold (give it back with
  // ReleaseFileRecord); 0x4000D when the sequence number differs.
  BaseFileRecord* OpenFileRecord(std::uint64_t reference);
  void ReleaseFileRecord(BaseFileRecord* record) { cache_->Release(record); }
  // True when the record filter hides the file.
  bool IsRecordFiltered(std::uint64_t reference) const;
  bool SystemFileProtection() const { return systemProtection_ != 0; }
  // One open file object per file reference: objects register while open.
  void RegisterOpenFile(std::uint64_t reference, FileObject* file) { openFiles_[reference] = file; }
  void UnregisterOpenFile(std::uint64_t reference) { openFiles_.erase(reference); }
  FileObject* FindOpenFile(std::uint64_t reference) const {
    auto it = openFiles_.find(reference);
    return it == openFiles_.end() ? nullptr : it->second;
  }

  std::uint64_t TotalSectors() const { return totalSectors_; }
  std::uint32_t SectorsPerCluster() const { return sectorsPerCluster_; }
  std::uint32_t ClusterBytes() const { return clusterBytes_; }
  std::uint64_t ClusterCount() const { return totalSectors_ / sectorsPerCluster_; }
  std::uint32_t FileRecordBytes() const { return fileRecordBytes_; }
  std::uint32_t IndexBufferBytes() const { return indexBufferBytes_; }
  std::uint32_t SectorsPerIndexBuffer() const { return sectorsPerIndexBuffer_; }
  std::uint64_t MftFirstCluster() const { return mftFirstCluster_; }
  std::uint16_t Version() const { return version_; }
  const std::array<std::uint8_t, 16>& VolumeObjectId() const { return volumeObjectId_; }
  Mft& GetMft() { return *mft_; }
  FileRecordCache& RecordCache() { return *cache_; }
  const UpcaseTable& Upcase() const { return *upcase_; }
  const AttrDefTable& AttrDefs() const { return *attrDefs_; }
  FileNamesCollator Collator() const { return FileNamesCollator(*upcase_); }
  // Clusters marked free in $Bitmap (below the cluster count).
  std::uint64_t FreeClusters();
  ClusterAllocator& Clusters();
  // The shared security descriptors of $Secure, opened on first use; none
  // below version 3.0.
  SecureStorage* GetSecureStorage();
  // The "$O" and "$R" indexes of $Extend, opened at mount from version 3.0
  // on; none below.
  ObjectIdStorage* ObjectIds() { return objectIds_.get(); }
  ReparsePointStorage* ReparsePoints() { return reparsePoints_.get(); }

  // The write gate, run once before the first change reaches the disk: a
  // volume whose dirty flag is set, whose root holds a hibernation file of a
  // saved or resumed system, or whose $LogFile has a client in use without
  // the clean flag is refused (0x4002E) and never written; otherwise the
  // NTFS client's log positions in the restart pages are cleared.
  void PrepareLogFile();
  bool LogPrepared() const { return logPrepared_; }
  void PrepareToWrite() override;
  // Writes everything back; also raises a failure met while retiring a
  // record on release.
  void Flush() override;
  void NoteDeferredFailure(const Common::Error& error) {
    if (!deferredFailure_.HasError()) deferredFailure_ = error;
  }
  // The record of a name in the root folder, looked up through its index.
  std::optional<std::uint64_t> FindInRoot(std::u16string_view name);

 private:
  void ReadVolumeInformation();
  void CheckClean();

  std::uint64_t totalSectors_ = 0;
  std::uint32_t sectorsPerCluster_ = 0;
  std::uint32_t clusterBytes_ = 0;
  std::uint32_t fileRecordBytes_ = 0;
  std::uint32_t sectorsPerIndexBuffer_ = 0;
  std::uint32_t indexBufferBytes_ = 0;
  std::uint64_t mftFirstCluster_ = 0;
  // Destroyed in reverse: the tables, the record cache, then the MFT object.
  std::unique_ptr<Mft> mft_;
  std::unique_ptr<FileRecordCache> cache_;
  std::unique_ptr<AttrDefTable> attrDefs_;
  std::unique_ptr<UpcaseTable> upcase_;
  std::unique_ptr<ClusterAllocator> clusters_;
  std::unique_ptr<SecureStorage> secure_;
  std::unique_ptr<ObjectIdStorage> objectIds_;
  std::unique_ptr<ReparsePointStorage> reparsePoints_;
  bool logPrepared_ = false;
  bool preparingLog_ = false;
  Common::Error refusal_;
  Common::Error deferredFailure_;
  std::uint16_t version_ = 0;
  std::array<std::uint8_t, 16> volumeObjectId_{};
  std::optional<std::uint64_t> rootReference_;
  std::map<std::uint64_t, FileObject*> openFiles_;
  std::uint8_t systemProtection_ = 1;
  const std::uint8_t* filterBitmap_ = nullptr;
  std::uint64_t filterBitCount_ = 0;
  std::vector<std::uint64_t> filterTable_;
  bool hasFilterTable_ = false;
};

// Holds a file record for a scope.
class RecordHold {
 public:
  // Opens the file of a reference (sequence number checked).
  RecordHold(NTFSDriver& driver, std::uint64_t reference)
      : driver_(driver), record_(driver.OpenFileRecord(reference)) {}
  // Takes over the hold of a record opened through the record cache.
  RecordHold(NTFSDriver& driver, BaseFileRecord* record) : driver_(driver), record_(record) {}
  ~RecordHold() { driver_.ReleaseFileRecord(record_); }
  RecordHold(const RecordHold&) = delete;
  RecordHold& operator=(const RecordHold&) = delete;
  BaseFileRecord* operator->() const { return record_; }
  BaseFileRecord& operator*() const { return *record_; }

 private:
  NTFSDriver& driver_;
  BaseFileRecord* record_;
};

// Holds an attribute for a scope (null allowed).
class AttributeHold {
 public:
  AttributeHold(BaseFileRecord& record, Attribute* attribute) : record_(&record), attribute_(attribute) {}
  ~AttributeHold() {
    if (attribute_) record_->ReleaseAttribute(attribute_);
  }
  AttributeHold(const AttributeHold&) = delete;
  AttributeHold& operator=(const AttributeHold&) = delete;
  Attribute* get() const { return attribute_; }
  Attribute* operator->() const { return attribute_; }
  explicit operator bool() const { return attribute_ != nullptr; }

 private:
  BaseFileRecord* record_;
  Attribute* attribute_;
};

}  // namespace ntfs
