// The disk access library: drives, volumes and snapshots of the machine as the
// engine sees them, over image files and USB-attached block devices.
//
// Drives come from the drive table named by CORVANE_DRIVES (one drive per line:
// "image PATH [bus=usb|sata|scsi|nvme|...] [sector=512|4096] [physical=N]
// [model=TEXT]" or "device /dev/sdX"; an empty value lists no drive). Only
// without the variable are the drives the USB-attached block devices under
// /sys/block; no other disk is ever opened. What is wrong with a table goes to
// standard error, one line naming the table line, and sbInitLibEx answers
// kInvalidData.
// Volumes are the partitions that the library finds in each drive's MBR or GPT.
//
// Every call returns a status: 0 for success, otherwise a Windows-style error
// code or one of the library's own codes below. Every record starts with its
// size in bytes, set by the caller to sizeof(record); a record of another size
// is refused with kInvalidParameter. Handles and counts are 32-bit; drive and
// volume numbers start at 1. Records that carry addresses use pointer fields.
#pragma once

#include <cstddef>
#include <cstdint>

namespace drvgate {

using Handle = std::uint32_t;
using Status = std::uint32_t;

// Statuses the library reports.
inline constexpr Status kSuccess = 0;
inline constexpr Status kInvalidFunction = 1;     // the call does not apply in this state
inline constexpr Status kAccessDenied = 5;        // e.g. a volume mounted by the system
inline constexpr Status kInvalidHandle = 6;
inline constexpr Status kNotEnoughMemory = 8;
inline constexpr Status kInvalidData = 13;        // the drive table or a partition table is malformed
inline constexpr Status kWriteProtect = 19;       // the drive is read-only
inline constexpr Status kNoSuchVolume = 20;       // no volume with that index (any longer)
inline constexpr Status kNotReady = 21;           // library not initialised, snapshot not taken
inline constexpr Status kCrcError = 23;           // unreadable sector
inline constexpr Status kSectorNotFound = 27;     // transfer beyond the end of the drive or volume
inline constexpr Status kWriteFault = 29;
inline constexpr Status kReadFault = 30;
inline constexpr Status kSharingViolation = 32;   // open files on the volume
inline constexpr Status kLockViolation = 33;      // locked by another handle or process
inline constexpr Status kNotSupported = 50;
inline constexpr Status kInvalidParameter = 87;
inline constexpr Status kDiskFull = 112;          // no room for a new partition
inline constexpr Status kInsufficientBuffer = 122;
inline constexpr Status kAlreadyExists = 183;     // the letter is taken
inline constexpr Status kDeviceNotConnected = 1167;  // the drive is gone
inline constexpr Status kLetterPending = 0x60000006;  // letter recorded, applied when the volume shows up
inline constexpr Status kSnapshotAlreadyLocked = 0xE000000D;  // not a failure
inline constexpr Status kVssFailure = 0xE000006C;  // ask sbGetVssApiStatus for the reason
inline constexpr Status kBitLockerLocked = 0x80310000;

// Windows storage bus types reported in DriveInfo::busType.
enum BusType : std::uint32_t {
  kBusUnknown = 0, kBusScsi = 1, kBusAtapi = 2, kBusAta = 3, kBus1394 = 4, kBusSsa = 5,
  kBusFibre = 6, kBusUsb = 7, kBusRaid = 8, kBusIscsi = 9, kBusSas = 10, kBusSata = 11,
  kBusSd = 12, kBusMmc = 13, kBusVirtual = 14, kBusFileBackedVirtual = 15, kBusSpaces = 16,
  kBusNvme = 17, kBusScm = 18,
};

// ---------------------------------------------------------------- library

struct InitOptions {
  std::uint32_t size = sizeof(InitOptions);
  std::uint32_t flags = 0;
};

inline constexpr std::uint32_t kInitStatusEmulation = 0x2;     // statusFlags bit 1
inline constexpr std::uint32_t kInitStatusPendingChange = 0x4;  // statusFlags bit 2

struct InitStatus {
  std::uint32_t size = sizeof(InitStatus);
  std::uint32_t version = 0;      // low 16 bits: the library version
  std::uint32_t statusFlags = 0;
  std::uint32_t secondFlags = 0;
};

inline constexpr std::uint32_t kLibraryVersion = 150;

// Change events, sent with sbNotify and delivered to the registered callbacks
// on a thread of the library. A callback receives the events whose code is set
// in its mask.
enum EventCode : std::uint32_t {
  kEventDrivesChanged = 1,
  kEventVolumesChanged = 2,
  kEventDriveChanged = 4,          // number = drive number
  kEventVolumesChangedAlt = 8,
  kEventVolumeChanged = 16,        // number = volume index
  kEventDriveRangeChanged = 64,    // number = 1, drive, firstSector, sectorCount
  kEventVolumeChangedAlt = 256,
};

struct EventRecord {
  std::uint32_t size = sizeof(EventRecord);
  std::uint32_t code = 0;
  std::uint32_t number = 0;
  std::uint32_t drive = 0;
  std::uint64_t firstSector = 0;
  std::uint64_t sectorCount = 0;
};

using NotifyCallback = void (*)(const EventRecord* event);

// Notes of the library that fail no call: the kernel refused to take a
// partition table the library or the engine changed on a block device (the
// table on the disk is right; only the kernel's partition nodes are stale).
// The engine installs its trace here; without a callback the notes are
// dropped. The callback runs on the calling thread while the library holds
// its lock: it must not call the library.
using TraceCallback = void (*)(const char* text);
void SetTraceCallback(TraceCallback callback);

Status sbInitLibEx(const InitOptions* options, InitStatus* status);
Status sbDoneLib();
// Flag 1: AUTOPART mode (volumes created are not kept open by the creator).
Status sbSetGlobalFlags(std::uint32_t flags);
Status sbAddNotification(NotifyCallback callback, std::uint32_t mask, std::uint32_t reserved);
// After it returns the callback is not running and is never called again
// (unless it is removed from inside itself). It waits for a running callback:
// the caller must not hold a lock that the callback takes.
Status sbRemoveNotification(NotifyCallback callback);
Status sbNotify(const EventRecord* event);
Status sbGetDrives(std::uint32_t* count);
Status sbOpenDrive(std::uint32_t number, Handle* handle);
Status sbGetVolumes(std::uint32_t* count);
Status sbOpenVolume(std::uint32_t index, Handle* handle);
// A path on a volume: "X:..." (drive letter), "\\?\Volume{GUID}\...", or a
// Linux path on a mounted partition of a listed drive.
Status sbGetVolumeNumber(const char16_t* path, std::uint32_t* index);
// Free drive letters: bit 0 = A ... bit 25 = Z; a set bit is free.
std::uint32_t sbGetFreeLetters(std::uint32_t reserved);
// Ends a drive, volume or snapshot handle.
Status sbClose(Handle handle);

// ---------------------------------------------------------------- drives

inline constexpr std::uint32_t kDriveBiosValid = 0x2;
inline constexpr std::uint32_t kDriveExtBiosValid = 0xC;
inline constexpr std::uint32_t kDriveSkip = 0x40;
inline constexpr std::uint32_t kDriveOffline = 0x80;
inline constexpr std::uint32_t kDriveFlagged = 0x400;

struct DriveInfo {
  std::uint32_t size = sizeof(DriveInfo);
  std::uint64_t sectorCount = 0;
  std::uint32_t heads = 0;
  std::uint32_t sectorsPerTrack = 0;
  std::uint32_t sectorSize = 0;
  std::uint32_t busType = 0;
  char identity[256] = {};        // model text, NUL-terminated
  char16_t name[256] = {};        // the drive's path, NUL-terminated
  std::uint32_t flags = 0;
  std::uint32_t biosNumber = 0;   // 0: not a BIOS disk
  std::uint8_t biosSector = 0;
  std::uint8_t biosCylinder = 0;
  std::uint8_t biosHead = 0;
  std::uint16_t extBiosValue1 = 0;
  std::uint8_t extBiosValue2 = 0;
  std::uint8_t extBiosParams[30] = {};
  char16_t storageId[256] = {};   // "{GUID}" of a storage space; empty here
  std::uint32_t physicalSectorSize = 0;
  std::uint32_t alignmentOffset = 0;  // in logical sectors
};

struct InitDrive {
  std::uint32_t size = sizeof(InitDrive);
  std::uint32_t style = 0;        // 0 MBR, 1 GPT
  std::uint8_t id[16] = {};       // MBR: 4-byte disk signature; GPT: disk GUID
  std::uint32_t entryCount = 0;   // GPT: 128
};

Status sbGetDriveInfo(Handle drive, DriveInfo* info);
// Kind 1: the ATA IDENTIFY DEVICE data (512 bytes).
Status sbQueryDriveIdentify(Handle drive, std::uint32_t kind, void* buffer, std::uint32_t bytes);
Status sbReadDrive(Handle drive, std::uint64_t firstSector, std::uint64_t sectorCount, void* buffer);
Status sbWriteDrive(Handle drive, std::uint64_t firstSector, std::uint64_t sectorCount, const void* buffer);
// Has the kernel start reading `byteCount` bytes from `byteOffset` of drive
// `number` (the number sbOpenDrive takes) into its cache, for a read that
// follows soon (bytes, as a device's identity places its sectors). Nothing
// waits for the data and nothing is counted as a transfer: the later read
// still reads the sectors, with its own checks and answers. A hint only; a
// drive that cannot take it answers with an error that may be ignored.
Status sbReadAheadDrive(std::uint32_t number, std::uint64_t byteOffset, std::uint64_t byteCount);
// Has every drive written since its last flush write its data out to the
// medium (fsync of the image or of the block device, whose cache the kernel
// then flushes). The first failure is the answer; a drive that failed stays
// marked and is flushed again by the next call.
Status sbFlushDrives();
// Re-reads the drive's partition table and reports the change.
Status sbInvalidateDrive(Handle drive, std::uint32_t reserved);
// Mode 2: exclusive. An image is locked with flock, a block device by an
// O_EXCL open (which fails while one of its partitions is mounted).
Status sbLockDrive(Handle drive, std::uint32_t mode, const char16_t* owner);
// The lock owner's name in UTF-16 with its terminator; *bytes in: room, out: needed.
Status sbGetLockDriveOwner(Handle drive, char16_t* buffer, std::uint32_t* bytes);
Status sbUnlockDrive(Handle drive);
Status sbMakeDriveOnline(Handle drive);
Status sbMakeDriveOffline(Handle drive);
Status sbMakeDriveInvisible(Handle drive);
// Writes an empty MBR or GPT over the drive's partition table.
Status sbInitializeDrive(Handle drive, const InitDrive* init);
Status sbSetVolumeLetterEx(Handle drive, std::uint64_t firstSector, std::uint64_t sectorCount, char letter);

// ---------------------------------------------------------------- volumes

inline constexpr std::uint32_t kVolumeSystem = 0x2;

struct VolumeLocation {
  std::uint32_t drive = 0;
  std::uint32_t reserved = 0;
  std::uint64_t firstSector = 0;
  std::uint64_t sectorCount = 0;
};
static_assert(sizeof(VolumeLocation) == 24);

struct VolumeInfo {
  std::uint32_t size = sizeof(VolumeInfo);
  std::uint32_t sectorSize = 0;
  std::uint64_t sectorCount = 0;
  char deviceName[256] = {};
  char16_t path[256] = {};        // "\\?\Volume{GUID}\"
  // In: a buffer of locationsSize bytes or null; out: the bytes needed
  // (24 per location). A buffer that is too small gives kInsufficientBuffer.
  VolumeLocation* locations = nullptr;
  std::uint32_t locationsSize = 0;
  char letter = 0;                // 'A'..'Z', 0 without a letter
  std::uint32_t flags = 0;
  // The volume's unique id: GPT "DMIO:ID:" and the partition GUID (24 bytes),
  // MBR the disk signature and the byte offset (12 bytes). Same in/out rule.
  std::uint8_t* uniqueId = nullptr;
  std::uint16_t uniqueIdSize = 0;
  std::uint32_t partitionStyle = 0;  // 0 MBR, 1 GPT
  std::uint8_t partitionType[16] = {};  // GPT type GUID in on-disk byte order
  std::uint8_t mbrType = 0;
  std::uint32_t partitionNumber = 0;  // 1-4 primary, 5.. logical; GPT entry index + 1
  std::uint32_t driveNumber = 0;
  std::uint64_t firstSector = 0;      // on the drive
};

struct VolumeStat {
  std::uint32_t size = sizeof(VolumeStat);
  std::uint64_t writeCounter = 0;  // write requests through the library that touched the volume
};

struct CreateVolume {
  std::uint32_t size = sizeof(CreateVolume);
  std::uint64_t firstSector = 0;
  std::uint64_t sectorCount = 0;
  std::uint8_t typeGuid[16] = {};    // GPT; all zero: basic data
  std::uint8_t uniqueGuid[16] = {};  // GPT; all zero: a new random GUID
  std::uint64_t gptAttributes = 0;
  char16_t name[36] = {};            // not terminated when all 36 are used
  std::uint8_t mbrType = 0;          // MBR; 0: 0x07
};

Status sbGetVolumeInfo(Handle volume, VolumeInfo* info);
Status sbGetVolumeStat(Handle volume, VolumeStat* stat);
Status sbReadVolume(Handle volume, std::uint64_t firstSector, std::uint64_t sectorCount, void* buffer);
Status sbWriteVolume(Handle volume, std::uint64_t firstSector, std::uint64_t sectorCount, const void* buffer);
// Mode 1: exclusive, 2: for write. Fails while files are open on the volume
// or, for a block device, while the partition is mounted.
Status sbLockVolume(Handle volume, std::uint32_t mode);
Status sbUnlockVolume(Handle volume);
// Never unmounts: succeeds when nothing is mounted, else kAccessDenied.
Status sbDismountVolume(Handle volume);
Status sbUnhideVolume(Handle volume);
// Removes the volume's partition from the table; the handle stays open but dead.
Status sbDeleteVolume(Handle volume);
// Letter 0 removes the letter.
Status sbSetVolumeLetter(Handle volume, char letter);
Status sbExtendVolume(Handle volume, std::uint64_t newSectorCount);
// Adds a partition to the drive's table; index and handle of the new volume.
Status sbCreateVolumeEx(Handle drive, const CreateVolume* create, char letter, std::uint32_t* index,
                        Handle* volume);
// The paths of the files open on the volume, one per line, UTF-16 with a
// terminator; *bytes in: room, out: needed (0 when none).
Status sbGetVolumeOpenedFiles(Handle volume, std::uint32_t* bytes, char16_t* buffer);
// Kind 2: file ids (64-bit). *count in: room, out: the number of open files.
Status sbGetVolumeOpenedFileIDs(Handle volume, std::uint32_t kind, std::uint32_t* count,
                                std::uint64_t* ids);

// ---------------------------------------------------------------- snapshots

// Signalled by the library in bitmap mode when old data must be saved.
class SnapshotEvent {
 public:
  virtual ~SnapshotEvent() = default;
  virtual void Set() = 0;
  virtual void Reset() = 0;
  // True when signalled within the time (negative: wait without limit).
  virtual bool Wait(int milliseconds) = 0;
};

struct VssEntry {
  std::uint8_t data[32] = {};
  const char16_t* text = nullptr;
};

struct VssCreateParams {
  std::uint32_t size = sizeof(VssCreateParams);
  std::uint32_t count = 0;
  const VssEntry* entries = nullptr;
  std::uint32_t value = 0;
};

struct VolumeVssInfo {
  std::uint32_t size = sizeof(VolumeVssInfo);
  std::uint32_t reserved[4] = {};
  std::uint32_t bitmapSupport = 0;  // low byte non-zero: the volume supports the bitmap
  // Non-zero: the snapshot can fill an ext used-block bitmap from its own
  // copies of the volume's block bitmaps.
  std::uint32_t ext2Bitmap = 0;
};

struct SnapshotParams {
  std::uint32_t size = sizeof(SnapshotParams);
  std::uint32_t reserved[6] = {};
  SnapshotEvent* event = nullptr;   // bitmap mode only
};

inline constexpr std::uint32_t kReadInfoPending = 0x4;

struct ReadInfo {
  std::uint32_t size = sizeof(ReadInfo);
  std::uint64_t startSector = 0;
  std::uint32_t sectorCount = 0;
  std::uint32_t flags = 0;          // kReadInfoPending: data must be saved
  Handle volume = 0;
};

inline constexpr std::uint32_t kReadZeroFill = 0x1;   // unreadable sectors read as zeros
inline constexpr std::uint32_t kReadKeep = 0x2;       // the caller keeps the old data it gets
inline constexpr std::uint32_t kReadResultOld = 0x4;  // the data is old data to be saved

struct ReadRequest {
  std::uint32_t size = sizeof(ReadRequest);
  void* buffer = nullptr;
  std::uint32_t bufferLength = 0;   // bytes
  std::uint64_t startSector = 0;    // on the volume
  std::uint32_t sectorCount = 0;
  std::uint32_t sectorsRead = 0;    // out
  std::uint32_t resultFlags = 0;    // out
  std::uint32_t requestFlags = 0;
  Handle volume = 0;
};

struct VssStatus {
  std::uint32_t size = sizeof(VssStatus);
  std::int32_t vssStatus = 0;
  std::int32_t writerFailure = 0;
  std::uint8_t writerClassId[16] = {};
  char16_t writerName[100] = {};
};

struct BitmapRecord {
  std::uint32_t size = sizeof(BitmapRecord);
  const std::uint8_t* bitmap = nullptr;  // null: every block is in use
  std::uint64_t firstDataSector = 0;
  std::uint32_t sectorsPerBlock = 0;
  std::uint64_t bitCount = 0;
  std::uint32_t bitmapBytes = 0;
  Handle volume = 0;
};

// A plain snapshot is taken by sbStart: from then on the old contents of every
// sector written through the library are kept, and sbRead returns the volume
// as it was. VSS and bitmap snapshots need a snapshot provider (drvgate_test.h);
// without one they answer kNotSupported.
Status sbCreateSnapshotEx(std::uint32_t reserved, Handle* snapshot, std::uint32_t reserved2);
Status sbCreateVssSnapshotEx(std::uint32_t reserved, Handle* snapshot, std::uint32_t reserved2,
                             const VssCreateParams* params);
Status sbAddSnapshotVolumeEx(Handle snapshot, Handle volume, std::uint32_t flags, std::uint32_t reserved);
Status sbRemoveSnapshotVolume(Handle snapshot, Handle volume);
Status sbStart(Handle snapshot);
Status sbLock(Handle snapshot);
Status sbUnlock(Handle snapshot);
Status sbGetParams(Handle snapshot, SnapshotParams* params);
Status sbSetBitmap(Handle snapshot, const BitmapRecord* bitmap);
Status sbRead(Handle snapshot, ReadRequest* request);
Status sbGetReadInfo(Handle snapshot, ReadInfo* info);
Status sbGetSnapshotDeviceName(Handle snapshot, Handle volume, char16_t* buffer, std::uint32_t chars);
Status sbGetVssApiStatus(Handle snapshot, VssStatus* status);
// *count in: room in `statuses`, out: the number of writers.
Status sbGetVssWriterStatuses(Handle snapshot, std::uint32_t* count, VssStatus* statuses);
Status sbGetVolumeVssInfo(Handle snapshot, Handle volume, VolumeVssInfo* info);

}  // namespace drvgate
