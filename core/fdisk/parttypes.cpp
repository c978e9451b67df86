/*
 * Translates between the two ways a partition's type is recorded, the one-byte MBR type and the
 * 16-byte GPT type GUID, and sorts types into families for the rest of the disk code. GUIDs are
 * kept as text and converted into a shared table on first use; lookups and GUID tests then compare
 * against that table by entry number. The mappings between bytes and GUIDs are many-to-one in both
 * directions, so a type sent there and back may come out as another of its family. The byte
 * predicates need no table and work from short literal lists. Nothing here changes after the table
 * is built, so the calls can come in any order.
 */
#include "core/fdisk/parttypes.h"

#include <cstring>

namespace {

// The partition-type GUID table in text form, converted once on first use.
constexpr const char* kTypeGuidTexts[kPartitionTypeGuidCount] = {
    "0311FC50-01CA-4725-AD77-9ADBB20ACE98",  // 1 the Cellarium partition (the protected backup partition that the system keeps on a disk; MBR type name "Corvane Cellarium")
    "7C3457EF-0000-11AA-AA11-00306543ECAC",  // 2 Apple APFS container
    "426F6F74-0000-11AA-AA11-00306543ECAC",  // 3 Apple boot (recovery)
    "53746F72-6167-11AA-AA11-00306543ECAC",  // 4 Apple Core Storage
    "48465300-0000-11AA-AA11-00306543ECAC",  // 5 Apple HFS/HFS+
    "4C616265-6C00-11AA-AA11-00306543ECAC",  // 6 Apple label
    "52414944-0000-11AA-AA11-00306543ECAC",  // 7 Apple RAID
    "52414944-5F4F-11AA-AA11-00306543ECAC",  // 8 Apple RAID, offline
    "5265636F-7665-11AA-AA11-00306543ECAC",  // 9 Apple TV recovery
    "55465300-0000-11AA-AA11-00306543ECAC",  // 10 Apple UFS
    "21686148-6449-6E6F-744E-656564454649",  // 11 BIOS boot partition
    "C12A7328-F81F-11D2-BA4B-00A0C93EC93B",  // 12 EFI system partition
    "83BD6B9D-7F41-11DC-BE0B-001560B84F0F",  // 13 FreeBSD boot
    "516E7CB4-6ECF-11D6-8FF8-00022D09712B",  // 14 FreeBSD data
    "516E7CB5-6ECF-11D6-8FF8-00022D09712B",  // 15 FreeBSD swap
    "516E7CB6-6ECF-11D6-8FF8-00022D09712B",  // 16 FreeBSD UFS
    "516E7CB8-6ECF-11D6-8FF8-00022D09712B",  // 17 FreeBSD Vinum
    "516E7CBA-6ECF-11D6-8FF8-00022D09712B",  // 18 FreeBSD ZFS
    "75894C1E-3AEB-11D3-B7C1-7B03A0000000",  // 19 HP-UX data
    "E2A1E728-32E3-11D6-A682-7B03A0000000",  // 20 HP-UX service
    "37AFFC90-EF7D-4e96-91C3-2D7AE055B174",  // 21 IBM GPFS
    "AF9B60A0-1431-4F62-BC68-3311714A69AD",  // 22 Windows LDM data
    "5808C8AA-7E8F-42E0-85D2-E1E90434CFB3",  // 23 Windows LDM metadata
    "024DEE41-33E7-11D3-9D69-0008C781F39F",  // 24 MBR partition scheme
    "0FC63DAF-8483-4772-8E79-3D69D8477DE4",  // 25 Linux file-system data
    "E6D6D379-F507-44C2-A23C-238F2A3DF928",  // 26 Linux LVM
    "A19D880F-05FC-4D3B-A006-743F0F84911E",  // 27 Linux RAID
    "8DA63339-0007-60C0-C436-083AC8230908",  // 28 Linux reserved
    "0657FD6D-A4AB-43C4-84E5-0933C84B4F4F",  // 29 Linux swap
    "DB97DBA9-0840-4BAE-97F0-FFB9A327C7E1",  // 30 Windows cluster metadata
    "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7",  // 31 Microsoft basic data
    "D3BFE2DE-3DAF-11DF-BA40-E3A556D89593",  // 32 Intel Rapid Start
    "E3C9E316-0B5C-4DB8-817D-F92DF00215AE",  // 33 Microsoft reserved
    "CADDEBF1-4400-4DE8-B103-12117DCF3CCF",  // 34 Microsoft shadow copy
    "E75CAF8F-F680-4CEE-AFA3-B001E56EFC2D",  // 35 Windows Storage Spaces
    "2DB519C4-B10F-11DC-B99B-0019D1879648",  // 36 NetBSD concatenated
    "2DB519EC-B10F-11DC-B99B-0019D1879648",  // 37 NetBSD encrypted
    "49F48D5A-B10E-11DC-B99B-0019D1879648",  // 38 NetBSD FFS
    "49F48D82-B10E-11DC-B99B-0019D1879648",  // 39 NetBSD LFS
    "49F48DAA-B10E-11DC-B99B-0019D1879648",  // 40 NetBSD RAID
    "49F48D32-B10E-11DC-B99B-0019D1879648",  // 41 NetBSD swap
    "6A8B642B-1DD2-11B2-99A6-080020736631",  // 42 Solaris backup
    "6A82CB45-1DD2-11B2-99A6-080020736631",  // 43 Solaris boot
    "6A9283A5-1DD2-11B2-99A6-080020736631",  // 44 Solaris alternate sector
    "6A90BA39-1DD2-11B2-99A6-080020736631",  // 45 Solaris /home
    "6A8D2AC7-1DD2-11B2-99A6-080020736631",  // 46 Solaris reserved
    "6A945A3B-1DD2-11B2-99A6-080020736631",  // 47 Solaris reserved
    "6A96237F-1DD2-11B2-99A6-080020736631",  // 48 Solaris reserved
    "6A9630D1-1DD2-11B2-99A6-080020736631",  // 49 Solaris reserved
    "6A980767-1DD2-11B2-99A6-080020736631",  // 50 Solaris reserved
    "6A85CF4D-1DD2-11B2-99A6-080020736631",  // 51 Solaris root
    "6A87C46F-1DD2-11B2-99A6-080020736631",  // 52 Solaris swap
    "6A898CC3-1DD2-11B2-99A6-080020736631",  // 53 Solaris /usr
    "6A8EF2E9-1DD2-11B2-99A6-080020736631",  // 54 Solaris /var
    "873A3810-C9A2-4126-BF34-9700169D9732",  // 55 carried in the table; no operation of the system tests it
    "DE94BBA4-06D1-4D40-A16A-BFD50179D6AC",  // 56 Windows recovery environment
    "6A898CC3-1DD2-11B2-99A6-080020736631",  // 57 Apple ZFS (the same value as entry 53)
};

// One row of the name table. The name points to a string literal, so a pointer handed out by
// FindPartitionTypeInfo stays valid and must not be freed.
struct TypeName {
  std::uint8_t type;
  const char* name;
};

// Names of the MBR type bytes in ascending order; 0xFF ends the table.
constexpr TypeName kMbrTypeNames[] = {
    {0x00, "Unused"},
    {0x01, "FAT12"},
    {0x02, "Xenix root"},
    {0x03, "Xenix /usr"},
    {0x04, "FAT16 (<32M)"},
    {0x05, "Extended"},
    {0x06, "FAT16"},
    {0x07, "NTFS, HPFS"},
    {0x08, "AIX Boot"},
    {0x09, "AIX Data"},
    {0x0A, "OS/2 BootManager"},
    {0x0B, "FAT32"},
    {0x0C, "FAT32 LBA"},
    {0x0E, "FAT16 LBA"},
    {0x0F, "Extended LBA"},
    {0x10, "Opus"},
    {0x11, "Hidden FAT12"},
    {0x12, "Compaq Setup"},
    {0x13, "B-TRON"},
    {0x14, "Hidden FAT16 (<32M)"},
    {0x16, "Hidden FAT16"},
    {0x17, "Hidden NTFS, HPFS"},
    {0x18, "AST WinSwap"},
    {0x19, "Photon"},
    {0x1B, "Hidden FAT32"},
    {0x1C, "Hidden FAT32 LBA"},
    {0x1E, "Hidden FAT16 LBA"},
    {0x20, "OFS1"},
    {0x21, "Oxygen FS"},
    {0x22, "Oxygen EPT"},
    {0x24, "NEC DOS"},
    {0x27, "Windows RE Hidden, PQ, MirOS"},
    {0x2A, "AtheOS"},
    {0x2B, "SyllableSecure"},
    {0x32, "NOS"},
    {0x35, "OS/2 JFS"},
    {0x38, "Theos 3.x"},
    {0x39, "Theos 4.x spanned, Plan 9"},
    {0x3A, "Theos 4.x 4G"},
    {0x3B, "Theos 4.x extended"},
    {0x3C, "PartitionMagic"},
    {0x3D, "Hidden NetWare"},
    {0x40, "Venix, PICK"},
    {0x41, "Minix, PersonalRisc Boot"},
    {0x42, "LDM, SFS, LinuxSwp/DR-DOS"},
    {0x43, "LinuxNat/DR-DOS"},
    {0x44, "Roxio GoBack"},
    {0x45, "Eumel/Ergos 45h, Boot-US"},
    {0x46, "Eumel/Ergos 46h"},
    {0x47, "Eumel/Ergos 47h"},
    {0x48, "Eumel/Ergos 48h"},
    {0x4A, "ALFS/THIN, AdaOS Aquila"},
    {0x4C, "Oberon"},
    {0x4D, "QNX 4.x first"},
    {0x4E, "QNX 4.x second"},
    {0x4F, "QNX 4.x third, Oberon"},
    {0x50, "DM R/O, Lynx RTOS, Oberon"},
    {0x51, "DM6 Aux1, DM R/W, Novell"},
    {0x52, "CP/M, Microport System V"},
    {0x53, "DM6 Aux3"},
    {0x54, "Ontrack DDO"},
    {0x55, "EZ-BIOS"},
    {0x56, "GoldenBow VFeature"},
    {0x57, "DrivePro, VNDI"},
    {0x5C, "Priam EDisk"},
    {0x61, "SpeedStor"},
    {0x63, "Unix"},
    {0x64, "NetWare 2.x, PC-ARMOUR"},
    {0x65, "NetWare 3.x+"},
    {0x66, "NetWare SMS"},
    {0x67, "Novell 67h"},
    {0x68, "Novell 68h"},
    {0x69, "Novell 69h"},
    {0x70, "DiskSecure Multi-Boot"},
    {0x72, "V7/x86"},
    {0x74, "Scramdisk"},
    {0x75, "PC/IX"},
    {0x77, "M2FS/M2CS, VNDI"},
    {0x78, "XOSL"},
    {0x7E, "Linux VSF Public area"},
    {0x7F, "Linux VSF Metadata"},
    {0x80, "MINIX 1.1-1.4a"},
    {0x81, "MINIX 1.4b+, ADM"},
    {0x82, "Linux swap, Solaris"},
    {0x83, "Linux native"},
    {0x84, "Hibernation, OS/2 C: Hidden"},
    {0x85, "Linux extended"},
    {0x86, "FAT16 volume set"},
    {0x87, "NTFS volume set"},
    {0x88, "Linux plaintext table"},
    {0x8A, "AiR-BOOT"},
    {0x8B, "FAT32 FT"},
    {0x8C, "FAT32 LBA FT"},
    {0x8D, "Free FDISK FAT12"},
    {0x8E, "Linux LVM"},
    {0x90, "Free FDISK FAT16 (<32M)"},
    {0x91, "Free FDISK extended"},
    {0x92, "Free FDISK FAT16"},
    {0x93, "Amoeba native, Hidden Linux"},
    {0x94, "Amoeba BBT"},
    {0x95, "MIT EXOPC"},
    {0x96, "CHRP ISO-9660"},
    {0x97, "Free FDISK FAT32"},
    {0x98, "Free FDISK FAT32 LBA"},
    {0x99, "DCE376"},
    {0x9A, "Free FDISK FAT16 LBA"},
    {0x9B, "Free FDISK extended LBA"},
    {0x9E, "ForthOS"},
    {0x9F, "BSDI"},
    {0xA0, "Laptop hibernation"},
    {0xA1, "NEC hibernation"},
    {0xA5, "FreeBSD, BSD/386"},
    {0xA6, "OpenBSD"},
    {0xA7, "NEXTSTEP"},
    {0xA8, "Apple UFS"},
    {0xA9, "NetBSD"},
    {0xAA, "Olivetti service"},
    {0xAB, "Apple Boot, GO! OS"},
    {0xAE, "ShagOS native"},
    {0xAF, "Apple HFS/HFS+, ShagOS swap"},
    {0xB0, "BootStar Dummy"},
    {0xB7, "BSDI old native"},
    {0xB8, "BSDI old swap"},
    {0xBB, "Corvane hidden"},
    {0xBC, "Corvane Cellarium"},
    {0xBE, "Solaris 8 boot"},
    {0xBF, "New Solaris x86"},
    {0xC0, "CTOS, REAL/32 small, NTFT"},
    {0xC1, "DR-DOS FAT12"},
    {0xC2, "Hidden Linux swap"},
    {0xC3, "Hidden Linux native"},
    {0xC4, "DR-DOS FAT16 (<32M)"},
    {0xC6, "DR-DOS FAT16, FAT16 set corrupted"},
    {0xC7, "Syrinx boot, NTFS set corrupted"},
    {0xCB, "DR-DOS FAT32"},
    {0xCC, "DR-DOS FAT32 LBA"},
    {0xCD, "CTOS memdump"},
    {0xCE, "DR-DOS FAT16 LBA"},
    {0xCF, "DR-DOS EXT"},
    {0xD0, "REAL/32 big"},
    {0xD1, "Multiuser DOS FAT12"},
    {0xD4, "Multiuser DOS FAT16 (<32M)"},
    {0xD5, "Multiuser DOS extended"},
    {0xD6, "Multiuser DOS FAT16"},
    {0xD8, "CP/M-86"},
    {0xDA, "Non-FS, Powercopy"},
    {0xDB, "Concurrent DOS, CTOS"},
    {0xDD, "Hidden CTOS memdump"},
    {0xDE, "DELL Server utilities"},
    {0xDF, "DG/UX, BootIt"},
    {0xE0, "ST AVFS"},
    {0xE1, "SpeedStor FAT12"},
    {0xE3, "SpeedStor R/O"},
    {0xE4, "SpeedStor FAT16"},
    {0xE5, "Tandy"},
    {0xE7, "Storage Spaces"},
    {0xE8, "LUKS"},
    {0xEB, "BeOS"},
    {0xEC, "SkyOS SkyFS"},
    {0xED, "BootIt EMBR"},
    {0xEE, "GPT"},
    {0xEF, "EFI"},
    {0xF0, "Linux/PA-RISC boot"},
    {0xF1, "StorageDimensions"},
    {0xF2, "DOS Secondary"},
    {0xF4, "SpeedStor large, Prologue single"},
    {0xF5, "Prologue multi"},
    {0xF7, "DDRdrive"},
    {0xF9, "pCache"},
    {0xFA, "Bochs"},
    {0xFB, "VMware VMFS"},
    {0xFC, "VMware Diagnostic"},
    {0xFD, "Linux raid"},
    {0xFE, "SpeedStor (>1024), LanStep, PS/2 IML"},
    {0xFF, "Xenix BBT"},
};

// Each name sits in a fixed slot of 32 bytes padded with zeros, so a name may have at most 31
// characters before its terminator; a longer literal does not compile.
constexpr char kAppleNames[kApplePartitionTypeNameCount][32] = {
    "Apple_Bootstrap", "Apple_Driver43", "Apple_Driver43_CD", "Apple_Driver", "Apple_Driver_ATA",
    "Apple_Driver_ATAPI", "Apple_Free", "Apple_FWDriver", "Apple_HFS", "Apple_MFS", "Apple_partition_map",
    "Apple_Patches", "Apple_PRODOS", "Apple_scratch", "Apple_Unix_SVR2", "Apple_Void"};

// The function-local static is built by the first caller, exactly once even with several threads,
// and does not depend on the order in which other files' globals are initialised. The returned
// reference stays valid until static objects are destroyed at exit.
const std::array<GuidBytes, kPartitionTypeGuidCount + 1>& Table() {
  // Index 0 is the zero GUID; a text that failed to convert stays zero.
  static const std::array<GuidBytes, kPartitionTypeGuidCount + 1> table = [] {
    std::array<GuidBytes, kPartitionTypeGuidCount + 1> t{};
    for (int i = 0; i < kPartitionTypeGuidCount; ++i) {
      // Shifted by one to match the numbering in the text table: the first text, at i = 0, becomes
      // entry 1. Inserting a text in the middle would renumber all that follow it.
      if (auto g = ParseGuidText(kTypeGuidTexts[i])) t[i + 1] = *g;
    }
    return t;
  }();
  return table;
}

// The index is not range-checked here, unlike in PartitionTypeGuid, so pass only valid entry
// numbers. For entries that share a value, such as 53 and 57, the answer is the same whichever is
// asked.
bool Is(const GuidBytes& guid, int index) { return guid == Table()[index]; }

// Takes both cases because the table has lower-case digits too, as in entry 21. The result -1
// marks a character that is no digit, since 0 is a valid value.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only the low byte of the type counts: 0x107 is treated as 0x07. The byte predicates below
// inherit this, so callers may pass a wider value whose upper bits hold something else.
bool Low(std::uint32_t type, std::initializer_list<std::uint8_t> set) {
  const auto b = static_cast<std::uint8_t>(type);
  for (std::uint8_t s : set) {
    if (s == b) return true;
  }
  return false;
}

}  // namespace

