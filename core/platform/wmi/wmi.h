// Stand-in for COM's WMI client interfaces (the locator, services, class
// objects, enumerators and call results) over an in-memory repository that
// tests fill. The calls keep the shapes and HRESULTs the engine meets on
// Windows; a process that fills nothing sees no namespace at all, the way a
// machine without the WMI provider answers, and a remote server name is never
// resolved: it answers "RPC server unavailable" without touching the network.
//
// Objects are reference counted like COM objects: AddRef and Release, and the
// Ptr<T> holder that releases on every path. LiveObjects() counts the objects
// that are still referenced, so tests can prove that nothing leaked.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Platform::Wmi {

using HRESULT = std::int32_t;

constexpr HRESULT Hr(std::uint32_t value) { return static_cast<HRESULT>(value); }
inline constexpr HRESULT kSOk = 0;
inline constexpr HRESULT kSFalse = 1;  // also WBEM_S_FALSE
inline constexpr HRESULT kEFail = Hr(0x80004005);
inline constexpr HRESULT kEInvalidArg = Hr(0x80070057);
inline constexpr HRESULT kEOutOfMemory = Hr(0x8007000E);
inline constexpr HRESULT kDispETypeMismatch = Hr(0x80020005);
inline constexpr HRESULT kWbemENotFound = Hr(0x80041002);
inline constexpr HRESULT kWbemETypeMismatch = Hr(0x80041005);
inline constexpr HRESULT kWbemEInvalidParameter = Hr(0x80041008);
inline constexpr HRESULT kWbemEInvalidClass = Hr(0x80041010);
inline constexpr HRESULT kWbemEInvalidNamespace = Hr(0x8004100E);
inline constexpr HRESULT kWbemEInvalidQuery = Hr(0x80041017);
inline constexpr HRESULT kWbemEInvalidObjectPath = Hr(0x8004103A);
inline constexpr HRESULT kWbemEInvalidMethod = Hr(0x8004102E);
inline constexpr HRESULT kWbemELocalCredentials = Hr(0x80041064);
inline constexpr HRESULT kRpcETooLate = Hr(0x80010119);
inline constexpr HRESULT kRpcEChangedMode = Hr(0x80010106);
inline constexpr HRESULT kCoENotInitialized = Hr(0x800401F0);
inline constexpr HRESULT kRpcServerUnavailable = Hr(0x800706BA);

inline bool Failed(HRESULT hr) { return hr < 0; }
inline bool Succeeded(HRESULT hr) { return hr >= 0; }

// Enumeration and query flags.
inline constexpr std::uint32_t kFlagReturnImmediately = 0x10;
inline constexpr std::uint32_t kFlagForwardOnly = 0x20;
inline constexpr std::uint32_t kFlagEnsureLocatable = 0x100;
inline constexpr std::uint32_t kFlagDirectRead = 0x200;
inline constexpr std::int32_t kInfinite = -1;

// Security set-up values the client passes (recorded, not enforced).
inline constexpr std::uint32_t kAuthnLevelDefault = 0;
inline constexpr std::uint32_t kAuthnLevelCall = 3;
inline constexpr std::uint32_t kImpLevelImpersonate = 3;
inline constexpr std::uint32_t kEoacNone = 0;
inline constexpr std::uint32_t kEoacDynamicCloaking = 0x40;

// Reference counting shared by every object of the stand-in.
class Object {
 public:
  Object();
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  void AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Release();

 protected:
  virtual ~Object();

 private:
  std::atomic<int> refs_{1};  // interlocked, as COM counts references
};

