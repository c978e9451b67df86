// What the engine knows of each file-system kind by its number (the resizer's
// kind numbers, also the façade's and the processor's file-system type codes):
// how long a label may be, how wide the volume serial is, which family the
// kind belongs to, and which kinds may stand in for it. Every function takes
// any 32-bit value; kinds outside 0 to 23 answer 0 or false.
#pragma once

#include <cstdint>

// The longest volume label in characters; 0 when the kind has no label that
// can be set.
std::uint32_t GetFsMaxLabelLength(std::int32_t kind);
// Width of the volume serial in bytes (the meaningful bytes of a 16-byte
// volume id); 0 for none.
std::uint32_t GetFsSerialSize(std::int32_t kind);
// ext2/3/4, NTFS, FAT12/16/32, exFAT: the kinds whose cluster size can change.
bool FsKindIsExtNtfsOrFat(std::int32_t kind);
bool FsKindIsReiserExtOrHfs(std::int32_t kind);
bool FsKindIsReiserJfsExtOrVinum(std::int32_t kind);
bool FsKindIsExt(std::int32_t kind);
// FAT12/16, FAT32, exFAT.
bool FsKindIsFatFamily(std::int32_t kind);
// The kinds whose free space the engine can read.
bool IsFsTypeReadable(std::int32_t kind);
bool FsKindIsLinuxNative(std::int32_t kind);
bool FsKindIsWindowsNative(std::int32_t kind);
// Whether the offered kind may stand where the expected kind is wanted.
bool IsFsTypeCompatible(std::int32_t expected, std::int32_t offered);
