/*
 * Loads a library by name and resolves its functions by name or ordinal. LoadDelayedModule asks
 * NotifyHook first, which looks the name up in two registry keys through GetComponentPath, and
 * then runs the default search. The load and resolve functions share one contract: they return a
 * non-null result or end in FailureHook, which throws, so their callers have no null to test for.
 */
#include "core/winex/delay_load.h"

#include "core/common/message_catalog.h"
#include "core/common/registry/win32/registry.h"
#include "core/common/text_convert.h"
#include "core/winex/named_fields.h"
#include "core/platform/system/win_error.h"
#include "messages/core_winex.h"

namespace Windows {

std::u16string GetComponentPath(const char* dllName, const char16_t* keyPath) {
  if (!dllName || !keyPath) return {};
  Windows::Registry hklm(PlatformReg::LocalMachine(), 0);
  long error = 0;
  if (!hklm.OpenKey(keyPath, 0, true, &error)) return {};
  return hklm.GetExpandedString(keyPath, Common::NarrowToWide(dllName), u"");
}

// The second key is read only when the first gives no path. A registered path that fails to load
// also yields null, and LoadDelayedModule then goes on to the default search.
Platform::ModuleHandle NotifyHook(const char* dllName) {
  std::u16string path = GetComponentPath(dllName, kGlobalComponentsKey);
  if (path.empty()) path = GetComponentPath(dllName, kCommonComponentsKey);
  if (path.empty()) return nullptr;
  return Platform::LoadLibrary(path.c_str());
}

void FailureHook(const DelayLoadFailure& failure) {
  using Kind = DelayLoadFailure::Kind;
  const bool isModule = failure.kind == Kind::Module;
  // An ordinal failure has its own id but shares the message text of a missing procedure.
  const Common::MessageId id = isModule                                  ? Msg::Id::WinexModuleNotLoaded
                               : failure.kind == Kind::ProcedureByName ? Msg::Id::WinexProcedureMissing
                                                                       : Msg::Id::WinexOrdinalMissing;
  const std::u16string path = Common::NarrowToWide(failure.dllName ? failure.dllName : "");
  const char16_t* text =
      Common::LocalizeText(isModule ? Msg::WinexModuleNotLoaded : Msg::WinexProcedureMissing);
  // "path" is the library's name; "function" the procedure's name (narrow) or
  // its ordinal (a number).
  const NamedField function = failure.kind == Kind::ProcedureByOrdinal
                                  ? NamedField::Number("function", failure.ordinal)
                                  : NamedField::Narrow("function", failure.procedureName);
  // "$module" is listed among the names but is not a stored field; the record answers it through
  // its module lookup.
  Common::Error e = isModule ? MakeNamedFieldsError(CORVANE_HERE, id, text, {NamedField::Wide("path", path.c_str())},
                                                    "path,$module")
                             : MakeNamedFieldsError(CORVANE_HERE, id, text,
                                                    {NamedField::Wide("path", path.c_str()), function},
                                                    "path,function,$module");
  e.AddWindowsError(static_cast<std::int32_t>(failure.systemError));
  throw e;
}

Platform::ModuleHandle LoadDelayedModule(const char* dllName) {
  if (Platform::ModuleHandle m = NotifyHook(dllName)) return m;
  if (Platform::ModuleHandle m = Platform::LoadLibrary(Common::NarrowToWide(dllName ? dllName : "").c_str()))
    return m;
  // The system error is read while the argument is built, before FailureHook makes calls that
  // could overwrite it. No return follows because FailureHook does not return.
  FailureHook({DelayLoadFailure::Kind::Module, dllName, nullptr, 0, Platform::GetLastError()});
}

Platform::Proc ResolveDelayedProcedure(Platform::ModuleHandle module, const char* dllName, const char* procedure) {
  if (Platform::Proc p = Platform::GetProcAddress(module, procedure)) return p;
  FailureHook({DelayLoadFailure::Kind::ProcedureByName, dllName, procedure, 0, Platform::GetLastError()});
}

Platform::Proc ResolveDelayedOrdinal(Platform::ModuleHandle module, const char* dllName, std::uint16_t ordinal) {
  if (Platform::Proc p = Platform::GetProcAddressByOrdinal(module, ordinal)) return p;
  FailureHook({DelayLoadFailure::Kind::ProcedureByOrdinal, dllName, nullptr, ordinal, Platform::GetLastError()});
}

}  // namespace Windows
