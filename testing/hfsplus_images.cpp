/*
 * Turns xorriso's HFS+ output into a plain volume file, edits such volumes, and reads back what
 * other tools say about them. MakeHfsPlus comes first; AllocateHfsBlocks, WriteHfsBTree and
 * AddHfsJournal then change the file in place, taking their blocks from its allocation file. They
 * pass no state but the file itself: each reads the header at byte 1024 anew and changes it
 * through PatchHfsHeaders, which keeps the alternate copy in step. The functions at the end run
 * fsstat, blkls, fls, 7zz and grub-fstest and parse their output or collect their exit codes.
 */
#include "testing/hfsplus_images.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <sstream>

#include "core/codec/be.h"
#include "core/codec/hfsplus/hfsplus_codec.h"

namespace testkit {

namespace fs = std::filesystem;
namespace H = Codec::HfsPlus;

namespace {

using Codec::LoadBe16;
using Codec::LoadBe32;

// The byte range of the Apple_HFS partition in xorriso's Apple partition map.
std::pair<std::uint64_t, std::uint64_t> HfsPartitionOf(const fs::path& iso) {
  // Finds the partition by walking the map's entries. A failure is recorded in the test and
  // answered with a length of 0, which MakeHfsPlus checks.
  const std::vector<std::uint8_t> block0 = ReadBytes(iso, 0, 512);
  if (block0[0] != 'E' || block0[1] != 'R') {
    ADD_FAILURE() << iso << ": no Apple partition map";
    return {0, 0};
  }
  // Entry positions, starts and lengths all count in this unit from block 0, not in fixed 512-byte
  // sectors. With a unit of 2048, a start of 10 means byte 20480.
  const std::uint32_t unit = LoadBe16(block0.data() + 2);
  // Block 0 is the driver descriptor, so entries begin at 1. The first block without the "PM"
  // signature ends the map.
  for (std::uint32_t i = 1; i < 64; ++i) {
    const std::vector<std::uint8_t> entry = ReadBytes(iso, std::uint64_t{i} * unit, 512);
    if (entry[0] != 'P' || entry[1] != 'M') break;
    // The type is a zero-padded field, and building the string from a pointer stops at the first
    // zero byte.
    const std::string type(reinterpret_cast<const char*>(entry.data() + 48));
    if (type == "Apple_HFS") return {std::uint64_t{LoadBe32(entry.data() + 8)} * unit, std::uint64_t{LoadBe32(entry.data() + 12)} * unit};
  }
  ADD_FAILURE() << iso << ": no Apple_HFS partition";
  return {0, 0};
}

}  // namespace

void WriteSampleHfsTree(const fs::path& tree) {
  fs::create_directories(tree / "sub");
  WriteFile(tree / "a.txt", std::string("alpha\n"));
  WriteFile(tree / "sub/b.bin", std::string(70000, 'b'));
}

// The source tree stays in `dir / "tree"` beside the volume, so a test can compare the two.
fs::path MakeSampleHfsPlus(const fs::path& dir, std::uint64_t bytes) {
  WriteSampleHfsTree(dir / "tree");
  const fs::path volume = dir / "original.hfs";
  MakeHfsPlus(volume, dir / "tree", bytes, true);
  return volume;
}

// Computed from the file's present size, so after a resize it names the new place. The volume has
// to fill the whole file.
std::uint64_t HfsAlternateHeaderOffset(const fs::path& volume) { return fs::file_size(volume) - 1024; }

// `edit` runs twice, once on each copy's own bytes. It should set fixed values: a step that counts
// in captured state would give the two headers different contents.
void PatchHfsHeaders(const fs::path& volume, const std::function<void(std::span<std::uint8_t, 512>)>& edit) {
  for (const std::uint64_t at : {std::uint64_t{1024}, HfsAlternateHeaderOffset(volume)}) {
    std::vector<std::uint8_t> header = ReadBytes(volume, at, 512);
    edit(std::span<std::uint8_t, 512>(header.data(), 512));
    WriteBytes(volume, at, header.data(), header.size());
  }
}

// Cuts the volume out of a temporary image, then makes bitmap, counts and both headers agree.
// Growing adds free blocks behind the old end and moves nothing. When `bytes` is not above the
// partition's length, the size stays as it is.
HfsPlusGeometry MakeHfsPlus(const fs::path& volume, const fs::path& tree, std::uint64_t bytes, bool writable) {
  const fs::path iso = volume.string() + ".iso";
  RunOk({"xorriso", "-report_about", "FAILURE", "-as", "mkisofs", "-quiet", "-hfsplus", "-o", iso.string(),
         tree.string()});
  const auto [offset, length] = HfsPartitionOf(iso);
  if (length == 0) return {};
  CopyOut(iso, offset, length, volume);
  fs::remove(iso);

  std::vector<std::uint8_t> header = ReadBytes(volume, 1024, 512);
  H::VolumeHeaderView vh(std::span<std::uint8_t, 512>(header.data(), 512));
  const std::uint32_t blockSize = vh.BlockSize();
  const std::uint32_t oldTotal = vh.TotalBlocks();
  const H::ForkDataView alloc = vh.AllocationFile();
  const std::uint64_t allocAt = std::uint64_t{alloc.Extent(0).StartBlock()} * blockSize;
  const std::uint64_t allocBytes = std::uint64_t{alloc.TotalBlocks()} * blockSize;
  // The rest relies on both conditions: the map is read and written as one piece, and every block
  // below the old total is marked used.
  if (alloc.Extent(1).BlockCount() != 0 || vh.FreeBlocks() != 0) {
    ADD_FAILURE() << "xorriso's allocation file is not one extent, or it left free blocks";
    return {};
  }
  std::vector<std::uint8_t> bitmap = ReadBytes(volume, allocAt, allocBytes);
  // xorriso counts every block used, but leaves the last byte's bits clear
  // when totalBlocks is a multiple of 8: the bits follow the count.
  for (std::uint64_t b = 0; b < allocBytes * 8; ++b) {
    // With an old total of 20, the first two bytes become FF, the third F0 and the rest zero.
    const auto bit = static_cast<std::uint8_t>(0x80u >> (b % 8));
    bitmap[b / 8] = static_cast<std::uint8_t>(b < oldTotal ? bitmap[b / 8] | bit : bitmap[b / 8] & ~bit);
  }
  if (bytes > length) {
    EXPECT_EQ(bytes % blockSize, 0u) << "an HFS+ volume grows by whole blocks";
    // Each map byte covers 8 blocks. A map of one 4096-byte block covers 32768 blocks, so such a
    // volume can grow to 128 MiB.
    const std::uint64_t total = bytes / blockSize;
    // The allocation file keeps its blocks: it must map the new ones.
    if (total > allocBytes * 8) {
      ADD_FAILURE() << "the allocation file maps " << allocBytes * 8 << " blocks, not " << total;
      return {};
    }
    // Blocks from the old end on are free, the new last block (the
    // alternate header's) is used.
    bitmap[(total - 1) / 8] |= static_cast<std::uint8_t>(0x80u >> ((total - 1) % 8));
    // Must come before the headers are written, because the alternate header's place follows from
    // the file size.
    fs::resize_file(volume, bytes);
    vh.SetTotalBlocks(static_cast<std::uint32_t>(total));
    // The one taken off is the new last block: growing from 1000 to 2048 blocks leaves 1047 free.
    vh.SetFreeBlocks(static_cast<std::uint32_t>(total - oldTotal - 1));
    // The logical size now spans all the map's blocks, so it covers the bits of the new blocks as
    // well.
    alloc.SetLogicalSize(allocBytes);
  }
  WriteBytes(volume, allocAt, bitmap.data(), bitmap.size());
  if (writable) vh.SetAttributes(vh.Attributes() & ~H::VolumeAttribute::kSoftwareLock);
  // The same bytes go to both places, so the two headers are equal even when the volume did not
  // grow.
  WriteBytes(volume, 1024, header.data(), header.size());
  WriteBytes(volume, HfsAlternateHeaderOffset(volume), header.data(), header.size());
  return {blockSize, vh.TotalBlocks(), vh.FreeBlocks()};
}

// A first-fit search for `count` blocks in a row. It starts at block 1, which leaves 0 free to
// mean failure. The bitmap and the free count change together, and the blocks' contents are left
// for the caller to write.
std::uint32_t AllocateHfsBlocks(const fs::path& volume, std::uint32_t count) {
  std::vector<std::uint8_t> header = ReadBytes(volume, 1024, 512);
  H::VolumeHeaderView vh(std::span<std::uint8_t, 512>(header.data(), 512));
  const std::uint32_t blockSize = vh.BlockSize();
  const H::ForkDataView alloc = vh.AllocationFile();
  const std::uint64_t allocAt = std::uint64_t{alloc.Extent(0).StartBlock()} * blockSize;
  std::vector<std::uint8_t> bitmap = ReadBytes(volume, allocAt, alloc.LogicalSize());
  auto used = [&](std::uint64_t b) { return (bitmap[b / 8] >> (7 - b % 8)) & 1; };
  std::uint64_t first = 1, run = 0;
  for (std::uint64_t b = 1; b < vh.TotalBlocks() && run < count; ++b) {
    // A used block throws the run away. With blocks 6 and 7 free, 8 used and 9 onward free, a
    // request for 3 drops the run at 6 and answers 9.
    if (used(b)) {
      run = 0;
      first = b + 1;
    } else {
      ++run;
    }
  }
  if (run < count) {
    ADD_FAILURE() << "no free run of " << count << " blocks";
    return 0;
  }
  for (std::uint64_t b = first; b < first + count; ++b) bitmap[b / 8] |= static_cast<std::uint8_t>(0x80u >> (b % 8));
  WriteBytes(volume, allocAt, bitmap.data(), bitmap.size());
  // Worked out once, outside the edit, so both headers get the same number.
  const std::uint32_t freeBlocks = vh.FreeBlocks() - count;
  PatchHfsHeaders(volume, [&](std::span<std::uint8_t, 512> bytes) { H::VolumeHeaderView(bytes).SetFreeBlocks(freeBlocks); });
  return static_cast<std::uint32_t>(first);
}

namespace {

// Appends a record to a node built in memory.
void AppendRecord(std::vector<std::uint8_t>& node, std::span<const std::uint8_t> record) {
  // The offset table grows down from the node's end and has one entry more than there are records;
  // the last one marks the start of the free space, where the new record goes. The caller has to
  // append in key order.
  const H::NodeView v(node);
  const std::uint16_t n = v.Descriptor().NumRecords();
  const std::uint16_t at = v.RecordOffset(n);
  // After the append the table holds n + 2 offsets of two bytes. An empty 512-byte node thus takes
  // a record of up to 512 - 14 - 4 = 494 bytes.
  if (at + record.size() + 2 * (n + 2) > node.size()) {
    ADD_FAILURE() << "a hand-made B-tree node overflows";
    return;
  }
  std::copy(record.begin(), record.end(), node.begin() + at);
  v.SetRecordOffset(n + 1, static_cast<std::uint16_t>(at + record.size()));
  v.Descriptor().SetNumRecords(static_cast<std::uint16_t>(n + 1));
}

std::vector<std::uint8_t> EmptyNode(std::uint16_t size, std::int8_t kind, std::uint8_t height) {
  std::vector<std::uint8_t> node(size, 0);
  const H::NodeView v(node);
  v.Descriptor().SetKind(kind);
  v.Descriptor().SetHeight(height);
  // With no records, offset 0 is the free-space offset: the first byte behind the 14-byte
  // descriptor. AppendRecord starts from it.
  v.SetRecordOffset(0, 14);
  return node;
}

}  // namespace

// Builds the whole tree in memory and writes it over the fork: node 0 is the header, nodes 1 to n
// the leaves, node n + 1 the index when there is more than one leaf. Every leaf needs at least one
// record, with the keys in order within and across leaves. An existing fork keeps its size, and
// plan.fileBytes then has no effect.
void WriteHfsBTree(const fs::path& volume, std::uint32_t fileId, const HfsBTreePlan& plan) {
  std::vector<std::uint8_t> header = ReadBytes(volume, 1024, 512);
  H::VolumeHeaderView vh(std::span<std::uint8_t, 512>(header.data(), 512));
  const std::uint32_t blockSize = vh.BlockSize();
  const std::size_t forkAt = H::VolumeHeaderView::ForkOffsetOf(fileId);
  if (vh.ForkAt(forkAt).TotalBlocks() == 0) {
    // The division drops a remainder, so fileBytes should be a multiple of the block size.
    const auto blocks = static_cast<std::uint32_t>(plan.fileBytes / blockSize);
    const std::uint32_t start = AllocateHfsBlocks(volume, blocks);
    PatchHfsHeaders(volume, [&](std::span<std::uint8_t, 512> bytes) {
      const H::ForkDataView fork = H::VolumeHeaderView(bytes).ForkAt(forkAt);
      fork.SetLogicalSize(plan.fileBytes);
      fork.SetClumpSize(static_cast<std::uint32_t>(plan.clumpSize ? plan.clumpSize : plan.fileBytes));
      fork.SetTotalBlocks(blocks);
      fork.Extent(0).SetStartBlock(start);
      fork.Extent(0).SetBlockCount(blocks);
    });
  } else if (plan.clumpSize) {
    PatchHfsHeaders(volume, [&](std::span<std::uint8_t, 512> bytes) {
      H::VolumeHeaderView(bytes).ForkAt(forkAt).SetClumpSize(plan.clumpSize);
    });
  }
  // Read again because the patches above changed the header on disk, not the copy in `header`.
  std::vector<std::uint8_t> current = ReadBytes(volume, 1024, 512);
  const H::ForkDataView fork = H::VolumeHeaderView(std::span<std::uint8_t, 512>(current.data(), 512)).ForkAt(forkAt);
  const std::uint16_t size = plan.nodeSize;
  const auto totalNodes = static_cast<std::uint32_t>(fork.LogicalSize() / size);
  const auto leaves = static_cast<std::uint32_t>(plan.leaves.size());
  const std::uint32_t used = 1 + leaves + (leaves > 1 ? 1 : 0);
  // The header node's map record has size - 256 bytes, one bit per node, and no further map nodes
  // are made. Nodes of 4096 bytes therefore allow 30720 nodes.
  if (used > totalNodes || totalNodes > (size - 256) * 8u) {
    ADD_FAILURE() << "the hand-made B-tree does not fit its fork or its header's map";
    return;
  }
  std::vector<std::uint8_t> file(fork.LogicalSize(), 0);
  auto put = [&](std::uint32_t n, const std::vector<std::uint8_t>& node) {
    std::copy(node.begin(), node.end(), file.begin() + std::uint64_t{n} * size);
  };
  std::uint32_t records = 0;
  // A single index node takes one record per leaf, so the leaves' first keys must all fit in it.
  // It is filled for one leaf too, but stored only when there are more.
  std::vector<std::uint8_t> index = EmptyNode(size, H::NodeKind::kIndex, 2);
  for (std::uint32_t i = 0; i < leaves; ++i) {
    std::vector<std::uint8_t> leaf = EmptyNode(size, H::NodeKind::kLeaf, 1);
    const H::NodeDescriptorView d = H::NodeView(leaf).Descriptor();
    // Leaf i is node i + 1, so its left neighbour is node i and its right one i + 2, with 0 at
    // either end. Of three leaves, the middle one (node 2) links to 1 and 3.
    d.SetBLink(i ? i : 0);
    d.SetFLink(i + 1 < leaves ? i + 2 : 0);
    for (const auto& record : plan.leaves[i]) AppendRecord(leaf, record);
    records += static_cast<std::uint32_t>(plan.leaves[i].size());
    put(i + 1, leaf);
    // The index record: the leaf's first key, the leaf.
    const std::vector<std::uint8_t>& first = plan.leaves[i].front();
    // The stored key length leaves out its own two bytes, which the index record needs as well.
    const std::size_t keyBytes = Codec::ViewOver<H::ConstKeyHeadView>(first.data()).KeyLength() + 2u;
    std::vector<std::uint8_t> pointer(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(keyBytes));
    // The child number sits at the even offset behind the key, so a 17-byte key is padded to 18
    // and the record has 22 bytes.
    pointer.resize((keyBytes + 1) / 2 * 2 + 4, 0);
    Codec::ViewOver<H::IndexPointerView>(pointer.data() + (keyBytes + 1) / 2 * 2).SetChild(i + 1);
    AppendRecord(index, pointer);
  }
  if (leaves > 1) put(leaves + 1, index);

  std::vector<std::uint8_t> head = EmptyNode(size, H::NodeKind::kHeader, 0);
  const H::NodeView hv(head);
  // These three records have fixed places, so they are set directly instead of through
  // AppendRecord. The fourth offset points at the offset table itself: the map record takes all
  // the space that is left.
  hv.Descriptor().SetNumRecords(3);
  hv.SetRecordOffset(1, H::kHeaderUserDataOffset);
  hv.SetRecordOffset(2, H::kHeaderMapOffset);
  hv.SetRecordOffset(3, static_cast<std::uint16_t>(size - H::kHeaderNodeTableBytes));
  const H::HeaderRecordView h = Codec::ViewOver<H::HeaderRecordView>(head.data() + H::kHeaderRecordOffset);
  h.SetTreeDepth(leaves == 0 ? 0 : (leaves == 1 ? 1 : 2));
  h.SetRootNode(leaves == 0 ? 0 : (leaves == 1 ? 1 : leaves + 1));
  h.SetLeafRecords(records);
  h.SetFirstLeafNode(leaves ? 1 : 0);
  // Leaves are numbered from 1, so their count is also the last one's number, and 0 when there are
  // none.
  h.SetLastLeafNode(leaves);
  h.SetNodeSize(size);
  h.SetMaxKeyLength(plan.maxKeyLength);
  h.SetTotalNodes(totalNodes);
  h.SetFreeNodes(totalNodes - used);
  h.SetClumpSize(fork.ClumpSize());
  h.SetKeyCompareType(fileId == H::FileId::kCatalogFile ? 0xCF : 0);
  h.SetAttributes(plan.attributes);
  // Nodes are used from 0 without gaps. Three leaves with header and index make 5 nodes, so the
  // first map byte is F8.
  for (std::uint32_t n = 0; n < used; ++n) head[H::kHeaderMapOffset + n / 8] |= static_cast<std::uint8_t>(0x80u >> (n % 8));
  put(0, head);

  // Through the fork's inline extents.
  std::uint64_t at = 0;
  // An existing fork may have several extents: the image is cut where each ends and goes on in the
  // next.
  for (std::size_t e = 0; e < H::kExtentRecordCount && at < file.size(); ++e) {
    const std::uint64_t bytes = std::min<std::uint64_t>(std::uint64_t{fork.Extent(e).BlockCount()} * blockSize, file.size() - at);
    WriteBytes(volume, std::uint64_t{fork.Extent(e).StartBlock()} * blockSize, file.data() + at, bytes);
    at += bytes;
  }
}

// Takes one run of blocks, writes the info block into the first and the journal behind it, and
// points both volume headers at the info block. Positions within the journal count from the
// journal's start, not the volume's.
HfsJournalLayout AddHfsJournal(const fs::path& volume, const HfsJournalPlan& plan) {
  const std::vector<std::uint8_t> header = ReadBytes(volume, 1024, 512);
  const H::ConstVolumeHeaderView vh(std::span<const std::uint8_t, 512>(header.data(), 512));
  const std::uint32_t blockSize = vh.BlockSize();
  // The first free run of the info block and the journal.
  const std::uint64_t need = 1 + (plan.journalBytes + blockSize - 1) / blockSize;
  // An 8 MiB journal with 4096-byte blocks takes 2048 blocks, and one more for the info block.
  const std::uint32_t first = AllocateHfsBlocks(volume, static_cast<std::uint32_t>(need));
  if (first == 0) return {};

  HfsJournalLayout layout;
  layout.infoBlock = static_cast<std::uint32_t>(first);
  layout.offset = (first + 1) * blockSize;
  layout.size = plan.journalBytes;
  std::vector<std::uint8_t> info(blockSize, 0);
  const H::JournalInfoBlockView ib(std::span<std::uint8_t, 180>(info.data(), 180));
  ib.SetFlags(H::JournalFlag::kInFileSystem | (plan.needsInit ? H::JournalFlag::kNeedsInit : 0));
  ib.SetOffset(layout.offset);
  ib.SetSize(layout.size);
  WriteBytes(volume, std::uint64_t{first} * blockSize, info.data(), info.size());

  PatchHfsHeaders(volume, [&](std::span<std::uint8_t, 512> bytes) {
    const H::VolumeHeaderView h(bytes);
    h.SetAttributes(h.Attributes() | H::VolumeAttribute::kJournaled);
    h.SetJournalInfoBlock(layout.infoBlock);
  });
  // A journal that still needs its setup gets neither header nor transactions; its blocks keep the
  // bytes they had.
  if (plan.needsInit) return layout;

  // The transactions, one after the other through the data area's wrap.
  const std::uint64_t areaStart = layout.jhdrSize;
  // Offset 0 holds the journal header, so a start of 0 can stand for the default, the first byte
  // behind that header.
  const std::uint64_t start = plan.start ? plan.start : areaStart;
  std::uint64_t at = start;
  auto put = [&](const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      // A write is cut at the journal's end and goes on behind the journal header. With 100 bytes
      // left and 250 to write, 100 go to the end and 150 to areaStart. The room is not counted, so
      // the transactions together have to fit the data area.
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(layout.size - at, bytes.size() - done));
      WriteBytes(volume, layout.offset + at, bytes.data() + done, n);
      done += n;
      at += n;
      if (at == layout.size) at = areaStart;
    }
  };
  bool firstList = true;
  for (const auto& transaction : plan.transactions) {
    std::vector<std::uint8_t> list(plan.blhdrSize, 0);
    const H::BlockListHeaderView lh(std::span<std::uint8_t, 32>(list.data(), 32));
    std::uint64_t bytesUsed = plan.blhdrSize;
    for (std::size_t i = 0; i < transaction.size(); ++i) {
      const HfsJournalBlock& block = transaction[i];
      // The list's own fields take the first 16 bytes and a reserved entry the next 16, so the
      // first block's entry is at byte 32. A 4096-byte list has room for 254 blocks.
      const H::BlockInfoView entry(std::span<std::uint8_t, 16>(list.data() + 16 * (i + 2), 16));
      entry.SetBnum(block.sector);
      entry.SetBsize(static_cast<std::uint32_t>(block.bytes.size()));
      // Flipping one bit is enough to make the stored checksum differ from the block's.
      if (plan.checksums) entry.SetNext(H::JournalChecksum(block.bytes) ^ (block.badChecksum ? 1u : 0u));
      bytesUsed += block.bytes.size();
    }
    lh.SetMaxBlocks(static_cast<std::uint16_t>(plan.blhdrSize / 16 - 1));
    // The count includes the reserved entry, so a transaction of two blocks stores 3.
    lh.SetNumBlocks(static_cast<std::uint16_t>(transaction.size() + 1));
    lh.SetBytesUsed(static_cast<std::uint32_t>(bytesUsed));
    lh.SetFlags(plan.checksums ? H::kBlockListChecksums : 0);
    // Runs before the checksum is computed, so the changed list is stored with a checksum made
    // from its changed header.
    if (firstList && plan.editFirstList) plan.editFirstList(list);
    firstList = false;
    lh.SetChecksum(H::BlockListHeaderChecksum(H::ConstBlockListHeaderView(lh.Bytes())));
    // Entries store no journal position. The blocks have to follow their list in the order of its
    // entries.
    put(list);
    for (const HfsJournalBlock& block : transaction) put(block.bytes);
  }

  // Comes after the transactions because the end offset is known only then. Without transactions,
  // start and end are equal.
  std::vector<std::uint8_t> jh(layout.jhdrSize, 0);
  const H::JournalHeaderView j(std::span<std::uint8_t, 44>(jh.data(), 44));
  j.SetMagic(H::kJournalMagic);
  j.SetEndian(H::kJournalEndian);
  j.SetStart(start);
  j.SetEnd(at);
  j.SetSize(layout.size);
  j.SetBlhdrSize(plan.blhdrSize);
  j.SetJhdrSize(layout.jhdrSize);
  j.SetChecksum(H::JournalHeaderChecksum(H::ConstJournalHeaderView(j.Bytes())));
  // Reverses the bytes of the magic and the endian field alone, after the checksum was made; the
  // other fields keep their order.
  if (plan.bigEndian) {
    std::reverse(jh.begin(), jh.begin() + 4);
    std::reverse(jh.begin() + 4, jh.begin() + 8);
  }
  WriteBytes(volume, layout.offset, jh.data(), jh.size());
  return layout;
}

