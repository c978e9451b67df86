// The resource library: files and branding strings of the ZIP archive appended
// to the running program, per language.
//
// The language comes from CORVANE_LANG (default "en") and can be changed while
// the program runs; every change is announced to the subscribed routines. A
// file of a language is looked up in the language's folder first and in the
// archive's root otherwise, so a language without its own files reads the
// root (English) ones.
#pragma once
#include <cstdint>
#include <string>

namespace ResourceApi {

struct Module;
struct Xml;

// Opens the archive appended to the file at `path` (UTF-16); a null path means
// the running program. Null when the file cannot be read or has no archive.
Module* OpenModule(const char16_t* path);
void CloseModule(Module* module);
// The file `name` of the current language (falling back to the root entry),
// as a heap block the caller releases with FreeFile; null when it is missing,
// unreadable or larger than the library serves (64 MiB).
void* LoadFile(Module* module, const char* name, void* reserved, std::uint32_t* size);
void FreeFile(void* block);
// An XML file of "string" elements keyed by their "name" attribute, read for
// the current language. Null when the file is missing or not well formed.
Xml* OpenXml(Module* module, const char* name);
// The value of a key (owned by the library, valid until CloseXml); null when missing.
const char16_t* GetXmlString(Xml* xml, const char* key);
void CloseXml(Xml* xml);
// The routine is called when the language is set or changed. The language is
// already set when a routine subscribes, so the routine is called once during
// the subscription. Subscribing a routine twice keeps one subscription.
void SubscribeLanguageEvents(void (*routine)());
void UnsubscribeLanguageEvents(void (*routine)());

// The current language code ("en", "de", "zh_TW", ...).
std::string CurrentLanguage();
// Changes the language and calls every subscribed routine. A code that is not
// a plain language code (letters, one optional '_' part) is refused: false.
bool SetLanguage(const std::string& code);

}  // namespace ResourceApi
