// The index B+ tree: opening and checking nodes, the buffer cache, search
// and in-order walks, insertion with root pushes and buffer splits, and
// deletion with predecessor replacement and pruning of emptied buffers.
#include "core/file/filesys/ntfs/ntfs_index.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "core/codec/ntfs/ntfs_codec.h"
#include "core/file/file.h"
#include "core/file/filesys/filesys_errors.h"
#include "core/file/filesys/ntfs/ntfs_attribute.h"
#include "core/file/filesys/ntfs/ntfs_bitmap.h"
#include "core/file/filesys/ntfs/ntfs_driver.h"

namespace ntfs {

namespace codec = Codec::Ntfs;

namespace index_tree_detail {

// The location comes from the caller, so the error names the check that failed and not this
// helper.
[[noreturn]] void Damaged(const Common::ErrorLocation& where) { filesys::Raise(where, Msg::Id::FileCorrupted); }

// Index header fields, counted from the header.
constexpr std::size_t kNodeFlagsAt = codec::IndexNodeHeaderView::kFlagsOffset;
constexpr std::size_t kNodeHeaderBytes = codec::IndexNodeHeaderView::kSize;
// Root value fields.
constexpr std::size_t kRootClustersAt = codec::IndexRootView::kClustersPerBlockOffset;
constexpr std::size_t kRootHeaderAt = codec::kIndexRootHeaderOffset;
// 16 bytes of root fields, a 16-byte node header and a 16-byte end entry.
constexpr std::size_t kEmptyRootBytes = 48;
// The same with a 24-byte end entry, whose last 8 bytes hold the VCN of the child.
constexpr std::size_t kPushedRootBytes = 56;
// Index buffer fields.
constexpr std::size_t kBufferHeaderAt = codec::kIndexBlockHeaderOffset;
// Behind the 24-byte block head and the 16-byte node header.
constexpr std::size_t kBufferUsaAt = 40;
// The flags of a node's end entry that points at a child.
constexpr std::uint16_t kLastWithChild = index_entry::kLast | index_entry::kHasChild;
constexpr std::uint32_t kMinBufferBytes = 512;
constexpr std::uint32_t kMaxBufferBytes = 65536;

// The node header at `header`, the root's value and the head of a buffer, in place.
codec::ConstIndexNodeHeaderView NodeHead(const std::uint8_t* header) {
  return Codec::ViewOver<codec::ConstIndexNodeHeaderView>(header);
}
codec::IndexNodeHeaderView NodeHead(std::uint8_t* header) {
  return Codec::ViewOver<codec::IndexNodeHeaderView>(header);
}
codec::ConstIndexRootView RootHead(const std::uint8_t* value) {
  return Codec::ViewOver<codec::ConstIndexRootView>(value);
}
codec::IndexRootView RootHead(std::uint8_t* value) { return Codec::ViewOver<codec::IndexRootView>(value); }
codec::ConstIndexBlockHeadView BufferHead(const std::uint8_t* buffer) {
  return Codec::ViewOver<codec::ConstIndexBlockHeadView>(buffer);
}
codec::IndexBlockHeadView BufferHead(std::uint8_t* buffer) {
  return Codec::ViewOver<codec::IndexBlockHeadView>(buffer);
}

std::uint32_t FirstEntry(const std::uint8_t* header) { return NodeHead(header).FirstEntryOffset(); }
std::uint32_t InUse(const std::uint8_t* header) { return NodeHead(header).BytesInUse(); }
std::uint32_t Allocated(const std::uint8_t* header) { return NodeHead(header).BytesAllocated(); }
// One flag for the whole node: either all its entries point at children or none does.
// CheckIndexNode holds each entry to it.
bool NodeHasChildren(const std::uint8_t* header) { return (header[kNodeFlagsAt] & 1) != 0; }

// Compares instead of subtracting, since an unsigned difference wraps: 1 minus 0xFFFFFFFF gives 2,
// and 1 would come out as the greater.
int CompareU32(std::uint32_t a, std::uint32_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

// An entry's header in place.
codec::IndexEntryHeaderView EntryHead(std::uint8_t* entry) {
  return Codec::ViewOver<codec::IndexEntryHeaderView>(entry);
}
// The header of an entry laid out anew: its length and flags, and the two
// bytes behind the flags zero.
void SetEntryShape(std::uint8_t* entry, std::uint16_t length, std::uint16_t flags) {
  const auto head = EntryHead(entry);
  head.SetLength(length);
  head.SetFlags(flags);
  head.SetReserved(0);
}
// The sub-node pointer in the last 8 bytes of a whole entry.
void SetChildVcn(std::uint8_t* entry, std::uint64_t vcn) {
  // The pointer is found from the entry's own length, so the length must be set before the child
  // is.
  codec::SetSubnodeVcn(std::span<std::uint8_t>(entry, index_entry::Length(entry)), vcn);
}

}  // namespace index_tree_detail

using namespace index_tree_detail;

// ---------------------------------------------------------------------------
// Entries and keys

namespace index_entry {
std::uint16_t Length(const std::uint8_t* entry) { return Codec::ViewOver<codec::ConstIndexEntryHeaderView>(entry).Length(); }
std::uint16_t KeyLength(const std::uint8_t* entry) {
  return Codec::ViewOver<codec::ConstIndexEntryHeaderView>(entry).KeyLength();
}
std::uint16_t Flags(const std::uint8_t* entry) { return Codec::ViewOver<codec::ConstIndexEntryHeaderView>(entry).Flags(); }
// Means something only when kHasChild is set; otherwise the last 8 bytes belong to the key, its
// padding or the header.
std::uint64_t ChildVcn(const std::uint8_t* entry) { return codec::SubnodeVcn({entry, Length(entry)}); }
std::uint64_t Reference(const std::uint8_t* entry) {
  return Codec::ViewOver<codec::ConstIndexEntryHeaderView>(entry).Reference();
}
}  // namespace index_entry

// The fixed part takes 66 bytes and the count of UTF-16 units lies at byte 64, so a name of 5
// units needs 66 + 10 = 76 bytes. The size is tested first, so that byte is there to read.
bool NTFSFileName::IsWhole(std::span<const std::uint8_t> key) {
  return key.size() >= codec::kFileNameValueMinimum &&
         codec::kFileNameValueMinimum + 2 * std::size_t{key[64]} <= key.size();
}

// Orders by name alone. The other fields of the value take no part, so two values that differ only
// in times or sizes compare equal. Both keys must have passed IsWhole, because byte 64 and the
// units are read here without a check.
int NTFSFileName::Compare(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
                          const UpcaseTable& upcase) {
  // The names' units are compared where they lie, upper-cased as the
  // volume's collator does: a search compares many keys and copies none.
  const std::size_t lengthA = a[64];
  const std::size_t lengthB = b[64];
  const std::size_t n = std::min(lengthA, lengthB);
  for (std::size_t i = 0; i < n; ++i) {
    const char16_t x = upcase.Upcase(codec::FileNameUnit(a, i));
    const char16_t y = upcase.Upcase(codec::FileNameUnit(b, i));
    if (x != y) return x < y ? -1 : 1;
  }
  // All shared units are equal, so the shorter name comes first: AB before ABC.
  if (lengthA == lengthB) return 0;
  return lengthA < lengthB ? -1 : 1;
}

// The id decides between equal hashes, so descriptors whose hashes collide keep separate entries:
// hash 5 with id 300 comes before hash 5 with id 301, and both before hash 7.
int NTFSSecurityHashData::Compare(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
                                  const UpcaseTable&) {
  const auto x = Codec::ViewOver<codec::ConstSecurityHashKeyView>(a.data());
  const auto y = Codec::ViewOver<codec::ConstSecurityHashKeyView>(b.data());
  const int hash = CompareU32(x.Hash(), y.Hash());
  return hash ? hash : CompareU32(x.Id(), y.Id());
}

int NTFSSecurityIDData::Compare(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
                                const UpcaseTable&) {
  return CompareU32(Codec::ViewOver<codec::ConstSecurityIdKeyView>(a.data()).Id(),
                    Codec::ViewOver<codec::ConstSecurityIdKeyView>(b.data()).Id());
}

// Compares 32-bit numbers and not bytes. The first word weighs most, but inside a little-endian
// word the last byte does: 01 00 00 00 is 1 and sorts before 00 01 00 00, which is 256. A memcmp
// would put them the other way round.
int NTFSObjectID::Compare(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, const UpcaseTable&) {
  const auto x = Codec::ViewOver<codec::ConstObjectIdKeyView>(a.data());
  const auto y = Codec::ViewOver<codec::ConstObjectIdKeyView>(b.data());
  for (std::size_t i = 0; i < codec::ObjectIdKeyView::kWordCount; ++i) {
    if (const int c = CompareU32(x.Word(i), y.Word(i))) return c;
  }
  return 0;
}

// Word by word, as for object ids. The tag leads the key, so the entries of one tag stand
// together, ordered among themselves by the words of the file reference.
int NTFSReparsePoint::Compare(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
                              const UpcaseTable&) {
  const auto x = Codec::ViewOver<codec::ConstReparseKeyView>(a.data());
  const auto y = Codec::ViewOver<codec::ConstReparseKeyView>(b.data());
  for (std::size_t i = 0; i < codec::ReparseKeyView::kWordCount; ++i) {
    if (const int c = CompareU32(x.Word(i), y.Word(i))) return c;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Node checks

void CheckIndexNode(std::span<const std::uint8_t> node, std::size_t capacity,
                    bool (*keyWhole)(std::span<const std::uint8_t>)) {
  // Checks the header and then each entry up to the end entry, so that later searches can follow
  // the lengths without leaving the node. `node` begins at the node header, and `capacity` counts
  // from there too.
  if (node.size() < kNodeHeaderBytes || capacity > node.size()) Damaged(CORVANE_HERE);
  const std::uint8_t* header = node.data();
  const std::uint32_t first = FirstEntry(header);
  const std::uint32_t inUse = InUse(header);
  const std::uint32_t allocated = Allocated(header);
  // The offsets in the header count from the header itself. Bytes in use must fit in the bytes
  // allocated, and those in the capacity. There must be room for at least one entry, because even
  // an empty node has its end entry.
  if (first < kNodeHeaderBytes || first % 8 != 0 || inUse > allocated || allocated > capacity ||
      std::size_t{first} + index_entry::kHeaderBytes > inUse) {
    Damaged(CORVANE_HERE);
  }
  const bool children = NodeHasChildren(header);
  // The loop cannot run on: an accepted length is at least one entry header and stays inside the
  // bytes in use, so `at` grows each round until an end entry returns or a check throws.
  for (std::size_t at = first;;) {
    if (at + index_entry::kHeaderBytes > inUse) Damaged(CORVANE_HERE);
    const std::uint8_t* e = header + at;
    const std::size_t length = index_entry::Length(e);
    const std::uint32_t flags = index_entry::Flags(e);
    const bool child = (flags & index_entry::kHasChild) != 0;
    // Header, key and, in an inner node, the 8-byte child pointer must fit in the length. A
    // 20-byte key with a child needs 16 + 20 + 8 = 44 bytes, so the entry must be at least 48
    // long, the next multiple of 8.
    if (length < index_entry::kHeaderBytes || length % 8 != 0 || at + length > inUse || child != children ||
        index_entry::kHeaderBytes + std::size_t{index_entry::KeyLength(e)} + (child ? 8u : 0u) > length) {
      Damaged(CORVANE_HERE);
    }
    if (flags & index_entry::kLast) {
      // The end entry has to close the bytes in use exactly. Inserts and deletes move everything
      // up to that mark, and entries behind the end entry would be reached by no walk.
      if (at + length != inUse) Damaged(CORVANE_HERE);
      return;
    }
    // Compare reads keys without bounds checks of its own, so a key that is cut short has to be
    // caught here. The end entry has returned above and is not tested for a key.
    if (!keyWhole(index_entry::Key(e))) Damaged(CORVANE_HERE);
    at += length;
  }
}

// ---------------------------------------------------------------------------
// The buffer allocator

struct IndexBufferAllocator::Bits {
  Bits(NTFSDriver& driver, BaseFileRecord& record, std::u16string name)
      : bitmap(driver, record, codec::kBitmap, std::move(name)) {}
  Bitmap bitmap;
};

// One bit of $BITMAP stands for one buffer, and `unit` is the number of VCNs that a buffer spans.
// With a unit of 8, bit 3 is the buffer at VCN 24, and Free turns 24 back into bit 3. `unit` must
// not be zero, as both directions divide by it.
IndexBufferAllocator::IndexBufferAllocator(NTFSDriver& driver, BaseFileRecord& record, std::u16string name,
                                           std::uint32_t unit)
    : bits_(std::make_unique<Bits>(driver, record, std::move(name))), unit_(unit) {}

IndexBufferAllocator::~IndexBufferAllocator() = default;

std::uint64_t IndexBufferAllocator::Allocate() {
  std::vector<BitRun> runs;
  if (bits_->bitmap.AllocateBits(runs, 1, true, true) != 1) filesys::Raise(CORVANE_HERE, Msg::Id::FileDiskFull);
  const std::uint64_t bit = runs.front().first;
  // Tested by division, because the product itself could wrap round to the small VCN of another
  // buffer.
  if (bit > std::numeric_limits<std::uint64_t>::max() / unit_) filesys::Raise(CORVANE_HERE, Msg::Id::FileDiskFull);
  return bit * unit_;
}

void IndexBufferAllocator::Free(std::uint64_t vcn) { bits_->bitmap.Free(vcn / unit_, 1); }

// ---------------------------------------------------------------------------
// Opening and creating

template <typename Key>
ITreeT<Key>::ITreeT(NTFSDriver& driver, BaseFileRecord& record, std::u16string name, const UpcaseTable& upcase)
    : driver_(driver), record_(record), name_(std::move(name)), upcase_(upcase) {
  // The destructor does not run when a constructor throws, so the root attribute is given back
  // here. Initialize takes no other attribute: the allocation and its bitmap are looked up later,
  // when a method needs them.
  try {
    Initialize();
  } catch (...) {
    if (rootAttribute_) record_.ReleaseAttribute(rootAttribute_);
    throw;
  }
}

// Creates a new, empty index: it makes the root attribute, lets ReCreateIndex fill it and has
// RegisterIndex mark the record. If one of the last two fails, the root attribute is removed
// again. An error in that removal is only noted with the driver, and the first error is the one
// thrown.
template <typename Key>
ITreeT<Key>::ITreeT(NTFSDriver& driver, BaseFileRecord& record, std::u16string name, std::uint32_t indexedType,
                    const UpcaseTable& upcase)
    : driver_(driver), record_(record), name_(std::move(name)), upcase_(upcase), indexedType_(indexedType) {
  root_.reserve(kMaxStructBytes);
  rootAttribute_ = record_.CreateAttribute(codec::kIndexRoot, name_, true);
  try {
    ReCreateIndex();
    if (auto* impl = dynamic_cast<BaseFileRecordImpl*>(&record_)) impl->RegisterIndex(name_, indexedType_);
  } catch (...) {
    try {
      record_.RemoveAttribute(rootAttribute_, false);
    } catch (const Common::Error& undo) {
      driver_.NoteDeferredFailure(undo);
    }
    throw;
  }
}

template <typename Key>
ITreeT<Key>::~ITreeT() {
  // The cached buffers are dropped without being written, so a method that changes one has to
  // flush it before it returns.
  buffers_.clear();
  if (bitmap_) record_.ReleaseAttribute(bitmap_);
  if (allocation_) record_.ReleaseAttribute(allocation_);
  if (rootAttribute_) record_.ReleaseAttribute(rootAttribute_);
}

template <typename Key>
void ITreeT<Key>::Initialize() {
  rootAttribute_ = record_.FindAttribute(codec::kIndexRoot, name_);
  if (!rootAttribute_) Damaged(CORVANE_HERE);
  const std::uint64_t size = rootAttribute_->Size();
  // The smallest root is an empty one of 48 bytes. The upper limit is also the storage reserved
  // for root_, which must not be outgrown.
  if (size < kEmptyRootBytes || size > kMaxStructBytes) Damaged(CORVANE_HERE);
  std::vector<std::uint8_t> value;
  value.reserve(kMaxStructBytes);
  value.resize(size);
  if (rootAttribute_->Read(0, size, value.data()) != size) filesys::Raise(CORVANE_HERE, Msg::Id::FileReadError);
  // Entries sorted by another rule than Key::Compare would send searches the wrong way, so such an
  // index is refused.
  if (RootHead(value.data()).CollationRule() != Key::kCollationRule) Damaged(CORVANE_HERE);
  LoadRoot(std::move(value));
}

template <typename Key>
void ITreeT<Key>::LoadRoot(std::vector<std::uint8_t> value) {
  // Runs before any member changes. The caller must pass at least the 16 bytes of root fields;
  // Initialize has checked for more.
  CheckIndexNode(std::span<const std::uint8_t>(value).subspan(kRootHeaderAt), value.size() - kRootHeaderAt,
                 &Key::IsWhole);
  bufferBytes_ = RootHead(value.data()).BlockSize();
  clustersPerBuffer_ = value[kRootClustersAt];
  indexedType_ = RootHead(value.data()).IndexedType();
  CheckRootParameters();
  // The root is changed in place from now on: its bytes never move, so
  // positions in it stay valid across changes, as those in buffers do.
  if (root_.capacity() < kMaxStructBytes) root_.reserve(kMaxStructBytes);
  root_.assign(value.begin(), value.end());
}

template <typename Key>
void ITreeT<Key>::CheckRootParameters() const {
  // A buffer is a power of two from 512 bytes to 64 KiB; its VCN unit a
  // whole part of it.
  if (bufferBytes_ < kMinBufferBytes || bufferBytes_ > kMaxBufferBytes || !std::has_single_bit(bufferBytes_) ||
      clustersPerBuffer_ == 0 || bufferBytes_ % clustersPerBuffer_ != 0) {
    Damaged(CORVANE_HERE);
  }
}

// Looks up the allocation and its bitmap and keeps them for later calls. The two belong together,
// so one without the other is damage. Without `create`, both may stay null, which is the normal
// state of an index that fits in its root.
template <typename Key>
void ITreeT<Key>::FindAllocation(bool create) {
  if (!allocation_) allocation_ = record_.FindAttribute(codec::kIndexAllocation, name_);
  if (!bitmap_) bitmap_ = record_.FindAttribute(codec::kBitmap, name_);
  if (!allocation_ != !bitmap_) Damaged(CORVANE_HERE);
  if (allocation_ || !create) return;
  try {
    allocation_ = record_.CreateAttribute(codec::kIndexAllocation, name_, false);
    bitmap_ = record_.CreateAttribute(codec::kBitmap, name_, true);
    // A $BITMAP holds at least eight bytes.
    if (bitmap_->SetSize(8, true) != 8) filesys::Raise(CORVANE_HERE, Msg::Id::FileDiskFull);
  } catch (...) {
    // Undone in reverse order. The pointers are cleared so that a later call starts afresh and the
    // destructor does not release an attribute that has been removed.
    for (Attribute** held : {&bitmap_, &allocation_}) {
      if (!*held) continue;
      try {
        record_.RemoveAttribute(*held, false);
      } catch (const Common::Error& undo) {
        driver_.NoteDeferredFailure(undo);
      }
      *held = nullptr;
    }
    throw;
  }
}

template <typename Key>
bool ITreeT<Key>::HasAllocation() {
  FindAllocation(false);
  return allocation_ != nullptr;
}

// ---------------------------------------------------------------------------
// Buffers

template <typename Key>
std::uint64_t ITreeT<Key>::BufferOffset(std::uint64_t vcn) const {
  // A VCN counts in units of one buffer divided by clustersPerBuffer_. With 4096-byte buffers of 8
  // units, a unit is 512 bytes and VCN 16 lies at offset 8192. VCN 12 is refused, as it would
  // point into the middle of a buffer.
  const std::uint64_t unit = bufferBytes_ / clustersPerBuffer_;
  if (vcn % clustersPerBuffer_ != 0 || vcn > std::numeric_limits<std::uint64_t>::max() / unit) Damaged(CORVANE_HERE);
  return vcn * unit;
}

// Gives the bytes of a buffer in the cache, reading and checking them on the first request.
// Positions are built on the returned pointer, which holds until FreeIndexBuffer erases the
// buffer.
template <typename Key>
std::uint8_t* ITreeT<Key>::GetIndexBuffer(std::uint64_t vcn) {
  FindAllocation(false);
  if (!allocation_) Damaged(CORVANE_HERE);
  auto it = buffers_.find(vcn);
  if (it != buffers_.end()) return it->second.data();
  const std::uint64_t offset = BufferOffset(vcn);
  std::vector<std::uint8_t> buffer(bufferBytes_);
  if (allocation_->Read(offset, bufferBytes_, buffer.data()) != bufferBytes_ ||
      offset + bufferBytes_ > allocation_->Size()) {
    filesys::Raise(CORVANE_HERE, Msg::Id::FileReadError);
  }
  // The buffer must carry its own VCN: a block that belongs elsewhere can have a good magic and
  // good fixups and still be the wrong node.
  if (BufferHead(buffer.data()).Magic() != codec::kIndexMagic ||
      !codec::RemoveFixups(buffer, codec::kIndexUsaMinimum) || BufferHead(buffer.data()).Vcn() != vcn) {
    Damaged(CORVANE_HERE);
  }
  // This comes before the cache entry is made, so a cache hit above can skip all the checks.
  CheckIndexNode(std::span<const std::uint8_t>(buffer).subspan(kBufferHeaderAt), bufferBytes_ - kBufferHeaderAt,
                 &Key::IsWhole);
  return buffers_.emplace(vcn, std::move(buffer)).first->second.data();
}

// Writes a cached buffer in its on-disk form. The fixups are put into the cached bytes themselves
// and taken out after the write. In between, the last two bytes of each stride hold the sequence
// number instead of entry data, so nothing may walk the node then.
template <typename Key>
void ITreeT<Key>::FlushIndexBuffer(std::uint64_t vcn) {
  FindAllocation(false);
  auto it = buffers_.find(vcn);
  if (!allocation_ || it == buffers_.end()) Damaged(CORVANE_HERE);
  std::vector<std::uint8_t>& buffer = it->second;
  const std::uint64_t offset = BufferOffset(vcn);
  if (!codec::ApplyFixups(buffer)) Damaged(CORVANE_HERE);
  std::uint64_t written = 0;
  try {
    written = allocation_->Write(offset, bufferBytes_, buffer.data());
    if (written == bufferBytes_) allocation_->WriteThrough(offset, bufferBytes_);
  } catch (...) {
    // The plain form must come back even when the write throws, or later walks would read sequence
    // numbers as parts of entries.
    static_cast<void>(codec::RemoveFixups(buffer, codec::kIndexUsaMinimum));
    throw;
  }
  // The cache keeps the plain form (with the new update sequence number).
  if (!codec::RemoveFixups(buffer, codec::kIndexUsaMinimum)) Damaged(CORVANE_HERE);
  // A short write is reported only now, after the cached bytes have been restored.
  if (written != bufferBytes_) filesys::Raise(CORVANE_HERE, Msg::Id::FileWriteError);
}

// Takes a free bit, writes an empty buffer at its place, caches it and returns the VCN through
// `vcn`. A failure after the bit was taken gives the bit back.
template <typename Key>
std::uint8_t* ITreeT<Key>::CreateIndexBuffer(std::uint64_t& vcn) {
  FindAllocation(true);
  if (!allocation_) filesys::Raise(CORVANE_HERE, Msg::Id::FileDiskFull);
  vcn = IndexBufferAllocator(driver_, record_, name_, clustersPerBuffer_).Allocate();
  try {
    const std::uint64_t offset = BufferOffset(vcn);
    const std::uint64_t size = allocation_->Size();
    // The bit may belong to a buffer beyond the current end of the allocation. The gap is filled
    // first, so that the new buffer starts exactly at the end; the size afterwards shows whether
    // that worked.
    if (size < offset) {
      allocation_->Write(size, offset - size, nullptr);
      if (allocation_->Size() != offset) filesys::Raise(CORVANE_HERE, Msg::Id::FileDiskFull);
    }
    // An empty buffer: update sequence at 40, the first entry at the next
    // 8-byte boundary behind its array, no entry yet.
    std::vector<std::uint8_t> buffer(bufferBytes_);
    // One sequence number and one saved word for each stride: 4096 / 512 + 1 = 9.
    const std::uint16_t count = static_cast<std::uint16_t>(bufferBytes_ / codec::kFixupStride + 1);
    const auto head = BufferHead(buffer.data());
    head.SetMagic(codec::kIndexMagic);
    head.SetUsaOffset(kBufferUsaAt);
    head.SetUsaCount(count);
    head.SetVcn(vcn);
    // For a count of 9: 2 * 9 + 47 = 65, cut to 64, which is the array's end at 40 + 18 = 58
    // rounded up to 8 bytes. Less the 24 bytes in front of the node header, the first entry is at
    // 40.
    const std::uint32_t first = static_cast<std::uint32_t>(((2u * count + 47u) & ~7u) - kBufferHeaderAt);
    std::uint8_t* header = buffer.data() + kBufferHeaderAt;
    NodeHead(header).SetFirstEntryOffset(first);
    NodeHead(header).SetBytesInUse(first);
    NodeHead(header).SetBytesAllocated(bufferBytes_ - static_cast<std::uint32_t>(kBufferHeaderAt));
    codec::SetUpdateSequenceNumber(buffer, 0);
    // The copy takes the fixups for the write and, once they are out again, becomes the cached
    // buffer. The cache thus carries the sequence number that went to disk.
    std::vector<std::uint8_t> disk = buffer;
    if (!codec::ApplyFixups(disk)) Damaged(CORVANE_HERE);
    if (allocation_->Write(offset, bufferBytes_, disk.data()) != bufferBytes_) {
      filesys::Raise(CORVANE_HERE, Msg::Id::FileWriteError);
    }
    allocation_->WriteThrough(offset, bufferBytes_);
    if (!codec::RemoveFixups(disk, codec::kIndexUsaMinimum)) Damaged(CORVANE_HERE);
    // The buffer has no end entry yet: the caller fills it before anything
    // walks it, so it enters the cache unchecked.
    buffers_[vcn] = std::move(disk);
    return buffers_[vcn].data();
  } catch (...) {
    FreeAfterFailure(vcn);
    throw;
  }
}

template <typename Key>
void ITreeT<Key>::FreeAfterFailure(std::uint64_t vcn) {
  // The failure that brought us here is the one reported.
  try {
    FreeIndexBuffer(vcn);
  } catch (const Common::Error& undo) {
    driver_.NoteDeferredFailure(undo);
  }
}

template <typename Key>
void ITreeT<Key>::FreeIndexBuffer(std::uint64_t vcn) {
  FindAllocation(false);
  if (!allocation_) Damaged(CORVANE_HERE);
  // Any Position in this buffer dangles from here on, so callers must be done with its entries or
  // have copied them.
  buffers_.erase(vcn);
  IndexBufferAllocator(driver_, record_, name_, clustersPerBuffer_).Free(vcn);
}

// ---------------------------------------------------------------------------
// Moving between entries

template <typename Key>
std::span<std::uint8_t> ITreeT<Key>::Node(const Position& p) const {
  return {p.header, NodeCapacity(p)};
}

template <typename Key>
std::uint32_t ITreeT<Key>::NodeCapacity(const Position& p) const {
  // Counted from the node header, as the header's own fields are. The root's capacity follows the
  // current size of its value, while that of a buffer is fixed.
  return static_cast<std::uint32_t>(p.vcn == kRootVcn ? root_.size() - kRootHeaderAt : bufferBytes_ - kBufferHeaderAt);
}

// Checks one entry before it is followed, since nodes change in place after CheckIndexNode has
// seen them and callers step to new positions by adding lengths. It does not compare the entry's
// child flag with the node's; LeftChildOf and RightChildOf do that before they descend.
template <typename Key>
void ITreeT<Key>::CheckEntry(const Position& p) const {
  if (!p.entry || p.entry < p.header) Damaged(CORVANE_HERE);
  const std::size_t at = static_cast<std::size_t>(p.entry - p.header);
  const std::uint32_t inUse = InUse(p.header);
  if (inUse > NodeCapacity(p) || at < kNodeHeaderBytes || at + index_entry::kHeaderBytes > inUse) Damaged(CORVANE_HERE);
  const std::size_t length = index_entry::Length(p.entry);
  const bool child = (index_entry::Flags(p.entry) & index_entry::kHasChild) != 0;
  if (length < index_entry::kHeaderBytes || length % 8 != 0 || at + length > inUse ||
      index_entry::kHeaderBytes + std::size_t{index_entry::KeyLength(p.entry)} + (child ? 8u : 0u) > length) {
    Damaged(CORVANE_HERE);
  }
}

// kRootVcn marks the root, which lies in no buffer and so has no VCN of its own.
template <typename Key>
typename ITreeT<Key>::Position ITreeT<Key>::RootPosition() {
  std::uint8_t* header = root_.data() + kRootHeaderAt;
  return {kRootVcn, header, header + FirstEntry(header)};
}

template <typename Key>
typename ITreeT<Key>::Position ITreeT<Key>::FirstOf(std::uint64_t vcn) {
  std::uint8_t* header = GetIndexBuffer(vcn) + kBufferHeaderAt;
  return {vcn, header, header + FirstEntry(header)};
}

// Gives the first entry of the child with the keys smaller than p's. The result is invalid for a
// leaf entry and also for an end entry, whose child holds the greatest keys and is reached through
// RightChildOf.
template <typename Key>
typename ITreeT<Key>::Position ITreeT<Key>::LeftChildOf(const Position& p) {
  CheckEntry(p);
  const std::uint32_t flags = index_entry::Flags(p.entry);
  if (((flags & index_entry::kHasChild) != 0) != NodeHasChildren(p.header)) Damaged(CORVANE_HERE);
  if ((flags & 3) != index_entry::kHasChild) return {};
  return FirstOf(index_entry::ChildVcn(p.entry));
}

// One step towards greater keys: to the next entry of the same node or, from the end entry, to the
// first entry of its child. Callers tell the two apart by the VCN, which changes only on a
// descent. From the end entry of a leaf the result is invalid.
template <typename Key>
typename ITreeT<Key>::Position ITreeT<Key>::RightChildOf(const Position& p) {
  CheckEntry(p);
  const std::uint32_t flags = index_entry::Flags(p.entry);
  if (!(flags & index_entry::kLast)) {
    Position next{p.vcn, p.header, p.entry + index_entry::Length(p.entry)};
    CheckEntry(next);
    return next;
  }
  if (((flags & index_entry::kHasChild) != 0) != NodeHasChildren(p.header)) Damaged(CORVANE_HERE);
  if ((flags & 3) != 3) return {};
  return FirstOf(index_entry::ChildVcn(p.entry));
}

// Counts the levels along the leftmost path; an index that is only a root has depth 1. The limit
// ends the loop when a damaged child pointer leads back to a node above.
template <typename Key>
std::size_t ITreeT<Key>::Depth() {
  std::size_t depth = 1;
  for (Position p = RootPosition(); NodeHasChildren(p.header); ++depth) {
    if (depth > kMaxIndexLevels) Damaged(CORVANE_HERE);
    CheckEntry(p);
    p = FirstOf(index_entry::ChildVcn(p.entry));
  }
  return depth;
}

// ---------------------------------------------------------------------------
// Walks

template <typename Key>
void ITreeT<Key>::iterator::Push(const Position& p) {
  // The stack gets one entry for each descent, so this limit also stops child pointers that run in
  // a circle.
  if (stack_.size() >= kMaxIndexLevels) Damaged(CORVANE_HERE);
  stack_.push_back(p);
}

// Searches from the root, entry by entry: a greater entry leads into its left child, a smaller one
// or the end entry leads right. On a miss the position is the leaf entry before which the key
// belongs, and the stack holds the parent entries passed on the way. In a leaf with A, D and the
// end entry, C stops at D and F at the end entry. Insert relies on both.
template <typename Key>
bool ITreeT<Key>::iterator::FindNode(std::span<const std::uint8_t> key) {
  stack_.clear();
  position_ = tree_->RootPosition();
  for (;;) {
    tree_->CheckEntry(position_);
    const std::uint8_t* e = position_.entry;
    Position next;
    if (!index_entry::IsEnd(e)) {
      const int c = Key::Compare(index_entry::Key(e), key, tree_->upcase_);
      if (c == 0) return true;
      next = c > 0 ? tree_->LeftChildOf(position_) : tree_->RightChildOf(position_);
    } else {
      next = tree_->RightChildOf(position_);
    }
    if (!next.IsValid()) return false;
    // Only a descent is remembered; a step inside the node merely replaces the position.
    if (next.vcn != position_.vcn) Push(position_);
    position_ = next;
  }
}

// Goes into left children until there is none. An end entry stops it at once, because LeftChildOf
// gives nothing there, so callers must test whether they stand on a real entry.
template <typename Key>
void ITreeT<Key>::iterator::DescendToFirstLeaf() {
  for (;;) {
    const Position next = tree_->LeftChildOf(position_);
    if (!next.IsValid()) return;
    Push(position_);
    position_ = next;
  }
}

// Stops at the end entry of the rightmost leaf below the position, so the greatest key is the
// entry just before it. A position without a child stays where it is.
template <typename Key>
void ITreeT<Key>::iterator::DescendToLastLeaf() {
  // Into the entry's child, then through the end entries of each node.
  for (;;) {
    tree_->CheckEntry(position_);
    if (!(index_entry::Flags(position_.entry) & index_entry::kHasChild)) return;
    const Position child = tree_->FirstOf(index_entry::ChildVcn(position_.entry));
    Push(position_);
    position_ = child;
    while (!index_entry::IsEnd(position_.entry)) {
      position_ = tree_->RightChildOf(position_);
      if (!position_.IsValid()) Damaged(CORVANE_HERE);
    }
  }
}

// Moves to the next key in order. An invalid position stands for the place before the first key.
// The same state is left behind when the keys run out, so a call after a false result starts over.
template <typename Key>
bool ITreeT<Key>::iterator::Next() {
  if (!position_.IsValid()) {
    stack_.clear();
    position_ = tree_->RootPosition();
    DescendToFirstLeaf();
    // An end entry here means that the first leaf has no key, as in an empty index. The loop below
    // then looks further or finds the end.
    if (!index_entry::IsEnd(position_.entry)) return true;
  }
  for (;;) {
    const Position next = tree_->RightChildOf(position_);
    if (next.IsValid()) {
      if (next.vcn != position_.vcn) Push(position_);
      position_ = next;
      DescendToFirstLeaf();
      // An end entry is no key. The next round goes into its child or, in a leaf, backs up to a
      // parent.
      if (!index_entry::IsEnd(position_.entry)) return true;
      continue;
    }
    // The node is done: back up to the first parent that is a real entry.
    for (;;) {
      if (stack_.empty()) {
        position_ = {};
        return false;
      }
      // A parent entry sorts right after all keys of its child, so it is the next key. When it is
      // an end entry, its node is done as well and the climb goes on.
      position_ = stack_.back();
      stack_.pop_back();
      tree_->CheckEntry(position_);
      if (!index_entry::IsEnd(position_.entry)) return true;
    }
  }
}

template <typename Key>
std::unique_ptr<typename ITreeT<Key>::iterator> ITreeT<Key>::Find(std::span<const std::uint8_t> key) {
  auto it = std::make_unique<iterator>(*this);
  if (!it->FindNode(key)) return nullptr;
  return it;
}

template <typename Key>
std::unique_ptr<typename ITreeT<Key>::iterator> ITreeT<Key>::LowerBound(std::span<const std::uint8_t> key) {
  auto it = std::make_unique<iterator>(*this);
  if (it->FindNode(key)) return it;
  const std::uint8_t* e = it->position_.entry;
  if (index_entry::IsEnd(e) || Key::Compare(index_entry::Key(e), key, upcase_) < 0) return nullptr;
  return it;
}

// Gives the last real entry of the node in which the search for `key` stops, whether the key was
// found or not, and null when that node has only its end entry. The walk starts at the node's
// first entry because lengths lead only forwards. The stack stays right, since the node does not
// change.
template <typename Key>
std::unique_ptr<typename ITreeT<Key>::iterator> ITreeT<Key>::Last(std::span<const std::uint8_t> key) {
  auto it = std::make_unique<iterator>(*this);
  it->FindNode(key);
  Position p{it->position_.vcn, it->position_.header, it->position_.header + FirstEntry(it->position_.header)};
  CheckEntry(p);
  if (index_entry::IsEnd(p.entry)) return nullptr;
  for (;;) {
    Position next = RightChildOf(p);
    if (!next.IsValid() || next.vcn != p.vcn || index_entry::IsEnd(next.entry)) break;
    p = next;
  }
  it->position_ = p;
  return it;
}

// ---------------------------------------------------------------------------
// Writing nodes

template <typename Key>
void ITreeT<Key>::WriteRootValue(std::span<const std::uint8_t> value, bool makeRoom) {
  // The size is set first: if the record cannot hold the value, this throws before any byte of it
  // is written.
  if (rootAttribute_->SetSize(value.size(), makeRoom) != value.size()) {
    filesys::Raise(CORVANE_HERE, Msg::Id::FileDiskFull);
  }
  if (rootAttribute_->Write(0, value.size(), value.data()) != value.size()) {
    filesys::Raise(CORVANE_HERE, Msg::Id::FileWriteError);
  }
}

template <typename Key>
void ITreeT<Key>::WriteNode(const Position& p, bool makeRoom) {
  if (p.vcn != kRootVcn) {
    FlushIndexBuffer(p.vcn);
    return;
  }
  // The root stays tight: allocated equals in use.
  std::uint8_t* header = root_.data() + kRootHeaderAt;
  NodeHead(header).SetBytesAllocated(InUse(header));
  // The value is cut to the bytes in use, which the caller must have set. Shrinking leaves the
  // storage in place, so positions in the root stay usable.
  root_.resize(kRootHeaderAt + InUse(header));
  WriteRootValue(root_, makeRoom);
}

// Writes an empty root. A root already loaded keeps its indexed type and buffer size, which
// PruneIndex counts on when the last key has gone. For a new index root_ is still empty, and the
// sizes come from the driver.
template <typename Key>
void ITreeT<Key>::ReCreateIndex() {
  std::uint32_t type = indexedType_;
  std::uint32_t bufferBytes = driver_.IndexBufferBytes();
  std::uint32_t clusters = codec::IndexVcnsPerBlock(bufferBytes, driver_.ClusterBytes());
  if (root_.size() >= kEmptyRootBytes) {
    type = RootHead(root_.data()).IndexedType();
    bufferBytes = RootHead(root_.data()).BlockSize();
    clusters = root_[kRootClustersAt];
  }
  std::vector<std::uint8_t> value(kEmptyRootBytes);
  const auto rootHead = RootHead(value.data());
  rootHead.SetIndexedType(type);
  rootHead.SetCollationRule(Key::kCollationRule);
  rootHead.SetBlockSize(bufferBytes);
  value[kRootClustersAt] = static_cast<std::uint8_t>(clusters);
  std::uint8_t* header = value.data() + kRootHeaderAt;
  const auto node = NodeHead(header);
  // A 16-byte header and a 16-byte end entry: 32 bytes in use, with nothing spare.
  node.SetFirstEntryOffset(16);
  node.SetBytesInUse(32);
  node.SetBytesAllocated(32);
  std::uint8_t* end = header + 16;
  SetEntryShape(end, 16, index_entry::kLast);
  bufferBytes_ = bufferBytes;
  clustersPerBuffer_ = clusters;
  CheckRootParameters();
  // The attribute is written first, so root_ keeps its old bytes when the write fails.
  WriteRootValue(value, true);
  if (root_.capacity() < kMaxStructBytes) root_.reserve(kMaxStructBytes);
  root_.assign(value.begin(), value.end());
}

// ---------------------------------------------------------------------------
// Insertion

template <typename Key>
std::unique_ptr<typename ITreeT<Key>::iterator> ITreeT<Key>::Insert(std::span<const std::uint8_t> entry) {
  auto it = std::make_unique<iterator>(*this);
  it->Insert(entry);
  return it;
}

template <typename Key>
void ITreeT<Key>::iterator::Insert(std::span<const std::uint8_t> entry) {
  // The entry must be a finished leaf entry: a multiple of 8 bytes, as long as its own length
  // field says, with a whole key and neither the child nor the end flag. A child pointer is added
  // later, when a split sends an entry up.
  if (entry.size() < index_entry::kHeaderBytes || entry.size() % 8 != 0 ||
      index_entry::Length(entry.data()) != entry.size() || (index_entry::Flags(entry.data()) & 3) != 0 ||
      index_entry::kHeaderBytes + std::size_t{index_entry::KeyLength(entry.data())} > entry.size() ||
      !Key::IsWhole(index_entry::Key(entry.data()))) {
    filesys::Raise(CORVANE_HERE, Msg::Id::FileInvalidArgument);
  }
  const std::vector<std::uint8_t> key(entry.begin() + index_entry::kHeaderBytes,
                                      entry.begin() + index_entry::kHeaderBytes + index_entry::KeyLength(entry.data()));
  // Keys are unique under Key::Compare, so a file name that differs from an existing one only in
  // case is refused too.
  if (FindNode(key)) filesys::Raise(CORVANE_HERE, Msg::Id::FileExists);
  tree_->InsertAt(stack_, position_, std::vector<std::uint8_t>(entry.begin(), entry.end()));
  // A split or a root push may have put the new entry into another node, so position and path are
  // searched again.
  if (!FindNode(key)) stack_.clear();
}

// Repeats InsertStep until nothing is left to insert. Each step that hands an entry back has
// already set `position` and `stack` to where it belongs: one level up after a split, or in the
// new buffer after a root push.
template <typename Key>
void ITreeT<Key>::InsertAt(std::vector<Position>& stack, Position& position, std::vector<std::uint8_t> entry) {
  for (;;) {
    std::optional<std::vector<std::uint8_t>> up = InsertStep(stack, position, std::move(entry));
    if (!up) return;
    entry = std::move(*up);
  }
}

// Tries one insert in one node. An empty result means the entry is in. Otherwise the result is
// what still has to go in: the middle entry of a split buffer, or the same entry again after the
// root has moved to a buffer.
template <typename Key>
std::optional<std::vector<std::uint8_t>> ITreeT<Key>::InsertStep(std::vector<Position>& stack, Position& position,
                                                                  std::vector<std::uint8_t> entry) {
  CheckEntry(position);
  if (position.vcn != kRootVcn) {
    if (Allocated(position.header) - InUse(position.header) < entry.size()) {
      return InsertWithSplitInIndexBuffer(stack, position, entry);
    }
    InsertSimpleInIndexBuffer(position, entry);
    return std::nullopt;
  }
  const std::uint64_t wanted = kRootHeaderAt + InUse(position.header) + entry.size();
  bool full = false;
  try {
    // The first try does not let the record make room. A disk-full error means here that the
    // record has no space for the longer root, which is handled below; other errors go to the
    // caller.
    if (rootAttribute_->SetSize(wanted, false) != wanted) filesys::Raise(CORVANE_HERE, Msg::Id::FileWriteError);
  } catch (const Common::Error& e) {
    if (e.GetCode() != Msg::Id::FileDiskFull) throw;
    full = true;
  }
  if (!full) {
    InsertSimpleInIndexRoot(position, entry);
    return std::nullopt;
  }
  // The record is full. A root that takes a large part of it moves to a
  // buffer; a small one stays and the record moves other attributes out.
  const bool large =
      std::uint64_t{rootAttribute_->GetHeader().size()} * 16 >= std::uint64_t{driver_.FileRecordBytes()} * 5;
  // With 1024-byte file records the limit is 320 bytes of root attribute, as 320 * 16 = 1024 * 5.
  // Below it the root grows in place with makeRoom set.
  if (!large) {
    InsertSimpleInIndexRoot(position, entry);
    return std::nullopt;
  }
  std::uint8_t* rootHeader = root_.data() + kRootHeaderAt;
  // Kept as a distance from the first entry, because the entries start at another offset in a
  // buffer than in the root, while their order and lengths stay the same.
  const std::size_t distance = static_cast<std::size_t>(position.entry - (rootHeader + FirstEntry(rootHeader)));
  const std::uint64_t vcn = PushIndexRoot();
  Position moved = FirstOf(vcn);
  moved.entry += distance;
  // The root now has a single entry, the end entry that points at the new buffer. It goes on the
  // stack as the parent, which a split of that buffer needs.
  stack.push_back(RootPosition());
  position = moved;
  return entry;
}

template <typename Key>
void ITreeT<Key>::InsertSimpleInIndexBuffer(const Position& p, std::span<const std::uint8_t> entry) {
  const std::uint32_t inUse = InUse(p.header);
  const std::size_t at = static_cast<std::size_t>(p.entry - p.header);
  if (Allocated(p.header) - inUse < entry.size()) filesys::Raise(CORVANE_HERE, Msg::Id::FileDiskFull);
  // The entry at p and all behind it move up, so the new one comes right before p's. At least the
  // end entry moves and thus stays last.
  std::memmove(p.entry + entry.size(), p.entry, inUse - at);
  std::memcpy(p.entry, entry.data(), entry.size());
  NodeHead(p.header).SetBytesInUse(static_cast<std::uint32_t>(inUse + entry.size()));
  FlushIndexBuffer(p.vcn);
}

template <typename Key>
void ITreeT<Key>::InsertSimpleInIndexRoot(const Position& p, std::span<const std::uint8_t> entry) {
  const std::uint32_t inUse = InUse(p.header);
  const std::size_t at = static_cast<std::size_t>(p.entry - p.header);
  // Growing past the reserved capacity would move root_ and leave the positions that point into it
  // dangling, so the insert is refused instead.
  if (kRootHeaderAt + inUse + entry.size() > root_.capacity()) filesys::Raise(CORVANE_HERE, Msg::Id::FileDiskFull);
  const std::vector<std::uint8_t> before = root_;
  root_.resize(kRootHeaderAt + inUse + entry.size());
  std::uint8_t* header = root_.data() + kRootHeaderAt;
  std::memmove(header + at + entry.size(), header + at, inUse - at);
  std::memcpy(header + at, entry.data(), entry.size());
  NodeHead(header).SetBytesInUse(static_cast<std::uint32_t>(inUse + entry.size()));
  try {
    WriteNode(RootPosition(), true);
  } catch (...) {
    // The old bytes fit in the same storage, so positions point at the same entries as before the
    // attempt.
    root_.assign(before.begin(), before.end());
    throw;
  }
}

// Splits the full buffer P around its middle entry M. Entries before M stay in P, those behind it
// go to a new buffer Q, and M is returned for the parent, with P as its child. With A B C D E and
// M = C, P keeps A B, Q gets D E, and C goes in before the parent entry, which now points at Q.
// The pending entry goes into P or Q, whichever covers its place.
template <typename Key>
std::vector<std::uint8_t> ITreeT<Key>::InsertWithSplitInIndexBuffer(std::vector<Position>& stack,
                                                                     Position& position,
                                                                     std::span<const std::uint8_t> entry) {
  // A buffer is reached through a parent entry, and that entry is changed below, so there must be
  // one.
  if (stack.empty()) Damaged(CORVANE_HERE);
  std::uint64_t qVcn = 0;
  std::uint8_t* qBuffer = CreateIndexBuffer(qVcn);
  try {
    std::uint8_t* pHeader = position.header;
    std::uint8_t* qHeader = qBuffer + kBufferHeaderAt;
    const std::uint32_t allocated = Allocated(pHeader);
    const std::uint32_t inUse = InUse(pHeader);
    // The middle: the first entry that ends at or past half the allocation,
    // or the one before it when that is the end entry.
    Position c{position.vcn, pHeader, pHeader + FirstEntry(pHeader)};
    Position m{};
    Position before{};
    for (;;) {
      CheckEntry(c);
      // In a 4096-byte buffer 4072 bytes are allocated, so M is the first entry that ends at
      // offset 2036 or later.
      const std::size_t end = static_cast<std::size_t>(c.entry - pHeader) + index_entry::Length(c.entry);
      if (end >= allocated / 2 || index_entry::IsEnd(c.entry)) break;
      before = c;
      c.entry += index_entry::Length(c.entry);
    }
    m = index_entry::IsEnd(c.entry) ? before : c;
    // Invalid when the buffer has nothing but its end entry: then no key can go up.
    if (!m.IsValid()) Damaged(CORVANE_HERE);
    const std::size_t mAt = static_cast<std::size_t>(m.entry - pHeader);
    const std::size_t mLength = index_entry::Length(m.entry);
    const std::size_t mEnd = mAt + mLength;
    const bool mHadChild = (index_entry::Flags(m.entry) & index_entry::kHasChild) != 0;
    Position afterM{position.vcn, pHeader, m.entry + mLength};
    CheckEntry(afterM);

    std::vector<std::uint8_t> up(m.entry, m.entry + mLength);
    // In an inner node each entry needs a child pointer, so a leaf entry grows by 8 bytes on its
    // way up, from 96 to 104 for instance.
    if (!mHadChild) {
      up.resize(mLength + 8);
      EntryHead(up.data()).SetLength(static_cast<std::uint16_t>(mLength + 8));
      EntryHead(up.data()).SetFlags(index_entry::Flags(up.data()) | index_entry::kHasChild);
    }
    // M's child holds the keys between M and the entry before it. They stay to the left of M, so
    // the child passes to the new end entry of P. It is read now because that entry overwrites M.
    const std::uint64_t mChild = mHadChild ? index_entry::ChildVcn(m.entry) : 0;

    // Everything after M goes to Q.
    const std::size_t tail = inUse - mEnd;
    const std::uint32_t qFirst = FirstEntry(qHeader);
    if (qFirst + tail > Allocated(qHeader)) Damaged(CORVANE_HERE);
    // The tail includes P's old end entry, so Q is closed by it and needs none of its own.
    std::memcpy(qHeader + qFirst, pHeader + mEnd, tail);
    NodeHead(qHeader).SetBytesInUse(static_cast<std::uint32_t>(qFirst + tail));
    qHeader[kNodeFlagsAt] = pHeader[kNodeFlagsAt];

    // An end entry takes M's place in P.
    std::uint8_t* endEntry = m.entry;
    // The end entry fits in M's place: M has a 16-byte header and, with a child, 8 bytes more.
    // What lay behind M is already in Q.
    std::memset(endEntry, 0, mHadChild ? 24 : 16);
    SetEntryShape(endEntry, mHadChild ? 24 : 16, mHadChild ? kLastWithChild : index_entry::kLast);
    if (mHadChild) SetChildVcn(endEntry, mChild);
    NodeHead(pHeader).SetBytesInUse(static_cast<std::uint32_t>(mAt + (mHadChild ? 24 : 16)));

    // P becomes the left child of M, and the parent entry that led to P is turned to Q, whose keys
    // lie between M and that entry.
    codec::SetSubnodeVcn(up, position.vcn);
    Position& parent = stack.back();
    CheckEntry(parent);
    // Changed only in memory here. The insert of M into the same node, which the caller does next,
    // writes it out.
    SetChildVcn(parent.entry, qVcn);

    const std::size_t pendingAt = static_cast<std::size_t>(position.entry - pHeader);
    // An entry that belonged before M goes into P, at the latest right before the new end entry.
    // One that belonged behind M keeps its distance from the first entry moved to Q. Either way
    // one buffer is written by the insert and the other by the explicit flush.
    if (pendingAt < mEnd) {
      InsertSimpleInIndexBuffer(position, entry);
      FlushIndexBuffer(qVcn);
    } else {
      const Position inQ{qVcn, qHeader, qHeader + qFirst + (pendingAt - mEnd)};
      InsertSimpleInIndexBuffer(inQ, entry);
      FlushIndexBuffer(position.vcn);
    }
    // M goes in right before the parent entry, so that entry is the position for the next step.
    position = stack.back();
    stack.pop_back();
    return up;
  } catch (...) {
    FreeAfterFailure(qVcn);
    throw;
  }
}

// Moves the root's entries to a new buffer and leaves the root with one end entry that points at
// it. The tree thus grows by a level at the top, the same for each leaf. Returns the VCN of the
// buffer, and the caller then retries its insert there.
template <typename Key>
std::uint64_t ITreeT<Key>::PushIndexRoot() {
  FindAllocation(false);
  if (!allocation_) {
    // Room in the record for the allocation and its bitmap; the root's
    // entries stay in memory.
    rootAttribute_->SetSize(0, true);
  }
  std::uint64_t vcn = 0;
  std::uint8_t* buffer = CreateIndexBuffer(vcn);
  try {
    std::uint8_t* nHeader = buffer + kBufferHeaderAt;
    std::uint8_t* rHeader = root_.data() + kRootHeaderAt;
    const std::uint32_t first = FirstEntry(rHeader);
    // Includes the end entry, so the copied node is closed.
    const std::uint32_t bytes = InUse(rHeader) - first;
    const std::uint32_t nFirst = FirstEntry(nHeader);
    if (nFirst + bytes > Allocated(nHeader)) Damaged(CORVANE_HERE);
    std::memcpy(nHeader + nFirst, rHeader + first, bytes);
    NodeHead(nHeader).SetBytesInUse(nFirst + bytes);
    // The flag goes with the entries: a root without children becomes a leaf, one with children an
    // inner node.
    nHeader[kNodeFlagsAt] = rHeader[kNodeFlagsAt];
    // The buffer is written before the root, so that the root on disk does not point at a buffer
    // without its entries.
    FlushIndexBuffer(vcn);

    root_.resize(kPushedRootBytes);
    rHeader = root_.data() + kRootHeaderAt;
    std::memset(rHeader, 0, kPushedRootBytes - kRootHeaderAt);
    NodeHead(rHeader).SetFirstEntryOffset(16);
    // 16 bytes of header and the 24-byte end entry.
    NodeHead(rHeader).SetBytesInUse(40);
    NodeHead(rHeader).SetBytesAllocated(40);
    rHeader[kNodeFlagsAt] = 1;
    std::uint8_t* end = rHeader + 16;
    SetEntryShape(end, 24, kLastWithChild);
    SetChildVcn(end, vcn);
    WriteRootValue(root_, true);
    return vcn;
  } catch (...) {
    FreeAfterFailure(vcn);
    throw;
  }
}

// ---------------------------------------------------------------------------
// Deletion

template <typename Key>
void ITreeT<Key>::DeleteSimple(const Position& p) {
  // Takes one entry out by moving the rest of the node, end entry included, over it. Afterwards
  // p.entry points at the entry that followed. A child of the removed entry is not touched: the
  // caller must have placed it elsewhere or freed it.
  CheckEntry(p);
  const std::uint32_t inUse = InUse(p.header);
  const std::size_t at = static_cast<std::size_t>(p.entry - p.header);
  const std::size_t length = index_entry::Length(p.entry);
  std::memmove(p.entry, p.entry + length, inUse - at - length);
  NodeHead(p.header).SetBytesInUse(static_cast<std::uint32_t>(inUse - length));
  WriteNode(p, true);
}

// Tidies up after a key was deleted from the leaf that x lies in. A leaf that still has a key is
// left alone. An empty one is freed, and the climb through `stack` goes on while nodes are left
// empty. A valid result is an entry that has lost its child or given it away: the caller must
// delete it and insert its key again.
template <typename Key>
typename ITreeT<Key>::Position ITreeT<Key>::PruneIndex(std::vector<Position>& stack, const Position& x) {
  Position node = x;
  {
    const Position first{node.vcn, node.header, node.header + FirstEntry(node.header)};
    CheckEntry(first);
    if (!index_entry::IsEnd(first.entry)) return {};
  }
  for (;;) {
    // The node holds nothing but its end entry: it goes, and its parent
    // entry loses the child.
    FreeIndexBuffer(node.vcn);
    if (stack.empty()) Damaged(CORVANE_HERE);
    const Position e = stack.back();
    stack.pop_back();
    CheckEntry(e);
    // In an inner node a real entry cannot stay without a child, so its key has to move.
    if (!index_entry::IsEnd(e.entry)) return e;
    const Position first{e.vcn, e.header, e.header + FirstEntry(e.header)};
    if (first.entry != e.entry) {
      // The end entry takes the child of the entry before it, whose key
      // must go back in.
      Position f = first;
      for (;;) {
        CheckEntry(f);
        const Position next{f.vcn, f.header, f.entry + index_entry::Length(f.entry)};
        if (next.entry == e.entry) break;
        if (next.entry > e.entry) Damaged(CORVANE_HERE);
        f = next;
      }
      // Take a node with K pointing at X and an end entry that pointed at the freed buffer. The
      // end entry now gets X, and K, greater than all keys in X, will be inserted again below it.
      SetChildVcn(e.entry, index_entry::ChildVcn(f.entry));
      WriteNode(e, true);
      return f;
    }
    // The root's only entry has lost its child, so the index has no keys left and the root becomes
    // a leaf again.
    if (e.vcn == kRootVcn) {
      ReCreateIndex();
      return {};
    }
    // This buffer has nothing but an end entry without a child, so it is freed in the next round.
    node = e;
  }
}

// Removes the entry D at the iterator, which is used up. A leaf entry is simply taken out. An
// entry with a child must have a key in its place, so its predecessor, the greatest key below it,
// is taken from its leaf and put there. Pruning the leaf may then leave an entry R that has to go
// in again.
template <typename Key>
void ITreeT<Key>::Delete(std::unique_ptr<iterator> at) {
  if (!at || !at->IsValid()) filesys::Raise(CORVANE_HERE, Msg::Id::FileInvalidArgument);
  CheckEntry(at->position_);
  const Position d = at->position_;
  if (index_entry::IsEnd(d.entry)) filesys::Raise(CORVANE_HERE, Msg::Id::FileInvalidArgument);
  const std::vector<Position> pathToD = at->stack_;
  const bool dHasChild = (index_entry::Flags(d.entry) & index_entry::kHasChild) != 0;

  Position x = d;
  std::vector<Position> stack = pathToD;
  std::vector<std::uint8_t> predecessor;
  if (dHasChild) {
    // The greatest key below D: the entry before the end entry of the
    // rightmost leaf of D's child.
    iterator walk(*this);
    walk.position_ = d;
    walk.stack_ = pathToD;
    walk.DescendToLastLeaf();
    Position leafFirst{walk.position_.vcn, walk.position_.header,
                       walk.position_.header + FirstEntry(walk.position_.header)};
    // The leaf has only its end entry, so there is no predecessor to take.
    if (leafFirst.entry == walk.position_.entry) Damaged(CORVANE_HERE);
    Position l = leafFirst;
    for (;;) {
      CheckEntry(l);
      const Position next{l.vcn, l.header, l.entry + index_entry::Length(l.entry)};
      if (next.entry == walk.position_.entry) break;
      if (next.entry > walk.position_.entry) Damaged(CORVANE_HERE);
      l = next;
    }
    // A copy, because DeleteSimple below moves other bytes over the entry in the leaf.
    predecessor.assign(l.entry, l.entry + index_entry::Length(l.entry));
    x = l;
    // Pruning climbs from the leaf, so it needs the path of the walk, which leads through D.
    stack = walk.stack_;
  }

  DeleteSimple(x);
  Position r{};
  // The root is not a buffer and may stay empty, so only buffers are pruned.
  if (x.vcn != kRootVcn) r = PruneIndex(stack, x);

  if (dHasChild) {
    // Read before D is deleted, as the next entry then moves to d.entry.
    const std::uint64_t dChild = index_entry::ChildVcn(d.entry);
    DeleteSimple(d);
    if (r.IsValid() && r.vcn == d.vcn && r.entry == d.entry) {
      // D's whole subtree is gone: its replacement goes in as a new key.
      Insert(predecessor);
      return;
    }
    // The predecessor comes from a leaf and has no child pointer; it grows by 8 bytes to take over
    // D's child.
    const std::size_t length = predecessor.size() + 8;
    predecessor.resize(length);
    EntryHead(predecessor.data()).SetLength(static_cast<std::uint16_t>(length));
    EntryHead(predecessor.data()).SetFlags(index_entry::Flags(predecessor.data()) | index_entry::kHasChild);
    codec::SetSubnodeVcn(predecessor, dChild);
    std::vector<Position> upPath = pathToD;
    // The position now holds the entry that followed D, and an insert goes before its position, so
    // the predecessor lands where D was. It may be longer than D, so this insert can split nodes
    // too.
    Position place = d;
    InsertAt(upPath, place, std::move(predecessor));
  }
  // R's child has been freed or handed to the end entry of its node. R therefore goes back in as a
  // plain leaf entry, without the pointer and the flag, and the search in Insert finds its new
  // leaf.
  if (r.IsValid()) {
    CheckEntry(r);
    std::vector<std::uint8_t> again(r.entry, r.entry + index_entry::Length(r.entry));
    if (index_entry::Flags(r.entry) & index_entry::kHasChild) {
      again.resize(again.size() - 8);
      EntryHead(again.data()).SetLength(static_cast<std::uint16_t>(again.size()));
      EntryHead(again.data()).SetFlags(index_entry::Flags(again.data()) & ~index_entry::kHasChild);
    }
    DeleteSimple(r);
    Insert(again);
  }
}

// Replaces the bytes of a key in place. The new key must have the same length and compare equal,
// so that neither the order nor the layout of the node changes. For a file name this allows new
// times, sizes or letter case. Identical bytes cause no write.
template <typename Key>
void ITreeT<Key>::UpdateKey(iterator& at, std::span<const std::uint8_t> key) {
  CheckEntry(at.position_);
  std::uint8_t* e = at.position_.entry;
  if (index_entry::IsEnd(e) || index_entry::KeyLength(e) != key.size() ||
      Key::Compare(index_entry::Key(e), key, upcase_) != 0) {
    filesys::Raise(CORVANE_HERE, Msg::Id::FileInvalidArgument);
  }
  if (std::memcmp(e + index_entry::kHeaderBytes, key.data(), key.size()) == 0) return;
  std::memcpy(e + index_entry::kHeaderBytes, key.data(), key.size());
  WriteNode(at.position_, true);
}

// The member definitions are in this source file, so a new key type needs its own line here to
// link.
template class ITreeT<NTFSFileName>;
template class ITreeT<NTFSSecurityHashData>;
template class ITreeT<NTFSSecurityIDData>;
template class ITreeT<NTFSObjectID>;
template class ITreeT<NTFSReparsePoint>;

// ---------------------------------------------------------------------------
// The record's side

void BaseFileRecordImpl::RegisterIndex(std::u16string_view name, std::uint32_t indexedType) {
  constexpr std::uint16_t kViewIndex = 0x0008;
  // Both conditions must hold: an index on another attribute, or one under another name, does not
  // turn the record into a directory.
  const bool folder = indexedType == codec::kFileName && name == u"$I30";
  const auto head = Codec::ViewOver<codec::FileRecordHeadView>(base_.data());
  // The flag is added to those already set, so a record with several indexes keeps the marks of
  // the earlier ones.
  head.SetFlags(static_cast<std::uint16_t>(head.Flags() | (folder ? codec::kRecordIsDirectory : kViewIndex)));
  Flush();
}

}  // namespace ntfs
