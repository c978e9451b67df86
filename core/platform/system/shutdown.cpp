/*
 * Records shutdown requests in memory under one mutex and reports them as not done. Both request
 * functions append to the same list, which therefore keeps the order of calls across the two ways.
 */
#include "core/platform/system/shutdown.h"

#include <deque>
#include <mutex>

#include "core/platform/system/win_error.h"

namespace Platform {

namespace {
std::mutex shutdownLock;
std::vector<ShutdownRequest> requests;
std::deque<std::uint32_t> nextErrors;
}  // namespace

bool InitiateSystemShutdown(bool force, bool restart) {
  std::lock_guard<std::mutex> hold(shutdownLock);
  requests.push_back({ShutdownRequest::Way::Initiate, force, restart, 0});
  std::uint32_t error = kErrorNotSupported;
  // Each call uses up one queued error: with 5 queued, the first call reports 5 and the next
  // kErrorNotSupported.
  if (!nextErrors.empty()) {
    error = nextErrors.front();
    nextErrors.pop_front();
  }
  SetLastError(error);
  return false;
}

std::uint32_t NtShutdownSystem(std::uint32_t action) {
  std::lock_guard<std::mutex> hold(shutdownLock);
  // Action 1 is recorded as a restart; 2 gives restart false and stays visible in ntAction.
  requests.push_back({ShutdownRequest::Way::NtShutdown, false, action == 1, action});
  return kStatusNotSupported;
}

std::vector<ShutdownRequest> ShutdownRequests() {
  std::lock_guard<std::mutex> hold(shutdownLock);
  return requests;
}

void ResetShutdownForTesting(std::vector<std::uint32_t> errors) {
  std::lock_guard<std::mutex> hold(shutdownLock);
  requests.clear();
  nextErrors.assign(errors.begin(), errors.end());
}

}  // namespace Platform
