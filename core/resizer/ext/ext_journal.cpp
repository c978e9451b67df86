// The journal of ext3 and ext4 volumes that were not unmounted: the committed
// transactions are replayed into a remap table (home block -> the journal
// block holding its newest copy) without writing anything, so that every
// read of the volume sees the state a recovery would leave. The replay is
// made permanent only when a resize writes the volume, or when the caller
// commits the journal-replay disk: the blocks go home, then the journal
// superblock is reset and last the recover flag is cleared, so an
// interruption leaves a journal that can still be replayed.
//
// The journal format is the published one: every field big-endian, a
// superblock in journal block 0, then descriptor, revoke and commit blocks
// of ascending sequence numbers from the log start on, wrapping from the end
// of the log back to its first block. A journal the replay cannot follow
// refuses the volume; nothing is written before the whole log was read.
#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <tuple>

#include "core/codec/le.h"
#include "core/resizer/ext/ext_journal_layout.h"
#include "core/resizer/ext/ext_layout.h"
#include "core/resizer/ext/ext_processor.h"
#include "core/resizer/library/errors.h"
#include "core/resizer/library/memory.h"
#include "messages/core_resizer.h"
#include "messages/core_resizer_ext.h"

namespace resizer {

namespace ext = Codec::Ext;

namespace jbd {

bool HasChecksumV2or3(const std::uint8_t* jsb) {
  return (Jsb(jsb).FeatureIncompat() & (kIncompatCsumV2 | kIncompatCsumV3)) != 0;
}
bool HasJournalChecksumV1(const std::uint8_t* jsb) { return (Jsb(jsb).FeatureCompat() & kCompatChecksumV1) != 0; }

std::size_t JournalTagSize(const std::uint8_t* jsb) {
  const std::uint32_t incompat = Jsb(jsb).FeatureIncompat();
  if (incompat & kIncompatCsumV3) return 16;
  return 8 + ((incompat & kIncompat64Bit) ? 4 : 0) + ((incompat & kIncompatCsumV2) ? 2 : 0);
}

std::uint32_t JournalSeed(const std::uint8_t* jsb) { return ext::ChecksumUpdate(~0u, Jsb(jsb).Uuid().data(), 16); }

// The checksum of `size` bytes with the 4 bytes at `field` taken as zero.
std::uint32_t ChecksumWithoutField(std::uint32_t seed, const std::uint8_t* block, std::size_t size, std::size_t field) {
  const std::uint8_t zero[4] = {};
  std::uint32_t c = ext::ChecksumUpdate(seed, block, static_cast<std::int32_t>(field));
  c = ext::ChecksumUpdate(c, zero, 4);
  return ext::ChecksumUpdate(c, block + field + 4, static_cast<std::int32_t>(size - field - 4));
}

std::uint32_t JournalSuperblockChecksum(const std::uint8_t* jsb) {
  return ChecksumWithoutField(~0u, jsb, kSuperblockBytes, SuperBlockView::kChecksumOffset);
}

void UpdateJournalSuperblockChecksum(std::uint8_t* jsb) {
  if (HasChecksumV2or3(jsb)) Jsb(jsb).SetChecksum(JournalSuperblockChecksum(jsb));
}

bool VerifyJournalSuperblockChecksum(const std::uint8_t* jsb) {
  return !HasChecksumV2or3(jsb) || Jsb(jsb).Checksum() == JournalSuperblockChecksum(jsb);
}

// Descriptor and revoke blocks end in a 4-byte checksum of the whole block.
bool VerifyJournalDescriptorChecksum(const std::uint8_t* jsb, const std::uint8_t* block, std::size_t size) {
  if (!HasChecksumV2or3(jsb)) return true;
  return Codec::ViewOver<ConstTailView>(block + size - kTailBytes).Checksum() ==
         ChecksumWithoutField(JournalSeed(jsb), block, size, size - kTailBytes);
}

bool VerifyJournalCommitChecksum(const std::uint8_t* jsb, const std::uint8_t* block, std::size_t size) {
  if (!HasChecksumV2or3(jsb)) return true;
  constexpr std::size_t field = CommitHeaderView::kChecksumOffset;
  return Codec::ViewOver<ConstCommitHeaderView>(block).Checksum() == ChecksumWithoutField(JournalSeed(jsb), block, size, field);
}

// A logged block against its tag: csum_v3 keeps all 32 bits, csum_v2 the low 16.
bool VerifyJournalBlockTagChecksum(const std::uint8_t* jsb, const std::uint8_t* tag, std::uint32_t sequence,
                                   const std::uint8_t* data, std::size_t size) {
  if (!HasChecksumV2or3(jsb)) return true;
  std::array<std::uint8_t, 4> word{};
  Codec::StoreField<std::uint32_t, Codec::ByteOrder::kBig>(word.data(), sequence);
  std::uint32_t c = ext::ChecksumUpdate(JournalSeed(jsb), word.data(), 4);
  c = ext::ChecksumUpdate(c, data, static_cast<std::int32_t>(size));
  if (Jsb(jsb).FeatureIncompat() & kIncompatCsumV3) return Codec::ViewOver<ConstTag3View>(tag).Checksum() == c;
  return Codec::ViewOver<ConstTagView>(tag).Checksum() == (c & 0xFFFF);
}

// The CRC-32 of the version 1 commit checksum: polynomial 0x04C11DB7, most
// significant bit first, no final inversion.
std::uint32_t Crc32MsbFirst(std::uint32_t crc, const std::uint8_t* data, std::size_t size) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i << 24;
      for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
      t[i] = c;
    }
    return t;
  }();
  for (std::size_t i = 0; i < size; ++i) crc = (crc << 8) ^ table[((crc >> 24) ^ data[i]) & 0xFF];
  return crc;
}

