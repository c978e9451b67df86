// What the live model does with sectors and volumes: disk and partition I/O
// with the locks a write needs, the MBR boot redirection, mounting, root
// directories, the deferred label and the I/O-error prompt guard.
#include <memory>

#include "core/common/trace.h"
#include "core/da_api/zarn/zarn_da/da1_facade.h"
#include "core/da_api/zarn/zarn_da/da1_model.h"
#include "core/da_api/zarn/zarn_da/simple_disk.h"
#include "core/fdisk/diskcopy.h"
#include "core/fdisk/engine.h"
#include "core/fdisk/holder.h"
#include "core/fdisk/stddisk.h"
#include "core/fdisk/volume.h"
#include "core/file/dir.h"
#include "core/file/filesys/mount/mount.h"
#include "messages/core_fdisk.h"

namespace zarn {

using namespace DaProp;
using da1::Get;
using da1::Set;

namespace {

// Locks a partition's volume for a write unless it is locked already (then
// whoever holds the lock keeps it); unlocks only what it locked itself.
class auto_vol_handler_lock {
 public:
  // The constructor cannot return a failure, so it keeps it in error_; the caller must look at
  // Error() before it writes.
  explicit auto_vol_handler_lock(vol_handler* volume) : volume_(volume) {
    // An early return leaves took_ false and error_ clear, so Error() reports success and the
    // destructor leaves the other holder's lock in place.
    if (vol_handler::IsLocked(volume_->LockState())) return;
    error_ = volume_->VolLockFull();
    took_ = true;
  }
  ~auto_vol_handler_lock() {
    if (took_ && error_.IsOk()) (void)volume_->VolUnlock();  // the write's result is what the caller learns
  }
  auto_vol_handler_lock(const auto_vol_handler_lock&) = delete;
  auto_vol_handler_lock& operator=(const auto_vol_handler_lock&) = delete;
  const Common::Error& Error() const { return error_; }

 private:
  vol_handler* volume_;
  // True once a lock was attempted, even if it failed; the destructor therefore also tests error_
  // before it unlocks.
  bool took_ = false;
  Common::Error error_;
};

// Saves whatever hook is installed at construction, so guards may nest provided they go in reverse
// order; otherwise an older hook, or the null one, would be left installed.
class DA1FdiskErrorCallBackPreserver : public FdiskErrorCallBackPreserver {
 public:
  DA1FdiskErrorCallBackPreserver() : saved_(GetIoErrorPromptHook()) { SetIoErrorPromptHook(nullptr); }
  ~DA1FdiskErrorCallBackPreserver() override { SetIoErrorPromptHook(saved_); }