// Accepts just the plain 36-character form, without braces or spaces. The length is tested first,
// which makes the fixed dash positions safe to index; a wrong length, a misplaced dash or a
// non-hex character gives nullopt.
std::optional<GuidBytes> ParseGuidText(std::string_view text) {
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') {
    return std::nullopt;
  }
  std::uint8_t raw[16];
  int n = 0;
  // Each pass takes two digits, the extra ++i below stepping over the second. Every group between
  // dashes has an even number of digits, so a pair never straddles a dash, the last pair is at 34
  // and 35, and the 32 digits fill raw exactly.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) continue;
    const int hi = HexValue(text[i]);
    const int lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "C1" hi is 12 and lo is 1, giving 0xC1.
    raw[n++] = static_cast<std::uint8_t>(hi << 4 | lo);
    ++i;
  }
  // The first three groups are stored little-endian.
  return GuidBytes{raw[3], raw[2], raw[1], raw[0], raw[5], raw[4], raw[7], raw[6],
                   raw[8], raw[9], raw[10], raw[11], raw[12], raw[13], raw[14], raw[15]};
}

// The inverse of ParseGuidText, except that digits come out in upper case: a text with "4e96"
// returns as "4E96". Compare GUIDs as bytes, or texts without regard to case.
std::string GuidText(const GuidBytes& g) {
  static const char* const kHex = "0123456789ABCDEF";
  // Undoes the little-endian storage of the first three groups. A GUID starting C12A7328-F81F-11D2
  // is stored as 28 73 2A C1 1F F8 D2 11; taking bytes 3, 2, 1, 0, then 5, 4, then 7, 6 restores
  // the text order. The last eight bytes are stored as written.
  const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  std::string s;
  for (int i = 0; i < 16; ++i) {
    // The count is in bytes, not characters: dashes before bytes 4, 6, 8 and 10 land at text
    // positions 8, 13, 18 and 23, where the parser expects them.
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += kHex[g[order[i]] >> 4];
    s += kHex[g[order[i]] & 0xF];
  }
  return s;
}

