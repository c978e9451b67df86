// Stand-in for the Win32 file calls that the Windows directories and files
// wrap: files, searches, directories, links, attributes, times, volumes,
// security descriptors, file-system control codes and change notification.
//
// Drives come from a drive map: CORVANE_WINDRIVES names a text file of lines
// "X: /host/folder [fixed|removable|cdrom|remote|ramdisk] [label=TEXT]", and
// optionally "TEMP X:\dir\" and "CWD X:\dir\" lines for the temporary and the
// current directory. Without the variable there are no drives, so a normal run
// touches no host file through these calls. Tests write a map over temporary
// folders.
//
// Paths take the Win32 form (C:\dir\f) or the NT form (\\?\C:\dir\f). Names
// resolve without regard to letter case; "." and ".." components are refused,
// so a path never leaves its folder through a name. Reparse points are host
// symbolic links. Volume-GUID and GLOBALROOT paths answer
// ERROR_UNRECOGNIZED_VOLUME, UNC paths ERROR_BAD_NETPATH. Share modes and byte
// range locks hold among the handles of this stand-in. Every call sets the
// thread's last error through Platform::SetLastError; a failing call answers
// the Windows code, a succeeding one leaves 0 (ERROR_SUCCESS).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace WinFs {

using Handle = std::intptr_t;
inline constexpr Handle kInvalidHandle = -1;

// Windows error codes answered here.
namespace Err {
inline constexpr std::uint32_t kInvalidFunction = 1;
inline constexpr std::uint32_t kFileNotFound = 2;
inline constexpr std::uint32_t kPathNotFound = 3;
inline constexpr std::uint32_t kAccessDenied = 5;
inline constexpr std::uint32_t kInvalidHandle = 6;
inline constexpr std::uint32_t kNotEnoughMemory = 8;
inline constexpr std::uint32_t kNoMoreFiles = 18;
inline constexpr std::uint32_t kWriteProtect = 19;
inline constexpr std::uint32_t kNotReady = 21;
inline constexpr std::uint32_t kSharingViolation = 32;
inline constexpr std::uint32_t kLockViolation = 33;
inline constexpr std::uint32_t kHandleEof = 38;
inline constexpr std::uint32_t kHandleDiskFull = 39;
inline constexpr std::uint32_t kNotSupported = 50;
inline constexpr std::uint32_t kBadNetPath = 53;
inline constexpr std::uint32_t kFileExists = 80;
inline constexpr std::uint32_t kInvalidParameter = 87;
inline constexpr std::uint32_t kDiskFull = 112;
inline constexpr std::uint32_t kInsufficientBuffer = 122;
inline constexpr std::uint32_t kInvalidName = 123;
inline constexpr std::uint32_t kNegativeSeek = 131;
inline constexpr std::uint32_t kDirNotRoot = 144;
inline constexpr std::uint32_t kDirNotEmpty = 145;
inline constexpr std::uint32_t kAlreadyExists = 183;
inline constexpr std::uint32_t kEnvVarNotFound = 203;
inline constexpr std::uint32_t kMoreData = 234;
inline constexpr std::uint32_t kNotAReparsePoint = 4390;
inline constexpr std::uint32_t kIoDevice = 1117;
inline constexpr std::uint32_t kUnrecognizedVolume = 1005;
inline constexpr std::uint32_t kPrivilegeNotHeld = 1314;
inline constexpr std::uint32_t kNoSystemResources = 1450;
inline constexpr std::uint32_t kWorkingSetQuota = 1453;
inline constexpr std::uint32_t kCantAccessFile = 1920;
inline constexpr std::uint32_t kSeek = 25;
inline constexpr std::uint32_t kJournalNotActive = 1179;
inline constexpr std::uint32_t kJournalDeleteInProgress = 1178;
inline constexpr std::uint32_t kJournalEntryDeleted = 1181;
}  // namespace Err

