// The vocabulary of named-variable keys. Every key is writable (access 0);
// bags are keyed by the name alone, so keys are compared by name, never by
// object identity. Value types and meanings are listed where each key is used.
#pragma once

#include "core/include/fdisk/ver2/named_vars.h"

namespace Fdisk::Keys {

using Fdisk::NamedVars::VarKey;

// Object ids and operation switches.
inline const VarKey kComputerID{"ComputerID", 0};
// Since the name is a std::string, the key is built by run-time initialization: it cannot be a
// case label or template argument. `inline` keeps it one object however many files include the
// header.
inline const VarKey kStageID{"StageID", 0};
// If an id is stored as ULong, Get<std::uint32_t> throws even though ULong converts to it, because
// As compares typeid before any conversion could apply.
inline const VarKey kDiskID{"DiskID", 0};
inline const VarKey kDiskGroupID{"DiskGroupID", 0};
inline const VarKey kVolumeID{"VolumeID", 0};
// A different name from kPortionBareName: a bag that holds only "portion" answers false to
// Has(kPortionID), so code passing the id on must pick the name its reader looks up.
inline const VarKey kPortionID{"PortionID", 0};
inline const VarKey kDriverID{"DriverID", 0};
// Copying a bag clones each value with its own copy constructor. If a raw pointer is stored, both
// bags point at one object and neither owns it, so the object must outlive them.
inline const VarKey kPSDriverFactory{"PSDriverFactory", 0};
inline const VarKey kRealOperation{"RealOperation", 0};
inline const VarKey kRemoveCleanup{"RemoveCleanup", 0};

// Disk properties.
inline const VarKey kAdvancedLocus{"AdvancedLocus", 0};
// The text has an underscore that the constant lacks; a lookup by the literal "BIOSNUMBER" finds
// nothing.
inline const VarKey kBIOSNUMBER{"BIOS_NUMBER", 0};
// The 0 matters only when Set creates the variable. One already made read-only under this name
// stays so, and Set returns the refusal without throwing, so check its result.
inline const VarKey kCorrupted{"Corrupted", 0};
inline const VarKey kEmulated{"Emulated", 0};
inline const VarKey kHDInterfaceBus{"HDInterfaceBus", 0};
inline const VarKey kHDInterfaceHost{"HDInterfaceHost", 0};
inline const VarKey kHDInterfaceTarget{"HDInterfaceTarget", 0};
inline const VarKey kHDInterfaceType{"HDInterfaceType", 0};
inline const VarKey kHWSerialNumber{"HWSerialNumber", 0};
inline const VarKey kMajor{"Major", 0};
inline const VarKey kMinor{"Minor", 0};
// Wrap a quoted literal in std::string before calling Set: otherwise T is deduced as a character
// array, which VarT cannot initialize.
inline const VarKey kModel{"Model", 0};
inline const VarKey kNtSerial{"NtSerial", 0};
inline const VarKey kOrdinal{"Ordinal", 0};
inline const VarKey kPhysicalName{"PhysicalName", 0};
inline const VarKey kSectorSize{"SectorSize", 0};

// Disk number.
inline const VarKey kDiskNumber{"DiskNumber", 0};

// Classic disk list.
inline const VarKey kOldDiskList{"OldDiskList", 0};

// Software RAID plexes.
inline const VarKey kChunkSize{"ChunkSize", 0};
inline const VarKey kComposite{"Composite", 0};
inline const VarKey kLayoutName{"LayoutName", 0};
inline const VarKey kPlexStatus{"PlexStatus", 0};
inline const VarKey kPlexTypeName{"PlexTypeName", 0};
inline const VarKey kVolumeStatus{"VolumeStatus", 0};

// Dynamic-disk operations.
inline const VarKey kAddMirror{"AddMirror", 0};
inline const VarKey kAutoStrategy{"AutoStrategy", 0};
inline const VarKey kAutomaticAlign{"AutomaticAlign", 0};
inline const VarKey kAutomaticLayout{"AutomaticLayout", 0};
inline const VarKey kBreakMirror{"BreakMirror", 0};
inline const VarKey kDriveHint{"DriveHint", 0};
inline const VarKey kForceRawMode{"ForceRawMode", 0};
inline const VarKey kGroupGuid{"GroupGuid", 0};
inline const VarKey kImportForeign{"ImportForeign", 0};
inline const VarKey kInitWindowsLdm{"InitWindowsLdm", 0};
inline const VarKey kLdmLuid{"LdmLuid", 0};
inline const VarKey kModifyVolumeType{"ModifyVolumeType", 0};
inline const VarKey kNumberOfMirrors{"NumberOfMirrors", 0};
inline const VarKey kOpRequest{"OpRequest", 0};
inline const VarKey kPlexIndex{"PlexIndex", 0};
inline const VarKey kPrimaryGroupGuid{"PrimaryGroupGuid", 0};
inline const VarKey kPrimaryGroupName{"PrimaryGroupName", 0};
inline const VarKey kReactivateVolume{"ReactivateVolume", 0};
inline const VarKey kRemoveMirror{"RemoveMirror", 0};
inline const VarKey kReplaceColumn{"ReplaceColumn", 0};
inline const VarKey kRetainingVolume{"RetainingVolume", 0};
inline const VarKey kStripeIndex{"StripeIndex", 0};
inline const VarKey kStripeSize{"StripeSize", 0};
inline const VarKey kType{"Type", 0};
inline const VarKey kVolumeSize{"VolumeSize", 0};
// If an enumeration is stored here, it must be read as that same enumeration; Get<int> is refused
// even when the underlying type is int.
inline const VarKey kVolumeType{"VolumeType", 0};
inline const VarKey kWindowsLdm{"WindowsLdm", 0};

// Partition parameters.
inline const VarKey kActiveBootStatus{"ActiveBootStatus", 0};
inline const VarKey kBeginAligned{"BeginAligned", 0};
inline const VarKey kEndAligned{"EndAligned", 0};
inline const VarKey kHiddenFlag{"HiddenFlag", 0};
inline const VarKey kPrimaryFlag{"PrimaryFlag", 0};
// The argument's type decides what is stored: Set(kSize, 5) makes an int, so
// Get<std::uint64_t>(kSize) then throws although 5 would fit.
inline const VarKey kSize{"Size", 0};
inline const VarKey kStart{"Start", 0};

// GPT partition parameters.
inline const VarKey kFlagPartitionAsHardwarePart{"FlagPartitionAsHardwarePart", 0};
inline const VarKey kFriendlyName{"FriendlyName", 0};
inline const VarKey kIndex{"Index", 0};
inline const VarKey kPartitionType{"PartitionType", 0};

// Scheme kinds.
inline const VarKey kApplePS{"ApplePS", 0};
// Scheme names do not exclude each other: setting this one leaves kMbrPS in place, and the bag has
// no erase, so a reused bag can hold both.
inline const VarKey kGptPS{"GptPS", 0};
inline const VarKey kLdmPS{"LdmPS", 0};
inline const VarKey kMbrPS{"MbrPS", 0};
inline const VarKey kMdPS{"MdPS", 0};
inline const VarKey kRawPS{"RawPS", 0};
inline const VarKey kSFPS{"SFPS", 0};
inline const VarKey kUnsupPS{"UnsupPS", 0};

// File-system format parameters and information.
inline const VarKey kBadBlockCount{"BadBlockCount", 0};
inline const VarKey kBlockCount{"BlockCount", 0};
inline const VarKey kBlockDeviceCount{"BlockDeviceCount", 0};
inline const VarKey kBlockSize{"BlockSize", 0};
inline const VarKey kBytesPerInode{"BytesPerInode", 0};
inline const VarKey kCallback{"Callback", 0};
inline const VarKey kCharDeviceCount{"CharDeviceCount", 0};
inline const VarKey kDirectoriesCount{"DirectoriesCount", 0};
inline const VarKey kDisableFitting{"DisableFitting", 0};
inline const VarKey kDoNotFixGeometry{"DoNotFixGeometry", 0};
inline const VarKey kEnable64KClusters{"Enable64KClusters", 0};
inline const VarKey kError{"Error", 0};
inline const VarKey kExtPartitionStart{"ExtPartitionStart", 0};
inline const VarKey kFATCount{"FATCount", 0};
inline const VarKey kFATSize{"FATSize", 0};
inline const VarKey kFS{"FS", 0};
inline const VarKey kFSOptions{"FSOptions", 0};
// Stored independently of kFSOptions; the bag never combines the two, so either may be present
// alone.
inline const VarKey kFSOptionsMask{"FSOptionsMask", 0};
// The letters must match exactly. A value set under "FSSize" is a different variable, and
// GetOrDefault with this key would silently return its fallback.
inline const VarKey kFSSzie{"FSSzie", 0};
inline const VarKey kFSType{"FSType", 0};
// Entries() walks names by character code, not in the order declared here: "FSType" comes before
// "FifoCount" because 'S' sorts before 'i'.
inline const VarKey kFifoCount{"FifoCount", 0};
inline const VarKey kFilesCount{"FilesCount", 0};
inline const VarKey kFreeBlockCount{"FreeBlockCount", 0};
inline const VarKey kFreeInodeCount{"FreeInodeCount", 0};
inline const VarKey kHardLinkCount{"HardLinkCount", 0};
inline const VarKey kInodeCount{"InodeCount", 0};
inline const VarKey kInodeSize{"InodeSize", 0};
inline const VarKey kJournalSize{"JournalSize", 0};
inline const VarKey kMergeDirName{"MergeDirName", 0};
inline const VarKey kMinimizeSize{"MinimizeSize", 0};
inline const VarKey kNewSerialNumber{"NewSerialNumber", 0};
inline const VarKey kReservedSectors{"ReservedSectors", 0};
inline const VarKey kRootSize{"RootSize", 0};
inline const VarKey kSafeShrinkSize{"SafeShrinkSize", 0};
// Separate from kNewSerialNumber, kHWSerialNumber and kNtSerial: setting one leaves the others
// unchanged.
inline const VarKey kSerialNumber{"SerialNumber", 0};
inline const VarKey kSetVolumeLabel{"SetVolumeLabel", 0};
inline const VarKey kSocketCount{"SocketCount", 0};
inline const VarKey kSymLinkCount{"SymLinkCount", 0};
inline const VarKey kUsedRootEntries{"UsedRootEntries", 0};
inline const VarKey kUsefulInformation{"UsefulInformation", 0};
inline const VarKey kVolumeLabel{"VolumeLabel", 0};
// Set replaces the value and its type. Reading a std::uint16_t 7 and storing value + 1 leaves an
// int 8, which Get<std::uint16_t> then refuses; cast the sum back first.
inline const VarKey kWriteCounter{"WriteCounter", 0};

// The bare name under which the change request passes the portion id on.
inline constexpr const char* kPortionBareName = "portion";

}  // namespace Fdisk::Keys
