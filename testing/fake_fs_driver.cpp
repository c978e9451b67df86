/*
 * Implements a file system held in memory behind the driver interface, so that code above it can
 * run without a real volume format. The driver owns a tree of nodes; directory, iterator, file and
 * restore objects hold plain pointers into that tree, so a node must outlive their use of it. A
 * directory is opened by id, finds its children by name and hands out file objects that read and
 * write the node's bytes directly. Counters and a log of restored chunks in the driver record what
 * callers did.
 */
#include "testing/fake_fs_driver.h"

#include <algorithm>
#include <cstring>

namespace testkit {
namespace {

using Driver = FileSystemDriver;

// Being noreturn, it lets IndexOf end in a call to it without returning a value.
[[noreturn]] void Fail(Common::MessageId id) { throw MakeFileError(CORVANE_HERE, id); }

// Lowest byte first: 0x1234 in 4 bytes becomes 34 12 00 00.
std::vector<std::uint8_t> LittleEndian(std::uint64_t value, int bytes) {
  std::vector<std::uint8_t> out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  return out;
}

// Starts at the highest byte and shifts it up as the lower ones join: 34 12 gives 0x12, then
// 0x1234.
std::uint64_t FromLittleEndian(const std::uint8_t* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// Takes back what the standard backup pieces carry: the data of a file
// (plain stream chunks, appended) and its times; every chunk is logged.
class FakeRestore : public file_restore_object {
 public:
  FakeRestore(FakeFsDriver* driver, FakeNode* node) : driver_(driver), node_(node) {}
  std::uint32_t Write(std::uint32_t kind, const void* data, std::uint32_t length) override {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    driver_->restoredChunks.push_back({kind, std::vector<std::uint8_t>(bytes, bytes + length)});
    // Appending lets data that arrives in several chunks come back in order; bytes the node
    // already held stay in front.
    if (kind == ChunkKind::kPlainStream) node_->data.insert(node_->data.end(), bytes, bytes + length);
    // Modification time comes first and creation time second, the order StandardPieces writes them
    // in. A shorter chunk is logged but changes no times, and the access time is not carried at
    // all.
    if (kind == ChunkKind::kFileTimes && length >= 16) {
      node_->times[2] = static_cast<std::int64_t>(FromLittleEndian(bytes, 8));
      node_->times[0] = static_cast<std::int64_t>(FromLittleEndian(bytes + 8, 8));
    }
    return length;
  }

 private:
  FakeFsDriver* driver_;
  FakeNode* node_;
};

// Only a to z change; other characters, accented letters included, must match exactly even when
// case is ignored.
char16_t UpperAscii(char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - 32) : c; }

// The position is an index into the folder's live child list, not a node: adding at the end is
// harmless, but removing an earlier child makes the same iterator name a different entry. Once
// Next has returned false the index is past the end, and the other methods must not be called.
class FakeIterator : public Driver::IteratorObject {
 public:
  FakeIterator(FakeNode* dir, std::size_t index) : dir_(dir), index_(index) {}
  FakeNode* Node() const { return dir_->children[index_].get(); }
  bool Next() override { return ++index_ < dir_->children.size(); }
  file_identifier* GetIdentifier() override { return new the_identifier(Node()->name.c_str(), nullptr, 0); }
  std::u16string FileName() override { return Node()->name; }
  std::uint64_t Size() override { return Node()->data.size(); }
  std::uint64_t SizeOnDisk() override { return Node()->data.size(); }
  int FileType() override { return Node()->fileType; }
  std::int64_t ModificationTime() override { return Node()->times[2]; }
  std::int64_t CreationTime() override { return Node()->times[0]; }
  std::int64_t AccessTime() override { return Node()->times[1]; }
  bool IsHidden() override { return false; }
  std::uint64_t InodeId() override { return Node()->id; }
  std::uint64_t StartSector() override { return Node()->startSector; }

