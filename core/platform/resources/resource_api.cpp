// Placeholder until the archive reader lands: no archive, English only.
#include "core/platform/resources/resource_api.h"

#include <cstdlib>

namespace ResourceApi {

Module* OpenModule(const char16_t*) { return nullptr; }
void CloseModule(Module*) {}
void* LoadFile(Module*, const char*, void*, std::uint32_t* size) {
  if (size) *size = 0;
  return nullptr;
}
void FreeFile(void* block) { std::free(block); }
Xml* OpenXml(Module*, const char*) { return nullptr; }
const char16_t* GetXmlString(Xml*, const char*) { return nullptr; }
void CloseXml(Xml*) {}
void SubscribeLanguageEvents(void (*)()) {}
void UnsubscribeLanguageEvents(void (*)()) {}

}  // namespace ResourceApi
