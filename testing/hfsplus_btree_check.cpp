/*
 * Reads HFS+ B-trees directly from a volume image and compares what the headers state with what a
 * walk of the tree finds. Checker handles one tree: it gathers the fork's extents, loads the file
 * into memory, reads the header record, the node map and then the levels from the root down, and
 * last holds the map against the nodes reached. CheckHfsCatalog runs it on the catalog and extents
 * trees, then uses the leaf keys and data in the two reports to cross-check records, threads,
 * counts and block ownership. Problems are collected as text, and a report is ok when that text is
 * empty.
 */
#include "testing/hfsplus_btree_check.h"

#include <map>
#include <set>
#include <sstream>

#include "core/codec/hfsplus/hfsplus_codec.h"
#include "core/file/filesys/hfsplus/hfsplus_btree.h"
#include "testing/testkit.h"

namespace testkit {

namespace fs = std::filesystem;
namespace H = Codec::HfsPlus;

namespace {

using Bytes = std::vector<std::uint8_t>;

// A run of allocation blocks, not of bytes or sectors; ReadFork multiplies by the volume's block
// size.
struct Extent {
  std::uint32_t start = 0, count = 0;
};

// The record must hold 64 bytes: eight descriptors of 8 bytes each. The first one with a zero
// count ends the list. Results are appended, so a fork's own record and its overflow records can
// be joined by calling this in order.
void AddRecordExtents(std::span<const std::uint8_t> record, std::vector<Extent>& out) {
  for (std::size_t i = 0; i < 8; ++i) {
    const H::ConstExtentDescriptorView d = Codec::ViewOver<H::ConstExtentDescriptorView>(record.data() + 8 * i);
    if (d.BlockCount() == 0) break;
    out.push_back({d.StartBlock(), d.BlockCount()});
  }
}

// Joins the extents in list order and cuts the slack after the logical end. It never pads: with
// 4096-byte blocks and size 5000, two blocks give 5000 bytes but one block gives 4096, so callers
// have to allow for a short result.
Bytes ReadFork(const fs::path& volume, std::uint32_t blockSize, const std::vector<Extent>& extents, std::uint64_t size) {
  Bytes content;
  for (const Extent& e : extents) {
    const Bytes part = ReadBytes(volume, std::uint64_t{e.start} * blockSize, std::uint64_t{e.count} * blockSize);
    content.insert(content.end(), part.begin(), part.end());
  }
  content.resize(std::min<std::uint64_t>(size, content.size()));
  return content;
}

// The checker's own order of keys: catalog names folded unit by unit with
// the format's table (ignorable units skipped, U+0000 last).
int Sign(long long d) { return d < 0 ? -1 : (d > 0 ? 1 : 0); }

// `at` is a byte offset and `count` a number of 16-bit units. The caller must know that 2 * count
// bytes follow `at`, since subspan does not check it.
std::vector<std::uint16_t> Units(std::span<const std::uint8_t> key, std::size_t at, std::size_t count) {
  std::vector<std::uint16_t> u(count);
  const H::NameUnits units(key.subspan(at, 2 * count));
  for (std::size_t i = 0; i < count; ++i) u[i] = units[i];
  return u;
}

// Different names can compare equal here, because units that fold to 0 are left out before the
// comparison. What remains is ordered unit by unit, and a name that is a prefix of another sorts
// first.
int CompareFolded(const std::vector<std::uint16_t>& a, const std::vector<std::uint16_t>& b) {
  std::vector<std::uint16_t> fa, fb;
  for (std::uint16_t u : a)
    if (std::uint16_t f = hfsplus::FoldUnit(u)) fa.push_back(f);
  for (std::uint16_t u : b)
    if (std::uint16_t f = hfsplus::FoldUnit(u)) fb.push_back(f);
  return Sign(fa < fb ? -1 : (fb < fa ? 1 : 0));
}

// One object serves one Run, as the report and the problem text build up in its fields. The file
// id selects the fork, the smallest key size and the key order: 3 is the extents overflow file, 4
// the catalog, and other ids are read with the attribute key layout.
class Checker {
 public:
  Checker(const fs::path& volume, std::uint32_t fileId) : volume_(volume), fileId_(fileId) {}

