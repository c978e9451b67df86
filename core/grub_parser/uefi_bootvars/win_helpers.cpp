#include "core/grub_parser/uefi_bootvars/win_helpers.h"

#include "core/common/format_message.h"
#include "core/common/message_catalog.h"
#include "core/common/security.h"
#include "core/platform/system/security.h"
#include "core/platform/system/win_error.h"
#include "messages/core_grub_parser.h"

namespace Uefi {
namespace {

// The status that the firmware code reports without a text.
constexpr efivars::NtStatus kStatusC0000454 = 0xC0000454;

// The cached native functions; the firmware code runs on the engine's main
// thread only.
QueryValueFunction g_queryValue = nullptr;
SetValueFunction g_setValue = nullptr;
EnumerateBootEntriesFunction g_enumerateBootEntries = nullptr;

template <typename Function>
Common::Error Cached(Function& cache, const char* procedure, Function& out) {
  if (!cache) {
    Platform::Proc address = nullptr;
    Common::Error error = GetPointerToFunction(kNtdll, procedure, address);
    if (error.HasError()) return error;
    cache = reinterpret_cast<Function>(address);
  }
  out = cache;
  return {};
}

// Whether the caller's token has the firmware privilege enabled now.
bool PrivilegeEnabledNow() {
  const Platform::Handle token = Common::OpenEffectiveToken(Platform::kTokenQuery, true);
  if (token == Platform::kInvalidHandle) return false;
  const bool enabled = Platform::IsPrivilegeEnabled(token, kPrivilegeName);
  (void)Platform::CloseHandle(token);  // a query token; nothing to report
  return enabled;
}

}  // namespace

Common::Error GetPointerToFunction(const std::u16string& module, const char* procedure, Platform::Proc& address) {
  address = nullptr;
  // The modules are parts of the program: the handle taken here is given
  // back at once and the address stays valid.
  if (Platform::ModuleHandle handle = Platform::LoadLibrary(module.c_str())) {
    address = Platform::GetProcAddress(handle, procedure);
    const std::uint32_t lastError = Platform::GetLastError();
    (void)Platform::FreeLibrary(handle);  // the load above succeeded, so does its release
    Platform::SetLastError(lastError);
  }
  if (address) return {};
  const std::uint32_t lastError = Platform::GetLastError();
  Fdisk::FormatMessage text(Common::LocalizeText(Msg::UefiProcedureNotFound));
  text.AddArgument(procedure ? procedure : "");
  text.AddArgumentW(module);
  Common::Error error(CORVANE_HERE, Msg::Id::UefiProcedureNotFound, text.Text().c_str());
  error.AddWindowsError(static_cast<std::int32_t>(lastError));
  return error;
}

Common::Error GetQueryValueFunction(QueryValueFunction& function) {
  return Cached(g_queryValue, "NtQuerySystemEnvironmentValueEx", function);
}

Common::Error GetSetValueFunction(SetValueFunction& function) {
  return Cached(g_setValue, "NtSetSystemEnvironmentValueEx", function);
}

Common::Error GetEnumerateBootEntriesFunction(EnumerateBootEntriesFunction& function) {
  return Cached(g_enumerateBootEntries, "NtEnumerateBootEntries", function);
}

void ResetNativeFunctionsForTesting() {
  g_queryValue = nullptr;
  g_setValue = nullptr;
  g_enumerateBootEntries = nullptr;
}

PrivilegeHold::~PrivilegeHold() {
  // Putting the privilege back cannot fail in a way the caller could mend:
  // the token held it a moment ago.
  if (disableAgain_) (void)Common::EnablePrivilege(kPrivilegeName, 0, false);
}

Common::Error PrivilegeHold::Obtain() {
  const bool wasEnabled = PrivilegeEnabledNow();
  if (!Common::EnablePrivilege(kPrivilegeName, 0, true))
    return MakeTextError(CORVANE_HERE, Msg::Id::UefiPrivilegeNotHeld, Msg::UefiPrivilegeNotHeld,
                         {u"SeSystemEnvironmentPrivilege"});
  disableAgain_ = disableAgain_ || !wasEnabled;
  return {};
}

Common::Error ObtainPriviledge(PrivilegeHold& hold) { return hold.Obtain(); }

Common::Error GetUefiErrorFromNtStatus(std::uint32_t status, const std::u16string& name) {
  Common::Error error;
  switch (status) {
    case efivars::kStatusNotImplemented:
      error = Common::Error(CORVANE_HERE, Msg::Id::UefiNotImplemented, Msg::UefiNotImplemented);
      break;
    case efivars::kStatusVariableNotFound:
      error = MakeTextError(CORVANE_HERE, Msg::Id::UefiEntryNotFound, Msg::UefiEntryNotFound, {name});
      break;
    case kStatusC0000454:
      error = Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::UefiStatusC0000454);
      break;
    default:
      error = MakeTextError(CORVANE_HERE, Msg::Id::UefiBootEntryError, Msg::UefiBootEntryError, {name});
      break;
  }
  error.AddNTStatus(status);
  return error;
}

Common::Error MakeTextError(const Common::ErrorLocation& where, Common::MessageId id, Common::WideMessage text,
                            std::initializer_list<std::u16string> arguments) {
  Fdisk::FormatMessage message(Common::LocalizeText(text));
  for (const std::u16string& argument : arguments) message.AddArgumentW(argument);
  return Common::Error(where, id, message.Text().c_str());
}

}  // namespace Uefi
