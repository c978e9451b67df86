// WIM archives: the archive header (checked before anything else is read),
// and single resources of an archive opened as readable files, XPRESS
// resources decompressed chunk by chunk. Finding a resource in the archive's
// lookup table is the caller's work: it hands over the resource's sizes and
// offset. LZX archives are recognised and refused.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "core/common/error.h"
#include "core/file/file.h"
#include "core/file/filesys/ntfs/ntfs_xpress.h"

namespace Wim {

inline constexpr std::size_t kWimHeaderBytes = 208;
inline constexpr std::size_t kResourceHeaderBytes = 24;
// The image tag: "MSWIM" and three zero bytes.
inline constexpr std::array<std::uint8_t, 8> kImageTag = {'M', 'S', 'W', 'I', 'M', 0, 0, 0};

// Archive header flags.
inline constexpr std::uint32_t kFlagCompressed = 0x2;
inline constexpr std::uint32_t kFlagXpress = 0x20000;
inline constexpr std::uint32_t kFlagLzx = 0x40000;
inline constexpr std::uint32_t kFlagXpressAlternate = 0x200000;
inline constexpr std::uint32_t kXpressFlags = kFlagXpress | kFlagXpressAlternate;
// Resource header flag: the resource is compressed.
inline constexpr std::uint8_t kResourceCompressed = 0x04;
// Lookup-table entries are 50 bytes long.
inline constexpr std::uint64_t kLookupEntryBytes = 50;

// A 24-byte resource header: 56-bit stored size, flags, offset, uncompressed size.
struct ResourceHeader {
  std::uint64_t storedSize = 0;
  std::uint8_t flags = 0;
  std::uint64_t offset = 0;
  std::uint64_t uncompressedSize = 0;
};
ResourceHeader DecodeResourceHeader(std::span<const std::uint8_t, kResourceHeaderBytes> bytes);
// Flagged compressed or stored as long as its data, and inside a file of
// `fileSize` bytes.
bool IsValidResource(const ResourceHeader& resource, std::uint64_t fileSize);

struct WimHeader {
  std::array<std::uint8_t, kWimHeaderBytes> bytes{};  // the header as stored
  std::uint32_t headerSize = 0;
  std::uint32_t flags = 0;
  std::uint32_t chunkSize = 0;
  std::uint16_t partNumber = 0;
  std::uint16_t totalParts = 0;
  ResourceHeader lookupTable;
  ResourceHeader xmlData;
};

// Reads the 208-byte header at offset 0 and checks it: image tag, part
// number 1 up to a total that is not 0, header size 208, a valid lookup table
// of whole 50-byte entries and a valid XML resource (0x4000D otherwise). A
// read error of the file is returned as it is.
Common::Error ParseWimHeader(ri_file& file, WimHeader& header);

// One part of an archive: its file and its header.
class ArchivePart {
 public:
  ArchivePart(std::shared_ptr<ri_file> file, const WimHeader& header) : file_(std::move(file)), header_(header) {}
  // Checks the header of `file` and puts a new part in `place`; 0x4001F
  // without a file.
  static Common::Error OpenFirstPart(std::shared_ptr<ri_file> file, std::shared_ptr<ArchivePart>& place);
  const std::shared_ptr<ri_file>& File() const { return file_; }
  const WimHeader& Header() const { return header_; }

 private:
  std::shared_ptr<ri_file> file_;
  WimHeader header_;
};

// The decompressor of a compressed archive (none for an uncompressed one):
// XPRESS with the header's chunk size (a power of two from 4096 to 65536, else
// 0x4000D); LZX archives 0x4000E; any other compression 0x4000D.
Common::Error CreateDecompressor(const WimHeader& header, std::unique_ptr<ntfs::WofDecompressor>& decompressor);

// A resource as the archive's lookup table gives it; compressed exactly when
// the two sizes differ.
struct ResourceEntry {
  std::uint64_t uncompressedSize = 0;
  std::uint64_t storedSize = 0;
  std::uint64_t offset = 0;
};

// Opens one resource of the archive as a readable file of its uncompressed
// bytes; 0x4001F without an archive file.
Common::Error OpenWofFile(std::shared_ptr<ri_file> archive, const WimHeader& header, const ResourceEntry& entry,
                          std::unique_ptr<ri_file>& place);

}  // namespace Wim
