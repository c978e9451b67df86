// Creating dynamic volumes through the classic model: the requests that turn
// a wanted volume (its descriptor's layout and member table) into pieces of
// free dynamic-disk space {disk, sectors, plex}, and the creation that
// records the planned volume as an LdmHolder or creates it through the LDM
// driver.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "core/common/error.h"
#include "core/fdisk/descriptor.h"
#include "core/fdisk/ldm_volumes.h"
#include "core/fdisk/ver2c/old_fdisk/layout_record.h"

class da_computer;
class holder;
class stddisk;
class vol_handler;

namespace Fdisk {
class Computer;
}

namespace Fdisk::Old {

inline constexpr std::uint64_t kPieceAlignment = 2048;

// Free dynamic-disk sectors by classic disk number.
using FreeSpaceMap = std::map<std::uint32_t, std::uint64_t>;

// One piece of a request's result.
struct Piece {
  std::uint32_t disk = 0;
  std::uint64_t sectors = 0;
  std::uint32_t plex = 0;
  bool operator==(const Piece&) const = default;
};

class Request {
 public:
  virtual ~Request() = default;
  virtual Common::Error Execute() = 0;
  virtual void SetMemberCount(std::uint32_t count) { (void)count; }
  virtual std::uint32_t MemberCount() const { return 1; }
  std::size_t CandidateCount() const { return free_.size(); }
  virtual std::uint32_t MinimumMembers() const = 0;
  virtual std::uint64_t PerDiskSize() const = 0;
  // Sectors the volume gets from the pieces.
  virtual std::uint64_t TotalSize() const;
  virtual const std::vector<Piece>& Results() const { return results_; }

 protected:
  explicit Request(FreeSpaceMap free) : free_(std::move(free)) {}
  FreeSpaceMap free_;
  std::vector<Piece> results_;
};

// One piece on the preferred disk, or the disk with the most free space.
class SimpleRequest : public Request {
 public:
  SimpleRequest(std::uint64_t size, bool retain, std::uint32_t disk, FreeSpaceMap free)
      : Request(std::move(free)), size_(size), retain_(retain), disk_(disk) {}
  Common::Error Execute() override;
  std::uint32_t MinimumMembers() const override { return 1; }
  std::uint64_t PerDiskSize() const override;

 private:
  std::uint64_t size_;
  bool retain_;
  std::uint32_t disk_;
};

// Pieces on the disks with the most free space first; with `fit` a volume
// smaller than asked when the disks hold less.
class SpanedRequest : public Request {
 public:
  SpanedRequest(std::uint64_t size, bool fit, FreeSpaceMap free)
      : Request(std::move(free)), size_(size), fit_(fit) {}
  Common::Error Execute() override;
  std::uint32_t MinimumMembers() const override { return 1; }
  std::uint64_t PerDiskSize() const override { return size_; }

 private:
  std::uint64_t size_;
  bool fit_;
};

// One equal piece on each of `MemberCount` disks, preferred disks first.
class RaidRequest : public Request {
 public:
  void SetMemberCount(std::uint32_t count) override { members_ = count; }
  std::uint32_t MemberCount() const override { return members_; }
  Common::Error Execute() override;

 protected:
  RaidRequest(std::set<std::uint32_t> preferred, FreeSpaceMap free, bool mirror, std::uint64_t size)
      : Request(std::move(free)), preferred_(std::move(preferred)),
        members_(static_cast<std::uint32_t>(preferred_.size())), mirror_(mirror), size_(size) {}
  std::set<std::uint32_t> preferred_;
  std::uint32_t members_;
  bool mirror_;
  std::uint64_t size_;
};

class MirrorRequest : public RaidRequest {
 public:
  MirrorRequest(std::set<std::uint32_t> preferred, FreeSpaceMap free, std::uint64_t size, bool retain)
      : RaidRequest(std::move(preferred), std::move(free), true, size), retain_(retain) {}
  std::uint32_t MinimumMembers() const override { return 2; }
  std::uint64_t PerDiskSize() const override;
  std::uint64_t TotalSize() const override;

