// The resource library: files and branding strings of the ZIP archive appended
// to the running program, per language.
#pragma once
#include <cstdint>

namespace ResourceApi {

struct Module;
struct Xml;

// Opens the archive appended to the file at `path` (UTF-16); null path: the
// running program. Null when the file has no archive.
Module* OpenModule(const char16_t* path);
void CloseModule(Module* module);
// The file `name` of the current language (falling back to the root entry),
// as a heap block the caller releases with FreeFile; null when missing.
void* LoadFile(Module* module, const char* name, void* reserved, std::uint32_t* size);
void FreeFile(void* block);
// An XML file of "string" elements keyed by their "name" attribute.
Xml* OpenXml(Module* module, const char* name);
// The value of a key (owned by the library, valid until CloseXml); null when missing.
const char16_t* GetXmlString(Xml* xml, const char* key);
void CloseXml(Xml* xml);
// The routine is called when the language is set or changed.
void SubscribeLanguageEvents(void (*routine)());
void UnsubscribeLanguageEvents(void (*routine)());

}  // namespace ResourceApi
