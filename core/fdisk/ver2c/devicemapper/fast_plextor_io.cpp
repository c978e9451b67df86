/*
 * Carries reads, writes, plex copies and parity recalculation to the plexes of one volume. IoOp
 * locks the range from LockedRange, runs Read or Write, and turns their result code into the
 * volume status. CopyPlex works in pieces and reuses Write with its targets only, while
 * RecalculateParity locks one stripe row at a time. Operations that take the range lock create
 * their DeferredNotices first and deliver after releasing it, so a listener can use the same
 * volume without blocking on that lock.
 */
#include "core/fdisk/ver2c/devicemapper/fast_plextor_io.h"

#include <algorithm>
#include <limits>

#include "core/fdisk/ver2c/devicemapper/raid_parity.h"
#include "core/fdisk/ver2c/sector_buffer.h"
#include "messages/core_fdisk_ver2c_devicemapper.h"

namespace Fdisk::DM {

// Simple and striped plexes run the empty base visit instead, so found_ stays false and tells
// LockedRange that there is no stripe row to respect.
void RecommendedGranularity::VisitRaid5(Raid5PlexIO& plex) {
  granularity_ = plex.GetStripeDataSectors();
  found_ = true;
}
void RecommendedGranularity::VisitRaid4(Raid4PlexIO& plex) {
  granularity_ = plex.GetStripeDataSectors();
  found_ = true;
}
void RecalculaterParity::VisitRaid5(Raid5PlexIO& plex) { error_ = plex.RecalculateStripe(position_); }
void RecalculaterParity::VisitRaid4(Raid4PlexIO& plex) { error_ = plex.RecalculateStripe(position_); }

// Rounds the start down and the end up to a stripe row. With rows of 384 sectors, a request for
// 100 sectors at 500 covers 500 to 600 and locks 384 to 768, returned as {384, 384}.
std::pair<std::uint64_t, std::uint64_t> FastPlextorIO::LockedRange(std::uint64_t first, std::uint64_t count) const {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t begin = first;
  std::uint64_t end = count > max - first ? max : first + count;
  // Leaves before the widening, which would otherwise turn an empty request inside a row into a
  // lock on the whole row.
  if (count == 0) return {first, 0};
  for (const auto& [id, plex] : *plexes_) {
    if (!plex->GetIO()) continue;
    RecommendedGranularity row(0);
    plex->GetIO()->Accept(row);
    const std::uint64_t g = row.Granularity();
    if (!row.Found() || g == 0) continue;
    begin = begin / g * g;
    // The comparison keeps the rounding up from overflowing; an end in the last partial row before
    // the 64-bit limit becomes the limit itself.
    end = end % g == 0 ? end : (end / g < max / g ? (end / g + 1) * g : max);
  }
  return {begin, end - begin};
}

Common::Error FastPlextorIO::IoOp(std::uint32_t op, std::uint64_t first, void* buffer, std::uint64_t count) {
  // Listeners hear of failed sub-disks once the range is released.
  DeferredNotices notices;
  Common::Error e;
  {
    const auto [lockFirst, lockCount] = LockedRange(first, count);
    RangeLock::Guard hold(lock_, lockFirst, lockCount);
    if (op == kIoRead) e = Read(first, buffer, count);
    else if (op == kIoWrite) e = Write(first, buffer, count, AllPlexes());
  }
  if (e.GetCode() == Msg::Id::DmVolumeFailed) {
    Raise(VolumeStatus::Failed);
  } else if (e.GetCode() == Msg::Id::DmVolumeDegraded) {
    // Some copy holds the data: the caller's request succeeded.
    Raise(VolumeStatus::Degraded);
    e = Common::Error();
  }
  notices.Deliver();
  return e;
}

std::vector<Plex*> FastPlextorIO::AllPlexes() const {
  std::vector<Plex*> all;
  for (const auto& [id, plex] : *plexes_) all.push_back(plex.get());
  return all;
}

Common::Error FastPlextorIO::Read(std::uint64_t first, void* buffer, std::uint64_t count) {
  // A failed plex may have missed writes that the volume reported done (a
  // write that failed on one of its sub-disks leaves the rest of that
  // request unwritten there), so it serves reads only when every plex has
  // failed and nothing better is left.
  bool anyServing = false;
  for (const auto& [id, plex] : *plexes_)
    if (plex->GetIO() && plex->GetIO()->GetStatus() != PlexStatus::Failed) anyServing = true;
  for (const auto& [id, plex] : *plexes_) {
    PlexIO* io = plex->GetIO();
    if (!io || (anyServing && io->GetStatus() == PlexStatus::Failed)) continue;
    // A later plex rereads the whole range, so whatever a failed attempt left in the buffer is
    // overwritten. A read rescued this way returns plain success and does not raise the volume
    // status.
    if (io->IoOp(kIoRead, first, buffer, count).IsOk()) return Common::Error();
  }
  return Common::Error(CORVANE_HERE, Msg::Id::DmVolumeFailed, Msg::DmVolumeFailed);
}

// One failing plex does not stop the loop, so the remaining copies still get the data. With two
// plexes, two successes give no error, one gives DmVolumeDegraded and none gives DmVolumeFailed;
// the plexes' own error codes are not passed on.
Common::Error FastPlextorIO::Write(std::uint64_t first, void* buffer, std::uint64_t count,
                                   std::span<Plex* const> plexes) {
  Common::Error kept;
  bool written = false;
  for (Plex* plex : plexes) {
    PlexIO* io = plex->GetIO();
    // A plex without I/O counts as a failed copy.
    if (io && io->IoOp(kIoWrite, first, buffer, count).IsOk()) {
      written = true;
      continue;
    }
    kept = Common::Error(CORVANE_HERE, Msg::Id::DmVolumeDegraded, Msg::DmVolumeDegraded);
  }
  if (written) return kept;
  return Common::Error(CORVANE_HERE, Msg::Id::DmVolumeFailed, Msg::DmVolumeFailed);
}

Common::Error FastPlextorIO::CopyPlex(std::uint32_t source, const std::set<std::uint32_t>& targets,
                                      std::uint64_t count) {
  auto from = plexes_->find(source);
  if (from == plexes_->end() || targets.count(source) || !from->second->GetIO())
    return Common::Error(CORVANE_HERE, Msg::Id::DmInvalidPlexId, Msg::DmInvalidPlexId);
  std::vector<Plex*> view;
  // All target ids are resolved before the first transfer, so an unknown id leaves every plex
  // untouched.
  for (std::uint32_t id : targets) {
    auto it = plexes_->find(id);
    if (it == plexes_->end()) return Common::Error(CORVANE_HERE, Msg::Id::DmInvalidPlexId, Msg::DmInvalidPlexId);
    view.push_back(it->second.get());
  }
  if (count == 0) return Common::Error();
  DeferredNotices notices;
  const std::uint64_t pieceMax = std::min(count, kCopyPieceSectors);
  constexpr std::uint64_t kPerBlock = kCopyBufferAlignment / kSectorBytes;
  // Rounds the piece up to whole 4096-byte blocks of 8 sectors: 100 sectors need (100 + 7) / 8 =
  // 13 blocks.
  SectorBuffer buffer(kCopyBufferAlignment, (pieceMax + kPerBlock - 1) / kPerBlock);
  PlexIO* reader = from->second->GetIO();
  for (std::uint64_t position = 0, remaining = count; remaining != 0;) {
    const std::uint64_t piece = std::min(remaining, kCopyPieceSectors);
    Common::Error e;
    {
      const auto [lockFirst, lockCount] = LockedRange(position, piece);
      // One hold covers both the read and the write of a piece; otherwise a volume write landing
      // between them would be overwritten with older data. The lock is free between pieces, so
      // other requests can proceed during a long copy.
      RangeLock::Guard hold(lock_, lockFirst, lockCount);
      // Reads the source plex directly, because Read might answer from another copy.
      e = reader->IoOp(kIoRead, position, buffer.data(), piece);
      if (e.HasError()) {
        Raise(VolumeStatus::Failed);
      } else {
        e = Write(position, buffer.data(), piece, view);
        if (e.GetCode() == Msg::Id::DmVolumeFailed) Raise(VolumeStatus::Failed);
        if (e.GetCode() == Msg::Id::DmVolumeDegraded) Raise(VolumeStatus::Degraded);
      }
    }
    // Unlike IoOp, a degraded write ends the copy and reaches the caller, since a target that
    // missed a piece is no full copy.
    if (e.HasError()) {
      notices.Deliver();
      return e;
    }
    position += piece;
    remaining -= piece;
  }
  notices.Deliver();
  return Common::Error();
}

Common::Error FastPlextorIO::RecalculateParity(std::uint32_t plexId, std::uint64_t count) {
  auto it = plexes_->find(plexId);
  if (it == plexes_->end())
    return Common::Error(CORVANE_HERE, Msg::Id::DmInvalidPlexId, Msg::DmInvalidPlexId);
  PlexIO* io = it->second->GetIO();
  if (!io) return Common::Error();
  // Seeding with count lets a plex without parity pass through: the loop runs once, its visit does
  // nothing and the result is success.
  RecommendedGranularity row(count);
  io->Accept(row);
  const std::uint64_t g = row.Granularity();
  // A step of 0 would keep the loop below from ever ending.
  if (g == 0) return Common::Error();
  // Every stripe is tried; the first failure is the result. A tail shorter
  // than a stripe row is not a whole stripe and is left alone.
  DeferredNotices notices;
  Common::Error first;
  // With rows of 384 sectors and a count of 1000, the rows at 0 and 384 are recalculated and the
  // last 232 sectors are skipped. Positions are multiples of g, so each lock covers exactly one
  // row without LockedRange.
  for (std::uint64_t position = 0, remaining = count; remaining >= g; position += g, remaining -= g) {
    RangeLock::Guard hold(lock_, position, g);
    RecalculaterParity visit(position);
    io->Accept(visit);
    if (visit.Error().HasError() && first.IsOk()) first = visit.Error();
  }
  notices.Deliver();
  return first;
}

}  // namespace Fdisk::DM
