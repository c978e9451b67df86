// ReFS version 3 directories, entries and files: name lookup through the
// upper-case table, the attributes of name entries, link targets from reparse
// rows, and file data read chunk by chunk through the extent tree with the
// chunk checksums checked.
#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "core/codec/le.h"
#include "core/file/filesys/filesys_errors.h"
#include "core/file/filesys/refs_internal.h"
#include "core/file/filesys/refs.h"

using Codec::LoadLe16;
using Codec::LoadLe32;
using Codec::LoadLe64;
using refs_internal::Corrupted;
using refs_internal::kDescCrc32c;
using refs_internal::kDescCrc64;
using refs_internal::kLabelKey;
using refs_internal::kVolumeInformation;

namespace {

constexpr std::uint64_t kRootDirectory = 0x600;
constexpr std::uint16_t kNameEntry = 0x30;
constexpr std::uint16_t kSelfEntry = 0x10;
constexpr std::uint16_t kKindFile = 1;
constexpr std::uint16_t kKindDirectory = 2;
constexpr std::size_t kDirectoryValueBytes = 72;
constexpr std::uint32_t kAttrHidden = 0x2;
constexpr std::uint32_t kAttrDirectory = 0x10;
constexpr std::uint32_t kAttrReparse = 0x400;
constexpr std::uint32_t kAttrDirectoryIndex = 0x10000000;
constexpr std::uint32_t kTagSymlink = 0xA000000C;
constexpr std::uint32_t kTagJunction = 0xA0000003;
constexpr std::uint32_t kTagSocketLike = 0x80000009;
constexpr std::uint32_t kTagNameSurrogate = 0x20000000;
constexpr std::uint32_t kSymlinkRelative = 1;
constexpr std::uint32_t kStreamSymlinkWord = 0x44;
constexpr std::uint32_t kStreamJunctionWord = 0xE4;
constexpr std::uint32_t kDataStreamType = 0x80;
constexpr std::uint32_t kReparseType = 0xC0;
constexpr std::uint64_t kFileTime1970 = 116444736000000000ull;
constexpr std::uint16_t kExtentAllocated = 0x10;
constexpr std::uint16_t kExtentPlain = 0x50;
constexpr std::uint16_t kExtentCrc32c = 0xD0;
constexpr std::uint16_t kExtentCrc64 = 0x150;
constexpr std::uint64_t kNoSector = ~0ull;

// A 14-byte attribute-table key: word, zero, attribute type, zero.
std::array<std::uint8_t, 14> AttributeKey(std::uint32_t word, std::uint32_t type) {
  std::array<std::uint8_t, 14> key{};
  Codec::StoreLe32(key.data(), word);
  Codec::StoreLe32(key.data() + 8, type);
  return key;
}

class FileNameComparison : public ReFSDriver::Comparison {
 public:
  FileNameComparison(const ReFSDriver* driver, const std::u16string& name) : driver_(driver) {
    for (char16_t c : name) name_.push_back(driver->Upcase(c));
  }
  int operator()(std::span<const std::uint8_t> key) const override {
    if (key.size() < 4) Corrupted(CORVANE_HERE);
    const std::uint16_t type = LoadLe16(key.data());
    if (type != kNameEntry) return type < kNameEntry ? 1 : -1;
    const std::size_t rowLength = (key.size() - 4) / 2;
    const std::size_t n = std::min(rowLength, name_.size());
    for (std::size_t i = 0; i < n; ++i) {
      const int row = driver_->Upcase(static_cast<char16_t>(LoadLe16(key.data() + 4 + 2 * i)));
      const int d = int{name_[i]} - row;
      if (d != 0) return d;
    }
    return name_.size() == rowLength ? 0 : (name_.size() < rowLength ? -1 : 1);
  }

