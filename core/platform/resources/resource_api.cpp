/*
 * Serves entries of a ZIP archive as heap blocks or parsed string tables, choosing the entry by
 * the current language. OpenModule yields the handle that LoadFile and OpenXml read through;
 * OpenXml gets its bytes from LoadFile and hands them to ParseStringTable. The language, the
 * subscribers and the program path override sit in one process-wide Library behind its own lock,
 * while each Module has a separate lock for its archive. The code here holds at most one of these
 * locks at a time and calls subscribers with neither held.
 */
#include "core/platform/resources/resource_api.h"

#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/platform/resources/program_file.h"
#include "core/platform/resources/resource_xml.h"
#include "core/platform/resources/utf8.h"

namespace ResourceApi {

struct Module {
  zip_t* zip = nullptr;
  std::mutex lock;  // libzip does not share one archive between threads
};

// Owns its strings, so it needs neither the module nor the file block once OpenXml has returned. A
// later language change leaves it as it was; the file has to be opened again to get the new
// language.
struct Xml {
  StringTable table;
};

namespace {

// Also keeps an entry's size well inside the 32-bit count that ReadEntry hands back.
constexpr zip_uint64_t kMaxFileBytes = 64u << 20;

struct Library {
  std::mutex lock;
  // Once true, CORVANE_LANG is not consulted again, so a language given to SetLanguage before the
  // first read is not overwritten by the environment.
  bool languageRead = false;
  std::string language;
  std::vector<void (*)()> subscribers;
  std::u16string programOverride;
};

Library& Lib() {
  static Library* lib = new Library;  // outlives every exit routine that calls in
  return *lib;
}

// LoadFile uses the code as a folder name, so '/' and '.' must not pass. "zh_TW" splits at index 2
// into "zh" and "TW"; "a_b_c" is refused because its rest, "b_c", still holds a '_'.
bool IsLanguageCode(const std::string& code) {
  // "de", "zh_TW": letters, then at most one '_' part of letters or digits.
  if (code.empty() || code.size() > 16) return false;
  std::size_t us = code.find('_');
  std::string first = code.substr(0, us);
  if (first.empty() || !std::all_of(first.begin(), first.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); }))
    return false;
  if (us == std::string::npos) return true;
  std::string rest = code.substr(us + 1);
  return !rest.empty() &&
         std::all_of(rest.begin(), rest.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

// Called with the library lock held.
const std::string& LanguageLocked(Library& lib) {
  if (!lib.languageRead) {
    const char* env = std::getenv("CORVANE_LANG");
    lib.language = env && IsLanguageCode(env) ? env : "en";
    lib.languageRead = true;
  }
  return lib.language;
}

// Reads one entry whole; null when it is missing, too large or damaged
// (libzip checks the entry's CRC when the last byte is read).
void* ReadEntry(zip_t* zip, const std::string& name, std::uint32_t* size) {
  zip_int64_t index = zip_name_locate(zip, name.c_str(), 0);
  if (index < 0) return nullptr;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(zip, static_cast<zip_uint64_t>(index), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE) ||
      st.size > kMaxFileBytes)
    return nullptr;
  // An empty entry still gets a one-byte block, because a null result means failure to the
  // callers.
  auto* block = static_cast<char*>(std::malloc(st.size ? st.size : 1));
  if (!block) return nullptr;
  zip_file_t* file = zip_fopen_index(zip, static_cast<zip_uint64_t>(index), 0);
  bool ok = file != nullptr;
  zip_uint64_t got = 0;
  // zip_fread may deliver less than asked, so reading goes on until the announced size is reached.
  // An end of data or an error before that fails the entry.
  while (ok && got < st.size) {
    zip_int64_t n = zip_fread(file, block + got, st.size - got);
    if (n <= 0) ok = false;
    else got += static_cast<zip_uint64_t>(n);
  }
  if (ok) {
    char extra;
    ok = zip_fread(file, &extra, 1) == 0;  // no more data than announced, and the CRC matched
  }
  if (file) zip_fclose(file);
  if (!ok) {
    std::free(block);
    return nullptr;
  }
  *size = static_cast<std::uint32_t>(st.size);
  return block;
}

}  // namespace

