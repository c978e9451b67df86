/*
 * Answers queries about the system's version, WOW64 state, processors and clock from settings held
 * in the process and from the host. The version and WOW64 answers come from function-local statics
 * that the test setters replace, and configLock guards these together with the redirection
 * counter. The functions that touch this state take the lock themselves; the helpers in the
 * unnamed namespace do not, because the mutex is not recursive. The machine and time queries use
 * none of this state and run without the lock.
 */
#include "core/platform/system/os_info.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "core/platform/system/win_error.h"

namespace Platform {

namespace {

std::mutex configLock;

OsVersionInfo DefaultVersion() {
  OsVersionInfo v;
  if (const char* text = std::getenv("CORVANE_OS_VERSION")) {
    unsigned major = 0, minor = 0, build = 0;
    char extra = 0;
    // The trailing %c catches leftover text: "10.0.19045" converts three fields and is taken,
    // while "10.0.19045x" converts four and "10.0" two, so both keep the defaults.
    if (std::sscanf(text, "%u.%u.%u%c", &major, &minor, &build, &extra) == 3) {
      v.major = major;
      v.minor = minor;
      v.build = build;
    }
  }
  return v;
}

// The returned reference is the shared object itself, so a caller must hold configLock for as long
// as it uses it.
std::optional<OsVersionInfo>& VersionOverride() {
  static std::optional<OsVersionInfo> value;
  return value;
}

Wow64Config& Wow64() {
  static Wow64Config config;
  return config;
}
int redirectionDisabled = 0;

}  // namespace

bool GetVersionEx(OsVersionInfo& out, bool extended) {
  std::lock_guard<std::mutex> hold(configLock);
  // An override replaces the whole record, so the environment variable is not read while one is
  // installed.
  const OsVersionInfo v = VersionOverride() ? *VersionOverride() : DefaultVersion();
  if (extended ? !v.extendedQueryWorks : !v.basicQueryWorks) {
    SetLastError(kErrorNotSupported);
    return false;
  }
  out = v;
  if (!extended) {
    // The basic query knows nothing of the extended fields.
    out.servicePackMajor = out.servicePackMinor = 0;
    out.suiteMask = 0;
    out.productType = 0;
  }
  return true;
}

int GetSystemMetricsMediaCenter() {
  std::lock_guard<std::mutex> hold(configLock);
  // Without an override the answer is 0, whatever version the environment gives.
  return VersionOverride() && VersionOverride()->mediaCenter ? 1 : 0;
}

void SetOsVersionForTesting(std::optional<OsVersionInfo> version) {
  std::lock_guard<std::mutex> hold(configLock);
  VersionOverride() = std::move(version);
}

bool IsWow64ProcessPresent() {
  std::lock_guard<std::mutex> hold(configLock);
  return Wow64().functionPresent;
}

bool IsWow64Process(bool* wow64) {
  std::lock_guard<std::mutex> hold(configLock);
  if (!Wow64().functionPresent) {
    SetLastError(kErrorProcNotFound);
    return false;
  }
  if (Wow64().callFails) {
    SetLastError(kErrorAccessDenied);
    return false;
  }
  if (wow64) *wow64 = Wow64().isWow64;
  return true;
}

bool Wow64RedirectionFunctionsPresent() {
  std::lock_guard<std::mutex> hold(configLock);
  return Wow64().redirectionFunctionsPresent;
}

bool Wow64DisableFsRedirection(void** oldValue) {
  std::lock_guard<std::mutex> hold(configLock);
  if (!Wow64().redirectionFunctionsPresent || !Wow64().isWow64) {
    SetLastError(kErrorNotSupported);
    return false;
  }
  ++redirectionDisabled;
  // The caller gets the new depth, 1 for the first call. Reverting ignores that value, so calls
  // pair up by count and not by token.
  if (oldValue) *oldValue = reinterpret_cast<void*>(static_cast<std::uintptr_t>(redirectionDisabled));
  return true;
}

bool Wow64RevertFsRedirection(void*) {
  std::lock_guard<std::mutex> hold(configLock);
  // Refusing a revert that has no matching disable keeps the counter from going below zero.
  if (redirectionDisabled == 0) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  --redirectionDisabled;
  return true;
}

int Wow64RedirectionDisabledCount() {
  std::lock_guard<std::mutex> hold(configLock);
  return redirectionDisabled;
}

void SetWow64ForTesting(std::optional<Wow64Config> config) {
  std::lock_guard<std::mutex> hold(configLock);
  Wow64() = config ? *config : Wow64Config{};
  redirectionDisabled = 0;
}

void GetNativeSystemInfo(SystemInfo& out) {
  out = SystemInfo{};
#if defined(__x86_64__)
  out.processorArchitecture = 9;
#elif defined(__aarch64__)
  out.processorArchitecture = 12;
#else
  out.processorArchitecture = 0;
#endif
  long page = sysconf(_SC_PAGESIZE);
  // sysconf gives -1 on failure, and then the default of 4096 stays.
  if (page > 0) out.pageSize = static_cast<std::uint32_t>(page);
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  if (cpus < 1) cpus = 1;
  if (cpus > 64) cpus = 64;
  out.numberOfProcessors = static_cast<std::uint32_t>(cpus);
  // One low bit is set per processor, so 4 give 0xF. 64 is a case of its own because shifting a
  // 64-bit value by 64 is undefined.
  out.activeProcessorMask = cpus == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << cpus) - 1;
}

void GetSystemInfo(SystemInfo& out) {
  GetNativeSystemInfo(out);
  out.processorArchitecture = 0;
  // The 32-bit view has room for 32 processors: 48 become 32 with a full mask, while smaller
  // counts keep the mask they have.
  if (out.numberOfProcessors > 32) {
    out.numberOfProcessors = 32;
    out.activeProcessorMask = 0xFFFFFFFFu;
  }
}

std::uint64_t GetSystemTimeAsFileTime() {
  // 11644473600 seconds lie between 1601-01-01 and 1970-01-01.
  const auto since1970 = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // The offset is 11644473600 seconds times 10,000,000 ticks, so one second after the start of
  // 1970 gives 116444736010000000.
  return static_cast<std::uint64_t>(since1970.count() / 100) + 116444736000000000ull;
}

}  // namespace Platform