 private:
  const ReFSDriver* driver_;
  std::u16string name_;
};

class DirectorySelfComparison : public ReFSDriver::Comparison {
 public:
  int operator()(std::span<const std::uint8_t> key) const override {
    if (key.size() < 4) Corrupted(CORVANE_HERE);
    const std::uint16_t type = LoadLe16(key.data());
    return type == kSelfEntry ? 0 : (type < kSelfEntry ? 1 : -1);
  }
};

std::u16string KeyName(std::span<const std::uint8_t> key) {
  std::u16string name((key.size() - 4) / 2, u'\0');
  for (std::size_t i = 0; i < name.size(); ++i) name[i] = LoadLe16(key.data() + 4 + 2 * i);
  return name;
}

// The stream information offset e of a data stream value, checked.
bool StreamInfoValid(std::span<const std::uint8_t> v) {
  if (v.size() < 8) return false;
  const std::uint16_t e = LoadLe16(v.data() + 4);
  return e >= 8 && std::uint64_t{e} + 44 <= LoadLe32(v.data()) && std::uint64_t{e} + 36 <= v.size();
}

// "\??\C:" -> "C:\"; "\??\Volume{...}\x" -> "\\?\Volume{...}\x"; a relative
// link as stored; an absolute one without the prefix has no target.
std::u16string LinkTargetText(std::u16string name, bool relative) {
  if (relative) return name;
  if (name.rfind(u"\\??\\", 0) != 0) return {};
  name.erase(0, 4);
  auto isDrive = [](std::u16string_view s) {
    return s.size() == 2 && s[1] == u':' && ((s[0] >= u'A' && s[0] <= u'Z') || (s[0] >= u'a' && s[0] <= u'z'));
  };
  if (isDrive(name)) return name + u"\\";
  const std::u16string_view first = std::u16string_view(name).substr(0, name.find(u'\\'));
  if (!isDrive(first)) name.insert(0, u"\\\\?\\");
  return name;
}

}  // namespace

// ---------------------------------------------------------------------------
// Directories

ReFSDriver::ReFSDirectory::ReFSDirectory(ReFSDriver* driver, std::uint64_t id)
    : ReadOnlyDirectory(driver), refs(driver) {
  this->id = id;
  treeId = id == 0 ? kRootDirectory : id;
  rootReference = driver->FindTreeRoot(treeId);
}

std::unique_ptr<ReFSDriver::BTreeIterator> ReFSDriver::ReFSDirectory::GetDirectoryBTree() {
  BTreeIterator table(refs, rootReference, false, treeId);
  std::optional<Row> row = table.Find(DirectorySelfComparison());
  if (!row || row->key.size() != 4 || LoadLe16(row->key.data() + 2) != 0) Corrupted(CORVANE_HERE);
  return std::make_unique<BTreeIterator>(refs, row->value, treeId);
}

FileSystemDriver::IteratorObject* ReFSDriver::ReFSDirectory::GetIterator(const file_identifier* entry) {
  const auto* the = dynamic_cast<const the_identifier*>(entry);
  if (!the) filesys::Raise(CORVANE_HERE, Msg::Id::FileNotFound);
  return GetIterator(std::u16string(the->Name()));
}

FileSystemDriver::IteratorObject* ReFSDriver::ReFSDirectory::GetIterator(const std::u16string& name) {
  auto it = std::make_unique<ReFSIterator>(this);
  it->Find(name);
  return it.release();
}

FileSystemDriver::IteratorObject* ReFSDriver::ReFSDirectory::GetIterator() {
  auto it = std::make_unique<ReFSIterator>(this);
  if (!it->Next()) return nullptr;
  return it.release();
}

std::uint64_t ReFSDriver::ReFSDirectory::FindSubdir(const std::u16string& name) {
  ReFSIterator it(this);
  it.Find(name);
  return it.DirectoryID();
}

FileSystemDriver::FileObject* ReFSDriver::ReFSDirectory::Open(const file_identifier* entry) {
  const auto* the = dynamic_cast<const the_identifier*>(entry);
  if (!the) filesys::Raise(CORVANE_HERE, Msg::Id::FileNotFound);
  return Open(std::u16string(the->Name()));
}

FileSystemDriver::FileObject* ReFSDriver::ReFSDirectory::Open(IteratorObject* entry) {
  auto* it = dynamic_cast<ReFSIterator*>(entry);
  if (!it) filesys::Raise(CORVANE_HERE, Msg::Id::FileOpenError);
  return it->OpenFile();
}

FileSystemDriver::FileObject* ReFSDriver::ReFSDirectory::Open(const std::u16string& name) {
  ReFSIterator it(this);
  it.Find(name);
  return it.OpenFile();
}


// ---------------------------------------------------------------------------
// Entries

ReFSDriver::ReFSIterator::ReFSIterator(ReFSDirectory* dir) : directory(dir) {
  directory->AddReference();
  tree_ = std::make_unique<BTreeIterator>(dir->refs, dir->rootReference, false, dir->treeId);
}

