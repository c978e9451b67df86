/*
 * Makes HFS+ test volumes whose root entries carry hand-made forks, flags and attributes.
 * MakeHandHfsPlus drives the work: MakeHfsPlus writes a plain tree, then each entry's catalog
 * record is copied out, changed in memory and put back through PatchHfsRecord, while PlaceFork
 * takes blocks for the forks. Attribute values gather in a list and reach the disk last, as one
 * B-tree. The volume file is the state these steps share, so a header copy kept across a step that
 * allocates blocks is stale. The chunk and value builders at the top work in memory alone.
 */
#include "testing/hfsplus_compressed_images.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <random>
#include <string_view>

#include "core/codec/hfsplus/hfsplus_codec.h"
#include "testing/hfsplus_images.h"
#include "testing/testkit.h"

namespace testkit {

namespace fs = std::filesystem;
namespace H = Codec::HfsPlus;
using Codec::ViewOver;

// compressBound gives the worst-case length, so the buffer cannot be too small. compress2 takes
// the capacity in `size` and leaves the stream's length there, which the resize then applies. A
// failure is recorded in the running test and yields an empty chunk.
std::vector<std::uint8_t> ZlibChunk(std::span<const std::uint8_t> data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::vector<std::uint8_t> out(size);
  if (compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), 9) != Z_OK) {
    ADD_FAILURE() << "zlib refused to compress";
    return {};
  }
  out.resize(size);
  return out;
}

