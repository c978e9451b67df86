#include "core/winex/delay_load.h"

#include <cstddef>
#include <cstring>

#include "core/common/message_catalog.h"
#include "core/common/registry/win32/registry.h"
#include "core/common/text_convert.h"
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

Platform::ModuleHandle NotifyHook(const char* dllName) {
  std::u16string path = GetComponentPath(dllName, kGlobalComponentsKey);
  if (path.empty()) path = GetComponentPath(dllName, kCommonComponentsKey);
  if (path.empty()) return nullptr;
  return Platform::LoadLibrary(path.c_str());
}

namespace {

// The delay-load error record: the message text, then the library name
// ("path", UTF-16) and the function's name ("function", narrow) or ordinal
// ("function", a number).
struct DelayLoadRecord {
  Common::ErrorRecord header;
  std::uintptr_t pathRef;
  std::uintptr_t functionRef;
  std::uint32_t ordinal;
  std::uint32_t byOrdinal;
};

void RecordText(std::u16string& out, const Common::ErrorRecord* record) {
  out.clear();
  Common::detail::AppendText(out, record, record->textRef, true);
}

const DelayLoadRecord* AsDelay(const Common::ErrorRecord* record) {
  return reinterpret_cast<const DelayLoadRecord*>(record);
}

std::uint64_t NumberField(const Common::ErrorRecord* record, const char* name) {
  const DelayLoadRecord* r = AsDelay(record);
  return r->byOrdinal && std::strcmp(name, "function") == 0 ? r->ordinal : 0;
}

const char* StringField(const Common::ErrorRecord* record, const char* name) {
  const DelayLoadRecord* r = AsDelay(record);
  if (std::strcmp(name, "function") == 0 && !r->byOrdinal && r->functionRef)
    return static_cast<const char*>(record->ResolveText(r->functionRef));
  return Common::Error::LookupModuleName(record, name);
}

const char16_t* OtherField(const Common::ErrorRecord* record, const char* name) {
  const DelayLoadRecord* r = AsDelay(record);
  if (std::strcmp(name, "path") == 0 && r->pathRef)
    return static_cast<const char16_t*>(record->ResolveText(r->pathRef));
  return nullptr;
}

const char* PathNames(const Common::ErrorRecord*) { return "path,$module"; }
const char* PathFunctionNames(const Common::ErrorRecord*) { return "path,function,$module"; }

const Common::ErrorRecordOps kModuleOps = {Common::detail::DestroyBlock, Common::detail::CloneBlock, RecordText,
                                           NumberField, StringField, OtherField, PathNames};
const Common::ErrorRecordOps kProcedureOps = {Common::detail::DestroyBlock, Common::detail::CloneBlock, RecordText,
                                              NumberField, StringField, OtherField, PathFunctionNames};

}  // namespace

void FailureHook(const DelayLoadFailure& failure) {
  using Kind = DelayLoadFailure::Kind;
  const bool isModule = failure.kind == Kind::Module;
  const Common::MessageId id = isModule                                  ? kDelayLoadModuleErrorId
                               : failure.kind == Kind::ProcedureByName ? kDelayLoadProcedureErrorId
                                                                       : kDelayLoadOrdinalErrorId;
  const std::u16string path = Common::NarrowToWide(failure.dllName ? failure.dllName : "");
  const char16_t* text =
      Common::LocalizeText(isModule ? Msg::WinexModuleNotLoaded : Msg::WinexProcedureMissing);
  const char* function = failure.kind == Kind::ProcedureByName ? failure.procedureName : nullptr;
  Common::detail::TextArg texts[3] = {{text, true}, {path.c_str(), true}, {function, false}};
  const std::size_t offsets[3] = {offsetof(Common::ErrorRecord, textRef), offsetof(DelayLoadRecord, pathRef),
                                  offsetof(DelayLoadRecord, functionRef)};
  Common::ErrorRecord* r = Common::detail::MakeRecord(isModule ? &kModuleOps : &kProcedureOps, CORVANE_HERE, id,
                                                      sizeof(DelayLoadRecord), texts, offsets, 3);
  if (r != Common::Error::OutOfMemoryRecord()) {
    auto* d = reinterpret_cast<DelayLoadRecord*>(r);
    d->byOrdinal = failure.kind == Kind::ProcedureByOrdinal ? 1 : 0;
    d->ordinal = failure.ordinal;
  }
  Common::Error e = Common::Error::Adopt(r);
  e.AddWindowsError(static_cast<std::int32_t>(failure.systemError));
  throw e;
}

Platform::ModuleHandle LoadDelayedModule(const char* dllName) {
  if (Platform::ModuleHandle m = NotifyHook(dllName)) return m;
  if (Platform::ModuleHandle m = Platform::LoadLibrary(Common::NarrowToWide(dllName ? dllName : "").c_str()))
    return m;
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