 private:
  FakeNode* dir_;
  std::size_t index_;
};

// While it exists, the object is listed in the driver's openFiles under its node, which is how
// FakeDirectory::Open finds it for a second opener.
class FakeFile : public Driver::FileObject {
 public:
  FakeFile(FakeFsDriver* driver, FakeNode* node) : driver_(driver), node_(node) { driver_->openFiles[node] = this; }
  ~FakeFile() override { driver_->openFiles.erase(node_); }
  std::uint64_t Size() override { return node_->data.size(); }
  // Treats the file as one unbroken run from startSector. With 512-byte sectors, 1300 bytes take 3
  // sectors, so offset 600 lies in sector 1: start is startSector + 1 and run is 2. Offsets from
  // 1536 on fail, as does any offset in an empty file.
  void GetPhysLocation(std::uint64_t offset, std::uint64_t& start, std::uint64_t& run) override {
    const std::uint64_t ss = driver_->SectorSize();
    const std::uint64_t sectors = (node_->data.size() + ss - 1) / ss;
    if (offset / ss >= sectors) Fail(Msg::Id::FileEndOfFile);
    start = node_->startSector + offset / ss;
    run = sectors - offset / ss;
  }
  void Read(void* buffer, std::uint64_t offset, std::uint32_t size, std::uint32_t& done) override {
    done = 0;
    // Reading at or past the end is no error: it reports zero bytes. A read across the end is
    // shortened, so 5 bytes asked for at offset 8 of a 10-byte file give 2.
    if (offset >= node_->data.size()) return;
    done = static_cast<std::uint32_t>(std::min<std::uint64_t>(size, node_->data.size() - offset));
    std::memcpy(buffer, node_->data.data() + offset, done);
  }
  void Write(const void* buffer, std::uint64_t offset, std::uint32_t size, std::uint32_t& done) override {
    // Writing past the end grows the file, and resize fills the gap with zeros: 2 bytes written at
    // offset 6 of a 4-byte file leave bytes 4 and 5 zero.
    if (offset + size > node_->data.size()) node_->data.resize(offset + size);
    std::memcpy(node_->data.data() + offset, buffer, size);
    done = size;
  }
  // Also extends: a size above the current one adds zero bytes.
  void Truncate(std::uint64_t size) override { node_->data.resize(size); }
  // A zero argument leaves that time as it is. The slots are 0 creation, 1 access and 2
  // modification, unlike the argument order.
  void SetTime(std::int64_t m, std::int64_t c, std::int64_t a) override {
    if (c) node_->times[0] = c;
    if (a) node_->times[1] = a;
    if (m) node_->times[2] = m;
  }
  void Flush() override { ++driver_->fileFlushCalls; }
  Driver::BackupObject* Backup(std::uint32_t flags) override;
  file_restore_object* Restore(std::uint32_t) override { return new FakeRestore(driver_, node_); }

 private:
  FakeFsDriver* driver_;
  FakeNode* node_;
};

// Gives the node's pieces in order, each in reads of at most `chunkSize` bytes.
class FakeBackup : public Driver::BackupObject {
 public:
  // The pieces are copied here, so later changes to the node do not reach a backup already begun.
  // Pieces set on the node replace the standard ones entirely. Advance must run before the first
  // Read, so that streamKind already describes the first piece.
  explicit FakeBackup(const FakeNode* node) : pieces_(node->backupPieces.empty() ? StandardPieces(*node) : node->backupPieces) {
    Advance();
  }
  // Attributes, then the data of a file, then its times.
  static std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> StandardPieces(const FakeNode& node) {
    std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> out;
    const std::uint32_t attributes = node.directory ? DosAttribute::kDirectory : 0x80;
    out.push_back({ChunkKind::kAttributes, LittleEndian(attributes, 4)});
    // An empty file gets no data piece, so its attributes are followed directly by its times.
    if (!node.directory && !node.data.empty()) out.push_back({ChunkKind::kPlainStream, node.data});
    std::vector<std::uint8_t> times = LittleEndian(static_cast<std::uint64_t>(node.times[2]), 8);
    const std::vector<std::uint8_t> creation = LittleEndian(static_cast<std::uint64_t>(node.times[0]), 8);
    times.insert(times.end(), creation.begin(), creation.end());
    out.push_back({ChunkKind::kFileTimes, times});
    return out;
  }
  // Zero ends the current piece, not necessarily the backup: a 5000-byte piece comes as 4096, 904
  // and 0, and that last call moves streamKind on to the next piece. After the final piece
  // streamKind is 0 and further reads keep returning 0. The buffer must have room for chunkSize
  // bytes, since its size is not passed in.
  std::uint32_t Read(void* buffer, ImageReadContext*) override {
    if (piece_ >= pieces_.size()) return 0;
    const auto& bytes = pieces_[piece_].second;
    if (offset_ >= bytes.size()) {
      ++piece_;
      offset_ = 0;
      Advance();
      return 0;
    }
    const std::size_t n = std::min<std::size_t>(chunkSize, bytes.size() - offset_);
    std::memcpy(buffer, bytes.data() + offset_, n);
    offset_ += n;
    return static_cast<std::uint32_t>(n);
  }