 private:
  IoErrorPromptHook saved_;
};

stddisk* SelectedEngineDisk() { return da1::Pointer<stddisk>(Get(kDiskObject)); }

}  // namespace

std::unique_ptr<FdiskErrorCallBackPreserver> CreateFdiskErrorCallBackPreserver() {
  return std::make_unique<DA1FdiskErrorCallBackPreserver>();
}

// ---------------------------------------------------------------- disk

std::shared_ptr<Fdisk::SimpleDisk> da1_disk_info::GetSimpleDisk() {
  Select();
  stddisk* d = SelectedEngineDisk();
  if (!d) return nullptr;
  return std::make_shared<simple_disk<Fdisk::SimpleDisk>>(d);
}

// Reads go straight to the engine disk without a lock. A write keeps its result in a local so that
// the locks are released before returning, whether or not the lock was granted.
Common::Error da1_disk_info::IoOp(std::uint32_t operation, std::uint64_t first, void* buffer, std::uint64_t count) {
  Select();
  stddisk* d = SelectedEngineDisk();
  if (!d) return NoDiskObjectError(CORVANE_HERE, Get(kDiskNum));
  if (operation != kModelWrite) return d->IoOp(operation, first, buffer, count);
  Common::Error result;
  if (stddisk::LockWithPrompt(d, 1)) {
    result = d->IoOp(operation, first, buffer, count);
  } else {
    result = DiskLockError(CORVANE_HERE, d->GetListPosition());
  }
  stddisk::ReleaseLocks(d);
  return result;
}

// The largest sector accepted is 4294967295; 4294967296 would be cut to 0 by the 32-bit cast
// below, so it is refused before anything is selected or locked.
Common::Error da1_disk_info::ActivateSector(const std::shared_ptr<disk_info>& bootDisk, std::uint64_t sector,
                                            std::uint8_t* sector0) {
  // The boot record names its target by a 32-bit sector: a sector it cannot
  // name must not become another one.
  if (sector > UINT32_MAX)
    return Common::Error(CORVANE_HERE, Msg::Id::PsInvalidParameter, Msg::PsInvalidParameter);
  // 0x80 stands when bootDisk is this very disk. Another disk gives its own BIOS number, for
  // example 0x81; a null bootDisk or a BIOS number of 0 ends in an error, since the record would
  // have no drive to name.
  std::uint32_t drive = 0x80;
  if (!bootDisk || !IdentifierAccepts(bootDisk->GetIdentifier(), GetIdentifier())) {
    drive = bootDisk ? bootDisk->GetBiosNumber() : 0;
    if (drive == 0) return NoBiosNumberError(CORVANE_HERE);
  }
  // Must come after the calls on bootDisk: a live disk selects itself in the façade when asked for
  // its BIOS number, and the engine disk fetched next has to be this one.
  Select();
  stddisk* d = SelectedEngineDisk();
  if (!d) return NoDiskObjectError(CORVANE_HERE, Get(kDiskNum));
  adv_boot_ext boot(1);
  boot.Record() = AdvBootRecord{static_cast<std::uint32_t>(sector), static_cast<std::uint8_t>(drive), 0, 0, 1};
  boot.SetTarget(d);
  // With a caller's sector buffer, Write is handed that buffer and the disk lock is not taken.
  if (sector0) return boot.Write(false, sector0);
  Common::Error result;
  if (stddisk::LockWithPrompt(d, 1)) {
    result = boot.Write(false);
  } else {
    result = DiskLockError(CORVANE_HERE, d->GetListPosition());
  }
  stddisk::ReleaseLocks(d);
  return result;
}

Common::Error da1_dynamic_disk_info::ActivateSector(const std::shared_ptr<disk_info>&, std::uint64_t,
                                                    std::uint8_t*) {
  return UnsupportedError(CORVANE_HERE);
}

// ---------------------------------------------------------------- partition

std::shared_ptr<Fdisk::SimpleDisk> da1_partition_info::GetSimpleDisk() {
  holder* h = SelectedHolder();
  if (!h) return nullptr;
  smart_op_disk* device = h->GetDevice();
  if (!device) return nullptr;
  // A volume holder is its own device; a partition is a range of its disk.
  if (h->IsVolumeHolder()) return std::make_shared<simple_disk<Fdisk::SimpleDisk>>(device);
  // An empty range gets no window, which IoOp then reports as a sector I/O error.
  if (h->SectorCount() == 0) return nullptr;
  return std::make_shared<simple_disk<Fdisk::SimpleDisk>>(device, h->FirstSector(), h->SectorCount());
}

Common::Error da1_partition_info::IoOp(std::uint32_t operation, std::uint64_t first, void* buffer,
                                       std::uint64_t count) {
  // Selects again before building the error, so that the disk number, computer flag and partition
  // number read from the façade belong to this partition.
  const auto ioError = [&]() {
    Select();
    return SectorIoError(CORVANE_HERE, operation, static_cast<std::int32_t>(Get(kDiskNum)), Get(kComputerLocal) != 0,
                         static_cast<std::int32_t>(Get(kNumber)), static_cast<std::int64_t>(first));
  };
  std::shared_ptr<Fdisk::SimpleDisk> window = GetSimpleDisk();
  if (!window) return ioError();
  if (operation != kModelWrite) return window->IoOp(operation, first, buffer, count);
  holder* h = SelectedHolder();
  if (!h || !h->VolHandler()) return ioError();
  // Lives until the function returns, so the write below finishes before the volume is unlocked.
  auto_vol_handler_lock lock(h->VolHandler());
  if (lock.Error().HasError()) {
    Common::Error error = ioError();
    // The lock failure travels as the cause inside the sector error.
    error.AddError(lock.Error());
    return error;
  }
  return window->IoOp(operation, first, buffer, count);
}

Common::Error da1_partition_info::SystemMount() {
  holder* h = SelectedHolder();
  if (!h) return NotFoundError(CORVANE_HERE);
  return h->MountVolume(0);
}

Common::Error da1_partition_info::SystemUnmount() {
  holder* h = SelectedHolder();
  if (!h) return NotFoundError(CORVANE_HERE);
  return h->UnmountVolume();
}

std::unique_ptr<i_dir> da1_partition_info::OpenRootDirectory(bool readWrite) {
  // The mount call takes a 32-bit id; without this test 0x100000001 would be cut to 1 and open
  // another partition.
  if (partition_ == 0 || partition_ > UINT32_MAX) return nullptr;
  // The flag chooses the drivers only: the writable set leaves out the
  // read-only ReFS and XFS drivers.
  const MountProbeSet& set = readWrite ? MountProbeSet::kReduced : MountProbeSet::kFull;
  return std::unique_ptr<i_dir>(set.OpenVolumeDirectory(static_cast<std::uint32_t>(partition_), kMountPreferWindows));
}

// Only stores the text, so it reports success even for a label the façade will later refuse. The
// separate flag lets an empty label count as set.
Common::Error da1_partition_info::SetLabel(const std::u16string& label) {
  labelSet_ = true;
  if (&label != &label_) label_ = label;
  return {};
}

Common::Error da1_partition_info::DoSetLabel() {
  Select();
  // The façade receives the address of label_'s own buffer, so label_ must stay unchanged during
  // the call. The outcome is read from the last error straight afterwards, before another façade
  // call can replace it.
  Set(kLabelNow, da1::AddressOf(label_.c_str()));
  Common::Error refused = DaGetLastError();
  if (refused.IsOk()) return {};
  Common::Error error = LabelNotSetError(CORVANE_HERE);
  error.AddError(refused);
  return error;
}

// A destructor has no caller to report to, hence the trace. The virtual DoSetLabel called here
// resolves to this class's version, even when the object was created as a derived one.
da1_partition_info::~da1_partition_info() {
  if (!labelSet_) return;
  if (Common::Error error = DoSetLabel(); error.HasError()) Common::Trace::LogError(3, error);
}

}  // namespace zarn