[[noreturn]] void Unreplayable(const Common::ErrorLocation& where) {
  throw UnfinishedTransactions(where, Common::Error(where, Msg::Id::ExtNeedsRecovery, Msg::ExtNeedsRecovery));
}

// The journal superblock of an ext volume reset after its transactions went
// home: log start 0 and the sequence after the replayed ones.
void ResetJournalSuperblock(std::uint8_t* block, std::uint32_t sequence) {
  const std::uint32_t type = Head(block).BlockType();
  if (Head(block).Magic() != kMagic || (type != kSuperblockV1 && type != kSuperblockV2))
    ThrowInternalError(CORVANE_HERE, Msg::ExtIntJournalSuperblock);
  Jsb(block).SetStart(0);
  Jsb(block).SetSequence(sequence);
  if (type == kSuperblockV2) UpdateJournalSuperblockChecksum(block);
}

// A replayed block on its way home: when it holds the primary superblock,
// that copy (logged while the volume was in use) keeps the recover flag, so
// that a stop before the journal is emptied leaves a volume that still asks
// for the recovery of what has not reached home yet. The flag is cleared
// only after the journal was emptied.
void KeepRecoverInHome(std::uint64_t home, std::uint8_t* block, std::uint32_t blockSize, bool metadataChecksums) {
  if (home != ext::kSuperBlockOffset / blockSize) return;
  std::uint8_t* sb = block + ext::kSuperBlockOffset % blockSize;
  if (Sb(sb).Magic() != ext::kMagic || (Sb(sb).FeatureIncompat() & ext::Incompat::kRecover)) return;
  Sb(sb).SetFeatureIncompat(Sb(sb).FeatureIncompat() | ext::Incompat::kRecover);
  if (metadataChecksums)
    Sb(sb).SetChecksum(ext::ChecksumUpdate(~0u, sb, static_cast<std::int32_t>(ext::kSuperBlockChecksumOffset)));
}

// The first 2048 bytes of an ext volume without the recover flag.
void ClearRecoverInHead(std::uint8_t* head, bool metadataChecksums) {
  std::uint8_t* sb = head + ext::kSuperBlockOffset;
  if (Sb(sb).Magic() != ext::kMagic) ThrowInternalError(CORVANE_HERE, Msg::ExtIntSuperblock);
  Sb(sb).SetFeatureIncompat(Sb(sb).FeatureIncompat() & ~ext::Incompat::kRecover);
  if (metadataChecksums)
    Sb(sb).SetChecksum(ext::ChecksumUpdate(~0u, sb, static_cast<std::int32_t>(ext::kSuperBlockChecksumOffset)));
}

