/*
 * Serves reads and writes on plexes that keep one parity chunk per row, the XOR of the row's data
 * chunks. Reads go straight to the columns and rebuild a failing one from the others. Writes are
 * gathered in a buffer for a single row, guarded by bufferLock_; moving to another row or ending
 * the request commits it. A commit loads the data sectors the request did not supply, rebuilds
 * those of one failed column, computes the parity and only then writes. One failed column in a row
 * leaves the plex Degraded, a second makes it Failed.
 */
#include "core/fdisk/ver2c/devicemapper/raid_parity.h"

#include <algorithm>
#include <cstring>

#include "core/fdisk/ver2c/devicemapper/plex_io.h"
#include "core/include/fdisk/ver2/fdisk_error.h"
#include "core/include/fdisk/ver2c/named_var_keys.h"
#include "core/include/fdisk/ver2c/named_vars_tools.h"
#include "messages/core_fdisk_ver2c_devicemapper.h"

namespace Fdisk::DM {

namespace {

Common::Error PlexFailed(const Common::ErrorLocation& where) {
  return Common::Error(where, Msg::Id::DmPlexFailed, Msg::DmPlexFailed);
}

// dst ^= src over `bytes` (a multiple of 8).
void XorInto(std::uint8_t* dst, const std::uint8_t* src, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; i += 8) {
    std::uint64_t a, b;
    // Copying through memcpy avoids any demand on the alignment of the byte pointers.
    std::memcpy(&a, dst + i, 8);
    std::memcpy(&b, src + i, 8);
    a ^= b;
    std::memcpy(dst + i, &a, 8);
  }
}

// Calls f(start, length) for every maximal run of sectors j < k with pick(j).
template <typename Pick, typename F>
auto ForRuns(std::uint64_t k, Pick pick, F f) -> decltype(f(0, 0)) {
  // With k = 8 and sectors 1, 2 and 5 picked, f is called as f(1, 2) and f(5, 1). Grouping sectors
  // this way turns neighbours into one transfer.
  std::uint64_t j = 0;
  while (j < k) {
    if (!pick(j)) {
      ++j;
      continue;
    }
    const std::uint64_t start = j;
    while (j < k && pick(j)) ++j;
    // The first error ends the scan, so later runs are left untouched.
    auto e = f(start, j - start);
    if (e.HasError()) return e;
  }
  return decltype(f(0, 0))();
}

}  // namespace

// The parity stays in the last column, number a. With a = 3, chunk 7 is in data column 1, row 2.
ChunkResult ChunkIndex4::Map(LayoutType, std::uint64_t chunk, std::uint32_t a, std::uint32_t) const {
  return ChunkResult{a, static_cast<std::uint32_t>(chunk % a), chunk / a};
}

// The parity column moves by one with each row. Take n = 4, a = 3 and chunk 7, so row 2, e = 1, d
// = 2. LeftAsymmetric gives parity 1, data 2; LeftSymmetric parity 1, data 3; RightAsymmetric
// parity 2, data 1; RightSymmetric parity 2, data 0.
ChunkResult ChunkIndex5::Map(LayoutType layout, std::uint64_t chunk, std::uint32_t a, std::uint32_t n) const {
  const std::uint64_t row = chunk / a;
  const auto e = static_cast<std::uint32_t>(chunk % a);
  const auto d = static_cast<std::uint32_t>(row % n);
  ChunkResult r;
  r.row = row;
  switch (layout) {
    case LayoutType::LeftAsymmetric:
      // Since d is at most n - 1 = a, the subtraction cannot wrap.
      r.parity = a - d;
      // The asymmetric layouts number data columns from the left and step over the parity column.
      r.data = e >= r.parity ? e + 1 : e;
      break;
    case LayoutType::LeftSymmetric:
      r.parity = a - d;
      // The symmetric layouts start the data right after the parity column and wrap round.
      r.data = static_cast<std::uint32_t>((std::uint64_t{e} + a - d + 1) % n);
      break;
    case LayoutType::RightAsymmetric:
      r.parity = d;
      r.data = e >= d ? e + 1 : e;
      break;
    case LayoutType::RightSymmetric:
      r.parity = d;
      r.data = static_cast<std::uint32_t>((std::uint64_t{d} + e + 1) % n);
      break;
  }
  return r;
}

