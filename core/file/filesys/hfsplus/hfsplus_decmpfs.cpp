// Reading compressed files of the HFS+ driver.
#include "core/file/filesys/hfsplus/hfsplus_decmpfs.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/file/filesys/filesys_errors.h"
#include "core/file/filesys/hfsplus/hfsplus_records.h"

namespace hfsplus {

namespace H = Codec::HfsPlus;
using filesys::Corrupted;

namespace {

// Builds the attribute name as a vector of 16-bit units, because the attributes file is searched
// with that type and not with a char16_t string. Going through a string view leaves out the
// terminating NUL, which would otherwise become part of the key.
std::vector<std::uint16_t> DecmpfsName() {
  const std::u16string_view name = kDecmpfsAttributeName;
  return {name.begin(), name.end()};
}

}  // namespace

// Reads straight from the bytes without a size check, so the caller must have made sure that a
// whole header is there, as ClassifyCompression does.
std::uint32_t CompressionType(std::span<const std::uint8_t> header) {
  return Codec::ViewOver<H::ConstDecmpfsHeaderView>(header.data()).CompressionType();
}

std::uint64_t UncompressedSize(std::span<const std::uint8_t> header) {
  return Codec::ViewOver<H::ConstDecmpfsHeaderView>(header.data()).UncompressedSize();
}

std::uint32_t ReadAnyCompressionHeader(HFSPlusDriver& driver, std::span<const std::uint8_t> record,
                                       std::vector<std::uint8_t>& header) {
  // Emptied first, so that each early return of 0 goes with an empty header and the caller never
  // sees bytes of an earlier file.
  header.clear();
  if (!CatalogFile::IsFile(record) || record.size() < H::kCatalogFileSize) return 0;
  const auto file = Codec::ViewOver<H::ConstCatalogFileView>(record.data());
  if (!(file.OwnerFlags() & kOwnerFlagCompressed) || !driver.Metadata().attributes) return 0;
  AttributesFile& attributes = *driver.Metadata().attributes;
  const std::vector<std::uint16_t> name = DecmpfsName();
  std::vector<std::uint8_t> value;
  try {
    value = attributes.GetAttributeForFileIdByName(file.CatalogId(), name);
  } catch (const Common::Error& e) {
    // A flagged file without the attribute counts as an ordinary file; other lookup errors go on
    // to the caller.
    if (IsNotFound(e)) return 0;
    throw;
  }
  const auto head = Codec::ViewAt<H::ConstAttributeRecordHeadView>(std::span<const std::uint8_t>(value));
  if (!head) Corrupted(CORVANE_HERE);
  std::uint64_t length = 0;
  if (head->RecordType() == H::AttributeRecordType::kInlineData) {
    const auto data = Codec::ViewAt<H::ConstAttributeInlineView>(std::span<const std::uint8_t>(value));
    if (!data) Corrupted(CORVANE_HERE);
    length = data->AttrSize();
    // An oversized value means "not a compression header" and not a damaged volume, so the file is
    // treated as an ordinary one.
    if (length > kMaxCompressionHeaderBytes) return 0;
    // The length comes from the disk, so it is compared with the bytes the value really has before
    // iterators are built from it.
    if (value.size() - H::AttributeInlineView::kDataOffset < length) Corrupted(CORVANE_HERE);
    header.assign(value.begin() + H::AttributeInlineView::kDataOffset,
                  value.begin() + static_cast<std::ptrdiff_t>(H::AttributeInlineView::kDataOffset + length));
  } else if (head->RecordType() == H::AttributeRecordType::kForkData) {
    const auto data = Codec::ViewAt<H::ConstAttributeForkView>(std::span<const std::uint8_t>(value));
    if (!data) Corrupted(CORVANE_HERE);
    length = data->Fork().LogicalSize();
    // Checked before the resize below, so a length read from the disk allocates at most
    // kMaxCompressionHeaderBytes.
    if (length == 0 || length > kMaxCompressionHeaderBytes) return 0;
    ExtentsDescriptorArray extents;
    extents.Add(data->Fork().ExtentRecord());
    attributes.GetAttributeDataOverflowExtentsForFileIdByName(file.CatalogId(), name, extents);
    // The record's own extents and those added from the overflow lookup must together give exactly
    // the block count the fork states; otherwise the bytes read could belong to something else.
    if (extents.TotalBlocks() != data->Fork().TotalBlocks()) Corrupted(CORVANE_HERE);
    header.resize(length);
    ReadData(driver, extents, header.data(), 0, length);
  } else {
    return 0;
  }
  // The view is missing when the value is shorter than a header. This check gives later callers
  // their guarantee that type and size can be read.
  const auto fields = Codec::ViewAt<H::ConstDecmpfsHeaderView>(std::span<const std::uint8_t>(header));
  if (!fields || fields->Magic() != H::kDecmpfsMagic) {
    header.clear();
    return 0;
  }
  return static_cast<std::uint32_t>(length);
}

// The size is tested first because CompressionType and UncompressedSize do not check it. A type 3
// header stating 65536 bytes is kDecoded, while one stating 65537 is kNone.
Compression ClassifyCompression(std::span<const std::uint8_t> header) {
  if (header.size() < H::DecmpfsHeaderView::kSize) return Compression::kNone;
  switch (CompressionType(header)) {
    case kCompressionInline:
      return UncompressedSize(header) <= kCompressedChunkBytes ? Compression::kDecoded : Compression::kNone;
    case kCompressionResourceFork: return Compression::kDecoded;
    default: return Compression::kUnsupported;
  }
}

std::uint32_t ReadCompressionHeader(HFSPlusDriver& driver, std::span<const std::uint8_t> record,
                                    std::vector<std::uint8_t>& header) {
  const std::uint32_t length = ReadAnyCompressionHeader(driver, record, header);
  if (length == 0 || ClassifyCompression(header) == Compression::kDecoded) return length;
  header.clear();
  return 0;
}

void ReadData(HFSPlusDriver& driver, const ExtentsDescriptorArray& extents, void* destination, std::uint64_t offset,
              std::uint64_t length) {
  auto* out = static_cast<std::uint8_t*>(destination);
  const std::uint32_t blockSize = driver.BlockSize();
  // Buffers are taken a whole allocation block at a time, so this is the sector count of each
  // request.
  const std::uint64_t perBlock = blockSize / driver.SectorSize();
  while (length > 0) {
    // Splits the range at block borders. With 4096-byte blocks, offset 5000 and length 4000 give
    // block 1, in 904 and a piece of 3192 bytes, then block 2, in 0 and the remaining 808.
    const std::uint64_t block = offset / blockSize;
    const std::uint64_t in = offset % blockSize;
    const std::uint64_t piece = std::min<std::uint64_t>(blockSize - in, length);
    // Must come before the cast to 32 bits below, which would otherwise turn a huge block index
    // into a small valid one.
    if (block >= extents.TotalBlocks()) Corrupted(CORVANE_HERE);
    const BlockArea run = extents.ExtractExtentPartByBlockIndex(static_cast<std::uint32_t>(block));
    if (run.Empty()) Corrupted(CORVANE_HERE);
    const std::uint64_t sector = driver.BlockToSector(run.first);
    // Extents come from the disk, so a block that ends past the last sector, or that maps to
    // sector 0, is refused before the cache is asked for it.
    if (sector == 0 || sector + perBlock > driver.SectorCount()) Corrupted(CORVANE_HERE);
    FileSystemDriver::Buffer b = driver.GetBuffer(sector, perBlock);
    if (b.Bytes().size() < in + piece) filesys::Raise(CORVANE_HERE, Msg::Id::FileReadError);
    std::memcpy(out, b.Data() + in, piece);
    out += piece;
    offset += piece;
    length -= piece;
  }
}

void Uncompress(void* destination, std::uint64_t length, const std::uint8_t* source, std::uint64_t sourceLength) {
  // The next line reads the first byte, so an empty source has to be refused here.
  if (sourceLength == 0) Corrupted(CORVANE_HERE);
  // 0xFF cannot begin a zlib stream, whose first byte has 8 in its low four bits for deflate, so
  // the marker is unambiguous. A stored chunk of 100 bytes takes 101 bytes of source.
  if (source[0] == 0xFF) {
    if (sourceLength != length + 1) Corrupted(CORVANE_HERE);
    if (length) std::memcpy(destination, source + 1, length);
    return;
  }
  // zlib's length types have only 32 bits on some platforms, where the casts below would cut a
  // larger value short.
  if (length > std::numeric_limits<uLongf>::max() || sourceLength > std::numeric_limits<uLong>::max())
    Corrupted(CORVANE_HERE);
  // Goes in as the room in the output and comes back as the bytes written. That is why it is
  // compared with length afterwards: a stream that ends early still returns Z_OK.
  uLongf produced = static_cast<uLongf>(length);
  // zlib wants a place to write even for no output.
  Bytef spare = 0;
  Bytef* out = length ? static_cast<Bytef*>(destination) : &spare;
  if (uncompress(out, &produced, source, static_cast<uLong>(sourceLength)) != Z_OK || produced != length)
    Corrupted(CORVANE_HERE);
}

void LoadCompressedFileMap(HFSPlusDriver& driver, const ExtentsDescriptorArray& extents, std::uint64_t forkSize,
                           std::uint64_t uncompressedSize, CompressedFileMap& map) {
  map.clear();
  if (forkSize <= 3) Corrupted(CORVANE_HERE);
  std::uint8_t head[H::ResourceForkHeaderView::kDataOffsetOffset + 4];
  ReadData(driver, extents, head, 0, sizeof head);
  // The table begins 4 bytes past the data offset in the fork's header. The same position is the
  // base for the chunk offsets below.
  const std::uint64_t tableStart = std::uint64_t{Codec::ViewOver<H::ConstResourceForkHeaderView>(head).DataOffset()} + 4;
  // Rounds up to whole chunks: 70000 bytes give 1 + 1 = 2, 131072 give 2 and 0 give 0.
  const std::uint64_t count = uncompressedSize / kCompressedChunkBytes + (uncompressedSize % kCompressedChunkBytes != 0);
  // The table (its count and an entry per chunk) must lie inside the fork;
  // the fork's size was checked against its blocks, so nothing is allocated
  // for a count the disk cannot hold.
  constexpr std::uint64_t kEntry = H::DecmpfsChunkEntryView::kSize;
  constexpr std::uint64_t kHead = H::DecmpfsChunkTableHeadView::kSize;
  // The order matters: the first test keeps forkSize - tableStart from wrapping, and the second,
  // by dividing, keeps count * kEntry from overflowing in the third.
  if (tableStart > forkSize || count > (forkSize - tableStart) / kEntry ||
      forkSize - tableStart - count * kEntry < kHead)
    Corrupted(CORVANE_HERE);
  std::vector<std::uint8_t> table(kHead + count * kEntry);
  ReadData(driver, extents, table.data(), tableStart, table.size());
  if (Codec::ViewOver<H::ConstDecmpfsChunkTableHeadView>(table.data()).Count() != count) Corrupted(CORVANE_HERE);
  map.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const auto entry = Codec::ViewOver<H::ConstDecmpfsChunkEntryView>(table.data() + kHead + i * kEntry);
    // Turns the entry's offset into one from the start of the fork, as ReadData expects: with the
    // table at 260, an entry offset of 20 becomes 280.
    const std::uint64_t offset = tableStart + entry.Offset();
    const std::uint32_t size = entry.Size();
    // The size limit also protects Read, which loads a chunk into a buffer of
    // kMaxCompressedChunkBytes.
    if (offset > std::numeric_limits<std::uint32_t>::max() || size == 0 || size > kMaxCompressedChunkBytes ||
        offset + size > forkSize)
      Corrupted(CORVANE_HERE);
    map.push_back({offset, size});
  }
}

