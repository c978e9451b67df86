/*
 * Runs partition requests as objects whose constructors do the work, except that a delete only
 * checks and locks until Finish is called. Each request reads its ids from a bag of named
 * variables, looks up the computer, locks the disks under the portions involved and then hands the
 * edit to the partition manager or the drivers. The lock is held in locker_, and resetting that
 * pointer marks it as released, so the error paths and the destructors can share one release
 * helper. Volumes tie the requests together: a create stores the portion id in the volume's
 * properties, and delete and change read it back from there. Failures travel as thrown errors,
 * apart from Finish, which returns its result.
 */
#include "core/fdisk/ver2c/operation/operations.h"

#include "core/fdisk/ver2c/master.h"
#include "core/fdisk/ver2c/raw/ps_raw_driver.h"
#include "core/include/fdisk/ver2c/named_var_keys.h"
#include "core/include/fdisk/ver2c/named_vars_tools.h"
#include "messages/core_fdisk.h"
#include "messages/core_fdisk_ver2c.h"

namespace Fdisk::Operation {

namespace {
using NamedVars::GetVerified;
using NamedVars::ULong;

// The static is built on first use, so a formatter can be installed while other files' globals are
// still being initialised. A default-built function is empty, which Create::Format tests for.
FormatPartitionFn& FormatHook() {
  static FormatPartitionFn hook;
  return hook;
}

// Releases the disks of a request; a destructor cannot report, so a failed
// unlock goes to the trace.
void UnlockQuietly(std::unique_ptr<Utility::DiskLocker>& locker) {
  // A null locker means the lock was already released, so a constructor's error path and a
  // destructor can both call this.
  if (!locker) return;
  try {
    locker->Unlock();
  } catch (const Common::Error& e) {
    TraceError(e);
  }
  // The locker is dropped even after a failed unlock, so no later call tries to unlock again.
  locker.reset();
}

// Locks the disks of the portions; a failure is thrown and leaves nothing locked.
std::unique_ptr<Utility::DiskLocker> LockOrThrow(std::unique_ptr<Utility::DiskLocker> locker) {
  // Ownership goes back to the caller only once the lock is held. When this throws, the caller's
  // locker_ is still null and there is nothing for it to release.
  Common::Error e = locker->Lock();
  if (e.HasError()) throw Fdisk::Error(e);
  return locker;
}

// An absent key leaves out untouched, so the default the caller put there stands. T is also the
// type asked of the bag, so a field whose key is stored in another type must be read by hand, as
// Create::Format does.
template <typename T>
void ReadIfPresent(const NamedVars::Bag& bag, const NamedVars::VarKey& key, T& out) {
  if (bag.Has(key)) out = bag.Get<T>(key);
}
}  // namespace

// Replaces the formatter for the whole process. Passing an empty function uninstalls it, and later
// creates then fail in Create::Format and are rolled back.
void SetFormatPartition(FormatPartitionFn format) { FormatHook() = std::move(format); }
const FormatPartitionFn& GetFormatPartition() { return FormatHook(); }

// Keeps its own copy of the portion. The two properties matter to other requests: Delete and
// Change find the partition through kPortionID, and Create::Format takes the length to format from
// kSize.
PartitionVolume::PartitionVolume(const PSPortion& portion, std::uint64_t sectors) : portion_(portion) {
  ThrowIfError(Properties().Set(Keys::kPortionID, ULong(portion.GetId())));
  ThrowIfError(Properties().Set(Keys::kSize, static_cast<unsigned long long>(sectors)));
}

// The window covers just the portion, so start keeps its default of 0 wherever the partition lies
// on the disk. A portion of 2048 sectors gives start 0 and length 2048.
PartitionParameters PartitionVolume::GetFormatTarget() {
  PartitionParameters p;
  p.disk = &portion_.GetWindow();
  p.sectorSize = p.disk->GetSectorSize();
  p.length = p.disk->SectorCount();
  return p;
}

// --- create -----------------------------------------------------------------

Create::Create(const NamedVars::Bag& params) {
  // At this point portionId_ is the portion named by the request. It is what gets locked, and it
  // is replaced below by the id of the new partition.
  stageId_ = GetVerified<ULong>(params, Keys::kStageID);
  computerId_ = GetVerified<ULong>(params, Keys::kComputerID);
  portionId_ = GetVerified<ULong>(params, Keys::kPortionID);
  Computer& computer = Utility::GetComputerByIds(stageId_, computerId_);
  locker_ = LockOrThrow(std::make_unique<Utility::DiskLocker>(stageId_, computerId_, portionId_));
  bool created = false;
  try {
    Common::Result made = computer.GetPSManager()->CreatePortion(params);
    if (made.HasError()) throw Fdisk::Error(made.error);
    // From here on portionId_ names the new partition, which is the one RollBack must delete.
    portionId_ = static_cast<ObjectId>(made.value);
    // Set as soon as the partition exists, so that a failure in the lookup, the volume or the
    // format undoes it. When CreatePortion itself fails there is nothing to take back and RollBack
    // is skipped.
    created = true;
    PSPortion& portion = Utility::GetHeadPortion(computer, portionId_);
    volumeId_ = computer.AddVolume(std::make_unique<PartitionVolume>(portion, portion.GetWindow().SectorCount()));
    Format(computer, params);
  } catch (const Common::Error& caught) {
    // A copy is needed because RollBack and the unlock below may each put their own error in front
    // of it.
    Common::Error failure = caught;
    if (created) RollBack(computer, failure);
    // The unlock comes after the rollback, so the partition is deleted while the disks are still
    // locked. If the unlock fails too, its error leads and the earlier failure is chained behind
    // it.
    try {
      locker_->Unlock();
    } catch (const Common::Error& unlock) {
      Common::Error chained = unlock;
      chained.AddError(failure);
      failure = chained;
    }
    // A constructor that throws never gets its destructor run, so the lock has to be released here
    // and not left to ~Create.
    locker_.reset();
    throw Fdisk::Error(failure);
  }
}

// Turns the request's optional keys into formatter parameters and formats the new volume. It runs
// inside the constructor's try block, so anything thrown here, including the error for a missing
// formatter, also removes the new partition.
void Create::Format(Computer& computer, const NamedVars::Bag& params) {
  const FormatPartitionFn& format = FormatHook();
  if (!format) throw Fdisk::Error(Common::Error(CORVANE_HERE, Msg::Id::PsCodeNotImplemented, Msg::PsCodeNotImplemented));
  TargetParameters t;
  // 14 is FsKind::Fat16, the kind used when the request names none.
  FsKind kind = static_cast<FsKind>(14);
  ReadIfPresent(params, Keys::kFS, kind);
  t.wantedKind = static_cast<std::int32_t>(kind);
  // These keys are stored in narrower types than the fields they fill, so each is read in its
  // stored type and then widened. A block size therefore cannot exceed 255, nor a reserved sector
  // count 65535.
  unsigned char byteValue = 0;
  unsigned short shortValue = 0;
  if (params.Has(Keys::kBlockSize)) t.blockSize = (byteValue = params.Get<unsigned char>(Keys::kBlockSize));
  if (params.Has(Keys::kReservedSectors))
    t.reservedSectors = (shortValue = params.Get<unsigned short>(Keys::kReservedSectors));
  ReadIfPresent(params, Keys::kFATCount, t.fatCount);
  ReadIfPresent(params, Keys::kRootSize, t.rootSize);
  ReadIfPresent(params, Keys::kEnable64KClusters, t.enable64KClusters);
  ULong value;
  if (params.Has(Keys::kBytesPerInode)) t.bytesPerInode = (value = params.Get<ULong>(Keys::kBytesPerInode));
  if (params.Has(Keys::kFSOptions)) t.fsOptions = (value = params.Get<ULong>(Keys::kFSOptions));
  if (params.Has(Keys::kFSOptionsMask)) t.fsOptionsMask = (value = params.Get<ULong>(Keys::kFSOptionsMask));
  ReadIfPresent(params, Keys::kDisableFitting, t.disableFitting);
  ReadIfPresent(params, Keys::kMinimizeSize, t.minimizeSize);
  ReadIfPresent(params, Keys::kNewSerialNumber, t.newSerialNumber);
  if (params.Has(Keys::kExtPartitionStart))
    t.extPartitionStart = (value = params.Get<ULong>(Keys::kExtPartitionStart));
  ReadIfPresent(params, Keys::kDoNotFixGeometry, t.noGeometryFixUp);
  ReadIfPresent(params, Keys::kCallback, t.callback);

  auto& volume = static_cast<PartitionVolume&>(Utility::GetVolume(computer, volumeId_));
  PartitionParameters p = volume.GetFormatTarget();
  p.sectorSize = p.disk->GetSectorSize();
  p.start = 0;
  // The length comes from the volume's kSize property and replaces the window's count from
  // GetFormatTarget. A missing property fails the request instead of formatting zero sectors.
  p.length = GetVerified<unsigned long long>(volume.Properties(), Keys::kSize);
  Common::Error e = format(p, t);
  if (e.HasError()) throw Fdisk::Error(e);
}

// Takes the partition that this request made off the disk again, so that a
// failed create leaves the disk as it found it.
void Create::RollBack(Computer& computer, Common::Error& cause) {
  // volumeId_ is still 0 when the failure came before AddVolume finished, and then there is no
  // volume to remove. Clearing it keeps GetVolumeId from naming a removed one.
  if (volumeId_) computer.RemoveVolume(volumeId_);
  volumeId_ = 0;
  NamedVars::Bag undo;
  Common::Error e;
  // A thrown error and a returned one are brought into the same variable, because a failed
  // rollback must not hide why the create failed.
  try {
    ThrowIfError(undo.Set(Keys::kPortionID, ULong(portionId_)));
    e = computer.GetPSManager()->DeletePortion(undo);
  } catch (const Common::Error& thrown) {
    e = thrown;
  }
  // A rollback failure becomes the leading error with the original cause behind it. When the
  // rollback succeeds, cause is left as it was.
  if (e.HasError()) {
    e.AddError(cause);
    cause = e;
  }
}

// After a successful create the lock is still held and is released here, so the disks stay locked
// for as long as the request object lives.
Create::~Create() { UnlockQuietly(locker_); }

// --- delete -----------------------------------------------------------------

Delete::Delete(const NamedVars::Bag& params) : params_(params) {
  // The request names a volume, not a portion, so the portion to lock is taken from the volume's
  // properties. Nothing is deleted yet.
  const ObjectId stageId = GetVerified<ULong>(params_, Keys::kStageID);
  const ObjectId computerId = GetVerified<ULong>(params_, Keys::kComputerID);
  const ObjectId volumeId = GetVerified<ULong>(params_, Keys::kVolumeID);
  Volume& volume = Utility::GetVolumeByIds(stageId, computerId, volumeId);
  const ObjectId portionId = volume.Properties().Get<ULong>(Keys::kPortionID);
  Utility::GetHeadPortionByIds(stageId, computerId, portionId);
  locker_ = LockOrThrow(std::make_unique<Utility::DiskLocker>(stageId, computerId, portionId));
}

// Call this at most once, since locker_ is null afterwards. Ids and volume are looked up again
// from params_ because the constructor keeps no references to them.
Common::Error Delete::Finish() {
  finished_ = true;
  Common::Error result;
  try {
    const ObjectId stageId = GetVerified<ULong>(params_, Keys::kStageID);
    const ObjectId computerId = GetVerified<ULong>(params_, Keys::kComputerID);
    const ObjectId volumeId = GetVerified<ULong>(params_, Keys::kVolumeID);
    Computer& computer = Utility::GetComputerByIds(stageId, computerId);
    Volume& volume = Utility::GetVolume(computer, volumeId);
    // Overwrites any portion id the caller supplied, so the partition deleted is the one the
    // volume stands on.
    ThrowIfError(params_.Set(Keys::kPortionID, ULong(volume.Properties().Get<ULong>(Keys::kPortionID))));
    result = computer.GetPSManager()->DeletePortion(params_);
    if (result.IsOk()) {
      // The volume leaves the map whatever it answers: its partition is
      // already gone.
      static_cast<void>(volume.OnRemove(1));
      // Must come after OnRemove, because the volume reference is no longer valid once the volume
      // has left the computer.
      computer.RemoveVolume(volumeId);
    }
  } catch (const Common::Error& e) {
    result = e;
  }
  try {
    locker_->Unlock();
  } catch (const Common::Error& e) {
    // An unlock error is reported only when nothing failed before it. An error from Finish can
    // therefore also mean that the partition is gone but the disks did not unlock cleanly.
    if (result.IsOk()) result = e;
  }
  locker_.reset();
  return result;
}

// Without a call to Finish the request is abandoned: the lock is released and the partition stays.
Delete::~Delete() {
  if (!finished_) UnlockQuietly(locker_);
}

// --- change -----------------------------------------------------------------

Change::Change(const NamedVars::Bag& params) {
  stageId_ = GetVerified<ULong>(params, Keys::kStageID);
  computerId_ = GetVerified<ULong>(params, Keys::kComputerID);
  const ObjectId volumeId = GetVerified<ULong>(params, Keys::kVolumeID);
  Computer& computer = Utility::GetComputerByIds(stageId_, computerId_);
  Volume& volume = Utility::GetVolume(computer, volumeId);
  portionId_ = volume.Properties().Get<ULong>(Keys::kPortionID);
  // A free range is a portion too, so it is refused here, before any disk is locked.
  if (Utility::GetHeadPortion(computer, portionId_).IsFree())
    throw Fdisk::Error(Common::Error(CORVANE_HERE, Msg::Id::PsPartitionNotFound, Msg::PsPartitionNotFound));
  locker_ = LockOrThrow(std::make_unique<Utility::DiskLocker>(stageId_, computerId_, portionId_));
  // The caller's bag is const, so the portion id is added to a copy. Both keys are set to the
  // volume's portion, replacing whatever the request carried under them.
  NamedVars::Bag copy = params;
  try {
    ThrowIfError(copy.Set(Keys::kPortionID, ULong(portionId_)));
    ThrowIfError(copy.Set(Keys::kPortionBareName, ULong(portionId_)));
    Common::Error e = computer.GetPSManager()->ChangePortion(copy);
    if (e.HasError()) throw Fdisk::Error(e);
    InvalidateDiskVisitor invalidate(computer.GetDisks());
    // The portion is looked up again after the change rather than held in a reference across
    // ChangePortion. Its location then leads the visitor to the disks that must be told.
    Utility::GetHeadPortion(computer, portionId_).GetLocation().Accept(invalidate);
  } catch (const Fdisk::Error&) {
    UnlockQuietly(locker_);
    throw;
  }
}

Change::~Change() { UnlockQuietly(locker_); }

void InvalidateDiskVisitor::VisitMbr(MbrLocation& l) { Invalidate(l.GetDiskId()); }
void InvalidateDiskVisitor::VisitGpt(GptLocation& l) { Invalidate(l.GetDiskId()); }
void InvalidateDiskVisitor::VisitRaw(RawLocation& l) { Invalidate(l.GetDiskId()); }
void InvalidateDiskVisitor::VisitLdm(LdmLocation& l) {
  // A dynamic volume can span several disks, so each extent's disk is told. A disk holding two
  // extents is told twice, and the first failure stops the walk.
  for (const auto& [key, extent] : l.GetExtents()) Invalidate(extent.diskId);
}

// An unknown disk id is an error, not a skip. Thrown from Change, it fails the request although
// the partition has already been changed.
void InvalidateDiskVisitor::Invalidate(ObjectId diskId) {
  auto it = disks_.find(diskId);
  if (it == disks_.end()) throw Fdisk::Error(Common::Error(CORVANE_HERE, Msg::Id::PsDiskNotFound, Msg::PsDiskNotFound));
  Common::Error e = it->second->Invalidate();
  if (e.HasError()) throw Fdisk::Error(e);
}

// --- clear disk -------------------------------------------------------------

namespace {
// Does a location lie on the disk?
class LayerByDiskCuller : public LocationVisitor {
 public:
  explicit LayerByDiskCuller(ObjectId diskId) : diskId_(diskId) {}
  void VisitMbr(MbrLocation& l) override { found = l.GetDiskId() == diskId_; }
  void VisitGpt(GptLocation& l) override { found = l.GetDiskId() == diskId_; }
  void VisitRaw(RawLocation& l) override { found = l.GetDiskId() == diskId_; }
  void VisitLdm(LdmLocation& l) override {
    // Stops at the first match, since the next extent would overwrite found. For disk 3 and
    // extents on disks 2, 3 and 5, found goes false, then true, and returns; going on to disk 5
    // would end with false.
    for (const auto& [key, extent] : l.GetExtents())
      if ((found = extent.diskId == diskId_)) return;
  }
  std::list<ObjectId> Cull(const PortionMap& layer) {
    std::list<ObjectId> picked;
    for (auto& [id, portion] : layer) {
      // Reset for each portion, because VisitLdm writes nothing when a location has no extents and
      // the previous answer would remain.
      found = false;
      portion.GetLocation().Accept(*this);
      if (found) picked.push_back(id);
    }
    return picked;
  }
  bool found = false;

