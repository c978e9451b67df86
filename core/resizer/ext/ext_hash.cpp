// The incremental hash of ext volumes: one walk over every inode in use (or
// every inode a directory-tree walk kept) computes, per file, an MD5 digest
// of its metadata: the inode without its access time and checksum, then the
// contents of its map and extent-tree blocks. File data is never read. A
// file whose digest equals the previous backup's is unchanged and its
// blocks are reported as such. The same walk builds the used-block bitmap
// that GetBitmap then hands out without reading again, the metadata bitmap
// and the bitmap of the blocks where a backup chunk starts.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "core/common/checksum.h"
#include "core/resizer/ext/ext_layout.h"
#include "core/resizer/ext/ext_processor.h"
#include "core/resizer/ext/ext_traverse.h"
#include "core/resizer/library/bitmap_index.h"
#include "core/resizer/library/errors.h"
#include "messages/core_resizer.h"
#include "messages/core_resizer_ext.h"

namespace resizer {

namespace ext = Codec::Ext;
using namespace ext_layout;

namespace ext_hash {
// Hash records are kept in chunks of this many.
inline constexpr std::size_t kRecordChunk = 65536;
struct HashRecord {
  std::uint32_t number;
  std::array<std::uint8_t, 16> digest;
};
}  // namespace ext_hash
using namespace ext_hash;

void Ext2fsProcessor::InitMetadataBitmap(Bitmap& meta) const {
  meta.Create(blockCount_);
  // The primary superblock and the descriptor table after it.
  meta.SetRange(firstDataBlock_, firstDataBlock_ + 1 + descBlocks_, true);
  if (super_.featureIncompat & ext::Incompat::kMetaBg) {
    const std::uint32_t perBlock = blockSize_ / descSize_;
    for (std::uint64_t g = std::uint64_t{descBlocks_} * perBlock; g < groupCount_; g += perBlock) {
      const auto group = static_cast<std::uint32_t>(g);
      meta.Set(static_cast<std::uint32_t>(GroupFirstBlock(group) + (GroupHasSuperblock(group) ? 1 : 0)), true);
    }
  }
}

// What the hash's walk over the inodes builds.
struct Ext2fsProcessor::HashPass {
  Bitmap blocks, meta, starts;           // blocks in use, metadata blocks, chunk starts
  std::uint32_t chunk = 0;               // the chunk size in blocks (below 2: no chunks)
  std::vector<std::uint32_t> truncated;  // inodes whose truncation is pending, ascending
  Common::Md5 md5;
};

bool Ext2fsProcessor::HashInode(HashPass& pass, std::uint32_t number, const std::uint8_t* inode, bool metadata,
                                bool journal, RangeCollection& ranges) {
  Bitmap &blocks = pass.blocks, &meta = pass.meta, &starts = pass.starts;
  const std::uint32_t chunk = pass.chunk;
  const std::vector<std::uint32_t>& truncated = pass.truncated;
  Common::Md5& md5 = pass.md5;
  // The inode as hashed: without the access time, and without the
  // checksum that covers it.
  std::vector<std::uint8_t> copy(inode, inode + inodeSize_);
  ext::InodeAt(copy.data()).SetAtime(0);
  ext::InodeAt(copy.data()).SetChecksumLo(0);
  if (inodeSize_ > ext::Inode::kGoodOldSize) {
    auto extra = Codec::ViewOver<ext::InodeExtraView>(copy.data());
    const std::uint32_t fields = ext::Inode::kGoodOldSize + extra.ExtraIsize();
    if (fields >= ext::InodeExtraView::kChecksumHiOffset + 2) extra.SetChecksumHi(0);
    if (fields >= ext::InodeExtraView::kAtimeExtraOffset + 4) extra.SetAtimeExtra(0);
  }
  md5.Init();
  md5.Update(copy.data(), copy.size());

  bool hasBlocks = false;
  if (InodeMapsBlocks(number, inode)) {
    const bool extents = (ext::InodeAt(inode).Flags() & ext::Inode::kFlagExtents) != 0;
    std::uint64_t nextBlock = ~0ull, nextPosition = ~0ull;
    const auto walk = [&](const auto& read, const auto& data, const auto& map) {
      if (!std::binary_search(truncated.begin(), truncated.end(), number)) {
        ForEachInodeBlock(inode, read, data, map);
        return;
      }
      // A truncation the orphan list left pending: the blocks past the
      // file's size are freed by the restore and not backed up.
      std::vector<std::uint8_t> cut(inode, inode + inodeSize_);
      std::vector<ExtMapRewrite> unused;
      TruncateInodeBlocks(cut.data(), 0, read, data, map, unused);
    };
    walk(
        [&](std::uint64_t b, std::uint8_t* out) {
          ReadBlocks(b, 1, out);
          md5.Update(out, blockSize_);
        },
        [&](std::uint64_t logical, std::uint64_t physical, std::uint64_t count) {
          hasBlocks = true;
          ranges.Add(physical, count);
          const auto p = static_cast<std::uint32_t>(physical);
          if (metadata && !journal) meta.SetRange(p, static_cast<std::uint32_t>(physical + count), true);
          if (chunk < 2) return;
          if (extents) {
            // A run starts a chunk, and so does the first block of the
            // next chunk inside it.
            starts.Set(p, true);
            const std::uint64_t into = logical % chunk;
            if (into != 0 && chunk - into < count)
              starts.Set(static_cast<std::uint32_t>(physical + chunk - into), true);
          } else if (physical != nextBlock || logical != nextPosition || logical % chunk == 0) {
            starts.Set(p, true);
          }
          nextBlock = physical + count;
          nextPosition = logical + count;
        },
        [&](std::uint64_t mapBlock) {
          hasBlocks = true;
          ranges.Add(mapBlock, 1);
          if (metadata) meta.Set(static_cast<std::uint32_t>(mapBlock), true);
          if (chunk >= 2) starts.Set(static_cast<std::uint32_t>(mapBlock), true);
        });
  }
  if (!traversed_) {
    ranges.CopyToBitmap(blocks);
    if (const std::uint64_t acl = InodeAttributeBlock(inode)) {
      if (acl < firstDataBlock_ || acl >= blockCount_) throw InvalidBlockList(CORVANE_HERE);
      blocks.Set(static_cast<std::uint32_t>(acl), true);
    }
  }
  return hasBlocks;
}

void Ext2fsProcessor::GetIncrementalHash(const std::uintptr_t (&args)[3]) {
  auto* hashed = reinterpret_cast<Bitmap*>(args[0]);
  auto* digests = reinterpret_cast<std::vector<std::uint8_t>*>(args[1]);
  auto* unchanged = reinterpret_cast<Bitmap*>(args[2]);
  ReadGroupDescriptors();
  RecoverJournal();
  // A walk set up with the visitor runs now; only what it keeps is hashed.
  if (visitor_ && !traversed_) RunTraversal();
  std::vector<std::uint64_t> open = GetOpenFiles();
  std::sort(open.begin(), open.end());
  const bool hadPrevious = hashed && digests && hashed->BitCount() == inodesCount_;
  std::unique_ptr<BitmapIndex> index;
  if (hadPrevious) index = std::make_unique<BitmapIndex>(*hashed);

  HashPass pass;
  Bitmap same;
  Bitmap &blocks = pass.blocks, &meta = pass.meta, &starts = pass.starts;
  blocks.Create(blockCount_);
  MarkFixedMetadata(blocks, true);
  InitMetadataBitmap(meta);
  pass.chunk = HashOption();
  const std::uint32_t chunk = pass.chunk;
  if (chunk >= 2)
    starts.Assign(blocks);  // every fixed-metadata block begins a chunk
  else
    starts.Create(blockCount_);
  // Journal blocks that the replay reads are metadata.
  for (std::uint32_t i = 0; i < remap_.CommittedCount(); ++i)
    if (remap_.GetWhere(i) < blockCount_) meta.Set(remap_.GetWhere(i), true);

  // Inodes waiting on the orphan list for their deletion are not part of the
  // backup; those waiting for a truncation are hashed as they stand, their
  // blocks past their size left out.
  std::vector<std::uint32_t> orphans;
  if (!traversed_ && GetType() != kFSExt2 && Sb(sb_.data()).LastOrphan() != 0)
    CollectOrphanedAndTruncatedInodes(orphans, pass.truncated);

  std::vector<std::vector<HashRecord>> records;
  std::size_t recordCount = 0;
  std::vector<std::uint8_t> bitmap(blockSize_), table;
  Common::Md5& md5 = pass.md5;
  const bool csum = HasMetadataChecksums();
  for (std::uint32_t g = 0; g < groupCount_; ++g) {
    if (GroupFlags(g) & kBgInodeUninit) continue;
    ReadBlocks(GroupInodeBitmap(g), 1, bitmap.data());
    const std::uint32_t live = inodesPerGroup_ - std::min(GroupUnusedInodes(g), inodesPerGroup_);
    for (std::uint32_t i = live; i < inodesPerGroup_; ++i)
      if (bitmap[i / 8] & (1u << (i % 8))) throw CorruptInodeBitmap(CORVANE_HERE);
    const std::uint32_t liveBlocks = (live + inodesPerBlock_ - 1) / inodesPerBlock_;
    if (liveBlocks == 0) continue;
    table.assign(std::size_t{liveBlocks} * blockSize_, 0);
    ReadBlocks(GroupInodeTable(g), liveBlocks, table.data());
    for (std::uint32_t i = 0; i < live; ++i) {
      const std::uint32_t number = g * inodesPerGroup_ + i + 1;
      if (!(bitmap[i / 8] & (1u << (i % 8)))) continue;
      if (traversed_ && !filterInodes_.IsSet(number - 1)) continue;
      const std::uint8_t* inode = table.data() + std::size_t{i} * inodeSize_;
      if (std::binary_search(orphans.begin(), orphans.end(), number)) continue;
      // A deleted inode still marked in use, and not on the orphan list.
      if (number >= firstIno_ && ext::InodeAt(inode).LinksCount() == 0) {
        if (traversed_) continue;
        throw CorruptInodeBitmap(CORVANE_HERE);
      }
      if (csum) {
        const std::uint32_t crc = InodeChecksum(number, inode);
        std::uint32_t stored = ext::InodeAt(inode).ChecksumLo();
        if (crc > 0xFFFF) stored |= std::uint32_t{Codec::ViewOver<ext::ConstInodeExtraView>(inode).ChecksumHi()} << 16;
        if (stored != crc) throw CorruptInode(CORVANE_HERE);
      }
      meta.Set(static_cast<std::uint32_t>(GroupInodeTable(g) + i / inodesPerBlock_), true);
      const std::uint16_t type = ext::InodeAt(inode).Mode() & ext::Inode::kTypeMask;
      const bool journal = number == journalInode_;
      const bool metadata = type == ext::Inode::kDir || type == ext::Inode::kSymlink || journal;

      RangeCollection ranges;
      const bool hasBlocks = HashInode(pass, number, inode, metadata, journal, ranges);
      if (number < firstIno_ || journal || !hasBlocks || std::binary_search(open.begin(), open.end(), number)) continue;
      HashRecord record{number, {}};
      md5.Final(record.digest.data());
      if (records.empty() || records.back().size() == kRecordChunk) {
        records.emplace_back();
        records.back().reserve(kRecordChunk);
      }
      records.back().push_back(record);
      ++recordCount;
      if (hadPrevious && hashed->IsSet(number - 1)) {
        const std::size_t at = std::size_t{index->CountUsed(0, number - 1)} * 16;
        if (at + 16 <= digests->size() && std::memcmp(digests->data() + at, record.digest.data(), 16) == 0) {
          if (same.BitCount() == 0) same.Create(blockCount_);
          for (const auto& [first, end] : ranges.Ranges())
            same.SetRange(static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(end), true);
        }
      }
    }
  }

  // The records come in inode order: each digest lands at its inode's rank.
  Bitmap nextHashed;
  nextHashed.Create(inodesCount_);
  std::vector<std::uint8_t> nextDigests(recordCount * 16);
  std::size_t rank = 0;
  for (const auto& part : records)
    for (const HashRecord& r : part) {
      nextHashed.Set(r.number - 1, true);
      std::memcpy(nextDigests.data() + rank++ * 16, r.digest.data(), 16);
    }
  index.reset();
  if (hashed) hashed->Swap(nextHashed);
  if (digests) digests->swap(nextDigests);
  if (unchanged) unchanged->Swap(same);
  if (!traversed_) {
    RemoveUnneededBlocks(blocks, false);
    filterBlocks_.Swap(blocks);
    freeBlocks_ = blockCount_ - filterBlocks_.CountUsed(0, blockCount_);
  }
  bitmapReady_ = true;
  metadataBlocks_.Swap(meta);
  chunkStarts_.Swap(starts);
}

void Ext2fsProcessor::GetFSBitmaps(const std::uintptr_t (&args)[2]) {
  if (!bitmapReady_) ThrowInternalError(CORVANE_HERE, Msg::ExtIntNoMetadataBitmap);
  if (auto* meta = reinterpret_cast<Bitmap*>(args[0])) meta->Swap(metadataBlocks_);
  if (auto* starts = reinterpret_cast<Bitmap*>(args[1])) starts->Swap(chunkStarts_);
}

}  // namespace resizer