// Keys are fsstat's labels. A label printed more than once keeps its last value.
std::map<std::string, std::string> HfsFsstat(const fs::path& volume) {
  std::istringstream in(RunOk({"fsstat", volume.string()}));
  std::map<std::string, std::string> fields;
  std::string line;
  while (std::getline(in, line)) {
    // Only the first colon splits the line, so a value such as 10:20:30 stays whole.
    const std::size_t colon = line.find(':');
    // A line without a value ("Volume Unmounted Properly") is a flag.
    if (colon == std::string::npos) {
      if (!line.empty() && !line.starts_with("---")) fields[line] = "";
      continue;
    }
    std::size_t value = line.find_first_not_of(" \t", colon + 1);
    fields[line.substr(0, colon)] = value == std::string::npos ? "" : line.substr(value);
  }
  return fields;
}

std::vector<bool> HfsAllocatedBlocks(const fs::path& volume) {
  std::istringstream in(RunOk({"blkls", "-l", "-e", volume.string()}));
  std::vector<bool> allocated;
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t bar = line.find('|');
    // Skips the lines that do not start with a block number, such as the column titles.
    if (bar == std::string::npos || line.empty() || !std::isdigit(static_cast<unsigned char>(line[0]))) continue;
    const std::uint64_t block = std::stoull(line.substr(0, bar));
    // Grows to the highest block listed; a number that blkls leaves out below it reads as not
    // allocated. The line "12|a" sets entry 12 to true.
    if (block >= allocated.size()) allocated.resize(block + 1);
    allocated[block] = line.substr(bar + 1) == "a";
  }
  return allocated;
}

