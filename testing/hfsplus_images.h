// HFS+ volumes for the tests: xorriso writes a hybrid ISO whose Apple
// partition map holds an HFS+ volume, and the kit cuts that volume out,
// grows it and lifts its software lock. sleuthkit (fsstat, fls), 7zz and
// grub-fstest judge and read the results. Every helper fails the current test
// (with the tool's output) when a tool fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "testing/images.h"

namespace testkit {

// Where a volume's geometry stands, read from its primary header.
struct HfsPlusGeometry {
  std::uint32_t blockSize = 0;
  std::uint32_t totalBlocks = 0;
  std::uint32_t freeBlocks = 0;
};

// An HFS+ volume file with the files of the host folder `tree`, made by
// `xorriso -as mkisofs -hfsplus`: 2048-byte blocks, 4096-byte catalog nodes,
// no journal, no attributes file, attributes 0x8100 (unmounted, software
// lock) and no free block. With `bytes` above xorriso's size (a multiple of
// 2048, at most what the allocation file maps: 32 MiB) the volume grows to
// it: totalBlocks and freeBlocks follow, the new blocks are free but for the
// last (the alternate header's), and the alternate header moves to the new
// end. `writable` clears the software lock (0x8000) in both copies.
HfsPlusGeometry MakeHfsPlus(const std::filesystem::path& volume, const std::filesystem::path& tree,
                            std::uint64_t bytes = 0, bool writable = false);

// A small tree for MakeHfsPlus: "a.txt" (6 bytes) and "sub/b.bin" (70,000
// bytes) under `tree`.
void WriteSampleHfsTree(const std::filesystem::path& tree);
// The sample tree under `dir`/tree made into `dir`/original.hfs, grown to
// `bytes` and writable; answers the volume's path.
std::filesystem::path MakeSampleHfsPlus(const std::filesystem::path& dir, std::uint64_t bytes);

// The volume header copies of a volume file: primary at byte 1024, alternate
// 1024 bytes before the end.
std::uint64_t HfsAlternateHeaderOffset(const std::filesystem::path& volume);
// Reads both copies, lets `edit` change each (512 bytes, big-endian fields)
// and writes them back.
void PatchHfsHeaders(const std::filesystem::path& volume, const std::function<void(std::span<std::uint8_t, 512>)>& edit);

// A journal for a volume made by MakeHfsPlus (grown enough to hold it): the
// journal info block and the journal take the first free run of blocks
// (marked used, freeBlocks lowered), both headers get the journaled bit and
// the info block's number. The journal header (512 bytes, little-endian) has
// `start` at `start` (0: right behind the header) and `end` behind the last
// transaction; transactions are written one after the other through the
// wrap of the data area.
struct HfsJournalBlock {
  std::uint64_t sector = 0;  // home sector; all ones marks a skipped block
  std::vector<std::uint8_t> bytes;
  bool badChecksum = false;  // its entry carries a checksum one off
};
struct HfsJournalPlan {
  std::vector<std::vector<HfsJournalBlock>> transactions;
  bool checksums = false;  // every block list carries block checksums
  std::uint64_t start = 0;
  std::uint32_t blhdrSize = 4096;
  std::uint64_t journalBytes = 8 * kMiB;
  bool bigEndian = false;  // magic and endian stored big-endian
  bool needsInit = false;  // the info block asks for a fresh journal (no header written)
  // Edits of the first block list after it is filled (before its checksum).
  std::function<void(std::span<std::uint8_t>)> editFirstList;
};
struct HfsJournalLayout {
  std::uint32_t infoBlock = 0;
  std::uint64_t offset = 0;  // bytes from the volume's start
  std::uint64_t size = 0;
  std::uint32_t jhdrSize = 512;
};
HfsJournalLayout AddHfsJournal(const std::filesystem::path& volume, const HfsJournalPlan& plan);

// Marks `count` blocks of the first free run (from block 1) used in the
// allocation file and lowers freeBlocks in both headers; answers the first.
std::uint32_t AllocateHfsBlocks(const std::filesystem::path& volume, std::uint32_t count);

// A B-tree file written by hand over a special file's fork: the header node,
// the leaves in order (linked both ways) and, for more than one leaf, an
// index root over them; the node map marks exactly these nodes. A fork
// without blocks (the attributes file of a xorriso volume) first gets
// `fileBytes` of free blocks in one run.
struct HfsBTreePlan {
  std::uint16_t nodeSize = 512;
  std::uint16_t maxKeyLength = 10;
  std::uint32_t attributes = 0x2;  // big keys; | 0x4 for variable-length index keys
  std::uint32_t clumpSize = 0;     // 0: the fork's own (or fileBytes for a new fork)
  std::uint64_t fileBytes = 0;
  std::vector<std::vector<std::vector<std::uint8_t>>> leaves;  // each leaf's records, in key order
};
void WriteHfsBTree(const std::filesystem::path& volume, std::uint32_t fileId, const HfsBTreePlan& plan);

// fsstat's "Name: value" lines ("Number of Free Blocks" -> "0"); a line
// without a value ("Volume Unmounted Properly") maps to "".
std::map<std::string, std::string> HfsFsstat(const std::filesystem::path& volume);
// Which allocation blocks sleuthkit reads as allocated (blkls -l -e): one
// entry per block.
std::vector<bool> HfsAllocatedBlocks(const std::filesystem::path& volume);
// fsstat and fls -r accept the volume, 7zz t tests every file and
// grub-fstest lists its root.
Verdict CheckHfsPlus(const std::filesystem::path& volume);
// The files as 7zz lists them (path -> size), folders left out.
std::map<std::string, std::uint64_t> ListHfsWith7zz(const std::filesystem::path& volume);

}  // namespace testkit
