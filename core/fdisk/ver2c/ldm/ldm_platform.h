// Which Windows the engine runs on, condensed into the LDM code's platform
// word: bit 0x40 makes every disk group a root group; the other bits choose
// and restrict the Windows ways of editing dynamic disks. Computed anew on
// every query from the system-information objects.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/fdisk/ver2c/common/system_info/system_info.h"

namespace Fdisk {

inline constexpr std::uint32_t kLdmPlatformAllGroupsRoot = 0x40;

class LdmPlatformX86Visitor : public SysInfo::PlatformX86Visitor {
 public:
  void VisitOS(SysInfo::PlatformX86OS& os) override;
  void VisitOther(SysInfo::PlatformX86OS&) override { word_ = 0; }
  std::uint32_t Word() const { return word_; }

 private:
  std::uint32_t word_ = 0;
};

class LdmPlatformAmd64Visitor : public SysInfo::PlatformAmd64Visitor {
 public:
  void VisitOS(SysInfo::PlatformAmd64OS& os) override;
  std::uint32_t Word() const { return word_; }

 private:
  std::uint32_t word_ = 0;
};

class LdmPlatformVisitor : public SysInfo::PlatformVisitor {
 public:
  void VisitX86() override;
  void VisitAmd64() override;
  void VisitOther() override { word_ = 0; }
  std::uint32_t Word() const { return word_; }

 private:
  std::uint32_t word_ = 0;
};

// The word for a 32-bit Windows of version class `version` and edition
// `edition` (service pack word `servicePack`), and for a 64-bit one.
std::uint32_t LdmPlatformWordX86(std::uint32_t version, std::uint32_t edition, std::uint32_t servicePack);
std::uint32_t LdmPlatformWordAmd64(std::uint32_t version, std::uint32_t edition);

// Throws the system-information error when the system cannot be asked.
std::uint32_t LdmPlatformFlags();

// The root disk group the dynamic-disk service names in the registry
// ("Name" and "ID", both plain strings), read only; nothing when the key or
// either value is missing or of another type.
struct LdmRootGroup {
  std::string name;  // at most 31 characters
  std::string id;    // at most 64 characters
};
std::optional<LdmRootGroup> ReadRootDiskGroupFromRegistry();

}  // namespace Fdisk
