// A move of the volume's start forward on its own disk that spares the old
// volume: until the new boot sector is written, nothing lands on a sector the
// old volume reads (but its backup boot sector, the new one's too when the
// end stays: see WriteResizedBootSectors). A stop (a pulled drive, a cut
// power) before that write leaves the old volume whole where it was, and one
// after it and the backup the new volume whole where it goes.
//
// The present order rewrites the records of $MFT, $MFTMirr and the boot
// sector where they lie when they are inside the kept region, and may pack
// data over the old $LogFile, $Bitmap and $MFT:$BITMAP (the new volume no
// longer needs them, the old one does). The plan here gives the clusters of
// $MFT that hold records to rewrite and those of $MFTMirr new places (ranks
// after the packed data, before the new metadata), keeps the packed ranks
// off the old metadata, and leaves $Boot's clusters for the end, where they
// go with the new boot sector in one transfer.
#include <algorithm>

#include "core/resizer/ntfs/ntfs_processor.h"
#include "messages/core_resizer_ntfs.h"

namespace resizer {

namespace ntfs = Codec::Ntfs;

namespace {

// More runs of old clusters than this in the front and after the kept
// region (12 bytes each, in three lists at most): the plan would take more
// memory than the rest of the move.
constexpr std::size_t kMaxSpareBlockedRuns = 1u << 20;

}  // namespace

std::vector<NTFSProcessor::UnitRun> NTFSProcessor::MergedRuns(std::vector<UnitRun> runs) {
  std::sort(runs.begin(), runs.end(), [](const UnitRun& a, const UnitRun& b) { return a.first < b.first; });
  std::vector<UnitRun> out;
  for (const UnitRun& r : runs) {
    if (r.first >= r.end) continue;
    if (!out.empty() && r.first <= out.back().end) {
      out.back().end = std::max(out.back().end, r.end);
    } else {
      out.push_back({r.first, r.end, 0});
    }
  }
  std::uint32_t before = 0;
  for (UnitRun& r : out) {
    r.before = before;
    before += r.end - r.first;
  }
  return out;
}

const NTFSProcessor::UnitRun* NTFSProcessor::RunHolding(const std::vector<UnitRun>& runs, std::uint32_t x) {
  auto it = std::upper_bound(runs.begin(), runs.end(), x, [](std::uint32_t v, const UnitRun& r) { return v < r.first; });
  if (it == runs.begin()) return nullptr;
  --it;
  return x < it->end ? &*it : nullptr;
}

void NTFSProcessor::AddStretches(std::uint32_t first, std::uint32_t end, const std::vector<UnitRun>& taken,
                                 std::uint32_t& rank, std::vector<UnitRun>& out) {
  std::uint32_t x = first;
  auto it = std::upper_bound(taken.begin(), taken.end(), first, [](std::uint32_t v, const UnitRun& r) { return v < r.first; });
  if (it != taken.begin() && std::prev(it)->end > first) --it;
  for (; x < end; ++it) {
    const std::uint32_t stop = it == taken.end() ? end : std::min(end, std::max(x, it->first));
    if (stop > x) {
      out.push_back({x, stop, rank});
      rank += stop - x;
    }
    if (it == taken.end()) break;
    x = std::max(x, it->end);
  }
}

std::uint32_t NTFSProcessor::RunCluster(const std::vector<UnitRun>& runs, std::uint32_t rank) {
  auto it = std::upper_bound(runs.begin(), runs.end(), rank, [](std::uint32_t v, const UnitRun& r) { return v < r.before; });
  if (it == runs.begin()) return kNone32;
  --it;
  const std::uint32_t offset = rank - it->before;
  return offset < it->end - it->first ? it->first + offset : kNone32;
}

void NTFSProcessor::CollectOldMetadata() {
  if (oldMetadataKnown_) return;
  std::vector<UnitRun> runs;
  // The streams the new volume rebuilds elsewhere, which the old one still
  // reads.
  const struct {
    std::uint32_t record;
    std::uint32_t type;
    Common::MessageId fault;
  } streams[] = {{ntfs::kMftRecord, ntfs::kBitmap, Msg::Id::ResizerCorruptMftBitmap},
                 {ntfs::kLogFileRecord, ntfs::kData, Msg::Id::ResizerCorruptRunList},
                 {ntfs::kBitmapRecord, ntfs::kData, Msg::Id::ResizerCorruptBlockBitmap}};
  for (const auto& s : streams) {
    FileRecord base(*this, false);
    base.Load(s.record);
    File file(base);
    StoredRunlist list;
    (void)LoadRunlist(list, file, s.type, u"", s.fault);
    for (std::uint32_t vcn = 0; vcn < list.EndVcn();) {
      std::uint32_t left = 0;
      const std::uint32_t lcn = list.Lookup(vcn, left);
      if (left == 0) break;
      if (lcn != kNone32) runs.push_back({lcn, static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{lcn} + left, kNone32)), 0});
      vcn += left;
    }
  }
  // The copies of the boot sector past the last cluster, and the one in the
  // middle cluster of older volumes (which the volume check marks free).
  for (const std::uint64_t sector : {bootTotalSectors_, fsSectors_ - 1}) {
    const std::uint64_t unit = sector / sectorsPerBlock_;
    if (unit < kNone32) runs.push_back({static_cast<std::uint32_t>(unit), static_cast<std::uint32_t>(unit + 1), 0});
  }
  if (backupBootInMiddle_) runs.push_back({blockCount_ / 2, blockCount_ / 2 + 1, 0});
  oldMetadata_ = MergedRuns(std::move(runs));
  oldMetadataKnown_ = true;
}