ExtentsDescriptorArray ResourceForkExtents(HFSPlusDriver& driver, std::span<const std::uint8_t> record) {
  if (!CatalogFile::IsFile(record) || record.size() < H::kCatalogFileSize) Corrupted(CORVANE_HERE);
  const auto file = Codec::ViewOver<H::ConstCatalogFileView>(record.data());
  const auto fork = file.ResourceFork();
  ExtentsDescriptorArray extents;
  extents.Add(fork.ExtentRecord());
  // The overflow lookup is needed only when the extents in the record itself do not cover the
  // fork.
  if (extents.TotalBlocks() < fork.TotalBlocks())
    driver.Metadata().extents->ExtentsForFile(file.CatalogId(), H::ForkType::kResource, extents);
  if (extents.TotalBlocks() != fork.TotalBlocks()) Corrupted(CORVANE_HERE);
  if (fork.LogicalSize() > extents.TotalBlocks() * driver.BlockSize()) Corrupted(CORVANE_HERE);
  return extents;
}

CompressedContent::CompressedContent(HFSPlusDriver& driver, std::span<const std::uint8_t> record,
                                     std::span<const std::uint8_t> header)
    : driver_(driver), uncompressedSize_(UncompressedSize(header)) {
  // Type 3 is decoded here in one go from the bytes behind the header. Marking chunk 0 as cached
  // lets Read serve it without the chunk map, which stays empty.
  if (CompressionType(header) == kCompressionInline) {
    if (uncompressedSize_ > kCompressedChunkBytes) Corrupted(CORVANE_HERE);
    constexpr std::size_t kHead = H::DecmpfsHeaderView::kSize;
    chunkBuffer_.resize(uncompressedSize_);
    Uncompress(chunkBuffer_.data(), uncompressedSize_, header.data() + kHead, header.size() - kHead);
    cachedChunk_ = 0;
    return;
  }
  if (CompressionType(header) != kCompressionResourceFork) filesys::Unsupported(CORVANE_HERE);
  extents_ = ResourceForkExtents(driver_, record);
  // ResourceForkExtents has already checked that the record is a file record of full size, so this
  // view must come after that call.
  const std::uint64_t forkSize = Codec::ViewOver<H::ConstCatalogFileView>(record.data()).ResourceFork().LogicalSize();
  LoadCompressedFileMap(driver_, extents_, forkSize, uncompressedSize_, chunkMap_);
  chunkBuffer_.resize(std::min<std::uint64_t>(uncompressedSize_, kCompressedChunkBytes));
}

