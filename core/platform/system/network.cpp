/*
 * Simulates network connections with an in-memory list, or with no list when there is no network.
 * Connecting appends to the list, cancelling erases from it, and an enumeration walks a copy taken
 * when it was opened. A mutex guards this state, while atomic counters outside it record whether
 * callers overlapped. SetNetworkForTesting discards the queued answers and recorded calls, so a
 * test calls it before queuing its own.
 */
#include "core/platform/system/network.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "core/platform/system/win_error.h"

namespace Platform {

namespace {

std::mutex lock;
std::optional<std::vector<NetResource>> network;
// Each open enumeration holds its copy of the connections and the index of the next one to hand
// out.
std::map<NetEnumHandle, std::pair<std::vector<NetResource>, std::size_t>> enums;
NetEnumHandle nextEnum = 1;
std::atomic<int> active{0};
std::atomic<int> overlaps{0};
std::vector<std::uint32_t> connectAnswers;
std::vector<NetConnectCall> connectCalls;

// Counts calls that overlap another one; the short pause widens the window so
// that callers that fail to serialise are caught.
struct CallScope {
  CallScope() {
    // fetch_add returns the count before this call, so a lone call sees 0 and a second one
    // arriving meanwhile sees 1 and is counted.
    if (active.fetch_add(1) != 0) ++overlaps;
    std::this_thread::yield();
  }
  ~CallScope() { active.fetch_sub(1); }
};

bool SameNoCase(const std::u16string& a, const std::u16string& b) {
  auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char16_t x, char16_t y) {
           return lower(x) == lower(y);
         });
}

}  // namespace

std::uint32_t WNetAddConnection3(const NetResource& resource, const char16_t*, const char16_t* userName,
                                 std::uint32_t flags) {
  // Declared before the lock so that a call waiting for the mutex already counts as overlapping;
  // taken after it, the calls would look serialised.
  CallScope call;
  std::lock_guard<std::mutex> hold(lock);
  // Recorded before the outcome is known, so refused attempts are listed too.
  connectCalls.push_back({resource.remoteName, userName ? userName : u"", flags});
  // With the answers 5 and 0 queued, the first call returns 5 and connects nothing, and the second
  // goes on to the normal path, which still needs a network.
  if (!connectAnswers.empty()) {
    const std::uint32_t code = connectAnswers.front();
    connectAnswers.erase(connectAnswers.begin());
    if (code != kErrorSuccess) return code;
  }
  if (!network) return kErrorNoNetwork;
  network->push_back(resource);
  return kErrorSuccess;
}

std::uint32_t WNetGetUniversalName(const char16_t* localPath, std::uint32_t, std::u16string& out) {
  CallScope call;
  std::lock_guard<std::mutex> hold(lock);
  if (!network) return kErrorNoNetwork;
  if (!localPath) return kErrorInvalidParameter;
  const std::u16string path(localPath);
  for (const NetResource& r : *network)
    if (!r.localName.empty() && path.size() >= r.localName.size() &&
        SameNoCase(path.substr(0, r.localName.size()), r.localName)) {
      out = r.remoteName + path.substr(r.localName.size());
      return kErrorSuccess;
    }
  return kErrorNotConnected;
}

std::uint32_t WNetOpenEnum(NetEnumHandle* handle) {
  CallScope call;
  std::lock_guard<std::mutex> hold(lock);
  if (!network) return kErrorNoNetwork;
  *handle = nextEnum++;
  // Later connects and cancels do not change this copy.
  enums[*handle] = {*network, 0};
  return kErrorSuccess;
}

std::uint32_t WNetEnumResource(NetEnumHandle handle, std::size_t maxCount, std::vector<NetResource>& batch) {
  CallScope call;
  std::lock_guard<std::mutex> hold(lock);
  batch.clear();
  auto it = enums.find(handle);
  if (it == enums.end()) return kErrorInvalidHandle;
  auto& [list, at] = it->second;
  // The end is reported only by a call that finds nothing left: three entries read two at a time
  // give 2, then 1, then kErrorNoMoreItems. A maxCount of 0 is treated as 1, so that a successful
  // call makes progress.
  if (at >= list.size()) return kErrorNoMoreItems;
  while (at < list.size() && batch.size() < std::max<std::size_t>(maxCount, 1)) batch.push_back(list[at++]);
  return kErrorSuccess;
}

std::uint32_t WNetCloseEnum(NetEnumHandle handle) {
  CallScope call;
  std::lock_guard<std::mutex> hold(lock);
  return enums.erase(handle) ? kErrorSuccess : kErrorInvalidHandle;
}

std::uint32_t WNetCancelConnection2(const char16_t* name, std::uint32_t, bool) {
  CallScope call;
  std::lock_guard<std::mutex> hold(lock);
  if (!network) return kErrorNoNetwork;
  if (!name) return kErrorInvalidParameter;
  const std::u16string n(name);
  // Either the remote or the local name matches, and only the first matching connection is
  // removed.
  auto it = std::find_if(network->begin(), network->end(), [&](const NetResource& r) {
    return SameNoCase(r.remoteName, n) || (!r.localName.empty() && SameNoCase(r.localName, n));
  });
  if (it == network->end()) return kErrorNotConnected;
  network->erase(it);
  return kErrorSuccess;
}

void SetNetworkForTesting(std::optional<std::vector<NetResource>> connections) {
  std::lock_guard<std::mutex> hold(lock);
  network = std::move(connections);
  // Open handles become invalid here. The handle counter is not reset, so an old handle cannot
  // match a later enumeration.
  enums.clear();
  overlaps = 0;
  connectAnswers.clear();
  connectCalls.clear();
}

void QueueConnectAnswersForTesting(std::vector<std::uint32_t> codes) {
  std::lock_guard<std::mutex> hold(lock);
  connectAnswers = std::move(codes);
}

std::vector<NetConnectCall> ConnectCallsForTesting() {
  std::lock_guard<std::mutex> hold(lock);
  return connectCalls;
}

std::vector<NetResource> NetworkConnectionsForTesting() {
  std::lock_guard<std::mutex> hold(lock);
  return network ? *network : std::vector<NetResource>{};
}

int OverlappingNetworkCallsForTesting() { return overlaps.load(); }

}  // namespace Platform