// Access rights.
inline constexpr std::uint32_t kGenericRead = 0x80000000;
inline constexpr std::uint32_t kGenericWrite = 0x40000000;
inline constexpr std::uint32_t kDelete = 0x00010000;
inline constexpr std::uint32_t kFileReadAttributes = 0x80;
inline constexpr std::uint32_t kFileWriteAttributes = 0x100;
inline constexpr std::uint32_t kWriteDac = 0x00040000;
inline constexpr std::uint32_t kWriteOwner = 0x00080000;
inline constexpr std::uint32_t kAccessSystemSecurity = 0x01000000;
// Share modes.
inline constexpr std::uint32_t kShareRead = 1;
inline constexpr std::uint32_t kShareWrite = 2;
inline constexpr std::uint32_t kShareDelete = 4;
// Creation dispositions.
inline constexpr std::uint32_t kCreateNew = 1;
inline constexpr std::uint32_t kCreateAlways = 2;
inline constexpr std::uint32_t kOpenExisting = 3;
inline constexpr std::uint32_t kOpenAlways = 4;
inline constexpr std::uint32_t kTruncateExisting = 5;
// Flags and attributes.
inline constexpr std::uint32_t kAttrReadOnly = 0x1;
inline constexpr std::uint32_t kAttrHidden = 0x2;
inline constexpr std::uint32_t kAttrSystem = 0x4;
inline constexpr std::uint32_t kAttrDirectory = 0x10;
inline constexpr std::uint32_t kAttrArchive = 0x20;
inline constexpr std::uint32_t kAttrNormal = 0x80;
inline constexpr std::uint32_t kAttrSparse = 0x200;
inline constexpr std::uint32_t kAttrReparsePoint = 0x400;
inline constexpr std::uint32_t kAttrCompressed = 0x800;
inline constexpr std::uint32_t kAttrOffline = 0x1000;
inline constexpr std::uint32_t kAttrEncrypted = 0x4000;
inline constexpr std::uint32_t kInvalidFileAttributes = 0xFFFFFFFF;
inline constexpr std::uint32_t kFlagNoBuffering = 0x20000000;
inline constexpr std::uint32_t kFlagBackupSemantics = 0x02000000;
inline constexpr std::uint32_t kFlagOpenReparsePoint = 0x00200000;
// Reparse tags.
inline constexpr std::uint32_t kTagMountPoint = 0xA0000003;
inline constexpr std::uint32_t kTagSymlink = 0xA000000C;
inline constexpr std::uint32_t kSymlinkRelative = 1;
inline constexpr std::size_t kMaxReparseBuffer = 16384;
// SetFilePointer.
inline constexpr std::uint32_t kFileBegin = 0;
inline constexpr std::uint32_t kFileCurrent = 1;
inline constexpr std::uint32_t kFileEnd = 2;
inline constexpr std::uint32_t kInvalidSetFilePointer = 0xFFFFFFFF;
// LockFileEx.
inline constexpr std::uint32_t kLockFailImmediately = 1;
inline constexpr std::uint32_t kLockExclusive = 2;
// MoveFileEx.
inline constexpr std::uint32_t kMoveReplaceExisting = 1;
inline constexpr std::uint32_t kMoveDelayUntilReboot = 4;
// GetDriveType.
inline constexpr std::uint32_t kDriveUnknown = 0;
inline constexpr std::uint32_t kDriveNoRootDir = 1;
inline constexpr std::uint32_t kDriveRemovable = 2;
inline constexpr std::uint32_t kDriveFixed = 3;
inline constexpr std::uint32_t kDriveRemote = 4;
inline constexpr std::uint32_t kDriveCdrom = 5;
inline constexpr std::uint32_t kDriveRamdisk = 6;
// SECURITY_INFORMATION parts.
inline constexpr std::uint32_t kOwnerSecurity = 1;
inline constexpr std::uint32_t kGroupSecurity = 2;
inline constexpr std::uint32_t kDaclSecurity = 4;
inline constexpr std::uint32_t kSaclSecurity = 8;
// Change-notification filter bits.
inline constexpr std::uint32_t kNotifyFileName = 0x1;
inline constexpr std::uint32_t kNotifyDirName = 0x2;
inline constexpr std::uint32_t kNotifySize = 0x8;
inline constexpr std::uint32_t kNotifyLastWrite = 0x10;
// Waits.
inline constexpr std::uint32_t kInfinite = 0xFFFFFFFF;
inline constexpr std::uint32_t kWaitObject0 = 0;
inline constexpr std::uint32_t kWaitTimeout = 0x102;
inline constexpr std::uint32_t kWaitFailed = 0xFFFFFFFF;
inline constexpr std::uint32_t kMaxWaitObjects = 64;
// File-system control codes.
inline constexpr std::uint32_t kFsctlGetRetrievalPointers = 0x00090073;
inline constexpr std::uint32_t kFsctlSetReparsePoint = 0x000900A4;
inline constexpr std::uint32_t kFsctlGetReparsePoint = 0x000900A8;
inline constexpr std::uint32_t kFsctlSetSparse = 0x000900C4;
inline constexpr std::uint32_t kFsctlQueryAllocatedRanges = 0x000940CF;
inline constexpr std::uint32_t kFsctlSetZeroData = 0x000980C8;
inline constexpr std::uint32_t kFsctlSetCompression = 0x0009C040;
inline constexpr std::uint32_t kFsctlQueryUsnJournal = 0x000900F4;
inline constexpr std::uint32_t kFsctlReadUsnJournal = 0x000900BB;
inline constexpr std::uint32_t kFsctlEnumUsnData = 0x000900B3;
// Reparse tag of deduplicated files.
inline constexpr std::uint32_t kTagDedup = 0x80000013;

