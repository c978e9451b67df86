/*
 * Shows the loader's files as a directory that can be listed, read and overwritten in place, going
 * straight to device sectors. OpenLoaderDir builds one shared state (boot record plus one or two
 * table views), and the directory and its open files hold it together, so a file can outlive the
 * directory it came from. A lookup reads the listing afresh, finds an index in it and makes an
 * iterator or a file from that entry. File data is addressed by block number, which a table view
 * turns into a sector through level-2 table, map index and block map. Reads use the primary view,
 * while changes go through each view in turn. A failure while opening is kept in the state and
 * reported again by later directory operations.
 */
#include "core/activator/new/loader_dir.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "core/activator/new/errors.h"
#include "core/codec/fat/fat_codec.h"

namespace LoaderActivator {

using Codec::Loader::ConstLevel2TableView;

namespace {

// File sizes and positions are held in 32 bits, so this is the first value that no longer fits.
constexpr std::uint64_t k4GiB = std::uint64_t{1} << 32;

ConstLevel2TableView HeadOf(const std::array<std::uint8_t, 512>& image) {
  return ConstLevel2TableView(std::span<const std::uint8_t, 512>(image));
}

}  // namespace

// ---------------------------------------------------------------- table view

void LoaderTable::Init(const BrambleBootsectorObject& boot, std::uint32_t group, std::uint32_t copy) {
  // The order matters: BlockBytes() needs the device's sector size and the table head in image_,
  // so both must be set before the two caches are sized. Index -1 marks a cache as empty, since
  // real indices start at 0.
  device_ = boot.Device();
  partitionStart_ = boot.PartitionStart();
  tableSector_ = boot.GetFsInfo(image_, group, copy);
  mapIndex_ = Cache{std::vector<std::uint8_t>(BlockBytes()), -1};
  blockMap_ = Cache{std::vector<std::uint8_t>(BlockBytes()), -1};
}

std::uint32_t LoaderTable::SectorsPerBlock() const { return HeadOf(image_).SectorsPerBlock(); }
// With no device the sector size is taken as 512. For example, 8 sectors per block give 4096
// bytes, and EntriesPerBlock() then gives 1024 four-byte cluster numbers.
std::uint32_t LoaderTable::BlockBytes() const { return SectorsPerBlock() * (device_ ? device_->GetSectorSize() : 512); }
std::uint32_t LoaderTable::EntriesPerBlock() const { return BlockBytes() / 4; }
std::uint32_t LoaderTable::DirFirstBlock() const { return HeadOf(image_).DirFirstBlock(); }
std::uint32_t LoaderTable::DirBlocks() const { return HeadOf(image_).DirBlocks(); }

// Loads one table block into a one-block cache. The key is the caller's index, not the cluster, so
// an index must stand for the same block for as long as the view's tables stay as they are.
Common::Error LoaderTable::Fill(Cache& cache, std::int64_t index, std::uint32_t cluster) {
  if (cache.index == index) return {};
  // Clusters count from the cluster area, whose start is an absolute sector, while the device is
  // addressed from the partition's start; hence one addition and one subtraction. The product is
  // formed in 64 bits because a 32-bit one could wrap on a large disk.
  const std::uint64_t first = std::uint64_t{SectorsPerBlock()} * cluster + HeadOf(image_).ClusterAreaStart() - partitionStart_;
  // The cache is marked empty before the read, because a failed read may have overwritten part of
  // the buffer and the old index must not match it afterwards.
  cache.index = -1;
  Common::Error error = device_->IoOp(Fdisk::kIoRead, first, cache.block.data(), SectorsPerBlock());
  if (error.IsOk()) cache.index = index;
  return error;
}

// Walks three levels to find where block n lies. With c = 1024 and n = 1050000, n / c is 1025, so
// i1 = 1, i2 = 1 and i3 = 400: level-2 entry 1 gives the map-index block, its entry 1 gives the
// block-map block, and entry 400 there gives the cluster.
Common::Error LoaderTable::BlockToSector(std::uint32_t n, std::uint64_t& sector) {
  const std::uint32_t c = EntriesPerBlock();
  // A table head with 0 sectors per block would make the divisions below divide by zero.
  if (c == 0) return MakeError(CORVANE_HERE, Msg::Id::ActInvalidBootCode, Msg::ActInvalidBootCode);
  const std::uint32_t i1 = n / c / c, i2 = (n / c) % c, i3 = n % c;
  // Guards the level-2 lookup: a block number too large for the table must not index past its
  // entries.
  if (i1 >= Codec::Loader::kLevel2Entries) return MakeFileError(CORVANE_HERE, Msg::Id::FileReadError);
  const ConstLevel2TableView head = HeadOf(image_);
  Common::Error error = Fill(mapIndex_, i1, head.MapIndexCluster(i1));
  if (error.HasError()) return error;
  // The map index must be loaded first, as it supplies this cluster. The key is n / c and not i2,
  // because i2 repeats under each map-index block: with c = 1024, block-map blocks 1 and 1025 both
  // have i2 = 1.
  error = Fill(blockMap_, n / c, Codec::LoadField<std::uint32_t, Codec::ByteOrder::kLittle>(mapIndex_.block.data() + 4 * i2));
  if (error.HasError()) return error;
  const std::uint32_t cluster = Codec::LoadField<std::uint32_t, Codec::ByteOrder::kLittle>(blockMap_.block.data() + 4 * i3);
  sector = std::uint64_t{SectorsPerBlock()} * cluster + head.ClusterAreaStart() - partitionStart_;
  return {};
}

// Translates each block on its own, since neighbouring block numbers may lie in clusters far
// apart. The buffer must hold count * BlockBytes() bytes; on an error the blocks before the
// failing one have already been transferred.
Common::Error LoaderTable::ReadBlocks(std::uint32_t n, std::uint32_t count, std::uint8_t* buffer) {
  for (std::uint32_t k = 0; k < count; ++k, buffer += BlockBytes()) {
    std::uint64_t sector = 0;
    Common::Error error = BlockToSector(n + k, sector);
    if (error.IsOk()) error = device_->IoOp(Fdisk::kIoRead, sector, buffer, SectorsPerBlock());
    if (error.HasError()) return error;
  }
  return {};
}

// Overwrites blocks where they already lie. Nothing is allocated and the map is not changed, so a
// block number the tables do not cover cannot be written.
Common::Error LoaderTable::WriteBlocks(std::uint32_t n, std::uint32_t count, const std::uint8_t* buffer) {
  for (std::uint32_t k = 0; k < count; ++k, buffer += BlockBytes()) {
    std::uint64_t sector = 0;
    Common::Error error = BlockToSector(n + k, sector);
    // The cast is needed because IoOp takes one non-const buffer type for both directions.
    if (error.IsOk()) error = device_->IoOp(Fdisk::kIoWrite, sector, const_cast<std::uint8_t*>(buffer), SectorsPerBlock());
    if (error.HasError()) return error;
  }
  return {};
}

// ---------------------------------------------------------------- names

std::optional<std::array<std::uint8_t, 11>> LoaderShortName(const std::u16string& name) {
  // Refuses names that have no 8.3 form here: empty ones and those starting or ending with a dot,
  // which also covers "." and "..".
  if (name.empty() || name.front() == u'.' || name.back() == u'.') return std::nullopt;
  std::string text;
  for (char16_t c : name) {
    // A space is refused along with control characters, because it is the padding of the stored
    // form and would make the name ambiguous.
    if (c < 33 || c > 127) return std::nullopt;
    text.push_back(static_cast<char>(c));
  }
  std::array<std::uint8_t, 11> out;
  out.fill(' ');
  // The first dot splits the name, so "a.b.c" has the base "a" and the extension "b.c".
  const std::size_t dot = text.find('.');
  const std::string base = text.substr(0, dot);
  const std::string extension = dot == std::string::npos ? std::string() : text.substr(dot + 1);
  // Longer parts are cut, not refused: "longfilename.conf" becomes "LONGFILE" and "CON". Different
  // long names can therefore lead to the same entry.
  for (std::size_t i = 0; i < base.size() && i < 8; ++i)
    out[i] = static_cast<std::uint8_t>(std::toupper(static_cast<unsigned char>(base[i])));
  for (std::size_t i = 0; i < extension.size() && i < 3; ++i)
    out[8 + i] = static_cast<std::uint8_t>(std::toupper(static_cast<unsigned char>(extension[i])));
  return out;
}

// Turns the padded form back into a readable name, keeping the stored case: "BRAMBLE CFG" gives
// "BRAMBLE.CFG". Each part ends at its first space, the dot appears only when there is an
// extension, and a blank base gives an empty name.
std::u16string LoaderListedName(std::span<const std::uint8_t, 11> name) {
  std::u16string out;
  for (std::size_t i = 0; i < 8 && name[i] != ' '; ++i) out.push_back(name[i]);
  if (out.empty()) return out;
  for (std::size_t i = 8; i < 11 && name[i] != ' '; ++i) {
    if (i == 8) out.push_back(u'.');
    out.push_back(name[i]);
  }
  return out;
}

namespace {

struct Entry {
  std::array<std::uint8_t, 11> name{};
  // A block-map index, not a cluster. It also serves as the file's identity across listings, which
  // is why lookups by identifier or iterator compare it.
  std::uint32_t firstBlock = 0;
  std::uint32_t size = 0;
};

// What every view of one loader directory shares.
struct LoaderState {
  // Errors met while opening are stored instead of thrown to the caller, so that a directory
  // object exists to report them.
  Common::Error constructionError;
  BrambleBootsectorObject boot;
  LoaderTable primary;
  // Present only when the patch record is complete. Its presence makes writes go through two
  // tables and rewrite the boot record.
  std::optional<LoaderTable> second;

