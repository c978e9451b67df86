// Growing and shrinking dynamic volumes in a disk group's records. Growth
// first extends the last subdisk of each column in place where free space
// follows it, and otherwise adds subdisks on the requested disks; shrinking
// frees the subdisks past the new end and cuts the one that holds it. The
// sectors the volume keeps stay where they were, so its data is untouched;
// nothing reaches the disks before the caller stores the database.
#include <algorithm>

#include "core/fdisk/ver2c/ldm/ldm_database.h"
#include "core/fdisk/ver2c/ldm/ldm_trace.h"
#include "messages/core_fdisk_ver2c_ldm.h"

namespace Fdisk {

using namespace Codec::Ldm;

// The rid goes only into the trace; the returned error carries just where, id and text. The format
// must hold exactly one conversion of unsigned long long width, such as %llx. Callers also pass
// column and plex numbers through rid.
Common::Error LdmDgAccess::FailRid(const Common::ErrorLocation& where, Common::MessageId id,
                                   Common::WideMessage text, const char* format, std::uint64_t rid) {
  LdmTraceF(format, static_cast<unsigned long long>(rid));
  return Common::Error(where, id, text);
}

namespace {

// True for the kinds whose subdisk offsets count sectors within a column rather than within the
// volume, so that a volume size must go through ColumnLength before it is compared with them.
bool IsStripedKind(LdmVolumeKind kind) {
  return kind == LdmVolumeKind::kStriped || kind == LdmVolumeKind::kRaid01 || IsParityKind(kind);
}

// The subdisk of `column` (every subdisk for column ~0) with the largest
// volume offset, the first of equals; null for none.
LdmVblkRecord* LastSubdisk(const LdmVblkRecord& plex, std::uint64_t column) {
  LdmVblkRecord* last = nullptr;
  // Every child is visited because the list is not assumed to run in offset order. The strict
  // comparison is what keeps the first of two subdisks with equal offsets.
  for (LdmVblkRecord* sd : plex.children)
    if ((column == ~std::uint64_t{0} || sd->fields.column == column) &&
        (!last || sd->fields.vol_offset > last->fields.vol_offset))
      last = sd;
  return last;
}

// A null subdisk ends at 0, so an empty column counts as having its whole length still to gain. A
// subdisk at offset 1000 with 500 sectors ends at 1500.
std::uint64_t EndOf(const LdmVblkRecord* sd) { return sd ? sd->fields.vol_offset + sd->fields.size : 0; }

// What a column of a striped plex must grow by to reach `length`: measured
// from where its last subdisk really ends, since a shrunk volume's size
// need not fill its columns' whole stripes.
std::uint64_t ColumnGrowth(const LdmVblkRecord& plex, std::uint64_t column, std::uint64_t length) {
  // The min keeps the unsigned subtraction from wrapping when the column already reaches past the
  // length: for length 1024, an end of 1000 gives 24 and an end of 2048 gives 0.
  return length - std::min(length, EndOf(LastSubdisk(plex, column)));
}

// The first subdisk of `column` in list order; null for none.
const LdmVblkRecord* FirstOfColumn(const LdmVblkRecord& plex, std::uint64_t column) {
  for (const LdmVblkRecord* sd : plex.children)
    if (sd->fields.column == column) return sd;
  return nullptr;
}

// The column length a striped plex of `data` data columns needs for
// `size` sectors: whole rows of stripes, so that the last sectors of the
// volume and their parity have their place in every column. 0 for a
// stripe or column count of 0 or a row past 64 bits.
std::uint64_t ColumnLength(std::uint64_t size, std::uint64_t data, std::uint64_t stripe) {
  // The division tests beforehand whether stripe * data would pass 64 bits, so the product in the
  // next line cannot wrap. Since 0 reports failure, callers must not ask for a size of 0, which
  // would also give 0; both growing and shrinking rule that out first.
  if (data == 0 || stripe == 0 || stripe > ~std::uint64_t{0} / data) return 0;
  const std::uint64_t row = stripe * data;
  // Rounds up by adding one for a remainder instead of adding row - 1 to the size, which could
  // wrap near the top of the range. With 1000 sectors, 3 data columns and a stripe of 128, a row
  // is 384 sectors, 3 rows are needed and each column is 384 long.
  const std::uint64_t rows = size / row + (size % row != 0);
  return rows > ~std::uint64_t{0} / stripe ? 0 : rows * stripe;
}

bool Requested(const std::vector<LdmOpRequest>& requests, std::uint64_t rid) {
  return std::any_of(requests.begin(), requests.end(), [&](const LdmOpRequest& r) { return r.rid == rid; });
}

}  // namespace

// Lengthens one column by amount sectors on the given disk: first by stretching its last subdisk,
// then by handing the remainder to PlaceSubdisks at the column's new end. With 300 wanted and 200
// free behind the last subdisk, that subdisk gains 200 and the other 100 are placed from there. An
// extended subdisk keeps its RID here, unlike in GrowConcatenated.
Common::Error LdmDgAccess::GrowColumn(LdmVblkRecord& plex, LdmDisk& disk, std::uint64_t column, std::uint64_t amount,
                                      std::uint32_t options, const char* noExtentTrace) {
  LdmVblkRecord* last = LastSubdisk(plex, column);
  std::uint64_t end = EndOf(last);
  // Stretching is possible only if the column's last subdisk lies on this very disk; sectors that
  // follow it on another disk are no use to this request. An empty column has nothing to stretch
  // and goes straight to placement.
  if (last && !(options & kLdmGrowNeverInPlace) && last->fields.disk_rid == disk.GetRid()) {
    // A subdisk's start counts from the disk's public region, while the free space is looked up by
    // disk address, hence the added public start.
    if (const auto behind = disk.FindFreeSpaceAt(disk.GetPublicStart() + last->fields.start + last->fields.size)) {
      const std::uint64_t take = std::min(behind->length, amount);
      last->fields.size += take;
      last->fields.commit_id = NextCommitId();
      amount -= take;
      end += take;
      // The sectors just taken must leave the free list before PlaceSubdisks looks for room, or
      // they could be handed out a second time.
      RecomputeFreeSpace(disk);
    }
  }
  const PlaceTexts texts{"GrowVolume: internal - Can't find disk record for Rid = ", noExtentTrace};
  return PlaceSubdisks(plex, disk, amount, LdmOpRequest{}, end, column, texts);
}

// Checks the request, saves the volume's records, lets the helper for its kind lay out the new
// extents, and then either accepts the result or rolls it back. The helpers work on the live
// records and may stop halfway, so they must run between BackupVolume and AcceptChanges or
// Rollback. The new volume size is written here, after they succeed.
Common::Error LdmDgAccess::GrowVolume(LdmVblkRecord& volume, std::uint64_t size,
                                      const std::vector<LdmOpRequest>& requests, bool allowNewDisk,
                                      std::uint32_t options) {
  LdmTraceF("GrowVolume LDM");
  const LdmVolumeKind kind = GetVolumeKind(volume);
  if (kind == LdmVolumeKind::kInvalid)
    return Fail(CORVANE_HERE, Msg::Id::LdmWrongParameters, Msg::LdmWrongParameters, "GrowVolume: Invalid volume type");
  // An equal size is refused too, so the helpers can subtract the old size from the new one
  // without wrapping and start from a growth of at least one sector.
  if (size <= volume.fields.vol_size)
    return Fail(CORVANE_HERE, Msg::Id::LdmTooFewDisks, Msg::LdmTooFewDisks,
                "GrowVolume: New Volume size less or equal to current volume size");
  if (requests.empty())
    return Fail(CORVANE_HERE, Msg::Id::LdmTooFewDisks, Msg::LdmTooFewDisks, "GrowVolume: no disks requested");
  const LdmVblkRecord* first = FindRecord(requests.front().rid);
  if (!first || first->fields.kind != Kind::kDisk)
    return FailRid(CORVANE_HERE, Msg::Id::LdmDiskNotInGroup, Msg::LdmDiskNotInGroup,
                  "GrowVolume: Can't find Disk record for Rid = %llx", requests.front().rid);
  // Runs before the request check, so that the check judges the disks in the state reactivation
  // leaves them in, and before the backup is taken.
  if (options & kLdmReactivateStalled)
    if (Common::Error e = ReactivateForEdit(volume, requests, "GrowVolume"); e.HasError()) return e;
  if (Common::Error e = ValidateRequestSpaceArray(requests); e.HasError()) {
    LdmTraceF("GrowVolume: space request array contain any of basic, missing, unsupported DB version or corrupted disks");
    return e;
  }
  const std::uint64_t rid = volume.fields.rid;
  BackupVolume(volume);
  Common::Error e;
  switch (kind) {
    case LdmVolumeKind::kSimple:
    case LdmVolumeKind::kSpanned: e = GrowConcatenated(volume, size, requests, allowNewDisk, options); break;
    case LdmVolumeKind::kMirrored: e = GrowMirror(volume, size, requests); break;
    case LdmVolumeKind::kRaid01: e = GrowRaid01(volume, size, requests, options); break;
    // The remaining kinds, plain stripes and parity volumes, share one helper, which tells them
    // apart itself to count the data columns.
    default: e = GrowStriped(volume, size, requests, options); break;
  }
  // A helper can fail after it has already extended some columns or plexes, so the records are put
  // back as a whole before the error is returned.
  if (e.HasError()) {
    Rollback();
    return e;
  }
  // The record is looked up again by its RID, saved before the change, instead of through the
  // reference taken before the helpers ran. Until this point vol_size still holds the old size,
  // which the helpers for concatenated and mirrored volumes need to work out the growth.
  LdmVblkRecord* grown = FindRecord(rid);
  grown->fields.vol_size = size;
  grown->fields.commit_id = NextCommitId();
  AcceptChanges();
  RebuildVolumeObjects();
  LdmTraceF("GrowVolume: success");
  return Common::Error();
}

// Grows a simple or spanned volume at its end on the disk of the first request; further requests
// and the request sizes are not used. Going from 1000 to 1500 sectors with 200 free behind the
// last subdisk on that disk, the subdisk takes 200 and PlaceSubdisks gets the other 300 from
// offset 1200.
Common::Error LdmDgAccess::GrowConcatenated(LdmVblkRecord& volume, std::uint64_t size,
                                            const std::vector<LdmOpRequest>& requests, bool allowNewDisk,
                                            std::uint32_t options) {
  const std::uint64_t diskRid = requests.front().rid;
  std::uint64_t growth = size - volume.fields.vol_size;
  LdmDisk* disk = FindDiskByRid(diskRid);
  if (!disk)
    return FailRid(CORVANE_HERE, Msg::Id::LdmDiskNotInGroup, Msg::LdmDiskNotInGroup,
                  "GrowVolume: invalid parameter - Can't find Disk Access object for Rid = %llx", diskRid);
  RecomputeFreeSpace(*disk);
  // Only the total is compared here, so the free sectors may lie in several pieces. Testing it
  // before any record changes turns a plain shortage into an early refusal.
  if (disk->GetTotalFreeSpace() < growth)
    return Fail(CORVANE_HERE, Msg::Id::LdmNotEnoughSpace, Msg::LdmNotEnoughSpace,
                "GrowVolume: space allocation - not enough free disk space");
  LdmVblkRecord& plex = *volume.children.front();
  // The column value ~0 searches all subdisks, since a concatenated plex has one run of offsets
  // whose highest one marks the volume's end.
  LdmVblkRecord* last = LastSubdisk(plex, ~std::uint64_t{0});
  if (!last)
    return FailRid(CORVANE_HERE, Msg::Id::LdmDatabaseDamaged, Msg::LdmDatabaseDamaged,
                  "GrowVolume: can't find subdisk for plex with rid=%llx", plex.fields.rid);
  std::uint64_t end = EndOf(last);
  if (last->fields.disk_rid == diskRid) {
    if (options & kLdmGrowNeverInPlace) {
      // With stretching ruled out, the growth needs a separate extent, and a simple volume would
      // no longer consist of one. That is accepted only if the caller allowed it through
      // allowNewDisk.
      if (GetVolumeKind(volume) == LdmVolumeKind::kSimple && !allowNewDisk)
        return Fail(CORVANE_HERE, Msg::Id::LdmNotEnoughSpace, Msg::LdmNotEnoughSpace,
                    "Grow Volume: not allow to grow restricted simple volume on other disk");
    } else if (const auto behind =
                   disk->FindFreeSpaceAt(disk->GetPublicStart() + last->fields.start + last->fields.size)) {
      // The extended subdisk is a new extent: it takes a new RID.
      const std::uint64_t take = std::min(behind->length, growth);
      last->fields.size += take;
      last->fields.rid = NextRid();
      last->fields.commit_id = NextCommitId();
      growth -= take;
      end += take;
      RecomputeFreeSpace(*disk);
    }
  }
  static constexpr PlaceTexts kTexts{"GrowVolume: internal - Can't find disk record for Rid = ",
                                     "GrowVolume: no free space found"};
  if (Common::Error e = PlaceSubdisks(plex, *disk, growth, LdmOpRequest{}, end, 0, kTexts); e.HasError()) return e;
  plex.fields.commit_id = NextCommitId();
  return Common::Error();
}

// Lengthens every column of a striped or parity plex to the same new length. The requests must
// name the disks the columns already use and no others; their sizes are not read, because the
// column length follows from the volume size. All requests are checked in a first pass, and
// records change only in the second.
Common::Error LdmDgAccess::GrowStriped(LdmVblkRecord& volume, std::uint64_t size,
                                       const std::vector<LdmOpRequest>& requests, std::uint32_t options) {
  const LdmVolumeKind kind = GetVolumeKind(volume);
  LdmVblkRecord& plex = *volume.children.front();
  const std::uint64_t columns = plex.fields.columns;
  // A parity volume gives one column's worth of each row to parity, so 4 columns hold 3 columns of
  // data. With a column count of 0 this subtraction wraps, which the test for 0 in the next
  // statement catches.
  const std::uint64_t data = IsParityKind(kind) ? columns - 1 : columns;
  if (columns == 0 || data == 0 || columns > plex.children.size())
    return FailRid(CORVANE_HERE, Msg::Id::LdmDatabaseDamaged, Msg::LdmDatabaseDamaged,
                  "GrowVolume: Error get disk RID for plex index=%llx", 0);
  for (std::uint64_t c = 0; c < columns; ++c) {
    const LdmVblkRecord* sd = FirstOfColumn(plex, c);
    if (!sd)
      return FailRid(CORVANE_HERE, Msg::Id::LdmDatabaseDamaged, Msg::LdmDatabaseDamaged,
                    "GrowVolume: Error get disk RID for plex index=%llx", c);
    if (!Requested(requests, sd->fields.disk_rid))
      return FailRid(CORVANE_HERE, Msg::Id::LdmTooFewDisks, Msg::LdmTooFewDisks,
                    "GrowVolume: Required disk with RID=%llx not found in params", sd->fields.disk_rid);
  }
  // The reverse of the loop above: a requested disk that holds no subdisk of the plex has no
  // column to extend, and is refused rather than ignored.
  for (const LdmOpRequest& r : requests)
    if (std::none_of(plex.children.begin(), plex.children.end(),
                     [&](const LdmVblkRecord* sd) { return sd->fields.disk_rid == r.rid; }))
      return FailRid(CORVANE_HERE, Msg::Id::LdmTooFewDisks, Msg::LdmTooFewDisks,
                    "GrowVolume: Additional disk  with RID=%llx found in params", r.rid);
  const std::uint64_t newColumn = ColumnLength(size, data, plex.fields.stripe_size);
  if (newColumn == 0)
    return Fail(CORVANE_HERE, Msg::Id::LdmDatabaseDamaged, Msg::LdmDatabaseDamaged,
                "GrowVolume: invalid stripe size or column count");
  for (const LdmOpRequest& r : requests) {
    const auto held = std::find_if(plex.children.begin(), plex.children.end(),
                                   [&](const LdmVblkRecord* sd) { return sd->fields.disk_rid == r.rid; });
    const std::uint64_t growth = ColumnGrowth(plex, (*held)->fields.column, newColumn);
    LdmDisk* disk = FindDiskByRid(r.rid);
    if (!disk)
      return FailRid(CORVANE_HERE, Msg::Id::LdmDiskNotInGroup, Msg::LdmDiskNotInGroup,
                    "GrowVolume: Can't find Disk Access object for Rid = %llx", r.rid);
    if (IsParityKind(kind) && disk->GetState() == LdmDiskState::kStalled)
      return Fail(CORVANE_HERE, Msg::Id::LdmDiskStalled, Msg::LdmDiskStalled,
                  "GrowVolume: can't grow volume on stalled disk");
    RecomputeFreeSpace(*disk);
    if (disk->GetTotalFreeSpace() < growth)
      return FailRid(CORVANE_HERE, Msg::Id::LdmNotEnoughSpace, Msg::LdmNotEnoughSpace,
                    "GrowVolume: No space on disk with RID = %llx", r.rid);
  }
  for (const LdmOpRequest& r : requests) {
    const auto held = std::find_if(plex.children.begin(), plex.children.end(),
                                   [&](const LdmVblkRecord* sd) { return sd->fields.disk_rid == r.rid; });
    const std::uint64_t growth = ColumnGrowth(plex, (*held)->fields.column, newColumn);
    // Rounding to whole rows can leave a column long enough already. With 3 data columns and a
    // stripe of 128, both 1000 and 1100 sectors need 3 rows, so no extent is added and only the
    // volume size changes.
    if (growth == 0) continue;
    if (Common::Error e =
            GrowColumn(plex, *FindDiskByRid(r.rid), (*held)->fields.column, growth, options, "GrowVolume: No Free space found");
        e.HasError())
      return e;
  }
  plex.fields.commit_id = NextCommitId();
  volume.fields.checkpoint = newColumn;
  return Common::Error();
}

// Every plex holds a full copy, so each one must gain the whole growth, from the requests
// addressed to it. The first loop checks all plexes before the second changes any. There is no
// step here that stretches an existing subdisk; all sectors go through PlaceSubdisks.
Common::Error LdmDgAccess::GrowMirror(LdmVblkRecord& volume, std::uint64_t size,
                                      const std::vector<LdmOpRequest>& requests) {
  const std::uint64_t growth = size - volume.fields.vol_size;
  auto forPlex = [&](const LdmVblkRecord& plex) {
    std::vector<LdmOpRequest> out;
    const std::uint32_t number = LdmPlexNumber(plex.fields.name);
    // A request names its plex in its reserved field, which is matched against the number taken
    // from the plex's name.
    for (const LdmOpRequest& r : requests)
      if (static_cast<std::uint32_t>(r.reserved) == number) out.push_back(r);
    return out;
  };
  for (const LdmVblkRecord* plex : volume.children) {
    // A plex number of 0 cannot serve for matching: requests whose reserved field was left at 0
    // would all seem to belong to this plex.
    if (LdmPlexNumber(plex->fields.name) == 0)
      return FailRid(CORVANE_HERE, Msg::Id::LdmTooFewDisks, Msg::LdmTooFewDisks,
                    "GrowVolume: Error retrive plex index for plex with rid=%llx", plex->fields.rid);
    std::uint64_t total = 0;
    for (const LdmOpRequest& r : forPlex(*plex)) {
      // A disk that already carries part of another plex is refused, because losing that one disk
      // would then damage two copies at once.
      for (const LdmVblkRecord* other : volume.children)
        if (other != plex && std::any_of(other->children.begin(), other->children.end(),
                                         [&](const LdmVblkRecord* sd) { return sd->fields.disk_rid == r.rid; }))
          return FailRid(CORVANE_HERE, Msg::Id::LdmTooFewDisks, Msg::LdmTooFewDisks,
                        "GrowVolume: Try to grow plex on other mirror plex disk, plexidx=%llx",
                        LdmPlexNumber(plex->fields.name));
      LdmDisk* disk = FindDiskByRid(r.rid);
      if (!disk)
        return FailRid(CORVANE_HERE, Msg::Id::LdmDiskNotInGroup, Msg::LdmDiskNotInGroup,
                      "GrowVolume: Can't find disk access object for disk with rid=%llx", r.rid);
      RecomputeFreeSpace(*disk);
      if (disk->GetTotalFreeSpace() < r.size)
        return FailRid(CORVANE_HERE, Msg::Id::LdmNotEnoughSpace, Msg::LdmNotEnoughSpace,
                      "GrowVolume: No space on disk with rid=%llx", r.rid);
      total += r.size;
    }
    // The requests may offer more than is needed, but not less. For a growth of 500, requests of
    // 300 and 400 pass, and the second loop then uses 300 from the first and 200 from the second.
    if (total < growth)
      return Fail(CORVANE_HERE, Msg::Id::LdmNotEnoughSpace, Msg::LdmNotEnoughSpace,
                  "GrowVolume: No space for grow mirror (on all selected disks)");
  }
  static constexpr PlaceTexts kTexts{"GrowVolume: internal - Can't find disk record for Rid = ",
                                     "GrowVolume: internal error - Free space not found"};
  // Walks a copy of the list, so that adding records below cannot disturb the iteration.
  const std::vector<LdmVblkRecord*> plexes = volume.children;
  for (LdmVblkRecord* plex : plexes) {
    std::uint64_t left = growth;
    // New extents begin at the old volume size, which is still in the record because GrowVolume
    // replaces it only after this method returns.
    std::uint64_t end = volume.fields.vol_size;
    for (const LdmOpRequest& r : forPlex(*plex)) {
      if (left == 0) break;
      LdmDisk* disk = FindDiskByRid(r.rid);
      if (!disk)
        return FailRid(CORVANE_HERE, Msg::Id::LdmDiskNotInGroup, Msg::LdmDiskNotInGroup,
                      "GrowVolume: No such disk with RID =%llx", r.rid);
      // This test sits in the changing loop, so an earlier plex may have grown by the time it
      // fails; the rollback in GrowVolume undoes that.
      if (disk->GetState() == LdmDiskState::kStalled)
        return Fail(CORVANE_HERE, Msg::Id::LdmDiskStalled, Msg::LdmDiskStalled,
                    "GrowVolume: Can't grow mirror on stalled disk");
      const std::uint64_t amount = std::min(r.size, left);
      if (Common::Error e = PlaceSubdisks(*plex, *disk, amount, LdmOpRequest{}, end, 0, kTexts); e.HasError())
        return e;
      left -= amount;
    }
    if (left != 0)
      return Fail(CORVANE_HERE, Msg::Id::LdmNoFreeExtent, Msg::LdmNoFreeExtent,
                  "GrowVolume: internal error - Free space not found");
  }
  return Common::Error();
}

// Treats each plex as a striped set with a full copy of the data and no parity, so all its columns
// count as data columns. The requests are only compared with the disks in use; which disk grows by
// how much comes from the records. The work is collected for all plexes before the first column is
// touched.
Common::Error LdmDgAccess::GrowRaid01(LdmVblkRecord& volume, std::uint64_t size,
                                      const std::vector<LdmOpRequest>& requests, std::uint32_t options) {
  LdmTraceF("GrowVolume: RAID0+1");
  for (const LdmVblkRecord* plex : volume.children) {
    LdmTraceF("GrowVolume: Scan Plex rid=%llu", static_cast<unsigned long long>(plex->fields.rid));
    const std::uint64_t columns = plex->fields.columns;
    if (columns == 0 || columns > plex->children.size())
      return FailRid(CORVANE_HERE, Msg::Id::LdmDatabaseDamaged, Msg::LdmDatabaseDamaged,
                    "GrowVolume: Error get disk RID for plex index=%llx", 0);
    for (std::uint64_t c = 0; c < columns; ++c)
      if (!FirstOfColumn(*plex, c))
        return FailRid(CORVANE_HERE, Msg::Id::LdmDatabaseDamaged, Msg::LdmDatabaseDamaged,
                      "GrowVolume: Error get disk RID for plex index=%llx", c);
    // Cannot be null: the loop above has just found at least one subdisk for every column.
    const LdmVblkRecord* last = LastSubdisk(*plex, columns - 1);
    if (!Requested(requests, last->fields.disk_rid))
      return FailRid(CORVANE_HERE, Msg::Id::LdmRecordMissing, Msg::LdmRecordMissing,
                    "GrowVolume: Required disk with RID=%llx not found in params", last->fields.disk_rid);
  }
  LdmTraceF("GrowVolume: check existing of columns");
  for (const LdmOpRequest& r : requests) {
    bool held = false;
    for (const LdmVblkRecord* plex : volume.children)
      for (const LdmVblkRecord* sd : plex->children) held = held || sd->fields.disk_rid == r.rid;
    if (!held)
      return FailRid(CORVANE_HERE, Msg::Id::LdmTooFewDisks, Msg::LdmTooFewDisks,
                    "GrowVolume: Additional disk with RID = %llx", r.rid);
  }
  LdmTraceF("GrowVolume: check free spaces");
  // One planned extension. The pointers refer to live records and disks, so nothing may remove
  // those between planning and the loop that carries the plan out.
  struct Column {
    LdmVblkRecord* plex;
    std::uint64_t column;
    LdmDisk* disk;
    std::uint64_t growth;
  };
  std::vector<Column> work;
  for (LdmVblkRecord* plex : volume.children) {
    const std::uint64_t columns = plex->fields.columns;
    const std::uint64_t newColumn = ColumnLength(size, columns, plex->fields.stripe_size);
    if (newColumn == 0)
      return Fail(CORVANE_HERE, Msg::Id::LdmDatabaseDamaged, Msg::LdmDatabaseDamaged,
                  "GrowVolume: invalid stripe size or column count");
    for (std::uint64_t c = 0; c < columns; ++c) {
      const std::uint64_t growth = ColumnGrowth(*plex, c, newColumn);
      const std::uint64_t rid = LastSubdisk(*plex, c)->fields.disk_rid;
      LdmDisk* disk = FindDiskByRid(rid);
      if (!disk)
        return FailRid(CORVANE_HERE, Msg::Id::LdmDiskNotInGroup, Msg::LdmDiskNotInGroup,
                      "GrowVolume: Can't find disk access object for Rid = %llx", rid);
      if (disk->GetState() == LdmDiskState::kStalled)
        return Fail(CORVANE_HERE, Msg::Id::LdmDiskStalled, Msg::LdmDiskStalled,
                    "GrowVolume: Can't grow RAID0+1 volume to stalled disk");
      RecomputeFreeSpace(*disk);
      if (disk->GetTotalFreeSpace() < growth)
        return FailRid(CORVANE_HERE, Msg::Id::LdmNotEnoughSpace, Msg::LdmNotEnoughSpace,
                      "GrowVolume: No space on disk with RID=%llx", rid);
      // Columns that already reach the new length are left out, so GrowColumn never sees an amount
      // of 0 from here.
      if (growth != 0) work.push_back({plex, c, disk, growth});
    }
  }
  LdmTraceF("GrowVolume: free space check ok");
  LdmTraceF("GrowVolume: Create partitions");
  for (const Column& w : work) {
    LdmTraceF("Disk Rid for Stripe Column %llu = %llu", static_cast<unsigned long long>(w.column),
              static_cast<unsigned long long>(w.disk->GetRid()));
    if (Common::Error e = GrowColumn(*w.plex, *w.disk, w.column, w.growth, options,
                                     "GrowVolume: internal - free space not found");
        e.HasError())
      return e;
    w.plex->fields.commit_id = NextCommitId();
  }
  return Common::Error();
}

// Works out where each plex or column must end, then frees or cuts the subdisks beyond that point.
// Everything that can fail comes before the records are cut; after AcceptChanges no error is
// returned, so no rollback is needed. A new check belongs above that call.
Common::Error LdmDgAccess::ShrinkVolume(LdmVblkRecord& volume, std::uint64_t size, std::uint32_t options) {
  LdmTraceF("ShrinkVolume LDM");
  const LdmVolumeKind kind = GetVolumeKind(volume);
  if (kind == LdmVolumeKind::kInvalid)
    return Fail(CORVANE_HERE, Msg::Id::LdmWrongParameters, Msg::LdmWrongParameters, "ShrinkVolume: Invalid volume type");
  if (size >= volume.fields.vol_size || size == 0)
    return Fail(CORVANE_HERE, Msg::Id::LdmTooFewDisks, Msg::LdmTooFewDisks,
                "ShrinkVolume: New Volume size greater or equal to current volume size");
  // The limit is in the same unit as the subdisk offsets: volume sectors for simple, spanned and
  // mirrored volumes, column sectors for striped kinds. Shrinking to 1000 sectors with 3 data
  // columns and a stripe of 128 gives a limit of 384.
  std::uint64_t limit = size;
  if (IsStripedKind(kind)) {
    // Stripe sizes and column counts come from the disk: a unit of zero or
    // one past 64 bits is a damaged record, not a size to round to.
    const LdmVblkRecord& plex = *volume.children.front();
    // A column count of 0 is kept at 0 instead of wrapping to a huge number, so that ColumnLength
    // reports it as damaged.
    const std::uint64_t data = IsParityKind(kind) && plex.fields.columns != 0 ? plex.fields.columns - 1 : plex.fields.columns;
    limit = ColumnLength(size, data, plex.fields.stripe_size);
    if (limit == 0)
      return Fail(CORVANE_HERE, Msg::Id::LdmDatabaseDamaged, Msg::LdmDatabaseDamaged,
                  "ShrinkVolume: invalid stripe size or column count");
  }
  if (options & kLdmReactivateStalled) {
    if (Common::Error e = ReactivateVolumeDisks(volume); e.HasError()) {
      LdmTraceF("ShrinkVolume: auto reactivation of stalled disks failed");
      return e;
    }
  }
  AcceptChanges();
  for (LdmVblkRecord* plex : volume.children) {
    // The copy keeps the loop valid while FreeRecord removes subdisks.
    const std::vector<LdmVblkRecord*> subdisks = plex->children;
    for (LdmVblkRecord* sd : subdisks) {
      // For a limit of 1500 and three subdisks of 1000 sectors at offsets 0, 1000 and 2000, the
      // first stays as it is, the second is cut to 500 and the third is freed. The subtraction in
      // the second test cannot wrap, since offsets at or past the limit were handled first.
      if (sd->fields.vol_offset >= limit) {
        FreeRecord(*sd);
      } else if (limit - sd->fields.vol_offset < sd->fields.size) {
        sd->fields.size = limit - sd->fields.vol_offset;
        sd->fields.commit_id = NextCommitId();
        // The cut returns sectors to the disk, so its free list must be worked out again. If the
        // disk has no access object there is no list to refresh, and the record is cut all the
        // same.
        if (LdmDisk* disk = FindDiskByRid(sd->fields.disk_rid)) RecomputeFreeSpace(*disk);
      }
    }
    if (IsStripedKind(kind)) plex->fields.commit_id = NextCommitId();
  }
  // Stores the requested size, not the rounded one: three data columns of 384 sectors can hold
  // 1152 while the volume says 1000. A later growth therefore has to measure the columns
  // themselves, as ColumnGrowth does.
  volume.fields.vol_size = size;
  volume.fields.commit_id = NextCommitId();
  RebuildVolumeObjects();
  LdmTraceF("ShrinkVolume: success");
  return Common::Error();
}

}  // namespace Fdisk