// Sectors and their dirty and loaded flags are kept per column, chunk after chunk, so sector j of
// column c has flag index c * chunk + j. The failed flags are per column.
RowBuffer::RowBuffer(std::uint32_t columns, std::uint64_t chunk)
    : columns_(columns),
      chunk_(chunk),
      data_(kSectorBytes, std::uint64_t{columns} * chunk),
      scratch_(kSectorBytes, chunk),
      dirty_(columns * chunk),
      loaded_(columns * chunk),
      failed_(columns) {}

// Nothing is written here: dirty sectors of the old row are lost unless the caller has committed
// them.
void RowBuffer::Switch(std::uint64_t row) {
  row_ = row;
  Clear();
}

// Resets the flags only; the row number and the sector bytes stay, but without flags the bytes
// count for nothing.
void RowBuffer::Clear() {
  std::fill(dirty_.begin(), dirty_.end(), false);
  std::fill(loaded_.begin(), loaded_.end(), false);
  std::fill(failed_.begin(), failed_.end(), false);
}

std::uint32_t RowBuffer::FailedCount() const {
  return static_cast<std::uint32_t>(std::count(failed_.begin(), failed_.end(), true));
}

bool RowBuffer::AnyDirty() const { return std::find(dirty_.begin(), dirty_.end(), true) != dirty_.end(); }

// Marks the offsets at which any column has new data, as only there does the parity change. New
// sectors 0-7 in column 0 and 4-11 in column 2 make 0-11 wanted.
std::vector<bool> RowBuffer::Wanted() const {
  std::vector<bool> wanted(chunk_);
  for (std::uint32_t c = 0; c < columns_; ++c)
    for (std::uint64_t j = 0; j < chunk_; ++j)
      if (dirty_[c * chunk_ + j]) wanted[j] = true;
  return wanted;
}

RaidParityBase::RaidParityBase(const NamedVars::Bag& description, ColumnMap* columns, std::uint32_t plexId,
                               std::unique_ptr<ChunkIndex> mapper)
    : PlexIO(PlexStatusOf(description), plexId, columns),
      chunk_(ChunkSizeOf(description)),
      layout_(NamedVars::GetOrDefault<LayoutType>(description, Keys::kLayoutName, LayoutType::LeftAsymmetric)),
      mapper_(std::move(mapper)) {
  if (chunk_ == 0)
    throw Fdisk::Error(Common::Error(CORVANE_HERE, Msg::Id::DmPlexLayoutInvalid, Msg::DmPlexLayoutInvalid));
}

Raid4PlexIO::Raid4PlexIO(const NamedVars::Bag& description, ColumnMap* columns, std::uint32_t plexId)
    : RaidParityBase(description, columns, plexId, std::make_unique<ChunkIndex4>()) {}

Raid5PlexIO::Raid5PlexIO(const NamedVars::Bag& description, ColumnMap* columns, std::uint32_t plexId)
    : RaidParityBase(description, columns, plexId, std::make_unique<ChunkIndex5>()) {
  // Any other value leaves the parity column undefined.
  const auto layout = NamedVars::GetOrDefault<LayoutType>(description, Keys::kLayoutName, LayoutType::LeftAsymmetric);
  if (static_cast<std::uint32_t>(layout) > 3)
    throw Fdisk::Error(Common::Error(CORVANE_HERE, Msg::Id::DmPlexLayoutInvalid, Msg::DmPlexLayoutInvalid));
}

std::uint64_t RaidParityBase::GetStripeDataSectors() const {
  // The empty case is separate because size() - 1 would wrap.
  return columns_->empty() ? 0 : (columns_->size() - 1) * chunk_;
}