  // The order of steps matters: the block size is needed to read the fork, the node size and
  // totalNodes before a node can be addressed, and both ReadMap and WalkTree must have filled
  // `used` before the map is compared with it.
  HfsBTreeReport Run() {
    // The volume header lies 1024 bytes into the volume, whatever the block size.
    const Bytes vhBytes = ReadBytes(volume_, 1024, 512);
    const H::ConstVolumeHeaderView vh(std::span<const std::uint8_t, 512>(vhBytes.data(), 512));
    blockSize_ = vh.BlockSize();
    hfsx_ = vh.Signature() == H::kSignatureHfsx;
    const H::ConstForkDataView fork = vh.ForkAt(H::VolumeHeaderView::ForkOffsetOf(fileId_));
    std::vector<Extent> extents;
    AddRecordExtents(fork.ExtentRecord(), extents);
    std::uint64_t blocks = 0;
    for (const Extent& e : extents) blocks += e.count;
    // The fork data in the volume header has room for eight extents. Fewer blocks there than
    // totalBlocks means that the others are listed in the extents overflow file.
    if (blocks < fork.TotalBlocks()) {
      // The extents overflow file has no overflow records of its own, so this return also limits
      // the nested Checker below to one level.
      if (fileId_ == 3) return Fail("the extents overflow file's fork has fewer blocks in its extents than totalBlocks");
      // The rest from the extents overflow file's leaves.
      const HfsBTreeReport overflow = Checker(volume_, 3).Run();
      // OverflowExtents follows node sizes, record offsets and links without checking them, so the
      // tree has to pass its own check first.
      if (!overflow.ok) return Fail("the extents overflow file is damaged:\n" + overflow.problems);
      OverflowExtents(overflow, extents);
    }
    report_.forkExtents = static_cast<std::uint32_t>(extents.size());
    file_ = ReadFork(volume_, blockSize_, extents, fork.LogicalSize());
    // 512 bytes is the smallest node size, and the header record that tells the real size lies
    // within them.
    if (file_.size() < 512) return Fail("the file is shorter than a node");
    const H::ConstHeaderRecordView h = Codec::ViewOver<H::ConstHeaderRecordView>(file_.data() + H::kHeaderRecordOffset);
    nodeSize_ = h.NodeSize();
    report_.nodeSize = nodeSize_;
    report_.totalNodes = h.TotalNodes();
    report_.freeNodes = h.FreeNodes();
    report_.treeDepth = h.TreeDepth();
    report_.rootNode = h.RootNode();
    report_.leafRecords = h.LeafRecords();
    report_.firstLeafNode = h.FirstLeafNode();
    report_.lastLeafNode = h.LastLeafNode();
    // Binary order applies just to the catalog of an HFSX volume whose header asks for it. On
    // plain HFS+ the names are compared folded even if the field holds the binary value.
    binary_ = fileId_ == 4 && hfsx_ && h.KeyCompareType() == H::kBinaryCompare;
    // A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 6144 & 6143
    // is 4096 and is refused.
    if (nodeSize_ < 512 || (nodeSize_ & (nodeSize_ - 1))) return Fail("node size " + std::to_string(nodeSize_));
    if (std::uint64_t{h.TotalNodes()} * nodeSize_ != file_.size())
      Problem("totalNodes " + std::to_string(h.TotalNodes()) + " does not fill the fork's " + std::to_string(file_.size()) + " bytes");
    // With more nodes stated than the file holds, NodeBytes would reach past the buffer, so the
    // check ends here. A file longer than its nodes is reported above and still walked.
    if (std::uint64_t{h.TotalNodes()} * nodeSize_ > file_.size()) return Finish();

    CheckNode(0, H::NodeKind::kHeader, 0);
    // Node 0 is entered by hand because neither the map chain nor the tree walk adds the header
    // node.
    std::set<std::uint32_t> used{0};
    ReadMap(used);
    WalkTree(used);
    // The map against the nodes in use.
    for (std::uint32_t n = 0; n < h.TotalNodes(); ++n) {
      // The highest bit of a byte stands for its lowest node: node 10 is in byte 1, shifted right
      // by 7 - 2 = 5. A node beyond the end of a short map counts as not marked.
      const bool bit = n < map_.size() * 8 && ((map_[n / 8] >> (7 - n % 8)) & 1);
      if (bit != used.contains(n)) Problem("node " + std::to_string(n) + (bit ? " is marked in the map but not in use" : " is in use but not marked in the map"));
    }
    for (std::size_t n = h.TotalNodes(); n < map_.size() * 8; ++n)
      if ((map_[n / 8] >> (7 - n % 8)) & 1) Problem("map bit " + std::to_string(n) + " past totalNodes is set");
    // `used` includes the header and map nodes. With 100 nodes in total, the header, no map nodes
    // and 3 tree nodes, 96 must be free.
    if (h.FreeNodes() != h.TotalNodes() - used.size())
      Problem("freeNodes " + std::to_string(h.FreeNodes()) + ", nodes free " + std::to_string(h.TotalNodes() - used.size()));
    // Free nodes hold zeros only where this engine frees them; others may
    // keep old bytes, so they are not read.
    return Finish();
  }

