// Sector 0 of an MBR disk as the model keeps it in step with the disk
// object: the boot code, the 32-bit NT disk signature (bytes 440-443) by
// which the platform tells disks apart, and the scheme code taken from the
// partition types.
#pragma once

#include <cstdint>

#include "core/common/error.h"

class stddisk;

// WriteMbrCode flags.
enum MbrCodeFlags : std::uint32_t {
  kMbrCodeTail = 1,             // template bytes 426-439
  kMbrCodeTemplateSig = 2,      // template bytes 440-443
  kMbrCodeNewSig = 4,           // a new unique signature
  kMbrCodeReservedBytes = 8,    // template bytes 444-445
  kMbrCodeGivenSig = 0x10,      // the given signature
};

// Rewrites the boot code (and the signature as the flags say) of sector 0;
// the partition entries always stay as read. True on success.
bool WriteMbrCode(const std::uint8_t* templateSector, stddisk* disk, std::uint32_t flags, std::uint32_t signature);
// The same with the reason of a failure.
Common::Error WriteMbrCodeChecked(const std::uint8_t* templateSector, stddisk* disk, std::uint32_t flags,
                                  std::uint32_t signature);
// A random signature that no other disk of the computer carries (never 0 for
// a disk online in an active computer with a table).
std::uint32_t GenerateUniqueNtSignature(stddisk* disk);
bool HasDuplicateNtSignature(stddisk* disk, std::uint32_t signature);
// Takes the signature from the engine sector buffer (sector 0 just read or
// written there); a duplicate on an MBR disk disables the disk.
Common::Error RefreshNtSignatureInt(stddisk* disk);
// Reads sector 0 and refreshes the signature (and the scheme code when asked).
Common::Error RefreshStatusInfo(stddisk* disk, bool withSchemeCode);
// Scheme code from the entries in the engine sector buffer: the first
// whole-disk type, else 0.
void UpdateSchemeCode(stddisk* disk);
// Gives a disk whose signature duplicates another's a signature of its own.
bool RegenerateNtSignature(stddisk* disk, std::uint32_t& signature);
