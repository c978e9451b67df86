// A checker of the HFS+ B-tree files in a volume file, written apart from the
// driver's tree classes: it reads the file's bytes straight from the image
// (through the fork's extents, and the extents overflow file's records for
// the catalog and attributes files) and checks every node it reaches from
// the root and the map: node descriptors and offset tables, sibling links
// both ways along each level, heights, key order within and across nodes
// (catalog names by the format's case fold), index keys equal to their
// children's first keys, the header's leafRecords, first and last leaf,
// treeDepth and freeNodes, and node-map bits equal to the nodes in use.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testkit {

struct HfsBTreeReport {
  bool ok = false;
  std::string problems;  // one line per problem found
  std::uint16_t nodeSize = 0;
  std::uint32_t totalNodes = 0;
  std::uint32_t freeNodes = 0;
  std::uint16_t treeDepth = 0;
  std::uint32_t rootNode = 0;
  std::uint32_t leafRecords = 0;
  std::uint32_t firstLeafNode = 0;
  std::uint32_t lastLeafNode = 0;
  std::uint32_t leafNodes = 0;
  std::uint32_t indexNodes = 0;
  std::uint32_t mapNodes = 0;
  std::uint32_t forkExtents = 0;
  // Every leaf key in tree order, as stored (key length first).
  std::vector<std::vector<std::uint8_t>> leafKeys;
  // Each leaf record's data (from the even byte behind its key).
  std::vector<std::vector<std::uint8_t>> leafData;
};

// fileId 3 (extents overflow), 4 (catalog) or 8 (attributes).
HfsBTreeReport CheckHfsBTree(const std::filesystem::path& volume, std::uint32_t fileId);

// The catalog as a whole, on top of the checks of its tree: every file and
// folder record has a thread record that names it back and every thread its
// record, each folder's valence counts its children, the header's file and
// folder counts count the records, no two forks (the special files', every
// file's data and resource fork with their overflow extents) share a block,
// every fork block is allocated and freeBlocks counts the clear bits.
struct HfsCatalogReport {
  bool ok = false;
  std::string problems;
  std::uint32_t files = 0;    // file records
  std::uint32_t folders = 0;  // folder records, the root left out
  // Allocated blocks that no fork holds (the volume header's, what another
  // file system or the journal keeps there, or blocks leaked).
  std::uint32_t unownedBlocks = 0;
};
HfsCatalogReport CheckHfsCatalog(const std::filesystem::path& volume);

// A catalog key's name as UTF-16 units (for messages and lookups).
std::u16string HfsCatalogKeyName(const std::vector<std::uint8_t>& key);

}  // namespace testkit
