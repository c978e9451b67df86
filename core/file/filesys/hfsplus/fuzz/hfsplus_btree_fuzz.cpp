// HFS+ B-trees from outside. A 1 MiB volume is built here with a catalog
// tree of 512-byte nodes (header node, four leaves of five records, an
// index root over them) and an empty extents overflow tree; the input's
// first byte picks a read-only (bit 0 clear) or a writable mount and an
// HFSX volume asking for binary order (bit 1), the rest are edits of the
// catalog file: a 16-bit offset (big-endian, taken modulo the file's 8,192
// bytes) and a byte to put there, three bytes per edit. The mount opens the
// trees; every name is looked up and the leaves are walked; a writable mount
// then inserts and deletes records and flushes. Every failure must be a
// thrown error, never a crash, a hang or a write outside the volume.
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/codec/hfsplus/hfsplus_codec.h"
#include "core/file/filesys/hfsplus/fuzz/hfsplus_fuzz_host.h"
#include "core/file/filesys/hfsplus/hfsplus.h"
#include "fuzz/disk_bytes.h"
#include "fuzz/memory_disk.h"

namespace {

namespace H = Codec::HfsPlus;

constexpr std::uint32_t kBlock = 4096;
constexpr std::uint32_t kBlocks = 256;
constexpr std::uint16_t kNode = 512;
constexpr std::uint32_t kCatalogAt = 3;  // two blocks: 16 nodes
constexpr std::uint32_t kCatalogBytes = 2 * kBlock;
constexpr int kLeaves = 4;
constexpr int kPerLeaf = 5;

void PutFork(H::ForkDataView fork, std::uint32_t blocks, std::uint32_t start) {
  fork.SetLogicalSize(std::uint64_t{blocks} * kBlock);
  fork.SetClumpSize(kBlock);
  fork.SetTotalBlocks(blocks);
  fork.Extent(0).SetStartBlock(start);
  fork.Extent(0).SetBlockCount(blocks);
}

std::vector<std::uint8_t> CatalogKeyOf(int i) {
  std::vector<std::uint8_t> key(12, 0);
  const H::CatalogKeyView k = Codec::ViewOver<H::CatalogKeyView>(key.data());
  k.SetKeyLength(10);
  k.SetParentId(2);
  k.SetNameLength(2);
  H::NameUnits::Store(std::span(key).subspan(8), 0, static_cast<std::uint16_t>(u'a' + i));
  H::NameUnits::Store(std::span(key).subspan(8), 1, static_cast<std::uint16_t>(u'0' + i % 10));
  return key;
}

void Append(std::uint8_t* node, const std::vector<std::uint8_t>& record) {
  const H::NodeView v(std::span<std::uint8_t>(node, kNode));
  const std::uint16_t n = v.Descriptor().NumRecords();
  std::memcpy(node + v.RecordOffset(n), record.data(), record.size());
  v.SetRecordOffset(n + 1, static_cast<std::uint16_t>(v.RecordOffset(n) + record.size()));
  v.Descriptor().SetNumRecords(static_cast<std::uint16_t>(n + 1));
}

std::uint8_t* StartNode(std::uint8_t* file, std::uint32_t n, std::int8_t kind, std::uint8_t height) {
  std::uint8_t* node = file + std::uint64_t{n} * kNode;
  const H::NodeView v(std::span<std::uint8_t>(node, kNode));
  v.Descriptor().SetKind(kind);
  v.Descriptor().SetHeight(height);
  v.SetRecordOffset(0, 14);
  return node;
}

// A header node: the tree's fields, and the map with nodes 0 to used - 1.
void Header(std::uint8_t* file, std::uint32_t totalNodes, std::uint32_t used, std::uint16_t depth, std::uint32_t root,
            std::uint32_t records, std::uint32_t first, std::uint32_t last, std::uint16_t maxKey, std::uint8_t compare) {
  std::uint8_t* node = StartNode(file, 0, H::NodeKind::kHeader, 0);
  const H::NodeView v(std::span<std::uint8_t>(node, kNode));
  v.Descriptor().SetNumRecords(3);
  v.SetRecordOffset(1, H::kHeaderUserDataOffset);
  v.SetRecordOffset(2, H::kHeaderMapOffset);
  v.SetRecordOffset(3, kNode - H::kHeaderNodeTableBytes);
  const H::HeaderRecordView h = Codec::ViewOver<H::HeaderRecordView>(node + H::kHeaderRecordOffset);
  h.SetTreeDepth(depth);
  h.SetRootNode(root);
  h.SetLeafRecords(records);
  h.SetFirstLeafNode(first);
  h.SetLastLeafNode(last);
  h.SetNodeSize(kNode);
  h.SetMaxKeyLength(maxKey);
  h.SetTotalNodes(totalNodes);
  h.SetFreeNodes(totalNodes - used);
  h.SetClumpSize(kBlock);
  h.SetKeyCompareType(compare);
  h.SetAttributes(H::kBigKeys | H::kVariableIndexKeys);
  for (std::uint32_t n = 0; n < used; ++n) node[H::kHeaderMapOffset + n / 8] |= static_cast<std::uint8_t>(0x80 >> (n % 8));
}

fuzzdisk::DiskBytes MakeVolume(std::uint8_t flags, const std::uint8_t* edits, std::size_t size) {
  fuzzdisk::DiskBytes disk;
  disk.bytes.assign(std::uint64_t{kBlocks} * kBlock, 0);
  std::uint8_t* v = disk.bytes.data();
  const H::VolumeHeaderView vh(std::span<std::uint8_t, 512>(v + 1024, 512));
  const bool hfsx = flags & 2;
  vh.SetSignature(hfsx ? H::kSignatureHfsx : H::kSignatureHfsPlus);
  vh.SetVersion(hfsx ? H::kVersionHfsx : H::kVersionHfsPlus);
  vh.SetAttributes(H::VolumeAttribute::kUnmounted);
  vh.SetBlockSize(kBlock);
  vh.SetTotalBlocks(kBlocks);
  vh.SetDataClumpSize(kBlock);
  const std::uint32_t used = kCatalogAt + 2;
  vh.SetFreeBlocks(kBlocks - used - 1);
  PutFork(vh.AllocationFile(), 1, 1);
  PutFork(vh.ExtentsFile(), 1, 2);
  PutFork(vh.CatalogFile(), 2, kCatalogAt);
  std::memcpy(v + disk.bytes.size() - 1024, v + 1024, 512);
  std::uint8_t* bitmap = v + kBlock;
  for (std::uint32_t b = 0; b < used; ++b) bitmap[b / 8] |= static_cast<std::uint8_t>(0x80 >> (b % 8));
  bitmap[(kBlocks - 1) / 8] |= 0x01;

  Header(v + 2 * kBlock, kBlock / kNode, 1, 0, 0, 0, 0, 0, 10, 0);
  std::uint8_t* catalog = v + kCatalogAt * kBlock;
  Header(catalog, kCatalogBytes / kNode, kLeaves + 2, 2, kLeaves + 1, kLeaves * kPerLeaf, 1, kLeaves, 516,
         hfsx ? H::kBinaryCompare : 0xCF);
  std::uint8_t* root = StartNode(catalog, kLeaves + 1, H::NodeKind::kIndex, 2);
  for (int l = 0; l < kLeaves; ++l) {
    std::uint8_t* leaf = StartNode(catalog, l + 1, H::NodeKind::kLeaf, 1);
    const H::NodeDescriptorView d = H::NodeView(std::span<std::uint8_t>(leaf, kNode)).Descriptor();
    d.SetBLink(l ? l : 0);
    d.SetFLink(l + 1 < kLeaves ? l + 2 : 0);
    for (int r = 0; r < kPerLeaf; ++r) {
      std::vector<std::uint8_t> record = CatalogKeyOf(l * kPerLeaf + r);
      record.resize(record.size() + 20, static_cast<std::uint8_t>(r));
      Append(leaf, record);
    }
    std::vector<std::uint8_t> index = CatalogKeyOf(l * kPerLeaf);
    index.resize(index.size() + 4, 0);
    Codec::ViewOver<H::IndexPointerView>(index.data() + 12).SetChild(static_cast<std::uint32_t>(l + 1));
    Append(root, index);
  }
  for (std::size_t i = 0; i + 3 <= size; i += 3) {
    const std::uint32_t at = ((std::uint32_t{edits[i]} << 8) | edits[i + 1]) % kCatalogBytes;
    catalog[at] = edits[i + 2];
  }
  return disk;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::uint8_t flags = size > 0 ? data[0] : 0;
  fuzzdisk::DiskBytes bytes = MakeVolume(flags, size > 0 ? data + 1 : nullptr, size > 0 ? size - 1 : 0);
  fuzzdisk::MemorySimpleDisk disk(bytes);
  auto driver = std::make_unique<hfsplus_fuzz::HostDriver>(&disk, 0, bytes.Sectors(), 1);
  driver->AddReference();
  hfsplus::VolumeContext context;
  context.driver = driver.get();
  try {
    hfsplus::HFSPlusMetadata metadata = hfsplus::OpenMetadata(context, !(flags & 1));
    hfsplus::OpenBTreeFiles(context, metadata);
    metadata.allocation->LoadBitmap();
    hfsplus::CatalogFile& catalog = *metadata.catalog;
    for (int i = 0; i < kLeaves * kPerLeaf + 3; ++i) catalog.FindPositionByKey(CatalogKeyOf(i), 1);
    hfsplus::RecordPosition p = catalog.FindPositionByKey(CatalogKeyOf(0), 1);
    for (int i = 0; i < 64 && !p.Empty(); ++i) {
      hfsplus::NodeRef node = catalog.Node(p.node);
      if (p.record >= node->NumRecords()) break;
      catalog.RecordData(*node, p.record);
      p = catalog.NextLeafRecord(p);
    }
    if (!context.readOnly) {
      const std::array<std::uint8_t, 100> data100{};
      for (int i = 0; i < 30; ++i) {
        std::vector<std::uint8_t> key = CatalogKeyOf(i);
        key[9] = static_cast<std::uint8_t>(key[9] + 40);
        catalog.AddRecord(key, data100, 1);
        if (i % 2) catalog.DeleteRecord(key, catalog.FindPositionByKey(key, 1));
      }
      catalog.Flush();
      metadata.extents->Flush();
      metadata.allocation->Flush();
      metadata.primary->Flush();
    }
    driver->Flush();
  } catch (const Common::Error&) {
  }
  return 0;
}
