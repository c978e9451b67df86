/*
 * Holds the table of operating system types and maps between codes, short names, display texts,
 * Windows versions and drive letter modes. Rows has the fixed data; Table turns it once into
 * entries with localized texts, and the lookups by index, code or short name read that copy. The
 * remaining functions are plain arithmetic or switches on the code numbers and do not touch the
 * table, so a renumbered row means changing them as well.
 */
#include "core/products/zarn/os_enum/os_types.h"

#include <array>
#include <mutex>

#include "core/common/message_catalog.h"
#include "core/products/zarn/os_enum/file_readers.h"
#include "messages/core_products_zarn.h"

namespace zarn {
namespace {

struct OsTypeRow {
  std::int32_t code;
  const char16_t* shortName;
  const Common::WideMessage* text;  // null: no display text
};

// In table order; the index is not always the code minus one (56 comes
// before 55).
const std::array<OsTypeRow, kOsTypeCount>& Rows() {
  // The row count must equal kOsTypeCount. Too many rows do not compile, but too few leave zeroed
  // rows at the end, whose null short name Table would then copy from.
  static const std::array<OsTypeRow, kOsTypeCount> rows = {{
      {1, u"drdos", &Msg::ZarnOsDrDos},
      {2, u"freedos", &Msg::ZarnOsFreeDos},
      {3, u"msdos6", &Msg::ZarnOsMsDos},
      {4, u"msdos70", &Msg::ZarnOsMsDos70},
      {5, u"win95", &Msg::ZarnOsWin95},
      {6, u"pcdos", &Msg::ZarnOsPcDos},
      {7, u"msdos71", &Msg::ZarnOsMsDos71},
      {8, u"win95osr2", &Msg::ZarnOsWin95Osr2},
      {9, u"win98", &Msg::ZarnOsWin98},
      {10, u"msdos80", &Msg::ZarnOsMsDos80},
      {11, u"winme", &Msg::ZarnOsWinMe},
      {12, u"ntinst3", &Msg::ZarnOsNtInstall},
      {13, u"ntinst4", &Msg::ZarnOsNtInstall},
      {14, u"ntinst2000", &Msg::ZarnOsNtInstall2000},
      {15, u"ntinstxp", &Msg::ZarnOsNtInstallXp},
      {16, u"ntinst2003", &Msg::ZarnOsNtInstall2003},
      {17, u"nt3", &Msg::ZarnOsNt3},
      {18, u"nt4", &Msg::ZarnOsNt4},
      {19, u"nt2000", &Msg::ZarnOsNt2000},
      {20, u"ntxp", &Msg::ZarnOsNtXp},
      {21, u"nt2003", &Msg::ZarnOsNt2003},
      {22, u"ntvista", &Msg::ZarnOsNtVista},
      {23, u"nt7", &Msg::ZarnOsNt7},
      {24, u"nt8", &Msg::ZarnOsNt8},
      {25, u"nt81", &Msg::ZarnOsNt81},
      {26, u"nt10", &Msg::ZarnOsNt10},
      {27, u"ntfuture", &Msg::ZarnOsNtFuture},
      {28, u"os2fat", &Msg::ZarnOsOs2Fat},
      {29, u"os2hpfs", &Msg::ZarnOsOs2Hpfs},
      {30, u"beos", &Msg::ZarnOsBeOs},
      {31, u"bsd", &Msg::ZarnOsBsd},
      {32, u"btron", &Msg::ZarnOsBtron},
      {33, u"compaqsetup", &Msg::ZarnOsCompaqSetup},
      {34, u"linux", &Msg::ZarnOsLinux},
      {35, u"os2bm", &Msg::ZarnOsOs2BootManager},
      {36, u"scounix", &Msg::ZarnOsScoUnix},
      {37, u"solaris", &Msg::ZarnOsSolaris},
      {38, u"qnx", &Msg::ZarnOsQnx},
      {39, u"macos", &Msg::ZarnOsMacOs},
      {40, u"esx", &Msg::ZarnOsEsx},
      {41, u"unknown", &Msg::ZarnOsUnknown},
      {42, u"ptsdos6", &Msg::ZarnOsPtsDos6},
      {43, u"ptsdos71", &Msg::ZarnOsPtsDos71},
      {44, u"novelldos", &Msg::ZarnOsNovellDos},
      {45, u"romdos71", &Msg::ZarnOsRomDos71},
      {46, u"pldos71", &Msg::ZarnOsPlDos71},
      {47, u"romdos622", &Msg::ZarnOsRomDos622},
      {48, u"pldos622", &Msg::ZarnOsPlDos622},
      {49, u"corvane_kq", &Msg::ZarnOsCorvaneKq},
      {50, u"corvane_oem", &Msg::ZarnOsCorvaneOem},
      {51, u"floppy", &Msg::ZarnOsFloppy},
      {52, u"cd", &Msg::ZarnOsCd},
      {53, u"linuxmbr", &Msg::ZarnOsLinux},
      {54, u"asplinuxmbr", &Msg::ZarnOsAspLinux},
      {56, u"kernel", nullptr},
      {55, u"linuxuefi", &Msg::ZarnOsLinux},
  }};
  return rows;
}

// Built once, on the first use, in the language loaded then.
const std::array<OsType, kOsTypeCount>& Table() {
  static std::once_flag once;
  static std::array<OsType, kOsTypeCount> table;
  // Threads arriving during the first use wait here until the table is filled. After that it is
  // only read, so the lookups need no lock.
  std::call_once(once, [] {
    const auto& rows = Rows();
    for (std::size_t i = 0; i < kOsTypeCount; ++i) {
      table[i].code = rows[i].code;
      table[i].shortName = rows[i].shortName;
      // A row without text keeps an empty display text, so OsTypeName answers for code 56 just as
      // for an unknown code.
      if (rows[i].text) table[i].displayText = Common::LocalizeText(*rows[i].text);
    }
  });
  return table;
}

}  // namespace

// Takes a position, not a code: 0 gives code 1, 54 gives code 56 and 55 gives code 55. The entry
// belongs to the static table.
const OsType* GetOsTypeByIndex(std::size_t index) {
  if (index >= kOsTypeCount) return nullptr;
  return &Table()[index];
}

// Texts do not identify a code: 34, 53 and 55 share one message, as do 12 and 13. Short names are
// distinct.
std::u16string OsTypeName(std::int32_t code) {
  for (const OsType& entry : Table()) {
    if (entry.code == code) return entry.displayText;
  }
  return {};
}

std::int32_t OsTypeFromShortName(const std::u16string& name) {
  for (const OsType& entry : Table()) {
    if (WideEqualsNoCase(entry.shortName, name)) return entry.code;
  }
  return OsTypeNone;
}

// The unsigned subtraction checks both ends at once: 17 gives 0 and 27 gives 10, which pass; 28
// gives 11, and 16 wraps to a huge value, so both fail.
bool IsNtOsType(std::int32_t code) { return static_cast<std::uint32_t>(code) - 17u < 11u; }

bool IsSpecialOsTag(std::int32_t code) { return code == 34 || code == 53 || code == 54 || code == 55; }

// Relies on consecutive codes in the table: 5.1 gives 19 + 1 = 20 (ntxp) and 6.3 gives 22 + 3 = 25
// (nt81). The limits on minor keep an unknown version from running into the next family's codes.
std::int32_t OsTypeFromWindowsVersion(std::uint32_t major, std::uint32_t minor) {
  switch (major) {
    case 3: return 17;
    case 4: return 18;
    case 5: return minor <= 2 ? static_cast<std::int32_t>(19 + minor) : OsTypeNone;
    case 6: return minor <= 4 ? static_cast<std::int32_t>(22 + minor) : OsTypeNone;
    case 10: return minor == 0 ? 26 : 27;
    default: return OsTypeNone;
  }
}

std::uint32_t DriveLetterSchemeForOsType(std::int32_t code) {
  switch (code) {
    case 0: return 0;
    case 1: case 3: case 4: case 5: case 6: case 44: case 47: case 48: return 2;
    case 2: case 7: case 8: case 9: case 10: case 11: case 43: case 45: case 46: return 3;
    case 12: case 17: return 6;
    case 28: case 29: return 4;
    case 42: return 5;
    case 57: return 8;
    default: break;
  }
  // Codes 12 and 17 have already left through the switch with 6, so the ranges go around them.
  // What matches nothing, such as 34 or OsTypeNone, gets 9.
  if ((code >= 13 && code <= 16) || (code >= 18 && code <= 26)) return 7;
  return 9;
}

// Expects the digit as a character, so the number 3 would give 3, not 1.
std::uint32_t NtLoaderGenerationFromVersionChar(char version) {
  if (version == '3') return 1;
  if (version == '4' || version == '5') return 2;
  return 3;
}

}  // namespace zarn
