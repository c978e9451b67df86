#include "core/fdisk/ver2c/old_fdisk/create_partition.h"

#include <algorithm>
#include <atomic>
#include <optional>

#include "core/common/trace.h"
#include "core/fdisk/computer.h"
#include "core/fdisk/disk_ev.h"
#include "core/fdisk/queries.h"
#include "core/fdisk/refresh.h"
#include "core/fdisk/stddisk.h"
#include "core/fdisk/ver2c/classic_model.h"
#include "core/fdisk/ver2c/computer.h"
#include "core/fdisk/ver2c/old_fdisk/ldm_holders.h"
#include "core/fdisk/ver2c/ps_driver.h"
#include "core/fdisk/ver2c/ps_manager.h"
#include "core/fdisk/volume.h"
#include "core/include/fdisk/ver2c/named_var_keys.h"
#include "messages/core_fdisk.h"
#include "messages/core_fdisk_ver2c_old_fdisk.h"

namespace Fdisk::Old {

namespace {

constexpr std::uint32_t kKindSimple = 2;
constexpr std::uint32_t kKindSpanned = 3;
constexpr std::uint32_t kKindStriped = 4;
constexpr std::uint32_t kKindMirrored = 5;
constexpr std::uint32_t kKindRaid5 = 6;
constexpr std::uint32_t kKindParity = 7;
constexpr std::uint32_t kKindMirroredStripes = 8;
constexpr std::uint32_t kSchemeDynamic = 0x42;

std::uint64_t RoundUp(std::uint64_t sectors) {
  const std::uint64_t rest = sectors % kPieceAlignment;
  return rest == 0 || sectors > ~std::uint64_t{0} - kPieceAlignment ? sectors : sectors + kPieceAlignment - rest;
}
std::uint64_t RoundDown(std::uint64_t sectors) { return sectors - sectors % kPieceAlignment; }

Common::Error NoSpace() { return Common::Error(CORVANE_HERE, Msg::Id::OldNoFreeLdmSpace, Msg::OldNoFreeLdmSpace); }

// The disk with the most free space; the first in disk-number order among equals.
FreeSpaceMap::const_iterator Largest(const FreeSpaceMap& free) {
  auto best = free.begin();
  for (auto it = free.begin(); it != free.end(); ++it)
    if (it->second > best->second) best = it;
  return best;
}

// The process-wide id of volumes planned without one; odd numbers, as the
// counter advances by 2.
std::atomic<std::uint32_t> g_volumeIds{1};

}  // namespace

std::uint64_t Request::TotalSize() const {
  std::uint64_t total = 0;
  for (const Piece& p : Results()) total += p.sectors;
  return total;
}

// --- Executes --------------------------------------------------------------

Common::Error CreateSimplePortion(std::uint32_t disk, const FreeSpaceMap& free, std::uint64_t size, bool retain,
                                  std::vector<Piece>& out) {
  if (!retain) size = RoundDown(size);
  if (free.empty() || size == 0) return NoSpace();
  auto chosen = free.find(disk);
  if (chosen == free.end() || chosen->second < size) {
    chosen = Largest(free);
    if (chosen->second < size) {
      if (!retain) return NoSpace();
      return CreateSimplePortion(chosen->first, free, chosen->second, false, out);
    }
  }
  out.push_back({chosen->first, size, 0});
  return {};
}

Common::Error CreateSpannedPortion(const FreeSpaceMap& free, std::uint64_t size, bool fit, std::vector<Piece>& out) {
  std::vector<std::pair<std::uint32_t, std::uint64_t>> disks(free.begin(), free.end());
  std::stable_sort(disks.begin(), disks.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::uint64_t left = RoundUp(size);
  std::vector<Piece> pieces;
  for (const auto& [disk, sectors] : disks) {
    if (left == 0) break;
    const std::uint64_t piece = std::min(left, RoundDown(sectors));
    if (piece == 0) continue;
    pieces.push_back({disk, piece, 0});
    left -= piece;
  }
  if (left != 0 && (!fit || pieces.empty())) return NoSpace();
  out.insert(out.end(), pieces.begin(), pieces.end());
  return {};
}

Common::Error CreatePortionWithLayout(bool mirror, std::set<std::uint32_t> preferred, std::uint32_t members,
                                      const FreeSpaceMap& free, std::uint64_t perDisk, std::vector<Piece>& out) {
  std::set<std::uint32_t> candidates;
  for (const auto& [disk, sectors] : free)
    if (sectors >= perDisk) candidates.insert(disk);
  std::vector<Piece> pieces;
  for (std::uint32_t i = 0; i < members; ++i) {
    std::uint32_t disk = 0;
    auto wanted = std::find_if(preferred.begin(), preferred.end(), [&](std::uint32_t d) { return candidates.count(d); });
    if (wanted != preferred.end()) {
      disk = *wanted;
      preferred.erase(wanted);
    } else if (!candidates.empty()) {
      disk = *candidates.begin();
    } else {
      return NoSpace();
    }
    pieces.push_back({disk, perDisk, mirror ? i : 0});
    candidates.erase(disk);
  }
  out.insert(out.end(), pieces.begin(), pieces.end());
  return {};
}

// --- Requests --------------------------------------------------------------

Common::Error SimpleRequest::Execute() {
  results_.clear();
  return CreateSimplePortion(disk_, free_, size_, retain_, results_);
}
std::uint64_t SimpleRequest::PerDiskSize() const { return retain_ ? size_ : RoundUp(size_); }

Common::Error SpanedRequest::Execute() {
  results_.clear();
  return CreateSpannedPortion(free_, size_, fit_, results_);
}

Common::Error RaidRequest::Execute() {
  results_.clear();
  if (members_ < MinimumMembers()) return NoSpace();
  return CreatePortionWithLayout(mirror_, preferred_, members_, free_, PerDiskSize(), results_);
}

std::uint64_t MirrorRequest::PerDiskSize() const { return retain_ ? size_ : RoundUp(size_); }
std::uint64_t MirrorRequest::TotalSize() const { return results_.empty() ? 0 : results_.front().sectors; }

std::uint64_t StripeRequest::PerDiskSize() const {
  return members_ == 0 ? 0 : RoundUp((size_ + members_ - 1) / members_);
}

std::uint64_t Raid5Request::PerDiskSize() const {
  return members_ < 2 ? 0 : RoundUp((size_ + members_ - 2) / (members_ - 1));
}
std::uint64_t Raid5Request::TotalSize() const {
  return results_.empty() || members_ < 1 ? 0 : results_.front().sectors * (members_ - 1);
}

Common::Error LayoutedRequest::Execute() {
  tried_.clear();
  const std::uint32_t start = wrapped_->MemberCount();
  tried_.push_back(start);
  Common::Error result = wrapped_->Execute();
  std::uint32_t down = start, up = start;
  bool downOpen = true, upOpen = true;
  while (result.HasError() && (downOpen || upOpen)) {
    if (downOpen) {
      if (down > wrapped_->MinimumMembers()) {
        wrapped_->SetMemberCount(--down);
        tried_.push_back(down);
        result = wrapped_->Execute();
        if (result.IsOk()) break;
      } else {
        downOpen = false;
      }
    }
    if (upOpen) {
      if (up < wrapped_->CandidateCount()) {
        wrapped_->SetMemberCount(++up);
        tried_.push_back(up);
        result = wrapped_->Execute();
      } else {
        upOpen = false;
      }
    }
  }
  return result;
}

// --- Making a request ------------------------------------------------------

namespace {

// Each free extent of the free-space holders on the computer's dynamic disks
// of LDM kind, handed to `take`.
template <typename Take>
void ForEachFreeExtent(da_computer* computer, Take take) {
  for (stddisk* disk = computer ? computer->FirstDisk() : nullptr; disk; disk = disk->NextDisk()) {
    if (!disk->IsDynamic() || disk->GetTableKind(kRecordCurrent) != 0x10) continue;
    for (holder* h = disk->CurrentHolders().first; h; h = h->Next()) {
      if (!dynamic_cast<LdmFreeSpace*>(h)) continue;
      for (const HolderLocation& e : h->GetLocations()) take(e);
    }
  }
}

}  // namespace

FreeSpaceMap FreeSpaceOf(da_computer* computer) {
  FreeSpaceMap free;
  ForEachFreeExtent(computer, [&](const HolderLocation& e) { free[e.diskNumber] += e.sectorCount; });
  return free;
}

FreeSpaceMap LargestFreeExtentOf(da_computer* computer) {
  FreeSpaceMap free;
  ForEachFreeExtent(computer, [&](const HolderLocation& e) {
    std::uint64_t& largest = free[e.diskNumber];
    largest = std::max(largest, e.sectorCount);
  });
  return free;
}

std::unique_ptr<Request> MakeRequest(const PartitionDescriptor& descriptor, const FreeSpaceMap& free,
                                     std::uint64_t size, bool retain, bool fit) {
  std::set<std::uint32_t> preferred;
  const DescriptorMemberTable& table = descriptor.memberTable;
  for (std::uint32_t m = 0; table.members && m < table.memberCount; ++m)
    for (std::uint32_t x = 0; table.members[m].extents && x < table.members[m].extentCount; ++x)
      preferred.insert(table.members[m].extents[x].diskId);
  const std::uint32_t kind = table.layoutCode;
  switch (kind) {
    case kKindSpanned: return std::make_unique<SpanedRequest>(size, fit, free);
    case kKindStriped:
      return std::make_unique<LayoutedRequest>(std::make_unique<StripeRequest>(preferred, free, size));
    case kKindMirrored:
    case kKindMirroredStripes:
      return std::make_unique<LayoutedRequest>(std::make_unique<MirrorRequest>(preferred, free, size, retain));
    case kKindRaid5:
    case kKindParity:
      return std::make_unique<LayoutedRequest>(std::make_unique<Raid5Request>(preferred, free, size));
    default:
      if (kind == 0 || kind > kKindMirroredStripes) return nullptr;
      return std::make_unique<SimpleRequest>(size, retain, preferred.empty() ? 0 : *preferred.begin(), free);
  }
}

// --- Creation --------------------------------------------------------------

NamedVars::Bag RealCreationParameters(const std::vector<Piece>& pieces, std::uint32_t kind, std::uint64_t volumeSize,
                                      bool retain, bool primary, bool boot, bool rawMode) {
  NamedVars::Bag params;
  OpRequestQueue queue;
  for (const Piece& p : pieces) queue.push_back({p.disk, p.sectors, p.plex, 0, 0});
  static_cast<void>(params.Set(Keys::kVolumeType, static_cast<LdmVolumeKind>(pieces.size() == 1 ? kKindSimple : kind)));
  static_cast<void>(params.Set(Keys::kVolumeSize, volumeSize));
  static_cast<void>(params.Set(Keys::kOpRequest, queue));
  if (retain) {
    static_cast<void>(params.Set(Keys::kPrimaryFlag, primary));
    static_cast<void>(params.Set(Keys::kActiveBootStatus, boot));
    static_cast<void>(params.Set(Keys::kRetainingVolume, true));
  }
  if (rawMode) static_cast<void>(params.Set(Keys::kForceRawMode, true));
  return params;
}

namespace {

// A descriptor whose member table is one spanned entry of `extents`.
void MakeSpanned(PartitionDescriptor& d, const std::vector<HolderLocation>& extents) {
  if (d.memberTable.members) {
    // Only the member table's block goes.
    PartitionDescriptor kept = d;
    kept.paths = nullptr;
    FreePartitionDescriptor(kept);
    d.memberTable = {};
  }
  d.styleWord |= kStyleDynamic;
  AllocateMemberTable(d, kKindSpanned, {static_cast<std::uint32_t>(extents.size())});
  for (std::size_t i = 0; i < extents.size(); ++i) {
    d.memberTable.members[0].extents[i] = {extents[i].firstSector, extents[i].sectorCount, extents[i].diskNumber};
  }
}

std::vector<HolderLocation> ExtentsOfSource(holder* source) {
  std::vector<HolderLocation> extents(source->GetLocations().begin(), source->GetLocations().end());
  if (extents.empty() && source->Disk())
    extents.push_back({source->Disk()->GetDiskNumber(), 0, source->FirstSector(), source->SectorCount()});
  return extents;
}

// A single piece makes a simple volume of any layout.
void FoldToSimple(PartitionDescriptor& d) {
  DescriptorMemberTable& t = d.memberTable;
  switch (t.layoutCode) {
    case kKindStriped: t.layoutCode = kKindSimple; break;
    case kKindMirrored:
    case kKindMirroredStripes:
      t.layoutCode = kKindSimple;
      t.memberCount = std::min<std::uint32_t>(t.memberCount, 1);
      break;
    case kKindRaid5:
    case kKindParity:
      t.layoutCode = kKindSimple;
      if (t.members && t.memberCount > 0 && t.members[0].extentCount > 0) --t.members[0].extentCount;
      break;
    default: break;
  }
  d.area.dynamic.layoutCode = t.layoutCode;
}

// Places each piece in the free extents of its disk (the free-space holders'
// extents in disk and sector order), taking the sectors out of a working
// copy of them. A piece of a spanned volume may run over several extents of
// its disk, one location per extent; any other piece lies in one extent
// that holds it whole. Nothing when a piece finds no room: a piece is never
// placed over sectors that are not free.
std::optional<std::vector<HolderLocation>> PlacePieces(da_computer* computer, const std::vector<Piece>& pieces,
                                                       bool spanned) {
  std::vector<HolderLocation> free;
  ForEachFreeExtent(computer, [&](const HolderLocation& e) { free.push_back(e); });
  std::sort(free.begin(), free.end());
  std::vector<HolderLocation> placed;
  const auto take = [&](HolderLocation& from, std::uint32_t disk, std::uint64_t sectors) {
    placed.push_back({disk, 0, from.firstSector, sectors});
    from.firstSector += sectors;
    from.sectorCount -= sectors;
  };
  for (const Piece& p : pieces) {
    if (!spanned) {
      auto it = std::find_if(free.begin(), free.end(), [&](const HolderLocation& f) {
        return f.diskNumber == p.disk && f.sectorCount >= p.sectors;
      });
      if (it == free.end()) return std::nullopt;
      take(*it, p.disk, p.sectors);
      continue;
    }
    std::uint64_t left = p.sectors;
    for (HolderLocation& f : free) {
      if (left == 0) break;
      if (f.diskNumber != p.disk || f.sectorCount == 0) continue;
      const std::uint64_t part = std::min(left, f.sectorCount);
      take(f, p.disk, part);
      left -= part;
    }
    if (left != 0) return std::nullopt;
  }
  return placed;
}

}  // namespace

holder* CreatePartition(bool real, holder* source, CreateRecord& record, std::uint64_t size, stddisk* disk,
                        bool retain) {
  if (!source || !disk) return nullptr;
  da_computer* computer = disk->GetComputer();
  // 1. What the source describes; anything but a dynamic layout becomes a
  // spanned volume of its own extents.
  PartitionDescriptor descriptor = MakeEmptyDescriptor();
  source->FillDescriptor(descriptor);
  const bool boot = source->IsActive();
  if ((descriptor.styleWord & (kStyleDynamic | kStyleSoftRaid)) == 0 || !descriptor.memberTable.members)
    MakeSpanned(descriptor, ExtentsOfSource(source));
  // 2. The volume id.
  const std::uint32_t volumeId = record.volumeId != 0 ? record.volumeId : g_volumeIds.fetch_add(2);
  // 3. A request for the layout; one that finds no space falls back to a
  // spanned volume once.
  // A spanned volume may take every free extent of a disk; a planned piece
  // of any other layout must lie in one extent, the place its holder takes.
  // A real creation leaves the placement to the LDM driver, which lays a
  // piece over several free extents of its disk, one subdisk each: a
  // concatenated piece (a simple volume, a mirror's plex) is sized against
  // each disk's whole free space, so that fragmented free space does not
  // turn a mirror request into a spanned volume. A column of a striped or
  // RAID-5 plex is one subdisk: other readers of the database refuse a
  // plex whose subdisks outnumber its columns, and with it the whole
  // group, so such a piece must fit one extent in a real creation too.
  const FreeSpaceMap free = FreeSpaceOf(computer);
  const FreeSpaceMap largest = LargestFreeExtentOf(computer);
  std::unique_ptr<Request> request;
  for (;;) {
    const std::uint32_t layout = descriptor.memberTable.layoutCode;
    const bool columns = layout == kKindStriped || layout == kKindRaid5 || layout == kKindParity ||
                         layout == kKindMirroredStripes;
    const bool anyExtent = layout == kKindSpanned || (real && !columns);
    request = MakeRequest(descriptor, anyExtent ? free : largest, size, retain, true);
    if (!request) {
      Common::Trace::LogError(1, Common::Error(CORVANE_HERE, Msg::Id::OldNoVolumeRequest, Msg::OldNoVolumeRequest));
      FreePartitionDescriptor(descriptor);
      return nullptr;
    }
    Common::Error error = request->Execute();
    if (error.IsOk()) break;
    if (descriptor.memberTable.layoutCode == kKindSpanned) {
      Common::Trace::LogError(1, error);
      FreePartitionDescriptor(descriptor);
      return nullptr;
    }
    MakeSpanned(descriptor, ExtentsOfSource(source));
  }
  // 4. One piece is a simple volume whatever the layout asked.
  std::vector<Piece> pieces = request->Results();
  std::uint64_t volumeSize = request->TotalSize();
  const bool spanned = descriptor.memberTable.layoutCode == kKindSpanned;
  if (pieces.size() == 1) FoldToSimple(descriptor);
  std::uint32_t kind = descriptor.memberTable.layoutCode == 1 ? kKindSimple : descriptor.memberTable.layoutCode;
  // 5. Placement is kept as asked only for one piece off GPT disks, or a
  // mirror whose plexes are the pieces.
  if (pieces.size() >= 2 && !(kind == kKindMirrored && pieces.size() == descriptor.memberTable.memberCount))
    retain = false;
  if (pieces.size() == 1) {
    stddisk* on = FindDiskByNumber(pieces.front().disk);
    if (on && (on->GetSchemeCode() == 0xEE || on->GetTableKind(kRecordCurrent) == kTableGpt)) retain = false;
  }
  // A volume kept where it is gets a partition of its own: the tables of the
  // dynamic disks are locked (both lock kinds) before anything changes.
  if (retain)
    for (stddisk* d = computer ? computer->FirstDisk() : nullptr; d; d = d->NextDisk()) {
      if (d->GetSchemeCode() != kSchemeDynamic || dynamic_cast<disk_easy_vol*>(d)) continue;
      if (!d->LockFirstHolderVolume(1) || !d->LockFirstHolderVolume(2))
        Common::Trace::LogA(4, 0, 0, "The table of a dynamic disk could not be locked");
    }
  holder* made = nullptr;
  if (!real) {
    // 6. Planned: the holder takes the pieces' space from the free-space holder.
    if (!retain) {
      for (Piece& p : pieces) p.sectors = RoundUp(p.sectors);
      volumeSize = RoundUp(volumeSize);
    }
    std::optional<std::vector<HolderLocation>> places = PlacePieces(computer, pieces, spanned);
    if (!places) {
      Common::Trace::LogError(1, NoSpace());
      FreePartitionDescriptor(descriptor);
      return nullptr;
    }
    auto* planned = new LdmHolder(disk, std::move(*places), volumeSize, descriptor, record.handler, GuidBytes{},
                                  record.volumeId == 0 ? source->GetId() : record.holderId);
    record.handler = nullptr;
    if (boot) planned->SetActive(true);
    UpdateLdmFreeSpace(disk->CurrentHolders(), planned, false);
    made = planned;
  } else {
    // 7. Real: the LDM driver creates the volume; a refresh shows it.
    const NamedVars::Bag params = RealCreationParameters(pieces, kind, volumeSize, retain, source->IsPrimary(),
                                                         boot, computer && computer->RawMode());
    Fdisk::Computer* engine = EngineComputerOf(disk);
    std::optional<VolumeLayoutRecord> layout = ParametersToLayoutRecord(params);
    std::set<GuidBytes> before;
    for (stddisk* d = computer->FirstDisk(); d; d = d->NextDisk())
      for (holder* h = d->CurrentHolders().first; h; h = h->Next())
        if (auto* ldm = dynamic_cast<LdmHolder*>(h)) before.insert(ldm->GetExtraGuid().value_or(GuidBytes{}));
    std::uint64_t portionId = 0;
    Common::Error error = !engine   ? Common::Error(CORVANE_HERE, Msg::Id::PsComputerNotFound, Msg::PsComputerNotFound)
                          : !layout ? Common::Error(CORVANE_HERE, Msg::Id::OldLayoutRecordDamaged,
                                                    Msg::OldLayoutRecordDamaged)
                                    : CreateVolumeFromLayout(*engine, *layout, portionId);
    if (error.HasError()) {
      Common::Trace::LogError(4, error);
    } else {
      // The engine's refresh and the description of its portions show the
      // new volume as the LdmHolder of its own easy-volume disk: the one
      // whose volume was not there before.
      if (auto* plain = dynamic_cast<plain_computer*>(computer)) SchemeVolumeStep(plain);
      for (stddisk* d = computer->FirstDisk(); d && !made; d = d->NextDisk())
        for (holder* h = d->CurrentHolders().first; h && !made; h = h->Next())
          if (auto* ldm = dynamic_cast<LdmHolder*>(h); ldm && !before.count(ldm->GetExtraGuid().value_or(GuidBytes{})))
            made = ldm;
      if (!made) Common::Trace::LogA(4, 0, 0, "*** Cannot awaiting volume ***");
    }
  }
  FreePartitionDescriptor(descriptor);
  if (made) record.volumeId = volumeId;
  return made;
}

Common::Error CreateVolumeFromLayout(Fdisk::Computer& engine, const VolumeLayoutRecord& record,
                                     std::uint64_t& portionId) {
  portionId = 0;
  try {
    if (!engine.GetPSManager()) engine.Refresh();
    PSDriver* driver = nullptr;
    if (engine.GetDriverFactory())
      for (const auto& [id, candidate] : engine.GetDriverFactory()->GetDrivers()) {
        struct Finder : PSDriverVisitor {
          void VisitLdm(PSLdmDriver&) override { found = true; }
          bool found = false;
        } finder;
        candidate->Accept(finder);
        if (finder.found) driver = candidate.get();
      }
    if (!driver) return Common::Error(CORVANE_HERE, Msg::Id::PsDriverNotFound, Msg::PsDriverNotFound);
    NamedVars::Bag params;
    if (Common::Error error = LayoutRecordToParameters(params, record); error.HasError()) return error;
    static_cast<void>(params.Set(Keys::kRealOperation, true));
    Common::Result result = driver->CreatePortion(params);
    if (result.HasError()) return result.TakeError();
    portionId = static_cast<std::uint32_t>(result.value);
  } catch (const Common::Error& error) {
    return error;
  }
  return {};
}

void NoOpCreateHook(Common::Error& result, void*, bool) { result = Common::Error(); }

}  // namespace Fdisk::Old