bool NTFSProcessor::OnOldVolume(std::uint32_t destination) const {
  const NTFSProcessor& d = *resizeDestination_;
  const std::int64_t unit = std::int64_t{destination} - keepDelta_ / d.sectorsPerBlock_;
  if (unit < 0 || unit >= kNone32) return false;
  return UsedByOldVolume(static_cast<std::uint32_t>(unit));
}

bool NTFSProcessor::UsedByOldVolume(std::uint32_t unit) const {
  // The volume check marks the old metadata free: it is kept apart.
  return (unit < blockCount_ && volumeBitmap_.IsSet(unit)) || RunHolding(oldMetadata_, unit) != nullptr;
}

bool NTFSProcessor::OldUnderNewBoot() const {
  for (std::uint32_t c = 0; c < bootFileClusters_; ++c) {
    if (OnOldVolume(c)) return true;
  }
  return false;
}

void NTFSProcessor::CheckSparesOld(std::uint32_t destination) const {
  if (spareOld_ && OnOldVolume(destination)) ThrowInternalError(CORVANE_HERE, Msg::NtfsIntSparedOldWritten);
}

std::uint32_t NTFSProcessor::SpareHole(std::uint32_t start, std::uint32_t n) const {
  // The old metadata is free in the volume bitmap: step over it. `k` counts
  // the old metadata units among the free units up to the answer.
  std::uint32_t k = 0;
  while (true) {
    const std::uint32_t x = placementIndex_->FindNthFree(start, n + k);
    if (x == kNone32) return kNone32;
    std::uint32_t metadata = 0;
    for (const UnitRun& r : oldMetadata_) {
      const std::uint32_t a = std::max(r.first, start);
      const std::uint32_t b = std::min(r.end, x + 1);
      if (a < b) metadata += (b - a) - placementIndex_->CountUsed(a, b);
    }
    // With as many as counted the n-th free unit beyond them is x, and x is
    // not one of them (it would have added one).
    if (metadata == k) return x;
    k = metadata;
  }
}

std::uint32_t NTFSProcessor::RelocatedBelow(std::uint32_t unit) const {
  auto it = std::upper_bound(relocated_.begin(), relocated_.end(), unit,
                             [](std::uint32_t v, const UnitRun& r) { return v < r.first; });
  if (it == relocated_.begin()) return 0;
  --it;
  return it->before + (std::min(unit, it->end) - it->first);
}

