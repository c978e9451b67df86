/*
 * Presents the contents of a WOF-compressed file as a seekable file, unpacking chunks as they are
 * read. GetWofResourceReader checks the reparse data for the chunk size, wraps the compressed
 * stream as a file and builds a ResourceReader over it. Init validates the sizes and loads the
 * chunk table, and must succeed before the first Read, which turns the current position into chunk
 * numbers and those into stored ranges. Functions working on attributes raise their errors, while
 * the file classes keep them in the file's error state and the helpers between return them.
 */
#include "core/file/filesys/ntfs/ntfs_wof.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/codec/ntfs/ntfs_codec.h"
#include "core/file/filesys/filesys_errors.h"
#include "core/file/filesys/ntfs/ntfs_attribute.h"

namespace ntfs {

namespace {

// Seeks take a signed 64-bit offset, so no position above this can be passed to SeekSet.
constexpr std::uint64_t kMaxSeek = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
// Largest piece handed to one i_file::Read.
constexpr std::uint32_t kReadPiece = 0x40000000;

// Divides instead of masking, so the unit need not be a power of two, but it must not be zero:
// 1000 with unit 512 gives 1511 / 512 = 2, so 1024.
constexpr std::uint64_t RoundUp(std::uint64_t value, std::uint64_t unit) { return (value + unit - 1) / unit * unit; }

// The new position of a seek from `base`, or false when it would be negative
// or beyond what a signed 64-bit seek can name.
bool SeekTarget(std::uint64_t base, std::int64_t offset, std::uint64_t& target) {
  if (offset < 0) {
    // Negating the lowest 64-bit value would overflow, so one is added before the negation and
    // again after it: -5 becomes 4, then 5.
    const std::uint64_t back = static_cast<std::uint64_t>(-(offset + 1)) + 1;
    if (back > base) return false;
    target = base - back;
    return true;
  }
  // The min keeps the subtraction from wrapping when base is already above kMaxSeek.
  if (static_cast<std::uint64_t>(offset) > kMaxSeek - std::min(base, kMaxSeek)) return false;
  target = base + static_cast<std::uint64_t>(offset);
  return true;
}

}  // namespace

WofProviderData GetWofFileProviderData(Attribute& reparse) {
  // The exact size is required up front, so the fixed buffer below holds the whole value.
  if (reparse.Size() != kWofReparseBytes) filesys::Raise(CORVANE_HERE, Msg::Id::FileReparseNotSupported);
  std::uint8_t data[kWofReparseBytes];
  if (reparse.Read(0, sizeof data, data) != sizeof data) filesys::Raise(CORVANE_HERE, Msg::Id::FileReparseNotSupported);
  const auto head = Codec::ViewOver<Codec::Ntfs::ConstWofFileReparseView>(data);
  // The data length in a reparse point leaves out its 8-byte header of tag, length and reserved
  // field.
  if (head.Tag() != kReparseTagWof || head.DataLength() != kWofReparseBytes - 8 || head.Provider() != kWofFileProvider ||
      head.ProviderVersion() != kWofFileProviderVersion) {
    filesys::Raise(CORVANE_HERE, Msg::Id::FileReparseNotSupported);
  }
  WofProviderData result;
  result.algorithm = head.Algorithm();
  switch (result.algorithm) {
    case kWofXpress4k: result.chunkSize = 0x1000; break;
    case kWofXpress8k: result.chunkSize = 0x2000; break;
    case kWofXpress16k: result.chunkSize = 0x4000; break;
    default: filesys::Raise(CORVANE_HERE, Msg::Id::FileReparseNotSupported);  // LZX and unknown algorithms
  }
  return result;
}

// Fills the whole destination or returns an error, and moves the file's position. An error the
// file already had is returned without a read.
Common::Error ReadExactAt(ri_file& file, std::uint64_t offset, std::span<std::uint8_t> destination) {
  if (file.Failed()) return file.LastError();
  if (offset > kMaxSeek) return MakeFileError(CORVANE_HERE, Msg::Id::FileSeekError);
  // A failed seek shows in the file's state: the loop is then skipped and the last line returns
  // the error.
  file.SeekSet(static_cast<std::int64_t>(offset));
  std::size_t at = 0;
  while (!file.Failed() && at < destination.size()) {
    const auto want = static_cast<std::uint32_t>(std::min<std::size_t>(destination.size() - at, kReadPiece));
    std::uint32_t done = 0;
    file.Read(destination.data() + at, want, done);
    if (file.Failed()) break;
    // A short read is continued, but one of zero bytes would repeat forever, so it counts as the
    // end of the data.
    if (done == 0) return MakeFileError(CORVANE_HERE, Msg::Id::FileEndOfFile);
    at += done;
  }
  return file.LastError();
}

// Splits a read into a cached head up to a sector boundary, an uncached middle and a cached tail.
// With 512-byte sectors, 4096-byte clusters, position 1000 and length 10000 inside the data, the
// head is 24 bytes. If the buffer is aligned at the middle, that runs from 1024 to 8192 and the
// tail has 2808 bytes; otherwise it runs to 10752 and the tail has 248.
std::uint64_t ReadAttributeAligned(std::uint8_t* destination, Attribute& attribute, std::uint64_t position,
                                   std::uint64_t length, std::uint32_t sectorSize, std::uint32_t clusterSize) {
  const std::uint64_t size = attribute.Size();
  if (position >= size) return 0;
  // Clamping by subtraction keeps position + length from wrapping, here and in the end computed
  // below.
  length = std::min(length, size - position);
  if (length == 0) return 0;
  const std::uint64_t sector = sectorSize, cluster = clusterSize;
  const std::uint64_t head = RoundUp(position, sector) - position;
  if (length < head) return attribute.Read(position, length, destination);
  // The uncached middle starts on a sector of the data and ends at the data's
  // end rounded down to a sector, or to a cluster when the caller's buffer is
  // sector-aligned at the middle's start but the end is not.
  const std::uint64_t end = position + length;
  // This tests the memory address where the middle will land, not the position in the data.
  const bool bufferAligned = reinterpret_cast<std::uintptr_t>(destination + head) % sector == 0;
  const std::uint64_t endUnit = bufferAligned && end % sector != 0 ? cluster : sector;
  const std::uint64_t middleEnd = end / endUnit * endUnit;
  // No whole unit lies between the head and the end, so one cached read does it all.
  if (position + head >= middleEnd) return attribute.Read(position, length, destination);

  std::uint64_t done = 0;
  if (head > 0) {
    done = attribute.Read(position, head, destination);
    // Going on after a short head would leave a gap in the buffer that the returned count could
    // not express.
    if (done < head) return done;
  }
  const std::uint64_t middle = middleEnd - (position + head);
  const std::uint64_t got = attribute.ReadNoCache(position + head, middle, destination + head);
  done += std::min(got, middle);
  // The tail is read only after a complete middle, for the same reason.
  if (got >= middle && end > middleEnd) done += attribute.Read(middleEnd, end - middleEnd, destination + (middleEnd - position));
  return done;
}

// ---------------------------------------------------------------------------
// Positioned files

std::uint64_t PositionedFile::Seek(std::uint64_t base, std::int64_t offset) {
  // A failed file or an impossible target leaves the position as it was. A target past the end of
  // the data is accepted; reads there give zero bytes.
  if (Failed()) return position_;
  std::uint64_t target = 0;
  if (!SeekTarget(base, offset, target)) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileSeekError);
    return position_;
  }
  position_ = target;
  return position_;
}