// Copies from the cached chunk and decodes another one when the offset leaves it. Reading 10 bytes
// at offset 65530 takes 6 from chunk 0 and 4 from chunk 1. A read at or past the end succeeds with
// done at 0.
void CompressedContent::Read(void* buffer, std::uint64_t offset, std::uint32_t count, std::uint32_t& done) {
  if (!buffer) filesys::Raise(CORVANE_HERE, Msg::Id::FileReadError);
  done = 0;
  if (offset >= uncompressedSize_ || count == 0) return;
  const std::uint64_t wanted = std::min<std::uint64_t>(count, uncompressedSize_ - offset);
  auto* out = static_cast<std::uint8_t*>(buffer);
  while (done < wanted) {
    const std::uint64_t chunk = offset / kCompressedChunkBytes;
    if (static_cast<std::int64_t>(chunk) != cachedChunk_) {
      if (chunk >= chunkMap_.size()) Corrupted(CORVANE_HERE);
      const CompressedChunk& c = chunkMap_[chunk];
      compressed_.resize(kMaxCompressedChunkBytes);
      ReadData(driver_, extents_, compressed_.data(), c.offset, c.size);
      // The last chunk holds what is left: for 70000 bytes, 69999 % 65536 + 1 = 4464. Subtracting
      // 1 first makes an exact multiple such as 131072 give 65536 and not 0.
      const std::uint64_t length =
          chunk + 1 == chunkMap_.size() ? (uncompressedSize_ - 1) % kCompressedChunkBytes + 1 : kCompressedChunkBytes;
      // A failed decode leaves no chunk cached, so the next read tries again.
      cachedChunk_ = -1;
      Uncompress(chunkBuffer_.data(), length, compressed_.data(), c.size);
      cachedChunk_ = static_cast<std::int64_t>(chunk);
    }
    const std::uint64_t at = offset % kCompressedChunkBytes;
    const std::uint64_t n = std::min<std::uint64_t>(kCompressedChunkBytes - at, wanted - done);
    std::memcpy(out + done, chunkBuffer_.data() + at, n);
    done += static_cast<std::uint32_t>(n);
    offset += n;
  }
}

}  // namespace hfsplus