ReFSDriver::ReFSIterator::~ReFSIterator() {
  tree_.reset();
  directory->DropReference();
}

void ReFSDriver::ReFSIterator::Clear() {
  hasEntry = false;
  kind = 0;
  value.clear();
  name.clear();
  linkLoaded_ = false;
  linkTarget_.clear();
  streamSizesLoaded_ = false;
  size_ = sizeOnDisk_ = 0;
}

void ReFSDriver::ReFSIterator::Take(const Row& row) {
  hasEntry = true;
  kind = LoadLe16(row.key.data() + 2);
  value.assign(row.value.begin(), row.value.end());
  name = KeyName(row.key);
}

void ReFSDriver::ReFSIterator::Find(const std::u16string& wanted) {
  Clear();
  if (wanted.empty()) filesys::Raise(CORVANE_HERE, Msg::Id::FileNotFound);
  std::optional<Row> row = tree_->Find(FileNameComparison(directory->refs, wanted));
  if (!row) filesys::Raise(CORVANE_HERE, Msg::Id::FileNotFound);
  Take(*row);
}

bool ReFSDriver::ReFSIterator::Next() {
  Clear();
  while (std::optional<Row> row = tree_->Next()) {
    if (row->key.size() < 6 || LoadLe16(row->key.data()) != kNameEntry) continue;
    Take(*row);
    return true;
  }
  return false;
}

file_identifier* ReFSDriver::ReFSIterator::GetIdentifier() {
  if (!hasEntry) return nullptr;
  return new the_identifier(name.c_str(), nullptr, 0);
}

const std::uint8_t* ReFSDriver::ReFSIterator::DirInfo() const {
  if (!hasEntry || kind != kKindDirectory || value.size() < kDirectoryValueBytes) return nullptr;
  return value.data();
}

const std::uint8_t* ReFSDriver::ReFSIterator::FileInfo() const {
  if (!hasEntry || kind != kKindFile || value.size() < 8) return nullptr;
  const std::uint16_t s = LoadLe16(value.data() + 4);
  const std::uint32_t h = LoadLe32(value.data());
  const std::uint32_t room = directory->refs->Version() == 1 ? 116 : 128;
  if (s < 8 || h < std::uint32_t{s} + room || h > value.size()) return nullptr;
  return value.data() + s;
}

std::unique_ptr<ReFSDriver::BTreeIterator> ReFSDriver::ReFSIterator::AttributeTable() const {
  return std::make_unique<BTreeIterator>(directory->refs, value, directory->treeId);
}

std::optional<ReFSDriver::Row> ReFSDriver::ReFSIterator::FindDataStream(BTreeIterator& attributes) const {
  if (directory->refs->Version() == 1) return attributes.FindExact(AttributeKey(0x160, kDataStreamType));
  return attributes.FindEither(AttributeKey(0x178, kDataStreamType), AttributeKey(0x160, kDataStreamType));
}

std::uint32_t ReFSDriver::ReFSIterator::Attributes() const {
  if (const std::uint8_t* d = DirInfo()) return LoadLe32(d + 64);
  if (const std::uint8_t* f = FileInfo()) return LoadLe32(f + 32);
  return 0;
}

std::uint32_t ReFSDriver::ReFSIterator::ReparseTag() const {
  if (const std::uint8_t* d = DirInfo()) return LoadLe32(d + 68);
  if (const std::uint8_t* f = FileInfo()) return LoadLe32(f + (directory->refs->Version() == 1 ? 100 : 84));
  return 0;
}

std::int64_t ReFSDriver::ReFSIterator::Time(int which) const {
  std::uint64_t t = 0;
  if (const std::uint8_t* d = DirInfo())
    t = LoadLe64(d + 16 + 8 * which);
  else if (const std::uint8_t* f = FileInfo())
    t = LoadLe64(f + 8 * which);
  else
    return 0;
  return static_cast<std::int64_t>((t - kFileTime1970) / 10000);
}

std::int64_t ReFSDriver::ReFSIterator::CreationTime() { return Time(0); }
std::int64_t ReFSDriver::ReFSIterator::ModificationTime() { return Time(1); }
std::int64_t ReFSDriver::ReFSIterator::StatusChangeTime() { return Time(2); }
std::int64_t ReFSDriver::ReFSIterator::AccessTime() { return Time(3); }