// An index out of range, negative ones included, yields the zero GUID from slot 0 instead of
// reading outside the table. The reference points into the shared table, so callers need not copy
// it.
const GuidBytes& PartitionTypeGuid(int index) {
  return Table()[index >= 1 && index <= kPartitionTypeGuidCount ? index : 0];
}

// Runs through fixed cases, then the rule list, and returns the type of the first match. A GUID
// that no rule knows becomes 0x07, so the result cannot show whether the type was recognised.
std::uint8_t GptTypeToMbrType(const GuidBytes& guid) {
  struct Rule {
    std::array<int, 12> entries;  // 0 pads
    std::uint8_t type;
  };
  // The order decides where two entries share a value: the Apple group comes
  // before the Solaris group, so the shared /usr-and-ZFS value yields 0xAF.
  if (Is(guid, kGuidEfiSystem)) return 0xEF;
  if (Is(guid, kGuidMbrScheme)) return 0x07;
  // The zero GUID marks an unused entry and must be caught here; otherwise it would reach the
  // fallback at the end and look like a 0x07 partition.
  if (IsZeroGuid(guid)) return 0x00;
  // Shorter lists are filled up with zeros by aggregate initialisation. The Solaris list uses all
  // 12 places, so one more entry there needs a larger array in Rule.
  static const Rule rules[] = {
      {{kGuidMsReserved, kGuidBasicData}, 0x07},
      {{kGuidLdmMetadata, kGuidLdmData}, 0x42},
      {{kGuidWindowsRecovery}, 0x27},
      {{kGuidLinuxRaid}, 0xFD},
      {{kGuidLinuxSwap}, 0x82},
      {{kGuidLinuxLvm}, 0x8E},
      {{kGuidLinuxReserved}, 0x83},
      {{kGuidAppleHfs, kGuidAppleUfs, kGuidAppleZfs, kGuidAppleRaid, kGuidAppleRaidOffline, kGuidAppleBoot,
        kGuidAppleLabel, kGuidAppleTvRecovery},
       0xAF},
      {{kGuidFreeBsdBoot, kGuidFreeBsdData, kGuidFreeBsdSwap, kGuidFreeBsdUfs, kGuidFreeBsdVinum, kGuidFreeBsdZfs},
       0xA5},
      {{kGuidHpuxData, kGuidHpuxService}, 0x07},
      {{kGuidSolarisBoot}, 0xBE},
      {{kGuidSolarisRoot, kGuidSolarisSwap, kGuidSolarisBackup, kGuidSolarisUsr, kGuidSolarisVar, kGuidSolarisHome,
        kGuidSolarisAltSector, kGuidSolarisReserved2, kGuidSolarisReserved4, kGuidSolarisReserved5,
        kGuidSolarisReserved3, kGuidSolarisReserved1},
       0x82},
      {{kGuidIbmGpfs}, 0x07},
      {{kGuidNetBsdSwap, kGuidNetBsdFfs, kGuidNetBsdLfs, kGuidNetBsdRaid, kGuidNetBsdConcat, kGuidNetBsdEncrypted},
       0xA5},
      {{kGuidCellarium}, 0xBC},
      {{kGuidBiosBoot}, 0x0B},
  };
  for (const Rule& rule : rules) {
    for (int entry : rule.entries) {
      // Zero is padding, not an entry. It would refer to slot 0, the zero GUID, which has already
      // been answered above.
      if (entry != 0 && Is(guid, entry)) return rule.type;
    }
  }
  return 0x07;
}

