/*
 * Translates between MBR type bytes and file-system kinds by fixed rules, holding no state of its
 * own. DaMbrTypeForFsKind picks the byte for a kind; DaFatTypeAfterResize and DaEffectiveMbrType
 * call it when the stored byte cannot stand, and DaHolderMbrType feeds the latter from a
 * partition. The two directions are not inverses, because several kinds share one byte. Several
 * tests compare kinds by numeric range, so the order of the resizer's kind values matters here.
 */
#include "core/da_api/kind_map.h"

#include "core/da_api/engine.h"
#include "core/fdisk/holder.h"
#include "core/resizer/generic/operation.h"

namespace {

constexpr std::uint8_t kTypeNoFs = 0xBB;
constexpr std::uint8_t kTypeLinux = 0x83;
constexpr std::uint8_t kTypeHfs = 0xAF;
constexpr std::uint8_t kTypeNtfs = 0x07;
constexpr std::uint8_t kTypeFat12 = 0x01;
constexpr std::uint8_t kTypeFat16Small = 0x04;
constexpr std::uint8_t kTypeFat16 = 0x06;
constexpr std::uint8_t kTypeFat16Lba = 0x0E;
constexpr std::uint8_t kTypeFat32 = 0x0B;
constexpr std::uint8_t kTypeFat32Lba = 0x0C;
constexpr std::uint8_t kTypeLinuxSwap = 0x82;
constexpr std::uint8_t kTypeLinuxLvm = 0x8E;
constexpr std::uint8_t kTypeEfi = 0xEF;
constexpr std::uint8_t kTypeFat32Backup = 0xBC;
constexpr std::uint8_t kTypeFat16Hidden12 = 0x12;
// Lengths up to this many sectors fit the small FAT16 type.
constexpr std::uint64_t kSmallFat16Sectors = 0xFFFF;

bool IsLinuxNativeKind(std::uint32_t kind) { return (kind >= 1 && kind <= 6) || kind == resizer::kFSXFS; }
// A kind numbered between kFSNTFS and kFSHPFS gets type 0x07 through this range without being
// named; exFAT lies outside it and is tested by itself.
bool IsNtfsFamilyKind(std::uint32_t kind) {
  return (kind >= resizer::kFSNTFS && kind <= resizer::kFSHPFS) || kind == resizer::kFSExFAT;
}

}  // namespace

std::uint32_t DaFsKindFromMbrType(std::uint32_t type) {
  if (!DaIsRegistered()) return 0;
  // Only the low byte counts, so 0x10B reads as 0x0B. A shared byte gives one representative: 0x83
  // answers ext2 even for a partition that was typed from ext4 or XFS.
  switch (type & 0xFF) {
    case kTypeFat12:
    case kTypeFat16Small:
    case kTypeFat16:
    case kTypeFat16Lba:
    case kTypeFat16Hidden12:
      return resizer::kFSFAT16;
    case kTypeNtfs:
      return resizer::kFSNTFS;
    case kTypeFat32:
    case kTypeFat32Lba:
    case kTypeFat32Backup:
    case kTypeEfi:
      return resizer::kFSFAT32;
    case kTypeLinuxSwap:
      return resizer::kFSLinuxSwap;
    case kTypeLinux:
      return resizer::kFSExt2;
    case kTypeHfs:
      return resizer::kFSHFSPlus;
    default:
      return 0;
  }
}

std::uint8_t DaMbrTypeForFsKind(std::uint32_t kind, bool lba, std::uint64_t sectors, std::uint32_t fatFlags) {
  if (!DaIsRegistered()) return 0;
  if (kind == resizer::kFSNone) return kTypeNoFs;
  if (IsLinuxNativeKind(kind)) return kTypeLinux;
  if (kind == resizer::kFSHFSPlus || kind == resizer::kFSHFSX) return kTypeHfs;
  if (IsNtfsFamilyKind(kind)) return kTypeNtfs;
  if (kind == resizer::kFSFAT16) {
    // LBA outranks the FAT width: a 12-bit volume with lba set gets 0x0E, not 0x01.
    if (lba) return kTypeFat16Lba;
    if (fatFlags & kFatFlag12Bit) return kTypeFat12;
    // 65535 sectors still give 0x04, 65536 give 0x06.
    return sectors > kSmallFat16Sectors ? kTypeFat16 : kTypeFat16Small;
  }
  if (kind == resizer::kFSFAT32) return lba ? kTypeFat32Lba : kTypeFat32;
  if (kind == resizer::kFSLinuxSwap) return kTypeLinuxSwap;
  if (kind == resizer::kFSLVMPhysicalVolume) return kTypeLinuxLvm;
  return 0;
}

std::uint8_t DaFatTypeAfterResize(std::uint8_t stored, std::uint32_t kind, std::uint32_t fatFlags,
                                  std::uint64_t sectors, bool lba) {
  if (!IsFatTypeByte(stored) || (kind != resizer::kFSFAT16 && kind != resizer::kFSFAT32)) return stored;
  const int storedWidth = stored == kTypeFat12 ? 12 : IsFat32TypeByte(stored) ? 32 : 16;
  const int width = kind == resizer::kFSFAT32 ? 32 : (fatFlags & kFatFlag12Bit) ? 12 : 16;
  // An unchanged width keeps the exact byte, whatever the new length or lba says.
  if (width == storedWidth) return stored;
  // Answered here because DaMbrTypeForFsKind would return 0x0E for a 12-bit FAT with lba set.
  if (width == 12) return kTypeFat12;
  // The flags are 0 since the 12-bit case is already settled. For example, 0x0B turned into FAT16
  // with 100000 sectors and no LBA becomes 0x06.
  const std::uint8_t type = DaMbrTypeForFsKind(kind, lba || IsLbaTypeByte(stored), sectors, 0);
  // 0 comes back while the kinds are unregistered; the stored byte is then kept.
  return type != 0 ? type : stored;
}

