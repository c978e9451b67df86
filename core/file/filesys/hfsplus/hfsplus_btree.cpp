// The B-tree engine: name order, keys, nodes, record queues, the node cache,
// the node map and the tree's search, insertion and removal.
#include "core/file/filesys/hfsplus/hfsplus_btree.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "core/file/filesys/filesys_errors.h"

namespace hfsplus {

namespace H = Codec::HfsPlus;
using H::NameUnits;

namespace {

[[noreturn]] void NotFound(const Common::ErrorLocation& where) { filesys::Raise(where, Msg::Id::FileNotFound); }
// Raised for records above the configured buffer size and for search keys that are not valid, not
// for a failed heap allocation.
[[noreturn]] void NoMemory(const Common::ErrorLocation& where) { filesys::Raise(where, Msg::Id::FileNoMemory); }

// Rounds up to a multiple of two: 7 becomes 8 and 8 stays 8. Keys and data are padded with it, so
// data starts at an even offset within its record.
constexpr std::size_t Even(std::size_t n) { return (n + 1) / 2 * 2; }

// ---------------------------------------------------------------------------
// The case-folding table of HFS+ catalog names, as the format's description
// publishes it: the letters that have no decomposition fold to lower case,
// the ignorable units fold to 0, U+0000 sorts last. Units not listed fold to
// themselves.

// Units first..last, every `step`-th one, fold to unit + delta (delta 0
// with `toZero` makes them ignorable).
struct FoldRun {
  std::uint16_t first;
  std::uint16_t last;
  // A step of 2 serves ranges where capital and small letters alternate: 0x0182..0x0184 with delta
  // 1 maps 0x0182 to 0x0183 and 0x0184 to 0x0185, leaving the small letters alone.
  std::uint8_t step;
  std::int32_t delta;
};
// The high byte of each entry must also be accepted by CaseFoldPageFor, since FoldUnit does not
// consult the table for other pages. Digraphs with a titlecase form need two entries: 0x01C4
// (delta 2) and 0x01C5 (delta 1) both reach 0x01C6.
constexpr FoldRun kFoldRuns[] = {
    // Basic Latin and Latin-1: A-Z, Æ, Ð, Ø, Þ.
    {0x0041, 0x005A, 1, 0x20},
    {0x00C6, 0x00C6, 1, 0x20},
    {0x00D0, 0x00D0, 1, 0x20},
    {0x00D8, 0x00D8, 1, 0x20},
    {0x00DE, 0x00DE, 1, 0x20},
    // Latin Extended-A: Đ Ħ Ĳ Ŀ Ł Ŋ Œ Ŧ.
    {0x0110, 0x0110, 1, 1},
    {0x0126, 0x0126, 1, 1},
    {0x0132, 0x0132, 1, 1},
    {0x013F, 0x013F, 1, 1},
    {0x0141, 0x0141, 1, 1},
    {0x014A, 0x014A, 1, 1},
    {0x0152, 0x0152, 1, 1},
    {0x0166, 0x0166, 1, 1},
    // Latin Extended-B.
    {0x0181, 0x0181, 1, 0x0253 - 0x0181},
    {0x0182, 0x0184, 2, 1},
    {0x0186, 0x0186, 1, 0x0254 - 0x0186},
    {0x0187, 0x0187, 1, 1},
    {0x0189, 0x0189, 1, 0x0256 - 0x0189},
    {0x018A, 0x018A, 1, 0x0257 - 0x018A},
    {0x018B, 0x018B, 1, 1},
    {0x018E, 0x018E, 1, 0x01DD - 0x018E},
    {0x018F, 0x018F, 1, 0x0259 - 0x018F},
    {0x0190, 0x0190, 1, 0x025B - 0x0190},
    {0x0191, 0x0191, 1, 1},
    {0x0193, 0x0193, 1, 0x0260 - 0x0193},
    {0x0194, 0x0194, 1, 0x0263 - 0x0194},
    {0x0196, 0x0196, 1, 0x0269 - 0x0196},
    {0x0197, 0x0197, 1, 0x0268 - 0x0197},
    {0x0198, 0x0198, 1, 1},
    {0x019C, 0x019C, 1, 0x026F - 0x019C},
    {0x019D, 0x019D, 1, 0x0272 - 0x019D},
    {0x019F, 0x019F, 1, 0x0275 - 0x019F},
    {0x01A2, 0x01A4, 2, 1},
    {0x01A7, 0x01A7, 1, 1},
    {0x01A9, 0x01A9, 1, 0x0283 - 0x01A9},
    {0x01AC, 0x01AC, 1, 1},
    {0x01AE, 0x01AE, 1, 0x0288 - 0x01AE},
    {0x01B1, 0x01B1, 1, 0x028A - 0x01B1},
    {0x01B2, 0x01B2, 1, 0x028B - 0x01B2},
    {0x01B3, 0x01B5, 2, 1},
    {0x01B7, 0x01B7, 1, 0x0292 - 0x01B7},
    {0x01B8, 0x01B8, 1, 1},
    {0x01BC, 0x01BC, 1, 1},
    {0x01C4, 0x01C4, 1, 2},
    {0x01C5, 0x01C5, 1, 1},
    {0x01C7, 0x01C7, 1, 2},
    {0x01C8, 0x01C8, 1, 1},
    {0x01CA, 0x01CA, 1, 2},
    {0x01CB, 0x01CB, 1, 1},
    {0x01E4, 0x01E4, 1, 1},
    {0x01F1, 0x01F1, 1, 2},
    {0x01F2, 0x01F2, 1, 1},
    // Greek and Coptic.
    {0x0391, 0x03A1, 1, 0x20},
    {0x03A3, 0x03A9, 1, 0x20},
    {0x03E2, 0x03EE, 2, 1},
    // Cyrillic.
    {0x0402, 0x0402, 1, 0x50},
    {0x0404, 0x0406, 1, 0x50},
    {0x0408, 0x040B, 1, 0x50},
    {0x040F, 0x040F, 1, 0x50},
    {0x0410, 0x0418, 1, 0x20},
    {0x041A, 0x042F, 1, 0x20},
    {0x0460, 0x0474, 2, 1},
    {0x0478, 0x0480, 2, 1},
    {0x0490, 0x04BE, 2, 1},
    {0x04C3, 0x04C3, 1, 1},
    {0x04C7, 0x04C7, 1, 1},
    {0x04CB, 0x04CB, 1, 1},
    // Armenian.
    {0x0531, 0x0556, 1, 0x30},
    // Georgian.
    {0x10A0, 0x10C5, 1, 0x30},
    // Roman numerals.
    {0x2160, 0x216F, 1, 0x10},
    // Fullwidth Latin capitals.
    {0xFF21, 0xFF3A, 1, 0x20},
};
// Units that compare as nothing: joiners and directional marks, the
// deprecated format characters and the zero-width no-break space.
constexpr std::pair<std::uint16_t, std::uint16_t> kIgnorable[] = {
    {0x200C, 0x200F}, {0x202A, 0x202E}, {0x206A, 0x206F}, {0xFEFF, 0xFEFF}};

struct FoldTable {
  std::array<std::uint16_t, 0x10000> to{};
  FoldTable() {
    // Identity comes first, so that units without an entry fold to themselves once the runs and
    // the ignorable units have overwritten theirs.
    for (std::uint32_t u = 0; u < to.size(); ++u) to[u] = static_cast<std::uint16_t>(u);
    for (const FoldRun& r : kFoldRuns)
      for (std::uint32_t u = r.first; u <= r.last; u += r.step) to[u] = static_cast<std::uint16_t>(std::int32_t(u) + r.delta);
    for (const auto& [first, last] : kIgnorable)
      for (std::uint32_t u = first; u <= last; ++u) to[u] = 0;
    // A folded value of 0 means "skip this unit" to the name comparison, so U+0000 needs another
    // value. It has to be set after the identity loop, which writes 0 here.
    to[0] = 0xFFFF;
  }
};

const FoldTable& Table() {
  // Built on the first call and kept for the life of the program; C++ makes the initialization of
  // a local static happen once even with several threads.
  static const FoldTable table;
  return table;
}

}  // namespace

// Tells by a nonzero result that a high byte has folding entries. Pages 0x00 and 0x01 are numbered
// 1 and 2, because returning 0 for page 0x00 would read as "no entries" and leave A to Z unfolded.
std::uint8_t CaseFoldPageFor(std::uint32_t highByte) {
  switch (highByte & 0xFF) {
    case 0x00: return 1;
    case 0x01: return 2;
    case 0x03: case 0x04: case 0x05: case 0x10: case 0x20: case 0x21: case 0xFE: case 0xFF:
      return static_cast<std::uint8_t>(highByte & 0xFF);
    default: return 0;
  }
}

std::uint16_t FoldUnit(std::uint16_t unit) {
  if (CaseFoldPageFor(unit >> 8) == 0) return unit;
  return Table().to[unit];
}

int CompareCatalogNames(NameUnits a, NameUnits b, bool binary) {
  if (binary) return CompareBinaryNames(a, b);
  std::size_t i = 0, j = 0;
  for (;;) {
    // Zero stands for "no unit yet": each loop below runs until it finds a unit that is not
    // ignorable or the name ends. Ignorable units thus have no effect, wherever they stand.
    std::uint16_t c1 = 0, c2 = 0;
    while (c1 == 0 && i < a.Count()) c1 = FoldUnit(a[i++]);
    while (c2 == 0 && j < b.Count()) c2 = FoldUnit(b[j++]);
    // A name that has ended leaves 0, which is below every unit that counts, so a prefix sorts
    // first: for "AB" against "abc" the third round compares 0 with 'c' and gives -1.
    if (c1 != c2) return c1 < c2 ? -1 : 1;
    if (c1 == 0) return 0;
  }
}

int CompareBinaryNames(NameUnits a, NameUnits b) {
  const std::size_t n = std::min(a.Count(), b.Count());
  for (std::size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  // All common units are equal here, so the shorter name sorts first. No unit is folded or
  // skipped: "B" (0x42) comes before "a" (0x61), unlike in the folded order.
  if (a.Count() == b.Count()) return 0;
  return a.Count() < b.Count() ? -1 : 1;
}

// ---------------------------------------------------------------------------
// Keys

SpecialFileWithBTreeKey::SpecialFileWithBTreeKey(std::span<const std::uint8_t> stored) {
  if (stored.size() < H::KeyHeadView::kSize) filesys::Corrupted(CORVANE_HERE);
  // The stored length does not count its own two bytes, hence the 2. Only the key is copied, so a
  // whole record may be passed and its data is left behind.
  const std::size_t length = std::size_t{Codec::ViewOver<H::ConstKeyHeadView>(stored.data()).KeyLength()} + 2;
  if (length > stored.size() || length > kBufferSize) filesys::Corrupted(CORVANE_HERE);
  std::memcpy(bytes_.data(), stored.data(), length);
}

std::uint16_t SpecialFileWithBTreeKey::KeyLength() const {
  return Codec::ViewOver<H::ConstKeyHeadView>(bytes_.data()).KeyLength();
}

// An empty name sorts no later than any other name under the same parent, so this key also serves
// to search for the beginning of a parent's entries.
CatalogFileKey::CatalogFileKey(std::uint32_t parentId) : CatalogFileKey(parentId, {}) {}

CatalogFileKey::CatalogFileKey(std::uint32_t parentId, std::span<const std::uint16_t> name) {
  if (name.size() > H::CatalogKeyView::kMaxNameUnits) filesys::Unsupported(CORVANE_HERE);
  const H::CatalogKeyView key(std::span<std::uint8_t, 8>(bytes_.data(), 8));
  // The length covers the parent id (4), the name length (2) and the name, but not itself: a name
  // of 5 units gives 16, and the key takes 18 bytes.
  key.SetKeyLength(static_cast<std::uint16_t>(6 + 2 * name.size()));
  key.SetParentId(parentId);
  key.SetNameLength(static_cast<std::uint16_t>(name.size()));
  const std::span<std::uint8_t> units(bytes_.data() + H::CatalogKeyView::kNameOffset, 2 * name.size());
  for (std::size_t i = 0; i < name.size(); ++i) NameUnits::Store(units, i, name[i]);
}

ExtentsOverflowFileKey::ExtentsOverflowFileKey(std::uint8_t forkType, std::uint32_t fileId, std::uint32_t startBlock) {
  const H::ExtentKeyView key(std::span<std::uint8_t, 12>(bytes_.data(), 12));
  key.SetKeyLength(H::ExtentKeyView::kKeyLength);
  key.SetForkType(forkType);
  key.SetPad(0);
  key.SetFileId(fileId);
  key.SetStartBlock(startBlock);
}

AttributeFileKey::AttributeFileKey(std::uint32_t fileId, std::uint32_t startBlock, std::span<const std::uint16_t> name) {
  if (name.size() > H::AttributeKeyView::kMaxNameUnits) filesys::Unsupported(CORVANE_HERE);
  const H::AttributeKeyView key(std::span<std::uint8_t, 14>(bytes_.data(), 14));
  // Twelve bytes precede the name and are counted: pad 2, file id 4, start block 4, name length 2.
  // The length field itself is not among them.
  key.SetKeyLength(static_cast<std::uint16_t>(12 + 2 * name.size()));
  key.SetPad(0);
  key.SetFileId(fileId);
  key.SetStartBlock(startBlock);
  key.SetNameLength(static_cast<std::uint16_t>(name.size()));
  const std::span<std::uint8_t> units(bytes_.data() + H::AttributeKeyView::kNameOffset, 2 * name.size());
  for (std::size_t i = 0; i < name.size(); ++i) NameUnits::Store(units, i, name[i]);
}

// Decides whether `bytes` begins with a whole key of the format and gives its full size, length
// field included. Bytes after the key are allowed, so records can be passed as they are. `length`
// means something only when the result is true.
bool IsValidKey(KeyFormat format, std::span<const std::uint8_t> bytes, std::size_t& length) {
  if (bytes.size() < 2) return false;
  switch (format) {
    case KeyFormat::kCatalog: {
      if (bytes.size() < 8) return false;
      const H::ConstCatalogKeyView key(std::span<const std::uint8_t, 8>(bytes.data(), 8));
      const std::size_t keyLength = key.KeyLength();
      if (keyLength < H::CatalogKeyView::kMinKeyLength || keyLength > H::CatalogKeyView::kMaxKeyLength) return false;
      // The name may be shorter than the key length allows, as in index keys padded to a fixed
      // size: a key length of 20 with a name of 5 units passes, since 6 + 10 = 16 is not above 20.
      if (key.NameLength() > H::CatalogKeyView::kMaxNameUnits || 6 + 2 * std::size_t{key.NameLength()} > keyLength)
        return false;
      length = keyLength + 2;
      break;
    }
    case KeyFormat::kExtents: {
      if (bytes.size() < 12) return false;
      if (H::ConstExtentKeyView(std::span<const std::uint8_t, 12>(bytes.data(), 12)).KeyLength() != H::ExtentKeyView::kKeyLength)
        return false;
      length = 12;
      break;
    }
    case KeyFormat::kAttributes: {
      if (bytes.size() < 14) return false;
      const H::ConstAttributeKeyView key(std::span<const std::uint8_t, 14>(bytes.data(), 14));
      const std::size_t keyLength = key.KeyLength();
      if (keyLength < H::AttributeKeyView::kMinKeyLength || keyLength > H::AttributeKeyView::kMaxKeyLength) return false;
      if (key.NameLength() > H::AttributeKeyView::kMaxNameUnits || 12 + 2 * std::size_t{key.NameLength()} > keyLength)
        return false;
      length = keyLength + 2;
      break;
    }
  }
  // The key length was read from the data, so it still has to be checked against the bytes really
  // there before anyone slices with it.
  return length <= bytes.size();
}

namespace {
template <typename T>
int Order(T a, T b) {
  // Compares instead of subtracting, because the difference of two unsigned ids can wrap and give
  // the wrong sign.
  return a < b ? -1 : (a > b ? 1 : 0);
}
}  // namespace

// Both keys must have passed IsValidKey: the views and the name slices below are taken without
// further checks. The key length itself is never compared, so a key padded for an index node
// equals its unpadded form.
int CompareKeys(KeyFormat format, bool binaryNames, std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  switch (format) {
    case KeyFormat::kCatalog: {
      const H::ConstCatalogKeyView ka(std::span<const std::uint8_t, 8>(a.data(), 8));
      const H::ConstCatalogKeyView kb(std::span<const std::uint8_t, 8>(b.data(), 8));
      if (int c = Order(ka.ParentId(), kb.ParentId())) return c;
      return CompareCatalogNames(NameUnits(a.subspan(8, 2 * std::size_t{ka.NameLength()})),
                                 NameUnits(b.subspan(8, 2 * std::size_t{kb.NameLength()})), binaryNames);
    }
    case KeyFormat::kExtents: {
      const H::ConstExtentKeyView ka(std::span<const std::uint8_t, 12>(a.data(), 12));
      const H::ConstExtentKeyView kb(std::span<const std::uint8_t, 12>(b.data(), 12));
      if (int c = Order(ka.FileId(), kb.FileId())) return c;
      // Within one file, all extents of one fork come before those of the next fork, and start
      // blocks rise inside each fork.
      if (int c = Order(ka.ForkType(), kb.ForkType())) return c;
      return Order(ka.StartBlock(), kb.StartBlock());
    }
    case KeyFormat::kAttributes: {
      const H::ConstAttributeKeyView ka(std::span<const std::uint8_t, 14>(a.data(), 14));
      const H::ConstAttributeKeyView kb(std::span<const std::uint8_t, 14>(b.data(), 14));
      if (int c = Order(ka.FileId(), kb.FileId())) return c;
      // Attribute names are compared unit by unit in every tree; `binaryNames` matters only for
      // catalog keys. The start block comes last, so the records of one attribute lie side by side
      // in block order.
      if (int c = CompareBinaryNames(NameUnits(a.subspan(14, 2 * std::size_t{ka.NameLength()})),
                                     NameUnits(b.subspan(14, 2 * std::size_t{kb.NameLength()}))))
        return c;
      return Order(ka.StartBlock(), kb.StartBlock());
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Nodes

NodeBlock::~NodeBlock() { ReleaseBuffer(); }

// Borrows the buffer without owning it and leaves the block zeroed and not loaded; the node's
// bytes have to be read or initialized before the record accessors work.
void NodeBlock::SetBuffer(std::uint8_t* buffer) {
  if (!buffer) filesys::Unsupported(CORVANE_HERE);
  ReleaseBuffer();
  buffer_ = buffer;
  std::memset(buffer_, 0, nodeSize_);
}

void NodeBlock::ReleaseBuffer() {
  // The bytes are wiped, not saved, so changes must have been written out before a buffer is taken
  // away.
  if (buffer_) std::memset(buffer_, 0, nodeSize_);
  buffer_ = nullptr;
  loaded_ = false;
}

void NodeBlock::CheckAccess(bool needLoaded) const {
  // Reading the bytes in or laying out a new node needs only the buffer; the descriptor and record
  // accessors also need the loaded mark.
  if (!buffer_ || (needLoaded && !loaded_)) filesys::Unsupported(CORVANE_HERE);
}

H::NodeView NodeBlock::View() { return H::NodeView(std::span<std::uint8_t>(buffer_, nodeSize_)); }

std::span<std::uint8_t> NodeBlock::RawData() {
  CheckAccess(false);
  return {buffer_, nodeSize_};
}

H::NodeDescriptorView NodeBlock::NodeDescriptor() {
  CheckAccess(true);
  return View().Descriptor();
}

std::uint16_t NodeBlock::NumRecords() { return NodeDescriptor().NumRecords(); }
std::int8_t NodeBlock::Kind() { return NodeDescriptor().Kind(); }
std::uint8_t NodeBlock::Height() { return NodeDescriptor().Height(); }
std::uint32_t NodeBlock::NextNodeIndex() { return NodeDescriptor().FLink(); }
std::uint32_t NodeBlock::PreviousNodeIndex() { return NodeDescriptor().BLink(); }
void NodeBlock::SetNextNodeIndex(std::uint32_t n) {
  NodeDescriptor().SetFLink(n);
  modified_ = true;
}
void NodeBlock::SetPreviousNodeIndex(std::uint32_t n) {
  NodeDescriptor().SetBLink(n);
  modified_ = true;
}

std::uint16_t NodeBlock::Offset(std::uint16_t i) { return View().RecordOffset(i); }

// Record i runs from offset i to offset i + 1; for the last record the latter is the offset where
// free space begins. The result points into the node's buffer, so it must not be used after
// records move or the buffer is released.
std::span<std::uint8_t> NodeBlock::NodeRecord(std::uint16_t i) {
  CheckAccess(true);
  if (i >= NumRecords()) NotFound(CORVANE_HERE);
  const std::uint16_t begin = Offset(i), end = Offset(static_cast<std::uint16_t>(i + 1));
  if (begin > end || end > nodeSize_) filesys::Corrupted(CORVANE_HERE);
  return {buffer_ + begin, std::size_t{end} - begin};
}

std::uint16_t NodeBlock::NodeRecordLength(std::uint16_t i) { return static_cast<std::uint16_t>(NodeRecord(i).size()); }

int NodeBlock::FreeSpaceSize() {
  CheckAccess(true);
  const std::uint16_t n = NumRecords();
  // Between the end of the records and the offset table, which holds n + 1 entries of two bytes.
  // An empty node of 4096 bytes has 4096 - 14 - 2 = 4080 free. A new record also needs its own
  // entry, so callers compare its size plus 2 with this.
  const int free = int{nodeSize_} - int{Offset(n)} - 2 * (int{n} + 1);
  if (free < 0) filesys::Corrupted(CORVANE_HERE);
  return free;
}

// Wipes the node and writes an empty layout. It sets neither the loaded nor the modified mark;
// AddNode does both right after.
void NodeBlock::InitializeAs(std::int8_t kind, std::uint32_t bLink, std::uint32_t fLink, std::uint8_t height) {
  CheckAccess(false);
  if (kind < H::NodeKind::kLeaf || kind > H::NodeKind::kMap) filesys::Corrupted(CORVANE_HERE);
  std::memset(buffer_, 0, nodeSize_);
  const H::NodeDescriptorView d = View().Descriptor();
  d.SetFLink(fLink);
  d.SetBLink(bLink);
  d.SetKind(kind);
  d.SetHeight(height);
  d.SetNumRecords(0);
  // Even an empty node has one offset entry: the start of free space, just behind the descriptor.
  View().SetRecordOffset(0, H::NodeDescriptorView::kSize);
}

// Does not set the modified mark, unlike DeleteRecord and TakeRecordsFrom; the caller has to.
// `record` must not point into this node, because the bytes behind the insertion point move before
// it is copied.
void NodeBlock::InsertRecord(std::uint16_t p, std::span<const std::uint8_t> record) {
  CheckAccess(true);
  const std::uint16_t n = NumRecords();
  if (p > n || record.size() + 2 > static_cast<std::size_t>(FreeSpaceSize())) filesys::Corrupted(CORVANE_HERE);
  const H::NodeView v = View();
  const std::uint16_t at = v.RecordOffset(p), end = v.RecordOffset(n);
  const auto length = static_cast<std::uint16_t>(record.size());
  std::memmove(buffer_ + at + length, buffer_ + at, std::size_t{end} - at);
  std::memcpy(buffer_ + at, record.data(), length);
  // Runs from the back so that each entry is read before it is overwritten. With offsets 14, 34,
  // 64 and 10 bytes inserted at p = 1, entry 3 becomes 74 and entry 2 becomes 44, giving 14, 34,
  // 44, 74.
  for (std::uint16_t j = n + 1; j > p; --j) v.SetRecordOffset(j, static_cast<std::uint16_t>(v.RecordOffset(j - 1) + length));
  v.Descriptor().SetNumRecords(static_cast<std::uint16_t>(n + 1));
}

void NodeBlock::DeleteRecord(std::uint16_t i) {
  CheckAccess(true);
  const std::uint16_t n = NumRecords();
  if (i >= n) filesys::Corrupted(CORVANE_HERE);
  const H::NodeView v = View();
  const std::uint16_t begin = v.RecordOffset(i), next = v.RecordOffset(i + 1), end = v.RecordOffset(n);
  const std::uint16_t d = next - begin;
  std::memmove(buffer_ + begin, buffer_ + next, std::size_t{end} - next);
  // The tail has moved down by d bytes, and its old end is zeroed so that no remains of records
  // lie in free space.
  std::memset(buffer_ + end - d, 0, d);
  // Runs forward, since each entry takes its value from the one after it. With offsets 14, 34, 64,
  // deleting record 0 (d = 20) makes entry 1 equal 64 - 20 = 44; the former last entry is then
  // cleared.
  for (std::uint16_t j = i + 1; j < n; ++j) v.SetRecordOffset(j, static_cast<std::uint16_t>(v.RecordOffset(j + 1) - d));
  v.SetRecordOffset(n, 0);
  v.Descriptor().SetNumRecords(static_cast<std::uint16_t>(n - 1));
  modified_ = true;
}

// Cuts the node at record k and returns copies of the removed records in key order, ready to be
// queued for another node. Entry k keeps its value and becomes the start of free space; a k at or
// past the end changes nothing.
std::vector<std::vector<std::uint8_t>> NodeBlock::TakeRecordsFrom(std::uint16_t k) {
  CheckAccess(true);
  const std::uint16_t n = NumRecords();
  std::vector<std::vector<std::uint8_t>> taken;
  if (k >= n) return taken;
  for (std::uint16_t i = k; i < n; ++i) {
    const std::span<std::uint8_t> r = NodeRecord(i);
    taken.emplace_back(r.begin(), r.end());
  }
  const H::NodeView v = View();
  const std::uint16_t begin = v.RecordOffset(k), end = v.RecordOffset(n);
  std::memset(buffer_ + begin, 0, std::size_t{end} - begin);
  for (std::uint16_t j = k + 1; j <= n; ++j) v.SetRecordOffset(j, 0);
  v.Descriptor().SetNumRecords(k);
  modified_ = true;
  return taken;
}

// Finds the highest k for which moving out records k to the end makes `needed` bytes free. With 20
// bytes free, last records of 30 and 40 bytes and 80 needed, the sum goes 20, 60, 90 and stops at
// the 30-byte record. The offset entries gained are not counted, so the answer errs on the side of
// more room.
std::uint16_t NodeBlock::CalculateOverflowBegin(std::uint32_t needed) {
  const std::uint16_t n = NumRecords();
  if (n == 0) return 0xFFFF;
  std::uint32_t sum = static_cast<std::uint32_t>(FreeSpaceSize());
  for (std::uint16_t k = n; k-- > 0;) {
    sum += NodeRecordLength(k);
    if (sum >= needed) return k;
  }
  filesys::Corrupted(CORVANE_HERE);
}

bool NodeBlock::CanInsertRecord(std::uint16_t p, std::uint32_t length) {
  const std::uint16_t n = NumRecords();
  if (p >= n) return length < static_cast<std::uint32_t>(FreeSpaceSize());
  std::uint32_t all = static_cast<std::uint32_t>(FreeSpaceSize());
  for (std::uint16_t k = 0; k < n; ++k) all += NodeRecordLength(k);
  // The total is tested first because CalculateOverflowBegin raises an error when even all records
  // would not make enough room. A result below p would mean moving out records that must stay in
  // front of the new one.
  return all >= length && CalculateOverflowBegin(length) >= p;
}

void NodeBlock::CheckLayout() {
  CheckAccess(true);
  const H::NodeView v = View();
  const H::NodeDescriptorView d = v.Descriptor();
  const std::int8_t kind = d.Kind();
  const std::uint16_t n = d.NumRecords();
  if (kind < H::NodeKind::kLeaf || kind > H::NodeKind::kMap) filesys::Corrupted(CORVANE_HERE);
  // Bounds the record count before any offset is read through it, so that the offset table cannot
  // reach outside the node.
  if (n > (nodeSize_ - H::NodeDescriptorView::kSize) / 2) filesys::Corrupted(CORVANE_HERE);
  if (v.RecordOffset(0) != H::NodeDescriptorView::kSize) filesys::Corrupted(CORVANE_HERE);
  for (std::uint16_t i = 0; i < n; ++i)
    if (v.RecordOffset(i + 1) <= v.RecordOffset(i)) filesys::Corrupted(CORVANE_HERE);
  // The strictly rising offsets checked above end here: the start of free space must not run into
  // the n + 1 offset entries. Together these checks place every record between the descriptor and
  // the table.
  if (std::size_t{v.RecordOffset(n)} > nodeSize_ - 2 * (std::size_t{n} + 1)) filesys::Corrupted(CORVANE_HERE);
}

// ---------------------------------------------------------------------------
// Record queue

void RecordBufferArray::Add(std::span<const std::uint8_t> record) {
  // The limit is per record, not for the queue as a whole; the bytes are copied, so the source may
  // change afterwards.
  if (record.size() > bufferSize_) NoMemory(CORVANE_HERE);
  records_.emplace_back(record.begin(), record.end());
}

std::span<const std::uint8_t> RecordBufferArray::operator[](std::size_t i) const {
  if (i >= records_.size()) filesys::Corrupted(CORVANE_HERE);
  return records_[i];
}

void RecordBufferArray::Remove(std::size_t i) {
  if (i >= records_.size()) filesys::Corrupted(CORVANE_HERE);
  // The bytes are wiped before the vector gives up its memory. Records behind i move up by one
  // index.
  std::fill(records_[i].begin(), records_[i].end(), 0);
  records_.erase(records_.begin() + static_cast<std::ptrdiff_t>(i));
}

// ---------------------------------------------------------------------------
// Node cache

NodesCache::NodesCache(std::uint8_t slots, std::uint16_t nodeSize) : nodeSize_(nodeSize), baseSlots_(slots) {
  if (slots == 0) filesys::Unsupported(CORVANE_HERE);
  for (std::size_t i = 0; i < slots; ++i) {
    buffers_.push_back(std::make_unique<std::uint8_t[]>(nodeSize));
    // A slot names its buffer by index rather than by position, because slots are swapped on hits
    // and the two orders drift apart.
    slots_.push_back({kEmptySlot, i});
  }
}

NodesCache::~NodesCache() {
  // The blocks zero-fill their buffers as they go: before the buffers.
  nodes_.clear();
}

void NodesCache::Init(std::uint32_t count) {
  // The blocks go first, wiping the buffers they hold; only then may the slots be marked empty and
  // the buffers be handed out again.
  nodes_.clear();
  for (Slot& s : slots_) s.node = kEmptySlot;
  full_ = false;
  Increase(count);
}

void NodesCache::Increase(std::uint32_t newCount) {
  if (newCount < nodes_.size()) filesys::Unsupported(CORVANE_HERE);
  const std::size_t old = nodes_.size();
  nodes_.resize(newCount);
  // Entry 0 stays null: node 0 is the header node, which the tree keeps outside the cache. Blocks
  // are held by pointer, so growing the vector does not move those already in use.
  for (std::size_t n = std::max<std::size_t>(old, 1); n < newCount; ++n) nodes_[n] = std::make_unique<NodeBlock>(nodeSize_);
}

NodeBlock* NodesCache::BlockOf(std::uint32_t node) const {
  if (node >= nodes_.size()) filesys::Unsupported(CORVANE_HERE);
  return nodes_[node].get();
}

bool NodesCache::Holds(std::uint32_t node) const {
  return std::any_of(slots_.begin(), slots_.end(), [&](const Slot& s) { return s.node == node; });
}

void NodesCache::Take(Slot& slot, std::uint32_t node) {
  // The slot's former block must have released the buffer by now, or two nodes would share the
  // same bytes.
  nodes_[node]->SetBuffer(buffers_[slot.buffer].get());
  slot.node = node;
}

// Finds a buffer for the node: the slot it already has, an empty slot, the slot of a clean
// unpinned node, or a new slot when everything is pinned. The block comes back with a buffer but
// perhaps not loaded; BTree::Node reads it in.
NodeBlock& NodesCache::operator[](std::uint32_t node) {
  if (node >= nodes_.size()) filesys::Unsupported(CORVANE_HERE);
  NodeBlock* block = nodes_[node].get();
  if (!block) filesys::Corrupted(CORVANE_HERE);
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (slots_[i].node != node) continue;
    // Each hit moves the node one slot towards the back. Victims are sought from the front, so
    // nodes in frequent use tend to stay longest.
    if (full_ && i + 1 < slots_.size()) std::swap(slots_[i], slots_[i + 1]);
    return *block;
  }
  if (!full_) {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      if (slots_[i].node != kEmptySlot) continue;
      Take(slots_[i], node);
      if (i + 1 == slots_.size()) full_ = true;
      return *block;
    }
    full_ = true;
  }
  bool unpinned = false;
  for (Slot& s : slots_) {
    NodeBlock& victim = *nodes_[s.node];
    if (victim.IsPinned()) continue;
    unpinned = true;
    // Evicting a modified node would lose its changes. BTree::Node and AddNode flush before a miss
    // on a full cache.
    if (victim.IsModified()) continue;
    victim.ReleaseBuffer();
    Take(s, node);
    return *block;
  }
  // Slots held only by modified nodes: the caller flushes first.
  if (unpinned) filesys::Corrupted(CORVANE_HERE);
  // Every slot is pinned by the running step: one more buffer for it.
  buffers_.push_back(std::make_unique<std::uint8_t[]>(nodeSize_));
  // The new slot refers to the buffer just added. Trim takes such extra slots away again when the
  // outermost operation ends.
  slots_.push_back({kEmptySlot, buffers_.size() - 1});
  ++pinnedGrowths_;
  Take(slots_.back(), node);
  return *block;
}

std::size_t NodesCache::CachedNodeCount() const {
  // Stopping at the first empty slot is enough, since slots are filled from the front.
  std::size_t n = 0;
  while (n < slots_.size() && slots_[n].node != kEmptySlot) ++n;
  return n;
}

NodeBlock& NodesCache::CachedNodeByIndex(std::size_t slot, std::uint32_t& node) const {
  if (slot >= slots_.size() || slots_[slot].node == kEmptySlot) filesys::Unsupported(CORVANE_HERE);
  node = slots_[slot].node;
  return *nodes_[node];
}

// Shrinks the cache back to its base size by dropping slots that are empty or hold clean, unpinned
// nodes. If the remaining ones are pinned or modified it stops early, and a later call goes on.
void NodesCache::Trim() {
  while (slots_.size() > baseSlots_) {
    auto it = std::find_if(slots_.begin(), slots_.end(), [&](const Slot& s) {
      return s.node == kEmptySlot || (!nodes_[s.node]->IsPinned() && !nodes_[s.node]->IsModified());
    });
    if (it == slots_.end()) return;
    if (it->node != kEmptySlot) nodes_[it->node]->ReleaseBuffer();
    // The last buffer takes the freed place; blocks keep their addresses.
    const std::size_t freed = it->buffer, last = buffers_.size() - 1;
    // Removing a buffer from the middle would shift the indexes held by other slots. With buffers
    // 0 to 4 and buffer 1 freed, the slot using 4 is pointed to 1, the two pointers are swapped
    // and the last is dropped.
    slots_.erase(it);
    if (freed != last) {
      for (Slot& s : slots_)
        if (s.buffer == last) s.buffer = freed;
      std::swap(buffers_[freed], buffers_[last]);
    }
    buffers_.pop_back();
  }
}

// ---------------------------------------------------------------------------
// Node map

void BTreeMap::Check(bool needInitialized) const {
  if (!bitmap_) filesys::Unsupported(CORVANE_HERE);
  // Between Increase and Initialize the map refuses queries and changes; only its raw bytes can be
  // read.
  if (needInitialized && !initialized_) filesys::Corrupted(CORVANE_HERE);
}

// Appends one map record, so that its bits continue the node numbering: after a first record of
// 256 bytes, which covers nodes 0 to 2047, the next one starts at node 2048. Changes already made
// to the earlier bits are carried over.
void BTreeMap::Increase(std::span<const std::uint8_t> record, std::uint32_t node) {
  if (record.empty()) filesys::Unsupported(CORVANE_HERE);
  if (bitmap_) {
    const std::span<const std::uint8_t> old = bitmap_->Bytes();
    // The old bytes belong to the bitmap that is replaced below, so they are copied out first.
    pending_.assign(old.begin(), old.end());
  } else {
    pending_.clear();
  }
  pending_.insert(pending_.end(), record.begin(), record.end());
  if (pending_.size() * 8 > 0xFFFFFFFF) filesys::Corrupted(CORVANE_HERE);
  // Every bit of the records is taken in, even those beyond the number of nodes in the tree, so a
  // node number found here still has to be checked against NodeCount.
  bitmap_ = std::make_unique<Bitmap>(pending_.data(), pending_.size(), static_cast<std::uint32_t>(pending_.size() * 8));
  pending_.clear();
  mapNodes_.push_back(node);
  recordLengths_.push_back(record.size());
  initialized_ = false;
}

void BTreeMap::Initialize() {
  Check(false);
  bitmap_->Rebuild();
  initialized_ = true;
}

bool BTreeMap::operator[](std::uint32_t node) const {
  Check(true);
  return (*bitmap_)[node];
}

std::uint32_t BTreeMap::FindZero() {
  Check(true);
  return bitmap_->FindZero();
}

void BTreeMap::SetInBTreeMap(std::uint32_t node, bool value) {
  Check(true);
  modified = true;
  // Marking a node that is already in use raises an error, which stops one node from being handed
  // out twice.
  bitmap_->Set(node, value);
}

bool BTreeMap::IsBTreeMapFull() const {
  Check(true);
  return bitmap_->FreeCount() == 0;
}

std::span<const std::uint8_t> BTreeMap::BTreeMapRawData() const {
  Check(false);
  return bitmap_->Bytes();
}

// ---------------------------------------------------------------------------
// The tree

// One tree step as callers see it: when the outermost ends, extra cache
// buffers that the step's pins forced are given back.
class BTree::Operation {
 public:
  // A depth count rather than a flag: operations may nest, and only the end of the outermost one
  // trims the cache. Declare it before any NodeRef of the step, so that those are destroyed first
  // and their slots can be given back.
  explicit Operation(BTree& tree) : tree_(tree) { ++tree_.operationDepth_; }
  ~Operation() {
    if (--tree_.operationDepth_ == 0) tree_.cache_.Trim();
  }
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

 private:
  BTree& tree_;
};

BTree::BTree(std::uint16_t nodeSize, std::uint8_t slots, KeyFormat format, const BTreeLimits& limits)
    : cache_(slots, nodeSize),
      nodeSize_(nodeSize),
      format_(format),
      limits_(limits),
      headerBuffer_(std::make_unique<std::uint8_t[]>(nodeSize)),
      headerNode_(nodeSize) {
  // The header node has a buffer of its own, so it is never evicted and uses up no cache slot.
  headerNode_.SetBuffer(headerBuffer_.get());
}

BTree::~BTree() { headerNode_.ReleaseBuffer(); }

// A live view on the header buffer: setters take effect at once and every other view sees them,
// but none of them marks the header node as modified. That is left to the caller.
H::HeaderRecordView BTree::HeaderRecord() {
  return H::HeaderRecordView(std::span<std::uint8_t, H::HeaderRecordView::kSize>(
      headerBuffer_.get() + H::kHeaderRecordOffset, H::HeaderRecordView::kSize));
}

void BTree::CountStep(std::uint32_t& steps) {
  // A walk that takes more steps than the tree has nodes must have met some node twice, so damaged
  // links end in an error instead of an endless loop.
  if (++steps > NodeCount()) filesys::Corrupted(CORVANE_HERE);
}

// The way to every node but the header: ensures a cache slot, loads the bytes if needed and
// returns a reference that holds the block. Node 0 is refused, since the header node lives outside
// the cache.
NodeRef BTree::Node(std::uint32_t n) {
  if (!cache_.Initialized()) filesys::Unsupported(CORVANE_HERE);
  if (n == 0 || n >= NodeCount()) filesys::Corrupted(CORVANE_HERE);
  if (!cache_.Holds(n) && cache_.Full()) {
    cache_.CountFullMiss();
    // The cache cannot evict modified nodes, so they are written out before the lookup that may
    // need a victim.
    FlushTree();
  }
  NodeBlock& block = cache_[n];
  // Taken before loading, so that the block is already held while LoadNode runs.
  NodeRef ref(&block);
  if (!block.HasBuffer()) filesys::Corrupted(CORVANE_HERE);
  if (!block.IsLoaded()) LoadNode(n, block);
  return ref;
}

void BTree::AcceptHeaderNode() {
  NodeBlock& h = headerNode_;
  // The checks use accessors that demand a loaded node, so the mark is set in advance and taken
  // back if any check fails.
  h.SetLoaded(true);
  try {
    h.CheckLayout();
    const H::NodeDescriptorView d = h.NodeDescriptor();
    if (d.Kind() != H::NodeKind::kHeader || d.NumRecords() != 3 || d.BLink() != 0 || d.Height() != 0)
      filesys::Corrupted(CORVANE_HERE);
    if (h.NodeRecordLength(0) < H::HeaderRecordView::kSize) filesys::Corrupted(CORVANE_HERE);
    const H::HeaderRecordView r = HeaderRecord();
    // At least one node, the header itself, is in use, so the free count must stay below the
    // total.
    if (r.NodeSize() != nodeSize_ || r.TotalNodes() == 0 || r.FreeNodes() >= r.TotalNodes())
      filesys::Corrupted(CORVANE_HERE);
    if (r.RootNode() >= r.TotalNodes() || r.FirstLeafNode() >= r.TotalNodes() || r.LastLeafNode() >= r.TotalNodes())
      filesys::Corrupted(CORVANE_HERE);
    // An empty tree has neither root nor depth; one without the other would send a search to node
    // 0 or make it miss existing nodes.
    if ((r.RootNode() == 0) != (r.TreeDepth() == 0)) filesys::Corrupted(CORVANE_HERE);
  } catch (...) {
    h.SetLoaded(false);
    throw;
  }
}

void BTree::CheckNodeRecords(NodeBlock& block) {
  const std::int8_t kind = block.Kind();
  if (kind == H::NodeKind::kHeader) filesys::Corrupted(CORVANE_HERE);
  if (kind == H::NodeKind::kLeaf && block.Height() != 1) filesys::Corrupted(CORVANE_HERE);
  if (kind == H::NodeKind::kIndex && block.Height() < 2) filesys::Corrupted(CORVANE_HERE);
  if (kind != H::NodeKind::kLeaf && kind != H::NodeKind::kIndex) return;
  for (std::uint16_t i = 0; i < block.NumRecords(); ++i) {
    // Called for their checks alone: RecordData validates the key and the start of the data,
    // ChildOf the range of the child number. Bad records are thus found at load time rather than
    // in the middle of a change.
    RecordData(block, i);
    if (kind == H::NodeKind::kIndex) ChildOf(block, i);
  }
}

void BTree::AcceptLoadedNode(std::uint32_t node, NodeBlock& block) {
  (void)node;
  block.SetLoaded(true);
  try {
    block.CheckLayout();
    CheckNodeRecords(block);
  } catch (...) {
    block.SetLoaded(false);
    throw;
  }
}

std::span<const std::uint8_t> BTree::RecordKey(NodeBlock& node, std::uint16_t i) {
  const std::span<const std::uint8_t> record = node.NodeRecord(i);
  std::size_t length = 0;
  if (!IsValidKey(format_, record, length)) filesys::Corrupted(CORVANE_HERE);
  // The size comes from the key's own length field, so padding and data behind the key are left
  // out. The result is a view into the node.
  return record.first(length);
}

std::span<std::uint8_t> BTree::RecordData(NodeBlock& node, std::uint16_t i) {
  const std::span<std::uint8_t> record = node.NodeRecord(i);
  // Data begins at an even offset: after a key of 13 bytes it starts at 14.
  const std::size_t at = Even(RecordKey(node, i).size());
  if (at > record.size()) filesys::Corrupted(CORVANE_HERE);
  return record.subspan(at);
}

std::uint32_t BTree::ChildOf(NodeBlock& node, std::uint16_t i) {
  const std::span<std::uint8_t> data = RecordData(node, i);
  if (data.size() < 4) filesys::Corrupted(CORVANE_HERE);
  const std::uint32_t child = Codec::ViewOver<H::IndexPointerView>(data.data()).Child();
  // Node 0 is the header and can be nobody's child.
  if (child == 0 || child >= NodeCount()) filesys::Corrupted(CORVANE_HERE);
  return child;
}

SpecialFileWithBTreeKey BTree::FirstKeyForNode(std::uint32_t n) {
  NodeRef node = Node(n);
  if (node->NumRecords() == 0) filesys::Corrupted(CORVANE_HERE);
  // Returns a copy, which stays valid when the node is changed or leaves the cache; the index
  // updates rely on this.
  return SpecialFileWithBTreeKey(RecordKey(*node, 0));
}

SpecialFileWithBTreeNodeDescription BTree::NodeDescription(std::uint32_t n) {
  NodeRef node = Node(n);
  SpecialFileWithBTreeNodeDescription d;
  d.node = n;
  d.fLink = node->NextNodeIndex();
  d.bLink = node->PreviousNodeIndex();
  d.kind = node->Kind();
  d.height = node->Height();
  d.numRecords = node->NumRecords();
  // Map nodes hold bits instead of keys, so only leaf and index nodes get first and last keys, and
  // only index nodes get child numbers.
  if (d.numRecords && (d.kind == H::NodeKind::kLeaf || d.kind == H::NodeKind::kIndex)) {
    const auto last = static_cast<std::uint16_t>(d.numRecords - 1);
    d.first.key = SpecialFileWithBTreeKey(RecordKey(*node, 0));
    d.last.key = SpecialFileWithBTreeKey(RecordKey(*node, last));
    if (d.kind == H::NodeKind::kIndex) {
      d.first.node = ChildOf(*node, 0);
      d.last.node = ChildOf(*node, last);
    }
  }
  return d;
}

std::vector<std::uint8_t> BTree::MakeRecord(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) const {
  std::size_t keyLength = 0;
  if (!IsValidKey(format_, key, keyLength)) filesys::Corrupted(CORVANE_HERE);
  // Key and data are padded separately, with zeros: a key of 18 bytes and 5 bytes of data make 18
  // + 6 = 24. RecordData later finds the data at the same rounded offset.
  const std::size_t size = Even(keyLength) + Even(data.size());
  if (size > limits_.RecordBufferSize()) NoMemory(CORVANE_HERE);
  std::vector<std::uint8_t> record(size, 0);
  std::memcpy(record.data(), key.data(), keyLength);
  if (!data.empty()) std::memcpy(record.data() + Even(keyLength), data.data(), data.size());
  return record;
}

std::vector<std::uint8_t> BTree::MakeIndexRecord(const SpecialFileWithBTreeKey& key, std::uint32_t child) {
  std::array<std::uint8_t, 4> pointer{};
  Codec::ViewOver<H::IndexPointerView>(pointer.data()).SetChild(child);
  const H::HeaderRecordView h = HeaderRecord();
  if (format_ == KeyFormat::kExtents || (h.Attributes() & H::kVariableIndexKeys)) return MakeRecord(key.Bytes(), pointer);
  // Index keys of the tree's largest size: the key padded with zeros.
  if (h.MaxKeyLength() + 2u > SpecialFileWithBTreeKey::kBufferSize || h.MaxKeyLength() < key.KeyLength())
    filesys::Corrupted(CORVANE_HERE);
  std::array<std::uint8_t, SpecialFileWithBTreeKey::kBufferSize> padded{};
  std::ranges::copy(key.Bytes(), padded.begin());
  // The length field is raised to the maximum while the name length inside keeps its value, so the
  // key still compares equal to the unpadded one. With a MaxKeyLength of 516 the key takes 518
  // bytes and the record 522.
  Codec::ViewOver<H::KeyHeadView>(padded.data()).SetKeyLength(h.MaxKeyLength());
  return MakeRecord(std::span<const std::uint8_t>(padded.data(), h.MaxKeyLength() + 2u), pointer);
}

// Finds the first record on the given level whose key is not below `key`. When every key is
// smaller, the result is one past the last record of the level's last node; when the level does
// not exist, it is empty. Whether the record found really has the key is for the caller to
// compare.
RecordPosition BTree::FindPositionByKey(std::span<const std::uint8_t> key, std::uint8_t height) {
  CheckCanRead();
  if (height == 0) filesys::Corrupted(CORVANE_HERE);
  std::size_t keyLength = 0;
  if (!IsValidKey(format_, key, keyLength)) NoMemory(CORVANE_HERE);
  key = key.first(keyLength);
  const H::HeaderRecordView header = HeaderRecord();
  const std::uint32_t depth = header.TreeDepth();
  std::uint32_t n = header.RootNode();
  if (depth < height || n == 0) return {};
  std::uint32_t steps = 0;
  for (std::uint32_t level = depth; level > height; --level) {
    NodeRef node = Node(n);
    if (node->Kind() != H::NodeKind::kIndex || node->Height() != level) filesys::Corrupted(CORVANE_HERE);
    const std::uint16_t count = node->NumRecords();
    if (count == 0) NotFound(CORVANE_HERE);
    // Stays in force when every index key is smaller than the key sought: the last child then
    // covers it.
    std::uint16_t pick = static_cast<std::uint16_t>(count - 1);
    for (std::uint16_t i = 0; i < count; ++i) {
      const int c = Compare(RecordKey(*node, i), key);
      if (c < 0) continue;
      // An equal key is followed directly, otherwise the last smaller one. With index keys 10, 20,
      // 30 a search for 25 follows 20, and a search for 5 follows 10, there being nothing before
      // it.
      pick = (c == 0 || i == 0) ? i : static_cast<std::uint16_t>(i - 1);
      break;
    }
    n = ChildOf(*node, pick);
    CountStep(steps);
  }
  // The level from there along the forward links.
  std::unordered_set<std::uint32_t> met;
  const std::int8_t kind = height == 1 ? H::NodeKind::kLeaf : H::NodeKind::kIndex;
  while (n != 0) {
    if (!met.insert(n).second) filesys::Corrupted(CORVANE_HERE);
    CountStep(steps);
    NodeRef node = Node(n);
    if (node->Kind() != kind || node->Height() != height) filesys::Corrupted(CORVANE_HERE);
    const std::uint16_t count = node->NumRecords();
    if (count == 0) filesys::Corrupted(CORVANE_HERE);
    // A key that falls between two nodes is placed at the front of the later one, not at the end
    // of the earlier one. An insertion there changes that node's first key, and InsertAt then
    // corrects its parents.
    if (Compare(key, RecordKey(*node, 0)) <= 0) return {n, 0};
    const auto last = static_cast<std::uint16_t>(count - 1);
    const int c = Compare(key, RecordKey(*node, last));
    if (c < 0) {
      // Record 0 is known to be smaller and the last one greater, so the answer lies in 1..last.
      // With keys 10, 20, 30, 40 and 25 sought: mid 2 (30) lowers hi to 2, mid 1 (20) raises lo to
      // 2, and record 2 is returned.
      std::uint16_t lo = 1, hi = last;
      while (lo < hi) {
        const auto mid = static_cast<std::uint16_t>((lo + hi) / 2);
        if (Compare(RecordKey(*node, mid), key) < 0)
          lo = static_cast<std::uint16_t>(mid + 1);
        else
          hi = mid;
      }
      return {n, lo};
    }
    if (c == 0) return {n, last};
    const std::uint32_t next = node->NextNodeIndex();
    // The last node of the level: the position behind its last record is where a new greatest key
    // is appended.
    if (next == 0) return {n, count};
    if (next >= NodeCount()) filesys::Corrupted(CORVANE_HERE);
    n = next;
  }
  return {};
}

bool BTree::IsPositionContainsLastRecordOnHeight(const RecordPosition& position, std::uint8_t height) {
  if (HeaderRecord().TreeDepth() < height || position.Empty()) return true;
  // FindPositionByKey returns a record number equal to the count only on the last node of a level,
  // so this tells that nothing at or after the key exists there.
  return position.record == Node(position.node)->NumRecords();
}

bool BTree::IsTreeEmpty() {
  const H::HeaderRecordView h = HeaderRecord();
  return h.FirstLeafNode() == 0 || h.LastLeafNode() == 0;
}

bool BTree::IsRootLeaf() {
  const std::uint32_t root = HeaderRecord().RootNode();
  return root != 0 && Node(root)->Kind() == H::NodeKind::kLeaf;
}

std::uint32_t BTree::LastNodeIndexForHeight(std::uint8_t height) {
  if (height == 0) filesys::Corrupted(CORVANE_HERE);
  const H::HeaderRecordView h = HeaderRecord();
  std::uint32_t n = h.RootNode();
  // A level above the root has no last node; the root is returned instead, or 0 in an empty tree.
  if (height > h.TreeDepth()) return n;
  if (n == 0) {
    if (height == 1) return 0;
    filesys::Corrupted(CORVANE_HERE);
  }
  std::uint32_t steps = 0;
  for (std::uint32_t level = h.TreeDepth(); level > height; --level) {
    NodeRef node = Node(n);
    if (node->Kind() != H::NodeKind::kIndex || node->NumRecords() == 0) filesys::Corrupted(CORVANE_HERE);
    // Following the last record on each level lands at or near the end, which keeps the walk along
    // the forward links short.
    n = ChildOf(*node, static_cast<std::uint16_t>(node->NumRecords() - 1));
    CountStep(steps);
  }
  // The last child of the last index record is the level's last node only
  // while index keys follow their children; the forward links decide.
  std::unordered_set<std::uint32_t> met;
  for (;;) {
    if (!met.insert(n).second) filesys::Corrupted(CORVANE_HERE);
    CountStep(steps);
    const std::uint32_t next = Node(n)->NextNodeIndex();
    if (next == 0) return n;
    n = next;
  }
}

bool BTree::IsNodeFull(std::uint32_t n) {
  NodeRef node = Node(n);
  const int free = node->FreeSpaceSize();
  switch (node->Kind()) {
    case H::NodeKind::kLeaf: return free < limits_.leafFullBelow;
    case H::NodeKind::kIndex: return free < limits_.indexFullBelow;
    // Header and map nodes take no keyed records, so they are reported as full.
    default: return true;
  }
}

// ---------------------------------------------------------------------------
// Insertion

void BTree::AddRecord(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data, std::uint8_t height) {
  // Builds the record, finds its place on the given level and inserts it there; splits and index
  // updates spread upwards from InsertAt. Only leaf insertions change the record count in the
  // header.
  CheckCanChange();
  if (!cache_.Initialized() || height == 0) filesys::Unsupported(CORVANE_HERE);
  Operation operation(*this);
  const std::vector<std::uint8_t> record = MakeRecord(key, data);
  // A record must fit an empty node with its offset entry.
  if (record.size() + 2 > std::size_t{nodeSize_} - H::NodeDescriptorView::kSize - 2) filesys::Corrupted(CORVANE_HERE);
  const RecordPosition position = FindPositionByKey(key, height);
  if (position.Empty()) {
    // An empty position is acceptable only for the very first leaf record. For an index level, or
    // with a root present, it means that the header and the nodes disagree.
    if (height != 1 || !IsTreeEmpty() || HeaderRecord().RootNode() != 0) filesys::Corrupted(CORVANE_HERE);
    // With no root set, AddNode also enters the new leaf as root, first leaf and last leaf and
    // sets the depth to 1.
    const std::uint32_t n = AddNode(H::NodeKind::kLeaf, 1, 0);
    NodeRef node = Node(n);
    node->InsertRecord(0, record);
    node->SetModified(true);
  } else {
    InsertAt(position.node, position.record, record, height, nullptr);
  }
  if (height == 1) {
    const H::HeaderRecordView h = HeaderRecord();
    h.SetLeafRecords(h.LeafRecords() + 1);
    headerNode_.SetModified(true);
    // A root leaf with more than one record gets an index root at once.
    const std::uint32_t root = h.RootNode();
    if (IsRootLeaf() && Node(root)->NumRecords() > 1) MakeRootAbove(root);
  }
  MarkModified();
}

void BTree::InsertAt(std::uint32_t n, std::uint16_t p, std::span<const std::uint8_t> record, std::uint8_t height,
                     const SpecialFileWithBTreeKey* formerFirst) {
  NodeRef node = Node(n);
  const std::uint16_t count = node->NumRecords();
  if (p > count) filesys::Corrupted(CORVANE_HERE);
  // The key the parents carry for this node, when the new record becomes
  // its first.
  const bool firstChanges = p == 0 && (count > 0 || formerFirst);
  SpecialFileWithBTreeKey former;
  if (firstChanges) former = formerFirst ? *formerFirst : SpecialFileWithBTreeKey(RecordKey(*node, 0));
  std::deque<std::vector<std::uint8_t>> queue;
  // The 2 is the new record's entry in the offset table.
  if (record.size() + 2 <= static_cast<std::size_t>(node->FreeSpaceSize())) {
    node->InsertRecord(p, record);
  } else if (p < count && node->CanInsertRecord(p, static_cast<std::uint32_t>(record.size() + 2))) {
    // The last records make room and wait for the next node.
    const std::uint16_t k = node->CalculateOverflowBegin(static_cast<std::uint32_t>(record.size() + 2));
    // With 20 bytes free, a last record of 50 and 60 bytes needed, that one record is enough (20 +
    // 50 = 70). The new record keeps its place in this node and the displaced one follows in the
    // queue.
    for (auto& r : node->TakeRecordsFrom(k)) queue.push_back(std::move(r));
    node->InsertRecord(p, record);
  } else {
    // A split at the insertion point: the record and every record behind it
    // go to a new node.
    queue.emplace_back(record.begin(), record.end());
    for (auto& r : node->TakeRecordsFrom(p)) queue.push_back(std::move(r));
  }
  node->SetModified(true);
  // Done before the queue is placed, since placing it searches the index by key and depends on
  // correct parent records. A node left empty has no first key to pass on.
  if (firstChanges && node->NumRecords() > 0) CorrectIndexRecordsForNode(n, height, former);
  if (!queue.empty()) PlaceQueue(n, queue, height);
}

// Places records that belong directly behind node n: all of them at the front of the next node if
// they fit there, otherwise in new nodes linked after n. The queue must be in key order and lie
// between the keys of n and those of its successor.
void BTree::PlaceQueue(std::uint32_t n, std::deque<std::vector<std::uint8_t>>& queue, std::uint8_t height) {
  const std::int8_t kind = height == 1 ? H::NodeKind::kLeaf : H::NodeKind::kIndex;
  std::uint32_t steps = 0;
  while (!queue.empty()) {
    CountStep(steps);
    std::size_t total = 0;
    for (const auto& r : queue) total += r.size() + 2;
    const std::uint32_t next = Node(n)->NextNodeIndex();
    if (next != 0) {
      NodeRef s = Node(next);
      // All or nothing: if only part of the queue fitted, the rest would have to go in front of it
      // anyway, in a new node.
      if (s->NumRecords() > 0 && total <= static_cast<std::size_t>(s->FreeSpaceSize())) {
        // Copied before the insertion, as the parents still list the next node under this key.
        const SpecialFileWithBTreeKey former(RecordKey(*s, 0));
        for (std::uint16_t i = 0; i < queue.size(); ++i) s->InsertRecord(i, queue[i]);
        queue.clear();
        s->SetModified(true);
        CorrectIndexRecordsForNode(next, height, former);
        return;
      }
    }
    const std::uint32_t m = InsertNodeAfter(n, kind, height);
    {
      NodeRef node = Node(m);
      while (!queue.empty() && queue.front().size() + 2 <= static_cast<std::size_t>(node->FreeSpaceSize())) {
        node->InsertRecord(node->NumRecords(), queue.front());
        queue.pop_front();
      }
      // A record that does not fit an empty node would otherwise make this loop add nodes without
      // end.
      if (node->NumRecords() == 0) filesys::Corrupted(CORVANE_HERE);
      node->SetModified(true);
    }
    // Only now does the new node have a first key for its parent to carry. This may split the
    // parent in turn, through InsertAt and back to here one level higher.
    AddIndexRecordFor(m, height);
    n = m;
  }
}

// Grows the tree by one level: a new index root with a single record that leads to the old root.
// The header is switched over only after that record is in place, so the root it names is never an
// empty node.
void BTree::MakeRootAbove(std::uint32_t n) {
  const std::uint8_t height = Node(n)->Height();
  const SpecialFileWithBTreeKey first = FirstKeyForNode(n);
  const std::uint32_t root = AddNode(H::NodeKind::kIndex, static_cast<std::uint8_t>(height + 1), 0);
  const std::vector<std::uint8_t> record = MakeIndexRecord(first, n);
  NodeRef node = Node(root);
  node->InsertRecord(0, record);
  node->SetModified(true);
  const H::HeaderRecordView h = HeaderRecord();
  h.SetRootNode(root);
  h.SetTreeDepth(static_cast<std::uint16_t>(height + 1));
  headerNode_.SetModified(true);
}

std::uint32_t BTree::InsertNodeAfter(std::uint32_t n, std::int8_t kind, std::uint8_t height) {
  {
    NodeRef node = Node(n);
    if (!map_[n] || node->Kind() != kind || node->Height() != height) filesys::Corrupted(CORVANE_HERE);
  }
  // A root that gains a sibling first gets a parent above it.
  if (HeaderRecord().RootNode() == n) MakeRootAbove(n);
  // AddNode enters every further leaf as the last leaf, which is wrong when the new one goes into
  // the middle of the chain. The old value is kept for putting it back below.
  const std::uint32_t formerLast = HeaderRecord().LastLeafNode();
  const std::uint32_t m = AddNode(kind, height, 0);
  NodeRef node = Node(n);
  NodeRef added = Node(m);
  const std::uint32_t next = node->NextNodeIndex();
  if (next != 0) {
    NodeRef s = Node(next);
    // The two neighbours must point at each other before a node is linked between them, so that a
    // damaged chain is not extended.
    if (s->PreviousNodeIndex() != n) filesys::Corrupted(CORVANE_HERE);
    s->SetPreviousNodeIndex(m);
    if (kind == H::NodeKind::kLeaf) {
      HeaderRecord().SetLastLeafNode(formerLast);
      headerNode_.SetModified(true);
    }
  }
  // With n = 5 followed by 9 and a new node 7, the links end as 5, 7, 9 in both directions: 9
  // already points back to 7, and these three calls do the rest.
  added->SetNextNodeIndex(next);
  added->SetPreviousNodeIndex(n);
  node->SetNextNodeIndex(m);
  return m;
}

void BTree::AddIndexRecordFor(std::uint32_t m, std::uint8_t height) {
  const SpecialFileWithBTreeKey first = FirstKeyForNode(m);
  const std::vector<std::uint8_t> record = MakeIndexRecord(first, m);
  const auto up = static_cast<std::uint8_t>(height + 1);
  // The search one level up gives the first parent record not below the new node's first key, and
  // the new index record goes in front of it. InsertNodeAfter has made sure that this level
  // exists, even when the root was split.
  const RecordPosition position = FindPositionByKey(first.Bytes(), up);
  if (position.Empty()) filesys::Corrupted(CORVANE_HERE);
  InsertAt(position.node, position.record, record, up, nullptr);
}

// Looks up the record one level up that leads to `child`. The key only leads to the neighbourhood;
// the child number decides, so an index key that differs slightly from the child's first key is
// still found.
RecordPosition BTree::FindParentRecord(std::span<const std::uint8_t> key, std::uint32_t child, std::uint8_t level) {
  const RecordPosition p = FindPositionByKey(key, level);
  if (p.Empty()) filesys::Corrupted(CORVANE_HERE);
  NodeRef node = Node(p.node);
  if (p.record < node->NumRecords() && ChildOf(*node, p.record) == child) return p;
  // When the parent carries a key smaller than the one sought, the search stops one record too
  // far.
  if (p.record > 0 && ChildOf(*node, static_cast<std::uint16_t>(p.record - 1)) == child)
    return {p.node, static_cast<std::uint16_t>(p.record - 1)};
  // The same case across a node border: the wanted record is then the last one of the previous
  // node.
  if (p.record == 0 && node->PreviousNodeIndex() != 0) {
    const std::uint32_t previous = node->PreviousNodeIndex();
    NodeRef before = Node(previous);
    const std::uint16_t count = before->NumRecords();
    if (count && ChildOf(*before, static_cast<std::uint16_t>(count - 1)) == child)
      return {previous, static_cast<std::uint16_t>(count - 1)};
  }
  filesys::Corrupted(CORVANE_HERE);
}

// Brings the index keys above node n in line with its present first key. `formerFirst` must be the
// key the parents still carry, since it is what their record is searched by.
void BTree::CorrectIndexRecordsForNode(std::uint32_t n, std::uint8_t height, const SpecialFileWithBTreeKey& formerFirst) {
  CheckCanChange();
  if (height == 0) filesys::Corrupted(CORVANE_HERE);
  const SpecialFileWithBTreeKey first = FirstKeyForNode(n);
  SpecialFileWithBTreeKey oldKey = formerFirst;
  std::uint32_t below = n;
  for (std::uint32_t level = height + 1u; level <= HeaderRecord().TreeDepth(); ++level) {
    // The first key did not change, so the records above are already right.
    if (std::ranges::equal(oldKey.Bytes(), first.Bytes())) break;
    const RecordPosition p = FindParentRecord(oldKey.Bytes(), below, static_cast<std::uint8_t>(level));
    const std::vector<std::uint8_t> record = MakeIndexRecord(first, below);
    NodeRef parent = Node(p.node);
    const SpecialFileWithBTreeKey replaced(RecordKey(*parent, p.record));
    const bool wasFirst = p.record == 0;
    // With index keys of fixed size this is the usual case: the record is overwritten in place and
    // no other record moves. A different size needs removal and insertion, which can split the
    // parent.
    if (record.size() == parent->NodeRecordLength(p.record)) {
      std::ranges::copy(record, parent->NodeRecord(p.record).begin());
      parent->SetModified(true);
    } else {
      parent->DeleteRecord(p.record);
      // When the replaced record was the first, its deletion has already altered the node's first
      // key, so the key known further up is handed over.
      InsertAt(p.node, p.record, record, static_cast<std::uint8_t>(level), wasFirst ? &replaced : nullptr);
      break;  // InsertAt corrected the levels above
    }
    // A level above lists only the first key of each node, so a change further inside the node
    // does not concern it.
    if (!wasFirst) break;
    // The next level up still carries the key just replaced, for the node in which it was
    // replaced.
    oldKey = replaced;
    below = p.node;
  }
  MarkModified();
}

// ---------------------------------------------------------------------------
// Removal

void BTree::DeleteRecord(std::span<const std::uint8_t> key, const RecordPosition& position) {
  CheckCanChange();
  if (!cache_.Initialized()) filesys::Unsupported(CORVANE_HERE);
  Operation operation(*this);
  const H::HeaderRecordView h = HeaderRecord();
  // The check for zero leaf records also keeps the count from wrapping when it is lowered below.
  if (position.Empty() || position.node >= NodeCount() || h.LeafRecords() == 0) filesys::Corrupted(CORVANE_HERE);
  (void)key;
  SpecialFileWithBTreeKey former;
  bool empty = false;
  {
    NodeRef node = Node(position.node);
    if (node->Kind() != H::NodeKind::kLeaf || position.record >= node->NumRecords()) filesys::Corrupted(CORVANE_HERE);
    // Saved before the deletion: the parents list the leaf under this key, and it is needed to
    // find them even when the leaf ends up empty.
    former = SpecialFileWithBTreeKey(RecordKey(*node, 0));
    node->DeleteRecord(position.record);
    empty = node->NumRecords() == 0;
  }
  h.SetLeafRecords(h.LeafRecords() - 1);
  headerNode_.SetModified(true);
  if (!empty) {
    // Removing a later record leaves the leaf's first key, and with it the index, unchanged.
    if (position.record == 0) CorrectIndexRecordsForNode(position.node, 1, former);
  } else {
    // Read before DeleteNode, which resets the root in the header. A root leaf has no parent
    // records to remove.
    const bool wasRoot = h.RootNode() == position.node;
    DeleteNode(position.node);
    if (!wasRoot) RemoveFromParents(former.Bytes(), position.node, 2);
  }
  MarkModified();
}

// Removes the index record that leads to a deleted node. A parent that becomes empty is deleted
// too and its own record is removed one level higher, until a parent keeps some records or the
// root is gone.
void BTree::RemoveFromParents(std::span<const std::uint8_t> key, std::uint32_t child, std::uint8_t level) {
  SpecialFileWithBTreeKey oldKey(key);
  // The depth is read afresh each round, since deleting an emptied index root lowers it. With one
  // leaf below one index root, removing the last record deletes both and leaves depth 0, which
  // ends the loop.
  for (std::uint32_t l = level; l <= HeaderRecord().TreeDepth(); ++l) {
    const RecordPosition p = FindParentRecord(oldKey.Bytes(), child, static_cast<std::uint8_t>(l));
    SpecialFileWithBTreeKey former;
    bool empty = false;
    {
      NodeRef parent = Node(p.node);
      former = SpecialFileWithBTreeKey(RecordKey(*parent, 0));
      parent->DeleteRecord(p.record);
      empty = parent->NumRecords() == 0;
    }
    if (!empty) {
      // When the first index record went, the node is listed further up under a key it no longer
      // holds.
      if (p.record == 0) CorrectIndexRecordsForNode(p.node, static_cast<std::uint8_t>(l), former);
      return;
    }
    DeleteNode(p.node);
    oldKey = former;
    child = p.node;
  }
}

// ---------------------------------------------------------------------------
// Node allocation

std::uint32_t BTree::AddNode(std::int8_t kind, std::uint8_t height, std::uint32_t previous) {
  if (!cache_.Initialized() || kind == H::NodeKind::kHeader) filesys::Unsupported(CORVANE_HERE);
  if (kind < H::NodeKind::kLeaf || kind > H::NodeKind::kMap) filesys::Corrupted(CORVANE_HERE);
  // Asks for two free nodes, not one, because a full map may need a node for itself before the
  // requested node can be taken.
  if (HeaderRecord().FreeNodes() < 2) AllocateNewUnusedNodesBunch();
  if (kind != H::NodeKind::kMap && map_.IsBTreeMapFull()) AddNode(H::NodeKind::kMap, 0, map_.MapNodes().back());
  // A map node added to a full map covers itself: it is the first node its
  // own record maps.
  std::uint32_t n = map_.FindZero();
  // A full map has no clear bit, so the new map node gets the first number beyond it: with 2048
  // bits mapped that is node 2048. Its bit comes into being when the map is increased below.
  if (kind == H::NodeKind::kMap && n == Bitset::kNone) n = map_.BitCount();
  // Node 0 is the header, and the map can have clear bits beyond the last node, so a number found
  // there is not yet proof of a usable node.
  if (n == Bitset::kNone || n == 0 || n >= NodeCount()) filesys::Corrupted(CORVANE_HERE);
  const H::HeaderRecordView h = HeaderRecord();
  if (h.FreeNodes() == 0) filesys::Corrupted(CORVANE_HERE);
  if (kind == H::NodeKind::kLeaf) {
    // A further leaf is entered as the last one for now; InsertNodeAfter puts the former value
    // back when the leaf goes into the middle.
    if (h.RootNode() != 0) {
      h.SetLastLeafNode(n);
    } else {
      h.SetTreeDepth(1);
      h.SetRootNode(n);
      h.SetFirstLeafNode(n);
      h.SetLastLeafNode(n);
    }
  }
  h.SetFreeNodes(h.FreeNodes() - 1);
  headerNode_.SetModified(true);

  // The same rule as in Node: write modified nodes out before a miss on a full cache. LoadNode is
  // not called, because the node's content is new.
  if (cache_.Full() && !cache_.Holds(n)) {
    cache_.CountFullMiss();
    FlushTree();
  }
  NodeBlock& block = cache_[n];
  NodeRef node(&block);
  block.InitializeAs(kind, previous, 0, height);
  block.SetLoaded(true);
  block.SetModified(true);
  if (kind == H::NodeKind::kMap) {
    // One map record filling the node but for two offset entries and two
    // spare bytes.
    const std::vector<std::uint8_t> record(nodeSize_ - H::NodeDescriptorView::kSize - H::kMapNodeSpare, 0);
    block.InsertRecord(0, record);
    // The map has to grow before the node is marked, since a node that maps itself has no bit
    // until then.
    map_.Increase(block.NodeRecord(0), n);
    map_.Initialize();
  }
  map_.SetInBTreeMap(n, true);
  // The first map node hangs on the header node, which Node would refuse as number 0. Later ones
  // are linked behind the last map node.
  if (kind == H::NodeKind::kMap && previous == 0) {
    headerNode_.SetNextNodeIndex(n);
  } else if (previous != 0) {
    Node(previous)->SetNextNodeIndex(n);
  }
  MarkModified();
  return n;
}

// Takes an empty node out of its level's chain, corrects root and leaf entries in the header and
// frees its bit in the map. The parent records are not touched; callers remove those. A node whose
// bit is already clear is left as it is.
void BTree::DeleteNode(std::uint32_t n) {
  if (!cache_.Initialized()) filesys::Unsupported(CORVANE_HERE);
  NodeRef node = Node(n);
  if (node->NumRecords() != 0) filesys::Corrupted(CORVANE_HERE);
  if (!map_[n]) return;
  const H::HeaderRecordView h = HeaderRecord();
  const std::int8_t kind = node->Kind();
  if (h.RootNode() == n) {
    // A root may go only when at most one leaf is left; with more, the other leaves would lose the
    // way that leads to them.
    if (h.FirstLeafNode() != h.LastLeafNode()) filesys::Corrupted(CORVANE_HERE);
    if (kind == H::NodeKind::kLeaf) {
      h.SetTreeDepth(0);
      h.SetRootNode(0);
      h.SetLeafRecords(0);
      h.SetFirstLeafNode(0);
      h.SetLastLeafNode(0);
    } else if (kind == H::NodeKind::kIndex) {
      // The tree falls back to its one remaining leaf as root with depth 1, or to an empty tree
      // when that leaf went first and the entry is 0.
      h.SetRootNode(h.FirstLeafNode());
      h.SetTreeDepth(h.FirstLeafNode() ? 1 : 0);
    } else {
      filesys::Corrupted(CORVANE_HERE);
    }
  }
  // Links the neighbours to each other. In the chain 5, 7, 9, deleting 7 joins 5 and 9; deleting 9
  // instead gives 7 a forward link of 0 and makes it the last leaf. Each neighbour must point back
  // at the node, or the chain counts as corrupted.
  const std::uint32_t b = node->PreviousNodeIndex(), f = node->NextNodeIndex();
  if (b != 0) {
    NodeRef before = Node(b);
    if (before->NextNodeIndex() != n) filesys::Corrupted(CORVANE_HERE);
    before->SetNextNodeIndex(f);
  } else if (f != 0 && kind == H::NodeKind::kLeaf) {
    if (h.FirstLeafNode() != n) filesys::Corrupted(CORVANE_HERE);
    h.SetFirstLeafNode(f);
  }
  if (f != 0) {
    NodeRef after = Node(f);
    if (after->PreviousNodeIndex() != n) filesys::Corrupted(CORVANE_HERE);
    after->SetPreviousNodeIndex(b);
  } else if (b != 0 && kind == H::NodeKind::kLeaf) {
    if (h.LastLeafNode() != n) filesys::Corrupted(CORVANE_HERE);
    h.SetLastLeafNode(b);
  }
  // The only leaf, below an index root: the root branch above did not clear the leaf entries. For
  // a root leaf they are already 0 and this is skipped.
  if (b == 0 && f == 0 && kind == H::NodeKind::kLeaf && h.FirstLeafNode() != 0) {
    if (h.FirstLeafNode() != n || h.LastLeafNode() != n) filesys::Corrupted(CORVANE_HERE);
    h.SetFirstLeafNode(0);
    h.SetLastLeafNode(0);
  }
  h.SetFreeNodes(h.FreeNodes() + 1);
  headerNode_.SetModified(true);
  map_.SetInBTreeMap(n, false);
  // Must come after the links and the kind were read from the node. The modified mark makes the
  // zeros reach the file with the next flush.
  std::ranges::fill(node->RawData(), std::uint8_t{0});
  node->SetModified(true);
  MarkModified();
}

void BTree::LoadBTreeMap() {
  map_ = BTreeMap();
  // The third record of the header node holds the first part of the map; its node number, 0, is
  // what AddNode later passes as `previous` when the first map node is added.
  map_.Increase(headerNode_.NodeRecord(2), 0);
  std::uint32_t n = headerNode_.NextNodeIndex();
  std::unordered_set<std::uint32_t> met;
  std::uint32_t steps = 0;
  while (n != 0) {
    if (!met.insert(n).second) filesys::Corrupted(CORVANE_HERE);
    CountStep(steps);
    NodeRef node = Node(n);
    if (node->Kind() != H::NodeKind::kMap || node->NumRecords() == 0) filesys::Corrupted(CORVANE_HERE);
    // The parts must be taken in chain order, because each record's first bit gets the number that
    // follows the last bit before it.
    map_.Increase(node->NodeRecord(0), n);
    n = node->NextNodeIndex();
  }
  // Once, after the last part; until then the map refuses lookups such as the one below.
  map_.Initialize();
  // The header node and every node the tree reaches are in use.
  if (!map_[0]) filesys::Corrupted(CORVANE_HERE);
}

void BTree::StoreMapIntoNodes() {
  const std::span<const std::uint8_t> bytes = map_.BTreeMapRawData();
  const std::span<std::uint8_t> record = headerNode_.NodeRecord(2);
  const std::size_t n = std::min(record.size(), bytes.size());
  std::memcpy(record.data(), bytes.data(), n);
  headerNode_.SetModified(true);
}

}  // namespace hfsplus
