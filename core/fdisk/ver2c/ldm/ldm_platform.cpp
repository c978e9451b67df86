/*
 * Condenses the running Windows into a platform word and reads the primary disk group's name and
 * ID from the registry. LdmPlatformFlags sends a visitor to the platform object; its 32-bit or
 * 64-bit method fetches the matching system object and sends a second visitor there, which looks
 * the word up in one of two tables. Each visitor holds the result in its own word_, and the value
 * is handed outward level by level. Systems the tables do not list give 0. The registry reader
 * shares no state with this path.
 */
#include "core/fdisk/ver2c/ldm/ldm_platform.h"

#include "core/common/registry/win32/registry.h"
#include "core/fdisk/ver2c/ldm/ldm_trace.h"

namespace Fdisk {

std::uint32_t LdmPlatformWordX86(std::uint32_t version, std::uint32_t edition, std::uint32_t servicePack) {
  switch (version) {
    case 4:  // 2000
      if (edition == 1 || edition == 3) return 0x15;
      return edition == 2 ? 0x16 : 0;
    case 5:  // XP
      return edition == 3 ? 0x15 : 0;
    case 6:  // 5.2
      return servicePack != 0 ? 0x3E : 0x36;
    case 7:  // 6.0
    case 8: {
      // The additions give 0x3EE or 0xED, and both keep bit 0x40, so every group counts as a root
      // group in these versions.
      std::uint32_t word = 0xEC;
      if (edition == 2) word += 0x302;
      if (edition == 3) word += 0x01;
      return word;
    }
    default: return 0;
  }
}

// Version and edition numbers differ from the 32-bit table: 0x302 belongs to edition 1 here and to
// edition 2 there, so the arguments must not be mixed.
std::uint32_t LdmPlatformWordAmd64(std::uint32_t version, std::uint32_t edition) {
  switch (version) {
    case 1: return 0x2D;
    case 2: return edition == 2 || edition == 3 ? 0x2D : 0x2E;
    case 3:
    case 4: {
      std::uint32_t word = 0xEC;
      if (edition == 1) word += 0x302;
      if (edition == 2) word += 0x01;
      return word;
    }
    default: return 0;
  }
}

void LdmPlatformX86Visitor::VisitOS(SysInfo::PlatformX86OS& os) {
  auto* windows = dynamic_cast<SysInfo::WindowsOS*>(&os);
  word_ = windows ? LdmPlatformWordX86(windows->GetVersion(), windows->GetProductKind(), windows->GetServicePack())
                  : 0;
}

void LdmPlatformAmd64Visitor::VisitOS(SysInfo::PlatformAmd64OS& os) {
  // For another system the cast gives null and word_ keeps its initial 0.
  if (auto* windows = dynamic_cast<SysInfo::WindowsOSAmd64*>(&os))
    word_ = LdmPlatformWordAmd64(windows->GetVersion(), windows->GetProductKind());
}

void LdmPlatformVisitor::VisitX86() {
  auto os = SysInfo::GetWindowsOS();
  LdmPlatformX86Visitor visitor;
  os->Accept(visitor);
  word_ = visitor.Word();
}

void LdmPlatformVisitor::VisitAmd64() {
  auto os = SysInfo::GetWindowsOSAmd64();
  LdmPlatformAmd64Visitor visitor;
  os->Accept(visitor);
  word_ = visitor.Word();
}

std::uint32_t LdmPlatformFlags() {
  auto platform = SysInfo::GetPlatform();
  LdmPlatformVisitor visitor;
  platform->Accept(visitor);
  return visitor.Word();
}

namespace {

// A plain-string value cut to `capacity` characters; nothing when it is
// missing or of another type.
std::optional<std::string> ReadPlainString(const Windows::Registry& hklm, const std::u16string& key,
                                           const std::u16string& name, std::size_t capacity) {
  std::uint32_t size = 0, type = 0;
  bool notFound = false;
  if (!hklm.QueryValue(key, name, &size, &type, &notFound) || type != PlatformReg::kRegSz) return std::nullopt;
  const std::u16string text = hklm.GetString(key, name, u"");
  std::string out;
  for (char16_t c : text) {
    // An embedded zero character ends the text early, and the capacity counts output bytes.
    if (c == 0 || out.size() == capacity) break;
    // Each UTF-16 unit outside ASCII becomes one '?', so a surrogate pair gives two.
    out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  }
  return out;
}

}  // namespace

std::optional<LdmRootGroup> ReadRootDiskGroupFromRegistry() {
  const Windows::Registry hklm(PlatformReg::LocalMachine(), 0);
  const std::u16string key = u"SYSTEM\\CurrentControlSet\\Services\\dmio\\Boot Info\\Primary Disk Group";
  long error = 0;
  if (!hklm.OpenKey(key, 0, true, &error)) return std::nullopt;
  auto name = ReadPlainString(hklm, key, u"Name", 31);
  if (!name) return std::nullopt;
  auto id = ReadPlainString(hklm, key, u"ID", 64);
  if (!id) return std::nullopt;
  return LdmRootGroup{*name, *id};
}

}  // namespace Fdisk
