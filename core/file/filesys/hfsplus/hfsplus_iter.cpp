// Directory iterators of the HFS+ driver.
#include "core/file/filesys/hfsplus/hfsplus_iter.h"

#include <cstring>
#include <memory>

#include "core/common/text_convert.h"
#include "core/file/filesys/filesys_errors.h"
#include "core/file/filesys/hfsplus/hfsplus_decmpfs.h"
#include "core/file/filesys/hfsplus/hfsplus_file.h"
#include "core/file/filesys/hfsplus/hfsplus_names.h"
#include "core/file/filesys/hfsplus/hfsplus_records.h"

namespace hfsplus {

namespace H = Codec::HfsPlus;
namespace RT = Codec::HfsPlus::CatalogRecordType;

namespace {

// Only these two record kinds name a child of a folder; a thread record fails the test, and Take
// then refuses it.
bool IsEntryRecord(std::span<const std::uint8_t> record) {
  return CatalogFile::IsFolder(record) || CatalogFile::IsFile(record);
}

// Only the pointer is passed on, not the length, so the caller must know that the record is a file
// record and must leave the vector unchanged while it uses the view.
H::ConstCatalogFileView ConstFileView(const std::vector<std::uint8_t>& r) {
  return Codec::ViewOver<H::ConstCatalogFileView>(r.data());
}
// The fields folder and file records share.
H::ConstCatalogFolderView CommonView(const std::vector<std::uint8_t>& r) {
  return Codec::ViewOver<H::ConstCatalogFolderView>(r.data());
}

}  // namespace

// ---------------------------------------------------------------------------
// The catalog walk over a folder's children

HFSPlusDirectoryItemsIterator::HFSPlusDirectoryItemsIterator(CatalogFile& catalog, std::uint32_t folderId)
    : catalog_(catalog), folderId_(folderId) {
  // A valence of 0 leaves position_ empty, which is what AtEnd tests, so an empty folder starts at
  // its end without a catalog search.
  count_ = catalog_.ValenceOf(folderId_);
  if (count_ == 0) return;
  position_ = catalog_.FindFirstRecordPositionForParentID(folderId_);
  Take();
}

// Finds the named child, then walks from the first child to it, because Advance needs the child's
// ordinal to compare with the valence. The cost therefore grows with the child's place in the
// folder.
HFSPlusDirectoryItemsIterator::HFSPlusDirectoryItemsIterator(CatalogFile& catalog, std::uint32_t folderId,
                                                             const std::u16string& storedName)
    : catalog_(catalog), folderId_(folderId) {
  count_ = catalog_.ValenceOf(folderId_);
  if (count_ == 0) filesys::Raise(CORVANE_HERE, Msg::Id::FileNotFound);
  const RecordPosition target = catalog_.FindRecordPositionByName(storedName, folderId_);
  RecordPosition p = catalog_.FindFirstRecordPositionForParentID(folderId_);
  // With a valence of 3 the ordinal may reach 2. If the third child is still not the target, 2 + 1
  // >= 3 ends the search as a corrupted catalog instead of running on into other folders.
  for (ordinal_ = 0; !(p == target); ++ordinal_) {
    if (ordinal_ + 1 >= count_) filesys::Corrupted(CORVANE_HERE);
    p = catalog_.GetNextFor(p);
    if (p.Empty()) filesys::Corrupted(CORVANE_HERE);
  }
  position_ = p;
  Take();
}

// Loads the entry at position_, which must be set and not empty. The key has to name this folder
// as parent and the record has to be a file or folder; itemId_ and name_ change only after both
// tests pass.
void HFSPlusDirectoryItemsIterator::Take() {
  const std::vector<std::uint8_t> key = catalog_.KeyAt(position_);
  if (CatalogFile::KeyParent(key) != folderId_) filesys::Corrupted(CORVANE_HERE);
  record_ = catalog_.RecordAt(position_);
  if (!IsEntryRecord(record_)) filesys::Corrupted(CORVANE_HERE);
  itemId_ = CatalogFile::IdOf(record_);
  name_ = CatalogFile::KeyName(key);
}

// Moves by catalog order and checks each step against the valence. With a valence of 2, the step
// from ordinal 0 must find another child and the step from ordinal 1 must not. At the end it does
// nothing.
void HFSPlusDirectoryItemsIterator::Advance() {
  if (AtEnd()) return;
  const RecordPosition next = catalog_.GetNextFor(position_);
  const bool another = !next.Empty() && CatalogFile::KeyParent(catalog_.KeyAt(next)) == folderId_;
  if (ordinal_ + 1 >= count_) {
    // More children than the folder's valence counts: the catalog
    // contradicts itself.
    if (another) filesys::Corrupted(CORVANE_HERE);
    // The empty position makes AtEnd true; the other fields are reset so that no data of the last
    // child remains.
    position_ = {};
    itemId_ = 0xFFFFFFFF;
    ordinal_ = count_;
    name_.clear();
    record_.clear();
    return;
  }
  // Fewer children than the valence counts is the opposite contradiction and is refused as well.
  if (!another) filesys::Corrupted(CORVANE_HERE);
  ++ordinal_;
  position_ = next;
  Take();
}

// ---------------------------------------------------------------------------
// The framework's iterator

HFSPlusIteratorObject::HFSPlusIteratorObject(HFSPlusDirectoryObject* directory)
    : directory_(directory), items_(directory->Hfs()->Catalog(), directory->FolderID()) {
  // The getters reach the volume through directory_, so a reference is held until the destructor
  // drops it.
  directory_->AddReference();
  if (!items_.AtEnd()) {
    nameCache_ = FromCatalogName(items_.Name());
    SkipHidden();
  }
}

// The name is turned into the catalog's spelling before the search. SkipHidden is not called here,
// so the iterator stays on the entry asked for; a later Next leaves out hidden ones as usual.
HFSPlusIteratorObject::HFSPlusIteratorObject(HFSPlusDirectoryObject* directory, const std::u16string& name)
    : directory_(directory), items_(directory->Hfs()->Catalog(), directory->FolderID(), ToCatalogName(name)) {
  directory_->AddReference();
  nameCache_ = FromCatalogName(items_.Name());
}

HFSPlusIteratorObject::~HFSPlusIteratorObject() { directory_->DropReference(); }

bool HFSPlusIteratorObject::Hidden() const {
  const std::u16string& stored = items_.Name();
  // The private data folder, the root's journal files, and "." and "..",
  // which a crafted volume could use to send a walk in circles or upwards.
  return HFSPlusString::IsHiddenMetadataName(stored, directory_->FolderID()) || HFSPlusString::IsDotName(stored);
}

// Stops on the first entry that is not hidden, or at the end. Each move must also clear
// resolvedValid_ and renew nameCache_, since both belong to the entry just left.
void HFSPlusIteratorObject::SkipHidden() {
  while (!items_.AtEnd() && Hidden()) {
    items_.Advance();
    resolvedValid_ = false;
    nameCache_ = items_.AtEnd() ? std::u16string() : FromCatalogName(items_.Name());
  }
}

// Returns whether there is an entry after the move, so stepping off the last visible entry already
// gives false, and so do further calls.
bool HFSPlusIteratorObject::Next() {
  if (items_.AtEnd()) return false;
  items_.Advance();
  resolvedValid_ = false;
  nameCache_ = items_.AtEnd() ? std::u16string() : FromCatalogName(items_.Name());
  SkipHidden();
  return !items_.AtEnd();
}

void HFSPlusIteratorObject::CheckNotAtEnd() const {
  if (items_.AtEnd()) filesys::Raise(CORVANE_HERE, Msg::Id::FileEndOfFile);
}

// Looks the record up once per entry and keeps it until the iterator moves. The reference points
// into resolved_, so it must not be used after a move.
const std::vector<std::uint8_t>& HFSPlusIteratorObject::Resolved() {
  CheckNotAtEnd();
  if (!resolvedValid_) {
    const std::vector<std::uint8_t>& own = items_.Record();
    resolved_ = CatalogFile::IsHardLinkFile(own) ? directory_->Hfs()->Catalog().FindIndirectNodeFileFor(items_.ItemId())
                                                 : own;
    resolvedValid_ = true;
  }
  return resolved_;
}

// Each call makes a new object, and the iterator keeps no pointer to it.
file_identifier* HFSPlusIteratorObject::GetIdentifier() {
  const std::u16string name = FileName();
  return new the_identifier(name.c_str(), nullptr, 0);
}

// Converts the stored name afresh. An empty result is reported like the end of the folder.
std::u16string HFSPlusIteratorObject::FileName() {
  CheckNotAtEnd();
  nameCache_ = FromCatalogName(items_.Name());
  if (nameCache_.empty()) filesys::Raise(CORVANE_HERE, Msg::Id::FileEndOfFile);
  return nameCache_;
}

std::uint64_t HFSPlusIteratorObject::Size() {
  const auto& r = Resolved();
  if (!CatalogFile::IsFile(r)) return 0;
  // A compressed file's data fork does not hold its bytes: its header tells
  // their count.
  std::vector<std::uint8_t> header;
  ReadAnyCompressionHeader(*directory_->Hfs(), r, header);
  // A header classed as kNone leaves the logical size of the data fork as the answer.
  if (ClassifyCompression(header) != Compression::kNone) return UncompressedSize(header);
  return ConstFileView(r).DataFork().LogicalSize();
}

std::uint64_t HFSPlusIteratorObject::SizeOnDisk() {
  const auto& r = Resolved();
  if (!CatalogFile::IsFile(r)) return 0;
  // Counts the allocated blocks of both forks, not their logical bytes: 3 data and 1 resource
  // blocks of 4096 bytes give 16384. The first count is widened so that the sum cannot overflow 32
  // bits.
  const std::uint64_t blocks = std::uint64_t{ConstFileView(r).DataFork().TotalBlocks()} + ConstFileView(r).ResourceFork().TotalBlocks();
  return blocks * directory_->Hfs()->BlockSize();
}

// Goes by the entry's own record, not the resolved one, so for a hard link the mode in the link's
// record decides. Unknown type bits are answered like a regular file.
int HFSPlusIteratorObject::FileType() {
  CheckNotAtEnd();
  const auto& r = items_.Record();
  switch (CommonView(r).FileMode() & H::kModeTypeMask) {
    case H::kModeFifo: return 3;
    case H::kModeCharDevice: return 1;
    case H::kModeDirectory: return 0x80;
    case H::kModeBlockDevice: return 2;
    case H::kModeRegular: return 0;
    case H::kModeSymLink: return 5;
    case H::kModeSocket: return 4;
    case 0:
      // A record whose BSD information was never set: its kind decides.
      return CatalogFile::IsFolder(r) ? 0x80 : 0;
    default: return 0;
  }
}

// CommonView serves here because the date fields are shared by file and folder records, and
// Resolved may return either.
std::int64_t HFSPlusIteratorObject::ModificationTime() { return HfsTimeToUnixMs(CommonView(Resolved()).ContentModDate()); }
std::int64_t HFSPlusIteratorObject::StatusChangeTime() {
  return HfsTimeToUnixMs(CommonView(Resolved()).AttributeModDate());
}
std::int64_t HFSPlusIteratorObject::CreationTime() { return HfsTimeToUnixMs(CommonView(Resolved()).CreateDate()); }
std::int64_t HFSPlusIteratorObject::AccessTime() { return HfsTimeToUnixMs(CommonView(Resolved()).AccessDate()); }

// This only reports a flag for an entry that is still listed, unlike Hidden, which makes the walk
// pass over it. A leading dot is enough and saves resolving the record.
bool HFSPlusIteratorObject::IsHidden() {
  CheckNotAtEnd();
  if (!nameCache_.empty() && nameCache_[0] == u'.') return true;
  return (CommonView(Resolved()).FinderFlags() & H::kFinderInvisible) != 0;
}

std::uint64_t HFSPlusIteratorObject::InodeId() {
  CheckNotAtEnd();
  // For a hard link this is the link's own catalog id, not that of its indirect node file.
  return items_.ItemId();
}

std::uint64_t HFSPlusIteratorObject::StartSector() {
  const auto& r = Resolved();
  if (!CatalogFile::IsFile(r)) return 0;
  const std::uint32_t start = ConstFileView(r).DataFork().Extent(0).StartBlock();
  // Block 0 stands for no data here and is returned as 0 without being converted to a sector.
  return start == 0 ? 0 : directory_->Hfs()->BlockToSector(start);
}

int HFSPlusIteratorObject::UnixPermissions() {
  const auto& r = Resolved();
  const std::uint16_t mode = CommonView(r).FileMode();
  // A record whose BSD information was never set gets what new records get.
  if ((mode & H::kModeTypeMask) == 0) return DefaultModeOf(CatalogFile::IsFolder(items_.Record()));
  // The type bits stay in the answer: a regular file with mode 0100644 gives that value, not 0644.
  return mode;
}

std::span<const std::uint8_t> HFSPlusIteratorObject::GetRawSecurity() {
  const auto bsd = CommonView(Resolved()).BsdInfo();
  // The returned span points into security_, so the next call for any entry overwrites what an
  // earlier span shows.
  security_.assign(bsd.begin(), bsd.end());
  return security_;
}

int HFSPlusIteratorObject::HardLinkCount() {
  CheckNotAtEnd();
  if (!CatalogFile::IsHardLinkFile(items_.Record())) return 1;
  // The count is in the special field of the indirect node file, which Resolved supplies for a
  // link. A count of 0 contradicts the link that led there.
  const std::uint32_t links = ConstFileView(Resolved()).Special();
  if (links == 0) filesys::Corrupted(CORVANE_HERE);
  return static_cast<int>(links);
}

int HFSPlusIteratorObject::OwnerID() {
  const auto& r = Resolved();
  // Without type bits the BSD information was never set, so the stored owner means nothing and a
  // fixed id is returned.
  if ((CommonView(r).FileMode() & H::kModeTypeMask) == 0) return kUnsetOwnerId;
  return static_cast<int>(CommonView(r).OwnerId());
}

int HFSPlusIteratorObject::GroupID() {
  const auto& r = Resolved();
  if ((CommonView(r).FileMode() & H::kModeTypeMask) == 0) return kUnsetOwnerId;
  return static_cast<int>(CommonView(r).GroupId());
}

// Entries that are no device answer 0 and entries that are no link an empty
// target, as the framework's iterators do: the adapter keeps a getter's error
// and ends the walk with it, so an error here would stop a copy that asks
// every entry.
int HFSPlusIteratorObject::DeviceMajor() {
  CheckNotAtEnd();
  if (!CatalogFile::IsDeviceNode(items_.Record())) return 0;
  // The device number is split in halves: 0x00010003 gives major 1 here and minor 3 in
  // DeviceMinor.
  return static_cast<int>(ConstFileView(items_.Record()).Special() >> 16);
}

int HFSPlusIteratorObject::DeviceMinor() {
  CheckNotAtEnd();
  if (!CatalogFile::IsDeviceNode(items_.Record())) return 0;
  return static_cast<int>(ConstFileView(items_.Record()).Special() & 0xFFFF);
}

std::u16string HFSPlusIteratorObject::SymbolicLinkTarget() {
  CheckNotAtEnd();
  if (!CatalogFile::IsSymbolicLink(items_.Record())) return {};
  // A file object already open for this id is used before a new one is opened.
  HFSPlusFileObject* file = directory_->FindOpen(items_.ItemId());
  HeldFile held(file ? file : directory_->OpenFileObject(items_.Record()));
  const std::uint64_t size = held->Size();
  // A target has 1 to 65536 bytes; the bound also limits the allocation below and makes the cast
  // to 32 bits lossless.
  if (size == 0 || size > 0x10000) filesys::Corrupted(CORVANE_HERE);
  std::string bytes(size, '\0');
  std::uint32_t done = 0;
  held->Read(bytes.data(), 0, static_cast<std::uint32_t>(size), done);
  if (done != size) filesys::Corrupted(CORVANE_HERE);
  // Cuts at the first zero byte: five bytes "a/b" and two zeros become three.
  bytes.resize(std::strlen(bytes.c_str()));
  std::u16string target;
  Common::Utf8ToUtf16(target, bytes.data(), bytes.size());
  return target;
}

}  // namespace hfsplus