std::uint64_t PositionedFile::SeekSet(std::int64_t offset) { return Seek(0, offset); }
std::uint64_t PositionedFile::SeekCurrent(std::int64_t offset) { return Seek(position_, offset); }
std::uint64_t PositionedFile::SeekEnd(std::int64_t offset) {
  std::uint64_t end = 0;
  // When EndOfData returns false it has already recorded the error.
  if (Failed() || !EndOfData(end)) return position_;
  return Seek(end, offset);
}

// ---------------------------------------------------------------------------
// Chunked resources

ResourceReader::ResourceReader(std::uint64_t uncompressedSize, std::uint64_t storedSize, std::uint64_t offset,
                               std::unique_ptr<WofDecompressor> decompressor, std::shared_ptr<ri_file> file)
    : uncompressedSize_(uncompressedSize),
      storedSize_(storedSize),
      offset_(offset),
      decompressor_(std::move(decompressor)),
      file_(std::move(file)) {}

Common::Error ResourceReader::Init() {
  // Equal sizes mean the data is stored as is. A decompressor must be given exactly when the sizes
  // differ.
  const bool compressed = uncompressedSize_ != storedSize_;
  if (compressed != (decompressor_ != nullptr) || !file_)
    return MakeFileError(CORVANE_HERE, Msg::Id::FileInvalidArgument);
  if (!compressed) return Common::Error();
  chunkSize_ = decompressor_->ChunkSize();
  // One Huffman table covers at most 65536 bytes, and every writer uses a
  // power of two from 4096: other sizes are damage, not data to decode.
  if (!IsSupportedChunkSize(chunkSize_) || uncompressedSize_ == 0)
    return MakeFileError(CORVANE_HERE, Msg::Id::FileCorrupted);
  const std::uint64_t fileSize = file_->GetSize();
  if (file_->Failed()) return file_->LastError();
  // Compared by subtraction, since offset_ + storedSize_ could wrap.
  if (offset_ > fileSize || storedSize_ > fileSize - offset_)
    return MakeFileError(CORVANE_HERE, Msg::Id::FileCorrupted);

  // Rounds up without overflow, relying on the non-zero size checked above: 10000 bytes in chunks
  // of 4096 give 9999 / 4096 + 1 = 3.
  chunkCount_ = (uncompressedSize_ - 1) / chunkSize_ + 1;
  const std::uint64_t entryBytes = Codec::Ntfs::WofChunkEntrySize(uncompressedSize_);
  // The first chunk has no entry because it starts right behind the table. Three chunks with
  // 4-byte entries make a table of 8 bytes.
  tableBytes_ = (chunkCount_ - 1) * entryBytes;
  // The table lies inside the stored bytes, with room for the first chunk
  // after it: checked before anything is allocated from these figures.
  if (tableBytes_ >= storedSize_) return MakeFileError(CORVANE_HERE, Msg::Id::FileCorrupted);
  // A single chunk needs no table.
  if (tableBytes_ == 0) return Common::Error();
  std::vector<std::uint8_t> raw(tableBytes_);
  if (Common::Error e = ReadExactAt(*file_, offset_, raw); e.HasError()) return e;
  table_.resize(chunkCount_ - 1);
  for (std::uint64_t i = 0; i + 1 < chunkCount_; ++i) {
    table_[i] = Codec::Ntfs::WofChunkStart(raw, static_cast<std::size_t>(i), static_cast<std::size_t>(entryBytes));
  }
  return Common::Error();
}

