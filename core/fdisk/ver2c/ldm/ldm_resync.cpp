// Brings the copies of a dynamic volume that its records mark out of date
// up to date: a mirror's plexes marked not synchronised (a plex added, a disk
// that came back) are copied from the first plex in step, a RAID-5 volume's
// column marked not rebuilt (a column moved to another disk, a disk that came
// back) is written again from the other columns and the parity. Only then do
// the marks go, in a store of their own: a copy that could not be made keeps
// its mark, so no read ever reaches it.
//
// The copies run on the driver's thread right after its own change of the
// volume was stored, through composed volumes of their own over the member
// disks; nothing else reaches the volume meanwhile.
#include <algorithm>
#include <set>
#include <vector>

#include "core/fdisk/ver2c/devicemapper/fast_plextor_io.h"
#include "core/fdisk/ver2c/ldm/ldm_simple_disk.h"
#include "core/fdisk/ver2c/ldm/ldm_trace.h"
#include "core/fdisk/ver2c/ldm/ps_ldm_driver.h"
#include "messages/core_fdisk_ver2c_devicemapper.h"
#include "messages/core_fdisk_ver2c_ldm.h"

namespace Fdisk {

namespace {

// Rows written per transfer of a column's regeneration.
constexpr std::uint64_t kRowsPerTransfer = 16;

bool OnDynamicMembers(const LdmDgAccess& group, const LdmVblkRecord& plex) {
  for (const LdmVblkRecord* sd : plex.children) {
    const LdmDisk* disk = group.FindDiskByRid(sd->fields.disk_rid);
    if (!disk || !disk->GetDevice() || disk->GetState() != LdmDiskState::kDynamic) return false;
  }
  return !plex.children.empty();
}

// Keeps the first failure of a subdisk while the copies are written. A
// RAID-5 plex rides over a column whose write fails (the row is written on
// the others with its parity) and a volume over a plex that fails, so the
// result of a write alone does not say that the copy reached the disks.
class CopyFailureWatch : public DM::VolumeListener, public DM::MessageVisitor {
 public:
  void OnMessage(const DM::Message& message) override { message.Accept(*this); }
  void VisitSubDiskError(const DM::SubDiskErrorMessage& message) override {
    if (failure_.IsOk()) failure_ = message.Error().HasError() ? message.Error() : Failed();
  }
  // The failure as the copy's error; none when every write reached its disk.
  Common::Error Result() const {
    if (failure_.IsOk()) return Common::Error();
    Common::Error e = Failed();
    e.AddError(failure_);
    return e;
  }

 private:
  static Common::Error Failed() { return Common::Error(CORVANE_HERE, Msg::Id::DmSubDiskFailed, Msg::DmSubDiskFailed); }
  Common::Error failure_;
};

// Reads the volume as it reads now (the column absent, served from the
// parity) and writes every row whole into the volume with the column
// present, which writes the column and the parity again.
Common::Error RewriteRows(DM::LdmSimpleDisk& degraded, DM::LdmSimpleDisk& whole, std::uint64_t size) {
  DM::Plextor* plextor = whole.GetPlextor();
  if (!plextor || plextor->GetPlexes().empty() || !plextor->GetPlexes().begin()->second->GetIO())
    return Common::Error(CORVANE_HERE, Msg::Id::LdmVolumeIoUnsupported, Msg::LdmVolumeIoUnsupported);
  DM::RecommendedGranularity row(0);
  plextor->GetPlexes().begin()->second->GetIO()->Accept(row);
  const std::uint64_t rowSectors = row.Granularity();
  // A partial last row would be written over a column that still holds
  // whatever it held.
  if (!row.Found() || rowSectors == 0 || size % rowSectors != 0)
    return Common::Error(CORVANE_HERE, Msg::Id::LdmDatabaseDamaged, Msg::LdmDatabaseDamaged);
  const std::uint64_t step = rowSectors * kRowsPerTransfer;
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(step) * 512);
  for (std::uint64_t at = 0; at < size;) {
    const std::uint64_t n = std::min(step, size - at);
    if (Common::Error e = degraded.IoOp(kIoRead, at, buffer.data(), n); e.HasError()) return e;
    if (Common::Error e = whole.IoOp(kIoWrite, at, buffer.data(), n); e.HasError()) return e;
    at += n;
  }
  return Common::Error();
}

}  // namespace

