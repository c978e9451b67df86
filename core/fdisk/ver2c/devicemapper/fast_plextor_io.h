// The I/O of a whole composed volume: reads from the first plex (mirror copy)
// that serves them, writes to every plex, plex failures folded into the
// volume status, the sector-range lock around every operation, and the two
// maintenance operations: copying one plex onto others (mirror resync) and
// recalculating the parity of a RAID plex.
//
// For a volume with a parity plex every locked range is widened to whole
// stripe rows: two operations that touch one row, even in disjoint sectors,
// share its parity and so run one after the other.
#pragma once

#include <atomic>
#include <cstdint>
#include <set>
#include <span>
#include <vector>

#include "core/fdisk/ver2c/devicemapper/device_mapper.h"
#include "core/fdisk/ver2c/devicemapper/plextor.h"
#include "core/fdisk/ver2c/devicemapper/range_lock.h"

namespace Fdisk::DM {

// Pieces of a plex copy, in sectors; the copy buffer holds one piece.
inline constexpr std::uint64_t kCopyPieceSectors = 65536;
inline constexpr std::size_t kCopyBufferAlignment = 4096;

// A RAID plex answers its stripe row's data sectors; any other plex leaves
// the input count.
class RecommendedGranularity : public PlexIoVisitor {
 public:
  explicit RecommendedGranularity(std::uint64_t count) : granularity_(count) {}
  void VisitRaid5(Raid5PlexIO& plex) override;
  void VisitRaid4(Raid4PlexIO& plex) override;
  std::uint64_t Granularity() const { return granularity_; }
  bool Found() const { return found_; }

 private:
  std::uint64_t granularity_;
  bool found_ = false;
};

// A RAID plex recalculates the parity of the stripe at `position`.
class RecalculaterParity : public PlexIoVisitor {
 public:
  explicit RecalculaterParity(std::uint64_t position) : position_(position) {}
  void VisitRaid5(Raid5PlexIO& plex) override;
  void VisitRaid4(Raid4PlexIO& plex) override;
  const Common::Error& Error() const { return error_; }

 private:
  std::uint64_t position_;
  Common::Error error_;
};

class FastPlextorIO : public PlextorIO {
 public:
  FastPlextorIO(PlexMap* plexes, VolumeStatus status, std::uint32_t volumeId)
      : status_(static_cast<std::uint32_t>(status)), volumeId_(volumeId), plexes_(plexes) {}

  Common::Error IoOp(std::uint32_t op, std::uint64_t first, void* buffer, std::uint64_t count) override;
  Common::Error CopyPlex(std::uint32_t source, const std::set<std::uint32_t>& targets, std::uint64_t count) override;
  Common::Error RecalculateParity(std::uint32_t plexId, std::uint64_t count) override;

  VolumeStatus GetStatus() const { return static_cast<VolumeStatus>(status_.load(std::memory_order_acquire)); }
  std::uint32_t GetVolumeId() const { return volumeId_; }
  RangeLock& GetRangeLock() { return lock_; }

 private:
  Common::Error Read(std::uint64_t first, void* buffer, std::uint64_t count);
  // Writes every plex given, in the order given (ascending ids).
  Common::Error Write(std::uint64_t first, void* buffer, std::uint64_t count, std::span<Plex* const> plexes);
  std::vector<Plex*> AllPlexes() const;
  // The range to lock for [first, first + count): widened to whole stripe
  // rows of every parity plex.
  std::pair<std::uint64_t, std::uint64_t> LockedRange(std::uint64_t first, std::uint64_t count) const;
  void Raise(VolumeStatus to) { RaiseStatus(status_, static_cast<std::uint32_t>(to)); }

  std::atomic<std::uint32_t> status_;
  std::uint32_t volumeId_;
  PlexMap* plexes_;
  RangeLock lock_;
};

}  // namespace Fdisk::DM
