// The fileset inode map of a resized JFS aggregate. The used inodes are
// numbered densely into the new inode extents, so the map follows from where
// the extents lie: the extents of each allocation group fill IAGs of their
// own (128 extent slots each, the first slot always used), every allocated
// extent but the last is full, and the last holds the remaining inodes.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <vector>

namespace resizer {

class Bitmap;
struct JfsLayout;

struct JfsInodeMapShape {
  std::uint32_t blocks = 0;           // n: blocks the block map describes
  std::uint32_t agSize = 0;           // blocks per allocation group
  std::uint32_t blocksPerExtent = 4;  // of an inode extent (16 KiB)
  std::uint32_t usedInodes = 0;       // inodes in use, numbered from 0 densely
};

// Gives the inode extents (first blocks, any order) their first inode
// numbers: in each allocation group, in block order, 32 inodes per extent
// from the group's first IAG on. Returns first inode -> first block; `iags`
// receives the number of IAGs.
std::map<std::uint32_t, std::uint32_t> NumberInodeExtents(const JfsInodeMapShape& shape,
                                                          std::vector<std::uint32_t> extentBlocks,
                                                          std::uint32_t& iags);

// Builds the control page and one page per IAG into `pages` ((iags + 1) x
// 4096 bytes): allocation and summary maps, extent descriptors, free counts,
// and the free-inode and free-extent lists of the allocation groups.
void BuildInodeMapPages(const JfsInodeMapShape& shape, const std::map<std::uint32_t, std::uint32_t>& extents,
                        std::uint32_t iags, std::span<std::uint8_t> pages);

// Where the new inode extents and inode-map pages of a resize lie.
struct JfsFilesetPlacement {
  std::map<std::uint32_t, std::uint32_t> extentMap;  // first inode -> first block
  std::vector<std::uint32_t> inodeMapPages;           // control page, then IAG 0, 1, ... (in block order)
  std::uint32_t inodeCount = 0;
  std::uint32_t freeInodes = 0;
};

// A place for `length` blocks of new fileset metadata in the destination,
// searched from its block `start`, passing over the first `skip` places:
// first in the shared region where the source has neither used blocks nor
// inode extents, then circularly in the destination's own data area outside
// the shared region where it covers nothing of the source the resize reads.
// kNone32 when there is none.
std::uint32_t FindFilesetMetadataSpace(const JfsLayout& source, const JfsLayout& destination, std::uint32_t start,
                                       std::uint32_t length, std::uint32_t skip);

// Places the destination's inode extents (the first one, at the start of its
// data area, is in `destinationExtents` already) and its inode-map pages
// (the first two are in the destination layout's inodeMapPages): source IAG
// pages in the shared region stay where they are; the extents and the other
// pages go one allocation group after another, never onto source blocks the
// resize still reads (its inode extents, fixed metadata and used blocks). Marks what it places in
// `destinationBitmap` while placing, and at the end unmarks every extent but
// the first (the inode copy marks the blocks it writes). Refuses with
// "Resize canceled: try JFS defragfs tool first" when there is no room,
// before anything is written. `sourceUsedInodes`: the source's used-inode
// bitmap; `sourceIagPages`: the source's inode-map pages (control page
// first).
JfsFilesetPlacement PlaceFilesetMetadata(const JfsLayout& source, JfsLayout& destination,
                                         std::map<std::uint32_t, std::uint32_t>& destinationExtents,
                                         Bitmap& destinationBitmap, const Bitmap& sourceUsedInodes,
                                         std::uint32_t agSize);

}  // namespace resizer
