// Small system services other parts call by name: shutting down or restarting
// the computer, the native system information, the WOW64 test and a scope
// without file-system redirection, and serialised network-connection calls.
#pragma once
#include <cstdint>
#include <string>

#include "core/platform/system/network.h"
#include "core/platform/system/os_info.h"

namespace Windows {

// Enables the shutdown privilege, then asks the system to power off or restart.
// Returns 0 or a system error code. In the preinstallation environment (the
// key SYSTEM\CurrentControlSet\Control\MiniNT exists) the native shutdown
// service is used; a service that is missing or fails is reported as an error.
std::uint32_t ShutdownSystem(bool forceApplicationsClosed, bool restart);
std::uint32_t RestartSystem(bool forceApplicationsClosed);

// GetNativeSystemInfo when `native` is set, else GetSystemInfo.
void GetSystemInformation(Platform::SystemInfo& out, bool native);

// True only when the WOW64 query exists, succeeds and reports WOW64.
bool IsWow64();

// Switches WOW64 file-system redirection off for the scope.
class FsRedirectionGuard {
 public:
  FsRedirectionGuard();
  ~FsRedirectionGuard();
  FsRedirectionGuard(const FsRedirectionGuard&) = delete;
  FsRedirectionGuard& operator=(const FsRedirectionGuard&) = delete;
  bool Disabled() const { return disabled_; }

 private:
  bool disabled_ = false;
  void* oldValue_ = nullptr;
};

// Network-connection calls, each under one process-wide recursive lock.
std::uint32_t AddNetworkConnection(void* ownerWindow, const Platform::NetResource& resource, const char16_t* password,
                                   const char16_t* userName, std::uint32_t flags);
std::uint32_t GetUniversalName(const char16_t* localPath, std::uint32_t infoLevel, std::u16string& out);
// Cancels the connected resources whose remote name begins with
// "\\server\" (any letter case), or every one when the server name is empty.
void CancelNetworkConnections(bool force, const std::u16string& serverName);

}  // namespace Windows

namespace Common {
// Asks for a restart; true when the request was carried out.
bool RebootSystem(bool force);
}  // namespace Common