// FILETIME values: 100-nanosecond units since 1601-01-01 UTC.
inline constexpr std::uint64_t kFiletimeUnixEpoch = 116444736000000000ull;

struct FindData {
  std::uint32_t attributes = 0;
  std::uint64_t creationTime = 0;
  std::uint64_t accessTime = 0;
  std::uint64_t writeTime = 0;
  std::uint64_t size = 0;
  std::uint32_t reserved0 = 0;  // the reparse tag of a reparse point
  std::uint32_t reserved1 = 0;
  std::u16string name;
  std::u16string shortName;  // empty when the name is a valid 8.3 name
};

struct FileInformation {
  std::uint32_t attributes = 0;
  std::uint32_t volumeSerial = 0;
  std::uint64_t size = 0;
  std::uint32_t numberOfLinks = 0;
  std::uint64_t fileIndex = 0;
};

// Files.
Handle CreateFileW(const char16_t* path, std::uint32_t access, std::uint32_t share, std::uint32_t disposition,
                   std::uint32_t flagsAndAttributes);
bool CloseHandle(Handle handle);
bool ReadFile(Handle file, void* buffer, std::uint32_t count, std::uint32_t* done);
bool WriteFile(Handle file, const void* buffer, std::uint32_t count, std::uint32_t* done);
std::uint32_t SetFilePointer(Handle file, std::int32_t distanceLow, std::int32_t* distanceHigh, std::uint32_t method);
bool SetEndOfFile(Handle file);
bool FlushFileBuffers(Handle file);
bool LockFileEx(Handle file, std::uint32_t flags, std::uint64_t offset, std::uint64_t length);
bool UnlockFileEx(Handle file, std::uint64_t offset, std::uint64_t length);
bool GetFileTime(Handle file, std::uint64_t* creation, std::uint64_t* access, std::uint64_t* write);
// A time of 0 leaves that time unchanged.
bool SetFileTime(Handle file, const std::uint64_t* creation, const std::uint64_t* access, const std::uint64_t* write);
bool GetFileInformationByHandle(Handle file, FileInformation* info);
bool DeviceIoControl(Handle file, std::uint32_t code, const void* in, std::uint32_t inSize, void* out,
                     std::uint32_t outSize, std::uint32_t* returned);

// Searches. A last component with '*' or '?' lists the matching entries ("*"
// lists "." and ".." too, except in a drive root); without wildcards the
// search finds exactly that entry.
Handle FindFirstFileW(const char16_t* pattern, FindData* data);
bool FindNextFileW(Handle search, FindData* data);
bool FindClose(Handle search);

// Entries.
bool DeleteFileW(const char16_t* path);
bool MoveFileW(const char16_t* from, const char16_t* to);
// kMoveDelayUntilReboot is refused (ERROR_NOT_SUPPORTED): this system never
// restarts the machine, so a rename promised for the next start would never run.
bool MoveFileExW(const char16_t* from, const char16_t* to, std::uint32_t flags);
bool CreateDirectoryW(const char16_t* path);
bool RemoveDirectoryW(const char16_t* path);
bool CreateHardLinkW(const char16_t* link, const char16_t* existing);
std::uint32_t GetFileAttributesW(const char16_t* path);
// Attributes, times and size of an entry (a drive root too).
struct FileAttributeData {
  std::uint32_t attributes = 0;
  std::uint64_t creationTime = 0;
  std::uint64_t accessTime = 0;
  std::uint64_t writeTime = 0;
  std::uint64_t size = 0;
};
bool GetFileAttributesExW(const char16_t* path, FileAttributeData* data);
// Read-only maps to the owner's write permission; hidden, system and archive
// are kept with the entry.
bool SetFileAttributesW(const char16_t* path, std::uint32_t attributes);
// The size on disk (allocated bytes); the high word goes to `high`.
std::uint32_t GetCompressedFileSizeW(const char16_t* path, std::uint32_t* high);

