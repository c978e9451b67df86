// RAID-4 and RAID-5 plexes: data chunks dealt over n columns with, in every
// stripe row, one chunk of parity (the XOR of the row's n - 1 data chunks).
// Reads of a failed column are rebuilt from the others; writes go through a
// one-row buffer and reach the disks in Commit, which reads what the parity
// needs, rebuilds a single failed column there and writes the row's dirty
// sectors with the new parity (reconstruct-write). Writes and parity
// recalculations of one plex hold the plex's mutex, since they share its row
// buffer; the volume's range lock keeps whole rows apart.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "core/fdisk/ver2c/devicemapper/device_mapper.h"
#include "core/fdisk/ver2c/sector_buffer.h"
#include "core/include/fdisk/ver2/named_vars.h"

namespace Fdisk::DM {

struct ChunkResult {
  std::uint32_t parity = 0;  // parity column of the chunk's row
  std::uint32_t data = 0;    // the chunk's column
  std::uint64_t row = 0;     // its stripe row: the chunk lies at column sector row x k
};

// Chunk number to columns; a = n - 1 data columns.
class ChunkIndex {
 public:
  virtual ~ChunkIndex() = default;
  virtual ChunkResult Map(LayoutType layout, std::uint64_t chunk, std::uint32_t a, std::uint32_t n) const = 0;
};

// Parity always in the last column.
class ChunkIndex4 : public ChunkIndex {
 public:
  ChunkResult Map(LayoutType layout, std::uint64_t chunk, std::uint32_t a, std::uint32_t n) const override;
};

// Rotating parity in one of the four layouts.
class ChunkIndex5 : public ChunkIndex {
 public:
  ChunkResult Map(LayoutType layout, std::uint64_t chunk, std::uint32_t a, std::uint32_t n) const override;
};

// One stripe row of every column, with per-sector dirty and loaded marks and
// per-column failed marks.
class RowBuffer {
 public:
  RowBuffer(std::uint32_t columns, std::uint64_t chunk);

  std::uint64_t Row() const { return row_; }
  // Takes another row: every mark cleared; the data stays as it was.
  void Switch(std::uint64_t row);
  // Forgets every mark of the current row.
  void Clear();

  std::uint8_t* Area(std::uint32_t column, std::uint64_t sector = 0) {
    return data_.data() + (column * chunk_ + sector) * kSectorBytes;
  }
  std::uint8_t* Scratch() { return scratch_.data(); }
  bool Dirty(std::uint32_t c, std::uint64_t j) const { return dirty_[c * chunk_ + j]; }
  bool Loaded(std::uint32_t c, std::uint64_t j) const { return loaded_[c * chunk_ + j]; }
  void SetDirty(std::uint32_t c, std::uint64_t j, bool v) { dirty_[c * chunk_ + j] = v; }
  void SetLoaded(std::uint32_t c, std::uint64_t j, bool v) { loaded_[c * chunk_ + j] = v; }
  bool Failed(std::uint32_t c) const { return failed_[c]; }
  void SetFailed(std::uint32_t c) { failed_[c] = true; }
  std::uint32_t FailedCount() const;
  bool AnyDirty() const;
  // Sector j is wanted when any column has it dirty.
  std::vector<bool> Wanted() const;

 private:
  std::uint32_t columns_;
  std::uint64_t chunk_;
  std::uint64_t row_ = 0;
  SectorBuffer data_;
  SectorBuffer scratch_;
  std::vector<bool> dirty_, loaded_, failed_;
};

class RaidParityBase : public PlexIO {
 public:
  // Throws 0x102C07 for a chunk size of 0.
  RaidParityBase(const NamedVars::Bag& description, ColumnMap* columns, std::uint32_t plexId,
                 std::unique_ptr<ChunkIndex> mapper);

  Common::Error IoOp(std::uint32_t op, std::uint64_t first, void* buffer, std::uint64_t count) override;
  std::uint64_t Granularity() const override { return chunk_; }

  // Data sectors of one stripe row: (n - 1) x k.
  std::uint64_t GetStripeDataSectors() const;
  // Rewrites the parity of the row that holds volume sector `sector` from
  // the row's data columns.
  Common::Error RecalculateStripe(std::uint64_t sector);
  // Where volume chunk `chunk` lies.
  ChunkResult MapChunk(std::uint64_t chunk) const;

 protected:
  Common::Error Read(std::uint64_t first, std::uint8_t* buffer, std::uint64_t count);
  Common::Error ReadSkipped(std::uint64_t columnSector, std::uint64_t count, std::uint8_t* buffer,
                            const ChunkResult& where);
  Common::Error Write(std::uint64_t first, const std::uint8_t* buffer, std::uint64_t count);
  Common::Error SwitchRow(std::uint64_t row);
  Common::Error Commit();
  // Reads column c's sectors of the buffered row that are wanted and not
  // dirty, in maximal runs.
  Common::Error ReadColumnSectors(std::uint32_t c, const std::vector<bool>& wanted);
  Common::Error RecoveryStripe(const std::vector<bool>& wanted);
  Common::Error RecoveryRow(std::uint32_t failed, std::uint32_t parity, const std::vector<bool>& wanted);
  void ComputeParity(std::uint32_t parity, const std::vector<bool>& wanted);
  Common::Error WriteRow(std::uint32_t c);
  Common::Error FlushBuffer();

 private:
  std::uint32_t Columns() const { return static_cast<std::uint32_t>(columns_->size()); }
  SubIO* Column(std::uint32_t c) const;
  // False when the plex cannot map chunks (fewer than two columns).
  bool Usable() const { return columns_->size() >= 2; }
  RowBuffer& Buffer();

  std::uint64_t chunk_;
  LayoutType layout_;
  std::unique_ptr<ChunkIndex> mapper_;
  std::mutex bufferLock_;  // the row buffer, across writes and recalculations
  std::unique_ptr<RowBuffer> buffer_;
  bool bufferHasRow_ = false;
};

class Raid4PlexIO : public RaidParityBase {
 public:
  Raid4PlexIO(const NamedVars::Bag& description, ColumnMap* columns, std::uint32_t plexId);
  void Accept(PlexIoVisitor& visitor) override { visitor.VisitRaid4(*this); }
  PlexType GetType() const override { return PlexType::Raid4; }
};

class Raid5PlexIO : public RaidParityBase {
 public:
  // Throws 0x102C07 for a layout other than 0-3.
  Raid5PlexIO(const NamedVars::Bag& description, ColumnMap* columns, std::uint32_t plexId);
  void Accept(PlexIoVisitor& visitor) override { visitor.VisitRaid5(*this); }
  PlexType GetType() const override { return PlexType::Raid5; }
};

}  // namespace Fdisk::DM
