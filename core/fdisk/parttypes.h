// Partition-type vocabularies: MBR type bytes with their names and GPT type
// GUIDs, with the conversions and family tests the holders use.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// A GUID in its on-disk byte order (first three groups little-endian).
using GuidBytes = std::array<std::uint8_t, 16>;

// Parses "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" (either letter case).
std::optional<GuidBytes> ParseGuidText(std::string_view text);
// Upper-case text form of a GUID.
std::string GuidText(const GuidBytes& guid);

// Entries of the partition-type GUID table that the model tests by name.
enum PartitionTypeGuidIndex : int {
  kGuidCellarium = 1,
  kGuidAppleApfs = 2,
  kGuidAppleBoot = 3,
  kGuidAppleCoreStorage = 4,
  kGuidAppleHfs = 5,
  kGuidAppleLabel = 6,
  kGuidAppleRaid = 7,
  kGuidAppleRaidOffline = 8,
  kGuidAppleTvRecovery = 9,
  kGuidAppleUfs = 10,
  kGuidBiosBoot = 11,
  kGuidEfiSystem = 12,
  kGuidFreeBsdBoot = 13,
  kGuidFreeBsdData = 14,
  kGuidFreeBsdSwap = 15,
  kGuidFreeBsdUfs = 16,
  kGuidFreeBsdVinum = 17,
  kGuidFreeBsdZfs = 18,
  kGuidHpuxData = 19,
  kGuidHpuxService = 20,
  kGuidIbmGpfs = 21,
  kGuidLdmData = 22,
  kGuidLdmMetadata = 23,
  kGuidMbrScheme = 24,
  kGuidLinuxData = 25,
  kGuidLinuxLvm = 26,
  kGuidLinuxRaid = 27,
  kGuidLinuxReserved = 28,
  kGuidLinuxSwap = 29,
  kGuidClusterMetadata = 30,
  kGuidBasicData = 31,
  kGuidIntelRapidStart = 32,
  kGuidMsReserved = 33,
  kGuidMsShadowCopy = 34,
  kGuidStorageSpaces = 35,
  kGuidNetBsdConcat = 36,
  kGuidNetBsdEncrypted = 37,
  kGuidNetBsdFfs = 38,
  kGuidNetBsdLfs = 39,
  kGuidNetBsdRaid = 40,
  kGuidNetBsdSwap = 41,
  kGuidSolarisBackup = 42,
  kGuidSolarisBoot = 43,
  kGuidSolarisAltSector = 44,
  kGuidSolarisHome = 45,
  kGuidSolarisReserved1 = 46,
  kGuidSolarisReserved2 = 47,
  kGuidSolarisReserved3 = 48,
  kGuidSolarisReserved4 = 49,
  kGuidSolarisReserved5 = 50,
  kGuidSolarisRoot = 51,
  kGuidSolarisSwap = 52,
  kGuidSolarisUsr = 53,
  kGuidSolarisVar = 54,
  kGuidUntested55 = 55,
  kGuidWindowsRecovery = 56,
  kGuidAppleZfs = 57,
};
inline constexpr int kPartitionTypeGuidCount = 57;

// Entry n (1-based) of the partition-type GUID table.
const GuidBytes& PartitionTypeGuid(int index);

std::uint8_t GptTypeToMbrType(const GuidBytes& guid);
const GuidBytes& MbrTypeToGptType(std::uint8_t type);

bool IsZeroGuid(const GuidBytes& guid);
bool IsBasicDataTypeGuid(const GuidBytes& guid);
bool IsLdmDataTypeGuid(const GuidBytes& guid);
bool IsMsReservedTypeGuid(const GuidBytes& guid);
bool IsLdmMetadataOrReservedTypeGuid(const GuidBytes& guid);
bool IsLdmDataOrSpacesTypeGuid(const GuidBytes& guid);
bool IsOrdinaryGptType(const GuidBytes& guid);

// MBR type-byte families (only the low 8 bits of the argument count).
bool IsExtendedPartitionType(std::uint32_t type);
bool IsFat16TypeByte(std::uint32_t type);
bool IsChsFat16TypeByte(std::uint32_t type);
bool IsFat32TypeByte(std::uint32_t type);
bool IsFatTypeByte(std::uint32_t type);
bool IsLbaTypeByte(std::uint32_t type);
bool IsDosTypeByte(std::uint32_t type);
bool IsFatOrNtfsTypeByte(std::uint32_t type);
bool IsWholeDiskTypeByte(std::uint32_t type);
bool IsDynamicOrProtectiveType(std::uint32_t type);
bool SameFatFamily(std::uint8_t a, std::uint8_t b);
bool IsMovableTypeByte(std::uint8_t type, bool strict);

// Name of an MBR type byte, or null.
const char* FindPartitionTypeInfo(std::uint8_t type);
// The Apple partition-map type names (32-byte fields, zero-padded).
inline constexpr int kApplePartitionTypeNameCount = 16;
const char (*ApplePartitionTypeNames())[32];