Common::Error PSLdmDriver::ResyncVolume(LdmDgAccess& group, std::uint64_t volumeRid) {
  const LdmVblkRecord* volume = group.FindRecord(volumeRid);
  if (!volume || volume->children.empty()) return Common::Error();
  const LdmVolumeKind kind = group.GetVolumeKind(*volume);
  const std::uint64_t size = group.GetVolumeSize(*volume);
  std::set<std::uint64_t> plexes, subdisks;
  std::uint64_t source = 0;
  if (kind == LdmVolumeKind::kMirrored || kind == LdmVolumeKind::kRaid01) {
    const LdmVblkRecord* from = group.FindFirstUsablePlex(*volume);
    if (!from) return Common::Error();  // nothing in step to copy from: the marks stay
    source = from->fields.rid;
    for (const LdmVblkRecord* p = group.FindNextPlexToResync(*volume, nullptr); p;
         p = group.FindNextPlexToResync(*volume, p))
      if ((p->fields.plex_flags & kPlexFlagNotSynced) && OnDynamicMembers(group, *p)) plexes.insert(p->fields.rid);
  } else if (IsParityKind(kind)) {
    const LdmVblkRecord& plex = *volume->children.front();
    std::set<std::uint64_t> columns;
    for (const LdmVblkRecord* sd : plex.children) {
      const LdmDisk* disk = group.FindDiskByRid(sd->fields.disk_rid);
      if (!(sd->fields.sd_flags & kSubdiskFlagNotRebuilt)) continue;
      columns.insert(sd->fields.column);
      if (disk && disk->GetDevice() && disk->GetState() == LdmDiskState::kDynamic) subdisks.insert(sd->fields.rid);
    }
    // The parity rebuilds one column; with two out the volume has no copy
    // of their data left.
    if (columns.size() != 1) subdisks.clear();
  }
  if (plexes.empty() && subdisks.empty()) return Common::Error();

  VolumeExtents set = ExtentsOfVolume(group, *volume);
  std::vector<DM::LdmVolumeExtent> whole = set.volume;
  for (DM::LdmVolumeExtent& e : whole) {
    if (plexes.count(e.plexRid)) e.plexFlags &= ~kPlexFlagNotSynced;
    if (subdisks.count(e.subdiskRid)) e.subdiskFlags &= ~kSubdiskFlagNotRebuilt;
  }
  const std::uint64_t chunk = volume->children.front()->fields.stripe_size;
  DM::LdmSimpleDisk target(whole, kind, size, chunk, set.devices);
  auto watch = std::make_shared<CopyFailureWatch>();
  target.AddListener(watch);
  Common::Error copied;
  if (!target.GetIO()) {
    copied = target.GetBuildError().HasError()
                 ? target.GetBuildError()
                 : Common::Error(CORVANE_HERE, Msg::Id::LdmVolumeIoUnsupported, Msg::LdmVolumeIoUnsupported);
  } else if (!plexes.empty()) {
    LdmTraceF("RESYNC MIRROR");
    const std::optional<std::uint32_t> from = target.PlexIdOf(source);
    std::set<std::uint32_t> to;
    for (std::uint64_t rid : plexes)
      if (const std::optional<std::uint32_t> id = target.PlexIdOf(rid)) to.insert(*id);
    copied = from && to.size() == plexes.size()
                 ? target.GetIO()->CopyPlex(*from, to, size)
                 : Common::Error(CORVANE_HERE, Msg::Id::LdmRecordMissing, Msg::LdmRecordMissing);
  } else {
    LdmTraceF("REGENERATE RAID5 COLUMN");
    DM::LdmSimpleDisk degraded(set.volume, kind, size, chunk, set.devices);
    copied = degraded.GetIO()
                 ? RewriteRows(degraded, target, size)
                 : Common::Error(CORVANE_HERE, Msg::Id::LdmVolumeIoUnsupported, Msg::LdmVolumeIoUnsupported);
  }
  if (copied.IsOk()) copied = watch->Result();
  if (copied.HasError()) {
    LdmTraceF("The out-of-date copies of volume %llx keep their marks", static_cast<unsigned long long>(volumeRid));
    return copied;
  }

  // The copies are in step: their marks go.
  std::list<LdmVblkRecord> before = group.SnapshotRecords();
  for (std::uint64_t rid : plexes)
    if (LdmVblkRecord* plex = group.FindRecord(rid)) {
      plex->fields.plex_flags &= ~kPlexFlagNotSynced;
      plex->fields.commit_id = group.NextCommitId();
    }
  for (std::uint64_t rid : subdisks)
    if (LdmVblkRecord* sd = group.FindRecord(rid)) {
      sd->fields.sd_flags &= ~kSubdiskFlagNotRebuilt;
      sd->fields.commit_id = group.NextCommitId();
    }
  BuildPortions();
  return StoreChange(group, std::move(before));
}

}  // namespace Fdisk
