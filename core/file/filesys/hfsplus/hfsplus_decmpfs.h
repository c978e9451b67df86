// Files whose content is stored compressed (flagged in their BSD owner flags,
// with a "com.apple.decmpfs" attribute that starts with a compression
// header): the header's checks, the chunk table of a file compressed into
// its resource fork, and the decoding of the zlib chunks. Two compression
// types are read: 3 (the data follows the header inside the attribute) and
// 4 (the data lies in the resource fork in chunks of 64 KiB of output).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/file/filesys/hfsplus/hfsplus.h"

namespace hfsplus {

// The BSD owner flag of a compressed file.
inline constexpr std::uint8_t kOwnerFlagCompressed = 0x20;
// The largest attribute value taken as a compression header.
inline constexpr std::uint32_t kMaxCompressionHeaderBytes = 3802;
// Bytes of output per chunk; a stored chunk is one byte longer than its data.
inline constexpr std::uint32_t kCompressedChunkBytes = 65536;
inline constexpr std::uint32_t kMaxCompressedChunkBytes = kCompressedChunkBytes + 1;
inline constexpr std::uint32_t kCompressionInline = 3;
inline constexpr std::uint32_t kCompressionResourceFork = 4;
// The name of the attribute that holds the compression header.
inline constexpr char16_t kDecmpfsAttributeName[] = u"com.apple.decmpfs";

// A chunk of a type-4 file: where its compressed bytes lie in the resource
// fork, and how many there are.
struct CompressedChunk {
  std::uint64_t offset = 0;
  std::uint32_t size = 0;
};
using CompressedFileMap = std::vector<CompressedChunk>;

// The compression header of a file record, whatever its compression type:
// its length, or 0 when the record is not flagged compressed, the volume has
// no attributes file, the attribute is missing, not a value of 16 to 3802
// bytes, or lacks the magic. `header` gets the bytes. A fork attribute whose
// blocks do not add up is 0x4000D; lookup failures other than "not found"
// pass through.
std::uint32_t ReadAnyCompressionHeader(HFSPlusDriver& driver, std::span<const std::uint8_t> record,
                                       std::vector<std::uint8_t>& header);
// The same, but only headers this driver decodes count (type 3 with at most
// 65536 bytes of output, or type 4); every other file is an ordinary one.
std::uint32_t ReadCompressionHeader(HFSPlusDriver& driver, std::span<const std::uint8_t> record,
                                    std::vector<std::uint8_t>& header);
// The header's type and output size (the header holds at least 16 bytes).
std::uint32_t CompressionType(std::span<const std::uint8_t> header);
std::uint64_t UncompressedSize(std::span<const std::uint8_t> header);

// What a header from ReadAnyCompressionHeader makes of its file: none (no
// header, or a type-3 header with more than 65536 bytes of output: an
// ordinary file), one this driver decodes, or one compressed by a method it
// does not decode, whose data fork does not hold its bytes either.
enum class Compression { kNone, kDecoded, kUnsupported };
Compression ClassifyCompression(std::span<const std::uint8_t> header);

// Loads and checks the chunk table of a type-4 file from its resource fork:
// one chunk per 64 KiB of output, each of 1 to 65537 bytes inside the fork.
// Anything else is 0x4000D.
void LoadCompressedFileMap(HFSPlusDriver& driver, const ExtentsDescriptorArray& extents, std::uint64_t forkSize,
                           std::uint64_t uncompressedSize, CompressedFileMap& map);

// Copies `length` bytes of a fork from `offset` through the driver's cache;
// bytes outside the fork's blocks are 0x4000D.
void ReadData(HFSPlusDriver& driver, const ExtentsDescriptorArray& extents, void* destination, std::uint64_t offset,
              std::uint64_t length);

// Decodes one chunk into exactly `length` bytes: a first byte 0xFF stores
// the bytes behind it (length + 1 in all), anything else is a zlib stream.
// Anything else, or another output length, is 0x4000D.
void Uncompress(void* destination, std::uint64_t length, const std::uint8_t* source, std::uint64_t sourceLength);

// The resource fork extents of a file record (inline and overflow), checked
// against its block count, and its logical size against those blocks
// (0x4000D when either disagrees).
ExtentsDescriptorArray ResourceForkExtents(HFSPlusDriver& driver, std::span<const std::uint8_t> record);

// The decoded content of a compressed file: a type-3 file is decoded whole
// when it is opened; a type-4 file one chunk at a time, the last chunk kept.
class CompressedContent {
 public:
  // `header` is an accepted compression header of the file `record`.
  CompressedContent(HFSPlusDriver& driver, std::span<const std::uint8_t> record, std::span<const std::uint8_t> header);

  std::uint64_t Size() const { return uncompressedSize_; }
  void Read(void* buffer, std::uint64_t offset, std::uint32_t count, std::uint32_t& done);

 private:
  HFSPlusDriver& driver_;
  std::uint64_t uncompressedSize_ = 0;
  ExtentsDescriptorArray extents_;  // the resource fork's (type 4)
  CompressedFileMap chunkMap_;
  std::vector<std::uint8_t> chunkBuffer_;
  std::vector<std::uint8_t> compressed_;
  std::int64_t cachedChunk_ = -1;
};

}  // namespace hfsplus
