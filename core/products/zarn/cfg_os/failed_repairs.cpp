/*
 * Keeps failures in one process-wide list behind a mutex, so repairs on different threads may
 * record them while another takes them.
 */
#include "core/products/zarn/cfg_os/failed_repairs.h"

#include <mutex>
#include <utility>

namespace zarn {

namespace {

std::mutex gFailedRepairsLock;
std::vector<Common::Error> gFailedRepairs;

}  // namespace

void RecordFailedRepair(const Common::Error& error) {
  if (error.IsOk()) return;
  std::lock_guard<std::mutex> hold(gFailedRepairsLock);
  gFailedRepairs.push_back(error);
}

std::vector<Common::Error> TakeFailedRepairs() {
  std::lock_guard<std::mutex> hold(gFailedRepairsLock);
  // Swapping under the lock returns each failure once.
  return std::exchange(gFailedRepairs, {});
}

}  // namespace zarn