// Picks one representative GUID per byte: 0xAF always becomes Apple HFS, so an Apple RAID GUID
// turned into 0xAF does not come back as RAID. Bytes without a case, such as 0x07, 0x0C and even
// 0x00, become basic data, so an unused entry has to be recognised from its byte before this call.
const GuidBytes& MbrTypeToGptType(std::uint8_t type) {
  switch (type) {
    case 0x27: return PartitionTypeGuid(kGuidWindowsRecovery);
    case 0x42: return PartitionTypeGuid(kGuidLdmMetadata);
    case 0x82: return PartitionTypeGuid(kGuidLinuxSwap);
    case 0x8E: return PartitionTypeGuid(kGuidLinuxLvm);
    case 0xA5: return PartitionTypeGuid(kGuidFreeBsdData);
    case 0xAF: return PartitionTypeGuid(kGuidAppleHfs);
    case 0xBC: return PartitionTypeGuid(kGuidCellarium);
    case 0xBE: return PartitionTypeGuid(kGuidSolarisBoot);
    case 0xEF: return PartitionTypeGuid(kGuidEfiSystem);
    case 0xFD: return PartitionTypeGuid(kGuidLinuxRaid);
    default: return PartitionTypeGuid(kGuidBasicData);
  }
}

bool IsZeroGuid(const GuidBytes& guid) { return guid == GuidBytes{}; }
bool IsBasicDataTypeGuid(const GuidBytes& guid) { return Is(guid, kGuidBasicData); }
bool IsLdmDataTypeGuid(const GuidBytes& guid) { return Is(guid, kGuidLdmData); }
bool IsMsReservedTypeGuid(const GuidBytes& guid) { return Is(guid, kGuidMsReserved); }
// Pairs the two types that accompany data partitions without holding an ordinary volume; LDM data
// is not included and has its own test.
bool IsLdmMetadataOrReservedTypeGuid(const GuidBytes& guid) {
  return Is(guid, kGuidLdmMetadata) || Is(guid, kGuidMsReserved);
}
bool IsLdmDataOrSpacesTypeGuid(const GuidBytes& guid) {
  return Is(guid, kGuidLdmData) || Is(guid, kGuidStorageSpaces);
}
// Excludes only the three types named here. LDM metadata and Storage Spaces GUIDs still pass, so
// combine this with the tests above where those matter.
bool IsOrdinaryGptType(const GuidBytes& guid) {
  return !IsZeroGuid(guid) && !Is(guid, kGuidLdmData) && !Is(guid, kGuidMsReserved);
}