// Holds one reference; releases it on every path.
template <class T>
class Ptr {
 public:
  Ptr() = default;
  Ptr(std::nullptr_t) {}
  // Takes over a reference the caller owns.
  static Ptr Adopt(T* p) {
    Ptr r;
    r.p_ = p;
    return r;
  }
  // Takes a new reference.
  static Ptr Share(T* p) {
    if (p) p->AddRef();
    return Adopt(p);
  }
  Ptr(const Ptr& o) : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  Ptr(Ptr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ptr& operator=(Ptr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ptr() { Reset(); }
  void Reset() {
    if (p_) std::exchange(p_, nullptr)->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For out parameters: releases what is held and hands out the slot.
  T** Out() {
    Reset();
    return &p_;
  }

 private:
  T* p_ = nullptr;
};

class ClassObject;

// A VARIANT of the kinds WMI hands out and takes.
struct Variant {
  enum class Kind { Empty, Null, I4, Bool, Bstr, I4Array, Object, ObjectArray };
  Kind kind = Kind::Empty;
  std::int32_t i4 = 0;
  bool boolean = false;  // VARIANT_TRUE / VARIANT_FALSE
  std::u16string bstr;
  std::vector<std::int32_t> i4Array;
  std::vector<Ptr<ClassObject>> objects;  // one for an embedded object

  static Variant Null();
  static Variant I4(std::int32_t v);
  static Variant Bool(bool v);
  static Variant Bstr(std::u16string v);
  static Variant I4Array(std::vector<std::int32_t> v);
  static Variant Object(Ptr<ClassObject> v);
  static Variant Objects(std::vector<Ptr<ClassObject>> v);
};
// The kind's name as the call log shows it ("VT_BSTR", "VT_ARRAY|VT_UNKNOWN" ...).
const char* KindName(Variant::Kind kind);
// VariantChangeType to I4, BOOL or BSTR: numbers from decimal text, booleans
// as -1/0, text "True"/"False" or digits. DISP_E_TYPEMISMATCH otherwise.
HRESULT ChangeType(Variant& out, const Variant& in, Variant::Kind to);

// Case-blind comparison of names, as WMI compares property, class and method names.
bool NamesEqual(const std::u16string& a, const std::u16string& b);

// The handler a test installs for a method. `target` is the instance the method
// runs on (null for a call on the class); `in` the input-parameter object (null
// for a method without parameters). It fills `out` with the output-parameter
// object (Output() makes one) and answers the call's HRESULT.
class Namespace;
using MethodHandler = std::function<HRESULT(ClassObject* target, const ClassObject* in, Ptr<ClassObject>& out)>;

// IWbemClassObject: a class definition, an instance or a parameter object.
class ClassObject : public Object {
 public:
  HRESULT Get(const std::u16string& name, Variant& out) const;
  HRESULT Put(const std::u16string& name, const Variant& value);
  // Input signature of a method (null when it takes no parameters).
  HRESULT GetMethod(const std::u16string& name, Ptr<ClassObject>& in) const;
  HRESULT SpawnInstance(Ptr<ClassObject>& out) const;

  const std::u16string& ClassName() const { return className_; }
  // For tests: sets or removes a property without the parameter checks.
  void Set(const std::u16string& name, Variant value);
  void Remove(const std::u16string& name);
  // Ordered names and values (parameters in the order they were put).
  const std::vector<std::pair<std::u16string, Variant>>& Properties() const { return props_; }

 private:
  friend class Namespace;
  friend class Repository;
  explicit ClassObject(std::u16string className) : className_(std::move(className)) {}
  const Variant* Find(const std::u16string& name) const;

  std::u16string className_;
  std::vector<std::pair<std::u16string, Variant>> props_;
  bool isSignature_ = false;                // an input-parameter object: only its names may be put
  std::vector<std::u16string> paramNames_;  // of a signature
  std::map<std::u16string, Ptr<ClassObject>> methods_;  // of a class definition (names upper-cased)
};

class Enumerator : public Object {
 public:
  // Delivers at most one object; kSFalse with none at the end.
  HRESULT Next(std::int32_t timeout, Ptr<ClassObject>& out);

 private:
  friend class Services;
  explicit Enumerator(std::vector<Ptr<ClassObject>> items) : items_(std::move(items)) {}
  std::vector<Ptr<ClassObject>> items_;
  std::size_t next_ = 0;
};

class CallResult : public Object {
 public:
  HRESULT GetResultObject(std::int32_t timeout, Ptr<ClassObject>& out);

 private:
  friend class Services;
  CallResult(HRESULT status, Ptr<ClassObject> out) : status_(status), out_(std::move(out)) {}
  HRESULT status_;
  Ptr<ClassObject> out_;
};

// IWbemServices of one namespace.
class Services : public Object {
 public:
  HRESULT CreateInstanceEnum(const std::u16string& className, std::uint32_t flags, Ptr<Enumerator>& out);
  // Only "SELECT * FROM Class" and "ASSOCIATORS OF {path} WHERE RESULTCLASS=Class".
  HRESULT ExecQuery(const std::u16string& language, const std::u16string& query, std::uint32_t flags,
                    Ptr<Enumerator>& out);
  // A class by name or an instance by its object path.
  HRESULT GetObject(const std::u16string& path, std::uint32_t flags, Ptr<ClassObject>& out);
  // Runs a method on the instance (or class) the path names. Hands out the
  // output object directly, or a call result, or neither.
  HRESULT ExecMethod(const std::u16string& path, const std::u16string& method, std::uint32_t flags,
                     const ClassObject* in, Ptr<ClassObject>* out, Ptr<CallResult>* callResult);

 private:
  friend class Locator;
  explicit Services(std::shared_ptr<Namespace> ns) : ns_(std::move(ns)) {}
  std::shared_ptr<Namespace> ns_;
};

class Locator : public Object {
 public:
  // Null user and password are empty texts. A path that starts with two
  // backslashes names a server: RPC_S_SERVER_UNAVAILABLE. A user name on a
  // local connection: WBEM_E_LOCAL_CREDENTIALS.
  HRESULT ConnectServer(const std::u16string& path, const std::u16string& user, const std::u16string& password,
                        const std::u16string& locale, std::uint32_t flags, Ptr<Services>& out);

 private:
  friend HRESULT CoCreateLocator(Ptr<Locator>& out);
  Locator() = default;
};

// COM calls of the client.
HRESULT CoInitializeSecurity(std::uint32_t authnLevel, std::uint32_t impLevel, std::uint32_t capabilities);
// CoInitialize(NULL): the single-threaded apartment.
HRESULT CoInitialize();
HRESULT CoCreateLocator(Ptr<Locator>& out);
HRESULT CoSetProxyBlanket(Object* proxy, const std::u16string& user, const std::u16string& password);

// A namespace of the repository.
class Namespace : public std::enable_shared_from_this<Namespace> {
 public:
  // Defines a class with methods (name, input parameter names or none).
  struct MethodDef {
    std::u16string name;
    bool hasInput = true;
    std::vector<std::u16string> params;
    MethodHandler handler;
  };
  void AddClass(const std::u16string& name, std::vector<MethodDef> methods = {});
  // Adds an instance whose key is `keyProperty` (its object path is
  // Class.Key="value" with WMI's escaping of backslash and quote).
  Ptr<ClassObject> AddInstance(const std::u16string& className, const std::u16string& keyProperty,
                               std::vector<std::pair<std::u16string, Variant>> properties);
  // Both ends see each other through ASSOCIATORS OF.
  void Associate(const Ptr<ClassObject>& a, const Ptr<ClassObject>& b);
  // A new output-parameter object for a method handler.
  static Ptr<ClassObject> Output(std::vector<std::pair<std::u16string, Variant>> properties);

  const std::u16string& Name() const { return name_; }

 private:
  friend class Repository;
  friend class Services;
  struct ClassEntry {
    Ptr<ClassObject> definition;
    std::map<std::u16string, MethodHandler> handlers;  // upper-cased names
  };
  ClassEntry* FindClass(const std::u16string& name);
  ClassObject* FindByPath(const std::u16string& path);

  std::u16string name_;
  std::vector<std::pair<std::u16string, ClassEntry>> classes_;
  std::vector<Ptr<ClassObject>> instances_;
  std::vector<std::pair<ClassObject*, ClassObject*>> links_;
};

// WMI's key escaping inside an object path: backslash and double quote get a backslash.
std::u16string EscapeKey(const std::u16string& value);

// What the hooks can fail and what the log records.
enum class Call {
  CoInitializeSecurity,
  CoCreateInstance,
  ConnectServer,
  SetProxyBlanket,
  CreateInstanceEnum,
  ExecQuery,
  GetObject,
  GetMethod,
  SpawnInstance,
  Put,
  ExecMethod,
  GetResultObject,
  Next,
  Get,
};

struct LogEntry {
  Call call;
  std::u16string text;  // namespace path, query, object path, property or method name
  // ExecMethod: the input parameters, in order, with their kinds.
  std::vector<std::pair<std::u16string, std::string>> params;
  // ExecMethod: the input values, for checks of what was sent.
  std::vector<std::pair<std::u16string, Variant>> values;
};

// The process-wide repository and the test hooks.
class Repository {
 public:
  // Drops every namespace, the log, the failures and the security state.
  static void Reset();
  static std::shared_ptr<Namespace> AddNamespace(const std::u16string& path);
  // The next `count` calls of the kind answer `hr` (after their log entry).
  static void FailNext(Call call, HRESULT hr, int count = 1);
  static const std::vector<LogEntry>& Log();
  static std::vector<LogEntry> LogOf(Call call);
  static void ClearLog();
  static int LiveObjects();
};

}  // namespace Platform::Wmi
