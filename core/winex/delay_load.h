// Loading of the maker's libraries on first use (rescat.dll, icu38.dll,
// drvgate.dll, errlink.dll). The notification hook finds a library through the
// registry (GlobalComponents first, then CommonComponents) before the default
// search; the failure hook turns a library or function that cannot be found
// into an engine error thrown to the caller of the first imported function.
#pragma once
#include <cstdint>
#include <string>

#include "core/common/error.h"
#include "core/platform/system/modules.h"

namespace Windows {

inline constexpr const char16_t* kGlobalComponentsKey = u"Software\\Corvane\\GlobalComponents";
inline constexpr const char16_t* kCommonComponentsKey = u"Software\\Corvane\\CommonComponents";

// The path a components key of HKEY_LOCAL_MACHINE gives for the library (the
// string value named like it, expanded when of the expandable type); empty
// when the key or the value is missing.
std::u16string GetComponentPath(const char* dllName, const char16_t* keyPath);

// The library loaded from the path the registry names, or null (then the
// default search runs).
Platform::ModuleHandle NotifyHook(const char* dllName);

// What the failure hook is told.
struct DelayLoadFailure {
  enum class Kind { Module, ProcedureByName, ProcedureByOrdinal } kind = Kind::Module;
  const char* dllName = nullptr;
  const char* procedureName = nullptr;
  std::uint16_t ordinal = 0;
  std::uint32_t systemError = 0;
};
// Throws the error of the failure: 0x140FA1 with the field "path", 0x140FA2
// and 0x140FA3 with "path" and "function"; the system error is the cause.
[[noreturn]] void FailureHook(const DelayLoadFailure& failure);

// The loader that stands for the system's delay-load mechanism: the hook's
// library, else the default search; failures go through FailureHook.
Platform::ModuleHandle LoadDelayedModule(const char* dllName);
Platform::Proc ResolveDelayedProcedure(Platform::ModuleHandle module, const char* dllName, const char* procedure);
Platform::Proc ResolveDelayedOrdinal(Platform::ModuleHandle module, const char* dllName, std::uint16_t ordinal);

}  // namespace Windows