Module* OpenModule(const char16_t* path) {
  std::u16string wide = path ? std::u16string(path) : Platform::ProgramFilePath();
  if (wide.empty()) return nullptr;
  auto narrow = PlatformText::Utf16ToUtf8(wide);
  if (!narrow) return nullptr;
  int err = 0;
  // libzip locates the archive's directory from the end of the file, so the program's own bytes in
  // front of it do no harm.
  zip_t* zip = zip_open(narrow->c_str(), ZIP_RDONLY, &err);
  if (!zip) return nullptr;
  auto* module = new Module;
  module->zip = zip;
  return module;
}

void CloseModule(Module* module) {
  if (!module) return;
  // Closes the archive without writing anything back. The module's lock is not taken, so the
  // caller must have finished every other call on this module first.
  zip_discard(module->zip);
  delete module;
}

void* LoadFile(Module* module, const char* name, void*, std::uint32_t* size) {
  if (size) *size = 0;
  if (!module || !name || !size) return nullptr;
  std::string language = CurrentLanguage();
  // CurrentLanguage has already released the library lock here. Both lookups use the one language
  // copied above, even if SetLanguage runs in between.
  std::lock_guard<std::mutex> guard(module->lock);
  if (void* block = ReadEntry(module->zip, language + "/" + name, size)) return block;
  return ReadEntry(module->zip, name, size);
}

void FreeFile(void* block) { std::free(block); }

Xml* OpenXml(Module* module, const char* name) {
  std::uint32_t size = 0;
  void* block = LoadFile(module, name, nullptr, &size);
  if (!block) return nullptr;
  auto table = ParseStringTable(std::string_view(static_cast<const char*>(block), size));
  FreeFile(block);
  if (!table) return nullptr;
  return new Xml{std::move(*table)};
}

const char16_t* GetXmlString(Xml* xml, const char* key) {
  if (!xml || !key) return nullptr;
  auto it = xml->table.find(key);
  // A key with an empty value gives a pointer to an empty string, which callers can tell from the
  // null of a missing key.
  return it == xml->table.end() ? nullptr : it->second.c_str();
}

void CloseXml(Xml* xml) { delete xml; }

void SubscribeLanguageEvents(void (*routine)()) {
  if (!routine) return;
  Library& lib = Lib();
  {
    std::lock_guard<std::mutex> guard(lib.lock);
    // Settles the language before the routine is listed, which makes the immediate call below
    // truthful.
    LanguageLocked(lib);
    if (std::find(lib.subscribers.begin(), lib.subscribers.end(), routine) != lib.subscribers.end()) return;
    lib.subscribers.push_back(routine);
  }
  // The language is already set: tell the new subscriber (outside the lock,
  // since the routine reads files through this library).
  routine();
}

void UnsubscribeLanguageEvents(void (*routine)()) {
  Library& lib = Lib();
  std::lock_guard<std::mutex> guard(lib.lock);
  std::erase(lib.subscribers, routine);
}

std::string CurrentLanguage() {
  Library& lib = Lib();
  std::lock_guard<std::mutex> guard(lib.lock);
  return LanguageLocked(lib);
}

bool SetLanguage(const std::string& code) {
  if (!IsLanguageCode(code)) return false;
  std::vector<void (*)()> routines;
  {
    Library& lib = Lib();
    std::lock_guard<std::mutex> guard(lib.lock);
    lib.language = code;
    lib.languageRead = true;
    // The calls work on a copy made under the lock. A routine can therefore call CurrentLanguage,
    // subscribe or unsubscribe without deadlocking on the non-recursive mutex or disturbing the
    // loop.
    routines = lib.subscribers;
  }
  for (auto* routine : routines) routine();
  return true;
}

}  // namespace ResourceApi

namespace Platform {

std::u16string ProgramFilePath() {
  {
    auto& lib = ResourceApi::Lib();
    std::lock_guard<std::mutex> guard(lib.lock);
    if (!lib.programOverride.empty()) return lib.programOverride;
  }
  std::vector<char> buf(4096);
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  // readlink cuts a long path silently and adds no terminator, so a completely filled buffer
  // counts as unknown: 4095 bytes are accepted, 4096 are not.
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return {};
  auto wide = PlatformText::Utf8ToUtf16(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  return wide ? *wide : std::u16string();
}

void SetProgramFilePathForTesting(const std::u16string& path) {
  auto& lib = ResourceApi::Lib();
  std::lock_guard<std::mutex> guard(lib.lock);
  lib.programOverride = path;
}

}  // namespace Platform
