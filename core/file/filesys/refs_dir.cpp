// ReFS version 3 directories, entries and files: name lookup through the
// upper-case table, the attributes of name entries, link targets from reparse
// rows, and file data read chunk by chunk through the extent tree with the
// chunk checksums checked.
#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "core/codec/le.h"
#include "core/codec/refs/refs_tree.h"
#include "core/file/filesys/filesys_errors.h"
#include "core/file/filesys/refs_internal.h"
#include "core/file/filesys/refs.h"

namespace refs_layout = Codec::Refs;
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
constexpr std::size_t kDirectoryValueBytes = refs_layout::DirectoryValueView::kSize;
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
// FILETIME value of 1970-01-01: the 100-nanosecond ticks since 1601 that Time subtracts.
constexpr std::uint64_t kFileTime1970 = 116444736000000000ull;
// A single bit, tested on its own to tell a stored extent from a hole. The three values below are
// whole flag words that contain it (0x50, 0xD0 and 0x150), and Read compares them for equality.
constexpr std::uint16_t kExtentAllocated = 0x10;
constexpr std::uint16_t kExtentPlain = 0x50;
constexpr std::uint16_t kExtentCrc32c = 0xD0;
constexpr std::uint16_t kExtentCrc64 = 0x150;
constexpr std::uint64_t kNoSector = ~0ull;

// A 14-byte attribute-table key: word, zero, attribute type, zero.
std::array<std::uint8_t, refs_layout::AttributeKeyView::kSize> AttributeKey(std::uint32_t word, std::uint32_t type) {
  // Zero-filled first, because FindExact and FindEither compare keys byte for byte: the parts not
  // set below must be zero.
  std::array<std::uint8_t, refs_layout::AttributeKeyView::kSize> key{};
  const refs_layout::AttributeKeyView view(key);
  view.SetWord(word);
  view.SetType(type);
  return key;
}

// The entry type of a directory row's key (at least its 4-byte head).
std::uint16_t EntryType(std::span<const std::uint8_t> key) {
  // Reads the head without a length check, so the caller has to test the key size first.
  return Codec::ViewOver<refs_layout::ConstEntryKeyView>(key.data()).EntryType();
}

// Orders rows by entry type, then by upper-cased name unit by unit, then by length. This has to be
// the order the rows are stored in, or the descent takes the wrong branch. The wanted name is
// upper-cased once in the constructor, the row's name on each comparison.
class FileNameComparison : public ReFSDriver::Comparison {
 public:
  FileNameComparison(const ReFSDriver* driver, const std::u16string& name) : driver_(driver) {
    for (char16_t c : name) name_.push_back(driver->Upcase(c));
  }
  int operator()(std::span<const std::uint8_t> key) const override {
    if (key.size() < refs_layout::EntryKeyView::kSize) Corrupted(CORVANE_HERE);
    const std::uint16_t type = EntryType(key);
    // Rows of another type are ordered by type alone: against a 0x10 row the wanted name counts as
    // greater (1), against a 0x40 row as smaller (-1).
    if (type != kNameEntry) return type < kNameEntry ? 1 : -1;
    const std::size_t rowLength = (key.size() - refs_layout::kEntryKeyNameOffset) / 2;
    const std::size_t n = std::min(rowLength, name_.size());
    for (std::size_t i = 0; i < n; ++i) {
      const int row = driver_->Upcase(refs_layout::EntryKeyNameUnit(key.data(), i));
      // The subtraction is done in int, so two 16-bit units cannot wrap and the sign gives the
      // order.
      const int d = int{name_[i]} - row;
      if (d != 0) return d;
    }
    // With the common part equal, the shorter name sorts first: "ab" against the row "ABC"
    // compares two equal units, then answers -1 because 2 < 3.
    return name_.size() == rowLength ? 0 : (name_.size() < rowLength ? -1 : 1);
  }

 private:
  const ReFSDriver* driver_;
  std::u16string name_;
};

