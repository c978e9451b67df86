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
};

// fileId 3 (extents overflow), 4 (catalog) or 8 (attributes).
HfsBTreeReport CheckHfsBTree(const std::filesystem::path& volume, std::uint32_t fileId);

// A catalog key's name as UTF-16 units (for messages and lookups).
std::u16string HfsCatalogKeyName(const std::vector<std::uint8_t>& key);

}  // namespace testkit