// The journal-replay disk of an ext volume.
class Ext3BlockRemapDisk : public BlockRemapDisk {
 public:
  Ext3BlockRemapDisk(Fdisk::SimpleDisk& base, std::uint64_t start, std::uint32_t sectorsPerBlock,
                     BlockRemapTable& table, std::uint64_t journalSuperblock, std::uint32_t sequence, bool recover,
                     bool metadataChecksums)
      : BlockRemapDisk(base, start, sectorsPerBlock, table),
        disk_(base),
        start_(start),
        sectorsPerBlock_(sectorsPerBlock),
        journalSuperblock_(journalSuperblock),
        sequence_(sequence),
        recover_(recover),
        metadataChecksums_(metadataChecksums) {}

  Common::Error Commit() override {
    const Common::Error home = BlockRemapDisk::Commit();
    if (!home.IsOk()) return home;
    try {
      NewHandler scope;
      const std::uint32_t sectorSize = GetSectorSize();
      const auto transfer = [&](std::uint32_t op, std::uint64_t sector, AlignedBuffer& buffer) {
        const Common::Error e = disk_.IoOp(op, start_ + sector, buffer.Data(), buffer.Size() / sectorSize);
        if (!e.IsOk()) throw op == Fdisk::kIoWrite ? WriteError(CORVANE_HERE, e) : ReadError(CORVANE_HERE, e);
      };
      if (journalSuperblock_ != 0) {
        AlignedBuffer block(std::size_t{sectorsPerBlock_} * sectorSize, sectorSize);
        transfer(Fdisk::kIoRead, journalSuperblock_ * sectorsPerBlock_, block);
        ResetJournalSuperblock(block.Data(), sequence_);
        transfer(Fdisk::kIoWrite, journalSuperblock_ * sectorsPerBlock_, block);
      }
      if (recover_) {
        AlignedBuffer head(std::size_t{2047 / sectorSize + 1} * sectorSize, sectorSize);
        transfer(Fdisk::kIoRead, 0, head);
        ClearRecoverInHead(head.Data(), metadataChecksums_);
        transfer(Fdisk::kIoWrite, 0, head);
        recover_ = false;
      }
      journalSuperblock_ = 0;
    } catch (const Common::Error& e) {
      return e;
    }
    return {};
  }

  void Unescape(std::span<std::uint8_t> block) override { Head(block.data()).SetMagic(kMagic); }
  void BeforeHome(std::uint32_t home, std::span<std::uint8_t> block) override {
    if (recover_)
      KeepRecoverInHome(home, block.data(), static_cast<std::uint32_t>(block.size()), metadataChecksums_);
  }

 private:
  Fdisk::SimpleDisk& disk_;
  std::uint64_t start_;
  std::uint32_t sectorsPerBlock_;
  std::uint64_t journalSuperblock_;
  std::uint32_t sequence_;
  bool recover_;
  bool metadataChecksums_;
};

// One transaction while its blocks are read: logged blocks, revoked blocks
// and whether a checksum of its blocks failed.
struct Transaction {
  struct Logged {
    std::uint32_t block;
    std::uint32_t where;
    bool escaped;
  };
  std::vector<Logged> logged;
  std::vector<std::uint32_t> revoked;
  std::uint32_t crc = 0xFFFFFFFF;
  bool damaged = false;

  void Reset() {
    logged.clear();
    revoked.clear();
    crc = 0xFFFFFFFF;
    damaged = false;
  }
  // A block revoked in a transaction is not replayed from it nor from any
  // before it, wherever the revoke record stands in the transaction.
  void CommitInto(BlockRemapTable& table) {
    std::sort(revoked.begin(), revoked.end());
    for (std::uint32_t b : revoked) table.AddUncommited(b, BlockRemapTable::kNone, false);
    for (const Logged& l : logged)
      if (!std::binary_search(revoked.begin(), revoked.end(), l.block))
        table.AddUncommited(l.block, l.where, l.escaped);
    table.Commit();
  }
};

}  // namespace jbd

