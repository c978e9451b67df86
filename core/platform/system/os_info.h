// Stand-in for the system's version, WOW64 and machine queries. The version is
// a configurable default (Windows 10, build 19045, workstation) that
// CORVANE_OS_VERSION ("major.minor.build") or the test hooks change. A 64-bit
// host counts as a 32-bit program under WOW64, as the program runs on 64-bit
// Windows.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace Platform {

struct OsVersionInfo {
  std::uint32_t major = 10;
  std::uint32_t minor = 0;
  std::uint32_t build = 19045;
  std::uint32_t platformId = 2;  // 0 Win32s, 1 Windows 95 family, 2 NT
  std::string servicePack;       // "Service Pack 6" and the like
  // Extended part.
  std::uint16_t servicePackMajor = 0;
  std::uint16_t servicePackMinor = 0;
  std::uint16_t suiteMask = 0x100;
  std::uint8_t productType = 1;  // 1 workstation, 2 domain controller, 3 server
  // Which queries succeed.
  bool extendedQueryWorks = true;
  bool basicQueryWorks = true;
  bool mediaCenter = false;
};

// False (last error kErrorNotSupported) when the configured query fails.
bool GetVersionEx(OsVersionInfo& out, bool extended);
int GetSystemMetricsMediaCenter();
void SetOsVersionForTesting(std::optional<OsVersionInfo> version);

struct Wow64Config {
  bool functionPresent = true;   // IsWow64Process exists
  bool callFails = false;        // and fails
  bool isWow64 = sizeof(void*) == 8;
  bool redirectionFunctionsPresent = true;
};
// False with the last error kErrorProcNotFound when the function does not
// exist, or with kErrorAccessDenied when it is set up to fail.
bool IsWow64Process(bool* wow64);
bool IsWow64ProcessPresent();
bool Wow64DisableFsRedirection(void** oldValue);
bool Wow64RevertFsRedirection(void* oldValue);
bool Wow64RedirectionFunctionsPresent();
// Number of disable calls not yet reverted (for tests).
int Wow64RedirectionDisabledCount();
void SetWow64ForTesting(std::optional<Wow64Config> config);

struct SystemInfo {
  std::uint16_t processorArchitecture = 0;  // 0 x86, 9 AMD64, 12 ARM64
  std::uint32_t pageSize = 4096;
  std::uint32_t numberOfProcessors = 1;
  std::uint32_t allocationGranularity = 65536;
  std::uint64_t activeProcessorMask = 1;
};
// What a 32-bit program sees: x86 under GetSystemInfo, the machine's own
// architecture under GetNativeSystemInfo.
void GetSystemInfo(SystemInfo& out);
void GetNativeSystemInfo(SystemInfo& out);

// Current time as a FILETIME: 100 ns units since 1601-01-01 UTC.
std::uint64_t GetSystemTimeAsFileTime();

}  // namespace Platform