  // Reads the listing through the primary view only. On an error the vector keeps the entries
  // decoded before it, so callers must look at the result before using them.
  Common::Error ReadEntries(std::vector<Entry>& entries) {
    entries.clear();
    std::vector<std::uint8_t> block(primary.BlockBytes());
    for (std::uint32_t k = 0; k < primary.DirBlocks(); ++k) {
      Common::Error error = primary.ReadBlocks(primary.DirFirstBlock() + k, 1, block.data());
      if (error.HasError()) return error;
      for (std::size_t at = 0; at + Codec::Fat::kDirEntrySize <= block.size(); at += Codec::Fat::kDirEntrySize) {
        // The end mark closes the whole directory, so any blocks after this one are not read.
        if (block[at] == Codec::Fat::kEntryEnd) return {};
        const Codec::Fat::DirEntry decoded = Codec::Fat::DecodeDirEntry(std::span(block).subspan(at, 32));
        Entry entry;
        entry.name = decoded.name;
        // Directory entries number clusters from 2, as FAT does, while the block map counts from
        // 0: a stored 5 means block 3.
        entry.firstBlock = decoded.FirstCluster(true) - 2;
        entry.size = decoded.size;
        entries.push_back(entry);
      }
    }
    return {};
  }

  // Sets the size field of the entry whose file starts at `firstBlock`,
  // through one table view.
  Common::Error SetEntrySize(LoaderTable& table, std::uint32_t firstBlock, std::uint32_t size) {
    // Works on a whole directory block: it is read, four bytes are changed and it is written back,
    // so the neighbouring entries keep their contents.
    std::vector<std::uint8_t> block(table.BlockBytes());
    for (std::uint32_t k = 0; k < table.DirBlocks(); ++k) {
      const std::uint32_t n = table.DirFirstBlock() + k;
      Common::Error error = table.ReadBlocks(n, 1, block.data());
      if (error.HasError()) return error;
      for (std::size_t at = 0; at + Codec::Fat::kDirEntrySize <= block.size(); at += Codec::Fat::kDirEntrySize) {
        if (block[at] == Codec::Fat::kEntryEnd) return MakeFileError(CORVANE_HERE, Msg::Id::FileNotFound);
        const Codec::Fat::DirEntry decoded = Codec::Fat::DecodeDirEntry(std::span(block).subspan(at, 32));
        // Matching by first block needs no name, and the first entry that matches is the one
        // changed.
        if (decoded.FirstCluster(true) - 2 != firstBlock) continue;
        Codec::StoreField<std::uint32_t, Codec::ByteOrder::kLittle>(block.data() + at + Codec::Fat::kEntrySizeAt,
                                                                     size);
        return table.WriteBlocks(n, 1, block.data());
      }
    }
    return MakeFileError(CORVANE_HERE, Msg::Id::FileNotFound);
  }