 private:
  void Advance() {
    streamKind = piece_ < pieces_.size() ? pieces_[piece_].first : 0;
    chunkSize = 4096;
    chunkAlignment = 512;
  }
  std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> pieces_;
  std::size_t piece_ = 0;
  std::size_t offset_ = 0;
};

// Defined down here because it needs the complete FakeBackup type.
Driver::BackupObject* FakeFile::Backup(std::uint32_t) { return new FakeBackup(node_); }

class FakeDirectory : public Driver::DirectoryObject {
 public:
  FakeDirectory(FakeFsDriver* driver, FakeNode* node) : DirectoryObject(driver), fake_(driver), node_(node) {
    id = node->id;
  }

  // Throws when the name is missing; Find returns null instead, for callers where absence is a
  // valid answer.
  FakeNode* Entry(const std::u16string& name) {
    FakeNode* n = Find(name);
    if (!n) Fail(Msg::Id::FileOpenError);
    return n;
  }
  FakeNode* Find(const std::u16string& name) {
    for (auto& c : node_->children)
      if (fake_->NamesEqual(c->name, name)) return c.get();
    return nullptr;
  }
  // Compares addresses, not names, so it finds exactly the node that a lookup returned.
  std::size_t IndexOf(const FakeNode* n) {
    for (std::size_t i = 0; i < node_->children.size(); ++i)
      if (node_->children[i].get() == n) return i;
    Fail(Msg::Id::FileOpenError);
  }

