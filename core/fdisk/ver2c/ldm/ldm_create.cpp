// Creating dynamic volumes in a disk group's records: the request is
// checked whole before any record exists (kind, disk count, stripe size,
// the disks' states and free space), then one volume record, its plexes and
// their subdisks are made, each subdisk on the best-fitting free extent of
// its disk; a failure after the first record rolls the group back. Nothing
// reaches the disks before the caller stores the database.
#include <algorithm>
#include <cstring>
#include <set>

#include "core/fdisk/ver2c/ldm/ldm_database.h"
#include "core/fdisk/ver2c/ldm/ldm_trace.h"
#include "core/include/fdisk/ver2c/guid.h"
#include "messages/core_fdisk_ver2c_ldm.h"

namespace Fdisk {

using namespace Codec::Ldm;

namespace {

// Flag word of a generic volume without a partition behind it. The three words build on each other
// bitwise: 0x800011 adds one bit to 0x11, and 0xE00011 adds two more to that.
constexpr std::uint32_t kGenFlags = 0x11;
// Used by CreateVolumeStrictlyAtPartition when `boot` is false.
constexpr std::uint32_t kPartitionBackedFlags = 0x800011;
// Used by CreateVolumeStrictlyAtPartition when `boot` is set and by CreateVolume when `retaining`
// is set.
constexpr std::uint32_t kBootPartitionFlags = 0xE00011;

}  // namespace

// The state is a fixed-size, zero-padded field. It is cleared first so that no bytes of a longer
// earlier state remain behind the six letters, which are copied without a terminator.
void SetVolumeActive(Record& volume) {
  volume.vol_state.fill(0);
  std::memcpy(volume.vol_state.data(), "ACTIVE", 6);
}

namespace {

// The generator and the codec use different GUID types, so the bytes are copied one by one in
// their existing order, without swapping any group.
Codec::Ldm::Guid NewVolumeGuid() {
  const Fdisk::Guid g = GenerateGuid();
  Codec::Ldm::Guid out{};
  std::copy(g.bytes.begin(), g.bytes.end(), out.begin());
  return out;
}

}  // namespace

// Sums the free sectors of the disk that lie inside the request's window; a window length of 0
// means the whole disk. The result is a total over all extents, not the longest run, so a passing
// check can still lead PlaceSubdisks to split the amount over several subdisks.
std::uint64_t LdmDgAccess::FreeSpaceFor(LdmDisk& disk, const LdmOpRequest& window) {
  RecomputeFreeSpace(disk);
  if (window.windowLength == 0) return disk.GetTotalFreeSpace();
  // A window whose end wraps past 64 bits is cut at the largest value instead, otherwise its end
  // would fall before its start and no region would count.
  const std::uint64_t end = window.windowStart + window.windowLength < window.windowStart
                                ? UINT64_MAX
                                : window.windowStart + window.windowLength;
  std::uint64_t total = 0;
  for (const LdmRegion& r : disk.GetFreeSpaces()) {
    // Each free region is clipped to the window. With a window of [100, 300), free regions [50,
    // 150) and [250, 350) add 50 each, so the total is 100; a region outside gives e <= s and is
    // skipped.
    const std::uint64_t s = std::max(r.start, window.windowStart);
    const std::uint64_t e = std::min(r.start + r.length, end);
    if (e > s) total += e - s;
  }
  return total;
}

// Covers `amount` sectors of one disk with as many subdisks as needed. `offset` is the position
// inside the plex and is advanced for the caller, which lets a spanned volume continue on the next
// disk. On failure the subdisks already added stay in the records, so the caller must roll back.
Common::Error LdmDgAccess::PlaceSubdisks(LdmVblkRecord& plex, LdmDisk& disk, std::uint64_t amount,
                                         const LdmOpRequest& window, std::uint64_t& offset, std::uint64_t column,
                                         const PlaceTexts& texts) {
  while (amount != 0) {
    LdmVblkRecord* diskRecord = FindRecord(disk.GetRid());
    // The record is looked up on each pass, so no pointer to it is kept across AddSubdisk. A RID
    // of 0 is refused even if a record answers to it.
    if (!diskRecord || diskRecord->fields.kind != Kind::kDisk || disk.GetRid() == 0) {
      LdmTraceF("%s%llx", texts.noRecord, static_cast<unsigned long long>(disk.GetRid()));
      return Common::Error(CORVANE_HERE, Msg::Id::LdmRecordMissing, Msg::LdmRecordMissing);
    }
    const auto extent = disk.FindFreeSpace(amount, window.windowStart, window.windowLength);
    // An empty extent would make no progress and loop forever, and one starting before the public
    // region would wrap the relative start computed below.
    if (!extent || extent->length == 0 || extent->start < disk.GetPublicStart())
      return Fail(CORVANE_HERE, Msg::Id::LdmNoFreeExtent, Msg::LdmNoFreeExtent, texts.noExtent);
    // The extent may be longer or shorter than what is left. For an amount of 100 and extents of
    // 60 and then 50, the first pass adds 60 sectors at offset 0 and the second adds 40 at offset
    // 60.
    const std::uint64_t take = std::min(extent->length, amount);
    AddSubdisk(plex, *diskRecord, extent->start - disk.GetPublicStart(), take, offset, column, 0);
    offset += take;
    amount -= take;
    // The sectors just taken must leave the free list before the next search, or the same extent
    // could be found again.
    RecomputeFreeSpace(disk);
  }
  return Common::Error();
}

// Works in three rounds over the kind: disk counts, free space, then records. A new kind needs a
// case in each switch as well as its column count. The rounds before AcceptChanges return directly
// because no record has been added yet; after it, a failure goes through Rollback and sets
// `identity` back to 0.
Common::Error LdmDgAccess::CreateVolume(const LdmCreateRequest& request, std::uint64_t* identity) {
  LdmTraceF("CreateVolume LDM");
  if (identity) *identity = 0;
  const LdmVolumeKind kind = request.kind;
  const std::size_t n = request.disks.size();
  auto wrong = [&](const char* trace) {
    return Fail(CORVANE_HERE, Msg::Id::LdmWrongParameters, Msg::LdmWrongParameters, trace);
  };
  // The default case refuses unknown kinds here, so the defaults of the two later switches have
  // nothing to handle.
  switch (kind) {
    case LdmVolumeKind::kSimple:
      if (n != 1) return wrong("CreateVolume: wrong parameter -  too many disks for SIMPLE volume");
      break;
    case LdmVolumeKind::kSpanned:
      if (n < 2) return wrong("CreateVolume: wrong parameter - spanned volume required at least 2 disks");
      break;
    case LdmVolumeKind::kStriped:
      if (n < 2) return wrong("CreateVolume: wrong parameter - stripped volume require at least 2 disks");
      break;
    case LdmVolumeKind::kMirrored:
      if (n < 2) return wrong("CreateVolume: wrong parameter - mirrored volume require at least 2 disks");
      break;
    case LdmVolumeKind::kRaid5:
    case LdmVolumeKind::kStripeSetWithParity:
      if (n < 3) return wrong("CreateVolume: wrong parameter - RAID-5 volume require at least 3 disks");
      break;
    case LdmVolumeKind::kRaid01:
      if (n < 4) return wrong("CreateVolume: wrong parameter - RAID0+1 volume require at least 4 disks");
      if (n % 2 != 0) return wrong("CreateVolume: wrong parameter - RAID0+1 volume required even number of disks");
      // The two plexes hold n / 2 columns each; another mirror count would
      // size the columns for a different count and leave the plexes short.
      if (request.mirrors != 1) return wrong("CreateVolume: wrong parameter - RAID0+1 volume takes one mirror");
      break;
    default: return wrong("CreateVolume: wrong parameter - Unknown volume type");
  }
  const bool striped = kind == LdmVolumeKind::kStriped || kind == LdmVolumeKind::kRaid01 || IsParityKind(kind);
  if (striped && request.stripe == 0) return wrong("CreateVolume: wrong parameter - stripe size 0");
  // A disk named twice would hold two columns or two copies of the volume.
  if (kind != LdmVolumeKind::kSpanned) {
    std::set<std::uint64_t> rids;
    for (const LdmOpRequest& r : request.disks)
      if (!rids.insert(r.rid).second)
        return Fail(CORVANE_HERE, Msg::Id::LdmDiskNotInGroup, Msg::LdmDiskNotInGroup,
                    "CreateVolume: wrong parameter - disk requested twice");
  }

  // Sizes: striped layouts round the size down to whole stripes.
  std::uint64_t size = request.size;
  // Number of columns that carry data, which is what the volume size is divided by. Parity kinds
  // lose one disk's worth, and RAID 0+1 counts only one of its two plexes. Simple, spanned and
  // mirrored volumes keep 1, so their column size equals the volume size.
  std::uint64_t columns = 1;
  if (kind == LdmVolumeKind::kStriped) columns = n;
  if (IsParityKind(kind)) columns = n - 1;
  if (kind == LdmVolumeKind::kRaid01) columns = n / 2;
  if (striped) {
    // The stripe comes from the caller: zero, or a row past 64 bits, is refused.
    if (request.stripe == 0 || request.stripe > ~std::uint64_t{0} / columns)
      return wrong("CreateVolume: wrong parameter - stripe size");
    // One full row of data; the check above keeps this product within 64 bits. For RAID-5 on 4
    // disks with a stripe of 128, columns is 3 and the row is 384, so a size of 1000 becomes 768
    // and each disk gives 256.
    const std::uint64_t unit = request.stripe * columns;
    size -= size % unit;
  }
  // Also catches a striped request smaller than one row, which the rounding has just cut to 0.
  if (size == 0) return wrong("CreateVolume: wrong parameter - volume size is 0");
  // Exact for striped layouts because the size is now a multiple of the columns. The
  // partition-backed branch may shrink `size` later without updating this value, which holds only
  // because that branch refuses the kinds that use it.
  const std::uint64_t columnSize = size / columns;

  // Reactivation has to come before the validation and the state checks below, since mirrored,
  // parity and RAID 0+1 volumes are refused while a disk is still stalled.
  if (request.options & kLdmReactivateStalled) {
    if (Common::Error e = ReactivateRequestSpaceArray(request.disks); e.HasError()) {
      LdmTraceF("CreateVolume: auto reactivation of stalled disks failed");
      return e;
    }
  }
  if (Common::Error e = ValidateRequestSpaceArray(request.disks); e.HasError()) {
    LdmTraceF("CreateVolume: bad one or more disk types: basis, missing, corrupted DB, unsupported DB version");
    return e;
  }
  // Runs parallel to request.disks: index i names the same disk in both, and the checks and the
  // placement rely on that.
  std::vector<LdmDisk*> disks;
  for (const LdmOpRequest& r : request.disks) {
    LdmDisk* disk = FindDiskByRid(r.rid);
    if (!disk)
      return Fail(CORVANE_HERE, Msg::Id::LdmDiskNotInGroup, Msg::LdmDiskNotInGroup,
                  "CreateVolume: wrong parameter - can't find disk with specified RID in group");
    disks.push_back(disk);
  }
  auto noSpace = [&](const char* trace) {
    return Fail(CORVANE_HERE, Msg::Id::LdmNotEnoughSpace, Msg::LdmNotEnoughSpace, trace);
  };
  auto stalled = [&](const char* trace) {
    return Fail(CORVANE_HERE, Msg::Id::LdmDiskStalled, Msg::LdmDiskStalled, trace);
  };
  // Partition-backed copies are one extent each: the best free extent of
  // each disk must hold the size (a simple volume shrinks to it).
  if (request.retaining) {
    if (!request.factory || (kind != LdmVolumeKind::kSimple && kind != LdmVolumeKind::kMirrored))
      return wrong("CreateVolume: wrong parameter - only simple and mirrored volumes are partition-backed");
    for (std::size_t i = 0; i < n; ++i) {
      RecomputeFreeSpace(*disks[i]);
      // The extent found may be shorter than `size`, so its length is compared separately.
      const auto best = disks[i]->FindFreeSpace(size, request.disks[i].windowStart, request.disks[i].windowLength);
      if (!best) return noSpace("CreateVolume: space allocation - disk have no free space totally");
      if (best->length < size && kind == LdmVolumeKind::kMirrored)
        return noSpace("CreateVolume: space allocation - not enough free space on disk");
      // Only a simple volume gets here, and it has one disk, so the loop runs once and the cut
      // cannot leave copies of different lengths. Asked for 1000 with a best extent of 800, the
      // volume is made with 800.
      if (best->length < size) {
        LdmTraceF("CreateVolume: space allocation - shrink volume");
        size = best->length;
      }
    }
  }
  switch (kind) {
    case LdmVolumeKind::kSimple:
      // A partition-backed volume skips this sum because the loop above has already fitted its
      // size to a single extent.
      if (!request.retaining && FreeSpaceFor(*disks[0], request.disks[0]) < size)
        return noSpace("CreateVolume: space allocation - not enough free space on disk");
      break;
    case LdmVolumeKind::kSpanned: {
      std::uint64_t total = 0;
      for (const LdmOpRequest& r : request.disks) total += r.size;
      if (total < size)
        return noSpace(
            "CreateVolume: wrong parameters - total selected space on selected disks is less that volume size");
      // Each entry must hold the share requested from it, since placement later uses that share
      // and does not move a shortfall to another disk.
      for (std::size_t i = 0; i < n; ++i)
        if (FreeSpaceFor(*disks[i], request.disks[i]) < request.disks[i].size)
          return noSpace("CreateVolume: space allocation - free space on one of selected disks is less that selected");
      break;
    }
    case LdmVolumeKind::kStriped:
      for (std::size_t i = 0; i < n; ++i)
        if (FreeSpaceFor(*disks[i], request.disks[i]) < columnSize)
          return noSpace(
              "CreateVolume: space allocation - disk have less free space, that need for striped volume with "
              "selected size");
      break;
    case LdmVolumeKind::kMirrored:
      for (std::size_t i = 0; i < n; ++i) {
        if (disks[i]->GetState() == LdmDiskState::kStalled)
          return stalled("CreateVolume: group state - can't create mirrored volume on stalled disk, reactivate disk first");
        if (FreeSpaceFor(*disks[i], request.disks[i]) < size)
          return noSpace("CreateVolume: space allocation - not enough free space on disk");
      }
      break;
    case LdmVolumeKind::kRaid5:
    case LdmVolumeKind::kStripeSetWithParity:
      for (std::size_t i = 0; i < n; ++i) {
        if (disks[i]->GetState() == LdmDiskState::kStalled)
          return stalled("CreateVolume: group state - can't create RAID-5 volume on stalled disk, reactivate disk first");
        if (FreeSpaceFor(*disks[i], request.disks[i]) < columnSize)
          return noSpace(
              "CreateVolume: space allocation - not enough free space on one of disks for RAID-5 stripe for selected "
              "volume size");
      }
      break;
    case LdmVolumeKind::kRaid01:
      for (std::size_t i = 0; i < n; ++i) {
        if (disks[i]->GetState() == LdmDiskState::kStalled)
          return stalled(
              "CreateVolume: group state - can't create RAID0+1 volume on stalled disk, reactivate disk first");
        if (FreeSpaceFor(*disks[i], request.disks[i]) < columnSize)
          return noSpace(
              "CreateVolume: space allocation - not enough free space on one of disks for RAID0+1 stripe for "
              "selected volume size");
      }
      break;
    default: break;
  }

  // Sets the point that Rollback returns to, so a failure below undoes this volume and not earlier
  // accepted changes.
  AcceptChanges();
  // This reference is used until the end, while plex and subdisk records are being added, so
  // AddNewRecord must not move existing records.
  LdmVblkRecord& volume = AddNewRecord(Kind::kVolume);
  NameVolumeRecord(volume.fields, kind);
  volume.fields.vol_type_text = IsParityKind(kind) ? "raid5" : "gen";
  volume.fields.vol_type = IsParityKind(kind) ? 4 : 3;
  // Parity kinds cannot be combined with `retaining`, which was refused above, so testing them
  // first hides no partition-backed case.
  volume.fields.vol_flags = IsParityKind(kind) ? 0 : request.retaining ? kBootPartitionFlags : kGenFlags;
  SetVolumeActive(volume.fields);
  volume.fields.vol_number = NextVolumeNumber();
  volume.fields.vol_size = size;
  volume.fields.part_type = request.partType;
  volume.fields.vol_guid = NewVolumeGuid();
  if (kind == LdmVolumeKind::kRaid01) volume.fields.checkpoint = size;
  volume.fields.commit_id = NextCommitId();
  volume.fields.id2 = NextCommitId();
  if (identity) *identity = volume.identity;

  const bool simple = kind == LdmVolumeKind::kSimple;
  // Adds an active plex under the volume and returns it for placement. Layout 2 serves simple,
  // spanned and mirrored volumes, 1 serves striped ones and both halves of RAID 0+1, and 3 serves
  // the parity kinds.
  auto newPlex = [&](std::uint8_t layout) -> LdmVblkRecord& {
    LdmVblkRecord& plex = AddNewRecord(Kind::kPlex);
    plex.fields.parent = volume.fields.rid;
    NamePlexRecord(plex.fields);
    plex.fields.plex_state = "ACTIVE";
    plex.fields.layout = layout;
    plex.fields.plex_flags = 0;
    // Layout 2 has no stripes, so its stripe size and column count are left as the new record has
    // them.
    if (layout != 2) {
      plex.fields.stripe_size = request.stripe;
      // Counts the disks in this plex, parity included, unlike `columns` above: RAID-5 on 4 disks
      // stores 4 here although its size was divided by 3. For RAID 0+1 each plex has half of the
      // disks.
      plex.fields.columns = layout == 1 && kind == LdmVolumeKind::kRaid01 ? n / 2 : n;
    }
    plex.fields.commit_id = NextCommitId();
    LinkChild(volume, plex);
    return plex;
  };
  // Holds the first placement error. Once it is set, `place` does nothing more, so the loops below
  // can run on without checks and the original cause is what gets returned.
  Common::Error failed;
  auto place = [&](LdmVblkRecord& plex, std::size_t entry, std::uint64_t amount, std::uint64_t& offset,
                   std::uint64_t column) {
    static constexpr PlaceTexts kSimpleTexts{"CreateVolume - internal - Can't find Disk Record for Rid = ",
                                             "CreateVolume - internal - free space not found on disk"};
    static constexpr PlaceTexts kTexts{"CreateVolume - internal - Can't find disk record for Rid = ",
                                       "CreateVolume - internal - Free space not found"};
    if (!failed.HasError())
      failed = PlaceSubdisks(plex, *disks[entry], amount, request.disks[entry], offset, column,
                             simple ? kSimpleTexts : kTexts);
  };
  switch (kind) {
    case LdmVolumeKind::kSimple: {
      LdmVblkRecord& plex = newPlex(2);
      std::uint64_t offset = 0;
      // Partition-backed, the best fit for the (possibly cut) size is the
      // extent held above.
      place(plex, 0, size, offset, 0);
      plex.fields.commit_id = NextCommitId();
      break;
    }
    case LdmVolumeKind::kSpanned: {
      LdmVblkRecord& plex = newPlex(2);
      std::uint64_t offset = 0;
      // All entries share one offset and column 0, which joins the disks end to end: with shares
      // of 300 and 200, the second disk's subdisks start at 300 in the plex.
      for (std::size_t i = 0; i < n; ++i) place(plex, i, request.disks[i].size, offset, 0);
      plex.fields.commit_id = NextCommitId();
      break;
    }
    case LdmVolumeKind::kStriped:
    case LdmVolumeKind::kRaid5:
    case LdmVolumeKind::kStripeSetWithParity: {
      LdmVblkRecord& plex = newPlex(kind == LdmVolumeKind::kStriped ? 1 : 3);
      for (std::size_t i = 0; i < n; ++i) {
        // Offsets count within a column, so each disk starts again at 0 and is told apart by its
        // column number i.
        std::uint64_t offset = 0;
        place(plex, i, columnSize, offset, i);
      }
      plex.fields.commit_id = NextCommitId();
      break;
    }
    case LdmVolumeKind::kMirrored:
      // Each disk gets a plex of its own holding the full size, so a copy never spreads over two
      // disks.
      for (std::size_t i = 0; i < n; ++i) {
        LdmVblkRecord& plex = newPlex(2);
        std::uint64_t offset = 0;
        place(plex, i, size, offset, 0);
        plex.fields.commit_id = NextCommitId();
      }
      break;
    case LdmVolumeKind::kRaid01:
      for (std::size_t p = 0; p < 2; ++p) {
        LdmVblkRecord& plex = newPlex(1);
        for (std::size_t j = 0; j < n / 2; ++j) {
          std::uint64_t offset = 0;
          // The first half of the request's disks forms plex 0 and the second half plex 1. With 6
          // disks, plex 0 takes entries 0 to 2 and plex 1 entries 3 to 5, each as columns 0 to 2,
          // so the order of the request decides which disks mirror each other.
          place(plex, p * (n / 2) + j, columnSize, offset, j);
        }
      }
      break;
    default: break;
  }
  if (failed.HasError()) {
    Rollback();
    if (identity) *identity = 0;
    return failed;
  }
  // Both ids are drawn again after the children were added, replacing the ones given when the
  // record was made.
  volume.fields.id2 = NextCommitId();
  volume.fields.commit_id = NextCommitId();
  RebuildVolumeObjects();
  // Partitions are made only once the records are complete and the volume objects rebuilt. The
  // changes are not accepted yet, so a failure here can still take back the records.
  if (request.retaining) {
    if (Common::Error e = BackByPartitions(volume, request); e.HasError()) {
      Rollback();
      if (identity) *identity = 0;
      return e;
    }
  }
  LdmTraceF("CreateVolume: success");
  AcceptChanges();
  return Common::Error();
}

// Makes a simple volume of one plex and one subdisk over exactly the given extent, with no search
// for free space. `start` is in disk sectors, not relative to the public region. The extent checks
// come before the first record, so those failures need no rollback.
Common::Error LdmDgAccess::CreateVolumeStrictlyAtPartition(LdmDisk& disk, std::uint64_t start, std::uint64_t length,
                                                           std::uint32_t partType, std::uint64_t* identity,
                                                           bool keepMarks, bool boot) {
  if (identity) *identity = 0;
  // The extent must lie in the disk's public region: the subdisk's start is
  // stored relative to it.
  if (length == 0 || start < disk.GetPublicStart() || start - disk.GetPublicStart() > disk.GetPublicLength() ||
      length > disk.GetPublicLength() - (start - disk.GetPublicStart()))
    return Fail(CORVANE_HERE, Msg::Id::LdmWrongParameters, Msg::LdmWrongParameters,
                "CreateVolumeStrictlyByPartition: extent outside the public region");
  // Nor may any sector of it belong to a subdisk already: two volumes would
  // write the same sectors.
  const std::uint64_t relative = start - disk.GetPublicStart();
  for (const LdmVblkRecord& r : records_) {
    if (r.fields.kind != Kind::kSubdisk || r.fields.disk_rid != disk.GetRid() || r.fields.size == 0) continue;
    // The size is capped so that the end cannot wrap; a wrapped end would look small and hide an
    // overlap.
    const std::uint64_t end = r.fields.start + std::min(r.fields.size, ~std::uint64_t{0} - r.fields.start);
    // Both ranges are half open, so touching is allowed: against a subdisk at [100, 200), a new
    // extent starting at 200 passes and one starting at 150 is refused. The sum on the left cannot
    // overflow because the check above bounds it by the public length.
    if (r.fields.start < relative + length && relative < end)
      return Fail(CORVANE_HERE, Msg::Id::LdmWrongParameters, Msg::LdmWrongParameters,
                  "CreateVolumeStrictlyByPartition: extent overlaps a subdisk");
  }
  // With `keepMarks` the caller's earlier changes are not accepted here, so they are still pending
  // if the Rollback below runs.
  if (!keepMarks) AcceptChanges();
  LdmVblkRecord& volume = AddNewRecord(Kind::kVolume);
  NameVolumeRecord(volume.fields, static_cast<LdmVolumeKind>(1));
  volume.fields.vol_type_text = "gen";
  volume.fields.vol_type = 3;
  volume.fields.vol_flags = boot ? kBootPartitionFlags : kPartitionBackedFlags;
  SetVolumeActive(volume.fields);
  volume.fields.vol_number = NextVolumeNumber();
  volume.fields.commit_id = NextCommitId();
  volume.fields.id2 = NextCommitId();
  volume.fields.vol_size = length;
  volume.fields.part_type = partType;
  volume.fields.vol_guid = NewVolumeGuid();
  if (identity) *identity = volume.identity;

  LdmVblkRecord& plex = AddNewRecord(Kind::kPlex);
  plex.fields.parent = volume.fields.rid;
  NamePlexRecord(plex.fields);
  plex.fields.plex_state = "ACTIVE";
  plex.fields.layout = 2;
  plex.fields.commit_id = NextCommitId();
  LinkChild(volume, plex);

  // The volume and plex records already exist at this point, which is why a missing disk record
  // needs a Rollback and not just a return.
  LdmVblkRecord* diskRecord = FindRecord(disk.GetRid());
  if (!diskRecord || diskRecord->fields.kind != Kind::kDisk || disk.GetRid() == 0) {
    LdmTraceF("CreateVolumeStrictlyByPartitition - internal - Can't find Disk Record for Rid = %llx",
              static_cast<unsigned long long>(disk.GetRid()));
    Rollback();
    if (identity) *identity = 0;
    return Common::Error(CORVANE_HERE, Msg::Id::LdmRecordMissing, Msg::LdmRecordMissing);
  }
  // The subdisk stores its start relative to the public region. It is the only one in the plex, so
  // its offset and column are both 0.
  AddSubdisk(plex, *diskRecord, start - disk.GetPublicStart(), length, 0, 0, 0);

  plex.fields.commit_id = NextCommitId();
  volume.fields.id2 = NextCommitId();
  volume.fields.commit_id = NextCommitId();
  // The subdisk was added directly and not through PlaceSubdisks, which refreshes the free list
  // itself, so it has to be done here.
  RecomputeFreeSpace(disk);
  RebuildVolumeObjects();
  LdmTraceF("CreateVolumeStrictlyByPartition: success");
  AcceptChanges();
  return Common::Error();
}

}  // namespace Fdisk
