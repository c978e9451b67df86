// Stand-in for shutting down or restarting the machine. The program never does
// either: every request is recorded and answered as not done.
#pragma once
#include <cstdint>
#include <vector>

namespace Platform {

struct ShutdownRequest {
  enum class Way { Initiate, NtShutdown } way = Way::Initiate;
  bool force = false;
  bool restart = false;
  std::uint32_t ntAction = 0;  // NtShutdown: 1 restart, 2 power off
};

// Records the request; false with the last error kErrorNotSupported, or with
// the error a test set up for the next call (kErrorMachineLocked and the like).
bool InitiateSystemShutdown(bool force, bool restart);
// The native shutdown service of the preinstallation environment: records the
// request and answers STATUS_NOT_SUPPORTED.
std::uint32_t NtShutdownSystem(std::uint32_t action);
inline constexpr std::uint32_t kStatusNotSupported = 0xC00000BB;

std::vector<ShutdownRequest> ShutdownRequests();
// Test hooks: clears the record and sets the errors the next InitiateSystemShutdown
// calls answer (in order; kErrorNotSupported once they are used up).
void ResetShutdownForTesting(std::vector<std::uint32_t> nextErrors = {});

}  // namespace Platform
