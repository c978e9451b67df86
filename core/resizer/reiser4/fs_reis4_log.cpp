// The Reiser4 wandered-block log: the committed transactions the journal
// footer does not name as flushed, read through a cache of 128 blocks and
// checked. A transaction is accepted when its log records and entries hold
// together and claim no block another accepted transaction claims in
// another role. The first refused transaction ends the accepted ones: it and
// every newer one are dropped, since a newer transaction may build on what
// the refused one logged.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "core/codec/reiser4/reiser4_codec.h"
#include "core/common/checksum.h"
#include "core/resizer/generic/block_cache.h"
#include "core/resizer/library/errors.h"
#include "core/resizer/reiser4/fs_reis4.h"
#include "messages/core_resizer_reiser4.h"

namespace resizer {

namespace {
namespace R = Codec::Reiser4;
constexpr std::uint32_t kCacheBlocks = 128;
}  // namespace

class Reiser4Processor::LogProcessor {
 public:
  explicit LogProcessor(Reiser4Processor& processor) : p_(processor), cache_(processor, kCacheBlocks) {}
  ~LogProcessor() { cache_.FreeBlocks(); }
  LogProcessor(const LogProcessor&) = delete;
  LogProcessor& operator=(const LogProcessor&) = delete;

  std::vector<Transaction> Load() {
    // The heads, newest first, back to the last flushed one. A head met twice
    // is a loop: the walk stops there as a damaged log.
    std::vector<std::uint32_t> heads;
    std::unordered_set<std::uint32_t> met;
    for (std::uint32_t h = p_.lastCommitted_; h != p_.lastFlushed_;) {
      if (!ValidLog(h) || !met.insert(h).second) ThrowInternalError(CORVANE_HERE, Msg::Reis4IntLogFormat);
      const auto head = Codec::ViewOver<R::ConstTxHeadView>(cache_.GetBlock(h, BlockCache::kClean).data());
      if (!R::MagicIs(head.Magic(), R::kTxMagic)) ThrowInternalError(CORVANE_HERE, Msg::Reis4IntLogFormat);
      heads.push_back(h);
      h = R::BlockNumber(head.Previous());
    }
    std::reverse(heads.begin(), heads.end());
    std::vector<Transaction> list;
    bool dropping = false;
    for (std::uint32_t h : heads) {
      Transaction t;
      t.head = h;
      current_.clear();
      pendingHome_.clear();
      pendingWandered_.clear();
      const bool ok = Check(t);
      if (ok && !dropping) {
        t.accepted = true;
        claimed_.insert(current_.begin(), current_.end());
        homeOf_.insert(pendingHome_.begin(), pendingHome_.end());
        wanderedOf_.insert(pendingWandered_.begin(), pendingWandered_.end());
      } else {
        dropping = true;
      }
      list.push_back(std::move(t));
    }
    return list;
  }

 private:
  bool ValidLog(std::uint32_t b) const { return b >= R::kFirstFreeStandingBlock && b < p_.blockCount_; }
  bool ValidHome(std::uint32_t b) const { return b >= R::kMasterBlock && b < p_.blockCount_; }
  bool Claimed(std::uint32_t b) const { return claimed_.count(b) != 0 || current_.count(b) != 0; }

  // Reads the transaction's records and entries into `t` (all it names that
  // lies inside the volume, also past a fault) and says whether it holds.
  bool Check(Transaction& t) {
    const auto head = Codec::ViewOver<R::ConstTxHeadView>(cache_.GetBlock(t.head, BlockCache::kClean).data());
    const std::uint32_t count = head.RecordCount();
    std::uint32_t record = R::BlockNumber(head.FirstRecord());
    current_.insert(t.head);
    bool ok = true;
    std::unordered_set<std::uint32_t> seen;
    for (std::uint32_t n = 0; n < count && record != t.head; ++n) {
      if (!ValidLog(record) || !seen.insert(record).second) return false;
      if (Claimed(record)) ok = false;
      std::span<std::uint8_t> block = cache_.GetBlock(record, BlockCache::kClean);
      if (!R::MagicIs(Codec::ViewOver<R::ConstLogRecordHeadView>(block.data()).Magic(), R::kLogMagic)) return false;
      cache_.PinBlock(record, true);
      t.records.push_back(record);
      for (std::uint32_t i = 0; i < R::kEntriesPerRecord; ++i) {
        const auto entry = R::EntryOf(std::span<const std::uint8_t>(block), i);
        if (entry.Wandered() == 0) break;
        const std::uint32_t wandered = R::BlockNumber(entry.Wandered());
        const std::uint32_t home = R::BlockNumber(entry.Home());
        if (wandered < p_.blockCount_ && home < p_.blockCount_) t.entries.emplace_back(home, wandered);
        if (!ok) continue;
        ok = ValidLog(wandered) && ValidHome(home) && ClaimPair(home, wandered);
      }
      cache_.PinBlock(record, false);
      if (ok && Claimed(record)) ok = false;
      current_.insert(record);
      record = R::BlockNumber(Codec::ViewOver<R::ConstLogRecordHeadView>(block.data()).Next());
    }
    return ok;
  }