bool IsMbrTypeMatchingFs(std::uint32_t kind, std::uint32_t type) {
  if (!DaIsRegistered()) return false;
  const std::uint8_t t = static_cast<std::uint8_t>(type);
  // A byte missing from the partition type table also counts as having no file system.
  if (kind == resizer::kFSNone) return t == kTypeNoFs || FindPartitionTypeInfo(t) == nullptr;
  if (IsLinuxNativeKind(kind)) return t == kTypeLinux;
  if (kind == resizer::kFSHFSPlus || kind == resizer::kFSHFSX) return t == kTypeHfs;
  if (IsNtfsFamilyKind(kind)) return t == kTypeNtfs;
  // Matching is wider than DaMbrTypeForFsKind: 0xEF fits both FAT kinds, though that function
  // returns it for neither.
  if (kind == resizer::kFSFAT16) return IsFat16TypeByte(t) || t == kTypeEfi;
  if (kind == resizer::kFSFAT32) return IsFat32TypeByte(t) || t == kTypeFat32Backup || t == kTypeEfi;
  if (kind == resizer::kFSLinuxSwap) return t == kTypeLinuxSwap;
  if (kind == resizer::kFSLVMPhysicalVolume) return t == kTypeLinuxLvm;
  return false;
}

// The relation is not symmetric: ext2 may become ext4, but ext4 may not become ext2. A kind left
// to the default, such as XFS, is not even compatible with itself.
bool DaFsKindCompatible(std::uint32_t current, std::uint32_t candidate) {
  switch (current) {
    case resizer::kFSNone:
    case resizer::kFSReiserFS:
    case resizer::kFSJFS:
    case resizer::kFSExt4:
    case resizer::kFSHFSPlus:
    case resizer::kFSHFSX:
    case resizer::kFSNTFS:
    case resizer::kFSLinuxSwap:
      return candidate == current;
    case resizer::kFSExt3:
    case resizer::kFSExt2:
      return candidate == resizer::kFSExt4 || candidate == resizer::kFSExt3 || candidate == resizer::kFSExt2;
    case resizer::kFSFAT16:
    case resizer::kFSFAT32:
      return candidate == resizer::kFSFAT16 || candidate == resizer::kFSFAT32;
    default:
      return false;
  }
}

std::size_t DaFsMaxLabelLength(std::uint32_t kind) {
  if ((kind >= resizer::kFSReiser4 && kind <= resizer::kFSExt2) || kind == resizer::kFSLinuxSwap) return 16;
  if (kind == resizer::kFSHFSPlus || kind == resizer::kFSHFSX || (kind >= resizer::kFSNTFS && kind <= resizer::kFSReFS1) ||
      kind == resizer::kFSAPFS) {
    return 32;
  }
  if (kind == resizer::kFSXFS) return 12;
  // HPFS shares its type byte with NTFS but takes the FAT label limit, as it starts this range.
  if (kind >= resizer::kFSHPFS && kind <= resizer::kFSFAT32) return 11;
  if (kind == resizer::kFSExFAT) return 15;
  return 0;
}

bool DaIsSpecialFsType(std::uint32_t kind) {
  if (!DaIsRegistered()) return false;
  switch (kind) {
    case resizer::kFSExt4:
    case resizer::kFSExt3:
    case resizer::kFSExt2:
    case resizer::kFSNTFS:
    case resizer::kFSReFS:
    case resizer::kFSReFS1:
    case resizer::kFSFAT16:
    case resizer::kFSFAT32:
      return true;
    default:
      return false;
  }
}

std::uint8_t DaEffectiveMbrType(std::uint8_t storedType, const GuidBytes& gptType, std::uint64_t sectors,
                                std::uint32_t fsKind, std::uint32_t fatFlags) {
  if (storedType != 0 && !IsExtendedPartitionType(storedType)) return storedType;
  // Derived without LBA, so FAT32 yields 0x0B here, never 0x0C.
  const std::uint8_t derived = DaMbrTypeForFsKind(fsKind, false, sectors, fatFlags);
  if (IsZeroGuid(gptType)) return derived;
  // With basic data and FAT32 the result is 0x0B; without a file system the GPT type decides
  // instead.
  if (IsBasicDataTypeGuid(gptType) && derived != kTypeNoFs) return derived;
  return GptTypeToMbrType(gptType);
}

std::uint8_t DaHolderMbrType(holder* h, std::uint32_t fsKind, std::uint32_t fatFlags) {
  if (!h) return 0;
  const std::uint8_t stored = h->GetMbrType();
  // A holder that occupies no space reports its raw byte, even when that is empty or extended.
  if (!h->OccupiesSpace()) return stored;
  return DaEffectiveMbrType(stored, h->GetGptTypeGuid(), h->SectorCount(), fsKind, fatFlags);
}