// Offsets count from the start of the resource. The index one past the last chunk gives the end of
// the stored bytes, so a chunk's end is simply the start of the next.
bool ResourceReader::GetChunkOffset(std::uint64_t index, std::uint64_t& offset) const {
  if (index == 0) {
    offset = tableBytes_;
    return true;
  }
  if (index >= chunkCount_) {
    offset = storedSize_;
    return true;
  }
  const std::uint64_t entry = table_[index - 1];
  // Entries count from the end of the table: with a table of 8 bytes, an entry of 3000 means
  // offset 3008. Init has made sure that the subtraction stays above zero.
  if (entry >= storedSize_ - tableBytes_) return false;
  offset = entry + tableBytes_;
  return true;
}

// The destination must be exactly the chunk's uncompressed size, as its length decides below
// whether the chunk was stored as is.
Common::Error ResourceReader::ReadUnpackChunk(std::uint64_t index, std::span<std::uint8_t> destination) {
  if (index >= chunkCount_) return MakeFileError(CORVANE_HERE, Msg::Id::FileInvalidArgument);
  std::uint64_t start = 0, end = 0;
  if (!GetChunkOffset(index, start) || !GetChunkOffset(index + 1, end))
    return MakeFileError(CORVANE_HERE, Msg::Id::FileCorrupted);
  // Chunks follow one another; a stored chunk is never longer than the chunk
  // size (it would have been kept as is), which also bounds the buffer.
  if (end <= start || end - start > chunkSize_) return MakeFileError(CORVANE_HERE, Msg::Id::FileCorrupted);
  const std::uint64_t stored = end - start;
  if (stored == destination.size()) return ReadExactAt(*file_, offset_ + start, destination);
  std::vector<std::uint8_t> packed(stored);
  if (Common::Error e = ReadExactAt(*file_, offset_ + start, packed); e.HasError()) return e;
  if (!decompressor_->Decompress(packed, destination)) return MakeFileError(CORVANE_HERE, Msg::Id::FileCorrupted);
  return Common::Error();
}

// Needs a length above zero and a position inside the data. With 4096-byte chunks, 10000 bytes in
// all, position 4000 and length 5000, it takes the last 96 bytes of chunk 0, all of chunk 1 and
// the first 808 of chunk 2.
Common::Error ResourceReader::ReadChunks(std::uint8_t* buffer, std::uint64_t length) {
  const std::uint64_t c = chunkSize_;
  const std::uint64_t start = position_, end = position_ + length;
  const std::uint64_t first = start / c;
  const std::uint64_t last = std::min(chunkCount_ - 1, (end - 1) / c);
  std::vector<std::uint8_t> scratch;
  for (std::uint64_t i = first; i <= last; ++i) {
    // The last chunk holds the remainder, 1808 of 10000 bytes. Subtracting one first and adding it
    // back gives a full 4096, not 0, when the size is an exact multiple.
    const std::uint64_t chunkBytes = i == chunkCount_ - 1 ? (uncompressedSize_ - 1) % c + 1 : c;
    const std::uint64_t from = i == first ? start % c : 0;
    const std::uint64_t to = std::min(i == last ? (end - 1) % c + 1 : chunkBytes, chunkBytes);
    if (from >= to) break;
    // A wholly wanted chunk is unpacked straight into the caller's buffer. A partly wanted one
    // goes through scratch, because a chunk can only be unpacked in full.
    if (from == 0 && to == chunkBytes) {
      if (Common::Error e = ReadUnpackChunk(i, {buffer, chunkBytes}); e.HasError()) return e;
    } else {
      scratch.resize(chunkBytes);
      if (Common::Error e = ReadUnpackChunk(i, scratch); e.HasError()) return e;
      std::memcpy(buffer, scratch.data() + from, to - from);
    }
    buffer += to - from;
    // Advanced chunk by chunk, so that after an error Read can still report the chunks before it.
    position_ += to - from;
  }
  return Common::Error();
}

