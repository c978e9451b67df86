// Stand-in for the service control manager. It knows no service unless a
// test installs one, so a normal run finds none (the error of a missing
// service) and nothing on the host is ever started.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

namespace Platform {

inline constexpr std::uint32_t kServiceStopped = 1;
inline constexpr std::uint32_t kServiceStartPending = 2;
inline constexpr std::uint32_t kServiceRunning = 4;
inline constexpr std::uint32_t kErrorServiceDoesNotExist = 1060;

struct ServiceStatus {
  std::uint32_t state = kServiceStopped;
  std::uint32_t checkPoint = 0;
  std::uint32_t waitHint = 0;  // milliseconds
};

// A service a test installs: it answers status queries and start requests.
class ServiceStandIn {
 public:
  virtual ~ServiceStandIn() = default;
  virtual bool QueryStatus(ServiceStatus& out) = 0;
  virtual bool Start() = 0;
};

using ServiceHandle = std::shared_ptr<ServiceStandIn>;

// False (last error kErrorAccessDenied) when a test made the manager refuse.
bool OpenServiceManager();
// Null with the last error kErrorServiceDoesNotExist for an unknown name
// (names compare without regard to letter case).
ServiceHandle OpenService(const std::string& name);
bool QueryServiceStatus(const ServiceHandle& service, ServiceStatus& out);
bool StartService(const ServiceHandle& service);

// Test hooks: install a service under a name (null removes it), make the
// manager refuse, and forget every installed service.
void InstallServiceForTesting(const std::string& name, ServiceHandle service);
void SetServiceManagerRefusesForTesting(bool refuses);
void ResetServicesForTesting();

}  // namespace Platform