  // The views in the order a change goes through them: the one whose table
  // has the higher group first.
  std::vector<LoaderTable*> WriteOrder() {
    // The groups are looked up at each call and not remembered, because LoaderFile::Write swaps
    // the patch fields as it goes. With equal groups the primary view goes first.
    if (!second) return {&primary};
    std::uint32_t g1 = 0, g2 = 0, copy = 0;
    boot.FindPatchFieldsSlot(primary.TableSector(), g1, copy);
    boot.FindPatchFieldsSlot(second->TableSector(), g2, copy);
    if (g2 > g1) return {&*second, &primary};
    return {&primary, &*second};
  }
};

// Names a file by its first block, so it still finds the file after the listing has been read
// again, even if the file's index has moved.
class LoaderFileIdentifier : public file_identifier {
 public:
  explicit LoaderFileIdentifier(std::uint32_t firstBlock) : firstBlock(firstBlock) {}
  file_identifier* Clone() const override { return new LoaderFileIdentifier(firstBlock); }
  std::uint32_t firstBlock;
};

// Walks its own copy of the listing, so a later lookup that refills the directory's entries does
// not disturb it. The starting index must be inside the listing; IteratorAt checks that before
// constructing one.
class LoaderDirIterator : public i_dir::iterator {
 public:
  LoaderDirIterator(std::vector<Entry> entries, std::size_t index) : entries_(std::move(entries)), index_(index) {
    name_ = LoaderListedName(entries_[index_].name);
  }
  void Next() override {
    if (Failed()) return;
    ++index_;
    if (index_ >= entries_.size()) {
      // Reaching the end is recorded as an error, and the other methods rely on it: while it is
      // set they do not index entries_, whose end index_ has now reached.
      RecordFileError(*this, CORVANE_HERE, Msg::Id::FileEndOfFile);
      name_.clear();
      return;
    }
    name_ = LoaderListedName(entries_[index_].name);
  }
  file_identifier* GetIdentifier() override {
    if (Failed()) return nullptr;
    return new LoaderFileIdentifier(entries_[index_].firstBlock);
  }
  std::u16string FileName() override { return name_; }
  std::uint64_t Size() override { return Failed() ? 0 : entries_[index_].size; }
  int FileType() override { return FileType::kRegular; }
  std::size_t Index() const { return index_; }
  // Has no check of its own, so it may be called only while the iterator has not failed.
  const Entry& Current() const { return entries_[index_]; }