// A zlib stream has 8 in the low four bits of its first byte, so 0xFF there cannot be mistaken for
// one. The chunk is one byte longer than its data: a full 65536-byte piece takes 65537.
std::vector<std::uint8_t> StoredChunk(std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out{0xFF};
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// `size` goes into the header as given and is not compared with `tail`, so a test can state any
// size. The view points into the vector's buffer, which the insert may move: set header fields
// before it.
std::vector<std::uint8_t> DecmpfsValue(std::uint32_t type, std::uint64_t size, std::span<const std::uint8_t> tail) {
  std::vector<std::uint8_t> out(H::DecmpfsHeaderView::kSize);
  const auto h = ViewOver<H::DecmpfsHeaderView>(out.data());
  h.SetMagic(H::kDecmpfsMagic);
  h.SetCompressionType(type);
  h.SetUncompressedSize(size);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

std::vector<std::uint8_t> DecmpfsResourceFork(const std::vector<std::vector<std::uint8_t>>& chunks) {
  constexpr std::uint32_t kDataOffset = 0x100;
  // The table's full size has to be known before the first chunk is appended, since the chunks
  // follow the table directly.
  const std::size_t tableBytes = H::DecmpfsChunkTableHeadView::kSize + H::DecmpfsChunkEntryView::kSize * chunks.size();
  std::vector<std::uint8_t> fork(kDecmpfsTableStart + tableBytes, 0);
  ViewOver<H::DecmpfsChunkTableHeadView>(fork.data() + kDecmpfsTableStart).SetCount(static_cast<std::uint32_t>(chunks.size()));
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    // The view is made anew in each round because appending a chunk may move the fork's buffer.
    const auto entry = ViewOver<H::DecmpfsChunkEntryView>(fork.data() + kDecmpfsTableStart +
                                                          H::DecmpfsChunkTableHeadView::kSize +
                                                          H::DecmpfsChunkEntryView::kSize * i);
    // Offsets count from the chunk table's start, not from the fork's, and are taken before the
    // chunk is appended. The first entry's offset is therefore tableBytes, and each later one adds
    // the sizes of the chunks before it.
    entry.SetOffset(static_cast<std::uint32_t>(fork.size() - kDecmpfsTableStart));
    entry.SetSize(static_cast<std::uint32_t>(chunks[i].size()));
    fork.insert(fork.end(), chunks[i].begin(), chunks[i].end());
  }
  // Measured after the last chunk and before the map is appended, so it covers the length field,
  // the table and the chunks. The length field itself leaves out its own bytes.
  const auto dataLength = static_cast<std::uint32_t>(fork.size() - kDataOffset);
  ViewOver<H::ResourceDataHeadView>(fork.data() + kDataOffset).SetLength(dataLength - H::ResourceDataHeadView::kSize);
  const auto header = ViewOver<H::ResourceForkHeaderView>(fork.data());
  header.SetDataOffset(kDataOffset);
  header.SetDataLength(dataLength);
  header.SetMapOffset(static_cast<std::uint32_t>(fork.size()));
  // The resource map: a copy of the header, the handle, reference number
  // and attributes, the offsets of the type list (0x1C) and name list
  // (0x32, the end: no names); one type 'cmpf' with one resource, id 1, at
  // offset 0 of the resource data.
  static constexpr std::uint8_t kMapTail[] = {0,    0,    0,    0,    0,    0,    0,    0,    0,    0x1C, 0,    0x32,
                                              0,    0,    'c',  'm',  'p',  'f',  0,    0,    0,    0x0A, 0,    1,
                                              0xFF, 0xFF, 0,    0,    0,    0,    0,    0,    0,    0};
  // The 16-byte header copy and the 34 bytes of kMapTail make 50, which is the 0x32 given as the
  // name list's offset. A change to the tail's length has to change that offset too.
  header.SetMapLength(static_cast<std::uint32_t>(H::ResourceForkHeaderView::kSize + sizeof kMapTail));
  // Copied only now, when all four header fields are set, so that both headers agree. It goes
  // through a vector of its own because a vector must not insert a range of itself.
  const std::vector<std::uint8_t> head(fork.begin(), fork.begin() + H::ResourceForkHeaderView::kSize);
  fork.insert(fork.end(), head.begin(), head.end());
  fork.insert(fork.end(), std::begin(kMapTail), std::end(kMapTail));
  return fork;
}

// 150000 bytes give pieces of 65536, 65536 and 18928. Empty data gives no chunks, and an index in
// `stored` past the last piece has no effect.
std::vector<std::vector<std::uint8_t>> DecmpfsChunks(std::span<const std::uint8_t> data,
                                                     const std::vector<std::size_t>& stored) {
  std::vector<std::vector<std::uint8_t>> chunks;
  for (std::size_t at = 0, i = 0; at < data.size(); at += 65536, ++i) {
    const std::span<const std::uint8_t> piece = data.subspan(at, std::min<std::size_t>(65536, data.size() - at));
    chunks.push_back(std::ranges::find(stored, i) != stored.end() ? StoredChunk(piece) : ZlibChunk(piece));
  }
  return chunks;
}

// The C++ standard fixes mt19937's sequence, and the code takes plain remainders instead of a
// library distribution, so a seed gives the same bytes everywhere. The loop overshoots by at most
// 9 bytes (a 9-letter word and a digit from one byte short), within the reserve; the resize cuts
// them off.
std::vector<std::uint8_t> TextBytes(std::size_t size, std::uint32_t seed) {
  static constexpr std::string_view kWords[] = {"disk ", "volume ", "chunk ", "fork ", "catalog ", "node\n",
                                                "extent ", "block ", "header ", "backup ", "resource ", "zlib "};
  std::mt19937 random(seed);
  std::vector<std::uint8_t> out;
  out.reserve(size + 16);
  while (out.size() < size) {
    const std::string_view w = kWords[random() % std::size(kWords)];
    out.insert(out.end(), w.begin(), w.end());
    if (random() % 7 == 0) out.push_back(static_cast<std::uint8_t>('0' + random() % 10));
  }
  out.resize(size);
  return out;
}

namespace {

// A snapshot of the primary header: it does not follow later allocations.
struct VolumeFacts {
  std::uint32_t blockSize = 0;
  std::vector<std::uint8_t> header;
};

VolumeFacts ReadFacts(const fs::path& volume) {
  VolumeFacts f;
  f.header = ReadBytes(volume, H::kVolumeHeaderOffset, H::kVolumeHeaderSize);
  f.blockSize = H::ConstVolumeHeaderView(std::span<const std::uint8_t, 512>(f.header.data(), 512)).BlockSize();
  return f;
}

// The byte ranges of a fork's inline extents in the volume file.
std::vector<std::pair<std::uint64_t, std::uint64_t>> ForkRanges(H::ConstForkDataView fork, std::uint32_t blockSize) {
  // Extents fill the record from the front, so the first one without blocks ends the list. The
  // ranges come in fork order, and joining their bytes gives the fork's content.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  std::uint64_t blocks = 0;
  for (std::size_t e = 0; e < H::kExtentRecordCount && fork.Extent(e).BlockCount(); ++e) {
    ranges.emplace_back(std::uint64_t{fork.Extent(e).StartBlock()} * blockSize,
                        std::uint64_t{fork.Extent(e).BlockCount()} * blockSize);
    blocks += fork.Extent(e).BlockCount();
  }
  // Blocks missing from the sum lie in the extents overflow file. The test is failed, but the
  // inline ranges are still returned.
  if (blocks != fork.TotalBlocks()) ADD_FAILURE() << "a fork with overflow extents: the kit reads inline extents only";
  return ranges;
}

// Blocks for `bytes` (in one run, or two with a used block between), the
// bytes written there, and the extents put into `fork`.
void PlaceFork(const fs::path& volume, std::uint32_t blockSize, std::span<const std::uint8_t> bytes, bool split,
               H::ForkDataView fork, std::uint32_t minBlocks = 0) {
  // Rounds up to whole blocks: 5000 bytes at a block size of 4096 take 2, and a minBlocks of 5
  // makes that 5.
  const auto blocks = std::max(minBlocks, static_cast<std::uint32_t>((bytes.size() + blockSize - 1) / blockSize));
  std::vector<std::uint32_t> runs = {blocks};
  // 5 blocks split into runs of 2 and 3. A single block cannot be split and stays one run.
  if (split && blocks >= 2) runs = {blocks / 2, blocks - blocks / 2};
  std::uint64_t written = 0;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    // AllocateHfsBlocks hands out the first free run that fits, so in one stretch of free space
    // the second run would otherwise follow the first without a gap. This block stays marked used
    // and belongs to no fork.
    if (r) AllocateHfsBlocks(volume, 1);  // a used block between the extents
    const std::uint32_t start = AllocateHfsBlocks(volume, runs[r]);
    // The whole run is written, zeros behind the data, so nothing old shows in the slack. Once the
    // bytes are used up, `n` is 0 and a run is all zeros.
    std::vector<std::uint8_t> padded(std::uint64_t{runs[r]} * blockSize, 0);
    const std::uint64_t n = std::min<std::uint64_t>(padded.size(), bytes.size() - written);
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(written), n, padded.begin());
    WriteBytes(volume, std::uint64_t{start} * blockSize, padded.data(), padded.size());
    written += n;
    // Only the extents of these runs are set, so `fork` has to arrive with the rest of its extent
    // record empty.
    fork.Extent(r).SetStartBlock(start);
    fork.Extent(r).SetBlockCount(runs[r]);
  }
  fork.SetLogicalSize(bytes.size());
  fork.SetTotalBlocks(blocks);
}