int ReFSDriver::ReFSIterator::DOSAttributes() {
  if (DirInfo()) return static_cast<int>((Attributes() & ~kAttrDirectoryIndex) | kAttrDirectory);
  if (FileInfo()) return static_cast<int>(Attributes());
  return 0;
}

int ReFSDriver::ReFSIterator::FileType() {
  if (DirInfo()) {
    if (!(Attributes() & kAttrReparse)) return FileType::kDirectory;
    const std::uint32_t tag = ReparseTag();
    if (tag == kTagSymlink) return FileType::kSymLinkDir;
    if (tag == kTagSocketLike) return 154;
    if (tag & kTagNameSurrogate) return 150;
    return FileType::kDirectory;
  }
  if (FileInfo() && (Attributes() & kAttrReparse) && ReparseTag() == kTagSymlink) return FileType::kSymLinkFile;
  return FileType::kRegular;
}

std::uint64_t ReFSDriver::ReFSIterator::InodeId() {
  if (DirInfo()) return ComposeInodeId(DirectoryID(), 0);
  if (const std::uint8_t* f = FileInfo()) return ComposeInodeId(LoadLe64(f + 40), LoadLe64(f + 48));
  return 0;
}

std::uint64_t ReFSDriver::ReFSIterator::DirectoryID() {
  const std::uint8_t* d = DirInfo();
  if (!d) filesys::Raise(CORVANE_HERE, Msg::Id::FileNotFound);
  // Version 1 keeps the object id at the value's start.
  return LoadLe64(d + (directory->refs->Version() == 1 ? 0 : 8));
}

void ReFSDriver::ReFSIterator::LoadStreamSizes() {
  if (streamSizesLoaded_) return;
  streamSizesLoaded_ = true;
  const std::uint8_t* info = FileInfo();
  if (!info) return;
  if (directory->refs->Version() == 1) {
    // Version 1 keeps the sizes in the standard information.
    size_ = LoadLe64(info + 64);
    sizeOnDisk_ = LoadLe64(info + 72);
    return;
  }
  std::unique_ptr<BTreeIterator> attributes = AttributeTable();
  std::optional<Row> row = FindDataStream(*attributes);
  if (!row || !StreamInfoValid(row->value)) return;
  const std::uint8_t* e = row->value.data() + LoadLe16(row->value.data() + 4);
  size_ = LoadLe64(e + 20);
  sizeOnDisk_ = LoadLe64(e + 12);
}

std::uint64_t ReFSDriver::ReFSIterator::Size() {
  LoadStreamSizes();
  return size_;
}

std::uint64_t ReFSDriver::ReFSIterator::SizeOnDisk() {
  LoadStreamSizes();
  return sizeOnDisk_;
}

FileSystemDriver::FileObject* ReFSDriver::ReFSIterator::OpenFile() {
  if (!FileInfo()) filesys::Raise(CORVANE_HERE, Msg::Id::FileOpenError);
  std::unique_ptr<BTreeIterator> attributes = AttributeTable();
  std::optional<Row> row = FindDataStream(*attributes);
  if (!row) filesys::Raise(CORVANE_HERE, Msg::Id::FileOpenError);
  return directory->refs->MakeFile(row->value, directory->treeId);
}

std::uint64_t ReFSDriver::ReFSIterator::StartSector() {
  std::unique_ptr<FileObject> file(OpenFile());
  return static_cast<StreamFile*>(file.get())->GetStartSector();
}

std::u16string ReFSDriver::ReFSIterator::SymbolicLinkTarget() {
  if (!linkLoaded_) {
    linkTarget_ = ComputeLinkTarget();
    linkLoaded_ = true;
  }
  return linkTarget_;
}

