/*
 * Keeps an in-process registry of modules and answers load, lookup and free requests from it.
 * LoadLibrary finds an entry by name and hands out its address as the handle; the other calls
 * compare that address with the live and retired entries before reading through it. Replacing or
 * removing a module moves its list node to the retired list, so old handles keep working while new
 * loads no longer find it. One mutex guards all of this, and the internal helpers expect their
 * caller to hold it.
 */
#include "core/platform/system/modules.h"

#include <list>
#include <mutex>

#include "core/platform/crypto/crypt32.h"
#include "core/platform/efivars/efivars.h"
#include "core/platform/system/shutdown.h"
#include "core/platform/system/win_error.h"

namespace Platform {

struct LoadedModule {
  ModuleDefinition definition;
  // Loads not yet matched by FreeLibrary. Reaching 0 does not remove the module, and procedure
  // lookups do not consult it.
  int loads = 0;
};

namespace {

std::mutex lock;

// Modules live in a list so that handles stay valid while others come and go;
// an unregistered module stays allocated until the process ends.
std::list<LoadedModule>& Modules() {
  static std::list<LoadedModule> modules;
  return modules;
}
std::list<LoadedModule>& Retired() {
  static std::list<LoadedModule> retired;
  return retired;
}

// Folds only the ASCII letters, so "NTDLL.DLL" matches "ntdll.dll" but other letters must be
// identical.
bool SameNoCase(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x - u'A' + u'a');
    if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y - u'A' + u'a');
    if (x != y) return false;
  }
  return true;
}

void InstallBuiltins() {
  auto& m = Modules();
  // Splicing moves the nodes without copying them, so their addresses, and with them the handles
  // already given out, stay valid.
  Retired().splice(Retired().end(), m);
  m.push_back({{u"ntdll.dll",
                {{"NtShutdownSystem", reinterpret_cast<Proc>(&NtShutdownSystem)},
                 {"NtQuerySystemEnvironmentValueEx", reinterpret_cast<Proc>(&efivars::NtQuerySystemEnvironmentValueEx)},
                 {"NtSetSystemEnvironmentValueEx", reinterpret_cast<Proc>(&efivars::NtSetSystemEnvironmentValueEx)},
                 {"NtEnumerateBootEntries", reinterpret_cast<Proc>(&efivars::NtEnumerateBootEntries)},
                 {"RtlInitUnicodeString", reinterpret_cast<Proc>(&efivars::RtlInitUnicodeString)}},
                {}},
               0});
  m.push_back({{u"crypt32.dll", Crypto::Crypt32Procedures(), {}}, 0});
  for (const char16_t* name : {u"kernel32.dll", u"advapi32.dll", u"rescat.dll", u"drvgate.dll", u"errlink.dll",
                               u"icu38.dll"})
    m.push_back({{name, {}, {}}, 0});
}

// Installs the built-in set once, on first use. Code that needs the live list goes through here,
// as Modules() alone may still be empty.
std::list<LoadedModule>& Ready() {
  static const bool installed = [] {
    InstallBuiltins();
    return true;
  }();
  (void)installed;
  return Modules();
}

LoadedModule* Find(const std::u16string& nameOrPath) {
  for (LoadedModule& m : Ready())
    if (SameNoCase(m.definition.name, nameOrPath)) return &m;
  return nullptr;
}

// Compares addresses without dereferencing the argument, so a pointer that was never a handle can
// be refused. Retired modules count as known.
bool Known(ModuleHandle module) {
  for (LoadedModule& m : Ready())
    if (&m == module) return true;
  for (LoadedModule& m : Retired())
    if (&m == module) return true;
  return false;
}

}  // namespace

ModuleHandle LoadLibrary(const char16_t* nameOrPath) {
  std::lock_guard<std::mutex> hold(lock);
  LoadedModule* m = nameOrPath ? Find(nameOrPath) : nullptr;
  if (!m) {
    SetLastError(kErrorModNotFound);
    return nullptr;
  }
  ++m->loads;
  return m;
}

bool FreeLibrary(ModuleHandle module) {
  std::lock_guard<std::mutex> hold(lock);
  if (!module || !Known(module) || module->loads == 0) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  --module->loads;
  return true;
}

Proc GetProcAddress(ModuleHandle module, const char* name) {
  std::lock_guard<std::mutex> hold(lock);
  // Names are compared with case, unlike module names, and the first match wins if a name is
  // listed twice.
  if (module && name && Known(module))
    for (const auto& [n, p] : module->definition.procedures)
      if (n == name) return p;
  SetLastError(kErrorProcNotFound);
  return nullptr;
}

Proc GetProcAddressByOrdinal(ModuleHandle module, std::uint16_t ordinal) {
  std::lock_guard<std::mutex> hold(lock);
  if (module && Known(module))
    for (const auto& [o, p] : module->definition.ordinals)
      if (o == ordinal) return p;
  SetLastError(kErrorProcNotFound);
  return nullptr;
}

std::u16string ModuleName(ModuleHandle module) {
  std::lock_guard<std::mutex> hold(lock);
  return module && Known(module) ? module->definition.name : std::u16string();
}

void RegisterModuleForTesting(ModuleDefinition module) {
  std::lock_guard<std::mutex> hold(lock);
  auto& m = Ready();
  for (auto it = m.begin(); it != m.end(); ++it)
    if (SameNoCase(it->definition.name, module.name)) {
      Retired().splice(Retired().end(), m, it);
      // The loop must stop here: the iterator now belongs to the retired list and would never
      // reach the end of this one.
      break;
    }
  m.push_back({std::move(module), 0});
}

void UnregisterModuleForTesting(const std::u16string& nameOrPath) {
  std::lock_guard<std::mutex> hold(lock);
  auto& m = Ready();
  for (auto it = m.begin(); it != m.end(); ++it)
    if (SameNoCase(it->definition.name, nameOrPath)) {
      Retired().splice(Retired().end(), m, it);
      return;
    }
}

void ResetModulesForTesting() {
  std::lock_guard<std::mutex> hold(lock);
  // Forces the first-use installation before the reset. Otherwise the next call to Ready() would
  // install the set again and retire the modules loaded since.
  Ready();
  InstallBuiltins();
}

}  // namespace Platform
