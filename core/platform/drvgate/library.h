// Inner state of the disk access library shared by its units: drives, volumes,
// handles, hooks and the notification thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/platform/drvgate/drive_table.h"
#include "core/platform/drvgate/drvgate.h"
#include "core/platform/drvgate/drvgate_test.h"
#include "core/platform/drvgate/partition_table.h"

namespace drvgate::detail {

struct Drive;
struct Snapshot;

struct Volume {
  ~Volume();
  std::weak_ptr<Drive> drive;
  Partition part;               // guarded by Library::mu
  char letter = 0;              // guarded by Library::mu
  bool deleted = false;         // gone from the table
  std::atomic<std::uint64_t> writes{0};
  Handle lockHandle = 0;        // guarded by Library::mu
  // A block-device volume locked while another partition of its disk was
  // busy holds its own O_EXCL open of the partition node; every other
  // volume lock is a share of the drive's hold.
  int exclFd = -1;
};

struct Drive {
  ~Drive();
  DriveSource source;
  int fd = -1;
  bool readOnly = false;
  dev_t rdev = 0;               // block devices
  ino_t inode = 0;              // images
  dev_t fileDev = 0;
  std::uint32_t sectorSize = 512;
  std::uint32_t physical = 512;
  std::uint32_t alignment = 0;
  std::uint64_t sectorCount = 0;
  std::string sysfsDir;         // block devices
  // Guarded by Library::mu.
  std::uint32_t flags = 0;
  std::atomic<bool> gone{false};
  PartitionTable table;
  std::vector<std::shared_ptr<Volume>> volumes;
  Handle lockHandle = 0;
  std::u16string lockOwner;
  // The drive's exclusive hold, shared by its drive lock and volume locks:
  // the flock of an image, the O_EXCL open of a block device's whole disk
  // (which no one can take while a partition is mounted or claimed, and
  // which keeps anyone from mounting or claiming one meanwhile).
  int lockRefs = 0;
  int exclFd = -1;
  bool tableRead = false;       // the first read of the table is done
  // Written since the last flush: its data may still sit in a cache. Set
  // after each write's data transfer, taken by a flush before its fsync.
  std::atomic<bool> unflushed{false};
  // Held by a flush from taking the mark to the end of its fsync.
  std::mutex flushMutex;
  // Serialises writes that must save old data with the reads of snapshots.
  std::mutex cowMutex;
  std::vector<std::weak_ptr<Snapshot>> snapshots;  // guarded by cowMutex
};

enum class HandleKind { kDrive, kVolume, kSnapshot };

struct HandleEntry {
  HandleKind kind;
  std::shared_ptr<Drive> drive;
  std::shared_ptr<Volume> volume;
  std::shared_ptr<Snapshot> snapshot;
};

struct Hooks {
  std::mutex mu;
  std::map<std::string, std::set<std::uint64_t>> badSectors;
  // Drive sectors [first, first + count) that refuse writes.
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> failingWrites;
  std::map<std::string, std::uint64_t> disappearAfter;
  std::set<std::string> gonePaths;
  struct Forced { Status status; std::uint32_t times; };
  std::map<std::string, Forced, std::less<>> forced;  // looked up by a call's name without a copy
  std::map<std::pair<std::string, std::uint64_t>, std::vector<std::u16string>> openFiles;
  std::map<std::pair<std::string, std::uint64_t>, std::vector<std::uint64_t>> openFileIds;
  std::uint32_t initFlags = 0;
  std::uint32_t initSecond = 0;
  std::shared_ptr<SnapshotProvider> provider;
  std::string sysBlock = "/sys/block";
  std::string devRoot = "/dev";
  // Bytes read from each drive (by the path of its table line) since Reset.
  std::map<std::string, std::uint64_t> bytesRead;
  // The flush bookkeeping's hooks: run before a write's data transfer and
  // before a flush's fsync; `orderHooks` says whether either is set.
  std::function<void(const std::string&)> beforeWriteTransfer, beforeFsync;
  std::atomic<bool> orderHooks{false};
  std::map<std::string, std::uint64_t> fsyncs;  // fsyncs of each drive since Reset
};

Hooks& GetHooks();
// The forced status of a call (0 when none), consuming one use.
Status Forced(const char* call);

struct Library {
  std::mutex mu;
  int initCount = 0;
  bool autopart = false;
  std::vector<DriveSource> sources;
  bool usbScan = false;         // no CORVANE_DRIVES: the drives are the machine's USB disks
  std::string tablePath;
  std::vector<std::shared_ptr<Drive>> drives;  // present drives, number = index + 1
  std::map<Handle, HandleEntry> handles;
  Handle nextHandle = 0x100;
  std::map<std::pair<std::string, std::uint64_t>, char> pendingLetters;
};

Library& Lib();

// Looks a handle up under Library::mu.
HandleEntry* FindHandle(Handle handle, HandleKind kind);
Handle AddHandle(HandleEntry entry);  // caller holds Library::mu

// Sector transfer on a drive with every check (bounds, read-only, hooks,
// snapshot copy-on-write, write counters). `hooked` applies the transfer
// hooks (bad sectors, disappearing drive).
Status DriveTransfer(const std::shared_ptr<Drive>& drive, std::uint64_t first, std::uint64_t count, void* buffer,
                     bool write, bool hooked);
// The drive as the table code sees it: transfers without the test hooks.
Disk DiskOf(const std::shared_ptr<Drive>& drive);
// The files open on a volume: the test hook's list, and for a mounted
// partition of a block device the files that processes hold open on it.
std::vector<std::u16string> OpenFilesLocked(const Drive& drive, const Volume& volume);
// The kernel's node of a block-device partition ("/dev/sdb1"), empty when none.
std::string PartitionNodeLocked(const Drive& drive, const Volume& volume, dev_t* rdev);

// Raw reads without snapshot logic (used by snapshots themselves).
Status RawRead(Drive& drive, std::uint64_t first, std::uint64_t count, void* buffer, bool hooked);

// Snapshot side: saves old sectors before a write; called with cowMutex held.
Status SaveBeforeWrite(Drive& drive, std::uint64_t first, std::uint64_t count);
void ForgetSnapshotsOf(Drive& drive);

// Notifications.
void QueueEvent(const EventRecord& event);
// A drive's table changed: events 4 (the drive) and 2.
void QueueDriveChanged(std::uint32_t number);
// The drive list changed: events 1 and 2.
void QueueDrivesChanged();
void StartNotifier();
void StopNotifier();
void RewatchFiles();

// The drive's exclusive hold (caller holds Library::mu): the first share
// takes it, the last one given back ends it. 0, or the errno of the refusal.
int TakeDriveHoldLocked(Drive& drive);
void DropDriveHoldLocked(Drive& drive);
// Ends a drive lock or a volume lock (nothing when there is none).
void ReleaseDriveLockLocked(Drive& drive);
void ReleaseVolumeLockLocked(Drive& drive, Volume& volume);

// A note for the installed trace callback (a refusal that fails no call).
void TraceNote(const std::string& text);

// Rescans the drive list (caller holds Library::mu). Returns true when it changed.
bool RescanDrivesLocked();
// Re-reads one drive's table (caller holds Library::mu). True when its volumes changed.
bool RereadTableLocked(const std::shared_ptr<Drive>& drive);
std::uint32_t DriveNumberLocked(const Drive* drive);
std::uint32_t VolumeIndexLocked(const Volume* volume);

}  // namespace drvgate::detail
