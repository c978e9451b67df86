// Stand-in for the network-connection (WNet) functions. A normal run has no
// network: every call answers kErrorNoNetwork. Tests install an in-memory list
// of connected resources.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Platform {

struct NetResource {
  std::u16string localName;   // "Z:" or empty
  std::u16string remoteName;  // "\\server\share"
  std::u16string provider;
};

using NetEnumHandle = std::intptr_t;

std::uint32_t WNetAddConnection3(const NetResource& resource, const char16_t* password, const char16_t* userName,
                                 std::uint32_t flags);
// The universal (remote) name of a local path on a connected drive.
std::uint32_t WNetGetUniversalName(const char16_t* localPath, std::uint32_t infoLevel, std::u16string& out);
// Connected resources only.
std::uint32_t WNetOpenEnum(NetEnumHandle* handle);
// Fills `batch` with at most `maxCount` entries; kErrorNoMoreItems at the end.
std::uint32_t WNetEnumResource(NetEnumHandle handle, std::size_t maxCount, std::vector<NetResource>& batch);
std::uint32_t WNetCloseEnum(NetEnumHandle handle);
std::uint32_t WNetCancelConnection2(const char16_t* name, std::uint32_t flags, bool force);

// Test hooks: with a list the network exists and holds these connections;
// without one (the default) there is no network.
void SetNetworkForTesting(std::optional<std::vector<NetResource>> connections);
std::vector<NetResource> NetworkConnectionsForTesting();
// Number of WNet calls that ran at the same time as another (must stay 0 when
// the callers serialise them).
int OverlappingNetworkCallsForTesting();
// One WNetAddConnection3 call as the stand-in saw it.
struct NetConnectCall {
  std::u16string remoteName;
  std::u16string userName;
  std::uint32_t flags = 0;
};
// Codes for the next WNetAddConnection3 calls, one per call in order (0 lets
// that call connect); cleared by SetNetworkForTesting.
void QueueConnectAnswersForTesting(std::vector<std::uint32_t> codes);
// The WNetAddConnection3 calls since SetNetworkForTesting.
std::vector<NetConnectCall> ConnectCallsForTesting();

}  // namespace Platform