void Ext2fsProcessor::GetJournalInode(std::vector<std::uint8_t>& out) {
  if (journalInode_ == 0 || journalInode_ - 1 >= inodesCount_)
    ThrowInternalError(CORVANE_HERE, Msg::ExtIntJournalInode);
  ReadInode(journalInode_, out);
}

void Ext2fsProcessor::ReadJournalBlock(std::uint64_t block, std::uint8_t* buffer) {
  if (block >= blockCount_) throw InvalidBlockList(CORVANE_HERE);
  ReadRawBlocks(block, 1, buffer);
}

void Ext2fsProcessor::GetJournalLocation(std::vector<std::uint32_t>& blocks) {
  std::vector<std::uint8_t> inode;
  GetJournalInode(inode);
  if ((ext::InodeAt(inode.data()).Mode() & ext::Inode::kTypeMask) != ext::Inode::kRegular ||
      ext::InodeAt(inode.data()).LinksCount() == 0)
    throw CorruptInode(CORVANE_HERE);
  const std::uint64_t size = ext::InodeAt(inode.data()).SizeLo() |
                             (std::uint64_t{ext::InodeAt(inode.data()).SizeHigh()} << 32);
  if (size == 0 || size % blockSize_ != 0 || size / blockSize_ > blockCount_) throw CorruptInode(CORVANE_HERE);
  const std::uint64_t n = size / blockSize_;
  blocks.assign(static_cast<std::size_t>(n), 0);
  const auto place = [&](std::uint64_t logical, std::uint64_t physical) {
    if (physical == 0 || physical >= blockCount_) throw InvalidBlockList(CORVANE_HERE);
    if (logical < n) blocks[static_cast<std::size_t>(logical)] = static_cast<std::uint32_t>(physical);
  };
  const std::uint8_t* iblock = inode.data() + ext::Inode::kBlock;
  if (ext::InodeAt(inode.data()).Flags() & ext::Inode::kFlagExtents) {
    constexpr std::uint32_t kMaxDepth = 5;
    // A tree of the journal's size needs fewer index blocks than it has
    // blocks; more means index entries that share their children.
    std::uint64_t indexReads = 0;
    std::function<void(const std::uint8_t*, std::size_t, std::uint32_t)> node =
        [&](const std::uint8_t* at, std::size_t room, std::uint32_t depthLeft) {
          const ext::ExtentHeader h = ext::DecodeExtentHeader(at);
          if (h.magic != ext::Extent::kMagic || h.entries > h.max || h.depth > depthLeft ||
              ext::Extent::kHeaderBytes + std::size_t{h.max} * ext::Extent::kEntryBytes > room)
            throw CorruptInode(CORVANE_HERE);
          for (std::uint32_t i = 0; i < h.entries; ++i) {
            const std::uint8_t* e = at + ext::Extent::kHeaderBytes + std::size_t{i} * ext::Extent::kEntryBytes;
            if (h.depth == 0) {
              const ext::ExtentRecord r = ext::DecodeExtent(e);
              // Unwritten journal blocks would read as zeros: a journal has none.
              if (r.uninitialized) throw CorruptInode(CORVANE_HERE);
              for (std::uint32_t k = 0; k < r.length && std::uint64_t{r.logical} + k < n; ++k)
                place(std::uint64_t{r.logical} + k, r.physical + k);
            } else {
              const std::uint64_t child = ext::IndexChild(e);
              if (child >= blockCount_) throw InvalidBlockList(CORVANE_HERE);
              if (++indexReads > n) throw CorruptInode(CORVANE_HERE);
              std::vector<std::uint8_t> below(blockSize_);
              ReadRawBlocks(child, 1, below.data());
              node(below.data(), blockSize_, h.depth - 1u);
            }
          }
        };
    node(iblock, ext::Inode::kBlockBytes, kMaxDepth);
  } else {
    const std::uint64_t perBlock = blockSize_ / 4;
    std::function<void(std::uint32_t, int, std::uint64_t)> indirect = [&](std::uint32_t block, int level,
                                                                          std::uint64_t base) {
      if (block >= blockCount_) throw InvalidBlockList(CORVANE_HERE);
      std::vector<std::uint8_t> list(blockSize_);
      ReadRawBlocks(block, 1, list.data());
      std::uint64_t span = 1;
      for (int l = 1; l < level; ++l) span *= perBlock;
      for (std::uint64_t j = 0; j < perBlock && base + j * span < n; ++j) {
        const std::uint32_t child = ext::BlockPointerAt(list.data(), j);
        if (child == 0) continue;
        if (level == 1)
          place(base + j, child);
        else
          indirect(child, level - 1, base + j * span);
      }
    };
    for (std::uint64_t i = 0; i < 12 && i < n; ++i)
      if (const std::uint32_t b = ext::BlockPointerAt(iblock, i)) place(i, b);
    std::uint64_t base = 12, span = perBlock;
    for (int level = 1; level <= 3 && base < n; ++level) {
      if (const std::uint32_t b = ext::BlockPointerAt(iblock, 11 + level)) indirect(b, level, base);
      base += span;
      span *= perBlock;
    }
  }
  // A hole inside the journal.
  if (std::find(blocks.begin(), blocks.end(), 0u) != blocks.end()) throw CorruptInode(CORVANE_HERE);
}

