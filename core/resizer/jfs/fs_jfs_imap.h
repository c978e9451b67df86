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

}  // namespace resizer
