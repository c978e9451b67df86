// Test hooks of the disk access library: faults that tests inject, and the
// snapshot provider that stands in for the system's shadow-copy service.
// Drives are named by the path of their table line (image file or device);
// hooks outlive sbDoneLib and are cleared by Reset.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/platform/drvgate/drvgate.h"

namespace drvgate {

// Answers the VSS and bitmap-mode calls. Without a provider those calls answer
// kNotSupported and no volume supports the bitmap.
class SnapshotProvider {
 public:
  virtual ~SnapshotProvider() = default;
  // Status of sbCreateVssSnapshotEx; on success the set behaves as a plain one.
  virtual Status CreateVss(const VssCreateParams& params) = 0;
  // Whether the volume (drive path, first sector on the drive) takes a block bitmap.
  virtual bool SupportsBitmap(const std::string& drivePath, std::uint64_t firstSector) = 0;
  // Whether the snapshot of a volume that takes a bitmap also collects ext
  // used-block bitmaps from its own copies of the block bitmaps.
  virtual bool CollectsExt2Bitmap(const std::string& drivePath, std::uint64_t firstSector) {
    (void)drivePath, (void)firstSector;
    return false;
  }
  // Status of sbLock of a bitmap-mode set (kSuccess takes the snapshot).
  virtual Status Lock() = 0;
  // What sbGetVssApiStatus reports.
  virtual Status VssApiStatus(VssStatus* status) = 0;
  // What sbGetVssWriterStatuses reports.
  virtual std::vector<VssStatus> WriterStatuses() = 0;
};

namespace test {

// Reads that touch one of these drive sectors fail with kCrcError.
void SetBadSectors(const std::string& drivePath, std::vector<std::uint64_t> sectors);
// Writes that touch drive sectors [first, first + count) fail with
// kWriteFault and write nothing; a count of 0 clears the range.
void SetFailingWrites(const std::string& drivePath, std::uint64_t first, std::uint64_t count);
// After `transfers` more sector transfers the drive is gone: every call on it
// fails with kDeviceNotConnected and the library reports the drive list changed.
void SetDisappearAfter(const std::string& drivePath, std::uint64_t transfers);
// The next `times` calls of the named function ("sbReadDrive", ...) return
// `status` and do nothing else; times 0: every call until cleared.
void ForceStatus(const std::string& call, Status status, std::uint32_t times = 0);
void ClearForcedStatus(const std::string& call);
// The files listed as open on the volume that starts at `firstSector` of the drive.
void SetOpenFiles(const std::string& drivePath, std::uint64_t firstSector,
                  std::vector<std::u16string> files);
// The ids sbGetVolumeOpenedFileIDs reports for that volume: the file
// system's own numbers of its open files (an ext volume's inode numbers).
// Without them (an empty list clears them) the ids derive from the names.
void SetOpenFileIds(const std::string& drivePath, std::uint64_t firstSector, std::vector<std::uint64_t> ids);
// Status flags that sbInitLibEx reports (emulation mode, pending change).
void SetInitStatus(std::uint32_t statusFlags, std::uint32_t secondFlags);
void SetSnapshotProvider(std::shared_ptr<SnapshotProvider> provider);
// Where the scan for USB disks (no CORVANE_DRIVES) looks: a folder laid out as
// /sys/block and the folder of the device nodes (default /sys/block, /dev).
void SetUsbScanFolders(const std::string& sysBlock, const std::string& devRoot);
// Bytes read from the drive since the last Reset, by every caller (the
// engine, its snapshots and the file-system drivers alike).
std::uint64_t BytesRead(const std::string& drivePath);
// Hooks of the flush bookkeeping, for tests that stop one thread at a chosen
// point while another writes or flushes: `hook` runs with the drive's path
// in every write of a drive just before its data goes to the image or
// device, or in every flush of a drive that holds unflushed writes just
// before its fsync. An empty function removes it.
void SetWriteTransferHook(std::function<void(const std::string& drivePath)> hook);
void SetFsyncHook(std::function<void(const std::string& drivePath)> hook);
// The fsyncs that flushes have made of the drive since the last Reset.
std::uint64_t FsyncCount(const std::string& drivePath);
// Clears every hook.
void Reset();

}  // namespace test
}  // namespace drvgate