// Builds one leaf record, key first and data behind it. The name is stored as UTF-16 units, two
// bytes each, so a 17-unit name adds 34 bytes to the key.
std::vector<std::uint8_t> AttributeRecord(std::uint32_t fileId, const std::u16string& name,
                                          std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> record(H::AttributeKeyView::kNameOffset + 2 * name.size(), 0);
  const auto key = ViewOver<H::AttributeKeyView>(record.data());
  // The key length does not count its own two bytes.
  key.SetKeyLength(static_cast<std::uint16_t>(record.size() - 2));
  key.SetFileId(fileId);
  key.SetNameLength(static_cast<std::uint16_t>(name.size()));
  for (std::size_t i = 0; i < name.size(); ++i)
    H::NameUnits::Store(std::span<std::uint8_t>(record).subspan(H::AttributeKeyView::kNameOffset), i, name[i]);
  record.insert(record.end(), data.begin(), data.end());
  // Records in a node start at even offsets, so an odd length gets a zero byte: 51 becomes 52.
  record.resize((record.size() + 1) / 2 * 2);
  return record;
}

// The stored size is the value's own length, so a padding byte that AttributeRecord adds later is
// not taken for data.
std::vector<std::uint8_t> InlineData(std::span<const std::uint8_t> value) {
  std::vector<std::uint8_t> data(H::AttributeInlineView::kDataOffset, 0);
  const auto v = ViewOver<H::AttributeInlineView>(data.data());
  v.SetRecordType(H::AttributeRecordType::kInlineData);
  v.SetAttrSize(static_cast<std::uint32_t>(value.size()));
  data.insert(data.end(), value.begin(), value.end());
  return data;
}