 private:
  std::vector<Entry> entries_;
  std::size_t index_;
  std::u16string name_;
};

// A loader file: its blocks are consecutive block-map indices from the
// first one.
class LoaderFile {
 public:
  LoaderFile(std::shared_ptr<LoaderState> state, const Entry& entry)
      : state_(std::move(state)), firstBlock_(entry.firstBlock), size_(entry.size) {}

  // Copies block by block through a bounce buffer. With 4096-byte blocks, size 12000, position
  // 5000 and count 10000, 7000 bytes are wanted: 3192 from offset 904 of the file's block 1, then
  // 3808 from block 2. A short read at the end is no error; `done` tells how much came.
  void Read(file_object& self, void* buffer, std::uint32_t count, std::uint32_t& done) {
    done = 0;
    if (self.Failed()) return;
    const std::uint32_t b = state_->primary.BlockBytes();
    // A seek may have left the position past the end; the test keeps the unsigned subtraction from
    // wrapping.
    const std::uint32_t want = position_ >= size_ ? 0 : std::min(count, size_ - position_);
    std::vector<std::uint8_t> block(b);
    auto* out = static_cast<std::uint8_t*>(buffer);
    while (done < want) {
      const std::uint32_t inBlock = position_ % b;
      const Common::Error error = state_->primary.ReadBlocks(position_ / b + firstBlock_, 1, block.data());
      if (error.HasError()) {
        self.SetError(error);
        return;
      }
      const std::uint32_t part = std::min(want - done, b - inBlock);
      std::memcpy(out + done, block.data() + inBlock, part);
      done += part;
      position_ += part;
    }
  }