bool IsExtendedPartitionType(std::uint32_t t) { return Low(t, {0x05, 0x0F, 0x85}); }
// Covers FAT12 (0x01) as well as FAT16, and the LBA form 0x0E.
bool IsFat16TypeByte(std::uint32_t t) { return Low(t, {0x01, 0x04, 0x06, 0x0E}); }
// The same set without 0x0E, whose partitions are addressed by LBA.
bool IsChsFat16TypeByte(std::uint32_t t) { return Low(t, {0x01, 0x04, 0x06}); }
bool IsFat32TypeByte(std::uint32_t t) { return Low(t, {0x0B, 0x0C}); }
bool IsFatTypeByte(std::uint32_t t) { return Low(t, {0x01, 0x04, 0x06, 0x0B, 0x0C, 0x0E}); }
// Holds the LBA variants of FAT32, FAT16 and the extended partition. Other types can also lie
// beyond the CHS range, so false does not mean that CHS values are usable.
bool IsLbaTypeByte(std::uint32_t t) { return Low(t, {0x0C, 0x0E, 0x0F}); }
bool IsDosTypeByte(std::uint32_t t) { return Low(t, {0x01, 0x04, 0x06, 0x07}); }
bool IsFatOrNtfsTypeByte(std::uint32_t t) { return Low(t, {0x01, 0x04, 0x06, 0x07, 0x0B, 0x0C, 0x0E}); }
// UpdateSchemeCode in nt_signature.cpp takes the first entry that passes this test as the disk's
// scheme code, so adding a byte here also changes which codes disks can get.
bool IsWholeDiskTypeByte(std::uint32_t t) { return Low(t, {0x42, 0x44, 0x54, 0x55, 0xEE}); }
// A narrower test than the one above: just LDM (0x42) and the protective GPT entry (0xEE).
bool IsDynamicOrProtectiveType(std::uint32_t t) { return Low(t, {0x42, 0xEE}); }