// Needs at least two columns, since the mapper divides by Columns() - 1.
ChunkResult RaidParityBase::MapChunk(std::uint64_t chunk) const {
  return mapper_->Map(layout_, chunk, Columns() - 1, Columns());
}

SubIO* RaidParityBase::Column(std::uint32_t c) const {
  auto it = columns_->find(c);
  return it == columns_->end() ? nullptr : it->second.get();
}

// Made on first use because the column map is still empty when the constructor runs. Its size is
// fixed from then on, so columns must not be added after the first write.
RowBuffer& RaidParityBase::Buffer() {
  if (!buffer_) buffer_ = std::make_unique<RowBuffer>(Columns(), chunk_);
  return *buffer_;
}

Common::Error RaidParityBase::IoOp(std::uint32_t op, std::uint64_t first, void* buffer, std::uint64_t count) {
  if (op != kIoRead && op != kIoWrite) return Common::Error();
  if (!Usable()) {
    Raise(PlexStatus::Failed);
    return PlexFailed(CORVANE_HERE);
  }
  auto* bytes = static_cast<std::uint8_t*>(buffer);
  // Reads take no lock and do not look at the buffer; a write leaves nothing in it when it
  // returns.
  if (op == kIoRead) return Read(first, bytes, count);
  // Listeners hear of failed sub-disks once the plex's mutex is released.
  DeferredNotices notices;
  Common::Error e;
  {
    std::lock_guard<std::mutex> hold(bufferLock_);
    try {
      // Write commits each row it leaves behind but not the last one, which the Commit below
      // handles.
      e = Write(first, bytes, count);
      if (e.IsOk()) {
        e = Commit();
      } else if (buffer_) {
        // What was buffered and not committed is not written.
        buffer_->Clear();
      }
    } catch (...) {
      // Without this, dirty sectors of the abandoned request would go to disk with the next write.
      if (buffer_) buffer_->Clear();
      throw;
    }
  }
  notices.Deliver();
  return e;
}

// Goes chunk by chunk. With 128-sector chunks and 4 columns, sector 1000 is chunk 7 at offset 104,
// which is row 2 and column sector 360.
Common::Error RaidParityBase::Read(std::uint64_t first, std::uint8_t* buffer, std::uint64_t count) {
  while (count != 0) {
    const std::uint64_t o = first % chunk_;
    const std::uint64_t len = std::min(count, chunk_ - o);
    const ChunkResult m = MapChunk(first / chunk_);
    const std::uint64_t x = m.row * chunk_ + o;
    SubIO* column = Column(m.data);
    if (!column || column->IoOp(kIoRead, x, buffer, len).HasError()) {
      Raise(PlexStatus::Degraded);
      // The whole piece is rebuilt, even if the failed read had already filled part of the buffer.
      if (ReadSkipped(x, len, buffer, m).HasError()) {
        Raise(PlexStatus::Failed);
        return PlexFailed(CORVANE_HERE);
      }
    }
    first += len;
    buffer += len * kSectorBytes;
    count -= len;
  }
  return Common::Error();
}

// XORs the same sectors of all other columns, parity included, which yields the missing data. For
// data values 5 and 3 the parity is 6, and 3 XOR 6 gives back 5. A second unreadable column leaves
// nothing to rebuild from.
Common::Error RaidParityBase::ReadSkipped(std::uint64_t columnSector, std::uint64_t count, std::uint8_t* buffer,
                                          const ChunkResult& where) {
  SectorBuffer scratch(kSectorBytes, count);
  const std::size_t bytes = count * kSectorBytes;
  // The buffer accumulates the XOR, so it has to start at zero.
  std::memset(buffer, 0, bytes);
  for (std::uint32_t c = 0; c < Columns(); ++c) {
    if (c == where.data) continue;
    SubIO* column = Column(c);
    if (!column || column->IoOp(kIoRead, columnSector, scratch.data(), count).HasError()) {
      Raise(PlexStatus::Failed);
      return PlexFailed(CORVANE_HERE);
    }
    XorInto(buffer, scratch.data(), bytes);
  }
  return Common::Error();
}