// Security descriptors in self-relative form. The owner and group stand for the
// host owner and group (S-1-22-1-uid, S-1-22-2-gid) until a descriptor part is
// set; a part that was set is kept with the entry. The SACL cannot be read
// (ERROR_PRIVILEGE_NOT_HELD) unless one was set.
bool GetFileSecurityW(const char16_t* path, std::uint32_t parts, void* buffer, std::uint32_t size,
                      std::uint32_t* needed);
bool SetFileSecurityW(const char16_t* path, std::uint32_t parts, const void* descriptor, std::uint32_t length);

// Volumes. A drive root is the mapped folder.
bool GetDiskFreeSpaceExW(const char16_t* path, std::uint64_t* availableToCaller, std::uint64_t* total,
                         std::uint64_t* free);
// Only on a drive root (else ERROR_DIR_NOT_ROOT); sectors are 512 bytes.
bool GetDiskFreeSpaceW(const char16_t* root, std::uint32_t* sectorsPerCluster, std::uint32_t* bytesPerSector,
                       std::uint32_t* freeClusters, std::uint32_t* totalClusters);
// Only on a drive root (else ERROR_DIR_NOT_ROOT). The file-system name is the
// host file system of the mapped folder (as the mount table names it).
bool GetVolumeInformationW(const char16_t* root, std::u16string* label, std::uint32_t* maxComponent,
                           std::uint32_t* flags, std::u16string* fileSystem);
bool GetVolumePathNameW(const char16_t* path, std::u16string* volumePath);
// The volume name of a drive root ("C:\\" or "\\?\C:\\"): "\\?\Volume{GUID}\\".
// CreateFileW opens that name without its last '\' as the volume itself,
// whose handle answers the change-journal control codes.
bool GetVolumeNameForVolumeMountPointW(const char16_t* mountPoint, std::u16string* volumeName);
std::uint32_t GetDriveTypeW(const char16_t* root);
// The device behind a drive letter ("A:"): "\\Device\\Floppy0" for a drive the
// map marks "floppy", "\\Device\\HarddiskVolumeN" for the others.
bool QueryDosDeviceW(const char16_t* drive, std::u16string* target);
// What the system's query of a drive letter's network connection answers:
// kErrorConnectionUnavail for a letter the map marks "disconnected" (a
// remembered connection that is not available), 0 otherwise.
inline constexpr std::uint32_t kErrorConnectionUnavail = 1201;
std::uint32_t DriveConnectionError(char16_t letter);
std::uint32_t GetLogicalDrives();
// Answers with the trailing '\'; 0 with the last error when the map names none.
bool GetTempPathW(std::u16string* out);
bool GetCurrentDirectoryW(std::u16string* out);

// Change notification over the host's inotify. The handle is signalled when
// the folder changes and stays so until FindNextChangeNotification.
Handle FindFirstChangeNotificationW(const char16_t* path, bool subtree, std::uint32_t filter);
bool FindNextChangeNotification(Handle change);
bool FindCloseChangeNotification(Handle change);
// Manual-reset events and waits for any of several handles (events and
// change handles), as the notification workers use them.
Handle CreateEventW(bool manualReset, bool initialState);
bool SetEvent(Handle event);
bool ResetEvent(Handle event);
std::uint32_t WaitForMultipleObjects(std::uint32_t count, const Handle* handles, std::uint32_t milliseconds);

// Backup streams. BackupRead presents a file as a sequence of stream records
// (a 20-byte header: id, attributes, 64-bit size, name size; then the name
// and the data): a file without holes gives one record of id 1 with its
// bytes, a file with holes one record of id 9 per data range (an 8-byte file
// offset, then the bytes) and, when the file ends in a hole, a last id-9
// record without bytes at the file's size. Directories and reparse points
// give an empty stream. BackupSeek skips data of the current record only.
// BackupWrite takes such records back: ids 1 and 9 are written where they
// belong (holes stay holes), other records are read past, since the host
// keeps no security data, streams or attributes of that kind. `context` is
// null at first; a call with `abort` set releases it.
inline constexpr std::uint32_t kBackupData = 1;
inline constexpr std::uint32_t kBackupSparseBlock = 9;
inline constexpr std::uint32_t kStreamSparseAttribute = 8;
bool BackupRead(Handle file, std::uint8_t* buffer, std::uint32_t size, std::uint32_t* read, bool abort,
                bool processSecurity, void** context);