void Ext2fsProcessor::CheckJournalSuperblock() {
  // Replayed: the replay read and checked it.
  if (journalInode_ == 0 || replayed_) return;
  const auto damaged = [](const Common::ErrorLocation& where) {
    throw CorruptInode(where, Common::Error(where, Msg::Id::ExtJournalDamaged, Msg::ExtJournalDamaged));
  };
  std::vector<std::uint32_t> journal;
  GetJournalLocation(journal);
  std::vector<std::uint8_t> block(blockSize_);
  ReadJournalBlock(journal[0], block.data());
  const auto head = jbd::Jsb(block.data());
  const std::uint32_t type = head.BlockType();
  if (head.Magic() != jbd::kMagic || (type != jbd::kSuperblockV1 && type != jbd::kSuperblockV2)) damaged(CORVANE_HERE);
  if (head.BlockSize() != blockSize_ || head.First() == 0 || head.First() >= head.MaxLen() ||
      head.MaxLen() > journal.size())
    damaged(CORVANE_HERE);
  if (type == jbd::kSuperblockV2 && !jbd::VerifyJournalSuperblockChecksum(block.data())) damaged(CORVANE_HERE);
}

void Ext2fsProcessor::RecoverJournal() {
  if (replayed_ || !(super_.featureIncompat & ext::Incompat::kRecover)) return;
  remap_.Clear();
  std::vector<std::uint32_t> journal;
  GetJournalLocation(journal);
  std::vector<std::uint8_t> block(blockSize_), data(blockSize_);
  ReadJournalBlock(journal[0], block.data());
  std::vector<std::uint8_t> jsb(block.begin(), block.begin() + jbd::kSuperblockBytes);
  const auto head = jbd::Jsb(jsb.data());
  if (head.Magic() != jbd::kMagic) jbd::Unreplayable(CORVANE_HERE);
  const std::uint32_t type = head.BlockType();
  if (type == jbd::kSuperblockV1)
    std::fill(jsb.begin() + jbd::SuperBlockView::kFeatureCompatOffset, jsb.end(), 0);
  else if (type != jbd::kSuperblockV2)
    jbd::Unreplayable(CORVANE_HERE);
  // An error the journal recorded: the volume needs a full check first.
  if (head.Errno() != 0)
    throw UnfinishedTransactions(CORVANE_HERE, Common::Error(CORVANE_HERE, Msg::Id::ExtNotClean, Msg::ExtNotClean));
  const std::uint32_t compat = head.FeatureCompat();
  const std::uint32_t incompat = head.FeatureIncompat();
  const std::uint32_t known = jbd::kIncompatRevoke | jbd::kIncompat64Bit | jbd::kIncompatAsyncCommit |
                              jbd::kIncompatCsumV2 | jbd::kIncompatCsumV3;
  if (head.Users() > 1 || (incompat & ~known) != 0 || head.FeatureRoCompat() != 0 || head.BlockSize() != blockSize_)
    jbd::Unreplayable(CORVANE_HERE);
  const bool v1 = (compat & jbd::kCompatChecksumV1) != 0;
  const bool v2 = (incompat & jbd::kIncompatCsumV2) != 0, v3 = (incompat & jbd::kIncompatCsumV3) != 0;
  if ((v1 && (v2 || v3)) || (v2 && v3) || ((v2 || v3) && head.ChecksumType() != jbd::kCrc32cType))
    jbd::Unreplayable(CORVANE_HERE);
  if (!jbd::VerifyJournalSuperblockChecksum(jsb.data())) jbd::Unreplayable(CORVANE_HERE);

  const std::uint32_t first = head.First();
  const std::uint32_t maxLen = head.MaxLen();
  if (first == 0 || first >= maxLen || journal.size() < maxLen) jbd::Unreplayable(CORVANE_HERE);
  const std::uint32_t start = head.Start();
  if (start == 0) {
    // Nothing was logged since the journal was last emptied.
    ClearRecoverFlag();
    replayed_ = true;
    return;
  }
  // A start outside the log cannot be followed.
  if (start < first || start >= maxLen) jbd::Unreplayable(CORVANE_HERE);

  const bool is64 = (incompat & jbd::kIncompat64Bit) != 0;
  const bool async = (incompat & jbd::kIncompatAsyncCommit) != 0;
  const std::size_t tagBytes = jbd::JournalTagSize(jsb.data());
  const std::size_t tail = (v2 || v3) ? jbd::kTailBytes : 0;
  const std::size_t revokeBytes = is64 ? 8 : 4;
  // Home blocks may not lie inside the journal: writing them would change
  // the log while it is being applied.
  std::vector<std::uint32_t> journalSorted(journal.begin(), journal.begin() + maxLen);
  std::sort(journalSorted.begin(), journalSorted.end());

  std::uint32_t sequence = head.Sequence();
  std::uint32_t position = start;
  const auto next = [&](std::uint32_t p) { return p + 1 >= maxLen ? first : p + 1; };
  // One pass over the log reads each block at most once.
  std::uint64_t budget = maxLen - first;
  bool failedAsyncCommit = false;
  jbd::Transaction tx;
  while (budget != 0) {
    --budget;
    ReadJournalBlock(journal[position], block.data());
    const auto header = jbd::Head(block.data());
    if (header.Magic() != jbd::kMagic || header.Sequence() != sequence) break;
    const std::uint32_t kind = header.BlockType();
    if (kind == jbd::kDescriptorBlock) {
      if (!jbd::VerifyJournalDescriptorChecksum(jsb.data(), block.data(), blockSize_)) jbd::Unreplayable(CORVANE_HERE);
      if (v1) tx.crc = jbd::Crc32MsbFirst(tx.crc, block.data(), blockSize_);
      std::uint32_t at = position;
      for (std::size_t offset = jbd::kHeaderBytes; offset + tagBytes <= blockSize_ - tail;) {
        const std::uint8_t* tag = block.data() + offset;
        // Both tag forms hold the block number first and, with 64BIT, its
        // high word at 8.
        const std::uint32_t home = Codec::ViewOver<jbd::ConstTagView>(tag).BlockNr();
        const std::uint32_t flags =
            v3 ? Codec::ViewOver<jbd::ConstTag3View>(tag).Flags() : Codec::ViewOver<jbd::ConstTagView>(tag).Flags();
        const std::uint32_t homeHigh =
            is64 ? Codec::LoadField<std::uint32_t, Codec::ByteOrder::kBig>(tag + jbd::kTagBlockNrHighOffset) : 0;
        if (homeHigh != 0 || home == 0xFFFFFFFFu) jbd::Unreplayable(CORVANE_HERE);
        if (home >= blockCount_ || std::binary_search(journalSorted.begin(), journalSorted.end(), home))
          jbd::Unreplayable(CORVANE_HERE);
        if (budget == 0) jbd::Unreplayable(CORVANE_HERE);
        --budget;
        at = next(at);
        if (v1 || v2 || v3) {
          ReadJournalBlock(journal[at], data.data());
          if (v1) tx.crc = jbd::Crc32MsbFirst(tx.crc, data.data(), blockSize_);
          // Checked when the transaction commits: the blocks of one that never
          // committed may never have been written.
          if (!jbd::VerifyJournalBlockTagChecksum(jsb.data(), tag, sequence, data.data(), blockSize_))
            tx.damaged = true;
        }
        tx.logged.push_back({home, journal[at], (flags & jbd::kTagEscaped) != 0});
        offset += tagBytes;
        if (!(flags & jbd::kTagSameUuid)) offset += 16;
        if (flags & jbd::kTagLast) break;
      }
      position = next(at);
    } else if (kind == jbd::kRevokeBlock) {
      if (!jbd::VerifyJournalDescriptorChecksum(jsb.data(), block.data(), blockSize_)) tx.damaged = true;
      const std::uint32_t used = Codec::ViewOver<jbd::ConstRevokeHeaderView>(block.data()).Count();
      if (used > blockSize_ - tail) jbd::Unreplayable(CORVANE_HERE);
      for (std::size_t offset = jbd::kRevokeRecords; offset + revokeBytes <= used; offset += revokeBytes) {
        // A record is a 32-bit block number, or 64-bit with 64BIT.
        const auto word = [&](std::size_t at) {
          return Codec::LoadField<std::uint32_t, Codec::ByteOrder::kBig>(block.data() + at);
        };
        std::uint64_t revoked = word(offset);
        if (is64) revoked = word(offset) != 0 ? 0xFFFFFFFFu : word(offset + 4);
        if (revoked < blockCount_) tx.revoked.push_back(static_cast<std::uint32_t>(revoked));
      }
      position = next(position);
    } else if (kind == jbd::kCommitBlock) {
      if (failedAsyncCommit) jbd::Unreplayable(CORVANE_HERE);
      bool good = true;
      const auto commit = Codec::ViewOver<jbd::ConstCommitHeaderView>(block.data());
      if (v1 && (commit.ChecksumType() != 0 || commit.ChecksumSize() != 0))
        good = commit.ChecksumType() == jbd::kCommitCrc32 && commit.ChecksumSize() == jbd::kCommitCrc32Size &&
               commit.Checksum() == tx.crc;
      if (!jbd::VerifyJournalCommitChecksum(jsb.data(), block.data(), blockSize_)) good = false;
      if (good && tx.damaged) jbd::Unreplayable(CORVANE_HERE);
      if (good)
        tx.CommitInto(remap_);
      else if (async)
        failedAsyncCommit = true;
      else
        jbd::Unreplayable(CORVANE_HERE);
      tx.Reset();
      ++sequence;
      position = next(position);
    } else {
      break;
    }
  }
  // Blocks of a transaction without its commit block are left alone.
  journalSuperblock_ = journal[0];
  newJournalSequence_ = sequence + 1;
  if (remap_.CommittedCount() != 0) {
    std::uint32_t where = 0;
    bool escaped = false;
    const std::uint32_t superblockBlock = static_cast<std::uint32_t>(ext::kSuperBlockOffset / blockSize_);
    if (remap_.Find(superblockBlock, where, escaped) == superblockBlock) RereadSuperblock();
    ReadGroupDescriptors();
  }
  replayed_ = true;
}