Common::Error RaidParityBase::Write(std::uint64_t first, const std::uint8_t* buffer, std::uint64_t count) {
  // A plex that has already failed refuses before anything is buffered.
  if (GetStatus() == PlexStatus::Failed) return PlexFailed(CORVANE_HERE);
  RowBuffer& rb = Buffer();
  while (count != 0) {
    const std::uint64_t o = first % chunk_;
    const std::uint64_t len = std::min(count, chunk_ - o);
    const ChunkResult m = MapChunk(first / chunk_);
    // A row that could not be committed fails the write: reporting success
    // would hide data that never reached the disks.
    Common::Error e = SwitchRow(m.row);
    if (e.HasError()) return e;
    // Only memory changes here; disks are written when SwitchRow or IoOp commits the row.
    std::memcpy(rb.Area(m.data, o), buffer, len * kSectorBytes);
    for (std::uint64_t j = o; j < o + len; ++j) {
      rb.SetDirty(m.data, j, true);
      rb.SetLoaded(m.data, j, false);  // no longer what the disk holds
    }
    first += len;
    buffer += len * kSectorBytes;
    count -= len;
  }
  return Common::Error();
}

// Staying on the same row lets several chunks of it share one parity update. The buffer moves to
// the new row even when the commit failed, and the error goes back to the caller. bufferHasRow_
// covers the first use, when no row has been set yet.
Common::Error RaidParityBase::SwitchRow(std::uint64_t row) {
  RowBuffer& rb = Buffer();
  if (bufferHasRow_ && rb.Row() == row) return Common::Error();
  Common::Error e = bufferHasRow_ ? Commit() : Common::Error();
  rb.Switch(row);
  bufferHasRow_ = true;
  return e;
}

// Computes the parity from the complete data at the wanted offsets instead of adjusting the old
// parity, which is read only when a column has failed. Recovery must come before ComputeParity,
// which uses the rebuilt sectors, and nothing is written until both are done.
Common::Error RaidParityBase::Commit() {
  RowBuffer& rb = Buffer();
  if (!rb.AnyDirty()) {
    rb.Clear();
    return Common::Error();
  }
  // Row times data columns is the row's first chunk; every chunk of a row has the same parity
  // column.
  const std::uint32_t parity = MapChunk(rb.Row() * (Columns() - 1)).parity;
  const std::vector<bool> wanted = rb.Wanted();
  // Load what the parity needs; a column that fails is rebuilt below.
  for (std::uint32_t c = 0; c < Columns(); ++c) {
    if (c == parity) continue;
    if (ReadColumnSectors(c, wanted).HasError()) Raise(PlexStatus::Degraded);  // the failed mark carries it
  }
  Common::Error e = RecoveryStripe(wanted);
  if (e.IsOk()) {
    ComputeParity(parity, wanted);
    e = FlushBuffer();
  }
  // The row is on the disks (or the error says it is not); nothing of it is
  // kept, so a later operation reads afresh what it needs.
  rb.Clear();
  return e;
}

// Reads the wanted sectors this request did not supply. Dirty ones are left out, as reading them
// would overwrite the new data. Any failure sets the column's failed mark, on which RecoveryStripe
// relies.
Common::Error RaidParityBase::ReadColumnSectors(std::uint32_t c, const std::vector<bool>& wanted) {
  RowBuffer& rb = Buffer();
  SubIO* column = Column(c);
  const std::uint64_t base = rb.Row() * chunk_;
  return ForRuns(
      chunk_, [&](std::uint64_t j) { return wanted[j] && !rb.Dirty(c, j); },
      [&](std::uint64_t start, std::uint64_t len) -> Common::Error {
        if (!column) {
          rb.SetFailed(c);
          return PlexFailed(CORVANE_HERE);
        }
        Common::Error e = column->IoOp(kIoRead, base + start, rb.Area(c, start), len);
        if (e.HasError()) {
          rb.SetFailed(c);
          return e;
        }
        for (std::uint64_t j = start; j < start + len; ++j) rb.SetLoaded(c, j, true);
        return Common::Error();
      });
}

