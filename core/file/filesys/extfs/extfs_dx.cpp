// The hashed directory index: a one- or two-level tree of hash ranges in the
// directory's blocks, used only to find names. An index this driver cannot
// use (a damaged one, a legacy hash, a deeper tree) is reported so that the
// caller searches linearly.
#include <algorithm>
#include <vector>

#include "core/file/filesys/extfs/extfs.h"
#include "core/file/filesys/filesys_errors.h"

namespace extfs {
namespace {

namespace F = Codec::Ext;
namespace R = Codec::Ext::DxRoot;
using Buffer = FileSystemDriver::Buffer;

constexpr std::uint32_t kDxEntryBytes = F::DxEntryView::kSize;
constexpr std::uint32_t kRootEntries = 32;  // offset of the root's limit field
constexpr std::uint32_t kNodeEntries = 8;   // offset of a node's limit field

using filesys::Corrupted;

// A limit must leave the entries inside the block; with checksums one entry's
// room may go to the checksum tail.
void CheckLimits(std::uint32_t count, std::uint32_t limit, std::uint32_t expected, bool checksums) {
  if (limit != expected && !(checksums && limit + 1 == expected)) Corrupted(CORVANE_HERE);
  if (count == 0 || count > limit) Corrupted(CORVANE_HERE);
}

void CheckRootLimits(std::uint32_t count, std::uint32_t limit, std::uint32_t infoLength, std::uint32_t blockSize,
                     bool checksums) {
  if (24 + infoLength > blockSize) Corrupted(CORVANE_HERE);
  CheckLimits(count, limit, (blockSize - 24 - infoLength) / kDxEntryBytes, checksums);
}

void CheckNodeLimits(std::uint32_t count, std::uint32_t limit, std::uint32_t blockSize, bool checksums) {
  CheckLimits(count, limit, (blockSize - kNodeEntries) / kDxEntryBytes, checksums);
}

// The children that may hold hash h: the entry whose range holds it, and the
// following ones that continue a run of equal hashes (their hash is h | 1).
// `entries` points at the limit field: entry 0's block is at +4, entry i's
// hash and block at +8i and +8i + 4.
bool CollectCandidates(std::uint32_t h, const std::uint8_t* entries, std::uint32_t count,
                       std::vector<std::uint32_t>& blocks) {
  blocks.clear();
  if (count == 0) return false;
  std::uint32_t lo = 1, hi = count;  // first entry in [1, count) with hash > h
  while (lo < hi) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    if (F::DxEntryAt(entries, mid).Hash() > h)
      hi = mid;
    else
      lo = mid + 1;
  }
  std::uint32_t at = lo - 1;
  blocks.push_back(F::DxEntryAt(entries, at).Block());
  for (++at; at < count && F::DxEntryAt(entries, at).Hash() == (h | 1); ++at)
    blocks.push_back(F::DxEntryAt(entries, at).Block());
  return true;
}

}  // namespace

bool ExtfsDriver::Directory::LookupInDXTree(std::string_view name, FoundEntry& found) {
  const std::uint32_t bs = ext_->BlockSize();
  const bool checksums = ext_->HasMetadataChecksums();
  const Buffer root = reader_.GetBuffer(0, 1);
  const std::uint8_t* r = root.Data();
  HashParameters parameters = ext_->GetHashParameters();
  ChooseHashVersion(parameters, r[R::kHashVersion]);
  const std::uint32_t levels = r[R::kIndirectLevels];
  if (levels > 1) filesys::Raise(CORVANE_HERE, Msg::Id::FileNotSupported);
  const auto rootEntries = Codec::ViewOver<F::ConstDxCountLimitView>(r + kRootEntries);
  CheckRootLimits(rootEntries.Count(), rootEntries.Limit(), r[R::kInfoLength], bs, checksums);
  const std::uint32_t hash = GetDirEntryHash(name, parameters).first;

  std::vector<std::uint32_t> candidates;
  if (!CollectCandidates(hash, r + kRootEntries, rootEntries.Count(), candidates)) Corrupted(CORVANE_HERE);
  std::vector<std::uint32_t> leaves;
  for (const std::uint32_t block : candidates) {
    if (levels == 0) {
      leaves.assign(1, block);
    } else {
      const Buffer node = reader_.GetBuffer(std::uint64_t{block} * bs, 1);
      const std::uint8_t* n = node.Data();
      const F::DirEntryHeader fake = F::DecodeDirEntry(n);
      if (fake.inode != 0 || reader_.RecLen(n) != bs || fake.nameLen != 0 || fake.fileType != 0)
        Corrupted(CORVANE_HERE);
      const auto nodeEntries = Codec::ViewOver<F::ConstDxCountLimitView>(n + kNodeEntries);
      CheckNodeLimits(nodeEntries.Count(), nodeEntries.Limit(), bs, checksums);
      if (!CollectCandidates(hash, n + kNodeEntries, nodeEntries.Count(), leaves)) Corrupted(CORVANE_HERE);
    }
    for (const std::uint32_t leaf : leaves) {
      const std::uint64_t start = std::uint64_t{leaf} * bs;
      if (start >= reader_.Size()) Corrupted(CORVANE_HERE);
      if (reader_.FindInRange(name, start, start + bs, found)) return true;
    }
  }
  return false;
}

void DirectoryReader::VerifyDXBlockChecksum(const std::uint8_t* block, std::uint64_t logicalBlock) const {
  const std::uint32_t bs = driver_->BlockSize();
  std::uint32_t c;
  if (logicalBlock == 0) {
    if (RecLen(block) != 12 || RecLen(block + 12) != bs - 12) Corrupted(CORVANE_HERE);
    c = kRootEntries;
  } else {
    const F::DirEntryHeader fake = F::DecodeDirEntry(block);
    if (fake.inode != 0 || RecLen(block) != bs || fake.nameLen != 0 || fake.fileType != 0) Corrupted(CORVANE_HERE);
    c = kNodeEntries;
  }
  const auto countLimit = Codec::ViewOver<F::ConstDxCountLimitView>(block + c);
  const std::uint32_t limit = countLimit.Limit();
  const std::uint32_t count = countLimit.Count();
  const std::uint64_t tail = c + std::uint64_t{limit} * kDxEntryBytes;
  if (tail > bs - 8) return;  // no room for a tail: nothing to check
  if (count > limit) Corrupted(CORVANE_HERE);
  const std::uint8_t zero[4] = {0, 0, 0, 0};
  std::uint32_t sum = ChecksumUpdate(inode_->ChecksumSeed(), block, static_cast<std::int32_t>(c + count * kDxEntryBytes));
  sum = ChecksumUpdate(sum, block + tail, 4);
  sum = ChecksumUpdate(sum, zero, 4);
  if (sum != Codec::ViewOver<F::ConstDxTailView>(block + tail).Checksum()) Corrupted(CORVANE_HERE);
}

}  // namespace extfs