// Matches on the entry type alone, whatever else the key holds; GetDirectoryBTree checks the rest
// of the key of the row it gets.
class DirectorySelfComparison : public ReFSDriver::Comparison {
 public:
  int operator()(std::span<const std::uint8_t> key) const override {
    if (key.size() < refs_layout::EntryKeyView::kSize) Corrupted(CORVANE_HERE);
    const std::uint16_t type = EntryType(key);
    return type == kSelfEntry ? 0 : (type < kSelfEntry ? 1 : -1);
  }
};


// Returns the name in its stored letter case; upper-casing is used for comparing, not for what
// callers see.
std::u16string KeyName(std::span<const std::uint8_t> key) {
  return Codec::LoadUtf16Le(key.data() + refs_layout::kEntryKeyNameOffset,
                            (key.size() - refs_layout::kEntryKeyNameOffset) / 2);
}

// The stream information offset e of a data stream value, checked.
bool StreamInfoValid(std::span<const std::uint8_t> v) {
  if (v.size() < refs_layout::ValueHeadView::kSize) return false;
  const auto head = Codec::ViewOver<refs_layout::ConstValueHeadView>(v.data());
  const std::uint16_t e = head.RecordOffset();
  // Two separate limits: the record must lie within the size the value declares and also within
  // the bytes really present. With e = 8 the declared size must be at least 52.
  return e >= refs_layout::ValueHeadView::kSize && std::uint64_t{e} + 44 <= head.TotalSize() &&
         std::uint64_t{e} + refs_layout::StreamInformationView::kSize <= v.size();
}

// The stream information of a data stream value that StreamInfoValid accepted.
refs_layout::ConstStreamInformationView StreamInformation(std::span<const std::uint8_t> v) {
  const std::uint16_t e = Codec::ViewOver<refs_layout::ConstValueHeadView>(v.data()).RecordOffset();
  return Codec::ViewOver<refs_layout::ConstStreamInformationView>(v.data() + e);
}

// "\??\C:" -> "C:\"; "\??\Volume{...}\x" -> "\\?\Volume{...}\x"; a relative
// link as stored; an absolute one without the prefix has no target.
std::u16string LinkTargetText(std::u16string name, bool relative) {
  if (relative) return name;
  // rfind with position 0 can match at the start only, so this is a "starts with" test.
  if (name.rfind(u"\\??\\", 0) != 0) return {};
  name.erase(0, 4);
  auto isDrive = [](std::u16string_view s) {
    return s.size() == 2 && s[1] == u':' && ((s[0] >= u'A' && s[0] <= u'Z') || (s[0] >= u'a' && s[0] <= u'z'));
  };
  // A bare "C:" would mean the current directory of that drive, so the root's backslash is added.
  if (isDrive(name)) return name + u"\\";
  // Without a backslash, find gives npos and the whole name is the first component. "C:\dir" is
  // returned as it is, while "UNC\server\share" becomes "\\?\UNC\server\share".
  const std::u16string_view first = std::u16string_view(name).substr(0, name.find(u'\\'));
  if (!isDrive(first)) name.insert(0, u"\\\\?\\");
  return name;
}

}  // namespace

// ---------------------------------------------------------------------------
// Directories

ReFSDriver::ReFSDirectory::ReFSDirectory(ReFSDriver* driver, std::uint64_t id)
    : ReadOnlyDirectory(driver), refs(driver) {
  // The id stays as the caller gave it, 0 for the root, while treeId holds the real object number
  // that the tree's nodes are checked and opened with.
  this->id = id;
  treeId = id == 0 ? kRootDirectory : id;
  // Raises when the object table lacks the object, so construction fails for an unknown id.
  rootReference = driver->FindTreeRoot(treeId);
}

// Finds the directory's own row and opens the tree embedded in its value. The result does not
// depend on the local `table`, because the new iterator copies the embedded root.
std::unique_ptr<ReFSDriver::BTreeIterator> ReFSDriver::ReFSDirectory::GetDirectoryBTree() {
  BTreeIterator table(refs, rootReference, false, treeId);
  std::optional<Row> row = table.Find(DirectorySelfComparison());
  // The comparison accepted the row by type alone; the key must also be just the bare head with
  // kind 0.
  if (!row || row->key.size() != refs_layout::EntryKeyView::kSize ||
      Codec::ViewOver<refs_layout::ConstEntryKeyView>(row->key.data()).Kind() != 0)
    Corrupted(CORVANE_HERE);
  return std::make_unique<BTreeIterator>(refs, row->value, treeId);
}