// Decides from the failed marks whether the commit can go on: no failure needs no work, one is
// rebuilt from the old parity, two end the write before any column is touched.
Common::Error RaidParityBase::RecoveryStripe(const std::vector<bool>& wanted) {
  RowBuffer& rb = Buffer();
  const std::uint32_t failedCount = rb.FailedCount();
  if (failedCount == 0) return Common::Error();
  if (failedCount > 1) {
    // Two columns of one row are gone: the row cannot be kept consistent.
    Raise(PlexStatus::Failed);
    return PlexFailed(CORVANE_HERE);
  }
  const std::uint32_t parity = MapChunk(rb.Row() * (Columns() - 1)).parity;
  std::uint32_t failed = 0;
  while (!rb.Failed(failed)) ++failed;
  if (failed == parity) return Common::Error();  // the parity is rewritten anyway
  // This loads the old parity, which still matches the old data because nothing of the row has
  // been written yet.
  if (ReadColumnSectors(parity, wanted).HasError()) {
    Raise(PlexStatus::Failed);
    return PlexFailed(CORVANE_HERE);
  }
  return RecoveryRow(failed, parity, wanted);
}

// Example with failed column A = 5, B = 3 and parity 6, where the request sets B to 9: A is
// rebuilt from the old B on disk as 6 XOR 3 = 5, and the new parity becomes 5 XOR 9 = 12. Using
// the new B here would give a wrong A.
Common::Error RaidParityBase::RecoveryRow(std::uint32_t failed, std::uint32_t parity,
                                          const std::vector<bool>& wanted) {
  RowBuffer& rb = Buffer();
  const std::uint64_t base = rb.Row() * chunk_;
  // Only the failed column's sectors this write does not replace are rebuilt
  // (old parity XOR the old data of the other columns); its new sectors stay
  // as written, so the new parity carries them and later reads rebuild them.
  auto target = [&](std::uint64_t j) { return wanted[j] && !rb.Dirty(failed, j); };
  // The old parity is the starting value into which the other columns are XORed.
  for (std::uint64_t j = 0; j < chunk_; ++j)
    if (target(j)) std::memcpy(rb.Area(failed, j), rb.Area(parity, j), kSectorBytes);
  for (std::uint32_t c = 0; c < Columns(); ++c) {
    if (c == parity || c == failed) continue;
    SubIO* column = Column(c);
    // Sectors this write replaced: their old content comes from the disk.
    Common::Error e = ForRuns(
        chunk_, [&](std::uint64_t j) { return target(j) && rb.Dirty(c, j); },
        [&](std::uint64_t start, std::uint64_t len) -> Common::Error {
          // The old content goes to the scratch area because the column's own area holds the new
          // data still to be written.
          if (!column || column->IoOp(kIoRead, base + start, rb.Scratch(), len).HasError()) {
            rb.SetFailed(c);
            Raise(PlexStatus::Failed);
            return PlexFailed(CORVANE_HERE);
          }
          XorInto(rb.Area(failed, start), rb.Scratch(), len * kSectorBytes);
          return Common::Error();
        });
    if (e.HasError()) return e;
    // Sectors not replaced were loaded by Commit, so the buffer already has their old content.
    for (std::uint64_t j = 0; j < chunk_; ++j)
      if (target(j) && !rb.Dirty(c, j)) XorInto(rb.Area(failed, j), rb.Area(c, j), kSectorBytes);
  }
  // Marked loaded and not dirty: the rebuilt data feeds the new parity but is not itself written.
  for (std::uint64_t j = 0; j < chunk_; ++j)
    if (target(j)) rb.SetLoaded(failed, j, true);
  return Common::Error();
}

