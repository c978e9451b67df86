/*
 * Looks services up in an in-memory table and forwards status and start calls to the object found.
 * One mutex guards the table and the refusal flag. Handles share ownership of the service, so one
 * already opened keeps working after its entry is replaced or removed.
 */
#include "core/platform/system/service_control.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

#include "core/platform/system/win_error.h"

namespace Platform {

namespace {

struct Services {
  std::mutex lock;
  std::map<std::string, ServiceHandle> byName;
  bool managerRefuses = false;
};

Services& Table() {
  static Services services;
  return services;
}

// Storing and lookup both use this, so "Spooler" and "SPOOLER" meet at one key. The unsigned char
// parameter matters because tolower is undefined for negative values other than EOF.
std::string Folded(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  return name;
}

}  // namespace

bool OpenServiceManager() {
  std::lock_guard<std::mutex> guard(Table().lock);
  if (Table().managerRefuses) {
    SetLastError(kErrorAccessDenied);
    return false;
  }
  return true;
}

ServiceHandle OpenService(const std::string& name) {
  std::lock_guard<std::mutex> guard(Table().lock);
  auto it = Table().byName.find(Folded(name));
  if (it == Table().byName.end()) {
    SetLastError(kErrorServiceDoesNotExist);
    return nullptr;
  }
  return it->second;
}

// The call runs without the table's mutex, so a service may use the table from inside it. A null
// handle gives false and sets no error.
bool QueryServiceStatus(const ServiceHandle& service, ServiceStatus& out) {
  return service && service->QueryStatus(out);
}

bool StartService(const ServiceHandle& service) { return service && service->Start(); }

void InstallServiceForTesting(const std::string& name, ServiceHandle service) {
  std::lock_guard<std::mutex> guard(Table().lock);
  if (service)
    Table().byName[Folded(name)] = std::move(service);
  else
    Table().byName.erase(Folded(name));
}

void SetServiceManagerRefusesForTesting(bool refuses) {
  std::lock_guard<std::mutex> guard(Table().lock);
  Table().managerRefuses = refuses;
}

void ResetServicesForTesting() {
  std::lock_guard<std::mutex> guard(Table().lock);
  Table().byName.clear();
  Table().managerRefuses = false;
}

}  // namespace Platform
