/*
 * Connects to WMI and runs queries and methods on one class, turning failed HRESULTs into errors
 * with localized text. A caller first obtains connected services, builds the class wrapper on
 * them, and then either walks an iterator or passes an instance to a method call. The call takes
 * the instance's relative path, builds an input object from the cached class definition, fills in
 * the parameters and executes. Some failures are also written to the trace, which leaves the
 * returned result unchanged.
 */
#include "core/winex/wmi_acc.h"

#include "core/common/message_catalog.h"
#include "core/common/trace.h"
#include "core/winex/named_fields.h"
#include "messages/core_winex.h"

namespace Windows {

namespace W = Platform::Wmi;

namespace {

// Forward-only enumerators cannot be rewound. With immediate return, the query may still be
// running when the enumerator arrives, so some failures show up only when the iterator asks for an
// object.
constexpr std::uint32_t kEnumFlags = W::kFlagForwardOnly | W::kFlagReturnImmediately;
constexpr HRESULT kEFail = W::kEFail;

std::u16string Fill(Common::WideMessage message, std::initializer_list<std::u16string_view> args,
                    std::size_t maxChars = 1024) {
  return FillPattern(Common::LocalizeText(message), args, maxChars);
}

// An error with the filled text and the HRESULT chained.
Common::Error WithHResult(const Common::ErrorLocation& where, Common::MessageId id, const std::u16string& text,
                          HRESULT hr) {
  Common::Error e(where, id, text.c_str());
  e.AddHResult(static_cast<std::uint32_t>(hr));
  return e;
}

// Sends a failure to the trace (level 1) without changing any result.
void TraceFailure(const Common::ErrorLocation& where, HRESULT hr, const std::u16string& text) {
  // A zero HRESULT is replaced by the general failure code, so a trace entry never carries the id
  // 0.
  Common::MessageId id = static_cast<Common::MessageId>(hr != 0 ? hr : kEFail);
  Common::Trace::LogError(1, WithHResult(where, id, text, hr));
}

}  // namespace

// Arguments are copied as they are and not scanned again, so a percent sign inside one stays
// literal. "%ls: 5%%" with "A" gives "A: 5%". A placeholder without an argument left vanishes, and
// surplus arguments are ignored.
std::u16string FillPattern(std::u16string_view pattern, std::initializer_list<std::u16string_view> args,
                           std::size_t maxChars) {
  std::u16string out;
  auto next = args.begin();
  // Checked before each pattern character and each argument character, so a long argument is cut
  // in the middle: "a%lsb" with "xyz" and a limit of 3 gives "axy".
  auto full = [&] { return maxChars != 0 && out.size() >= maxChars; };
  for (std::size_t i = 0; i < pattern.size() && !full(); ++i) {
    char16_t c = pattern[i];
    if (c == u'%' && pattern.substr(i, 3) == u"%ls") {
      if (next != args.end()) {
        for (char16_t a : *next++) {
          if (full()) break;
          out += a;
        }
      }
      // Together with the loop's own increment this steps over all three characters of the
      // placeholder.
      i += 2;
    } else if (c == u'%' && i + 1 < pattern.size() && pattern[i + 1] == u'%') {
      out += u'%';
      ++i;
    } else {
      out += c;
    }
  }
  return out;
}

// Needed for keys holding paths or quotes, which would otherwise end the quoted key early or be
// misread: C:\a"b becomes C:\\a\"b.
std::u16string EscapeObjectPathKey(const std::u16string& value) {
  std::u16string out;
  for (char16_t c : value) {
    if (c == u'\\' || c == u'"') out += u'\\';
    out += c;
  }
  return out;
}

Common::Error InitializeWMIServiceProvider(const std::u16string& server, const std::u16string& user,
                                          const std::u16string& password, const std::u16string& nameSpace,
                                          WmiServices& services) {
  // COM security is set once per process, so this may meet settings made earlier. The check for
  // that case follows the retry and therefore covers both attempts.
  HRESULT hr = W::CoInitializeSecurity(W::kAuthnLevelDefault, W::kImpLevelImpersonate, W::kEoacDynamicCloaking);
  if (hr == W::kCoENotInitialized) {
    // COM is not set up on this thread: initialise it and try once more.
    hr = W::CoInitialize();
    if (W::Succeeded(hr))
      hr = W::CoInitializeSecurity(W::kAuthnLevelDefault, W::kImpLevelImpersonate, W::kEoacDynamicCloaking);
  }
  if (hr == W::kRpcETooLate) hr = W::kSOk;  // security was set up earlier in the process
  if (W::Failed(hr))
    return WithHResult(CORVANE_HERE, Msg::Id::WmiSecurityFailed, Common::LocalizeText(Msg::WmiSecurityFailed), hr);

  W::Ptr<W::Locator> locator;
  hr = W::CoCreateLocator(locator);
  if (W::Failed(hr))
    return WithHResult(CORVANE_HERE, Msg::Id::WmiLocatorFailed, Common::LocalizeText(Msg::WmiLocatorFailed), hr);

  // Server "SRV" with namespace "root\cimv2" gives "\\SRV\root\cimv2"; without a server the
  // namespace alone is the path.
  const std::u16string path = server.empty() ? nameSpace : u"\\\\" + server + u"\\" + nameSpace;
  WmiServices connected;
  hr = locator->ConnectServer(path, user, password, u"MS_409", 0, connected);
  // WMI refuses explicit credentials on a local connection. Only that error leads to a second
  // attempt, with empty user and password.
  if (hr == W::kWbemELocalCredentials) hr = locator->ConnectServer(path, u"", u"", u"MS_409", 0, connected);
  if (W::Failed(hr))
    return WithHResult(CORVANE_HERE, Msg::Id::WmiConnectFailed, Common::LocalizeText(Msg::WmiConnectFailed), hr);

  // The blanket is set on the local pointer first, so the caller's services are replaced only
  // after every step has succeeded.
  hr = W::CoSetProxyBlanket(connected.get(), user, password);
  if (W::Failed(hr))
    return WithHResult(CORVANE_HERE, Msg::Id::WmiProxyBlanketFailed,
                       Common::LocalizeText(Msg::WmiProxyBlanketFailed), hr);
  services = std::move(connected);
  return {};
}

// A wrapper without an object fails like an unreadable property. On each error path the output
// text keeps its former value.
Common::Error WmiInstance::GetProperty(const std::u16string& name, std::u16string& out) const {
  WmiVariant value;
  HRESULT hr = object_ ? object_->Get(name, value) : W::kEInvalidArg;
  if (W::Failed(hr)) return WithHResult(CORVANE_HERE, Msg::Id::WmiPropertyFailed, Fill(Msg::WmiPropertyFailed, {name}), hr);
  switch (value.kind) {
    case WmiVariant::Kind::Empty:
    case WmiVariant::Kind::Null:
      out.clear();
      return {};
    case WmiVariant::Kind::Bstr:
      out = value.bstr;
      return {};
    // Numbers, booleans and other types are not converted to text; the caller gets a mismatch
    // error naming the property.
    default:
      return Common::Error(CORVANE_HERE, Msg::Id::WmiTypeMismatch, Fill(Msg::WmiTypeMismatch, {name}).c_str());
  }
}

// Resets the output first, so no object from an earlier step survives the end or a failure. A
// missing enumerator reads as an empty sequence.
bool WmiIterator::Next(WmiObject& out) {
  out.Reset();
  if (!enumerator_) return false;
  HRESULT hr = enumerator_->Next(W::kInfinite, out);
  // The end of the enumeration is also a success code, so the presence of an object, not the code,
  // tells whether one was delivered.
  if (W::Succeeded(hr)) return static_cast<bool>(out);
  const char16_t* text = Common::LocalizeText(Msg::WmiEnumerateFailed);
  TraceFailure(CORVANE_HERE, hr, text);
  // The thrown error also carries the query text, which is why the iterator keeps it.
  Common::Error e = MakeNamedFieldsError(CORVANE_HERE, Msg::Id::WmiEnumerateFailed, text,
                                         {NamedField::Wide("Query", query_.c_str())}, "Query,$module");
  e.AddHResult(static_cast<std::uint32_t>(hr));
  throw e;
}

// The services must already be connected, because the methods call straight through them.
WMIClass::WMIClass(WmiServices services, std::u16string className)
    : services_(std::move(services)), className_(std::move(className)) {}

// Security settings belong to a single COM proxy and do not pass from the services to the objects
// they return, so each new enumerator or call result needs its own blanket.
HRESULT WMIClass::ApplyBlanket(W::Object* proxy) const { return W::CoSetProxyBlanket(proxy, user_, password_); }

std::unique_ptr<WmiIterator> WMIClass::GetInstances() {
  W::Ptr<W::Enumerator> enumerator;
  HRESULT hr = services_->CreateInstanceEnum(className_, kEnumFlags, enumerator);
  if (W::Failed(hr))
    throw WithHResult(CORVANE_HERE, Msg::Id::WmiExecQueryFailed, Common::LocalizeText(Msg::WmiExecQueryFailed), hr);
  hr = ApplyBlanket(enumerator.get());
  if (W::Failed(hr))
    throw WithHResult(CORVANE_HERE, Msg::Id::WmiInvalidCredentials, Common::LocalizeText(Msg::WmiInvalidCredentials),
                      hr);
  // The enumeration above uses the class name directly; this query text serves only to describe
  // the iterator, for instance in its errors.
  return std::make_unique<WmiIterator>(std::move(enumerator), u"SELECT * FROM " + className_);
}

std::unique_ptr<WmiIterator> WMIClass::GetAssociatorsOf(const std::u16string& objectPath,
                                                        const std::u16string& extraClause) {
  // Class "Win32_Service" gives "ASSOCIATORS OF {path} WHERE RESULTCLASS=Win32_Service". The path
  // goes in unchanged, so key values in it must already be escaped. Further clauses are joined by
  // a blank because this statement form takes no AND.
  std::u16string query = u"ASSOCIATORS OF {" + objectPath + u"} WHERE RESULTCLASS=" + className_;
  if (!extraClause.empty()) query += u" " + extraClause;
  W::Ptr<W::Enumerator> enumerator;
  // The locatable flag makes the returned objects carry their path properties, which Call later
  // needs to address an instance.
  HRESULT hr = services_->ExecQuery(u"WQL", query, kEnumFlags | W::kFlagEnsureLocatable, enumerator);
  // These two failures carry the HRESULT itself as their id.
  if (W::Failed(hr))
    throw WithHResult(CORVANE_HERE, static_cast<Common::MessageId>(hr), Common::LocalizeText(Msg::WmiExecQueryFailed),
                      hr);
  hr = ApplyBlanket(enumerator.get());
  if (W::Failed(hr))
    throw WithHResult(CORVANE_HERE, static_cast<Common::MessageId>(hr),
                      Common::LocalizeText(Msg::WmiInvalidCredentials), hr);
  return std::make_unique<WmiIterator>(std::move(enumerator), std::move(query));
}

HRESULT WMIClass::CreateClassInstance(WmiObject& out) {
  if (!definition_) {
    HRESULT hr = services_->GetObject(className_, W::kFlagDirectRead, definition_);
    if (W::Failed(hr)) {
      // Leaves the cache empty after a failure, so the next call fetches the definition again.
      definition_.Reset();
      TraceFailure(CORVANE_HERE, hr, Fill(Msg::WmiClassDescription, {className_}));
      return hr;
    }
  }
  out = definition_;
  return W::kSOk;
}

// Goes from the class definition to the method's input signature and spawns a fresh object from
// it, so parameters set for one call do not leak into the next. Success with an empty result means
// there is nothing to fill in.
HRESULT WMIClass::GetMethod(const std::u16string& method, WmiObject& in) {
  in.Reset();
  WmiObject definition;
  HRESULT hr = CreateClassInstance(definition);
  if (W::Failed(hr)) return hr;
  WmiObject signature;
  hr = definition->GetMethod(method, signature);
  if (W::Failed(hr)) {
    TraceFailure(CORVANE_HERE, hr, Fill(Msg::WmiMethodDescription, {className_, method}));
    return hr;
  }
  if (!signature) return W::kSOk;  // the method takes no input parameters
  hr = signature->SpawnInstance(in);
  if (W::Failed(hr)) TraceFailure(CORVANE_HERE, hr, Fill(Msg::WmiMethodInstance, {className_, method}));
  return hr;
}

Common::Error WMIClass::Call(const std::u16string& method, const WmiInstance& instance,
                             const WmiParameters& parameters, WmiObject* outParams, WmiObject* result) {
  std::u16string relPath;
  // The relative path tells WMI which instance to run the method on, so without it nothing is
  // executed.
  if (Common::Error e = instance.GetProperty(u"__RELPATH", relPath); e.HasError()) {
    Common::Error failure(CORVANE_HERE, Msg::Id::WmiPropertyFailed, Fill(Msg::WmiPropertyFailed, {u"__RELPATH"}).c_str());
    failure.AddHResult(e.GetCode());
    return failure;
  }
  WmiObject in;
  HRESULT hr = GetMethod(method, in);
  if (W::Failed(hr))
    return WithHResult(CORVANE_HERE, Msg::Id::WmiMethodDescription,
                       Fill(Msg::WmiMethodDescription, {className_, method}), hr);
  // A method without input parameters leaves this empty; the given parameters are then skipped
  // without an error.
  if (in) {
    for (const auto& [name, value] : parameters) {
      hr = in->Put(name, value);
      // The first value that is refused ends the call before the method has run.
      if (W::Failed(hr)) {
        std::u16string text = Fill(Msg::WmiApplyParameter, {name, className_, method});
        TraceFailure(CORVANE_HERE, hr, text);
        return WithHResult(CORVANE_HERE, Msg::Id::WmiApplyParameter, text, hr);
      }
    }
  }
  W::Ptr<W::CallResult> callResult;
  hr = services_->ExecMethod(relPath, method, 0, in.get(), outParams, &callResult);
  // The output is fetched only if the caller wants it. Its HRESULT then replaces that of
  // ExecMethod, and the caller's object is assigned only on success.
  if (callResult && result) {
    // The blanket's own result does not decide the call.
    static_cast<void>(ApplyBlanket(callResult.get()));
    WmiObject object;
    hr = callResult->GetResultObject(W::kInfinite, object);
    if (W::Failed(hr)) {
      std::u16string text = Fill(Msg::WmiReturnValue, {className_, method});
      TraceFailure(CORVANE_HERE, hr, text);
      return WithHResult(CORVANE_HERE, Msg::Id::WmiReturnValue, text, hr);
    }
    *result = std::move(object);
  }
  // A failure that gets this far comes from ExecMethod itself. The limit of 0 keeps a long object
  // path whole in the message. Success means that WMI ran the method; the method's own return code
  // is in the output object.
  if (W::Failed(hr))
    return WithHResult(CORVANE_HERE, Msg::Id::WmiExecuteFailed, Fill(Msg::WmiExecuteFailed, {method, relPath}, 0), hr);
  return {};
}

}  // namespace Windows