// Every data column must hold valid sectors at the wanted offsets by now, whether new, loaded or
// rebuilt. Marking the result dirty is what makes WriteRow send it to disk.
void RaidParityBase::ComputeParity(std::uint32_t parity, const std::vector<bool>& wanted) {
  RowBuffer& rb = Buffer();
  static_cast<void>(ForRuns(
      chunk_, [&](std::uint64_t j) { return wanted[j]; },
      [&](std::uint64_t start, std::uint64_t len) -> Common::Error {
        const std::size_t bytes = len * kSectorBytes;
        std::memset(rb.Area(parity, start), 0, bytes);
        for (std::uint32_t c = 0; c < Columns(); ++c)
          if (c != parity) XorInto(rb.Area(parity, start), rb.Area(c, start), bytes);
        for (std::uint64_t j = start; j < start + len; ++j) rb.SetDirty(parity, j, true);
        return Common::Error();
      }));  // never fails
}

Common::Error RaidParityBase::WriteRow(std::uint32_t c) {
  RowBuffer& rb = Buffer();
  // A column that failed while loading is skipped without an error; its new data lives on in the
  // parity.
  if (rb.Failed(c)) return Common::Error();
  SubIO* column = Column(c);
  const std::uint64_t base = rb.Row() * chunk_;
  return ForRuns(
      chunk_, [&](std::uint64_t j) { return rb.Dirty(c, j); },
      [&](std::uint64_t start, std::uint64_t len) -> Common::Error {
        Common::Error e = column ? column->IoOp(kIoWrite, base + start, rb.Area(c, start), len) : PlexFailed(CORVANE_HERE);
        if (e.IsOk()) return e;
        rb.SetFailed(c);
        // The count includes columns that failed while loading, so one load failure plus one write
        // failure already makes the plex Failed.
        if (rb.FailedCount() == 1) {
          // The parity still carries the column's data.
          Raise(PlexStatus::Degraded);
          return e;
        }
        Raise(PlexStatus::Failed);
        return PlexFailed(CORVANE_HERE);
      });
}

Common::Error RaidParityBase::FlushBuffer() {
  // A single failed column is served from the parity, so its failure does
  // not fail the row; the status decides.
  for (std::uint32_t c = 0; c < Columns(); ++c) static_cast<void>(WriteRow(c));
  // WriteRow has raised Failed if a second column of the row was lost; with just one lost the
  // write counts as done.
  if (GetStatus() == PlexStatus::Failed) return PlexFailed(CORVANE_HERE);
  return Common::Error();
}

// Rebuilds the parity of the row holding this volume sector from all its data columns and writes
// only the parity. An unreadable data column ends it with an error and no recovery, since the
// parity being replaced cannot serve as a source.
Common::Error RaidParityBase::RecalculateStripe(std::uint64_t sector) {
  if (!Usable()) return PlexFailed(CORVANE_HERE);
  DeferredNotices notices;
  Common::Error e;
  {
    std::lock_guard<std::mutex> hold(bufferLock_);
    RowBuffer& rb = Buffer();
    try {
      const ChunkResult m = MapChunk(sector / chunk_);
      e = SwitchRow(m.row);
      if (e.IsOk()) {
        // All offsets of the chunk are wanted, not just those with new data as in Commit.
        const std::vector<bool> all(chunk_, true);
        for (std::uint32_t c = 0; c < Columns() && e.IsOk(); ++c)
          if (c != m.parity) e = ReadColumnSectors(c, all);
        if (e.IsOk()) {
          ComputeParity(m.parity, all);
          // Unlike in FlushBuffer, a single failed write is returned, because writing the parity
          // is the whole purpose.
          e = WriteRow(m.parity);
        }
        // Drops the dirty marks on the parity so that a later commit does not write it again.
        rb.Clear();
      }
    } catch (...) {
      rb.Clear();
      throw;
    }
  }
  // As in IoOp, messages go out after the lock is released, so listeners do not run while it is
  // held.
  notices.Deliver();
  return e;
}

}  // namespace Fdisk::DM