std::u16string ReFSDriver::ReFSIterator::ComputeLinkTarget() {
  if (!(Attributes() & kAttrReparse)) return {};
  const std::uint32_t tag = ReparseTag();
  std::unique_ptr<BTreeIterator> table;
  if (DirInfo() && (tag == kTagSymlink || tag == kTagJunction)) {
    DirectoryHold hold(directory->driver->GetDirectory(DirectoryID()));
    table = static_cast<ReFSDirectory*>(hold.get())->GetDirectoryBTree();
  } else if (FileInfo() && tag == kTagSymlink) {
    table = AttributeTable();
  } else {
    return {};
  }
  const bool symlink = tag == kTagSymlink;
  std::optional<Row> row = table->FindExact(AttributeKey(symlink ? kStreamSymlinkWord : kStreamJunctionWord, kReparseType));
  if (!row) return {};
  const std::span<const std::uint8_t> v = row->value;
  if (v.size() < 12) return {};
  const std::uint32_t d = LoadLe32(v.data() + 4);
  const std::uint32_t q = LoadLe32(v.data() + 8);
  if (q < 12 || q > v.size() || d > v.size() - q) return {};
  const std::uint8_t* data = v.data() + q;
  const std::uint32_t pathAt = symlink ? 20 : 16;
  if (d < pathAt || LoadLe32(data) != tag) return {};
  const std::uint16_t nameAt = LoadLe16(data + 8);
  const std::uint16_t nameBytes = LoadLe16(data + 10);
  if (std::uint64_t{pathAt} + nameAt + nameBytes > d) return {};
  std::u16string target(nameBytes / 2, u'\0');
  for (std::size_t i = 0; i < target.size(); ++i) target[i] = LoadLe16(data + pathAt + nameAt + 2 * i);
  target.resize(std::min(target.size(), target.find(u'\0')));
  const bool relative = symlink && (LoadLe32(data + 16) & kSymlinkRelative) != 0;
  return LinkTargetText(std::move(target), relative);
}

// ---------------------------------------------------------------------------
// Files

ReFSDriver::StreamFile::StreamFile(std::span<const std::uint8_t> stream) {
  if (!StreamInfoValid(stream)) Corrupted(CORVANE_HERE);
  const std::uint8_t* e = stream.data() + LoadLe16(stream.data() + 4);
  size = LoadLe64(e + 20);
  validDataLength = LoadLe64(e + 28);
}

bool ReFSDriver::StreamFile::AnswerPastValidLength(std::uint32_t ss, std::uint64_t offset,
                                                   std::uint64_t& startSector, std::uint64_t& runLength) const {
  if (validDataLength < size && validDataLength % ss != 0) filesys::Raise(CORVANE_HERE, Msg::Id::FileNotSupported);
  if ((offset >> 63) != 0 || offset >= size || offset % ss != 0) filesys::Raise(CORVANE_HERE, Msg::Id::FileEndOfFile);
  if (offset < validDataLength) return false;
  startSector = kNoSector;
  runLength = (size - offset + ss - 1) / ss;
  return true;
}

ReFSDriver::ReFSFile::ReFSFile(ReFSDriver* driver, std::span<const std::uint8_t> stream)
    : StreamFile(stream), refs(driver) {
  chunkSectors = std::min<std::uint32_t>(driver->sectorsPerCluster, 16384 / driver->SectorSize());
  extents = std::make_unique<ExtentBTreeIterator>(driver, stream);
}


void ReFSDriver::ReFSFile::FindExtent(std::uint64_t cluster) {
  if (haveExtent && cluster >= extentFirst && cluster < extentEnd) return;
  const bool following = haveExtent && cluster == extentEnd;
  haveExtent = false;
  std::optional<std::span<const std::uint8_t>> record;
  if (cluster == 0) {
    extents->Reset();
    record = extents->NextRecord();
  } else if (following) {
    record = extents->NextRecord();
  } else {
    record = extents->FindCluster(cluster);
  }
  if (!record) Corrupted(CORVANE_HERE);
  const std::uint8_t* r = record->data();
  const std::uint64_t first = LoadLe64(r + 12);
  const std::uint32_t count = LoadLe32(r + 20);
  // A stepped record must start at the cluster; a found one holds it. The
  // extent's byte range must be expressible.
  const std::uint64_t cb = refs->ClusterBytes();
  if (count == 0 || first > std::numeric_limits<std::uint64_t>::max() / cb - count) Corrupted(CORVANE_HERE);
  if (first != cluster && (cluster == 0 || following || cluster < first || cluster - first >= count))
    Corrupted(CORVANE_HERE);
  const std::uint16_t flags = LoadLe16(r + 8);
  currentStart = 0;
  allocated = (flags & kExtentAllocated) != 0;
  if (allocated) {
    const std::uint32_t cpc = refs->clustersPerContainer;
    const std::uint64_t v = LoadLe64(r);
    const std::uint64_t q = v / cpc;
    if (q % 2 != 0 || q < 4 || q / 2 >= refs->containerCount || count > cpc - v % cpc) Corrupted(CORVANE_HERE);
    currentStart = (refs->containerTable[q / 2] + v % cpc) * refs->sectorsPerCluster;
  }
  currentExtent.assign(record->begin(), record->end());
  extentFirst = first;
  extentEnd = first + count;
  haveExtent = true;
}