bool NTFSProcessor::Relocated(std::uint32_t unit, std::uint32_t& rank) const {
  const UnitRun* r = RunHolding(relocated_, unit);
  if (!r) return false;
  rank = r->before + (unit - r->first);
  return true;
}

std::uint32_t NTFSProcessor::SkipOldClusters(std::uint32_t x) const {
  const UnitRun* r = RunHolding(oldBlocked_, x);
  return r ? r->end : x;
}

bool NTFSProcessor::KeptInPlace(std::uint32_t destination) const {
  const NTFSProcessor& d = *resizeDestination_;
  if (destination < d.keepFirst_ || destination >= d.keepEnd_) return false;
  const std::int64_t unit = std::int64_t{destination} - keepDelta_ / d.sectorsPerBlock_;
  std::uint32_t rank = 0;
  return volumeBitmap_.IsSet(static_cast<std::uint32_t>(unit)) && !Relocated(static_cast<std::uint32_t>(unit), rank);
}

void NTFSProcessor::CheckRecordSparesOld(std::uint32_t n) const {
  const NTFSProcessor& d = *resizeDestination_;
  const std::uint64_t first = std::uint64_t{n} * fileRecordSize_;
  for (std::uint64_t vcn = first / d.ClusterBytes(); vcn <= (first + fileRecordSize_ - 1) / d.ClusterBytes(); ++vcn) {
    std::uint32_t left = 0;
    const std::uint32_t cluster = d.mftRunlist_.Lookup(static_cast<std::uint32_t>(vcn), left);
    if (cluster != kNone32) CheckSparesOld(cluster);
  }
}

template <typename Visit>
void NTFSProcessor::ForEachKeptMftCluster(Visit visit) const {
  const std::uint64_t clusterBytes = ClusterBytes();
  for (std::uint32_t vcn = 0; vcn < mftRunlist_.EndVcn();) {
    std::uint32_t left = 0;
    const std::uint32_t lcn = mftRunlist_.Lookup(vcn, left);
    if (left == 0) break;
    for (std::uint32_t i = 0; lcn != kNone32 && i < left; ++i) {
      const std::uint32_t unit = lcn + i;
      if (unit < keepFirst_ || unit >= keepEnd_) continue;
      const std::uint64_t first = (std::uint64_t{vcn} + i) * clusterBytes / fileRecordSize_;
      const std::uint64_t end = std::min<std::uint64_t>(
          mftRecordCount_, ((std::uint64_t{vcn} + i + 1) * clusterBytes + fileRecordSize_ - 1) / fileRecordSize_);
      if (first < end) visit(unit, static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(end));
    }
    vcn += left;
  }
}