FileSystemDriver::IteratorObject* ReFSDriver::ReFSDirectory::GetIterator(const file_identifier* entry) {
  const auto* the = dynamic_cast<const the_identifier*>(entry);
  // An identifier that does not come from a name-based driver cannot name an entry here, so it
  // counts as not found.
  if (!the) filesys::Raise(CORVANE_HERE, Msg::Id::FileNotFound);
  return GetIterator(std::u16string(the->Name()));
}

FileSystemDriver::IteratorObject* ReFSDriver::ReFSDirectory::GetIterator(const std::u16string& name) {
  // Held by a unique_ptr until the search has succeeded, so a raise in Find does not leak the
  // iterator. The caller then owns the released pointer.
  auto it = std::make_unique<ReFSIterator>(this);
  it->Find(name);
  return it.release();
}

FileSystemDriver::IteratorObject* ReFSDriver::ReFSDirectory::GetIterator() {
  auto it = std::make_unique<ReFSIterator>(this);
  // An empty directory gives null. Otherwise the iterator already stands on the first entry, and a
  // caller that calls Next before reading would skip it.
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
  // The entry is opened through the directory stored in the iterator, not through this object.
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
  // The iterator uses the directory's driver, root reference and tree id later on, so it holds a
  // reference until its destructor.
  directory->AddReference();
  tree_ = std::make_unique<BTreeIterator>(dir->refs, dir->rootReference, false, dir->treeId);
}

ReFSDriver::ReFSIterator::~ReFSIterator() {
  // Released by hand because a member is otherwise destroyed after the destructor's body, which
  // here would be after the directory reference is dropped.
  tree_.reset();
  directory->DropReference();
}

// Forgets the current entry but leaves the tree position alone. The two "loaded" flags must be
// reset with it, or the next entry would answer with the previous one's sizes and link target.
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

// Copies the name and value, since the row's spans are valid only until the tree iterator moves.
// The key must have at least its 4-byte head, which both callers ensure before they get here.
void ReFSDriver::ReFSIterator::Take(const Row& row) {
  hasEntry = true;
  kind = Codec::ViewOver<refs_layout::ConstEntryKeyView>(row.key.data()).Kind();
  value.assign(row.value.begin(), row.value.end());
  name = KeyName(row.key);
}

void ReFSDriver::ReFSIterator::Find(const std::u16string& wanted) {
  // Cleared before the checks, so a failed search leaves no entry instead of the former one.
  Clear();
  if (wanted.empty()) filesys::Raise(CORVANE_HERE, Msg::Id::FileNotFound);
  std::optional<Row> row = tree_->Find(FileNameComparison(directory->refs, wanted));
  if (!row) filesys::Raise(CORVANE_HERE, Msg::Id::FileNotFound);
  Take(*row);
}

bool ReFSDriver::ReFSIterator::Next() {
  Clear();
  while (std::optional<Row> row = tree_->Next()) {
    // A name row needs the head plus at least one UTF-16 unit. The size test comes first because
    // EntryType reads the head unchecked; other row types, such as the directory's own 0x10 row,
    // are passed over.
    if (row->key.size() < refs_layout::EntryKeyView::kSize + 2 || EntryType(row->key) != kNameEntry) continue;
    Take(*row);
    return true;
  }
  return false;
}

file_identifier* ReFSDriver::ReFSIterator::GetIdentifier() {
  if (!hasEntry) return nullptr;
  // Allocates a new identifier on each call and keeps no pointer to it, so the caller owns the
  // result.
  return new the_identifier(name.c_str(), nullptr, 0);
}