std::uint64_t ReFSDriver::ReFSFile::GetStartSector() {
  if (size == 0 || validDataLength == 0) filesys::Raise(CORVANE_HERE, Msg::Id::FileNotSupported);
  FindExtent(0);
  return currentStart;
}

void ReFSDriver::ReFSFile::Read(void* buffer, std::uint64_t offset, std::uint32_t count, std::uint32_t& done) {
  if (offset >= size || count == 0 || (offset >> 63) != 0) return;
  auto* out = static_cast<std::uint8_t*>(buffer);
  const std::uint64_t n = std::min<std::uint64_t>(count, size - offset);
  const std::uint32_t ss = refs->SectorSize();
  const std::uint64_t cb = refs->ClusterBytes();
  const std::uint64_t chunkBytes = std::uint64_t{chunkSectors} * ss;
  std::uint64_t got = 0;
  while (got < n) {
    const std::uint64_t at = offset + got;
    if (at >= validDataLength) {
      std::memset(out + got, 0, n - got);
      got = n;
      break;
    }
    FindExtent(at / cb);
    const std::uint64_t extentEndByte = extentEnd * cb;  // fits: FindExtent checked it
    std::uint64_t take = 0;
    if (!allocated) {
      take = std::min(n - got, extentEndByte - at);
      take = std::min(take, validDataLength - at);
      std::memset(out + got, 0, take);
    } else {
      const std::uint64_t k = (at / ss - extentFirst * refs->sectorsPerCluster) / chunkSectors;
      const std::uint64_t chunkStartByte = extentFirst * cb + k * chunkBytes;
      std::vector<std::uint8_t> copy;
      Buffer chunk = refs->ReadSectors(currentStart + k * chunkSectors, chunkSectors, copy);
      const std::uint8_t* data = copy.empty() ? chunk.Data() : copy.data();
      const std::uint16_t flags = LoadLe16(currentExtent.data() + 8);
      if (flags == kExtentCrc32c || flags == kExtentCrc64) {
        const std::uint32_t width = flags == kExtentCrc32c ? 4 : 8;
        const std::uint64_t entry = 24 + k * width;
        if (entry + width > LoadLe16(currentExtent.data() + 10)) Corrupted(CORVANE_HERE);
        const std::uint64_t expected = width == 4 ? LoadLe32(currentExtent.data() + entry)
                                                  : LoadLe64(currentExtent.data() + entry);
        const std::uint64_t sum = refs->RememberedChecksum(chunk, {data, chunkBytes},
                                                           width == 4 ? kDescCrc32c : kDescCrc64, width);
        if (sum != expected) Corrupted(CORVANE_HERE);
      } else if (flags != kExtentPlain) {
        Corrupted(CORVANE_HERE);
      }
      take = std::min({chunkBytes - (at - chunkStartByte), n - got, validDataLength - at});
      std::memcpy(out + got, data + (at - chunkStartByte), take);
    }
    got += take;
  }
  done += static_cast<std::uint32_t>(got);
}

void ReFSDriver::ReFSFile::GetPhysLocation(std::uint64_t offset, std::uint64_t& startSector,
                                           std::uint64_t& runLength) {
  const std::uint32_t ss = refs->SectorSize();
  if (AnswerPastValidLength(ss, offset, startSector, runLength)) return;
  auto sectorsUpTo = [&](std::uint64_t end) { return (end - offset + ss - 1) / ss; };
  const std::uint64_t cb = refs->ClusterBytes();
  FindExtent(offset / cb);
  if (!allocated) {
    startSector = kNoSector;
    runLength = sectorsUpTo(std::min(extentEnd * cb, size));
    return;
  }
  const std::uint64_t sectorInExtent = offset / ss - extentFirst * refs->sectorsPerCluster;
  startSector = currentStart + sectorInExtent;
  const std::uint64_t left = (extentEnd - extentFirst) * refs->sectorsPerCluster - sectorInExtent;
  runLength = std::min(sectorsUpTo(std::min(validDataLength, size)), left);
}