 private:
  bool retain_;
};

class StripeRequest : public RaidRequest {
 public:
  StripeRequest(std::set<std::uint32_t> preferred, FreeSpaceMap free, std::uint64_t size)
      : RaidRequest(std::move(preferred), std::move(free), false, size) {}
  std::uint32_t MinimumMembers() const override { return 2; }
  std::uint64_t PerDiskSize() const override;
};

class Raid5Request : public RaidRequest {
 public:
  Raid5Request(std::set<std::uint32_t> preferred, FreeSpaceMap free, std::uint64_t size)
      : RaidRequest(std::move(preferred), std::move(free), false, size) {}
  std::uint32_t MinimumMembers() const override { return 3; }
  std::uint64_t PerDiskSize() const override;
  std::uint64_t TotalSize() const override;
};

// Runs the wrapped request and, while it fails, other member counts: one
// below and one above per pass (not below its minimum, not above its
// candidate disks), until one succeeds or both directions are used up.
class LayoutedRequest : public Request {
 public:
  explicit LayoutedRequest(std::unique_ptr<RaidRequest> wrapped)
      : Request({}), wrapped_(std::move(wrapped)) {}
  Common::Error Execute() override;
  void SetMemberCount(std::uint32_t count) override { wrapped_->SetMemberCount(count); }
  std::uint32_t MemberCount() const override { return wrapped_->MemberCount(); }
  std::uint32_t MinimumMembers() const override { return wrapped_->MinimumMembers(); }
  std::uint64_t PerDiskSize() const override { return wrapped_->PerDiskSize(); }
  std::uint64_t TotalSize() const override { return wrapped_->TotalSize(); }
  const std::vector<Piece>& Results() const override { return wrapped_->Results(); }
  // The member counts tried, in order (the first is the starting count).
  const std::vector<std::uint32_t>& Tried() const { return tried_; }

 private:
  std::unique_ptr<RaidRequest> wrapped_;
  std::vector<std::uint32_t> tried_;
};

// The executes of the requests; each fails with 0x100161 when the disks do
// not hold the space.
Common::Error CreateSimplePortion(std::uint32_t disk, const FreeSpaceMap& free, std::uint64_t size, bool retain,
                                  std::vector<Piece>& out);
Common::Error CreateSpannedPortion(const FreeSpaceMap& free, std::uint64_t size, bool fit, std::vector<Piece>& out);
Common::Error CreatePortionWithLayout(bool mirror, std::set<std::uint32_t> preferred, std::uint32_t members,
                                      const FreeSpaceMap& free, std::uint64_t perDisk, std::vector<Piece>& out);

// The free dynamic-disk space of a computer: every extent of the free-space
// holders on its dynamic disks of LDM kind, by disk.
FreeSpaceMap FreeSpaceOf(da_computer* computer);
// The longest single free extent of each such disk: the room of a piece
// that must lie in one extent.
FreeSpaceMap LargestFreeExtentOf(da_computer* computer);

// The request for a descriptor's layout (its member table's kind): 1 and 2
// simple, 3 spanned, 4 striped, 5 and 8 mirrored, 6 and 7 RAID-5; none for
// any other kind. The preferred disks are those the member table names.
std::unique_ptr<Request> MakeRequest(const PartitionDescriptor& descriptor, const FreeSpaceMap& free,
                                     std::uint64_t size, bool retain, bool fit);

// A dynamic volume made like `source` with `size` sectors on the dynamic
// disks (planned, `real` false: an LdmHolder on `disk` whose space leaves
// the free-space holder; real: created through the LDM driver and found
// again by a refresh). Null when it cannot be made; the reason is traced.
// The record gives back the volume's id (a new one when it held 0) and
// hands its volume handler to a planned holder.
holder* CreatePartition(bool real, holder* source, CreateRecord& record, std::uint64_t size, stddisk* disk,
                        bool retain);

// The LDM driver's creation parameters of a real volume: its kind (2 for a
// single piece), size and pieces; a volume kept where it is (`retain`) also
// carries its primary and boot flags; a computer in raw mode asks for
// ForceRawMode.
NamedVars::Bag RealCreationParameters(const std::vector<Piece>& pieces, std::uint32_t kind, std::uint64_t volumeSize,
                                      bool retain, bool primary, bool boot, bool rawMode);

// Creates the volume a layout record describes through the LDM driver of
// the engine computer and gives the new portion's id.
Common::Error CreateVolumeFromLayout(Fdisk::Computer& engine, const VolumeLayoutRecord& record,
                                     std::uint64_t& portionId);

// The engine's create hook for volumes made this way: nothing to do.
void NoOpCreateHook(Common::Error& result, void* request, bool flag);

}  // namespace Fdisk::Old
