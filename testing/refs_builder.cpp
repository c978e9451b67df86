/*
 * Builds a ReFS volume in memory, as a map from cluster number to bytes, out of a plan of
 * directories and files. Build hands the plan to one of two writers, by format version; both share
 * the row and index encoders. They work from the bottom up, because a parent holds the location
 * and checksum of its child: file data and extent trees first, then directories, the object table,
 * the optional allocator table, checkpoints, superblocks and the boot sector. On the way they note
 * in the image's layout where things landed. Clusters that were never written are absent from the
 * map and read as zeros in the file.
 */
#include "testing/refs_builder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace testkit::refs {

namespace {

using Bytes = std::vector<std::uint8_t>;

// This and the next three helpers grow the buffer with zeros when the field ends beyond it, so a
// call with `at` equal to b.size() appends. The integers are stored with the low byte first.
void Put16(Bytes& b, std::size_t at, std::uint16_t v) {
  if (b.size() < at + 2) b.resize(at + 2);
  for (int i = 0; i < 2; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void Put32(Bytes& b, std::size_t at, std::uint32_t v) {
  if (b.size() < at + 4) b.resize(at + 4);
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void Put64(Bytes& b, std::size_t at, std::uint64_t v) {
  if (b.size() < at + 8) b.resize(at + 8);
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void PutBytes(Bytes& b, std::size_t at, std::span<const std::uint8_t> v) {
  if (b.size() < at + v.size()) b.resize(at + v.size());
  std::copy(v.begin(), v.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
}
// Unlike the Put helpers this one does not grow anything: the buffer must hold at least at + 8
// bytes.
std::uint64_t FromLe64(const Bytes& b, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
  return v;
}
std::size_t Align8(std::size_t n) { return (n + 7) & ~std::size_t{7}; }

Bytes Utf16Bytes(const std::u16string& s) {
  Bytes b(s.size() * 2);
  for (std::size_t i = 0; i < s.size(); ++i) {
    b[2 * i] = static_cast<std::uint8_t>(s[i]);
    b[2 * i + 1] = static_cast<std::uint8_t>(s[i] >> 8);
  }
  return b;
}

// The upper-case mapping the fixture volumes carry: ASCII and Latin-1 letters.
std::vector<std::uint16_t> UpcaseMap() {
  std::vector<std::uint16_t> map(65536);
  for (std::uint32_t i = 0; i < 65536; ++i) map[i] = static_cast<std::uint16_t>(i);
  for (std::uint32_t c = 'a'; c <= 'z'; ++c) map[c] = static_cast<std::uint16_t>(c - 32);
  // A letter's upper case lies 32 below it, as 0xE4 maps to 0xC4. 0xF7 is the division sign and
  // stays as it is, and so does 0xFF, whose upper case lies outside Latin-1.
  for (std::uint32_t c = 0xE0; c <= 0xFE; ++c)
    if (c != 0xF7) map[c] = static_cast<std::uint16_t>(c - 32);
  return map;
}

constexpr std::uint32_t kDescCrc32c = 0x08010000;
constexpr std::uint32_t kDescCrc64 = 0x08020000;
constexpr std::uint16_t kBranchFlag = 0x2;
// The first row follows the 40-byte header at once, so this is also the first offset in the key
// index of a block that has rows.
constexpr std::uint32_t kRowAreaStart = 40;  // from the index header
constexpr std::size_t kNodeHeader = 80;
constexpr std::size_t kBodyPrefix = 8;  // offset of the index header in a node body
constexpr std::size_t kMaxRowOffset = 60000;

// A row of a tree while it is built: its bytes, and what a branch row above
// it must carry (the key for keyed trees, the file-cluster range for extents).
struct Entry {
  Bytes row;
  // Stays empty in the entries of an extent tree, just as the cluster range stays zero in those of
  // a keyed tree.
  Bytes key;
  std::uint64_t firstCluster = 0;
  // One past the last file cluster covered.
  std::uint64_t endCluster = 0;
};

// The key starts at 16 and the value at the next multiple of 8. The length at 0 includes the
// padding, the one at 12 does not: a 4-byte key with a 20-byte value puts the value at 24 and
// makes a row of 48 bytes. The key's length and the value's offset have 16 bits each.
Bytes MakeRow(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value, std::uint16_t flags = 0) {
  const std::size_t valueAt = Align8(16 + key.size());
  Bytes r(Align8(valueAt + value.size()));
  Put32(r, 0, static_cast<std::uint32_t>(r.size()));
  Put16(r, 4, 16);
  Put16(r, 6, static_cast<std::uint16_t>(key.size()));
  Put16(r, 8, flags);
  Put16(r, 10, static_cast<std::uint16_t>(valueAt));
  Put32(r, 12, static_cast<std::uint32_t>(value.size()));
  PutBytes(r, 16, key);
  PutBytes(r, valueAt, value);
  return r;
}

// The rows of a cluster allocator's table: each value's first 16 bytes are
// its key (key and value start together).
std::vector<Entry> AllocatorEntries(const std::vector<Bytes>& values) {
  std::vector<Entry> entries;
  for (const Bytes& value : values) {
    // MakeRow cannot be used here, since it would put the value behind the key. Both offsets are
    // 16 instead, and the key's length of 16 covers the head of the value, so each value must have
    // at least 16 bytes.
    Bytes row(Align8(16 + value.size()));
    Put32(row, 0, static_cast<std::uint32_t>(row.size()));
    Put16(row, 4, 16);
    Put16(row, 6, 16);
    Put16(row, 10, 16);
    Put32(row, 12, static_cast<std::uint32_t>(value.size()));
    PutBytes(row, 16, value);
    entries.push_back({row, Bytes(value.begin(), value.begin() + 16)});
  }
  return entries;
}
// The bytes from an index header on: header, rows, key-index array.
Bytes IndexBlock(const std::vector<Entry>& entries) {
  // Offsets count from the start of this block. Two rows of 48 bytes give the offsets 40 and 88, a
  // row end of 136 and a key index that ends at 144; without rows both ends are 40.
  Bytes b(kRowAreaStart);
  std::vector<std::uint32_t> offsets;
  for (const Entry& e : entries) {
    offsets.push_back(static_cast<std::uint32_t>(b.size()));
    PutBytes(b, b.size(), e.row);
    // Rows from MakeRow are multiples of 8 already, but extent records are not: one with a single
    // CRC-32C has 28 bytes and takes up 32 here.
    b.resize(Align8(b.size()));
  }
  const std::uint32_t rowEnd = static_cast<std::uint32_t>(b.size());
  for (std::uint32_t o : offsets) Put32(b, b.size(), o);
  Put32(b, 0, kRowAreaStart);
  Put32(b, 4, rowEnd);
  Put32(b, 16, rowEnd);
  Put32(b, 20, static_cast<std::uint32_t>(entries.size()));
  // The end of the key index: at 32 for version 3, at 24 for version 1 (the
  // other place is unused by each).
  Put32(b, 32, static_cast<std::uint32_t>(b.size()));
  Put32(b, 24, static_cast<std::uint32_t>(b.size()));
  return b;
}

// A value that holds an embedded root: `prefix` bytes (the index-header offset
// at 0 is filled in), then the index block.
Bytes EmbeddedValue(Bytes prefix, const std::vector<Entry>& entries) {
  // The padding comes before the offset is stored, so that the offset is where the block really
  // starts: a prefix of 52 bytes becomes 56, and 56 goes in at 0.
  prefix.resize(Align8(std::max<std::size_t>(prefix.size(), 8)));
  Put32(prefix, 0, static_cast<std::uint32_t>(prefix.size()));
  const Bytes block = IndexBlock(entries);
  PutBytes(prefix, prefix.size(), block);
  return prefix;
}

// Writes every version but 1. Apart from the container table, tree nodes and file data get virtual
// cluster numbers, which Physical turns into places on the volume; checkpoints, superblocks and
// the boot sector are placed by physical number.
class Writer {
 public:
  Writer(const Options& options, Image& image) : o_(options), img_(image) {
    cb_ = o_.clusterBytes;
    if (cb_ % o_.sectorSize != 0 || o_.volumeBytes % cb_ != 0 || o_.nodeClusters < 1 || o_.nodeClusters > 4)
      throw std::invalid_argument("refs builder: bad geometry");
    clusterCount_ = o_.volumeBytes / cb_;
    // A container spans 64 MiB: 1024 clusters of 64 KiB, or 16384 of 4 KiB.
    cpc_ = static_cast<std::uint32_t>((64ull << 20) / cb_);
    // Container numbers start at 2, hence the two extra entries. A rest of the volume shorter than
    // a container belongs to none and has no virtual address.
    containerCount_ = clusterCount_ / cpc_ + 2;
    table_.assign(containerCount_, 0);
    // With four containers on the volume, containerCount_ is 6. Unshuffled, containers 2 to 5
    // start at stretches 0 to 3; shuffled, they start at 3 down to 0, so that a reader that takes
    // virtual numbers for linear ones goes wrong.
    for (std::uint64_t c = 2; c < containerCount_; ++c)
      table_[c] = (o_.shuffleContainers ? containerCount_ - 1 - c : c - 2) * cpc_;
    // Container c begins at virtual cluster 2 * c * cpc_, so allocation starts in container 3.
    // Unshuffled that is the second stretch of the volume, clear of the boot cluster, the
    // checkpoints and the start of the container table in the first.
    nextVirtual_ = 2 * 3 * cpc_;
    img_.sectorSize = o_.sectorSize;
    img_.clusterBytes = cb_;
    img_.volumeBytes = o_.volumeBytes;
    img_.layout.clusterCount = clusterCount_;
    img_.layout.clustersPerContainer = cpc_;
    upcase_ = UpcaseMap();
  }

  void Run(const DirPlan& root) {
    // Physical clusters 1 and 2 hold the checkpoints; the container table's
    // nodes follow.
    tableId_ = 0x0B;
    // tableId_ is set before each tree because WriteNode stamps it into the nodes when there is an
    // allocator table. A tree written under the wrong value would carry another table's number.
    const Bytes containerRef = WriteContainerTable();
    tableId_ = 0;
    std::vector<std::pair<std::uint64_t, Bytes>> objects;  // id -> root reference
    objects.emplace_back(7, WriteUpcase());
    tableId_ = 0x500;
    objects.emplace_back(0x500, WriteVolumeInformation());
    tableId_ = 0;
    WriteDirectory(root, 0x600, u"", objects);
    // WriteDirectory adds a directory after its children, so the root 0x600 comes behind 0x701 and
    // up. Tree rows must be in key order, and nothing further down sorts them.
    std::sort(objects.begin(), objects.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Entry> rows;
    for (const auto& [id, ref] : objects) {
      Bytes key(16);
      Put64(key, 8, id);
      // The reference follows 32 zero bytes, which makes a value of 80 bytes.
      Bytes value(32);
      PutBytes(value, 32, ref);
      rows.push_back({MakeRow(key, value), key});
    }
    tableId_ = 2;
    const Bytes objectRef = WriteTree(std::move(rows), false, false);
    tableId_ = 0x21;
    // This has to be the last tree: its bits are taken from the clusters written so far, and a
    // tree written later would lie in clusters marked free.
    const Bytes allocatorRef = o_.allocatorTable ? WriteAllocator() : Bytes{};
    for (int i = 0; i < 2; ++i) WriteCheckpoint(i, objectRef, containerRef, allocatorRef);
    WriteSuperblock(clusterCount_ - 3);
    WriteSuperblock(clusterCount_ - 2);
    WriteBoot();
  }

 private:
  // --- clusters and checksums ---
  std::vector<std::uint8_t>& Cluster(std::uint64_t physical) {
    // The first use creates the cluster filled with zeros; later calls return it with its
    // contents.
    auto& c = img_.clusters[physical];
    c.resize(cb_);
    return c;
  }
  // Each container takes up twice its size in virtual numbers, and only the lower half is meant
  // for use. With 1024 clusters per container, v = 6149 gives q = 6, container 3 and offset 5,
  // which is physical cluster 1029 when unshuffled. A container beyond the table throws through
  // at().
  std::uint64_t Physical(std::uint64_t v) const {
    const std::uint64_t q = v / cpc_;
    return table_.at(q / 2) + v % cpc_;
  }
  std::uint64_t AllocateVirtual(std::uint64_t count, std::uint64_t gap = 0) {
    const std::uint64_t first = nextVirtual_;
    nextVirtual_ += count + gap;
    // An odd quotient means the upper half of a container's numbers. From 6144 with 1024 clusters
    // per container, 1023 clusters pass, while 1024 lead to 7168, whose quotient 7 throws. Gaps
    // count too.
    if (nextVirtual_ / cpc_ % 2 != 0) throw std::runtime_error("refs builder: container full");
    return first;
  }
  // Fills the checksum part of a 48-byte reference that starts at `at`. Any setting but kCrc64
  // gives CRC-32C, whose 4 bytes are stored widened to 8.
  void Checksum(std::span<const std::uint8_t> bytes, Bytes& ref, std::size_t at) {
    if (o_.nodeChecksum == Checksum::kCrc64) {
      Put32(ref, at + 0x20, kDescCrc64);
      Put32(ref, at + 0x24, 8);
      Put64(ref, at + 0x28, ReferenceCrc64(bytes));
    } else {
      Put32(ref, at + 0x20, kDescCrc32c);
      Put32(ref, at + 0x24, 4);
      Put64(ref, at + 0x28, ReferenceCrc32c(bytes));
    }
  }

  // --- tree nodes ---
  // Writes one node of the given index block; physical nodes take physical
  // clusters (the container table), others virtual ones.
  Bytes WriteNode(const Bytes& block, bool physical) {
    const std::uint32_t n = o_.nodeClusters;
    Bytes node(std::size_t{n} * cb_);
    // The index block starts at 88 in the node, behind the 80-byte header and the 8-byte prefix,
    // so a one-cluster node of 64 KiB holds at most 65448 bytes of it.
    if (kNodeHeader + kBodyPrefix + block.size() > node.size()) throw std::runtime_error("refs builder: node overflow");
    std::memcpy(node.data(), "MSB+", 4);
    // With the allocator's layout, nodes name their table (at 72) as the
    // resizer checks.
    if (o_.allocatorTable) Put32(node, 72, tableId_);
    Put32(node, kNodeHeader, kBodyPrefix);
    PutBytes(node, kNodeHeader + kBodyPrefix, block);
    std::uint64_t blocks[4] = {0, 0, 0, 0};
    // Scattering leaves one unused cluster after each cluster of a node. A node of four clusters
    // then lies at first, first + 2, + 4 and + 6, and takes up eight numbers; the reference names
    // each cluster, so a reader must not assume one run.
    const std::uint64_t gap = o_.scatterNodes ? 1 : 0;
    if (physical) {
      for (std::uint32_t i = 0; i < n; ++i) blocks[i] = nextPhysical_ + i * (1 + gap);
      nextPhysical_ += n * (1 + gap);
    } else {
      const std::uint64_t first = AllocateVirtual(n * (1 + gap));
      for (std::uint32_t i = 0; i < n; ++i) blocks[i] = first + i * (1 + gap);
    }
    // The node carries its own first cluster number, which must go in before the checksum below,
    // since that covers the whole node including its zero tail. For virtual nodes this is the
    // virtual number.
    Put64(node, 0x20, blocks[0]);
    Bytes ref(48);
    for (int i = 0; i < 4; ++i) Put64(ref, 8 * i, blocks[i]);
    Checksum(node, ref, 0);
    for (std::uint32_t i = 0; i < n; ++i) {
      auto& c = Cluster(physical ? blocks[i] : Physical(blocks[i]));
      std::memcpy(c.data(), node.data() + std::size_t{i} * cb_, cb_);
    }
    // Remember reads this to note where the root of an object lies.
    lastNodeCluster_ = physical ? blocks[0] : Physical(blocks[0]);
    return ref;
  }

  // The room for one index block, from its header to the end of its key index. Large nodes are
  // capped: four clusters of 64 KiB would give 262056 bytes, but only 60000 are used.
  std::size_t NodeRoom() const {
    return std::min<std::size_t>(std::size_t{o_.nodeClusters} * cb_ - kNodeHeader - kBodyPrefix, kMaxRowOffset);
  }

  // Groups entries into on-disk nodes until `fits` accepts the top level.
  template <typename Fits>
  std::vector<Entry> Levels(std::vector<Entry> entries, bool physical, bool extents, Fits fits) {
    // Each round writes the whole level as nodes and goes on with one branch row per node. With a
    // limit of two rows, five entries become three branches and then two, which fit. The limits
    // must let two rows share a node, or a level would not be shorter than the one below it.
    while (!fits(entries)) {
      std::vector<Entry> up;
      std::size_t i = 0;
      while (i < entries.size()) {
        std::vector<Entry> group;
        std::size_t bytes = kRowAreaStart;
        while (i < entries.size()) {
          // The 4 bytes are the row's entry in the key index.
          const std::size_t need = Align8(entries[i].row.size()) + 4;
          const bool full = o_.maxRowsPerNode != 0 && group.size() >= o_.maxRowsPerNode;
          // The first row of a group is taken whatever its size, so the loop moves on; if it is
          // too large for the node, WriteNode throws.
          if (!group.empty() && (full || bytes + need > NodeRoom())) break;
          bytes += need;
          group.push_back(std::move(entries[i++]));
        }
        const Bytes ref = WriteNode(IndexBlock(group), physical);
        Entry branch;
        if (extents) {
          // The group covers one unbroken range, because holes have records too. Children for file
          // clusters 0 to 2 and 3 to 5 give the key (0, 6): first cluster and count.
          branch.firstCluster = group.front().firstCluster;
          branch.endCluster = group.back().endCluster;
          Bytes key(16);
          Put64(key, 0, branch.firstCluster);
          Put64(key, 8, branch.endCluster - branch.firstCluster);
          branch.row = MakeRow(key, ref, kBranchFlag);
        } else {
          // A keyed branch carries the last key below it, so a search follows the first branch
          // whose key is not less than the one sought.
          branch.key = group.back().key;
          branch.row = MakeRow(branch.key, ref, kBranchFlag);
        }
        up.push_back(std::move(branch));
      }
      entries = std::move(up);
    }
    return entries;
  }

  // A tree whose root is a node on disk; its reference. `chain` one-row
  // branch levels go above the root.
  Bytes WriteTree(std::vector<Entry> entries, bool physical, bool extents, std::uint32_t chain = 0) {
    const std::size_t room = NodeRoom();
    // These are the same limits that Levels applies to a group, so the level it returns fits the
    // root node written at the end.
    auto fits = [&](const std::vector<Entry>& e) {
      std::size_t bytes = kRowAreaStart;
      for (const Entry& x : e) bytes += Align8(x.row.size()) + 4;
      return bytes <= room && (o_.maxRowsPerNode == 0 || e.size() <= o_.maxRowsPerNode);
    };
    std::vector<Entry> top = Levels(std::move(entries), physical, extents, fits);
    // A chain of 2 writes the top level, one node with a single branch to it, and then the root
    // with a single branch to that. The branches are keyed, so an extent tree must not ask for a
    // chain.
    for (std::uint32_t i = 0; i < chain; ++i) {
      const Bytes ref = WriteNode(IndexBlock(top), physical);
      Entry branch;
      branch.key = top.back().key;
      branch.row = MakeRow(branch.key, ref, kBranchFlag);
      top.clear();
      top.push_back(std::move(branch));
    }
    return WriteNode(IndexBlock(top), physical);
  }
  // A tree whose root is embedded in a value after `prefix`.
  Bytes EmbeddedTree(Bytes prefix, std::vector<Entry> entries, bool extents) {
    const std::size_t maxRows = o_.maxEmbeddedRows;
    // Only the number of rows is limited here, not their bytes. The finished value becomes part of
    // a row in another tree, whose node has to have room for it.
    auto fits = [&](const std::vector<Entry>& e) { return e.size() <= maxRows; };
    return EmbeddedValue(std::move(prefix), Levels(std::move(entries), false, extents, fits));
  }

  // --- the system tables ---
  Bytes WriteContainerTable() {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> rows;
    for (std::uint64_t c = 2; c < containerCount_; ++c) rows.emplace_back(c, table_[c]);
    // The patch changes only the rows written to the volume. table_ keeps the real mapping, so
    // nodes and data still land where they would without it.
    if (o_.patchContainers) o_.patchContainers(rows);
    std::vector<Entry> entries;
    for (const auto& [c, start] : rows) {
      Bytes key(16);
      Put64(key, 0, c);
      Bytes value(16);
      Put64(value, 0, start);
      Put64(value, 8, cpc_);
      entries.push_back({MakeRow(key, value), key});
    }
    // These nodes must have physical addresses: a reader needs this very table to resolve a
    // virtual one.
    return WriteTree(std::move(entries), true, false);
  }

  Bytes WriteUpcase() {
    Bytes table(0x20000);
    for (std::size_t i = 0; i < upcase_.size(); ++i) {
      table[2 * i] = static_cast<std::uint8_t>(upcase_[i]);
      table[2 * i + 1] = static_cast<std::uint8_t>(upcase_[i] >> 8);
    }
    // The table of 131072 bytes is cut into 44 pieces, numbered from 2. The last has 2072 bytes of
    // the table and 928 of padding. Rows 0 and 1 hold filler that a reader has to skip.
    constexpr std::size_t kPiece = 3000;
    std::vector<Entry> entries;
    auto add = [&](std::uint32_t number, const Bytes& value) {
      Bytes key(4);
      Put32(key, 0, number);
      entries.push_back({MakeRow(key, value), key});
    };
    add(0, Bytes(8, 0x11));
    add(1, Bytes(16, 0x22));
    std::uint32_t number = 2;
    for (std::size_t at = 0; at < table.size(); at += kPiece) {
      // The last piece is padded: only what is still missing counts.
      Bytes piece(kPiece, 0xEE);
      std::copy_n(table.begin() + static_cast<std::ptrdiff_t>(at), std::min(kPiece, table.size() - at), piece.begin());
      add(number++, piece);
    }
    return Remember(7, WriteTree(std::move(entries), false, false));
  }

  Bytes WriteVolumeInformation() {
    std::vector<Entry> entries;
    auto add = [&](std::uint64_t k, const Bytes& value) {
      Bytes key(8);
      Put64(key, 0, k);
      entries.push_back({MakeRow(key, value), key});
    };
    add(0x500, Bytes(24, 0x05));
    // With noLabel the row is missing altogether, while an empty label gives a row with an empty
    // value. The rows are added in ascending key order, as WriteTree expects.
    if (!o_.noLabel) add(0x510, Utf16Bytes(o_.label));
    add(0x520, Bytes(16, 0x07));
    return Remember(0x500, WriteTree(std::move(entries), false, false));
  }

  // Call this with the result of WriteTree before another node is written: the root is the last
  // node of its tree, and lastNodeCluster_ still points to it.
  Bytes Remember(std::uint64_t id, Bytes ref) {
    img_.layout.objectRootCluster[id] = lastNodeCluster_;
    return ref;
  }

  // --- directories and files ---
  static Bytes AttributeKey(std::uint32_t word, std::uint32_t type) {
    Bytes key(14);
    Put32(key, 0, word);
    Put32(key, 8, type);
    return key;
  }

  // Builds the reparse data with its 12-byte head. A symbolic link has a flags word before the
  // names, so they start at 20 instead of 16. The target is stored twice, and the name offsets
  // count from the start of the names: "..\Sub" has 12 bytes, so the second copy is at offset 12
  // and the data has 44 bytes.
  Bytes ReparseValue(std::uint32_t tag, const std::u16string& target, bool relative) {
    const bool symlink = tag == 0xA000000C;
    const Bytes name = Utf16Bytes(target);
    const std::size_t pathAt = symlink ? 20 : 16;
    Bytes data(pathAt);
    Put32(data, 0, tag);
    Put16(data, 8, 0);
    Put16(data, 10, static_cast<std::uint16_t>(name.size()));
    Put16(data, 12, static_cast<std::uint16_t>(name.size()));
    Put16(data, 14, static_cast<std::uint16_t>(name.size()));
    if (symlink) Put32(data, 16, relative ? 1 : 0);
    PutBytes(data, pathAt, name);
    PutBytes(data, data.size(), name);  // the print name
    // The length leaves out the first 8 bytes, so it can only be set once both names are in: 44
    // bytes of data give 36.
    Put16(data, 4, static_cast<std::uint16_t>(data.size() - 8));
    Bytes value(12);
    Put32(value, 4, static_cast<std::uint32_t>(data.size()));
    Put32(value, 8, 12);
    PutBytes(value, 12, data);
    return value;
  }

  Entry ReparseRow(std::uint32_t tag, const std::u16string& target, bool relative) {
    const Bytes key = AttributeKey(tag == 0xA000000C ? 0x44 : 0xE4, 0xC0);
    return {MakeRow(key, ReparseValue(tag, target, relative)), key};
  }

  // Name-entry key: type 0x30, kind, the name.
  static Bytes NameKey(std::uint16_t kind, const std::u16string& name) {
    Bytes key(4);
    Put16(key, 0, 0x30);
    Put16(key, 2, kind);
    PutBytes(key, 4, Utf16Bytes(name));
    return key;
  }
  // Compares by the upper-case map the volume carries, so "bare" comes before "Plain.txt" although
  // 'P' is the smaller code. Of two names where one begins the other, the shorter comes first.
  bool NameLess(const std::u16string& a, const std::u16string& b) const {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i)
      if (upcase_[a[i]] != upcase_[b[i]]) return upcase_[a[i]] < upcase_[b[i]];
    return a.size() < b.size();
  }

  void WriteDirectory(const DirPlan& dir, std::uint64_t id, const std::u16string& path,
                      std::vector<std::pair<std::uint64_t, Bytes>>& objects) {
    struct Named {
      std::u16string name;
      Entry entry;
    };
    std::vector<Named> names;
    for (const DirPlan& sub : dir.dirs) {
      // The number is taken before the recursion, so a directory has a lower one than its
      // children. In the sample tree Sub gets 0x701, deeper 0x702 and junction 0x703.
      const std::uint64_t subId = nextObject_++;
      WriteDirectory(sub, subId, path + sub.name + u"/", objects);
      Bytes value(72);
      Put64(value, 8, subId);
      for (int i = 0; i < 4; ++i) Put64(value, 16 + 8 * i, kSampleFileTime + 10000u * i);
      // 0x400 is the Windows attribute for a reparse point and has to agree with the tag at 68.
      Put32(value, 64, sub.attributes | (sub.reparseTag ? 0x400u : 0u) | 0x10000000u);
      Put32(value, 68, sub.reparseTag);
      const Bytes key = NameKey(2, sub.name);
      names.push_back({sub.name, {MakeRow(key, value), key}});
    }
    for (const FilePlan& f : dir.files) {
      const Bytes key = NameKey(1, f.name);
      names.push_back({f.name, {MakeRow(key, FileValue(f, path + f.name)), key}});
    }
    // Directories and files share one order. Sorting by the raw keys would group them by kind and
    // compare names with regard to case.
    std::sort(names.begin(), names.end(), [&](const Named& a, const Named& b) { return NameLess(a.name, b.name); });

    std::vector<Entry> rows;
    std::vector<Entry> selfAttributes;
    if (dir.reparseTag) selfAttributes.push_back(ReparseRow(dir.reparseTag, dir.linkTarget, dir.linkRelative));
    Bytes selfKey(4);
    Put16(selfKey, 0, 0x10);
    // The directory's own row has type 0x10, the optional extra row 0x20 and the names 0x30, so
    // adding them in this order keeps the rows sorted. A directory's reparse data is in this row,
    // while its tag is also in the parent's entry.
    rows.push_back({MakeRow(selfKey, EmbeddedTree(Bytes(8), std::move(selfAttributes), false)), selfKey});
    if (dir.extraNonNameRow) {
      Bytes key(8);
      Put16(key, 0, 0x20);
      rows.push_back({MakeRow(key, Bytes(8, 0x33)), key});
    }
    for (Named& n : names) rows.push_back(std::move(n.entry));
    // Only the root directory gets the extra branch levels.
    const std::uint32_t chain = id == 0x600 ? o_.rootChainDepth : 0;
    objects.emplace_back(id, Remember(id, WriteTree(std::move(rows), false, false, chain)));
  }

  // A run of file clusters that is either stored or a hole as a whole. Holes get a record too,
  // with cluster number and flags zero.
  struct Extent {
    std::uint64_t fileFirst;
    std::uint64_t count;
    bool allocated;
  };

  Bytes FileValue(const FilePlan& f, const std::u16string& path) {
    // Standard information at s = 8; the attribute table's index header at s + 128.
    Bytes prefix(8 + 128);
    // The word at 4 says where the standard information starts. The prefix is a multiple of 8
    // already, so the index block follows at 136 without padding.
    Put16(prefix, 4, 8);
    for (int i = 0; i < 4; ++i) Put64(prefix, 8 + 8 * i, f.times[i]);
    const bool link = !f.linkTarget.empty();
    Put32(prefix, 8 + 32, f.attributes | (link ? 0x400u : 0u));
    Put64(prefix, 8 + 40, f.identity1);
    Put64(prefix, 8 + 48, f.identity2);
    Put32(prefix, 8 + 84, link ? 0xA000000Cu : 0u);
    std::vector<Entry> attributes;
    if (!f.noStream) {
      // Alternate the two key forms of the data stream row.
      const Bytes key = AttributeKey((streamCount_++ % 2) ? 0x160 : 0x178, 0x80);
      attributes.push_back({MakeRow(key, StreamValue(f, path)), key});
    }
    if (link) attributes.push_back(ReparseRow(0xA000000C, f.linkTarget, f.linkRelative));
    // Keys compare byte by byte, low byte first. A link's row begins with 0x44 and a stream's with
    // 0x60 or 0x78, so the link's row moves to the front although it was added last.
    std::sort(attributes.begin(), attributes.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
    return EmbeddedTree(std::move(prefix), std::move(attributes), false);
  }

  Bytes StreamValue(const FilePlan& f, const std::u16string& path) {
    const std::uint64_t size = f.data.size();
    const std::uint64_t valid = std::min(f.validLength, size);
    const std::uint64_t clusters = (size + cb_ - 1) / cb_;
    std::vector<Extent> extents;
    // Splits the file wherever stored data and hole meet. Five clusters with a hole at 1 and 2
    // give (0, 1) stored, (1, 2) hole and (3, 2) stored. A fragmented file gets one extent per
    // stored cluster, while its holes stay whole; an empty file gets none.
    for (std::uint64_t c = 0; c < clusters;) {
      const bool hole = c >= f.holeFirst && c < f.holeFirst + f.holeCount;
      std::uint64_t end = c + 1;
      if (!f.fragmented || hole)
        while (end < clusters && (end >= f.holeFirst && end < f.holeFirst + f.holeCount) == hole) ++end;
      extents.push_back({c, end - c, !hole});
      c = end;
    }
    // Each checksum covers at most 16 KiB: a 64 KiB cluster has four, a 4 KiB cluster one.
    const std::uint32_t chunk = std::min<std::uint32_t>(cb_, 16384);
    std::vector<Entry> records;
    std::uint64_t allocated = 0;
    for (const Extent& e : extents) {
      Bytes rec(24);
      Put64(rec, 12, e.fileFirst);
      Put32(rec, 20, static_cast<std::uint32_t>(e.count));
      if (e.allocated) {
        // The unused cluster after each fragment keeps neighbouring extents apart, so they cannot
        // be read as one run.
        const std::uint64_t v = AllocateVirtual(e.count, f.fragmented ? 1 : 0);
        allocated += e.count;
        // The stored bytes: the data up to the valid length, then a filler that
        // a reader must never show.
        Bytes stored(e.count * cb_, 0xA5);
        for (std::uint64_t i = 0; i < stored.size(); ++i) {
          const std::uint64_t at = e.fileFirst * cb_ + i;
          if (at < valid) stored[i] = f.data[at];
        }
        for (std::uint64_t i = 0; i < e.count; ++i)
          std::memcpy(Cluster(Physical(v + i)).data(), stored.data() + i * cb_, cb_);
        // For a file that starts with a hole this is the first byte of its first stored extent,
        // not of file cluster 0.
        if (!img_.layout.firstDataByte.count(path)) img_.layout.firstDataByte[path] = Physical(v) * cb_;
        Put64(rec, 0, v);
        std::uint16_t flags = 0x50;
        // Without checksums the loop does not run and the flags stay 0x50. Otherwise the sums go
        // behind the 24 fixed bytes and cover the stored bytes, filler included, not what a reader
        // shows.
        for (std::size_t at = 0; f.chunks != Checksum::kNone && at < stored.size(); at += chunk) {
          const std::span<const std::uint8_t> piece(stored.data() + at, chunk);
          if (f.chunks == Checksum::kCrc32c) {
            flags = 0xD0;
            Put32(rec, rec.size(), ReferenceCrc32c(piece));
          } else {
            flags = 0x150;
            Put64(rec, rec.size(), ReferenceCrc64(piece));
          }
        }
        Put16(rec, 8, flags);
      }
      // The record's length is known only now: two clusters of 64 KiB with CRC-32C have eight
      // sums, 24 + 32 = 56 bytes.
      Put16(rec, 10, static_cast<std::uint16_t>(rec.size()));
      // The record itself is the row here, without the 16-byte head of MakeRow. The cluster range
      // goes along for the branch rows above.
      Entry entry{rec, {}, e.fileFirst, e.fileFirst + e.count};
      records.push_back(std::move(entry));
    }
    Bytes prefix(8 + 44);
    Put16(prefix, 4, 8);
    // Holes take no space, so a file of five clusters with two in a hole counts three here, while
    // its size stays at five.
    Put64(prefix, 8 + 12, allocated * cb_);
    Put64(prefix, 8 + 20, size);
    Put64(prefix, 8 + 28, valid);
    return EmbeddedTree(std::move(prefix), std::move(records), true);
  }

  // --- checkpoints, superblocks, boot sector ---
  void SelfReference(Bytes& cluster, std::size_t at, std::uint64_t number) {
    Put64(cluster, 0x20, number);
    std::fill(cluster.begin() + static_cast<std::ptrdiff_t>(at), cluster.begin() + static_cast<std::ptrdiff_t>(at + 104), 0);
    Put64(cluster, at, number);
    // The checksum is taken with the whole 104-byte reference zeroed, the number in it included,
    // while the number at 0x20 is covered. A reader has to clear the same bytes before it
    // compares. This must be the last change to the cluster.
    Bytes zeroed = cluster;
    std::fill(zeroed.begin() + static_cast<std::ptrdiff_t>(at), zeroed.begin() + static_cast<std::ptrdiff_t>(at + 104), 0);
    Checksum(zeroed, cluster, at);
  }

  // The cluster allocator's table: every cluster written so far, the two
  // checkpoints, the two superblocks, the boot cluster and the table's own
  // nodes (written into virtual clusters reserved before the bits are taken)
  // are used.
  Bytes WriteAllocator() {
    const std::uint64_t per = o_.allocatorRecordClusters;
    const std::uint64_t records = (clusterCount_ + per - 1) / per;
    // The table must mark its own nodes as used, but their number is known only after it is
    // written. So an upper limit is reserved and marked first: ten records without a chain or
    // scattering, in one-cluster nodes, take 12 clusters. What is left over stays marked as used.
    const std::uint64_t reserve =
        (records + 2 + o_.allocatorChainDepth) * o_.nodeClusters * (o_.scatterNodes ? 2 : 1);
    const std::uint64_t reserved = AllocateVirtual(reserve);
    std::vector<bool>& used = img_.layout.allocated;
    used.assign(clusterCount_, false);
    for (const auto& [cluster, bytes] : img_.clusters) used.at(cluster) = true;
    for (const std::uint64_t c : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{2}, clusterCount_ - 3,
                                  clusterCount_ - 2})
      used.at(c) = true;
    for (std::uint64_t v = reserved; v < reserved + reserve; ++v) used.at(Physical(v)) = true;
    std::vector<Bytes> values;
    for (std::uint64_t r = 0; r < records; ++r) {
      const std::uint64_t first = r * per, count = std::min(per, clusterCount_ - first);
      Bytes value(24);
      Put64(value, 0, first);
      Put64(value, 8, count);
      Bytes bits((count + 7) / 8);
      std::uint64_t free = 0;
      for (std::uint64_t i = 0; i < count; ++i) {
        if (used[first + i]) bits[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
        else ++free;
      }
      // A record that is wholly free has the count 0xFFFF and no bitmap. The count has 16 bits, so
      // records of at most 65535 clusters keep other counts distinct from that marker.
      Put16(value, 16, free == count ? 0xFFFF : static_cast<std::uint16_t>(free));
      if (free != count) PutBytes(value, 24, bits);
      values.push_back(std::move(value));
    }
    // The patch comes before the keys are taken from the values, so a changed range changes its
    // key too. layout.allocated keeps the unpatched state.
    if (o_.patchAllocator) o_.patchAllocator(values);
    std::vector<Entry> entries = AllocatorEntries(values);
    const std::uint64_t after = nextVirtual_;
    // Going back to the reserve makes WriteNode take its clusters from there. The number is put
    // back afterwards, so that a later allocation does not reuse space already handed out.
    nextVirtual_ = reserved;
    Bytes ref = WriteTree(std::move(entries), false, false, o_.allocatorChainDepth);
    if (nextVirtual_ > reserved + reserve) throw std::runtime_error("refs builder: allocator reserve too small");
    nextVirtual_ = after;
    return ref;
  }

  void WriteCheckpoint(int index, const Bytes& objectRef, const Bytes& containerRef, const Bytes& allocatorRef = {}) {
    const std::uint64_t number = 1 + static_cast<std::uint64_t>(index);
    Bytes c(cb_);
    std::memcpy(c.data(), "CHKP", 4);
    constexpr std::uint32_t kSelf = 0x100, kObject = 0x170, kContainer = 0x1A0, kOther = 0x1D0;
    Put32(c, 0x58, kSelf);
    Put32(c, 0x5C, 104);
    Put64(c, 0x60, o_.checkpointSequence[index]);
    Put32(c, 0x90, 13);
    // The 13 root offsets first all point to an empty reference at 0x1D0; then slot 0 gets the
    // object table and slot 7, at 0xB0, the container table.
    for (int i = 0; i < 13; ++i) Put32(c, 0x94 + 4 * i, kOther);
    Put32(c, 0x94, kObject);
    Put32(c, 0xB0, kContainer);
    PutBytes(c, kObject, objectRef);
    PutBytes(c, kContainer, containerRef);
    if (!allocatorRef.empty()) {
      constexpr std::uint32_t kAllocator = 0x200;
      PutBytes(c, kAllocator, allocatorRef);
      // With an allocator table no slot is left empty: 7, 8 and 12 name the container table, 1 the
      // allocator's and the others the object table.
      for (int i = 1; i < 13; ++i) Put32(c, 0x94 + 4 * i, i == 7 || i == 8 || i == 12 ? kContainer : kObject);
      Put32(c, 0x94 + 4, kAllocator);
    }
    // Patching before SelfReference means that the checksum matches the patched contents.
    if (o_.patchCheckpoint) o_.patchCheckpoint(index, c);
    SelfReference(c, kSelf, number);
    Cluster(number) = c;
    img_.layout.checkpoints[index] = number;
  }

  void WriteSuperblock(std::uint64_t number) {
    Bytes c(cb_);
    std::memcpy(c.data(), "SUPB", 4);
    Put32(c, 0x70, 0xC0);
    Put32(c, 0x74, 2);
    Put32(c, 0x78, 0xD0);
    Put32(c, 0x7C, 104);
    // The clusters of the two checkpoints, which must match the numbers WriteCheckpoint uses.
    Put64(c, 0xC0, 1);
    Put64(c, 0xC8, 2);
    SelfReference(c, 0xD0, number);
    Cluster(number) = c;
    img_.layout.superblock[number == clusterCount_ - 3 ? 0 : 1] = number;
  }

  void WriteBoot() {
    auto& c = Cluster(0);
    std::fill(c.begin(), c.end(), 0);
    c[0] = 0xEB;
    c[1] = 0x52;
    c[2] = 0x90;
    std::memcpy(c.data() + 3, "ReFS", 4);
    std::memcpy(c.data() + 0x10, "FSRS", 4);
    c[0x14] = 0x58;
    Bytes fields(0x58);
    Put64(fields, 0x18, o_.volumeBytes / o_.sectorSize);
    Put32(fields, 0x20, o_.sectorSize);
    Put32(fields, 0x24, cb_ / o_.sectorSize);
    fields[0x28] = 3;
    fields[0x29] = 4;
    Put64(fields, 0x38, 0x1122334455667788ull);  // serial number
    // Only the bytes from 0x18 on are copied, so the jump, the names and the length set above
    // survive. The checksum comes last because it covers both parts.
    std::copy(fields.begin() + 0x18, fields.end(), c.begin() + 0x18);
    FixBootChecksum(std::span(c.data(), o_.sectorSize));
  }

  const Options& o_;
  Image& img_;
  std::uint32_t cb_ = 0;
  std::uint64_t clusterCount_ = 0;
  std::uint32_t cpc_ = 0;
  std::uint64_t containerCount_ = 0;
  // First physical cluster by container number; entries 0 and 1 are unused.
  std::vector<std::uint64_t> table_;
  std::uint64_t nextVirtual_ = 0;
  std::uint32_t tableId_ = 0;  // the table the nodes being written belong to
  // Cluster 0 is the boot cluster, and 1 and 2 are the checkpoints.
  std::uint64_t nextPhysical_ = 3;
  std::uint64_t nextObject_ = 0x701;
  std::uint64_t lastNodeCluster_ = 0;
  std::uint32_t streamCount_ = 0;
  std::vector<std::uint16_t> upcase_;
};

// Version 1: 64 KiB clusters, 16 KiB metadata blocks with CRC-64 only,
// 24-byte references, nodes that carry their tree's id, extents as rows.
class WriterV1 {
 public:
  static constexpr std::uint32_t kBlock = 16384;

  // Block numbers and cluster numbers both occur here: each 64 KiB cluster holds four blocks.
  // References, checkpoints and superblocks use blocks, while layout.clusterCount and the
  // allocator's bits use clusters.
  WriterV1(const Options& options, Image& image) : o_(options), img_(image) {
    if (o_.clusterBytes != 65536 || o_.volumeBytes % kBlock != 0 || kBlock % o_.sectorSize != 0)
      throw std::invalid_argument("refs builder: bad version 1 geometry");
    blockCount_ = o_.volumeBytes / kBlock;
    img_.sectorSize = o_.sectorSize;
    img_.clusterBytes = o_.clusterBytes;
    img_.volumeBytes = o_.volumeBytes;
    img_.layout.clusterCount = o_.volumeBytes / o_.clusterBytes;
    upcase_ = UpcaseMap();
  }

  void Run(const DirPlan& root) {
    std::vector<std::pair<std::uint64_t, Bytes>> objects;
    objects.emplace_back(0x500, WriteVolumeInformation());
    WriteDirectory(root, 0x600, u"", objects);
    std::sort(objects.begin(), objects.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Entry> rows;
    for (const auto& [id, ref] : objects) {
      Bytes key(16);
      Put64(key, 8, id);
      rows.push_back({MakeRow(key, ref), key});
    }
    const Bytes objectRef = WriteTree(std::move(rows), o_.v1ObjectTableTreeId);
    const Bytes allocatorRef = o_.allocatorTable ? WriteAllocator() : Bytes{};
    for (int i = 0; i < 2; ++i) WriteCheckpoint(i, objectRef, allocatorRef);
    WriteSuperblock(blockCount_ - 3);
    WriteSuperblock(blockCount_ - 2);
    WriteBoot();
  }

 private:
  Bytes& Block(std::uint64_t number, Bytes bytes) {
    const std::uint64_t byte = number * kBlock;
    // Blocks of one cluster share its entry, so only this block's part is replaced. Block 5 starts
    // at byte 81920, which is cluster 1 at offset 16384. The caller must pass at most one block of
    // bytes.
    auto& cluster = img_.clusters[byte / o_.clusterBytes];
    cluster.resize(o_.clusterBytes);
    std::copy(bytes.begin(), bytes.end(), cluster.begin() + static_cast<std::ptrdiff_t>(byte % o_.clusterBytes));
    return cluster;
  }
  std::uint64_t Allocate(std::uint64_t count) {
    const std::uint64_t first = next_;
    next_ += count;
    return first;
  }
  // Names a single block and always uses CRC-64; the nodeChecksum option has no effect on it.
  static Bytes Reference(std::uint64_t block, std::span<const std::uint8_t> bytes) {
    Bytes ref(24);
    Put64(ref, 0, block);
    Put32(ref, 8, 0x08020000);
    Put32(ref, 12, 8);
    Put64(ref, 16, ReferenceCrc64(bytes));
    return ref;
  }

  Bytes WriteNode(const std::vector<Entry>& entries, std::uint64_t treeId) {
    Bytes node(kBlock);
    const std::uint64_t block = Allocate(1);
    Put64(node, 0, block);
    Put64(node, 24, treeId);
    // The index header's offset counts from this field: 48 + 8 = 56, where the index block goes.
    Put32(node, 48, 8);
    const Bytes index = IndexBlock(entries);
    if (56 + index.size() > kBlock) throw std::runtime_error("refs builder: node overflow");
    PutBytes(node, 56, index);
    Block(block, node);
    return Reference(block, node);
  }

  // Keyed trees: rows grouped into nodes, branch rows keyed by their child's
  // last key, until one node holds the top level.
  Bytes WriteTree(std::vector<Entry> entries, std::uint64_t treeId) {
    auto room = [&](const std::vector<Entry>& e) {
      std::size_t bytes = kRowAreaStart;
      for (const Entry& x : e) bytes += Align8(x.row.size()) + 4;
      return bytes <= kBlock - 56 && (o_.maxRowsPerNode == 0 || e.size() <= o_.maxRowsPerNode);
    };
    while (!room(entries)) {
      std::vector<Entry> up;
      for (std::size_t i = 0; i < entries.size();) {
        std::vector<Entry> group;
        while (i < entries.size()) {
          group.push_back(entries[i]);
          // The row is added first and taken out again when it breaks a limit. A group left empty
          // means that one row alone is too large, which throws instead of looping for ever. As
          // above, two rows must fit a node for the levels to shrink.
          if (!room(group)) {
            group.pop_back();
            break;
          }
          ++i;
        }
        if (group.empty()) throw std::runtime_error("refs builder: row too large");
        Entry branch;
        branch.key = group.back().key;
        branch.row = MakeRow(branch.key, WriteNode(group, treeId), kBranchFlag);
        up.push_back(std::move(branch));
      }
      entries = std::move(up);
    }
    return WriteNode(entries, treeId);
  }

  Bytes WriteVolumeInformation() {
    Bytes table(0x20000);
    for (std::size_t i = 0; i < upcase_.size(); ++i) {
      table[2 * i] = static_cast<std::uint8_t>(upcase_[i]);
      table[2 * i + 1] = static_cast<std::uint8_t>(upcase_[i] >> 8);
    }
    // The upper-case table of 131072 bytes fills exactly eight blocks. It is stored as one extent
    // outside the tree, whose record ends with a CRC-64 per block: 8 sums of 8 bytes are the 64
    // stored at 28.
    const std::uint64_t first = Allocate(8);
    Bytes record(32);
    Put64(record, 8, 8);
    Put64(record, 16, first);
    Put32(record, 24, 0x08020001);
    Put32(record, 28, 64);
    for (std::uint64_t i = 0; i < 8; ++i) {
      const Bytes piece(table.begin() + static_cast<std::ptrdiff_t>(i * kBlock),
                        table.begin() + static_cast<std::ptrdiff_t>((i + 1) * kBlock));
      Block(first + i, piece);
      Put64(record, record.size(), ReferenceCrc64(piece));
    }
    Bytes extentKey(16);
    Put64(extentKey, 8, 8);
    std::vector<Entry> entries;
    auto add = [&](std::uint64_t k, const Bytes& value) {
      Bytes key(8);
      Put64(key, 0, k);
      entries.push_back({MakeRow(key, value), key});
    };
    add(0x500, Bytes(24, 0x05));
    if (!o_.noLabel) add(0x510, Utf16Bytes(o_.label));
    if (!o_.v1NoUpcaseRow) add(0x530, EmbeddedValue(Bytes(8), {{MakeRow(extentKey, record), extentKey}}));
    return WriteTree(std::move(entries), 0x500);
  }

  static Bytes AttributeKey(std::uint32_t word, std::uint32_t type) {
    Bytes key(14);
    Put32(key, 0, word);
    Put32(key, 8, type);
    return key;
  }
  static Bytes NameKey(std::uint16_t kind, const std::u16string& name) {
    Bytes key(4);
    Put16(key, 0, 0x30);
    Put16(key, 2, kind);
    PutBytes(key, 4, Utf16Bytes(name));
    return key;
  }
  Entry ReparseRow(std::uint32_t tag, const std::u16string& target, bool relative) {
    const bool symlink = tag == 0xA000000C;
    const Bytes name = Utf16Bytes(target);
    const std::size_t pathAt = symlink ? 20 : 16;
    Bytes data(pathAt);
    Put32(data, 0, tag);
    Put16(data, 10, static_cast<std::uint16_t>(name.size()));
    if (symlink) Put32(data, 16, relative ? 1 : 0);
    PutBytes(data, pathAt, name);
    Bytes value(12);
    Put32(value, 4, static_cast<std::uint32_t>(data.size()));
    Put32(value, 8, 12);
    PutBytes(value, 12, data);
    const Bytes key = AttributeKey(symlink ? 0x44 : 0xE4, 0xC0);
    return {MakeRow(key, value), key};
  }

  void WriteDirectory(const DirPlan& dir, std::uint64_t id, const std::u16string& path,
                      std::vector<std::pair<std::uint64_t, Bytes>>& objects) {
    std::vector<std::pair<std::u16string, Entry>> names;
    for (const DirPlan& sub : dir.dirs) {
      const std::uint64_t subId = nextObject_++;
      WriteDirectory(sub, subId, path + sub.name + u"/", objects);
      Bytes value(72);
      // The directory's number is at 0 here, not at 8 as in the other writer.
      Put64(value, 0, subId);
      for (int i = 0; i < 4; ++i) Put64(value, 16 + 8 * i, kSampleFileTime + 10000u * i);
      Put32(value, 64, sub.attributes | (sub.reparseTag ? 0x400u : 0u));
      Put32(value, 68, sub.reparseTag);
      const Bytes key = NameKey(2, sub.name);
      names.emplace_back(sub.name, Entry{MakeRow(key, value), key});
    }
    for (const FilePlan& f : dir.files) {
      const Bytes key = NameKey(1, f.name);
      names.emplace_back(f.name, Entry{MakeRow(key, FileValue(f, path + f.name)), key});
    }
    std::sort(names.begin(), names.end(), [&](const auto& a, const auto& b) {
      const std::size_t n = std::min(a.first.size(), b.first.size());
      for (std::size_t i = 0; i < n; ++i)
        if (upcase_[a.first[i]] != upcase_[b.first[i]]) return upcase_[a.first[i]] < upcase_[b.first[i]];
      return a.first.size() < b.first.size();
    });
    std::vector<Entry> self;
    if (dir.reparseTag) self.push_back(ReparseRow(dir.reparseTag, dir.linkTarget, dir.linkRelative));
    Bytes selfKey(4);
    Put16(selfKey, 0, 0x10);
    std::vector<Entry> rows{{MakeRow(selfKey, EmbeddedValue(Bytes(8), self)), selfKey}};
    for (auto& n : names) rows.push_back(std::move(n.second));
    objects.emplace_back(id, WriteTree(std::move(rows), id));
  }

  Bytes FileValue(const FilePlan& f, const std::u16string& path) {
    const std::uint64_t size = f.data.size();
    const std::uint64_t valid = std::min(f.validLength, size);
    const std::uint64_t blocks = (size + kBlock - 1) / kBlock;
    const bool link = !f.linkTarget.empty();
    Bytes prefix(8 + 120);
    Put16(prefix, 4, 8);
    for (int i = 0; i < 4; ++i) Put64(prefix, 8 + 8 * i, f.times[i]);
    Put32(prefix, 8 + 32, f.attributes | (link ? 0x400u : 0u));
    Put64(prefix, 8 + 40, f.identity1);
    Put64(prefix, 8 + 48, f.identity2);
    Put64(prefix, 8 + 64, size);
    Put64(prefix, 8 + 72, blocks * kBlock);
    Put32(prefix, 8 + 100, link ? 0xA000000Cu : 0u);
    std::vector<Entry> attributes;
    if (!f.noStream) {
      std::vector<Entry> extents;
      // One extent per block when fragmented, else one for the whole file.
      const std::uint64_t step = f.fragmented ? 1 : std::max<std::uint64_t>(blocks, 1);
      for (std::uint64_t b = 0; b < blocks; b += step) {
        const std::uint64_t n = std::min(step, blocks - b);
        const std::uint64_t at = Allocate(n + (f.fragmented ? 1 : 0));
        Bytes record(32);
        Put64(record, 0, b);
        Put64(record, 8, n);
        Put64(record, 16, at);
        const bool sums = f.chunks != Checksum::kNone;
        Put32(record, 24, sums ? 0x08020001u : 0x08000000u);
        Put32(record, 28, sums ? static_cast<std::uint32_t>(n * 8) : 0u);
        for (std::uint64_t i = 0; i < n; ++i) {
          Bytes stored(kBlock, 0xA5);
          for (std::uint64_t j = 0; j < kBlock; ++j) {
            const std::uint64_t byte = (b + i) * kBlock + j;
            if (byte < valid) stored[j] = f.data[byte];
          }
          Block(at + i, stored);
          if (sums) Put64(record, record.size(), ReferenceCrc64(stored));
        }
        if (b == 0) img_.layout.firstDataByte[path] = at * kBlock;
        if (o_.v1PatchExtent) o_.v1PatchExtent(f.name, record);
        Bytes key(16);
        // The key is read back from the record, so a range changed by the patch is the same in
        // both.
        Put64(key, 0, FromLe64(record, 0));
        Put64(key, 8, FromLe64(record, 8));
        extents.push_back({MakeRow(key, record), key});
      }
      Bytes stream(8 + 44);
      Put16(stream, 4, 8);
      Put64(stream, 8 + 12, blocks * kBlock);
      Put64(stream, 8 + 20, size);
      Put64(stream, 8 + 28, valid);
      const Bytes key = AttributeKey(0x160, 0x80);
      attributes.push_back({MakeRow(key, EmbeddedValue(stream, extents)), key});
    }
    if (link) attributes.push_back(ReparseRow(0xA000000C, f.linkTarget, f.linkRelative));
    std::sort(attributes.begin(), attributes.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
    return EmbeddedValue(std::move(prefix), attributes);
  }

  void SelfReference(Bytes& block, std::size_t at, std::uint64_t number) {
    Put64(block, 0, number);
    std::fill_n(block.begin() + static_cast<std::ptrdiff_t>(at), 24, 0);
    // The sum is taken while the 24 bytes of the reference are zero, but with the block's number
    // at 0 in place. The reference is filled in only after that.
    const std::uint64_t sum = ReferenceCrc64(block);
    Put64(block, at, number);
    Put32(block, at + 8, 0x08020000);
    Put32(block, at + 12, 8);
    Put64(block, at + 16, sum);
  }

  // The cluster allocator's table of version 1 (table 13): records in
  // quarter clusters (blocks) with the used clusters' bits behind a 56-byte
  // head. Used: every cluster written so far, the superblocks' cluster and
  // the table's own blocks (reserved before the bits are taken).
  Bytes WriteAllocator() {
    const std::uint64_t clusters = img_.layout.clusterCount;
    const std::uint64_t per = o_.allocatorRecordClusters;
    const std::uint64_t records = (clusters + per - 1) / per;
    // As in the other writer, an upper limit for the table's own nodes is reserved first, here in
    // blocks of one node each.
    const std::uint64_t reserve = records + 2 + o_.allocatorChainDepth;
    const std::uint64_t reserved = Allocate(reserve);
    std::vector<bool>& used = img_.layout.allocated;
    used.assign(clusters, false);
    for (const auto& [cluster, bytes] : img_.clusters) used.at(cluster) = true;
    used.at(0) = used.at(1) = used.at(clusters - 1) = true;  // boot, checkpoints, superblocks
    // A single reserved block makes its whole cluster used, since the bits count clusters.
    for (std::uint64_t b = reserved; b < reserved + reserve; ++b) used.at(b * kBlock / o_.clusterBytes) = true;
    const std::uint64_t quarters = o_.clusterBytes / kBlock;
    std::vector<Bytes> values;
    for (std::uint64_t r = 0; r < records; ++r) {
      const std::uint64_t first = r * per, count = std::min(per, clusters - first);
      Bytes value(56);
      Put64(value, 0, first * quarters);
      Put64(value, 8, count * quarters);
      Put32(value, 24, 2);
      Bytes bits((count + 7) / 8);
      for (std::uint64_t i = 0; i < count; ++i)
        if (used[first + i]) bits[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
      Put32(value, 48, 56);
      Put32(value, 52, static_cast<std::uint32_t>(bits.size()));
      PutBytes(value, 56, bits);
      values.push_back(std::move(value));
    }
    if (o_.patchAllocator) o_.patchAllocator(values);
    std::vector<Entry> entries = AllocatorEntries(values);
    // Must be copied before the entries are moved into WriteTree: the chain's branch rows below
    // need the tree's last key.
    const Bytes lastKey = entries.back().key;
    const std::uint64_t after = next_;
    next_ = reserved;
    Bytes ref = WriteTree(std::move(entries), 13);
    // One-row branch levels above the root, as for version 3.
    for (std::uint32_t i = 0; i < o_.allocatorChainDepth; ++i)
      ref = WriteNode({{MakeRow(lastKey, ref, kBranchFlag), lastKey}}, 13);
    if (next_ > reserved + reserve) throw std::runtime_error("refs builder: allocator reserve too small");
    next_ = after;
    return ref;
  }

  void WriteCheckpoint(int index, const Bytes& objectRef, const Bytes& allocatorRef = {}) {
    const std::uint64_t number = 4 + static_cast<std::uint64_t>(index);
    Bytes c(kBlock);
    Put32(c, 0x38, 0x80);
    Put32(c, 0x3C, 24);
    Put64(c, 0x40, o_.checkpointSequence[index]);
    Put32(c, 0x58, 6);
    // The first of six root offsets, and the only one set when there is no allocator table.
    Put32(c, 0x5C, 0xA0);
    PutBytes(c, 0xA0, objectRef);
    if (!allocatorRef.empty()) {
      // Every root reference filled: the allocator's at 2, the object
      // table's repeated for the others.
      for (int i = 1; i < 6; ++i) Put32(c, 0x5C + 4 * i, 0xA0);
      Put32(c, 0x5C + 8, 0xC0);
      PutBytes(c, 0xC0, allocatorRef);
    }
    if (o_.patchCheckpoint) o_.patchCheckpoint(index, c);
    SelfReference(c, 0x80, number);
    Block(number, c);
    img_.layout.checkpoints[index] = number;
  }

  void WriteSuperblock(std::uint64_t number) {
    Bytes c(kBlock);
    Put32(c, 0x50, 0xA0);
    Put32(c, 0x54, 2);
    Put32(c, 0x58, 0xC0);
    Put32(c, 0x5C, 24);
    // The blocks of the two checkpoints, as WriteCheckpoint numbers them; both lie in cluster 1.
    Put64(c, 0xA0, 4);
    Put64(c, 0xA8, 5);
    SelfReference(c, 0xC0, number);
    Block(number, c);
    img_.layout.superblock[number == blockCount_ - 3 ? 0 : 1] = number;
  }

  void WriteBoot() {
    Bytes c(kBlock);
    c[0] = 0xEB;
    c[1] = 0x52;
    c[2] = 0x90;
    std::memcpy(c.data() + 3, "ReFS", 4);
    std::memcpy(c.data() + 0x10, "FSRS", 4);
    c[0x14] = 0x58;
    Put64(c, 0x18, o_.volumeBytes / o_.sectorSize);
    Put32(c, 0x20, o_.sectorSize);
    Put32(c, 0x24, o_.clusterBytes / o_.sectorSize);
    c[0x28] = 1;
    c[0x29] = 2;
    Put64(c, 0x38, 0x8877665544332211ull);
    FixBootChecksum(std::span(c.data(), o_.sectorSize));
    Block(0, c);
  }

  const Options& o_;
  Image& img_;
  std::uint64_t blockCount_ = 0;
  // Counts blocks. Blocks 6 and 7 stay unused, so the first allocation starts at cluster 2.
  std::uint64_t next_ = 8;  // blocks 0-3: boot cluster; 4-5 checkpoints
  std::uint64_t nextObject_ = 0x701;
  std::vector<std::uint16_t> upcase_;
};

}  // namespace

// Works bit by bit with the reflected Castagnoli polynomial, without a table. The start value of
// all ones and the final inversion make an empty input give 0; the ASCII digits "123456789" give
// 0xE3069283.
std::uint32_t ReferenceCrc32c(std::span<const std::uint8_t> bytes) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (const std::uint8_t b : bytes) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? (crc >> 1) ^ 0x82F63B78u : crc >> 1;
  }
  return ~crc;
}

// The same method with 64 bits and another reflected polynomial; an empty input gives 0 here too.
std::uint64_t ReferenceCrc64(std::span<const std::uint8_t> bytes) {
  std::uint64_t crc = ~0ull;
  for (const std::uint8_t b : bytes) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? (crc >> 1) ^ 0x9A6C9329AC4BC9B5ull : crc >> 1;
  }
  return ~crc;
}

void FixBootChecksum(std::span<std::uint8_t> sector) {
  // The length field at 0x14 says how far the sum goes, limited to the sector, which must have at
  // least 0x18 bytes.
  const std::size_t length = std::min<std::size_t>(sector[0x14] | (sector[0x15] << 8), sector.size());
  std::uint16_t sum = 0;
  auto add = [&](std::size_t from, std::size_t to) {
    // Rotates the 16-bit sum right by one, then adds the byte: after 'R' (0x52), 'e' (0x65) gives
    // 0x29 + 0x65 = 0x8E. The two calls below leave out the jump and the checksum field itself.
    for (std::size_t i = from; i < to; ++i) sum = static_cast<std::uint16_t>(((sum >> 1) | (sum << 15)) + sector[i]);
  };
  add(0x03, 0x16);
  add(0x18, length);
  sector[0x16] = static_cast<std::uint8_t>(sum);
  sector[0x17] = static_cast<std::uint8_t>(sum >> 8);
}

void Image::Write(const std::filesystem::path& file, std::uint64_t leading, std::uint8_t leadingFill) const {
  const int fd = ::open(file.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  if (fd < 0) throw std::runtime_error("refs builder: cannot create the image");
  // Sets the full length first, so clusters missing from the map read as zeros and take no write.
  bool ok = ::ftruncate(fd, static_cast<off_t>(leading + volumeBytes)) == 0;
  if (leading != 0 && ok) {
    const Bytes fill(leading, leadingFill);
    ok = ::pwrite(fd, fill.data(), fill.size(), 0) == static_cast<ssize_t>(fill.size());
  }
  for (const auto& [cluster, bytes] : clusters) {
    if (!ok) break;
    ok = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(leading + cluster * clusterBytes)) ==
         static_cast<ssize_t>(bytes.size());
  }
  ::close(fd);
  if (!ok) throw std::runtime_error("refs builder: cannot write the image");
}

std::vector<std::uint8_t> Image::PieceRecords() const {
  constexpr std::size_t kPiece = 4096;
  Bytes out;
  for (const auto& [cluster, bytes] : clusters) {
    for (std::size_t at = 0; at + kPiece <= bytes.size(); at += kPiece) {
      const auto first = bytes.begin() + static_cast<std::ptrdiff_t>(at);
      // Pieces of zeros are left out, so whoever reads the records has to start from a zeroed
      // volume. Each record is a 32-bit piece number and 4096 bytes: offset 8192 in 64 KiB cluster
      // 2 is piece 34.
      if (std::all_of(first, first + kPiece, [](std::uint8_t b) { return b == 0; })) continue;
      const std::size_t record = out.size();
      Put32(out, record, static_cast<std::uint32_t>((cluster * clusterBytes + at) / kPiece));
      out.insert(out.end(), first, first + kPiece);
    }
  }
  return out;
}

// Both constructors throw std::invalid_argument for a geometry they cannot lay out, and the
// writers throw std::runtime_error when something does not fit.
Image Build(const Options& options, const DirPlan& root) {
  Image image;
  if (options.version == 1) {
    WriterV1 writer(options, image);
    writer.Run(root);
  } else {
    Writer writer(options, image);
    writer.Run(root);
  }
  return image;
}

std::vector<std::uint8_t> Pattern(std::size_t size, std::uint32_t seed) {
  std::vector<std::uint8_t> v(size);
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    // Bits 16 to 23 are used because the lowest bits of such a generator repeat after a few steps.
    // The same seed gives the same bytes, and a longer pattern begins with the shorter one.
    v[i] = static_cast<std::uint8_t>(x >> 16);
  }
  return v;
}

// In each file, data is what a reader must return, so parts in a hole or past the valid length are
// set to zero here. The writers fill stored bytes past the valid length with 0xA5 instead, which
// shows up if a reader returns them.
DirPlan SampleTree(std::uint32_t clusterBytes) {
  const std::size_t cb = clusterBytes;
  DirPlan root;
  FilePlan plain{u"Plain.txt", Pattern(3 * cb + 100, 1)};
  plain.identity1 = 0x1234;
  plain.identity2 = 0x56;
  FilePlan crc32{u"sum32.bin", Pattern(2 * cb + 7, 2)};
  crc32.chunks = Checksum::kCrc32c;
  FilePlan crc64{u"sum64.bin", Pattern(2 * cb, 3)};
  crc64.chunks = Checksum::kCrc64;
  FilePlan sparse{u"sparse.bin", Pattern(5 * cb, 4)};
  sparse.holeFirst = 1;
  sparse.holeCount = 2;
  // Clear clusters 1 and 2, the same range as the hole.
  std::fill_n(sparse.data.begin() + static_cast<std::ptrdiff_t>(cb), 2 * cb, 0);
  FilePlan shortValid{u"short.bin", Pattern(3 * cb, 5)};
  // The valid length ends 512 bytes into the second cluster, so one cluster is partly valid and
  // the third not at all.
  shortValid.validLength = cb + 512;
  std::fill(shortValid.data.begin() + static_cast<std::ptrdiff_t>(cb + 512), shortValid.data.end(), 0);
  FilePlan unaligned{u"unaligned.bin", Pattern(2 * cb, 6)};
  unaligned.validLength = 1000;
  std::fill(unaligned.data.begin() + 1000, unaligned.data.end(), 0);
  FilePlan fragmented{u"frag.bin", Pattern(12 * cb + 3, 7)};
  // 12 clusters and 3 bytes make 13 extents, which need branch levels in the version 3 writer once
  // maxEmbeddedRows is below 13.
  fragmented.fragmented = true;
  fragmented.chunks = Checksum::kCrc32c;
  FilePlan empty{u"empty.txt", {}};
  // The first letter is outside ASCII and tests the Latin-1 part of the upper-case map: it sorts
  // as 0xC4, behind the ASCII names.
  FilePlan umlaut{u"\u00e4rger.txt", Pattern(10, 8)};
  FilePlan link{u"link", {}};
  link.linkTarget = u"\\??\\C:";
  link.noStream = true;
  FilePlan bare{u"bare", {}};
  bare.linkTarget = u"C:\\abs";
  bare.noStream = true;
  root.files = {plain, crc32, crc64, sparse, shortValid, unaligned, fragmented, empty, umlaut, link, bare};

  DirPlan sub{u"Sub"};
  sub.files = {FilePlan{u"inner.dat", Pattern(cb / 2, 9)}};
  DirPlan deeper{u"deeper"};
  deeper.files = {FilePlan{u"leaf.txt", Pattern(33, 10)}};
  sub.dirs = {deeper};
  sub.extraNonNameRow = true;
  DirPlan junction{u"junction"};
  junction.reparseTag = 0xA0000003;
  junction.linkTarget = u"\\??\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\x";
  DirPlan dirLink{u"dirlink"};
  dirLink.reparseTag = 0xA000000C;
  dirLink.linkTarget = u"..\\Sub";
  dirLink.linkRelative = true;
  DirPlan hidden{u"Hidden"};
  // The Windows attributes directory (0x10) and hidden (0x02).
  hidden.attributes = 0x12;
  root.dirs = {sub, junction, dirLink, hidden};
  return root;
}

}  // namespace testkit::refs