// The null answer doubles as the test for "not a usable directory entry". DirInfo and FileInfo ask
// for different kinds, so at most one of them is non-null. The pointer goes into `value` and ends
// with the next Clear.
const std::uint8_t* ReFSDriver::ReFSIterator::DirInfo() const {
  if (!hasEntry || kind != kKindDirectory || value.size() < kDirectoryValueBytes) return nullptr;
  return value.data();
}

const std::uint8_t* ReFSDriver::ReFSIterator::FileInfo() const {
  if (!hasEntry || kind != kKindFile || value.size() < refs_layout::ValueHeadView::kSize) return nullptr;
  const auto head = Codec::ViewOver<refs_layout::ConstValueHeadView>(value.data());
  const std::uint16_t s = head.RecordOffset();
  const std::uint32_t h = head.TotalSize();
  // The smallest record accepted, by version. The assertion below keeps the shared view within the
  // smaller of the two, so its fields can be read for both versions.
  const std::uint32_t room = directory->refs->Version() == 1 ? 116 : 128;
  static_assert(refs_layout::FileInformationView::kSize <= 116);
  // The record must start after the value's head and fit in the declared size, which must fit in
  // the bytes held. In version 3 a record at s = 8 needs a declared size of at least 136, in
  // version 1 at least 124.
  if (s < refs_layout::ValueHeadView::kSize || h < std::uint32_t{s} + room || h > value.size()) return nullptr;
  return value.data() + s;
}

std::unique_ptr<ReFSDriver::BTreeIterator> ReFSDriver::ReFSIterator::AttributeTable() const {
  // A file entry's value is itself an embedded tree root. The iterator copies it, so the table
  // stays usable after the entry changes.
  return std::make_unique<BTreeIterator>(directory->refs, value, directory->treeId);
}

// The returned row points into the nodes of `attributes`, so the caller must keep that iterator
// alive, and unmoved, while it uses the row.
std::optional<ReFSDriver::Row> ReFSDriver::ReFSIterator::FindDataStream(BTreeIterator& attributes) const {
  if (directory->refs->Version() == 1) return attributes.FindExact(AttributeKey(0x160, kDataStreamType));
  return attributes.FindEither(AttributeKey(0x178, kDataStreamType), AttributeKey(0x160, kDataStreamType));
}

std::uint32_t ReFSDriver::ReFSIterator::Attributes() const {
  if (const std::uint8_t* d = DirInfo()) return Codec::ViewOver<refs_layout::ConstDirectoryValueView>(d).Attributes();
  if (const std::uint8_t* f = FileInfo()) return Codec::ViewOver<refs_layout::ConstFileInformationView>(f).Attributes();
  return 0;
}

std::uint32_t ReFSDriver::ReFSIterator::ReparseTag() const {
  if (const std::uint8_t* d = DirInfo()) return Codec::ViewOver<refs_layout::ConstDirectoryValueView>(d).ReparseTag();
  if (const std::uint8_t* f = FileInfo()) {
    const auto info = Codec::ViewOver<refs_layout::ConstFileInformationView>(f);
    return directory->refs->Version() == 1 ? info.ReparseTagV1() : info.ReparseTag();
  }
  return 0;
}

std::int64_t ReFSDriver::ReFSIterator::Time(int which) const {
  std::uint64_t t = 0;
  if (const std::uint8_t* d = DirInfo())
    t = Codec::ViewOver<refs_layout::ConstDirectoryValueView>(d).Time(static_cast<std::size_t>(which));
  else if (const std::uint8_t* f = FileInfo())
    t = Codec::ViewOver<refs_layout::ConstFileInformationView>(f).Time(static_cast<std::size_t>(which));
  else
    return 0;
  // Turns 100-nanosecond ticks into milliseconds since 1970: 116444736010000000 gives 10000000 /
  // 10000 = 1000, one second after the epoch.
  return static_cast<std::int64_t>((t - kFileTime1970) / 10000);
}

std::int64_t ReFSDriver::ReFSIterator::CreationTime() { return Time(0); }
std::int64_t ReFSDriver::ReFSIterator::ModificationTime() { return Time(1); }
std::int64_t ReFSDriver::ReFSIterator::StatusChangeTime() { return Time(2); }
std::int64_t ReFSDriver::ReFSIterator::AccessTime() { return Time(3); }

