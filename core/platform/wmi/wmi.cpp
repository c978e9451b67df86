/*
 * Plays WMI and its COM calls in memory, so that tests can script the answers. A Locator connects
 * to a Namespace found by its path, and the Services it returns answer enumerations, queries and
 * method calls from that namespace's classes, instances and links. Apart from CoInitialize, each
 * COM-style call is first written to the log and then fails if a test has planned a failure for
 * it, before its arguments are examined. The log, the planned failures, the namespaces and the
 * security flag sit in one State under one lock. Tests build namespaces through Repository before
 * connecting and clear the State with Reset.
 */
#include "core/platform/wmi/wmi.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "core/platform/system/security.h"

namespace Platform::Wmi {

namespace {

// Number of Objects alive, kept by the constructor and destructor of Object and read through
// LiveObjects.
std::atomic<int> g_live{0};

// The lock is not recursive: a function that holds it must not call Record, Injected or
// FindNamespace, which take it themselves.
struct State {
  std::mutex lock;
  std::vector<std::shared_ptr<Namespace>> namespaces;
  std::vector<LogEntry> log;
  // For each call, the result to give and how many more calls get it.
  std::map<Call, std::pair<HRESULT, int>> failures;
  bool securitySet = false;
};

State& S() {
  static State* s = new State;  // outlives every object released at exit
  return *s;
}

// Folds ASCII letters alone, so names with other letters match only in the same case.
char16_t Upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

std::u16string UpperText(const std::u16string& s) {
  std::u16string r = s;
  for (char16_t& c : r) c = Upper(c);
  return r;
}

// The entry keeps each parameter's type name and a copy of its value, so later changes to `params`
// don't alter the log. It is built before the lock is taken.
void Record(Call call, std::u16string text, const ClassObject* params = nullptr) {
  LogEntry e{call, std::move(text), {}, {}};
  if (params) {
    for (const auto& [name, value] : params->Properties()) {
      e.params.emplace_back(name, KindName(value.kind));
      e.values.emplace_back(name, value);
    }
  }
  std::lock_guard<std::mutex> hold(S().lock);
  S().log.push_back(std::move(e));
}

// The failure a test asked for, or S_OK.
HRESULT Injected(Call call) {
  std::lock_guard<std::mutex> hold(S().lock);
  auto it = S().failures.find(call);
  if (it == S().failures.end()) return kSOk;
  // Read before the erase below, which destroys the map entry. With a count of 2, the first call
  // leaves 1 and the second brings it to 0 and removes the plan.
  HRESULT hr = it->second.first;
  if (--it->second.second <= 0) S().failures.erase(it);
  return hr;
}

// Logs before failing, so a call that was made to fail still shows in the log.
HRESULT Enter(Call call, std::u16string text, const ClassObject* params = nullptr) {
  Record(call, std::move(text), params);
  return Injected(call);
}

// Compares without regard to ASCII case, and the first namespace added wins. The shared pointer
// keeps the namespace alive for its Services even after Repository::Reset.
std::shared_ptr<Namespace> FindNamespace(const std::u16string& path) {
  std::lock_guard<std::mutex> hold(S().lock);
  for (auto& ns : S().namespaces)
    if (NamesEqual(ns->Name(), path)) return ns;
  return nullptr;
}

bool StartsWithNoCase(const std::u16string& s, const std::u16string& prefix) {
  return s.size() >= prefix.size() && NamesEqual(s.substr(0, prefix.size()), prefix);
}

// Strips spaces only; tabs and line breaks stay.
std::u16string Trim(const std::u16string& s) {
  std::size_t b = s.find_first_not_of(u' ');
  if (b == std::u16string::npos) return {};
  std::size_t e = s.find_last_not_of(u' ');
  return s.substr(b, e - b + 1);
}

}  // namespace

// ---- objects --------------------------------------------------------------

Object::Object() { ++g_live; }
Object::~Object() { --g_live; }

// The thread that drops the last reference deletes the object. Acquire-release order makes the
// other threads' earlier writes visible to the destructor.
void Object::Release() {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

Variant Variant::Null() {
  Variant v;
  v.kind = Kind::Null;
  return v;
}
Variant Variant::I4(std::int32_t x) {
  Variant v;
  v.kind = Kind::I4;
  v.i4 = x;
  return v;
}
Variant Variant::Bool(bool x) {
  Variant v;
  v.kind = Kind::Bool;
  v.boolean = x;
  return v;
}
Variant Variant::Bstr(std::u16string x) {
  Variant v;
  v.kind = Kind::Bstr;
  v.bstr = std::move(x);
  return v;
}
Variant Variant::I4Array(std::vector<std::int32_t> x) {
  Variant v;
  v.kind = Kind::I4Array;
  v.i4Array = std::move(x);
  return v;
}
// A single object is stored as the one element of `objects`; a null pointer takes up that slot
// too.
Variant Variant::Object(Ptr<ClassObject> x) {
  Variant v;
  v.kind = Kind::Object;
  v.objects.push_back(std::move(x));
  return v;
}
Variant Variant::Objects(std::vector<Ptr<ClassObject>> x) {
  Variant v;
  v.kind = Kind::ObjectArray;
  v.objects = std::move(x);
  return v;
}

const char* KindName(Variant::Kind kind) {
  switch (kind) {
    case Variant::Kind::Empty: return "VT_EMPTY";
    case Variant::Kind::Null: return "VT_NULL";
    case Variant::Kind::I4: return "VT_I4";
    case Variant::Kind::Bool: return "VT_BOOL";
    case Variant::Kind::Bstr: return "VT_BSTR";
    case Variant::Kind::I4Array: return "VT_ARRAY|VT_I4";
    case Variant::Kind::Object: return "VT_UNKNOWN";
    case Variant::Kind::ObjectArray: return "VT_ARRAY|VT_UNKNOWN";
  }
  return "?";
}

// Converts by way of a number, which I4, Bool and suitable text supply. Other kinds convert just
// to themselves and otherwise give a type mismatch. `out` is unchanged on failure.
HRESULT ChangeType(Variant& out, const Variant& in, Variant::Kind to) {
  using K = Variant::Kind;
  if (in.kind == to) {
    out = in;
    return kSOk;
  }
  std::int64_t number = 0;
  bool haveNumber = false;
  if (in.kind == K::I4) {
    number = in.i4;
    haveNumber = true;
  } else if (in.kind == K::Bool) {
    // True counts as -1, as VARIANT_TRUE does, so Bool to I4 gives -1 and not 1.
    number = in.boolean ? -1 : 0;
    haveNumber = true;
  } else if (in.kind == K::Bstr) {
    std::u16string t = Trim(in.bstr);
    if (NamesEqual(t, u"True")) {
      number = -1;
      haveNumber = true;
    } else if (NamesEqual(t, u"False")) {
      haveNumber = true;
    } else if (!t.empty()) {
      // Skips the sign; a lone "-" leaves no digits, and haveNumber stays false.
      std::size_t i = t[0] == u'-' ? 1 : 0;
      if (i < t.size()) {
        haveNumber = true;
        for (; i < t.size() && haveNumber; ++i) {
          if (t[i] < u'0' || t[i] > u'9') {
            haveNumber = false;
          } else {
            number = number * 10 + (t[i] - u'0');
            // Checked after each digit, so the 64-bit sum cannot overflow however long the text
            // is. "3000000000" passes here and converts to Bool, but the I4 range check below
            // refuses it; "99999999999" overflows for both.
            if (number > 0xFFFFFFFFLL) return Hr(0x8002000A);  // DISP_E_OVERFLOW
          }
        }
        if (t[0] == u'-') number = -number;
      }
    }
  }
  if (!haveNumber) return kDispETypeMismatch;
  switch (to) {
    case K::I4:
      if (number < INT32_MIN || number > INT32_MAX) return Hr(0x8002000A);
      out = Variant::I4(static_cast<std::int32_t>(number));
      return kSOk;
    case K::Bool:
      out = Variant::Bool(number != 0);
      return kSOk;
    case K::Bstr: {
      // Text of a Bool is "True" or "False" rather than the number. Past this point the source is
      // an I4, since text to text was settled at the top.
      if (in.kind == K::Bool) {
        out = Variant::Bstr(in.boolean ? u"True" : u"False");
        return kSOk;
      }
      std::string digits = std::to_string(number);
      out = Variant::Bstr(std::u16string(digits.begin(), digits.end()));
      return kSOk;
    }
    default:
      return kDispETypeMismatch;
  }
}

bool NamesEqual(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Upper(a[i]) != Upper(b[i])) return false;
  return true;
}

// Puts a backslash before quotes and backslashes: a"b\c becomes a\"b\\c. FindByPath compares
// escaped text, and ExecQuery's brace scan relies on this form.
std::u16string EscapeKey(const std::u16string& value) {
  std::u16string r;
  for (char16_t c : value) {
    if (c == u'\\' || c == u'"') r += u'\\';
    r += c;
  }
  return r;
}

// Lookup for internal use: unlike Get, it writes no log entry and uses up no planned failure. The
// pointer leads into props_, so don't keep it across Set or Remove.
const Variant* ClassObject::Find(const std::u16string& name) const {
  for (const auto& [n, v] : props_)
    if (NamesEqual(n, name)) return &v;
  return nullptr;
}

HRESULT ClassObject::Get(const std::u16string& name, Variant& out) const {
  if (HRESULT hr = Enter(Call::Get, name); Failed(hr)) return hr;
  const Variant* v = Find(name);
  if (!v) return kWbemENotFound;
  out = *v;
  return kSOk;
}

HRESULT ClassObject::Put(const std::u16string& name, const Variant& value) {
  if (HRESULT hr = Enter(Call::Put, name); Failed(hr)) return hr;
  // Objects spawned from a method signature take declared parameters only, so a misspelt name is
  // reported here. Other objects accept new names.
  if (isSignature_ &&
      std::none_of(paramNames_.begin(), paramNames_.end(), [&](const auto& p) { return NamesEqual(p, name); }))
    return kWbemENotFound;
  Set(name, value);
  return kSOk;
}

// Skips the log and the signature check. An existing property keeps its place and the spelling of
// its name; a new one goes last.
void ClassObject::Set(const std::u16string& name, Variant value) {
  for (auto& [n, v] : props_) {
    if (NamesEqual(n, name)) {
      v = std::move(value);
      return;
    }
  }
  props_.emplace_back(name, std::move(value));
}

void ClassObject::Remove(const std::u16string& name) {
  std::erase_if(props_, [&](const auto& p) { return NamesEqual(p.first, name); });
}

// A method without input parameters succeeds and leaves `in` null, so callers must test the
// pointer as well as the result. Not found means that the class has no such method.
HRESULT ClassObject::GetMethod(const std::u16string& name, Ptr<ClassObject>& in) const {
  in.Reset();
  if (HRESULT hr = Enter(Call::GetMethod, name); Failed(hr)) return hr;
  auto it = methods_.find(UpperText(name));
  if (it == methods_.end()) return kWbemENotFound;
  in = it->second;
  return kSOk;
}

HRESULT ClassObject::SpawnInstance(Ptr<ClassObject>& out) const {
  out.Reset();
  if (HRESULT hr = Enter(Call::SpawnInstance, className_); Failed(hr)) return hr;
  // Property values are not carried over. The signature flag and parameter names are, or Put on
  // the new object would accept undeclared names.
  auto* o = new ClassObject(className_);
  o->isSignature_ = isSignature_;
  o->paramNames_ = paramNames_;
  out = Ptr<ClassObject>::Adopt(o);
  return kSOk;
}

// Ignores the timeout, as the items are already in memory. At the end it gives kSFalse, which is
// not a failure code, with `out` null. A planned failure does not move next_, so a retry gets the
// same item.
HRESULT Enumerator::Next(std::int32_t, Ptr<ClassObject>& out) {
  out.Reset();
  if (HRESULT hr = Enter(Call::Next, u""); Failed(hr)) return hr;
  if (next_ >= items_.size()) return kSFalse;
  out = items_[next_++];
  return kSOk;
}

HRESULT CallResult::GetResultObject(std::int32_t, Ptr<ClassObject>& out) {
  out.Reset();
  if (HRESULT hr = Enter(Call::GetResultObject, u""); Failed(hr)) return hr;
  // A method's own failure surfaces here, after ExecMethod itself has reported success. A method
  // that succeeded without output gives kWbemENotFound.
  if (Failed(status_)) return status_;
  if (!out_) return kWbemENotFound;
  out = out_;
  return kSOk;
}

// ---- services -------------------------------------------------------------

Namespace::ClassEntry* Namespace::FindClass(const std::u16string& name) {
  for (auto& [n, entry] : classes_)
    if (NamesEqual(n, name)) return &entry;
  return nullptr;
}

// Matches the __RELPATH text built by AddInstance exactly, case and escapes included, although
// class and property names elsewhere ignore case. The pointer is borrowed; code that hands it out
// must share it.
ClassObject* Namespace::FindByPath(const std::u16string& path) {
  for (auto& inst : instances_) {
    const Variant* v = inst->Find(u"__RELPATH");
    if (v && v->kind == Variant::Kind::Bstr && v->bstr == path) return inst.get();
  }
  return nullptr;
}

HRESULT Services::CreateInstanceEnum(const std::u16string& className, std::uint32_t, Ptr<Enumerator>& out) {
  out.Reset();
  if (HRESULT hr = Enter(Call::CreateInstanceEnum, className); Failed(hr)) return hr;
  // An unknown class is an error, while a known class without instances gives an empty enumerator.
  if (!ns_->FindClass(className)) return kWbemEInvalidClass;
  std::vector<Ptr<ClassObject>> items;
  for (auto& inst : ns_->instances_)
    if (NamesEqual(inst->ClassName(), className)) items.push_back(inst);
  // The enumerator owns this list, so instances added later don't appear in it.
  out = Ptr<Enumerator>::Adopt(new Enumerator(std::move(items)));
  return kSOk;
}

// Understands two WQL forms, SELECT * FROM with a class and ASSOCIATORS OF with a result class.
// Keywords ignore case, but spacing must be exact.
HRESULT Services::ExecQuery(const std::u16string& language, const std::u16string& query, std::uint32_t flags,
                            Ptr<Enumerator>& out) {
  out.Reset();
  if (HRESULT hr = Enter(Call::ExecQuery, query); Failed(hr)) return hr;
  if (!NamesEqual(language, u"WQL")) return kWbemEInvalidQuery;
  const std::u16string select = u"SELECT * FROM ";
  if (StartsWithNoCase(query, select)) {
    std::u16string cls = query.substr(select.size());
    // A space after the class name means a further clause, such as WHERE, and the query is refused
    // rather than answered as if the clause were absent.
    if (cls.empty() || cls.find(u' ') != std::u16string::npos) return kWbemEInvalidQuery;
    if (!ns_->FindClass(cls)) return kWbemEInvalidClass;
    std::vector<Ptr<ClassObject>> items;
    for (auto& inst : ns_->instances_)
      if (NamesEqual(inst->ClassName(), cls)) items.push_back(inst);
    out = Ptr<Enumerator>::Adopt(new Enumerator(std::move(items)));
    return kSOk;
  }
  // ASSOCIATORS OF {path} WHERE RESULTCLASS=Class, exactly: nothing after it.
  const std::u16string assoc = u"ASSOCIATORS OF {";
  const std::u16string where = u"} WHERE RESULTCLASS=";
  if (!StartsWithNoCase(query, assoc)) return kWbemEInvalidQuery;
  std::size_t end = std::u16string::npos;
  // The path ends at the first '}' outside a quoted key.
  bool quoted = false;
  for (std::size_t i = assoc.size(); i < query.size(); ++i) {
    char16_t c = query[i];
    // A backslash inside quotes also consumes the next character, so an escaped quote does not end
    // the key. In {A.K="x}y"} the first brace is quoted and the second ends the path.
    if (quoted && c == u'\\' && i + 1 < query.size()) {
      ++i;
    } else if (c == u'"') {
      quoted = !quoted;
    } else if (c == u'}' && !quoted) {
      end = i;
      break;
    }
  }
  if (end == std::u16string::npos) return kWbemEInvalidQuery;
  std::u16string path = query.substr(assoc.size(), end - assoc.size());
  // Starts at the closing brace, because `where` begins with it.
  std::u16string rest = query.substr(end);
  if (!StartsWithNoCase(rest, where)) return kWbemEInvalidQuery;
  std::u16string cls = rest.substr(where.size());
  if (cls.empty() || cls.find(u' ') != std::u16string::npos) return kWbemEInvalidQuery;
  ClassObject* source = ns_->FindByPath(path);
  if (!source) return kWbemEInvalidObjectPath;
  std::vector<Ptr<ClassObject>> items;
  // Links have no direction: the source may be at either end, and the other end is returned if its
  // class matches.
  for (auto& [a, b] : ns_->links_) {
    ClassObject* other = a == source ? b : b == source ? a : nullptr;
    if (other && NamesEqual(other->ClassName(), cls)) items.push_back(Ptr<ClassObject>::Share(other));
  }
  (void)flags;
  out = Ptr<Enumerator>::Adopt(new Enumerator(std::move(items)));
  return kSOk;
}

HRESULT Services::GetObject(const std::u16string& path, std::uint32_t, Ptr<ClassObject>& out) {
  out.Reset();
  if (HRESULT hr = Enter(Call::GetObject, path); Failed(hr)) return hr;
  // Tries the text as a class name first, then as an instance path.
  if (Namespace::ClassEntry* c = ns_->FindClass(path)) {
    out = c->definition;
    return kSOk;
  }
  if (ClassObject* inst = ns_->FindByPath(path)) {
    out = Ptr<ClassObject>::Share(inst);
    return kSOk;
  }
  // A '.' marks the text as an instance path: a missing "A" is an invalid class, and a missing
  // "A.K="1"" is an object not found.
  return path.find(u'.') == std::u16string::npos ? kWbemEInvalidClass : kWbemENotFound;
}

HRESULT Services::ExecMethod(const std::u16string& path, const std::u16string& method, std::uint32_t,
                             const ClassObject* in, Ptr<ClassObject>* out, Ptr<CallResult>* callResult) {
  if (out) out->Reset();
  if (callResult) callResult->Reset();
  // Logged as path::method with the input parameters, in the same shape as Record makes; the
  // planned failure is checked next, before any lookup.
  LogEntry entry{Call::ExecMethod, path + u"::" + method, {}, {}};
  if (in) {
    for (const auto& [name, value] : in->Properties()) {
      entry.params.emplace_back(name, KindName(value.kind));
      entry.values.emplace_back(name, value);
    }
  }
  {
    std::lock_guard<std::mutex> hold(S().lock);
    S().log.push_back(std::move(entry));
  }
  if (HRESULT hr = Injected(Call::ExecMethod); Failed(hr)) return hr;
  ClassObject* target = ns_->FindByPath(path);
  // The path may name an instance or a class. For a class call target is null, and the handler
  // receives that null.
  std::u16string cls = target ? target->ClassName() : path;
  Namespace::ClassEntry* c = ns_->FindClass(cls);
  if (!c) return kWbemEInvalidObjectPath;
  auto h = c->handlers.find(UpperText(method));
  if (h == c->handlers.end()) return kWbemEInvalidMethod;
  Ptr<ClassObject> result;
  // A method without a handler succeeds with no output. The State lock is not held here, so a
  // handler can make further calls into this module.
  HRESULT status = h->second ? h->second(target, in, result) : kSOk;
  // When the caller asks for a CallResult, the call itself succeeds even if the handler failed.
  // The status and output travel in that object, and `out` stays null.
  if (callResult) {
    *callResult = Ptr<CallResult>::Adopt(new CallResult(status, result));
    return kSOk;
  }
  // On a failed status the handler's output is dropped and `out` stays null.
  if (Failed(status)) return status;
  if (out) *out = result;
  return status;
}

HRESULT Locator::ConnectServer(const std::u16string& path, const std::u16string& user, const std::u16string&,
                               const std::u16string&, std::uint32_t, Ptr<Services>& out) {
  out.Reset();
  if (HRESULT hr = Enter(Call::ConnectServer, path); Failed(hr)) return hr;
  // A path that starts with two backslashes names another machine, and none can be reached here.
  // This comes before the credentials check, so a remote path with a user gives the same answer.
  if (path.rfind(u"\\\\", 0) == 0) return kRpcServerUnavailable;
  // WMI refuses explicit credentials for a local connection.
  if (!user.empty()) return kWbemELocalCredentials;
  std::shared_ptr<Namespace> ns = FindNamespace(path);
  if (!ns) return kWbemEInvalidNamespace;
  out = Ptr<Services>::Adopt(new Services(std::move(ns)));
  return kSOk;
}

// ---- COM calls -----------------------------------------------------------

HRESULT CoInitializeSecurity(std::uint32_t, std::uint32_t, std::uint32_t) {
  // COM must be initialised first. The second successful attempt is too late, as COM security is
  // set once per process; Repository::Reset clears the flag so that the next test can set it
  // again.
  if (HRESULT hr = Enter(Call::CoInitializeSecurity, u""); Failed(hr)) return hr;
  if (Platform::CoInitializeCount() == 0) return kCoENotInitialized;
  std::lock_guard<std::mutex> hold(S().lock);
  if (S().securitySet) return kRpcETooLate;
  S().securitySet = true;
  return kSOk;
}

// Bypasses Enter, so it leaves no entry in this log and takes no failure from FailNext.
HRESULT CoInitialize() { return Platform::CoInitializeEx(Platform::kCoInitApartmentThreaded); }

HRESULT CoCreateLocator(Ptr<Locator>& out) {
  out.Reset();
  if (HRESULT hr = Enter(Call::CoCreateInstance, u"{4590F811-1D3A-11D0-891F-00AA004B2E24}"); Failed(hr))
    return hr;
  if (Platform::CoInitializeCount() == 0) return kCoENotInitialized;
  out = Ptr<Locator>::Adopt(new Locator);
  return kSOk;
}

HRESULT CoSetProxyBlanket(Object* proxy, const std::u16string& user, const std::u16string&) {
  if (HRESULT hr = Enter(Call::SetProxyBlanket, user); Failed(hr)) return hr;
  return proxy ? kSOk : kEInvalidArg;
}

// ---- repository ----------------------------------------------------------

void Namespace::AddClass(const std::u16string& name, std::vector<MethodDef> methods) {
  ClassEntry entry;
  auto* def = new ClassObject(name);
  for (auto& m : methods) {
    // hasInput with an empty parameter list still gives a signature object, whose spawned
    // instances refuse every Put. Without hasInput, GetMethod succeeds with null.
    if (m.hasInput) {
      auto* sig = new ClassObject(u"__PARAMETERS");
      sig->isSignature_ = true;
      sig->paramNames_ = m.params;
      def->methods_[UpperText(m.name)] = Ptr<ClassObject>::Adopt(sig);
    } else {
      def->methods_[UpperText(m.name)] = nullptr;
    }
    entry.handlers[UpperText(m.name)] = std::move(m.handler);
  }
  entry.definition = Ptr<ClassObject>::Adopt(def);
  classes_.emplace_back(name, std::move(entry));
}

Ptr<ClassObject> Namespace::AddInstance(const std::u16string& className, const std::u16string& keyProperty,
                                        std::vector<std::pair<std::u16string, Variant>> properties) {
  // A class not yet known is added without methods. To give it methods, call AddClass before the
  // first instance, because FindClass stops at the first entry of that name.
  if (!FindClass(className)) AddClass(className);
  auto o = Ptr<ClassObject>::Adopt(new ClassObject(className));
  for (auto& [n, v] : properties) o->Set(n, std::move(v));
  std::u16string key;
  // A key property that is missing or not text leaves the key empty in the path.
  if (const Variant* k = o->Find(keyProperty); k && k->kind == Variant::Kind::Bstr) key = k->bstr;
  // Class A with key K and value x"y gives A.K="x\"y". The path is fixed here: setting the key
  // property later does not change it.
  o->Set(u"__RELPATH", Variant::Bstr(className + u"." + keyProperty + u"=\"" + EscapeKey(key) + u"\""));
  o->Set(u"__CLASS", Variant::Bstr(className));
  instances_.push_back(o);
  return o;
}

// Stores plain pointers without a reference. Both objects must be instances that this namespace
// holds, so that they live as long as the link.
void Namespace::Associate(const Ptr<ClassObject>& a, const Ptr<ClassObject>& b) { links_.emplace_back(a.get(), b.get()); }

// Builds a method's output object. It is not marked as a signature, so any property name may be
// set on it.
Ptr<ClassObject> Namespace::Output(std::vector<std::pair<std::u16string, Variant>> properties) {
  auto o = Ptr<ClassObject>::Adopt(new ClassObject(u"__PARAMETERS"));
  for (auto& [n, v] : properties) o->Set(n, std::move(v));
  return o;
}

void Repository::Reset() {
  std::vector<std::shared_ptr<Namespace>> old;
  {
    std::lock_guard<std::mutex> hold(S().lock);
    // The swap moves the namespaces out, so they are destroyed after the lock is released and
    // whatever their handlers' captures run on destruction may take it. Namespaces still in use by
    // Services live on.
    old.swap(S().namespaces);
    S().log.clear();
    S().failures.clear();
    S().securitySet = false;
  }
}

std::shared_ptr<Namespace> Repository::AddNamespace(const std::u16string& path) {
  auto ns = std::make_shared<Namespace>();
  ns->name_ = path;
  std::lock_guard<std::mutex> hold(S().lock);
  S().namespaces.push_back(ns);
  return ns;
}

// Replaces an earlier plan for the same call; it does not add to it. A count of 0 or less still
// fails one call, as Injected counts down after use.
void Repository::FailNext(Call call, HRESULT hr, int count) {
  std::lock_guard<std::mutex> hold(S().lock);
  S().failures[call] = {hr, count};
}

// Refers to the live log and takes no lock, so read it while no other thread is making calls.
// LogOf returns a copy made under the lock.
const std::vector<LogEntry>& Repository::Log() { return S().log; }

std::vector<LogEntry> Repository::LogOf(Call call) {
  std::lock_guard<std::mutex> hold(S().lock);
  std::vector<LogEntry> r;
  for (const auto& e : S().log)
    if (e.call == call) r.push_back(e);
  return r;
}

void Repository::ClearLog() {
  std::lock_guard<std::mutex> hold(S().lock);
  S().log.clear();
}

// Includes the class definitions and instances that namespaces still hold, so a leak check has to
// release those first.
int Repository::LiveObjects() { return g_live.load(); }

}  // namespace Platform::Wmi