  // Writes inside the blocks the file already has. With 4096-byte blocks, size 5000 and position
  // 5000, a count of 4000 is cut at the allocation of 8192: 3192 bytes are stored, the size
  // becomes 8192 and a full disk is reported.
  void Write(file_object& self, const void* buffer, std::uint32_t count, std::uint32_t& done) {
    done = 0;
    if (self.Failed()) return;
    const std::uint32_t b = state_->primary.BlockBytes();
    const std::uint64_t allocation = (std::uint64_t{size_} + b - 1) / b * b;
    // The sum is taken in 64 bits, as position plus count can pass 4 GiB.
    const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{position_} + count, allocation);
    const std::uint32_t length = end > position_ ? static_cast<std::uint32_t>(end - position_) : 0;
    const std::uint32_t newSize = std::max<std::uint32_t>(size_, position_ + length);
    const auto* in = static_cast<const std::uint8_t*>(buffer);
    std::vector<std::uint8_t> block(b);
    // One view receives the complete change, data first and then the directory size, before the
    // other is touched. An error in the first pass leaves the second view's blocks unwritten.
    for (LoaderTable* table : state_->WriteOrder()) {
      // Each pass counts from position_ with its own variables, so both views get the same bytes
      // at the same place.
      std::uint32_t at = position_, written = 0;
      while (written < length) {
        const std::uint32_t inBlock = at % b;
        const std::uint32_t part = std::min(length - written, b - inBlock);
        const std::uint32_t n = at / b + firstBlock_;
        Common::Error error;
        // A partly covered block is read first to keep the bytes around the new ones; a fully
        // covered one needs no read.
        if (part != b) error = table->ReadBlocks(n, 1, block.data());
        if (error.IsOk()) {
          std::memcpy(block.data() + inBlock, in + written, part);
          error = table->WriteBlocks(n, 1, block.data());
        }
        if (error.HasError()) {
          self.SetError(error);
          return;
        }
        written += part;
        at += part;
      }
      // The size is stored after the data, so a failed data write does not leave the directory
      // promising bytes that were not written.
      if (newSize != size_) {
        const Common::Error error = state_->SetEntrySize(*table, firstBlock_, newSize);
        if (error.HasError()) {
          self.SetError(error);
          return;
        }
      }
      // Runs once per view, thus twice for a write with two views, and puts the boot record on
      // disk before the next view's blocks are changed.
      if (state_->second) {
        state_->boot.SwapPatchFields();
        const Common::Error error = state_->boot.Write(false);
        if (error.HasError()) {
          self.SetError(error);
          return;
        }
      }
    }
    // The object's size and position move only after every view has succeeded. On the error paths
    // above they keep their old values and `done` stays 0.
    size_ = newSize;
    position_ += length;
    done = length;
    if (length < count) RecordFileError(self, CORVANE_HERE, Msg::Id::FileDiskFull);
  }

  // Changes only the size field in the directory, through each view; no block is freed or cleared.
  // The position is left alone, and Read copes with one past the end.
  void Truncate(file_object& self, std::uint64_t size) {
    if (self.Failed()) return;
    if (size >= k4GiB) {
      RecordFileError(self, CORVANE_HERE, Msg::Id::FileNotSupported);
      return;
    }
    for (LoaderTable* table : state_->WriteOrder()) {
      const Common::Error error = state_->SetEntrySize(*table, firstBlock_, static_cast<std::uint32_t>(size));
      if (error.HasError()) {
        self.SetError(error);
        return;
      }
    }
    size_ = static_cast<std::uint32_t>(size);
  }

  std::uint64_t Seek(file_object& self, std::int64_t base, std::int64_t offset) {
    if (self.Failed()) return position_;
    // A target past the file's size is allowed; only a negative one or one of 4 GiB or more is an
    // error.
    const std::int64_t target = base + offset;
    if (target < 0 || static_cast<std::uint64_t>(target) >= k4GiB) {
      RecordFileError(self, CORVANE_HERE, Msg::Id::FileSeekError);
      position_ = static_cast<std::uint32_t>(target);
      return position_;
    }
    position_ = static_cast<std::uint32_t>(target);
    return position_;
  }