void Ext2fsProcessor::RereadSuperblock() {
  const auto geometry = [this] {
    return std::make_tuple(blockCount_, blockSize_, blocksPerGroup_, inodesPerGroup_, inodeSize_, groupCount_,
                           descSize_, descBlocks_, reservedGdt_, firstDataBlock_, inodesCount_, journalInode_,
                           firstIno_);
  };
  const auto before = geometry();
  const std::uint32_t count = 2047 / blockSize_ + 1;
  std::vector<std::uint8_t> head(std::size_t{count} * blockSize_);
  ReadBlocks(0, count, head.data());
  ParseSuperblock(head.data());
  // A journal that changes the file system's shape is not followed.
  if (geometry() != before) jbd::Unreplayable(CORVANE_HERE);
}

void Ext2fsProcessor::OverlayReplayed(std::uint64_t block, std::uint32_t count, std::uint8_t* buffer) {
  const std::uint64_t end = block + count;
  for (std::uint64_t b = block; b < end && b < BlockRemapTable::kNone;) {
    std::uint32_t where = 0;
    bool escaped = false;
    const std::uint32_t found = remap_.Find(static_cast<std::uint32_t>(b), where, escaped);
    if (found == BlockRemapTable::kNone || found >= end) return;
    std::uint8_t* out = buffer + (found - block) * blockSize_;
    ReadRawBlocks(where, 1, out);
    if (escaped) jbd::Head(out).SetMagic(jbd::kMagic);
    b = std::uint64_t{found} + 1;
  }
}