// Changes the volume as it builds the record: the value goes into newly allocated blocks, in one
// run, and the returned bytes only describe that fork.
std::vector<std::uint8_t> ForkData(const fs::path& volume, std::uint32_t blockSize, std::span<const std::uint8_t> value) {
  std::vector<std::uint8_t> data(H::AttributeForkView::kSize, 0);
  const auto v = ViewOver<H::AttributeForkView>(data.data());
  v.SetRecordType(H::AttributeRecordType::kForkData);
  PlaceFork(volume, blockSize, value, false, v.Fork());
  return data;
}

}  // namespace

// Reads and replaces the allocation file through its first extent alone, which is how MakeHfsPlus
// leaves it. The new size has to hold the old blocks, the new map and one last block.
void GrowHfsPlusSparse(const fs::path& volume, std::uint64_t bytes) {
  std::vector<std::uint8_t> header = ReadBytes(volume, H::kVolumeHeaderOffset, H::kVolumeHeaderSize);
  const H::VolumeHeaderView vh(std::span<std::uint8_t, 512>(header.data(), 512));
  const std::uint32_t blockSize = vh.BlockSize();
  const std::uint64_t oldTotal = vh.TotalBlocks(), total = bytes / blockSize;
  const H::ForkDataView alloc = vh.AllocationFile();
  const std::vector<std::uint8_t> old =
      ReadBytes(volume, std::uint64_t{alloc.Extent(0).StartBlock()} * blockSize, alloc.LogicalSize());
  // One map block covers 8 * blockSize blocks. With 4096-byte blocks that is 32768, so 1 TiB
  // (268435456 blocks) needs 8192 map blocks.
  const std::uint64_t mapBlocks = (total + 8ull * blockSize - 1) / (8ull * blockSize);
  std::vector<std::uint8_t> bitmap(mapBlocks * blockSize, 0);
  // Block 0 is the top bit of byte 0; block 10 is bit 0x20 of byte 1.
  auto set = [&](std::uint64_t b) { bitmap[b / 8] |= static_cast<std::uint8_t>(0x80u >> (b % 8)); };
  for (std::uint64_t b = 0; b < oldTotal; ++b)
    if ((old[b / 8] >> (7 - b % 8)) & 1) set(b);
  // Has to come after the copy above, which brought these bits over as used.
  for (std::uint32_t b = alloc.Extent(0).StartBlock(); b < alloc.Extent(0).StartBlock() + alloc.Extent(0).BlockCount(); ++b)
    bitmap[b / 8] &= static_cast<std::uint8_t>(~(0x80u >> (b % 8)));
  for (std::uint64_t b = oldTotal; b < oldTotal + mapBlocks; ++b) set(b);
  set(total - 1);
  // Counted from the finished map, so the free count agrees with the bits whatever the old header
  // said.
  std::uint64_t used = 0;
  for (std::uint64_t b = 0; b < total; ++b) used += (bitmap[b / 8] >> (7 - b % 8)) & 1;
  // The file grows before anything is written: the map lies behind the old end, and
  // HfsAlternateHeaderOffset below works from the new file size.
  fs::resize_file(volume, total * blockSize);
  WriteBytes(volume, oldTotal * blockSize, bitmap.data(), bitmap.size());
  vh.SetTotalBlocks(static_cast<std::uint32_t>(total));
  vh.SetFreeBlocks(static_cast<std::uint32_t>(total - used));
  std::fill(alloc.ExtentRecord().begin(), alloc.ExtentRecord().end(), 0);
  alloc.SetLogicalSize(bitmap.size());
  alloc.SetTotalBlocks(static_cast<std::uint32_t>(mapBlocks));
  alloc.Extent(0).SetStartBlock(static_cast<std::uint32_t>(oldTotal));
  alloc.Extent(0).SetBlockCount(static_cast<std::uint32_t>(mapBlocks));
  WriteBytes(volume, H::kVolumeHeaderOffset, header.data(), header.size());
  WriteBytes(volume, HfsAlternateHeaderOffset(volume), header.data(), header.size());
}