// Equal bytes match whatever their type, so 0x83 and 0x83 give true. Different bytes match only
// within one FAT group: 0x06 and 0x0E do, 0x06 and 0x0B do not. FAT12 counts with the FAT16 group.
bool SameFatFamily(std::uint8_t a, std::uint8_t b) {
  return a == b || (IsFat16TypeByte(a) && IsFat16TypeByte(b)) || (IsFat32TypeByte(a) && IsFat32TypeByte(b));
}

// Unused and extended entries are refused in both modes. The strict mode also refuses whole-disk
// types: 0x42 gives true when strict is false and false when it is true.
bool IsMovableTypeByte(std::uint8_t type, bool strict) {
  if (type == 0x00 || IsExtendedPartitionType(type)) return false;
  if (strict && IsWholeDiskTypeByte(type)) return false;
  return true;
}

// Returns nullptr for a byte without a name, so callers must check before using the result as a
// string.
const char* FindPartitionTypeInfo(std::uint8_t type) {
  for (const TypeName& row : kMbrTypeNames) {
    if (row.type == type) return row.name;
    // Relies on the ascending order of the table: for 0x0D the search passes 0x0C, meets 0x0E and
    // stops. A row added out of order could make itself or others unreachable.
    if (row.type > type) break;
  }
  return nullptr;
}

// Returns a pointer to the first 32-byte slot, so adding 1 moves on to the next name. The array
// has no end marker; callers must stop after kApplePartitionTypeNameCount names.
const char (*ApplePartitionTypeNames())[32] { return kAppleNames; }
