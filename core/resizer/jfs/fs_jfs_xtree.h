// Builds a JFS extent tree from a file's extents in increasing logical
// order: the entries fill leaf pages of 254, each full page gets an entry one
// level up, and what is left when the last extent has come goes into the
// root of the inode (or of the inode map's fileset inode) once it fits.
//
// Every page of a level links to its siblings: prev to the page on its left,
// next to the page on its right, 0 at the ends. A page is held until its
// right sibling's block is known, then written. Extents that continue each
// other both in the file and on disk become one entry; a hole in the file
// keeps its place (the next entry starts at its own logical offset).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace resizer {

struct JfsExtent {
  std::uint8_t flag = 0;
  std::uint64_t offset = 0;  // in the file, in blocks
  std::uint32_t length = 0;
  std::uint32_t address = 0;
};

class JfsXtreeBuilder {
 public:
  // The block of a new tree page, in the order the pages are completed.
  using TakePage = std::function<std::uint32_t()>;
  // A completed page: its block and its 4096 bytes.
  using WritePage = std::function<void(std::uint32_t block, std::span<const std::uint8_t, 4096> page)>;

  static constexpr std::uint16_t kPageEntries = 254;
  static constexpr int kMaxLevel = 4;

  // `rootSlots`: the root's slots with its header (18 in an inode whose
  // attribute area is free, 10 when it holds attributes). Without `merge`
  // every extent added keeps an entry of its own (the inode map's tree: its
  // readers take one page per entry after the first).
  JfsXtreeBuilder(std::uint16_t rootSlots, std::uint32_t blocksPerPage, TakePage take, WritePage write,
                  bool merge = true);

  // Appends blocks of the file; offsets must not go back.
  void Add(const JfsExtent& extent);
  // Flushes the pages still open and writes the root's header and entries
  // into `root` (rootSlots x 16 bytes; bytes 0-15 of the header are kept);
  // returns the root's level (0: the root is a leaf).
  int Finish(std::span<std::uint8_t> root);

  // Blocks the tree maps and its pages: the inode's block count.
  std::uint64_t Blocks() const { return blocks_; }
  std::uint32_t Pages() const { return pages_; }

 private:
  struct Level {
    std::vector<JfsExtent> entries;
    std::uint32_t lastBlock = 0;  // of the page flushed last at this level
    bool held = false;            // that page waits for its right sibling
    std::array<std::uint8_t, 4096> page{};
  };
  void AddAt(int level, const JfsExtent& entry);
  void Flush(int level);
  void WriteHeld(Level& l, std::uint32_t next);

  std::uint16_t rootSlots_;
  bool merge_;
  std::uint32_t blocksPerPage_;
  TakePage take_;
  WritePage write_;
  std::vector<Level> levels_;
  std::uint64_t blocks_ = 0;
  std::uint32_t pages_ = 0;
};

}  // namespace resizer
