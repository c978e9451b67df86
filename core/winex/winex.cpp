/*
 * Asks Windows to power off or restart and wraps a few system and network calls. Shutdown first
 * gains the privilege, then chooses between the native service of the preinstallation environment
 * and the ordinary request, and reduces each outcome to 0 or an error code; the restart helpers at
 * both ends of the namespace chain go through the same path. The network functions share one
 * process-wide recursive lock, while the redirection guard keeps its state in the object itself.
 */
#include "core/winex/winex.h"

#include "core/common/registry/win32/registry.h"
#include "core/common/security.h"
#include "core/common/sync.h"
#include "core/common/text_convert.h"
#include "core/platform/system/modules.h"
#include "core/platform/system/shutdown.h"
#include "core/platform/system/win_error.h"

namespace Windows {

namespace {

// Detects the environment by whether the key opens. The error value is dropped, so a key that
// fails to open for whatever reason counts as an ordinary system.
bool InPreinstallationEnvironment() {
  Windows::Registry hklm(PlatformReg::LocalMachine(), 0);
  long error = 0;
  return hklm.OpenKey(u"SYSTEM\\CurrentControlSet\\Control\\MiniNT", 0, true, &error);
}

using NtShutdownSystemProc = std::uint32_t (*)(std::uint32_t action);

}  // namespace

std::uint32_t ShutdownSystem(bool force, bool restart) {
  if (!Common::EnablePrivilege("SeShutdownPrivilege", 0, true)) {
    // A failure whose last error reads 0 would look like success to the caller, so 0 is replaced
    // by access denied.
    const std::uint32_t error = Platform::GetLastError();
    return error ? error : Platform::kErrorAccessDenied;
  }
  if (InPreinstallationEnvironment()) {
    // If the module cannot be loaded, control falls through to the ordinary shutdown request
    // below.
    if (Platform::ModuleHandle ntdll = Platform::LoadLibrary(u"ntdll.dll")) {
      auto service = reinterpret_cast<NtShutdownSystemProc>(Platform::GetProcAddress(ntdll, "NtShutdownSystem"));
      std::uint32_t result = Platform::kErrorProcNotFound;
      if (service) {
        const std::uint32_t status = service(restart ? 1 : 2);
        // Only a successful status means the machine goes down; anything else
        // is reported, never taken for success.
        result = status < 0x80000000u ? 0 : Platform::kErrorNotSupported;
      }
      // The service pointer is valid only while the module is held, so the release comes after the
      // call.
      Platform::FreeLibrary(ntdll);
      return result;
    }
  }
  if (Platform::InitiateSystemShutdown(force, restart)) return 0;
  std::uint32_t error = Platform::GetLastError();
  // A locked workstation refuses unless applications may be closed by force.
  if (error == Platform::kErrorMachineLocked && !force) {
    // Retried only when the caller had not asked for force; otherwise this would repeat the
    // identical request. The retry closes applications even though the caller passed force as
    // false.
    if (Platform::InitiateSystemShutdown(true, restart)) return 0;
    error = Platform::GetLastError();
  }
  return error ? error : Platform::kErrorNotSupported;
}

std::uint32_t RestartSystem(bool force) { return ShutdownSystem(force, true); }

void GetSystemInformation(Platform::SystemInfo& out, bool native) {
  if (native)
    Platform::GetNativeSystemInfo(out);
  else
    Platform::GetSystemInfo(out);
}

// The tests run left to right, so the query is made only where it is present, and its answer
// counts only if the query succeeded.
bool IsWow64() {
  bool wow64 = false;
  return Platform::IsWow64ProcessPresent() && Platform::IsWow64Process(&wow64) && wow64;
}

FsRedirectionGuard::FsRedirectionGuard() {
  // oldValue_ is meaningful only when disabled_ is true. Redirection is a per-thread setting, so
  // the guard must be destroyed on the thread that created it.
  if (Platform::Wow64RedirectionFunctionsPresent()) disabled_ = Platform::Wow64DisableFsRedirection(&oldValue_);
}

FsRedirectionGuard::~FsRedirectionGuard() {
  if (disabled_) Platform::Wow64RevertFsRedirection(oldValue_);
}

namespace {
// Serialises every network-connection call of the program.
constinit Common::RecursiveLock wnetLock;
}  // namespace

std::uint32_t AddNetworkConnection(void*, const Platform::NetResource& resource, const char16_t* password,
                                   const char16_t* userName, std::uint32_t flags) {
  Common::RecursiveLock::Guard hold(&wnetLock);
  return Platform::WNetAddConnection3(resource, password, userName, flags);
}

std::uint32_t GetUniversalName(const char16_t* localPath, std::uint32_t infoLevel, std::u16string& out) {
  Common::RecursiveLock::Guard hold(&wnetLock);
  return Platform::WNetGetUniversalName(localPath, infoLevel, out);
}

void CancelNetworkConnections(bool force, const std::u16string& serverName) {
  // Held for the whole enumeration so that no other wrapped call runs between batches. The inner
  // guards take the same lock again on this thread, which works only because it is recursive.
  Common::RecursiveLock::Guard whole(&wnetLock);
  Platform::NetEnumHandle handle = 0;
  {
    Common::RecursiveLock::Guard hold(&wnetLock);
    if (Platform::WNetOpenEnum(&handle) != Platform::kErrorSuccess) return;
  }
  // The closing backslash keeps server names apart: "srv" gives "\\SRV\", which matches
  // "\\srv\data" but not "\\srv2\data".
  std::u16string prefix = u"\\\\" + serverName + u"\\";
  Common::ToUpperW(prefix);
  // A batch of the size a 16 KiB enumeration buffer holds.
  constexpr std::size_t kBatch = 16384 / 64;
  for (;;) {
    std::vector<Platform::NetResource> batch;
    {
      Common::RecursiveLock::Guard hold(&wnetLock);
      // Any result but success, including the normal end of the list, leaves the outer loop and
      // goes on to close the handle. One call asks for up to 16384 / 64 = 256 entries.
      if (Platform::WNetEnumResource(handle, kBatch, batch) != Platform::kErrorSuccess) break;
    }
    for (const Platform::NetResource& r : batch) {
      if (!serverName.empty()) {
        std::u16string remote = r.remoteName;
        Common::ToUpperW(remote);
        if (remote.compare(0, prefix.size(), prefix) != 0) continue;
      }
      Common::RecursiveLock::Guard hold(&wnetLock);
      // The result is not looked at, so a connection that refuses to close does not keep the rest
      // from being tried.
      Platform::WNetCancelConnection2(r.remoteName.c_str(), 0, force);
    }
  }
  Common::RecursiveLock::Guard hold(&wnetLock);
  Platform::WNetCloseEnum(handle);
}

}  // namespace Windows

namespace Common {
bool RebootSystem(bool force) { return Windows::RestartSystem(force) == 0; }
}  // namespace Common