void ResourceReader::Read(void* buffer, std::uint32_t count, std::uint32_t& done) {
  done = 0;
  // Reading at or past the end gives zero bytes and no error.
  if (Failed() || position_ >= uncompressedSize_ || count == 0) return;
  const std::uint64_t length = std::min<std::uint64_t>(count, uncompressedSize_ - position_);
  const std::uint64_t start = position_;
  Common::Error e;
  if (!decompressor_) {
    // A stored resource is not checked against the file at Init: its offset
    // may still be one no position of the file can reach.
    if (offset_ > kMaxSeek - std::min(position_, kMaxSeek)) {
      RecordFileError(*this, CORVANE_HERE, Msg::Id::FileSeekError);
      return;
    }
    e = ReadExactAt(*file_, offset_ + position_, {static_cast<std::uint8_t*>(buffer), length});
    if (e.IsOk()) position_ += length;
  } else {
    e = ReadChunks(static_cast<std::uint8_t*>(buffer), length);
  }
  // Taken from the position, so it can be above zero even when an error is recorded next.
  done = static_cast<std::uint32_t>(position_ - start);
  if (e.HasError()) SetError(std::move(e));
}

bool ResourceReader::EndOfData(std::uint64_t& end) {
  end = uncompressedSize_;
  return true;
}

Common::Error MakeResourceReader(std::uint64_t uncompressedSize, std::uint64_t storedSize, std::uint64_t offset,
                                 std::unique_ptr<WofDecompressor> decompressor, std::shared_ptr<ri_file> file,
                                 std::unique_ptr<ResourceReader>& reader) {
  auto made = std::make_unique<ResourceReader>(uncompressedSize, storedSize, offset, std::move(decompressor),
                                               std::move(file));
  // On failure the caller's reader is left untouched.
  if (Common::Error e = made->Init(); e.HasError()) return e;
  reader = std::move(made);
  return Common::Error();
}

// ---------------------------------------------------------------------------
// Attributes as files

void AttributeToRiFileWrapper::Read(void* buffer, std::uint32_t count, std::uint32_t& done) {
  // Attributes raise their errors, but a file reports through its state, so they are caught and
  // recorded here.
  done = 0;
  if (Failed()) return;
  try {
    const std::uint64_t got = ReadAttributeAligned(static_cast<std::uint8_t*>(buffer), attribute_, position_, count,
                                                   sectorSize_, clusterSize_);
    done = static_cast<std::uint32_t>(std::min<std::uint64_t>(got, count));
    position_ += done;
  } catch (const Common::Error& e) {
    SetError(e);
  }
}

bool AttributeToRiFileWrapper::EndOfData(std::uint64_t& end) {
  try {
    end = attribute_.Size();
    return true;
  } catch (const Common::Error& e) {
    SetError(e);
    return false;
  }
}

std::unique_ptr<ResourceReader> GetWofResourceReader(Attribute& reparse, Attribute& stream, std::uint64_t fileSize,
                                                     std::uint32_t sectorSize, std::uint32_t clusterSize) {
  const WofProviderData provider = GetWofFileProviderData(reparse);
  auto wrapper = std::make_shared<AttributeToRiFileWrapper>(stream, sectorSize, clusterSize);
  std::unique_ptr<ResourceReader> reader;
  // The resource fills the whole stream, so its chunk table starts at offset 0.
  if (Common::Error e = MakeResourceReader(fileSize, stream.Size(), 0, CreateXpressDecompressor(provider.chunkSize),
                                           wrapper, reader);
      e.HasError()) {
    // Whatever stopped Init, a read error included, is raised as FileCorrupted with the first
    // error passed along.
    filesys::Raise(CORVANE_HERE, Msg::Id::FileCorrupted, e);
  }
  return reader;
}

}  // namespace ntfs
