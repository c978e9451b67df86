// A journaling file system whose journal still holds committed transactions
// is read as if the journal had been replayed, without writing the disk
// until the user's operation runs. BlockRemapTable records, for each block a
// replay would overwrite, the block (inside the journal) that holds its new
// contents; BlockRemapDisk is a read-only sector device over the partition
// that serves every remapped block from its replacement, and Commit finally
// writes the replacements to their home blocks.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/include/fdisk/ver2/simpdisk.h"

namespace resizer {

class BlockRemapTable {
 public:
  // `where` of a dropped remapping (the block is read from home again), and
  // what Find answers when no entry follows.
  static constexpr std::uint32_t kNone = 0xFFFFFFFF;

  // Appends a remapping that takes effect at the next Commit; `escaped`
  // marks a replacement whose first four bytes the journal altered.
  void AddUncommited(std::uint32_t block, std::uint32_t where, bool escaped);
  // Merges the pending remappings into the committed ones: for a block added
  // several times the last one wins; a dropped one removes the block.
  void Commit();
  // The first committed block at or after `block` with its replacement, or
  // kNone (where kNone, escaped false) when there is none.
  std::uint32_t Find(std::uint32_t block, std::uint32_t& where, bool& escaped) const;

  std::uint32_t CommittedCount() const { return static_cast<std::uint32_t>(committed_.size()); }
  std::uint32_t UncommittedCount() const { return static_cast<std::uint32_t>(uncommitted_.size()); }
  // Fields of committed entry i (ascending blocks) and the replacement of
  // pending entry i; an index past the count is an internal error.
  std::uint32_t Get(std::uint32_t i) const;
  std::uint32_t GetWhere(std::uint32_t i) const;
  bool GetEscaped(std::uint32_t i) const;
  std::uint32_t GetUncommited(std::uint32_t i) const;
  void Clear();

 private:
  struct Entry {
    std::uint32_t block;
    std::uint32_t where;
    bool escaped;
  };
  struct Pending {
    Entry entry;
    std::uint32_t sequence;
  };
  const Entry& Committed(std::uint32_t i) const;
  std::vector<Entry> committed_;  // sorted by block, unique
  std::vector<Pending> uncommitted_;
};

// A sector device over a partition image with reads of its own besides
// IoOp.
class VirtualPartitionImage : public Fdisk::SimpleDisk {
 public:
  virtual Common::Error Read(std::uint64_t firstSector, void* buffer, std::uint64_t count) = 0;
};

// The journal-replayed view: Commit writes the replacements home; Unescape
// restores a replacement block that the journal stored altered.
class JournalReplayDisk : public VirtualPartitionImage {
 public:
  virtual Common::Error Commit() = 0;
  virtual void Unescape(std::span<std::uint8_t> block) = 0;
};

class BlockRemapDisk : public JournalReplayDisk {
 public:
  // Sectors are those of `base`; the partition begins at `start` and its
  // blocks are `sectorsPerBlock` sectors. The table is taken over (the
  // caller's is left empty); its pending entries must be committed.
  BlockRemapDisk(Fdisk::SimpleDisk& base, std::uint64_t start, std::uint32_t sectorsPerBlock,
                 BlockRemapTable& table);

  // Reads only; a remapped block comes from its replacement.
  Common::Error IoOp(std::uint32_t op, std::uint64_t firstSector, void* buffer, std::uint64_t count) override;
  std::uint64_t Query(std::uint32_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d, std::uint64_t e,
                      std::uint64_t f) override {
    return base_.Query(a, b, c, d, e, f);
  }
  Common::Error GetPlatformHandle(Fdisk::PlatformHandle& out) override { return base_.GetPlatformHandle(out); }
  Fdisk::DeviceIdentity GetDeviceIdentity() const override { return base_.GetDeviceIdentity(); }
  Common::Error Read(std::uint64_t firstSector, void* buffer, std::uint64_t count) override;
  // Writes every replacement to its home block, in batches of up to 4 MiB,
  // and empties the table. Stops at the first failing transfer (the blocks
  // written so far stay written).
  Common::Error Commit() override;
  // A file system whose journal escapes blocks supplies this; here it is an
  // internal error.
  void Unescape(std::span<std::uint8_t> block) override;
  // Called by Commit for every block just before it is written to its home
  // block `home`; a file system may adjust what goes there.
  virtual void BeforeHome(std::uint32_t home, std::span<std::uint8_t> block) {
    (void)home;
    (void)block;
  }

  const BlockRemapTable& Table() const { return table_; }

 private:
  // A transfer of the base disk at a partition sector; failures become read
  // or write errors chaining the base's error.
  Common::Error PerformIoOp(std::uint32_t op, std::uint64_t sector, void* buffer, std::uint64_t count);
  void ReadRemapped(std::uint64_t firstSector, std::uint8_t* out, std::uint64_t count);

  std::uint32_t sectorsPerBlock_;
  std::uint64_t start_;
  Fdisk::SimpleDisk& base_;
  BlockRemapTable table_;
};

}  // namespace resizer