int ReFSDriver::ReFSIterator::DOSAttributes() {
  // Replaces the on-disk directory flag by the DOS one: 0x10000002 becomes 0x12, a hidden
  // directory.
  if (DirInfo()) return static_cast<int>((Attributes() & ~kAttrDirectoryIndex) | kAttrDirectory);
  if (FileInfo()) return static_cast<int>(Attributes());
  return 0;
}

int ReFSDriver::ReFSIterator::FileType() {
  if (DirInfo()) {
    if (!(Attributes() & kAttrReparse)) return FileType::kDirectory;
    const std::uint32_t tag = ReparseTag();
    // The exact tags are tested before the name-surrogate bit because 0xA000000C has that bit too
    // and would otherwise end as 150. A junction, 0xA0000003, has no test of its own and does get
    // 150.
    if (tag == kTagSymlink) return FileType::kSymLinkDir;
    if (tag == kTagSocketLike) return 154;
    if (tag & kTagNameSurrogate) return 150;
    return FileType::kDirectory;
  }
  // For files the symbolic link tag alone makes a difference; other reparse points, and entries
  // whose value is too short, count as regular files.
  if (FileInfo() && (Attributes() & kAttrReparse) && ReparseTag() == kTagSymlink) return FileType::kSymLinkFile;
  return FileType::kRegular;
}

std::uint64_t ReFSDriver::ReFSIterator::InodeId() {
  if (DirInfo()) return ComposeInodeId(DirectoryID(), 0);
  if (const std::uint8_t* f = FileInfo()) {
    const auto info = Codec::ViewOver<refs_layout::ConstFileInformationView>(f);
    return ComposeInodeId(info.IdHigh(), info.IdLow());
  }
  return 0;
}

std::uint64_t ReFSDriver::ReFSIterator::DirectoryID() {
  const std::uint8_t* d = DirInfo();
  // This also makes FindSubdir report "not found" when the name exists but belongs to a file.
  if (!d) filesys::Raise(CORVANE_HERE, Msg::Id::FileNotFound);
  // Version 1 keeps the object id at the value's start.
  const auto info = Codec::ViewOver<refs_layout::ConstDirectoryValueView>(d);
  return directory->refs->Version() == 1 ? info.ObjectIdV1() : info.ObjectId();
}

void ReFSDriver::ReFSIterator::LoadStreamSizes() {
  if (streamSizesLoaded_) return;
  // Set before the lookup, so an entry without a usable data stream answers 0 from then on without
  // another search.
  streamSizesLoaded_ = true;
  const std::uint8_t* info = FileInfo();
  if (!info) return;
  if (directory->refs->Version() == 1) {
    // Version 1 keeps the sizes in the standard information.
    const auto v1 = Codec::ViewOver<refs_layout::ConstFileInformationView>(info);
    size_ = v1.SizeV1();
    sizeOnDisk_ = v1.SizeOnDiskV1();
    return;
  }
  std::unique_ptr<BTreeIterator> attributes = AttributeTable();
  std::optional<Row> row = FindDataStream(*attributes);
  // A missing or malformed stream leaves both sizes at 0 instead of raising, so a listing can go
  // on; opening such a file does raise.
  if (!row || !StreamInfoValid(row->value)) return;
  const auto stream = StreamInformation(row->value);
  size_ = stream.Size();
  sizeOnDisk_ = stream.SizeOnDisk();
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
  // The row's bytes belong to `attributes`, which is destroyed on return. A file object must
  // therefore copy what it needs, as ReFSFile does with the sizes and the embedded extent root.
  return directory->refs->MakeFile(row->value, directory->treeId);
}

std::uint64_t ReFSDriver::ReFSIterator::StartSector() {
  std::unique_ptr<FileObject> file(OpenFile());
  // The cast requires that MakeFile, overridden or not, returns a StreamFile.
  return static_cast<StreamFile*>(file.get())->GetStartSector();
}

