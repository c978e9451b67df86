// ReFS version 3 volumes written for the driver tests. No tool of the build
// machine makes or reads ReFS, so this writer is the only source of fixtures:
// it is written apart from the driver, straight from the on-disk tables, with
// CRC routines of its own (bit by bit) that are checked against the published
// check values. It lays out the boot sector, two superblocks, two checkpoints,
// the container table (identity or shuffled containers), the object table,
// the volume information (label), the upper-case table, and a directory tree
// whose files carry plain, CRC-32C or CRC-64 chunked extents, holes, a short
// valid data length, and symbolic-link and junction reparse rows.
//
// The image is kept as a map of written clusters; Write makes a sparse file
// (optionally behind leading bytes, as a partition inside a disk).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace testkit::refs {

// Bitwise reference CRCs: CRC-32C and CRC-64/NVME (both reflected, with
// initial and final inversion).
std::uint32_t ReferenceCrc32c(std::span<const std::uint8_t> bytes);
std::uint64_t ReferenceCrc64(std::span<const std::uint8_t> bytes);
// The boot sector's 16-bit rotate-and-add checksum, stored at 0x16.
void FixBootChecksum(std::span<std::uint8_t> sector);

enum class Checksum { kNone, kCrc32c, kCrc64 };

// Windows FILETIME of 2020-01-02 03:04:05.678 UTC and its milliseconds since 1970.
inline constexpr std::uint64_t kSampleFileTime = 132224078456780000ull;
inline constexpr std::int64_t kSampleMs = 1577934245678;

struct FilePlan {
  std::u16string name;
  std::vector<std::uint8_t> data;
  // Bytes of the data that count as written; the rest reads as zeros (and the
  // builder stores zeros there). Default: the whole size.
  std::uint64_t validLength = ~0ull;
  Checksum chunks = Checksum::kNone;
  // File clusters in [holeFirst, holeFirst + holeCount) get an unallocated extent.
  std::uint64_t holeFirst = 0;
  std::uint64_t holeCount = 0;
  // Each allocated cluster gets an extent of its own (many extent records;
  // with few rows per node the extent tree gets on-disk leaves).
  bool fragmented = false;
  std::uint32_t attributes = 0x20;
  std::uint64_t identity1 = 0;
  std::uint64_t identity2 = 0;
  std::uint64_t times[4] = {kSampleFileTime, kSampleFileTime + 10000, kSampleFileTime + 20000,
                            kSampleFileTime + 30000};  // creation, modification, change, access
  // A symbolic-link reparse row (no data stream when `data` is empty and
  // `noStream` is set).
  std::u16string linkTarget;
  bool linkRelative = false;
  bool noStream = false;
};

struct DirPlan {
  std::u16string name;
  std::vector<FilePlan> files;
  std::vector<DirPlan> dirs;
  std::uint32_t attributes = 0x10;
  // A reparse point on the directory: 0xA000000C (symbolic link) or
  // 0xA0000003 (junction) with `linkTarget` as substitute name; 0 = none.
  std::uint32_t reparseTag = 0;
  std::u16string linkTarget;
  bool linkRelative = false;
  // An extra row of a key type below 0x30 in the table (listing skips it).
  bool extraNonNameRow = false;
};