 private:
  // For faults after which the rest of the tree cannot be read; other faults go through Problem
  // and the check goes on.
  HfsBTreeReport Fail(const std::string& why) {
    Problem(why);
    return Finish();
  }
  HfsBTreeReport Finish() {
    report_.ok = problems_.str().empty();
    report_.problems = problems_.str();
    return report_;
  }
  void Problem(const std::string& why) {
    // Text is kept for the first 20 problems so that a badly damaged tree gives a readable report.
    // The first one is always among them, so ok still turns false.
    if (++problemCount_ <= 20) problems_ << why << "\n";
  }

  // Appends the data fork extents of fileId_ in leaf order. Keys sort by file, fork and start
  // block, so the runs continue the fork in the right sequence after those already in the list.
  void OverflowExtents(const HfsBTreeReport&, std::vector<Extent>& extents) {
    // Read the extents file's leaves again for the records of this file.
    const Bytes vhBytes = ReadBytes(volume_, 1024, 512);
    const H::ConstVolumeHeaderView vh(std::span<const std::uint8_t, 512>(vhBytes.data(), 512));
    const H::ConstForkDataView fork = vh.ExtentsFile();
    std::vector<Extent> own;
    AddRecordExtents(fork.ExtentRecord(), own);
    const Bytes file = ReadFork(volume_, blockSize_, own, fork.LogicalSize());
    const H::ConstHeaderRecordView h = Codec::ViewOver<H::ConstHeaderRecordView>(file.data() + H::kHeaderRecordOffset);
    std::uint32_t n = h.FirstLeafNode();
    const std::uint32_t size = h.NodeSize();
    // The step limit ends the walk even if the forward links form a ring.
    for (std::uint32_t steps = 0; n != 0 && steps <= h.TotalNodes(); ++steps) {
      const std::span<const std::uint8_t> node(file.data() + std::uint64_t{n} * size, size);
      const H::ConstNodeView v(node);
      for (std::uint16_t i = 0; i < v.Descriptor().NumRecords(); ++i) {
        const std::span<const std::uint8_t> r = node.subspan(v.RecordOffset(i));
        const H::ConstExtentKeyView k = Codec::ViewOver<H::ConstExtentKeyView>(r.data());
        // An extents key takes 12 bytes with its length field, and the eight descriptors after it
        // take 64. Fork type 0 is the data fork.
        if (k.FileId() == fileId_ && k.ForkType() == 0) AddRecordExtents(r.subspan(12, 64), extents);
      }
      n = v.Descriptor().FLink();
    }
  }

  // Needs n below totalNodes. The span points into file_, so file_ must stay unchanged while it is
  // in use; the widened product keeps large offsets from wrapping at 32 bits.
  std::span<const std::uint8_t> NodeBytes(std::uint32_t n) const {
    return std::span<const std::uint8_t>(file_.data() + std::uint64_t{n} * nodeSize_, nodeSize_);
  }

  // Descriptor and offset table; answers the records.
  std::vector<std::span<const std::uint8_t>> CheckNode(std::uint32_t n, std::int8_t kind, std::uint8_t height) {
    // The spans returned point into file_. A wrong kind or height is reported but the records are
    // still returned, whereas a bad node number or offset table gives an empty list.
    std::vector<std::span<const std::uint8_t>> records;
    const std::string at = "node " + std::to_string(n) + ": ";
    if (n >= report_.totalNodes) {
      Problem(at + "past totalNodes");
      return records;
    }
    const H::ConstNodeView v(NodeBytes(n));
    const H::ConstNodeDescriptorView d = v.Descriptor();
    if (d.Kind() != kind) Problem(at + "kind " + std::to_string(d.Kind()) + ", expected " + std::to_string(kind));
    if (d.Height() != height) Problem(at + "height " + std::to_string(d.Height()) + ", expected " + std::to_string(height));
    const std::uint16_t count = d.NumRecords();
    // The offset table at the node's end has one entry more than there are records, for the start
    // of the free space. With the 14-byte descriptor, a 512-byte node can hold up to 248 entries
    // by this test: 2 * 249 + 14 = 512.
    if (2u * (count + 1) + 14 > nodeSize_) {
      Problem(at + "too many records");
      return records;
    }
    if (v.RecordOffset(0) != 14) Problem(at + "offset[0] is not 14");
    for (std::uint16_t i = 0; i < count; ++i) {
      const std::uint16_t b = v.RecordOffset(i), e = v.RecordOffset(i + 1);
      // Each record must end after it starts and before the offset table. In a 4096-byte node with
      // 3 records that limit is 4096 - 8 = 4088. One bad pair drops the whole node, since its
      // neighbours share those offsets.
      if (b >= e || e > nodeSize_ - 2 * (count + 1)) {
        Problem(at + "record " + std::to_string(i) + " has offsets " + std::to_string(b) + ".." + std::to_string(e));
        return {};
      }
      records.push_back(NodeBytes(n).subspan(b, e - b));
    }
    return records;
  }