void Ext2fsProcessor::ClearRecoverFlag() {
  Sb(sb_.data()).SetFeatureIncompat(Sb(sb_.data()).FeatureIncompat() & ~ext::Incompat::kRecover);
  super_ = ext::DecodeSuperBlock(sb_);
}

void Ext2fsProcessor::WriteReplayTo(Ext2fsProcessor& writer) {
  if (!recoverOnDisk_) return;
  const std::uint32_t total = remap_.CommittedCount();
  const std::uint32_t headSectors = 2047 / writer.sectorSize_ + 1;
  writer.expectedSectors_ += std::uint64_t{total} * writer.sectorsPerBlock_ +
                             (journalSuperblock_ != 0 ? writer.sectorsPerBlock_ : 0) + headSectors;
  // The replayed blocks, in batches of consecutive entries (ascending blocks).
  const std::uint32_t batch = std::max(1u, (4u << 20) / blockSize_);
  AlignedBuffer buffer(std::size_t{std::min(batch, std::max(total, 1u))} * blockSize_, sectorSize_);
  std::vector<std::uint32_t> homes;
  for (std::uint32_t firstEntry = 0; firstEntry < total; firstEntry += batch) {
    const std::uint32_t n = std::min(batch, total - firstEntry);
    homes.clear();
    for (std::uint32_t i = 0; i < n; ++i) {
      std::uint8_t* out = buffer.Data() + std::size_t{i} * blockSize_;
      ReadRawBlocks(remap_.GetWhere(firstEntry + i), 1, out);
      if (remap_.GetEscaped(firstEntry + i)) jbd::Head(out).SetMagic(jbd::kMagic);
      homes.push_back(remap_.Get(firstEntry + i));
      jbd::KeepRecoverInHome(homes.back(), out, blockSize_, HasMetadataChecksums());
    }
    writer.WriteBlockList(homes, {buffer.Data(), std::size_t{n} * blockSize_});
  }
  // Then the journal is emptied, and last the superblock stops asking for recovery.
  if (journalSuperblock_ != 0) {
    std::vector<std::uint8_t> jsb(blockSize_);
    writer.ReadRawBlocks(journalSuperblock_, 1, jsb.data());
    jbd::ResetJournalSuperblock(jsb.data(), newJournalSequence_);
    writer.WriteBlocks(journalSuperblock_, 1, jsb.data());
  }
  AlignedBuffer head(std::size_t{headSectors} * writer.sectorSize_, writer.sectorSize_);
  writer.Read(0, headSectors, head.Span());
  jbd::ClearRecoverInHead(head.Data(), writer.HasMetadataChecksums());
  writer.Write(0, headSectors, head.Span());
}

void Ext2fsProcessor::ForgetReplay() {
  remap_.Clear();
  recoverOnDisk_ = false;
  journalSuperblock_ = 0;
  ClearRecoverFlag();
}

std::unique_ptr<Fdisk::SimpleDisk> Ext2fsProcessor::GetJournalReplayDisk() {
  if (!replayed_) {
    ReadGroupDescriptors();
    RecoverJournal();
  }
  if (!disk_) return nullptr;
  auto replay =
      std::make_unique<jbd::Ext3BlockRemapDisk>(*disk_, startSector_, sectorsPerBlock_, remap_, journalSuperblock_,
                                                newJournalSequence_, recoverOnDisk_, HasMetadataChecksums());
  return replay;
}

}  // namespace resizer