  Driver::IteratorObject* GetIterator(const file_identifier* entry) override {
    // The cast yields null for a null pointer as well as for another kind of identifier, so both
    // fail the same way.
    auto* the = dynamic_cast<const the_identifier*>(entry);
    if (!the) Fail(Msg::Id::FileOpenError);
    return GetIterator(std::u16string(the->Name()));
  }
  Driver::IteratorObject* GetIterator(const std::u16string& name) override {
    return new FakeIterator(node_, IndexOf(Entry(name)));
  }
  Driver::IteratorObject* GetIterator() override {
    return node_->children.empty() ? nullptr : new FakeIterator(node_, 0);
  }
  std::uint64_t FindSubdir(const std::u16string& name) override {
    // Counted before the lookup, so failed calls show up too.
    ++fake_->findSubdirCalls;
    FakeNode* n = Find(name);
    if (!n || !n->directory) Fail(Msg::Id::FileOpenError);
    return n->id;
  }
  Driver::FileObject* Open(const file_identifier* entry) override {
    auto* the = dynamic_cast<const the_identifier*>(entry);
    if (!the) Fail(Msg::Id::FileOpenError);
    return Open(std::u16string(the->Name()));
  }
  Driver::FileObject* Open(Driver::IteratorObject* entry) override {
    // Goes by name, so the entry is looked up in this folder whichever folder the iterator walks.
    return Open(entry->FileName());
  }
  Driver::FileObject* Open(const std::u16string& name) override {
    FakeNode* n = Entry(name);
    if (n->directory) Fail(Msg::Id::FileOpenError);
    // An open file is one object for every opener, so its sharing counters
    // see them all.
    auto open = fake_->openFiles.find(n);
    if (open != fake_->openFiles.end()) return open->second;
    return new FakeFile(fake_, n);
  }
  Driver::FileObject* Create(const std::u16string& name) override {
    FakeNode* n = Find(name);
    if (n && n->directory) Fail(Msg::Id::FileExists);
    // PathOf is empty for the root, so the new path always starts with a slash, as AddFile needs.
    // An existing file keeps its node and id and only loses its data.
    if (!n) n = &fake_->AddFile(PathOf(node_) + u"/" + name, {});
    n->data.clear();
    return new FakeFile(fake_, n);
  }
  void Remove(const std::u16string& name) override {
    FakeNode* n = Entry(name);
    if (n->directory) Fail(Msg::Id::FileDeleteError);
    // Erasing the child destroys its node, so file objects and iterators must not use it
    // afterwards.
    node_->children.erase(node_->children.begin() + static_cast<std::ptrdiff_t>(IndexOf(n)));
  }
  void RemoveDir(const std::u16string& name) override {
    FakeNode* n = Entry(name);
    if (!n->directory || !n->children.empty()) Fail(Msg::Id::FileDeleteError);
    node_->children.erase(node_->children.begin() + static_cast<std::ptrdiff_t>(IndexOf(n)));
  }
  void CreateDir(const std::u16string& name) override {
    if (Find(name)) Fail(Msg::Id::FileExists);
    fake_->AddDir(PathOf(node_) + u"/" + name);
  }
  void Rename(const std::u16string& name, DirectoryObject* target, const std::u16string& newName) override {
    // Unchecked cast: the target must be a FakeDirectory as well.
    auto* to = static_cast<FakeDirectory*>(target);
    FakeNode* n = Entry(name);
    FakeNode* existing = to->Find(newName);
    // When case is ignored, renaming "a" to "A" finds the entry itself. That is allowed unless
    // refuseRenameToItself is set; a different entry of that name always refuses the rename.
    if (existing && (existing != n || fake_->refuseRenameToItself)) Fail(Msg::Id::FileExists);
    // The index is taken before the move, because the slot holds null afterwards. Moving the owner
    // keeps the node at its address, so open files on it stay valid. The entry ends up last in the
    // target's list, even when the folder is the same.
    const std::size_t index = IndexOf(n);
    std::unique_ptr<FakeNode> moved = std::move(node_->children[index]);
    node_->children.erase(node_->children.begin() + static_cast<std::ptrdiff_t>(index));
    moved->name = newName;
    moved->parent = to->node_;
    to->node_->children.push_back(std::move(moved));
  }
  void CreateHardLink(const std::u16string&, DirectoryObject*, const std::u16string&) override {
    Fail(Msg::Id::FileNotSupported);
  }
  void CreateSymLink(const std::u16string&, const std::u16string&) override { Fail(Msg::Id::FileNotSupported); }
  void SetDOSAttributes(const std::u16string&, std::uint32_t) override { Fail(Msg::Id::FileNotSupported); }
  Driver::BackupObject* Backup(Driver::IteratorObject* entry, std::uint32_t) override {
    // Without an iterator the folder itself is backed up.
    return new FakeBackup(entry ? Entry(entry->FileName()) : node_);
  }
  file_restore_object* Restore(std::uint32_t) override { return new FakeRestore(fake_, node_); }

  // Climbs to the root, which has no parent and adds nothing: x in folder a gives "/a/x", and the
  // root gives an empty path.
  static std::u16string PathOf(const FakeNode* n) {
    std::u16string path;
    for (; n && n->parent; n = n->parent) path = u"/" + n->name + path;
    return path;
  }

