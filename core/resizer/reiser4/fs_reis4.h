// resizer::Reiser4Processor, kind 1: Reiser4 volumes of the format40 layout
// with 4096-byte blocks, moved or copied block for block (the copy-only
// base): never resized or formatted.
//
// The processor checks the master and format superblocks and the status
// block, loads the used-block bitmap (each bitmap block checked against its
// Adler-32) and, when the journal header names a transaction the footer
// does not, walks the wandered-block log. A copy then carries the log as it
// is: every block a logged transaction names (its head, log records,
// wandered copies and home blocks) is copied, so the copy replays at its
// next mount as the source would, and reads the same before that.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/resizer/generic/copy_only.h"
#include "core/resizer/library/bitmap.h"

namespace resizer {

class Reiser4Processor : public NoResizeFSProcessor {
 public:
  std::uint32_t GetType() const override;
  // Detection: InvalidFileSystem unless "ReIsEr4" and 4096-byte blocks stand
  // in the master superblock of a partition long enough for the fixed
  // blocks; ErrorInSuperblock 0x7000A without the format or status magic,
  // 0x70006 for a volume longer than its partition.
  void ReadSuperblock() override;
  // Mode bit 0: nothing. With a record: its counts. Otherwise LoadBitmap.
  void ReadControlStructures(std::uint32_t mode, const PartitionParameters* source) override;
  void GetInformation(PartitionParameters& record) override;
  void LoadInformation(const PartitionParameters& record) override;
  // Refused (UnableToSetVolumeLabel): the master superblock has backups.
  void SetVolumeLabel(const TargetParameters& target) override;
  // The used blocks with the fixed blocks, every bitmap block and every block
  // the log names: what a copy must take.
  void GetBitmap(Bitmap& bitmap) override;

  // A volume whose log holds committed transactions gets them replayed in
  // place: each accepted transaction's wandered copies are written to their
  // home blocks, the log's blocks are freed in the on-disk bitmap (homes
  // marked used), the journal footer names the last committed transaction,
  // and the format superblock takes that transaction's counts. A clean log
  // is left alone.
  void FixAfterRestore(const TargetParameters& target) override;
  void LoadBitmap();
  // Reads the journal header and footer; true when they name the same
  // transaction.
  bool IsLogClean();

  // One transaction of the log as read: its head, its log records and their
  // (home, wandered) entries, and whether the check accepted it.
  struct Transaction {
    std::uint32_t head = 0;
    std::vector<std::uint32_t> records;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;
    bool accepted = false;
  };
  // The committed, unflushed transactions from the oldest to the newest,
  // each checked (LoadBitmap fills it when the log is not clean).
  const std::vector<Transaction>& Transactions() const { return transactions_; }

  std::uint32_t RootBlock() const { return root_; }
  std::uint32_t LastCommitted() const { return lastCommitted_; }
  std::uint32_t LastFlushed() const { return lastFlushed_; }

 private:
  class LogProcessor;
  friend class LogProcessor;

  void ReadBlock(std::uint32_t block, std::span<std::uint8_t> out);
  // Fills transactions_ from the log (fs_reis4_log.cpp).
  void LoadTxList();
  // The replay in place of the accepted transactions (fs_reis4_log.cpp).
  void ReplayInPlace();
  void MarkFixed(Bitmap& bitmap) const;

  std::uint32_t root_ = 0;
  std::uint32_t lastCommitted_ = 0;
  std::uint32_t lastFlushed_ = 0;
  bool bitmapLoaded_ = false;
  Bitmap bitmap_;
  std::vector<Transaction> transactions_;
  // Carried unchanged between information records.
  std::uint64_t carried_ = 0;
  std::uint64_t counters_[6] = {};
};

}  // namespace resizer