 private:
  ObjectId diskId_;
};
}  // namespace

ClearDisk::ClearDisk(const NamedVars::Bag& params) {
  const ObjectId stageId = GetVerified<ULong>(params, Keys::kStageID);
  const ObjectId computerId = GetVerified<ULong>(params, Keys::kComputerID);
  const ObjectId diskId = GetVerified<ULong>(params, Keys::kDiskID);
  Computer& computer = Utility::GetComputerByIds(stageId, computerId);
  PSManager& manager = *computer.GetPSManager();
  PSDriverFactory& factory = *computer.GetDriverFactory();
  const std::list<ObjectId> order = manager.GetOrder();
  if (order.empty()) throw Fdisk::Error(Common::Error(CORVANE_HERE, Msg::Id::PsDriverNotFound, Msg::PsDriverNotFound));
  // A disk that could not be read after a failure is read again first; one
  // that still cannot be read is refused before anything is removed (a
  // removal from tables the engine could not read would clear nothing).
  if (Common::Error unread = manager.ReachDisk(diskId); unread.HasError()) throw Fdisk::Error(unread);

  std::list<PSDriver*> drivers;
  // Gathers portions from the layers for the lock. An id that occurs in two layers is listed
  // twice.
  std::list<ObjectId> picked;
  // Holds, per driver id, copies of that layer's portions on the disk, so the removal does not
  // depend on layer maps that may change under it. A driver with nothing on the disk gets an empty
  // map and is still asked.
  std::map<ObjectId, PortionMap> toClear;
  for (ObjectId id : order) {
    auto layer = manager.GetLayers().find(id);
    if (layer == manager.GetLayers().end()) continue;
    drivers.push_back(&factory.GetDriver(id));
    LayerByDiskCuller culler(diskId);
    const std::list<ObjectId> mine = culler.Cull(layer->second);
    picked.insert(picked.end(), mine.begin(), mine.end());
    PortionMap copies;
    for (ObjectId pid : mine) copies.emplace(pid, layer->second.at(pid));
    toClear[id] = std::move(copies);
  }
  locker_ = LockOrThrow(std::make_unique<Utility::DiskLocker>(stageId, computerId, picked));
  try {
    bool onDisk = false;
    // Looks for the disk among the raw portions, with a fresh visitor each time so an earlier
    // match cannot carry over. If no raw portion lies on it, the request fails before any driver
    // is called.
    for (auto& [id, portion] : manager.GetRawLayer()) {
      GetRawLocationVisitor v;
      portion.GetLocation().Accept(v);
      if ((onDisk = v.found && v.diskId == diskId)) break;
    }
    if (!onDisk) throw Fdisk::Error(Common::Error(CORVANE_HERE, Msg::Id::PsPartitionNotFound, Msg::PsPartitionNotFound));
    NamedVars::Bag removal;
    ThrowIfError(removal.Set(Keys::kRealOperation, true));
    ThrowIfError(removal.Set(Keys::kRemoveCleanup, true));
    // A driver without this kind of removal holds nothing to remove; any
    // other refusal, and any failed write, fails the request.
    Common::Error failure;
    // The loop goes on after a failure and keeps only the first one. If the drivers answer not
    // implemented, error X and error Y, the request fails with X.
    for (PSDriver* driver : drivers) {
      Common::Error e = driver->Remove(&factory, manager.GetRawLayer(), toClear[driver->GetId()], removal);
      if (e.HasError() && e.GetCode() != Msg::Id::PsCodeNotImplemented && failure.IsOk()) failure = e;
    }
    for (PSDriver* driver : drivers) {
      Common::Error e;
      // A thrown error is turned into a value so that the remaining drivers still commit and the
      // refresh below still runs.
      try {
        e = driver->Commit();
      } catch (const Common::Error& thrown) {
        e = thrown;
      }
      if (e.HasError() && e.GetCode() != Msg::Id::PsCodeNotImplemented && failure.IsOk()) failure = e;
    }
    // Runs before the failure is thrown, so the layers are rebuilt even when only part of the
    // structures was removed.
    manager.Refresh(2);
    if (failure.HasError()) throw Fdisk::Error(failure);
  } catch (const Common::Error&) {
    UnlockQuietly(locker_);
    throw;
  }
}

ClearDisk::~ClearDisk() { UnlockQuietly(locker_); }

}  // namespace Fdisk::Operation
