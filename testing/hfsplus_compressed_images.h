// HFS+ volumes with compressed files, written by hand on volumes that
// xorriso makes: each file's catalog record gets the compressed flag, a
// resource fork (blocks taken from the free space, optionally in two
// extents) and Finder information, and a hand-made attributes file holds
// the "com.apple.decmpfs" values (inline or in a fork) with any other
// attributes. The compressed data are zlib streams (zlib's compress2) or
// stored chunks; the resource forks carry a real resource map, so 7zz,
// sleuthkit and grub-fstest decode them.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace testkit {

// A chunk of compressed data: a zlib stream, or 0xFF and the bytes stored.
std::vector<std::uint8_t> ZlibChunk(std::span<const std::uint8_t> data);
std::vector<std::uint8_t> StoredChunk(std::span<const std::uint8_t> data);

// A compression header ("fpmc", the type, the output size) and `tail`.
std::vector<std::uint8_t> DecmpfsValue(std::uint32_t type, std::uint64_t size, std::span<const std::uint8_t> tail = {});

// Where the chunk table lies in the resource forks made here (behind the
// 256-byte resource header and the resource data's length).
inline constexpr std::uint32_t kDecmpfsTableStart = 0x104;

// A resource fork of one resource: the header, the resource data (its
// length, the chunk table, the chunks) and a resource map naming the
// resource 'cmpf' 1.
std::vector<std::uint8_t> DecmpfsResourceFork(const std::vector<std::vector<std::uint8_t>>& chunks);
// The chunks of `data` in 64 KiB pieces, zlib streams except the pieces
// whose index is in `stored`.
std::vector<std::vector<std::uint8_t>> DecmpfsChunks(std::span<const std::uint8_t> data,
                                                     const std::vector<std::size_t>& stored = {});

// Bytes that zlib shrinks, but not to nothing.
std::vector<std::uint8_t> TextBytes(std::size_t size, std::uint32_t seed);

struct HfsHandFile {
  std::string name;                        // in the root folder
  bool folder = false;                     // a folder (no forks, no compressed data)
  std::string symlinkTarget;               // not empty: a symbolic link to it
  std::vector<std::uint8_t> dataFork;      // what xorriso writes as the file
  // Not 0: the data fork is placed by the kit in this many blocks (its
  // bytes in the first ones, two extents with a used block between when
  // splitDataFork), whatever the size of its bytes.
  std::uint32_t dataForkBlocks = 0;
  bool splitDataFork = false;
  std::optional<std::uint16_t> mode;       // the BSD file mode, type bits included
  std::uint32_t special = 0;               // the BSD special field (with mode)
  std::vector<std::uint8_t> resourceFork;  // empty: none
  bool splitResourceFork = false;          // two extents with a used block between
  std::vector<std::uint8_t> decmpfs;       // the "com.apple.decmpfs" value (empty: none)
  bool decmpfsInFork = false;              // kept in a fork attribute, not inline
  bool compressedFlag = false;             // the BSD owner flag 0x20
  // More attributes: inline values, and values kept in attribute forks.
  std::map<std::u16string, std::vector<std::uint8_t>> attributes;
  std::map<std::u16string, std::vector<std::uint8_t>> forkAttributes;
  std::array<std::uint8_t, 32> finderInfo{};  // user and extended Finder information
};

struct HfsHandVolume {
  std::filesystem::path path;
  std::map<std::string, std::uint32_t> ids;  // file name -> catalog node id
  std::uint32_t blockSize = 0;
};

// A volume of `bytes` with the files in its root folder, and the hand-made
// attributes file. `writable` clears the software lock.
HfsHandVolume MakeHandHfsPlus(const std::filesystem::path& dir, const std::vector<HfsHandFile>& files,
                              std::uint64_t bytes = 8 << 20, bool writable = false);

// Grows a volume that MakeHfsPlus made to `bytes` (a sparse file, far past
// what its allocation file maps): a new allocation file that maps every
// block takes the blocks behind the old end, the old one's blocks are
// freed, and the alternate header moves to the new end.
void GrowHfsPlusSparse(const std::filesystem::path& volume, std::uint64_t bytes);

// Lets `edit` change the catalog record (a file's 248 bytes, a folder's 88)
// of the root folder's entry `name` in place; answers its catalog node id
// (0 and a failure of the running test when there is none).
std::uint32_t PatchHfsRecord(const std::filesystem::path& volume, const std::u16string& name,
                                 const std::function<void(std::span<std::uint8_t>)>& edit);

}  // namespace testkit