bool NTFSProcessor::PlanSpareOld(std::span<const std::uint32_t> extraRecords, bool moveHeads) {
  NTFSProcessor& d = *resizeDestination_;
  CollectOldMetadata();
  const std::int64_t off = -keepDelta_ / d.sectorsPerBlock_;
  if (off <= 0 || unitsPerCluster_ != 1 || clustersPerUnit_ != 1) return false;

  // The clusters of $MFT in the kept region that hold a record to rewrite
  // (the marked ones cover every record the verify pass may change) or one
  // of its head (found through the boot sector, so the head stays whole),
  // and those of $MFTMirr, rewritten whole.
  std::vector<std::uint32_t> units;
  ForEachKeptMftCluster([&](std::uint32_t unit, std::uint32_t first, std::uint32_t end) {
    bool wanted = first < mftHeadRecords_ || recordsToRevisit_.CountUsed(first, end) != 0;
    if (!wanted) {
      const auto it = std::lower_bound(extraRecords.begin(), extraRecords.end(), first);
      wanted = it != extraRecords.end() && *it < end;
    }
    if (wanted) units.push_back(unit);
  });
  // The heads are found through one cluster number each and stay
  // contiguous.
  for (const auto& [lcn, records] : {std::pair{mftLcn_, mftHeadRecords_}, std::pair{mftMirrLcn_, mftMirrRecordCount_}}) {
    const std::uint64_t clusters = (std::uint64_t{records} * fileRecordSize_ - 1) / ClusterBytes() + 1;
    for (std::uint64_t i = 0; i < clusters; ++i) {
      const std::uint64_t unit = std::uint64_t{lcn} + i;
      const bool inside = unit >= keepFirst_ && unit < keepEnd_;
      if (inside ? lcn == mftMirrLcn_ : moveHeads) units.push_back(static_cast<std::uint32_t>(unit));
    }
  }
  std::sort(units.begin(), units.end());
  units.erase(std::unique(units.begin(), units.end()), units.end());
  // Those outside the kept region leave the packed ranks; those inside leave
  // their old places free in the new volume.
  std::uint32_t movedOutside = 0;
  std::vector<UnitRun> moved;
  std::vector<UnitRun> freed;
  for (const std::uint32_t unit : units) {
    moved.push_back({unit, unit + 1, 0});
    if (unit < keepFirst_ || unit >= keepEnd_) {
      ++movedOutside;
    } else {
      freed.push_back({static_cast<std::uint32_t>(unit - off), static_cast<std::uint32_t>(unit + 1 - off), 0});
    }
  }
  std::vector<UnitRun> relocated = MergedRuns(std::move(moved));

  // Destination clusters over units the old volume uses, in the front (after
  // $Boot's, which go with the new boot sector) and after the kept region.
  std::vector<UnitRun> blocked;
  const std::uint32_t boot = bootFileClusters_;
  const auto collect = [&](std::uint32_t first, std::uint32_t end) {
    if (first >= end) return;
    const std::uint64_t from = first + off;
    const std::uint64_t to = end + off;
    const auto toDestination = [&](std::uint64_t a, std::uint64_t b) {
      blocked.push_back({static_cast<std::uint32_t>(a - off), static_cast<std::uint32_t>(b - off), 0});
    };
    for (std::uint64_t x = from; x < std::min<std::uint64_t>(to, blockCount_) && blocked.size() <= kMaxSpareBlockedRuns;) {
      const std::uint32_t used = usedClusterIndex_->FindNthUsed(static_cast<std::uint32_t>(x), 0,
                                                                static_cast<std::uint32_t>(std::min<std::uint64_t>(to, blockCount_)));
      if (used == kNone32) break;
      const std::uint32_t free = usedClusterIndex_->FindNthFree(used, 0);
      const std::uint64_t stop = std::min<std::uint64_t>({to, blockCount_, free});
      toDestination(used, stop);
      x = stop;
    }
    for (const UnitRun& r : oldMetadata_) {
      const std::uint64_t a = std::max<std::uint64_t>(r.first, from);
      const std::uint64_t b = std::min<std::uint64_t>(r.end, to);
      if (a < b) toDestination(a, b);
    }
  };
  // Without a kept region everything after $Boot's clusters is "after" it.
  const std::uint32_t afterFirst = std::max(boot, d.keepEnd_);
  collect(boot, d.keepFirst_);
  collect(afterFirst, d.blockCount_);
  if (blocked.size() > kMaxSpareBlockedRuns) return false;
  blocked = MergedRuns(std::move(blocked));

  std::vector<UnitRun> front{{0, boot, 0}};
  std::uint32_t rank = boot;
  AddStretches(boot, d.keepFirst_, blocked, rank, front);
  const std::uint32_t frontRanks = rank;
  std::vector<UnitRun> after;
  std::uint32_t afterRanks = 0;
  AddStretches(afterFirst, d.blockCount_, blocked, afterRanks, after);

  // Room: the packed ranks, the moved units and the new metadata; what the
  // front and the part after the region do not hold fills holes of the
  // region that the old volume leaves free.
  const std::uint64_t moving = relocated.empty() ? 0 : relocated.back().before + (relocated.back().end - relocated.back().first);
  const std::uint64_t total = std::uint64_t{usedOutsideKeep_} - movedOutside + moving + d.VolumeBitmapClusters() +
                              d.logFileClusters_ + d.MftBitmapClusters();
  const std::uint64_t outside = std::uint64_t{frontRanks} + afterRanks;
  const std::uint64_t holes = total > outside ? total - outside : 0;
  if (holes != 0) {
    std::uint64_t metadata = 0;
    for (const UnitRun& r : oldMetadata_) {
      const std::uint32_t a = std::max(r.first, keepFirst_);
      const std::uint32_t b = std::min(r.end, keepEnd_);
      if (a < b) metadata += (b - a) - placementIndex_->CountUsed(a, b);
    }
    const std::uint64_t free = std::uint64_t{keepEnd_ - keepFirst_} - placementIndex_->CountUsed(keepFirst_, keepEnd_) - metadata;
    if (holes > free) return false;
  }
  if (total > 0xFFFFFFFFu) return false;

  // Every destination cluster the old volume uses that the new one leaves
  // free (the new bitmap marks them free): the old places of the moved units
  // inside the region, the blocked ones and the old metadata inside the
  // region.
  freed.insert(freed.end(), blocked.begin(), blocked.end());
  for (const UnitRun& r : oldMetadata_) {
    const std::uint32_t a = std::max(r.first, keepFirst_);
    const std::uint32_t b = std::min(r.end, keepEnd_);
    if (a < b) freed.push_back({static_cast<std::uint32_t>(a - off), static_cast<std::uint32_t>(b - off), 0});
  }

  relocated_ = std::move(relocated);
  relocatedBase_ = usedOutsideKeep_ - movedOutside;
  usedOutsideKeep_ = static_cast<std::uint32_t>(relocatedBase_ + moving);
  holesToFill_ = static_cast<std::uint32_t>(holes);
  frontStretches_ = std::move(front);
  afterStretches_ = std::move(after);
  frontRanks_ = frontRanks;
  // The moved units stay together, and the heads among them whole, in the
  // stretches after the region rather than in holes: first there, when the
  // other ranks fill the front anyway and some of them follow the moved
  // units there (every cluster below the last one placed stays used).
  const std::uint64_t others = total - moving;
  movedFirstAfter_ = others >= frontRanks && afterRanks >= moving && others - frontRanks - holes >= 1;
  oldBlocked_ = std::move(blocked);
  freedInNew_ = MergedRuns(std::move(freed));
  spareOld_ = true;
  return true;
}