// Loads the whole catalog file, scans its leaf nodes in file order, lets `edit` change the record
// in memory and writes everything back. An `edit` that changed the catalog on disk itself would
// have its work overwritten. When no record matches, nothing is written.
std::uint32_t PatchHfsRecord(const fs::path& volume, const std::u16string& name,
                                 const std::function<void(std::span<std::uint8_t>)>& edit) {
  const VolumeFacts facts = ReadFacts(volume);
  const H::ConstVolumeHeaderView vh(std::span<const std::uint8_t, 512>(facts.header.data(), 512));
  const auto ranges = ForkRanges(vh.CatalogFile(), facts.blockSize);
  std::vector<std::uint8_t> catalog;
  for (const auto& [at, length] : ranges) {
    const std::vector<std::uint8_t> part = ReadBytes(volume, at, length);
    catalog.insert(catalog.end(), part.begin(), part.end());
  }
  const std::uint16_t nodeSize = ViewOver<H::ConstHeaderRecordView>(catalog.data() + H::kHeaderRecordOffset).NodeSize();
  std::uint32_t found = 0;
  for (std::size_t n = 0; n + 1 <= catalog.size() / nodeSize && !found; ++n) {
    const std::span<std::uint8_t> node(catalog.data() + n * nodeSize, nodeSize);
    const H::NodeView v(node);
    // Index nodes hold keys as well, but a child's node number stands where the record would be.
    if (v.Descriptor().Kind() != H::NodeKind::kLeaf) continue;
    for (std::size_t i = 0; i < v.Descriptor().NumRecords(); ++i) {
      const std::size_t at = v.RecordOffset(i);
      const auto key = ViewOver<H::ConstCatalogKeyView>(node.data() + at);
      // Names are compared unit by unit without case folding, so "A.txt" does not find "a.txt".
      if (key.ParentId() != H::FileId::kRootFolder || key.NameLength() != name.size()) continue;
      const H::NameUnits units(node.subspan(at + H::CatalogKeyView::kNameOffset, 2 * name.size()));
      bool same = true;
      for (std::size_t u = 0; u < name.size(); ++u) same = same && units[u] == name[u];
      // The data start at the even byte behind the key: at offset 14 with a key length of 16, (14
      // + 2 + 16 + 1) / 2 * 2 gives 32.
      const std::size_t dataAt = (at + 2 + key.KeyLength() + 1) / 2 * 2;
      const std::uint16_t type = ViewOver<H::ConstCatalogRecordHeadView>(node.data() + dataAt).RecordType();
      if (!same || (type != H::CatalogRecordType::kFile && type != H::CatalogRecordType::kFolder)) continue;
      edit(node.subspan(dataAt, type == H::CatalogRecordType::kFile ? H::kCatalogFileSize : H::kCatalogFolderSize));
      // File and folder records keep their id at the same offset, so the file view serves both. It
      // is read after `edit` has run.
      found = ViewOver<H::ConstCatalogFileView>(node.data() + dataAt).CatalogId();
      break;
    }
  }
  if (!found) {
    ADD_FAILURE() << "no record of that name in the root folder";
    return 0;
  }
  std::uint64_t done = 0;
  for (const auto& [at, length] : ranges) {
    WriteBytes(volume, at, catalog.data() + done, length);
    done += length;
  }
  return found;
}