  // Collects the map bits from the header node and then from the chain of map nodes. Map nodes are
  // added to `used` because the map has to mark them as well.
  void ReadMap(std::set<std::uint32_t>& used) {
    const auto header = CheckNode(0, H::NodeKind::kHeader, 0);
    if (header.size() != 3) {
      Problem("the header node does not hold 3 records");
      return;
    }
    // The third record of the header node is the start of the map; the header record and the user
    // data record come before it.
    map_.assign(header[2].begin(), header[2].end());
    std::uint32_t n = H::ConstNodeView(NodeBytes(0)).Descriptor().FLink();
    for (std::uint32_t steps = 0; n != 0; ++steps) {
      // `used` holds node 0 and the map nodes seen so far, so a link back to one of them is found
      // at once. A link past totalNodes gets an empty list from CheckNode, and the size test below
      // then ends the walk.
      if (steps > report_.totalNodes || used.contains(n)) {
        Problem("the map node chain loops");
        return;
      }
      used.insert(n);
      ++report_.mapNodes;
      const auto records = CheckNode(n, H::NodeKind::kMap, 0);
      if (records.size() != 1) {
        Problem("map node " + std::to_string(n) + " does not hold one record");
        return;
      }
      // Appending in chain order keeps bit n of map_ belonging to node n across the records.
      map_.insert(map_.end(), records[0].begin(), records[0].end());
      n = H::ConstNodeView(NodeBytes(n)).Descriptor().FLink();
    }
  }

  // The key at the start of a record (its length, with the field).
  std::size_t KeyLength(std::span<const std::uint8_t> record, const std::string& at) {
    // 0 means that the key cannot be used and the caller must skip the record. Otherwise the
    // result counts the 2-byte length field too: a stored length of 10 gives 12.
    if (record.size() < 2) {
      Problem(at + "record too short for a key");
      return 0;
    }
    const std::size_t length = Codec::ViewOver<H::ConstKeyHeadView>(record.data()).KeyLength() + 2u;
    // The smallest keys are those with an empty name: 8 bytes for the catalog and 14 for
    // attributes. Extents keys have no name and a fixed size of 12.
    std::size_t least = fileId_ == 3 ? 12 : (fileId_ == 4 ? 8 : 14);
    if (fileId_ == 3 && length != 12) Problem(at + "extents key length " + std::to_string(length));
    if (length < least || length > record.size()) {
      Problem(at + "key length " + std::to_string(length) + " in a record of " + std::to_string(record.size()));
      return 0;
    }
    const std::size_t nameAt = fileId_ == 4 ? 8 : 14;
    if (fileId_ != 3) {
      // The unit count sits in the 2 bytes before the name. A catalog name of 5 units needs 8 + 10
      // = 18 bytes. Compare relies on this test when it passes the stored name length to Units.
      const std::size_t units = H::NameUnits(record.subspan(nameAt - 2, 2))[0];
      if (nameAt + 2 * units > length) {
        Problem(at + "name runs past its key");
        return 0;
      }
    }
    return length;
  }