  // Public because the file classes below pass it as the base for SeekCurrent.
  std::uint32_t position_ = 0;
  std::uint32_t Size() const { return size_; }

 private:
  std::shared_ptr<LoaderState> state_;
  std::uint32_t firstBlock_;
  std::uint32_t size_;
};

// Passes itself to LoaderFile as the error holder, so a failure inside the shared code shows up on
// the object the caller has opened.
class LoaderRiFile : public ri_file {
 public:
  LoaderRiFile(std::shared_ptr<LoaderState> state, const Entry& entry) : file_(std::move(state), entry) {}
  using i_file::Read;
  void Read(void* buffer, std::uint32_t count, std::uint32_t& done) override { file_.Read(*this, buffer, count, done); }
  std::uint64_t SeekSet(std::int64_t offset) override { return file_.Seek(*this, 0, offset); }
  std::uint64_t SeekCurrent(std::int64_t offset) override { return file_.Seek(*this, file_.position_, offset); }
  std::uint64_t SeekEnd(std::int64_t offset) override { return file_.Seek(*this, file_.Size(), offset); }
  std::uint64_t GetSize() override { return file_.Size(); }

 private:
  LoaderFile file_;
};

// The same wrapping for files that can also be changed. Both classes keep the logic in LoaderFile
// because their base classes differ.
class LoaderRioFile : public rio_file {
 public:
  LoaderRioFile(std::shared_ptr<LoaderState> state, const Entry& entry) : file_(std::move(state), entry) {}
  using i_file::Read;
  using o_file::Write;
  void Read(void* buffer, std::uint32_t count, std::uint32_t& done) override { file_.Read(*this, buffer, count, done); }
  void Write(const void* buffer, std::uint32_t count, std::uint32_t& done) override {
    file_.Write(*this, buffer, count, done);
  }
  void Truncate(std::uint64_t size) override { file_.Truncate(*this, size); }
  std::uint64_t SeekSet(std::int64_t offset) override { return file_.Seek(*this, 0, offset); }
  std::uint64_t SeekCurrent(std::int64_t offset) override { return file_.Seek(*this, file_.position_, offset); }
  std::uint64_t SeekEnd(std::int64_t offset) override { return file_.Seek(*this, file_.Size(), offset); }
  std::uint64_t GetSize() override { return file_.Size(); }

 private:
  LoaderFile file_;
};

// The loader directory has no subdirectories, so these spellings of the root are the only names
// OpenDir accepts. ASCII letters are folded first, so "z:\" matches too; null does not.
bool IsRootName(const char16_t* name) {
  if (!name) return false;
  std::u16string text(name);
  for (char16_t& c : text) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  }
  return text == u"." || text == u"\\" || text == u"Z:" || text == u"Z:\\";
}

// IndexOf clears the last error, reads the listing into entries_ and returns an index into exactly
// that listing; OpenAt and IteratorAt must use the index before entries_ is filled again. The
// share flags have no effect here.
class LoaderDirImpl : public LoaderDir {
 public:
  explicit LoaderDirImpl(std::shared_ptr<LoaderState> state) : state_(std::move(state)) {}

  using rio_dir::OpenDir;
  using rio_dir::OpenI;
  using rio_dir::OpenO;
  using rio_dir::OpenPathDir;

  ri_file* OpenI(const file_identifier* id, bool) override { return OpenAt<LoaderRiFile>(IndexOf(id)); }
  ri_file* OpenI(iterator* it, bool) override { return OpenAt<LoaderRiFile>(IndexOf(it)); }
  ri_file* OpenI(const char16_t* name, bool) override { return OpenAt<LoaderRiFile>(IndexOf(name)); }
  rio_file* OpenIO(const file_identifier* id, bool) override { return OpenAt<LoaderRioFile>(IndexOf(id)); }
  rio_file* OpenIO(iterator* it, bool) override { return OpenAt<LoaderRioFile>(IndexOf(it)); }
  rio_file* OpenIO(const char16_t* name, bool) override { return OpenAt<LoaderRioFile>(IndexOf(name)); }
  ro_file* OpenO(const file_identifier* id, bool share) override { return OpenIO(id, share); }
  ro_file* OpenO(iterator* it, bool share) override { return OpenIO(it, share); }
  ro_file* OpenO(const char16_t* name, bool share) override { return OpenIO(name, share); }

