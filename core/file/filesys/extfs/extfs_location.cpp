// Mapping logical file blocks to volume blocks: the classic map of 12 direct
// pointers and single, double and triple indirect blocks, and the extent
// tree whose index and leaf blocks carry their own checksums.
#include <algorithm>

#include "core/file/filesys/extfs/extfs.h"
#include "core/file/filesys/filesys_errors.h"

namespace extfs {
namespace {

namespace F = Codec::Ext;
namespace I = Codec::Ext::Inode;
namespace E = Codec::Ext::Extent;
using F::LoadLe32;

constexpr std::uint64_t kHole = ExtfsInode::kHole;
constexpr std::uint32_t kDirectBlocks = 12;
constexpr std::uint64_t kExtentLogicalLimit = std::uint64_t{1} << 32;
constexpr std::uint32_t kMaxExtentDepth = 15;

[[noreturn]] void Corrupted(const Common::ErrorLocation& where) { filesys::Raise(where, FileMsg::kCorrupted); }

// The run at `index` of an array of block pointers: a zero entry is a hole
// that reaches over the following zero entries, a pointer counts the entries
// that continue it on disk.
std::uint64_t RunInArray(const std::uint8_t* array, std::uint32_t length, std::uint32_t index, std::uint64_t& run) {
  const std::uint32_t first = LoadLe32(array + 4 * index);
  std::uint32_t j = index + 1;
  if (first == 0) {
    while (j < length && LoadLe32(array + 4 * j) == 0) ++j;
  } else {
    while (j < length && LoadLe32(array + 4 * j) == first + (j - index)) ++j;
  }
  run = j - index;
  return first == 0 ? kHole : first;
}

std::uint64_t LegacyLookup(ExtfsDriver& driver, const ExtfsInode& inode, std::uint64_t n, std::uint64_t& run) {
  const std::uint8_t* root = inode.Raw() + I::kBlock;
  if (n < kDirectBlocks) return RunInArray(root, kDirectBlocks, static_cast<std::uint32_t>(n), run);
  const std::uint64_t a = driver.BlockSize() / 4;
  std::uint64_t base = kDirectBlocks;
  std::uint64_t span = a;
  for (std::uint32_t top = 0; top < 3; ++top, span *= a) {
    if (n >= base + span) {
      base += span;
      continue;
    }
    // n lies under i_block[12 + top], a tree of top + 1 indirect levels.
    std::uint32_t pointer = LoadLe32(root + 4 * (kDirectBlocks + top));
    if (pointer == 0) {
      run = base + span - n;
      return kHole;
    }
    std::uint64_t arrayBase = base;
    for (std::uint64_t entrySpan = span / a;; entrySpan /= a) {
      FileSystemDriver::Buffer b = driver.GetBlockBuffer(pointer);
      const std::uint8_t* array = b.Data();
      const auto index = static_cast<std::uint32_t>((n - arrayBase) / entrySpan);
      if (entrySpan == 1) {
        const std::uint64_t found = RunInArray(array, static_cast<std::uint32_t>(a), index, run);
        return found;
      }
      pointer = LoadLe32(array + 4 * index);
      if (pointer == 0) {
        std::uint32_t j = index + 1;
        while (j < a && LoadLe32(array + 4 * j) == 0) ++j;
        run = arrayBase + j * entrySpan - n;
        return kHole;
      }
      arrayBase += index * entrySpan;
    }
  }
  filesys::Raise(CORVANE_HERE, FileMsg::kSeekError);
}

// Checks an index or leaf block of an inode's extent tree: its header, and
// its checksum on volumes that carry one (once per cached buffer).
void ValidateIndirect(ExtfsDriver& driver, const ExtfsInode& inode, const FileSystemDriver::Buffer& b) {
  const std::uint32_t bs = driver.BlockSize();
  ValidateHeader(b.Data(), bs);
  if (!driver.HasMetadataChecksums() || driver.IsBufferVerified(b)) return;
  const std::uint32_t covered = E::kHeaderBytes + E::kEntryBytes * F::DecodeExtentHeader(b.Data()).max;
  if (covered + 4 > bs) Corrupted(CORVANE_HERE);
  if (ChecksumUpdate(inode.ChecksumSeed(), b.Data(), static_cast<std::int32_t>(covered)) !=
      LoadLe32(b.Data() + covered))
    Corrupted(CORVANE_HERE);
  driver.SetBufferVerified(b);
}

std::uint64_t ExtentsLookup(ExtfsDriver& driver, const ExtfsInode& inode, std::uint64_t n, std::uint64_t& run,
                            bool& uninitialized) {
  const std::uint8_t* node = inode.Raw() + I::kBlock;
  ValidateHeader(node, I::kBlockBytes);
  F::ExtentHeader h = F::DecodeExtentHeader(node);
  if (h.depth > kMaxExtentDepth) Corrupted(CORVANE_HERE);
  FileSystemDriver::Buffer held;
  // The first logical block beyond the current node's reach.
  std::uint64_t bound = kExtentLogicalLimit;
  while (h.depth > 0) {
    // The last index entry whose first block does not exceed n.
    std::uint32_t pick = 0;
    for (std::uint32_t i = 1; i < h.entries; ++i) {
      if (LoadLe32(node + E::kHeaderBytes + E::kEntryBytes * i) > n) break;
      pick = i;
    }
    if (pick + 1u < h.entries)
      bound = std::min<std::uint64_t>(bound, LoadLe32(node + E::kHeaderBytes + E::kEntryBytes * (pick + 1)));
    const std::uint64_t child = F::IndexChild(node + E::kHeaderBytes + E::kEntryBytes * pick);
    FileSystemDriver::Buffer b = driver.GetBlockBuffer(child);
    ValidateIndirect(driver, inode, b);
    const F::ExtentHeader ch = F::DecodeExtentHeader(b.Data());
    if (ch.depth >= h.depth) Corrupted(CORVANE_HERE);
    held = std::move(b);
    node = held.Data();
    h = ch;
  }
  // The extent that holds n, or the hole up to the next one.
  std::uint64_t next = bound;
  for (std::uint32_t i = 0; i < h.entries; ++i) {
    const F::ExtentRecord r = F::DecodeExtent(node + E::kHeaderBytes + E::kEntryBytes * i);
    if (r.logical > n) {
      next = std::min<std::uint64_t>(next, r.logical);
      break;
    }
    if (n < std::uint64_t{r.logical} + r.length) {
      run = std::uint64_t{r.logical} + r.length - n;
      uninitialized = r.uninitialized;
      return r.physical + (n - r.logical);
    }
  }
  run = next > n ? next - n : 1;
  return kHole;
}

}  // namespace

std::uint64_t LookupBlock(ExtfsDriver& driver, const ExtfsInode& inode, std::uint64_t logical, std::uint64_t& run,
                          bool& uninitialized) {
  uninitialized = false;
  run = 0;
  if (inode.Flags() & I::kFlagExtents) {
    if (!(driver.IncompatFeatures() & F::Incompat::kExtents)) Corrupted(CORVANE_HERE);
    if (logical >= kExtentLogicalLimit) filesys::Raise(CORVANE_HERE, FileMsg::kSeekError);
    return ExtentsLookup(driver, inode, logical, run, uninitialized);
  }
  return LegacyLookup(driver, inode, logical, run);
}

std::uint64_t FirstBlock(ExtfsDriver& driver, const ExtfsInode& inode) {
  const std::uint8_t* root = inode.Raw() + I::kBlock;
  if (inode.Flags() & I::kFlagExtents) {
    if (!(driver.IncompatFeatures() & F::Incompat::kExtents)) Corrupted(CORVANE_HERE);
    ValidateHeader(root, I::kBlockBytes);
    const F::ExtentHeader h = F::DecodeExtentHeader(root);
    if (h.entries == 0) return 0;
    if (h.depth > 0) return F::IndexChild(root + E::kHeaderBytes);
    return F::DecodeExtent(root + E::kHeaderBytes).physical;
  }
  for (std::uint32_t i = 0; i < I::kBlockBytes / 4; ++i)
    if (const std::uint32_t b = LoadLe32(root + 4 * i)) return b;
  return 0;
}

}  // namespace extfs
