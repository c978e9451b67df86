// Stand-in for the system's module loader. Nothing is loaded from disk: the
// modules are parts of this program (the system libraries whose functions the
// engine looks up by name, and the maker's four libraries) plus modules that
// tests register under a path. A bare name is found by the default search; a
// path only when a module was registered under that path.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Platform {

struct LoadedModule;
using ModuleHandle = LoadedModule*;
using Proc = void (*)();

struct ModuleDefinition {
  std::u16string name;  // bare file name ("ntdll.dll") or a full path
  std::vector<std::pair<std::string, Proc>> procedures;
  std::vector<std::pair<std::uint16_t, Proc>> ordinals;
};

// Null with the last error kErrorModNotFound when the module is unknown.
ModuleHandle LoadLibrary(const char16_t* nameOrPath);
bool FreeLibrary(ModuleHandle module);
// Null with the last error kErrorProcNotFound when the module lacks it.
Proc GetProcAddress(ModuleHandle module, const char* name);
Proc GetProcAddressByOrdinal(ModuleHandle module, std::uint16_t ordinal);
// The name or path the module was registered under.
std::u16string ModuleName(ModuleHandle module);

// Test hooks: add or replace a module, remove one, and restore the built-in set.
void RegisterModuleForTesting(ModuleDefinition module);
void UnregisterModuleForTesting(const std::u16string& nameOrPath);
void ResetModulesForTesting();

}  // namespace Platform