  i_dir* OpenDir(const file_identifier*) override { return NoDir(); }
  i_dir* OpenDir(iterator*) override { return NoDir(); }
  i_dir* OpenDir(const char16_t* name) override {
    if (!Reset()) return nullptr;
    if (!IsRootName(name)) return NoDir();
    return new LoaderDirImpl(state_);
  }
  // Opens the directory part and moves `path` on to the file name: for "Z:\bramble.cfg" the part
  // is "Z:\" and `path` advances by 3 characters. Without a backslash, or when the part does not
  // open, `path` stays where it was.
  i_dir* OpenPathDir(const char16_t*& path) override {
    if (!Reset()) return nullptr;
    std::u16string text(path ? path : u"");
    const std::size_t slash = text.rfind(u'\\');
    if (slash == std::u16string::npos) return new LoaderDirImpl(state_);
    const std::u16string part = text.substr(0, slash + 1);
    i_dir* dir = OpenDir(part.c_str());
    if (dir) path += slash + 1;
    return dir;
  }

  iterator* GetIterator(const file_identifier* id) override { return IteratorAt(IndexOf(id)); }
  iterator* GetIterator(const char16_t* name) override { return IteratorAt(IndexOf(name)); }
  // An empty listing yields null with the end-of-file error, because index 0 is already out of
  // range.
  iterator* GetIterator() override { return List(entries_) ? IteratorAt(0) : nullptr; }
  iterator* GetSelfIterator() override { return Unsupported<iterator>(); }
  iterator* GetSavedMbrIterator() override {
    // Tries the names in order of preference. Each lookup starts by resetting the error, so a miss
    // leaves no trace once a later name is found; if all miss, the caller gets the error of the
    // last one.
    for (const char16_t* name : {u"mbr.dat", u"prev_mbr.dat"}) {
      std::unique_ptr<iterator> it(GetIterator(name));
      if (it && !it->Failed()) return it.release();
    }
    return GetIterator(u"orig_mbr.dat");
  }
  iterator* GetConfigIterator() override { return GetIterator(u"bramble.cfg"); }

  int GetRelation(i_dir* other) override {
    auto* loader = dynamic_cast<LoaderDirImpl*>(other);
    // Directories count as the same only when they share one state, as those from OpenDir do. Two
    // separate OpenLoaderDir calls give unrelated directories even for the same computer.
    return loader && loader->state_ == state_ ? 0 : 2;
  }
  int CompareIdentifiers(const file_identifier* a, const file_identifier* b) override {
    const auto* x = dynamic_cast<const LoaderFileIdentifier*>(a);
    const auto* y = dynamic_cast<const LoaderFileIdentifier*>(b);
    // Identifiers of another kind, or null, sort before those of this directory and compare equal
    // to each other.
    if (!x || !y) return x == y ? 0 : (x ? 1 : -1);
    return x->firstBlock == y->firstBlock ? 0 : (x->firstBlock < y->firstBlock ? -1 : 1);
  }

  // The set of files is fixed here: entries can be read, overwritten and resized, but not added,
  // removed or renamed.
  void Remove(const char16_t*) override { Unsupported<void>(); }
  void Rename(const char16_t*, const char16_t*) override { Unsupported<void>(); }
  void CreateDir(const char16_t*, const security_source*) override { Unsupported<void>(); }
  void RemoveDir(const char16_t*) override { Unsupported<void>(); }
  rio_file* Create(const char16_t*, bool, const security_source*) override { return Unsupported<rio_file>(); }

 private:
  static constexpr std::int64_t kNone = -1;