  // A block claimed before may only be claimed again in the same role, for
  // the same pair, by another transaction.
  bool ClaimPair(std::uint32_t home, std::uint32_t wandered) {
    if (Claimed(wandered)) {
      const auto it = homeOf_.find(wandered);
      if (it == homeOf_.end() || it->second != home || current_.count(wandered)) return false;
    }
    if (Claimed(home)) {
      const auto it = wanderedOf_.find(home);
      if (it == wanderedOf_.end() || it->second != wandered || current_.count(home)) return false;
    }
    current_.insert(wandered);
    current_.insert(home);
    pendingHome_.emplace(wandered, home);
    pendingWandered_.emplace(home, wandered);
    return true;
  }

  Reiser4Processor& p_;
  BlockCache cache_;
  std::unordered_set<std::uint32_t> claimed_;  // by accepted transactions
  std::unordered_set<std::uint32_t> current_;  // by the transaction under check
  std::unordered_map<std::uint32_t, std::uint32_t> homeOf_, wanderedOf_;
  std::unordered_map<std::uint32_t, std::uint32_t> pendingHome_, pendingWandered_;
};

// Every block the replay changes goes through one cache, so a bitmap block
// that a transaction logs takes its wandered copy first and the bit changes
// after it, in that order, and is written once.
void Reiser4Processor::ReplayInPlace() {
  BlockCache cache(*this, kCacheBlocks);
  const std::uint32_t n = blockCount_;
  const auto setOnDiskBit = [&](std::uint32_t block, bool used) {
    const std::uint32_t at = R::BitmapBlockOf(block);
    std::span<std::uint8_t> bits = cache.GetBlock(at, at);
    const std::uint32_t i = block % R::kBitsPerBitmapBlock;
    std::uint8_t& byte = bits[R::kBitmapBitsAt + i / 8];
    const auto mask = static_cast<std::uint8_t>(1u << (i % 8));
    byte = static_cast<std::uint8_t>(used ? byte | mask : byte & ~mask);
    R::SetStoredChecksum(bits, Common::Adler32(bits.data() + 4, R::kBlockSize - 4, 1));
  };
  const Transaction* newest = nullptr;
  for (auto t = transactions_.rbegin(); t != transactions_.rend(); ++t) {
    if (!t->accepted) continue;
    if (newest == nullptr) newest = &*t;
    for (const auto& [home, wandered] : t->entries) {
      std::span<std::uint8_t> from = cache.GetBlock(wandered, BlockCache::kClean);
      cache.PinBlock(wandered, true);
      std::span<std::uint8_t> to = cache.GetBlock(home, home);
      std::copy(from.begin(), from.end(), to.begin());
      cache.PinBlock(wandered, false);
      setOnDiskBit(home, true);
      setOnDiskBit(wandered, false);
    }
    for (std::uint32_t r : t->records) setOnDiskBit(r, false);
    setOnDiskBit(t->head, false);
  }
  std::span<std::uint8_t> footerBlock = cache.GetBlock(R::kJournalFooterBlock, R::kJournalFooterBlock);
  auto footer = Codec::ViewOver<R::JournalFooterView>(footerBlock.data());
  footer.SetLastFlushed(lastCommitted_);
  if (newest != nullptr) {
    const auto head = Codec::ViewOver<R::ConstTxHeadView>(cache.GetBlock(newest->head, BlockCache::kClean).data());
    const std::uint64_t freeBlocks = head.FreeBlocks(), files = head.FileCount(), oid = head.NextObjectId();
    footer = Codec::ViewOver<R::JournalFooterView>(cache.GetBlock(R::kJournalFooterBlock, R::kJournalFooterBlock).data());
    footer.SetFreeBlocks(freeBlocks);
    footer.SetFileCount(files);
    footer.SetNextObjectId(oid);
    const std::uint64_t bitmaps = (std::uint64_t{n} + 8 * R::kBlockSize - 1) / (8 * R::kBlockSize);
    if (freeBlocks <= n - bitmaps && n - bitmaps - freeBlocks >= R::kMasterBlock + 8) {
      auto format = Codec::ViewOver<R::FormatSuperblockView>(cache.GetBlock(R::kFormatBlock, R::kFormatBlock).data());
      format.SetFreeBlocks(freeBlocks);
      format.SetFileCount(files);
      format.SetNextObjectId(oid);
      freeBlocks_ = static_cast<std::uint32_t>(freeBlocks);
    }
  }
  cache.FlushSorted();
  cache.FreeBlocks();
  lastFlushed_ = lastCommitted_;
}

void Reiser4Processor::LoadTxList() {
  LogProcessor log(*this);
  transactions_ = log.Load();
}

}  // namespace resizer