void NTFSProcessor::DropSpareOld(std::uint32_t usedOutsideKeep, std::uint32_t holesToFill) {
  usedOutsideKeep_ = usedOutsideKeep;
  holesToFill_ = holesToFill;
  spareOld_ = false;
  relocated_.clear();
  frontStretches_.clear();
  afterStretches_.clear();
  oldBlocked_.clear();
  freedInNew_.clear();
  frontRanks_ = relocatedBase_ = 0;
  movedFirstAfter_ = false;
}

std::vector<std::uint32_t> NTFSProcessor::RecordsWrittenInPlace() const {
  std::vector<std::uint32_t> records;
  std::vector<std::uint32_t> patched;
  for (const RecordPatch& p : recordPatches_) patched.push_back(p.recordNumber);
  std::sort(patched.begin(), patched.end());
  ForEachKeptMftCluster([&](std::uint32_t unit, std::uint32_t first, std::uint32_t end) {
    std::uint32_t rank = 0;
    if (Relocated(unit, rank)) return;
    for (std::uint32_t r = recordsToRevisit_.FindNthUsed(first, 0, end); r != kNone32;
         r = recordsToRevisit_.FindNthUsed(r + 1, 0, end)) {
      records.push_back(r);
    }
    for (auto it = std::lower_bound(patched.begin(), patched.end(), first); it != patched.end() && *it < end; ++it) {
      records.push_back(*it);
    }
  });
  std::sort(records.begin(), records.end());
  records.erase(std::unique(records.begin(), records.end()), records.end());
  return records;
}

}  // namespace resizer