  // Every operation starts from the construction error.
  bool Reset() {
    // Setting an error-free construction error clears what the previous operation left; a real one
    // makes the new operation fail at once.
    SetError(state_->constructionError);
    return !Failed();
  }
  template <typename T>
  T* Unsupported() {
    // A construction error takes precedence over "not supported", so the caller sees the root
    // cause.
    if (Reset()) RecordFileError(*this, CORVANE_HERE, Msg::Id::FileNotSupported);
    return nullptr;
  }
  i_dir* NoDir() {
    if (Reset()) RecordFileError(*this, CORVANE_HERE, Msg::Id::FileNotFound);
    return nullptr;
  }
  // The listing, read afresh; false with the error set when it cannot be read.
  bool List(std::vector<Entry>& entries) {
    if (!Reset()) return false;
    const Common::Error error = state_->ReadEntries(entries);
    if (error.HasError()) SetError(error);
    return error.IsOk();
  }
  std::int64_t IndexOf(const char16_t* name) {
    if (!List(entries_)) return kNone;
    const auto wanted = LoaderShortName(name ? std::u16string(name) : std::u16string());
    // An unusable name is treated like a missing file; the caller's index check turns it into the
    // error.
    if (!wanted) return kNone;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      std::array<std::uint8_t, 11> stored = entries_[i].name;
      // Only the comparison copy is folded, so listings still show the stored case.
      for (std::uint8_t& c : stored) c = static_cast<std::uint8_t>(std::toupper(c));
      if (stored == *wanted) return static_cast<std::int64_t>(i);
    }
    return kNone;
  }
  std::int64_t IndexOf(const file_identifier* id) {
    if (!List(entries_)) return kNone;
    const auto* own = dynamic_cast<const LoaderFileIdentifier*>(id);
    for (std::size_t i = 0; own && i < entries_.size(); ++i) {
      if (entries_[i].firstBlock == own->firstBlock) return static_cast<std::int64_t>(i);
    }
    return kNone;
  }
  std::int64_t IndexOf(iterator* it) {
    if (!List(entries_)) return kNone;
    auto* own = dynamic_cast<LoaderDirIterator*>(it);
    // A finished iterator has no current entry, so it must be ruled out before Current() is used.
    if (!own || own->Failed()) return kNone;
    // The iterator's own index is not reused, because the fresh listing may differ from the one it
    // walks.
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].firstBlock == own->Current().firstBlock) return static_cast<std::int64_t>(i);
    }
    return kNone;
  }
  iterator* IteratorAt(std::int64_t index) {
    // Keeps a read error from List from being replaced by the end-of-file error below.
    if (Failed()) return nullptr;
    if (index < 0 || static_cast<std::size_t>(index) >= entries_.size()) {
      RecordFileError(*this, CORVANE_HERE, Msg::Id::FileEndOfFile);
      return nullptr;
    }
    return new LoaderDirIterator(entries_, static_cast<std::size_t>(index));
  }
  template <typename File>
  File* OpenAt(std::int64_t index) {
    // As in IteratorAt, an earlier error is kept; a plain miss is reported here as file not found
    // instead of end of file.
    if (Failed()) return nullptr;
    if (index < 0 || static_cast<std::size_t>(index) >= entries_.size()) {
      RecordFileError(*this, CORVANE_HERE, Msg::Id::FileNotFound);
      return nullptr;
    }
    return new File(state_, entries_[static_cast<std::size_t>(index)]);
  }

  std::shared_ptr<LoaderState> state_;
  std::vector<Entry> entries_;
};

}  // namespace

std::unique_ptr<LoaderDir> OpenLoaderDir(const std::shared_ptr<zarn::computer_info>& computer) {
  auto state = std::make_shared<LoaderState>();
  try {
    state->boot.Init(computer);
    state->primary.Init(state->boot, 0, 0);
    // A complete patch record also names the second copy of the tables, which is opened from group
    // 4 beside the primary's group 0.
    if (state->boot.IsPatchRecordComplete()) {
      state->second.emplace();
      state->second->Init(state->boot, 4, 0);
    }
  } catch (const Common::Error& error) {
    // The caller gets a directory object even after this failure and must check its error state.
    // The error is set on the object right away and again by Reset at each later operation.
    state->constructionError = error;
  }
  auto dir = std::make_unique<LoaderDirImpl>(state);
  dir->SetError(state->constructionError);
  return dir;
}

}  // namespace LoaderActivator
