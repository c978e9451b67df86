/*
 * Carries sector requests down from a plex through a column to a disk, and errors back up. A plex
 * picks the column and the sector inside it; the column walks the plex's shared sub-disk list and
 * calls the disk's own IoOp with the same operation code. On the way back a disk error marks its
 * sub-disk missing, the column returns a sub-disk error, and the plex raises its status to Failed
 * and returns a plex error. A range beyond a column's end is thrown as an exception instead of
 * returned.
 */
#include "core/fdisk/ver2c/devicemapper/plex_io.h"

#include <algorithm>

#include "core/fdisk/ver2c/devicemapper/plextor.h"
#include "core/include/fdisk/ver2/fdisk_error.h"
#include "core/include/fdisk/ver2c/named_var_keys.h"
#include "core/include/fdisk/ver2c/named_vars_tools.h"
#include "messages/core_fdisk.h"
#include "messages/core_fdisk_ver2c_devicemapper.h"

namespace Fdisk::DM {

PlexStatus PlexStatusOf(const NamedVars::Bag& description) {
  return NamedVars::GetOrDefault<PlexStatus>(description, Keys::kPlexStatus, PlexStatus::Healthy);
}

// The setting is read as 32 bits and widened, so chunk arithmetic in the plexes runs in 64 bits.
std::uint64_t ChunkSizeOf(const NamedVars::Bag& description) {
  return NamedVars::GetOrDefault<std::uint32_t>(description, Keys::kChunkSize, 128u);
}

void SubDiskRecord::ReportError(VolumeLayoutInfo* owner, const Common::Error& error) {
  // Only the first failure of a piece is reported; later operations fail at
  // once on the missing flag.
  std::uint32_t expected = 0;
  // The atomic 0 to 1 exchange lets one of several threads failing on the same piece through to
  // notify.
  if (!missing.compare_exchange_strong(expected, 1)) return;
  if (owner) owner->Notify(SubDiskErrorMessage(*this, error));
}

// Walks the column's pieces in list order, taking off each size it passes. With pieces of 100 and
// 50 sectors, sector 120 gives {20, index of the second piece}, and sector 150 throws.
std::pair<std::uint64_t, std::size_t> SubDiskUnion::GetPosition(std::uint64_t sector) const {
  std::uint64_t r = sector;
  for (std::size_t i = 0; i < subdisks_->size(); ++i) {
    const SubDiskRecord& record = (*subdisks_)[i];
    if (record.column != column_) continue;
    if (r < record.size) return {r, i};
    r -= record.size;
  }
  throw Fdisk::Error(Common::Error(CORVANE_HERE, Msg::Id::DmSectorBeyondColumn, Msg::DmSectorBeyondColumn));
}

std::uint64_t SubDiskUnion::Length() const {
  std::uint64_t total = 0;
  for (const SubDiskRecord& record : *subdisks_)
    if (record.column == column_) total += record.size;
  return total;
}

Common::Error SubDiskUnion::IoOp(std::uint32_t op, std::uint64_t first, void* buffer, std::uint64_t count) {
  if (count == 0) return Common::Error();
  // Keeps first + count - 1 from wrapping round to a small sector that would pass the lookup
  // below. The subtraction count - 1 is valid because a count of 0 has already returned.
  if (count - 1 > UINT64_MAX - first)
    throw Fdisk::Error(Common::Error(CORVANE_HERE, Msg::Id::DmSectorBeyondColumn, Msg::DmSectorBeyondColumn));
  const auto [r0, i0] = GetPosition(first);
  // Looking up the last sector before the loop makes a range that runs past the end throw before
  // anything is transferred.
  const auto [r1, i1] = GetPosition(first + count - 1);
  (void)r1;
  auto* b = static_cast<std::uint8_t*>(buffer);
  std::uint64_t r = r0;
  for (std::size_t i = i0; i <= i1 && count != 0; ++i) {
    SubDiskRecord& record = (*subdisks_)[i];
    if (record.column != column_) continue;
    if (record.IsMissing()) return Common::Error(CORVANE_HERE, Msg::Id::DmSubDiskFailed, Msg::DmSubDiskFailed);
    auto disk = disks_->find(record.disk);
    if (disk == disks_->end() || !disk->second)
      return Common::Error(CORVANE_HERE, Msg::Id::PsDiskNotFound, Msg::PsDiskNotFound);
    const std::uint64_t n = std::min(count, record.size - r);
    Common::Error e = disk->second->IoOp(op, record.offset + r, b, n);
    if (e.HasError()) {
      record.ReportError(owner_, e);
      return Common::Error(CORVANE_HERE, Msg::Id::DmSubDiskFailed, Msg::DmSubDiskFailed);
    }
    // A null buffer stays null for every piece instead of becoming a bad pointer.
    if (b) b += n * kSectorBytes;
    count -= n;
    // Only the first piece is entered in its middle; the following ones start at their sector 0.
    r = 0;
  }
  return Common::Error();
}

SimplePlexIO::SimplePlexIO(const NamedVars::Bag& description, ColumnMap* columns, std::uint32_t plexId)
    : PlexIO(PlexStatusOf(description), plexId, columns) {}

Common::Error SimplePlexIO::IoOp(std::uint32_t op, std::uint64_t first, void* buffer, std::uint64_t count) {
  if (columns_->empty()) {
    Raise(PlexStatus::Failed);
    return Common::Error(CORVANE_HERE, Msg::Id::DmPlexFailed, Msg::DmPlexFailed);
  }
  // The column's own error travels in its message; the plex reports its own.
  if (columns_->begin()->second->IoOp(op, first, buffer, count).HasError()) {
    Raise(PlexStatus::Failed);
    return Common::Error(CORVANE_HERE, Msg::Id::DmPlexFailed, Msg::DmPlexFailed);
  }
  return Common::Error();
}

Raid0PlexIO::Raid0PlexIO(const NamedVars::Bag& description, ColumnMap* columns, std::uint32_t plexId)
    : PlexIO(PlexStatusOf(description), plexId, columns), chunk_(ChunkSizeOf(description)) {
  // The chunk size is a divisor in IoOp, so 0 has to be refused here.
  if (chunk_ == 0)
    throw Fdisk::Error(Common::Error(CORVANE_HERE, Msg::Id::DmPlexLayoutInvalid, Msg::DmPlexLayoutInvalid));
}

Common::Error Raid0PlexIO::IoOp(std::uint32_t op, std::uint64_t first, void* buffer, std::uint64_t count) {
  const std::uint64_t n = columns_->size();
  auto* b = static_cast<std::uint8_t*>(buffer);
  while (count != 0) {
    // With 128-sector chunks on 3 columns, sector 1000 is chunk 7 at offset 104. That is column 7
    // % 3 = 1, row 7 / 3 = 2, column sector 2 * 128 + 104 = 360, and at most 24 sectors go out
    // before the next chunk.
    const std::uint64_t q = first / chunk_, o = first % chunk_;
    const std::uint64_t len = std::min(count, chunk_ - o);
    // With no columns the modulo is skipped, and the return below comes before the division by n.
    auto column = n == 0 ? columns_->end() : columns_->find(static_cast<std::uint32_t>(q % n));
    if (column == columns_->end()) return Common::Error(CORVANE_HERE, Msg::Id::DmPlexFailed, Msg::DmPlexFailed);
    const std::uint64_t row = q / n;
    if (column->second->IoOp(op, row * chunk_ + o, b, len).HasError()) {
      Raise(PlexStatus::Failed);
      return Common::Error(CORVANE_HERE, Msg::Id::DmPlexFailed, Msg::DmPlexFailed);
    }
    first += len;
    if (b) b += len * kSectorBytes;
    count -= len;
  }
  return Common::Error();
}

}  // namespace Fdisk::DM