  // Both keys must have passed KeyLength. The result is -1, 0 or 1, and the fields are compared in
  // the order in which the tree sorts them.
  int Compare(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) const {
    if (fileId_ == 3) {
      const H::ConstExtentKeyView x = Codec::ViewOver<H::ConstExtentKeyView>(a.data());
      const H::ConstExtentKeyView y = Codec::ViewOver<H::ConstExtentKeyView>(b.data());
      if (x.FileId() != y.FileId()) return x.FileId() < y.FileId() ? -1 : 1;
      if (x.ForkType() != y.ForkType()) return x.ForkType() < y.ForkType() ? -1 : 1;
      // The subtraction is done in 64 bits; in unsigned 32-bit arithmetic, 1 - 2 would wrap to a
      // large positive number.
      return Sign(static_cast<long long>(x.StartBlock()) - y.StartBlock());
    }
    if (fileId_ == 4) {
      const H::ConstCatalogKeyView x = Codec::ViewOver<H::ConstCatalogKeyView>(a.data());
      const H::ConstCatalogKeyView y = Codec::ViewOver<H::ConstCatalogKeyView>(b.data());
      if (x.ParentId() != y.ParentId()) return x.ParentId() < y.ParentId() ? -1 : 1;
      const auto ua = Units(a, 8, x.NameLength()), ub = Units(b, 8, y.NameLength());
      if (binary_) return ua == ub ? 0 : (ua < ub ? -1 : 1);
      return CompareFolded(ua, ub);
    }
    const H::ConstAttributeKeyView x = Codec::ViewOver<H::ConstAttributeKeyView>(a.data());
    const H::ConstAttributeKeyView y = Codec::ViewOver<H::ConstAttributeKeyView>(b.data());
    if (x.FileId() != y.FileId()) return x.FileId() < y.FileId() ? -1 : 1;
    const auto ua = Units(a, 14, x.NameLength()), ub = Units(b, 14, y.NameLength());
    // Attribute names are compared by their raw units, without folding. The start block then
    // separates several records of one attribute.
    if (ua != ub) return ua < ub ? -1 : 1;
    return Sign(static_cast<long long>(x.StartBlock()) - y.StartBlock());
  }

  // Goes through the tree breadth first, adds the nodes it reaches to `used` and fills the
  // report's leaf keys and data, which CheckHfsCatalog later reads.
  void WalkTree(std::set<std::uint32_t>& used) {
    const std::uint32_t root = report_.rootNode;
    // Root 0 means that the tree has no nodes besides header and map nodes, so the other tree
    // fields have to be 0 too.
    if (root == 0) {
      if (report_.treeDepth || report_.leafRecords || report_.firstLeafNode || report_.lastLeafNode)
        Problem("an empty tree with treeDepth, leafRecords, firstLeafNode or lastLeafNode set");
      return;
    }
    if (report_.treeDepth == 0) {
      Problem("rootNode set with treeDepth 0");
      return;
    }
    // Level by level from the root; each level's nodes in index order.
    std::vector<std::uint32_t> level{root};
    // Runs parallel to `level`. The root's entry is empty because no index record points at it,
    // and an empty entry skips the first-key test.
    std::vector<Bytes> expectedFirst{{}};  // the index key that points at each node
    std::uint32_t records = 0;
    // Leaves have height 1 and the root has height treeDepth: at depth 3, the index levels are 3
    // and 2.
    for (int height = report_.treeDepth; height >= 1; --height) {
      if (level.empty()) {
        Problem("level " + std::to_string(height) + " has no nodes");
        return;
      }
      const std::int8_t kind = height == 1 ? H::NodeKind::kLeaf : H::NodeKind::kIndex;
      std::vector<std::uint32_t> next;
      std::vector<Bytes> nextFirst;
      // Declared outside the node loop so that the first key of a node is also compared with the
      // last key of the node before it.
      Bytes previousKey;
      for (std::size_t i = 0; i < level.size(); ++i) {
        const std::uint32_t n = level[i];
        const std::string at = "node " + std::to_string(n) + ": ";
        // `used` already holds the header and map nodes, so an index record that points at one of
        // those is caught here as well.
        if (!used.insert(n).second) {
          Problem(at + "reached twice");
          continue;
        }
        ++(height == 1 ? report_.leafNodes : report_.indexNodes);
        const auto recs = CheckNode(n, kind, static_cast<std::uint8_t>(height));
        if (recs.empty()) Problem(at + "holds no records");
        // Sibling links in level order.
        const H::ConstNodeDescriptorView d = H::ConstNodeView(NodeBytes(n)).Descriptor();
        // If the level is 5, 9, 7, node 9 must link back to 5 and forward to 7. The outer links of
        // the first and last node must be 0.
        const std::uint32_t wantB = i ? level[i - 1] : 0, wantF = i + 1 < level.size() ? level[i + 1] : 0;
        if (d.BLink() != wantB) Problem(at + "bLink " + std::to_string(d.BLink()) + ", expected " + std::to_string(wantB));
        if (d.FLink() != wantF) Problem(at + "fLink " + std::to_string(d.FLink()) + ", expected " + std::to_string(wantF));
        for (std::size_t r = 0; r < recs.size(); ++r) {
          const std::string where = at + "record " + std::to_string(r) + ": ";
          const std::size_t keyLength = KeyLength(recs[r], where);
          if (keyLength == 0) continue;
          const Bytes key(recs[r].begin(), recs[r].begin() + static_cast<std::ptrdiff_t>(keyLength));
          // Equality is decided by Compare, so in a folded catalog an index key may differ from
          // the leaf key in letter case.
          if (r == 0 && !expectedFirst[i].empty() && Compare(key, expectedFirst[i]) != 0)
            Problem(where + "the first key differs from the index key that points here");
          if (!previousKey.empty()) {
            // Equal keys are reported too, as a key may occur once in a level.
            if (Compare(previousKey, key) >= 0) Problem(where + "key not above the one before");
          }
          previousKey = key;
          if (height == 1) {
            ++records;
            report_.leafKeys.push_back(key);
            // Data starts at the next even offset after the key: a key of 11 bytes has its data at
            // 12. The limit to the record's size turns a record that ends with an odd key into
            // empty data. Keys and data are added in pairs, so one index serves both lists.
            report_.leafData.emplace_back(recs[r].begin() + static_cast<std::ptrdiff_t>(std::min(recs[r].size(), (keyLength + 1) / 2 * 2)),
                                          recs[r].end());
            continue;
          }
          const std::size_t dataAt = (keyLength + 1) / 2 * 2;
          if (dataAt + 4 > recs[r].size()) {
            Problem(where + "index record without a child");
            continue;
          }
          const std::uint32_t child = Codec::ViewOver<H::ConstIndexPointerView>(recs[r].data() + dataAt).Child();
          // Node 0 is the header and cannot be a child. Dropping bad numbers here keeps the next
          // level to nodes that lie within the file.
          if (child == 0 || child >= report_.totalNodes) {
            Problem(where + "child " + std::to_string(child));
            continue;
          }
          next.push_back(child);
          nextFirst.push_back(key);
        }
      }
      if (height == 1) {
        if (report_.firstLeafNode != level.front()) Problem("firstLeafNode " + std::to_string(report_.firstLeafNode) + ", first leaf " + std::to_string(level.front()));
        if (report_.lastLeafNode != level.back()) Problem("lastLeafNode " + std::to_string(report_.lastLeafNode) + ", last leaf " + std::to_string(level.back()));
      }
      level = std::move(next);
      expectedFirst = std::move(nextFirst);
    }
    if (records != report_.leafRecords)
      Problem("leafRecords " + std::to_string(report_.leafRecords) + ", records in the leaves " + std::to_string(records));
  }