std::u16string ReFSDriver::ReFSIterator::SymbolicLinkTarget() {
  if (!linkLoaded_) {
    linkTarget_ = ComputeLinkTarget();
    // Set after the computation, so an empty target is remembered too, while a raise leaves the
    // next call to try again.
    linkLoaded_ = true;
  }
  return linkTarget_;
}

std::u16string ReFSDriver::ReFSIterator::ComputeLinkTarget() {
  if (!(Attributes() & kAttrReparse)) return {};
  const std::uint32_t tag = ReparseTag();
  std::unique_ptr<BTreeIterator> table;
  if (DirInfo() && (tag == kTagSymlink || tag == kTagJunction)) {
    // A directory's reparse row is in its own attribute table, so the directory has to be opened
    // by id; a file's is in the entry's value. The hold ends with this block, but the table holds
    // a copy of its root and no pointer to the directory.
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
  if (v.size() < refs_layout::ReparseValueView::kSize) return {};
  const auto reparse = Codec::ViewOver<refs_layout::ConstReparseValueView>(v.data());
  const std::uint32_t d = reparse.DataLength();
  const std::uint32_t q = reparse.DataOffset();
  // The offset is checked before the subtraction, which therefore cannot wrap: in a 100-byte value
  // with q = 40, d may be at most 60.
  if (q < refs_layout::ReparseValueView::kSize || q > v.size() || d > v.size() - q) return {};
  const std::uint8_t* data = v.data() + q;
  const std::uint32_t pathAt = symlink ? refs_layout::kLinkPathOffset : refs_layout::kJunctionPathOffset;
  // A junction's data is shorter than the link view: read its tag and name
  // fields only once the data reach the path buffer.
  if (d < pathAt) return {};
  // Only the bytes before the path buffer are copied, and the rest of the view stays zero.
  std::array<std::uint8_t, refs_layout::ReparseLinkView::kSize> head{};
  std::memcpy(head.data(), data, pathAt);
  const refs_layout::ConstReparseLinkView link(head);
  // The tag inside the reparse data must agree with the one in the entry, which chose the key and
  // the layout used here.
  if (link.Tag() != tag) return {};
  const std::uint16_t nameAt = link.NameOffset();
  const std::uint16_t nameBytes = link.NameBytes();
  // The name offset counts from the path buffer, not from the start of the data. The sum is done
  // in 64 bits.
  if (std::uint64_t{pathAt} + nameAt + nameBytes > d) return {};
  std::u16string target = Codec::LoadUtf16Le(data + pathAt + nameAt, nameBytes / 2);
  // Cuts the name at its first null unit. Without one, find gives npos and the minimum leaves the
  // size as it is.
  target.resize(std::min(target.size(), target.find(u'\0')));
  const bool relative = symlink && (link.SymlinkFlags() & kSymlinkRelative) != 0;
  return LinkTargetText(std::move(target), relative);
}

// ---------------------------------------------------------------------------
// Files

ReFSDriver::StreamFile::StreamFile(std::span<const std::uint8_t> stream) {
  if (!StreamInfoValid(stream)) Corrupted(CORVANE_HERE);
  const auto info = StreamInformation(stream);
  size = info.Size();
  validDataLength = info.ValidDataLength();
}

bool ReFSDriver::StreamFile::AnswerPastValidLength(std::uint32_t ss, std::uint64_t offset,
                                                   std::uint64_t& startSector, std::uint64_t& runLength) const {
  // A run cannot end inside a sector, so a valid length such as 1000 in a 2000-byte file with
  // 512-byte sectors has no answer. When the valid length equals the size, nothing follows it and
  // alignment does not matter.
  if (validDataLength < size && validDataLength % ss != 0) filesys::Raise(CORVANE_HERE, Msg::Id::FileNotSupported);
  if ((offset >> 63) != 0 || offset >= size || offset % ss != 0) filesys::Raise(CORVANE_HERE, Msg::Id::FileEndOfFile);
  if (offset < validDataLength) return false;
  startSector = kNoSector;
  // Rounded up to cover a partial last sector: size 5000, offset 4096 and 512-byte sectors give
  // (904 + 511) / 512 = 2.
  runLength = (size - offset + ss - 1) / ss;
  return true;
}

ReFSDriver::ReFSFile::ReFSFile(ReFSDriver* driver, std::span<const std::uint8_t> stream)
    : StreamFile(stream), refs(driver) {
  // A chunk is one cluster or 16 KiB, whichever is smaller. With 512-byte sectors, a 4 KiB cluster
  // gives 8 sectors and a 64 KiB cluster gives 32.
  chunkSectors = std::min<std::uint32_t>(driver->sectorsPerCluster, 16384 / driver->SectorSize());
  // The same value that holds the stream sizes is also the embedded root of the extent tree.
  extents = std::make_unique<ExtentBTreeIterator>(driver, stream);
}


void ReFSDriver::ReFSFile::FindExtent(std::uint64_t cluster) {
  if (haveExtent && cluster >= extentFirst && cluster < extentEnd) return;
  // Worked out before haveExtent is cleared. That flag stays false until the new extent has passed
  // its checks, so after a raise the next call does not rely on the old extent or on the tree
  // position.
  const bool following = haveExtent && cluster == extentEnd;
  haveExtent = false;
  std::optional<std::span<const std::uint8_t>> record;
  // Sequential reading steps from record to record; a search from the root is needed only for a
  // jump to a cluster other than 0.
  if (cluster == 0) {
    extents->Reset();
    record = extents->NextRecord();
  } else if (following) {
    record = extents->NextRecord();
  } else {
    record = extents->FindCluster(cluster);
  }
  if (!record) Corrupted(CORVANE_HERE);
  const auto extent = Codec::ViewOver<refs_layout::ConstExtentRecordView>(record->data());
  const std::uint64_t first = extent.FirstCluster();
  const std::uint32_t count = extent.ClusterCount();
  // A stepped record must start at the cluster; a found one holds it. The
  // extent's byte range must be expressible.
  const std::uint64_t cb = refs->ClusterBytes();
  // Guarantees that (first + count) * cb fits in 64 bits, which the byte arithmetic in Read and
  // GetPhysLocation relies on.
  if (count == 0 || first > std::numeric_limits<std::uint64_t>::max() / cb - count) Corrupted(CORVANE_HERE);
  // A searched record may start before the cluster: first 8 with count 4 holds cluster 10, since 2
  // < 4. After a step or a restart the same record would be refused, because the start must match
  // exactly.
  if (first != cluster && (cluster == 0 || following || cluster < first || cluster - first >= count))
    Corrupted(CORVANE_HERE);
  const std::uint16_t flags = extent.Flags();
  currentStart = 0;
  allocated = (flags & kExtentAllocated) != 0;
  if (allocated) {
    const std::uint32_t cpc = refs->clustersPerContainer;
    const std::uint64_t v = extent.VirtualCluster();
    const std::uint64_t q = v / cpc;
    // Container numbers must be even and at least 4, and half the number indexes the table. With
    // 16384 clusters per container, virtual cluster 6 * 16384 + 5 gives q = 6 and physical cluster
    // containerTable[3] + 5. The extent may not cross the container's end, as the next container
    // can lie elsewhere on the disk.
    if (q % 2 != 0 || q < 4 || q / 2 >= refs->containerCount || count > cpc - v % cpc) Corrupted(CORVANE_HERE);
    currentStart = (refs->containerTable[q / 2] + v % cpc) * refs->sectorsPerCluster;
  }
  // Copied because the record's span ends when the tree iterator moves, while Read still needs the
  // chunk checksums stored behind the record's fixed part.
  currentExtent.assign(record->begin(), record->end());
  extentFirst = first;
  extentEnd = first + count;
  haveExtent = true;
}

std::uint64_t ReFSDriver::ReFSFile::GetStartSector() {
  if (size == 0 || validDataLength == 0) filesys::Raise(CORVANE_HERE, Msg::Id::FileNotSupported);
  FindExtent(0);
  // This is 0 when the first extent is not allocated.
  return currentStart;
}

void ReFSDriver::ReFSFile::Read(void* buffer, std::uint64_t offset, std::uint32_t count, std::uint32_t& done) {
  // Nothing is raised at or past the end; `done` simply stays as it was.
  if (offset >= size || count == 0 || (offset >> 63) != 0) return;
  auto* out = static_cast<std::uint8_t*>(buffer);
  const std::uint64_t n = std::min<std::uint64_t>(count, size - offset);
  const std::uint32_t ss = refs->SectorSize();
  const std::uint64_t cb = refs->ClusterBytes();
  const std::uint64_t chunkBytes = std::uint64_t{chunkSectors} * ss;
  std::uint64_t got = 0;
  while (got < n) {
    const std::uint64_t at = offset + got;
    // Bytes between the valid length and the size read as zeros, whatever the extents there hold.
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
      // Counts chunks from the extent's start. With 512-byte sectors, 8 per cluster and per chunk,
      // extentFirst = 2 and at = 13000: sector 25 - 16 = 9, so k = 1. That chunk starts at byte
      // 12288 and the wanted byte is 712 into it.
      const std::uint64_t k = (at / ss - extentFirst * refs->sectorsPerCluster) / chunkSectors;
      const std::uint64_t chunkStartByte = extentFirst * cb + k * chunkBytes;
      std::vector<std::uint8_t> copy;
      // The whole chunk is read even for a few bytes, because its checksum covers all of it.
      // `chunk` and `copy` must both outlive `data`, which points into one of them.
      Buffer chunk = refs->ReadSectors(currentStart + k * chunkSectors, chunkSectors, copy);
      const std::uint8_t* data = copy.empty() ? chunk.Data() : copy.data();
      const auto extent = Codec::ViewOver<refs_layout::ConstExtentRecordView>(currentExtent.data());
      const std::uint16_t flags = extent.Flags();
      if (flags == kExtentCrc32c || flags == kExtentCrc64) {
        const std::uint32_t width = flags == kExtentCrc32c ? 4 : 8;
        // The checksums follow the record's fixed part as an array of 4-byte (CRC-32C) or 8-byte
        // (CRC-64) values, one per chunk. An entry beyond the record's own length is refused.
        const std::uint64_t entry = refs_layout::ExtentRecordView::kSize + k * width;
        if (entry + width > extent.Length()) Corrupted(CORVANE_HERE);
        const std::uint64_t expected = refs_layout::ExtentChunkChecksum(currentExtent.data(), k, width);
        const std::uint64_t sum = refs->RememberedChecksum(chunk, {data, chunkBytes},
                                                           width == 4 ? kDescCrc32c : kDescCrc64, width);
        if (sum != expected) Corrupted(CORVANE_HERE);
      } else if (flags != kExtentPlain) {
        // An extent with the allocated bit but an unknown combination of flags is refused, since
        // it is not known how its data would be checked.
        Corrupted(CORVANE_HERE);
      }
      // Stops at the end of the chunk, the request or the valid data, whichever comes first. The
      // loop conditions keep all three above zero, so each pass makes progress.
      take = std::min({chunkBytes - (at - chunkStartByte), n - got, validDataLength - at});
      std::memcpy(out + got, data + (at - chunkStartByte), take);
    }
    got += take;
  }
  // Added to the caller's count, not assigned, so the caller must initialise it. When a chunk
  // fails its check the raise skips this line and the count stays unchanged.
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
    // A hole's run may go on past the valid length up to the file size, since that region has the
    // same all-ones answer.
    runLength = sectorsUpTo(std::min(extentEnd * cb, size));
    return;
  }
  const std::uint64_t sectorInExtent = offset / ss - extentFirst * refs->sectorsPerCluster;
  startSector = currentStart + sectorInExtent;
  // The run ends with the extent, and the caller asks again for the rest. For offset 12800 in a
  // 4-cluster extent with first cluster 2 and 8 sectors of 512 bytes per cluster, the sector is 25
  // - 16 = 9 and 32 - 9 = 23 are left.
  const std::uint64_t left = (extentEnd - extentFirst) * refs->sectorsPerCluster - sectorInExtent;
  runLength = std::min(sectorsUpTo(std::min(validDataLength, size)), left);
}
