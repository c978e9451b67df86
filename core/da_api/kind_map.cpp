#include "core/da_api/kind_map.h"

#include "core/da_api/engine.h"
#include "core/da_api/resizer_seam.h"
#include "core/fdisk/holder.h"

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

bool IsLinuxNativeKind(std::uint32_t kind) { return (kind >= 1 && kind <= 6) || kind == DaFsKind::kXfs; }
bool IsNtfsFamilyKind(std::uint32_t kind) {
  return (kind >= DaFsKind::kNtfs && kind <= DaFsKind::kHpfs) || kind == DaFsKind::kExFat;
}

}  // namespace

std::uint32_t DaFsKindFromMbrType(std::uint32_t type) {
  if (!DaIsRegistered()) return 0;
  switch (type & 0xFF) {
    case kTypeFat12:
    case kTypeFat16Small:
    case kTypeFat16:
    case kTypeFat16Lba:
    case kTypeFat16Hidden12:
      return DaFsKind::kFat16;
    case kTypeNtfs:
      return DaFsKind::kNtfs;
    case kTypeFat32:
    case kTypeFat32Lba:
    case kTypeFat32Backup:
    case kTypeEfi:
      return DaFsKind::kFat32;
    case kTypeLinuxSwap:
      return DaFsKind::kLinuxSwap;
    case kTypeLinux:
      return DaFsKind::kExt2;
    case kTypeHfs:
      return DaFsKind::kHfsPlus;
    default:
      return 0;
  }
}

std::uint8_t DaMbrTypeForFsKind(std::uint32_t kind, bool lba, std::uint64_t sectors, std::uint32_t fatFlags) {
  if (!DaIsRegistered()) return 0;
  if (kind == DaFsKind::kNone) return kTypeNoFs;
  if (IsLinuxNativeKind(kind)) return kTypeLinux;
  if (kind == DaFsKind::kHfsPlus || kind == DaFsKind::kHfsx) return kTypeHfs;
  if (IsNtfsFamilyKind(kind)) return kTypeNtfs;
  if (kind == DaFsKind::kFat16) {
    if (lba) return kTypeFat16Lba;
    if (fatFlags & kFatFlag12Bit) return kTypeFat12;
    return sectors > kSmallFat16Sectors ? kTypeFat16 : kTypeFat16Small;
  }
  if (kind == DaFsKind::kFat32) return lba ? kTypeFat32Lba : kTypeFat32;
  if (kind == DaFsKind::kLinuxSwap) return kTypeLinuxSwap;
  if (kind == DaFsKind::kLvmPv) return kTypeLinuxLvm;
  return 0;
}

bool IsMbrTypeMatchingFs(std::uint32_t kind, std::uint32_t type) {
  if (!DaIsRegistered()) return false;
  const std::uint8_t t = static_cast<std::uint8_t>(type);
  if (kind == DaFsKind::kNone) return t == kTypeNoFs || FindPartitionTypeInfo(t) == nullptr;
  if (IsLinuxNativeKind(kind)) return t == kTypeLinux;
  if (kind == DaFsKind::kHfsPlus || kind == DaFsKind::kHfsx) return t == kTypeHfs;
  if (IsNtfsFamilyKind(kind)) return t == kTypeNtfs;
  if (kind == DaFsKind::kFat16) return IsFat16TypeByte(t) || t == kTypeEfi;
  if (kind == DaFsKind::kFat32) return IsFat32TypeByte(t) || t == kTypeFat32Backup || t == kTypeEfi;
  if (kind == DaFsKind::kLinuxSwap) return t == kTypeLinuxSwap;
  if (kind == DaFsKind::kLvmPv) return t == kTypeLinuxLvm;
  return false;
}

bool DaFsKindCompatible(std::uint32_t current, std::uint32_t candidate) {
  switch (current) {
    case DaFsKind::kNone:
    case DaFsKind::kReiserFs:
    case DaFsKind::kJfs:
    case DaFsKind::kExt4:
    case DaFsKind::kHfsPlus:
    case DaFsKind::kHfsx:
    case DaFsKind::kNtfs:
    case DaFsKind::kLinuxSwap:
      return candidate == current;
    case DaFsKind::kExt3:
    case DaFsKind::kExt2:
      return candidate == DaFsKind::kExt4 || candidate == DaFsKind::kExt3 || candidate == DaFsKind::kExt2;
    case DaFsKind::kFat16:
    case DaFsKind::kFat32:
      return candidate == DaFsKind::kFat16 || candidate == DaFsKind::kFat32;
    default:
      return false;
  }
}

std::size_t DaFsMaxLabelLength(std::uint32_t kind) {
  if ((kind >= DaFsKind::kReiser4 && kind <= DaFsKind::kExt2) || kind == DaFsKind::kLinuxSwap) return 16;
  if (kind == DaFsKind::kHfsPlus || kind == DaFsKind::kHfsx || (kind >= DaFsKind::kNtfs && kind <= DaFsKind::kRefs1) ||
      kind == DaFsKind::kApfs) {
    return 32;
  }
  if (kind == DaFsKind::kXfs) return 12;
  if (kind >= DaFsKind::kHpfs && kind <= DaFsKind::kFat32) return 11;
  if (kind == DaFsKind::kExFat) return 15;
  return 0;
}

bool DaIsSpecialFsType(std::uint32_t kind) {
  if (!DaIsRegistered()) return false;
  switch (kind) {
    case DaFsKind::kExt4:
    case DaFsKind::kExt3:
    case DaFsKind::kExt2:
    case DaFsKind::kNtfs:
    case DaFsKind::kRefs:
    case DaFsKind::kRefs1:
    case DaFsKind::kFat16:
    case DaFsKind::kFat32:
      return true;
    default:
      return false;
  }
}

std::uint8_t DaEffectiveMbrType(std::uint8_t storedType, const GuidBytes& gptType, std::uint64_t sectors,
                                std::uint32_t fsKind, std::uint32_t fatFlags) {
  if (storedType != 0 && !IsExtendedPartitionType(storedType)) return storedType;
  const std::uint8_t derived = DaMbrTypeForFsKind(fsKind, false, sectors, fatFlags);
  if (IsZeroGuid(gptType)) return derived;
  if (IsBasicDataTypeGuid(gptType) && derived != kTypeNoFs) return derived;
  return GptTypeToMbrType(gptType);
}

std::uint8_t DaHolderMbrType(holder* h, std::uint32_t fsKind, std::uint32_t fatFlags) {
  if (!h) return 0;
  const std::uint8_t stored = h->GetMbrType();
  if (!h->OccupiesSpace()) return stored;
  return DaEffectiveMbrType(stored, h->GetGptTypeGuid(), h->SectorCount(), fsKind, fatFlags);
}