bool BackupSeek(Handle file, std::uint32_t lowCount, std::uint32_t highCount, std::uint32_t* lowDone,
                std::uint32_t* highDone, void** context);
bool BackupWrite(Handle file, const std::uint8_t* buffer, std::uint32_t size, std::uint32_t* written, bool abort,
                 bool processSecurity, void** context);

// The encrypted-file raw functions. The host has no file encryption of the
// system's kind: opening answers ERROR_NOT_SUPPORTED (as a result code).
using ExportCallback = std::uint32_t (*)(const std::uint8_t* data, void* callbackContext, std::uint32_t length);
using ImportCallback = std::uint32_t (*)(std::uint8_t* data, void* callbackContext, std::uint32_t* length);
std::uint32_t OpenEncryptedFileRawW(const char16_t* path, std::uint32_t flags, void** context);
std::uint32_t ReadEncryptedFileRaw(ExportCallback callback, void* callbackContext, void* context);
std::uint32_t WriteEncryptedFileRaw(ImportCallback callback, void* callbackContext, void* context);
void CloseEncryptedFileRaw(void* context);
bool DecryptFileW(const char16_t* path, std::uint32_t reserved);

// The change journal of a volume handle: FSCTL_QUERY_USN_JOURNAL answers the
// 56-byte journal description, FSCTL_READ_USN_JOURNAL (a 40-byte request)
// the next USN and the version-2 records from the request's start USN on (all
// reasons, no waiting), FSCTL_ENUM_USN_DATA (a 24-byte request) the next
// reference and the records of the files from the request's reference on.
// Without a journal installed by a test every one answers
// ERROR_JOURNAL_NOT_ACTIVE. Records are served as the journal holds them:
// after a purge or a reset the answer simply starts later, and the reader
// finds the gap.
struct JournalEntry {
  std::uint64_t fileReference = 0;
  std::uint64_t parentReference = 0;
  std::u16string name;
  std::uint32_t reason = 0;
  std::uint32_t attributes = 0;
  std::int64_t timeStamp = 0;
};

// Test hooks.
namespace test {
// A journal on the drive with this id whose first record gets `firstUsn`.
void InstallJournal(char drive, std::uint64_t journalId, std::int64_t firstUsn);
// Appends a record and answers its USN (the USNs grow by the record lengths).
std::int64_t AppendJournal(char drive, const JournalEntry& entry);
// Drops the records below `usn`, which becomes the first and lowest valid USN.
void PurgeJournal(char drive, std::int64_t usn);
// A new journal id and no records; its USNs start past a gap.
void ResetJournal(char drive, std::uint64_t journalId);
// The files that FSCTL_ENUM_USN_DATA lists; a name of "" removes the file.
void SetJournalFile(char drive, std::uint64_t reference, std::uint64_t parent, const std::u16string& name);
// The call after the next `skip` calls of the named function fails with
// `code` (and the `times` − 1 calls after it); the skipped calls run normally.
void ForceErrorAfter(const std::string& function, std::uint32_t code, std::uint32_t skip, std::uint32_t times = 1);
// While set, BackupRead serves these stream bytes for every handle instead of
// the file's own (records as described above; data of any record is seekable).
void ScriptBackupStream(std::vector<std::uint8_t> stream);
// One BackupWrite call as it came.
struct BackupWriteCall {
  std::vector<std::uint8_t> bytes;
  bool abort = false;
  bool processSecurity = false;
};
// With `recordOnly` BackupWrite records its calls and writes nothing; without,
// it records them and writes.
void RecordBackupWrites(bool recordOnly);
std::vector<BackupWriteCall> BackupWrites();
// The next `times` calls of the named function ("ReadFile", "CreateFileW",
// ...) fail with `code` and do nothing else; times 0: every call until cleared.
void ForceError(const std::string& function, std::uint32_t code, std::uint32_t times = 1);
// WriteFile may write `bytes` more bytes in all; a write that meets the end of
// that budget writes the part that fits and fails with ERROR_DISK_FULL.
void SetWriteBudget(std::uint64_t bytes);
// WriteFile calls of more than `bytes` bytes fail with `code` (0 clears).
void FailWritesAbove(std::uint32_t bytes, std::uint32_t code);
// Number of WriteFile calls and their sizes since the last Reset.
std::vector<std::uint32_t> WriteSizes();
// Number of handles of every kind still open.
std::size_t OpenHandleCount();
// Clears every hook (not the handles).
void Reset();
}  // namespace test

}  // namespace WinFs
