// A thin client over COM and WMI: connects to a namespace, wraps one class at
// a time, enumerates its instances or the instances associated with an
// object, calls methods with named parameters and reads text properties.
// Failures are engine errors of facility 0x14 with the failing HRESULT
// chained behind them. The enumerating operations throw their errors; the
// others return them.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/common/error.h"
#include "core/platform/wmi/wmi.h"

namespace Windows {

using HRESULT = Platform::Wmi::HRESULT;
using WmiServices = Platform::Wmi::Ptr<Platform::Wmi::Services>;
using WmiObject = Platform::Wmi::Ptr<Platform::Wmi::ClassObject>;
using WmiVariant = Platform::Wmi::Variant;
// Method parameters by name; applied in the map's order.
using WmiParameters = std::map<std::u16string, WmiVariant>;

// Fills each "%ls" of the pattern with the next argument, in order, and stops
// at `maxChars` characters (0: no limit). "%%" gives one '%'.
std::u16string FillPattern(std::u16string_view pattern, std::initializer_list<std::u16string_view> args,
                           std::size_t maxChars = 1024);

// A key value as it stands between the quotes of an object path: backslash
// and double quote each get a backslash before them.
std::u16string EscapeObjectPathKey(const std::u16string& value);

// Connects to `nameSpace` on the local machine (empty server) or on a server,
// and hands out the services with the caller's reference.
Common::Error InitializeWMIServiceProvider(const std::u16string& server, const std::u16string& user,
                                          const std::u16string& password, const std::u16string& nameSpace,
                                          WmiServices& services);

class WmiInstance {
 public:
  WmiInstance() = default;
  explicit WmiInstance(WmiObject object) : object_(std::move(object)) {}
  // A text property; NULL and empty values read as empty text, a value of any
  // other type is a mismatch.
  Common::Error GetProperty(const std::u16string& name, std::u16string& out) const;
  const WmiObject& Object() const { return object_; }

 private:
  WmiObject object_;
};

class WmiIterator {
 public:
  WmiIterator(Platform::Wmi::Ptr<Platform::Wmi::Enumerator> enumerator, std::u16string query)
      : enumerator_(std::move(enumerator)), query_(std::move(query)) {}
  // True when an object was delivered; false at the end. Throws Common::Error.
  bool Next(WmiObject& out);
  const std::u16string& Query() const { return query_; }

 private:
  Platform::Wmi::Ptr<Platform::Wmi::Enumerator> enumerator_;
  std::u16string query_;
};

class WMIClass {
 public:
  WMIClass(WmiServices services, std::u16string className);
  WMIClass(const WMIClass&) = delete;
  WMIClass& operator=(const WMIClass&) = delete;

  // Every instance of the class. Throws Common::Error.
  std::unique_ptr<WmiIterator> GetInstances();
  // The instances of this class associated with the object at `objectPath`;
  // `extraClause` is appended after a blank when not empty. Throws Common::Error.
  std::unique_ptr<WmiIterator> GetAssociatorsOf(const std::u16string& objectPath, const std::u16string& extraClause);
  // The class definition, fetched once and kept; a failure is retried next time.
  HRESULT CreateClassInstance(WmiObject& out);
  // A new input-parameter object of the method (empty when it takes none).
  HRESULT GetMethod(const std::u16string& method, WmiObject& in);
  // Runs the method on the instance. `outParams` is handed to ExecMethod as is;
  // `result`, when given, receives the method's output object.
  Common::Error Call(const std::u16string& method, const WmiInstance& instance, const WmiParameters& parameters,
                     WmiObject* outParams, WmiObject* result);

  const std::u16string& ClassName() const { return className_; }

 private:
  HRESULT ApplyBlanket(Platform::Wmi::Object* proxy) const;

  WmiServices services_;
  WmiObject definition_;
  std::u16string className_;
  std::u16string user_;
  std::u16string password_;
};

}  // namespace Windows