 private:
  FakeFsDriver* fake_;
  FakeNode* node_;
};

// The read happens at once; Wait hands its outcome over.
class FakeReadContext : public ImageReadContext {
 public:
  Common::Error outcome;
  Common::Error Wait() override { return outcome; }
};

}  // namespace

std::unique_ptr<ImageReadContext> FakePartitionImage::CreateReadContext() {
  ++contextsMade;
  return std::make_unique<FakeReadContext>();
}

// With a context from CreateReadContext the error is kept for Wait and this call reports success,
// as a queued read would. With any other context, or none, the error is returned directly.
Common::Error FakePartitionImage::ReadWithContext(std::uint64_t sector, std::uint64_t count, void* buffer,
                                                  ImageReadContext* context) {
  ++contextReads;
  Common::Error e = IoOp(Fdisk::kIoRead, sector, buffer, count);
  auto* fake = dynamic_cast<FakeReadContext*>(context);
  if (!fake) return e;
  fake->outcome = e;
  return {};
}

FakeNode* FakeNode::Child(const std::u16string& wanted, bool ignoreCase) const {
  for (auto& c : children) {
    // Equal lengths are also what keeps the index below within both names.
    if (c->name.size() != wanted.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < wanted.size() && same; ++i)
      same = ignoreCase ? UpperAscii(c->name[i]) == UpperAscii(wanted[i]) : c->name[i] == wanted[i];
    if (same) return c.get();
  }
  return nullptr;
}

FakeFsDriver::FakeFsDriver(Fdisk::SimpleDisk* device, std::uint64_t startSector, std::uint64_t sectorCount,
                           std::uint32_t cacheKey, bool ignoreCase)
    : FileSystemDriverWindows(device, startSector, sectorCount, cacheKey), ignoreCase_(ignoreCase) {
  root_ = std::make_unique<FakeNode>();
  root_->directory = true;
  root_->fileType = FileType::kDirectory;
  // NodeById takes id 0 to mean the root.
  root_->id = 0;
}

FakeFsDriver::~FakeFsDriver() {
  // The directory objects point into this driver's tree: they go first.
  ClearObjectMap();
}

bool FakeFsDriver::NamesEqual(const std::u16string& a, const std::u16string& b) const {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ignoreCase_ ? UpperAscii(a[i]) != UpperAscii(b[i]) : a[i] != b[i]) return false;
  return true;
}

// Makes the missing folders along the path and reuses those present, so repeating a call returns
// the same node. The first character is skipped as the leading slash, so a path must begin with
// one: "/a/b" gives parts "a" and "b". Empty parts are passed over, so "" and "/" both mean the
// root.
FakeNode& FakeFsDriver::AddDir(const std::u16string& path) {
  FakeNode* at = root_.get();
  std::size_t next = 1;
  while (next <= path.size()) {
    std::size_t end = path.find(u'/', next);
    if (end == std::u16string::npos) end = path.size();
    const std::u16string part = path.substr(next, end - next);
    next = end + 1;
    if (part.empty()) continue;
    FakeNode* child = at->Child(part, ignoreCase_);
    if (!child) {
      auto made = std::make_unique<FakeNode>();
      made->name = part;
      made->directory = true;
      made->fileType = FileType::kDirectory;
      made->id = NewId();
      made->parent = at;
      // The raw pointer is taken before ownership moves into the list; it stays valid when the
      // list grows, because only the owning pointers are relocated.
      child = made.get();
      at->children.push_back(std::move(made));
    }
    at = child;
  }
  return *at;
}

// The path needs a slash; "/name" puts the file in the root, and missing folders are made on the
// way. For a file that exists only the data is replaced, while its id and times stay.
FakeNode& FakeFsDriver::AddFile(const std::u16string& path, std::vector<std::uint8_t> data) {
  const std::size_t slash = path.rfind(u'/');
  FakeNode& dir = slash == 0 ? *root_ : AddDir(path.substr(0, slash));
  const std::u16string name = path.substr(slash + 1);
  FakeNode* existing = dir.Child(name, ignoreCase_);
  if (existing) {
    existing->data = std::move(data);
    return *existing;
  }
  auto made = std::make_unique<FakeNode>();
  made->name = name;
  made->data = std::move(data);
  made->id = NewId();
  made->parent = &dir;
  FakeNode& out = *made;
  dir.children.push_back(std::move(made));
  return out;
}

