// Chunked compressed resources and WOF-compressed files. A file compressed by
// the Windows Overlay Filter carries a 24-byte reparse point (tag 0x80000017)
// naming the algorithm and keeps its compressed bytes in the $DATA stream
// "WofCompressedData". That stream, like a compressed WIM resource, is a
// chunked resource: a table of chunk starts, then independently compressed
// chunks; a chunk stored as long as its data is kept as is. ResourceReader
// presents such a resource as a readable file, AttributeToRiFileWrapper any
// attribute.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/common/error.h"
#include "core/file/file.h"
#include "core/file/filesys/ntfs/ntfs_xpress.h"

namespace ntfs {

class Attribute;

inline constexpr std::uint32_t kReparseTagWof = 0x80000017;
inline constexpr std::uint32_t kWofReparseBytes = 24;
inline constexpr std::uint32_t kWofFileProvider = 2;
inline constexpr std::uint32_t kWofFileProviderVersion = 1;
// WOF file-provider algorithms; LZX is not read.
inline constexpr std::uint32_t kWofXpress4k = 0;
inline constexpr std::uint32_t kWofLzx = 1;
inline constexpr std::uint32_t kWofXpress8k = 2;
inline constexpr std::uint32_t kWofXpress16k = 3;
// The name of the stream that holds a WOF file's compressed data.
inline constexpr char16_t kWofStreamName[] = u"WofCompressedData";

struct WofProviderData {
  std::uint32_t algorithm = 0;
  std::uint32_t chunkSize = 0;
};

// Checks the WOF reparse data of a $REPARSE_POINT attribute; 0x40021 (thrown)
// for anything but the file provider with an XPRESS algorithm.
WofProviderData GetWofFileProviderData(Attribute& reparse);

// Reads exactly `destination.size()` bytes of `file` at `offset`; the file's
// error (0x40002 on a short read) is the result.
Common::Error ReadExactAt(ri_file& file, std::uint64_t offset, std::span<std::uint8_t> destination);

// Reads `length` bytes of an attribute's data at `position` into `destination`
// (cut at the data size): a cached head up to the first sector boundary, the
// aligned middle with ReadNoCache straight into the caller's buffer, a cached
// tail. Returns the bytes read. Attribute errors are thrown.
std::uint64_t ReadAttributeAligned(std::uint8_t* destination, Attribute& attribute, std::uint64_t position,
                                   std::uint64_t length, std::uint32_t sectorSize, std::uint32_t clusterSize);

// A readable file with a position of its own. Seeks to before the start, or
// beyond what a signed 64-bit seek can name, record 0x40005 and leave the
// position; SeekEnd counts from EndOfData.
class PositionedFile : public ri_file {
 public:
  std::uint64_t SeekSet(std::int64_t offset) override;
  std::uint64_t SeekCurrent(std::int64_t offset) override;
  std::uint64_t SeekEnd(std::int64_t offset) override;

 protected:
  // The size; false with the error recorded when it cannot be had.
  virtual bool EndOfData(std::uint64_t& end) = 0;
  std::uint64_t position_ = 0;

 private:
  std::uint64_t Seek(std::uint64_t base, std::int64_t offset);
};

// A chunked resource of `uncompressedSize` bytes stored in `storedSize` bytes
// at `offset` of an underlying file.
class ResourceReader : public PositionedFile {
 public:
  ResourceReader(std::uint64_t uncompressedSize, std::uint64_t storedSize, std::uint64_t offset,
                 std::unique_ptr<WofDecompressor> decompressor, std::shared_ptr<ri_file> file);

  // Checks the arguments against each other and the underlying file and
  // reads the chunk table.
  Common::Error Init();

  using i_file::Read;
  void Read(void* buffer, std::uint32_t count, std::uint32_t& done) override;

  std::uint64_t ChunkCount() const { return chunkCount_; }

  // The start of chunk `index` from the resource's start; false when the
  // table entry lies outside [table end, stored size).
  bool GetChunkOffset(std::uint64_t index, std::uint64_t& offset) const;
  // Decodes chunk `index` (its uncompressed length is destination.size()).
  Common::Error ReadUnpackChunk(std::uint64_t index, std::span<std::uint8_t> destination);

 private:
  bool EndOfData(std::uint64_t& end) override;
  Common::Error ReadChunks(std::uint8_t* buffer, std::uint64_t length);

  std::uint64_t uncompressedSize_;
  std::uint64_t storedSize_;
  std::uint64_t offset_;
  std::unique_ptr<WofDecompressor> decompressor_;
  std::shared_ptr<ri_file> file_;
  std::uint32_t chunkSize_ = 0;
  std::uint64_t chunkCount_ = 0;
  std::uint64_t tableBytes_ = 0;
  std::vector<std::uint64_t> table_;
};

// Makes and initialises a reader; on success `reader` receives it.
Common::Error MakeResourceReader(std::uint64_t uncompressedSize, std::uint64_t storedSize, std::uint64_t offset,
                                 std::unique_ptr<WofDecompressor> decompressor, std::shared_ptr<ri_file> file,
                                 std::unique_ptr<ResourceReader>& reader);

// An attribute's data as a readable file. The attribute is not owned: the
// file object that made the wrapper keeps it alive.
class AttributeToRiFileWrapper : public PositionedFile {
 public:
  AttributeToRiFileWrapper(Attribute& attribute, std::uint32_t sectorSize, std::uint32_t clusterSize)
      : attribute_(attribute), sectorSize_(sectorSize), clusterSize_(clusterSize) {}

  using i_file::Read;
  void Read(void* buffer, std::uint32_t count, std::uint32_t& done) override;

 private:
  bool EndOfData(std::uint64_t& end) override;
  Attribute& attribute_;
  std::uint32_t sectorSize_;
  std::uint32_t clusterSize_;
};

// The reader of a WOF file: `reparse` its $REPARSE_POINT, `stream` its
// "WofCompressedData" stream, `fileSize` the size of its unnamed $DATA.
// Errors are thrown: 0x40021 for unsupported reparse data, 0x4000D (with the
// reader's error as cause) when the stream does not form a resource.
std::unique_ptr<ResourceReader> GetWofResourceReader(Attribute& reparse, Attribute& stream, std::uint64_t fileSize,
                                                     std::uint32_t sectorSize, std::uint32_t clusterSize);

}  // namespace ntfs
