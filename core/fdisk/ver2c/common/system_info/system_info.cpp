/*
 * Reads the version of the running Windows and reduces it to small codes, and tells whether the
 * process runs under WOW64. The constructors of WindowsOS and WindowsOSAmd64 do their work through
 * QueryVersion, which prefers the extended version record and reports whether it got it; WindowsOS
 * falls back to the registry without it. The two classes number versions and product kinds
 * differently, so their codes must not be compared. Failed queries end in ThrowSysInfoError.
 */
#include "core/fdisk/ver2c/common/system_info/system_info.h"

#include <cstdio>

#include "core/common/registry/win32/registry.h"
#include "core/common/text_convert.h"
#include "core/platform/system/os_info.h"
#include "messages/core_fdisk_ver2c_common_system_info.h"

namespace Fdisk {

namespace Os = ::Platform;

std::uint64_t GetCurrentFileTime() { return Os::GetSystemTimeAsFileTime(); }

bool IsExtendedPartitionType(std::uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

// None of the extended types is listed here, so this test and IsExtendedPartitionType cannot both
// hold for one type.
bool IsWindowsPartitionType(std::uint8_t type) {
  switch (type) {
    case 0x01:
    case 0x04:
    case 0x06:
    case 0x07:
    case 0x0B:
    case 0x0C:
    case 0x0E:
      return true;
    default:
      return false;
  }
}

namespace SysInfo {

namespace {

constexpr const char* kSourceFile = "core/fdisk/ver2c/common/system_info";
constexpr std::uint32_t kFileNumber = Common::detail::Fnv1a("core/fdisk/ver2c/common/system_info");

// The raising sites keep fixed line numbers, so that reports of this unit
// name the same places whatever the layout of this file.
[[noreturn]] void ThrowSysInfoError(std::uint32_t line, const char* function) {
  const Common::ErrorLocation where{((kFileNumber & 0x7FFFu) << 16) + line, kFileNumber, kSourceFile, function, line};
  throw Common::Error(where, Msg::Id::SysInfoError, Msg::SysInfoError);
}

// Asks for the extended version record, then for the basic one. `extended`
// tells which was filled.
Os::OsVersionInfo QueryVersion(bool& extended, std::uint32_t line, const char* function) {
  Os::OsVersionInfo v;
  extended = Os::GetVersionEx(v, true);
  // The basic record is requested only after the extended one failed; the error is raised when
  // both fail.
  if (!extended && !Os::GetVersionEx(v, false)) ThrowSysInfoError(line, function);
  return v;
}

std::uint32_t ServicePackWord(const Os::OsVersionInfo& v) {
  // Service pack 3.1 becomes 0x00010003.
  return std::uint32_t{v.servicePackMinor} << 16 | v.servicePackMajor;
}

}  // namespace

WindowsOS::WindowsOS() {
  bool extended = false;
  const Os::OsVersionInfo v = QueryVersion(extended, 117, "Fdisk::SysInfo::WindowsOS::WindowsOS");
  version_.build = v.build;
  switch (v.platformId) {
    case 0:
      version_.versionCode = 1;
      break;
    case 1:
      // Versions 4.0, 4.10 and 4.90 give code 2; any other version on this platform gives 0.
      version_.versionCode = v.major == 4 && (v.minor == 0 || v.minor == 10 || v.minor == 90) ? 2 : 0;
      version_.productKind = 1;
      break;
    case 2:
      // The order of the tests matters: 5.0, 5.1 and 5.2 give 4, 5 and 6, 6.0 gives 7, and
      // whatever is later falls through to 8.
      if (v.major <= 4)
        version_.versionCode = 3;
      else if (v.major == 5)
        version_.versionCode = v.minor == 0 ? 4 : v.minor == 1 ? 5 : 6;
      else if (v.major == 6 && v.minor == 0)
        version_.versionCode = 7;
      else
        version_.versionCode = 8;
      break;
    default:
      break;
  }
  if (v.platformId != 2) return;

  if (Os::GetSystemMetricsMediaCenter() != 0) version_.productKind = 5;
  if (extended) {
    // For product type 1, major version 4 gives kind 1 whatever the suite mask; a later version
    // gives 4 with bit 0x200 set and 3 without it.
    if (v.productType == 1)
      version_.productKind = v.major == 4 ? 1 : (v.suiteMask & 0x200) ? 4 : 3;
    else if (v.productType == 2 || v.productType == 3)
      version_.productKind = 2;
    version_.servicePack = ServicePackWord(v);
    return;
  }

  // Without the extended record the product type is in the registry.
  Windows::Registry hklm(PlatformReg::LocalMachine(), 0);
  const std::u16string options = u"SYSTEM\\CurrentControlSet\\Control\\ProductOptions";
  long error = 0;
  if (!hklm.OpenKey(options, 0, true, &error)) ThrowSysInfoError(209, "Fdisk::SysInfo::WindowsOS::WindowsOS");
  std::uint32_t size = 0, type = 0;
  bool notFound = false;
  // Size and type are checked before the text is fetched: more than 80, or a value that is not a
  // string, counts as an unreadable version.
  if (!hklm.QueryValue(options, u"ProductType", &size, &type, &notFound) || size > 80 ||
      (type != PlatformReg::kRegSz && type != PlatformReg::kRegExpandSz))
    ThrowSysInfoError(214, "Fdisk::SysInfo::WindowsOS::WindowsOS");
  std::u16string productType = hklm.GetString(options, u"ProductType", u"");
  // Upper-casing makes the comparisons below independent of the case used in the registry.
  Common::ToUpperW(productType);
  if (productType == u"WINNT")
    version_.productKind = 1;
  else if (productType == u"LANMANNT" || productType == u"SERVERNT")
    version_.productKind = 2;

  // NT 4 with service pack 6: the hotfix Q246009 marks service pack 6a.
  if (v.major == 4 && v.servicePack == "Service Pack 6") {
    // The existence of the key is the whole test; no value is read from it.
    if (hklm.OpenKey(u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Hotfix\\Q246009", 0, true, &error))
      version_.servicePack = 6;
    else
      std::printf("%s (Build %d)\n", v.servicePack.c_str(), static_cast<int>(v.build & 0xFFFF));
  }
}

WindowsOSAmd64::WindowsOSAmd64() {
  bool extended = false;
  const Os::OsVersionInfo v = QueryVersion(extended, 471, "Fdisk::SysInfo::WindowsOSAmd64::WindowsOSAmd64");
  version_.build = v.build;
  if (v.platformId != 2) return;
  // Version 5.2 gives 2 here but 6 in WindowsOS; 6.0 gives 3 and anything later 4.
  if (v.major < 5 || (v.major == 5 && v.minor <= 1))
    version_.versionCode = 1;
  else if (v.major == 5)
    version_.versionCode = 2;
  else if (v.major == 6 && v.minor == 0)
    version_.versionCode = 3;
  else
    version_.versionCode = 4;
  // There is no registry fallback here: without the extended record, product kind and service pack
  // stay 0.
  if (!extended) return;
  if (v.productType == 1)
    version_.productKind = (v.suiteMask & 0x200) ? 3 : 2;
  else if (v.productType == 2 || v.productType == 3)
    version_.productKind = v.major == 5 && (v.minor == 0 || v.minor == 2) ? 1 : 0;
  version_.servicePack = ServicePackWord(v);
}

std::unique_ptr<Platform> GetPlatform() {
  // The query is made only where the system offers it; otherwise the answer is PlatformX86, with
  // no error.
  if (Os::IsWow64ProcessPresent()) {
    bool wow64 = false;
    if (!Os::IsWow64Process(&wow64)) ThrowSysInfoError(667, "Fdisk::SysInfo::GetPlatform");
    if (wow64) return std::make_unique<PlatformAmd64>();
  }
  return std::make_unique<PlatformX86>();
}

// Every call builds a new object and so queries the version again, which means it can throw each
// time.
std::unique_ptr<WindowsOS> GetWindowsOS() { return std::make_unique<WindowsOS>(); }
std::unique_ptr<WindowsOSAmd64> GetWindowsOSAmd64() { return std::make_unique<WindowsOSAmd64>(); }

}  // namespace SysInfo
}  // namespace Fdisk