FakeNode* FakeFsDriver::Find(const std::u16string& path) {
  FakeNode* at = root_.get();
  std::size_t next = 1;
  // Stops at the first missing part and returns null; an empty path returns the root.
  while (at && next <= path.size()) {
    std::size_t end = path.find(u'/', next);
    if (end == std::u16string::npos) end = path.size();
    const std::u16string part = path.substr(next, end - next);
    next = end + 1;
    if (!part.empty()) at = at->Child(part, ignoreCase_);
  }
  return at;
}

// Searches the whole tree with its own stack. Only folders count, so the id of a file gives null.
FakeNode* FakeFsDriver::NodeById(std::uint64_t id) {
  if (id == 0) return root_.get();
  std::vector<FakeNode*> todo{root_.get()};
  while (!todo.empty()) {
    FakeNode* n = todo.back();
    todo.pop_back();
    if (n->id == id && n->directory) return n;
    for (auto& c : n->children) todo.push_back(c.get());
  }
  return nullptr;
}

void FakeFsDriver::GetSizes(std::uint64_t* total, std::uint64_t* free, std::uint64_t* available) {
  if (total) *total = SectorCount() * SectorSize();
  if (free) *free = 0;
  if (available) *available = 0;
}

void FakeFsDriver::GetVolumeLabel(char16_t* buffer, std::uint32_t size) {
  const std::u16string label = u"FAKE";
  // Copied only if the terminator fits too: the 4 characters need a size of at least 5, and a
  // smaller buffer is left untouched.
  if (buffer && size > label.size()) std::copy(label.c_str(), label.c_str() + label.size() + 1, buffer);
}

int FakeFsDriver::CompareNames(const file_identifier* a, const file_identifier* b) {
  auto* x = dynamic_cast<const the_identifier*>(a);
  auto* y = dynamic_cast<const the_identifier*>(b);
  // Identifiers of another kind sort before the_identifier ones and count as equal among
  // themselves.
  if (!x || !y) return x == y ? 0 : (x ? 1 : -1);
  std::u16string p = x->Name(), q = y->Name();
  UpcaseName(p);
  UpcaseName(q);
  return p < q ? -1 : (p == q ? 0 : 1);
}

void FakeFsDriver::UpcaseName(std::u16string& name) {
  if (!ignoreCase_) return;
  for (char16_t& c : name) c = UpperAscii(c);
}

// Each call makes a new directory object over the shared node, so changes made through one are
// seen through the others.
FileSystemDriver::DirectoryObject* FakeFsDriver::OpenDirById(std::uint64_t id) {
  ++openDirByIdCalls;
  FakeNode* node = NodeById(id);
  if (!node) Fail(Msg::Id::FileOpenError);
  return new FakeDirectory(this, node);
}

// Built in order of dependence: the file, the disk that opens it, then the driver, which is given
// a plain pointer to the disk. Sectors are 512 bytes, so 4096 of them make a 2 MiB file.
FakeVolume::FakeVolume(std::uint32_t cacheKey, std::uint64_t sectors) {
  MakeSparseFile(dir / "volume.img", sectors * 512);
  disk = std::make_unique<ImageDisk>(dir / "volume.img");
  driver = std::make_unique<FakeFsDriver>(disk.get(), 0, sectors, cacheKey);
  driver->AddReference();  // the mount's: adapters never delete the driver
}

void FakeFsDriver::FlushBuffers() {
  ++flushBufferCalls;
  if (duringFlushBuffers) {
    // Taken out and cleared before it runs, so a flush made from inside the work does not start it
    // again. The explicit null is needed because a moved-from std::function is not guaranteed to
    // be empty.
    auto work = std::move(duringFlushBuffers);  // once
    duringFlushBuffers = nullptr;
    work();
  }
  FileSystemDriver::FlushBuffers();
}

}  // namespace testkit