  fs::path volume_;
  std::uint32_t fileId_;
  std::uint32_t blockSize_ = 0;
  bool hfsx_ = false, binary_ = false;
  std::uint32_t nodeSize_ = 0;
  // file_ is the tree's whole file as ReadFork returned it; map_ is the node bits of the header
  // node and the map nodes joined together.
  Bytes file_, map_;
  HfsBTreeReport report_;
  std::ostringstream problems_;
  // Counts the problems left out of the text as well.
  int problemCount_ = 0;
};

}  // namespace

// `volume` must begin at the first byte of the HFS+ volume, since the header is looked up at a
// fixed offset from the start.
HfsBTreeReport CheckHfsBTree(const fs::path& volume, std::uint32_t fileId) { return Checker(volume, fileId).Run(); }

std::u16string HfsCatalogKeyName(const std::vector<std::uint8_t>& key) {
  const H::ConstCatalogKeyView k = Codec::ViewOver<H::ConstCatalogKeyView>(key.data());
  // The key includes its length field, as in leafKeys, and must have at least 8 bytes. The stored
  // name length is capped by what the key holds: 18 bytes have room for (18 - 8) / 2 = 5 units.
  const auto units = Units(key, 8, std::min<std::size_t>(k.NameLength(), (key.size() - 8) / 2));
  return std::u16string(units.begin(), units.end());
}

// Works in stages: both trees, block ownership of the special files, the catalog's records with
// their forks, threads against records, and last the bitmap against the owners. Damage in a tree
// does not end the check; the later stages use the leaf records that were found.
HfsCatalogReport CheckHfsCatalog(const fs::path& volume) {
  HfsCatalogReport report;
  std::ostringstream problems;
  const auto Problem = [&](const std::string& text) { problems << text << "\n"; };
  const HfsBTreeReport catalog = CheckHfsBTree(volume, H::FileId::kCatalogFile);
  const HfsBTreeReport extents = CheckHfsBTree(volume, H::FileId::kExtentsFile);
  if (!catalog.ok) Problem("catalog tree: " + catalog.problems);
  if (!extents.ok) Problem("extents tree: " + extents.problems);
  const Bytes headerBytes = ReadBytes(volume, 1024, 512);
  const H::ConstVolumeHeaderView header(std::span<const std::uint8_t, 512>(headerBytes.data(), 512));
  const std::uint32_t blockSize = header.BlockSize(), totalBlocks = header.TotalBlocks();

  // Overflow extents by (fork type, file id), in key order.
  std::map<std::pair<std::uint8_t, std::uint32_t>, std::vector<Extent>> overflow;
  for (std::size_t i = 0; i < extents.leafKeys.size(); ++i) {
    const auto k = Codec::ViewOver<H::ConstExtentKeyView>(extents.leafKeys[i].data());
    if (extents.leafData[i].size() < H::kExtentRecordSize) continue;
    // Leaf order puts the records of one fork in order of start block, so the appended runs can
    // follow the fork's own eight directly.
    AddRecordExtents(extents.leafData[i], overflow[{k.ForkType(), k.FileId()}]);
  }
  // One entry per allocation block with the id of the file that holds it; 0 means that no file has
  // claimed it yet.
  std::vector<std::uint32_t> owner(totalBlocks, 0);
  // Claims the blocks of one fork and compares their sum with the fork's totalBlocks. A block
  // claimed before is reported with both ids and then passes to the later file.
  const auto Own = [&](std::uint32_t id, const std::vector<Extent>& list, std::uint32_t forkBlocks) {
    std::uint64_t sum = 0;
    for (const Extent& e : list) {
      sum += e.count;
      for (std::uint64_t b = e.start; b < std::uint64_t{e.start} + e.count; ++b) {
        if (b >= totalBlocks) {
          Problem("file " + std::to_string(id) + ": block " + std::to_string(b) + " past the volume");
          // One report per extent is enough once it leaves the volume. The sum already includes
          // the whole extent, so the total is not affected.
          break;
        }
        if (owner[b]) Problem("block " + std::to_string(b) + " held by " + std::to_string(owner[b]) + " and " + std::to_string(id));
        owner[b] = id;
      }
    }
    if (sum != forkBlocks) Problem("file " + std::to_string(id) + ": extents hold " + std::to_string(sum) + " blocks, the fork " + std::to_string(forkBlocks));
  };
  const auto Fork = [&](std::uint32_t id, std::uint8_t type, H::ConstForkDataView fork) {
    std::vector<Extent> list;
    AddRecordExtents(fork.ExtentRecord(), list);
    auto it = overflow.find({type, id});
    if (it != overflow.end()) list.insert(list.end(), it->second.begin(), it->second.end());
    Own(id, list, fork.TotalBlocks());
  };
  // The special files have no catalog records, so their forks come from the volume header. Of the
  // attributes file just the blocks are checked here, not its tree.
  for (std::uint32_t id : {H::FileId::kExtentsFile, H::FileId::kCatalogFile, H::FileId::kAllocationFile,
                           H::FileId::kStartupFile, H::FileId::kAttributesFile})
    Fork(id, H::ForkType::kData, header.ForkAt(H::ConstVolumeHeaderView::ForkOffsetOf(id)));

  // Records and threads.
  struct Entry {
    // Filled once from a file or folder record and once from its thread, so that the two can be
    // compared field by field.
    std::uint32_t parent = 0;
    std::vector<std::uint16_t> name;
    bool folder = false;
  };
  // Both maps use the catalog id: records take it from their data, threads from the parent field
  // of their key. File 20 named "a" in folder 2 has the record key (2, "a") and the thread key
  // (20, empty), whose data leads back to 2 and "a".
  std::map<std::uint32_t, Entry> records, threads;
  std::map<std::uint32_t, std::uint32_t> valence, children;
  for (std::size_t i = 0; i < catalog.leafKeys.size(); ++i) {
    const Bytes& key = catalog.leafKeys[i];
    const Bytes& data = catalog.leafData[i];
    const auto k = Codec::ViewOver<H::ConstCatalogKeyView>(key.data());
    if (data.size() < 2) continue;
    const std::uint16_t type = Codec::ViewOver<H::ConstCatalogRecordHeadView>(data.data()).RecordType();
    const std::vector<std::uint16_t> name = Units(key, 8, std::min<std::size_t>(k.NameLength(), (key.size() - 8) / 2));
    if (type == H::CatalogRecordType::kFolder || type == H::CatalogRecordType::kFile) {
      const bool folder = type == H::CatalogRecordType::kFolder;
      if (data.size() < (folder ? H::kCatalogFolderSize : H::kCatalogFileSize)) {
        Problem("short record");
        continue;
      }
      // Folder and file records keep the id at the same offset, so the folder view serves both.
      // Valence is read for folders alone.
      const auto common = Codec::ViewOver<H::ConstCatalogFolderView>(data.data());
      const std::uint32_t id = common.CatalogId();
      // With a repeated id the first record stays for the thread comparison; the second still
      // counts as a child of its parent.
      if (!records.emplace(id, Entry{k.ParentId(), name, folder}).second) Problem("id " + std::to_string(id) + " has two records");
      ++children[k.ParentId()];
      if (folder) {
        valence[id] = common.Valence();
        // The volume header's folder count leaves out the root folder.
        if (id != H::FileId::kRootFolder) ++report.folders;
      } else {
        ++report.files;
        const auto f = Codec::ViewOver<H::ConstCatalogFileView>(data.data());
        Fork(id, H::ForkType::kData, f.DataFork());
        Fork(id, H::ForkType::kResource, f.ResourceFork());
      }
    } else if (type == H::CatalogRecordType::kFolderThread || type == H::CatalogRecordType::kFileThread) {
      const auto t = Codec::ViewOver<H::ConstCatalogThreadView>(data.data());
      if (data.size() < H::ConstCatalogThreadView::kNameOffset + 2 * std::size_t{t.NameLength()}) {
        Problem("short thread");
        continue;
      }
      threads[k.ParentId()] = {t.ParentId(), Units(data, H::ConstCatalogThreadView::kNameOffset, t.NameLength()),
                               type == H::CatalogRecordType::kFolderThread};
    } else {
      Problem("record type " + std::to_string(type));
    }
  }
  for (const auto& [id, e] : records) {
    auto t = threads.find(id);
    if (t == threads.end()) {
      Problem("id " + std::to_string(id) + " has no thread");
      continue;
    }
    // Names must match unit for unit here, without the folding used for key order.
    if (t->second.parent != e.parent || t->second.name != e.name || t->second.folder != e.folder)
      Problem("the thread of id " + std::to_string(id) + " names another record");
  }
  for (const auto& [id, t] : threads)
    if (!records.count(id)) Problem("thread " + std::to_string(id) + " without its record");
  for (const auto& [id, count] : valence)
    if (children[id] != count)
      Problem("folder " + std::to_string(id) + ": valence " + std::to_string(count) + ", children " + std::to_string(children[id]));
  if (header.FileCount() != report.files) Problem("fileCount " + std::to_string(header.FileCount()) + ", records " + std::to_string(report.files));
  if (header.FolderCount() != report.folders) Problem("folderCount " + std::to_string(header.FolderCount()) + ", records " + std::to_string(report.folders));

  // The bitmap.
  std::vector<Extent> allocationExtents;
  AddRecordExtents(header.AllocationFile().ExtentRecord(), allocationExtents);
  // Rounds up to whole bytes: 4097 blocks need 513.
  const Bytes bitmap = ReadFork(volume, blockSize, allocationExtents, (totalBlocks + 7) / 8);
  std::uint32_t clear = 0;
  for (std::uint32_t b = 0; b < totalBlocks; ++b) {
    // Same bit order as the node map, with block 0 in the top bit of byte 0. Blocks beyond a short
    // bitmap count as free.
    const bool used = b / 8 < bitmap.size() && (bitmap[b / 8] >> (7 - b % 8)) & 1;
    if (!used) ++clear;
    if (owner[b] && !used) Problem("block " + std::to_string(b) + " of " + std::to_string(owner[b]) + " is free");
    // Not a problem by itself: the blocks of the volume header and its alternate are marked as
    // used though no file holds them. The caller gets the number to judge.
    if (!owner[b] && used) ++report.unownedBlocks;
  }
  if (clear != header.FreeBlocks()) Problem("freeBlocks " + std::to_string(header.FreeBlocks()) + ", clear bits " + std::to_string(clear));
  report.problems = problems.str();
  report.ok = report.problems.empty();
  return report;
}

}  // namespace testkit