// The tools run one after the other even when one has failed, so the output holds every tool's
// words. Only the exit codes decide the verdict.
Verdict CheckHfsPlus(const fs::path& volume) {
  Verdict verdict{true, {}};
  const std::vector<std::vector<std::string>> checks = {
      {"fsstat", volume.string()},
      {"fls", "-r", volume.string()},
      {"7zz", "t", "-thfs", volume.string()},
      {"grub-fstest", volume.string(), "ls", "/"},
  };
  for (const auto& argv : checks) {
    const RunResult r = Run(argv);
    verdict.output += argv[0] + ": " + r.out + r.err + "\n";
    if (r.exitCode != 0) verdict.ok = false;
  }
  return verdict;
}

std::map<std::string, std::uint64_t> ListHfsWith7zz(const fs::path& volume) {
  std::istringstream in(RunOk({"7zz", "l", "-thfs", "-slt", volume.string()}));
  std::map<std::string, std::uint64_t> files;
  std::string line, path;
  bool folder = false;
  bool listing = false;
  while (std::getline(in, line)) {
    // The lines before the dashes describe the volume file itself, with a path and size that would
    // otherwise count as an entry.
    if (line.starts_with("----------")) listing = true;
    if (!listing) continue;
    if (line.starts_with("Path = ")) {
      // 7zz puts the volume's name in front of every path.
      path = line.substr(7);
      // "vol/sub/b.bin" becomes "sub/b.bin". An entry without a slash is the volume's own and gets
      // an empty path, which the size branch passes over.
      const std::size_t slash = path.find('/');
      path = slash == std::string::npos ? std::string() : path.substr(slash + 1);
    } else if (line.starts_with("Folder = ")) {
      // The flag is kept until the next folder line, so this relies on 7zz printing path, folder
      // and size in that order for an entry.
      folder = line == "Folder = +";
    } else if (line.starts_with("Size = ") && !folder && !path.empty()) {
      files[path] = std::stoull(line.substr(7));
    }
  }
  return files;
}

}  // namespace testkit
