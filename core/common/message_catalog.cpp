/*
 * Looks up user-visible texts by slot in one current block, which starts as the built-in English
 * catalogue and is swapped whole through an atomic pointer. A language event makes
 * OnLanguageChanged read a block from the resource archive, check it and publish it, so that
 * lookups can follow its distances without checks. Two function-local statics own what has to be
 * released at exit, and the order in which they are first touched decides the order of release.
 */
#include "core/common/message_catalog.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/platform/registry/registry_api.h"
#include "core/platform/resources/program_file.h"

namespace Common::detail {
extern const unsigned char kBuiltinCatalog[];
extern const std::size_t kBuiltinCatalogSize;
extern const unsigned char kBuiltinSlotKinds[];
}  // namespace Common::detail

namespace Common {
namespace {

std::uint32_t ReadU32(const unsigned char* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

std::atomic<const unsigned char*> g_current{detail::kBuiltinCatalog};
std::atomic<bool> g_languageEventSeen{false};
std::atomic<ResourceApi::Module*> g_module{nullptr};

// Catalogues read from the archive stay allocated until exit, so that texts
// handed out before a language change stay valid.
struct LoadedCatalogs {
  std::mutex lock;
  std::vector<void*> blocks;
  // Lookups are pointed back at the built-in block before the loaded ones are freed; in the other
  // order g_current could name freed memory.
  ~LoadedCatalogs() {
    g_current.store(detail::kBuiltinCatalog);
    for (void* b : blocks) ResourceApi::FreeFile(b);
  }
};

LoadedCatalogs& Loaded() {
  static LoadedCatalogs loaded;
  return loaded;
}

struct ExitActions {
  ResourceApi::Xml* xml = nullptr;
  bool xmlOpened = false;
  std::atomic<bool> subscribed{false};
  std::recursive_mutex xmlLock;
  // The XML is closed before the module it was opened from, and the exchange leaves null in
  // g_module so that the closed handle is not handed out again.
  ~ExitActions() {
    if (xml) ResourceApi::CloseXml(xml);
    if (ResourceApi::Module* m = g_module.exchange(nullptr)) ResourceApi::CloseModule(m);
    if (subscribed) ResourceApi::UnsubscribeLanguageEvents(&OnLanguageChanged);
  }
};

ExitActions& Exit() {
  // Constructed before the loaded-catalogue list, destroyed after it.
  static ExitActions exit;
  return exit;
}

}  // namespace

const unsigned char* BuiltinCatalog() { return detail::kBuiltinCatalog; }
std::size_t BuiltinCatalogSize() { return detail::kBuiltinCatalogSize; }
const unsigned char* BuiltinSlotKinds() { return detail::kBuiltinSlotKinds; }

const void* LocalizeText(std::uint32_t slot) {
  if (!g_languageEventSeen.load(std::memory_order_acquire)) {
    // Lookups may sit between a failing call and the caller's look at errno.
    int saved = errno;
    ExitActions& exit = Exit();
    Loaded();
    exit.subscribed = true;
    ResourceApi::SubscribeLanguageEvents(&OnLanguageChanged);
    errno = saved;
  }
  const unsigned char* c = g_current.load(std::memory_order_acquire);
  if (!c) return nullptr;
  return CatalogText(c, slot);
}

// The distance counts from the slot's own table entry, not from the start of the block. Slot 2 has
// its entry at 8 + 4 * 2 = 16, so a distance of 16000 leads to the text at offset 16016.
const void* CatalogText(const unsigned char* block, std::uint32_t slot) {
  const unsigned char* entry = block + 8 + 4 * std::size_t{slot};
  auto distance = static_cast<std::int32_t>(ReadU32(entry));
  return entry + distance;
}

const char16_t* LocalizeText(WideMessage message) {
  return static_cast<const char16_t*>(LocalizeText(message.slot));
}

const char* LocalizeText(NarrowMessage message) { return static_cast<const char*>(LocalizeText(message.slot)); }

void OnLanguageChanged() {
  LoadMessageCatalog();
  // Set after the new block is stored: this release pairs with the acquire in LocalizeText, so a
  // thread that reads true also sees that block or a later one.
  g_languageEventSeen.store(true, std::memory_order_release);
}

const unsigned char* LoadMessageCatalog() {
  const unsigned char* block = ReadMessageCatalogFile();
  if (!block) block = detail::kBuiltinCatalog;
  g_current.store(block, std::memory_order_release);
  return block;
}

bool IsAcceptableCatalog(const void* block, std::size_t size) {
  if (!block || size < 8) return false;
  const auto* p = static_cast<const unsigned char*>(block);
  if (ReadU32(p) != size || ReadU32(p + 4) != kCatalogLayout) return false;
  const std::size_t firstText = 8 + 4 * std::size_t{kCatalogSlots};
  if (size <= firstText) return false;
  // Slot kinds are the same in every language; the built-in catalogue has them.
  const unsigned char* kinds = detail::kBuiltinSlotKinds;
  for (std::size_t k = 0; k < kCatalogSlots; ++k) {
    const std::size_t own = 8 + 4 * k;
    // Added in 64 bits so that no distance can wrap around. Slot 0 with a distance of -8 gives 0,
    // which lies before firstText and is refused.
    const std::int64_t at = static_cast<std::int64_t>(own) + static_cast<std::int32_t>(ReadU32(p + own));
    if (at < static_cast<std::int64_t>(firstText) || at >= static_cast<std::int64_t>(size)) return false;
    const auto from = static_cast<std::size_t>(at);
    // Wide texts are scanned in byte pairs for a zero unit, and a lone last byte cannot end one.
    // Kinds 0 and 1 share the byte search, so even an unused slot must point at a terminated text.
    if (kinds[k] == 2) {
      if (from % 2) return false;
      std::size_t q = from;
      while (q + 1 < size && (p[q] | p[q + 1])) q += 2;
      if (q + 1 >= size) return false;
    } else if (!std::memchr(p + from, 0, size - from)) {
      return false;
    }
  }
  return true;
}

const unsigned char* ReadMessageCatalogFile() {
  std::uint32_t size = 0;
  void* block = ResourceApi::LoadFile(OpenResourceModule(), "ombrik_size.msg", nullptr, &size);
  if (!block) return nullptr;
  if (!IsAcceptableCatalog(block, size)) {
    ResourceApi::FreeFile(block);
    return nullptr;
  }
  // From here the list owns the block. Nothing takes it out before exit, so each accepted load
  // adds one entry.
  LoadedCatalogs& loaded = Loaded();
  std::lock_guard<std::mutex> guard(loaded.lock);
  loaded.blocks.push_back(block);
  return static_cast<const unsigned char*>(block);
}

ResourceApi::Module* OpenResourceModule() {
  if (ResourceApi::Module* m = g_module.load(std::memory_order_acquire)) return m;
  // Creates the static before a handle can be published, so that its destructor is there to close
  // it.
  Exit();
  // The archive is appended to the program's own file.
  std::u16string path = Platform::ProgramFilePath();
  if (path.empty()) return nullptr;
  ResourceApi::Module* fresh = ResourceApi::OpenModule(path.c_str());
  if (!fresh) return nullptr;
  ResourceApi::Module* expected = nullptr;
  if (!g_module.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
    // Another thread published its handle first; use that one.
    ResourceApi::CloseModule(fresh);
    return expected;
  }
  return fresh;
}

ResourceApi::Xml* GetResourceXml() {
  ExitActions& exit = Exit();
  std::lock_guard<std::recursive_mutex> guard(exit.xmlLock);
  if (!exit.xmlOpened) {
    exit.xml = ResourceApi::OpenXml(OpenResourceModule(), "resource.xml");
    // Set even when the open gave null, so a failed open is not tried again.
    exit.xmlOpened = true;
  }
  return exit.xml;
}

const char16_t* GetResourceXmlString(const char* key) {
  ResourceApi::Xml* xml = GetResourceXml();
  return xml ? ResourceApi::GetXmlString(xml, key) : nullptr;
}

bool IsInLoadedCatalog(const void* p) {
  const unsigned char* c = g_current.load(std::memory_order_acquire);
  if (!c || !p) return false;
  auto* q = static_cast<const unsigned char*>(p);
  // The range ends at the size word the block itself starts with. Only the current block counts: a
  // text handed out before a language change gives false although its memory is still allocated.
  return q >= c && q < c + ReadU32(c);
}

bool IsWinPE() {
  PlatformReg::HKEY key = nullptr;
  if (PlatformReg::OpenKeyEx(PlatformReg::LocalMachine(), u"SYSTEM\\CurrentControlSet\\Control\\MiniNT", 0,
                             PlatformReg::kKeyRead, &key) != PlatformReg::kSuccess)
    return false;
  PlatformReg::CloseKey(key);
  return true;
}

}  // namespace Common