struct Options {
  // 3, or 1 (64 KiB clusters, 16 KiB metadata blocks, CRC-64 only; holes,
  // node options and containers do not apply).
  int version = 3;
  // Version 1 only: leave the upper-case row out of the volume information;
  // the tree id the object table's nodes carry; a change of each file extent
  // record (its key follows the changed first block and count).
  bool v1NoUpcaseRow = false;
  std::uint64_t v1ObjectTableTreeId = 2;
  std::function<void(const std::u16string& file, std::vector<std::uint8_t>& record)> v1PatchExtent;
  std::uint32_t sectorSize = 512;
  std::uint32_t clusterBytes = 4096;
  std::uint64_t volumeBytes = 512ull << 20;
  Checksum nodeChecksum = Checksum::kCrc32c;
  // Tree nodes span this many clusters (1 to 4).
  std::uint32_t nodeClusters = 1;
  // Multi-cluster nodes get non-consecutive clusters.
  bool scatterNodes = false;
  // Containers map to physical ranges in reverse order (else identity).
  bool shuffleContainers = false;
  // Rows per on-disk node at most (0: as many as fit).
  std::uint32_t maxRowsPerNode = 0;
  // Rows an embedded root may hold before its rows move to on-disk leaves.
  std::uint32_t maxEmbeddedRows = 6;
  // The root directory's tree gets this many extra levels of one-row branch
  // nodes above its root (a deep chain, as a corrupt loop would make).
  std::uint32_t rootChainDepth = 0;
  std::u16string label = u"Backups";
  bool noLabel = false;
  std::uint64_t checkpointSequence[2] = {7, 8};
  // Changes a checkpoint cluster (index 0 or 1) before its checksum is taken.
  std::function<void(int index, std::span<std::uint8_t> cluster)> patchCheckpoint;
  // Changes the container rows (container number, physical start) before
  // the container table is written.
  std::function<void(std::vector<std::pair<std::uint64_t, std::uint64_t>>& rows)> patchContainers;
  // Writes the cluster allocator's table (version 3: root reference 1, one
  // record per `allocatorRecordClusters` clusters (its first cluster and
  // count, the free count, then one bit per cluster, set = used; a record
  // whose clusters are all free gets free count 0xFFFF and no bits), and
  // fills every root reference (the other virtual ones repeat the object
  // table's, the other physical ones the container table's); version 1: root
  // reference 2, table 13, records counted in quarter clusters with the bits
  // behind a 56-byte head (first, count, 2 at 24, the bits' offset and
  // length at 48 and 52), the other references repeating the object
  // table's. Without it only the object table's reference (and version 3's
  // container table's) are filled.
  bool allocatorTable = false;
  std::uint32_t allocatorRecordClusters = 4096;
  // Changes the allocator's record values (each: first cluster, count, free
  // count at 16, the bits from 24) before the table is written.
  std::function<void(std::vector<std::vector<std::uint8_t>>& values)> patchAllocator;
  // One-row branch levels above the allocator table's root, either version
  // (a deep chain, as a child reference leading back up would make).
  std::uint32_t allocatorChainDepth = 0;
};

// Where things went, for tests that damage them (version 1: block numbers).
struct Layout {
  std::uint64_t clusterCount = 0;
  std::uint32_t clustersPerContainer = 0;
  std::uint64_t superblock[2] = {0, 0};  // physical clusters (count - 3, count - 2)
  std::uint64_t checkpoints[2] = {0, 0};
  // Byte offset in the volume of each file's first allocated data byte, by
  // path ("dir/name").
  std::map<std::u16string, std::uint64_t> firstDataByte;
  // Physical cluster of the root node of each object's tree, by object id.
  std::map<std::uint64_t, std::uint64_t> objectRootCluster;
  // With the allocator's table: which physical clusters the volume uses (the
  // ones the builder wrote, the nodes of the allocator's table included).
  std::vector<bool> allocated;
};

class Image {
 public:
  std::uint32_t sectorSize = 512;
  std::uint32_t clusterBytes = 4096;
  std::uint64_t volumeBytes = 0;
  // Physical cluster -> its bytes.
  std::map<std::uint64_t, std::vector<std::uint8_t>> clusters;
  Layout layout;

  // Writes a sparse file: `leading` bytes (filled with `leadingFill`), then the volume.
  void Write(const std::filesystem::path& file, std::uint64_t leading = 0, std::uint8_t leadingFill = 0) const;
  // The input form of the refs_volume fuzz target: for each 4 KiB piece of
  // the volume that is not zero, its 32-bit number and its bytes.
  std::vector<std::uint8_t> PieceRecords() const;
  // The boot sector (cluster 0's first sector).
  std::span<std::uint8_t> BootSector() { return {clusters.at(0).data(), sectorSize}; }
};

// The root directory's contents (name ignored).
Image Build(const Options& options, const DirPlan& root);

// The default tree of the tests: plain, CRC-32C, CRC-64, sparse, short and
// fragmented files, a subdirectory with a file, a link and a junction.
DirPlan SampleTree(std::uint32_t clusterBytes);
// Bytes 0, 1, 2, ... with a seed, for file contents.
std::vector<std::uint8_t> Pattern(std::size_t size, std::uint32_t seed);

}  // namespace testkit::refs