// Names are widened to UTF-16 char by char further down, so they have to be ASCII to be found
// again in the catalog.
HfsHandVolume MakeHandHfsPlus(const fs::path& dir, const std::vector<HfsHandFile>& files, std::uint64_t bytes,
                              bool writable) {
  const fs::path tree = dir / "hand-tree";
  fs::create_directories(tree);
  for (const HfsHandFile& f : files) {
    if (f.folder)
      fs::create_directory(tree / f.name);
    else if (!f.symlinkTarget.empty())
      fs::create_symlink(f.symlinkTarget, tree / f.name);
    else
      WriteFile(tree / f.name, f.dataForkBlocks ? std::string() : std::string(f.dataFork.begin(), f.dataFork.end()));
  }
  HfsHandVolume out;
  out.path = dir / "hand.hfs";
  out.blockSize = MakeHfsPlus(out.path, tree, bytes, writable).blockSize;
  fs::remove_all(tree);

  // Holds the record's data without its key; AttributeRecord puts the key in front once the list
  // is sorted.
  struct Attribute {
    std::uint32_t fileId;
    std::u16string name;
    std::vector<std::uint8_t> data;
  };
  std::vector<Attribute> attributes;
  for (const HfsHandFile& f : files) {
    const std::u16string name(f.name.begin(), f.name.end());
    std::vector<std::uint8_t> record;
    // This first call changes nothing: it fetches the id and a copy of the record. Placing forks
    // between the two calls touches other blocks and leaves the catalog as it was.
    const std::uint32_t id = PatchHfsRecord(out.path, name, [&](std::span<std::uint8_t> r) {
      record.assign(r.begin(), r.end());
    });
    if (!id) continue;
    out.ids[f.name] = id;
    if (f.folder) {
      if (f.mode) ViewOver<H::CatalogFolderView>(record.data()).SetFileMode(*f.mode);
    } else {
      const auto view = ViewOver<H::CatalogFileView>(record.data());
      if (f.mode) {
        view.SetFileMode(*f.mode);
        view.SetSpecial(f.special);
      }
      if (f.dataForkBlocks)
        PlaceFork(out.path, out.blockSize, f.dataFork, f.splitDataFork, view.DataFork(), f.dataForkBlocks);
      if (f.compressedFlag) view.SetOwnerFlags(view.OwnerFlags() | 0x20);
      if (!f.resourceFork.empty())
        PlaceFork(out.path, out.blockSize, f.resourceFork, f.splitResourceFork, view.ResourceFork());
    }
    // Folders keep their Finder information at the same place.
    if (std::ranges::any_of(f.finderInfo, [](std::uint8_t b) { return b != 0; }))
      std::ranges::copy(f.finderInfo, record.begin() + H::CatalogFileView::kFileTypeOffset);
    // The copy has the length of the record it came from, so it fits exactly back into its place.
    PatchHfsRecord(out.path, name, [&](std::span<std::uint8_t> r) { std::ranges::copy(record, r.begin()); });
    if (!f.decmpfs.empty()) {
      attributes.push_back({id, u"com.apple.decmpfs",
                            f.decmpfsInFork ? ForkData(out.path, out.blockSize, f.decmpfs) : InlineData(f.decmpfs)});
    }
    for (const auto& [n, value] : f.attributes) attributes.push_back({id, n, InlineData(value)});
    for (const auto& [n, value] : f.forkAttributes) attributes.push_back({id, n, ForkData(out.path, out.blockSize, value)});
  }
  if (attributes.empty()) return out;
  // WriteHfsBTree stores records in the order given, so they are put in key order here: file id,
  // then name by UTF-16 unit. Keys must differ, so "com.apple.decmpfs" must not come both from
  // `decmpfs` and from an attribute map.
  std::ranges::sort(attributes, [](const Attribute& a, const Attribute& b) {
    return a.fileId != b.fileId ? a.fileId < b.fileId : a.name < b.name;
  });
  constexpr std::uint16_t kNodeSize = 4096;
  HfsBTreePlan plan;
  plan.nodeSize = kNodeSize;
  plan.maxKeyLength = H::AttributeKeyView::kMaxKeyLength;
  plan.attributes = H::kBigKeys | H::kVariableIndexKeys;
  std::size_t room = 0;
  for (const Attribute& a : attributes) {
    std::vector<std::uint8_t> record = AttributeRecord(a.fileId, a.name, a.data);
    // The descriptor, the records and an offset each, and the free-space offset.
    const std::size_t need = record.size() + 2;
    // Leaves are filled greedily. An empty 4096-byte node has 4096 - 14 - 2 = 4080 bytes of room,
    // so 40 records of 100 bytes, needing 102 each, fill one. A single record may have at most
    // 4078 bytes.
    if (plan.leaves.empty() || need > room) {
      plan.leaves.emplace_back();
      room = kNodeSize - H::NodeDescriptorView::kSize - 2;
    }
    room -= need;
    plan.leaves.back().push_back(std::move(record));
  }
  // The two extra nodes are the header node and the index node, which a tree of one leaf leaves
  // free. The size is then rounded up to whole blocks because WriteHfsBTree divides it by the
  // block size: 3 leaves take 20480 bytes, or 24576 with 8192-byte blocks.
  plan.fileBytes = (plan.leaves.size() + 2) * std::uint64_t{kNodeSize};
  plan.fileBytes = (plan.fileBytes + out.blockSize - 1) / out.blockSize * out.blockSize;
  WriteHfsBTree(out.path, H::FileId::kAttributesFile, plan);
  return out;
}

}  // namespace testkit
