// The message catalogue: every user-visible text of the engine by slot. The
// English catalogue is built in; the catalogue of another language comes from
// the resource archive when the resource library reports a language.
//
// Layout of a catalogue block: total size (u32 LE), layout value 3978 (u32 LE),
// one signed self-relative distance (i32 LE) per slot to the slot's text, then
// the NUL-terminated texts (narrow or UTF-16 by slot).
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/common/message_slot.h"
#include "core/platform/resources/resource_api.h"

namespace Common {

inline constexpr std::uint32_t kCatalogLayout = 3978;
inline constexpr std::uint32_t kCatalogSlots = 3974;

// Address of the slot's text in the current catalogue. Not range-checked: slots
// are fixed numbers in the code.
const void* LocalizeText(std::uint32_t slot);
const char16_t* LocalizeText(WideMessage message);
const char* LocalizeText(NarrowMessage message);

void OnLanguageChanged();
// Makes the catalogue of the current language current (the built-in one when
// there is none) and returns it.
const unsigned char* LoadMessageCatalog();
// Reads and checks the language's "ombrik_size.msg"; null when missing or rejected.
const unsigned char* ReadMessageCatalogFile();
// True when a catalogue block of `size` bytes has the right size word and
// layout value, a full slot table, and every slot pointing at a text that is
// terminated inside the block (a wide text at an even offset). Lookups use a
// loaded block in place without checks, so a file is checked once, here.
bool IsAcceptableCatalog(const void* block, std::size_t size);
// The text of `slot` in a block that passed IsAcceptableCatalog (what
// LocalizeText reads in the current block).
const void* CatalogText(const unsigned char* block, std::uint32_t slot);

ResourceApi::Module* OpenResourceModule();
ResourceApi::Xml* GetResourceXml();
// The value of a branding key of "resource.xml"; null when it is missing.
const char16_t* GetResourceXmlString(const char* key);

// True when the program runs in the preinstallation environment: the key
// HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Control\MiniNT exists.
bool IsWinPE();

// True when `p` lies inside the current catalogue block (texts there outlive
// every error record, so records reference them instead of copying).
bool IsInLoadedCatalog(const void* p);

// The built-in English catalogue and the kind of each of its slots
// (0 unused, 1 narrow, 2 wide).
const unsigned char* BuiltinCatalog();
std::size_t BuiltinCatalogSize();
const unsigned char* BuiltinSlotKinds();

}  // namespace Common
